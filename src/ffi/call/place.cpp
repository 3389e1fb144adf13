// brenvo_call_place: the call record checked member by member before the
// stack, then the account, the call logic's request, and either the call logic
// alone (the application's offer) or the media session first (this stack's
// offer and media). The call table's room is checked before anything is
// placed, so a full table refuses with nothing left behind.

#include <optional>

#include "engine/engine.h"
#include "engine/session/agent_calls.h"
#include "engine/session/create.h"
#include "ffi/call/exports.h"
#include "ffi/call/media_setup.h"
#include "ffi/call/options.h"
#include "ffi/stack/call_config.h"
#include "ua/call/place.h"


// Places an outgoing call in two stages that share the locals declared at the top: the first
// lambda reads the config into them, the second uses them on the stack. Whether a media address
// was given decides the path. Without one, the agent places the call straight from the request;
// with one, the session layer gets the request through AgentCalls and creates the call with its
// media. Both paths yield a call id, whose identity is remembered and for which a handle is
// minted. The handle reaches out_call only when the whole run reports OK.
BrenvoStatus brenvo_call_place(BrenvoHandle stack_handle, BrenvoHandle account, const brenvo_call_config_t* config,
                               BrenvoHandle* out_call, uint64_t now_ms) {
    brenvo_call_config_t c{};
    std::optional<brenvo::SocketAddress> media;
    stack::CallMediaToggles toggles;
    std::optional<std::vector<std::string>> codecs;
    std::optional<brenvo::SocketAddress> text_address;
    BrenvoHandle placed = BRENVO_HANDLE_NONE;

    const BrenvoStatus status = ffi::run_stack_export(
        stack_handle, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            if (out_call == nullptr) return fail(ffi::null_argument("out_call"));
            auto read = stack::read_call_config(config);
            if (!read) return fail(std::move(read.error()));
            c = *read;
            auto address = stack::read_media_address(c);
            if (!address) return fail(std::move(address.error()));
            media = *address;
            auto t = stack::read_media_toggles(c);
            if (!t) return fail(std::move(t.error()));
            toggles = *t;
            auto names = stack::read_call_codecs(c);
            if (!names) return fail(std::move(names.error()));
            codecs = std::move(*names);
            // Takes whether a media address was given, so `media` has to be set before this step.
            auto text = stack::read_text_address(c, media.has_value());
            if (!text) return fail(std::move(text.error()));
            text_address = *text;
            // Only the outcome matters here and the value read is dropped: a focus that cannot be
            // read is refused before the account is decoded or anything is placed.
            if (auto focus = stack::read_focus(c.focus); !focus) return fail(std::move(focus.error()));
            return {};
        },
        [&](StackCall& frame) -> Result<void, ApiError> {
            stack::Stack& s = stack::as_stack(*frame.stack);
            auto account_id = cx::decode_in(s.accounts, account);
            if (!account_id) return fail(std::move(account_id.error()));
            // The last argument is true when no media address was given, that is, when the offer
            // is the application's own.
            auto request = cx::read_place_request(s, c, true, !media.has_value());
            if (!request) return fail(std::move(request.error()));
            if (!s.calls.has_room()) return fail(handle::exhausted(handle::kNoRoomForCall));
            const brenvo::Instant now = *frame.now;

            std::uint32_t id = 0;
            if (!media) {
                auto call = brenvo::call::place(s.agent, *account_id, *request, now);
                if (!call) return fail(brenvo::status::from_agent_error(call.error()));
                id = *call;
            } else {
                // The account's settings are the base for the call's toggles and codec list. If
                // `overridden` then holds an empty optional, the call changes nothing and these
                // settings stand.
                const session::CodecConfig settings = brenvo::engine::account_media_settings(s.engine, *account_id);
                auto overridden = cx::call_overrides(settings, cx::account_srtp(s, *account_id), toggles, codecs);
                if (!overridden) return fail(std::move(overridden.error()));
                session::MediaPolicy policy;
                auto nat_given = cx::take_nat_readiness(s, *media, policy);
                if (!nat_given) return fail(std::move(nat_given.error()));
                session::AgentCalls calls(s.agent);
                calls.place_request = std::move(*request);
                // A placeholder failure, since the result needs a value to start with; both
                // branches below assign `made`.
                brenvo::Result<std::uint32_t, brenvo::engine::CallMediaError> made = fail(
                    brenvo::engine::CallMediaError{brenvo::engine::CallMediaError::NoSuchCall{}});
                // The short path is for a call with no codec override, text address or NAT
                // readiness. Any one of them selects the policy path: a call with just a text
                // address gets the account's settings as policy.config, plus that address.
                if (!*overridden && !text_address && !*nat_given) {
                    made = session::prepare_outgoing(s.engine, calls, *account_id, brenvo::CallOptions{}, *media, now);
                } else {
                    policy.settings.stall_timeout = s.engine.settings.stall_interval;
                    policy.settings.held_audio = s.engine.settings.held_audio;
                    policy.config = *overridden ? **overridden : settings;
                    policy.text_address = text_address;
                    made = session::create_outgoing(s.engine, calls, *account_id, brenvo::CallOptions{}, *media,
                                                    std::move(policy), now);
                }
                // Runs before `made` is tested, so a setup that failed has its records drained
                // too.
                cx::drain_setup_records(s, now);
                if (!made) return fail(brenvo::status::from_media_error(made.error()));
                id = *made;
                // Reached only once the call exists, so a failed setup hands over no socket and is
                // not remembered as a media call.
                cx::hand_over_media_socket(s, *media, now);
                cx::remember_media_call(s, id);
            }
            cx::remember_call_identity(s, id);
            auto minted = s.calls.find_or_mint(id);
            if (!minted) return fail(handle::exhausted(handle::kNoRoomForCall));
            placed = *minted;
            return {};
        });
    if (status == BRENVO_STATUS_OK) *out_call = placed;
    return status;
}
