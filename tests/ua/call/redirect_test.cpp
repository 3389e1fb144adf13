// A failed INVITE sent again for the same call: to the targets of a 3xx in
// q order, on to the next target when one fails, and once with a longer
// session interval after a 422.

#include <gtest/gtest.h>

#include <memory>

#include "../call_harness.h"
#include "core/auth/digest.h"
#include "ua/call/redirect.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;
namespace event = endpoint::event;

// One placed call and the INVITE now awaiting its final response. fail() writes the response from
// invite, and follow() swaps invite for the one just sent, so the tests alternate the two: each
// failure belongs to the transaction that the call is currently waiting on.
struct Redirected {
    CallerAgent ua;
    CallHandle call = 0;
    RawMessage invite = ua_message("SIP/2.0 599 None\nContent-Length: 0\n\n");

    // follow_redirects has to be set on the request before the call is placed. The call record
    // keeps that request as place_request, and the redirect code works on the record later,
    // without seeing r.
    explicit Redirected(bool follow = true, std::string_view target = "sip:bob@example.com") {
        PlaceRequest r = ua.request(target);
        r.follow_redirects = follow;
        auto placed = ua.place(r);
        call = placed.first;
        invite = placed.second;
    }
    // The failure of the INVITE in flight, from the far end's final response.
    event::Failed fail(std::uint16_t status, std::string_view extra = "") {
        // answer_endpoint gives the response to the endpoint and returns its events here, so the
        // agent does not act on the failure by itself. The test decides when redirect::follow
        // runs.
        const auto failed = first_of<event::Failed>(ua.answer_endpoint(invite, status, "far", extra));
        EXPECT_TRUE(failed.has_value()) << status;
        return failed.value_or(event::Failed{});
    }
    // Follows the failure; on success the new INVITE becomes the one in flight.
    bool follow(const event::Failed& failed) {
        const bool sent = redirect::follow(ua.agent, call, failed, ua.now());
        auto out = requests_named(ua.sent_messages(), "INVITE");
        // Checks both directions at once: a followed failure sends exactly one INVITE, and a
        // refused one sends none. This is why a test that expects false from follow() needs no
        // separate check of the output.
        EXPECT_EQ(out.size(), sent ? 1U : 0U);
        // After a refusal invite stays the failed one, since no newer request exists to answer.
        if (!out.empty()) invite = out.front();
        return sent;
    }
};

TEST(Redirects, TargetsAreTriedBestQFirstEqualQInOrder) {
    Redirected r;
    const std::string first_call_id = field(r.invite, "Call-ID");
    // The Contact without a q value goes ahead of the two at 0.5, and those two keep their order
    // in the header. The order tried is therefore full, half1, half2, though half1 is listed
    // first.
    ASSERT_TRUE(r.follow(r.fail(302,
                                "Contact: <sip:half1@example.com>;q=0.5, <sip:full@example.com>, "
                                "<sip:half2@example.com>;q=0.5\n")));
    EXPECT_EQ(r.invite.request_uri_text(), "sip:full@example.com");
    // The Request-URI moves to the new target, but To still names the address first called and has
    // no tag, because the new INVITE is again outside any dialog.
    EXPECT_EQ(field(r.invite, "To"), "<sip:bob@example.com>");
    EXPECT_EQ(field(r.invite, "CSeq"), "2 INVITE");
    EXPECT_EQ(field(r.invite, "Call-ID"), first_call_id);
    const CallRecord& c = r.ua.agent.calls.at(r.call);
    EXPECT_EQ(c.state, CallState::Calling);
    // The record's invite_transaction and the calls_by_invite table must name the same
    // transaction. A size of one shows that the failed transaction's entry was removed when the
    // new one was added.
    ASSERT_TRUE(c.invite_transaction);
    EXPECT_EQ(r.ua.agent.calls_by_invite.at(*c.invite_transaction), r.call);
    EXPECT_EQ(r.ua.agent.calls_by_invite.size(), 1U);

    // A target that fails with 486 leads to the next one.
    ASSERT_TRUE(r.follow(r.fail(486)));
    EXPECT_EQ(r.invite.request_uri_text(), "sip:half1@example.com");
    EXPECT_EQ(field(r.invite, "CSeq"), "3 INVITE");
    ASSERT_TRUE(r.follow(r.fail(408)));
    EXPECT_EQ(r.invite.request_uri_text(), "sip:half2@example.com");
    // All three contacts have failed by now, so there is no target left and the failure stands.
    EXPECT_FALSE(r.follow(r.fail(486)));
    ASSERT_TRUE(r.ua.agent.calls.at(r.call).redirection);
    // The placed target counts as tried too: bob, full, half1 and half2 make four.
    EXPECT_EQ(r.ua.agent.calls.at(r.call).redirection->tried.size(), 4U);
}

TEST(Redirects, ContactsAreCleanedAndFilteredBeforeTheyAreTried) {
    Redirected r;
    ASSERT_TRUE(r.follow(r.fail(
        302,
        "Contact: tel:+15551234, <sip:bob@example.com>, <sip:x@example.com;method=INVITE;transport=tcp?Subject=hi>, "
        "<sip:x@example.com;transport=tcp>\n")));
    // tel: is no SIP target, the placed target was tried already, and the
    // duplicate after cleaning is dropped.
    EXPECT_EQ(r.invite.request_uri_text(), "sip:x@example.com;transport=tcp");
    // An empty list shows that the other contacts were dropped at once; a duplicate left here
    // would be tried after the next failure.
    EXPECT_TRUE(r.ua.agent.calls.at(r.call).redirection->pending.empty());
}

// Each case must leave the call as it was: no INVITE goes out and the failed transaction keeps its
// table entry, so the caller of redirect::follow can still find the call by it.
TEST(Redirects, RefusedOrUnusableRedirectionsAreNotFollowed) {
    struct Case {
        const char* name;
        std::uint16_t status;
        std::string contact;
        bool follow_redirects;
        std::string target;
    };
    const std::string elsewhere = "Contact: <sip:other@example.com>\n";
    const std::vector<Case> cases = {
        {"380 names services", 380, elsewhere, true, "sip:bob@example.com"},
        {"603 is final", 603, elsewhere, true, "sip:bob@example.com"},
        {"305 names a proxy", 305, elsewhere, true, "sip:bob@example.com"},
        {"only the target already tried", 302, "Contact: <sip:bob@example.com>\n", true, "sip:bob@example.com"},
        {"no Contact", 302, "", true, "sip:bob@example.com"},
        {"following switched off", 302, elsewhere, false, "sip:bob@example.com"},
    };
    for (const auto& c : cases) {
        Redirected r(c.follow_redirects, c.target);
        EXPECT_FALSE(r.follow(r.fail(c.status, c.contact))) << c.name;
        // The entry still present is that of the failed INVITE. Were it removed on a refusal, the
        // count would be zero.
        EXPECT_EQ(r.ua.agent.calls_by_invite.size(), 1U) << c.name;
    }
}

TEST(Redirects, SecureCallTakesOnlySecureTargets) {
    Redirected r;
    // The call was placed to a sips: target (RFC 3261 section 8.1.3.4).
    r.ua.agent.calls.at(r.call).place_request->target = *uri::parse_owned("sips:bob@example.com");
    (void)r.follow(r.fail(302, "Contact: <sip:plain@example.com>, <sips:secure@example.com>\n"));
    // The test reads the list of targets instead of follow()'s result, since the point here is
    // which contacts were picked, not whether the send to a sips: target succeeded.
    const auto& redirection = r.ua.agent.calls.at(r.call).redirection;
    ASSERT_TRUE(redirection);
    // The placed target and the secure contact. The sip: contact comes first in the header, yet it
    // is neither tried nor left pending.
    ASSERT_EQ(redirection->tried.size(), 2U);
    EXPECT_EQ(redirection->tried[1].text(), "sips:secure@example.com");
    EXPECT_TRUE(redirection->pending.empty());
}

TEST(Redirects, AtMostEightTargetsAfterThePlacedOne) {
    Redirected r;
    std::string contacts = "Contact: ";
    // Nine contacts without q, t1 to t9, so they are tried in the order written. That is one more
    // than the limit allows.
    for (int i = 1; i <= 9; ++i) contacts += (i > 1 ? ", " : "") + std::string("<sip:t") + std::to_string(i) + "@example.com>";
    ASSERT_TRUE(r.follow(r.fail(302, contacts + "\n")));
    // t1 went out with the 302 itself, so these seven failures lead to t2 through t8.
    for (int i = 2; i <= 8; ++i) {
        ASSERT_TRUE(r.follow(r.fail(486))) << i;
        EXPECT_EQ(r.invite.request_uri_text(), "sip:t" + std::to_string(i) + "@example.com");
    }
    // t9 was offered but is over the limit, so the eighth failure is not followed. With the placed
    // target, tried holds 1 + 8 = 9 entries.
    EXPECT_FALSE(r.follow(r.fail(486)));
    EXPECT_EQ(r.ua.agent.calls.at(r.call).redirection->tried.size(), 9U);
}

TEST(SessionIntervalRetry, MinSeRaisesTheIntervalOnce) {
    struct Case {
        std::string min_se;
        std::uint64_t interval;
    };
    // The first INVITE asks for 90 seconds. A Min-SE of 60 is below that and leaves 90 in place,
    // 1800 raises the interval to 1800, and a parameter after the number does not spoil its
    // reading.
    for (const Case& c : {Case{"60", 90}, Case{"1800", 1800}, Case{"1800;lr", 1800}}) {
        CallerAgent ua;
        // Set before place(), so that the account asks for the session timer when the call's
        // INVITE is built.
        ua.account_record().timer_request = 90;
        auto [call, invite] = ua.place();
        const auto failed = first_of<event::Failed>(ua.answer_endpoint(invite, 422, "far", "Min-SE: " + c.min_se + "\n"));
        ASSERT_TRUE(failed);
        ASSERT_TRUE(redirect::retry_session_expires(ua.agent, *failed, ua.now())) << c.min_se;
        const auto out = requests_named(ua.sent_messages(), "INVITE");
        ASSERT_EQ(out.size(), 1U);
        EXPECT_EQ(field(out.front(), "Session-Expires"), std::to_string(c.interval));
        // Min-SE is sent along only when the interval was raised above the 90 asked for. field()
        // gives an empty string for a header that is not there, which is what the case of 60
        // expects.
        EXPECT_EQ(field(out.front(), "Min-SE"), c.interval > 90 ? std::to_string(c.interval) : "");
        EXPECT_EQ(field(out.front(), "CSeq"), "2 INVITE");
        EXPECT_EQ(field(out.front(), "Call-ID"), field(invite, "Call-ID"));
        const CallRecord& record = ua.agent.calls.at(call);
        ASSERT_TRUE(record.session_timer);
        EXPECT_TRUE(record.session_timer->retried_422);
        // The deadline lies half an interval ahead: 1800 * 500 ms is 900 seconds, and 90 * 500 ms
        // is 45 seconds.
        EXPECT_EQ(record.session_timer->deadline, ua.now().saturating_add(Duration::from_millis(c.interval * 500)));
        EXPECT_EQ(ua.agent.calls_by_invite.size(), 1U);

        // A second 422 is not retried.
        const auto again = first_of<event::Failed>(ua.answer_endpoint(out.front(), 422, "far", "Min-SE: 3600\n"));
        // The second Min-SE is readable and higher than before, so it would justify another
        // attempt. The retried_422 mark on the call is what stops a far end from keeping the call
        // in a loop of 422s.
        ASSERT_TRUE(again);
        EXPECT_FALSE(redirect::retry_session_expires(ua.agent, *again, ua.now()));
        EXPECT_TRUE(requests_named(ua.sent_messages(), "INVITE").empty());
    }
}

TEST(SessionIntervalRetry, NoReadableMinSeNoRetry) {
    for (const std::string extra : {"", "Min-SE: soon\n"}) {
        CallerAgent ua;
        ua.account_record().timer_request = 1800;
        auto [call, invite] = ua.place();
        const auto failed = first_of<event::Failed>(ua.answer_endpoint(invite, 422, "far", extra));
        ASSERT_TRUE(failed);
        EXPECT_FALSE(redirect::retry_session_expires(ua.agent, *failed, ua.now())) << extra;
        // A refused retry leaves no session timer on the record, so neither the mark nor a
        // deadline is set for an INVITE that was not sent.
        EXPECT_FALSE(ua.agent.calls.at(call).session_timer);
    }
}

}  // namespace

namespace {

// Regression: a 422 retry or a redirect after a challenged INVITE reused the CSeq of the resend with credentials.
TEST(SessionIntervalRetry, NewInviteAfterAChallengeTakesTheNextCSeq) {
    // Both ways of sending a new INVITE are run through the agent itself: respond() delivers
    // datagrams, so the agent answers the challenge and then handles the failure without the test
    // calling redirect code.
    struct Case {
        const char* name;
        std::uint16_t status;
        std::string extra;
        std::string request_uri;
    };
    const Case cases[] = {
        {"422 retry", 422, "Min-SE: 1800\n", "sip:bob@example.com"},
        {"302 followed", 302, "Contact: <sip:carol@example.com>\n", "sip:carol@example.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallerAgent ua;
        // Lower than the 1800 of the 422 case, so that case has an interval to raise.
        ua.account_record().timer_request = 90;
        ua.account_record().credentials = std::make_shared<const auth::AuthCredentials>(
            auth::password_credentials(0, "alice", as_bytes(std::string_view("secret"))));
        PlaceRequest r = ua.request();
        r.follow_redirects = true;
        const auto [call, invite] = ua.place(r);
        ua.respond(invite, 407, "proxy",
                   "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"abc\", qop=\"auth\"\n");
        // Filtered by method, because the agent also acknowledges the 407 and that ACK is among
        // the messages sent.
        const auto resent = requests_named(ua.sent_messages(), "INVITE");
        ASSERT_EQ(resent.size(), 1U);
        EXPECT_EQ(field(resent[0], "CSeq"), "2 INVITE");
        EXPECT_FALSE(field(resent[0], "Proxy-Authorization").empty());

        // The answer is written from the resend, not from the first INVITE, whose transaction
        // ended with the 407.
        ua.respond(resent[0], c.status, "far", c.extra);
        const auto next = requests_named(ua.sent_messages(), "INVITE");
        ASSERT_EQ(next.size(), 1U);
        // Placed as 1, resent with credentials as 2, so the new INVITE takes 3. Counting on from
        // the first INVITE would give 2 again, which the far end has already seen under this
        // Call-ID.
        EXPECT_EQ(field(next[0], "CSeq"), "3 INVITE");
        EXPECT_EQ(next[0].request_uri_text(), c.request_uri);
        EXPECT_EQ(field(next[0], "Call-ID"), field(invite, "Call-ID"));
        // The call goes on under the same handle and the application hears of no end, although two
        // INVITEs have failed by now.
        ASSERT_EQ(ua.agent.calls.count(call), 1U);
        EXPECT_TRUE(of_kind<ev::CallEnded>(ua.events()).empty());
    }
}

}  // namespace
