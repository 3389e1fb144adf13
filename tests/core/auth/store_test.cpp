/*
 * Hand-built 401 and 407 responses are fed into challenge state, and the credential lines that
 * come back are compared with what the server should get. State is held per target, a To URI plus
 * a server address. observe_challenges fills the target's digest and bearer lists,
 * credentials_for_request turns them into header lines, and count_nonces_used later moves the
 * nonce counts on. preemptive_credentials joins lookup and building for a request that has not
 * been challenged yet, and it needs the target's account to be set first. Some tests drive a bare
 * ChallengeTarget without a store, since observing and building work on the target alone.
 */
#include "core/auth/store.h"

#include <gtest/gtest.h>

#include "auth_test_util.h"
#include "crypto/digest.h"

namespace brenvo::auth {
namespace {

using message::RawMessage;
using transport::Protocol;
using test::param;

// Both addresses use port 5060 and differ in the host, so the wrong-server check below fails if a
// lookup compares ports alone.
const SocketAddress kRegistrar = *SocketAddress::parse("192.0.2.10:5060");
const SocketAddress kOther = *SocketAddress::parse("198.51.100.7:5060");
// This has to equal the URI inside the To line that request() writes, without the angle brackets,
// because targets are looked up by that text.
constexpr std::string_view kAor = "sip:alice@example.com";
// Two distinct values let a test see which observation a state took its cnonce from: a kept state
// still shows the first, a restarted one shows the second.
constexpr std::string_view kCnonce1 = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kCnonce2 = "fedcba9876543210fedcba9876543210";

// Extra lines go after CSeq. Tests use them to add the credentials a request carried, which is how
// observe_challenges can tell a refused answer from a first challenge.
RawMessage request(std::string_view method, std::string_view call_id, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> lines = {"Via: SIP/2.0/UDP 192.0.2.4:5060;branch=z9hG4bKabc",
                                      "From: <sip:alice@example.com>;tag=1", "To: <sip:alice@example.com>",
                                      "Call-ID: " + std::string(call_id), "CSeq: 1 " + std::string(method)};
    lines.insert(lines.end(), extra.begin(), extra.end());
    return test::sip(std::string(method) + " sip:example.com SIP/2.0", lines);
}

// Any status but 401 gives the 407 status line. The Call-ID stays c1 and the CSeq method REGISTER
// even when a test challenges another request, so a state's Call-ID has to come from the request
// passed beside the response.
RawMessage challenge(int status, const std::vector<std::string>& auth_lines) {
    std::vector<std::string> lines = {"Via: SIP/2.0/UDP 192.0.2.4:5060;branch=z9hG4bKabc",
                                      "From: <sip:alice@example.com>;tag=1", "To: <sip:alice@example.com>;tag=2",
                                      "Call-ID: c1", "CSeq: 1 REGISTER"};
    lines.insert(lines.end(), auth_lines.begin(), auth_lines.end());
    return test::sip(status == 401 ? "SIP/2.0 401 Unauthorized" : "SIP/2.0 407 Proxy Authentication Required", lines);
}

const message::Method kRegister = *message::parse_method("REGISTER");
const message::Method kInvite = *message::parse_method("INVITE");

// The default account 5 matches the number the first test stores in its target. Passing another
// number keeps the user and password the same, so the account alone decides the result.
AuthCredentials alice(AccountId account = 5) {
    return password_credentials(account, "alice", as_bytes(std::string_view("pw")));
}

// Cuts each value at its first space, so a long Digest line becomes "Authorization: Digest" and
// tests can compare header and scheme without the computed response. A value with no space is kept
// whole, because substr accepts npos as a length.
std::vector<std::string> names(const CredentialLines& c) {
    std::vector<std::string> out;
    for (const auto& l : c.lines) out.push_back(l.name + ": " + l.value.substr(0, l.value.find(' ')));
    return out;
}

TEST(ChallengeStore, RegisterChallengeGivesPreemptiveCountsForThatAccountAndServerOnly) {
    ChallengeStore store;
    const auto req = request("REGISTER", "c1");
    // The reference is held through the whole test. That works here because no second target is
    // added after it.
    auto& t = store.find_or_add(*to_uri_text(req), kRegistrar);
    EXPECT_EQ(t.to_uri, kAor);
    ASSERT_EQ(observe_challenges(t, challenge(401, {R"(WWW-Authenticate: Digest realm="example.com", nonce="n1", qop="auth")"}),
                                 req, kCnonce1, Protocol::Udp),
              ObserveOutcome::Answerable);
    ASSERT_EQ(t.digest.size(), 1u);
    EXPECT_EQ(view(t.digest[0].cnonce), kCnonce1);
    EXPECT_EQ(view(t.digest[0].call_id), "c1");

    // Nobody answered yet: nothing goes preemptively.
    EXPECT_TRUE(preemptive_credentials(store, alice(), kAor, kRegistrar, kRegister, "sip:example.com", "c2", Protocol::Udp).empty());
    t.account = 5;  // the account's answer went out
    // The nc sent is the stored count plus one, as eight digits. The count starts at 0, so the
    // first pass gives 00000001; counting then makes it 1 and the second pass gives 00000002. The
    // request's Call-ID is c2 although the challenge came in c1: a server's challenge serves later
    // calls too.
    for (const char* nc : {"00000001", "00000002"}) {
        const auto lines =
            preemptive_credentials(store, alice(), kAor, kRegistrar, kRegister, "sip:example.com", "c2", Protocol::Udp);
        ASSERT_EQ(lines.lines.size(), 1u);
        EXPECT_EQ(lines.lines[0].name, "Authorization");
        EXPECT_EQ(param(lines.lines[0].value, "nc"), nc);
        EXPECT_EQ(param(lines.lines[0].value, "cnonce"), kCnonce1);
        ASSERT_EQ(lines.nonces.size(), 1u);
        // Building lines leaves the count alone. The nonces returned with them are handed back
        // here, and without this step the second pass would offer 00000001 again.
        count_nonces_used(store, kAor, kRegistrar, lines.nonces);
    }
    EXPECT_EQ(store.find(kAor, kRegistrar)->digest[0].nonce_count, 2u);
    // Another account, another server, an account without number, another To URI: nothing.
    EXPECT_TRUE(preemptive_credentials(store, alice(6), kAor, kRegistrar, kRegister, "sip:example.com", "c2", Protocol::Udp).empty());
    EXPECT_TRUE(preemptive_credentials(store, alice(), kAor, kOther, kRegister, "sip:example.com", "c2", Protocol::Udp).empty());
    EXPECT_TRUE(preemptive_credentials(store, alice(kNoAccount), kAor, kRegistrar, kRegister, "sip:example.com", "c2",
                                       Protocol::Udp).empty());
    // Only the capital A differs from the stored URI, so this pins down that the user part is
    // compared with case.
    EXPECT_TRUE(preemptive_credentials(store, alice(), "sip:Alice@example.com", kRegistrar, kRegister, "sip:example.com",
                                       "c2", Protocol::Udp).empty());
    // A build that failed before counting leaves the count: the same nc is offered again.
    const auto again = credentials_for_request(*store.find(kAor, kRegistrar), alice(), kRegister, "sip:example.com", "c3", Protocol::Udp);
    // Two uses were counted above, so the next nc is 3. The second build below gives 3 as well,
    // since nothing was counted in between.
    EXPECT_EQ(param(again.lines[0].value, "nc"), "00000003");
    EXPECT_EQ(param(credentials_for_request(*store.find(kAor, kRegistrar), alice(), kRegister, "sip:example.com", "c3",
                                            Protocol::Udp).lines[0].value, "nc"),
              "00000003");
}

// One digest state is taken through its life: challenged, stale, refused, then revived by a new
// nonce. Each step relies on the state the step before left behind.
TEST(ChallengeStore, ReplayedNonceIsRefusedStaleOrNewNonceIsAnswered) {
    ChallengeStore store;
    auto& t = store.find_or_add(kAor, kRegistrar);
    const auto first = request("REGISTER", "c1");
    const std::string www = R"(WWW-Authenticate: Digest realm="example.com", nonce="n1", qop=auth)";
    ASSERT_EQ(observe_challenges(t, challenge(401, {www}), first, kCnonce1, Protocol::Udp), ObserveOutcome::Answerable);
    // Set by hand in place of sending an answer and counting it, so that the next checks can tell
    // a kept count (1) from a restarted one (0).
    t.digest[0].nonce_count = 1;

    // Same nonce, stale set: answerable, count and cnonce kept.
    const auto answered = request("REGISTER", "c1", {R"(Authorization: Digest username="alice", realm="example.com", nonce="n1", uri="sip:example.com", response="x")"});
    // The request already answered n1, which would normally mean refusal; stale=true turns that
    // into another try. kCnonce2 is offered but must not be taken, because the nonce, and with it
    // the running count, stays the same.
    EXPECT_EQ(observe_challenges(t, challenge(401, {www + ", stale=true"}), answered, kCnonce2, Protocol::Udp),
              ObserveOutcome::Answerable);
    EXPECT_EQ(t.digest[0].nonce_count, 1u);
    EXPECT_EQ(view(t.digest[0].cnonce), kCnonce1);
    EXPECT_FALSE(t.digest[0].declined);

    // Same nonce again without stale, after the request answered it: refused and declined.
    EXPECT_EQ(observe_challenges(t, challenge(401, {www}), answered, kCnonce2, Protocol::Udp), ObserveOutcome::Refused);
    EXPECT_TRUE(t.digest[0].declined);
    // A declined state stays in the list but yields no line, so the credentials that were just
    // refused are not sent again.
    EXPECT_TRUE(credentials_for_request(t, alice(), kRegister, "sip:example.com", "c1", Protocol::Udp).empty());

    // A new nonce makes it usable again with a new cnonce and the count restarted.
    EXPECT_EQ(observe_challenges(t, challenge(401, {R"(WWW-Authenticate: Digest realm="example.com", nonce="n2", qop=auth)"}),
                                 answered, kCnonce2, Protocol::Udp),
              ObserveOutcome::Answerable);
    EXPECT_FALSE(t.digest[0].declined);
    EXPECT_EQ(view(t.digest[0].cnonce), kCnonce2);
    const auto lines = credentials_for_request(t, alice(), kRegister, "sip:example.com", "c1", Protocol::Udp);
    // Had the count of 1 been carried over to n2, this would read 00000002.
    EXPECT_EQ(param(lines.lines[0].value, "nc"), "00000001");
    EXPECT_EQ(param(lines.lines[0].value, "nonce"), "n2");

    // Nothing usable at all.
    EXPECT_EQ(observe_challenges(t, challenge(401, {R"(WWW-Authenticate: Basic realm="x")", "WWW-Authenticate: Digest"}),
                                 first, kCnonce1, Protocol::Udp),
              ObserveOutcome::NothingUsable);
}

// Unlike the server state in the first test, which also answers Call-ID c2, a proxy state is tied
// to the call it was learnt in. The target's account is never set here, which shows that
// credentials_for_request does not check it; that check belongs to the preemptive path.
TEST(ChallengeStore, ProxyStatesAnswerTheirCallOnly) {
    ChallengeStore store;
    auto& t = store.find_or_add(kAor, kRegistrar);
    const auto invite = request("INVITE", "call-1");
    ASSERT_EQ(observe_challenges(t, challenge(407, {R"(Proxy-Authenticate: Digest realm="proxy", nonce="p1")"}), invite,
                                 kCnonce1, Protocol::Udp),
              ObserveOutcome::Answerable);
    // The flag follows the header name and not the status: a Proxy-Authenticate line inside a 401,
    // used further down, also gives Proxy-Authorization.
    EXPECT_TRUE(t.digest[0].challenge.proxy);
    const auto same = credentials_for_request(t, alice(), kInvite, "sip:bob@example.com", "call-1", Protocol::Udp);
    ASSERT_EQ(same.lines.size(), 1u);
    EXPECT_EQ(same.lines[0].name, "Proxy-Authorization");
    // Same target, method and URI as above; the Call-ID alone makes the difference.
    EXPECT_TRUE(credentials_for_request(t, alice(), kInvite, "sip:bob@example.com", "call-2", Protocol::Udp).empty());
}

TEST(ChallengeStore, BearerAndDigestForOneRealm) {
    ChallengeStore store;
    auto& t = store.find_or_add(kAor, kRegistrar);
    const auto req = request("REGISTER", "c1");
    const auto resp = challenge(401, {R"(WWW-Authenticate: Bearer realm="example.com", scope="sip")",
                                      R"(WWW-Authenticate: Digest realm="example.com", nonce="n1")"});
    // TLS matters here: over UDP, TCP or WS the Bearer challenge would not be stored.
    ASSERT_EQ(observe_challenges(t, resp, req, kCnonce1, Protocol::Tls), ObserveOutcome::Answerable);
    ASSERT_EQ(t.bearer.size(), 1u);
    // The request carried no token, so there is no refused one to remember yet.
    EXPECT_FALSE(t.bearer[0].token_hash);

    auto with_token = *with_access_token(alice(), as_bytes(std::string_view("tok1")));
    // Both states could answer this realm, but one line is built, and Bearer comes first when
    // there is a token and the transport is encrypted.
    EXPECT_EQ(names(credentials_for_request(t, with_token, kRegister, "sip:example.com", "c1", Protocol::Tls)),
              std::vector<std::string>{"Authorization: Bearer"});
    EXPECT_EQ(credentials_for_request(t, with_token, kRegister, "sip:example.com", "c1", Protocol::Tls).lines[0].value,
              "Bearer tok1");
    // Without a token the Bearer state cannot answer, so the Digest state of the same realm does.
    EXPECT_EQ(names(credentials_for_request(t, alice(), kRegister, "sip:example.com", "c1", Protocol::Tls)),
              std::vector<std::string>{"Authorization: Digest"});
    // Never a token in the clear: over TCP the Digest line stands in.
    EXPECT_EQ(names(credentials_for_request(t, with_token, kRegister, "sip:example.com", "c1", Protocol::Tcp)),
              std::vector<std::string>{"Authorization: Digest"});

    // The server refuses the token the request carried: that token is not offered again, a new one is.
    const auto carried = request("REGISTER", "c1", {"Authorization: Bearer tok1"});
    // Still answerable, because a different token may work. This response has no Digest challenge,
    // yet the Digest state from the first one stays and is used below.
    ASSERT_EQ(observe_challenges(t, challenge(401, {R"(WWW-Authenticate: Bearer realm="example.com", error="invalid_token")"}),
                                 carried, kCnonce2, Protocol::Tls),
              ObserveOutcome::Answerable);
    ASSERT_TRUE(t.bearer[0].token_hash);
    // The refused token is remembered by its SHA-256 hash. Comparing hashes is enough to hold back
    // tok1 while letting tok2 through, and the state need not keep the token itself.
    EXPECT_EQ(*t.bearer[0].token_hash, digest::sha256(as_bytes(std::string_view("tok1"))));
    EXPECT_EQ(t.bearer[0].challenge.error->kind, BearerError::Kind::InvalidToken);
    EXPECT_EQ(names(credentials_for_request(t, with_token, kRegister, "sip:example.com", "c1", Protocol::Tls)),
              std::vector<std::string>{"Authorization: Digest"});
    const auto new_token = *with_access_token(alice(), as_bytes(std::string_view("tok2")));
    // WSS counts as encrypted just as TLS does, so the token may go out on it.
    EXPECT_EQ(credentials_for_request(t, new_token, kRegister, "sip:example.com", "c1", Protocol::Wss).lines[0].value,
              "Bearer tok2");
}

TEST(ChallengeStore, BearerChallengeOverPlainTransportIsRefused) {
    ChallengeStore store;
    auto& t = store.find_or_add(kAor, kRegistrar);
    const auto req = request("REGISTER", "c1");
    const auto bearer_only = challenge(401, {R"(WWW-Authenticate: Bearer realm="example.com")"});
    // The same target is reused for the three plain transports, so the emptiness check after the
    // loop covers them together: a refused challenge must leave no state behind.
    for (const auto p : {Protocol::Udp, Protocol::Tcp, Protocol::Ws}) {
        EXPECT_EQ(observe_challenges(t, bearer_only, req, kCnonce1, p), ObserveOutcome::Refused);
    }
    EXPECT_TRUE(t.bearer.empty());
    // A state learnt over TLS is declined when the same realm challenges over TCP.
    ASSERT_EQ(observe_challenges(t, bearer_only, req, kCnonce1, Protocol::Tls), ObserveOutcome::Answerable);
    // Here a state already exists, so it is marked declined and not removed. That keeps the realm
    // from being answered with a token after it has challenged in the clear.
    EXPECT_EQ(observe_challenges(t, bearer_only, req, kCnonce1, Protocol::Tcp), ObserveOutcome::Refused);
    EXPECT_TRUE(t.bearer[0].declined);
    // With a Digest challenge beside it, the Digest one is still answered.
    EXPECT_EQ(observe_challenges(t, challenge(401, {R"(WWW-Authenticate: Bearer realm="example.com")",
                                                    R"(WWW-Authenticate: Digest realm="example.com", nonce="n")"}),
                                 req, kCnonce1, Protocol::Udp),
              ObserveOutcome::Answerable);
}

TEST(ChallengeStore, FirstUsableChallengePerRealmWins) {
    const struct {
        std::vector<std::string> lines;
        DigestAlgorithm used;
    } cases[] = {
        {{R"(WWW-Authenticate: Digest realm="r", nonce="a", algorithm=SHA-256, qop=auth)",
          R"(WWW-Authenticate: Digest realm="r", nonce="b", algorithm=MD5, qop=auth)"},
         DigestAlgorithm::Sha256},
        {{R"(WWW-Authenticate: Digest realm="r", nonce="b", algorithm=MD5, qop=auth)",
          R"(WWW-Authenticate: Digest realm="r", nonce="a", algorithm=SHA-256, qop=auth)"},
         DigestAlgorithm::Md5},
        {{R"(WWW-Authenticate: Digest realm="r", nonce="a", algorithm=SHA-256)",
          R"(WWW-Authenticate: Digest realm="r", nonce="b", algorithm=MD5)"},
         DigestAlgorithm::Md5},
    };
    // The first two cases hold the same pair in opposite order, and the first line wins each time:
    // SHA-256, then MD5. In the third neither line has qop; SHA-256 is then passed over and the
    // MD5 line is used although it comes second.
    for (const auto& c : cases) {
        ChallengeTarget t;
        ASSERT_EQ(observe_challenges(t, challenge(401, c.lines), request("REGISTER", "c1"), kCnonce1, Protocol::Udp),
                  ObserveOutcome::Answerable);
        // Two challenges for one realm must leave one state, or the request would carry two
        // answers to the same realm.
        ASSERT_EQ(t.digest.size(), 1u);
        EXPECT_EQ(t.digest[0].challenge.algorithm, c.used);
    }
    // Different realms, and the same realm as server and proxy, are separate states.
    ChallengeTarget t;
    // The states are stored in header order, which the indexes below rely on: 0 is server realm a,
    // 1 is server realm b, 2 is proxy realm a.
    observe_challenges(t, challenge(401, {R"(WWW-Authenticate: Digest realm="a", nonce="1")",
                                          R"(WWW-Authenticate: Digest realm="b", nonce="2")",
                                          R"(Proxy-Authenticate: Digest realm="a", nonce="3")"}),
                       request("REGISTER", "c1"), kCnonce1, Protocol::Udp);
    EXPECT_EQ(names(credentials_for_request(t, alice(), kRegister, "sip:x", "c1", Protocol::Udp)),
              (std::vector<std::string>{"Authorization: Digest", "Authorization: Digest", "Proxy-Authorization: Digest"}));
    // Nonce 9 was never seen, yet state 0 is declined: matching goes by realm and by server or
    // proxy, not by nonce. State 2 has realm a too and is spared because it belongs to a proxy.
    decline_challenges(t, challenge(401, {R"(WWW-Authenticate: Digest realm="a", nonce="9")"}));
    EXPECT_TRUE(t.digest[0].declined);
    EXPECT_FALSE(t.digest[1].declined);
    EXPECT_FALSE(t.digest[2].declined);
    // A Bearer challenge declines the Digest state of its realm too.
    decline_challenges(t, challenge(401, {R"(Proxy-Authenticate: Bearer realm="a")"}));
    EXPECT_TRUE(t.digest[2].declined);
    EXPECT_FALSE(t.digest[1].declined);
}

// Targets u0 to u32 are added in turn. Dropping u0 alone makes room for the last one, so the
// checks look at both ends of what is left, u1 and u32.
TEST(ChallengeStore, ThirtyThirdTargetDropsTheOldest) {
    ChallengeStore store;
    for (int i = 0; i < 33; ++i) store.find_or_add("sip:u" + std::to_string(i) + "@example.com", kRegistrar);
    EXPECT_EQ(store.targets().size(), ChallengeStore::kMaxTargets);
    EXPECT_FALSE(store.find("sip:u0@example.com", kRegistrar));
    EXPECT_TRUE(store.find("sip:u1@example.com", kRegistrar));
    EXPECT_TRUE(store.find("sip:u32@example.com", kRegistrar));
    // Equal addresses prove that the existing entry was returned. A second add for the same key
    // would take up a place and push out another target.
    EXPECT_EQ(&store.find_or_add("sip:u5@example.com", kRegistrar), store.find("sip:u5@example.com", kRegistrar));
}

TEST(ChallengeStore, RequestReadings) {
    // Each line is a separate reading case: blanks around the Call-ID, a To with display name, URI
    // parameter and tag, and credentials with and without a nonce.
    const auto req = test::sip("REGISTER sip:x SIP/2.0",
                               {"Call-ID:  abc \t", "To: \"A\" <sip:a@x;transport=tcp>;tag=1",
                                R"(Authorization: Digest realm="r", nonce="n")", R"(Authorization: Digest realm="r2")",
                                R"(Proxy-Authorization: Foo nonce="pn", realm="p")", "Authorization: Bearer tok"});
    const auto rn = credentials_realm_nonce(req);
    // Four credential lines give two entries. Realm r2 has no nonce and the Bearer line has
    // neither, so both are left out; the unknown scheme Foo counts, because it has the two
    // parameters, in either order.
    ASSERT_EQ(rn.size(), 2u);
    EXPECT_EQ(view(rn[0].realm), "r");
    EXPECT_FALSE(rn[0].proxy);
    EXPECT_EQ(view(rn[1].nonce), "pn");
    EXPECT_TRUE(rn[1].proxy);
    EXPECT_EQ(single_call_id(req), "abc");
    // The display name and the tag go, but transport=tcp stays, since it stands inside the angle
    // brackets and so belongs to the URI.
    EXPECT_EQ(to_uri_text(req), "sip:a@x;transport=tcp");
    // With two Call-ID lines there is no single answer, so the result is empty and neither value
    // is picked.
    EXPECT_EQ(single_call_id(test::sip("OPTIONS sip:x SIP/2.0", {"Call-ID: a", "Call-ID: b"})), "");
    EXPECT_FALSE(to_uri_text(test::sip("OPTIONS sip:x SIP/2.0", {"Call-ID: a"})));
    // RFC 7616 3.9.2: username* credentials still give their realm and nonce.
    const auto star = test::sip("GET /doe.json SIP/2.0", {"Authorization: " + test::header_file_value("rfc7616-s3.9.2-authorization-username-star.txt")});
    const auto s = credentials_realm_nonce(star);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(view(s[0].realm), "api@example.org");
    EXPECT_EQ(view(s[0].nonce), "5TsQWLVdgBdmrQ0XsxbDODV+57QdFR34I9HAbC/RVvkK");
}

}  // namespace
}  // namespace brenvo::auth
