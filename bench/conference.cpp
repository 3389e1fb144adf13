// A local conference's 20 ms tick with N G.711 members: each member's far end
// sends a packet, the tick pulls every member's playout, mixes, and captures
// each member's mix into a packet. The members run at G.711's 8 kHz (160
// samples a frame); the n-way mixer works at 48 kHz inside, resampling each
// member up and its mix down. The conference is configured at 16 kHz, but
// without this end taking part and without a tap that rate is never used.
// Beside it, in this binary, the bare n-way mixer with the same members and
// the members' own playout and capture (receive, decode, encode), so the
// conference's own share is what the tick costs above those two rows;
// BM_ConferenceOwnShare runs all three side by side and states that share.
// Also the heap allocations a steady tick makes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include <time.h>

#include "engine/call_media/call_media.h"
#include "engine/local_conference/conference.h"
#include "media/nway/mixer.h"
#include "../tests/allocation_counter.h"

namespace {

using namespace brenvo;
using namespace brenvo::call_media;

constexpr std::uint32_t kConferenceRate = 16000;

SharedCallMedia make(std::uint32_t id, bool member) {
    endpoint::IdentifierGenerator g{};
    MediaBuild c;
    c.call_id = id;
    c.codec = media::CodecKind::Pcmu;
    c.payload_type = 0;
    // The member at 10.0.2.id:4000, its far end at 10.0.1.id:5000.
    const SocketAddress member_at(IpAddress::v4(10, 0, 2, static_cast<std::uint8_t>(id)), 4000);
    const SocketAddress far_at(IpAddress::v4(10, 0, 1, static_cast<std::uint8_t>(id)), 5000);
    c.remote = member ? far_at : member_at;
    c.local_address = member ? member_at : far_at;
    c.ssrc = member ? id : 0x10000 + id;
    c.seed = id;
    c.now = Instant::from_millis(1000);
    return *call_media::build(std::move(c), g);
}

std::vector<std::int16_t> tone_frame(std::size_t n, double hertz) {
    std::vector<std::int16_t> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(3000 * std::sin(2 * M_PI * hertz * i / 8000.0));
    return s;
}

// N members, each with a far end of its own that sends it a tone frame a tick.
struct Members {
    std::vector<SharedCallMedia> calls, far_ends;
    std::vector<std::vector<std::int16_t>> tones;
    std::vector<std::uint8_t> datagram = std::vector<std::uint8_t>(kPacketBufferBytes);
    Instant now = Instant::from_millis(2000);

    explicit Members(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            calls.push_back(make(static_cast<std::uint32_t>(i + 1), true));
            far_ends.push_back(make(static_cast<std::uint32_t>(i + 1), false));
            tones.push_back(tone_frame(160, 300.0 + 97.0 * static_cast<double>(i)));
        }
    }
    // Each far end's frame reaches its member.
    void far_ends_send() {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            auto sent = call_media::capture(*far_ends[i], tones[i], now);
            if (!sent || !*sent) continue;
            const ByteView p = (*sent)->payload;
            std::copy(p.begin(), p.end(), datagram.begin());
            (void)call_media::receive(*calls[i], MutableByteView(datagram.data(), p.size()), calls[i]->stream.remote, now);
        }
    }
};

void report(benchmark::State& state, std::size_t before, std::size_t ticks) {
    state.counters["allocs_per_tick"] =
        static_cast<double>(allocations.load() - before) / static_cast<double>(ticks ? ticks : 1);
    state.counters["us_per_tick"] = benchmark::Counter(static_cast<double>(ticks), benchmark::Counter::kIsRate |
                                                                                         benchmark::Counter::kInvert);
}

// N members in a conference and the tick as the C interface drives it.
struct ConferenceRig {
    Members m;
    std::unique_ptr<local_conference::LocalConference> conference;
    std::size_t in_tick = 0;  // allocations by the tick and the drain, not by the far ends' sending

    explicit ConferenceRig(std::size_t n) : m(n) {
        local_conference::LocalConferenceConfig cfg;
        cfg.local = false;
        cfg.sample_rate = kConferenceRate;
        cfg.capacity = 16;
        conference = std::move(*local_conference::build(cfg, 42));
        for (std::size_t i = 0; i < n; ++i) {
            if (!local_conference::add_member(*conference, static_cast<std::uint32_t>(i + 1), m.calls[i])) {
                conference.reset();
                return;
            }
        }
        for (int i = 0; i < 50; ++i) step();
        in_tick = 0;
    }
    void step() {
        m.far_ends_send();
        const std::size_t before = allocations.load();
        (void)local_conference::tick(*conference, {}, m.now);
        // As the C interface's poll does: each packet copied out, its slot kept.
        while (const auto* p = local_conference::peek_transmit(*conference)) {
            benchmark::DoNotOptimize(p->payload.data());
            local_conference::drop_transmit(*conference);
        }
        in_tick += allocations.load() - before;
        m.now = m.now.saturating_add(Duration::from_millis(20));
    }
};

void BM_ConferenceTick(benchmark::State& state) {
    ConferenceRig rig(static_cast<std::size_t>(state.range(0)));
    if (!rig.conference) {
        state.SkipWithError("a member was refused");
        return;
    }
    const std::size_t before = allocations.load();
    std::size_t ticks = 0;
    for (auto _ : state) {
        rig.step();
        ++ticks;
    }
    report(state, before, ticks);
    state.counters["tick_allocs_per_tick"] = static_cast<double>(rig.in_tick) / static_cast<double>(ticks ? ticks : 1);
}
BENCHMARK(BM_ConferenceTick)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMicrosecond);

// The bare mixer: N 8 kHz members at the conference's rate, one frame in and
// one frame out each, one tick.
struct NwayRig {
    media::NwayMixer mixer = std::move(*media::nway::create(16));
    std::vector<media::NwayHandle> slots;
    std::vector<std::vector<std::int16_t>> tones;
    std::vector<std::int16_t> out = std::vector<std::int16_t>(160);

    explicit NwayRig(std::size_t n) {
        const auto rate_index = local_conference::rate_index(8000);
        for (std::size_t i = 0; i < n; ++i) slots.push_back(*media::nway::add_member(mixer, 160, *rate_index));
        for (std::size_t i = 0; i < n; ++i) tones.push_back(tone_frame(160, 300.0 + 97.0 * static_cast<double>(i)));
        for (int i = 0; i < 50; ++i) step();
    }
    void step() {
        for (std::size_t i = 0; i < slots.size(); ++i) (void)media::nway::push_input(mixer, slots[i], tones[i]);
        media::nway::tick(mixer);
        for (std::size_t i = 0; i < slots.size(); ++i) {
            (void)media::nway::read_output(mixer, slots[i], out);
            benchmark::DoNotOptimize(out.data());
        }
    }
};

void BM_NwayTick(benchmark::State& state) {
    NwayRig rig(static_cast<std::size_t>(state.range(0)));
    const std::size_t before = allocations.load();
    std::size_t ticks = 0;
    for (auto _ : state) {
        rig.step();
        ++ticks;
    }
    report(state, before, ticks);
}
BENCHMARK(BM_NwayTick)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMicrosecond);

// What the members do without a conference: each far end's frame received and
// played out, and a frame captured and sent, under each member's lock.
struct MemberRig {
    Members m;
    std::vector<std::int16_t> frame = std::vector<std::int16_t>(160);

    explicit MemberRig(std::size_t n) : m(n) {
        for (int i = 0; i < 50; ++i) step();
    }
    void step() {
        m.far_ends_send();
        for (std::size_t i = 0; i < m.calls.size(); ++i) {
            CallMedia& media = *m.calls[i];
            const std::lock_guard<std::mutex> guard(media.mutex);
            (void)call_media::playout_frame(media, frame);
            auto sent = call_media::capture_frame(media, m.tones[i], m.now);
            benchmark::DoNotOptimize(sent);
        }
        m.now = m.now.saturating_add(Duration::from_millis(20));
    }
};

void BM_MemberPlayoutAndCapture(benchmark::State& state) {
    MemberRig rig(static_cast<std::size_t>(state.range(0)));
    const std::size_t before = allocations.load();
    std::size_t ticks = 0;
    for (auto _ : state) {
        rig.step();
        ++ticks;
    }
    report(state, before, ticks);
}
BENCHMARK(BM_MemberPlayoutAndCapture)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMicrosecond);

// The three rows above, one step of each per iteration on the same core and
// in the same cache weather, each step timed on its own in this thread's CPU
// time (a loaded machine's preemption stays out): the conference's own share
// is (tick - mixer - members) / tick, in percent; the budget is 25 % and the
// tick's own budget 2000 us (within_budget is 1 when both hold).
void BM_ConferenceOwnShare(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    ConferenceRig conference(n);
    if (!conference.conference) {
        state.SkipWithError("a member was refused");
        return;
    }
    NwayRig mixer(n);
    MemberRig members(n);
    const auto cpu_ns = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    std::int64_t tick = 0, bare = 0, own = 0;
    std::size_t steps = 0;
    for (auto _ : state) {
        const std::int64_t t0 = cpu_ns();
        conference.step();
        const std::int64_t t1 = cpu_ns();
        mixer.step();
        const std::int64_t t2 = cpu_ns();
        members.step();
        const std::int64_t t3 = cpu_ns();
        tick += t1 - t0;
        bare += t2 - t1;
        own += t3 - t2;
        ++steps;
    }
    const auto us = [&](std::int64_t ns) { return static_cast<double>(ns) / 1000.0 / static_cast<double>(steps ? steps : 1); };
    const double tick_us = us(tick), mixer_us = us(bare), members_us = us(own);
    const double share = tick_us > 0 ? 100.0 * (tick_us - mixer_us - members_us) / tick_us : 0.0;
    state.counters["tick_us"] = tick_us;
    state.counters["nway_us"] = mixer_us;
    state.counters["members_us"] = members_us;
    state.counters["own_share_pct"] = share;
    state.counters["within_budget"] = share <= 25.0 && tick_us <= 2000.0 ? 1.0 : 0.0;
}
BENCHMARK(BM_ConferenceOwnShare)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace
