#pragma once
// The one writer of SIP text: a start line's parts, a list of typed headers and
// a body become bytes in a fixed header order, are refused on the way when a
// value would break the message, and come out as a message that reads like a
// received one: the same view the parser gives of the written bytes.
//
// Outgoing messages borrow: every text in them (header values, extension names,
// the Request-URI, the body) must outlive the write call that consumes them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "core/message/errors.h"
#include "core/message/header_name.h"
#include "core/message/header_text.h"
#include "core/message/raw_message.h"

namespace brenvo::builder {

using message::BorrowedOrOwned;
using message::BuildError;
using message::HeaderName;
using message::Method;
using message::RawMessage;
using message::StatusCode;

// Header value kinds.
struct TextValue {
    BorrowedOrOwned text;  // written through the fold rule of write_header_value
};
struct NumberValue {
    std::uint32_t value = 0;
};
struct CSeqValue {
    std::uint32_t number = 0;
    Method method;
};
struct TextWithTagValue {
    BorrowedOrOwned text;
    std::string_view tag;  // tested as a token when written
};
using HeaderValue = std::variant<TextValue, NumberValue, CSeqValue, TextWithTagValue>;

struct OutgoingHeader {
    HeaderName name;
    HeaderValue value;

    static OutgoingHeader text(HeaderName name, std::string_view value) {
        return {name, TextValue{BorrowedOrOwned(value)}};
    }
    static OutgoingHeader owned_text(HeaderName name, std::string value) {
        return {name, TextValue{BorrowedOrOwned(std::move(value))}};
    }
    static OutgoingHeader number(HeaderName name, std::uint32_t value) { return {name, NumberValue{value}}; }
    static OutgoingHeader cseq(std::uint32_t number, Method method) {
        return {HeaderName::Tag::CSeq, CSeqValue{number, method}};
    }
};

struct OutgoingRequest {
    Method method;
    std::string_view request_uri;
    std::vector<OutgoingHeader> headers;
    std::optional<ByteView> body;
    std::optional<std::string_view> content_type;
};

struct OutgoingResponse {
    StatusCode status;
    std::optional<std::string_view> reason_phrase;  // the code's default phrase when absent
    std::vector<OutgoingHeader> headers;
    std::optional<ByteView> body;
    std::optional<std::string_view> content_type;
};

// A caller-given header as the specs keep it: the name's text (canonical for a
// known name) and the value, both owned.
struct ExtraHeader {
    std::string name;
    std::string value;
    friend bool operator==(const ExtraHeader&, const ExtraHeader&) = default;
};

// The writers: serialize into shared storage, with the view parse_with_limits
// (CRLF required, the built limits) gives of the bytes, and its refusals. The
// writer notes the offsets as it writes; bytes it cannot vouch for (a header
// name that is no token, a Content-Length among the headers, a start line the
// parser may refuse, a limit passed) are parsed back instead.
Result<RawMessage, BuildError> write_request(OutgoingRequest request);
Result<RawMessage, BuildError> write_response(OutgoingResponse response);
// Via, From, To, Call-ID and CSeq required, then write_response.
Result<RawMessage, BuildError> build_response(OutgoingResponse response);

// The bytes alone, into a buffer the caller reuses (emptied first, capacity
// kept); on failure the buffer's contents are unspecified. write_request and
// write_response give what these plus reparse_built would.
Result<void, BuildError> serialize_request(const OutgoingRequest& request, std::string& out);
Result<void, BuildError> serialize_response(const OutgoingResponse& response, std::string& out);

// Header section in the fixed order, Content-Type, Content-Length, empty line, body.
Result<void, BuildError> write_headers_and_body(std::string& out, std::span<const OutgoingHeader> headers,
                                                std::optional<std::string_view> content_type,
                                                std::optional<ByteView> body);
// One "Name: value" line with its CRLF.
Result<void, BuildError> write_header_line(std::string& out, const OutgoingHeader& header);
// Appends a header value, each fold (CRLF or LF, then SP/HT) and the blanks
// after it written as one SP; any other CR or LF is refused.
Result<void, BuildError> write_header_value(std::string& out, std::string_view value);
// Parses written bytes back (CRLF required, limits for built messages) into a
// message in shared storage.
Result<RawMessage, BuildError> reparse_built(std::string_view bytes);

// A caller-given (name, value) pair as a header, refused when the name is not
// a token or is one the builder writes itself. The header borrows both texts.
Result<OutgoingHeader, BuildError> check_given_header(std::string_view name, std::string_view value);
// Appends checked pairs, skipping Supported when asked and any name in
// `excluded`; the first refused pair ends the call.
Result<void, BuildError> append_given_headers(OutgoingRequest& request, std::span<const ExtraHeader> given,
                                              bool skip_supported, std::span<const HeaderName> excluded);
// MissingField naming `name` when no header of the list has it.
Result<void, BuildError> require_header(std::span<const OutgoingHeader> headers, const HeaderName& name);

// The names a caller may not give as free-form pairs.
bool is_owned_name(HeaderName::Tag tag) noexcept;

}  // namespace brenvo::builder
