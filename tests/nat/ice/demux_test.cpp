/*
 * Checks how demux_first_byte sorts a datagram into STUN, DTLS, RTP or Other. A helper builds STUN
 * datagrams that the first test damages one field at a time, so a changed result points to a
 * single rule. The second test sweeps the remaining first-byte values, where that byte alone
 * decides the class.
 */
#include "nat/ice/demux.h"

#include <gtest/gtest.h>

#include <vector>

namespace brenvo::ice {
namespace {

// Writes the magic cookie at bytes 4 to 7 and leaves the length field (bytes 2 and 3) zero, so the
// 20-byte form is a complete message without attributes.
std::vector<std::uint8_t> stun_header(std::size_t size) {
    std::vector<std::uint8_t> b(size, 0);
    if (size >= 8) {
        b[0] = 0x00;
        b[1] = 0x01;
        b[4] = 0x21;
        b[5] = 0x12;
        b[6] = 0xA4;
        b[7] = 0x42;
    }
    return b;
}

TEST(IceDemux, StunNeedsHeaderCookieAndAlignedLength) {
    EXPECT_EQ(demux_first_byte(stun_header(20)), DemuxClass::Stun);
    EXPECT_EQ(demux_first_byte(stun_header(19)), DemuxClass::Other);
    auto cookie = stun_header(20);
    cookie[7] = 0x43;
    EXPECT_EQ(demux_first_byte(cookie), DemuxClass::Other);
    // 28 bytes are the 20-byte header plus 8 bytes of body: length 5 is not a multiple of 4, while
    // 8 is aligned and matches the body.
    auto length = stun_header(28);
    length[3] = 0x05;
    EXPECT_EQ(demux_first_byte(length), DemuxClass::Other);
    length[3] = 0x08;
    EXPECT_EQ(demux_first_byte(length), DemuxClass::Stun);
    auto first3 = stun_header(20);
    first3[0] = 0x03;
    EXPECT_EQ(demux_first_byte(first3), DemuxClass::Stun);
}

TEST(IceDemux, FirstByteRanges) {
    EXPECT_EQ(demux_first_byte({}), DemuxClass::Other);
    // Every first byte outside 0..3 against the RFC 7983 ranges.
    for (int b = 4; b < 256; ++b) {
        const std::vector<std::uint8_t> d = {static_cast<std::uint8_t>(b), 0, 0, 0};
        DemuxClass want = DemuxClass::Other;
        if (b >= 20 && b <= 63) want = DemuxClass::Dtls;
        if (b >= 128 && b <= 191) want = DemuxClass::Rtp;
        EXPECT_EQ(demux_first_byte(d), want) << b;
    }
    const std::vector<std::uint8_t> handshake = {0x16, 0xFE, 0xFD};
    EXPECT_EQ(demux_first_byte(handshake), DemuxClass::Dtls);
    for (std::uint8_t b : {std::uint8_t{0x40}, std::uint8_t{0x4F}, std::uint8_t{0x10}, std::uint8_t{0xC0}}) {
        const std::vector<std::uint8_t> d = {b};
        EXPECT_EQ(demux_first_byte(d), DemuxClass::Other) << int(b);
    }
}

}  // namespace
}  // namespace brenvo::ice
