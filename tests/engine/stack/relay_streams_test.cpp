// TURN stream bytes for relays the stack has lent, against a scripted server
// over TCP on a driven clock (and, for the source of relayed media, over UDP): a relay lent to a call's media (its full ICE
// agent) and one lent to a pending ICE state of a call whose media is not built
// yet. The server's answers reach the lent relay however the stream is cut,
// relayed RTP and RTCP reach the call from its peer, a framing error comes back
// with its text, and a closed connection takes the relay from the agent.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../call_media/media_pair.h"
#include "../session/fake_calls.h"
#include "engine/call_media/call_media.h"
#include "engine/engine.h"
#include "engine/session/create.h"
#include "engine/stack/relay_streams.h"
#include "engine/stack/relays.h"
#include "nat/stun/message.h"
#include "nat/turn/turn_fixture.h"

namespace brenvo::engine {
namespace {

using call_media::test::Samples;
using turn::test::Bytes;
using turn::test::Seen;
using turn::test::addr;
using turn::test::framed;
using turn::test::seen;
using turn::test::to_bytes;

const SocketAddress kLocal = addr("10.0.0.5:10000");
const SocketAddress kServer = addr("192.0.2.7:3478");
const SocketAddress kPeer = addr("203.0.113.9:40000");
constexpr std::uint32_t kCall = 7;

Instant at_ms(std::uint64_t ms) { return Instant::from_millis(2'000'000 + ms); }

ice::IceDescription peer_description() {
    ice::IceDescription d;
    d.ufrag = "PEERpeer";
    d.password = "peerpasswordlongenough0123";
    d.candidates = {ice::IceCandidate{"1", kPeer, std::nullopt, 2130706431, 1, ice::CandidateKind::Host}};
    return d;
}

// One socket whose relay the stack allocated and lent (over TCP unless told
// UDP), the scripted server behind it and an engine to lend it into. The TURN
// helpers come from the fixture the TURN client's own tests use; this is not a
// test of its own.
class Scene : public turn::test::TurnFixture {
public:
    explicit Scene(std::uint8_t transport = 1) {
        relays = new_stack_relays(stack_ids, kServer, to_bytes(turn::test::kUser), to_bytes(turn::test::kPass));
        relays.transport = transport;
        start_relay(relays, kLocal, now);
        const auto stack_takes = [&](const Bytes& answer) {
            return transport == 0 ? classify_datagram(relays, kLocal, kServer, answer, now)
                                  : turn_receive(relays, kLocal, framed(answer), now).taken;
        };
        EXPECT_TRUE(stack_takes(challenge(seen(sent_by_stack()))));
        EXPECT_TRUE(stack_takes(allocate_ok(seen(sent_by_stack()), {kRelayed}, 600)));
        loan = lend_relay(relays, kLocal);
        EXPECT_TRUE(loan.has_value()) << "the relay did not allocate";
    }
    void TestBody() override {}

    Bytes sent_by_stack() {
        auto t = pop_relay_transmit(relays);
        EXPECT_TRUE(t.has_value());
        return t ? t->bytes : Bytes{};
    }

    // A call on the socket whose media runs a full agent holding the lent relay and
    // knowing the peer's one candidate.
    call_media::CallMedia& make_call() {
        call = call_media::test::plain_media(engine.woken_calls, kCall, kLocal, kPeer, 0x11111111, now);
        call_media::IceSettings s{"CALLcall", "callpasswordlongenough0123", true, 0x1111, false, std::nullopt};
        endpoint::Identifier seed{};
        seed.fill(5);
        auto made = call_media::new_call_ice(s, kLocal, seed, now);
        EXPECT_TRUE(made.has_value());
        auto& full = std::get<std::unique_ptr<call_media::FullIce>>(*made);
        EXPECT_EQ(ice::add_new_relay(full->agent, full->stream, 1, kLocal, kServer, std::move(loan->client), now),
                  ice::kRelayAdded);
        EXPECT_TRUE(ice::set_remote_description(full->agent, full->stream, peer_description(), now));
        call->ice = std::move(*made);
        engine.calls.insert_or_assign(kCall, call);
        engine.setup_records[kCall].local_media = kLocal;
        return *call;
    }

    // A call placed with ICE offered: its agent, holding the lent relay, waits in
    // the pending ICE states until an answer builds the media.
    std::uint32_t make_pending() {
        session::MediaPolicy policy;
        policy.config = session::default_codec_config();
        policy.config.ice = session::IceMode::Offered;
        policy = session::set_media_setup(std::move(policy), std::move(*loan));
        auto placed = session::create_outgoing(engine, calls, 1, CallOptions{}, kLocal, std::move(policy), now);
        EXPECT_TRUE(placed.has_value());
        EXPECT_TRUE(placed && engine.pending_ice.contains(*placed));
        return placed.value_or(0);
    }

    ice::IceAgent& call_agent() { return std::get<std::unique_ptr<call_media::FullIce>>(call->ice)->agent; }
    ice::IceAgent& pending_agent(std::uint32_t id) {
        return std::get<std::unique_ptr<call_media::FullIce>>(engine.pending_ice.at(id))->agent;
    }

    // Runs the call's agent until its relay asks the server for a permission.
    std::optional<Seen> permission_request() {
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard<std::mutex> guard(call->mutex);
                call_media::poll_timers(*call, now);
                for (auto& d : call_media::drain_ice_datagrams(call->ice, now)) {
                    if (d.destination != kServer) continue;
                    EXPECT_EQ(d.transport, relays.transport) << "the relay is reached as it was allocated";
                    const Seen s = seen(d.bytes);
                    if (s.method() == turn::kCreatePermissionMethod) return s;
                }
            }
            now = now.saturating_add(Duration::from_millis(10));
        }
        return std::nullopt;
    }

    Bytes permission_granted(const Seen& request) { return answer(request, stun::StunClass::Success, nullptr, true); }

    // Plays the server and the far end until the call's agent has chosen its path
    // and has nothing left for the server: permissions and channel bindings
    // granted, every check to the peer answered by the peer through the relay, in
    // the framing the check came in.
    bool connect() {
        for (int i = 0; i < 500; ++i) {
            const bool sent = serve_round();
            if (!sent && !call_media::test::events_of<call_media::MediaEvent::PathChosen>(*call).empty()) return true;
            now = now.saturating_add(Duration::from_millis(10));
        }
        return false;
    }

    // Whether the agent had anything for the server this round.
    bool serve_round() {
        std::vector<call_media::IceDatagram> sends;
        {
            std::lock_guard<std::mutex> guard(call->mutex);
            call_media::poll_timers(*call, now);
            sends = call_media::drain_ice_datagrams(call->ice, now);
        }
        bool sent = false;
        for (const auto& d : sends) {
            if (d.destination != kServer) continue;
            sent = true;
            const Bytes reply = server_reply(d.bytes);
            if (!reply.empty()) {
                EXPECT_TRUE(feed(reply).taken);
            }
        }
        return sent;
    }

    // Whether the call's agent sent anything toward the server within `span`.
    bool sends_to_server_within(Duration span) {
        bool sent = false;
        const Instant until = now.saturating_add(span);
        while (now < until) {
            now = now.saturating_add(Duration::from_millis(100));
            std::lock_guard<std::mutex> guard(call->mutex);
            call_media::poll_timers(*call, now);
            for (const auto& d : call_media::drain_ice_datagrams(call->ice, now)) sent = sent || d.destination == kServer;
        }
        return sent;
    }

    // What the server writes on the stream for a datagram the peer sent to the relayed address.
    Bytes data_indication(ByteView payload) {
        stun::TransactionId id{};
        id.fill(0x5A);
        stun::StunMessage m = stun::new_message(stun::StunClass::Indication, turn::kDataMethod, id);
        EXPECT_TRUE(stun::add_xor_address(m, stun::to_u16(stun::StunAttributeType::XorPeerAddress), kPeer));
        EXPECT_TRUE(stun::add_attribute(m, stun::StunAttributeType::Data, payload));
        return framed(m.bytes());
    }

    // The far end's own media, sending to the relayed address.
    call_media::SharedCallMedia make_peer() { return call_media::test::plain_media(engine.woken_calls, 99, kPeer, kRelayed, 0x22222222, now); }

    // What the server sends reaches the call: on the stream through the stack's
    // stream input, over UDP as a datagram from the server to the call's socket.
    StreamOutcome feed(ByteView bytes) {
        if (relays.transport != 0) return turn_receive_media(engine, kLocal, bytes, now);
        Bytes datagram(bytes.begin(), bytes.end());
        std::lock_guard<std::mutex> guard(call->mutex);
        const call_media::ReceiveOutcome o = call_media::receive(*call, datagram, kServer, now);
        return StreamOutcome{o != call_media::ReceiveOutcome::Ignored, std::nullopt};
    }

    // The peer's answer to a check that reached it through the relay.
    std::optional<Bytes> peer_answer(ByteView check) const {
        auto v = stun::parse(check);
        if (!v || v.value().stun_class != stun::StunClass::Request) return std::nullopt;
        return stun::success_response(v.value(), kRelayed, as_bytes(peer_description().password), false);
    }

    Bytes server_reply(const Bytes& sent) {
        if (sent.size() >= 4 && sent[0] >= 0x40 && sent[0] <= 0x4F) {
            const std::size_t length = (std::size_t{sent[2]} << 8) | sent[3];
            const auto reply = peer_answer(ByteView(sent).subspan(4, std::min(length, sent.size() - 4)));
            if (!reply) return {};
            Bytes out = {sent[0], sent[1], static_cast<std::uint8_t>(reply->size() >> 8),
                         static_cast<std::uint8_t>(reply->size())};
            out.insert(out.end(), reply->begin(), reply->end());
            return framed(out);
        }
        const Seen s = seen(sent);
        if (s.view.stun_class == stun::StunClass::Request &&
            (s.method() == turn::kCreatePermissionMethod || s.method() == turn::kChannelBindMethod)) {
            return framed(permission_granted(s));
        }
        if (s.view.stun_class == stun::StunClass::Indication && s.method() == turn::kSendMethod) {
            const auto data = s.attr(stun::StunAttributeType::Data);
            if (!data) return {};
            if (const auto reply = peer_answer(*data)) return data_indication(*reply);
        }
        return {};
    }

    endpoint::IdentifierGenerator stack_ids{{4}, 0, false};
    StackRelays relays;
    std::optional<RelayLoanRecord> loan;
    Engine engine = session::testing::make_session_engine();
    session::testing::FakeCalls calls;
    call_media::SharedCallMedia call;
    Instant now = at_ms(0);

};

// `frames` frames of `n` samples played out by the call.
Samples played(call_media::CallMedia& call, std::size_t n, int frames) {
    Samples heard;
    for (int f = 0; f < frames; ++f) {
        Samples out(n);
        std::lock_guard<std::mutex> guard(call.mutex);
        (void)call_media::playback(call, out);
        heard.insert(heard.end(), out.begin(), out.end());
    }
    return heard;
}

bool permitted(ice::IceAgent& agent) { return ice::relay_permits(agent, 0, kPeer.ip()); }

ice::RelayStatus relay_status(const ice::IceAgent& agent) {
    const auto rows = ice::relay_report(agent);
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? ice::RelayStatus::Pending : rows[0].status;
}

// The server's answer to the call's permission request, cut in two at every
// byte: nothing happens until the last piece, then the permission stands.
TEST(LentStreamRelay, AnswerCutAtEveryByteReachesTheCallsRelay) {
    std::size_t size = 0;
    for (std::size_t cut = 1;; ++cut) {
        Scene scene;
        scene.make_call();
        const auto request = scene.permission_request();
        ASSERT_TRUE(request.has_value()) << "the agent asked for no permission";
        const Bytes answer = framed(scene.permission_granted(*request));
        size = answer.size();
        if (cut >= size) break;
        SCOPED_TRACE(cut);
        const StreamOutcome first = scene.feed(ByteView(answer).first(cut));
        EXPECT_TRUE(first.taken);
        EXPECT_FALSE(first.error.has_value());
        EXPECT_FALSE(permitted(scene.call_agent())) << "a partial frame was acted on";
        const StreamOutcome rest = scene.feed(ByteView(answer).subspan(cut));
        EXPECT_TRUE(rest.taken);
        EXPECT_FALSE(rest.error.has_value());
        EXPECT_TRUE(permitted(scene.call_agent()));
    }
    EXPECT_GT(size, 40u);
}

// The permission's answer and ten relayed RTP packets in one chunk: every frame is
// taken in turn and the call plays the peer's tone. RTCP relayed after it counts
// as the peer's, which it is only when judged by the peer's address.
TEST(LentStreamRelay, RelayedRtpInOneChunkIsPlayedOutByTheCall) {
    Scene scene;
    call_media::CallMedia& call = scene.make_call();
    const auto request = scene.permission_request();
    ASSERT_TRUE(request.has_value());
    call_media::SharedCallMedia peer = scene.make_peer();
    ASSERT_TRUE(peer);

    Bytes chunk = framed(scene.permission_granted(*request));
    const std::size_t n = call_media::frame_at_app_rate(*peer).first;
    for (std::size_t f = 0; f < 10; ++f) {
        auto d = call_media::capture(*peer, call_media::test::tone(8000, 1000.0, -12.0, n, f * n), scene.now);
        ASSERT_TRUE(d && *d);
        const Bytes frame = scene.data_indication((*d)->payload);
        chunk.insert(chunk.end(), frame.begin(), frame.end());
    }
    const StreamOutcome o = scene.feed(chunk);
    EXPECT_TRUE(o.taken);
    EXPECT_FALSE(o.error.has_value());
    ASSERT_TRUE(permitted(scene.call_agent()));

    const Samples heard = played(call, n, 8);
    EXPECT_NEAR(call_media::test::rms_dbfs(heard, 4 * n), -12.0, 1.5);
    EXPECT_NEAR(call_media::test::crossing_frequency(heard, 4 * n, 8000), 1000.0, 20.0);

    const Instant rtcp_at = scene.now.saturating_add(Duration::from_secs(6));
    auto rtcp = call_media::poll_rtcp(*peer, rtcp_at);
    ASSERT_TRUE(rtcp.has_value()) << "the peer sent no report";
    scene.now = rtcp_at;
    EXPECT_TRUE(scene.feed(scene.data_indication(rtcp->payload)).taken);
    EXPECT_EQ(call.last_rtcp_arrival, rtcp_at) << "the peer's report was refused";
}

// Regression: over UDP, media the relay unwrapped was handed on as coming from
// the TURN server, so the peer's relayed RTCP was refused as a stranger's (the
// server is not the peer's address) until relayed RTP happened to latch the
// server as the source. Its report arrives first here, then its RTP.
TEST(LentUdpRelay, RelayedRtcpAndRtpOnTheChosenPathCountAsThePeers) {
    Scene scene(0);
    call_media::CallMedia& call = scene.make_call();
    ASSERT_TRUE(scene.connect()) << "no path through the relay";
    call_media::SharedCallMedia peer = scene.make_peer();
    ASSERT_TRUE(peer);
    const std::size_t n = call_media::frame_at_app_rate(*peer).first;
    auto first = call_media::capture(*peer, call_media::test::tone(8000, 1000.0, -12.0, n, 0), scene.now);
    ASSERT_TRUE(first && *first);
    const Instant rtcp_at = scene.now.saturating_add(Duration::from_secs(6));
    auto rtcp = call_media::poll_rtcp(*peer, rtcp_at);
    ASSERT_TRUE(rtcp.has_value()) << "the peer sent no report";
    scene.now = rtcp_at;
    EXPECT_TRUE(scene.feed(scene.data_indication(rtcp->payload)).taken);
    EXPECT_EQ(call.last_rtcp_arrival, rtcp_at) << "the peer's report was refused";

    EXPECT_TRUE(scene.feed(scene.data_indication((*first)->payload)).taken);
    for (std::size_t f = 1; f < 10; ++f) {
        auto d = call_media::capture(*peer, call_media::test::tone(8000, 1000.0, -12.0, n, f * n), scene.now);
        ASSERT_TRUE(d && *d);
        EXPECT_TRUE(scene.feed(scene.data_indication((*d)->payload)).taken);
    }
    const Samples heard = played(call, n, 8);
    EXPECT_NEAR(call_media::test::rms_dbfs(heard, 4 * n), -12.0, 1.5);
    ASSERT_TRUE(call.stream.rtp_source.has_value());
    EXPECT_EQ(*call.stream.rtp_source, kPeer) << "the relayed RTP latched another source";
}

// What the server writes that no TURN message starts with comes back as the
// framing error, for a relay lent to a call and one held by a pending state;
// the agent's relay is closed, and later bytes for the socket find nobody.
TEST(LentStreamRelay, FramingErrorsCloseTheLentRelayWithTheirText) {
    struct Case {
        Bytes bytes;
        const char* text;
    };
    const Case cases[] = {
        {{0x17, 0x03, 0x03, 0x00}, "a frame starting with 0x17"},
        {{0x01, 0x01, 0x00, 0x06, 0x21, 0x12, 0xA4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "length 6 is not a multiple of four"},
    };
    for (const bool pending : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.text) + (pending ? ", pending ICE state" : ", call"));
            Scene scene;
            ice::IceAgent* agent = nullptr;
            if (pending) {
                agent = &scene.pending_agent(scene.make_pending());
            } else {
                scene.make_call();
                agent = &scene.call_agent();
            }
            // A valid frame ahead of the bad one is still taken.
            Bytes bytes = {0x40, 0x00, 0x00, 0x01, 0xAA, 0, 0, 0};
            bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
            const StreamOutcome o = scene.feed(bytes);
            EXPECT_TRUE(o.taken);
            ASSERT_TRUE(o.error.has_value());
            EXPECT_EQ(turn::framing_error_text(*o.error), c.text);
            EXPECT_EQ(relay_status(*agent), ice::RelayStatus::Lost);
            const StreamOutcome later = scene.feed(c.bytes);
            EXPECT_FALSE(later.taken);
            EXPECT_FALSE(later.error.has_value());
        }
    }
}

// Regression: a closed connection reached only the stack's own relays, so a call
// whose path ran through a relay over it kept sending into a connection that was
// gone and never heard that its path was lost.
TEST(LentStreamRelay, ClosedConnectionTakesTheRelayAndThePathFromTheCall) {
    Scene scene;
    call_media::CallMedia& call = scene.make_call();
    ASSERT_TRUE(scene.connect()) << "no path through the relay";
    ASSERT_EQ(relay_status(scene.call_agent()), ice::RelayStatus::InUse);

    turn_closed_for_calls(scene.engine, addr("10.0.0.5:10002"), scene.now);
    EXPECT_EQ(relay_status(scene.call_agent()), ice::RelayStatus::InUse) << "another socket's connection";

    turn_closed_for_calls(scene.engine, kLocal, scene.now);
    const auto rows = ice::relay_report(scene.call_agent());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, ice::RelayStatus::Lost);
    ASSERT_TRUE(rows[0].detail.has_value());
    EXPECT_EQ(turn::error_text(*rows[0].detail), "the connection to the server closed");
    EXPECT_TRUE(scene.relays.active.empty() && scene.relays.parked.empty()) << "the stack's maps are untouched";

    // Nothing more goes toward the server, and once consent runs out the lost
    // path is the call's media event.
    EXPECT_FALSE(scene.sends_to_server_within(Duration::from_secs(40)));
    const auto failed = call_media::test::events_of<call_media::MediaEvent::Failed>(call);
    ASSERT_EQ(failed.size(), 1u) << "the lost path was not reported";
    EXPECT_TRUE(failed[0].error.holds<CallMediaError::IcePathLost>());
}

TEST(LentStreamRelay, ClosedConnectionTakesThePendingStatesRelay) {
    Scene scene;
    const std::uint32_t id = scene.make_pending();
    ASSERT_NE(relay_status(scene.pending_agent(id)), ice::RelayStatus::Lost);
    turn_closed_for_calls(scene.engine, kLocal, scene.now);
    EXPECT_EQ(relay_status(scene.pending_agent(id)), ice::RelayStatus::Lost);
    EXPECT_FALSE(scene.feed(Bytes{0x40, 0x00, 0x00, 0x00}).taken) << "the closed relay took more bytes";
}

// Bytes for a socket no agent has a stream relay on are nobody's: not taken, no error.
TEST(LentStreamRelay, NothingForASocketNobodyRelaysOn) {
    Scene scene;
    scene.make_call();
    const Bytes bad = {0x17, 0x03, 0x03, 0x00};
    const StreamOutcome o = turn_receive_media(scene.engine, addr("10.0.0.5:10002"), bad, scene.now);
    EXPECT_FALSE(o.taken);
    EXPECT_FALSE(o.error.has_value());
    EXPECT_NE(relay_status(scene.call_agent()), ice::RelayStatus::Lost);

    Scene no_calls;
    EXPECT_FALSE(turn_receive_media(no_calls.engine, kLocal, bad, no_calls.now).taken);
}

}  // namespace
}  // namespace brenvo::engine
