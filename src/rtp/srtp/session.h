#pragma once
// SRTP contexts and sessions: suites, per-direction keys, the sender's sequence and
// index state, the receiver's per-SSRC replay windows and rollover counters, key
// lifetimes and rekeying (RFC 3711, RFC 6188, RFC 7714).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/secret.h"
#include "crypto/gcm.h"
#include "rtp/srtp/kdf.h"
#include "crypto/sha1.h"

namespace brenvo::srtp {

enum class SrtpSuite : std::uint8_t {
    AesCm80 = 0,
    AesCm32 = 1,
    AesF8 = 2,
    Aes256Cm80 = 3,
    Aes256Cm32 = 4,
    AeadAes128Gcm = 5,
    AeadAes256Gcm = 6,
};

enum class CipherKind : std::uint8_t { CounterMode, F8, Aead };

struct SuiteInfo {
    std::string_view sdp_name;
    std::size_t key_length;
    std::size_t salt_length;
    CipherKind cipher;
    std::size_t srtp_tag_length;
    std::size_t srtcp_tag_length;
};

// Inline: packet protection reads it for every packet.
inline SuiteInfo suite_info(SrtpSuite suite) noexcept {
    switch (suite) {
        case SrtpSuite::AesCm80: return {"AES_CM_128_HMAC_SHA1_80", 16, 14, CipherKind::CounterMode, 10, 10};
        case SrtpSuite::AesCm32: return {"AES_CM_128_HMAC_SHA1_32", 16, 14, CipherKind::CounterMode, 4, 10};
        case SrtpSuite::AesF8: return {"F8_128_HMAC_SHA1_80", 16, 14, CipherKind::F8, 10, 10};
        case SrtpSuite::Aes256Cm80: return {"AES_256_CM_HMAC_SHA1_80", 32, 14, CipherKind::CounterMode, 10, 10};
        case SrtpSuite::Aes256Cm32: return {"AES_256_CM_HMAC_SHA1_32", 32, 14, CipherKind::CounterMode, 4, 10};
        case SrtpSuite::AeadAes128Gcm: return {"AEAD_AES_128_GCM", 16, 12, CipherKind::Aead, 16, 16};
        case SrtpSuite::AeadAes256Gcm: return {"AEAD_AES_256_GCM", 32, 12, CipherKind::Aead, 16, 16};
    }
    internal_error("every SRTP suite has a table row");
}

// The suite whose SDP name is exactly `name`.
std::optional<SrtpSuite> suite_from_sdp_name(std::string_view name) noexcept;

struct SrtpParams {
    std::optional<SrtpMki> mki;
    std::optional<std::uint64_t> lifetime;       // packets (SDES key lifetime)
    std::optional<std::uint8_t> kdr_log2;        // key derivation rate, as its base-2 logarithm
    bool encrypt_srtp = true;
    bool encrypt_srtcp = true;                   // the E bit of sent SRTCP packets
    bool authenticate_srtp = true;
    SrtpSuite suite = SrtpSuite::AesCm80;
};

// The ready keys of one packet kind. Every member wipes its key material when it is
// destroyed or replaced.
struct SrtpCipherState {
    CipherKind kind = CipherKind::CounterMode;
    std::optional<ExpandedAesKey> key;         // counter mode; f8: k_e
    std::optional<ExpandedAesKey> masked_key;  // f8: (k_e XOR m)
    std::optional<sha1::HmacSha1> auth;        // the HMAC-SHA1 suites
    std::optional<crypto::AesGcm> aead;        // the AEAD suites
    SecretBytes salt;
    std::uint64_t r = 0;                       // the key derivation r it was made for
};

SrtpCipherState build_cipher_state(SrtpSuite suite, const SrtpSessionKeys& keys, std::uint64_t r);

// XORs the counter-mode or f8 keystream into buffer; false when the generator refuses.
[[nodiscard]] bool apply_keystream(SrtpCipherState& state, std::span<const std::uint8_t, 16> iv, MutableByteView buffer);

enum class PacketKind : std::uint8_t { Srtp, Srtcp };

struct ContextKeys {
    SrtpMasterKey master;
    SrtpSuite suite;
    std::optional<std::uint8_t> kdr_log2;
    SrtpCipherState srtp;
    SrtpCipherState srtcp;
};

struct SendState {
    bool started = false;
    std::uint16_t last_seq = 0;
    std::uint32_t roc = 0;
    std::uint64_t srtp_count = 0;
    std::uint64_t srtcp_count = 0;
    std::uint32_t srtcp_index = 0;  // 31 bits used
};

struct SrtpContext {
    SrtpParams params;
    std::optional<ContextKeys> keys;  // none when the master key does not fit the suite
    SendState send;
};

SrtpContext new_context(const SrtpParams& params, SrtpMasterKey master);

// The cipher state for a packet index: the current one when r matches, otherwise one
// derived for the new r and placed in `aside` (installed with install_keys once the
// packet is accepted). Requires keys.
SrtpCipherState& keys_for_index(ContextKeys& keys, PacketKind kind, std::uint64_t index,
                                std::optional<SrtpCipherState>& aside);
void install_keys(ContextKeys& keys, PacketKind kind, std::optional<SrtpCipherState>& aside) noexcept;

// Packet limits per key and direction (RFC 3711 section 9.2 and the SDES lifetime).
inline std::uint64_t srtp_packet_limit(const SrtpParams& params) noexcept {
    constexpr std::uint64_t kMax = std::uint64_t{1} << 48;
    if (!params.lifetime) return kMax;
    return *params.lifetime == 0 ? 0 : std::min(*params.lifetime - 1, kMax);
}

inline std::uint64_t srtcp_packet_limit(const SrtpParams& params) noexcept {
    constexpr std::uint64_t kMax = std::uint64_t{1} << 31;
    if (!params.lifetime) return kMax;
    return *params.lifetime == 0 ? 0 : std::min(*params.lifetime - 1, kMax);
}

// 128 indices, the highest included: bit d of the window means (highest - d) was seen.
struct ReplayWindow {
    std::array<std::uint64_t, 2> bits{};
    std::uint64_t highest = 0;
    bool initialised = false;

    bool test(std::uint64_t d) const noexcept { return (bits[d / 64] >> (d % 64)) & 1u; }
    bool accepts(std::uint64_t index) const noexcept;
    void accept(std::uint64_t index) noexcept;
    static ReplayWindow all_seen(std::uint64_t highest) noexcept;
};

struct SsrcReplayState {
    ReplayWindow window;
    std::optional<std::uint16_t> s_l;
    std::uint32_t roc = 0;
};

// RFC 3711 section 3.3.1: the guessed rollover counter v and the packet index.
struct IndexEstimate {
    std::uint32_t v;
    std::uint64_t index;
    enum class Relation : std::uint8_t { Previous, Same, Next } relation;
};
IndexEstimate estimate_index(const SsrcReplayState& state, std::uint16_t seq) noexcept;
// Moves ROC and s_l as the accepted estimate says and marks the index seen.
void accept_srtp(SsrcReplayState& state, std::uint16_t seq, const IndexEstimate& estimate) noexcept;

inline constexpr std::size_t kReceiveSlots = 8;
inline constexpr std::size_t kRememberedEntries = 32;

template <typename State>
struct ReceiveTable {
    struct Slot {
        std::uint32_t ssrc;
        State state;
        std::uint64_t stamp;
    };
    struct Remembered {
        std::uint32_t ssrc;
        std::uint64_t highest;
    };
    std::array<std::optional<Slot>, kReceiveSlots> slots{};
    std::uint64_t clock = 0;
    std::array<std::optional<Remembered>, kRememberedEntries> remembered{};
    std::size_t cursor = 0;
};

struct SrtpReceiveState {
    ReceiveTable<SsrcReplayState> srtp;
    ReceiveTable<ReplayWindow> srtcp;
    std::uint64_t srtp_count = 0;
    std::uint64_t srtcp_count = 0;
};

SsrcReplayState lookup_srtp(const SrtpReceiveState& rs, std::uint32_t ssrc) noexcept;
ReplayWindow lookup_srtcp(const SrtpReceiveState& rs, std::uint32_t ssrc) noexcept;
void store_srtp(SrtpReceiveState& rs, std::uint32_t ssrc, const SsrcReplayState& state) noexcept;
void store_srtcp(SrtpReceiveState& rs, std::uint32_t ssrc, const ReplayWindow& state) noexcept;

// An inbound context with the receive state that belongs to it.
struct SrtpReceiveContext {
    SrtpContext context;
    SrtpReceiveState state;
};

inline constexpr std::uint32_t kPreviousBudget = 250;

struct SrtpSession {
    SrtpContext outbound;
    SrtpReceiveContext inbound;
    std::unique_ptr<SrtpReceiveContext> previous;
    std::uint32_t previous_budget = 0;
};

SrtpSession new_session(const SrtpParams& outbound_params, SrtpMasterKey outbound_key, const SrtpParams& inbound_params,
                        SrtpMasterKey inbound_key);

void rekey_outbound(SrtpSession& session, const SrtpParams& params, SrtpMasterKey master, bool keep);
void rekey_inbound(SrtpSession& session, const SrtpParams& params, SrtpMasterKey master, bool keep);

}  // namespace brenvo::srtp
