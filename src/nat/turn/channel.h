#pragma once
// Channel bindings, relayed data (ChannelData and Send/Data indications) and
// the framing of server messages over a TCP or TLS connection.

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/ip.h"
#include "base/time.h"
#include "nat/stun/message.h"
#include "nat/turn/client.h"

namespace brenvo::turn {

inline constexpr Duration kChannelLifetime = Duration::from_secs(600);
inline constexpr Duration kChannelRefresh = Duration::from_secs(540);
inline constexpr Duration kChannelCooldown = Duration::from_secs(300);
inline constexpr std::uint16_t kFirstChannel = 0x4000;
inline constexpr std::uint16_t kLastChannel = 0x4FFF;

// Result bytes of wrap_for_peer (kSent when written).
inline constexpr std::uint8_t kWrapNotAllocated = 0;
inline constexpr std::uint8_t kWrapNoPermission = 1;
inline constexpr std::uint8_t kWrapPoolEmpty = 2;
inline constexpr std::uint8_t kWrapTooLarge = 3;

struct ChannelChoice {
    bool ok = false;
    std::uint16_t channel = 0;
};

ChannelChoice bind_channel(TurnClient& client, const SocketAddress& peer, Instant now);
std::uint8_t wrap_for_peer(TurnClient& client, const SocketAddress& peer, ByteView data, std::vector<std::uint8_t>& out);
// False when the data is 65536 bytes or more.
bool write_channel_data(std::uint16_t channel, ByteView data, bool over_stream, std::vector<std::uint8_t>& out);

struct RelayedData {
    SocketAddress peer;
    std::size_t start = 0;
    std::size_t end = 0;
};
std::optional<RelayedData> peek_relayed(const TurnClient& client, ByteView datagram);

void stream_append(TurnClient& client, ByteView bytes);
// A frame without its padding, nothing yet (nullopt), or the framing error.
using StreamFrame = std::variant<std::optional<ByteView>, TurnFramingError>;
StreamFrame next_stream_frame(TurnStreamBuffer& buffer);
// nullopt: no complete frame yet.
using StreamInput = std::variant<std::optional<TurnInput>, TurnFramingError>;
StreamInput receive_stream_frame(TurnClient& client, std::vector<std::uint8_t>& out, Instant now);

// Used by the due-work pass, the transaction layer and receive.
void channels_due(TurnClient& client, Instant now);
void channel_bind_success(TurnClient& client, const TurnRequest& request, Instant now);
void channel_bind_failed(TurnClient& client, const TurnRequest& request, const TurnError& error, Instant now);
TurnInput read_channel_data(const TurnClient& client, ByteView datagram);
TurnInput read_data_indication(const TurnClient& client, const stun::StunView& view);

}  // namespace brenvo::turn
