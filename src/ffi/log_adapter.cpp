/*
 * Connects the stack's log sink to a C callback: apply_log_setting either clears the sink or
 * installs the closure made by log_callback_adapter, which turns each line into a C record.
 */
#include "ffi/log_adapter.h"

#include <fmt/format.h>

namespace brenvo::ffi {

diag::LogCallback log_callback_adapter(BrenvoLogCallback function, void* user_data, BrenvoHandle stack) {
    // Captured by value, because the closure is called after this function has returned.
    return [function, user_data, stack](std::uint32_t level, std::string_view target, std::string_view line,
                                        std::uint64_t suppressed) {
        brenvo_log_record_t record{};
        record.size = sizeof record;
        record.stack = stack;
        record.level = level;
        // The pointers borrow the sink's text, and a string_view need not end in a null, so the
        // callback has to go by the lengths.
        record.target = target.data();
        record.target_len = target.size();
        record.message = line.data();
        record.message_len = line.size();
        record.suppressed = suppressed;
        function(&record, user_data);
    };
}

Result<void, ApiError> apply_log_setting(diag::LogSink& sink, std::uint32_t level, BrenvoLogCallback function,
                                         void* user_data, BrenvoHandle stack) {
    if (level > BRENVO_LOG_LEVEL_TRACE) {
        return fail(ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                        fmt::format("{} is not a log level; BRENVO_LOG_LEVEL_TRACE is 5, the most", level)));
    }
    if (function == nullptr || level == BRENVO_LOG_LEVEL_OFF) {
        sink.clear_callback();
    } else {
        sink.set_callback(level, log_callback_adapter(function, user_data, stack));
    }
    return {};
}

}  // namespace brenvo::ffi
