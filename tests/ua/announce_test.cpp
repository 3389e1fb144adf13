// Announced calls: an announcement claims the earliest fitting call of the
// last 20 s or waits 20 s for one; a call is claimed once, whichever side
// paired it.

#include <gtest/gtest.h>

#include <string>

#include "call/far_party.h"
#include "ua/announce.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;

// The parse result is dereferenced unchecked, so the text has to be a valid URI. The default names
// the party that invite_from's INVITEs come from, so an announcement made with it can pair with
// them.
uri::Uri caller(std::string_view text = "sip:carol@198.51.100.7") { return *uri::parse_owned(text); }

// An INVITE from carol with its own Call-ID, branch and From tag.
FarRequest invite_from(const FarParty& f, int n) {
    // Each n gives a different transaction and dialog. With a shared branch, a second INVITE would
    // count as a repeat of the first and make no call of its own.
    FarRequest r = f.far_invite();
    r.call_id = "announced-" + std::to_string(n);
    r.branch = "z9hG4bKann" + std::to_string(n);
    r.from_tag = "f" + std::to_string(n);
    return r;
}

// The call the far end's INVITE made, its IncomingCall taken off the queue.
CallHandle arrive(FarParty& f, std::uint64_t at_ms, int n) {
    // The clock is set before the INVITE goes in, because the 20 s window is measured from the
    // call's arrival.
    f.now_ms = at_ms;
    const auto call = f.offer_call(invite_from(f, n));
    EXPECT_TRUE(call);
    (void)f.sent_messages();
    // A failed offer is reported by the EXPECT above and yields 0 here, so the empty result is
    // never dereferenced.
    return call.value_or(0);
}

// Writes the two kinds of event as text in queue order, so that one comparison checks both the
// calls and their relative order. Other events add nothing.
std::vector<std::string> order(const std::vector<AgentEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (const auto* a = std::get_if<ev::CallAnnounced>(&e)) out.push_back("announced " + std::to_string(a->call));
        if (const auto* i = std::get_if<ev::IncomingCall>(&e)) out.push_back("incoming " + std::to_string(i->call));
    }
    return out;
}

TEST(Announce, ACallOfTheLastTwentySecondsIsPairedToTheNanosecond) {
    struct Case {
        Duration after;
        bool paired;
    };
    // The window includes its end: an announcement exactly 20 s after the call pairs, one
    // nanosecond later it waits, and one made at the moment of arrival pairs too.
    for (const Case c : {Case{Duration::from_secs(20), true}, Case{Duration::from_nanos(20'000'000'001), false},
                         Case{Duration::from_secs(0), true}}) {
        FarParty f;
        const CallHandle call = arrive(f, 1000, 1);
        // Only the time passed in moves; the agent's own clock stays at 1000 ms. For the first
        // case that time is 21 000 ms, and the second adds the single nanosecond that now_ms could
        // not express.
        const auto r = announce::expect_call(f.agent, f.account, caller(), ua_ms(1000).saturating_add(c.after));
        ASSERT_TRUE(r);
        // The first member says whether a call was found, and the second changes meaning with it:
        // the call's handle if so, otherwise the id of the announcement now waiting.
        EXPECT_EQ(r->first, c.paired) << c.after.nanos();
        if (c.paired) {
            EXPECT_EQ(r->second, call);
            EXPECT_TRUE(f.agent.announcements_waiting.empty());
        } else {
            ASSERT_EQ(f.agent.announcements_waiting.size(), 1u);
            EXPECT_EQ(f.agent.announcements_waiting[0].id, r->second);
        }
        // The application already had IncomingCall: the result alone names the call.
        EXPECT_TRUE(of_kind<ev::CallAnnounced>(f.events()).empty());
    }
}

TEST(Announce, TheEarliestUnclaimedCallIsPairedAndEachCallOnlyOnce) {
    FarParty f;
    const CallHandle first = arrive(f, 1000, 1);
    const CallHandle second = arrive(f, 2000, 2);
    f.now_ms = 3000;
    // Three announcements meet two calls: the first takes the call of 1000 ms, the second that of
    // 2000 ms, and the third finds both claimed and is left waiting.
    const auto a = announce::expect_call(f.agent, f.account, caller(), f.now());
    const auto b = announce::expect_call(f.agent, f.account, caller(), f.now());
    const auto c = announce::expect_call(f.agent, f.account, caller(), f.now());
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, (announce::Expected{true, first}));
    EXPECT_EQ(b->first, true);
    EXPECT_EQ(b->second, second);
    EXPECT_FALSE(c->first) << "both calls are claimed";
    ASSERT_EQ(f.agent.announcements_waiting.size(), 1u);
}

TEST(Announce, OnlyTheSameAccountAndCallerPair) {
    FarParty f;
    const AccountId other = f.add_account("sip:bob@192.0.2.1");
    (void)arrive(f, 1000, 1);
    f.now_ms = 2000;
    // Each case differs from the call in one thing only: the account, the user or the host. The
    // call is 1 s old, so its age cannot be what keeps them apart.
    for (const auto& [account, who] : {std::pair{other, "sip:carol@198.51.100.7"},
                                       std::pair{f.account, "sip:dave@198.51.100.7"},
                                       std::pair{f.account, "sip:carol@198.51.100.8"}}) {
        const auto r = announce::expect_call(f.agent, account, caller(who), f.now());
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->first) << who;
    }
    EXPECT_EQ(f.agent.announcements_waiting.size(), 3u);
}

TEST(Announce, AStillQueuedCallHearsOfItsAnnouncementFirst) {
    FarParty f;
    // The INVITE is sent directly instead of through arrive, which would take the IncomingCall off
    // the queue before the announcement is made.
    ASSERT_TRUE(f.send([&] {
        FarRequest r = invite_from(f, 1);
        r.extra += "Contact: <sip:carol@198.51.100.7:5060>\nContent-Type: application/sdp\n";
        return r;
    }()));
    ASSERT_EQ(f.agent.calls.size(), 1u);
    const CallHandle call = f.agent.calls.begin()->first;
    const auto r = announce::expect_call(f.agent, f.account, caller(), f.now());
    ASSERT_TRUE(r && r->first);
    const auto events = f.events();
    // IncomingCall was already queued when expect_call ran, so CallAnnounced has to go in ahead of
    // it; appended, it would come second.
    EXPECT_EQ(order(events), (std::vector<std::string>{"announced " + std::to_string(call),
                                                       "incoming " + std::to_string(call)}));
    const auto announced = of_kind<ev::CallAnnounced>(events);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].announcement.account, f.account);
    EXPECT_EQ(announced[0].announcement.at, f.now());
}

TEST(Announce, ACallThePumpPairedIsNotClaimedAgainByALateAnnouncement) {
    FarParty f;
    // Here the order is turned round: the announcement waits first, and the INVITE at 5 s is
    // paired with it while being received.
    const auto early = announce::expect_call(f.agent, f.account, caller(), f.now());
    ASSERT_TRUE(early && !early->first);
    f.now_ms = 5000;
    ASSERT_TRUE(f.send([&] {
        FarRequest r = invite_from(f, 1);
        r.extra += "Contact: <sip:carol@198.51.100.7:5060>\nContent-Type: application/sdp\n";
        return r;
    }()));
    const auto announced = of_kind<ev::CallAnnounced>(f.events());
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].announcement.id, early->second);

    // After the first announcement's 20 s, but within the call's own.
    f.advance_to(21'000);
    // At 21 s the call is 16 s old and would still fit the window. Only its earlier claim keeps
    // this announcement from pairing.
    const auto late = announce::expect_call(f.agent, f.account, caller(), f.now());
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->first);
}

TEST(Announce, AnUnmetAnnouncementIsMissingOnceAndForgettingWorksOnce) {
    FarParty f;
    // No registrar: the refresh fails and the announcement still stands.
    const auto kept = announce::expect_call(f.agent, f.account, caller(), f.now());
    const auto dropped = announce::expect_call(f.agent, f.account, caller("sip:dave@198.51.100.7"), f.now());
    ASSERT_TRUE(kept && dropped);
    // Ids are given out one after another, also to announcements that are later forgotten.
    EXPECT_EQ(dropped->second, kept->second + 1);
    EXPECT_TRUE(announce::forget(f.agent, dropped->second));
    // Forgetting reports whether the id was still waiting, so a repeat returns false.
    EXPECT_FALSE(announce::forget(f.agent, dropped->second));

    // The wait ends exactly at 20 000 ms; one millisecond earlier nothing is reported.
    f.advance_to(19'999);
    EXPECT_TRUE(of_kind<ev::AnnouncedCallMissing>(f.events()).empty());
    f.advance_to(20'000);
    const auto missing = of_kind<ev::AnnouncedCallMissing>(f.events());
    // Two announcements were made, but the forgotten one leaves no report.
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].announcement.id, kept->second);
    EXPECT_EQ(missing[0].waited, Duration::from_secs(20));
    // Another 20 s brings no second report, because reporting an announcement also ends its wait.
    f.advance_to(40'000);
    EXPECT_TRUE(of_kind<ev::AnnouncedCallMissing>(f.events()).empty());
}

TEST(Announce, AnUnknownAccountChangesNothing) {
    FarParty f;
    const auto r = announce::expect_call(f.agent, 999, caller(), f.now());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().holds<UaError::NoSuchAccount>());
    EXPECT_TRUE(f.agent.announcements_waiting.empty());
    const auto next = announce::expect_call(f.agent, f.account, caller(), f.now());
    ASSERT_TRUE(next);
    // Ids start at 0 in a new agent. Had the refused call used one up, this would be 1.
    EXPECT_EQ(next->second, 0u) << "the refused call took no id";
}

TEST(Announce, CallsOlderThanTheWindowAreForgotten) {
    FarParty f;
    (void)arrive(f, 0, 1);
    ASSERT_EQ(f.agent.recent_calls.size(), 1u);
    // The call came at 0 ms and is kept through 20 000 ms, since an announcement at that instant
    // could still pair with it. The passing of time alone removes it afterwards; no announcement
    // is needed.
    f.advance_to(20'000);
    EXPECT_EQ(f.agent.recent_calls.size(), 1u);
    f.advance_to(20'001);
    EXPECT_TRUE(f.agent.recent_calls.empty());
}

}  // namespace
