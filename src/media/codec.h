#pragma once
// Codec kinds with their fixed properties, the frame-length rules a codec order
// must meet, and the error of the Opus binding.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brenvo::media {

// Stored value 0..6 is also the index of every per-kind table.
enum class CodecKind : std::uint8_t {
    Pcmu = 0,
    Pcma = 1,
    G722 = 2,
    G729 = 3,
    Opus = 4,
    L16Narrowband = 5,
    L16Wideband = 6,
};

inline constexpr std::size_t kCodecKindCount = 7;
// The largest Opus frame; no codec's frame may carry more.
inline constexpr std::uint32_t kMaxPayloadBytes = 1275;

// Rate of the linear samples entering the encoder and leaving the decoder.
std::uint32_t sample_rate(CodecKind kind) noexcept;
// Rate of RTP timestamps and of the rtpmap line (G.722 differs from its sample rate).
std::uint32_t rtp_clock(CodecKind kind) noexcept;
// RFC 3551 static payload type, none for kinds that take a dynamic one.
std::optional<std::uint8_t> static_payload_type(CodecKind kind) noexcept;
// Number of the kind in the C interface (its order differs from the internal one).
int c_number(CodecKind kind) noexcept;
// Name of a C codec number 1..7; nothing for any other number.
std::optional<std::string_view> c_codec_name(int c_number) noexcept;
// Payload bytes a frame of `millis` ms takes (Opus counts as its largest frame).
std::uint64_t payload_bytes_per_frame(CodecKind kind, std::uint32_t millis) noexcept;
// Samples a frame of `millis` ms holds at the codec's own rate.
std::uint64_t samples_per_frame(CodecKind kind, std::uint32_t millis) noexcept;

// One row of the build's codec catalogue, as the C interface reports it.
struct CodecInfo {
    int codec = 0;  // C number
    std::uint32_t clock_rate = 0;
    std::uint32_t sample_rate = 0;
    std::uint8_t static_payload_type = 0;  // 0 when there is none
    bool has_static_payload_type = false;
};

inline constexpr std::size_t kCatalogueCount = 7;
std::optional<CodecInfo> catalogue_at(std::size_t index) noexcept;

// True when one frame length in whole milliseconds suits every kind of an order.
// The configuration turns a false into its BadFrameLength error.
bool frame_length_fits(std::uint32_t millis, std::span<const CodecKind> order) noexcept;

class CodecError {
public:
    enum class Kind : std::uint8_t {
        UnsupportedRate = 0,
        UnsupportedFrame = 1,
        UnsupportedBitrate = 2,
        UnsupportedLoss = 3,
        FrameLength = 4,
        BufferTooSmall = 5,
        InvalidPacket = 6,
        Rejected = 7,
        OutOfMemory = 8,
        Internal = 9,
    };

    static CodecError unsupported_rate(std::uint32_t hertz) noexcept { return {Kind::UnsupportedRate, hertz}; }
    static CodecError unsupported_frame(std::uint32_t micros) noexcept { return {Kind::UnsupportedFrame, micros}; }
    static CodecError unsupported_bitrate(std::uint32_t bits_per_second) noexcept {
        return {Kind::UnsupportedBitrate, bits_per_second};
    }
    static CodecError unsupported_loss(std::uint32_t percent) noexcept { return {Kind::UnsupportedLoss, percent}; }
    static CodecError frame_length(std::size_t expected, std::size_t supplied) noexcept {
        CodecError e{Kind::FrameLength, 0};
        e.expected_ = expected;
        e.supplied_ = supplied;
        return e;
    }
    static CodecError buffer_too_small(std::size_t supplied) noexcept {
        CodecError e{Kind::BufferTooSmall, 0};
        e.supplied_ = supplied;
        return e;
    }
    static CodecError invalid_packet() noexcept { return {Kind::InvalidPacket, 0}; }
    static CodecError rejected() noexcept { return {Kind::Rejected, 0}; }
    static CodecError out_of_memory() noexcept { return {Kind::OutOfMemory, 0}; }
    static CodecError internal() noexcept { return {Kind::Internal, 0}; }

    Kind kind() const noexcept { return kind_; }
    // The u32 field of the four Unsupported variants (hertz, micros, bits_per_second, percent).
    std::uint32_t value() const noexcept { return value_; }
    std::size_t expected() const noexcept { return expected_; }
    std::size_t supplied() const noexcept { return supplied_; }

    // Display text.
    std::string message() const;
    // Variant name with its fields by name, e.g. "FrameLength { expected: 960, supplied: 480 }".
    std::string debug() const;

    friend bool operator==(const CodecError&, const CodecError&) = default;

private:
    CodecError(Kind kind, std::uint32_t value) noexcept : kind_(kind), value_(value) {}

    Kind kind_;
    std::uint32_t value_ = 0;
    std::size_t expected_ = 0;
    std::size_t supplied_ = 0;
};

std::string_view to_string(CodecError::Kind kind) noexcept;

// A negative libopus result as an error; `supplied` is the buffer size the
// operation reports when libopus says the buffer is too small.
CodecError codec_error_from_opus(int code, std::size_t supplied) noexcept;
// A libopus result: zero or a positive count is success.
Result<std::uint32_t, CodecError> check_opus_result(int code, std::size_t supplied) noexcept;

}  // namespace brenvo::media
