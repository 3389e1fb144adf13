// Outbound flows and the transport input, through the agent's work pass: the
// connection an account asks for, the 10 s wait, what a bind or a loss does,
// and the input context each input leaves.

#include <gtest/gtest.h>

#include <functional>

#include "../agent_pair.h"
#include "ua/flow.h"
#include "ua/websocket.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;

const SocketAddress kFlowServer = ua_addr("198.51.100.20:5060");
const SocketAddress kFlowLocal = ua_addr("192.0.2.1:40001");

// An account on a TCP (or other stream) flow to kFlowServer.
AccountId flow_account(SoloAgent& s, bool registers, Protocol protocol = Protocol::Tcp) {
    const AccountId id = s.add_account("sip:alice@example.com");
    // The non-const at() also notes the account as reached, which is what makes the next pump look
    // at it. The pump tests below depend on this.
    AccountRecord& a = s.agent.accounts.at(id);
    a.stream_protocol = protocol;
    a.server_address = kFlowServer;
    a.registers = registers;
    // Starts the account without a connection, so that the flow code has something to ask for.
    s.agent.accounts.set_flow_transport(id, std::nullopt);
    return id;
}

// Takes every pending event and keeps one kind. The rest are gone afterwards, so a test that needs
// another kind has to read the events itself.
std::vector<ev::TransportWanted> flow_wanted(SoloAgent& s) { return of_kind<ev::TransportWanted>(s.events()); }

TEST(Flow, CheckAsksOnceThenWaitsTenSecondsThenExpiresOnce) {
    SoloAgent s;
    const AccountId id = flow_account(s, true);
    // The first check starts the wait and returns its end: 1000 + 10000 = 11000 ms.
    EXPECT_EQ(flow::check(s.agent, id, ua_ms(1000)), flow::CheckResult(ua_ms(11000)));
    const auto asked = flow_wanted(s);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].protocol, Protocol::Tcp);
    EXPECT_EQ(asked[0].destination, kFlowServer);
    EXPECT_EQ(asked[0].request_bytes, 0u);
    EXPECT_EQ(asked[0].limit_bytes, 0u);
    // A second check inside the wait asks nothing and gives the same time.
    EXPECT_EQ(flow::check(s.agent, id, ua_ms(6000)), flow::CheckResult(ua_ms(11000)));
    EXPECT_TRUE(flow_wanted(s).empty());
    // Exactly 10 s after the loss: expired, once; the next check asks again.
    EXPECT_EQ(flow::check(s.agent, id, ua_ms(11000)), flow::CheckResult(flow::Expired{}));
    EXPECT_TRUE(flow_wanted(s).empty());
    EXPECT_EQ(flow::check(s.agent, id, ua_ms(11001)), flow::CheckResult(ua_ms(21001)));
    EXPECT_EQ(flow_wanted(s).size(), 1u);
    // Accounts without a stream protocol or server, and unknown ones, wait for nothing.
    const AccountId udp = s.add_account("sip:bob@example.com", "198.51.100.20:5060");
    EXPECT_EQ(flow::check(s.agent, udp, ua_ms(0)), flow::CheckResult(std::monostate{}));
    EXPECT_EQ(flow::check(s.agent, 999, ua_ms(0)), flow::CheckResult(std::monostate{}));
}

TEST(Flow, BindToTheServerBringsTheFlowUpAndListsTheRegister) {
    SoloAgent s;
    const AccountId id = flow_account(s, true);
    // The registration has to be in a waiting state for the bind to list it. The check that
    // follows starts the wait whose failure time the bind is expected to remove.
    s.agent.registrations[id].state = RegistrationState::Registering;
    (void)flow::check(s.agent, id, s.now());
    s.events();

    // Another protocol, or another address: the wait goes on.
    ASSERT_TRUE(drive(s.agent, ua::input::Bound{7, Protocol::Tls, kFlowLocal, kFlowServer}, s.now()));
    ASSERT_TRUE(drive(s.agent, ua::input::Bound{8, Protocol::Tcp, kFlowLocal, ua_addr("198.51.100.21:5060")}, s.now()));
    EXPECT_FALSE(s.agent.accounts.at(id).flow_transport());
    EXPECT_TRUE(flow::find_state(s.agent)->failure_times.count(id));
    EXPECT_TRUE(flow::find_state(s.agent)->register_again.empty());

    // A matching bind does three things in one pass: it gives the account its transport, ends the
    // wait, and lists the registration to be sent again.
    ASSERT_TRUE(drive(s.agent, ua::input::Bound{9, Protocol::Tcp, kFlowLocal, kFlowServer}, s.now()));
    EXPECT_EQ(s.agent.accounts.at(id).flow_transport(), std::optional<TransportId>(9));
    EXPECT_FALSE(flow::find_state(s.agent)->failure_times.count(id));
    EXPECT_EQ(flow::find_state(s.agent)->register_again, (std::vector<flow::Reregister>{{id, false, false}}));
}

TEST(Flow, BindListsOnlyRegistrationsThatWereWaiting) {
    struct Case {
        RegistrationState state;
        bool unregister;
        bool in_flight;
        bool listed;
    };
    // Registering and Retrying are listed because their REGISTER still has to go out. A plain
    // Registered account has nothing outstanding. A request already in flight keeps the account
    // off the list, so that a second one is not sent beside it.
    const Case cases[] = {
        {RegistrationState::Registering, false, false, true},
        {RegistrationState::Retrying, false, false, true},
        {RegistrationState::Registered, true, false, true},  // an unregister goes again as one
        {RegistrationState::Registered, false, false, false},
        {RegistrationState::Registering, false, true, false},
    };
    for (const Case& c : cases) {
        SoloAgent s;
        const AccountId id = flow_account(s, true);
        RegistrationRecord& r = s.agent.registrations[id];
        r.state = c.state;
        r.unregister = c.unregister;
        if (c.in_flight) r.in_flight = RequestKey{};
        (void)flow::check(s.agent, id, s.now());
        ASSERT_TRUE(drive(s.agent, ua::input::Bound{9, Protocol::Tcp, kFlowLocal, kFlowServer}, s.now()));
        const auto& again = flow::find_state(s.agent)->register_again;
        EXPECT_EQ(again.size(), c.listed ? 1u : 0u) << static_cast<int>(c.state);
        if (c.listed && !again.empty()) {
            EXPECT_EQ(again[0].unregister, c.unregister);
        }
    }
}

TEST(Flow, TrunkAsksAtItsFirstPumpAndAgainOnlyAfterALoss) {
    SoloAgent s;
    // An account that does not register has no REGISTER to prompt the connection, so the pump
    // itself has to ask.
    const AccountId id = flow_account(s, false);
    s.advance_to(10);  // a pump
    EXPECT_EQ(flow_wanted(s).size(), 1u);
    s.advance_to(20);
    s.advance_to(30);
    // The ask at 10 ms is still inside its wait, so further pumps add nothing.
    EXPECT_TRUE(flow_wanted(s).empty());
    ASSERT_TRUE(drive(s.agent, ua::input::Bound{4, Protocol::Tcp, kFlowLocal, kFlowServer}, s.now()));
    EXPECT_EQ(flow::check(s.agent, id, s.now()), flow::CheckResult(std::monostate{}));
    EXPECT_EQ(s.agent.accounts.at(id).flow_transport(), std::optional<TransportId>(4));
    s.events();
    // The connection closes: the next pump (this very input's) asks again, once.
    ASSERT_TRUE(drive(s.agent, ua::input::Closed{4}, ua_ms(40)));
    // One input covers both halves: Closed takes the transport from the account, and the pump that
    // ends the same pass asks for a new one.
    EXPECT_EQ(flow_wanted(s).size(), 1u);
    s.advance_to(50);
    EXPECT_TRUE(flow_wanted(s).empty());
}

// The pump step looks again only at the accounts reached since the last one;
// whichever way an account came to want its connection, it is asked for.
TEST(Flow, APumpAsksForEachAccountThatCameToWantItsConnection) {
    struct Case {
        const char* name;
        bool registers;
        bool with_server;
        std::function<void(SoloAgent&, AccountId)> change;
        std::size_t asked;
    };
    // The starting account is quiet in each case, since it either registers or lacks a server.
    // Reading through a const reference does not mark it. A non-const reach does, but the pump
    // then finds nothing wanted and asks for nothing.
    const Case cases[] = {
        {"added since", true, true, [](SoloAgent& s, AccountId) { (void)flow_account(s, false); }, 1},
        {"stopped registering", true, true, [](SoloAgent& s, AccountId id) { s.agent.accounts.at(id).registers = false; },
         1},
        {"given its server", false, false,
         [](SoloAgent& s, AccountId id) { s.agent.accounts.find(id)->second.server_address = kFlowServer; }, 1},
        {"looked at only", true, true, [](SoloAgent& s, AccountId id) { (void)std::as_const(s.agent.accounts).at(id); },
         0},
        {"reached and left alone", true, true, [](SoloAgent& s, AccountId id) { (void)s.agent.accounts.at(id); }, 0},
    };
    for (const Case& c : cases) {
        SoloAgent s;
        const AccountId id = flow_account(s, c.registers);
        if (!c.with_server) s.agent.accounts.at(id).server_address.reset();
        s.advance_to(10);
        // Confirms that the account was quiet before the change, so that an ask after it can only
        // come from the change.
        ASSERT_TRUE(flow_wanted(s).empty()) << c.name;
        c.change(s, id);
        s.advance_to(20);
        EXPECT_EQ(flow_wanted(s).size(), c.asked) << c.name;
        // The ask has been recorded as a wait, so the following pump must not repeat it.
        s.advance_to(30);
        EXPECT_TRUE(flow_wanted(s).empty()) << c.name;
    }
}

TEST(Flow, RegisteredAccountThatLosesItsFlowIsListedToRegisterAgain) {
    SoloAgent s;
    const AccountId id = flow_account(s, true);
    ASSERT_TRUE(drive(s.agent, ua::input::Bound{4, Protocol::Tcp, kFlowLocal, kFlowServer}, s.now()));
    (void)flow::check(s.agent, id, s.now());
    s.agent.registrations[id].state = RegistrationState::Registered;
    // Empties the list so that whatever it holds later comes from the loss and not from the bind
    // above.
    flow::state_of(s.agent).register_again.clear();
    ASSERT_TRUE(drive(s.agent, ua::input::Failed{4, ua::TransportFailureKind::Reset}, ua_ms(5)));
    // A Registered account is listed here although a bind alone leaves it off: its registration
    // went over the connection that has just been lost.
    EXPECT_EQ(flow::find_state(s.agent)->register_again, (std::vector<flow::Reregister>{{id, false, false}}));
    // The losses noted during the input are used up within the same pass. One left over would be
    // handled again at the next.
    EXPECT_TRUE(flow::find_state(s.agent)->lost.empty());
}

TEST(Flow, InputContextFollowsEachInput) {
    SoloAgent s;
    // Stream bytes on a transport never bound: no source, no local address.
    const std::string ping = "\r\n\r\n";
    (void)drive(s.agent, ua::input::Stream{12, as_bytes(ping)}, s.now());
    // Stream input carries no addresses. They come from what Bound recorded for the transport, and
    // 12 was not bound, so the id is all the context holds.
    EXPECT_FALSE(s.agent.input.source);
    EXPECT_FALSE(s.agent.input.local);
    EXPECT_EQ(s.agent.input.stream_transport, std::optional<TransportId>(12));

    ASSERT_TRUE(drive(s.agent, ua::input::Bound{3, Protocol::Tls, kFlowLocal, kFlowServer}, s.now()));
    EXPECT_FALSE(s.agent.input.transport);
    (void)drive(s.agent, ua::input::Stream{3, as_bytes(ping)}, s.now());
    // Source and local address now come from the record made at the bind, read from this side: the
    // bind's remote end is the source of the bytes.
    EXPECT_EQ(s.agent.input.source, std::optional<SocketAddress>(kFlowServer));
    EXPECT_EQ(s.agent.input.local, std::optional<SocketAddress>(kFlowLocal));
    EXPECT_EQ(s.agent.input.local_protocol, std::optional<Protocol>(Protocol::Tls));

    (void)drive(s.agent, ua::input::Datagram{kFlowServer, std::nullopt, as_bytes(ping), 0}, s.now());
    EXPECT_EQ(s.agent.input.source, std::optional<SocketAddress>(kFlowServer));
    // The context is rebuilt for each input. If the 3 of the previous stream survived, this
    // datagram would look as though it had arrived on that connection.
    EXPECT_FALSE(s.agent.input.stream_transport);
    EXPECT_EQ(s.agent.input.local_protocol, std::optional<Protocol>(Protocol::Udp));

    ASSERT_TRUE(drive(s.agent, ua::input::Closed{3}, s.now()));
    // Both address records go with the connection, so later bytes carrying the same id cannot pick
    // up the old ends.
    EXPECT_FALSE(flow::find_state(s.agent)->bound_local.count(3));
    EXPECT_FALSE(flow::find_state(s.agent)->bound_remote.count(3));
}

TEST(Flow, WebSocketEndsReachTheTransportInputAndTheApplication) {
    struct Case {
        std::string answer;  // empty: no answer, the handshake times out
        ua::TransportFailureKind kind;
    };
    const Case cases[] = {
        {"", ua::TransportFailureKind::TimedOut},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", ua::TransportFailureKind::Other},
    };
    for (const Case& c : cases) {
        SoloAgent s;
        const AccountId id = flow_account(s, true, Protocol::Ws);
        ASSERT_TRUE(drive(s.agent, ua::input::Bound{6, Protocol::Ws, kFlowLocal, kFlowServer}, s.now()));
        (void)flow::check(s.agent, id, s.now());
        // The host name went to the endpoint for Via.
        const auto* entry = s.agent.endpoint.transport(6);
        ASSERT_NE(entry, nullptr);
        // A WebSocket client cannot name an address it can be reached at, so its Via carries a
        // made-up host under the reserved .invalid domain.
        ASSERT_TRUE(entry->sent_by_host);
        EXPECT_TRUE(entry->sent_by_host->ends_with(".invalid"));
        s.events();
        if (c.answer.empty()) {
            // The handshake has 10 s from the bind, so moving the clock there without an answer
            // ends it as TimedOut. The 403 in the other case ends it at once with the kind Other.
            s.advance_to(10000);
        } else {
            ASSERT_TRUE(drive(s.agent, ua::input::Stream{6, as_bytes(c.answer)}, s.now()));
        }
        const auto failed = of_kind<ev::FlowFailed>(s.events());
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].transport, 6u);
        // The reason is kept by the WebSocket side after the transport itself is gone: last_end
        // still answers here, while the endpoint no longer knows transport 6 below.
        ASSERT_NE(websocket::last_end(s.agent, 6), nullptr);
        EXPECT_EQ(websocket::last_end(s.agent, 6)->kind, c.kind);
        EXPECT_FALSE(flow::find_state(s.agent)->bound_local.count(6));
        EXPECT_EQ(s.agent.endpoint.transport(6), nullptr);
    }
}

}  // namespace
