/*
 * Decides when this end's own session changes are sent, and keeps those that cannot go yet. A hold
 * or resume asked for during another exchange waits as one wish per call, and run_waiting_hold
 * starts it once the call is idle. A change that has to be repeated stays on the call as its
 * pending offer until run_due_retries finds its deadline passed and retry_change sends, rebuilds
 * or drops it. A marker integer carries the hold flag, the retry flag and the kind of change
 * through send_offer and set_pending_offer, and the kind decides what a retry may do.
 */
#include "ua/renegotiate/hold.h"

#include <limits>
#include <memory>
#include <vector>

#include "core/sdp/parse.h"
#include "ua/body.h"
#include "ua/call/record.h"
#include "ua/contact.h"
#include "ua/renegotiate/descriptions.h"
#include "ua/renegotiate/outcome.h"
#include "ua/timers.h"
#include "ua/transport_wait.h"

namespace brenvo::renegotiate {
namespace {

using agent::CallRecord;

// The marker has one byte per item: hold in bits 0 to 7, retried in bits 8 to 15, kind from bit
// 16. kPurposeHold is therefore kind 1.
constexpr std::uint32_t kRetried = 0x100;
constexpr std::uint32_t kPurposeHold = 0x10000;

// A repeated hold of kind 1 gives 0x1 | 0x100 | 0x10000 = 0x10101, which set_pending_offer takes
// apart again.
std::uint32_t marker_of(bool hold, bool retried, std::uint8_t kind) {
    return (hold ? 1U : 0U) | (retried ? kRetried : 0U) | (std::uint32_t{kind} << 16);
}

void change_failed_without_response(Agent& agent, CallHandle call) {
    agent::ev::SessionChangeFailed e;
    e.call = call;
    agent.events.push(std::move(e));
}

bool needs_stream(const UaError& e) {
    const auto* send = std::get_if<UaError::Send>(&e.value);
    return send != nullptr && send->error.kind == endpoint::SendError::Kind::NeedsStreamTransport;
}

Result<sdp::SessionDescription, UaError> read_offer(const Agent& agent, std::string_view text) {
    auto parsed = sdp::parse(as_bytes(text), agent.description_limits);
    if (!parsed) return fail(UaError{UaError::Sdp{parsed.error()}});
    return std::move(*parsed);
}

// The offer's version above every one the call has stored or sent; the call keeps it.
void raise_version(CallRecord& c, sdp::SessionDescription& offer) {
    // The call at 5 with an offer at 5 gives 6 for both; an offer at 9 keeps 9 and lifts the call
    // to 9. At the top value the version stays instead of wrapping.
    if (c.session_version >= offer.origin.session_version) {
        constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
        offer.origin.session_version = c.session_version == kTop ? kTop : c.session_version + 1;
    }
    c.session_version = offer.origin.session_version;
}

// The writer's error as the user agent's Recording error carries it.
agent::RecordingMetadataError agent_error(const RecordingMetadataError& e) {
    using Kinds = agent::RecordingMetadataErrorKinds;
    using K = RecordingMetadataError::Kind;
    using D = agent::DocumentError::Kind;
    const auto document = [&](D kind) {
        return agent::RecordingMetadataError{Kinds::Document{agent::DocumentError{kind, std::string(e.text)}}};
    };
    switch (e.kind) {
        case K::Malformed: return document(D::Malformed);
        case K::Refused: return document(D::Refused);
        case K::TooLarge: return document(D::TooLarge);
        case K::NotUtf8: return document(D::NotUtf8);
        case K::NotRecording: return document(D::NotTheDocument);
        case K::MissingAttribute: return agent::RecordingMetadataError{Kinds::MissingAttribute{std::string(e.text)}};
        case K::UnknownReference: return agent::RecordingMetadataError{Kinds::UnknownReference{std::string(e.text)}};
        case K::IllegalValue: return agent::RecordingMetadataError{Kinds::IllegalValue{std::string(e.text)}};
        case K::UnknownLabel: return agent::RecordingMetadataError{Kinds::UnknownLabel{}};
        case K::Multipart:
            // The detail is optional, so a multipart error without it is reported as a malformed
            // document.
            if (e.multipart) return agent::RecordingMetadataError{Kinds::Multipart{*e.multipart}};
            return document(D::Malformed);
        case K::MissingPart: return agent::RecordingMetadataError{Kinds::MissingPart{"application/sdp"}};
    }
    return document(D::Malformed);
}

}  // namespace

bool idle(const CallRecord& call) noexcept {
    return !call.pending_local_offer && !call.pending_remote_offer && !call.offer_awaits_ack;
}

Result<void, UaError> set_hold(Agent& agent, CallHandle call, bool hold, Instant now) {
    CallRecord* c = call::find(agent, call);
    if (c == nullptr) return fail(UaError{UaError::NoSuchCall{}});
    if (!c->local_description) return fail(UaError{UaError::NoSession{}});
    // Compared with the state the running exchange leads to, not the present one. While a hold is
    // on its way, a resume is noted as 0, and a second hold request then matches and erases that
    // note, so the last wish wins.
    if (!idle(*c)) {
        // What the running exchange will leave: the pending offer's hold, else the call's.
        const bool settled = c->pending_local_offer ? c->pending_local_offer->hold : c->held_here;
        if (hold == settled) {
            agent.waiting_holds.erase(call);
        } else {
            agent.waiting_holds.insert_or_assign(call, static_cast<std::uint8_t>(hold ? 1 : 0));
        }
        return {};
    }
    // On an idle call this request replaces any older wish, which would otherwise be started later
    // by run_waiting_hold.
    agent.waiting_holds.erase(call);
    if (hold == c->held_here) return {};
    if (auto route = check_can_offer(agent, call); !route) return fail(route.error());
    auto offer = hold_description(*c, hold);
    if (!offer) return fail(UaError{UaError::NoSession{}});
    const auto headers = call::copy_headers(agent, call);
    // The marker is 0x10001 for a hold and 0x10000 for a resume; kind 1 lets retry_change rebuild
    // the offer if it goes stale.
    return send_offer(agent, call, std::move(*offer), (hold ? 1U : 0U) | kPurposeHold, headers, now);
}

void run_waiting_hold(Agent& agent, Instant now) {
    if (agent.waiting_holds.empty()) return;
    // The ready calls are gathered first because set_hold erases from and inserts into
    // waiting_holds, which must not happen while it is being walked.
    std::vector<std::pair<CallHandle, bool>> ready;
    for (const auto& [call, wanted] : agent.waiting_holds) {
        const CallRecord* c = call::find(agent, call);
        if (c != nullptr && idle(*c)) ready.emplace_back(call, wanted != 0);
    }
    for (const auto& [call, wanted] : ready) {
        // Erased before the attempt, not after: if the call is no longer idle, set_hold notes the
        // wish again and that entry must survive.
        agent.waiting_holds.erase(call);
        if (!set_hold(agent, call, wanted, now)) change_failed_without_response(agent, call);
    }
}

// Undoes marker_of: 0x10101 gives hold true, retried true and kind 1. The returned dialog may be
// none, which retry_change reads as no place to send the change.
std::optional<agent::DialogId> set_pending_offer(CallRecord& call, sdp::SessionDescription description,
                                                 std::uint32_t marker) {
    agent::PendingOffer offer;
    offer.description = std::move(description);
    offer.hold = (marker & 0xFF) != 0;
    offer.retried = ((marker >> 8) & 0xFF) != 0;
    offer.stale = false;
    offer.kind = static_cast<std::uint8_t>((marker >> 16) & 0xFF);
    call.pending_local_offer = std::move(offer);
    return call.dialog;
}

void retry_change(Agent& agent, CallHandle call, Instant now) {
    CallRecord* c = call::find(agent, call);
    if (c == nullptr || !c->pending_local_offer) return;
    // The far end's exchange still runs, so the pending offer stays on the record and only its
    // deadline moves, by a newly drawn delay.
    if (c->pending_remote_offer || c->offer_awaits_ack) {
        arm_retry(agent, call, now.saturating_add(glare_delay(agent, call)));
        return;
    }
    // The offer is taken off the record before anything is sent, so the call no longer counts as
    // busy with it. Each path below must send it, put it back, hand it on or report the failure.
    agent::PendingOffer offer = std::move(*c->pending_local_offer);
    c->pending_local_offer.reset();
    if (offer.kind == 2) {
        (void)timers::on_expiry(agent, call, true, now);
        return;
    }
    if (!offer.description) {
        change_failed_without_response(agent, call);
        return;
    }
    sdp::SessionDescription description = std::move(*offer.description);
    if (offer.stale) {
        // The far end's offer was answered meanwhile: a hold is rebuilt from the current
        // description; a media change built on the old one would be out of date.
        std::optional<sdp::SessionDescription> rebuilt;
        // Only kind 1 can be rebuilt, as its whole content is the hold flag. Kind 0 carries a
        // media change supplied from outside, so when stale it ends as a failure event.
        if (offer.kind == 1 && check_can_offer(agent, call)) rebuilt = hold_description(*c, offer.hold);
        if (!rebuilt) {
            change_failed_without_response(agent, call);
            return;
        }
        description = std::move(*rebuilt);
    }
    const auto headers = call::copy_headers(agent, call);
    // The description is passed as a copy because it is still needed below if the request has to
    // wait for a stream transport.
    auto sent = send_offer(agent, call, description, marker_of(offer.hold, true, offer.kind), headers, now);
    if (sent) return;
    if (needs_stream(sent.error())) {
        c = call::find(agent, call);
        if (c == nullptr) return;
        // The old retried flag goes back with the offer, since this attempt did not leave. The
        // record is looked up again first because send_offer worked on the agent in between.
        if (set_pending_offer(*c, std::move(description), marker_of(offer.hold, offer.retried, offer.kind))) {
            transport_wait::enqueue(agent, transport_wait::SessionChange{call});
        }
        return;
    }
    change_failed_without_response(agent, call);
}

void run_due_retries(Agent& agent, Instant now) {
    // Due calls are collected before any is retried: retry_change can arm a new deadline in
    // change_retries, and one at or before now would otherwise keep this loop running.
    std::vector<CallHandle> due;
    while (!agent.change_retries.empty() && agent.change_retries.begin()->first <= now) {
        const auto [at, call] = *agent.change_retries.begin();
        agent.change_retries.erase(agent.change_retries.begin());
        CallRecord* c = call::find(agent, call);
        // The record's retry_at is the valid deadline. An entry left from an earlier arming has
        // another time and is dropped, so a call rearmed from 10 s to 12 s does not run at 10 s.
        if (c == nullptr || c->retry_at != at) continue;
        c->retry_at.reset();
        due.push_back(call);
    }
    for (CallHandle call : due) retry_change(agent, call, now);
}

Result<void, UaError> reoffer(Agent& agent, CallHandle call, std::string_view text, Instant now) {
    auto offer = read_offer(agent, text);
    if (!offer) return fail(offer.error());
    if (auto route = check_can_offer(agent, call); !route) return fail(route.error());
    CallRecord* c = call::find(agent, call);
    raise_version(*c, *offer);
    for (std::size_t i = 0; i < offer->media.size(); ++i) {
        // The directions in the given text are overwritten, so a call held here stays held through
        // a codec change or ICE restart.
        offer->media[i] = sdp::set_direction(std::move(offer->media[i]), wished_direction(*c, i, c->held_here));
    }
    const bool hold = c->held_here;
    const auto headers = call::copy_headers(agent, call);
    // Kind 0 marks a media change, which retry_change reports as failed rather than rebuilds when
    // the far end's offer has overtaken it.
    return send_offer(agent, call, std::move(*offer), marker_of(hold, false, 0), headers, now);
}

Result<void, UaError> reoffer_for_recording(Agent& agent, CallHandle call, std::string_view text, Instant now) {
    auto offer = read_offer(agent, text);
    if (!offer) return fail(offer.error());
    if (auto route = check_can_offer(agent, call); !route) return fail(route.error());
    CallRecord* c = call::find(agent, call);
    raise_version(*c, *offer);
    // The directions are kept as given, so the hold flag is read from them: the marker says hold
    // only if every stream that counts in offer_holds has stopped.
    const bool hold = offer_holds(*c, *offer);
    const auto headers = call::copy_headers(agent, call);
    return send_offer(agent, call, std::move(*offer), marker_of(hold, false, 0), headers, now);
}

Result<void, UaError> update_recording_metadata(Agent& agent, CallHandle call, const RecordingMetadata& metadata,
                                                Instant now) {
    auto document = recording_metadata::write(metadata);
    if (!document) return fail(UaError{UaError::Recording{agent_error(document.error())}});
    CallRecord* c = call::find(agent, call);
    if (c == nullptr) return fail(UaError{UaError::NoSuchCall{}});
    if (!c->recording_metadata) return fail(UaError{UaError::WrongState{c->state}});
    // Stored before the idle check on purpose: with ChangeInProgress the caller gets an error, yet
    // the new document is already on the call. A whole new string is put in place, so a holder of
    // the old pointer keeps unchanged text.
    c->recording_metadata = std::make_shared<const std::string>(std::move(*document));
    if (!idle(*c)) return fail(UaError{UaError::ChangeInProgress{}});
    if (auto route = check_can_offer(agent, call); !route) return fail(route.error());
    auto offer = hold_description(*c, c->held_here);
    if (!offer) return fail(UaError{UaError::NoSession{}});
    const bool hold = c->held_here;
    const auto headers = call::copy_headers(agent, call);
    // Marked as kind 1 though the hold does not change, because the offer is only the current
    // description again and can be rebuilt after a crossing exchange.
    return send_offer(agent, call, std::move(*offer), (hold ? 1U : 0U) | kPurposeHold, headers, now);
}

}  // namespace brenvo::renegotiate

namespace brenvo::call {

Result<void, agent::UaError> hold(agent::Agent& agent, CallHandle call, Instant now) {
    return renegotiate::set_hold(agent, call, true, now);
}

Result<void, agent::UaError> resume(agent::Agent& agent, CallHandle call, Instant now) {
    return renegotiate::set_hold(agent, call, false, now);
}

}  // namespace brenvo::call
