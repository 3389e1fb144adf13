// Building a call's media from the negotiated stream, and switching running
// media to another codec in place.
#include <algorithm>

#include "core/sdp/crypto.h"
#include "dtls/handshake/certificate.h"
#include "engine/engine.h"
#include "engine/record/recorder.h"
#include "engine/session/apply.h"
#include "engine/session/certificate.h"
#include "engine/session/codec_config.h"
#include "engine/session/create.h"
#include "engine/session/inband.h"
#include "engine/session/queues.h"
#include "engine/session/siprec.h"
#include "engine/stack/stun_routing.h"
#include "nat/ice/agent.h"
#include "nat/ice/sdp.h"

namespace brenvo::engine::session {
namespace {

// The longest render delay common_checks accepts; a delay of exactly 500 ms still passes.
constexpr Duration kMostRenderDelay = Duration::from_millis(500);

std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The parsed line is written back to SDP text and read again by sdes_keys_from_crypto, so
// parameters and master key come out together, or its error goes to the caller.
Result<SrtpKeys, CallMediaError> keys_of_line(const sdp::SdesCrypto& crypto) {
    return sdes_keys_from_crypto(sdp::encode_crypto(crypto));
}

// Checks shared by both paths: the codec this build runs and the render delay.
std::optional<CallMediaError> common_checks(const sdp::NegotiatedStream& stream, const MediaSettings& settings) {
    // This tests the codec in the negotiated stream's rtpmap, not the codec argument the callers
    // were given, so an unknown encoding fails with its payload number and name.
    if (!codec_from_rtpmap(stream.codec)) {
        return CallMediaError{CallMediaError::UnknownPayload{stream.codec.payload_type, stream.codec.encoding}};
    }
    if (settings.render_delay > kMostRenderDelay) {
        return CallMediaError{CallMediaError::RenderDelayTooLong{settings.render_delay, kMostRenderDelay}};
    }
    return std::nullopt;
}

// The far end's ICE terms, when this end runs ICE and they can be used.
struct IcePlan {
    // False with no error means the call goes on without ICE. When it is true, remote is set as
    // well, and build_new dereferences it without another test.
    bool run = false;
    std::optional<ice::IceDescription> remote;
};

// Gives one of three results: run ICE with the far end's terms, run without ICE, or fail the
// build. A plan that runs also proves that local_ice and media_address are set, which build_new
// relies on.
Result<IcePlan, CallMediaError> plan_ice(const CallSession& s, const sdp::NegotiatedStream& stream) {
    IcePlan plan;
    // With no ICE of this end's own, the answer is plain media, before the Required mode is looked
    // at.
    if (!s.local_ice) return plan;
    std::optional<ice::IceDescription> remote;
    if (s.far_end && s.media_address) {
        if (const sdp::MediaDescription* live = live_audio(s.far_end->media)) {
            remote = ice::read_sdp_attributes(*s.far_end, *live);
            // Terms that cannot be used are dropped as if none had been sent: both ends lite, so
            // neither would start checks, a mismatch the far end reported, no candidates, or a
            // default destination that its candidates do not bear out.
            if (remote && ((s.local_ice->lite && remote->lite) || remote->mismatch || remote->candidates.empty() ||
                           ice::default_destination_mismatch(*s.far_end, *live, remote->candidates, true))) {
                remote.reset();
            }
        }
    }
    if (!remote) {
        // Only the Required mode turns missing or unusable terms into a failure; otherwise the
        // media runs without ICE.
        if (s.codec_config.ice == IceMode::Required) return fail(CallMediaError{CallMediaError::IceRequired{}});
        return plan;
    }
    // ICE runs here only with RTCP on the RTP port or with no RTCP at all; a separate RTCP port
    // fails the build.
    if (std::holds_alternative<sdp::RtcpSeparate>(stream.rtcp)) {
        return fail(CallMediaError{CallMediaError::IceNeedsRtcpMux{}});
    }
    plan.run = true;
    plan.remote = std::move(remote);
    return plan;
}

// The far end's checks that reached the socket before the media existed go to
// its new ICE state as if they came now: answered, their sources learned as
// peer-reflexive candidates, their triggered checks queued (RFC 8445 7.3.1.3,
// 7.3.1.4).
void replay_early_checks(Engine& engine, call_media::CallIce& ice, const SocketAddress& local, Instant now) {
    for (EarlyStunCheck& check : take_early_checks(engine, local, now)) {
        if (auto* full = std::get_if<std::unique_ptr<call_media::FullIce>>(&ice)) {
            // Transaction ids are topped up before each check, not once for the whole loop, so a
            // long run of saved checks does not depend on a single refill.
            call_media::refill_transaction_ids(**full);
            (void)ice::receive((*full)->agent, local, check.source, check.bytes, now);
        } else if (auto* lite = std::get_if<std::unique_ptr<call_media::IceLiteResponder>>(&ice)) {
            call_media::lite_answer_check(**lite, local, check.source, check.bytes);
        }
    }
}

// Built from the IP address without the port, so calls on the same address that set no cname of
// their own share this one.
std::string default_cname(const SocketAddress& local) { return "brenvo@" + local.ip().to_string(); }

}  // namespace

// The cast relies on the order of the sdp::Direction enumerators; reordering them would change the
// byte that events carry.
std::uint8_t direction_byte(sdp::Direction d) noexcept { return static_cast<std::uint8_t>(d); }

namespace {

// An ICE state the build drops instead of handing it to the media (the media
// runs no ICE, or the build fails) leaves the relays it shares on its way out,
// so that the agent that goes on using one, or the call's end, can still give
// it back; a relay it alone holds goes back to the stack at once.
struct DroppedIce {
    // Both the engine and the ICE state are held by reference, so the guard has to be declared
    // after the state it watches: it is then destroyed first, while that state still exists.
    Engine& engine;
    call_media::CallIce& ice;
    std::optional<SocketAddress> local;
    DroppedIce(Engine& e, call_media::CallIce& i, std::optional<SocketAddress> l) : engine(e), ice(i), local(l) {}
    DroppedIce(const DroppedIce&) = delete;
    DroppedIce& operator=(const DroppedIce&) = delete;
    // Once the state has been moved on, the variant still holds its alternative but the pointer in
    // it is null, so the guard does nothing. It acts only on a full agent still left here, and
    // only when the local address is known.
    ~DroppedIce() {
        auto* full = std::get_if<std::unique_ptr<call_media::FullIce>>(&ice);
        if (full && *full && local) give_back_agent_relays(engine, (*full)->agent, *local);
    }
};

}  // namespace

// Only queues the event. The call's record and any media already running stay as they are, so a
// caller has to return or skip its own changes itself.
void report_failure(Engine& engine, std::uint32_t call_id, CallMediaError error) {
    engine.media_events.emplace_back(call_id, MediaEvent{MediaEventKinds::Failed{std::move(error)}});
}

namespace {

// Works in order: keying, ICE, settings, build, then the sending side under the media's lock, and
// last the entry in engine.calls and the Started event. Each failure returns before that entry is
// made, so a failed build leaves the call without media and with one Failed event.
void build_new(Engine& engine, std::uint32_t call_id, sdp::NegotiatedStream stream, media::CodecKind codec,
               const BuildOptions& options, std::vector<CodecCandidate> candidates, Instant now) {
    CallSession& s = engine.media_sessions.calls.at(call_id);
    call_media::MediaBuild b;

    // DTLS-SRTP terms.
    if (const auto* dtls = std::get_if<sdp::DtlsKeying>(&stream.keying)) {
        // The role is checked before a certificate is made, so a missing or unreadable setup value
        // costs no key generation.
        if (!s.setup || !dtls::parse_setup(*s.setup)) return report_failure(engine, call_id, CallMediaError{CallMediaError::DtlsRole{}});
        auto identity = make_dtls_certificate(engine, true, call_id, now);
        if (!identity) return report_failure(engine, call_id, CallMediaError{CallMediaError::DtlsIdentity{}});
        // The call's record keeps the identity from here on, even when a later step fails the
        // build.
        s.dtls_identity = *identity;
        call_media::DtlsSetup d;
        d.identity = (*identity)->identity;
        d.remote_fingerprints = dtls->fingerprints;
        d.remote_setup = dtls->setup;
        d.local_setup = s.setup;
        d.local_is_answer = s.answered;
        d.suites = s.codec_config.srtp_suites;
        b.dtls = std::move(d);
    }

    // ICE: the early agent when there is one.
    call_media::CallIce early;
    const DroppedIce early_dropped{engine, early, s.media_address};
    if (auto it = engine.pending_ice.find(call_id); it != engine.pending_ice.end()) {
        early = std::move(it->second);
        // The early agent leaves the pending table before it is known whether ICE will run. If the
        // plan fails or needs no ICE, early_dropped deals with its relays on return.
        engine.pending_ice.erase(it);
    }
    auto plan = plan_ice(s, stream);
    if (!plan) return report_failure(engine, call_id, std::move(plan.error()));
    // Media without ICE has no use for checks saved for its socket.
    if (!plan->run && s.media_address) (void)take_early_checks(engine, *s.media_address, now);
    call_media::CallIce ice;
    const DroppedIce ice_dropped{engine, ice, s.media_address};
    if (plan->run) {
        if (std::holds_alternative<std::monostate>(early)) {
            // A branch of a forked call that made no early agent yet.
            auto made = build_early_ice_agent(engine, call_id, now);
            if (!made) return report_failure(engine, call_id, std::move(made.error()));
            // Success without a value means no early agent was made; early then stays empty and
            // the branch below creates the ICE state from the local parameters.
            if (*made) early = std::move(**made);
        }
        if (!std::holds_alternative<std::monostate>(early)) {
            ice = std::move(early);
        } else {
            // Safe to dereference, as is media_address below: plan_ice sets run only after finding
            // both.
            const LocalIceParameters& p = *s.local_ice;
            call_media::IceSettings settings{text_of(p.credentials.ufrag), text_of(p.credentials.password),
                                             p.controlling, p.tie_breaker, p.lite, p.advertised};
            auto made = call_media::new_call_ice(settings, *s.media_address, endpoint::next_identifier(engine.media_keys), now);
            if (!made) return report_failure(engine, call_id, std::move(made.error()));
            ice = std::move(*made);
        }
        if (auto* full = std::get_if<std::unique_ptr<call_media::FullIce>>(&ice)) {
            // The far end's terms go in before the saved checks are replayed, so those checks meet
            // an agent that already knows the remote description. A lite responder is given no
            // remote description here.
            if (auto r = ice::set_remote_description((*full)->agent, (*full)->stream, *plan->remote, now); !r) {
                return report_failure(engine, call_id, CallMediaError{CallMediaError::Ice{r.error()}});
            }
        }
        replay_early_checks(engine, ice, *s.media_address, now);
        std::vector<OutgoingPacket> packets;
        // Whatever the new state and the replayed checks have produced is sent at once instead of
        // waiting for the media to run. It is queued before the checks below, so it stays queued
        // even if the build then fails.
        for (auto& d : call_media::drain_ice_datagrams(ice, now)) {
            packets.push_back(OutgoingPacket{d.destination, d.transport, std::move(d.bytes)});
        }
        queue_outgoing_packets(engine, call_id, *s.media_address, std::move(packets));
    }

    if (auto e = common_checks(stream, s.media_settings)) return report_failure(engine, call_id, std::move(*e));

    // SDES: this end's accepted line keys what it sends, the far end's what it receives.
    if (const auto* sdes = std::get_if<sdp::SdesKeying>(&stream.keying)) {
        // Both lines are converted before b.sdes is filled, so a bad line in either direction
        // fails the build with no half-set keying.
        auto out = keys_of_line(sdes->local);
        if (!out) return report_failure(engine, call_id, std::move(out.error()));
        auto in = keys_of_line(sdes->remote);
        if (!in) return report_failure(engine, call_id, std::move(in.error()));
        b.sdes = call_media::SdesSetup{sdes->local.tag, out->params, std::move(out->master), in->params,
                                       std::move(in->master)};
    }

    b.call_id = call_id;
    b.codec = codec;
    b.frame_ms = s.codec_config.frame_ms;
    b.payload_type = stream.local_payload_type;  // the accepted set and playout take this end's number
    b.event_payload_type = stream.local_telephone_event;
    // The cast needs sdp::Direction and call_media::Direction to number their values alike.
    b.direction = static_cast<call_media::Direction>(stream.direction);
    b.remote = stream.remote_address;
    const RtcpTarget rtcp = rtcp_target(stream);
    b.rtcp = rtcp.destination;
    if (rtcp.address) b.rtcp_address = *rtcp.address;
    b.local_address = s.media_address;
    b.voip_metrics = stream.voip_metrics;
    b.silence_suppression = s.media_settings.silence_suppression;
    // Every held_audio value except 2 makes a held call silent.
    b.held_silent = s.media_settings.held_audio != 2;
    b.annex_b = options.annex_b;
    b.stall_interval = s.media_settings.stall_timeout;
    b.render_delay = s.media_settings.render_delay;
    b.ssrc = s.numbers.ssrc;
    b.seed = s.numbers.random_state;
    // The fallback name uses the negotiated stream's local address, not the call's media_address.
    b.cname = s.media_settings.cname.value_or(default_cname(stream.local_address));
    b.ntp_base = engine.media_clock;
    b.woken = engine.woken_calls;
    b.now = now;
    auto built = call_media::build(std::move(b), engine.media_keys);
    if (!built) return report_failure(engine, call_id, std::move(built.error()));
    call_media::SharedCallMedia media = std::move(*built);
    {
        std::lock_guard<std::mutex> guard(media->mutex);
        // Sending carries the far end's numbers and the call's own starting values.
        media->stream.payload_type = stream.codec.payload_type;
        media->stream.next_timestamp = s.numbers.timestamp;
        media->stream.next_sequence = s.numbers.sequence;
        media->stream.rtcp.bandwidth = s.media_settings.rtcp_bandwidth;
        // The two ends may number one codec differently. If the far end lists it as 96 and this
        // end as 111, packets go out as 96 while 111 is what is accepted.
        media->wire_payload_type = stream.codec.payload_type;
        // If the far end named no telephone-event number, the value set up by the build stays.
        if (stream.remote_telephone_event) media->event_payload_type = *stream.remote_telephone_event;
        // After this move ice_dropped finds a null agent and leaves its relays alone: the media
        // owns them now. Without ICE an empty state is moved in.
        media->ice = std::move(ice);
        apply_inband_settings(*media, s);
        if (options.feedback && options.feedback->feedback) {
            rtcp::Negotiated n{true, options.feedback->trr_interval, options.feedback->reduced_size};
            call_media::enable_feedback(*media, n, now);
        }
        call_media::configure_text(*media, text_description(options.text), now);
    }
    // The stream is moved into the call's record here, so anything below must read
    // s.running_stream, as the Started event does.
    s.running_stream = std::move(stream);
    media->codec_candidates = candidates;
    s.candidates = std::move(candidates);
    // The media enters the call table only after its payload numbers, ICE, feedback and text are
    // set. build_media later takes this entry as the sign that the codec must be switched, not
    // built.
    engine.calls.insert_or_assign(call_id, media);
    // A recording of the call follows it onto its new media.
    if (const auto leg = siprec::leg_of(engine, call_id)) sync_recording_fork(engine, *leg, false);
    {
        std::lock_guard<std::mutex> guard(media->mutex);
        // Output left by the build needs a wake of its own. The queued flag keeps a call that is
        // already waiting from being woken a second time.
        if (!media->outbox.empty() && !media->queued) {
            media->queued = true;
            call_media::wake_engine(*engine.woken_calls, call_id);
        }
    }
    engine.media_events.emplace_back(
        call_id, MediaEvent{MediaEventKinds::Started{codec, direction_byte(s.running_stream->direction)}});

}

}  // namespace

namespace {

// The codec switch on running media, under its lock throughout.
void switch_codec(Engine& engine, std::uint32_t call_id, call_media::CallMedia& media, sdp::NegotiatedStream stream,
                  media::CodecKind codec, const BuildOptions& options, std::vector<CodecCandidate> candidates,
                  Instant now) {
    CallSession& s = engine.media_sessions.calls.at(call_id);
    // A failure is kept instead of returned, because the feedback and text terms further down are
    // applied whether or not the codec can change.
    std::optional<CallMediaError> failure = common_checks(stream, s.media_settings);
    std::optional<call_media::CodecState> state;
    KeyChanges keys;
    if (!failure) {
        // The new codec state is made before the lock is taken and before the media is touched, so
        // a failure here leaves the old codec running.
        auto made = call_media::new_codec_state(codec, s.codec_config.frame_ms);
        if (!made) {
            failure = std::move(made.error());
        } else {
            call_media::set_annex_b(*made, options.annex_b);
            state = std::move(*made);
        }
    }
    // Without a stored stream there is nothing to compare, so both key changes stay empty and the
    // running keys are kept.
    if (!failure && s.running_stream) {
        auto compared = compare_keying(s.running_stream->keying, stream.keying);
        if (!compared) {
            failure = std::move(compared.error());
            state.reset();
        } else {
            keys = std::move(*compared);
        }
    }
    std::lock_guard<std::mutex> guard(media.mutex);
    if (!failure) {
        // Every codec here but opus and L16/16000 runs an 8000 Hz RTP clock, whatever the far end's rtpmap says.
        const std::uint32_t old_clock = media.rtp_clock;
        const std::uint32_t clock = media::rtp_clock(codec);
        // RTP ticks in one frame: 8000 Hz at 20 ms gives 160, 48000 Hz gives 960. The product is
        // taken in 64 bits before dividing.
        const std::uint32_t ticks = static_cast<std::uint32_t>(std::uint64_t{clock} * s.codec_config.frame_ms / 1000);
        rtp::StreamSettings settings;
        settings.remote = stream.remote_address;
        // Receiving goes by this end's payload numbers, while payload_type below is the far end's
        // number, used for sending.
        settings.accepted = call_media::accepted_payload_types(stream.local_payload_type, codec, stream.local_telephone_event);
        settings.playout.samples_per_frame = ticks;
        settings.clock_rate = clock;
        settings.payload_type = stream.codec.payload_type;
        // The running stream is changed in place rather than replaced, and the keys follow
        // separately, so a direction whose key did not change is not rekeyed.
        rtp::reconfigure(media.stream, settings);
        if (keys.sending) rtp::rekey_outbound(media.stream, keys.sending->params, std::move(keys.sending->master), false);
        if (keys.receiving) rtp::rekey_inbound(media.stream, keys.receiving->params, std::move(keys.receiving->master), false);
        // Digits waiting to go out count in timestamp units of the old clock.
        if (old_clock != 0 && old_clock != clock) {
            const auto rescale = [&](std::uint32_t v) {
                // Keeps the time a digit lasts: 1280 ticks at 8000 Hz are 160 ms and become 7680
                // at 48000 Hz. The 64-bit product cannot overflow; the result rounds down and is
                // capped at the 32-bit maximum.
                const std::uint64_t r = std::uint64_t{v} * clock / old_clock;
                return static_cast<std::uint32_t>(std::min<std::uint64_t>(r, 0xFFFFFFFFULL));
            };
            for (std::uint64_t& entry : media.event_queue) {
                // The upper 32 bits of a queue entry hold the duration; the lower 32 are put back
                // unchanged.
                const std::uint32_t duration = rescale(static_cast<std::uint32_t>(entry >> 32));
                entry = (entry & 0xFFFFFFFFULL) | (std::uint64_t{duration} << 32);
            }
            // The digit being sent is converted too, both what is left and what has passed, so it
            // ends at the right time on the new clock.
            media.sender.remaining = rescale(media.sender.remaining);
            media.sender.elapsed = rescale(media.sender.elapsed);
        }
        // The state is set whenever there is no failure. A new Opus encoder does not know the loss
        // expected on this call, so it is handed over before the state is moved into the media.
        if (codec == media::CodecKind::Opus && state->opus_encoder) {
            (void)media::codec::opus_set_packet_loss(*state->opus_encoder, media.opus_expected_loss);
        }
        // Has to be read before the next line moves the state away.
        media.frame_samples = state->frame_samples;
        media.codec_state = std::move(*state);
        media.codec = codec;
        media.rtp_clock = clock;
        media.frame_ticks = ticks;
        // RTCP follows the far end's new description as the RTP does.
        const RtcpTarget rtcp = rtcp_target(stream);
        media.rtcp_destination = rtcp.destination;
        // When RTCP has no address of its own, the old one stays in the field; rtcp_destination
        // decides whether it counts.
        if (rtcp.address) media.rtcp_address = *rtcp.address;
        media.wire_payload_type = stream.codec.payload_type;
        media.codec_payload_type = stream.local_payload_type;
        media.events_agreed = stream.local_telephone_event.has_value();
        if (stream.remote_telephone_event) media.event_payload_type = *stream.remote_telephone_event;
        if (stream.local_telephone_event) {
            // A new receiver replaces the old one, so nothing it had gathered of a digit carries
            // over the switch.
            media.event_receiver = rtp::TelephoneEventReceiver{};
            media.event_receiver->payload_type = *stream.local_telephone_event;
        } else {
            media.event_receiver.reset();
        }
        // The buffer is never smaller than kMaxPayloadBytes, even when a frame of the new codec
        // needs less.
        media.encode_buffer.assign(std::max<std::uint64_t>(media::payload_bytes_per_frame(codec, s.codec_config.frame_ms),
                                                           media::kMaxPayloadBytes),
                                   0);
        // A pause of 60 ms in the new clock's ticks: 480 at 8000 Hz, 2880 at 48000 Hz.
        media.sender.gap = clock * 6 / 100;
        media.direction = static_cast<call_media::Direction>(stream.direction);
        // Takes events_agreed as just set above, so it has to come after that assignment.
        call_media::configure_inband(media, call_media::codec_rate(codec), media.events_agreed);
        record::follow_codec_rate(media, call_media::codec_rate(codec));
        // Arrival time starts again from the switch, so a silence before it is not held against
        // the new codec.
        media.last_rtp_arrival = now;
        // A clone, because the Changed event below still reads the direction from stream.
        s.running_stream = stream.clone();
        media.codec_candidates = candidates;
        s.candidates = std::move(candidates);
    }
    // Runs after a failed switch as well: the feedback terms do not depend on the codec. Terms
    // that are absent or have feedback off change nothing here.
    if (options.feedback && options.feedback->feedback) {
        call_media::enable_feedback(media, rtcp::Negotiated{true, options.feedback->trr_interval,
                                                            options.feedback->reduced_size}, now);
    }
    // Called even when no text was agreed, with an empty description, so that the media learns of
    // that too.
    call_media::configure_text(media, text_description(options.text), now);
    if (failure) {
        report_failure(engine, call_id, std::move(*failure));
    } else {
        engine.media_events.emplace_back(call_id,
                                         MediaEvent{MediaEventKinds::Changed{codec, direction_byte(stream.direction)}});
    }
}

}  // namespace

// Both the build and the codec switch go through here, so they treat RTCP alike. Callers test the
// address before copying it, since only the separate case fills it.
RtcpTarget rtcp_target(const sdp::NegotiatedStream& stream) {
    if (const auto* separate = std::get_if<sdp::RtcpSeparate>(&stream.rtcp)) {
        return RtcpTarget{call_media::RtcpDestination::Separate, separate->remote};
    }
    if (std::holds_alternative<sdp::RtcpMuxed>(stream.rtcp)) return RtcpTarget{call_media::RtcpDestination::Multiplexed, {}};
    return RtcpTarget{};
}

// The entry in engine.calls decides the path: no media yet means a full build, otherwise the
// running media switches codec and keeps its stream. A call with no session record is ignored,
// with no event.
void build_media(Engine& engine, std::uint32_t call_id, sdp::NegotiatedStream stream, media::CodecKind codec,
                 const BuildOptions& options, std::vector<CodecCandidate> candidates, Instant now) {
    if (!engine.media_sessions.calls.contains(call_id)) return;
    const auto running = engine.calls.find(call_id);
    if (running == engine.calls.end()) {
        build_new(engine, call_id, std::move(stream), codec, options, std::move(candidates), now);
        return;
    }
    // A reference of its own, so the media stays alive through the switch even if its table entry
    // goes away.
    const call_media::SharedCallMedia media = running->second;
    switch_codec(engine, call_id, *media, std::move(stream), codec, options, std::move(candidates), now);
}

}  // namespace brenvo::engine::session
