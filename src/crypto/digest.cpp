/*
 * Hashes byte streams with SHA-256 and builds keyed tags on top of it. Sha256::update cuts input
 * into 64-byte blocks and hands them to compress_blocks, which picks the x86 instructions or the
 * portable rounds; both must leave the same eight state words. finish pads the tail, writes the
 * words out big-endian and resets the object. The HMAC half compresses the padded key once for
 * each of its two keyed states and resumes from those for every message. length_ serves twice: as
 * the total for the padding and, modulo 64, as the fill level of buffer_.
 */
#include "crypto/digest.h"

#include <bit>
#include <cstring>

#include "base/secret.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
// The target attribute and cpuid.h used below belong to GCC and Clang, so other compilers take the
// portable path even on x86.
#define BRENVO_SHA256_X86 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define BRENVO_SHA256_X86 0
#endif

namespace brenvo::digest {

namespace {

// SHA-256 round constants, indexed by round number. Only the portable path reads this table;
// compress_x86 carries the same values inline, four to a vector, so the two copies must agree.
constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Chaining value before any input. reset() loads it, while resume() replaces it with a saved
// state.
constexpr Sha256::State kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Reads byte by byte, so p may be unaligned and the host byte order does not matter. The bytes are
// widened before shifting because a value of 0x80 or more shifted by 24 would not fit a signed
// int. Bytes 61 62 63 80 give 0x61626380.
inline std::uint32_t load_be32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline void store_be32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// One round with the working variables renamed instead of shifted.
#define BRENVO_SHA256_ROUND(a, b, c, d, e, f, g, h, k, w)                                              \
    do {                                                                                             \
        const std::uint32_t t1 = (h) + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) +     \
                                 ((g) ^ ((e) & ((f) ^ (g)))) + (k) + (w);                            \
        const std::uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) +           \
                                 (((a) & (b)) | ((c) & ((a) | (b))));                                \
        (d) += t1;                                                                                   \
        (h) = t1 + t2;                                                                               \
    } while (0)

// Each round writes only the variables passed as d and h, and the next call passes the letters
// rotated by one, so the fresh h plays the part of a. After eight calls the letters are back in
// their own places, which is why the unrolling stops at eight. W must be evaluated once per round
// and in rising order, because the schedule function passed in may modify its array.
#define BRENVO_SHA256_EIGHT(i, W)                                                    \
    BRENVO_SHA256_ROUND(a, b, c, d, e, f, g, h, kRound[(i) + 0], W((i) + 0));        \
    BRENVO_SHA256_ROUND(h, a, b, c, d, e, f, g, kRound[(i) + 1], W((i) + 1));        \
    BRENVO_SHA256_ROUND(g, h, a, b, c, d, e, f, kRound[(i) + 2], W((i) + 2));        \
    BRENVO_SHA256_ROUND(f, g, h, a, b, c, d, e, kRound[(i) + 3], W((i) + 3));        \
    BRENVO_SHA256_ROUND(e, f, g, h, a, b, c, d, kRound[(i) + 4], W((i) + 4));        \
    BRENVO_SHA256_ROUND(d, e, f, g, h, a, b, c, kRound[(i) + 5], W((i) + 5));        \
    BRENVO_SHA256_ROUND(c, d, e, f, g, h, a, b, kRound[(i) + 6], W((i) + 6));        \
    BRENVO_SHA256_ROUND(b, c, d, e, f, g, h, a, kRound[(i) + 7], W((i) + 7))

// Runs the 64 rounds on local copies of the state words and adds the results back at the end. The
// portable twin of compress_x86 for a single block.
void compress_portable(std::array<std::uint32_t, 8>& state, const std::uint8_t block[64]) noexcept {
    // A rolling 16-word schedule keeps the working set in registers and L1.
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);

    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];

    // The first 16 rounds read the block; later ones extend the schedule in place.
    const auto initial = [&](int i) noexcept { return w[i]; };
    // Before the update, w[i & 15] still holds word i-16, so adding the other three terms in place
    // turns it into word i. For i = 16 it reads w[1], w[14] and w[9] and adds into w[0]. Calling
    // it twice for one i, or out of order, would corrupt the later words.
    const auto expand = [&](int i) noexcept {
        const std::uint32_t w15 = w[(i - 15) & 15];
        const std::uint32_t w2 = w[(i - 2) & 15];
        const std::uint32_t s0 = std::rotr(w15, 7) ^ std::rotr(w15, 18) ^ (w15 >> 3);
        const std::uint32_t s1 = std::rotr(w2, 17) ^ std::rotr(w2, 19) ^ (w2 >> 10);
        return w[i & 15] += s0 + w[(i - 7) & 15] + s1;
    };
    BRENVO_SHA256_EIGHT(0, initial);
    BRENVO_SHA256_EIGHT(8, initial);
    for (int i = 16; i < 64; i += 16) {
        BRENVO_SHA256_EIGHT(i, expand);
        BRENVO_SHA256_EIGHT(i + 8, expand);
    }

    // Adding the input state back is what makes the compression one-way; the rounds alone could be
    // run backwards.
    state[0] += a; state[1] += b; state[2] += c; state[3] += d;
    state[4] += e; state[5] += f; state[6] += g; state[7] += h;
}

#undef BRENVO_SHA256_EIGHT
#undef BRENVO_SHA256_ROUND

#if BRENVO_SHA256_X86
// SHA extensions: the four message vectors rotate through m0..m3, and each
// rnds2 pair performs four rounds. (The hi/lo constants are K[i+3..i].)
__attribute__((target("sha,sse4.1,ssse3"))) void compress_x86(std::uint32_t* state, const std::uint8_t* p,
                                                               std::size_t blocks) noexcept {
    // Shuffle mask that reverses the bytes inside each 32-bit lane, since the message words are
    // big-endian and the lanes little-endian. Result byte 0 comes from source byte 3.
    const __m128i kByteSwap = _mm_set_epi64x(static_cast<long long>(0x0c0d0e0f08090a0bULL), static_cast<long long>(0x0405060700010203ULL));
    // The instructions want the state as ABEF and CDGH.
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xb1);
    __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1b);
    // Listed from low lane to high, tmp holds B A D C and s1 holds H G F E. Joining the top half
    // of s1 to the bottom half of tmp gives F E B A, which reads ABEF from the top.
    __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);
    // Keeps H G in the low half and takes D C from tmp, giving CDGH from the top. It overwrites
    // s1, so it has to follow the line that builds s0.
    s1 = _mm_blend_epi16(s1, tmp, 0xf0);

    // The state stays in the ABEF/CDGH layout between blocks, so the reordering is paid for once
    // per call rather than once per block. With zero blocks the shuffles cancel out and the state
    // is stored back unchanged.
    for (; blocks > 0; --blocks, p += 64) {
        // Kept for the addition at the end of the block, as s0 and s1 are overwritten by the
        // rounds.
        const __m128i abef = s0, cdgh = s1;
        __m128i msg, m0, m1, m2, m3;
        // rounds 0-3
        m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0)), kByteSwap);
        // _mm_set_epi64x takes the high half first, so the lanes from low to high are K[0], K[1],
        // K[2], K[3], matching the word order in m0.
        msg = _mm_add_epi32(m0, _mm_set_epi64x(static_cast<long long>(0xe9b5dba5b5c0fbcfULL), static_cast<long long>(0x71374491428a2f98ULL)));
        // Two rounds using the low two lanes of msg. The instruction returns the new ABEF, and the
        // old ABEF is by definition the new CDGH, so s0 and s1 swap roles without a move.
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        // The shuffle brings the upper two lanes of msg down for the next two rounds. Afterwards
        // s0 is ABEF and s1 is CDGH again, as the next group expects.
        s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
        // rounds 4-7
        m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), kByteSwap);
        msg = _mm_add_epi32(m1, _mm_set_epi64x(static_cast<long long>(0xab1c5ed5923f82a4ULL), static_cast<long long>(0x59f111f13956c25bULL)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
        // First half of the schedule for W16..W19: adds the small sigma of W1..W4 to W0..W3. It
        // needs W4, so it cannot run before m1 is loaded.
        m0 = _mm_sha256msg1_epu32(m0, m1);
        // rounds 8-11
        m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), kByteSwap);
        msg = _mm_add_epi32(m2, _mm_set_epi64x(static_cast<long long>(0x550c7dc3243185beULL), static_cast<long long>(0x12835b01d807aa98ULL)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
        m1 = _mm_sha256msg1_epu32(m1, m2);
        // rounds 12-15
        m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), kByteSwap);
        msg = _mm_add_epi32(m3, _mm_set_epi64x(static_cast<long long>(0xc19bf1749bdc06a7ULL), static_cast<long long>(0x80deb1fe72be5d74ULL)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        // Second half of the schedule. The alignr picks W9..W12, the words seven places before
        // W16..W19, and msg2 adds the sigma terms of the words two places before, including W16
        // and W17 that it has just made. m0 then holds W16..W19.
        m0 = _mm_sha256msg2_epu32(_mm_add_epi32(m0, _mm_alignr_epi8(m3, m2, 4)), m3);
        s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
        // Must come after the alignr above, which still needs the original words in m2.
        m2 = _mm_sha256msg1_epu32(m2, m3);
        // rounds 16-19
        msg = _mm_add_epi32(m0, _mm_set_epi64x(static_cast<long long>(0x240ca1cc0fc19dc6ULL), static_cast<long long>(0xefbe4786e49b69c1ULL)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        // The pattern for the middle groups: finish the vector that the next group consumes, then
        // begin the one needed three groups later. Here m1 got its msg1 step in rounds 8-11 and
        // becomes W20..W23, with W13..W16 supplied by the alignr. The vector names move on by one
        // in each group.
        m1 = _mm_sha256msg2_epu32(_mm_add_epi32(m1, _mm_alignr_epi8(m0, m3, 4)), m0);
        s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
        m3 = _mm_sha256msg1_epu32(m3, m0);
        // rounds 20-23
        msg = _mm_add_epi32(m1, _mm_set_epi64x(static_cast<long long>(0x76f988da5cb0a9dcULL), static_cast<long long>(0x4a7484aa2de92c6fULL)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        m2 = _mm_sha256msg2_epu32(_mm_add_epi32(m2, _mm_alignr_epi8(m1, m0, 4)), m1);
        s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
        m0 = _mm_sha256msg1_epu32(m0, m1);
        // rounds 24-27
        msg = _mm_add_epi32(m2, _mm_set_epi64x(static_cast<long long>(0xbf597fc7b00327c8ULL), static_cast<long long>(0xa831c66d983e5152ULL)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        m3 = _mm_sha256msg2_epu32(_mm_add_epi32(m3, _mm_alignr_epi8(m2, m1, 4)), m2);
        s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
        m1 = _mm_sha256msg1_epu32(m1, m2);
        // rounds 28-31
        msg = _mm_add_epi32(m3, _mm_set_epi64x(static_cast<long long>(0x1429296706ca6351ULL), static_cast<long long>(0xd5a79147c6e00bf3ULL)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        m0 = _mm_sha256msg2_epu32(_mm_add_epi32(m0, _mm_alignr_epi8(m3, m2, 4)), m3);
        s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
        m2 = _mm_sha256msg1_epu32(m2, m3);
        // rounds 32-35
        msg = _mm_add_epi32(m0, _mm_set_epi64x(static_cast<long long>(0x53380d134d2c6dfcULL), static_cast<long long>(0x2e1b213827b70a85ULL)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        m1 = _mm_sha256msg2_epu32(_mm_add_epi32(m1, _mm_alignr_epi8(m0, m3, 4)), m0);
        s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
        m3 = _mm_sha256msg1_epu32(m3, m0);
        // rounds 36-39
        msg = _mm_add_epi32(m1, _mm_set_epi64x(static_cast<long long>(0x92722c8581c2c92eULL), static_cast<long long>(0x766a0abb650a7354ULL)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        m2 = _mm_sha256msg2_epu32(_mm_add_epi32(m2, _mm_alignr_epi8(m1, m0, 4)), m1);
        s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
        m0 = _mm_sha256msg1_epu32(m0, m1);
        // rounds 40-43
        msg = _mm_add_epi32(m2, _mm_set_epi64x(static_cast<long long>(0xc76c51a3c24b8b70ULL), static_cast<long long>(0xa81a664ba2bfe8a1ULL)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        m3 = _mm_sha256msg2_epu32(_mm_add_epi32(m3, _mm_alignr_epi8(m2, m1, 4)), m2);
        s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
        m1 = _mm_sha256msg1_epu32(m1, m2);
        // rounds 44-47
        msg = _mm_add_epi32(m3, _mm_set_epi64x(static_cast<long long>(0x106aa070f40e3585ULL), static_cast<long long>(0xd6990624d192e819ULL)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        m0 = _mm_sha256msg2_epu32(_mm_add_epi32(m0, _mm_alignr_epi8(m3, m2, 4)), m3);
        s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
        m2 = _mm_sha256msg1_epu32(m2, m3);
        // rounds 48-51
        msg = _mm_add_epi32(m0, _mm_set_epi64x(static_cast<long long>(0x34b0bcb52748774cULL), static_cast<long long>(0x1e376c0819a4c116ULL)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        m1 = _mm_sha256msg2_epu32(_mm_add_epi32(m1, _mm_alignr_epi8(m0, m3, 4)), m0);
        s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
        // Begins W60..W63, the last words of the schedule, so the groups after this one have no
        // msg1 step.
        m3 = _mm_sha256msg1_epu32(m3, m0);
        // rounds 52-55
        msg = _mm_add_epi32(m1, _mm_set_epi64x(static_cast<long long>(0x682e6ff35b9cca4fULL), static_cast<long long>(0x4ed8aa4a391c0cb3ULL)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        m2 = _mm_sha256msg2_epu32(_mm_add_epi32(m2, _mm_alignr_epi8(m1, m0, 4)), m1);
        s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
        // rounds 56-59
        msg = _mm_add_epi32(m2, _mm_set_epi64x(static_cast<long long>(0x8cc7020884c87814ULL), static_cast<long long>(0x78a5636f748f82eeULL)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        // Completes W60..W63 for the final group.
        m3 = _mm_sha256msg2_epu32(_mm_add_epi32(m3, _mm_alignr_epi8(m2, m1, 4)), m2);
        s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
        // rounds 60-63
        msg = _mm_add_epi32(m3, _mm_set_epi64x(static_cast<long long>(0xc67178f2bef9a3f7ULL), static_cast<long long>(0xa4506ceb90befffaULL)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(msg, 0x0e));
        // Same feed-forward as in compress_portable, done while the words are still in instruction
        // order.
        s0 = _mm_add_epi32(s0, abef);
        s1 = _mm_add_epi32(s1, cdgh);
    }

    // Undoes the entry layout. The shuffles give A B E F and G H C D from low lane to high; the
    // blend then joins A B with C D, and the alignr joins E F with G H.
    tmp = _mm_shuffle_epi32(s0, 0x1b);
    s1 = _mm_shuffle_epi32(s1, 0xb1);
    s0 = _mm_blend_epi16(tmp, s1, 0xf0);
    s1 = _mm_alignr_epi8(s1, tmp, 8);
    // Unaligned stores, because an array of 32-bit words does not promise 16-byte alignment.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), s1);
}

// Tests the three features named in the target attribute of compress_x86, which would hit an
// illegal instruction on a CPU without them. A CPUID leaf that the processor does not offer counts
// as no support.
bool cpu_has_sha() noexcept {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    // Taken from c now, because the second CPUID query overwrites all four registers.
    const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    return ssse3 && sse41 && (b & (1u << 29)) != 0;
}
#endif

// Chosen once: the SHA extensions where the CPU has them, else portable code.
bool use_hardware() noexcept {
#if BRENVO_SHA256_X86
    // Initialisation of a local static runs once even when several threads arrive together, so
    // CPUID is not queried again for each block.
    static const bool available = cpu_has_sha();
    return available;
#else
    return false;
#endif
}

// The one place where streaming code chooses an implementation. p needs no alignment and must
// cover blocks * 64 bytes. Passing a long run in one call lets the x86 path keep its state in
// registers.
void compress_blocks(Sha256::State& state, const std::uint8_t* p, std::size_t blocks) noexcept {
#if BRENVO_SHA256_X86
    if (use_hardware()) {
        compress_x86(state.data(), p, blocks);
        return;
    }
#endif
    for (; blocks > 0; --blocks, p += 64) compress_portable(state, p);
}

}  // namespace

// Bare compression without padding or length handling; these are left to the caller.
void sha256_compress(std::array<std::uint32_t, 8>& state, const std::uint8_t block[64]) noexcept {
    compress_blocks(state, block, 1);
}

namespace detail {
void sha256_compress_portable(std::array<std::uint32_t, 8>& state, const std::uint8_t block[64]) noexcept {
    compress_portable(state, block);
}

// Tests the CPU before touching anything, so a caller that gets false can run the portable version
// on the same state.
bool sha256_compress_hardware(std::array<std::uint32_t, 8>& state, const std::uint8_t* blocks,
                              std::size_t count) noexcept {
    if (!use_hardware()) return false;
#if BRENVO_SHA256_X86
    compress_x86(state.data(), blocks, count);
#else
    (void)state;
    (void)blocks;
    (void)count;
#endif
    return true;
}
}  // namespace detail

// The length matters beyond the final bit count: update and finish take length % 64 as the number
// of bytes waiting in buffer_. A length of 70 would make them treat 6 bytes as pending input
// although none were stored.
Sha256 Sha256::resume(const State& state, std::uint64_t length) noexcept {
    Sha256 out;
    out.state_ = state;
    out.length_ = length;
    return out;
}

// buffer_ keeps its old bytes. With length_ at 0 they count as empty space and are overwritten
// before a block is compressed.
void Sha256::reset() noexcept {
    state_ = kInitial;
    length_ = 0;
}

// Leaves the state words zero rather than at kInitial, so the object needs reset() before it can
// hash again.
void Sha256::wipe() noexcept {
    secure_wipe(state_.data(), sizeof(state_));
    secure_wipe(buffer_.data(), buffer_.size());
    length_ = 0;
}

// Fills a partial block first, then compresses whole blocks, then stores the rest. With 10 bytes
// pending and 70 new ones, 54 complete the buffered block and 16 remain; length_ is then 80, and
// 80 % 64 is again 16.
void Sha256::update(ByteView data) noexcept {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    // An empty view may hold a null pointer, which memcpy does not accept even for a size of zero.
    if (n == 0) return;
    // Read before length_ grows, because it describes the buffer as the previous call left it.
    std::size_t used = static_cast<std::size_t>(length_ % kBlockSize);
    length_ += n;
    if (used > 0) {
        const std::size_t take = std::min(n, kBlockSize - used);
        std::memcpy(buffer_.data() + used, p, take);
        p += take;
        n -= take;
        // The block is still incomplete and all input has been consumed. Past this point the
        // buffer counts as empty.
        if (used + take < kBlockSize) return;
        compress_blocks(state_, buffer_.data(), 1);
    }
    const std::size_t blocks = n / kBlockSize;
    // Whole blocks are compressed straight from the caller's memory, without a copy through
    // buffer_.
    if (blocks > 0) compress_blocks(state_, p, blocks);
    p += blocks * kBlockSize;
    n -= blocks * kBlockSize;
    if (n > 0) std::memcpy(buffer_.data(), p, n);
}

std::array<std::uint8_t, Sha256::kDigestSize> Sha256::finish() noexcept {
    // The padding records bits, not bytes, and wraps modulo 2^64.
    const std::uint64_t bit_length = length_ * 8;
    std::size_t used = static_cast<std::size_t>(length_ % kBlockSize);
    // update never leaves a full block behind, so used is at most 63 and the marker byte fits.
    buffer_[used++] = 0x80;
    // The last eight bytes of the final block belong to the length. A 55-byte message brings used
    // to 56 and fits in one block; a 56-byte message brings it to 57 and needs a second.
    if (used > kBlockSize - 8) {
        std::memset(buffer_.data() + used, 0, kBlockSize - used);
        compress_blocks(state_, buffer_.data(), 1);
        used = 0;
    }
    std::memset(buffer_.data() + used, 0, kBlockSize - 8 - used);
    // Big-endian, written from the last byte backwards. For a 3-byte message the count is 24, so
    // byte 63 becomes 0x18.
    for (int i = 0; i < 8; ++i) buffer_[kBlockSize - 1 - static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bit_length >> (8 * i));
    compress_blocks(state_, buffer_.data(), 1);

    std::array<std::uint8_t, kDigestSize> out;
    for (std::size_t i = 0; i < 8; ++i) store_be32(out.data() + 4 * i, state_[i]);
    // Goes back to kInitial, not to a state given to resume(), so a keyed caller has to resume
    // again.
    reset();
    return out;
}

std::array<std::uint8_t, 32> sha256(ByteView data) noexcept {
    Sha256 h;
    h.update(data);
    return h.finish();
}

}  // namespace brenvo::digest

namespace brenvo::hmac {

// Compresses one block of key XOR pad for each side and saves the two states, after which the key
// itself is no longer needed.
HmacSha256::HmacSha256(ByteView key) noexcept {
    // Starts as zeros, which pads a short key to the block size; an empty key leaves it all zero.
    // A key of exactly 64 bytes is used as it is.
    std::array<std::uint8_t, digest::Sha256::kBlockSize> block{};
    if (key.size() > block.size()) {
        digest::Sha256 key_hash;
        key_hash.update(key);
        auto hashed = key_hash.finish();
        std::memcpy(block.data(), hashed.data(), hashed.size());
        secure_wipe(hashed.data(), hashed.size());
        key_hash.wipe();
    } else if (!key.empty()) {
        std::memcpy(block.data(), key.data(), key.size());
    }
    for (auto& byte : block) byte ^= 0x36;
    digest::Sha256 pad;
    pad.update(block);
    // After exactly one block the chaining state is all the keyed hash needs.
    inner_key_state_ = pad.state();
    // Removes the inner pad and applies the outer one in a single step. A key byte 0x0b is 0x3d
    // after the inner pad, and 0x3d ^ 0x6a is 0x57, the same as 0x0b ^ 0x5c.
    for (auto& byte : block) byte ^= 0x36 ^ 0x5c;
    // The outer state must start from kInitial, not continue from the inner block.
    pad.reset();
    pad.update(block);
    outer_key_state_ = pad.state();
    pad.wipe();
    secure_wipe(block.data(), block.size());
    // The length starts at one block because the padded key counts towards the bit length in the
    // final padding.
    inner_ = digest::Sha256::resume(inner_key_state_, digest::Sha256::kBlockSize);
}

HmacSha256::~HmacSha256() {
    secure_wipe(inner_key_state_.data(), sizeof(inner_key_state_));
    secure_wipe(outer_key_state_.data(), sizeof(outer_key_state_));
    inner_.wipe();
}

// Hashes the inner digest under the outer state: 64 bytes of key block plus 32 of digest, so the
// outer hash needs just one more compression.
std::array<std::uint8_t, HmacSha256::kTagSize> HmacSha256::finish() noexcept {
    auto inner_digest = inner_.finish();
    digest::Sha256 outer = digest::Sha256::resume(outer_key_state_, digest::Sha256::kBlockSize);
    outer.update(inner_digest);
    const auto tag = outer.finish();
    outer.wipe();
    secure_wipe(inner_digest.data(), inner_digest.size());
    // inner_.finish() has put inner_ back to the unkeyed start, so without this line the next tag
    // would not depend on the key in its inner hash.
    inner_ = digest::Sha256::resume(inner_key_state_, digest::Sha256::kBlockSize);
    return tag;
}

std::array<std::uint8_t, 32> sha256(ByteView key, ByteView message) noexcept {
    HmacSha256 mac(key);
    mac.update(message);
    return mac.finish();
}

}  // namespace brenvo::hmac
