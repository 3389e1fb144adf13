// Requests outside calls: the checks every request passes, OPTIONS, REFER
// outside a dialog, NOTIFY for this end's subscriptions and the final answer
// to whatever no handler takes.

#include <gtest/gtest.h>

#include "../agent_pair.h"
#include "ua/pump.h"

namespace brenvo::agent::test {
namespace {

using H = message::HeaderName::Tag;

FarRequest far(std::string method, std::string extra = "") {
    FarRequest r;
    r.method = std::move(method);
    r.extra = std::move(extra);
    return r;
}

TEST(AgentRequestChecks, RegisterIsRefusedWithAllowBeforeItsUriOrRequireAreRead) {
    SoloAgent a;
    // Both the option tag and the im: scheme below would earn a refusal of their own, 420 and 416,
    // so a 405 shows that the method is judged before either.
    FarRequest r = far("REGISTER", "Require: nothing-known\n");
    r.request_uri = "im:alice@192.0.2.1";
    ASSERT_TRUE(a.request(r));
    const RawMessage answer = a.only_response();
    EXPECT_EQ(ua_status(answer), 405);
    EXPECT_EQ(ua_header(answer, H::Allow), std::string(kAllow));
    // The line above compares with kAllow itself and would follow any edit of it; the fixed length
    // makes a changed method list fail here.
    EXPECT_EQ(std::string(kAllow).size(), 78U);
    EXPECT_TRUE(a.events().empty());
}

TEST(AgentRequestChecks, RequestUriSchemesOtherThanSipSipsAndTelGet416) {
    // Scheme matching ignores case: HTTP is refused like any foreign scheme, while SIPS passes
    // like sips. The agent has no account here, and the accepted rows still get 200.
    struct Case {
        const char* uri;
        std::uint16_t status;
    } cases[] = {
        {"im:alice@192.0.2.1", 416},
        {"HTTP://example.com/", 416},
        {"tel:+15551234", 200},
        {"SIPS:alice@192.0.2.1", 200},
        {"sip:alice@192.0.2.1", 200},
    };
    for (const auto& c : cases) {
        SoloAgent a;
        FarRequest r = far("MESSAGE", "Content-Type: text/plain\n");
        r.request_uri = c.uri;
        r.body = "hi";
        ASSERT_TRUE(a.request(r));
        EXPECT_EQ(ua_status(a.only_response()), c.status) << c.uri;
    }
}

TEST(AgentRequestChecks, UnsupportedOptionTagsAreNamedAsWrittenAndOnlyThose) {
    // Tags match without regard to case and empty list elements are skipped, yet a refused tag is
    // echoed in the sender's spelling, as GRUU shows. Known tags drop out of the answer: of timer,
    // x-unknown and 100rel only x-unknown comes back, and two unknown tags are joined with a comma
    // and a space.
    struct Case {
        const char* require;
        bool instance;
        std::uint16_t status;
        const char* unsupported;
    } cases[] = {
        {"timer, x-unknown, 100rel", false, 420, "x-unknown"},
        {"GRUU", false, 420, "GRUU"},
        {"GRUU", true, 200, ""},
        {"Replaces,,  answermode", false, 200, ""},
        {"norefersub, a-tag-longer-than-15", false, 420, "a-tag-longer-than-15"},
        {"foo, bar", false, 420, "foo, bar"},
    };
    for (const auto& c : cases) {
        SoloAgent a;
        const AccountId id = a.add_account("sip:alice@192.0.2.1");
        // The account is the one the Request-URI names, and this flag alone decides the GRUU rows:
        // 420 without an instance, 200 with one.
        a.agent.accounts.at(id).has_instance = c.instance;
        ASSERT_TRUE(a.request(far("OPTIONS", std::string("Require: ") + c.require + "\n")));
        const RawMessage answer = a.only_response();
        EXPECT_EQ(ua_status(answer), c.status) << c.require;
        // ua_header gives an empty string for a missing field, so the 200 rows also check that no
        // Unsupported value was sent.
        EXPECT_EQ(ua_header(answer, H::Unsupported), c.unsupported) << c.require;
    }
}

TEST(AgentOptions, AnsweredWithAllowAcceptAndSupportedInOrderAndNoEvent) {
    SoloAgent a;
    ASSERT_TRUE(a.request(far("OPTIONS")));
    const RawMessage answer = a.only_response();
    EXPECT_EQ(ua_status(answer), 200);
    std::vector<std::string> names;
    for (const auto& span : answer.headers()) names.emplace_back(answer.header_name_text(span));
    // Gives the index of the first match, or names.size() when there is none. A missing Supported
    // would therefore still pass the order check, and it is the value check further down that
    // catches it.
    const auto pos = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_LT(pos("Allow"), pos("Accept"));
    EXPECT_LT(pos("Accept"), pos("Supported"));
    EXPECT_EQ(ua_header(answer, H::Accept), "application/sdp");
    EXPECT_EQ(ua_header(answer, H::Supported), "100rel, timer, replaces, norefersub, answermode");
    EXPECT_EQ(answer.body_length(), 0U);
    EXPECT_TRUE(a.events().empty());
}

TEST(AgentLeftoverRequests, OutOfDialogMethodsGetTheirFixedAnswers) {
    // A To tag claims an existing dialog and outweighs the method: with the tag x1, FROBNICATE
    // moves from 501 to 481 and SUBSCRIBE from 405 to 481. Without a tag, BYE, PRACK, INFO and
    // UPDATE still get 481, since they make sense only inside a dialog. REFER gets 403 because
    // referrals are not switched on here.
    struct Case {
        const char* method;
        const char* to_tag;
        std::uint16_t status;
        bool allow;
    } cases[] = {
        {"BYE", "", 481, false},       {"PRACK", "", 481, false},    {"INFO", "", 481, false},
        {"UPDATE", "", 481, false},    {"REFER", "", 403, false},    {"FROBNICATE", "", 501, false},
        {"SUBSCRIBE", "", 405, true},  {"PUBLISH", "", 405, true},   {"FROBNICATE", "x1", 481, false},
        {"SUBSCRIBE", "x1", 481, false},
    };
    for (const auto& c : cases) {
        SoloAgent a;
        // The event package changes the answer: the refer package gets 403 in a test further down,
        // so presence is sent to reach the 405 row.
        FarRequest r = far(c.method, std::string(c.method) == "SUBSCRIBE" ? "Event: presence\n" : "");
        r.to_tag = c.to_tag;
        ASSERT_TRUE(a.request(r));
        const RawMessage answer = a.only_response();
        EXPECT_EQ(ua_status(answer), c.status) << c.method << " tag " << c.to_tag;
        // RFC 3261 requires a 405 to list the allowed methods, so the field is expected on those
        // rows and on no others.
        EXPECT_EQ(!ua_header(answer, H::Allow).empty(), c.allow) << c.method;
        EXPECT_TRUE(a.events().empty()) << c.method;
    }
}

TEST(AgentRefer, OutsideADialogIsRefusedWhileReferralsAreOffAndWithAToTag) {
    SoloAgent off;
    // With a matching account in place, the 403 cannot be confused with the 404 an unknown user
    // gets.
    off.add_account("sip:alice@192.0.2.1");
    ASSERT_TRUE(off.request(far("REFER", "Refer-To: <sip:dave@198.51.100.9>\nContact: <sip:carol@198.51.100.7>\n")));
    EXPECT_EQ(ua_status(off.only_response()), 403);

    SoloAgent tagged;
    tagged.agent.referrals_enabled = true;
    tagged.add_account("sip:alice@192.0.2.1");
    FarRequest r = far("REFER", "Refer-To: <sip:dave@198.51.100.9>\nContact: <sip:carol@198.51.100.7>\n");
    // Referrals are on, the account exists and both fields are present, so the tag is the only
    // thing left to refuse: no dialog matches it.
    r.to_tag = "t1";
    ASSERT_TRUE(tagged.request(r));
    EXPECT_EQ(ua_status(tagged.only_response()), 481);
}

TEST(AgentRefer, OutsideADialogChecksInOrder) {
    // Each row breaks one rule, so its status points at one check: no Refer-To, no Contact or two
    // Contacts give 400, a mailto target gives 403, and a user without an account gives 404.
    struct Case {
        const char* extra;
        bool account;
        std::uint16_t status;
    } cases[] = {
        {"Contact: <sip:carol@198.51.100.7>\n", true, 400},
        {"Refer-To: <sip:dave@198.51.100.9>\n", true, 400},
        {"Refer-To: <sip:dave@198.51.100.9>\nContact: <sip:a@h>\nContact: <sip:b@h>\n", true, 400},
        {"Refer-To: <mailto:dave@example.com>\nContact: <sip:carol@198.51.100.7>\n", true, 403},
        {"Refer-To: <sip:dave@198.51.100.9>\nContact: <sip:carol@198.51.100.7>\n", false, 404},
    };
    for (const auto& c : cases) {
        SoloAgent a;
        a.agent.referrals_enabled = true;
        if (c.account) a.add_account("sip:alice@192.0.2.1");
        ASSERT_TRUE(a.request(far("REFER", c.extra)));
        EXPECT_EQ(ua_status(a.only_response()), c.status) << c.extra;
        // A refused REFER must leave no entry behind, or it would use up one of the limited places
        // for held referrals.
        EXPECT_TRUE(a.agent.referrals.empty());
    }
}

TEST(AgentRefer, ReferralsShareTheCallCounterAndTheSeventeenthIsRefused) {
    SoloAgent a;
    a.agent.referrals_enabled = true;
    a.agent.admission.refill.reset();  // no rate: this test is about the referral limit
    const AccountId account = a.add_account("sip:alice@192.0.2.1");
    // Starting at 7 shows that referral ids come from the call counter: the sixteen held REFERs
    // take 7 to 22 and leave it at 23. The refused seventeenth consumes no number.
    a.agent.next.calls = 7;
    for (int i = 0; i < 17; ++i) {
        // The escaped Replaces in the target's URI decodes to abc;to-tag=1, and its presence is
        // what makes the event report an attended transfer.
        FarRequest r = far("REFER",
                           "Refer-To: <sip:dave@198.51.100.9?Replaces=abc%3Bto-tag%3D1>\nContact: "
                           "<sip:carol@198.51.100.7>\nReferred-By: <sip:carol@198.51.100.7>\n");
        // Each REFER needs its own branch to open a transaction of its own; a repeated one would
        // be absorbed as a retransmission and never reach the limit.
        r.branch = "z9hG4bKrefer" + std::to_string(i);
        r.call_id = "refer-" + std::to_string(i);
        ASSERT_TRUE(a.request(r));
    }
    const auto sent = a.sent_messages();
    ASSERT_EQ(sent.size(), 1U);  // only the refusal: the held REFERs wait for the application
    EXPECT_EQ(ua_status(sent[0]), 486);
    const auto requested = of_kind<ev::ReferralRequested>(a.events());
    ASSERT_EQ(requested.size(), 16U);
    EXPECT_EQ(requested.front().referral, 7U);
    EXPECT_EQ(requested.back().referral, 22U);
    EXPECT_EQ(requested.front().account, account);
    EXPECT_TRUE(requested.front().attended);
    EXPECT_EQ(requested.front().referred_by, "<sip:carol@198.51.100.7>");
    EXPECT_EQ(a.agent.next.calls, 23U);

    // Dropping one entry leaves fifteen held, so the next REFER fits again: it is reported to the
    // application and nothing is sent yet. Its target also shows that a tel URI is acceptable
    // where mailto was not.
    a.agent.referrals.erase(7);
    FarRequest again = far("REFER", "Refer-To: <tel:+15551234>\nContact: <sip:carol@198.51.100.7>\n");
    again.branch = "z9hG4bKreferagain";
    again.call_id = "refer-again";
    ASSERT_TRUE(a.request(again));
    EXPECT_TRUE(a.sent().empty());
    EXPECT_EQ(of_kind<ev::ReferralRequested>(a.events()).size(), 1U);
}

TEST(AgentRefer, ASourceOverItsRateGetsTheAdmissionStatusBeforeAnyHeaderIsRead) {
    SoloAgent a;
    a.agent.referrals_enabled = true;
    // One request is allowed per source, and the clock stays at 0 so no allowance can grow back.
    // The first REFER spends it even though it ends in 400; the second, with the same missing
    // field, gets 480 instead.
    a.agent.admission.burst = 1;
    for (int i = 0; i < 2; ++i) {
        FarRequest r = far("REFER");  // no Refer-To at all: the first gets 400
        r.branch = "z9hG4bKrate" + std::to_string(i);
        r.call_id = "rate-" + std::to_string(i);
        ASSERT_TRUE(a.request(r));
    }
    const auto sent = a.sent_messages();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(ua_status(sent[0]), 400);
    EXPECT_EQ(ua_status(sent[1]), 480);
    EXPECT_EQ(a.agent.admission.refused_by_rate, 1U);
}

TEST(AgentRefer, ReferPackageSubscribeOutsideADialogIsRefused) {
    SoloAgent a;
    ASSERT_TRUE(a.request(far("SUBSCRIBE", "Event: refer\n")));
    EXPECT_EQ(ua_status(a.only_response()), 403);
}

// A subscription of this end, waiting for its first NOTIFY.
SubscriptionHandle subscribe(SoloAgent& a, std::string event, std::optional<std::string> id = std::nullopt) {
    SubscriptionRecord s;
    // Call-ID and local tag have to equal what notify() writes, sub-call and mine. The remote tag
    // stays unset, and the first NOTIFY to match fills it from its From tag.
    s.call_id = std::make_shared<const std::string>("sub-call");
    s.local_tag = "mine";
    s.event = std::move(event);
    s.event_id = std::move(id);
    const SubscriptionHandle h = take(a.agent.next.subscriptions);
    a.agent.subscriptions.emplace(h, std::move(s));
    return h;
}

// The To tag is this end's and the From tag the notifier's, so the same Call-ID with another
// from_tag plays a second fork of one subscription. The event text goes into the field whole and
// may carry a parameter such as ;id=3.
FarRequest notify(std::string event, std::string from_tag = "far", std::string call_id = "sub-call") {
    // RFC 6665 section 8.2.1: a NOTIFY carries the notifier's Contact, from which the dialog is made.
    FarRequest r = far("NOTIFY", "Event: " + event + "\nSubscription-State: active;expires=60\nContact: <sip:far@198.51.100.7>\n");
    r.to_tag = "mine";
    r.from_tag = std::move(from_tag);
    r.call_id = std::move(call_id);
    return r;
}

TEST(AgentNotify, OutsideADialogIsMatchedByCallIdTagAndEvent) {
    struct Case {
        const char* name;
        FarRequest request;
        std::uint16_t status;
    };
    FarRequest no_tag = notify("presence");
    no_tag.to_tag.clear();
    FarRequest no_event = notify("presence");
    no_event.extra = "Subscription-State: active\n";
    FarRequest two_events = notify("presence");
    // Everything up to the first line break is the original Event line; cutting it off and putting
    // two in front leaves the other fields as they were.
    two_events.extra = "Event: presence\nEvent: dialog\n" + two_events.extra.substr(two_events.extra.find('\n') + 1);
    // A NOTIFY that misses on Call-ID or To tag belongs to no subscription and gets 481. Once
    // those two match, a missing, doubled or different Event gets 489, and an id the subscription
    // does not have counts as different.
    const Case cases[] = {
        {"unknown Call-ID", notify("presence", "far", "other-call"), 481},
        {"no To tag", no_tag, 481},
        {"no Event", no_event, 489},
        {"two Events", two_events, 489},
        {"unknown package", notify("dialog"), 489},
        {"id that differs", notify("presence;id=7"), 489},
        {"the subscription", notify("presence"), 200},
    };
    for (const auto& c : cases) {
        SoloAgent a;
        subscribe(a, "presence");
        ASSERT_TRUE(a.request(c.request));
        EXPECT_EQ(ua_status(a.only_response()), c.status) << c.name;
        EXPECT_EQ(of_kind<ev::Notified>(a.events()).size(), c.status == 200 ? 1U : 0U) << c.name;
    }
}

TEST(AgentNotify, ASecondDialogForksWhileTheWindowIsOpenAndIsRefusedAfter) {
    SoloAgent a;
    const SubscriptionHandle first = subscribe(a, "dialog", "3");
    // The window is set by hand, open from the clock's 0 up to 32000 ms.
    a.agent.subscriptions.at(first).fork_window_end = ua_ms(32000);
    ASSERT_TRUE(a.request(notify("dialog;id=3", "fork-a")));
    EXPECT_EQ(ua_status(a.only_response()), 200);
    EXPECT_EQ(a.agent.subscriptions.at(first).remote_tag, "fork-a");
    // Clears the first NOTIFY's events so that the counts below cover the second one alone.
    a.events();

    FarRequest second = notify("dialog;id=3", "fork-b");
    second.branch = "z9hG4bKfork2";
    ASSERT_TRUE(a.request(second));
    EXPECT_EQ(ua_status(a.only_response()), 200);
    const auto events = a.events();
    const auto forked = of_kind<ev::SubscriptionForked>(events);
    ASSERT_EQ(forked.size(), 1U);
    EXPECT_EQ(forked[0].subscription, first);
    const SubscriptionRecord& sibling = a.agent.subscriptions.at(forked[0].sibling);
    EXPECT_EQ(sibling.call_id, a.agent.subscriptions.at(first).call_id);  // the same shared text
    EXPECT_EQ(sibling.remote_tag, "fork-b");
    ASSERT_EQ(of_kind<ev::Notified>(events).size(), 1U);
    // The event has to name the sibling's handle; naming the first subscription would credit the
    // second notifier's state to the wrong dialog.
    EXPECT_EQ(of_kind<ev::Notified>(events)[0].subscription, forked[0].sibling);

    // Exactly at its end the window is already closed. The clock is moved without a timer pass, so
    // the refusal rests on comparing times and not on a timer having fired.
    a.now_ms = 32000;
    FarRequest late = notify("dialog;id=3", "fork-c");
    late.branch = "z9hG4bKfork3";
    ASSERT_TRUE(a.request(late));
    EXPECT_EQ(ua_status(a.only_response()), 481);
    EXPECT_TRUE(of_kind<ev::SubscriptionForked>(a.events()).empty());
}

TEST(AgentMessage, IncomingMessageIsAnsweredAndReportedWithItsAccount) {
    SoloAgent a;
    const AccountId account = a.add_account("sip:alice@192.0.2.1");
    FarRequest text = far("MESSAGE", "Content-Type: text/plain\n");
    text.body = "hello";
    ASSERT_TRUE(a.request(text));
    EXPECT_EQ(ua_status(a.only_response()), 200);
    const auto received = of_kind<ev::MessageReceived>(a.events());
    ASSERT_EQ(received.size(), 1U);
    EXPECT_EQ(received[0].account, account);
    EXPECT_EQ(received[0].request.body(), "hello");

    // Only the content type decides here: text/html is answered 415 and the application hears
    // nothing of it. A fresh branch keeps it from matching the first MESSAGE's transaction.
    FarRequest html = far("MESSAGE", "Content-Type: text/html\n");
    html.body = "<b>hi</b>";
    html.branch = "z9hG4bKhtml";
    html.call_id = "html-1";
    ASSERT_TRUE(a.request(html));
    EXPECT_EQ(ua_status(a.only_response()), 415);
    EXPECT_TRUE(a.events().empty());
}

}  // namespace
}  // namespace brenvo::agent::test
