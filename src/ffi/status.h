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
namespace brenvo::agent {
struct UaError;
}
namespace brenvo::engine {
struct CallMediaError;
namespace agent {
struct AgentError;
}
}  // namespace brenvo::engine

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

// A refusal of the user agent as a status and the error's own text: 3 for the
// objects that are gone, 9 for a state that does not allow it, 10 for what
// could not be sent or answered, 22 and 16 for a send with no transport or at
// the call limit, 26 for an unreachable address, 21 for a missing focus, 6 for
// a MESSAGE already waiting, 1 for the rest.
ffi::ApiError from_agent_error(const agent::UaError& error);
// The same for the engine's copy of it (its kind and sentence), as the media
// sessions hand it on.
ffi::ApiError from_agent_error(const engine::agent::AgentError& error);
// A refusal of call media or of a media session; a wrapped agent error goes
// through from_agent_error.
ffi::ApiError from_media_error(const engine::CallMediaError& error);

inline constexpr std::string_view kPanicWithoutText = "panic with a payload that is not a string";

}  // namespace brenvo::status
