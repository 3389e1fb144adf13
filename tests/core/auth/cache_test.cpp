/*
 * Walks a request through being challenged and resent. handle_challenge files the request under
 * its client transaction, take_pending hands it out, plan_resend makes the credential lines, the
 * message is rebuilt with the next CSeq, and finish_resend carries the chain over to the new
 * transaction. AuthState holds both the pending cache and the store of digest sessions per address
 * and server, so each step changes what later steps see. Tests that need one build their own.
 */
#include "core/auth/cache.h"

#include <gtest/gtest.h>

#include "auth_test_util.h"
#include "core/message/request.h"
#include "core/message/typed.h"

namespace brenvo::auth {
namespace {

using endpoint::Destination;
using message::RawMessage;
using transport::Protocol;
using test::param;

// Serves both as the destination of the challenged requests and as the server address in store
// lookups, so the two must stay equal.
const SocketAddress kServer = *SocketAddress::parse("192.0.2.10:5060");

TransactionId client(std::uint32_t n) { return {TransactionId::Kind::NonInviteClient, {n, 0}}; }

// The protocol decides whether a Bearer challenge can be answered, so the UDP default suits the
// Digest cases and token cases pass Tls.
Destination to_server(Protocol p = Protocol::Udp) { return Destination{kServer, std::nullopt, 1, p}; }

// The CSeq number is text so that a test can give any value, up to the 32-bit limit. To and From
// carry the address that the store lookups use.
RawMessage request(const std::string& cseq, const std::vector<std::string>& extra = {},
                   std::string_view method = "REGISTER") {
    std::vector<std::string> lines = {"Via: SIP/2.0/UDP 192.0.2.4:5060;branch=z9hG4bKold",
                                      "From: <sip:alice@example.com>;tag=1", "To: <sip:alice@example.com>",
                                      "Call-ID: call-1", "CSeq: " + cseq + " " + std::string(method),
                                      "Contact: <sip:alice@192.0.2.4>"};
    // Extra lines are appended, so a header named here repeats one of the same name instead of
    // replacing it; the repeated CSeq case relies on this.
    lines.insert(lines.end(), extra.begin(), extra.end());
    return test::sip(std::string(method) + " sip:example.com SIP/2.0", lines);
}

// CSeq stays 1 REGISTER even where the challenged request carries another number: handle_challenge
// is given the transaction id and does not need the two to match.
RawMessage response(int status, const std::vector<std::string>& auth) {
    std::vector<std::string> lines = {"Via: SIP/2.0/UDP 192.0.2.4:5060;branch=z9hG4bKold",
                                      "From: <sip:alice@example.com>;tag=1", "To: <sip:alice@example.com>;tag=9",
                                      "Call-ID: call-1", "CSeq: 1 REGISTER"};
    lines.insert(lines.end(), auth.begin(), auth.end());
    return test::sip("SIP/2.0 " + std::to_string(status) + " Whatever", lines);
}

// No algorithm is named, so the challenge reads as MD5.
std::string www(std::string_view nonce) {
    return "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"" + std::string(nonce) + "\", qop=\"auth\"";
}

// Fixed so that the cnonce written into the credentials can be compared exactly.
constexpr std::string_view kCnonce = "00112233445566778899aabbccddeeff";

// The account number is the same on each call, so a later preemptive send counts as coming from
// the account that answered.
AuthCredentials alice() { return password_credentials(5, "alice", as_bytes(std::string_view("pw"))); }

// The endpoint's resend, with the endpoint's own parts (branch, Via, transaction) stood in.
struct Resent {
    RawMessage message;
    ResendPlan plan;
};
// Order matters: take_pending removes the entry, the plan and CSeq are derived from it, and
// finish_resend comes last because it needs both the entry and the plan. It is also what ties the
// next challenge on new_id to the same chain.
Resent resend(AuthState& state, const TransactionId& old_id, const TransactionId& new_id, const AuthCredentials& creds) {
    auto entry = state.cache.take_pending(old_id);
    EXPECT_TRUE(entry);
    auto plan = plan_resend(state, *entry, creds, entry->destination.protocol);
    EXPECT_TRUE(plan.has_value());
    const auto cseq = stored_next_cseq(*entry);
    EXPECT_TRUE(cseq.has_value());
    // The resend is a new transaction, hence a branch different from the one in the stored
    // request.
    auto built = builder::rebuild_with_body(entry->request, "SIP/2.0/UDP 192.0.2.4:5060;branch=z9hG4bKnew", *cseq,
                                            plan->credentials.lines);
    EXPECT_TRUE(built.has_value());
    finish_resend(state, new_id, *entry, *plan);
    return {*built, *plan};
}

TEST(CredentialCache, RegisterChallengedThenResentWithCredentials) {
    AuthState state;
    // The request already carries credentials for another realm, so the header count after the
    // resend shows whether they were replaced or merely joined by the new ones.
    const auto req = request("7", {R"(Authorization: Digest username="alice", realm="old", nonce="x", uri="sip:example.com", response="0")"});
    const auto events = handle_challenge(state, client(1), response(401, {www("n1")}), req, to_server(), std::nullopt, kCnonce);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u);
    const auto& c = std::get<ChallengedInfo>(events->front());
    EXPECT_EQ(view(c.realm), "example.com");
    EXPECT_FALSE(c.proxy);
    EXPECT_EQ(c.algorithm, DigestAlgorithm::Md5);
    EXPECT_FALSE(c.stale);
    const auto summary = pending_summary(state, client(1));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->address, kServer);
    ASSERT_EQ(summary->realms.size(), 1u);
    EXPECT_FALSE(summary->proxy);

    const auto out = resend(state, client(1), client(2), alice());
    // One above the 7 of the stored request.
    EXPECT_EQ(message::cseq(out.message)->number, 8u);
    // The old Authorization line is gone; only the answer to the new challenge remains.
    EXPECT_EQ(message::count_headers(out.message, message::HeaderName::Tag::Authorization), 1u);
    const auto auth = *message::header_value(out.message, message::HeaderName::Tag::Authorization);
    EXPECT_EQ(param(auth, "realm"), "example.com");
    EXPECT_EQ(param(auth, "nc"), "00000001");
    EXPECT_EQ(param(auth, "cnonce"), kCnonce);
    EXPECT_NE(out.message.request_uri_text().find("example.com"), std::string_view::npos);
    // Resending the same handle again: nothing is pending any more.
    EXPECT_FALSE(state.cache.take_pending(client(1)));
    // The answering account may now send preemptively to that server, with the next count.
    const auto pre = preemptive_credentials(state.store, alice(), "sip:alice@example.com", kServer,
                                            *message::parse_method("REGISTER"), "sip:example.com", "call-2", Protocol::Udp);
    ASSERT_EQ(pre.lines.size(), 1u);
    // The resend used nonce n1 with count 1, so the store hands out 2 next, even though this
    // request belongs to another Call-ID.
    EXPECT_EQ(param(pre.lines[0].value, "nc"), "00000002");
}

// Three rounds are answered, each with a new nonce, and id moves from client(1) to client(4). The
// next challenge therefore arrives with three resends behind it, which is the limit.
TEST(CredentialCache, FourthChallengeOfAChainDeclines) {
    AuthState state;
    TransactionId id = client(1);
    for (std::uint32_t round = 0; round < 3; ++round) {
        const auto sent = request(std::to_string(round + 1));
        const auto events = handle_challenge(state, id, response(401, {www("n" + std::to_string(round))}), sent,
                                             to_server(), std::nullopt, kCnonce);
        ASSERT_TRUE(events) << round;
        const TransactionId next = client(round + 2);
        resend(state, id, next, alice());
        id = next;
    }
    EXPECT_FALSE(handle_challenge(state, id, response(401, {www("n9")}), request("4"), to_server(), std::nullopt, kCnonce));
    // Refusing the challenge leaves nothing to answer later, and the stored session is marked
    // declined.
    EXPECT_EQ(state.cache.pending_count(), 0u);
    EXPECT_TRUE(state.store.find("sip:alice@example.com", kServer)->digest[0].declined);
    // A fresh chain on a new transaction starts counting again.
    EXPECT_TRUE(handle_challenge(state, client(50), response(401, {www("n10")}), request("5"), to_server(), std::nullopt, kCnonce));
}

TEST(CredentialCache, NothingCachedWithoutUsableInput) {
    AuthState state;
    EXPECT_FALSE(is_challenge(response(200, {})));
    // The status alone decides: a 407 counts even without a challenge header.
    EXPECT_TRUE(is_challenge(response(407, {})));
    // The challenge itself is well formed, so the refusal comes from the 403 status.
    EXPECT_FALSE(handle_challenge(state, client(1), response(403, {www("n")}), request("1"), to_server(), std::nullopt, kCnonce));
    // This message parses without a Call-ID, so it is handle_challenge that turns it down.
    const auto no_call_id = test::sip("REGISTER sip:example.com SIP/2.0", {"To: <sip:a@example.com>", "CSeq: 1 REGISTER"});
    EXPECT_FALSE(handle_challenge(state, client(1), response(401, {www("n")}), no_call_id, to_server(), std::nullopt, kCnonce));
    EXPECT_FALSE(handle_challenge(state, client(1), response(401, {"WWW-Authenticate: Basic realm=\"x\""}), request("1"),
                                  to_server(), std::nullopt, kCnonce));
    // A Bearer-only challenge over UDP is refused: no token goes in the clear, nothing is pending.
    EXPECT_FALSE(handle_challenge(state, client(1), response(401, {"WWW-Authenticate: Bearer realm=\"example.com\""}),
                                  request("1"), to_server(Protocol::Udp), std::nullopt, kCnonce));
    // Each refusal above used the same id, and none of them left an entry behind.
    EXPECT_EQ(state.cache.pending_count(), 0u);

    // No password and no token: NoCredentials.
    ASSERT_TRUE(handle_challenge(state, client(2), response(401, {www("n")}), request("1"), to_server(), std::nullopt, kCnonce));
    AuthCredentials empty;
    empty.account = 5;
    empty.user = share("");
    const auto entry = state.cache.take_pending(client(2));
    // The challenge is an ordinary Digest one; the plan fails because these credentials hold
    // neither a password nor a token.
    EXPECT_EQ(plan_resend(state, *entry, empty, Protocol::Udp).error(), ResendError::NoCredentials);
}

TEST(CredentialCache, TokenChallengeAndBearerResend) {
    AuthState state;
    const auto tls = to_server(Protocol::Tls);
    // The request has to carry the token, since token_challenge compares it with the one now at
    // hand.
    const auto carried = request("1", {"Authorization: Bearer tok1"});
    const auto events = handle_challenge(state, client(1),
                                         response(401, {R"(WWW-Authenticate: Bearer realm="example.com", error="invalid_token")"}),
                                         carried, tls, std::nullopt, kCnonce);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ(std::get<TokenChallengedInfo>(events->front()).challenge.error->kind, BearerError::Kind::InvalidToken);

    const auto tok1 = *with_access_token(alice(), as_bytes(std::string_view("tok1")));
    const auto tok2 = *with_access_token(alice(), as_bytes(std::string_view("tok2")));
    EXPECT_TRUE(token_challenge(state, client(1), &tok1));   // the server refused this very token
    EXPECT_FALSE(token_challenge(state, client(1), &tok2));  // a new one is at hand
    // Null credentials mean there is no token to offer, so one is still needed.
    EXPECT_TRUE(token_challenge(state, client(1), nullptr));
    // With nothing pending under the id the answer is false, even without credentials.
    EXPECT_FALSE(token_challenge(state, client(9), nullptr));
    // The password in tok1 does not help against a Bearer challenge, and its token was just
    // refused. The entry is read through pending, which leaves it in place for the resend below.
    EXPECT_EQ(plan_resend(state, *state.cache.pending(client(1)), tok1, Protocol::Tls).error(), ResendError::NoCredentials);
    const auto out = resend(state, client(1), client(2), tok2);
    EXPECT_EQ(*message::header_value(out.message, message::HeaderName::Tag::Authorization), "Bearer tok2");
}

TEST(CredentialCache, DeclineForgetAndBounds) {
    AuthState state;
    // Two challenges with one realm name, one from a proxy and one from a server: the summary
    // lists the realm once, while the store keeps a session for each.
    ASSERT_TRUE(handle_challenge(state, client(1),
                                 response(407, {R"(Proxy-Authenticate: Digest realm="p", nonce="a")",
                                                R"(WWW-Authenticate: Digest realm="p", nonce="b")"}),
                                 request("1"), to_server(), std::nullopt, kCnonce));
    const auto summary = pending_summary(state, client(1));
    ASSERT_EQ(summary->realms.size(), 1u);  // distinct realms
    EXPECT_TRUE(summary->proxy);
    // Declining returns the Call-ID of the request given up; a second call finds nothing and
    // returns empty.
    EXPECT_EQ(decline_pending(state, client(1)), std::optional<std::string>("call-1"));
    EXPECT_FALSE(decline_pending(state, client(1)));
    for (const auto& s : state.store.find("sip:alice@example.com", kServer)->digest) EXPECT_TRUE(s.declined);

    // A new nonce makes the address answerable again after the decline.
    ASSERT_TRUE(handle_challenge(state, client(2), response(401, {www("c")}), request("1"), to_server(), std::nullopt, kCnonce));
    EXPECT_TRUE(forget_credentials(state, client(2)));
    EXPECT_FALSE(forget_credentials(state, client(2)));

    CredentialCache cache;
    // Thirty-three inserts exceed the bound, and the first entry filed is among those dropped.
    for (std::uint32_t i = 0; i < 33; ++i) {
        cache.cache_credentials(client(i), PendingChallenge{{}, to_server(), request(std::to_string(i)), std::nullopt, 0});
    }
    EXPECT_EQ(cache.pending_count(), CredentialCache::kMaxEntries);
    EXPECT_FALSE(cache.pending(client(0)));
    // Filing again under client(5) keeps the count at the bound, and the newest request is the one
    // found.
    cache.cache_credentials(client(5), PendingChallenge{{}, to_server(), request("99"), std::nullopt, 0});
    EXPECT_EQ(cache.pending_count(), CredentialCache::kMaxEntries);
    EXPECT_EQ(message::cseq(cache.pending(client(5))->request)->number, 99u);
    cache.note_resends(client(3), 2);
    // Taking the count also clears it, so the second take reads 0.
    EXPECT_EQ(cache.take_resends(client(3)), 2u);
    EXPECT_EQ(cache.take_resends(client(3)), 0u);
}

TEST(CredentialCache, StoredCSeqAndMethod) {
    const auto at = [](const std::string& cseq, std::string_view method = "REGISTER") {
        return PendingChallenge{{}, to_server(), request(cseq, {}, method), std::nullopt, 0};
    };
    // The largest 32-bit number stays as it is instead of wrapping to 0.
    EXPECT_EQ(*stored_next_cseq(at("4294967295")), 4294967295u);
    EXPECT_EQ(*stored_next_cseq(at("41")), 42u);
    const PendingChallenge repeated{{}, to_server(), request("1", {"CSeq: 2 REGISTER"}), std::nullopt, 0};
    // With two CSeq headers there is no single number to continue from, so the entry cannot be
    // answered.
    EXPECT_EQ(stored_next_cseq(repeated).error(), ResendError::NothingToAnswer);
    // An extension method keeps its text, while a known one such as INVITE maps to its tag.
    EXPECT_EQ(resend_method(at("1", "FOO")).text(), "FOO");
    EXPECT_EQ(resend_method(at("1", "INVITE")).tag, message::Method::Tag::Invite);
    EXPECT_EQ(to_string(ResendError::DialogRefused), "the dialog gives no CSeq");
}

}  // namespace
}  // namespace brenvo::auth
