#pragma once
// SRTP key material and its derivation (RFC 3711 section 4.3, RFC 6188 for 256-bit
// keys), with the AES counter-mode and f8 keystreams the derivation and the packet
// ciphers share.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "base/bytes.h"
#include "base/secret.h"
#include "crypto/aes.h"

namespace brenvo::srtp {

__extension__ typedef unsigned __int128 Uint128;

// Master key and salt of one direction. Lengths are checked by the context that uses
// it, not here. Both buffers are wiped over their whole capacity when released.
struct SrtpMasterKey {
    SecretBytes key;
    SecretBytes salt;
};

SrtpMasterKey new_master_key(ByteView key, ByteView salt);

// Master key identifier (RFC 4568): `value` written big-endian in `length` bytes.
struct SrtpMki {
    Uint128 value = 0;
    std::size_t length = 0;

    // The wire bytes; only the first `length` are meaningful.
    std::array<std::uint8_t, 16> bytes() const noexcept;
    friend bool operator==(const SrtpMki&, const SrtpMki&) = default;
};

// None for a length of 0 or above 16, or a value that does not fit the length.
std::optional<SrtpMki> new_mki(Uint128 value, std::size_t length) noexcept;

// Session keys of one packet kind (SRTP or SRTCP).
struct SrtpSessionKeys {
    SecretBytes cipher_key;
    SecretBytes session_salt;
    std::optional<SecretBytes> auth_key;  // 20 bytes, for the HMAC-SHA1 suites only
};

// An AES-128 or AES-256 key schedule (held by the platform cipher, which wipes it).
class ExpandedAesKey {
public:
    bool is_aes256() const noexcept { return aes256_; }
    crypto::AesBlockCipher& cipher() noexcept { return cipher_; }

private:
    friend ExpandedAesKey expand_aes_key(ByteView key);
    ExpandedAesKey(crypto::AesBlockCipher cipher, bool aes256) noexcept : cipher_(std::move(cipher)), aes256_(aes256) {}

    crypto::AesBlockCipher cipher_;
    bool aes256_;
};

// AES-256 for a 32-byte key, otherwise AES-128 from the first 16 bytes.
ExpandedAesKey expand_aes_key(ByteView key);

// Encrypts one block in place.
void encrypt_block(ExpandedAesKey& key, std::span<std::uint8_t, 16> block) noexcept;

inline constexpr std::size_t kMaxCounterModeBytes = std::size_t{1} << 20;

// XORs the counter-mode keystream for `iv` into buffer. Refuses (buffer untouched)
// anything above 2^20 bytes. The counter is the IV's last two bytes and never
// carries into byte 13.
[[nodiscard]] bool aes_cm_keystream(ExpandedAesKey& key, std::span<const std::uint8_t, 16> iv,
                                    MutableByteView buffer) noexcept;

// XORs the f8 keystream (RFC 3711 section 4.1.2). `ke` is the session key, `masked`
// the key (k_e XOR m). Refuses more than 2^32 blocks.
[[nodiscard]] bool aes_f8_keystream(ExpandedAesKey& ke, ExpandedAesKey& masked, std::span<const std::uint8_t, 16> iv,
                                    MutableByteView buffer) noexcept;

// Fills out with the AES-CM PRF output for (label, r); bits of r above 47 are ignored.
// The master salt must hold at least min(salt_length, 14) bytes.
void kdf(const SrtpMasterKey& master, std::uint8_t label, std::uint64_t r, std::size_t salt_length,
         MutableByteView out);

struct KdfLabels {
    std::uint8_t cipher_key;
    std::uint8_t auth_key;
    std::uint8_t salt;
};
inline constexpr KdfLabels kSrtpLabels{0x00, 0x01, 0x02};
inline constexpr KdfLabels kSrtcpLabels{0x03, 0x04, 0x05};

struct SuiteLengths {
    std::size_t key_length;
    std::size_t salt_length;
    bool derives_auth_key;
};

inline constexpr std::size_t kAuthKeyLength = 20;

// r = index >> kdr_log2 when a rate is set, else 0; then cipher key, salt and (for
// the HMAC-SHA1 suites) the authentication key.
SrtpSessionKeys derive_session_keys(const SrtpMasterKey& master, std::optional<std::uint8_t> kdr_log2,
                                    std::uint64_t index, SuiteLengths lengths, KdfLabels labels);

// Stops the program on a broken internal invariant that no input can reach.
[[noreturn]] void internal_error(const char* message) noexcept;

}  // namespace brenvo::srtp
