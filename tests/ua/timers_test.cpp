// Session timers (RFC 4028): the interval and refresher agreed on answering,
// on the confirming 2xx and on the far end's refreshes; the refresh this end
// sends; the call the far end lets lapse.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "call/far_party.h"
#include "core/sdp/write.h"
#include "ua/call/answer.h"
#include "ua/call/hangup.h"
#include "ua/renegotiate/session.h"
#include "ua/timers.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;
using message::HeaderName;

// Stands in for the 200 when answered has none to give: a message that parses, with a status the
// tests do not look for.
RawMessage none() { return ua_message("SIP/2.0 599 None\nContent-Length: 0\n\n"); }

// An incoming call whose INVITE carries `extra`, answered with a 200; gives the call and the 200.
std::pair<CallHandle, RawMessage> answered(FarParty& f, std::string extra) {
    FarRequest invite = f.far_invite();
    invite.extra = std::move(extra);
    const auto call = f.offer_call(invite);
    EXPECT_TRUE(call);
    // EXPECT does not stop the helper, so a missing call is caught here; handle 0 and none() let
    // the test go on to its own checks.
    if (!call) return {0, none()};
    EXPECT_TRUE(call::answer(f.agent, *call, shared_text(kOwnOffer), f.now()));
    // sent_messages hands over what was sent since it was last called, so the test that follows
    // starts with the 200 already taken out.
    const auto oks = of_status(f.sent_messages(), 200);
    EXPECT_EQ(oks.size(), 1u);
    if (oks.empty()) return {*call, none()};
    return {*call, oks.front()};
}

// A placed call confirmed by a 200 carrying `extra`.
CallHandle confirmed(FarParty& f, std::string_view extra) {
    auto [call, invite] = f.place();
    // Both queues are emptied after the 200, so a test sees only later messages and events. The
    // clock does not move here, which is why deadlines on a new FarParty count from 0 ms: 90 s
    // with this end refreshing falls due at 45'000.
    f.respond(invite, 200, "far", extra, kFarOffer);
    (void)f.sent_messages();
    (void)f.events();
    return call;
}

// A request of the far end's in the dialog of the call this end placed with `invite`.
FarRequest in_placed_dialog(const RawMessage& invite, std::string method, std::uint32_t cseq, std::string branch) {
    FarRequest r;
    r.method = std::move(method);
    r.call_id = std::string(*message::header_value(invite, HeaderName::Tag::CallId));
    // From of this end's INVITE names this end, and in a request coming the other way this end is
    // To, so address and tag move over. The 5 is the length of ";tag=", and the INVITE's From must
    // have a tag for the split to work.
    const std::string from = ua_header(invite, HeaderName::Tag::From);
    r.to = from.substr(0, from.find(";tag="));
    r.to_tag = from.substr(from.find(";tag=") + 5);
    r.cseq = cseq;
    r.branch = std::move(branch);
    return r;
}

// Null both for a call that is gone and for a call without a timer. Otherwise it points into the
// call record, so it must not be used once the call has ended.
const SessionTimer* timer_of(const FarParty& f, CallHandle call) {
    const CallRecord* c = call::find(f.agent, call);
    return c && c->session_timer ? &*c->session_timer : nullptr;
}

TEST(SessionTimer, AnsweringAgreesTheIntervalAndRefresher) {
    struct Case {
        const char* name;
        std::string extra;
        std::optional<Duration> account_interval;
        std::optional<std::string> session_expires;  // in the 2xx; none: no timer at all
        std::uint64_t deadline_ms = 0;
    };
    // The interval is the smaller of the INVITE's and the account's, then raised to Min-SE: of
    // 1800 and 300 it is 300, raised to 1000. This end refreshes at half of that, so at 500'000
    // ms. When the far end refreshes, it is given the interval less 32 s: 1200 - 32 = 1168 s.
    // Without the timer option tag in Supported there is no timer, whatever else the INVITE says.
    const Case cases[] = {
        {"the far end asks and refreshes", "Supported: timer\nSession-Expires: 1200;refresher=uac\n",
         Duration::from_secs(1800), "1200;refresher=uac", 1168'000},
        {"the account's interval when the INVITE names none", "Supported: timer\n", Duration::from_secs(1800),
         "1800;refresher=uas", 900'000},
        {"the smaller of the two, this end refreshing when unstated", "Supported: timer\nSession-Expires: 2400\n",
         Duration::from_secs(1800), "1800;refresher=uas", 900'000},
        {"a refresher named uas is this end", "Supported: timer\nSession-Expires: 1200;REFRESHER=UAS\n",
         Duration::from_secs(1800), "1200;refresher=uas", 600'000},
        {"an account without a timer takes the INVITE's", "Supported: timer\nSession-Expires: 1200\n", std::nullopt,
         "1200;refresher=uas", 600'000},
        // RFC 4028 section 9: never below the INVITE's Min-SE.
        {"the smaller of the two raised to the INVITE's Min-SE", "Supported: timer\nSession-Expires: 1800\nMin-SE: 1000\n",
         Duration::from_secs(300), "1000;refresher=uas", 500'000},
        {"the account's interval raised to the INVITE's Min-SE", "Supported: timer\nMin-SE: 600\n",
         Duration::from_secs(300), "600;refresher=uas", 300'000},
        {"neither asks", "Supported: timer\n", std::nullopt, std::nullopt},
        {"no timer option tag", "Session-Expires: 1200;refresher=uac\n", Duration::from_secs(1800), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FarParty f;
        // An empty value means the account brings no interval of its own; one named by the INVITE
        // is still taken.
        f.agent.accounts.at(f.account).session_interval = c.account_interval;
        auto [call, ok] = answered(f, c.extra);
        const auto written = message::header_value(ok, HeaderName::Tag::SessionExpires);
        EXPECT_EQ(written ? std::optional<std::string>(std::string(*written)) : std::nullopt, c.session_expires);
        const SessionTimer* timer = timer_of(f, call);
        ASSERT_EQ(timer != nullptr, c.session_expires.has_value());
        if (!timer) {
            // A call without a timer must leave nothing in the deadline index either.
            EXPECT_FALSE(timers::next_deadline(f.agent));
            continue;
        }
        // The INVITE's Min-SE raises the interval but is not stored here: the minimum stays 90
        // even in the cases with Min-SE 1000 and 600.
        EXPECT_EQ(timer->minimum, 90u);
        EXPECT_EQ(timer->deadline, ua_ms(c.deadline_ms));
        // The agent's next deadline is looked up apart from the call's timer, so both are checked;
        // if they drifted apart, the expiry would come at the wrong time.
        EXPECT_EQ(timers::next_deadline(f.agent), ua_ms(c.deadline_ms));
    }
}

// A 2xx that leaves the refreshes to the request's UAC must make it read the
// Session-Expires (RFC 4028 section 9): it requires timer.
TEST(SessionTimer, A2xxThatLeavesTheRefreshesToTheUacRequiresTimer) {
    struct Case {
        const char* name;
        std::string extra;
        std::string session_expires;
        bool required;
    };
    const Case cases[] = {
        {"the far end refreshes", "Supported: timer\nSession-Expires: 1200;refresher=uac\n", "1200;refresher=uac", true},
        {"this end refreshes", "Supported: timer\nSession-Expires: 1200\n", "1200;refresher=uas", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FarParty f;
        // The account keeps its own 1800 s, so the 1200 s of the INVITE is the smaller value and
        // is the one agreed.
        auto [call, ok] = answered(f, c.extra);
        EXPECT_EQ(ua_header(ok, HeaderName::Tag::SessionExpires), c.session_expires);
        // An absent field reads as empty text, which is how the second case shows that Require was
        // left out.
        EXPECT_EQ(ua_header(ok, HeaderName::Tag::Require), c.required ? "timer" : "");
        ASSERT_TRUE(f.send(f.in_dialog(ok, "ACK", 1, "z9hG4bKack1")));
        // The far end's refresh by UPDATE is answered the same way.
        FarRequest update = f.in_dialog(ok, "UPDATE", 2, "z9hG4bKupd2");
        update.extra = "Supported: timer\n" + c.extra.substr(c.extra.find("Session-Expires"));
        ASSERT_TRUE(f.send(update));
        const auto oks = of_status(f.sent_messages(), 200);
        ASSERT_EQ(oks.size(), 1u);
        EXPECT_EQ(ua_header(oks[0], HeaderName::Tag::SessionExpires), c.session_expires);
        EXPECT_EQ(ua_header(oks[0], HeaderName::Tag::Require), c.required ? "timer" : "");
        EXPECT_NE(call::find(f.agent, call), nullptr);
    }
}

TEST(SessionTimer, AFarEndThatDoesNotRefreshGetsByeAndTheCallExpires) {
    FarParty f;
    auto [call, ok] = answered(f, "Supported: timer\nSession-Expires: 1200;refresher=uac\n");
    ASSERT_TRUE(f.send(f.in_dialog(ok, "ACK", 1, "z9hG4bKack1")));
    (void)f.events();
    // 1200 s less 32 s is 1168 s. One millisecond before that the call must still be untouched.
    f.advance_to(1167'999);
    EXPECT_TRUE(of_method(f.sent_messages(), "BYE").empty());
    EXPECT_NE(call::find(f.agent, call), nullptr);

    f.advance_to(1168'000);
    // The BYE, the event and the removal of the record belong to one step: the call is gone
    // although the BYE has not been answered.
    EXPECT_EQ(of_method(f.sent_messages(), "BYE").size(), 1u);
    const auto ended = of_kind<ev::CallEnded>(f.events());
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].call, call);
    EXPECT_EQ(ended[0].reason, CallEndCause::Expired);
    // The clock ended this call and not a response, so there is neither a status nor a cause to
    // report.
    EXPECT_FALSE(ended[0].status);
    EXPECT_TRUE(ended[0].causes.empty());
    EXPECT_EQ(call::find(f.agent, call), nullptr);
    EXPECT_FALSE(timers::next_deadline(f.agent));
}

TEST(SessionTimer, TheConfirming2xxSettlesThePlacedCallsTimer) {
    struct Case {
        const char* name;
        std::string extra;
        // What the account's INVITEs ask for; its session interval stays 1800 s.
        std::optional<std::uint32_t> ask;
        std::optional<std::uint64_t> interval;
        bool here = false;
        std::uint64_t deadline_ms = 0;
    };
    // This end sent the INVITE, so uac names this end and uas the far end. A refreshing far end
    // gets the interval less a third when that is under 32 s: 90 - 30 = 60 s. This end refreshes
    // at half, 45 s. Values below 90 are raised first, so 1 s with the far end refreshing also
    // gives 60 s.
    const Case cases[] = {
        {"this end named as refresher", "Session-Expires: 90;refresher=uac\n", std::nullopt, 90, true, 45'000},
        {"the far end named as refresher", "Session-Expires: 90;refresher=uas\n", std::nullopt, 90, false, 60'000},
        {"no refresher named: this end", "Session-Expires: 1800\n", std::nullopt, 1800, true, 900'000},
        // A far end saying 30, 1 or 0 would have refreshes fall due at once: raised to 90 s.
        {"30 s is raised to the floor", "Session-Expires: 30\n", std::nullopt, 90, true, 45'000},
        {"0 s is raised to the floor", "Session-Expires: 0\n", std::nullopt, 90, true, 45'000},
        {"1 s with the far end refreshing", "Session-Expires: 1;refresher=uas\n", std::nullopt, 90, false, 60'000},
        // What the INVITE asked, not the interval the account accepts from callers.
        {"none in the 2xx: what the INVITE asked", "", 1200, 1200, true, 600'000},
        {"none asked, none given", "", std::nullopt, std::nullopt},
        {"unreadable value", "Session-Expires: soon\n", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FarParty f;
        // Has to be set before the call is placed, because a 2xx without Session-Expires is
        // settled by what the INVITE asked for.
        f.agent.accounts.at(f.account).timer_request = c.ask;
        const CallHandle call = confirmed(f, c.extra);
        const SessionTimer* timer = timer_of(f, call);
        ASSERT_EQ(timer != nullptr, c.interval.has_value());
        if (!timer) continue;
        EXPECT_EQ(timer->interval, *c.interval);
        EXPECT_EQ(timer->refresher_here, c.here);
        EXPECT_EQ(timer->deadline, ua_ms(c.deadline_ms));
    }
}

TEST(SessionTimer, ThisEndRefreshesByReinviteWithTheSameDescription) {
    FarParty f;
    const CallHandle call = confirmed(f, "Session-Expires: 90;refresher=uac\n");
    // Kept from before the refresh, so that the body sent later can be compared with it, session
    // version included.
    const auto before = call::find(f.agent, call)->local_description;
    ASSERT_TRUE(before);
    // Half of 90 s is 45 s; a millisecond earlier nothing may be sent.
    f.advance_to(44'999);
    EXPECT_TRUE(of_method(f.sent_messages(), "INVITE").empty());

    f.advance_to(45'000);
    const auto invites = of_method(f.sent_messages(), "INVITE");
    ASSERT_EQ(invites.size(), 1u);
    const RawMessage& refresh = invites[0];
    EXPECT_EQ(ua_header(refresh, HeaderName::Tag::Supported), "timer, replaces");
    EXPECT_EQ(ua_header(refresh, HeaderName::Tag::SessionExpires), "90;refresher=uac");
    // The timer's minimum is the plain floor of 90 s here, and that goes unwritten.
    EXPECT_FALSE(message::header_value(refresh, HeaderName::Tag::MinSe));
    EXPECT_FALSE(ua_header(refresh, HeaderName::Tag::Contact).empty());
    EXPECT_EQ(ua_header(refresh, HeaderName::Tag::ContentType), "application/sdp");
    EXPECT_EQ(std::string(refresh.body()), sdp::to_text(*before)) << "the session version must not move";

    const CallRecord* c = call::find(f.agent, call);
    ASSERT_TRUE(c->pending_local_offer);
    EXPECT_EQ(c->pending_local_offer->kind, 2);
    EXPECT_FALSE(c->pending_local_offer->retried);
    ASSERT_TRUE(c->pending_local_offer->transaction);
    // The index is keyed by transaction, so it has to hold the very transaction that the pending
    // offer names.
    EXPECT_EQ(f.agent.calls_by_session_change.count(*c->pending_local_offer->transaction), 1u);
    // Sending the refresh already arms the next one, without waiting for the answer: 45 s plus
    // half of 90 s makes 90 s.
    EXPECT_EQ(c->session_timer->deadline, ua_ms(90'000));
    EXPECT_TRUE(of_kind<ev::CallEnded>(f.events()).empty()) << "a refresh never ends the call";
}

TEST(SessionTimer, AFarEndThatAllowsUpdateIsRefreshedByABodilessUpdate) {
    FarParty f;
    // Gives the account an instance id, so that a Supported field without gruu in the UPDATE below
    // means something.
    f.agent.accounts.at(f.account).instance_id = "urn:uuid:00000000-0000-0000-0000-000000000001";
    f.agent.accounts.at(f.account).has_instance = true;
    // UPDATE in the Allow field of the confirming 2xx decides the method; without that field the
    // test above saw a re-INVITE.
    const CallHandle call = confirmed(f, "Allow: INVITE, ACK, BYE, UPDATE\nSession-Expires: 90;refresher=uac\n");
    f.advance_to(45'000);
    const auto out = f.sent_messages();
    EXPECT_TRUE(of_method(out, "INVITE").empty());
    const auto updates = of_method(out, "UPDATE");
    ASSERT_EQ(updates.size(), 1u);
    // gruu joins only a re-INVITE's Supported.
    EXPECT_EQ(ua_header(updates[0], HeaderName::Tag::Supported), "timer, replaces");
    EXPECT_EQ(updates[0].body_length(), 0u);
    const CallRecord* c = call::find(f.agent, call);
    ASSERT_TRUE(c->pending_local_offer);
    // With no body there is no description to keep, but the exchange is still recorded as pending.
    EXPECT_FALSE(c->pending_local_offer->description);
    EXPECT_EQ(c->pending_local_offer->kind, 2);
}

TEST(SessionTimer, ARefreshDueDuringAnOpenExchangeIsPutOffByQuarters) {
    FarParty f;
    const CallHandle call = confirmed(f, "Session-Expires: 90;refresher=uac\n");
    // The far end's offer was answered and its ACK has not come yet.
    call::find(f.agent, call)->offer_awaits_ack = true;
    // A refresh that cannot go is tried again a quarter of the interval later: 90 / 4 = 22.5 s, so
    // 45'000, 67'500, 90'000 and then 112'500. The call stays up although more than the interval
    // passes without a refresh.
    for (const std::uint64_t at : {45'000u, 67'500u, 90'000u}) {
        f.advance_to(at);
        EXPECT_TRUE(f.sent_messages().empty()) << at;
        ASSERT_NE(call::find(f.agent, call), nullptr);
        EXPECT_EQ(call::find(f.agent, call)->session_timer->deadline, ua_ms(at + 22'500)) << at;
    }
    call::find(f.agent, call)->offer_awaits_ack = false;
    f.advance_to(112'500);
    EXPECT_EQ(of_method(f.sent_messages(), "INVITE").size(), 1u);
    // Once the refresh has gone out, half the interval applies again, which makes 157'500 ms.
    EXPECT_EQ(call::find(f.agent, call)->session_timer->deadline, ua_ms(112'500 + 45'000));
}

TEST(SessionTimer, ARetriedRefreshIsMarkedAndAnUnconfirmedCallWaits) {
    FarParty f;
    const CallHandle call = confirmed(f, "Session-Expires: 90;refresher=uac\n");
    // Called directly, ahead of the deadline; the third argument is what ends up as the retried
    // mark on the pending offer.
    ASSERT_TRUE(timers::on_expiry(f.agent, call, true, f.now()));
    EXPECT_TRUE(call::find(f.agent, call)->pending_local_offer->retried);
    (void)f.sent_messages();

    // A second refresh while the first is unanswered does not go.
    const auto busy = timers::on_expiry(f.agent, call, false, f.now());
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().holds<UaError::ChangeInProgress>());
    EXPECT_TRUE(f.sent_messages().empty());

    auto [ringing, invite] = f.place();
    // A call that is still ringing has no agreed timer, so one is set by hand, due at half of 100
    // s. The refused refresh then moves the deadline to a quarter, 25 s from now.
    timers::set(f.agent, ringing, 100, true, f.now());
    const auto early = timers::on_expiry(f.agent, ringing, false, f.now());
    ASSERT_FALSE(early);
    EXPECT_TRUE(early.error().holds<UaError::CannotRenegotiate>());
    EXPECT_EQ(call::find(f.agent, ringing)->session_timer->deadline, f.now().saturating_add(Duration::from_secs(25)));
    EXPECT_TRUE(timers::on_expiry(f.agent, 999, false, f.now()).error().holds<UaError::NoSuchCall>());
}

TEST(SessionTimer, TheFarEndsRefreshesReArmTheTimer) {
    FarParty f;
    const CallHandle call = confirmed(f, "Session-Expires: 1800;refresher=uas\n");
    // Moves the clock off zero, so that the new deadlines are seen to count from the refresh and
    // not from the confirming 2xx.
    f.now_ms = 10'000;
    struct Case {
        const char* name;
        std::string extra;
        std::uint64_t interval;
        bool here;
        std::uint64_t deadline_ms;
    };
    // The order matters: the cases run on one call, and each starts from the timer the one before
    // left. The first names no refresher, so the far end stays it; the third keeps the 600 s and
    // the refresher of the second. The deadlines follow the usual rule: 90 - 30 = 60 s, 600 / 2 =
    // 300 s and 600 - 32 = 568 s.
    const Case cases[] = {
        {"60 s is raised to 90 s", "Session-Expires: 60\n", 90, false, 10'000 + 60'000},
        // The roles are the request's: the far end sent it, so uas is this end.
        {"uas names this end", "Session-Expires: 600;refresher=uas\n", 600, true, 10'000 + 300'000},
        {"none keeps the interval and refresher", "", 600, true, 10'000 + 300'000},
        {"uac hands it back", "Session-Expires: 600;refresher=uac\n", 600, false, 10'000 + 600'000 - 32'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The request goes straight to the timer code, so it needs no dialog fields.
        const RawMessage update = ua_message("UPDATE sip:alice@192.0.2.1 SIP/2.0\nCSeq: 5 UPDATE\n" + c.extra +
                                             "Content-Length: 0\n\n");
        timers::on_incoming_refresh(f.agent, call, update, f.now());
        const SessionTimer* timer = timer_of(f, call);
        ASSERT_TRUE(timer);
        EXPECT_EQ(timer->interval, c.interval);
        EXPECT_EQ(timer->refresher_here, c.here);
        EXPECT_EQ(timer->deadline, ua_ms(c.deadline_ms));
        EXPECT_EQ(timers::next_deadline(f.agent), ua_ms(c.deadline_ms)) << "the index follows the timer";
        // The text uses the roles of a request from the far end, so this end is uas. On the 2xx to
        // this end's own INVITE it was uac.
        EXPECT_EQ(timers::refresher_of(f.agent, call),
                  fmt::format("{};refresher={}", c.interval, c.here ? "uas" : "uac"));
    }

    // A call without a timer takes none from a refresh.
    const CallHandle plain = confirmed(f, "");
    // Session-Expires alone must not start a timer on a call that was confirmed without one.
    timers::on_incoming_refresh(f.agent, plain,
                                ua_message("UPDATE sip:a@b SIP/2.0\nSession-Expires: 600\nContent-Length: 0\n\n"),
                                f.now());
    EXPECT_EQ(timer_of(f, plain), nullptr);
    EXPECT_FALSE(timers::refresher_of(f.agent, plain));
}

TEST(SessionTimer, AFarEndUpdateReArmsAndIsAnsweredWithTheInterval) {
    FarParty f;
    auto [call, invite] = f.place();
    f.respond(invite, 200, "far", "Session-Expires: 1800;refresher=uas\n", kFarOffer);
    (void)f.sent_messages();
    (void)f.events();
    // Far from zero, so a deadline still counted from the confirming 2xx would show.
    f.now_ms = 100'000;
    // The far end's UPDATE in the dialog of the call this end placed.
    FarRequest update;
    update.method = "UPDATE";
    update.call_id = std::string(*message::header_value(invite, HeaderName::Tag::CallId));
    const std::string from = ua_header(invite, HeaderName::Tag::From);
    // Same turn of From into To as in in_placed_dialog; the far end's own tag has to be the one
    // its 200 gave.
    update.to = from.substr(0, from.find(";tag="));
    update.to_tag = from.substr(from.find(";tag=") + 5);
    update.from_tag = "far";
    update.cseq = 7;
    update.branch = "z9hG4bKupd1";
    // There is no Supported field here, and the 200 still names the interval. The 60 s asked for
    // is raised to 90 s.
    update.extra = "Contact: <sip:bob@198.51.100.7:5060>\nSession-Expires: 60\n";
    ASSERT_TRUE(f.send(update));
    const auto oks = of_status(f.sent_messages(), 200);
    ASSERT_EQ(oks.size(), 1u);
    // The far end refreshes and is the UAC of its UPDATE.
    EXPECT_EQ(ua_header(oks[0], HeaderName::Tag::SessionExpires), "90;refresher=uac");
    EXPECT_EQ(timer_of(f, call)->interval, 90u);
    // The far end gets 90 s less a third, 60 s, counted from the UPDATE at 100 s.
    EXPECT_EQ(timer_of(f, call)->deadline, ua_ms(100'000 + 60'000));
}

// In a request of the dialog, uac is the request's sender and uas its
// receiver (RFC 4028 sections 3 and 7.4), whoever placed the call: a far end
// that keeps this end as refresher must not leave the session without one.
TEST(SessionTimer, TheRefresherOfARequestInTheDialogIsNamedByItsOwnRoles) {
    struct Case {
        const char* name;
        std::string settled;  // the confirming 2xx's Session-Expires
        std::string asked;    // the far end's UPDATE's
        bool here;
        std::string answered;  // the 200 to the UPDATE
    };
    // The settled value is written in the roles of this end's INVITE, where uac is this end; the
    // asked and answered values use those of the UPDATE, where uac is the far end. So in the first
    // case the word turns from uac to uas while the refresher stays the same.
    const Case cases[] = {
        {"the far end keeps this end refreshing", "1800;refresher=uac", "1800;refresher=uas", true,
         "1800;refresher=uas"},
        {"the far end keeps refreshing itself", "1800;refresher=uas", "1800;refresher=uac", false,
         "1800;refresher=uac"},
        {"the far end takes the refreshes over", "1800;refresher=uac", "1800;refresher=uac", false,
         "1800;refresher=uac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FarParty f;
        auto [call, invite] = f.place();
        f.respond(invite, 200, "far", "Session-Expires: " + c.settled + "\n", kFarOffer);
        (void)f.sent_messages();
        (void)f.events();
        FarRequest update = in_placed_dialog(invite, "UPDATE", 7, "z9hG4bKupd7");
        update.extra = "Contact: <sip:bob@198.51.100.7:5060>\nSupported: timer\nSession-Expires: " + c.asked + "\n";
        ASSERT_TRUE(f.send(update));
        const auto oks = of_status(f.sent_messages(), 200);
        ASSERT_EQ(oks.size(), 1u);
        EXPECT_EQ(ua_header(oks[0], HeaderName::Tag::SessionExpires), c.answered);
        ASSERT_TRUE(timer_of(f, call));
        EXPECT_EQ(timer_of(f, call)->refresher_here, c.here);
        // Half the interval on: this end refreshes when it is the refresher and never ends the call then.
        f.advance_to(900'000);
        const auto out = f.sent_messages();
        // 900 s is half of 1800 s. A far end that refreshes has until 1800 - 32 = 1768 s, so no
        // BYE is due yet in either role.
        EXPECT_EQ(of_method(out, "INVITE").size(), c.here ? 1u : 0u);
        EXPECT_TRUE(of_method(out, "BYE").empty());
    }

    // This end refreshing a call the far end placed names itself uac in its refresh.
    FarParty f;
    auto [call, ok] = answered(f, "Supported: timer\nSession-Expires: 1800\n");
    EXPECT_EQ(ua_header(ok, HeaderName::Tag::SessionExpires), "1800;refresher=uas");
    ASSERT_TRUE(f.send(f.in_dialog(ok, "ACK", 1, "z9hG4bKack1")));
    f.advance_to(900'000);
    const auto refreshes = of_method(f.sent_messages(), "INVITE");
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(ua_header(refreshes[0], HeaderName::Tag::SessionExpires), "1800;refresher=uac");
    EXPECT_NE(call::find(f.agent, call), nullptr);
}

// Only a 2xx to a refresh changes the session timer (RFC 4028 section 10): a
// far-end re-INVITE or UPDATE this end refuses leaves interval, refresher and
// deadline as they were.
TEST(SessionTimer, ARefusedFarEndRequestLeavesTheTimerAsItWas) {
    // The added video line makes the re-INVITE raise a Reoffer event, which gives the application
    // something to refuse.
    const std::string video = std::string(kFarOffer) + "m=video 40002 RTP/AVP 96\na=rtpmap:96 H264/90000\n";
    struct Case {
        const char* name;
        std::string method;
        std::string body;  // application/sdp when not empty
        bool crossing;     // this end's own offer waits for its ACK
        bool application_refuses;
        std::uint16_t status;
    };
    // The refusals come from different places: an exchange still open gives 491, a body that does
    // not read gives 488, and so does the application. The last case is the control: the same
    // Session-Expires, once accepted, does change the timer.
    const Case cases[] = {
        {"crossing this end's offer", "INVITE", std::string(kFarOffer), true, false, 491},
        {"an offer that does not read", "UPDATE", "v=x\n", false, false, 488},
        {"refused by the application", "INVITE", video, false, true, 488},
        {"taken", "UPDATE", "", false, false, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FarParty f;
        auto [call, invite] = f.place();
        f.respond(invite, 200, "far", "Session-Expires: 1800;refresher=uac\n", kFarOffer);
        (void)f.sent_messages();
        (void)f.events();
        call::find(f.agent, call)->offer_awaits_ack = c.crossing;
        f.now_ms = 100'000;
        FarRequest request = in_placed_dialog(invite, c.method, 7, "z9hG4bKref7");
        // Differs from the settled timer in interval and refresher, and so in the deadline as
        // well, so a refused request that still got through to one of them would show.
        request.extra = "Contact: <sip:bob@198.51.100.7:5060>\nSupported: timer\nSession-Expires: 90;refresher=uac\n";
        if (!c.body.empty()) request.extra += "Content-Type: application/sdp\n";
        request.body = ua_crlf(c.body);
        ASSERT_TRUE(f.send(request));
        if (c.application_refuses) {
            ASSERT_EQ(of_kind<ev::Reoffer>(f.events()).size(), 1u);
            // The offer stays open until the application decides; the 488 expected below is the
            // answer given here.
            ASSERT_TRUE(call::reject_session(f.agent, call, 488, f.now()));
        }
        EXPECT_EQ(of_status(f.sent_messages(), c.status).size(), 1u);
        const SessionTimer* timer = timer_of(f, call);
        ASSERT_TRUE(timer);
        if (c.status == 200) {
            EXPECT_EQ(timer->interval, 90u);
            EXPECT_FALSE(timer->refresher_here);
            // Counted from the request at 100 s: 90 s less a third.
            EXPECT_EQ(timer->deadline, ua_ms(100'000 + 60'000));
        } else {
            EXPECT_EQ(timer->interval, 1800u);
            EXPECT_TRUE(timer->refresher_here);
            // Half of 1800 s from the confirming 2xx at 0 ms; the refused request at 100 s must
            // not have moved it.
            EXPECT_EQ(timer->deadline, ua_ms(900'000));
        }
    }
}

// The 2xx to this end's refresh settles the session interval and refresher
// (RFC 4028 section 7.2): a far end that shortens the interval is refreshed
// in time, not at half the interval asked for.
TEST(SessionTimer, TheAnswerToThisEndsRefreshSettlesTheInterval) {
    FarParty f;
    const CallHandle call = confirmed(f, "Session-Expires: 1800;refresher=uac\n");
    f.advance_to(900'000);
    const auto refreshes = of_method(f.sent_messages(), "INVITE");
    ASSERT_EQ(refreshes.size(), 1u);
    // This end sent the re-INVITE, so uac still names it. The deadline restarts from this 2xx at
    // 900 s, and half of the new 900 s puts the next refresh at 1350 s. With the old interval it
    // would go at 1800 s, after the far end's limit of 900 + 868 = 1768 s.
    f.respond(refreshes[0], 200, "", "Session-Expires: 900;refresher=uac\n", kFarOffer);
    const SessionTimer* timer = timer_of(f, call);
    ASSERT_TRUE(timer);
    EXPECT_EQ(timer->interval, 900u);
    EXPECT_TRUE(timer->refresher_here);
    // The far end ends the call at 900 s less 32 s from its 2xx; the next refresh goes at 450 s.
    f.advance_to(900'000 + 450'000);
    EXPECT_EQ(of_method(f.sent_messages(), "INVITE").size(), 1u);
    EXPECT_NE(call::find(f.agent, call), nullptr);
}

TEST(SessionTimer, DeadlinesAreExactToTheNanosecond) {
    struct Case {
        std::uint64_t interval;
        bool here;
        std::uint64_t after_ns;
    };
    // A refreshing far end is allowed the interval less 32 s or less a third, whichever takes off
    // less; the two meet at 96 s. For 1 s the third is rounded down to 333'333'333 ns, which
    // leaves 666'666'667.
    const Case cases[] = {
        {90, true, 45'000'000'000},      {90, false, 60'000'000'000},     {1800, true, 900'000'000'000},
        {1800, false, 1768'000'000'000}, {1, false, 666'666'667},          {1, true, 500'000'000},
    };
    for (const Case& c : cases) {
        FarParty f;
        const CallHandle call = confirmed(f, "");
        // The interval is taken as given: 1 s is not raised to 90 s here, unlike a value that
        // comes from the far end's header field.
        timers::set(f.agent, call, c.interval, c.here, f.now());
        EXPECT_EQ(timer_of(f, call)->deadline, Instant::from_nanos(c.after_ns)) << c.interval << " " << c.here;
    }
}

TEST(SessionTimer, RequestFieldsNameTheRefresherOnlyOnceADialogSettledIt) {
    FarParty f;
    using Fields = std::vector<HeaderField>;
    // Handle 77 belongs to no call, so there is no settled refresher to name; without an interval
    // only Supported is left.
    EXPECT_EQ(timers::session_expires_value(f.agent, 77, std::nullopt), (Fields{{"Supported", "timer, replaces"}}));
    EXPECT_EQ(timers::session_expires_value(f.agent, 77, 1800),
              (Fields{{"Supported", "timer, replaces"}, {"Session-Expires", "1800"}}));
    EXPECT_FALSE(timers::refresher_of(f.agent, 77));

    const CallHandle call = confirmed(f, "Session-Expires: 1800;refresher=uac\n");
    EXPECT_EQ(timers::session_expires_value(f.agent, call, 1800),
              (Fields{{"Supported", "timer, replaces"}, {"Session-Expires", "1800;refresher=uac"}}));
    // Changes the record directly to reach the other role: the fields are for a request of this
    // end, so a refreshing far end is uas.
    call::find(f.agent, call)->session_timer->refresher_here = false;
    // One above the floor of 90 is enough for Min-SE to be written; at 90, in the check before, it
    // was left out.
    call::find(f.agent, call)->session_timer->minimum = 91;
    EXPECT_EQ(timers::session_expires_value(f.agent, call, 1800),
              (Fields{{"Supported", "timer, replaces"}, {"Session-Expires", "1800;refresher=uas"}, {"Min-SE", "91"}}));
}

TEST(SessionTimer, AnEndedCallLeavesNoDeadline) {
    FarParty f;
    const CallHandle call = confirmed(f, "Session-Expires: 1800\n");
    // Makes sure there is a deadline first, so that its absence at the end proves it was removed.
    ASSERT_TRUE(timers::next_deadline(f.agent));
    ASSERT_TRUE(call::hangup(f.agent, call, f.now()));
    // With the BYE answered, the record and its entry in the deadline index have to go together; a
    // leftover entry would fall due for a call that no longer exists.
    f.respond(of_method(f.sent_messages(), "BYE").at(0), 200);
    EXPECT_EQ(call::find(f.agent, call), nullptr);
    EXPECT_FALSE(timers::next_deadline(f.agent));
}

}  // namespace
