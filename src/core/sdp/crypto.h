#pragma once
// SDES keying (RFC 4568): a=crypto values split into tokens, decoded into
// suites, keys and session parameters, and written back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "core/sdp/model.h"

namespace brenvo::sdp {

__extension__ using Uint128 = unsigned __int128;

enum class SrtpSuite : std::uint8_t {
    AesCm80,
    AesCm32,
    AesF8,
    Aes256Cm80,
    Aes256Cm32,
    AeadAes128Gcm,
    AeadAes256Gcm,
};

// The upper-case wire name.
std::string_view suite_name(SrtpSuite suite) noexcept;
std::size_t suite_key_length(SrtpSuite suite) noexcept;
std::size_t suite_salt_length(SrtpSuite suite) noexcept;
// Case-insensitive; none for a name that is no suite.
std::optional<SrtpSuite> suite_from_name(std::string_view name) noexcept;

// One a=crypto value as tokens, nothing decoded yet. `key_params` holds key
// text, so debug() leaves it out.
struct CryptoAttribute {
    std::uint32_t tag = 0;
    std::string suite;
    std::string key_params;
    std::vector<std::string> session_params;

    std::string debug() const;
    friend bool operator==(const CryptoAttribute&, const CryptoAttribute&) = default;
};

// Master key followed by master salt; the first `key_length` bytes are the key.
struct SdesKeySalt {
    SecretBytes key_and_salt;
    std::size_t key_length = 0;
};

struct SdesMki {
    Uint128 value = 0;
    std::uint8_t length = 0;  // 1..128 bytes
    friend bool operator==(const SdesMki&, const SdesMki&) = default;
};

struct SdesKey : SdesKeySalt {
    std::optional<std::uint64_t> lifetime;  // packets
    std::optional<SdesMki> mki;

    SdesKey clone() const;
    // Lengths only, never the bytes.
    std::string debug() const;
    friend bool operator==(const SdesKey& a, const SdesKey& b) noexcept;
};

// The name the SIP-syntax pieces use for one inline key parameter.
using SdesInlineKey = SdesKey;

struct SdesSessionParams {
    std::optional<std::uint8_t> kdr;  // 0..24
    std::optional<std::uint32_t> wsh;
    bool unencrypted_srtp = false;
    bool unencrypted_srtcp = false;
    bool unauthenticated_srtp = false;
    friend bool operator==(const SdesSessionParams&, const SdesSessionParams&) = default;
};

struct SdesCrypto {
    std::uint32_t tag = 0;
    SrtpSuite suite = SrtpSuite::AesCm80;
    std::vector<SdesKey> keys;  // at least one
    SdesSessionParams session_params;

    SdesCrypto clone() const;
    std::string debug() const;
    friend bool operator==(const SdesCrypto&, const SdesCrypto&) = default;
};

// Splits a value into tag, suite, key parameters and session parameters; none
// when it is malformed.
std::optional<CryptoAttribute> parse_crypto(std::string_view value);
// Decodes the tokens; none when any piece is invalid (keys decoded so far are
// wiped as they are dropped).
std::optional<SdesCrypto> decode_crypto(const CryptoAttribute& attribute);
// Every "crypto" attribute that reads and decodes, in order; others are skipped.
std::vector<SdesCrypto> crypto_attributes(const std::vector<Attribute>& attributes);

CryptoAttribute encode_crypto(const SdesCrypto& crypto);
std::string crypto_text(const CryptoAttribute& attribute);
Attribute crypto_attribute(const CryptoAttribute& attribute);
// "inline:" + base64 key and salt, then |lifetime and |mki:length when set.
std::string inline_key_text(const SdesKey& key);

}  // namespace brenvo::sdp
