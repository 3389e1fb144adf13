// Reports of pairs and relays, shared relays and the agent's relay records,
// and the answers to our own checks that fail or come late.
#include <gtest/gtest.h>

#include "ice_fixture.h"
#include "nat/stun/integrity.h"
#include "nat/turn/permission.h"

namespace brenvo::ice {
namespace {

using namespace test;

const Instant kNow = Instant::from_millis(10'000);

// Sets the client straight to Allocated without an Allocate exchange. Leaving out mapped stands
// for a server that reported no mapped address, which decides whether a reflexive candidate can be
// made.
turn::TurnClient allocated_client(const char* relayed, std::optional<const char*> mapped = std::nullopt) {
    turn::TurnSettings s;
    s.credentials = turn::new_credentials(as_bytes("user"), as_bytes("pass"));
    turn::TurnClient c(std::move(s));
    c.state = turn::TurnState::Allocated;
    c.relayed_addresses = {addr(relayed)};
    if (mapped) c.mapped_address = addr(*mapped);
    return c;
}

IceCandidate cand(std::string foundation, const char* address, std::uint32_t priority, std::uint16_t component = 1) {
    return IceCandidate{std::move(foundation), addr(address), std::nullopt, priority, component, CandidateKind::Host};
}

// The ufrag and password are fixed because tests rebuild them by hand: "abcd:wxyz" as a username
// and 22 times 'x' as the integrity key. 22 characters is the shortest password ICE allows.
IceDescription remote(std::vector<IceCandidate> candidates) {
    IceDescription d;
    d.ufrag = "wxyz";
    d.password = std::string(22, 'x');
    d.candidates = std::move(candidates);
    return d;
}

// Each refusal is provoked with the other arguments kept valid, so the returned code can be tied
// to one cause. The order matters: the base is unknown until gather has run, and a remote
// description closes the stream to new relays.
TEST(IceRelays, AddRelayRefusals) {
    IceConfig cfg;
    // One STUN and one TURN server are configured because their counts, S and T, enter the local
    // preferences expected further down.
    cfg.stun_servers = {addr("192.0.2.1:3478")};
    TurnServerConfig t;
    t.address = addr("192.0.2.2:3478");
    cfg.turn_servers.push_back(t);
    IceAgent a = make_agent(IceRole::Controlling, 1, "abcd", cfg);
    (void)add_stream(a, {{1, addr("10.0.0.1:5000")}, {1, addr("[2001:db8::1]:5000")}}).value();
    const auto server = addr("192.0.2.9:3478");
    EXPECT_EQ(add_new_relay(a, 0, 1, addr("10.0.0.1:5000"), server, allocated_client("192.0.2.9:50000"), kNow),
              static_cast<std::uint8_t>(IceError::UnknownBase));  // before gathering
    ASSERT_TRUE(gather(a, kNow));
    EXPECT_EQ(add_new_relay(a, 1, 1, addr("10.0.0.1:5000"), server, allocated_client("192.0.2.9:50000"), kNow),
              static_cast<std::uint8_t>(IceError::UnknownStream));
    turn::TurnClient allocating = allocated_client("192.0.2.9:50000");
    allocating.state = turn::TurnState::Allocating;
    EXPECT_EQ(add_new_relay(a, 0, 1, addr("10.0.0.1:5000"), server, std::move(allocating), kNow),
              static_cast<std::uint8_t>(IceError::NotAllocated));
    EXPECT_EQ(add_new_relay(a, 0, 1, addr("[2001:db8::1]:5000"), server, allocated_client("192.0.2.9:50000"), kNow),
              static_cast<std::uint8_t>(IceError::NotAllocated));  // no IPv6 relayed address
    // Gathering may already have created relays for the configured server, so the new one is found
    // by the size taken before the call and not at index 0.
    const std::size_t relays = a.relays.size();
    ASSERT_EQ(add_new_relay(a, 0, 1, addr("10.0.0.1:5000"), server,
                            allocated_client("192.0.2.9:50000", "198.51.100.5:4000"), kNow),
              kRelayAdded);
    // The references r and c are read only before the loop below adds more relays and candidates,
    // since growth could move the elements.
    const IceRelay& r = a.relays[relays];
    EXPECT_EQ(r.relay_preference, 65531);  // S = 1, T = 1
    EXPECT_EQ(r.reflexive_preference, 65530);
    ASSERT_TRUE(r.relayed_candidate);
    const LocalCandidate& c = a.local_candidates[*r.relayed_candidate];
    EXPECT_EQ(c.kind, CandidateKind::Relay);
    // The ICE formula is type preference * 2^24 + local preference * 256 + (256 - component). With
    // type 0, local 65531 and component 1 this gives 16776191.
    EXPECT_EQ(c.priority, 65531u * 256u + 255u);  // type preference 0
    EXPECT_EQ(c.related_address, addr("198.51.100.5:4000"));
    EXPECT_EQ(a.local_candidates.back().kind, CandidateKind::Srflx);  // the mapped address, over UDP
    EXPECT_EQ(a.local_candidates.back().local_preference, 65530);
    // Fills the agent to exactly kMaxRelays, so the following call is refused for the count alone.
    while (a.relays.size() < kMaxRelays) {
        ASSERT_EQ(add_new_relay(a, 0, 1, addr("10.0.0.1:5000"), server, allocated_client("192.0.2.9:50001"), kNow),
                  kRelayAdded);
    }
    EXPECT_EQ(add_new_relay(a, 0, 1, addr("10.0.0.1:5000"), server, allocated_client("192.0.2.9:50002"), kNow),
              static_cast<std::uint8_t>(IceError::TooMany));
    ASSERT_TRUE(set_remote_description(a, 0, remote({cand("1", "10.0.1.1:7000", 1000)}), kNow));
    // Frees one slot first. At the limit the call could be refused with TooMany, which would hide
    // the AlreadyPaired answer that the remote description causes.
    a.relays.pop_back();
    EXPECT_EQ(add_new_relay(a, 0, 1, addr("10.0.0.1:5000"), server, allocated_client("192.0.2.9:50003"), kNow),
              static_cast<std::uint8_t>(IceError::AlreadyPaired));
}

TEST(IceRelays, RelayedCandidateWithoutMappedAddressAndLowPreference) {
    IceAgent a = make_agent(IceRole::Controlling, 1, "abcd");
    add_hosts(a, {"10.0.0.1:5000"}, kNow);
    ASSERT_EQ(add_new_relay(a, 0, 1, addr("10.0.0.1:5000"), addr("192.0.2.9:3478"), allocated_client("192.0.2.9:50000"),
                            kNow),
              kRelayAdded);
    const LocalCandidate& c = a.local_candidates[*a.relays[0].relayed_candidate];
    EXPECT_EQ(c.related_address, addr("0.0.0.0:9"));
    const auto advertised = local_candidates(a, 0);
    ASSERT_EQ(advertised.size(), 2u);
    EXPECT_EQ(advertised[1].kind, CandidateKind::Relay);
}

// Two users share one TURN client. A permission lasts as long as some user wants the peer, and the
// allocation lasts until the last user leaves.
TEST(IceRelays, SharedRelayUsersAndRelease) {
    SharedRelayRef shared = share_turn_client(addr("192.0.2.9:3478"), allocated_client("192.0.2.9:50000"));
    RelayHandle first = register_relay_user(shared);
    RelayHandle second = register_relay_user(shared);
    EXPECT_NE(first.key, second.key);
    shared->locked([&](SharedRelayState& s) {
        // Gives the client eight distinct transaction ids, since it has no agent here to top it up
        // before it builds a request.
        for (std::uint8_t i = 0; i < 8; ++i) s.client.id_pool.push_back({i, 9});
        s.user(first.key)->wanted_peers = {IpAddress::v4(10, 0, 1, 1), IpAddress::v4(10, 0, 1, 2)};
        s.user(second.key)->wanted_peers = {IpAddress::v4(10, 0, 1, 2)};
        turn::install_permission(s.client, IpAddress::v4(10, 0, 1, 1), kNow);
        turn::install_permission(s.client, IpAddress::v4(10, 0, 1, 2), kNow);
    });
    release_relay(first, kNow);
    shared->locked([&](SharedRelayState& s) {
        EXPECT_FALSE(turn::permission_installed(s.client, IpAddress::v4(10, 0, 1, 1)));
        EXPECT_TRUE(turn::permission_installed(s.client, IpAddress::v4(10, 0, 1, 2)));
        // Nothing is sent yet: the second user still needs the allocation.
        EXPECT_TRUE(s.client.transmit_queue.empty());
        EXPECT_EQ(s.users.size(), 1u);
    });
    release_relay(second, kNow);
    release_relay(second, kNow);  // already released: nothing
    shared->locked([&](SharedRelayState& s) {
        // The queue holds one message although the handle was released twice, so the repeated
        // release did not queue a second Refresh.
        ASSERT_EQ(s.client.transmit_queue.size(), 1u);
        const auto v = stun::check_header(s.client.transmit_queue.front());
        ASSERT_TRUE(v);
        EXPECT_EQ(v->method, turn::kRefreshMethod);
        const auto life = stun::find_attribute(*v, stun::StunAttributeType::Lifetime);
        ASSERT_TRUE(life);
        // In TURN a Refresh with lifetime zero deletes the allocation, so the server can free it
        // at once and need not wait for it to expire.
        EXPECT_EQ(std::vector<std::uint8_t>(life->value.begin(), life->value.end()),
                  (std::vector<std::uint8_t>{0, 0, 0, 0}));
    });
}

TEST(IceRelays, UserQueueKeepsNewestEvents) {
    SharedRelayRef shared = share_turn_client(addr("192.0.2.9:3478"), allocated_client("192.0.2.9:50000"));
    RelayHandle h = register_relay_user(shared);
    shared->locked([&](SharedRelayState& s) {
        // The lifetimes 0 to 69 number the events. After the fan-out the oldest one kept is 6, so
        // 0 to 5 were discarded and 64 remain.
        for (std::uint32_t i = 0; i < 70; ++i) {
            s.client.event_queue.push_back(turn::TurnEvent{turn::TurnEvent::Refreshed{Duration::from_secs(i)}});
        }
        turn::fan_out_events(s, kNow);
        const RelayUser* u = s.user(h.key);
        ASSERT_EQ(u->events.size(), kRelayUserEvents);
        EXPECT_EQ(u->events.front().get<turn::TurnEvent::Refreshed>()->lifetime, Duration::from_secs(6));
        EXPECT_EQ(u->pending_since, kNow);
    });
    // Waiting events make the relay due at the time they became pending, so the user is pumped
    // without further delay.
    EXPECT_EQ(relay_deadline(shared, h.key), kNow);
}

// The ownership results used here are 1 for a relay's datagram, 0 for one the agent handles
// directly and 2 for one that is not the agent's.
TEST(IceRelays, IntoRelaysAndDatagramOwnership) {
    IceAgent a = make_agent(IceRole::Controlling, 1, "abcd");
    add_hosts(a, {"10.0.0.1:5000"}, kNow);
    const auto server = addr("192.0.2.9:3478");
    ASSERT_EQ(add_new_relay(a, 0, 1, addr("10.0.0.1:5000"), server, allocated_client("192.0.2.9:50000"), kNow),
              kRelayAdded);
    SharedRelayRef other = share_turn_client(addr("192.0.2.8:3478"), allocated_client("192.0.2.8:50000"));
    // This extra user keeps the second relay shared beyond the agent, which is what makes
    // into_relays leave it out at the end.
    RelayHandle elsewhere = register_relay_user(other);
    ASSERT_EQ(add_relay(a, 0, 1, addr("10.0.0.1:5000"), other, kNow), kRelayAdded);
    EXPECT_EQ(shared_relays(a).size(), 2u);

    // A TURN success response from the relay's server is the relay's.
    stun::StunMessage ok = stun::new_message(stun::StunClass::Success, turn::kRefreshMethod, {1, 2, 3});
    EXPECT_EQ(owns_relayed_datagram(a, addr("10.0.0.1:5000"), server, ok.bytes()), 1);
    // The same bytes from the same server are not the relay's when they arrive on another local
    // base: the base and the server must both match.
    EXPECT_EQ(owns_relayed_datagram(a, addr("10.0.0.2:5000"), server, ok.bytes()), 2);
    // From elsewhere: the direct checks decide; a request naming our ufrags is ours.
    ASSERT_TRUE(set_remote_description(a, 0, remote({cand("1", "10.0.1.1:7000", 1000)}), kNow));
    stun::StunMessage req = stun::new_message(stun::StunClass::Request, stun::kBindingMethod, {4});
    ASSERT_TRUE(stun::add_attribute(req, stun::StunAttributeType::Username, as_bytes("abcd:wxyz")));
    EXPECT_EQ(owns_relayed_datagram(a, addr("10.0.0.1:5000"), addr("10.0.9.9:1"), req.bytes()), 0);
    const std::vector<std::uint8_t> rtp = {0x80, 0, 0, 1};
    EXPECT_EQ(owns_relayed_datagram(a, addr("10.0.0.1:5000"), addr("10.0.9.9:1"), rtp), 2);
    EXPECT_EQ(owns_relayed_datagram(a, addr("10.0.0.1:5000"), addr("10.0.1.1:7000"), rtp), 0);

    auto taken = into_relays(std::move(a));
    ASSERT_EQ(taken.size(), 1u);  // the other relay still has a user
    EXPECT_EQ(taken[0].first, server);
    EXPECT_EQ(taken[0].second.state, turn::TurnState::Allocated);
    // The agent's own use of this relay ended with into_relays, so the one user left is elsewhere.
    other->locked([&](SharedRelayState& s) { EXPECT_EQ(s.users.size(), 1u); });
    unregister_relay_user(elsewhere);
}

// Gathering relays: the TURN client's events as the relay's user takes them.
struct GatheringRelay : ::testing::Test {
    IceAgent a = [] {
        IceConfig cfg;
        TurnServerConfig t;
        t.address = addr("192.0.2.2:3478");
        cfg.turn_servers.push_back(t);
        return make_agent(IceRole::Controlling, 1, "abcd", cfg);
    }();
    void SetUp() override { add_hosts(a, {"10.0.0.1:5000"}, kNow); }
    // Takes the path of a real client event: into the client's queue, out to the users' queues,
    // then into the agent. The pump runs after locked has returned, so the lock is not held while
    // the agent reacts.
    void deliver(turn::TurnEvent e) {
        a.relays[0].handle.shared->locked([&](SharedRelayState& s) {
            s.client.event_queue.push_back(std::move(e));
            turn::fan_out_events(s, kNow);
        });
        pump_relay(a, 0, kNow);
    }
};

TEST_F(GatheringRelay, QuotaRefusalFallsBackToReflexiveProbe) {
    ASSERT_EQ(a.relays.size(), 1u);
    IdSource ids;
    // The Allocate request needs a transaction id, so the ids must be in place before poll starts
    // the relay.
    ids.top_up(a);
    poll(a, kNow);  // the pacer starts the relay: Allocate sent
    EXPECT_EQ(a.relays[0].state, RelayState::Requested);
    auto sent = poll_transmit(a);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->destination, addr("192.0.2.2:3478"));
    EXPECT_EQ(stun::check_header(sent->payload)->method, turn::kAllocateMethod);
    deliver(turn::TurnEvent{turn::TurnEvent::Failed{turn::TurnError{turn::TurnError::QuotaReached{}}}});
    EXPECT_EQ(a.relays[0].state, RelayState::Ready);
    // The refused server can still reveal the mapped address, so it is probed instead. The probe
    // takes the relay's reflexive preference, which keeps the candidate's priority the same
    // whichever way the address is learned.
    ASSERT_EQ(a.probes.size(), 1u);
    EXPECT_EQ(a.probes[0].server, addr("192.0.2.2:3478"));
    EXPECT_EQ(a.probes[0].local_preference, a.relays[0].reflexive_preference);
    const auto rows = relay_report(a);
    ASSERT_EQ(rows.size(), 1u);
    // The failed relay stays in the report with its error as the detail and without a relayed
    // address, so the cause can still be read after gathering moved on.
    EXPECT_EQ(rows[0].status, RelayStatus::AllocationFailed);
    EXPECT_EQ(rows[0].detail, (turn::TurnError{turn::TurnError::QuotaReached{}}));
    EXPECT_FALSE(rows[0].relayed_address);
}

// Gathering ends here while the allocation is outstanding. An allocation that arrives afterwards
// must not change the candidate list, so the relay is retired.
TEST_F(GatheringRelay, AllocationAfterGatheringIsReleased) {
    finish_gathering(a, kNow);
    EXPECT_EQ(a.relays[0].state, RelayState::Ready);
    // deliver only queues an event and parses no server response, so the client's state and
    // relayed address are set by hand to agree with it.
    a.relays[0].handle.shared->locked([](SharedRelayState& s) {
        s.client.state = turn::TurnState::Allocated;
        s.client.relayed_addresses = {addr("192.0.2.2:50000")};
    });
    const std::size_t candidates = a.local_candidates.size();
    deliver(turn::TurnEvent{turn::TurnEvent::Allocated{addr("192.0.2.2:50000"), std::nullopt, Duration::from_secs(600)}});
    EXPECT_EQ(a.relays[0].state, RelayState::Retired);
    EXPECT_EQ(a.local_candidates.size(), candidates);
    EXPECT_EQ(relay_report(a)[0].status, RelayStatus::Retired);
}

// The relay is the last thing gathering waits for, so its allocation both adds the candidates and
// moves the agent on to Checking.
TEST_F(GatheringRelay, AllocationWhileGatheringAddsCandidatesAndFinishes) {
    IdSource ids;
    ids.top_up(a);
    poll(a, kNow);
    ASSERT_EQ(a.relays[0].state, RelayState::Requested);
    a.relays[0].handle.shared->locked([](SharedRelayState& s) {
        s.client.state = turn::TurnState::Allocated;
        s.client.relayed_addresses = {addr("192.0.2.2:50000")};
    });
    deliver(turn::TurnEvent{
        turn::TurnEvent::Allocated{addr("192.0.2.2:50000"), addr("198.51.100.3:7000"), Duration::from_secs(600)}});
    EXPECT_EQ(a.phase, AgentPhase::Checking);
    const auto advertised = local_candidates(a, 0);
    ASSERT_EQ(advertised.size(), 3u);  // host, relayed, server-reflexive through the TURN server
    EXPECT_EQ(advertised[1].kind, CandidateKind::Relay);
    // The local preference is 65534 here, giving 16776959. The reflexive candidate below has the
    // lower local preference 65533, but its type preference of 100 lifts it to 1694498303.
    EXPECT_EQ(advertised[1].priority, 65534u * 256u + 255u);  // L - (S + t)
    EXPECT_EQ(advertised[2].kind, CandidateKind::Srflx);
    EXPECT_EQ(advertised[2].priority, 100u * 16777216u + 65533u * 256u + 255u);  // L - (S + T + t)
    EXPECT_EQ(relay_report(a)[0].status, RelayStatus::Allocated);
    EXPECT_EQ(relay_report(a)[0].relayed_address, addr("192.0.2.2:50000"));
}

// The pair report holds 200 entries. A full report gives up a decided entry before an undecided
// one, and the oldest entry when none is decided.
TEST(IceReports, EvictionKeepsUndecidedFirst) {
    IceConfig cfg;
    // Both limits are raised well above 200, so the report's own cap is the one the test reaches.
    cfg.max_pairs = 1000;
    cfg.max_remote_candidates = 1000;
    IceAgent a = make_agent(IceRole::Controlling, 1, "abcd", cfg);
    add_hosts(a, {"10.0.0.1:5000"}, kNow);
    std::vector<IceCandidate> many;
    for (int i = 0; i < 200; ++i) {
        many.push_back(cand("1", fmt::format("10.{}.{}.1:7000", 1 + i / 200, i % 200).c_str(), 100000 - i));
    }
    ASSERT_TRUE(set_remote_description(a, 0, remote(many), kNow));
    ASSERT_EQ(a.pair_report.size(), 200u);
    // With all undecided, the next pair evicts the first.
    const std::uint32_t first = a.pair_report.front().pair_id;
    ASSERT_TRUE(set_remote_description(a, 0, remote({cand("1", "10.9.0.1:7000", 5)}), kNow));
    ASSERT_EQ(a.pair_report.size(), 200u);
    EXPECT_NE(a.pair_report.front().pair_id, first);
    // With the 5th decided, it goes first.
    const std::uint32_t fifth = a.pair_report[4].pair_id;
    report_outcome(a, fifth, outcome::kNoResponse);
    // The head is undecided and older than the fifth entry. That it survives shows that being
    // decided outweighs age.
    const std::uint32_t head = a.pair_report.front().pair_id;
    ASSERT_TRUE(set_remote_description(a, 0, remote({cand("1", "10.9.0.2:7000", 5)}), kNow));
    EXPECT_EQ(a.pair_report.front().pair_id, head);
    EXPECT_TRUE(std::ranges::none_of(a.pair_report, [&](const PairReportEntry& e) { return e.pair_id == fifth; }));
}

// One agent, its checks answered by hand.
struct Answered : ::testing::Test {
    IceAgent a = make_agent(IceRole::Controlling, 1, "aaaa");
    IdSource ids;
    Instant now = kNow;

    void SetUp() override {
        add_hosts(a, {"10.0.0.1:5000"}, now);
        ASSERT_TRUE(set_remote_description(a, 0, remote({cand("1", "10.0.1.1:7000", 1000)}), now));
    }
    TransmitEntry next_check() {
        ids.top_up(a);
        poll(a, now);
        auto e = poll_transmit(a);
        // EXPECT is used because ASSERT cannot return from a function with a result. When no check
        // is due, an empty entry is returned and the test goes on with the failure recorded.
        EXPECT_TRUE(e);
        return e.value_or(TransmitEntry{});
    }
    // Echoes the check's transaction id, since that is how the agent finds the check being
    // answered. With an error set, mapped has no effect. The mapped address equals the check's
    // base, so no new peer-reflexive address is discovered. Integrity is added before the
    // fingerprint because STUN requires the fingerprint to come last.
    std::vector<std::uint8_t> answer(const TransmitEntry& check, std::optional<std::uint16_t> error,
                                     bool mapped = true) {
        const auto v = stun::check_header(check.payload);
        stun::StunMessage m = stun::new_message(error ? stun::StunClass::Error : stun::StunClass::Success,
                                                stun::kBindingMethod, v->transaction_id);
        if (error) (void)stun::add_error_code(m, *error, "refused");
        if (!error && mapped) {
            (void)stun::add_xor_address(m, stun::to_u16(stun::StunAttributeType::XorMappedAddress), check.local_base);
        }
        (void)stun::add_integrity_sha1(m, as_bytes(std::string(22, 'x')));
        (void)stun::add_fingerprint(m);
        return std::move(m).take_bytes();
    }
    std::uint16_t outcome_now() { return pair_report(a, 0).at(0).outcome; }
};

TEST_F(Answered, ErrorResponsesAndWrongSources) {
    struct Case {
        std::optional<std::uint16_t> error;
        bool mapped;
        const char* from;
        std::uint16_t want;
        std::uint16_t code;
    };
    const Case cases[] = {
        {420, true, "10.0.1.1:7000", outcome::kRefused, 420},
        {401, true, "10.0.1.1:7000", outcome::kRefused, 401},
        {std::nullopt, true, "10.0.1.9:7000", outcome::kBadResponse, 0},
        {std::nullopt, false, "10.0.1.1:7000", outcome::kNoMappedAddress, 0},
    };
    for (const auto& c : cases) {
        const TransmitEntry check = next_check();
        (void)receive(a, check.local_base, addr(c.from), answer(check, c.error, c.mapped), now);
        const auto row = pair_report(a, 0).at(0);
        EXPECT_EQ(row.outcome, c.want);
        EXPECT_EQ(row.error_code, c.code);
        // Back to checking for the next case.
        trigger_check(a, a.check_list[0].id, now);
        // Moves time on so that the pacing lets the next check out.
        now = now.saturating_add(Duration::from_millis(100));
    }
}

// Cancelling stops a check without forgetting it: a late success still validates the pair, while a
// late error is ignored because the pair may be checked again.
TEST_F(Answered, LateSuccessOfCancelledCheckCounts) {
    const TransmitEntry check = next_check();
    cancel_transaction(a, a.check_list[0].id, now);
    // A wrong key is ignored and the transaction stays.
    auto bad = answer(check, std::nullopt);
    bad[bad.size() - 30] ^= 1;
    (void)receive(a, check.local_base, addr("10.0.1.1:7000"), bad, now);
    // The cancelled transaction is still tracked, and the rejected answer did not use it up.
    EXPECT_EQ(a.checks_in_flight.size(), 1u);
    (void)receive(a, check.local_base, addr("10.0.1.1:7000"), answer(check, 500), now);
    EXPECT_NE(a.check_list[0].state, PairState::Failed);  // late error: nothing
    trigger_check(a, a.check_list[0].id, now);
    now = now.saturating_add(Duration::from_millis(100));
    // The error response ended the first transaction, so a new check is sent and cancelled to try
    // the late success.
    const TransmitEntry again = next_check();
    cancel_transaction(a, a.check_list[0].id, now);
    (void)receive(a, again.local_base, addr("10.0.1.1:7000"), answer(again, std::nullopt), now);
    EXPECT_EQ(a.check_list[0].state, PairState::Succeeded);
    EXPECT_EQ(a.valid_list.size(), 1u);
    EXPECT_EQ(outcome_now(), outcome::kValid);
    // The controlling agent nominates the valid pair at once (nothing better pending).
    now = now.saturating_add(Duration::from_millis(100));
    const TransmitEntry nomination = next_check();
    const auto v = stun::check_header(nomination.payload);
    ASSERT_TRUE(v);
    // The nomination is an ordinary check that also carries USE-CANDIDATE. The pair stays merely
    // valid until this check is answered, and then becomes selected.
    EXPECT_TRUE(stun::has_use_candidate(*v));
    (void)receive(a, nomination.local_base, addr("10.0.1.1:7000"), answer(nomination, std::nullopt), now);
    EXPECT_EQ(outcome_now(), outcome::kSelected);
    EXPECT_EQ(a.streams[0].state, StreamState::Completed);
}

// 487 is the role conflict code of ICE. The pair is not failed: the agent takes the other role and
// queues the same pair as a triggered check.
TEST_F(Answered, RoleConflictAnswerSwitchesRoleAndRechecks) {
    const TransmitEntry check = next_check();
    (void)receive(a, check.local_base, addr("10.0.1.1:7000"), answer(check, 487), now);
    EXPECT_EQ(a.role, IceRole::Controlled);
    EXPECT_EQ(a.check_list[0].state, PairState::Waiting);
    EXPECT_EQ(a.streams[0].triggered.size(), 1u);
    now = now.saturating_add(Duration::from_millis(50));
    const TransmitEntry recheck = next_check();
    const auto v = stun::check_header(recheck.payload);
    // The new role has to show on the wire as well, otherwise the peer would see the same conflict
    // again.
    EXPECT_TRUE(stun::find_attribute(*v, stun::StunAttributeType::IceControlled));
}

TEST(IceNomination, TwoComponentsReportTogether) {
    IceAgent a = make_agent(IceRole::Controlling, 10, "aaaa");
    IceAgent b = make_agent(IceRole::Controlled, 20, "bbbb");
    Wire wire(&a, &b);
    (void)add_stream(a, {{1, addr("10.0.0.1:5000")}, {2, addr("10.0.0.1:5001")}}).value();
    (void)add_stream(b, {{1, addr("10.0.0.2:6000")}, {2, addr("10.0.0.2:6001")}}).value();
    ASSERT_TRUE(gather(a, wire.now));
    ASSERT_TRUE(gather(b, wire.now));
    ASSERT_TRUE(set_remote_description(a, 0, description_of(b, 0), wire.now));
    ASSERT_TRUE(set_remote_description(b, 0, description_of(a, 0), wire.now));
    // Discards earlier events, so those read after the run come from checking and nomination.
    drain_events(a);
    ASSERT_TRUE(wire.run_until([&] { return a.streams[0].state == StreamState::Completed; }, Duration::from_secs(5)));
    std::vector<std::uint16_t> selected;
    for (const auto& e : drain_events(a)) {
        if (e.kind == IceEvent::Kind::PairSelected) selected.push_back(e.component);
    }
    // The exact list shows that each component is reported once and in component order, not in the
    // order the checks finished.
    EXPECT_EQ(selected, (std::vector<std::uint16_t>{1, 2}));
}

// A peer can use the new credentials before the local restart takes effect. Such a request is held
// while the credentials are pending and answered once restart makes them current.
TEST(IceInbound, HeldRequestAnsweredAfterRestart) {
    IceAgent a = make_agent(IceRole::Controlled, 5, "aaaa");
    add_hosts(a, {"10.0.0.1:5000"}, kNow);
    const IceCredentials next = creds("nnnn", "nnnn0123456789abcdefghij");
    set_pending_credentials(a, next);
    // The username is the receiver's ufrag followed by the sender's, for example "nnnn:wxyz", and
    // the integrity key is the receiver's password. That makes c the credentials the agent must
    // recognise.
    const auto request = [&](std::uint8_t id, const IceCredentials& c) {
        stun::StunMessage m = stun::new_message(stun::StunClass::Request, stun::kBindingMethod, {id});
        std::vector<std::uint8_t> user = c.ufrag;
        for (const char ch : std::string_view(":wxyz")) user.push_back(static_cast<std::uint8_t>(ch));
        (void)stun::add_attribute(m, stun::StunAttributeType::Username, user);
        (void)stun::add_attribute(m, stun::StunAttributeType::Priority, std::vector<std::uint8_t>{0x6e, 0, 0, 1});
        (void)stun::add_integrity_sha1(m, c.password);
        (void)stun::add_fingerprint(m);
        return std::move(m).take_bytes();
    };
    (void)receive(a, addr("10.0.0.1:5000"), addr("10.0.1.1:7000"), request(1, next), kNow);
    (void)receive(a, addr("10.0.0.1:5000"), addr("10.0.1.1:7000"), request(1, next), kNow);  // retransmission
    // Both requests carry id 1, so the retransmission does not take a second place and later gets
    // no second answer.
    EXPECT_EQ(a.held_requests.size(), 1u);
    EXPECT_FALSE(poll_transmit(a));
    ASSERT_TRUE(restart(a, next, kNow));
    // One second after arrival the request is still fresh enough to answer. In the second half the
    // same steps with 40 seconds go past the holding time, so nothing is sent.
    poll(a, kNow.saturating_add(Duration::from_secs(1)));
    auto answer = poll_transmit(a);
    ASSERT_TRUE(answer);
    EXPECT_EQ(stun::check_header(answer->payload)->stun_class, stun::StunClass::Success);
    // Held too long: dropped.
    const IceCredentials later = creds("pppp", "pppp0123456789abcdefghij");
    set_pending_credentials(a, later);
    (void)receive(a, addr("10.0.0.1:5000"), addr("10.0.1.1:7000"), request(2, later), kNow);
    // One entry again, which shows that answering the first request removed it from the held list.
    EXPECT_EQ(a.held_requests.size(), 1u);
    ASSERT_TRUE(restart(a, later, kNow));
    poll(a, kNow.saturating_add(Duration::from_secs(40)));
    EXPECT_FALSE(poll_transmit(a));
}

}  // namespace
}  // namespace brenvo::ice
