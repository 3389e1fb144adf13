/*
 * Turns a dialog template or a stored request into a new request, and carries a CANCEL from
 * building to sending. Headers are gathered in an OutgoingRequest, which write_request turns into
 * message bytes; required fields of a stored message are looked up before that gathering starts.
 * The texts come from the template or stored message, so these must stay alive until the writing
 * is done. cancel_request joins the pieces: it builds the CANCEL, lets the endpoint shorten it,
 * derives the transaction key from the result, and then starts, queues and records it.
 */
#include "core/message/request.h"

#include <fmt/core.h>

#include "core/message/header_grammar.h"
#include "core/message/validate.h"

namespace brenvo::builder {
namespace {

using Tag = HeaderName::Tag;

constexpr std::uint32_t kDefaultMaxForwards = 70;
// Used only when no request record is given; with a record, the type must come from the record.
constexpr std::string_view kSdp = "application/sdp";

// Stored lines a rebuilt request does not carry over: the builder writes them
// anew, or they are credentials answering an old challenge.
bool dropped_on_rebuild(Tag tag) noexcept {
    // Contact is not in this list, so a stored one is carried over. Content-Type is, because
    // request_from_message sets it again only together with a body.
    constexpr Tag kDropped[] = {Tag::Authorization,
                                Tag::CallId,
                                Tag::ContentLength,
                                Tag::ContentType,
                                Tag::CSeq,
                                Tag::From,
                                Tag::MaxForwards,
                                Tag::ProxyAuthorization,
                                Tag::Route,
                                Tag::To,
                                Tag::Via};
    for (Tag t : kDropped) {
        if (t == tag) return true;
    }
    return false;
}

// A stored value is copied as text, neither parsed nor counted down; without one the request gets
// 70.
void append_max_forwards(OutgoingRequest& out, const RawMessage& stored) {
    if (const auto mf = message::header_value(stored, Tag::MaxForwards)) {
        out.headers.push_back(OutgoingHeader::text(Tag::MaxForwards, *mf));
    } else {
        out.headers.push_back(OutgoingHeader::number(Tag::MaxForwards, kDefaultMaxForwards));
    }
}

}  // namespace

Result<OutgoingRequest, BuildError> request_from_template(const DialogRequestTemplate& dialog) {
    const auto method = message::parse_method(dialog.method);
    if (!method) return fail(BuildError::missing_field("method"));
    OutgoingRequest out;
    out.method = *method;
    out.request_uri = dialog.request_uri;
    // Four of the 8 slots are filled here, and the rest leave room for the Via, Max-Forwards and
    // Contact that write_dialog_request adds. With 3 routes and 2 headers, 13 are reserved and 9
    // used here.
    out.headers.reserve(8 + dialog.route_set.size() + dialog.headers.size());
    out.headers.push_back(OutgoingHeader::text(Tag::From, dialog.from));
    out.headers.push_back(OutgoingHeader::text(Tag::To, dialog.to));
    // An unset call_id gives a Call-ID with empty text at this point, not an error.
    out.headers.push_back(
        OutgoingHeader::text(Tag::CallId, dialog.call_id ? std::string_view(*dialog.call_id) : std::string_view()));
    // The CSeq method is the parsed method of the request itself, so the two cannot differ.
    out.headers.push_back(OutgoingHeader::cseq(dialog.cseq, *method));
    for (const auto& route : dialog.route_set) out.headers.push_back(OutgoingHeader::text(Tag::Route, route));
    for (const auto& h : dialog.headers) out.headers.push_back(OutgoingHeader::text(header_name_of(h.name), h.value));
    return out;
}

Result<RawMessage, BuildError> write_dialog_request(std::string_view via, const DialogRequestTemplate& dialog,
                                                    const DialogRequestSpec* spec, std::optional<ByteView> body) {
    auto out = request_from_template(dialog);
    if (!out) return fail(out.error());
    out->headers.push_back(OutgoingHeader::text(Tag::Via, via));
    out->headers.push_back(OutgoingHeader::number(Tag::MaxForwards, spec ? spec->max_forwards : kDefaultMaxForwards));
    if (spec) {
        if (spec->contact) out->headers.push_back(OutgoingHeader::text(Tag::Contact, *spec->contact));
        if (auto r = append_given_headers(*out, spec->extra_headers, false, {}); !r) return fail(r.error());
        // With a record, a body goes out only if the record names its content type; otherwise the
        // request is written without the body.
        if (body && spec->content_type) {
            out->body = *body;
            out->content_type = *spec->content_type;
        }
    } else if (body) {
        out->body = *body;
        out->content_type = kSdp;
    }
    return write_request(std::move(*out));
}

// Looks up the method, From, To and Call-ID first, and the first one absent decides the error.
// After the fresh Via and the fields built here come the stored Routes, the other stored headers
// in their old order, and `extra` last.
Result<RawMessage, BuildError> request_from_message(const RawMessage& stored, std::string_view via, std::uint32_t cseq,
                                                    std::span<const ExtraHeader> extra, std::optional<ByteView> body) {
    if (!stored.is_request()) return fail(BuildError::missing_field("method"));
    const auto method = stored.method();
    if (!method) return fail(BuildError::missing_field("method"));
    const auto from = message::header_value(stored, Tag::From);
    if (!from) return fail(BuildError::missing_field("From"));
    const auto to = message::header_value(stored, Tag::To);
    if (!to) return fail(BuildError::missing_field("To"));
    const auto call_id = message::header_value(stored, Tag::CallId);
    if (!call_id) return fail(BuildError::missing_field("Call-ID"));

    OutgoingRequest out;
    out.method = *method;
    out.request_uri = stored.request_uri_text();
    out.headers.reserve(stored.headers().size() + extra.size() + 4);
    out.headers.push_back(OutgoingHeader::text(Tag::Via, via));
    out.headers.push_back(OutgoingHeader::text(Tag::From, *from));
    out.headers.push_back(OutgoingHeader::text(Tag::To, *to));
    out.headers.push_back(OutgoingHeader::text(Tag::CallId, *call_id));
    out.headers.push_back(OutgoingHeader::cseq(cseq, *method));
    append_max_forwards(out, stored);
    // Routes are copied line by line, so a line listing several routes stays one line. They are on
    // the dropped list to keep the loop below from adding them a second time.
    message::HeaderCursor routes;
    while (auto line = message::find_header(stored, routes, Tag::Route)) {
        out.headers.push_back(OutgoingHeader::text(Tag::Route, line->value));
    }
    // Lines whose name does not classify are left out along with the dropped ones. The filter does
    // not apply to `extra`, so fresh credentials can be passed there while a stored Authorization
    // disappears.
    for (const auto& span : stored.headers()) {
        const auto name = message::header::classify_name(stored.header_name_text(span));
        if (!name || dropped_on_rebuild(name->tag)) continue;
        out.headers.push_back(OutgoingHeader::text(*name, stored.header_value_text(span)));
    }
    for (const auto& h : extra) out.headers.push_back(OutgoingHeader::text(header_name_of(h.name), h.value));
    // The emptiness test matters for rebuild_with_body, which passes a body even when the stored
    // one has no bytes. Without a stored Content-Type the body is left out too.
    if (body && !body->empty()) {
        if (const auto type = message::header_value(stored, Tag::ContentType)) {
            out.body = *body;
            out.content_type = *type;
        }
    }
    return write_request(std::move(out));
}

Result<RawMessage, BuildError> rebuild_with_body(const RawMessage& stored, std::string_view via, std::uint32_t cseq,
                                                 std::span<const ExtraHeader> extra) {
    return request_from_message(stored, via, cseq, extra, as_bytes(stored.body()));
}

// The caller must pass an INVITE, since only its being a request is checked. Reusing the INVITE's
// Via, and with it the branch, is what lets the receiving server match the CANCEL to the INVITE.
Result<RawMessage, BuildError> cancel_from_invite(const RawMessage& invite, std::optional<std::string_view> reason) {
    if (!invite.is_request()) return fail(BuildError::missing_field("Request-URI"));
    message::HeaderCursor first_via;
    const auto via = message::find_header(invite, first_via, Tag::Via);
    if (!via) return fail(BuildError::missing_field("Via"));
    const auto from = message::header_value(invite, Tag::From);
    if (!from) return fail(BuildError::missing_field("From"));
    const auto to = message::header_value(invite, Tag::To);
    if (!to) return fail(BuildError::missing_field("To"));
    const auto call_id = message::header_value(invite, Tag::CallId);
    if (!call_id) return fail(BuildError::missing_field("Call-ID"));
    message::HeaderCursor cseqs;
    const auto cseq_line = message::find_header(invite, cseqs, Tag::CSeq);
    // The first search leaves the cursor past the line it found, so a second hit means a
    // duplicate. Two CSeq lines are refused with the same error as none, because the number to
    // cancel would be ambiguous.
    if (!cseq_line || message::find_header(invite, cseqs, Tag::CSeq)) return fail(BuildError::missing_field("CSeq"));
    const auto cseq = message::header::parse_cseq(cseq_line->value);
    if (!cseq) return fail(BuildError::missing_field("CSeq"));

    OutgoingRequest out;
    out.method = Method{Method::Tag::Cancel, {}};
    out.request_uri = invite.request_uri_text();
    // Room for the six fixed headers, one Route and a Reason; further routes make the vector grow.
    out.headers.reserve(8);
    out.headers.push_back(OutgoingHeader::text(Tag::Via, via->value));
    out.headers.push_back(OutgoingHeader::text(Tag::From, *from));
    out.headers.push_back(OutgoingHeader::text(Tag::To, *to));
    out.headers.push_back(OutgoingHeader::text(Tag::CallId, *call_id));
    // Only the number is taken over: an INVITE with CSeq 5 INVITE gives 5 CANCEL.
    out.headers.push_back(OutgoingHeader::cseq(cseq->number, out.method));
    append_max_forwards(out, invite);
    // Walks elements, not lines: one stored line with two comma-separated routes becomes two Route
    // lines, in the same order.
    message::HeaderElements routes(invite, Tag::Route);
    while (auto element = message::next_header_element(routes)) {
        out.headers.push_back(OutgoingHeader::text(Tag::Route, *element));
    }
    if (reason) out.headers.push_back(OutgoingHeader::text(HeaderName::extension_named("Reason"), *reason));
    return write_request(std::move(out));
}

// Method and branch come from one helper, while sent-by is read from the first element of the
// first Via. The key strings are owned, so the key outlives the request.
Result<ClientTransactionKey, message::FieldError> client_transaction_key(const RawMessage& request) {
    auto method_and_branch = message::request_method_and_branch(request);
    if (!method_and_branch) return fail(method_and_branch.error());
    message::HeaderElements vias(request, Tag::Via);
    const auto top = message::next_header_element(vias);
    if (!top) return fail(message::FieldError::missing());
    const auto via = message::header::parse_via(*top);
    if (!via) return fail(via.error());
    std::string sent_by = uri::host_text(via->host);
    // The port counts only when written, so a Via without a port and one that spells out 5060 give
    // different keys.
    if (via->port) sent_by += fmt::format(":{}", *via->port);
    return ClientTransactionKey{std::move(method_and_branch->method), std::move(method_and_branch->branch),
                                std::move(sent_by)};
}

std::string CancelError::message() const {
    switch (kind) {
        case Kind::NoSuchTransaction: return "no such transaction";
        case Kind::Build: return build.message();
    }
    // Reached only if kind holds a value outside its enumerators.
    return "unknown cancel error";
}

// A build failure keeps its own error; an unknown INVITE, a CANCEL without a key and a transaction
// that cannot start all report NoSuchTransaction.
Result<void, CancelError> cancel_request(CancelEndpoint& endpoint, TransactionRef invite, Instant now) {
    const CancelError no_such{CancelError::Kind::NoSuchTransaction, {}};
    const auto client = endpoint.invite_client(invite);
    if (!client) return fail(no_such);
    auto written = cancel_from_invite(client->request, client->reason);
    if (!written) return fail(CancelError{CancelError::Kind::Build, written.error()});
    // Shortening comes before the key is made, so that the key is read from the very message that
    // is sent.
    RawMessage cancel = endpoint.compact_for_datagram(std::move(*written), client->transport);
    // A CANCEL whose top Via cannot key a transaction cannot be started either.
    const auto key = client_transaction_key(cancel);
    if (!key) return fail(no_such);
    if (endpoint.has_client_transaction(*key)) return {};
    // Starting comes before queueing, so a failure here leaves nothing queued and the INVITE
    // unmarked. The message is only borrowed by this call and is moved away by the next one, which
    // must therefore stay after it.
    const auto started = endpoint.start_non_invite_client(cancel, client->transport, client->destination, *key, now);
    if (!started) return fail(no_such);
    endpoint.queue_outgoing(std::move(cancel), client->transport, client->destination);
    endpoint.mark_cancelled(invite);
    endpoint.cancel_sent(invite, *started);
    return {};
}

}  // namespace brenvo::builder
