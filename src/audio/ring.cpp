/*
 * Carries 16-bit samples between two threads without locks, scales and meters them block by block,
 * and lets an owner shut out callbacks and wait for those still inside. The ring's two 64-bit
 * counters only grow: their difference is the fill and their low bits pick the slot. Each side
 * copies first and publishes its own counter afterwards, so the other side reaches a slot only
 * once it is finished with. The gate needs close before wait_drained, or new callbacks could still
 * enter after the wait.
 */
#include "audio/ring.h"

#include <algorithm>
#include <limits>
#include <thread>

#include <fmt/format.h>

namespace brenvo::audio {

// The division comes first, so a rate that is not a whole number of kilohertz is rounded down:
// 48000 gives 4800, and 44100 gives 44 * 100 = 4400 rather than 4410.
std::uint32_t level_window(std::uint32_t rate_hz) noexcept {
    if (rate_hz < 1000) return 100;
    return (rate_hz / 1000) * 100;
}

// ---- SampleRing ----

namespace {
std::size_t ring_capacity(std::size_t request) noexcept {
    std::size_t c = 2;
    if (request >= SampleRing::kMaxCapacity) return SampleRing::kMaxCapacity;
    while (c < request) c <<= 1;
    return c;
}
}  // namespace

// The power-of-two size makes size - 1 a mask that replaces a modulo. It is read from buffer_,
// which must therefore stay declared before mask_.
SampleRing::SampleRing(std::size_t request) : buffer_(ring_capacity(request), 0), mask_(buffer_.size() - 1) {}

std::uint64_t SampleRing::queued() const noexcept {
    return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
}

// Copies in two pieces where the span crosses the end. With 8 slots, at = 14 and 4 samples, p is
// 6, so 2 come from slots 6 and 7 and 2 from slots 0 and 1. The caller has checked that out.size()
// samples are queued.
void SampleRing::copy_out(std::uint64_t at, std::span<std::int16_t> out) const noexcept {
    const std::size_t p = static_cast<std::size_t>(at & mask_);
    const std::size_t first = std::min(out.size(), buffer_.size() - p);
    std::copy_n(buffer_.data() + p, first, out.data());
    std::copy_n(buffer_.data(), out.size() - first, out.data() + first);
}

void SampleRing::copy_in(std::uint64_t at, std::span<const std::int16_t> in) noexcept {
    const std::size_t p = static_cast<std::size_t>(at & mask_);
    const std::size_t first = std::min(in.size(), buffer_.size() - p);
    std::copy_n(in.data(), first, buffer_.data() + p);
    std::copy_n(in.data() + first, in.size() - first, buffer_.data());
}

bool SampleRing::read_exact(std::span<std::int16_t> out) noexcept {
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::uint64_t w = write_.load(std::memory_order_acquire);
    // All or nothing: a ring that is short is left untouched. The acquire load above pairs with
    // the producer's release store, so the samples counted in w are visible here.
    if (w - r < out.size()) return false;
    copy_out(r, out);
    read_.store(r + out.size(), std::memory_order_release);
    return true;
}

std::size_t SampleRing::read_some(std::span<std::int16_t> out) noexcept {
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    const std::uint64_t w = write_.load(std::memory_order_acquire);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), w - r));
    copy_out(r, out.first(n));
    read_.store(r + n, std::memory_order_release);
    return n;
}

bool SampleRing::write_exact(std::span<const std::int16_t> in) noexcept {
    const std::uint64_t w = write_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    // A stale r can only make the free space look smaller, so unread samples are not overwritten.
    if (buffer_.size() - (w - r) < in.size()) return false;
    copy_in(w, in);
    write_.store(w + in.size(), std::memory_order_release);
    return true;
}

std::size_t SampleRing::write_some(std::span<const std::int16_t> in) noexcept {
    const std::uint64_t w = write_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), buffer_.size() - (w - r)));
    copy_in(w, in.first(n));
    write_.store(w + n, std::memory_order_release);
    return n;
}

// ---- GainMeter ----

namespace {

// The rule, sample by sample: (s * g) >> 8, clamped to 16 bits, clamps counted,
// the peak magnitude of the results kept. Here it runs in passes the compiler
// turns into vector code. A gain of 0 or more keeps (s * g) >> 8 in the order
// of s, and so does the clamp: the block's smallest and largest samples give
// the smallest and largest results, whether anything can clip and the peak
// magnitude, and a sample clips exactly when it lies beyond the two samples
// that are the last to map inside the 16-bit range.
// (x * g) >> 8 in 16-bit lanes, exact whenever the result fits 16 bits: the
// product's high half shifted up by 8, or'ed with its low half shifted down.
inline std::int16_t scaled(std::int16_t x, std::int16_t g) noexcept {
    // With x = 1000 and g = 512 the product is 512000, which is 7 * 65536 + 53248. The high half
    // gives 7 << 8 = 1792, the low half 53248 >> 8 = 208, and together they make 2000.
    const auto high = static_cast<std::int16_t>((std::int32_t{x} * g) >> 16);
    const auto low = static_cast<std::uint16_t>(std::int32_t{x} * g);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint16_t>(high) << 8) | (low >> 8));
}

void gain_block(std::int16_t* __restrict s, std::size_t n, std::int32_t g, std::uint32_t& clipped_out,
                std::int32_t& peak_out) noexcept {
    clipped_out = 0;
    peak_out = 0;
    if (n == 0) return;
    if (g == 0) {
        std::fill_n(s, n, std::int16_t{0});
        return;
    }
    std::int16_t lo = s[0];
    std::int16_t hi = s[0];
    for (std::size_t i = 0; i < n; ++i) {
        lo = s[i] < lo ? s[i] : lo;
        hi = s[i] > hi ? s[i] : hi;
    }
    const auto clamp16 = [](std::int32_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); };
    const std::int32_t low = clamp16((std::int32_t{lo} * g) >> 8);
    const std::int32_t high = clamp16((std::int32_t{hi} * g) >> 8);
    peak_out = std::max(high < 0 ? -high : high, low < 0 ? -low : low);
    const bool may_clip = (std::int32_t{lo} * g) >> 8 < -32768 || (std::int32_t{hi} * g) >> 8 > 32767;
    if (may_clip) {
        // (s * g) >> 8 <= 32767 exactly while s * g < 2^23, and >= -32768 while s * g >= -2^23.
        constexpr std::int32_t kEdge = 8388608;
        // With g = 512, top is 16383 and bottom is -16384: 16383 gives 32766 and -16384 gives
        // exactly -32768, while 16384 would give 32768 and clip.
        const std::int32_t top = (kEdge + g - 1) / g - 1;
        const std::int32_t bottom = -(kEdge / g);
        std::uint32_t clipped = 0;
        for (std::size_t i = 0; i < n; ++i) {
            clipped += static_cast<std::uint32_t>(s[i] > top) + static_cast<std::uint32_t>(s[i] < bottom);
        }
        clipped_out = clipped;
        const auto t = static_cast<std::int16_t>(top);
        const auto b = static_cast<std::int16_t>(bottom);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int16_t v = scaled(s[i], static_cast<std::int16_t>(g));
            s[i] = s[i] > t ? std::int16_t{32767} : (s[i] < b ? std::int16_t{-32768} : v);
        }
        return;
    }
    // Unity gain changes no sample, but the return stands after the peak is taken so that the
    // meter still works.
    if (g == 256) return;
    for (std::size_t i = 0; i < n; ++i) s[i] = scaled(s[i], static_cast<std::int16_t>(g));
}

}  // namespace

GainMeter::GainMeter(std::uint32_t window) noexcept : window_(std::max<std::uint32_t>(window, 1)) {}

// The count is separate from the block size so that time can pass without samples: a stream that
// got fewer samples than its period can still count the whole period.
void GainMeter::apply(std::span<std::int16_t> block, std::uint64_t counted) noexcept {
    const std::int32_t g = muted() ? 0 : static_cast<std::int32_t>(gain());
    std::uint32_t clipped = 0;
    std::int32_t peak = 0;
    gain_block(block.data(), block.size(), g, clipped, peak);
    if (clipped != 0) clipped_.fetch_add(clipped, std::memory_order_relaxed);
    const auto block_peak = static_cast<std::uint16_t>(peak);
    const std::uint16_t p = std::max(peak_.load(std::memory_order_relaxed), block_peak);
    if (counted > std::numeric_limits<std::uint32_t>::max()) {
        last_peak_.store(p, std::memory_order_relaxed);
        peak_.store(0, std::memory_order_relaxed);
        counted_.store(0, std::memory_order_relaxed);
        return;
    }
    const std::uint64_t sum = std::uint64_t{counted_.load(std::memory_order_relaxed)} + counted;
    const auto next = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
    // With a window of 4800 and 960 counted per call, the fifth call reaches 4800 and closes the
    // window. Its peak moves to last_peak_, and counting restarts at 0 without carrying any
    // excess.
    if (next < window_.load(std::memory_order_relaxed)) {
        peak_.store(p, std::memory_order_relaxed);
        counted_.store(next, std::memory_order_relaxed);
    } else {
        last_peak_.store(p, std::memory_order_relaxed);
        peak_.store(0, std::memory_order_relaxed);
        counted_.store(0, std::memory_order_relaxed);
    }
}

// Taking the larger of the running and the last closed window lets a peak show at once and stay
// through the following window.
std::uint16_t GainMeter::level() const noexcept {
    return std::max(peak_.load(std::memory_order_relaxed), last_peak_.load(std::memory_order_relaxed));
}

// Gain, mute, window length and the clip total stay as they are.
void GainMeter::reset() noexcept {
    peak_.store(0, std::memory_order_relaxed);
    last_peak_.store(0, std::memory_order_relaxed);
    counted_.store(0, std::memory_order_relaxed);
}

void GainMeter::set_window(std::uint32_t n) noexcept { window_.store(std::max<std::uint32_t>(n, 1), std::memory_order_relaxed); }

std::string GainMeter::debug() const {
    return fmt::format("GainMeter {{ gain: {}, muted: {}, level: {}, window: {}, counted: {}, clipped: {} }}", gain(),
                       muted(), level(), window(), counted_.load(), clipped());
}

// ---- CallbackGate ----

bool CallbackGate::enter() noexcept {
    // Counted before the gate is tested: with these sequentially consistent operations, either
    // this thread sees the gate closed or a wait_drained after close sees the count. A false
    // return has already undone the count, so it must not be followed by leave.
    in_flight_.fetch_add(1);
    if (open_.load() == 0) {
        in_flight_.fetch_sub(1);
        return false;
    }
    return true;
}

void CallbackGate::leave() noexcept { in_flight_.fetch_sub(1); }

bool CallbackGate::close() noexcept { return open_.exchange(0) != 0; }

bool CallbackGate::wait_drained(std::chrono::nanoseconds timeout) const noexcept {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // Tested before the deadline, so a zero timeout still gets one look.
        if (in_flight_.load() == 0) return true;
        if (std::chrono::steady_clock::now() - start >= timeout) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace brenvo::audio
