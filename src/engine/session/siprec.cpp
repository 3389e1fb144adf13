/*
 * Records a call by placing a second call, the leg, that carries both directions to a recording
 * server. start settles keying, sends offer and metadata, and stores the leg under its own call
 * id. From then on follow_event drives the work: an answer sets the targets and
 * sync_recording_fork puts a tap on the recorded call's media, while hold, codec and replacement
 * changes are passed on to the leg. The tap is guarded by the media's mutex. Calls into
 * CallOperations may end a leg, so code that goes on using one afterwards looks it up again.
 */
#include "engine/session/siprec.h"

#include <algorithm>

#include "core/message/header_grammar.h"
#include "core/message/multipart.h"
#include "core/sdp/crypto.h"
#include "core/sdp/parse.h"
#include "core/sdp/negotiate.h"
#include "core/sdp/write.h"
#include "engine/call_media/codecs.h"
#include "engine/engine.h"
#include "engine/session/agent_calls.h"
#include "engine/session/lookups.h"
#include "engine/session/offer.h"
#include "rtp/srtp/session.h"
#include "ua/text.h"

namespace brenvo::siprec {
namespace {

std::size_t tag_length(srtp::SrtpSuite s) noexcept { return srtp::suite_info(s).srtp_tag_length; }

CallMediaError signalling(engine::agent::AgentError error) {
    return CallMediaError{CallMediaError::Signalling{std::move(error)}};
}

// What start reads of the recorded call's running media, under its lock.
struct RunningCall {
    bool in_clear = true;
    bool sdes = false;
    bool keyed = false;  // the stream is protected
    // Empty for a DTLS call whose handshake has not yet given keys, and for a call in the clear.
    std::optional<srtp::SrtpSuite> suite;
    // Bit 0 is this end's hold and bit 1 the far end's, as metadata_for_hold reads them.
    std::uint8_t hold = 0;
};

RunningCall read_running(call_media::CallMedia& media) {
    // The values are copied out under the lock, so start can go on to call the agent without
    // holding it.
    std::lock_guard<std::mutex> guard(media.mutex);
    RunningCall r;
    r.hold = media.hold;
    if (const auto* sdes = std::get_if<call_media::SdesKeyed>(&media.keying)) {
        r.in_clear = false;
        r.sdes = true;
        r.keyed = true;
        r.suite = sdes->suite;
    } else if (std::holds_alternative<call_media::DtlsKeyed>(media.keying)) {
        // DTLS counts as encrypted even before its keys exist, so such a call is not taken for one
        // in the clear during the handshake.
        r.in_clear = false;
        if (media.link) {
            if (const auto* keys = std::get_if<call_media::DtlsKeys>(&media.link->outcome)) {
                r.keyed = true;
                r.suite = keys->suite;
            }
        }
    }
    return r;
}

// The format the call's media sends, as the last negotiation that built or updated it gave it.
std::optional<session::PayloadFormat> sent_format(const engine::Engine& engine, std::uint32_t call_id) {
    const auto s = engine.media_sessions.calls.find(call_id);
    // A call without a running stream has no format yet: start reports that as NoDescription, and
    // follow_codec leaves the leg alone.
    if (s == engine.media_sessions.calls.end() || !s->second.running_stream) return std::nullopt;
    return session::PayloadFormat{s->second.running_stream->codec, s->second.running_stream->codec_fmtp};
}

// The order of the participants matters: index 0 is this end and index 1 the far end, which
// metadata_for_hold and follow_replaced rely on.
RecordingMetadata new_metadata(session::CallOperations& calls, const session::CallParty& here,
                               const session::CallParty& there) {
    endpoint::IdentifierGenerator& ids = calls.identifiers();
    const std::string session_id = new_metadata_id(ids);
    const std::string here_id = new_metadata_id(ids);
    const std::string there_id = new_metadata_id(ids);
    const std::string stream1 = new_metadata_id(ids);
    const std::string stream2 = new_metadata_id(ids);
    const auto participant = [](const std::string& id, const session::CallParty& party) {
        ParticipantNameId name{party.uri, {}};
        // A party without a display name is still listed by its URI, with an empty list of names.
        if (party.display) name.names.push_back(ParticipantName{std::nullopt, *party.display});
        return RecordingParticipant{id, {std::move(name)}};
    };
    RecordingMetadata m;
    m.sessions.push_back(RecordingSession{session_id, {}, std::nullopt, std::nullopt, std::nullopt});
    m.participants = {participant(here_id, here), participant(there_id, there)};
    // The labels 1 and 2 must equal the label attributes in write_offer, since they tie each
    // described stream to its media section.
    m.streams = {RecordingStream{stream1, session_id, "1"}, RecordingStream{stream2, session_id, "2"}};
    m.participant_streams = {ParticipantStreamAssoc{here_id, {stream1}, {}},
                             ParticipantStreamAssoc{there_id, {stream2}, {}}};
    return m;
}

// The pointer lasts only as long as the leg's entry in the map, so fetch it again after any call
// that may end the leg.
RecordingLeg* find_leg(engine::Engine& engine, std::uint32_t leg_id) {
    const auto it = engine.recording_legs.find(leg_id);
    return it == engine.recording_legs.end() ? nullptr : it->second.get();
}

// The stream's sending context from the stored answer: (stream, tag) as the
// context's key, so the two streams' keys of one tag never mix.
std::optional<std::pair<std::uint32_t, std::optional<srtp::SrtpContext>>> stream_context(const RecordingLeg& leg,
                                                                                       std::size_t stream) {
    // A leg sent in the clear has no keys, and an unanswered one has no chosen tag; neither can
    // have a context.
    if (!leg.keys || !leg.answer) return std::nullopt;
    auto found = recording_stream_keys(*leg.answer, (*leg.keys)[stream], stream);
    if (!found) return std::nullopt;
    // The stream number goes in the upper 16 bits: stream 0 with tag 2 gives 2, and stream 1 with
    // tag 2 gives 65538.
    const std::uint32_t key = (static_cast<std::uint32_t>(stream) << 16) | (found->first & 0xFFFFu);
    return std::make_pair(key, std::optional<srtp::SrtpContext>(
                                   srtp::new_context(found->second.params, std::move(found->second.master))));
}

}  // namespace

// Offers suites no weaker than the one protecting the recorded call, judged by key length and tag
// length, with a fresh key for each.
std::vector<session::SdesKey> sdes_keys(endpoint::IdentifierGenerator& keys, const session::CodecConfig& settings,
                                        std::optional<srtp::SrtpSuite> running) {
    // With no running suite known, as during a DTLS handshake, there is nothing to measure against
    // and the configured order is offered unfiltered.
    if (!running) return session::offer_sdes_keys(settings.srtp_suites, keys);
    std::vector<srtp::SrtpSuite> candidates;
    if (settings.srtp_suites) {
        candidates = settings.srtp_suites->empty() ? std::vector<srtp::SrtpSuite>{*running} : *settings.srtp_suites;
    } else {
        candidates = {srtp::SrtpSuite::AeadAes256Gcm, srtp::SrtpSuite::AesCm80};
    }
    const auto info = srtp::suite_info(*running);
    // A suite must reach the running one in both lengths. A call on AeadAes256Gcm, with 32-byte
    // keys, drops AesCm80 for its 16-byte key; a call on AesCm80 keeps both defaults.
    std::erase_if(candidates, [&](srtp::SrtpSuite s) {
        return srtp::suite_info(s).key_length < info.key_length || tag_length(s) < tag_length(*running);
    });
    // The running suite meets its own bar, so it stands in when the filter leaves nothing and the
    // offer keeps at least one line per stream.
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
    // Stream 0 uses config.local and stream 1 config.far. sync_recording_fork pairs sockets and
    // streams in the same order, and the two must agree.
    const std::array<SocketAddress, 2> sockets = {config.local, config.far};
    for (std::size_t i = 0; i < 2; ++i) {
        sdp::MediaDescription m = sdp::new_media("audio", sockets[i].port(), keys ? "RTP/SAVP" : "RTP/AVP",
                                                 {std::to_string(format.rtpmap.payload_type)});
        // The session-level connection already names the address of config.local, so a section
        // needs its own only when its address differs.
        if (sockets[i].ip() != config.local.ip()) m.connection = sdp::connection_for(sockets[i].ip());
        m.attributes.push_back(sdp::attribute("rtpmap", sdp::rtpmap_text(format.rtpmap)));
        if (format.fmtp) {
            m.attributes.push_back(sdp::attribute("fmtp", std::to_string(format.rtpmap.payload_type) + " " + *format.fmtp));
        }
        m.attributes.push_back(sdp::flag_attribute("sendonly"));
        m.attributes.push_back(sdp::attribute("label", i == 0 ? "1" : "2"));
        if (keys) {
            // Tags start again at 1 in each section, which is why stream_context adds the stream
            // number to its key.
            for (const auto& line : session::offer_crypto_attributes((*keys)[i])) {
                m.attributes.push_back(sdp::crypto_attribute(line));
            }
        }
        d.media.push_back(std::move(m));
    }
    return d;
}

RecordingMetadata metadata_for_hold(const RecordingMetadata& metadata, std::uint8_t hold) {
    // The hold is applied to a copy. The stored metadata keeps its streams, so lifting the hold
    // brings them back in the next document.
    RecordingMetadata copy = metadata;
    if (hold == 0 || metadata.participants.size() < 2) return copy;
    // Bit 0 (this end holds) silences the far end's participant; bit 1 this end's.
    std::vector<std::string> silenced;
    const auto sent_by = [&](const std::string& participant) {
        for (const auto& a : metadata.participant_streams) {
            if (a.participant_id == participant) silenced.insert(silenced.end(), a.send.begin(), a.send.end());
        }
    };
    // A hold of 1 collects what participant 1 sends, 2 what participant 0 sends, and 3 both.
    if (hold & 1) sent_by(metadata.participants[1].id);
    if (hold & 2) sent_by(metadata.participants[0].id);
    for (auto& a : copy.participant_streams) {
        // A silenced stream is taken out of the sending and receiving lists of all participants,
        // while the list of streams itself stays as it was.
        std::erase_if(a.send, [&](const std::string& s) { return std::ranges::find(silenced, s) != silenced.end(); });
        std::erase_if(a.recv, [&](const std::string& s) { return std::ranges::find(silenced, s) != silenced.end(); });
    }
    return copy;
}

std::optional<std::pair<std::uint32_t, session::SrtpKeys>> recording_stream_keys(
    const sdp::SessionDescription& answer, const std::vector<session::SdesKey>& offered, std::size_t stream) {
    if (stream >= answer.media.size()) return std::nullopt;
    const sdp::MediaDescription& m = answer.media[stream];
    // A section the server refused with port 0, or answered with a plain profile, has no key to
    // send with.
    if (m.port == 0 || !session::is_secure_profile(m.proto)) return std::nullopt;
    const std::vector<sdp::CryptoAttribute> own = session::offer_crypto_attributes(offered);
    for (const auto& a : m.attributes) {
        if (a.name != "crypto" || !a.value) continue;
        const auto line = sdp::parse_crypto(*a.value);
        // The tag is used as an index into offered, tag 1 being offered[0], so 0 and anything
        // above the number of offered keys must be skipped first.
        if (!line || line->tag == 0 || line->tag > offered.size()) continue;
        const auto suite = sdp::suite_from_name(line->suite);
        // The server has to name the suite offered under that tag; a line pairing the tag with
        // another suite does not select the key.
        if (!suite || session::from_sdp_suite(*suite) != offered[line->tag - 1].suite) continue;
        // The key is read from this end's own line, not the server's: with SDES each side sends
        // under the key it announced itself, and these streams only send.
        auto keys = session::sdes_keys_from_crypto(own[line->tag - 1]);
        if (keys) return std::make_pair(line->tag, std::move(*keys));
    }
    return std::nullopt;
}

Result<std::uint32_t, CallMediaError> start(engine::Engine& engine, session::CallOperations& calls,
                                            std::uint32_t call_id, RecordingLeg::Configuration config, Instant now) {
    // A call has one leg at a time, so a second start is refused before anything is drawn or sent.
    if (leg_of(engine, call_id)) return fail(CallMediaError{CallMediaError::AlreadyRecording{}});
    const auto media = engine.calls.find(call_id);
    if (media == engine.calls.end()) return fail(CallMediaError{CallMediaError::NoDescription{}});
    const auto format = sent_format(engine, call_id);
    if (!format) return fail(CallMediaError{CallMediaError::NoDescription{}});
    const RunningCall running = read_running(*media->second);
    const auto account = calls.account_of(call_id);
    if (!account) return fail(signalling(session::agent_error_of(agent::UaError{agent::UaError::NoSuchAccount{}})));

    // Keying: the call's own audio never reaches the server in the clear unless the account allows it.
    const engine::AccountMedia* overrides = session::account_overrides(engine, *account);
    const bool clear_allowed = overrides != nullptr && overrides->recording_in_clear;
    const session::CodecConfig settings = engine::account_media_settings(engine, *account);
    std::optional<std::array<std::vector<session::SdesKey>, 2>> keys;
    bool in_clear = false;
    if (running.in_clear) {
        // A call in the clear is recorded without keys either way. The flag decides whether the
        // tap may stay should the call become encrypted later, which sync_recording_fork checks.
        in_clear = clear_allowed;
    } else if (clear_allowed) {
        // The account's permission wins over the call's encryption: no keys are made and the leg
        // is offered as RTP/AVP.
        in_clear = true;
    } else {
        std::optional<srtp::SrtpSuite> suite;
        if (running.keyed && running.suite) {
            suite = running.suite;
        } else if (running.sdes) {
            suite = running.suite;
        }
        keys.emplace();
        // Each stream draws its own set, so the two sections are not sent under one master key.
        for (auto& stream : *keys) stream = sdes_keys(engine.media_keys, settings, suite);
    }

    const auto parties = session::call_parties(calls, call_id);
    if (!parties) return fail(CallMediaError{CallMediaError::NoSuchCall{}});
    RecordingLeg leg;
    leg.recorded_call = call_id;
    leg.metadata = new_metadata(calls, parties->first, parties->second);
    const session::SessionNumbers first = session::draw_session_numbers(calls.identifiers());
    const session::SessionNumbers second = session::draw_session_numbers(calls.identifiers());
    // One SDP session holds both streams, so only the first draw's session id is used. The second
    // draw gives stream 1 its SSRC, timestamp and sequence.
    leg.sdp_session_id = first.session_id;
    leg.starts[0] = {first.ssrc, first.timestamp, first.sequence};
    leg.starts[1] = {second.ssrc, second.timestamp, second.sequence};

    const sdp::SessionDescription offer = write_offer(*format, config, leg.sdp_session_id, keys);
    // A call already on hold is described that way from the first document, while leg.metadata
    // keeps the full set of streams.
    auto document = recording_metadata::write(metadata_for_hold(leg.metadata, running.hold));
    if (!document) {
        // The user agent's Recording error, as its own writer would have refused the document.
        const auto kind = static_cast<std::uint8_t>(agent::UaError{agent::UaError::Recording{}}.value.index());
        return fail(signalling(engine::agent::AgentError{kind, "cannot record the call: " + document.error().message()}));
    }
    CallOptions options;
    options.body = SharedBytes(as_bytes(sdp::to_text(offer)));
    options.recording_metadata = std::make_shared<const std::string>(std::move(*document));

    // This has to come before place, because the offer with its keys leaves this end there.
    auto exposed = session::check_sdes_exposure(offer, settings.sdes_tls_only, calls.account_signalling_secure(*account));
    if (!exposed) return fail(std::move(exposed.error()));
    auto placed = calls.place(*account, std::move(options), now);
    if (!placed) return fail(signalling(std::move(placed.error())));

    leg.configuration = std::move(config);
    leg.keys = std::move(keys);
    leg.in_clear = in_clear;
    leg.keys_exposed = *exposed;
    leg.hold = running.hold;
    // Kept so that follow_codec can tell whether the call's payload number has moved away from the
    // one the server was told.
    leg.offered_payload_type = format->rtpmap.payload_type;
    // The leg is stored only now because place supplies the id it is filed under. A failure
    // further up therefore leaves no leg behind.
    engine.recording_legs[*placed] = std::make_shared<RecordingLeg>(std::move(leg));
    if (*exposed && engine.log_sink) {
        engine.log_sink->write(2, "media", now, [&] { return engine::recording_sdes_line(*placed, call_id); });
    }
    return *placed;
}

std::optional<call_media::RecordingFork> take_tap(engine::Engine& engine, std::uint32_t call_id) {
    const auto media = engine.calls.find(call_id);
    if (media == engine.calls.end()) return std::nullopt;
    std::lock_guard<std::mutex> guard(media->second->mutex);
    // The tap is moved out under the media's lock and an empty one left in its place, so it has
    // one owner at a time.
    return std::exchange(media->second->fork, std::nullopt);
}

void follow_codec(engine::Engine& engine, std::uint32_t call_id, session::CallOperations& calls, Instant now) {
    const auto leg_id = leg_of(engine, call_id);
    if (!leg_id) return;
    const auto media = engine.calls.find(call_id);
    if (media == engine.calls.end()) return;
    // This copy of the handle keeps the media and its mutex alive even if the re-offer below
    // removes the call from the engine.
    const call_media::SharedCallMedia shared = media->second;
    const auto format = sent_format(engine, call_id);
    std::uint8_t received = 0;
    {
        // The lock is held just for this read and is taken again after the re-offer, so the agent
        // is not called with it held.
        std::lock_guard<std::mutex> guard(shared->mutex);
        received = shared->codec_payload_type;
    }
    RecordingLeg* leg = find_leg(engine, *leg_id);
    // Only the payload number is compared. Since a successful re-offer stores the new number, the
    // SessionChanged it brings about stops here instead of starting another re-offer.
    if (!format || !leg || format->rtpmap.payload_type == leg->offered_payload_type) return;
    const sdp::SessionDescription offer = write_offer(*format, leg->configuration, leg->sdp_session_id, leg->keys);
    // After a refusal the stored number stays as it was, so the next event on either call finds
    // the difference again and retries.
    if (!calls.reoffer_for_recording(*leg_id, sdp::to_text(offer), now)) return;
    leg = find_leg(engine, *leg_id);  // the call into the agent may have ended the leg
    if (!leg) return;
    leg->offered_payload_type = format->rtpmap.payload_type;
    std::lock_guard<std::mutex> guard(shared->mutex);
    if (!shared->fork) return;
    // Each stream has its own number on the call's side but one shared number towards the server.
    // If the call sends 96 and receives 111, the streams get 96 and 111 and both copies carry 96.
    shared->fork->streams[0].payload_type = format->rtpmap.payload_type;
    shared->fork->streams[1].payload_type = received;
    for (auto& stream : shared->fork->streams) stream.copy_payload_type = leg->offered_payload_type;
}

std::optional<std::uint32_t> leg_of(const engine::Engine& engine, std::uint32_t call_id) {
    // The map is keyed by leg, so finding a leg from its recorded call means searching the
    // records.
    for (const auto& [leg, record] : engine.recording_legs) {
        if (record && record->recorded_call == call_id) return leg;
    }
    return std::nullopt;
}

void apply_answer(engine::Engine& engine, std::uint32_t leg_id, const std::optional<sdp::SessionDescription>& answer) {
    const auto it = engine.recording_legs.find(leg_id);
    // Without a readable answer, the previous targets and keys stay in force.
    if (it == engine.recording_legs.end() || !it->second || !answer) return;
    RecordingLeg& leg = *it->second;
    for (std::size_t i = 0; i < 2; ++i) {
        // Cleared before the checks, so a stream that a new answer refuses or gives no address
        // stops instead of going on to its old target.
        leg.targets[i].reset();
        if (i >= answer->media.size() || answer->media[i].port == 0) continue;
        const auto target = sdp::stream_address(*answer, answer->media[i]);
        if (!target) continue;
        // RFC 7866 12.2: a stream the server keyed nothing for gets nothing.
        if (leg.keys && !recording_stream_keys(*answer, (*leg.keys)[i], i)) continue;
        leg.targets[i] = target;
    }
    // The answer must be stored before the sync, which does nothing without one and reads the
    // chosen tags from it. Passing true has the keys installed again, as the server may have
    // picked other lines.
    leg.answer = answer;
    engine::sync_recording_fork(engine, leg_id, true);
}

Result<void, CallMediaError> stop(engine::Engine& engine, session::CallOperations& calls, std::uint32_t call_id,
                                  Instant now) {
    const auto leg = leg_of(engine, call_id);
    if (!leg) return fail(CallMediaError{CallMediaError::NotRecording{}});
    if (const auto media = engine.calls.find(call_id); media != engine.calls.end()) {
        std::lock_guard<std::mutex> guard(media->second->mutex);
        media->second->fork.reset();
    }
    // The record goes before the hangup, so a CallEnded for the leg finds nothing left to undo.
    // The recording is over even when the hangup fails and its error is returned.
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
                   // Folds ASCII letters only, 'S' (83) becoming 's' (115), so the result does not
                   // depend on a locale.
                   return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
               });
    };
    std::string_view sdp_text;
    if (is(type->type, "application") && is(type->subtype, "sdp")) {
        sdp_text = text;
    } else {
        // Any other type is tried as multipart, where the application/sdp part is the answer; a
        // body without such a part gives none.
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
    // Without a pending update this does nothing, so it can be called after any event on the leg.
    if (it == engine.recording_legs.end() || !it->second || !it->second->metadata_pending) return;
    const RecordingMetadata metadata = metadata_for_hold(it->second->metadata, it->second->hold);
    const auto sent = calls.send_recording_metadata(leg_id, metadata, now);
    // The call into the agent may have ended the leg: look it up again.
    const auto again = engine.recording_legs.find(leg_id);
    if (again == engine.recording_legs.end() || !again->second) return;
    // Only a change already in progress keeps the update pending, to be sent again on the leg's
    // next SessionChanged or SessionChangeFailed. Success and other errors clear it, so a document
    // refused for another reason is not repeated.
    again->second->metadata_pending = !sent && sent.error().kind == session::kChangeInProgress;
}

namespace {

bool is_leg(const engine::Engine& engine, std::uint32_t call_id) {
    const auto it = engine.recording_legs.find(call_id);
    return it != engine.recording_legs.end() && it->second;
}

std::optional<sdp::SessionDescription> parse_text(const std::optional<std::string>& text) {
    // Absent, empty and unreadable text all give none, which apply_answer takes as no new answer.
    if (!text || text->empty()) return std::nullopt;
    auto parsed = sdp::parse_default(as_bytes(*text));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

void follow_ended(engine::Engine& engine, session::CallOperations& calls, std::uint32_t call_id, Instant now) {
    if (is_leg(engine, call_id)) {
        // The server hung up: the recording ends and its tap comes off the
        // recorded call, which goes on otherwise untouched.
        (void)take_tap(engine, engine.recording_legs.at(call_id)->recorded_call);
        engine.recording_legs.erase(call_id);
        return;
    }
    const auto leg = leg_of(engine, call_id);
    if (!leg) return;
    // The recorded call itself is gone here. Its leg is erased before the hangup, so the leg's own
    // CallEnded finds no record.
    engine.recording_legs.erase(*leg);
    (void)calls.hangup(*leg, now);
}

void follow_replaced(engine::Engine& engine, const session::call_events::CallReplaced& e,
                     session::CallOperations& calls, Instant now) {
    const auto leg_id = leg_of(engine, e.replaced);
    if (!leg_id) return;
    const auto parties = session::call_parties(calls, e.call);
    // Returning at this point leaves the tap where it was, because it is taken only once the new
    // parties are known.
    if (!parties) return;
    const std::string id = new_metadata_id(calls.identifiers());
    std::optional<call_media::RecordingFork> tap = take_tap(engine, e.replaced);
    RecordingLeg* leg = find_leg(engine, *leg_id);
    if (!leg) return;
    leg->recorded_call = e.call;
    if (leg->metadata.participants.size() == 2) {
        RecordingParticipant& far = leg->metadata.participants[1];
        // The old id is copied because far is overwritten below, while the stream associations
        // still carry it.
        const std::string old_id = far.id;
        ParticipantNameId name{parties->second.uri, {}};
        if (parties->second.display) name.names.push_back(ParticipantName{std::nullopt, *parties->second.display});
        far = RecordingParticipant{id, {std::move(name)}};
        for (auto& a : leg->metadata.participant_streams) {
            // The far end's stream passes to the new participant under its old id and label, so
            // the server goes on with the same stream.
            if (a.participant_id == old_id) a.participant_id = id;
        }
    }
    leg->metadata_pending = true;
    // Parking the tap lets the sync put the same one on the new call, with its SSRCs and numbering
    // intact. The test keeps an empty result from wiping out a tap parked earlier.
    if (tap) leg->parked = std::move(tap);
    // No new answer has come, so a moved tap keeps the contexts it has; one made afresh is keyed
    // all the same.
    engine::sync_recording_fork(engine, *leg_id, false);
    push_metadata(engine, calls, *leg_id, now);
    follow_codec(engine, e.call, calls, now);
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
            // The leg's change is complete, so an update held back by it can go out now. Sending
            // it may end the leg, hence the lookup before follow_codec.
            push_metadata(engine, calls, changed->call, now);
            if (RecordingLeg* leg = find_leg(engine, changed->call)) follow_codec(engine, leg->recorded_call, calls, now);
            return;
        }
        follow_codec(engine, changed->call, calls, now);
        // Looked up only after follow_codec, whose re-offer may already have ended the leg.
        const auto leg = leg_of(engine, changed->call);
        if (!leg) return;
        RecordingLeg& record = *engine.recording_legs.at(*leg);
        // Many session changes leave the hold as it was, and those send the server no new
        // metadata.
        if (record.hold == changed->hold) return;
        record.hold = changed->hold;
        record.metadata_pending = true;
        push_metadata(engine, calls, *leg, now);
    } else if (const auto* failed = std::get_if<ev::SessionChangeFailed>(&event)) {
        if (!is_leg(engine, failed->call)) return;
        // A failed change also frees the leg for the next one, so the pending metadata and codec
        // are tried again here.
        push_metadata(engine, calls, failed->call, now);
        if (RecordingLeg* leg = find_leg(engine, failed->call)) follow_codec(engine, leg->recorded_call, calls, now);
    } else if (const auto* replaced = std::get_if<ev::CallReplaced>(&event)) {
        follow_replaced(engine, *replaced, calls, now);
    } else if (const auto* ended = std::get_if<ev::CallEnded>(&event)) {
        follow_ended(engine, calls, ended->call, now);
    }
}

}  // namespace brenvo::siprec

namespace brenvo::engine {

void sync_recording_fork(Engine& engine, std::uint32_t leg_id, bool rekey) {
    const auto found = engine.recording_legs.find(leg_id);
    if (found == engine.recording_legs.end() || !found->second || !found->second->answer) return;  // not answered yet
    RecordingLeg& leg = *found->second;
    const auto media = engine.calls.find(leg.recorded_call);
    if (media == engine.calls.end()) return;
    call_media::CallMedia& m = *media->second;
    // Held to the end, so the media does not see a tap with new addresses but old payload numbers
    // or keys.
    std::lock_guard<std::mutex> guard(m.mutex);
    // An unkeyed leg without the account's permission is live only while the call itself has no
    // keying. If the call turns to SDES or DTLS, the next sync takes its tap off.
    const bool live = leg.keys || leg.in_clear || std::holds_alternative<call_media::NoKeying>(m.keying);
    if (!live) {
        // An encrypted call's audio goes to the server in the clear only when the account allows it.
        if (m.fork) leg.parked = std::exchange(m.fork, std::nullopt);
        return;
    }
    bool fresh = false;
    if (!m.fork) {
        if (leg.parked) {
            m.fork = std::exchange(leg.parked, std::nullopt);
        } else {
            m.fork.emplace();
            m.fork->protected_leg = leg.keys.has_value();
            for (std::size_t i = 0; i < 2; ++i) {
                call_media::ForkStream& s = m.fork->streams[i];
                // A new tap begins with the numbers start drew for the leg; a parked one skips
                // this and keeps its own.
                s.ssrc = leg.starts[i].ssrc;
                s.sequence_base = leg.starts[i].sequence;
                s.timestamp_base = leg.starts[i].timestamp;
            }
            fresh = true;
        }
    }
    const std::array<SocketAddress, 2> sockets{leg.configuration.local, leg.configuration.far};
    for (std::size_t i = 0; i < 2; ++i) {
        call_media::ForkStream& s = m.fork->streams[i];
        // A stream without a target gets a default address as a filler, and enabled is false
        // alongside it.
        s.addressing = {sockets[i], leg.targets[i].value_or(SocketAddress{})};
        s.enabled = leg.targets[i].has_value();
        // Stream 0 copies what the call sends and stream 1 what it receives, and the two payload
        // numbers may differ.
        s.payload_type = i == 0 ? m.wire_payload_type : m.codec_payload_type;
        s.copy_payload_type = leg.offered_payload_type;
    }
    // Keys go in for a new answer or a new tap. A tap brought back from parking by a sync without
    // rekey keeps its contexts.
    if (leg.keys && (rekey || fresh)) {
        call_media::install_recording_keys(*m.fork, siprec::stream_context(leg, 0), siprec::stream_context(leg, 1));
    }
}

}  // namespace brenvo::engine
