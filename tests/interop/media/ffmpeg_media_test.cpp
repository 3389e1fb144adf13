// ffmpeg as an independent media end: it sends a sine as SRTP (AES_CM_128_HMAC_SHA1_80)
// in each codec into our media over loopback UDP; the played audio keeps the tone's
// frequency and level. And ffmpeg reads what our media sends from an SDP file with
// a=crypto, writing a WAV file whose tone is measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/base64.h"
#include "temp_path.h"
#include "udp_media.h"

namespace brenvo::call_media::interop {
namespace {

// The path is set by a macro at build time; both tests skip when it is empty.
const std::string kFfmpeg = BRENVO_FFMPEG;

// AES_CM_128 takes a 16-byte key and a 14-byte salt, and SDP and ffmpeg carry them joined as 30
// bytes in base64. The last byte is 0x31 + 7 * 29 = 252, so the values never wrap and are all
// different.
Bytes key_and_salt() {
    Bytes k(30);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x31 + 7 * i);
    return k;
}

SharedCallMedia media_for(media::CodecKind codec, std::uint8_t pt, endpoint::IdentifierGenerator& g, Instant now,
                          const SocketAddress& remote) {
    MediaBuild c;
    c.codec = codec;
    c.payload_type = pt;
    c.remote = remote;
    c.ssrc = 0x0FF0FF00;
    c.now = now;
    const Bytes ks = key_and_salt();
    SdesSetup k;
    // Both directions use the same key and salt, so one helper serves the test that receives from
    // ffmpeg and the one that sends to it.
    k.outbound = srtp::new_master_key(ByteView(ks.data(), 16), ByteView(ks.data() + 16, 14));
    k.inbound = srtp::new_master_key(ByteView(ks.data(), 16), ByteView(ks.data() + 16, 14));
    c.sdes = std::move(k);
    auto built = build(std::move(c), g);
    EXPECT_TRUE(built);
    return *built;
}

// The rate is that of the sine and of the encoder's input. The playback rate comes from codec_rate
// instead.
struct FfmpegCase {
    const char* name;
    media::CodecKind codec;
    std::uint8_t payload_type;
    const char* encoder;
    std::uint32_t rate;
};

class FfmpegIntoOurMedia : public ::testing::TestWithParam<FfmpegCase> {};

TEST_P(FfmpegIntoOurMedia, SineArrivesWithItsFrequencyAndLevel) {
    if (kFfmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
    const FfmpegCase& c = GetParam();
    UdpEnd ours;
    endpoint::IdentifierGenerator g{};
    UdpLink link;
    // This test sends nothing, so the remote port 9 only fills the required field.
    ours.media = media_for(c.codec, c.payload_type, g, link.now, SocketAddress(IpAddress::v4(127, 0, 0, 1), 9));
    // One frame is 20 ms: 160 samples at 8000 Hz, 960 at 48000 Hz.
    const std::uint32_t frame = c.rate / 50;
    const std::string url = "srtp://127.0.0.1:" + std::to_string(ours.address().port());
    std::vector<std::string> argv{kFfmpeg, "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                  "sine=frequency=1000:sample_rate=" + std::to_string(c.rate) + ":duration=3",
                                  "-af", "asetnsamples=n=" + std::to_string(frame), "-c:a", c.encoder, "-ar",
                                  std::to_string(c.rate), "-ac", "1"};
    if (c.codec == media::CodecKind::Opus) {
        argv.insert(argv.end(), {"-frame_duration", "20", "-application", "voip"});
    }
    argv.insert(argv.end(), {"-payload_type", std::to_string(c.payload_type), "-f", "rtp", "-srtp_out_suite",
                             "AES_CM_128_HMAC_SHA1_80", "-srtp_out_params", base64_encode(key_and_salt()), url});
    lb::Child ffmpeg(argv, brenvo::test::temp_path("ffmpeg_send.log"));
    const std::uint32_t ours_rate = codec_rate(c.codec);
    const std::size_t n = frame_at_app_rate(*ours.media).first;
    Samples heard;
    const auto start = std::chrono::steady_clock::now();
    // 200 ticks of 20 ms make 4 s, which leaves about a second beyond the 3 s tone for ffmpeg to
    // start. Each tick is timed from start, so late wakeups do not add up.
    for (int f = 0; f < 200; ++f) {
        const auto due = start + std::chrono::milliseconds(20 * f);
        std::this_thread::sleep_until(due);
        // The media's clock is the real one: ffmpeg paces its packets in real time.
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        link.now = Instant::from_millis(5'000'000).saturating_add(Duration::from_nanos(elapsed.count()));
        // Packets are taken in before playback, so those that have arrived can count for this
        // tick.
        link.drain(ours, 0);
        Samples out(n);
        playback(*ours.media, out);
        heard.insert(heard.end(), out.begin(), out.end());
    }
    // 3 s in 20 ms packets is about 150, so 100 leaves room for a slow start.
    const auto audio = std::count(link.outcomes.begin(), link.outcomes.end(), ReceiveOutcome::Audio);
    ASSERT_GE(audio, 100) << "outcomes: " << link.outcomes.size();
    // lavfi's sine is at 1/8 of full scale: -18.06 dBFS. Measure where it plays.
    std::size_t from = 0;
    while (from < heard.size() && std::abs(heard[from]) < 1000) ++from;
    // Half a second is skipped to let the codec and the playout buffer settle, and the full second
    // after it is measured.
    from += ours_rate / 2;
    ASSERT_LT(from + ours_rate, heard.size());
    const Samples steady(heard.begin() + static_cast<std::ptrdiff_t>(from),
                         heard.begin() + static_cast<std::ptrdiff_t>(from + ours_rate));
    // The playout buffer may stretch or shrink a frame while it follows ffmpeg's real
    // pacing; the median over quarter-second windows skips the one window that holds it.
    std::vector<double> windows;
    for (std::size_t at = 0; at + ours_rate / 4 <= steady.size(); at += ours_rate / 4) {
        windows.push_back(crossing_frequency(
            Samples(steady.begin() + static_cast<std::ptrdiff_t>(at),
                    steady.begin() + static_cast<std::ptrdiff_t>(at + ours_rate / 4)),
            0, ours_rate));
    }
    std::sort(windows.begin(), windows.end());
    // The second gives four windows. One disturbed window sorts to an end, so index 2 still holds
    // an undisturbed one.
    EXPECT_NEAR(windows[windows.size() / 2], 1000.0, 1.0);
    // 20 log10(1/8) is -18.06, the peak of the sine relative to full scale.
    EXPECT_NEAR(rms_dbfs(steady, 0), -18.06, 1.0);
}

// Payload types 0, 8 and 9 are the static RTP numbers of these codecs, while 111 lies in the
// dynamic range. G722 is listed with its 16000 Hz audio rate although its RTP clock runs at 8000.
INSTANTIATE_TEST_SUITE_P(Table, FfmpegIntoOurMedia,
                         ::testing::Values(FfmpegCase{"Pcmu", media::CodecKind::Pcmu, 0, "pcm_mulaw", 8000},
                                           FfmpegCase{"Pcma", media::CodecKind::Pcma, 8, "pcm_alaw", 8000},
                                           FfmpegCase{"G722", media::CodecKind::G722, 9, "g722", 16000},
                                           FfmpegCase{"Opus", media::CodecKind::Opus, 111, "libopus", 48000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FfmpegFromOurMedia, ItDecryptsAndDecodesOurPcmu) {
    if (kFfmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
    const std::uint16_t port = lb::free_port();
    const std::string sdp_path = brenvo::test::temp_path("ours.sdp"), wav_path = brenvo::test::temp_path("ours.wav");
    // The temporary stream closes at the end of this statement, so the SDP file is complete before
    // ffmpeg opens it.
    std::ofstream(sdp_path) << "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            << "m=audio " << port << " RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
                            << "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" << base64_encode(key_and_salt())
                            << "\r\n";
    // A WAV left by an earlier run could otherwise satisfy the checks below.
    std::remove(wav_path.c_str());
    // ffmpeg refuses the protocols nested in an SDP file unless they are whitelisted. -t 2.5 lets
    // it end by itself and finish the WAV.
    lb::Child ffmpeg({kFfmpeg, "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file,udp,rtp,srtp",
                      "-i", sdp_path, "-t", "2.5", "-y", wav_path},
                     brenvo::test::temp_path("ffmpeg_receive.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // ffmpeg opens its port
    UdpEnd ours;
    endpoint::IdentifierGenerator g{};
    UdpLink link;
    ours.media = media_for(media::CodecKind::Pcmu, 0, g, link.now, SocketAddress(IpAddress::v4(127, 0, 0, 1), port));
    const auto start = std::chrono::steady_clock::now();
    // 150 frames are 3 s of audio, more than the 2.5 s ffmpeg records, so it is not left waiting
    // for input.
    for (int f = 0; f < 150; ++f) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * f));
        // The offset of 160 samples per frame continues the sine's phase; restarting it would add
        // a jump every 20 ms and spoil the measured frequency.
        auto d = capture(*ours.media, tone(8000, 1004, -12, 160, 160u * f), link.now);
        ASSERT_TRUE(d && *d);
        link.send(ours, **d);
        link.now = link.now.saturating_add(Duration::from_millis(20));
    }
    // Waits up to 5 s for ffmpeg to exit, since the file may be incomplete until then.
    for (int i = 0; i < 100 && ffmpeg.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(wav_path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 44 bytes is the plain WAV header, and 8000 more are 4000 samples of 16 bits, half a second.
    ASSERT_GT(bytes.size(), 44u + 8000u) << "ffmpeg wrote no audio";
    Samples pcm((bytes.size() - 44) / 2);
    std::memcpy(pcm.data(), bytes.data() + 44, pcm.size() * 2);
    // Measuring from sample 800 leaves out the first 100 ms, including header chunks beyond 44
    // bytes that were read as samples.
    EXPECT_NEAR(crossing_frequency(pcm, 800, 8000), 1004.0, 1.0);
    EXPECT_NEAR(rms_dbfs(pcm, 800), -12.0, 1.0);
}

}  // namespace
}  // namespace brenvo::call_media::interop
