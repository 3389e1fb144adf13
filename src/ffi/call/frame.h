#pragma once
// The frame of every brenvo_call_ export: the stack frame (arguments, stack,
// lock, clock), then the call handle taken apart in the stack's call table,
// then the export's work with the call's engine id. Out-pointers are written
// by the export itself once the frame has returned success.

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/result.h"
#include "brenvo.h"
#include "ffi/error.h"
#include "ffi/frame.h"
#include "ffi/handle.h"
#include "ffi/refusal.h"
#include "ffi/stack/stack.h"
#include "ffi/status.h"

namespace brenvo::ffi::call_export {

using stack::Stack;

using ffi::refusal;

// The engine id behind a handle of `table` (frame step 5).
inline Result<std::uint32_t, ApiError> decode_in(const handle::HandleTable& table, BrenvoHandle handle) {
    auto id = table.decode(handle);
    if (!id) return fail(handle::to_api_error(id.error()));
    return *id;
}

// The stack frame, then the call handle, then `work(StackCall&, Stack&, call id)`.
template <class Args, class Work>
BrenvoStatus run_call_export(BrenvoHandle stack_handle, BrenvoHandle call, const StackFrameOptions& options,
                             Args&& check_arguments, Work&& work) noexcept {
    return run_stack_export(stack_handle, options, std::forward<Args>(check_arguments),
                            [&](StackCall& frame) -> Result<void, ApiError> {
                                Stack& s = stack::as_stack(*frame.stack);
                                auto id = decode_in(s.calls, call);
                                if (!id) return fail(std::move(id.error()));
                                return work(frame, s, *id);
                            });
}

template <class Work>
BrenvoStatus run_call_export(BrenvoHandle stack_handle, BrenvoHandle call, const StackFrameOptions& options,
                             Work&& work) noexcept {
    return run_call_export(stack_handle, call, options, detail::no_arguments, std::forward<Work>(work));
}

// An agent refusal as a frame failure.
template <class T>
Result<void, ApiError> agent_result(const Result<T, agent::UaError>& done) {
    if (!done) return fail(status::from_agent_error(done.error()));
    return {};
}

}  // namespace brenvo::ffi::call_export
