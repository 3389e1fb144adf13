#pragma once
// The call exports that act on a call's media by its call handle find the
// engine's call identifier here, under the stack's lock.

#include <cstdint>

#include "base/result.h"
#include "brenvo.h"
#include "ffi/error.h"

namespace brenvo::stack {
struct Stack;
}

namespace brenvo::media {

inline constexpr std::string_view kNotThisStacksMediaText =
    "this call's media is not this stack's: it was not placed or answered with a media address of its own";

// The call handle checked against the stack's call table, then the call sought
// among the calls whose media the stack runs (status 9 when it is not one).
Result<std::uint32_t, ffi::ApiError> call_media_of_stack(const stack::Stack& stack, BrenvoHandle call);

}  // namespace brenvo::media
