// Address checks: URIs against socket addresses, the host part of a URI, the
// same user at the same host, the reachability of what this end advertises,
// and the redirect-target and parameter-escaping text helpers.

#include <gtest/gtest.h>

#include "agent_pair.h"
#include "core/sdp/parse.h"
#include "ua/address.h"

namespace brenvo::agent::test {
namespace {

std::optional<std::string_view> authority(std::string_view text) {
    const auto r = address::parse_authority(text);
    if (!r) return std::nullopt;
    return text.substr(r->first, r->second - r->first);
}

// The host part runs from the first at sign, or from the scheme's colon when there is none, up to
// the first parameter or header. It keeps the brackets and the port. The colon in "user:pw" lies
// before the at sign, so it is not taken for the start of a port. A scheme other than sip or sips,
// an empty host or a missing colon gives no range.
TEST(AddressChecks, HostAndPortOfUriTexts) {
    struct Case {
        const char* uri;
        std::optional<std::string_view> host_port;
    } cases[] = {
        {"sip:alice@[2001:db8::1]:5070;transport=tcp", "[2001:db8::1]:5070"},
        {"sips:[2001:db8::1]", "[2001:db8::1]"},
        {"SIP:bob@example.com:5080?subject=hi", "example.com:5080"},
        {"sip:user:pw@host;lr", "host"},
        {"sip:a@b@c.example", "b@c.example"},  // the host part starts after the first at sign
        {"tel:+15551234", std::nullopt},
        {"sip:@;lr", std::nullopt},
        {"sip:", std::nullopt},
        {"no colon", std::nullopt},
    };
    // An empty optional equals only another empty optional, so a refused URI cannot pass as one
    // with an empty host part.
    for (const auto& c : cases) EXPECT_EQ(authority(c.uri), c.host_port) << c.uri;
}

TEST(AddressChecks, UriTargetsNeedTheLiteralAndTheSchemePort) {
    struct Case {
        const char* uri;
        const char* address;
        bool targets;
    } cases[] = {
        {"sips:192.0.2.1", "192.0.2.1:5061", true},
        {"sips:192.0.2.1", "192.0.2.1:5060", false},
        {"sip:192.0.2.1", "192.0.2.1:5060", true},
        {"sip:bob@192.0.2.1:5070;transport=tcp", "192.0.2.1:5070", true},
        {"sip:bob@192.0.2.1:5070", "192.0.2.2:5070", false},
        {"sip:[2001:db8::1]:5062", "[2001:db8::1]:5062", true},
        {"sip:[2001:DB8:0::1]", "[2001:db8::1]:5060", true},
        {"sip:[2001:db8::1]", "192.0.2.1:5060", false},
        {"sip:example.com", "192.0.2.1:5060", false},
        {"sip:localhost:5060", "127.0.0.1:5060", false},
        {"tel:+1555", "192.0.2.1:5060", false},
        {"sip:[::1", "[::1]:5060", false},
    };
    for (const auto& c : cases) EXPECT_EQ(address::uri_targets(c.uri, ua_addr(c.address)), c.targets) << c.uri;
}

// Scheme, port and parameters play no part in the comparison. The user part is unescaped first and
// then compared with case, so "%61lice" is "alice" but "Alice" is not, while the host ignores
// case. An IPv4-mapped IPv6 host stays different from the plain IPv4 one. Texts that are not SIP
// URIs still match when they are identical.
TEST(AddressChecks, SameUserAtTheSameHost) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"sip:alice@example.com", "sips:alice@example.com:5071;transport=tls", true},
        {"sip:%61lice@example.com", "sip:alice@EXAMPLE.com", true},
        {"sip:Alice@example.com", "sip:alice@example.com", false},
        {"sip:alice@example.com", "sip:example.com", false},
        {"sip:example.com", "sip:example.com:5090", true},
        {"sip:alice@192.0.2.1", "sip:alice@192.0.2.1:5080", true},
        {"sip:alice@[2001:db8::1]", "sip:alice@[2001:db8:0:0::1]", true},
        {"sip:alice@192.0.2.1", "sip:alice@[::ffff:192.0.2.1]", false},  // another kind of host
        {"sip:alice@a.example", "sip:alice@b.example", false},
        {"tel:+1555", "tel:+1555", true},
        {"tel:+1555", "tel:+1556", false},
        {"not a uri", "not a uri", true},
        {"not a uri", "sip:alice@example.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ua_text::same_uri_target(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(AddressChecks, AdvertisedContactMustBeReachableFromThePeer) {
    // Returns nothing when the contact is accepted and the error's message when it is refused, so
    // a comparison with nullopt below reads as "reachable". Each refusal must also be of the
    // UnreachableAddress kind. That is an EXPECT because a fatal assertion cannot be used in a
    // lambda that returns a value.
    const auto unreachable = [](const char* contact, const char* peer) -> std::optional<std::string> {
        auto r = address::check_advertised(std::string_view(contact), ua_addr(peer));
        if (r) return std::nullopt;
        const auto* u = r.error().get<UaError::UnreachableAddress>();
        EXPECT_NE(u, nullptr);
        return r.error().message();
    };
    EXPECT_EQ(unreachable("sip:alice@127.0.0.1:5060", "127.0.0.1:5060"), std::nullopt);
    EXPECT_EQ(unreachable("sip:alice@127.0.0.1:5060", "[::1]:5060"), std::nullopt);
    // The message names both addresses without their ports.
    EXPECT_EQ(unreachable("sip:alice@127.0.0.1:5060", "192.0.2.1:5060"),
              "127.0.0.1 is not an address 192.0.2.1 can reach this end at: bind to the address of the interface "
              "that routes to it");
    EXPECT_EQ(unreachable("sip:alice@127.8.9.10", "[2001:db8::2]:5060"),
              "127.8.9.10 is not an address 2001:db8::2 can reach this end at: bind to the address of the "
              "interface that routes to it");
    EXPECT_NE(unreachable("sip:alice@[::1]", "192.0.2.1:5060"), std::nullopt);
    // A mapped address is judged by the IPv4 address inside it, on the contact's side here and on
    // both sides in the next check.
    EXPECT_NE(unreachable("sip:alice@[::ffff:127.0.0.1]", "192.0.2.1:5060"), std::nullopt);
    EXPECT_EQ(unreachable("sip:alice@[::ffff:127.0.0.1]", "[::ffff:127.0.0.2]:5060"), std::nullopt);
    // Nobody reaches an unspecified address, a loopback peer included.
    EXPECT_NE(unreachable("sip:alice@0.0.0.0", "127.0.0.1:5060"), std::nullopt);
    EXPECT_NE(unreachable("sip:alice@[::]", "127.0.0.1:5060"), std::nullopt);
    EXPECT_NE(unreachable("sip:alice@[::ffff:0.0.0.0]", "192.0.2.1:5060"), std::nullopt);
    EXPECT_EQ(unreachable("sip:alice@localhost", "192.0.2.1:5060"), std::nullopt);
    EXPECT_EQ(unreachable("sip:alice@192.0.2.7", "192.0.2.1:5060"), std::nullopt);
    EXPECT_EQ(unreachable("tel:+1555", "192.0.2.1:5060"), std::nullopt);
    EXPECT_EQ(unreachable("not a uri", "192.0.2.1:5060"), std::nullopt);
}

sdp::SessionDescription description(std::string_view session_c, std::string_view second_c) {
    std::string text = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\n";
    // SDP fixes the order of its lines: the session's c= line comes before t=, and a stream's c=
    // line follows its m= line.
    if (!session_c.empty()) text += "c=" + std::string(session_c) + "\r\n";
    text += "t=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
    if (session_c.empty()) text += "c=IN IP4 192.0.2.1\r\n";
    text += "m=audio 4002 RTP/AVP 0\r\n";
    if (!second_c.empty()) text += "c=" + std::string(second_c) + "\r\n";
    auto parsed = sdp::parse(as_bytes(text), sdp::kDefaultSdpLimits);
    EXPECT_TRUE(parsed.has_value()) << text;
    return *parsed;
}

TEST(AddressChecks, SessionAddressesMustBeReachableFromThePeer) {
    const SocketAddress far = ua_addr("192.0.2.50:5060");
    // The unspecified address passes here, though a Contact with it is refused: in SDP it is a
    // known way to put a stream on hold.
    EXPECT_TRUE(address::check_session_addresses(description("IN IP4 0.0.0.0", ""), far));
    EXPECT_TRUE(address::check_session_addresses(description("IN IP4 192.0.2.1", ""), far));
    // The first stream's address is good and the second's is loopback, so a check that stopped at
    // the first stream would miss it.
    const auto second = address::check_session_addresses(description("", "IN IP4 127.0.0.1"), far);
    ASSERT_FALSE(second);
    const auto* u = second.error().get<UaError::UnreachableAddress>();
    ASSERT_NE(u, nullptr);
    // The error carries the offending address and the peer's address as values, the latter without
    // its port.
    EXPECT_EQ(u->advertised, IpAddress::v4(127, 0, 0, 1));
    EXPECT_EQ(u->peer, far.ip());
    // The same description is accepted once the peer is on loopback too.
    EXPECT_TRUE(address::check_session_addresses(description("", "IN IP4 127.0.0.1"), ua_addr("127.0.0.1:5060")));
    EXPECT_FALSE(address::check_session_addresses(description("IN IP6 ::1", ""), far));
    // A host name in a c= line is not resolved, so it passes like one in a Contact.
    EXPECT_TRUE(address::check_session_addresses(description("IN IP4 host.example", ""), far));
}

// RFC 3261 section 19.1.4's lists: every URI pair it calls equivalent names the
// same target, and so does every pair it calls different for a port, a
// transport or a header; its pair with different user parts does not.
TEST(AddressChecks, SameTargetOverTheEquivalenceLists) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"sip:%61lice@atlanta.com;transport=TCP", "sip:alice@AtLanTa.CoM;Transport=tcp", true},
        {"sip:carol@chicago.com", "sip:carol@chicago.com;newparam=5", true},
        {"sip:carol@chicago.com;newparam=5", "sip:carol@chicago.com;security=on", true},
        {"sip:biloxi.com;transport=tcp;method=REGISTER?to=sip:bob%40biloxi.com",
         "sip:biloxi.com;method=REGISTER;transport=tcp?to=sip:bob%40biloxi.com", true},
        {"sip:alice@atlanta.com?subject=project%20x&priority=urgent",
         "sip:alice@atlanta.com?priority=urgent&subject=project%20x", true},
        {"SIP:ALICE@AtLanTa.CoM;Transport=udp", "sip:alice@AtLanTa.CoM;Transport=UDP", false},
        {"sip:bob@biloxi.com", "sip:bob@biloxi.com:5060", true},
        {"sip:bob@biloxi.com", "sip:bob@biloxi.com;transport=udp", true},
        {"sip:bob@biloxi.com", "sip:bob@biloxi.com:6000;transport=tcp", true},
        {"sip:carol@chicago.com", "sip:carol@chicago.com?Subject=next%20meeting", true},
        {"sip:bob@phone21.boxesbybob.com", "sip:bob@192.0.2.4", false},
        // IPv6 references (RFC 5118): the address by value, whatever its text form or port.
        {"sip:alice@[2001:db8::10]:5070", "sips:alice@[2001:DB8:0:0:0:0:0:10]", true},
        {"sip:alice@[2001:db8::10]", "sip:alice@[2001:db8::11]", false},
        {"sip:[2001:db8::10]", "sip:alice@[2001:db8::10]", false},
    };
    // Each pair is tried both ways round, since the answer must not depend on which URI comes
    // first.
    for (const auto& c : cases) {
        EXPECT_EQ(ua_text::same_uri_target(c.a, c.b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(ua_text::same_uri_target(c.b, c.a), c.same) << c.b << " / " << c.a;
    }
}

TEST(AddressChecks, RedirectTargetsLoseTheirMethodParameter) {
    using V = std::vector<std::string_view>;
    // The text is cut at its semicolons, and pieces named method are dropped whatever their case
    // and however many there are. The rest keep their order.
    EXPECT_EQ(uri::params_without_method("sip:bob@example.com;METHOD=INVITE;transport=tcp;Method=BYE;lr"),
              (V{"sip:bob@example.com", "transport=tcp", "lr"}));
    // The first piece stands where the URI goes and is kept even if it reads like a method
    // parameter.
    EXPECT_EQ(uri::params_without_method("method=INVITE;method=BYE"), (V{"method=INVITE"}));
    // A piece is dropped only when the name is exactly "method" and a value follows, so
    // "methods=x" and a bare "method" both stay.
    EXPECT_EQ(uri::params_without_method("sip:bob@example.com;methods=x;method"),
              (V{"sip:bob@example.com", "methods=x", "method"}));
    EXPECT_EQ(uri::params_without_method("sip:bob@example.com"), (V{"sip:bob@example.com"}));
}

TEST(AddressChecks, ParameterValuesAreEscaped) {
    // The escaped value is appended to what the string already holds, and that part is left alone:
    // the equals sign in the prefix stays while the one in the value becomes %3D.
    std::string out = "pn-prid=";
    // The byte 0xC3 is escaped by itself as %C3, with no regard to whether it forms a whole UTF-8
    // character. In the literal, the hyphen after it ends the hex escape.
    uri::escape_param_value(out, "a=b;c?d@e,f g\xc3-_.!~*'()[]/:&+$");
    EXPECT_EQ(out, "pn-prid=a%3Db%3Bc%3Fd%40e%2Cf%20g%C3-_.!~*'()[]/:&+$");
    std::string empty;
    uri::escape_param_value(empty, "");
    EXPECT_EQ(empty, "");
}

}  // namespace
}  // namespace brenvo::agent::test
