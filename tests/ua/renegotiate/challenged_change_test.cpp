// A session change the far end challenges with 407 whose answer with
// credentials no longer fits a datagram while no stream transport is open.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/auth/digest.h"
#include "../call_harness.h"
#include "renegotiate_fixture.h"
#include "ua/oversize.h"
#include "ua/renegotiate/hold.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;

// This end's offer for the change, padded by one attribute line.
std::string padded_offer(std::size_t pad) {
    return "v=0\no=- 1 2 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nm=audio 30000 RTP/AVP 0\na=x-pad:" +
           std::string(pad, 'p') + "\n";
}

const std::string kChallenge =
    "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"" + std::string(64, 'n') + "\", qop=\"auth\"\n";

// Regression: a challenged re-INVITE whose resend needed a stream failed the change instead of waiting for one.
TEST(ChallengedChange, ResendThatNeedsAStreamWaitsAndGoesOutOnIt) {
    ConfirmedCall f;
    f.outgoing();
    // Credentials for the far end, which is the account's server.
    AccountRecord& account = f.agent.accounts.at(f.account);
    account.server_address = ua_addr("198.51.100.7:5060");
    account.credentials = std::make_shared<const auth::AuthCredentials>(
        auth::password_credentials(0, "alice", as_bytes(std::string_view("secret"))));
    // The re-INVITE fits a datagram; with the credentials added it does not.
    const auto offered = renegotiate::reoffer(f.agent, f.call, ua_crlf(padded_offer(700)), f.now());
    ASSERT_TRUE(offered) << offered.error().message();
    const auto sent = of_method(f.sent_messages(), "INVITE");
    ASSERT_EQ(sent.size(), 1u);
    const RawMessage reinvite = sent[0];
    ASSERT_GT(reinvite.bytes().size(), 1100u) << reinvite.bytes().size();
    ASSERT_LT(reinvite.bytes().size(), 1300u);

    f.respond(reinvite, 407, "far", kChallenge);
    EXPECT_TRUE(of_method(f.sent_messages(), "INVITE").empty());
    const auto events = f.events();
    EXPECT_TRUE(of_kind<ev::SessionChangeFailed>(events).empty());
    EXPECT_FALSE(of_kind<ev::TransportWanted>(events).empty());
    EXPECT_TRUE(oversize::has_parked(f.agent));
    ASSERT_TRUE(f.record().pending_local_offer);

    // A pass without a stream keeps it waiting.
    f.advance_to(1000);
    EXPECT_TRUE(of_method(f.sent_messages(), "INVITE").empty());
    EXPECT_TRUE(of_kind<ev::SessionChangeFailed>(f.events()).empty());
    EXPECT_TRUE(oversize::has_parked(f.agent));

    f.now_ms = 2000;
    ASSERT_TRUE(drive(f.agent, ua::input::Bound{5, Protocol::Tcp, f.local, ua_addr("198.51.100.7:5060")}, f.now()));
    std::vector<RawMessage> resent;
    for (const auto& t : f.sent()) {
        RawMessage m = ua_wire(t.text());
        if (!m.is_request() || m.method_text() != "INVITE") continue;
        EXPECT_EQ(t.transport, TransportId{5});
        resent.push_back(m);
    }
    ASSERT_EQ(resent.size(), 1u);
    EXPECT_GT(resent[0].bytes().size(), 1300u);
    EXPECT_FALSE(field(resent[0], "Proxy-Authorization").empty());
    EXPECT_EQ(field(resent[0], "Call-ID"), field(reinvite, "Call-ID"));
    EXPECT_TRUE(f.agent.parked_request_challenges.empty());
    EXPECT_FALSE(oversize::has_parked(f.agent));

    // The far end's 200 to the resend completes the change.
    const std::string ok = ua_crlf(FarParty::response_to(resent[0], 200, "far", "", far_description(2)));
    ASSERT_TRUE(drive(f.agent, ua::input::Stream{5, as_bytes(ok)}, f.now()));
    const auto after = f.events();
    EXPECT_TRUE(of_kind<ev::SessionChangeFailed>(after).empty());
    const auto changed = of_kind<ev::SessionChanged>(after);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].call, f.call);
    EXPECT_FALSE(f.record().pending_local_offer);
    EXPECT_TRUE(f.agent.calls_by_session_change.empty());
}

}  // namespace
