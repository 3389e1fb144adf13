/*
 * Checks IpAddress, SocketAddress and SocketOrder in two ways: with fixed tables of accepted,
 * refused and canonical texts, and by comparison with the C library's inet_pton and inet_ntop on
 * generated input. Parsing yields an optional, so a refusal is compared with nullopt and an
 * accepted text is usually parsed, printed and parsed again. The random tests seed mt19937 with
 * constants, so a failing case comes up again on the next run. The tests share only constant data
 * and do not depend on their order.
 */
#include "base/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "short_texts.h"

namespace brenvo {
namespace {

// RFC 5952: different inputs for one address, and its one canonical text
// (sections 2 and 4 examples, plus the v4-mapped form of section 5).
struct Canonical {
    std::string_view input;
    std::string_view canonical;
};
// Rfc5952CanonicalText asserts is_v6() and 16 bytes for each row, so a plain IPv4 text cannot go
// in here. Rows whose input is already canonical show that printing leaves such text alone. In
// "2001:0:0:1:0:0:0:1" the zero runs have two and three groups, so only the second becomes "::"
// and the first stays as "0:0".
constexpr Canonical kRfc5952[] = {
    {"2001:db8:aaaa:bbbb:cccc:dddd:eeee:0001", "2001:db8:aaaa:bbbb:cccc:dddd:eeee:1"},
    {"2001:db8:aaaa:bbbb:cccc:dddd:eeee:001", "2001:db8:aaaa:bbbb:cccc:dddd:eeee:1"},
    {"2001:db8:aaaa:bbbb:cccc:dddd:eeee:01", "2001:db8:aaaa:bbbb:cccc:dddd:eeee:1"},
    {"2001:db8:aaaa:bbbb:cccc:dddd:eeee:1", "2001:db8:aaaa:bbbb:cccc:dddd:eeee:1"},
    {"2001:db8:aaaa:bbbb:cccc:dddd::1", "2001:db8:aaaa:bbbb:cccc:dddd:0:1"},  // no "::" for one group
    {"2001:db8:0:0:0::1", "2001:db8::1"},
    {"2001:db8:0:0::1", "2001:db8::1"},
    {"2001:db8:0::1", "2001:db8::1"},
    {"2001:db8::1", "2001:db8::1"},
    {"2001:0db8::0001", "2001:db8::1"},
    {"2001:db8::aaaa:0:0:1", "2001:db8::aaaa:0:0:1"},
    {"2001:db8:0:0:aaaa::1", "2001:db8::aaaa:0:0:1"},
    {"2001:db8:aaaa:bbbb:cccc:dddd:eeee:aaaa", "2001:db8:aaaa:bbbb:cccc:dddd:eeee:aaaa"},
    {"2001:db8:aaaa:bbbb:cccc:dddd:eeee:AAAA", "2001:db8:aaaa:bbbb:cccc:dddd:eeee:aaaa"},
    {"2001:db8:aaaa:bbbb:cccc:dddd:eeee:AaAa", "2001:db8:aaaa:bbbb:cccc:dddd:eeee:aaaa"},
    {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
    {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
    {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},          // the longer run wins
    {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},    // the first of equal runs wins
    {"2001:0db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
    {"2001:db8::1:0:0:1", "2001:db8::1:0:0:1"},
    {"2001:db8::0:1:0:0:1", "2001:db8::1:0:0:1"},
    {"2001:0db8::1:0:0:1", "2001:db8::1:0:0:1"},
    {"2001:db8:0:0:1::1", "2001:db8::1:0:0:1"},
    {"2001:db8:0000:0:1::1", "2001:db8::1:0:0:1"},
    {"2001:DB8:0:0:1::1", "2001:db8::1:0:0:1"},
    {"2001:DB8::1", "2001:db8::1"},
    {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
    {"::FFFF:c000:0201", "::ffff:192.0.2.1"},
    {"0:0:0:0:0:ffff:192.0.2.1", "::ffff:192.0.2.1"},
    {"::", "::"},
    {"0:0:0:0:0:0:0:0", "::"},
    {"::1", "::1"},
    {"0:0:0:0:0:0:0:1", "::1"},
    {"1::", "1::"},
    {"1:0:0:0:0:0:0:0", "1::"},
    {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
    {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
    {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},
    {"1:0:0:2:0:0:0:0", "1:0:0:2::"},
    {"::192.0.2.1", "::c000:201"},  // IPv4-compatible addresses are deprecated: plain hex
    {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
    {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
    {"fe80::0202:b3ff:fe1e:8329", "fe80::202:b3ff:fe1e:8329"},
    {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
};

TEST(IpAddress, Rfc5952CanonicalText) {
    for (const auto& c : kRfc5952) {
        SCOPED_TRACE(c.input);
        const auto ip = IpAddress::parse(c.input);
        ASSERT_TRUE(ip.has_value());
        EXPECT_TRUE(ip->is_v6());
        EXPECT_EQ(ip->bytes().size(), 16u);
        EXPECT_EQ(ip->to_string(), c.canonical);
        // The canonical text must lead back to the same address. Both sides are optionals and ip
        // holds a value here, so a refused canonical text fails this line too.
        EXPECT_EQ(IpAddress::parse(c.canonical), ip);
        EXPECT_EQ(fmt::format("{}", *ip), c.canonical);
    }
}

TEST(IpAddress, DottedQuad) {
    struct Case {
        std::string_view text;
        std::array<std::uint8_t, 4> bytes;
    };
    const Case cases[] = {
        {"0.0.0.0", {0, 0, 0, 0}},
        {"127.0.0.1", {127, 0, 0, 1}},
        {"192.0.2.33", {192, 0, 2, 33}},
        {"255.255.255.255", {255, 255, 255, 255}},
        {"10.0.100.9", {10, 0, 100, 9}},
    };
    for (const auto& c : cases) {
        const auto ip = IpAddress::parse(c.text);
        ASSERT_TRUE(ip.has_value()) << c.text;
        EXPECT_TRUE(ip->is_v4());
        ASSERT_EQ(ip->bytes().size(), 4u);
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), ip->bytes().begin()));
        EXPECT_EQ(*ip, IpAddress::v4(c.bytes));
        EXPECT_EQ(ip->to_string(), c.text);
    }
}

TEST(IpAddress, RefusesAnythingButStrictLiterals) {
    for (std::string_view bad : {
             "", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.04", "1.2.00.4", "256.1.1.1", "1.2.3.1000",
             "1.2.3.4 ", " 1.2.3.4", "1..2.3", "1.2.3.", ".1.2.3", "+1.2.3.4", "0x1.2.3.4", "1.2.3.-4",
             "1.2.3.4/24", "localhost", "example.com", "1e2.0.0.1",
             "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", ":1::", ":1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:",
             "1::2::3", ":::", "1:::2", "::1::", "12345::", "1::2:", "1:2:3:4:5:6:7:8::", "::1:2:3:4:5:6:7:8",
             "::1.2.3", "::1.2.3.04", "::256.0.0.1", "1.2.3.4::", "::1.2.3.4:5", "::1.2.3.4.5",
             "1:2:3:4:5:6:7:1.2.3.4", "1:2:3:4:5:6:7::1.2.3.4", "::ffff:1.2.3", "fe80::1%1", "[::1]",
             "g::", "::g", "1:2:3:4:5:6:7:8 ", "::-1", ":", "1", "::ffff:0x1.2.3.4"}) {
        EXPECT_EQ(IpAddress::parse(bad), std::nullopt) << bad;
    }
}

TEST(IpAddress, Properties) {
    struct Case {
        std::string_view text;
        bool loopback, unspecified, mapped;
    };
    const Case cases[] = {
        {"127.0.0.1", true, false, false},
        {"127.255.1.2", true, false, false},
        {"128.0.0.1", false, false, false},
        {"0.0.0.0", false, true, false},
        {"::1", true, false, false},
        {"::", false, true, false},
        {"::2", false, false, false},
        {"1::1", false, false, false},
        {"::ffff:127.0.0.1", false, false, true},
        {"::ffff:0.0.0.0", false, false, true},
        {"::fffe:1.2.3.4", false, false, false},
        {"1::ffff:1.2.3.4", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto ip = IpAddress::parse(c.text);
        ASSERT_TRUE(ip.has_value());
        EXPECT_EQ(ip->is_loopback(), c.loopback);
        EXPECT_EQ(ip->is_unspecified(), c.unspecified);
        EXPECT_EQ(ip->is_v4_mapped(), c.mapped);
    }
    EXPECT_EQ(IpAddress::parse("::ffff:192.0.2.1")->unmapped(), IpAddress::v4(192, 0, 2, 1));
    // An address that is not v4-mapped comes back from unmapped() unchanged.
    EXPECT_EQ(IpAddress::parse("::1")->unmapped(), IpAddress::parse("::1"));
    EXPECT_EQ(IpAddress(), IpAddress::v4(0, 0, 0, 0));
}

TEST(IpAddress, BytesAndOrdering) {
    // The length picks the family in from_bytes: four bytes make an IPv4 address, sixteen an IPv6
    // one, and five are refused.
    const std::vector<std::uint8_t> four{10, 0, 0, 1};
    const std::vector<std::uint8_t> five{10, 0, 0, 1, 2};
    EXPECT_EQ(IpAddress::from_bytes(four), IpAddress::v4(10, 0, 0, 1));
    EXPECT_EQ(IpAddress::from_bytes(five), std::nullopt);
    std::array<std::uint8_t, 16> v6{};
    v6[15] = 1;
    EXPECT_EQ(IpAddress::from_bytes(v6), IpAddress::parse("::1"));
    EXPECT_EQ(IpAddress::v6(v6), IpAddress::parse("::1"));

    // 0.0.0.1 and ::1 have the same low bytes but are different addresses.
    EXPECT_NE(IpAddress::v4(0, 0, 0, 1), IpAddress::parse("::1"));
    const std::vector<std::string_view> sorted{"0.0.0.0", "9.255.255.255", "10.0.0.1", "255.0.0.0",
                                               "::", "::1", "::ffff:1.2.3.4", "2001:db8::1", "ff02::1"};
    for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
        EXPECT_LT(*IpAddress::parse(sorted[i]), *IpAddress::parse(sorted[i + 1])) << sorted[i];
    }
}

// Differential check against the C library's parser: glibc's inet_pton is a
// strict literal parser too (dotted quads without leading zeros, RFC 4291 IPv6).
// The dotted quad is read digit by digit without a count per octet: every
// text up to seven bytes over digits, dots and a letter, and random quads of
// one- to four-digit octets, must read as inet_pton reads them.
TEST(IpAddress, DottedQuadAgreesWithInetPtonOnEveryShortText) {
    constexpr std::string_view kAlphabet = "0125.a";
    std::vector<std::string> texts = test::every_text(kAlphabet, 7);
    std::mt19937 rng(791);
    for (int iter = 0; iter < 100000; ++iter) {
        std::string s;
        for (int part = 0; part < 4; ++part) {
            if (part > 0) s += '.';
            const int digits = 1 + static_cast<int>(rng() % 4);
            // The first digit is 0 to 2 and later ones are 0 to 9, so three-digit octets fall on
            // both sides of the limit, such as 249 and 278, and a first 0 gives leading zeros.
            // With a free first digit most three-digit octets would be out of range and few quads
            // would be accepted.
            for (int d = 0; d < digits; ++d) s += static_cast<char>('0' + (d == 0 ? rng() % 3 : rng() % 10));
        }
        texts.push_back(s);
    }
    for (const std::string& s : texts) {
        std::array<std::uint8_t, 4> ours{};
        std::array<std::uint8_t, 4> libc{};
        const bool accepted = parse_dotted_quad(s, ours.data());
        // inet_pton returns 1 for success, 0 for text that is no address and -1 for an unsupported
        // family, so the result is compared with 1 and not used as a truth value.
        ASSERT_EQ(accepted, inet_pton(AF_INET, s.c_str(), libc.data()) == 1) << '"' << s << '"';
        if (accepted) {
            ASSERT_EQ(ours, libc) << s;
        }
        // None of these texts has a colon, so the general parser must accept exactly those that
        // parse_dotted_quad does.
        ASSERT_EQ(IpAddress::parse(s).has_value(), accepted) << s;
    }
}

TEST(IpAddress, ParserAgreesWithInetPton) {
    // Valid groups, groups that are too long, a non-hex letter, and good and bad dotted quads. The
    // empty token lets two separators meet, so ":" and ":" can also form a "::".
    const std::vector<std::string> tokens{"0",    "1",    "00",      "000",     "0000",    "00000",
                                          "ffff", "FFFF", "abcd",    "g",       "12345",   "1.2.3.4",
                                          "01.2.3.4", "255.255.255.255", "256.0.0.0", "1.2.3", "",
                                          "7",    "fe80", "1.2.3.4.5", "0.0.0.0"};
    // ":" is listed three times so that half the draws give a plain colon; with equal weights far
    // fewer texts would be well formed.
    const std::vector<std::string> seps{":", ":", ":", "::", ":::", "."};
    std::mt19937 rng(4291);
    int accepted = 0;
    for (int iter = 0; iter < 60000; ++iter) {
        std::string s;
        // One to ten tokens, so that texts with too few groups, with eight and with too many all
        // occur.
        const int n = 1 + static_cast<int>(rng() % 10);
        // One text in six starts with a separator, which is how both "::1" and the invalid ":1"
        // arise; the draw after the loop does the same for the end.
        if (rng() % 6 == 0) s += seps[rng() % seps.size()];
        for (int k = 0; k < n; ++k) {
            if (k > 0) s += seps[rng() % seps.size()];
            s += tokens[rng() % tokens.size()];
        }
        if (rng() % 6 == 0) s += seps[rng() % seps.size()];

        const auto ours = IpAddress::parse(s);
        std::array<std::uint8_t, 16> buf{};
        // inet_pton must be told the family, while parse() finds it from the text. A colon decides
        // it, because an IPv6 text with a dotted tail has colons as well.
        const bool v6 = s.find(':') != std::string::npos;
        const bool libc = inet_pton(v6 ? AF_INET6 : AF_INET, s.c_str(), buf.data()) == 1;
        ASSERT_EQ(ours.has_value(), libc) << '"' << s << '"';
        if (libc) {
            ++accepted;
            ASSERT_EQ(ours->is_v6(), v6) << s;
            // The length comes from bytes(), so for IPv4 only the first four bytes of buf are
            // compared, which are the ones inet_pton wrote.
            ASSERT_TRUE(std::equal(ours->bytes().begin(), ours->bytes().end(), buf.begin())) << s;
        }
    }
    EXPECT_GT(accepted, 1000);  // the generator reaches both outcomes
}

// inet_ntop also compresses the first longest run of two or more zero groups
// in lower case; it differs from RFC 5952 only by printing IPv4-compatible
// addresses (::a.b.c.d, deprecated) in dotted form, which are skipped here.
TEST(IpAddress, TextAgreesWithInetNtop) {
    std::mt19937 rng(5952);
    for (int iter = 0; iter < 50000; ++iter) {
        std::array<std::uint8_t, 16> b{};
        for (std::size_t g = 0; g < 8; ++g) {
            const auto r = rng();
            // The two lowest bits choose the kind of group, and the value comes from the upper
            // half of r. Half the groups are zero, which makes runs for "::" common. The others
            // are split between full 16-bit values and values from 0 to 15, which must print
            // without leading zeros. For example, r = 0x0A5B0002 gives 0x0A5B and r = 0x00A50000
            // gives 5.
            const std::uint16_t v = (r & 1) ? 0 : (r & 2) ? static_cast<std::uint16_t>(r >> 16)
                                                           : static_cast<std::uint16_t>((r >> 16) & 0xF);
            // High byte first, as in network order: the group 0x0A5B is stored as 0A, 5B.
            b[2 * g] = static_cast<std::uint8_t>(v >> 8);
            b[2 * g + 1] = static_cast<std::uint8_t>(v & 0xFF);
        }
        if (iter % 10 == 0) {  // make the v4-mapped prefix common enough
            std::fill(b.begin(), b.begin() + 10, 0);
            b[10] = b[11] = 0xFF;
        }
        // Twelve zero bytes alone do not cause a skip. If bytes 12 and 13 are zero too, at least
        // seven groups are zero and inet_ntop prints plain hex, so addresses such as ::5 stay in
        // the comparison.
        const bool compat = std::all_of(b.begin(), b.begin() + 12, [](auto x) { return x == 0; }) &&
                            (b[12] | b[13]) != 0;
        if (compat) continue;
        char text[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, b.data(), text, sizeof text), nullptr);
        const IpAddress ip = IpAddress::v6(b);
        ASSERT_EQ(ip.to_string(), text);
        ASSERT_EQ(IpAddress::parse(ip.to_string()), ip);
    }
}

// Every octet value in every place, against the C library's text; and the
// same quad with a port, plain and as the v4-mapped IPv6 form.
TEST(IpAddress, DottedQuadTextAgreesWithInetNtopForEveryOctet) {
    std::mt19937 rng(791);
    for (std::size_t place = 0; place < 4; ++place) {
        for (unsigned v = 0; v < 256; ++v) {
            std::array<std::uint8_t, 4> q{};
            for (auto& b : q) b = static_cast<std::uint8_t>(rng());
            // Written after the random fill, so that v survives in its place while the other three
            // octets vary. This makes 4 * 256 = 1024 quads.
            q[place] = static_cast<std::uint8_t>(v);
            char text[INET_ADDRSTRLEN];
            ASSERT_NE(inet_ntop(AF_INET, q.data(), text, sizeof text), nullptr);
            const IpAddress ip = IpAddress::v4(q);
            ASSERT_EQ(ip.to_string(), text);
            const auto port = static_cast<std::uint16_t>(rng());
            ASSERT_EQ(SocketAddress(ip, port).to_string(), fmt::format("{}:{}", text, port));

            std::array<std::uint8_t, 16> mapped{};
            mapped[10] = mapped[11] = 0xFF;
            std::copy(q.begin(), q.end(), mapped.begin() + 12);
            // Odd values of v go without a scope and even ones get a random one. A scope of 0
            // means none and prints no "%" part, so the expected text leaves it out too.
            const std::uint32_t scope = v % 2 ? 0 : rng();
            const std::string in_brackets =
                fmt::format("[::ffff:{}{}]:{}", text, scope ? fmt::format("%{}", scope) : "", port);
            ASSERT_EQ(SocketAddress(IpAddress::v6(mapped), port, scope).to_string(), in_brackets);
        }
    }
}

// Text appended after what the string holds reads as if it stood alone: the
// colon before a group depends on the address, not on the text before it.
TEST(IpAddress, AppendedTextIgnoresWhatCameBefore) {
    // Each text is already canonical, so the expected output is the bracket followed by the same
    // text. The bracket makes the string non-empty, which would show up an append_text that tests
    // out.empty() to decide on a colon.
    for (const auto* text : {"::1", "1::", "2001:db8::1", "1:2:3:4:5:6:7:8", "::ffff:192.0.2.1", "0.0.0.0"}) {
        std::string out = "[";
        IpAddress::parse(text)->append_text(out);
        EXPECT_EQ(out, std::string("[") + text);
    }
}

TEST(SocketAddress, RoundTrips) {
    struct Case {
        std::string_view text;
        // What to_string() must give. It differs from text where the input has a padded port,
        // upper case letters or zero groups written out.
        std::string_view canonical;
        std::string_view ip;
        std::uint16_t port;
        std::uint32_t scope;
    };
    // Port 65535 and scope 4294967295 are the largest values that 16 and 32 bits hold;
    // RefusedInputs has the next value up for both.
    const Case cases[] = {
        {"192.0.2.1:5060", "192.0.2.1:5060", "192.0.2.1", 5060, 0},
        {"0.0.0.0:0", "0.0.0.0:0", "0.0.0.0", 0, 0},
        {"255.255.255.255:65535", "255.255.255.255:65535", "255.255.255.255", 65535, 0},
        {"10.0.0.1:00080", "10.0.0.1:80", "10.0.0.1", 80, 0},  // leading zeros, five digits at most
        {"[::1]:5060", "[::1]:5060", "::1", 5060, 0},
        {"[2001:DB8:0:0:0:0:0:1]:5061", "[2001:db8::1]:5061", "2001:db8::1", 5061, 0},
        {"[fe80::1%2]:5060", "[fe80::1%2]:5060", "fe80::1", 5060, 2},
        {"[fe80::1%4294967295]:1", "[fe80::1%4294967295]:1", "fe80::1", 1, 4294967295u},
        {"[::ffff:192.0.2.1]:80", "[::ffff:192.0.2.1]:80", "::ffff:192.0.2.1", 80, 0},
        {"[::]:0", "[::]:0", "::", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto sa = SocketAddress::parse(c.text);
        ASSERT_TRUE(sa.has_value());
        EXPECT_EQ(sa->ip(), IpAddress::parse(c.ip));
        EXPECT_EQ(sa->port(), c.port);
        EXPECT_EQ(sa->scope_id(), c.scope);
        EXPECT_EQ(sa->to_string(), c.canonical);
        EXPECT_EQ(fmt::format("{}", *sa), c.canonical);
        EXPECT_EQ(SocketAddress::parse(c.canonical), sa);
        // There is room to spare: 39 characters of IPv6 groups, two brackets, "%4294967295" and
        // ":65535" come to 39 + 2 + 11 + 6 = 58.
        EXPECT_LE(sa->to_string().size(), 63u);  // fits the C interface's 64-byte address buffers
    }
}

TEST(SocketAddress, RefusedInputs) {
    // A port has one to five digits, so "000080" is refused for its length although its value
    // would fit. Brackets go with IPv6 alone and are required there: in "::1:5060" the port could
    // be read as one more group. A scope is a non-zero decimal number without leading zeros that
    // fits 32 bits, which rules out "%0", "%01" and "%eth0", and an IPv4 text may not carry one.
    for (std::string_view bad : {
             "", ":80", "example.com:5060", "localhost:80", "192.0.2.1", "192.0.2.1:", "192.0.2.1:65536",
             "192.0.2.1:99999", "192.0.2.1:000080", "192.0.2.1:+80", "192.0.2.1:-1", "192.0.2.1: 80",
             "192.0.2.1:80 ", " 192.0.2.1:80", "192.0.2.1:0x50", "192.0.2.1:80:80", "01.2.3.4:80",
             "192.0.2.1%1:80", "::1:5060", "2001:db8::1:5060", "[192.0.2.1]:80", "[::1]", "[::1]:",
             "[::1]5060", "[::1]:65536", "[::1]:-0", "[::1:5060", "::1]:5060", "[[::1]]:5060", "[]:80",
             "[::1]:80x", "[::1%]:5060", "[::1%eth0]:5060", "[::1%01]:5060", "[::1%0]:5060",
             "[::1%4294967296]:5060", "[fe80::1%2%3]:1", "[%1]:80", "[ ::1]:80", "[::1] :80",
             "[example.com]:80"}) {
        EXPECT_EQ(SocketAddress::parse(bad), std::nullopt) << bad;
    }
}

TEST(SocketAddress, ConstructionAndOrdering) {
    // A scope means nothing for IPv4 and is dropped.
    const SocketAddress v4(IpAddress::v4(192, 0, 2, 1), 5060, 7);
    EXPECT_EQ(v4.scope_id(), 0u);
    EXPECT_EQ(v4.to_string(), "192.0.2.1:5060");
    const SocketAddress v6(*IpAddress::parse("fe80::1"), 5060, 7);
    EXPECT_EQ(v6.scope_id(), 7u);
    EXPECT_EQ(v6.to_string(), "[fe80::1%7]:5060");

    // The address outranks the port: c has port 1 but sorts after b because IPv6 follows IPv4.
    // Between equal addresses the port decides, as with a and b.
    const SocketAddress a = *SocketAddress::parse("192.0.2.1:5060");
    const SocketAddress b = *SocketAddress::parse("192.0.2.1:5061");
    const SocketAddress c = *SocketAddress::parse("[::1]:1");
    const SocketAddress d = *SocketAddress::parse("[::1%1]:1");
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_NE(c, d);  // the zone is part of the address
    // Inserted in reverse, so begin() is the smallest address because of operator< and not because
    // of insertion order.
    std::set<SocketAddress> s{d, c, b, a};
    EXPECT_EQ(s.begin()->to_string(), "192.0.2.1:5060");
}

// The relays' maps and the stack's stream sets, keyed by SocketOrder, walk
// their sockets in key order (the order of the keep-alives and refreshes
// sent), so the word-wise order must be SocketAddress's own, pair by pair: bytes with the
// high bit set, differences on either side of the 8-byte boundary, port and
// scope ties.
TEST(SocketOrder, AgreesWithTheAddressOrderOnEveryPair) {
    const std::vector<std::string> texts = {
        "0.0.0.0:1",         "9.255.255.255:65535", "10.0.0.4:10000",      "10.0.0.5:10000",
        "10.0.0.5:10001",    "10.0.1.5:1",          "128.0.0.1:5",         "255.0.0.0:1",
        "255.255.255.255:1", "[::]:1",              "[::1]:1",             "[::80]:1",
        "[::ffff:10.0.0.5]:10000", "[0:0:0:1::]:1", "[0:0:0:0:8000::]:1", "[0:0:0:ff::]:1",
        "[2001:db8::1]:1",   "[2001:db8::1]:2",     "[2001:db8::1%2]:1",   "[2001:db8::1%3]:1",
        "[8000::]:1",        "[ff00::]:1",          "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535",
    };
    std::vector<SocketAddress> all;
    for (const auto& t : texts) {
        auto a = SocketAddress::parse(t);
        ASSERT_TRUE(a) << t;
        all.push_back(*a);
    }
    const SocketOrder order;
    // Each pair is tried in both directions, and i == j is included on purpose: a strict order
    // must answer false for equal keys, or a map could not recognise a key it already holds.
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (std::size_t j = 0; j < all.size(); ++j) {
            EXPECT_EQ(order(all[i], all[j]), all[i] < all[j]) << texts[i] << " against " << texts[j];
        }
    }
}

}  // namespace
}  // namespace brenvo
