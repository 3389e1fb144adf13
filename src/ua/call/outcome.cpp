#include "ua/call/outcome.h"

#include <vector>

#include "core/sdp/parse.h"
#include "ua/agent.h"
#include "ua/call/endpoint_events.h"
#include "ua/call/hangup.h"
#include "ua/timers.h"
#include "ua/transfer/notify.h"
#include "ua/transport_wait.h"

namespace brenvo::call {
namespace {

bool needs_stream(const endpoint::AckError& e) {
    return e.kind == endpoint::AckError::Kind::Build && e.build.kind == endpoint::SendError::Kind::NeedsStreamTransport;
}

// Moves the links that name `from` to `to`.
void take_place_of(Agent& agent, CallHandle from, CallHandle to) {
    CallRecord* old_call = find(agent, from);
    CallRecord* new_call = find(agent, to);
    if (!old_call || !new_call) return;
    if (!new_call->consultation_of) new_call->consultation_of = old_call->consultation_of;
    if (!new_call->consulted_by) new_call->consulted_by = old_call->consulted_by;
    old_call->consultation_of.reset();
    old_call->consulted_by.reset();
    for (auto& [handle, record] : agent.calls) {
        if (handle == to) continue;
        if (record.consultation_of == from) record.consultation_of = to;
        if (record.consulted_by == from) record.consulted_by = to;
        if (record.replaced_call == from) record.replaced_call = to;
    }
}

}  // namespace

void link_replacement(Agent& agent, CallHandle call, agent::RequestKey invite, agent::DialogId dialog,
                      bool offer_sent) {
    agent.confirmed_invites.insert_or_assign(invite, agent::ConfirmedInvite{dialog, offer_sent});
    const CallRecord* c = find(agent, call);
    if (!c) return;
    // A sibling that answers first stands in for the call it was forked from.
    std::optional<CallHandle> replaced = c->replaced_call ? c->replaced_call : c->forked_from;
    if (!replaced) return;
    agent.calls_by_invite.insert_or_assign(invite, call);
    take_place_of(agent, *replaced, call);
}

void confirm_outgoing(Agent& agent, CallHandle call, agent::DialogId dialog, const RawMessage& ok, Instant now) {
    if (transport_wait::waits_ack_for(agent, dialog)) return;
    CallRecord* c = find(agent, call);
    if (!c || c->established) return;
    if (!c->dialog) {
        c->dialog = dialog;
        agent.calls_by_dialog[dialog] = call;
    }

    bool hang_up = false;
    bool end_other_forks = false;
    bool crossed_cancel = c->cancel_sent;
    if (!crossed_cancel && c->invite_transaction) {
        if (const auto bound = agent.calls_by_invite.find(*c->invite_transaction); bound != agent.calls_by_invite.end()) {
            const CallRecord* owner = find(agent, bound->second);
            crossed_cancel = owner && owner->cancel_sent;
        }
    }
    if (crossed_cancel) {
        if (c->invite_transaction && agent.confirmed_invites.count(*c->invite_transaction) == 0) {
            agent.confirmed_invites.emplace(*c->invite_transaction, agent::ConfirmedInvite{dialog, c->offer_sent});
        }
        hang_up = true;
    } else if (c->invite_transaction && !c->keep_all_forks) {
        link_replacement(agent, call, *c->invite_transaction, dialog, c->offer_sent);
        end_other_forks = true;
    }

    take_remote_description(agent, call, ok);
    c = find(agent, call);
    if (!c) return;

    // The ACK carries no body when the INVITE carried the offer. When the 2xx
    // carries it, the application answers in the ACK later, unless the call is
    // hung up at once: then every stream of the offer is refused in the ACK.
    bool acknowledged = false;
    std::optional<SharedBytes> body;
    bool send = c->offer_sent;
    if (!c->offer_sent && hang_up) {
        if (auto offer = sdp::parse(as_bytes(ok.body()), agent.description_limits)) {
            body = SharedBytes(as_bytes(refusing_answer(*offer)));
            send = true;
        }
    }
    if (send) {
        auto acked = agent.endpoint.send_ack(dialog, body, now);
        if (acked) {
            acknowledged = true;
        } else if (needs_stream(acked.error())) {
            transport_wait::enqueue(agent, transport_wait::AckDialog{dialog});
            acknowledged = true;
        }
    }
    c->established = acknowledged;
    c->state = c->consultation_of ? agent::CallState::Consulting : agent::CallState::Confirmed;
    timers::on_confirm(agent, call, ok, now);
    c = find(agent, call);
    const std::optional<agent::RequestKey> invite = c->invite_transaction;
    // The application is asked for an answer only when the 2xx carries an offer
    // that no ACK has answered yet.
    agent.events.push(agent::ev::CallConfirmed{call, message::to_shared(ok), !c->offer_sent && !acknowledged});
    transfer::report_progress(agent, call, 200, now);

    if (end_other_forks && invite) {
        for (const CallHandle other : calls_of_invite(agent, *invite)) {
            if (other != call) end(agent, other, agent::CallEndCause::ForkLost, std::nullopt, std::nullopt, now);
        }
    }
    if (hang_up) hangup_internal(agent, call, now);
}

}  // namespace brenvo::call
