/*
 * Implements the ring as a head index and a count, from which push derives the write position, so
 * a full ring and an empty one stay distinct.
 */
#include "media/nway/ring.h"

#include <algorithm>

namespace brenvo::media::ring {

SampleRing create(std::size_t capacity) {
    SampleRing r;
    r.data.assign(capacity, 0);
    return r;
}

std::size_t push(SampleRing& r, std::span<const std::int16_t> samples) noexcept {
    const std::size_t m = r.data.size();
    std::size_t dropped = 0;
    if (samples.size() > m) {
        dropped += samples.size() - m;
        samples = samples.last(m);
    }
    // Leaves before the modulo below, which would divide by zero at zero capacity.
    if (m == 0) return dropped;
    const std::size_t room = m - r.size;
    if (samples.size() > room) {
        // Cannot exceed r.size, since the input was already cut to the capacity: capacity 5
        // holding 4 and a push of 3 drop 2.
        const std::size_t excess = samples.size() - room;
        r.head = (r.head + excess) % m;
        r.size -= excess;
        dropped += excess;
    }
    std::size_t tail = (r.head + r.size) % m;
    for (std::int16_t s : samples) {
        r.data[tail] = s;
        tail = tail + 1 == m ? 0 : tail + 1;
    }
    r.size += samples.size();
    return dropped;
}

std::size_t pop(SampleRing& r, std::span<std::int16_t> out) noexcept {
    const std::size_t n = std::min(out.size(), r.size);
    const std::size_t m = r.data.size();
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = r.data[r.head];
        r.head = r.head + 1 == m ? 0 : r.head + 1;
    }
    r.size -= n;
    return n;
}

}  // namespace brenvo::media::ring
