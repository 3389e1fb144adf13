/*
 * Checks the functions that write single lines and media sections, and the one that reads a number
 * out of a b= value. The written() helper runs a writer into a string for comparison with the
 * exact expected bytes, CR LF included. FailingSink takes a set number of appends and then
 * refuses, which shows that a writer passes the error on and stops.
 */
#include "core/sdp/text.h"

#include <gtest/gtest.h>

namespace brenvo::sdp {
namespace {

// Fails after a number of appends, to show a writer stops at once.
class FailingSink final : public TextSink {
public:
    explicit FailingSink(int accepted) : left_(accepted) {}
    WriteResult append(std::string_view text) override {
        ++calls;
        // With accepted = 2 the counter goes 2, 1, 0: two appends pass and the third fails. It
        // then drops below zero, so later calls fail too; calls counts the refused ones as well.
        if (left_-- <= 0) return fail(SinkError{"full"});
        out.append(text);
        return {};
    }
    std::string out;
    int calls = 0;

private:
    int left_;
};

template <typename F>
std::string written(F&& write) {
    std::string out;
    StringSink sink(out);
    EXPECT_TRUE(write(sink));
    return out;
}

TEST(SdpTextTest, SingleLines) {
    EXPECT_EQ(written([](TextSink& s) { return write_attribute(flag_attribute("sendrecv"), s); }),
              "a=sendrecv\r\n");
    EXPECT_EQ(written([](TextSink& s) { return write_attribute(attribute("rtpmap", "0 PCMU/8000"), s); }),
              "a=rtpmap:0 PCMU/8000\r\n");
    EXPECT_EQ(written([](TextSink& s) { return write_attribute(attribute("x", ""), s); }), "a=x:\r\n");
    EXPECT_EQ(written([](TextSink& s) { return write_timing(Timing{}, s); }), "t=0 0\r\n");
    EXPECT_EQ(written([](TextSink& s) { return write_timing(Timing{5, 6, {"a b", "c"}}, s); }),
              "t=5 6\r\nr=a b\r\nr=c\r\n");
    EXPECT_EQ(written([](TextSink& s) { return write_origin(Origin{"-", 123, 0, "IN", "IP4", "h.example"}, s); }),
              "o=- 123 0 IN IP4 h.example\r\n");
    EXPECT_EQ(written([](TextSink& s) { return write_connection(Connection{"IN", "IP4", "224.2.1.1/127/3"}, s); }),
              "c=IN IP4 224.2.1.1/127/3\r\n");
    EXPECT_EQ(written([](TextSink& s) { return write_key("base64:AAAA", s); }), "base64:AAAA");
}

TEST(SdpTextTest, MediaSectionHeadAndLineOrder) {
    auto m = new_media("audio", 8000, "RTP/AVP", {"0", "8"});
    m.port_count = 2;
    EXPECT_EQ(written([&](TextSink& s) { return write_media_section(m, s); }), "m=audio 8000/2 RTP/AVP 0 8\r\n");
    // Without formats the line ends right after the protocol, with no trailing blank.
    EXPECT_EQ(written([](TextSink& s) { return write_media_section(new_media("audio", 0, "RTP/AVP", {}), s); }),
              "m=audio 0 RTP/AVP\r\n");

    // Filled in roughly reverse order, so the expected text proves that the order comes from the
    // writer.
    m.attributes = {flag_attribute("a1"), flag_attribute("a2"), flag_attribute("a3")};
    m.key = "prompt";
    m.bandwidths = {"AS:1", "RS:2"};
    m.connection = Connection{"IN", "IP4", "h"};
    m.information = "i";
    EXPECT_EQ(written([&](TextSink& s) { return write_media_section(m, s); }),
              "m=audio 8000/2 RTP/AVP 0 8\r\ni=i\r\nc=IN IP4 h\r\nb=AS:1\r\nb=RS:2\r\nk=prompt\r\n"
              "a=a1\r\na=a2\r\na=a3\r\n");
}

TEST(SdpTextTest, SinkFailureStopsTheWriter) {
    auto m = new_media("audio", 1, "RTP/AVP", {"0"});
    m.attributes = {flag_attribute("a1"), flag_attribute("a2"), flag_attribute("a3")};
    FailingSink sink(2);
    const auto r = write_media_section(m, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, "full");
    EXPECT_EQ(sink.out, "m=audio 1 RTP/AVP 0\r\na=a1\r\n");  // what came before stays
    EXPECT_EQ(sink.calls, 3);                                 // nothing tried after the failure

    FailingSink timing_sink(1);
    // The t= line is taken and r=x refused; a third call would mean r=y was still tried.
    EXPECT_FALSE(write_timing(Timing{0, 0, {"x", "y"}}, timing_sink));
    EXPECT_EQ(timing_sink.calls, 2);
}

TEST(SdpTextTest, BandwidthModifierValue) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> value;
    };
    // The name must match exactly, case included, up to the first colon. After it one plus sign
    // and leading zeros are accepted, but no blank, minus or trailing text. The largest 64-bit
    // value passes; one more gives no value instead of wrapping to 0.
    const Case cases[] = {
        {"RS:0", 0},
        {"RS:+800", 800},
        {"RS:007", 7},
        {"RS:18446744073709551615", 18446744073709551615u},
        {"RS:18446744073709551616", std::nullopt},
        {"rs:0", std::nullopt},
        {"RS:", std::nullopt},
        {"RS:+", std::nullopt},
        {"RS:-", std::nullopt},
        {"RS:-1", std::nullopt},
        {"RS: 1", std::nullopt},
        {"RS:1x", std::nullopt},
        {"RS:1:2", std::nullopt},
        {"RS", std::nullopt},
        {"AS:RS:1", std::nullopt},
        {"RSX:1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(bandwidth_value(c.text, "RS"), c.value) << c.text;
    EXPECT_EQ(bandwidth_value("RR:1500", "RR"), std::optional<std::uint64_t>(1500));
}

}  // namespace
}  // namespace brenvo::sdp
