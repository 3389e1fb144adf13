/*
 * Checks the fixed facts about the codecs, the rule for frame lengths and the error values against
 * tables written out by hand. Codecs are addressed in two ways, by CodecKind and by a plain
 * number, and the first two tests make sure that both lead to the same properties. The rest covers
 * which frame lengths a list of codecs can share, the exact wording of errors, and how libopus
 * return codes become errors or counts.
 */
#include "media/codec.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace brenvo::media {
namespace {

TEST(CodecKind, PropertiesPerKind) {
    struct Row {
        CodecKind kind;
        std::uint32_t rate, clock;
        int pt;  // -1: none
        int c;
        std::string_view name;
        // For the fixed-rate codecs this is plain arithmetic: 8000 samples a second for 20 ms is
        // 160 samples, one byte each for PCMU and two for L16, so 320. For Opus it is the upper
        // bound of 1275 bytes, since its packets vary in size.
        std::uint64_t bytes_20ms;
    };
    const Row rows[] = {
        {CodecKind::Pcmu, 8000, 8000, 0, 1, "PCMU", 160},
        {CodecKind::Pcma, 8000, 8000, 8, 2, "PCMA", 160},
        {CodecKind::G722, 16000, 8000, 9, 3, "G722", 160},
        {CodecKind::G729, 8000, 8000, 18, 5, "G729", 20},
        {CodecKind::Opus, 48000, 48000, -1, 4, "opus", 1275},
        {CodecKind::L16Narrowband, 8000, 8000, -1, 6, "L16/8000", 320},
        {CodecKind::L16Wideband, 16000, 16000, -1, 7, "L16/16000", 640},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(sample_rate(r.kind), r.rate);
        EXPECT_EQ(rtp_clock(r.kind), r.clock);
        const auto pt = static_payload_type(r.kind);
        EXPECT_EQ(pt.has_value(), r.pt >= 0);
        if (pt) {
            EXPECT_EQ(*pt, r.pt);
        }
        EXPECT_EQ(c_number(r.kind), r.c);
        EXPECT_EQ(c_codec_name(r.c), r.name);
        EXPECT_EQ(payload_bytes_per_frame(r.kind, 20), r.bytes_20ms);
    }
    EXPECT_EQ(samples_per_frame(CodecKind::Pcmu, 20), 160u);
    EXPECT_EQ(samples_per_frame(CodecKind::Opus, 20), 960u);
    EXPECT_EQ(payload_bytes_per_frame(CodecKind::G729, 25), 20u);  // whole 10 ms frames only
    // 0 and 8 lie just outside the numbers 1 to 7 used in the table.
    for (int n : {0, 8, -1, 100}) EXPECT_FALSE(c_codec_name(n).has_value()) << n;
}

TEST(CodecKind, Catalogue) {
    const std::array<int, 7> order = {4, 3, 1, 2, 5, 7, 6};  // Opus, G722, PCMU, PCMA, G729, L16/16000, L16/8000
    for (std::size_t i = 0; i < kCatalogueCount; ++i) {
        const auto info = catalogue_at(i);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->codec, order[i]);
        // Numbers 1, 2, 3 and 5 are PCMU, PCMA, G722 and G729, the rows above with a payload type
        // of 0 or more.
        const bool static_pt = info->codec <= 3 || info->codec == 5;
        EXPECT_EQ(info->has_static_payload_type, static_pt) << i;
        // The field reads 0 when there is no static type, but 0 is also the real type of PCMU, so
        // a caller has to look at the flag first.
        if (!static_pt) {
            EXPECT_EQ(info->static_payload_type, 0) << i;
        }
    }
    // G722 is sampled at 16000 Hz while its RTP clock runs at 8000, so the two fields must not be
    // swapped.
    EXPECT_EQ(catalogue_at(1)->clock_rate, 8000u);
    EXPECT_EQ(catalogue_at(1)->sample_rate, 16000u);
    EXPECT_EQ(catalogue_at(1)->static_payload_type, 9);
    EXPECT_EQ(catalogue_at(4)->static_payload_type, 18);
    EXPECT_FALSE(catalogue_at(7).has_value());
}

TEST(CodecKind, FrameLengthRules) {
    using K = CodecKind;
    struct Case {
        std::uint32_t millis;
        std::vector<K> order;
        bool fits;
    };
    // A length fits only if it suits each codec in the list, so an empty list takes any length but
    // 0 is refused for PCMU. The upper edge comes from the payload size: 159 ms of PCMU is 1272
    // bytes and fits, while 160 ms, 80 ms of narrowband L16 and 40 ms of wideband L16 are all 1280
    // and do not.
    const Case cases[] = {
        {0, {K::Pcmu}, false},
        {20, {K::Opus, K::G722, K::Pcmu, K::Pcma}, true},
        {30, {K::Opus, K::Pcmu}, false},
        {30, {K::Pcmu, K::Pcma}, true},
        {60, {K::Opus}, true},
        {5, {K::Opus}, true},
        {4294968, {K::Opus}, false},  // would wrap to 704 us as u32 microseconds
        {25, {K::G729}, false},
        {30, {K::G729}, true},
        {159, {K::Pcmu, K::Pcma, K::G722}, true},
        {160, {K::Pcma}, false},
        {160, {K::G722}, false},
        {79, {K::L16Narrowband}, true},
        {80, {K::L16Narrowband}, false},
        {39, {K::L16Wideband}, true},
        {40, {K::L16Wideband}, false},
        {40, {K::Pcmu, K::L16Wideband}, false},
        {1000, {}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frame_length_fits(c.millis, c.order), c.fits) << c.millis << " ms, " << c.order.size() << " kinds";
    }
}

TEST(CodecError, DisplayAndDebug) {
    struct Case {
        CodecError error;
        std::string_view display;
        std::string_view debug;
    };
    // For frame_length the expected count comes first and the supplied one second, while the
    // message names them the other way round.
    const Case cases[] = {
        {CodecError::unsupported_rate(44100), "44100 Hz is not one of the five rates Opus runs at",
         "UnsupportedRate { hertz: 44100 }"},
        {CodecError::unsupported_frame(15000), "15000 us is not a frame duration Opus cuts",
         "UnsupportedFrame { micros: 15000 }"},
        {CodecError::unsupported_bitrate(600000), "600000 bit/s is outside 6000 to 510000",
         "UnsupportedBitrate { bits_per_second: 600000 }"},
        {CodecError::unsupported_loss(101), "a loss estimate of 101 is not a percentage",
         "UnsupportedLoss { percent: 101 }"},
        {CodecError::frame_length(960, 480), "a frame of 480 samples, 960 expected",
         "FrameLength { expected: 960, supplied: 480 }"},
        {CodecError::buffer_too_small(12), "a buffer of 12, which is too short", "BufferTooSmall { supplied: 12 }"},
        {CodecError::invalid_packet(), "not a decodable Opus packet", "InvalidPacket"},
        {CodecError::rejected(), "libopus refused an argument", "Rejected"},
        {CodecError::out_of_memory(), "libopus could not allocate", "OutOfMemory"},
        {CodecError::internal(), "libopus failed internally", "Internal"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.message(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(CodecError, FromLibopusCode) {
    using Kind = CodecError::Kind;
    const std::pair<int, Kind> cases[] = {
        {-1, Kind::Rejected},    {-2, Kind::BufferTooSmall}, {-3, Kind::Internal}, {-4, Kind::InvalidPacket},
        {-5, Kind::Internal},    {-6, Kind::Internal},       {-7, Kind::OutOfMemory}, {-8, Kind::Internal},
        {-100, Kind::Internal},
    };
    // The 40 is the buffer size, which only the BufferTooSmall error keeps. Codes outside the
    // range of -1 to -7 fall back to Internal.
    for (const auto& [code, kind] : cases) EXPECT_EQ(codec_error_from_opus(code, 40).kind(), kind) << code;
    EXPECT_EQ(codec_error_from_opus(-2, 40), CodecError::buffer_too_small(40));

    // Results of zero and above are counts, not errors, so 0 has to come back as a value.
    const auto ok = check_opus_result(0, 0);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 0u);
    EXPECT_EQ(*check_opus_result(123, 0), 123u);
    const auto bad = check_opus_result(-4, 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), CodecError::invalid_packet());
}

}  // namespace
}  // namespace brenvo::media
