// RTP and RTCP layouts: hand-built packets after RFC 3550 sections 5.1 and 6, the
// limits of the writers, malformed input refused with the right error, and round
// trips through the readers.
#include "rtp/wire.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/hex.h"

namespace brenvo {
namespace {

// Drops the spaces that group the fields of a layout, then decodes the rest. Text that does not
// decode is reported by EXPECT_TRUE, which lets the function go on and return an empty vector;
// ASSERT_TRUE cannot be used here because it needs a function returning void.
std::vector<std::uint8_t> hex(std::string_view text) {
    std::string compact;
    for (char c : text) {
        if (c != ' ') compact.push_back(c);
    }
    auto bytes = hex_decode(compact);
    EXPECT_TRUE(bytes.has_value()) << text;
    return bytes.value_or(std::vector<std::uint8_t>{});
}

// Copies a slice into a vector so that EXPECT_EQ can compare it with what hex returns and print
// both sides on a mismatch.
std::vector<std::uint8_t> to_vector(ByteView v) { return {v.begin(), v.end()}; }

// ------------------------------ RTP ------------------------------

struct RtpCase {
    const char* name;
    const char* packet;
    bool marker;
    std::uint8_t pt;
    std::uint16_t seq;
    std::uint32_t ts;
    std::uint32_t ssrc;
    std::vector<std::uint32_t> csrcs;
    // Without a value the packet must carry no extension, and the extension string below is then
    // not looked at.
    std::optional<std::uint16_t> profile;
    const char* extension;
    // What must be left once header, CSRCs, extension and padding are taken off.
    const char* payload;
};

TEST(RtpParse, HandBuiltPacketsGiveTheirFields) {
    // Worked example from the last row: B1 is binary 10 1 1 0001, so version 2, padding, extension
    // and one CSRC. The payload starts after 12 + 4 + 4 + 4 = 24 bytes, leaving AB 00 02. The
    // final 02 counts itself, so two bytes go and AB stays. In the second row E0 is the marker bit
    // 0x80 plus type 96.
    const std::vector<RtpCase> cases = {
        {"bare 12 bytes", "80 00 0001 00000002 00000003", false, 0, 1, 2, 3, {}, std::nullopt, "", ""},
        {"marker and dynamic type", "80 E0 FFFF 12345678 DEADBEEF 0102", true, 96, 0xFFFF, 0x12345678, 0xDEADBEEF,
         {}, std::nullopt, "", "0102"},
        {"two CSRCs", "82 08 0010 00000100 0000AAAA 11111111 22222222 C0FFEE", false, 8, 16, 256, 0xAAAA,
         {0x11111111, 0x22222222}, std::nullopt, "", "C0FFEE"},
        {"one-word extension", "90 00 0005 00000000 00000001 BEDE 0001 10AA0000 99", false, 0, 5, 0, 1, {}, 0xBEDE,
         "10AA0000", "99"},
        {"empty extension", "90 00 0005 00000000 00000001 1000 0000 77", false, 0, 5, 0, 1, {}, 0x1000, "", "77"},
        {"padding removed", "A0 00 0001 00000000 00000001 AABB 0000 03", false, 0, 1, 0, 1, {}, std::nullopt, "",
         "AABB"},
        {"padding is the whole payload", "A0 00 0001 00000000 00000001 0000 03", false, 0, 1, 0, 1, {},
         std::nullopt, "", ""},
        {"CSRC, extension and padding", "B1 12 0002 00000003 00000004 55555555 0100 0001 01020304 AB 00 02", false, 18,
         2, 3, 4, {0x55555555}, 0x0100, "01020304", "AB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bytes need a name because the parsed header points into them; passing hex(...)
        // straight to the parser would leave the slices dangling for the checks below.
        const auto bytes = hex(c.packet);
        auto h = rtp::parse_header(bytes);
        // A failed ASSERT leaves the whole test, so later rows do not run after it. The streamed
        // text is evaluated only on failure, so error() is not called on a result that holds a
        // header.
        ASSERT_TRUE(h.has_value()) << h.error().describe();
        EXPECT_EQ(h->marker, c.marker);
        EXPECT_EQ(h->payload_type, c.pt);
        EXPECT_EQ(h->sequence, c.seq);
        EXPECT_EQ(h->timestamp, c.ts);
        EXPECT_EQ(h->ssrc, c.ssrc);
        // The sizes must agree before the loop indexes both lists.
        ASSERT_EQ(h->csrcs.size(), c.csrcs.size());
        for (std::size_t i = 0; i < c.csrcs.size(); ++i) EXPECT_EQ(h->csrcs[i], c.csrcs[i]);
        // Presence is asserted in both directions first: an unexpected extension fails here, and
        // the dereference below is reached only when there is one.
        ASSERT_EQ(h->extension.has_value(), c.profile.has_value());
        if (c.profile) {
            EXPECT_EQ(h->extension->profile, *c.profile);
            EXPECT_EQ(to_vector(h->extension->data), hex(c.extension));
        }
        EXPECT_EQ(to_vector(h->payload), hex(c.payload));
        // The slices point into the datagram: nothing was copied.
        if (!h->payload.empty()) {
            EXPECT_GE(h->payload.data(), bytes.data());
            EXPECT_LE(h->payload.data() + h->payload.size(), bytes.data() + bytes.size());
        }
    }
}

// Each refusal must carry the numbers that led to it as well as the right kind, so the whole error
// value is compared.
TEST(RtpParse, MalformedPacketsAreRefusedWithTheirData) {
    using E = rtp::RtpHeaderError;
    struct Case {
        const char* name;
        const char* packet;
        E error;
    };
    // The pairs give what was claimed or needed and what was there: first byte 83 announces three
    // CSRCs, 12 bytes, with 8 left. Padding is read from the last byte of the packet even when
    // nothing follows the header: in A0 00 0001 00000002 00000003 that byte is the end of the
    // SSRC, giving count 3 against 0 bytes. A count of 0 is refused because the count includes its
    // own byte.
    const std::vector<Case> cases = {
        {"empty", "", E::TooShort{0}},
        {"11 bytes", "80 00 0001 00000002 000000", E::TooShort{11}},
        {"version 1", "40 00 0001 00000002 00000003", E::BadVersion{1}},
        {"version 0", "00 00 0001 00000002 00000003", E::BadVersion{0}},
        {"CSRC list cut", "83 00 0001 00000002 00000003 11111111 22222222", E::CsrcOverrun{12, 8}},
        {"extension header cut", "90 00 0001 00000002 00000003 BEDE", E::ExtensionOverrun{0, 2}},
        {"extension data cut", "90 00 0001 00000002 00000003 BEDE 0002 00000000", E::ExtensionOverrun{8, 4}},
        {"padding count 0", "A0 00 0001 00000002 00000003 AABB 00", E::BadPadding{0, 3}},
        {"padding beyond payload", "A0 00 0001 00000002 00000003 AA 03", E::BadPadding{3, 2}},
        {"padding with nothing after the header", "A0 00 0001 00000002 00000003", E::BadPadding{3, 0}},
        {"padding reaching into the extension", "B0 00 0001 00000002 00000003 BEDE 0001 00000000 05",
         E::BadPadding{5, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A temporary will do as input here, since only the error and its numbers are read
        // afterwards.
        auto h = rtp::parse_header(hex(c.packet));
        ASSERT_FALSE(h.has_value());
        EXPECT_EQ(h.error(), c.error) << h.error().describe();
    }
}

TEST(RtpWrite, WritesTheRfcLayoutAndReadsBack) {
    const std::array<std::uint32_t, 2> csrcs = {0x01020304, 0xA0B0C0D0};
    // One 32-bit word: the extension length is counted in words, so the data has to come in
    // multiples of four bytes.
    const auto ext = hex("10AA2233");
    const auto payload = hex("DEADBEEF00");
    rtp::RtpHeader h;
    h.csrcs = rtp::CsrcList::from_values(csrcs);
    h.extension = rtp::RtpExtension{ext, 0xBEDE};
    h.payload = payload;
    h.timestamp = 0x11223344;
    h.ssrc = 0x55667788;
    h.sequence = 0x9ABC;
    h.payload_type = 101;
    h.marker = true;
    // Fixed header 12, two CSRCs 8, extension header and one data word 8, payload 5: 37 bytes in
    // all. The length covers the payload, not just the header.
    ASSERT_EQ(rtp::header_length(h), 12u + 8 + 8 + 5);

    // Larger than needed and filled with 0xEE, so the returned length, not the size of the buffer,
    // has to mark the end of the packet.
    std::vector<std::uint8_t> buffer(64, 0xEE);
    auto n = rtp::write_header(h, buffer);
    ASSERT_TRUE(n.has_value());
    ASSERT_EQ(*n, rtp::header_length(h));
    buffer.resize(*n);
    // First byte 92 is version 2 with the extension bit and two CSRCs; E5 is the marker bit 0x80
    // plus type 101 (0x65).
    EXPECT_EQ(buffer, hex("92 E5 9ABC 11223344 55667788 01020304 A0B0C0D0 BEDE 0001 10AA2233 DEADBEEF00"));

    // The slices in back point into buffer, which therefore must not be resized or reused until
    // the checks are done.
    auto back = rtp::parse_header(buffer);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->csrcs.size(), 2u);
    EXPECT_EQ(back->csrcs[1], 0xA0B0C0D0u);
    EXPECT_EQ(to_vector(back->extension->data), ext);
    EXPECT_EQ(back->extension->profile, 0xBEDE);
    EXPECT_EQ(to_vector(back->payload), payload);
    EXPECT_EQ(back->timestamp, h.timestamp);
    EXPECT_EQ(back->ssrc, h.ssrc);
    EXPECT_EQ(back->sequence, h.sequence);
    EXPECT_EQ(back->payload_type, h.payload_type);
    EXPECT_TRUE(back->marker);
}

// Limits are probed on both sides where a field sets them: type 127 passes and 128 does not fit in
// seven bits, 15 CSRCs pass and 16 do not fit in the four-bit count.
TEST(RtpWrite, LimitsAreEnforcedAndNothingIsWrittenOnError) {
    using E = rtp::RtpWriteError;
    const std::vector<std::uint32_t> csrc15(15, 7), csrc16(16, 7);
    // 0x3FFFC bytes are 65535 words, the most a 16-bit word count can state; 0x40000 bytes would
    // be 65536 words. Six bytes are no whole number of words.
    const std::vector<std::uint8_t> ext_max(0x3FFFC, 1), ext6(6, 1), ext_over(0x40000, 1);
    struct Case {
        const char* name;
        std::uint8_t pt;
        // A null pointer leaves the list or the extension out of the header. The vectors pointed
        // to are declared above the table and outlive it.
        const std::vector<std::uint32_t>* csrcs;
        const std::vector<std::uint8_t>* ext;
        // For rows that succeed this is the exact packet length, so it doubles as the expected
        // return value: 12 + 15 * 4 = 72. Rows refused for another reason get enough room, 200
        // bytes where 16 CSRCs would need 76, so that BufferTooSmall cannot be the cause.
        std::size_t buffer;
        std::optional<E> error;
    };
    const std::vector<Case> cases = {
        {"type 127", 127, nullptr, nullptr, 12, std::nullopt},
        {"type 128", 128, nullptr, nullptr, 12, E::PayloadTypeTooLarge{128}},
        {"15 CSRCs", 0, &csrc15, nullptr, 72, std::nullopt},
        {"16 CSRCs", 0, &csrc16, nullptr, 200, E::TooManyCsrcs{16}},
        {"largest extension", 0, nullptr, &ext_max, 16 + 0x3FFFC, std::nullopt},
        {"extension of 6 bytes", 0, nullptr, &ext6, 100, E::BadExtensionLength{6}},
        {"extension over the 16-bit length", 0, nullptr, &ext_over, 16 + 0x40000, E::BadExtensionLength{0x40000}},
        {"buffer one short", 0, &csrc15, nullptr, 71, E::BufferTooSmall{72, 71}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rtp::RtpHeader h;
        h.payload_type = c.pt;
        if (c.csrcs) h.csrcs = rtp::CsrcList::from_values(*c.csrcs);
        if (c.ext) h.extension = rtp::RtpExtension{*c.ext, 1};
        std::vector<std::uint8_t> buffer(c.buffer, 0xEE);
        auto n = rtp::write_header(h, buffer);
        if (c.error) {
            ASSERT_FALSE(n.has_value());
            EXPECT_EQ(n.error(), *c.error) << n.error().describe();
            // The filler must be intact to the last byte: the writer has to finish its checks
            // before it stores anything, so a caller can still use the buffer's old contents after
            // an error.
            EXPECT_EQ(buffer, std::vector<std::uint8_t>(c.buffer, 0xEE));
        } else {
            ASSERT_TRUE(n.has_value()) << n.error().describe();
            EXPECT_EQ(*n, c.buffer);
            auto back = rtp::parse_header(ByteView(buffer).first(*n));
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(back->payload_type, c.pt);
            EXPECT_EQ(back->csrcs.size(), c.csrcs ? c.csrcs->size() : 0u);
            EXPECT_EQ(back->extension.has_value(), c.ext != nullptr);
            if (c.ext) {
                EXPECT_EQ(back->extension->data.size(), c.ext->size());
            }
        }
    }
}

// The second byte alone decides. The rows pin the range to 192 through 223 by testing 191 and 224
// as well. An RTP packet with the marker set and a type from 64 to 95 would fall in that range
// (0x80 + 64 = 192), so such types cannot be told from RTCP this way. Fewer than two bytes count
// as not RTCP.
TEST(RtpDemux, SecondByteTellsRtcpFromRtp) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        bool rtcp;
    };
    const std::vector<Case> cases = {
        {{}, false},           {{0x80}, false},       {{0x80, 200}, true},  {{0x80, 192}, true},
        {{0x80, 223}, true},   {{0x80, 224}, false},  {{0x80, 191}, false}, {{0x80, 127}, false},
        {{0x80, 0xE0}, false}, {{0x81, 205, 0, 3}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(rtp::is_rtcp(c.bytes), c.rtcp) << hex_lower(c.bytes);
}

// ------------------------------ RTCP ------------------------------

// RFC 3550 section 6.4.1 with one report block whose cumulative loss is -2.
constexpr const char* kSenderReport =
    "81 C8 000C 11223344"          // V=2 RC=1 PT=200 length 12, sender SSRC
    "E1234567 89ABCDEF 00010203"   // NTP, RTP timestamp
    "00000010 00000FA0"            // packet count 16, octet count 4000
    "55667788 20 FFFFFE 0001FFFF"  // source, fraction 32/256, cumulative -2, highest
    "0000002A 12345678 00010000";  // jitter 42, LSR, DLSR 1 s

TEST(RtcpParse, SenderReportFromTheRfcLayout) {
    const auto bytes = hex(kSenderReport);
    auto p = rtcp::parse_packet(bytes);
    ASSERT_TRUE(p.has_value()) << p.error().describe();
    // The length field counts words less one: 000C gives (12 + 1) * 4 = 52, which is 8 bytes of
    // header and SSRC, 20 of sender data and 24 for the block.
    EXPECT_EQ(p->length, 52u);
    const auto* sr = std::get_if<rtcp::SenderReportView>(&p->body);
    ASSERT_NE(sr, nullptr);
    EXPECT_EQ(sr->ssrc, 0x11223344u);
    // The two 32-bit NTP words come back joined, seconds in the upper half.
    EXPECT_EQ(sr->ntp_timestamp, 0xE123456789ABCDEFull);
    EXPECT_EQ(sr->rtp_timestamp, 0x00010203u);
    EXPECT_EQ(sr->packet_count, 16u);
    EXPECT_EQ(sr->octet_count, 4000u);
    ASSERT_EQ(sr->blocks.size(), 1u);
    // FFFFFE has to be sign-extended from 24 bits to give -2; read as unsigned it would be
    // 16777214. The extra parentheses keep the preprocessor from splitting the braces at their
    // commas.
    EXPECT_EQ(sr->blocks[0], (rtcp::ReportBlock{0x55667788, 0x20, -2, 0x0001FFFF, 42, 0x12345678, 0x10000}));
}

TEST(RtcpWrite, ReceiverReportSdesAndByeMatchTheRfcLayout) {
    // 0x10064 is an extended sequence number: one wrap in the upper 16 bits and sequence 100 in
    // the lower.
    const std::array<rtcp::ReportBlock, 1> blocks = {rtcp::ReportBlock{0xAABBCCDD, 0x40, 3, 0x10064, 7, 0, 0}};
    const std::array<rtcp::SdesItem, 1> items = {rtcp::SdesItem{rtcp::kSdesCname, as_bytes("user@host1")}};
    const std::array<rtcp::SdesChunk, 1> chunks = {rtcp::SdesChunk{0x01020304, items}};
    const std::array<std::uint32_t, 3> leaving = {1, 2, 3};
    rtcp::RtcpCompound c;
    c.report = rtcp::ReceiverReport{0x01020304, blocks};
    c.sdes = chunks;
    c.bye = rtcp::ByeDescription{leaving, as_bytes("gone!")};

    const auto length = rtcp::compound_length(c);
    // Header 4, SSRC 4 and one block of 24. The report part is given separately from the total,
    // which also includes the packets after it.
    EXPECT_EQ(length.report, 32u);
    // SDES: header 4 + chunk 4 + 12 + 1 rounded to 20; BYE: 4 + 12 + 8.
    EXPECT_EQ(length.total, 32u + 24 + 24);

    std::vector<std::uint8_t> buffer(length.total, 0xEE);
    auto n = rtcp::write_compound(c, buffer);
    ASSERT_TRUE(n.has_value()) << n.error().describe();
    EXPECT_EQ(*n, length.total);
    // Each length field is the packet's words less one: 32 bytes give 0007, 24 bytes give 0005. In
    // the SDES chunk the zero byte ending the items is followed by three more up to the word
    // boundary; the BYE reason has its length byte, five characters and two bytes of padding.
    EXPECT_EQ(buffer, hex("81 C9 0007 01020304"
                          "AABBCCDD 40 000003 00010064 00000007 00000000 00000000"
                          "81 CA 0005 01020304 01 0A 757365724068 6F737431 00 000000"
                          "83 CB 0005 00000001 00000002 00000003 05 676F6E6521 0000"));
    auto valid = rtcp::validate_compound(buffer);
    EXPECT_TRUE(valid.has_value()) << valid.error().describe();
}

TEST(RtcpWrite, CompoundRoundTripsThroughTheReaders) {
    // The first block holds the lowest 24-bit signed loss with all-ones counters, the second the
    // highest loss, so a sign or width error in writer or reader shows up in the comparison.
    const std::array<rtcp::ReportBlock, 2> blocks = {
        rtcp::ReportBlock{0x100, 255, -8388608, 0xFFFFFFFF, 0xFFFFFFFF, 1, 2},
        rtcp::ReportBlock{0x200, 0, 8388607, 5, 6, 7, 8},
    };
    // CNAME stands second on purpose of the check below: find has to step over the first item to
    // reach it.
    const std::array<rtcp::SdesItem, 2> items = {rtcp::SdesItem{6, as_bytes("brenvo")},
                                                 rtcp::SdesItem{rtcp::kSdesCname, as_bytes("a@b")}};
    // The second chunk has no items. It still takes 8 bytes, its SSRC plus the zero end marker
    // padded to a word, and the reader must return it as a chunk rather than stop at it.
    const std::array<rtcp::SdesChunk, 2> chunks = {rtcp::SdesChunk{0xCAFE, items}, rtcp::SdesChunk{0xBEEF, {}}};
    rtcp::VoipMetricsBlock voip{0x200, 1, 2, 3, 4, 500, 600, 70, 80, -30, -70, 127, 16, 93, 94, 41, 42,
                                rtcp::RxConfig{3, 2, 15}, 60, 120, 240};
    const std::array<std::uint32_t, 1> leaving = {0xCAFE};
    rtcp::RtcpCompound c;
    c.report = rtcp::SenderReport{blocks, 0x0102030405060708, 0x0A0B0C0D, 99, 12345, 0xCAFE};
    c.sdes = chunks;
    c.xr = rtcp::XrDescription{0xCAFE, voip};
    c.bye = rtcp::ByeDescription{leaving, std::nullopt};

    const auto length = rtcp::compound_length(c);
    // Exactly the computed length, so the writer has no spare room if compound_length comes out
    // too small.
    std::vector<std::uint8_t> buffer(length.total);
    auto n = rtcp::write_compound(c, buffer);
    ASSERT_TRUE(n.has_value()) << n.error().describe();
    ASSERT_EQ(*n, length.total);
    ASSERT_TRUE(rtcp::validate_compound(buffer).has_value());

    std::vector<std::uint8_t> types;
    ByteView rest(buffer);
    // Walks the compound as a receiver would: parse the packet at the front, then cut off the
    // length it reports. The loop ends cleanly only if the lengths add up to the whole buffer.
    while (!rest.empty()) {
        auto p = rtcp::parse_packet(rest);
        ASSERT_TRUE(p.has_value()) << p.error().describe();
        // The type byte can be read because parse_packet has succeeded, and it refuses fewer than
        // four bytes.
        types.push_back(rest[1]);
        if (const auto* sr = std::get_if<rtcp::SenderReportView>(&p->body)) {
            EXPECT_EQ(sr->ssrc, 0xCAFEu);
            EXPECT_EQ(sr->ntp_timestamp, 0x0102030405060708ull);
            EXPECT_EQ(sr->rtp_timestamp, 0x0A0B0C0Du);
            EXPECT_EQ(sr->packet_count, 99u);
            EXPECT_EQ(sr->octet_count, 12345u);
            ASSERT_EQ(sr->blocks.size(), 2u);
            EXPECT_EQ(sr->blocks[0], blocks[0]);
            EXPECT_EQ(sr->blocks[1], blocks[1]);
        } else if (const auto* sdes = std::get_if<rtcp::SdesView>(&p->body)) {
            EXPECT_EQ(sdes->count, 2u);
            auto cursor = sdes->chunk_cursor();
            auto first = cursor.next();
            ASSERT_TRUE(first.has_value());
            EXPECT_EQ(first->ssrc, 0xCAFEu);
            EXPECT_EQ(as_text(first->find(rtcp::kSdesCname).value()), "a@b");
            EXPECT_EQ(as_text(first->find(6).value()), "brenvo");
            auto second = cursor.next();
            ASSERT_TRUE(second.has_value());
            EXPECT_EQ(second->ssrc, 0xBEEFu);
            // An empty chunk gives no items, and once both chunks are taken the outer cursor gives
            // nothing more, though the bytes of further packets follow in the buffer.
            EXPECT_FALSE(second->item_cursor().next().has_value());
            EXPECT_FALSE(cursor.next().has_value());
        } else if (const auto* xr = std::get_if<rtcp::XrView>(&p->body)) {
            EXPECT_EQ(xr->ssrc, 0xCAFEu);
            EXPECT_EQ(xr->voip_metrics, voip);
        } else if (const auto* bye = std::get_if<rtcp::ByeView>(&p->body)) {
            ASSERT_EQ(bye->source_count(), 1u);
            EXPECT_EQ(bye->source(0), 0xCAFEu);
            EXPECT_FALSE(bye->reason.has_value());
        } else {
            ADD_FAILURE() << "unexpected packet type " << int{rest[1]};
        }
        rest = rest.subspan(p->length);
    }
    // Besides the order, with XR ahead of BYE, this proves that each kind of packet turned up
    // once. Without it a missing packet would merely skip its branch above and go unnoticed.
    EXPECT_EQ(types, (std::vector<std::uint8_t>{200, 202, 207, 203}));
}

TEST(RtcpWrite, SizesOfEachPart) {
    // SSRC 4, item 2 + 10, end marker 1: 17, rounded up to 20.
    const std::array<rtcp::SdesItem, 1> cname = {rtcp::SdesItem{1, as_bytes("0123456789")}};
    const std::array<rtcp::SdesItem, 1> cname3 = {rtcp::SdesItem{1, as_bytes("abc")}};  // 4+5+1 = 10 -> 12
    const std::array<rtcp::SdesItem, 1> cname2 = {rtcp::SdesItem{1, as_bytes("ab")}};   // 4+4+1 = 9 -> 12
    const std::array<rtcp::SdesItem, 1> cname1 = {rtcp::SdesItem{1, as_bytes("a")}};    // 4+3+1 = 8
    const std::array<rtcp::SdesChunk, 1> ten = {rtcp::SdesChunk{1, cname}};
    const std::array<rtcp::SdesChunk, 3> mixed = {rtcp::SdesChunk{1, cname3}, rtcp::SdesChunk{2, cname2},
                                                  rtcp::SdesChunk{3, cname1}};
    const std::array<rtcp::ReportBlock, 3> blocks{};
    const std::array<std::uint32_t, 3> three = {1, 2, 3};
    struct Case {
        const char* name;
        // The braces in the table fill the members as BYE, report, SDES and XR, which is not the
        // order on the wire, where BYE comes last.
        rtcp::RtcpCompound c;
        std::size_t report;
        std::size_t total;
    };
    // SR with three blocks: 28 + 3 * 24 = 100, then SDES 4 + 20 makes 124. VoIP metrics add 44 to
    // the 32 bytes of RR and SDES. An empty BYE reason still costs its length byte, padded to a
    // word: 4 + 12 + 4 = 20.
    const std::vector<Case> cases = {
        {"RR, no chunks", {std::nullopt, rtcp::ReceiverReport{1, {}}, {}, {}}, 8, 12},
        {"SR with 3 blocks, 10-byte CNAME", {std::nullopt, rtcp::SenderReport{blocks}, ten, {}}, 100, 124},
        {"RR, chunks of 12, 12 and 8", {std::nullopt, rtcp::ReceiverReport{1, {}}, mixed, {}}, 8, 8 + 4 + 32},
        {"XR without blocks", {std::nullopt, rtcp::ReceiverReport{1, {}}, ten, {1, rtcp::XrWithoutBlocks{}}}, 8, 40},
        {"XR with VoIP metrics", {std::nullopt, rtcp::ReceiverReport{1, {}}, ten, {1, rtcp::VoipMetricsBlock{}}}, 8,
         76},
        {"BYE, empty reason", {rtcp::ByeDescription{three, ByteView{}}, rtcp::ReceiverReport{1, {}}, ten, {}}, 8,
         32 + 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto length = rtcp::compound_length(c.c);
        EXPECT_EQ(length.report, c.report);
        EXPECT_EQ(length.total, c.total);
        // Lengths can be computed for a compound without chunks, here 8 + 4, but write_compound
        // refuses to write one because it has no CNAME.
        if (!c.c.sdes.empty()) {
            // Eight bytes too many, so the result must come from the content and not from the
            // buffer; the validator then gets only the bytes written, as the filler would not
            // parse as a packet.
            std::vector<std::uint8_t> buffer(c.total + 8, 0xEE);
            auto n = rtcp::write_compound(c.c, buffer);
            ASSERT_TRUE(n.has_value()) << n.error().describe();
            EXPECT_EQ(*n, c.total);
            EXPECT_TRUE(rtcp::validate_compound(ByteView(buffer).first(*n)).has_value());
        }
    }
}

TEST(RtcpWrite, RefusalsComeBeforeAnythingIsWritten) {
    using E = rtcp::RtcpWriteError;
    const std::array<rtcp::SdesItem, 1> cname = {rtcp::SdesItem{1, as_bytes("me")}};
    const std::array<rtcp::SdesItem, 1> name_only = {rtcp::SdesItem{2, as_bytes("me")}};
    // One byte more than the 8-bit length of an SDES item or a BYE reason can state.
    const std::string long_text(256, 'x');
    // The valid CNAME in front makes sure that the refusal is about the long item and not about a
    // missing CNAME.
    const std::array<rtcp::SdesItem, 2> too_long = {rtcp::SdesItem{1, as_bytes("me")},
                                                    rtcp::SdesItem{5, as_bytes(long_text)}};
    const std::array<rtcp::SdesChunk, 1> ok = {rtcp::SdesChunk{1, cname}};
    const std::array<rtcp::SdesChunk, 1> no_cname = {rtcp::SdesChunk{1, name_only}};
    const std::array<rtcp::SdesChunk, 1> long_item = {rtcp::SdesChunk{1, too_long}};
    // The count field in the RTCP header has five bits, so 31 is the most it can state; chunks,
    // report blocks and BYE sources are each tried with 32.
    const std::vector<rtcp::SdesChunk> chunks32(32, rtcp::SdesChunk{1, cname});
    const std::vector<rtcp::ReportBlock> blocks32(32);
    const std::vector<std::uint32_t> sources32(32, 9);
    struct Case {
        const char* name;
        rtcp::RtcpCompound c;
        std::size_t buffer;
        E error;
    };
    // The short buffer misses by one byte: RR 8 plus SDES 4 + 12 is 24. The other rows have more
    // room than their compound would take, so the error named is the only thing wrong with them.
    const std::vector<Case> cases = {
        {"no CNAME", {std::nullopt, rtcp::ReceiverReport{1, {}}, no_cname, {}}, 100, E::MissingCname{}},
        {"no chunks at all", {std::nullopt, rtcp::ReceiverReport{1, {}}, {}, {}}, 100, E::MissingCname{}},
        {"buffer short", {std::nullopt, rtcp::ReceiverReport{1, {}}, ok, {}}, 23, E::BufferTooSmall{24, 23}},
        {"32 report blocks", {std::nullopt, rtcp::ReceiverReport{1, blocks32}, ok, {}}, 2000,
         E::TooManyReportBlocks{32}},
        {"32 chunks", {std::nullopt, rtcp::ReceiverReport{1, {}}, chunks32, {}}, 2000, E::TooManyChunks{32}},
        {"item of 256 bytes", {std::nullopt, rtcp::ReceiverReport{1, {}}, long_item, {}}, 2000, E::ItemTooLong{256}},
        {"BYE with 32 sources", {rtcp::ByeDescription{sources32, std::nullopt}, rtcp::ReceiverReport{1, {}}, ok, {}},
         2000, E::TooManySources{32}},
        {"BYE reason of 256", {rtcp::ByeDescription{{}, as_bytes(long_text)}, rtcp::ReceiverReport{1, {}}, ok, {}},
         2000, E::ReasonTooLong{256}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> buffer(c.buffer, 0xEE);
        auto n = rtcp::write_compound(c.c, buffer);
        ASSERT_FALSE(n.has_value());
        EXPECT_EQ(n.error(), c.error) << n.error().describe();
        // get returns null when the error is of another kind. The untouched-buffer check therefore
        // applies to the errors other than the two about BYE; after those two the buffer's
        // contents are not compared.
        if (c.error.get<E::TooManySources>() == nullptr && c.error.get<E::ReasonTooLong>() == nullptr) {
            EXPECT_EQ(buffer, std::vector<std::uint8_t>(c.buffer, 0xEE));
        }
    }
}

// The SDES length field holds at most 65535 words less one: 262144 bytes is the
// largest packet it can describe; one word more is refused, never mis-stated.
TEST(RtcpWrite, SdesPacketsTheLengthFieldCannotHoldAreRefused) {
    const std::string text255(255, 'n');
    // SSRC 4, CNAME item 4, 1019 items of 257 bytes (261883) and a last item of 2 + 243 come to
    // 262136. The end marker and rounding make 262140, and the header 262144, which is 65536
    // words. Four more characters push the packet to 262148.
    for (const std::size_t filler : {243u, 247u}) {
        SCOPED_TRACE(filler);
        const std::string last(filler, 'f');
        std::vector<rtcp::SdesItem> items = {rtcp::SdesItem{1, as_bytes("me")}};
        for (int i = 0; i < 1019; ++i) items.push_back(rtcp::SdesItem{6, as_bytes(text255)});
        items.push_back(rtcp::SdesItem{6, as_bytes(last)});
        const std::array<rtcp::SdesChunk, 1> chunk = {rtcp::SdesChunk{7, items}};
        const rtcp::RtcpCompound c{std::nullopt, rtcp::ReceiverReport{1, {}}, chunk, {}};
        // Room for either packet, so only the length field can be the obstacle.
        std::vector<std::uint8_t> buffer(300000, 0xEE);
        auto n = rtcp::write_compound(c, buffer);
        if (filler == 243) {
            ASSERT_TRUE(n.has_value()) << n.error().describe();
            EXPECT_EQ(*n, 8u + 262144u);
            // The receiver report takes the first 8 bytes, so the SDES length field is at offsets
            // 10 and 11; FFFF stands for 65536 words.
            EXPECT_EQ(buffer[8 + 2], 0xFF);
            EXPECT_EQ(buffer[8 + 3], 0xFF);
        } else {
            ASSERT_FALSE(n.has_value());
            EXPECT_EQ(n.error(), rtcp::RtcpWriteError(rtcp::RtcpWriteError::SdesTooLong{262148}));
            EXPECT_EQ(buffer, std::vector<std::uint8_t>(300000, 0xEE));
        }
    }
}

TEST(RtcpWrite, ByeAndXrOnTheirOwn) {
    const std::array<std::uint32_t, 3> three = {0x11, 0x22, 0x33};
    std::vector<std::uint8_t> buffer(24, 0xEE);
    // 4 + 12 + 1 + 5 = 22, padded to 24; the buffer is exactly that long.
    auto n = rtcp::write_bye(rtcp::ByeDescription{three, as_bytes("hello")}, buffer);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 24u);
    EXPECT_EQ(buffer, hex("83 CB 0005 00000011 00000022 00000033 05 68656C6C6F 0000"));
    auto short_bye = rtcp::write_bye(rtcp::ByeDescription{three, as_bytes("hello")}, MutableByteView(buffer).first(23));
    ASSERT_FALSE(short_bye.has_value());
    EXPECT_EQ(short_bye.error(), rtcp::RtcpWriteError(rtcp::RtcpWriteError::BufferTooSmall{24, 23}));

    std::vector<std::uint8_t> xr(44, 0xEE);
    // Having no XR to write is a success of zero bytes, while a buffer too small gives nullopt.
    // Callers must keep the two apart and not test the result for zero alone.
    EXPECT_EQ(rtcp::write_xr({7, rtcp::NoXr{}}, xr), std::optional<std::size_t>(0));
    EXPECT_EQ(rtcp::write_xr({7, rtcp::XrWithoutBlocks{}}, MutableByteView(xr).first(7)), std::nullopt);
    EXPECT_EQ(rtcp::write_xr({7, rtcp::XrWithoutBlocks{}}, xr), std::optional<std::size_t>(8));
    EXPECT_EQ(std::vector<std::uint8_t>(xr.begin(), xr.begin() + 8), hex("80 CF 0001 00000007"));
    EXPECT_EQ(rtcp::write_xr({7, rtcp::VoipMetricsBlock{}}, MutableByteView(xr).first(43)), std::nullopt);
    // Neighbouring fields get different values, so two that are swapped or shifted by a byte
    // change the expected bytes.
    const rtcp::VoipMetricsBlock voip{0x0A0B0C0D, 1, 2, 3, 4, 0x0506, 0x0708, 0x090A, 0x0B0C, -1, -2, 5, 6, 7, 8,
                                      9, 10, rtcp::RxConfig{1, 2, 3}, 0x1112, 0x1314, 0x1516};
    EXPECT_EQ(rtcp::write_xr({7, voip}, xr), std::optional<std::size_t>(44));
    // 000A is 11 words, 44 bytes, and 0008 the words after the block's own header. The signed
    // levels -1 and -2 become FF FE, and the configuration {1, 2, 3} is packed as 01 10 0011,
    // which is 63.
    EXPECT_EQ(xr, hex("80 CF 000A 00000007 07 00 0008 0A0B0C0D 01020304 0506 0708 090A 0B0C FF FE 05 06 07 08 09 0A"
                      "63 00 1112 1314 1516"));
}

// Plain truncation would be misleading: the low 24 bits of INT32_MIN are zero and would report no
// loss at all, and 8388608 would read back as negative. Values beyond either end have to stick at
// that end instead.
TEST(RtcpWrite, CumulativeLossIsClampedToTwentyFourBits) {
    struct Case {
        std::int32_t lost;
        const char* field;
        std::int32_t read_back;
    };
    const std::vector<Case> cases = {
        {0, "000000", 0},
        {-1, "FFFFFF", -1},
        {8388607, "7FFFFF", 8388607},
        {8388608, "7FFFFF", 8388607},
        {-8388608, "800000", -8388608},
        {-8388609, "800000", -8388608},
        {INT32_MIN, "800000", -8388608},
        {INT32_MAX, "7FFFFF", 8388607},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lost);
        std::vector<std::uint8_t> buffer(30, 0);
        // The block goes in at offset 3 and the result is the offset just past it, 3 + 24 = 27. An
        // offset other than zero shows that positions are taken relative to it.
        EXPECT_EQ(rtcp::write_report_block({1, 0x80, c.lost, 0, 0, 0, 0}, buffer, 3), 27u);
        // Loss follows the 4-byte source and the fraction byte, so it is at 3 + 4 + 1 = 8 and
        // takes three bytes.
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 8, buffer.begin() + 11), hex(c.field));
        EXPECT_EQ(buffer[7], 0x80);
        EXPECT_EQ(rtcp::ReportBlocks(ByteView(buffer).subspan(3, 24))[0].cumulative_lost, c.read_back);
    }
    std::vector<std::uint8_t> small(23, 0xEE);
    // Zero means that the block did not fit; it cannot be mistaken for success, where the result
    // is at least 24.
    EXPECT_EQ(rtcp::write_report_block({}, small, 0), 0u);
    EXPECT_EQ(small, std::vector<std::uint8_t>(23, 0xEE));
}

// An entry names one lost packet and has 16 mask bits for those after it, bit 0 meaning the next.
// From 100, packet 101 sets bit 0 and 103 bit 2, giving 0x0005; 117 is 17 away and opens a new
// entry. Distances wrap at 16 bits, so 0 follows 65535. Going from 5 to 3 is a distance of 65534
// and needs its own entry.
TEST(RtcpNack, LostSequenceNumbersFoldIntoPidAndBlp) {
    struct Case {
        std::vector<std::uint16_t> lost;
        std::vector<rtcp::NackEntry> entries;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{100, 101, 103, 117, 118}, {{100, 0x0005}, {117, 0x0001}}},
        {{65535, 0}, {{65535, 0x0001}}},
        {{10, 26}, {{10, 0x8000}}},
        {{10, 27}, {{10, 0}, {27, 0}}},
        {{10, 11, 10, 11}, {{10, 0x0001}}},
        // 12 lies within the first entry's reach but only the last entry takes new bits.
        {{10, 30, 12}, {{10, 0}, {30, 0}, {12, 0}}},
        {{5, 3}, {{5, 0}, {3, 0}}},
    };
    for (const auto& c : cases) {
        // The function empties the list it is given, so it gets a copy and the expected row stays
        // as it is.
        auto lost = c.lost;
        EXPECT_EQ(rtcp::build_nack_entries(lost), c.entries);
        EXPECT_TRUE(lost.empty());
    }
}

TEST(RtcpNack, GenericNackLayoutAndLimits) {
    using E = rtcp::RtcpWriteError;
    const std::array<rtcp::NackEntry, 2> entries = {rtcp::NackEntry{100, 5}, rtcp::NackEntry{117, 1}};
    std::vector<std::uint8_t> buffer(20);
    auto n = rtcp::write_generic_nack(0x11111111, 0x22222222, entries, buffer);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 20u);
    EXPECT_EQ(buffer, hex("81 CD 0004 11111111 22222222 0064 0005 0075 0001"));
    // A NACK on its own is no compound, so it passes only with the second argument true and is
    // marked as reduced size.
    auto received = rtcp::validate_received(buffer, true);
    ASSERT_TRUE(received.has_value()) << received.error().describe();
    EXPECT_TRUE(received->reduced_size);

    EXPECT_EQ(rtcp::write_generic_nack(1, 2, {}, buffer).error(), E(E::NoNackEntries{}));
    EXPECT_EQ(rtcp::write_generic_nack(1, 2, entries, MutableByteView(buffer).first(19)).error(),
              E(E::BufferTooSmall{20, 19}));
    // The header and two SSRCs are three words, and with 65533 entries the packet has 65536 words,
    // the most that length FFFF can state.
    const std::vector<rtcp::NackEntry> most(65533), too_many(65534);
    std::vector<std::uint8_t> big(12 + 4 * 65533);
    auto full = rtcp::write_generic_nack(1, 2, most, big);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(big[2], 0xFF);
    EXPECT_EQ(big[3], 0xFF);
    // big is also four bytes short for this list, so the expected error shows that the number of
    // entries is checked before the buffer.
    EXPECT_EQ(rtcp::write_generic_nack(1, 2, too_many, big).error(), E(E::TooManyNackEntries{65534}));
}

TEST(RtcpParse, MalformedPacketsAreRefusedWithTheirData) {
    using E = rtcp::RtcpParseError;
    struct Case {
        const char* name;
        const char* packet;
        E error;
    };
    // Padding is taken off before the contents are measured: the RR with length 0007 has 28 bytes
    // after its header, 4 of them padding, so 24 remain where 28 are needed. In the padded SDES
    // the chunk would end at byte 16, but the packet without its padding ends at 14. An XR block's
    // length excludes its header, so 0008 asks for 4 + 32 = 36 bytes.
    const std::vector<Case> cases = {
        {"3 bytes", "80 C9 00", E::TooShort{3}},
        {"padding count 0", "A0 C9 0001 00000000", E::BadPadding{0, 8}},
        {"padding over the header", "A0 C9 0001 00000005", E::BadPadding{5, 8}},
        {"SR without sender data", "80 C8 0001 00000001", E::ReportTruncated{24, 4}},
        {"RR missing its block", "81 C9 0001 00000001", E::ReportTruncated{28, 4}},
        {"RR block cut by padding", "A1 C9 0007 00000001 00000000 00000000 00000000 00000000 00000000 00000004",
         E::ReportTruncated{28, 24}},
        {"SDES counting 2 chunks, holding 1", "82 CA 0002 00000001 01 01 61 00", E::ChunkCountMismatch{2}},
        {"SDES chunk without end marker", "81 CA 0002 00000001 01 02 6162 0203", E::ChunkCountMismatch{1}},
        {"SDES item past the packet", "81 CA 0002 00000001 01 09 6162 0000", E::ChunkCountMismatch{1}},
        {"SDES chunk padding past the packet", "A1 CA 0003 00000001 01 02 6162 00 00 00 02",
         E::ChunkCountMismatch{1}},
        {"BYE sources cut", "82 CB 0001 00000001", E::ByeTruncated{8, 4}},
        {"BYE reason cut", "81 CB 0002 00000001 08 616263", E::ReasonTooLong{8, 3}},
        {"XR without SSRC", "80 CF 0000", E::XrTooShort{0}},
        {"XR block header cut by the datagram", "80 CF 0002 00000001 0700", E::XrBlockHeaderCut{2}},
        {"XR block longer than the packet", "80 CF 0002 00000001 07 00 0008", E::XrBlockTooLong{36, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = rtcp::parse_packet(hex(c.packet));
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error(), c.error) << p.error().describe();
    }
    // The length field cuts the packet: a 2-byte block header inside a 12-byte XR.
    auto cut = rtcp::parse_packet(hex("80 CF 0002 00000001 0700 0000"));
    // Four bytes are a complete block header with length 0, which is accepted even for type 7.
    ASSERT_TRUE(cut.has_value()) << cut.error().describe();
    // The same packet with two bytes of padding leaves only half of that block header.
    auto header_cut = rtcp::parse_packet(hex("A0 CF 0002 00000001 0700 0002"));
    ASSERT_FALSE(header_cut.has_value());
    EXPECT_EQ(header_cut.error(), E(E::XrBlockHeaderCut{2}));
}

TEST(RtcpParse, OtherTypesAndUnknownXrBlocksAreSkipped) {
    // APP (RFC 3550 section 6.7): subtype 1, name "test", 4 bytes of data.
    const auto app_bytes = hex("81 CC 0003 00000001 74657374 01020304");
    auto app = rtcp::parse_packet(app_bytes);
    ASSERT_TRUE(app.has_value());
    const auto* other = std::get_if<rtcp::OtherPacket>(&app->body);
    ASSERT_NE(other, nullptr);
    // CC is 204. A type without a reader of its own is still a success: the low five bits, here
    // the subtype, come back as count, and the body is the 12 bytes after the header.
    EXPECT_EQ(other->packet_type, 204);
    EXPECT_EQ(other->count, 1);
    EXPECT_EQ(other->body.size(), 12u);

    // XR with a loss RLE block (type 1) and a short type-7 block before a real one.
    const auto xr_bytes = hex("80 CF 000E 00000009"
                                     "01 00 0002 00000005 00010002"
                                     "07 00 0000"
                                     "07 00 0008 00000005 01020304 0506 0708 090A 0B0C FF FE 05 06 07 08 09 0A"
                                     "63 00 1112 1314 1516");
    auto xr = rtcp::parse_packet(xr_bytes);
    ASSERT_TRUE(xr.has_value()) << xr.error().describe();
    const auto* view = std::get_if<rtcp::XrView>(&xr->body);
    ASSERT_NE(view, nullptr);
    // The first type-7 block has length 0, too short for metrics, so it must be passed over and
    // the search go on to the full block after it.
    ASSERT_TRUE(view->voip_metrics.has_value());
    EXPECT_EQ(view->voip_metrics->ssrc, 5u);
    EXPECT_EQ(view->voip_metrics->signal_level_dbm0, -1);
    EXPECT_EQ(view->voip_metrics->rx_config, (rtcp::RxConfig{1, 2, 3}));
    EXPECT_EQ(view->voip_metrics->jb_abs_max_ms, 0x1516);
    std::vector<std::uint8_t> block_types;
    auto cursor = view->block_cursor();
    while (auto b = cursor.next()) block_types.push_back(b->type);
    // The cursor still returns the blocks that the metrics search skipped, the short one included.
    EXPECT_EQ(block_types, (std::vector<std::uint8_t>{1, 7, 7}));

    // A padded BYE: the padding is not part of the reason.
    const auto bye_bytes = hex("A1 CB 0003 00000001 02 6869 00 00000004");
    auto bye = rtcp::parse_packet(bye_bytes);
    ASSERT_TRUE(bye.has_value()) << bye.error().describe();
    const auto* b = std::get_if<rtcp::ByeView>(&bye->body);
    ASSERT_NE(b, nullptr);
    // The length byte 02 ends the reason, so the zero byte that fills up its word is left out as
    // well.
    EXPECT_EQ(as_text(b->reason.value()), "hi");
}

// A receiver report without blocks: 8 bytes, enough to open a compound.
constexpr const char* kRr = "80 C9 0001 00000001";
// One chunk with the CNAME "a": 4 + 3 + 1 needs no padding, so the packet is 12 bytes.
constexpr const char* kSdesCnameA = "81 CA 0002 00000001 01 01 61 00";

TEST(RtcpValidate, CompoundChecksOfAppendixA2) {
    using E = rtcp::RtcpValidateError;
    // Strings rather than pointers, so that the rows can join packets with +.
    const std::string rr = kRr, sdes = kSdesCnameA;
    struct Case {
        const char* name;
        std::string datagram;
        std::optional<E> error;
    };
    // Sizes in the errors come from the length field and what is left: 0009 claims 40 bytes of 8,
    // and 0004 claims 20 of the 12 after the RR. Two stray bytes are too few for another header
    // and give LengthMismatch, 22 received and 20 accounted for. A CNAME in the second chunk alone
    // does not satisfy the check. A report that is framed correctly but lacks its block passes the
    // parser's error on inside Packet.
    const std::vector<Case> cases = {
        {"RR + SDES", rr + sdes, std::nullopt},
        {"SR + SDES", std::string(kSenderReport) + sdes, std::nullopt},
        {"RR + SDES + APP + BYE", rr + sdes + "80 CC 0002 00000001 74657374 81 CB 0001 00000001", std::nullopt},
        {"padding on the last packet", rr + "A1 CA 0003 00000001 01 01 61 00 00000004", std::nullopt},
        {"3 bytes", "80 C9 00", E::TooShort{3}},
        {"version 1", "40 C9 0001 00000001" + sdes, E::BadVersion{1}},
        {"first packet longer than the datagram", "80 C9 0009 00000001", E::PacketTooLong{40, 8}},
        {"starts with SDES", sdes + rr, E::FirstNotReport{202}},
        {"starts with BYE", "80 CB 0000", E::FirstNotReport{203}},
        {"second packet version 3", rr + "C1 CA 0002 00000001 01 01 61 00", E::BadVersion{3}},
        {"second packet too long", rr + "81 CA 0004 00000001 01 01 61 00", E::PacketTooLong{20, 12}},
        {"padding not on the last packet", "A0 C9 0001 00000004" + sdes, E::PaddingNotLast{0}},
        {"trailing bytes", rr + sdes + "0000", E::LengthMismatch{22, 20}},
        {"no CNAME", rr + "81 CA 0002 00000001 02 01 61 00", E::NoCname{}},
        {"CNAME only in the second chunk", rr + "82 CA 0004 00000001 02 01 61 00 00000002 01 01 61 00", E::NoCname{}},
        {"RR only", rr, E::NoCname{}},
        {"packet error passed on", "81 C9 0001 00000001" + sdes, E::Packet{rtcp::RtcpParseError::ReportTruncated{28, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = hex(c.datagram);
        auto v = rtcp::validate_compound(bytes);
        if (c.error) {
            ASSERT_FALSE(v.has_value());
            EXPECT_EQ(v.error(), *c.error) << v.error().describe();
        } else {
            ASSERT_TRUE(v.has_value()) << v.error().describe();
            // Success returns a view of the caller's own datagram, same start and same size, so
            // the datagram must outlive the result.
            EXPECT_EQ(v->data(), bytes.data());
            EXPECT_EQ(v->size(), bytes.size());
        }
    }
}

TEST(RtcpValidate, ArrivalsWithFeedbackOn) {
    using E = rtcp::RtcpReceiveError;
    const std::string rr = kRr, sdes = kSdesCnameA;
    const std::string nack = "81 CD 0003 00000001 00000002 00640005";
    const std::string pli = "81 CE 0002 00000001 00000002";
    struct Case {
        const char* name;
        std::string datagram;
        // Whether reduced-size RTCP was agreed; without it a datagram that does not start with a
        // report is refused, with the type of its first packet in the error.
        bool agreed;
        std::optional<E> error;
        bool reduced;
    };
    // A leading report brings in the compound rules even when reduced size is agreed, hence the
    // wrapped NoCname for a lone RR. Otherwise packets are walked one by one, and a single stray
    // byte counts as a packet too short. Feedback needs two SSRCs, 8 bytes, once padding is gone.
    // The 20-byte NACK has 20 - 4 - 8 - 2 = 6 bytes of entries, not a multiple of four. The last
    // row shows that feedback inside a valid compound is checked too.
    const std::vector<Case> cases = {
        {"full compound", rr + sdes, false, std::nullopt, false},
        {"full compound with a NACK", rr + sdes + nack, false, std::nullopt, false},
        {"reduced-size NACK", nack, true, std::nullopt, true},
        {"reduced-size PLI and NACK", pli + nack, true, std::nullopt, true},
        {"reduced-size SDES", sdes, true, std::nullopt, true},
        {"reduced size not agreed", nack, false, E::ReducedSizeNotAgreed{205}, false},
        {"SDES first without agreement", sdes, false, E::ReducedSizeNotAgreed{202}, false},
        {"compound error wrapped", rr, true, E::Compound{rtcp::RtcpValidateError::NoCname{}}, false},
        {"2 bytes", "81 CD", true, E::TooShort{2}, false},
        {"trailing bytes", nack + "00", true, E::TooShort{1}, false},
        {"version 1", "41 CD 0003 00000001 00000002 00640005", true, E::BadVersion{1}, false},
        {"longer than the datagram", "81 CD 0009 00000001 00000002 00640005", true, E::PacketTooLong{40, 16}, false},
        {"padding not last", "A1 CE 0002 00000001 00000002" + nack, true, E::PaddingNotLast{0}, false},
        {"feedback padding 0", "A1 CE 0003 00000001 00000002 00000000", true, E::FeedbackBadPadding{0, 16}, false},
        {"feedback padding too big", "A1 CE 0003 00000001 00000002 00000040", true, E::FeedbackBadPadding{64, 16},
         false},
        {"feedback without media SSRC", "81 CE 0001 00000001", true, E::FeedbackTooShort{4}, false},
        {"padding eats the SSRCs", "A1 CE 0002 00000001 00000004", true, E::FeedbackTooShort{4}, false},
        {"NACK without FCI", "81 CD 0002 00000001 00000002", true, E::NackBadFci{0}, false},
        {"NACK FCI not a multiple of 4", "A1 CD 0004 00000001 00000002 00640005 00000002", true, E::NackBadFci{6},
         false},
        {"NACK in a compound checked too", rr + sdes + "81 CD 0002 00000001 00000002", false, E::NackBadFci{0},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = hex(c.datagram);
        auto v = rtcp::validate_received(bytes, c.agreed);
        if (c.error) {
            ASSERT_FALSE(v.has_value());
            EXPECT_EQ(v.error(), *c.error) << v.error().describe();
        } else {
            ASSERT_TRUE(v.has_value()) << v.error().describe();
            // Reflects the form of the datagram and not the agreement: a full compound gives
            // false, a datagram opening with SDES or feedback gives true.
            EXPECT_EQ(v->reduced_size, c.reduced);
            EXPECT_EQ(v->datagram.size(), bytes.size());
        }
    }
}

}  // namespace
}  // namespace brenvo
