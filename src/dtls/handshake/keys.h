#pragma once
// The secrets of a DTLS 1.2 handshake: the TLS 1.2 PRF (P_SHA256), the ECDHE
// pre-master secret on P-256, the extended master secret (RFC 7627), the key block,
// Finished verify_data and the DTLS-SRTP exporter (RFC 5764).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "base/secret.h"
#include "dtls/handshake/types.h"

namespace brenvo::dtls {

// PRF(secret, label, seed pieces concatenated), filling each output in order from
// one output stream.
void prf(ByteView secret, std::string_view label, std::span<const ByteView> seeds,
         std::span<const MutableByteView> outputs) noexcept;
void prf(ByteView secret, std::string_view label, std::span<const ByteView> seeds, MutableByteView output) noexcept;
// Two seed pieces, four outputs: key expansion and the exporter.
void prf_split(ByteView master_secret, std::string_view label, ByteView seed1, ByteView seed2,
               std::array<MutableByteView, 4> outputs) noexcept;

// The agreed secret of one handshake, wiped when released.
struct MasterSecret {
    bool present = false;
    std::array<std::uint8_t, 48> secret{};
    std::array<std::uint8_t, 32> client_random{};
    std::array<std::uint8_t, 32> server_random{};

    MasterSecret() = default;
    MasterSecret(const MasterSecret&) = default;
    MasterSecret& operator=(const MasterSecret&) = default;
    ~MasterSecret() { secure_wipe(secret.data(), secret.size()); }
};

// client write key, server write key, client write IV, server write IV.
struct KeyBlock {
    std::array<std::uint8_t, 16> client_key{};
    std::array<std::uint8_t, 16> server_key{};
    std::array<std::uint8_t, 4> client_iv{};
    std::array<std::uint8_t, 4> server_iv{};
    KeyBlock() = default;
    KeyBlock(const KeyBlock&) = delete;
    KeyBlock& operator=(const KeyBlock&) = delete;
    ~KeyBlock() { secure_wipe(this, sizeof(*this)); }
};

// The private scalar is taken: it is zeroed whatever the outcome. The peer point
// must be 65 bytes, uncompressed, on the curve; otherwise IllegalParameter.
Result<SecretBytes, DtlsErrorCode> ecdh_shared_secret(SecretBytes& private_scalar, ByteView peer_point);

// PRF(pre-master, "extended master secret", session_hash); the pre-master secret is wiped.
MasterSecret extended_master_secret(SecretBytes& pre_master, ByteView session_hash, ByteView client_random,
                                    ByteView server_random);

std::array<std::uint8_t, 12> finished_verify_data(const MasterSecret& master, bool client_label,
                                                  ByteView handshake_hash) noexcept;

// PRF(master, "key expansion", server_random + client_random).
void derive_key_block(const MasterSecret& master, KeyBlock& out) noexcept;

struct SrtpProfileLengths {
    std::size_t key;
    std::size_t salt;
};
// 1, 2, 7 and 8; none for any other profile.
std::optional<SrtpProfileLengths> srtp_profile_lengths(std::uint16_t profile) noexcept;

// Unknown profile: MissingExtension (3); no master secret: Internal (16).
Result<SrtpKeyingMaterial, DtlsErrorCode> export_srtp_keys(const MasterSecret& master, std::uint16_t profile);

}  // namespace brenvo::dtls
