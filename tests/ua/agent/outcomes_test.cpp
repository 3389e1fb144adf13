// Outcomes of the agent's own non-INVITE requests: probes, failover to the
// next located server, out-of-dialog MESSAGEs, subscriptions and publications.

#include <gtest/gtest.h>

#include "../agent_pair.h"

namespace brenvo::agent::test {
namespace {

// The order matters: accounts start on the first server, and failover moves from it to the second.
constexpr std::string_view kServer1 = "198.51.100.20:5060";
constexpr std::string_view kServer2 = "198.51.100.21:5060";

// The request this end sent last, parsed.
RawMessage last_sent(SoloAgent& a) {
    // Reading takes the messages off the queue, so what a test reads later was sent after this
    // point.
    auto sent = a.sent_messages();
    EXPECT_FALSE(sent.empty());
    // EXPECT does not stop the function, so a stand-by message is returned rather than calling
    // back() on an empty list.
    return sent.empty() ? ua_message("OPTIONS sip:x SIP/2.0\nContent-Length: 0\n\n") : sent.back();
}

// An account located at two servers, using the first.
AccountId located_account(SoloAgent& a) {
    // Sets the account up as if its location had already finished: the target list in order, the
    // first one in use, and the list index left at its starting 0. Failover needs both the account
    // and the locate entry to agree on this.
    const AccountId id = a.add_account("sip:alice@example.com", kServer1);
    AccountRecord& account = a.agent.accounts.at(id);
    account.server_uri = *uri::parse_owned("sip:example.com");
    account.target_in_use = ua_addr(kServer1);
    LocateState l;
    l.targets = {LocatedTarget{ua_addr(kServer1), false}, LocatedTarget{ua_addr(kServer2), false}};
    a.agent.locate.emplace(id, std::move(l));
    return id;
}

// A probe in flight to the first server, sent at time 0. The account has a second server to go to,
// so a test can tell "not failed over" from "nowhere to go".
struct ProbeRun {
    SoloAgent a;
    AccountId account = 0;
    RequestKey key;
    // Holds a minimal parsed message until the constructor puts the sent OPTIONS in its place.
    RawMessage request = ua_message("OPTIONS sip:x SIP/2.0\nContent-Length: 0\n\n");

    ProbeRun() {
        account = located_account(a);
        key = a.send("OPTIONS", "sip:example.com", kServer1);
        // The probe is filed under the key of its request, which is how the outcome finds it, and
        // keeps the send time from which the round trip is measured.
        a.agent.probes.emplace(key, Probe{a.agent.next.probes++, account, a.now()});
        request = last_sent(a);
    }
    // Moves the clock to at_ms before delivering the answer, so the agent sees that time on
    // arrival. The time is absolute, not a step from the last answer. A failed ASSERT leaves this
    // helper but not the test that called it.
    void answer(std::uint16_t status, std::uint64_t at_ms, std::string_view extra = "") {
        a.now_ms = at_ms;
        ASSERT_TRUE(a.datagram(a.answer(request, status, extra), kServer1));
    }
};

TEST(AgentProbe, OnlyTheFinalAnswerIsReportedWithItsRoundTrip) {
    ProbeRun p;
    // A provisional answer neither reports nor ends the probe. The round trip below is therefore
    // 120 ms, from sending to the 200, and not the 80 ms since the 180.
    p.answer(180, 40);
    EXPECT_TRUE(p.a.events().empty());
    p.answer(200, 120);
    const auto probed = of_kind<ev::ServerProbed>(p.a.events());
    ASSERT_EQ(probed.size(), 1U);
    const auto* answered = std::get_if<probe_outcome::Answered>(&probed[0].outcome);
    ASSERT_NE(answered, nullptr);
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(answered->round_trip, Duration::from_millis(120));
    EXPECT_EQ(probed[0].account, p.account);
    // The record is dropped with the report, so one probe cannot be reported twice.
    EXPECT_TRUE(p.a.agent.probes.empty());
}

TEST(AgentProbe, AChallengedProbeIsAnsweredAndItsChallengeIsNeverAnswered) {
    ProbeRun p;
    // For a probe a 401 is an outcome in itself: the server answered. The request must not be sent
    // again with credentials.
    p.answer(401, 50, "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"abc\"\n");
    const auto events = p.a.events();
    const auto probed = of_kind<ev::ServerProbed>(events);
    ASSERT_EQ(probed.size(), 1U);
    EXPECT_EQ(std::get<probe_outcome::Answered>(probed[0].outcome).status, 401);
    EXPECT_TRUE(of_kind<ev::Unclaimed>(events).empty());  // the Challenged that followed was taken
    // The mark that made the agent swallow the challenge is used up; a leftover would stay behind
    // for a request that no longer exists.
    EXPECT_TRUE(p.a.agent.ignored_challenges.empty());
    // The endpoint has also let go of the request it was keeping for an authenticated resend.
    EXPECT_FALSE(p.a.agent.endpoint.pending_summary(p.key).has_value());
    for (const auto& m : p.a.sent_messages()) EXPECT_NE(m.method_text(), "OPTIONS");
}

// Regression: a probe's 503 was failed over to the next server, which moved the
// account's server and never reported the probe.
TEST(AgentProbe, AProbeAnswered503IsReportedAndNotFailedOver) {
    ProbeRun p;
    p.answer(503, 30);
    const auto events = p.a.events();
    const auto probed = of_kind<ev::ServerProbed>(events);
    ASSERT_EQ(probed.size(), 1U);
    EXPECT_EQ(std::get<probe_outcome::Answered>(probed[0].outcome).status, 503);
    EXPECT_TRUE(of_kind<ev::Located>(events).empty());
    // Account and locate entry are checked separately, because a failover changes both: the
    // address in use and the index in the list.
    EXPECT_EQ(p.a.agent.accounts.at(p.account).target_in_use, ua_addr(kServer1));
    EXPECT_EQ(p.a.agent.locate.at(p.account).index, 0U);
    EXPECT_TRUE(p.a.sent().empty());
    // The endpoint's own failover record must go as well, even though it was not used.
    EXPECT_FALSE(p.a.agent.endpoint.failover_info(p.key).has_value());
}

TEST(AgentProbe, ATimedOutProbeIsReportedTimedOutAndNotFailedOver) {
    ProbeRun p;
    // Steps of 500 ms let retransmissions run on the way. The end at 40 s lies past the 32 s (64
    // times 500 ms) after which a non-INVITE transaction times out by default.
    for (std::uint64_t ms = 500; ms <= 40000; ms += 500) p.a.advance_to(ms);
    const auto events = p.a.events();
    const auto probed = of_kind<ev::ServerProbed>(events);
    ASSERT_EQ(probed.size(), 1U);
    EXPECT_TRUE(std::holds_alternative<probe_outcome::TimedOut>(probed[0].outcome));
    EXPECT_TRUE(of_kind<ev::Located>(events).empty());
    EXPECT_EQ(p.a.agent.accounts.at(p.account).target_in_use, ua_addr(kServer1));
}

// An out-of-dialog MESSAGE in flight to the first of two servers. Its outcome is found in two
// steps: request key to handle, then handle to the pending record, so both maps must be filled.
struct MessageRun {
    SoloAgent a;
    AccountId account = 0;
    MessageHandle handle = 0;
    RawMessage request = ua_message("MESSAGE sip:x SIP/2.0\nContent-Length: 0\n\n");

    MessageRun() {
        account = located_account(a);
        const RequestKey key = a.send("MESSAGE", "sip:bob@example.com", kServer1);
        handle = a.agent.next.messages++;
        a.agent.messages.emplace(handle, PendingMessage{account, std::nullopt, std::nullopt, false, std::nullopt});
        a.agent.messages_by_request.emplace(key, handle);
        request = last_sent(a);
    }
};

TEST(AgentFailover, AMessageAnswered503MovesToTheNextServerAndIsCompletedThere) {
    MessageRun m;
    ASSERT_TRUE(m.a.datagram(m.a.answer(m.request, 503), kServer1));
    auto events = m.a.events();
    // The first 503 does not complete the message; the application learns only that the account
    // has moved.
    EXPECT_TRUE(of_kind<ev::MessageSent>(events).empty());
    const auto located = of_kind<ev::Located>(events);
    ASSERT_EQ(located.size(), 1U);
    EXPECT_EQ(located[0].account, m.account);
    EXPECT_EQ(located[0].targets.size(), 2U);
    EXPECT_EQ(m.a.agent.accounts.at(m.account).target_in_use, ua_addr(kServer2));
    // The index goes from 0 to 1, the last of two targets, which is why the next 503 has nowhere
    // to go.
    EXPECT_EQ(m.a.agent.locate.at(m.account).index, 1U);
    const auto resent = m.a.sent();
    ASSERT_EQ(resent.size(), 1U);
    EXPECT_EQ(resent[0].address, ua_addr(kServer2));
    // The second answer must be built from the resent request and not from the first one: a
    // failover is a new transaction with its own Via branch.
    const RawMessage second = ua_wire(resent[0].text());
    EXPECT_EQ(second.method_text(), "MESSAGE");

    // The last server's 503 stands.
    ASSERT_TRUE(m.a.datagram(m.a.answer(second, 503), kServer2));
    events = m.a.events();
    const auto done = of_kind<ev::MessageSent>(events);
    ASSERT_EQ(done.size(), 1U);
    // The handle is still the one given at the start, though the request under it was replaced by
    // another.
    EXPECT_EQ(done[0].message, m.handle);
    EXPECT_EQ(done[0].status, 503);
    EXPECT_TRUE(of_kind<ev::Located>(events).empty());
    EXPECT_TRUE(m.a.agent.messages.empty());
}

TEST(AgentFailover, ARegisterIsNeverFailedOverAndItsRecordIsDropped) {
    SoloAgent a;
    located_account(a);
    // The account has a second server, so it is the method that keeps this request from moving.
    const RequestKey key = a.send("REGISTER", "sip:example.com", kServer1);
    const RawMessage request = last_sent(a);
    ASSERT_TRUE(a.datagram(a.answer(request, 503), kServer1));
    EXPECT_TRUE(of_kind<ev::Located>(a.events()).empty());
    EXPECT_TRUE(a.sent().empty());
    EXPECT_FALSE(a.agent.endpoint.failover_info(key).has_value());
}

// Regression: a MESSAGE whose TCP connection ended before any answer failed, even with no other located server
// left, where a new connection to the same one would have carried it. With another server left it still fails
// over at the loss (RFC 3263 4.3); with none it goes to the same server again on a new connection, Via and all.
TEST(AgentFailover, AMessageCutBeforeAnyAnswerFailsOverOrGoesAgainOnANewConnection) {
    struct Row {
        const char* what;
        bool second_target;
    };
    const Row rows[] = {{"another server left: failed over at the loss", true},
                        {"no other server left: the same one again on a new connection", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SoloAgent a;
        const AccountId account = located_account(a);
        // Without the second target the list holds just the server whose connection is about to
        // close.
        if (!row.second_target) a.agent.locate.at(account).targets.pop_back();
        // Ties the account to transport 1, the connection that closes later. The record is moved
        // through the builder and assigned back to the same entry.
        a.agent.accounts.at(account) = std::move(a.agent.accounts.at(account)).with_flow_transport(1);
        // Both connections are up before sending, so a failover finds transport 2 ready and can
        // send at once.
        ASSERT_TRUE(drive(a.agent, ua::input::Bound{1, Protocol::Tcp, ua_addr("192.0.2.1:40001"), ua_addr(kServer1)},
                          a.now()));
        ASSERT_TRUE(drive(a.agent, ua::input::Bound{2, Protocol::Tcp, ua_addr("192.0.2.1:40002"), ua_addr(kServer2)},
                          a.now()));
        auto spec = builder::request_new(*message::parse_method("MESSAGE"), *uri::parse_owned("sip:bob@example.com"),
                                         1, ua_addr(kServer1));
        spec = builder::request_with_to(std::move(spec), "<sip:bob@example.com>");
        spec = builder::request_with_from(std::move(spec), "<sip:alice@example.com>");
        const auto started = a.agent.endpoint.send_request(spec, a.now());
        ASSERT_TRUE(started);
        // The key joins the transaction number with its kind. It must be the one the endpoint will
        // report, or the outcome would not find the message.
        const RequestKey key{endpoint::TransactionId::Kind::NonInviteClient, *started};
        const MessageHandle handle = a.agent.next.messages++;
        a.agent.messages.emplace(handle, PendingMessage{account, std::nullopt, std::nullopt, false, std::nullopt});
        a.agent.messages_by_request.emplace(key, handle);
        const auto first = a.sent();
        ASSERT_EQ(first.size(), 1U);

        a.now_ms = 100;
        // The connection ends 100 ms in, with no answer received on it.
        ASSERT_TRUE(drive(a.agent, ua::input::Closed{1}, a.now()));
        auto events = a.events();
        // In neither row does the loss complete the message, since each still has a way to go on.
        EXPECT_TRUE(of_kind<ev::MessageSent>(events).empty());
        std::vector<QueuedTransmit> resent;
        if (row.second_target) {
            EXPECT_EQ(of_kind<ev::Located>(events).size(), 1U);
            EXPECT_EQ(a.agent.accounts.at(account).target_in_use, ua_addr(kServer2));
            resent = a.sent();
            ASSERT_EQ(resent.size(), 1U);
            EXPECT_EQ(resent[0].transport, 2U);
        } else {
            EXPECT_TRUE(of_kind<ev::Located>(events).empty());
            // The agent asks for a connection to the same server and holds the request back until
            // one is bound.
            const auto wanted = of_kind<ev::TransportWanted>(events);
            ASSERT_EQ(wanted.size(), 1U);
            EXPECT_EQ(wanted[0].destination, ua_addr(kServer1));
            EXPECT_TRUE(a.sent().empty());
            a.now_ms = 200;
            // The new connection has a new transport number, 3, and a new local port, but leads to
            // the same server.
            const ua::input::Bound again{3, Protocol::Tcp, ua_addr("192.0.2.1:40003"), ua_addr(kServer1)};
            ASSERT_TRUE(drive(a.agent, again, a.now()));
            resent = a.sent();
            ASSERT_EQ(resent.size(), 1U);
            EXPECT_EQ(resent[0].transport, 3U);
            // The text is identical down to the branch: the same transaction goes on, unlike a
            // failover, which starts another.
            EXPECT_EQ(resent[0].text(), first[0].text());
        }
        // Built from what was actually resent, so the answer matches in both rows: the new
        // transaction on transport 2 or the original one on transport 3.
        const std::string ok = ua_crlf(a.answer(ua_wire(resent[0].text()), 200));
        a.now_ms = 300;
        ASSERT_TRUE(drive(a.agent, ua::input::Stream{resent[0].transport, as_bytes(ok)}, a.now()));
        const auto done = of_kind<ev::MessageSent>(a.events());
        ASSERT_EQ(done.size(), 1U);
        EXPECT_EQ(done[0].message, handle);
        EXPECT_EQ(done[0].status, 200);
    }
}

TEST(AgentMessageOutcome, TimeOutAndFinalAnswersComplete) {
    {
        MessageRun m;
        m.a.agent.locate.at(m.account).targets.pop_back();  // nowhere else to go
        for (std::uint64_t ms = 500; ms <= 40000; ms += 500) m.a.advance_to(ms);
        const auto done = of_kind<ev::MessageSent>(m.a.events());
        ASSERT_EQ(done.size(), 1U);
        // No server sent this 408. The agent reports a timeout under that status, and the absent
        // response tells it from a received 408.
        EXPECT_EQ(done[0].status, 408);
        EXPECT_FALSE(done[0].response.has_value());
    }
    struct Case {
        std::uint16_t status;
        // Also says whether the message is over: with 0 events its record must remain for the
        // final answer, with 1 it must be gone.
        std::size_t sent_events;
    } cases[] = {{100, 0}, {180, 0}, {202, 1}, {404, 1}, {407, 1}};  // 407: no credentials to answer it
    for (const auto& c : cases) {
        MessageRun m;
        ASSERT_TRUE(m.a.datagram(m.a.answer(m.request, c.status), kServer1));
        const auto done = of_kind<ev::MessageSent>(m.a.events());
        ASSERT_EQ(done.size(), c.sent_events) << c.status;
        if (!done.empty()) {
            EXPECT_EQ(done[0].status, c.status);
        }
        EXPECT_EQ(m.a.agent.messages.empty(), c.sent_events == 1) << c.status;
    }
}

// A SUBSCRIBE in flight for a subscription placed directly in the given state. No located servers
// are set up, so a 503 or a timeout goes to the subscription's own retry rules and not to
// failover.
struct SubscribeRun {
    SoloAgent a;
    SubscriptionHandle handle = 0;
    RawMessage request = ua_message("SUBSCRIBE sip:x SIP/2.0\nContent-Length: 0\n\n");

    explicit SubscribeRun(SubscriptionState state) {
        const AccountId account = a.add_account("sip:alice@example.com", kServer2);
        const RequestKey key = a.send("SUBSCRIBE", "sip:bob@example.com", kServer1);
        SubscriptionRecord s;
        s.account = account;
        s.state = state;
        // Starts above zero so that both directions show: one more failure makes 3, and a success
        // brings it back to 0.
        s.failures = 2;
        // The duration asked for, which stands in when a 2xx names no usable one.
        s.requested = Duration::from_secs(600);
        handle = a.agent.next.subscriptions++;
        a.agent.subscriptions.emplace(handle, std::move(s));
        a.agent.subscriptions_by_request.emplace(key, handle);
        request = last_sent(a);
    }
};

TEST(AgentSubscriptionOutcome, FinalAnswersEndRetryOrRefreshByStatusAndState) {
    using State = SubscriptionState;
    // Ends removes the subscription. Retries reports an end with a delay but keeps the record.
    // RefreshRetry reports nothing and keeps the state, with another refresh scheduled.
    enum class Then { Ends, Retries, RefreshRetry };
    struct Case {
        // The same status can act differently by state. A 403 ends a pending subscription, but on
        // an active one it fails just the refresh. A 481 or 489 ends an active one too, and a 501
        // puts it into retrying.
        std::uint16_t status;
        State state;
        Then then;
        // Left empty in the RefreshRetry rows, where no event carries a reason.
        SubscriptionEnd reason;
    } cases[] = {
        {403, State::Pending, Then::Ends, SubscriptionEnd::Refused},
        {403, State::Active, Then::RefreshRetry, {}},
        {489, State::Pending, Then::Ends, SubscriptionEnd::BadEvent},
        {489, State::Active, Then::Ends, SubscriptionEnd::BadEvent},
        {302, State::Requesting, Then::Ends, SubscriptionEnd::Redirected},
        {302, State::Active, Then::RefreshRetry, {}},
        {481, State::Active, Then::Ends, SubscriptionEnd::Refused},
        {503, State::Pending, Then::Retries, SubscriptionEnd::Unreachable},
        {503, State::Active, Then::RefreshRetry, {}},
        {501, State::Active, Then::Retries, SubscriptionEnd::Unreachable},
    };
    for (const auto& c : cases) {
        SubscribeRun s(c.state);
        // Retry-After is sent in every row. Its 1000 s lies above the longest backoff reached
        // here, 240 s, so the random draw cannot affect the expected delay.
        ASSERT_TRUE(s.a.datagram(s.a.answer(s.request, c.status, "Retry-After: 1000\n"), kServer1));
        const auto ended = of_kind<ev::SubscriptionEnded>(s.a.events());
        const auto label = std::to_string(c.status) + (c.state == State::Active ? " active" : " not active");
        switch (c.then) {
            case Then::Ends:
                ASSERT_EQ(ended.size(), 1U) << label;
                EXPECT_EQ(ended[0].reason, c.reason) << label;
                EXPECT_EQ(ended[0].status, c.status) << label;
                EXPECT_EQ(s.a.agent.subscriptions.count(s.handle), 0U) << label;
                break;
            case Then::Retries: {
                ASSERT_EQ(ended.size(), 1U) << label;
                EXPECT_EQ(ended[0].reason, c.reason) << label;
                // Though reported as ended, the record must still exist under the same handle, as
                // the retry works from it.
                const SubscriptionRecord& r = s.a.agent.subscriptions.at(s.handle);
                EXPECT_EQ(r.state, State::Retrying) << label;
                EXPECT_EQ(r.failures, 3U) << label;
                // min(30 s << 3, 1800 s) = 240 s, drawn in [120, 240], raised to Retry-After.
                EXPECT_EQ(ended[0].retry_in, Duration::from_secs(1000)) << label;
                break;
            }
            case Then::RefreshRetry: {
                EXPECT_TRUE(ended.empty()) << label;
                const SubscriptionRecord& r = s.a.agent.subscriptions.at(s.handle);
                EXPECT_EQ(r.state, c.state) << label;
                EXPECT_TRUE(r.refresh_retry) << label;
                // The wait for the next refresh follows Retry-After too, counted from the arrival
                // of the answer.
                EXPECT_EQ(r.action_at, s.a.now().saturating_add(Duration::from_secs(1000))) << label;
                break;
            }
        }
    }
}

TEST(AgentSubscriptionOutcome, A2xxGrantsItsExpiresOrTheRequestedDurationAndClearsFailures) {
    struct Case {
        const char* extra;
        // Empty means that no expiry is set. The clock stands at 0, so the time equals the
        // duration: "Expires: 120" gives 120000 ms, while a missing or unreadable value falls back
        // to the requested 600 s, 600000 ms.
        std::optional<std::uint64_t> expires_ms;
    } cases[] = {{"Expires: 0\n", std::nullopt}, {"", 600000}, {"Expires: 120\n", 120000}, {"Expires: soon\n", 600000}};
    for (const auto& c : cases) {
        SubscribeRun s(SubscriptionState::Requesting);
        ASSERT_TRUE(s.a.datagram(s.a.answer(s.request, 200, c.extra), kServer1));
        const SubscriptionRecord& r = s.a.agent.subscriptions.at(s.handle);
        EXPECT_EQ(r.failures, 0U) << c.extra;
        if (c.expires_ms) {
            EXPECT_EQ(r.expires_at, ua_ms(*c.expires_ms)) << c.extra;
        } else {
            EXPECT_FALSE(r.expires_at.has_value()) << c.extra;
        }
        // A granted subscription produces no event by itself.
        EXPECT_TRUE(s.a.events().empty()) << c.extra;
    }
}

TEST(AgentSubscriptionOutcome, ATimedOutSubscribeSchedulesARetryWithinItsWindow) {
    SubscribeRun s(SubscriptionState::Requesting);
    for (std::uint64_t ms = 500; ms <= 40000; ms += 500) s.a.advance_to(ms);
    const auto ended = of_kind<ev::SubscriptionEnded>(s.a.events());
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0].reason, SubscriptionEnd::Unreachable);
    // A timeout brings no response and so no status. There is no Retry-After either, which leaves
    // the drawn delay as it is.
    EXPECT_FALSE(ended[0].status.has_value());
    ASSERT_TRUE(ended[0].retry_in.has_value());
    // Failures go from 2 to 3, so the backoff is 30 s << 3 = 240 s and the draw lies between half
    // of that and the whole. Only the range can be checked.
    EXPECT_GE(*ended[0].retry_in, Duration::from_secs(120));
    EXPECT_LE(*ended[0].retry_in, Duration::from_secs(240));
}

TEST(AgentSubscriptionOutcome, AFlowFailureRetriesLiveSubscriptionsOnItAndStillReachesTheApplication) {
    SubscribeRun s(SubscriptionState::Active);
    // The failure is put into the endpoint's queue by hand; the agent acts on it when
    // pump_endpoint runs, so the order of these two calls matters.
    s.a.agent.endpoint.push_event(endpoint::event::FlowFailed{0});
    pump_endpoint(s.a.agent, s.a.now());
    const auto events = s.a.events();
    // Handling the failure for subscriptions must not swallow it: the application gets both this
    // event and the end of the subscription.
    ASSERT_EQ(of_kind<ev::FlowFailed>(events).size(), 1U);
    const auto ended = of_kind<ev::SubscriptionEnded>(events);
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0].reason, SubscriptionEnd::Unreachable);
}

TEST(AgentUnclaimed, TerminationsOfUnknownTransactionsAndUnknownResponsesReachTheApplication) {
    SoloAgent a;
    // The request is sent without being filed as a probe, message or subscription, so nothing in
    // the agent owns its answer.
    a.send("OPTIONS", "sip:bob@example.com", kServer1);
    const RawMessage request = last_sent(a);
    ASSERT_TRUE(a.datagram(a.answer(request, 200), kServer1));
    const auto unclaimed = of_kind<ev::Unclaimed>(a.events());
    ASSERT_FALSE(unclaimed.empty());
    // The response comes first; other unclaimed events may follow it, so the count is left open.
    EXPECT_TRUE(std::holds_alternative<endpoint::event::Response>(unclaimed[0].event));
}

}  // namespace
}  // namespace brenvo::agent::test
