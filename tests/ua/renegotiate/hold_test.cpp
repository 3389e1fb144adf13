// This end's hold and resume, the holds that wait for a running exchange, and
// the retry of a change the far end refused with 491 (RFC 3261 section 14.1).

#include <gtest/gtest.h>

#include <set>

#include "renegotiate_fixture.h"
#include "ua/renegotiate/hold.h"
#include "ua/renegotiate/outcome.h"
#include "ua/renegotiate/session.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;
using message::HeaderName;
using sdp::Direction;

// The one re-INVITE the last step sent.
RawMessage only_reinvite(ConfirmedCall& f) {
    // The tests count on sent_messages() handing each message over once, so this sees only what
    // went out since the last call. A step that leaves messages behind must drain them first, or
    // they count here.
    const auto invites = of_method(f.sent_messages(), "INVITE");
    // ASSERT_EQ needs a void function, so the count is only an EXPECT here and the helper carries
    // on after a mismatch.
    EXPECT_EQ(invites.size(), 1u);
    // With no INVITE sent the test has already failed. The placeholder response keeps the caller
    // from indexing an empty vector.
    return invites.empty() ? ua_message("SIP/2.0 599 None\nContent-Length: 0\n\n") : invites[0];
}

// The version is the number in the o= line of the body. An offerer raises it when its description
// changes, so comparing two of them shows whether an offer was rebuilt or merely sent again.
std::uint64_t version_of(const RawMessage& m) { return read_sdp(body_text(m)).origin.session_version; }

// One full round: hold, the far end's answer, resume, its answer. After each half the same request
// is made again and must succeed without sending anything.
TEST(Hold, HoldAndResumeGoOutAsDirectionsWithRisingVersions) {
    ConfirmedCall f;
    f.outgoing();
    ASSERT_TRUE(call::hold(f.agent, f.call, f.now()));
    const RawMessage hold = only_reinvite(f);
    EXPECT_EQ(first_direction(body_text(hold)), Direction::SendOnly);
    EXPECT_EQ(ua_header(hold, HeaderName::Tag::Allow), std::string(kAllow));
    EXPECT_FALSE(ua_header(hold, HeaderName::Tag::Contact).empty());
    // Kept because the resume further down must go above it, not just above the first description.
    const std::uint64_t held_version = version_of(hold);
    EXPECT_GT(held_version, 1u);
    // Held only once the far end answers.
    EXPECT_FALSE(f.record().held_here);
    // A recvonly answer is the normal counterpart of a sendonly offer. It is therefore not a hold
    // by the far end, and hold.remote has to stay false in the event.
    f.respond(hold, 200, "far", "", far_description(2, "a=recvonly\n"));
    (void)f.sent_messages();  // the ACK
    const auto changed = of_kind<ev::SessionChanged>(f.events());
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_TRUE(changed[0].hold.local);
    EXPECT_FALSE(changed[0].hold.remote);
    EXPECT_TRUE(f.record().held_here);

    // Asking again for what holds already sends nothing.
    EXPECT_TRUE(call::hold(f.agent, f.call, f.now()));
    EXPECT_TRUE(of_method(f.sent_messages(), "INVITE").empty());

    ASSERT_TRUE(call::resume(f.agent, f.call, f.now()));
    const RawMessage resume = only_reinvite(f);
    EXPECT_EQ(first_direction(body_text(resume)), Direction::SendRecv);
    EXPECT_GT(version_of(resume), held_version);
    // This answer has no direction line, which in SDP means sendrecv, so neither side is holding
    // afterwards.
    f.respond(resume, 200, "far", "", far_description(3));
    (void)f.sent_messages();
    EXPECT_FALSE(f.record().held_here);
    EXPECT_TRUE(call::resume(f.agent, f.call, f.now()));
    EXPECT_TRUE(of_method(f.sent_messages(), "INVITE").empty());
}

// Only one offer may be open at a time, so a request made meanwhile is stored in waiting_holds and
// looked at again when the answer comes. Only the last wish counts: asking for what the open offer
// already brings about removes the entry.
TEST(Hold, RequestsDuringAnExchangeWaitAndGoOutAfterIt) {
    struct Case {
        const char* name;
        bool first;                        // the offer in flight: hold or resume
        std::vector<bool> asked;           // then asked while it runs
        // Three outcomes: nullopt for no entry, false for a waiting resume, true for a waiting
        // hold. Tests of the bare optional below ask whether an entry exists, so an engaged false
        // counts as waiting.
        std::optional<bool> waiting;       // left waiting
    };
    // In the second case the resume is stored first, then the new hold matches the offer in
    // flight, so nothing is left to send. The third matches from the start.
    const std::vector<Case> cases = {
        {"hold then resume behind a hold", true, {false}, false},
        {"hold then resume then hold again", true, {false, true}, std::nullopt},
        {"hold asked twice", true, {true}, std::nullopt},
    };
    for (const auto& c : cases) {
        ConfirmedCall f;
        f.outgoing();
        ASSERT_TRUE(call::hold(f.agent, f.call, f.now())) << c.name;
        const RawMessage first = only_reinvite(f);
        // Each request reports success although it sends nothing yet. The caller is not told that
        // it was put off.
        for (bool hold : c.asked) ASSERT_TRUE(renegotiate::set_hold(f.agent, f.call, hold, f.now())) << c.name;
        EXPECT_TRUE(of_method(f.sent_messages(), "INVITE").empty()) << c.name;
        const auto waiting = f.agent.waiting_holds.find(f.call);
        // ASSERT, because the iterator is dereferenced below whenever an entry is expected.
        ASSERT_EQ(waiting != f.agent.waiting_holds.end(), c.waiting.has_value()) << c.name;
        if (c.waiting) {
            // The map stores the wish as a number, 1 for hold and 0 for resume.
            EXPECT_EQ(waiting->second, *c.waiting ? 1 : 0) << c.name;
        }
        f.respond(first, 200, "far", "", far_description(2, "a=recvonly\n"));
        // Taken once into a variable, since this batch may hold the ACK for the 200 as well as the
        // next re-INVITE, and a second call would not return them again.
        const auto out = f.sent_messages();
        const auto next = of_method(out, "INVITE");
        ASSERT_EQ(next.size(), c.waiting ? 1u : 0u) << c.name;
        if (c.waiting) {
            // The one case that leaves something waiting leaves a resume, hence sendrecv.
            EXPECT_EQ(first_direction(body_text(next[0])), Direction::SendRecv) << c.name;
        }
        EXPECT_EQ(f.agent.waiting_holds.count(f.call), 0u) << c.name;
    }
}

// Each refusal has its own error, and the three calls are set up so that only one reason applies
// to each.
TEST(Hold, RefusalsOfTheRequestItself) {
    // Nothing described yet.
    ConfirmedCall f;
    f.outgoing();
    // A hold is made by changing the direction in this end's current description. Without one
    // there is nothing to offer.
    f.record().local_description.reset();
    auto none = call::hold(f.agent, f.call, f.now());
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().holds<UaError::NoSession>());

    auto unknown = call::hold(f.agent, 4242, f.now());
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().holds<UaError::NoSuchCall>());

    // Ringing, and the far end did not allow UPDATE.
    ConfirmedCall g;
    auto [call, invite] = g.place();
    // The 183 carries a description, so the refusal below cannot come from a missing session. What
    // is missing is a method: a re-INVITE has to wait for the first INVITE to finish, and UPDATE
    // was not allowed.
    g.respond(invite, 183, "far", "", far_description(1));
    auto early = call::hold(g.agent, call, g.now());
    ASSERT_FALSE(early);
    EXPECT_TRUE(early.error().holds<UaError::CannotRenegotiate>());
}

// The counterpart of the ringing call above: with UPDATE allowed, the hold goes through before the
// call is answered, with the same direction, flag and event as a re-INVITE.
TEST(Hold, EarlyDialogWhoseFarEndAllowsUpdateHoldsByUpdate) {
    ConfirmedCall f;
    const RawMessage update = f.early_hold_by_update();
    const CallHandle call = f.call;
    EXPECT_EQ(first_direction(body_text(update)), Direction::SendOnly);
    f.respond(update, 200, "far", "", far_description(2, "a=recvonly\n"));
    EXPECT_TRUE(call::find(f.agent, call)->held_here);
    EXPECT_EQ(of_kind<ev::SessionChanged>(f.events()).size(), 1u);
}

// The 200 itself accepts the change, so the hold takes effect even if its body is useless. The far
// end's description must then stay the last one that could be read.
TEST(Hold, TwoHundredWhoseBodyDoesNotReadStillHolds) {
    ConfirmedCall f;
    f.outgoing();
    const auto remote = f.record().remote_description;
    ASSERT_TRUE(call::hold(f.agent, f.call, f.now()));
    f.respond(only_reinvite(f), 200, "far", "", "v=0\nnot a description\n");
    (void)f.sent_messages();
    const auto changed = of_kind<ev::SessionChanged>(f.events());
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_TRUE(changed[0].hold.local);
    EXPECT_TRUE(f.record().held_here);
    EXPECT_EQ(f.record().remote_description, remote);
}

// Any leftover of the ended change would block later ones, so the pending offer and the lookup
// entry must both go, while the hold flag stays as it was before the request.
TEST(Hold, OtherRefusalsEndTheChangeAndKeepTheSession) {
    ConfirmedCall f;
    f.outgoing();
    ASSERT_TRUE(call::hold(f.agent, f.call, f.now()));
    f.respond(only_reinvite(f), 488);
    (void)f.sent_messages();
    const auto failed = of_kind<ev::SessionChangeFailed>(f.events());
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].status, StatusCode{488});
    // No retry is announced for a 488. The tests below cover the 491, which does get one.
    EXPECT_FALSE(failed[0].retry_in);
    EXPECT_TRUE(failed[0].response);
    EXPECT_FALSE(f.record().pending_local_offer);
    EXPECT_FALSE(f.record().held_here);
    EXPECT_TRUE(f.agent.calls_by_session_change.empty());
}

// The retry wait of a glare: 2.1 to 4.0 s on a call this end placed, up to 2.0 s on one the far end placed.
TEST(Glare, RetryWaitsAreInTheirRangeInStepsOfTenMilliseconds) {
    for (bool placed : {true, false}) {
        ConfirmedCall f;
        if (placed) {
            f.outgoing();
        } else {
            f.incoming();
        }
        std::set<std::uint64_t> seen;
        // With 400 draws from 191 equally likely values about 167 different ones are expected, and
        // about 173 from 201. The limit of 100 below is far enough under both not to fail by
        // chance.
        for (int i = 0; i < 400; ++i) {
            const std::uint64_t ms = static_cast<std::uint64_t>(renegotiate::glare_delay(f.agent, f.call).millis());
            EXPECT_EQ(ms % 10, 0u);
            if (placed) {
                EXPECT_GE(ms, 2100u);
                EXPECT_LE(ms, 4000u);
            } else {
                // There is no lower bound here, because a wait of zero is allowed on a call the
                // far end placed.
                EXPECT_LE(ms, 2000u);
            }
            seen.insert(ms);
        }
        // Drawn, not fixed: many of the 191 or 201 values come up.
        EXPECT_GT(seen.size(), 100u) << placed;
    }
}

// Both sides of a call are run, since who placed it decides the range of the wait. The first 491
// keeps the offer pending with a retry time, the second clears both.
TEST(Glare, A491IsRetriedOnceAfterItsWaitAndASecondOneIsFinal) {
    for (bool placed : {true, false}) {
        ConfirmedCall f;
        if (placed) {
            f.outgoing();
        } else {
            f.incoming();
        }
        ASSERT_TRUE(call::hold(f.agent, f.call, f.now()));
        const RawMessage first = only_reinvite(f);
        f.respond(first, 491);
        (void)f.sent_messages();
        const auto refused = of_kind<ev::SessionChangeFailed>(f.events());
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].status, StatusCode{491});
        ASSERT_TRUE(refused[0].retry_in);
        const std::uint64_t wait = static_cast<std::uint64_t>(refused[0].retry_in->millis());
        EXPECT_EQ(wait % 10, 0u);
        EXPECT_LE(wait, placed ? 4000u : 2000u);
        if (placed) {
            EXPECT_GE(wait, 2100u);
        }
        ASSERT_TRUE(f.record().retry_at);
        // A host that sleeps until next_deadline() must wake in time for the retry. If no deadline
        // is reported, Instant::max() takes its place and the check fails.
        EXPECT_EQ(next_deadline(f.agent).value_or(Instant::max()) <= *f.record().retry_at, true);

        // Nothing before the wait is over, the same hold right at it.
        const std::uint64_t at = f.now_ms + wait;
        // A drawn wait of 0 puts the retry at the current time, and stepping to one millisecond
        // earlier would move the clock backwards.
        if (wait > 0) {
            f.advance_to(at - 1);
            EXPECT_TRUE(of_method(f.sent_messages(), "INVITE").empty());
        }
        f.advance_to(at);
        const RawMessage retry = only_reinvite(f);
        EXPECT_EQ(first_direction(body_text(retry)), Direction::SendOnly);
        // Nothing changed in between, so the refused offer goes out again under its old version. A
        // stale one is rebuilt with a higher version instead.
        EXPECT_EQ(version_of(retry), version_of(first));
        EXPECT_FALSE(f.record().retry_at);

        f.respond(retry, 491);
        (void)f.sent_messages();
        const auto final_refusal = of_kind<ev::SessionChangeFailed>(f.events());
        ASSERT_EQ(final_refusal.size(), 1u);
        EXPECT_EQ(final_refusal[0].status, StatusCode{491});
        EXPECT_FALSE(final_refusal[0].retry_in);
        EXPECT_FALSE(f.record().pending_local_offer);
        EXPECT_FALSE(f.record().retry_at);
    }
}

// When the retry falls due while the far end's offer is still undecided, sending would only cross
// it. The retry is put off by a new wait and the local offer is kept.
TEST(Glare, ARetryWaitsWhileTheFarEndsOfferIsWithTheEngine) {
    ConfirmedCall f;
    f.outgoing();
    ASSERT_TRUE(call::hold(f.agent, f.call, f.now()));
    f.respond(only_reinvite(f), 491);
    (void)f.events();
    // Copied now, because the record's own retry time is replaced when the retry is put off.
    const Instant first_retry = *f.record().retry_at;
    // The far end's own re-offer arrives meanwhile and goes to the engine.
    f.far(f.far_request("INVITE", far_description(2, "m=video 40002 RTP/AVP 31\n")));
    (void)f.sent_messages();
    ASSERT_TRUE(f.record().pending_remote_offer);
    f.advance_to(first_retry.millis());
    EXPECT_TRUE(of_method(f.sent_messages(), "INVITE").empty());
    ASSERT_TRUE(f.record().retry_at);
    // The new wait counts from the moment the old one ran out. This end placed the call, so it is
    // at least 2100 ms.
    EXPECT_GE(f.record().retry_at->millis(), first_retry.millis() + 2100);
    EXPECT_TRUE(f.record().pending_local_offer);
}

// A hold can be made afresh from whatever the description is now. A media change consists of text
// the engine supplied for the earlier state, so it is given up and reported instead.
TEST(Glare, AStaleHoldIsRebuiltAndAStaleMediaChangeFails) {
    for (bool media_change : {false, true}) {
        ConfirmedCall f;
        f.outgoing();
        if (media_change) {
            ASSERT_TRUE(renegotiate::reoffer(f.agent, f.call, ua_crlf(kOwnOffer), f.now()));
        } else {
            ASSERT_TRUE(call::hold(f.agent, f.call, f.now()));
        }
        const RawMessage first = only_reinvite(f);
        f.respond(first, 491);
        (void)f.events();
        // The far end's re-INVITE crosses and is answered here: the refused offer is now stale.
        f.far(f.far_request("INVITE", far_description(2)));
        const auto answered = of_status(f.sent_messages(), 200);
        ASSERT_EQ(answered.size(), 1u);
        ASSERT_TRUE(f.record().pending_local_offer);
        EXPECT_TRUE(f.record().pending_local_offer->stale);
        f.advance_to(f.record().retry_at->millis());
        const auto out = of_method(f.sent_messages(), "INVITE");
        const auto failed = of_kind<ev::SessionChangeFailed>(f.events());
        if (media_change) {
            EXPECT_TRUE(out.empty());
            ASSERT_EQ(failed.size(), 1u);
            // No response caused this failure, so the event has no status. That is how it differs
            // from a refusal by the far end.
            EXPECT_FALSE(failed[0].status);
            EXPECT_FALSE(f.record().pending_local_offer);
        } else {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_TRUE(failed.empty());
            EXPECT_EQ(first_direction(body_text(out[0])), Direction::SendOnly);
            // Rebuilt from the current description, above the answer just given.
            EXPECT_GT(version_of(out[0]), version_of(answered[0]));
        }
    }
}

// UPDATE takes the same path as a re-INVITE: the wait lies in the range for a call this end
// placed, and the retry is an UPDATE again.
TEST(Glare, UpdateGlareDrawsItsOwnWait) {
    ConfirmedCall f;
    const RawMessage update = f.early_hold_by_update();
    f.respond(update, 491);
    const auto refused = of_kind<ev::SessionChangeFailed>(f.events());
    ASSERT_EQ(refused.size(), 1u);
    ASSERT_TRUE(refused[0].retry_in);
    const std::uint64_t wait = static_cast<std::uint64_t>(refused[0].retry_in->millis());
    EXPECT_EQ(wait % 10, 0u);
    EXPECT_GE(wait, 2100u);
    EXPECT_LE(wait, 4000u);
    f.advance_to(f.now_ms + wait);
    EXPECT_EQ(of_method(f.sent_messages(), "UPDATE").size(), 1u);
}

// The resume was already reported as accepted when it was put aside, so an event is the only way
// left to say that it failed. The entry must be removed too, or it would stay for a call that is
// ending.
TEST(Glare, AWaitingHoldWhoseSendFailsIsReported) {
    ConfirmedCall f;
    f.outgoing();
    ASSERT_TRUE(call::hold(f.agent, f.call, f.now()));
    const RawMessage first = only_reinvite(f);
    ASSERT_TRUE(call::resume(f.agent, f.call, f.now()));
    EXPECT_EQ(f.agent.waiting_holds.count(f.call), 1u);
    // The call is being hung up when the answer comes: the waiting resume can no longer go.
    f.record().state = CallState::Terminating;
    f.respond(first, 200, "far", "", far_description(2, "a=recvonly\n"));
    (void)f.sent_messages();
    const auto events = f.events();
    const auto failed = of_kind<ev::SessionChangeFailed>(events);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_FALSE(failed[0].status);
    EXPECT_FALSE(failed[0].retry_in);
    EXPECT_EQ(f.agent.waiting_holds.count(f.call), 0u);
}

TEST(Hold, NewRecordingMetadataDuringAnExchangeIsKeptForTheNextOffer) {
    ConfirmedCall f;
    f.outgoing();
    RecordingMetadata metadata;
    metadata.sessions = {{"s1", {"a;remote=b"}, std::nullopt, std::nullopt, std::nullopt}};

    // Not a call to a recording server.
    auto plain = renegotiate::update_recording_metadata(f.agent, f.call, metadata, f.now());
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().holds<UaError::WrongState>());

    // Recording metadata being present is what marks the call as one to a recording server, so any
    // text will do here.
    f.record().recording_metadata = std::make_shared<const std::string>("old");
    ASSERT_TRUE(call::hold(f.agent, f.call, f.now()));
    const RawMessage hold = only_reinvite(f);
    auto busy = renegotiate::update_recording_metadata(f.agent, f.call, metadata, f.now());
    ASSERT_FALSE(busy);
    // The call fails and yet stores the new metadata, as the checks below show. ChangeInProgress
    // therefore means not sent yet, not discarded.
    EXPECT_TRUE(busy.error().holds<UaError::ChangeInProgress>());
    ASSERT_TRUE(f.record().recording_metadata);
    // The semicolon in the session ID has to reach the XML unchanged.
    EXPECT_NE(f.record().recording_metadata->find("<sipSessionID>a;remote=b</sipSessionID>"), std::string::npos);
    f.respond(hold, 200, "far", "", far_description(2, "a=recvonly\n"));
    (void)f.sent_messages();

    // Idle again: the metadata goes out with a re-offer that keeps the hold.
    metadata.sessions[0].sip_session_ids.push_back("c");
    ASSERT_TRUE(renegotiate::update_recording_metadata(f.agent, f.call, metadata, f.now()));
    const RawMessage reoffer = only_reinvite(f);
    EXPECT_NE(reoffer.body().find("<sipSessionID>c</sipSessionID>"), std::string_view::npos);
    // The re-offer is built for the metadata alone, so it must carry on the current sendonly. A
    // plain sendrecv would take the call off hold.
    EXPECT_NE(reoffer.body().find("a=sendonly"), std::string_view::npos);
}

}  // namespace
