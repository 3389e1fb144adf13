// The network lifecycle exports: what the application tells the stack about
// the machine (a cold start, suspension and resumption, a changed network, a
// lost interface or name resolution), handed to the agent's recovery ladders.
// Nothing leaves during the call: the ladder's requests wait for
// brenvo_stack_poll_transmit and its events for the next poll.

#include <string>

#include <fmt/format.h>

#include "ffi/abi.h"
#include "ffi/frame.h"
#include "ffi/stack/stack.h"
#include "ffi/transport.h"
#include "ua/lifecycle.h"

using brenvo::Result;
using brenvo::fail;
using brenvo::ffi::ApiError;
using brenvo::ffi::StackCall;
namespace ffi = brenvo::ffi;
namespace stack = brenvo::stack;
namespace lifecycle = brenvo::lifecycle;

namespace {

// The check made before the frame's work and the write made after it both take this one layout, so
// they cannot disagree about the record's name or size.
constexpr brenvo::abi::RecordLayout kSuspendingLayout{"brenvo_suspending", 32, sizeof(brenvo_suspending_t)};
// A notice without arguments of its own: the frame, then the agent's work.
template <class Notice>
BrenvoStatus notice_export(BrenvoHandle stack_handle, uint64_t now_ms, Notice notice) {
    // The call's instant comes from here: the notice below reads it through call.now without
    // testing for an absent one.
    const ffi::StackFrameOptions options = ffi::with_now(now_ms);
    return ffi::run_stack_export(stack_handle, options, [&](StackCall& call) -> Result<void, ApiError> {
        // A notice returns nothing, so a status other than OK can come only from the frame around
        // it.
        notice(call.as<stack::Stack>(), *call.now);
        return {};
    });
}

}  // namespace

BrenvoStatus brenvo_stack_cold_start(BrenvoHandle stack_handle, uint64_t now_ms) {
    // Just the instant is stored on the stack; unlike the other notices, this one makes no call
    // into the agent.
    return notice_export(stack_handle, now_ms, [](stack::Stack& s, brenvo::Instant now) { s.cold_start = now; });
}

BrenvoStatus brenvo_stack_suspending(BrenvoHandle stack_handle, uint64_t now_ms, brenvo_suspending_t* out) {
    // The counts are gathered in a local record, so `out` stays untouched until the frame has
    // ended with OK.
    brenvo_suspending_t counts{};
    const ffi::StackFrameOptions options = ffi::with_now(now_ms);
    const BrenvoStatus status = ffi::run_stack_export(
        stack_handle, options,
        [&]() -> Result<void, ApiError> {
            // The null test has to come before declared_size, which is handed the same pointer.
            // Both checks precede the agent's work, so a bad record is refused before the
            // suspension changes anything.
            if (out == nullptr) return fail(ffi::null_argument("brenvo_suspending"));
            if (auto size = brenvo::abi::detail::declared_size(out, kSuspendingLayout); !size) {
                return fail(std::move(size.error()));
            }
            return {};
        },
        [&](StackCall& call) -> Result<void, ApiError> {
            const lifecycle::Distrusted d = lifecycle::suspending(call.as<stack::Stack>().agent, *call.now);
            counts.size = sizeof counts;
            counts.unverified = d.unverified;
            counts.subscriptions = d.subscriptions;
            counts.calls = d.calls;
            return {};
        });
    // After a refusal or failure the counts mean nothing, so the function leaves without writing
    // to `out`.
    if (status != BRENVO_STATUS_OK) return status;
    return ffi::run_after_frame([&]() -> Result<void, ApiError> {
        // By now the agent has already taken in the suspension. An error from this write is
        // reported to the application but undoes none of that work.
        if (auto written = brenvo::abi::write_record(out, kSuspendingLayout, counts); !written) {
            return fail(std::move(written.error()));
        }
        return {};
    });
}

BrenvoStatus brenvo_stack_resumed(BrenvoHandle stack_handle, uint64_t now_ms) {
    return notice_export(stack_handle, now_ms,
                         [](stack::Stack& s, brenvo::Instant now) { lifecycle::resumed(s.agent, now); });
}

BrenvoStatus brenvo_stack_interface_lost(BrenvoHandle stack_handle, uint64_t now_ms) {
    return notice_export(stack_handle, now_ms,
                         [](stack::Stack& s, brenvo::Instant now) { lifecycle::interface_lost(s.agent, now); });
}

BrenvoStatus brenvo_stack_name_resolution_lost(BrenvoHandle stack_handle, uint64_t now_ms) {
    return notice_export(stack_handle, now_ms,
                         [](stack::Stack& s, brenvo::Instant now) { lifecycle::name_resolution_lost(s.agent, now); });
}

BrenvoStatus brenvo_stack_network_changed(BrenvoHandle stack_handle, uint32_t from_link, const char* from_address,
                                          size_t from_address_len, const char* from_interface,
                                          size_t from_interface_len, uint32_t from_resolves, uint32_t to_link,
                                          const char* to_address, size_t to_address_len, const char* to_interface,
                                          size_t to_interface_len, uint32_t to_resolves, uint64_t now_ms) {
    // Both networks live outside the callbacks because the first callback fills them and the
    // second reads them.
    lifecycle::Network from;
    lifecycle::Network to;
    const ffi::StackFrameOptions options = ffi::with_now(now_ms);
    return ffi::run_stack_export(
        stack_handle, options,
        [&]() -> Result<void, ApiError> {
            // Each value travels with its argument's name, which lets an error say which one was
            // bad. The old network is read first, so when both are malformed the application hears
            // about the old one.
            auto f = stack::read_network_change({from_link, "from_link", from_address, from_address_len,
                                                 "from_address", from_interface, from_interface_len, "from_interface",
                                                 from_resolves});
            if (!f) return fail(std::move(f.error()));
            from = std::move(*f);
            auto t = stack::read_network_change({to_link, "to_link", to_address, to_address_len, "to_address",
                                                 to_interface, to_interface_len, "to_interface", to_resolves});
            if (!t) return fail(std::move(t.error()));
            to = std::move(*t);
            return {};
        },
        [&](StackCall& call) -> Result<void, ApiError> {
            (void)lifecycle::network_changed(call.as<stack::Stack>().agent, from, to, *call.now);
            // The agent's answer is discarded above, so the application gets OK whatever the
            // change led to.
            return {};
        });
}
