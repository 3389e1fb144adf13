// The stack's mapping probes on a driven clock: the retransmission schedule,
// failover to a fallback, the back-off of a server that stays silent, the
// events each outcome raises, and which datagrams the probes take.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/stack/stun.h"
#include "nat/stun/integrity.h"
#include "nat/stun/message.h"

namespace brenvo::engine {
namespace {

// The parse result is dereferenced unchecked, so pass only well-formed address literals.
SocketAddress addr(std::string_view text) { return *SocketAddress::parse(text); }
// Tests speak in milliseconds from a base of 1,000,000, so at_ms(5'500) is the instant 1,005,500
// and ms_of turns it back into 5,500.
Instant at_ms(std::uint64_t ms) { return Instant::from_millis(1'000'000 + ms); }
std::uint64_t ms_of(Instant t) { return t.millis() - 1'000'000; }

const SocketAddress kPrimary = addr("192.0.2.1:3478");
const SocketAddress kFallback = addr("192.0.2.2:3478");
const SocketAddress kSignalling = addr("10.0.0.5:5060");
const SocketAddress kMedia = addr("10.0.0.5:10000");

struct Sent {
    std::uint64_t ms;
    StunTransmit transmit;
};

// A Binding success for the request `req`, naming `mapped`.
std::vector<std::uint8_t> binding_answer(const std::vector<std::uint8_t>& req, const SocketAddress& mapped) {
    // The answer copies the request's transaction ID, which is what ties a STUN response to the
    // request that caused it.
    auto view = stun::parse(req);
    EXPECT_TRUE(view);
    stun::StunMessage m = stun::new_message(stun::StunClass::Success, stun::kBindingMethod, view.value().transaction_id);
    EXPECT_TRUE(stun::add_xor_address(m, stun::to_u16(stun::StunAttributeType::XorMappedAddress), mapped));
    // The fingerprint is a checksum over the message before it, so it has to be the last attribute
    // added.
    EXPECT_TRUE(stun::add_fingerprint(m));
    return m.bytes();
}

// gtest builds a new fixture for each test, so the clock starts at 0 and both lists start empty.
// Time moves only when a test moves it, and make has to run before the other helpers touch the
// client.
class StunProbes : public ::testing::Test {
protected:
    // The list must not be empty, because its front creates the client. The rest are added in
    // order, behind it.
    void make(std::vector<SocketAddress> servers) {
        stun = new_stun_client(servers.front(), stack_ids);
        for (std::size_t i = 1; i < servers.size(); ++i) stun_server_add(stun, servers[i]);
    }

    // Moves everything the client has queued into the test's lists. Sends are stamped with the
    // current test time, not a time kept by the client, so this has to run after each step and
    // before the clock moves again.
    void collect() {
        while (auto t = pop_stun_transmit(stun)) sent.push_back(Sent{ms_of(now), std::move(*t)});
        while (auto e = pop_probe_event(stun)) events.push_back(std::move(*e));
    }

    // Runs every timer that comes due up to `ms`, at its own instant.
    void advance_to(std::uint64_t ms) {
        const Instant target = at_ms(ms);
        // The next deadline is read afresh on each pass because a run can set another timer inside
        // the same window: one advance_to(5'499) covers the retransmissions at 500, 1,500 and
        // 3,500. A timer due exactly at the target still runs.
        while (auto next = stun_probe_next(stun)) {
            if (*next > target) break;
            // A timer that is already overdue runs at the current time, so the clock never goes
            // backwards.
            now = std::max(now, *next);
            stun_probe_run(stun, now);
            collect();
        }
        // With no timer left in the window the clock still reaches the target, and a target in the
        // past leaves it alone.
        now = std::max(now, target);
    }

    void watch(const SocketAddress& local, bool media) {
        watch_socket_mapping(stun, local, media, now);
        collect();
    }

    // Answers the newest request sent from `local`.
    void answer_last(const SocketAddress& local, const SocketAddress& mapped) {
        // Searching from the back finds the latest request, and the answer then comes from the
        // server that request went to, so after a failover it comes from the fallback.
        auto it = std::find_if(sent.rbegin(), sent.rend(), [&](const Sent& s) { return s.transmit.local == local; });
        // A failed ASSERT here leaves only this helper; the calling test carries on.
        ASSERT_NE(it, sent.rend());
        EXPECT_TRUE(receive_stun_probe(stun, local, it->transmit.server, binding_answer(it->transmit.bytes, mapped), now));
        collect();
    }

    template <typename T>
    std::size_t count() const {
        // Counts over everything collected since the test began, so expected numbers are running
        // totals.
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(), [](const MappingEvent& e) { return e.holds<T>(); }));
    }

    endpoint::IdentifierGenerator stack_ids{{7}, 0, false};
    StackStun stun;
    Instant now = at_ms(0);
    std::vector<Sent> sent;
    std::vector<MappingEvent> events;
};

TEST_F(StunProbes, SilentPrimaryRetriesOnScheduleThenFailsOverWithoutUnanswered) {
    make({kPrimary, kFallback});
    watch(kSignalling, false);
    // One millisecond before the give-up, so only the primary's sends can be present.
    advance_to(5'499);
    std::vector<std::uint64_t> times;
    for (const auto& s : sent) {
        EXPECT_EQ(s.transmit.server, kPrimary);
        times.push_back(s.ms);
    }
    // The gaps double, 500, 1,000 and 2,000 ms. The fourth send then gets another 2,000 ms, which
    // puts the give-up at 5,500.
    EXPECT_EQ(times, (std::vector<std::uint64_t>{0, 500, 1'500, 3'500}));
    // The four sends are one transaction: the same request bytes each time.
    for (const auto& s : sent) EXPECT_EQ(s.transmit.bytes, sent.front().transmit.bytes);
    EXPECT_TRUE(events.empty());

    advance_to(5'500);
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent.back().ms, 5'500u);
    EXPECT_EQ(sent.back().transmit.server, kFallback);
    ASSERT_EQ(events.size(), 1u);
    const auto* changed = events[0].get<MappingEvent::ServerChanged>();
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->previous, kPrimary);
    EXPECT_EQ(changed->server, kFallback);
    // Given up at 5,500 plus a first back-off of 30 s.
    EXPECT_EQ(stun.servers[0].retry_at, at_ms(35'500));
    // The fallback is asked in the same step, so the socket never passes through Unanswered.
    EXPECT_EQ(mapping_state(stun, kSignalling)->kind, MappingStateKind::Pending);

    answer_last(kSignalling, addr("203.0.113.9:40000"));
    ASSERT_EQ(count<MappingEvent::Mapped>(), 1u);
    EXPECT_EQ(count<MappingEvent::Unanswered>(), 0u);
    EXPECT_EQ(mapped_address(stun, kSignalling), addr("203.0.113.9:40000"));
    // The refresh 25 s on still avoids the primary, which backs off until 35.5 s.
    advance_to(30'500);
    EXPECT_EQ(sent.back().ms, 30'500u);
    EXPECT_EQ(sent.back().transmit.server, kFallback);
}

TEST_F(StunProbes, LoneSilentServerBacksOffThirtyToSixHundredAndReportsOnce) {
    make({kPrimary});
    watch(kSignalling, false);
    // Each back-off in turn, as the server fails again after its skip ended.
    std::vector<std::int64_t> backoffs;
    // Samples the back-off every 100 ms and records it only when it changes. Zero, before the
    // first failure, is skipped, and a repeated 600 adds nothing.
    for (std::uint64_t ms = 0; ms <= 3'000'000; ms += 100) {
        advance_to(ms);
        const std::int64_t b = stun.servers[0].backoff.secs();
        if (b != 0 && (backoffs.empty() || b != backoffs.back())) backoffs.push_back(b);
    }
    // Doubling 480 would give 960, so the last step shows the cap of 600.
    EXPECT_EQ(backoffs, (std::vector<std::int64_t>{30, 60, 120, 240, 480, 600}));
    // A signalling socket keeps asking every 25 s after each give-up, and the
    // give-ups raise one Unanswered and one AllFailed in all.
    EXPECT_EQ(count<MappingEvent::Unanswered>(), 1u);
    EXPECT_EQ(count<MappingEvent::AllFailed>(), 1u);
    EXPECT_EQ(count<MappingEvent::ServerChanged>(), 0u);
    EXPECT_TRUE(stun_probe_next(stun).has_value());

    // An answer clears the back-off and the all-failed mark: the next silence reports again.
    reprobe_socket(stun, kSignalling, now);
    collect();
    answer_last(kSignalling, addr("203.0.113.9:40000"));
    EXPECT_EQ(stun.servers[0].backoff, Duration::zero());
    EXPECT_FALSE(stun.servers[0].retry_at.has_value());
    EXPECT_EQ(count<MappingEvent::Mapped>(), 1u);
    // The refresh comes 25 s after the answer and is given up 5.5 s later.
    advance_to(ms_of(now) + 25'000 + 5'500);
    EXPECT_EQ(count<MappingEvent::AllFailed>(), 2u);
    EXPECT_EQ(count<MappingEvent::Unanswered>(), 1u);  // the address it holds stays
    EXPECT_EQ(mapped_address(stun, kSignalling), addr("203.0.113.9:40000"));
}

TEST_F(StunProbes, FailureWhileBackingOffDoesNotDoubleAgain) {
    make({kPrimary});
    watch(kSignalling, false);
    advance_to(5'500);  // first give-up: 30 s, until 35.5 s
    ASSERT_EQ(stun.servers[0].backoff.secs(), 30);
    // A second socket asks the same server while it backs off and gives up at 11 s.
    now = at_ms(5'500);
    watch(addr("10.0.0.6:5060"), false);
    advance_to(11'000);
    // The second give-up, at 5,500 + 5,500 = 11,000, falls inside the window that lasts until
    // 35,500, so it changes neither the length nor the end of the back-off.
    EXPECT_EQ(stun.servers[0].backoff.secs(), 30);
    EXPECT_EQ(stun.servers[0].retry_at, at_ms(35'500));
}

TEST_F(StunProbes, MediaSocketOfLoneServerStopsAfterOneUnanswered) {
    make({kPrimary});
    watch(kMedia, true);
    advance_to(5'500);
    EXPECT_EQ(count<MappingEvent::Unanswered>(), 1u);
    EXPECT_EQ(mapping_state(stun, kMedia)->kind, MappingStateKind::Unanswered);
    const std::size_t before = sent.size();
    // Unlike a signalling socket, a media socket leaves no timer behind once unanswered, so the
    // long advance below has nothing to run.
    EXPECT_FALSE(stun_probe_next(stun).has_value());
    advance_to(600'000);
    EXPECT_EQ(sent.size(), before);
}

TEST_F(StunProbes, SocketOfFamilyNoServerHasIsUnansweredAtOnceAndSendsNothing) {
    make({kPrimary, kFallback});
    watch(addr("[2001:db8::5]:10000"), true);
    EXPECT_TRUE(sent.empty());
    ASSERT_EQ(events.size(), 1u);
    const auto* u = events[0].get<MappingEvent::Unanswered>();
    ASSERT_NE(u, nullptr);
    // No server was asked, as both have IPv4 addresses and the socket is IPv6, so there is no
    // failure reason to carry.
    EXPECT_FALSE(u->reason.has_value());
    EXPECT_EQ(mapping_state(stun, addr("[2001:db8::5]:10000"))->kind, MappingStateKind::Unanswered);
}

TEST_F(StunProbes, WhichDatagramsTheProbesTake) {
    make({kPrimary, kFallback});
    watch(kMedia, true);
    ASSERT_EQ(sent.size(), 1u);
    const auto request = sent[0].transmit.bytes;
    const auto answer = binding_answer(request, addr("203.0.113.9:40000"));
    struct Case {
        const char* what;
        SocketAddress local;
        SocketAddress source;
        std::vector<std::uint8_t> bytes;
        bool taken;
    };
    std::vector<std::uint8_t> rtp(answer.size(), 0);
    // 0x80 has the top bits 10, as RTP version 2 does, while a STUN message starts with 00. The
    // length matches the real answer, so size cannot explain the refusal.
    rtp[0] = 0x80;
    const Case cases[] = {
        {"from an address no server has", kMedia, addr("192.0.2.99:3478"), answer, false},
        {"from the server's host on another port", kMedia, addr("192.0.2.1:3479"), answer, false},
        {"not STUN by its first byte", kMedia, kPrimary, rtp, false},
        {"for a socket nobody watches", addr("10.0.0.5:10002"), kPrimary, answer, false},
        {"from a listed server the probe does not ask", kMedia, kFallback, answer, true},
    };
    for (const auto& c : cases) {
        // The result says whether the probes claimed the datagram, not whether they used it: the
        // last case is taken and still dropped.
        EXPECT_EQ(receive_stun_probe(stun, c.local, c.source, c.bytes, now), c.taken) << c.what;
    }
    collect();
    EXPECT_TRUE(events.empty()) << "a dropped answer teaches nothing";
    EXPECT_EQ(mapping_state(stun, kMedia)->kind, MappingStateKind::Pending);
    // The same bytes now succeed, so none of the earlier attempts used up the pending request.
    EXPECT_TRUE(receive_stun_probe(stun, kMedia, kPrimary, answer, now));
    collect();
    EXPECT_EQ(count<MappingEvent::Mapped>(), 1u);
}

TEST_F(StunProbes, RefreshReportsMovedOnlyForANewAddress) {
    make({kPrimary});
    watch(kSignalling, false);
    answer_last(kSignalling, addr("203.0.113.9:40000"));
    advance_to(25'000);
    answer_last(kSignalling, addr("203.0.113.9:40000"));
    advance_to(50'000);
    answer_last(kSignalling, addr("203.0.113.9:40002"));
    // Three answers give two events, because the one at 25,000 repeats the known address.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].holds<MappingEvent::Mapped>());
    const auto* moved = events[1].get<MappingEvent::Moved>();
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->previous, addr("203.0.113.9:40000"));
    EXPECT_EQ(moved->public_address, addr("203.0.113.9:40002"));
}

TEST_F(StunProbes, EventQueueKeepsTheNewest256) {
    make({kPrimary});
    for (std::uint16_t i = 0; i < 300; ++i) {
        // The port serves as a serial number. Of 300 pushes the oldest 44, ports 0 to 43, are
        // dropped, leaving 44 at the front.
        stun_probe_push_event(stun, MappingEvent{MappingEvent::AllFailed{SocketAddress(kPrimary.ip(), i)}});
    }
    EXPECT_EQ(stun.events.size(), 256u);
    EXPECT_EQ(stun.events_dropped, 44u);
    EXPECT_EQ(stun.events.front().get<MappingEvent::AllFailed>()->server.port(), 44);
}

TEST_F(StunProbes, NewListKeepsAFailedServersBackOffAndAsksFromItsHead) {
    make({kPrimary, kFallback});
    watch(kSignalling, false);
    advance_to(5'500);  // primary backs off until 35.5 s, the fallback is asked
    const auto third = addr("192.0.2.3:3478");
    // The repeated primary collapses into one entry, and the fallback, absent from the new list,
    // goes away.
    replace_stun_servers(stun, {kPrimary, third, kPrimary}, now);
    collect();
    ASSERT_EQ(stun.servers.size(), 2u);
    EXPECT_EQ(stun.servers[0].address, kPrimary);
    EXPECT_EQ(stun.servers[1].address, third);
    EXPECT_EQ(stun.servers[0].retry_at, at_ms(35'500));
    // The search starts at the head but passes over the primary, which is still backing off, and
    // so reaches the third server.
    EXPECT_EQ(sent.back().transmit.server, third);
    // The old request toward the fallback is gone from the queue.
    EXPECT_TRUE(stun.transmit.empty());
}

}  // namespace
}  // namespace brenvo::engine
