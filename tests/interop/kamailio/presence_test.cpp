// kamailio's presence server between two agents: alice publishes her presence
// (RFC 3903: the initial PUBLISH, its refresh and modification under the
// SIP-If-Match of the last SIP-ETag, the removal with Expires 0) while bob
// watches it (RFC 6665, RFC 3856): each NOTIFY carries the PIDF document
// (RFC 3863) of what alice published last, read into bob's presence events;
// his unsubscription ends in a terminated NOTIFY, an abandoned publication's
// lapse reaches him, and a package kamailio does not serve is refused 489.

#include "presence_agents.h"

namespace brenvo::test::ua_interop {
namespace {

using namespace presence_agents;
using presence_peer::presence_program;

TEST(KamailioPresence, WatcherFollowsPublishRefreshModifyAndRemove) {
    if (presence_program().empty()) GTEST_SKIP() << "kamailio with its presence modules is not installed";
    Pair p(6);
    ASSERT_TRUE(p.k.ready()) << p.k.log();

    auto watch = subscription::subscribe(p.bob.agent(), p.bob_account,
                                         subscription::request_new(*uri::parse_owned("sip:alice@example.com"),
                                                                   "presence"),
                                         p.bob.now());
    ASSERT_TRUE(watch) << watch.error().message();
    ASSERT_TRUE(p.run(5000, [&] { return !p.bob.all<agent::ev::Notified>().empty(); })) << p.story();
    const auto subscribed = p.bob.all<agent::ev::Subscribed>();
    ASSERT_FALSE(subscribed.empty());
    EXPECT_EQ(subscribed.front().state, agent::SubscriptionState::Active);
    EXPECT_EQ(subscribed.front().expires, Duration::from_secs(6));
    EXPECT_EQ(subscription::state(p.bob.agent(), *watch), agent::SubscriptionState::Active);

    const auto seen = [&](Seen want) { return [&p, want] { return last_seen(p.bob) == want; }; };
    auto published = agent::publish_presence(p.alice.agent(), p.alice_account, presence_of(Basic::Open, "at my desk"),
                                             p.alice.now());
    ASSERT_TRUE(published) << published.error().message();
    ASSERT_TRUE(p.run(5000, seen({Basic::Open, "at my desk"}))) << p.story();

    // kamailio grants 6 s: the publication is refreshed (no body) at 3 s, and
    // so is bob's subscription, which stays active.
    ASSERT_TRUE(p.run(6000, [&] { return publication_events(p.alice).size() >= 2; })) << p.story();
    ASSERT_TRUE(p.run(3000, [&] { return distinct_requests(p.bob, "SUBSCRIBE").size() >= 2; })) << p.story();

    auto again = agent::publish_presence(p.alice.agent(), p.alice_account, presence_of(Basic::Closed, "gone home"),
                                         p.alice.now());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *published);
    ASSERT_TRUE(p.run(5000, seen({Basic::Closed, "gone home"}))) << p.story();

    const std::size_t notified_before_removal = p.bob.all<agent::ev::Notified>().size();
    ASSERT_TRUE(agent::unpublish_presence(p.alice.agent(), *published, p.alice.now()));
    ASSERT_TRUE(p.run(5000, [&] {
        return p.bob.all<agent::ev::Notified>().size() > notified_before_removal &&
               !publication_events(p.alice).empty() &&
               std::holds_alternative<publish::Removed>(publication_events(p.alice).back());
    })) << p.story();
    // What bob is told once nothing is published for alice: no open tuple.
    const auto after_removal = p.bob.all<agent::ev::Notified>().back();
    const std::string removal_body(after_removal.request.body());
    if (!removal_body.empty()) {
        auto read = presence::read(removal_body);
        ASSERT_TRUE(read) << removal_body;
        EXPECT_FALSE(presence::any_open(*read)) << removal_body;
    }

    ASSERT_TRUE(subscription::end(p.bob.agent(), *watch, p.bob.now()));
    ASSERT_TRUE(p.run(5000, [&] { return !p.bob.all<agent::ev::SubscriptionEnded>().empty(); })) << p.story();
    const auto ended = p.bob.all<agent::ev::SubscriptionEnded>();
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0].subscription, *watch);
    EXPECT_EQ(ended[0].reason, agent::SubscriptionEnd::Unsubscribed);
    EXPECT_FALSE(subscription::state(p.bob.agent(), *watch).has_value());
    // The subscription ended with kamailio's terminated NOTIFY, which the agent took.
    const auto notifies = p.bob.received_of("NOTIFY ");
    ASSERT_FALSE(notifies.empty());
    EXPECT_EQ(header_of(notifies.back()->text, "Subscription-State").rfind("terminated", 0), 0U)
        << notifies.back()->text;
    // Every NOTIFY is answered. kamailio sends from several workers, so a NOTIFY
    // can arrive after a later one of the dialog; a lower CSeq than the last one
    // taken gets 500, as in-dialog requests out of order must (RFC 3261 12.2.2).
    EXPECT_EQ(p.bob.sent_of("SIP/2.0 200").size() + p.bob.sent_of("SIP/2.0 500").size(), notifies.size())
        << transcript(p.bob);

    // alice's PUBLISHes: initial with a body and no condition, then each under
    // the entity tag kamailio gave the one before: the refresh without a body,
    // the modification with one, the removal with Expires 0.
    const auto events = publication_events(p.alice);
    std::vector<std::string> etags;
    for (const auto& e : events) {
        if (const auto* x = std::get_if<publish::Published>(&e)) {
            EXPECT_EQ(x->expires, Duration::from_secs(6));
            etags.push_back(x->etag);
        }
    }
    ASSERT_GE(etags.size(), 3U) << publish::debug(events.back());
    EXPECT_TRUE(std::holds_alternative<publish::Removed>(events.back()));
    const auto sent = distinct_requests(p.alice, "PUBLISH");
    ASSERT_EQ(sent.size(), etags.size() + 1) << transcript(p.alice);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        const bool first = i == 0;
        const bool last = i + 1 == sent.size();
        const bool modify = i + 2 == sent.size();
        EXPECT_EQ(header_of(sent[i], "Event"), "presence");
        EXPECT_EQ(header_of(sent[i], "SIP-If-Match"), first ? "" : etags[i - 1]);
        EXPECT_EQ(header_of(sent[i], "Expires"), last ? "0" : "3600");
        EXPECT_EQ(header_of(sent[i], "Content-Type"), first || modify ? "application/pidf+xml" : "");
    }
    EXPECT_NE(sent[sent.size() - 2].find("gone home"), std::string::npos);
}

// alice publishes and then falls silent (her refreshes are never sent): once
// the 3 s kamailio granted are over, bob is notified that she is no longer open.
TEST(KamailioPresence, WatcherSeesAnAbandonedPublicationLapse) {
    if (presence_program().empty()) GTEST_SKIP() << "kamailio with its presence modules is not installed";
    Pair p(3);
    ASSERT_TRUE(p.k.ready()) << p.k.log();
    auto published = agent::publish_presence(p.alice.agent(), p.alice_account, presence_of(Basic::Open, "here"),
                                             p.alice.now());
    ASSERT_TRUE(published);
    ASSERT_TRUE(run_all({&p.alice}, 5000, [&] { return !publication_events(p.alice).empty(); })) << p.story();
    ASSERT_TRUE(std::holds_alternative<publish::Published>(publication_events(p.alice).front()));
    // kamailio counts whole seconds: the lapse may come up to one early.
    const auto lapse_at = std::chrono::steady_clock::now() + std::chrono::seconds(2);

    auto watch = subscription::subscribe(p.bob.agent(), p.bob_account,
                                         subscription::request_new(*uri::parse_owned("sip:alice@example.com"),
                                                                   "presence"),
                                         p.bob.now());
    ASSERT_TRUE(watch);
    ASSERT_TRUE(run_all({&p.bob}, 3000, [&] { return last_seen(p.bob) == Seen{Basic::Open, "here"}; }))
        << p.story();
    const std::size_t before = p.bob.all<agent::ev::Notified>().size();
    ASSERT_TRUE(run_all({&p.bob}, 8000, [&] {
        const auto notified = p.bob.all<agent::ev::Notified>();
        if (notified.size() <= before) return false;
        const std::string body(notified.back().request.body());
        if (body.empty()) return true;
        const auto read = presence::read(body);
        return read && !presence::any_open(*read);
    })) << p.story();
    EXPECT_GE(std::chrono::steady_clock::now(), lapse_at) << p.story();
    EXPECT_EQ(subscription::state(p.bob.agent(), *watch), agent::SubscriptionState::Active);
    EXPECT_TRUE(p.bob.all<agent::ev::SubscriptionEnded>().empty());
}

// A SUBSCRIBE or a PUBLISH for an event package kamailio does not serve is
// answered 489, and each ends with BadEvent.
TEST(KamailioPresence, UnknownEventPackageIsBadEvent) {
    if (presence_program().empty()) GTEST_SKIP() << "kamailio with its presence modules is not installed";
    Pair p(60);
    ASSERT_TRUE(p.k.ready()) << p.k.log();
    auto watch = subscription::subscribe(p.bob.agent(), p.bob_account,
                                         subscription::request_new(*uri::parse_owned("sip:alice@example.com"),
                                                                   "no-such-package"),
                                         p.bob.now());
    ASSERT_TRUE(watch);
    auto publication = publish::create(p.alice.agent(), p.alice_account, "no-such-package", std::nullopt, 60, false);
    ASSERT_TRUE(publication);
    publish::update(p.alice.agent().publications.at(*publication),
                    agent::Document{"text/plain", SharedBytes(as_bytes(std::string_view("x")))});
    publish::send_publish(p.alice.agent(), *publication, p.alice.now());
    agent::pump_endpoint(p.alice.agent(), p.alice.now());
    ASSERT_TRUE(p.run(5000, [&] {
        return !p.bob.all<agent::ev::SubscriptionEnded>().empty() && !publication_events(p.alice).empty();
    })) << p.story();

    const auto ended = p.bob.all<agent::ev::SubscriptionEnded>();
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0].reason, agent::SubscriptionEnd::BadEvent);
    EXPECT_EQ(ended[0].status, std::optional<agent::StatusCode>(489));
    EXPECT_TRUE(p.bob.all<agent::ev::Notified>().empty());
    const auto events = publication_events(p.alice);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0], (publish::PublicationEvent{publish::Failed{489, publish::PublishFailure::BadEvent}}))
        << publish::debug(events[0]);
}

}  // namespace
}  // namespace brenvo::test::ua_interop
