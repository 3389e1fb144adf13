// The stack's TURN relay over TLS to coturn: the test is the application, it
// opens the TLS connection with OpenSSL and carries the relay's plaintext both
// ways. The allocation, its refresh, the call's permission and channel on the
// lent relay, and media both ways all cross that one connection; a wrong
// password ends in coturn's 401.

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
#include "interop/nat/coturn_tls.h"
#include "interop/nat/loopback.h"
#include "nat/stun/message.h"
#include "nat/stun/validate.h"

namespace brenvo::engine {
namespace {

namespace lb = test::loopback;
using Bytes = std::vector<std::uint8_t>;
using call_media::test::Samples;
using test::coturn::TlsCoturn;
using test::coturn::TlsStream;

#define REQUIRE_COTURN()                                                                      \
    do {                                                                                      \
        if (std::string(BRENVO_TURNSERVER).empty()) GTEST_SKIP() << "coturn is not installed"; \
    } while (0)

// Messages that the relays or the call's agent queue for the server must carry this number; the
// tests compare it to catch relayed traffic marked as plain TCP.
constexpr std::uint8_t kTls = 2;
const std::string kPeerUfrag = "PEERpeer";
// Used on both sides of the checks: the agent gets it in the remote description and the test signs
// its answers with it. If the two differed, the agent would not accept the answers and no path
// would be chosen.
const std::string kPeerPassword = "peerpasswordlongenough0123";

// The STUN messages in plaintext from the server, stepping over ChannelData
// frames (padded to four bytes on a stream, RFC 8656 section 12.5).
std::vector<stun::StunView> stun_messages(const Bytes& stream) {
    std::vector<stun::StunView> out;
    std::size_t at = 0;
    while (at + 4 <= stream.size()) {
        const std::size_t length = (std::size_t{stream[at + 2]} << 8) | stream[at + 3];
        const bool channel = (stream[at] & 0xC0) == 0x40;
        // ChannelData has a 4-byte header and its length leaves out the padding: length 5 rounds
        // up to 8 and the frame is 12 bytes. A STUN length leaves out the 20-byte header, so a
        // body of 12 makes a frame of 32.
        const std::size_t frame = channel ? 4 + ((length + 3) & ~std::size_t{3}) : 20 + length;
        // A tail that has not fully arrived ends the walk. Nothing is lost, because callers walk
        // the whole log again from its start once more bytes are in.
        if (at + frame > stream.size()) break;
        if (!channel) {
            if (auto v = stun::parse(ByteView(stream.data() + at, frame))) out.push_back(v.value());
        }
        at += frame;
    }
    return out;
}

// Joins one relay, the TLS connection it is carried on and the driven clock, and logs both
// directions. A test checks `stream.ok()`, then calls settle, and may go on with round until the
// relay is lent.
struct TlsRelay {
    endpoint::IdentifierGenerator ids{{4, 4, 3}, 0, false};
    StackRelays relays;
    TlsStream stream;
    // Only a key: no socket is bound to this address, and the relay's bytes travel on `stream`.
    SocketAddress local = SocketAddress(IpAddress::v4(10, 0, 0, 6), 10000);
    Instant now = Instant::from_millis(9'000'000);
    std::vector<RelayEvent> events;
    std::vector<RelayTransmit> sent;
    Bytes received;  // all plaintext the server sent, in order

    TlsRelay(const TlsCoturn& server, const std::string& password) {
        relays = new_stack_relays(ids, server.tls_address(), as_bytes(test::coturn::kUser), as_bytes(password));
        relays.transport = kTls;
        stream = TlsStream::connect(server.tls_address(), server.certificate());
    }

    // One round: what the relays queued goes on the connection, what came back goes to them.
    void round(int wait_ms) {
        while (auto t = pop_relay_transmit(relays)) {
            EXPECT_EQ(t->transport, kTls);
            EXPECT_TRUE(stream.write(t->bytes));
            sent.push_back(std::move(*t));
        }
        const Bytes chunk = stream.read(wait_ms);
        if (!chunk.empty()) {
            received.insert(received.end(), chunk.begin(), chunk.end());
            const StreamOutcome o = turn_receive(relays, local, chunk, now);
            EXPECT_TRUE(o.taken);
            EXPECT_FALSE(o.error.has_value()) << turn::framing_error_text(*o.error);
        }
        while (auto e = pop_relay_event(relays)) events.push_back(*e);
    }

    // True means an outcome of either kind, so callers still have to look at the event. The loop
    // steps the clock once more after the round that brought it, leaving `now` 10 ms past the
    // moment the relay handled the answer.
    bool settle() {
        start_relay(relays, local, now);
        for (int i = 0; i < 300 && events.empty(); ++i) {
            round(10);
            now = now.saturating_add(Duration::from_millis(10));
            poll_relays(relays, now);
        }
        return !events.empty();
    }

    // Recounts the whole log on each call, so the result covers everything since the connection
    // opened, not only what is new.
    std::size_t answers(std::uint16_t method, stun::StunClass cls) const {
        std::size_t n = 0;
        for (const auto& v : stun_messages(received)) n += v.method == method && v.stun_class == cls;
        return n;
    }
};

// `what` becomes the end of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct PasswordCase {
    const char* what;
    bool right;
};

class TlsRelayCoturn : public ::testing::TestWithParam<PasswordCase> {};

// Allocated with the right password (no mapped address over a stream), coturn's
// 401 with a wrong one, on a connection whose certificate was checked.
TEST_P(TlsRelayCoturn, AllocationOutcomeOverTls) {
    REQUIRE_COTURN();
    TlsCoturn server(BRENVO_TURNSERVER);
    ASSERT_TRUE(server.ready()) << server.why() << "\n" << server.log();
    TlsRelay relay(server, GetParam().right ? test::coturn::kPassword : std::string("not-the-password"));
    ASSERT_TRUE(relay.stream.ok()) << relay.stream.error();
    EXPECT_NE(relay.stream.protocol().find("TLS"), std::string::npos) << relay.stream.protocol();
    ASSERT_TRUE(relay.settle()) << "no outcome; log in " << server.log_path();
    ASSERT_EQ(relay.events.size(), 1u);
    if (GetParam().right) {
        const auto* ok = relay.events[0].get<RelayEvent::Allocated>();
        ASSERT_NE(ok, nullptr) << turn::error_text(relay.events[0].get<RelayEvent::Failed>()->error);
        EXPECT_EQ(ok->relayed.ip(), IpAddress::v4(127, 0, 0, 1));
        EXPECT_FALSE(ok->mapped.has_value());
        // One success only: the first Allocate goes out without credentials and is answered with
        // an error, which has a class of its own and is not counted here.
        EXPECT_EQ(relay.answers(turn::kAllocateMethod, stun::StunClass::Success), 1u);
    } else {
        const auto* failed = relay.events[0].get<RelayEvent::Failed>();
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(relay_error_code(failed->error), 401u) << turn::error_text(failed->error);
        EXPECT_FALSE(has_relay(relay.relays, relay.local));
        // The first 401 is the nonce challenge; the second, to the keyed request, is the refusal.
        EXPECT_GE(relay.answers(turn::kAllocateMethod, stun::StunClass::Error), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Passwords, TlsRelayCoturn,
                         ::testing::Values(PasswordCase{"right", true}, PasswordCase{"wrong", false}),
                         [](const ::testing::TestParamInfo<PasswordCase>& info) { return std::string(info.param.what); });

// The allocation is refreshed before its lifetime ends (the driven clock jumps
// there), then lent to a call: the call's agent installs a permission and a
// channel for the far end and its checks, RTP out and RTP in cross the one TLS
// connection; the far end sees only the relayed address.
TEST(TlsRelayCoturnCall, RefreshedRelayCarriesACallsMediaBothWays) {
    REQUIRE_COTURN();
    TlsCoturn server(BRENVO_TURNSERVER);
    ASSERT_TRUE(server.ready()) << server.why() << "\n" << server.log();
    TlsRelay relay(server, test::coturn::kPassword);
    ASSERT_TRUE(relay.stream.ok()) << relay.stream.error();
    ASSERT_TRUE(relay.settle());
    const auto* ok = relay.events[0].get<RelayEvent::Allocated>();
    ASSERT_NE(ok, nullptr) << turn::error_text(relay.events[0].get<RelayEvent::Failed>()->error);
    // Copied out, because `ok` points into `events` and would dangle if a later round appended to
    // it.
    const SocketAddress relayed = ok->relayed;

    // coturn grants 600 s by default: the refresh leaves a minute before the end.
    const auto due = relay.relays.active.at(relay.local).client.refresh_at;
    ASSERT_TRUE(due.has_value());
    const std::int64_t ahead = static_cast<std::int64_t>(due->millis()) - static_cast<std::int64_t>(relay.now.millis());
    // A lifetime of 600 s less 60 s is 540,000 ms from the grant; settle has moved the clock 10 ms
    // since, so about 539,990 remain.
    EXPECT_GT(ahead, 539'000);
    EXPECT_LE(ahead, 540'000);
    // Only the driven clock jumps. For coturn hardly any time has passed, so the allocation is
    // still alive when the refresh reaches it.
    relay.now = due->saturating_add(Duration::from_millis(1));
    poll_relays(relay.relays, relay.now);
    for (int i = 0; i < 100 && relay.answers(turn::kRefreshMethod, stun::StunClass::Success) == 0; ++i) relay.round(10);
    EXPECT_EQ(relay.answers(turn::kRefreshMethod, stun::StunClass::Success), 1u);
    ASSERT_EQ(relay.events.size(), 1u) << "the refresh must not fail the relay";
    const auto next = relay.relays.active.at(relay.local).client.refresh_at;
    ASSERT_TRUE(next.has_value());
    // Another 600 s grant puts the next refresh about 540 s ahead; the 500 s bound shows it was
    // moved without depending on the exact step.
    EXPECT_GT(*next, relay.now.saturating_add(Duration::from_secs(500)));

    auto loan = lend_relay(relay.relays, relay.local);
    // From here the client belongs to the loan, then to the agent. relay.round is not used again:
    // incoming bytes go through turn_receive_media instead of turn_receive.
    ASSERT_TRUE(loan.has_value());

    lb::Socket peer = lb::udp_socket();
    Engine engine = session::testing::make_session_engine();
    constexpr std::uint32_t kCall = 5;
    // A reference, so the call continues on the clock that has already jumped past the refresh; a
    // fresh clock would hand the lent client a time earlier than the one it was last used with.
    Instant& now = relay.now;
    call_media::SharedCallMedia call =
        call_media::test::plain_media(engine.woken_calls, kCall, relay.local, peer.local(), 0x5151, now);
    ASSERT_TRUE(call);
    {
        call_media::IceSettings settings{"CALLcall", "callpasswordlongenough0123", true, 0x79, false, std::nullopt};
        endpoint::Identifier seed{};
        seed.fill(5);
        auto made = call_media::new_call_ice(settings, relay.local, seed, now);
        ASSERT_TRUE(made.has_value());
        auto& full = std::get<std::unique_ptr<call_media::FullIce>>(*made);
        ASSERT_EQ(ice::add_new_relay(full->agent, full->stream, 1, relay.local, server.tls_address(),
                                     std::move(loan->client), now),
                  ice::kRelayAdded);
        ice::IceDescription far;
        far.ufrag = kPeerUfrag;
        far.password = kPeerPassword;
        far.candidates = {ice::IceCandidate{"1", peer.local(), std::nullopt, 2130706431, 1, ice::CandidateKind::Host}};
        ASSERT_TRUE(ice::set_remote_description(full->agent, full->stream, far, now));
        // `full` refers into `made`, so everything done through it comes before this move.
        call->ice = std::move(*made);
    }
    // turn_receive_media is told only the engine and a local address, so the call and its address
    // are registered before the first turn.
    engine.calls.insert_or_assign(kCall, call);
    engine.setup_records[kCall].local_media = relay.local;

    // The far end: a plain media on the peer socket, sending toward the relayed address.
    call_media::SharedCallMedia far_end =
        call_media::test::plain_media(engine.woken_calls, 99, peer.local(), relayed, 0x6262, now);
    ASSERT_TRUE(far_end);
    const std::size_t n = call_media::frame_at_app_rate(*far_end).first;

    std::size_t answered = 0, rtp_at_peer = 0;
    const auto turn = [&] {
        {
            // Held for the timers and the drain only, and released before the socket waits and
            // turn_receive_media, as a std::mutex must not be locked again by the thread that
            // holds it.
            std::lock_guard<std::mutex> guard(call->mutex);
            call_media::poll_timers(*call, now);
            for (const auto& d : call_media::drain_ice_datagrams(call->ice, now)) {
                // Datagrams for other destinations, such as direct checks to the peer's candidate,
                // are dropped here. Only the relayed path can then succeed.
                if (d.destination == server.tls_address()) {
                    EXPECT_EQ(d.transport, kTls) << "the agent's relayed sends go on the TLS connection";
                    EXPECT_TRUE(relay.stream.write(d.bytes));
                }
            }
        }
        const Bytes chunk = relay.stream.read(5);
        if (!chunk.empty()) {
            // relay.round no longer runs, so the log is kept up here; the permission and channel
            // counts below read it.
            relay.received.insert(relay.received.end(), chunk.begin(), chunk.end());
            const StreamOutcome o = turn_receive_media(engine, relay.local, chunk, now);
            EXPECT_TRUE(o.taken);
            EXPECT_FALSE(o.error.has_value()) << turn::framing_error_text(*o.error);
        }
        while (auto d = lb::receive_from(peer, 5)) {
            EXPECT_EQ(d->from.ip(), relayed.ip()) << "only relayed traffic reaches the peer";
            auto v = stun::parse(d->bytes);
            if (v && v.value().stun_class == stun::StunClass::Request) {
                // The answer reports the sender as the peer sees it, which is the relayed address,
                // and goes back there so coturn returns it over the TLS connection.
                const auto reply = stun::success_response(v.value(), d->from, as_bytes(kPeerPassword), false);
                ASSERT_TRUE(reply.has_value());
                EXPECT_TRUE(lb::send_to(peer, d->from, *reply));
                ++answered;
            } else if (!v && !d->bytes.empty() && (d->bytes[0] >> 6) == 2) {
                // Top two bits equal to 2 mean RTP version 2: a first byte of 0x80 shifted right
                // by 6 gives 2, while a STUN message starts with two zero bits.
                ++rtp_at_peer;
                (void)call_media::receive(*far_end, d->bytes, d->from, now);
            }
        }
        now = now.saturating_add(Duration::from_millis(10));
    };
    // Takes the call's lock itself, so it must be called with the lock free.
    const auto chosen = [&] {
        std::lock_guard<std::mutex> guard(call->mutex);
        return !call_media::test::events_of<call_media::MediaEvent::PathChosen>(*call).empty();
    };
    for (int i = 0; i < 400 && !chosen(); ++i) turn();
    ASSERT_TRUE(chosen()) << "no path through coturn; " << answered << " checks answered; log in "
                          << server.log_path();
    {
        std::lock_guard<std::mutex> guard(call->mutex);
        const auto path = call_media::test::events_of<call_media::MediaEvent::PathChosen>(*call).front();
        EXPECT_EQ(path.local, relayed);
        EXPECT_EQ(path.remote, peer.local());
    }
    for (int i = 0; i < 20; ++i) turn();  // the channel binding settles
    // coturn answered the permission and the channel binding on this connection.
    std::size_t permissions = 0, bindings = 0;
    for (const auto& v : stun_messages(relay.received)) {
        permissions += v.method == turn::kCreatePermissionMethod && v.stun_class == stun::StunClass::Success;
        bindings += v.method == turn::kChannelBindMethod && v.stun_class == stun::StunClass::Success;
    }
    EXPECT_GE(permissions, 1u);
    EXPECT_GE(bindings, 1u);
    {
        std::lock_guard<std::mutex> guard(call->mutex);
        const auto& agent = std::get<std::unique_ptr<call_media::FullIce>>(call->ice)->agent;
        const auto rows = ice::relay_report(agent);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].status, ice::RelayStatus::InUse);
    }

    // Both ways: a 1000 Hz tone from the far end, a 600 Hz tone from the call.
    for (std::size_t f = 0; f < 10; ++f) {
        // Starting the tone at sample f * n makes the frames join without a break in phase, which
        // would otherwise disturb the measured frequency.
        auto d = call_media::capture(*far_end, call_media::test::tone(8000, 1000.0, -12.0, n, f * n), now);
        ASSERT_TRUE(d && *d);
        ASSERT_TRUE(lb::send_to(peer, relayed, (*d)->payload));
        // The guard lasts to the end of the iteration and covers the call's capture; far_end is
        // not registered with the engine and is used without one.
        std::lock_guard<std::mutex> guard(call->mutex);
        auto out = call_media::capture(*call, call_media::test::tone(8000, 600.0, -12.0, n, f * n), now);
        ASSERT_TRUE(out && *out);
        EXPECT_EQ((*out)->transport, kTls) << "relayed RTP goes on the TLS connection, not as TCP";
        EXPECT_EQ((*out)->destination, server.tls_address());
        ASSERT_TRUE(relay.stream.write((*out)->payload));
    }
    for (int i = 0; i < 20; ++i) turn();
    EXPECT_GE(rtp_at_peer, 8u);
    Samples heard, heard_far;
    for (int f = 0; f < 8; ++f) {
        Samples out(n), far_out(n);
        {
            std::lock_guard<std::mutex> guard(call->mutex);
            (void)call_media::playback(*call, out);
        }
        (void)call_media::playback(*far_end, far_out);
        heard.insert(heard.end(), out.begin(), out.end());
        heard_far.insert(heard_far.end(), far_out.begin(), far_out.end());
    }
    // Each side must hear the other's tone and not its own: 1000 Hz and 600 Hz, each within 20 Hz,
    // cannot overlap, so looped audio fails. The level may differ from the -12 dBFS sent by 1.5
    // dB.
    EXPECT_NEAR(call_media::test::rms_dbfs(heard, 4 * n), -12.0, 1.5);
    EXPECT_NEAR(call_media::test::crossing_frequency(heard, 4 * n, 8000), 1000.0, 20.0);
    EXPECT_NEAR(call_media::test::rms_dbfs(heard_far, 4 * n), -12.0, 1.5);
    EXPECT_NEAR(call_media::test::crossing_frequency(heard_far, 4 * n, 8000), 600.0, 20.0);
}

}  // namespace
}  // namespace brenvo::engine
