/*
 * Computes SHA-1 and HMAC-SHA1 incrementally. Input gathers in a 64-byte buffer until a block is
 * full, whole blocks are compressed straight from the caller's memory, and finish pads, writes the
 * digest and wipes the hasher. HMAC compresses its two key pads once and resumes from the saved
 * states for each message, so a keyed object can be used again after finish.
 */
#include "rtp/srtp/sha1.h"

#include <cstring>

#include "base/secret.h"

namespace brenvo::sha1 {
namespace {

constexpr std::uint32_t rotl(std::uint32_t x, int n) noexcept { return (x << n) | (x >> (32 - n)); }

std::uint32_t load_be32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void store_be32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

void compress_one(State& state, const std::uint8_t* block) noexcept {
    // A 16-word ring instead of the 80-word schedule keeps everything in registers.
    std::uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    // Performs one round and renames the working words. The caller computes f from b, c and d
    // before the call, so it sees their values from before the round.
    auto step = [&](int i, std::uint32_t f, std::uint32_t k) {
        std::uint32_t wi;
        if (i < 16) {
            wi = w[i];
        } else {
            // Modulo 16 these are the words 3, 8, 14 and 16 rounds back: round 16 reads w[13],
            // w[8], w[2] and w[0], then overwrites w[0], which no later round needs.
            wi = rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
            w[i & 15] = wi;
        }
        const std::uint32_t t = rotl(a, 5) + f + e + k + wi;
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    };
    for (int i = 0; i < 20; ++i) step(i, (b & c) | (~b & d), 0x5A827999u);
    for (int i = 20; i < 40; ++i) step(i, b ^ c ^ d, 0x6ED9EBA1u);
    for (int i = 40; i < 60; ++i) step(i, (b & c) | (b & d) | (c & d), 0x8F1BBCDCu);
    for (int i = 60; i < 80; ++i) step(i, b ^ c ^ d, 0xCA62C1D6u);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    // For HMAC the schedule is made from the key pad, so it must not stay on the stack.
    secure_wipe(w, sizeof w);
}

}  // namespace

void compress(State& state, const std::uint8_t* blocks, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) compress_one(state, blocks + i * kBlockSize);
}

// The buffer starts empty, so `length` must be a whole number of blocks already compressed into
// `state`. It counts towards the length in the final padding.
Sha1 Sha1::resume(const State& state, std::uint64_t length) noexcept {
    Sha1 h;
    h.state_ = state;
    h.length_ = length;
    return h;
}

// On return fewer than 64 bytes are buffered, which finish relies on to have room for its 0x80
// byte.
void Sha1::update(ByteView data) noexcept {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    length_ += n;
    if (buffered_ > 0) {
        const std::size_t take = std::min(n, kBlockSize - buffered_);
        std::memcpy(buffer_.data() + buffered_, p, take);
        buffered_ += take;
        p += take;
        n -= take;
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

// Leaves the state all zero rather than at the SHA-1 initial value, so the hasher must be assigned
// anew before it hashes again.
void Sha1::wipe() noexcept {
    secure_wipe(state_.data(), sizeof state_);
    secure_wipe(buffer_.data(), buffer_.size());
    buffered_ = 0;
    length_ = 0;
}

std::size_t finish_compressions(const Sha1& hasher) noexcept { return hasher.buffered_ > 55 ? 2 : 1; }

// The padding needs 0x80 and an 8-byte bit length. With 55 bytes buffered they just fill the
// block; with 56 the length no longer fits and a second block is compressed, as
// finish_compressions predicts.
Digest finish(Sha1& h) noexcept {
    const std::uint64_t bits = h.length_ * 8;
    h.buffer_[h.buffered_++] = 0x80;
    if (h.buffered_ > 56) {
        std::memset(h.buffer_.data() + h.buffered_, 0, kBlockSize - h.buffered_);
        compress_one(h.state_, h.buffer_.data());
        h.buffered_ = 0;
    }
    std::memset(h.buffer_.data() + h.buffered_, 0, 56 - h.buffered_);
    for (int i = 0; i < 8; ++i) h.buffer_[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    compress_one(h.state_, h.buffer_.data());
    Digest out;
    for (int i = 0; i < 5; ++i) store_be32(out.data() + 4 * i, h.state_[i]);
    h.wipe();
    return out;
}

Digest digest(ByteView data) noexcept {
    Sha1 h;
    h.update(data);
    return finish(h);
}

// Keys longer than 64 bytes are replaced by their digest; shorter ones are padded with zeros.
HmacSha1::HmacSha1(ByteView key) noexcept {
    std::array<std::uint8_t, kBlockSize> pad{};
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
    // Undoes the inner 0x36 and applies the outer 0x5C in one pass, without a second copy of the
    // key.
    for (auto& b : pad) b ^= 0x36 ^ 0x5C;
    outer_key_state_ = kInitialState;
    compress_one(outer_key_state_, pad.data());
    secure_wipe(pad.data(), pad.size());
    inner_ = Sha1::resume(inner_key_state_, kBlockSize);
}

// Both hashes resume at a length of 64 because the key pad counts as hashed input. inner_ is set
// up again since sha1::finish has wiped it.
Digest HmacSha1::finish() noexcept {
    Digest inner = sha1::finish(inner_);
    Sha1 outer = Sha1::resume(outer_key_state_, kBlockSize);
    outer.update(inner);
    secure_wipe(inner.data(), inner.size());
    inner_ = Sha1::resume(inner_key_state_, kBlockSize);
    return sha1::finish(outer);
}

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
