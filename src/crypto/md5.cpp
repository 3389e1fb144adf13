/*
 * Computes MD5 over input that arrives in pieces of any size. update() cuts the stream into
 * 64-byte blocks for md5_compress and keeps a partial block in buffer_ between calls; finish()
 * sends the padding down the same path, then reads the digest out of the state. length_ ties them
 * together: mod 64 it tells how full the buffer is, and times 8 it is the bit count in the
 * padding.
 */
#include "crypto/md5.h"

#include <algorithm>
#include <bit>

#include "base/secret.h"

namespace brenvo::digest {
namespace {

// Per-step shift amounts and the sines table of RFC 1321 section 3.4.
constexpr std::uint8_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                     5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                     4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                     6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

}  // namespace

void md5_compress(Md5::State& state, const std::uint8_t block[64]) noexcept {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        // Words are built little-endian byte by byte, so neither the host's byte order nor the
        // block's alignment matters: bytes 01 02 03 04 give 0x04030201.
        m[i] = std::uint32_t{block[4 * i]} | (std::uint32_t{block[4 * i + 1]} << 8) |
               (std::uint32_t{block[4 * i + 2]} << 16) | (std::uint32_t{block[4 * i + 3]} << 24);
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f = 0;
        int g = 0;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // Each round visits all 16 words in its own order; here i = 16 gives 81 % 16 = 1 and i
            // = 17 gives 86 % 16 = 6.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const std::uint32_t rotated = std::rotl(a + f + kSine[i] + m[g], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    // Added to the state the block started from, not stored over it; otherwise the 64 steps could
    // be undone for a known block.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    secure_wipe(m, sizeof m);
}

void Md5::reset() noexcept {
    state_ = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    length_ = 0;
}

void Md5::wipe() noexcept {
    // This leaves zeros, not MD5's starting values, so reset() must run before the object hashes
    // again.
    secure_wipe(state_.data(), sizeof state_);
    secure_wipe(buffer_.data(), buffer_.size());
    length_ = 0;
}

void Md5::update(ByteView data) noexcept {
    // Taken before length_ grows, because it describes what the buffer holds now.
    std::size_t fill = static_cast<std::size_t>(length_ % kBlockSize);
    length_ += data.size();
    if (fill != 0) {
        // With 60 bytes buffered and 10 arriving, 4 complete the block and the other 6 end up at
        // the start of the buffer.
        const std::size_t take = std::min(kBlockSize - fill, data.size());
        std::copy_n(data.begin(), take, buffer_.begin() + static_cast<std::ptrdiff_t>(fill));
        data = data.subspan(take);
        fill += take;
        // Still short of a block, and all input is already stored; going on would compress stale
        // bytes.
        if (fill < kBlockSize) return;
        md5_compress(state_, buffer_.data());
    }
    while (data.size() >= kBlockSize) {
        md5_compress(state_, data.data());
        data = data.subspan(kBlockSize);
    }
    std::copy(data.begin(), data.end(), buffer_.begin());
}

std::array<std::uint8_t, Md5::kDigestSize> Md5::finish() noexcept {
    // Saved first, since the update() call below adds the padding to length_.
    const std::uint64_t bits = length_ * 8;
    const std::size_t fill = static_cast<std::size_t>(length_ % kBlockSize);
    // 0x80, zeros to 56 mod 64, then the bit count little-endian.
    std::uint8_t tail[2 * kBlockSize] = {0x80};
    // The count must end on a block boundary: fill 3 pads 53 (3 + 53 + 8 = 64), while fill 60 has
    // no room left and pads 60, making 128.
    const std::size_t pad = fill < 56 ? 56 - fill : 120 - fill;
    for (int i = 0; i < 8; ++i) tail[pad + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
    update(ByteView(tail, pad + 8));
    std::array<std::uint8_t, kDigestSize> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        for (std::size_t k = 0; k < 4; ++k) out[4 * i + k] = static_cast<std::uint8_t>(state_[i] >> (8 * k));
    }
    wipe();
    reset();
    return out;
}

std::array<std::uint8_t, 16> md5(ByteView data) noexcept {
    Md5 h;
    h.update(data);
    return h.finish();
}

}  // namespace brenvo::digest
