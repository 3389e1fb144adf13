/*
 * Runs a client WebSocket on each bound WS or WSS transport: start queues the Upgrade request,
 * on_stream checks the answer and then reads frames, and on_timer enforces the deadlines. Results
 * wait in two queues, frames_ for the wire and deliveries_ for the agent, until popped. A
 * transport is in connections_ while its WebSocket lives and in ended_ afterwards, which tells
 * outgoing whether to frame, keep back, drop or pass an item. connection_down destroys the
 * Connection, so code holding a reference to it must queue its last frame before the call and
 * return after it.
 */
#include "ua/websocket/connection.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "ua/contact_uri.h"
#include "ua/websocket/handshake.h"

namespace brenvo::websocket {

namespace {

// Asked for when no matching account names a resource of its own.
constexpr std::string_view kDefaultResource = "/ws";

std::string_view state_name(ConnectionState s) noexcept {
    switch (s) {
        case ConnectionState::HandshakePending: return "HandshakePending";
        case ConnectionState::Open: return "Open";
    }
    return "?";
}

SharedBuffer share(std::vector<std::uint8_t>&& bytes) {
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace

// While a pong is awaited the earlier of the two times counts. A ping sent at 100 s sets next_ping
// to 125 s and pong_deadline to 110 s, so the connection is due at 110 s; once the pong has come,
// at 125 s.
Instant Connection::due() const noexcept {
    switch (state) {
        case ConnectionState::HandshakePending: return handshake_deadline;
        case ConnectionState::Open: return pong_deadline && *pong_deadline < next_ping ? *pong_deadline : next_ping;
    }
    return next_ping;
}

std::string Connection::debug() const {
    return fmt::format(
        "WebSocketConnection {{ host_name: {}, remote: {}, local: {}, state: {}, pending_writes: {}, next_ping: {}, "
        "pong_deadline: {} }}",
        host_name, remote, local, state_name(state), pending_writes.size(), next_ping.debug(),
        pong_deadline ? pong_deadline->debug() : std::string("none"));
}

std::optional<std::string> contact_on_connection(std::string_view contact_uri, const Connection& connection,
                                                 bool by_server) {
    const auto hp = contact_uri::locate(contact_uri);
    if (!hp) return std::nullopt;
    // An account matched by its flow transport alone moves only if its contact names our local
    // address. A contact with another IP literal moves only for an account matched by server, and
    // one with a domain name that isn't our address stays.
    if (!contact_uri::names_address(*hp, connection.local) && !(by_server && hp->ip)) return std::nullopt;
    // Empty when the URI already has a transport parameter, so that no second one is added.
    const std::string_view transport = hp->has_transport_param          ? std::string_view()
                                       : connection.protocol == Protocol::Wss ? std::string_view(";transport=wss")
                                                                           : std::string_view(";transport=ws");
    return contact_uri::replace_host_port(contact_uri, *hp, connection.host_name, transport);
}

InputOutcome Layer::on_input(const ua::TransportInput& input, Instant now, endpoint::Endpoint& endpoint,
                             std::span<const AccountTarget> accounts) {
    struct Visit {
        Layer& layer;
        Instant now;
        endpoint::Endpoint& endpoint;
        std::span<const AccountTarget> accounts;

        InputOutcome operator()(const ua::input::Datagram&) const { return InputOutcome::Pass; }
        InputOutcome operator()(const ua::input::Stream& s) const {
            const auto it = layer.connections_.find(s.transport);
            // Bytes of a transport without a live WebSocket belong to the ordinary stream path.
            if (it == layer.connections_.end()) return InputOutcome::Pass;
            layer.on_stream(s.transport, it->second, s.data, now);
            return InputOutcome::Handled;
        }
        InputOutcome operator()(const ua::input::Closed& c) const { return drop(c.transport); }
        InputOutcome operator()(const ua::input::Failed& f) const { return drop(f.transport); }
        InputOutcome operator()(const ua::input::Bound& b) const {
            // A bind replaces whatever the transport carried before. Clearing ended_ lets items
            // flow again, and members_ is cleared for other protocols too, so that last_members
            // never shows the accounts of an earlier bind.
            layer.connections_.erase(b.transport);
            layer.ended_.erase(b.transport);
            layer.members_.clear();
            if ((b.protocol == Protocol::Ws || b.protocol == Protocol::Wss) && b.remote) {
                layer.start(b, now, endpoint, accounts);
            }
            return InputOutcome::Pass;
        }
        InputOutcome drop(TransportId t) const {
            // The mark is set only if a WebSocket was there, so the close of an ordinary transport
            // doesn't make outgoing drop later items. No Ended is queued, because the passed input
            // itself reports the end.
            if (layer.connections_.erase(t) != 0) layer.ended_.insert(t);
            return InputOutcome::Pass;
        }
    };
    return std::visit(Visit{*this, now, endpoint, accounts}, input);
}

// Gives a server address the same name again on a reconnect, as long as it is remembered.
// host_names_ and host_name_order_ hold the same addresses and must change together. A hit doesn't
// renew an entry: with 256 names held, a new address pushes out the one added first, even if it
// was used a moment ago.
const std::string& Layer::host_name(const SocketAddress& remote, MaskGenerator& masks) {
    if (const auto it = host_names_.find(remote); it != host_names_.end()) return it->second;
    if (host_names_.size() >= kMaxHostNames) {
        host_names_.erase(host_name_order_.front());
        host_name_order_.pop_front();
    }
    host_name_order_.push_back(remote);
    return host_names_.emplace(remote, host_name_from(masks.draw())).first->second;
}

void Layer::start(const ua::input::Bound& bound, Instant now, endpoint::Endpoint& endpoint,
                  std::span<const AccountTarget> accounts) {
    const SocketAddress remote = *bound.remote;
    Connection c;
    // Must come before host_name and key_from, which both draw from this generator. Host name,
    // handshake key and frame masks come from successive counter values of one seed.
    c.masks = MaskGenerator(endpoint.new_identifier());
    c.host_name = host_name(remote, c.masks);
    c.remote = remote;
    c.local = bound.local;
    c.protocol = bound.protocol;

    // The first account on this connection decides the Host and the resource.
    std::string host = remote.to_string();
    std::string resource(kDefaultResource);
    bool decided = false;
    for (const AccountTarget& a : accounts) {
        const bool by_transport = a.flow_transport && *a.flow_transport == bound.transport;
        const bool by_server = a.stream_protocol && *a.stream_protocol == bound.protocol && a.server && *a.server == remote;
        if (!by_transport && !by_server) continue;
        // Members are collected even after the Host is decided, because the contact of each of
        // them may have to move to this connection.
        members_.push_back(Member{a.account, by_server});
        if (decided) continue;
        decided = true;
        // The Host and resource come from the same account: if the first match sets only a Host,
        // the resource stays "/ws", even when a later match names one.
        if (a.websocket_host) host = *a.websocket_host;
        if (a.websocket_resource) resource = *a.websocket_resource;
    }

    const std::string key = key_from(c.masks.draw());
    // Computed before the request leaves, and kept until the answer is checked against it.
    c.expected_accept = accept_for_key(key);
    std::string request = upgrade_request(resource, host, key);

    // From here last_end tells nothing about the previous WebSocket on this transport.
    ends_.erase(bound.transport);
    // While the handshake is pending, due looks at this deadline alone; next_ping starts to count
    // when the connection opens.
    c.handshake_deadline = now.saturating_add(kHandshakeWait);
    c.next_ping = now.saturating_add(kPingInterval);
    frames_.push_back(QueuedTransmit{remote, std::nullopt, share(std::vector<std::uint8_t>(request.begin(), request.end())),
                                     bound.transport, bound.protocol});
    connections_.insert_or_assign(bound.transport, std::move(c));
}

// The answer may arrive in pieces, so bytes gather in answer_buffer until its head is complete.
// May destroy c through connection_down, so the caller must not use the reference afterwards.
void Layer::on_stream(TransportId transport, Connection& c, ByteView bytes, Instant now) {
    if (c.state == ConnectionState::Open) {
        c.reader.feed(bytes);
        read_frames(transport, c, now);
        return;
    }
    c.answer_buffer.insert(c.answer_buffer.end(), bytes.begin(), bytes.end());
    auto head = find_answer_head(ByteView(c.answer_buffer));
    if (!head) {
        connection_down(transport, "the WebSocket handshake failed: " + head.error(), TransportFailureKind::Other);
        return;
    }
    // The head is still incomplete; the next Stream input continues from the buffer, and the
    // handshake deadline keeps running.
    if (!*head) return;
    const std::size_t head_len = **head;
    if (auto checked = check_answer(ByteView(c.answer_buffer.data(), head_len), c.expected_accept); !checked) {
        connection_down(transport, "the WebSocket handshake failed: " + checked.error(), TransportFailureKind::Other);
        return;
    }
    // The server may send frames right behind its answer, in the same read. With a head of 150
    // bytes in a buffer of 180, the last 30 are copied out here, before the buffer is released,
    // and go to the frame reader below.
    std::vector<std::uint8_t> rest(c.answer_buffer.begin() + static_cast<std::ptrdiff_t>(head_len),
                                   c.answer_buffer.end());
    c.answer_buffer = {};
    c.expected_accept.clear();
    c.state = ConnectionState::Open;
    c.next_ping = now.saturating_add(kPingInterval);
    // Messages held back during the handshake go out first, in the order they were sent, before
    // replies to frames that came with the answer.
    std::vector<SharedBuffer> pending = std::move(c.pending_writes);
    c.pending_writes.clear();
    for (const SharedBuffer& message : pending) {
        // A null buffer becomes a frame with an empty payload.
        const ByteView payload = message ? ByteView(*message) : ByteView();
        queue_frame(transport, c, utf8::is_valid(payload) ? Opcode::Text : Opcode::Binary, payload, now);
    }
    c.reader.feed(ByteView(rest));
    // Has to be the last step, since a Close or a broken frame in the rest destroys c.
    read_frames(transport, c, now);
}

// Puts the layer's own frames, and the messages held back, on frames_ already masked. They must
// not pass through outgoing as well, which would frame them a second time. Any frame sent shows
// activity, so the next ping moves to 25 s from now.
void Layer::queue_frame(TransportId transport, Connection& c, Opcode opcode, ByteView payload, Instant now) {
    frames_.push_back(QueuedTransmit{c.remote, std::nullopt, share(client_frame(opcode, payload, c.masks.next_key())),
                                     transport, c.protocol});
    c.next_ping = now.saturating_add(kPingInterval);
}

// Takes items until the reader needs more bytes or the connection ends. One read can hold several
// messages, and stopping after the first would leave the others waiting for the next input.
void Layer::read_frames(TransportId transport, Connection& c, Instant now) {
    for (;;) {
        auto item = c.reader.next();
        if (!item) {
            const FrameError error = item.error();
            const std::uint16_t code = error.close_code();
            // Close codes travel high byte first: 1002 is 0x03EA and is sent as 0x03, 0xEA.
            const std::uint8_t body[2] = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
            queue_frame(transport, c, Opcode::Close, ByteView(body, 2), now);
            connection_down(transport, "the server broke the WebSocket protocol: " + error.message(),
                            TransportFailureKind::Other);
            return;
        }
        if (!*item) return;
        ReadItem& read = **item;
        if (auto* message = std::get_if<DataMessage>(&read)) {
            deliveries_.push_back(delivered::Message{transport, c.remote, c.local, std::move(message->payload)});
        } else if (auto* ping = std::get_if<PingFrame>(&read)) {
            queue_frame(transport, c, Opcode::Pong, ByteView(ping->payload), now);
        } else if (std::holds_alternative<PongFrame>(read)) {
            // Any pong ends the wait; its payload is not compared with the ping's.
            c.pong_deadline.reset();
        } else if (auto* close = std::get_if<CloseFrame>(&read)) {
            std::vector<std::uint8_t> body;
            std::string text = "the server closed the WebSocket (";
            if (close->code) {
                // The answering Close repeats the server's code without the reason, and has an
                // empty body if the server gave none. The recorded text reads, for example, "the
                // server closed the WebSocket (1000: bye)" or "(no code)".
                body = {static_cast<std::uint8_t>(*close->code >> 8), static_cast<std::uint8_t>(*close->code)};
                text += std::to_string(*close->code);
            } else {
                text += "no code";
            }
            if (!close->reason.empty()) text += ": " + close->reason;
            text += ")";
            queue_frame(transport, c, Opcode::Close, ByteView(body), now);
            // The kind Closed makes hand_on report a Closed input; the other kinds lead to Failed.
            connection_down(transport, std::move(text), TransportFailureKind::Closed);
            return;
        }
    }
}

void Layer::on_timer(Instant now) {
    // The ids are collected first because connection_down erases from connections_, which would
    // break the iteration above.
    std::vector<TransportId> due;
    for (const auto& [transport, c] : connections_) {
        if (c.due() <= now) due.push_back(transport);
    }
    for (TransportId transport : due) {
        const auto it = connections_.find(transport);
        if (it == connections_.end()) continue;
        Connection& c = it->second;
        switch (c.state) {
            case ConnectionState::HandshakePending:
                connection_down(transport, "the WebSocket handshake was not answered within 10 s",
                                TransportFailureKind::TimedOut);
                continue;
            case ConnectionState::Open: break;
        }
        // Checked before the ping, so that a connection whose pong is overdue ends and isn't
        // pinged again.
        if (c.pong_deadline && *c.pong_deadline <= now) {
            connection_down(transport, "no pong within 10 s of a ping (RFC 6455 section 5.5.2)",
                            TransportFailureKind::TimedOut);
            continue;
        }
        queue_frame(transport, c, Opcode::Ping, ByteView(), now);
        // A pong already awaited keeps its deadline; moving it with a new ping would let a silent
        // server postpone the time-out.
        if (!c.pong_deadline) c.pong_deadline = now.saturating_add(kPongWait);
    }
}

std::optional<Instant> Layer::next_deadline() const {
    std::optional<Instant> out;
    for (const auto& [transport, c] : connections_) {
        const Instant d = c.due();
        if (!out || d < *out) out = d;
    }
    return out;
}

std::optional<QueuedTransmit> Layer::outgoing(QueuedTransmit item, std::optional<Instant> clock) {
    const auto it = connections_.find(item.transport);
    if (it == connections_.end()) {
        // Only a transport whose WebSocket ended drops the item; one that never had a WebSocket
        // gets it back untouched.
        if (ended_.count(item.transport) != 0) {
            ++dropped_after_end_;
            return std::nullopt;
        }
        return item;
    }
    Connection& c = it->second;
    switch (c.state) {
        case ConnectionState::HandshakePending:
            // Only the bytes are kept. Address, transport and protocol are filled in again from
            // the connection when it opens.
            c.pending_writes.push_back(std::move(item.bytes));
            return std::nullopt;
        case ConnectionState::Open: break;
    }
    const ByteView payload = item.bytes ? ByteView(*item.bytes) : ByteView();
    // Text frames must hold valid UTF-8, so a message with any other bytes, such as a binary body,
    // goes as Binary.
    const Opcode opcode = utf8::is_valid(payload) ? Opcode::Text : Opcode::Binary;
    // Builds a new buffer and leaves the shared one as it was, since other holders may still read
    // it.
    item.bytes = share(client_frame(opcode, payload, c.masks.next_key()));
    if (clock) c.next_ping = clock->saturating_add(kPingInterval);
    return item;
}

// Records the end and queues an Ended, also when the transport has no connection here; two calls
// queue two. Frames already in frames_ stay, so a Close queued just before still goes out. The
// text is taken by value, so it outlives the erased connection.
void Layer::connection_down(TransportId transport, std::string text, TransportFailureKind kind) {
    connections_.erase(transport);
    ended_.insert(transport);
    ends_.insert_or_assign(transport, End{kind, std::move(text)});
    deliveries_.push_back(delivered::Ended{transport, kind});
}

std::optional<QueuedTransmit> Layer::pop_frame() {
    if (frames_.empty()) return std::nullopt;
    QueuedTransmit out = std::move(frames_.front());
    frames_.pop_front();
    return out;
}

std::optional<Delivery> Layer::pop_delivery() {
    if (deliveries_.empty()) return std::nullopt;
    Delivery out = std::move(deliveries_.front());
    deliveries_.pop_front();
    return out;
}

// The pointer leads into ends_; a new WebSocket on the transport erases the entry and a further
// end overwrites it, so it isn't for keeping.
const End* Layer::last_end(TransportId transport) const {
    const auto it = ends_.find(transport);
    return it == ends_.end() ? nullptr : &it->second;
}

const Connection* Layer::connection(TransportId transport) const {
    const auto it = connections_.find(transport);
    return it == connections_.end() ? nullptr : &it->second;
}

// Looks up without drawing a name, so null means that none is remembered for this server.
const std::string* Layer::host_name_for(const SocketAddress& server) const {
    const auto it = host_names_.find(server);
    return it == host_names_.end() ? nullptr : &it->second;
}

}  // namespace brenvo::websocket
