/*
 * Prepares the settings and the bookkeeping for a call whose media this stack runs. Overrides are
 * applied by turning the engine's codec settings into the stack's policy form, letting the stack's
 * rules work on that, and turning the result back. NAT readiness is moved into the media policy
 * before the session is made; the socket is handed over and relays are taken back afterwards. The
 * remaining functions record the call in the stack's own tables.
 */
#include "ffi/call/media_setup.h"

#include "engine/engine.h"
#include "engine/session/lookups.h"
#include "ffi/nat/nat_state.h"
#include "ua/call/record.h"

namespace brenvo::ffi::call_export {
namespace {

namespace session = engine::session;

// The engine's record in the form the call record's readers work on.
stack::MediaPolicy policy_of(const session::CodecConfig& c) {
    stack::MediaPolicy p;
    p.codecs = c.codecs;
    // Unset suites stay unset in the policy, which is different from an empty list.
    if (c.srtp_suites) {
        std::vector<sdp::SrtpSuite> suites;
        // The suites are cast by number, so both SrtpSuite enums must keep the same values in
        // step. The ICE and SRTP casts below rest on the same rule.
        for (srtp::SrtpSuite suite : *c.srtp_suites) suites.push_back(static_cast<sdp::SrtpSuite>(suite));
        p.suites = std::move(suites);
    }
    p.frame_ms = c.frame_ms;
    p.offer_events = c.offer_dtmf;
    p.offer_mux = c.offer_rtcp_mux;
    p.annex_b = c.g729_annex_b;
    p.feedback = c.feedback;
    p.ice = static_cast<stack::IcePolicy>(c.ice);
    p.srtp = static_cast<stack::SrtpPolicy>(c.srtp);
    return p;
}

}  // namespace

Result<std::optional<session::CodecConfig>, ApiError> call_overrides(
    const session::CodecConfig& start, std::optional<session::SrtpMode> floor, const stack::CallMediaToggles& toggles,
    const std::optional<std::vector<std::string>>& codecs) {
    std::optional<stack::SrtpPolicy> account_floor;
    if (floor) account_floor = static_cast<stack::SrtpPolicy>(*floor);
    auto applied = stack::apply_call_overrides(policy_of(start), account_floor, toggles, codecs);
    if (!applied) return fail(std::move(applied.error()));
    // Nothing was overridden: the empty optional tells the caller to go on with `start`, and no
    // config is built.
    if (!*applied) return std::optional<session::CodecConfig>();
    // What the call record does not carry stays as the settings had it.
    session::CodecConfig config = stack::codec_config_of(**applied);
    // policy_of has no place for these two fields, so they would be lost on the way through the
    // policy and back. A new CodecConfig field that policy_of doesn't carry needs a line here too.
    config.sdes_tls_only = start.sdes_tls_only;
    config.offer_rtcp_xr = start.offer_rtcp_xr;
    return std::optional<session::CodecConfig>(std::move(config));
}

std::optional<session::SrtpMode> account_srtp(const stack::Stack& stack, std::uint32_t account) {
    const engine::AccountMedia* media = session::account_overrides(stack.engine, account);
    if (media == nullptr) return std::nullopt;
    return media->srtp;
}

Result<bool, ApiError> take_nat_readiness(stack::Stack& stack, const SocketAddress& media,
                                          session::MediaPolicy& policy) {
    auto ready = nat::check_nat_ready(stack, media);
    // Returns before `policy` is touched, so a caller can keep using it after a refusal.
    if (!ready) return fail(std::move(ready.error()));
    const bool given = ready->public_address.has_value() || ready->relay.has_value();
    // Set before the relay step, because set_media_setup takes the whole policy by move and hands
    // back its replacement; the mapped address travels along inside it.
    if (ready->public_address) policy.mapped = ready->public_address;
    if (ready->relay) policy = session::set_media_setup(std::move(policy), std::move(*ready->relay));
    return given;
}

void hand_over_media_socket(stack::Stack& stack, const SocketAddress& media, Instant now) {
    nat::release_media_socket(stack, media, now);
}

void drain_setup_records(stack::Stack& stack, Instant now) { nat::take_back_relays(stack, now); }

void remember_media_call(stack::Stack& stack, std::uint32_t call) { stack.stack_media_calls.insert(call); }

void remember_call_identity(stack::Stack& stack, std::uint32_t call) {
    // When no identity can be read, an entry stored earlier for this call stays as it is.
    if (auto identity = brenvo::call::identity(stack.agent, call)) {
        stack.call_identities[call] = std::move(identity);
    }
}

}  // namespace brenvo::ffi::call_export
