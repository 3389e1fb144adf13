#pragma once
// Checks a parsed request for every field the rest of the stack relies on,
// before it reaches a transaction, and the top-Via readings that key
// transactions.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/message/address.h"
#include "core/message/raw_message.h"

namespace brenvo::message {

// The first field of a request that failed validation.
struct InvalidField {
    FieldError error;
    std::string_view field;  // canonical header name text, or "Request-URI"

    friend bool operator==(const InvalidField&, const InvalidField&) = default;
};
// "CSeq: malformed header field: ..."
std::string to_string(const InvalidField& f);

// Runs the checks in a fixed order and reports the first failure. Optional
// headers are only examined when present.
Result<void, InvalidField> validate_request(const RawMessage& request);

struct MethodAndBranch {
    std::string branch;
    std::string method;
};
// The top Via's branch and the start line's method text, both owned.
Result<MethodAndBranch, FieldError> request_method_and_branch(const RawMessage& message);

// The next element of the walk read as a name-addr; none when the walk is done.
std::optional<Result<header::NameAddr, FieldError>> next_name_addr(HeaderElements& elements);

namespace header {
// The branch parameter unquoted, or Malformed when the Via has none.
Result<std::string, FieldError> via_branch_for_match(const Via& via);
}  // namespace header

}  // namespace brenvo::message
