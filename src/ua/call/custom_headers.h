#pragma once
// Header fields an application adds to what the stack sends: the one check
// every such field passes (a token for a name, no control byte in the value,
// no field the stack writes itself) and the storage of a call's own fields.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "core/message/header_name.h"
#include "ua/text.h"

namespace brenvo::custom_headers {

// Where a field goes: REGISTER requests may carry fields a call may not, and
// the other way round.
enum class Context : bool { Other = false, Register = true };

// The classified name (an extension name borrows `name`), or the refusal. The
// name is judged first, then the value, then whether the stack writes it.
Result<message::HeaderName, agent::HeaderRefusal> check(Context context, std::string_view name, ByteView value);

// One field as the user agent keeps it: a known name in its canonical form,
// any other name as given.
using Field = std::pair<std::string, std::string>;

// Checks every field (not REGISTER) and gives the list to keep, or the first refusal.
Result<std::vector<Field>, agent::HeaderRefusal> checked_list(std::span<const Field> fields);

}  // namespace brenvo::custom_headers

namespace brenvo::agent {
struct Agent;
}

namespace brenvo::call {

// Replaces the fields written on everything the call sends from now on; an
// empty list clears them. A refusal leaves the call's list as it was.
Result<void, agent::UaError> set_headers(agent::Agent& agent, std::uint32_t call,
                                         std::span<const custom_headers::Field> fields);

}  // namespace brenvo::call
