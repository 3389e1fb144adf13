/*
 * Turns a call handle into the engine's call identifier: one the table cannot decode fails first,
 * then a call whose media the stack does not run.
 */
#include "ffi/media/resolve.h"

#include "ffi/handle.h"
#include "ffi/stack/stack.h"

namespace brenvo::media {

Result<std::uint32_t, ffi::ApiError> call_media_of_stack(const stack::Stack& stack, BrenvoHandle call) {
    auto id = stack.calls.decode(call);
    if (!id) return fail(handle::to_api_error(id.error()));
    if (stack.stack_media_calls.count(*id) == 0) {
        return fail(ffi::ApiError::literal(BRENVO_STATUS_WRONG_STATE, kNotThisStacksMediaText));
    }
    return *id;
}

}  // namespace brenvo::media
