/*
 * Exercises the SDES a=crypto value in both directions. parse_crypto splits the text,
 * decode_crypto turns the parts into a suite, keys and session parameters or refuses them, and
 * encode_crypto with crypto_text leads back to text, which the tests compare with the expected
 * spelling. Refusals are pinned to the stage that makes them, and the readers for a whole
 * attribute list step over lines that fail. The later tests check that key bytes are compared in
 * full, zeroed on release and kept out of debug text. The release check shares two globals with
 * its observer, so they are reset before it is installed.
 */
#include "core/sdp/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/hex.h"
#include "core/sdp/parse.h"
#include "core/sdp/text.h"
#include "print.h"

namespace brenvo::sdp {

namespace {

// Runs both stages and folds their failures into one nullopt, so a caller cannot tell which stage
// refused. RefusedValues needs that difference and therefore calls the two stages itself.
std::optional<SdesCrypto> read(std::string_view value) {
    auto parsed = parse_crypto(value);
    if (!parsed) return std::nullopt;
    return decode_crypto(*parsed);
}

// Key and salt sit in one buffer with the key first, so a 30-byte AES_CM_128 entry gives 60
// lower-case hex digits.
std::string hex_of(const SdesKey& key) { return hex_lower(key.key_and_salt.view()); }

// The RFC 4568 example lines (sections 4, 4.5 and 7.1.5). Key bytes were taken
// from `echo -n KEY | base64 -d | xxd -p`, not from our decoder.
TEST(SdesCryptoTest, RfcLinesDecode) {
    // key_hex and mki run in parallel: index i in both describes the i-th inline: parameter of the
    // value.
    struct Case {
        std::string_view value;
        SrtpSuite suite;
        std::vector<std::string_view> key_hex;
        std::vector<unsigned> mki;  // value per key; all have length 4 or 32 and lifetime 2^20
        unsigned mki_length;
        std::size_t params;
    };
    // 40 base64 characters give 40 * 6 / 8 = 30 bytes, which are 16 bytes of key followed by 14 of
    // salt. The F8 row has two keys, and their MKIs differ in value but share the length 4.
    const Case cases[] = {
        {"1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:32",
         SrtpSuite::AesCm80,
         {"3d2d6e40255e7821426a75667239293f2c2335685c603d265d7b71695051"}, {1}, 32, 0},
        {"1 AES_CM_128_HMAC_SHA1_80 inline:d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj|2^20|1:32",
         SrtpSuite::AesCm80,
         {"774466766726542b29784737406662356a552c5261417d5c7c7030252a23"}, {1}, 32, 0},
        {"1 AES_CM_128_HMAC_SHA1_32 inline:NzB4d1BINUAvLEw6UzF3WSJ+PSdFcGdUJShpX1Zj|2^20|1:32",
         SrtpSuite::AesCm32,
         {"37307877504835402f2c4c3a53317759227e3d27457067542528695f5663"}, {1}, 32, 0},
        {"2 F8_128_HMAC_SHA1_80 inline:MTIzNDU2Nzg5QUJDREUwMTIzNDU2Nzg5QUJjZGVm|2^20|1:4;"
         "inline:QUJjZGVmMTIzNDU2Nzg5QUJDREUwMTIzNDU2Nzg5|2^20|2:4",
         SrtpSuite::AesF8,
         {"313233343536373839414243444530313233343536373839414263646566",
          "414263646566313233343536373839414243444530313233343536373839"},
         {1, 2}, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const auto crypto = read(c.value);
        ASSERT_TRUE(crypto);
        EXPECT_EQ(crypto->suite, c.suite);
        // The count has to match before the loop below indexes crypto->keys with positions taken
        // from key_hex.
        ASSERT_EQ(crypto->keys.size(), c.key_hex.size());
        for (std::size_t i = 0; i < c.key_hex.size(); ++i) {
            const SdesKey& key = crypto->keys[i];
            EXPECT_EQ(hex_of(key), c.key_hex[i]);
            EXPECT_EQ(key.key_length, 16u);
            // The text says 2^20, but the record holds the expanded number, 1048576.
            EXPECT_EQ(key.lifetime, std::uint64_t{1} << 20);
            ASSERT_TRUE(key.mki);
            EXPECT_TRUE(key.mki->value == c.mki[i]);
            EXPECT_EQ(key.mki->length, c.mki_length);
        }
        // Writing runs the stages back to the very same text.
        EXPECT_EQ(crypto_text(encode_crypto(*crypto)), c.value);
    }
}

// Reads the same material from files, first as a bare attribute line and then inside whole session
// descriptions, so that the session parser and crypto_attributes are covered too.
TEST(SdesCryptoTest, RfcFilesThroughTheParser) {
    // Section 4 line file: "a=crypto:" then the value.
    std::string line = testing_files::read("sdp-misc/rfc4568-s4-crypto-attribute.txt");
    // rfind with position 0 can match nowhere but at the start, which makes it a prefix test.
    ASSERT_EQ(line.rfind("a=crypto:", 0), 0u);
    // 9 is the length of "a=crypto:". It is taken off the line end as well, because the second
    // argument of substr is a count and not a position.
    line = line.substr(9, line.find("\r\n") - 9);
    ASSERT_TRUE(read(line));

    // The file text is a temporary that is gone after this statement, so the checks below rely on
    // the description owning its strings.
    const auto body = parse_default(as_bytes(testing_files::read("sdp-misc/rfc4568-s4.5-example.sdp")));
    ASSERT_TRUE(body) << body.error().debug();
    ASSERT_GE(body->media.size(), 2u);
    const auto video = crypto_attributes(body->media[0].attributes);
    const auto audio = crypto_attributes(body->media[1].attributes);
    // Without these counts, the [0] accesses below could reach into an empty vector.
    ASSERT_EQ(video.size(), 1u);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(video[0].suite, SrtpSuite::AesCm80);
    EXPECT_EQ(audio[0].suite, SrtpSuite::AesCm32);
    EXPECT_EQ(hex_of(audio[0].keys[0]), "37307877504835402f2c4c3a53317759227e3d27457067542528695f5663");

    // The 7.1.5 offer carries FEC_ORDER, which we do not support: both lines are skipped.
    const auto offer = parse_default(as_bytes(testing_files::read("sdp-misc/rfc4568-s7.1.5-offer.sdp")));
    // The description itself has to parse. Otherwise an empty crypto list would not show that the
    // lines were skipped one by one.
    ASSERT_TRUE(offer) << offer.error().debug();
    ASSERT_EQ(offer->media.size(), 1u);
    EXPECT_TRUE(crypto_attributes(offer->media[0].attributes).empty());
}

// Covers the liberties a sender may take: letter case in the suite and in inline:, missing base64
// padding, a tag up to 2^32 - 1, and runs of space, tab, form feed, CR or LF between the fields.
TEST(SdesCryptoTest, AcceptedForms) {
    // 46 bytes 00..2d (base64 via coreutils), unpadded; 28 and 44 bytes for GCM.
    const std::string k46 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLQ";
    struct Case {
        std::string value;
        SrtpSuite suite;
        // Key and salt together: 16 + 14 = 30 and 32 + 14 = 46 for the counter mode suites, 16 +
        // 12 = 28 and 32 + 12 = 44 for GCM.
        std::size_t bytes;
        std::size_t key_length;
    };
    const Case cases[] = {
        {"0 aes_cm_128_hmac_sha1_80 INLINE:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR", SrtpSuite::AesCm80, 30, 16},
        {"4294967295 AES_256_CM_HMAC_SHA1_80 inline:" + k46, SrtpSuite::Aes256Cm80, 46, 32},
        {"7 AES_256_CM_HMAC_SHA1_32 inline:" + k46 + "==", SrtpSuite::Aes256Cm32, 46, 32},
        {"8 AEAD_AES_128_GCM inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGw", SrtpSuite::AeadAes128Gcm, 28, 16},
        {"9 AEAD_AES_256_GCM inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKis=",
         SrtpSuite::AeadAes256Gcm, 44, 32},
        {"\t1 \f AES_CM_128_HMAC_SHA1_80\r\ninline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR  ", SrtpSuite::AesCm80, 30,
         16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const auto crypto = read(c.value);
        ASSERT_TRUE(crypto);
        EXPECT_EQ(crypto->suite, c.suite);
        ASSERT_EQ(crypto->keys.size(), 1u);
        EXPECT_EQ(crypto->keys[0].key_and_salt.size(), c.bytes);
        EXPECT_EQ(crypto->keys[0].key_length, c.key_length);
        // A missing lifetime or MKI stays absent. No default is filled in, so writing the key back
        // adds no field.
        EXPECT_FALSE(crypto->keys[0].lifetime);
        EXPECT_FALSE(crypto->keys[0].mki);
    }
    // Unpadded input comes back padded; the suite comes back upper case.
    EXPECT_EQ(crypto_text(encode_crypto(*read("3 aes_256_cm_hmac_sha1_80 inline:" + k46))),
              "3 AES_256_CM_HMAC_SHA1_80 inline:" + k46 + "==");
    EXPECT_EQ(hex_of(read("3 AES_256_CM_HMAC_SHA1_80 inline:" + k46)->keys[0]),
              "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d");
}

// After the key, a field with a colon is read as an MKI and one without as a lifetime. Each row
// gives the suffix read, the two values expected and the suffix written back.
TEST(SdesCryptoTest, KeyParameterFields) {
    const std::string key = "inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR";
    struct Case {
        std::string suffix;
        std::optional<std::uint64_t> lifetime;
        std::optional<std::string> mki;  // "value:length"
        // Differs from the input when a lifetime given in decimal is a power of two: 1048576 is
        // written as 2^20, while 1000 stays as it is.
        std::string written;             // suffix as written back
    };
    // The rows reach the upper limits: 2^31 for the lifetime, 2^128 - 1 for the MKI value and 128
    // for its length. An MKI value of 0 is accepted, although a lifetime of 0 is refused.
    const Case cases[] = {
        {"|2^20|1:4", 1048576, "1:4", "|2^20|1:4"},
        {"|1000", 1000, std::nullopt, "|1000"},
        {"|1048576", 1048576, std::nullopt, "|2^20"},
        {"|2147483648", 2147483648u, std::nullopt, "|2^31"},
        {"|2^31", 2147483648u, std::nullopt, "|2^31"},
        {"|0:1", std::nullopt, "0:1", "|0:1"},
        {"|340282366920938463463374607431768211455:128", std::nullopt,
         "340282366920938463463374607431768211455:128", "|340282366920938463463374607431768211455:128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suffix);
        const auto crypto = read("1 AES_CM_128_HMAC_SHA1_80 " + key + c.suffix);
        ASSERT_TRUE(crypto);
        const SdesKey& k = crypto->keys[0];
        EXPECT_EQ(k.lifetime, c.lifetime);
        // Stops the test on a mismatch, so the debug text below is searched for an MKI when the
        // key really has one.
        ASSERT_EQ(k.mki.has_value(), c.mki.has_value());
        EXPECT_EQ(inline_key_text(k), key + c.written);
        if (c.mki) {
            // Takes everything after "mki=", four characters long, to the end of the text. This
            // needs the MKI to be the last field before the closing brace, and the value to be
            // printed in full decimal even beyond 64 bits.
            EXPECT_EQ(k.debug().substr(k.debug().find("mki=") + 4), *c.mki + "}");
        }
    }
}

// Sorts bad values by the stage that has to refuse them. Moving a check from one stage to the
// other breaks this test even if the value is still refused overall.
TEST(SdesCryptoTest, RefusedValues) {
    const std::string key = "PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR";
    const std::string good = "inline:" + key;
    // Malformed at the split: parse_crypto gives none.
    const std::string malformed[] = {
        "", "1", "1 AES_CM_128_HMAC_SHA1_80", "01 AES_CM_128_HMAC_SHA1_80 " + good,
        "4294967296 AES_CM_128_HMAC_SHA1_80 " + good, "+1 AES_CM_128_HMAC_SHA1_80 " + good,
        "1a AES_CM_128_HMAC_SHA1_80 " + good, "1\vAES_CM_128_HMAC_SHA1_80 " + good,
    };
    // The tag has to be plain decimal in 32 bits, with no sign, leading zero or trailing letter. A
    // vertical tab does not separate fields, so "1\vAES..." has no readable tag.
    for (const std::string& v : malformed) EXPECT_FALSE(parse_crypto(v)) << v;

    // Split fine, refused by the decoding.
    const std::string refused[] = {
        "1 AES_CM_128_HMAC_SHA1_81 " + good,
        "1 AES_256_CM_HMAC_SHA1_80 " + good,              // 30 bytes where 46 are needed
        "1 AEAD_AES_128_GCM " + good,                     // 30 where 28
        "1 AES_CM_128_HMAC_SHA1_80 " + key,               // no inline:
        "1 AES_CM_128_HMAC_SHA1_80 inline " + key,
        "1 AES_CM_128_HMAC_SHA1_80 inline:" + key.substr(0, 39) + "*",
        "1 AES_CM_128_HMAC_SHA1_80 inline:" + key.substr(0, 20) + "=" + key.substr(21),
        "1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "A",  // remainder of 1
        "1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "AA", // 31 bytes
        "1 AES_256_CM_HMAC_SHA1_80 inline:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLR",
        "1 AES_CM_128_HMAC_SHA1_80 " + good + "|2^32",
        "1 AES_CM_128_HMAC_SHA1_80 " + good + "|0",
        "1 AES_CM_128_HMAC_SHA1_80 " + good + "|2147483649",
        "1 AES_CM_128_HMAC_SHA1_80 " + good + "|01000",
        "1 AES_CM_128_HMAC_SHA1_80 " + good + "|2^",
        "1 AES_CM_128_HMAC_SHA1_80 " + good + "|",
        "1 AES_CM_128_HMAC_SHA1_80 " + good + "|1:4|2^20",  // lifetime after the MKI
        "1 AES_CM_128_HMAC_SHA1_80 " + good + "|2^20|2^10",
        "1 AES_CM_128_HMAC_SHA1_80 " + good + "|1:4|2:4",
        "1 AES_CM_128_HMAC_SHA1_80 " + good + "|1:0",
        "1 AES_CM_128_HMAC_SHA1_80 " + good + "|1:129",
        "1 AES_CM_128_HMAC_SHA1_80 " + good + "|01:4",
        "1 AES_CM_128_HMAC_SHA1_80 " + good + "|1:04",
        "1 AES_CM_128_HMAC_SHA1_80 " + good + "|:4",
        "1 AES_CM_128_HMAC_SHA1_80 " + good + "|340282366920938463463374607431768211456:16",
        "1 AES_CM_128_HMAC_SHA1_80 " + good + "|1:4;" + good,  // second key lacks an MKI
        "1 AES_CM_128_HMAC_SHA1_80 " + good + ";" + good,
        "1 AES_CM_128_HMAC_SHA1_80 " + good + "|1:4;",
        "1 AES_CM_128_HMAC_SHA1_80 " + good + " FEC_ORDER=FEC_SRTP",
        "1 AES_CM_128_HMAC_SHA1_80 " + good + " KDR=25",
        "1 AES_CM_128_HMAC_SHA1_80 " + good + " KDR=",
        "1 AES_CM_128_HMAC_SHA1_80 " + good + " WSH=4294967296",
        "1 AES_CM_128_HMAC_SHA1_80 " + good + " UNENCRYPTED_SRTPX",
    };
    // Many rows sit one step past a limit: lifetime 2^31 + 1, MKI length 129, KDR 25, WSH 2^32.
    // The row ending in LR has the right length of 46 bytes, but 62 characters carry 372 bits for
    // 368 used. Q is 010000 and R is 010001, so R sets one of the four spare bits, which have to
    // be zero.
    for (const std::string& v : refused) {
        const auto parsed = parse_crypto(v);
        // Shows that the split accepted the value, so the refusal on the next line belongs to
        // decode_crypto.
        ASSERT_TRUE(parsed) << v;
        EXPECT_FALSE(decode_crypto(*parsed)) << v;
    }
}

// An unknown parameter with a leading minus is passed over, while one without it makes the whole
// line undecodable, as the FEC_ORDER row of RefusedValues shows.
TEST(SdesCryptoTest, SessionParameters) {
    const std::string head = "5 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|1:1";
    const auto flags = read(head + " -FOO UNENCRYPTED_SRTCP");
    ASSERT_TRUE(flags);
    EXPECT_TRUE(flags->session_params.unencrypted_srtcp);
    // Flags that were not named stay false. The names differ in a few letters, so setting the
    // wrong one would show here.
    EXPECT_FALSE(flags->session_params.unencrypted_srtp);
    EXPECT_FALSE(flags->session_params.unauthenticated_srtp);

    // Written in the fixed order whatever the input order; -FOO is gone.
    const auto all = read(head + " wsh=4294967295 unauthenticated_srtp -FOO Unencrypted_Srtcp UNENCRYPTED_SRTP kdr=24");
    ASSERT_TRUE(all);
    // 24 is the largest KDR accepted and 4294967295 the largest WSH. Both names are given in lower
    // case here, so they are matched without regard to case.
    EXPECT_EQ(all->session_params.kdr, 24);
    EXPECT_EQ(all->session_params.wsh, 4294967295u);
    EXPECT_EQ(crypto_text(encode_crypto(*all)),
              head + " KDR=24 UNENCRYPTED_SRTP UNENCRYPTED_SRTCP UNAUTHENTICATED_SRTP WSH=4294967295");
    EXPECT_EQ(read(head + " KDR=0")->session_params.kdr, 0);
}

TEST(SdesCryptoTest, MediaSectionAndCursor) {
    const std::string good = "1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR";
    // In order: no value, a name in the wrong case, a tag with a leading zero, a line that splits
    // but has 3 key bytes where 30 are needed, an unrelated attribute, and a good line.
    const std::vector<Attribute> attributes = {
        Attribute{"crypto", std::nullopt},
        Attribute{"Crypto", good},
        Attribute{"crypto", "01 AES_CM_128_HMAC_SHA1_80 x"},
        Attribute{"crypto", "2 AES_CM_128_HMAC_SHA1_80 inline:AAAA"},  // reads, does not decode
        Attribute{"rtcp-mux", std::nullopt},
        Attribute{"crypto", good},
    };
    // The cursor keeps its place between calls, so each next_crypto continues behind the line
    // returned last.
    CryptoCursor cursor(attributes);
    const auto first = next_crypto(cursor);
    ASSERT_TRUE(first);
    // The three attributes before it were skipped. Tag 2 is returned despite its short key because
    // the cursor splits lines without decoding them.
    EXPECT_EQ(first->tag, 2u);
    const auto second = next_crypto(cursor);
    ASSERT_TRUE(second);
    EXPECT_EQ(crypto_text(*second), good);
    EXPECT_FALSE(next_crypto(cursor));
    // Asking again after the end still gives none.
    EXPECT_FALSE(next_crypto(cursor));

    const auto decoded = crypto_attributes(attributes);
    // crypto_attributes decodes as well, so the tag 2 line that the cursor returned is dropped
    // here.
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].tag, 1u);
    EXPECT_EQ(crypto_attribute(encode_crypto(decoded[0])), (Attribute{"crypto", good}));
}

// The vector is a parameter and is gone after the return, so callers rely on SecretBytes holding
// its own bytes.
SdesKeySalt material(std::vector<std::uint8_t> bytes, std::size_t key_length) {
    return SdesKeySalt{SecretBytes(ByteView(bytes.data(), bytes.size())), key_length};
}

TEST(SdesCryptoTest, NewCryptoAndKeyEquality) {
    std::vector<std::uint8_t> bytes(30);
    // The largest value is 29 * 7 = 203, so nothing wraps and all 30 bytes differ. A shifted or
    // shortened copy would not compare equal.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    SdesKeySalt owned = material(bytes, 16);
    // Has to be taken before the move, since owned is empty afterwards.
    const std::uint8_t* storage = owned.key_and_salt.view().data();
    const SdesCrypto crypto = new_crypto(9, SrtpSuite::AesCm32, std::move(owned));
    EXPECT_TRUE(owned.key_and_salt.empty());
    ASSERT_EQ(crypto.keys.size(), 1u);
    EXPECT_EQ(crypto.keys[0].key_and_salt.view().data(), storage);  // moved, not copied
    EXPECT_EQ(crypto.keys[0].key_length, 16u);
    EXPECT_FALSE(crypto.keys[0].lifetime);
    EXPECT_FALSE(crypto.keys[0].mki);
    EXPECT_EQ(crypto.session_params, SdesSessionParams{});
    // Writing and reading it back gives an equal record.
    EXPECT_EQ(read(crypto_text(encode_crypto(crypto))), crypto);

    const SdesKeySalt base = material(bytes, 16);
    auto last = bytes;
    // One flipped bit in the last byte here and one in the first byte below show that the
    // comparison covers both ends of the buffer.
    last.back() ^= 1;
    auto first = bytes;
    first.front() ^= 0x80;
    EXPECT_TRUE(crypto_key_eq(base, material(bytes, 16)));
    EXPECT_FALSE(crypto_key_eq(base, material(last, 16)));
    EXPECT_FALSE(crypto_key_eq(base, material(first, 16)));
    // The bytes are equal, but the boundary between key and salt is at 14 instead of 16, which
    // makes it different material.
    EXPECT_FALSE(crypto_key_eq(base, material(bytes, 14)));
    EXPECT_FALSE(crypto_key_eq(base, material(std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1), 16)));
    EXPECT_TRUE(crypto_key_eq(material({}, 0), material({}, 0)));
    // With no bytes to compare, the differing key_length alone has to decide.
    EXPECT_FALSE(crypto_key_eq(material({}, 0), material({}, 1)));
}

// Every secret buffer released while decoding must already be zero.
std::vector<std::size_t> g_released;
// The observer is installed as a bare function pointer and cannot carry state, so its findings go
// into these globals.
bool g_dirty = false;
// Runs while the buffer is still readable and records its size and whether a nonzero byte is left
// in it.
void observe(const std::uint8_t* p, std::size_t n) noexcept {
    g_released.push_back(n);
    if (std::any_of(p, p + n, [](std::uint8_t b) { return b != 0; })) g_dirty = true;
}

// Both keys are good and KDR=99 is out of range, so decoding fails with key buffers already
// filled. They have to be wiped on this path too.
TEST(SdesCryptoTest, KeysWipedWhenALaterPartFails) {
    // Parsed before the observer is installed, so buffers released during the split are not
    // counted.
    const auto parsed =
        parse_crypto("1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|1:4;"
                     "inline:d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj|2:4 KDR=99");
    ASSERT_TRUE(parsed);
    g_released.clear();
    g_dirty = false;
    detail::set_secret_release_observer(&observe);
    const auto decoded = decode_crypto(*parsed);
    // Removed before the checks and before parsed goes out of scope, so what is released later
    // leaves the counts alone.
    detail::set_secret_release_observer(nullptr);
    EXPECT_FALSE(decoded);
    EXPECT_FALSE(g_dirty);
    // Both 30-byte keys were released (wiped) on the way out.
    EXPECT_EQ(std::count(g_released.begin(), g_released.end(), std::size_t{30}), 2);
}

TEST(SdesCryptoTest, DebugHidesKeys) {
    const auto parsed = parse_crypto("1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20");
    ASSERT_TRUE(parsed);
    const auto crypto = decode_crypto(*parsed);
    ASSERT_TRUE(crypto);
    // Covers the split line, the decoded record and a single key, since each has its own debug
    // text.
    const std::string texts[] = {parsed->debug(), crypto->debug(), crypto->keys[0].debug()};
    for (const std::string& text : texts) {
        // PS1u starts the base64 form of the key and 3d2d its hex form, so a leak in either
        // spelling is caught.
        EXPECT_EQ(text.find("PS1u"), std::string::npos) << text;
        EXPECT_EQ(text.find("3d2d"), std::string::npos) << text;
        EXPECT_NE(text.find("hidden"), std::string::npos) << text;
    }
    // The lifetime is no secret and stays visible, as 2^20 written out.
    EXPECT_NE(crypto->debug().find("lifetime=1048576"), std::string::npos);
}

}  // namespace
}  // namespace brenvo::sdp
