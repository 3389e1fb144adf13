#pragma once
// The refusal of an argument this library will not take: status 1 with a text.

#include <string>
#include <utility>

#include "brenvo.h"
#include "ffi/error.h"

namespace brenvo::ffi {

inline ApiError refusal(std::string text) { return ApiError(BRENVO_STATUS_INVALID_ARGUMENT, std::move(text)); }

}  // namespace brenvo::ffi
