#pragma once
// What the recording file writers share: the channel layout and the byte sink
// the recorder hands them, which takes a whole buffer or reports why not.

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace brenvo::media {

enum class ChannelLayout : std::uint8_t {
    Mono = 1,
    Stereo = 2,
};

inline std::uint16_t channel_count(ChannelLayout layout) noexcept { return static_cast<std::uint16_t>(layout); }

// A short fixed description of an I/O failure ("no storage space", ...).
struct IoError {
    std::string text;
};

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes all of `bytes` or fails; never a part.
    virtual Result<void, IoError> write_all(std::span<const std::uint8_t> bytes) = 0;
    // Hands what was written to the platform's file layer; never waits for the
    // storage itself (no sync), so a checkpoint costs a call, not a disk flush.
    virtual Result<void, IoError> flush() { return {}; }
    // Moves to an absolute byte position; sinks that cannot seek refuse.
    virtual Result<void, IoError> seek(std::uint64_t position) {
        (void)position;
        return fail(IoError{"seek on unseekable file"});
    }
    virtual Result<void, IoError> rewind() { return seek(0); }
    virtual Result<std::uint64_t, IoError> position() { return fail(IoError{"seek on unseekable file"}); }
};

}  // namespace brenvo::media
