// brenvo_call_join and brenvo_call_leave: two calls whose media this stack runs
// heard by each other. Both media are locked in the one order of media
// identity (call_media::lock_pair), never in the order the handles are given.

#include "engine/call_media/join.h"
#include "engine/engine.h"
#include "ffi/audio/link.h"
#include "ffi/call/exports.h"

namespace call_media = brenvo::call_media;

namespace {

// Turns the engine's join errors into the status the C caller sees. The status starts as
// WRONG_STATE, so the four cases that only break keep it, while SameCall and Busy replace it. With
// no default label, an error added to the enum later falls through as WRONG_STATE until it gets a
// case. The text is the engine's own for that error.
ApiError join_refusal(call_media::JoinError error) {
    BrenvoStatus status = BRENVO_STATUS_WRONG_STATE;
    switch (error) {
        case call_media::JoinError::SameCall:
            status = BRENVO_STATUS_INVALID_ARGUMENT;
            break;
        case call_media::JoinError::Busy:
            status = BRENVO_STATUS_BUSY;
            break;
        case call_media::JoinError::AlreadyJoined:
        case call_media::JoinError::NoSuchCall:
        case call_media::JoinError::Unmixable:
        case call_media::JoinError::NotJoined:
            break;
    }
    return ApiError::literal(status, call_media::message(error));
}

}  // namespace

BrenvoStatus brenvo_call_join(BrenvoHandle stack_handle, BrenvoHandle call, BrenvoHandle other) {
    return cx::run_call_export(stack_handle, call, ffi::StackFrameOptions{},
                               [&](StackCall&, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
                                   // `other` is decoded in the same call table as `call`, so both
                                   // handles are read as calls of this one stack. The frame has
                                   // already decoded `call`, so when both handles are bad the
                                   // first one is reported.
                                   auto second = cx::decode_in(s.calls, other);
                                   if (!second) return fail(std::move(second.error()));
                                   // A conference member is driven by its conference.
                                   if (ffi::audio_link::in_any_local_conference(s, id) ||
                                       ffi::audio_link::in_any_local_conference(s, *second)) {
                                       // Either call being a member is enough to refuse, and this
                                       // runs before the engine is asked. A member handle given
                                       // twice is therefore answered as AlreadyJoined, not
                                       // SameCall.
                                       return fail(join_refusal(call_media::JoinError::AlreadyJoined));
                                   }
                                   auto joined = call_media::join(s.engine, id, *second);
                                   if (!joined) return fail(join_refusal(joined.error()));
                                   return {};
                               });
}

BrenvoStatus brenvo_call_leave(BrenvoHandle stack_handle, BrenvoHandle call) {
    // One handle is enough here: the engine is given only this call's id, and a refusal goes
    // through the same mapping as a join, so NotJoined comes out as WRONG_STATE.
    return cx::run_call_export(stack_handle, call, ffi::StackFrameOptions{},
                               [&](StackCall&, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
                                   auto left = call_media::leave(s.engine, id);
                                   if (!left) return fail(join_refusal(left.error()));
                                   return {};
                               });
}
