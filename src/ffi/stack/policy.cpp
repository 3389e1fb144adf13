// The stack policy exports: the default codec and SRTP suite orders, the
// INVITE rate, the screening callback, caller verification with the wall
// clock, and the RTP port reservations.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ffi/abi.h"
#include "ffi/frame.h"
#include "ffi/stack/stack.h"
#include "ua/admission.h"
#include "ua/stir/chain.h"


using brenvo::Result;
using brenvo::fail;
using brenvo::ffi::ApiError;
using brenvo::ffi::StackCall;
namespace ffi = brenvo::ffi;
namespace stack = brenvo::stack;

namespace {

constexpr brenvo::abi::RecordLayout kStirConfigLayout{"brenvo_stir_config", 56, sizeof(brenvo_stir_config_t)};
// Four mebibytes, 4 * 1024 * 1024. The refusal text in brenvo_stack_stir spells the same number
// out as digits, so the two have to change together.
constexpr std::size_t kMostAnchorsBytes = 4194304;

// Writes the count, then the numbers when they fit; `what` words the status 5.
Result<void, ApiError> copy_out_numbers(const std::vector<std::uint32_t>& numbers, std::uint32_t* out, size_t capacity,
                                        size_t* out_len, const char* what) {
    // The count goes out before the size check, so a caller may pass capacity 0 to learn how much
    // room it needs. With three numbers and room for two, *out_len is 3, the status is
    // BUFFER_TOO_SMALL and nothing is copied to out.
    if (out_len != nullptr) *out_len = numbers.size();
    if (capacity < numbers.size()) {
        return fail(ApiError(BRENVO_STATUS_BUFFER_TOO_SMALL,
                             fmt::format(fmt::runtime(what), numbers.size(), capacity)));
    }
    // out can be null here only when there is nothing to copy: order_export refuses null with a
    // non-zero capacity, and capacity 0 passes the check above only for an empty list.
    std::copy(numbers.begin(), numbers.end(), out);
    return {};
}

// Shared body of the two order exports. numbers_of reads the order out of the stack's policy into
// a local, and after_epilogue copies it to the caller. null_name is the argument a null refusal
// names. short_text is a format pattern that gets the count and then the capacity; it is checked
// only at run time, so a pattern asking for more fails only when it is used.
template <class Numbers>
BrenvoStatus order_export(BrenvoHandle stack_handle, std::uint32_t* out, size_t capacity, size_t* out_len,
                          const char* null_name, const char* short_text, Numbers numbers_of) {
    // Declared out here because the after_epilogue closure refers to it, and to the parameters,
    // after the body that filled it has returned.
    std::vector<std::uint32_t> numbers;
    return ffi::run_stack_export(
        stack_handle, {},
        [&]() -> Result<void, ApiError> {
            if (out == nullptr && capacity != 0) return fail(ffi::null_argument(null_name));
            return {};
        },
        [&](StackCall& call) -> Result<void, ApiError> {
            numbers = numbers_of(call.as<stack::Stack>().policy);
            call.after_epilogue = [&]() { return copy_out_numbers(numbers, out, capacity, out_len, short_text); };
            return {};
        });
}

}  // namespace

BrenvoStatus brenvo_stack_codec_order(BrenvoHandle stack_handle, uint32_t* out_codecs, size_t capacity,
                                      size_t* out_len) {
    return order_export(stack_handle, out_codecs, capacity, out_len, "out_codecs",
                        "this stack offers {} codecs and there is room for {}", stack::codec_numbers);
}

BrenvoStatus brenvo_stack_srtp_suite_order(BrenvoHandle stack_handle, uint32_t* out_suites, size_t capacity,
                                           size_t* out_len) {
    return order_export(stack_handle, out_suites, capacity, out_len, "out_suites",
                        "this stack runs {} SRTP suites and there is room for {}", stack::suite_numbers);
}

// Both numbers are refused at zero before the stack is touched, so a bad call leaves the limit
// that was in force.
BrenvoStatus brenvo_stack_invite_limit(BrenvoHandle stack_handle, uint64_t interval_ms, uint32_t burst) {
    return ffi::run_stack_export(
        stack_handle, {},
        [&]() -> Result<void, ApiError> {
            if (burst == 0) {
                return fail(ApiError::literal(BRENVO_STATUS_INVALID_ARGUMENT, "a burst of zero would refuse every call"));
            }
            if (interval_ms == 0) {
                return fail(ApiError::literal(BRENVO_STATUS_INVALID_ARGUMENT,
                                              "an interval of zero is no limit; say Rate::unlimited"));
            }
            return {};
        },
        [&](StackCall& call) -> Result<void, ApiError> {
            stack::Stack& s = call.as<stack::Stack>();
            s.invite_rate = stack::InviteRate{interval_ms, burst};
            // The agent's admission is what incoming INVITEs meet; the record above is only what was asked.
            s.agent.admission.burst = burst;
            // The interval is unsigned and from_millis is given a signed count. Capping it first
            // keeps a huge value huge: 2^64 - 1 becomes 2^63 - 1, where a bare cast would give -1.
            s.agent.admission.refill = brenvo::Duration::from_millis(static_cast<std::int64_t>(
                std::min<std::uint64_t>(interval_ms, std::numeric_limits<std::int64_t>::max())));
            return {};
        });
}

namespace {

// The application's screening callback as the agent's admission asks it, on the thread that passed the INVITE
// in and with the stack locked: the source as host:port (none for a stream bound without its far end), the
// INVITE whole. 200 admits it, 400 to 699 refuses it with that status, anything else with 500.
brenvo::admission::ScreeningPolicy screening(const stack::ScreenPolicy& policy) {
    // The policy is captured by value, so the closure has its own callback and user data and does
    // not depend on s.screen staying as it was.
    return [policy](const std::optional<brenvo::SocketAddress>& source,
                    const brenvo::endpoint::RawMessage& request) -> std::optional<std::uint16_t> {
        // A named local, because r.source points into its characters while the callback runs. The
        // pointers in r are borrowed for that time only; an application that wants the address or
        // the message later has to copy them.
        const std::string from = source ? fmt::format("{}", *source) : std::string();
        brenvo_screen_request_t r{};
        r.size = sizeof r;
        r.stack = policy.stack;
        // Null is what marks a missing source; from.data() would be a non-null pointer even for an
        // empty string.
        r.source = source ? from.data() : nullptr;
        r.source_len = from.size();
        const brenvo::ByteView bytes = request.bytes();
        r.message = bytes.data();
        r.message_len = bytes.size();
        const std::uint32_t status = policy.callback(&r, policy.user_data);
        // An answer of 302 or 0 lies outside 400 to 699 and so becomes 500. The cast loses
        // nothing, since 699 fits in 16 bits.
        if (status == 200) return std::nullopt;
        if (status >= 400 && status <= 699) return static_cast<std::uint16_t>(status);
        return std::uint16_t{500};
    };
}

}  // namespace

// The stored policy and the closure in the agent's admission are set together and cleared
// together, so the two do not disagree about whether a callback is installed.
BrenvoStatus brenvo_stack_screen(BrenvoHandle stack_handle, BrenvoScreenCallback callback, void* user_data) {
    return ffi::run_stack_export(stack_handle, {}, [&](StackCall& call) -> Result<void, ApiError> {
        stack::Stack& s = call.as<stack::Stack>();
        if (callback == nullptr) {
            s.screen.reset();
            s.agent.admission.screen = nullptr;
        } else {
            // The handle is stored beside the callback so that each request can name its stack in
            // r.stack.
            s.screen = stack::ScreenPolicy{callback, user_data, stack_handle};
            s.agent.admission.screen = screening(*s.screen);
        }
        return {};
    });
}

// The check copies and measures the caller's record. The body then takes the steps that can be
// refused, parsing the anchors, reading the toggle and finding a wall clock, ahead of any change
// to the stack, so a call refused there leaves the clock and the verifier as they were. A call
// that succeeds installs a whole new StirConfig and does not merge it with the last one.
BrenvoStatus brenvo_stack_stir(BrenvoHandle stack_handle, const brenvo_stir_config_t* config, uint64_t now_ms) {
    brenvo_stir_config_t c{};
    // A view of the caller's bytes, not a copy, so it must not be kept past this call. None means
    // the config brought no anchors.
    std::optional<brenvo::ByteView> anchors;
    return ffi::run_stack_export(
        stack_handle, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            if (config == nullptr) return fail(ffi::null_argument("brenvo_stir_config"));
            auto record = brenvo::abi::read_record(config, kStirConfigLayout);
            if (!record) return fail(std::move(record.error()));
            c = *record;
            if (c.anchors_len > kMostAnchorsBytes) {
                return fail(ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                     fmt::format("anchors is {} bytes, and this ABI takes at most 4194304", c.anchors_len)));
            }
            // Null with length 0 is how a caller gives no anchors. Null with a length is refused,
            // because the view made below would point at nothing.
            if (c.anchors == nullptr && c.anchors_len != 0) {
                return fail(ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                     fmt::format("anchors is null and says it is {} bytes long", c.anchors_len)));
            }
            if (c.anchors_len != 0) anchors = brenvo::ByteView(c.anchors, c.anchors_len);
            return {};
        },
        [&](StackCall& call) -> Result<void, ApiError> {
            stack::Stack& s = call.as<stack::Stack>();
            // Stays empty when no anchors were given, and the new config then carries that empty
            // list; anchors from an earlier call are not fetched back.
            std::vector<brenvo::stir::TrustAnchor> parsed;
            if (anchors) {
                auto read = brenvo::stir::read_trust_anchors(*anchors, parsed);
                if (!read) {
                    return fail(ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                         fmt::format("anchors: {}", brenvo::stir::message(read.error()))));
                }
            }
            auto spc = stack::read_toggle(c.accept_service_provider_codes, "accept_service_provider_codes", false);
            if (!spc) return fail(std::move(spc.error()));
            // Zero means the caller sends no time and relies on the wall clock the stack already
            // has; without one the call is refused below.
            if (c.unix_seconds != 0) {
                // The clock is a pair, the instant of this call and the Unix second that belongs
                // to it, so later times can be worked out from the distance to that instant.
                s.wall_clock = stack::WallClock{*call.now, c.unix_seconds};
                // Signed calls carry it in their PASSporTs.
                s.agent.verification.set_wall_clock(c.unix_seconds, *call.now);
                // Settings marked as given keep their own clock. Otherwise the NTP time is tied to
                // the same instant as the wall clock, and since given stays unset, a later call
                // moves it again.
                if (!s.settings.clock.given) {
                    s.settings.clock.instant = *call.now;
                    s.settings.clock.ntp = stack::ntp_of_unix_seconds(c.unix_seconds);
                }
            } else if (!s.wall_clock) {
                return fail(ApiError::literal(
                    BRENVO_STATUS_WRONG_STATE,
                    "no wall clock yet, and a PASSporT is judged against the time: set unix_seconds"));
            }
            brenvo::stir::StirConfig verifier;
            verifier.anchors = std::move(parsed);
            // Zero asks for the default in both times: 60 seconds of freshness here, 4000 ms of
            // waiting for a certificate below.
            verifier.freshness_seconds = c.freshness_seconds != 0 ? c.freshness_seconds : 60;
            verifier.certificate_wait =
                brenvo::Duration::from_millis(c.certificate_wait_ms != 0 ? c.certificate_wait_ms : 4000);
            verifier.accept_service_provider_codes = *spc;
            verifier.replay_limit = brenvo::stir::kReplayLimit;
            // Incoming INVITEs are judged against these from the next one on.
            s.agent.verification.install_config(std::move(verifier));
            return {};
        });
}

// The port is picked in the body and carried in a local to after_epilogue, the one place that
// writes *out_port, so a refused call leaves the caller's value alone.
BrenvoStatus brenvo_stack_rtp_port_reserve(BrenvoHandle stack_handle, uint32_t* out_port) {
    std::uint16_t port = 0;
    return ffi::run_stack_export(
        stack_handle, {},
        [&]() -> Result<void, ApiError> {
            if (out_port == nullptr) return fail(ffi::null_argument("out_port"));
            return {};
        },
        [&](StackCall& call) -> Result<void, ApiError> {
            stack::Stack& s = call.as<stack::Stack>();
            // The pool needs the ports media holds now for two things: to skip them, and to drop
            // spent reservations before it searches.
            auto reserved = s.ports.reserve(stack::media_ports_in_use(s));
            if (std::holds_alternative<stack::RtpPortPool::NoRange>(reserved)) {
                return fail(ApiError::literal(
                    BRENVO_STATUS_WRONG_STATE,
                    "this stack was created without rtp_port_min and rtp_port_max, so it hands out no ports: the "
                    "application chooses its own"));
            }
            if (const auto* none = std::get_if<stack::RtpPortPool::Exhausted>(&reserved)) {
                return fail(ApiError(BRENVO_STATUS_EXHAUSTED, stack::port_range_text(*none)));
            }
            // The other two alternatives have returned above, so this get cannot throw.
            port = std::get<std::uint16_t>(reserved);
            call.after_epilogue = [&]() -> Result<void, ApiError> {
                *out_port = port;
                return {};
            };
            return {};
        });
}

BrenvoStatus brenvo_stack_rtp_port_release(BrenvoHandle stack_handle, uint32_t port) {
    return ffi::run_stack_export(stack_handle, {}, [&](StackCall& call) -> Result<void, ApiError> {
        // The port goes in at its full 32 bits, because narrowing it here would turn 75536 into
        // 10000 and free a different reservation. A port that was released before, or that a poll
        // has reclaimed, is refused like one never reserved.
        if (!call.as<stack::Stack>().ports.release(port)) {
            return fail(ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                 fmt::format("port {} is not one this stack has reserved", port)));
        }
        return {};
    });
}
