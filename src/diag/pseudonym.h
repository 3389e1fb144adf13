#pragma once
// Pseudonyms for identities and IP addresses in diagnostic text: keyed HMAC
// digests when a pseudonym key exists, small counters otherwise. A Redactor
// memoises what it gave out, so a repeated identity costs one lookup.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/bytes.h"
#include "base/result.h"
#include "base/secret.h"

namespace brenvo::diag::redact {

inline constexpr std::size_t kMinSaltBytes = 16;
// Appended to an application's salt to form the key.
inline constexpr std::string_view kSaltLabel = "brenvo log and state pseudonyms";
// MAC'd under the media seed when no salt is given.
inline constexpr std::string_view kSeedLabel = "brenvo log and state pseudonym key, derived";

struct Redactor {
    std::optional<SecretBytes> key;  // absent only for a keyless redactor
    std::unordered_map<std::string, std::string> names;
    std::map<std::array<std::uint8_t, 4>, std::array<std::uint8_t, 4>> ipv4;
    std::map<std::array<std::uint8_t, 16>, std::array<std::uint8_t, 16>> ipv6;
    std::uint32_t anon_count = 0;
    std::uint32_t ipv4_count = 0;
    std::uint32_t ipv6_count = 0;
};

// The redactor owns `key`; SecretBytes wipes it on release.
Redactor new_redactor(std::optional<SecretBytes> key);

// One HMAC-SHA-256 of `message` under `key`.
std::array<std::uint8_t, 32> derive_key(ByteView key, ByteView message) noexcept;

// The key from an application's salt (salt then kSaltLabel). A salt under 16
// bytes is refused with the text the stack reports after "pseudonym_salt: ".
Result<SecretBytes, std::string> key_from_salt(ByteView salt);
// The key without a salt: the MAC of kSeedLabel under the media seed.
SecretBytes key_from_seed(ByteView media_seed);

// 16 lowercase hex digits with a key, "anon<n>" without.
std::string pseudonym(Redactor& r, ByteView identity);
inline std::string pseudonym(Redactor& r, std::string_view identity) { return pseudonym(r, as_bytes(identity)); }
std::array<std::uint8_t, 4> pseudonym_ipv4(Redactor& r, const std::array<std::uint8_t, 4>& address);
std::array<std::uint8_t, 16> pseudonym_ipv6(Redactor& r, const std::array<std::uint8_t, 16>& address);

}  // namespace brenvo::diag::redact
