/*
 * Sets up what credential tests start from: two bound transports, a REGISTER, its 401 answer and a
 * resend with a password. The constructor runs these steps in order on a clock going 0, 10, 20 ms,
 * because the resend needs the slot from the first send and the stored challenge. It empties
 * output and events last, so a test sees only what its own calls cause. The helpers give tests the
 * same server and account, which lets their requests match the stored credentials.
 */
#pragma once
// An endpoint at 192.0.2.1 (UDP id 0, TLS id 2 to 192.0.2.2) that answered a
// 401 for <sip:bob@192.0.2.2> at 192.0.2.2 with account 7, so later builds
// with that account carry stored credentials.

#include <string>
#include <string_view>
#include <vector>

#include "fixture.h"

namespace brenvo::endpoint::test {

inline constexpr TransportId kBobUdp = 0, kBobTls = 2;
inline const SocketAddress kAliceAt = *SocketAddress::parse("192.0.2.1:5060");
inline const SocketAddress kBobAt = *SocketAddress::parse("192.0.2.2:5060");

inline builder::RequestSpec bob_spec(std::string_view method, TransportId transport = kBobUdp) {
    auto spec = builder::request_new(*message::parse_method(method), *uri::parse_owned("sip:bob@192.0.2.2"), transport,
                                     kBobAt);
    spec = builder::request_with_to(std::move(spec), "<sip:bob@192.0.2.2>");
    return builder::request_with_from(std::move(spec), "<sip:alice@192.0.2.1>");
}

// Queued bytes parsed as they are (they already end lines with CRLF).
inline auth::AuthCredentials account_7() {
    return auth::password_credentials(7, "alice", as_bytes(std::string_view("secret")));
}

inline std::vector<std::string> header_names(const RawMessage& m) {
    std::vector<std::string> out;
    for (const auto& span : m.headers()) out.emplace_back(m.header_name_text(span));
    return out;
}

struct Challenged {
    Endpoint ep = make_endpoint();
    Challenged() {
        EXPECT_TRUE(ep.receive(input::Bound{kAliceAt, std::nullopt, kBobUdp, Protocol::Udp}, at_ms(0)));
        EXPECT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:5061"), kBobAt, kBobTls, Protocol::Tls}, at_ms(0)));
        auto sent = ep.send_request(bob_spec("REGISTER"), at_ms(0));
        EXPECT_TRUE(sent);
        const RawMessage request = wire(drain(ep).at(0).text());
        std::string text = response_text(request, 401);
        // The challenge must stay inside the header section, so it goes in before Content-Length;
        // with no such field, find would give npos and insert would throw std::out_of_range.
        text.insert(text.find("Content-Length"),
                    "WWW-Authenticate: Digest realm=\"biloxi.example\", nonce=\"n1\", qop=\"auth\"\n");
        const RawMessage challenge = sip(text);
        EXPECT_TRUE(ep.receive(input::Datagram{kBobAt, kAliceAt, challenge.bytes(), kBobUdp}, at_ms(10)));
        EXPECT_TRUE(ep.resend_with_credentials({TransactionId::Kind::NonInviteClient, *sent}, account_7(), at_ms(20)));
        drain(ep);
        events(ep);
    }
};

}  // namespace brenvo::endpoint::test
