#pragma once
// The frame every account export runs in: the stack frame (arguments first,
// then the stack, its try-lock and now_ms), then the account handle decoded
// against the stack's account table, then the work on the agent's account.

#include <string>
#include <utility>

#include "base/result.h"
#include "base/time.h"
#include "brenvo.h"
#include "ffi/error.h"
#include "ffi/frame.h"
#include "ffi/refusal.h"
#include "ffi/stack/stack.h"

namespace brenvo::account {

using agent::AccountId;

using ffi::refusal;

// The agent's number of the account `handle` names on this stack.
Result<AccountId, ffi::ApiError> decode(const stack::Stack& stack, BrenvoHandle handle);

// The agent's operation time: origin plus now_ms for the exports that take
// it, else origin plus the stack's newest reading.
Instant operation_time(const ffi::StackCall& call);

// `work(call, stack, account)` once the account handle is decoded.
template <class Args, class Work>
BrenvoStatus run_account_export(BrenvoHandle stack_handle, BrenvoHandle account_handle,
                                const ffi::StackFrameOptions& options, Args&& check_arguments, Work&& work) noexcept {
    return ffi::run_stack_export(stack_handle, options, std::forward<Args>(check_arguments),
                                 [&](ffi::StackCall& call) -> Result<void, ffi::ApiError> {
                                     stack::Stack& s = call.as<stack::Stack>();
                                     auto account = decode(s, account_handle);
                                     if (!account) return fail(std::move(account.error()));
                                     return work(call, s, *account);
                                 });
}

template <class Work>
BrenvoStatus run_account_export(BrenvoHandle stack_handle, BrenvoHandle account_handle,
                                const ffi::StackFrameOptions& options, Work&& work) noexcept {
    return run_account_export(stack_handle, account_handle, options, ffi::detail::no_arguments,
                              std::forward<Work>(work));
}

}  // namespace brenvo::account
