// The bank's DFTs against the plain definition, sum of h[n] x[n] e^(-iwn):
// measurements (windows of four hops summed from their hops' DFTs, others
// through the Goertzel groups of eight) and probes (through decimated chains
// per frequency), every vector width against the others, and the window and
// filter tables banks of one shape share.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "media/inband/analysis.h"
#include "media/inband/dtmf.h"
#include "media/inband/fused.h"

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
        // Pairs of probes handed their turns e^(iw) rather than their
        // frequencies (as the DTMF detector hands its harmonics over): the
        // probes' own values, unturned.
        for (const auto& pair : {std::array{at[0], at[1]}, std::array{at[2], at[0]}}) {
            const std::complex<double> turns[2] = {std::polar(1.0, 2 * std::numbers::pi * pair[0] / a.rate),
                                                   std::polar(1.0, 2 * std::numbers::pi * pair[1] / a.rate)};
            const auto got = inband::probe_pair_unturned(a, turns);
            std::vector<std::complex<double>> unturned(2);
            inband::probes_unturned(a, pair, unturned);
            for (std::size_t k = 0; k < 2; ++k) {
                EXPECT_EQ(got[k], unturned[k]) << pair[k];
                EXPECT_LT(std::abs(got[k] * inband::probe_turn(a, pair[k]) - direct(a, pair[k])), 1e-9 * scale)
                    << pair[k];
            }
        }
    }
}

// Windows summed from their hops (banks of four hops a window) against the
// definition over the raw signal, for the current window and the one a hop
// earlier, while hops go by unanalysed for random stretches (so a hop's DFTs
// are worked out late, from wherever the buffer holds it, or reused from an
// earlier window) and bursts of tone alternate with exact silence, partly
// silent hops and single-sample clicks (so the silent hops left out of a sum
// must be exactly the silent ones), with every hop's energy and the window's
// running sum of them exact, and the window's samples and power as the
// window gives them; at every vector width. A bank of five hops a window, on
// the other path, keeps to the same definition.
TEST(InbandAnalyser, WindowsSummedFromTheirHopsMatchTheDefinition) {
    const std::vector<double> dtmf{697, 770, 852, 941, 1209, 1336, 1477, 1633};
    const std::vector<double> three{950, 1400, 1800};
    struct Shape {
        bool wideband;
        std::uint32_t window_ms, hop_ms;
        const std::vector<double>* frequencies;
        bool summed;  // the hop-sum path
    } shapes[] = {
        {false, 20, 5, &dtmf, true}, {true, 20, 5, &dtmf, true}, {false, 20, 5, &three, true},
        {false, 50, 10, &three, false},
    };
    // The widest vectors again after the test, however it ends.
    struct Widest {
        ~Widest() {
            inband::limit_vector_lanes(0);
            inband::allow_fused_multiply_add(true);
        }
    } widest;
    // Each width fused where the processor has fused multiply-add, and stepped as without it.
    for (const bool fused : {true, false}) {
        for (const unsigned lanes : {2u, 4u, 0u}) {
            for (const auto& s : shapes) {
                inband::limit_vector_lanes(lanes);
                inband::allow_fused_multiply_add(fused);
                SCOPED_TRACE(::testing::Message() << "lanes " << lanes << (fused ? "" : " unfused") << ": " << s.wideband
                                                  << " " << s.window_ms << "/" << s.hop_ms << " " << s.frequencies->size());
                auto a = inband::new_bank(s.wideband, s.window_ms, s.hop_ms, *s.frequencies);
                EXPECT_EQ(a.tables->block_hops != 0, s.summed);
                const double rate = a.rate;
                std::mt19937 rng(21);
                std::uniform_real_distribution<double> unit(0.0, 1.0);
                // Bursts and silences of random lengths, not whole hops.
                std::vector<std::int16_t> x;
                while (x.size() < 150 * a.hop) {
                    const std::size_t on = std::size_t(unit(rng) * 5 * double(a.hop)) + 1;
                    const double f1 = 600 + 1200 * unit(rng), f2 = 600 + 1200 * unit(rng), level = 20000 * unit(rng);
                    for (std::size_t i = 0; i < on; ++i) {
                        const double t = 2 * std::numbers::pi * double(x.size()) / rate;
                        const double v = level * 0.5 * (std::sin(f1 * t) + std::sin(f2 * t));
                        x.push_back(static_cast<std::int16_t>(std::lround(v)));
                    }
                    const std::size_t off = std::size_t(unit(rng) * 7 * double(a.hop));
                    x.resize(x.size() + off, 0);
                    if (unit(rng) < 0.3) x.push_back(static_cast<std::int16_t>(unit(rng) < 0.5 ? 1 : -32768));
                    // Full-scale neighbours: their squares sum to 2^31.
                    if (unit(rng) < 0.2) x.insert(x.end(), 2, std::int16_t{-32768});
                }
                const auto definition = [&](std::size_t end, double hertz) {
                    std::complex<double> sum;
                    const auto& h = a.tables->hann;
                    for (std::size_t n = 0; n < a.window; ++n) {
                        const std::ptrdiff_t i = std::ptrdiff_t(end) - std::ptrdiff_t(a.window) + std::ptrdiff_t(n);
                        const double v = i < 0 ? 0.0 : double(x[std::size_t(i)]);
                        sum += h[n] * v * std::polar(1.0, -2 * std::numbers::pi * hertz * double(n) / rate);
                    }
                    return sum;
                };
                const double scale = 32768.0 * double(a.window);
                std::size_t analysed = 0, skip = 0;
                for (std::size_t at = 0; at + a.hop <= x.size(); at += a.hop) {
                    ASSERT_TRUE(inband::push_samples(a, std::span(x).subspan(at, a.hop)).hop_completed);
                    std::int64_t energy = 0;
                    for (std::size_t i = at; i < at + a.hop; ++i) energy += std::int64_t{x[i]} * x[i];
                    const std::size_t newest = (a.energy_slot + a.hop_energies.size() - 1) % a.hop_energies.size();
                    ASSERT_EQ(a.hop_energies[newest], energy) << "hop " << a.hops;
                    // The running sum the decisions read stays the window's energy.
                    std::int64_t window_energy = 0;
                    for (std::size_t i = at + a.hop > a.window ? at + a.hop - a.window : 0; i < at + a.hop; ++i) {
                        window_energy += std::int64_t{x[i]} * x[i];
                    }
                    ASSERT_EQ(a.window_energy, window_energy) << "hop " << a.hops;
                    if (skip > 0) {
                        --skip;
                        continue;
                    }
                    skip = unit(rng) < 0.4 ? std::size_t(unit(rng) * 6) : 0;
                    inband::analyse(a);
                    ++analysed;
                    const std::size_t end = at + a.hop;
                    for (std::size_t k = 0; k < s.frequencies->size(); ++k) {
                        const double f = (*s.frequencies)[k];
                        ASSERT_LT(std::abs(a.current[k] - definition(end, f)), 1e-9 * scale)
                            << "hop " << a.hops << " " << f;
                        if (a.hops >= 2) {
                            ASSERT_TRUE(a.previous_valid);
                            ASSERT_LT(std::abs(a.previous[k] - definition(end - a.hop, f)), 1e-9 * scale)
                                << "hop " << a.hops << " " << f;
                        }
                    }
                    // The windowed samples are one product each. Their power has the bits of one
                    // fixed order on every path and width: sixteen sums, sample n's square into sum
                    // n mod 16, then the sums four by four.
                    double sums[16] = {};
                    for (std::size_t n = 0; n < a.window; ++n) {
                        const std::ptrdiff_t i = std::ptrdiff_t(end) - std::ptrdiff_t(a.window) + std::ptrdiff_t(n);
                        const double y = a.tables->hann[n] * (i < 0 ? 0.0 : double(x[std::size_t(i)]));
                        ASSERT_EQ(a.windowed[n], y) << "hop " << a.hops << " sample " << n;
                        sums[n % 16] = n < 16 ? y * y : sums[n % 16] + y * y;
                    }
                    double phase[4];
                    for (std::size_t r = 0; r < 4; ++r) phase[r] = (sums[r] + sums[r + 4]) + (sums[r + 8] + sums[r + 12]);
                    const double power = ((phase[0] + phase[1]) + (phase[2] + phase[3])) / a.hann_energy;
                    ASSERT_EQ(a.window_power, power) << "hop " << a.hops;
                }
                EXPECT_GT(analysed, 60u);
            }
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
    // Fused where the processor has fused multiply-add, and stepped as without it.
    struct Fused {
        ~Fused() { inband::allow_fused_multiply_add(true); }
    } fused_again;
    for (const bool fused : {true, false}) {
        inband::allow_fused_multiply_add(fused);
        for (const bool wideband : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (fused ? "fused " : "unfused ") << wideband);
            const Trace two = run(2, wideband);
            EXPECT_TRUE(run(4, wideband) == two);
            EXPECT_TRUE(run(8, wideband) == two);
            EXPECT_TRUE(run(0, wideband) == two);
            EXPECT_GT(std::count_if(two.rows.begin(), two.rows.end(), [](double r) { return r > 0; }), 20);
        }
    }
}

// Banks of one shape share one set of tables, other shapes get their own, and
// detectors sharing tables keep their own signal: two detectors fed different
// keys hop by hop, interleaved, each hear only theirs.
TEST(InbandAnalyser, BanksOfOneShareTheirTables) {
    const std::vector<double> dtmf{697, 770, 852, 941, 1209, 1336, 1477, 1633};
    const std::vector<double> other{697, 770, 852, 941, 1209, 1336, 1477, 1634};
    struct Shape {
        bool wideband;
        std::uint32_t window_ms, hop_ms;
        const std::vector<double>* frequencies;
        bool shares;  // with the narrowband 20/5 ms DTMF bank
    } shapes[] = {
        {false, 20, 5, &dtmf, true},   {true, 20, 5, &dtmf, false}, {false, 20, 10, &dtmf, false},
        {false, 40, 5, &dtmf, false},  {false, 20, 5, &other, false},
    };
    const auto reference = inband::new_bank(false, 20, 5, dtmf);
    for (const auto& s : shapes) {
        const auto bank = inband::new_bank(s.wideband, s.window_ms, s.hop_ms, *s.frequencies);
        EXPECT_EQ(bank.tables == reference.tables, s.shares) << s.wideband << " " << s.window_ms << "/" << s.hop_ms;
        ASSERT_EQ(bank.tables->hann.size(), bank.window);
        EXPECT_EQ(bank.tables->frequencies.size(), s.frequencies->size());
        for (std::size_t n = 0; n < bank.window; n += 7) {
            EXPECT_DOUBLE_EQ(bank.tables->hann[n], 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(n) / double(bank.window)));
        }
        EXPECT_EQ(bank.tables->frequencies.back().frequency, s.frequencies->back());
    }
    EXPECT_EQ(inband::new_dtmf_detector(false).bank.tables, reference.tables);

    auto five = inband::new_dtmf_detector(false), nine = inband::new_dtmf_detector(false);
    ASSERT_EQ(five.bank.tables, nine.bank.tables);
    auto pair = [](double row, double column) {
        std::vector<std::int16_t> x(8000 / 5);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double t = 2 * std::numbers::pi * double(i) / 8000;
            x[i] = static_cast<std::int16_t>(std::lround(5000 * (std::sin(row * t) + std::sin(column * t))));
        }
        return x;
    };
    const auto x5 = pair(770, 1336), x9 = pair(852, 1477);
    std::size_t heard5 = 0, heard9 = 0;
    for (std::size_t at = 0; at < x5.size(); at += 40) {
        for (auto* d : {&five, &nine}) {
            const auto& x = d == &five ? x5 : x9;
            const auto r = inband::push_samples(d->bank, std::span(x).subspan(at, 40));
            ASSERT_TRUE(r.hop_completed);
            if (const auto hit = inband::detect_dtmf(*d)) {
                EXPECT_EQ(hit->key, d == &five ? 5 : 9);
                ++(d == &five ? heard5 : heard9);
            }
        }
    }
    EXPECT_GT(heard5, 30u);
    EXPECT_EQ(heard5, heard9);
}

// Detectors made on several threads at once all find the one set of tables.
TEST(InbandAnalyser, TablesAreSharedAcrossThreads) {
    const std::vector<double> bands{913.8, 1370.6, 1776.7, 985.2, 1428.5};
    std::vector<std::shared_ptr<const InbandTables>> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] { seen[i] = inband::new_bank(true, 25, 5, bands).tables; });
    }
    for (auto& t : threads) t.join();
    for (const auto& t : seen) EXPECT_EQ(t, seen[0]);
}

}  // namespace
}  // namespace brenvo::media
