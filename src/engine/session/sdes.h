#pragma once
// SDES keying (RFC 4568) as a call's media session uses it: this end's master
// keys for offers and answers, the crypto lines they become, which of the far
// end's lines may be answered, and the far end's chosen line turned into the
// key its SRTP direction is built with.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "core/endpoint/identifier.h"
#include "core/sdp/crypto.h"
#include "core/sdp/model.h"
#include "engine/error.h"
#include "engine/session/codec_config.h"
#include "rtp/srtp/kdf.h"
#include "rtp/srtp/session.h"

namespace brenvo::engine::session {

// One key of this end: the master key followed by the master salt. The bytes
// are wiped whenever their storage is released.
struct SdesKey {
    srtp::SrtpSuite suite = srtp::SrtpSuite::AesCm80;
    SecretBytes key_and_salt;
    std::size_t key_length = 0;

    SdesKey clone() const { return SdesKey{suite, key_and_salt.clone(), key_length}; }
    friend bool operator==(const SdesKey& a, const SdesKey& b) noexcept {
        return a.suite == b.suite && a.key_length == b.key_length && a.key_and_salt == b.key_and_salt;
    }
};

// Whether any '/'-separated component of the proto is SAVP or SAVPF (ASCII case ignored).
bool is_secure_profile(std::string_view proto) noexcept;

// The first section whose media is "audio" and whose port is not 0: the one a
// call's audio lives in, wherever the far end put it.
const sdp::MediaDescription* live_audio(const std::vector<sdp::MediaDescription>& sections) noexcept;

// Whether two keys carry the same master key (their salts aside), compared
// without an early exit: a key moved to another suite is the same key.
bool same_master_key(const sdp::SdesKey& a, const sdp::SdesKey& b) noexcept;

sdp::SrtpSuite to_sdp_suite(srtp::SrtpSuite suite) noexcept;
srtp::SrtpSuite from_sdp_suite(sdp::SrtpSuite suite) noexcept;

// A fresh key for the suite from the media-key generator.
SdesKey new_sdes_key(srtp::SrtpSuite suite, endpoint::IdentifierGenerator& keys);
// One fresh key per suite of the order (the build's order when none is given).
std::vector<SdesKey> offer_sdes_keys(const std::optional<std::vector<srtp::SrtpSuite>>& suites,
                                     endpoint::IdentifierGenerator& keys);
// Tags 1, 2, 3 … in key order, each with one inline key and nothing else.
std::vector<sdp::CryptoAttribute> offer_crypto_attributes(std::span<const SdesKey> keys);

// Whether every session parameter is one this end knows.
bool sdes_session_params(std::span<const std::string> params);
// The first acceptable crypto line of the attributes, in their order.
std::optional<sdp::CryptoAttribute> choose_offered_crypto(const std::vector<sdp::Attribute>& attributes,
                                                          const std::optional<std::vector<srtp::SrtpSuite>>& suites);
// This end's key for an answer, or none (see the rules in sdes.cpp).
std::optional<SdesKey> answer_sdes_key(const CodecConfig& config, const std::vector<sdp::MediaDescription>& offer,
                                       const std::optional<SdesKey>& previous, endpoint::IdentifierGenerator& keys);
// The answer's crypto attribute echoing the chosen line's tag and suite with
// this end's key; none when the key does not fit the suite.
std::optional<sdp::Attribute> answer_crypto(const sdp::CryptoAttribute& chosen, const SdesKey& key);
// True when a BestEffort call must refuse the far end's crypto lines.
bool best_effort_keys_unusable(const CodecConfig& config, const sdp::SessionDescription* far_end);
bool has_crypto_attribute(const std::vector<sdp::Attribute>& attributes) noexcept;
// Whether an acceptable line (the suite order aside) carries that tag.
bool find_crypto_attribute(const std::vector<sdp::Attribute>& attributes, std::uint32_t tag);

// A direction's key as the SRTP session takes it.
struct SrtpKeys {
    srtp::SrtpParams params;
    srtp::SrtpMasterKey master;
};

// The far end's master key from its chosen line, or UnusableKeying.
Result<SrtpKeys, CallMediaError> sdes_keys_from_crypto(const sdp::CryptoAttribute& attribute);

// Equal in tag, suite, every key parameter and every session parameter.
bool crypto_eq(const sdp::CryptoAttribute& a, const sdp::CryptoAttribute& b);

struct KeyUnchanged {};
struct KeyReplaced {
    SrtpKeys keys;
    bool same_key_bytes = false;
};
using KeyUpdate = std::variant<KeyUnchanged, KeyReplaced>;
// What a new description's line does to the key in force.
Result<KeyUpdate, CallMediaError> far_end_key_update(const sdp::CryptoAttribute& current,
                                                     const sdp::CryptoAttribute& next);

}  // namespace brenvo::engine::session
