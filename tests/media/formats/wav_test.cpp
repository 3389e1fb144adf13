// WAV/RF64 headers, read back by an independent chunk walker (EBU Tech 3306
// layout), by soxi and by python3's wave module.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "media/formats/wav.h"
#include "recording_tools.h"

namespace brenvo::media {
namespace {

// Reads an n-byte little-endian integer, with n at most 8 and at + n within the span. Bytes 48 00
// 00 00 (hex) give 72.
std::uint64_t le(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
    return v;
}

// Chunk ids have no terminating NUL, so the length 4 is passed explicitly.
std::string id(std::span<const std::uint8_t> b, std::size_t at) { return {reinterpret_cast<const char*>(&b[at]), 4}; }

// What a reader makes of a header: walks the chunks after the form type and,
// for RF64, takes the 64-bit sizes from ds64 where the 32-bit ones say -1.
struct Parsed {
    std::string form;
    // sample_count stays 0 unless a ds64 chunk is met.
    std::uint64_t riff_size = 0, data_size = 0, sample_count = 0;
    std::uint16_t format = 0, channels = 0, block_align = 0, bits = 0;
    std::uint32_t rate = 0, byte_rate = 0;
    std::size_t data_offset = 0;
    std::vector<std::uint8_t> junk;
};

// Needs at least 12 bytes. Gives nullopt for a wrong form type, an unusable ds64 or a header with
// no data chunk.
std::optional<Parsed> parse(std::span<const std::uint8_t> b) {
    Parsed p;
    p.form = id(b, 0);
    if ((p.form != "RIFF" && p.form != "RF64") || id(b, 8) != "WAVE") return std::nullopt;
    p.riff_size = le(b, 4, 4);
    // The first chunk follows the form id, the 32-bit size and "WAVE", 4 bytes each.
    std::size_t at = 12;
    std::optional<std::uint64_t> ds64_data;
    while (at + 8 <= b.size()) {
        const auto chunk = id(b, at);
        const std::uint64_t size = le(b, at + 4, 4);
        const std::size_t body = at + 8;
        if (chunk == "ds64") {
            // The fixed part of ds64 is 8 + 8 + 8 + 4 = 28 bytes: RIFF size, data size, sample
            // count and table length.
            if (size < 28) return std::nullopt;
            p.riff_size = le(b, body, 8);
            ds64_data = le(b, body + 8, 8);
            p.sample_count = le(b, body + 16, 8);
            // A table of further chunk sizes is not read here, so its length has to be 0.
            if (le(b, body + 24, 4) != 0) return std::nullopt;
        } else if (chunk == "JUNK") {
            p.junk.assign(b.begin() + static_cast<std::ptrdiff_t>(body),
                          b.begin() + static_cast<std::ptrdiff_t>(body + size));
        } else if (chunk == "fmt ") {
            p.format = static_cast<std::uint16_t>(le(b, body, 2));
            p.channels = static_cast<std::uint16_t>(le(b, body + 2, 2));
            p.rate = static_cast<std::uint32_t>(le(b, body + 4, 4));
            p.byte_rate = static_cast<std::uint32_t>(le(b, body + 8, 4));
            p.block_align = static_cast<std::uint16_t>(le(b, body + 12, 2));
            p.bits = static_cast<std::uint16_t>(le(b, body + 14, 2));
        } else if (chunk == "data") {
            // The 64-bit size replaces only the 0xFFFFFFFF marker, and only if ds64 came before
            // data.
            p.data_size = (p.form == "RF64" && size == 0xFFFFFFFFu && ds64_data) ? *ds64_data : size;
            p.data_offset = body;
            // The walk ends at data without looking for the payload, so a bare header parses even
            // when it announces terabytes.
            return p;
        }
        // Chunks start on even offsets: a body of 5 bytes is followed by one pad byte, so the walk
        // moves on by 6.
        at = body + static_cast<std::size_t>(size) + (size & 1);
    }
    return std::nullopt;
}

// The header is 80 bytes: 12 for the form, 36 for JUNK or ds64, 24 for fmt and 8 for the data
// chunk's head. The RIFF size leaves out the first 8, giving data + 72. With 4294967222 data bytes
// that is 4294967294 and still RIFF; one byte more reaches 0xFFFFFFFF, the RF64 marker itself, so
// the form changes there. For the largest data size the sum would wrap to 71, and the expected
// value stays at the maximum instead.
TEST(WavHeader, FieldsOfBothForms) {
    struct Case {
        std::uint32_t rate;
        ChannelLayout layout;
        std::uint64_t data;
        const char* form;
        // The raw 32-bit field at offset 4, while riff_size is the value after ds64 has been
        // applied.
        std::uint32_t riff32;
        std::uint64_t riff_size;
        std::uint64_t samples;  // ds64 sample count (0 in the RIFF form)
    } cases[] = {
        {8000, ChannelLayout::Mono, 0, "RIFF", 72, 72, 0},
        {48000, ChannelLayout::Stereo, 1000, "RIFF", 1072, 1072, 0},
        {16000, ChannelLayout::Mono, 4294967222u, "RIFF", 4294967294u, 4294967294u, 0},
        {16000, ChannelLayout::Mono, 4294967223u, "RF64", 0xFFFFFFFFu, 4294967295u, 4294967223u / 2},
        {16000, ChannelLayout::Stereo, 4294967224u, "RF64", 0xFFFFFFFFu, 4294967296u, 4294967224u / 4},
        {8000, ChannelLayout::Stereo, 1ull << 40, "RF64", 0xFFFFFFFFu, (1ull << 40) + 72, (1ull << 40) / 4},
        {8000, ChannelLayout::Mono, ~0ull, "RF64", 0xFFFFFFFFu, ~0ull, ~0ull / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.data << " bytes, " << int(channel_count(c.layout)) << " ch");
        const auto h = wav::header(c.rate, c.layout, c.data);
        ASSERT_TRUE(h);
        const auto p = parse(*h);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->form, c.form);
        EXPECT_EQ(le(*h, 4, 4), c.riff32);
        EXPECT_EQ(p->riff_size, c.riff_size);
        EXPECT_EQ(p->data_size, c.data);
        EXPECT_EQ(p->data_offset, wav::kHeaderBytes);
        EXPECT_EQ(p->sample_count, c.samples);
        EXPECT_EQ(p->format, 1);
        EXPECT_EQ(p->channels, channel_count(c.layout));
        EXPECT_EQ(p->rate, c.rate);
        EXPECT_EQ(p->block_align, 2 * channel_count(c.layout));
        // At 48000 Hz stereo this is 48000 * 4 = 192000.
        EXPECT_EQ(p->byte_rate, c.rate * p->block_align);
        EXPECT_EQ(p->bits, 16);
        // Same chunk layout in both forms, so the header can be rewritten in place.
        EXPECT_EQ(id(*h, 12), std::string(c.form) == "RF64" ? "ds64" : "JUNK");
        EXPECT_EQ(le(*h, 16, 4), 28u);
        if (std::string(c.form) == "RIFF") {
            EXPECT_EQ(p->junk, std::vector<std::uint8_t>(28, 0));
            // Offset 76 is the data chunk's 32-bit size, the last field before the samples.
            EXPECT_EQ(le(*h, 76, 4), c.data);
        } else {
            EXPECT_EQ(le(*h, 76, 4), 0xFFFFFFFFu);
        }
    }
}

// The byte rate is rate * 2 * channels and must fit 32 bits. Mono at 0x7FFFFFFF gives 0xFFFFFFFE,
// and one hertz more gives 2^32. Stereo reaches the same limit at half that rate. A rate of 0 is
// refused as well.
TEST(WavHeader, RefusesRatesWithoutA32BitByteRate) {
    struct Case {
        std::uint32_t rate;
        ChannelLayout layout;
        bool accepted;
    } cases[] = {
        {0, ChannelLayout::Mono, false},
        {0x7FFFFFFFu, ChannelLayout::Mono, true},
        {0x80000000u, ChannelLayout::Mono, false},
        {0x3FFFFFFFu, ChannelLayout::Stereo, true},
        {0x40000000u, ChannelLayout::Stereo, false},
    };
    for (const auto& c : cases) {
        const auto h = wav::header(c.rate, c.layout, 0);
        EXPECT_EQ(h.has_value(), c.accepted) << c.rate;
        if (!h) {
            // The error carries the refused rate back to the caller.
            EXPECT_EQ(h.error().hertz, c.rate);
        }
    }
}

// Builds a complete 16-bit file in memory and leaves the interleaved samples in `samples` for the
// caller to compare. The rate must be one that wav::header accepts, as the result is used
// unchecked.
std::vector<std::uint8_t> wav_file(std::uint32_t rate, ChannelLayout layout, std::size_t frames,
                                   std::vector<std::int16_t>& samples) {
    const std::size_t channels = channel_count(layout);
    samples.resize(frames * channels);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // In stereo the factor is 1 for even indexes and 2 for odd ones, so the two channels carry
        // different signals. The peak of 9000 stays well inside 16 bits.
        samples[i] = static_cast<std::int16_t>(std::lround(9000 * std::sin(0.01 * static_cast<double>(i * (i % channels + 1)))));
    }
    auto h = wav::header(rate, layout, samples.size() * 2);
    std::vector<std::uint8_t> file(h->begin(), h->end());
    for (auto s : samples) {
        // Low byte first whatever the host's byte order: -2 is stored as FE FF.
        file.push_back(static_cast<std::uint8_t>(s & 0xFF));
        file.push_back(static_cast<std::uint8_t>((s >> 8) & 0xFF));
    }
    return file;
}

TEST(WavTools, SoxiReadsTheHeader) {
    if (!rectest::have_tool("soxi")) GTEST_SKIP() << "soxi is not installed";
    rectest::Scratch dir;
    struct Case {
        std::uint32_t rate;
        ChannelLayout layout;
        // Frames, not samples: the stereo case holds 9600 samples. The case with 0 frames is a
        // header with nothing after it.
        std::size_t frames;
    } cases[] = {{8000, ChannelLayout::Mono, 0}, {16000, ChannelLayout::Mono, 1601}, {48000, ChannelLayout::Stereo, 4800}};
    for (const auto& c : cases) {
        std::vector<std::int16_t> samples;
        // Each case overwrites the same file, as opening it for output truncates it.
        const auto path = dir.file("rec.wav");
        rectest::write_bytes(path, wav_file(c.rate, c.layout, c.frames, samples));
        const auto out = dir.file("out.txt");
        auto ask = [&](const char* flag) {
            // EXPECT rather than ASSERT, because a fatal assertion returns without a value and
            // this lambda returns a number.
            EXPECT_TRUE(rectest::run_to(std::string("soxi ") + flag + " '" + path.string() + "'", out)) << flag;
            return std::stoull(rectest::read_text(out));
        };
        EXPECT_EQ(ask("-r"), c.rate);
        EXPECT_EQ(ask("-c"), channel_count(c.layout));
        EXPECT_EQ(ask("-b"), 16u);
        // soxi -s counts samples per channel, which is the frame count.
        EXPECT_EQ(ask("-s"), c.frames);
        ASSERT_TRUE(rectest::run_to("soxi -e '" + path.string() + "'", out));
        EXPECT_EQ(rectest::read_text(out), "Signed Integer PCM\n");
    }
}

// soxi takes the sizes of an RF64 file from its ds64 chunk: a header claiming
// more than 4 GiB of data (with only a little present) reports the full count.
TEST(WavTools, SoxiReadsTheRf64Sizes) {
    if (!rectest::have_tool("soxi")) GTEST_SKIP() << "soxi is not installed";
    rectest::Scratch dir;
    // Above 2^32 = 4294967296, so the header takes the RF64 form. At 4 bytes a frame, soxi should
    // report 1250000000.
    const std::uint64_t data = 5000000000ull;
    auto h = wav::header(16000, ChannelLayout::Stereo, data);
    std::vector<std::uint8_t> file(h->begin(), h->end());
    // 4000 bytes are only 1000 stereo frames, so a count taken from the file's length would differ
    // clearly.
    file.resize(file.size() + 4000, 0);
    const auto path = dir.file("big.wav");
    rectest::write_bytes(path, file);
    const auto out = dir.file("out.txt");
    ASSERT_TRUE(rectest::run_to("soxi -s '" + path.string() + "'", out));
    EXPECT_EQ(std::stoull(rectest::read_text(out)), data / 4);
    ASSERT_TRUE(rectest::run_to("soxi -t '" + path.string() + "'", out));
    EXPECT_EQ(rectest::read_text(out), "wav\n");
}

TEST(WavTools, PythonWaveReadsHeaderAndSamples) {
    if (!rectest::have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
    rectest::Scratch dir;
    for (auto layout : {ChannelLayout::Mono, ChannelLayout::Stereo}) {
        std::vector<std::int16_t> samples;
        const auto path = dir.file("rec.wav");
        rectest::write_bytes(path, wav_file(24000, layout, 2399, samples));
        const auto out = dir.file("out.txt");
        // Prints channels, sample width in bytes, rate, frame count and the sum of all samples,
        // unpacked as little-endian 16-bit values. The script uses only single quotes because the
        // shell command wraps it in double quotes.
        const auto script =
            "import wave,sys,struct; w=wave.open(sys.argv[1]); n=w.getnframes(); f=w.readframes(n); "
            "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), n, sum(struct.unpack('<%dh' % (len(f)//2), f)))";
        ASSERT_TRUE(rectest::run_to("python3 -c \"" + std::string(script) + "\" '" + path.string() + "'", out));
        long long sum = 0;
        for (auto s : samples) sum += s;
        // print puts a space between values and a newline at the end; the 2 is the sample width.
        // The sum ties the sample data to what was written, beyond the header fields.
        EXPECT_EQ(rectest::read_text(out),
                  std::to_string(channel_count(layout)) + " 2 24000 2399 " + std::to_string(sum) + "\n");
    }
}

}  // namespace
}  // namespace brenvo::media
