// DTMF against spandsp: its generators' digits (levels, twist, off-nominal
// frequencies) through this library's detector, and this library's generator
// through spandsp's receiver.

#include <spandsp.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/inband/dtmf.h"
#include "media/tone.h"

namespace brenvo::media {
namespace {

char key_char(std::uint8_t key) { return "0123456789*#ABCD"[key]; }

struct TxFree {
    void operator()(dtmf_tx_state_t* s) const { dtmf_tx_free(s); }
    void operator()(dtmf_rx_state_t* s) const { dtmf_rx_free(s); }
    void operator()(tone_gen_state_t* s) const { tone_gen_free(s); }
    void operator()(tone_gen_descriptor_t* s) const { tone_gen_descriptor_free(s); }
};

// Digits as a simple receiver would report them: a key seen on at least four
// hops in a row (20 ms), ended by a hop without it.
std::string detect_digits(std::span<const std::int16_t> x) {
    auto d = inband::new_dtmf_detector(false);
    std::string digits;
    std::optional<std::uint8_t> key;
    int run = 0;
    auto close = [&] {
        if (key && run >= 4) digits += key_char(*key);
        key.reset();
        run = 0;
    };
    while (!x.empty()) {
        const auto r = inband::push_samples(d.bank, x);
        x = x.subspan(r.taken);
        if (!r.hop_completed) continue;
        const auto hit = inband::detect_dtmf(d);
        if (!hit || !inband::dtmf_consistent(d, *hit) || (key && *key != hit->key)) close();
        inband::track_dtmf(d, hit);
        if (hit) {
            key = hit->key;
            ++run;
        }
    }
    close();
    return digits;
}

std::vector<std::int16_t> spandsp_digits(const std::string& digits, int level, int twist) {
    std::unique_ptr<dtmf_tx_state_t, TxFree> tx(dtmf_tx_init(nullptr));
    dtmf_tx_set_level(tx.get(), level, twist);
    dtmf_tx_set_timing(tx.get(), 70, 60);
    dtmf_tx_put(tx.get(), digits.c_str(), static_cast<int>(digits.size()));
    std::vector<std::int16_t> out;
    std::int16_t block[160];
    for (int n; (n = dtmf_tx(tx.get(), block, 160)) > 0;) out.insert(out.end(), block, block + n);
    out.resize(out.size() + 800, 0);
    return out;
}

const std::string kAllKeys = "0123456789*#ABCD";

// spandsp puts the row tone at `level` dBm0 and the column tone `twist` dB above it.
TEST(DtmfSpandsp, SpandspGeneratorThroughOurDetector) {
    struct Case {
        int level, twist;
        bool accepted;
    } cases[] = {
        {-4, 0, true},   {-10, 0, true},  {-20, 0, true},  {-26, 2, true},
        {-10, 3, true},  {-10, -7, true}, {-10, 6, false}, {-4, -10, false},
        {-36, 0, false},
    };
    for (const auto& c : cases) {
        const auto digits = detect_digits(spandsp_digits(kAllKeys, c.level, c.twist));
        EXPECT_EQ(digits, c.accepted ? kAllKeys : "") << c.level << " dBm0, twist " << c.twist;
    }
}

// Off-nominal pairs from spandsp's two-tone generator (whole hertz): about 2 %
// off is a digit, 3 % off is not.
TEST(DtmfSpandsp, OffNominalFrequencies) {
    struct Case {
        int row, column;
        const char* expected;
    } cases[] = {
        {697, 1209, "1"}, {711, 1233, "1"}, {683, 1185, "1"}, {923, 1602, "D"}, {958, 1665, "D"},
        {718, 1209, ""},  {697, 1245, ""},  {676, 1173, ""},  {913, 1633, ""},
    };
    for (const auto& c : cases) {
        std::unique_ptr<tone_gen_descriptor_t, TxFree> desc(
            tone_gen_descriptor_init(nullptr, c.row, -12, c.column, -11, 80, 60, 0, 0, 0));
        std::unique_ptr<tone_gen_state_t, TxFree> gen(tone_gen_init(nullptr, desc.get()));
        std::vector<std::int16_t> x(8000 * 14 / 100);
        ASSERT_EQ(tone_gen(gen.get(), x.data(), static_cast<int>(x.size())), static_cast<int>(x.size()));
        EXPECT_EQ(detect_digits(x), c.expected) << c.row << " + " << c.column;
    }
}

TEST(DtmfSpandsp, OurGeneratorThroughSpandspReceiver) {
    struct Case {
        double row_dbm0, column_dbm0;
    } cases[] = {{-5, -5}, {-12, -10}, {-20, -22}, {-26, -24}};
    for (const auto& c : cases) {
        auto gen = dtmf::new_generator(8000);
        std::vector<std::int16_t> x;
        for (std::uint8_t key = 0; key < 16; ++key) {
            ASSERT_TRUE(dtmf::start_tone(gen, key, c.row_dbm0, c.column_dbm0, 8 * 60, 8 * 60));
            std::vector<std::int16_t> digit(8 * 120);
            ASSERT_EQ(dtmf::render(gen, digit), digit.size());
            x.insert(x.end(), digit.begin(), digit.end());
        }
        std::unique_ptr<dtmf_rx_state_t, TxFree> rx(dtmf_rx_init(nullptr, nullptr, nullptr));
        dtmf_rx(rx.get(), x.data(), static_cast<int>(x.size()));
        char got[64] = {};
        const auto n = dtmf_rx_get(rx.get(), got, 63);
        EXPECT_EQ(std::string(got, n), kAllKeys) << c.row_dbm0 << " / " << c.column_dbm0;
        // And our own detector agrees on the same signal.
        EXPECT_EQ(detect_digits(x), kAllKeys);
    }
}

}  // namespace
}  // namespace brenvo::media
