/*
 * Builds the local session description for a call, hands its text to the call layer and stores
 * what was agreed in the engine's per-call CallSession. Outgoing calls and accepted transfers
 * share create_offering, while answering and ringing with media share write_answer and
 * record_answer. A PathSlot carries the relay through each flow: setup_ice turns it into an ICE
 * agent or a pending release, start_call_path consumes that once signalling has succeeded, and
 * return_relays hands back what is left when the flow ends. Session records are therefore written
 * after the call layer accepts the description, and sync_setup_record copies the address and ICE
 * credentials into engine.setup_records.
 */
#include "engine/session/create.h"

#include <algorithm>

#include "base/ascii.h"
#include "core/sdp/write.h"
#include "dtls/handshake/certificate.h"
#include "engine/engine.h"
#include "engine/session/answer.h"
#include "engine/session/apply.h"
#include "engine/session/certificate.h"
#include "engine/session/queues.h"
#include "nat/ice/agent.h"
#include "nat/ice/sdp.h"

namespace brenvo::engine::session {
namespace {


CallMediaError signalling(AgentError e) { return CallMediaError{CallMediaError::Signalling{std::move(e)}}; }
CallMediaError ice_error(ice::IceError e) { return CallMediaError{CallMediaError::Ice{e}}; }

// Packs the first eight bytes of a newly drawn identifier with the first byte highest, so bytes 01
// 02 03 04 05 06 07 08 give 0x0102030405060708. Each call advances the generator.
std::uint64_t tie_breaker(endpoint::IdentifierGenerator& g) {
    const endpoint::Identifier id = endpoint::next_identifier(g);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | id[static_cast<std::size_t>(i)];
    return v;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Takes just the stall timeout and held-audio choice from the engine; other MediaSettings fields
// keep their defaults.
MediaSettings engine_media_settings(const Engine& engine) {
    MediaSettings s;
    s.stall_timeout = engine.settings.stall_interval;
    s.held_audio = engine.settings.held_audio;
    return s;
}

// The address descriptions carry: the STUN mapping, else what the relay's
// allocation saw of this socket; the policy's rtcp-mux wish goes on with either.
std::optional<SocketAddress> advertised_address(MediaPolicy& policy) {
    // A mapped address in the policy wins. The relay's view is a fallback, and a client in the
    // Closed state is not asked.
    std::optional<SocketAddress> chosen = policy.mapped;
    if (!chosen && policy.relay && policy.relay->client.state != turn::TurnState::Closed) {
        chosen = policy.relay->client.mapped_address;
    }
    // This changes the caller's policy, so the function has to run before policy.config is used to
    // write a description.
    if (chosen) policy.config.offer_rtcp_mux = true;
    return chosen;
}

std::uint8_t relay_transport(const turn::TurnClient& client) {
    switch (client.settings.transport) {
        case turn::TurnTransport::Udp: return 0;
        case turn::TurnTransport::Tcp: return 1;
        case turn::TurnTransport::Tls: return 2;
    }
    // Reached only if the setting holds a value outside the three enumerators; it then counts as
    // UDP.
    return 0;
}

// Sections with port 0 are disabled in SDP and do not count: an offer whose one secure section has
// port 0 is treated as not secure.
bool secure_offer(const sdp::SessionDescription& offer) {
    return std::ranges::any_of(offer.media,
                               [](const sdp::MediaDescription& m) { return m.port != 0 && is_secure_profile(m.proto); });
}

// Answering's two 488 refusals of an offer this end will not take.
Result<void, CallMediaError> srtp_gate(CallOperations& calls, std::uint32_t call_id, const CodecConfig& config,
                                       const sdp::SessionDescription& offer, Instant now) {
    // The demand for SRTP is checked first, so an offer failing both checks is reported as
    // SrtpRequired. The caller gets that reason whatever becomes of the rejection itself, whose
    // result is dropped.
    std::optional<CallMediaError> refusal;
    if (demands_srtp(config.srtp) && !secure_offer(offer)) {
        refusal = CallMediaError{CallMediaError::SrtpRequired{}};
    } else if (best_effort_keys_unusable(config, &offer)) {
        refusal = CallMediaError{CallMediaError::UnusableKeying{}};
    }
    if (!refusal) return {};
    (void)calls.reject(call_id, 488, now);
    return fail(std::move(*refusal));
}

// Everything write_answer produces that must wait for the call layer's consent before
// record_answer stores it. An empty dtls or ice means that feature is not in use, and warn asks
// for the SDES warning once the call has gone through.
struct Written {
    sdp::SessionDescription description;
    std::optional<DtlsTerms> dtls;
    std::optional<LocalIceParameters> ice;
    bool warn = false;
};

}  // namespace

MediaPolicy set_media_setup(MediaPolicy policy, MediaRelay relay) {
    policy.relay = std::move(relay);
    return policy;
}

// Returns a complete new ICE credential pair, user fragment and password, rather than a single
// token.
Result<ice::IceCredentials, CallMediaError> base64_token(endpoint::IdentifierGenerator& generator) {
    return call_media::new_ice_credentials(generator);
}

// Produces the ICE parameters for a description without involving a relay. An empty optional is a
// success and means ICE is off. With reuse set, parameters already stored for the call are
// returned unchanged, so a repeated answer keeps its credentials and candidates.
Result<std::optional<LocalIceParameters>, CallMediaError> local_ice_parameters(
    Engine& engine, bool reuse, std::uint32_t call_id, IceMode mode, const SocketAddress& media,
    const std::optional<SocketAddress>& advertised, bool offers, Instant now) {
    if (mode == IceMode::Off) return std::optional<LocalIceParameters>{};
    if (reuse) {
        const auto it = engine.media_sessions.calls.find(call_id);
        // A call that has no stored parameters falls through and gets new ones, so reuse is a
        // preference and not a requirement.
        if (it != engine.media_sessions.calls.end() && it->second.local_ice) return it->second.local_ice;
    }
    auto credentials = base64_token(engine.media_keys);
    if (!credentials) return fail(std::move(credentials.error()));
    LocalIceParameters p;
    p.credentials = std::move(*credentials);
    p.tie_breaker = tie_breaker(engine.media_keys);
    p.lite = mode == IceMode::Lite;
    // A lite end does not take the controlling role even when it offers; a full end controls
    // exactly when it is the offerer.
    p.controlling = !p.lite && offers;
    if (p.lite) {
        // A lite end's only candidate: a host candidate where the far end reaches it.
        ice::IceCandidate host;
        host.foundation = "1";
        host.address = advertised.value_or(media);
        host.component = 1;
        host.kind = ice::CandidateKind::Host;
        // The standard ICE priority formula: type preference 126 for a host candidate, local
        // preference 65535, and 256 minus component 1, which is 255. Together they give
        // 2130706431.
        host.priority = (126U << 24) | (65535U << 8) | 255U;
        p.candidates.push_back(std::move(host));
        return std::optional<LocalIceParameters>(std::move(p));
    }
    call_media::IceSettings settings{text_of(p.credentials.ufrag), text_of(p.credentials.password), p.controlling,
                                     p.tie_breaker, false, advertised};
    // A short-lived agent: only its candidates are kept.
    auto agent = call_media::new_call_ice(settings, media, endpoint::Identifier{}, now);
    if (!agent) return fail(std::move(agent.error()));
    // std::get throws if the variant holds another alternative, so this relies on new_call_ice
    // returning the full form for these settings.
    const auto& full = std::get<std::unique_ptr<call_media::FullIce>>(*agent);
    p.candidates = ice::local_candidates(full->agent, full->stream);
    // Kept so that build_early_ice_agent can later build an agent with the same settings. The lite
    // branch returns earlier and leaves it empty.
    p.advertised = advertised;
    return std::optional<LocalIceParameters>(std::move(p));
}

// Chooses what becomes of the relay in the slot. Without one, only parameters are made. If the
// relay cannot be used, parameters are made and the slot ends up holding a ReleaseRelay. Otherwise
// the relay moves into a full ICE agent, which the slot then holds until start_call_path. Nothing
// is sent from here, so a flow that fails later can still hand the relay back.
Result<std::optional<LocalIceParameters>, CallMediaError> setup_ice(Engine& engine, bool answering,
                                                                     std::uint32_t call_id, IceMode mode,
                                                                     const SocketAddress& media,
                                                                     const std::optional<SocketAddress>& advertised,
                                                                     PathSlot& slot, bool offers, Instant now) {
    if (!slot.relay) return local_ice_parameters(engine, answering, call_id, mode, media, advertised, offers, now);
    bool reused = false;
    if (answering) {
        const auto it = engine.media_sessions.calls.find(call_id);
        // Parameters stored by an earlier description will be repeated as they are, so a new relay
        // candidate could not be added to them; that rules out the relay path below.
        reused = it != engine.media_sessions.calls.end() && it->second.local_ice.has_value();
    }
    const auto& relayed = slot.relay->client.relayed_addresses;
    // Only the first relayed address is compared with the media address. With IPv4 media and an
    // IPv6 address in front, the relay is released even if an IPv4 one follows. Off and Lite modes
    // release it as well.
    const bool relay_path = (mode == IceMode::Offered || mode == IceMode::Required) && !reused && !relayed.empty() &&
                            relayed.front().is_v4() == media.is_v4();
    if (!relay_path) {
        auto p = local_ice_parameters(engine, answering, call_id, mode, media, advertised, offers, now);
        // On failure the relay stays in slot.relay, where return_relays finds it. Only a success
        // turns it into a release to be carried out by start_call_path.
        if (p) {
            slot.path = ReleaseRelay{std::move(*slot.relay)};
            slot.relay.reset();
        }
        return p;
    }
    auto credentials = base64_token(engine.media_keys);
    if (!credentials) return fail(std::move(credentials.error()));
    LocalIceParameters p;
    p.credentials = std::move(*credentials);
    p.tie_breaker = tie_breaker(engine.media_keys);
    // No lite case is needed here, because the relay path is limited to the Offered and Required
    // modes.
    p.controlling = offers;
    p.advertised = advertised;
    call_media::IceSettings settings{text_of(p.credentials.ufrag), text_of(p.credentials.password), p.controlling,
                                     p.tie_breaker, false, advertised};
    const endpoint::Identifier seed = endpoint::next_identifier(engine.media_keys);
    auto agent = call_media::new_call_ice(settings, media, seed, now);
    if (!agent) return fail(std::move(agent.error()));
    auto full = std::move(std::get<std::unique_ptr<call_media::FullIce>>(*agent));
    // The relay leaves the slot only after the credentials and agent exist, so the failures above
    // still leave it for return_relays. From here on this function must place or return it itself.
    MediaRelay relay = std::move(*slot.relay);
    slot.relay.reset();
    const std::uint8_t added =
        ice::add_new_relay(full->agent, full->stream, 1, media, relay.server, std::move(relay.client), now);
    if (added != ice::kRelayAdded) {
        // The agent holds the client now; it goes back with the agent's relays.
        give_back_agent_relays(engine, full->agent, relay.local);
        // Any status other than kRelayAdded is read directly as an IceError, so the two sets of
        // numbers have to stay aligned.
        return fail(ice_error(static_cast<ice::IceError>(added)));
    }
    // The client now lives inside the agent, which does not supply this address when its relays
    // are taken out. return_relays needs it to rebuild a MediaRelay.
    slot.relay_local = relay.local;
    call_media::refill_transaction_ids(*full);
    // Read after the relay was added, so that the description can list the relay's candidate
    // beside the local ones.
    p.candidates = ice::local_candidates(full->agent, full->stream);
    slot.path = std::move(full);
    return std::optional<LocalIceParameters>(std::move(p));
}

// Carries out what setup_ice prepared, once the call layer has accepted the description and the
// call id is known. A ReleaseRelay is deallocated and its packets queued, a full agent goes to
// engine.pending_ice, and an empty slot does nothing. The exchange leaves the slot's path empty,
// so the return_relays call that follows does not hand the same relay back a second time.
void start_call_path(Engine& engine, std::uint32_t call_id, PathSlot& slot, Instant now) {
    auto path = std::exchange(slot.path, std::monostate{});
    if (auto* release = std::get_if<ReleaseRelay>(&path)) {
        MediaRelay& r = release->relay;
        (void)turn::deallocate(r.client, now);
        // The client is destroyed with path on return, so whatever it still has to send is drained
        // into the engine's queue first.
        std::vector<OutgoingPacket> packets;
        const std::uint8_t transport = relay_transport(r.client);
        while (auto bytes = turn::poll_transmit(r.client)) packets.push_back(OutgoingPacket{r.server, transport, std::move(*bytes)});
        queue_outgoing_packets(engine, call_id, r.local, std::move(packets));
        return;
    }
    if (auto* full = std::get_if<std::unique_ptr<call_media::FullIce>>(&path)) {
        // A call may already have a waiting agent from an earlier description. Its remaining
        // datagrams are queued before it is dropped, since they would be lost with it.
        auto older = engine.pending_ice.find(call_id);
        if (older != engine.pending_ice.end()) {
            std::optional<SocketAddress> local;
            // The record still describes the earlier setup, because callers store the new session
            // only after this function. The old agent's datagrams thus leave from the address they
            // belong to.
            if (const auto rec = engine.setup_records.find(call_id); rec != engine.setup_records.end()) {
                local = rec->second.local_media;
            }
            for (auto& d : call_media::drain_ice_datagrams(older->second, now)) {
                queue_outgoing_packet(engine, call_id, local, OutgoingPacket{d.destination, d.transport, std::move(d.bytes)});
            }
            // The erase is required: emplace does not overwrite, so with the old entry in place
            // the new agent would not be stored.
            engine.pending_ice.erase(older);
        }
        // The relay the agent holds serves every branch should the INVITE fork.
        if (auto shared = ice::shared_relays((*full)->agent); !shared.empty()) {
            // Done before the agent is moved into pending_ice below. Only the first shared relay
            // is kept, and it replaces one stored earlier under the same call id.
            engine.media_sessions.shared_relays[call_id] = std::move(shared.front());
        }
        engine.pending_ice.emplace(call_id, call_media::CallIce{std::move(*full)});
    }
}

// Builds an agent for a call from the ICE parameters it already described and the relay shared by
// the call it forked from. An empty optional is a success meaning that no such agent applies: no
// shared relay, no session, lite ICE, or a relay that does not fit. An error comes only from
// creating the agent.
Result<std::optional<call_media::CallIce>, CallMediaError> build_early_ice_agent(Engine& engine, std::uint32_t call_id,
                                                                                Instant now) {
    using None = std::optional<call_media::CallIce>;
    const auto fork = engine.media_sessions.forks.find(call_id);
    // Shared relays are filed under the call that was originally placed. If call 7 is recorded as
    // a fork of call 3, the lookup uses 3; a call with no fork entry is its own root.
    const std::uint32_t root = fork == engine.media_sessions.forks.end() ? call_id : fork->second;
    const auto shared = engine.media_sessions.shared_relays.find(root);
    if (shared == engine.media_sessions.shared_relays.end() || !shared->second) return None{};
    const auto it = engine.media_sessions.calls.find(call_id);
    if (it == engine.media_sessions.calls.end()) return None{};
    const CallSession& s = it->second;
    if (!s.local_ice || s.local_ice->lite || !s.media_address) return None{};
    const SocketAddress media = *s.media_address;
    if (!turn::relayed_address(*shared->second, media)) return None{};
    // The stored credentials are used again because they are the ones the far end was given; new
    // ones would not match its connectivity checks.
    const LocalIceParameters& p = *s.local_ice;
    call_media::IceSettings settings{text_of(p.credentials.ufrag), text_of(p.credentials.password), p.controlling,
                                     p.tie_breaker, false, p.advertised};
    auto agent = call_media::new_call_ice(settings, media, endpoint::next_identifier(engine.media_keys), now);
    if (!agent) return fail(std::move(agent.error()));
    auto* full = std::get_if<std::unique_ptr<call_media::FullIce>>(&*agent);
    if (!full || !*full) return None{};
    // A relay that cannot be attached is not an error here: the new agent is dropped and the
    // caller is told there is none.
    if (ice::add_relay((*full)->agent, (*full)->stream, 1, media, shared->second, now) != ice::kRelayAdded) return None{};
    call_media::refill_transaction_ids(**full);
    return None{std::move(*agent)};
}

// Clean-up at the end of the offering, answering and ringing flows. It covers a relay not yet
// used, one marked for release and one already inside an agent. After a success both parts of the
// slot are empty and nothing happens. When a call was already answered early, the relay passed in
// was never touched and goes back from slot.relay.
void return_relays(Engine& engine, PathSlot& slot) {
    if (slot.relay) {
        give_back_relay(engine, std::move(*slot.relay));
        slot.relay.reset();
    }
    auto path = std::exchange(slot.path, std::monostate{});
    if (auto* release = std::get_if<ReleaseRelay>(&path)) give_back_relay(engine, std::move(release->relay));
    if (auto* full = std::get_if<std::unique_ptr<call_media::FullIce>>(&path)) {
        give_back_agent_relays(engine, (*full)->agent, slot.relay_local);
    }
}

// Empties the agent, so it must not be used afterwards. The server address comes with each relay,
// but the local address has to come from the caller.
void give_back_agent_relays(Engine& engine, ice::IceAgent& agent, const SocketAddress& local) {
    for (auto& [server, client] : ice::into_relays(std::move(agent))) {
        give_back_relay(engine, MediaRelay{std::move(client), local, server});
    }
}

// Decides the DTLS setup role to write and pairs it with the certificate's fingerprint. An empty
// optional means the configuration does not use DTLS. An offer says actpass; an answer takes the
// role opposite to the far end's, and running_role, when given, holds it to the role of the
// association already in use.
Result<std::optional<DtlsTerms>, CallMediaError> dtls_terms(Engine& engine, const CodecConfig& config, bool answering,
                                                            const sdp::SessionDescription* far_end,
                                                            std::optional<std::uint8_t> running_role,
                                                            std::uint32_t call_id, Instant now) {
    if (!prepares_dtls(config.srtp)) return std::optional<DtlsTerms>{};
    const std::vector<srtp::SrtpSuite> order =
        config.srtp_suites ? *config.srtp_suites
                           : std::vector<srtp::SrtpSuite>{srtp::SrtpSuite::AeadAes256Gcm, srtp::SrtpSuite::AeadAes128Gcm,
                                                          srtp::SrtpSuite::AesCm80, srtp::SrtpSuite::AesCm32};
    // At least one suite must be usable with DTLS. An explicitly empty list also fails here, while
    // a missing list falls back to the four defaults above.
    const bool profile = std::ranges::any_of(order, [](srtp::SrtpSuite s) {
        return s == srtp::SrtpSuite::AesCm80 || s == srtp::SrtpSuite::AesCm32 || s == srtp::SrtpSuite::AeadAes128Gcm ||
               s == srtp::SrtpSuite::AeadAes256Gcm;
    });
    if (!profile) return fail(CallMediaError{CallMediaError::DtlsProfile{}});

    std::optional<std::string> far_setup;
    if (far_end) {
        // The live audio section is preferred, then the first section of any kind. The
        // session-level attribute is consulted only when the chosen section has no setup value.
        const sdp::MediaDescription* audio = live_audio(far_end->media);
        if (!audio && !far_end->media.empty()) audio = &far_end->media.front();
        const sdp::Attribute* a = audio ? sdp::media_attribute(*audio, "setup") : nullptr;
        if (!a || !a->value) a = sdp::session_attribute(*far_end, "setup");
        if (a && a->value) far_setup = a->value;
    }
    std::string setup = "actpass";
    if (answering) {
        if (!far_setup) {
            // A missing attribute is treated as if the far end were active, so this end waits for
            // it.
            setup = "passive";
        } else {
            const auto theirs = dtls::parse_setup(*far_setup);
            if (!theirs) return fail(CallMediaError{CallMediaError::DtlsRole{}});
            switch (*theirs) {
                case dtls::DtlsSetup::Active: setup = "passive"; break;
                case dtls::DtlsSetup::Passive:
                case dtls::DtlsSetup::Actpass: setup = "active"; break;
                case dtls::DtlsSetup::Holdconn: setup = "holdconn"; break;
            }
        }
        // The choice made above may contradict the running association. If this end is the server
        // and the far end now says actpass, the first switch gives active and this block turns it
        // back to passive.
        if (running_role) {
            // 0: this end runs the client (active), 1: the server (passive).
            const bool we_passive = *running_role == 1;
            if (!far_setup) {
                // With no attribute the far end counts as active; if this end already runs the
                // client, both would be clients, so the change is refused.
                if (!we_passive) return fail(CallMediaError{CallMediaError::DtlsRoleChanged{}});
                setup = "passive";
            } else {
                // The result is used unchecked because the same text was parsed above, where a
                // failure has already returned.
                const auto theirs = dtls::parse_setup(*far_setup);
                switch (*theirs) {
                    case dtls::DtlsSetup::Actpass: setup = we_passive ? "passive" : "active"; break;
                    case dtls::DtlsSetup::Holdconn: setup = "holdconn"; break;
                    // A far end that keeps its role needs no change here, since the first switch
                    // already chose the matching one. The error arises only when both ends would
                    // hold the same role: active against our client, or passive against our
                    // server.
                    case dtls::DtlsSetup::Active:
                        if (!we_passive) return fail(CallMediaError{CallMediaError::DtlsRoleChanged{}});
                        break;
                    case dtls::DtlsSetup::Passive:
                        if (we_passive) return fail(CallMediaError{CallMediaError::DtlsRoleChanged{}});
                        break;
                }
            }
        }
    }
    // Comes last, so a refused suite list or role returns without asking for a certificate.
    auto identity = make_dtls_certificate(engine, answering, call_id, now);
    if (!identity) return fail(std::move(identity.error()));
    DtlsTerms terms{DtlsTexts{(*identity)->fingerprint_text, setup}, *identity};
    return std::optional<DtlsTerms>(std::move(terms));
}

// Warns at most once per call. The flag is set even without a log sink, so a sink attached later
// does not bring the warning back.
void warn_sdes_in_clear(Engine& engine, std::uint32_t call_id, Instant now) {
    const auto it = engine.media_sessions.calls.find(call_id);
    if (it == engine.media_sessions.calls.end() || it->second.sdes_warned) return;
    it->second.sdes_warned = true;
    if (engine.log_sink) engine.log_sink->write(2, "media", now, [&] { return sdes_warning_line(call_id); });
}

// Copies the session's media address and ICE credentials into the call's setup record, and removes
// the record when the session is gone. It has to be called after either of them changes, as
// nothing else here updates the copy.
void sync_setup_record(Engine& engine, std::uint32_t call_id) {
    const auto it = engine.media_sessions.calls.find(call_id);
    if (it == engine.media_sessions.calls.end()) {
        engine.setup_records.erase(call_id);
        return;
    }
    MediaSetupRecord& r = engine.setup_records[call_id];
    r.call_id = call_id;
    r.local_media = it->second.media_address;
    // Cleared first, so a call that no longer uses ICE does not keep credentials from an earlier
    // description.
    r.ice_ufrag.reset();
    r.ice_password.reset();
    if (it->second.local_ice) {
        r.ice_ufrag = text_of(it->second.local_ice->credentials.ufrag);
        r.ice_password = SecretBytes(ByteView(it->second.local_ice->credentials.password));
    }
}

// Replaces any session already stored under this id. The sync must follow, because it reads the
// session back from the map.
void insert_session(Engine& engine, std::uint32_t call_id, CallSession session) {
    engine.media_sessions.calls.insert_or_assign(call_id, std::move(session));
    sync_setup_record(engine, call_id);
}

namespace {

// Placing and accepting a transfer share every step but the signalling.
template <typename Send>
Result<std::uint32_t, CallMediaError> create_offering(Engine& engine, CallOptions options, const SocketAddress& media,
                                                     MediaPolicy policy, bool signalling_secure, Send&& send,
                                                     Instant now, CallOperations& calls) {
    // Must come before the relay is moved out of the policy, because the relay's client may supply
    // the address.
    const std::optional<SocketAddress> advertised = advertised_address(policy);
    PathSlot slot;
    slot.relay = std::move(policy.relay);
    policy.relay.reset();
    // The steps run in a lambda so that every early return still reaches return_relays below. No
    // session is stored until send has returned a call id, so a failure needs no session clean-up.
    auto run = [&]() -> Result<std::uint32_t, CallMediaError> {
        const SessionNumbers numbers = draw_session_numbers(calls.identifiers());
        std::optional<std::vector<SdesKey>> keys;
        if (policy.config.srtp != SrtpMode::NotOffered) keys = offer_sdes_keys(policy.config.srtp_suites, engine.media_keys);
        // The call has no id until send returns, so 0 stands in for it here and in setup_ice. With
        // no far end to answer, the setup role is actpass.
        auto dtls = dtls_terms(engine, policy.config, false, nullptr, std::nullopt, 0, now);
        if (!dtls) return fail(std::move(dtls.error()));
        const SocketAddress carried = advertised.value_or(media);
        auto ice = setup_ice(engine, false, 0, policy.config.ice, media, advertised, slot, true, now);
        if (!ice) return fail(std::move(ice.error()));
        sdp::SessionDescription offer = write_offer_media(
            policy.config, carried, numbers.session_id, 1, std::move(keys),
            *dtls ? std::optional<DtlsTexts>((*dtls)->texts) : std::nullopt, policy.text_address);
        add_ice_attributes(offer, *ice, nullptr);
        // Checked before sending, so a description refused for exposing its keys does not leave
        // this end. A true result is kept until there is a call to warn about.
        auto warn = check_sdes_exposure(offer, policy.config.sdes_tls_only, signalling_secure);
        if (!warn) return fail(std::move(warn.error()));
        options.body = SharedBytes(as_bytes(sdp::to_text(offer)));
        auto placed = send(std::move(options));
        if (!placed) return fail(signalling(std::move(placed.error())));
        const std::uint32_t id = *placed;
        start_call_path(engine, id, slot, now);
        CallSession s;
        s.media_settings = policy.settings;
        s.codec_config = policy.config;
        s.local = std::move(offer);
        s.local_ice = std::move(*ice);
        s.media_address = media;
        s.advertised_address = advertised;
        s.numbers = numbers;
        // The same version number that was written into the offer above; later descriptions count
        // on from it.
        s.version = 1;
        if (*dtls) {
            s.setup = (*dtls)->texts.setup;
            s.dtls_identity = (*dtls)->identity;
        }
        s.text_address = policy.text_address;
        insert_session(engine, id, std::move(s));
        if (*warn) warn_sdes_in_clear(engine, id, now);
        return id;
    };
    auto result = run();
    return_relays(engine, slot);
    return result;
}

// Answering and ringing: the description and what goes with it.
Result<Written, CallMediaError> write_answer(Engine& engine, CallOperations& calls, std::uint32_t call_id,
                                            const CallSession& session, const SocketAddress& media,
                                            const std::optional<SocketAddress>& advertised, MediaPolicy& policy,
                                            PathSlot& slot, std::uint64_t version, Instant now) {
    // This points into the stored session, so the entry must stay in place while the description
    // is written. Without a far-end offer, the description written here is itself an offer.
    const sdp::SessionDescription* offer = session.far_end ? &*session.far_end : nullptr;
    Written w;
    auto dtls = dtls_terms(engine, policy.config, offer != nullptr, offer, std::nullopt, call_id, now);
    if (!dtls) return fail(std::move(dtls.error()));
    w.dtls = std::move(*dtls);
    // The answering flag stays true in both cases, so parameters already stored for the call are
    // reused. The controlling role is taken only when this end is the one offering.
    auto ice = setup_ice(engine, true, call_id, policy.config.ice, media, advertised, slot, offer == nullptr, now);
    if (!ice) return fail(std::move(ice.error()));
    w.ice = std::move(*ice);
    const SocketAddress carried = advertised.value_or(media);
    const std::optional<DtlsTexts> texts = w.dtls ? std::optional<DtlsTexts>(w.dtls->texts) : std::nullopt;
    if (offer) {
        // The key from the previous answer is passed in alongside the new offer, letting the
        // choice take account of what was last sent.
        const auto key = answer_sdes_key(policy.config, offer->media, session.previous_answer_key, engine.media_keys);
        auto answer = negotiate_answer(policy.config, *offer, carried, session.numbers.session_id, version, key, texts,
                                       policy.text_address);
        if (!answer) return fail(std::move(answer.error()));
        w.description = std::move(*answer);
        // The session parameter is const, so the key is saved through a second lookup, which
        // relies on the caller having found the call. It is saved before signalling runs and
        // remains even if a later step fails.
        auto stored = engine.media_sessions.calls.find(call_id);
        if (key) stored->second.previous_answer_key = key->clone();
    } else {
        std::optional<std::vector<SdesKey>> keys;
        if (policy.config.srtp != SrtpMode::NotOffered) keys = offer_sdes_keys(policy.config.srtp_suites, engine.media_keys);
        w.description = write_offer_media(policy.config, carried, session.numbers.session_id, version, std::move(keys),
                                          texts, policy.text_address);
    }
    add_ice_attributes(w.description, w.ice, offer);
    auto warn = check_sdes_exposure(w.description, policy.config.sdes_tls_only, calls.call_signalling_secure(call_id));
    if (!warn) return fail(std::move(warn.error()));
    w.warn = *warn;
    return w;
}

// Stores an accepted answer in the session. The call must still exist, as at() throws otherwise.
// The setup role, certificate and answered flag change only when the description used DTLS, so
// earlier values survive an answer without it.
void record_answer(Engine& engine, std::uint32_t call_id, Written written, const SocketAddress& media,
                   const std::optional<SocketAddress>& advertised, const MediaPolicy& policy, std::uint64_t version,
                   bool far_offered) {
    CallSession& s = engine.media_sessions.calls.at(call_id);
    s.local = std::move(written.description);
    s.media_address = media;
    s.advertised_address = advertised;
    s.version = version;
    s.media_settings = policy.settings;
    s.codec_config = policy.config;
    s.text_address = policy.text_address;
    if (written.dtls) {
        s.setup = written.dtls->texts.setup;
        s.dtls_identity = written.dtls->identity;
        s.answered = far_offered;
    }
    s.local_ice = std::move(written.ice);
    // Has to stay last, since it copies the media address and ICE credentials assigned above.
    sync_setup_record(engine, call_id);
}

// Rebuilds a policy from the engine's settings and the codec configuration stored with the call.
// It sets neither a mapped address nor a relay.
MediaPolicy stored_policy(const Engine& engine, const CallSession& s) {
    MediaPolicy p;
    p.settings = engine_media_settings(engine);
    p.config = s.codec_config;
    return p;
}

}  // namespace

Result<std::uint32_t, CallMediaError> create_outgoing(Engine& engine, CallOperations& calls, std::uint32_t account,
                                                     CallOptions options, const SocketAddress& media,
                                                     MediaPolicy policy, Instant now) {
    // There is no call to ask yet, so the account tells whether the signalling is secure.
    const bool secure = calls.account_signalling_secure(account);
    return create_offering(
        engine, std::move(options), media, std::move(policy), secure,
        [&](CallOptions o) { return calls.place(account, std::move(o), now); }, now, calls);
}

// Fills in the policy from the engine's and the account's settings, without a relay, and leaves
// the rest to create_outgoing.
Result<std::uint32_t, CallMediaError> prepare_outgoing(Engine& engine, CallOperations& calls, std::uint32_t account,
                                                      CallOptions options, const SocketAddress& media, Instant now) {
    MediaPolicy policy;
    policy.settings = engine_media_settings(engine);
    policy.config = account_media_settings(engine, account);
    return create_outgoing(engine, calls, account, std::move(options), media, std::move(policy), now);
}

Result<std::uint32_t, CallMediaError> create_transferred(Engine& engine, CallOperations& calls, std::uint32_t referral,
                                                        CallOptions options, const SocketAddress& media,
                                                        MediaPolicy policy, Instant now) {
    const auto received_on = calls.referral_call(referral);
    // If the referral's call cannot be found, the signalling counts as not secure, which is the
    // cautious reading for check_sdes_exposure.
    const bool secure = received_on && calls.call_signalling_secure(*received_on);
    return create_offering(
        engine, std::move(options), media, std::move(policy), secure,
        [&](CallOptions o) { return calls.accept_transfer(referral, std::move(o), now); }, now, calls);
}

Result<std::uint32_t, CallMediaError> prepare_transferred(Engine& engine, CallOperations& calls,
                                                         std::uint32_t referral, CallOptions options,
                                                         const SocketAddress& media, Instant now) {
    MediaPolicy policy;
    policy.settings = engine_media_settings(engine);
    const auto account = calls.referral_account(referral);
    // The account that received the referral decides the codecs and keying; the engine's defaults
    // apply when there is none.
    policy.config = account ? account_media_settings(engine, *account) : engine.default_media;
    return create_transferred(engine, calls, referral, std::move(options), media, std::move(policy), now);
}

// Answers an incoming call. A call that already sent its media description while ringing is only
// confirmed; otherwise a description is written, sent and recorded, in that order. The slot takes
// the relay first, so each way out can give it back.
Result<void, CallMediaError> answer_offer(Engine& engine, CallOperations& calls, std::uint32_t call_id,
                                          const SocketAddress& media, MediaPolicy policy, Instant now) {
    PathSlot slot;
    slot.relay = std::move(policy.relay);
    policy.relay.reset();
    auto run = [&]() -> Result<void, CallMediaError> {
        const auto it = engine.media_sessions.calls.find(call_id);
        if (it == engine.media_sessions.calls.end()) return fail(CallMediaError{CallMediaError::NoSuchCall{}});
        // In this branch the media address and policy passed in are not used, because the
        // description has already been sent. It is repeated in the answer only for a peer without
        // 100rel, where the ringing response that carried it was not acknowledged.
        if (it->second.answered_early) {
            std::optional<std::string> body;
            if (!calls.peer_supports_100rel(call_id) && it->second.local) body = sdp::to_text(*it->second.local);
            auto answered = calls.answer(call_id, std::move(body), now);
            if (!answered) return fail(signalling(std::move(answered.error())));
            return {};
        }
        const std::optional<SocketAddress> advertised = advertised_address(policy);
        const std::uint64_t version = next_version(it->second.version);
        if (it->second.far_end) {
            // Runs before any keys, certificate or agent are made. By the time the error returns,
            // the call has already been rejected.
            if (auto gate = srtp_gate(calls, call_id, policy.config, *it->second.far_end, now); !gate) return gate;
        }
        const bool far_offered = it->second.far_end.has_value();
        auto written = write_answer(engine, calls, call_id, it->second, media, advertised, policy, slot, version, now);
        if (!written) return fail(std::move(written.error()));
        auto answered = calls.answer(call_id, sdp::to_text(written->description), now);
        if (!answered) return fail(signalling(std::move(answered.error())));
        start_call_path(engine, call_id, slot, now);
        // Read now because the next line moves the whole result away.
        const bool warn = written->warn;
        record_answer(engine, call_id, std::move(*written), media, advertised, policy, version, far_offered);
        if (warn) warn_sdes_in_clear(engine, call_id, now);
        return {};
    };
    auto result = run();
    return_relays(engine, slot);
    return result;
}

// Looks the call up first because the policy comes from its stored session; an unknown id is
// reported before anything is built.
Result<void, CallMediaError> prepare_answer(Engine& engine, CallOperations& calls, std::uint32_t call_id,
                                            const SocketAddress& media, Instant now) {
    const auto it = engine.media_sessions.calls.find(call_id);
    if (it == engine.media_sessions.calls.end()) return fail(CallMediaError{CallMediaError::NoSuchCall{}});
    return answer_offer(engine, calls, call_id, media, stored_policy(engine, it->second), now);
}

// Sends the answer's description with the ringing response, so media can start before the call is
// picked up. It needs a far-end offer and works once per call, since answered_early blocks a
// second run.
Result<void, CallMediaError> ring_media(Engine& engine, CallOperations& calls, std::uint32_t call_id,
                                        const SocketAddress& media, MediaPolicy policy, Instant now) {
    PathSlot slot;
    slot.relay = std::move(policy.relay);
    policy.relay.reset();
    auto run = [&]() -> Result<void, CallMediaError> {
        const auto it = engine.media_sessions.calls.find(call_id);
        if (it == engine.media_sessions.calls.end()) return fail(CallMediaError{CallMediaError::NoSuchCall{}});
        // These cases are reported as the call layer's own wrong-state error, just as if ringing
        // itself had refused.
        if (it->second.answered_early || calls.has_offer(call_id)) return fail(signalling(calls.wrong_state(call_id)));
        if (!it->second.far_end) return fail(CallMediaError{CallMediaError::NoDescription{}});
        const std::optional<SocketAddress> advertised = advertised_address(policy);
        if (auto gate = srtp_gate(calls, call_id, policy.config, *it->second.far_end, now); !gate) return gate;
        // The stored version is sent as it stands; only answer_offer moves it on.
        const std::uint64_t version = it->second.version;
        auto written = write_answer(engine, calls, call_id, it->second, media, advertised, policy, slot, version, now);
        if (!written) return fail(std::move(written.error()));
        auto rang = calls.ring(call_id, sdp::to_text(written->description), now);
        if (!rang) return fail(signalling(std::move(rang.error())));
        start_call_path(engine, call_id, slot, now);
        const bool warn = written->warn;
        const bool had_dtls = written->dtls.has_value();
        record_answer(engine, call_id, std::move(*written), media, advertised, policy, version, true);
        CallSession& s = engine.media_sessions.calls.at(call_id);
        if (had_dtls) s.answered = true;
        // From now on answer_offer takes its short branch and confirms the call without writing a
        // new description.
        s.answered_early = true;
        if (warn) warn_sdes_in_clear(engine, call_id, now);
        // Comes after record_answer because both descriptions must be in the session before they
        // can be applied. The full answer does not make this call itself.
        apply_negotiation(engine, call_id, now);
        return {};
    };
    auto result = run();
    return_relays(engine, slot);
    return result;
}

Result<void, CallMediaError> prepare_ring_media(Engine& engine, CallOperations& calls, std::uint32_t call_id,
                                                const SocketAddress& media, Instant now) {
    const auto it = engine.media_sessions.calls.find(call_id);
    if (it == engine.media_sessions.calls.end()) return fail(CallMediaError{CallMediaError::NoSuchCall{}});
    return ring_media(engine, calls, call_id, media, stored_policy(engine, it->second), now);
}

}  // namespace brenvo::engine::session
