// Response handling: the top Via check, the client transaction a response
// answers, its step, and what the user agent is told, with the forks of an
// outgoing INVITE kept as dialogs.
#include <algorithm>

#include "base/saturating.h"
#include "base/ascii.h"
#include "core/endpoint/endpoint.h"
#include "core/message/typed.h"
#include "core/message/validate.h"

namespace brenvo::endpoint {

namespace {

using Kind = TransactionId::Kind;
using transaction::InviteClientState;

// Yields 0 when the message is not a response, a code no SIP response carries.
std::uint16_t status_of(const RawMessage& m) noexcept { return m.response() ? m.response()->code.value : 0; }

}  // namespace

// The CANCEL builder's view of the endpoint.
class CancelAdapter final : public builder::CancelEndpoint {
public:
    // The destination is taken by value, so the adapter does not depend on the transaction slot it
    // was read from.
    CancelAdapter(Endpoint& ep, Destination destination) : ep_(ep), destination_(std::move(destination)) {}

    // The view carries the INVITE's own request, transport and address, since a CANCEL has to go
    // to the same hop. The reason is filled only when cancel_with_text stored a text for this
    // handle.
    std::optional<builder::InviteClientView> invite_client(builder::TransactionRef invite) override {
        const auto* t = ep_.invite_clients_.resolve({invite.slot, invite.generation});
        if (!t) return std::nullopt;
        builder::InviteClientView view{t->request, t->destination.transport, t->destination.address, std::nullopt};
        auto text = ep_.cancel_texts_.find({invite.slot, invite.generation});
        if (text != ep_.cancel_texts_.end()) view.reason = text->second;
        return view;
    }
    RawMessage compact_for_datagram(RawMessage message, TransportId) override { return message; }
    bool has_client_transaction(const builder::ClientTransactionKey& key) override {
        return ep_.find_client(transaction::ClientKey{key.branch, key.method}).has_value();
    }
    // Opens the CANCEL's transaction at the destination given at construction, not at the address
    // passed in. The id is remembered, because queue_outgoing sends under it.
    std::optional<builder::TransactionRef> start_non_invite_client(const RawMessage& message, TransportId,
                                                                  const SocketAddress&,
                                                                  const builder::ClientTransactionKey&,
                                                                  Instant) override {
        auto started = ep_.start_non_invite_client(message, destination_);
        if (!started) return std::nullopt;
        cancel_ = started->id;
        return builder::TransactionRef{started->id.slot.index, started->id.slot.generation};
    }
    void queue_outgoing(RawMessage message, TransportId, const SocketAddress&) override {
        // Sends only once start_non_invite_client has stored an id; before that the message is
        // dropped.
        if (cancel_) ep_.transmit(TransactionOutput::send(std::move(message)), destination_, *cancel_, false);
    }
    void mark_cancelled(builder::TransactionRef invite) override { ep_.mark_cancelled({invite.slot, invite.generation}); }
    void cancel_sent(builder::TransactionRef invite, builder::TransactionRef cancel) override {
        ep_.push_event(event::CancelSent{{invite.slot, invite.generation}, {cancel.slot, cancel.generation}});
    }

private:
    Endpoint& ep_;
    Destination destination_;
    std::optional<TransactionId> cancel_;
};

// Builds the CANCEL at once without looking at the INVITE's state: cancel() and handle_response
// decide when one may go out. If no time has been set yet, a default Instant stands in.
Result<void, builder::CancelError> Endpoint::send_cancel(SlotHandle invite) {
    const auto* t = invite_clients_.resolve(invite);
    if (!t) return fail(builder::CancelError{builder::CancelError::Kind::NoSuchTransaction, {}});
    CancelAdapter adapter(*this, t->destination);
    return builder::cancel_request(adapter, builder::TransactionRef{invite.index, invite.generation},
                                   now_.value_or(Instant()));
}

// True when the top Via names this end. The protocol must be the one the response came over; after
// that either the transport's sent-by host name or the local address and port must match.
bool Endpoint::via_is_ours(const RawMessage& response, TransportId transport_id, Protocol protocol,
                           const SocketAddress& local) const {
    message::HeaderElements walk(response, message::HeaderName::Tag::Via);
    const auto first = message::next_header_element(walk);
    if (!first) return false;
    auto via = message::header::parse_via(*first);
    if (!via) return false;
    if (!ascii::iequals(via->transport, transport::protocol_name(protocol))) return false;
    const TransportEntry* entry = transport(transport_id);
    // With a sent-by host the name alone decides, and a Via that also gives a port does not match.
    if (entry && entry->sent_by_host) {
        return via->host.kind == uri::UriHost::Kind::Name && ascii::iequals(via->host.text, *entry->sent_by_host) &&
               !via->port;
    }
    const auto& ip = local.ip();
    if (via->host.kind == uri::UriHost::Kind::Name) return false;
    // The families have to agree before the octets are compared, because the comparison takes its
    // length from the local address.
    if ((via->host.kind == uri::UriHost::Kind::Ipv4) != ip.is_v4()) return false;
    const ByteView want = ip.bytes();
    if (!std::equal(want.begin(), want.end(), via->host.octets.begin())) return false;
    // An absent port means the protocol's default. A Via without one that came over UDP matches
    // only if the local port is 5060, over TLS only if it is 5061.
    const std::uint16_t port = via->port.value_or(protocol == Protocol::Tls ? 5061 : 5060);
    return port == local.port();
}

// Answers a repeated 2xx with the ACK already built, unchanged. When destination_for_resend finds
// nowhere to send it, nothing is queued, recorded or counted.
void Endpoint::resend_ack(const RawMessage& ack, const Destination& stored, const Destination& fallback) {
    const auto to = destination_for_resend(stored, fallback, ack);
    if (!to) return;
    record_message_decision(ack, diag::DecisionKind::RequestRetransmitted, true, *to);
    sat_inc(counters_.requests_retransmitted);
    push_transmit(QueuedTransmit{to->address, to->source, bytes_of_message(ack), to->transport, to->protocol});
}

// Drops a response that is not for this end or matches no client transaction. Otherwise the
// transaction takes its step, the step's output is sent, and the application is told only if the
// step says so. Termination comes last, since failover, the dialog look-ups and the events before
// it still go by the transaction's id.
void Endpoint::handle_response(const RawMessage& response, TransportId transport_id, Protocol protocol,
                               const SocketAddress& local, Instant now) {
    set_now(now);
    if (!via_is_ours(response, transport_id, protocol, local) && !sent_by_of_carried_request(response, transport_id)) {
        return;
    }
    const auto key = transaction::client_key_of_response(response);
    if (!key) return;
    const auto id = find_client(*key);
    if (!id) return;
    const std::uint16_t status = status_of(response);
    if (id->kind == Kind::NonInviteClient) {
        auto* t = non_invite_clients_.resolve(id->slot);
        if (!t) return;
        auto step = transaction::non_invite_client_response(*t, response, now);
        // Copied so that nothing below depends on t once transmit and the steps after it have run.
        const Destination destination = t->destination;
        const bool bye = t->key.method == "BYE";
        const std::uint8_t code = transmit(std::move(step.output), destination, *id, false);
        if (step.reported && status >= 200 && status < 300 && !bye) {
            // RFC 3261 12.2.1.2: a 2xx to a target refresh request (UPDATE, NOTIFY, SUBSCRIBE)
            // moves the dialog's remote target to its Contact.
            if (const auto d = transaction_dialog(*id)) {
                if (dialog::DialogState* s = dialog_state(*d)) {
                    // The text is copied before the update overwrites the target; comparing the
                    // two decides whether a new destination has to be looked up.
                    const std::string before(s->remote_target.text());
                    if (dialog::update_from_response(*s, response)) check_dialog_target_if_changed(*d, before);
                }
            }
        }
        if (step.reported) {
            if (status == 503) failover_after_failure(*id, destination);
            push_event(event::Response{id->slot, status, response});
            // 401 and 407 ask for credentials and do not count as refusals; challenge_hook gets
            // the response next.
            if (status >= 300 && status != 401 && status != 407) record_failure(response, FailureReason::Refused);
            challenge_hook(*id, response);
        }
        // kNotEnded means that the transaction goes on; other codes are end reasons, cast back to
        // their enum.
        if (code != kNotEnded) terminate_transaction(*id, static_cast<TransactionEndReason>(code));
        return;
    }
    auto* t = invite_clients_.resolve(id->slot);
    if (!t) return;
    auto step = transaction::invite_client_response(*t, response, now);
    const Destination destination = t->destination;
    bool release_cancel = false;
    // A cancel() made while the INVITE was still Calling only set the flag, because a CANCEL may
    // not precede the first provisional response. The step that brings the transaction to
    // Proceeding releases it, and clearing the flag makes it go out once. After a final response
    // the state is no longer Proceeding, so no CANCEL follows.
    if (t->state == InviteClientState::Proceeding && t->cancel_pending) {
        t->cancel_pending = false;
        release_cancel = true;
    }
    const std::uint8_t code = transmit(std::move(step.output), destination, *id, false);
    if (step.reported) {
        if (status == 503) failover_after_failure(*id, destination);
        // A re-INVITE's outcomes land with its re-INVITE record; every other INVITE forms dialogs.
        if (reinvites_.count(id->slot) != 0) {
            report_reinvite_response(id->slot, response);
        } else {
            report_invite_response(id->slot, response);
        }
        challenge_hook(*id, response);
    }
    // Sent after the response is reported, so events raised by the CANCEL come behind those of the
    // response that released it.
    if (release_cancel) (void)send_cancel(id->slot);
    if (code != kNotEnded) terminate_transaction(*id, static_cast<TransactionEndReason>(code));
}

// Feeds the response to the INVITE's dialog set and turns the outcome into events. A new or
// existing dialog leads to Provisional, ReliableProvisional or Established; a failed set leads to
// Failed or Cancelled; what remains is a provisional without a dialog or a fork refused by the
// limit.
void Endpoint::report_invite_response(SlotHandle invite, const RawMessage& response) {
    const std::uint16_t status = status_of(response);
    const auto set_handle = dialog_set_of(invite);
    dialog::InviteDialogSet* set = set_handle ? dialog_sets_.resolve(*set_handle) : nullptr;
    if (!set) return;
    const auto* t = invite_clients_.resolve(invite);
    const std::optional<Destination> destination = t ? std::optional<Destination>(t->destination) : std::nullopt;
    // The set's first dialog may be made whatever the count, as send_invite has tested the limit
    // for the call. A 2xx may also make one while no fork is Confirmed, so that the limit does not
    // cost the call its answer. Other forks need room: with max_dialogs 10 and a count of 10, a
    // second fork's 180 is not allowed a dialog, but its 200 is if no other fork is confirmed.
    bool may_create = set->dialog_count == 0;
    if (!may_create && status >= 200 && status < 300) {
        may_create = std::none_of(set->states.begin(), set->states.end(),
                                  [](const dialog::DialogState& s) { return s.state == dialog::State::Confirmed; });
    }
    if (!may_create) may_create = call_count() < config_.max_dialogs;
    auto outcome = dialog::set_response(*set, response, may_create);
    // A pending set is counted in outgoing_setup_. Flag and count change together, so calling this
    // again for a later fork or answer does not lower the count twice.
    auto clear_pending = [&] {
        if (auto* s = dialog_sets_.resolve(*set_handle); s && s->pending) {
            s->pending = false;
            sat_dec(outgoing_setup_);
        }
    };
    if (!outcome) {
        // No dialog can come of this answer (no usable Contact, an unreadable
        // header), but the application still has to hear of it.
        if (status < 200) {
            push_event(event::Provisional{invite, std::nullopt, status, response});
        } else if (status < 300) {
            // The call is already answered by another fork: this one is dropped as
            // a fork the limit refused would be.
            if (set->answered) {
                record_message_decision(response, diag::DecisionKind::DialogForkDropped, false, std::nullopt);
            } else if (!set->failed) {
                // A 2xx without a target cannot be acknowledged in a dialog: the
                // call fails, once; a later copy or final answer adds nothing.
                set->failed = true;
                clear_pending();
                record_failure(response, FailureReason::Refused);
                push_event(event::Failed{invite, status, FailureReason::Refused, response});
            }
        }
        return;
    }
    const dialog::DialogKey* key = nullptr;
    // Stays null for a new dialog; below, a value means that the set knew the dialog already.
    const std::string* previous_target = nullptr;
    if (auto* created = std::get_if<dialog::NewDialog>(&*outcome)) key = &created->key;
    if (auto* existing = std::get_if<dialog::ExistingDialog>(&*outcome)) {
        key = &existing->key;
        previous_target = &existing->previous_target;
    }
    if (key) {
        auto d = find_dialog(*key);
        if (!d && previous_target) {
            // The fork's dialog was confirmed, acknowledged and has ended since (a BYE, or
            // dropped): a repeat of its 2xx does not bring it back.
            const dialog::DialogState* ended = set->find(*key);
            if (ended && ended->state == dialog::State::Terminated && ended->ack) return;
        }
        // An existing dialog can also lack a slot here; unless the return above took it, it gets
        // one as a new dialog does.
        if (!d) {
            d = insert_set_dialog(*set_handle, *key, destination);
            clear_pending();
            record_message_decision(response, diag::DecisionKind::DialogCreated, false, std::nullopt);
            check_dialog_target(*d);
        } else if (previous_target) {
            // A confirming 2xx may move the far end's Contact: look it up before the ACK.
            check_dialog_target_if_changed(*d, *previous_target);
        }
        if (status < 200) {
            message::HeaderElements require(response, message::HeaderName::Tag::Require);
            // Both signs are needed: 100rel in Require and a readable RSeq. With one missing, the
            // response is reported as an ordinary provisional.
            const bool reliable = message::has_option_tag(require, "100rel") && message::rseq(response).has_value();
            if (!reliable) {
                push_event(event::Provisional{invite, *d, status, response});
            } else if (destination) {
                if (auto id = accept_reliable(response, *d, *destination)) {
                    push_event(event::ReliableProvisional{invite, *d, *id, status, response});
                }
            }
            return;
        }
        // From now on a 2xx of another fork without a usable dialog is dropped as a fork and does
        // not fail the call.
        if (auto* s = dialog_sets_.resolve(*set_handle)) s->answered = true;
        const dialog::DialogState* state = dialog_state(*d);
        const DialogSlot* slot = dialogs_.resolve(d->slot);
        // A stored ACK shows that this 2xx is a repeat: the same ACK goes out again and no second
        // Established is raised.
        if (state && state->ack && slot && slot->ack_destination) {
            resend_ack(*state->ack, *slot->ack_destination, destination.value_or(*slot->ack_destination));
            return;
        }
        // The 2xx crossed the CANCEL, so the call is up after all; the application learns of the
        // lost race before Established.
        if (is_cancelled(invite)) push_event(event::CancelLostRace{invite, *d});
        push_event(event::Established{invite, *d, status, response});
        return;
    }
    if (std::holds_alternative<dialog::SetFailed>(*outcome)) {
        clear_pending();
        end_set_dialogs(*set_handle, DialogEndReason::Refused);
        if (status != 401 && status != 407) record_failure(response, FailureReason::Refused);
        // 487 is the expected end of a cancelled INVITE, so Cancelled takes the place of Failed.
        // Without a cancel it is a failure like the others.
        if (status == 487 && is_cancelled(invite)) {
            push_event(event::Cancelled{invite});
            return;
        }
        push_event(event::Failed{invite, status, FailureReason::Refused, response});
        return;
    }
    if (status >= 100 && status < 200) {
        push_event(event::Provisional{invite, std::nullopt, status, response});
        return;
    }
    // The 2xx formed no dialog because may_create was false. It is recorded as a dropped fork if
    // its To has a tag to tell the fork by.
    if (status >= 200 && status < 300 && !may_create) {
        auto to = message::to(response);
        if (to && message::header::tag_param(*to)) {
            record_message_decision(response, diag::DecisionKind::DialogForkDropped, false, std::nullopt);
        }
    }
}

}  // namespace brenvo::endpoint
