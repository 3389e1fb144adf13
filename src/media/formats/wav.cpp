/*
 * Builds the fixed 80-byte header in memory, little-endian throughout. header() checks the rate,
 * picks the RIFF or RF64 form from the data size, then has Writer append field after field at a
 * running offset, so the order of the calls is the byte layout.
 */
#include "media/formats/wav.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace brenvo::media::wav {
namespace {

// The fields header() appends must add up to exactly kHeaderBytes: 12 + 36 + 24 + 8 = 80.
class Writer {
public:
    explicit Writer(std::array<std::uint8_t, kHeaderBytes>& out) : out_(out) {}
    void tag(const char (&text)[5]) {
        std::memcpy(out_.data() + at_, text, 4);
        at_ += 4;
    }
    void le(std::uint64_t value, std::size_t bytes) {
        for (std::size_t i = 0; i < bytes; ++i) out_[at_++] = static_cast<std::uint8_t>(value >> (8 * i));
    }

private:
    std::array<std::uint8_t, kHeaderBytes>& out_;
    std::size_t at_ = 0;
};

}  // namespace

Result<std::array<std::uint8_t, kHeaderBytes>, BadRate> header(std::uint32_t rate, ChannelLayout layout,
                                                               std::uint64_t data_bytes) noexcept {
    const std::uint16_t channels = channel_count(layout);
    const std::uint16_t block_align = static_cast<std::uint16_t>(2 * channels);
    const std::uint64_t byte_rate = std::uint64_t{rate} * block_align;
    // byte_rate goes into a 4-byte field, so stereo reaches up to rate 1073741823 (times 4 is
    // 4294967292).
    if (rate == 0 || byte_rate > std::numeric_limits<std::uint32_t>::max()) return fail(BadRate{rate});
    constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
    // 72 is the header without its leading tag and size; the sum saturates instead of wrapping.
    const std::uint64_t riff_size = data_bytes > max64 - 72 ? max64 : data_bytes + 72;
    const bool rf64 = data_bytes >= kRf64Threshold;

    std::array<std::uint8_t, kHeaderBytes> out{};
    Writer w(out);
    w.tag(rf64 ? "RF64" : "RIFF");
    w.le(rf64 ? kMax32 : std::min(riff_size, kMax32), 4);
    w.tag("WAVE");
    w.tag(rf64 ? "ds64" : "JUNK");
    w.le(28, 4);
    w.le(rf64 ? riff_size : 0, 8);
    w.le(rf64 ? data_bytes : 0, 8);
    w.le(rf64 ? data_bytes / block_align : 0, 8);
    w.le(0, 4);  // no table entries
    w.tag("fmt ");
    w.le(16, 4);
    w.le(1, 2);  // PCM
    w.le(channels, 2);
    w.le(rate, 4);
    w.le(byte_rate, 4);
    w.le(block_align, 2);
    w.le(16, 2);
    w.tag("data");
    // Below the threshold data_bytes fits in 4 bytes; in RF64 the real size stands in ds64.
    w.le(rf64 ? kMax32 : data_bytes, 4);
    return out;
}

}  // namespace brenvo::media::wav
