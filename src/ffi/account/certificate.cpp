// brenvo_account_check_certificate and brenvo_advertised_address.
// brenvo_account_check_certificate: whether a server certificate an
// application's own TLS stack was shown is the one the account pins, with its
// validity dates. The lock is held only while the pin is copied; hashing and
// reading the certificate happen after the stack is released.

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/sdp/pin.h"
#include "ffi/account/exports.h"
#include "ffi/account/advertise.h"
#include "ffi/account/out_record.h"
#include "ua/accounts.h"

namespace {

constexpr brenvo::abi::RecordLayout kPinnedCertificateLayout{"brenvo_pinned_certificate", 40,
                                                             sizeof(brenvo_pinned_certificate_t)};

// Zero stands for no date in the output record. A date at or before the Unix epoch also becomes 0,
// as the unsigned member cannot hold a negative one: -5 gives 0, while 5 stays 5.
std::uint64_t unix_or_zero(std::optional<std::int64_t> seconds) {
    return seconds && *seconds > 0 ? static_cast<std::uint64_t>(*seconds) : 0;
}

}  // namespace

// Works in three steps: check the arguments, copy the pin from the account, then compare outside
// the frame. declared and pin carry the results from one step to the next, and pin is a copy by
// value, so the account may change or go away before the comparison.
BrenvoStatus brenvo_account_check_certificate(BrenvoHandle stack_handle, BrenvoHandle account_handle,
                                              const uint8_t* certificate, size_t certificate_len,
                                              uint64_t unix_seconds, brenvo_pinned_certificate_t* out) {
    std::size_t declared = 0;
    std::optional<std::array<std::uint8_t, 32>> pin;
    const BrenvoStatus status = account::run_account_export(
        stack_handle, account_handle, {},
        [&]() -> Result<void, ApiError> {
            if (out == nullptr) return fail(ffi::null_argument("brenvo_pinned_certificate"));
            auto size = account::read_out_size(out, kPinnedCertificateLayout);
            if (!size) return fail(std::move(size.error()));
            // The size is read once and kept, so the final write uses the same number that was
            // checked here, even if the caller's memory changes meanwhile.
            declared = *size;
            // A caller built with a larger record than this build knows declares a larger size.
            // The bytes past the known members are then examined, and the call is refused if
            // check_unknown_tail objects to them.
            if (declared > sizeof(brenvo_pinned_certificate_t)) {
                auto tail = brenvo::abi::detail::check_unknown_tail(out, declared, kPinnedCertificateLayout);
                if (!tail) return fail(std::move(tail.error()));
            }
            // The length is judged before the pointer, which gives each mistake its own message:
            // too long, null with a length, and finally nothing given at all.
            if (certificate_len > brenvo::abi::kMaxCallerBytes) {
                return fail(refusal(fmt::format("certificate says it is {} bytes, which is longer than this ABI accepts",
                                                certificate_len)));
            }
            if (certificate == nullptr && certificate_len != 0) {
                return fail(
                    refusal(fmt::format("certificate is null and says it is {} bytes long", certificate_len)));
            }
            if (certificate_len == 0) return fail(refusal("certificate is required and was not given"));
            return {};
        },
        [&](StackCall&, stack::Stack& s, agent::AccountId id) -> Result<void, ApiError> {
            // An account the agent no longer holds counts as one without a pin.
            if (const agent::AccountRecord* a = brenvo::accounts::find(s.agent, id)) pin = a->tls_pin;
            return {};
        });
    // When the arguments or the handles were refused, out is not written.
    if (status != BRENVO_STATUS_OK) return status;
    return ffi::run_after_frame([&]() -> Result<void, ApiError> {
        brenvo_pinned_certificate_t filled{};
        // Without a pin the certificate is not read at all. The call still succeeds with a record
        // of zeros, and pinned = 0 tells the caller that no comparison took place.
        if (pin) {
            brenvo::sdp::CertificatePin held;
            held.bytes = *pin;
            // The clock value is limited before the cast because a larger one would not fit the
            // signed type: 9223372036854775808 becomes 9223372036854775807 and not a negative
            // time.
            const auto now = static_cast<std::int64_t>(
                std::min<std::uint64_t>(unix_seconds, std::numeric_limits<std::int64_t>::max()));
            const brenvo::sdp::CertificateCheck check =
                brenvo::sdp::pin::check_certificate(held, brenvo::ByteView(certificate, certificate_len), now);
            // A mismatch is an error status and leaves out unwritten, so pinned = 1 is seen only
            // together with a match.
            if (!check.matches) {
                return fail(ApiError::literal(BRENVO_STATUS_CERTIFICATE_REFUSED,
                                              "the server's certificate is not the one this account pins"));
            }
            filled.pinned = 1;
            filled.not_before = unix_or_zero(check.not_before);
            filled.not_after = unix_or_zero(check.not_after);
            // A matching certificate outside its validity dates still gives success; the two flags
            // report it and the decision is left to the caller.
            filled.expired = check.expired ? 1 : 0;
            filled.not_yet_valid = check.not_yet_valid ? 1 : 0;
        }
        // fill_out_record is given the declared size because the caller's record may be smaller or
        // larger than the one filled here.
        account::fill_out_record(out, declared, filled);
        return {};
    });
}

BrenvoStatus brenvo_advertised_address(const char* bound, size_t bound_len, const char* peer, size_t peer_len,
                                       char* buffer, size_t capacity, size_t* out_len) {
    return ffi::run_query([&]() -> Result<void, ApiError> {
        auto b = brenvo::abi::read_address(bound, bound_len, "bound");
        if (!b) return fail(std::move(b.error()));
        auto p = brenvo::abi::read_address(peer, peer_len, "peer");
        if (!p) return fail(std::move(p.error()));
        // No lookup is passed, so a wildcard bound address makes this ask the operating system for
        // the route.
        auto advertised = brenvo::engine::advertised_address(*b, *p);
        if (!advertised) {
            // The two failures call for different remedies: a loopback address needs another bind
            // address, a missing route needs the network. They therefore get separate statuses.
            const bool loopback = std::holds_alternative<brenvo::engine::AdvertiseErrorKinds::Loopback>(advertised.error());
            return fail(ApiError(loopback ? BRENVO_STATUS_UNREACHABLE_ADDRESS : BRENVO_STATUS_TRANSPORT_DOWN,
                                 brenvo::engine::advertise_error_text(advertised.error())));
        }
        return brenvo::abi::copy_out_text(advertised->to_string(), buffer, capacity, out_len);
    });
}
