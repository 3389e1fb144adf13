// Challenges to this end's requests: a 401/407 is stored and reported, and the
// user agent's answer resends the request with credentials or declines it.
#include "core/endpoint/endpoint.h"
#include "core/message/request.h"

namespace brenvo::endpoint {

namespace {

// Merges several lambdas into one callable, so that std::visit picks the one whose parameter
// matches the alternative held.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The two overloads let each failing step below wrap its own error type in the one ResendFailure
// the caller sees.
ResendFailure refused(auth::ResendError e) { return ResendFailure{e}; }
ResendFailure refused(SendError e) { return ResendFailure{e}; }

}  // namespace

std::string ResendFailure::message() const {
    return std::visit(Overloaded{[](auth::ResendError e) { return std::string(auth::to_string(e)); },
                                 [](const SendError& e) { return e.message(); }},
                      error);
}

// Finds the request a 401/407 answers through the transaction's kind and slot, then lets
// auth::handle_challenge decide which events the user agent gets. A transaction of another kind,
// or a slot that no longer resolves, leaves nothing to answer and ends the hook quietly.
void Endpoint::challenge_hook(const TransactionId& id, const RawMessage& response) {
    if (!auth::is_challenge(response)) return;
    const RawMessage* request = nullptr;
    const Destination* destination = nullptr;
    if (id.kind == TransactionId::Kind::InviteClient) {
        if (auto* t = invite_clients_.resolve(id.slot)) {
            request = &t->request;
            destination = &t->destination;
        }
    } else if (id.kind == TransactionId::Kind::NonInviteClient) {
        if (auto* t = non_invite_clients_.resolve(id.slot)) {
            request = &t->request;
            destination = &t->destination;
        }
    }
    // The destination is set together with the request, so this one test covers both dereferences
    // below.
    if (!request) return;
    // An identifier is drawn for each challenge that reaches this line, even when handle_challenge
    // then queues nothing.
    const std::string cnonce = new_identifier();
    auto queued = auth::handle_challenge(auth_, id, response, *request, *destination, transaction_dialog(id), cnonce);
    if (!queued) return;
    record_message_decision(response, diag::DecisionKind::AuthChallengeReceived, false, *destination);
    for (auto& e : *queued) {
        std::visit(Overloaded{[&](auth::TokenChallengedInfo& t) {
                                  push_event(event::TokenChallenged{id, std::move(t.challenge)});
                              },
                              [&](auth::ChallengedInfo& c) {
                                  push_event(event::Challenged{id, std::move(c.realm), c.proxy, c.algorithm, c.stale});
                              }},
                   e);
    }
}

// Starts the transaction, ties it to its dialog and queues the message. The transaction comes
// first because the dialog bookkeeping is keyed by its slot, and a failed start returns before
// anything is queued.
Result<TransactionId, SendError> Endpoint::start_client_transaction(const RawMessage& request,
                                                                    const Destination& destination,
                                                                    std::optional<DialogId> dialog) {
    const auto method = request.method();
    const bool invite = method && method->tag == message::Method::Tag::Invite;
    auto started = invite ? start_invite_client(request, destination) : start_non_invite_client(request, destination);
    if (!started) return fail(SendError::not_keyable(started.error()));
    // An INVITE without a dialog opens a new dialog set, and one within a dialog is remembered as
    // a re-INVITE. Other methods need neither.
    if (invite && !dialog) {
        const bool tls = destination.protocol == Protocol::Tls || destination.protocol == Protocol::Wss;
        new_invite_dialog_set(started->id.slot, request, tls);
    } else if (invite) {
        remember_reinvite(started->id.slot, *dialog, request);
    }
    queue_outgoing(request, destination);
    // Also when the dialog ended meanwhile: the answer still belongs to it.
    if (dialog) set_transaction_dialog(started->id, *dialog);
    return started->id;
}

// Rebuilds the challenged request with a new branch, a new CSeq and the credential lines, fits it
// to its transport and starts it as a new transaction. The returned id is the new transaction's,
// not the challenged one's.
Result<TransactionId, ResendFailure> Endpoint::resend_with_credentials(const TransactionId& challenged,
                                                                       const auth::AuthCredentials& credentials,
                                                                       Instant now) {
    set_now(now);
    // From here the entry is held locally. The two refusals the user agent can recover from, the
    // dialog limit and a missing stream, hand it back with cache_credentials so that the same
    // challenge can be answered again. The other failures do not.
    auto entry = auth_.cache.take_pending(challenged);
    if (!entry || entry->request.response() != nullptr) return fail(refused(auth::ResendError::NothingToAnswer));
    const message::Method method = auth::resend_method(*entry);
    // Only an INVITE outside a dialog is held to the limit, since it is the one that will open a
    // new dialog set. The test runs before plan_resend, so a refusal here leaves the credentials
    // unused.
    if (method.tag == message::Method::Tag::Invite && !entry->dialog && call_count() >= config_.max_dialogs) {
        auth_.cache.cache_credentials(challenged, std::move(*entry));
        return fail(refused(SendError::limit_reached(config_.max_dialogs)));
    }
    auto plan = auth::plan_resend(auth_, *entry, credentials, entry->destination.protocol);
    if (!plan) return fail(refused(plan.error()));

    std::uint32_t cseq = 0;
    // A dialog that still exists supplies the CSeq, as other requests may have been sent in it
    // since the challenge. Without a dialog, or when its state is gone, the number is derived from
    // the stored request.
    if (dialog::DialogState* state = entry->dialog ? dialog_state(*entry->dialog) : nullptr) {
        auto parts = dialog::request_template(*state, method.text());
        if (!parts) return fail(refused(auth::ResendError::DialogRefused));
        cseq = parts->cseq;
    } else {
        auto next = auth::stored_next_cseq(*entry);
        if (!next) return fail(refused(next.error()));
        cseq = *next;
    }

    // The transport may have closed between the challenge and the answer.
    const TransportEntry* t = transport(entry->destination.transport);
    if (!t) return fail(refused(SendError::of(SendError::Kind::UnknownTransport)));
    const std::string branch = new_branch();
    const std::string via = via_value(entry->destination.transport, t->protocol, t->local, branch);
    auto rebuilt = builder::rebuild_with_body(entry->request, via, cseq, plan->credentials.lines);
    if (!rebuilt) return fail(refused(SendError::of_build(rebuilt.error())));
    Destination destination = entry->destination;
    // The protocol comes from the live transport, because the compaction and size checks below
    // apply to UDP only.
    destination.protocol = t->protocol;
    // Compaction comes before the fit, so the size judged is that of the bytes that would be sent.
    // A request that compacts to within the limit stays on UDP.
    auto compacted = compact_for_datagram(destination, *rebuilt);
    if (!compacted) return fail(refused(compacted.error()));
    auto fit = fit_datagram(destination, compacted->bytes().size(), call_id_of(entry->request));
    if (!fit) {
        // The user agent may resend once the stream it was asked for is up.
        if (fit.error().kind == SendError::Kind::NeedsStreamTransport) {
            auth_.cache.cache_credentials(challenged, std::move(*entry));
        }
        return fail(refused(fit.error()));
    }
    RawMessage message = std::move(*compacted);
    // Moving to a stream changes the Via, so the message is rebuilt from the stored request.
    // Branch, CSeq and credentials stay the same, and the compact form is dropped because a stream
    // has no datagram limit.
    if (*fit) {
        destination = (*fit)->destination;
        const std::string stream_via = via_value(destination.transport, destination.protocol, (*fit)->local, branch);
        auto again = builder::rebuild_with_body(entry->request, stream_via, cseq, plan->credentials.lines);
        if (!again) return fail(refused(SendError::of_build(again.error())));
        message = std::move(*again);
    }

    record_message_decision(message, diag::DecisionKind::AuthChallengeAnswered, true, destination);
    auto started = start_client_transaction(message, destination, entry->dialog);
    if (!started) return fail(refused(started.error()));
    // This follows the start because it needs the new transaction's id.
    auth::finish_resend(auth_, *started, *entry, *plan);
    return *started;
}

// Returns false when there was no pending challenge to decline. Otherwise the Call-ID that comes
// back files the decision under the right call.
bool Endpoint::decline_pending(const TransactionId& id) {
    const auto call_id = auth::decline_pending(auth_, id);
    if (!call_id) return false;
    diag::DiagnosticEntry e;
    e.kind = diag::DecisionKind::AuthChallengeDeclined;
    diag::record_decision(recorder_, as_bytes(*call_id), std::move(e));
    return true;
}

}  // namespace brenvo::endpoint
