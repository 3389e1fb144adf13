// Reliable provisional responses (RFC 3262): sending them with RSeq and
// retransmitting until a PRACK comes, matching incoming PRACKs, and accepting
// the ones the far end sends.
#include "base/saturating.h"
#include "core/endpoint/endpoint.h"
#include "core/message/response.h"
#include "core/message/typed.h"

namespace brenvo::endpoint {

namespace {

using Kind = TransactionId::Kind;
using message::HeaderName;

// Supported and Require are both searched because a caller may demand the extension instead of
// only offering it. One "100rel" tag in either header is enough, and a request with neither gives
// false.
bool offers_100rel(const RawMessage& request) {
    for (const auto tag : {HeaderName::Tag::Supported, HeaderName::Tag::Require}) {
        message::HeaderElements walk(request, tag);
        if (message::has_option_tag(walk, "100rel")) return true;
    }
    return false;
}

}  // namespace

// Does nothing for a stale handle or for a record the far end sent, so only this end's own
// provisionals are repeated. The wait is worked out from T1 and the number of resends so far. It
// counts from now_, not from a parameter, so the clock must be set before this is called.
void Endpoint::arm_retransmission(SlotHandle record) {
    reliable::ProvisionalRecord* r = provisionals_.resolve(record);
    if (!r || r->received) return;
    const Instant base = now_.value_or(Instant());
    const Instant due = base.saturating_add(transaction::backoff_interval(config_.timers.t1, r->resends));
    r->timer = schedule_timer(due, EndpointTimer{EndpointTimer::Kind::ProvisionalRetransmit, record.index,
                                                 record.generation});
}

// The records stay in provisionals_ after this, so a PRACK that is still on its way can match one
// in match_prack. The finished flag is what stops answer_prack from arming the timer again when
// such a PRACK is refused.
void Endpoint::stop_reliable(SlotHandle invite_server) {
    for (const SlotHandle h : provisionals_.records_of(invite_server)) {
        if (reliable::ProvisionalRecord* r = provisionals_.resolve(h)) {
            r->finished = true;
            if (r->timer) {
                cancel_timer(*r->timer);
                r->timer.reset();
            }
        }
    }
}

// Checks that need no side effects come first: the transaction, the status range 101 to 199, the
// 100rel offer and the one outstanding provisional. Only then is an RSeq taken, the response
// built, the dialog made and the response sent. The record for retransmission is stored last, so a
// response that never went out leaves none behind.
Result<ProvisionalId, RespondError> Endpoint::send_reliable(SlotHandle server, const builder::ResponseSpec& spec,
                                                            Instant now) {
    set_now(now);
    const TransactionId id{Kind::InviteServer, server};
    const auto* t = invite_servers_.resolve(server);
    if (!t) return fail(RespondError{RespondError::Kind::NoSuchTransaction, {}});
    const std::uint16_t status = spec.status.value;
    if (status < 101 || status > 199) return fail(RespondError{RespondError::Kind::NotProvisional, {}});
    // Copied out of the slot, because the steps below change endpoint state and t is not used
    // again. The transaction is resolved afresh before it is asked to respond.
    const RawMessage request = t->request;
    const transaction::RequestNames names = t->names;
    const Destination destination = t->destination;
    if (!offers_100rel(request)) return fail(RespondError{RespondError::Kind::NotOffered, {}});
    // One reliable provisional per INVITE may be outstanding. The caller has to wait for the PRACK
    // before sending the next, which keeps the far end's view of the RSeq order simple.
    if (provisionals_.has_pending(server)) return fail(RespondError{RespondError::Kind::StillUnacknowledged, {}});
    auto cseq = message::cseq(request);
    if (!cseq) return fail(RespondError{RespondError::Kind::Build, message::BuildError::missing_field("CSeq")});
    const std::string method(cseq->method.text());
    const std::uint32_t cseq_number = cseq->number;
    const std::string tag = local_tag(id);
    auto next = rseq_next_.find(server);
    if (next == rseq_next_.end()) {
        const Identifier drawn = endpoint::next_identifier(identifiers_);
        const std::uint32_t r = (std::uint32_t{drawn[0]} << 24) | (std::uint32_t{drawn[1]} << 16) |
                                (std::uint32_t{drawn[2]} << 8) | std::uint32_t{drawn[3]};
        // The remainder plus one puts the first RSeq between 1 and 2147483647, so it is never zero
        // and leaves room to count up. For example, a draw of 0 gives 1, 2147483647 also gives 1,
        // and 4294967295 gives 2.
        next = rseq_next_.emplace(server, r % 2147483647u + 1).first;
    }
    const std::uint32_t rseq = next->second;
    // The stored value is the number for the next provisional of this INVITE. At 4294967295 it
    // stays put, since adding one would wrap it to 0.
    if (next->second != 4294967295u) ++next->second;
    // Works on a copy, so the caller's spec does not gain the Require and RSeq headers.
    builder::ResponseSpec with = spec;
    with.extra_headers.push_back({"Require", "100rel"});
    with.extra_headers.push_back({"RSeq", std::to_string(rseq)});
    auto built = builder::write_response_for(request, with, tag, destination.request_source, names.top_via_read());
    if (!built) return fail(RespondError{RespondError::Kind::Build, built.error()});
    // A reliable provisional always makes the early dialog its PRACK runs in, and a response
    // that makes a dialog carries this end's Contact (RFC 3261 12.1.1).
    if (!spec.contact) return fail(RespondError{RespondError::Kind::Build, message::BuildError::missing_field("Contact")});
    const auto d = dialog_from_request(request, names, tag, status, destination);
    if (!d) return fail(RespondError{RespondError::Kind::Build, message::BuildError::missing_field("Contact")});
    offered_invites_.erase(server);
    auto* again = invite_servers_.resolve(server);
    if (!again) return fail(RespondError{RespondError::Kind::NoSuchTransaction, {}});
    // Kept before built is moved into the transaction, because the record needs the same message
    // for each retransmission.
    const RawMessage response = *built;
    auto out = transaction::invite_server_respond(*again, std::move(*built), now);
    // No message in the output means the transaction would not take a provisional any more. The
    // function returns before a record or timer exists, so nothing is retransmitted.
    if (!out.message) return fail(RespondError{RespondError::Kind::TooLate, {}});
    transmit_and_finish(std::move(out), destination, id);
    reliable::ProvisionalRecord record;
    // The INVITE is given up after 64 times T1. With a T1 of 500 ms that is 32 seconds after the
    // first send. If give_up ends up empty, provisional_fired returns without resending.
    record.give_up = now.checked_add(config_.timers.t1.saturating_mul(64));
    record.response = response;
    record.transaction = server;
    record.destination = destination;
    record.method = method;
    record.dialog = *d;
    record.rseq = rseq;
    record.cseq = cseq_number;
    const SlotHandle h = provisionals_.insert(std::move(record));
    arm_retransmission(h);
    return ProvisionalId{*d, h, rseq};
}

// Before the deadline this repeats the stored response and arms the next wait. From the deadline
// on it drops the record and answers the INVITE itself with a 500. A PRACK that matches cancels
// the timer, so this does not look at the acknowledged flag.
void Endpoint::provisional_fired(SlotHandle h, Instant now) {
    reliable::ProvisionalRecord* r = provisionals_.resolve(h);
    if (!r || r->received || !r->give_up) return;
    // This timer has just fired, so its id is cleared. Otherwise stop_reliable or match_prack
    // could later cancel an id that is no longer pending.
    r->timer.reset();
    if (now < *r->give_up) {
        if (!r->response) return;
        record_message_decision(*r->response, diag::DecisionKind::ResponseRetransmitted, true, r->destination);
        count_retransmission(RetransmissionCounter::Responses, {Kind::InviteServer, r->transaction});
        transmits_.push_back(QueuedTransmit{r->destination.address, r->destination.source,
                                            bytes_of_message(*r->response), r->destination.transport,
                                            r->destination.protocol});
        // Raised before arming, because arm_retransmission derives the next wait from this count.
        sat_inc(r->resends);
        arm_retransmission(h);
        return;
    }
    const SlotHandle server = r->transaction;
    // The transaction handle is copied first, as r must not be used once the record is gone.
    // Removing it here also keeps it out of the has_pending test further down.
    remove_provisional(h);
    sat_inc(counters_.transactions_timed_out);
    const TransactionId id{Kind::InviteServer, server};
    const auto* t = invite_servers_.resolve(server);
    if (!t) return;
    const RawMessage request = t->request;
    const Destination destination = t->destination;
    auto headers = builder::response_headers_from_request(request, message::StatusCode{500}, destination.request_source);
    const auto tag = stored_local_tag(id);
    if (tag) builder::response_set_to_tag(headers, *tag);
    auto built = builder::build_response(std::move(headers));
    if (!built) return;
    const auto early = dialog_of_server_transaction(server);
    auto* again = invite_servers_.resolve(server);
    if (!again) return;
    auto out = transaction::invite_server_respond(*again, std::move(*built), now);
    // Read before out is moved into transmit_and_finish. If the transaction refused the 500,
    // another answer already stands and the early dialog is left alone.
    const bool accepted = out.message.has_value();
    transmit_and_finish(std::move(out), destination, id);
    if (!accepted) return;
    // The early dialog ends only when no other provisional of this INVITE is still pending.
    if (early && !provisionals_.has_pending(server)) {
        if (dialog::DialogState* s = dialog_state(*early)) s->state = dialog::State::Terminated;
        end_dialog(*early, DialogEndReason::Refused);
    }
    // Finally answered, as by the application's own final response.
    offered_invites_.erase(server);
    forget_server_transaction_keys(id);
}

// A PRACK must carry exactly one RAck, arrive in a known dialog and agree on all three RAck
// values. For example, "7 1 INVITE" matches the record with rseq 7, cseq 1 and method INVITE.
// Whatever fails to match falls through to the 481 at the end, and that includes a new PRACK for a
// record already acknowledged.
void Endpoint::match_prack(const TransactionId& id, const RawMessage& prack, std::optional<DialogId> dialog) {
    std::optional<message::header::RAck> rack;
    if (message::count_headers(prack, HeaderName::Tag::RAck) == 1) {
        if (auto value = message::header_value(prack, HeaderName::Tag::RAck)) {
            if (auto parsed = message::header::parse_rack(*value)) rack = *parsed;
        }
    }
    if (rack && dialog) {
        for (const SlotHandle h : provisionals_.records_of_dialog(*dialog)) {
            reliable::ProvisionalRecord* r = provisionals_.resolve(h);
            if (!r || r->acknowledged || r->rseq != rack->response_number || r->cseq != rack->cseq_number ||
                r->method != rack->method.text()) {
                continue;
            }
            if (!r->received) {
                // The record is marked and its timer stopped, but it is not removed. The
                // application has yet to answer the PRACK, and answer_prack may undo the mark.
                r->acknowledged = true;
                if (r->timer) {
                    cancel_timer(*r->timer);
                    r->timer.reset();
                }
            }
            push_event(event::IncomingPrack{id.slot, ProvisionalId{*dialog, h, r->rseq}, prack});
            return;
        }
    }
    (void)respond(id.slot, builder::ResponseSpec(message::StatusCode{481}), now_.value_or(Instant()));
}

// A 2xx leaves the provisional acknowledged. Any other status takes the acknowledgement back and
// resumes retransmission, with the resend count where it stood, unless stop_reliable has finished
// the record. If respond fails, the record is not touched.
Result<void, RespondError> Endpoint::answer_prack(SlotHandle prack_server, ProvisionalId provisional,
                                                  const builder::ResponseSpec& spec, Instant now) {
    auto sent = respond(prack_server, spec, now);
    if (!sent) return sent;
    if (spec.status.value >= 200 && spec.status.value <= 299) return {};
    reliable::ProvisionalRecord* r = provisionals_.resolve(provisional.record);
    if (r && !r->received && r->acknowledged) {
        r->acknowledged = false;
        if (!r->finished) arm_retransmission(provisional.record);
    }
    return {};
}

std::optional<ProvisionalId> Endpoint::accept_reliable(const RawMessage& response, DialogId dialog,
                                                       const Destination& destination) {
    auto rseq = message::rseq(response);
    auto cseq = message::cseq(response);
    if (!rseq || !cseq) return std::nullopt;
    auto seen = rseq_seen_.find(dialog);
    // The first RSeq seen in a dialog is taken as it comes, and after that each must be exactly
    // one higher. With 10 seen, 11 is accepted, while a repeated 10 or an early 12 gives nullopt
    // and leaves the stored number unchanged.
    if (seen != rseq_seen_.end() && *rseq != seen->second + 1) return std::nullopt;
    rseq_seen_[dialog] = *rseq;
    reliable::ProvisionalRecord record;
    // Marks the record as the far end's, which keeps it out of arm_retransmission and
    // provisional_fired. It only holds the numbers that send_prack later needs.
    record.received = true;
    record.dialog = dialog;
    record.rseq = *rseq;
    record.cseq = cseq->number;
    record.method = std::string(cseq->method.text());
    record.destination = destination;
    const SlotHandle h = provisionals_.insert(std::move(record));
    return ProvisionalId{dialog, h, *rseq};
}

Result<SlotHandle, PrackError> Endpoint::send_prack(ProvisionalId provisional, std::optional<SharedBytes> sdp,
                                                   Instant now) {
    const reliable::ProvisionalRecord* r = provisionals_.resolve(provisional.record);
    if (!r) return fail(PrackError{PrackError::Kind::UnknownProvisional, {}});
    auto spec = builder::dialog_request_new(message::Method{message::Method::Tag::Prack, {}});
    // RAck repeats the RSeq, the CSeq number and the method of the response being acknowledged.
    // RSeq 11 on a response to INVITE number 1 gives "11 1 INVITE".
    spec = builder::dialog_request_add_header(
        std::move(spec), HeaderName::Tag::RAck,
        std::to_string(r->rseq) + " " + std::to_string(r->cseq) + " " + r->method);
    if (sdp) spec = builder::dialog_request_with_body(std::move(spec), "application/sdp", *sdp);
    auto sent = send_in_dialog(r->dialog, spec, now);
    if (!sent) {
        if (sent.error().kind == SendError::Kind::NoSuchDialog) return fail(PrackError{PrackError::Kind::DialogGone, {}});
        return fail(PrackError{PrackError::Kind::Send, sent.error()});
    }
    // Removed only once the PRACK has been sent, so after a failed send the caller can try again
    // with the same ProvisionalId. After a success the handle no longer resolves and a second call
    // gets UnknownProvisional.
    remove_provisional(provisional.record);
    return *sent;
}

}  // namespace brenvo::endpoint
