/*
 * Turns a call's stored local and far descriptions into running media. The pair is negotiated into
 * one audio stream, checked against the SRTP mode and extended with feedback, text and codec
 * options. A call without media, or one whose codec changed, goes to build_media; otherwise the
 * running media is altered in place under its mutex, comparing the new stream with the session's
 * running_stream. That field is replaced only after the update succeeds, so the next comparison
 * starts from what is really running. Failures are reported on the call, and those that break the
 * SRTP policy also mark the session.
 */
#include "engine/session/apply.h"

#include <algorithm>

#include "base/ascii.h"
#include "core/sdp/crypto.h"
#include "dtls/handshake/certificate.h"
#include "engine/call_media/codecs.h"
#include "engine/engine.h"
#include "engine/session/answer.h"
#include "engine/session/call_session.h"
#include "engine/session/codec_config.h"
#include "nat/ice/agent.h"
#include "nat/ice/sdp.h"
#include "rtp/text.h"

namespace brenvo::engine::session {
namespace {

using sdp::SdpError;

// Port 0 marks a refused or disabled section, so it is passed over. The pointer refers into d and
// is null when no live audio exists.
const sdp::MediaDescription* first_live_audio(const sdp::SessionDescription& d) {
    for (const auto& m : d.media) {
        if (m.media == "audio" && m.port != 0) return &m;
    }
    return nullptr;
}

std::vector<rtcp::AttributeText> attribute_texts(const std::vector<sdp::Attribute>& attributes) {
    std::vector<rtcp::AttributeText> out;
    for (const sdp::Attribute& a : attributes) {
        out.push_back(rtcp::AttributeText{a.name, a.value ? std::optional<std::string_view>(*a.value) : std::nullopt});
    }
    return out;
}

// The error an SDP refusal becomes under the call's SRTP mode, and whether it breaks the policy.
std::pair<CallMediaError, bool> mapped_sdp_error(const SdpError& e, SrtpMode mode) {
    using K = SdpError::Kind;
    if (e.kind == K::CryptoNotOffered || e.kind == K::CryptoKeyReused) {
        // In other modes these two kinds fall through to the plain description error, which does
        // not count as a policy breach.
        if (mode == SrtpMode::BestEffort) return {CallMediaError{CallMediaError::UnusableKeying{}}, true};
    } else if (e.kind == K::CryptoMissing) {
        // A missing crypto line breaks the policy where SRTP is demanded. BestEffort reports it as
        // unusable keying instead, and the remaining modes pass the SDP error on.
        if (demands_srtp(mode)) return {CallMediaError{CallMediaError::SrtpRequired{}}, true};
        if (mode == SrtpMode::BestEffort) return {CallMediaError{CallMediaError::UnusableKeying{}}, true};
    }
    return {CallMediaError{CallMediaError::Description{e}}, false};
}

// The keying against the SRTP mode: the error and whether it breaks the policy.
std::optional<std::pair<CallMediaError, bool>> keying_refusal(const CallSession& s, const sdp::NegotiatedStream& stream,
                                                              const sdp::MediaDescription& local_audio,
                                                              const sdp::MediaDescription& far_audio) {
    const SrtpMode mode = s.codec_config.srtp;
    const sdp::SessionDescription& far = *s.far_end;
    const auto srtp_required = std::make_pair(CallMediaError{CallMediaError::SrtpRequired{}}, true);
    if (std::holds_alternative<sdp::DtlsKeying>(stream.keying)) {
        // Required mode is met by SDES alone, so a DTLS stream is refused here just as an SDES
        // stream is under DtlsRequired below.
        if (mode == SrtpMode::Required) return srtp_required;
        if (std::holds_alternative<sdp::RtcpSeparate>(stream.rtcp)) {
            return std::make_pair(CallMediaError{CallMediaError::DtlsNeedsRtcpMux{}}, false);
        }
    } else if (std::holds_alternative<sdp::PlainKeying>(stream.keying)) {
        if (demands_srtp(mode)) return srtp_required;
        // Plain RTP is allowed in BestEffort unless both ends wrote crypto lines. In that case the
        // negotiation failed to agree on a key, and running unencrypted would hide it.
        if (mode == SrtpMode::BestEffort && has_crypto_attribute(local_audio.attributes) && far_audio.port != 0 &&
            has_crypto_attribute(far_audio.attributes)) {
            return std::make_pair(CallMediaError{CallMediaError::UnusableKeying{}}, true);
        }
    } else if (const auto* sdes = std::get_if<sdp::SdesKeying>(&stream.keying)) {
        if (mode == SrtpMode::DtlsRequired) return srtp_required;
        // The far end must carry a crypto line with the tag of the local key in use. If the local
        // key has tag 2 and the far section lists tag 1 alone, the two ends did not settle on the
        // same line.
        if (far.media.empty() || !find_crypto_attribute(far_audio.attributes, sdes->local.tag)) {
            return std::make_pair(CallMediaError{CallMediaError::UnusableKeying{}}, false);
        }
    }
    return std::nullopt;
}

std::optional<FeedbackParams> feedback_params(const sdp::SessionDescription& local, const sdp::SessionDescription& far,
                                              const sdp::NegotiatedStream& stream) {
    const auto* l = first_live_audio(local);
    const auto* r = first_live_audio(far);
    if (!l || !r || !is_feedback_profile(l->proto) || !is_feedback_profile(r->proto)) return std::nullopt;
    const auto lt = attribute_texts(l->attributes);
    const auto rt = attribute_texts(r->attributes);
    // Each end's attributes are read under that end's own payload number, since the same codec may
    // be numbered differently on the two sides.
    const auto lf = rtcp::read_feedback_attributes(lt, stream.local_payload_type);
    const auto rf = rtcp::read_feedback_attributes(rt, stream.codec.payload_type);
    FeedbackParams p;
    p.feedback = lf.generic_nack && rf.generic_nack;
    if (lf.trr_interval && rf.trr_interval) {
        // The longer interval satisfies both ends: 100 and 500 give 500. If one end names an
        // interval, it applies alone.
        p.trr_interval = std::max(*lf.trr_interval, *rf.trr_interval);
    } else if (lf.trr_interval || rf.trr_interval) {
        p.trr_interval = lf.trr_interval ? *lf.trr_interval : *rf.trr_interval;
    }
    p.reduced_size = rtcp::has_rsize_attribute(lt) && rtcp::has_rsize_attribute(rt);
    return p;
}

}  // namespace

std::optional<call_media::TextDescription> text_description(const std::optional<TextStreamParams>& params) {
    if (!params) return std::nullopt;
    call_media::TextDescription d;
    d.remote = params->far_end;
    d.cps = params->cps;
    // Redundancy runs in both directions or in neither. When it is off the red number is set to 0
    // and the flag tells the reader to ignore it.
    const bool redundancy = params->local_red && params->remote_red;
    // Sending uses the far end's payload numbers and receiving uses this end's, because each side
    // chooses the numbers it wants to receive.
    d.send = call_media::TextPayloadTypes{params->remote_t140, redundancy, redundancy ? *params->remote_red : std::uint8_t{0}};
    d.receive = call_media::TextPayloadTypes{params->local_t140, redundancy, redundancy ? *params->local_red : std::uint8_t{0}};
    // The cast carries the number across, so the two Direction enums must number their values
    // alike.
    d.direction = static_cast<call_media::Direction>(params->direction);
    return d;
}

namespace {

// Pairs the first live local text section with the far section at the same index, since an answer
// keeps the offer's section order. No result is given if that slot is missing, is not text, has
// port 0, lacks an address or lacks t140 on either side.
std::optional<TextStreamParams> text_params(const sdp::SessionDescription& local, const sdp::SessionDescription& far) {
    std::size_t m = 0;
    for (; m < local.media.size(); ++m) {
        if (local.media[m].media == "text" && local.media[m].port != 0) break;
    }
    if (m >= local.media.size() || m >= far.media.size()) return std::nullopt;
    const auto& l = local.media[m];
    const auto& r = far.media[m];
    if (r.media != "text" || r.port == 0) return std::nullopt;
    const auto address = sdp::stream_address(far, r);
    if (!address) return std::nullopt;
    const auto lt = payload_type_for_encoding(l, "t140");
    const auto rt = payload_type_for_encoding(r, "t140");
    if (!lt || !rt) return std::nullopt;
    TextStreamParams p;
    p.far_end = *address;
    p.local_t140 = *lt;
    p.remote_t140 = *rt;
    const auto lr = red_payload_for_text(l, *lt);
    const auto rr = red_payload_for_text(r, *rt);
    if (lr && rr) {
        p.local_red = lr->payload_type;
        p.remote_red = rr->payload_type;
    }
    // The rate is read from the far end's fmtp because it limits what this end may send there.
    if (const auto fmtp = sdp::fmtp_for(r, *rt)) p.cps = text::parse_cps(*fmtp);
    const sdp::Direction ld = sdp::media_direction(local, l);
    const sdp::Direction rd = sdp::media_direction(far, r);
    // Media flows one way only if one end sends and the other receives. A local sendrecv against a
    // far sendonly gives receive but not send, hence RecvOnly; sendonly on both sides gives
    // Inactive.
    const bool send = (ld == sdp::Direction::SendRecv || ld == sdp::Direction::SendOnly) &&
                      (rd == sdp::Direction::SendRecv || rd == sdp::Direction::RecvOnly);
    const bool receive = (ld == sdp::Direction::SendRecv || ld == sdp::Direction::RecvOnly) &&
                         (rd == sdp::Direction::SendRecv || rd == sdp::Direction::SendOnly);
    p.direction = send && receive ? sdp::Direction::SendRecv
                  : send          ? sdp::Direction::SendOnly
                  : receive       ? sdp::Direction::RecvOnly
                                  : sdp::Direction::Inactive;
    return p;
}

std::optional<std::string> local_setup(const sdp::SessionDescription& local) {
    const sdp::MediaDescription* audio = live_audio(local.media);
    const sdp::Attribute* a = audio ? sdp::media_attribute(*audio, "setup") : nullptr;
    // The section's own setup value takes precedence. The session-level one serves when there is
    // no live audio, no such attribute in it or no value.
    if (!a || !a->value) a = sdp::session_attribute(local, "setup");
    if (a && a->value) return a->value;
    return std::nullopt;
}

// This end's DTLS role (0 client, 1 server) from the two setup values; none for holdconn.
Result<std::optional<std::uint8_t>, CallMediaError> dtls_role(const std::string& local,
                                                              const std::optional<std::string>& far) {
    const auto l = dtls::parse_setup(local);
    std::optional<dtls::DtlsSetup> r;
    // A far end that sent no setup is accepted and handled below, while a value that cannot be
    // parsed is refused.
    if (far) {
        r = dtls::parse_setup(*far);
        if (!r) return fail(CallMediaError{CallMediaError::DtlsRole{}});
    }
    if (!l) return fail(CallMediaError{CallMediaError::DtlsRole{}});
    using S = dtls::DtlsSetup;
    // An empty r compares unequal to Holdconn, so this test also holds when the far end gave no
    // setup.
    if (*l == S::Holdconn || r == S::Holdconn) return std::optional<std::uint8_t>{};
    const CallMediaError refused{CallMediaError::DtlsRole{}};
    // Without a far value, a local passive becomes the server and active or actpass becomes the
    // client.
    if (!r) return std::optional<std::uint8_t>(*l == S::Passive ? 1 : 0);
    // The far value picks the opposite role: local actpass against far active gives 1, against far
    // passive 0. Two equal values are refused because neither end would then take the other role.
    switch (*r) {
        case S::Active:
            if (*l == S::Active) return fail(refused);
            return std::optional<std::uint8_t>(1);
        case S::Passive:
            if (*l == S::Passive) return fail(refused);
            return std::optional<std::uint8_t>(0);
        case S::Actpass:
            if (*l == S::Actpass) return fail(refused);
            // A far actpass leaves the choice to this end, so its own active or passive decides.
            return std::optional<std::uint8_t>(*l == S::Active ? 0 : 1);
        case S::Holdconn: break;
    }
    return std::optional<std::uint8_t>{};
}

// The role the running DTLS endpoint plays (0 client, 1 server).
std::optional<std::uint8_t> running_dtls_role(const call_media::CallMedia& media) {
    if (!media.link) return std::nullopt;
    return media.link->endpoint.config.role;
}

}  // namespace

// The local description is searched first and the far one serves when it has no live audio. The
// caller uses the one index for both descriptions, which relies on their sections being in the
// same order.
std::optional<std::size_t> audio_section(const sdp::SessionDescription& local, const sdp::SessionDescription& far_end) {
    for (const auto* d : {&local, &far_end}) {
        for (std::size_t i = 0; i < d->media.size(); ++i) {
            if (d->media[i].media == "audio" && d->media[i].port != 0) return i;
        }
    }
    return std::nullopt;
}

// Decides whether a renegotiated keying can be applied to running media. Switching between plain,
// SDES and DTLS is refused, as is a changed DTLS fingerprint. SDES keys may change, and each
// direction is reported separately.
Result<KeyChanges, CallMediaError> compare_keying(const sdp::StreamKeying& stored, const sdp::StreamKeying& next) {
    if (stored.index() != next.index()) return fail(CallMediaError{CallMediaError::KeyingChanged{}});
    if (const auto* a = std::get_if<sdp::DtlsKeying>(&stored)) {
        if (a->fingerprints != std::get<sdp::DtlsKeying>(next).fingerprints) {
            return fail(CallMediaError{CallMediaError::DtlsFingerprintChanged{}});
        }
        return KeyChanges{};
    }
    KeyChanges out;
    if (const auto* a = std::get_if<sdp::SdesKeying>(&stored)) {
        const auto& b = std::get<sdp::SdesKeying>(next);
        // The local key protects what is sent and the remote key what is received. Both are
        // encoded back into attribute form because the comparison works on that.
        auto sending = far_end_key_update(sdp::encode_crypto(a->local), sdp::encode_crypto(b.local));
        if (!sending) return fail(std::move(sending.error()));
        auto receiving = far_end_key_update(sdp::encode_crypto(a->remote), sdp::encode_crypto(b.remote));
        if (!receiving) return fail(std::move(receiving.error()));
        // Only a replaced key is passed on. An empty member tells update_media to leave that
        // direction's SRTP context alone.
        if (auto* r = std::get_if<KeyReplaced>(&*sending)) out.sending = std::move(r->keys);
        if (auto* r = std::get_if<KeyReplaced>(&*receiving)) out.receiving = std::move(r->keys);
    }
    return out;
}

Result<void, CallMediaError> update_media(call_media::CallMedia& media, const sdp::NegotiatedStream& stored,
                                          const sdp::NegotiatedStream& stream, bool annex_b, bool silence_suppression,
                                          Instant now);

// Called with a call id whenever its descriptions may be complete; an unknown call or a missing
// description ends it without an error. Checks that can refuse the negotiation as a whole come
// before the media is touched.
void apply_negotiation(Engine& engine, std::uint32_t call_id, Instant now) {
    auto found = engine.media_sessions.calls.find(call_id);
    if (found == engine.media_sessions.calls.end()) return;
    CallSession& s = found->second;
    // Payload numbers are remembered before the early return, so a lone offer already counts
    // towards the call's payload map.
    if (s.local) remember_payload_types(s.payload_map, s.local->media);
    if (s.far_end) remember_payload_types(s.payload_map, s.far_end->media);
    if (!s.local || !s.far_end) return;

    const auto refuse = [&](CallMediaError e, bool policy) {
        if (policy) s.srtp_refused = true;
        report_failure(engine, call_id, std::move(e));
    };
    const auto index = audio_section(*s.local, *s.far_end);
    if (!index) return refuse(CallMediaError{CallMediaError::StreamRefused{}}, false);
    auto negotiated = sdp::negotiate_stream(*s.local, *s.far_end, *index);
    if (!negotiated) {
        auto [e, policy] = mapped_sdp_error(negotiated.error(), s.codec_config.srtp);
        return refuse(std::move(e), policy);
    }
    // The result has two layers: an error was handled above, while success holding no stream means
    // that the section was refused.
    if (!*negotiated) return refuse(CallMediaError{CallMediaError::StreamRefused{}}, false);
    sdp::NegotiatedStream stream = std::move(**negotiated);
    const sdp::MediaDescription& local_audio = s.local->media[*index];
    const sdp::MediaDescription& far_audio = s.far_end->media[*index];
    if (auto r = keying_refusal(s, stream, local_audio, far_audio)) return refuse(std::move(r->first), r->second);

    const auto codec = codec_from_rtpmap(stream.codec);
    if (!codec) {
        return refuse(CallMediaError{CallMediaError::UnknownPayload{stream.codec.payload_type, stream.codec.encoding}},
                      false);
    }
    BuildOptions options;
    // Annex B needs the G.729 codec, this end's setting and both fmtp values, each looked up under
    // the number its own side uses.
    options.annex_b = *codec == media::CodecKind::G729 && s.codec_config.g729_annex_b &&
                      annexb_from_fmtp(sdp::fmtp_for(local_audio, stream.local_payload_type)) &&
                      annexb_from_fmtp(sdp::fmtp_for(far_audio, stream.codec.payload_type));
    options.feedback = feedback_params(*s.local, *s.far_end, stream);
    options.text = text_params(*s.local, *s.far_end);
    // One entry for each configured codec, in configured order. With A, B and C configured, the
    // far end naming B and C and B chosen, A is Absent, B Chosen and C Outranked by B. A far end
    // without sections leaves the list empty.
    std::vector<CodecCandidate> candidates;
    if (!s.far_end->media.empty()) {
        std::vector<media::CodecKind> named;
        for (const auto& m : s.far_end->media) {
            for (const auto c : codecs_of_description(m)) named.push_back(c);
        }
        for (const media::CodecKind c : s.codec_config.codecs) {
            if (c == *codec) {
                candidates.push_back({c, CodecCandidate::Outcome::Chosen, std::nullopt});
            } else if (std::ranges::find(named, c) != named.end()) {
                candidates.push_back({c, CodecCandidate::Outcome::Outranked, *codec});
            } else {
                candidates.push_back({c, CodecCandidate::Outcome::Absent, std::nullopt});
            }
        }
    }
    const std::optional<std::string> setup = local_setup(*s.local);
    std::optional<ice::IceDescription> far_ice;
    if (const sdp::MediaDescription* live = live_audio(s.far_end->media)) {
        far_ice = ice::read_sdp_attributes(*s.far_end, *live);
    }

    const auto running = engine.calls.find(call_id);
    if (running == engine.calls.end()) {
        build_media(engine, call_id, std::move(stream), *codec, options, std::move(candidates), now);
        return;
    }
    const call_media::SharedCallMedia media = running->second;
    // The lock is declared after the shared handle, so on every return it is released before the
    // handle is dropped.
    std::unique_lock<std::mutex> lock(media->mutex);
    if (s.local_ice) {
        if (auto* lite = std::get_if<std::unique_ptr<call_media::IceLiteResponder>>(&media->ice)) {
            ice::IceCredentials wanted = s.local_ice->credentials;
            const std::string ufrag(wanted.ufrag.begin(), wanted.ufrag.end());
            // The responder gets the new credentials before any held check is answered below. An
            // unchanged ufrag leaves it alone.
            if ((*lite)->responder.current.ufrag != ufrag) {
                (*lite)->responder.set_credentials(ufrag, SecretBytes(ByteView(wanted.password)));
            }
            // Checks held for credentials the far end learnt early are answered now, when young enough.
            auto& l = **lite;
            if (l.pending && *l.pending == wanted && media->local_address) {
                for (const auto& held : l.held) {
                    // A check that arrived 39 seconds ago is still answered; one from 40 seconds
                    // ago is skipped.
                    if (now.duration_since(held.arrival) < Duration::from_millis(39'500)) {
                        call_media::lite_answer_check(l, *media->local_address, held.source, held.datagram);
                    }
                }
            }
            // The held checks are dropped in every case, including those too old or held for
            // credentials that did not come into use.
            l.held.clear();
        } else if (auto* full = std::get_if<std::unique_ptr<call_media::FullIce>>(&media->ice)) {
            // Unchanged credentials mean no ICE restart, so an ordinary re-offer keeps the working
            // path.
            if ((*full)->agent.local_credentials != s.local_ice->credentials) {
                auto restarted = ice::restart((*full)->agent, s.local_ice->credentials, now);
                call_media::refill_transaction_ids(**full);
                // The far end's description is applied only after a successful restart. The
                // transaction ids are refilled after each of the two steps, as either may have
                // used some up.
                if (restarted && far_ice) restarted = ice::set_remote_description((*full)->agent, (*full)->stream, *far_ice, now);
                call_media::refill_transaction_ids(**full);
                if (!restarted) report_failure(engine, call_id, CallMediaError{CallMediaError::Ice{restarted.error()}});
            }
        }
        call_media::handle_ice_event(*media);
    }
    // Runs only against an existing DTLS link, whose role was fixed by the earlier negotiation.
    if (std::holds_alternative<sdp::DtlsKeying>(stream.keying) && setup && media->link) {
        auto role = dtls_role(*setup, std::get<sdp::DtlsKeying>(stream.keying).setup);
        if (!role) {
            lock.unlock();
            return report_failure(engine, call_id, std::move(role.error()));
        }
        // A holdconn yields no role and passes. A link running as client (0) cannot continue if
        // the new setup values make this end the server (1), so that is refused.
        if (*role && running_dtls_role(*media) && **role != *running_dtls_role(*media)) {
            lock.unlock();
            return report_failure(engine, call_id, CallMediaError{CallMediaError::DtlsRoleChanged{}});
        }
    }
    // The in-place update keeps the codec state, so a different codec has the media built anew
    // instead.
    if (media->codec != *codec) {
        lock.unlock();
        build_media(engine, call_id, std::move(stream), *codec, options, std::move(candidates), now);
        return;
    }
    // Must be worked out before running_stream is overwritten below, since it decides whether a
    // change event is sent.
    const bool changed = !s.running_stream || *s.running_stream != stream;
    Result<void, CallMediaError> updated = {};
    if (s.running_stream) {
        updated = update_media(*media, *s.running_stream, stream, options.annex_b,
                               s.media_settings.silence_suppression, now);
    }
    // The interval and the reduced size take effect only when both ends agreed on NACK feedback.
    if (updated && options.feedback && options.feedback->feedback) {
        call_media::enable_feedback(*media, rtcp::Negotiated{true, options.feedback->trr_interval,
                                                             options.feedback->reduced_size}, now);
    }
    // Called without a description too, so that a re-offer which drops text reaches the text side.
    call_media::configure_text(*media, text_description(options.text), now);
    // Copied here because the session takes the list itself further down.
    if (updated) media->codec_candidates = candidates;
    lock.unlock();
    // Returning here leaves running_stream at the last applied stream, so a later negotiation is
    // not compared with one that was refused.
    if (!updated) return report_failure(engine, call_id, std::move(updated.error()));
    // Read out before the stream is moved into the session, because the event below still needs
    // it.
    const std::uint8_t direction = direction_byte(stream.direction);
    s.running_stream = std::move(stream);
    s.candidates = std::move(candidates);
    if (changed) engine.media_events.emplace_back(call_id, MediaEvent{MediaEventKinds::Changed{*codec, direction}});
}

// Changes running media to a new stream of the same codec; the caller holds the media's mutex. The
// keying comparison is the one step that can fail and comes first, so a refusal leaves the media
// as it was.
Result<void, CallMediaError> update_media(call_media::CallMedia& media, const sdp::NegotiatedStream& stored,
                                          const sdp::NegotiatedStream& stream, bool annex_b,
                                          bool /*silence_suppression*/, Instant now) {
    auto keys = compare_keying(stored.keying, stream.keying);
    if (!keys) return fail(std::move(keys.error()));
    if (stream.remote_address != stored.remote_address) {
        rtp::set_remote_address(media.stream, stream.remote_address);
        // A new address may mean a new sender with its own numbering, so receive state starts over
        // and the arrival time counts from now.
        rtp::reset_receive(media.stream);
        media.last_rtp_arrival = now;
    }
    // RTCP follows the far end: a new RTP port moves the port above it, and a
    // hold by the null address stops it.
    if (stream.rtcp != stored.rtcp) {
        const RtcpTarget rtcp = rtcp_target(stream);
        media.rtcp_destination = rtcp.destination;
        // When the new target has no address the last one stays, while the destination above is
        // replaced either way.
        if (rtcp.address) media.rtcp_address = *rtcp.address;
    }
    // Replaced keys are moved into the stream, so they must not be read from keys afterwards.
    if (keys->sending) rtp::rekey_outbound(media.stream, keys->sending->params, std::move(keys->sending->master), false);
    if (keys->receiving) {
        rtp::rekey_inbound(media.stream, keys->receiving->params, std::move(keys->receiving->master), false);
    }
    // The codec stays, but either end may have renumbered it or the events, or
    // agreed events anew or no more: sending takes the far end's numbers,
    // receiving and playout this end's.
    if (stream.codec.payload_type != stored.codec.payload_type) {
        // If the far end renumbers the codec from 96 to 97, packets go out as 97 from here on.
        // What this end accepts depends on its own numbers and is left alone.
        media.stream.payload_type = stream.codec.payload_type;
        media.wire_payload_type = stream.codec.payload_type;
    }
    if (stream.local_payload_type != stored.local_payload_type ||
        stream.local_telephone_event != stored.local_telephone_event) {
        media.codec_payload_type = stream.local_payload_type;
        // The accepted set is built from both local numbers together, so a change to either one
        // rebuilds it.
        media.stream.accepted =
            call_media::accepted_payload_types(stream.local_payload_type, media.codec, stream.local_telephone_event);
    }
    // When the far end no longer names an event payload, the last number stays in place.
    if (stream.remote_telephone_event) media.event_payload_type = *stream.remote_telephone_event;
    if (stream.local_telephone_event != stored.local_telephone_event) {
        // A new event number starts with a fresh receiver, so an event half received under the old
        // number is discarded. Without a number no receiver exists.
        media.event_receiver.reset();
        if (stream.local_telephone_event) {
            media.event_receiver = rtp::TelephoneEventReceiver{};
            media.event_receiver->payload_type = *stream.local_telephone_event;
        }
    }
    // In-band handling is reconfigured only when events become agreed or cease to be. Moving them
    // from 101 to 100 leaves it untouched.
    if (media.events_agreed != stream.local_telephone_event.has_value()) {
        media.events_agreed = stream.local_telephone_event.has_value();
        call_media::configure_inband(media, call_media::codec_rate(media.codec), media.events_agreed);
    }
    const auto receives = [](sdp::Direction d) { return d == sdp::Direction::SendRecv || d == sdp::Direction::RecvOnly; };
    // While this end does not receive, silence is expected, so it must not count as a stall. When
    // receiving resumes, as from sendonly to sendrecv, the arrival time restarts so that the time
    // on hold is not counted.
    if (!receives(stream.direction)) media.stalled = false;
    if (!receives(stored.direction) && receives(stream.direction)) media.last_rtp_arrival = now;
    media.direction = static_cast<call_media::Direction>(stream.direction);
    call_media::set_annex_b(media.codec_state, annex_b);
    return {};
}

}  // namespace brenvo::engine::session
