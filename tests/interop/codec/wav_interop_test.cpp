// Recording headers read by soxi, ffprobe and sndfile-info: RIFF files with
// their samples, and an RF64 file past 4 GiB kept sparse on disk.

#include <sys/stat.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../media/test_signals.h"
#include "../command.h"
#include "media/formats/wav.h"
#include "tools.h"

namespace brenvo::media {
namespace {

// A whole recording in memory: the header, then the samples as little-endian bytes. The header is
// told the data size in bytes, hence 2 per sample; 6000 mono samples announce 12000 bytes. Stereo
// samples must already be interleaved.
std::vector<std::uint8_t> wav_file(std::uint32_t rate, ChannelLayout layout, const std::vector<std::int16_t>& pcm) {
    const auto h = wav::header(rate, layout, 2 * pcm.size());
    EXPECT_TRUE(h);
    std::vector<std::uint8_t> out(h->begin(), h->end());
    const auto data = interop::to_le_bytes(pcm);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The peers end their output with a newline, which would break an exact comparison. Output that is
// empty, as when a command could not start, stays empty and fails the comparison instead.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

struct Form {
    std::uint32_t rate;
    ChannelLayout layout;
};
constexpr Form kForms[] = {{8000, ChannelLayout::Mono}, {16000, ChannelLayout::Mono}, {48000, ChannelLayout::Stereo}};

TEST(WavPeers, SoxiAndFfprobeReadHeaderAndSamples) {
    const auto soxi = interop::tool(BRENVO_SOXI);
    const auto ffprobe = interop::tool(BRENVO_FFPROBE);
    const auto ffmpeg = interop::tool(BRENVO_FFMPEG);
    if (!soxi || !ffprobe || !ffmpeg) GTEST_SKIP() << "soxi, ffprobe or ffmpeg is not installed";
    interop::ScratchDir dir;
    for (const auto& f : kForms) {
        SCOPED_TRACE(f.rate);
        const std::size_t channels = channel_count(f.layout);
        const std::size_t frames = f.rate * 3 / 4;
        // The tone runs through the interleaved stream at rate times channels. For 48 kHz stereo
        // that is 36000 frames, so 72000 samples generated at 96000 per second; each channel then
        // carries 440 Hz at 48 kHz, the right one half a frame later than the left.
        const auto pcm = testing::tone(440, -10, frames * channels, f.rate * channels);
        const auto path = dir.file("rec.wav").string();
        interop::write_file(path, wav_file(f.rate, f.layout, pcm));

        EXPECT_EQ(trimmed(test::run_output(fmt::format("{} -r {}", *soxi, path))), std::to_string(f.rate));
        EXPECT_EQ(trimmed(test::run_output(fmt::format("{} -c {}", *soxi, path))), std::to_string(channels));
        // Counted per channel, so this is the frame count and not frames times channels.
        EXPECT_EQ(trimmed(test::run_output(fmt::format("{} -s {}", *soxi, path))), std::to_string(frames));
        EXPECT_EQ(trimmed(test::run_output(fmt::format("{} -b {}", *soxi, path))), "16");

        // ffprobe prints the fields in its own fixed order, which the expected line follows. For
        // WAV the time base is one sample period, so duration_ts equals the number of frames.
        const auto probe = test::run_output(fmt::format(
            "{} -v error -show_entries stream=codec_name,sample_rate,channels,duration_ts -of compact {}", *ffprobe,
            path));
        EXPECT_EQ(trimmed(probe), fmt::format("stream|codec_name=pcm_s16le|sample_rate={}|channels={}|duration_ts={}",
                                              f.rate, channels, frames));
        const auto raw = dir.file("back.raw").string();
        // The second and third forms find back.raw already there; -y lets ffmpeg overwrite it
        // without asking. The output is headerless, so it must equal the input sample for sample,
        // with no header bytes taken for audio.
        ASSERT_TRUE(interop::run(fmt::format("{} -y -v error -i {} -f s16le {}", *ffmpeg, path, raw)));
        EXPECT_EQ(interop::from_le_bytes(interop::read_file(raw)), pcm);
    }
}

TEST(WavPeers, SndfileInfoReadsHeader) {
    const auto info = interop::tool(BRENVO_SNDFILE_INFO);
    if (!info) GTEST_SKIP() << "sndfile-info is not installed";
    interop::ScratchDir dir;
    for (const auto& f : kForms) {
        SCOPED_TRACE(f.rate);
        const std::size_t channels = channel_count(f.layout);
        const std::size_t frames = f.rate / 2;
        const auto path = dir.file("rec.wav").string();
        // Just the printed description is checked below, so the pitch within each channel does not
        // matter here; the number of samples does, as it sets the frame count.
        interop::write_file(path, wav_file(f.rate, f.layout, testing::tone(1000, -6, frames * channels, f.rate)));
        const auto out = test::run_output(fmt::format("{} {}", *info, path));
        EXPECT_NE(out.find(fmt::format("Sample Rate : {}\n", f.rate)), std::string::npos) << out;
        EXPECT_NE(out.find(fmt::format("Frames      : {}\n", frames)), std::string::npos) << out;
        EXPECT_NE(out.find(fmt::format("Channels    : {}\n", channels)), std::string::npos) << out;
        // A ds64 chunk with an empty table takes 28 bytes: three 64-bit sizes and a 32-bit table
        // length, 3 * 8 + 4.
        EXPECT_NE(out.find("JUNK : 28"), std::string::npos) << out;  // the room kept for ds64
        EXPECT_EQ(out.find("Should"), std::string::npos) << out;      // its complaints read "... should be ..."
        EXPECT_EQ(out.find("should"), std::string::npos) << out;
    }
}

// 4 GiB and 1 MiB of stereo data: the header, a marker in the last 4 KiB and
// a hole between. The peers must take the sizes from ds64 and reach the end.
// (soxi gets the sizes right too but reads the whole file to do it, nearly a
// minute here; it reads the RF64 header alone in the media tests.)
TEST(WavPeers, Rf64PastFourGibOnASparseFile) {
    const auto ffprobe = interop::tool(BRENVO_FFPROBE);
    const auto ffmpeg = interop::tool(BRENVO_FFMPEG);
    const auto info = interop::tool(BRENVO_SNDFILE_INFO);
    if (!ffprobe || !ffmpeg || !info) GTEST_SKIP() << "ffprobe, ffmpeg or sndfile-info is missing";
    interop::ScratchDir dir;
    const auto path = dir.file("big.wav").string();
    // 4294967296 + 1048576 = 4296015872 bytes, more than a 32-bit size field can hold. A stereo
    // 16-bit frame takes 4 bytes, which gives 1074003968 frames. The low 32 bits alone would leave
    // 1 MiB, or 262144 frames, so a reader that cut the size short is told apart by its count.
    constexpr std::uint64_t kData = (std::uint64_t{4} << 30) + (1u << 20);
    constexpr std::uint64_t kFrames = kData / 4;
    const auto h = wav::header(8000, ChannelLayout::Stereo, kData);
    ASSERT_TRUE(h);
    // 2048 samples are 1024 stereo frames, or 4096 bytes. The values run from 1000 to 3047, all
    // different and none zero, so a read that starts early in the hole or is shifted by a sample
    // cannot match.
    std::vector<std::int16_t> marker(2048);
    for (std::size_t i = 0; i < marker.size(); ++i) marker[i] = static_cast<std::int16_t>(1000 + i);
    {
        // The inner scope closes the stream, so the buffered marker is on disk before the size is
        // checked and the peers open the file.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(h->data()), static_cast<std::streamsize>(h->size()));
        // Seeking past the end and writing there leaves a gap that reads as zeros. The marker
        // starts its own length before the end, so the file ends exactly at header plus kData.
        out.seekp(static_cast<std::streamoff>(wav::kHeaderBytes + kData - 2 * marker.size()));
        const auto bytes = interop::to_le_bytes(marker);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good());
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(static_cast<std::uint64_t>(st.st_size), wav::kHeaderBytes + kData);
    // st_blocks counts units of 512 bytes. A sparse file needs little more than the header and the
    // marker; above 16 MiB the hole was really allocated, and the test gives up the space rather
    // than read on.
    if (static_cast<std::uint64_t>(st.st_blocks) * 512 > (16u << 20)) {
        std::filesystem::remove(path);
        GTEST_SKIP() << "the temporary folder's filesystem does not keep sparse files";
    }

    const auto probe = test::run_output(fmt::format(
        "{} -v error -show_entries stream=sample_rate,channels,duration_ts -of compact {}", *ffprobe, path));
    EXPECT_EQ(trimmed(probe), fmt::format("stream|sample_rate=8000|channels=2|duration_ts={}", kFrames));
    const auto described = test::run_output(fmt::format("{} {}", *info, path));
    EXPECT_NE(described.find(fmt::format("Data size : {}\n", kData)), std::string::npos) << described;
    EXPECT_NE(described.find(fmt::format("Frames      : {}\n", kFrames)), std::string::npos) << described;
    // ffmpeg seeks by byte offset to 1024 frames before the end and decodes the marker.
    const auto raw = dir.file("tail.raw").string();
    // (1074003968 - 1024) / 8000 = 134250.368 s. One frame lasts 0.000125 s, so the six decimals
    // in the command can name any frame exactly.
    const double seek = static_cast<double>(kFrames - 1024) / 8000;
    ASSERT_TRUE(interop::run(fmt::format("{} -y -v error -ss {:.6f} -i {} -f s16le {}", *ffmpeg, seek, path, raw)));
    // Equality also checks the length: ffmpeg must start on the marker's first frame and stop at
    // the end of the data, yielding 2048 samples.
    EXPECT_EQ(interop::from_le_bytes(interop::read_file(raw)), marker);
}

}  // namespace
}  // namespace brenvo::media
