/*
 * Feeds PEM text and raw DER to pem::read_bundle and checks which certificates come back, or which
 * BadIdentityInfo. Each input is built here: pem_test_sequence makes a small DER element,
 * pem_block wraps it in a labelled base64 block, and read_text passes the text on with the byte
 * limit and a count limit of ten. The refusal cases mostly start from one good block and damage a
 * single thing, so the expected error has one cause.
 */
#include "ua/stir/pem.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace brenvo::stir {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A DER SEQUENCE of n content bytes; the bundle reader does not look inside.
Bytes pem_test_sequence(std::size_t n, std::uint8_t fill) {
    // The length takes the shortest form, as DER demands: 3 gives 30 03, 200 gives 30 81 C8 and
    // 300 gives 30 82 01 2C.
    Bytes b{0x30};
    if (n < 128) {
        b.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 256) {
        b.push_back(0x81);
        b.push_back(static_cast<std::uint8_t>(n));
    } else {
        b.push_back(0x82);
        b.push_back(static_cast<std::uint8_t>(n >> 8));
        b.push_back(static_cast<std::uint8_t>(n));
    }
    b.insert(b.end(), n, fill);
    return b;
}

std::string pem_block(std::string_view label, const Bytes& der, std::string_view eol = "\n") {
    const std::string b64 = base64_encode(der);
    std::string out = "-----BEGIN " + std::string(label) + "-----" + std::string(eol);
    // The two leading spaces make every block a check that indented body lines are tolerated.
    for (std::size_t i = 0; i < b64.size(); i += 64) out += "  " + b64.substr(i, 64) + std::string(eol);
    out += "-----END " + std::string(label) + "-----" + std::string(eol);
    return out;
}

Result<CertificateBundle, BadIdentityInfo> read_text(std::string_view text, std::size_t count = 10) {
    return pem::read_bundle(as_bytes(text), kMaxBundleBytes, count);
}

TEST(StirPemBundle, ReadsCertificateBlocksOnly) {
    const Bytes a = pem_test_sequence(200, 0xAA);
    const Bytes b = pem_test_sequence(3, 0xBB);
    // The loose text and the key block have to be passed over, not refused, and the CRLF block has
    // to read like one with LF.
    std::string text = "preamble\n" + pem_block("PRIVATE KEY", pem_test_sequence(5, 1)) + pem_block("CERTIFICATE", a, "\r\n");
    // A blank line inside the block, indentation, and a last line without LF.
    std::string second = pem_block("CERTIFICATE", b);
    second.insert(second.find('\n') + 1, "\n");
    second.pop_back();
    text += second;
    const auto r = read_text(text);
    ASSERT_TRUE(r.has_value()) << message(r.error());
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0], a);
    EXPECT_EQ((*r)[1], b);
}

TEST(StirPemBundle, Refusals) {
    const Bytes one = pem_test_sequence(10, 0x11);
    const std::string good = pem_block("CERTIFICATE", one);
    struct Case {
        std::string text;
        BadIdentityInfo error;
    };
    std::string wrong_end = good;
    // Both strings have 15 characters, so just the last letter of the label changes.
    wrong_end.replace(wrong_end.find("END CERTIFICATE"), 15, "END CERTIFICATX");
    std::string no_end = good.substr(0, good.find("-----END"));
    std::string bad_body = good;
    // 12 DER bytes make 16 base64 characters; a 17th leaves an incomplete group of four.
    bad_body.insert(bad_body.find('\n') + 1, "A");
    std::string bad_char = good;
    // Four characters keep the total a multiple of four, so the refusal has to come from the
    // alphabet.
    bad_char.insert(bad_char.find('\n') + 1, "!!!!");
    const Case cases[] = {
        {"", BadIdentityInfo::NoCertificate},
        {" \n\t\r\f ", BadIdentityInfo::NoCertificate},
        {pem_block("PUBLIC KEY", one), BadIdentityInfo::NoCertificate},
        {wrong_end, BadIdentityInfo::Unreadable},
        {no_end, BadIdentityInfo::Unreadable},
        {bad_body, BadIdentityInfo::Unreadable},
        {bad_char, BadIdentityInfo::Unreadable},
        {"\xFF" + good, BadIdentityInfo::Unreadable},
        {"\v0", BadIdentityInfo::NoCertificate},  // vertical tab is not skipped, so this is PEM text
        {" \n0", BadIdentityInfo::Unreadable},    // "0" is the SEQUENCE tag: DER, cut short
        {pem_block("CERTIFICATE", pem_test_sequence(24600, 0x22)), BadIdentityInfo::TooLarge},
    };
    for (const auto& c : cases) {
        const auto r = read_text(c.text);
        // Stops here on an unexpected success, because the next line needs an error to read.
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text << " gave " << message(r.error());
    }
}

TEST(StirPemBundle, LimitsOnBytesAndCount) {
    std::string eleven;
    Bytes der;
    // Eleven is one above the limit of ten, and the same elements go in as PEM and as DER so both
    // paths are counted.
    for (int i = 0; i < 11; ++i) {
        eleven += pem_block("CERTIFICATE", pem_test_sequence(4, static_cast<std::uint8_t>(i)));
        const Bytes c = pem_test_sequence(4, static_cast<std::uint8_t>(i));
        der.insert(der.end(), c.begin(), c.end());
    }
    EXPECT_EQ(read_text(eleven).error(), BadIdentityInfo::TooManyCertificates);
    EXPECT_EQ(pem::read_bundle(der, kMaxBundleBytes, 10).error(), BadIdentityInfo::TooManyCertificates);
    // The same bytes pass with a limit of 11, so the limit is inclusive.
    EXPECT_EQ(pem::read_bundle(der, kMaxBundleBytes, 11)->size(), 11u);

    // Spaces alone hold no certificate: one byte over the limit reports the size, while exactly
    // the limit passes that check and is then found empty.
    const Bytes big(kMaxBundleBytes + 1, ' ');
    EXPECT_EQ(pem::read_bundle(big, kMaxBundleBytes, 10).error(), BadIdentityInfo::TooLarge);
    const Bytes fits(kMaxBundleBytes, ' ');
    EXPECT_EQ(pem::read_bundle(fits, kMaxBundleBytes, 10).error(), BadIdentityInfo::NoCertificate);
}

TEST(StirPemBundle, DerCertificatesBackToBack) {
    // Whitespace ahead of the first element is skipped.
    Bytes der = {'\n', ' '};
    const Bytes a = pem_test_sequence(300, 0x01);
    const Bytes b = pem_test_sequence(1, 0x02);
    der.insert(der.end(), a.begin(), a.end());
    der.insert(der.end(), b.begin(), b.end());
    const auto r = pem::read_bundle(der, kMaxBundleBytes, 10);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (CertificateBundle{a, b}));
    // Nothing but whole SEQUENCEs may follow: a line feed, a tag without a length and a complete
    // OCTET STRING each spoil the bundle.
    for (const Bytes& tail : {Bytes{'\n'}, Bytes{0x30}, Bytes{0x04, 0x00}}) {
        Bytes with = der;
        with.insert(with.end(), tail.begin(), tail.end());
        EXPECT_EQ(pem::read_bundle(with, kMaxBundleBytes, 10).error(), BadIdentityInfo::Unreadable);
    }
    // 81 01 writes length 1 in the long form, which DER allows only from 128 up.
    const Bytes non_minimal = {0x30, 0x81, 0x01, 0x00};
    EXPECT_EQ(pem::read_bundle(non_minimal, kMaxBundleBytes, 10).error(), BadIdentityInfo::Unreadable);
}

}  // namespace
}  // namespace brenvo::stir
