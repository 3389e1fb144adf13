#pragma once
// A thin, checked layer over libopus. Every argument is checked here before
// libopus sees it, and every libopus failure comes back as a CodecError, so a
// bad packet or a wrong buffer never aborts and leaves the codec usable.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/result.h"
#include "media/codec.h"

// libopus's own state types (opus.h declares them as typedef'd structs).
struct OpusEncoder;
struct OpusDecoder;

namespace brenvo::media {

// The five rates Opus runs at, by index.
enum class OpusRate : std::uint8_t {
    Hz8000 = 0,
    Hz12000 = 1,
    Hz16000 = 2,
    Hz24000 = 3,
    Hz48000 = 4,
};

// The six frame durations Opus cuts, by index. 2.5 ms is never chosen by the
// library's own callers but is a valid Opus frame.
enum class OpusFrameDuration : std::uint8_t {
    Us2500 = 0,
    Us5000 = 1,
    Us10000 = 2,
    Us20000 = 3,
    Us40000 = 4,
    Us60000 = 5,
};

std::uint32_t opus_rate_hertz(OpusRate rate) noexcept;
std::uint32_t opus_duration_micros(OpusFrameDuration duration) noexcept;
// Samples per channel in one frame: duration x rate / 1e6.
std::size_t opus_frame_samples(OpusRate rate, OpusFrameDuration duration) noexcept;

// The callers' mappings: a rate in Hz (UnsupportedRate otherwise) and a frame
// length in whole ms, 5/10/20/40/60 (UnsupportedFrame with the length in us,
// saturated, otherwise).
Result<OpusRate, CodecError> opus_rate_from_hertz(std::uint32_t hertz) noexcept;
Result<OpusFrameDuration, CodecError> opus_duration_from_millis(std::uint32_t millis) noexcept;

namespace detail {
struct OpusEncoderFree {
    void operator()(::OpusEncoder* encoder) const noexcept;
};
struct OpusDecoderFree {
    void operator()(::OpusDecoder* decoder) const noexcept;
};
}  // namespace detail

// An owned libopus encoder, mono or stereo, with its rate and frame duration.
class OpusEncoder {
public:
    unsigned channels() const noexcept { return channels_; }
    OpusRate rate() const noexcept { return rate_; }
    OpusFrameDuration duration() const noexcept { return duration_; }

private:
    friend struct OpusAccess;
    OpusEncoder(std::unique_ptr<::OpusEncoder, detail::OpusEncoderFree> state, unsigned channels,
                OpusRate rate, OpusFrameDuration duration) noexcept
        : state_(std::move(state)), channels_(channels), rate_(rate), duration_(duration) {}

    std::unique_ptr<::OpusEncoder, detail::OpusEncoderFree> state_;
    unsigned channels_;
    OpusRate rate_;
    OpusFrameDuration duration_;
};

// An owned mono libopus decoder with its rate and frame duration.
class OpusDecoder {
public:
    OpusRate rate() const noexcept { return rate_; }
    OpusFrameDuration duration() const noexcept { return duration_; }

private:
    friend struct OpusAccess;
    OpusDecoder(std::unique_ptr<::OpusDecoder, detail::OpusDecoderFree> state, OpusRate rate,
                OpusFrameDuration duration) noexcept
        : state_(std::move(state)), rate_(rate), duration_(duration) {}

    std::unique_ptr<::OpusDecoder, detail::OpusDecoderFree> state_;
    OpusRate rate_;
    OpusFrameDuration duration_;
};

namespace codec {

// Mono and stereo encoders for VoIP.
Result<OpusEncoder, CodecError> opus_encoder_new(OpusRate rate, OpusFrameDuration duration);
Result<OpusEncoder, CodecError> opus_encoder_new_stereo(OpusRate rate, OpusFrameDuration duration);

// 6000..510000 bit/s.
Result<void, CodecError> opus_set_bitrate(OpusEncoder& encoder, std::uint32_t bits_per_second);
Result<void, CodecError> opus_set_fec(OpusEncoder& encoder, bool on);
// 0..100 percent.
Result<void, CodecError> opus_set_packet_loss(OpusEncoder& encoder, std::uint32_t percent);

// Samples per channel in one of the encoder's frames.
std::size_t opus_frame_samples(const OpusEncoder& encoder) noexcept;
// Encoder lookahead in samples at its own rate.
Result<std::uint32_t, CodecError> opus_lookahead(OpusEncoder& encoder);
// The Ogg Opus pre-skip: the lookahead in 48 kHz samples, rounded up.
Result<std::uint16_t, CodecError> opus_pre_skip(OpusEncoder& encoder);

// Encodes exactly one frame of interleaved samples; returns the bytes written.
Result<std::size_t, CodecError> opus_encode(OpusEncoder& encoder, std::span<const std::int16_t> samples,
                                            std::span<std::uint8_t> out);

Result<OpusDecoder, CodecError> opus_decoder_new(OpusRate rate, OpusFrameDuration duration);

// Decodes a packet into `out` (at least one frame; more lets a longer packet in
// whole); returns the samples decoded.
Result<std::size_t, CodecError> opus_decode(OpusDecoder& decoder, std::span<const std::uint8_t> packet,
                                            std::span<std::int16_t> out);
// One frame of libopus's own concealment for a lost packet.
Result<std::size_t, CodecError> opus_conceal(OpusDecoder& decoder, std::span<std::int16_t> out);
// One frame rebuilt from the in-band FEC copy that `next_packet` (the packet
// after the lost one) carries.
Result<std::size_t, CodecError> opus_decode_fec(OpusDecoder& decoder, std::span<const std::uint8_t> next_packet,
                                                std::span<std::int16_t> out);

// True when the packet's first frame carries in-band FEC (LBRR) data.
bool opus_packet_has_fec(std::span<const std::uint8_t> packet) noexcept;

}  // namespace codec
}  // namespace brenvo::media
