#include "core/sdp/parse.h"

#include <gtest/gtest.h>

#include <string>

#include "print.h"

namespace brenvo::sdp {
namespace {

// A complete session part of 43 bytes. Adding or removing a line shifts the line numbers in many
// expected messages, and a changed length moves the size limits tested further down.
constexpr std::string_view kHead = "v=0\r\no=- 1 2 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\n";

// Parses under the default limits. The tests that use it fix those at 16384 bytes a body, 2048
// bytes a line, 16 media sections, 64 attributes a section, 256 a body and 64 formats an m= line.
Result<SessionDescription, SdpError> read(std::string_view body) { return parse_default(as_bytes(body)); }

std::string repeated(std::string_view line, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.append(line);
    return out;
}

TEST(SdpParseTest, RefusedInputsGiveTheirExactError) {
    struct Case {
        std::string_view name;
        // Owned, because many rows are built by concatenation and a view would dangle once the
        // temporary is gone.
        std::string body;
        std::string_view text;
    };
    const std::string h(kHead);
    // An error on a line wins over missing lines: v=1 alone reports the version, not the absent
    // o=. Among missing lines o= comes first, so a=x alone gives "no o= line" although v= is
    // absent too. A bad id is reported ahead of missing fields, as in "o=- x 2". Several numbers
    // sit one past the maximum, such as 65536 for a 16-bit port count and 18446744073709551616,
    // which is 2 to the 64th.
    const Case cases[] = {
        {"invalid UTF-8", h + "a=x\xC3\x28\r\n", "not UTF-8"},
        {"blanks only", " \r\n\t\r\n\xE3\x80\x80\n", "empty session description"},
        {"nothing", "", "empty session description"},
        {"leading space", h + " a=x\r\n", "line 5 is not type=value"},
        {"digit letter", "1=0\r\n", "line 1 is not type=value"},
        {"letter without '='", h + "a\r\n", "line 5 is not type=value"},
        {"line end count includes empty lines", "v=0\n\n\r\nxx\n", "line 4 is not type=value"},
        {"unknown letter", "v=0\r\nx=1\r\n", "unknown type letter 'x' on line 2"},
        {"upper-case letter", "V=0\r\n", "unknown type letter 'V' on line 1"},
        {"unknown letter in media", h + "m=audio 0 RTP/AVP\r\ny=1\r\n", "unknown type letter 'y' on line 6"},
        {"upper-case M", h + "M=audio 0 RTP/AVP\r\n", "unknown type letter 'M' on line 5"},
        {"o= after s=", "v=0\r\ns=-\r\no=- 1 2 IN IP4 a\r\n", "o= out of order on line 3"},
        {"t= in a media section", h + "m=audio 0 RTP/AVP\r\nt=0 0\r\n", "t= out of order on line 6"},
        {"r= before any t=", "v=0\r\no=- 1 2 IN IP4 a\r\ns=-\r\nr=1 2 3\r\n", "r= out of order on line 4"},
        {"c= after a= in media", h + "m=audio 0 RTP/AVP\r\na=x\r\nc=IN IP4 a\r\n", "c= out of order on line 7"},
        {"i= after c= at session", "v=0\r\no=- 1 2 IN IP4 a\r\ns=-\r\nc=IN IP4 a\r\ni=x\r\n",
         "i= out of order on line 5"},
        {"version 1", "v=1\r\n", "only SDP version 0 exists"},
        {"version with a blank", "v=0 \r\n", "only SDP version 0 exists"},
        {"version 00", "v=00\r\n", "only SDP version 0 exists"},
        {"no v=", "o=- 1 2 IN IP4 a\r\ns=-\r\nt=0 0\r\n", "no v= line"},
        {"none of them", "a=x\r\n", "no o= line"},
        {"no s=", "v=0\r\no=- 1 2 IN IP4 a\r\nt=0 0\r\n", "no s= line"},
        {"no t=", "v=0\r\no=- 1 2 IN IP4 a\r\ns=-\r\n", "no t= line"},
        {"port too big", h + "m=audio 99999 RTP/AVP 0\r\n", "malformed number on line 5"},
        {"port count too big", h + "m=audio 1/65536 RTP/AVP 0\r\n", "malformed number on line 5"},
        {"empty port count", h + "m=audio 1/ RTP/AVP 0\r\n", "malformed number on line 5"},
        {"signed port", h + "m=audio -1 RTP/AVP 0\r\n", "malformed number on line 5"},
        {"lone plus port", h + "m=audio + RTP/AVP 0\r\n", "malformed number on line 5"},
        {"m= without proto", h + "m=audio 49170\r\n", "line 5 is missing sub-fields"},
        {"o= with five fields", "v=0\r\no=- 1 2 IN IP4\r\n", "line 2 is missing sub-fields"},
        {"o= bad id before missing field", "v=0\r\no=- x 2\r\n", "malformed number on line 2"},
        {"o= bad version", "v=0\r\no=- 1 -2 IN IP4 a\r\n", "malformed number on line 2"},
        {"o= id over 64 bits", "v=0\r\no=- 18446744073709551616 2 IN IP4 a\r\n", "malformed number on line 2"},
        {"c= with two fields", "v=0\r\no=- 1 2 IN IP4 a\r\ns=-\r\nc=IN IP4\r\n", "line 4 is missing sub-fields"},
        {"t= with one field", "v=0\r\no=- 1 2 IN IP4 a\r\ns=-\r\nt=0\r\n", "line 4 is missing sub-fields"},
        {"t= bad stop", "v=0\r\no=- 1 2 IN IP4 a\r\ns=-\r\nt=0 x\r\n", "malformed number on line 4"},
        {"not an SDP (a lone attribute line)", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:x\r\n", "no o= line"},
    };
    for (const auto& c : cases) {
        const auto r = read(c.body);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.text) << c.name;
    }
}

TEST(SdpParseTest, PublishedBodiesWithSessionAttributesBeforeTimingAreRefused) {
    // These put a=setup and a=fingerprint ahead of t=0 0: the strict order
    // rule refuses them at the t= line.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"sdp-misc/rfc5763-s7.1-offer.sdp", "t= out of order on line 7"},
        {"sdp-misc/rfc5763-s7.1-answer.sdp", "t= out of order on line 7"},
        {"sdp-misc/rfc5763-s7.2-update-offer.sdp", "t= out of order on line 7"},
        {"sdp-misc/rfc5763-s7.2-update-answer.sdp", "t= out of order on line 7"},
    };
    for (const auto& [file, text] : cases) {
        const auto body = testing_files::read(file);
        // An empty body would be refused too, but with another message, so it is caught here as a
        // failure of its own.
        ASSERT_FALSE(body.empty()) << file;
        const auto r = read(body);
        ASSERT_FALSE(r) << file;
        EXPECT_EQ(r.error().message(), text) << file;
        // Fixed for all rows, so a new file refused at another line or letter needs this line
        // changed too.
        EXPECT_EQ(r.error(), SdpError::out_of_order(7, 't'));
    }
}

TEST(SdpParseTest, BodyAndLineSizeLimits) {
    // Pad a valid body with a session attribute to an exact size.
    const auto body_of = [](std::size_t size) {
        std::string b(kHead);
        b += "a=";
        // 45 bytes are in place already (43 of kHead, two of "a=") and two are kept for the line
        // end, so 16384 asks for 16337 x. A size below 47 would wrap the unsigned subtraction.
        b += std::string(size - b.size() - 2, 'x');
        b += "\r\n";
        return b;
    };
    // The padding is one line of 16339 bytes; under the default line limit it would be refused for
    // that instead of the body size.
    SdpLimits wide;
    wide.max_line_bytes = 20000;
    EXPECT_TRUE(parse(as_bytes(body_of(16384)), wide));
    EXPECT_EQ(parse(as_bytes(body_of(16385)), wide).error(), SdpError::body_too_large(16384));
    // The size is checked before the encoding.
    std::string bad(16385, '\xFF');
    // 0xFF cannot occur in UTF-8 and the single line is also over 2048 bytes, yet the body size is
    // what gets reported.
    EXPECT_EQ(read(bad).error(), SdpError::body_too_large(16384));

    const std::string h(kHead);
    EXPECT_TRUE(read(h + "a=" + std::string(2046, 'x') + "\r\n"));  // 2048 bytes, CR not counted
    EXPECT_EQ(read(h + "a=" + std::string(2047, 'x') + "\r\n").error(), SdpError::line_too_long(5, 2048));
    EXPECT_EQ(read(h + "a=" + std::string(2047, 'x')).error().message(), "line 5 exceeds 2048 bytes");

    // The 43 bytes of kHead break both limits at first, and the body limit is reported. At 100 the
    // body passes, v=0 fits its 3 bytes exactly, and the 24-byte o= line is the first to fail.
    SdpLimits tight;
    tight.max_body_bytes = 10;
    tight.max_line_bytes = 3;
    EXPECT_EQ(parse(as_bytes(h), tight).error().message(), "body exceeds 10 bytes");
    tight.max_body_bytes = 100;
    EXPECT_EQ(parse(as_bytes(h), tight).error().message(), "line 2 exceeds 3 bytes");
}

TEST(SdpParseTest, CountLimitsFailAtTheFirstLineBeyond) {
    const std::string h(kHead);
    const std::string section = "m=audio 0 RTP/AVP 0\r\n";
    EXPECT_TRUE(read(h + repeated(section, 16)));
    const auto streams = read(h + repeated(section, 17));
    EXPECT_EQ(streams.error(), SdpError::too_many_streams(16));
    EXPECT_EQ(streams.error().message(), "more than 16 media descriptions");

    EXPECT_TRUE(read(h + repeated("a=x\r\n", 64)));
    EXPECT_EQ(read(h + repeated("a=x\r\n", 65)).error().message(), "more than 64 attributes in one section");
    EXPECT_EQ(read(h + section + repeated("a=x\r\n", 65)).error(), SdpError::too_many_attributes_in_section(64));
    // The section count resets at every m=; the body count does not.
    std::string many = h + repeated("a=x\r\n", 64);
    // 64 session attributes and three sections of 64 make exactly 256, with each section at its
    // own maximum. The next attribute is the first of a fresh fourth section, so only the body
    // total can refuse it.
    for (int i = 0; i < 3; ++i) many += section + repeated("a=x\r\n", 64);
    EXPECT_TRUE(read(many));
    EXPECT_EQ(read(many + section + "a=x\r\n").error(), SdpError::too_many_attributes(256));
    EXPECT_EQ(read(many + section + "a=x\r\n").error().message(), "more than 256 attributes");

    std::string formats;
    for (int i = 0; i < 64; ++i) formats += " " + std::to_string(i);
    EXPECT_EQ(read(h + "m=audio 1 RTP/AVP" + formats + "\r\n")->media[0].formats.size(), 64u);
    const auto too_many = read(h + "m=audio 1 RTP/AVP" + formats + " 64\r\n");
    EXPECT_EQ(too_many.error(), SdpError::too_many_formats(64));
    EXPECT_EQ(too_many.error().message(), "more than 64 formats on one m= line");

    SdpLimits small;
    small.max_media = 1;
    small.max_attributes = 2;
    // Higher than the body limit of 2, so the third attribute breaks the total and not the section
    // count.
    small.max_attributes_per_section = 5;
    small.max_formats = 1;
    EXPECT_EQ(parse(as_bytes(h + section + section), small).error(), SdpError::too_many_streams(1));
    EXPECT_EQ(parse(as_bytes(h + "a=1\r\na=2\r\na=3\r\n"), small).error(), SdpError::too_many_attributes(2));
    EXPECT_EQ(parse(as_bytes(h + "m=audio 0 RTP/AVP 0 8\r\n"), small).error(), SdpError::too_many_formats(1));
}

TEST(SdpParseTest, FieldsAreReadAsWritten) {
    // Mixes LF and CRLF ends, an empty line, a doubled blank, a tab, a plus sign, leading zeros
    // and surplus trailing fields. All are accepted; the checks below show what is kept.
    const std::string body =
        "v=0\n"
        "o=alice +5 0018446744073709551615 IN IP6 2001:db8::1 extra\r\n"
        "\r\n"
        "s=\n"
        "e=a@example.com\r\n"
        "e=b@example.com\r\n"
        "c=IN IP4 224.2.1.1/127/3 more\r\n"
        "b=AS:64\r\n"
        "t=1 2\r\n"
        "r=7d 1h 0 25h\r\n"
        "t=3 4 5\r\n"
        "r=a\r\n"
        "r=b\r\n"
        "z=2882844526 -1h\r\n"
        "k=prompt\r\n"
        "a=recvonly\r\n"
        "a=:\r\n"
        "a=fingerprint:sha-256 AB:CD\r\n"
        "m=audio  49170/2\tRTP/AVP\r\n"
        "i=first\r\n"
        "i=second\r\n"
        "c=IN IP4 192.0.2.1\r\n"
        "b=RS:0\r\n"
        "k=clear:x\r\n"
        "a=rtpmap:0 PCMU/8000\r\n"
        "a=x:\r\n"
        "m=video 0 RTP/AVP 31 32\r\n";
    const auto r = read(body);
    ASSERT_TRUE(r) << r.error().debug();
    const auto& d = *r;
    // The seventh field, "extra", is dropped. The version is 2 to the 64th minus 1, the largest
    // that fits, and its leading zeros do not count as overflow.
    EXPECT_EQ(d.origin, (Origin{"alice", 5, 18446744073709551615u, "IN", "IP6", "2001:db8::1"}));
    EXPECT_EQ(d.session_name, "");
    EXPECT_EQ(d.emails, (std::vector<std::string>{"a@example.com", "b@example.com"}));
    EXPECT_EQ(d.connection, (Connection{"IN", "IP4", "224.2.1.1/127/3"}));
    EXPECT_EQ(d.bandwidths, std::vector<std::string>{"AS:64"});
    ASSERT_EQ(d.timings.size(), 2u);
    // An r= line belongs to the latest t= before it and keeps its text unparsed, units included.
    EXPECT_EQ(d.timings[0], (Timing{1, 2, {"7d 1h 0 25h"}}));
    EXPECT_EQ(d.timings[1], (Timing{3, 4, {"a", "b"}}));
    EXPECT_EQ(d.time_zones, std::optional<std::string>("2882844526 -1h"));
    EXPECT_EQ(d.key, std::optional<std::string>("prompt"));
    // Without a colon the attribute is a flag. With one it has a name and a value, and both may be
    // empty. Only the first colon splits, so AB:CD stays whole.
    EXPECT_EQ(d.attributes, (std::vector<Attribute>{flag_attribute("recvonly"), attribute("", ""),
                                                    attribute("fingerprint", "sha-256 AB:CD")}));
    ASSERT_EQ(d.media.size(), 2u);
    const auto& a = d.media[0];
    EXPECT_EQ(a.media, "audio");
    EXPECT_EQ(a.port, 49170);
    EXPECT_EQ(a.port_count, std::optional<std::uint16_t>(2));
    EXPECT_EQ(a.proto, "RTP/AVP");
    EXPECT_TRUE(a.formats.empty());
    EXPECT_EQ(a.information, std::optional<std::string>("second"));  // later line replaces
    EXPECT_EQ(a.connection, (Connection{"IN", "IP4", "192.0.2.1"}));
    EXPECT_EQ(a.bandwidths, std::vector<std::string>{"RS:0"});
    EXPECT_EQ(a.key, std::optional<std::string>("clear:x"));
    EXPECT_EQ(a.attributes, (std::vector<Attribute>{attribute("rtpmap", "0 PCMU/8000"), attribute("x", "")}));
    EXPECT_EQ(d.media[1].formats, (std::vector<std::string>{"31", "32"}));
    // Without a slash the count stays unset instead of becoming 1.
    EXPECT_FALSE(d.media[1].port_count);
}

TEST(SdpParseTest, LaterSingleLinesReplaceEarlierOnes) {
    // Repeating a letter is not a step backwards, so the order rule lets it pass, and the last o=,
    // s= and c= win.
    const auto r = read(
        "v=0\r\no=a 1 1 IN IP4 x\r\no=b 2 2 IN IP4 y\r\ns=one\r\ns=two\r\nc=IN IP4 p\r\nc=IN IP4 q\r\nt=0 0\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->origin.username, "b");
    EXPECT_EQ(r->session_name, "two");
    EXPECT_EQ(r->connection->address, "q");
}

}  // namespace
}  // namespace brenvo::sdp
