// A fuzz input read as a script: single bytes choose the next step, and a
// two-byte big-endian length cuts the next chunk (short at the input's end).
// Past the end every byte reads as zero, so a script always runs to a stop.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"

namespace brenvo::fuzz {

struct Script {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    bool done() const { return at >= size; }
    std::uint8_t byte() { return done() ? 0 : data[at++]; }
    ByteView chunk() {
        const std::size_t want = (static_cast<std::size_t>(byte()) << 8) | byte();
        const std::size_t n = std::min(want, size - std::min(at, size));
        ByteView out(data + at, n);
        at += n;
        return out;
    }
    std::string_view text() {
        const ByteView bytes = chunk();
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
};

}  // namespace brenvo::fuzz
