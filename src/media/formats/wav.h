#pragma once
// The 80-byte header of a 16-bit PCM recording: RIFF/WAVE while the data fits
// in 32-bit sizes, RF64 (with a ds64 chunk) beyond. The RIFF form reserves the
// ds64 chunk's 28 bytes as a JUNK chunk, so the recorder rewrites the header in
// place at the end, whichever form the final size needs.

#include <array>
#include <cstdint>

#include "base/result.h"
#include "media/formats/recording_io.h"

namespace brenvo::media::wav {

inline constexpr std::size_t kHeaderBytes = 80;
// The smallest data size whose RIFF size (data + 72) no longer fits below 0xFFFFFFFF.
inline constexpr std::uint64_t kRf64Threshold = 4294967223u;

struct BadRate {
    std::uint32_t hertz = 0;
};

// Refused when the rate is 0 or its byte rate does not fit in 32 bits.
Result<std::array<std::uint8_t, kHeaderBytes>, BadRate> header(std::uint32_t rate, ChannelLayout layout,
                                                               std::uint64_t data_bytes) noexcept;

}  // namespace brenvo::media::wav
