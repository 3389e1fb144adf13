#pragma once
// The value records in which the user-agent layers describe the messages they
// want written. Each is built by a constructor and a chain of setters, each
// taking the record by value and giving it back; nothing is checked until the
// record is written.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/ip.h"
#include "base/result.h"
#include "core/message/header_name.h"
#include "core/message/malformed.h"
#include "core/message/raw_message.h"
#include "core/message/serialize.h"
#include "core/message/uri.h"

namespace brenvo::builder {

using message::TransportId;

// A text several messages share without copying it (a dialog's Call-ID).
using SharedText = std::shared_ptr<const std::string>;
inline SharedText shared_text(std::string_view text) { return std::make_shared<const std::string>(text); }

// A request outside any dialog.
struct RequestSpec {
    std::string method;  // a known method's name or the extension token
    uri::Uri request_uri;
    SocketAddress destination;
    TransportId transport = 0;
    std::optional<std::string> to;
    std::optional<std::string> from;    // the endpoint adds a tag when it has none
    std::optional<SharedText> call_id;  // absent: the endpoint draws one
    std::optional<std::string> contact;
    std::vector<std::string> route_set;
    std::vector<ExtraHeader> extra_headers;
    std::optional<std::uint32_t> cseq;  // absent means 1
    std::uint32_t max_forwards = 70;
    std::optional<std::string> content_type;
    std::optional<SharedBytes> body;
};

// A request inside a dialog; the dialog supplies target, routes, tags, Call-ID and CSeq.
struct DialogRequestSpec {
    std::string method;
    std::vector<ExtraHeader> extra_headers;
    std::optional<std::string> contact;
    std::optional<std::string> content_type;
    std::optional<SharedBytes> body;
    std::uint32_t max_forwards = 70;
};

// A response to a received request, which supplies Via, From, To, Call-ID and CSeq.
struct ResponseSpec {
    StatusCode status;
    std::optional<std::string> reason_phrase;
    std::optional<std::string> to_tag;  // absent: the endpoint draws one
    std::optional<std::string> contact;
    std::vector<ExtraHeader> extra_headers;
    std::optional<std::string> content_type;
    std::optional<SharedBytes> body;

    explicit ResponseSpec(StatusCode code = {}) : status(code) {}
};

RequestSpec request_new(const Method& method, uri::Uri request_uri, TransportId transport,
                        const SocketAddress& destination);
DialogRequestSpec dialog_request_new(const Method& method);

RequestSpec request_with_to(RequestSpec spec, std::string_view to);
RequestSpec request_with_from(RequestSpec spec, std::string_view from);
RequestSpec request_with_contact(RequestSpec spec, std::string_view contact);
RequestSpec request_with_call_id(RequestSpec spec, SharedText call_id);
RequestSpec request_add_route(RequestSpec spec, std::string_view route);
// Stores the canonical text of a known name, an extension name as given.
RequestSpec request_add_header(RequestSpec spec, const HeaderName& name, std::string_view value);
RequestSpec request_with_body(RequestSpec spec, std::string_view content_type, SharedBytes body);

DialogRequestSpec dialog_request_add_header(DialogRequestSpec spec, const HeaderName& name, std::string_view value);
DialogRequestSpec dialog_request_with_contact(DialogRequestSpec spec, std::string_view contact);
DialogRequestSpec dialog_request_with_body(DialogRequestSpec spec, std::string_view content_type, SharedBytes body);

ResponseSpec response_add_header(ResponseSpec spec, const HeaderName& name, std::string_view value);
ResponseSpec response_with_reason(ResponseSpec spec, std::string_view reason);
ResponseSpec response_with_contact(ResponseSpec spec, std::string_view contact);
ResponseSpec response_with_body(ResponseSpec spec, std::string_view content_type, SharedBytes body);

// The name a stored (name text, value) pair is written under: its
// classification, or the text unchanged when it does not classify (the writer
// then refuses it). An extension name borrows `text`.
HeaderName header_name_of(std::string_view text) noexcept;
// Whether a From or To value reads as a name-addr carrying a tag parameter.
bool carries_tag(std::string_view value);

// What only the endpoint knows when it turns a RequestSpec into a request of a
// new client transaction. Every text is borrowed for the call.
struct RequestContext {
    std::string_view via;                       // the Via value with its fresh branch
    std::optional<std::string_view> from_tag;   // added when the record's From has no tag
    std::string_view call_id;                   // used when the record has none
    std::optional<std::string_view> supported;  // the endpoint's own Supported value
    std::span<const ExtraHeader> own_headers;   // credentials and the like
};

// The part of the endpoint's request sending that reads a request record: refuses one
// without To (MissingField "To"), then without From ("From"), then a method
// text that does not read as a method ("method"); assembles the request's
// headers in the endpoint's order, with the record's extra headers after the
// endpoint's own (a given Supported dropped when the endpoint wrote one, and
// a given name the endpoint wrote itself dropped). The result borrows `spec`
// and `context`.
Result<OutgoingRequest, BuildError> request_from_spec(const RequestSpec& spec, const RequestContext& context);

}  // namespace brenvo::builder
