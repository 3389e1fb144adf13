// A PCMU call with SDES-keyed SRTP (AES-CM-80), one 20 ms frame at a time:
// brenvo_media_receive of the far end's packet, brenvo_media_poll_transmit,
// brenvo_media_capture and brenvo_media_playback on a call between two stacks
// through brenvo.h, against the engine's receive, poll_transmit, capture and
// playout_frame on two medias built with the same codec and suite, in the same
// run and interleaved frame by frame, so a loaded machine weighs on both alike.
// Each operation is timed alone; reported per frame are each side's ns per
// operation, the ns the export adds, the heap allocations of a frame on each
// side, and the ratio of an SRTP receive through the export to the engine's.
// The far end's packets are made before the timed frames (each is taken once:
// SRTP refuses a replay), so the iteration count is fixed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/allocation_counter.h"
#include "../tests/ffi/call_pair.h"
#include "brenvo.h"
#include "engine/call_media/call_media.h"
#include "rtp/srtp/protect.h"

namespace {

using namespace brenvo;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kFrames = 20000;  // timed frames, each with a packet of its own
constexpr int kWarmup = 100;             // frames before timing: past the playout buffer's start
constexpr std::size_t kSamples = 160;

struct Packet {
    std::vector<std::uint8_t> bytes;
};

std::vector<std::int16_t> tone_frame(std::size_t offset) {
    std::vector<std::int16_t> s(kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) {
        s[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1004.0 * static_cast<double>(offset + i) / 8000.0));
    }
    return s;
}

// What the four operations of one side cost over the timed frames.
struct Tally {
    double ns[4] = {0, 0, 0, 0};  // receive, poll_transmit, capture, playback
    std::size_t allocations = 0;
    std::int64_t refused = 0;  // an operation that did not do its work (a packet not taken, no frame played)
};

template <class F>
void timed(double& into, F&& f) {
    const auto start = Clock::now();
    f();
    into += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// The engine alone: two medias keyed alike, the far one making the packets.
struct EnginePath {
    call_media::SharedCallMedia near, far;
    std::vector<Packet> packets;
    std::vector<std::int16_t> mic = tone_frame(0), out = std::vector<std::int16_t>(kSamples);
    SocketAddress from = *SocketAddress::parse("10.0.0.2:5000");
    Instant now = Instant::from_millis(2000);
    std::size_t next = 0;

    static call_media::SharedCallMedia make(bool near_end) {
        endpoint::IdentifierGenerator g{};
        call_media::MediaBuild c;
        c.codec = media::CodecKind::Pcmu;
        c.payload_type = 0;
        c.remote = *SocketAddress::parse(near_end ? "10.0.0.2:5000" : "10.0.0.1:4000");
        c.ssrc = near_end ? 1 : 2;
        c.now = Instant::from_millis(1000);
        const auto info = srtp::suite_info(srtp::SrtpSuite::AesCm80);
        call_media::SdesSetup k;
        k.outbound_params.suite = k.inbound_params.suite = srtp::SrtpSuite::AesCm80;
        k.outbound = srtp::new_master_key(std::vector<std::uint8_t>(info.key_length, 1),
                                          std::vector<std::uint8_t>(info.salt_length, 2));
        k.inbound = srtp::new_master_key(std::vector<std::uint8_t>(info.key_length, 1),
                                         std::vector<std::uint8_t>(info.salt_length, 2));
        c.sdes = std::move(k);
        return *call_media::build(std::move(c), g);
    }

    EnginePath() : near(make(true)), far(make(false)) {
        Instant at = now;
        for (std::int64_t i = 0; i < kFrames + kWarmup; ++i) {
            const auto frame = tone_frame(static_cast<std::size_t>(i) * kSamples);
            auto sent = call_media::capture(*far, frame, at);
            Packet p;
            if (sent && *sent) p.bytes.assign((*sent)->payload.begin(), (*sent)->payload.end());
            packets.push_back(std::move(p));
            at = at.saturating_add(Duration::from_millis(20));
        }
    }

    void frame(Tally* t) {
        Packet& p = packets[next++];
        timed(t ? t->ns[0] : scratch_, [&] {
            const auto outcome = call_media::receive(*near, MutableByteView(p.bytes.data(), p.bytes.size()), from, now);
            if (t && outcome != call_media::ReceiveOutcome::Audio) ++t->refused;
        });
        timed(t ? t->ns[1] : scratch_, [&] {
            while (auto d = call_media::poll_transmit(*near, now)) {
                const std::uint8_t* bytes = d->payload.data();
                benchmark::DoNotOptimize(bytes);
            }
        });
        timed(t ? t->ns[2] : scratch_, [&] {
            auto sent = call_media::capture(*near, mic, now);
            benchmark::DoNotOptimize(sent);
        });
        timed(t ? t->ns[3] : scratch_, [&] {
            auto kind = call_media::playout_frame(*near, out);
            benchmark::DoNotOptimize(kind);
        });
        now = now.saturating_add(Duration::from_millis(20));
    }
    double scratch_ = 0;
};

// The exports: a call between two stacks, the far side's media making the packets.
struct ExportPath {
    brenvo::pair::CallPair duo{brenvo::pair::PairOptions{}};
    BrenvoHandle near = BRENVO_HANDLE_NONE, far = BRENVO_HANDLE_NONE;
    std::vector<Packet> packets;
    std::vector<std::int16_t> mic = tone_frame(0), out = std::vector<std::int16_t>(kSamples);
    std::vector<std::uint8_t> room = std::vector<std::uint8_t>(BRENVO_MEDIA_PACKET_BYTES);
    char destination[BRENVO_ADDRESS_BYTES] = {};
    std::string from;
    std::size_t next = 0;
    bool ready = false;

    brenvo_media_packet_t record() {
        brenvo_media_packet_t p;
        std::memset(&p, 0, sizeof p);
        p.size = sizeof p;
        p.data = room.data();
        p.capacity = room.size();
        p.destination = destination;
        p.destination_capacity = sizeof destination;
        return p;
    }

    ExportPath() {
        if (!duo.ready()) return;
        duo.place(1);
        for (int i = 0; i < 200 && (duo.calls[0].side[0].media == BRENVO_HANDLE_NONE ||
                                    duo.calls[0].side[1].media == BRENVO_HANDLE_NONE);
             ++i) {
            duo.step(10);
        }
        near = duo.calls[0].side[brenvo::pair::kCaller].media;
        far = duo.calls[0].side[brenvo::pair::kCallee].media;
        from = duo.calls[0].side[brenvo::pair::kCallee].media_address;
        if (near == BRENVO_HANDLE_NONE || far == BRENVO_HANDLE_NONE) return;
        brenvo_media_info_t info;
        std::memset(&info, 0, sizeof info);
        info.size = sizeof info;
        if (brenvo_media_info(near, &info) != BRENVO_STATUS_OK || info.codec != BRENVO_CODEC_PCMU || info.secured != 1 ||
            info.frame_samples != kSamples) {
            return;
        }
        std::uint64_t at = duo.now;
        for (std::int64_t i = 0; i < kFrames + kWarmup; ++i) {
            const auto frame = tone_frame(static_cast<std::size_t>(i) * kSamples);
            brenvo_media_packet_t p = record();
            Packet k;
            if (brenvo_media_capture(far, at, frame.data(), frame.size(), &p) == BRENVO_STATUS_OK && p.len > 0) {
                k.bytes.assign(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(p.len));
            }
            packets.push_back(std::move(k));
            at += 20;
        }
        duo.now = at;
        ready = true;
    }

    void frame(Tally* t) {
        Packet& k = packets[next++];
        const std::uint64_t now = duo.now;
        timed(t ? t->ns[0] : scratch_, [&] {
            std::uint32_t outcome = 0;
            const BrenvoStatus st =
                brenvo_media_receive(near, k.bytes.data(), k.bytes.size(), from.data(), from.size(), now, &outcome);
            if (t && (st != BRENVO_STATUS_OK || outcome != 1)) ++t->refused;
        });
        timed(t ? t->ns[1] : scratch_, [&] {
            for (;;) {
                brenvo_media_packet_t p = record();
                if (brenvo_media_poll_transmit(near, now, &p) != BRENVO_STATUS_OK || p.len == 0) break;
            }
        });
        timed(t ? t->ns[2] : scratch_, [&] {
            brenvo_media_packet_t p = record();
            BrenvoStatus st = brenvo_media_capture(near, now, mic.data(), mic.size(), &p);
            benchmark::DoNotOptimize(st);
        });
        timed(t ? t->ns[3] : scratch_, [&] {
            std::uint64_t samples = 0;
            std::uint32_t source = 0;
            const BrenvoStatus st = brenvo_media_playback(near, out.data(), out.size(), &samples, &source);
            if (t && (st != BRENVO_STATUS_OK || samples != kSamples)) ++t->refused;
        });
        duo.now += 20;
    }
    double scratch_ = 0;
};

void BM_MediaExportsAgainstEngine(benchmark::State& state) {
    ExportPath exports;
    EnginePath engine;
    if (!exports.ready) {
        state.SkipWithError("the call between the stacks did not start its SRTP media");
        return;
    }
    for (int i = 0; i < kWarmup; ++i) {
        exports.frame(nullptr);
        engine.frame(nullptr);
    }
    Tally through, alone;
    for (auto _ : state) {
        std::size_t before = allocations.load();
        exports.frame(&through);
        through.allocations += allocations.load() - before;
        before = allocations.load();
        engine.frame(&alone);
        alone.allocations += allocations.load() - before;
    }
    const double frames = static_cast<double>(state.iterations());
    static constexpr const char* kNames[4] = {"receive", "poll_transmit", "capture", "playback"};
    for (int i = 0; i < 4; ++i) {
        const std::string name = kNames[i];
        state.counters[name + "_export_ns"] = through.ns[i] / frames;
        state.counters[name + "_engine_ns"] = alone.ns[i] / frames;
        state.counters[name + "_added_ns"] = (through.ns[i] - alone.ns[i]) / frames;
    }
    state.counters["receive_ratio"] = alone.ns[0] > 0 ? through.ns[0] / alone.ns[0] : 0.0;
    state.counters["export_allocs_per_frame"] = static_cast<double>(through.allocations) / frames;
    state.counters["engine_allocs_per_frame"] = static_cast<double>(alone.allocations) / frames;
    state.counters["export_refused"] = static_cast<double>(through.refused);
    state.counters["engine_refused"] = static_cast<double>(alone.refused);
    state.SetLabel("PCMU AES-CM-80; each iteration one frame through the exports and one through the engine");
}
BENCHMARK(BM_MediaExportsAgainstEngine)->Iterations(kFrames)->Unit(benchmark::kMicrosecond);

}  // namespace
