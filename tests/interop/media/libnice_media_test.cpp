// A call's media with full ICE against libnice as the far agent, over loopback
// UDP: descriptions exchanged as an offer and answer would carry them, checks
// run by both, the same pair nominated on both sides, then PCMU both ways (ours
// decoded by spandsp at libnice's end, a tone libnice sends played out by ours).
// One case goes through coturn, on a relay the stack allocated and lent to the
// call's agent, with every direct datagram between the two dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "coturn.h"
#include "engine/stack/relays.h"
#include "nice_peer.h"
#include "udp_media.h"

#include <spandsp.h>

// glib keeps a few process-lifetime allocations (type and quark tables, a worker
// thread's name) that it never frees; LeakSanitizer reports them at exit once
// libnice has started its threads. Ours are still checked.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libnice.so\n";
}

namespace brenvo::call_media::interop {
namespace {

using namespace std::chrono_literals;
namespace cot = brenvo::test::coturn;
using ice::test::NicePeer;

// The agent refuses loopback as a host address: the socket 127.0.0.1:P is
// presented to the media as 198.18.0.1:P and translated on the way out and in.
const IpAddress kPresented = IpAddress::v4(198, 18, 0, 1);
const IpAddress kLoopback = IpAddress::v4(127, 0, 0, 1);
SocketAddress on_wire(const SocketAddress& a) { return a.ip() == kPresented ? SocketAddress(kLoopback, a.port()) : a; }

constexpr std::uint32_t kFarSsrc = 0x5EED0001;
constexpr std::uint32_t kOurSsrc = 0x0A11CE00;

Bytes pcmu_packet(std::uint16_t seq, std::uint32_t ts, const Samples& frame) {
    Bytes p = {0x80, 0x00, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq),
               static_cast<std::uint8_t>(ts >> 24), static_cast<std::uint8_t>(ts >> 16),
               static_cast<std::uint8_t>(ts >> 8), static_cast<std::uint8_t>(ts),
               static_cast<std::uint8_t>(kFarSsrc >> 24), static_cast<std::uint8_t>(kFarSsrc >> 16),
               static_cast<std::uint8_t>(kFarSsrc >> 8), static_cast<std::uint8_t>(kFarSsrc)};
    for (const std::int16_t s : frame) p.push_back(linear_to_ulaw(s));
    return p;
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// What libnice received that is our PCMU stream, decoded in sequence order.
Samples decoded_at_libnice(const std::vector<Bytes>& packets) {
    std::vector<const Bytes*> ours;
    for (const Bytes& p : packets) {
        if (p.size() > 12 && p[0] == 0x80 && (p[1] & 0x7F) == 0 && be32(p, 8) == kOurSsrc) ours.push_back(&p);
    }
    std::ranges::sort(ours, {}, [](const Bytes* p) { return std::uint16_t((*p)[2] << 8 | (*p)[3]); });
    Samples out;
    for (const Bytes* p : ours) {
        for (std::size_t i = 12; i < p->size(); ++i) out.push_back(ulaw_to_linear((*p)[i]));
    }
    return out;
}

struct NiceMediaCase {
    const char* name;
    bool ours_controlling;
    bool relayed;
};
void PrintTo(const NiceMediaCase& c, std::ostream* os) { *os << c.name; }

class MediaWithLibnice : public ::testing::TestWithParam<NiceMediaCase> {
protected:
    // Sends what the media has queued; with a relay, only what goes to the server.
    void flush() {
        while (auto d = poll_transmit(*end.media, now)) send(*d);
    }
    void send(const MediaDatagram& d) {
        if (!d.destination) return;
        const SocketAddress to = on_wire(*d.destination);
        if (server && to != *server) return;
        lb::send_to(end.socket, to, d.payload);
    }
    // One round: our timers and sends, libnice's loop, what arrived at our socket.
    void step(bool advance = true) {
        poll_timers(*end.media, now);
        flush();
        nice->pump();
        for (int k = 0; k < 64 && end.socket.readable(k == 0 ? 2 : 0); ++k) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            Bytes buf(2048);
            const ssize_t n =
                ::recvfrom(end.socket.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) break;
            buf.resize(static_cast<std::size_t>(n));
            outcomes.push_back(receive(*end.media, buf, lb::from_sockaddr(from), now));
            flush();
        }
        nice->pump();
        if (advance) now = now.saturating_add(Duration::from_millis(10));
    }
    std::ptrdiff_t audio_taken() const { return std::count(outcomes.begin(), outcomes.end(), ReceiveOutcome::Audio); }

    // The stack's UDP relay on our socket, allocated on coturn and lent out.
    std::optional<engine::RelayLoanRecord> lent_relay(const SocketAddress& local) {
        endpoint::IdentifierGenerator stack_ids{{4, 2}, 0, false};
        engine::StackRelays relays = engine::new_stack_relays(stack_ids, *server, as_bytes(cot::kUser),
                                                              as_bytes(cot::kPassword));
        engine::start_relay(relays, local, now);
        for (int i = 0; i < 300; ++i) {
            while (auto t = engine::pop_relay_transmit(relays)) lb::send_to(end.socket, t->destination, t->bytes);
            if (auto d = lb::receive_datagram(end.socket, 10)) {
                EXPECT_TRUE(engine::classify_datagram(relays, local, *server, *d, now));
            }
            while (auto e = engine::pop_relay_event(relays)) {
                if (const auto* ok = e->get<engine::RelayEvent::Allocated>()) {
                    relayed = ok->relayed;
                } else {
                    ADD_FAILURE() << turn::error_text(e->get<engine::RelayEvent::Failed>()->error);
                    return std::nullopt;
                }
            }
            if (relayed) return engine::lend_relay(relays, local);
            now = now.saturating_add(Duration::from_millis(10));
        }
        return std::nullopt;
    }

    UdpEnd end;
    Instant now = Instant::from_millis(9'000'000);
    std::unique_ptr<NicePeer> nice;
    std::optional<SocketAddress> server;   // with a relay: coturn
    std::optional<SocketAddress> relayed;  // with a relay: our relayed address
    std::vector<ReceiveOutcome> outcomes;
};

TEST_P(MediaWithLibnice, SamePairNominatedThenPcmuBothWays) {
    const NiceMediaCase& c = GetParam();
    std::unique_ptr<cot::Coturn> turn;
    if (c.relayed) {
        if (std::string(BRENVO_TURNSERVER).empty()) GTEST_SKIP() << "coturn's turnserver is not installed";
        turn = std::make_unique<cot::Coturn>(BRENVO_TURNSERVER, std::vector<std::string>{});
        ASSERT_TRUE(turn->ready()) << "see " << turn->log();
        server = turn->address();
    }
    ASSERT_TRUE(end.socket.ok());
    const SocketAddress local(kPresented, end.address().port());

    nice = std::make_unique<NicePeer>(!c.ours_controlling);
    ASSERT_TRUE(nice->wait_gathered());
    const ice::IceDescription answer = nice->description();
    ASSERT_FALSE(answer.candidates.empty());

    std::optional<engine::RelayLoanRecord> loan;
    if (c.relayed) {
        loan = lent_relay(local);
        ASSERT_TRUE(loan) << "no allocation on coturn; see " << turn->log();
    }

    // Our media, as an accepted description would build it: the far end's
    // default address is libnice's first candidate.
    MediaBuild m;
    m.codec = media::CodecKind::Pcmu;
    m.payload_type = 0;
    m.remote = answer.candidates.front().address;
    m.local_address = local;
    m.ssrc = kOurSsrc;
    m.now = now;
    endpoint::IdentifierGenerator g{};
    auto built = build(std::move(m), g);
    ASSERT_TRUE(built);
    end.media = *built;
    const IceSettings settings{"OURSours", "ourspasswordlongenough0123", c.ours_controlling, 0x0123456789ABCDEF, false,
                               std::nullopt};
    endpoint::Identifier seed{};
    seed.fill(5);
    auto made = new_call_ice(settings, local, seed, now);
    ASSERT_TRUE(made);
    auto& full = *std::get<std::unique_ptr<FullIce>>(*made);
    if (loan) {
        ASSERT_EQ(ice::add_new_relay(full.agent, full.stream, 1, local, *server, std::move(loan->client), now),
                  ice::kRelayAdded);
    }
    ASSERT_TRUE(ice::set_remote_description(full.agent, full.stream, answer, now));

    // What our offer carried, as libnice reaches it: the host candidate on the
    // wire, or only the relayed one.
    ice::IceDescription offer{settings.ufrag, settings.password, {}, std::nullopt, false, false, false};
    for (ice::IceCandidate cand : ice::local_candidates(full.agent, full.stream)) {
        if (c.relayed != (cand.kind == ice::CandidateKind::Relay)) continue;
        cand.address = on_wire(cand.address);
        offer.candidates.push_back(std::move(cand));
    }
    ASSERT_EQ(offer.candidates.size(), 1u);
    if (c.relayed) {
        EXPECT_EQ(offer.candidates[0].address, *relayed);
    }
    nice->set_remote(offer);
    end.media->ice = std::move(*made);

    const auto ours_selected = [&] {
        const auto& agent = std::get<std::unique_ptr<FullIce>>(end.media->ice)->agent;
        return ice::selected_pair(agent, 0, 1);
    };
    const auto wall = std::chrono::steady_clock::now() + 10s;  // bounds a hung run only
    while (!(ours_selected() && nice->selected()) && std::chrono::steady_clock::now() < wall) step();
    // libnice may still be settling its own nomination: let both sides converge.
    for (int i = 0; i < 100; ++i) step();
    const auto mine = ours_selected();
    const auto theirs = nice->selected();
    ASSERT_TRUE(mine) << "our agent selected no pair";
    ASSERT_TRUE(theirs) << "libnice selected no pair";
    EXPECT_EQ(mine->remote, theirs->first);
    EXPECT_EQ(on_wire(mine->local), theirs->second);
    if (c.relayed) {
        EXPECT_EQ(mine->local_kind, ice::CandidateKind::Relay);
        EXPECT_EQ(mine->local, *relayed);
    } else {
        // libnice's answers report the socket as the wire shows it, so our side of
        // the pair is the host base or its peer-reflexive twin on 127.0.0.1.
        EXPECT_EQ(on_wire(mine->local), end.address());
    }
    EXPECT_EQ(mine->remote, answer.candidates.front().address);
    const auto chosen = std::ranges::find_if(end.media->outbox, [](const MediaEvent& e) {
        return e.holds<MediaEvent::PathChosen>();
    });
    ASSERT_NE(chosen, end.media->outbox.end());
    EXPECT_EQ(chosen->get<MediaEvent::PathChosen>()->remote, mine->remote);
    EXPECT_FALSE(ice_path_missing(*end.media));

    // Both ways at once, a frame each per 20 ms: our capture to libnice's
    // component, libnice's own packets to our playout.
    constexpr std::size_t kFrames = 60;
    nice->packets.clear();
    outcomes.clear();
    Samples heard;
    for (std::size_t f = 0; f < kFrames; ++f) {
        auto d = capture(*end.media, tone(8000, 1004.0, -12.0, 160, 160 * f), now);
        ASSERT_TRUE(d);
        ASSERT_TRUE(*d) << "no RTP on the selected path";
        send(**d);
        const std::ptrdiff_t before = audio_taken();
        ASSERT_TRUE(nice->send(pcmu_packet(static_cast<std::uint16_t>(f), static_cast<std::uint32_t>(160 * f),
                                           tone(8000, 1004.0, -12.0, 160, 160 * f))));
        step();
        // The clock waits for libnice's packet: a loaded machine can hold it (in
        // coturn, say) past a step, and the playout would take it for late.
        for (int i = 0; i < 200 && audio_taken() == before; ++i) step(false);
        step();
        Samples out(160);
        playback(*end.media, out);
        heard.insert(heard.end(), out.begin(), out.end());
    }
    for (int i = 0; i < 50 && decoded_at_libnice(nice->packets).size() < kFrames * 160; ++i) {
        nice->pump();
        std::this_thread::sleep_for(1ms);
    }
    const Samples at_nice = decoded_at_libnice(nice->packets);
    EXPECT_GE(at_nice.size(), (kFrames - 5) * 160) << "our RTP did not reach libnice's component";
    EXPECT_GE(aligned_snr(tone(8000, 1004.0, -12.0, at_nice.size()), at_nice, 0, 0), 35.0);
    EXPECT_GE(audio_taken(), static_cast<std::ptrdiff_t>(kFrames - 5));
    EXPECT_GE(aligned_snr(tone(8000, 1004.0, -12.0, heard.size()), heard, 1600, 2400), 35.0);
}

INSTANTIATE_TEST_SUITE_P(Table, MediaWithLibnice,
                         ::testing::Values(NiceMediaCase{"OursControlling", true, false},
                                           NiceMediaCase{"OursControlled", false, false},
                                           NiceMediaCase{"OursControllingRelayed", true, true},
                                           NiceMediaCase{"OursControlledRelayed", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenvo::call_media::interop
