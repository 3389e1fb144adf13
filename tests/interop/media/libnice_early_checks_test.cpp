// libnice starts its connectivity checks as soon as it has our offer, before our
// side has its answer and so before the call's media exists. The stack keeps
// those checks; the media build hands them to the call's new ICE agent, which
// answers libnice's first check itself: the path is chosen without waiting for
// libnice to retransmit, and PCMU flows both ways on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "core/sdp/parse.h"
#include "engine/engine.h"
#include "engine/session/create.h"
#include "engine/session/events.h"
#include "engine/session/fake_calls.h"
#include "engine/session/queues.h"
#include "engine/stack/stun_routing.h"
#include "nat/stun/message.h"
#include "nice_peer.h"
#include "udp_media.h"

namespace brenvo::call_media::interop {
namespace {

using namespace std::chrono_literals;
using ice::test::NicePeer;
namespace ev = engine::session::call_events;

// Our agent refuses loopback as a host address: the socket 127.0.0.1:P is
// presented as 198.18.0.1:P and translated on the way out.
const IpAddress kPresented = IpAddress::v4(198, 18, 0, 1);
const IpAddress kLoopback = IpAddress::v4(127, 0, 0, 1);
SocketAddress on_wire(const SocketAddress& a) { return a.ip() == kPresented ? SocketAddress(kLoopback, a.port()) : a; }

// Gives nullopt for bytes that don't parse as STUN, for another method and for another class, so
// callers can pass it any datagram, RTP included.
std::optional<stun::StunView> binding(ByteView bytes, stun::StunClass cls) {
    auto view = stun::parse(bytes);
    if (!view || view->method != stun::kBindingMethod || view->stun_class != cls) return std::nullopt;
    return *view;
}

// libnice's answer as the SDP it would carry.
std::string answer_sdp(const ice::IceDescription& d) {
    // Needs at least one candidate; the test asserts that before it builds the answer. The first
    // candidate also supplies the port of the m= line.
    const SocketAddress& host = d.candidates.front().address;
    std::string s = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                    std::to_string(host.port()) + " RTP/AVP 0\r\na=rtcp-mux\r\na=ice-ufrag:" + d.ufrag +
                    "\r\na=ice-pwd:" + d.password + "\r\n";
    for (const ice::IceCandidate& c : d.candidates) {
        // Each candidate is written as component 1 over UDP with type host; rtcp-mux above means
        // no second component is needed.
        s += "a=candidate:" + c.foundation + " 1 UDP " + std::to_string(c.priority) + " " + c.address.ip().to_string() +
             " " + std::to_string(c.address.port()) + " typ host\r\n";
    }
    return s;
}

struct EarlyCase {
    const char* name;
    bool nice_controlling;
};
// Lets gtest print the case by name instead of dumping the struct's bytes.
void PrintTo(const EarlyCase& c, std::ostream* os) { *os << c.name; }

// Carries datagrams between one real UDP socket, the engine and libnice. The media pointer is the
// switch: while it is null, arrivals go to the stack, and once the test sets it they go to the
// call's media. Both routes share the socket and the request counters, so the order of checks and
// answers can be compared across the change.
class EarlyChecksFromLibnice : public ::testing::TestWithParam<EarlyCase> {
protected:
    engine::Engine engine = engine::session::testing::make_session_engine();
    engine::session::testing::FakeCalls calls;
    lb::Socket socket = lb::udp_socket();
    // Simulated time for the engine and the media, moved on 10 ms by each step. The steady_clock
    // values below serve only the printed delay.
    Instant now = Instant::from_millis(9'000'000);
    std::unique_ptr<NicePeer> nice;
    SharedCallMedia media;

    // libnice's Binding requests and our answers to them, in wire order.
    std::size_t requests = 0;
    // Copy of requests taken when our first success response goes out; a value of 1 means libnice
    // had not been seen to repeat its check by then.
    std::size_t requests_before_answer = 0;
    std::optional<stun::TransactionId> first_request;
    std::optional<stun::TransactionId> first_answer;
    std::chrono::steady_clock::time_point first_request_at{};
    std::chrono::steady_clock::time_point first_answer_at{};
    std::vector<ReceiveOutcome> outcomes;

    // Records only the first Binding success response; later ones leave at once, so the saved
    // transaction and count stay those of the first answer.
    void sent_by_us(ByteView bytes) {
        if (first_answer) return;
        if (auto v = binding(bytes, stun::StunClass::Success)) {
            first_answer = v->transaction_id;
            first_answer_at = std::chrono::steady_clock::now();
            requests_before_answer = requests;
        }
    }
    void send(const SocketAddress& to, ByteView bytes) {
        sent_by_us(bytes);
        lb::send_to(socket, on_wire(to), bytes);
    }
    // Empties the engine's queue first, then the media's. It locks the media mutex itself, and
    // std::mutex is not recursive, so a caller must not hold that lock.
    void flush() {
        while (auto d = engine::pop_outgoing_datagram(engine)) send(d->destination, d->payload);
        if (!media) return;
        std::lock_guard<std::mutex> guard(media->mutex);
        while (auto d = poll_transmit(*media, now)) {
            // A datagram without a destination is taken off the queue and not sent.
            if (d->destination) send(*d->destination, d->payload);
        }
    }
    // What reached our socket: before the media exists through the stack's STUN
    // routing (which must take libnice's checks), after it to the call's media.
    void drain(const SocketAddress& local) {
        // Only the first look waits for data; the rest just poll. The limit of 64 datagrams keeps
        // one call from running on under steady traffic.
        for (int k = 0; k < 64 && socket.readable(k == 0 ? 2 : 0); ++k) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            Bytes buf(2048);
            const ssize_t n = ::recvfrom(socket.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) break;
            buf.resize(static_cast<std::size_t>(n));
            const SocketAddress source = lb::from_sockaddr(from);
            if (auto v = binding(buf, stun::StunClass::Request)) {
                // Counted before the datagram is handed on, so an answer sent by the flush below
                // already includes the request it answers.
                ++requests;
                if (!first_request) {
                    first_request = v->transaction_id;
                    first_request_at = std::chrono::steady_clock::now();
                }
            }
            if (!media) {
                EXPECT_TRUE(engine::receive_stun(engine, local, source, buf, now)) << "the stack refused libnice's check";
            } else {
                // The guard ends with this block, because the flush that follows takes the same
                // mutex.
                std::lock_guard<std::mutex> guard(media->mutex);
                outcomes.push_back(receive(*media, buf, source, now));
            }
            flush();
        }
    }
    // Timers run before the flush so that what they queue leaves in the same round. The first pump
    // lets libnice react and send before our socket is read; the second lets it take the answers
    // that drain has just sent.
    void step(const SocketAddress& local) {
        if (media) {
            std::lock_guard<std::mutex> guard(media->mutex);
            poll_timers(*media, now);
        }
        flush();
        nice->pump();
        drain(local);
        nice->pump();
        now = now.saturating_add(Duration::from_millis(10));
    }
    // Takes the media lock itself, so call it without holding it and only once media is set.
    // std::get throws if the call's ICE is not the full agent.
    std::optional<ice::SelectedPairInfo> ours_selected() {
        std::lock_guard<std::mutex> guard(media->mutex);
        const auto& full = std::get<std::unique_ptr<FullIce>>(media->ice);
        return ice::selected_pair(full->agent, full->stream, 1);
    }
};

TEST_P(EarlyChecksFromLibnice, TheFirstCheckIsAnsweredAtBuildAndMediaFlows) {
    const EarlyCase& c = GetParam();
    ASSERT_TRUE(socket.ok());
    // The engine sees the presented address with the socket's real port. The same value is the key
    // for looking up early checks below.
    const SocketAddress local(kPresented, socket.local().port());

    nice = std::make_unique<NicePeer>(c.nice_controlling);
    ASSERT_TRUE(nice->wait_gathered());
    // Taken now but held back until libnice has sent its first check, which creates the gap this
    // test is about.
    const ice::IceDescription answer = nice->description();
    ASSERT_FALSE(answer.candidates.empty());

    engine::session::MediaPolicy policy;
    policy.config = engine::session::default_codec_config();
    // With SRTP not offered the audio is plain RTP, which fits the RTP/AVP profile in answer_sdp.
    policy.config.srtp = engine::session::SrtpMode::NotOffered;
    policy.config.ice = engine::session::IceMode::Offered;
    auto placed = engine::session::create_outgoing(engine, calls, 1, CallOptions{}, local, std::move(policy), now);
    ASSERT_TRUE(placed) << placed.error().message();
    const std::uint32_t id = *placed;
    auto& session = engine.media_sessions.calls.at(id);
    ASSERT_TRUE(session.local_ice);
    ASSERT_TRUE(session.local_ice->controlling) << "the offerer starts controlling";
    // A controlling libnice wins the role conflict its first check starts.
    if (c.nice_controlling) session.local_ice->tie_breaker = 0;

    // Our offer reaches libnice; it starts checking at once.
    ice::IceDescription offer;
    offer.ufrag.assign(session.local_ice->credentials.ufrag.begin(), session.local_ice->credentials.ufrag.end());
    offer.password.assign(session.local_ice->credentials.password.begin(), session.local_ice->credentials.password.end());
    // cand is a copy, so rewriting its address for libnice leaves the session's own candidate on
    // the presented address.
    for (ice::IceCandidate cand : session.local_ice->candidates) {
        if (cand.kind != ice::CandidateKind::Host) continue;
        cand.address = on_wire(cand.address);
        offer.candidates.push_back(std::move(cand));
    }
    ASSERT_EQ(offer.candidates.size(), 1u);
    nice->set_remote(offer);

    const auto wall = std::chrono::steady_clock::now() + 10s;  // bounds a hung run only
    while (!first_request && std::chrono::steady_clock::now() < wall) step(local);
    ASSERT_TRUE(first_request) << "libnice sent no check";
    ASSERT_TRUE(engine.early_checks.contains(local)) << "the stack kept no early check";
    EXPECT_FALSE(first_answer) << "answered before the media existed";

    // Then libnice's answer arrives and the media is built.
    const std::string sdp = answer_sdp(answer);
    // The media is expected as soon as this call returns: the test looks it up without running
    // another step.
    engine::session::handle_agent_event(
        engine, ev::CallConfirmed{id, true, engine::session::SipBody{"application/sdp", {sdp.begin(), sdp.end()}}}, calls, now);
    ASSERT_TRUE(engine.calls.contains(id)) << "no media built";
    // From here on drain passes arrivals to the media instead of the stack.
    media = engine.calls.at(id);
    // The kept checks must be gone from the stack once the media has been built.
    EXPECT_FALSE(engine.early_checks.contains(local));
    // Sends what the build queued before any further datagram is read. That is how the first
    // answer can go out with requests still at 1.
    flush();

    while (!(ours_selected() && nice->selected()) && std::chrono::steady_clock::now() < wall) step(local);
    // Runs on for 500 ms of simulated time, so a late change of pair shows up in the comparison
    // below.
    for (int i = 0; i < 50; ++i) step(local);
    const auto mine = ours_selected();
    const auto theirs = nice->selected();
    ASSERT_TRUE(mine) << "our agent selected no pair";
    ASSERT_TRUE(theirs) << "libnice selected no pair";
    // In libnice's pair, first is its own address and second is ours as it sees it, so our local
    // side has to be translated before comparing.
    EXPECT_EQ(mine->remote, theirs->first);
    EXPECT_EQ(on_wire(mine->local), theirs->second);

    // libnice's first check got its answer: nothing it retransmitted came first.
    ASSERT_TRUE(first_answer);
    EXPECT_EQ(*first_answer, *first_request) << "our first answer was not to libnice's first check";
    EXPECT_EQ(requests_before_answer, 1u) << "libnice had to send its check again before it was answered";
    {
        std::lock_guard<std::mutex> guard(media->mutex);
        // We started as controlling in both cases. With libnice controlling too, our tie-breaker
        // of 0 loses the conflict and our role must have switched.
        EXPECT_EQ(std::get<std::unique_ptr<FullIce>>(media->ice)->agent.role == ice::IceRole::Controlled,
                  c.nice_controlling);
    }
    std::cout << c.name << ": libnice's first check answered after "
              << std::chrono::duration_cast<std::chrono::microseconds>(first_answer_at - first_request_at).count()
              << " us (wall clock on a shared machine)\n";

    // PCMU both ways on the chosen path.
    constexpr std::size_t kFrames = 30;
    // Drops what the connectivity phase left behind, so the counts below cover this exchange only.
    nice->packets.clear();
    outcomes.clear();
    for (std::size_t f = 0; f < kFrames; ++f) {
        {
            std::lock_guard<std::mutex> guard(media->mutex);
            // 160 samples at 8000 Hz make a 20 ms frame, and the last argument moves on by a frame
            // each time.
            auto d = capture(*media, tone(8000, 1004.0, -12.0, 160, 160 * f), now);
            ASSERT_TRUE(d);
            ASSERT_TRUE(*d) << "no RTP on the selected path";
            lb::send_to(socket, on_wire(*(*d)->destination), (*d)->payload);
        }
        // RTP version 2, payload type 0, with the frame number as sequence and 160 * f as
        // timestamp. Two timestamp bytes are enough: frame 29 gives 4640, or 0x1220, written as
        // 0x12 0x20.
        Bytes rtp = {0x80, 0x00, 0x00, static_cast<std::uint8_t>(f), 0, 0, static_cast<std::uint8_t>((160 * f) >> 8),
                     static_cast<std::uint8_t>(160 * f), 0x5E, 0xED, 0x00, 0x02};
        // Fills the 160 payload bytes after the 12-byte header with 0xFF, which is mu-law silence.
        rtp.resize(12 + 160, 0xFF);
        ASSERT_TRUE(nice->send(rtp));
        step(local);
    }
    // Collects packets still on their way without calling step, so simulated time stands still
    // while real time passes.
    for (int i = 0; i < 50; ++i) {
        nice->pump();
        drain(local);
        std::this_thread::sleep_for(1ms);
    }
    const auto ours_at_nice = std::ranges::count_if(nice->packets, [](const Bytes& p) {
        // The mask ignores the marker bit, so a packet that has it set still counts as payload
        // type 0.
        return p.size() == 12 + 160 && p[0] == 0x80 && (p[1] & 0x7F) == 0;
    });
    // Passes with 27 of the 30 frames; the same margin applies to the other direction.
    EXPECT_GE(ours_at_nice, static_cast<std::ptrdiff_t>(kFrames - 3)) << "our RTP did not reach libnice";
    EXPECT_GE(std::ranges::count(outcomes, ReceiveOutcome::Audio), static_cast<std::ptrdiff_t>(kFrames - 3))
        << "libnice's RTP did not reach our media";
}

INSTANTIATE_TEST_SUITE_P(Table, EarlyChecksFromLibnice,
                         ::testing::Values(EarlyCase{"LibniceControlled", false}, EarlyCase{"LibniceControlling", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenvo::call_media::interop
