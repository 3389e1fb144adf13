/*
 * Sorts a media-socket datagram by its first byte; values 0 to 3 count as STUN only when header
 * size, magic cookie and length also fit.
 */
#include "nat/ice/demux.h"

namespace brenvo::ice {

DemuxClass demux_first_byte(ByteView datagram) noexcept {
    if (datagram.empty()) return DemuxClass::Other;
    const std::uint8_t b = datagram[0];
    if (b <= 3) {
        // STUN pads attributes to four bytes, so the low length byte must divide by 4.
        const bool stun = datagram.size() >= 20 && datagram[4] == 0x21 && datagram[5] == 0x12 &&
                          datagram[6] == 0xA4 && datagram[7] == 0x42 && datagram[3] % 4 == 0;
        return stun ? DemuxClass::Stun : DemuxClass::Other;
    }
    if (b >= 20 && b <= 63) return DemuxClass::Dtls;
    if (b >= 128 && b <= 191) return DemuxClass::Rtp;
    return DemuxClass::Other;
}

}  // namespace brenvo::ice
