#pragma once
// Receive-side jitter buffer: a ring of slots indexed by sequence number that learns the
// network delay, adapts its target delay to the 98th percentile of it, corrects for clock
// drift, changes its delay only in pauses of speech and keeps the loss and burst counters
// the RTCP reports are made from. All times inside are RTP timestamp units or frames.

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/time.h"
#include "rtp/wire.h"

namespace brenvo::rtp {

// RTP timestamp units of a monotonic instant: floor(ns x rate / 10^9) mod 2^32, in 128
// bits so that a clock running for days does not overflow.
std::uint32_t rtp_units(Instant now, std::uint32_t clock_rate) noexcept;

// One RFC 3550 A.8 step of the jitter kept x16, saturating at both ends. The transit
// difference is taken as a signed 32-bit value, as the RFC's int arithmetic does, so a
// transit that crosses the 32-bit wrap moves the jitter by its true size.
std::uint32_t jitter_step(std::uint32_t jitter, std::uint32_t transit, std::uint32_t previous) noexcept;

struct PlayoutConfig {
    std::uint32_t samples_per_frame = 160;  // the initial frame step; 0 means 1
    std::uint16_t slots = 100;              // 0 means 1, at most 512
    std::uint16_t min_delay = 1;            // frames
    std::uint16_t initial_delay = 2;        // frames
    std::uint16_t max_delay = 25;           // frames
};

// The packet a pull hands out; the payload borrows the buffer until its next insert or pull.
struct PlayoutPacket {
    ByteView payload;
    std::uint32_t timestamp = 0;
    std::uint16_t sequence = 0;
    std::uint8_t payload_type = 0;
    bool marker = false;
};

struct PlayoutDecision {
    enum class Kind : std::uint8_t { Packet, Conceal, Stretch, Nothing };
    Kind kind = Kind::Nothing;
    PlayoutPacket packet;  // for Packet only
};

struct InsertResult {
    enum class Kind : std::uint8_t { Accepted, Duplicate, Late };
    Kind kind = Kind::Accepted;
    std::uint32_t overflow_discards = 0;  // for Accepted
    friend bool operator==(const InsertResult&, const InsertResult&) = default;
};

struct Quality {
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
    std::uint64_t discarded_late = 0;
    std::uint64_t discarded_overflow = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t reordered = 0;
    std::uint64_t shrunk = 0;
    std::uint64_t stretched = 0;
    std::uint64_t underruns = 0;
    std::uint64_t silenced = 0;
    Duration delay;
    Duration target_delay;
    Duration jitter;
    float loss_rate = 0.0F;
};

// RFC 3611 appendix A.2 burst/gap bookkeeping.
struct BurstGapState {
    std::uint64_t pkt = 0;
    std::uint64_t lost = 1;
    std::uint64_t c11 = 0, c13 = 0, c14 = 0, c22 = 0, c23 = 0, c33 = 0;
    std::uint64_t lost_total = 0;
    std::uint64_t discarded_total = 0;
    std::uint64_t expected = 0;
    std::uint8_t gmin = 16;
};

class PlayoutBuffer {
public:
    PlayoutBuffer(std::uint32_t clock_rate, const PlayoutConfig& config);

    // Codec or clock change: a fresh buffer keeping the lifetime and burst counters.
    void rebuild(std::uint32_t clock_rate, const PlayoutConfig& config);
    InsertResult insert(const RtpHeader& packet, Instant now);
    PlayoutDecision pull(bool pause);
    std::optional<PlayoutPacket> peek() const;
    void reset();
    // The stream's full receive reset also forgets the burst/gap counters.
    void clear_burst_gap() { bg_ = BurstGapState{}; }
    Quality statistics() const;

    std::uint16_t drift_target() const;
    std::uint16_t target() const noexcept { return target_; }
    std::uint16_t max_delay() const noexcept { return max_delay_; }
    // Frames kept above the high-water mark for a far end that sends in bursts.
    std::uint16_t burst_headroom() const noexcept { return burst_headroom_; }
    std::uint32_t clock_rate() const noexcept { return clock_rate_; }
    std::uint32_t frame_step() const noexcept { return frame_step_; }
    std::uint16_t held() const noexcept { return held_; }
    bool playing() const noexcept { return playing_; }
    const BurstGapState& burst_gap() const noexcept { return bg_; }

private:
    struct Slot {
        std::vector<std::uint8_t> payload;
        std::uint32_t timestamp = 0;
        std::uint16_t sequence = 0;
        bool occupied = false;
        bool marker = false;
        std::uint8_t payload_type = 0;
    };
    struct Counters {
        std::uint64_t received = 0, lost = 0, discarded_late = 0, discarded_overflow = 0, duplicates = 0,
                      reordered = 0, shrunk = 0, stretched = 0, underruns = 0, silenced = 0;
    };
    struct MinWindow {
        bool valid = false;
        std::uint32_t min = 0;
    };

    std::size_t slot_index(std::uint16_t seq) const noexcept;
    std::uint16_t span() const noexcept;
    void advance() noexcept;
    void account_played(std::uint16_t seq) noexcept;
    void account_discarded(std::uint16_t seq) noexcept;
    void account_lost(std::uint16_t seq) noexcept;
    void loss_event() noexcept;
    void skip(std::uint32_t n) noexcept;
    void account_held() noexcept;
    void arrival(std::uint16_t seq, std::uint32_t ts, bool marker, Instant now) noexcept;
    void update_target() noexcept;
    void mark_window(bool concealed) noexcept;
    void end_talkspurt() noexcept;
    std::optional<std::size_t> first_held_offset() const noexcept;
    bool continues_last(std::uint16_t seq, std::uint32_t ts, bool marker, std::uint16_t& d) const noexcept;
    PlayoutDecision nothing() noexcept;

    std::vector<Slot> slots_;
    std::size_t ring_ = 0;
    std::uint16_t base_ = 0;
    std::uint16_t highest_ = 0;
    std::uint16_t held_ = 0;
    std::uint16_t low_water_ = 0;
    bool initialised_ = false;
    bool playing_ = false;

    std::uint16_t slot_count_ = 1;
    std::uint16_t min_delay_ = 1;
    std::uint16_t max_delay_ = 1;
    std::uint16_t target_ = 1;
    std::uint32_t clock_rate_ = 1;
    std::uint32_t frame_step_ = 1;

    bool have_transit_ = false;
    std::uint32_t prev_transit_ = 0;
    std::uint32_t jitter_ = 0;
    MinWindow cur_min_, prev_min_;
    std::uint32_t min_window_count_ = 0;
    bool have_last_seen_ = false;
    std::uint16_t last_seen_seq_ = 0;
    std::uint32_t last_seen_ts_ = 0;
    std::uint32_t last_step_ = 0;
    std::uint8_t step_repeats_ = 0;
    std::array<std::uint32_t, 64> histogram_{};
    std::uint32_t histogram_total_ = 0;
    std::uint32_t decay_count_ = 0;
    std::uint32_t since_change_ = 0;

    std::uint32_t pulls_since_insert_ = 0;
    std::uint32_t spacing_min_ = 0;
    bool spacing_active_ = false;
    std::uint8_t spacing_count_ = 0;
    std::uint16_t burst_headroom_ = 0;

    bool have_drift_prev_ = false;
    std::uint16_t drift_prev_seq_ = 0;
    std::uint32_t drift_prev_ts_ = 0;
    std::uint32_t pull_sum_ = 0;
    std::uint32_t frame_sum_ = 0;
    std::uint32_t discontinuities_ = 0;

    bool played_prev_pull_ = false;
    bool in_talk_ = false;
    std::uint16_t talk_length_ = 0;
    std::uint16_t max_talk_ = 0;

    bool ever_played_ = false;
    std::uint16_t last_played_seq_ = 0;
    std::uint32_t last_played_ts_ = 0;
    std::uint32_t empty_pulls_ = 0;
    std::bitset<512> frame_window_;
    std::uint16_t window_pos_ = 0;
    std::uint16_t window_fill_ = 0;

    std::bitset<512> loss_map_;
    Counters counters_;
    BurstGapState bg_;
};

}  // namespace brenvo::rtp
