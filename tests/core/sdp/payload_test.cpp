#include "core/sdp/payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sdp/text.h"

namespace brenvo::sdp {
namespace {

// RFC 3551 Table 4 (audio) and Table 5 (video), row by row as printed: payload
// type, encoding name, clock rate, channels ("" where the table leaves it
// blank or says "see text"). "reserved" and "unassigned" rows, the ranges
// 35-71 (unassigned), 72-76 (reserved), 77-95 (unassigned) and 96-127
// (dynamic) have no static entry.
struct Row {
    int pt;
    std::string_view encoding;  // or "reserved" / "unassigned"
    std::uint32_t clock;
    std::string_view channels;
};
const Row kRfc3551[] = {
    {0, "PCMU", 8000, "1"},   {1, "reserved", 0, ""},  {2, "reserved", 0, ""},  {3, "GSM", 8000, "1"},
    {4, "G723", 8000, "1"},   {5, "DVI4", 8000, "1"},  {6, "DVI4", 16000, "1"}, {7, "LPC", 8000, "1"},
    {8, "PCMA", 8000, "1"},   {9, "G722", 8000, "1"},  {10, "L16", 44100, "2"}, {11, "L16", 44100, "1"},
    {12, "QCELP", 8000, "1"}, {13, "CN", 8000, "1"},   {14, "MPA", 90000, ""},  {15, "G728", 8000, "1"},
    {16, "DVI4", 11025, "1"}, {17, "DVI4", 22050, "1"}, {18, "G729", 8000, "1"}, {19, "reserved", 0, ""},
    {20, "unassigned", 0, ""}, {21, "unassigned", 0, ""}, {22, "unassigned", 0, ""}, {23, "unassigned", 0, ""},
    {24, "unassigned", 0, ""}, {25, "CelB", 90000, ""}, {26, "JPEG", 90000, ""}, {27, "unassigned", 0, ""},
    {28, "nv", 90000, ""},    {29, "unassigned", 0, ""}, {30, "unassigned", 0, ""}, {31, "H261", 90000, ""},
    {32, "MPV", 90000, ""},   {33, "MP2T", 90000, ""}, {34, "H263", 90000, ""},
};

TEST(SdpStaticPayloadTest, Rfc3551TablesFourAndFive) {
    int entries = 0;
    for (int pt = 0; pt <= 255; ++pt) {
        SCOPED_TRACE(pt);
        const auto got = static_payload(static_cast<std::uint8_t>(pt));
        const Row* row = nullptr;
        for (const auto& r : kRfc3551) {
            if (r.pt == pt) row = &r;
        }
        if (!row || row->clock == 0) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        ++entries;
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->payload_type, pt);
        EXPECT_EQ(got->encoding, row->encoding);
        EXPECT_EQ(got->clock_rate, row->clock);
        // Only the one multi-channel row says so; one channel is the default.
        if (row->channels == "2") {
            EXPECT_EQ(got->params, std::optional<std::string>("2"));
        } else {
            EXPECT_FALSE(got->params.has_value());
        }
    }
    EXPECT_EQ(entries, 24);
}

TEST(SdpStaticPayloadTest, LookupPrefersTheSectionsOwnRtpmap) {
    auto first = new_media("audio", 4000, "RTP/AVP", {"0", "96"});
    first.attributes = {attribute("rtpmap", "96 telephone-event/8000")};
    auto second = new_media("audio", 5000, "RTP/AVP", {"0", "96", "8"});
    second.attributes = {attribute("rtpmap", "0 PCMU/16000")};
    EXPECT_EQ(rtpmap_or_static(second, first, 0), (Rtpmap{0, "PCMU", 16000, std::nullopt}));
    EXPECT_EQ(rtpmap_or_static(second, first, 96), (Rtpmap{96, "telephone-event", 8000, std::nullopt}));
    EXPECT_EQ(rtpmap_or_static(second, first, 8), (Rtpmap{8, "PCMA", 8000, std::nullopt}));
    EXPECT_EQ(rtpmap_or_static(second, first, 97), std::nullopt);
}

TEST(SdpTelephoneEventWalkTest, FindsEventsByTheSecondNumber) {
    auto first = new_media("audio", 4000, "RTP/AVP", {"0", "101", "102", "103"});
    first.attributes = {attribute("rtpmap", "103 telephone-event/16000")};
    auto second = new_media("audio", 5000, "RTP/AVP", {"0", "100", "110", "103"});
    second.attributes = {attribute("rtpmap", "100 TELEPHONE-EVENT/8000"), attribute("rtpmap", "110 telephone-events/8000"),
                         attribute("rtpmap", "102 telephone-event/48000")};
    const std::vector<PayloadPair> pairs = {{0, 0}, {101, 100}, {102, 110}, {103, 103}, {101, 102}};
    TelephoneEventCursor cursor(pairs, first, second);
    // 0 is PCMU by the static table; 110 is another encoding (16 bytes, not 15);
    // 103 is found in the first section; 102 in the second.
    EXPECT_EQ(next_telephone_event(cursor), (TelephoneEventMatch{101, 100, 8000}));
    EXPECT_EQ(next_telephone_event(cursor), (TelephoneEventMatch{103, 103, 16000}));
    EXPECT_EQ(next_telephone_event(cursor), (TelephoneEventMatch{101, 102, 48000}));
    EXPECT_EQ(next_telephone_event(cursor), std::nullopt);
    EXPECT_EQ(next_telephone_event(cursor), std::nullopt);
}

}  // namespace
}  // namespace brenvo::sdp
