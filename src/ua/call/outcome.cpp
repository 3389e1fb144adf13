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

// Moves the links that name `from` to `to`: `to` takes over `from`'s
// consultation and the transfer it carries out (where it has none of its
// own), and every other call naming `from` names `to`. Only the calls the
// index has naming `from` are read.
void take_place_of(Agent& agent, CallHandle from, CallHandle to) {
    CallRecord* old_call = find(agent, from);
    CallRecord* new_call = find(agent, to);
    if (!old_call || !new_call || from == to) return;
    // The transferor hears how the transfer went from the fork that answered,
    // not a failure from the fork that lost.
    if (old_call->transfer_origin && !new_call->transfer_origin) {
        const std::uint32_t origin = *old_call->transfer_origin;
        new_call->transfer_origin = origin;
        old_call->transfer_origin.reset();
        if (agent::TransferRecord* t = transfer::subscription(agent, origin); t != nullptr && t->linked_call == from) {
            t->linked_call = to;
        }
    }
    for (const CallLink link : {CallLink::ConsultationOf, CallLink::ConsultedBy}) {
        const std::optional<CallHandle> taken = link_of(*old_call, link);
        set_link(agent, from, link, std::nullopt);
        if (!link_of(*new_call, link)) set_link(agent, to, link, taken);
    }
    for (const CallHandle other : calls_naming(agent, from)) {
        if (other == to) continue;
        for (const CallLink link : kCallLinks) {
            if (const CallRecord* c = find(agent, other); c != nullptr && link_of(*c, link) == from) {
                set_link(agent, other, link, to);
            }
        }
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
