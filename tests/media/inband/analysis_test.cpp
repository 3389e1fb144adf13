// The bank's DFTs against the plain definition, sum of h[n] x[n] e^(-iwn):
// measurements (through the Goertzel groups of eight) and probes (through
// four decimated chains per frequency).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "media/inband/analysis.h"
#include "media/inband/dtmf.h"

namespace brenvo::media {
namespace {

std::complex<double> direct(const InbandAnalyser& a, double hertz) {
    std::complex<double> x;
    for (std::size_t n = 0; n < a.window; ++n) {
        x += a.windowed[n] * std::polar(1.0, -2 * std::numbers::pi * hertz * double(n) / a.rate);
    }
    return x;
}

TEST(InbandAnalyser, DftsMatchTheDefinition) {
    const std::vector<double> bank{350, 425, 440, 480, 620, 697, 770, 852, 941, 1209};  // more than one group
    struct Shape {
        bool wideband;
        std::uint32_t window_ms, hop_ms;
    };
    for (const auto& s : {Shape{false, 20, 5}, Shape{true, 50, 10}, Shape{false, 7, 7}}) {
        auto a = inband::new_bank(s.wideband, s.window_ms, s.hop_ms, bank);
        std::mt19937 rng(4);
        std::uniform_int_distribution<int> sample(-20000, 20000);
        std::vector<std::int16_t> x(a.window + 3 * a.hop);
        for (auto& v : x) v = static_cast<std::int16_t>(sample(rng));
        std::span<const std::int16_t> rest(x);
        while (!rest.empty()) rest = rest.subspan(inband::push_samples(a, rest).taken);
        inband::analyse(a);
        const double scale = 20000.0 * static_cast<double>(a.window);
        for (std::size_t k = 0; k < bank.size(); ++k) {
            const auto m = inband::measure(a, k);
            ASSERT_TRUE(m);
            EXPECT_LT(std::abs(m->phasor - direct(a, bank[k])), 1e-9 * scale) << bank[k];
        }
        const std::vector<double> at{1394, 2418, 3001.5};
        std::vector<std::complex<double>> out(at.size());
        inband::probes(a, at, out);
        for (std::size_t k = 0; k < at.size(); ++k) {
            EXPECT_LT(std::abs(out[k] - direct(a, at[k])), 1e-9 * scale) << at[k];
            EXPECT_LT(std::abs(inband::probe(a, at[k]) - out[k]), 1e-9 * scale) << at[k];
        }
    }
}

// Two, four and eight lanes (where the processor has them) give the same
// bits: every DFT, window power, probe and DTMF decision of a noisy pair
// sequence, narrowband and wideband.
TEST(InbandAnalyser, EveryVectorWidthComputesTheSameBits) {
    struct Trace {
        std::vector<std::complex<double>> dfts, probed;
        std::vector<double> powers, rows;
        bool operator==(const Trace&) const = default;
    };
    auto run = [](unsigned lanes, bool wideband) {
        inband::limit_vector_lanes(lanes);
        auto d = inband::new_dtmf_detector(wideband);
        std::mt19937 rng(7);
        std::normal_distribution<double> noise(0.0, 300.0);
        const double rate = wideband ? 16000 : 8000;
        std::vector<std::int16_t> x(static_cast<std::size_t>(rate));
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double t = 2 * std::numbers::pi * double(i) / rate;
            const double on = (i / std::size_t(rate / 10)) % 2 == 0 ? 6000.0 : 0.0;
            x[i] = static_cast<std::int16_t>(std::lround(on * (std::sin(852 * t) + std::sin(1477 * t)) + noise(rng)));
        }
        Trace trace;
        std::span<const std::int16_t> rest(x);
        while (!rest.empty()) {
            const auto r = inband::push_samples(d.bank, rest);
            rest = rest.subspan(r.taken);
            if (!r.hop_completed) continue;
            const auto hit = inband::detect_dtmf(d);
            inband::analyse(d.bank);
            trace.dfts.insert(trace.dfts.end(), d.bank.current.begin(), d.bank.current.end());
            trace.powers.push_back(d.bank.window_power);
            const std::vector<double> at{1394, 2954.5};
            std::vector<std::complex<double>> out(at.size());
            inband::probes(d.bank, at, out);
            trace.probed.insert(trace.probed.end(), out.begin(), out.end());
            trace.rows.push_back(hit ? hit->row + 1e4 * hit->key : -1);
        }
        inband::limit_vector_lanes(0);
        return trace;
    };
    for (const bool wideband : {false, true}) {
        const Trace two = run(2, wideband);
        EXPECT_TRUE(run(4, wideband) == two) << wideband;
        EXPECT_TRUE(run(8, wideband) == two) << wideband;
        EXPECT_TRUE(run(0, wideband) == two) << wideband;
        EXPECT_GT(std::count_if(two.rows.begin(), two.rows.end(), [](double r) { return r > 0; }), 20);
    }
}

}  // namespace
}  // namespace brenvo::media
