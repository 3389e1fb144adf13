/*
 * Checks how the text of an Identity header field is split into its token parts and parameters,
 * which fault is reported when there are several, and how the struct is written back. A value goes
 * through identity::read(), which gives either an IdentityHeader or a single StirError;
 * identity::write() is the inverse and is tested against the reader. The absolute-URI check is
 * tested on its own in the last test.
 */
#include "ua/stir/identity.h"

#include <gtest/gtest.h>

namespace brenvo::stir {
namespace {

// Three non-empty parts joined by dots, the shape of a full form. It has no parameters, so each
// case appends its own.
constexpr std::string_view kFull = "aGVhZA.Y2xhaW1z.c2ln";

StirError malformed(MalformedIdentity m) { return StirError::of(m); }
StirError bad_info(BadIdentityInfo b) { return StirError::of(b); }

TEST(StirIdentityRead, RefusalsComeInTheirOrder) {
    struct Case {
        std::string text;
        StirError error;
    };
    // A correct info parameter, appended to most cases so that the fault under test is the only
    // one and cannot be mistaken for a missing info.
    const std::string info = ";info=<https://cert.example/c.pem>";
    // The table fixes precedence as well as grammar. Two alg parameters without info give
    // DuplicateParameter, not NoInfo, so info is judged only once all parameters have been read.
    // Names match without case, which makes INFO a duplicate of info. An info without a value
    // counts as absent, while one without complete angle brackets, with a relative reference or
    // with a space inside is present but InfoNotAbsolute.
    const Case cases[] = {
        {std::string(kFull) + "=" + info, malformed(MalformedIdentity::Syntax)},
        {"a.b.c.d" + info, malformed(MalformedIdentity::Syntax)},
        {"a.b" + info, malformed(MalformedIdentity::Syntax)},
        {"a..c" + info, malformed(MalformedIdentity::Syntax)},
        {".b.c" + info, malformed(MalformedIdentity::Syntax)},
        {"a.b." + info, malformed(MalformedIdentity::Syntax)},
        {info, malformed(MalformedIdentity::Syntax)},
        {std::string(kFull) + info + ";", malformed(MalformedIdentity::Syntax)},
        {std::string(kFull) + info + "x", malformed(MalformedIdentity::Syntax)},
        {std::string(kFull) + info + ";ppt", malformed(MalformedIdentity::Syntax)},
        {std::string(kFull) + info + ";alg=", malformed(MalformedIdentity::Syntax)},
        {std::string(kFull) + info + ";foo=\"a\x01\"", malformed(MalformedIdentity::Syntax)},
        {std::string(kFull) + info + ";foo=\"a\\\x7F\"", malformed(MalformedIdentity::Syntax)},
        {std::string(kFull) + info + ";foo=\"abc", malformed(MalformedIdentity::Syntax)},
        {std::string(kFull) + info + ";foo=bar baz", malformed(MalformedIdentity::Syntax)},
        {std::string(kFull) + info + ";INFO=<https://b/>", malformed(MalformedIdentity::DuplicateParameter)},
        {std::string(kFull) + ";alg=ES256;Alg=ES256", malformed(MalformedIdentity::DuplicateParameter)},
        // A fault in the parameters wins over the missing info.
        {std::string(kFull) + ";alg=;", malformed(MalformedIdentity::Syntax)},
        {std::string(kFull), bad_info(BadIdentityInfo::NoInfo)},
        {std::string(kFull) + ";info", bad_info(BadIdentityInfo::NoInfo)},
        {std::string(kFull) + ";info=https://a/", bad_info(BadIdentityInfo::InfoNotAbsolute)},
        {std::string(kFull) + ";info=<https://a/", bad_info(BadIdentityInfo::InfoNotAbsolute)},
        {std::string(kFull) + ";info=<cert.pem>", bad_info(BadIdentityInfo::InfoNotAbsolute)},
        {std::string(kFull) + ";info=<https://a/ b>", bad_info(BadIdentityInfo::InfoNotAbsolute)},
    };
    for (const auto& c : cases) {
        const auto r = identity::read(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text << " gave " << r.error().debug();
    }
}

TEST(StirIdentityRead, LengthBoundIsCheckedFirst) {
    std::string value = std::string(kFull) + ";info=<https://cert.example/c>;x=";
    // Pads the value of x until the whole field is exactly kMaxIdentityBytes long. Since 8192
    // bytes are accepted and the 8193 bytes of "longer" are refused, the bound is inclusive.
    value += std::string(kMaxIdentityBytes - value.size(), 'a');
    ASSERT_EQ(value.size(), 8192u);
    EXPECT_TRUE(identity::read(value).has_value());
    const std::string longer = "=" + value;  // a syntax fault too, but the length is first
    EXPECT_EQ(identity::read(longer).error(), malformed(MalformedIdentity::TooLong));
}

TEST(StirIdentityRead, ReadsFormsAndParameters) {
    // Blanks and tabs are allowed around the value, the semicolons and the equals sign. The quoted
    // ppt loses its quotes and its backslash, so "sha\ken" reads as shaken. The unknown parameters
    // x, without a value, and y, with a quoted tab, are accepted and have no effect on the known
    // ones.
    const auto full = identity::read(" \t" + std::string(kFull) +
                                     " ; INFO = <https://cert.example/c.pem> ;Alg=ES256; PPT=\"sha\\ken\";x;y=\"\t\"\t ");
    ASSERT_TRUE(full.has_value()) << full.error().debug();
    EXPECT_FALSE(full->compact);
    EXPECT_EQ(full->header, "aGVhZA");
    EXPECT_EQ(full->claims, "Y2xhaW1z");
    EXPECT_EQ(full->signature, "c2ln");
    EXPECT_EQ(full->info, "https://cert.example/c.pem");
    EXPECT_EQ(full->alg, "ES256");
    EXPECT_EQ(full->ppt, "shaken");

    // Two leading dots mark the compact form. Header and claims may be empty only together: "a..c"
    // and ".b.c" are syntax errors in the refusal table.
    const auto compact = identity::read("..c2ln;info=<https://cert.example/c.pem>");
    ASSERT_TRUE(compact.has_value());
    EXPECT_TRUE(compact->compact);
    EXPECT_TRUE(compact->header.empty());
    EXPECT_EQ(compact->signature, "c2ln");
    EXPECT_FALSE(compact->alg.has_value());
}

TEST(StirIdentityWrite, WritesWithoutWhitespaceAndReadsBack) {
    IdentityHeader h;
    h.header = "aGVhZA";
    h.claims = "Y2xhaW1z";
    h.signature = "c2ln";
    h.info = "https://cert.example/c.pem";
    h.alg = "ES256";
    h.ppt = "shaken";
    std::string text;
    // The expected text fixes the order info, alg, ppt and that simple values go out unquoted.
    // Reading it back must give an equal struct, so a parameter that write() loses fails the round
    // trip.
    identity::write(h, text);
    EXPECT_EQ(text, "aGVhZA.Y2xhaW1z.c2ln;info=<https://cert.example/c.pem>;alg=ES256;ppt=shaken");
    EXPECT_EQ(identity::read(text).value(), h);
}

TEST(StirAbsoluteUri, SchemeAndBytes) {
    struct Case {
        std::string_view text;
        bool ok;
    };
    const Case cases[] = {
        {"urn:x", true},       {"https://a.example/c?x=1#f", true}, {"a+b-c.d:x", true},
        {":x", false},         {"1ab:x", false},                  {"https:", false},
        {"host.example", false}, {"https://a b", false},          {"https://\xC3\xA9", false},
        {"https://a/\"", false}, {"https://a/{", false},           {"https://a/\x7F", false},
        {"ht_tp://a", false},
    };
    for (const auto& c : cases) { EXPECT_EQ(uri::is_absolute(c.text), c.ok) << c.text; }
}

}  // namespace
}  // namespace brenvo::stir
