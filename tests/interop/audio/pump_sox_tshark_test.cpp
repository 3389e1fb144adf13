// The pump's audio checked by sox and its packets by tshark: tones from sox feed
// the scripted microphone, each party's frames and the speaker's output go to
// WAV files that `sox -n stat` measures, and what the pump transmits goes
// through a capture file into tshark's RTP stream analysis.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <unistd.h>

#include "../../temp_path.h"
#include "../command.h"
#include "../pcap.h"
#include "media/formats/wav.h"
#include "pump_rig.h"

namespace brenvo::audio {
namespace {

using test::PumpRig;
using ::brenvo::test::scratch_dir;

// Looks only at the first character, so tool must not be null; it neither runs the tool nor checks
// that the file exists.
bool have(const char* tool) { return tool[0] != '\0'; }

// The header is given the data length in bytes, two per sample, and has to agree with what is
// written after it. The stream closes on return, so sox can read the whole file straight
// afterwards. A failed assertion leaves only this helper, not the calling test.
void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples, std::uint32_t rate) {
    auto header = media::wav::header(rate, media::ChannelLayout::Mono, samples.size() * 2);
    ASSERT_TRUE(header);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header->data()), static_cast<std::streamsize>(header->size()));
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
}

// A tone made by sox, as raw 16-bit samples.
std::vector<std::int16_t> sox_tone(double hz, std::uint32_t rate, double seconds, double gain_db = -12) {
    // The name holds just the pitch and the rate, so a tone with another length or gain overwrites
    // the same file. Earlier results don't change, since the samples are read back into memory
    // before returning.
    const auto path = scratch_dir() / ("tone-" + std::to_string(static_cast<int>(hz)) + "-" + std::to_string(rate) + ".raw");
    // The default gain of -12 dB gives a peak of 10^(-12/20) = 0.251 of full scale, which is the
    // amplitude the tests below expect.
    const std::string cmd = std::string(BRENVO_SOX) + " -n -r " + std::to_string(rate) + " -b 16 -c 1 -e signed " +
                            path.string() + " synth " + std::to_string(seconds) + " sine " + std::to_string(hz) +
                            " gain " + std::to_string(gain_db) + " 2>&1";
    ::brenvo::test::run_output(cmd);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Two bytes make one sample, and an odd last byte is dropped. If sox wrote no file the result
    // is empty.
    std::vector<std::int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

// Amplitudes are fractions of full scale, not sample values. A field stays 0 when its line isn't
// found in sox's output.
struct Stat {
    double frequency = 0;
    double maximum = 0;
    double rms = 0;
};

Stat sox_stat(const std::vector<std::int16_t>& samples, std::uint32_t rate, const std::string& name) {
    const auto path = scratch_dir() / (name + ".wav");
    write_wav(path, samples, rate);
    const std::string out = ::brenvo::test::run_output(std::string(BRENVO_SOX) + " " + path.string() + " -n stat 2>&1");
    Stat s;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(Rough\s+frequency:\s+(\d+))"))) s.frequency = std::stod(m[1]);
    if (std::regex_search(out, m, std::regex(R"(Maximum amplitude:\s+([-\d.]+))"))) s.maximum = std::stod(m[1]);
    if (std::regex_search(out, m, std::regex(R"(RMS\s+amplitude:\s+([-\d.]+))"))) s.rms = std::stod(m[1]);
    return s;
}

// sox's frequency estimate is rough (974 for its own 1 kHz tone at 8 kHz): the
// pump's output is held to what sox reads from a tone it made at that rate.
double reference_frequency(double hz, std::uint32_t rate) {
    return sox_stat(sox_tone(hz, rate, 1.0), rate, "reference-" + std::to_string(static_cast<int>(hz)) + "-" +
                                                       std::to_string(rate))
        .frequency;
}

// Cuts off the start, where filters and devices are still settling. A recording no longer than
// skip gives an empty vector rather than an iterator past the end.
std::vector<std::int16_t> tail(const std::vector<std::int16_t>& v, std::size_t skip) {
    return skip < v.size() ? std::vector<std::int16_t>(v.begin() + static_cast<std::ptrdiff_t>(skip), v.end())
                           : std::vector<std::int16_t>{};
}

TEST(AudioSox, EachPartyHearsTheMicrophoneToneAtItsOwnRate) {
    if (!have(BRENVO_SOX)) GTEST_SKIP() << "sox is not installed";
    PumpRig rig(48000);
    rig.script->set_source(sox_tone(1000, 48000, 2.0));
    rig.microphone();
    // Each frame size is 20 ms at the party's rate: 160 at 8 kHz, 320 at 16 kHz and 960 at 48 kHz.
    auto narrow = rig.party(1, media::CodecKind::Pcmu, 160);
    auto wide = rig.party(2, media::CodecKind::G722, 320);
    auto full = rig.party(3, media::CodecKind::Opus, 960);
    rig.cycle(100);
    const std::pair<std::shared_ptr<test::FakePort>, std::uint32_t> parties[] = {{narrow, 8000}, {wide, 16000}, {full, 48000}};
    for (const auto& [port, rate] : parties) {
        // Skips the first 100 ms, which is 800, 1600 or 4800 samples depending on the rate.
        const Stat s = sox_stat(tail(port->frames_seen, rate / 10), rate, "party-" + std::to_string(rate));
        EXPECT_NEAR(s.frequency, reference_frequency(1000, rate), 10) << rate;
        EXPECT_NEAR(s.maximum, 0.251, 0.01) << rate;  // -12 dB
        // A sine's RMS is its peak divided by the square root of two, here about 0.177. Checking
        // it beside the peak catches a distorted wave or dropouts that leave the peak intact.
        EXPECT_NEAR(s.rms, 0.251 / std::sqrt(2.0), 0.01) << rate;
    }
}

// A wrong rate would show as a wrong pitch: 96 kHz samples taken for 48 kHz would turn the 1000 Hz
// tone into 500 Hz, far outside the tolerance of 10.
TEST(AudioSox, HighRateMicrophonesReachAnEightKilohertzCallAtTheRightSpeed) {
    if (!have(BRENVO_SOX)) GTEST_SKIP() << "sox is not installed";
    for (std::uint32_t rate : {96000u, 192000u}) {
        PumpRig rig(rate);
        rig.script->set_source(sox_tone(1000, rate, 1.0));
        rig.microphone(rate);
        auto port = rig.party(1);
        rig.cycle(60);
        EXPECT_EQ(port->captures, 60u - 1) << "one packet a tick after the filters' start-up, at " << rate;
        const Stat s = sox_stat(tail(port->frames_seen, 800), 8000, "mic-" + std::to_string(rate));
        EXPECT_NEAR(s.frequency, reference_frequency(1000, 8000), 10) << rate;
        EXPECT_NEAR(s.maximum, 0.251, 0.01) << rate;
    }
}

TEST(AudioSox, PlayoutToneRecordedAtTheSpeakersRate) {
    if (!have(BRENVO_SOX)) GTEST_SKIP() << "sox is not installed";
    // 48000 is six times the call's 8000, while 44100 is no whole multiple of it, so both kinds of
    // conversion are covered.
    for (std::uint32_t rate : {48000u, 44100u}) {
        PumpRig rig(rate);
        rig.speaker(rate);
        auto port = rig.party(1);
        port->playout_source = sox_tone(440, 8000, 1.0);
        rig.cycle(100);
        auto spk = rig.script->last_stream("render");
        ASSERT_TRUE(spk);
        const Stat s = sox_stat(tail(spk->recorded, rate / 5), rate, "speaker-" + std::to_string(rate));
        EXPECT_NEAR(s.frequency, reference_frequency(440, rate), 5) << rate;
        EXPECT_NEAR(s.maximum, 0.251, 0.01) << rate;
        // Only the device's first period, which runs before the pump's first tick.
        EXPECT_EQ(spk->underrun, spk->frames) << rate;
    }
}

TEST(AudioSox, TwoLoudPartiesClipAtFullScale) {
    if (!have(BRENVO_SOX)) GTEST_SKIP() << "sox is not installed";
    PumpRig rig(48000);
    rig.speaker();
    // At -1 dB each tone peaks at about 0.891, so two equal tones played together reach about 1.78
    // and have to be limited.
    for (std::uint64_t key : {1u, 2u}) rig.party(key)->playout_source = sox_tone(300, 8000, 1.0, -1);
    rig.cycle(50);
    const Stat s = sox_stat(tail(rig.script->last_stream("render")->recorded, 9600), 48000, "clipped");
    // The largest positive 16-bit sample is 32767 and sox divides by 32768, so full scale reads
    // just under 1.
    EXPECT_NEAR(s.maximum, 32767.0 / 32768.0, 1e-4);
}

TEST(AudioSox, CaptureGainAndMuteOfOneParty) {
    if (!have(BRENVO_SOX)) GTEST_SKIP() << "sox is not installed";
    PumpRig rig(48000);
    rig.script->set_source(sox_tone(1000, 48000, 2.0));
    rig.microphone();
    auto loud_meter = std::make_shared<GainMeter>();
    // The expected peak of 0.502 is twice the plain 0.251, so a gain of 512 doubles the signal and
    // 256 would leave it unchanged.
    loud_meter->set_gain(512);
    auto mute_meter = std::make_shared<GainMeter>();
    mute_meter->set_muted(true);
    auto loud = rig.party(1, media::CodecKind::Pcmu, 160, loud_meter);
    auto muted = rig.party(2, media::CodecKind::Pcmu, 160, mute_meter);
    rig.cycle(50);
    EXPECT_NEAR(sox_stat(tail(loud->frames_seen, 800), 8000, "gain512").maximum, 0.502, 0.015);
    EXPECT_EQ(sox_stat(tail(muted->frames_seen, 800), 8000, "muted").maximum, 0.0);
    // The level is expected after the gain: the doubled peak is about 16450, while the
    // microphone's own is about 8225 and would fail. In the same way the muted party's meter reads
    // 0 although the microphone carries a tone.
    EXPECT_GT(loud_meter->level(), 15000);
    EXPECT_EQ(mute_meter->level(), 0);
}

TEST(AudioSox, RepeatingRingAtAForeignRateHasNoGaps) {
    if (!have(BRENVO_SOX)) GTEST_SKIP() << "sox is not installed";
    for (bool on_ringer : {false, true}) {
        PumpRig rig(48000);
        rig.speaker();
        // With a ringer open the ring is expected there, at 44.1 kHz; otherwise it shares the 48
        // kHz speaker.
        if (on_ringer) rig.ringer(44100);
        // 425 Hz for 230 ms at 8 kHz: not a whole number of 20 ms blocks.
        auto sound = sox_tone(425, 8000, 0.23, -6);
        // The sound is 1840 samples, or 11.5 blocks of 160, so its end falls in the middle of a
        // block and the repeat has to begin within that same block. Two seconds of cycles take it
        // across that seam several times.
        rig.send(PumpCommand{PumpCommand::StartRing{std::make_shared<const std::vector<std::int16_t>>(sound), 8000, true}});
        rig.cycle(100);
        auto out = rig.script->last_stream(on_ringer ? "ringer" : "render");
        ASSERT_TRUE(out);
        const std::uint32_t rate = on_ringer ? 44100 : 48000;
        const auto played = tail(out->recorded, rate / 10);
        const Stat s = sox_stat(played, rate, on_ringer ? "ring-ringer" : "ring-speaker");
        EXPECT_NEAR(s.frequency, reference_frequency(425, rate), 5) << on_ringer;
        // No 5 ms stretch of the repeating tone falls silent.
        const std::size_t win = rate / 200;
        // Each window is 240 samples at 48 kHz or 220 at 44.1 kHz. About two cycles of 425 Hz fit
        // in one, so every window should come close to the -6 dB peak of about 16400. The limit of
        // 8000 is roughly half of that, which leaves room for the jump in the waveform at the
        // seam.
        for (std::size_t i = 0; i + win <= played.size(); i += win) {
            int peak = 0;
            for (std::size_t k = i; k < i + win; ++k) peak = std::max(peak, std::abs(int{played[k]}));
            ASSERT_GT(peak, 8000) << "gap at sample " << i << (on_ringer ? " on the ringer" : " on the speaker");
        }
    }
}

TEST(AudioTshark, OnePacketPerTwentyMillisecondsPerParty) {
    if (!have(BRENVO_TSHARK)) GTEST_SKIP() << "tshark is not installed";
    PumpRig rig(48000);
    rig.script->set_source(sox_tone(1000, 48000, 1.0));
    rig.microphone();
    for (std::uint64_t key : {1u, 2u, 3u}) rig.party(key);
    rig.cycle(5);  // past the filters' start-up
    {
        // Drops the start-up packets, so that the count below is exactly one packet per party and
        // tick.
        std::lock_guard lock(rig.sent->mutex);
        rig.sent->sent.clear();
    }
    // Each tick is 20 ms; a packet is stamped with the tick that sent it.
    std::vector<std::uint8_t> file;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> frames;
    for (std::uint32_t tick = 0; tick < 150; ++tick) {
        rig.cycle();
        std::lock_guard lock(rig.sent->mutex);
        for (const auto& p : rig.sent->sent) {
            auto bytes = p.payload;
            // Byte 8 is the first byte of the SSRC in an RTP header. Writing the key there keeps
            // the parties apart in tshark's analysis, as do the ports 40002, 40004 and 40006.
            bytes[8] = static_cast<std::uint8_t>(p.key);  // one SSRC per party
            frames.emplace_back(tick, ::brenvo::test::pcap::udp_frame(static_cast<std::uint16_t>(40000 + 2 * p.key), bytes));
        }
        rig.sent->sent.clear();
    }
    // 150 ticks times three parties. Fatal because the capture and the checks on it assume a full
    // set.
    ASSERT_EQ(frames.size(), 450u);
    using ::brenvo::test::pcap::put16le;
    using ::brenvo::test::pcap::put32le;
    // The capture file's header comes once, before any record: magic number, version 2.4, two zero
    // fields, the longest packet length and link type 1 for Ethernet. The fields have no labels,
    // so their order and widths are fixed.
    put32le(file, 0xA1B2C3D4);
    put16le(file, 2);
    put16le(file, 4);
    put32le(file, 0);
    put32le(file, 0);
    put32le(file, 65535);
    put32le(file, 1);
    for (const auto& [tick, frame] : frames) {
        // Splits the tick into seconds and microseconds. Tick 73 becomes 1 second and 23 * 20000 =
        // 460000 microseconds, which is 1.46 s or 73 times 20 ms.
        put32le(file, 1700000000 + tick / 50);
        put32le(file, (tick % 50) * 20000);
        // The captured length and the original length are the same because no frame is cut short.
        put32le(file, static_cast<std::uint32_t>(frame.size()));
        put32le(file, static_cast<std::uint32_t>(frame.size()));
        file.insert(file.end(), frame.begin(), frame.end());
    }
    const auto path = scratch_dir() / "pump.pcap";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // tshark opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    // These ports aren't registered for RTP, so tshark has to be told to recognise it from the
    // packets themselves.
    const std::string base = std::string(BRENVO_TSHARK) + " -r " + path.string() + " -o rtp.heuristic_rtp:TRUE ";
    // Per stream: packets, lost, and the largest gap between packets.
    const std::string streams = ::brenvo::test::run_output(base + "-q -z rtp,streams 2>&1");
    // Pkts, Lost (percent), then the minimum, mean and maximum delta in ms.
    std::regex row(R"((\d+)\s+(-?\d+)\s+\(([-\d.]+)%\)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+))");
    // If tshark's table didn't match the pattern, the loop would run no checks at all; the count
    // makes that a failure.
    int seen = 0;
    for (std::sregex_iterator it(streams.begin(), streams.end(), row), end; it != end; ++it) {
        ++seen;
        EXPECT_EQ(std::stoi((*it)[1]), 150) << streams;
        EXPECT_EQ(std::stoi((*it)[2]), 0) << streams;
        // With the minimum and the maximum both at 20 ms, every gap is 20 ms. A tick without a
        // packet would raise the maximum to 40, and two packets in one tick would lower the
        // minimum to 0.
        EXPECT_NEAR(std::stod((*it)[4]), 20.0, 0.01) << streams;
        EXPECT_NEAR(std::stod((*it)[6]), 20.0, 0.01) << streams;  // no bursts, no gaps
    }
    EXPECT_EQ(seen, 3) << streams;
    // Timestamps advance by 160 from packet to packet on every stream.
    const std::string fields = ::brenvo::test::run_output(base + "-T fields -e rtp.ssrc -e rtp.timestamp -e rtp.seq 2>/dev/null");
    // Groups the timestamps by SSRC in the order of the capture. Reading stops at the first line
    // that isn't three fields of the right kind, so stray output would show up as a short count.
    std::map<std::string, std::vector<std::uint64_t>> ts;
    std::istringstream lines(fields);
    std::string ssrc;
    std::uint64_t stamp = 0;
    std::uint64_t seq = 0;
    while (lines >> ssrc >> stamp >> seq) ts[ssrc].push_back(stamp);
    ASSERT_EQ(ts.size(), 3u) << fields;
    for (const auto& [s, v] : ts) {
        ASSERT_EQ(v.size(), 150u);
        // 160 is 20 ms at 8 kHz. The subtraction is unsigned, so a timestamp that went backwards
        // would give a huge number and fail as well.
        for (std::size_t i = 1; i < v.size(); ++i) ASSERT_EQ(v[i] - v[i - 1], 160u) << s << " at " << i;
    }
}

}  // namespace
}  // namespace brenvo::audio
