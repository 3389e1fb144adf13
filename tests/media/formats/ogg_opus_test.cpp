// Ogg pages and Ogg Opus headers, checked by an independent page reader with
// its own bitwise CRC, and over a stream of real Opus packets.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "media/formats/ogg_opus.h"
#include "media/opus.h"

namespace brenvo::media {
namespace {

// Keeps each write as a separate entry. The tests read one entry as one page, so they also depend
// on the writer handing over a whole page in a single call.
struct MemorySink : ByteSink {
    std::vector<std::vector<std::uint8_t>> writes;
    // While set, writes are refused and nothing is stored, as with a full disk.
    bool failing = false;
    Result<void, IoError> write_all(std::span<const std::uint8_t> bytes) override {
        if (failing) return fail(IoError{"no storage space"});
        writes.emplace_back(bytes.begin(), bytes.end());
        return {};
    }
};

// Bit by bit, most significant first: no table shared with the code under test.
std::uint32_t reference_crc(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0;
    for (auto b : bytes) {
        // The byte enters at the top, and each bit shifted out as 1 folds in the polynomial. For
        // the single byte 0x01, seven shifts bring the bit to the top and the eighth leaves
        // 0x04C11DB7.
        crc ^= std::uint32_t{b} << 24;
        for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// Reads n bytes as a little-endian number: 0x38, 0x01 gives 0x38 + 0x100 = 312. The caller has to
// make sure that at + n stays within the data, and n may be 8 at most.
std::uint64_t le(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
    return v;
}

struct Page {
    std::uint8_t type = 0;
    // Signed, so that the all-ones value of a page on which no packet ends reads as -1.
    std::int64_t granule = 0;
    std::uint32_t serial = 0, sequence = 0;
    std::vector<std::uint8_t> lacing;
    std::vector<std::vector<std::uint8_t>> packets;  // fragments ending on or running past this page
    bool crc_ok = false;
};

// Takes a page apart by the fixed offsets of the Ogg header: 27 bytes, then the lacing values,
// then the body. The checks use EXPECT because ASSERT cannot return from a function with a result.
Page read_page(const std::vector<std::uint8_t>& raw) {
    Page p;
    EXPECT_GE(raw.size(), 27u);
    EXPECT_EQ(std::string(raw.begin(), raw.begin() + 4), "OggS");
    EXPECT_EQ(raw[4], 0);
    p.type = raw[5];
    p.granule = static_cast<std::int64_t>(le(raw, 6, 8));
    p.serial = static_cast<std::uint32_t>(le(raw, 14, 4));
    p.sequence = static_cast<std::uint32_t>(le(raw, 18, 4));
    // The checksum covers the whole page with its own four bytes set to zero, so they are cleared
    // in a copy before it is computed again.
    auto zeroed = raw;
    std::memset(&zeroed[22], 0, 4);
    p.crc_ok = reference_crc(zeroed) == le(raw, 22, 4);
    const std::size_t n = raw[26];
    p.lacing.assign(raw.begin() + 27, raw.begin() + 27 + static_cast<std::ptrdiff_t>(n));
    std::size_t at = 27 + n;
    std::vector<std::uint8_t> fragment;
    for (auto l : p.lacing) {
        fragment.insert(fragment.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                     raw.begin() + static_cast<std::ptrdiff_t>(at + l));
        at += l;
        // A lacing value below 255 ends a packet: 600 bytes are 255, 255, 90. A length that
        // divides evenly needs a closing 0, so 765 bytes are 255, 255, 255, 0.
        if (l < 255) p.packets.push_back(std::exchange(fragment, {}));
    }
    // What is left over belongs to a packet that goes on in the next page.
    if (!fragment.empty()) p.packets.push_back(fragment);
    // The lacing values have to account for the body to its last byte.
    EXPECT_EQ(at, raw.size());
    return p;
}

TEST(OggCrc, PublishedCheckValue) {
    EXPECT_EQ(ogg::crc32({}), 0u);
    // CRC-32/POSIX (same polynomial, initial 0, bits MSB first) checks "123456789"
    // as 0x765E7680 after its final inversion; the Ogg CRC has no inversion.
    const std::string check = "123456789";
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size());
    EXPECT_EQ(ogg::crc32(bytes), 0x765E7680u ^ 0xFFFFFFFFu);
    // Longer input with changing bytes, where a wrong entry in a lookup table would show up
    // against the bitwise version.
    std::vector<std::uint8_t> ramp(3000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    EXPECT_EQ(ogg::crc32(ramp), reference_crc(ramp));
}

TEST(OggOpusHeaders, HeadAndTagsBytes) {
    // After the magic come version 1 and two channels, then little-endian numbers: 312 is 0x0138,
    // stored as 38 01, and 48000 is 0xBB80, stored as 80 BB 00 00. The gain and the mapping family
    // are zero.
    const std::vector<std::uint8_t> head_expected{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01,
                                                  0x80, 0xBB, 0, 0, 0, 0, 0};
    const auto head = ogg::opus_head(48000, 312, ChannelLayout::Stereo);
    EXPECT_EQ(std::vector<std::uint8_t>(head.begin(), head.end()), head_expected);
    EXPECT_EQ(ogg::opus_head(16000, 0x1234, ChannelLayout::Mono)[9], 1);
    const auto tags = ogg::opus_tags({});
    const std::vector<std::uint8_t> tags_expected{'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 6, 0, 0, 0, 'b', 'r', 'e',
                                                  'n', 'v', 'o', 0, 0, 0, 0};
    EXPECT_EQ(tags, tags_expected);
    const std::vector<std::string> comments{"TITLE=call", ""};
    const auto with = ogg::opus_tags(comments);
    // The 22 bytes are those of the tags without comments. Each comment adds a 4-byte length and
    // its text, so the empty one still takes 4 bytes.
    ASSERT_EQ(with.size(), 22u + 4 + 10 + 4);
    EXPECT_EQ(le(with, 18, 4), 2u);
    EXPECT_EQ(le(with, 22, 4), 10u);
    EXPECT_EQ(std::string(with.begin() + 26, with.begin() + 36), "TITLE=call");
    EXPECT_EQ(le(with, 36, 4), 0u);
}

// A recording as the recorder lays it out: OpusHead alone on page 0 (granule 0),
// OpusTags, then pages of real 20 ms packets whose granule is the 48 kHz
// sample count of the packets ended so far.
TEST(OggOpusStream, RealPacketsPagesAndGranules) {
    for (auto layout : {ChannelLayout::Mono, ChannelLayout::Stereo}) {
        auto encoder = layout == ChannelLayout::Mono
                           ? codec::opus_encoder_new(OpusRate::Hz48000, OpusFrameDuration::Us20000)
                           : codec::opus_encoder_new_stereo(OpusRate::Hz48000, OpusFrameDuration::Us20000);
        ASSERT_TRUE(encoder);
        const auto pre_skip = codec::opus_pre_skip(*encoder);
        ASSERT_TRUE(pre_skip);
        MemorySink sink;
        auto w = ogg::new_writer(0xC0FFEE01u);
        const auto head = ogg::opus_head(48000, *pre_skip, layout);
        ASSERT_TRUE(ogg::append_packet(w, sink, head, 0));
        // The page is closed here, before the tags are appended, because OpusHead has to be alone
        // on the first page.
        ASSERT_TRUE(ogg::write_page(w, sink, false));
        ASSERT_TRUE(ogg::append_packet(w, sink, ogg::opus_tags({}), 0));
        // Set after append_packet, which has just stored 0 as the granule, and before write_page,
        // which puts the field into the header.
        w.granule = -1;  // no audio has ended yet on the tags page
        ASSERT_TRUE(ogg::write_page(w, sink, false));
        const std::size_t channels = channel_count(layout);
        std::vector<std::int16_t> frame(960 * channels);
        std::vector<std::uint8_t> packet(kMaxPayloadBytes);
        std::vector<std::vector<std::uint8_t>> sent;
        for (int n = 0; n < 23; ++n) {
            for (std::size_t i = 0; i < frame.size(); ++i) {
                // Stereo samples are interleaved, so dividing by the channel count gives left and
                // right the same point in time.
                const double t = static_cast<double>(n * 960 + static_cast<int>(i / channels)) / 48000;
                frame[i] = static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * std::numbers::pi * 440 * t)));
            }
            const auto bytes = codec::opus_encode(*encoder, frame, packet);
            ASSERT_TRUE(bytes);
            sent.emplace_back(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(*bytes));
            ASSERT_TRUE(ogg::append_packet(w, sink, sent.back(), std::int64_t{960} * (n + 1)));
            // Closes a page after packets 10 and 20, which leaves three packets for the last page.
            if (n % 10 == 9) {
                ASSERT_TRUE(ogg::write_page(w, sink, false));
            }
        }
        ASSERT_TRUE(ogg::write_page(w, sink, true));

        ASSERT_EQ(sink.writes.size(), 5u);
        std::vector<std::vector<std::uint8_t>> audio;
        // Ten packets of 960 samples make 9600, twenty make 19200 and all 23 make 22080. The types
        // below mark the first page with 0x02 and the last with 0x04.
        const std::int64_t granules[] = {0, -1, 9600, 19200, 22080};
        const std::uint8_t types[] = {0x02, 0, 0, 0, 0x04};
        for (std::size_t i = 0; i < sink.writes.size(); ++i) {
            SCOPED_TRACE(i);
            const auto page = read_page(sink.writes[i]);
            EXPECT_TRUE(page.crc_ok);
            EXPECT_EQ(page.serial, 0xC0FFEE01u);
            EXPECT_EQ(page.sequence, i);
            EXPECT_EQ(page.type, types[i]);
            EXPECT_EQ(page.granule, granules[i]);
            if (i == 0) {
                ASSERT_EQ(page.packets.size(), 1u);
                EXPECT_EQ(page.packets[0], std::vector<std::uint8_t>(head.begin(), head.end()));
                EXPECT_EQ(le(page.packets[0], 10, 2), *pre_skip);
                EXPECT_EQ(page.packets[0][9], channels);
            } else if (i == 1) {
                ASSERT_EQ(page.packets.size(), 1u);
                EXPECT_EQ(std::string(page.packets[0].begin(), page.packets[0].begin() + 8), "OpusTags");
            } else {
                audio.insert(audio.end(), page.packets.begin(), page.packets.end());
            }
        }
        // Packets gathered from all audio pages have to be those sent, in the same order and with
        // the same boundaries.
        EXPECT_EQ(audio, sent);
        EXPECT_GT(*pre_skip, 0);
    }
}

// A packet running over a page boundary: lacing 255 to the end of the first
// page (granule -1, nothing ends there), the continued flag on the next, and
// 0x05 when that next page is also the last.
TEST(OggPages, ContinuedPacketsAndLastPage) {
    struct Case {
        std::size_t packet;
        // A page holds 255 lacing values, and a packet needs its length / 255 of them plus one.
        // 255 * 255 bytes need 256, so a single 0 moves to the second page; 255 * 300 + 7 need
        // 301, which leaves 46.
        std::size_t second_page_segments;
    } cases[] = {{255 * 255, 1}, {255 * 255 + 100, 1}, {255 * 300 + 7, 46}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packet);
        MemorySink sink;
        auto w = ogg::new_writer(7);
        std::vector<std::uint8_t> packet(c.packet);
        for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 31);
        // The packet does not fit on one page, so append_packet writes the full first page itself
        // and write_page adds only the second.
        ASSERT_TRUE(ogg::append_packet(w, sink, packet, 4242));
        ASSERT_TRUE(ogg::write_page(w, sink, true));
        ASSERT_EQ(sink.writes.size(), 2u);
        const auto first = read_page(sink.writes[0]);
        const auto second = read_page(sink.writes[1]);
        EXPECT_TRUE(first.crc_ok && second.crc_ok);
        EXPECT_EQ(first.type, 0x02);
        EXPECT_EQ(first.granule, -1);
        EXPECT_EQ(first.lacing, std::vector<std::uint8_t>(255, 255));
        EXPECT_EQ(second.type, 0x05);
        EXPECT_EQ(second.granule, 4242);
        EXPECT_EQ(second.lacing.size(), c.second_page_segments);
        auto joined = first.packets.at(0);
        joined.insert(joined.end(), second.packets.at(0).begin(), second.packets.at(0).end());
        EXPECT_EQ(joined, packet);
    }
}

TEST(OggPages, SinkErrorLeavesTheWriterAndEndedStreamRefuses) {
    MemorySink sink;
    auto w = ogg::new_writer(1);
    const std::vector<std::uint8_t> packet(300, 0xAB);
    ASSERT_TRUE(ogg::append_packet(w, sink, packet, 960));
    sink.failing = true;
    const auto failed = ogg::write_page(w, sink, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "no storage space");
    // A failed write must leave sequence, lacing, body and granule as they were, so that the same
    // page can simply be written again.
    EXPECT_EQ(w.sequence, 0u);
    EXPECT_EQ(w.segments, 2u);
    EXPECT_EQ(w.body.size(), 300u);
    EXPECT_EQ(w.granule, 960);
    EXPECT_FALSE(w.page_written);
    sink.failing = false;
    ASSERT_TRUE(ogg::write_page(w, sink, true));
    const auto page = read_page(sink.writes.at(0));
    // 0x02 and 0x04 together: the failed attempt did not count as a written page, so this is still
    // the first one as well as the last.
    EXPECT_EQ(page.type, 0x06);
    EXPECT_EQ(page.sequence, 0u);
    EXPECT_EQ(page.lacing, (std::vector<std::uint8_t>{255, 45}));
    const auto late_page = ogg::write_page(w, sink, true);
    ASSERT_FALSE(late_page);
    EXPECT_EQ(late_page.error().text, "the Ogg stream has already ended");
    const auto late_packet = ogg::append_packet(w, sink, packet, 1920);
    ASSERT_FALSE(late_packet);
    EXPECT_EQ(late_packet.error().text, ogg::ended_error().text);
    // Both late calls were refused before they reached the sink.
    EXPECT_EQ(sink.writes.size(), 1u);
}

// Regression: a full page that failed to go out while a packet was being laid
// kept the packet's first values, so laying the packet again tore it.
TEST(OggPages, APacketWhosePageFailsIsTakenOffAndLaidWholeLater) {
    struct Case {
        std::size_t before;  // packets of 600 bytes (3 values each) already on the page
        // 84 fillers use 252 of the 255 values. Packets of 1000 and 765 bytes need four each, so
        // the page fills up in the middle of them. With 85 fillers the page is full already and
        // has to go out before the first value of the packet is laid.
        std::size_t packet;
    } cases[] = {{84, 1000}, {84, 765}, {85, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packet);
        // Lays the same packets with or without one refused write, so the two results can be
        // compared byte for byte.
        const auto lay = [&](MemorySink& sink, bool fail_once) {
            auto w = ogg::new_writer(3);
            const std::vector<std::uint8_t> filler(600, 0x11);
            for (std::size_t i = 0; i < c.before; ++i) EXPECT_TRUE(ogg::append_packet(w, sink, filler, 960 * (i + 1)));
            std::vector<std::uint8_t> packet(c.packet);
            for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i);
            if (fail_once) {
                const std::size_t segments = w.segments, body = w.body.size();
                sink.failing = true;
                EXPECT_FALSE(ogg::append_packet(w, sink, packet, 99999));
                sink.failing = false;
                // The refused packet must leave no trace on the page, neither lacing values nor
                // body bytes, or the second attempt would follow its own remains.
                EXPECT_EQ(w.segments, segments);
                EXPECT_EQ(w.body.size(), body);
                EXPECT_EQ(w.sequence, 0u);
            }
            EXPECT_TRUE(ogg::append_packet(w, sink, packet, 99999));
            EXPECT_TRUE(ogg::write_page(w, sink, true));
        };
        MemorySink failed, clean;
        lay(failed, true);
        lay(clean, false);
        // A run with a failure in between has to produce exactly the same pages as one without.
        EXPECT_EQ(failed.writes, clean.writes);
        ASSERT_EQ(failed.writes.size(), 2u);
        const auto last = read_page(failed.writes[1]);
        EXPECT_TRUE(last.crc_ok);
        EXPECT_EQ(last.granule, 99999);
    }
}

}  // namespace
}  // namespace brenvo::media
