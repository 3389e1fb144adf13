// Outgoing requests and the sending operations: a spec becomes a request with
// fresh identifiers, opens its client transaction and goes on the transmit queue.
#include <algorithm>

#include "base/saturating.h"
#include "base/ascii.h"
#include "core/endpoint/endpoint.h"
#include "core/locate/host.h"
#include "core/message/response.h"
#include "core/message/typed.h"

namespace brenvo::endpoint {

namespace {

using Kind = TransactionId::Kind;
using message::HeaderName;

// Returns a view into the same text, so the result lives no longer than the caller's string.
std::string_view trim(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
}

// An absent or unparsable value counts as not sips; only one that parses and has that scheme makes
// the request need TLS.
bool names_sips(std::optional<std::string_view> value) {
    if (!value) return false;
    auto na = message::header::parse_name_addr(*value);
    if (!na) return false;
    auto u = uri::parse_owned(na->addr_spec);
    return u && uri::scheme(*u).kind == uri::UriScheme::Kind::Sips;
}

// The INVITE's Supported value: the given ones joined, with 100rel added unless present.
std::string supported_value(const builder::RequestSpec& spec) {
    // Example: one Supported header with "timer" and another with "replaces" join to "timer,
    // replaces", and the result is "timer, replaces, 100rel".
    std::string joined;
    for (const auto& h : spec.extra_headers) {
        if (builder::header_name_of(h.name).tag != HeaderName::Tag::Supported) continue;
        if (!joined.empty()) joined += ", ";
        joined += h.value;
    }
    std::string_view rest = joined;
    bool has = false;
    // Takes one list element at a time and compares it whole, trimmed and without regard to case:
    // "100REL" counts as present, "x100rel" does not. When no comma is left, substr takes the
    // whole rest, so the last element is still tested before the loop ends.
    while (!has) {
        const auto comma = rest.find(',');
        has = ascii::iequals(trim(rest.substr(0, comma)), "100rel");
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    if (has) return joined;
    return joined.empty() ? std::string("100rel") : joined + ", 100rel";
}

}  // namespace

// The switch covers the enum without a default, so a compiler can warn when a new kind is left
// out; the empty string is reached only by a value outside the enum.
std::string SendError::message() const {
    switch (kind) {
        case Kind::MissingField: return std::string("no ") + field;
        case Kind::UnknownTransport: return "no such transport";
        case Kind::Build: return "cannot build the request: " + build.message();
        case Kind::NotKeyable: return "cannot key the transaction: " + message::to_string(key);
        case Kind::NeedsStreamTransport: return "too large for a datagram and no stream transport is open";
        case Kind::NoSuchDialog: return "no such dialog";
        case Kind::Dialog: return "the dialog refused it: " + dialog::to_string(dialog);
        case Kind::WrongMethod: return "that method does not go out on this call";
        case Kind::InviteInProgress: return "an INVITE is already in progress in this dialog";
        case Kind::LimitReached:
            return "this end is at its limit on calls held at once (" + std::to_string(limit) + ")";
        case Kind::SipsNeedsTls:
            return "a sips: request goes over TLS only, and the transport it was given is not TLS";
    }
    return "";
}

// Only Build adds detail, from the nested builder error; the other kinds have fixed texts.
std::string RespondError::message() const {
    switch (kind) {
        case Kind::NoSuchTransaction: return "no such transaction";
        case Kind::Build: return "cannot build the response: " + build.message();
        case Kind::TooLate: return "the transaction has already answered";
        case Kind::MustBeReliable: return "this INVITE requires 100rel";
        case Kind::NotProvisional: return "only 101 to 199 may be sent reliably";
        case Kind::NotOffered: return "the far end did not offer 100rel";
        case Kind::StillUnacknowledged: return "the previous reliable response is unacknowledged";
    }
    return "";
}

// Build passes on the nested text, for example "cannot build the ACK: no such transport".
std::string AckError::message() const {
    switch (kind) {
        case Kind::NoSuchDialog: return "no such dialog";
        case Kind::Build: return "cannot build the ACK: " + build.message();
        case Kind::NotAnswered: return "nothing to acknowledge yet";
        case Kind::AlreadyAcknowledged: return "already acknowledged";
        case Kind::NotOurCall: return "this end did not place the call";
    }
    return "";
}

// Turns a spec into a written request and the destination it goes to. Opening the transaction and
// queueing are left to start_request and send_invite, so a failure here leaves no transaction to
// take back. The returned destination can differ from the spec's, when the request is too large
// for a datagram and moves to a stream.
Result<BuiltRequest, SendError> Endpoint::build_request(const builder::RequestSpec& spec,
                                                        const auth::AuthCredentials* credentials) {
    if (!spec.to) return fail(SendError::missing("To"));
    if (!spec.from) return fail(SendError::missing("From"));
    const TransportEntry* entry = transport(spec.transport);
    if (!entry) return fail(SendError::of(SendError::Kind::UnknownTransport));
    const Protocol protocol = entry->protocol;
    const SocketAddress local = entry->local;
    // A sips Request-URI, first route or Contact demands TLS, directly or under a WebSocket. The
    // To counts only for REGISTER, where it names the address being registered; in other requests
    // it does not decide the next hop.
    if (protocol != Protocol::Tls && protocol != Protocol::Wss) {
        const bool sips = uri::scheme(spec.request_uri).kind == uri::UriScheme::Kind::Sips ||
                          (!spec.route_set.empty() && names_sips(spec.route_set.front())) || names_sips(spec.contact) ||
                          (spec.method == "REGISTER" && names_sips(spec.to));
        if (sips) return fail(SendError::of(SendError::Kind::SipsNeedsTls));
    }
    std::optional<std::string> from_tag;
    // A From that already has a tag keeps it; adding another would give the header two.
    if (!builder::carries_tag(*spec.from)) from_tag = identifier_hex(identifiers_);
    // The optional is double: an absent call_id and a present one without a value both get a fresh
    // identifier.
    const bool given_call_id = spec.call_id && *spec.call_id;
    const std::string call_id = given_call_id ? std::string() : identifier_hex(identifiers_);
    const std::string branch = endpoint::new_branch(identifiers_);
    // A view into either the spec's text or call_id above, so both have to outlive its uses.
    const std::string_view request_call_id =
        given_call_id ? message::header::trim_lws(**spec.call_id) : std::string_view(call_id);
    // Stored challenges answer at once only for the account that answered them at this next hop.
    auth::CredentialLines lines;
    std::optional<std::string> to_uri;
    const auto method = message::parse_method(spec.method);
    // Without an account, a method that parses and a readable To, lines stays empty and the
    // request goes out without credentials.
    if (credentials && method) {
        if (auto to = message::header::parse_name_addr(*spec.to)) {
            to_uri = std::string(to->addr_spec);
            lines = auth::preemptive_credentials(auth_.store, *credentials, *to_uri, spec.destination, *method,
                                                 spec.request_uri.text(), request_call_id, protocol);
        }
    }
    std::optional<std::string> supported;
    // 100rel is offered in INVITE only, the request whose provisional responses can be made
    // reliable.
    if (spec.method == "INVITE") supported = supported_value(spec);
    const std::string via = via_value(spec.transport, protocol, local, branch);
    builder::RequestContext context;
    context.via = via;
    if (from_tag) context.from_tag = *from_tag;
    context.call_id = request_call_id;
    if (supported) context.supported = *supported;
    context.own_headers = lines.lines;
    auto assembled = builder::request_from_spec(spec, context);
    if (!assembled) {
        const auto& e = assembled.error();
        // A missing method is reported in the same form as a missing To or From.
        if (e.kind == message::BuildError::Kind::MissingField && std::string_view(e.text) == "method") {
            return fail(SendError::missing("method"));
        }
        return fail(SendError::of_build(e));
    }
    auto written = builder::write_request(std::move(*assembled));
    if (!written) return fail(SendError::of_build(written.error()));
    const Destination destination{spec.destination, std::nullopt, spec.transport, protocol};
    diag::DiagnosticEntry selected;
    selected.kind = diag::DecisionKind::TransportSelected;
    selected.address = spec.destination;
    selected.protocol = protocol;
    // Recorded before the size test, so this entry names the transport the spec asked for even
    // when the request then moves to a stream.
    const std::string_view chosen_call_id = context.call_id;
    diag::record_decision(recorder_, as_bytes(chosen_call_id), std::move(selected));
    auto compacted = compact_for_datagram(destination, *written);
    if (!compacted) return fail(compacted.error());
    BuiltRequest out{std::move(*compacted), destination};
    // The size tested is that after compacting. An error ends the build, an empty value keeps the
    // request as it is, and an entry names the stream to use in its place.
    auto fit = fit_datagram(destination, out.message.bytes().size(), chosen_call_id);
    if (!fit) return fail(fit.error());
    if (*fit) {
        // Promoted to a stream: the same request again with that transport's Via, uncompacted.
        const std::string stream_via =
            via_value((*fit)->destination.transport, (*fit)->destination.protocol, (*fit)->local, branch);
        context.via = stream_via;
        // Built again from the spec, because the first assembly was moved into the writer and the
        // Via has to name the stream's protocol and local address. From tag, Call-ID and branch
        // stay the same: no transaction is open yet, so the branch is still unused.
        auto again = builder::request_from_spec(spec, context);
        if (!again) return fail(SendError::of_build(again.error()));
        auto rewritten = builder::write_request(std::move(*again));
        if (!rewritten) return fail(SendError::of_build(rewritten.error()));
        out = BuiltRequest{std::move(*rewritten), (*fit)->destination};
    }
    // Nonces are counted only once the request is complete, so a failed build uses up no count. A
    // request written twice for a stream carries the same lines and is counted once.
    if (to_uri && !lines.empty()) auth::count_nonces_used(auth_.store, *to_uri, spec.destination, lines.nonces);
    return out;
}

// Writes a request inside a dialog, from the dialog's template and an optional spec. It ends in
// one of three ways: written for a stream that has to be opened again, written for the present
// transport, or rewritten for a stream because it is too large for a datagram.
Result<BuiltRequest, SendError> Endpoint::build_in_dialog(const builder::DialogRequestTemplate& dialog_parts,
                                                          const builder::DialogRequestSpec* spec,
                                                          const Destination& given) {
    const auto live = live_destination(given);
    std::optional<ByteView> body;
    // A view into the spec's body, used by both writes below, so the spec must stay alive until
    // this returns.
    if (spec && spec->body) body = spec->body->view();
    // Only a stream can wait for a new connection. A datagram destination that is not live goes on
    // as given, and fails with UnknownTransport if its transport has no entry. The waiting request
    // skips compacting and the size test, which concern datagrams.
    if (!live && is_stream_protocol(given.protocol)) {
        // The dialog's connection is gone: the request waits for a new one, whose address its Via takes then.
        const std::string via =
            via_value(given.transport, given.protocol, given.address, endpoint::new_branch(identifiers_));
        auto written = builder::write_dialog_request(via, dialog_parts, spec, body);
        if (!written) return fail(SendError::of_build(written.error()));
        return BuiltRequest{std::move(*written), given};
    }
    const Destination destination = live.value_or(given);
    const TransportEntry* entry = transport(destination.transport);
    if (!entry) return fail(SendError::of(SendError::Kind::UnknownTransport));
    const std::string branch = endpoint::new_branch(identifiers_);
    const std::string via = via_value(destination.transport, entry->protocol, entry->local, branch);
    auto written = builder::write_dialog_request(via, dialog_parts, spec, body);
    if (!written) return fail(SendError::of_build(written.error()));
    Destination d = destination;
    // The protocol comes from the transport's entry and not from the stored destination, so that
    // the Via, the size test and the queue agree on it.
    d.protocol = entry->protocol;
    auto compacted = compact_for_datagram(d, *written);
    if (!compacted) return fail(compacted.error());
    const std::string_view call_id = dialog_parts.call_id ? std::string_view(*dialog_parts.call_id) : std::string_view();
    auto fit = fit_datagram(d, compacted->bytes().size(), call_id);
    if (!fit) return fail(fit.error());
    if (!*fit) return BuiltRequest{std::move(*compacted), d};
    const std::string stream_via =
        via_value((*fit)->destination.transport, (*fit)->destination.protocol, (*fit)->local, branch);
    // As in build_request, the same branch is used under the stream's own Via, and the text is not
    // compacted.
    auto again = builder::write_dialog_request(stream_via, dialog_parts, spec, body);
    if (!again) return fail(SendError::of_build(again.error()));
    return BuiltRequest{std::move(*again), (*fit)->destination};
}

// Puts the bytes on the transmit queue. Callers open the transaction first, so a request that
// cannot be keyed does not reach the queue.
void Endpoint::queue_outgoing(const RawMessage& message, const Destination& destination) {
    record_message_decision(message, diag::DecisionKind::RequestSent, true, destination);
    transmits_.push_back(QueuedTransmit{destination.address, destination.source, bytes_of_message(message),
                                        destination.transport, destination.protocol});
}

// With no account, build_request adds no credentials, even if a challenge from this next hop is
// stored.
Result<SlotHandle, SendError> Endpoint::send_request(const builder::RequestSpec& spec, Instant now) {
    return start_request(spec, nullptr, now);
}

Result<SlotHandle, SendError> Endpoint::send_request_with_credentials(const builder::RequestSpec& spec,
                                                                      const auth::AuthCredentials& credentials,
                                                                      Instant now) {
    return start_request(spec, &credentials, now);
}

// Builds, opens the transaction, then queues, and returns at the first step that fails. The handle
// names a non-INVITE client transaction. An INVITE has to go through send_invite, since no dialog
// set is made here.
Result<SlotHandle, SendError> Endpoint::start_request(const builder::RequestSpec& spec,
                                                      const auth::AuthCredentials* credentials, Instant now) {
    set_now(now);
    auto built = build_request(spec, credentials);
    if (!built) return fail(built.error());
    auto started = start_non_invite_client(built->message, built->destination);
    if (!started) return fail(SendError::not_keyable(started.error()));
    queue_outgoing(built->message, built->destination);
    return started->id.slot;
}

Result<SlotHandle, SendError> Endpoint::send_invite(const builder::RequestSpec& spec, Instant now) {
    set_now(now);
    // Tested before anything is built, so a refused call costs no identifiers and no transaction.
    // With max_dialogs 10 a call is let through at a count of 9 and refused at 10.
    if (call_count() >= config_.max_dialogs) return fail(SendError::limit_reached(config_.max_dialogs));
    auto built = build_request(spec);
    if (!built) return fail(built.error());
    auto started = start_invite_client(built->message, built->destination);
    if (!started) return fail(SendError::not_keyable(started.error()));
    // Read from the built destination and not from the spec, because the request may have moved to
    // another transport.
    const bool tls = built->destination.protocol == Protocol::Tls || built->destination.protocol == Protocol::Wss;
    // The set must exist before a response is handled: report_invite_response ignores an INVITE
    // that has none.
    new_invite_dialog_set(started->id.slot, built->message, tls);
    queue_outgoing(built->message, built->destination);
    return started->id.slot;
}

// Sends a request other than INVITE within a dialog, and ties its transaction to that dialog.
Result<SlotHandle, SendError> Endpoint::send_in_dialog(DialogId d, const builder::DialogRequestSpec& spec, Instant now) {
    set_now(now);
    const auto method = message::parse_method(spec.method);
    // A method that does not parse is not refused here; request_template gets an empty text for it
    // and decides.
    if (method && method->tag == message::Method::Tag::Invite) return fail(SendError::of(SendError::Kind::WrongMethod));
    const DialogSlot* slot = dialogs_.resolve(d.slot);
    if (!slot || !slot->destination) return fail(SendError::of(SendError::Kind::NoSuchDialog));
    // Copied, so that the calls below do not depend on the slot pointer.
    const Destination destination = *slot->destination;
    // Both halves are needed: the slot knows where to send, the state what the request has to say.
    dialog::DialogState* state = dialog_state(d);
    if (!state) return fail(SendError::of(SendError::Kind::NoSuchDialog));
    auto parts = dialog::request_template(*state, method ? method->text() : std::string_view());
    if (!parts) return fail(SendError::of_dialog(parts.error()));
    auto built = build_in_dialog(*parts, &spec, destination);
    if (!built) return fail(built.error());
    auto started = start_non_invite_client(built->message, built->destination);
    if (!started) return fail(SendError::not_keyable(started.error()));
    queue_dialog_request(built->message, built->destination, started->id);
    // This link lets handle_response find the dialog again when a 2xx moves its remote target.
    set_transaction_dialog(started->id, d);
    return started->id.slot;
}

Result<SlotHandle, SendError> Endpoint::send_bye(DialogId d, const builder::DialogRequestSpec& spec, Instant now) {
    set_now(now);
    // An exact comparison, as SIP methods are case-sensitive: "bye" is refused.
    if (spec.method != "BYE") return fail(SendError::of(SendError::Kind::WrongMethod));
    auto sent = send_in_dialog(d, spec, now);
    // A BYE that could not be built or keyed does not end the dialog, so the caller can try again.
    if (!sent) return sent;
    // The dialog ends when the BYE is queued, not when it is answered. For a dialog of an outgoing
    // INVITE, the Terminated mark together with the stored ACK is also what makes
    // report_invite_response ignore a late repeat of the 2xx.
    if (dialog::DialogState* s = dialog_state(d)) s->state = dialog::State::Terminated;
    end_dialog(d, DialogEndReason::LocalBye);
    return sent;
}

// Acknowledges the 2xx of an INVITE this end sent, with an optional session description. The
// application does this once per dialog; repeats of the 2xx are then answered from the stored ACK.
Result<void, AckError> Endpoint::send_ack(DialogId d, std::optional<SharedBytes> body, Instant now) {
    set_now(now);
    const DialogSlot* slot = dialogs_.resolve(d.slot);
    // The slot holds a dialog set handle only when the dialog belongs to an outgoing INVITE. An id
    // that resolves to no slot gives the same error.
    const auto* set_handle = slot ? std::get_if<SlotHandle>(&slot->state) : nullptr;
    if (!set_handle) return fail(AckError{AckError::Kind::NotOurCall, {}});
    auto* set = dialog_sets_.resolve(*set_handle);
    dialog::DialogState* state = set ? set->find(slot->key) : nullptr;
    if (!slot->destination || !state) return fail(AckError{AckError::Kind::NoSuchDialog, {}});
    if (state->ack) return fail(AckError{AckError::Kind::AlreadyAcknowledged, {}});
    // The INVITE is handed in because the ACK of a 2xx repeats its CSeq number and does not take a
    // new one.
    auto parts = dialog::ack_template(*state, set->invite);
    if (!parts) return fail(AckError{AckError::Kind::NotAnswered, {}});
    const Destination destination = *slot->destination;
    std::optional<builder::DialogRequestSpec> spec;
    // A body is labelled as SDP whatever it holds. Without one spec stays empty, and
    // build_in_dialog gets a null pointer.
    if (body) spec = builder::dialog_request_with_body(builder::dialog_request_new(message::Method{message::Method::Tag::Ack, {}}),
                                                      "application/sdp", *body);
    auto built = build_in_dialog(*parts, spec ? &*spec : nullptr, destination);
    if (!built) return fail(AckError{AckError::Kind::Build, built.error()});
    (void)store_dialog_ack(d, built->message, built->destination);
    // The ACK of a 2xx belongs to no client transaction, hence no id. It has been stored just
    // before, for report_invite_response to send again.
    queue_dialog_request(built->message, built->destination, std::nullopt);
    return {};
}

// What happens depends on how far the INVITE has come: after a final response it is too late,
// before a provisional one the request is held, and in between the CANCEL goes out now.
Result<void, CancelError> Endpoint::cancel(SlotHandle invite, Instant now) {
    set_now(now);
    auto* t = invite_clients_.resolve(invite);
    if (!t) return fail(CancelError{CancelError::Kind::NoSuchTransaction, {}});
    switch (t->state) {
        case transaction::InviteClientState::Accepted:
        case transaction::InviteClientState::Completed:
        case transaction::InviteClientState::Terminated:
            return fail(CancelError{CancelError::Kind::TooLate, {}});
        case transaction::InviteClientState::Calling:
            // Success here means that the cancel is noted, not that it is sent: handle_response
            // sends it on the first provisional response. If a final response comes first, no
            // CANCEL goes out.
            t->cancel_pending = true;
            return {};
        case transaction::InviteClientState::Proceeding:
            break;
    }
    auto sent = send_cancel(invite);
    if (sent) return {};
    // Only a build failure keeps its detail; the builder's other failures are reported as a
    // missing transaction.
    if (sent.error().kind == builder::CancelError::Kind::Build) {
        return fail(CancelError{CancelError::Kind::Build, sent.error().build});
    }
    return fail(CancelError{CancelError::Kind::NoSuchTransaction, {}});
}

Result<void, CancelError> Endpoint::cancel_with_text(SlotHandle invite, std::string_view text, Instant now) {
    // Tested first, so that no text is stored under a handle that has no transaction.
    if (!invite_clients_.resolve(invite)) {
        set_now(now);
        return fail(CancelError{CancelError::Kind::NoSuchTransaction, {}});
    }
    // Stored before cancel(), which may build the CANCEL at once; when that is held back, the text
    // waits here for the later send_cancel. emplace keeps what is there, so a second call with
    // another text does not replace the first.
    cancel_texts_.emplace(invite, std::string(text));
    return cancel(invite, now);
}

// Answers a request other than INVITE. It may be called more than once, for provisional responses
// and then a final one.
Result<void, RespondError> Endpoint::respond(SlotHandle server, const builder::ResponseSpec& spec, Instant now) {
    set_now(now);
    const TransactionId id{Kind::NonInviteServer, server};
    const auto* t = non_invite_servers_.resolve(server);
    if (!t) return fail(RespondError{RespondError::Kind::NoSuchTransaction, {}});
    // These copies keep the build independent of t; the transaction is resolved again before it
    // takes its step.
    const Destination destination = t->destination;
    const RawMessage request = t->request;
    const std::optional<message::header::Via> top_via = t->names.top_via;
    const std::string tag = local_tag(id);
    auto built = builder::write_response_for(request, spec, tag, destination.request_source,
                                             top_via ? &*top_via : nullptr);
    if (!built) return fail(RespondError{RespondError::Kind::Build, built.error()});
    auto* again = non_invite_servers_.resolve(server);
    if (!again) return fail(RespondError{RespondError::Kind::NoSuchTransaction, {}});
    auto out = non_invite_respond(server, *again, std::move(*built), now);
    // No message means that the transaction did not accept this response.
    if (!out.message) return fail(RespondError{RespondError::Kind::TooLate, {}});
    transmit_and_finish(std::move(out), destination, id);
    // A provisional response leaves the keys in place, since the final one is still to come.
    if (spec.status.value >= 200) forget_server_transaction_keys(id);
    return {};
}

// Answers an INVITE and returns the dialog that the answer made, found or confirmed. That can be
// one only for 101 to 299; 100 and refusals return an empty value.
Result<std::optional<DialogId>, RespondError> Endpoint::respond_invite(SlotHandle server,
                                                                       const builder::ResponseSpec& spec, Instant now) {
    set_now(now);
    const TransactionId id{Kind::InviteServer, server};
    const auto* t = invite_servers_.resolve(server);
    if (!t) return fail(RespondError{RespondError::Kind::NoSuchTransaction, {}});
    const RawMessage request = t->request;
    const transaction::RequestNames names = t->names;
    const Destination destination = t->destination;
    // Stored before local_tag reads it, so that this response carries the given tag and not
    // another.
    if (spec.to_tag) set_local_tag(id, *spec.to_tag);
    const std::string tag = local_tag(id);
    auto built = builder::write_response_for(request, spec, tag, destination.request_source, names.top_via_read());
    if (!built) return fail(RespondError{RespondError::Kind::Build, built.error()});
    const std::uint16_t status = spec.status.value;
    std::optional<DialogId> made;
    std::optional<DialogId> early;
    // 100 is left out, as it forms no dialog and is not sent reliably. For the others, 100rel in
    // the INVITE's Require forbids the plain form, and the test stands before a dialog is made.
    if (status >= 101 && status <= 199) {
        message::HeaderElements require(request, HeaderName::Tag::Require);
        if (message::has_option_tag(require, "100rel")) return fail(RespondError{RespondError::Kind::MustBeReliable, {}});
        made = dialog_from_request(request, names, tag, status, destination);
    } else if (status >= 200 && status <= 299) {
        stop_reliable(server);
        made = dialog_from_request(request, names, tag, status, destination);
    } else if (status >= 300) {
        stop_reliable(server);
        // Only looked up here; the early dialog ends further down, once the refusal has been
        // handed over for sending.
        early = dialog_of_server_transaction(server);
    }
    auto* again = invite_servers_.resolve(server);
    if (!again) return fail(RespondError{RespondError::Kind::NoSuchTransaction, {}});
    // Kept because the built response is moved into the transaction and its CSeq is read
    // afterwards.
    const RawMessage response = *built;
    auto out = transaction::invite_server_respond(*again, std::move(*built), now);
    if (!out.message) return fail(RespondError{RespondError::Kind::TooLate, {}});
    transmit_and_finish(std::move(out), destination, id);
    if (status >= 200 && status <= 299 && made) {
        // Noted only after the transaction has taken the 2xx: the slot keeps the CSeq number and
        // the server transaction that confirmed the dialog.
        if (auto cseq = message::cseq(response)) {
            if (DialogSlot* slot = dialogs_.resolve(made->slot)) {
                slot->confirmed_cseq = cseq->number;
                slot->confirming_transaction = server;
            }
        }
    }
    // A refusal ends the early dialog at once, unless a reliable provisional of this INVITE is
    // still unacknowledged. Then the dialog stays for now, since a PRACK sent within it may still
    // arrive.
    if (early && !provisionals_.has_pending(server)) {
        if (dialog::DialogState* s = dialog_state(*early)) s->state = dialog::State::Terminated;
        end_dialog(*early, DialogEndReason::Refused);
    }
    // The INVITE stays listed after a 100, or after a provisional that gave no dialog, because it
    // can still be answered with a dialog.
    if (made || status >= 200) offered_invites_.erase(server);
    if (status >= 200) forget_server_transaction_keys(id);
    return made;
}

// ---- dialog targets ----------------------------------------------------------------------------

void Endpoint::check_dialog_target(DialogId d) {
    // Works out where the dialog's requests should go from now on. It leaves the destination alone
    // if that already fits, takes over a literal address on the same stream protocol directly, or
    // asks for a look-up through ResolveNeeded.
    DialogSlot* slot = dialogs_.resolve(d.slot);
    const dialog::DialogState* state = dialog_state(d);
    if (!slot || !state) return;
    // With a route set, requests go to its first entry; the remote target is the next hop only
    // without one.
    const uri::Uri& next = state->route_set && !state->route_set->empty() ? state->route_set->front()
                                                                           : state->remote_target;
    const auto sip = uri::sip_view(next);
    if (!sip) return;
    // The host requests go to: a maddr parameter before the URI's own host.
    const locate::Host host = locate::host_of(*sip);
    // Nothing has to be done when the literal address and port are those in use. A target without
    // a port counts as 5061 on TLS and 5060 otherwise: a dialog on UDP to the same address at 5060
    // returns here, one at 5080 goes on.
    if (const auto* ip = std::get_if<IpAddress>(&host); ip && slot->destination) {
        const std::uint16_t port =
            sip->port.value_or(slot->destination->protocol == Protocol::Tls ? 5061 : 5060);
        const SocketAddress& have = slot->destination->address;
        if (have.is_v4() == ip->is_v4()) {
            const ByteView want = ip->bytes();
            const ByteView bytes = have.ip().bytes();
            if (std::equal(bytes.begin(), bytes.end(), want.begin(), want.end()) && have.port() == port) return;
        }
    }
    std::optional<Protocol> protocol;
    bool named = false;
    std::string_view params = sip->params;
    while (const auto param = uri::next_param(params)) {
        if (param->value && ascii::iequals(param->name, "transport")) {
            protocol = transport::protocol_from_token(*param->value);
            // Set even when the token is not a known protocol, so that the test below can tell an
            // unknown transport from an absent one. The first transport parameter with a value
            // decides.
            named = true;
            break;
        }
    }
    // A sips URI that names no known transport is reached over TLS.
    if (!protocol && sip->secure) protocol = Protocol::Tls;
    if (const auto* ip = std::get_if<IpAddress>(&host); ip && slot->destination && (protocol || !named)) {
        // A literal over the TCP or TLS the dialog is on needs no look-up: a new connection goes there
        // (RFC 3261 12.2.1.1), whichever port the far end connected from; the one it is on still
        // carries the dialog's requests while it stays open.
        const Protocol current = slot->destination->protocol;
        // On TCP, a target without a transport parameter passes, as value_or gives TCP; one that
        // asks for TLS does not. A changed literal for a dialog on UDP also goes on to the event.
        if ((current == Protocol::Tcp || current == Protocol::Tls) && protocol.value_or(current) == current) {
            const SocketAddress next_hop(*ip, sip->port.value_or(current == Protocol::Tls ? 5061 : 5060));
            target_resolved(d, {next_hop}, current);
            return;
        }
    }
    std::string host_text = uri::host_text(sip->host);
    // With a maddr the look-up must be for that host, so its name or literal replaces the text of
    // the URI's own host.
    if (locate::maddr(sip->params)) {
        const auto* name = std::get_if<std::string>(&host);
        host_text = name ? *name : std::get<IpAddress>(host).to_string();
    }
    push_event(event::ResolveNeeded{d, std::move(host_text), sip->port, protocol});
}

// Compares texts, so the same address written in another way is checked again. Without an old
// target nothing is done.
void Endpoint::check_dialog_target_if_changed(DialogId d, std::optional<std::string_view> old_target) {
    const dialog::DialogState* state = dialog_state(d);
    if (!old_target || !state || state->remote_target.text() == *old_target) return;
    check_dialog_target(d);
}

// Takes the first address a transport can be found for and keeps those behind it as alternates for
// dialog_target_failed. Of A, B and C, with a transport only for B, B becomes the destination and
// C the alternate; A is dropped.
void Endpoint::target_resolved(DialogId d, const std::vector<SocketAddress>& addresses,
                               std::optional<Protocol> protocol) {
    DialogSlot* slot = dialogs_.resolve(d.slot);
    if (!slot) return;
    // Without a protocol the dialog stays on its present one, or on UDP if it has no destination
    // yet.
    const Protocol p = protocol.value_or(slot->destination ? slot->destination->protocol : Protocol::Udp);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (const auto transport_id = transport_for(p, addresses[i])) {
            slot->destination = Destination{addresses[i], std::nullopt, *transport_id, p};
            slot->alternates.assign(addresses.begin() + static_cast<std::ptrdiff_t>(i) + 1, addresses.end());
            return;
        }
    }
    // No connection there yet: on the stream the dialog is on, the first address is where a new one
    // goes once the dialog's own ends (the transport-wanted event); until then the requests keep to it.
    if (addresses.empty() || !slot->destination || (p != Protocol::Tcp && p != Protocol::Tls) ||
        slot->destination->protocol != p) {
        return;
    }
    // The transport id is left as it was, which keeps requests on the open connection. The source
    // is cleared because it went with the old address.
    slot->destination->address = addresses.front();
    slot->destination->source.reset();
    slot->alternates.assign(addresses.begin() + 1, addresses.end());
}

// Moves the dialog on to its next alternate after its destination has failed.
void Endpoint::dialog_target_failed(DialogId d, const Destination& failed) {
    DialogSlot* slot = dialogs_.resolve(d.slot);
    if (!slot || !slot->destination) return;
    const Destination& current = *slot->destination;
    // A report about a destination the dialog has already left is ignored; otherwise several
    // failures of the same one would use up alternates that were not tried.
    if (current.address != failed.address || current.transport != failed.transport ||
        current.protocol != failed.protocol) {
        return;
    }
    while (!slot->alternates.empty()) {
        const SocketAddress next = slot->alternates.front();
        // Removed before it is tried, so an address is used at most once and the loop ends. If no
        // alternate has a transport, the destination stays as it was.
        slot->alternates.erase(slot->alternates.begin());
        if (const auto transport_id = transport_for(current.protocol, next)) {
            // current refers to the value being replaced; the new destination is complete before
            // the assignment, and current is not read afterwards.
            slot->destination = Destination{next, std::nullopt, *transport_id, current.protocol};
            return;
        }
    }
}

// ---- dialogs created by answered requests ----------------------------------------------------

std::optional<DialogId> Endpoint::dialog_from_request(const RawMessage& request, const transaction::RequestNames& names,
                                                      std::string_view local_tag_text, std::uint16_t status,
                                                      const Destination& destination) {
    // Finds or makes the dialog between the request's sender and this end, known by Call-ID, local
    // tag and the sender's From tag. Without a Call-ID or From tag there is nothing to know it by.
    if (!names.call_id || !names.from_tag) return std::nullopt;
    // Looked up by the texts in place; the dialog's name is copied only when a dialog is made.
    const dialog::BorrowedKey key{*names.call_id, message::BorrowedOrOwned(local_tag_text), *names.from_tag};
    if (const auto found = find_dialog(key)) {
        // A 2xx confirms a dialog that was Early. Other states are left alone, so a Terminated
        // dialog is not brought back.
        if (status >= 200 && status <= 299) {
            if (dialog::DialogState* s = dialog_state(*found); s && s->state == dialog::State::Early) {
                s->state = dialog::State::Confirmed;
            }
        }
        return found;
    }
    const bool tls = destination.protocol == Protocol::Tls || destination.protocol == Protocol::Wss;
    auto state = dialog::from_request(request, status, local_tag_text, tls);
    if (!state) return std::nullopt;
    // Looked up again under the key from_request made, so that a second dialog is not inserted
    // beside one that has the same key.
    std::optional<DialogId> d = find_dialog(state->key);
    if (!d) d = insert_dialog(std::move(*state), destination);
    record_message_decision(request, diag::DecisionKind::DialogCreated, false, destination);
    // The next hop can differ from where the request came from, so it is checked before this end
    // sends a request in the dialog.
    check_dialog_target(*d);
    return d;
}

// Makes the dialog for a request from outside a dialog that this end accepts, using the same local
// tag as the response to it.
std::optional<DialogId> Endpoint::dialog_for_answered_request(SlotHandle server) {
    const auto* t = non_invite_servers_.resolve(server);
    if (!t) return std::nullopt;
    // The optional is double. An outer value without an inner one is a To without a tag, the only
    // case that starts a dialog here; a tag means that the request already belongs to one.
    if (!t->names.to_tag || *t->names.to_tag) return std::nullopt;
    const RawMessage request = t->request;
    const transaction::RequestNames names = t->names;
    const Destination destination = t->destination;
    const std::string tag = local_tag({Kind::NonInviteServer, server});
    // The fixed 200 treats the request as accepted, so an Early dialog under the same key becomes
    // Confirmed.
    return dialog_from_request(request, names, tag, 200, destination);
}

// The counterpart of dialog_for_answered_request: here the To must already have a tag, and that
// tag becomes the dialog's local one.
std::optional<DialogId> Endpoint::dialog_from_tagged_request(SlotHandle server, bool raise_seq, std::uint32_t seq) {
    const auto* t = non_invite_servers_.resolve(server);
    if (!t) return std::nullopt;
    const auto& tag = t->names.to_tag;
    if (!tag || !*tag) return std::nullopt;
    const std::string ours = (*tag)->into_string();
    const RawMessage request = t->request;
    const transaction::RequestNames names = t->names;
    const Destination destination = t->destination;
    const auto d = dialog_from_request(request, names, ours, 200, destination);
    if (!d) return std::nullopt;
    // The request answers one of ours (a NOTIFY to our SUBSCRIBE): the Call-ID is this end's.
    if (DialogSlot* slot = dialogs_.resolve(d->slot)) slot->call_id_ours = true;
    if (raise_seq) {
        // The number only rises: with seq 7, a local_seq of 4 or none becomes 7, and 9 stays 9.
        // Lowering it would let the next request in the dialog repeat a CSeq already used.
        if (dialog::DialogState* s = dialog_state(*d); s && (!s->local_seq || *s->local_seq < seq)) s->local_seq = seq;
    }
    return d;
}

}  // namespace brenvo::endpoint
