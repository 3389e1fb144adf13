// SUBSCRIBE, the NOTIFYs that answer it, and ends, expiries and retries.

#include "registration_fixture.h"
#include "ua/challenges.h"
#include "ua/subscription.h"
#include "ua/transport_wait.h"

namespace brenvo::agent::test {
namespace {


// A fixture that has already subscribed when a test begins. The constructor takes the SUBSCRIBE
// out of the sent queue but leaves its events there, so tests that look for later events first
// call events() and drop the result. Nothing answers the SUBSCRIBE until the test does so with
// answer() or notify().
struct Watcher : RegistrarFixture {
    SubscriptionHandle s = 0;
    // A placeholder response until the constructor stores the real request.
    RawMessage subscribe_sent = ua_message("SIP/2.0 599 None\nContent-Length: 0\n\n");
    std::uint32_t notify_cseq = 1;

    explicit Watcher(std::string_view package = "presence", std::function<subscription::SubscribeRequest(subscription::SubscribeRequest)> tweak = nullptr,
                     std::function<AccountRecord(AccountRecord)> configure = nullptr)
        : RegistrarFixture(std::move(configure)) {
        auto request = subscription::request_new(*uri::parse_owned("sip:bob@example.com"), package);
        // The tweak runs before subscribe(), so it can change what goes into the first request;
        // configure is handed to the base and shapes the account instead.
        if (tweak) request = tweak(std::move(request));
        auto made = subscription::subscribe(agent, id, std::move(request), now());
        EXPECT_TRUE(made);
        // A failed subscribe has already been reported by the EXPECT above; handle 0 only lets the
        // constructor finish.
        s = made ? *made : 0;
        subscribe_sent = only_sent();
    }
    // Empties the sent queue and expects exactly one message in it. Leftovers from earlier steps
    // make it fail, which is why tests call sent() first. On an empty queue it returns the
    // placeholder, so the test fails on its expectation and not on back() of an empty vector.
    RawMessage only_sent() {
        auto all = sent_messages();
        EXPECT_EQ(all.size(), 1U);
        return all.empty() ? ua_message("SIP/2.0 599 None\nContent-Length: 0\n\n") : all.back();
    }
    // The record has to exist. It stays while a retry is pending, but is gone once a subscription
    // has ended for good, so a test that needs the identity later must save it first.
    SubscriptionRecord& rec() { return agent.subscriptions.at(s); }
    // A NOTIFY of the notifier with the given From tag.
    std::uint16_t notify(std::string_view state, std::string_view from_tag = "notifier", std::string extra = "",
                         std::string body = "") {
        // The dialog identity is read from the record at each call, so after a retry the NOTIFY
        // carries the new Call-ID and tag by itself. The local tag goes into To and the notifier's
        // tag into From, because the notifier is the sender here.
        FarRequest r;
        r.method = "NOTIFY";
        r.request_uri = "sip:alice@192.0.2.1:5060";
        r.to = "<sip:alice@example.com>";
        r.to_tag = rec().local_tag;
        r.from_tag = std::string(from_tag);
        r.call_id = *rec().call_id;
        // One counter serves all From tags, so CSeq rises within each dialog even when forks take
        // turns.
        r.cseq = notify_cseq++;
        // CSeq and tag together make each branch new. A repeated branch would be taken for a
        // retransmission and get the stored response without being processed.
        r.branch = "z9hG4bKn" + std::to_string(r.cseq) + std::string(from_tag);
        r.extra = "Event: " + rec().event + "\nSubscription-State: " + std::string(state) +
                  "\nContact: <sip:bob@198.51.100.7>\n" + extra;
        r.body = std::move(body);
        EXPECT_TRUE(request(r));
        // Takes everything queued, including requests sent earlier and not yet collected. A
        // message without a method is a response, and the first one gives the status; 0 means that
        // the NOTIFY got no answer.
        after_notify = sent_messages();
        for (const auto& m : after_notify) {
            if (!m.method()) return ua_status(m);
        }
        return 0;
    }
    std::vector<RawMessage> after_notify;  // what the last NOTIFY made this end send
};

TEST(Subscribe, InitialRequest) {
    // The nameless header goes through the request builder together with X-Extra, which must still
    // come out intact.
    Watcher w("presence", [](subscription::SubscribeRequest r) {
        r.expires = Duration::from_secs(120);
        r.headers = {{"", "dropped"}, {"X-Extra", "kept"}};
        return subscription::request_with_accept(std::move(r), "application/pidf+xml");
    });
    const RawMessage& m = w.subscribe_sent;
    EXPECT_EQ(message::cseq(m)->number, 1U);
    EXPECT_EQ(header(m, "Expires"), "120");
    EXPECT_EQ(header(m, "Event"), "presence");
    EXPECT_EQ(header(m, "Accept"), "application/pidf+xml");
    EXPECT_EQ(header(m, "X-Extra"), "kept");
    EXPECT_EQ(header(m, "Supported").find("gruu"), std::string::npos);
    EXPECT_EQ(header(m, "To"), "<sip:bob@example.com>");
    EXPECT_EQ(of_kind<ev::Subscribing>(w.events()).size(), 1U);
    // gruu is offered only when the account has an instance ID, so the same request is made once
    // without and once with one.
    Watcher with_instance("presence", nullptr,
                          [](AccountRecord r) { return accounts::set_instance_id(std::move(r), "urn:uuid:1"); });
    EXPECT_NE(header(with_instance.subscribe_sent, "Supported").find("gruu"), std::string::npos);
}

TEST(Subscribe, GrantAndRefresh) {
    // Grants follow the same rule as registrations: 3600 s is refreshed at 85 %, 3060 s, while 60
    // s and 20 s are refreshed at half, 30 s and 10 s. A grant of 1 s is not halved to nothing. A
    // missing expires and expires=0 in an active state both fall back to 3600 s.
    const struct {
        std::string_view state;
        std::int64_t granted;
        std::int64_t refresh;
        SubscriptionState now_in;
    } cases[] = {
        {"active;expires=3600", 3600, 3060, SubscriptionState::Active},
        {"active;expires=60", 60, 30, SubscriptionState::Active},
        {"pending;expires=20", 20, 10, SubscriptionState::Pending},
        {"active;expires=1", 1, 1, SubscriptionState::Active},
        {"active;expires=0", 3600, 3060, SubscriptionState::Active},
        {"active", 3600, 3060, SubscriptionState::Active},
    };
    for (const auto& c : cases) {
        Watcher w;
        (void)w.events();
        // The SUBSCRIBE has had no response at this point. The NOTIFY alone sets up the dialog and
        // grants the time.
        EXPECT_EQ(w.notify(c.state), 200) << c.state;
        const auto subscribed = of_kind<ev::Subscribed>(w.events());
        ASSERT_EQ(subscribed.size(), 1U) << c.state;
        EXPECT_EQ(subscribed[0].expires, Duration::from_secs(c.granted)) << c.state;
        EXPECT_EQ(subscribed[0].refresh_in, Duration::from_secs(c.refresh)) << c.state;
        EXPECT_EQ(subscription::state(w.agent, w.s), c.now_in);
        // The same state again reports nothing new.
        w.notify(c.state);
        EXPECT_TRUE(of_kind<ev::Subscribed>(w.events()).empty()) << c.state;
        // The refresh goes inside the dialog (a one-second grant runs out at that moment).
        if (c.refresh == c.granted) continue;
        // The first SUBSCRIBE was never answered, so its retransmissions may be in the queue too;
        // the refresh is the last message. Its To tag is the From tag of the NOTIFY, which shows
        // that it went inside the dialog.
        w.advance_to(static_cast<std::uint64_t>(c.refresh) * 1000);
        const auto refresh = w.sent_messages();
        ASSERT_FALSE(refresh.empty()) << c.state;
        EXPECT_EQ(header(refresh.back(), "Event"), "presence");
        EXPECT_NE(header(refresh.back(), "To").find("tag=notifier"), std::string::npos) << c.state;
    }
}

TEST(Subscribe, TerminatedReasons) {
    // The pair holds the lowest and highest allowed wait in seconds. Rejected and noresource are
    // final, deactivated and timeout are retried at once, probation waits for its retry-after, and
    // an unstated reason draws a wait of 30 to 60 s. The upper-case REJECTED checks that reasons
    // compare without regard to case.
    const struct {
        std::string_view state;
        SubscriptionEnd reason;
        std::optional<std::pair<std::int64_t, std::int64_t>> retry;
    } cases[] = {
        {"terminated;reason=REJECTED", SubscriptionEnd::Rejected, std::nullopt},
        {"terminated;reason=noresource", SubscriptionEnd::NoResource, std::nullopt},
        {"terminated;reason=deactivated", SubscriptionEnd::Deactivated, std::pair{0, 0}},
        {"terminated;reason=timeout", SubscriptionEnd::Timeout, std::pair{0, 0}},
        {"terminated;reason=probation;retry-after=500", SubscriptionEnd::Probation, std::pair{500, 500}},
        {"terminated", SubscriptionEnd::Unstated, std::pair{30, 60}},
    };
    for (const auto& c : cases) {
        Watcher w;
        // Sets up the dialog first, so that the terminated state ends a running subscription and
        // is not the first NOTIFY.
        w.notify("active;expires=600");
        (void)w.events();
        EXPECT_EQ(w.notify(c.state), 200);
        const auto ended = of_kind<ev::SubscriptionEnded>(w.events());
        ASSERT_EQ(ended.size(), 1U) << c.state;
        EXPECT_EQ(ended[0].reason, c.reason) << c.state;
        EXPECT_EQ(ended[0].retry_in.has_value(), c.retry.has_value()) << c.state;
        if (c.retry) {
            EXPECT_GE(ended[0].retry_in->secs(), c.retry->first) << c.state;
            EXPECT_LE(ended[0].retry_in->secs(), c.retry->second) << c.state;
            // With a retry pending the handle stays valid and the record waits in Retrying;
            // without one the record is gone and the state is empty.
            EXPECT_EQ(subscription::state(w.agent, w.s), SubscriptionState::Retrying);
        } else {
            EXPECT_FALSE(subscription::state(w.agent, w.s));
        }
    }
}

TEST(Subscribe, NoNotifyRetriesWithAFreshDialogIdentity) {
    Watcher w;
    // Saved now, because the retry replaces both in the record.
    const std::string call_id = *w.rec().call_id;
    const std::string tag = w.rec().local_tag;
    (void)w.events();
    // The wait for the first NOTIFY is 64 times the SIP base timer of 500 ms, which is 32 s.
    w.advance_to(32 * 1000);
    const auto ended = of_kind<ev::SubscriptionEnded>(w.events());
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0].reason, SubscriptionEnd::NoNotify);
    ASSERT_TRUE(ended[0].retry_in);
    EXPECT_GE(ended[0].retry_in->secs(), 30);
    EXPECT_LE(ended[0].retry_in->secs(), 60);
    (void)w.sent();
    // The drawn wait counts from the end at 32 s: with 45 s, for example, the new SUBSCRIBE goes
    // at 77 s. The queue was emptied just before, so that only this request is in it.
    w.advance_to(32 * 1000 + static_cast<std::uint64_t>(ended[0].retry_in->secs()) * 1000);
    const RawMessage again = w.only_sent();
    // A retry is a new subscription and not a refresh, so it counts from 1 again under its own
    // Call-ID and From tag.
    EXPECT_EQ(message::cseq(again)->number, 1U);
    EXPECT_NE(std::string(*message::call_id(again)), call_id);
    EXPECT_EQ(header(again, "From").find(tag), std::string::npos);
    // A NOTIFY ahead of the 2xx (outside any dialog) is matched by the identity
    // the record holds now: the old one is no longer known, the new one is.
    FarRequest stale;
    // Built by hand from the saved values, since notify() would read the new identity from the
    // record.
    stale.method = "NOTIFY";
    stale.request_uri = "sip:alice@192.0.2.1:5060";
    stale.to = "<sip:alice@example.com>";
    stale.to_tag = tag;
    stale.from_tag = "notifier";
    stale.call_id = call_id;
    stale.cseq = 1;
    stale.branch = "z9hG4bKstale";
    stale.extra = "Event: presence\nSubscription-State: active\nContact: <sip:bob@198.51.100.7>\n";
    ASSERT_TRUE(w.request(stale));
    const auto refused = w.sent_messages();
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(ua_status(refused.back()), 481);
    EXPECT_EQ(w.notify("active"), 200);
    EXPECT_EQ(w.rec().state, SubscriptionState::Active);
}

TEST(Subscribe, AnEndingSubscriptionIsNeverStartedOver) {
    // After this end sent Expires 0, neither a missing NOTIFY nor a failed
    // refresh may subscribe again: the subscription ends as unsubscribed.
    for (int path = 0; path < 2; ++path) {
        Watcher w;
        const std::string call_id = *w.rec().call_id;
        w.notify("active;expires=600");
        (void)w.sent();
        ASSERT_TRUE(subscription::end(w.agent, w.s, w.now()));
        const RawMessage removal = w.only_sent();
        EXPECT_EQ(header(removal, "Expires"), "0");
        (void)w.events();
        // Path 0 lets the final NOTIFY stay away, one millisecond past the 32 s wait; path 1 fails
        // the removal itself with 501. Both must end the same way and without a retry time.
        if (path == 0) {
            w.advance_to(32 * 1000 + 1);
        } else {
            EXPECT_TRUE(w.datagram(w.answer(removal, 501)));
        }
        const auto ended = of_kind<ev::SubscriptionEnded>(w.events());
        ASSERT_EQ(ended.size(), 1U) << path;
        EXPECT_EQ(ended[0].reason, SubscriptionEnd::Unsubscribed) << path;
        EXPECT_FALSE(ended[0].retry_in) << path;
        EXPECT_FALSE(subscription::state(w.agent, w.s));
        // Retransmissions of the requests already sent may still go; a retry would draw a new Call-ID.
        w.advance_to(4000 * 1000);
        for (const auto& m : w.sent_messages()) {
            const auto method = m.method();
            if (method && method->tag == message::Method::Tag::Subscribe) {
                EXPECT_EQ(std::string(*message::call_id(m)), call_id) << path;
            }
        }
    }
}

// Regression: a NOTIFY that crossed the Expires 0 set a refresh timer, and the
// refresh sent a SUBSCRIBE asking for the full expiry again.
TEST(Subscribe, ACrossingNotifyDoesNotSubscribeAnEndingSubscriptionAgain) {
    Watcher w;
    // The first SUBSCRIBE is answered here so that its retransmissions do not mix with the
    // requests checked below.
    EXPECT_TRUE(w.datagram(w.answer(w.subscribe_sent, 202, "Expires: 600\n")));
    w.notify("active;expires=600");
    (void)w.sent();
    ASSERT_TRUE(subscription::end(w.agent, w.s, w.now()));
    const RawMessage removal = w.only_sent();
    ASSERT_EQ(header(removal, "Expires"), "0");
    // The notifier's state change was on its way before it read the Expires 0;
    // its final NOTIFY never comes.
    EXPECT_EQ(w.notify("active;expires=600"), 200);
    EXPECT_TRUE(w.datagram(w.answer(removal, 200, "Expires: 0\n")));
    (void)w.events();
    // A refresh for the 600 s grant would come at 510 s, inside these 700 s. Going second by
    // second empties the queue at each step, so a failure names the moment. Requests with Expires
    // 0 are allowed throughout.
    for (std::uint64_t t = 1; t <= 700; ++t) {
        w.advance_to(t * 1000);
        for (const auto& m : w.sent_messages()) {
            const auto method = m.method();
            if (method && method->tag == message::Method::Tag::Subscribe) {
                EXPECT_EQ(header(m, "Expires"), "0") << "at " << t << " s";
            }
        }
    }
    // Events were dropped after the 200 to the removal, so this one arose during the loop: the 200
    // does not end the subscription, the wait for the final NOTIFY does.
    const auto ended = of_kind<ev::SubscriptionEnded>(w.events());
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0].reason, SubscriptionEnd::Unsubscribed);
    EXPECT_FALSE(ended[0].retry_in);
    EXPECT_FALSE(subscription::state(w.agent, w.s));
}

TEST(Subscribe, FinalNotifyAfterUnsubscribeEndsItWhateverTheReason) {
    Watcher w;
    w.notify("active;expires=600");
    ASSERT_TRUE(subscription::end(w.agent, w.s, w.now()));
    (void)w.events();
    // On a subscription in use this reason means an immediate retry. Once end() was called the
    // wish to leave wins, and the reason given by the notifier is not passed on.
    w.notify("terminated;reason=deactivated");
    const auto ended = of_kind<ev::SubscriptionEnded>(w.events());
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0].reason, SubscriptionEnd::Unsubscribed);
}

// Before a response or NOTIFY there is no dialog to send Expires 0 in, so end() sends nothing and
// reports the end at once. The record goes with it, and a second end() on the handle fails.
TEST(Subscribe, EndingWithoutDialogIsImmediate) {
    Watcher w;
    (void)w.events();
    ASSERT_TRUE(subscription::end(w.agent, w.s, w.now()));
    EXPECT_TRUE(w.sent().empty());
    const auto ended = of_kind<ev::SubscriptionEnded>(w.events());
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0].reason, SubscriptionEnd::Unsubscribed);
    EXPECT_FALSE(subscription::end(w.agent, w.s, w.now()));
}

TEST(Subscribe, ForkSiblingsAreBounded) {
    Watcher w;
    EXPECT_EQ(w.notify("active", "fork0"), 200);  // the subscription's own first NOTIFY
    // Each new From tag opens a sibling with a record of its own, up to 16. The seventeenth gets
    // 481 and leaves no record, so 17 remain: the original and its 16 siblings.
    for (std::size_t i = 1; i <= 16; ++i) EXPECT_EQ(w.notify("active", "fork" + std::to_string(i)), 200) << i;
    EXPECT_EQ(of_kind<ev::SubscriptionForked>(w.events()).size(), 16U);
    EXPECT_EQ(w.notify("active", "fork17"), 481);
    EXPECT_EQ(w.agent.subscriptions.size(), 17U);
}

// The subscriptions' request and dialog indexes agree with the records: each
// entry's owner exists and holds that dialog, and every record's dialog is
// indexed.
void expect_indexes_agree(Agent& agent, const std::string& where) {
    const auto& records = std::as_const(agent.subscriptions);
    for (const auto& [key, owner] : agent.subscriptions_by_request) {
        EXPECT_TRUE(records.contains(owner)) << where;
    }
    for (const auto& [dialog, owner] : agent.subscriptions_by_dialog) {
        const auto found = records.find(owner);
        // An ASSERT, because the next line reads through the iterator.
        ASSERT_NE(found, records.end()) << where;
        EXPECT_EQ(found->second.dialog, dialog) << where;
    }
    for (const auto& [id, r] : records) {
        // A record has no dialog until its first NOTIFY or response, and then needs no entry.
        if (r.dialog) {
            EXPECT_NE(agent.subscriptions_by_dialog.find(*r.dialog), agent.subscriptions_by_dialog.end()) << where;
        }
        // Old request keys have to go when a new request is sent; otherwise a late response could
        // reach the record through a request it no longer waits for.
        EXPECT_LE(agent.subscriptions_by_request.keys_of(id).size(), 1U) << where;
    }
}

TEST(Subscribe, ForkSiblingsKeepTheirOwnDialogsWhenOneEnds) {
    Watcher w;
    // The original's record disappears halfway through, so its identity is saved here. The sibling
    // shares the Call-ID and local tag, and only the notifier's tag tells the two dialogs apart.
    const std::string call_id = *w.rec().call_id;
    const std::string tag = w.rec().local_tag;
    std::uint32_t cseq = 100;
    // Sends a NOTIFY from either fork without touching the records, so it also works for a dialog
    // that has ended. The CSeq goes into the branch and makes each one a new transaction.
    const auto notify_from = [&](std::string_view from_tag, std::string_view state) {
        FarRequest r;
        r.method = "NOTIFY";
        r.request_uri = "sip:alice@192.0.2.1:5060";
        r.to = "<sip:alice@example.com>";
        r.to_tag = tag;
        r.from_tag = std::string(from_tag);
        r.call_id = call_id;
        r.cseq = cseq++;
        r.branch = "z9hG4bKk" + std::to_string(r.cseq);
        r.extra = "Event: presence\nSubscription-State: " + std::string(state) + "\nContact: <sip:bob@198.51.100.7>\n";
        EXPECT_TRUE(w.request(r));
        const auto out = w.sent_messages();
        // Earlier requests may stand in the queue ahead of it, so the response is read from the
        // end.
        return out.empty() ? 0 : ua_status(out.back());
    };
    expect_indexes_agree(w.agent, "subscribed");
    EXPECT_EQ(w.agent.subscriptions_by_request.keys_of(w.s).size(), 1U);
    EXPECT_EQ(notify_from("a", "active;expires=600"), 200);
    EXPECT_EQ(notify_from("b", "active;expires=600"), 200);
    const auto forked = of_kind<ev::SubscriptionForked>(w.events());
    ASSERT_EQ(forked.size(), 1U);
    const SubscriptionHandle sibling = forked[0].sibling;
    // The ids are copied, because they are looked up again after the records are gone.
    const auto dialog_a = std::as_const(w.agent.subscriptions).at(w.s).dialog;
    const auto dialog_b = std::as_const(w.agent.subscriptions).at(sibling).dialog;
    ASSERT_TRUE(dialog_a && dialog_b);
    EXPECT_NE(*dialog_a, *dialog_b);
    expect_indexes_agree(w.agent, "forked");

    // The origin unsubscribes: its removal is the one request it is known by.
    ASSERT_TRUE(subscription::end(w.agent, w.s, w.now()));
    const RawMessage removal = w.only_sent();
    EXPECT_EQ(header(removal, "Expires"), "0");
    EXPECT_EQ(w.agent.subscriptions_by_request.keys_of(w.s).size(), 1U);
    // A terminated without reason would normally lead to a retry; after end() the record is
    // removed instead.
    EXPECT_EQ(notify_from("a", "terminated"), 200);
    EXPECT_FALSE(subscription::state(w.agent, w.s));
    expect_indexes_agree(w.agent, "origin ended");
    EXPECT_TRUE(w.agent.subscriptions_by_request.keys_of(w.s).empty());
    EXPECT_TRUE(w.agent.subscriptions_by_dialog.keys_of(w.s).empty());
    // The endpoint has to drop the dialog too, not only the subscription's own index.
    EXPECT_FALSE(w.agent.endpoint.dialog_identity(*dialog_a));
    // The sibling keeps its dialog and its NOTIFYs.
    EXPECT_TRUE(w.agent.endpoint.dialog_identity(*dialog_b));
    EXPECT_EQ(w.agent.subscriptions_by_dialog.keys_of(sibling), (std::vector<DialogId>{*dialog_b}));
    EXPECT_EQ(notify_from("b", "active;expires=600"), 200);
    // The ended fork must not come back: with a sibling still alive under the same Call-ID and
    // local tag, this NOTIFY could pass for a new fork, but it gets 481.
    EXPECT_EQ(notify_from("a", "active;expires=600"), 481);

    // This reason allows no retry, so the last record goes as well and both indexes must be empty,
    // with nothing kept for the whole family.
    EXPECT_EQ(notify_from("b", "terminated;reason=noresource"), 200);
    EXPECT_FALSE(subscription::state(w.agent, sibling));
    EXPECT_FALSE(w.agent.endpoint.dialog_identity(*dialog_b));
    EXPECT_TRUE(w.agent.subscriptions_by_dialog.empty());
    EXPECT_TRUE(w.agent.subscriptions_by_request.empty());
    EXPECT_EQ(notify_from("b", "active;expires=600"), 481);
}

TEST(Subscribe, ResponsesToTheInitialRequest) {
    // Only the 503 is worth another try, and its Retry-After is taken as it stands: 120 s, not a
    // drawn wait. The other statuses would come back the same, so they end the subscription
    // without a retry; a redirect is reported and not followed.
    const struct {
        std::uint16_t status;
        std::string_view extra;
        SubscriptionEnd reason;
        std::optional<std::int64_t> at_least;
    } cases[] = {
        {503, "Retry-After: 120\n", SubscriptionEnd::Unreachable, 120},
        {403, "", SubscriptionEnd::Refused, std::nullopt},
        {302, "Contact: <sip:x@198.51.100.9>\n", SubscriptionEnd::Redirected, std::nullopt},
        {489, "", SubscriptionEnd::BadEvent, std::nullopt},
    };
    for (const auto& c : cases) {
        Watcher w;
        (void)w.events();
        EXPECT_TRUE(w.datagram(w.answer(w.subscribe_sent, c.status, c.extra)));
        const auto ended = of_kind<ev::SubscriptionEnded>(w.events());
        ASSERT_EQ(ended.size(), 1U) << c.status;
        EXPECT_EQ(ended[0].reason, c.reason) << c.status;
        EXPECT_EQ(ended[0].status, std::optional<StatusCode>(c.status));
        EXPECT_EQ(ended[0].retry_in.has_value(), c.at_least.has_value());
        if (c.at_least) {
            EXPECT_EQ(ended[0].retry_in->secs(), *c.at_least);
        }
    }
}

// Regression: a challenge to a SUBSCRIBE that the agent did not answer (no
// credentials, or the nonce just answered challenged again) was kept
// and the subscription waited for a NOTIFY instead of ending Refused.
TEST(Subscribe, AChallengeLeftUnansweredEndsItRefused) {
    for (const auto& c : kUnansweredChallenges) {
        SCOPED_TRACE(testing::Message() << c);
        Watcher w("presence", nullptr, c.account());
        (void)w.events();
        EXPECT_TRUE(w.datagram(w.answer(w.subscribe_sent, c.status, c.challenge())));
        // With credentials the first challenge is answered and the subscription goes on; the same
        // challenge to that answer then ends it. Without credentials the first one already ends
        // it. Either way exactly one end is reported, with the status of the challenge.
        if (c.credentials) {
            const RawMessage again = w.only_sent();
            EXPECT_NE(header(again, c.answer_header()), "");
            EXPECT_TRUE(of_kind<ev::SubscriptionEnded>(w.events()).empty());
            EXPECT_TRUE(w.datagram(w.answer(again, c.status, c.challenge())));
        }
        const auto ended = of_kind<ev::SubscriptionEnded>(w.events());
        ASSERT_EQ(ended.size(), 1U);
        EXPECT_EQ(ended[0].reason, SubscriptionEnd::Refused);
        EXPECT_EQ(ended[0].status, std::optional<StatusCode>(c.status));
        EXPECT_FALSE(subscription::state(w.agent, w.s));
        EXPECT_TRUE(w.sent_messages().empty());
        // The answered request replaced the first in the index, so an entry left here would point
        // to a removed record.
        EXPECT_TRUE(w.agent.subscriptions_by_request.empty());
    }
}

TEST(Subscribe, MessageSummaryOnAnyPackage) {
    Watcher w("dialog");
    (void)w.events();
    // The counts are new/old, with the urgent ones in brackets: 2 new, 8 old, 0 urgent new and 2
    // urgent old. The content type selects the reader, not the package, which is dialog here.
    const std::string body = "Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/2)\r\n";
    EXPECT_EQ(w.notify("active;expires=600", "notifier", "Content-Type: application/simple-message-summary\n", body), 200);
    const auto waiting = of_kind<ev::MessagesWaiting>(w.events());
    ASSERT_EQ(waiting.size(), 1U);
    EXPECT_TRUE(waiting[0].waiting);
    EXPECT_EQ(waiting[0].new_messages, 2U);
    EXPECT_EQ(waiting[0].old_messages, 8U);
    EXPECT_EQ(waiting[0].urgent_old, 2U);
}

TEST(Subscribe, ARefreshThatWaitedForATransportGoesOutOnceItIsBack) {
    // Regression: a refresh queued for want of a transport was only queued again by each sweep, so the subscription lapsed.
    Watcher w;
    std::string ok = w.answer(w.subscribe_sent, 200, "Expires: 60\n");
    // Replaces the 8 characters of ;tag=srv in the prepared response with the notifier's tag, so
    // that the 200 and the NOTIFY name the same dialog.
    ok.replace(ok.find(";tag=srv"), 8, ";tag=notifier");
    ASSERT_TRUE(w.datagram(ok));
    EXPECT_EQ(w.notify("active;expires=60"), 200);
    w.advance_to(10 * 1000);  // the SUBSCRIBE's transaction is over
    (void)w.sent();
    // Empties the queue at each call, so each use sees only what was sent since the last one.
    const auto subscribes = [&w] {
        std::vector<RawMessage> out;
        for (auto& m : w.sent_messages()) {
            const auto method = m.method();
            if (method && method->tag == message::Method::Tag::Subscribe) out.push_back(std::move(m));
        }
        return out;
    };
    // Looks at the waiting list without changing it, and counts only refreshes of this
    // subscription.
    const auto waiting_refreshes = [&w] {
        std::size_t n = 0;
        for (const auto& e : w.agent.transport_waits) {
            const auto* r = std::get_if<transport_wait::SubscriptionRefresh>(&e);
            if (r != nullptr && r->subscription == w.s) ++n;
        }
        return n;
    };

    ASSERT_TRUE(drive(w.agent, ua::input::Closed{0}, w.now()));
    // The 60 s grant is refreshed at half, so the refresh falls due just when there is no
    // transport to send it on.
    w.advance_to(30 * 1000);
    EXPECT_TRUE(subscribes().empty());
    ASSERT_EQ(w.agent.transport_waits.size(), 1U);
    EXPECT_EQ(waiting_refreshes(), 1U);
    // A sweep without a transport must neither send, lose nor double the entry: the count stays at
    // one each time.
    for (int sweep = 0; sweep < 2; ++sweep) {
        credentials::retry_challenged(w.agent, w.now());
        EXPECT_TRUE(subscribes().empty()) << sweep;
        EXPECT_EQ(w.agent.transport_waits.size(), 1U) << sweep;
        EXPECT_EQ(waiting_refreshes(), 1U) << sweep;
    }

    // Only the clock is set, without running timers through advance_to(), so it is the sweep after
    // Bound that sends the refresh. At 31 s the grant still has 29 s to run.
    w.now_ms = 31 * 1000;
    ASSERT_TRUE(drive(w.agent, ua::input::Bound{0, Protocol::Udp, w.local, std::nullopt}, w.now()));
    credentials::retry_challenged(w.agent, w.now());
    const auto refresh = subscribes();
    ASSERT_EQ(refresh.size(), 1U);
    // A higher CSeq and the notifier's tag mark a refresh inside the old dialog. It asks for the
    // time first requested, not for the 60 s granted.
    EXPECT_GT(message::cseq(refresh[0])->number, 1U);
    EXPECT_EQ(header(refresh[0], "Expires"), std::to_string(w.rec().requested.secs()));
    EXPECT_NE(header(refresh[0], "To").find("tag=notifier"), std::string::npos);
    EXPECT_EQ(waiting_refreshes(), 0U);
    EXPECT_TRUE(w.agent.transport_waits.empty());
    // Another sweep sends nothing, since the entry was taken off the list when its refresh went
    // out.
    credentials::retry_challenged(w.agent, w.now());
    EXPECT_TRUE(subscribes().empty());
}

// Regression: the merge said a partial document skipped a version, and nothing
// asked the notifier for full state, so the dialogs of the missed version
// stayed unknown until the next refresh.
TEST(Subscribe, APartialDialogDocumentThatSkipsAVersionAsksForFullState) {
    const auto document = [](std::uint32_t version, std::string_view state, std::string_view id) {
        // One line: the fixture's line ends are not the body's.
        return "<?xml version=\"1.0\"?><dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"" +
               std::to_string(version) + "\" state=\"" + std::string(state) +
               "\" entity=\"sip:bob@example.com\"><dialog id=\"" + std::string(id) +
               "\"><state>confirmed</state></dialog></dialog-info>";
    };
    const std::string type = "Content-Type: application/dialog-info+xml\n";
    // The full document has version 5, so 6 follows on directly, while 7 leaves out 6 and asks for
    // full state.
    const struct {
        std::uint32_t version;
        bool asks;
    } cases[] = {{6, false}, {7, true}};
    for (const auto& c : cases) {
        Watcher w("dialog");
        EXPECT_TRUE(w.datagram(w.answer(w.subscribe_sent, 202, "Expires: 3600\n")));
        EXPECT_EQ(w.notify("active;expires=3600", "notifier", type, document(5, "full", "d1")), 200);
        (void)w.sent();
        EXPECT_EQ(w.notify("active;expires=3600", "notifier", type, document(c.version, "partial", "d2")), 200);
        std::size_t subscribes = 0;
        // Read from after_notify, because notify() has already emptied the queue.
        for (const auto& m : w.after_notify) {
            const auto method = m.method();
            if (method && method->tag == message::Method::Tag::Subscribe) {
                ++subscribes;
                EXPECT_EQ(header(m, "Expires"), "3600");
                EXPECT_NE(header(m, "To").find("tag=notifier"), std::string::npos);
            }
        }
        EXPECT_EQ(subscribes, c.asks ? 1U : 0U) << c.version;
        // Either way the document was merged.
        const WatchedDialogs* held = subscription::watched_dialogs_of(w.agent, w.s);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->version(), std::optional<std::uint32_t>(c.version));
        // d1 from the full document and d2 from the partial one: the gap does not cost the dialogs
        // already known.
        EXPECT_EQ(held->dialogs().size(), 2U) << c.version;
    }
}

TEST(Subscribe, ExpiredGrant) {
    Watcher w;
    w.notify("active;expires=60");
    // The refresh would go at 30 s and keep the subscription alive; without that timer the grant
    // runs out at 60 s.
    w.agent.subscriptions.at(w.s).action_at.reset();  // no refresh possible
    (void)w.events();
    w.advance_to(60 * 1000);
    const auto ended = of_kind<ev::SubscriptionEnded>(w.events());
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0].reason, SubscriptionEnd::Expired);
}

}  // namespace
}  // namespace brenvo::agent::test

namespace brenvo::agent::test {
namespace {

TEST(ConferenceSubscription, FocusSubscriptionFollowsTheFocusDocuments) {
    RegistrarFixture f;
    // No account has this id, so the call fails before anything is sent.
    EXPECT_TRUE(conference::subscribe_focus(f.agent, 42, *uri::parse_owned("sip:conf@example.com"), f.now())
                    .error()
                    .holds<UaError::NoSuchAccount>());
    EXPECT_TRUE(f.sent().empty());
    auto s = conference::subscribe_focus(f.agent, f.id, *uri::parse_owned("sip:conf@example.com"), f.now());
    ASSERT_TRUE(s);
    const auto sent = f.sent_messages();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(header(sent[0], "Event"), "conference");
    EXPECT_EQ(header(sent[0], "Accept"), "application/conference-info+xml");
    EXPECT_EQ(header(sent[0], "Expires"), "3600");
    // A subscription alone holds no conference; the first document creates it.
    EXPECT_FALSE(subscription::conference_of(f.agent, *s));

    const auto& r = f.agent.subscriptions.at(*s);
    // Sends a NOTIFY from the focus in one fixed dialog. The CSeq is passed in and also goes into
    // the branch, so the caller must raise it each time. What the NOTIFY made the agent send is
    // thrown away.
    const auto notify = [&](std::uint32_t cseq, const std::string& body) {
        FarRequest n;
        n.method = "NOTIFY";
        n.request_uri = "sip:alice@192.0.2.1:5060";
        n.to = "<sip:alice@example.com>";
        n.to_tag = r.local_tag;
        n.from_tag = "focus";
        n.call_id = *r.call_id;
        n.cseq = cseq;
        n.branch = "z9hG4bKc" + std::to_string(cseq);
        n.extra = "Event: conference\nSubscription-State: active;expires=600\nContact: <sip:conf@198.51.100.7>\n"
                  "Content-Type: application/conference-info+xml\n";
        n.body = body;
        EXPECT_TRUE(f.request(n));
        (void)f.sent();
    };
    // The start tag is left open so that each document adds its own state and version.
    const std::string open = "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" entity=\"sip:conf@example.com\" ";
    (void)f.events();
    notify(1, open + "state=\"full\" version=\"1\"><users><user entity=\"sip:a@x\"/></users></conference-info>");
    auto changed = of_kind<ev::ConferenceChanged>(f.events());
    ASSERT_EQ(changed.size(), 1U);
    EXPECT_EQ(changed[0].update, ConferenceUpdate::Applied);
    ASSERT_TRUE(subscription::conference_of(f.agent, *s));
    EXPECT_EQ(subscription::conference_of(f.agent, *s)->users.size(), 1U);
    // A skipped version asks for full state with a refresh inside the dialog.
    notify(2, open + "state=\"partial\" version=\"3\"/>");
    EXPECT_TRUE(of_kind<ev::ConferenceChanged>(f.events()).empty());
    EXPECT_TRUE(subscription::conference_of(f.agent, *s)->awaiting_full_state);
    // The conference is deleted: reported, and the subscription ends.
    notify(3, open + "state=\"deleted\" version=\"4\"/>");
    const auto events = f.events();
    changed = of_kind<ev::ConferenceChanged>(events);
    ASSERT_EQ(changed.size(), 1U);
    EXPECT_EQ(changed[0].update, ConferenceUpdate::Ended);
}

}  // namespace
}  // namespace brenvo::agent::test
