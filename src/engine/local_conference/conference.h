#pragma once
// A local conference: several calls, and this end when it takes part, mixed in
// the library so that each member hears everyone but itself. It owns an n-way
// mixer, its members (weak references to their calls' media), a bounded queue
// of change events, a bounded queue of outgoing packets, this end's frame and
// an optional recorder of the whole mix. One tick moves 20 ms through it.
// No lock of its own: the C interface holds the conference's lock around every
// operation.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/ip.h"
#include "base/result.h"
#include "base/time.h"
#include "engine/call_media/call_media.h"
#include "engine/error.h"
#include "engine/record/recorder.h"
#include "media/nway/mixer.h"

namespace brenvo::engine {
struct Engine;
}

namespace brenvo::local_conference {

using engine::CallMediaError;

inline constexpr std::size_t kEventLimit = 256;
inline constexpr std::size_t kTransmitLimit = 1024;
inline constexpr std::uint64_t kCapacityLimit = 1024;

struct LocalConferenceConfig {
    bool local = true;
    std::uint32_t sample_rate = 16000;
    std::uint64_t capacity = 16;
};

// The audio engine's gain stage for a member in device mode: one operation on
// the frame taken from the member's playout, one on its mix before sending.
class MemberGain {
public:
    virtual ~MemberGain() = default;
    virtual void playout(std::span<std::int16_t> block, std::uint32_t rate) = 0;
    virtual void mix(std::span<std::int16_t> block, std::uint32_t rate) = 0;
};

struct ConferenceMember {
    std::vector<std::int16_t> frame;
    std::weak_ptr<call_media::CallMedia> media;
    media::NwayHandle slot;
    std::uint64_t frame_samples = 0;
    std::uint64_t credit = 0;
    std::unique_ptr<MemberGain> hook;
    std::uint32_t call_id = 0;
    std::uint32_t rate = 0;
};

// Why a member left: 0 the application removed it, 1 its media ended or is
// gone, 2 its media changed to a format the conference cannot take.
enum class LeftReason : std::uint8_t { Removed = 0, MediaGone = 1, Incompatible = 2 };

struct ConferenceEvent {
    struct Joined {
        std::uint32_t kind = 0;  // 0 this end, 1 a call
        std::uint32_t call_id = 0;
        friend bool operator==(const Joined&, const Joined&) = default;
    };
    struct Left {
        std::uint32_t call_id = 0;
        LeftReason reason = LeftReason::Removed;
        friend bool operator==(const Left&, const Left&) = default;
    };
    struct Talkers {
        friend bool operator==(const Talkers&, const Talkers&) = default;
    };
    struct RecordingFailed {
        CallMediaError error;
        friend bool operator==(const RecordingFailed&, const RecordingFailed&) = default;
    };
    std::variant<Joined, Left, Talkers, RecordingFailed> value;
    friend bool operator==(const ConferenceEvent&, const ConferenceEvent&) = default;
};

struct ConferencePacket {
    std::vector<std::uint8_t> payload;
    std::optional<SocketAddress> destination;
    std::uint32_t call_id = 0;
    std::uint8_t transport = 0;
};

// A first-in first-out queue in slots kept from one use to the next: an item
// written into a slot reuses the room the slot's last item had, so a steady
// tick allocates nothing. It grows only through `grow`.
template <class T>
struct SlotRing {
    std::vector<T> slots;
    std::size_t head = 0;
    std::size_t count = 0;

    std::size_t size() const noexcept { return count; }
    bool empty() const noexcept { return count == 0; }
    T& front() noexcept { return slots[head]; }
    const T& front() const noexcept { return slots[head]; }
    void pop_front() noexcept {
        if (count == 0) return;
        head = (head + 1) % slots.size();
        --count;
    }
    // The slot after the newest item, which becomes the newest; room must be left.
    T& push_slot() noexcept {
        T& slot = slots[(head + count) % slots.size()];
        ++count;
        return slot;
    }
    // At least `want` slots, the new ones made by `blank`, the items kept in order.
    template <class Make>
    void grow(std::size_t want, Make blank) {
        if (slots.size() >= want) return;
        std::rotate(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(head), slots.end());
        head = 0;
        slots.reserve(want);
        while (slots.size() < want) slots.push_back(blank());
    }
};

struct Talker {
    std::uint32_t kind = 0;  // 0 this end, 1 a call
    std::uint32_t call_id = 0;
    friend bool operator==(const Talker&, const Talker&) = default;
};

// This end (none) or a call by its engine id.
using Who = std::optional<std::uint32_t>;
enum class Side : std::uint8_t { Input = 0, Output = 1 };

struct LocalConference {
    media::NwayMixer mixer;
    std::vector<ConferenceMember> members;
    std::vector<Talker> talkers;
    SlotRing<ConferenceEvent> events;  // all 256 slots made at creation
    SlotRing<ConferencePacket> transmit;
    std::vector<std::int16_t> local_frame;
    std::unique_ptr<record::Recorder> recorder;
    std::uint64_t capacity = 0;
    std::uint64_t events_dropped = 0;
    std::uint64_t packets_dropped = 0;
    std::uint64_t serial_state = 0;
    media::NwayHandle local_slot;
    std::uint8_t local_rate = 255;  // 255: this end takes no part
    std::uint8_t rate = 1;

    // The tick's working lists, kept to reuse their room.
    std::vector<std::uint32_t> to_remove;
    struct Changed {
        std::uint32_t call_id;
        std::uint32_t rate;
        std::uint64_t frame_samples;
    };
    std::vector<Changed> changed;
    std::vector<Talker> talkers_scratch;
};

// 8000, 16000, 32000, 48000 by index; 0 for another index.
std::uint32_t rate_hertz(std::uint8_t index) noexcept;
std::optional<std::uint8_t> rate_index(std::uint32_t hertz) noexcept;
bool takes_part(const LocalConference& c) noexcept;
// This end's 20 ms frame at the conference rate.
std::size_t local_frame_samples(const LocalConference& c) noexcept;

// Seeded from the engine's media key generator.
Result<std::unique_ptr<LocalConference>, CallMediaError> create(engine::Engine& engine,
                                                                const LocalConferenceConfig& config);
Result<std::unique_ptr<LocalConference>, CallMediaError> build(const LocalConferenceConfig& config,
                                                               std::uint64_t seed);

Result<void, CallMediaError> add_member(LocalConference& c, std::uint32_t call_id,
                                        const std::weak_ptr<call_media::CallMedia>& media);
bool remove(LocalConference& c, std::uint32_t call_id, LeftReason reason);
Result<void, CallMediaError> remove_member(LocalConference& c, std::uint32_t call_id);
bool has_member(const LocalConference& c, std::uint32_t call_id) noexcept;
// This end first when it takes part, then the calls in joining order.
std::vector<Who> members(const LocalConference& c);
std::size_t member_count(const LocalConference& c) noexcept;

Result<bool, CallMediaError> member_talking(const LocalConference& c, Who who);
Result<std::int32_t, CallMediaError> member_gain(const LocalConference& c, Who who, Side side);
Result<bool, CallMediaError> member_muted(const LocalConference& c, Who who, Side side);
Result<void, CallMediaError> set_gain(LocalConference& c, Who who, Side side, std::int32_t gain);
Result<void, CallMediaError> set_muted(LocalConference& c, Who who, Side side, bool muted);
Result<void, CallMediaError> set_member_hook(LocalConference& c, std::uint32_t call_id,
                                             std::unique_ptr<MemberGain> hook);

std::size_t take_local_mix(LocalConference& c, std::span<std::int16_t> out);
// The oldest packet, left in the queue (none when empty).
const ConferencePacket* peek_transmit(const LocalConference& c) noexcept;
// Takes the oldest packet out; its slot keeps its room for a later packet.
void drop_transmit(LocalConference& c) noexcept;
// A copy of the oldest packet, taken out.
std::optional<ConferencePacket> pop_transmit(LocalConference& c);
// Room for two ticks of every member's packets, made when the members change
// so that a steady tick never grows the queue.
void size_transmit(LocalConference& c);
// Queues a copy of one packet, dropping the oldest when 1024 are queued.
void push_transmit(LocalConference& c, ByteView payload, const std::optional<SocketAddress>& destination,
                   std::uint32_t call_id, std::uint8_t transport);
std::optional<ConferenceEvent> pop_event(LocalConference& c);
void push_event(LocalConference& c, ConferenceEvent event);

Result<void, CallMediaError> start_recording(LocalConference& c, std::unique_ptr<record::RecordingWriter> writer,
                                             const record::RecordOptions& options);
Result<void, CallMediaError> stop_recording(LocalConference& c);
std::optional<Duration> recording_elapsed(const LocalConference& c);

// 20 ms through the conference; `local` is this end's frame, or empty when this
// end takes no part. Only LocalFrame is ever returned.
Result<void, CallMediaError> tick(LocalConference& c, std::span<const std::int16_t> local, Instant now);

}  // namespace brenvo::local_conference
