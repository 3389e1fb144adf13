// A local conference's members, settings, queues and the recording of its mix.

#include "engine/local_conference/conference.h"

#include <algorithm>
#include <limits>

#include "base/saturating.h"
#include "core/endpoint/identifier.h"
#include "engine/call_media/frame_guard.h"
#include "engine/engine.h"

namespace brenvo::local_conference {
namespace {

// Builds a conference around a mixer and keeps its member list, mixer slots, talker list and two
// queues in step as calls come and go. Calls join through add_member, which takes a mixer slot,
// and leave through remove, which gives it back. Gains and mutes live in the mixer, so their
// getters and setters first turn a Who into a slot handle and then ask the mixer. Changes wait as
// events and outgoing audio as packets, in rings that drop the oldest item when full. Recording
// needs both a recorder and the mixer's tap.
constexpr std::array<std::uint32_t, 4> kRates{8000, 16000, 32000, 48000};

CallMediaError not_in_conference() { return CallMediaError{CallMediaError::NotInConference{}}; }

// The pointer points into c.members, so it holds only until a member is added or removed.
const ConferenceMember* find_member(const LocalConference& c, std::uint32_t call_id) {
    for (const auto& m : c.members) {
        if (m.call_id == call_id) return &m;
    }
    return nullptr;
}

// An empty Who means this end, which has a slot only when it takes part; without that check the
// default local_slot handle would reach the mixer.
Result<media::NwayHandle, CallMediaError> slot_of(const LocalConference& c, Who who) {
    if (!who) {
        if (!takes_part(c)) return fail(not_in_conference());
        return c.local_slot;
    }
    const ConferenceMember* m = find_member(c, *who);
    if (m == nullptr) return fail(not_in_conference());
    return m->slot;
}

}  // namespace

// An index past the table, such as the 255 that marks an absent local end, gives 0 rather than
// reading out of bounds.
std::uint32_t rate_hertz(std::uint8_t index) noexcept { return index < kRates.size() ? kRates[index] : 0; }

std::optional<std::uint8_t> rate_index(std::uint32_t hertz) noexcept {
    for (std::uint8_t i = 0; i < kRates.size(); ++i) {
        if (kRates[i] == hertz) return i;
    }
    return std::nullopt;
}

bool takes_part(const LocalConference& c) noexcept { return c.local_rate != 255; }

// Follows c.rate, not local_rate, so it is nonzero even when this end takes no part: the default
// index 1 gives 16000 / 50 = 320 samples. The recording step in tick needs a buffer of that size
// either way.
std::size_t local_frame_samples(const LocalConference& c) noexcept { return rate_hertz(c.rate) / 50; }

Result<std::unique_ptr<LocalConference>, CallMediaError> create(engine::Engine& engine,
                                                                const LocalConferenceConfig& config) {
    const endpoint::Identifier id = endpoint::next_identifier(engine.media_keys);
    std::uint64_t seed = 0;
    // Packs the first eight identifier bytes with byte 0 lowest: bytes 01 02 followed by six zeros
    // give 0x0201.
    for (int i = 7; i >= 0; --i) seed = (seed << 8) | id[static_cast<std::size_t>(i)];
    return build(config, seed);
}

// Takes the seed as an argument, so equal seeds give the same run of recording serials. On failure
// nothing outlives the call, since the unique_ptr frees the half-built conference.
Result<std::unique_ptr<LocalConference>, CallMediaError> build(const LocalConferenceConfig& config,
                                                               std::uint64_t seed) {
    if (config.capacity == 0 || config.capacity > kCapacityLimit) {
        return fail(CallMediaError{CallMediaError::ConferenceFull{config.capacity}});
    }
    auto mixer = media::nway::create(static_cast<std::uint32_t>(config.capacity));
    if (!mixer) return fail(CallMediaError{CallMediaError::ConferenceFull{config.capacity}});
    auto c = std::make_unique<LocalConference>();
    c->mixer = std::move(*mixer);
    c->capacity = config.capacity;
    c->serial_state = seed;
    if (config.local) {
        // Only the four rates in kRates are taken; 44100, for example, fails as incompatible. The
        // rate is not checked at all when this end takes no part.
        const auto index = rate_index(config.sample_rate);
        if (!index) {
            return fail(CallMediaError{CallMediaError::ConferenceIncompatible{config.sample_rate, 0}});
        }
        const std::size_t frame = config.sample_rate / 50;
        auto slot = media::nway::add_member(c->mixer, frame, *index);
        if (!slot) {
            if (slot.error().kind == media::NwayErrorKind::full) {
                return fail(CallMediaError{CallMediaError::ConferenceFull{config.capacity}});
            }
            return fail(CallMediaError{CallMediaError::ConferenceIncompatible{config.sample_rate, frame}});
        }
        c->local_slot = *slot;
        c->local_rate = *index;
        // This end's rate becomes the conference rate, which also sets the recording rate. Without
        // a local end it stays at its default index.
        c->rate = *index;
    }
    // Must follow the choice of c->rate, which decides the length.
    c->local_frame.assign(local_frame_samples(*c), 0);
    if (config.local) push_event(*c, ConferenceEvent{ConferenceEvent::Joined{0, 0}});
    return c;
}

// Reads the mixer's own slot count, because c.members does not list this end.
std::size_t member_count(const LocalConference& c) noexcept { return c.mixer.in_use; }

// Reads the call's rate and frame length under its media lock, then takes a mixer slot of a
// fitting size. Nothing in the conference changes until the mixer has granted the slot, so each
// failure leaves it as it was.
Result<void, CallMediaError> add_member(LocalConference& c, std::uint32_t call_id,
                                        const std::weak_ptr<call_media::CallMedia>& weak) {
    if (has_member(c, call_id)) return fail(CallMediaError{CallMediaError::InConference{}});
    if (member_count(c) >= c.capacity) return fail(CallMediaError{CallMediaError::ConferenceFull{c.capacity}});
    std::uint32_t r = 0;
    std::uint64_t f = 0;
    {
        // The strong reference lives only in this block; the member keeps the weak one, so the
        // conference does not keep a call's media alive.
        const call_media::SharedCallMedia media = weak.lock();
        if (!media) return fail(CallMediaError{CallMediaError::NoSuchCall{}});
        if (!call_media::enter_frame(media.get())) return fail(CallMediaError{CallMediaError::NoSuchCall{}});
        {
            const std::lock_guard<std::mutex> lock(media->mutex);
            // Ended media leaves r at 0, which is reported as NoSuchCall below, after the lock and
            // the frame guard have been given back.
            if (!media->ended) {
                r = call_media::codec_rate(media->codec);
                f = media->frame_samples;
            }
        }
        call_media::leave_frame(media.get());
        if (r == 0) return fail(CallMediaError{CallMediaError::NoSuchCall{}});
    }
    const std::uint32_t index = r == 8000 ? 0 : r == 16000 ? 1 : 3;
    const std::uint64_t t = rate_hertz(static_cast<std::uint8_t>(index)) / 50;
    // Must come before the ring size is worked out, which divides by f.
    if (f == 0) return fail(CallMediaError{CallMediaError::ConferenceIncompatible{r, 0}});
    // A frame that divides the 20 ms tick evenly is used as it is; other lengths are rounded up to
    // whole ticks. At 8000 Hz t is 160: a frame of 80 stays 80, while a frame of 240 gives 160 *
    // ((240 + 159) / 160) = 320.
    const std::uint64_t ring = t % f == 0 ? f : t * ((f + t - 1) / t);
    auto slot = media::nway::add_member(c.mixer, static_cast<std::size_t>(ring), index);
    if (!slot) {
        if (slot.error().kind == media::NwayErrorKind::full) {
            return fail(CallMediaError{CallMediaError::ConferenceFull{c.capacity}});
        }
        return fail(CallMediaError{CallMediaError::ConferenceIncompatible{r, f}});
    }
    ConferenceMember m;
    // Sized to exactly one codec frame, because tick passes the whole vector to the playout, the
    // mixer and the send path.
    m.frame.assign(static_cast<std::size_t>(f), 0);
    m.media = weak;
    m.slot = *slot;
    m.frame_samples = f;
    m.call_id = call_id;
    m.rate = r;
    c.members.push_back(std::move(m));
    // Runs after push_back so that the new member's packets are counted.
    size_transmit(c);
    push_event(c, ConferenceEvent{ConferenceEvent::Joined{1, call_id}});
    return {};
}

// Shared by the application's removal and by tick, which pass different reasons. Returns false,
// with no event, when the call is not a member. It erases from c.members, so it must not be called
// while looping over that list.
bool remove(LocalConference& c, std::uint32_t call_id, LeftReason reason) {
    const auto it = std::find_if(c.members.begin(), c.members.end(),
                                 [&](const ConferenceMember& m) { return m.call_id == call_id; });
    if (it == c.members.end()) return false;
    // Moved out first because erase invalidates the iterator, and the slot handle is still needed
    // to free the mixer slot.
    ConferenceMember gone = std::move(*it);
    c.members.erase(it);
    (void)media::nway::remove_member(c.mixer, gone.slot);
    // Dropping the call from the talker list here means that its departure alone does not also
    // raise a Talkers event at the next tick; the Left event already tells of it.
    std::erase_if(c.talkers, [&](const Talker& t) { return t.kind == 1 && t.call_id == call_id; });
    push_event(c, ConferenceEvent{ConferenceEvent::Left{call_id, reason}});
    return true;
}

Result<void, CallMediaError> remove_member(LocalConference& c, std::uint32_t call_id) {
    if (!remove(c, call_id, LeftReason::Removed)) return fail(not_in_conference());
    return {};
}

bool has_member(const LocalConference& c, std::uint32_t call_id) noexcept { return find_member(c, call_id) != nullptr; }

std::vector<Who> members(const LocalConference& c) {
    std::vector<Who> out;
    if (takes_part(c)) out.push_back(std::nullopt);
    for (const auto& m : c.members) out.push_back(m.call_id);
    return out;
}

// A slot the mixer does not recognise is reported the same way as an unknown member, as in the
// gain and mute functions below.
Result<bool, CallMediaError> member_talking(const LocalConference& c, Who who) {
    auto slot = slot_of(c, who);
    if (!slot) return fail(std::move(slot.error()));
    auto talking = media::nway::is_talking(c.mixer, *slot);
    if (!talking) return fail(not_in_conference());
    return *talking;
}

Result<std::int32_t, CallMediaError> member_gain(const LocalConference& c, Who who, Side side) {
    auto slot = slot_of(c, who);
    if (!slot) return fail(std::move(slot.error()));
    auto settings = media::nway::member(c.mixer, *slot);
    if (!settings) return fail(not_in_conference());
    return side == Side::Input ? settings->gain_input : settings->gain_output;
}

Result<bool, CallMediaError> member_muted(const LocalConference& c, Who who, Side side) {
    auto slot = slot_of(c, who);
    if (!slot) return fail(std::move(slot.error()));
    auto settings = media::nway::member(c.mixer, *slot);
    if (!settings) return fail(not_in_conference());
    return side == Side::Input ? settings->muted_input : settings->muted_output;
}

// The gain goes to the mixer unchanged; no range is applied here.
Result<void, CallMediaError> set_gain(LocalConference& c, Who who, Side side, std::int32_t gain) {
    auto slot = slot_of(c, who);
    if (!slot) return fail(std::move(slot.error()));
    auto set = side == Side::Input ? media::nway::set_gain_input(c.mixer, *slot, gain)
                                   : media::nway::set_gain_output(c.mixer, *slot, gain);
    if (!set) return fail(not_in_conference());
    return {};
}

Result<void, CallMediaError> set_muted(LocalConference& c, Who who, Side side, bool muted) {
    auto slot = slot_of(c, who);
    if (!slot) return fail(std::move(slot.error()));
    auto set = side == Side::Input ? media::nway::set_muted_input(c.mixer, *slot, muted)
                                   : media::nway::set_muted_output(c.mixer, *slot, muted);
    if (!set) return fail(not_in_conference());
    return {};
}

Result<void, CallMediaError> set_member_hook(LocalConference& c, std::uint32_t call_id,
                                             std::unique_ptr<MemberGain> hook) {
    for (auto& m : c.members) {
        if (m.call_id == call_id) {
            // Replaces and destroys an earlier hook. A null hook turns the stage off, since tick
            // tests it before each use.
            m.hook = std::move(hook);
            return {};
        }
    }
    return fail(not_in_conference());
}

// Fills the whole of out whatever happens: samples the mixer could not supply become silence, and
// the return value tells how many are real. When this end takes no part, that is 0.
std::size_t take_local_mix(LocalConference& c, std::span<std::int16_t> out) {
    std::size_t copied = 0;
    if (takes_part(c)) {
        auto read = media::nway::read_output(c.mixer, c.local_slot, out);
        if (read) copied = *read;
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(copied), out.end(), std::int16_t{0});
    return copied;
}

const ConferencePacket* peek_transmit(const LocalConference& c) noexcept {
    return c.transmit.empty() ? nullptr : &c.transmit.front();
}

void drop_transmit(LocalConference& c) noexcept { c.transmit.pop_front(); }

std::optional<ConferencePacket> pop_transmit(LocalConference& c) {
    if (c.transmit.empty()) return std::nullopt;
    // Copied rather than moved, so the slot keeps its payload buffer for a later packet.
    ConferencePacket copy = c.transmit.front();
    c.transmit.pop_front();
    return copy;
}

namespace {

// Gives new slots their payload room up front, so that filling them later need not allocate. The
// ring never shrinks, and requests are capped at kTransmitLimit.
void reserve_transmit(LocalConference& c, std::size_t packets) {
    c.transmit.grow(std::min<std::size_t>(packets, kTransmitLimit), [] {
        ConferencePacket slot;
        slot.payload.reserve(call_media::kPacketBufferBytes);
        return slot;
    });
}

}  // namespace

void size_transmit(LocalConference& c) {
    std::size_t per_tick = 0;
    for (const ConferenceMember& m : c.members) {
        if (m.frame_samples == 0) continue;
        // Packets per 20 ms, rounded up. At 8000 Hz a frame of 80 gives (160 + 79) / 80 = 2 and a
        // frame of 240 gives 1; two such members need 3 per tick, so 6 slots are reserved.
        per_tick += static_cast<std::size_t>((m.rate / 50 + m.frame_samples - 1) / m.frame_samples);
    }
    reserve_transmit(c, 2 * per_tick);
}

void push_transmit(LocalConference& c, ByteView payload, const std::optional<SocketAddress>& destination,
                   std::uint32_t call_id, std::uint8_t transport) {
    // Makes room before writing: the oldest packet goes and the newest is kept, with the loss
    // counted in packets_dropped.
    if (c.transmit.size() >= kTransmitLimit) {
        c.transmit.pop_front();
        c.packets_dropped = sat_add_u64(c.packets_dropped, 1);
    }
    // Covers a ring that was never sized or has filled up between drains. Size is below the limit
    // here, so growing always adds a slot; an empty ring gets 4. Without it push_slot would
    // overwrite the oldest packet, or divide by zero on an empty ring.
    if (c.transmit.size() == c.transmit.slots.size()) reserve_transmit(c, std::max<std::size_t>(2 * c.transmit.size(), 4));
    ConferencePacket& slot = c.transmit.push_slot();
    // Uses assign to reuse the slot's buffer. All four fields must be written, because the slot
    // still holds an earlier packet's values.
    slot.payload.assign(payload.begin(), payload.end());
    slot.destination = destination;
    slot.call_id = call_id;
    slot.transport = transport;
}

std::optional<ConferenceEvent> pop_event(LocalConference& c) {
    if (c.events.empty()) return std::nullopt;
    ConferenceEvent e = std::move(c.events.front());
    c.events.pop_front();
    return e;
}

void push_event(LocalConference& c, ConferenceEvent event) {
    // Every slot at the first event: a talker change in a later tick finds room.
    c.events.grow(kEventLimit, [] { return ConferenceEvent{ConferenceEvent::Talkers{}}; });
    // A reader that falls behind loses the oldest events first, and events_dropped tells how many.
    if (c.events.size() >= kEventLimit) {
        c.events.pop_front();
        c.events_dropped = sat_add_u64(c.events_dropped, 1);
    }
    c.events.push_slot() = std::move(event);
}

// Starts the recorder first and the mixer's tap second, and stores the recorder only when both
// have succeeded, so a set c.recorder means that tick can read the tap.
Result<void, CallMediaError> start_recording(LocalConference& c, std::unique_ptr<record::RecordingWriter> writer,
                                             const record::RecordOptions& options) {
    if (c.recorder) return fail(CallMediaError{CallMediaError::AlreadyRecording{}});
    if (options.layout == record::kLayoutStereo) return fail(CallMediaError{CallMediaError::ConferenceStereo{}});
    call_media::SplitMix64 generator{c.serial_state};
    // The serial is the upper half of one generator step. Writing the state back gives the next
    // recording a new step, even if this start fails further on.
    const auto serial = static_cast<std::uint32_t>(generator.next() >> 32);
    c.serial_state = generator.state;
    auto recorder = record::Recorder::start(std::move(writer), options, rate_hertz(c.rate), serial);
    if (!recorder) return fail(std::move(recorder.error()));
    if (!media::nway::start_tap(c.mixer, c.rate)) {
        return fail(CallMediaError{CallMediaError::RecordingRate{rate_hertz(c.rate)}});  // the recorder finishes its file
    }
    c.recorder = std::move(*recorder);
    return {};
}

Result<void, CallMediaError> stop_recording(LocalConference& c) {
    // Moving the recorder out ends the recording whatever finish returns, so a failure while
    // closing the file does not block a new start_recording.
    std::unique_ptr<record::Recorder> recorder = std::move(c.recorder);
    if (!recorder) return fail(CallMediaError{CallMediaError::NotRecording{}});
    media::nway::clear_tap(c.mixer);
    return recorder->finish();
}

std::optional<Duration> recording_elapsed(const LocalConference& c) {
    if (!c.recorder) return std::nullopt;
    return c.recorder->written();
}

}  // namespace brenvo::local_conference
