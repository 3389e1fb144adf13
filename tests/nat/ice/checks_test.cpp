// Check lists, connectivity checks, inbound checks, nomination and consent,
// with two agents on an in-memory network.
#include <gtest/gtest.h>

#include "ice_fixture.h"
#include "nat/stun/integrity.h"

namespace brenvo::ice {
namespace {

using namespace test;

IceCandidate cand(std::string foundation, const char* address, std::uint32_t priority, std::uint16_t component = 1) {
    return IceCandidate{std::move(foundation), addr(address), std::nullopt, priority, component, CandidateKind::Host};
}

// The credentials are fixed on purpose: a second description for the same stream then extends the
// session, where changed ones would be refused with RestartRequired.
IceDescription remote(std::vector<IceCandidate> candidates) {
    IceDescription d;
    d.ufrag = "wxyz";
    d.password = std::string(22, 'x');
    d.candidates = std::move(candidates);
    return d;
}

// RFC 8445 6.1.2.3 by hand: 2^32 x MIN(G,D) + 2 x MAX(G,D) + (G>D ? 1 : 0).
TEST(IceCheckList, PairPriorityTable) {
    struct Case {
        std::uint32_t g, d;
        std::uint64_t want;
    };
    // The first two rows swap the sides and differ by just the final tie bit; equal sides do not
    // set it. In the last row G becomes 2147483647, giving 5 x 4294967296 + 2 x 2147483647 + 1 =
    // 25769803775.
    const Case cases[] = {
        {2130706431u, 1694498815u, 7277816997797167103ull},
        {1694498815u, 2130706431u, 7277816997797167102ull},
        {2130706431u, 2130706431u, 9151314442783293438ull},
        {16777215u, 1862270975u, 72057593467502590ull},
        {0xFFFFFFFFu, 5u, 25769803775ull},  // each side clamped to 2^31 - 1 first
    };
    for (const auto& c : cases) EXPECT_EQ(pair_priority(c.g, c.d), c.want) << c.g << " " << c.d;
    // For a controlled agent the remote priority takes the G place, so the result equals the first
    // row of the table.
    EXPECT_EQ(pair_priority_for(IceRole::Controlled, 1694498815u, 2130706431u), 7277816997797167103ull);
}

// Follows the check list through forming, pruning, unfreezing and a later extension. Pairs are
// grouped by local and remote foundation, and one pair per group starts as Waiting.
TEST(IceCheckList, PairingUnfreezingAndFoundations) {
    IceAgent a = make_agent(IceRole::Controlling, 1, "abcd");
    add_hosts(a, {"10.0.0.1:5000", "10.0.0.2:5000", "[2001:db8::1]:5000"}, Instant::from_millis(1));
    ASSERT_TRUE(add_reflexive_candidate(a, 0, 1, addr("10.0.0.1:5000"), addr("198.51.100.1:6000"), std::nullopt));
    ASSERT_TRUE(set_remote_description(a, 0,
                                       remote({cand("7", "10.0.1.1:7000", 2000), cand("7", "10.0.1.2:7000", 1000)}),
                                       Instant::from_millis(2))
                    .has_value());
    // Two IPv4 hosts x two remotes; the IPv6 host and the reflexive candidate add nothing.
    ASSERT_EQ(a.check_list.size(), 4u);
    // Both remotes carry foundation 7, so the two hosts make two groups of two pairs. That gives
    // two Waiting pairs, while the others stay Frozen to avoid checking similar paths at the same
    // time.
    int waiting = 0;
    for (const auto& p : a.check_list) {
        // A reflexive candidate sends from its host base, so its pairs would repeat those of the
        // host; none may be left in the list.
        EXPECT_TRUE(a.local_candidates[p.local].kind == CandidateKind::Host);
        if (p.state == PairState::Waiting) {
            ++waiting;
            EXPECT_EQ(p.remote, 0u);  // the higher-priority remote of each local foundation
        }
    }
    EXPECT_EQ(waiting, 2);
    // The list must stay sorted from highest to lowest priority.
    for (std::size_t i = 1; i < a.check_list.size(); ++i) {
        EXPECT_GE(a.check_list[i - 1].priority, a.check_list[i].priority);
    }
    // A second description adds only new pairs; known foundation pairs stay frozen.
    ASSERT_TRUE(set_remote_description(a, 0, remote({cand("7", "10.0.1.3:7000", 500)}), Instant::from_millis(3)));
    ASSERT_EQ(a.check_list.size(), 6u);
    for (const auto& p : a.check_list) {
        // The new remote was appended as index 2. Its two pairs fall into groups that already have
        // a Waiting pair, so they must wait their turn.
        if (p.remote == 2) {
            EXPECT_EQ(p.state, PairState::Frozen);
        }
    }
}

// The limit of 100 pairs covers the agent as a whole, not a single stream, and pairs that are cut
// stay visible in the report.
TEST(IceCheckList, PairLimitSharedBetweenStreams) {
    IceConfig cfg;
    // Without this the remote list would stop at 32 candidates and the pair limit would not be
    // reached.
    cfg.max_remote_candidates = 100;
    IceAgent a = make_agent(IceRole::Controlling, 1, "abcd", cfg);
    (void)add_stream(a, {{1, addr("10.0.0.1:5000")}, {1, addr("10.0.0.2:5000")}}).value();
    (void)add_stream(a, {{1, addr("10.0.0.3:5000")}}).value();
    ASSERT_TRUE(gather(a, Instant::from_millis(1)));
    std::vector<IceCandidate> forty;
    for (int i = 0; i < 40; ++i) forty.push_back(cand("9", fmt::format("10.2.0.{}:7000", i + 1).c_str(), 1000 + i));
    ASSERT_TRUE(set_remote_description(a, 0, remote(forty), Instant::from_millis(2)));  // 80 pairs
    ASSERT_TRUE(set_remote_description(a, 1, remote(forty), Instant::from_millis(2)));  // 40 more
    std::size_t first = 0;
    std::size_t second = 0;
    // The conditional yields a reference to one of the two counters, and the increment applies to
    // that one.
    for (const auto& p : a.check_list) (p.stream == 0 ? first : second)++;
    // 80 + 40 = 120 pairs exceed the limit by 20. The larger stream gives up those 20 and keeps
    // 60, while the smaller one keeps its 40.
    EXPECT_EQ(first, 60u);
    EXPECT_EQ(second, 40u);
    std::size_t dropped = 0;
    for (const auto& row : pair_report(a, 0)) dropped += row.outcome == outcome::kDropped ? 1 : 0;
    EXPECT_EQ(dropped, 20u);
    // 60 + 40 fills the limit exactly, so there is no room kept back for a triggered pair and the
    // call is refused.
    EXPECT_FALSE(add_triggered_pair(a, 0, 1, 0, 0, Instant::from_millis(3)));  // list full
}

// Two agents joined by an in-memory wire with its own clock. The wire holds pointers to the
// members, so a test may assign a new agent to a or b and the wire will drive the new one.
struct Agents : ::testing::Test {
    IceAgent a = make_agent(IceRole::Controlling, 10, "aaaa");
    IceAgent b = make_agent(IceRole::Controlled, 20, "bbbb");
    Wire wire{&a, &b};

    // Hosts are added before a test body runs, because exchange copies the candidates gathered
    // here into the other agent's description.
    void SetUp() override {
        add_hosts(a, {"10.0.0.1:5000"}, wire.now);
        add_hosts(b, {"10.0.0.2:6000"}, wire.now);
    }
    // Has to be called after both sides have their current credentials. An ASSERT that fails in
    // here leaves this helper but not the calling test.
    void exchange() {
        ASSERT_TRUE(set_remote_description(a, 0, description_of(b, 0), wire.now));
        ASSERT_TRUE(set_remote_description(b, 0, description_of(a, 0), wire.now));
    }
    bool both_selected() { return selected_pair(a, 0, 1).has_value() && selected_pair(b, 0, 1).has_value(); }
};

TEST_F(Agents, ReachSelectedPairAndAgree) {
    exchange();
    ASSERT_TRUE(wire.run_until([&] { return both_selected(); }, Duration::from_secs(5)));
    const auto pa = *selected_pair(a, 0, 1);
    const auto pb = *selected_pair(b, 0, 1);
    // The two views must mirror each other: what one side calls local is the other's remote.
    // Comparing them shows that both selected the same path, not just some path.
    EXPECT_EQ(pa.local, pb.remote);
    EXPECT_EQ(pa.remote, pb.local);
    const auto ea = drain_events(a);
    EXPECT_TRUE(has_event(ea, IceEvent::Kind::PairSelected));
    EXPECT_TRUE(has_event(ea, IceEvent::Kind::ChecksCompleted));
    EXPECT_TRUE(has_event(drain_events(b), IceEvent::Kind::PairSelected));
    const auto path = send_path(a, 0, 1);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->destination, addr("10.0.0.2:6000"));
    // The nominating check carried USE-CANDIDATE and the controlling attribute.
    bool nominated = false;
    for (const auto& e : wire.sent_by_a) {
        const auto v = stun::check_header(e.payload);
        if (v && v->stun_class == stun::StunClass::Request && stun::has_use_candidate(*v)) {
            // Overwritten for each request with USE-CANDIDATE, so the last one sent decides the
            // result.
            nominated = stun::find_attribute(*v, stun::StunAttributeType::IceControlling).has_value();
        }
    }
    EXPECT_TRUE(nominated);
    const auto rows = pair_report(a, 0);
    // One host on either side makes one pair, and no other pair has been added by the inbound
    // checks.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, outcome::kSelected);
    // Media is not STUN: it comes back as the stream's.
    const std::vector<std::uint8_t> rtp = {0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
    // The first byte, 0x80, has its top two bits set to 10, whereas a STUN message starts with 00.
    // The packet is given straight to b, bypassing the wire, and end equal to its size marks the
    // whole buffer as media.
    const auto r = receive(b, addr("10.0.0.2:6000"), addr("10.0.0.1:5000"), rtp, wire.now);
    EXPECT_EQ(r.kind, ReceiveResult::Kind::Media);
    EXPECT_EQ(r.end, rtp.size());
}

TEST_F(Agents, RoleConflictResolvedByTieBreaker) {
    // Both start controlling; b's larger tie-breaker keeps it controlling.
    b = make_agent(IceRole::Controlling, 20, "bbbb");
    // The replacement agent starts empty, so it needs its hosts again before descriptions can be
    // exchanged.
    add_hosts(b, {"10.0.0.2:6000"}, wire.now);
    exchange();
    ASSERT_TRUE(wire.run_until([&] { return both_selected(); }, Duration::from_secs(5)));
    // Tie-breaker 10 loses to 20, so a gives up the controlling role and reports it.
    EXPECT_EQ(a.role, IceRole::Controlled);
    EXPECT_EQ(b.role, IceRole::Controlling);
    EXPECT_TRUE(has_event(drain_events(a), IceEvent::Kind::RoleChanged));
}

// A restart must not interrupt media: the old path is carried over and used until the new session
// has selected a pair.
TEST_F(Agents, RestartKeepsMediaOnPreviousPathThenMoves) {
    exchange();
    ASSERT_TRUE(wire.run_until([&] { return both_selected(); }, Duration::from_secs(5)));
    // Clears the first PairSelected, so the one found at the end must come from the second
    // session.
    drain_events(a);
    const IceCredentials fresh = creds("cccc", "cccc0123456789abcdefghij");
    // The new credentials are announced here before restart takes them. Agent b restarts below
    // without this step, so restart does not depend on it.
    set_pending_credentials(a, fresh);
    ASSERT_TRUE(restart(a, fresh, wire.now));
    EXPECT_EQ(a.previous_paths.size(), 1u);
    EXPECT_TRUE(send_path(a, 0, 1).has_value());  // the previous path
    ASSERT_TRUE(restart(b, creds("dddd", "dddd0123456789abcdefghij"), wire.now));
    // Both sides must have restarted by now; an agent still in its old session would refuse the
    // other's new credentials with RestartRequired.
    exchange();
    ASSERT_TRUE(wire.run_until([&] { return both_selected(); }, Duration::from_secs(5)));
    // The old path is dropped once the new pair is selected, so it cannot outlive its purpose.
    EXPECT_TRUE(a.previous_paths.empty());
    EXPECT_TRUE(has_event(drain_events(a), IceEvent::Kind::PairSelected));
}

// Consent lasts 30 s from the latest answer. The first run of 40 s is longer than that, so getting
// through it shows that answers renew consent; the second run cuts the answers off.
TEST_F(Agents, ConsentLostWhenFarEndGoesSilent) {
    exchange();
    ASSERT_TRUE(wire.run_until([&] { return both_selected(); }, Duration::from_secs(5)));
    const Instant selected_at = wire.now;
    drain_events(a);
    // Consent checks keep it alive while b answers.
    ASSERT_FALSE(wire.run_until([&] { return has_event(drain_events(a), IceEvent::Kind::ConsentLost); },
                                Duration::from_secs(40), Duration::from_millis(500)));
    wire.b_silent = true;
    const Instant silent_at = wire.now;
    std::optional<Instant> lost_at;
    wire.run_until(
        [&] {
            // Draining removes events from the queue, so the loss is seen in a single step and its
            // time has to be kept right then.
            if (!lost_at && has_event(drain_events(a), IceEvent::Kind::ConsentLost)) lost_at = wire.now;
            return lost_at.has_value();
        },
        Duration::from_secs(40), Duration::from_millis(100));
    ASSERT_TRUE(lost_at);
    EXPECT_GT(*lost_at, selected_at);
    // Lost 30 s after the last answer, which came at most one consent interval (6 s) before silence.
    EXPECT_GE(lost_at->duration_since(silent_at), Duration::from_secs(24));
    // If the last answer arrived just before the silence, loss comes about 30 s after it; the
    // extra 200 ms allows for the 100 ms steps. An answer 6 s earlier gives the 24 s lower bound.
    EXPECT_LE(lost_at->duration_since(silent_at), Duration::from_millis(30'200));
    // The loss also closes the send path, so media stops instead of going to a peer that no longer
    // agrees to it.
    EXPECT_EQ(send_path(a, 0, 1).error(), PathError::NoConsent);
}

// Each row sends one signed binding request that claims the agent's own role. The side with the
// larger tie-breaker ends up controlling, and the agent either changes role and answers with
// success, or keeps its role and answers 487 so that the sender changes.
TEST(IceInbound, PriorityAndRoleConflictAnswers) {
    struct Case {
        IceRole role;
        std::uint64_t tie;
        stun::StunAttributeType attribute;
        std::uint64_t value;
        std::optional<std::uint16_t> error;
        IceRole after;
    };
    // A tie counts as a win for the receiving agent. With 5 against 5 a controlling agent stays
    // and answers 487, and a controlled one takes over. Against 6 the outcomes are reversed: the
    // controlling agent yields, and the controlled one stays and answers 487.
    const Case cases[] = {
        {IceRole::Controlling, 5, stun::StunAttributeType::IceControlling, 5, 487, IceRole::Controlling},
        {IceRole::Controlling, 5, stun::StunAttributeType::IceControlling, 6, std::nullopt, IceRole::Controlled},
        {IceRole::Controlled, 5, stun::StunAttributeType::IceControlled, 5, std::nullopt, IceRole::Controlling},
        {IceRole::Controlled, 5, stun::StunAttributeType::IceControlled, 6, 487, IceRole::Controlled},
    };
    for (const auto& c : cases) {
        IceAgent a = make_agent(c.role, c.tie, "aaaa");
        add_hosts(a, {"10.0.0.1:5000"}, Instant::from_millis(1));
        IceAgent far = make_agent(IceRole::Controlling, 1, "bbbb");
        stun::StunMessage m = stun::new_message(stun::StunClass::Request, stun::kBindingMethod, {1, 2, 3});
        // The receiver's ufrag comes first, then the sender's. No remote description has been set,
        // yet the check is answered: the agent's own credentials are enough.
        const std::string user = "aaaa:bbbb";
        ASSERT_TRUE(stun::add_attribute(m, stun::StunAttributeType::Username, as_bytes(user)));
        ASSERT_TRUE(stun::add_attribute(m, stun::StunAttributeType::Priority, std::vector<std::uint8_t>{0x6e, 0, 1, 0}));
        std::array<std::uint8_t, 8> tie{};
        // The tie-breaker travels as 64 bits in network byte order, so a value below 256 sits in
        // the last byte.
        tie[7] = static_cast<std::uint8_t>(c.value);
        ASSERT_TRUE(stun::add_attribute(m, c.attribute, tie));
        // The key is the receiver's own password. Integrity must precede the fingerprint, which
        // covers it.
        ASSERT_TRUE(stun::add_integrity_sha1(m, a.local_credentials.password));
        ASSERT_TRUE(stun::add_fingerprint(m));
        (void)receive(a, addr("10.0.0.1:5000"), addr("10.0.0.2:6000"), m.bytes(), Instant::from_millis(2));
        auto answer = poll_transmit(a);
        ASSERT_TRUE(answer);
        const auto v = stun::check_header(answer->payload);
        ASSERT_TRUE(v);
        if (c.error) {
            ASSERT_EQ(v->stun_class, stun::StunClass::Error);
            EXPECT_EQ(stun::error_code(*v)->code, *c.error);
        } else {
            EXPECT_EQ(v->stun_class, stun::StunClass::Success);
        }
        EXPECT_EQ(a.role, c.after);
        // Error answers are signed as well, with the same password as the request.
        EXPECT_EQ(stun::verify_integrity_sha1(*v, a.local_credentials.password), stun::IntegrityCheck::Valid);
    }
}

// Covers how the PRIORITY value of an inbound check is judged, and how a check from an unknown
// address creates a peer-reflexive candidate.
TEST(IceInbound, MissingPriorityAndPeerReflexiveFoundations) {
    IceAgent a = make_agent(IceRole::Controlled, 5, "aaaa");
    add_hosts(a, {"10.0.0.1:5000"}, Instant::from_millis(1));
    ASSERT_TRUE(set_remote_description(a, 0, remote({cand("1", "10.0.1.1:7000", 1000)}), Instant::from_millis(1)));
    // Builds a signed request whose transaction id starts with the given byte; an empty priority
    // leaves the attribute out.
    const auto request = [&](std::vector<std::uint8_t> priority, std::uint8_t id) {
        stun::StunMessage m = stun::new_message(stun::StunClass::Request, stun::kBindingMethod, {id});
        const std::string user = "aaaa:wxyz";
        (void)stun::add_attribute(m, stun::StunAttributeType::Username, as_bytes(user));
        if (!priority.empty()) (void)stun::add_attribute(m, stun::StunAttributeType::Priority, priority);
        (void)stun::add_integrity_sha1(m, a.local_credentials.password);
        (void)stun::add_fingerprint(m);
        return std::move(m).take_bytes();
    };
    // Zero and 0x80000001 lie outside the valid range of 1 to 2147483647. Both are well-formed
    // attributes, so the request gets a signed 400 with the same text as for an absent one.
    for (const auto& bad : std::vector<std::vector<std::uint8_t>>{{0, 0, 0, 0}, {0x80, 0, 0, 1}}) {
        (void)receive(a, addr("10.0.0.1:5000"), addr("10.0.9.9:1"), request(bad, 1), Instant::from_millis(2));
        const auto answer = poll_transmit(a);
        ASSERT_TRUE(answer);
        const auto v = stun::check_header(answer->payload);
        ASSERT_EQ(v->stun_class, stun::StunClass::Error);
        EXPECT_EQ(stun::error_code(*v)->code, 400);
        EXPECT_EQ(as_text(stun::error_code(*v)->reason), "missing priority");
    }
    // A PRIORITY of the wrong length fails the STUN attribute check itself: consumed, unanswered.
    EXPECT_EQ(receive(a, addr("10.0.0.1:5000"), addr("10.0.9.9:1"), request({0, 1}, 1), Instant::from_millis(2)).kind,
              ReceiveResult::Kind::Consumed);
    EXPECT_FALSE(poll_transmit(a));
    (void)receive(a, addr("10.0.0.1:5000"), addr("10.0.9.9:1"), request({0x6e, 0, 0, 1}, 2), Instant::from_millis(3));
    (void)receive(a, addr("10.0.0.1:5000"), addr("10.0.9.9:2"), request({0x6e, 0, 0, 1}, 3), Instant::from_millis(3));
    // One signalled candidate plus the two learned from ports 1 and 2. The refused requests came
    // from port 1 too but added nothing, since a candidate is created just for a valid check.
    ASSERT_EQ(a.remote_candidates.size(), 3u);
    // The tilde is not a character the ICE grammar allows in a foundation, so these names cannot
    // clash with signalled ones. Both candidates share an IP and still get a number each.
    EXPECT_EQ(a.remote_candidates[1].foundation, "~1");
    EXPECT_EQ(a.remote_candidates[2].foundation, "~2");
    EXPECT_EQ(a.remote_candidates[2].kind, CandidateKind::Prflx);
}

// Runs a lone agent against a peer that does not exist, with time moved by hand. The first
// transmission is counted among the seven.
TEST(IceChecks, UnansweredCheckRetransmitsSevenTimesThenFails) {
    IceAgent a = make_agent(IceRole::Controlling, 1, "aaaa");
    add_hosts(a, {"10.0.0.1:5000"}, Instant::from_millis(0));
    IdSource ids;
    Instant now = Instant::from_millis(1000);
    ASSERT_TRUE(set_remote_description(a, 0, remote({cand("1", "10.0.1.1:7000", 1000)}), now));
    std::vector<std::uint64_t> sends;
    const Instant start = now;
    // 41 s takes the loop past the 39.5 s at which the check is given up: the last send at 31.5 s
    // plus a final wait of 16 x 500 ms.
    while (now <= start.saturating_add(Duration::from_secs(41))) {
        ids.top_up(a);
        poll(a, now);
        while (auto e = poll_transmit(a)) sends.push_back(now.duration_since(start).millis());
        // The step divides the send times evenly, so they can be compared exactly; a coarser one
        // could make a send appear late.
        now = now.saturating_add(Duration::from_millis(10));
    }
    // The gaps start at 500 ms and double each time: 500, 1000, 2000, 4000, 8000 and 16000, which
    // add up to 31500.
    EXPECT_EQ(sends, (std::vector<std::uint64_t>{0, 500, 1500, 3500, 7500, 15500, 31500}));
    const auto rows = pair_report(a, 0);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, outcome::kNoResponse);
    EXPECT_EQ(a.streams[0].state, StreamState::Failed);  // grace of 39.5 s has passed
    const auto events = drain_events(a);
    EXPECT_TRUE(has_event(events, IceEvent::Kind::StreamFailed));
    EXPECT_TRUE(has_event(events, IceEvent::Kind::ChecksFailed));
}

// The first two bytes of a transaction id serve as the random value that spreads the interval from
// 0.8 to 1.2 times its base, so checks do not fall into a fixed rhythm.
TEST(IceConsent, RandomisedInterval) {
    stun::TransactionId id{};
    EXPECT_EQ(consent_interval(Duration::from_secs(5), id), Duration::from_secs(4));
    id[0] = id[1] = 0xFF;
    EXPECT_EQ(consent_interval(Duration::from_secs(5), id), Duration::from_secs(6));
    // 2 s would stretch to 2.4 s at most, but the result is held at a floor of 4 s.
    EXPECT_EQ(consent_interval(Duration::from_secs(2), id), Duration::from_secs(4));
    // 0x8000 is half of the 16-bit range, which lands on the base of 5 s. With the bytes read the
    // other way round the result would be close to 4 s.
    id[0] = 0x80;
    id[1] = 0x00;
    EXPECT_EQ(consent_interval(Duration::from_secs(5), id), Duration::from_millis(5000));
}

TEST(IceConsent, KeepaliveOnlyOnIdlePath) {
    IceAgent a = make_agent(IceRole::Controlling, 10, "aaaa");
    IceAgent b = make_agent(IceRole::Controlled, 20, "bbbb");
    Wire wire{&a, &b};
    add_hosts(a, {"10.0.0.1:5000"}, wire.now);
    add_hosts(b, {"10.0.0.2:6000"}, wire.now);
    ASSERT_TRUE(set_remote_description(a, 0, description_of(b, 0), wire.now));
    ASSERT_TRUE(set_remote_description(b, 0, description_of(a, 0), wire.now));
    ASSERT_TRUE(wire.run_until([&] { return selected_pair(b, 0, 1).has_value(); }, Duration::from_secs(5)));
    // Counts the indications b has sent so far, the STUN class a keepalive uses. Consent checks
    // are requests and are left out.
    const auto indications = [&] {
        int n = 0;
        for (const auto& e : wire.sent_by_b) {
            const auto v = stun::check_header(e.payload);
            n += v && v->stun_class == stun::StunClass::Indication ? 1 : 0;
        }
        return n;
    };
    // b sends consent checks every 4-6 s, so the path is never idle for Tr = 15 s... unless
    // checks stop; media counts as a send too.
    std::vector<std::uint8_t> out;
    const std::vector<std::uint8_t> rtp = {0x80, 0, 0, 1};
    // 200 steps of 100 ms make 20 s, longer than the 15 s keepalive interval, so a keepalive would
    // have shown up if media and checks did not count as traffic.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(wrap_outgoing(b, 0, 1, rtp, out, wire.now));
        wire.step();
        wire.now = wire.now.saturating_add(Duration::from_millis(100));
    }
    // wrap_outgoing appends to out rather than replacing it, and this path adds no framing: 200
    // packets of 4 bytes leave 800 bytes.
    EXPECT_EQ(out.size(), rtp.size() * 200);
    EXPECT_EQ(indications(), 0);
    // Even with steady media the agent still has a timer to be polled for.
    ASSERT_TRUE(next_deadline(b).has_value());
}

}  // namespace
}  // namespace brenvo::ice

namespace brenvo::ice {
namespace {

using namespace test;

TEST_F(Agents, ConsentAnswersAndPathsBeforeSelection) {
    exchange();
    // Before any selection the best valid pair carries media.
    ASSERT_TRUE(wire.run_until([&] { return !a.valid_list.empty(); }, Duration::from_secs(5)));
    // Validation and selection may happen within the same step, so the fallback path is tested
    // just when no pair has been selected yet.
    if (!selected_pair(a, 0, 1)) {
        EXPECT_TRUE(send_path(a, 0, 1).has_value());
    }
    ASSERT_TRUE(wire.run_until([&] { return both_selected(); }, Duration::from_secs(5)));
    drain_events(a);
    // b refuses the next consent check: 400 changes nothing, 403 ends consent at once.
    for (const std::uint16_t code : {400, 403}) {
        // Silencing b leaves the consent check unanswered and in flight, so the test can answer it
        // by hand. The 400 round has to come first, because 403 ends the consent that later checks
        // depend on.
        wire.b_silent = true;
        ASSERT_TRUE(wire.run_until(
            [&] {
                return std::ranges::any_of(a.checks_in_flight, [](const CheckTransaction& t) { return t.consent; });
            },
            Duration::from_secs(10), Duration::from_millis(100)));
        wire.b_silent = false;
        // Searched again because the lambda above reports that such a check exists, not which one
        // it is.
        const auto it = std::ranges::find_if(a.checks_in_flight, [](const CheckTransaction& t) { return t.consent; });
        const auto view = stun::check_header(it->request);
        ASSERT_TRUE(view);
        // Built from the original request and its key, so that the refusal has the matching
        // transaction id and a signature that a can verify.
        auto refusal = stun::signed_error_response(*view, code, "no", as_bytes(it->key), false);
        ASSERT_TRUE(refusal);
        // Copied first, since receive may remove the finished transaction and leave the iterator
        // dangling.
        const SocketAddress from = it->destination;
        (void)receive(a, addr("10.0.0.1:5000"), from, *refusal, wire.now);
        if (code == 400) {
            EXPECT_TRUE(send_path(a, 0, 1).has_value());
            EXPECT_FALSE(has_event(drain_events(a), IceEvent::Kind::ConsentLost));
        } else {
            // An explicit refusal works at once, without waiting for the 30 s consent lifetime to
            // run out.
            EXPECT_EQ(send_path(a, 0, 1).error(), PathError::NoConsent);
            EXPECT_TRUE(has_event(drain_events(a), IceEvent::Kind::ConsentLost));
        }
    }
}

// A controlling agent with a valid pair holds back for 1 s while a pair of higher priority is
// still open, then nominates what it has. The better pair here cannot succeed, so the wait runs
// its full length.
TEST(IceNomination, WaitsForBetterPairThenNominates) {
    IceAgent a = make_agent(IceRole::Controlling, 10, "aaaa");
    IceAgent b = make_agent(IceRole::Controlled, 20, "bbbb");
    Wire wire(&a, &b);
    add_hosts(a, {"10.0.0.1:5000"}, wire.now);
    add_hosts(b, {"10.0.0.2:6000"}, wire.now);
    IceDescription db = description_of(b, 0);
    // A better remote candidate that never answers.
    db.candidates.insert(db.candidates.begin(),
                         IceCandidate{"9", addr("10.0.0.9:6000"), std::nullopt, 2130706431u, 1, CandidateKind::Host});
    // After the insertion b's real candidate sits at index 1. At 2000000000 it ranks below the
    // unreachable one at 2130706431, which makes the dead pair the better one.
    db.candidates[1].priority = 2000000000u;
    ASSERT_TRUE(set_remote_description(a, 0, db, wire.now));
    ASSERT_TRUE(set_remote_description(b, 0, description_of(a, 0), wire.now));
    ASSERT_TRUE(wire.run_until([&] { return !a.valid_list.empty(); }, Duration::from_secs(5)));
    // The wait is measured from the component's first valid pair, so this moment has to be read
    // before the run goes on.
    const Instant valid_at = *a.streams[0].components[0].first_valid_at;
    // The nominating check leaves and is answered within the step that nominates.
    ASSERT_TRUE(wire.run_until([&] { return selected_pair(a, 0, 1).has_value(); }, Duration::from_secs(5)));
    // The lower bound proves that the agent waited. The upper one, 60 ms later, leaves room for
    // the nominating check to fall due, and rules out waiting for the dead pair's 39.5 s timeout.
    EXPECT_GE(wire.now.duration_since(valid_at), Duration::from_secs(1));
    EXPECT_LE(wire.now.duration_since(valid_at), Duration::from_millis(1060));
    EXPECT_EQ(selected_pair(a, 0, 1)->remote, addr("10.0.0.2:6000"));
    // Pruning removed the unanswered better pair and reports it superseded.
    const auto rows = pair_report(a, 0);
    // The report keeps pairs that have left the check list, sorted by priority, so the superseded
    // pair comes before the selected one.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].outcome, outcome::kSuperseded);
    EXPECT_EQ(rows[1].outcome, outcome::kSelected);
}

}  // namespace
}  // namespace brenvo::ice
