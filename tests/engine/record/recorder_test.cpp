// Local recording: the options, the pairing and layout of the two directions,
// WAV/RF64 and Ogg Opus files as sox, ffprobe, libsndfile, opus-tools and
// oggz read them, checkpoints, and the failures of a real file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../../temp_path.h"
#include "engine/record/recorder.h"
#include "engine/record/writer.h"
#include "media/formats/wav.h"
#include "record_tools.h"

namespace brenvo::record::test {
namespace {

using engine::CallMediaError;
using engine::IoErrorKind;

// Format 0 is WAV and 1 is Ogg Opus; layout 0 mixes both directions into one channel. The
// checkpoint interval keeps its default, so tests that depend on it set it afterwards.
RecordOptions options(std::uint8_t format, std::optional<std::uint32_t> rate = std::nullopt,
                      std::optional<std::uint32_t> bitrate = std::nullopt, std::uint8_t layout = 0) {
    RecordOptions o;
    o.format = format;
    o.sample_rate = rate;
    o.bitrate = bitrate;
    o.layout = layout;
    return o;
}

// The writer keeps a pointer to `bytes`, so the vector must outlive the recorder. A failed start
// is reported here and comes back as null, which is why callers assert the pointer before using
// it.
std::unique_ptr<Recorder> started(std::vector<std::uint8_t>& bytes, const RecordOptions& o, std::uint32_t input,
                                  std::uint32_t serial = 1) {
    auto r = Recorder::start(std::make_unique<MemoryWriter>(&bytes), o, input, serial);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? std::move(*r) : nullptr;
}

// The same contract as started(), but over a real file, for the tests that read it back from disk
// or give it to outside tools.
std::unique_ptr<Recorder> started_file(const std::string& path, const RecordOptions& o, std::uint32_t input,
                                       std::uint32_t serial = 1) {
    auto file = create_file(path);
    EXPECT_TRUE(file.has_value());
    if (!file) return nullptr;
    auto r = Recorder::start(std::move(*file), o, input, serial);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? std::move(*r) : nullptr;
}

TEST(RecordOptions, FileRateAndTheRefusalsInTheirOrder) {
    struct Case {
        RecordOptions o;
        std::uint32_t input;
        // Exactly one of `rate` and `error` is set in each case; the loop picks its branch by
        // `rate` and then dereferences the matching one.
        std::optional<std::uint32_t> rate;
        std::optional<CallMediaError> error;
    };
    // An Opus file without a chosen rate takes the input's if Opus has it and else 48000, so 32000
    // input gives 48000, while 32000 asked for outright is refused. The case with both 44100 and
    // 5999 wrong reports the bitrate, which pins the order of the checks. The bitrate limits 6000
    // and 510000 are themselves accepted; for WAV, 7999 and 48001 lie just outside the range.
    const Case cases[] = {
        {options(1), 16000, 16000, {}},
        {options(1), 48000, 48000, {}},
        {options(1), 8000, 8000, {}},
        {options(1), 32000, 48000, {}},
        {options(1, 32000), 8000, {}, CallMediaError{CallMediaError::RecordingRate{32000}}},
        {options(1, 12000), 8000, 12000, {}},
        {options(1, 44100), 8000, {}, CallMediaError{CallMediaError::RecordingRate{44100}}},
        {options(1, 44100, 5999), 8000, {}, CallMediaError{CallMediaError::RecordingBitrate{5999}}},
        {options(1, {}, 510001), 8000, {}, CallMediaError{CallMediaError::RecordingBitrate{510001}}},
        {options(1, {}, 6000), 8000, 8000, {}},
        {options(1, {}, 510000), 8000, 8000, {}},
        {options(0, 32000), 8000, 32000, {}},
        {options(0, 7999), 8000, {}, CallMediaError{CallMediaError::RecordingRate{7999}}},
        {options(0, 48001), 8000, {}, CallMediaError{CallMediaError::RecordingRate{48001}}},
        {options(0, 8000, 1), 16000, 8000, {}},  // WAV never reads the bitrate
        {options(0), 16000, 16000, {}},
    };
    for (const auto& c : cases) {
        auto got = check_options(c.o, c.input);
        if (c.rate) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.rate);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *c.error);
        }
    }
    EXPECT_EQ(check_options(options(1, {}, 5999), 8000).error().message(),
              "an Ogg Opus recording cannot be written at 5999 bit/s");
}

TEST(RecorderLayout, MixedHalvesRoundAwayFromZeroAndSaturate) {
    std::vector<std::uint8_t> bytes;
    auto r = started(bytes, options(0), 8000);
    ASSERT_TRUE(r);
    // Each output is half the sum of the pair. -3 and 0 give -1.5, written as -2; 1 and 0 give
    // 0.5, written as 1. The pairs at the 16-bit limits sum beyond 16 bits and must still come out
    // as 32767 and -32768 rather than wrap.
    const std::vector<std::int16_t> a{30000, 32767, -3, -32768, 1}, b{30000, 32767, 0, -32768, 0};
    ASSERT_TRUE(r->append(a, b));
    ASSERT_TRUE(r->finish());
    EXPECT_EQ(wav_samples(bytes), (std::vector<std::int16_t>{30000, 32767, -2, -32768, 1}));
    EXPECT_EQ(le32(bytes, 76), 10u);  // the data chunk's size after finishing
}

// Each push() names its direction, true for this end. A block waits until the other direction
// delivers; a second block from the same direction first sends the waiting one out against
// silence.
TEST(RecorderPairing, DirectionsPairInOrderAndARepeatGoesAgainstSilence) {
    std::vector<std::uint8_t> bytes;
    auto r = started(bytes, options(0, {}, {}, kLayoutStereo), 8000);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->push(false, std::vector<std::int16_t>{3, 4}));  // far end first
    ASSERT_TRUE(r->push(true, std::vector<std::int16_t>{1, 2}));   // pairs: left this end
    ASSERT_TRUE(r->push(true, std::vector<std::int16_t>{5}));
    ASSERT_TRUE(r->push(true, std::vector<std::int16_t>{6}));  // 5 goes against silence, 6 waits
    ASSERT_TRUE(r->push(false, std::vector<std::int16_t>{7}));  // pairs with 6
    ASSERT_TRUE(r->push(false, std::vector<std::int16_t>{8}));  // waits; the flush puts it right
    // Two sample frames from the first pair, one for 5 against silence and one for 6 with 7. The 8
    // is still waiting and is counted only once finish() has flushed it.
    EXPECT_EQ(r->frames_recorded(), 4u);
    ASSERT_TRUE(r->finish());
    EXPECT_EQ(wav_samples(bytes), (std::vector<std::int16_t>{1, 3, 2, 4, 5, 0, 6, 7, 0, 8}));
    EXPECT_EQ(r->frames_recorded(), 5u);
    // A second finish writes nothing and succeeds.
    const auto size = bytes.size();
    EXPECT_TRUE(r->finish());
    EXPECT_EQ(bytes.size(), size);
}

TEST(RecorderPairing, UnequalSidesArePaddedSoBothLayoutsWriteTheLongerLength) {
    for (std::uint8_t layout : {std::uint8_t{0}, kLayoutStereo}) {
        std::vector<std::uint8_t> bytes;
        auto r = started(bytes, options(0, {}, {}, layout), 8000);
        ASSERT_TRUE(r);
        // The short side is filled with zeros up to three samples. Mixed, that gives (100 + 10) /
        // 2 = 55, then 200 / 2 = 100 and 300 / 2 = 150; in stereo the zeros show up in the right
        // channel.
        ASSERT_TRUE(r->append(std::vector<std::int16_t>{100, 200, 300}, std::vector<std::int16_t>{10}));
        EXPECT_EQ(r->frames_recorded(), 3u);
        ASSERT_TRUE(r->finish());
        const auto samples = wav_samples(bytes);
        if (layout == 0) {
            EXPECT_EQ(samples, (std::vector<std::int16_t>{55, 100, 150}));
        } else {
            EXPECT_EQ(samples, (std::vector<std::int16_t>{100, 10, 200, 0, 300, 0}));
        }
    }
}

// What the three readers say about one file: rate, channels and duration.
struct ToolView {
    // Kept as soxi prints them, with the trailing newline, so comparisons have to append "\n".
    std::string soxi_rate, soxi_channels;
    double soxi_seconds = 0;
    std::string ffprobe;
    std::string sndfile;
};

// run() folds stderr into the text, so a warning from soxi would also break an exact comparison of
// rate or channels. atof() turns output without a number into 0, which then fails the duration
// check. Callers check that the tools exist first.
ToolView look(const std::string& path) {
    ToolView v;
    v.soxi_rate = run("soxi -r " + path).second;
    v.soxi_channels = run("soxi -c " + path).second;
    v.soxi_seconds = std::atof(run("soxi -D " + path).second.c_str());
    v.ffprobe = run("ffprobe -v error -show_entries stream=sample_rate,channels,duration -of default=nw=1 " + path)
                    .second;
    v.sndfile = run("sndfile-info " + path).second;
    return v;
}

TEST(RecorderWav, SoxFfprobeAndSndfileReadRateChannelsAndDuration) {
    if (!have_tool("soxi") || !have_tool("ffprobe") || !have_tool("sndfile-info")) {
        GTEST_SKIP() << "soxi, ffprobe or sndfile-info is not installed (scripts/install-deps.sh)";
    }
    struct Case {
        std::uint32_t input;
        std::optional<std::uint32_t> rate;
        std::uint8_t layout;
        std::uint32_t file_rate;
    };
    // One second of 20 ms pairs each.
    for (const Case& c : {Case{8000, {}, 0, 8000}, Case{8000, 48000, 1, 48000}, Case{16000, 8000, 1, 8000},
                          Case{48000, {}, 0, 48000}}) {
        const std::string path = brenvo::test::temp_path("wav_" + std::to_string(c.input) + "_" +
                                                         std::to_string(c.file_rate) + ".wav");
        auto r = started_file(path, options(0, c.rate, {}, c.layout), c.input);
        ASSERT_TRUE(r);
        // Samples in 20 ms at the input rate, 160 at 8000 Hz. Starting each block at f * n keeps
        // the sine continuous over block borders.
        const std::size_t n = c.input / 50;
        for (int f = 0; f < 50; ++f) {
            ASSERT_TRUE(r->push(true, sine(c.input, 440, 8000, n, f * n)));
            ASSERT_TRUE(r->push(false, sine(c.input, 1000, 8000, n, f * n)));
        }
        ASSERT_TRUE(r->finish());
        // Taken from the recorder's own count at the file's rate, then used as the reference for
        // soxi. The count may be slightly off a full second, but the file has to agree with the
        // count to a millisecond.
        const double seconds = double(r->frames_recorded()) / c.file_rate;
        EXPECT_NEAR(seconds, 1.0, 0.01);
        const ToolView v = look(path);
        const std::string channels = c.layout == 1 ? "2" : "1";
        EXPECT_EQ(v.soxi_rate, std::to_string(c.file_rate) + "\n");
        EXPECT_EQ(v.soxi_channels, channels + "\n");
        EXPECT_NEAR(v.soxi_seconds, seconds, 0.001);
        EXPECT_NE(v.ffprobe.find("sample_rate=" + std::to_string(c.file_rate)), std::string::npos) << v.ffprobe;
        EXPECT_NE(v.ffprobe.find("channels=" + channels), std::string::npos) << v.ffprobe;
        EXPECT_NE(v.sndfile.find("Sample Rate : " + std::to_string(c.file_rate)), std::string::npos) << v.sndfile;
        EXPECT_NE(v.sndfile.find("Channels    : " + channels), std::string::npos) << v.sndfile;
        ::unlink(path.c_str());
    }
}

TEST(RecorderWav, ACheckpointedFileIsReadableWhileTheRecordingRuns) {
    if (!have_tool("soxi")) GTEST_SKIP() << "soxi is not installed";
    const std::string path = brenvo::test::temp_path("checkpointed.wav");
    RecordOptions o = options(0);
    o.checkpoint = Duration::from_millis(200);
    auto r = started_file(path, o, 8000);
    ASSERT_TRUE(r);
    for (int f = 0; f < 25; ++f) {  // 500 ms: checkpoints at 200 and 400 ms
        // An empty second side counts as silence, so the block's full length is recorded at half
        // its level.
        ASSERT_TRUE(r->append(sine(8000, 440, 8000, 160, f * 160), {}));
    }
    // Not finished: the header says what the last checkpoint had.
    const auto bytes = read_file(path);
    // At 8000 Hz one millisecond is 8 samples of 2 bytes, so the size field holds the 6400 bytes
    // of the 400 ms checkpoint.
    EXPECT_EQ(le32(bytes, 76), 400u * 8 * 2);
    // The last 100 ms are already in the file although the header doesn't count them yet: 80 +
    // 8000 bytes. A reader that trusts the header sees 0.4 s until finish() rewrites it.
    EXPECT_EQ(bytes.size(), 80u + 500 * 8 * 2);
    EXPECT_NEAR(std::atof(run("soxi -D " + path).second.c_str()), 0.4, 1e-6);
    ASSERT_TRUE(r->finish());
    EXPECT_NEAR(std::atof(run("soxi -D " + path).second.c_str()), 0.5, 1e-6);
    ::unlink(path.c_str());
}

TEST(RecorderWav, CheckpointIntervalCountsSampleFramesOfTheFileRate) {
    std::vector<std::uint8_t> bytes;
    RecordOptions o = options(0);
    o.checkpoint = Duration::from_millis(1);  // 8 sample frames at 8000 Hz
    auto r = started(bytes, o, 8000);
    ASSERT_TRUE(r);
    // Seven samples stay one short of the interval, so the header still says 0. The eighth, from a
    // separate append, completes it: the interval counts across calls, and the size becomes 8 * 2
    // = 16 bytes.
    ASSERT_TRUE(r->append(std::vector<std::int16_t>(7, 1), {}));
    EXPECT_EQ(le32(bytes, 76), 0u);
    ASSERT_TRUE(r->append(std::vector<std::int16_t>(1, 1), {}));
    EXPECT_EQ(le32(bytes, 76), 16u);
}

// Counts what the recorder writes without keeping it, but keeps the header; the
// counts live with the test, as the recorder frees its writer at the finish.
struct Counted {
    std::array<std::uint8_t, 80> header{};
    // `at` is the write position and `end` the furthest byte reached. They part when the recorder
    // seeks back to rewrite its header.
    std::uint64_t at = 0, end = 0;
};
struct CountingWriter final : media::ByteSink {
    Counted* c;
    explicit CountingWriter(Counted* counted) : c(counted) {}
    Result<void, media::IoError> write_all(std::span<const std::uint8_t> data) override {
        // Only bytes that land in the first 80 positions are stored, wherever the write began, so
        // a header rewritten after a seek replaces the earlier one while the audio is merely
        // counted.
        for (std::size_t i = 0; i < data.size() && c->at + i < c->header.size(); ++i) c->header[c->at + i] = data[i];
        c->at += data.size();
        // A rewrite of the header moves `at` back near the start; taking the maximum keeps the
        // file length from shrinking with it.
        c->end = std::max(c->end, c->at);
        return {};
    }
    Result<void, media::IoError> seek(std::uint64_t p) override {
        c->at = p;
        return {};
    }
    Result<std::uint64_t, media::IoError> position() override { return c->at; }
};

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with this macro, Clang through __has_feature. The __has_feature test
// sits in a nested #if because a preprocessor that lacks it could not parse the call on a shared
// line.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST(RecorderRf64, PastFourGigabytesTheHeaderBecomesRf64AndToolsReadIt) {
    // The skip comes before anything is allocated or recorded.
    if (kSanitized) GTEST_SKIP() << "4 GiB through the recorder takes minutes under ASan; the release build runs it";
    Counted counted;
    Counted* writer = &counted;
    auto owned = std::make_unique<CountingWriter>(&counted);
    RecordOptions o = options(0);
    o.checkpoint = Duration::zero();  // the header is written only at the finish
    auto r = Recorder::start(std::move(owned), o, 8000, 1);
    ASSERT_TRUE(r);
    // 65536 silent samples, 128 KiB of data per append in the mixed layout.
    const std::vector<std::int16_t> block(1 << 16, 0);
    const std::uint64_t target = media::wav::kRf64Threshold + 1;  // data bytes, even
    std::uint64_t data = 0;
    // Whole blocks go in while they fit under the target, which leaves less than one block to
    // write.
    while (data + block.size() * 2 <= target) {
        ASSERT_TRUE((*r)->append(block, {}));
        data += block.size() * 2;
    }
    // The + 1 rounds an odd remainder up to a whole sample, so the data never ends below the
    // target. The remainder is at most 131072 bytes after rounding, that is 65536 samples, so the
    // span stays inside the block.
    const std::size_t rest = static_cast<std::size_t>((target + 1 - data) / 2);
    ASSERT_TRUE((*r)->append(std::span<const std::int16_t>(block.data(), rest), {}));
    data += rest * 2;
    ASSERT_TRUE((*r)->finish());
    ASSERT_GE(data, media::wav::kRf64Threshold);
    // The header is 80 bytes in this form too, so turning it into RF64 at the finish must not move
    // the audio.
    EXPECT_EQ(writer->end, 80 + data);
    EXPECT_EQ(std::string(writer->header.begin(), writer->header.begin() + 4), "RF64");

    // The header on a sparse file of the same length, for the readers.
    const std::string path = brenvo::test::temp_path("large.wav");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, writer->header.data(), 80), 80);
    // Extending by truncation leaves a hole that reads as zeros, the same silence that was
    // recorded, without needing 4 GiB of disk. The readers see a header and a file length that
    // agree.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(80 + data)), 0);
    ::close(fd);
    // Mono 16-bit, so two bytes make one sample frame.
    const double seconds = double(data / 2) / 8000.0;
    if (have_tool("soxi")) {
        EXPECT_NEAR(std::atof(run("soxi -D " + path).second.c_str()), seconds, 0.01);
    }
    if (have_tool("sndfile-info")) {
        const auto info = run("sndfile-info " + path).second;
        EXPECT_NE(info.find("RF64"), std::string::npos) << info;
        EXPECT_NE(info.find("Frames      : " + std::to_string(data / 2)), std::string::npos) << info;
    }
    if (have_tool("ffprobe")) {
        const auto probe = run("ffprobe -v error -show_entries stream=sample_rate,channels,duration -of "
                               "default=nw=1 " + path).second;
        EXPECT_NE(probe.find("sample_rate=8000"), std::string::npos) << probe;
        const auto at = probe.find("duration=");
        ASSERT_NE(at, std::string::npos) << probe;
        // 9 is the length of "duration=", so atof() starts at the number.
        EXPECT_NEAR(std::atof(probe.c_str() + at + 9), seconds, 0.01);
    }
    ::unlink(path.c_str());
}

// What the tests need from one page header. In `type`, bit 0x02 marks the first page of a stream
// and 0x04 the last.
struct OggPage {
    std::uint8_t type;
    std::int64_t granule;
    std::uint32_t serial;
};

// Walks the pages by their own lengths and stops at the first place without the "OggS" mark or
// with fewer than 27 bytes left. Checksums are not verified, so a page listed here is framed
// correctly but not proven intact.
std::vector<OggPage> ogg_pages(const std::vector<std::uint8_t>& b) {
    std::vector<OggPage> out;
    std::size_t at = 0;
    while (at + 27 <= b.size() && std::memcmp(&b[at], "OggS", 4) == 0) {
        std::uint64_t g = 0;
        // The granule is little-endian in bytes 6 to 13, so the loop shifts in the highest byte
        // first.
        for (int i = 7; i >= 0; --i) g = (g << 8) | b[at + 6 + i];
        out.push_back(OggPage{b[at + 5], static_cast<std::int64_t>(g), le32(b, at + 14)});
        const std::size_t segments = b[at + 26];
        std::size_t body = 0;
        for (std::size_t i = 0; i < segments; ++i) body += b[at + 27 + i];
        // A page is 27 fixed bytes, one length byte per segment, then the segments. One segment of
        // 19 bytes makes a page of 27 + 1 + 19 = 47 bytes.
        at += 27 + segments + body;
    }
    return out;
}

TEST(RecorderOggOpus, OpusToolsAndOggzValidateReadAndDecodeIt) {
    if (!have_tool("opusinfo") || !have_tool("opusdec") || !have_tool("soxi")) {
        GTEST_SKIP() << "opus-tools or sox is not installed (scripts/install-deps.sh)";
    }
    struct Case {
        std::uint32_t input;
        std::uint8_t layout;
        std::uint32_t file_rate;
    };
    for (const Case& c : {Case{16000, 0, 16000}, Case{48000, 1, 48000}, Case{8000, 0, 8000}}) {
        const std::string path = brenvo::test::temp_path("rec_" + std::to_string(c.input) + ".opus");
        // Differs for each case, so the check on the last page shows that the serial passed to
        // start() is the one written.
        const std::uint32_t serial = 0xC0FFEE00u + c.input;
        RecordOptions o = options(1, {}, 32000, c.layout);
        // Two seconds of audio with a checkpoint each half second, so the tools read a file that
        // was checkpointed several times on its way.
        o.checkpoint = Duration::from_millis(500);
        auto r = started_file(path, o, c.input, serial);
        ASSERT_TRUE(r);
        const std::size_t n = c.input / 50;
        for (int f = 0; f < 100; ++f) {  // two seconds
            ASSERT_TRUE(r->push(true, sine(c.input, 1000, 10000, n, f * n)));
            ASSERT_TRUE(r->push(false, std::vector<std::int16_t>(n, 0)));
        }
        ASSERT_TRUE(r->finish());
        const auto pages = ogg_pages(read_file(path));
        ASSERT_GE(pages.size(), 4u);
        EXPECT_EQ(pages.front().type, 0x02);
        EXPECT_EQ(pages.back().type & 0x04, 0x04);
        EXPECT_EQ(pages.back().serial, serial);
        // finish() leaves the recorder in place but swaps its sink for the finished state.
        EXPECT_TRUE(std::holds_alternative<FinishedSink>(r->sink()));
        // The last granule is the pre-skip plus exactly two seconds at 48 kHz.
        const std::vector<std::uint8_t> head = read_file(path);
        // The first page has a single segment, so its packet starts at 27 + 1 = 28. The Opus
        // identification header keeps the pre-skip at offset 10, low byte first.
        const std::uint16_t pre_skip = std::uint16_t(head[28 + 10] | head[28 + 11] << 8);
        // Opus granules count at 48 kHz whatever the input rate, so two seconds are 96000 even for
        // the 8 kHz case. An exact match means the padding in the last Opus packet is trimmed away
        // on playback.
        EXPECT_EQ(pages.back().granule, pre_skip + 96000);

        const auto info = run("opusinfo " + path);
        EXPECT_EQ(info.first, 0) << info.second;
        EXPECT_EQ(info.second.find("WARNING"), std::string::npos) << info.second;
        EXPECT_NE(info.second.find("Channels: " + std::string(c.layout == 1 ? "2" : "1")), std::string::npos)
            << info.second;
        if (have_tool("oggz-validate")) {
            const auto valid = run("oggz-validate " + path);
            EXPECT_EQ(valid.first, 0) << valid.second;
        }
        const std::string decoded = path + ".wav";
        ASSERT_EQ(run("opusdec --quiet --rate 16000 " + path + " " + decoded).first, 0);
        EXPECT_NEAR(std::atof(run("soxi -D " + decoded).second.c_str()), 2.0, 0.001);
        // The tone survives: 1 kHz far above its neighbours in the middle second.
        auto pcm = wav_data_samples(read_file(decoded));
        // Two seconds at the 16000 Hz asked of opusdec, times the channel count. The window read
        // below ends at sample 24000 of a channel, well inside.
        ASSERT_GE(pcm.size(), 32000u * (c.layout == 1 ? 2 : 1));
        std::vector<std::int16_t> left;
        // Takes every second sample of a stereo file, the left channel, where this end's tone is;
        // a mixed file is taken whole.
        for (std::size_t i = 0; i < pcm.size(); i += (c.layout == 1 ? 2 : 1)) left.push_back(pcm[i]);
        // Skips half a second and measures one second. Both 1000 and 1700 Hz fit a whole number of
        // cycles in that window, so a pure 1 kHz tone would leave almost nothing at 1700.
        const double on = goertzel(left.data() + 8000, 16000, 1000, 16000);
        const double off = goertzel(left.data() + 8000, 16000, 1700, 16000);
        EXPECT_GT(on, 1000 * off);
        ::unlink(path.c_str());
        ::unlink(decoded.c_str());
    }
}

TEST(RecorderOggOpus, ARecordingWithoutAudioEndsAtThePreSkip) {
    std::vector<std::uint8_t> bytes;
    auto r = started(bytes, options(1), 16000, 77);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->finish());
    const auto pages = ogg_pages(bytes);
    // The two header pages and one closing page, which exists even though no audio was pushed. Its
    // granule equals the pre-skip, so a player has nothing to play, and it still carries the end
    // mark.
    ASSERT_EQ(pages.size(), 3u);
    const std::uint16_t pre_skip = std::uint16_t(bytes[28 + 10] | bytes[28 + 11] << 8);
    EXPECT_GT(pre_skip, 0);
    EXPECT_EQ(pages.back().granule, pre_skip);
    EXPECT_EQ(pages.back().type & 0x04, 0x04);
}

TEST(RecorderFailure, RealFilesReportTheirKinds) {
    // /dev/full: the header cannot be written.
    {
        // Opening /dev/full succeeds and each write to it fails with ENOSPC, so the error has to
        // come out of start(), which writes the header at once.
        const int fd = ::open("/dev/full", O_WRONLY);
        ASSERT_GE(fd, 0);
        auto r = Recorder::start(std::make_unique<FileWriter>(fd), options(0), 8000, 1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), CallMediaError{CallMediaError::Recording{IoErrorKind::StorageFull}});
        EXPECT_EQ(r.error().message(), "recording: no storage space");
    }
    // A FIFO cannot be rewound for its header.
    {
        const std::string fifo = brenvo::test::temp_path("recording.fifo");
        ::unlink(fifo.c_str());
        // mkfifo() fails if the name exists, hence the unlink before it in case an earlier run
        // left one behind.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // A blocking open of a FIFO for writing waits for a reader. With this end open first, and
        // itself non-blocking, create_file() returns at once.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        auto file = create_file(fifo);
        ASSERT_TRUE(file);
        auto r = Recorder::start(std::move(*file), options(0), 8000, 1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "recording: seek on unseekable file");
        ::close(reader);
        ::unlink(fifo.c_str());
    }
    // A directory cannot be created as a file: the platform's reason.
    {
        // create_file() fails before there is a recorder, so its error is the system's own text
        // rather than one of the descriptions below.
        auto file = create_file(::testing::TempDir());
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error(), std::generic_category().message(EISDIR));
    }
    // EOVERFLOW stands for the codes without a description of their own, which share one text.
    const std::pair<int, std::string_view> kinds[] = {{ENOSPC, "no storage space"},
                                                      {ESPIPE, "seek on unseekable file"},
                                                      {EISDIR, "is a directory"},
                                                      {EOVERFLOW, "uncategorized error"}};
    for (const auto& [e, text] : kinds) {
        EXPECT_EQ(engine::io_error_description(engine::io_error_kind_from_errno(e)), text);
        EXPECT_EQ(io_error(engine::io_error_kind_from_errno(e)).text, text);
        // The way back: an IoError carries only text, so kind_of() has to recover the kind from
        // it. Changing a description on one side only would break this round trip.
        EXPECT_EQ(engine::io_error_description(kind_of(io_error(engine::io_error_kind_from_errno(e)))), text);
    }
    // Text that matches no description, such as an error raised by the Ogg code itself, falls to
    // Other.
    EXPECT_EQ(kind_of(media::IoError{"the Ogg stream has already ended"}), IoErrorKind::Other);
}

TEST(RecorderFailure, AFailedWriteCountsNothingAndTheFinishStillWritesTheHeader) {
    std::vector<std::uint8_t> bytes;
    auto owned = std::make_unique<MemoryWriter>(&bytes);
    // Borrowed from the recorder, which frees its writer at the finish, so `w` must not be used
    // after finish().
    MemoryWriter* w = owned.get();
    auto r = Recorder::start(std::move(owned), options(0), 8000, 1);
    ASSERT_TRUE(r);
    ASSERT_TRUE((*r)->append(std::vector<std::int16_t>(160, 5), {}));
    // `written` is a running total that includes the header, so the limit is set relative to it.
    // The next 160 samples are 320 bytes, over the 100 allowed, and MemoryWriter refuses a write
    // as a whole: no part of the block reaches the vector.
    w->fail_after = w->written + 100;
    auto failed = (*r)->append(std::vector<std::int16_t>(160, 5), {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), CallMediaError{CallMediaError::Recording{IoErrorKind::StorageFull}});
    // The block that failed is not counted, so recorded time stays in step with the file.
    EXPECT_EQ((*r)->frames_recorded(), 160u);
    w->fail_after.reset();
    ASSERT_TRUE((*r)->finish());
    // 160 samples of 2 bytes, from the one append that succeeded.
    EXPECT_EQ(le32(bytes, 76), 320u);  // what reached the file
}


// Regression: a page write that failed while an Opus packet was being placed
// left the packet half on the page (or placed but still held), so the finish
// laid it again: a torn or repeated packet and an over-trimmed end.
TEST(RecorderFailure, AnOggPageThatFailedOnceIsWrittenWholeAtTheFinish) {
    struct Case {
        const char* what;
        std::uint8_t layout;
        std::optional<std::uint32_t> bitrate;
    };
    // The two cases reach the failure by different ways: at a low bitrate a page goes out once it
    // holds a second of audio, at the highest one the packets are so large that the page runs out
    // of segments first, in the middle of a packet.
    const Case cases[] = {
        {"the one-second page fails after its last packet is placed", 0, 32000},
        {"the segment table fills inside a packet and that page fails", kLayoutStereo, 510000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordOptions o = options(1, 48000, c.bitrate, c.layout);
        // With periodic checkpoints off, the first write after the headers comes from a page that
        // has filled up.
        o.checkpoint = Duration::zero();
        const auto frame = [&](int f) {
            auto s = sine(48000, 1000, 12000, 960, static_cast<std::size_t>(f) * 960);
            // Noise keeps the high-bitrate packets near their largest.
            for (std::size_t i = 0; i < s.size(); ++i) {
                // The offset runs from -1500 to 1500 and depends only on i and f, so both
                // recordings get identical input. With the sine at 12000 the sum stays within
                // 13500 and cannot overflow 16 bits.
                s[i] = static_cast<std::int16_t>(s[i] + int((i * 7919 + std::size_t(f) * 104729) % 3001) - 1500);
            }
            return s;
        };
        // Records up to 60 frames and returns the index of the frame whose push failed, or -1 if
        // none did. After a failure the limit is lifted and the recording finished at once.
        const auto record = [&](std::vector<std::uint8_t>& bytes, bool fail_once) -> int {
            auto owned = std::make_unique<MemoryWriter>(&bytes);
            MemoryWriter* w = owned.get();
            auto r = Recorder::start(std::move(owned), o, 48000, 9);
            EXPECT_TRUE(r);
            if (!r) return -1;
            // start() has already written the header pages, so a limit equal to the total so far
            // refuses the very next byte.
            if (fail_once) w->fail_after = w->written;  // the first audio page fails
            int failed_at = -1;
            // 60 frames of 20 ms are 1.2 s, enough to pass the one-second page of the first case.
            for (int f = 0; f < 60; ++f) {
                const auto a = frame(f);
                EXPECT_TRUE((*r)->push(true, a));
                // The push for this end only waits for its partner. This one completes the pair,
                // so encoding and page writes, and with them the failure, happen here.
                auto pushed = (*r)->push(false, std::vector<std::int16_t>(960, 0));
                if (!pushed && failed_at < 0) {
                    EXPECT_EQ(pushed.error(), CallMediaError{CallMediaError::Recording{IoErrorKind::StorageFull}});
                    failed_at = f;
                    w->fail_after.reset();  // the storage is back for the finish
                    break;
                }
                EXPECT_TRUE(pushed);
            }
            EXPECT_TRUE((*r)->finish());
            return failed_at;
        };
        std::vector<std::uint8_t> failed_once;
        const int at = record(failed_once, true);
        ASSERT_GE(at, 0) << "no page was written in the frames pushed";
        // The same frames into a writer that never fails.
        std::vector<std::uint8_t> clean;
        {
            // The serial and options must equal those in record(); a different serial alone would
            // change each page header and its checksum.
            auto r = Recorder::start(std::make_unique<MemoryWriter>(&clean), o, 48000, 9);
            ASSERT_TRUE(r);
            // Runs through `at` inclusive: the frame whose push reported the failure had already
            // been taken in and belongs in the finished file. A failure at frame 49 therefore
            // compares with 50 frames, one second.
            for (int f = 0; f <= at; ++f) {
                ASSERT_TRUE((*r)->push(true, frame(f)));
                ASSERT_TRUE((*r)->push(false, std::vector<std::int16_t>(960, 0)));
            }
            ASSERT_TRUE((*r)->finish());
        }
        const auto pages = ogg_pages(failed_once);
        ASSERT_FALSE(pages.empty());
        EXPECT_EQ(pages.back().type & 0x04, 0x04);
        EXPECT_EQ(failed_once.size(), clean.size());
        // Byte equality covers what the page walk cannot: a packet laid twice, a torn one or a
        // wrong final granule would each show up here.
        EXPECT_TRUE(failed_once == clean) << "the finished file differs from one written without the failure";
    }
}

}  // namespace
}  // namespace brenvo::record::test
