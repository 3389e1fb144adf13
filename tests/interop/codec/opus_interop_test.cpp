// The Opus binding against libopus itself and opus-tools: our packets decode
// with a bare libopus decoder as with ours, in-band FEC rebuilds a dropped
// packet, and an Ogg Opus stream laid out by our page writer is read by
// opusdec, opusinfo and ogginfo (page CRCs, granule positions, pre-skip).

#include <opus.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../command.h"
#include "../../media/test_signals.h"
#include "media/formats/ogg_opus.h"
#include "media/opus.h"
#include "tools.h"

namespace brenvo::media {
namespace {

// Encodes a synthetic speech-like signal and lets outside decoders judge the packets. encode keeps
// the input beside the packets so that decoded audio can be measured against it. The OpusLibopus
// tests decode in process, with libopus and the binding side by side; the OggOpusTools tests first
// lay the packets out in a file with write_ogg and hand that to command-line tools. A decoder
// carries state from packet to packet, so packets go in order into a decoder made for that run.
struct Encoded {
    std::vector<std::int16_t> input;
    std::vector<std::vector<std::uint8_t>> packets;
    // Counted in 48 kHz samples whatever the encoder's rate, so it must be scaled before use as an
    // offset at 16 kHz.
    std::uint16_t pre_skip = 0;
    // Samples in one 20 ms packet at the encoder's own rate: 320 at 16 kHz, 960 at 48 kHz.
    std::size_t frame = 0;
};

// Checks with EXPECT because ASSERT cannot be used in a function that returns a value. On failure
// the packets made so far are returned, and the OpusLibopus tests notice through their count of
// 100.
Encoded encode(OpusRate rate, double seconds, bool fec) {
    Encoded e;
    auto enc = codec::opus_encoder_new(rate, OpusFrameDuration::Us20000);
    EXPECT_TRUE(enc);
    if (!enc) return e;
    // The encoder adds FEC copies only when it expects loss and has bits to spare, so switching
    // FEC on is not enough: the loss figure and bitrate are set as well, before the first packet
    // is encoded.
    if (fec) {
        EXPECT_TRUE(codec::opus_set_bitrate(*enc, 32000));
        EXPECT_TRUE(codec::opus_set_fec(*enc, true));
        EXPECT_TRUE(codec::opus_set_packet_loss(*enc, 20));
    }
    e.pre_skip = *codec::opus_pre_skip(*enc);
    e.frame = codec::opus_frame_samples(*enc);
    const double hz = opus_rate_hertz(rate);
    e.input = testing::speech_like(static_cast<std::size_t>(seconds * hz), hz, 12000);
    std::vector<std::uint8_t> out(kMaxPayloadBytes);
    // Takes whole frames only and leaves out a shorter remainder. Two seconds at 16 kHz are 32000
    // samples, which gives 100 packets of 320.
    for (std::size_t at = 0; at + e.frame <= e.input.size(); at += e.frame) {
        const auto n = codec::opus_encode(*enc, std::span(e.input).subspan(at, e.frame), out);
        EXPECT_TRUE(n);
        if (!n) break;
        // The buffer is reused and has room for the largest payload, so just the n bytes written
        // are copied out.
        e.packets.emplace_back(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    return e;
}

// Owns a mono libopus decoder used without the binding. The constructor reports failure with
// EXPECT, as ASSERT is not usable in constructors.
struct LibopusDecoder {
    explicit LibopusDecoder(int rate) {
        int error = 0;
        state.reset(opus_decoder_create(rate, 1, &error));
        EXPECT_EQ(error, OPUS_OK);
    }
    // The state is an opaque type allocated by libopus, so it must go back through
    // opus_decoder_destroy and not through delete.
    struct Free {
        void operator()(::OpusDecoder* d) const { opus_decoder_destroy(d); }
    };
    std::unique_ptr<::OpusDecoder, Free> state;
};

// A bare libopus decoder gives exactly what our binding's decoder gives, and
// both follow the input (segmental SNR after the codec's delay).
TEST(OpusLibopus, OurPacketsDecodeDirectly) {
    for (const auto rate : {OpusRate::Hz16000, OpusRate::Hz48000}) {
        const int hz = static_cast<int>(opus_rate_hertz(rate));
        SCOPED_TRACE(hz);
        const auto e = encode(rate, 2, false);
        ASSERT_EQ(e.packets.size(), 100u);
        LibopusDecoder peer(hz);
        auto ours = codec::opus_decoder_new(rate, OpusFrameDuration::Us20000);
        ASSERT_TRUE(ours);
        // Collects libopus's output in a and the binding's in b. Both decoders write into the same
        // frame buffer, so it is copied out after each decode, before the next one overwrites it.
        std::vector<std::int16_t> a, b, frame(e.frame);
        for (const auto& p : e.packets) {
            EXPECT_EQ(opus_packet_get_nb_samples(p.data(), static_cast<opus_int32>(p.size()), hz),
                      static_cast<int>(e.frame));
            const int n = opus_decode(peer.state.get(), p.data(), static_cast<opus_int32>(p.size()), frame.data(),
                                      static_cast<int>(frame.size()), 0);
            ASSERT_EQ(n, static_cast<int>(e.frame));
            a.insert(a.end(), frame.begin(), frame.end());
            const auto m = codec::opus_decode(*ours, p, frame);
            ASSERT_TRUE(m);
            ASSERT_EQ(*m, e.frame);
            b.insert(b.end(), frame.begin(), frame.end());
        }
        EXPECT_EQ(a, b);
        // Converts the pre-skip from 48 kHz samples to this rate: 312 stays 312 at 48 kHz and
        // becomes 104 at 16 kHz. Without this shift the SNR would compare misaligned audio.
        const std::size_t delay = e.pre_skip * static_cast<std::size_t>(hz) / 48000;
        const double snr = testing::segmental_snr(e.input, a, delay, e.frame, 100.0, 4 * e.frame);
        std::printf("opus %d Hz: %.1f dB segmental SNR\n", hz, snr);
        EXPECT_GT(snr, 5.0);
    }
}

// Energy of the reference over energy of the difference, in dB: an error a tenth as large as the
// signal gives 20 dB. The lower limit on the error keeps identical frames from dividing by zero.
// test must be at least as long as ref.
double frame_snr(std::span<const std::int16_t> ref, std::span<const std::int16_t> test) {
    double es = 0, en = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        es += double(ref[i]) * ref[i];
        en += (double(test[i]) - ref[i]) * (double(test[i]) - ref[i]);
    }
    return 10 * std::log10(es / std::max(en, 1e-9));
}

// Packets are dropped one at a time; the frame rebuilt from the next packet's
// FEC copy (through our binding, identical to libopus's own fec=1 decode) is
// far closer to the frame decoded without loss than libopus's concealment is.
TEST(OpusLibopus, FecRecoversADroppedPacket) {
    const auto e = encode(OpusRate::Hz16000, 2, true);
    ASSERT_EQ(e.packets.size(), 100u);
    int checked = 0;
    double fec_total = 0, plc_total = 0;
    // Tries losses at 20, 27 and so on up to 83, ten at most. Each has at least 400 ms of decoded
    // history before it and a following packet to recover from.
    for (std::size_t lost = 20; lost < 90; lost += 7) {
        // The copy of packet lost travels in packet lost + 1. The encoder may leave it out, and
        // then there is nothing to recover and the trial does not count.
        if (!codec::opus_packet_has_fec(e.packets[lost + 1])) continue;
        SCOPED_TRACE(lost);
        // New decoders for each loss, because the three take different paths at the lost packet
        // and their states no longer agree afterwards.
        auto clean = codec::opus_decoder_new(OpusRate::Hz16000, OpusFrameDuration::Us20000);
        auto fec = codec::opus_decoder_new(OpusRate::Hz16000, OpusFrameDuration::Us20000);
        auto plc = codec::opus_decoder_new(OpusRate::Hz16000, OpusFrameDuration::Us20000);
        LibopusDecoder peer(16000);
        std::vector<std::int16_t> frame(e.frame), reference(e.frame), rebuilt(e.frame), concealed(e.frame);
        // All four decoders get the same history, so differences in the next frame come only from
        // how the loss is handled.
        for (std::size_t i = 0; i < lost; ++i) {
            ASSERT_TRUE(codec::opus_decode(*clean, e.packets[i], frame));
            ASSERT_TRUE(codec::opus_decode(*fec, e.packets[i], frame));
            ASSERT_TRUE(codec::opus_decode(*plc, e.packets[i], frame));
            ASSERT_EQ(opus_decode(peer.state.get(), e.packets[i].data(),
                                  static_cast<opus_int32>(e.packets[i].size()), frame.data(),
                                  static_cast<int>(frame.size()), 0),
                      static_cast<int>(e.frame));
        }
        // This decoder does receive the lost packet, and its output is the reference for both
        // repairs.
        ASSERT_TRUE(codec::opus_decode(*clean, e.packets[lost], reference));
        const auto& next = e.packets[lost + 1];
        // The following packet is passed in place of the lost one, and what comes back is the lost
        // frame, not that packet's own audio.
        const auto n = codec::opus_decode_fec(*fec, next, rebuilt);
        ASSERT_TRUE(n);
        ASSERT_EQ(*n, e.frame);
        ASSERT_TRUE(codec::opus_conceal(*plc, concealed));
        std::vector<std::int16_t> direct(e.frame);
        // The final 1 asks libopus for the FEC copy. The buffer length tells it how much audio is
        // missing, so it has to be exactly one frame.
        ASSERT_EQ(opus_decode(peer.state.get(), next.data(), static_cast<opus_int32>(next.size()), direct.data(),
                              static_cast<int>(direct.size()), 1),
                  static_cast<int>(e.frame));
        EXPECT_EQ(rebuilt, direct);
        fec_total += frame_snr(reference, rebuilt);
        plc_total += frame_snr(reference, concealed);
        ++checked;
    }
    // Keeps the means below from dividing by zero or resting on a handful of losses.
    ASSERT_GE(checked, 5);
    std::printf("opus FEC %.1f dB, concealment %.1f dB (mean over %d losses)\n", fec_total / checked,
                plc_total / checked, checked);
    EXPECT_GT(fec_total / checked, 4.0);
    // A margin of 3 dB means about half the error energy of concealment.
    EXPECT_GT(fec_total / checked, plc_total / checked + 3.0);
}

// Lets the page writer write to a file through ByteSink. The stream is flushed and closed when the
// sink is destroyed, so the file is ready to read once write_ogg has returned.
struct FileSink : ByteSink {
    explicit FileSink(const std::string& path) : out(path, std::ios::binary) {}
    Result<void, IoError> write_all(std::span<const std::uint8_t> bytes) override {
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return {};
    }
    std::ofstream out;
};

// Lays the stream out as the recorder does: OpusHead alone on the first page,
// OpusTags on the second (granule 0, as RFC 7845 asks of header pages), audio
// pages of ten packets with the granule of the last packet ending on each.
std::int64_t write_ogg(const std::string& path, const Encoded& e) {
    FileSink sink(path);
    auto w = ogg::new_writer(0x5EED1234u);
    EXPECT_TRUE(ogg::append_packet(w, sink, ogg::opus_head(48000, e.pre_skip, ChannelLayout::Mono), 0));
    EXPECT_TRUE(ogg::write_page(w, sink, false));
    EXPECT_TRUE(ogg::append_packet(w, sink, ogg::opus_tags({}), 0));
    EXPECT_TRUE(ogg::write_page(w, sink, false));
    std::int64_t granule = 0;
    for (std::size_t i = 0; i < e.packets.size(); ++i) {
        // Granules count 48 kHz samples, and 960 of them are 20 ms. The step comes before the
        // append because a granule marks where its packet ends: the first packet has 960 and the
        // hundredth 96000.
        granule += 960;
        EXPECT_TRUE(ogg::append_packet(w, sink, e.packets[i], granule));
        const bool last = i + 1 == e.packets.size();
        // The last packet also forces a page out; otherwise a final group of fewer than ten would
        // stay unwritten. With 100 packets both conditions hold at i = 99 and one page is written.
        if (last || i % 10 == 9) {
            EXPECT_TRUE(ogg::write_page(w, sink, last));
        }
    }
    return granule;
}

TEST(OggOpusTools, OpusdecDecodesOurFile) {
    const auto opusdec = interop::tool(BRENVO_OPUSDEC);
    const auto sox = interop::tool(BRENVO_SOX);
    if (!opusdec || !sox) GTEST_SKIP() << "opusdec or sox is not installed";
    interop::ScratchDir dir;
    const auto e = encode(OpusRate::Hz48000, 2, false);
    const auto path = dir.file("rec.opus").string();
    const std::int64_t granule = write_ogg(path, e);
    const auto wav = dir.file("out.wav").string();
    const auto raw = dir.file("out.raw").string();
    // Dithering is off in opusdec and in sox below, since added noise would break the one-step
    // comparison with our decoder.
    ASSERT_TRUE(interop::run(fmt::format("{} --quiet --no-dither --rate 48000 {} {}", *opusdec, path, wav)));
    ASSERT_TRUE(interop::run(fmt::format("{} -D {} -t raw -e signed -b 16 {}", *sox, wav, raw)));
    const auto out = interop::from_le_bytes(interop::read_file(raw));
    // opusdec drops the pre-skip and ends at the last granule.
    ASSERT_EQ(static_cast<std::int64_t>(out.size()), granule - e.pre_skip);
    auto ours = codec::opus_decoder_new(OpusRate::Hz48000, OpusFrameDuration::Us20000);
    ASSERT_TRUE(ours);
    std::vector<std::int16_t> decoded, frame(e.frame);
    for (const auto& p : e.packets) {
        ASSERT_TRUE(codec::opus_decode(*ours, p, frame));
        decoded.insert(decoded.end(), frame.begin(), frame.end());
    }
    // opusdec decodes in float and rounds itself: within one step of ours.
    std::size_t off_by_more = 0;
    // Our decoder's output still begins with the pre-skip that opusdec removed, hence the shifted
    // index.
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (std::abs(int{out[i]} - int{decoded[i + e.pre_skip]}) > 1) ++off_by_more;
    }
    EXPECT_EQ(off_by_more, 0u);
    // The delay is 0 here because the pre-skip is already gone from this output.
    EXPECT_GT(testing::segmental_snr(e.input, out, 0, 960, 100.0, 4 * 960), 5.0);
}

TEST(OggOpusTools, OpusinfoAndOgginfoCheckOurFile) {
    const auto opusinfo = interop::tool(BRENVO_OPUSINFO);
    const auto ogginfo = interop::tool(BRENVO_OGGINFO);
    if (!opusinfo || !ogginfo) GTEST_SKIP() << "opusinfo or ogginfo is not installed";
    interop::ScratchDir dir;
    const auto e = encode(OpusRate::Hz48000, 2, false);
    const auto path = dir.file("rec.opus").string();
    write_ogg(path, e);

    // Standard error is merged in so that warnings are searched too, whichever stream the tool
    // prints them on.
    const auto info = test::run_output(fmt::format("{} {} 2>&1", *opusinfo, path));
    EXPECT_NE(info.find(fmt::format("Pre-skip: {}", e.pre_skip)), std::string::npos) << info;
    EXPECT_NE(info.find("Channels: 1"), std::string::npos) << info;
    EXPECT_NE(info.find("Original sample rate: 48000 Hz"), std::string::npos) << info;
    EXPECT_NE(info.find("Encoded with brenvo"), std::string::npos) << info;
    // Granules step by ten 20 ms packets a page; 100 packets less the pre-skip (312 or so) is 1.99 s.
    EXPECT_NE(info.find("Page duration:    200.0ms (max),  200.0ms (avg),  200.0ms (min)"), std::string::npos)
        << info;
    EXPECT_NE(info.find("Playback length: 0m:01.99"), std::string::npos) << info;
    EXPECT_EQ(info.find("WARNING"), std::string::npos) << info;
    EXPECT_EQ(info.find("ERROR"), std::string::npos) << info;

    const auto checked = test::run_output(fmt::format("{} {} 2>&1", *ogginfo, path));
    EXPECT_EQ(checked.find("WARNING"), std::string::npos) << checked;
    EXPECT_EQ(checked.find("ERROR"), std::string::npos) << checked;
    EXPECT_NE(checked.find("Logical stream 1 ended"), std::string::npos) << checked;

    // The tools do check: one flipped body byte breaks that page's CRC.
    auto bytes = interop::read_file(path);
    // XOR with a non-zero mask is certain to change the byte, and the file keeps its length, so
    // only the checksum gives the damage away.
    bytes[bytes.size() - 100] ^= 0x40;
    const auto broken = dir.file("broken.opus").string();
    interop::write_file(broken, bytes);
    const auto complaint = test::run_output(fmt::format("{} {} 2>&1", *ogginfo, broken));
    EXPECT_NE(complaint.find("WARNING"), std::string::npos) << complaint;
}

}  // namespace
}  // namespace brenvo::media
