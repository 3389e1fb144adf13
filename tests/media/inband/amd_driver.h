#pragma once
// What the call media does around the answering-machine and beep detectors,
// reduced for tests: feeds audio in frames and joins tone blocks into beeps.

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "media/inband/amd.h"
#include "media/inband/beep.h"

namespace brenvo::media::testing {

inline AmdDecision run_amd(std::span<const std::int16_t> audio, const AmdSettings& settings = {},
                           bool wideband = false) {
    auto d = amd::new_detector(wideband, settings);
    AmdDecision last;
    for (std::size_t i = 0; i < audio.size(); i += 160) {
        last = amd::push(d, audio.subspan(i, std::min<std::size_t>(160, audio.size() - i)));
    }
    return last;
}

struct Beep {
    double frequency = 0;  // mean over its blocks
    double start_ms = 0;
    double length_ms = 0;
};

// Runs of tone blocks whose frequency stays within the stability limit of the
// previous block, kept when their length lies within the settings' limits.
inline std::vector<Beep> find_beeps(std::span<const std::int16_t> audio, const BeepSettings& settings = {},
                                    bool wideband = false) {
    auto d = beep::new_detector(wideband, settings);
    const double block_ms = 10;
    std::vector<Beep> out;
    bool in_beep = false;
    double previous = 0, sum = 0, blocks = 0, start = 0, index = 0;
    auto close = [&] {
        const double length = blocks * block_ms;
        if (in_beep && length >= settings.min_ms && length <= settings.max_ms) {
            out.push_back({sum / blocks, start * block_ms, length});
        }
        in_beep = false;
    };
    for (const auto x : audio) {
        if (!beep::update(d, x)) continue;
        const auto b = beep::decide(d);
        if (in_beep && (!b.tone || std::abs(b.frequency - previous) > settings.stability * previous)) close();
        if (b.tone) {
            if (!in_beep) {
                in_beep = true;
                sum = blocks = 0;
                start = index;
            }
            sum += b.frequency;
            ++blocks;
            previous = b.frequency;
        }
        ++index;
    }
    close();
    return out;
}

}  // namespace brenvo::media::testing
