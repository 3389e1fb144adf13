// Requests of a dialog whose stream connection ends: RFC 3261 18.1.1 has the
// client transport open a new connection when the old one is closed. The ACK
// of a 2xx (13.2.2.4) and every later request of the dialog (12.2.1.1) go
// again over a new connection to the same place, once, when the old one may
// have lost them, for up to 64*T1 after it first went; one sent while no
// connection is open waits for one. A request that finds none before its
// transaction gives up fails as any request whose transport failed.
#include <algorithm>

#include "core/endpoint/endpoint.h"
#include "core/message/serialize.h"

namespace brenvo::endpoint {

namespace {

using Kind = TransactionId::Kind;

// The request with its first Via's sent-by taken from `via`, its parameters (the branch first) kept.
std::optional<RawMessage> with_sent_by(const RawMessage& request, std::string_view via) {
    message::HeaderCursor cursor;
    const auto line = message::find_header(request, cursor, message::HeaderName(message::HeaderName::Tag::Via));
    if (!line) return std::nullopt;
    const std::string_view old = line->value;
    const auto old_params = old.find(';');
    const auto new_params = via.find(';');
    if (old_params == std::string_view::npos || new_params == std::string_view::npos) return std::nullopt;
    const std::string_view text = as_text(request.bytes());
    const auto start = static_cast<std::size_t>(old.data() - text.data());
    if (start > text.size()) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() + via.size());
    bytes.append(text.substr(0, start));
    bytes.append(via.substr(0, new_params));
    bytes.append(text.substr(start + old_params));
    auto parsed = builder::reparse_built(bytes);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

bool same_bytes(const QueuedTransmit& q, const RawMessage& m) {
    const ByteView b = m.bytes();
    return q.bytes && std::equal(q.bytes->begin(), q.bytes->end(), b.begin(), b.end());
}

}  // namespace

std::optional<Destination> Endpoint::live_destination(const Destination& destination) const {
    if (transport(destination.transport)) return destination;
    if (!is_stream_protocol(destination.protocol)) return std::nullopt;
    const auto other = find_transport(destination.protocol, destination.address);
    if (!other) return std::nullopt;
    Destination moved = destination;
    moved.transport = *other;
    return moved;
}

void Endpoint::queue_dialog_request(const RawMessage& message, const Destination& destination,
                                    std::optional<TransactionId> transaction) {
    const Instant now = now_.value_or(Instant());
    if (!transport(destination.transport) && is_stream_protocol(destination.protocol)) {
        // Its request.sent decision is taken when it goes.
        await_connection(DialogRequest{message, destination, transaction, now, true});
        return;
    }
    queue_outgoing(message, destination);
    if (!is_stream_protocol(destination.protocol)) return;
    if (dialog_requests_.size() >= kDialogRequestsKept) dialog_requests_.pop_front();
    dialog_requests_.push_back(DialogRequest{message, destination, transaction, now, false});
}

bool Endpoint::may_be_lost(const DialogRequest& request, Instant now) const {
    if (!request.transaction) return now.saturating_sub(config_.timers.t1.saturating_mul(64)) <= request.since;
    const TransactionId& id = *request.transaction;
    if (id.kind == Kind::InviteClient) {
        const auto* t = invite_clients_.resolve(id.slot);
        return t && t->state == transaction::InviteClientState::Calling;
    }
    const auto* t = non_invite_clients_.resolve(id.slot);
    return t && t->state == transaction::NonInviteClientState::Trying;
}

void Endpoint::carry_dialog_requests(TransportId id) {
    const Instant now = now_.value_or(Instant());
    std::deque<DialogRequest> kept;
    std::vector<DialogRequest> carried;
    const Instant stale = now.saturating_sub(config_.timers.t1.saturating_mul(64));
    // A stream delivers in order: an ACK handed to the connection before a request
    // the far end has answered over it reached the far end too. The deque is in the
    // order the requests were queued, so the walk from the back sees each answered
    // request before the ACKs sent ahead of it.
    std::vector<bool> delivered(dialog_requests_.size(), false);
    bool answered_after = false;
    for (std::size_t i = dialog_requests_.size(); i-- > 0;) {
        const DialogRequest& r = dialog_requests_[i];
        if (r.destination.transport != id) continue;
        if (r.transaction) {
            if (!may_be_lost(r, now)) answered_after = true;
        } else {
            delivered[i] = answered_after;
        }
    }
    for (std::size_t i = 0; i < dialog_requests_.size(); ++i) {
        DialogRequest& r = dialog_requests_[i];
        if (delivered[i] || !may_be_lost(r, now)) continue;
        if (r.destination.transport != id) {
            kept.push_back(std::move(r));
        } else if (!r.carried || r.since >= stale) {
            carried.push_back(std::move(r));
        }
        // Carried for 64*T1 since it first went, it fails with this connection as any request does.
    }
    dialog_requests_ = std::move(kept);
    for (DialogRequest& r : carried) {
        // Still queued, it never went: it leaves the queue to go on the new connection instead.
        const auto queued = std::find_if(transmits_.begin(), transmits_.end(), [&](const QueuedTransmit& q) {
            return q.transport == id && same_bytes(q, r.message);
        });
        if (queued != transmits_.end()) transmits_.erase(queued);
        r.carried = true;
        await_connection(std::move(r));
    }
}

void Endpoint::await_connection(DialogRequest request) {
    const Destination& d = request.destination;
    const bool asked = std::any_of(awaiting_connection_.begin(), awaiting_connection_.end(), [&](const auto& w) {
        return w.destination.protocol == d.protocol && w.destination.address == d.address;
    });
    if (awaiting_connection_.size() >= kDialogRequestsKept) {
        diag::DiagnosticEntry e;
        e.kind = diag::DecisionKind::FailureTransport;
        e.address = awaiting_connection_.front().destination.address;
        e.protocol = awaiting_connection_.front().destination.protocol;
        record_general(std::move(e));
        awaiting_connection_.pop_front();
    }
    const Protocol protocol = d.protocol;
    const SocketAddress address = d.address;
    const std::size_t size = request.message.bytes().size();
    awaiting_connection_.push_back(std::move(request));
    if (const auto other = find_transport(protocol, address)) {
        release_awaiting(*other, protocol, address);
        return;
    }
    if (!asked) push_event(event::TransportWanted{protocol, address, size, datagram_limit()});
}

void Endpoint::release_awaiting(TransportId id, Protocol protocol, const std::optional<SocketAddress>& remote) {
    const TransportEntry* entry = transport(id);
    if (!entry || awaiting_connection_.empty()) return;
    const Instant now = now_.value_or(Instant());
    std::deque<DialogRequest> left;
    std::vector<DialogRequest> going;
    for (DialogRequest& r : awaiting_connection_) {
        if (r.destination.protocol != protocol || (remote && r.destination.address != *remote)) {
            left.push_back(std::move(r));
        } else {
            going.push_back(std::move(r));
        }
    }
    awaiting_connection_ = std::move(left);
    for (DialogRequest& r : going) {
        // An ACK waits as long as the far end waits for it; a transaction's request, as long as its transaction.
        if (!r.transaction && now.saturating_sub(config_.timers.t1.saturating_mul(64)) > r.since) continue;
        const std::string via = via_value(id, protocol, entry->local, "");
        auto rewritten = with_sent_by(r.message, via);
        if (!rewritten) continue;
        r.message = std::move(*rewritten);
        r.destination.transport = id;
        r.destination.source.reset();
        if (r.transaction) {
            const TransactionId& t = *r.transaction;
            auto update = [&](auto* record) {
                if (!record) return false;
                record->request = r.message;
                record->destination = r.destination;
                return true;
            };
            const bool live = t.kind == Kind::InviteClient ? update(invite_clients_.resolve(t.slot))
                                                           : update(non_invite_clients_.resolve(t.slot));
            if (!live || !may_be_lost(r, now)) continue;
            if (t.kind == Kind::InviteClient) {
                if (auto found = reinvites_.find(t.slot); found != reinvites_.end()) found->second.request = r.message;
            }
        }
        queue_outgoing(r.message, r.destination);
        if (dialog_requests_.size() >= kDialogRequestsKept) dialog_requests_.pop_front();
        dialog_requests_.push_back(std::move(r));
    }
}

bool Endpoint::forget_awaiting(const TransactionId& id, bool answered) {
    const auto before = awaiting_connection_.size();
    std::erase_if(awaiting_connection_, [&](const DialogRequest& r) { return r.transaction == id; });
    const auto own = std::find_if(dialog_requests_.begin(), dialog_requests_.end(),
                                  [&](const DialogRequest& r) { return r.transaction == id; });
    if (own != dialog_requests_.end()) {
        if (answered) {
            // A stream delivers in order: the ACKs handed to this connection before
            // the request the far end answered reached it too.
            const TransportId transport = own->destination.transport;
            const auto first_after = std::remove_if(dialog_requests_.begin(), own, [&](const DialogRequest& r) {
                return !r.transaction && r.destination.transport == transport;
            });
            dialog_requests_.erase(first_after, own);
        }
        std::erase_if(dialog_requests_, [&](const DialogRequest& r) { return r.transaction == id; });
    }
    return awaiting_connection_.size() != before;
}

}  // namespace brenvo::endpoint
