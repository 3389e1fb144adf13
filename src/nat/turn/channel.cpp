/*
 * Binds TURN channels to peers and moves relayed data in both directions. bind_channel only
 * records a binding; channels_due sends the ChannelBind request, and channel_bind_success sets the
 * expiry that makes the channel usable for wrap_for_peer and read_channel_data. Until then data
 * leaves in Send indications. Over a stream, bytes go in through stream_append and come out one
 * frame at a time through receive_stream_frame. The functions share the TurnClient, and the caller
 * passes in the time.
 */
#include "nat/turn/channel.h"

#include <algorithm>
#include <fmt/format.h>

#include "nat/turn/permission.h"
#include "nat/turn/transaction.h"

namespace brenvo::turn {
namespace {

// Stops channels_due from sending a second ChannelBind while the first is unanswered, since
// refresh_at moves only on success.
bool channel_in_flight(const TurnClient& client, std::uint16_t channel) {
    return std::ranges::any_of(client.transactions, [&](const TurnTransaction& t) {
        return t.request.kind == TurnRequestKind::ChannelBind && t.request.channel == channel;
    });
}

bool number_free(const TurnClient& client, std::uint16_t n, Instant now) {
    if (std::ranges::find(client.channels, n, &TurnChannel::channel) != client.channels.end()) return false;
    return std::ranges::none_of(client.cooldowns,
                                [&](const ChannelCooldown& c) { return c.channel == n && c.until > now; });
}

void add_cooldown(TurnClient& client, const SocketAddress& peer, std::uint16_t channel, Instant now) {
    client.cooldowns.push_back({now.checked_add(kChannelCooldown).value_or(now), peer, channel});
}

}  // namespace

std::string framing_error_text(const TurnFramingError& error) {
    struct Text {
        std::string operator()(const TurnFramingError::BadFirstByte& e) const {
            return fmt::format("a frame starting with 0x{:02x}", e.byte);
        }
        std::string operator()(const TurnFramingError::BadLength& e) const {
            return fmt::format("length {} is not a multiple of four", e.length);
        }
    };
    return std::visit(Text{}, error.value);
}

ChannelChoice bind_channel(TurnClient& client, const SocketAddress& peer, Instant now) {
    if (auto it = std::ranges::find(client.channels, peer, &TurnChannel::peer); it != client.channels.end()) {
        return {true, it->channel};
    }
    std::optional<std::uint16_t> number;
    // A peer still cooling down gets its old number back, because the server may still hold that
    // binding and would refuse the peer a different number.
    for (const auto& c : client.cooldowns) {
        if (c.peer == peer && c.until > now) number = c.channel;
    }
    for (std::uint32_t n = kFirstChannel; !number && n <= kLastChannel; ++n) {
        if (number_free(client, static_cast<std::uint16_t>(n), now)) number = static_cast<std::uint16_t>(n);
    }
    if (!number) return {};
    std::erase(client.revoked_peers, peer.ip());
    // Setting refresh_at to now makes the binding due on the next channels_due pass, and the empty
    // expiry marks it as unconfirmed.
    client.channels.push_back({now, std::nullopt, peer, *number});
    want_permission(client, peer.ip(), now);
    return {true, *number};
}

void channels_due(TurnClient& client, Instant now) {
    std::erase_if(client.cooldowns, [&](const ChannelCooldown& c) { return c.until <= now; });
    // Lapsed bindings end as failures; collect first, failing edits the list.
    std::vector<TurnChannel> lapsed;
    for (const auto& c : client.channels) {
        if (c.expiry && *c.expiry <= now) lapsed.push_back(c);
    }
    for (const auto& c : lapsed) {
        TurnRequest r{TurnRequestKind::ChannelBind, std::nullopt, {}, c.peer, c.channel};
        channel_bind_failed(client, r, {TurnError::NoResponse{}}, now);
    }
    std::vector<TurnChannel> due;
    for (const auto& c : client.channels) {
        if (c.refresh_at <= now && !channel_in_flight(client, c.channel)) due.push_back(c);
    }
    for (const auto& c : due) {
        // The state is read before each send, because the loop walks copies that would outlive a
        // client closed on the way.
        if (client.state != TurnState::Allocated) return;
        send_request(client, TurnRequest{TurnRequestKind::ChannelBind, std::nullopt, {}, c.peer, c.channel}, now);
    }
}

void channel_bind_success(TurnClient& client, const TurnRequest& request, Instant now) {
    const auto it = std::ranges::find_if(client.channels, [&](const TurnChannel& c) {
        return c.channel == request.channel && c.peer == request.channel_peer;
    });
    // A binding that lapsed while its request was under way is gone from the list; a late success
    // must not bring it back.
    if (it == client.channels.end()) return;
    // The binding lasts 600 seconds and its refresh comes at 540, which leaves 60 seconds for the
    // renewal to succeed before channels_due fails it.
    it->expiry = now.saturating_add(kChannelLifetime);
    it->refresh_at = now.checked_add(kChannelRefresh).value_or(now);
    // A successful ChannelBind also installs or renews the permission for the peer's address on
    // the server, so the client's own record follows.
    install_permission(client, request.channel_peer.ip(), now);
    client.event_queue.push_back({TurnEvent::ChannelBound{request.channel_peer, request.channel}});
}

void channel_bind_failed(TurnClient& client, const TurnRequest& request, const TurnError& error, Instant now) {
    std::erase_if(client.channels, [&](const TurnChannel& c) {
        return c.channel == request.channel && c.peer == request.channel_peer;
    });
    // The number stays with this peer for 300 seconds, so bind_channel can't hand it to another
    // while the server might still map it to the old one.
    add_cooldown(client, request.channel_peer, request.channel, now);
    client.event_queue.push_back({TurnEvent::ChannelBindFailed{request.channel_peer, error, request.channel}});
    const auto* e = std::get_if<TurnError::ErrorResponse>(&error.value);
    if (e && e->code == 400) {
        // The server disagrees about our bindings: nothing relayed can be trusted.
        send_request(client, TurnRequest{TurnRequestKind::Refresh, 0u, {}, {}, 0}, now);
        shut_down(client, {TurnError::ChannelMismatch{}});
    }
}

bool write_channel_data(std::uint16_t channel, ByteView data, bool over_stream, std::vector<std::uint8_t>& out) {
    if (data.size() >= 65536) return false;
    const auto n = static_cast<std::uint16_t>(data.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(channel >> 8), static_cast<std::uint8_t>(channel),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), data.begin(), data.end());
    // Pads to four bytes on a stream only; the length field leaves the padding out. Five bytes on
    // channel 0x4001 become 40 01 00 05, the data and three zeros, 12 bytes in all.
    if (over_stream) out.resize(out.size() + ((4 - data.size() % 4) % 4), 0);
    return true;
}

std::uint8_t wrap_for_peer(TurnClient& client, const SocketAddress& peer, ByteView data, std::vector<std::uint8_t>& out) {
    if (client.state != TurnState::Allocated) return kWrapNotAllocated;
    if (!permission_installed(client, peer.ip())) return kWrapNoPermission;
    // Only a confirmed channel will do; while the first bind is pending, the data falls through to
    // a Send indication.
    const auto bound = std::ranges::find_if(
        client.channels, [&](const TurnChannel& c) { return c.peer == peer && c.expiry.has_value(); });
    if (bound != client.channels.end()) {
        return write_channel_data(bound->channel, data, client.over_stream(), out) ? kSent : kWrapTooLarge;
    }
    if (client.id_pool.empty()) return kWrapPoolEmpty;
    // The ID is used up even if the message then can't be built. From here on, out is touched only
    // at the end, so a failure leaves it as it was.
    const stun::TransactionId id = client.id_pool.front();
    client.id_pool.pop_front();
    stun::StunMessage m = stun::new_message(stun::StunClass::Indication, kSendMethod, id);
    if (!stun::add_xor_address(m, stun::to_u16(stun::StunAttributeType::XorPeerAddress), peer)) return kWrapTooLarge;
    if (client.dont_fragment_in_effect && !stun::add_attribute(m, stun::StunAttributeType::DontFragment, ByteView{})) {
        return kWrapTooLarge;
    }
    if (!stun::add_attribute(m, stun::StunAttributeType::Data, data)) return kWrapTooLarge;
    const auto bytes = std::move(m).take_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
    return kSent;
}

TurnInput read_channel_data(const TurnClient& client, ByteView d) {
    if (client.state != TurnState::Allocated || d.size() < 4) return TurnInput::NotTurn;
    const auto number = static_cast<std::uint16_t>((d[0] << 8) | d[1]);
    const std::size_t length = static_cast<std::size_t>((d[2] << 8) | d[3]);
    // Extra bytes after the data are allowed, as padding may follow: length 5 in a 12-byte
    // datagram gives start 4 and end 9.
    if (number < kFirstChannel || number > kLastChannel || d.size() < 4 + length) return TurnInput::NotTurn;
    const auto it = std::ranges::find_if(
        client.channels, [&](const TurnChannel& c) { return c.channel == number && c.expiry.has_value(); });
    if (it == client.channels.end() || !permission_installed(client, it->peer.ip())) return TurnInput::NotTurn;
    TurnInput in(TurnInput::Data);
    in.peer = it->peer;
    in.start = 4;
    in.end = 4 + length;
    return in;
}

TurnInput read_data_indication(const TurnClient& client, const stun::StunView& view) {
    if (view.method != kDataMethod || client.state != TurnState::Allocated) return TurnInput::NotTurn;
    const auto peer_attr = stun::find_attribute(view, stun::StunAttributeType::XorPeerAddress);
    if (!peer_attr) return TurnInput::NotTurn;
    const auto peer = stun::decode_xor_address(peer_attr->value, view.transaction_id);
    if (!peer || !permission_installed(client, peer->ip())) return TurnInput::NotTurn;
    // An ICMP report takes precedence over DATA; one shorter than 8 bytes is passed over as if
    // absent.
    if (const auto icmp = stun::find_attribute(view, stun::StunAttributeType::Icmp); icmp && icmp->value.size() >= 8) {
        const ByteView v = icmp->value;
        TurnInput in(TurnInput::Icmp);
        in.peer = *peer;
        in.icmp_type = v[2];
        in.icmp_code = v[3];
        in.error_data = (std::uint32_t{v[4]} << 24) | (std::uint32_t{v[5]} << 16) | (std::uint32_t{v[6]} << 8) | v[7];
        return in;
    }
    const auto data = stun::find_attribute(view, stun::StunAttributeType::Data);
    if (!data) return TurnInput::NotTurn;
    TurnInput in(TurnInput::Data);
    in.peer = *peer;
    // Offsets into the view's bytes rather than a copy, so the caller can cut the payload from its
    // own datagram.
    in.start = static_cast<std::size_t>(data->value.data() - view.bytes.data());
    in.end = in.start + data->value.size();
    return in;
}

// Reads relayed data the way receive does but takes a const client, so responses aren't processed
// and nothing changes.
std::optional<RelayedData> peek_relayed(const TurnClient& client, ByteView datagram) {
    TurnInput in;
    if (!datagram.empty() && datagram[0] >= 0x40 && datagram[0] <= 0x4F) {
        in = read_channel_data(client, datagram);
    } else if (!datagram.empty() && datagram[0] <= 3) {
        auto header = stun::check_header(datagram);
        if (!header || header.value().message_length != datagram.size() ||
            header.value().stun_class != stun::StunClass::Indication) {
            return std::nullopt;
        }
        in = read_data_indication(client, header.value());
    }
    if (in.kind != TurnInputKind::Data) return std::nullopt;
    return RelayedData{in.peer, in.start, in.end};
}

void stream_append(TurnClient& client, ByteView bytes) {
    TurnStreamBuffer& b = client.stream;
    if (!client.over_stream() || client.state == TurnState::Closed || b.failed) return;
    // Consumed bytes are removed only here, which also ends the life of views handed out by
    // next_stream_frame.
    b.bytes.erase(b.bytes.begin(), b.bytes.begin() + static_cast<std::ptrdiff_t>(b.consumed));
    b.consumed = 0;
    b.bytes.insert(b.bytes.end(), bytes.begin(), bytes.end());
}

StreamFrame next_stream_frame(TurnStreamBuffer& b) {
    if (b.failed) return *b.failed;
    const ByteView rest = ByteView(b.bytes).subspan(b.consumed);
    if (rest.empty()) return std::optional<ByteView>{};
    std::size_t frame = 0;
    std::size_t take = 0;
    std::optional<TurnFramingError> error;
    // The first byte tells the kinds apart: 0 to 3 starts a STUN message with a 20-byte header,
    // 0x40 to 0x4F a ChannelData message with a 4-byte one.
    if (rest[0] <= 3) {
        if (rest.size() < 20) return std::optional<ByteView>{};
        const auto length = static_cast<std::uint16_t>((rest[2] << 8) | rest[3]);
        if (length % 4 != 0) error = TurnFramingError{TurnFramingError::BadLength{length}};
        frame = take = 20 + std::size_t{length};
    } else if (rest[0] >= 0x40 && rest[0] <= 0x4F) {
        if (rest.size() < 4) return std::optional<ByteView>{};
        frame = 4 + static_cast<std::size_t>((rest[2] << 8) | rest[3]);
        // Rounds up to four to skip the padding: length 5 gives frame 9 and take 12, and the frame
        // is held back until all 12 bytes are there.
        take = (frame + 3) & ~std::size_t{3};
    } else {
        error = TurnFramingError{TurnFramingError::BadFirstByte{rest[0]}};
    }
    if (error) {
        // After a bad frame the next boundary can't be found, so the buffer is dropped and the
        // error is kept for later calls.
        b.bytes = {};
        b.consumed = 0;
        b.failed = error;
        return *error;
    }
    if (rest.size() < take) return std::optional<ByteView>{};
    b.consumed += take;
    return std::optional<ByteView>{rest.first(frame)};
}

StreamInput receive_stream_frame(TurnClient& client, std::vector<std::uint8_t>& out, Instant now) {
    out.clear();
    StreamFrame next = next_stream_frame(client.stream);
    if (const auto* e = std::get_if<TurnFramingError>(&next)) {
        const TurnFramingError error = *e;
        close_on_stream_loss(client);
        return error;
    }
    const auto& frame = std::get<std::optional<ByteView>>(next);
    if (!frame) return std::optional<TurnInput>{};
    // The copy detaches the frame from the stream buffer before receive works on the client; start
    // and end in the result index into out.
    out.assign(frame->begin(), frame->end());
    return std::optional<TurnInput>{receive(client, out, now)};
}

}  // namespace brenvo::turn
