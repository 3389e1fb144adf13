/*
 * Builds responses from the request they answer. response_headers_from_request copies the Via
 * lines, From, To, Call-ID and CSeq, with via_with_source noting in the top Via where the request
 * really came from. write_response_for then adds the To tag, Contact, Record-Route, extra headers
 * and body before build_response writes the message. Unchanged header texts are views into the
 * request, which must stay alive until then.
 */
#include "core/message/response.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/core.h>

#include "base/ascii.h"
#include "core/message/address.h"

namespace brenvo::builder {
namespace {

using Tag = HeaderName::Tag;

// Whether `inner` is a view into `whole`: the edits below are offsets into it.
bool lies_in(std::string_view inner, std::string_view whole) noexcept {
    // Compared as integers, because ordering pointers into unrelated buffers is unspecified. The
    // last test subtracts instead of adding, so it cannot overflow: in a 10-byte whole, an inner
    // at offset 4 may have 6 bytes but not 7.
    const auto p = reinterpret_cast<std::uintptr_t>(inner.data());
    const auto w = reinterpret_cast<std::uintptr_t>(whole.data());
    return p >= w && p - w <= whole.size() && inner.size() <= whole.size() - (p - w);
}

// A host that yields no IP address counts as different, so the source address then gets written.
bool sent_by_is(const uri::UriHost& host, const IpAddress& ip) noexcept {
    const auto sent_by = uri::host_ip(host);
    return sent_by && *sent_by == ip;
}

}  // namespace

// Returns nothing when the line needs no change or its top value cannot be read; the caller then
// copies it as it stands. For source port 40000, ;rport;branch=x becomes ;rport=40000;branch=x
// followed by ;received= and the source address.
std::optional<std::string> via_with_source(std::string_view line, const SocketAddress& source,
                                           const message::header::Via* given) {
    // The top value read here unless the caller read it already; parse_via
    // keeps the value it read, so the edits below measure from `via->value`.
    std::optional<message::header::Via> parsed;
    const message::header::Via* via = given;
    // A Via read from another copy of the text is parsed again, since pointer differences against
    // `line` would mean nothing for it.
    if (via == nullptr || via->value.empty() || !lies_in(via->value, line)) {
        message::header::ListCursor cursor(line);
        const auto top = message::header::next_list_element(cursor);
        if (!top || top->empty()) return std::nullopt;
        auto read = message::header::parse_via(*top);
        if (!read) return std::nullopt;
        parsed = std::move(*read);
        via = &*parsed;
    }
    std::optional<message::header::Param> rport;
    std::optional<message::header::Param> received;
    std::string_view params = via->params;
    // Among repeated parameters the last rport and the first received count.
    while (const auto p = message::header::next_param(params)) {
        if (ascii::iequals(p->name, "rport")) rport = p;
        if (ascii::iequals(p->name, "received") && !received) received = p;
    }
    const bool fill_rport = rport && !rport->value;
    // A v4-mapped source is the IPv4 peer it stands for.
    const IpAddress ip = source.ip().unmapped();
    // An rport waiting for its value forces the edit even if the sent-by address equals the
    // source, so received is then written as well.
    if (!fill_rport && sent_by_is(via->host, ip)) return std::nullopt;

    // Edits at offsets into `line`, applied from the last one back so the
    // earlier offsets hold. At one offset (an rport that ends the value) the
    // received goes in first, so that it ends up after the port.
    struct Edit {
        // A length of 0 inserts text; otherwise that many bytes are replaced.
        std::size_t at;
        std::size_t length;
        std::string text;
    };
    std::vector<Edit> edits;
    const auto offset = [&](std::string_view part) { return static_cast<std::size_t>(part.data() - line.data()); };
    const std::string address = ip.to_string();  // no brackets: RFC 3261 25.1 via-received
    if (!received) {
        // The end of the top value, not of the line, so that received stays ahead of any further
        // Via after a comma.
        edits.push_back({offset(via->value) + via->value.size(), 0, ";received=" + address});
    } else if (received->value) {
        edits.push_back({offset(*received->value), received->value->size(), address});
    } else {
        edits.push_back({offset(received->name) + received->name.size(), 0, "=" + address});
    }
    if (fill_rport) edits.push_back({offset(rport->name) + rport->name.size(), 0, fmt::format("={}", source.port())});
    // Must be stable: if the value ends in ;rport, both edits share one offset, and swapping them
    // would put the port after the received address.
    std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at > b.at; });
    std::string out(line);
    for (const auto& e : edits) out.replace(e.at, e.length, e.text);
    return out;
}

OutgoingResponse response_headers_from_request(const RawMessage& request, StatusCode status,
                                               const std::optional<SocketAddress>& source,
                                               const message::header::Via* top_via) {
    OutgoingResponse out;
    out.status = status;
    // Seven headers reserve 8 slots, and twenty reserve 14.
    out.headers.reserve(request.headers().size() < 8 ? 8 : 4 + request.headers().size() / 2);
    message::HeaderCursor vias;
    bool top = true;
    while (auto line = message::find_header(request, vias, Tag::Via)) {
        if (top && source) {
            // Only the first Via line is offered for editing. The edited text is a new string, so
            // the header must own it.
            if (auto filled = via_with_source(line->value, *source, top_via)) {
                out.headers.push_back(OutgoingHeader::owned_text(Tag::Via, std::move(*filled)));
                top = false;
                continue;
            }
        }
        top = false;
        out.headers.push_back(OutgoingHeader::text(Tag::Via, line->value));
    }
    for (Tag tag : {Tag::From, Tag::To, Tag::CallId, Tag::CSeq}) {
        if (const auto value = message::header_value(request, tag)) {
            out.headers.push_back(OutgoingHeader::text(tag, *value));
        }
    }
    return out;
}

// The first pass looks at the To headers without changing them and stops if one already has a tag,
// so a tag from the request is kept and a second call does nothing.
void response_set_to_tag(OutgoingResponse& response, std::string_view tag) {
    for (const auto& h : response.headers) {
        if (h.name.tag != Tag::To) continue;
        if (std::holds_alternative<TextWithTagValue>(h.value)) return;
        if (const auto* text = std::get_if<TextValue>(&h.value); text && carries_tag(text->text.view())) return;
    }
    for (auto& h : response.headers) {
        if (h.name.tag != Tag::To) continue;
        if (auto* text = std::get_if<TextValue>(&h.value)) {
            // The text is moved out first, because assigning h.value destroys the TextValue that
            // `text` points to.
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
                                                  std::string_view tag, const std::optional<SocketAddress>& source,
                                                  const message::header::Via* top_via) {
    OutgoingResponse out = response_headers_from_request(request, spec.status, source, top_via);
    // A 100 gets no tag added; any other status, such as 180 or 486, does unless To already
    // carries one.
    if (spec.status.value != 100) response_set_to_tag(out, tag);
    if (spec.reason_phrase) out.reason_phrase = *spec.reason_phrase;
    if (spec.contact) out.headers.push_back(OutgoingHeader::text(Tag::Contact, *spec.contact));
    // Provisional and 2xx responses carry the recorded route, which a dialog's route set is built
    // from; a 302 or 486 does not.
    if (spec.status.value < 300) copy_record_routes(out, request);
    for (const auto& given : spec.extra_headers) {
        // The first refused header ends the whole response with its error, and nothing is written.
        auto header = check_given_header(given.name, given.value);
        if (!header) return fail(header.error());
        out.headers.push_back(std::move(*header));
    }
    // Content type and body go out together or not at all.
    if (spec.content_type && spec.body) {
        out.content_type = *spec.content_type;
        out.body = spec.body->view();
    }
    return build_response(std::move(out));
}

}  // namespace brenvo::builder
