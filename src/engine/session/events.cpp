/*
 * Turns events from the call logic into changes to a call's media. handle_agent_event picks the
 * handler by event type; handlers look up the call's record by id, update its descriptions, keys
 * and ICE terms, and reach the running media, if there is any, under that media's own mutex. A
 * re-offer is answered here first, and its descriptions become the record's current ones only when
 * a session change reports them. The end of a call dismantles things in order: record, family
 * relay, early agent, then the running media with its last packets, its quality report and its
 * Ended event.
 */
#include "engine/session/events.h"

#include <algorithm>

#include "core/sdp/parse.h"
#include "core/sdp/write.h"
#include "engine/call_media/inband_reset.h"
#include "engine/call_media/join.h"
#include "engine/call_media/routing.h"
#include "engine/engine.h"
#include "engine/session/inband.h"
#include "engine/session/answer.h"
#include "engine/session/apply.h"
#include "engine/session/create.h"
#include "engine/session/queues.h"
#include "nat/ice/agent.h"
#include "nat/ice/relay.h"
#include "nat/ice/sdp.h"

namespace brenvo::engine::session {
namespace {

// A missing body, an empty one and one that does not parse all give none, so callers cannot tell
// them apart and treat each as "no description arrived".
std::optional<sdp::SessionDescription> parse_body(const std::optional<SipBody>& body) {
    if (!body || body->bytes.empty()) return std::nullopt;
    auto parsed = sdp::parse_default(ByteView(body->bytes.data(), body->bytes.size()));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::optional<sdp::SessionDescription> parse_text(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    auto parsed = sdp::parse_default(as_bytes(*text));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// The pointer leads into the session map, so it must not be kept across anything that may erase
// the record. Handlers look the call up again after calling into the call logic and test for null.
CallSession* find(Engine& engine, std::uint32_t call_id) {
    const auto it = engine.media_sessions.calls.find(call_id);
    return it == engine.media_sessions.calls.end() ? nullptr : &it->second;
}

// The result shares ownership, so the media and its mutex outlive removal of the map entry while a
// caller still works on them. The lock is not taken here; callers take it themselves.
call_media::SharedCallMedia media_of(Engine& engine, std::uint32_t call_id) {
    const auto it = engine.calls.find(call_id);
    return it == engine.calls.end() ? nullptr : it->second;
}

// The ICE credentials the first live audio section of a description carries.
std::optional<ice::IceDescription> ice_of(const sdp::SessionDescription& d) {
    const sdp::MediaDescription* m = live_audio(d.media);
    if (!m) return std::nullopt;
    return ice::read_sdp_attributes(d, *m);
}

// The record is made even when the INVITE has no usable description; `far_end` is then empty.
// Codec settings come from the account when the event names one and from the engine's defaults
// otherwise.
void on_incoming(Engine& engine, const call_events::IncomingCall& e, CallOperations& calls) {
    CallSession s;
    s.numbers = draw_session_numbers(calls.identifiers());
    s.codec_config = e.account ? account_media_settings(engine, *e.account) : engine.default_media;
    s.media_settings.stall_timeout = engine.settings.stall_interval;
    s.media_settings.held_audio = engine.settings.held_audio;
    s.far_end = parse_body(e.body);
    insert_session(engine, e.call, std::move(s));
}

void on_forked(Engine& engine, const call_events::CallForked& e, CallOperations& calls, Instant now) {
    CallSession* s = find(engine, e.call);
    if (!s) return;
    s->forked = true;
    CallSession branch = s->branch(draw_session_numbers(calls.identifiers()));
    branch.forked = true;
    // What the call's far end answered is another dialog's: the branch has heard
    // nothing of its own yet, and a provisional without a body must not build
    // its media toward the other branch's phone.
    branch.far_end.reset();
    insert_session(engine, e.sibling, std::move(branch));
    const auto root = engine.media_sessions.forks.find(e.call);
    // Branches point straight at the family's root, never at another branch. If call 5 forks 6 and
    // 6 later forks 7, the lookup of 6 finds 5, so both 6 and 7 map to 5. on_ended relies on this
    // flat shape to tell whether any of the family is left.
    engine.media_sessions.forks[e.sibling] = root == engine.media_sessions.forks.end() ? e.call : root->second;
    // The branch checks its own far end over the family's relay until its media exists.
    auto early = build_early_ice_agent(engine, e.sibling, now);
    if (!early || !*early) return;
    // An agent already waiting under the branch's id is about to be replaced, so the datagrams it
    // still has to send are drained first; after the replacement they would be lost with it. The
    // `at` lookup cannot fail here because the branch's record was inserted above.
    if (auto older = engine.pending_ice.find(e.sibling); older != engine.pending_ice.end()) {
        for (auto& d : call_media::drain_ice_datagrams(older->second, now)) {
            queue_outgoing_packet(engine, e.sibling, engine.media_sessions.calls.at(e.sibling).media_address,
                                  OutgoingPacket{d.destination, d.transport, std::move(d.bytes)});
        }
    }
    engine.pending_ice.insert_or_assign(e.sibling, std::move(**early));
}

void on_confirmed(Engine& engine, const call_events::CallConfirmed& e, CallOperations& calls, Instant now) {
    // Without a response the body is ignored, but negotiation still runs on the far end's
    // description already in the record, for instance one from an earlier provisional response.
    apply_response_answer(engine, e.call, e.with_response ? e.body : std::nullopt, now);
    CallSession* s = find(engine, e.call);
    // The exchange clears the flag as it reads it, so one refusal leads to one hangup. The flag is
    // read after the answer has been applied, so a refusal recorded by that negotiation is acted
    // on here.
    if (s && std::exchange(s->srtp_refused, false)) {
        const bool best_effort = s->codec_config.srtp == SrtpMode::BestEffort;
        (void)calls.hangup_for(e.call, SipReason{488, best_effort ? "No usable SRTP key" : "SRTP required"}, now);
        // The hangup goes through the call logic, after which the old pointer may no longer be
        // valid. A null result ends the handler just below.
        s = find(engine, e.call);
    }
    if (!e.with_response || !s) return;
    // Answering-machine detection listens from the answer on.
    if (auto media = media_of(engine, e.call)) {
        std::lock_guard<std::mutex> guard(media->mutex);
        call_media::progress_answered(*media);
    }
    // RFC 4568 7.3: a branch of a forked INVITE gets a key of its own.
    if (!std::exchange(s->forked, false) || !s->media_address || !s->local) return;
    // The new key is put into a copy. The record keeps its present description until a session
    // change delivers the agreed one, so a failed re-offer leaves the stored description as it
    // was.
    sdp::SessionDescription copy = *s->local;
    if (!rekey_sdes_offer(engine, e.call, copy.media)) return;
    for (auto& m : copy.media) sdp::offer_setup(m);
    copy.origin.session_version = next_version(s->version);
    auto sent = calls.reoffer(e.call, sdp::to_text(copy), now);
    if (engine.log_sink) {
        std::optional<CallMediaError> failure;
        if (!sent) failure = CallMediaError{CallMediaError::Signalling{sent.error()}};
        engine.log_sink->write(sent ? 3 : 2, "media", now, [&] { return forked_sdes_lines(failure, e.call); });
    }
}

void apply_session_change(Engine& engine, const call_events::SessionChanged& e, Instant now) {
    CallSession* s = find(engine, e.call);
    if (!s || !s->media_address) return;
    if (auto local = parse_text(e.local)) {
        // The higher number wins, because the record's version may already be ahead of the
        // description reported. With 7 stored and 6 reported it stays 7, which keeps the next
        // description's origin version from going backwards.
        s->version = std::max(s->version, local->origin.session_version);
        if (s->pending_codec_change) {
            const sdp::MediaDescription* audio = live_audio(local->media);
            // The waiting codec settings take effect only when the agreed audio section lists
            // exactly the formats they were waiting for, in the same order. An exchange that
            // settled something else leaves them pending.
            if (audio && audio->formats == s->pending_codec_change->formats) {
                s->codec_config = std::move(s->pending_codec_change->config);
                s->pending_codec_change.reset();
            }
        }
        if (s->pending_ice) {
            // Sections with port 0 are rejected or disabled, so the credentials are read from the
            // first section still in use. If there is none, the pending ICE terms stay pending.
            const auto live = std::ranges::find_if(local->media, [](const auto& m) { return m.port != 0; });
            if (live != local->media.end()) {
                const auto read = ice::read_sdp_attributes(*local, *live);
                const auto& pending = s->pending_ice->credentials;
                // Both ufrag and password must match before the pending terms become current. This
                // ties the promotion to the exchange that really carried them, not to an unrelated
                // change that finished in between.
                if (read && std::ranges::equal(read->ufrag, pending.ufrag) &&
                    std::ranges::equal(read->password, pending.password)) {
                    s->local_ice = std::move(s->pending_ice);
                    // Moving from an optional leaves it holding a moved-from value, so without
                    // this reset the record would still appear to have pending ICE terms.
                    s->pending_ice.reset();
                }
            }
        }
        // The description is stored last because the comparisons above read from it and the move
        // empties it.
        s->local = std::move(*local);
    }
    if (auto remote = parse_text(e.remote)) s->far_end = std::move(*remote);
    // The engine's view is brought up to date before negotiation runs, so that STUN routing and
    // the record agree on the credentials just promoted.
    sync_setup_record(engine, e.call);
    apply_negotiation(engine, e.call, now);
}

void on_session_changed(Engine& engine, const call_events::SessionChanged& e, Instant now) {
    apply_session_change(engine, e, now);
    // The hold the exchange left, whether or not the call has a record.
    if (auto media = media_of(engine, e.call)) {
        std::lock_guard<std::mutex> guard(media->mutex);
        media->hold = e.hold;
    }
}

void on_change_failed(Engine& engine, const call_events::SessionChangeFailed& e) {
    // A failure that carries a retry time is not final: the pending codec settings and ICE terms
    // stay for the next attempt. Only a failure without one discards them.
    if (e.retry_in) return;
    CallSession* s = find(engine, e.call);
    if (!s) return;
    s->pending_codec_change.reset();
    if (!s->pending_ice) return;
    s->pending_ice.reset();
    if (auto media = media_of(engine, e.call)) {
        std::lock_guard<std::mutex> guard(media->mutex);
        // The agent is told as well, by passing none, so it does not go on holding credentials the
        // far end never agreed to.
        apply_ice_credentials(media->ice, std::nullopt);
    }
}

// This end's SDES key the media runs, as an answer key.
std::optional<SdesKey> running_sdes_key(const CallSession& s) {
    // None comes back when no stream runs, when the stream is keyed by DTLS, or when it has no
    // local key. Otherwise the first local key is cloned, so the result does not depend on the
    // stream staying alive.
    if (!s.running_stream) return std::nullopt;
    const auto* sdes = std::get_if<sdp::SdesKeying>(&s.running_stream->keying);
    if (!sdes || sdes->local.keys.empty()) return std::nullopt;
    const auto& k = sdes->local.keys.front();
    return SdesKey{from_sdp_suite(sdes->local.suite), k.key_and_salt.clone(), k.key_length};
}

void on_reoffer(Engine& engine, const call_events::Reoffer& e, CallOperations& calls, Instant now) {
    auto offer = parse_body(e.body);
    CallSession* s = find(engine, e.call);
    if (!s || !s->media_address) return;
    // Every refusal answers 488. An error is also reported as a media failure first; passing none
    // refuses quietly, as for a re-offer without a readable description.
    const auto refuse = [&](std::optional<CallMediaError> error) {
        if (error) report_failure(engine, e.call, std::move(*error));
        (void)calls.reject_session(e.call, 488, now);
    };
    if (!offer) return refuse(std::nullopt);
    remember_payload_types(s->payload_map, offer->media);
    const std::uint64_t version = next_version(s->version);
    // The values the answer needs are copied out of the record up front. The new version is
    // written back only after the answer has been accepted, so a refused re-offer does not use up
    // a number.
    const CodecConfig config = s->codec_config;
    const SocketAddress media_address = *s->media_address;
    const std::optional<SocketAddress> text = s->text_address;
    const std::optional<SocketAddress> advertised = s->advertised_address;
    const std::uint64_t session_id = s->numbers.session_id;
    std::optional<SdesKey> current = running_sdes_key(*s);
    const bool has_media = engine.calls.contains(e.call);

    if (demands_srtp(config.srtp)) {
        // One live section with a secure profile is enough here. A secure section with port 0 does
        // not count, since it carries no media.
        const bool secure = std::ranges::any_of(
            offer->media, [](const sdp::MediaDescription& m) { return m.port != 0 && is_secure_profile(m.proto); });
        if (!secure) return refuse(CallMediaError{CallMediaError::SrtpRequired{}});
    }
    if (best_effort_keys_unusable(config, &*offer)) return refuse(CallMediaError{CallMediaError::UnusableKeying{}});
    if (has_media && s->running_stream) {
        if (const auto* sdes = std::get_if<sdp::SdesKeying>(&s->running_stream->keying)) {
            const sdp::MediaDescription* audio = live_audio(offer->media);
            const auto picked = audio ? choose_offered_crypto(audio->attributes, config.srtp_suites) : std::nullopt;
            if (picked) {
                const auto decoded = sdp::decode_crypto(*picked);
                // The keys count as unchanged only if there are equally many and each matches the
                // one at the same position; two keys against one is already a change. A crypto
                // line that cannot be decoded also counts as different and is left to the later
                // steps.
                bool same = decoded && decoded->keys.size() == sdes->remote.keys.size();
                for (std::size_t i = 0; same && i < decoded->keys.size(); ++i) {
                    same = same_master_key(decoded->keys[i], sdes->remote.keys[i]);
                }
                // The same master key under another cipher is refused, since the running keys
                // would then be reused with a different algorithm. Only the cipher is compared, so
                // a suite change that keeps the cipher passes, and so does a new key with a new
                // cipher.
                if (same && srtp::suite_info(from_sdp_suite(decoded->suite)).cipher !=
                                srtp::suite_info(from_sdp_suite(sdes->remote.suite)).cipher) {
                    return refuse(CallMediaError{CallMediaError::UnusableKeying{}});
                }
            }
        } else if (const auto* dtls = std::get_if<sdp::DtlsKeying>(&s->running_stream->keying)) {
            const sdp::MediaDescription* audio = live_audio(offer->media);
            std::vector<std::string> offered = audio ? sdp::attribute_values(audio->attributes, "fingerprint")
                                                     : std::vector<std::string>{};
            // Fingerprints in the audio section take precedence; the session-level ones serve only
            // when it has none. An offer with none at either level passes this check, while a list
            // that differs in content or order from the running one is refused.
            if (offered.empty()) offered = sdp::attribute_values(offer->attributes, "fingerprint");
            if (!offered.empty() && offered != dtls->fingerprints) {
                return refuse(CallMediaError{CallMediaError::DtlsFingerprintChanged{}});
            }
        }
    }
    const std::optional<SdesKey> answer_key = answer_sdes_key(config, offer->media, current, engine.media_keys);
    std::optional<std::uint8_t> running_role;
    if (auto media = media_of(engine, e.call)) {
        // The role is copied out in a scope of its own, so the media lock is released before the
        // DTLS terms, ICE terms and answer are worked out. The running handshake role must be
        // kept, because a new setup value would contradict the association in use.
        std::lock_guard<std::mutex> guard(media->mutex);
        if (media->link) running_role = media->link->endpoint.config.role;
    }
    auto dtls = dtls_terms(engine, config, true, &*offer, running_role, e.call, now);
    if (!dtls) return refuse(std::move(dtls.error()));
    auto ice = answer_ice_parameters(engine, e.call, config.ice, *offer, now);
    if (!ice) return refuse(std::move(ice.error()));
    auto answer = negotiate_answer(config, *offer, advertised.value_or(media_address), session_id, version, answer_key,
                                   *dtls ? std::optional<DtlsTexts>((*dtls)->texts) : std::nullopt, text);
    if (!answer) return refuse(std::move(answer.error()));
    const auto live = [](const sdp::SessionDescription& d) {
        return std::ranges::any_of(d.media, [](const auto& m) { return m.port != 0; });
    };
    // An offer whose sections all have port 0, answered by sections that also all have port 0,
    // would leave no media at all and is refused. An offer with no media sections is not caught by
    // this test.
    if (!offer->media.empty() && !live(*offer) && !live(*answer)) return refuse(std::nullopt);
    add_ice_attributes(*answer, *ice, &*offer);
    const std::string body = sdp::to_text(*answer);
    // The finished text is checked against the running media before it is sent, because once
    // accepted the far end would switch to keying this end's media cannot follow. A call without
    // media has nothing to conflict with.
    if (has_media && description_changes_keying(engine.calls, e.call, as_bytes(body))) {
        return refuse(CallMediaError{CallMediaError::KeyingChanged{}});
    }
    // Nothing about the answer is stored unless the call logic takes it. From here on the record
    // is changed to match what was sent.
    if (!calls.accept_session(e.call, body, now)) return;
    s = find(engine, e.call);
    if (!s) return;
    s->version = version;
    if (*dtls) {
        // The first certificate identity stays with the call; later answers change only the setup
        // value.
        if (!s->dtls_identity) s->dtls_identity = (*dtls)->identity;
        s->setup = (*dtls)->texts.setup;
    } else {
        s->setup.reset();
    }
    s->answered = true;
    if (answer_key) s->previous_answer_key = answer_key->clone();
    store_ice_parameters(engine, e.call, std::move(*ice));
}

// The codec's name in the end-of-call report.
std::string_view report_payload_name(media::CodecKind codec) noexcept {
    switch (codec) {
        case media::CodecKind::Pcmu: return "PCMU";
        case media::CodecKind::Pcma: return "PCMA";
        case media::CodecKind::G722: return "G722";
        case media::CodecKind::G729: return "G729";
        case media::CodecKind::Opus: return "opus";
        case media::CodecKind::L16Narrowband:
        case media::CodecKind::L16Wideband: return "L16";
    }
    // Reached only for a value outside the enumeration, as the switch names its codecs without a
    // default.
    return "PCMU";
}

// An NTP time (32.32) as a file time (100 ns units since 1601); before 1970 it counts as 1970.
std::uint64_t file_time_of_ntp(std::uint64_t ntp) noexcept {
    constexpr std::uint64_t kNtpToUnix = 2208988800ULL;
    constexpr std::uint64_t kUnixToFileSeconds = 11644473600ULL;
    const std::uint64_t seconds = ntp >> 32;
    // For NTP seconds 2208988801 with fraction 0x80000000, the Unix time is 1 second and the
    // fraction becomes 5000000 units, giving 116444736015000000. The product stays below 2^56, so
    // it cannot overflow. The clamp to 0 keeps the unsigned subtraction from wrapping, and the
    // fraction is then dropped too.
    const std::uint64_t unix_seconds = seconds < kNtpToUnix ? 0 : seconds - kNtpToUnix;
    const std::uint64_t fraction = ((ntp & 0xFFFF'FFFFULL) * 10'000'000ULL) >> 32;
    return (unix_seconds + kUnixToFileSeconds) * 10'000'000ULL + (seconds < kNtpToUnix ? 0 : fraction);
}

// One end's RFC 3611 block in the report's terms: 127 in a one-byte estimate means absent.
quality_report::VoipMetrics report_metrics(const rtcp::VoipMetricsBlock& b) {
    const auto estimate = [](std::uint8_t v) { return v == 127 ? std::nullopt : std::optional<std::uint8_t>(v); };
    const auto level = [](std::int8_t v) { return v == 127 ? std::nullopt : std::optional<std::int8_t>(v); };
    quality_report::VoipMetrics m;
    m.signal_level = level(b.signal_level_dbm0);
    m.noise_level = level(b.noise_level_dbm0);
    m.residual_echo_return_loss = estimate(b.rerl_db);
    m.r_factor = estimate(b.r_factor);
    m.external_r_factor = estimate(b.ext_r_factor);
    m.mos_lq = estimate(b.mos_lq);
    m.mos_cq = estimate(b.mos_cq);
    m.jitter_buffer_adaptive = b.rx_config.jba;
    m.jitter_buffer_rate = b.rx_config.jb_rate;
    m.jitter_buffer_nominal = b.jb_nominal_ms;
    m.jitter_buffer_maximum = b.jb_maximum_ms;
    m.jitter_buffer_absolute_maximum = b.jb_abs_max_ms;
    m.burst_duration = b.burst_duration_ms;
    m.gap_duration = b.gap_duration_ms;
    m.round_trip_delay = b.round_trip_delay_ms;
    m.end_system_delay = b.end_system_delay_ms;
    m.loss_rate = b.loss_rate;
    m.discard_rate = b.discard_rate;
    m.burst_density = b.burst_density;
    m.gap_density = b.gap_density;
    m.gmin = b.gmin;
    return m;
}

// The end-of-call report of a media that received RTP and knows both of its
// RTP addresses; none otherwise.
std::optional<quality_report::QualitySummary> end_of_call_report(const call_media::CallMedia& media,
                                                                 const call_media::StreamStatistics& statistics,
                                                                 Instant now) {
    if (!media.stream.far_ssrc || !media.local_address || !statistics.voip_metrics) return std::nullopt;
    quality_report::QualitySummary r;
    r.local_address = *media.local_address;
    r.remote_address = media.stream.remote;
    r.payload_name = std::string(report_payload_name(media.codec));
    r.payload_type = media.wire_payload_type;
    // Start and stop are derived from the same NTP base, so their difference is the media's own
    // elapsed time even if the system clock was set during the call.
    r.start = file_time_of_ntp(call_media::ntp_time(media.ntp_base, media.epoch));
    r.stop = file_time_of_ntp(call_media::ntp_time(media.ntp_base, now));
    r.local_ssrc = media.stream.ssrc;
    r.remote_ssrc = *media.stream.far_ssrc;
    r.sample_rate = media.rtp_clock;
    r.local_metrics = report_metrics(*statistics.voip_metrics);
    if (media.stream.far_metrics) r.remote_metrics = report_metrics(*media.stream.far_metrics);
    return r;
}

// The family's relay when no ICE agent holds it any more: every agent that was
// to use it went with a media that runs no ICE (the far end answered without it,
// or with a=ice-mismatch). Nobody else would give it back, so it goes from here,
// allocation and all; a relay an agent still holds comes back with that agent.
void give_back_unheld_relay(Engine& engine, ice::SharedRelayRef& relay, const SocketAddress& local) {
    // A count of one means the reference passed in is the last. The client is moved out under the
    // relay's lock, but the hand-over waits until the lock is released and the reference dropped.
    // A relay that was never allocated is simply let go.
    if (!relay || relay.use_count() != 1) return;
    std::optional<MediaRelay> taken;
    relay->locked([&](ice::SharedRelayState& s) {
        if (s.client.state == turn::TurnState::Allocated) taken = MediaRelay{std::move(s.client), local, s.server};
    });
    relay.reset();
    if (taken) give_back_relay(engine, std::move(*taken));
}

void on_ended(Engine& engine, std::uint32_t call, CallOperations& calls, Instant now) {
    // The join, both ways.
    call_media::drop_join_of_ended(engine, call);
    // The record, and the checks held for its address when no other record names it.
    std::optional<SocketAddress> address;
    if (const auto it = engine.media_sessions.calls.find(call); it != engine.media_sessions.calls.end()) {
        // The address is saved before the record is erased, because the last packets and the
        // returned relays below still need it.
        address = it->second.media_address;
        engine.media_sessions.calls.erase(it);
    }
    sync_setup_record(engine, call);
    if (address) {
        // The ended call's own record is already gone, so a match can only be another call on the
        // same address, whose early checks must survive.
        const bool shared = std::ranges::any_of(engine.media_sessions.calls,
                                                [&](const auto& entry) { return entry.second.media_address == address; });
        if (!shared) engine.early_checks.erase(*address);
    }
    // The family's share of its relay goes once neither its root nor any branch is left.
    const auto fork = engine.media_sessions.forks.find(call);
    const std::uint32_t root = fork == engine.media_sessions.forks.end() ? call : fork->second;
    // The call's own entry is removed before the family is counted. With root 5 and branches 6 and
    // 7, ending 5 first leaves entries pointing to 5, so the relay stays; when the last branch
    // ends, neither is left and the relay under 5 is taken out.
    engine.media_sessions.forks.erase(call);
    const bool family_left =
        engine.media_sessions.calls.contains(root) ||
        std::ranges::any_of(engine.media_sessions.forks, [&](const auto& entry) { return entry.second == root; });
    if (!family_left) {
        auto node = engine.media_sessions.shared_relays.extract(root);
        if (node && address) give_back_unheld_relay(engine, node.mapped(), *address);
    }
    engine.media_sessions.answering.erase(call);
    // A relay the call's agent alone still holds goes back to the stack before
    // the agent's last datagrams are taken, so that the end of the call, not the
    // agent's release of an unused relay, decides where it goes. A relay the
    // family still shares stays with the family.
    const auto give_back = [&](call_media::CallIce& ice, const std::optional<SocketAddress>& local) {
        auto* full = std::get_if<std::unique_ptr<call_media::FullIce>>(&ice);
        if (full && *full && local) give_back_agent_relays(engine, (*full)->agent, *local);
    };
    // The early agent says its last.
    if (auto early = engine.pending_ice.find(call); early != engine.pending_ice.end()) {
        give_back(early->second, address);
        for (auto& d : call_media::drain_ice_datagrams(early->second, now)) {
            queue_outgoing_packet(engine, call, address, OutgoingPacket{d.destination, d.transport, std::move(d.bytes)});
        }
        engine.pending_ice.erase(early);
    }

    const auto found = engine.calls.find(call);
    // A call that never got media ends here, with neither a quality report nor an Ended event.
    if (found == engine.calls.end()) return;
    // This copy keeps the media alive once the map entry is erased. It is declared before the
    // lock, so the mutex still exists when the lock is destroyed.
    const call_media::SharedCallMedia media = found->second;
    engine.calls.erase(found);
    std::unique_lock<std::mutex> guard(media->mutex);
    // Set under the lock, so anyone else still holding the shared media can see that it is over
    // once they get the mutex.
    media->ended = true;
    // Nothing the analysers still hold is reported after the media's end.
    call_media::reset_inband(*media);
    if (std::unique_ptr<call_media::FrameRecorder> recorder = std::move(media->recorder)) {
        auto finished = recorder->finish();
        // Finding that no recording was running is an ordinary outcome and is not reported; other
        // failures to finish the file become a Failed event.
        if (!finished && !finished.error().holds<CallMediaError::NotRecording>()) {
            engine.media_events.emplace_back(call, MediaEvent{MediaEventKinds::Failed{std::move(finished.error())}});
        }
    }
    const auto queue = [&](const call_media::MediaDatagram& d) {
        // A datagram without a destination cannot be sent and is dropped. The payload is copied,
        // so the queued packet does not depend on the media's buffers.
        if (!d.destination) return;
        queue_outgoing_packet(engine, call, address,
                              OutgoingPacket{*d.destination, d.transport, std::vector<std::uint8_t>(d.payload.begin(), d.payload.end())});
    };
    if (auto bye = call_media::send_goodbye(*media, now)) queue(*bye);
    // The running link and its successor, where present, are closed before the drain below, so
    // that what the closing produces can still be picked up and sent.
    for (auto* link : {&media->link, &media->successor}) {
        if (*link) {
            dtls::close((*link)->endpoint);
            call_media::dtls_handshake_step(**link);
        }
    }
    while (auto d = call_media::poll_transmit(*media, now)) queue(*d);
    if (std::holds_alternative<std::unique_ptr<call_media::FullIce>>(media->ice)) {
        give_back(media->ice, address ? address : media->local_address);
        for (auto& d : call_media::drain_ice_datagrams(media->ice, now)) {
            // When the record supplied an address, the agent's last datagrams go out through it.
            // Without one, only datagrams of transport 0 are pushed directly; the rest are
            // discarded.
            if (address) {
                queue_outgoing_packet(engine, call, address, OutgoingPacket{d.destination, d.transport, std::move(d.bytes)});
            } else if (d.transport == 0) {
                push_outgoing_datagram(engine, OutgoingDatagram{d.destination, call, std::move(d.bytes)});
            }
        }
    }
    // Taken after the goodbye and the final drain, so the figures cover them, and while the lock
    // is still held.
    call_media::StreamStatistics statistics = call_media::statistics(*media, now);
    const auto report = end_of_call_report(*media, statistics, now);
    // The report goes out through the call logic, which is never called with a media lock held.
    guard.unlock();
    if (report) {
        const auto published = calls.publish_quality_report(call, *report, now);
        // There are three outcomes: an error gives an event with false, a report sent gives one
        // with true, and a successful call that returns false gives no event at all.
        if (!published || *published) {
            engine.media_events.emplace_back(call, MediaEvent{MediaEventKinds::QualityReportSent{published.has_value()}});
        }
    }
    // Queued last, after any recording failure or report result, so a reader of the queue sees
    // Ended as the final event this teardown adds for the call.
    engine.media_events.emplace_back(call, MediaEvent{MediaEventKinds::Ended{std::move(statistics)}});
}

}  // namespace

// Digits map to 0 to 9, '*' to 10, '#' to 11 and letters of either case to 12 to 15, so 'C' gives
// 12 + 2 = 14. Any other character gives 0, the same as '0'.
std::uint8_t info_digit_event(char digit) noexcept {
    if (digit >= '0' && digit <= '9') return static_cast<std::uint8_t>(digit - '0');
    if (digit == '*') return 10;
    if (digit == '#') return 11;
    if (digit >= 'A' && digit <= 'D') return static_cast<std::uint8_t>(12 + digit - 'A');
    if (digit >= 'a' && digit <= 'd') return static_cast<std::uint8_t>(12 + digit - 'a');
    return 0;
}

// Only the credentials are passed on, not the candidates. Passing none clears whatever the agent
// holds as pending.
void apply_ice_credentials(call_media::CallIce& ice, const std::optional<LocalIceParameters>& parameters) {
    std::optional<ice::IceCredentials> credentials;
    if (parameters) credentials = parameters->credentials;
    call_media::set_pending_ice_credentials(ice, std::move(credentials));
}

Result<LocalIceParameters, CallMediaError> renew_ice_parameters(LocalIceParameters old,
                                                                endpoint::IdentifierGenerator& generator,
                                                                std::optional<std::vector<ice::IceCandidate>> candidates) {
    auto credentials = base64_token(generator);
    if (!credentials) return fail(std::move(credentials.error()));
    old.credentials = std::move(*credentials);
    // Without a new list the old candidates stay, so a renewal may change nothing but the
    // credentials.
    if (candidates) old.candidates = std::move(*candidates);
    return old;
}

Result<std::optional<LocalIceParameters>, CallMediaError> answer_ice_parameters(Engine& engine, std::uint32_t call_id,
                                                                                IceMode mode,
                                                                                const sdp::SessionDescription& offer,
                                                                                Instant now) {
    CallSession* s = find(engine, call_id);
    if (!s || !s->media_address) return std::optional<LocalIceParameters>{};
    const SocketAddress media_address = *s->media_address;
    const std::optional<SocketAddress> advertised = s->advertised_address;
    auto params = local_ice_parameters(engine, true, call_id, mode, media_address, advertised, false, now);
    if (!params || !*params) return params;
    s = find(engine, call_id);
    const auto before = s && s->far_end ? ice_of(*s->far_end) : std::nullopt;
    const auto after = ice_of(offer);
    // A restart is recognised only when both ufrag and password differ from the far end's last
    // known ones. If just one changed, or either side carries no credentials, the present terms
    // are answered again. The comparison needs the record's `far_end` to be still the old
    // description, which is why a re-offer does not overwrite it beforehand.
    if (!before || !after || before->ufrag == after->ufrag || before->password == after->password) return params;
    std::optional<std::vector<ice::IceCandidate>> candidates;
    if (auto media = media_of(engine, call_id)) {
        std::lock_guard<std::mutex> guard(media->mutex);
        if (const auto* full = std::get_if<std::unique_ptr<call_media::FullIce>>(&media->ice)) {
            // A running full agent knows its current candidates, so they replace the ones in the
            // stored terms. Otherwise the stored ones are kept.
            candidates = ice::local_candidates((*full)->agent, (*full)->stream);
        }
    }
    auto renewed = renew_ice_parameters(std::move(**params), engine.media_keys, std::move(candidates));
    if (!renewed) return fail(std::move(renewed.error()));
    return std::optional<LocalIceParameters>(std::move(*renewed));
}

void store_ice_parameters(Engine& engine, std::uint32_t call_id, std::optional<LocalIceParameters> parameters) {
    CallSession* s = find(engine, call_id);
    if (!s) return;
    // First terms, or the removal of terms, only change the record and the engine's view; the
    // running agent is not given new credentials.
    if (!s->local_ice || !parameters) {
        s->local_ice = std::move(parameters);
        sync_setup_record(engine, call_id);
        return;
    }
    // Compared before the move overwrites the old terms. Answering again with the same credentials
    // therefore leaves the agent undisturbed.
    const bool changed = s->local_ice->credentials != parameters->credentials;
    s->local_ice = std::move(parameters);
    sync_setup_record(engine, call_id);
    if (!changed) return;
    if (auto media = media_of(engine, call_id)) {
        std::lock_guard<std::mutex> guard(media->mutex);
        apply_ice_credentials(media->ice, s->local_ice);
    }
}

void apply_response_answer(Engine& engine, std::uint32_t call_id, const std::optional<SipBody>& body, Instant now) {
    CallSession* s = find(engine, call_id);
    if (!s) return;
    // A response without a usable description keeps the earlier one, and negotiation runs either
    // way.
    if (auto parsed = parse_body(body)) s->far_end = std::move(*parsed);
    apply_negotiation(engine, call_id, now);
}

void handle_agent_event(Engine& engine, const CallEvent& event, CallOperations& calls, Instant now) {
    // The event type is resolved at compile time. A type with no branch here falls through without
    // effect.
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, call_events::IncomingCall>) {
                on_incoming(engine, e, calls);
            } else if constexpr (std::is_same_v<E, call_events::CallProgress>) {
                apply_response_answer(engine, e.call, e.body, now);
            } else if constexpr (std::is_same_v<E, call_events::CallForked>) {
                on_forked(engine, e, calls, now);
            } else if constexpr (std::is_same_v<E, call_events::CallConfirmed>) {
                on_confirmed(engine, e, calls, now);
            } else if constexpr (std::is_same_v<E, call_events::SessionChanged>) {
                on_session_changed(engine, e, now);
            } else if constexpr (std::is_same_v<E, call_events::Reoffer>) {
                on_reoffer(engine, e, calls, now);
            } else if constexpr (std::is_same_v<E, call_events::SessionChangeFailed>) {
                on_change_failed(engine, e);
            } else if constexpr (std::is_same_v<E, call_events::CallEnded>) {
                on_ended(engine, e.call, calls, now);
            } else if constexpr (std::is_same_v<E, call_events::DtmfReceived>) {
                // The duration stays empty when the event gives none, so a reader can tell an
                // unknown length from a length of zero.
                std::optional<Duration> held;
                if (e.held_ms) held = Duration::from_millis(*e.held_ms);
                engine.media_events.emplace_back(
                    e.call, MediaEvent{MediaEventKinds::DigitReceived{e.digit, info_digit_event(e.digit), held,
                                                                      DigitSource::Info}});
            }
        },
        event);
}

}  // namespace brenvo::engine::session
