/*
 * Drives the N-way conference mixer through whole ticks and checks what each member gets back. The
 * usual path is to create a mixer, add members by rate index, push one frame per talking member,
 * tick once, then read one frame per listener. At 48 kHz the Conference48 fixture keeps its own
 * copy of the pushed samples and compares the output exactly; across different rates the tests
 * measure tone amplitudes instead. The rest covers handle reuse, ring overflow, the limiter, talk
 * detection, the tap and heap use while ticking.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <numbers>
#include <vector>

#include "media/nway/mixer.h"
#include "media/tone.h"

#include "../../allocation_counter.h"

namespace brenvo::media {
namespace {

using Samples = std::vector<std::int16_t>;
// Indices into nway_rates, not rates in hertz. Index 2 is written as a bare number where it is
// needed, and 4 is the first index the mixer refuses.
constexpr std::uint32_t r8k = 0, r16k = 1, r48k = 3;

// EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
NwayMixer make(std::uint32_t slots) {
    auto m = nway::create(slots);
    EXPECT_TRUE(m.has_value());
    return std::move(m).value();
}

// Joins with a frame length of exactly one tick at the member's rate, for example 160 samples at 8
// kHz or 960 at 48 kHz, so one push per tick keeps the member supplied.
NwayHandle join(NwayMixer& m, std::uint32_t rate_index) {
    auto h = nway::add_member(m, *nway::frame_at(rate_index), rate_index);
    EXPECT_TRUE(h.has_value());
    return h.value();
}

// Takes exactly one tick of output, sized from the rate stored in the member's slot. It expects a
// full frame, so call it after a tick and at most once per tick unless output has been left to
// pile up.
Samples read_frame(NwayMixer& m, NwayHandle h) {
    Samples out(*nway::frame_at(m.slots[h.slot].rate_index));
    auto n = nway::read_output(m, h, out);
    EXPECT_TRUE(n.has_value());
    EXPECT_EQ(n.value(), out.size());
    return out;
}

// Amplitude of the sine at `f` in `x` (Goertzel over whole cycles).
double amplitude_at(std::span<const std::int16_t> x, double f, double rate) {
    // The recurrence acts as a resonator tuned to f. The reading is exact when x holds a whole
    // number of cycles of f; otherwise energy from other tones leaks in.
    const double coeff = 2 * std::cos(2 * std::numbers::pi * f / rate);
    double s1 = 0, s2 = 0;
    for (auto v : x) {
        const double s = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    // The root is the magnitude of the spectrum at f. A sine of amplitude A over N samples gives A
    // * N / 2 there, so the factor 2 / N turns it back into A.
    return 2 * std::sqrt(s1 * s1 + s2 * s2 - coeff * s1 * s2) / static_cast<double>(x.size());
}

TEST(NwayMixer, RefusesBadSlotCountsAndFrameLengths) {
    // The values just outside the accepted range, whose two ends are tried below.
    for (std::uint32_t n : {0u, 1025u}) {
        auto m = nway::create(n);
        ASSERT_FALSE(m.has_value()) << n;
        EXPECT_EQ(m.error().kind, NwayErrorKind::bad_slot_count);
    }
    EXPECT_TRUE(nway::create(1).has_value());
    EXPECT_TRUE(nway::create(1024).has_value());

    struct Case { std::size_t a; bool ok; };
    // One tick at 8 kHz is 160 samples. The accepted lengths either divide 160 (1, 80, 160) or are
    // two or three times it (320, 480). 240 and 161 do neither, and 640 is four times the tick.
    const Case at_8k[] = {{80, true}, {160, true}, {320, true}, {480, true}, {1, true},
                          {240, false}, {640, false}, {0, false}, {161, false}};
    NwayMixer m = make(16);
    for (const auto& c : at_8k) {
        auto h = nway::add_member(m, c.a, r8k);
        EXPECT_EQ(h.has_value(), c.ok) << c.a;
        if (h) {
            // Frees the slot again, so a later refusal comes from the frame length and not from a
            // mixer that has filled up.
            ASSERT_TRUE(nway::remove_member(m, h.value()).has_value());
        } else {
            EXPECT_EQ(h.error().kind, NwayErrorKind::frame_not_usable);
        }
    }
    // 160 is a good length, so it is the rate index 4 that gets refused.
    EXPECT_FALSE(nway::add_member(m, 160, 4).has_value());

    NwayMixer two = make(2);
    join(two, r8k);
    join(two, r48k);
    auto full = nway::add_member(two, 160, r8k);
    ASSERT_FALSE(full.has_value());
    // A full mixer is reported with the number 2 in the last field, and the slot and generation
    // fields stay 0.
    EXPECT_EQ(full.error(), (NwayError{NwayErrorKind::full, 0, 0, 2}));
}

TEST(NwayMixer, RemovedHandlesGoStaleAndTheSlotsGenerationRises) {
    NwayMixer m = make(2);
    const NwayHandle a = join(m, r8k);
    const NwayHandle b = join(m, r16k);
    // Slots are handed out from the lowest, and a slot's first generation is 1, not 0.
    EXPECT_EQ(a, (NwayHandle{0, 1}));
    EXPECT_EQ(b, (NwayHandle{1, 1}));
    ASSERT_TRUE(nway::remove_member(m, a).has_value());
    EXPECT_EQ(m.in_use, 1u);

    Samples buf(160);
    // Each operation that takes a handle is wrapped to return whether it succeeded, so one loop
    // can try them with every kind of bad handle. A new operation on handles belongs in this
    // table.
    const std::vector<std::pair<const char*, std::function<bool(NwayHandle)>>> operations = {
        {"remove", [&](NwayHandle h) { return nway::remove_member(m, h).has_value(); }},
        {"push", [&](NwayHandle h) { return nway::push_input(m, h, buf).has_value(); }},
        {"read", [&](NwayHandle h) { return nway::read_output(m, h, buf).has_value(); }},
        {"available", [&](NwayHandle h) { return nway::output_available(m, h).has_value(); }},
        {"gain in", [&](NwayHandle h) { return nway::set_gain_input(m, h, 1).has_value(); }},
        {"gain out", [&](NwayHandle h) { return nway::set_gain_output(m, h, 1).has_value(); }},
        {"mute in", [&](NwayHandle h) { return nway::set_muted_input(m, h, true).has_value(); }},
        {"mute out", [&](NwayHandle h) { return nway::set_muted_output(m, h, true).has_value(); }},
        {"member", [&](NwayHandle h) { return nway::member(m, h).has_value(); }},
        {"talking", [&](NwayHandle h) { return nway::is_talking(m, h).has_value(); }},
    };
    for (const auto& [name, op] : operations) {
        EXPECT_FALSE(op(a)) << name;
        EXPECT_FALSE(op(NwayHandle{7, 1})) << name;  // no such slot
        // Slot 1 is in use by b at generation 1, so this handle differs from a live one in the
        // generation alone. Accepting it would let an old handle act on a stranger's membership.
        EXPECT_FALSE(op(NwayHandle{1, 2})) << name;  // wrong generation
    }
    auto err = nway::member(m, a);
    // The error repeats the slot and generation of the refused handle, here 0 and 1.
    EXPECT_EQ(err.error(), (NwayError{NwayErrorKind::stale, 0, 1, 0}));

    // The freed slot 0 is used again with generation 2. That is why the old handle {0, 1} still
    // fails although the slot is occupied.
    const NwayHandle again = join(m, r48k);
    EXPECT_EQ(again, (NwayHandle{0, 2}));
    EXPECT_FALSE(nway::member(m, a).has_value());
    auto settings = nway::member(m, again);
    ASSERT_TRUE(settings.has_value());
    // The new occupant starts from default settings; the gains and mutes tried on the stale handle
    // have left no trace.
    EXPECT_EQ(settings.value(), NwayMemberSettings{});
}

// At 48 kHz the resamplers pass samples through, so the mix-minus can be
// checked sample for sample: three members each push a different tone, each
// reads back the exact sum of the other two.
struct Conference48 : ::testing::Test {
    NwayMixer m = make(8);
    // members, sources and pushed run in parallel: index i is the same member in each. A test that
    // removes a member must remove the same index from all three.
    std::vector<NwayHandle> members;
    std::vector<TonePlan> sources;
    std::vector<Samples> pushed;  // this tick's input per member

    // The buffer is sized to one tick at 48 kHz here, and step() then renders into it in place.
    void add(double frequency, double dbm0) {
        members.push_back(join(m, r48k));
        sources.push_back(dsp::new_beep(48000, frequency, 1'000'000, 0, dbm0));
        pushed.emplace_back(960, 0);
    }
    // Pushes for everyone before the single tick, so that each tone is part of this tick's mix. A
    // failing ASSERT returns from step() alone, and the calling test runs on.
    void step() {
        for (std::size_t i = 0; i < members.size(); ++i) {
            dsp::tone_render(sources[i], pushed[i]);
            ASSERT_TRUE(nway::push_input(m, members[i], pushed[i]).has_value());
        }
        nway::tick(m);
    }
    // What member `who` should hear, given the others' input gains.
    Samples expected_for(std::size_t who, const std::vector<std::int32_t>& gains) const {
        // A gain of 32768 is unity. Tones at -12 dBm0 peak near 5734, so two of them reach about
        // 11468, which fits 16 bits and stays under the limiter's 24576 knee. Louder sources would
        // make this plain sum differ from the mixer's output.
        Samples out(960, 0);
        for (std::size_t k = 0; k < 960; ++k) {
            std::int64_t sum = 0;
            for (std::size_t j = 0; j < members.size(); ++j) {
                // Each contribution is rounded before it is added, half away from zero; the offset
                // takes the sample's sign because integer division truncates. At gain 16384 a
                // sample of 101 gives (1654784 + 16384) / 32768 = 51, and -101 gives -51. Rounding
                // the total instead would differ by a step now and then.
                if (j != who) sum += (std::int64_t{pushed[j][k]} * gains[j] + (pushed[j][k] >= 0 ? 16384 : -16384)) / 32768;
            }
            out[k] = static_cast<std::int16_t>(sum);
        }
        return out;
    }
};

TEST_F(Conference48, EachMemberHearsEveryoneButItself) {
    add(400, -12);
    add(700, -12);
    add(1100, -12);
    const std::vector<std::int32_t> unity(3, 32768);
    for (int t = 0; t < 10; ++t) {
        step();
        for (std::size_t i = 0; i < members.size(); ++i) {
            // The output is compared with the input of the same tick, so this also shows that
            // mixing at 48 kHz adds no delay.
            ASSERT_EQ(read_frame(m, members[i]), expected_for(i, unity)) << "tick " << t << " member " << i;
        }
    }
}

// With nobody else in the mix, removing the member's own tone must leave exact zeros, not a
// residue.
TEST_F(Conference48, ALoneMemberHearsSilence) {
    add(400, -6);
    for (int t = 0; t < 5; ++t) {
        step();
        EXPECT_EQ(read_frame(m, members[0]), Samples(960, 0));
    }
}

// Applies an output gain of 16384 to a finished mix with the same rounding as expected_for(). The
// product stays within 32768 * 16384 = 2^29, so int is wide enough.
Samples halved(const Samples& heard) {
    Samples out(heard.size());
    std::transform(heard.begin(), heard.end(), out.begin(), [](std::int16_t v) {
        return static_cast<std::int16_t>((v * 16384 + (v >= 0 ? 16384 : -16384)) / 32768);
    });
    return out;
}

TEST_F(Conference48, GainsAndMutes) {
    add(400, -12);
    add(700, -12);
    add(1100, -12);
    ASSERT_TRUE(nway::set_gain_input(m, members[0], 16384).has_value());  // heard at half amplitude
    ASSERT_TRUE(nway::set_muted_output(m, members[1], true).has_value());  // hears nothing, still heard
    ASSERT_TRUE(nway::set_gain_output(m, members[2], 16384).has_value());
    auto s = nway::member(m, members[0]);
    EXPECT_EQ(s.value().gain_input, 16384);
    // Indexed by speaker, and holding input gains only. Output gain and output mute change what
    // one listener hears, so they are applied to the expected frame and not entered here.
    const std::vector<std::int32_t> gains{16384, 32768, 32768};
    for (int t = 0; t < 5; ++t) {
        step();
        EXPECT_EQ(read_frame(m, members[0]), expected_for(0, gains));
        EXPECT_EQ(read_frame(m, members[1]), Samples(960, 0));
        EXPECT_EQ(read_frame(m, members[2]), halved(expected_for(2, gains)));
    }
    // Muting member 0's input takes it out of everyone's mix.
    ASSERT_TRUE(nway::set_muted_input(m, members[0], true).has_value());
    for (int t = 0; t < 3; ++t) {
        step();
        // A gain of 0 stands in for the input mute: (0 + 16384) / 32768 and (0 - 16384) / 32768
        // both truncate to 0, so member 0 adds nothing.
        EXPECT_EQ(read_frame(m, members[2]), halved(expected_for(2, {0, 32768, 32768})));
        EXPECT_EQ(read_frame(m, members[0]), expected_for(0, gains)) << "a muted input still hears";
    }
}

TEST_F(Conference48, MembersJoinAndLeaveMidStream) {
    add(400, -12);
    add(700, -12);
    for (int t = 0; t < 5; ++t) {
        step();
        for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(read_frame(m, members[i]), expected_for(i, {32768, 32768}));
    }
    // The two earlier tones keep their phase, so a glitch in their streams when the third member
    // joins would show up as a mismatch.
    add(1100, -12);
    const std::vector<std::int32_t> unity(3, 32768);
    for (int t = 0; t < 5; ++t) {
        step();
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(read_frame(m, members[i]), expected_for(i, unity));
    }
    ASSERT_TRUE(nway::remove_member(m, members[0]).has_value());
    // Same index in all three vectors, or the remaining handles would be paired with the wrong
    // tones. Afterwards index 0 is the 700 Hz member.
    members.erase(members.begin());
    sources.erase(sources.begin());
    pushed.erase(pushed.begin());
    for (int t = 0; t < 5; ++t) {
        step();
        for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(read_frame(m, members[i]), expected_for(i, {32768, 32768}));
    }
}

TEST_F(Conference48, AMemberThatStopsPushingIsCountedAndSilent) {
    add(400, -12);
    add(700, -12);
    // Kept out of the members vector, so step() does not push for it.
    const NwayHandle silent = join(m, r48k);  // never pushes: not counted
    for (int t = 0; t < 3; ++t) {
        step();
        EXPECT_EQ(read_frame(m, members[0]), expected_for(0, {32768, 32768}));
        (void)read_frame(m, members[1]);
    }
    // The handle is saved before the fixture forgets the member. The mixer is not told: the member
    // stays joined, and its input simply runs dry.
    const NwayHandle quitter = members[1];
    members.pop_back();
    sources.pop_back();
    pushed.pop_back();
    for (int t = 0; t < 4; ++t) {
        step();
        EXPECT_EQ(read_frame(m, members[0]), Samples(960, 0)) << "the quitter contributes silence";
        // The count rises by one per starved tick, from 1 after the first to 4 after the last.
        EXPECT_EQ(nway::find(m, quitter)->short_input_ticks, static_cast<std::uint64_t>(t + 1));
    }
    EXPECT_EQ(nway::find(m, members[0])->short_input_ticks, 0u);
    EXPECT_EQ(nway::find(m, silent)->short_input_ticks, 0u);
}

TEST(NwayMixer, PushesBeyondTheRingAreDroppedOldestFirst) {
    NwayMixer m = make(2);
    const NwayHandle a = join(m, r48k);  // rings of 1920
    const NwayHandle b = join(m, r48k);
    Samples burst(2500);
    // Each sample holds its own index, so the value heard tells which sample survived.
    for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<std::int16_t>(i);
    ASSERT_TRUE(nway::push_input(m, a, burst).has_value());
    // 2500 pushed into a ring of 1920 leaves 580 over.
    EXPECT_EQ(nway::find(m, a)->input_dropped, 580u);
    nway::tick(m);
    EXPECT_EQ(read_frame(m, b)[0], 580) << "the newest samples were kept";
    for (int t = 0; t < 3; ++t) nway::tick(m);  // nobody reads a's output
    EXPECT_EQ(nway::output_available(m, a).value(), 1920u);
    // Four ticks have produced 3840 samples for a, and the ring holds the last 1920. A member that
    // does not read still has output made for it.
    EXPECT_EQ(nway::find(m, a)->output_dropped, 4 * 960u - 1920u);
}

// Different rates: each member hears the others' tones, resampled, and not
// its own.
TEST(NwayMixer, MixMinusAcrossRates) {
    NwayMixer m = make(3);
    const std::uint32_t rates[] = {r8k, r16k, r48k};
    const double freqs[] = {500, 1000, 1500};
    std::vector<NwayHandle> h;
    std::vector<TonePlan> plans;
    for (int i = 0; i < 3; ++i) {
        h.push_back(join(m, rates[i]));
        plans.push_back(dsp::new_beep(nway_rates[rates[i]], freqs[i], 1'000'000, 0, -12));
    }
    std::vector<Samples> heard(3);
    for (int t = 0; t < 50; ++t) {
        for (int i = 0; i < 3; ++i) {
            Samples frame(*nway::frame_at(rates[i]));
            dsp::tone_render(plans[i], frame);
            ASSERT_TRUE(nway::push_input(m, h[i], frame).has_value());
        }
        nway::tick(m);
        for (int i = 0; i < 3; ++i) {
            const Samples out = read_frame(m, h[i]);
            // The first ten ticks are left out so that the start of the resampled streams does not
            // count. The other 40 last 0.8 s, which is 400, 800 and 1200 whole cycles of the three
            // tones, so they do not leak into each other's reading.
            if (t >= 10) heard[i].insert(heard[i].end(), out.begin(), out.end());
        }
    }
    // A sine with a full-scale peak is 3.14 dBm0, so -12 dBm0 lies 15.14 dB below it: an amplitude
    // of about 5734.
    const double full = 32768.0 * std::pow(10.0, (-12 - 3.14) / 20.0);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const double a = amplitude_at(heard[i], freqs[j], nway_rates[rates[i]]);
            if (i == j) {
                // Own tone at least 40 dB down. It is a bound and not zero because the signals
                // pass through resamplers.
                EXPECT_LT(a, full * 0.01) << i << " hears itself";
            } else {
                EXPECT_NEAR(a, full, full * 0.05) << i << " hearing " << j;
            }
        }
    }
}

// Two members at full scale: the third hears a sum at twice full scale. Its
// limiter brings the steady state to the ceiling without ever hitting the
// rails; after the burst the quiet part comes back at unity.
TEST(NwayMixer, LimiterOnAToneBurstInTheMix) {
    NwayMixer m = make(3);
    const NwayHandle loud1 = join(m, r48k), loud2 = join(m, r48k), listener = join(m, r48k);
    TonePlan tone = dsp::new_beep(48000, 1000, 1'000'000, 0, 3.14);  // full-scale peak
    Samples frame(960), zeros(960, 0);
    int early_peak = 0, settled_peak = 0;
    for (int t = 0; t < 25; ++t) {
        dsp::tone_render(tone, frame);
        const bool burst = t < 10;
        // Both talkers push the same frame, so the tones add in phase to exactly twice full scale.
        ASSERT_TRUE(nway::push_input(m, loud1, burst ? frame : zeros).has_value());
        ASSERT_TRUE(nway::push_input(m, loud2, burst ? frame : zeros).has_value());
        ASSERT_TRUE(nway::push_input(m, listener, zeros).has_value());
        nway::tick(m);
        const Samples out = read_frame(m, listener);
        for (auto v : out) {
            ASSERT_LT(std::abs(int{v}), 32767) << "tick " << t;
            // The first tick shows the knee at work before the envelope has risen; ticks 5 to 9
            // show the settled limiter while the burst still lasts.
            if (t == 0) early_peak = std::max(early_peak, std::abs(int{v}));
            if (t >= 5 && t < 10) settled_peak = std::max(settled_peak, std::abs(int{v}));
        }
    }
    EXPECT_GT(early_peak, 26000);
    EXPECT_GE(settled_peak, 24576);
    EXPECT_LE(settled_peak, 24576 * 1.05);
}

TEST(NwayMixer, TalkDetectionHysteresisAndTalkerOrder) {
    NwayMixer m = make(3);
    const NwayHandle a = join(m, r48k), b = join(m, r48k), quiet = join(m, r48k);
    auto push_level = [&](NwayHandle h, std::int16_t v) {
        // A constant frame makes the mean square exactly v * v, with no ripple that could cross a
        // threshold by chance.
        ASSERT_TRUE(nway::push_input(m, h, Samples(960, v)).has_value());
    };
    // 400^2 = 160000 is above the start threshold, 100^2 below the stop one.
    push_level(a, 400); push_level(b, 600); push_level(quiet, 100);
    nway::tick(m);
    EXPECT_FALSE(nway::is_talking(m, a).value()) << "one tick is not enough";
    push_level(a, 400); push_level(b, 600); push_level(quiet, 100);
    nway::tick(m);
    EXPECT_TRUE(nway::is_talking(m, a).value());
    EXPECT_TRUE(nway::is_talking(m, b).value());
    EXPECT_FALSE(nway::is_talking(m, quiet).value());
    ASSERT_EQ(m.talkers.size(), 2u);
    // Order follows level, not slot: b was added after a, but 600 is louder than 400.
    EXPECT_EQ(m.talkers[0], b) << "loudest first";
    EXPECT_EQ(m.talkers[1], a);

    // Nineteen quiet ticks must not end the talking state; the twentieth, below the loop, does.
    for (int t = 0; t < 19; ++t) {
        push_level(a, 100); push_level(b, 600);
        nway::tick(m);
        ASSERT_TRUE(nway::is_talking(m, a).value()) << t;
    }
    push_level(a, 100); push_level(b, 600);
    nway::tick(m);
    EXPECT_FALSE(nway::is_talking(m, a).value()) << "stops after twenty quiet ticks";
    // b is still talking and goes on pushing at 600, so an empty list on the next tick can come
    // from the mute alone.
    ASSERT_TRUE(nway::set_muted_input(m, b, true).has_value());
    push_level(b, 600);
    nway::tick(m);
    EXPECT_TRUE(m.talkers.empty()) << "muted talkers are not listed";
    ASSERT_TRUE(nway::remove_member(m, b).has_value());
}

TEST(NwayMixer, TapCarriesTheWholeMixAtItsRate) {
    NwayMixer m = make(2);
    Samples out(4000);
    // Reading without a tap yields no samples rather than an error.
    EXPECT_EQ(nway::read_tap(m, out), 0u);
    ASSERT_TRUE(nway::start_tap(m, r8k));
    const NwayHandle a = join(m, r48k), b = join(m, r16k);
    TonePlan pa = dsp::new_beep(48000, 500, 1'000'000, 0, -12), pb = dsp::new_beep(16000, 1000, 1'000'000, 0, -12);
    Samples fa(960), fb(320);
    for (int t = 0; t < 7; ++t) {
        dsp::tone_render(pa, fa);
        dsp::tone_render(pb, fb);
        ASSERT_TRUE(nway::push_input(m, a, fa).has_value());
        ASSERT_TRUE(nway::push_input(m, b, fb).has_value());
        nway::tick(m);
    }
    // Seven ticks give 1120 samples at 8 kHz, the ring keeps 800, and 320 are dropped.
    EXPECT_EQ(m.tap->dropped, 7 * 160u - 800u) << "the ring holds 100 ms";
    ASSERT_EQ(nway::read_tap(m, out), 800u);
    const double full = 32768.0 * std::pow(10.0, (-12 - 3.14) / 20.0);
    // The newest 50 ms, well past the start of the streams: 25 whole cycles at 500 Hz and 50 at
    // 1000 Hz.
    const std::span<const std::int16_t> settled(out.data() + 400, 400);
    // Both tones come through at full level, since the tap is a mix from which no member is taken
    // out.
    EXPECT_NEAR(amplitude_at(settled, 500, 8000), full, full * 0.05);
    EXPECT_NEAR(amplitude_at(settled, 1000, 8000), full, full * 0.05);
    nway::clear_tap(m);
    nway::tick(m);
    EXPECT_EQ(nway::read_tap(m, out), 0u);
    EXPECT_FALSE(nway::start_tap(m, 4));
}

// Steady state: pushing, ticking (with talkers, mutes and a tap) and reading
// must not touch the heap. Checked by counting calls to operator new.
TEST(NwayMixer, ATickAllocatesNothing) {
    const std::size_t at_start = allocations.load();
    NwayMixer m = make(4);
    ASSERT_GT(allocations.load(), at_start) << "the counter must see the mixer's own buffers";
    std::vector<NwayHandle> h{join(m, r8k), join(m, r16k), join(m, 2), join(m, r48k)};
    ASSERT_TRUE(nway::start_tap(m, r16k));
    ASSERT_TRUE(nway::set_muted_output(m, h[2], true).has_value());
    std::vector<Samples> frames;
    // A constant 3000 is far above the talk threshold, so each member becomes a talker. The frames
    // are built here because making a vector inside the loop would itself be counted.
    for (auto x : h) frames.emplace_back(*nway::frame_at(m.slots[x.slot].rate_index), std::int16_t{3000});
    Samples out(960), tap(4800);
    auto one_tick = [&] {
        for (std::size_t i = 0; i < h.size(); ++i) (void)nway::push_input(m, h[i], frames[i]);
        nway::tick(m);
        for (auto x : h) (void)nway::read_output(m, x, out);
        (void)nway::read_tap(m, tap);
    };
    // One tick runs before the count is taken, so the measurement covers the steady state and not
    // the first use.
    one_tick();
    const std::size_t before = allocations.load();
    for (int t = 0; t < 100; ++t) one_tick();
    EXPECT_EQ(allocations.load(), before);
    // Shows that the counted ticks really went through talk detection with the list at its
    // fullest.
    EXPECT_EQ(m.talkers.size(), 4u);
}

}  // namespace
}  // namespace brenvo::media
