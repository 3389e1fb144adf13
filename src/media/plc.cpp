/*
 * Hides lost audio by repeating the last pitch period of the decoded history while it fades to
 * silence. good_frame feeds the history; the first conceal call of a loss picks a period by
 * correlation and copies it, and next_sample plays it out, keeping its place in the Concealer so
 * that one loss can span many calls. The next good_frame ends the loss by fading from the running
 * concealment into the real audio. After conceal_restart it also forgets the older history but
 * keeps the pitch. Gains are fixed point with 32768 as one.
 */
#include "media/plc.h"

#include <algorithm>
#include <limits>

namespace brenvo::media::plc {

namespace {

__extension__ using u128 = unsigned __int128;

constexpr std::uint32_t kMinLag = 20;
constexpr std::uint32_t kCrossFade = 32;
// 2^32 / 480 rounded up: x * 32768 * kInv480 >> 32 is x * 32768 / 480 rounded down.
constexpr std::uint64_t kInv480 = 8947849;

std::int16_t clamp16(std::int64_t v) noexcept {
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
}

// Gain of a pass centred `centre` samples into the loss: a straight line from
// full level at the start to nothing at 480.
std::int32_t pass_gain(std::int64_t centre) noexcept {
    // A centre at or past the fade length gives zero. Centre 120 leaves 360, hence 24576, three
    // quarters of full level.
    const std::int64_t left = std::max<std::int64_t>(0, std::int64_t{Concealer::kFadeLength} - centre);
    return static_cast<std::int32_t>((static_cast<std::uint64_t>(left) * 32768 * kInv480) >> 32);
}

struct Score {
    std::int64_t c = 0;
    std::int64_t e = 0;
};

// Correlation of the last `window` history samples with those `lag` earlier,
// and the energy of the earlier ones.
Score correlate(const Concealer& s, std::uint32_t lag, std::uint32_t window) noexcept {
    // Needs n >= window + lag, or the second index wraps; both callers test this.
    const std::size_t n = s.history_count;
    const std::int16_t* x = s.history.data();
    Score r;
    for (std::size_t i = 0; i < window; ++i) {
        const std::int64_t a = x[n - window + i];
        const std::int64_t b = x[n - window - lag + i];
        r.c += a * b;
        r.e += b * b;
    }
    return r;
}

// C^2 * Eb compared with Cb^2 * E: both sides are non-negative and fit in 128 bits.
u128 weigh(const Score& s, const Score& other) noexcept {
    // Squaring loses the sign of c, so callers discard scores at or below zero first.
    const u128 c = static_cast<u128>(s.c);
    return c * c * static_cast<u128>(other.e);
}

bool close_to(const Score& s, const Score& best) noexcept {
    // 231 / 256 is about 0.90 of the squared score, so about 0.95 in plain correlation.
    return 256 * weigh(s, best) >= 231 * weigh(best, s);
}

struct Search {
    std::uint32_t lag = 0;
    bool found = false;
    Score best;
};

Search lag_search(const Concealer& s, std::uint32_t max_lag, std::uint32_t window) noexcept {
    // Prefers the longest lag that nearly equals the best. If 40 scores best and 80 comes close,
    // the lag becomes 80 while r.best stays the score of 40, so near ties cannot lower the bar
    // step by step. Without a positive correlation max_lag is returned, with found false.
    Search r;
    r.lag = max_lag;
    const std::uint32_t n = s.history_count;
    for (std::uint32_t d = kMinLag; d <= max_lag && n - d >= window; ++d) {
        const Score sc = correlate(s, d, window);
        if (sc.c <= 0 || sc.e <= 0) continue;
        if (!r.found) {
            r = {d, true, sc};
        } else if (weigh(sc, r.best) > weigh(r.best, sc)) {
            r.lag = d;
            r.best = sc;
        } else if (close_to(sc, r.best)) {
            r.lag = d;
        }
    }
    return r;
}

// How many fundamental periods a lag spans: the largest k whose lag / k
// correlates nearly as well as the best score.
std::uint16_t divisor_of(const Concealer& s, const Search& search, std::uint32_t window) noexcept {
    const std::uint32_t p = search.lag;
    const std::uint32_t n = s.history_count;
    auto passes = [&](std::uint32_t k) {
        // Rounded to nearest and tried with a neighbour on each side, since the true period need
        // not divide p evenly: p = 100 and k = 3 test 32, 33 and 34.
        const std::uint32_t c = (p + k / 2) / k;
        for (std::uint32_t lag : {c - 1, c, c + 1}) {
            if (lag < kMinLag || lag > n || n - lag < window) continue;
            const Score sc = correlate(s, lag, window);
            if (sc.c > 0 && sc.e > 0 && close_to(sc, search.best)) return true;
        }
        return false;
    };
    if (p < 60) return passes(2) ? 2 : 1;
    for (std::uint32_t k = p / 20; k >= 3; --k) {
        if (passes(k)) return static_cast<std::uint16_t>(k);
    }
    return passes(2) ? 2 : 1;
}

std::uint32_t choose_period(Concealer& s) noexcept {
    const std::uint32_t n = s.history_count;
    const std::uint32_t window = std::max<std::uint32_t>(kMinLag, n > Concealer::kMaxPeriod ? n - 160 : 0);
    const std::uint32_t max_lag = n >= window ? n - window : 0;
    const std::uint32_t fallback = std::min<std::uint32_t>(n, Concealer::kMaxPeriod);

    if (max_lag < Concealer::kMaxPeriod) {
        // The history is too short for the full search. A pitch kept from before a restart is
        // reused, taking its largest multiple that fits: lag 120 with divisor 3 and n = 100
        // rejects 120 and gives 80.
        if (s.has_pitch) {
            // The multiples of the fundamental, from the largest down.
            const std::uint32_t lag = s.pitch_lag;
            const std::uint32_t v = std::max<std::uint32_t>(1, s.pitch_divisor);
            for (std::uint32_t m = v; m >= 1; --m) {
                const std::uint32_t c = (lag * m + v / 2) / v;
                if (c >= kMinLag && c < n) return c;
            }
            return fallback;
        }
        if (max_lag >= kMinLag) return lag_search(s, max_lag, window).lag;
        return fallback;
    }

    const Search search = lag_search(s, Concealer::kMaxPeriod, window);
    if (!search.found) {
        s.has_pitch = true;
        s.pitch_lag = Concealer::kMaxPeriod;
        s.pitch_divisor = 1;
        return Concealer::kMaxPeriod;
    }
    s.has_pitch = true;
    s.pitch_lag = static_cast<std::uint16_t>(search.lag);
    s.pitch_divisor = search.lag >= 40 ? divisor_of(s, search, window) : 1;
    return search.lag;
}

void start(Concealer& s, bool restart) noexcept {
    const std::uint32_t n = s.history_count;
    const std::uint32_t p = choose_period(s);
    std::copy_n(s.history.begin() + (n - p), p, s.period.begin());
    s.period_length = static_cast<std::uint16_t>(p);
    // The step between the newest sample and the one a period before it. Adding it at the seam
    // lets the repeat carry on from the last level: 500 against 460 gives 40, so a period starting
    // at 470 enters at 510.
    s.seam_delta = p < n ? std::int32_t{s.history[n - 1]} - s.history[n - 1 - p] : 0;
    s.overlap = p < 64 ? p / 2 : kCrossFade;
    s.gain = pass_gain(p / 2);
    s.previous_gain = 32768;
    s.position = 0;
    s.produced = 0;
    s.mode = restart ? Concealer::ConcealingRestart : Concealer::Concealing;
}

}  // namespace

std::int32_t smoothstep(std::int64_t x) noexcept {
    const std::int64_t g = std::clamp<std::int64_t>(x, 0, 32768);
    // Computes 3x^2 - 2x^3 on a 32768 scale, flat at both ends: 16384 maps to itself.
    const std::int64_t h = (g * g) >> 15;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(3 * h - 2 * ((g * h) >> 15), 0, 32768));
}

void reset(Concealer& concealer) noexcept {
    concealer.mode = Concealer::Idle;
    concealer.history_count = 0;
    concealer.has_pitch = false;
}

std::int16_t next_sample(Concealer& s) noexcept {
    if (s.produced >= Concealer::kFadeLength) return 0;
    const std::int64_t k = s.position;
    const std::int64_t y = k < std::int64_t{Concealer::kMaxPeriod} ? s.period[static_cast<std::size_t>(k)] : 0;
    std::int64_t a = 0;
    // An overlap of 1 would divide by zero in the ramp below.
    if (s.overlap >= 2 && k < std::int64_t{s.overlap}) {
        const std::int64_t e = smoothstep(k * 32768 / (s.overlap - 1));
        const std::int64_t g = s.previous_gain + ((e * (std::int64_t{s.gain} - s.previous_gain)) >> 15);
        a = ((32768 - e) * s.seam_delta * g) / 32768 + y * g;
    } else {
        a = y * s.gain;
    }
    const std::int64_t t = s.produced;
    // The pass gain holds steady between seams, so the last 32 samples need their own ramp to
    // reach silence; its factor is still 32768 at t = 448.
    const std::int64_t f = t >= 448 ? smoothstep(1024 * (480 - t)) : 32768;
    const std::int16_t out = clamp16((a * f) >> 30);

    s.produced = s.produced == std::numeric_limits<std::uint32_t>::max() ? s.produced : s.produced + 1;
    if (++s.position >= s.period_length) {
        s.position = 0;
        s.previous_gain = s.gain;
        // Aims at the middle of the coming pass: with a period of 100, the second is centred on
        // 150 and gets 22528.
        s.gain = pass_gain(std::int64_t{s.produced} + s.period_length / 2);
    }
    return out;
}

void conceal_core(Concealer& s, std::span<std::int16_t> out, bool restart) noexcept {
    if (s.mode == Concealer::Concealing || s.mode == Concealer::ConcealingRestart) {
        if (restart) s.mode = Concealer::ConcealingRestart;
    } else if (s.history_count == 0) {
        // The mode stays as it was, so the next good frame is not faded in.
        std::fill(out.begin(), out.end(), std::int16_t{0});
        return;
    } else {
        start(s, restart);
    }
    for (auto& sample : out) sample = next_sample(s);
}

void conceal(Concealer& concealer, std::span<std::int16_t> out) noexcept { conceal_core(concealer, out, false); }

void conceal_restart(Concealer& concealer, std::span<std::int16_t> out) noexcept {
    conceal_core(concealer, out, true);
}

void good_frame(Concealer& s, std::span<std::int16_t> frame) noexcept {
    const std::uint8_t old = s.mode;
    s.mode = Concealer::Idle;
    if (old == Concealer::ConcealingRestart) s.history_count = 0;

    // Keep the newest 320 samples, as decoded.
    const std::size_t take = std::min(frame.size(), Concealer::kHistory);
    const std::size_t keep = std::min<std::size_t>(s.history_count, Concealer::kHistory - take);
    std::copy(s.history.begin() + (s.history_count - keep), s.history.begin() + s.history_count,
              s.history.begin());
    // Must come before the cross-fade, which alters `frame`; blended samples would otherwise enter
    // later pitch searches.
    std::copy(frame.end() - static_cast<std::ptrdiff_t>(take), frame.end(),
              s.history.begin() + static_cast<std::ptrdiff_t>(keep));
    s.history_count = static_cast<std::uint16_t>(keep + take);

    if ((old == Concealer::Concealing || old == Concealer::ConcealingRestart) && frame.size() >= 2) {
        Concealer running = s;  // the concealment carries on underneath the fade
        const std::size_t m = std::min<std::size_t>(frame.size(), kCrossFade);
        for (std::size_t j = 0; j < m; ++j) {
            // Runs from 0, all concealment, to 32768, all real audio, at j = m - 1; frames under
            // two samples are left out because m - 1 would be zero.
            const std::int64_t w = smoothstep(static_cast<std::int64_t>(j * 32768 / (m - 1)));
            const std::int64_t c = next_sample(running);
            frame[j] = clamp16((w * frame[j] + (32768 - w) * c) >> 15);
        }
    }
}

}  // namespace brenvo::media::plc
