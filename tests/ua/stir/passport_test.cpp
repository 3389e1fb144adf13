/*
 * Tests the verifying side from the Identity field's text to a decoded Passport, with the date and
 * freshness checks that go with it. decode_passport() splits the field, checks header, claims and
 * signature format, and rebuilds a compact form from claims given by the caller. It does not
 * verify the signature against a key, which is why most cases get by with a made-up one. Freshness
 * is a separate step on the decoded Passport and takes the present time as an argument, so no test
 * depends on the clock.
 */
#include "ua/stir/passport.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/hex.h"
#include "core/message/parser.h"
#include "ua/stir/signer.h"
#include "stir_fixture.h"

namespace brenvo::stir {
namespace {

using namespace stir_testing;

// Has to equal the x5u in the test headers byte for byte, otherwise decoding stops with
// X5uDisagrees before the fault under test is reached.
constexpr std::string_view kInfo = "https://cert.example.org/passport.pem";

std::string b64(std::string_view json) { return base64url_encode(as_bytes(json)); }

// A valid-looking signature (r = s = 1) in base64url.
std::string one_one_signature() {
    // An ES256 signature is r and then s, each 32 bytes with the highest byte first, so the low
    // bytes sit at 31 and 63. The value 1 is the smallest in the permitted range, which lets the
    // signature pass the range check without any key.
    std::array<std::uint8_t, 64> rs{};
    rs[31] = 1;
    rs[63] = 1;
    return base64url_encode(rs);
}

constexpr std::string_view kHeader = R"({"alg":"ES256","ppt":"shaken","typ":"passport","x5u":"https://cert.example.org/passport.pem"})";
constexpr std::string_view kClaims =
    R"({"attest":"A","dest":{"tn":["12155551213"]},"iat":1443208345,"orig":{"tn":"12155551212"},"origid":"123e4567-e89b-12d3-a456-426655440000"})";

// Joins the encoded parts and a matching info into a full field. The params are appended as given,
// so they must bring their own leading semicolon.
std::string field(std::string_view header, std::string_view claims, std::string_view params = "") {
    return b64(header) + "." + b64(claims) + "." + one_one_signature() + ";info=<" + std::string(kInfo) + ">" +
           std::string(params);
}

// A null rebuild means there are no claims to restore a compact form from, and such a field then
// ends in CompactWithoutClaims. Full forms do not need it.
Result<Passport, StirError> decode(const std::string& value, const PassportClaims* rebuild = nullptr) {
    return decode_passport(value, kFetchableSchemes, 60, false, rebuild);
}

StirError malformed(MalformedIdentity m) { return StirError::of(m); }

TEST(StirPassportDecode, ReadsAFullShakenPassport) {
    const auto p = decode(field(kHeader, kClaims, ";alg=ES256;ppt=shaken"));
    ASSERT_TRUE(p.has_value()) << p.error().debug();
    EXPECT_TRUE(p->shaken);
    EXPECT_EQ(p->iat, 1443208345u);
    EXPECT_EQ(p->orig, "12155551212");
    EXPECT_EQ(p->dest.tn, std::vector<std::string>{"12155551213"});
    EXPECT_EQ(p->attestation, Attestation::A);
    EXPECT_EQ(origid_text(*p->origid), "123e4567-e89b-12d3-a456-426655440000");
    // The signature covers the two encoded parts and the dot between them, so signing_input has to
    // match the field's text exactly, not merely the same JSON.
    EXPECT_EQ(p->signing_input, b64(kHeader) + "." + b64(kClaims));
    EXPECT_EQ(p->info, kInfo);
}

TEST(StirPassportDecode, HeaderAndFieldRefusals) {
    const std::string h_no_typ = R"({"alg":"ES256","ppt":"shaken","x5u":"https://cert.example.org/passport.pem"})";
    const std::string h_rsa = R"({"alg":"RS256","typ":"passport"})";
    // Even an empty crit list is refused.
    const std::string h_crit = R"({"alg":"ES256","typ":"passport","crit":[]})";
    const std::string h_div = R"({"alg":"ES256","typ":"passport","ppt":"div","x5u":"https://cert.example.org/passport.pem"})";
    const std::string h_shaken_no_x5u = R"({"alg":"ES256","typ":"passport","ppt":"shaken"})";
    const std::string h_plain = R"({"alg":"ES256","typ":"passport"})";
    // Only the case of the host differs. A URI comparison would call the two equal, but x5u and
    // info are compared byte for byte.
    const std::string h_x5u_case = R"({"alg":"ES256","typ":"passport","x5u":"https://CERT.example.org/passport.pem"})";
    // No attest and no origid, which is enough as long as the header does not name shaken.
    const std::string plain_claims = R"({"dest":{"uri":["sip:bob@example.com"]},"iat":1,"orig":{"tn":"1"}})";
    struct Case {
        const char* what;
        std::string value;
        StirError error;
    };
    // "e31" has only valid characters, but three of them carry 18 bits for two bytes, and the two
    // left over must be zero. "1" stands for 53, binary 110101, and leaves 01. A signature of 63
    // or 65 bytes is a format fault, while 64 bytes with r or s out of range count as
    // BadSignature: zero is too small, and the last signature case has r = 1 and s equal to the
    // order of the P-256 group, one above the largest permitted value.
    const Case cases[] = {
        {"no typ", field(h_no_typ, kClaims), malformed(MalformedIdentity::Header)},
        {"RSA alg", field(h_rsa, plain_claims), StirError::of(StirError::Kind::UnsupportedAlgorithm)},
        {"field alg differs", field(kHeader, kClaims, ";alg=RS256"), malformed(MalformedIdentity::AlgDisagrees)},
        {"crit", field(h_crit, plain_claims), malformed(MalformedIdentity::CriticalHeader)},
        {"ppt div", field(h_div, kClaims), StirError::of(StirError::Kind::UnsupportedPpt)},
        {"field ppt div", field(kHeader, kClaims, ";ppt=div"), StirError::of(StirError::Kind::UnsupportedPpt)},
        {"shaken without x5u", field(h_shaken_no_x5u, kClaims), malformed(MalformedIdentity::Header)},
        {"field ppt, header none", field(h_plain, plain_claims, ";ppt=shaken"), malformed(MalformedIdentity::PptDisagrees)},
        {"x5u differs in case", field(h_x5u_case, plain_claims), StirError::of(BadIdentityInfo::X5uDisagrees)},
        {"http info", b64(kHeader) + "." + b64(kClaims) + "." + one_one_signature() + ";info=<http://a.example/c>",
         StirError::of(BadIdentityInfo::SchemeNotFetched)},
        {"padded base64url", b64(kHeader) + "=." + b64(kClaims) + "." + one_one_signature() + ";info=<https://a/>",
         malformed(MalformedIdentity::Syntax)},
        {"non-canonical base64url", "e31." + b64(kClaims) + "." + one_one_signature() + ";info=<https://a/>",
         malformed(MalformedIdentity::NotBase64url)},
        {"header not an object", field("[1]", kClaims), malformed(MalformedIdentity::NotJsonObject)},
        {"signature of 63 bytes",
         b64(kHeader) + "." + b64(kClaims) + "." + base64url_encode(Bytes(63, 1)) + ";info=<" + std::string(kInfo) + ">",
         malformed(MalformedIdentity::NotEs256Signature)},
        {"signature of 65 bytes",
         b64(kHeader) + "." + b64(kClaims) + "." + base64url_encode(Bytes(65, 1)) + ";info=<" + std::string(kInfo) + ">",
         malformed(MalformedIdentity::NotEs256Signature)},
        {"zero signature",
         b64(kHeader) + "." + b64(kClaims) + "." + base64url_encode(Bytes(64, 0)) + ";info=<" + std::string(kInfo) + ">",
         StirError::of(StirError::Kind::BadSignature)},
        {"s at the order",
         b64(kHeader) + "." + b64(kClaims) + "." +
             base64url_encode(cat({Bytes(31, 0), {1}, *hex_decode("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551")})) +
             ";info=<" + std::string(kInfo) + ">",
         StirError::of(StirError::Kind::BadSignature)},
        {"compact without claims", ".." + one_one_signature() + ";info=<" + std::string(kInfo) + ">",
         malformed(MalformedIdentity::CompactWithoutClaims)},
    };
    // Order matters in two cases. A field ppt of div against a shaken header gives UnsupportedPpt,
    // not PptDisagrees, so support is checked before agreement. For alg it is the other way round:
    // RS256 in the field against ES256 in the header is reported as AlgDisagrees.
    for (const auto& c : cases) {
        const auto p = decode(c.value);
        ASSERT_FALSE(p.has_value()) << c.what;
        EXPECT_EQ(p.error(), c.error) << c.what << " gave " << p.error().debug();
    }
    // A non-SHAKEN header without x5u is accepted: only info names the certificate.
    EXPECT_TRUE(decode(field(h_plain, plain_claims)).has_value());
    // The scheme is compared without case.
    EXPECT_TRUE(decode(b64(h_plain) + "." + b64(plain_claims) + "." + one_one_signature() + ";info=<HTTPS://a.example/c>").has_value());
}

TEST(StirPassportClaims, ClaimRefusals) {
    struct Case {
        std::string_view claims;
        bool shaken;
        bool ok;
    };
    // iat must be plain digits that fit 64 bits: 2^64 - 1 passes and one more is refused instead
    // of wrapping to 0. dest needs at least one entry, but the text of a URI in it is not checked,
    // and unknown claims such as rcd are ignored. The shaken flag decides about the rest: attest D
    // with a broken origid passes without it, and with it attest must be a known level and origid
    // must have its dashes, in either case of hex digits.
    const Case cases[] = {
        {R"({"iat":1e5,"orig":{"tn":"1"},"dest":{"tn":["2"]}})", false, false},
        {R"({"iat":-1,"orig":{"tn":"1"},"dest":{"tn":["2"]}})", false, false},
        {R"({"iat":"1","orig":{"tn":"1"},"dest":{"tn":["2"]}})", false, false},
        {R"({"iat":18446744073709551616,"orig":{"tn":"1"},"dest":{"tn":["2"]}})", false, false},
        {R"({"iat":18446744073709551615,"orig":{"tn":"1"},"dest":{"tn":["2"]}})", false, true},
        {R"({"iat":1,"orig":{"tn":"+1"},"dest":{"tn":["2"]}})", false, false},
        {R"({"iat":1,"orig":"1","dest":{"tn":["2"]}})", false, false},
        {R"({"iat":1,"orig":{"tn":"1"},"dest":{}})", false, false},
        {R"({"iat":1,"orig":{"tn":"1"},"dest":{"tn":"2"}})", false, false},
        {R"({"iat":1,"orig":{"tn":"1"},"dest":{"uri":[1]}})", false, false},
        {R"({"iat":1,"orig":{"tn":"1"},"dest":{"uri":["anything"]},"rcd":{"nam":"x"}})", false, true},
        {R"({"iat":1,"orig":{"tn":"1"},"dest":{"tn":["2"]},"attest":"D","origid":"123e4567-e89b-12d3-a456-426655440000"})", true, false},
        {R"({"iat":1,"orig":{"tn":"1"},"dest":{"tn":["2"]},"attest":"A","origid":"123e4567e89b12d3a456426655440000"})", true, false},
        {R"({"iat":1,"orig":{"tn":"1"},"dest":{"tn":["2"]},"attest":"D","origid":"x"})", false, true},
        {R"({"iat":1,"orig":{"tn":"1"},"dest":{"tn":["2"]},"attest":"B","origid":"123E4567-E89B-12D3-A456-426655440000"})", true, true},
    };
    for (const auto& c : cases) {
        const auto r = read_claims(c.claims, c.shaken);
        EXPECT_EQ(r.has_value(), c.ok) << c.claims;
        // A wrong outcome has already been reported by the line before. The second condition
        // avoids asking a successful result for its error.
        if (!c.ok && !r) { EXPECT_EQ(r.error(), malformed(MalformedIdentity::Claims)) << c.claims; }
    }
    // Without shaken an unknown attest is no error, but it is not passed on either: the
    // attestation stays empty.
    EXPECT_FALSE(read_claims(R"({"iat":1,"orig":{"tn":"1"},"dest":{"tn":["2"]},"attest":"D"})", false)->attestation);
    EXPECT_EQ(read_claims("[]", false).error(), malformed(MalformedIdentity::NotJsonObject));
}

TEST(StirPassportDecode, CompactFormIsRebuiltFromTheRequest) {
    // Sign the full form, then send only the signature: the verifier rebuilds
    // the same bytes from the request's claims.
    PassportClaims claims;
    // No attestation or origid is set, so the signer produces a plain PASSporT, and that is also
    // all a request can supply for the rebuild.
    claims.orig = "12155551212";
    claims.dest = passport::dest_for_number("12155551213");
    claims.iat = 1443208345;
    const auto signer = signer::create(test_scalar(0x22), kInfo).value();
    const auto parts = passport::sign(*signer, claims).value();
    // The info has to be the address the signer was created with. A compact field carries no
    // header, so the x5u can only be rebuilt from info, and another address would give other bytes
    // to verify.
    const std::string compact = ".." + parts.signature + ";info=<" + std::string(kInfo) + ">";
    const auto p = decode(compact, &claims);
    ASSERT_TRUE(p.has_value()) << p.error().debug();
    EXPECT_EQ(p->signing_input, parts.header + "." + parts.claims);
    EXPECT_FALSE(p->shaken);
    // A shaken PASSporT needs attest and origid, which these claims lack, so it cannot be rebuilt.
    // The alg case gives UnsupportedAlgorithm rather than AlgDisagrees, as there is no header to
    // disagree with.
    EXPECT_EQ(decode(compact + ";ppt=shaken", &claims).error(), malformed(MalformedIdentity::CompactWithoutClaims));
    EXPECT_EQ(decode(compact + ";alg=ES384", &claims).error(), StirError::of(StirError::Kind::UnsupportedAlgorithm));
    // Rebuilt claims obey the same rule as received ones: a dest without number or URI is refused.
    PassportClaims nowhere = claims;
    nowhere.dest = {};
    EXPECT_EQ(decode(compact, &nowhere).error(), malformed(MalformedIdentity::Claims));
}

TEST(StirDate, WrittenDatesNameTheDayAndReadBack) {
    struct Case {
        std::uint64_t seconds;
        const char* text;
    };
    // date -u -d @N '+%a, %d %b %Y %H:%M:%S GMT'
    const Case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {1289690940, "Sat, 13 Nov 2010 23:29:00 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  {951868799, "Tue, 29 Feb 2000 23:59:59 GMT"},
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"}, {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(date_value(c.seconds), c.text) << c.seconds;
        EXPECT_EQ(read_date_value(date_value(c.seconds)), c.seconds) << c.seconds;
    }
}

TEST(StirDate, Rfc3261ExampleAndDeviations) {
    // date -u -d 'Sat, 13 Nov 2010 23:29:00 GMT' +%s
    EXPECT_EQ(read_date_value("Sat, 13 Nov 2010 23:29:00 GMT"), 1289690940u);
    EXPECT_EQ(read_date_value("  Thu, 01 Jan 1970 00:00:00 GMT\t"), 0u);
    // The weekday is neither checked against the date nor required to be a real name. A day past
    // the end of its month rolls over: February 2024 has 29 days, so the 31st is 2 March.
    EXPECT_EQ(read_date_value("Xxx, 31 Feb 2024 00:00:00 GMT"), read_date_value("Sat, 02 Mar 2024 00:00:00 GMT"));
    // Second 60 is accepted for leap seconds and counts as the first second of the next minute; 61
    // is refused in the list below.
    EXPECT_EQ(read_date_value("Sat, 13 Nov 2010 23:29:60 GMT"), 1289690940u + 60);
    // Apart from blanks at the ends the layout is fixed: single spaces, two-digit day, four-digit
    // year, seconds present, exact case for month and GMT. A time before 1970 is refused because
    // the result is unsigned.
    for (const char* bad : {"Sat, 13 Nov 2010 23:29:00 gmt", "Sat, 13 nov 2010 23:29:00 GMT", "Sat,  13 Nov 2010 23:29:00 GMT",
                            "Sat, 13 Nov 2010 23:29:00 GMT x", "Sat, 3 Nov 2010 23:29:00 GMT", "Sat, 13 Nov 2010 24:00:00 GMT",
                            "Sat, 13 Nov 2010 23:60:00 GMT", "Sat, 13 Nov 2010 23:29:61 GMT", "Wed, 31 Dec 1969 23:59:59 GMT",
                            "13 Nov 2010 23:29:00 GMT", "Sat, 00 Nov 2010 23:29:00 GMT", "Sat, 13 Nov 10 23:29:00 GMT",
                            "Sat, 13 Nov 2010 23:29 GMT", "\xFF" "Sat, 13 Nov 2010 23:29:00 GMT"}) {
        EXPECT_FALSE(read_date_value(bad).has_value()) << bad;
    }
    // Takes the same date through a whole request, so read_date() has to find the field among
    // others before it reads the value.
    std::string text = "INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP a.example;branch=z9hG4bK1\r\n"
                       "Date: Sat, 13 Nov 2010 23:29:00 GMT\r\nContent-Length: 0\r\n\r\n";
    std::vector<message::HeaderSpan> spans;
    const auto msg = message::parse(as_bytes(text), spans);
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(read_date(*msg), 1289690940u);
}

TEST(StirFreshness, EachWindowInclusiveAndInOrder) {
    // Only the fields that check_freshness() is tested on are set; no decoding is involved.
    Passport p;
    p.freshness_seconds = 60;
    const std::uint64_t now = 10000;
    struct Case {
        std::uint64_t iat;
        std::optional<std::uint64_t> date;
        std::optional<StaleKind> stale;
    };
    // The checks run as iat against now, Date against now, then iat against Date, and the first
    // failure is reported, so the last case fails all three and gives IatNow. With iat at now - 60
    // and Date at now + 60 each is within 60 of now, yet they are 120 apart and give IatDate.
    // Without a Date only the first check applies.
    const Case cases[] = {
        {now - 60, std::nullopt, std::nullopt},
        {now - 61, std::nullopt, StaleKind::IatNow},
        {now + 60, std::nullopt, std::nullopt},
        {now + 61, std::nullopt, StaleKind::IatNow},
        {now, now - 61, StaleKind::DateNow},
        {now, now + 61, StaleKind::DateNow},
        {now - 60, now + 60, StaleKind::IatDate},
        {now - 30, now + 30, std::nullopt},
        {now - 61, now + 61, StaleKind::IatNow},
    };
    for (const auto& c : cases) {
        p.iat = c.iat;
        p.date = c.date;
        const auto r = check_freshness(p, now);
        ASSERT_EQ(r.has_value(), !c.stale.has_value()) << c.iat;
        if (c.stale) {
            EXPECT_EQ(r.error().stale, *c.stale);
            EXPECT_EQ(r.error().iat, c.iat);
        }
    }
    // Unsigned 0 - (2^64 - 1) wraps to 1, which would pass as one second old. The larger value
    // must therefore be found before subtracting.
    p.iat = UINT64_MAX;
    p.date.reset();
    EXPECT_FALSE(check_freshness(p, 0).has_value());  // no wrap in the differences
}

TEST(StirOrigid, ThirtySixCharactersWithDashes) {
    EXPECT_TRUE(read_origid("123e4567-e89b-12d3-a456-426655440000").has_value());
    EXPECT_TRUE(read_origid("ABCDEF00-0000-0000-0000-000000000000").has_value());
    // In turn: no dashes, a character that is not hex, a wrong separator in a dash position, and
    // one digit too many. Hex digits themselves may be of either case.
    for (const char* bad : {"123e4567e89b12d3a456426655440000", "123e4567-e89b-12d3-a456-42665544000g",
                            "123e4567-e89b-12d3-a456_426655440000", "123e4567-e89b-12d3-a456-4266554400000"}) {
        EXPECT_FALSE(read_origid(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace brenvo::stir
