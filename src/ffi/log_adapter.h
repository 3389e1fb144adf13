#pragma once
// The application's log callback behind the stack's log sink: each delivered
// line becomes a brenvo_log_record_t that lives for the duration of the call.

#include <cstdint>

#include "base/result.h"
#include "brenvo.h"
#include "diag/log_sink.h"
#include "ffi/error.h"

namespace brenvo::ffi {

diag::LogCallback log_callback_adapter(BrenvoLogCallback function, void* user_data, BrenvoHandle stack);

// What brenvo_stack_log does with its arguments once the stack is held: a level
// above 5 is refused; a callback with a level of 1 to 5 is installed; a null
// callback or level 0 clears logging (the queue goes, the total stays).
Result<void, ApiError> apply_log_setting(diag::LogSink& sink, std::uint32_t level, BrenvoLogCallback function,
                                         void* user_data, BrenvoHandle stack);

}  // namespace brenvo::ffi
