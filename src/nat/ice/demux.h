#pragma once
// RFC 7983 sorting of a datagram that arrives on a media socket.

#include <cstdint>

#include "base/bytes.h"

namespace brenvo::ice {

enum class DemuxClass : std::uint8_t { Stun = 0, Dtls = 1, Rtp = 2, Other = 3 };

// ChannelData (64..79) and ZRTP (16..19) are Other: channel data is unwrapped by
// the TURN client before it gets here.
DemuxClass demux_first_byte(ByteView datagram) noexcept;

}  // namespace brenvo::ice
