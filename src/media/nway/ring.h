#pragma once
// Fixed-capacity ring of 16-bit samples that keeps the newest samples: a push
// that does not fit drops the oldest, so a late reader hears the present
// rather than a growing backlog. Storage is sized once; pushes never allocate.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace brenvo::media {

struct SampleRing {
    std::vector<std::int16_t> data;  // capacity = data.size()
    std::size_t head = 0;            // index of the oldest sample
    std::size_t size = 0;
};

namespace ring {

SampleRing create(std::size_t capacity);
// Returns the number of samples dropped (of the input or of those held).
std::size_t push(SampleRing& ring, std::span<const std::int16_t> samples) noexcept;
// Copies out min(out.size(), held) oldest samples; returns the count.
std::size_t pop(SampleRing& ring, std::span<std::int16_t> out) noexcept;
inline std::size_t available(const SampleRing& ring) noexcept { return ring.size; }
inline std::size_t capacity(const SampleRing& ring) noexcept { return ring.data.size(); }

}  // namespace ring
}  // namespace brenvo::media
