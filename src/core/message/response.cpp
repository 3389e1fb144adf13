#include "core/message/response.h"

namespace brenvo::builder {
namespace {

using Tag = HeaderName::Tag;

}  // namespace

OutgoingResponse response_headers_from_request(const RawMessage& request, StatusCode status) {
    OutgoingResponse out;
    out.status = status;
    out.headers.reserve(request.headers().size() < 8 ? 8 : 4 + request.headers().size() / 2);
    message::HeaderCursor vias;
    while (auto line = message::find_header(request, vias, Tag::Via)) {
        out.headers.push_back(OutgoingHeader::text(Tag::Via, line->value));
    }
    for (Tag tag : {Tag::From, Tag::To, Tag::CallId, Tag::CSeq}) {
        if (const auto value = message::header_value(request, tag)) {
            out.headers.push_back(OutgoingHeader::text(tag, *value));
        }
    }
    return out;
}

void response_set_to_tag(OutgoingResponse& response, std::string_view tag) {
    for (const auto& h : response.headers) {
        if (h.name.tag != Tag::To) continue;
        if (std::holds_alternative<TextWithTagValue>(h.value)) return;
        if (const auto* text = std::get_if<TextValue>(&h.value); text && carries_tag(text->text.view())) return;
    }
    for (auto& h : response.headers) {
        if (h.name.tag != Tag::To) continue;
        if (auto* text = std::get_if<TextValue>(&h.value)) {
            BorrowedOrOwned value = std::move(text->text);
            h.value = TextWithTagValue{std::move(value), tag};
        }
    }
}

void copy_record_routes(OutgoingResponse& response, const RawMessage& request) {
    message::HeaderCursor cursor;
    while (auto line = message::find_header(request, cursor, Tag::RecordRoute)) {
        response.headers.push_back(OutgoingHeader::text(Tag::RecordRoute, line->value));
    }
}

Result<RawMessage, BuildError> write_response_for(const RawMessage& request, const ResponseSpec& spec,
                                                  std::string_view tag) {
    OutgoingResponse out = response_headers_from_request(request, spec.status);
    if (spec.status.value != 100) response_set_to_tag(out, tag);
    if (spec.reason_phrase) out.reason_phrase = *spec.reason_phrase;
    if (spec.contact) out.headers.push_back(OutgoingHeader::text(Tag::Contact, *spec.contact));
    if (spec.status.value < 300) copy_record_routes(out, request);
    for (const auto& given : spec.extra_headers) {
        auto header = check_given_header(given.name, given.value);
        if (!header) return fail(header.error());
        out.headers.push_back(std::move(*header));
    }
    if (spec.content_type && spec.body) {
        out.content_type = *spec.content_type;
        out.body = spec.body->view();
    }
    return build_response(std::move(out));
}

}  // namespace brenvo::builder
