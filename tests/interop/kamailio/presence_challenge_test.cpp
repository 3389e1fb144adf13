// kamailio's presence server challenging every PUBLISH and SUBSCRIBE (auth_db
// against a db_text table of users), with 401 or with 407: with the right
// password each request is sent once more with credentials and goes through,
// and so do the refreshes; with a wrong one the subscription ends Refused and
// the publication fails Refused, each with the challenge's status, after one
// answer instead of answering challenge after challenge.

#include <set>

#include "core/auth/cache.h"
#include "presence_agents.h"

namespace brenvo::test::ua_interop {
namespace {

using namespace presence_agents;
using presence_peer::Challenge;
using presence_peer::missing_for;

struct ChallengeCase {
    const char* name;
    Challenge challenge;
    std::string_view password;
};

std::string nonce_of(const std::string& authorization) {
    const std::size_t at = authorization.find("nonce=\"");
    if (at == std::string::npos) return {};
    const std::size_t from = at + 7;
    return authorization.substr(from, authorization.find('"', from) - from);
}

// The Subscription-State of each NOTIFY bob took, for a failure's message.
std::string states_of_notifies(const AgentHarness& h) {
    std::string out;
    for (const auto* n : h.received_of("NOTIFY ")) out += header_of(n->text, "Subscription-State") + "\n";
    for (const auto& e : h.all<agent::ev::SubscriptionEnded>())
        out += "ended " + std::to_string(static_cast<int>(e.reason)) + "\n";
    return out;
}

std::uint32_t cseq_number(const std::string& text) {
    return static_cast<std::uint32_t>(std::stoul(header_of(text, "CSeq")));
}

TEST(KamailioPresenceChallenge, PublishAndSubscribeAnswerOnceOrEndRefused) {
    const auto options_for = [](Challenge challenge) {
        PresenceOptions o;
        o.max_expires_s = 6;
        o.challenge = challenge;
        o.users = {{"alice", std::string(kPassword)}, {"bob", std::string(kPassword)}};
        return o;
    };
    if (const auto why = missing_for(options_for(Challenge::Proxy)); !why.empty()) GTEST_SKIP() << why;
    const std::vector<ChallengeCase> cases = {
        {"401, right password", Challenge::Www, kPassword},
        {"407, right password", Challenge::Proxy, kPassword},
        {"401, wrong password", Challenge::Www, "not-it"},
        {"407, wrong password", Challenge::Proxy, "not-it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool right = c.password == kPassword;
        const bool www = c.challenge == Challenge::Www;
        const agent::StatusCode status = www ? 401 : 407;
        const std::string answer_header = www ? "Authorization" : "Proxy-Authorization";
        Pair p(options_for(c.challenge), c.password);
        ASSERT_TRUE(p.k.ready()) << p.k.log();

        auto watch = watch_target(p.bob, p.bob_account, "sip:alice@example.com", "presence");
        ASSERT_TRUE(watch);
        auto published = agent::publish_presence(p.alice.agent(), p.alice_account,
                                                 presence_of(Basic::Open, "at my desk"), p.alice.now());
        ASSERT_TRUE(published);
        const auto watcher_settled = [&] {
            return right ? last_seen(p.bob) == Seen{Basic::Open, "at my desk"}
                         : !p.bob.all<agent::ev::SubscriptionEnded>().empty();
        };
        EXPECT_TRUE(p.run(5000, watcher_settled)) << p.story();
        EXPECT_TRUE(p.run(2000, [&] { return !publication_events(p.alice).empty(); })) << transcript(p.alice);
        // Long enough for a looping agent to answer kamailio's next challenges many times,
        // and for the refreshes kamailio's 6 s ask for at 3 s.
        const auto refreshed = [&] {
            return published_tags(p.alice).size() >= 2 && distinct_requests(p.bob, "SUBSCRIBE").size() >= 3;
        };
        if (right) {
            ASSERT_TRUE(p.run(6000, refreshed)) << states_of_notifies(p.bob) << p.story();
        } else {
            p.run(2500, [] { return false; });
        }

        const auto subscribes = distinct_requests(p.bob, "SUBSCRIBE");
        const auto publishes = distinct_requests(p.alice, "PUBLISH");
        ASSERT_GE(subscribes.size(), 2U) << transcript(p.bob);
        ASSERT_GE(publishes.size(), 2U) << transcript(p.alice);
        for (const auto* first : {&subscribes, &publishes}) {
            const auto& sent = *first;
            EXPECT_EQ(header_of(sent[0], answer_header), "") << sent[0];
            const std::string auth = header_of(sent[1], answer_header);
            EXPECT_NE(auth.find("realm=\"example.com\""), std::string::npos) << sent[1];
            EXPECT_EQ(cseq_number(sent[1]), cseq_number(sent[0]) + 1);
            EXPECT_EQ(header_of(sent[1], "Call-ID"), header_of(sent[0], "Call-ID"));
        }
        EXPECT_NE(header_of(subscribes[1], answer_header).find("username=\"bob\""), std::string::npos);
        EXPECT_NE(header_of(publishes[1], answer_header).find("username=\"alice\""), std::string::npos);

        if (right) {
            EXPECT_EQ(subscription::state(p.bob.agent(), *watch), agent::SubscriptionState::Active);
            EXPECT_TRUE(p.bob.all<agent::ev::SubscriptionEnded>().empty());
            for (const auto& e : publication_events(p.alice))
                EXPECT_TRUE(std::holds_alternative<publish::Published>(e)) << publish::debug(e);
            // Each refresh is accepted, answering a challenge at most once.
            EXPECT_TRUE(p.alice.received_of("SIP/2.0 " + std::to_string(status) + " ").size() <=
                        publishes.size() - 1);
            continue;
        }
        // kamailio's nonce is the same all through a second: the challenge of the
        // nonce just answered ends it. One that crossed into the next second
        // brings a new nonce, answered too, but never one nonce twice and never
        // more than the endpoint's bound of resends.
        for (const auto* list : {&subscribes, &publishes}) {
            EXPECT_LE(list->size(), 1U + auth::kMaxResends);
            std::set<std::string> nonces;
            for (std::size_t i = 1; i < list->size(); ++i)
                EXPECT_TRUE(nonces.insert(nonce_of(header_of((*list)[i], answer_header))).second) << (*list)[i];
        }
        const auto ended = p.bob.all<agent::ev::SubscriptionEnded>();
        ASSERT_EQ(ended.size(), 1U);
        EXPECT_EQ(ended[0].subscription, *watch);
        EXPECT_EQ(ended[0].reason, agent::SubscriptionEnd::Refused);
        EXPECT_EQ(ended[0].status, std::optional<agent::StatusCode>(status));
        EXPECT_FALSE(subscription::state(p.bob.agent(), *watch).has_value());
        EXPECT_TRUE(p.bob.all<agent::ev::Notified>().empty());
        const auto events = publication_events(p.alice);
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0], (publish::PublicationEvent{publish::Failed{status, publish::PublishFailure::Refused}}))
            << publish::debug(events[0]);
        EXPECT_FALSE(p.alice.agent().publications.at(*published).entity_tag.has_value());
    }
}

}  // namespace
}  // namespace brenvo::test::ua_interop
