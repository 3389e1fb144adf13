// Lifecycle events and recovery ladders through the agent, on a virtual clock:
// what each event withdraws, which ladder it runs, its waits and its end.

#include <gtest/gtest.h>

#include "../accounts/registration_fixture.h"
#include "../agent_pair.h"
#include "ua/locate.h"
#include "ua/subscription.h"
#include "ua/lifecycle.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;
using lifecycle::ChangeKind;
using lifecycle::Network;

// Keeps just the lifecycle steps from a drained event list, so a test can count and index them
// whatever other events were queued in between.
std::vector<ev::Lifecycle> lc_steps(const std::vector<AgentEvent>& events) { return of_kind<ev::Lifecycle>(events); }

// Writes the registration record by hand instead of exchanging a REGISTER and its 200. The record
// gets a state, a deadline and a registrar because those are the three things a distrusted
// registration must lose.
AccountId lc_registered(SoloAgent& s, std::string_view aor) {
    const AccountId id = s.add_account(aor, "198.51.100.20:5060");
    s.agent.accounts.at(id).registers = true;
    RegistrationRecord& r = s.agent.registrations[id];
    r.state = RegistrationState::Registered;
    r.deadline = ua_ms(600000);
    // An empty RegistrarInfo is enough, since the tests look at whether one is present and not at
    // what it holds.
    r.registrar = RegistrarInfo{};
    return id;
}

// Two registrations, one active subscription and one call stand ready, so one suspend shows what
// is downgraded and what is merely counted.
TEST(Lifecycle, SuspendingWithdrawsTrustAndSendsNothing) {
    SoloAgent s;
    const AccountId a = lc_registered(s, "sip:alice@example.com");
    const AccountId b = lc_registered(s, "sip:bob@example.com");
    SubscriptionRecord sub;
    sub.account = a;
    sub.state = SubscriptionState::Active;
    sub.expires_at = ua_ms(900000);
    s.agent.subscriptions.emplace(0, sub);
    s.agent.calls.emplace(0, CallRecord{});
    // Both queues are drained here so that the checks below see just what suspending itself
    // produces.
    s.sent();
    s.events();

    const auto counts = lifecycle::suspending(s.agent, s.now());
    // The counts mirror the setup: two registrations, one subscription, one call.
    EXPECT_EQ(counts, (lifecycle::Distrusted{2, 1, 1}));
    const auto events = s.events();
    const auto unverified = of_kind<ev::Unverified>(events);
    ASSERT_EQ(unverified.size(), 2u);
    EXPECT_EQ(unverified[0].account, a);
    EXPECT_EQ(unverified[1].account, b);
    const auto steps = lc_steps(events);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].state, LifecyclePhase::Suspending);
    EXPECT_EQ(steps[0].rung, std::optional<RecoveryRung>(RecoveryRung::Distrust));
    // Suspending stops after Distrust. With no next_in there is no later rung to wait for.
    EXPECT_FALSE(steps[0].next_in);
    EXPECT_TRUE(s.sent().empty());
    for (AccountId id : {a, b}) {
        const RegistrationRecord& r = s.agent.registrations.at(id);
        EXPECT_EQ(r.state, RegistrationState::Unverified);
        EXPECT_FALSE(r.deadline);
        EXPECT_FALSE(r.registrar);
    }
    // The subscription stays in the map as Retrying and loses its expiry, so a later resume still
    // has a record to subscribe from.
    EXPECT_EQ(s.agent.subscriptions.at(0).state, SubscriptionState::Retrying);
    EXPECT_FALSE(s.agent.subscriptions.at(0).expires_at);
    // The call was counted among the distrusted but must not be dropped.
    EXPECT_EQ(s.agent.calls.size(), 1u);
    // Fails just when both deadlines exist, so a deadline of some other layer would be tolerated
    // as long as the lifecycle has none.
    EXPECT_FALSE(next_deadline(s.agent).has_value() && s.agent.lifecycle_deadline.has_value());
}

TEST(Lifecycle, ResumeRegistersAgainAndWaitsSixteenToThirtyTwoSeconds) {
    SoloAgent s;
    const AccountId a = lc_registered(s, "sip:alice@example.com");
    std::vector<AccountId> sent;
    // Stands in for the registration layer. Returning true reports that a REGISTER went out, and
    // that is what makes the Reregister rung wait instead of passing at once.
    lifecycle::state_of(s.agent).hooks.send_register = [&](Agent&, AccountId id, Instant) {
        sent.push_back(id);
        return true;
    };
    s.events();
    lifecycle::resumed(s.agent, ua_ms(1000));
    EXPECT_EQ(sent, std::vector<AccountId>{a});
    const auto steps = lc_steps(s.events());
    ASSERT_EQ(steps.size(), 2u);
    // Distrust announces a wait of zero, so the next rung runs within the same resumed call and
    // both steps are already queued.
    EXPECT_EQ(steps[0].state, LifecyclePhase::Recovering);
    EXPECT_EQ(steps[0].rung, std::optional<RecoveryRung>(RecoveryRung::Distrust));
    EXPECT_EQ(steps[0].next_in, std::optional<Duration>(Duration::zero()));
    EXPECT_EQ(steps[1].rung, std::optional<RecoveryRung>(RecoveryRung::Reregister));
    ASSERT_TRUE(steps[1].next_in);
    // The wait is checked as a range because it is not one fixed value. Resumed at 1000 ms, the
    // ladder's deadline must lie between 17000 and 33000 ms.
    EXPECT_GE(*steps[1].next_in, Duration::from_secs(16));
    EXPECT_LE(*steps[1].next_in, Duration::from_secs(32));
    EXPECT_EQ(s.agent.lifecycle_deadline, ua_ms(1000).saturating_add(*steps[1].next_in));
    // The agent as a whole has to wake for the ladder first. The 600000 ms deadline from the setup
    // would fall later than any wait allowed here.
    EXPECT_EQ(next_deadline(s.agent), s.agent.lifecycle_deadline);

    // The registration answers during the wait: the recovery ends in Running.
    lifecycle::recovered(s.agent);
    const auto done = lc_steps(s.events());
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].state, LifecyclePhase::Running);
    // Running is reported without a rung, and the deadline is cleared with it, so no later tick
    // can carry a finished recovery up the ladder.
    EXPECT_FALSE(done[0].rung);
    EXPECT_FALSE(s.agent.lifecycle_deadline);
    EXPECT_EQ(lifecycle::phase(s.agent), LifecyclePhase::Running);
}

// Walks the same ladder to its end twice: once by letting the transport wait run out, once by
// giving the account a transport during that wait. Both end in GaveUp and differ in the reason.
TEST(Lifecycle, LadderWithNothingToDoRunsToNoTransportUnlessAnAccountIsRebound) {
    for (const bool rebind : {false, true}) {
        SoloAgent s;
        // No server address is passed here, unlike in lc_registered, and no hook is installed, so
        // the ladder finds nothing to send.
        const AccountId id = s.add_account("sip:alice@example.com");
        lifecycle::resumed(s.agent, ua_ms(0));
        auto steps = lc_steps(s.events());
        // Distrust and Reregister pass at once; WantTransport waits.
        ASSERT_EQ(steps.size(), 3u);
        // This is the Reregister step. Nothing was sent, so its wait is zero and the ladder
        // reaches WantTransport in the same call.
        EXPECT_EQ(steps[1].next_in, std::optional<Duration>(Duration::zero()));
        EXPECT_EQ(steps[2].rung, std::optional<RecoveryRung>(RecoveryRung::WantTransport));
        ASSERT_TRUE(s.agent.lifecycle_deadline);
        // Binding a transport alone is no evidence.
        ASSERT_TRUE(drive(s.agent, ua::input::Bound{3, Protocol::Udp, ua_addr("192.0.2.1:5070"), std::nullopt}, ua_ms(5)));
        std::vector<AgentEvent> events;
        if (rebind) {
            // Transport 3 is the one bound just above. Rebinding the account to it ends the
            // WantTransport wait at once, without the clock reaching the deadline.
            ASSERT_TRUE(lifecycle::rebind_account(s.agent, id, 3, ua_addr("198.51.100.20:5060"), "sip:alice@192.0.2.1:5070",
                                                  ua_ms(10)));
            // Account 77 was never added, so the call must refuse. It runs before the events are
            // drained, so a second give-up caused by it would break the count of one below.
            EXPECT_FALSE(lifecycle::rebind_account(s.agent, 77, 3, ua_addr("198.51.100.20:5060"), "", ua_ms(10)));
            events = s.events();
        } else {
            // Moving the clock exactly to the deadline is enough to expire the wait; no extra
            // millisecond is needed.
            s.advance_to(s.agent.lifecycle_deadline->millis());
            events = s.events();
        }
        const auto gave_up = of_kind<ev::RecoveryGaveUp>(events);
        ASSERT_EQ(gave_up.size(), 1u) << rebind;
        // The rung reported is Reregister in both passes, even though the first pass was last
        // waiting at WantTransport.
        EXPECT_EQ(gave_up[0].rung, RecoveryRung::Reregister);
        EXPECT_EQ(gave_up[0].reason, rebind ? RecoveryFailure::Unreachable : RecoveryFailure::NoTransport);
        EXPECT_EQ(lifecycle::phase(s.agent), LifecyclePhase::GaveUp);
        EXPECT_FALSE(s.agent.lifecycle_deadline);
        if (rebind) {
            // A successful rebind must leave both the transport and the server address on the
            // account, since either alone would not say where and how to send.
            EXPECT_EQ(s.agent.accounts.at(id).flow_transport(), std::optional<TransportId>(3));
            EXPECT_EQ(s.agent.accounts.at(id).server_address, std::optional<SocketAddress>(ua_addr("198.51.100.20:5060")));
        }
    }
}

// One account's server is a host name and the other's a literal address. Only the name depends on
// resolution, so only that account may be looked up and waited for.
TEST(Lifecycle, WantAddressLooksUpNamedServersAndAnAnswerMovesOn) {
    SoloAgent s;
    const AccountId named = s.add_account("sip:alice@example.com");
    s.agent.accounts.at(named).server_uri = *uri::parse_owned("sip:proxy.example.com");
    const AccountId literal = s.add_account("sip:bob@example.com");
    s.agent.accounts.at(literal).server_uri = *uri::parse_owned("sip:198.51.100.20");
    // A retry planned far ahead is planted here. The rung must clear it and look up now, not leave
    // the account idle until 99999 ms.
    s.agent.locate[named].retry_at = ua_ms(99999);
    std::vector<AccountId> located;
    // Returning true reports a lookup under way, which puts the account on address_wait and makes
    // the rung wait.
    lifecycle::state_of(s.agent).hooks.start_locate = [&](Agent&, AccountId id, Instant) {
        located.push_back(id);
        return true;
    };
    lifecycle::name_resolution_lost(s.agent, ua_ms(0));
    EXPECT_EQ(lifecycle::phase(s.agent), LifecyclePhase::ResolutionLost);
    EXPECT_EQ(located, std::vector<AccountId>{named});
    EXPECT_FALSE(s.agent.locate.at(named).retry_at);
    EXPECT_EQ(lifecycle::state_of(s.agent).address_wait, std::vector<AccountId>{named});
    auto steps = lc_steps(s.events());
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[1].rung, std::optional<RecoveryRung>(RecoveryRung::WantAddress));
    // The phase keeps naming the kind of loss while the ladder climbs; the rung is what changes
    // from step to step.
    EXPECT_EQ(steps[1].state, LifecyclePhase::ResolutionLost);
    // The answer cuts the wait short; Reregister then has nothing to wait for,
    // and the second WantAddress waits again.
    lifecycle::address_looked_up(s.agent, ua_ms(100));
    steps = lc_steps(s.events());
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].rung, std::optional<RecoveryRung>(RecoveryRung::Reregister));
    EXPECT_EQ(steps[1].rung, std::optional<RecoveryRung>(RecoveryRung::WantAddress));
    // Without a deadline (not waiting) an answer changes nothing.
    lifecycle::interface_lost(s.agent, ua_ms(200));
    lifecycle::address_looked_up(s.agent, ua_ms(300));
    steps = lc_steps(s.events());
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].state, LifecyclePhase::InterfaceLost);
    EXPECT_EQ(steps[0].rung, std::optional<RecoveryRung>(RecoveryRung::Distrust));
    EXPECT_FALSE(s.agent.lifecycle_deadline);
}

// The registrar URI decides here. Both accounts carry the same literal server address from
// lc_registered, so that address cannot be what tells them apart.
TEST(Lifecycle, ResolutionLossDistrustsOnlyRegistrarsFoundByName) {
    SoloAgent s;
    const AccountId named = lc_registered(s, "sip:alice@example.com");
    s.agent.accounts.at(named).registrar = *uri::parse_owned("sip:registrar.example.com");
    const AccountId literal = lc_registered(s, "sip:bob@example.com");
    s.agent.accounts.at(literal).registrar = *uri::parse_owned("sip:198.51.100.20");
    lifecycle::name_resolution_lost(s.agent, ua_ms(0));
    EXPECT_EQ(s.agent.registrations.at(named).state, RegistrationState::Unverified);
    EXPECT_EQ(s.agent.registrations.at(literal).state, RegistrationState::Registered);
}

TEST(Lifecycle, NetworkChangesChooseTheirLadder) {
    const auto v4 = [](std::uint8_t last) { return std::optional<IpAddress>(IpAddress::v4(192, 0, 2, last)); };
    // Two snapshots of the network and the kind expected for the move between them. Each snapshot
    // holds a link value, where 0 means no link, then an address, an interface name and a flag
    // whose loss counts as lost resolution.
    struct Case {
        Network from;
        Network to;
        ChangeKind kind;
    };
    const Case cases[] = {
        {{1, v4(1), "eth0", true}, {1, v4(1), "eth0", true}, ChangeKind::Nothing},
        {{1, v4(1), "eth0", true}, {2, v4(1), "eth0", true}, ChangeKind::LinkOrResolution},
        {{1, v4(1), "eth0", false}, {1, v4(1), "eth0", true}, ChangeKind::LinkOrResolution},
        {{1, v4(1), "eth0", true}, {1, v4(1), "eth0", false}, ChangeKind::ResolutionLost},
        {{1, v4(1), "eth0", true}, {1, v4(2), "eth0", true}, ChangeKind::PathChanged},
        {{1, v4(1), "eth0", true}, {1, v4(1), "wlan0", true}, ChangeKind::PathChanged},
        {{1, std::nullopt, std::nullopt, true}, {1, std::nullopt, std::nullopt, true}, ChangeKind::Nothing},
        {{1, v4(1), std::nullopt, true}, {1, std::nullopt, std::nullopt, true}, ChangeKind::PathChanged},
        // No link on the new side is a lost interface, whatever the addresses.
        {{1, v4(1), "eth0", true}, {0, v4(9), "eth9", false}, ChangeKind::InterfaceLost},
    };
    for (const Case& c : cases) {
        // A fresh agent for each row keeps the phase left by one change from colouring the next.
        SoloAgent s;
        EXPECT_EQ(lifecycle::network_changed(s.agent, c.from, c.to, ua_ms(0)), c.kind);
        // With no account the ladders of kind 1 run through to GiveUp; the
        // others stop at a rung that waits (or at their last).
        const LifecyclePhase after =
            c.kind == ChangeKind::LinkOrResolution ? LifecyclePhase::GaveUp : lifecycle::phase_of(c.kind);
        EXPECT_EQ(lifecycle::phase(s.agent), after) << static_cast<int>(c.kind);
    }
    // A change that changes nothing, from Running, queues nothing; from another state, one Running.
    SoloAgent s;
    const Network same{1, v4(1), "eth0", true};
    lifecycle::network_changed(s.agent, same, same, ua_ms(0));
    EXPECT_TRUE(lc_steps(s.events()).empty());
    // Leaves the agent in InterfaceLost, so the same unchanged pair now has a state to return
    // from.
    lifecycle::interface_lost(s.agent, ua_ms(1));
    s.events();
    lifecycle::network_changed(s.agent, same, same, ua_ms(2));
    const auto steps = lc_steps(s.events());
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].state, LifecyclePhase::Running);
    EXPECT_FALSE(steps[0].rung);
    EXPECT_FALSE(s.agent.lifecycle_deadline);
}

}  // namespace

// Regression: the rungs called hooks that nothing in the agent installed, so
// outside these tests a resume sent no REGISTER and no SUBSCRIBE, and a lost
// name resolution looked nothing up: the ladder ran on to give up. Here no
// hook is the test's own.
TEST(LifecycleLayers, ResumeRegistersAndSubscribesAfreshThroughTheAgentsOwnLayers) {
    RegistrarFixture f;
    f.registered();
    f.settle();
    const auto watch = subscription::subscribe(
        f.agent, f.id, subscription::request_new(*uri::parse_owned("sip:bob@example.com"), "presence"), f.now());
    ASSERT_TRUE(watch);
    // The first SUBSCRIBE is kept so that its Call-ID and From can be compared with those of the
    // one sent after the resume.
    const auto first = f.sent_messages();
    ASSERT_EQ(first.size(), 1U);
    (void)f.events();

    lifecycle::resumed(f.agent, f.now());
    // A response has no method, so it marks "no REGISTER seen": the check after the loop fails
    // unless the loop replaced it.
    RawMessage reg = ua_message("SIP/2.0 599 None\nContent-Length: 0\n\n");
    std::vector<RawMessage> subscribes;
    for (auto& m : f.sent_messages()) {
        const auto method = m.method();
        ASSERT_TRUE(method);
        if (method->tag == message::Method::Tag::Register) reg = m;
        if (method->tag == message::Method::Tag::Subscribe) subscribes.push_back(m);
    }
    ASSERT_TRUE(reg.method()) << "no REGISTER went out";
    // A full lifetime shows that this REGISTER renews the binding; an Expires of 0 would remove
    // it.
    EXPECT_EQ(header(reg, "Expires"), "3600");
    ASSERT_EQ(subscribes.size(), 1U) << "no fresh SUBSCRIBE went out";
    // A refresh within the old dialog would repeat the Call-ID and the From tag. Both must differ,
    // which shows a new dialog was started.
    EXPECT_NE(*message::call_id(subscribes[0]), *message::call_id(first[0]));
    EXPECT_NE(header(subscribes[0], "From"), header(first[0], "From"));
    const auto steps = lc_steps(f.events());
    ASSERT_GE(steps.size(), 2U);
    EXPECT_EQ(steps[1].rung, std::optional<RecoveryRung>(RecoveryRung::Reregister));
    ASSERT_TRUE(steps[1].next_in);
    EXPECT_GE(*steps[1].next_in, Duration::from_secs(16));  // a REGISTER went out: the rung waits for it

    // The registrar's 200 ends the recovery.
    f.reply(reg, 200, "Expires: 3600\n");
    const auto done = lc_steps(f.events());
    ASSERT_EQ(done.size(), 1U);
    EXPECT_EQ(done[0].state, LifecyclePhase::Running);
    EXPECT_EQ(f.reg().state, RegistrationState::Registered);
    EXPECT_EQ(lifecycle::phase(f.agent), LifecyclePhase::Running);
}

TEST(LifecycleLayers, LostNameResolutionAsksTheApplicationToLookTheServerUpAgain) {
    // The account is changed before the fixture uses it, giving it a server name that needs
    // resolving.
    RegistrarFixture f([](AccountRecord r) {
        r.server_uri = *uri::parse_owned("sip:proxy.example.com");
        return r;
    });
    (void)f.events();
    lifecycle::name_resolution_lost(f.agent, f.now());
    std::vector<std::string> asked;
    for (const auto& e : of_kind<ev::LookupWanted>(f.events())) {
        EXPECT_EQ(e.account, f.id);
        asked.push_back(e.query->name);
    }
    ASSERT_FALSE(asked.empty()) << "no lookup was asked for";
    // Matched as a substring because a lookup name may carry service labels ahead of the domain,
    // as SRV names do.
    EXPECT_NE(asked[0].find("proxy.example.com"), std::string::npos) << asked[0];
    // The account waits for an address although the test set no hook, so the agent's own lookup
    // layer reported the lookup as started.
    EXPECT_EQ(lifecycle::state_of(f.agent).address_wait, std::vector<AccountId>{f.id});
}
