// The DTMF decision over the analysis bank, driven with synthesised pairs at
// the acceptance limits and with the library's own generator.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "media/inband/dtmf.h"
#include "media/tone.h"

namespace brenvo::media {
namespace {

struct Pair {
    double row = 697, column = 1209;
    double row_dbm0 = -20, column_dbm0 = -20;
    double row_harmonic_db = 0;  // second harmonic of the row tone, dB below it; 0: none
    double noise_below_db = 0;   // white noise this far below the pair's power; 0: none
};

std::vector<std::int16_t> synthesise(const Pair& p, double rate, std::size_t n) {
    const double ar = dsp::dbm0_amplitude(p.row_dbm0);
    const double ac = dsp::dbm0_amplitude(p.column_dbm0);
    const double ah = p.row_harmonic_db > 0 ? ar * std::pow(10.0, -p.row_harmonic_db / 20) : 0.0;
    const double sigma = p.noise_below_db > 0 ? std::sqrt((ar * ar + ac * ac) / 2 * std::pow(10.0, -p.noise_below_db / 10)) : 0.0;
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = 2 * std::numbers::pi * static_cast<double>(i) / rate;
        double v = ar * std::sin(p.row * t + 0.3) + ac * std::sin(p.column * t + 1.1) + ah * std::sin(2 * p.row * t + 0.7);
        if (sigma > 0) v += sigma * noise(rng);
        out[i] = static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }
    return out;
}

// Per-hop decisions over the whole signal (none where no digit was seen).
std::vector<std::optional<DtmfDetection>> decisions(DtmfDetector& d, std::span<const std::int16_t> x) {
    std::vector<std::optional<DtmfDetection>> out;
    while (!x.empty()) {
        const auto r = inband::push_samples(d.bank, x);
        x = x.subspan(r.taken);
        if (r.hop_completed) out.push_back(inband::detect_dtmf(d));
    }
    return out;
}

// Hops from the first whose window and previous window both lie inside the signal.
constexpr std::size_t kSettled = 5;

TEST(DtmfDetector, DefaultsAsStored) {
    const auto d = inband::new_dtmf_detector(false);
    EXPECT_EQ(d.bank.window, 160u);
    EXPECT_EQ(d.bank.hop, 40u);
    EXPECT_EQ(d.settings.min_tone, 256u);
    EXPECT_EQ(d.settings.min_gap, 200u);
    EXPECT_DOUBLE_EQ(d.settings.drift_limit, 0.0078125);
    const double a = dsp::dbm0_amplitude(-30);
    EXPECT_NEAR(d.settings.min_power, a * a / 2, 1e-9);
    const auto w = inband::new_dtmf_detector(true);
    EXPECT_EQ(w.bank.window, 320u);
    EXPECT_EQ(w.bank.hop, 80u);
    EXPECT_EQ(w.settings.min_tone, 512u);
}

struct AcceptanceCase {
    const char* name;
    Pair pair;
    bool accepted;
    // White noise 8 dB down sits 2 dB from the limit; over the 16 kHz band a
    // lucky window now and then gets through, so the noise cases run at 8 kHz.
    bool narrowband_only = false;
};

TEST(DtmfDetector, AcceptanceLimits) {
    const AcceptanceCase cases[] = {
        {"clean -20 dBm0", {}, true},
        {"column 5 dB stronger", {.column_dbm0 = -15}, false},
        {"column 3.5 dB stronger", {.column_dbm0 = -16.5}, true},
        {"row 7 dB stronger", {.row_dbm0 = -13}, true},
        {"row 9 dB stronger", {.row_dbm0 = -11}, false},
        {"both 2 % high", {.row = 697 * 1.02, .column = 1209 * 1.02}, true},
        {"both 2 % low", {.row = 697 * 0.98, .column = 1209 * 0.98}, true},
        {"row 3 % high", {.row = 697 * 1.03}, false},
        {"column 3 % low", {.column = 1209 * 0.97}, false},
        {"both -33 dBm0", {.row_dbm0 = -33, .column_dbm0 = -33}, false},
        {"both -28 dBm0", {.row_dbm0 = -28, .column_dbm0 = -28}, true},
        {"noise 8 dB below", {.noise_below_db = 8}, false, true},
        {"noise 20 dB below", {.noise_below_db = 20}, true, true},
        {"row harmonic 10 dB below", {.row_harmonic_db = 10}, false},
        {"row harmonic 20 dB below", {.row_harmonic_db = 20}, true},
    };
    for (const auto& c : cases) {
        for (bool wideband : {false, true}) {
            if (wideband && c.narrowband_only) continue;
            SCOPED_TRACE(::testing::Message() << c.name << (wideband ? " wideband" : " narrowband"));
            auto d = inband::new_dtmf_detector(wideband);
            const auto x = synthesise(c.pair, d.bank.rate, d.bank.rate / 5);
            const auto hops = decisions(d, x);
            ASSERT_EQ(hops.size(), 40u);
            std::size_t hits = 0;
            for (std::size_t i = kSettled; i < hops.size(); ++i) {
                if (hops[i]) {
                    ++hits;
                    EXPECT_EQ(hops[i]->key, 1);
                }
            }
            EXPECT_EQ(hits, c.accepted ? hops.size() - kSettled : 0u);
            if (c.accepted && hits > 0) {
                const auto& h = *hops.back();
                EXPECT_NEAR(h.row, c.pair.row, 1.0);
                EXPECT_NEAR(h.column, c.pair.column, 1.0);
            }
        }
    }
}

TEST(DtmfDetector, FirstHopHasNoFrequencyEstimate) {
    auto d = inband::new_dtmf_detector(false);
    // A full-window tone already in the first hop's buffer still lacks a previous window.
    const auto x = synthesise({}, 8000, 40);
    const auto hops = decisions(d, x);
    ASSERT_EQ(hops.size(), 1u);
    EXPECT_FALSE(hops[0]);
    // The decision needs no analysis to know that; the bank's own measurement says so too.
    inband::analyse(d.bank);
    const auto m = inband::measure(d.bank, 0);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->has_frequency);
    EXPECT_EQ(m->power, 0.0);
}

TEST(DtmfDetector, EveryKeyFromTheGenerator) {
    for (bool wideband : {false, true}) {
        for (std::uint8_t key = 0; key < 16; ++key) {
            SCOPED_TRACE(::testing::Message() << "key " << int(key) << (wideband ? " wideband" : ""));
            auto d = inband::new_dtmf_detector(wideband);
            auto g = dtmf::new_generator(d.bank.rate);
            ASSERT_TRUE(dtmf::start_tone(g, key, -10, -8, d.bank.rate / 10, d.bank.rate / 20));
            std::vector<std::int16_t> x(d.bank.rate * 3 / 20);
            ASSERT_EQ(dtmf::render(g, x), x.size());
            const auto hops = decisions(d, x);
            // 100 ms of tone is 20 hops; the window straddles the tone's edges on 3 of them.
            std::size_t hits = 0;
            for (const auto& h : hops) {
                if (!h) continue;
                ++hits;
                EXPECT_EQ(h->key, key);
            }
            EXPECT_GE(hits, 14u);
            EXPECT_LE(hits, 20u);
            EXPECT_FALSE(hops.back());  // the pause is silent
        }
    }
}

TEST(DtmfDetector, DriftOfTheTrackedKey) {
    auto d = inband::new_dtmf_detector(false);
    const DtmfDetection base{697, 1209, 1, 1};
    EXPECT_TRUE(inband::dtmf_consistent(d, base));  // nothing tracked yet
    inband::track_dtmf(d, base);
    struct Case {
        double row, column;
        std::uint8_t key;
        bool consistent;
    } cases[] = {
        {697 + 697 * 0.0078, 1209, 1, true},
        {697 + 697 * 0.0079, 1209, 1, false},
        {697, 1209 - 1209 * 0.0078, 1, true},
        {697, 1209 - 1209 * 0.0079, 1, false},
        {770, 1336, 5, true},  // another key starts anew
    };
    for (const auto& c : cases) {
        EXPECT_EQ(inband::dtmf_consistent(d, {c.row, c.column, 1, c.key}), c.consistent) << c.row << " " << c.column;
    }
    inband::track_dtmf(d, std::nullopt);
    EXPECT_TRUE(inband::dtmf_consistent(d, {800, 1209, 1, 1}));
}

TEST(DtmfDetector, EdgeRefinement) {
    EXPECT_DOUBLE_EQ(inband::onset_edge(400, 40, 0.25, 0.1), 400 + 30 - 4);
    EXPECT_DOUBLE_EQ(inband::offset_edge(400, 40, 0.25, 0.1), 400 - 30 + 4);
    // Fractions are clamped: 0..1 for the hop, 0..0.5 for the one before.
    EXPECT_DOUBLE_EQ(inband::onset_edge(400, 40, 1.5, 0.9), 400 - 20);
    EXPECT_DOUBLE_EQ(inband::offset_edge(400, 40, -1, -1), 400 - 40);
}

TEST(InbandAnalyser, PushStopsAtTheHopEnd) {
    const double f[] = {1000};
    auto a = inband::new_bank(false, 20, 5, f);
    std::vector<std::int16_t> x(100, 3);
    auto r = inband::push_samples(a, x);
    EXPECT_EQ(r.taken, 40u);
    EXPECT_TRUE(r.hop_completed);
    EXPECT_EQ(a.hop_energies[0], 40 * 9);
    EXPECT_DOUBLE_EQ(a.last_mean_square, 9.0);
    r = inband::push_samples(a, std::span(x).first(30));
    EXPECT_EQ(r.taken, 30u);
    EXPECT_FALSE(r.hop_completed);
    EXPECT_EQ(a.hops, 1u);
}

// Frequency and power of a lone tone between bank frequencies, from the phase advance.
TEST(InbandAnalyser, MeasuresOffsetAndPower) {
    const double bank_f[] = {1000, 2000};
    for (double offset : {-40.0, -7.5, 0.0, 12.25, 35.0}) {
        auto a = inband::new_bank(false, 20, 5, bank_f);
        const auto x = synthesise({.row = 1000 + offset, .column = 3500, .column_dbm0 = -60}, 8000, 400);
        for (std::size_t i = 0; i < x.size(); ++i) (void)inband::push_sample(a, x[i]);
        inband::analyse(a);
        const auto m = inband::measure(a, 0);
        ASSERT_TRUE(m && m->has_frequency);
        EXPECT_NEAR(m->offset, offset, 0.5) << offset;
        const double amp = dsp::dbm0_amplitude(-20);
        EXPECT_NEAR(10 * std::log10(m->power / (amp * amp / 2)), 0.0, 0.3) << offset;
        // The probe at the tone's own frequency sees what the leakage model predicts for it.
        const MeasuredTone tone{0, 1000, 1000 + m->offset};
        const auto leak = inband::leakage(a, std::span(&tone, 1), 1000 + offset);
        EXPECT_NEAR(std::abs(inband::probe(a, 1000 + offset) - leak.expected) / std::abs(leak.expected), 0.0, 0.15)
            << offset;
    }
}

}  // namespace
}  // namespace brenvo::media
