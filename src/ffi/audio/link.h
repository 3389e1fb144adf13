#pragma once
// How a stack in device mode meets its audio engine: the engine itself, shared
// with the audio exports; the sink that hands the pump's packets to the
// application's audio transmit callback; the clock the pump reads; the host
// bridges of a call's media and of a local conference; the gain stage of a call
// inside a conference; and the stack poll's audio step.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "audio/bridge.h"
#include "audio/engine.h"
#include "audio/pair.h"
#include "audio/ring.h"
#include "brenvo.h"
#include "engine/call_media/call_media.h"
#include "engine/local_conference/conference.h"

namespace brenvo::ffi {
struct LocalConferenceCell;
}

namespace brenvo::stack {
struct Stack;
class SharedClock;
class EventRecord;
using EventList = std::vector<std::unique_ptr<EventRecord>>;
}  // namespace brenvo::stack

namespace brenvo::ffi::audio_link {

// A call the engine carries: its handle (the engine's key) and the media the
// bridge was made for, so a media built anew for the call is attached anew; for
// a call joined into a pair the partner and its media too.
struct CarriedCall {
    BrenvoHandle handle = BRENVO_HANDLE_NONE;
    const call_media::CallMedia* media = nullptr;
    std::optional<std::uint32_t> partner;
    const call_media::CallMedia* partner_media = nullptr;
};

// What the poll's audio step wants carried for one call id.
struct WantedCall {
    const call_media::CallMedia* media = nullptr;
    std::optional<std::uint32_t> partner;
    const call_media::CallMedia* partner_media = nullptr;
};

// What a stack in device mode holds of its engine. The calls map is touched
// only under the stack's lock.
struct StackAudio {
    std::shared_ptr<audio::SharedEngine> engine;
    std::map<std::uint32_t, CarriedCall> calls;  // by engine call id
};

std::unique_ptr<audio::PacketSink> transmit_sink(BrenvoAudioTransmitCallback callback, void* user_data);
std::shared_ptr<const audio::MediaClock> media_clock(std::shared_ptr<const stack::SharedClock> clock);

// A call's media as the pump drives it; ended once the media is freed.
std::unique_ptr<audio::AudioHostBridge> call_bridge(const call_media::SharedCallMedia& media);
// Two joined calls, each a party of its own with its own gain, mute and meter:
// each is sent this end's microphone with the other call mixed in, and this end
// hears both.
audio::JoinedBridges pair_bridges(const call_media::SharedCallMedia& first, const call_media::SharedCallMedia& second);
// A whole local conference as one party: the pump ticks it.
std::unique_ptr<audio::AudioHostBridge> conference_frame(std::shared_ptr<LocalConferenceCell> cell,
                                                         BrenvoHandle conference);
// A member call's own gain, mute and meter (the engine's controls: index 0
// what the call is sent, index 1 what is heard from it) inside a conference.
std::unique_ptr<local_conference::MemberGain> member_gain(std::array<audio::SharedMeter, 2> controls);

// Whether one of the stack's local conferences has the call as a member (each
// conference locked in turn, never two at once).
bool in_any_local_conference(stack::Stack& stack, std::uint32_t call);

// The engine of a stack, or none in application mode.
std::shared_ptr<audio::SharedEngine> engine_of(const stack::Stack& stack);

// The stack poll's audio step, with the stack locked: the calls whose media
// started or went are attached or let go, the engine polled, and every device
// event queued becomes a kind-43 event. True when the poll should come back
// within 20 ms (the engine was busy, an open is in flight or roles wait).
bool poll_audio(stack::Stack& stack, stack::EventList& events);

}  // namespace brenvo::ffi::audio_link
