// brenvo_account_looked_up: the application's DNS answer for a lookup the
// account's server location asked for, read before the stack and handed to
// the location.

#include <optional>
#include <string>

#include "ffi/account/exports.h"
#include "ffi/account/dns_answer.h"
#include "ua/locate.h"

// The arguments are read in the first lambda, which runs before the stack is locked and leaves its
// results in the locals here; the second lambda uses them only once the account handle has
// decoded.
BrenvoStatus brenvo_account_looked_up(BrenvoHandle stack_handle, BrenvoHandle account_handle, const char* name,
                                      size_t name_len, uint32_t record, uint32_t answer, const char* records,
                                      size_t records_len, uint64_t now_ms) {
    std::string looked_up;
    brenvo::locate::DnsRecordType type = brenvo::locate::DnsRecordType::A;
    brenvo::locate::DnsAnswer read;
    // No clock reading is at hand while the arguments are read, so expiries are first counted from
    // this default instant and moved to the real time later: a record good for 30 seconds reads as
    // read_at plus 30 s and ends as now plus 30 s.
    const brenvo::Instant read_at;
    return account::run_account_export(
        stack_handle, account_handle, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            auto n = brenvo::abi::read_text(name, name_len, "name");
            if (!n) return fail(std::move(n.error()));
            // read_text tells a name that was not given from a failed read, hence the two tests;
            // the empty optional must be caught before the double dereference below.
            if (!*n) return fail(ApiError::literal(BRENVO_STATUS_INVALID_ARGUMENT, "name is required and was not given"));
            looked_up = std::string(**n);
            auto t = account::read_record_type(record);
            if (!t) return fail(std::move(t.error()));
            type = *t;
            auto text = brenvo::abi::read_text(records, records_len, "records");
            if (!text) return fail(std::move(text.error()));
            auto parsed = account::read_dns_answer(type, answer, *text, read_at);
            if (!parsed) return fail(std::move(parsed.error()));
            read = std::move(*parsed);
            return {};
        },
        [&](StackCall& call, stack::Stack& s, agent::AccountId id) -> Result<void, ApiError> {
            auto taken = brenvo::locate::account_looked_up(s.agent, id, looked_up, type,
                                                           account::rebased(std::move(read), read_at, *call.now),
                                                           *call.now);
            if (!taken) return fail(brenvo::status::from_agent_error(taken.error()));
            return {};
        });
}
