#include "engine/call_media/join.h"

#include "engine/call_media/frame_guard.h"

namespace brenvo::call_media {
namespace {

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

const SharedCallMedia* find(const MediaCalls& calls, std::uint32_t call) {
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

Result<void, JoinError> join(const MediaCalls& calls, std::uint32_t first, std::uint32_t second) {
    if (first == second) return fail(JoinError::SameCall);
    const SharedCallMedia* a = find(calls, first);
    const SharedCallMedia* b = find(calls, second);
    if (a == nullptr || b == nullptr) return fail(JoinError::NoSuchCall);
    auto pair = lock_pair(*a, *b);
    if (!pair) return fail(refusal_of(pair.error()));
    CallMedia& x = *pair->first;
    CallMedia& y = *pair->second;
    if (x.joined_with || y.joined_with) return fail(JoinError::AlreadyJoined);
    if (codec_rate(x.codec) != codec_rate(y.codec) || x.frame_samples != y.frame_samples) {
        return fail(JoinError::Unmixable);
    }
    x.joined_with = second;
    y.joined_with = first;
    return {};
}

Result<void, JoinError> leave(const MediaCalls& calls, std::uint32_t call) {
    const SharedCallMedia* a = find(calls, call);
    if (a == nullptr) return fail(JoinError::NotJoined);
    std::optional<std::uint32_t> other;
    {
        auto locked = lock_media(*a);
        if (!locked) return fail(locked.error() == LockRefusal::Ended ? JoinError::NotJoined : refusal_of(locked.error()));
        other = (*locked)->joined_with;
    }
    if (!other) return fail(JoinError::NotJoined);
    const SharedCallMedia* b = find(calls, *other);
    if (b == nullptr) {
        auto locked = lock_media(*a);
        if (locked) (*locked)->joined_with.reset();
        return {};
    }
    auto pair = lock_pair(*a, *b);
    if (!pair) {
        // The partner's media ended: only this side is left to undo.
        if (pair.error() != LockRefusal::Ended) return fail(refusal_of(pair.error()));
        auto locked = lock_media(*a);
        if (locked) (*locked)->joined_with.reset();
        return {};
    }
    if (pair->first->joined_with != other) return fail(JoinError::NotJoined);
    pair->first->joined_with.reset();
    if (pair->second->joined_with == call) pair->second->joined_with.reset();
    return {};
}

}  // namespace brenvo::call_media
