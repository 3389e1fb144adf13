// Transfers through the C interface: this end transferring a call (blind, to
// one of its own calls, or after a consultation leg), and this end answering
// a transfer the far end asked for, inside a call or as a referral outside any
// dialog. A referral is named by a call-kind handle; once its REFER has been
// answered the handle is retired so it reads as gone.
//
// Every export that mints a call handle checks the call table's room before the
// work, so a full table refuses with nothing placed.

#include <optional>

#include "engine/engine.h"
#include "engine/session/agent_calls.h"
#include "engine/session/create.h"
#include "ffi/call/exports.h"
#include "ffi/call/media_setup.h"
#include "ffi/call/options.h"
#include "ffi/stack/call_config.h"
#include "ua/call/record.h"
#include "ua/transfer/accept.h"
#include "ua/transfer/send.h"

namespace transfer = brenvo::transfer;

namespace {

// Each export hands cx::run_call_export the work to do on a decoded call id, and that work goes on
// to a transfer function or, for a transferred call with media, a session function. The two
// exports that give back a handle read the caller's record in a separate callback first and keep
// it in locals for the work; the caller's output is written only when the status is OK. Answering
// a referral adds a step: its waiting is noted before the answer, and its handle is released
// afterwards if it waits no more.
constexpr std::string_view kConsultMedia =
    "media_address is set and this build cannot manage the media of a consultation leg; place it with sdp and run "
    "its audio in the application";
constexpr std::string_view kTargetNotRead =
    "target is not read here: brenvo_call_accept_transfer places the call the far end already named when it asked "
    "for the transfer, and a target of the caller's own would be a second one contradicting it";
constexpr std::string_view kFocusNotRead =
    "focus is not read here: a transferred call is placed to the target the far end named, and a focus says so on a "
    "call it places itself";
constexpr std::string_view kReferralPlaces =
    "a referral asks this end to place the call it names: take it with brenvo_call_accept_transfer";

// A referral that waited before the answer and waits no more has its handle retired.
void retire_answered_referral(stack::Stack& s, std::uint32_t id, bool was_waiting) {
    // Both tests are needed. An id that was not a waiting referral beforehand keeps its handle
    // after the answer, and a referral still waiting after a failed answer keeps its handle so the
    // caller can try again.
    if (!was_waiting || transfer::referral_of(s.agent, id)) return;
    if (auto live = s.calls.find(id)) (void)s.calls.release(*live);
}

// The media members of a call record this stack runs the media of.
struct MediaChoice {
    // Decides who describes the call: empty means the application brings its own sdp, set means
    // the session layer runs the media on this address.
    std::optional<brenvo::SocketAddress> media;
    stack::CallMediaToggles toggles;
    std::optional<std::vector<std::string>> codecs;
    std::optional<brenvo::SocketAddress> text_address;
};

// Needs no stack, so it can run before the work. It stops at the first member that fails: a record
// with bad toggles and bad codecs reports only the toggles.
Result<MediaChoice, ApiError> read_media_choice(const brenvo_call_config_t& c) {
    MediaChoice out;
    auto address = stack::read_media_address(c);
    if (!address) return fail(std::move(address.error()));
    out.media = *address;
    auto toggles = stack::read_media_toggles(c);
    if (!toggles) return fail(std::move(toggles.error()));
    out.toggles = *toggles;
    auto names = stack::read_call_codecs(c);
    if (!names) return fail(std::move(names.error()));
    out.codecs = std::move(*names);
    // The reader is told whether media_address was set, so the address has to be read before this.
    auto text = stack::read_text_address(c, out.media.has_value());
    if (!text) return fail(std::move(text.error()));
    out.text_address = *text;
    return out;
}

// The transferred call placed with this stack's offer and media.
Result<std::uint32_t, ApiError> accept_with_media(StackCall& frame, stack::Stack& s, std::uint32_t id,
                                                  const MediaChoice& m, brenvo::agent::PlaceRequest options) {
    const brenvo::Instant now = *frame.now;
    const std::optional<std::uint32_t> account = brenvo::call::account_of(s.agent, id);
    // A call tied to no account falls back to the engine's default media, and below has no SRTP
    // floor.
    const session::CodecConfig settings =
        account ? brenvo::engine::account_media_settings(s.engine, *account) : s.engine.default_media;
    const std::optional<session::SrtpMode> floor = account ? cx::account_srtp(s, *account) : std::nullopt;
    // Two layers: the result carries a refusal, and the optional inside it is empty when the call
    // overrides nothing, in which case the settings read above apply as they stand.
    auto overridden = cx::call_overrides(settings, floor, m.toggles, m.codecs);
    if (!overridden) return fail(std::move(overridden.error()));
    session::MediaPolicy policy;
    // Must come before the choice of path below, which depends on its answer, and it can refuse
    // while nothing has been placed yet.
    auto nat_given = cx::take_nat_readiness(s, *m.media, policy);
    if (!nat_given) return fail(std::move(nat_given.error()));
    session::AgentCalls calls(s.agent);
    // The session functions below are given empty CallOptions, so the caller's destination,
    // forking choice and headers travel only through this member.
    calls.place_request = std::move(options);
    brenvo::Result<std::uint32_t, brenvo::engine::CallMediaError> made =
        fail(brenvo::engine::CallMediaError{brenvo::engine::CallMediaError::NoSuchCall{}});
    // The short path is for a call that adds nothing to its account: no overrides, no text address
    // and no NAT readiness given. If call_overrides hands back a config, for instance, the call
    // goes through create_transferred with a full policy instead.
    if (!*overridden && !m.text_address && account && !*nat_given) {
        made = session::prepare_transferred(s.engine, calls, id, brenvo::CallOptions{}, *m.media, now);
    } else {
        policy.settings.stall_timeout = s.engine.settings.stall_interval;
        policy.settings.held_audio = s.engine.settings.held_audio;
        policy.config = *overridden ? **overridden : settings;
        policy.text_address = m.text_address;
        made = session::create_transferred(s.engine, calls, id, brenvo::CallOptions{}, *m.media, std::move(policy),
                                           now);
    }
    // Runs before the result is looked at, so records left by a failed setup are drained too.
    cx::drain_setup_records(s, now);
    if (!made) return fail(brenvo::status::from_media_error(made.error()));
    cx::hand_over_media_socket(s, *m.media, now);
    cx::remember_media_call(s, *made);
    return *made;
}

}  // namespace

// The target text is read inside the work, so an unusable call handle is reported ahead of a bad
// target.
BrenvoStatus brenvo_call_transfer(BrenvoHandle stack_handle, BrenvoHandle call, const char* target, size_t target_len,
                                  uint64_t now_ms) {
    return cx::run_call_export(stack_handle, call, ffi::with_now(now_ms),
                               [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
                                   auto uri = cx::read_uri(target, target_len, "target");
                                   if (!uri) return fail(std::move(uri.error()));
                                   return cx::agent_result(transfer::refer_blind(s.agent, id, *uri, *frame.now));
                               });
}

BrenvoStatus brenvo_call_transfer_to(BrenvoHandle stack_handle, BrenvoHandle call, BrenvoHandle other,
                                     uint64_t now_ms) {
    return cx::run_call_export(stack_handle, call, ffi::with_now(now_ms),
                               [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
                                   // Decoded against this stack's own table, which is why it
                                   // happens inside the work and why both calls have to belong to
                                   // the same stack.
                                   auto replaced = cx::decode_in(s.calls, other);
                                   if (!replaced) return fail(std::move(replaced.error()));
                                   return cx::agent_result(
                                       transfer::refer_attended(s.agent, id, *replaced, *frame.now));
                               });
}

BrenvoStatus brenvo_call_consult(BrenvoHandle stack_handle, BrenvoHandle call, const brenvo_call_config_t* config,
                                 BrenvoHandle* out_consultation, uint64_t now_ms) {
    // Filled by the argument check and read again by the work. It is a shallow copy, so the
    // headers it points to must stay valid until the export returns.
    brenvo_call_config_t c{};
    BrenvoHandle leg = BRENVO_HANDLE_NONE;
    const BrenvoStatus status = cx::run_call_export(
        stack_handle, call, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            // Tested first, because the write after the frame relies on an OK status implying a
            // non-null pointer.
            if (out_consultation == nullptr) return fail(ffi::null_argument("out_consultation"));
            auto read = stack::read_call_config(config);
            if (!read) return fail(std::move(read.error()));
            c = *read;
            auto media = stack::read_media_address(c);
            if (!media) return fail(std::move(media.error()));
            if (*media) return fail(ApiError::literal(BRENVO_STATUS_NOT_SUPPORTED, kConsultMedia));
            // Tested as for any placed call, though a leg the application describes uses none of them.
            if (auto t = stack::read_media_toggles(c); !t) return fail(std::move(t.error()));
            if (auto names = stack::read_call_codecs(c); !names) return fail(std::move(names.error()));
            if (auto text = stack::read_text_address(c, false); !text) return fail(std::move(text.error()));
            if (auto focus = stack::read_focus(c.focus); !focus) return fail(std::move(focus.error()));
            return {};
        },
        [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
            auto options = cx::read_place_request(s, c, true, true);
            if (!options) return fail(std::move(options.error()));
            // Asked last before placing, while there is still nothing to undo: after consult the
            // leg exists and needs a handle.
            if (!s.calls.has_room()) return fail(handle::exhausted(handle::kNoRoomForCall));
            auto placed = transfer::consult(s.agent, id, *options, *frame.now);
            if (!placed) return fail(brenvo::status::from_agent_error(placed.error()));
            cx::remember_call_identity(s, *placed);
            auto minted = s.calls.find_or_mint(*placed);
            if (!minted) return fail(handle::exhausted(handle::kNoRoomForCall));
            leg = *minted;
            return {};
        });
    if (status == BRENVO_STATUS_OK) *out_consultation = leg;
    return status;
}

// Takes the transfer by placing the new call. Without media_address the application's sdp is the
// offer and transfer::accept places it; with one, accept_with_media does. Both give an agent id,
// which is then turned into the handle returned.
BrenvoStatus brenvo_call_accept_transfer(BrenvoHandle stack_handle, BrenvoHandle call,
                                         const brenvo_call_config_t* config, BrenvoHandle* out_placed,
                                         uint64_t now_ms) {
    brenvo_call_config_t c{};
    MediaChoice m;
    BrenvoHandle placed = BRENVO_HANDLE_NONE;
    const BrenvoStatus status = cx::run_call_export(
        stack_handle, call, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            if (out_placed == nullptr) return fail(ffi::null_argument("out_placed"));
            auto read = stack::read_call_config(config);
            if (!read) return fail(std::move(read.error()));
            c = *read;
            if (c.target_len != 0) return fail(ApiError::literal(BRENVO_STATUS_INVALID_ARGUMENT, kTargetNotRead));
            auto media = read_media_choice(c);
            if (!media) return fail(std::move(media.error()));
            m = std::move(*media);
            auto focus = stack::read_focus(c.focus);
            if (!focus) return fail(std::move(focus.error()));
            if (*focus) return fail(ApiError::literal(BRENVO_STATUS_INVALID_ARGUMENT, kFocusNotRead));
            return {};
        },
        [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
            // Has to be asked before the work, since accepting can end the waiting, and asking
            // only afterwards would not tell a taken referral from an ordinary call.
            const bool was_waiting = transfer::referral_of(s.agent, id);
            // Wrapped in a lambda so that its many early returns all come back to one place, where
            // the referral's handle is dealt with.
            auto work = [&]() -> Result<void, ApiError> {
                // A placed call's options, without its target, redirects and focus: the REFER names the target.
                brenvo::agent::PlaceRequest options;
                auto destination = stack::read_destination(
                    c, [&](std::uint32_t transport) { return s.transports.count(transport) != 0; });
                if (!destination) return fail(std::move(destination.error()));
                if (*destination) {
                    options.destination =
                        brenvo::agent::ExplicitDestination{(*destination)->transport, (*destination)->address};
                }
                options.keep_all_forks = c.keep_all_forks != 0;
                auto headers = cx::read_call_headers(s, c.headers, c.headers_len, true);
                if (!headers) return fail(std::move(headers.error()));
                options.headers = std::move(*headers);
                if (!s.calls.has_room()) return fail(handle::exhausted(handle::kNoRoomForCall));

                std::uint32_t made = 0;
                if (!m.media) {
                    auto sdp = stack::read_sdp_argument(c);
                    if (!sdp) return fail(std::move(sdp.error()));
                    // Three outcomes are told apart: an sdp that cannot be read fails above, a
                    // missing one is refused here, and one that is present is moved into the
                    // accept.
                    if (!*sdp) return fail(ApiError::literal(BRENVO_STATUS_INVALID_ARGUMENT, cx::kOfferRequired));
                    auto accepted = transfer::accept(s.agent, id, std::move(**sdp), options, *frame.now);
                    if (!accepted) return fail(brenvo::status::from_agent_error(accepted.error()));
                    made = *accepted;
                } else {
                    auto accepted = accept_with_media(frame, s, id, m, std::move(options));
                    if (!accepted) return fail(std::move(accepted.error()));
                    made = *accepted;
                }
                cx::remember_call_identity(s, made);
                auto minted = s.calls.find_or_mint(made);
                if (!minted) return fail(handle::exhausted(handle::kNoRoomForCall));
                placed = *minted;
                return {};
            };
            auto done = work();
            // Runs on returned success and failure alike. A refusal such as a missing sdp comes
            // before any answer, so the referral still waits, its handle survives and the export
            // can be called again.
            retire_answered_referral(s, id, was_waiting);
            return done;
        });
    if (status == BRENVO_STATUS_OK) *out_placed = placed;
    return status;
}

// For a call the application has already placed by itself: both handles exist beforehand, so
// nothing is minted and no room is checked.
BrenvoStatus brenvo_call_accept_transfer_placed(BrenvoHandle stack_handle, BrenvoHandle call, BrenvoHandle placed,
                                                uint64_t now_ms) {
    return cx::run_call_export(stack_handle, call, ffi::with_now(now_ms),
                               [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
                                   auto own = cx::decode_in(s.calls, placed);
                                   if (!own) return fail(std::move(own.error()));
                                   // Tested after the placed handle is decoded, so a bad handle is
                                   // reported first. The referral is left unanswered and keeps its
                                   // handle.
                                   if (transfer::referral_of(s.agent, id)) {
                                       return fail(ApiError::literal(BRENVO_STATUS_WRONG_STATE, kReferralPlaces));
                                   }
                                   return cx::agent_result(transfer::accept_placed(s.agent, id, *own, *frame.now));
                               });
}

BrenvoStatus brenvo_call_reject_transfer(BrenvoHandle stack_handle, BrenvoHandle call, uint32_t status_code,
                                         uint64_t now_ms) {
    return cx::run_call_export(
        stack_handle, call, ffi::with_now(now_ms),
        [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
            // Two tests give two messages: 99 and 700 are no status codes at all, while 180 and
            // 202 are real codes that do not refuse. 302, 486 and 603 pass both.
            if (status_code < 100 || status_code > 699) {
                return fail(cx::refusal(fmt::format("{} is not a SIP status code", status_code)));
            }
            if (status_code < 300) {
                return fail(cx::refusal(
                    fmt::format("{} does not refuse anything: a refusal is 300 to 699", status_code)));
            }
            const bool was_waiting = transfer::referral_of(s.agent, id);
            auto done = transfer::reject(s.agent, id, static_cast<brenvo::agent::StatusCode>(status_code), *frame.now);
            retire_answered_referral(s, id, was_waiting);
            return cx::agent_result(done);
        });
}
