/*
 * Turns an ECDH exchange into the keys of a connection. The secret from ecdh_shared_secret feeds
 * extended_master_secret, whose MasterSecret also carries both randoms, so the later steps need no
 * other source for them. Finished values, record keys and SRTP keys are then drawn from that
 * master secret, separated by label and seed. All of these derivations run through the
 * multi-output prf. The scalar and the pre-master secret are wiped in the caller's buffers as they
 * are used, so each serves for one call.
 */
#include "dtls/handshake/keys.h"

#include <algorithm>

#include "crypto/digest.h"
#include "crypto/ecdh.h"

namespace brenvo::dtls {

void prf(ByteView secret, std::string_view label, std::span<const ByteView> seeds,
         std::span<const MutableByteView> outputs) noexcept {
    // The key is absorbed once and this state is copied for each HMAC below, which saves rehashing
    // the secret.
    const hmac::HmacSha256 keyed(secret);
    std::array<std::uint8_t, 32> a{};
    std::array<std::uint8_t, 32> block{};
    // A(1) = HMAC(secret, label + seed)
    hmac::HmacSha256 h = keyed;
    h.update(as_bytes(label));
    for (ByteView s : seeds) h.update(s);
    a = h.finish();
    // Marks the block as used up, so the first output byte triggers the first computation.
    std::size_t used = block.size();
    // The position in the block carries over between outputs. For a key block of 16+16+4+4 bytes,
    // the first 32-byte block fills both keys and the IVs take the first 8 bytes of the second.
    for (MutableByteView out : outputs) {
        for (std::uint8_t& byte : out) {
            if (used == block.size()) {
                hmac::HmacSha256 b = keyed;
                b.update(a);
                b.update(as_bytes(label));
                for (ByteView s : seeds) b.update(s);
                block = b.finish();
                // Moves on to A(i+1) only after A(i) has gone into the block above; swapping the
                // two would change the whole stream.
                hmac::HmacSha256 next = keyed;
                next.update(a);
                a = next.finish();
                used = 0;
            }
            byte = block[used++];
        }
    }
    secure_wipe(a.data(), a.size());
    secure_wipe(block.data(), block.size());
}

void prf(ByteView secret, std::string_view label, std::span<const ByteView> seeds, MutableByteView output) noexcept {
    const std::array<MutableByteView, 1> outputs = {output};
    prf(secret, label, seeds, outputs);
}

void prf_split(ByteView master_secret, std::string_view label, ByteView seed1, ByteView seed2,
               std::array<MutableByteView, 4> outputs) noexcept {
    const std::array<ByteView, 2> seeds = {seed1, seed2};
    prf(master_secret, label, seeds, outputs);
}

Result<SecretBytes, DtlsErrorCode> ecdh_shared_secret(SecretBytes& private_scalar, ByteView peer_point) {
    // Starts as the error so that each failed check falls through to the wipe at the end instead
    // of returning early.
    Result<SecretBytes, DtlsErrorCode> result = fail(DtlsErrorCode::IllegalParameter);
    if (peer_point.size() == 65 && peer_point[0] == 0x04) {
        auto pair = crypto::P256KeyPair::from_private(private_scalar.view());
        if (pair) {
            auto shared = pair->shared_secret(peer_point);
            if (shared && shared->size() == 32) result = std::move(*shared);
        }
    }
    secure_wipe(private_scalar.mutable_view().data(), private_scalar.size());
    return result;
}

MasterSecret extended_master_secret(SecretBytes& pre_master, ByteView session_hash, ByteView client_random,
                                    ByteView server_random) {
    MasterSecret master;
    const std::array<ByteView, 1> seeds = {session_hash};
    prf(pre_master.view(), "extended master secret", seeds, MutableByteView(master.secret));
    // Copies at most 32 bytes; a shorter random leaves the remaining bytes zero.
    std::copy_n(client_random.begin(), std::min<std::size_t>(32, client_random.size()), master.client_random.begin());
    std::copy_n(server_random.begin(), std::min<std::size_t>(32, server_random.size()), master.server_random.begin());
    // export_srtp_keys refuses a master secret without this flag.
    master.present = true;
    secure_wipe(pre_master.mutable_view().data(), pre_master.size());
    return master;
}

// The label names the side that sends the Finished, so a peer's message is checked with the peer's
// label. The hash must cover the transcript up to, but not including, that message.
std::array<std::uint8_t, 12> finished_verify_data(const MasterSecret& master, bool client_label,
                                                  ByteView handshake_hash) noexcept {
    std::array<std::uint8_t, 12> out{};
    const std::array<ByteView, 1> seeds = {handshake_hash};
    prf(master.secret, client_label ? "client finished" : "server finished", seeds, MutableByteView(out));
    return out;
}

void derive_key_block(const MasterSecret& master, KeyBlock& out) noexcept {
    // The server random comes first here, the reverse of the order in export_srtp_keys.
    prf_split(master.secret, "key expansion", master.server_random, master.client_random,
              {MutableByteView(out.client_key), MutableByteView(out.server_key), MutableByteView(out.client_iv),
               MutableByteView(out.server_iv)});
}

// Lengths are in bytes and apply to one direction.
std::optional<SrtpProfileLengths> srtp_profile_lengths(std::uint16_t profile) noexcept {
    switch (profile) {
        case 1:
        case 2: return SrtpProfileLengths{16, 14};
        case 7: return SrtpProfileLengths{16, 12};
        case 8: return SrtpProfileLengths{32, 12};
        default: return std::nullopt;
    }
}

Result<SrtpKeyingMaterial, DtlsErrorCode> export_srtp_keys(const MasterSecret& master, std::uint16_t profile) {
    const auto lengths = srtp_profile_lengths(profile);
    if (!lengths) return fail(DtlsErrorCode::MissingExtension);
    if (!master.present) return fail(DtlsErrorCode::Internal);
    SrtpKeyingMaterial out;
    out.profile = profile;
    // The buffers must have their final size before the derivation, since prf writes exactly as
    // many bytes as each view holds. Profile 1 draws 16+16+14+14 = 60 bytes, profile 8 draws
    // 32+32+12+12 = 88.
    out.client_key = SecretBytes(lengths->key);
    out.server_key = SecretBytes(lengths->key);
    out.client_salt = SecretBytes(lengths->salt);
    out.server_salt = SecretBytes(lengths->salt);
    prf_split(master.secret, "EXTRACTOR-dtls_srtp", master.client_random, master.server_random,
              {out.client_key.mutable_view(), out.server_key.mutable_view(), out.client_salt.mutable_view(),
               out.server_salt.mutable_view()});
    return out;
}

}  // namespace brenvo::dtls
