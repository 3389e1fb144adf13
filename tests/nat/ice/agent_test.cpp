// The agent as a whole: configuration, streams, credentials, remote
// descriptions, restarts and role changes; then candidates and gathering.
#include <gtest/gtest.h>

#include "ice_fixture.h"
#include "nat/stun/integrity.h"

namespace brenvo::ice {
namespace {

using namespace test;

// A fixed time is enough for these tests because the agent is handed the current instant by its
// caller; a deadline is reached by passing a later value, not by waiting.
const Instant kNow = Instant::from_millis(5'000);

// Pacing is held between 5 ms and 10 s, and a keepalive interval under 15 s is raised to 15 s.
// Such values are corrected silently, whereas too many servers make new_agent fail.
TEST(IceAgent, ConfigurationIsClamped) {
    struct Case {
        Duration pacing, keepalive, want_pacing, want_keepalive;
    };
    // In the first row zero pacing becomes 5 ms and a 1 s keepalive becomes 15 s. In the second,
    // 30 s drops to 10 s while the 20 s keepalive stays. The third is in range and passes through
    // unchanged.
    const Case cases[] = {
        {Duration::zero(), Duration::from_secs(1), Duration::from_millis(5), Duration::from_secs(15)},
        {Duration::from_secs(30), Duration::from_secs(20), Duration::from_secs(10), Duration::from_secs(20)},
        {Duration::from_millis(50), Duration::from_secs(15), Duration::from_millis(50), Duration::from_secs(15)},
    };
    for (const auto& c : cases) {
        IceConfig cfg;
        cfg.pacing = c.pacing;
        cfg.keepalive_interval = c.keepalive;
        IceAgent a = make_agent(IceRole::Controlling, 1, "abcd", cfg);
        EXPECT_EQ(a.config.pacing, c.want_pacing);
        // The agent has a working pacing value besides the configured one. Both start equal, but a
        // remote description can raise the working one, as RemoteDescriptions shows.
        EXPECT_EQ(a.pacing, c.want_pacing);
        EXPECT_EQ(a.config.keepalive_interval, c.want_keepalive);
    }
    IceConfig nine;
    // Nine copies of one address still count as nine servers: duplicates are not merged before the
    // limit is applied, and the list is refused rather than cut short.
    nine.stun_servers.assign(9, addr("192.0.2.1:3478"));
    EXPECT_EQ(new_agent(std::move(nine), creds("abcd", "0123456789012345678901"), IceRole::Controlling, 1).error(),
              IceError::TooMany);
}

// Local credentials need a ufrag of 4 to 32 characters and a password of 22 to 256. Both ends of
// the two ranges are tried, then one character beyond them, then a '-' in either part, which is
// outside the allowed alphabet; '+' is inside it.
TEST(IceAgent, CredentialShapes) {
    const std::string p22(22, 'p');
    EXPECT_TRUE(new_local_credentials("abcd", p22).has_value());
    EXPECT_TRUE(new_local_credentials(std::string(32, 'u'), std::string(256, '+')).has_value());
    for (const auto& [u, p] : std::vector<std::pair<std::string, std::string>>{
             {"abc", p22}, {std::string(33, 'u'), p22}, {"abcd", std::string(21, 'p')},
             {"abcd", std::string(257, 'p')}, {"ab-d", p22}, {"abcd", p22 + "-"}}) {
        EXPECT_EQ(new_local_credentials(u, p).error(), IceError::InvalidCredentials) << u << " " << p;
    }
    EXPECT_EQ(error_text(IceError::RestartRequired), "the peer's credentials changed without a restart");
}

TEST(IceAgent, StreamsAndLocalPreferences) {
    IceAgent a = make_agent(IceRole::Controlling, 1, "abcd");
    // A loopback address and a port of zero both leave the stream without a usable host, so
    // add_stream fails and creates nothing that would shift the index of later streams.
    EXPECT_EQ(add_stream(a, {{1, addr("127.0.0.1:5000")}}).error(), IceError::NoUsableHost);
    EXPECT_EQ(add_stream(a, {{1, addr("10.0.0.1:0")}}).error(), IceError::NoUsableHost);
    // Refused are the unspecified, broadcast and multicast addresses, IPv6 loopback, an
    // IPv4-mapped IPv6 address and the old site-local range. Link-local fe80:: is accepted below,
    // so the filter must not treat the two fe.. ranges alike.
    for (const char* bad : {"0.0.0.0:1", "255.255.255.255:1", "224.0.0.1:1", "[::1]:1", "[::ffff:10.0.0.1]:1",
                            "[fec0::1]:1", "[ff02::1]:1"}) {
        EXPECT_FALSE(usable_host_address(addr(bad))) << bad;
    }
    EXPECT_TRUE(usable_host_address(addr("[fe80::1]:1")));
    std::vector<HostEntry> seventeen;
    // Seventeen distinct and otherwise usable addresses, so the count alone causes the refusal.
    for (int i = 0; i < 17; ++i) seventeen.push_back({1, addr(fmt::format("10.0.0.{}:5000", i + 1))});
    EXPECT_EQ(add_stream(a, seventeen).error(), IceError::TooMany);
    const std::size_t s =
        add_stream(a, {{2, addr("10.0.0.1:5001")}, {1, addr("10.0.0.1:5000")}, {1, addr("10.0.0.2:5000")},
                       {1, addr("10.0.0.3:5000")}})
            .value();
    ASSERT_EQ(a.streams[s].components.size(), 2u);
    // Component 2 was listed first, yet component 1 comes first in the stream: components are
    // ordered by id, not by the order of the host entries.
    EXPECT_EQ(a.streams[s].components[0].id, 1);
    std::vector<std::uint16_t> prefs;
    for (const auto& b : a.bases) prefs.push_back(b.local_preference);
    EXPECT_EQ(prefs, (std::vector<std::uint16_t>{65535, 65535, 65534, 65533}));
    // Fifteen more streams bring the total to sixteen, and the next one is refused. Streams may
    // repeat the same host address; it is the count that stops the last call.
    for (int i = 1; i < 16; ++i) ASSERT_TRUE(add_stream(a, {{1, addr("10.0.0.9:6000")}}).has_value());
    EXPECT_EQ(add_stream(a, {{1, addr("10.0.0.9:6000")}}).error(), IceError::TooMany);
    // A new agent is used here because add_hosts also starts gathering, after which neither
    // streams nor a second gather are accepted.
    IceAgent g = make_agent(IceRole::Controlling, 1, "abcd");
    add_hosts(g, {"10.0.0.1:5000"}, kNow);
    EXPECT_EQ(add_stream(g, {{1, addr("10.0.0.2:5000")}}).error(), IceError::AlreadyStarted);
    EXPECT_EQ(gather(g, kNow).error(), IceError::AlreadyStarted);
}

// Pacing and the lite flag keep their defaults; tests that need them set them on the result.
IceDescription remote(std::string ufrag, std::string password, std::vector<IceCandidate> candidates = {}) {
    IceDescription d;
    d.ufrag = std::move(ufrag);
    d.password = std::move(password);
    d.candidates = std::move(candidates);
    return d;
}

IceCandidate cand(std::string foundation, const char* address, std::uint32_t priority, std::uint16_t component = 1) {
    return IceCandidate{std::move(foundation), addr(address), std::nullopt, priority, component, CandidateKind::Host};
}

// The agent starts as Controlled so that the switch forced by a lite peer can be seen. Agent a
// covers refusals and candidate filtering, agent b the shrinking of components and the candidate
// limit.
TEST(IceAgent, RemoteDescriptions) {
    IceAgent a = make_agent(IceRole::Controlled, 1, "abcd");
    (void)add_stream(a, {{1, addr("10.0.0.1:5000")}, {2, addr("10.0.0.1:5001")}}).value();
    ASSERT_TRUE(gather(a, kNow).has_value());
    EXPECT_EQ(set_remote_description(a, 0, remote("ab", std::string(22, 'x')), kNow).error(),
              IceError::InvalidCredentials);
    // The stream does not exist, and that is the error reported even with a 256-character ufrag.
    // The 32-character limit on local ufrags is thus not what a remote one is held to here.
    EXPECT_EQ(set_remote_description(a, 3, remote(std::string(256, 'u'), std::string(22, 'x')), kNow).error(),
              IceError::UnknownStream);
    // The second entry repeats the address and component of the first with another priority, and
    // still counts as a duplicate. Unusable entries are skipped one by one; they do not make the
    // whole description fail.
    IceDescription d = remote("wxyz", std::string(22, 'x'),
                              {cand("1", "10.0.1.1:7000", 100), cand("1", "10.0.1.1:7000", 99),
                               cand("2", "10.0.1.2:7000", 0), cand("2", "10.0.1.3:0", 50),
                               cand("3", "10.0.1.4:7000", 50, 3), cand("4", "0.0.0.0:7000", 50)});
    d.pacing = Duration::from_millis(100);
    d.lite = true;
    ASSERT_TRUE(set_remote_description(a, 0, d, kNow).has_value());
    EXPECT_EQ(a.remote_candidates.size(), 1u);  // duplicate, zero priority, port 0, component 3, unspecified
    ASSERT_EQ(a.streams[0].components.size(), 2u);  // component 3 was named, so 2 stays
    // The larger of the two pacing values wins: 100 ms from the peer beats the agent's own 50 ms
    // here, while agent b below keeps 50 ms when its peer offers 20 ms.
    EXPECT_EQ(a.pacing, Duration::from_millis(100));
    EXPECT_EQ(a.role, IceRole::Controlling);  // a lite far end
    EXPECT_TRUE(has_event(drain_events(a), IceEvent::Kind::RoleChanged));

    // The ufrag is the same and just the password differs, which is enough to be taken as a new
    // session. The call must fail before it touches state, so the candidate it carries is not
    // added either.
    IceDescription changed = remote("wxyz", std::string(22, 'y'), {cand("5", "10.0.1.9:7000", 100)});
    EXPECT_EQ(set_remote_description(a, 0, changed, kNow).error(), IceError::RestartRequired);
    EXPECT_EQ(a.remote_candidates.size(), 1u);

    IceAgent b = make_agent(IceRole::Controlling, 1, "abcd");
    (void)add_stream(b, {{1, addr("10.0.0.1:5000")}, {2, addr("10.0.0.1:5001")}}).value();
    ASSERT_TRUE(gather(b, kNow).has_value());
    IceDescription only1 = remote("wxyz", std::string(22, 'x'), {cand("1", "10.0.1.1:7000", 100)});
    only1.pacing = Duration::from_millis(20);
    ASSERT_TRUE(set_remote_description(b, 0, only1, kNow).has_value());
    // The peer named component 1 alone, so the local component 2 is removed, as it would have
    // nothing to pair with.
    EXPECT_EQ(b.streams[0].components.size(), 1u);
    EXPECT_EQ(b.pacing, Duration::from_millis(50));
    std::vector<IceCandidate> forty;
    for (int i = 0; i < 40; ++i) forty.push_back(cand("9", fmt::format("10.2.0.{}:7000", i + 1).c_str(), 100));
    // Same credentials, so this extends the earlier description instead of needing a restart. One
    // known candidate plus forty new ones would make 41; the list stops at 32 and the call still
    // succeeds.
    ASSERT_TRUE(set_remote_description(b, 0, remote("wxyz", std::string(22, 'x'), forty), kNow).has_value());
    EXPECT_EQ(b.remote_candidates.size(), 32u);
}

// Pair priority depends on which side is controlling, so a role change has to recompute the check
// list. The host priority is 2130706431, so the pair with 2000000000 goes from 8589934596261412863
// to 8589934596261412862: the minimum and maximum stay, and the final tie bit is lost.
TEST(IceAgent, RoleChangeReordersPairs) {
    IceAgent a = make_agent(IceRole::Controlling, 1, "abcd");
    add_hosts(a, {"10.0.0.1:5000"}, kNow);
    ASSERT_TRUE(set_remote_description(a, 0,
                                       remote("wxyz", std::string(22, 'x'),
                                              {cand("1", "10.0.1.1:7000", 1000), cand("2", "10.0.1.2:7000", 2000000000)}),
                                       kNow)
                    .has_value());
    ASSERT_EQ(a.check_list.size(), 2u);
    const std::uint32_t host = a.local_candidates[0].priority;
    EXPECT_EQ(a.check_list[0].priority, pair_priority(host, 2000000000));
    set_role(a, IceRole::Controlled);
    EXPECT_EQ(a.check_list[0].priority, pair_priority(2000000000, host));
    EXPECT_EQ(a.check_list[1].priority, pair_priority(1000, host));
    const auto events = drain_events(a);
    ASSERT_FALSE(events.empty());
    // Events from gathering may still be queued ahead of this one, so the test looks at the last
    // entry.
    EXPECT_EQ(events.back().kind, IceEvent::Kind::RoleChanged);
    EXPECT_EQ(events.back().role, IceRole::Controlled);
    // Setting the role the agent already has queues no event, so callers may repeat the call.
    set_role(a, IceRole::Controlled);
    EXPECT_TRUE(drain_events(a).empty());
}

// A restart clears what was learned from the peer but lets the pair id counter run on, so an id
// noted before the restart cannot be mistaken for a new pair.
TEST(IceAgent, RestartKeepsPairIdsAndRefusesSameCredentials) {
    IceAgent a = make_agent(IceRole::Controlling, 1, "abcd");
    add_hosts(a, {"10.0.0.1:5000"}, kNow);
    ASSERT_TRUE(set_remote_description(a, 0, remote("wxyz", std::string(22, 'x'), {cand("1", "10.0.1.1:7000", 1000)}),
                                       kNow)
                    .has_value());
    const std::uint32_t last = a.check_list.back().id;
    // The ufrag is new but the password is the old one. That half alone is enough for
    // SameCredentials, so a caller must replace both parts.
    EXPECT_EQ(restart(a, creds("efgh", std::string(a.local_credentials.password.begin(),
                                                     a.local_credentials.password.end())),
                      kNow)
                  .error(),
              IceError::SameCredentials);
    ASSERT_TRUE(restart(a, creds("efgh", std::string(22, 'n')), kNow).has_value());
    EXPECT_TRUE(a.check_list.empty());
    EXPECT_TRUE(a.remote_candidates.empty());
    // With the remote credentials cleared, the next description may bring different ones without
    // RestartRequired.
    EXPECT_FALSE(a.streams[0].remote_credentials);
    ASSERT_TRUE(set_remote_description(a, 0, remote("ijkl", std::string(22, 'z'), {cand("1", "10.0.1.1:7000", 1000)}),
                                       kNow)
                    .has_value());
    ASSERT_EQ(a.check_list.size(), 1u);
    EXPECT_EQ(a.check_list[0].id, last + 1);
}

// --- candidates and gathering ---

TEST(IceGathering, HostCandidatePriorityAndFoundations) {
    IceAgent a = make_agent(IceRole::Controlling, 1, "abcd");
    (void)add_stream(a, {{1, addr("10.0.0.1:5000")}, {1, addr("10.0.0.2:5000")}, {2, addr("10.0.0.1:5001")}}).value();
    ASSERT_TRUE(gather(a, kNow).has_value());
    // With no STUN or TURN server there is nothing to wait for, so gather finishes within the call
    // and moves straight on to checking.
    EXPECT_EQ(a.phase, AgentPhase::Checking);
    EXPECT_TRUE(has_event(drain_events(a), IceEvent::Kind::GatheringComplete));
    const auto cands = local_candidates(a, 0);
    ASSERT_EQ(cands.size(), 3u);
    // RFC 8445 5.1.2.1 by hand: 126 x 2^24 + 65535 x 2^8 + (256 - 1)
    EXPECT_EQ(cands[0].priority, 2130706431u);
    EXPECT_EQ(cands[0].foundation, "1");
    // The second address loses one step of local preference, worth 256: 2130706431 - 256 =
    // 2130706175.
    EXPECT_EQ(cands[1].priority, 126u * 16777216u + 65534u * 256u + 255u);
    EXPECT_EQ(cands[1].foundation, "2");
    EXPECT_EQ(cands[2].priority, 2130706430u);  // component 2
    EXPECT_EQ(cands[2].foundation, "1");        // same IP as the first
}

// Local preferences are dealt out per host address, one value for the host and one for each
// candidate its servers may yield. This test also covers which reflexive candidates are refused,
// merged or ignored as redundant.
TEST(IceGathering, ServerPreferencesAndReflexiveRedundancy) {
    IceConfig cfg;
    cfg.stun_servers = {addr("192.0.2.1:3478")};
    TurnServerConfig turn;
    turn.address = addr("192.0.2.2:3478");
    cfg.turn_servers.push_back(std::move(turn));
    IceAgent a = make_agent(IceRole::Controlling, 1, "abcd", std::move(cfg));
    (void)add_stream(a, {{1, addr("10.0.0.1:5000")}, {1, addr("10.0.0.2:5000")}}).value();
    // Before gather has run, even the stream's own host address is answered with UnknownBase. The
    // same call shape succeeds afterwards.
    EXPECT_EQ(add_reflexive_candidate(a, 0, 1, addr("10.0.0.1:5000"), addr("198.51.100.1:1"), std::nullopt).error(),
              IceError::UnknownBase);
    ASSERT_TRUE(gather(a, kNow).has_value());
    EXPECT_EQ(a.bases[0].local_preference, 65535);
    // One host uses four values: itself, one for the STUN server and two for the TURN server. So
    // the second host starts at 65535 - 4 = 65531, and its probe, relay and relay-side reflexive
    // candidate take 65530, 65529 and 65528.
    EXPECT_EQ(a.bases[1].local_preference, 65531);
    // Two hosts times one server of each sort gives two probes and two relays.
    ASSERT_EQ(a.probes.size(), 2u);
    ASSERT_EQ(a.relays.size(), 2u);
    EXPECT_EQ(a.probes[1].local_preference, 65530);
    EXPECT_EQ(a.relays[1].relay_preference, 65529);
    EXPECT_EQ(a.relays[1].reflexive_preference, 65528);
    EXPECT_EQ(a.phase, AgentPhase::Gathering);

    EXPECT_EQ(add_reflexive_candidate(a, 0, 1, addr("10.0.0.9:5000"), addr("198.51.100.1:1"), std::nullopt).error(),
              IceError::UnknownBase);
    EXPECT_EQ(add_reflexive_candidate(a, 2, 1, addr("10.0.0.1:5000"), addr("198.51.100.1:1"), std::nullopt).error(),
              IceError::UnknownStream);
    const std::size_t before = a.local_candidates.size();
    ASSERT_TRUE(add_reflexive_candidate(a, 0, 1, addr("10.0.0.1:5000"), addr("10.0.0.1:5000"), std::nullopt));
    EXPECT_EQ(a.local_candidates.size(), before);  // no NAT: only the host candidate
    add_server_reflexive(a, 0, addr("198.51.100.1:4000"), IpAddress::v4(192, 0, 2, 1), 100);
    add_server_reflexive(a, 1, addr("198.51.100.1:4001"), IpAddress::v4(192, 0, 2, 1), 100);
    ASSERT_EQ(a.local_candidates.size(), before + 2);
    // A foundation is derived from the kind, the base IP and the server IP. These two candidates
    // share kind and server, so the differing base IPs are what set their foundations apart.
    EXPECT_EQ(a.local_candidates[before].foundation,
              foundation_for(a, CandidateKind::Srflx, IpAddress::v4(10, 0, 0, 1), IpAddress::v4(192, 0, 2, 1), 0));
    EXPECT_NE(a.local_candidates[before].foundation, a.local_candidates[before + 1].foundation);
    // Learning the same address again updates the existing entry, and its preference can rise but
    // not fall: 100 becomes 200, and the later 50 is ignored.
    add_server_reflexive(a, 0, addr("198.51.100.1:4000"), IpAddress::v4(192, 0, 2, 1), 200);
    EXPECT_EQ(a.local_candidates[before].local_preference, 200);
    add_server_reflexive(a, 0, addr("198.51.100.1:4000"), IpAddress::v4(192, 0, 2, 1), 50);
    EXPECT_EQ(a.local_candidates[before].local_preference, 200);
    EXPECT_EQ(a.local_candidates[before].related_address, addr("10.0.0.1:5000"));
    // Gathering gives way at the deadline.
    poll(a, kNow.saturating_add(Duration::from_secs(5)));
    EXPECT_EQ(a.phase, AgentPhase::Checking);
    for (const auto& r : a.relays) EXPECT_EQ(r.state, RelayState::Ready);
}

// The agent does no I/O itself. poll queues the probe, poll_transmit hands it out, and the test
// plays the server by passing an answer to receive.
TEST(IceGathering, ProbeLearnsServerReflexiveCandidate) {
    IceConfig cfg;
    cfg.stun_servers = {addr("192.0.2.1:3478")};
    IceAgent a = make_agent(IceRole::Controlling, 1, "abcd", std::move(cfg));
    add_hosts(a, {"10.0.0.1:5000"}, kNow);
    IdSource ids;
    // Ids are supplied from outside, so they must be topped up before poll builds a request.
    ids.top_up(a);
    poll(a, kNow);
    auto sent = poll_transmit(a);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->destination, addr("192.0.2.1:3478"));
    EXPECT_EQ(sent->local_base, addr("10.0.0.1:5000"));
    const auto request = stun::check_header(sent->payload);
    ASSERT_TRUE(request);
    // The answer reuses the request's transaction id, by which a STUN response is matched to the
    // probe in flight.
    stun::StunMessage answer = stun::new_message(stun::StunClass::Success, stun::kBindingMethod, request->transaction_id);
    ASSERT_TRUE(stun::add_xor_address(answer, stun::to_u16(stun::StunAttributeType::XorMappedAddress),
                                      addr("198.51.100.7:6000")));
    // The fingerprint covers the bytes before it, so it is added last. The answer carries no
    // message integrity and is still accepted.
    ASSERT_TRUE(stun::add_fingerprint(answer));
    const auto r = receive(a, addr("10.0.0.1:5000"), addr("192.0.2.1:3478"), answer.bytes(), kNow);
    EXPECT_EQ(r.kind, ReceiveResult::Kind::Consumed);
    // The single probe has been answered, so gathering ends at once instead of at its deadline.
    EXPECT_EQ(a.phase, AgentPhase::Checking);
    const auto cands = local_candidates(a, 0);
    ASSERT_EQ(cands.size(), 2u);
    EXPECT_EQ(cands[1].kind, CandidateKind::Srflx);
    EXPECT_EQ(cands[1].address, addr("198.51.100.7:6000"));
    // RFC 8445 5.1.2.1 by hand: 100 x 2^24 + 65534 x 2^8 + 255
    EXPECT_EQ(cands[1].priority, 1694498559u);
}

}  // namespace
}  // namespace brenvo::ice
