// The DTMF detector against its plain reading over the peers' signals:
// spandsp's generator at every level and twist the detection tests use and
// its two-tone generator off nominal, digit cadences made by `sox synth`, and
// espeak-ng's speech (where no digit may be heard). Every hop's decision, the
// measured frequencies and the digits with their edge times agree.

#include <spandsp.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../media/inband/dtmf_oracle.h"
#include "tools.h"

namespace brenvo::media {
namespace {

// One deleter with an overload per spandsp type, so the same name serves every unique_ptr here and
// the pointer's type picks the matching free function.
struct Free {
    void operator()(dtmf_tx_state_t* s) const { dtmf_tx_free(s); }
    void operator()(tone_gen_state_t* s) const { tone_gen_free(s); }
    void operator()(tone_gen_descriptor_t* s) const { tone_gen_descriptor_free(s); }
};

// The position of a character is its key code: 10 is '*', 11 is '#', 12 is 'A'. The same string is
// fed to spandsp as the digits to send, so its order must not change.
const std::string kAllKeys = "0123456789*#ABCD";

// Indexes without a bounds check, so each digit's key must lie in 0 to 15.
std::string keys(const std::vector<oracle::Digit>& digits) {
    std::string out;
    for (const auto& d : digits) out += kAllKeys[d.key];
    return out;
}

TEST(DtmfOracleSpandsp, GeneratorLevelsAndTwists) {
    // The first number is the row tone's level, the second how far the column tone lies above it:
    // {-10, -7} is a row at -10 dBm0 and a column at -17.
    const std::pair<int, int> cases[] = {{-4, 0},  {-10, 0}, {-20, 0},  {-26, 2},  {-10, 3},  {-10, -7},
                                         {-10, 6}, {-4, -10}, {-36, 0}, {-30, 0},  {-32, 0},  {-10, 4},
                                         {-10, -8}, {-10, 5}, {-33, 0}, {-16, -9}, {-24, 3}};
    for (const auto& [level, twist] : cases) {
        for (const auto& [on, off] : {std::pair{70, 60}, std::pair{40, 30}, std::pair{25, 25}}) {
            std::unique_ptr<dtmf_tx_state_t, Free> tx(dtmf_tx_init(nullptr));
            dtmf_tx_set_level(tx.get(), level, twist);
            dtmf_tx_set_timing(tx.get(), on, off);
            dtmf_tx_put(tx.get(), kAllKeys.c_str(), static_cast<int>(kAllKeys.size()));
            std::vector<std::int16_t> x;
            std::int16_t block[160];
            // A count below 160 comes with the end of the queued digits, so only n samples are
            // kept; zero ends the loop.
            for (int n; (n = dtmf_tx(tx.get(), block, 160)) > 0;) x.insert(x.end(), block, block + n);
            // 100 ms of silence at 8 kHz, so that the last digit has an end to be detected.
            x.resize(x.size() + 800, 0);
            const auto c = oracle::compare_dtmf(x);
            EXPECT_EQ(c.mismatch, "") << level << " dBm0, twist " << twist << ", " << on << "/" << off << " ms";
            // Only this plain case must yield all sixteen keys. The others require agreement
            // alone, whichever digits are accepted.
            if (on == 70 && level == -10 && twist == 0) {
                EXPECT_EQ(keys(c.digits), kAllKeys);
            }
        }
    }
}

TEST(DtmfOracleSpandsp, OffNominalPairs) {
    std::vector<std::int16_t> x;
    // Rows run from 676 to 718 in steps of 3, fifteen of them, which with seven columns gives 105
    // pairs.
    for (int row = 676; row <= 720; row += 3) {
        for (int column : {1173, 1185, 1200, 1209, 1218, 1233, 1245}) {
            std::unique_ptr<tone_gen_descriptor_t, Free> desc(
                tone_gen_descriptor_init(nullptr, row, -12, column, -11, 80, 60, 0, 0, 0));
            std::unique_ptr<tone_gen_state_t, Free> gen(tone_gen_init(nullptr, desc.get()));
            // 1120 samples are 140 ms, exactly one cycle of 80 ms tone and 60 ms silence, so each
            // pair ends in a gap before the next begins.
            std::vector<std::int16_t> part(8000 * 14 / 100);
            ASSERT_EQ(tone_gen(gen.get(), part.data(), static_cast<int>(part.size())), static_cast<int>(part.size()));
            x.insert(x.end(), part.begin(), part.end());
        }
    }
    // All pairs form one signal, so detector state carries over from one pair to the next.
    const auto c = oracle::compare_dtmf(x);
    EXPECT_EQ(c.mismatch, "");
    // Guards against two readings that agree only because neither hears anything.
    EXPECT_GT(c.digits.size(), 20U);
}

// sox applies format options to the file named after them, so this must stand directly before the
// output path.
constexpr const char* kRaw = "-r 8000 -c 1 -b 16 -e signed -t raw";

TEST(DtmfOracleSox, Cadences) {
    const auto sox = interop::tool(BRENVO_SOX);
    if (!sox) GTEST_SKIP() << "sox is not installed";
    interop::ScratchDir dir;
    struct Case {
        double row, column, seconds, volume;
        const char* tail;
    } cases[] = {
        {697, 1209, 0.07, 0.1, "pad 0 0.06 repeat 5"}, {941, 1633, 0.04, 0.2, "pad 0 0.03 repeat 9"},
        {852, 1477, 0.03, 0.05, "pad 0 0.02 repeat 9"}, {770, 1336, 0.2, 0.5, "pad 0.01 0.1 repeat 2"},
        {697, 1633, 0.05, 0.01, "pad 0 0.05 repeat 5"}, {941, 1336, 0.5, 0.1, "tremolo 20 60"},
    };
    for (const auto& c : cases) {
        const auto path = dir.file("cadence.raw").string();
        // Each sine fills one of two channels and remix sums them into the pair. -D turns dither
        // off, so no noise is added to the samples.
        ASSERT_TRUE(interop::run(fmt::format("{} -D -r 8000 -c 2 -n {} {} synth {} sine {} sine {} remix 1,2 vol {} {}",
                                             *sox, kRaw, path, c.seconds, c.row, c.column, c.volume, c.tail)));
        const auto x = interop::from_le_bytes(interop::read_file(path));
        ASSERT_FALSE(x.empty());
        const auto r = oracle::compare_dtmf(x);
        EXPECT_EQ(r.mismatch, "") << c.row << " + " << c.column << " " << c.tail;
    }
}

TEST(DtmfOracleEspeak, SpeechTalkOff) {
    const auto sox = interop::tool(BRENVO_SOX);
    const auto espeak = interop::tool(BRENVO_ESPEAK);
    if (!sox || !espeak) GTEST_SKIP() << "sox or espeak-ng is not installed";
    interop::ScratchDir dir;
    const char* texts[] = {
        "Hello, you have reached the voicemail of extension four five six. Please leave a message after the tone.",
        "She sells sea shells by the sea shore; the shells she sells are surely sea shells.",
        "Nine one one, what is your emergency? Stay on the line.",
    };
    const char* voices[] = {"en", "en+f3", "de"};
    std::size_t hops = 0;
    for (const char* text : texts) {
        for (const char* voice : voices) {
            const auto wav = dir.file("speech.wav").string();
            const auto raw = dir.file("speech.raw").string();
            ASSERT_TRUE(interop::run(fmt::format("{} -v {} -s 170 -w {} \"{}\"", *espeak, voice, wav, text)));
            // About +12 dB and -10 dB around the original level, from a single synthesis.
            for (const char* gain : {"vol 1", "vol 4", "vol 0.3"}) {
                ASSERT_TRUE(interop::run(fmt::format("{} -D {} {} {} {}", *sox, wav, kRaw, raw, gain)));
                const auto x = interop::from_le_bytes(interop::read_file(raw));
                const auto r = oracle::compare_dtmf(x);
                EXPECT_EQ(r.mismatch, "") << voice << " " << gain << ": " << text;
                // Agreement is not enough here, since both readings could hear the same false
                // digit.
                EXPECT_EQ(keys(r.digits), "") << voice << " " << gain << ": " << text;
                hops += r.hops;
            }
        }
    }
    // Summed over 27 signals, this shows that enough speech was really compared.
    EXPECT_GT(hops, 5000U);
}

}  // namespace
}  // namespace brenvo::media
