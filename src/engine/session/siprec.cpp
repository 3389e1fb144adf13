#include "engine/session/siprec.h"

#include <algorithm>

#include "core/message/header_grammar.h"
#include "core/message/multipart.h"
#include "core/sdp/crypto.h"
#include "core/sdp/parse.h"
#include "core/sdp/negotiate.h"
#include "engine/engine.h"
#include "engine/session/offer.h"

namespace brenvo::siprec {
namespace {

std::size_t tag_length(srtp::SrtpSuite s) noexcept { return srtp::suite_info(s).srtp_tag_length; }

}  // namespace

std::vector<session::SdesKey> sdes_keys(endpoint::IdentifierGenerator& keys, const session::CodecConfig& settings,
                                        std::optional<srtp::SrtpSuite> running) {
    if (!running) return session::offer_sdes_keys(settings.srtp_suites, keys);
    std::vector<srtp::SrtpSuite> candidates;
    if (settings.srtp_suites) {
        candidates = settings.srtp_suites->empty() ? std::vector<srtp::SrtpSuite>{*running} : *settings.srtp_suites;
    } else {
        candidates = {srtp::SrtpSuite::AeadAes256Gcm, srtp::SrtpSuite::AesCm80};
    }
    const auto info = srtp::suite_info(*running);
    std::erase_if(candidates, [&](srtp::SrtpSuite s) {
        return srtp::suite_info(s).key_length < info.key_length || tag_length(s) < tag_length(*running);
    });
    if (candidates.empty()) candidates = {*running};
    std::vector<session::SdesKey> out;
    for (const srtp::SrtpSuite s : candidates) out.push_back(session::new_sdes_key(s, keys));
    return out;
}

sdp::SessionDescription write_offer(const session::PayloadFormat& format, const RecordingLeg::Configuration& config,
                                    std::uint64_t session_id,
                                    const std::optional<std::array<std::vector<session::SdesKey>, 2>>& keys) {
    sdp::SessionDescription d = sdp::new_session(sdp::origin_for(session_id, 1, config.local.ip()),
                                                 sdp::connection_for(config.local.ip()));
    const std::array<SocketAddress, 2> sockets = {config.local, config.far};
    for (std::size_t i = 0; i < 2; ++i) {
        sdp::MediaDescription m = sdp::new_media("audio", sockets[i].port(), keys ? "RTP/SAVP" : "RTP/AVP",
                                                 {std::to_string(format.rtpmap.payload_type)});
        if (sockets[i].ip() != config.local.ip()) m.connection = sdp::connection_for(sockets[i].ip());
        m.attributes.push_back(sdp::attribute("rtpmap", sdp::rtpmap_text(format.rtpmap)));
        if (format.fmtp) {
            m.attributes.push_back(sdp::attribute("fmtp", std::to_string(format.rtpmap.payload_type) + " " + *format.fmtp));
        }
        m.attributes.push_back(sdp::flag_attribute("sendonly"));
        m.attributes.push_back(sdp::attribute("label", i == 0 ? "1" : "2"));
        if (keys) {
            for (const auto& line : session::offer_crypto_attributes((*keys)[i])) {
                m.attributes.push_back(sdp::crypto_attribute(line));
            }
        }
        d.media.push_back(std::move(m));
    }
    return d;
}

RecordingMetadata metadata_for_hold(const RecordingMetadata& metadata, std::uint8_t hold) {
    RecordingMetadata copy = metadata;
    if (hold == 0 || metadata.participants.size() < 2) return copy;
    // Bit 0 (this end holds) silences the far end's participant; bit 1 this end's.
    std::vector<std::string> silenced;
    const auto sent_by = [&](const std::string& participant) {
        for (const auto& a : metadata.participant_streams) {
            if (a.participant_id == participant) silenced.insert(silenced.end(), a.send.begin(), a.send.end());
        }
    };
    if (hold & 1) sent_by(metadata.participants[1].id);
    if (hold & 2) sent_by(metadata.participants[0].id);
    for (auto& a : copy.participant_streams) {
        std::erase_if(a.send, [&](const std::string& s) { return std::ranges::find(silenced, s) != silenced.end(); });
        std::erase_if(a.recv, [&](const std::string& s) { return std::ranges::find(silenced, s) != silenced.end(); });
    }
    return copy;
}

std::optional<session::SrtpKeys> recording_stream_keys(const sdp::SessionDescription& answer,
                                                       const std::vector<session::SdesKey>& offered, std::size_t stream) {
    if (stream >= answer.media.size()) return std::nullopt;
    const sdp::MediaDescription& m = answer.media[stream];
    if (m.port == 0 || !session::is_secure_profile(m.proto)) return std::nullopt;
    for (const auto& a : m.attributes) {
        if (a.name != "crypto" || !a.value) continue;
        const auto line = sdp::parse_crypto(*a.value);
        if (!line || line->tag == 0 || line->tag > offered.size()) continue;
        const auto suite = sdp::suite_from_name(line->suite);
        if (!suite || session::from_sdp_suite(*suite) != offered[line->tag - 1].suite) continue;
        auto keys = session::sdes_keys_from_crypto(*line);
        if (keys) return std::move(*keys);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> leg_of(const engine::Engine& engine, std::uint32_t call_id) {
    for (const auto& [leg, record] : engine.recording_legs) {
        if (record && record->recorded_call == call_id) return leg;
    }
    return std::nullopt;
}

void apply_answer(engine::Engine& engine, std::uint32_t leg_id, const std::optional<sdp::SessionDescription>& answer) {
    const auto it = engine.recording_legs.find(leg_id);
    if (it == engine.recording_legs.end() || !it->second || !answer) return;
    RecordingLeg& leg = *it->second;
    for (std::size_t i = 0; i < 2; ++i) {
        leg.targets[i].reset();
        if (i >= answer->media.size() || answer->media[i].port == 0) continue;
        const auto target = sdp::stream_address(*answer, answer->media[i]);
        if (!target) continue;
        // RFC 7866 12.2: a stream the server keyed nothing for gets nothing.
        if (leg.keys && !recording_stream_keys(*answer, (*leg.keys)[i], i)) continue;
        leg.targets[i] = target;
    }
    leg.answer = answer;
}

Result<void, CallMediaError> stop(engine::Engine& engine, session::CallOperations& calls, std::uint32_t call_id,
                                  Instant now) {
    const auto leg = leg_of(engine, call_id);
    if (!leg) return fail(CallMediaError{CallMediaError::NotRecording{}});
    if (const auto media = engine.calls.find(call_id); media != engine.calls.end()) {
        std::lock_guard<std::mutex> guard(media->second->mutex);
        media->second->fork.reset();
    }
    engine.recording_legs.erase(*leg);
    auto hung = calls.hangup(*leg, now);
    if (!hung) return fail(CallMediaError{CallMediaError::Signalling{std::move(hung.error())}});
    return {};
}

std::optional<sdp::SessionDescription> answer_in_body(const session::SipBody& body) {
    if (body.content_type.empty() || body.bytes.empty()) return std::nullopt;
    const auto type = message::header::parse_media_type(body.content_type);
    if (!type) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(body.bytes.data()), body.bytes.size());
    const auto is = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
               });
    };
    std::string_view sdp_text;
    if (is(type->type, "application") && is(type->subtype, "sdp")) {
        sdp_text = text;
    } else {
        const auto parts = message::multipart::parse_body(*type, text);
        if (!parts) return std::nullopt;
        const message::MultipartPart* part = message::multipart::find_in_body(*parts, "application", "sdp");
        if (!part) return std::nullopt;
        sdp_text = part->body;
    }
    auto parsed = sdp::parse_default(as_bytes(sdp_text));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

void push_metadata(engine::Engine& engine, session::CallOperations& calls, std::uint32_t leg_id, Instant now) {
    const auto it = engine.recording_legs.find(leg_id);
    if (it == engine.recording_legs.end() || !it->second || !it->second->metadata_pending) return;
    const RecordingMetadata metadata = metadata_for_hold(it->second->metadata, it->second->hold);
    const auto sent = calls.send_recording_metadata(leg_id, metadata, now);
    // The call into the agent may have ended the leg: look it up again.
    const auto again = engine.recording_legs.find(leg_id);
    if (again == engine.recording_legs.end() || !again->second) return;
    again->second->metadata_pending = !sent && sent.error().kind == session::kChangeInProgress;
}

namespace {

bool is_leg(const engine::Engine& engine, std::uint32_t call_id) {
    const auto it = engine.recording_legs.find(call_id);
    return it != engine.recording_legs.end() && it->second;
}

std::optional<sdp::SessionDescription> parse_text(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    auto parsed = sdp::parse_default(as_bytes(*text));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

void follow_ended(engine::Engine& engine, session::CallOperations& calls, std::uint32_t call_id, Instant now) {
    if (is_leg(engine, call_id)) {
        // The server hung up: the recording ends, the recorded call goes on untouched.
        engine.recording_legs.erase(call_id);
        return;
    }
    const auto leg = leg_of(engine, call_id);
    if (!leg) return;
    engine.recording_legs.erase(*leg);
    (void)calls.hangup(*leg, now);
}

}  // namespace

void follow_event(engine::Engine& engine, const session::CallEvent& event, session::CallOperations& calls,
                  Instant now) {
    namespace ev = session::call_events;
    if (const auto* confirmed = std::get_if<ev::CallConfirmed>(&event)) {
        if (!is_leg(engine, confirmed->call) || !confirmed->with_response) return;
        apply_answer(engine, confirmed->call, confirmed->body ? answer_in_body(*confirmed->body) : std::nullopt);
    } else if (const auto* changed = std::get_if<ev::SessionChanged>(&event)) {
        if (is_leg(engine, changed->call)) {
            apply_answer(engine, changed->call, parse_text(changed->remote));
            push_metadata(engine, calls, changed->call, now);
            return;
        }
        const auto leg = leg_of(engine, changed->call);
        if (!leg) return;
        RecordingLeg& record = *engine.recording_legs.at(*leg);
        if (record.hold == changed->hold) return;
        record.hold = changed->hold;
        record.metadata_pending = true;
        push_metadata(engine, calls, *leg, now);
    } else if (const auto* failed = std::get_if<ev::SessionChangeFailed>(&event)) {
        if (is_leg(engine, failed->call)) push_metadata(engine, calls, failed->call, now);
    } else if (const auto* ended = std::get_if<ev::CallEnded>(&event)) {
        follow_ended(engine, calls, ended->call, now);
    }
}

}  // namespace brenvo::siprec
