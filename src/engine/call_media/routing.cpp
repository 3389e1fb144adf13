// The engine's side of the calls' media: the per-call poll over every call, the
// earliest deadline, which call a datagram on a stack socket belongs to, and the
// description rules that look at a running call's keying.
#include <algorithm>

#include "base/secret.h"
#include "core/sdp/audio.h"
#include "core/sdp/crypto.h"
#include "core/sdp/parse.h"
#include "engine/call_media/routing.h"

namespace brenvo::engine {
namespace {

// An empty value means no deadline, so the other one wins; two empty values stay empty.
std::optional<Instant> earlier(std::optional<Instant> a, std::optional<Instant> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// Port 0 marks a section as declined in SDP, so it is passed over. The pointer leads into sections
// and is good only while that vector is unchanged.
const sdp::MediaDescription* first_active_audio(const std::vector<sdp::MediaDescription>& sections) {
    for (const auto& m : sections) {
        if (m.media == "audio" && m.port != 0) return &m;
    }
    return nullptr;
}

}  // namespace

// The weak pointer lets a caller refer to a call without keeping it alive. An unknown id gives an
// empty one, which locks to null just like a call that has ended.
std::weak_ptr<call_media::CallMedia> media_session_weak(const Engine& engine, std::uint32_t call_id) {
    const auto it = engine.calls.find(call_id);
    if (it == engine.calls.end()) return {};
    return it->second;
}

void poll_call_media(Engine& engine, Instant now) {
    for (auto& [id, media] : engine.calls) {
        // Each call is locked only for its own turn, so a busy call delays this loop but the loop
        // holds no two calls at a time.
        std::lock_guard<std::mutex> guard(media->mutex);
        call_media::poll_timers(*media, now);
    }
    // ICE that is already running for a call whose media does not exist yet. Only the full agent
    // has timers to run, and no call lock applies to it.
    for (auto& [id, state] : engine.pending_ice) {
        if (auto* full = std::get_if<std::unique_ptr<call_media::FullIce>>(&state)) {
            call_media::refill_transaction_ids(**full);
            ice::poll((*full)->agent, now);
        }
    }
}

// Looks at the same calls and pending agents as poll_call_media, so that everything polled there
// can also ask for a wake-up. Empty means nothing is waiting.
std::optional<Instant> next_media_deadline(Engine& engine) {
    std::optional<Instant> best;
    for (auto& [id, media] : engine.calls) {
        std::lock_guard<std::mutex> guard(media->mutex);
        best = earlier(best, call_media::next_media_deadline(*media));
    }
    for (auto& [id, state] : engine.pending_ice) {
        if (const auto* full = std::get_if<std::unique_ptr<call_media::FullIce>>(&state)) {
            best = earlier(best, ice::next_deadline((*full)->agent));
        }
    }
    return best;
}

// Returns the first call whose verdict on the datagram equals wanted. The lock is released on
// return, so the caller must lock the call again, and its state may have changed in between.
call_media::SharedCallMedia find_call_for_datagram(const std::vector<call_media::SharedCallMedia>& calls,
                                                   const SocketAddress& source, ByteView datagram,
                                                   std::uint8_t wanted) {
    for (const auto& media : calls) {
        std::lock_guard<std::mutex> guard(media->mutex);
        if (call_media::datagram_verdict(*media, source, datagram) == wanted) return media;
    }
    return nullptr;
}

// Picks the owner of a datagram when several calls share a local address. The answer is 0 with the
// call, 1 when it belongs to ICE still pending, or 2 when nobody takes it. Claims are tried in
// order: running calls with verdict 0, pending ICE that recognises the datagram, running calls
// with verdict 1, any pending ICE on the address, and last a call without ICE.
RouteResult route_media_datagram(Engine& engine, const SocketAddress& local, const SocketAddress& source,
                                 ByteView datagram) {
    std::vector<call_media::SharedCallMedia> list_a;
    for (const auto& [id, record] : engine.setup_records) {
        // Only calls set up on this local address are candidates. A record whose call has no media
        // yet adds nothing here, but may still count through its pending ICE.
        if (!record.local_media || *record.local_media != local) continue;
        if (auto it = engine.calls.find(id); it != engine.calls.end()) list_a.push_back(it->second);
    }
    std::vector<call_media::CallIce*> list_b;
    for (auto& [id, state] : engine.pending_ice) {
        // A pending state's base is the media address its set-up record names.
        auto record = engine.setup_records.find(id);
        if (record != engine.setup_records.end() && record->second.local_media == local) list_b.push_back(&state);
    }
    if (auto hit = find_call_for_datagram(list_a, source, datagram, 0)) return {0, std::move(hit)};
    for (call_media::CallIce* state : list_b) {
        if (auto* lite = std::get_if<std::unique_ptr<call_media::IceLiteResponder>>(state)) {
            const auto& l = **lite;
            // A lite responder vouches for a check made with its pending credentials, or for
            // anything from the remote address of its selected pair.
            if ((l.pending && call_media::is_check_for_credentials(datagram, *l.pending)) ||
                (l.selected && l.selected->remote == source)) {
                return {1, nullptr};
            }
        } else if (auto* full = std::get_if<std::unique_ptr<call_media::FullIce>>(state)) {
            if (ice::owns_relayed_datagram((*full)->agent, local, source, datagram) == 0) return {1, nullptr};
        }
    }
    if (auto hit = find_call_for_datagram(list_a, source, datagram, 1)) return {0, std::move(hit)};
    // Nobody recognised the datagram, but ICE is pending on this address, so it goes there before
    // the fallback to calls without ICE.
    if (!list_b.empty()) return {1, nullptr};
    // Nobody vouches for it. A call without ICE may still take it (a far end behind a
    // NAT shows up from an address of its own, and SRTP checks it first); an ICE call
    // never does, or any sender could inject into it.
    for (const auto& media : list_a) {
        std::lock_guard<std::mutex> guard(media->mutex);
        if (std::holds_alternative<std::monostate>(media->ice)) return {0, media};
    }
    return {2, nullptr};
}

// Reads the kind of keying from a session description. Empty means the body could not be parsed,
// which is different from None: that is a readable body with no active audio or no keys.
std::optional<KeyingKind> description_keying(ByteView body) {
    auto parsed = sdp::parse_default(body);
    if (!parsed) return std::nullopt;
    const sdp::MediaDescription* audio = first_active_audio(parsed->media);
    if (!audio) return KeyingKind::None;
    // SDP allows the fingerprint in the media section or once for the whole session, so both
    // places are looked at.
    const bool fingerprint = sdp::media_has_attribute(*audio, "fingerprint") ||
                             sdp::session_attribute(*parsed, "fingerprint") != nullptr;
    // A fingerprint alone is not enough. UDP/TLS/RTP/SAVP with one is DTLS-SRTP, while RTP/SAVP
    // with both a fingerprint and a crypto line counts as SDES.
    if (fingerprint && audio->proto.find("TLS") != std::string::npos) return KeyingKind::DtlsSrtp;
    if (!sdp::crypto_attributes(audio->attributes).empty()) return KeyingKind::Sdes;
    return KeyingKind::None;
}

// Tells whether a new description would move the call to another kind of keying, such as from SDES
// to DTLS-SRTP. New keys of the same kind do not count. An unknown call or a body that cannot be
// parsed gives false.
bool description_changes_keying(const std::map<std::uint32_t, call_media::SharedCallMedia>& calls,
                                std::uint32_t call_id, ByteView body) {
    const auto it = calls.find(call_id);
    if (it == calls.end()) return false;
    KeyingKind running = KeyingKind::None;
    {
        // The lock covers only the look at the keying; the description is parsed after it is
        // released.
        std::lock_guard<std::mutex> guard(it->second->mutex);
        running = std::holds_alternative<call_media::NoKeying>(it->second->keying)    ? KeyingKind::None
                  : std::holds_alternative<call_media::SdesKeyed>(it->second->keying) ? KeyingKind::Sdes
                                                                                      : KeyingKind::DtlsSrtp;
    }
    const auto described = description_keying(body);
    return described && *described != running;
}

}  // namespace brenvo::engine

namespace brenvo::engine::session {

// Puts a fresh SDES key into an offer for a running call, keeping the tag and suite in use. It
// returns false and leaves sections as they were when the call is unknown, is not keyed by SDES or
// has no active audio section.
bool rekey_sdes_offer(engine::Engine& engine, std::uint32_t call_id, std::vector<sdp::MediaDescription>& sections) {
    const auto it = engine.calls.find(call_id);
    if (it == engine.calls.end()) return false;
    std::optional<call_media::SdesKeyed> sdes;
    {
        std::lock_guard<std::mutex> guard(it->second->mutex);
        // Copied under the lock so that the rest can work without holding up the call's media.
        if (const auto* k = std::get_if<call_media::SdesKeyed>(&it->second->keying)) sdes = *k;
    }
    if (!sdes) return false;
    auto section = std::ranges::find_if(sections, [](const auto& m) { return m.media == "audio" && m.port != 0; });
    if (section == sections.end()) return false;

    const auto info = srtp::suite_info(sdes->suite);
    // Key and salt are drawn separately, and each is cut to the length the suite asks for, such as
    // 16 and 14 bytes for the AES-CM-128 suites.
    endpoint::Identifier key = endpoint::next_identifier(engine.media_keys);
    endpoint::Identifier salt = endpoint::next_identifier(engine.media_keys);
    sdp::SdesCrypto crypto;
    crypto.tag = sdes->tag;
    crypto.suite = static_cast<sdp::SrtpSuite>(sdes->suite);
    sdp::SdesKey sdes_key;
    // The cast assigns only the key and salt part of sdes_key; its other fields keep their
    // defaults.
    static_cast<sdp::SdesKeySalt&>(sdes_key) =
        sdp::join_key_and_salt(ByteView(key.data(), info.key_length), ByteView(salt.data(), info.salt_length));
    // The raw bytes are wiped once they have been joined, so they do not linger on the stack.
    secure_wipe(key.data(), key.size());
    secure_wipe(salt.data(), salt.size());
    crypto.keys.push_back(std::move(sdes_key));
    const sdp::Attribute fresh = sdp::crypto_attribute(sdp::encode_crypto(crypto));

    auto& attributes = section->attributes;
    const auto first = std::ranges::find_if(attributes, [](const auto& a) { return a.name == "crypto"; });
    if (first == attributes.end()) {
        attributes.push_back(fresh);
        return true;
    }
    // Kept as an index because the erase below invalidates iterators. Only entries from the first
    // crypto line onwards are removed, so the index still fits: in ptime, crypto, rtpmap, crypto
    // it is 1, and the result is ptime, the fresh line, rtpmap.
    const auto place = static_cast<std::size_t>(first - attributes.begin());
    std::erase_if(attributes, [](const auto& a) { return a.name == "crypto"; });
    attributes.insert(attributes.begin() + static_cast<std::ptrdiff_t>(place), fresh);
    return true;
}

}  // namespace brenvo::engine::session
