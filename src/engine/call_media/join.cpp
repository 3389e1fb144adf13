/*
 * Pairs two calls and dissolves the pair again. A join is recorded twice: in the engine's
 * register, once under each call, and in each media as the partner's call id. Joining holds both
 * media locks while it checks and writes, whereas undoing a join locks one media at a time. When a
 * call ends, its partner is released without any error to report, and an Unjoined event is queued
 * for it.
 */
#include "engine/call_media/join.h"

#include <map>

#include "engine/call_media/frame_guard.h"
#include "engine/engine.h"

namespace brenvo::call_media {
namespace {

// Reentered and Busy both mean the media exists but cannot be had now; an ended media is treated
// like a call that is gone.
JoinError refusal_of(LockRefusal refusal) {
    switch (refusal) {
        case LockRefusal::Reentered:
        case LockRefusal::Busy:
            return JoinError::Busy;
        case LockRefusal::Ended:
            return JoinError::NoSuchCall;
    }
    return JoinError::NoSuchCall;
}

// Null for an unknown call and for an entry without media. The result points into the map, so it
// must not outlive that entry.
const SharedCallMedia* find(const std::map<std::uint32_t, SharedCallMedia>& calls, std::uint32_t call) {
    const auto it = calls.find(call);
    return it == calls.end() || !it->second ? nullptr : &it->second;
}

}  // namespace

std::string_view message(JoinError error) noexcept {
    switch (error) {
        case JoinError::SameCall:
            return "a call cannot be joined to itself";
        case JoinError::AlreadyJoined:
            return "this call is already joined to another";
        case JoinError::NoSuchCall:
            return "no such call";
        case JoinError::Unmixable:
            return "the two calls decode at different sample rates, or cut audio into frames of different lengths, "
                   "so they cannot be mixed without resampling";
        case JoinError::NotJoined:
            return "this call is not currently joined to another";
        case JoinError::Busy:
            return "the media of one of these calls is in use on this thread";
    }
    return "no such call";
}

// Every check comes before the first write, so a refused join changes nothing.
Result<void, JoinError> join(engine::Engine& engine, std::uint32_t first, std::uint32_t second) {
    if (first == second) return fail(JoinError::SameCall);
    if (engine.joined.contains(first) || engine.joined.contains(second)) return fail(JoinError::AlreadyJoined);
    const SharedCallMedia* a = find(engine.calls, first);
    const SharedCallMedia* b = find(engine.calls, second);
    if (a == nullptr || b == nullptr) return fail(JoinError::NoSuchCall);
    // Two call ids that share one media object end here as Busy: the second take finds the thread
    // already in that frame.
    auto pair = lock_pair(*a, *b);
    if (!pair) return fail(refusal_of(pair.error()));
    CallMedia& x = *pair->first;
    CallMedia& y = *pair->second;
    if (x.joined_with || y.joined_with) return fail(JoinError::AlreadyJoined);
    // Both values must match: 8000 Hz with 160 samples and 16000 Hz with 320 both last 20 ms, yet
    // they are refused.
    if (codec_rate(x.codec) != codec_rate(y.codec) || x.frame_samples != y.frame_samples) {
        return fail(JoinError::Unmixable);
    }
    x.joined_with = second;
    y.joined_with = first;
    engine.joined[first] = second;
    engine.joined[second] = first;
    return {};
}

// Works in two passes: the first finds out whether both media can be locked, the second clears
// them.
Result<std::uint32_t, JoinError> leave(engine::Engine& engine, std::uint32_t call) {
    const auto entry = engine.joined.find(call);
    if (entry == engine.joined.end()) return fail(JoinError::NotJoined);
    const std::uint32_t partner = entry->second;
    const SharedCallMedia* a = find(engine.calls, call);
    const SharedCallMedia* b = find(engine.calls, partner);
    // Each media alone: a media that ended is left as it is.
    for (const SharedCallMedia* m : {a, b}) {
        if (m == nullptr) continue;
        auto locked = lock_media(*m);
        if (!locked) {
            if (locked.error() == LockRefusal::Ended) continue;
            // Returns before either side is altered, so a Busy media leaves the join standing and
            // the caller can try again.
            return fail(refusal_of(locked.error()));
        }
    }
    for (const SharedCallMedia* m : {a, b}) {
        if (m == nullptr) continue;
        if (auto locked = lock_media(*m)) (*locked)->joined_with.reset();
    }
    engine.joined.erase(call);
    engine.joined.erase(partner);
    return partner;
}

// The ended call's own media is not touched, only the register and the partner.
void drop_join_of_ended(engine::Engine& engine, std::uint32_t call) {
    const auto entry = engine.joined.find(call);
    if (entry == engine.joined.end()) return;
    // Copied first, because erasing the entry invalidates the iterator.
    const std::uint32_t partner = entry->second;
    engine.joined.erase(entry);
    engine.joined.erase(partner);
    if (const SharedCallMedia* m = find(engine.calls, partner)) {
        if (auto locked = lock_media(*m)) (*locked)->joined_with.reset();
    }
    // Queued even if the partner's media is missing or could not be locked.
    engine.media_events.emplace_back(partner, engine::MediaEvent{engine::MediaEventKinds::Unjoined{}});
}

}  // namespace brenvo::call_media

namespace brenvo::engine {

std::optional<std::uint32_t> joined_partner(const Engine& engine, std::uint32_t call) {
    const auto entry = engine.joined.find(call);
    if (entry == engine.joined.end()) return std::nullopt;
    return entry->second;
}

}  // namespace brenvo::engine
