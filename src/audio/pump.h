#pragma once
// The pump: every 20 ms it drains its commands, feeds each party the microphone
// at the party's rate, pulls and mixes the parties' playout for the speaker and
// keeps the ringer fed. It owns its parties and streams; the engine reaches it
// only through the command channel and the shared status.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "audio/backend.h"
#include "audio/bridge.h"
#include "audio/thread.h"
#include "media/resample.h"

namespace brenvo::audio {

using SharedSound = std::shared_ptr<const std::vector<std::int16_t>>;
struct Unit {};

struct PumpCommand {
    struct AddParty {
        std::uint64_t key = 0;
        std::unique_ptr<AudioHostBridge> party;
        SharedMeter capture;
        SharedMeter playout;
    };
    struct RemoveParty {
        std::uint64_t key = 0;
    };
    using AnyStream = std::variant<std::monostate, std::unique_ptr<CaptureStream>, std::unique_ptr<RenderStream>>;
    struct SetStream {
        Role role = Role::Microphone;
        AnyStream stream;
    };
    struct StartRing {
        SharedSound sound;
        std::uint32_t rate_hz = 0;
        bool repeat = false;
    };
    struct StopRing {};
    struct Sync {
        Sender<Unit> reply;
    };
    struct Stop {};
    std::variant<AddParty, RemoveParty, SetStream, StartRing, StopRing, Sync, Stop> value;
};

enum class HookOutcome : std::uint8_t { NotRun = 0, NoHook = 1, Guard = 2, NoGuard = 3 };

struct PumpStatus {
    std::mutex ended_mutex;
    std::vector<std::uint64_t> ended;
    std::array<std::atomic<std::uint8_t>, 3> failed{};
    std::atomic<std::uint8_t> ring_finished{0};
    std::atomic<std::uint64_t> ticks{0};
    std::atomic<std::uint64_t> ticks_without_microphone{0};
    std::atomic<std::uint64_t> ticks_without_speaker{0};
    std::atomic<std::uint64_t> speaker_status{0};
    std::atomic<std::uint8_t> hook_outcome{0};
    // Blocks a side could not convert (no resampler path between its rates) and
    // replaced with silence of the right length.
    std::atomic<std::uint64_t> unconverted_blocks{0};

    std::vector<std::uint64_t> take_ended();
    void add_ended(std::uint64_t key);
};
using SharedStatus = std::shared_ptr<PumpStatus>;

struct PumpReturn {
    std::unique_ptr<PacketSink> sink;
    std::vector<std::pair<std::uint64_t, std::unique_ptr<AudioHostBridge>>> parties;
};

// A first-in first-out queue of samples that stops allocating once it has
// reached its working size.
class SampleQueue {
public:
    std::size_t size() const noexcept { return data_.size() - head_; }
    void push(std::span<const std::int16_t> samples);
    // Moves out.size() samples from the front (the caller checked size()).
    void pop(std::span<std::int16_t> out) noexcept;
    void clear() noexcept;

private:
    std::vector<std::int16_t> data_;
    std::size_t head_ = 0;
};

// One direction of conversion: from `in` to `out` Hz, through an intermediate
// rate when no single resampler takes the pair, or as counted silence when no
// path exists.
class PartySide {
public:
    PartySide() = default;
    PartySide(std::uint32_t in, std::uint32_t out);
    void push(std::span<const std::int16_t> samples, PumpStatus* status);
    SampleQueue& queue() noexcept { return queue_; }
    void reset() noexcept;
    bool has_resampler() const noexcept { return first_.has_value(); }
    bool two_stage() const noexcept { return second_.has_value(); }
    bool silent() const noexcept { return silent_; }

private:
    std::uint32_t in_ = 0;
    std::uint32_t out_ = 0;
    SampleQueue queue_;
    std::optional<media::Resampler> first_;
    std::optional<media::Resampler> second_;
    std::vector<std::int16_t> scratch_;
    std::vector<std::int16_t> scratch2_;
    bool silent_ = false;
    std::uint64_t silent_carry_ = 0;
};

struct PumpParty {
    std::uint64_t key = 0;
    std::unique_ptr<AudioHostBridge> party;
    SharedMeter capture_meter;
    SharedMeter playout_meter;
    std::uint32_t codec_rate = 0;
    std::uint32_t microphone_rate = 0;
    std::uint32_t speaker_rate = 0;
    std::vector<std::int16_t> frame;
    PartySide capture;
    PartySide playout;
};

struct RingPlayer {
    SharedSound sound;
    std::uint32_t rate_hz = 0;
    bool repeat = false;
    std::size_t position = 0;
    std::uint32_t output_rate = 0;
    PartySide side;
};

// A sink that drops everything, for a pump that somehow holds none.
class NullSink final : public PacketSink {
public:
    void send(std::uint64_t, const Packet&) override {}
};

struct PumpState {
    Receiver<PumpCommand> commands;
    Sender<PumpReturn> returns;
    SharedStatus status;
    std::vector<PumpParty> parties;
    std::unique_ptr<CaptureStream> microphone;
    std::unique_ptr<RenderStream> speaker;
    std::unique_ptr<RenderStream> ringer;
    std::uint32_t device_rate = 48000;
    std::shared_ptr<const MediaClock> clock;
    std::unique_ptr<PacketSink> sink;
    std::optional<ThreadHook> hook;
    std::unique_ptr<BoostGuard> guard;
    std::optional<RingPlayer> ring;
    std::vector<std::int16_t> microphone_block;
    std::vector<std::int32_t> mix;
    std::vector<std::int16_t> output_block;
    std::vector<std::int16_t> ring_block;
    std::vector<std::uint64_t> ended;
    bool stop = false;
};

// One tick, in the fixed order: commands, stream failures, party check, capture,
// playout, ringer, counters.
void pump_tick(PumpState& state);

// The loop's clock and sleep; the real ones by default.
struct PumpTiming {
    std::function<SteadyTime()> now;
    std::function<void(std::chrono::nanoseconds)> sleep;
    static PumpTiming real();
};
inline constexpr std::chrono::milliseconds kTick{20};

// The thread body: hook, ticks anchored to the previous deadline, then the hand-
// back, the streams dropped and `done` set last.
void pump_run(PumpState state, const PumpTiming& timing, const SharedDone& done);

// Fills out.size() ring samples at `rate`; false when the ring has ended.
bool ring_fill(RingPlayer& ring, std::span<std::int16_t> out, std::uint32_t rate, PumpStatus* status);

}  // namespace brenvo::audio
