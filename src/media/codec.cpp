/*
 * Answers questions about a codec's fixed numbers from one constant table and turns libopus
 * results into errors. The lookups index the table by CodecKind, the size and fit rules build on
 * them, and catalogue_at gathers the same values into a row for the C interface. Three numberings
 * meet here and must not be mixed: G729 is stored as 3, has C number 5 and sits at catalogue index
 * 4.
 */
#include "media/codec.h"

#include <array>

#include <fmt/core.h>

namespace brenvo::media {
namespace {

struct KindRow {
    std::uint32_t sample_rate;
    std::uint32_t rtp_clock;
    int payload_type;  // -1: none
    int c_number;
};

// Rows follow the stored values of CodecKind, because row() indexes by value alone. A row left out
// would not stop the build: the array would fill its end with zeros and the later kinds would read
// the wrong row.
constexpr std::array<KindRow, kCodecKindCount> kKinds = {{
    {8000, 8000, 0, 1},       // Pcmu
    {8000, 8000, 8, 2},       // Pcma
    {16000, 8000, 9, 3},      // G722
    {8000, 8000, 18, 5},      // G729
    {48000, 48000, -1, 4},    // Opus
    {8000, 8000, -1, 6},      // L16Narrowband
    {16000, 16000, -1, 7},    // L16Wideband
}};

// There is no range check, so a kind cast from an outside number must be checked first; a value of
// 7 or more reads past the table.
const KindRow& row(CodecKind kind) noexcept { return kKinds[static_cast<std::size_t>(kind)]; }

// Indexed by C number - 1.
constexpr std::array<std::string_view, 7> kCNames = {"PCMU", "PCMA", "G722", "opus", "G729", "L16/8000",
                                                     "L16/16000"};

// The position here is the index catalogue_at takes, so moving an entry changes where a caller
// finds that codec.
constexpr std::array<CodecKind, kCatalogueCount> kCatalogue = {
    CodecKind::Opus, CodecKind::G722,        CodecKind::Pcmu,          CodecKind::Pcma,
    CodecKind::G729, CodecKind::L16Wideband, CodecKind::L16Narrowband,
};

}  // namespace

std::uint32_t sample_rate(CodecKind kind) noexcept { return row(kind).sample_rate; }
std::uint32_t rtp_clock(CodecKind kind) noexcept { return row(kind).rtp_clock; }

std::optional<std::uint8_t> static_payload_type(CodecKind kind) noexcept {
    const int pt = row(kind).payload_type;
    // None is stored as -1 because 0 is a real payload type, that of PCMU.
    if (pt < 0) return std::nullopt;
    return static_cast<std::uint8_t>(pt);
}

int c_number(CodecKind kind) noexcept { return row(kind).c_number; }

std::optional<std::string_view> c_codec_name(int number) noexcept {
    // The test also guards the subtraction below, where number 0 would become a huge index.
    if (number < 1 || number > 7) return std::nullopt;
    return kCNames[static_cast<std::size_t>(number - 1)];
}

// Worked in 64 bits, so the largest millis cannot overflow. For 20 ms the results are 160 bytes
// for PCMU, PCMA and G722, 20 for G729, 320 for L16Narrowband and 640 for L16Wideband.
std::uint64_t payload_bytes_per_frame(CodecKind kind, std::uint32_t millis) noexcept {
    const std::uint64_t d = millis;
    switch (kind) {
        case CodecKind::Pcmu:
        case CodecKind::Pcma:
        case CodecKind::G722: return 8 * d;
        // Ten bytes for each whole 10 ms; dividing first drops a partial block, so 25 ms counts as
        // 20 bytes.
        case CodecKind::G729: return 10 * (d / 10);
        case CodecKind::Opus: return kMaxPayloadBytes;
        case CodecKind::L16Narrowband: return 16 * d;
        case CodecKind::L16Wideband: return 32 * d;
    }
    return 0;
}

std::uint64_t samples_per_frame(CodecKind kind, std::uint32_t millis) noexcept {
    // Widened before the multiplication to keep it from wrapping. A 20 ms frame gives 960 samples
    // for Opus and 320 for G722, although G722's RTP clock moves by only 160 in that time.
    return static_cast<std::uint64_t>(millis) * sample_rate(kind) / 1000;
}

std::optional<CodecInfo> catalogue_at(std::size_t index) noexcept {
    if (index >= kCatalogueCount) return std::nullopt;
    const CodecKind kind = kCatalogue[index];
    CodecInfo info;
    info.codec = c_number(kind);
    info.clock_rate = rtp_clock(kind);
    info.sample_rate = sample_rate(kind);
    // Without a static type both fields keep their defaults, so a reader has to test the flag: a
    // bare 0 would look like PCMU.
    if (const auto pt = static_payload_type(kind)) {
        info.static_payload_type = *pt;
        info.has_static_payload_type = true;
    }
    return info;
}

// One kind that refuses the length refuses it for the whole order, and an empty order accepts any
// length but 0. With Opus and G729 together, 5 ms passes the first and fails the second, while 20
// ms passes both.
bool frame_length_fits(std::uint32_t millis, std::span<const CodecKind> order) noexcept {
    if (millis == 0) return false;
    for (const CodecKind kind : order) {
        switch (kind) {
            case CodecKind::Opus: {
                // Compared in microseconds, as the Opus binding takes them.
                if (millis > 4294967u) return false;
                // The limit above keeps this product within 32 bits: 4294967 gives 4294967000,
                // which still fits. Without it 536870917 ms would wrap to 5000 and pass as a 5 ms
                // frame.
                const std::uint32_t micros = millis * 1000u;
                if (micros != 5000 && micros != 10000 && micros != 20000 && micros != 40000 &&
                    micros != 60000) {
                    return false;
                }
                break;
            }
            case CodecKind::G729:
                if (millis % 10 != 0) return false;
                break;
            case CodecKind::Pcmu:
            case CodecKind::Pcma:
            case CodecKind::G722:
            case CodecKind::L16Narrowband:
            case CodecKind::L16Wideband: break;
        }
        // This bounds the kinds whose size grows with time: L16Wideband passes at 39 ms with 1248
        // bytes and fails at 40 ms with 1280. Opus reports exactly the limit and so passes here.
        if (payload_bytes_per_frame(kind, millis) > kMaxPayloadBytes) return false;
    }
    return true;
}

std::string_view to_string(CodecError::Kind kind) noexcept {
    switch (kind) {
        case CodecError::Kind::UnsupportedRate: return "UnsupportedRate";
        case CodecError::Kind::UnsupportedFrame: return "UnsupportedFrame";
        case CodecError::Kind::UnsupportedBitrate: return "UnsupportedBitrate";
        case CodecError::Kind::UnsupportedLoss: return "UnsupportedLoss";
        case CodecError::Kind::FrameLength: return "FrameLength";
        case CodecError::Kind::BufferTooSmall: return "BufferTooSmall";
        case CodecError::Kind::InvalidPacket: return "InvalidPacket";
        case CodecError::Kind::Rejected: return "Rejected";
        case CodecError::Kind::OutOfMemory: return "OutOfMemory";
        case CodecError::Kind::Internal: return "Internal";
    }
    // Reached only by a value outside the enum, since each named kind returns above.
    return "Unknown";
}

std::string CodecError::message() const {
    switch (kind_) {
        case Kind::UnsupportedRate: return fmt::format("{} Hz is not one of the five rates Opus runs at", value_);
        case Kind::UnsupportedFrame: return fmt::format("{} us is not a frame duration Opus cuts", value_);
        case Kind::UnsupportedBitrate: return fmt::format("{} bit/s is outside 6000 to 510000", value_);
        case Kind::UnsupportedLoss: return fmt::format("a loss estimate of {} is not a percentage", value_);
        case Kind::FrameLength: return fmt::format("a frame of {} samples, {} expected", supplied_, expected_);
        case Kind::BufferTooSmall: return fmt::format("a buffer of {}, which is too short", supplied_);
        case Kind::InvalidPacket: return "not a decodable Opus packet";
        case Kind::Rejected: return "libopus refused an argument";
        case Kind::OutOfMemory: return "libopus could not allocate";
        case Kind::Internal: return "libopus failed internally";
    }
    return {};
}

std::string CodecError::debug() const {
    switch (kind_) {
        // Doubled braces are fmt's escape for a single one, so 44000 prints as UnsupportedRate {
        // hertz: 44000 }.
        case Kind::UnsupportedRate: return fmt::format("UnsupportedRate {{ hertz: {} }}", value_);
        case Kind::UnsupportedFrame: return fmt::format("UnsupportedFrame {{ micros: {} }}", value_);
        case Kind::UnsupportedBitrate:
            return fmt::format("UnsupportedBitrate {{ bits_per_second: {} }}", value_);
        case Kind::UnsupportedLoss: return fmt::format("UnsupportedLoss {{ percent: {} }}", value_);
        case Kind::FrameLength:
            return fmt::format("FrameLength {{ expected: {}, supplied: {} }}", expected_, supplied_);
        case Kind::BufferTooSmall: return fmt::format("BufferTooSmall {{ supplied: {} }}", supplied_);
        case Kind::InvalidPacket:
        case Kind::Rejected:
        case Kind::OutOfMemory:
        case Kind::Internal: return std::string(to_string(kind_));
    }
    return {};
}

// The cases are libopus's own error codes. Its remaining ones, -3, -5 and -6, fall to the default
// and become Internal along with any unknown number; supplied is used for -2 alone.
CodecError codec_error_from_opus(int code, std::size_t supplied) noexcept {
    switch (code) {
        case -1: return CodecError::rejected();
        case -2: return CodecError::buffer_too_small(supplied);
        case -4: return CodecError::invalid_packet();
        case -7: return CodecError::out_of_memory();
        default: return CodecError::internal();
    }
}

Result<std::uint32_t, CodecError> check_opus_result(int code, std::size_t supplied) noexcept {
    // The sign is tested before the cast, so a negative code cannot come out as a huge count.
    if (code >= 0) return static_cast<std::uint32_t>(code);
    return fail(codec_error_from_opus(code, supplied));
}

}  // namespace brenvo::media
