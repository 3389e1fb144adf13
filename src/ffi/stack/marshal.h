#pragma once
// The engine's events as BrenvoEvent records: the poll drains the engine, finds
// or mints the handles each event names, builds one record per event the C
// interface has a kind for (counting the others), and releases the handles of
// objects that ended, so that those handles are stale when the events arrive.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/ip.h"
#include "base/time.h"
#include "brenvo.h"
#include "engine/call_media/statistics.h"
#include "ffi/stack/events.h"

namespace brenvo::stack {

struct Stack;

// Step 6 of the poll body, under the stack lock: appends records to `events`
// and adds the events no kind stands for to `unclaimed` (saturating).
void marshal_events(Stack& stack, Instant now, EventList& events, std::size_t& unclaimed);

// Queues an RTCP goodbye of a call's ended media for brenvo_stack_poll_farewell.
// The call's live handle is found, or minted only while the user agent still
// holds the call; a full queue drops its oldest entry and counts it.
void push_farewell(Stack& stack, std::uint32_t call_id, std::vector<std::uint8_t> packet,
                   const SocketAddress& destination, std::uint32_t protocol);

// The engine's statistics of one stream as the C record.
brenvo_stream_stats_t fill_stream_stats(const call_media::StreamStatistics& statistics);

// The keep-alive text of a flow that failed with no failure reported for it.
inline constexpr std::string_view kKeepaliveUnanswered =
    "no answer to a keep-alive ping within ten seconds (RFC 5626 section 4.4.1)";

}  // namespace brenvo::stack
