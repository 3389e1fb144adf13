// The receive path and the dispatch of incoming requests: what arrives is
// framed, parsed, matched to a transaction or a dialog, refused at a limit, or
// handed to the user agent as one event.
#include <algorithm>

#include "base/saturating.h"
#include "core/endpoint/endpoint.h"
#include "core/message/malformed.h"
#include "core/message/response.h"
#include "core/message/typed.h"
#include "core/message/validate.h"

namespace brenvo::endpoint {

namespace {

using Kind = TransactionId::Kind;
using message::HeaderName;
using transaction::InviteServerState;
using transaction::NonInviteServerState;

std::uint8_t kind_byte(Protocol p) noexcept { return static_cast<std::uint8_t>(p); }

// The address to reply to and the address the request came from are kept apart, because the Via
// can direct the reply elsewhere. Response building later reads request_source, while transmission
// uses target.remote.
Destination reply_destination(const message::ReplyTarget& target, Protocol protocol,
                              std::optional<SocketAddress> request_source) {
    return Destination{target.remote, target.local, target.transport, protocol, request_source};
}

// A message whose method cannot be read matches no tag, so the answer is false and not an error.
bool is_method(const RawMessage& m, message::Method::Tag tag) {
    const auto method = message::request_method(m);
    return method && method->tag == tag;
}

std::optional<std::string> to_tag_text(const message::RequestFields& fields) {
    if (!fields.to_tag) return std::nullopt;
    return fields.to_tag->into_string();
}

// The dialog a received request names: Call-ID, To tag as ours, From tag as theirs.
std::optional<dialog::BorrowedKey> request_dialog_key(const message::RequestFields& fields) {
    if (!fields.to_tag || !fields.from_tag) return std::nullopt;
    return dialog::BorrowedKey{fields.call_id, *fields.to_tag, *fields.from_tag};
}

// Only the first Contact element is examined, and it must both exist and parse. A Contact value
// that is not a list of elements counts as unusable too, since it gives no address for the dialog.
bool usable_contact(const RawMessage& invite) {
    auto contacts = message::contacts(invite);
    if (!contacts) return false;
    auto* walk = std::get_if<message::HeaderElements>(&*contacts);
    if (!walk) return false;
    auto first = message::next_name_addr(*walk);
    return first && first->has_value();
}

diag::DiagnosticEntry method_entry(diag::DecisionKind kind, const RawMessage& request) {
    diag::DiagnosticEntry e;
    e.kind = kind;
    e.message = diag::DecisionMessage{std::string(request.method_text()), false, request.bytes().size()};
    return e;
}

}  // namespace

std::string ReceiveError::message() const {
    switch (kind) {
        case Kind::Malformed: return "malformed message: " + error.message();
        case Kind::NoSuchTransport: return "no such transport";
        case Kind::WrongTransportKind: return "wrong kind of transport";
    }
    return "";
}

// ---- the receive path -----------------------------------------------------------------------------

Result<void, ReceiveError> Endpoint::receive(const TransportInput& input, Instant now) {
    // Set before anything is dispatched, because helpers further down, such as match_prack and
    // arm_retransmission, read now_ and are not handed a time.
    set_now(now);
    if (const auto* closed = std::get_if<input::Closed>(&input)) {
        transport_lost(closed->transport);
        return {};
    }
    if (const auto* failed = std::get_if<input::Failed>(&input)) {
        transport_lost(failed->transport);
        return {};
    }
    if (const auto* bound = std::get_if<input::Bound>(&input)) {
        transport_bound(bound->transport, bound->protocol, bound->local, bound->remote, now);
        return {};
    }
    if (const auto* datagram = std::get_if<input::Datagram>(&input)) {
        const TransportEntry* entry = transport(datagram->transport);
        if (!entry) return fail(ReceiveError{ReceiveError::Kind::NoSuchTransport, {}});
        if (is_stream_protocol(entry->protocol)) return fail(ReceiveError{ReceiveError::Kind::WrongTransportKind, {}});
        // Copied out of the entry, so that nothing below depends on the pointer while request
        // handling changes endpoint state.
        const Protocol protocol = entry->protocol;
        const SocketAddress transport_local = entry->local;
        // Borrows the member vector so its allocation can be reused from one datagram to the next.
        // Both the failure and the success path hand it back before going on, and to_shared makes
        // the message that outlives it first.
        std::vector<message::HeaderSpan> spans = std::move(scratch_spans_);
        auto parsed = message::parse_with_limits(datagram->data, spans, config_.crlf_required, config_.parse_limits);
        if (!parsed) {
            const message::ParseError error = parsed.error();
            scratch_spans_ = std::move(spans);
            // The sender may get an answer, and the caller still gets Malformed. An answer on the
            // wire does not turn the datagram into a success.
            answer_malformed(datagram->data, error, datagram->source, datagram->local, datagram->transport, protocol);
            return fail(ReceiveError{ReceiveError::Kind::Malformed, error});
        }
        const RawMessage message = message::to_shared(*parsed);
        scratch_spans_ = std::move(spans);
        if (message.is_request()) {
            // Checked first, so the reply target reads the top Via the check read.
            auto checked = message::check_request(message);
            SocketAddress source = datagram->source;
            // This has to run before checked is moved into handle_request, as it reads the top Via
            // through a pointer into it. When the check failed it gets a null pointer in its
            // place.
            const auto target = message::via_reply_target(message, datagram->transport, source, datagram->local,
                                                          kind_byte(protocol), checked ? &checked->top_via : nullptr);
            handle_request(message, reply_destination(target, protocol, datagram->source), now, std::move(checked));
        } else {
            handle_response(message, datagram->transport, protocol, transport_local, now);
        }
        return {};
    }
    const auto& stream = std::get<input::Stream>(input);
    auto found = transports_.find(stream.transport);
    if (found == transports_.end()) return fail(ReceiveError{ReceiveError::Kind::NoSuchTransport, {}});
    if (!is_stream_protocol(found->second.protocol) || !found->second.framer) {
        return fail(ReceiveError{ReceiveError::Kind::WrongTransportKind, {}});
    }
    const Protocol protocol = found->second.protocol;
    const SocketAddress local = found->second.local;
    // An unknown remote becomes a default address here, while remote_opt keeps the difference for
    // tracing, diagnostics and the request source.
    const SocketAddress remote = found->second.remote.value_or(SocketAddress{});
    const std::optional<SocketAddress> remote_opt = found->second.remote;
    // The framer is held locally while messages are handled, so the loop does not depend on the
    // transport entry staying in the map. While it is out, the entry has none, and a nested
    // receive on the same transport would get WrongTransportKind.
    message::StreamBuffer framer = std::move(*found->second.framer);
    found->second.framer.reset();

    std::optional<message::ParseError> fatal;
    if (auto appended = message::stream_append(framer, stream.data); !appended) fatal = appended.error();
    // One chunk may hold several messages, or only part of one. The loop runs until the framer
    // wants more bytes or reports a fatal error. A failed append sets fatal beforehand, so then no
    // message is read at all.
    while (!fatal) {
        auto item = message::stream_next(framer, config_.crlf_required);
        if (std::holds_alternative<message::StreamNeedMore>(item)) break;
        if (auto* fatal_item = std::get_if<message::StreamFatal>(&item)) {
            fatal = fatal_item->error;
            break;
        }
        // An unreadable message whose end is still known costs only itself. It is answered where
        // possible, and the loop goes on with the next message on the same connection.
        if (auto* skipped = std::get_if<message::StreamSkipped>(&item)) {
            answer_malformed(skipped->header_block, skipped->error, remote, local, stream.transport, protocol);
            continue;
        }
        const RawMessage message = message::to_shared(std::get<message::StreamMessage>(item).message);
        trace_stream_message(remote_opt, message.bytes());
        if (message.is_request()) {
            auto checked = message::check_request(message);
            SocketAddress source = remote;
            const auto target = message::via_reply_target(message, stream.transport, source, local, kind_byte(protocol),
                                                          checked ? &checked->top_via : nullptr);
            handle_request(message, reply_destination(target, protocol, remote_opt), now, std::move(checked));
        } else {
            handle_response(message, stream.transport, protocol, local, now);
        }
    }
    // Keep-alives seen between messages: every ping gets a pong, all in one write.
    const std::uint32_t pings = framer.pings;
    const bool pongs = framer.pongs > 0;
    // Cleared before the framer goes back into the entry, or the next chunk would count the same
    // keep-alives again.
    framer.pings = 0;
    framer.pongs = 0;
    if (pings > 0) {
        std::vector<std::uint8_t> pong;
        pong.reserve(static_cast<std::size_t>(pings) * 2);
        // Each pong is one CRLF, so three pings give a single write of six bytes. It is queued
        // behind any responses the loop above produced, and also when the stream turned out to be
        // fatal.
        for (std::uint32_t i = 0; i < pings; ++i) {
            pong.push_back('\r');
            pong.push_back('\n');
        }
        transmits_.push_back(QueuedTransmit{remote, std::nullopt,
                                            std::make_shared<const std::vector<std::uint8_t>>(std::move(pong)),
                                            stream.transport, protocol});
    }
    // Looked up again, because handling the messages may have removed the transport. In that case
    // the framer is simply dropped with whatever it still holds.
    auto entry = transports_.find(stream.transport);
    if (entry != transports_.end() && pongs) {
        // A pong from the far end shows the connection is alive, so the timer waiting for it is
        // cancelled.
        entry->second.ping_answered = true;
        if (entry->second.pong_timer) {
            cancel_timer(*entry->second.pong_timer);
            entry->second.pong_timer.reset();
        }
    }
    if (!fatal) {
        // Putting the framer back keeps the bytes of a half-received message for the next chunk.
        // Without this the entry would refuse all further stream data.
        if (entry != transports_.end()) entry->second.framer = std::move(framer);
        return {};
    }
    diag::DiagnosticEntry e;
    e.kind = diag::DecisionKind::MessageDroppedUnreadable;
    e.address = remote_opt ? *remote_opt : local;
    e.protocol = protocol;
    record_general(std::move(e));
    // After a fatal framing error there is no known place where the next message starts, so the
    // whole transport is given up. Messages read earlier from the same chunk have already been
    // handled.
    transport_lost(stream.transport);
    return fail(ReceiveError{ReceiveError::Kind::Malformed, *fatal});
}

void Endpoint::answer_malformed(ByteView bytes, const message::ParseError& error, const SocketAddress& source,
                                const SocketAddress& local, TransportId transport, Protocol protocol) {
    // The tag is drawn only when an answer goes out, so garbage does not move the generator.
    IdentifierGenerator trial = identifiers_;
    const std::string tag = identifier_hex(trial);
    auto reply = message::answer_for_malformed(bytes, error, config_.parse_limits, tag, transport, source, local,
                                               kind_byte(protocol));
    if (!reply) return;
    // Commits the draw made on the trial copy. Without it the next identifier drawn would repeat
    // the tag just sent.
    identifiers_ = trial;
    const Destination destination = reply_destination(reply->target, protocol, source);
    record_message_decision(reply->response, diag::DecisionKind::RequestRefusedUnreadable, true, destination);
    transmits_.push_back(QueuedTransmit{destination.address, destination.source, bytes_of_message(reply->response),
                                        destination.transport, destination.protocol});
}

// ---- answers the endpoint gives by itself -------------------------------------------------------

void Endpoint::send_stateless(const RawMessage& request, const Destination& destination, std::uint16_t status,
                              std::optional<std::string_view> reason, std::optional<std::uint32_t> retry_after) {
    // No transaction is created for this answer. A repeat of the request therefore finds no match
    // and runs through all the checks again, to be judged by the limits of that moment.
    auto headers = builder::response_headers_from_request(request, message::StatusCode{status},
                                                          destination.request_source);
    // Drawn anew for each answer and stored nowhere, so two refusals of the same request carry
    // different To tags.
    const std::string tag = identifier_hex(identifiers_);
    builder::response_set_to_tag(headers, tag);
    if (reason) headers.reason_phrase = *reason;
    if (retry_after) headers.headers.push_back(builder::OutgoingHeader::number(HeaderName::Tag::RetryAfter, *retry_after));
    // Written without the field check: a request refused for a missing field still hears why.
    auto built = builder::write_response(std::move(headers));
    if (!built) return;
    record_message_decision(*built, diag::DecisionKind::ResponseSent, true, destination);
    transmits_.push_back(QueuedTransmit{destination.address, destination.source, bytes_of_message(*built),
                                        destination.transport, destination.protocol});
}

// Sends what a new server transaction wants to put out at once. If the start failed or the
// transaction has no destination, nothing is sent.
void Endpoint::transmit_started(Result<Started, message::FieldError>& started) {
    if (!started) return;
    const auto destination = transaction_destination(started->id);
    if (!destination) return;
    transmit_and_finish(std::move(started->output), *destination, started->id);
}

// Answers a live server transaction on the endpoint's own account, with the local tag its other
// responses use. It returns false for a client transaction, a stale or terminated one, or a
// response that cannot be built. Callers such as handle_cancel rely on true meaning that something
// was really queued.
bool Endpoint::respond_through(const TransactionId& id, std::uint16_t status, std::optional<std::uint32_t> retry_after,
                               std::optional<std::string_view> reason) {
    const RawMessage* request = nullptr;
    std::optional<message::header::Via> top_via;
    std::optional<Destination> destination;
    if (id.kind == Kind::InviteServer) {
        const auto* t = invite_servers_.resolve(id.slot);
        if (!t || t->state == InviteServerState::Terminated) return false;
        request = &t->request;
        top_via = t->names.top_via;
        destination = t->destination;
    } else if (id.kind == Kind::NonInviteServer) {
        const auto* t = non_invite_servers_.resolve(id.slot);
        if (!t || t->state == NonInviteServerState::Terminated) return false;
        request = &t->request;
        top_via = t->names.top_via;
        destination = t->destination;
    } else {
        return false;
    }
    // Copied because request points into the transaction's slot, and the calls below work on that
    // same transaction.
    const RawMessage stored = *request;
    const std::string tag = local_tag(id);
    auto headers = builder::response_headers_from_request(stored, message::StatusCode{status},
                                                          destination->request_source, top_via ? &*top_via : nullptr);
    builder::response_set_to_tag(headers, tag);
    if (reason) headers.reason_phrase = *reason;
    if (retry_after) headers.headers.push_back(builder::OutgoingHeader::number(HeaderName::Tag::RetryAfter, *retry_after));
    auto built = builder::build_response(std::move(headers));
    if (!built) return false;
    // server_respond does not report whether the transaction took the response, so growth of the
    // transmit queue is used as the sign that it did.
    const std::size_t before = transmits_.size();
    server_respond(id, std::move(*built), *destination);
    return transmits_.size() > before;
}

// Ignores INVITE transactions on purpose and drops the result. It serves answers to requests such
// as CANCEL, where nothing further depends on the outcome.
void Endpoint::respond_status(const TransactionId& id, std::uint16_t status) {
    if (id.kind != Kind::NonInviteServer) return;
    respond_through(id, status, std::nullopt);
}

// Takes the ACK of a 2xx, which belongs to the dialog and not to the INVITE transaction. The
// dialog must be confirmed and the CSeq must equal the one that confirmed it. With confirmed_cseq
// 5, an ACK numbered 4 or 6 is ignored.
bool Endpoint::take_dialog_ack(const RawMessage& ack, const message::RequestFields& fields) {
    const auto key = request_dialog_key(fields);
    if (!key) return false;
    const auto d = find_dialog(*key);
    if (!d) return false;
    DialogSlot* slot = dialogs_.resolve(d->slot);
    const dialog::DialogState* state = dialog_state(*d);
    if (!slot || !state || state->state != dialog::State::Confirmed || !slot->confirmed_cseq) return false;
    const std::uint32_t cseq = fields.cseq.number;
    if (cseq != *slot->confirmed_cseq) return false;
    // The far end repeats its ACK for each repeated 2xx. Remembering the number lets only the
    // first one through, so the application gets one IncomingAck per confirmed INVITE.
    if (slot->acked_cseq == cseq) return false;
    slot->acked_cseq = cseq;
    if (slot->confirming_transaction) {
        if (auto* t = invite_servers_.resolve(*slot->confirming_transaction); t && t->state == InviteServerState::Accepted) {
            // Records that the 2xx arrived and drops the timer, so it is not repeated further.
            // handle_request also reads ack_received before it resends a 2xx over a new
            // connection.
            t->ack_received = true;
            t->timer_g.reset();
        }
    }
    push_event(event::IncomingAck{*d, ack});
    return true;
}

// True means the request has been answered here and the caller must stop. False means it goes on,
// either because it is in order or because no order could be established.
bool Endpoint::take_in_dialog_request(DialogId d, const TransactionId& id, const RawMessage& request) {
    dialog::DialogState* state = dialog_state(d);
    if (!state) return false;
    // The text is copied before check_request runs, since that call can replace the remote target
    // in the state. The copy is what the new target is compared with.
    const std::string before(state->remote_target.text());
    auto order = dialog::check_request(*state, request);
    if (!order) return false;
    if (*order == dialog::Order::InOrder) {
        check_dialog_target_if_changed(d, before);
        return false;
    }
    // A request that is out of CSeq order gets a 500 and is not shown to the application.
    respond_through(id, 500, std::nullopt);
    return true;
}

void Endpoint::end_cancelled_dialog(SlotHandle invite_server) {
    // While a reliable provisional is still pending the early dialog is kept, because match_prack
    // can only place a PRACK in a dialog that exists.
    if (provisionals_.has_pending(invite_server)) return;
    const auto early = dialog_of_server_transaction(invite_server);
    if (!early) return;
    if (dialog::DialogState* s = dialog_state(*early)) s->state = dialog::State::Terminated;
    end_dialog(*early, DialogEndReason::Refused);
}

// True means a 503 went out and the request is finished. A request inside a dialog is measured
// only against that dialog's own open requests, not against the endpoint-wide limits, so calls
// already set up can still be controlled and ended under overload.
bool Endpoint::refuse_at_limit(const RawMessage& request, const Destination& destination,
                               const std::optional<DialogId>& dialog, bool cancel_target_exists) {
    // A CANCEL that has something to cancel is let in even at the limit, since it frees resources.
    if (cancel_target_exists) return false;
    if (dialog) {
        const DialogSlot* slot = dialogs_.resolve(dialog->slot);
        if (!slot || slot->open_requests < kOpenInDialogRequests) return false;
        diag::DiagnosticEntry e = method_entry(diag::DecisionKind::RequestRefusedDialog, request);
        diag::record_decision(recorder_, slot->key.call_id ? std::optional<ByteView>(as_bytes(*slot->key.call_id))
                                                           : std::nullopt,
                              std::move(e));
        send_stateless(request, destination, 503, std::nullopt, 1);
        return true;
    }
    const bool invite = is_method(request, message::Method::Tag::Invite);
    // The limits are exclusive: with a maximum of 100, the request that finds 99 live transactions
    // is admitted and the one that finds 100 is refused. The dialog limit stops INVITEs only,
    // because other requests outside a dialog do not start a call.
    if (live_server_transactions() < config_.max_server_transactions && !(invite && call_count() >= config_.max_dialogs)) {
        return false;
    }
    // Raised first, so that the Overloaded event carries a total that includes this request.
    sat_inc(counters_.requests_refused_at_limit);
    record_general(method_entry(diag::DecisionKind::RequestRefusedOverload, request));
    push_event(event::Overloaded{counters_.requests_refused_at_limit});
    send_stateless(request, destination, 503, std::nullopt, 2);
    return true;
}

// ---- inbound dispatch -----------------------------------------------------------------------------

void Endpoint::handle_request(const RawMessage& request, const Destination& destination, Instant now) {
    handle_request(request, destination, now, message::check_request(request));
}

void Endpoint::handle_request(const RawMessage& request, const Destination& destination, Instant now,
                              Result<message::RequestFields, message::InvalidField> checked) {
    if (!checked) {
        record_general(method_entry(diag::DecisionKind::RequestRefusedMalformed, request));
        // An ACK is never answered, so a malformed one is only recorded. For other requests the
        // reason phrase names the field, for example "Bad CSeq".
        if (!is_method(request, message::Method::Tag::Ack)) {
            const std::string reason = "Bad " + std::string(checked.error().field);
            send_stateless(request, destination, 400, reason, std::nullopt);
        }
        return;
    }
    const bool ack = is_method(request, message::Method::Tag::Ack);
    // A checked request always has its transaction method and server key.
    const message::Method method = message::transaction_method(request).value_or(message::Method{});
    // Carries the parsed fields and keys to the handlers so that they need not read the message
    // again. The handlers move the key out of it, so it is good for one pass only.
    RequestReadings readings{std::move(*checked), {}, std::nullopt};
    readings.key = transaction::server_key_of(request, readings.fields, method.text());
    {
        const transaction::TransactionKey& key = readings.key;
        auto match = find_server(key);
        if (!match && ack) {
            // Under the older matching rules the To tag is part of the key, and the ACK carries
            // the tag that this end's response added. If the plain key finds nothing, a second
            // lookup is made with the ACK's own tag filled in.
            if (const auto* rfc2543 = std::get_if<transaction::Rfc2543Key>(&key)) {
                if (auto tag = to_tag_text(readings.fields)) {
                    match = find_server(transaction::with_to_tag(*rfc2543, std::move(*tag)));
                }
            }
        }
        if (match) {
            // Its own connection gone, a repeat over another one takes its responses there.
            const bool moved = move_server_transaction(*match, destination);
            // A repeated non-INVITE request gets the stored response again, if there is one, and
            // stops here. The application is not told a second time.
            if (match->kind == Kind::NonInviteServer) {
                if (const auto* t = non_invite_servers_.resolve(match->slot)) {
                    transmit(transaction::non_invite_server_retransmission(*t), t->destination, *match, true);
                }
                return;
            }
            auto* t = invite_servers_.resolve(match->slot);
            if (!t) return;
            if (ack) {
                // State and destination are read before invite_server_ack, which may move the
                // transaction on. Only an ACK that met an accepted INVITE also goes to the dialog.
                // After a failure response the ACK concerns the transaction alone.
                const bool accepted = t->state == InviteServerState::Accepted;
                const Destination d = t->destination;
                transmit_and_finish(transaction::invite_server_ack(*t, now), d, *match);
                if (accepted) take_dialog_ack(request, readings.fields);
                return;
            }
            if (moved && t->state == InviteServerState::Accepted && !t->ack_received && t->last_response) {
                // The 2xx went over the connection that ended: the repeat shows it was lost with it.
                const RawMessage ok = *t->last_response;
                transmit(TransactionOutput::send(ok), t->destination, *match, true);
                return;
            }
            transmit(transaction::invite_server_retransmission(*t), t->destination, *match, true);
            return;
        }
    }
    // An ACK of a 2xx is normally a transaction of its own and so matches none above. Whether or
    // not a dialog takes it, it ends here without an answer.
    if (ack) {
        take_dialog_ack(request, readings.fields);
        return;
    }
    std::optional<DialogId> dialog;
    if (auto key = request_dialog_key(readings.fields)) dialog = find_dialog(*key);
    const bool cancel = is_method(request, message::Method::Tag::Cancel);
    // A CANCEL shares its branch with the INVITE it cancels, so the INVITE's key is the same key
    // with the method changed. It is made here while readings.key is still whole, and
    // handle_cancel dereferences it without a test.
    if (cancel) readings.cancelled_key = transaction::with_method(readings.key, "INVITE");
    const bool cancel_target = cancel && find_cancel_target_keyed(*readings.cancelled_key).has_value();
    // The limits come after the transaction lookup, so repeats of requests already admitted still
    // get their stored responses when the endpoint is full.
    if (refuse_at_limit(request, destination, dialog, cancel_target)) return;
    if (is_method(request, message::Method::Tag::Invite)) {
        handle_invite(request, destination, dialog, readings);
    } else if (cancel) {
        handle_cancel(request, destination, dialog, readings);
    } else {
        handle_other(request, destination, dialog, now, readings);
    }
}

void Endpoint::handle_invite(const RawMessage& invite, const Destination& destination, std::optional<DialogId> dialog,
                             RequestReadings& readings) {
    auto merge_key = transaction::merge_key_of(readings.fields);
    // The merge test looks at the transactions that were there before this one.
    const bool merged = !dialog && merge_key && !readings.fields.to_tag &&
                        transaction::is_merged_request(merged_requests_, *merge_key, invite.request_uri_text());
    Result<Started, message::FieldError> started =
        start_invite_server_keyed(invite, destination, std::move(readings.key), std::move(merge_key),
                                  transaction::request_names(readings.fields));
    const TransactionId id = started->id;
    // Whatever the new transaction sends at once goes out before any of the answers chosen below.
    transmit_started(started);
    if (dialog) {
        // Inside a dialog the To tag is already this end's tag, so the responses must carry it and
        // not a new one.
        set_local_tag(id, to_tag_text(readings.fields).value_or(std::string()));
        if (take_in_dialog_request(*dialog, id, invite)) return;
        // These tests run in a fixed order. An INVITE already in progress in the dialog gives 491.
        // An earlier re-INVITE that still waits for its answer gives 500 with a time to retry.
        if (invite_in_progress(*dialog)) {
            respond_through(id, 491, std::nullopt);
            return;
        }
        if (pending_reinvites_.count(*dialog) != 0) {
            respond_through(id, 500, retry_later_seconds());
            return;
        }
        // Noted before the event is raised, so a second re-INVITE that comes before the
        // application answers is turned away above.
        pending_reinvites_[*dialog] = id.slot;
        push_event(event::IncomingReinvite{id.slot, *dialog, invite});
        return;
    }
    if (auto tag = to_tag_text(readings.fields)) {
        // Its responses carry the To tag it came with (RFC 3261 8.2.6.2): the dialog is named by it.
        set_local_tag(id, std::move(*tag));
        if (auto* t = invite_servers_.resolve(id.slot)) t->keeps_request_tag = true;
    } else {
        // Called for its effect and not its result: the transaction gets its tag now, before any
        // of the answers below.
        local_tag(id);
    }
    // The same request reached this end over more than one path. One copy is already being
    // handled, so this one gets 482 and the application sees a single call.
    if (merged) {
        respond_through(id, 482, std::nullopt);
        return;
    }
    // Without a usable Contact there is no address for later requests in the dialog, so the INVITE
    // is refused before the application hears of it.
    if (!usable_contact(invite)) {
        record_general(method_entry(diag::DecisionKind::RequestRefusedMalformed, invite));
        respond_through(id, 400, std::nullopt, "Missing Contact");
        return;
    }
    // Only an INVITE that passed every check is entered. The entry goes away when a reliable
    // provisional is sent, when the call is cancelled, or when provisional_fired gives it up.
    offered_invites_.insert(id.slot);
    push_event(event::IncomingInvite{id.slot, invite});
}

// The CANCEL is a transaction of its own and gets its own answer, 200 or 481. The INVITE is then
// answered separately with 487 through its own transaction.
void Endpoint::handle_cancel(const RawMessage& cancel, const Destination& destination, std::optional<DialogId> dialog,
                             RequestReadings& readings) {
    const TransactionId id =
        start_non_invite_server_keyed(cancel, destination, std::move(readings.key),
                                      transaction::merge_key_of(readings.fields), transaction::request_names(readings.fields))
            .id;
    if (dialog) {
        set_transaction_dialog(id, *dialog);
        if (DialogSlot* slot = dialogs_.resolve(dialog->slot)) sat_inc(slot->open_requests);
    }
    const auto target = find_cancel_target_keyed(*readings.cancelled_key);
    if (!target) {
        respond_status(id, 481);
        return;
    }
    // Gives the answer to the CANCEL the same To tag as the responses to the INVITE. It must be
    // set before the 200 is built.
    set_local_tag(id, local_tag(*target));
    respond_status(id, 200);
    if (target->kind != Kind::InviteServer) return;
    if (!invite_servers_.resolve(target->slot)) return;
    // Read before the 487 is tried, since that changes the state. An INVITE that already had its
    // final response is not cancelled, and the CANCEL then has no effect beyond its 200.
    const bool answered = invite_servers_.resolve(target->slot)->state != InviteServerState::Proceeding;
    // Only an INVITE that the 487 actually answered is cancelled.
    if (!respond_through(*target, 487, std::nullopt) || answered) return;
    // Retransmission of provisionals stops first, as the INVITE now has its final answer. The
    // event is queued before the early dialog is ended, so the application learns of the cancel
    // ahead of anything the ending reports.
    stop_reliable(target->slot);
    push_event(event::IncomingCancel{target->slot, cancel});
    offered_invites_.erase(target->slot);
    end_cancelled_dialog(target->slot);
}

void Endpoint::handle_other(const RawMessage& request, const Destination& destination, std::optional<DialogId> dialog,
                            Instant now, RequestReadings& readings) {
    auto merge_key = transaction::merge_key_of(readings.fields);
    // The merge test looks at the transactions that were there before this one.
    const bool merged = !dialog && merge_key && !readings.fields.to_tag &&
                        transaction::is_merged_request(merged_requests_, *merge_key, request.request_uri_text());
    const TransactionId id =
        start_non_invite_server_keyed(request, destination, std::move(readings.key), std::move(merge_key),
                                      transaction::request_names(readings.fields))
            .id;
    // Armed before any of the branches below, so a request handed to the application has a
    // deadline for its answer from the start.
    arm_answer_deadline(id.slot, now);
    if (!dialog) {
        if (merged) {
            respond_through(id, 482, std::nullopt);
            return;
        }
        local_tag(id);
        if (is_method(request, message::Method::Tag::Prack)) {
            // Without a dialog no provisional can match, so this call always ends in a 481.
            match_prack(id, request, std::nullopt);
            return;
        }
        push_event(event::IncomingOutOfDialog{id.slot, request});
        return;
    }
    set_transaction_dialog(id, *dialog);
    // This count is what refuse_at_limit compares with the limit for one dialog, so it must be
    // raised for each request admitted to the dialog.
    if (DialogSlot* slot = dialogs_.resolve(dialog->slot)) sat_inc(slot->open_requests);
    set_local_tag(id, to_tag_text(readings.fields).value_or(std::string()));
    if (take_in_dialog_request(*dialog, id, request)) return;
    if (is_method(request, message::Method::Tag::Prack)) {
        match_prack(id, request, dialog);
        return;
    }
    if (is_method(request, message::Method::Tag::Update)) {
        // One UPDATE at a time may wait for its answer in a dialog. A second gets 500 with a time
        // to retry. The first is noted and then goes on to the general in-dialog event at the end.
        if (pending_updates_.count(*dialog) != 0) {
            respond_through(id, 500, retry_later_seconds());
            return;
        }
        pending_updates_[*dialog] = id.slot;
    }
    if (is_method(request, message::Method::Tag::Bye)) {
        // The state changes before the event is queued, and the dialog is ended after it. The
        // application therefore sees IncomingBye before anything end_dialog reports, and still
        // answers the BYE through its own transaction slot.
        if (dialog::DialogState* s = dialog_state(*dialog)) s->state = dialog::State::Terminated;
        push_event(event::IncomingBye{id.slot, *dialog, request});
        end_dialog(*dialog, DialogEndReason::RemoteBye);
        return;
    }
    push_event(event::IncomingInDialog{id.slot, *dialog, request});
}

}  // namespace brenvo::endpoint
