#pragma once
// Checks a parsed request for every field the rest of the stack relies on,
// before it reaches a transaction, and the top-Via readings that key
// transactions.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/message/address.h"
#include "core/message/header_grammar.h"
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

// What the check reads of the fields that match a request to its transaction
// and its dialog, kept so that no later step reads them again. Each borrows
// the request's bytes (a tag written as a quoted string with escapes is kept
// in storage of its own) and equals what the field's own getter gives of the
// request: top_via is parse_via of the first Via element, top_via_line
// header_value(Via), call_id call_id(), cseq cseq(), and the tags from_tag()
// and to_tag().
struct RequestFields {
    header::Via top_via;
    std::string_view top_via_line;
    std::string_view call_id;
    header::CSeq cseq;
    std::optional<BorrowedOrOwned> from_tag;
    std::optional<BorrowedOrOwned> to_tag;
};
// validate_request, giving those readings when the request passes.
Result<RequestFields, InvalidField> check_request(const RawMessage& request);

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
