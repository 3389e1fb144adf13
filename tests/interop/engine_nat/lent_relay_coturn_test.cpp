// A call's media relayed over the stack's TCP allocation on coturn: the stack
// allocates the relay, lends it to the call's ICE agent, and everything coturn
// writes on the connection goes through the stack's stream entry for lent
// relays. The far end is a plain UDP socket on loopback that answers the
// agent's checks and sends RTP to the relayed address.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../../engine/call_media/media_pair.h"
#include "../../engine/session/fake_calls.h"
#include "engine/call_media/call_media.h"
#include "engine/engine.h"
#include "engine/stack/relay_streams.h"
#include "engine/stack/relays.h"
#include "interop/nat/coturn.h"
#include "interop/nat/loopback.h"
#include "nat/stun/message.h"
#include "nat/stun/validate.h"

namespace brenvo::engine {
namespace {

namespace lb = test::loopback;
using Bytes = std::vector<std::uint8_t>;
using call_media::test::Samples;

#define REQUIRE_COTURN()                                                                      \
    do {                                                                                      \
        if (std::string(BRENVO_TURNSERVER).empty()) GTEST_SKIP() << "coturn is not installed"; \
    } while (0)

const std::string kPeerUfrag = "PEERpeer";
const std::string kPeerPassword = "peerpasswordlongenough0123";

TEST(LentRelayCoturn, CallMediaRelayedOverTheStacksTcpAllocation) {
    REQUIRE_COTURN();
    test::coturn::Coturn server(BRENVO_TURNSERVER, {});
    ASSERT_TRUE(server.ready()) << "turnserver did not come up; log in " << server.log();

    // The call's media socket is only a name here (an agent takes no loopback host):
    // everything it sends or receives goes over the TCP connection.
    const SocketAddress local(IpAddress::v4(10, 0, 0, 5), 10000);
    lb::Socket stream = lb::tcp_connect(server.address());
    ASSERT_TRUE(stream.ok());
    lb::Socket peer = lb::udp_socket();
    Instant now = Instant::from_millis(7'000'000);

    // The stack's relay over TCP, allocated and lent.
    endpoint::IdentifierGenerator stack_ids{{2, 7}, 0, false};
    StackRelays relays = new_stack_relays(stack_ids, server.address(), as_bytes(test::coturn::kUser),
                                          as_bytes(test::coturn::kPassword));
    relays.transport = 1;
    start_relay(relays, local, now);
    std::optional<SocketAddress> relayed;
    for (int i = 0; i < 300 && !relayed; ++i) {
        while (auto t = pop_relay_transmit(relays)) ASSERT_TRUE(lb::send_all(stream, t->bytes));
        const Bytes chunk = lb::receive_chunk(stream, 10);
        if (!chunk.empty()) {
            ASSERT_TRUE(turn_receive(relays, local, chunk, now).taken);
        }
        while (auto e = pop_relay_event(relays)) {
            const auto* ok = e->get<RelayEvent::Allocated>();
            ASSERT_NE(ok, nullptr) << turn::error_text(e->get<RelayEvent::Failed>()->error);
            relayed = ok->relayed;
        }
        now = now.saturating_add(Duration::from_millis(10));
    }
    ASSERT_TRUE(relayed.has_value()) << "no allocation";
    auto loan = lend_relay(relays, local);
    ASSERT_TRUE(loan.has_value());

    // The call: a full agent holding the relay, told of the peer's one candidate.
    Engine engine = session::testing::make_session_engine();
    constexpr std::uint32_t kCall = 3;
    call_media::SharedCallMedia call = call_media::test::plain_media(engine.woken_calls, kCall, local, peer.local(), 0x3333, now);
    ASSERT_TRUE(call);
    {
        call_media::IceSettings settings{"CALLcall", "callpasswordlongenough0123", true, 0x77, false, std::nullopt};
        endpoint::Identifier seed{};
        seed.fill(3);
        auto made = call_media::new_call_ice(settings, local, seed, now);
        ASSERT_TRUE(made.has_value());
        auto& full = std::get<std::unique_ptr<call_media::FullIce>>(*made);
        ASSERT_EQ(ice::add_new_relay(full->agent, full->stream, 1, local, server.address(), std::move(loan->client), now),
                  ice::kRelayAdded);
        ice::IceDescription far;
        far.ufrag = kPeerUfrag;
        far.password = kPeerPassword;
        far.candidates = {ice::IceCandidate{"1", peer.local(), std::nullopt, 2130706431, 1, ice::CandidateKind::Host}};
        ASSERT_TRUE(ice::set_remote_description(full->agent, full->stream, far, now));
        call->ice = std::move(*made);
    }
    engine.calls.insert_or_assign(kCall, call);
    engine.setup_records[kCall].local_media = local;

    // One turn: the agent's sends toward coturn go on the connection (its direct
    // checks to the peer are dropped, so only the relayed path can work), what
    // coturn writes back goes to the stack, and the peer answers each check.
    std::size_t answered = 0;
    const auto turn = [&] {
        {
            std::lock_guard<std::mutex> guard(call->mutex);
            call_media::poll_timers(*call, now);
            for (const auto& d : call_media::drain_ice_datagrams(call->ice, now)) {
                if (d.destination == server.address()) {
                    EXPECT_EQ(d.transport, 1);
                    EXPECT_TRUE(lb::send_all(stream, d.bytes));
                }
            }
        }
        const Bytes chunk = lb::receive_chunk(stream, 5);
        if (!chunk.empty()) {
            const StreamOutcome o = turn_receive_media(engine, local, chunk, now);
            EXPECT_TRUE(o.taken);
            EXPECT_FALSE(o.error.has_value()) << turn::framing_error_text(*o.error);
        }
        while (auto d = lb::receive_from(peer, 5)) {
            EXPECT_EQ(d->from.ip(), relayed->ip()) << "only relayed traffic reaches the peer";
            auto v = stun::parse(d->bytes);
            if (!v || v.value().stun_class != stun::StunClass::Request) continue;
            const auto reply = stun::success_response(v.value(), d->from, as_bytes(kPeerPassword), false);
            ASSERT_TRUE(reply.has_value());
            EXPECT_TRUE(lb::send_to(peer, d->from, *reply));
            ++answered;
        }
        now = now.saturating_add(Duration::from_millis(10));
    };
    const auto chosen = [&] {
        std::lock_guard<std::mutex> guard(call->mutex);
        return !call_media::test::events_of<call_media::MediaEvent::PathChosen>(*call).empty();
    };
    for (int i = 0; i < 400 && !chosen(); ++i) turn();
    ASSERT_TRUE(chosen()) << "no path through coturn; " << answered << " checks answered; log in " << server.log();
    {
        std::lock_guard<std::mutex> guard(call->mutex);
        const auto path = call_media::test::events_of<call_media::MediaEvent::PathChosen>(*call).front();
        EXPECT_EQ(path.local, *relayed);
        EXPECT_EQ(path.remote, peer.local());
    }
    for (int i = 0; i < 20; ++i) turn();  // the channel binding settles

    // The peer's tone, sent to the relayed address, comes back over the connection.
    call_media::SharedCallMedia far_end = call_media::test::plain_media(engine.woken_calls, 99, peer.local(), *relayed, 0x4444, now);
    ASSERT_TRUE(far_end);
    const std::size_t n = call_media::frame_at_app_rate(*far_end).first;
    for (std::size_t f = 0; f < 10; ++f) {
        auto d = call_media::capture(*far_end, call_media::test::tone(8000, 1000.0, -12.0, n, f * n), now);
        ASSERT_TRUE(d && *d);
        ASSERT_TRUE(lb::send_to(peer, *relayed, (*d)->payload));
    }
    for (int i = 0; i < 20; ++i) turn();
    Samples heard;
    for (int f = 0; f < 8; ++f) {
        Samples out(n);
        std::lock_guard<std::mutex> guard(call->mutex);
        (void)call_media::playback(*call, out);
        heard.insert(heard.end(), out.begin(), out.end());
    }
    EXPECT_NEAR(call_media::test::rms_dbfs(heard, 4 * n), -12.0, 1.5);
    EXPECT_NEAR(call_media::test::crossing_frequency(heard, 4 * n, 8000), 1000.0, 20.0);

    // The connection's end takes the relay from the call's agent.
    turn_closed_for_calls(engine, local, now);
    std::lock_guard<std::mutex> guard(call->mutex);
    const auto& agent = std::get<std::unique_ptr<call_media::FullIce>>(call->ice)->agent;
    const auto rows = ice::relay_report(agent);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, ice::RelayStatus::Lost);
}

}  // namespace
}  // namespace brenvo::engine
