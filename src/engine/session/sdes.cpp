/*
 * Turns crypto lines into SRTP keys and this end's keys into crypto lines, for offers and for
 * answers. Choosing a line, finding one by tag and keying from one share the usable_line test, so
 * a line refused in one place is refused in the others. This end's keys come from new_sdes_key and
 * are written by offer_crypto_attributes or answer_crypto, which clone the bytes so the caller
 * keeps its own. far_end_key_update weighs a later line against the one in force. Nothing is
 * stored between calls; only the generator passed in advances.
 */
#include "engine/session/sdes.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "base/secret.h"
#include "core/sdp/text.h"

namespace brenvo::engine::session {
namespace {

CallMediaError unusable() { return CallMediaError{CallMediaError::UnusableKeying{}}; }

}  // namespace

bool is_secure_profile(std::string_view proto) noexcept {
    std::size_t start = 0;
    // The bound includes proto.size(), where substr still gives an empty view, so an empty proto
    // or a trailing slash ends the loop normally. Whole components are compared: RTP/SAVP matches
    // on its second, RTP/AVP on none.
    while (start <= proto.size()) {
        const std::size_t slash = proto.find('/', start);
        const std::string_view part = proto.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (ascii::iequals(part, "SAVP") || ascii::iequals(part, "SAVPF")) return true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

namespace {

// An MKI is valid at 1 to 16 bytes with the value fitting its length.
bool mki_valid(const std::optional<sdp::SdesMki>& mki) noexcept {
    if (!mki) return true;
    if (mki->length < 1 || mki->length > 16) return false;
    // Sixteen bytes is handled apart because the shift below would then be by 128 bits, which is
    // undefined for a value no wider than that.
    if (mki->length == 16) return true;
    // With length 1, value 255 shifts to 0 and passes, while 256 leaves 1 and fails.
    return (mki->value >> (8U * mki->length)) == 0;
}

// Rules 3 to 7 of an acceptable line: known session parameters, a known suite,
// exactly one key, a valid MKI, and none of the parameters this end will not honour.
std::optional<sdp::SdesCrypto> usable_line(const sdp::CryptoAttribute& attribute) {
    if (!sdes_session_params(attribute.session_params)) return std::nullopt;
    auto decoded = sdp::decode_crypto(attribute);
    if (!decoded || decoded->keys.size() != 1 || !mki_valid(decoded->keys[0].mki)) return std::nullopt;
    const sdp::SdesSessionParams& p = decoded->session_params;
    // These names pass sdes_session_params, so they must be refused here: keys_of turns encryption
    // and authentication on regardless and passes no derivation rate along.
    if (p.kdr || p.unencrypted_srtp || p.unencrypted_srtcp || p.unauthenticated_srtp) return std::nullopt;
    return decoded;
}

// Gives none both for other attributes and for a crypto value that does not parse, so callers can
// run a whole attribute list through it.
std::optional<sdp::CryptoAttribute> parse_line(const sdp::Attribute& a) {
    if (a.name != "crypto" || !a.value) return std::nullopt;
    return sdp::parse_crypto(*a.value);
}

// The suite's key class, for telling whether a reused key changed transform.
srtp::CipherKind suite_class(sdp::SrtpSuite suite) noexcept {
    return srtp::suite_info(from_sdp_suite(suite)).cipher;
}

// Expects a line that usable_line has passed: front() needs a key to be there, and the bytes after
// the first key_length are taken as the salt.
SrtpKeys keys_of(sdp::SdesCrypto& crypto) {
    sdp::SdesKey& key = crypto.keys.front();
    const ByteView bytes = key.key_and_salt.view();
    SrtpKeys out;
    out.master = srtp::new_master_key(bytes.first(key.key_length), bytes.subspan(key.key_length));
    out.params.suite = from_sdp_suite(crypto.suite);
    out.params.lifetime = key.lifetime;
    if (key.mki) out.params.mki = srtp::SrtpMki{key.mki->value, key.mki->length};
    out.params.encrypt_srtp = true;
    out.params.encrypt_srtcp = true;
    out.params.authenticate_srtp = true;
    return out;
}

}  // namespace

// The pointer refers into the caller's vector and is good only while that vector is left
// unchanged.
const sdp::MediaDescription* live_audio(const std::vector<sdp::MediaDescription>& sections) noexcept {
    for (const auto& m : sections) {
        if (m.media == "audio" && m.port != 0) return &m;
    }
    return nullptr;
}

// The master keys alone (the salts aside), compared without an early exit.
bool same_master_key(const sdp::SdesKey& a, const sdp::SdesKey& b) noexcept {
    // The size checks keep first() within the stored bytes. A 16-byte and a 32-byte key differ by
    // length alone.
    if (a.key_length != b.key_length || a.key_and_salt.size() < a.key_length || b.key_and_salt.size() < b.key_length) {
        return false;
    }
    return ct_equal(a.key_and_salt.view().first(a.key_length), b.key_and_salt.view().first(b.key_length));
}

// Both casts rely on the two enumerations giving each suite the same number, so a suite added to
// one must take the same value in the other.
sdp::SrtpSuite to_sdp_suite(srtp::SrtpSuite suite) noexcept { return static_cast<sdp::SrtpSuite>(suite); }
srtp::SrtpSuite from_sdp_suite(sdp::SrtpSuite suite) noexcept { return static_cast<srtp::SrtpSuite>(suite); }

SdesKey new_sdes_key(srtp::SrtpSuite suite, endpoint::IdentifierGenerator& keys) {
    const srtp::SuiteInfo info = srtp::suite_info(suite);
    endpoint::Identifier a = endpoint::next_identifier(keys);
    endpoint::Identifier b{};
    // A 32-byte key uses up the first 32 bytes of A, so the salt needs a second draw. A 16-byte
    // key with a 14-byte salt fits in bytes 0 to 29 of A.
    if (info.key_length == 32) b = endpoint::next_identifier(keys);
    // Key first, then salt: from A at offset 16 for 16-byte keys, else from B.
    SecretBytes material(info.key_length + info.salt_length);
    const MutableByteView out = material.mutable_view();
    std::copy_n(a.begin(), info.key_length, out.begin());
    const std::uint8_t* salt = info.key_length == 16 ? a.data() + 16 : b.data();
    std::copy_n(salt, info.salt_length, out.begin() + static_cast<std::ptrdiff_t>(info.key_length));
    // Both identifiers held key material, so they are wiped before returning; the key lives on in
    // material.
    secure_wipe(a.data(), a.size());
    secure_wipe(b.data(), b.size());
    return SdesKey{suite, std::move(material), info.key_length};
}

std::vector<SdesKey> offer_sdes_keys(const std::optional<std::vector<srtp::SrtpSuite>>& suites,
                                     endpoint::IdentifierGenerator& keys) {
    CodecConfig order;
    order.srtp_suites = suites;
    std::vector<SdesKey> out;
    for (const srtp::SrtpSuite suite : srtp_suite_order(order)) out.push_back(new_sdes_key(suite, keys));
    return out;
}

std::vector<sdp::CryptoAttribute> offer_crypto_attributes(std::span<const SdesKey> keys) {
    std::vector<sdp::CryptoAttribute> out;
    // Tags follow position, key i getting tag i + 1. recording_stream_keys depends on this to get
    // from an answered tag back to its key.
    std::uint32_t tag = 1;
    for (const SdesKey& key : keys) {
        sdp::SdesCrypto crypto;
        crypto.tag = tag++;
        crypto.suite = to_sdp_suite(key.suite);
        sdp::SdesKey inline_key;
        inline_key.key_and_salt = key.key_and_salt.clone();
        inline_key.key_length = key.key_length;
        crypto.keys.push_back(std::move(inline_key));
        out.push_back(sdp::encode_crypto(crypto));
    }
    return out;
}

bool sdes_session_params(std::span<const std::string> params) {
    for (const std::string& p : params) {
        if (p.empty()) return false;
        // A leading '-' marks a parameter that a receiver may ignore when it does not know it.
        if (p.front() == '-') continue;
        if (ascii::iequals(p, "UNENCRYPTED_SRTP") || ascii::iequals(p, "UNENCRYPTED_SRTCP") ||
            ascii::iequals(p, "UNAUTHENTICATED_SRTP")) {
            continue;
        }
        // Only the prefix is looked at here; reading the value is left to decode_crypto.
        if (p.size() >= 4 && (ascii::iequals(p.substr(0, 4), "KDR=") || ascii::iequals(p.substr(0, 4), "WSH="))) {
            continue;
        }
        return false;
    }
    return true;
}

std::optional<sdp::CryptoAttribute> choose_offered_crypto(const std::vector<sdp::Attribute>& attributes,
                                                          const std::optional<std::vector<srtp::SrtpSuite>>& suites) {
    for (const sdp::Attribute& a : attributes) {
        auto line = parse_line(a);
        if (!line) continue;
        const auto decoded = usable_line(*line);
        if (!decoded) continue;
        // An absent list admits every suite and an empty one admits none. The list only filters:
        // the far end's first line that passes wins, even if its suite stands last in the list.
        if (suites && std::ranges::find(*suites, from_sdp_suite(decoded->suite)) == suites->end()) continue;
        return line;
    }
    return std::nullopt;
}

std::optional<SdesKey> answer_sdes_key(const CodecConfig& config, const std::vector<sdp::MediaDescription>& offer,
                                       const std::optional<SdesKey>& previous, endpoint::IdentifierGenerator& keys) {
    if (config.srtp == SrtpMode::NotOffered) {
        const bool secure = std::ranges::any_of(
            offer, [](const sdp::MediaDescription& m) { return m.port != 0 && is_secure_profile(m.proto); });
        if (!secure) return std::nullopt;
    }
    // This default stands when the offer has no live audio section or no acceptable line, so a key
    // is returned even then.
    srtp::SrtpSuite suite = srtp::SrtpSuite::AesCm80;
    if (const sdp::MediaDescription* audio = live_audio(offer)) {
        if (const auto chosen = choose_offered_crypto(audio->attributes, config.srtp_suites)) {
            if (const auto s = sdp::suite_from_name(chosen->suite)) suite = from_sdp_suite(*s);
        }
    }
    // Keeping the previous key for an unchanged suite spares the call a rekey on each new offer.
    // Another suite gets fresh bytes.
    if (previous && previous->suite == suite) return previous->clone();
    return new_sdes_key(suite, keys);
}

std::optional<sdp::Attribute> answer_crypto(const sdp::CryptoAttribute& chosen, const SdesKey& key) {
    const auto suite = sdp::suite_from_name(chosen.suite);
    if (!suite) return std::nullopt;
    const std::size_t key_length = sdp::suite_key_length(*suite);
    // The whole length must fit as well as the key's: a suite with a 16-byte key and a 14-byte
    // salt needs exactly 30 bytes.
    if (key.key_length != key_length || key.key_and_salt.size() != key_length + sdp::suite_salt_length(*suite)) {
        return std::nullopt;
    }
    sdp::SdesCrypto crypto;
    crypto.tag = chosen.tag;
    crypto.suite = *suite;
    sdp::SdesKey inline_key;
    inline_key.key_and_salt = key.key_and_salt.clone();
    inline_key.key_length = key.key_length;
    crypto.keys.push_back(std::move(inline_key));
    sdp::CryptoAttribute line = sdp::encode_crypto(crypto);
    line.suite = chosen.suite;  // echoed as the far end spelled it
    return sdp::crypto_attribute(line);
}

bool best_effort_keys_unusable(const CodecConfig& config, const sdp::SessionDescription* far_end) {
    if (config.srtp != SrtpMode::BestEffort || far_end == nullptr) return false;
    const sdp::MediaDescription* audio = live_audio(far_end->media);
    // Only crypto lines under a plain profile matter here. A secure profile, or a section without
    // crypto lines, gives false.
    if (audio == nullptr || is_secure_profile(audio->proto) || !has_crypto_attribute(audio->attributes)) return false;
    return !choose_offered_crypto(audio->attributes, config.srtp_suites);
}

bool has_crypto_attribute(const std::vector<sdp::Attribute>& attributes) noexcept {
    return std::ranges::any_of(attributes, [](const sdp::Attribute& a) { return a.name == "crypto"; });
}

bool find_crypto_attribute(const std::vector<sdp::Attribute>& attributes, std::uint32_t tag) {
    for (const sdp::Attribute& a : attributes) {
        auto line = parse_line(a);
        // An unusable line does not end the search, so a later line with the same tag can still
        // match.
        if (line && line->tag == tag && usable_line(*line)) return true;
    }
    return false;
}

Result<SrtpKeys, CallMediaError> sdes_keys_from_crypto(const sdp::CryptoAttribute& attribute) {
    auto decoded = usable_line(attribute);
    if (!decoded) return fail(unusable());
    return keys_of(*decoded);
}

bool crypto_eq(const sdp::CryptoAttribute& a, const sdp::CryptoAttribute& b) {
    const auto da = sdp::decode_crypto(a);
    const auto db = sdp::decode_crypto(b);
    // A line that does not decode equals nothing, not even itself.
    if (!da || !db) return false;
    return da->tag == db->tag && *da == *db;
}

Result<KeyUpdate, CallMediaError> far_end_key_update(const sdp::CryptoAttribute& current,
                                                     const sdp::CryptoAttribute& next) {
    const auto old_line = sdp::decode_crypto(current);
    auto new_line = sdp::decode_crypto(next);
    // Lines that do not decode, or that differ in their number of keys, count as different keys.
    // An unusable next line is then refused by sdes_keys_from_crypto below.
    bool same_bytes = old_line && new_line && old_line->keys.size() == new_line->keys.size();
    if (same_bytes) {
        // Every pair is compared, so the time tells nothing about which differs.
        for (std::size_t i = 0; i < old_line->keys.size(); ++i) {
            same_bytes &= same_master_key(old_line->keys[i], new_line->keys[i]);
        }
    }
    if (same_bytes) {
        // One master key may not move to another cipher class. A suite change within the class
        // goes on and is reported with same_key_bytes set.
        if (suite_class(old_line->suite) != suite_class(new_line->suite)) return fail(unusable());
        // The same master key is not enough for KeyUnchanged: with any other difference between
        // the decoded lines, the direction has to be built again.
        if (*old_line == *new_line) return KeyUpdate{KeyUnchanged{}};
    }
    auto keys = sdes_keys_from_crypto(next);
    if (!keys) return fail(std::move(keys.error()));
    return KeyUpdate{KeyReplaced{std::move(*keys), same_bytes}};
}

}  // namespace brenvo::engine::session
