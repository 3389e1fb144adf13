/*
 * Sorts the responses to one placed INVITE among the dialogs that answer it, and turns away a 2xx
 * from a dialog that came too late. for_invite_response goes from the INVITE to the call bound to
 * it, then by dialog to that call, a known sibling or a new sibling copied from it.
 * other_fork_answer needs no call: it acknowledges the dialog first and then hangs it up. Both
 * read agent.confirmed_invites, whose entry holds the dialog that won and whether the INVITE
 * carried an offer.
 */
#include "ua/call/fork.h"

#include "core/sdp/parse.h"
#include "core/sdp/write.h"
#include "ua/agent.h"
#include "ua/call/endpoint_events.h"
#include "ua/call/hangup.h"
#include "ua/reason.h"
#include "ua/transport_wait.h"

namespace brenvo::call {
namespace {

// A sibling for a further dialog of the same INVITE: what the call was set up
// with, nothing of its own dialog's life.
CallRecord sibling_of(const CallRecord& call, CallHandle from, agent::DialogId dialog) {
    CallRecord s;
    // Starts at Calling however far the copied call has come, since nothing has yet been heard for
    // the new dialog.
    s.state = agent::CallState::Calling;
    s.incoming = call.incoming;
    s.account = call.account;
    s.call_id = call.call_id;
    s.local_address = call.local_address;
    s.contact = call.contact;
    s.contact_params = call.contact_params;
    s.prefer_temporary_gruu = call.prefer_temporary_gruu;
    s.transport = call.transport;
    s.destination = call.destination;
    s.peer_address = call.peer_address;
    s.keep_all_forks = call.keep_all_forks;
    s.place_request = call.place_request;
    s.headers = call.headers;
    // One INVITE transaction serves all its forks, so a hang-up of a sibling still in Calling
    // cancels the INVITE for the others too.
    s.invite_transaction = call.invite_transaction;
    s.local_cseq = call.local_cseq;
    s.offer_sent = call.offer_sent;
    s.stream_directions = call.stream_directions;
    s.local_description = call.local_description;
    s.session_version = call.session_version;
    s.remote_description = call.remote_description;
    s.held_there = call.held_there;
    s.timer_request = call.timer_request;
    s.session_interval = call.session_interval;
    s.recording_metadata = call.recording_metadata;
    s.identity_header = call.identity_header;
    s.date_header = call.date_header;
    s.dialog = dialog;
    s.forked_from = from;
    return s;
}

// The send failure sits one level down, in `build`, and is looked at only when the kind is Build.
bool needs_stream(const endpoint::AckError& e) {
    return e.kind == endpoint::AckError::Kind::Build && e.build.kind == endpoint::SendError::Kind::NeedsStreamTransport;
}

}  // namespace

std::optional<CallHandle> for_invite_response(Agent& agent, agent::RequestKey invite,
                                              std::optional<agent::DialogId> dialog) {
    if (dialog) {
        if (const auto confirmed = agent.confirmed_invites.find(invite); confirmed != agent.confirmed_invites.end()) {
            // An entry without a dialog, as hand_over_invite leaves for an ended call, equals no
            // dialog, so every response that has one is turned away here.
            if (confirmed->second.dialog != dialog) return std::nullopt;
        }
    }
    const auto bound = agent.calls_by_invite.find(invite);
    if (bound == agent.calls_by_invite.end()) return std::nullopt;
    const CallHandle call = bound->second;
    CallRecord* record = find(agent, call);
    if (!record) return std::nullopt;
    if (!dialog) return call;
    if (const auto known = agent.calls_by_dialog.find(*dialog); known != agent.calls_by_dialog.end()) {
        // A dialog entry counts only while its call exists; otherwise the search goes on and the
        // entry is overwritten below.
        if (agent.calls.count(known->second) != 0) return known->second;
    }
    // The first dialog belongs to the call itself. With a 180 from dialog A and then a 183 from
    // dialog B, the call takes A, and B gets a sibling and a CallForked.
    if (!record->dialog) {
        record->dialog = *dialog;
        agent.calls_by_dialog[*dialog] = call;
        return call;
    }
    const CallHandle sibling = insert(agent, sibling_of(*record, call, *dialog));
    agent.calls_by_dialog[*dialog] = sibling;
    agent.events.push(agent::ev::CallForked{call, sibling});
    return sibling;
}

void other_fork_answer(Agent& agent, const endpoint::event::Established& established, Instant now) {
    const agent::DialogId dialog = established.dialog;
    // A 2xx repeated while its ACK still waits for a stream would otherwise queue a second ACK and
    // send a second BYE.
    if (transport_wait::waits_ack_for(agent, dialog)) return;
    const agent::RequestKey invite{endpoint::TransactionId::Kind::InviteClient, established.invite};
    const auto confirmed = agent.confirmed_invites.find(invite);
    const bool offer_sent = confirmed != agent.confirmed_invites.end() && confirmed->second.offer_sent;
    std::optional<SharedBytes> answer;
    if (!offer_sent) {
        // The 2xx carries the offer, which only the ACK can answer: refuse every
        // stream in it, then hang up (RFC 3261 section 13.2.2.4). A 2xx whose
        // offer does not read cannot be answered at all.
        auto offer = sdp::parse(as_bytes(established.response.body()), agent.description_limits);
        if (!offer) return;
        answer = SharedBytes(as_bytes(refusing_answer(*offer)));
    }
    auto acked = agent.endpoint.send_ack(dialog, answer, now);
    if (!acked) {
        // A failure other than the want of a stream ends the matter here, without a BYE.
        if (!needs_stream(acked.error())) return;
        transport_wait::enqueue(agent, transport_wait::AckDialog{dialog});
    }
    dialog::send_bye(agent, dialog, reason::sip(200, "Call completed elsewhere"), now);
}

}  // namespace brenvo::call
