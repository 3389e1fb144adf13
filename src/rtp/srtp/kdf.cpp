/*
 * Derives SRTP session keys from a master key and salt, and produces the AES keystreams used for
 * that and for packets. derive_session_keys turns a packet index into r, then calls kdf once per
 * output with a different label. kdf builds an IV from salt, label and r, expands the master key
 * and runs aes_cm_keystream over zeroed memory. The two keystream functions XOR into the caller's
 * buffer, so the same call encrypts and decrypts. Broken internal assumptions end in
 * internal_error, which does not return.
 */
#include "rtp/srtp/kdf.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace brenvo::srtp {

void internal_error(const char* message) noexcept {
    std::fprintf(stderr, "brenvo: fatal internal error: %s\n", message);
    std::abort();
}

SrtpMasterKey new_master_key(ByteView key, ByteView salt) { return SrtpMasterKey{SecretBytes(key), SecretBytes(salt)}; }

// Emits the most significant byte first by shifting it down. Value 0x0102 with length 4 uses
// shifts 24, 16, 8 and 0 and gives 00 00 01 02; bytes past length stay zero.
std::array<std::uint8_t, 16> SrtpMki::bytes() const noexcept {
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < length && i < 16; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * (length - 1 - i)));
    }
    return out;
}

std::optional<SrtpMki> new_mki(Uint128 value, std::size_t length) noexcept {
    if (length == 0 || length > 16) return std::nullopt;
    // A value that still has bits left after shifting out length bytes does not fit: 256 in one
    // byte leaves 1 and is refused, 255 leaves 0. Length 16 skips the test, because shifting a
    // 128-bit value by 128 is undefined.
    if (length < 16 && (value >> (8 * length)) != 0) return std::nullopt;
    return SrtpMki{value, length};
}

ExpandedAesKey expand_aes_key(ByteView key) {
    const bool aes256 = key.size() == 32;
    // The min keeps first() inside a key shorter than 16 bytes, so such a key reaches create()
    // whole instead of breaking the span's precondition.
    auto cipher = crypto::AesBlockCipher::create(aes256 ? key : key.first(std::min<std::size_t>(16, key.size())));
    if (!cipher) internal_error("an AES key schedule is always built from 16 or 32 bytes");
    return ExpandedAesKey(std::move(*cipher), aes256);
}

void encrypt_block(ExpandedAesKey& key, std::span<std::uint8_t, 16> block) noexcept {
    key.cipher().encrypt_blocks(block, block);
}

bool aes_cm_keystream(ExpandedAesKey& key, std::span<const std::uint8_t, 16> iv, MutableByteView buffer) noexcept {
    // The limit is 65536 blocks, one for each value of the 16-bit counter. One block more would
    // repeat a counter and so reuse keystream within the packet.
    if (buffer.size() > kMaxCounterModeBytes) return false;
    // Counter blocks go to the cipher in batches: one call per batch keeps the
    // per-call cost of the platform cipher off every 16 bytes.
    constexpr std::size_t kBatch = 32;
    std::array<std::uint8_t, kBatch * 16> blocks;
    const unsigned c0 = (unsigned{iv[14]} << 8) | iv[15];
    std::size_t j = 0;
    std::size_t offset = 0;
    while (offset < buffer.size()) {
        const std::size_t remaining = buffer.size() - offset;
        // Rounds up so a partial last block still gets a counter. For 600 bytes the first pass
        // makes 32 blocks and uses 512 bytes; the second has 88 left, makes 6 blocks and uses 88
        // of their 96 bytes.
        const std::size_t n = std::min(kBatch, (remaining + 15) / 16);
        for (std::size_t b = 0; b < n; ++b, ++j) {
            std::uint8_t* blk = blocks.data() + 16 * b;
            std::memcpy(blk, iv.data(), 14);
            // The mask wraps the counter: starting from 0xFFFF, the second block uses 0x0000 while
            // the first 14 IV bytes stay the same.
            const unsigned counter = (c0 + static_cast<unsigned>(j)) & 0xFFFFu;
            blk[14] = static_cast<std::uint8_t>(counter >> 8);
            blk[15] = static_cast<std::uint8_t>(counter);
        }
        const MutableByteView batch(blocks.data(), n * 16);
        key.cipher().encrypt_blocks(batch, batch);
        const std::size_t take = std::min(remaining, n * 16);
        std::uint8_t* out = buffer.data() + offset;
        for (std::size_t i = 0; i < take; ++i) out[i] ^= blocks[i];
        offset += take;
    }
    // Only the blocks this keystream used hold key stream.
    secure_wipe(blocks.data(), std::min(blocks.size(), 16 * ((buffer.size() + 15) / 16)));
    return true;
}

bool aes_f8_keystream(ExpandedAesKey& ke, ExpandedAesKey& masked, std::span<const std::uint8_t, 16> iv,
                      MutableByteView buffer) noexcept {
    const std::uint64_t blocks = (std::uint64_t{buffer.size()} + 15) / 16;
    // The block number is mixed in as 32 bits below, so a longer buffer would make it repeat.
    if (blocks > (std::uint64_t{1} << 32)) return false;
    std::array<std::uint8_t, 16> iv_prime;
    std::memcpy(iv_prime.data(), iv.data(), 16);
    encrypt_block(masked, iv_prime);
    std::array<std::uint8_t, 16> s{};  // S(-1) = 0
    std::size_t offset = 0;
    for (std::uint64_t j = 0; offset < buffer.size(); ++j) {
        // Here s still holds the previous keystream block, which chains the blocks together. The
        // data itself is never fed back.
        for (int i = 0; i < 16; ++i) s[i] ^= iv_prime[i];
        const auto jj = static_cast<std::uint32_t>(j);
        s[12] ^= static_cast<std::uint8_t>(jj >> 24);
        s[13] ^= static_cast<std::uint8_t>(jj >> 16);
        s[14] ^= static_cast<std::uint8_t>(jj >> 8);
        s[15] ^= static_cast<std::uint8_t>(jj);
        encrypt_block(ke, s);
        const std::size_t take = std::min<std::size_t>(16, buffer.size() - offset);
        for (std::size_t i = 0; i < take; ++i) buffer[offset + i] ^= s[i];
        offset += take;
    }
    secure_wipe(iv_prime.data(), iv_prime.size());
    secure_wipe(s.data(), s.size());
    return true;
}

void kdf(const SrtpMasterKey& master, std::uint8_t label, std::uint64_t r, std::size_t salt_length,
         MutableByteView out) {
    std::array<std::uint8_t, 16> iv{};
    // Capping at 14 leaves the last two IV bytes zero, which is where the block counter starts.
    // The size of the stored salt bounds the copy as well.
    const std::size_t salt_bytes = std::min<std::size_t>({salt_length, 14, master.salt.size()});
    std::memcpy(iv.data(), master.salt.view().data(), salt_bytes);
    iv[7] ^= label;
    // Writes the low 48 bits of r into bytes 8 to 13, high byte first, directly after the label in
    // byte 7.
    for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<std::uint8_t>(r >> (40 - 8 * i));
    // The keystream is XORed into out, so out must be zero for the result to be the keystream
    // itself.
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    ExpandedAesKey key = expand_aes_key(master.key.view());
    // Outputs are at most 32 bytes, far below the keystream limit.
    if (!aes_cm_keystream(key, iv, out)) internal_error("a derived key is never longer than the keystream limit");
    secure_wipe(iv.data(), iv.size());
}

SrtpSessionKeys derive_session_keys(const SrtpMasterKey& master, std::optional<std::uint8_t> kdr_log2,
                                    std::uint64_t index, SuiteLengths lengths, KdfLabels labels) {
    std::uint64_t r = 0;
    // A shift of 64 or more is undefined in C++, so such a rate gives r = 0. With a kdr_log2 of
    // 16, index 0x12345 gives r = 1, and r stays 1 until the index reaches 0x20000.
    if (kdr_log2) r = *kdr_log2 >= 64 ? 0 : index >> *kdr_log2;
    SrtpSessionKeys keys;
    // Each buffer gets its final size first, because kdf fills exactly the view it is handed.
    keys.cipher_key = SecretBytes(lengths.key_length);
    kdf(master, labels.cipher_key, r, lengths.salt_length, keys.cipher_key.mutable_view());
    keys.session_salt = SecretBytes(lengths.salt_length);
    kdf(master, labels.salt, r, lengths.salt_length, keys.session_salt.mutable_view());
    if (lengths.derives_auth_key) {
        keys.auth_key.emplace(kAuthKeyLength);
        kdf(master, labels.auth_key, r, lengths.salt_length, keys.auth_key->mutable_view());
    }
    return keys;
}

}  // namespace brenvo::srtp
