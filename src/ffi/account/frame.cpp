/*
 * Turns an account handle into the agent's account number and picks an operation's time, reporting
 * a handle that fails as an ABI error.
 */
#include "ffi/account/frame.h"

namespace brenvo::account {

Result<AccountId, ffi::ApiError> decode(const stack::Stack& stack, BrenvoHandle handle) {
    auto id = stack.accounts.decode(handle);
    if (!id) return fail(handle::to_api_error(id.error()));
    return *id;
}

Instant operation_time(const ffi::StackCall& call) {
    if (call.now) return *call.now;
    return stack::time_stamp(*call.stack, call.stack->last_now_ms);
}

}  // namespace brenvo::account
