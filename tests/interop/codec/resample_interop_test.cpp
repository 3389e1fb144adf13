// The resampler's filter tables as a frequency response, checked against what
// the running resampler does to tones, and the round trip 8 kHz -> 48 kHz ->
// 8 kHz against sox's very-high-quality `rate -v` as the baseline.

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "../../media/test_signals.h"
#include "media/resample.h"
#include "tools.h"

namespace brenvo::media {
namespace {

// Gain in dB of the prototype filter (every phase interleaved on the fine
// grid of L x the input rate) at `hertz`, relative to unity.
double table_gain_db(const Resampler& r, double hertz) {
    const double fine_rate = static_cast<double>(r.phases) * r.input_rate;
    std::complex<double> sum;
    for (std::uint32_t p = 0; p < r.phases; ++p) {
        for (std::uint32_t j = 0; j < r.taps; ++j) {
            const double n = static_cast<double>(r.phases) * (static_cast<double>(j) + 1 - r.taps / 2) - p;
            sum += static_cast<double>(r.coefficients[p * r.taps + j]) *
                   std::polar(1.0, -2 * std::numbers::pi * hertz * n / fine_rate);
        }
    }
    return 20 * std::log10(std::abs(sum) / (32768.0 * r.phases));
}

std::vector<std::int16_t> run(Resampler& r, const std::vector<std::int16_t>& in) {
    std::vector<std::int16_t> out(r.output_needed(in.size()));
    const auto n = resample::process(r, in, out);
    EXPECT_TRUE(n);
    out.resize(n.value_or(0));
    return out;
}

double amplitude_at(std::span<const std::int16_t> x, double hertz, double rate) {
    std::complex<double> s;
    for (std::size_t i = 0; i < x.size(); ++i) {
        s += double(x[i]) * std::polar(1.0, -2 * std::numbers::pi * hertz * double(i) / rate);
    }
    return 2 * std::abs(s) / static_cast<double>(x.size());
}

TEST(ResamplerResponse, TablesAndTheirEffect) {
    struct Case {
        std::uint32_t from, to;
        double passband_hz, stopband_hz;
        double stop_db;  // a dB or two under what the 16-bit tables reach
    };
    // The cutoff sits at 0.914 of the lower rate's Nyquist frequency.
    for (const Case c : {Case{8000, 48000, 3300, 4400, -74}, Case{48000, 8000, 3300, 4400, -59},
                         Case{16000, 48000, 6600, 8800, -68}, Case{48000, 16000, 6600, 8800, -60},
                         Case{8000, 16000, 3300, 4400, -72}}) {
        SCOPED_TRACE(fmt::format("{} -> {}", c.from, c.to));
        auto r = resample::create(c.from, c.to);
        ASSERT_TRUE(r);
        double ripple = 0;
        for (double f = 0; f <= c.passband_hz; f += 50) ripple = std::max(ripple, std::abs(table_gain_db(*r, f)));
        double leak = -300;
        const double top = static_cast<double>(r->phases) * r->input_rate / 2;
        for (double f = c.stopband_hz; f <= top; f += 50) leak = std::max(leak, table_gain_db(*r, f));
        std::printf("%u -> %u: passband ripple %.3f dB, stopband %.1f dB\n", c.from, c.to, ripple, leak);
        EXPECT_LT(ripple, 0.05);
        EXPECT_LT(leak, c.stop_db);
        EXPECT_LT(table_gain_db(*r, 0.914 * std::min(c.from, c.to) / 2), -3.0);

        // A tone inside the passband of both rates comes out at the table's gain.
        const double lower = std::min(c.from, c.to);
        for (const double f : {0.1 * lower, 0.3 * lower, 0.44 * lower}) {
            const auto in = testing::tone(f, -6, c.from, c.from);
            const auto out = run(*r, in);
            const auto settled = std::span(out).subspan(out.size() / 4, out.size() / 2);
            const double gain = 20 * std::log10(amplitude_at(settled, f, c.to) / amplitude_at(in, f, c.from));
            EXPECT_NEAR(gain, table_gain_db(*r, f), 0.02) << f;
        }
    }
}

// The round trip of band-limited tones and speech; sox's result is the
// baseline. Our filters are 16-bit and cut at 3656 Hz, so ours falls a few dB
// short of sox's double-precision filters (75.8 against 79.5 dB on the tones).
TEST(ResamplerRoundTrip, AgainstSoxRateV) {
    const auto sox = interop::tool(BRENVO_SOX);
    if (!sox) GTEST_SKIP() << "sox is not installed";
    interop::ScratchDir dir;
    std::vector<std::int16_t> tones(16000);
    for (std::size_t i = 0; i < tones.size(); ++i) {
        double v = 0;
        for (const double f : {310.0, 1020.0, 2150.0, 3300.0}) {
            v += testing::dbm0_amplitude(-12) * std::sin(2 * std::numbers::pi * f * double(i) / 8000 + f);
        }
        tones[i] = static_cast<std::int16_t>(std::lround(v));
    }
    struct Signal {
        const char* name;
        std::vector<std::int16_t> pcm;
        double bar_db;
    };
    // The speech-like signal has energy up to 4 kHz, which both cut.
    const Signal signals[] = {{"tones 310..3300 Hz", tones, 70},
                              {"speech-like", testing::speech_like(16000, 8000, 12000), 20}};
    for (const auto& s : signals) {
        SCOPED_TRACE(s.name);
        auto up = resample::create(8000, 48000);
        auto down = resample::create(48000, 8000);
        ASSERT_TRUE(up && down);
        const auto ours = run(*down, run(*up, s.pcm));

        const std::string fmt8 = "-t raw -r 8000 -c 1 -b 16 -e signed";
        const std::string fmt48 = "-t raw -r 48000 -c 1 -b 16 -e signed";
        interop::write_file(dir.file("in.raw"), interop::to_le_bytes(s.pcm));
        ASSERT_TRUE(interop::run(fmt::format("{} -D {} {} {} {} rate -v 48000", *sox, fmt8, dir.file("in.raw").string(),
                                             fmt48, dir.file("up.raw").string())));
        ASSERT_TRUE(interop::run(fmt::format("{} -D {} {} {} {} rate -v 8000", *sox, fmt48, dir.file("up.raw").string(),
                                             fmt8, dir.file("back.raw").string())));
        const auto peer = interop::from_le_bytes(interop::read_file(dir.file("back.raw")));

        const std::size_t lag_ours = testing::best_lag(s.pcm, ours, 8);
        const std::size_t lag_peer = testing::best_lag(s.pcm, peer, 8);
        EXPECT_EQ(lag_ours, 0u);  // the first output is centred on the first input
        const double snr_ours = testing::segmental_snr(s.pcm, ours, lag_ours, 160, 30.0, 800);
        const double snr_peer = testing::segmental_snr(s.pcm, peer, lag_peer, 160, 30.0, 800);
        std::printf("%s: 8k->48k->8k ours %.1f dB, sox rate -v %.1f dB\n", s.name, snr_ours, snr_peer);
        EXPECT_GT(snr_ours, s.bar_db);
        EXPECT_GT(snr_ours, snr_peer - 6);
    }
}

}  // namespace
}  // namespace brenvo::media
