// Answering and ringing an incoming call: with a description the application
// wrote, or with one this stack writes after negotiating the caller's offer
// and building the call's media (then reached through the brenvo_media_ exports).

#include <optional>

#include "base/bytes.h"
#include "engine/engine.h"
#include "engine/session/agent_calls.h"
#include "engine/session/create.h"
#include "engine/session/lookups.h"
#include "ffi/call/exports.h"
#include "ffi/call/media_setup.h"
#include "ffi/stack/call_config.h"
#include "ua/call/answer.h"
#include "ua/contact.h"

using brenvo::SocketAddress;

namespace {

// Carries out an application's answer or ring request by one of two routes. A description written
// by the application goes straight to the call layer through brenvo::call::answer or ring. The
// media exports call the session functions instead, and every such path ends in settle. Exports
// that give cx::run_call_export two closures read their arguments in the first and leave the
// results in locals captured by reference, so the second depends on the first having succeeded.
// The session policy is put together on a local copy and takes effect only when it is passed to a
// session call.
Result<std::optional<brenvo::SharedBytes>, ApiError> read_description(const uint8_t* sdp, size_t sdp_len) {
    auto bytes = brenvo::abi::read_bytes(sdp, sdp_len, "sdp");
    if (!bytes) return fail(std::move(bytes.error()));
    // Giving no description is a success holding an empty optional, not an error, so each caller
    // decides what it means: brenvo_call_answer refuses it, while brenvo_call_ring goes on without
    // one.
    if (!*bytes) return std::optional<brenvo::SharedBytes>();
    return std::optional<brenvo::SharedBytes>(brenvo::SharedBytes(**bytes));
}

// What the call's session starts from: the pending media of its offer, or the
// stack's defaults when the engine keeps none for it.
session::MediaPolicy pending_policy(const stack::Stack& s, std::uint32_t id) {
    // Stack-wide values go in first and the two lookups then replace them. Pending settings
    // replace the settings as a whole, so the stall_timeout and held_audio set here last only when
    // pending_call_media returns nothing. The codec config is looked up separately and can come
    // from the call even when the settings do not.
    session::MediaPolicy policy;
    policy.settings.stall_timeout = s.engine.settings.stall_interval;
    policy.settings.held_audio = s.engine.settings.held_audio;
    policy.config = s.engine.default_media;
    if (auto settings = session::pending_call_media(s.engine, id)) policy.settings = *settings;
    if (auto it = s.engine.media_sessions.calls.find(id); it != s.engine.media_sessions.calls.end()) {
        policy.config = it->second.codec_config;
    }
    return policy;
}

// Consulted by brenvo_call_answer_media to decide whether NAT readiness is to be taken for a call
// that came without an offer.
bool has_pending_media(const stack::Stack& s, std::uint32_t id) {
    return s.engine.media_sessions.calls.count(id) != 0;
}

// The end of every answer with this stack's media; `socket` is the media
// socket whose NAT readiness the answer took.
Result<void, ApiError> settle(stack::Stack& s, std::uint32_t id, const Result<void, brenvo::engine::CallMediaError>& made,
                              const std::optional<SocketAddress>& socket, brenvo::Instant now) {
    // Drained before the outcome is looked at, so the records of a failed setup are drained as
    // well. After a failure the media socket is not handed over and the call is not remembered as
    // a media call.
    cx::drain_setup_records(s, now);
    if (!made) return fail(brenvo::status::from_media_error(made.error()));
    if (socket) cx::hand_over_media_socket(s, *socket, now);
    cx::remember_media_call(s, id);
    return {};
}

// Carries the checked config from the reading closure to the stack closure, which works from these
// values and does not go back to the application's struct.
struct AnswerConfig {
    SocketAddress media;
    stack::CallMediaToggles toggles;
    std::optional<std::vector<std::string>> codecs;
    std::optional<SocketAddress> text_address;
    bool focus = false;
};

Result<AnswerConfig, ApiError> read_answer_config(const brenvo_call_config_t* config) {
    auto read = stack::read_call_config(config);
    if (!read) return fail(std::move(read.error()));
    const brenvo_call_config_t& c = *read;
    // Members that belong to placing a call are refused before any other member is read. From here
    // the first refusal wins, and since the result is built in a local, a caller never receives a
    // half-filled config.
    if (auto refused = stack::refuse_members_of_placing(c); !refused) return fail(std::move(refused.error()));
    AnswerConfig out;
    auto media = brenvo::abi::read_address(c.media_address, c.media_address_len, "media_address");
    if (!media) return fail(std::move(media.error()));
    out.media = *media;
    auto toggles = stack::read_media_toggles(c);
    if (!toggles) return fail(std::move(toggles.error()));
    out.toggles = *toggles;
    auto codecs = stack::read_call_codecs(c);
    if (!codecs) return fail(std::move(codecs.error()));
    out.codecs = std::move(*codecs);
    auto text = stack::read_text_address(c, true);
    if (!text) return fail(std::move(text.error()));
    out.text_address = *text;
    auto focus = stack::read_focus(c.focus);
    if (!focus) return fail(std::move(focus.error()));
    out.focus = *focus;
    return out;
}

// The body brenvo_call_answer_with and brenvo_call_ring_media share.
BrenvoStatus answer_with_config(BrenvoHandle stack_handle, BrenvoHandle call, const brenvo_call_config_t* config,
                                uint64_t now_ms, bool answering) {
    // Declared outside both closures because the first fills it and the second uses it.
    AnswerConfig a;
    return cx::run_call_export(
        stack_handle, call, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            auto read = read_answer_config(config);
            if (!read) return fail(std::move(read.error()));
            a = std::move(*read);
            return {};
        },
        [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
            session::MediaPolicy policy = pending_policy(s, id);
            // Stays empty when no account is found for the call; call_overrides then gets no SRTP
            // mode from an account.
            std::optional<session::SrtpMode> floor;
            if (auto account = brenvo::call::account_of(s.agent, id)) floor = cx::account_srtp(s, *account);
            // The result has two layers: the outer one is a refusal, the inner optional holds a
            // codec config only when the overrides produced one. That is why it is dereferenced
            // twice further down.
            auto overridden = cx::call_overrides(policy.config, floor, a.toggles, a.codecs);
            if (!overridden) return fail(std::move(overridden.error()));
            // Only a request for focus acts here. A false value leaves a mark set earlier as it
            // was.
            if (a.focus) {
                if (auto marked = brenvo::call::set_focus(s.agent, id, true); !marked) {
                    return fail(brenvo::status::from_agent_error(marked.error()));
                }
            }
            std::optional<SocketAddress> socket;
            bool nat_given = false;
            // Ringing takes NAT readiness every time, answering only when the caller sent no
            // offer. For an answer to an offer, socket stays empty and settle therefore hands no
            // media socket over.
            if (!answering || !brenvo::call::has_offer(s.agent, id)) {
                auto taken = cx::take_nat_readiness(s, a.media, policy);
                if (!taken) return fail(std::move(taken.error()));
                nat_given = *taken;
                socket = a.media;
            }
            session::AgentCalls calls(s.agent);
            const brenvo::Instant now = *frame.now;
            // Any one of the three sends the policy along. With no overrides, no text address and
            // nat_given false, the prepare_ variant runs without it; a text address alone is
            // enough to choose answer_offer or ring_media, with the codec config still the one
            // from pending_policy.
            const bool configured = *overridden || a.text_address || nat_given;
            // Both policy members must be in place before the policy is moved into the session
            // call below.
            if (*overridden) policy.config = **overridden;
            policy.text_address = a.text_address;
            Result<void, brenvo::engine::CallMediaError> made{};
            if (answering) {
                made = configured ? session::answer_offer(s.engine, calls, id, a.media, std::move(policy), now)
                                  : session::prepare_answer(s.engine, calls, id, a.media, now);
            } else {
                made = configured ? session::ring_media(s.engine, calls, id, a.media, std::move(policy), now)
                                  : session::prepare_ring_media(s.engine, calls, id, a.media, now);
            }
            return settle(s, id, made, socket, now);
        });
}

}  // namespace

BrenvoStatus brenvo_call_answer(BrenvoHandle stack_handle, BrenvoHandle call, const uint8_t* sdp, size_t sdp_len,
                                uint64_t now_ms) {
    return cx::run_call_export(
        stack_handle, call, ffi::with_now(now_ms),
        [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
            auto description = read_description(sdp, sdp_len);
            if (!description) return fail(std::move(description.error()));
            // Unlike ringing, answering cannot go on without a description, so the optional is
            // checked before it is dereferenced and moved out.
            if (!*description) {
                return fail(ApiError::literal(BRENVO_STATUS_INVALID_ARGUMENT,
                                              "answering a call needs a session description"));
            }
            return cx::agent_result(brenvo::call::answer(s.agent, id, std::move(**description), *frame.now));
        });
}

BrenvoStatus brenvo_call_ring(BrenvoHandle stack_handle, BrenvoHandle call, const uint8_t* sdp, size_t sdp_len,
                              uint64_t now_ms) {
    return cx::run_call_export(
        stack_handle, call, ffi::with_now(now_ms),
        [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
            auto description = read_description(sdp, sdp_len);
            if (!description) return fail(std::move(description.error()));
            // Ringing without a description passes empty bytes to the call layer.
            return cx::agent_result(
                brenvo::call::ring(s.agent, id, description->value_or(brenvo::SharedBytes{}), *frame.now));
        });
}

BrenvoStatus brenvo_call_answer_media(BrenvoHandle stack_handle, BrenvoHandle call, const char* media_address,
                                      size_t media_address_len, uint64_t now_ms) {
    SocketAddress media;
    return cx::run_call_export(
        stack_handle, call, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            auto read = brenvo::abi::read_address(media_address, media_address_len, "media_address");
            if (!read) return fail(std::move(read.error()));
            media = *read;
            return {};
        },
        [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
            session::AgentCalls calls(s.agent);
            // NAT readiness is taken only for a call without an offer that has pending media.
            // Other calls go to prepare_answer at the end, with no socket for settle to hand over.
            if (!brenvo::call::has_offer(s.agent, id) && has_pending_media(s, id)) {
                session::MediaPolicy policy = pending_policy(s, id);
                auto taken = cx::take_nat_readiness(s, media, policy);
                if (!taken) return fail(std::move(taken.error()));
                // A true result means the policy has to go along, so answer_offer is used. On
                // false the local policy is dropped and prepare_answer runs, but the media address
                // still reaches settle and the socket is handed over either way.
                if (*taken) {
                    return settle(s, id, session::answer_offer(s.engine, calls, id, media, std::move(policy), *frame.now),
                                  media, *frame.now);
                }
                return settle(s, id, session::prepare_answer(s.engine, calls, id, media, *frame.now), media, *frame.now);
            }
            return settle(s, id, session::prepare_answer(s.engine, calls, id, media, *frame.now), std::nullopt,
                          *frame.now);
        });
}

BrenvoStatus brenvo_call_answer_with(BrenvoHandle stack_handle, BrenvoHandle call, const brenvo_call_config_t* config,
                                     uint64_t now_ms) {
    return answer_with_config(stack_handle, call, config, now_ms, true);
}

BrenvoStatus brenvo_call_ring_media(BrenvoHandle stack_handle, BrenvoHandle call, const brenvo_call_config_t* config,
                                    uint64_t now_ms) {
    return answer_with_config(stack_handle, call, config, now_ms, false);
}
