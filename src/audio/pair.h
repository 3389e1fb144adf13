#pragma once
// Two calls joined into a pair, as the pump carries them. Each call stays a
// party of its own, under its own key and with its own gain, mute and meter in
// both directions, exactly as a call on its own; the pair adds only what the two
// far ends hear of each other: each call is sent this end's microphone (after
// that call's capture gain) and the other call's far end, half and half, and
// this end hears both calls through the pump's own mix.
//
// What a far end played reaches the other call's send path on a later capture,
// through a short queue the two bridges share; the far ends hear each other as
// they sound, whatever this end's playout gains are. Each bridge locks only its
// own call's media, so the pump never holds the two at once.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "audio/bridge.h"

namespace brenvo::audio {

// The frames each far end of a pair played, oldest first, until the other
// call's send path takes them.
class PairExchange {
public:
    // Frames held per side: a few ticks of slack between the microphone's and
    // the speaker's pace; beyond that the oldest goes, so the delay stays short.
    static constexpr std::size_t kHeld = 4;

    // Side `side` (0 or 1) played `frame` at `rate` Hz.
    void keep(std::size_t side, std::span<const std::int16_t> frame, std::uint32_t rate);
    // The oldest frame side `side` played, into `out`, when it has out's length
    // and was played at `rate`; false, `out` untouched, when there is none. A
    // frame of another length or rate (a codec change) is dropped on the way.
    bool take(std::size_t side, std::span<std::int16_t> out, std::uint32_t rate);

private:
    struct Held {
        std::array<std::vector<std::int16_t>, kHeld> frames;
        std::array<std::uint32_t, kHeld> rates{};
        std::size_t first = 0;
        std::size_t count = 0;
    };
    std::mutex mutex_;
    std::array<Held, 2> held_;
};

struct JoinedBridges {
    std::unique_ptr<AudioHostBridge> first;
    std::unique_ptr<AudioHostBridge> second;
};

// Wraps the two calls' own bridges so that each far end hears the other.
JoinedBridges join_bridges(std::unique_ptr<AudioHostBridge> first, std::unique_ptr<AudioHostBridge> second);

}  // namespace brenvo::audio
