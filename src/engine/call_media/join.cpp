#include "engine/call_media/join.h"

#include "engine/call_media/frame_guard.h"

namespace brenvo::call_media {
namespace {

struct FrameShape {
    std::uint32_t rate = 0;
    std::uint64_t frame_samples = 0;
    friend bool operator==(const FrameShape&, const FrameShape&) = default;
};

// The media's codec rate and frame length, read under its own lock alone.
Result<FrameShape, CallMediaError> shape_of(const SharedCallMedia& media) {
    auto locked = lock_media(media);
    if (!locked) return fail(CallMediaError{CallMediaError::NoSuchCall{}});
    return FrameShape{codec_rate((*locked)->codec), (*locked)->frame_samples};
}

}  // namespace

Result<void, CallMediaError> join(engine::Engine& engine, std::uint32_t a, std::uint32_t b) {
    if (a == b) return fail(CallMediaError{CallMediaError::SameCall{}});
    if (engine.joined.contains(a) || engine.joined.contains(b)) {
        return fail(CallMediaError{CallMediaError::AlreadyJoined{}});
    }
    const auto first = engine.calls.find(a);
    const auto second = engine.calls.find(b);
    if (first == engine.calls.end() || second == engine.calls.end()) {
        return fail(CallMediaError{CallMediaError::NoSuchCall{}});
    }
    auto shape_a = shape_of(first->second);
    if (!shape_a) return fail(std::move(shape_a.error()));
    auto shape_b = shape_of(second->second);
    if (!shape_b) return fail(std::move(shape_b.error()));
    if (*shape_a != *shape_b) return fail(CallMediaError{CallMediaError::JoinIncompatible{}});
    engine.joined[a] = b;
    engine.joined[b] = a;
    return {};
}

Result<std::uint32_t, CallMediaError> leave(engine::Engine& engine, std::uint32_t call) {
    const auto it = engine.joined.find(call);
    if (it == engine.joined.end()) return fail(CallMediaError{CallMediaError::NotJoined{}});
    const std::uint32_t partner = it->second;
    engine.joined.erase(it);
    engine.joined.erase(partner);
    return partner;
}

}  // namespace brenvo::call_media
