// The agent itself: construction, the event queue, capture, subscription
// forks, the timer pass and its deadlines, and the end-of-pass sweep.

#include <gtest/gtest.h>

#include "../agent_pair.h"
#include <limits>

#include "ua/give_up.h"

namespace brenvo::agent::test {
namespace {

// The transaction timeout follows the configured T1: 64 times 250 ms is 16 seconds.
TEST(AgentConstruction, EveryCounterStartsAtZeroAndTheTimeoutIs64T1) {
    auto config = ua_config();
    config.endpoint.timers.t1 = Duration::from_millis(250);
    config.description_limits.max_media = 3;  // the agent is made inside its result: what it takes is still kept
    auto made = create(config, ua_entropy());
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->description_limits, config.description_limits);
    const Numbers& n = made->next;
    // The counters are unsigned, so one comparison of their sum with zero covers them all.
    EXPECT_EQ(n.accounts + n.calls + n.subscriptions + n.announcements + n.messages + n.probes + n.publications, 0U);
    EXPECT_EQ(made->transaction_timeout, Duration::from_secs(16));
    EXPECT_EQ(made->admission.burst, 10U);
    EXPECT_EQ(made->admission.refill, Duration::from_secs(2));
    EXPECT_FALSE(made->referrals_enabled);
    // Multiplying the longest duration by 64 would overflow, so the result stays at the maximum.
    EXPECT_EQ(transaction_timeout_of(endpoint::Timers{Duration::max(), {}, {}}), Duration::max());
}

// A T1 of zero is refused by the endpoint, and create passes the endpoint's own error on
// unchanged.
TEST(AgentConstruction, AnEndpointThatCannotBeBuiltIsTheError) {
    auto config = ua_config();
    config.endpoint.timers.t1 = Duration::zero();
    auto made = create(config, ua_entropy());
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), endpoint::EndpointConfigError::ZeroTimer);
}

// A copy of an agent is a second agent in the same state: it answers as the
// original would (its identifiers come from copied generators), and what
// either is given leaves the other as it was, the layer records it holds
// (here the flows the bound transport made) included.
TEST(AgentCopy, AnswersAsTheOriginalWouldAndSharesNothingWithIt) {
    SoloAgent original;
    original.add_account("sip:alice@192.0.2.1");
    // The bound transport must have made a flow record, or the pointer comparison below would have
    // nothing to compare.
    ASSERT_NE(original.agent.flow.get(), nullptr);
    SoloAgent copy = original;
    // Each record held is the copy's own, and one not held stays not held.
    const auto own = [](const auto& mine, const auto& theirs) {
        return mine.get() == nullptr ? theirs.get() == nullptr : mine.get() != theirs.get();
    };
    EXPECT_NE(copy.agent.flow.get(), nullptr);
    EXPECT_TRUE(own(copy.agent.flow, original.agent.flow));
    EXPECT_TRUE(own(copy.agent.websocket, original.agent.websocket));
    EXPECT_TRUE(own(copy.agent.keepalive, original.agent.keepalive));
    EXPECT_TRUE(own(copy.agent.oversize, original.agent.oversize));
    EXPECT_TRUE(own(copy.agent.lifecycle, original.agent.lifecycle));

    FarRequest invite;
    invite.method = "INVITE";
    invite.extra = "Contact: <sip:carol@198.51.100.7:5060>\n";
    // The copy gets the INVITE first, so that anything shared would show up in the original, which
    // has been given nothing yet.
    ASSERT_TRUE(copy.request(invite));
    const auto texts = [](SoloAgent& a) {
        std::vector<std::string> out;
        for (const auto& t : a.sent()) out.emplace_back(t.text());
        return out;
    };
    // Kept as the expected answer for the other agents below.
    const std::vector<std::string> from_copy = texts(copy);
    ASSERT_FALSE(from_copy.empty());
    EXPECT_EQ(copy.agent.calls.size(), 1U);
    EXPECT_TRUE(original.agent.calls.empty());
    EXPECT_TRUE(texts(original).empty());

    ASSERT_TRUE(original.request(invite));
    // The texts can be equal only if the identifiers in them are too, so the generators must have
    // been copied in the state they were in, and the copy's draws must not have moved the
    // original's on.
    EXPECT_EQ(texts(original), from_copy);
    EXPECT_EQ(original.agent.calls.size(), 1U);
    EXPECT_EQ(copy.agent.calls.size(), 1U);

    // Copied over an agent that has moved on, it is the original again.
    SoloAgent fresh;
    // Set up like the first agent, so its answer to the same INVITE can be held against the texts
    // kept above.
    fresh.add_account("sip:alice@192.0.2.1");
    SoloAgent reused = fresh;
    ASSERT_TRUE(reused.request(invite));
    (void)texts(reused);
    // Assignment has to replace the calls and also wind the generators back. If it left them where
    // the first answer took them, the second answer would carry other identifiers and differ from
    // the kept texts.
    reused = fresh;
    EXPECT_TRUE(reused.agent.calls.empty());
    ASSERT_TRUE(reused.request(invite));
    EXPECT_EQ(texts(reused), from_copy);
}

TEST(AgentEvents, ComeOutInOrderAndAnInsertedOneAtItsPlace) {
    SoloAgent a;
    // An empty queue gives nothing rather than an error.
    EXPECT_FALSE(pop_event(a.agent).has_value());
    a.agent.events.push(ev::Registering{1});
    a.agent.events.push(ev::Registering{3});
    // Inserting at index 1 puts 2 between 1 and 3. The next insert, at index 3, equals the queue's
    // length by then and so adds 4 at the end.
    a.agent.events.insert(1, ev::Registering{2});
    a.agent.events.insert(3, ev::Registering{4});
    std::vector<AccountId> order;
    for (const auto& e : a.events()) order.push_back(std::get<ev::Registering>(e).account);
    EXPECT_EQ(order, (std::vector<AccountId>{1, 2, 3, 4}));
}

TEST(AgentCapture, RecordsEveryInputFirstEvenOneThatFails) {
    SoloAgent a;
    recording_start(a.agent, std::nullopt);
    const std::string junk = "not SIP at all\r\n\r\n";
    (void)drive(a.agent, ua::input::Stream{77, as_bytes(junk)}, a.now());  // no such transport
    // Moving the clock is an input as well, recorded as a Wake after the stream bytes.
    a.advance_to(500);
    const FinishedSlot* slot = recording_stop(a.agent);
    ASSERT_NE(slot, nullptr);
    const auto* finished = std::get_if<capture::FinishedCapture>(slot);
    ASSERT_NE(finished, nullptr);
    ASSERT_EQ(finished->events.size(), 2U);
    EXPECT_TRUE(std::holds_alternative<capture::captured::Stream>(finished->events[0].event));
    EXPECT_TRUE(std::holds_alternative<capture::captured::Wake>(finished->events[1].event));
}

TEST(AgentCapture, StopTwiceGivesTheSameCaptureAndReseedsOnce) {
    SoloAgent a;
    // With no recording ever started there is nothing to stop and no result.
    EXPECT_EQ(recording_stop(a.agent), nullptr);
    recording_start(a.agent, std::nullopt);
    (void)a.request(FarRequest{});
    const FinishedSlot* first = recording_stop(a.agent);
    // Drawn between the two stops, so the value depends on the reseeding by the first one alone.
    const std::string after_first = a.agent.endpoint.new_identifier();
    const FinishedSlot* second = recording_stop(a.agent);
    // The second stop hands out the same slot in the agent and makes no new capture.
    EXPECT_EQ(first, second);
    // Same seed path as a second agent that stopped once.
    SoloAgent b;
    // The second agent must see the same start, the same request and the same stop, because the
    // identifiers depend on all that was drawn before.
    recording_start(b.agent, std::nullopt);
    (void)b.request(FarRequest{});
    (void)recording_stop(b.agent);
    EXPECT_EQ(b.agent.endpoint.new_identifier(), after_first);
    EXPECT_EQ(std::get<capture::FinishedCapture>(*first).events.size(), 1U);

    recording_start(a.agent, std::nullopt);  // releases the kept capture
    EXPECT_TRUE(std::holds_alternative<std::monostate>(a.agent.finished));
    // Discarding a running recording ends it without leaving anything in the slot.
    recording_discard(a.agent);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(a.agent.finished));
}

TEST(AgentCapture, ALabelThatIsNotOneLineLeavesTheCapturesError) {
    SoloAgent a;
    const std::string label = "two\nlines";
    // Starting reports no error for the bad label. It shows up only in the slot that the stop
    // returns.
    recording_start(a.agent, as_bytes(label));
    const FinishedSlot* slot = recording_stop(a.agent);
    ASSERT_NE(slot, nullptr);
    ASSERT_TRUE(std::holds_alternative<capture::CaptureError>(*slot));
    // Discarding also clears a kept error, so the next stop has nothing to return.
    recording_discard(a.agent);
    EXPECT_EQ(recording_stop(a.agent), nullptr);
}

TEST(AgentSubscriptionFork, CopiesTheDescriptionAndSharesTheCallIdButNothingElse) {
    SoloAgent a;
    // A fork of a subscription that does not exist gives no number.
    EXPECT_FALSE(fork_subscription(a.agent, 5).has_value());
    SubscriptionRecord s;
    s.account = 2;
    s.event = "dialog";
    s.event_id = "9";
    s.call_id = std::make_shared<const std::string>("c1");
    s.local_tag = "lt";
    s.requested = Duration::from_secs(300);
    s.sequence = 4;
    // The state, the remote tag and the expiry are set here so that their absence in the fork is a
    // visible difference and not just a default.
    s.state = SubscriptionState::Active;
    s.remote_tag = "r";
    s.expires_at = ua_ms(1000);
    // take returns the current number and moves the counter on, so this record is 0 and the fork
    // below becomes 1.
    a.agent.subscriptions.emplace(take(a.agent.next.subscriptions), std::move(s));
    const auto fork = fork_subscription(a.agent, 0);
    ASSERT_EQ(fork, 1U);
    const SubscriptionRecord& f = a.agent.subscriptions.at(1);
    // The pointers are compared and not the texts: both records must hold the same string object.
    EXPECT_EQ(f.call_id.get(), a.agent.subscriptions.at(0).call_id.get());
    EXPECT_EQ(f.account, 2U);
    EXPECT_EQ(f.event_id, "9");
    EXPECT_EQ(f.local_tag, "lt");
    EXPECT_EQ(f.sequence, 4U);
    EXPECT_EQ(f.requested, Duration::from_secs(300));
    // The fork starts over as Requesting although its model is Active. It also lacks the remote
    // tag, the expiry and the dialog, which belong to the model's own exchange with the far end.
    EXPECT_EQ(f.state, SubscriptionState::Requesting);
    EXPECT_FALSE(f.remote_tag || f.expires_at || f.dialog);
}

// Letting a minute pass on an idle agent must neither create a deadline nor queue an event.
TEST(AgentTimerPass, NothingPendingMeansNoDeadline) {
    SoloAgent a;
    EXPECT_FALSE(next_deadline(a.agent).has_value());
    a.advance_to(60000);
    EXPECT_FALSE(next_deadline(a.agent).has_value());
    EXPECT_TRUE(a.events().empty());
}

TEST(AgentTimerPass, AnUnansweredReferralLapsesWith408AtItsDeadline) {
    SoloAgent a;
    // Referrals are off in a new agent, so the REFER needs this to reach the application.
    a.agent.referrals_enabled = true;
    a.add_account("sip:alice@192.0.2.1");
    FarRequest r;
    r.method = "REFER";
    r.extra = "Refer-To: <sip:dave@198.51.100.9>\nContact: <sip:carol@198.51.100.7>\n";
    ASSERT_TRUE(a.request(r));
    // Reading the events also empties the queue, so the later checks see only what the timer pass
    // adds.
    const auto requested = of_kind<ev::ReferralRequested>(a.events());
    ASSERT_EQ(requested.size(), 1U);
    // 64 times a T1 of 500 ms is 32000 ms, the same rule as for the transaction timeout. The
    // referral is still alive at 31999 ms and lapses at 32000 ms.
    const std::uint64_t timeout_ms = 64 * 500;
    EXPECT_EQ(next_deadline(a.agent), ua_ms(timeout_ms));
    a.advance_to(timeout_ms - 1);
    EXPECT_TRUE(a.events().empty());
    a.advance_to(timeout_ms);
    const auto lapsed = of_kind<ev::ReferralLapsed>(a.events());
    ASSERT_EQ(lapsed.size(), 1U);
    EXPECT_EQ(lapsed[0].referral, requested[0].referral);
    EXPECT_EQ(lapsed[0].status, 408);
    // The REFER was left without a response until now, so the 408 is the only one sent.
    EXPECT_EQ(ua_status(a.only_response()), 408);
    EXPECT_TRUE(a.agent.referrals.empty());
    const auto after = next_deadline(a.agent);  // only the 408's own transaction timer is left
    EXPECT_TRUE(!after || *after > ua_ms(timeout_ms));
}

TEST(AgentTimerPass, AnAnnouncementIsMissingExactlyTwentySecondsLater) {
    SoloAgent a;
    // The announcements go straight into the list with the times they arrived, 1000 and 5000 ms.
    // With a wait of 20 seconds they fall due at 21000 and 25000 ms, and the earlier one sets the
    // next deadline.
    a.agent.announcements_waiting.push_back(Announcement{0, 0, *uri::parse_owned("sip:carol@198.51.100.7"), ua_ms(1000)});
    a.agent.announcements_waiting.push_back(Announcement{1, 0, *uri::parse_owned("sip:dave@198.51.100.8"), ua_ms(5000)});
    EXPECT_EQ(next_deadline(a.agent), ua_ms(21000));
    a.advance_to(20999);
    EXPECT_TRUE(a.events().empty());
    a.advance_to(21000);
    const auto missing = of_kind<ev::AnnouncedCallMissing>(a.events());
    ASSERT_EQ(missing.size(), 1U);
    EXPECT_EQ(missing[0].announcement.id, 0U);
    // The wait counts from the arrival and not from the start of the test: 21000 - 1000 ms.
    EXPECT_EQ(missing[0].waited, Duration::from_secs(20));
    // Only the announcement that fell due was removed, so the second now sets the deadline.
    EXPECT_EQ(next_deadline(a.agent), ua_ms(25000));
}

TEST(AgentTimerPass, ASubscriptionPastItsExpiryEndsExpired) {
    SoloAgent a;
    SubscriptionRecord s;
    s.expires_at = ua_ms(3000);
    a.agent.subscriptions.emplace(0, std::move(s));
    EXPECT_EQ(next_deadline(a.agent), ua_ms(3000));
    // The expiry time itself already counts as past: at exactly 3000 ms the record is removed and
    // its end reported.
    a.advance_to(3000);
    const auto ended = of_kind<ev::SubscriptionEnded>(a.events());
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0].reason, SubscriptionEnd::Expired);
    EXPECT_TRUE(a.agent.subscriptions.empty());
}

// Only the From URI varies between these INVITEs, as it is what the sweep compares with an
// announcement's target.
RawMessage invite_from(std::string_view from_uri) {
    return ua_message("INVITE sip:alice@192.0.2.1 SIP/2.0\nVia: SIP/2.0/UDP 198.51.100.7;branch=z9hG4bKi\nFrom: <" +
                      std::string(from_uri) +
                      ">;tag=1\nTo: <sip:alice@192.0.2.1>\nCall-ID: i\nCSeq: 1 INVITE\nContent-Length: 0\n\n");
}

TEST(AgentSweep, QueuedIncomingCallsMeetTheirAnnouncementsAheadOfThemselves) {
    SoloAgent a;
    const AccountId account = a.add_account("sip:alice@192.0.2.1");
    // The clock is set directly instead of through advance_to, so that no timer pass runs before
    // the events are queued. At 5000 ms each announcement below is still well within its 20
    // seconds.
    a.now_ms = 5000;
    // Announcement 0 comes first in the list but arrived later than announcement 1 for the same
    // target, so the result shows whether the time or the position decides.
    a.agent.announcements_waiting.push_back(Announcement{0, account, *uri::parse_owned("sip:carol@198.51.100.7"), ua_ms(4000)});
    a.agent.announcements_waiting.push_back(Announcement{1, account, *uri::parse_owned("sip:carol@198.51.100.7"), ua_ms(3000)});
    a.agent.announcements_waiting.push_back(Announcement{2, account, *uri::parse_owned("sip:dave@198.51.100.8"), ua_ms(3000)});
    // Calls 10 and 11 need records, because a matched announcement is kept only as long as its
    // call exists. Call 12 gets none.
    for (CallHandle handle : {10U, 11U}) {
        CallRecord call;
        call.account = account;
        a.agent.calls.emplace(handle, std::move(call));
    }
    a.agent.events.push(ev::Registering{account});
    a.agent.events.push(ev::IncomingCall{10, account, invite_from("sip:carol@198.51.100.7"), nullptr});
    a.agent.events.push(ev::IncomingCall{11, account, invite_from("sip:carol@198.51.100.7:5060"), nullptr});
    a.agent.events.push(ev::IncomingCall{12, std::nullopt, invite_from("sip:dave@198.51.100.8"), nullptr});
    // Carol's first call takes announcement 1, from 3000 ms, and the event for it is inserted just
    // before the call's own. Call 11 does not match announcement 0 because its URI spells out port
    // 5060. Call 12 has no account and stays unannounced. Announcements 0 and 2 therefore keep
    // waiting.
    pump_endpoint(a.agent, a.now());
    std::vector<std::string> order;
    for (const auto& e : a.events()) {
        if (const auto* c = std::get_if<ev::CallAnnounced>(&e)) {
            order.push_back("announced " + std::to_string(c->call) + " by " + std::to_string(c->announcement.id));
        } else if (const auto* i = std::get_if<ev::IncomingCall>(&e)) {
            order.push_back("incoming " + std::to_string(i->call));
        } else {
            order.push_back("other");
        }
    }
    // The earliest matching announcement goes to the first call; a URI with another port is another target.
    EXPECT_EQ(order, (std::vector<std::string>{"other", "announced 10 by 1", "incoming 10", "incoming 11", "incoming 12"}));
    EXPECT_EQ(a.agent.announcements_waiting.size(), 2U);
    // The match is filed under the call's handle, which is how the next sweep can tell that the
    // call has gone.
    ASSERT_EQ(a.agent.announcements_matched.count(10), 1U);

    a.agent.calls.erase(10);  // a matched announcement goes with its call
    pump_endpoint(a.agent, a.now());
    EXPECT_TRUE(a.agent.announcements_matched.empty());
}

TEST(AgentSweep, ARegistrationWhoseParkedRegisterWasGivenUpFailsWithItsResponse) {
    SoloAgent a;
    RegistrationRecord held;
    // A response kept while the REGISTER is parked is not a failure yet, since a retry may still
    // follow. The two records differ in this flag alone.
    held.held_for_retry = true;
    held.settlement = ua_message("SIP/2.0 401 Unauthorized\nContent-Length: 0\n\n");
    RegistrationRecord given_up = held;
    given_up.held_for_retry = false;
    a.agent.registrations.emplace(0, std::move(held));
    a.agent.registrations.emplace(1, std::move(given_up));
    pump_endpoint(a.agent, a.now());
    const auto failed = of_kind<ev::RegistrationFailed>(a.events());
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0].account, 1U);
    // The reason comes from the kept response: a 401 becomes BadCredentials, and the response
    // itself goes along in the event.
    EXPECT_EQ(failed[0].reason, RegistrationFailure::BadCredentials);
    EXPECT_EQ(failed[0].status, 401);
    EXPECT_TRUE(failed[0].response.has_value());
    // The record still held for a retry keeps its response and causes no event.
    EXPECT_TRUE(a.agent.registrations.at(0).settlement.has_value());
    EXPECT_EQ(a.agent.registrations.at(1).state, RegistrationState::Failed);
}

TEST(RegistrationGiveUp, StopsEverySchedulePrunesOnlyTheServiceRouteAndAlwaysReports) {
    SoloAgent a;
    RegistrationRecord r;
    // Every field that giving up might touch starts with a value, so that each one cleared or kept
    // can be told apart afterwards.
    r.state = RegistrationState::Refreshing;
    r.in_flight = RequestKey{};
    r.unregister = true;
    r.deadline = ua_ms(9000);
    r.refresh_now = true;
    r.registrar = RegistrarInfo{{"<sip:proxy@example.com;lr>"}, "sip:pub@example.com", "sip:tmp@example.com",
                                {"sip:alias@example.com"}};
    a.agent.registrations.emplace(4, std::move(r));
    registration::give_up(a.agent, 4, RegistrationFailure::UnreachableContact, std::nullopt, std::nullopt);
    // Giving up again on a registration that has already failed is reported again, this time with
    // a status.
    registration::give_up(a.agent, 4, RegistrationFailure::Unreachable, 513, std::nullopt);
    // An account without a record gets its event as well, and no record is needed for it.
    registration::give_up(a.agent, 9, RegistrationFailure::Rejected, 403, std::nullopt);  // no record
    const RegistrationRecord& after = a.agent.registrations.at(4);
    EXPECT_EQ(after.state, RegistrationState::Failed);
    EXPECT_FALSE(after.in_flight || after.unregister || after.deadline);
    EXPECT_TRUE(after.refresh_now);  // not one of the fields giving up touches
    ASSERT_TRUE(after.registrar.has_value());
    // Of what the registrar supplied, only the service route is dropped. The two GRUUs and the
    // associated URIs remain.
    EXPECT_TRUE(after.registrar->service_route.empty());
    EXPECT_EQ(after.registrar->public_gruu, "sip:pub@example.com");
    EXPECT_EQ(after.registrar->temporary_gruu, "sip:tmp@example.com");
    EXPECT_EQ(after.registrar->associated.size(), 1U);
    const auto failed = of_kind<ev::RegistrationFailed>(a.events());
    ASSERT_EQ(failed.size(), 3U);
    EXPECT_EQ(failed[1].status, 513);
    EXPECT_EQ(failed[2].account, 9U);
    // No event promises another attempt, which fits with the deadline having been cleared.
    for (const auto& f : failed) EXPECT_FALSE(f.retry_in.has_value());
}

// The three cases cover the conversion to whole seconds. 3600900 ms is cut to 3600 and not rounded
// up, zero is written as "0", and 9223372036 is the largest number of whole seconds that fits in a
// signed 64-bit count of nanoseconds.
TEST(PublishHeaders, EventExpiresAndEntityTagInOrderAndTheDocumentShared) {
    struct Case {
        Duration expires;
        std::optional<std::string> if_match;
        const char* expires_text;
    } cases[] = {
        {Duration::from_millis(3600900), std::nullopt, "3600"},
        {Duration::zero(), std::string("dx200xyz"), "0"},
        {Duration::from_secs(std::numeric_limits<std::int64_t>::max() / 1'000'000'000), std::nullopt,
         "9223372036"},
    };
    for (const auto& c : cases) {
        PublishRequest p{c.expires, "presence", c.if_match, std::nullopt};
        auto spec = builder::request_new(message::Method{message::Method::Tag::Publish},
                                         *uri::parse_owned("sip:alice@example.com"), 0, ua_addr("198.51.100.20:5060"));
        // Headers already in the request must stay ahead of those added for the publication.
        spec = builder::request_add_header(std::move(spec), message::HeaderName::Tag::Subject, "first");
        // Kept outside the request so that shares_with can later tell the same bytes from an equal
        // copy.
        const SharedBytes before(as_bytes("kept"));
        spec = builder::request_with_body(std::move(spec), "text/plain", before);
        spec = publish::set_request_headers(std::move(spec), p);
        std::vector<std::string> lines;
        for (const auto& h : spec.extra_headers) lines.push_back(h.name + ": " + h.value);
        std::vector<std::string> expected = {"Subject: first", "Event: presence",
                                             std::string("Expires: ") + c.expires_text};
        // The entity tag comes last, and without one the header is left out rather than sent
        // empty.
        if (c.if_match) expected.push_back("SIP-If-Match: " + *c.if_match);
        EXPECT_EQ(lines, expected);
        ASSERT_TRUE(spec.body.has_value());
        EXPECT_TRUE(spec.body->shares_with(before));  // no document: the body stays
    }
    // With a document, the request takes over its content type and its body, and the body must
    // share the document's bytes and not copy them.
    const SharedBytes pidf(as_bytes("<presence/>"));
    PublishRequest with_body{Duration::from_secs(60), "presence", std::nullopt, Document{"application/pidf+xml", pidf}};
    auto spec = publish::set_request_headers(
        builder::request_new(message::Method{message::Method::Tag::Publish}, *uri::parse_owned("sip:a@example.com"), 0,
                             ua_addr("198.51.100.20:5060")),
        with_body);
    EXPECT_EQ(spec.content_type, "application/pidf+xml");
    ASSERT_TRUE(spec.body.has_value());
    EXPECT_TRUE(spec.body->shares_with(pidf));
}
}  // namespace
}  // namespace brenvo::agent::test
