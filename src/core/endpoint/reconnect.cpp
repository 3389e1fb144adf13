// Requests of a dialog whose stream connection ends: RFC 3261 18.1.1 has the
// client transport open a new connection when the old one is closed. The ACK
// of a 2xx (13.2.2.4) and every later request of the dialog (12.2.1.1) go
// again over a new connection to the same place, once, when the old one may
// have lost them, for up to 64*T1 after it first went; one sent while no
// connection is open waits for one. A request that finds none before its
// transaction gives up fails as any request whose transport failed.
//
// Outside a dialog the user agent weighs a loss first: with another located
// target left it fails over (RFC 3263 4.3); with none, the request goes again
// to the same place on a new connection with its Via as it was, branch and
// sent-by, so that the far end's server transaction takes it as a repeat
// (RFC 3261 17.2.3) within the Timer B or F it started with. On the far end's
// side such an INVITE server transaction, still unanswered, outlives its
// connection by 64*T1: the repeat moves it to the connection it came on, and a
// response meanwhile goes over a connection to the source address at the Via's
// sent-by port (RFC 3261 18.2.2), asked for when none is open.
#include <algorithm>

#include "base/ascii.h"
#include "core/endpoint/endpoint.h"
#include "core/message/serialize.h"
#include "core/message/typed.h"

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

// A request still queued for the ended connection `id` leaves the queue: it never went.
void drop_queued(std::deque<QueuedTransmit>& transmits, TransportId id, const RawMessage& request) {
    const auto queued = std::find_if(transmits.begin(), transmits.end(), [&](const QueuedTransmit& q) {
        return q.transport == id && same_bytes(q, request);
    });
    if (queued != transmits.end()) transmits.erase(queued);
}

std::optional<message::header::Via> top_via(const RawMessage& m) {
    message::HeaderElements walk(m, message::HeaderName::Tag::Via);
    const auto first = message::next_header_element(walk);
    if (!first) return std::nullopt;
    auto via = message::header::parse_via(*first);
    if (!via) return std::nullopt;
    return *via;
}

std::uint16_t default_port(Protocol p) noexcept { return p == Protocol::Tls ? 5061 : 5060; }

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
        drop_queued(transmits_, id, r.message);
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
    const bool server_asked = std::any_of(servers_awaiting_.begin(), servers_awaiting_.end(), [&](const auto& w) {
        return w.second.first == protocol && w.second.second == address;
    });
    if (!asked && !server_asked) push_event(event::TransportWanted{protocol, address, size, datagram_limit()});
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
        if (!r.keep_via) {
            const std::string via = via_value(id, protocol, entry->local, "");
            auto rewritten = with_sent_by(r.message, via);
            if (!rewritten) continue;
            r.message = std::move(*rewritten);
        }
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
        // Outside a dialog, a loss of this connection is the user agent's to weigh again.
        if (r.keep_via) continue;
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

// ---- requests outside a dialog ---------------------------------------------------------------

Result<TransactionId, SendError> Endpoint::retry_on_new_connection(const TransactionId& id, Instant now) {
    set_now(now);
    const auto lost = reconnectable_.find(id);
    if (lost == reconnectable_.end()) return fail(SendError::of(SendError::Kind::UnknownTransport));
    const Instant deadline = lost->second;
    reconnectable_.erase(lost);
    if (deadline <= now) return fail(SendError::of(SendError::Kind::UnknownTransport));
    const auto info = failover_candidates_.info(id);
    if (!info) return fail(SendError::of(SendError::Kind::UnknownTransport));
    if (info->is_invite && call_count() >= config_.max_dialogs) {
        return fail(SendError::limit_reached(config_.max_dialogs));
    }
    auto candidate = failover_candidates_.take(id);
    const RawMessage request = candidate->request;
    const Destination destination = candidate->destination;
    // Still queued for the ended connection, it never went: only the retry goes.
    drop_queued(transmits_, destination.transport, request);
    auto started =
        info->is_invite ? start_invite_client(request, destination) : start_non_invite_client(request, destination);
    if (!started) return fail(SendError::not_keyable(started.error()));
    const TransactionId again = started->id;
    // Its Timer B or F runs on from the first send; it is already on a stream, so nothing else runs.
    if (info->is_invite) {
        if (auto* t = invite_clients_.resolve(again.slot)) t->timer_b = deadline;
        const bool tls = destination.protocol == Protocol::Tls || destination.protocol == Protocol::Wss;
        new_invite_dialog_set(again.slot, request, tls);
    } else if (auto* t = non_invite_clients_.resolve(again.slot)) {
        t->timer_f = deadline;
    }
    DialogRequest waiting{request, destination, again, now, true};
    waiting.keep_via = true;
    await_connection(std::move(waiting));
    return again;
}

bool Endpoint::sent_by_of_carried_request(const RawMessage& response, TransportId transport_id) const {
    const auto key = transaction::client_key_of_response(response);
    if (!key) return false;
    const auto id = find_client(*key);
    if (!id) return false;
    const RawMessage* request = nullptr;
    const Destination* destination = nullptr;
    if (id->kind == Kind::InviteClient) {
        if (const auto* t = invite_clients_.resolve(id->slot)) {
            request = &t->request;
            destination = &t->destination;
        }
    } else if (const auto* t = non_invite_clients_.resolve(id->slot)) {
        request = &t->request;
        destination = &t->destination;
    }
    if (!request || destination->transport != transport_id || !is_stream_protocol(destination->protocol)) return false;
    const auto ours = top_via(*request);
    const auto theirs = top_via(response);
    if (!ours || !theirs) return false;
    return ascii::iequals(ours->transport, theirs->transport) &&
           ascii::iequals(uri::host_text(ours->host), uri::host_text(theirs->host)) &&
           ours->port.value_or(default_port(destination->protocol)) ==
               theirs->port.value_or(default_port(destination->protocol));
}

// ---- INVITE server transactions whose connection ended ------------------------------------------

void Endpoint::keep_unanswered_server(SlotHandle invite_server) {
    const auto* t = invite_servers_.resolve(invite_server);
    if (!t || reconnect_waits_.count(invite_server) != 0) return;
    const Instant now = now_.value_or(Instant());
    const EndpointTimer wait{EndpointTimer::Kind::ReconnectWait, invite_server.index, invite_server.generation};
    reconnect_waits_[invite_server] = schedule_timer(now.saturating_add(t->timers.t1.saturating_mul(64)), wait);
}

void Endpoint::reconnect_wait_fired(SlotHandle invite_server) {
    reconnect_waits_.erase(invite_server);
    const auto* t = invite_servers_.resolve(invite_server);
    // Answered meanwhile, its own timers bound it; moved, it has a connection again.
    if (!t || t->state != transaction::InviteServerState::Proceeding || transport(t->destination.transport)) return;
    servers_awaiting_.erase(invite_server);
    fail_with_transport(TransactionId{Kind::InviteServer, invite_server});
}

bool Endpoint::move_server_transaction(const TransactionId& id, const Destination& arrived) {
    if (!is_stream_protocol(arrived.protocol)) return false;
    Destination* current = nullptr;
    if (id.kind == Kind::InviteServer) {
        if (auto* t = invite_servers_.resolve(id.slot)) current = &t->destination;
    } else if (id.kind == Kind::NonInviteServer) {
        if (auto* t = non_invite_servers_.resolve(id.slot)) current = &t->destination;
    }
    if (!current || current->protocol != arrived.protocol || current->transport == arrived.transport ||
        transport(current->transport) || current->address.ip() != arrived.address.ip()) {
        return false;
    }
    // Its responses are still built from the request that started it, with that request's source.
    const std::optional<SocketAddress> source = current->request_source;
    *current = arrived;
    current->request_source = source;
    if (id.kind == Kind::InviteServer) {
        if (const auto wait = reconnect_waits_.find(id.slot); wait != reconnect_waits_.end()) {
            cancel_timer(wait->second);
            reconnect_waits_.erase(wait);
        }
        servers_awaiting_.erase(id.slot);
    }
    return true;
}

Destination Endpoint::reply_destination_of(SlotHandle invite_server) {
    auto* t = invite_servers_.resolve(invite_server);
    if (!t) return Destination{};
    Destination& d = t->destination;
    if (!is_stream_protocol(d.protocol) || transport(d.transport)) return d;
    const auto via = top_via(t->request);
    const SocketAddress at(d.address.ip(), via && via->port ? *via->port : default_port(d.protocol),
                           d.address.scope_id());
    for (const SocketAddress& to : {at, d.address}) {
        if (const auto other = find_transport(d.protocol, to)) {
            d.transport = *other;
            d.address = to;
            servers_awaiting_.erase(invite_server);
            return d;
        }
    }
    if (servers_awaiting_.count(invite_server) == 0) {
        const bool asked =
            std::any_of(servers_awaiting_.begin(), servers_awaiting_.end(),
                        [&](const auto& w) { return w.second.first == d.protocol && w.second.second == at; }) ||
            std::any_of(awaiting_connection_.begin(), awaiting_connection_.end(), [&](const DialogRequest& r) {
                return r.destination.protocol == d.protocol && r.destination.address == at;
            });
        if (servers_awaiting_.size() >= kDialogRequestsKept) servers_awaiting_.erase(servers_awaiting_.begin());
        servers_awaiting_[invite_server] = {d.protocol, at};
        const std::size_t size = t->last_response ? t->last_response->bytes().size() : 0;
        if (!asked) push_event(event::TransportWanted{d.protocol, at, size, datagram_limit()});
    }
    return d;
}

void Endpoint::release_waiting_servers(TransportId id, Protocol protocol, const std::optional<SocketAddress>& remote) {
    if (servers_awaiting_.empty()) return;
    std::vector<std::pair<SlotHandle, SocketAddress>> going;
    for (const auto& [slot, wanted] : servers_awaiting_) {
        if (wanted.first == protocol && (!remote || wanted.second == *remote)) going.emplace_back(slot, wanted.second);
    }
    for (const auto& [slot, address] : going) {
        servers_awaiting_.erase(slot);
        auto* t = invite_servers_.resolve(slot);
        if (!t || t->state == transaction::InviteServerState::Terminated) continue;
        t->destination.transport = id;
        t->destination.address = address;
        t->destination.source.reset();
        if (const auto wait = reconnect_waits_.find(slot); wait != reconnect_waits_.end()) {
            cancel_timer(wait->second);
            reconnect_waits_.erase(wait);
        }
        if (!t->last_response) continue;
        const RawMessage response = *t->last_response;
        const Destination to = t->destination;
        transmit(TransactionOutput::send(response), to, TransactionId{Kind::InviteServer, slot}, true);
    }
}

}  // namespace brenvo::endpoint
