#pragma once
// The three small shared building blocks of device mode: the lock-free sample ring
// between a device thread and the pump, the gain stage with its peak meter, and
// the gate that drains callbacks arriving on platform threads.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace brenvo::audio {

// 100 ms of samples at a whole-kilohertz rate; 100 below 1 kHz.
std::uint32_t level_window(std::uint32_t rate_hz) noexcept;

// One producer thread, one consumer thread, for its whole life.
class SampleRing {
public:
    static constexpr std::size_t kMaxCapacity = 4194304;

    // Capacity: the smallest power of two >= the request, within 2..4194304.
    explicit SampleRing(std::size_t request);

    std::size_t capacity() const noexcept { return buffer_.size(); }
    std::uint64_t queued() const noexcept;

    // Consumer side.
    bool read_exact(std::span<std::int16_t> out) noexcept;
    std::size_t read_some(std::span<std::int16_t> out) noexcept;
    // Producer side.
    bool write_exact(std::span<const std::int16_t> in) noexcept;
    std::size_t write_some(std::span<const std::int16_t> in) noexcept;

private:
    void copy_out(std::uint64_t at, std::span<std::int16_t> out) const noexcept;
    void copy_in(std::uint64_t at, std::span<const std::int16_t> in) noexcept;

    std::vector<std::int16_t> buffer_;
    std::uint64_t mask_ = 1;
    alignas(64) std::atomic<std::uint64_t> write_{0};
    alignas(64) std::atomic<std::uint64_t> read_{0};
};

// Gain in 1/256 steps with mute and a peak meter over 100 ms windows. Applied by
// one thread at a time; any thread may set or read it meanwhile.
class GainMeter {
public:
    explicit GainMeter(std::uint32_t window = 100) noexcept;

    // Applies gain and mute in place, clamps, counts clipped samples and moves
    // the level window on by `counted` samples.
    void apply(std::span<std::int16_t> block, std::uint64_t counted) noexcept;
    std::uint16_t level() const noexcept;
    void reset() noexcept;
    void set_window(std::uint32_t n) noexcept;
    std::uint32_t window() const noexcept { return window_.load(std::memory_order_relaxed); }

    std::uint16_t gain() const noexcept { return gain_.load(std::memory_order_relaxed); }
    void set_gain(std::uint16_t g) noexcept { gain_.store(g, std::memory_order_relaxed); }
    bool muted() const noexcept { return muted_.load(std::memory_order_relaxed) != 0; }
    void set_muted(bool m) noexcept { muted_.store(m ? 1 : 0, std::memory_order_relaxed); }
    std::uint64_t clipped() const noexcept { return clipped_.load(std::memory_order_relaxed); }

    std::string debug() const;

private:
    std::atomic<std::uint64_t> clipped_{0};
    std::atomic<std::uint32_t> window_{100};
    std::atomic<std::uint32_t> counted_{0};
    std::atomic<std::uint16_t> gain_{256};
    std::atomic<std::uint16_t> peak_{0};
    std::atomic<std::uint16_t> last_peak_{0};
    std::atomic<std::uint8_t> muted_{0};
};

using SharedMeter = std::shared_ptr<GainMeter>;

// Lets the owner shut a door on platform callbacks and wait for those inside.
class CallbackGate {
public:
    bool enter() noexcept;
    void leave() noexcept;
    // Whether it was open.
    bool close() noexcept;
    bool wait_drained(std::chrono::nanoseconds timeout) const noexcept;
    std::uint64_t in_flight() const noexcept { return in_flight_.load(); }

private:
    std::atomic<std::uint64_t> in_flight_{0};
    std::atomic<std::uint8_t> open_{1};
};

}  // namespace brenvo::audio
