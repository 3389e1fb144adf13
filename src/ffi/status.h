#pragma once
// Status codes of the C interface: the text `brenvo_status_name` answers and the
// variant name that log lines and the state text print.

#include <cstdint>
#include <exception>
#include <string_view>

#include "brenvo.h"

namespace brenvo::ffi {
class ApiError;
}

namespace brenvo::status {

struct StatusInfo {
    BrenvoStatus code;
    const char* text;          // static, NUL-terminated; what brenvo_status_name answers
    std::string_view variant;  // the enumeration's variant name, for messages
};

// The row of `code`, or null for 17 and every value above 26.
const StatusInfo* find(BrenvoStatus code) noexcept;

// The text of `code`, or null where the table has no row.
const char* text(BrenvoStatus code) noexcept;

// The variant name of `code`; empty where the table has no row.
std::string_view variant_name(BrenvoStatus code) noexcept;

// A fault that escaped an export's work, as status 8: "panic: {what()}" for a
// std::exception, the fixed payload text otherwise.
ffi::ApiError from_panic(std::exception_ptr fault);

inline constexpr std::string_view kPanicWithoutText = "panic with a payload that is not a string";

}  // namespace brenvo::status
