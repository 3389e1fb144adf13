// The bank's DFTs against the plain definition, sum of h[n] x[n] e^(-iwn):
// measurements (through the Goertzel groups of eight) and probes (through
// four decimated chains per frequency).

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "media/inband/analysis.h"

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

}  // namespace
}  // namespace brenvo::media
