// G.711 against spandsp's encoder/decoder and against sox, over every 16-bit
// input and every code.

#include <spandsp.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "media/g711.h"
#include "tools.h"

namespace brenvo::media::g711 {
namespace {

// Holds G.711 coding to two outside implementations by trying each possible input: 65536 samples
// and 256 codes. every_sample supplies the samples in ascending order, so sample x sits at index x
// + 32768, and the tests look up block results by that offset. The spandsp tests compare both
// libraries in process, one law each. The sox test sends raw files through a scratch directory for
// both laws, and is skipped where sox is absent.
std::vector<std::int16_t> every_sample() {
    std::vector<std::int16_t> all;
    // The counter is an int because a 16-bit one could never exceed 32767, so the loop would not
    // end.
    for (int x = -32768; x <= 32767; ++x) all.push_back(static_cast<std::int16_t>(x));
    return all;
}

// Both the single-sample rule and the block encoder, for every input.
TEST(G711Spandsp, MuLawEveryInputAndCode) {
    const auto all = every_sample();
    std::vector<std::uint8_t> block(all.size());
    // One code per sample must come back before the loop below indexes the block by sample value.
    ASSERT_EQ(encode(Law::MuLaw, all, block), all.size());
    for (int x = -32768; x <= 32767; ++x) {
        // ASSERT stops at the first wrong sample; a broken rule would otherwise print up to 65536
        // failures.
        ASSERT_EQ(encode_sample(Law::MuLaw, static_cast<std::int16_t>(x)), linear_to_ulaw(x)) << x;
        ASSERT_EQ(block[static_cast<std::size_t>(x + 32768)], linear_to_ulaw(x)) << x;
    }
    for (int b = 0; b < 256; ++b) {
        ASSERT_EQ(decode_sample(Law::MuLaw, static_cast<std::uint8_t>(b)), ulaw_to_linear(static_cast<std::uint8_t>(b)));
    }
}

// A-law takes a negative sample's magnitude as -x - 1, like spandsp and G.191.
TEST(G711Spandsp, ALawEveryInputAndCode) {
    const auto all = every_sample();
    std::vector<std::uint8_t> block(all.size());
    ASSERT_EQ(encode(Law::ALaw, all, block), all.size());
    for (int x = -32768; x <= 32767; ++x) {
        ASSERT_EQ(encode_sample(Law::ALaw, static_cast<std::int16_t>(x)), linear_to_alaw(x)) << x;
        ASSERT_EQ(block[static_cast<std::size_t>(x + 32768)], linear_to_alaw(x)) << x;
    }
    for (int b = 0; b < 256; ++b) {
        ASSERT_EQ(decode_sample(Law::ALaw, static_cast<std::uint8_t>(b)), alaw_to_linear(static_cast<std::uint8_t>(b)));
    }
}

// sox first rounds to 14 bits (mu-law) or 13 bits (A-law) with its own
// clipping; the expected codes model that reduction and then use this
// library's encoder on the result.
TEST(G711Sox, EncodeEveryInputDecodeEveryCode) {
    const auto sox = interop::tool(BRENVO_SOX);
    if (!sox) GTEST_SKIP() << "sox is not installed";
    interop::ScratchDir dir;
    const auto all = every_sample();
    interop::write_file(dir.file("all.raw"), interop::to_le_bytes(all));
    std::vector<std::uint8_t> codes(256);
    for (int b = 0; b < 256; ++b) codes[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(b);
    interop::write_file(dir.file("codes.raw"), codes);

    // bits_dropped is 16 less the width sox rounds to: 16 - 14 = 2 for mu-law and 16 - 13 = 3 for
    // A-law.
    struct Case {
        Law law;
        const char* encoding;
        int bits_dropped;
    };
    for (const Case c : {Case{Law::MuLaw, "mu-law", 2}, Case{Law::ALaw, "a-law", 3}}) {
        SCOPED_TRACE(c.encoding);
        // Raw files carry no header, so this format is given for input and output alike; -L
        // matches to_le_bytes and from_le_bytes. The -D in the commands turns dithering off, since
        // its random noise would change codes.
        const std::string in = "-t raw -r 8000 -c 1 -L";
        ASSERT_TRUE(interop::run(fmt::format("{} -D {} -e signed -b 16 {} {} -e {} {}", *sox, in,
                                             dir.file("all.raw").string(), in, c.encoding,
                                             dir.file("enc.raw").string())));
        const auto encoded = interop::read_file(dir.file("enc.raw"));
        ASSERT_EQ(encoded.size(), all.size());
        for (int x = -32768; x <= 32767; ++x) {
            // Adds half a step, then shifts down, so ties go upward. With 2 bits dropped, x = 5
            // gives 7 >> 2 = 1 and y = 4, while x = 6 gives 8 >> 2 = 2 and y = 8.
            const int reduced = (x + (1 << (c.bits_dropped - 1))) >> c.bits_dropped;
            // Rounding can pass the top: 32767 becomes 8192 << 2 = 32768, which the cast to 16
            // bits would turn into -32768 without this limit.
            const int y = std::min(reduced << c.bits_dropped, 32767);
            ASSERT_EQ(encoded[static_cast<std::size_t>(x + 32768)], encode_sample(c.law, static_cast<std::int16_t>(y)))
                << x;
        }

        ASSERT_TRUE(interop::run(fmt::format("{} -D {} -e {} {} {} -e signed -b 16 {}", *sox, in, c.encoding,
                                             dir.file("codes.raw").string(), in, dir.file("dec.raw").string())));
        const auto decoded = interop::from_le_bytes(interop::read_file(dir.file("dec.raw")));
        ASSERT_EQ(decoded.size(), 256u);
        for (int b = 0; b < 256; ++b) {
            EXPECT_EQ(decoded[static_cast<std::size_t>(b)], decode_sample(c.law, static_cast<std::uint8_t>(b))) << b;
        }
    }
}

}  // namespace
}  // namespace brenvo::media::g711
