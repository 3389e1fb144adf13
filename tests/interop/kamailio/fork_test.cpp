// Parallel forking by kamailio: two agents register contacts for one address of
// record, and an INVITE to it rings both. The caller sees each fork's early
// answer on a call of its own (the second as a sibling it is told of), one
// confirmed call once a fork answers, and the other fork's call ended as lost;
// the fork that did not answer is cancelled with the Reason kamailio gives.

#include <algorithm>
#include <set>

#include "kamailio_peer.h"
#include "ua/call/answer.h"
#include "ua/call/hangup.h"
#include "ua/call/place.h"
#include "ua/call/record.h"

namespace brenvo::test::ua_interop {
namespace {

// kamailio with two agents registered as bob@example.com, each with its own
// contact, and alice calling bob there.
struct TwoForks {
    Kamailio k;
    Phone one{k, "bob"};
    Phone two{k, "bob"};
    Phone alice{k, "alice"};
    std::vector<AgentHarness*> all{&alice.h, &one.h, &two.h};
    agent::CallHandle call = 0;

    ::testing::AssertionResult place(bool keep_all_forks = false) {
        if (!k.ready()) return ::testing::AssertionFailure() << k.log();
        if (!register_at(one.h, one.account) || !register_at(two.h, two.account))
            return ::testing::AssertionFailure() << k.log();
        agent::PlaceRequest r;
        r.target = *uri::parse_owned("sip:bob@example.com");
        r.offer = description_bytes(30000);
        r.keep_all_forks = keep_all_forks;
        auto placed = call::place(alice.h.agent(), alice.account, r, alice.h.now());
        if (!placed) return ::testing::AssertionFailure() << placed.error().message();
        call = *placed;
        return ::testing::AssertionSuccess();
    }
};

TEST(KamailioForking, OneForkAnswersAndTheOtherIsCancelledWithKamailiosReason) {
    if (kamailio_program().empty()) GTEST_SKIP() << "kamailio with its registrar module is not installed";
    TwoForks f;
    ASSERT_TRUE(f.place());
    Phone& ringer = f.one;  // rings with a plain 180, then answers
    Phone& early = f.two;   // sends early media in a 183 and never answers
    Phone& alice = f.alice;
    const std::vector<AgentHarness*>& all = f.all;
    const std::optional<agent::CallHandle> placed = f.call;
    const Kamailio& k = f.k;

    std::optional<agent::CallHandle> ringing_call;
    std::optional<agent::CallHandle> early_call;
    const auto take_calls = [&] {
        ringer.take_new_calls([&](agent::CallHandle c) {
            ringing_call = c;
            EXPECT_TRUE(call::ring(ringer.h.agent(), c, SharedBytes(), ringer.h.now()));
        });
        early.take_new_calls([&](agent::CallHandle c) {
            early_call = c;
            EXPECT_TRUE(call::ring(early.h.agent(), c, description_bytes(32000), early.h.now()));
        });
    };
    // Both forks' early answers reach the caller before anyone answers.
    const auto progress_of = [&](agent::StatusCode status) -> std::optional<agent::CallHandle> {
        for (const auto& e : alice.h.all<agent::ev::CallProgress>())
            if (e.status == status) return e.call;
        return std::nullopt;
    };
    ASSERT_TRUE(run_all(all, 8000, [&] {
        take_calls();
        return progress_of(180) && progress_of(183);
    })) << transcript(alice.h) << transcript(ringer.h) << transcript(early.h);
    ASSERT_TRUE(ringing_call && early_call);

    const auto forked = alice.h.all<agent::ev::CallForked>();
    ASSERT_EQ(forked.size(), 1U);
    EXPECT_EQ(forked[0].call, *placed);
    // Each fork has its call: the one the INVITE was placed for and the sibling.
    const std::vector<agent::CallHandle> pair = {forked[0].call, forked[0].sibling};
    const agent::CallHandle at_ringer = *progress_of(180);
    const agent::CallHandle at_early = *progress_of(183);
    EXPECT_NE(at_ringer, at_early);
    EXPECT_NE(std::find(pair.begin(), pair.end(), at_ringer), pair.end());
    EXPECT_NE(std::find(pair.begin(), pair.end(), at_early), pair.end());
    for (const auto& e : alice.h.all<agent::ev::CallProgress>()) {
        if (e.status == 100) continue;  // kamailio's own Trying
        EXPECT_EQ(e.state, e.status == 180 ? agent::CallState::Ringing : agent::CallState::EarlyMedia) << e.status;
    }
    const auto* early_record = call::find(alice.h.agent(), at_early);
    ASSERT_NE(early_record, nullptr);
    EXPECT_TRUE(early_record->remote_description.has_value()) << "the 183's early media description was not kept";

    ASSERT_TRUE(call::answer(ringer.h.agent(), *ringing_call, description_bytes(31000), ringer.h.now()));
    const auto early_ended = [&] { return count_of<agent::ev::CallEnded>(early.h) > 0; };
    ASSERT_TRUE(run_all(all, 8000, [&] {
        return count_of<agent::ev::CallConfirmed>(alice.h) > 0 && early_ended() &&
               call::state(ringer.h.agent(), *ringing_call) == static_cast<std::uint8_t>(agent::CallState::Confirmed);
    })) << k.log();
    // Whatever straggles in afterwards (the 487 of the cancelled fork) changes nothing.
    run_all(all, 500, [] { return false; });

    const auto confirmed = alice.h.all<agent::ev::CallConfirmed>();
    ASSERT_EQ(confirmed.size(), 1U);
    EXPECT_EQ(confirmed[0].call, at_ringer);
    const auto alice_ended = alice.h.all<agent::ev::CallEnded>();
    ASSERT_EQ(alice_ended.size(), 1U);
    EXPECT_EQ(alice_ended[0].call, at_early);
    EXPECT_EQ(alice_ended[0].reason, agent::CallEndCause::ForkLost);
    EXPECT_EQ(call::state(alice.h.agent(), at_ringer), static_cast<std::uint8_t>(agent::CallState::Confirmed));

    const auto cancelled = early.h.all<agent::ev::CallEnded>();
    ASSERT_EQ(cancelled.size(), 1U);
    EXPECT_EQ(cancelled[0].call, *early_call);
    EXPECT_EQ(cancelled[0].reason, agent::CallEndCause::Cancelled);
    ASSERT_TRUE(cancelled[0].request.has_value());
    EXPECT_EQ(cancelled[0].request->method()->tag, message::Method::Tag::Cancel);
    EXPECT_EQ(cancelled[0].causes, (std::vector<reason::Reason>{reason::sip(200, "Call completed elsewhere")}));
    EXPECT_EQ(count_of<agent::ev::CallEnded>(ringer.h), 0U);

    // The call that stands is a real dialog through kamailio: the caller's BYE ends it at the ringer.
    ASSERT_TRUE(call::hangup(alice.h.agent(), at_ringer, alice.h.now()));
    ASSERT_TRUE(run_all(all, 5000, [&] { return count_of<agent::ev::CallEnded>(ringer.h) > 0; })) << k.log();
    EXPECT_EQ(ringer.h.all<agent::ev::CallEnded>()[0].reason, agent::CallEndCause::RemoteHangup);
}

// The caller gives up while both forks ring: its one CANCEL (with its Reason)
// reaches both forks through kamailio, and every call of the INVITE ends at the
// caller, the sibling as well as the call it hung up.
TEST(KamailioForking, CallerHangingUpWhileBothForksRingCancelsBoth) {
    if (kamailio_program().empty()) GTEST_SKIP() << "kamailio with its registrar module is not installed";
    TwoForks f;
    ASSERT_TRUE(f.place());
    Phone& one = f.one;
    Phone& two = f.two;
    Phone& alice = f.alice;
    const std::vector<AgentHarness*>& all = f.all;
    const auto ring = [](Phone& p) {
        p.take_new_calls([&](agent::CallHandle c) { EXPECT_TRUE(call::ring(p.h.agent(), c, SharedBytes(), p.h.now())); });
    };
    ASSERT_TRUE(run_all(all, 8000, [&] {
        ring(one);
        ring(two);
        return count_of<agent::ev::CallForked>(alice.h) == 1 && two.offered.size() == 1 && one.offered.size() == 1 &&
               alice.h.received_of("SIP/2.0 180").size() >= 2;
    })) << transcript(alice.h);
    const agent::CallHandle sibling = alice.h.all<agent::ev::CallForked>()[0].sibling;

    const std::vector<reason::Reason> why = {reason::q850(16, "Normal call clearing")};
    ASSERT_TRUE(call::hangup_for(alice.h.agent(), f.call, why, alice.h.now()));
    ASSERT_TRUE(run_all(all, 8000, [&] {
        return count_of<agent::ev::CallEnded>(alice.h) == 2 && count_of<agent::ev::CallEnded>(one.h) == 1 &&
               count_of<agent::ev::CallEnded>(two.h) == 1;
    })) << transcript(alice.h) << transcript(one.h) << transcript(two.h);
    run_all(all, 300, [] { return false; });

    std::set<agent::CallHandle> ended;
    for (const auto& e : alice.h.all<agent::ev::CallEnded>()) {
        ended.insert(e.call);
        EXPECT_EQ(e.reason, agent::CallEndCause::Cancelled) << e.call;
    }
    EXPECT_EQ(ended, (std::set<agent::CallHandle>{f.call, sibling}));
    EXPECT_TRUE(alice.h.agent().calls.empty());
    ASSERT_FALSE(alice.h.sent_of("CANCEL ").empty());
    EXPECT_EQ(header_of(alice.h.sent_of("CANCEL ")[0]->text, "Reason"), "Q.850;cause=16;text=\"Normal call clearing\"");
    for (Phone* p : {&one, &two}) {
        const auto far = p->h.all<agent::ev::CallEnded>();
        ASSERT_EQ(far.size(), 1U);
        EXPECT_EQ(far[0].reason, agent::CallEndCause::Cancelled);
        EXPECT_EQ(far[0].causes, why) << transcript(p->h);
        EXPECT_TRUE(p->h.agent().calls.empty());
    }
}

// Both forks answer at once, so kamailio relays both 2xx (a proxy forwards every
// 2xx): the caller keeps the first and hangs up the other with the Reason that says
// the call was completed elsewhere, or keeps both when asked to keep every fork.
TEST(KamailioForking, BothForksAnsweringLeaveOneCallOrTwoAsTheCallerAsks) {
    if (kamailio_program().empty()) GTEST_SKIP() << "kamailio with its registrar module is not installed";
    struct Case {
        const char* name;
        bool keep_all_forks;
    };
    for (const Case c : {Case{"first answer kept", false}, Case{"every fork kept", true}}) {
        SCOPED_TRACE(c.name);
        TwoForks f;
        ASSERT_TRUE(f.place(c.keep_all_forks));
        Phone& one = f.one;
    Phone& two = f.two;
    Phone& alice = f.alice;
    const std::vector<AgentHarness*>& all = f.all;

        std::optional<agent::CallHandle> at_one;
        std::optional<agent::CallHandle> at_two;
        ASSERT_TRUE(run_all(all, 8000, [&] {
            one.take_new_calls([&](agent::CallHandle call) { at_one = call; });
            two.take_new_calls([&](agent::CallHandle call) { at_two = call; });
            return at_one && at_two;
        })) << transcript(alice.h) << f.k.log();
        // Both answers leave before kamailio has read either.
        ASSERT_TRUE(call::answer(one.h.agent(), *at_one, description_bytes(31000), one.h.now()));
        ASSERT_TRUE(call::answer(two.h.agent(), *at_two, description_bytes(32000), two.h.now()));
        one.h.flush();
        two.h.flush();
        const auto confirmed_at = [](Phone& p, agent::CallHandle call) {
            return call::state(p.h.agent(), call) == static_cast<std::uint8_t>(agent::CallState::Confirmed) ||
                   count_of<agent::ev::CallEnded>(p.h) > 0;
        };
        ASSERT_TRUE(run_all(all, 8000, [&] {
            return count_of<agent::ev::CallConfirmed>(alice.h) > 0 && confirmed_at(one, *at_one) &&
                   confirmed_at(two, *at_two) &&
                   (c.keep_all_forks || count_of<agent::ev::CallEnded>(one.h) + count_of<agent::ev::CallEnded>(two.h) > 0);
        })) << transcript(alice.h) << transcript(one.h) << transcript(two.h);
        run_all(all, 500, [] { return false; });

        const auto confirmed = alice.h.all<agent::ev::CallConfirmed>();
        const std::size_t far_ended = count_of<agent::ev::CallEnded>(one.h) + count_of<agent::ev::CallEnded>(two.h);
        if (c.keep_all_forks) {
            ASSERT_EQ(confirmed.size(), 2U) << transcript(alice.h);
            EXPECT_NE(confirmed[0].call, confirmed[1].call);
            EXPECT_EQ(far_ended, 0U);
            EXPECT_EQ(count_of<agent::ev::CallEnded>(alice.h), 0U);
            continue;
        }
        ASSERT_EQ(confirmed.size(), 1U) << transcript(alice.h);
        ASSERT_EQ(far_ended, 1U);
        // The loser got an ACK and then a BYE telling it why.
        Phone& loser = count_of<agent::ev::CallEnded>(one.h) == 1 ? one : two;
        const auto ended = loser.h.all<agent::ev::CallEnded>();
        EXPECT_EQ(ended[0].reason, agent::CallEndCause::RemoteHangup);
        EXPECT_EQ(ended[0].causes, (std::vector<reason::Reason>{reason::sip(200, "Call completed elsewhere")}));
        EXPECT_FALSE(loser.h.received_of("ACK ").empty()) << transcript(loser.h);
        EXPECT_EQ(call::state(alice.h.agent(), confirmed[0].call),
                  static_cast<std::uint8_t>(agent::CallState::Confirmed));
    }
}

}  // namespace
}  // namespace brenvo::test::ua_interop
