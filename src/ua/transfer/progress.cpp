/*
 * Takes the transfer layer's share of the endpoint's events and turns the far end's reports on a
 * REFER into agent events. Control enters at on_endpoint_event, which consumes an event by
 * returning nullopt and otherwise returns it for the rest of the pump. A refer NOTIFY is matched
 * to a call through its dialog, and notify_received then answers it and acts on its status. Two
 * marks on the call record carry the state: pending_request while an outcome is awaited,
 * transferor while NOTIFYs are accepted. Both are set by send_refer and cleared here.
 */
#include "ua/transfer/progress.h"

#include <limits>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "core/message/header_text.h"
#include "ua/agent.h"
#include "ua/call/hangup.h"
#include "ua/refer.h"
#include "ua/transfer/notify.h"

namespace brenvo::transfer {
namespace {

namespace event = endpoint::event;
using message::HeaderName;
using Kind = endpoint::TransactionId::Kind;
using Tag = message::Method::Tag;

std::optional<Tag> method_of(const message::RawMessage& request) {
    const auto m = request.method();
    if (!m) return std::nullopt;
    return m->tag;
}

// The next piece of `line` between spaces; empty pieces are skipped.
std::string_view next_piece(std::string_view& line) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const std::size_t end = line.find(' ');
    const std::string_view piece = line.substr(0, end);
    // "SIP/2.0 180 Ringing" gives "SIP/2.0" and leaves " 180 Ringing", whose leading space the
    // next call skips. Without a further space the whole rest is the piece, and the length is used
    // because remove_prefix must not be given npos.
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return piece;
}

// An optional "+" then decimal digits only, fitting in 16 bits.
std::optional<std::uint16_t> status_piece(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after every digit, so value never exceeds 65535 before the multiplication and 32
        // bits cannot overflow. "70000" is refused at its fifth digit.
        if (value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

bool terminated(const message::RawMessage& request) {
    const auto value = message::header_value(request, HeaderName::Tag::SubscriptionState);
    // A NOTIFY without the header counts as not ended, so the marks on the call stay.
    if (!value) return false;
    return ascii::iequals(message::header::trim_lws(message::header::split_params(*value).head), "terminated");
}

// The call whose transferor mark takes this refer NOTIFY, when there is one.
std::optional<agent::CallHandle> transferor_for(const agent::Agent& agent, agent::DialogId dialog,
                                                const message::RawMessage& request) {
    const auto bound = agent.calls_by_dialog.find(dialog);
    if (bound == agent.calls_by_dialog.end()) return std::nullopt;
    const agent::CallRecord* c = call::find(agent, bound->second);
    if (c == nullptr || !c->transferor) return std::nullopt;
    const auto id = refer::event_id(request);
    // Ids are compared only when both sides have one. With a mark of 5, a NOTIFY with id 7 is not
    // taken, while one without an id is.
    if (id && c->transferor->event_id && *id != *c->transferor->event_id) return std::nullopt;
    return bound->second;
}

}  // namespace

std::optional<agent::StatusCode> sipfrag_status(const message::RawMessage& notify) {
    std::string_view line = notify.body();
    if (const std::size_t lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
    const std::string_view version = next_piece(line);
    // Only the prefix counts, in upper case, so the version number itself is not checked. An empty
    // body yields an empty piece and stops here.
    if (version.size() <= 3 || version.substr(0, 4) != "SIP/") return std::nullopt;
    const auto status = status_piece(next_piece(line));
    if (!status || *status < 100 || *status > 699) return std::nullopt;
    return *status;
}

void notify_received(agent::Agent& agent, agent::CallHandle call, agent::SlotHandle transaction,
                     const message::RawMessage& request, Instant now) {
    agent::respond_status(agent, transaction, 200, now);
    agent::CallRecord* c = call::find(agent, call);
    // One transfer has one outcome: TransferDone goes only while this end still waits for it.
    const bool outstanding = c != nullptr && c->pending_request.has_value();
    // Read after outstanding, which must hold the value from before the reset below; otherwise a
    // final NOTIFY that also ends the subscription would never produce TransferDone.
    const bool ended = terminated(request);
    if (ended && c != nullptr) {
        c->pending_request.reset();
        // Without this mark transferor_for no longer matches the call, so a later refer NOTIFY is
        // handed on instead.
        c->transferor.reset();
    }
    const auto status = sipfrag_status(request);
    if (!status) return;
    if (*status < 200) {
        agent.events.push(agent::ev::TransferProgress{call, *status});
        return;
    }
    if (outstanding) agent.events.push(agent::ev::TransferDone{call, *status});
    if (c != nullptr) c->pending_request.reset();
    // The hang-up does not depend on outstanding. If an active NOTIFY says 200 and a terminated
    // one repeats it, the first pushes TransferDone and the second only hangs up. A terminated 486
    // pushes TransferDone and leaves the call up.
    if (ended && *status <= 299) call::hangup_internal(agent, call, now);
}

agent::Passed on_endpoint_event(agent::Agent& agent, agent::EndpointEvent e, Instant now) {
    if (const auto* in = std::get_if<event::IncomingInDialog>(&e)) {
        const auto method = method_of(in->request);
        if (method == Tag::Subscribe && refer::event_is_refer(in->request)) {
            on_subscribe(agent, in->dialog, in->transaction, in->request, now);
            return std::nullopt;
        }
        if (method == Tag::Notify && refer::event_is_refer(in->request)) {
            if (const auto call = transferor_for(agent, in->dialog, in->request)) {
                notify_received(agent, *call, in->transaction, in->request, now);
                return std::nullopt;
            }
        }
        return e;
    }
    if (const auto* r = std::get_if<event::Response>(&e)) {
        // The entry is only looked up, not removed: the TransactionTerminated branch still needs
        // it to find the referral.
        if (agent.referral_notifies.count(agent::RequestKey{Kind::NonInviteClient, r->transaction}) != 0) {
            return std::nullopt;
        }
        return e;
    }
    if (const auto* f = std::get_if<event::RequestFailed>(&e)) {
        if (agent.referral_notifies.count(agent::RequestKey{Kind::NonInviteClient, f->transaction}) != 0) {
            return std::nullopt;
        }
        return e;
    }
    if (const auto* t = std::get_if<event::TransactionTerminated>(&e)) {
        // extract removes the entry but keeps its handle, so the map no longer lists this NOTIFY
        // when forget_referral runs. For a transaction not in the map the node is empty and
        // nothing is forgotten.
        if (auto entry = agent.referral_notifies.extract(t->transaction)) forget_referral(agent, entry.mapped());
        return e;
    }
    return e;
}

}  // namespace brenvo::transfer
