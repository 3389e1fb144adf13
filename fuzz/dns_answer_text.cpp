// The DNS answer text brenvo_account_looked_up reads: any bytes as the records
// text of any record type and answer kind. Beyond not crashing: a refusal is
// status 1 with a text, an accepted answer carries at most 64 records, each of
// the type asked for, and records are refused for every kind but 1.
//
// Input: one byte (type = b % 4, answer = 1 + (b >> 2) % 4), then the text.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <variant>

#include "ffi/account/dns_answer.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using brenvo::locate::DnsRecordType;
    if (size < 1) return 0;
    const auto type = static_cast<DnsRecordType>(data[0] % 4);
    const std::uint32_t answer = 1 + (data[0] >> 2) % 4;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::optional<std::string_view> records;
    if (!text.empty()) records = text;
    auto read = brenvo::account::read_dns_answer(type, answer, records, brenvo::Instant());
    if (!read) {
        check(read.error().status() == BRENVO_STATUS_INVALID_ARGUMENT);
        check(!read.error().message().empty());
        return 0;
    }
    check(answer != 4);
    check(answer == 1 || !records);
    check(read->records.size() <= brenvo::account::kMostDnsRecords);
    for (const auto& r : read->records) {
        switch (type) {
            case DnsRecordType::Naptr: check(std::holds_alternative<brenvo::locate::NaptrRecord>(r)); break;
            case DnsRecordType::Srv: check(std::holds_alternative<brenvo::locate::SrvRecord>(r)); break;
            case DnsRecordType::A:
            case DnsRecordType::Aaaa: check(std::holds_alternative<brenvo::locate::AddressRecord>(r)); break;
        }
    }
    return 0;
}
