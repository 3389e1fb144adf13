// kamailio's presence server with presence_dialoginfo and presence_mwi: bob
// watches alice's dialog package (RFC 4235) or her message-summary (RFC
// 3842), alice publishes a document of that package by PUBLISH, and bob's
// NOTIFYs carry what kamailio makes of it, read into his watched dialogs or
// his message-waiting event.

#include "presence_agents.h"

namespace brenvo::test::ua_interop {
namespace {

using namespace presence_agents;
using presence_peer::missing_for;

// One confirmed dialog from alice to carol. told_of_carols_call compares its id, call-id,
// direction, state and remote identity, so the two must be changed together.
constexpr std::string_view kDialogInfo =
    "<?xml version=\"1.0\"?>\n"
    "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"0\" state=\"full\" "
    "entity=\"sip:alice@example.com\">\n"
    " <dialog id=\"d1\" call-id=\"c1@example.com\" local-tag=\"l1\" remote-tag=\"r1\" direction=\"initiator\">\n"
    "  <state>confirmed</state>\n"
    "  <local><identity>sip:alice@example.com</identity></local>\n"
    "  <remote><identity>sip:carol@example.com</identity></remote>\n"
    " </dialog>\n"
    "</dialog-info>\n";

// The counts are new/old, with the urgent ones among them in parentheses: 2 new and 8 old, of
// which 1 new and 0 old are urgent. told_of_waiting_messages expects exactly these.
constexpr std::string_view kMessageSummary =
    "Messages-Waiting: yes\r\nMessage-Account: sip:alice@example.com\r\nVoice-Message: 2/8 (1/0)\r\n";

// The two packages reach the application in different ways, one as watched dialogs and one as an
// event, so each case brings its own check.
struct PackageCase {
    const char* package;
    const char* content_type;
    std::string_view body;
    // Whether bob has been told what alice published.
    std::function<bool(AgentHarness& bob, agent::SubscriptionHandle watch)> told;
};

// Polled while the agents run, so a document that is not there yet gives false and no test
// failure.
bool told_of_carols_call(AgentHarness& bob, agent::SubscriptionHandle watch) {
    bool notified = false;
    // One Notified event with a parsed document is enough, whichever it is; the content is read
    // from the watched dialogs below.
    for (const auto& n : bob.all<agent::ev::Notified>()) notified = notified || n.info != nullptr;
    const WatchedDialogs* watched = subscription::watched_dialogs_of(bob.agent(), watch);
    if (!notified || watched == nullptr || watched->dialogs().size() != 1) return false;
    const WatchedDialog& d = watched->dialogs().front();
    // Comparing with a filled optional makes a missing call-id or identity count as a mismatch.
    return d.id == "d1" && d.call_id == std::optional<std::string>("c1@example.com") &&
           d.direction == DialogDirection::Initiator && d.phase == DialogPhase::Confirmed &&
           d.remote.identity == std::optional<std::string>("sip:carol@example.com");
}

bool told_of_waiting_messages(AgentHarness& bob, agent::SubscriptionHandle watch) {
    const auto waiting = bob.all<agent::ev::MessagesWaiting>();
    if (waiting.empty()) return false;
    // Only the latest event counts, since an earlier one may tell of the state before alice
    // published.
    const agent::ev::MessagesWaiting& w = waiting.back();
    return w.subscription == watch && w.waiting && w.new_messages == 2 && w.old_messages == 8 && w.urgent_new == 1 &&
           w.urgent_old == 0;
}

TEST(KamailioEventPackages, WatcherReadsWhatThePublisherPublished) {
    PresenceOptions options;
    options.dialog_and_message_summary = true;
    if (const auto why = missing_for(options); !why.empty()) GTEST_SKIP() << why;
    const std::vector<PackageCase> cases = {
        {"dialog", "application/dialog-info+xml", kDialogInfo, told_of_carols_call},
        {"message-summary", "application/simple-message-summary", kMessageSummary, told_of_waiting_messages},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package);
        // Each case has its own kamailio and agents, so nothing published for one package is left
        // for the next.
        Pair p(options);
        ASSERT_TRUE(p.k.ready()) << p.k.log();
        auto watch = watch_target(p.bob, p.bob_account, "sip:alice@example.com", c.package);
        ASSERT_TRUE(watch);
        // Waits for the NOTIFY that answers the subscription itself, before anything is published.
        ASSERT_TRUE(p.run(5000, [&] { return !p.bob.all<agent::ev::Notified>().empty(); })) << p.story();
        EXPECT_EQ(subscription::state(p.bob.agent(), *watch), agent::SubscriptionState::Active);
        // Shows that the check is false beforehand, so that its turning true later is due to the
        // PUBLISH.
        EXPECT_FALSE(c.told(p.bob, *watch));

        auto publication = publish::create(p.alice.agent(), p.alice_account, c.package, std::nullopt, 60, false);
        ASSERT_TRUE(publication);
        // The document has to be in the publication before send_publish, which sends it as the
        // body.
        publish::update(p.alice.agent().publications.at(*publication),
                        agent::Document{c.content_type, SharedBytes(as_bytes(c.body))});
        publish::send_publish(p.alice.agent(), *publication, p.alice.now());
        agent::pump_endpoint(p.alice.agent(), p.alice.now());
        ASSERT_TRUE(p.run(5000, [&] { return c.told(p.bob, *watch); })) << p.story();
        // The answer to the PUBLISH and bob's NOTIFY travel separately and may arrive in either
        // order, so each has its own wait.
        ASSERT_TRUE(p.run(2000, [&] { return !publication_events(p.alice).empty(); })) << p.story();
        const auto events = publication_events(p.alice);
        ASSERT_EQ(events.size(), 1U);
        EXPECT_TRUE(std::holds_alternative<publish::Published>(events[0])) << publish::debug(events[0]);

        const auto sent = distinct_requests(p.alice, "PUBLISH");
        // A single distinct PUBLISH means that it was accepted without being sent again under a
        // new CSeq.
        ASSERT_EQ(sent.size(), 1U);
        EXPECT_EQ(header_of(sent[0], "Event"), c.package);
        EXPECT_EQ(header_of(sent[0], "Content-Type"), c.content_type);
        const auto notifies = p.bob.received_of("NOTIFY ");
        ASSERT_FALSE(notifies.empty());
        // The last NOTIFY is the one to look at, because the first was sent before there was a
        // document.
        EXPECT_EQ(header_of(notifies.back()->text, "Event"), c.package);
        EXPECT_EQ(header_of(notifies.back()->text, "Content-Type"), c.content_type);
        // Bob owes each NOTIFY one 200, so equal counts show that none was refused or left
        // unanswered.
        EXPECT_EQ(p.bob.sent_of("SIP/2.0 200").size(), notifies.size()) << transcript(p.bob);
    }
}

}  // namespace
}  // namespace brenvo::test::ua_interop
