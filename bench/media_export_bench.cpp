// A PCMU call with SDES-keyed SRTP, one 20 ms frame at a time (the transform is
// the one the two stacks settle on by default, AEAD_AES_256_GCM, and the row
// reports it as srtp_suite):
// brenvo_media_receive of the far end's packet, brenvo_media_poll_transmit,
// brenvo_media_capture and brenvo_media_playback on one call between two stacks
// through brenvo.h, against the engine's receive, poll_transmit, capture and
// playback called directly on the media of a second call between the same
// stacks, in the same run and interleaved frame by frame, so a loaded machine
// weighs on both alike. Both medias come out of the same negotiation, so both
// rows do the same work (a media built by hand differs: without telephone-event
// agreed its playout runs the in-band digit detector, which the call's does not).
// Each operation is timed alone; reported per frame are each side's ns per
// operation, the ns the export adds, the heap allocations of a frame on each
// side, the kinds of frame each side played, and the ratio of an SRTP receive
// through the export to the engine's.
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
#include "ffi/handle.h"
#include "ffi/media/entry.h"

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
    std::int64_t played[4] = {0, 0, 0, 0};  // frames played by kind: decoded, concealed, comfort noise, silence
};

template <class F>
void timed(double& into, F&& f) {
    const auto start = Clock::now();
    f();
    into += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Two calls between two stacks through brenvo.h: both medias are built by the
// stacks from the same negotiation (codec, keys, telephone-event, XR, in-band
// settings), so the rows compare the same work. The far side of each call makes
// that call's packets before timing.
struct Calls {
    brenvo::pair::CallPair duo{brenvo::pair::PairOptions{}};
    std::uint32_t suite = 0;  // the SRTP transform both calls run, a BrenvoSrtpSuite
    bool ready = false;

    Calls() {
        if (!duo.ready()) return;
        duo.place(2);
        for (int i = 0; i < 200 && !media_up(); ++i) duo.step(10);
        if (!media_up()) return;
        for (std::size_t c = 0; c < 2; ++c) {
            brenvo_media_info_t info;
            std::memset(&info, 0, sizeof info);
            info.size = sizeof info;
            if (brenvo_media_info(near(c), &info) != BRENVO_STATUS_OK || info.codec != BRENVO_CODEC_PCMU ||
                info.secured != 1 || info.frame_samples != kSamples) {
                return;
            }
            brenvo_stream_encryption_t e;
            std::memset(&e, 0, sizeof e);
            e.size = sizeof e;
            if (brenvo_media_encryption_at(near(c), 0, &e) != BRENVO_STATUS_OK || e.encrypted != 1) return;
            if (c == 1 && e.suite != suite) return;  // the rows must run one transform
            suite = e.suite;
        }
        ready = true;
    }
    bool media_up() const {
        if (duo.calls.size() < 2) return false;
        for (const auto& r : duo.calls) {
            if (r.side[0].media == BRENVO_HANDLE_NONE || r.side[1].media == BRENVO_HANDLE_NONE) return false;
        }
        return true;
    }
    BrenvoHandle near(std::size_t c) const { return duo.calls[c].side[brenvo::pair::kCaller].media; }
    BrenvoHandle far(std::size_t c) const { return duo.calls[c].side[brenvo::pair::kCallee].media; }
    const std::string& from(std::size_t c) const { return duo.calls[c].side[brenvo::pair::kCallee].media_address; }

    // The far end's packets of call `c`, one per frame from `at`.
    std::vector<Packet> packets(std::size_t c, std::uint64_t at) const {
        std::vector<std::uint8_t> room(BRENVO_MEDIA_PACKET_BYTES);
        char destination[BRENVO_ADDRESS_BYTES] = {};
        std::vector<Packet> out;
        for (std::int64_t i = 0; i < kFrames + kWarmup; ++i) {
            const auto frame = tone_frame(static_cast<std::size_t>(i) * kSamples);
            brenvo_media_packet_t p;
            std::memset(&p, 0, sizeof p);
            p.size = sizeof p;
            p.data = room.data();
            p.capacity = room.size();
            p.destination = destination;
            p.destination_capacity = sizeof destination;
            Packet k;
            if (brenvo_media_capture(far(c), at, frame.data(), frame.size(), &p) == BRENVO_STATUS_OK && p.len > 0) {
                k.bytes.assign(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(p.len));
            }
            out.push_back(std::move(k));
            at += 20;
        }
        return out;
    }
};

// The engine alone, on the near media of the second call, reached as the
// exports reach it but called directly: no handle, no frame, no lock.
struct EnginePath {
    call_media::SharedCallMedia near;
    std::vector<Packet> packets;
    std::vector<std::int16_t> mic = tone_frame(0), out = std::vector<std::int16_t>(kSamples);
    SocketAddress from;
    Instant origin;
    std::uint64_t now_ms = 0;
    std::size_t next = 0;
    bool ready = false;

    EnginePath(const Calls& calls, std::uint64_t start_ms) : now_ms(start_ms) {
        auto entry = handle::call_media_registry().lookup(calls.near(1));
        auto address = SocketAddress::parse(calls.from(1));
        if (!entry || !address) return;
        near = (*entry)->media.lock();
        origin = (*entry)->clock_origin;
        from = *address;
        if (!near) return;
        packets = calls.packets(1, start_ms);
        ready = true;
    }

    void frame(Tally* t) {
        Packet& p = packets[next++];
        const Instant now = origin.saturating_add(Duration::from_millis(static_cast<std::int64_t>(now_ms)));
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
        call_media::PlayedKind kind = call_media::PlayedKind::Silence;
        timed(t ? t->ns[3] : scratch_, [&] { kind = call_media::playback(*near, out); });
        if (t) ++t->played[static_cast<std::size_t>(kind)];
        now_ms += 20;
    }
    double scratch_ = 0;
};

// The exports, on the first call.
struct ExportPath {
    BrenvoHandle near = BRENVO_HANDLE_NONE;
    std::vector<Packet> packets;
    std::vector<std::int16_t> mic = tone_frame(0), out = std::vector<std::int16_t>(kSamples);
    std::vector<std::uint8_t> room = std::vector<std::uint8_t>(BRENVO_MEDIA_PACKET_BYTES);
    char destination[BRENVO_ADDRESS_BYTES] = {};
    std::string from;
    std::uint64_t now_ms = 0;
    std::size_t next = 0;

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

    ExportPath(const Calls& calls, std::uint64_t start_ms)
        : near(calls.near(0)), packets(calls.packets(0, start_ms)), from(calls.from(0)), now_ms(start_ms) {}

    void frame(Tally* t) {
        Packet& k = packets[next++];
        const std::uint64_t now = now_ms;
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
        std::uint64_t samples = 0;
        std::uint32_t source = 0;
        BrenvoStatus st = BRENVO_STATUS_OK;
        timed(t ? t->ns[3] : scratch_, [&] { st = brenvo_media_playback(near, out.data(), out.size(), &samples, &source); });
        if (t) {
            if (st != BRENVO_STATUS_OK || samples != kSamples || source == 0 || source > 4) {
                ++t->refused;
            } else {
                ++t->played[source - 1];
            }
        }
        now_ms += 20;
    }
    double scratch_ = 0;
};

std::string fmt_label(std::uint32_t suite) {
    const char* name = suite == BRENVO_SRTP_SUITE_AES_CM_128_HMAC_SHA1_80 ? "AES-CM-80"
                       : suite == BRENVO_SRTP_SUITE_AEAD_AES_128_GCM      ? "AEAD-AES-128-GCM"
                       : suite == BRENVO_SRTP_SUITE_AEAD_AES_256_GCM      ? "AEAD-AES-256-GCM"
                                                                          : "another suite (see srtp_suite)";
    return std::string("PCMU ") + name + "; each iteration one frame through the exports and one through the engine";
}

void BM_MediaExportsAgainstEngine(benchmark::State& state) {
    Calls calls;
    if (!calls.ready) {
        state.SkipWithError("the calls between the stacks did not start their SRTP media");
        return;
    }
    const std::uint64_t start_ms = calls.duo.now;
    ExportPath exports(calls, start_ms);
    EnginePath engine(calls, start_ms);
    if (!engine.ready) {
        state.SkipWithError("the second call's media was not reached through its handle");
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
    // Both rows must play the same kinds of frame for playback to compare.
    static constexpr const char* kKinds[4] = {"decoded", "concealed", "noise", "silence"};
    for (int i = 0; i < 4; ++i) {
        state.counters[std::string("export_played_") + kKinds[i]] = static_cast<double>(through.played[i]);
        state.counters[std::string("engine_played_") + kKinds[i]] = static_cast<double>(alone.played[i]);
    }
    state.counters["srtp_suite"] = static_cast<double>(calls.suite);
    state.SetLabel(fmt_label(calls.suite));
}
BENCHMARK(BM_MediaExportsAgainstEngine)->Iterations(kFrames)->Unit(benchmark::kMicrosecond);

}  // namespace
