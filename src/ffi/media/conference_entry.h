#pragma once
// What a local-conference handle names: the conference cell behind its own
// lock, shared by the registry entry and the minting stack's conference list.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/time.h"
#include "brenvo.h"
#include "engine/local_conference/conference.h"

namespace brenvo::stack {
struct Stack;
class EventRecord;
using EventList = std::vector<std::unique_ptr<EventRecord>>;
}  // namespace brenvo::stack

namespace brenvo::ffi {

struct LocalConferenceCell {
    std::mutex mutex;
    std::unique_ptr<local_conference::LocalConference> conference;
    // One row per call that joined, in joining order: the engine's call id and
    // the call's handle as the application gave it.
    std::vector<std::pair<std::uint32_t, BrenvoHandle>> calls;
    BrenvoHandle own = BRENVO_HANDLE_NONE;
};

// Never changed after minting.
struct LocalConferenceEntry {
    Instant clock_origin;
    std::shared_ptr<LocalConferenceCell> cell;
    BrenvoHandle stack = BRENVO_HANDLE_NONE;
    bool device_mode = false;
};

struct StackConference {
    BrenvoHandle handle = BRENVO_HANDLE_NONE;
    std::shared_ptr<LocalConferenceCell> cell;
};

}  // namespace brenvo::ffi

namespace brenvo::media {

// The stack's poll: each listed conference's notices, in list order, as
// local-conference-changed events. Called with the stack locked.
void drain_local_conference_events(stack::Stack& stack, stack::EventList& events);

}  // namespace brenvo::media
