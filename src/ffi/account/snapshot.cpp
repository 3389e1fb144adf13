// The registration snapshot, readiness and push echo exports: freeze writes
// the registration's snapshot into the caller's buffer, thaw restores one,
// time_to_ready and push_echo read what the registration measured and heard.

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ffi/account/exports.h"
#include "ffi/account/out_record.h"
#include "ffi/stack_core.h"
#include "ua/registration.h"

namespace registration = brenvo::registration;

namespace {

// fill_out_record writes sizeof(brenvo_push_echo_t) bytes whatever size was declared, so this
// layout suits it only while the smallest size accepted equals the current size.
constexpr brenvo::abi::RecordLayout kPushEchoLayout{"brenvo_push_echo", 24, sizeof(brenvo_push_echo_t)};
constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

// A negative duration becomes 0, since a plain cast to unsigned would turn -1 ms into a huge
// number; 1500 ms stays 1500.
std::uint64_t saturating_millis(brenvo::Duration d) {
    const std::int64_t ms = d.millis();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The caller can tell two cases from the status alone, a newer version and an account that never
// registers; the other kinds share INVALID_ARGUMENT and leave the details to the message.
BrenvoStatus thaw_status(agent::SnapshotError::Kind kind) {
    switch (kind) {
        case agent::SnapshotError::Kind::NotASnapshot: return BRENVO_STATUS_INVALID_ARGUMENT;
        case agent::SnapshotError::Kind::NewerVersion: return BRENVO_STATUS_UNSUPPORTED_VERSION;
        case agent::SnapshotError::Kind::WrongLength: return BRENVO_STATUS_INVALID_ARGUMENT;
        case agent::SnapshotError::Kind::OtherAddressOfRecord: return BRENVO_STATUS_INVALID_ARGUMENT;
        case agent::SnapshotError::Kind::NeverRegisters: return BRENVO_STATUS_NOT_SUPPORTED;
    }
    // Covers a value outside the enumerators; the switch has no default, so compilers can warn
    // when a new kind is added.
    return BRENVO_STATUS_INVALID_ARGUMENT;
}

}  // namespace

// Asking with a null buffer and capacity 0 gives the size: out_len is set and a snapshot with
// bytes in it fails as BUFFER_TOO_SMALL. Each call takes a new snapshot, so do not assume a later
// one has the same size.
BrenvoStatus brenvo_account_freeze(BrenvoHandle stack_handle, BrenvoHandle account_handle, uint8_t* buffer,
                                   size_t capacity, size_t* out_len, uint64_t now_ms) {
    return account::run_account_export(
        stack_handle, account_handle, {},
        [&](StackCall&, stack::Stack& s, agent::AccountId id) -> Result<void, ApiError> {
            // An instant only: no clock-behind test, and not recorded as a reading.
            auto at = stack::instant_after(s.clock_base, now_ms);
            if (!at) return fail(std::move(at.error()));
            std::optional<std::vector<std::uint8_t>> snapshot = registration::freeze(s.agent, id, *at);
            if (!snapshot) {
                return fail(ApiError::literal(
                    BRENVO_STATUS_WRONG_STATE,
                    "this account has no registration worth writing down: it has never registered, it never will, "
                    "or the binding it had is gone"));
            }
            if (buffer == nullptr && capacity != 0) {
                return fail(ApiError::literal(BRENVO_STATUS_INVALID_ARGUMENT, "buffer is null and capacity is not zero"));
            }
            // Written before the capacity test so that a caller whose buffer is too small learns
            // the size: 120 bytes against a capacity of 100 sets 120 and copies nothing. A null
            // out_len is allowed.
            if (out_len != nullptr) *out_len = snapshot->size();
            if (capacity < snapshot->size()) {
                return fail(ApiError(BRENVO_STATUS_BUFFER_TOO_SMALL,
                                     fmt::format("{} bytes are needed to hold this and {} were given",
                                                 snapshot->size(), capacity)));
            }
            // With no bytes to copy the buffer may be null, and a null pointer must not reach
            // memcpy even with a length of 0.
            if (!snapshot->empty()) std::memcpy(buffer, snapshot->data(), snapshot->size());
            return {};
        });
}

BrenvoStatus brenvo_account_thaw(BrenvoHandle stack_handle, BrenvoHandle account_handle, const uint8_t* snapshot,
                                 size_t snapshot_len, uint64_t age_ms, uint64_t now_ms) {
    // Ages above the signed maximum are cut to it first, as the cast would otherwise make them
    // negative: 2^63 becomes 2^63 - 1.
    const brenvo::Duration age = brenvo::Duration::from_millis(
        static_cast<std::int64_t>(std::min<std::uint64_t>(age_ms, std::numeric_limits<std::int64_t>::max())));
    return account::run_account_export(
        stack_handle, account_handle, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            if (snapshot_len > brenvo::abi::kMaxCallerBytes) {
                return fail(refusal(fmt::format("snapshot says it is {} bytes, which is longer than this ABI accepts",
                                                snapshot_len)));
            }
            if (snapshot == nullptr && snapshot_len != 0) {
                return fail(refusal(fmt::format("snapshot is null and says it is {} bytes long", snapshot_len)));
            }
            // A null pointer with a length was refused above, so this is where no bytes at all end
            // up, whether the pointer is null or not.
            if (snapshot == nullptr || snapshot_len == 0) {
                return fail(refusal("snapshot is empty, and there is nothing in no bytes to restore"));
            }
            return {};
        },
        [&](StackCall& call, stack::Stack& s, agent::AccountId id) -> Result<void, ApiError> {
            // The snapshot is read here straight from the caller's buffer, so it must not change
            // or be freed until the call returns.
            auto thawed =
                registration::thaw(s.agent, id, brenvo::ByteView(snapshot, snapshot_len), age, *call.now);
            if (!thawed) return fail(ApiError(thaw_status(thawed.error().kind), thawed.error().message()));
            return {};
        });
}

BrenvoStatus brenvo_account_time_to_ready(BrenvoHandle stack_handle, BrenvoHandle account_handle,
                                          uint32_t* out_has_value, uint64_t* out_ms) {
    std::optional<brenvo::Duration> measured;
    const BrenvoStatus status = account::run_account_export(
        stack_handle, account_handle, {},
        [&]() -> Result<void, ApiError> {
            if (out_has_value == nullptr || out_ms == nullptr) {
                return fail(ApiError::literal(BRENVO_STATUS_INVALID_ARGUMENT, "out_has_value or out_ms is null"));
            }
            return {};
        },
        [&](StackCall&, stack::Stack& s, agent::AccountId id) -> Result<void, ApiError> {
            measured = registration::time_to_ready(s.agent, id);
            return {};
        });
    // Neither output is touched on failure. On success out_has_value separates an account with no
    // measurement, 0 and 0, from one measured at 0 ms, 1 and 0.
    if (status != BRENVO_STATUS_OK) return status;
    *out_has_value = measured ? 1 : 0;
    *out_ms = measured ? saturating_millis(*measured) : 0;
    return status;
}

BrenvoStatus brenvo_account_push_echo(BrenvoHandle stack_handle, BrenvoHandle account_handle,
                                      brenvo_push_echo_t* out_echo) {
    // Zeroed at the start so that NotGiven can leave has_refresh_lead and refresh_lead_ms at 0 and
    // report only whether push was accepted.
    brenvo_push_echo_t filled{};
    std::size_t declared = 0;
    const BrenvoStatus status = account::run_account_export(
        stack_handle, account_handle, {},
        [&]() -> Result<void, ApiError> {
            if (out_echo == nullptr) return fail(ffi::null_argument("brenvo_push_echo"));
            auto size = account::read_out_size(out_echo, kPushEchoLayout);
            if (!size) return fail(std::move(size.error()));
            declared = *size;
            return {};
        },
        [&](StackCall&, stack::Stack& s, agent::AccountId id) -> Result<void, ApiError> {
            const registration::PushEcho echo = registration::push_echo(s.agent, id);
            using Lead = agent::RegistrationRecord::LeadState;
            switch (echo.state) {
                case Lead::NothingHeard:
                    return fail(ApiError::literal(
                        BRENVO_STATUS_NOT_SUPPORTED,
                        "this account has no answer about push: either it never asked for any, or no binding it "
                        "could have been said about is standing"));
                case Lead::Given:
                    filled.has_refresh_lead = 1;
                    // The lead is scaled by 1000 and stops at the largest value instead of
                    // wrapping: 30 becomes 30000, 18446744073709551 still fits, and
                    // 18446744073709552 or more gives the maximum.
                    filled.refresh_lead_ms = echo.lead > kLargest / 1000 ? kLargest : echo.lead * 1000;
                    break;
                case Lead::NotGiven:
                    break;
            }
            filled.accepted = echo.accepted ? 1 : 0;
            return {};
        });
    if (status == BRENVO_STATUS_OK) account::fill_out_record(out_echo, declared, filled);
    return status;
}
