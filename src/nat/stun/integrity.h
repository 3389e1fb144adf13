#pragma once
// STUN MESSAGE-INTEGRITY (HMAC-SHA1), MESSAGE-INTEGRITY-SHA256 and FINGERPRINT,
// written by the builder and checked in place on a received view, plus what the
// long-term credential mechanism needs at the STUN level.

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "nat/stun/message.h"

namespace brenvo::stun {

inline constexpr std::uint32_t kFingerprintXor = 0x5354554E;

enum class IntegrityCheck : std::uint8_t { Absent, Valid, Invalid };

// RFC 8489 password algorithm numbers.
enum class PasswordAlgorithm : std::uint16_t { Md5 = 0x0001, Sha256 = 0x0002 };

// Key of the long-term credential mechanism; wiped when released.
struct LongTermKey {
    PasswordAlgorithm algorithm = PasswordAlgorithm::Md5;
    std::array<std::uint8_t, 32> key{};  // MD5 uses the first 16

    LongTermKey() = default;
    LongTermKey(const LongTermKey&) = default;
    LongTermKey& operator=(const LongTermKey&) = default;
    ~LongTermKey();

    ByteView view() const noexcept { return {key.data(), algorithm == PasswordAlgorithm::Sha256 ? 32u : 16u}; }
};

// Writers: each leaves the message unchanged when it fails.
Result<void, StunBuildError> add_integrity_sha1(StunMessage& message, ByteView key);
Result<void, StunBuildError> add_integrity_sha256(StunMessage& message, ByteView key);
Result<void, StunBuildError> add_fingerprint(StunMessage& message);

// Checks on a view; none copies the datagram.
IntegrityCheck verify_integrity_sha1(const StunView& view, ByteView key) noexcept;
IntegrityCheck verify_integrity_sha256(const StunView& view, ByteView key) noexcept;
// MESSAGE-INTEGRITY-SHA256 decides when present, else MESSAGE-INTEGRITY.
bool verify_long_term(const StunView& view, const LongTermKey& key) noexcept;
IntegrityCheck check_fingerprint(const StunView& view) noexcept;

// Hash of "username:realm:password" over the bytes as given (no SASLprep).
LongTermKey long_term_key(ByteView username, ByteView realm, ByteView password, PasswordAlgorithm algorithm);
// The 24-bit security feature set of an RFC 8489 NONCE ("obMatJos2" + 4 base64 characters).
std::optional<std::uint32_t> nonce_features(ByteView nonce);
// An error response 400 without integrity: must not be taken as the server's word.
bool is_unauthenticated_bad_request(const StunView& view) noexcept;

}  // namespace brenvo::stun
