// Outbound flows to kamailio (RFC 5626 with the application owning the
// sockets): the agent asks for its TCP connection, registers over it, pings it
// with a double CRLF at the account's interval (kamailio answering each with a
// CRLF), reports the flow failed when a frozen kamailio leaves a ping
// unanswered for 10 s, and registers again over a new connection once the
// broken one is closed. A callee registered over such a connection is reached
// through kamailio over it. On UDP the same account interval sends lone double
// CRLFs to kamailio. Time is the agent's clock moved on in steps.

#include <algorithm>
#include <limits>
#include <set>

#include "kamailio_peer.h"
#include "ua/call/answer.h"
#include "ua/call/hangup.h"
#include "ua/call/place.h"

namespace brenvo::test::ua_interop {
namespace {

constexpr std::int64_t kIntervalMs = 2000;

// A registering account of the user's at kamailio over a connection of its own, pinged every 2 s.
agent::AccountId add_flow_account(AgentHarness& h, const Kamailio& k, std::optional<agent::Protocol> stream,
                                  const std::string& user = "bob") {
    agent::AccountRecord r = accounts::new_record(
        *uri::parse_owned("sip:" + user + "@example.com"),
        *uri::parse_owned("sip:" + user + "@" + h.local.to_string() + (stream ? ";transport=tcp" : "")),
        *uri::parse_owned("sip:example.com"), k.address(),
        stream ? std::nullopt : std::optional<agent::TransportId>(AgentHarness::kUdp), stream);
    r = accounts::set_credentials(std::move(r), auth::password_credentials(0, user, as_bytes(kPassword)));
    auto with_keepalive = accounts::set_keepalive(std::move(r), Duration::from_millis(kIntervalMs));
    EXPECT_TRUE(with_keepalive.has_value());
    return accounts::add(h.agent(), std::move(*with_keepalive));
}

// Connects every TCP connection the agent asked for since the last call.
struct ConnectionServer {
    std::size_t served = 0;
    std::vector<agent::TransportId> opened;
    void serve(AgentHarness& h) {
        const auto wanted = h.all<agent::ev::TransportWanted>();
        for (; served < wanted.size(); ++served) {
            EXPECT_EQ(wanted[served].protocol, agent::Protocol::Tcp);
            if (auto id = h.connect_tcp(wanted[served].destination)) opened.push_back(*id);
        }
    }
};

// Whether the text is nothing but CRLFs (a pong, or pongs read together).
bool only_crlfs(const std::string& text) {
    return !text.empty() && text.size() % 2 == 0 && text.find_first_not_of("\r\n") == std::string::npos;
}

// Moves the agent's clock on by `ms` in steps of `step_ms`, turning it at each,
// until `done`. With `await_answers`, the clock stands after each ping until
// kamailio's answer is in (a second at most), so a slow kamailio does not make
// a ping look unanswered.
bool advance(AgentHarness& h, std::int64_t ms, std::int64_t step_ms, const std::function<bool()>& done,
             bool await_answers = false) {
    for (std::int64_t moved = 0; moved < ms; moved += step_ms) {
        const std::size_t sent_before = h.sent.size();
        const std::size_t received_before = h.received.size();
        h.skip_ms(step_ms);
        h.step(2);
        h.step(2);
        const bool pinged = std::any_of(h.sent.begin() + static_cast<std::ptrdiff_t>(sent_before), h.sent.end(),
                                        [](const Sent& s) { return s.text == "\r\n\r\n"; });
        // kamailio answers within milliseconds; the wait only bounds a stall of a loaded machine.
        if (await_answers && pinged) {
            run_all({&h}, 5000, [&] {
                return std::any_of(h.received.begin() + static_cast<std::ptrdiff_t>(received_before),
                                   h.received.end(), [](const auto& r) { return only_crlfs(r.text); });
            });
        }
        if (done()) return true;
    }
    return done();
}

std::vector<std::int64_t> pings_on(const AgentHarness& h, agent::TransportId transport) {
    std::vector<std::int64_t> at;
    for (const Sent& s : h.sent)
        if (s.transport == transport && s.text == "\r\n\r\n") at.push_back(s.at_ms);
    return at;
}
// The pings on the transport that no CRLF from kamailio answered before the next ping.
std::size_t unanswered_pings(const AgentHarness& h, agent::TransportId transport) {
    const auto pings = pings_on(h, transport);
    std::size_t unanswered = 0;
    for (std::size_t i = 0; i < pings.size(); ++i) {
        const std::int64_t until = i + 1 < pings.size() ? pings[i + 1] : std::numeric_limits<std::int64_t>::max();
        const bool answered = std::any_of(h.received.begin(), h.received.end(), [&](const auto& r) {
            // kamailio's CRLF may share a read with another CRLF of its own.
            return r.transport == transport && only_crlfs(r.text) && r.at_ms >= pings[i] && r.at_ms < until;
        });
        if (!answered) ++unanswered;
    }
    return unanswered;
}

// Each gap between keep-alives is 80 to 100 % of the interval (a step's length of slack).
void expect_spacing(const std::vector<std::int64_t>& at, std::int64_t step_ms) {
    for (std::size_t i = 1; i < at.size(); ++i) {
        const std::int64_t gap = at[i] - at[i - 1];
        EXPECT_GE(gap, kIntervalMs * 8 / 10 - step_ms) << "keep-alive " << i;
        EXPECT_LE(gap, kIntervalMs + step_ms) << "keep-alive " << i;
    }
}

// kamailio and one agent whose account bob has registered over the TCP
// connection it asked for, pinged every 2 s.
struct TcpFlow {
    Kamailio k;
    AgentHarness h;
    ConnectionServer server;
    agent::AccountId account = 0;

    ::testing::AssertionResult registered(const std::string& user = "bob") {
        if (!k.ready()) return ::testing::AssertionFailure() << k.log();
        account = add_flow_account(h, k, agent::Protocol::Tcp, user);
        if (!registration::register_account(h.agent(), account, h.now()))
            return ::testing::AssertionFailure() << "the REGISTER was refused";
        if (!run_all({&h}, 5000, [&] {
                server.serve(h);
                return count_of<agent::ev::Registered>(h) == 1;
            }))
            return ::testing::AssertionFailure() << transcript(h) << k.log();
        if (server.opened.size() != 1) return ::testing::AssertionFailure() << server.opened.size() << " connections";
        return ::testing::AssertionSuccess();
    }
};

TEST(KamailioFlow, TcpFlowIsPingedOnTimeFailsWhenUnansweredAndRecoversOnANewConnection) {
    if (kamailio_program().empty()) GTEST_SKIP() << "kamailio with its registrar module is not installed";
    TcpFlow f;
    ASSERT_TRUE(f.registered());
    Kamailio& k = f.k;
    AgentHarness& h = f.h;
    ConnectionServer& server = f.server;
    const agent::AccountId account = f.account;
    const agent::TransportId first = server.opened[0];
    EXPECT_EQ(h.agent().accounts.at(account).flow_transport(), std::optional<agent::TransportId>(first));
    for (const Sent* s : h.sent_of("REGISTER ")) EXPECT_EQ(s->transport, first);

    // 20 intervals of the agent's clock: a ping every 80-100 % of 2 s, each answered.
    constexpr std::int64_t kStep = 100;
    advance(h, 20 * kIntervalMs, kStep, [] { return false; }, true);
    const auto pings = pings_on(h, first);
    EXPECT_GE(pings.size(), 20U);
    EXPECT_LE(pings.size(), 26U);
    expect_spacing(pings, kStep);
    run_all({&h}, 200, [] { return false; });
    EXPECT_EQ(unanswered_pings(h, first), 0U) << transcript(h);
    EXPECT_EQ(count_of<agent::ev::FlowFailed>(h), 0U);
    // kamailio's pongs, each in a read of its own, are pongs: nothing goes back for them.
    for (const Sent& s : h.sent) {
        EXPECT_FALSE(s.transport == first && only_crlfs(s.text) && s.text != "\r\n\r\n") << transcript(h);
    }

    // Frozen, kamailio leaves the next ping unanswered: 10 s after it the flow has failed.
    k.pause();
    const std::size_t before = pings_on(h, first).size();
    ASSERT_TRUE(advance(h, 3 * kIntervalMs + 12000, kStep, [&] { return count_of<agent::ev::FlowFailed>(h) > 0; }))
        << transcript(h);
    const auto failed = h.all<agent::ev::FlowFailed>();
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0].transport, first);
    const auto after = pings_on(h, first);
    ASSERT_GT(after.size(), before);
    // The first ping kamailio did not answer started the 10 s wait.
    const std::int64_t waited = h.clock_ms() - after[before];
    EXPECT_GE(waited, 10000);
    EXPECT_LE(waited, 10000 + 2 * kStep);

    // The failed flow puts the registration on its retry ladder.
    const std::int64_t failed_at = h.clock_ms();
    const auto retried = h.all<agent::ev::RegistrationFailed>();
    ASSERT_EQ(retried.size(), 1U);
    ASSERT_TRUE(retried[0].retry_in.has_value());
    const std::int64_t retry_ms = static_cast<std::int64_t>(retried[0].retry_in->millis());
    EXPECT_GE(retry_ms, 15000);
    EXPECT_LE(retry_ms, 60000);

    // The application closes the broken connection; kamailio wakes up. At the
    // retry the agent asks for a new connection and registers over it.
    h.close_stream(first);
    k.resume();
    const std::size_t registers_before = h.sent_of("REGISTER ").size();
    ASSERT_TRUE(advance(
        h, 2 * 1800 * 1000, 1000,
        [&] {
            server.serve(h);
            return count_of<agent::ev::Registered>(h) >= 2;
        },
        true))
        << transcript(h) << k.log();
    ASSERT_EQ(server.opened.size(), 2U);
    const agent::TransportId second = server.opened[1];
    EXPECT_NE(second, first);
    EXPECT_EQ(h.agent().accounts.at(account).flow_transport(), std::optional<agent::TransportId>(second));
    const auto registers = h.sent_of("REGISTER ");
    ASSERT_GT(registers.size(), registers_before);
    for (std::size_t i = registers_before; i < registers.size(); ++i) EXPECT_EQ(registers[i]->transport, second);
    EXPECT_GE(registers[registers_before]->at_ms, failed_at + retry_ms - 1000);
    EXPECT_LE(registers[registers_before]->at_ms, failed_at + retry_ms + 2000);
    EXPECT_EQ(registration::state(h.agent(), account), static_cast<std::uint8_t>(agent::RegistrationState::Registered));

    // The new flow is pinged and answered in its turn.
    advance(h, 5 * kIntervalMs, kStep, [] { return false; }, true);
    run_all({&h}, 200, [] { return false; });
    EXPECT_GE(pings_on(h, second).size(), 4U);
    EXPECT_EQ(unanswered_pings(h, second), 0U) << transcript(h);
    EXPECT_EQ(count_of<agent::ev::FlowFailed>(h), 1U);
}

// kamailio going away closes the connection under a registered account: the
// agent asks for a new one at once and registers over it when kamailio is back,
// with no retry wait and no failure reported.
TEST(KamailioFlow, TcpFlowClosedByTheServerIsReplacedAndRegisteredAtOnce) {
    if (kamailio_program().empty()) GTEST_SKIP() << "kamailio with its registrar module is not installed";
    TcpFlow f;
    ASSERT_TRUE(f.registered());

    f.k.stop();
    ASSERT_TRUE(run_all({&f.h}, 5000, [&] { return count_of<agent::ev::TransportWanted>(f.h) == 2; })) << transcript(f.h);
    const std::int64_t closed_at = f.h.clock_ms();
    const std::size_t registers_before = f.h.sent_of("REGISTER ").size();
    f.k.start();
    ASSERT_TRUE(f.k.ready()) << f.k.log();
    ASSERT_TRUE(run_all({&f.h}, 5000, [&] {
        f.server.serve(f.h);
        return count_of<agent::ev::Registered>(f.h) == 2;
    })) << transcript(f.h) << f.k.log();

    ASSERT_EQ(f.server.opened.size(), 2U);
    EXPECT_EQ(f.h.agent().accounts.at(f.account).flow_transport(), std::optional<agent::TransportId>(f.server.opened[1]));
    const auto registers = f.h.sent_of("REGISTER ");
    ASSERT_GT(registers.size(), registers_before);
    EXPECT_EQ(registers[registers_before]->transport, f.server.opened[1]);
    // Within the flow's 10 s wait, not on the retry ladder.
    EXPECT_LT(registers[registers_before]->at_ms - closed_at, 10000);
    EXPECT_EQ(count_of<agent::ev::RegistrationFailed>(f.h), 0U);
    EXPECT_EQ(count_of<agent::ev::FlowFailed>(f.h), 0U);
    EXPECT_EQ(registration::state(f.h.agent(), f.account), static_cast<std::uint8_t>(agent::RegistrationState::Registered));
}

// A call placed from an account on a TCP flow: every request of it, the
// challenged INVITE, its resend, the ACK and the BYE, goes over that flow
// through kamailio to a callee on UDP.
TEST(KamailioFlow, CallFromATcpFlowKeepsToItsConnection) {
    if (kamailio_program().empty()) GTEST_SKIP() << "kamailio with its registrar module is not installed";
    TcpFlow f;
    ASSERT_TRUE(f.registered("alice"));
    Phone bob(f.k, "bob");
    ASSERT_TRUE(register_at(bob.h, bob.account)) << f.k.log();
    agent::PlaceRequest r;
    r.target = *uri::parse_owned("sip:bob@example.com");
    r.offer = description_bytes(30000);
    auto placed = call::place(f.h.agent(), f.account, r, f.h.now());
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    ASSERT_TRUE(run_all({&f.h, &bob.h}, 8000, [&] {
        bob.take_new_calls([&](agent::CallHandle c) {
            EXPECT_TRUE(call::answer(bob.h.agent(), c, description_bytes(31000), bob.h.now()));
        });
        return count_of<agent::ev::CallConfirmed>(f.h) == 1 && !bob.h.received_of("ACK ").empty();
    })) << transcript(f.h) << transcript(bob.h) << f.k.log();
    ASSERT_TRUE(call::hangup(f.h.agent(), *placed, f.h.now()));
    ASSERT_TRUE(run_all({&f.h, &bob.h}, 5000, [&] {
        return count_of<agent::ev::CallEnded>(f.h) == 1 && count_of<agent::ev::CallEnded>(bob.h) == 1;
    })) << transcript(f.h) << transcript(bob.h) << f.k.log();

    EXPECT_EQ(f.h.all<agent::ev::CallEnded>()[0].reason, agent::CallEndCause::LocalHangup);
    EXPECT_EQ(bob.h.all<agent::ev::CallEnded>()[0].reason, agent::CallEndCause::RemoteHangup);
    const agent::TransportId flow = f.server.opened[0];
    for (const char* method : {"INVITE ", "ACK ", "BYE "}) {
        const auto sent = f.h.sent_of(method);
        EXPECT_FALSE(sent.empty()) << method;
        for (const Sent* s : sent) EXPECT_EQ(s->transport, flow) << s->text;
    }
    EXPECT_EQ(f.h.sent_of("INVITE ").size(), 2U);
    EXPECT_EQ(f.server.opened.size(), 1U);
}

// A callee whose account registered over a TCP connection of its own: the
// agent listens for no TCP, so kamailio reaches it only over that connection.
// The INVITE, the ACK and the caller's BYE all arrive on it, every answer
// leaves on it, and the agent never asks for a second one.
TEST(KamailioFlow, CalleeOnATcpFlowIsReachedOverItsConnection) {
    if (kamailio_program().empty()) GTEST_SKIP() << "kamailio with its registrar module is not installed";
    TcpFlow bob;
    ASSERT_TRUE(bob.registered("bob"));
    Phone alice(bob.k, "alice");
    ASSERT_TRUE(register_at(alice.h, alice.account)) << bob.k.log();
    agent::PlaceRequest r;
    r.target = *uri::parse_owned("sip:bob@example.com");
    r.offer = description_bytes(32000);
    auto placed = call::place(alice.h.agent(), alice.account, r, alice.h.now());
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    std::set<agent::CallHandle> offered;
    ASSERT_TRUE(run_all({&alice.h, &bob.h}, 8000, [&] {
        for (const auto& e : bob.h.all<agent::ev::IncomingCall>()) {
            if (offered.insert(e.call).second) {
                EXPECT_TRUE(call::answer(bob.h.agent(), e.call, description_bytes(33000), bob.h.now()));
            }
        }
        return count_of<agent::ev::CallConfirmed>(alice.h) == 1 && !bob.h.received_of("ACK ").empty();
    })) << transcript(alice.h) << transcript(bob.h) << bob.k.log();
    ASSERT_TRUE(call::hangup(alice.h.agent(), *placed, alice.h.now()));
    ASSERT_TRUE(run_all({&alice.h, &bob.h}, 5000, [&] {
        return count_of<agent::ev::CallEnded>(alice.h) == 1 && count_of<agent::ev::CallEnded>(bob.h) == 1;
    })) << transcript(alice.h) << transcript(bob.h) << bob.k.log();

    EXPECT_EQ(offered.size(), 1U);
    EXPECT_EQ(alice.h.all<agent::ev::CallEnded>()[0].reason, agent::CallEndCause::LocalHangup);
    EXPECT_EQ(bob.h.all<agent::ev::CallEnded>()[0].reason, agent::CallEndCause::RemoteHangup);
    const agent::TransportId flow = bob.server.opened[0];
    for (const std::string method : {"INVITE ", "ACK ", "BYE "}) {
        // A read may begin with kamailio's pong or hold two messages.
        std::size_t reads = 0;
        for (const auto& got : bob.h.received) {
            if (got.text.rfind(method, 0) != 0 && got.text.find("\n" + method) == std::string::npos) continue;
            ++reads;
            EXPECT_EQ(got.transport, flow) << got.text;
        }
        EXPECT_GT(reads, 0U) << method;
    }
    const auto answers = bob.h.sent_of("SIP/2.0 ");
    EXPECT_FALSE(answers.empty());
    for (const Sent* s : answers) EXPECT_EQ(s->transport, flow) << s->text;
    EXPECT_EQ(count_of<agent::ev::TransportWanted>(bob.h), 1U);
    EXPECT_EQ(bob.server.opened.size(), 1U);
    EXPECT_EQ(registration::state(bob.h.agent(), bob.account), static_cast<std::uint8_t>(agent::RegistrationState::Registered));
}

TEST(KamailioFlow, UdpAccountSendsADoubleCrlfToKamailioEveryInterval) {
    if (kamailio_program().empty()) GTEST_SKIP() << "kamailio with its registrar module is not installed";
    Kamailio k;
    ASSERT_TRUE(k.ready()) << k.log();
    AgentHarness h;
    const auto account = add_flow_account(h, k, std::nullopt);
    ASSERT_TRUE(register_at(h, account)) << transcript(h) << k.log();
    constexpr std::int64_t kStep = 100;
    advance(h, 20 * kIntervalMs, kStep, [] { return false; });
    run_all({&h}, 200, [] { return false; });
    std::vector<std::int64_t> at;
    for (const Sent& s : h.sent) {
        if (s.text != "\r\n\r\n") continue;
        EXPECT_EQ(s.transport, AgentHarness::kUdp);
        EXPECT_EQ(s.to, k.address());
        at.push_back(s.at_ms);
    }
    EXPECT_GE(at.size(), 20U);
    EXPECT_LE(at.size(), 26U);
    expect_spacing(at, kStep);
    // kamailio takes them silently and the binding stands.
    for (const auto& r : h.received) EXPECT_EQ(r.text.rfind("SIP/2.0 ", 0), 0U) << r.text;
    EXPECT_EQ(registration::state(h.agent(), account), static_cast<std::uint8_t>(agent::RegistrationState::Registered));
}

}  // namespace
}  // namespace brenvo::test::ua_interop
