/*
 * Starts the three re-offers this end can make on a call: an ICE restart, a new codec order and a
 * new media address. Each one copies the stored local description, edits the copy and passes it to
 * send, so a refused send leaves the stored description as it was. The session is written only
 * after the send succeeds. restart_ice and change_codecs then park their result as pending, while
 * readdress puts the new address in force at once.
 */
#include "engine/session/reoffer.h"

#include <algorithm>
#include <set>

#include "core/sdp/audio.h"
#include "core/sdp/negotiate.h"
#include "core/sdp/write.h"
#include "engine/call_media/routing.h"
#include "engine/engine.h"
#include "engine/session/create.h"
#include "engine/session/events.h"
#include "engine/session/offer.h"
#include "nat/ice/agent.h"
#include "nat/ice/sdp.h"

namespace brenvo::engine::session {
namespace {

CallMediaError error_of(CallMediaErrorKinds::Variant v) { return CallMediaError{std::move(v)}; }

Result<void, CallMediaError> send(CallOperations& calls, std::uint32_t call_id, sdp::SessionDescription& copy,
                                  std::uint64_t version, Instant now) {
    // The far end tells a changed description by a higher version in the origin line. Only the
    // copy is stepped on here; the session's own version is not touched.
    copy.origin.session_version = next_version(version);
    auto sent = calls.reoffer(call_id, sdp::to_text(copy), now);
    if (!sent) return fail(error_of(CallMediaError::Signalling{std::move(sent.error())}));
    return {};
}

}  // namespace

Result<void, CallMediaError> restart_ice(Engine& engine, CallOperations& calls, std::uint32_t call_id, Instant now) {
    auto it = engine.media_sessions.calls.find(call_id);
    if (it == engine.media_sessions.calls.end()) return fail(error_of(CallMediaError::NoSuchCall{}));
    const auto media = engine.calls.find(call_id);
    if (media == engine.calls.end() || !it->second.local_ice) return fail(error_of(CallMediaError::NoIce{}));
    std::optional<std::vector<ice::IceCandidate>> candidates;
    {
        // This guard must end with the block: the same mutex is taken again after the send, and a
        // second lock by this thread would deadlock.
        std::lock_guard<std::mutex> guard(media->second->mutex);
        if (std::holds_alternative<std::monostate>(media->second->ice)) return fail(error_of(CallMediaError::NoIce{}));
        // Only a full agent has candidates to read. Otherwise `candidates` stays empty and the
        // renewed parameters keep the old ones.
        if (const auto* full = std::get_if<std::unique_ptr<call_media::FullIce>>(&media->second->ice)) {
            candidates = ice::local_candidates((*full)->agent, (*full)->stream);
        }
    }
    if (!it->second.local) return fail(error_of(CallMediaError::NoDescription{}));
    sdp::SessionDescription copy = *it->second.local;
    auto renewed = renew_ice_parameters(*it->second.local_ice, engine.media_keys, std::move(candidates));
    if (!renewed) return fail(std::move(renewed.error()));
    // The copy still carries the old credentials, so they come out before the new ones go in. The
    // null far end marks this as an offer, which skips the test for ICE on the other side.
    strip_ice_attributes(copy);
    add_ice_attributes(copy, *renewed, nullptr);
    // The stored description may have been written as an answer and now goes out as an offer, so
    // each section passes through offer_setup.
    for (auto& m : copy.media) sdp::offer_setup(m);
    if (auto sent = send(calls, call_id, copy, it->second.version, now); !sent) return sent;
    // The running ICE gets the new credentials only now, so a failed send leaves it on the old
    // ones. Both the media and the session are looked up afresh, and one that has gone is passed
    // over.
    if (const auto again = engine.calls.find(call_id); again != engine.calls.end()) {
        std::lock_guard<std::mutex> guard(again->second->mutex);
        apply_ice_credentials(again->second->ice, *renewed);
    }
    it = engine.media_sessions.calls.find(call_id);
    // local_ice keeps the old parameters; the new ones wait here until the outcome of the re-offer
    // is known.
    if (it != engine.media_sessions.calls.end()) it->second.pending_ice = std::move(*renewed);
    return {};
}

Result<void, CallMediaError> change_codecs(Engine& engine, CallOperations& calls, std::uint32_t call_id,
                                           std::span<const std::string> codec_names, Instant now) {
    const auto it = engine.media_sessions.calls.find(call_id);
    if (it == engine.media_sessions.calls.end()) return fail(error_of(CallMediaError::NoSuchCall{}));
    CallSession& s = it->second;
    auto config = set_codec_order(s.codec_config, codec_names);
    if (!config) return fail(std::move(config.error()));
    if (!s.local) return fail(error_of(CallMediaError::NoDescription{}));
    sdp::SessionDescription copy = *s.local;

    // Gathers the numbers already bound in this call, from the session's map, the far end's
    // description and our own, so that none is reused for another format. It is a copy, and
    // reaches the session only after the send.
    PayloadTypes working = s.payload_map;
    if (s.far_end) remember_payload_types(working, s.far_end->media);
    remember_payload_types(working, copy.media);
    const auto audio = std::ranges::find_if(copy.media, [](const auto& m) { return m.media == "audio" && m.port != 0; });
    if (audio == copy.media.end()) return fail(error_of(CallMediaError::StreamRefused{}));

    const PayloadFormatSet formats = payload_formats(*config);
    // The spec leaves keying and RTCP options unset because only the formats, rtpmap and fmtp
    // lines are taken from `fresh`; the rest of the call's audio section stays as it is.
    sdp::AudioMediaSpec spec;
    for (const auto& f : formats.formats) spec.codecs.push_back(sdp::AudioFormat{f.rtpmap, f.fmtp});
    spec.telephone_events = formats.telephone_event;
    sdp::MediaDescription fresh = sdp::write_audio_media(spec, "audio", audio->port, sdp::Direction::SendRecv);

    // Keep the numbers the call already gave each dynamic format; give new ones the lowest free.
    std::map<std::uint8_t, std::uint8_t> renumber;
    std::vector<std::uint8_t> unmatched;
    for (const std::string& f : fresh.formats) {
        const auto pt = sdp::read_payload_type(f);
        // Only dynamic numbers, 96 to 127, can need a change; lower ones keep their number.
        if (!pt || *pt < 96 || *pt > 127) continue;
        const auto map = sdp::rtpmap_for(fresh, *pt);
        if (!map) continue;
        const PayloadEntry entry = payload_entry(*map);
        const auto match = std::ranges::find_if(working, [&](const auto& e) { return e.second == entry; });
        if (match != working.end()) {
            renumber[*pt] = match->first;
        } else {
            unmatched.push_back(*pt);
        }
    }
    std::set<std::uint8_t> taken;
    for (const auto& [n, e] : working) taken.insert(n);
    // Example: the call has 96 = A, 97 = B and 101 = events, and `fresh` has 96 = B, 97 = C and 98
    // = events. B matches and becomes 97, events become 101, and C, unmatched, skips the taken 96
    // and 97 and gets 98.
    std::uint8_t next = 96;
    for (const std::uint8_t pt : unmatched) {
        while (next <= 127 && taken.contains(next)) ++next;
        // With all numbers up to 127 taken the change fails before anything is sent.
        if (next > 127) return fail(error_of(CallMediaError::NoPayloadType{}));
        renumber[pt] = next;
        taken.insert(next++);
    }
    // Gives none when the number stays. Each number is looked up once, as first written, so in the
    // example B goes from 96 to 97 and is not carried on to 98.
    const auto rewrite = [&](const std::string& number) -> std::optional<std::string> {
        const auto pt = sdp::read_payload_type(number);
        if (!pt) return std::nullopt;
        const auto r = renumber.find(*pt);
        if (r == renumber.end() || r->second == *pt) return std::nullopt;
        return std::to_string(r->second);
    };
    for (std::string& f : fresh.formats) {
        if (auto n = rewrite(f)) f = *n;
    }
    std::vector<sdp::Attribute> maps;
    for (sdp::Attribute a : fresh.attributes) {
        if ((a.name != "rtpmap" && a.name != "fmtp") || !a.value) continue;
        const std::size_t space = a.value->find(' ');
        // Only the number before the first space is replaced: "96 B/8000" becomes "97 B/8000".
        if (auto n = rewrite(a.value->substr(0, space))) {
            a.value = space == std::string::npos ? *n : *n + a.value->substr(space);
        }
        maps.push_back(std::move(a));
    }
    // Old format lines go and the new ones take the front; the section's other attributes, such as
    // keying and direction, are kept.
    std::erase_if(audio->attributes, [](const auto& a) { return a.name == "rtpmap" || a.name == "fmtp"; });
    audio->attributes.insert(audio->attributes.begin(), maps.begin(), maps.end());
    audio->formats = fresh.formats;
    for (auto& m : copy.media) sdp::offer_setup(m);
    const std::vector<std::string> offered = audio->formats;
    if (auto sent = send(calls, call_id, copy, s.version, now); !sent) return sent;
    auto& after = engine.media_sessions.calls.at(call_id);
    remember_payload_types(working, copy.media);
    // The numbers count as used from the moment they are offered, while the codec order itself
    // waits as pending, together with the formats offered.
    after.payload_map = std::move(working);
    after.pending_codec_change = PendingCodecChange{std::move(*config), offered};
    return {};
}

Result<void, CallMediaError> readdress(Engine& engine, CallOperations& calls, std::uint32_t call_id,
                                       const std::optional<SocketAddress>& media_address,
                                       const std::optional<SocketAddress>& advertised, Instant now) {
    const auto it = engine.media_sessions.calls.find(call_id);
    if (it == engine.media_sessions.calls.end()) return fail(error_of(CallMediaError::NoSuchCall{}));
    CallSession& s = it->second;
    if (!s.media_address) return fail(error_of(CallMediaError::NoDescription{}));
    if (const auto media = engine.calls.find(call_id); media != engine.calls.end()) {
        std::lock_guard<std::mutex> guard(media->second->mutex);
        // Media that runs ICE is refused here, so the ICE lines stripped below can only be those
        // of a call whose media has none or is not built yet.
        if (!std::holds_alternative<std::monostate>(media->second->ice)) return fail(error_of(CallMediaError::MovesWithIce{}));
    }
    if (!s.local) return fail(error_of(CallMediaError::NoDescription{}));
    const std::optional<SocketAddress> target = advertised ? advertised : media_address;
    if (!target) return fail(error_of(CallMediaError::NoDescription{}));
    sdp::SessionDescription copy = *s.local;
    // Chosen by the same preference as `target`, so the comparison is between what the far end was
    // told and what it will be told. A socket that moves behind an unchanged advertised address
    // needs no new keys.
    const std::optional<SocketAddress> current = s.advertised_address ? s.advertised_address : s.media_address;
    const bool changed = !current || *current != *target;
    if (s.local_ice) strip_ice_attributes(copy);
    if (changed) (void)rekey_sdes_offer(engine, call_id, copy.media);
    const sdp::Connection connection = sdp::connection_for(target->ip());
    // Connection lines are replaced only where they already stand, which keeps their session or
    // media level, and a refused section keeps port 0.
    if (copy.connection) copy.connection = connection;
    for (auto& m : copy.media) {
        if (m.connection) m.connection = connection;
        if (m.port != 0) m.port = target->port();
        sdp::offer_setup(m);
    }
    if (auto sent = send(calls, call_id, copy, s.version, now); !sent) return sent;
    CallSession& after = engine.media_sessions.calls.at(call_id);
    after.media_address = media_address;
    after.advertised_address = advertised;
    // The offer just sent carries no ICE, so neither set of parameters may outlive it.
    after.local_ice.reset();
    after.pending_ice.reset();
    // Comes last, once the session's fields hold the new address.
    sync_setup_record(engine, call_id);
    return {};
}

}  // namespace brenvo::engine::session
