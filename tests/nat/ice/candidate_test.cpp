/*
 * Checks the text form of an ICE candidate in both directions: a line is parsed into an
 * IceCandidate, and a candidate is written as a line that must parse back to an equal value. A bad
 * core field makes parsing return nothing, while a bad related address is dropped and the
 * candidate kept. Results are compared as whole objects where possible, so a field that changes on
 * the way shows up as a mismatch.
 */
#include "nat/ice/candidate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvo::ice {
namespace {

// The parse result is dereferenced unchecked, so literals must be well formed. IPv6 needs brackets
// here, unlike in a candidate line, where address and port are separate fields.
SocketAddress addr(const char* text) { return *SocketAddress::parse(text); }

TEST(IceCandidateLine, ParsesCoreFields) {
    const auto c = parse_candidate("1 1 UDP 2130706431 192.0.2.10 5000 typ host");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->foundation, "1");
    EXPECT_EQ(c->component, 1);
    EXPECT_EQ(c->priority, 2130706431u);
    EXPECT_EQ(c->address, addr("192.0.2.10:5000"));
    EXPECT_EQ(c->kind, CandidateKind::Host);
    EXPECT_FALSE(c->related_address);
    EXPECT_EQ(parse_candidate("1 1 udp 2130706431 192.0.2.10 5000 typ host"), c);
    // Tabs, a no-break space and an ideographic space separate or surround fields like plain
    // blanks. The literal is split after \xA0 because a hex escape would otherwise swallow the
    // digits of 192.
    EXPECT_EQ(parse_candidate("  1\t1 Udp 2130706431\xC2\xA0" "192.0.2.10 5000 typ host\xE3\x80\x80"), c);
}

TEST(IceCandidateLine, RelatedAddressAndExtensions) {
    // Unknown name and value pairs after the related address, such as generation 0, are ignored.
    const auto c = parse_candidate("2 1 udp 100 198.51.100.3 6000 typ srflx raddr 10.0.0.1 rport 5000 generation 0");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->kind, CandidateKind::Srflx);
    EXPECT_EQ(c->related_address, addr("10.0.0.1:5000"));
    // An incomplete or malformed related pair keeps the candidate without it.
    for (const char* v : {"2 1 udp 100 198.51.100.3 6000 typ srflx raddr 10.0.0.1",
                          "2 1 udp 100 198.51.100.3 6000 typ srflx raddr 10.0.0.1 rport",
                          "2 1 udp 100 198.51.100.3 6000 typ srflx raddr example.com rport 5000",
                          "2 1 udp 100 198.51.100.3 6000 typ srflx raddr 10.0.0.1 rport 70000",
                          "2 1 udp 100 198.51.100.3 6000 typ srflx network-id 1 raddr 10.0.0.1 rport 5000"}) {
        const auto d = parse_candidate(v);
        ASSERT_TRUE(d) << v;
        // The last input is complete, but network-id stands before raddr; the related address is
        // recognised directly after the type and nowhere later.
        EXPECT_FALSE(d->related_address) << v;
    }
    // Port 0 is legal at this level; set_remote_description is what discards such a candidate.
    const auto v6 = parse_candidate("a+/Z 2 UDP 1 2001:db8::1 0 typ relay raddr :: rport 9");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->address, addr("[2001:db8::1]:0"));
    EXPECT_EQ(v6->related_address, addr("[::]:9"));
}

TEST(IceCandidateLine, Refusals) {
    const std::string foundation33(33, 'a');
    // Limits shown: component 1 to 256, priority 1 to 4294967295 (4294967296 no longer fits 32
    // bits), port up to 65535, foundation up to 32 characters. The typ keyword and the kind are
    // case-sensitive, unlike the transport, and host names are not resolved.
    for (const std::string& v : std::vector<std::string>{
             "1 1 TCP 2130706431 192.0.2.10 5000 typ host",
             "1 1 UDP 2130706431 192.0.2.10 5000 typ HOST",
             "1 0 UDP 2130706431 192.0.2.10 5000 typ host",
             "1 257 UDP 2130706431 192.0.2.10 5000 typ host",
             "1 +256x UDP 2130706431 192.0.2.10 5000 typ host",
             "1 + UDP 2130706431 192.0.2.10 5000 typ host",
             "1 -1 UDP 2130706431 192.0.2.10 5000 typ host",
             "1 1 UDP 0 192.0.2.10 5000 typ host",
             "1 1 UDP 4294967296 192.0.2.10 5000 typ host",
             "1 1 UDP 2130706431 host.example.com 5000 typ host",
             "1 1 UDP 2130706431 [2001:db8::1] 5000 typ host",
             "1 1 UDP 2130706431 192.0.2.10 65536 typ host",
             "1 1 UDP 2130706431 192.0.2.10 5000 TYP host",
             "1 1 UDP 2130706431 192.0.2.10 5000 typ",
             foundation33 + " 1 UDP 2130706431 192.0.2.10 5000 typ host",
             "a-b 1 UDP 2130706431 192.0.2.10 5000 typ host",
             "",
         }) {
        EXPECT_FALSE(parse_candidate(v)) << v;
    }
    // Signs the number rule accepts.
    const auto plus = parse_candidate("1 +256 UDP +7 192.0.2.10 +0 typ prflx");
    // A leading plus is accepted in numeric fields, but it needs digits after it and nothing else:
    // "+" and "+256x" are refused above.
    ASSERT_TRUE(plus);
    EXPECT_EQ(plus->component, 256);
    EXPECT_EQ(plus->priority, 7u);
    EXPECT_EQ(plus->address.port(), 0);
    EXPECT_TRUE(parse_candidate(std::string(32, 'Z') + " 1 UDP 1 192.0.2.10 1 typ host"));
}

TEST(IceCandidateLine, KindTokens) {
    EXPECT_EQ(parse_candidate_kind("host"), CandidateKind::Host);
    EXPECT_EQ(parse_candidate_kind("srflx"), CandidateKind::Srflx);
    EXPECT_EQ(parse_candidate_kind("prflx"), CandidateKind::Prflx);
    EXPECT_EQ(parse_candidate_kind("relay"), CandidateKind::Relay);
    EXPECT_FALSE(parse_candidate_kind("Relay"));
    EXPECT_FALSE(parse_candidate_kind(""));
}

TEST(IceCandidateLine, WritesAndReadsBack) {
    IceCandidate host{"1", addr("192.0.2.10:5000"), std::nullopt, 2130706431, 1, CandidateKind::Host};
    // No related address means no raddr or rport at all, and the transport is written in capitals.
    EXPECT_EQ(candidate_attribute(host), (IceAttribute{"candidate", "1 1 UDP 2130706431 192.0.2.10 5000 typ host"}));
    IceCandidate relay{"r/9+", addr("[2001:db8:0:0:0:0:0:5]:3478"), addr("203.0.113.4:61000"), 16777215, 2,
                       CandidateKind::Relay};
    // The address is given with its zeros spelled out and comes back compressed, without brackets.
    EXPECT_EQ(candidate_value(relay), "r/9+ 2 UDP 16777215 2001:db8::5 3478 typ relay raddr 203.0.113.4 rport 61000");
    for (const auto& c : {host, relay}) EXPECT_EQ(parse_candidate(candidate_value(c)), c);
}

}  // namespace
}  // namespace brenvo::ice
