/*
 * Checks how a certificate pin is read from text, how a certificate's dates are read from its DER
 * bytes, and how the two combine into one check result. The text tests compare with the 32 bytes
 * of expected_pin. The certificate tests assemble a small DER certificate with der, cat, text and
 * certificate, then vary one part or byte of it. Its pin is a hash over the finished bytes, so
 * pin_of has to come after the last change.
 */
#include "core/sdp/pin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/digest.h"

namespace brenvo::sdp {
namespace {

// 64 digits covering both letter cases; they must spell the same bytes as expected_pin.
constexpr std::string_view kHex = "0123456789abcdefFEDCBA98765432100123456789ABCDEFfedcba9876543210";

CertificatePin expected_pin() {
    CertificatePin p;
    // Written out as numbers and not derived from kHex, so the expected value shares no hex
    // reading with the code under test.
    const std::uint8_t bytes[32] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba,
                                    0x98, 0x76, 0x54, 0x32, 0x10, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                                    0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
    std::copy(std::begin(bytes), std::end(bytes), p.bytes.begin());
    return p;
}

std::string with_colons(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i) out += ':';
        out += hex.substr(i, 2);
    }
    return out;
}

TEST(CertificatePinTest, AcceptedForms) {
    const std::string colons = with_colons(kHex);
    // The last form cuts the first six digits off kHex and writes them back as 0:1:2345, so the
    // count stays at 64 digits.
    const std::string forms[] = {
        std::string(kHex),
        colons,
        "SHA256 Fingerprint=" + colons,  // what `openssl x509 -fingerprint -sha256` prints
        "sha256 fingerprint=" + std::string(kHex),
        "sha-256 " + colons,  // RFC 8122
        "SHA-256 " + colons,
        "sha256=" + std::string(kHex),
        "Sha256=" + colons,
        "  \t" + colons + "\r\n",
        "\u00a0\u3000" + colons + "\u2028",  // Unicode white space is trimmed too
        "01 23 45 67 89 ab cd ef fe dc ba 98 76 54 32 10 01 23 45 67 89 ab cd ef fe dc ba 98 76 54 32 10",
        "0:1:2345" + std::string(kHex.substr(6)) + ": :",  // separators anywhere, also inside a byte and after
    };
    for (const auto& text : forms) {
        SCOPED_TRACE(text);
        const auto pin = pin::parse(text);
        ASSERT_TRUE(pin);
        EXPECT_EQ(*pin, expected_pin());
        EXPECT_EQ(*parse_certificate_pin(text), expected_pin());
    }
}

TEST(CertificatePinTest, RefusedTextsGiveTheirReason) {
    const std::string colons = with_colons(kHex);
    const std::string sha1 = "4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB";
    struct Case {
        std::string text;
        PinError::Kind kind;
    };
    // NotSha256 needs a hash name before an '=', and the name is judged ahead of the digits:
    // "SHA-384=" is followed by 32 well-formed bytes and is still refused for its name. Digit
    // counts just off 64, here 62, 65 and 66, give NotHex.
    const Case cases[] = {
        {std::string(kHex.substr(0, 62)), PinError::Kind::NotHex},
        {std::string(kHex) + "00", PinError::Kind::NotHex},
        {std::string(kHex) + "0", PinError::Kind::NotHex},
        {colons + " x", PinError::Kind::NotHex},
        {colons + ";", PinError::Kind::NotHex},
        {"", PinError::Kind::NotHex},
        {"sha256=" + std::string(kHex.substr(0, 62)) + "zz", PinError::Kind::NotHex},
        {"SHA256 Fingerprint=12:34", PinError::Kind::NotHex},  // a SHA-256 form, only short
        {"sha-256=" + colons + ":00", PinError::Kind::NotHex},
        {"sha512 " + colons, PinError::Kind::NotHex},  // no '=': not told as a hash name
        {"sha1=" + sha1, PinError::Kind::NotSha256},
        {"SHA1 Fingerprint=" + sha1, PinError::Kind::NotSha256},
        {"md5=00:11", PinError::Kind::NotSha256},
        {"SHA-384=" + colons, PinError::Kind::NotSha256},
        {"sha_512 = ab", PinError::Kind::NotSha256},
        {"sha1.5=ab", PinError::Kind::NotHex},  // not letters and digits
        {"x=ab", PinError::Kind::NotHex},
        {"\xa0" + colons, PinError::Kind::NotHex},  // a lone continuation byte is not U+00A0
        {colons + "\xe3\x80", PinError::Kind::NotHex},  // half of U+3000 is no space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto pin = pin::parse(c.text);
        ASSERT_FALSE(pin);
        EXPECT_EQ(pin.error().kind, c.kind);
    }
    EXPECT_EQ(PinError{PinError::Kind::NotHex}.message(),
              "a certificate pin is 32 bytes of hexadecimal, colons between them or not");
    EXPECT_EQ(PinError{PinError::Kind::NotSha256}.message(), "a certificate pin is a SHA-256 fingerprint");
}

TEST(CertificatePinTest, TimeValues) {
    struct Case {
        std::uint8_t tag;
        std::string_view text;
        std::optional<std::int64_t> seconds;  // from `date -u -d ... +%s`
    };
    // Two-digit years split at 50: 49 is 2049, while 50 is 1950, which lies before 1970 and so
    // gives no value. 19691231235959Z would be -1 and gives none either. 31 February 2023 comes
    // out as 3 March, but month 13, day 0, day 32, hour 24 and minute 60 are refused.
    const Case cases[] = {
        {23, "491231235959Z", 2524607999},
        {23, "991231235959Z", 946684799},
        {23, "700101000000Z", 0},
        {23, "500101000000Z", std::nullopt},  // 1950
        {24, "19700101000000Z", 0},
        {24, "19691231235959Z", std::nullopt},
        {24, "20000229120000Z", 951825600},
        {24, "20230231000000Z", 1677801600},  // 31 February runs into March
        {24, "20230101000061Z", 1672531260},  // seconds above 60 count as 60
        {24, "20230101000099Z", 1672531260},
        {24, "99991231235959Z", 253402300799},
        {24, "20231301000000Z", std::nullopt},
        {24, "20230132000000Z", std::nullopt},
        {24, "20230100000000Z", std::nullopt},
        {24, "20230101240000Z", std::nullopt},
        {24, "20230101006000Z", std::nullopt},
        {24, "20230101000000.5Z", std::nullopt},
        {24, "20230101000000+0100", std::nullopt},
        {24, "202301010000Z", std::nullopt},
        {24, "2023010100000aZ", std::nullopt},
        {23, "20230101000000Z", std::nullopt},  // a GeneralizedTime under the UTCTime tag
        {24, "491231235959Z", std::nullopt},
        {23, "491231235959z", std::nullopt},
        {12, "491231235959Z", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pin::read_time(c.tag, c.text), c.seconds);
    }
}

// DER with the length in the shortest form, or in `long_bytes` bytes.
std::vector<std::uint8_t> der(std::uint8_t tag, const std::vector<std::uint8_t>& contents, int long_bytes = 0) {
    std::vector<std::uint8_t> out = {tag};
    const std::size_t n = contents.size();
    if (long_bytes == 0 && n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        // Contents of 300 bytes need two length bytes and give 0x82 0x01 0x2C: top bit plus count,
        // then the length with its highest byte first. A larger long_bytes pads with zeros, as in
        // 0x84 0x00 0x00 0x01 0x2C.
        if (long_bytes == 0) long_bytes = n < 0x100 ? 1 : n < 0x10000 ? 2 : 3;
        out.push_back(static_cast<std::uint8_t>(0x80 | long_bytes));
        for (int i = long_bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<std::uint8_t> text(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// Test rows fill these by position, as in {true, 4}, so the field order matters. The default
// validity holds one time under each tag, 23 and 24, so an unchanged certificate covers both.
struct CertParts {
    bool version = true;
    int long_bytes = 0;  // length form of the outer and the tbsCertificate sequences
    std::vector<std::uint8_t> validity = der(0x30, cat({der(23, text("240101000000Z")), der(24, text("20341231235959Z"))}));
};

// Works from the inside out, since a DER length can be written only once its contents are
// finished. The issuer doubles as the subject, and key and signature are filler, so reading the
// dates must not depend on them.
std::vector<std::uint8_t> certificate(const CertParts& p) {
    const auto issuer = der(0x30, der(0x31, der(0x30, cat({der(0x06, {0x55, 0x04, 0x03}), der(0x0C, text("pbx"))}))));
    std::vector<std::uint8_t> tbs;
    // The version is an optional first element in its own 0xA0 wrapper. Without it, each later
    // element moves up one place, and the dates must still be found.
    if (p.version) tbs = der(0xA0, der(0x02, {0x02}));
    tbs = cat({tbs, der(0x02, {0x01, 0x02, 0x03}), der(0x30, der(0x06, {0x2A, 0x86, 0x48})), issuer, p.validity,
               issuer, der(0x30, std::vector<std::uint8_t>(300, 0x55))});
    return der(0x30, cat({der(0x30, tbs, p.long_bytes), der(0x30, der(0x06, {0x2A})), der(0x03, {0x00, 0x01})}),
               p.long_bytes);
}

CertificatePin pin_of(const std::vector<std::uint8_t>& bytes) { return CertificatePin{digest::sha256(bytes)}; }

TEST(CertificatePinTest, ValidityWalk) {
    constexpr std::int64_t kNotBefore = 1704067200;  // 2024-01-01
    constexpr std::int64_t kNotAfter = 2051222399;   // 2034-12-31 23:59:59
    const pin::Validity dates{kNotBefore, kNotAfter};
    struct Case {
        std::string_view name;
        CertParts parts;
        std::optional<pin::Validity> expected;
    };
    // In the last row the sequence claims 0x10, or 16 bytes. The first time takes 15 of them (tag,
    // length, 13 characters), which leaves the second a single byte inside the sequence, although
    // the rest of it does follow in the buffer.
    const Case cases[] = {
        {"with a version", {}, dates},
        {"without a version", {false}, dates},
        {"long-form lengths of four bytes", {true, 4}, dates},
        {"one time only", {true, 0, der(0x30, der(23, text("240101000000Z")))}, std::nullopt},
        {"validity not a sequence", {true, 0, der(0x31, cat({der(23, text("240101000000Z")), der(23, text("240101000000Z"))}))},
         std::nullopt},
        {"an unreadable time", {true, 0, der(0x30, cat({der(23, text("500101000000Z")), der(23, text("490101000000Z"))}))},
         std::nullopt},
        {"a time running past its sequence",
         {true, 0, cat({std::vector<std::uint8_t>{0x30, 0x10}, der(23, text("240101000000Z")), der(23, text("340101000000Z"))})},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pin::read_validity(certificate(c.parts)), c.expected);
    }

    auto good = certificate({});
    // Proves the unchanged bytes readable, so the refusals below come from the change made to each
    // copy.
    EXPECT_EQ(pin::read_validity(good), dates);
    auto indefinite = good;
    // Index 1 is the first length byte of the outer sequence; 0x80 there announces an indefinite
    // length.
    indefinite[1] = 0x80;
    EXPECT_EQ(pin::read_validity(indefinite), std::nullopt);
    auto five = certificate({true, 4});
    five[1] = 0x85;
    EXPECT_EQ(pin::read_validity(five), std::nullopt);
    auto high_tag = good;
    high_tag[0] = 0x3F;  // a multi-byte tag where the certificate's SEQUENCE stands
    EXPECT_EQ(pin::read_validity(high_tag), std::nullopt);
    auto cut = good;
    // The dates are still intact; the outer length now claims one byte more than the buffer holds.
    cut.resize(cut.size() - 1);
    EXPECT_EQ(pin::read_validity(cut), std::nullopt);
    // The issuer fills bytes 25 to 40, so even the longest prefix, 39 bytes, ends before the
    // validity starts. The first one is an empty view.
    for (std::size_t n = 0; n < 40; ++n) {
        EXPECT_EQ(pin::read_validity(ByteView(good.data(), n)), std::nullopt) << n;
    }
}

TEST(CertificatePinTest, CheckReportsMatchAndDates) {
    constexpr std::int64_t kNotBefore = 1704067200;
    constexpr std::int64_t kNotAfter = 2051222399;
    const auto cert = certificate({});
    const auto pin = pin_of(cert);
    EXPECT_TRUE(pin::matches(pin, cert));

    // Both dates are inclusive: at exactly kNotBefore or kNotAfter neither flag is set. One second
    // after the end sets the fourth field, one second before the start the fifth.
    EXPECT_EQ(pin::check_certificate(pin, cert, kNotBefore),
              (CertificateCheck{true, kNotBefore, kNotAfter, false, false}));
    EXPECT_EQ(pin::check_certificate(pin, cert, kNotAfter),
              (CertificateCheck{true, kNotBefore, kNotAfter, false, false}));
    EXPECT_EQ(pin::check_certificate(pin, cert, kNotAfter + 1),
              (CertificateCheck{true, kNotBefore, kNotAfter, true, false}));
    EXPECT_EQ(pin::check_certificate(pin, cert, kNotBefore - 1),
              (CertificateCheck{true, kNotBefore, kNotAfter, false, true}));

    // One bit off anywhere in the pin, first byte or last: a mismatch, no dates.
    for (const std::size_t at : {std::size_t{0}, std::size_t{31}}) {
        CertificatePin other = pin;
        // Flips the lowest bit, so a comparison that skipped either end of the 32 bytes would be
        // noticed.
        other.bytes[at] ^= 0x01;
        EXPECT_FALSE(pin::matches(other, cert));
        // A mismatch gives the default result even though this certificate's dates are readable.
        EXPECT_EQ(pin::check_certificate(other, cert, kNotBefore), CertificateCheck{});
    }
    // A pinned blob that is no certificate still matches, without dates.
    const std::vector<std::uint8_t> blob = {1, 2, 3};
    // Without dates neither flag is set, so two false flags alone do not mean that a certificate
    // is current; the dates have to be present as well.
    EXPECT_EQ(pin::check_certificate(pin_of(blob), blob, 0), (CertificateCheck{true, std::nullopt, std::nullopt, false, false}));
}

}  // namespace
}  // namespace brenvo::sdp
