/*
 * Checks how Bearer challenges are read, how access tokens are validated and attached to
 * credentials, and which transports may carry them. Challenge text passes through the grammar
 * parser first and its result goes to the Bearer reading, so text the grammar refuses throws
 * before any expectation runs. Token cases send the same bytes to the token parser and to the
 * credentials builder, which must agree. The tests share no state and can run in any order.
 */
#include "core/auth/bearer.h"

#include <gtest/gtest.h>

#include "auth_test_util.h"

namespace brenvo::auth {
namespace {

using test::challenge_of;

// An absent value becomes a marker string, so table rows can tell it from one that is present but
// empty. The view points into the shared text, so the optional must outlive the comparison.
std::string_view text(const std::optional<SharedText>& t) { return t ? std::string_view(**t) : "<none>"; }

// RFC 6750 section 3 and RFC 8898 section 2.3 challenges, and the edge cases of the reading.
TEST(Bearer, ChallengeTable) {
    using K = BearerError::Kind;
    struct Case {
        const char* value;
        // Empty both when the challenge has no realm and when its realm cannot be read; unlike
        // scope, absence is not reported separately.
        const char* realm;
        const char* scope;
        const char* authz_server;
        // Empty means no error parameter at all. An error that is present but not recognised is
        // K::Other, as with INVALID_TOKEN, because error codes match by exact case.
        std::optional<K> error;
        const char* error_text;
    };
    const Case cases[] = {
        // RFC 6750 section 3
        {R"(Bearer realm="example")", "example", "<none>", "<none>", {}, ""},
        {R"(Bearer realm="example", error="invalid_token", error_description="The access token expired")", "example",
         "<none>", "<none>", K::InvalidToken, "invalid_token"},
        // RFC 8898 section 2.3
        {R"(Bearer realm="atlanta.com", scope="abc", authz_server="https://server.example.com")", "atlanta.com",
         "abc", "https://server.example.com", {}, ""},
        {R"(Bearer realm="example", error="insufficient_scope", scope="a b")", "example", "a b", "<none>",
         K::InsufficientScope, "insufficient_scope"},
        {R"(Bearer error="invalid_request")", "", "<none>", "<none>", K::InvalidRequest, "invalid_request"},
        {R"(Bearer error=invalid_scope)", "", "<none>", "<none>", K::InvalidScope, "invalid_scope"},
        {R"(Bearer error="INVALID_TOKEN")", "", "<none>", "<none>", K::Other, "INVALID_TOKEN"},
        {R"(Bearer realm="r", authz_server="http://server.example.com")", "r", "<none>", "<none>", {}, ""},
        {R"(Bearer realm="r", authz_server="HTTPS://Server.example.com")", "r", "<none>", "HTTPS://Server.example.com",
         {}, ""},
        {R"(Bearer authz_server="https://")", "", "<none>", "https://", {}, ""},
        {R"(Bearer authz_server="https:/")", "", "<none>", "<none>", {}, ""},
        {R"(Bearer something="else")", "", "<none>", "<none>", {}, ""},
        {R"(bearer realm="r", scope="")", "r", "<none>", "<none>", {}, ""},
        {"Bearer realm=\"\xff\", scope=\"s\"", "", "s", "<none>", {}, ""},
    };
    for (const auto& c : cases) {
        const auto got = parse_bearer_challenge(challenge_of(c.value), true);
        ASSERT_TRUE(got) << c.value;
        EXPECT_EQ(*got->realm, c.realm) << c.value;
        EXPECT_EQ(text(got->scope), c.scope) << c.value;
        EXPECT_EQ(text(got->authz_server), c.authz_server) << c.value;
        // Presence is compared first because the block below dereferences both optionals.
        ASSERT_EQ(got->error.has_value(), c.error.has_value()) << c.value;
        if (got->error) {
            EXPECT_EQ(got->error->kind, *c.error) << c.value;
            EXPECT_EQ(got->error->text(), c.error_text) << c.value;
        }
        // The flag comes from the second argument, not from the challenge text.
        EXPECT_TRUE(got->proxy);
    }
    EXPECT_FALSE(parse_bearer_challenge(challenge_of(R"(Digest realm="r", nonce="n")"), false));
    // The scheme has to match as a whole word, not as a prefix.
    EXPECT_FALSE(parse_bearer_challenge(challenge_of(R"(Bearerx realm="r")"), false));
    // The scheme alone never reaches the reading: the grammar refuses it.
    EXPECT_FALSE(message::header::parse_challenge("Bearer"));
}

// A token needs at least one character before any padding, and padding may stand only at the end:
// abc== passes, while = alone and ab=c fail.
TEST(Bearer, B64TokenRule) {
    const struct {
        const char* token;
        bool ok;
    } cases[] = {
        {"mF_9.B5f-4.1JqM", true}, {"abc==", true},  {"a+/~", true}, {"a", true},     {"=", false},
        {"=abc", false},           {"ab=c", false},  {"a b", false}, {"", false},     {"ab=\n", false},
        {"tok\xc3\xa9", false},    {"ab==", true},   {"a,b", false}, {"Zm9v=", true},
    };
    for (const auto& c : cases) {
        const auto got = parse_b64token(as_bytes(std::string_view(c.token)));
        EXPECT_EQ(got.has_value(), c.ok) << c.token;
        if (got) {
            EXPECT_EQ(got->text(), c.token);
        }
        EXPECT_EQ(token_only_credentials(1, as_bytes(std::string_view(c.token))).has_value(), c.ok) << c.token;
    }
}

TEST(Bearer, TokenOnAccountCredentials) {
    const auto only = token_only_credentials(4, as_bytes(std::string_view("abc")));
    ASSERT_TRUE(only);
    EXPECT_EQ(only->account, 4u);
    EXPECT_EQ(*only->user, "");
    EXPECT_FALSE(only->password);
    EXPECT_EQ(only->access_token->text(), "abc");

    const auto pw = password_credentials(9, "alice", as_bytes(std::string_view("pw")));
    const auto with = with_access_token(pw, as_bytes(std::string_view("t0k")));
    ASSERT_TRUE(with);
    EXPECT_EQ(with->account, 9u);
    EXPECT_EQ(with->user, pw.user);
    EXPECT_EQ(with->password->text(), "pw");
    EXPECT_EQ(with->access_token->text(), "t0k");
    // Passing no token removes the one held and keeps the account, user and password.
    const auto without = with_access_token(*with, std::nullopt);
    ASSERT_TRUE(without);
    EXPECT_EQ(*without->user, "alice");
    EXPECT_EQ(without->password->text(), "pw");
    EXPECT_FALSE(without->access_token);
    // A malformed token fails the whole call instead of yielding credentials without a token.
    EXPECT_FALSE(with_access_token(pw, as_bytes(std::string_view("bad token"))));
}

TEST(Bearer, OnlyEncryptedTransportsCarryTokens) {
    using transport::Protocol;
    EXPECT_TRUE(carries_bearer(Protocol::Tls));
    EXPECT_TRUE(carries_bearer(Protocol::Wss));
    EXPECT_FALSE(carries_bearer(Protocol::Udp));
    EXPECT_FALSE(carries_bearer(Protocol::Tcp));
    EXPECT_FALSE(carries_bearer(Protocol::Ws));
}

}  // namespace
}  // namespace brenvo::auth
