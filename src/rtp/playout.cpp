/*
 * Packets enter through insert(), which places them by their distance from base_, the next
 * sequence number to play, and passes their timing to arrival() to refresh jitter, frame step and
 * target delay. pull() works from the other end: it compares the span between base_ and highest_
 * with the targets, then hands out a packet, a concealment, a stretch or nothing. Each position
 * that leaves the ring goes through one of the account_ methods, which feed the burst/gap state
 * and the map of recent losses. ring_ and base_ must move together. There is no locking, so a call
 * that changes a buffer must not overlap another on it.
 */
#include "rtp/playout.h"

#include <algorithm>
#include <limits>

#include "base/saturating.h"

namespace brenvo::rtp {
namespace {

// Size of both bitsets and upper limit for the slot count. It divides 65536, so seq % kWindow runs
// on without a break when the sequence number wraps from 65535 to 0.
constexpr std::uint32_t kWindow = 512;

std::uint16_t diff16(std::uint16_t a, std::uint16_t b) noexcept { return static_cast<std::uint16_t>(a - b); }
// Order on the 16-bit circle: before16(65535, 2) has the difference 65533, which is -3 as a signed
// value, so 65535 counts as earlier. The answer is meaningful for numbers less than 32768 apart.
bool before16(std::uint16_t a, std::uint16_t b) noexcept { return static_cast<std::int16_t>(diff16(a, b)) < 0; }

// Bit-by-bit integer square root: 16 steps whatever the count.
std::uint32_t isqrt(std::uint32_t n) noexcept {
    std::uint32_t root = 0;
    // Tries one binary digit of the root per step, keeping the remainder in n. For n = 10, bit 4
    // leaves n = 6 and root = 4, then bit 1 leaves n = 1 and root = 3, the rounded-down root.
    for (std::uint32_t bit = 1U << 30; bit != 0; bit >>= 2) {
        if (n >= root + bit) {
            n -= root + bit;
            root = (root >> 1) + bit;
        } else {
            root >>= 1;
        }
    }
    return root;
}

// The product can exceed 64 bits, hence the 128-bit step, and a result too long for the signed
// nanosecond count is held at its maximum. rate must not be 0; the constructor keeps clock_rate_
// at 1 or more. 160 units at 8000 give 20 ms.
Duration units_to_duration(std::uint64_t units, std::uint32_t rate) noexcept {
    const unsigned __int128 ns = static_cast<unsigned __int128>(units) * 1'000'000'000U / rate;
    return Duration::from_nanos(ns > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : static_cast<std::int64_t>(ns));
}

}  // namespace

std::uint32_t rtp_units(Instant now, std::uint32_t clock_rate) noexcept {
    __extension__ using u128 = unsigned __int128;
    return static_cast<std::uint32_t>(static_cast<u128>(now.nanos()) * clock_rate / 1'000'000'000U);
}

std::uint32_t jitter_step(std::uint32_t jitter, std::uint32_t transit, std::uint32_t previous) noexcept {
    const auto diff = static_cast<std::int32_t>(transit - previous);
    // Negating in unsigned arithmetic keeps the most negative difference defined; it becomes 2^31.
    const std::uint32_t d = diff < 0 ? 0U - static_cast<std::uint32_t>(diff) : static_cast<std::uint32_t>(diff);
    const std::uint32_t grown = sat_add_u32(jitter, d);
    // Since the value is kept x16, adding the whole difference and taking off a rounded sixteenth
    // moves the real jitter by 1/16 of the gap. From 160 with a difference of 40: 200 - (168 >> 4)
    // = 190.
    return sat_sub_u32(grown, std::min<std::uint32_t>((jitter + 8U) >> 4, 268435455U));
}

// Establishes 1 <= min_delay_ <= target_ <= max_delay_, which the later clamps rely on, and
// non-zero values for the clock rate and frame step, which are used as divisors. With more than
// one slot, the maximum delay stays below the slot count: 10 slots and a max_delay of 25 give 9.
PlayoutBuffer::PlayoutBuffer(std::uint32_t clock_rate, const PlayoutConfig& config) {
    slot_count_ = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(config.slots, 1, kWindow));
    max_delay_ = (config.max_delay == 0 || slot_count_ == 1)
                     ? std::uint16_t{1}
                     : std::min<std::uint16_t>(config.max_delay, static_cast<std::uint16_t>(slot_count_ - 1));
    min_delay_ = std::min(config.min_delay, max_delay_);
    if (min_delay_ == 0) min_delay_ = 1;
    target_ = std::clamp(config.initial_delay, min_delay_, max_delay_);
    clock_rate_ = clock_rate == 0 ? 1 : clock_rate;
    frame_step_ = config.samples_per_frame == 0 ? 1 : config.samples_per_frame;
    slots_.resize(slot_count_);
}

void PlayoutBuffer::rebuild(std::uint32_t clock_rate, const PlayoutConfig& config) {
    // Packets still held are counted before the counters are copied; in the other order they would
    // vanish from the totals. The learned histogram, drift sums and loss map start again empty.
    account_held();
    PlayoutBuffer fresh(clock_rate, config);
    fresh.counters_ = counters_;
    fresh.bg_ = bg_;
    *this = std::move(fresh);
}

// ring_ is the slot that belongs to base_. The result is valid for a seq less than slot_count_
// ahead of base_; one further ahead would land on another packet's slot.
std::size_t PlayoutBuffer::slot_index(std::uint16_t seq) const noexcept {
    return (ring_ + diff16(seq, base_)) % slot_count_;
}

// Counts positions from base_ to highest_ inclusive, gaps too, so it can exceed held_. With base_
// 65534 and highest_ 1 it is 4. When base_ has moved one past highest_ it is 0.
std::uint16_t PlayoutBuffer::span() const noexcept {
    if (!initialised_ || before16(highest_, base_)) return 0;
    return static_cast<std::uint16_t>(diff16(highest_, base_) + 1);
}

void PlayoutBuffer::advance() noexcept {
    ring_ = (ring_ + 1) % slot_count_;
    ++base_;
}

void PlayoutBuffer::account_played(std::uint16_t seq) noexcept {
    loss_map_.reset(seq % kWindow);
    sat_inc(bg_.expected);
    sat_inc(bg_.pkt);
}

// Covers the burst/gap side alone; callers add to counters_.discarded_overflow themselves.
void PlayoutBuffer::account_discarded(std::uint16_t seq) noexcept {
    loss_map_.reset(seq % kWindow);
    sat_inc(bg_.expected);
    sat_inc(bg_.discarded_total);
    loss_event();
}

void PlayoutBuffer::account_lost(std::uint16_t seq) noexcept {
    sat_inc(counters_.lost);
    // The bit lets insert() recognise a packet that turns up after its position was given up as
    // lost.
    loss_map_.set(seq % kWindow);
    sat_inc(bg_.expected);
    sat_inc(bg_.lost_total);
    loss_event();
}

// bg_.pkt is the run of played packets since the previous loss or discard. A run of at least gmin
// closes what came before, as an isolated loss if lost is still 1 and as a burst otherwise, so
// lost must be read before it is set back. With gmin 16, a loss after 20 packets adds 20 to c11;
// another after 3 more makes lost 2, c23 one higher and c22 two higher.
void PlayoutBuffer::loss_event() noexcept {
    if (bg_.pkt >= bg_.gmin) {
        sat_inc(bg_.lost == 1 ? bg_.c14 : bg_.c13);
        bg_.lost = 1;
        sat_add_to(bg_.c11, bg_.pkt);
    } else {
        sat_inc(bg_.lost);
        if (bg_.pkt == 0) {
            sat_inc(bg_.c33);
        } else {
            sat_inc(bg_.c23);
            sat_add_to(bg_.c22, bg_.pkt - 1);
        }
    }
    bg_.pkt = 0;
}

// Drops n positions from the front: held packets count as discarded, empty ones as lost.
// low_water_ is left alone because pull() caps it by held_ each time.
void PlayoutBuffer::skip(std::uint32_t n) noexcept {
    for (std::uint32_t i = 0; i < n; ++i) {
        Slot& s = slots_[ring_];
        if (s.occupied) {
            s.occupied = false;
            account_discarded(base_);
            sat_inc(counters_.discarded_overflow);
            sat_dec(held_);
        } else {
            account_lost(base_);
        }
        advance();
    }
}

// Counts what is still in the ring without moving or emptying it, so the caller must clear or
// replace the slots afterwards or the same positions would be counted twice.
void PlayoutBuffer::account_held() noexcept {
    const std::uint16_t n = span();
    for (std::uint16_t i = 0; i < n; ++i) {
        const auto seq = static_cast<std::uint16_t>(base_ + i);
        if (slots_[(ring_ + i) % slot_count_].occupied) {
            account_discarded(seq);
            sat_inc(counters_.discarded_overflow);
        } else {
            account_lost(seq);
        }
    }
}

// Forgets the position in the stream and the timing references, but keeps the target, histogram,
// frame step, burst headroom, drift sums, lifetime counters and loss-rate window. base_ needs no
// clearing, as the next insert() sets it once initialised_ is false.
void PlayoutBuffer::reset() {
    account_held();
    for (Slot& s : slots_) s.occupied = false;
    held_ = 0;
    low_water_ = 0;
    initialised_ = false;
    playing_ = false;
    have_transit_ = false;
    prev_transit_ = 0;
    jitter_ = 0;
    cur_min_ = {};
    prev_min_ = {};
    min_window_count_ = 0;
    have_last_seen_ = false;
    last_step_ = 0;
    step_repeats_ = 0;
    have_drift_prev_ = false;
    played_prev_pull_ = false;
    in_talk_ = false;
    talk_length_ = 0;
    max_talk_ = 0;
    empty_pulls_ = 0;
    ever_played_ = false;
    loss_map_.reset();
}

InsertResult PlayoutBuffer::insert(const RtpHeader& packet, Instant now) {
    const std::uint16_t seq = packet.sequence;
    if (!initialised_) {
        base_ = seq;
        ring_ = 0;
        // One behind base_ makes span() 0 and sends this first packet down the in-order path
        // below.
        highest_ = static_cast<std::uint16_t>(seq - 1);
        initialised_ = true;
    }
    const std::uint16_t ahead = diff16(seq, base_);
    // A distance of 32768 or more in unsigned arithmetic means seq lies behind the playout point.
    // Its timing still goes to arrival(), so late packets can raise the target.
    if (ahead >= 32768) {
        arrival(seq, packet.timestamp, false, now);
        sat_inc(counters_.discarded_late);
        // The last 512 positions before base_ each own one bit; further back the bit would belong
        // to a newer packet. A recorded loss is turned into a discard in the burst/gap totals, and
        // clearing the bit stops a second late copy from doing so again. lost_total can be 0 here
        // because clear_burst_gap() leaves the map as it is.
        if (diff16(base_, seq) <= kWindow) {
            const std::size_t bit = seq % kWindow;
            const bool was_lost = loss_map_.test(bit);
            loss_map_.reset(bit);
            if (was_lost && bg_.lost_total > 0) {
                --bg_.lost_total;
                sat_inc(bg_.discarded_total);
            }
        }
        return {InsertResult::Kind::Late, 0};
    }
    std::uint32_t discards = 0;
    if (ahead >= slot_count_) {
        // Moves the playout point just far enough for seq to take the last slot. With 100 slots,
        // base_ 1000 and seq 1105, ahead is 105, so 6 positions go and base_ becomes 1006, with
        // seq at offset 99.
        const std::uint32_t k = ahead - (slot_count_ - 1U);
        // Positions beyond one full turn of the ring have no slot of their own, so they count as
        // lost without a lookup.
        const std::uint32_t cleared = std::min<std::uint32_t>(k, slot_count_);
        for (std::uint32_t i = 0; i < k; ++i) {
            const auto pos = static_cast<std::uint16_t>(base_ + i);
            Slot* s = i < cleared ? &slots_[(ring_ + i) % slot_count_] : nullptr;
            if (s != nullptr && s->occupied) {
                s->occupied = false;
                account_discarded(pos);
                ++discards;
            } else {
                account_lost(pos);
            }
        }
        held_ = static_cast<std::uint16_t>(held_ > discards ? held_ - discards : 0);
        sat_add_to(counters_.discarded_overflow, std::uint64_t{discards});
        ring_ = (ring_ + k) % slot_count_;
        base_ = static_cast<std::uint16_t>(base_ + k);
        // Everything before the jump is gone; the highest can't sit behind the playout point.
        if (before16(highest_, base_)) highest_ = static_cast<std::uint16_t>(base_ - 1);
    }
    Slot& slot = slots_[slot_index(seq)];
    // A duplicate leaves before arrival(), so it has no effect on jitter or target. The slot is
    // empty after a jump, so no discards go unreported by the 0.
    if (slot.occupied) {
        sat_inc(counters_.duplicates);
        return {InsertResult::Kind::Duplicate, 0};
    }
    slot.occupied = true;
    slot.sequence = seq;
    slot.timestamp = packet.timestamp;
    slot.payload_type = packet.payload_type;
    slot.marker = packet.marker;
    slot.payload.assign(packet.payload.begin(), packet.payload.end());
    sat_inc(held_);
    // low_water_ gains one per accepted packet and gives up one per pull, whether or not the pull
    // took a packet, which limits stretching in pull().
    sat_inc(low_water_);
    sat_inc(counters_.received);

    if (before16(seq, highest_)) {
        sat_inc(counters_.reordered);
        // The marker is withheld for a reordered packet so that it cannot restart the delay
        // minimum.
        arrival(seq, packet.timestamp, false, now);
    } else {
        highest_ = seq;
        arrival(seq, packet.timestamp, packet.marker, now);
        const std::uint32_t p = pulls_since_insert_;
        pulls_since_insert_ = 0;
        // Takes the smallest non-zero number of pulls between in-order packets over 64 of them;
        // zeros are packets inside one burst. Bursts of three with pull counts 3, 0, 0 give a
        // minimum of 3 and a headroom of 2, while an even one-to-one flow gives 0.
        if (p > 0 && (!spacing_active_ || p < spacing_min_)) {
            spacing_min_ = p;
            spacing_active_ = true;
        }
        sat_inc(spacing_count_);
        if (spacing_count_ >= 64) {
            burst_headroom_ = static_cast<std::uint16_t>(
                std::min<std::uint32_t>(spacing_min_ > 0 ? spacing_min_ - 1 : 0, 0xFFFF));
            spacing_active_ = false;
            spacing_min_ = 0;
            spacing_count_ = 0;
        }
        bool contiguous = false;
        if (have_drift_prev_) {
            const std::uint16_t d = diff16(seq, drift_prev_seq_);
            // Drift is measured across packets whose timestamps advance by exactly their sequence
            // distance times the frame step. A marker, a gap over 16 or any other timestamp step
            // counts as a discontinuity, as does the first packet. arrival() has already run, so a
            // newly learned frame step applies here.
            contiguous = d >= 1 && d <= 16 && !packet.marker &&
                         packet.timestamp - drift_prev_ts_ == static_cast<std::uint32_t>(d) * frame_step_;
            if (contiguous) {
                sat_add_to(pull_sum_, p);
                sat_add_to(frame_sum_, std::uint32_t{d});
                // Halving all three keeps the ratio of pulls to frames while older data fades.
                // Discontinuities round up, 5 to 3, so a non-zero count does not fall to 0.
                if (frame_sum_ >= 3000) {
                    pull_sum_ /= 2;
                    frame_sum_ /= 2;
                    discontinuities_ = discontinuities_ / 2 + discontinuities_ % 2;
                }
            }
        }
        if (!contiguous) sat_inc(discontinuities_);
        have_drift_prev_ = true;
        drift_prev_seq_ = seq;
        drift_prev_ts_ = packet.timestamp;
    }
    return {InsertResult::Kind::Accepted, discards};
}

void PlayoutBuffer::arrival(std::uint16_t seq, std::uint32_t ts, bool marker, Instant now) noexcept {
    sat_inc(decay_count_);
    sat_inc(since_change_);

    // Learns the real frame step from packets with consecutive numbers. Steps above one second of
    // units are ignored, which includes timestamps going slightly backwards, since those wrap to
    // huge values. Three equal steps in a row are needed, and excluding equal timestamps keeps
    // frame_step_ from becoming 0.
    if (have_last_seen_ && diff16(seq, last_seen_seq_) == 1 && ts != last_seen_ts_) {
        const std::uint32_t step = ts - last_seen_ts_;
        if (step <= clock_rate_) {
            if (step == last_step_) {
                sat_inc(step_repeats_);
            } else {
                last_step_ = step;
                step_repeats_ = 1;
            }
            if (step_repeats_ > 2 && step != frame_step_) {
                frame_step_ = step;
                // The bins count delay in frames of the old step, so they mean nothing under the
                // new one.
                histogram_.fill(0);
                histogram_total_ = 0;
            }
        }
    }
    have_last_seen_ = true;
    last_seen_seq_ = seq;
    last_seen_ts_ = ts;

    // The two clocks have unrelated origins, so this value carries an arbitrary offset; the code
    // below uses differences between transits.
    const std::uint32_t transit = rtp_units(now, clock_rate_) - ts;

    if (marker && (cur_min_.valid || prev_min_.valid)) {
        std::uint32_t ref = cur_min_.valid ? cur_min_.min : prev_min_.min;
        if (cur_min_.valid && prev_min_.valid &&
            static_cast<std::int32_t>(prev_min_.min - cur_min_.min) < 0) {
            ref = prev_min_.min;
        }
        const auto rise = static_cast<std::int32_t>(transit - ref);
        // A marked packet that comes later than the lowest transit by more than the target delay
        // starts a new baseline, so it lands in bin 0 instead of reading as network delay. With
        // target 2 and step 160 that takes a rise above 320 units.
        if (rise >= 0 && static_cast<std::uint64_t>(rise) > std::uint64_t{target_} * frame_step_) {
            cur_min_ = {};
            prev_min_ = {};
            min_window_count_ = 0;
        }
    }

    if (have_transit_) jitter_ = jitter_step(jitter_, transit, prev_transit_);
    have_transit_ = true;
    prev_transit_ = transit;

    ++min_window_count_;
    // Keeping a current and a previous minimum lets an old low transit expire after two windows at
    // most, so the baseline can follow a slow upward drift. The rollover precedes the next line,
    // which makes cur_min_ valid again before it is read.
    if (min_window_count_ >= 512) {
        prev_min_ = cur_min_;
        cur_min_ = {};
        min_window_count_ = 0;
    }
    if (!cur_min_.valid || static_cast<std::int32_t>(transit - cur_min_.min) < 0) cur_min_ = {true, transit};
    const std::uint32_t ref = (prev_min_.valid && static_cast<std::int32_t>(prev_min_.min - cur_min_.min) <= 0)
                                  ? prev_min_.min
                                  : cur_min_.min;

    const auto rel = static_cast<std::int32_t>(transit - ref);
    // Whole frames of delay above the baseline: 400 units with step 160 go to bin 2. Anything from
    // 63 frames up shares the last bin.
    const std::uint32_t bin =
        std::min<std::uint32_t>(rel > 0 ? static_cast<std::uint32_t>(rel) / frame_step_ : 0, 63);
    sat_inc(histogram_[bin]);
    sat_inc(histogram_total_);

    // Every 128 arrivals all bins are halved so recent delays weigh more. The total is summed
    // afresh because each bin rounds down by itself.
    if (decay_count_ > 127) {
        decay_count_ = 0;
        std::uint64_t sum = 0;
        for (auto& b : histogram_) {
            b /= 2;
            sum += b;
        }
        histogram_total_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, 0xFFFFFFFFU));
    }
    update_target();
}

void PlayoutBuffer::update_target() noexcept {
    std::uint32_t candidate = 1;
    if (histogram_total_ > 0) {
        candidate = 64;
        const std::uint64_t goal = std::uint64_t{98} * histogram_total_;
        std::uint64_t sum = 0;
        // Finds the first bin where the running count reaches 98% of the total, in integers. With
        // 90, 7 and 3 packets in bins 0 to 2, 97 is too few and 100 is enough, so the candidate is
        // 3 frames.
        for (std::uint32_t i = 0; i < 64; ++i) {
            sum += std::uint64_t{100} * histogram_[i];
            if (sum >= goal) {
                candidate = i + 1;
                break;
            }
        }
    }
    const auto c = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(candidate, min_delay_, max_delay_));
    // A rise takes effect at once, while a fall moves one frame at a time and needs 150 arrivals
    // since the last change.
    if (c > target_) {
        target_ = c;
        since_change_ = 0;
    } else if (c < target_ && since_change_ >= 150) {
        target_ = std::max<std::uint16_t>(static_cast<std::uint16_t>(target_ - 1), min_delay_);
        since_change_ = 0;
    }
}

// Gives the delay needed to last through a long talkspurt when pulls outpace incoming frames. Of
// the surplus pulls, 2 * isqrt(discontinuities_) + 1 are put down to noise. With 3000 pulls, 2980
// frames, 4 discontinuities and max_talk_ 500: 20 - 5 = 15, c = 15 * 2 * 500 / 3000 = 5, m = 3,
// and g = 4 without burst headroom.
std::uint16_t PlayoutBuffer::drift_target() const {
    const std::uint32_t r = isqrt(discontinuities_);
    const std::uint32_t excess = pull_sum_ > frame_sum_ ? pull_sum_ - frame_sum_ : 0;
    std::uint32_t g = 2;
    const std::uint64_t slack = std::uint64_t{2} * r + 1;
    if (excess > slack && pull_sum_ > 0) {
        const std::uint64_t num = (excess - slack) * 2U * max_talk_;
        const std::uint64_t c = (num + pull_sum_ - 1) / pull_sum_;
        const std::uint64_t m = c / 2 + 1;
        if (m >= 2) g = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::min<std::uint64_t>(m, 65535) + burst_headroom_ + 1, 65535));
    }
    // The drift part is limited to 100 ms of frames, 5 at 8000 Hz with step 160, and to
    // max_delay_, but not below 2. The result is at least target_.
    std::uint32_t cap = std::min<std::uint32_t>(max_delay_, clock_rate_ / 10 / frame_step_);
    if (cap < 3) cap = 2;
    return static_cast<std::uint16_t>(std::max<std::uint32_t>(target_, std::min(cap, g)));
}

std::optional<std::size_t> PlayoutBuffer::first_held_offset() const noexcept {
    const std::uint16_t n = span();
    for (std::uint16_t i = 0; i < n; ++i) {
        if (slots_[(ring_ + i) % slot_count_].occupied) return i;
    }
    return std::nullopt;
}

// True when the packet carries on the audio last played, possibly with up to 15 positions missing
// between. d stays untouched if nothing has been played, so callers initialise it.
bool PlayoutBuffer::continues_last(std::uint16_t seq, std::uint32_t ts, bool marker, std::uint16_t& d) const noexcept {
    if (!ever_played_) return false;
    d = diff16(seq, last_played_seq_);
    return d >= 1 && d <= 16 && !marker && ts - last_played_ts_ == static_cast<std::uint32_t>(d) * frame_step_;
}

void PlayoutBuffer::mark_window(bool concealed) noexcept {
    frame_window_.set(window_pos_, concealed);
    window_pos_ = static_cast<std::uint16_t>((window_pos_ + 1) % kWindow);
    if (window_fill_ < kWindow) ++window_fill_;
}

void PlayoutBuffer::end_talkspurt() noexcept {
    if (!in_talk_) return;
    // The remembered maximum shrinks by a quarter per talkspurt unless the new one is longer: 400
    // followed by a length of 100 becomes 300.
    max_talk_ = std::max<std::uint16_t>(talk_length_, static_cast<std::uint16_t>(max_talk_ - max_talk_ / 4));
    talk_length_ = 0;
    in_talk_ = false;
}

PlayoutDecision PlayoutBuffer::nothing() noexcept {
    // Pulls before the first played packet are not counted, since they cannot be underruns. The
    // count is settled when the next packet plays.
    if (ever_played_) empty_pulls_ = empty_pulls_ == std::numeric_limits<std::uint32_t>::max() ? empty_pulls_ : empty_pulls_ + 1;
    return {};
}

PlayoutDecision PlayoutBuffer::pull(bool pause) {
    sat_inc(pulls_since_insert_);
    if (played_prev_pull_) {
        if (!pause && !in_talk_) {
            in_talk_ = true;
            // Starts at 1 to include the packet of the previous pull, which was handed out before
            // in_talk_ was set.
            talk_length_ = 1;
        } else if (pause) {
            end_talkspurt();
        }
    }
    played_prev_pull_ = false;
    const std::uint16_t lw = std::min(held_, low_water_);
    low_water_ = lw > 0 ? static_cast<std::uint16_t>(lw - 1) : 0;

    if (!initialised_) return {};

    bool adjust = pause;
    if (pause && empty_pulls_ > 0) {
        if (const auto j = first_held_offset()) {
            const Slot& s = slots_[(ring_ + *j) % slot_count_];
            std::uint16_t d = 0;
            // If the next held packet continues the last one played, the silence came from the
            // buffer running empty and not from a pause in speech, so the delay is left alone.
            if (continues_last(s.sequence, s.timestamp, s.marker, d)) adjust = false;
        }
    }
    const std::uint16_t dt = drift_target();

    if (!playing_) {
        if (held_ == 0) return nothing();
        const std::uint32_t threshold = adjust ? dt : target_;
        const auto j = first_held_offset();
        // Playback starts once the stretch from the oldest held packet to highest_ is long enough;
        // the empty positions before it are then given up as lost.
        if (!j || span() - *j < threshold) return nothing();
        skip(static_cast<std::uint32_t>(*j));
        const std::uint16_t n = span();
        std::uint32_t run = 0;
        for (std::uint16_t i = 0; i < n; ++i) {
            if (!slots_[(ring_ + i) % slot_count_].occupied) {
                ++run;
                continue;
            }
            // A hole wider than the target would mean a long run of concealment, so playback
            // starts behind it instead. With target 2 and packets 10, 11 and 20 held, skip(10)
            // drops two packets and eight gaps; the remaining span of 1 is too short, so the wait
            // goes on.
            if (run > target_) {
                skip(i);
                if (span() < threshold) return nothing();
                break;
            }
            run = 0;
        }
        playing_ = true;
    }

    const std::uint32_t high = std::min<std::uint32_t>(std::uint32_t{dt} + 1 + burst_headroom_, 0xFFFF);
    std::uint32_t sp = span();
    const std::uint32_t frames200 = std::max<std::uint32_t>(clock_rate_ / 5 / frame_step_, 1);
    // A backlog more than 200 ms above the high mark is cut at once, even during speech. At 8000
    // Hz with step 160 that is 10 frames: with high 5, a span of 16 loses 11, while 15 is left for
    // pauses to work off.
    if (sp > high && sp - high > frames200) {
        skip(sp - high);
        sp = span();
    }
    if (adjust) {
        // Shrinking drops one position and then carries on, so this pull uses up two. A dropped
        // packet counts as played in the burst/gap state. Spans from dt to high are left
        // unchanged.
        if (sp > high) {
            Slot& s = slots_[ring_];
            if (s.occupied) {
                s.occupied = false;
                sat_inc(counters_.shrunk);
                sat_dec(held_);
                account_played(base_);
            } else {
                account_lost(base_);
            }
            advance();
        } else if (lw > 0 && sp < dt) {
            sat_inc(counters_.stretched);
            PlayoutDecision out;
            out.kind = PlayoutDecision::Kind::Stretch;
            return out;
        }
    }

    // base_ stays put here, so a delayed packet for this position can still be accepted. Clearing
    // playing_ makes the next pulls wait for the start threshold again.
    if (held_ == 0) {
        playing_ = false;
        return nothing();
    }
    Slot& s = slots_[ring_];
    // Later packets are held, so this position is given up; if its packet still comes, insert()
    // reports it as Late.
    if (!s.occupied) {
        account_lost(base_);
        advance();
        mark_window(true);
        if (in_talk_) sat_inc(talk_length_);
        PlayoutDecision out;
        out.kind = PlayoutDecision::Kind::Conceal;
        return out;
    }
    // s remains usable after advance(), which moves ring_ and base_ alone; the payload bytes stay
    // in the slot until insert() refills it.
    s.occupied = false;
    account_played(base_);
    advance();
    sat_dec(held_);
    std::uint16_t d = 0;
    // Settles the empty pulls since the last packet. Those matching missing positions count as
    // silenced and the rest as underruns, which also enter the loss-rate window: 5 empty pulls
    // with d = 3 give 2 and 3. If the packet does not continue the last one, the empty pulls are
    // treated as silence between talkspurts and dropped.
    if (continues_last(s.sequence, s.timestamp, s.marker, d)) {
        const std::uint32_t e = empty_pulls_;
        const std::uint32_t silenced = std::min<std::uint32_t>(d - 1U, e);
        sat_add_to(counters_.silenced, std::uint64_t{silenced});
        sat_add_to(counters_.underruns, std::uint64_t{e - silenced});
        if (e > d - 1U) {
            const std::uint32_t marks = std::min<std::uint32_t>(e - (d - 1U), kWindow);
            for (std::uint32_t i = 0; i < marks; ++i) mark_window(true);
        }
    } else {
        end_talkspurt();
    }
    empty_pulls_ = 0;
    ever_played_ = true;
    last_played_seq_ = s.sequence;
    last_played_ts_ = s.timestamp;
    mark_window(false);
    if (in_talk_) sat_inc(talk_length_);
    played_prev_pull_ = true;
    PlayoutDecision out;
    out.kind = PlayoutDecision::Kind::Packet;
    out.packet = {ByteView(s.payload), s.timestamp, s.sequence, s.payload_type, s.marker};
    return out;
}

// Looks at the front position alone: a gap there gives no packet even when later ones are held.
std::optional<PlayoutPacket> PlayoutBuffer::peek() const {
    if (!initialised_) return std::nullopt;
    const Slot& s = slots_[ring_];
    if (!s.occupied) return std::nullopt;
    return PlayoutPacket{ByteView(s.payload), s.timestamp, s.sequence, s.payload_type, s.marker};
}

Quality PlayoutBuffer::statistics() const {
    Quality q;
    q.received = counters_.received;
    q.lost = counters_.lost;
    q.discarded_late = counters_.discarded_late;
    q.discarded_overflow = counters_.discarded_overflow;
    q.duplicates = counters_.duplicates;
    q.reordered = counters_.reordered;
    q.shrunk = counters_.shrunk;
    q.stretched = counters_.stretched;
    q.underruns = counters_.underruns;
    q.silenced = counters_.silenced;
    // Gaps count towards the delay: a span of 5 with step 160 at 8000 Hz is 100 ms.
    q.delay = units_to_duration(std::uint64_t{span()} * frame_step_, clock_rate_);
    q.target_delay = units_to_duration(std::uint64_t{target_} * frame_step_, clock_rate_);
    q.jitter = units_to_duration(jitter_ / 16, clock_rate_);
    // The rate covers up to the last 512 window entries, not the whole lifetime as the counters
    // do.
    q.loss_rate = window_fill_ == 0 ? 0.0F
                                    : static_cast<float>(frame_window_.count()) / static_cast<float>(window_fill_);
    return q;
}

}  // namespace brenvo::rtp
