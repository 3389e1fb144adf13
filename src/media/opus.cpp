/*
 * Wraps libopus encoders and decoders in owning objects, checks sizes and ranges first and turns
 * negative return codes into CodecError values. Rates and durations are enum values that index two
 * tables, and the frame size computed from them is an exact demand for encoding, concealment and
 * FEC and a minimum for decoding. OpusAccess builds the objects and lends their raw state to the
 * codec functions. After a loss, opus_packet_has_fec can inspect the next packet without a
 * decoder, and opus_decode_fec or opus_conceal must run before that packet is decoded.
 */
#include "media/opus.h"

#include <opus/opus.h>

#include <algorithm>
#include <array>
#include <limits>

namespace brenvo::media {

namespace detail {
void OpusEncoderFree::operator()(::OpusEncoder* encoder) const noexcept { ::opus_encoder_destroy(encoder); }
void OpusDecoderFree::operator()(::OpusDecoder* decoder) const noexcept { ::opus_decoder_destroy(decoder); }
}  // namespace detail

namespace {

// Indexed by the value of OpusRate, as kDurations is by OpusFrameDuration, so entries must keep
// the order of those enums.
constexpr std::array<std::uint32_t, 5> kRates = {8000, 12000, 16000, 24000, 48000};
constexpr std::array<std::uint32_t, 6> kDurations = {2500, 5000, 10000, 20000, 40000, 60000};

// Frames are at most 60 ms, so every count handed to libopus fits; anything
// larger is cut to what an int can carry.
opus_int32 as_opus_count(std::size_t n) noexcept {
    return static_cast<opus_int32>(std::min<std::size_t>(n, std::numeric_limits<opus_int32>::max()));
}

Result<void, CodecError> check_ctl(int code) noexcept {
    if (code < 0) return fail(codec_error_from_opus(code, 0));
    return {};
}

Result<std::size_t, CodecError> count_result(int code, std::size_t supplied) noexcept {
    if (code < 0) return fail(codec_error_from_opus(code, supplied));
    return static_cast<std::size_t>(code);
}

}  // namespace

// Reaches the libopus state of the wrapper classes.
struct OpusAccess {
    static ::OpusEncoder* state(OpusEncoder& e) noexcept { return e.state_.get(); }
    static ::OpusDecoder* state(OpusDecoder& d) noexcept { return d.state_.get(); }

    static Result<OpusEncoder, CodecError> make_encoder(OpusRate rate, OpusFrameDuration duration,
                                                        unsigned channels) {
        int error = OPUS_OK;
        std::unique_ptr<::OpusEncoder, detail::OpusEncoderFree> state(
            ::opus_encoder_create(static_cast<opus_int32>(opus_rate_hertz(rate)), static_cast<int>(channels),
                                OPUS_APPLICATION_VOIP, &error));
        // A null state without a negative code is reported as an allocation failure, so the error
        // mapping is not handed OPUS_OK.
        if (error != OPUS_OK || !state) {
            return fail(codec_error_from_opus(error < 0 ? error : OPUS_ALLOC_FAIL, 0));
        }
        return OpusEncoder(std::move(state), channels, rate, duration);
    }

    static Result<OpusDecoder, CodecError> make_decoder(OpusRate rate, OpusFrameDuration duration) {
        int error = OPUS_OK;
        std::unique_ptr<::OpusDecoder, detail::OpusDecoderFree> state(
            ::opus_decoder_create(static_cast<opus_int32>(opus_rate_hertz(rate)), 1, &error));
        if (error != OPUS_OK || !state) {
            return fail(codec_error_from_opus(error < 0 ? error : OPUS_ALLOC_FAIL, 0));
        }
        return OpusDecoder(std::move(state), rate, duration);
    }
};

std::uint32_t opus_rate_hertz(OpusRate rate) noexcept { return kRates[static_cast<std::size_t>(rate)]; }

std::uint32_t opus_duration_micros(OpusFrameDuration duration) noexcept {
    return kDurations[static_cast<std::size_t>(duration)];
}

std::size_t opus_frame_samples(OpusRate rate, OpusFrameDuration duration) noexcept {
    // Every pairing of the two tables divides evenly: 2500 us at 12000 Hz is 30 samples, 60000 us
    // at 48000 Hz is 2880.
    return static_cast<std::size_t>(std::uint64_t{opus_duration_micros(duration)} * opus_rate_hertz(rate) / 1000000);
}

Result<OpusRate, CodecError> opus_rate_from_hertz(std::uint32_t hertz) noexcept {
    for (std::size_t i = 0; i < kRates.size(); ++i) {
        if (kRates[i] == hertz) return static_cast<OpusRate>(i);
    }
    return fail(CodecError::unsupported_rate(hertz));
}

Result<OpusFrameDuration, CodecError> opus_duration_from_millis(std::uint32_t millis) noexcept {
    switch (millis) {
        case 5: return OpusFrameDuration::Us5000;
        case 10: return OpusFrameDuration::Us10000;
        case 20: return OpusFrameDuration::Us20000;
        case 40: return OpusFrameDuration::Us40000;
        case 60: return OpusFrameDuration::Us60000;
        default: break;
    }
    // Widened before multiplying so that a huge length saturates instead of wrapping: 5000000 ms
    // becomes 4294967295 us in the error.
    const std::uint64_t micros = std::uint64_t{millis} * 1000;
    return fail(CodecError::unsupported_frame(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(micros, std::numeric_limits<std::uint32_t>::max()))));
}

namespace codec {

Result<OpusEncoder, CodecError> opus_encoder_new(OpusRate rate, OpusFrameDuration duration) {
    return OpusAccess::make_encoder(rate, duration, 1);
}

Result<OpusEncoder, CodecError> opus_encoder_new_stereo(OpusRate rate, OpusFrameDuration duration) {
    return OpusAccess::make_encoder(rate, duration, 2);
}

Result<void, CodecError> opus_set_bitrate(OpusEncoder& encoder, std::uint32_t bits_per_second) {
    // Tested while still unsigned, so a value above the signed range cannot turn negative in the
    // cast and hit one of libopus's special negative settings.
    if (bits_per_second < 6000 || bits_per_second > 510000) {
        return fail(CodecError::unsupported_bitrate(bits_per_second));
    }
    // opus_encoder_ctl is variadic and reads an opus_int32, so the cast must stay: no conversion
    // happens on the way.
    return check_ctl(::opus_encoder_ctl(OpusAccess::state(encoder), OPUS_SET_BITRATE_REQUEST,
                                      static_cast<opus_int32>(bits_per_second)));
}

// libopus adds the FEC copy only when it also expects loss, so a nonzero opus_set_packet_loss has
// to accompany this.
Result<void, CodecError> opus_set_fec(OpusEncoder& encoder, bool on) {
    return check_ctl(
        ::opus_encoder_ctl(OpusAccess::state(encoder), OPUS_SET_INBAND_FEC_REQUEST, static_cast<opus_int32>(on ? 1 : 0)));
}

Result<void, CodecError> opus_set_packet_loss(OpusEncoder& encoder, std::uint32_t percent) {
    if (percent > 100) return fail(CodecError::unsupported_loss(percent));
    return check_ctl(::opus_encoder_ctl(OpusAccess::state(encoder), OPUS_SET_PACKET_LOSS_PERC_REQUEST,
                                      static_cast<opus_int32>(percent)));
}

std::size_t opus_frame_samples(const OpusEncoder& encoder) noexcept {
    return media::opus_frame_samples(encoder.rate(), encoder.duration());
}

Result<std::uint32_t, CodecError> opus_lookahead(OpusEncoder& encoder) {
    opus_int32 lookahead = 0;
    if (auto r = check_ctl(::opus_encoder_ctl(OpusAccess::state(encoder), OPUS_GET_LOOKAHEAD_REQUEST, &lookahead)); !r) {
        return fail(r.error());
    }
    if (lookahead < 0) return fail(CodecError::internal());
    return static_cast<std::uint32_t>(lookahead);
}

Result<std::uint16_t, CodecError> opus_pre_skip(OpusEncoder& encoder) {
    auto lookahead = opus_lookahead(encoder);
    if (!lookahead) return fail(lookahead.error());
    const std::uint64_t rate = opus_rate_hertz(encoder.rate());
    // Each of the five rates divides 48000, so the remainder is zero: a lookahead of 104 at 16000
    // Hz gives 4992000 / 16000 = 312.
    const std::uint64_t scaled = std::uint64_t{*lookahead} * 48000;
    const std::uint64_t skip = scaled / rate + (scaled % rate != 0 ? 1 : 0);
    if (skip > 65535) return fail(CodecError::internal());
    return static_cast<std::uint16_t>(skip);
}

Result<std::size_t, CodecError> opus_encode(OpusEncoder& encoder, std::span<const std::int16_t> samples,
                                            std::span<std::uint8_t> out) {
    // Counts both channels of interleaved input: 20 ms of stereo at 48000 Hz needs 1920 values,
    // while libopus is given the 960 per channel.
    const std::size_t expected = opus_frame_samples(encoder) * encoder.channels();
    if (samples.size() != expected) return fail(CodecError::frame_length(expected, samples.size()));
    if (out.empty()) return fail(CodecError::buffer_too_small(0));
    const int frame = static_cast<int>(samples.size() / encoder.channels());
    return count_result(
        ::opus_encode(OpusAccess::state(encoder), samples.data(), frame, out.data(), as_opus_count(out.size())),
        out.size());
}

Result<OpusDecoder, CodecError> opus_decoder_new(OpusRate rate, OpusFrameDuration duration) {
    return OpusAccess::make_decoder(rate, duration);
}

Result<std::size_t, CodecError> opus_decode(OpusDecoder& decoder, std::span<const std::uint8_t> packet,
                                            std::span<std::int16_t> out) {
    // libopus takes an empty packet as a lost one and would conceal without complaint, so it is
    // refused here; opus_conceal is the way to ask for that.
    if (packet.empty() || packet.size() > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())) {
        return fail(CodecError::invalid_packet());
    }
    if (out.size() < media::opus_frame_samples(decoder.rate(), decoder.duration())) {
        return fail(CodecError::buffer_too_small(out.size()));
    }
    return count_result(::opus_decode(OpusAccess::state(decoder), packet.data(), static_cast<opus_int32>(packet.size()),
                                    out.data(), as_opus_count(out.size()), 0),
                        out.size());
}

Result<std::size_t, CodecError> opus_conceal(OpusDecoder& decoder, std::span<std::int16_t> out) {
    const std::size_t frame = media::opus_frame_samples(decoder.rate(), decoder.duration());
    // libopus takes the span's length as the duration of the loss, so it must be one frame
    // exactly.
    if (out.size() != frame) return fail(CodecError::frame_length(frame, out.size()));
    return count_result(::opus_decode(OpusAccess::state(decoder), nullptr, 0, out.data(), as_opus_count(out.size()), 0),
                        out.size());
}

Result<std::size_t, CodecError> opus_decode_fec(OpusDecoder& decoder, std::span<const std::uint8_t> next_packet,
                                                std::span<std::int16_t> out) {
    if (next_packet.empty() ||
        next_packet.size() > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())) {
        return fail(CodecError::invalid_packet());
    }
    const std::size_t frame = media::opus_frame_samples(decoder.rate(), decoder.duration());
    if (out.size() != frame) return fail(CodecError::frame_length(frame, out.size()));
    // The final 1 asks for the copy of the previous frame, not the packet's own audio. libopus
    // conceals when there is no copy, so success does not prove that one existed.
    return count_result(::opus_decode(OpusAccess::state(decoder), next_packet.data(),
                                    static_cast<opus_int32>(next_packet.size()), out.data(),
                                    as_opus_count(out.size()), 1),
                        out.size());
}

namespace {

// Just enough of the range decoder (RFC 6716 section 4.1) to read the SILK
// header flags, which are coded with probability one half each.
class RangeBits {
public:
    explicit RangeBits(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {
        // val_ holds the distance down from the top of the range, so stream bits enter inverted.
        // Seven bits of the first byte go in here and its low bit waits in rem_; normalize then
        // takes rng_ from 2^7 to 2^31, reading three more bytes.
        rem_ = next_byte();
        val_ = rng_ - 1 - (rem_ >> 1);
        normalize();
    }

    bool half_bit() noexcept {
        // The lower half of the range stands for a one. With a first byte of 0x80 and zeros after
        // it, val_ starts at 2^30 - 1, just below s = 2^30, so the first call returns true. Calls
        // must follow stream order, since each narrows the range for the next.
        const std::uint32_t s = rng_ >> 1;
        const bool one = val_ < s;
        if (!one) val_ -= s;
        rng_ = one ? s : rng_ - s;
        normalize();
        return one;
    }

private:
    // Past the end the stream reads as zeros.
    std::uint32_t next_byte() noexcept { return pos_ < bytes_.size() ? bytes_[pos_++] : 0; }

    void normalize() noexcept {
        while (rng_ <= (1u << 23)) {
            rng_ <<= 8;
            const std::uint32_t prev = rem_;
            rem_ = next_byte();
            // Joins the low bit left from the previous byte to the top seven bits of the new one;
            // the 255 mask then drops the older bits of prev.
            const std::uint32_t sym = ((prev << 8) | rem_) >> 1;
            val_ = ((val_ << 8) + (255u & ~sym)) & 0x7FFFFFFFu;
        }
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::uint32_t rng_ = 128;
    std::uint32_t val_ = 0;
    std::uint32_t rem_ = 0;
};

// A frame length of one byte, or two when the first is 252 or more.
bool read_frame_length(std::span<const std::uint8_t> packet, std::size_t& pos, std::size_t& length) noexcept {
    if (pos >= packet.size()) return false;
    const std::size_t first = packet[pos++];
    if (first < 252) {
        length = first;
        return true;
    }
    if (pos >= packet.size()) return false;
    // Bytes 252 and 10 give 292; the largest length is 255 + 4 * 255 = 1275.
    length = first + 4 * std::size_t{packet[pos++]};
    return true;
}

// The first Opus frame of a packet (RFC 6716 section 3.2); false when the
// packet's framing runs past its end.
bool first_frame(std::span<const std::uint8_t> packet, std::span<const std::uint8_t>& frame) noexcept {
    const std::size_t n = packet.size();
    std::size_t pos = 1;
    // The low two bits choose the layout: one frame, two of equal size, two with the first length
    // coded, or a set counted by a second byte.
    switch (packet[0] & 3) {
        case 0: frame = packet.subspan(1); return true;
        case 1: frame = packet.subspan(1, (n - 1) / 2); return true;
        case 2: {
            std::size_t length = 0;
            if (!read_frame_length(packet, pos, length) || length > n - pos) return false;
            frame = packet.subspan(pos, length);
            return true;
        }
        default: break;
    }
    if (pos >= n) return false;
    const std::uint8_t count_byte = packet[pos++];
    const std::size_t frames = count_byte & 0x3F;
    if (frames == 0) return false;
    std::size_t padding = 0;
    if ((count_byte & 0x40) != 0) {
        for (;;) {
            if (pos >= n) return false;
            const std::uint8_t b = packet[pos++];
            // A 255 stands for 254 bytes of padding and says that another length byte follows: 255
            // then 10 make 264.
            padding += std::min<std::size_t>(b, 254);
            if (b != 255) break;
        }
    }
    // Keeps `end` at or beyond pos, so the subtractions from it cannot wrap.
    if (padding > n - pos) return false;
    std::size_t end = n - padding;  // frame data and, for VBR, the lengths before it
    if ((count_byte & 0x80) == 0) {
        frame = packet.subspan(pos, (end - pos) / frames);
        return true;
    }
    // A lone frame has no coded length; the loop below would not run and would leave first_length
    // at zero.
    if (frames == 1) {
        frame = packet.subspan(pos, end - pos);
        return true;
    }
    std::size_t first_length = 0;
    std::size_t total = 0;
    // Lengths are coded for all frames but the last, which takes what remains. The view stops at
    // `end`, so padding is never read as a length.
    for (std::size_t i = 0; i + 1 < frames; ++i) {
        std::size_t length = 0;
        if (pos >= end || !read_frame_length(packet.first(end), pos, length)) return false;
        if (i == 0) first_length = length;
        total += length;
    }
    if (total > end - pos) return false;
    frame = packet.subspan(pos, first_length);
    return true;
}

}  // namespace

bool opus_packet_has_fec(std::span<const std::uint8_t> packet) noexcept {
    if (packet.empty() || packet[0] >= 128) return false;  // empty, or CELT only
    const std::uint8_t toc = packet[0];
    std::size_t silk_frames = 1;
    // Below 96 the packet is SILK only, with 10, 20, 40 or 60 ms frames, and SILK codes up to 20
    // ms at a time. A toc of 88 gives index 3, so three VAD flags precede the LBRR flag. Hybrid
    // packets, from 96 up, hold one SILK frame.
    if (toc < 96) {
        constexpr std::array<std::size_t, 4> kSilkFrames = {1, 1, 2, 3};
        silk_frames = kSilkFrames[(toc >> 3) & 3];
    }
    const std::size_t channels = (toc & 4) != 0 ? 2 : 1;
    std::span<const std::uint8_t> frame;
    if (!first_frame(packet, frame) || frame.empty()) return false;
    RangeBits bits(frame);
    // The second channel's flags follow the first's, so these must be consumed in order to reach
    // them.
    for (std::size_t ch = 0; ch < channels; ++ch) {
        for (std::size_t i = 0; i < silk_frames; ++i) (void)bits.half_bit();  // VAD flags
        if (bits.half_bit()) return true;                                      // LBRR flag
    }
    return false;
}

}  // namespace codec
}  // namespace brenvo::media
