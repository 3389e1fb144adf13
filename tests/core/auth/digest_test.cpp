/*
 * Checks Digest authentication: reading a challenge, computing the answer, and handling the
 * password on the way. A challenge string is parsed, credentials are made from a user and
 * password, and digest_credentials turns both into a header value, which is compared either with
 * published examples or with a response recomputed from its definition. The last part watches
 * secret buffers as they are released, through a process-wide observer that must be installed and
 * removed around the call under test.
 */
#include "core/auth/digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "auth_test_util.h"
#include "base/ascii.h"
#include "base/hex.h"
#include "core/auth/secret.h"

namespace brenvo::auth {
namespace {

using test::challenge_of;
using test::header_file_value;
using test::param;

// Dereferences the parse result, so callers must pass text that is a valid method.
message::Method method(std::string_view text) { return *message::parse_method(text); }

// Reads the value as a server challenge, not a proxy one. Text the grammar refuses throws, while a
// challenge the Digest reading refuses gives an empty result.
std::optional<DigestChallenge> www(std::string_view value) { return parse_digest_challenge(challenge_of(value), false); }

// The published examples: our answer to the published challenge must carry the
// published values, parameter by parameter.
struct Published {
    const char* challenge_file;
    const char* answer_file;
    // Put before each name looked up in digest-parameters.txt, so rfc2617_s3_5_ finds
    // rfc2617_s3_5_username.
    const char* prefix;
    bool has_algorithm;  // RFC 2617 writes none
};

class PublishedExample : public ::testing::TestWithParam<Published> {};

TEST_P(PublishedExample, AnswerMatchesTheRfc) {
    const auto& p = GetParam();
    // Not const because operator[] is used below; a name missing from the file yields an empty
    // string rather than an error.
    auto v = test::digest_parameters();
    const std::string pre = p.prefix;
    const auto c = www(header_file_value(p.challenge_file));
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->qop_auth);  // "auth, auth-int" offers auth
    const auto creds = password_credentials(1, v[pre + "username"], as_bytes(v[pre + "password"]));
    const auto value = digest_credentials(*c, creds, method(v[pre + "method"]), v[pre + "uri"], 1, v[pre + "cnonce"]);
    ASSERT_TRUE(value);
    const std::string published = header_file_value(p.answer_file);
    // Comparing by parameter ignores order and quoting. A parameter absent on both sides reads as
    // empty twice and so matches, which lets one list serve all the examples.
    for (const char* name : {"username", "realm", "nonce", "uri", "response", "qop", "nc", "cnonce", "opaque"}) {
        EXPECT_EQ(param(*value, name), param(published, name)) << name << " in " << *value;
    }
    // Our answer names the algorithm even when the challenge did not, so this comparison would
    // fail for the example that has none.
    if (p.has_algorithm) {
        EXPECT_EQ(param(*value, "algorithm"), param(published, "algorithm"));
    }
    // Both RFC 7616 rows share one prefix, so the key also depends on the algorithm: md5_ha1 or
    // sha256_ha1. The RFC 2617 row has a single ha1.
    EXPECT_EQ(hash_hex(c->algorithm, as_bytes(v[pre + "username"] + ":" + v[pre + "realm"] + ":" + v[pre + "password"])),
              v[pre + (p.has_algorithm ? (c->algorithm == DigestAlgorithm::Md5 ? "md5_ha1" : "sha256_ha1") : "ha1")]);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc, PublishedExample,
    ::testing::Values(Published{"rfc7616-s3.9.1-www-authenticate-md5.txt", "rfc7616-s3.9.1-authorization-md5.txt",
                                "rfc7616_s3_9_1_", true},
                      Published{"rfc7616-s3.9.1-www-authenticate-sha256.txt",
                                "rfc7616-s3.9.1-authorization-sha256.txt", "rfc7616_s3_9_1_", true},
                      Published{"rfc2617-s3.5-www-authenticate.txt", "rfc2617-s3.5-authorization.txt", "rfc2617_s3_5_",
                                false}));

// RFC 7616 3.9.2 prints values made with truncated SHA-512; SHA-512-256 is
// FIPS 180-4's own function, so the corrected values are the oracle.
TEST(Digest, Rfc7616Sha512_256WithUtf8User) {
    auto v = test::digest_parameters();
    const std::string pre = "rfc7616_s3_9_2_";
    const auto c = www(header_file_value("rfc7616-s3.9.2-www-authenticate-sha512-256.txt"));
    ASSERT_TRUE(c);  // charset and userhash are read past
    EXPECT_EQ(c->algorithm, DigestAlgorithm::Sha512_256);
    // The user name is stored as hex in the data file and is turned back into raw UTF-8 bytes
    // before hashing.
    const auto user_bytes = *hex_decode(v[pre + "username_utf8_hex"]);
    const std::string user(user_bytes.begin(), user_bytes.end());
    EXPECT_EQ(hash_hex(c->algorithm, as_bytes(user + ":" + v[pre + "realm"])), v[pre + "sha512_256_userhash"]);
    const auto creds = password_credentials(1, user, as_bytes(v[pre + "password"]));
    const auto value = digest_credentials(*c, creds, method("GET"), v[pre + "uri"], 1, v[pre + "cnonce"]);
    ASSERT_TRUE(value);
    EXPECT_EQ(param(*value, "response"), v[pre + "sha512_256_response"]);
    // Guards against matching the printed value, which would mean the truncated SHA-512 was used.
    EXPECT_NE(param(*value, "response"), v[pre + "published_response"]);
    EXPECT_EQ(param(*value, "username"), user);  // written as UTF-8 text, not hashed
    EXPECT_EQ(param(*value, "algorithm"), "SHA-512-256");
}

TEST(Digest, ChallengeReadingTable) {
    struct Case {
        const char* value;
        bool accepted;
        // Checked only for accepted rows; refused ones leave it defaulted.
        DigestAlgorithm algorithm;
        bool qop_auth;
        bool stale;
    };
    // SHA-256 and the -sess forms are refused unless qop offers auth, while plain MD5 is accepted
    // without it. The qop list is split at commas, trimmed and matched without regard to case, so
    // " AUTH " counts but authx does not. Only true, in any case, sets stale. A missing realm or
    // nonce, or one that is not valid UTF-8, refuses the challenge.
    const Case cases[] = {
        {R"(Digest realm="r", nonce="n")", true, DigestAlgorithm::Md5, false, false},
        {R"(digest realm="r", nonce="n", algorithm=sha-256, qop="auth")", true, DigestAlgorithm::Sha256, true, false},
        {R"(Digest realm="r", nonce="n", algorithm=SHA-256)", false, {}, false, false},
        {R"(Digest realm="r", nonce="n", algorithm=SHA-256, qop="auth-int")", false, {}, false, false},
        {R"(Digest realm="r", nonce="n", qop=auth-int)", true, DigestAlgorithm::Md5, false, false},
        {R"(Digest realm="r", nonce="n", algorithm=MD5-sess)", false, {}, false, false},
        {R"(Digest realm="r", nonce="n", algorithm="MD5-sess", qop=auth)", true, DigestAlgorithm::Md5Sess, true, false},
        {R"(Digest realm="r", nonce="n", algorithm=SHA-512-256-sess, qop=auth)", true, DigestAlgorithm::Sha512_256Sess,
         true, false},
        {R"(Digest realm="r", nonce="n", qop="auth-int,auth")", true, DigestAlgorithm::Md5, true, false},
        {R"(Digest realm="r", nonce="n", qop=auth)", true, DigestAlgorithm::Md5, true, false},
        {R"(Digest realm="r", nonce="n", qop=" AUTH ")", true, DigestAlgorithm::Md5, true, false},
        {R"(Digest realm="r", nonce="n", qop="auth-int , Auth")", true, DigestAlgorithm::Md5, true, false},
        {R"(Digest realm="r", nonce="n", qop="authx")", true, DigestAlgorithm::Md5, false, false},
        {R"(Digest realm="r", nonce="n", algorithm=SHA-1, qop=auth)", false, {}, false, false},
        {R"(Digest nonce="n")", false, {}, false, false},
        {R"(Digest realm="r")", false, {}, false, false},
        {"Digest realm=\"\xff\", nonce=\"n\"", false, {}, false, false},
        {"Digest realm=\"r\", nonce=\"\xc3\x28\"", false, {}, false, false},
        {R"(Digest realm="r", nonce="n", stale=TRUE)", true, DigestAlgorithm::Md5, false, true},
        {R"(Digest realm="r", nonce="n", stale="true")", true, DigestAlgorithm::Md5, false, true},
        {R"(Digest realm="r", nonce="n", stale=yes)", true, DigestAlgorithm::Md5, false, false},
        {R"(Basic realm="r", nonce="n")", false, {}, false, false},
        {R"(Digests realm="r", nonce="n")", false, {}, false, false},
        {R"(Bearer realm="r", nonce="n")", false, {}, false, false},
    };
    for (const auto& c : cases) {
        const auto got = www(c.value);
        ASSERT_EQ(got.has_value(), c.accepted) << c.value;
        // A refused row has no challenge to inspect, so its remaining columns are not compared.
        if (!got) continue;
        EXPECT_EQ(got->algorithm, c.algorithm) << c.value;
        EXPECT_EQ(got->qop_auth, c.qop_auth) << c.value;
        EXPECT_EQ(got->stale, c.stale) << c.value;
        EXPECT_EQ(*got->realm, "r");
        EXPECT_FALSE(got->proxy);
    }
    const auto p = parse_digest_challenge(challenge_of(R"(Digest realm="a\"b", nonce="n", opaque="o")"), true);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->proxy);
    // The escape is removed on reading, so the realm holds a bare quote.
    EXPECT_EQ(*p->realm, "a\"b");
    ASSERT_TRUE(p->opaque);
    EXPECT_EQ(**p->opaque, "o");
    const auto bad_opaque = www("Digest realm=\"r\", nonce=\"n\", opaque=\"\xff\"");
    ASSERT_TRUE(bad_opaque);
    // An unreadable opaque is dropped and the challenge still stands, unlike an unreadable realm
    // or nonce.
    EXPECT_FALSE(bad_opaque->opaque);
}

TEST(Digest, AlgorithmTokens) {
    // Walks the enum values 0 to 5, where each plain algorithm is followed by its -sess form; the
    // odd values are therefore the session ones. Reordering the enum breaks this test.
    for (std::uint8_t i = 0; i < 6; ++i) {
        const auto a = static_cast<DigestAlgorithm>(i);
        EXPECT_EQ(digest_algorithm_from_token(digest_algorithm_token(a)), a);
        EXPECT_EQ(digest_algorithm_from_token(ascii::to_lower(digest_algorithm_token(a))), a);
        EXPECT_EQ(is_sess(a), i % 2 == 1);
    }
    // A token must match in full: SHA-512 is not taken for SHA-512-256.
    EXPECT_FALSE(digest_algorithm_from_token("SHA-512"));
    EXPECT_FALSE(digest_algorithm_from_token(""));
    EXPECT_EQ(hash_hex(DigestAlgorithm::Md5, {}).size(), 32u);
    // The -sess form hashes with its base algorithm: 32 bytes give 64 hex digits.
    EXPECT_EQ(hash_hex(DigestAlgorithm::Sha256Sess, {}).size(), 64u);
    // FIPS 180-4: SHA-512/256("abc").
    EXPECT_EQ(hash_hex(DigestAlgorithm::Sha512_256, as_bytes(std::string_view("abc"))),
              "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23");
}

// Recomputes a response from its definition with the library's hashes.
std::string h(DigestAlgorithm a, const std::string& s) { return hash_hex(a, as_bytes(s)); }

TEST(Digest, AnswerShapesAndComputation) {
    // The name holds a quote and a backslash to show that escaping applies only to the header
    // text; the hash takes the raw characters.
    const auto creds = password_credentials(7, "al\"i\\ce", as_bytes(std::string_view("pw")));
    const auto reg = method("REGISTER");
    {
        // Without qop the response is H(HA1:nonce:HA2). The count and cnonce passed in are neither
        // hashed nor written.
        const auto c = www(R"(Digest realm="example.com", nonce="abc")");
        const auto v = digest_credentials(*c, creds, reg, "sip:example.com", 1, "cn");
        ASSERT_TRUE(v);
        const std::string ha1 = h(DigestAlgorithm::Md5, "al\"i\\ce:example.com:pw");
        const std::string ha2 = h(DigestAlgorithm::Md5, "REGISTER:sip:example.com");
        EXPECT_EQ(*v, "Digest username=\"al\\\"i\\\\ce\", realm=\"example.com\", nonce=\"abc\", uri=\"sip:example.com\", "
                      "response=\"" + h(DigestAlgorithm::Md5, ha1 + ":abc:" + ha2) + "\", algorithm=MD5");
    }
    {
        const auto c = www(R"(Digest realm="r", nonce="n", algorithm=sha-256, qop=auth, opaque="op")");
        // The count 10 becomes the eight hex digits 0000000a, and the same text goes into the hash
        // and the header.
        const auto v = digest_credentials(*c, creds, method("INVITE"), "sip:bob@b", 10, "cn");
        ASSERT_TRUE(v);
        const auto A = DigestAlgorithm::Sha256;
        const std::string ha1 = h(A, "al\"i\\ce:r:pw");
        const std::string ha2 = h(A, "INVITE:sip:bob@b");
        // The algorithm is written in its canonical spelling although the challenge had it in
        // lower case, and opaque is echoed back.
        EXPECT_EQ(*v, "Digest username=\"al\\\"i\\\\ce\", realm=\"r\", nonce=\"n\", uri=\"sip:bob@b\", response=\"" +
                          h(A, ha1 + ":n:0000000a:cn:auth:" + ha2) +
                          "\", algorithm=SHA-256, qop=auth, nc=0000000a, cnonce=\"cn\", opaque=\"op\"");
    }
    {
        // -sess: HA1 = H(H(A1) ":" nonce ":" cnonce); extension methods keep their text.
        const auto c = www(R"(Digest realm="r", nonce="n", algorithm=MD5-sess, qop=auth)");
        // The largest 32-bit count fills all eight digits, so nc needs no more room.
        const auto v = digest_credentials(*c, creds, method("FOO"), "sip:x", 0xffffffffu, "cn");
        ASSERT_TRUE(v);
        const auto A = DigestAlgorithm::Md5Sess;
        const std::string ha1 = h(A, h(A, "al\"i\\ce:r:pw") + ":n:cn");
        EXPECT_EQ(param(*v, "response"), h(A, ha1 + ":n:ffffffff:cn:auth:" + h(A, "FOO:sip:x")));
        EXPECT_EQ(param(*v, "nc"), "ffffffff");
        EXPECT_EQ(param(*v, "algorithm"), "MD5-sess");
    }
    {
        const auto c = www(R"(Digest realm="r", nonce="n", qop=auth)");
        EXPECT_EQ(param(*digest_credentials(*c, creds, reg, "sip:x", 1, "c"), "nc"), "00000001");
        // An access token cannot answer a Digest challenge: with no password set, no value is
        // produced.
        AuthCredentials token_only;
        token_only.user = share("");
        token_only.access_token = SecretBytes(as_bytes(std::string_view("tok")));
        EXPECT_FALSE(digest_credentials(*c, token_only, reg, "sip:x", 1, "c"));
        // An empty password is still a password.
        const auto empty = password_credentials(1, "u", {});
        EXPECT_TRUE(digest_credentials(*c, empty, reg, "sip:x", 1, "c"));
    }
}

TEST(Digest, JoinAndQuotedParam) {
    // Each part after the first is preceded by a colon, and an empty part keeps its place: 1 + 1 +
    // 0 + 1 + 2 gives 5 bytes.
    const auto j = secret::join({as_bytes(std::string_view("a")), {}, as_bytes(std::string_view("bc"))});
    EXPECT_EQ(j.text(), "a::bc");
    EXPECT_EQ(j.size(), 5u);
    std::string out = "x ";
    // Appends to what out already holds. Quotes and backslashes are escaped, while the control
    // byte goes through unchanged.
    write_quoted_param(out, "n", "a\"b\\c\x01");
    EXPECT_EQ(out, "x n=\"a\\\"b\\\\c\x01\"");
}

TEST(Digest, CredentialsCopyTheSecrets) {
    std::string pw = "secret";
    const auto a = password_credentials(3, "u", as_bytes(pw));
    // Changing the source afterwards shows that the credentials hold their own bytes and not a
    // view of the caller's string.
    pw[0] = 'X';
    EXPECT_EQ(a.password->text(), "secret");
    const auto b = a.clone();
    EXPECT_EQ(b.account, 3u);
    EXPECT_EQ(b.user, a.user);  // shared
    // The clone has its own password buffer with equal content, so wiping one copy leaves the
    // other intact.
    EXPECT_NE(b.password->view().data(), a.password->view().data());
    EXPECT_TRUE(*b.password == *a.password);
}

}  // namespace
}  // namespace brenvo::auth

namespace brenvo::auth {
namespace {

// Sizes of the wiped buffers released while the observer is installed, and
// whether each was all zeros when released.
std::vector<std::pair<std::size_t, bool>> g_released;
// Checks the bytes during the call and keeps only the size and the result, because the buffer is
// about to be released.
void observe(const std::uint8_t* p, std::size_t n) noexcept {
    g_released.emplace_back(n, std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; }));
}

TEST(Digest, PasswordDerivedInputsAreWipedStorage) {
    const auto creds = password_credentials(1, "alice", as_bytes(std::string_view("password")));
    const auto c = parse_digest_challenge(test::challenge_of(R"(Digest realm="realm", nonce="nonce", algorithm=SHA-256-sess, qop=auth)"), false);
    ASSERT_TRUE(c);
    // Drops anything recorded earlier, so the sizes below can come only from this computation.
    g_released.clear();
    detail::set_secret_release_observer(&observe);
    const auto v = digest_credentials(*c, creds, *message::parse_method("REGISTER"), "sip:x", 1, "cn");
    // Removed before the assertion, which may leave the test early, and before creds goes out of
    // scope, so the release of the stored password is not recorded.
    detail::set_secret_release_observer(nullptr);
    ASSERT_TRUE(v);
    // Buffers are recognised by size alone, so the expectations below spell out the length of each
    // hash input.
    const auto released = [](std::size_t n) {
        return std::any_of(g_released.begin(), g_released.end(), [&](const auto& r) { return r.first == n; });
    };
    // 5 + 1 + 5 + 1 + 8 gives 20 bytes.
    EXPECT_TRUE(released(std::string_view("alice:realm:password").size()));  // A1
    EXPECT_TRUE(released(64));                                               // HA1 hex
    // This 73-byte input exists only for -sess algorithms, which is why the challenge asks for
    // one.
    EXPECT_TRUE(released(64 + 1 + 5 + 1 + 2));                               // HA1 ":" nonce ":" cnonce
    // HA1, nonce, count, cnonce, auth and HA2 joined by colons come to 152 bytes.
    EXPECT_TRUE(released(64 + 1 + 5 + 1 + 8 + 1 + 2 + 1 + 4 + 1 + 64));      // the response input
    // Covers each recorded buffer, including those of sizes not listed above.
    for (const auto& r : g_released) EXPECT_TRUE(r.second) << r.first;
}

}  // namespace
}  // namespace brenvo::auth
