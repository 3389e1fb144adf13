/*
 * Computes SHA-1 and HMAC-SHA1 over byte views, with the 80 rounds done either in portable code or
 * by x86 SHA instructions. Hashing and HMAC reach the rounds through compress, which fixes its
 * choice at the first call. Sha1::update compresses whole blocks straight from the caller's memory
 * and keeps only the tail in buffer_; pad_and_compress turns that tail into the last one or two
 * blocks, after which the state words are written out big-endian. HmacSha1 keeps two states that
 * have each absorbed one key block: inner_ restarts from the first, and finish runs the inner
 * digest through a copy of the second.
 */
#include "crypto/sha1.h"

#include <cstring>
#include <utility>

#include "base/secret.h"

// The x86 SHA extensions, chosen at run time; GCC and clang only (MinGW included).
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define BRENVO_SHA1_X86 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define BRENVO_SHA1_X86 0
#endif

namespace brenvo::sha1 {
namespace {

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit value.
constexpr std::uint32_t rotl(std::uint32_t x, int n) noexcept { return (x << n) | (x >> (32 - n)); }

// Works byte by byte, so p needs no alignment and the host's byte order does not matter. The bytes
// are widened to unsigned before shifting, as a promoted int would overflow at << 24 for values
// from 0x80.
std::uint32_t load_be32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void store_be32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

void portable_one(State& state, const std::uint8_t* block) noexcept {
    // A 16-word ring instead of the 80-word schedule keeps everything in registers.
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    auto step = [&](int i, std::uint32_t f, std::uint32_t k) {
        std::uint32_t wi;
        if (i < 16) {
            wi = w[i];
        } else {
            // Adding 13, 8, 2 and 0 modulo 16 reaches the words 3, 8, 14 and 16 rounds back. Round
            // 16, for example, reads slots 13, 8, 2 and 0, then overwrites slot 0, the one word no
            // later round needs.
            wi = rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
            w[i & 15] = wi;
        }
        // t takes the old a and e, so it must be computed before the shift below, which runs from
        // e back to a so that no value is overwritten before it has been copied.
        const std::uint32_t t = rotl(a, 5) + f + e + k + wi;
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    };
    // f is evaluated before step is entered, so it sees b, c and d as the previous round left
    // them.
    for (int i = 0; i < 20; ++i) step(i, (b & c) | (~b & d), 0x5A827999u);
    for (int i = 20; i < 40; ++i) step(i, b ^ c ^ d, 0x6ED9EBA1u);
    for (int i = 40; i < 60; ++i) step(i, (b & c) | (b & d) | (c & d), 0x8F1BBCDCu);
    for (int i = 60; i < 80; ++i) step(i, b ^ c ^ d, 0xCA62C1D6u);
    // Adding the working variables to the incoming state, rather than replacing it, is what chains
    // one block to the next.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    // The ring holds message words, and for HMAC's first block those are the padded key.
    secure_wipe(w, sizeof w);
}

#if BRENVO_SHA1_X86
// The SHA extensions do four rounds per instruction (sha1rnds4), with sha1nexte
// deriving E and sha1msg1/sha1msg2 extending the schedule four words at a time.
// Group G covers rounds 4G..4G+3 with schedule words msg[G % 4].
template <int G>
[[gnu::target("sha,sse4.1"), gnu::always_inline]] inline void sha_group(__m128i& abcd, __m128i& e0, __m128i& e1,
                                                                        __m128i (&msg)[4]) {
    // Five groups of four rounds make one 20-round quarter: groups 0 to 4 give 0, and 15 to 19
    // give 3. It is constexpr because sha1rnds4 takes it as an immediate.
    constexpr int f = G / 5;  // the round function and constant of this quarter
    __m128i& w = msg[G % 4];
    // The first group has E itself in e0, so a plain add is enough. Later groups get E by rotating
    // the A of four rounds earlier, which is why each group saves abcd in the other e variable
    // before its rounds change it. Even groups use e0 and odd ones e1.
    if constexpr (G == 0) {
        e0 = _mm_add_epi32(e0, w);
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, f);
    } else if constexpr (G % 2 == 0) {
        e0 = _mm_sha1nexte_epu32(e0, w);
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, f);
    } else {
        e1 = _mm_sha1nexte_epu32(e1, w);
        e0 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e1, f);
    }
    // The words of a later group are built in three steps over the three groups before it. Those
    // of group 4 replace msg[0]: group 1 applies sha1msg1, group 2 the xor and group 3 sha1msg2.
    // The bounds follow from this, as only groups 4 to 19 need derived words.
    if constexpr (G >= 3 && G <= 18) msg[(G + 1) % 4] = _mm_sha1msg2_epu32(msg[(G + 1) % 4], w);
    if constexpr (G >= 1 && G <= 16) msg[(G + 3) % 4] = _mm_sha1msg1_epu32(msg[(G + 3) % 4], w);
    if constexpr (G >= 2 && G <= 17) msg[(G + 2) % 4] = _mm_xor_si128(msg[(G + 2) % 4], w);
}

// The comma fold runs the groups strictly in order, which they need because each one uses the e
// values and schedule words left by its predecessors.
template <int... G>
[[gnu::target("sha,sse4.1"), gnu::always_inline]] inline void sha_groups(std::integer_sequence<int, G...>, __m128i& abcd,
                                                                         __m128i& e0, __m128i& e1, __m128i (&msg)[4]) {
    (sha_group<G>(abcd, e0, e1, msg), ...);
}

// The caller must have checked cpu_has_sha, since these instructions fault on a CPU without them.
// A count of zero leaves state as it was.
[[gnu::target("sha,sse4.1")]] void accelerated(State& state, const std::uint8_t* blocks, std::size_t count) noexcept {
    // Reverses all 16 bytes of a vector, which both converts the big-endian words and puts the
    // first of them in the top lane, where the SHA instructions expect it.
    const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
    // 0x1B reverses the four lanes, so that a sits in the top one; the same shuffle undoes this
    // when the state is stored.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state.data())), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = blocks + i * kBlockSize;
        const __m128i abcd_saved = abcd;
        const __m128i e0_saved = e0;
        const auto* words = reinterpret_cast<const __m128i*>(p);
        __m128i msg[4] = {_mm_shuffle_epi8(_mm_loadu_si128(words), byte_swap),
                          _mm_shuffle_epi8(_mm_loadu_si128(words + 1), byte_swap),
                          _mm_shuffle_epi8(_mm_loadu_si128(words + 2), byte_swap),
                          _mm_shuffle_epi8(_mm_loadu_si128(words + 3), byte_swap)};
        // Needs no initial value: group 0 sets it before group 1 reads it.
        __m128i e1;
        sha_groups(std::make_integer_sequence<int, 20>{}, abcd, e0, e1, msg);
        // Group 19 left in e0 the abcd from before the last four rounds. sha1nexte rotates its A
        // into the final E and adds the saved E in the same instruction.
        e0 = _mm_sha1nexte_epu32(e0, e0_saved);
        abcd = _mm_add_epi32(abcd, abcd_saved);
#ifndef __OPTIMIZE__
        // Optimised, the schedule lives in vector registers only (nothing spills, with
        // g++ and clang at -O2, -O3 and -Os), so unlike the portable ring there is no
        // stack copy to wipe on the packet path; unoptimised builds keep it in memory.
        secure_wipe(msg, sizeof msg);
#endif
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state.data()), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

// Needs SSSE3 for the byte shuffle and SSE4.1 for the lane extract as well as the SHA bit. A CPU
// lacking either cpuid leaf counts as having no support.
bool cpu_has_sha() noexcept {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c >> 9) & 1u, sse41 = (c >> 19) & 1u;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && ((b >> 29) & 1u);
}
#endif

using CompressFn = void (*)(State&, const std::uint8_t*, std::size_t) noexcept;

CompressFn pick() noexcept {
#if BRENVO_SHA1_X86
    if (cpu_has_sha()) return accelerated;
#endif
    return compress_portable;
}

void compress_one(State& state, const std::uint8_t* block) noexcept { compress(state, block, 1); }

}  // namespace

void compress_portable(State& state, const std::uint8_t* blocks, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) portable_one(state, blocks + i * kBlockSize);
}

bool accelerated_available() noexcept {
#if BRENVO_SHA1_X86
    // A function-local static, so cpuid is queried once even if several threads make the first
    // call together.
    static const bool available = cpu_has_sha();
    return available;
#else
    return false;
#endif
}

bool compress_accelerated(State& state, const std::uint8_t* blocks, std::size_t count) noexcept {
#if BRENVO_SHA1_X86
    if (!accelerated_available()) return false;
    accelerated(state, blocks, count);
    return true;
#else
    (void)state;
    (void)blocks;
    (void)count;
    return false;
#endif
}

// update passes a count of zero when it has less than a block, so both implementations must accept
// that.
void compress(State& state, const std::uint8_t* blocks, std::size_t count) noexcept {
    static const CompressFn chosen = pick();
    chosen(state, blocks, count);
}

Sha1 Sha1::resume(const State& state, std::uint64_t length) noexcept {
    Sha1 h;
    h.restart(state, length);
    return h;
}

// Setting holds_data_ makes the destructor wipe a keyed state even if no update follows. The
// length has to include the bytes already absorbed, because the padding encodes the total.
void Sha1::restart(const State& state, std::uint64_t length) noexcept {
    state_ = state;
    buffered_ = 0;
    length_ = length;
    holds_data_ = true;
}

void Sha1::update(ByteView data) noexcept {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    // Returning here keeps a possibly null pointer of an empty view away from memcpy.
    if (n == 0) return;
    holds_data_ = true;
    length_ += n;
    if (buffered_ > 0) {
        // Tops up a partial block first. With 60 bytes buffered and 10 arriving, 4 complete the
        // block, which is compressed, and the other 6 end up at the start of buffer_.
        const std::size_t take = std::min(n, kBlockSize - buffered_);
        std::memcpy(buffer_.data() + buffered_, p, take);
        buffered_ += take;
        p += take;
        n -= take;
        // The input ran out before the block was full, so nothing may be compressed yet.
        if (buffered_ < kBlockSize) return;
        compress_one(state_, buffer_.data());
        buffered_ = 0;
    }
    const std::size_t whole = n / kBlockSize;
    compress(state_, p, whole);
    p += whole * kBlockSize;
    n -= whole * kBlockSize;
    if (n > 0) {
        std::memcpy(buffer_.data(), p, n);
        buffered_ = n;
    }
}

// state_ ends as zeros, not as kInitialState, so the object needs restart or an assignment before
// it can hash again.
void Sha1::wipe() noexcept {
    secure_wipe(state_.data(), sizeof state_);
    secure_wipe(buffer_.data(), buffer_.size());
    buffered_ = 0;
    length_ = 0;
    holds_data_ = false;
}

// 55 bytes, the 0x80 marker and the 8-byte length fill exactly 64; one byte more pushes the length
// into a second block.
std::size_t finish_compressions(const Sha1& hasher) noexcept { return hasher.buffered_ > 55 ? 2 : 1; }

void Sha1::pad_and_compress() noexcept {
    const std::uint64_t bits = length_ * 8;
    // Only the message bytes left in the last block need wiping afterwards: the rest
    // of the buffer is overwritten by padding and the length, which are not secret.
    std::size_t message_bytes = buffered_;
    // There is room for the marker, since update compresses every full block and leaves at most 63
    // bytes here.
    buffer_[buffered_++] = 0x80;
    // The length occupies bytes 56 to 63. With 55 message bytes the marker brings the count to 56
    // and one block is enough; with 56 it becomes 57, so this block is filled with zeros and the
    // length goes into another.
    if (buffered_ > 56) {
        std::memset(buffer_.data() + buffered_, 0, kBlockSize - buffered_);
        compress_one(state_, buffer_.data());
        buffered_ = 0;
        message_bytes = 0;  // the length block below overwrites them with zeros
    }
    std::memset(buffer_.data() + buffered_, 0, 56 - buffered_);
    for (int i = 0; i < 8; ++i) buffer_[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    compress_one(state_, buffer_.data());
    secure_wipe(buffer_.data(), message_bytes);
    buffered_ = 0;
}

Digest finish(Sha1& h) noexcept {
    h.pad_and_compress();
    Digest out;
    for (int i = 0; i < 5; ++i) store_be32(out.data() + 4 * i, h.state_[i]);
    // pad_and_compress has already cleared the message bytes, so the state is all that remains to
    // wipe, and the destructor can skip its own wipe.
    secure_wipe(h.state_.data(), sizeof h.state_);
    h.length_ = 0;
    h.holds_data_ = false;
    return out;
}

Digest digest(ByteView data) noexcept {
    Sha1 h;
    h.update(data);
    return finish(h);
}

HmacSha1::HmacSha1(ByteView key) noexcept {
    std::array<std::uint8_t, kBlockSize> pad{};
    // A key of exactly 64 bytes is used as it is. Shorter keys and hashed ones are extended to the
    // block by the zeros already in pad.
    if (key.size() > kBlockSize) {
        Digest hashed = digest(key);
        std::memcpy(pad.data(), hashed.data(), hashed.size());
        secure_wipe(hashed.data(), hashed.size());
    } else if (!key.empty()) {
        std::memcpy(pad.data(), key.data(), key.size());
    }
    for (auto& b : pad) b ^= 0x36;
    inner_key_state_ = kInitialState;
    compress_one(inner_key_state_, pad.data());
    // Turns the inner pad into the outer one in place: k ^ 0x36 ^ (0x36 ^ 0x5C) is k ^ 0x5C, so no
    // second copy of the key is needed.
    for (auto& b : pad) b ^= 0x36 ^ 0x5C;
    outer_key_state_ = kInitialState;
    compress_one(outer_key_state_, pad.data());
    secure_wipe(pad.data(), pad.size());
    // The inner hash starts at 64 bytes because the key block counts towards its length.
    inner_.restart(inner_key_state_, kBlockSize);
}

Digest HmacSha1::finish() noexcept {
    // The outer hash is one block: the inner digest, its padding and the length of
    // key block plus digest, compressed straight from the keyed outer state.
    inner_.pad_and_compress();
    std::array<std::uint8_t, kBlockSize> block{};
    for (int i = 0; i < 5; ++i) store_be32(block.data() + 4 * i, inner_.state_[i]);
    block[kDigestSize] = 0x80;
    // (64 + 20) * 8 = 672 bits, the same for every message because the outer hash covers only the
    // key block and a digest.
    constexpr std::uint64_t bits = (kBlockSize + kDigestSize) * 8;
    for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    inner_.restart(inner_key_state_, kBlockSize);  // overwrites the inner digest
    // Works on a copy, so the keyed state remains for the next message.
    State outer = outer_key_state_;
    compress_one(outer, block.data());
    secure_wipe(block.data(), kDigestSize);
    // `outer` now holds the tag itself, which the caller receives: nothing to wipe.
    Digest out;
    for (int i = 0; i < 5; ++i) store_be32(out.data() + 4 * i, outer[i]);
    return out;
}

// Both keyed states become zero, so a new HmacSha1 must be assigned before the object can give
// tags again.
void HmacSha1::wipe() noexcept {
    secure_wipe(inner_key_state_.data(), sizeof inner_key_state_);
    secure_wipe(outer_key_state_.data(), sizeof outer_key_state_);
    inner_.wipe();
}

Digest hmac(ByteView key, ByteView message) noexcept {
    HmacSha1 mac(key);
    mac.update(message);
    return mac.finish();
}

}  // namespace brenvo::sha1
