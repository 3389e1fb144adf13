/*
 * Tests the strict JSON reader, the canonical writer and the PASSporT objects built on them. Text
 * goes through json::read() into a value tree, and json::write_canonical() turns a tree back into
 * bytes with sorted members and no whitespace. Those bytes are what gets signed, so the tests
 * compare whole strings rather than parsed values. The passport functions build such trees from
 * claims, and the last test covers the check on lists of telephone numbers.
 */
#include "ua/stir/json.h"

#include <gtest/gtest.h>

namespace brenvo::stir {
namespace {

// Reads and rewrites in one step. A failed read is recorded with EXPECT because the fatal ASSERT
// macros need a function that returns void; the "if" then avoids dereferencing an empty result,
// and the empty string returned makes the caller's comparison fail too.
std::string canonical_of(std::string_view text) {
    auto v = json::read(text);
    EXPECT_TRUE(v.has_value()) << text;
    std::string out;
    if (v) json::write_canonical(*v, out);
    return out;
}

TEST(StirJsonReader, AcceptsAndRefusesByTheGrammar) {
    struct Case {
        std::string_view text;
        bool ok;
    };
    // Beyond the plain grammar, the reader refuses an object with a repeated name, compared with
    // case, so "a" and "A" may stand together. A high surrogate escape must be followed at once by
    // a low one, and a low one may not stand alone. A raw tab inside a string is refused although
    // it is whitespace between tokens.
    const Case cases[] = {
        {" \t\r\n{} \n", true},
        {"{}x", false},
        {"", false},
        {" ", false},
        {"{\"a\":1,\"a\":2}", false},
        {"{\"a\":1,\"A\":2}", true},
        {"[1,]", false},
        {"{\"a\":1,}", false},
        {"{a:1}", false},
        {"{\"a\" 1}", false},
        {"[]", true},
        {"\f{}", false},  // form feed is no JSON whitespace
        {"-0", true},
        {"0.5", true},
        {"1E+5", true},
        {"-12.30e-0", true},
        {"01", false},
        {"1.", false},
        {".5", false},
        {"-", false},
        {"1e", false},
        {"+1", false},
        {"True", false},
        {"[true,false,null]", true},
        {"\"\\ud83d\\ude00\"", true},
        {"\"\\udc00\"", false},
        {"\"\\ud83dx\"", false},
        {"\"\\ud83d\\u0041\"", false},
        {"\"\\x\"", false},
        {"\"a\tb\"", false},
        {"\"\xC3\x28\"", false},  // not UTF-8, every byte above 0x1F
        {"\"\\u00\"", false},
        {"\"abc", false},
    };
    for (const auto& c : cases) { EXPECT_EQ(json::read(c.text).has_value(), c.ok) << c.text; }
}

TEST(StirJsonReader, NestsSixteenDeepAndNoFurther) {
    // Builds n open brackets followed by n closing ones, so n is the nesting depth. The number
    // inside sixteen arrays below shows that a scalar adds no level of its own.
    const auto nested = [](int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); };
    EXPECT_TRUE(json::read(nested(16)).has_value());
    EXPECT_FALSE(json::read(nested(17)).has_value());
    EXPECT_TRUE(json::read(std::string(16, '[') + "1" + std::string(16, ']')).has_value());
}

TEST(StirJsonReader, UnescapesStrings) {
    // The surrogates D83D and DE00 join into one code point, 0x10000 + 0x3D * 0x400 + 0x200 =
    // U+1F600, which takes four bytes in UTF-8. Decoding them one by one would give two invalid
    // sequences.
    const auto v = json::read("[\"\\ud83d\\ude00\",\"\\u00E9\",\"\\u00e9\",\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"]");
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->elements.size(), 4u);
    EXPECT_EQ(v->elements[0].text, "\xF0\x9F\x98\x80");
    EXPECT_EQ(v->elements[1].text, "\xC3\xA9");
    EXPECT_EQ(v->elements[2].text, "\xC3\xA9");
    EXPECT_EQ(v->elements[3].text, "/\b\f\n\r\t\"\\");
}

TEST(StirJsonWriter, SortsEveryObjectAndKeepsNumbersAsRead) {
    EXPECT_EQ(canonical_of("{ \"b\": 1, \"a\": {\"d\": true, \"c\": null} }"), "{\"a\":{\"c\":null,\"d\":true},\"b\":1}");
    EXPECT_EQ(canonical_of("{\"ab\":1,\"a\":2}"), "{\"a\":2,\"ab\":1}");
    // 0xC3 is 195 and "z" is 122, so the accented name sorts last. Compared as signed chars it
    // would be -61 and come first, and the signed bytes would depend on the platform.
    EXPECT_EQ(canonical_of("{\"\xC3\xA9\":1,\"z\":2}"), "{\"z\":2,\"\xC3\xA9\":1}");  // unsigned bytes
    EXPECT_EQ(canonical_of("[-0, 0.5, 1E+5, -12.30e-0, {}, []]"), "[-0,0.5,1E+5,-12.30e-0,{},[]]");
    std::string out;
    json::write_string("\x1F/\xC3\xA9\"\\\b\t\n\f\r\x01", out);
    EXPECT_EQ(out, "\"\\u001f/\xC3\xA9\\\"\\\\\\b\\t\\n\\f\\r\\u0001\"");
    EXPECT_EQ(json::member(*json::read("{\"k\":\"v\"}"), "k")->text, "v");
    // A missing name, matched with case, and a value that is not an object both give nullptr, so
    // one check covers both.
    EXPECT_EQ(json::member(*json::read("{\"k\":\"v\"}"), "K"), nullptr);
    EXPECT_EQ(json::member(*json::read("[\"k\"]"), "k"), nullptr);
}

TEST(StirPassportObjects, HeaderAndClaimsWriteInCanonicalOrder) {
    std::string header;
    json::write_canonical(passport::header_object("https://cert.example.org/passport.cer", true), header);
    EXPECT_EQ(header, "{\"alg\":\"ES256\",\"ppt\":\"shaken\",\"typ\":\"passport\",\"x5u\":\"https://cert.example.org/passport.cer\"}");
    header.clear();
    json::write_canonical(passport::header_object("https://x.example/c", false), header);
    EXPECT_EQ(header, "{\"alg\":\"ES256\",\"typ\":\"passport\",\"x5u\":\"https://x.example/c\"}");

    PassportClaims claims;
    claims.orig = "12155551212";
    // The numbers are given out of order and the URI in mixed case with a parameter, to show that
    // claims_object() sorts the list and canonicalises the URI itself.
    claims.dest.tn = {"12155551214", "12155551213"};
    claims.dest.uri = {"SIP:Bob@Example.com;user=phone"};
    claims.iat = 0;
    claims.attestation = Attestation::A;
    claims.origid = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17, 0x28, 0x39, 0x4A, 0x5B, 0x6C, 0x7D, 0x8E, 0xFF};
    std::string text;
    json::write_canonical(passport::claims_object(claims, true), text);
    EXPECT_EQ(text,
              "{\"attest\":\"A\",\"dest\":{\"tn\":[\"12155551213\",\"12155551214\"],\"uri\":[\"sip:bob@example.com\"]},"
              "\"iat\":0,\"orig\":{\"tn\":\"12155551212\"},\"origid\":\"a0b1c2d3-e4f5-0617-2839-4a5b6c7d8eff\"}");
    text.clear();
    // The flag decides, not the data: attest and origid are left out although the claims still
    // hold both.
    json::write_canonical(passport::claims_object(claims, false), text);
    EXPECT_EQ(text.find("attest"), std::string::npos);
    EXPECT_EQ(text.find("origid"), std::string::npos);
    text.clear();
    // The reverse case. With the flag set but both optionals empty, neither member is written, and
    // a dest without entries becomes {}.
    json::write_canonical(passport::claims_object(PassportClaims{"1", {}, 18446744073709551615ull, {}, {}}, true), text);
    EXPECT_EQ(text, "{\"dest\":{},\"iat\":18446744073709551615,\"orig\":{\"tn\":\"1\"}}");
}

TEST(StirPassportObjects, TelephoneNumberListsAreChecked) {
    EXPECT_TRUE(passport::read_tn_list({"*67#", "123456789012345"}).has_value());
    EXPECT_TRUE(passport::read_tn_list({}).has_value());
    // Each bad entry follows a good "1", so one fault refuses the whole list. The entries must
    // already be canonical: a leading "+" or a hyphen is an error here, not something to strip.
    for (const char* bad : {"", "1234567890123456", "+15550100", "555-0100"}) {
        const auto r = passport::read_tn_list({"1", bad});
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error(), StirError::of(MalformedIdentity::Claims));
    }
}

}  // namespace
}  // namespace brenvo::stir
