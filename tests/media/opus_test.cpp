/*
 * Checks the Opus wrapper against libopus itself and against signals with known properties. A
 * synthetic voiced signal goes through make_encoder() and encode_all() into packets, which the
 * tests then decode, drop, rebuild from the following packet or put into other framings. Encoders
 * and decoders carry state from frame to frame, so packets are handled in order and each
 * comparison starts with new instances. The FEC flag check is also run on hand-made packets, which
 * reach broken and truncated framings, and on the output of libopus's repacketizer.
 */
#include "media/opus.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

namespace brenvo::media {
namespace {

using codec::opus_decode;
using codec::opus_encode;

constexpr std::size_t kFrame = 960;  // 20 ms at 48 kHz

// A voiced, speech-like signal: harmonics of a slowly gliding fundamental in
// syllables of 280 ms with 80 ms pauses (18 frames of 20 ms: 14 voiced, 4
// silent). The pauses matter: SILK's voice detector learns a steady signal as
// background and then stops sending LBRR copies.
std::vector<std::int16_t> voiced(std::size_t samples, double rate = 48000.0) {
    // The signal has no random part, so results repeat from run to run.
    std::vector<std::int16_t> out(samples);
    double phase = 0;
    for (std::size_t n = 0; n < samples; ++n) {
        const double t = static_cast<double>(n) / rate;
        const double f0 = 130.0 + 25.0 * std::sin(2 * std::numbers::pi * 0.7 * t);
        // The phase is summed up step by step. Taking the sine of f0 * t directly would bend the
        // pitch wrongly while f0 glides between 105 and 155 Hz.
        phase += 2 * std::numbers::pi * f0 / rate;
        double v = 0;
        for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
        const double pos = std::fmod(t, 0.36);
        // Half a sine over the syllable: 0 at its start, 1 at 0.14 s and 0 again at 0.28 s, so
        // syllables begin and end without a click.
        const double env = pos < 0.28 ? std::sin(std::numbers::pi * pos / 0.28) : 0.0;
        // The harmonics can add up to at most 1 + 1/2 + ... + 1/12, about 3.1, so the peak stays
        // below 15600 and the cast cannot overflow.
        out[n] = static_cast<std::int16_t>(std::lround(5000.0 * env * v));
    }
    return out;
}

// A sum and not a mean, so it grows with length; divide by the size to get a power. The cast comes
// before the multiplication so that the squares are formed in double.
double energy(std::span<const std::int16_t> x) {
    double e = 0;
    for (auto s : x) e += static_cast<double>(s) * s;
    return e;
}

// SNR in dB of `test` against `ref`.
double snr_db(std::span<const std::int16_t> ref, std::span<const std::int16_t> test) {
    // Expects test to be at least as long as ref, and already aligned with it, since a shift
    // counts as error.
    double err = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        const double d = static_cast<double>(ref[i]) - test[i];
        err += d * d;
    }
    // The floor of 1.0 keeps identical inputs from dividing by zero; they give a large finite
    // value instead.
    return 10 * std::log10(energy(ref) / std::max(err, 1.0));
}

// Gives a mono 48 kHz encoder. FEC needs both the switch and an expected loss above 0 before
// copies appear in the packets, so pass the two together.
OpusEncoder make_encoder(std::uint32_t bitrate, bool fec, std::uint32_t loss,
                         OpusFrameDuration duration = OpusFrameDuration::Us20000) {
    auto enc = codec::opus_encoder_new(OpusRate::Hz48000, duration);
    EXPECT_TRUE(enc.has_value());
    EXPECT_TRUE(codec::opus_set_bitrate(*enc, bitrate).has_value());
    EXPECT_TRUE(codec::opus_set_fec(*enc, fec).has_value());
    EXPECT_TRUE(codec::opus_set_packet_loss(*enc, loss).has_value());
    return std::move(*enc);
}

// Runs the whole signal through one encoder, so packet i depends on the frames before it. Samples
// at the end that do not fill a frame are left out.
std::vector<std::vector<std::uint8_t>> encode_all(OpusEncoder& enc, std::span<const std::int16_t> pcm) {
    // The sample count is per channel, while the input span counts both channels, hence the
    // product.
    const std::size_t frame = codec::opus_frame_samples(enc) * enc.channels();
    std::vector<std::vector<std::uint8_t>> packets;
    for (std::size_t off = 0; off + frame <= pcm.size(); off += frame) {
        std::array<std::uint8_t, 1500> buf{};
        auto n = opus_encode(enc, pcm.subspan(off, frame), buf);
        EXPECT_TRUE(n.has_value());
        // EXPECT does not leave the function, so the break is what keeps a failed result from
        // being read below. The caller sees it as a short packet list.
        if (!n) break;
        packets.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    return packets;
}

// The leading :: names libopus's own decoder type in the global namespace, not a type of this
// project.
struct LibDecoderFree {
    void operator()(::OpusDecoder* d) const { opus_decoder_destroy(d); }
};
using LibDecoder = std::unique_ptr<::OpusDecoder, LibDecoderFree>;

LibDecoder lib_decoder(int channels = 1) {
    int err = 0;
    LibDecoder d(opus_decoder_create(48000, channels, &err));
    EXPECT_EQ(err, OPUS_OK);
    return d;
}

TEST(OpusBinding, RateAndDurationMapping) {
    const std::array<std::uint32_t, 5> rates = {8000, 12000, 16000, 24000, 48000};
    for (std::size_t i = 0; i < rates.size(); ++i) {
        auto r = opus_rate_from_hertz(rates[i]);
        ASSERT_TRUE(r.has_value());
        // The enumerators follow the rates in ascending order from 0, so reordering the enum
        // breaks this check.
        EXPECT_EQ(static_cast<std::size_t>(*r), i);
        EXPECT_EQ(opus_rate_hertz(*r), rates[i]);
    }
    // 44.1 kHz is a common audio rate but not one Opus supports. The refused value travels in the
    // error.
    EXPECT_EQ(opus_rate_from_hertz(44100).error(), CodecError::unsupported_rate(44100));

    struct Row {
        std::uint32_t millis;
        int index;  // -1: refused
        std::uint32_t micros;
    };
    // Index 0 does not occur, as 2.5 ms is no whole number of milliseconds. The last two rows test
    // the conversion for the error: 4294967 ms is 4294967000 us and still fits 32 bits, while
    // 4294968 ms would not, so the reported value stops at 4294967295 instead of wrapping.
    const Row rows[] = {{5, 1, 5000},   {10, 2, 10000}, {20, 3, 20000},   {40, 4, 40000},
                        {60, 5, 60000}, {30, -1, 30000}, {0, -1, 0},      {2, -1, 2000},
                        {4294967, -1, 4294967000u},      {4294968, -1, 4294967295u}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.millis);
        auto d = opus_duration_from_millis(row.millis);
        if (row.index < 0) {
            ASSERT_FALSE(d.has_value());
            EXPECT_EQ(d.error(), CodecError::unsupported_frame(row.micros));
        } else {
            ASSERT_TRUE(d.has_value());
            EXPECT_EQ(static_cast<int>(*d), row.index);
            EXPECT_EQ(opus_duration_micros(*d), row.micros);
        }
    }
    // The count is per channel: 48 samples per ms over 20 ms give 960, 8 per ms give 160, and 48
    // over 2.5 ms give 120.
    EXPECT_EQ(opus_frame_samples(OpusRate::Hz48000, OpusFrameDuration::Us20000), 960u);
    EXPECT_EQ(opus_frame_samples(OpusRate::Hz8000, OpusFrameDuration::Us20000), 160u);
    EXPECT_EQ(opus_frame_samples(OpusRate::Hz48000, OpusFrameDuration::Us2500), 120u);
}

TEST(OpusBinding, ControlLimits) {
    auto enc = codec::opus_encoder_new(OpusRate::Hz48000, OpusFrameDuration::Us20000);
    ASSERT_TRUE(enc.has_value());
    struct Row {
        std::uint32_t value;
        bool ok;
    };
    // Both ends of the accepted range, 6000 and 510000, with the nearest value outside each.
    for (const Row& r : {Row{5999, false}, Row{6000, true}, Row{510000, true}, Row{510001, false}, Row{0, false}}) {
        auto res = codec::opus_set_bitrate(*enc, r.value);
        EXPECT_EQ(res.has_value(), r.ok) << r.value;
        if (!r.ok) {
            EXPECT_EQ(res.error(), CodecError::unsupported_bitrate(r.value));
        }
    }
    // The loss is a percentage from 0 to 100. 4294967295 would become -1 if it were narrowed to a
    // signed int before the check, so it tests the order of those steps.
    for (const Row& r : {Row{0, true}, Row{100, true}, Row{101, false}, Row{4294967295u, false}}) {
        auto res = codec::opus_set_packet_loss(*enc, r.value);
        EXPECT_EQ(res.has_value(), r.ok) << r.value;
        if (!r.ok) {
            EXPECT_EQ(res.error(), CodecError::unsupported_loss(r.value));
        }
    }
    EXPECT_TRUE(codec::opus_set_fec(*enc, true).has_value());
    EXPECT_TRUE(codec::opus_set_fec(*enc, false).has_value());
    // The settings reached libopus: the encoder still works.
    std::vector<std::int16_t> pcm(kFrame, 0);
    std::array<std::uint8_t, 1500> out{};
    EXPECT_TRUE(opus_encode(*enc, pcm, out).has_value());
}

TEST(OpusBinding, LookaheadAndPreSkip) {
    // 2.5 ms of encoder delay plus 4 ms of delay compensation at every rate:
    // 104 samples at 16 kHz, always 312 at 48 kHz once rounded up.
    struct Row {
        OpusRate rate;
        std::uint32_t lookahead;
    };
    // 6.5 ms at each rate: 8 * 6.5 = 52 samples, 12 * 6.5 = 78, up to 48 * 6.5 = 312.
    for (const Row& r : {Row{OpusRate::Hz8000, 52}, Row{OpusRate::Hz12000, 78}, Row{OpusRate::Hz16000, 104},
                         Row{OpusRate::Hz24000, 156}, Row{OpusRate::Hz48000, 312}}) {
        SCOPED_TRACE(opus_rate_hertz(r.rate));
        // Runs the same check on the mono and the stereo constructor. The delay is counted per
        // channel, so the expected numbers do not double.
        for (auto make : {codec::opus_encoder_new, codec::opus_encoder_new_stereo}) {
            auto enc = make(r.rate, OpusFrameDuration::Us20000);
            ASSERT_TRUE(enc.has_value());
            // None of the expected values is 0, so value_or(0) turns an error into a plain
            // mismatch.
            EXPECT_EQ(codec::opus_lookahead(*enc).value_or(0), r.lookahead);
            // Pre-skip is counted in 48 kHz samples whatever the encoder's rate: 52 samples at 8
            // kHz times 6 make 312, and so do 104 at 16 kHz times 3.
            EXPECT_EQ(codec::opus_pre_skip(*enc).value_or(0), 312);
        }
    }
}

TEST(OpusBinding, FrameAndBufferChecks) {
    auto mono = codec::opus_encoder_new(OpusRate::Hz48000, OpusFrameDuration::Us20000);
    auto stereo = codec::opus_encoder_new_stereo(OpusRate::Hz48000, OpusFrameDuration::Us20000);
    ASSERT_TRUE(mono.has_value() && stereo.has_value());
    EXPECT_EQ(mono->channels(), 1u);
    EXPECT_EQ(stereo->channels(), 2u);
    // 1920 samples serve as 20 ms of stereo here and as 40 ms of mono further down.
    std::vector<std::int16_t> pcm(1920, 0);
    std::array<std::uint8_t, 1500> out{};
    const std::span<const std::int16_t> all(pcm);

    // The length must match exactly. A frame one short and a frame twice too long are both
    // refused, and the error holds the expected length first, then the given one.
    EXPECT_EQ(opus_encode(*mono, all.first(959), out).error(), CodecError::frame_length(960, 959));
    EXPECT_EQ(opus_encode(*mono, all.first(1920), out).error(), CodecError::frame_length(960, 1920));
    EXPECT_EQ(opus_encode(*mono, all.first(960), std::span<std::uint8_t>{}).error(), CodecError::buffer_too_small(0));
    // 960 samples are right for mono but only half of a stereo frame, which interleaves two
    // channels.
    EXPECT_EQ(opus_encode(*stereo, all.first(960), out).error(), CodecError::frame_length(1920, 960));
    EXPECT_TRUE(opus_encode(*stereo, all.first(1920), out).has_value());
    auto one = opus_encode(*mono, all.first(960), out);
    ASSERT_TRUE(one.has_value());
    // A view into out, not a copy. Encoding into out again, as the 40 ms case below does,
    // overwrites this packet, so its uses have to come before that.
    const std::span<const std::uint8_t> packet(out.data(), *one);

    auto dec = codec::opus_decoder_new(OpusRate::Hz48000, OpusFrameDuration::Us20000);
    ASSERT_TRUE(dec.has_value());
    std::vector<std::int16_t> buf(1921);
    const std::span<std::int16_t> b(buf);
    // An empty packet is an error here, whereas libopus itself would take it as a loss and conceal
    // it. Callers have to ask for concealment by name.
    EXPECT_EQ(opus_decode(*dec, {}, b.first(960)).error(), CodecError::invalid_packet());
    EXPECT_EQ(opus_decode(*dec, packet, b.first(959)).error(), CodecError::buffer_too_small(959));
    // A larger buffer is fine for a normal decode, and the result says how much of it was filled.
    EXPECT_EQ(opus_decode(*dec, packet, b.first(1920)).value_or(0), 960u);
    // Concealment and FEC have no frame of their own to take the length from, so the buffer must
    // be exactly one frame long. Even a larger one is refused, unlike in a normal decode.
    for (std::size_t len : {959u, 961u, 1920u, 0u}) {
        EXPECT_EQ(codec::opus_conceal(*dec, b.first(len)).error(), CodecError::frame_length(960, len)) << len;
        EXPECT_EQ(codec::opus_decode_fec(*dec, packet, b.first(len)).error(), CodecError::frame_length(960, len))
            << len;
    }
    EXPECT_EQ(codec::opus_decode_fec(*dec, {}, b.first(960)).error(), CodecError::invalid_packet());
    EXPECT_EQ(codec::opus_conceal(*dec, b.first(960)).value_or(0), 960u);
    EXPECT_EQ(codec::opus_decode_fec(*dec, packet, b.first(960)).value_or(0), 960u);

    // libopus's own refusal comes back mapped, and the decoder stays usable:
    // a code 2 packet whose first frame claims more bytes than there are.
    const std::array<std::uint8_t, 3> broken = {0x7A, 200, 1};
    // The low two bits of 0x7A select code 2. The next byte, 200, is below 252 and so is a
    // complete length, but a single byte follows it.
    EXPECT_EQ(opus_decode(*dec, broken, b.first(960)).error(), CodecError::invalid_packet());
    // A frame longer than the buffer after a 960-sample buffer check passed:
    // a 40 ms packet into 960 samples is libopus's BUFFER_TOO_SMALL.
    auto enc40 = codec::opus_encoder_new(OpusRate::Hz48000, OpusFrameDuration::Us40000);
    ASSERT_TRUE(enc40.has_value());
    auto n40 = opus_encode(*enc40, all.first(1920), out);
    ASSERT_TRUE(n40.has_value());
    const std::span<const std::uint8_t> packet40(out.data(), *n40);
    // The wrapper's own check passes, since 960 is one frame at the decoder's configured 20 ms;
    // the refusal comes from libopus once it has seen the packet's real duration.
    EXPECT_EQ(opus_decode(*dec, packet40, b.first(960)).error(), CodecError::buffer_too_small(960));
    // The configured duration is a minimum for the buffer, not a limit on the packet: with enough
    // room the 40 ms packet decodes after the earlier refusal.
    EXPECT_EQ(opus_decode(*dec, packet40, b.first(1920)).value_or(0), 1920u);
}

// Our packets are ordinary Opus: libopus's own decoder reads them, gives the
// same samples as our decoder, and they carry the signal.
TEST(OpusBinding, PacketsDecodeWithLibopus) {
    const auto pcm = voiced(kFrame * 50);
    auto enc = make_encoder(64000, false, 0);
    const auto packets = encode_all(enc, pcm);
    ASSERT_EQ(packets.size(), 50u);
    auto lookahead = codec::opus_lookahead(enc);
    ASSERT_TRUE(lookahead.has_value());

    auto ours = codec::opus_decoder_new(OpusRate::Hz48000, OpusFrameDuration::Us20000);
    ASSERT_TRUE(ours.has_value());
    LibDecoder lib = lib_decoder();
    std::vector<std::int16_t> a(pcm.size()), b(pcm.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // Each packet decodes into its own slice of one long buffer, so the level and correlation
        // checks below can read across frame borders.
        const std::span<std::int16_t> fa(a.data() + i * kFrame, kFrame);
        ASSERT_EQ(opus_decode(*ours, packets[i], fa).value_or(0), kFrame);
        // The :: is needed, because the plain name means the wrapper here. The last argument 0
        // asks for the packet's own frame and not its FEC copy.
        ASSERT_EQ(::opus_decode(lib.get(), packets[i].data(), static_cast<opus_int32>(packets[i].size()),
                                b.data() + i * kFrame, static_cast<int>(kFrame), 0),
                  static_cast<int>(kFrame));
    }
    // Bit-exact equality is a fair demand because both decoders received the same packets in the
    // same order from a new state.
    EXPECT_EQ(a, b);

    // The content survives: per 20 ms frame the level (delayed by the
    // lookahead) follows the input within 1.5 dB while voiced and the pauses
    // stay near silence, and the waveform correlates.
    const std::size_t d = *lookahead;
    // The added 1 makes digital silence come out as exactly 0 dB instead of minus infinity, and
    // the in == 0 test below relies on that.
    auto level_db = [](std::span<const std::int16_t> x) { return 10 * std::log10(energy(x) / x.size() + 1); };
    // Skips the first two frames as start-up. The last one is left out because its slice, moved by
    // the lookahead of 312, would end at 48312 in a buffer of 48000.
    for (std::size_t f = 2; f + 1 < packets.size(); ++f) {
        const double in = level_db(std::span(pcm).subspan(f * kFrame, kFrame));
        const double out = level_db(std::span(a).subspan(f * kFrame + d, kFrame));
        // Frames between 0 and 50 dB, such as the faint edges of a syllable, are not checked,
        // since a small absolute error there is a large one in dB.
        if (in > 50) {
            EXPECT_NEAR(out, in, 1.5) << "frame " << f;
        } else if (in == 0) {
            EXPECT_LT(out, 25.0) << "frame " << f;
        }
    }
    double best = 0;
    // Tries lags from 296 to 328 around the lookahead of 312. The highest index read is below 48 *
    // 960 + 328 = 46408, inside the buffer.
    for (std::size_t lag = d - 16; lag <= d + 16; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t i = 2 * kFrame; i < 48 * kFrame; ++i) {
            xy += static_cast<double>(pcm[i]) * a[i + lag];
            xx += static_cast<double>(pcm[i]) * pcm[i];
            yy += static_cast<double>(a[i + lag]) * a[i + lag];
        }
        // Dividing by both energies makes the result independent of level: 1 means the same
        // waveform apart from gain.
        best = std::max(best, xy / std::sqrt(xx * yy));
    }
    EXPECT_GT(best, 0.8);
}

TEST(OpusBinding, BitrateAndLossControlsChangePackets) {
    const auto pcm = voiced(kFrame * 50);
    auto total = [&](std::uint32_t bitrate, bool fec, std::uint32_t loss) {
        // A new encoder for each total, so that no state from one setting affects the next.
        auto enc = make_encoder(bitrate, fec, loss);
        std::size_t sum = 0;
        for (const auto& p : encode_all(enc, pcm)) sum += p.size();
        return sum;
    };
    const std::size_t low = total(12000, false, 0);
    const std::size_t high = total(64000, false, 0);
    // 50 frames of 20 ms are one second: the byte count follows the bitrate.
    EXPECT_NEAR(static_cast<double>(low), 12000 / 8.0, 12000 / 8.0 * 0.25);
    // One second at 64000 bit/s is 8000 bytes, and the check allows 6000 to 10000.
    EXPECT_NEAR(static_cast<double>(high), 64000 / 8.0, 64000 / 8.0 * 0.25);

    // FEC at an expected loss adds LBRR copies to the packets; without FEC or
    // without loss there are none.
    auto count_fec = [&](bool fec, std::uint32_t loss) {
        auto enc = make_encoder(24000, fec, loss);
        std::size_t n = 0;
        for (const auto& p : encode_all(enc, pcm)) n += codec::opus_packet_has_fec(p) ? 1 : 0;
        return n;
    };
    EXPECT_EQ(count_fec(false, 20), 0u);
    // FEC switched on with an expected loss of 0 yields no copies, so a caller that sets only the
    // switch gets no protection.
    EXPECT_EQ(count_fec(true, 0), 0u);
    // 42 of the 50 frames fall into a syllable, and without the first of each of the three
    // syllables 39 remain. The limit of 30 leaves some slack for the encoder's choices.
    EXPECT_GE(count_fec(true, 20), 30u);  // the voiced frames after the first of each syllable
}

// A dropped packet is rebuilt from the FEC copy in the next one, much closer
// to the frame that was lost than plain concealment gets.
TEST(OpusBinding, FecRecoversDroppedPacket) {
    const auto pcm = voiced(kFrame * 50);
    auto enc = make_encoder(24000, true, 20);
    const auto packets = encode_all(enc, pcm);
    ASSERT_EQ(packets.size(), 50u);

    for (std::size_t lost : {8u, 24u, 40u}) {  // mid-syllable
        SCOPED_TRACE(lost);
        // The copy of a frame travels in the packet after it, so this is the packet that must
        // carry it for the test to mean anything.
        ASSERT_TRUE(codec::opus_packet_has_fec(packets[lost + 1]));
        // Three decoders with the same history: one gets the frame that counts as lost, one
        // rebuilds it from FEC, and one conceals it.
        auto full = codec::opus_decoder_new(OpusRate::Hz48000, OpusFrameDuration::Us20000);
        auto fec = codec::opus_decoder_new(OpusRate::Hz48000, OpusFrameDuration::Us20000);
        auto plc = codec::opus_decoder_new(OpusRate::Hz48000, OpusFrameDuration::Us20000);
        ASSERT_TRUE(full.has_value() && fec.has_value() && plc.has_value());
        std::vector<std::int16_t> ref(kFrame), rebuilt(kFrame), concealed(kFrame), scratch(kFrame);
        // Each decoder gets the same packets up to the loss, so their outputs can differ only
        // through the way the lost frame is handled.
        for (std::size_t i = 0; i < lost; ++i) {
            ASSERT_TRUE(opus_decode(*full, packets[i], scratch).has_value());
            ASSERT_TRUE(opus_decode(*fec, packets[i], scratch).has_value());
            ASSERT_TRUE(opus_decode(*plc, packets[i], scratch).has_value());
        }
        // The reference is the decoded frame and not the original signal, so coding error and
        // delay do not enter the comparison.
        ASSERT_EQ(opus_decode(*full, packets[lost], ref).value_or(0), kFrame);
        ASSERT_EQ(codec::opus_decode_fec(*fec, packets[lost + 1], rebuilt).value_or(0), kFrame);
        ASSERT_EQ(codec::opus_conceal(*plc, concealed).value_or(0), kFrame);

        // Level is checked apart from SNR, which alone would not tell a rebuilt frame of the wrong
        // loudness from one with another kind of error.
        const double ratio_db = 10 * std::log10(energy(rebuilt) / energy(ref));
        EXPECT_LT(std::abs(ratio_db), 3.0);
        const double fec_snr = snr_db(ref, rebuilt);
        const double plc_snr = snr_db(ref, concealed);
        EXPECT_GT(fec_snr, 6.0);
        // An absolute limit would also pass if concealment happened to do well, so the gain over
        // it is required as well.
        EXPECT_GT(fec_snr, plc_snr + 3.0);
        // And the decoder carries on with the packet itself.
        EXPECT_EQ(opus_decode(*fec, packets[lost + 1], scratch).value_or(0), kFrame);
    }
}

// Bit i lands in byte i / 8 under the mask 0x80 >> (i % 8): {1, 0, 1} gives 0xA0 and {0, 0, 0, 1}
// gives 0x10. The buffer is 4 bytes, so at most 32 bits may be passed.
std::vector<std::uint8_t> bits_frame(std::initializer_list<int> bits) {
    // With every symbol at probability one half the range coder passes bits
    // through unchanged, most significant first.
    std::vector<std::uint8_t> out(4, 0);
    std::size_t i = 0;
    for (int bit : bits) {
        if (bit) out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (0x80 >> (i % 8)));
        ++i;
    }
    return out;
}

// Joins the parts in order, so a row can be written as header bytes followed by frame bodies.
std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(OpusBinding, FecFlagOfHandMadePackets) {
    using V = std::vector<std::uint8_t>;
    // The two bodies swap the first two bits. A reader that looked at the first bit, the voice
    // flag, would get both of them wrong.
    const V lbrr = {0x40, 0, 0};   // VAD 0, LBRR 1
    const V plain = {0x80, 0, 0};  // VAD 1, LBRR 0
    // The flag position depends on the header. In mono it follows one voice bit per 20 ms, so it
    // is the second bit at 20 ms, the third at 40 ms and the fourth at 60 ms. In stereo the side
    // channel has its own bits after those of the mid channel, and either flag counts.
    struct Row {
        const char* name;
        V packet;
        bool fec;
    };
    // TOC 0x08: SILK NB 20 ms mono; 0x18: SILK 60 ms; 0x10: 40 ms; 0x0C: 20 ms stereo;
    // 0x60: hybrid SWB 10 ms (one SILK frame); 0x80 and up: CELT only.
    const Row rows[] = {
        {"empty", {}, false},
        {"toc only", {0x08}, false},
        {"silk 20 ms lbrr", cat({{0x08}, lbrr}), true},
        {"silk 20 ms no lbrr", cat({{0x08}, plain}), false},
        {"celt only", cat({{0x80}, lbrr}), false},
        {"celt only 0xFC", cat({{0xFC}, lbrr}), false},
        {"hybrid lbrr", cat({{0x60}, lbrr}), true},
        {"silk 40 ms: two VAD bits then LBRR", cat({{0x10}, bits_frame({1, 0, 1})}), true},
        {"silk 40 ms: second VAD bit is not LBRR", cat({{0x10}, bits_frame({0, 1, 0})}), false},
        {"silk 60 ms", cat({{0x18}, bits_frame({0, 0, 0, 1})}), true},
        {"silk 60 ms, bit 2 only", cat({{0x18}, bits_frame({0, 0, 1, 0})}), false},
        {"stereo, side channel LBRR", cat({{0x0C}, bits_frame({1, 0, 0, 1})}), true},
        {"stereo, no LBRR", cat({{0x0C}, bits_frame({1, 0, 1, 0})}), false},
        {"mono ignores the side bits", cat({{0x08}, bits_frame({1, 0, 0, 1})}), false},
        {"code 1, first half", cat({{0x09}, lbrr, plain}), true},
        {"code 1, second half only", cat({{0x09}, plain, lbrr}), false},
        {"code 2", cat({{0x0A, 3}, lbrr, plain}), true},
        {"code 2, second frame only", cat({{0x0A, 3}, plain, lbrr}), false},
        {"code 2, empty first frame", cat({{0x0A, 0}, lbrr}), false},
        {"code 2, length past the end", cat({{0x0A, 4}, lbrr}), false},
        {"code 2, two-byte length past the end", cat({{0x0A, 252, 0}, lbrr}), false},
        {"code 2, no length byte", {0x0A}, false},
        {"code 3, zero frames", cat({{0x0B, 0x00}, lbrr}), false},
        {"code 3, no count byte", {0x0B}, false},
        {"code 3 CBR, two frames", cat({{0x0B, 0x02}, lbrr, plain}), true},
        {"code 3 CBR, second frame only", cat({{0x0B, 0x02}, plain, lbrr}), false},
        {"code 3 CBR with padding", cat({{0x0B, 0x42, 2}, lbrr, plain, {0, 0}}), true},
        {"code 3 CBR, 255 padding byte continues", cat({{0x0B, 0x41, 255, 0}, lbrr, V(254, 0)}), true},
        {"code 3 padding past the end", cat({{0x0B, 0x41, 10}, lbrr}), false},
        {"code 3 padding bytes run out", {0x0B, 0x41, 255}, false},
        {"code 3 VBR", cat({{0x0B, 0x82, 3}, lbrr, plain, plain}), true},
        {"code 3 VBR, second frame only", cat({{0x0B, 0x82, 3}, plain, lbrr}), false},
        {"code 3 VBR, single frame takes all", cat({{0x0B, 0x81}, lbrr}), true},
        {"code 3 VBR, length past the end", cat({{0x0B, 0x82, 9}, lbrr}), false},
        {"code 3 VBR, lengths run out", {0x0B, 0x83, 3}, false},
        {"code 3 VBR with padding", cat({{0x0B, 0xC2, 1, 3}, lbrr, plain, {0}}), true},
    };
    // In code 3 the second byte holds the frame count, with 0x40 for padding and 0x80 for separate
    // lengths. For {0x0B, 0x42, 2} eight bytes follow; two are padding, which leaves 6 / 2 = 3
    // bytes per frame. A padding byte of 255 means 254 bytes and that another count byte follows,
    // hence V(254, 0). Malformed packets must yield false and not an error.
    for (const Row& r : rows) {
        EXPECT_EQ(codec::opus_packet_has_fec(r.packet), r.fec) << r.name;
    }
}

// libopus's repacketizer builds code 1, 2 and 3 packets (and padding) from
// real packets; the flag follows the first frame through every framing.
TEST(OpusBinding, FecFlagThroughLibopusFraming) {
    const auto pcm = voiced(kFrame * 30);
    auto with = make_encoder(24000, true, 20);
    auto without = make_encoder(24000, false, 0);
    const auto a = encode_all(with, pcm);
    const auto b = encode_all(without, pcm);
    // Frame 20 is the third of the syllable that begins at frame 18, so the frame before it was
    // voiced and worth a copy.
    const std::vector<std::uint8_t>& f = a[20];     // carries FEC
    const std::vector<std::uint8_t>& n = b[20];     // carries none
    const std::vector<std::uint8_t>& f2 = a[21];
    // Without these two the rows below could pass or fail for the wrong reason.
    ASSERT_TRUE(codec::opus_packet_has_fec(f));
    ASSERT_FALSE(codec::opus_packet_has_fec(n));
    // The upper six bits hold configuration and stereo flag. The repacketizer refuses to join
    // packets that differ in them.
    ASSERT_EQ(f[0] & 0xFC, n[0] & 0xFC) << "both encoders chose the same configuration";

    struct Repack {
        void operator()(OpusRepacketizer* r) const { opus_repacketizer_destroy(r); }
    };
    // The repacketizer keeps pointers to the packets it is given and copies them when writing the
    // output, so the source vectors must outlive the call to opus_repacketizer_out().
    auto join = [](std::initializer_list<const std::vector<std::uint8_t>*> parts) {
        std::unique_ptr<OpusRepacketizer, Repack> rp(opus_repacketizer_create());
        for (const auto* p : parts) {
            EXPECT_EQ(opus_repacketizer_cat(rp.get(), p->data(), static_cast<opus_int32>(p->size())), OPUS_OK);
        }
        std::vector<std::uint8_t> out(4000);
        const int len = opus_repacketizer_out(rp.get(), out.data(), static_cast<opus_int32>(out.size()));
        EXPECT_GT(len, 0);
        // libopus reports an error as a negative length. Clamping it to 0 avoids a huge size after
        // the cast, and the empty result is caught in the loop below.
        out.resize(static_cast<std::size_t>(std::max(len, 0)));
        return out;
    };
    // Works on its own copy. The old length is read before the resize, because opus_packet_pad()
    // needs both and spreads the packet over the enlarged buffer in place.
    auto padded = [](std::vector<std::uint8_t> p, std::size_t extra) {
        const auto len = static_cast<opus_int32>(p.size());
        p.resize(p.size() + extra);
        EXPECT_EQ(opus_packet_pad(p.data(), len, static_cast<opus_int32>(p.size())), OPUS_OK);
        return p;
    };
    struct Row {
        const char* name;
        std::vector<std::uint8_t> packet;
        int code;
        bool fec;
    };
    const std::vector<std::uint8_t> fn = join({&f, &n});
    // Two frames of equal size make code 1 and of different size code 2, so the mixed pairs take
    // their code from fn. Three frames or any padding need code 3. Rows with the same packets in
    // another order show that a flag in a later frame does not count.
    const Row rows[] = {
        {"fec then plain", fn, fn[0] & 3, true},
        {"plain then fec", join({&n, &f}), fn[0] & 3, false},
        {"fec, fec", join({&f, &f}), 1, true},
        {"three frames", join({&f, &n, &f2}), 3, true},
        {"three frames, plain first", join({&n, &f, &f2}), 3, false},
        {"padded", padded(f, 300), 3, true},
        {"padded plain", padded(n, 300), 3, false},
        {"padded pair", padded(fn, 600), 3, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_FALSE(r.packet.empty());
        // Confirms that libopus really chose the framing the row is meant to test.
        EXPECT_EQ(r.packet[0] & 3, r.code);
        EXPECT_EQ(codec::opus_packet_has_fec(r.packet), r.fec);
        // libopus has to accept the packet too, so the flag is not being tested on a malformed
        // one.
        EXPECT_GT(opus_packet_get_nb_frames(r.packet.data(), static_cast<opus_int32>(r.packet.size())), 0);
    }
    // Two different sizes make code 2 (one length byte, or two past 251).
    EXPECT_TRUE((fn[0] & 3) == 1 || (fn[0] & 3) == 2);
}

}  // namespace
}  // namespace brenvo::media
