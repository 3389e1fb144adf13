// Changing the session of a call whose dialog exists: answering the far end's
// own offer (for calls whose descriptions the application writes), the hold
// flags, and the re-offers this stack writes for calls whose media it runs
// (new codec order, ICE restart, new media address).

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/session/agent_calls.h"
#include "engine/session/reoffer.h"
#include "ffi/call/exports.h"
#include "ffi/stack/config.h"
#include "ua/call/record.h"
#include "ua/renegotiate/hold.h"

using brenvo::SocketAddress;
using brenvo::engine::CallMediaError;

namespace {

// Changes a call's session on two kinds of call that must not be mixed. Accepting or rejecting the
// far end's offer is refused for calls listed in stack_media_calls, because the stack answers for
// those. Codec changes, ICE restarts and readdressing go to the session layer, and a call without
// a session there comes back as a wrong state. Each of these wraps the agent in a short-lived
// AgentCalls, and a shared helper turns the outcome into an API error. Hold and resume work on the
// agent directly and check for neither kind.
constexpr std::string_view kStackAnswers =
    "this stack writes the descriptions for this call and has already answered the change the far end offered";
// The counterpart of kStackAnswers, given when a re-offer is asked for and the session layer knows
// no such call.
constexpr std::string_view kNoStackSession =
    "the stack writes no description for this call: it was placed or answered without media_address, so its offers "
    "are the application's";

// Succeeds when the call is not in stack_media_calls and fails when it is. Both answering exports
// run it first, so a call whose media the stack runs gets WRONG_STATE even if the other arguments
// are bad as well.
Result<void, ApiError> not_a_media_call(const stack::Stack& s, std::uint32_t id) {
    if (s.stack_media_calls.count(id) != 0) return fail(ApiError::literal(BRENVO_STATUS_WRONG_STATE, kStackAnswers));
    return {};
}

// Used where an AgentCalls method reports an agent error; re-offers report media errors and go
// through reoffer_outcome instead.
Result<void, ApiError> agent_outcome(const Result<void, session::AgentError>& done) {
    if (!done) return fail(brenvo::status::from_agent_error(done.error()));
    return {};
}

// A re-offer's refusal: the session missing is the application's call, and
// the ICE refusals say what to do instead.
Result<void, ApiError> reoffer_outcome(const Result<void, CallMediaError>& done) {
    if (done) return {};
    const CallMediaError& e = done.error();
    // The handle has already given an id by now, so this error is not reported as an unknown call
    // but as one the stack writes no description for.
    if (e.holds<CallMediaError::NoSuchCall>()) return fail(ApiError::literal(BRENVO_STATUS_WRONG_STATE, kNoStackSession));
    if (e.holds<CallMediaError::NoIce>()) {
        return fail(ApiError::literal(BRENVO_STATUS_WRONG_STATE,
                                      "this call runs no ICE agent to restart: its policy offered none, or the far "
                                      "end answered without it"));
    }
    if (e.holds<CallMediaError::MovesWithIce>()) {
        return fail(ApiError::literal(BRENVO_STATUS_WRONG_STATE,
                                      "this call runs ICE, whose candidates name the old socket: "
                                      "brenvo_call_restart_ice moves it, not a new address"));
    }
    return fail(brenvo::status::from_media_error(e));
}

}  // namespace

// Answers the far end's offer with the application's description. The arguments are read inside
// the body, after the ownership test, so a call of the wrong kind is reported ahead of a missing
// description.
BrenvoStatus brenvo_call_accept_session(BrenvoHandle stack_handle, BrenvoHandle call, const uint8_t* sdp,
                                        size_t sdp_len, uint64_t now_ms) {
    return cx::run_call_export(
        stack_handle, call, ffi::with_now(now_ms),
        [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
            if (auto own = not_a_media_call(s, id); !own) return own;
            auto bytes = brenvo::abi::read_bytes(sdp, sdp_len, "sdp");
            if (!bytes) return fail(std::move(bytes.error()));
            // Absent bytes are not an error for read_bytes, so the requirement has to be enforced
            // here.
            if (!*bytes) {
                return fail(ApiError::literal(BRENVO_STATUS_INVALID_ARGUMENT,
                                              "sdp is required: the far end's change carried an offer, and an offer "
                                              "is answered with a session description (RFC 3264 §5)"));
            }
            session::AgentCalls calls(s.agent);
            // Copies by pointer and length, so a zero byte in the middle does not cut the
            // description short.
            const std::string body(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
            return agent_outcome(calls.accept_session(id, body, *frame.now));
        });
}

// Turns the far end's offer down with a status code chosen by the application. The code is checked
// in the body, after the ownership test.
BrenvoStatus brenvo_call_reject_session(BrenvoHandle stack_handle, BrenvoHandle call, uint32_t status_code,
                                        uint64_t now_ms) {
    return cx::run_call_export(
        stack_handle, call, ffi::with_now(now_ms),
        [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
            if (auto own = not_a_media_call(s, id); !own) return own;
            // The range test must come before the cast to 16 bits below: 66024 would wrap to 488
            // and be passed on as a plausible code.
            if (status_code < 100 || status_code > 699) {
                return fail(cx::refusal(fmt::format("{} is not a SIP status code", status_code)));
            }
            session::AgentCalls calls(s.agent);
            return agent_outcome(calls.reject_session(id, static_cast<std::uint16_t>(status_code), *frame.now));
        });
}

// Reads both hold flags in one go. Either pointer may be null when the caller wants only the other
// flag, and neither is written on failure.
BrenvoStatus brenvo_call_hold_state(BrenvoHandle stack_handle, BrenvoHandle call, uint32_t* out_held_here,
                                    uint32_t* out_held_there) {
    std::pair<std::uint8_t, std::uint8_t> flags{0, 0};
    const BrenvoStatus status = cx::run_call_export(
        stack_handle, call, ffi::StackFrameOptions{},
        [&](StackCall&, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
            flags = brenvo::call::hold_state(s.agent, id);
            // The first value doubles as a marker: 0 and 1 are flags, and anything above means the
            // call has described nothing yet. Without this test such a value would be reported
            // below as held.
            if (flags.first > 1) {
                return fail(ApiError::literal(BRENVO_STATUS_WRONG_STATE,
                                              "the call has described nothing yet, so it is held neither way"));
            }
            return {};
        });
    if (status == BRENVO_STATUS_OK) {
        if (out_held_here != nullptr) *out_held_here = flags.first != 0 ? 1 : 0;
        if (out_held_there != nullptr) *out_held_there = flags.second != 0 ? 1 : 0;
    }
    return status;
}

// Parses the codec list before the stack body runs, so a bad list is refused without touching the
// call. An absent list is refused too and does not mean to keep the present order.
BrenvoStatus brenvo_call_change_codecs(BrenvoHandle stack_handle, BrenvoHandle call, const char* codecs,
                                       size_t codecs_len, uint64_t now_ms) {
    std::vector<std::string> names;
    return cx::run_call_export(
        stack_handle, call, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            auto text = brenvo::abi::read_text(codecs, codecs_len, "codecs");
            if (!text) return fail(std::move(text.error()));
            if (!*text) return fail(cx::refusal("codecs is required and was not given"));
            auto list = stack::parse_codec_list(**text, false);
            if (!list) return fail(std::move(list.error()));
            // Copied into strings owned by this function, because the parsed list ends with this
            // lambda and the names are used in the next one.
            names.assign(list->begin(), list->end());
            return {};
        },
        [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
            session::AgentCalls calls(s.agent);
            return reoffer_outcome(session::change_codecs(s.engine, calls, id, names, *frame.now));
        });
}

// Has no arguments to check, so it goes straight to the body. A call that runs no ICE gets its
// refusal through reoffer_outcome.
BrenvoStatus brenvo_call_restart_ice(BrenvoHandle stack_handle, BrenvoHandle call, uint64_t now_ms) {
    return cx::run_call_export(stack_handle, call, ffi::with_now(now_ms),
                               [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
                                   session::AgentCalls calls(s.agent);
                                   return reoffer_outcome(session::restart_ice(s.engine, calls, id, *frame.now));
                               });
}

// Moves a call's media to a new address. `media_address` must be readable, while `public_address`
// may be left out, and then `advertised` stays empty. A call running ICE is refused and pointed to
// brenvo_call_restart_ice.
BrenvoStatus brenvo_call_media_readdress(BrenvoHandle stack_handle, BrenvoHandle call, const char* media_address,
                                         size_t media_address_len, const char* public_address,
                                         size_t public_address_len, uint64_t now_ms) {
    SocketAddress media;
    std::optional<SocketAddress> advertised;
    return cx::run_call_export(
        stack_handle, call, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            auto read = brenvo::abi::read_address(media_address, media_address_len, "media_address");
            if (!read) return fail(std::move(read.error()));
            media = *read;
            auto text = brenvo::abi::read_text(public_address, public_address_len, "public_address");
            if (!text) return fail(std::move(text.error()));
            if (*text) {
                auto parsed = SocketAddress::parse(**text);
                if (!parsed) {
                    return fail(cx::refusal(fmt::format("public_address is {}, which is not an address and a port",
                                                        brenvo::abi::quote_text(**text))));
                }
                advertised = *parsed;
            }
            return {};
        },
        [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
            session::AgentCalls calls(s.agent);
            return reoffer_outcome(session::readdress(s.engine, calls, id, media, advertised,
                                                      *frame.now));
        });
}

// Differs from brenvo_call_resume only in the flag given to set_hold, so a change to how one
// reports or times its work belongs in both.
BrenvoStatus brenvo_call_hold(BrenvoHandle stack_handle, BrenvoHandle call, uint64_t now_ms) {
    return cx::run_call_export(stack_handle, call, ffi::with_now(now_ms),
                               [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
                                   return cx::agent_result(brenvo::renegotiate::set_hold(s.agent, id, true, *frame.now));
                               });
}

BrenvoStatus brenvo_call_resume(BrenvoHandle stack_handle, BrenvoHandle call, uint64_t now_ms) {
    return cx::run_call_export(stack_handle, call, ffi::with_now(now_ms),
                               [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
                                   return cx::agent_result(
                                       brenvo::renegotiate::set_hold(s.agent, id, false, *frame.now));
                               });
}
