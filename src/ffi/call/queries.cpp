// Reading a call without changing it: its state, the identity texts of the
// request that created it, its diagnostic record, and a handle to its media.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "diag/decision.h"
#include "engine/call_media/routing.h"
#include "ffi/call/exports.h"
#include "ffi/media/entry.h"
#include "ua/call/caller_info.h"
#include "ua/call/record.h"


namespace {

// Answers questions about one call, each export running a body on the stack and, where arguments
// need it, a check ahead of that body. The identity exports share two steps: find_call_identity
// fetches the kept identity and collect_texts flattens one kind of text into a list. The count is
// that list's size and a text is one entry of it, so a caller asks for the count and then walks
// the indexes below it. The state and the media handle wait in locals until the run reports OK.
// The record's text and the media handle are delivered by a step hung on the frame, which runs
// after the stack is released.
constexpr std::uint32_t kIdentityKinds = 15;

// Accepts 1 to 15 and refuses 0 and anything from 16 up. The bound matches the fifteen cases in
// collect_texts: a new kind needs both the constant raised and a case added, since with the
// constant alone it would fall to the default there and look like a kind with no entries.
Result<void, ApiError> check_which(uint32_t which) {
    if (which == 0 || which > kIdentityKinds) {
        return fail(cx::refusal(fmt::format("{} is not a BRENVO_IDENTITY_TEXT this library names", which)));
    }
    return {};
}

// The texts of one kind, in the order of their list.
std::vector<std::string_view> collect_texts(const brenvo::agent::CallIdentity& identity, uint32_t which) {
    const auto& caller = identity.caller;
    std::vector<std::string_view> out;
    // Verification texts are single values and not lists: one entry when a verification exists and
    // the member is set, otherwise none. Their count is therefore 0 or 1.
    auto verification = [&](auto member) {
        if (caller.verification) {
            const std::optional<std::string>& text = (*caller.verification).*member;
            if (text) out.push_back(*text);
        }
    };
    using V = brenvo::stir::CallerVerification;
    switch (which) {
        case BRENVO_IDENTITY_TEXT_ASSERTED_URI:
            for (const auto& p : caller.asserted) out.push_back(p.uri);
            break;
        case BRENVO_IDENTITY_TEXT_ASSERTED_DISPLAY:
            for (const auto& p : caller.asserted) out.push_back(p.display);
            break;
        case BRENVO_IDENTITY_TEXT_REMOTE_PARTY_URI:
            for (const auto& r : caller.remote_party) out.push_back(r.party.uri);
            break;
        case BRENVO_IDENTITY_TEXT_REMOTE_PARTY_DISPLAY:
            for (const auto& r : caller.remote_party) out.push_back(r.party.display);
            break;
        case BRENVO_IDENTITY_TEXT_DIVERSION_URI:
            for (const auto& d : caller.diversions) out.push_back(d.party.uri);
            break;
        case BRENVO_IDENTITY_TEXT_DIVERSION_DISPLAY:
            for (const auto& d : caller.diversions) out.push_back(d.party.display);
            break;
        case BRENVO_IDENTITY_TEXT_DIVERSION_REASON:
            // A diversion without a reason still takes a place in the list, so index 2 means the
            // same diversion whether its URI, display or reason is asked for.
            for (const auto& d : caller.diversions) out.push_back(d.reason ? std::string_view(*d.reason) : "");
            break;
        case BRENVO_IDENTITY_TEXT_HISTORY_URI:
            for (const auto& h : caller.history) out.push_back(h.party.uri);
            break;
        case BRENVO_IDENTITY_TEXT_HISTORY_INDEX:
            for (const auto& h : caller.history) out.push_back(h.index);
            break;
        case BRENVO_IDENTITY_TEXT_ALERT_INFO:
            for (const auto& a : identity.answering.alert_info) out.push_back(a);
            break;
        case BRENVO_IDENTITY_TEXT_ALERT_NAME:
            for (const auto& a : identity.answering.alert_names) out.push_back(a);
            break;
        case BRENVO_IDENTITY_TEXT_ORIG:
            verification(&V::orig);
            break;
        case BRENVO_IDENTITY_TEXT_ORIGID:
            verification(&V::origid);
            break;
        case BRENVO_IDENTITY_TEXT_CERTIFICATE_URL:
            verification(&V::certificate_url);
            break;
        case BRENVO_IDENTITY_TEXT_DETAIL:
            verification(&V::detail);
            break;
        default:
            break;
    }
    return out;
}

// Frame step 5 on `call`, then the identity kept for it.
Result<std::shared_ptr<const brenvo::agent::CallIdentity>, ApiError> find_call_identity(const stack::Stack& s,
                                                                                       BrenvoHandle call) {
    auto id = cx::decode_in(s.calls, call);
    if (!id) return fail(std::move(id.error()));
    auto kept = s.call_identities.find(*id);
    if (kept == s.call_identities.end() || !kept->second) {
        return fail(ApiError::literal(BRENVO_STATUS_WRONG_STATE,
                                      "this call has no identity read yet: it is a referral, or its request could not "
                                      "be read"));
    }
    return kept->second;
}

}  // namespace

BrenvoStatus brenvo_call_state(BrenvoHandle stack_handle, BrenvoHandle call, uint32_t* out_state) {
    uint32_t state = 0;
    const BrenvoStatus status = cx::run_call_export(
        stack_handle, call, ffi::StackFrameOptions{},
        [&]() -> Result<void, ApiError> {
            if (out_state == nullptr) return fail(ffi::null_argument("out_state"));
            return {};
        },
        [&](StackCall&, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
            // A referral's id comes out of the same handle decoding as a call's, so it gets this
            // far and has to be turned away before the id is used to look up a call state.
            if (s.agent.referrals.count(id) != 0) {
                return fail(ApiError::literal(
                    BRENVO_STATUS_WRONG_STATE,
                    "the handle names a referral, which is a request to place a call rather than a call: take it with "
                    "brenvo_call_accept_transfer or refuse it with brenvo_call_reject_transfer"));
            }
            state = brenvo::call::interface_state(brenvo::call::state(s.agent, id));
            return {};
        });
    if (status == BRENVO_STATUS_OK) *out_state = state;
    return status;
}

// Builds the whole list just to take its size, so the number agrees with what
// brenvo_call_identity_text accepts: a count of 3 means indexes 0, 1 and 2. A count of 0 is a
// success and not a refusal.
BrenvoStatus brenvo_call_identity_count(BrenvoHandle stack_handle, BrenvoHandle call, uint32_t which,
                                        size_t* out_count) {
    return ffi::run_stack_export(
        stack_handle, ffi::StackFrameOptions{},
        [&]() -> Result<void, ApiError> {
            if (out_count == nullptr) return fail(ffi::null_argument("out_count"));
            return check_which(which);
        },
        [&](StackCall& frame) -> Result<void, ApiError> {
            auto identity = find_call_identity(stack::as_stack(*frame.stack), call);
            if (!identity) return fail(std::move(identity.error()));
            *out_count = collect_texts(**identity, which).size();
            return {};
        });
}

// Collects the list afresh on each call and keeps nothing between calls, so the index refers to
// the identity as it is kept at this moment. An unknown kind is refused before the call handle is
// decoded.
BrenvoStatus brenvo_call_identity_text(BrenvoHandle stack_handle, BrenvoHandle call, size_t index, uint32_t which,
                                       char* buffer, size_t capacity, size_t* out_len) {
    return ffi::run_stack_export(
        stack_handle, ffi::StackFrameOptions{}, [&]() -> Result<void, ApiError> { return check_which(which); },
        [&](StackCall& frame) -> Result<void, ApiError> {
            auto identity = find_call_identity(stack::as_stack(*frame.stack), call);
            if (!identity) return fail(std::move(identity.error()));
            const std::vector<std::string_view> texts = collect_texts(**identity, which);
            // With 3 entries, index 3 is the first one refused; with no entries even index 0 is.
            if (index >= texts.size()) {
                return fail(cx::refusal(fmt::format("index {} is past the {} entries there are", index, texts.size())));
            }
            return brenvo::abi::copy_out_text(brenvo::utf8::decode_lossy(texts[index]), buffer, capacity, out_len);
        });
}

// Finds the diagnostic record by the call's Call-ID and renders it while the stack is held. `json`
// is declared outside the body because the after_epilogue step reads it by reference once the body
// has returned.
BrenvoStatus brenvo_call_record_json(BrenvoHandle stack_handle, BrenvoHandle call, char* buffer, size_t capacity,
                                     size_t* out_len) {
    std::string json;
    return cx::run_call_export(
        stack_handle, call, ffi::StackFrameOptions{},
        [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
            auto identity = brenvo::call::identity(s.agent, id);
            if (!identity) {
                return fail(ApiError::literal(BRENVO_STATUS_WRONG_STATE, "this call has no diagnostic identity yet"));
            }
            const auto& call_id = identity->call_id;
            const brenvo::diag::DiagnosticRecord* record = brenvo::diag::find_record(
                s.agent.endpoint.recorder(),
                brenvo::ByteView(reinterpret_cast<const std::uint8_t*>(call_id.data()), call_id.size()));
            // A call that has an identity but no record still succeeds and yields an empty JSON
            // object, so the caller gets something to parse in both cases.
            json = record != nullptr ? brenvo::diag::record_json(*record) : std::string("{}");
            // The caller's buffer is written once the stack is released; its
            // refusals reach the thread's last error only.
            frame.after_epilogue = [&]() { return brenvo::abi::copy_out_text(json, buffer, capacity, out_len); };
            return {};
        });
}

// Gathers what the media handle needs while the stack is held and mints the handle afterwards. The
// entry, the tag and the minted handle are locals of this function, not of the body, because the
// after_epilogue step uses them by reference after the body is gone.
BrenvoStatus brenvo_call_media(BrenvoHandle stack_handle, BrenvoHandle call, BrenvoHandle* out_media) {
    ffi::CallMediaEntry entry;
    std::uint8_t tag = 0;
    BrenvoHandle minted = BRENVO_HANDLE_NONE;
    const BrenvoStatus status = cx::run_call_export(
        stack_handle, call, ffi::StackFrameOptions{},
        [&]() -> Result<void, ApiError> {
            if (out_media == nullptr) return fail(ffi::null_argument("out_media"));
            return {};
        },
        [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
            // The entry keeps a weak reference, so it does not hold the session alive by itself.
            // An expired one here means there is no session to make a handle for.
            entry.media = brenvo::engine::media_session_weak(s.engine, id);
            if (entry.media.expired()) {
                return fail(ApiError::literal(BRENVO_STATUS_WRONG_STATE,
                                              "this call has no media: it was not placed or answered with a media "
                                              "address of its own, or its negotiation has not settled yet"));
            }
            entry.stack = stack_handle;
            entry.clock_origin = s.clock_base;
            entry.device_mode = s.audio != nullptr;  // the stack's audio engine takes the call's frames
            // Copied out now because the minting step runs when the stack is no longer held and
            // should not reach back into it.
            tag = s.lease->tag();
            // The registry's lock is taken after the stack's is released.
            frame.after_epilogue = [&]() -> Result<void, ApiError> {
                auto handle = brenvo::media::mint_call_media(std::move(entry), tag);
                if (!handle) return fail(std::move(handle.error()));
                minted = *handle;
                return {};
            };
            return {};
        });
    if (status == BRENVO_STATUS_OK) *out_media = minted;
    return status;
}
