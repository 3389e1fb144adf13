/*
 * Tests SRTP key derivation, MKI construction and the AES-CM and AES-f8 keystreams against
 * published vectors and against each other. Two small helpers adapt the library's calls to values
 * that can be compared: one has the derivation fill a fresh buffer, the other turns a vector entry
 * into a 16-byte block. Where no published answer exists, as for short salts or the high bits of
 * r, a test runs the same derivation twice with different inputs and compares the outputs. Each
 * test loads or spells out its own inputs, so none depends on another having run.
 */
#include "rtp/srtp/kdf.h"

#include <gtest/gtest.h>

#include <array>

#include "srtp_vectors.h"

namespace brenvo::srtp::test {
namespace {

// The output size is carried by the span alone, so n decides how much kdf produces. Filling with
// 0xEE first means a byte that kdf skipped shows up as a mismatch instead of passing for a zero.
Bytes derive(const SrtpMasterKey& master, std::uint8_t label, std::uint64_t r, std::size_t salt_len, std::size_t n) {
    Bytes out(n, 0xEE);
    kdf(master, label, r, salt_len, out);
    return out;
}

// The copy has no bounds check, so b must hold at most 16 bytes; a shorter one is padded with
// zeros at the end.
std::array<std::uint8_t, 16> block(const Bytes& b) {
    std::array<std::uint8_t, 16> out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

// RFC 3711 appendix B.3: labels 0x00, 0x02, 0x01 at r = 0.
TEST(SrtpKdf, Rfc3711AppendixB3) {
    const Vectors v("srtp-rfc3711", "b3-key-derivation.txt");
    const auto master = new_master_key(v["master_key"], v["master_salt"]);
    EXPECT_EQ(derive(master, 0x00, 0, 14, 16), v["cipher_key"]);
    EXPECT_EQ(derive(master, 0x02, 0, 14, 14), v["cipher_salt"]);
    // 94 bytes are five AES blocks plus 14 bytes, so this also covers output that ends inside a
    // block.
    EXPECT_EQ(derive(master, 0x01, 0, 14, 94), v["auth_key"]);

    // Without a derivation rate r stays 0 whatever the index is, so index 123456 must give the
    // same keys as the direct calls with r = 0.
    const auto keys = derive_session_keys(master, std::nullopt, 123456, {16, 14, true}, kSrtpLabels);
    EXPECT_EQ(Bytes(keys.cipher_key.view().begin(), keys.cipher_key.view().end()), v["cipher_key"]);
    EXPECT_EQ(Bytes(keys.session_salt.view().begin(), keys.session_salt.view().end()), v["cipher_salt"]);
    // The session uses a 20-byte authentication key, which is a prefix of the 94-byte vector:
    // asking for fewer bytes only cuts the output short.
    ASSERT_TRUE(keys.auth_key);
    EXPECT_EQ(Bytes(keys.auth_key->view().begin(), keys.auth_key->view().end()),
              Bytes(v["auth_key"].begin(), v["auth_key"].begin() + 20));
    EXPECT_FALSE(derive_session_keys(master, std::nullopt, 0, {16, 12, false}, kSrtpLabels).auth_key);
}

TEST(SrtpKdf, ShortSaltAndHighBitsOfR) {
    const Vectors v("srtp-rfc3711", "b3-key-derivation.txt");
    const Bytes salt12(v["master_salt"].begin(), v["master_salt"].begin() + 12);
    // A 12-byte salt has to act like the same salt with two zero bytes appended. The nonzero r of
    // 77 makes sure the label and index still line up with the shorter salt.
    Bytes salt14 = salt12;
    salt14.insert(salt14.end(), {0, 0});
    const auto m12 = new_master_key(v["master_key"], salt12);
    const auto m14 = new_master_key(v["master_key"], salt14);
    for (std::uint8_t label = 0; label < 6; ++label) {
        EXPECT_EQ(derive(m12, label, 77, 12, 16), derive(m14, label, 77, 14, 16)) << int(label);
    }
    const auto master = new_master_key(v["master_key"], v["master_salt"]);
    const std::uint64_t r = 0x0000123456789ABCull;
    // r is a 48-bit quantity, so setting its top 16 bits must change nothing. The next check is
    // the counterpart: a change in the low bits does give other output.
    EXPECT_EQ(derive(master, 3, r | 0xFFFF000000000000ull, 14, 32), derive(master, 3, r, 14, 32));
    EXPECT_NE(derive(master, 3, r, 14, 32), derive(master, 3, r + 1, 14, 32));
}

// The key derivation rate picks r = index >> log2(rate); indices in one interval
// share keys, the next interval gets new ones.
TEST(SrtpKdf, KeyDerivationRate) {
    const Vectors v("srtp-rfc3711", "b3-key-derivation.txt");
    const auto master = new_master_key(v["master_key"], v["master_salt"]);
    // An exponent of 4 means a rate of 16: indices 0 to 15 shift down to r = 0, and 16 is the
    // first with r = 1.
    auto cipher_key = [&](std::uint64_t index) {
        const auto k = derive_session_keys(master, std::uint8_t{4}, index, {16, 14, true}, kSrtpLabels);
        return Bytes(k.cipher_key.view().begin(), k.cipher_key.view().end());
    };
    EXPECT_EQ(cipher_key(0), v["cipher_key"]);
    EXPECT_EQ(cipher_key(15), v["cipher_key"]);
    EXPECT_EQ(cipher_key(16), derive(master, 0, 1, 14, 16));
    EXPECT_NE(cipher_key(16), v["cipher_key"]);
}

TEST(SrtpMki, Bounds) {
    struct Case {
        Uint128 value;
        std::size_t length;
        bool ok;
    };
    const Uint128 all = ~Uint128{0};
    // A length must be 1 to 16 bytes and the value must fit in it: 255 fits in one byte, 256 does
    // not, and 16 bytes take the largest 128-bit value.
    const Case cases[] = {
        {0, 0, false}, {1, 17, false}, {256, 1, false}, {255, 1, true}, {all, 16, true}, {0xFFFF, 2, true}, {0x10000, 2, false},
    };
    for (const auto& c : cases) EXPECT_EQ(new_mki(c.value, c.length).has_value(), c.ok) << c.length;
    const auto mki = new_mki(0x0102, 3);
    ASSERT_TRUE(mki);
    const auto b = mki->bytes();
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 3), (Bytes{0x00, 0x01, 0x02}));
}

// RFC 3711 appendix B.2: the published blocks of a 1044512-byte segment.
TEST(AesCmKeystream, Rfc3711AppendixB2) {
    const Vectors v("srtp-rfc3711", "b2-aes-cm-keystream.txt");
    auto key = expand_aes_key(v["session_key"]);
    EXPECT_FALSE(key.is_aes256());
    // The size is 0xFF02 blocks of 16 bytes, so block ff01 is the last one. Zero input leaves the
    // bare keystream in the buffer.
    Bytes buffer(1044512, 0);
    ASSERT_TRUE(aes_cm_keystream(key, block(v["iv"]), buffer));
    for (const char* j : {"0000", "0001", "0002", "feff", "ff00", "ff01"}) {
        const std::size_t n = std::stoul(j, nullptr, 16);
        EXPECT_EQ(Bytes(buffer.begin() + 16 * n, buffer.begin() + 16 * n + 16), v[std::string("keystream_") + j]) << j;
    }
}

TEST(AesCmKeystream, Rfc6188Aes256) {
    const Vectors v("srtp-rfc6188", "aes256-cm-keystream.txt");
    auto key = expand_aes_key(v["session_key"]);
    EXPECT_TRUE(key.is_aes256());
    Bytes buffer(40, 0);  // a partial last block too
    ASSERT_TRUE(aes_cm_keystream(key, block(v["iv"]), buffer));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 16), v["keystream_0000"]);
    EXPECT_EQ(Bytes(buffer.begin() + 16, buffer.begin() + 32), v["keystream_0001"]);
    EXPECT_EQ(Bytes(buffer.begin() + 32, buffer.end()), Bytes(v["keystream_0002"].begin(), v["keystream_0002"].begin() + 8));
}

TEST(AesCmKeystream, LengthLimitAndCounterWrap) {
    const Vectors v("srtp-rfc3711", "b2-aes-cm-keystream.txt");
    auto key = expand_aes_key(v["session_key"]);
    Bytes empty;
    EXPECT_TRUE(aes_cm_keystream(key, block(v["iv"]), empty));
    Bytes max(kMaxCounterModeBytes, 0);
    EXPECT_TRUE(aes_cm_keystream(key, block(v["iv"]), max));
    // One byte over the limit is refused before anything is written, which the unchanged 0x5A fill
    // shows.
    Bytes over(kMaxCounterModeBytes + 1, 0x5A);
    EXPECT_FALSE(aes_cm_keystream(key, block(v["iv"]), over));
    EXPECT_EQ(over, Bytes(kMaxCounterModeBytes + 1, 0x5A));
    // Starting at block feff, the counter wraps within the last two bytes only:
    // block 0x0101 of this run is block 0000 of the B.2 run.
    auto iv = block(v["counter_feff"]);
    // The last of these 0x102 blocks has counter 0xFEFF + 0x101 = 0x10000, which must become
    // 0x0000 without a carry into the IV bytes above.
    Bytes run(16 * 0x102, 0);
    ASSERT_TRUE(aes_cm_keystream(key, iv, run));
    EXPECT_EQ(Bytes(run.begin() + 16 * 0x101, run.end()), v["keystream_0000"]);
    EXPECT_EQ(Bytes(run.begin() + 16, run.begin() + 32), v["keystream_ff00"]);
}

// RFC 3711 appendix B.1 (AES-f8): the IV is built from the RTP header and ROC, and
// the key (k_e XOR m) from the salt padded with 0x55.
TEST(AesF8Keystream, Rfc3711AppendixB1) {
    const Bytes ke = hex("234829008467be186c3de14aae72d62c");
    const Bytes salt = hex("32f2870d");
    Bytes m = salt;
    m.resize(16, 0x55);
    Bytes masked(16);
    for (int i = 0; i < 16; ++i) masked[i] = ke[i] ^ m[i];
    auto k = expand_aes_key(ke);
    auto km = expand_aes_key(masked);
    const ByteView text = as_bytes(std::string_view("pseudorandomness is the next best thing"));
    Bytes data(text.begin(), text.end());
    // The masked key encrypts the IV and the plain key then produces the keystream. The 39-byte
    // text ends seven bytes into its third block.
    ASSERT_TRUE(aes_f8_keystream(k, km, block(hex("006e5cba50681de55c621599d462564a")), data));
    EXPECT_EQ(data, hex("019ce7a26e7854014a6366aa95d4eefd1ad4172a14f9faf455b7f1d4b62bd08f562c0eef7c4802"));
}

}  // namespace
}  // namespace brenvo::srtp::test
