/*
 * Hashes a complete message with SHA-512/256 in one call, using its own SHA-512 compression.
 * sha512_256 compresses the full blocks directly from the input, builds the padded end of the
 * message in a local buffer, compresses that too and writes out the first half of the state. The
 * chaining state is a local array passed by reference, so calls share nothing but constants.
 */
#include "crypto/sha512.h"

#include <cstring>

namespace brenvo::digest {

namespace {

// Round t adds entry t, so the order of the table matters as much as its values.
constexpr std::array<std::uint64_t, 80> kRound = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

// FIPS 180-4 5.3.6.2.
constexpr std::array<std::uint64_t, 8> kInit512_256 = {
    0x22312194fc2bf72c, 0x9f555fa3c84c64c2, 0x2393b86b6f53b151, 0x963877195940eabd,
    0x96283ee2a88effe3, 0xbe5e1e2553863992, 0x2b0199fc2c85b8aa, 0x0eb72ddc81c52ca2,
};

// n must be 1 to 63, as a rotation by 0 would shift left by the full 64 bits, which is undefined.
constexpr std::uint64_t rotr(std::uint64_t x, unsigned n) noexcept { return (x >> n) | (x << (64 - n)); }

std::uint64_t load_be64(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// Reads exactly 128 bytes, with no alignment needed, and updates state in place. The caller sets
// the initial values and does the padding.
void sha512_compress(std::array<std::uint64_t, 8>& state, const std::uint8_t block[128]) noexcept {
    std::array<std::uint64_t, 80> w;
    for (std::size_t t = 0; t < 16; ++t) w[t] = load_be64(block + 8 * t);
    for (std::size_t t = 16; t < 80; ++t) {
        const std::uint64_t s0 = rotr(w[t - 15], 1) ^ rotr(w[t - 15], 8) ^ (w[t - 15] >> 7);
        const std::uint64_t s1 = rotr(w[t - 2], 19) ^ rotr(w[t - 2], 61) ^ (w[t - 2] >> 6);
        // Each word depends only on earlier ones: w[16] comes from w[0], w[1], w[9] and w[14].
        // Sums wrap modulo 2^64, as the algorithm requires.
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (std::size_t t = 0; t < 80; ++t) {
        // t1 and t2 are both taken from the old variables before any of them moves.
        const std::uint64_t t1 = h + (rotr(e, 14) ^ rotr(e, 18) ^ rotr(e, 41)) + ((e & f) ^ (~e & g)) + kRound[t] + w[t];
        const std::uint64_t t2 = (rotr(a, 28) ^ rotr(a, 34) ^ rotr(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        // Has to come after f has taken the old e and before d is overwritten by c.
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

std::array<std::uint8_t, 32> sha512_256(ByteView data) noexcept {
    std::array<std::uint64_t, 8> state = kInit512_256;
    const std::size_t full = data.size() / 128;
    // Uses the caller's bytes in place, so only the last partial block is ever copied.
    for (std::size_t i = 0; i < full; ++i) sha512_compress(state, data.data() + 128 * i);

    // The remainder, 0x80, zeros and the 128-bit bit length, in one or two blocks.
    std::array<std::uint8_t, 256> tail{};
    const std::size_t rest = data.size() - 128 * full;
    // rest is 0 to 127. The check also keeps memcpy from receiving the possibly null pointer of an
    // empty view.
    if (rest != 0) std::memcpy(tail.data(), data.data() + 128 * full, rest);
    tail[rest] = 0x80;
    // The marker takes one byte and the length 16. A rest of 111 gives exactly 128 and one block;
    // 112 gives 129 and needs two.
    const std::size_t blocks = rest + 1 + 16 <= 128 ? 1 : 2;
    const std::uint64_t size = data.size();
    // Multiplying by 8 can carry three bits out of 64, and these go into the high half of the
    // 128-bit length.
    const std::uint64_t bits_high = size >> 61;
    const std::uint64_t bits_low = size << 3;
    // The length ends the last block used, so it starts at offset 112 with one block and 240 with
    // two. The bytes between the marker and it are already zero.
    std::uint8_t* length = tail.data() + 128 * blocks - 16;
    for (int i = 0; i < 8; ++i) {
        length[i] = static_cast<std::uint8_t>(bits_high >> (56 - 8 * i));
        length[8 + i] = static_cast<std::uint8_t>(bits_low >> (56 - 8 * i));
    }
    for (std::size_t i = 0; i < blocks; ++i) sha512_compress(state, tail.data() + 128 * i);

    std::array<std::uint8_t, 32> out;
    // Four of the eight words give the 32 bytes; the other four are dropped.
    for (std::size_t i = 0; i < 4; ++i) {
        for (std::size_t k = 0; k < 8; ++k) out[8 * i + k] = static_cast<std::uint8_t>(state[i] >> (56 - 8 * k));
    }
    return out;
}

}  // namespace brenvo::digest
