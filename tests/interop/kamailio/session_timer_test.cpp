// RFC 4028 session timers between two agents through kamailio (record-routed,
// so every refresh crosses it): the interval and refresher the caller's INVITE
// and the callee's 2xx agree on, refreshes sent by the refresher alone and on
// time (each agent's clock moved on rather than waited out), the other end's
// deadline put back by each of them, and a session whose refreshes stop ended
// by a BYE from the end that waited for them.

#include "kamailio_peer.h"
#include "ua/call/answer.h"
#include "ua/call/place.h"
#include "ua/call/record.h"

namespace brenvo::test::ua_interop {
namespace {

// Requests of the dialog (re-INVITEs and UPDATEs) the agent sent, retransmissions counted once.
std::size_t refreshes_sent(const AgentHarness& h) {
    std::set<std::string> cseqs;
    for (const Sent& s : h.sent) {
        if (s.text.rfind("UPDATE ", 0) == 0 || s.text.rfind("INVITE ", 0) == 0) {
            if (!header_of(s.text, "To").empty() && header_of(s.text, "To").find(";tag=") != std::string::npos)
                cseqs.insert(header_of(s.text, "CSeq"));
        }
    }
    return cseqs.size();
}

// What is left of the call's session interval at the agent, from its own clock.
std::int64_t ms_to_deadline(AgentHarness& h, agent::CallHandle call) {
    const auto* record = call::find(h.agent(), call);
    if (record == nullptr || !record->session_timer || !record->session_timer->deadline) return -1;
    return static_cast<std::int64_t>(record->session_timer->deadline->millis()) -
           static_cast<std::int64_t>(h.now().millis());
}

TEST(KamailioSessionTimer, TheNegotiatedRefresherKeepsTheSessionAndItsSilenceEndsIt) {
    if (kamailio_program().empty()) GTEST_SKIP() << "kamailio with its registrar module is not installed";
    Kamailio k;
    ASSERT_TRUE(k.ready()) << k.log();
    Phone bob(k, "bob");
    ASSERT_TRUE(register_at(bob.h, bob.account)) << k.log();
    Phone alice(k, "alice");
    // alice's calls ask for a 90 s session; bob would take 1800 s, so the smaller wins.
    alice.h.agent().accounts.at(alice.account).timer_request = 90;
    alice.h.agent().accounts.at(alice.account).session_interval = Duration::from_secs(90);
    std::vector<AgentHarness*> both = {&alice.h, &bob.h};

    agent::PlaceRequest r;
    r.target = *uri::parse_owned("sip:bob@example.com");
    r.offer = description_bytes(30000);
    auto placed = call::place(alice.h.agent(), alice.account, r, alice.h.now());
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    std::optional<agent::CallHandle> at_bob;
    ASSERT_TRUE(run_all(both, 8000, [&] {
        bob.take_new_calls([&](agent::CallHandle c) {
            at_bob = c;
            EXPECT_TRUE(call::answer(bob.h.agent(), c, description_bytes(31000), bob.h.now()));
        });
        return count_of<agent::ev::CallConfirmed>(alice.h) > 0 && at_bob &&
               call::state(bob.h.agent(), *at_bob) == static_cast<std::uint8_t>(agent::CallState::Confirmed);
    })) << transcript(alice.h) << transcript(bob.h);

    // The INVITE asked for 90 s and named no refresher, so the callee refreshes,
    // and its 2xx says so as kamailio relayed it.
    const auto invites = alice.h.sent_of("INVITE ");
    ASSERT_FALSE(invites.empty());
    EXPECT_EQ(header_of(invites.back()->text, "Session-Expires"), "90");
    const auto oks = alice.h.received_of("SIP/2.0 200");
    ASSERT_FALSE(oks.empty());
    std::string ok_expires;
    for (const auto* ok : oks)
        if (header_of(ok->text, "CSeq").find("INVITE") != std::string::npos) ok_expires = header_of(ok->text, "Session-Expires");
    EXPECT_EQ(ok_expires, "90;refresher=uas");
    const auto* caller_timer = call::find(alice.h.agent(), *placed);
    const auto* callee_timer = call::find(bob.h.agent(), *at_bob);
    ASSERT_TRUE(caller_timer && caller_timer->session_timer && callee_timer && callee_timer->session_timer);
    EXPECT_EQ(caller_timer->session_timer->interval, 90U);
    EXPECT_FALSE(caller_timer->session_timer->refresher_here);
    EXPECT_EQ(callee_timer->session_timer->interval, 90U);
    EXPECT_TRUE(callee_timer->session_timer->refresher_here);
    // The refresher acts at half the interval; the other end waits 90 - 30 s.
    EXPECT_NEAR(static_cast<double>(ms_to_deadline(bob.h, *at_bob)), 45000.0, 1000.0);
    EXPECT_NEAR(static_cast<double>(ms_to_deadline(alice.h, *placed)), 60000.0, 1000.0);

    // Two rounds of 46 s: without bob's refreshes alice would have ended the
    // call at 60 s; each refresh puts her deadline back to 60 s from its arrival.
    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        bob.h.skip_ms(46000);
        alice.h.skip_ms(46000);
        ASSERT_TRUE(run_all(both, 5000, [&] {
            return refreshes_sent(bob.h) == round && ms_to_deadline(alice.h, *placed) > 50000;
        })) << transcript(alice.h) << transcript(bob.h);
        run_all(both, 300, [] { return false; });
        EXPECT_EQ(refreshes_sent(bob.h), round);
        EXPECT_EQ(refreshes_sent(alice.h), 0U);
        EXPECT_NEAR(static_cast<double>(ms_to_deadline(alice.h, *placed)), 60000.0, 1500.0);
        EXPECT_NEAR(static_cast<double>(ms_to_deadline(bob.h, *at_bob)), 45000.0, 1500.0);
        EXPECT_EQ(count_of<agent::ev::CallEnded>(alice.h), 0U);
        EXPECT_EQ(call::state(alice.h.agent(), *placed), static_cast<std::uint8_t>(agent::CallState::Confirmed));
    }
    // The refresh crossed kamailio as a request of the dialog with the same interval; bob sends it and
    // refreshes, so it names its sender, the uac, as refresher (RFC 4028 section 7.4).
    const Sent* refresh = nullptr;
    for (const Sent& s : bob.h.sent)
        if (s.text.rfind("UPDATE ", 0) == 0 || s.text.rfind("INVITE ", 0) == 0) refresh = &s;
    ASSERT_NE(refresh, nullptr);
    // alice's INVITE allowed UPDATE, so the refresh is a bodiless UPDATE rather than a re-INVITE.
    EXPECT_EQ(refresh->text.rfind("UPDATE ", 0), 0U) << refresh->text;
    EXPECT_EQ(header_of(refresh->text, "Content-Length"), "0");
    EXPECT_EQ(header_of(refresh->text, "Session-Expires"), "90;refresher=uac");
    EXPECT_NE(header_of(refresh->text, "Route").find(k.address().to_string()), std::string::npos) << refresh->text;

    // bob's clock stands still, so he refreshes no more; 61 s on, alice ends the call with a BYE.
    alice.h.skip_ms(61000);
    ASSERT_TRUE(run_all(both, 5000, [&] {
        return count_of<agent::ev::CallEnded>(alice.h) > 0 && count_of<agent::ev::CallEnded>(bob.h) > 0;
    })) << transcript(alice.h) << transcript(bob.h);
    const auto ended = alice.h.all<agent::ev::CallEnded>();
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0].call, *placed);
    EXPECT_EQ(ended[0].reason, agent::CallEndCause::Expired);
    EXPECT_EQ(ended[0].status, std::nullopt);
    const auto byes = alice.h.sent_of("BYE ");
    ASSERT_FALSE(byes.empty());
    EXPECT_EQ(header_of(byes[0]->text, "Reason"), "");
    const auto far_ended = bob.h.all<agent::ev::CallEnded>();
    ASSERT_EQ(far_ended.size(), 1U);
    EXPECT_EQ(far_ended[0].reason, agent::CallEndCause::RemoteHangup);
    EXPECT_EQ(refreshes_sent(bob.h), 2U);
}

}  // namespace
}  // namespace brenvo::test::ua_interop
