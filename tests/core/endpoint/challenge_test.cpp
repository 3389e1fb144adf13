// Challenges answered through the endpoint: a 401 or 407 is reported, the
// request resent with credentials on a new transaction, and later requests
// carry the stored credentials with a rising nonce count.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "fixture.h"

#include "base/hex.h"
#include "core/message/header_grammar.h"
#include "core/message/typed.h"
#include "crypto/md5.h"

namespace brenvo::endpoint {
namespace {

using namespace test;
using message::HeaderName;

constexpr TransportId kUdp = 0;
const SocketAddress kLocal = *SocketAddress::parse("192.0.2.1:5060");
const SocketAddress kServer = *SocketAddress::parse("192.0.2.2:5060");

// Reads a parameter from credentials with the challenge parser, since both are a scheme followed
// by a parameter list. A parameter that is absent gives an empty string, just like an empty one; a
// failed parse gives the same but also fails the test.
std::string param(std::string_view credentials, std::string_view name) {
    auto c = message::header::parse_challenge(credentials);
    EXPECT_TRUE(c.has_value()) << credentials;
    if (!c) return {};
    const auto raw = message::header::auth_param(c->params, name);
    return raw ? message::header::unquote(*raw).into_string() : std::string();
}

std::string md5_hex(std::string_view text) { return hex_lower(digest::md5(as_bytes(text))); }

// RFC 2617 qop=auth, worked out here from MD5 alone.
std::string expected_response(std::string_view credentials, std::string_view method, std::string_view password) {
    // All inputs but the method and password are read back from the credentials under test. A
    // match therefore shows that the response fits its own parameters; whether the nonce, count
    // and URI are the right ones is checked separately by the tests.
    const std::string ha1 = md5_hex(param(credentials, "username") + ":" + param(credentials, "realm") + ":" +
                                    std::string(password));
    const std::string ha2 = md5_hex(std::string(method) + ":" + param(credentials, "uri"));
    // The fixed "auth" matches the qop offered by challenge. The count goes in as the text sent,
    // so the leading zeros of 00000001 are part of what is hashed.
    return md5_hex(ha1 + ":" + param(credentials, "nonce") + ":" + param(credentials, "nc") + ":" +
                   param(credentials, "cnonce") + ":auth:" + ha2);
}

// The user name and password are the same for every id. When a test passes another id and gets no
// stored credentials, only the id can be the reason.
auth::AuthCredentials account(auth::AccountId id) {
    return auth::password_credentials(id, "alice", as_bytes(std::string_view("secret")));
}

struct Client {
    Endpoint ep;
    explicit Client(EndpointConfig config = {}) : ep(make_endpoint(config)) {
        // Requests from spec_for go out on kUdp, so the transport has to be bound before the first
        // send.
        EXPECT_TRUE(ep.receive(input::Bound{kLocal, std::nullopt, kUdp, Protocol::Udp}, at_ms(0)));
    }

    // The one request queued since the last call.
    RawMessage sent() {
        // Draining empties the queue, so call this once after each send. A message left behind,
        // such as an ACK or a retransmission, makes the next call count two and fail.
        auto out = drain(ep);
        EXPECT_EQ(out.size(), 1u);
        // A function that returns a value cannot use ASSERT, and back() on an empty vector is
        // undefined. The exception ends the test, and googletest reports it as a failure.
        if (out.empty()) throw std::runtime_error("nothing was queued");
        return wire(out.back().text());
    }

    // Answers `request` from the server with `status` and the extra header lines.
    void answer(const RawMessage& request, std::uint16_t status, const std::string& extra, std::uint64_t ms) {
        std::string text = response_text(request, status);
        // The extra line goes in before Content-Length, so it stays inside the header block. The
        // response text must contain that header: if find gave npos, insert would throw. extra
        // carries no line end of its own, as one is added here.
        text.insert(text.find("Content-Length"), extra.empty() ? "" : extra + "\n");
        const RawMessage r = sip(text);
        // A failed ASSERT returns from answer only; the calling test runs on.
        ASSERT_TRUE(ep.receive(input::Datagram{kServer, kLocal, r.bytes(), kUdp}, at_ms(ms)));
    }
};

// Sets the same To and From for every request and no Call-ID. The to argument changes the next hop
// alone, so a test can vary it while the To URI stays the same. The method must be one that
// parse_method knows, since its result is dereferenced.
builder::RequestSpec spec_for(std::string_view method, std::optional<SocketAddress> to = std::nullopt) {
    auto spec = builder::request_new(*message::parse_method(method), *uri::parse_owned("sip:bob@192.0.2.2"), kUdp,
                                     to.value_or(kServer));
    spec = builder::request_with_to(std::move(spec), "<sip:bob@192.0.2.2>");
    return builder::request_with_from(std::move(spec), "<sip:alice@192.0.2.1>");
}

// The proxy flag picks the header name and nothing else. No algorithm parameter is given, and the
// first test expects the event to report MD5 for it.
std::string challenge(bool proxy, std::string_view nonce) {
    return std::string(proxy ? "Proxy-Authenticate" : "WWW-Authenticate") +
           ": Digest realm=\"biloxi.example\", nonce=\"" + std::string(nonce) + "\", qop=\"auth\", opaque=\"op\"";
}

// Picks out the events of one type and keeps their order.
template <class E>
std::vector<E> only(const std::vector<EndpointEvent>& all) {
    std::vector<E> out;
    for (const auto& e : all) {
        if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
}

// True when the call's record has at least one entry of the kind. A call without a record gives
// false, and neither the number nor the position of the entries is looked at.
bool recorded(const Endpoint& ep, std::string_view call_id, diag::DecisionKind kind) {
    const auto* record = diag::find_record(ep.recorder(), as_bytes(call_id));
    if (!record) return false;
    const auto& entries = diag::record_entries(*record);
    return std::any_of(entries.begin(), entries.end(), [&](const diag::DiagnosticEntry& e) { return e.kind == kind; });
}

std::string branch_of(const RawMessage& m) {
    const std::string via = header(m, HeaderName::Tag::Via);
    const auto at = via.find("branch=");
    // The 7 is the length of "branch=". With "branch=z9hG4bKr1;rport" this gives z9hG4bKr1. When
    // no semicolon follows, find gives npos, the count becomes very large, and substr cuts it off
    // at the end of the string.
    return at == std::string::npos ? std::string() : via.substr(at + 7, via.find(';', at) - at - 7);
}

// A 401 to MESSAGE and a 407 to INVITE, each answered end to end.
TEST(EndpointChallenge, AnsweredWithCredentialsOnANewTransaction) {
    struct Case {
        const char* method;
        std::uint16_t status;
        bool proxy;
        HeaderName::Tag credentials_header;
        TransactionId::Kind kind;
    };
    const Case cases[] = {
        {"MESSAGE", 401, false, HeaderName::Tag::Authorization, TransactionId::Kind::NonInviteClient},
        {"INVITE", 407, true, HeaderName::Tag::ProxyAuthorization, TransactionId::Kind::InviteClient},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        Client cl;
        const bool invite = std::string_view(c.method) == "INVITE";
        auto handle = invite ? cl.ep.send_invite(spec_for(c.method), at_ms(0))
                             : cl.ep.send_request(spec_for(c.method), at_ms(0));
        ASSERT_TRUE(handle) << handle.error().message();
        // The send calls return a bare handle, so the kind is added here to name the transaction.
        // The same handle under another kind would be a different key.
        const TransactionId first{c.kind, *handle};
        const RawMessage original = cl.sent();
        cl.answer(original, c.status, challenge(c.proxy, "n1"), 10);
        if (invite) drain(cl.ep);  // the ACK of the 407

        // The response's own event comes first, then the challenge.
        const auto seen = events(cl.ep);
        const auto challenged = only<event::Challenged>(seen);
        ASSERT_EQ(challenged.size(), 1u);
        EXPECT_EQ(challenged[0].transaction, first);
        EXPECT_EQ(*challenged[0].realm, "biloxi.example");
        EXPECT_EQ(challenged[0].proxy, c.proxy);
        EXPECT_EQ(challenged[0].algorithm, auth::DigestAlgorithm::Md5);
        // Looks for the first Challenged event; the check below then requires something ahead of
        // it in the queue, which is the event for the response itself.
        const auto at = std::find_if(seen.begin(), seen.end(),
                                     [](const EndpointEvent& e) { return std::holds_alternative<event::Challenged>(e); });
        ASSERT_NE(at, seen.begin());
        const std::string call_id = header(original, HeaderName::Tag::CallId);
        EXPECT_TRUE(recorded(cl.ep, call_id, diag::DecisionKind::AuthChallengeReceived));

        // While a challenge is pending, its summary gives the next hop and whether a proxy asked,
        // before any credentials are supplied.
        const auto summary = cl.ep.pending_summary(first);
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->address, kServer);
        EXPECT_EQ(summary->proxy, c.proxy);

        auto resent = cl.ep.resend_with_credentials(first, account(7), at_ms(20));
        ASSERT_TRUE(resent) << resent.error().message();
        EXPECT_EQ(resent->kind, c.kind);
        // The resend is a transaction of its own, so answers to it must be matched with *resent
        // from here on and not with first.
        EXPECT_NE(*resent, first);
        const RawMessage again = cl.sent();
        // The resent request keeps its Call-ID but takes the next CSeq, 2 after 1, and a fresh
        // branch. With the old branch it would look like a retransmission of the request already
        // refused.
        EXPECT_EQ(header(again, HeaderName::Tag::CSeq), std::string("2 ") + c.method);
        EXPECT_EQ(header(again, HeaderName::Tag::CallId), call_id);
        EXPECT_NE(branch_of(again), branch_of(original));
        EXPECT_EQ(message::count_headers(again, c.credentials_header), 1u);
        const std::string creds = header(again, c.credentials_header);
        // The count starts at 1 for a nonce not used before.
        EXPECT_EQ(param(creds, "nc"), "00000001");
        EXPECT_EQ(param(creds, "nonce"), "n1");
        EXPECT_EQ(param(creds, "opaque"), "op");
        // The digest URI is the request target given to spec_for, not the address the request is
        // sent to.
        EXPECT_EQ(param(creds, "uri"), "sip:bob@192.0.2.2");
        EXPECT_EQ(param(creds, "response"), expected_response(creds, c.method, "secret"));
        EXPECT_TRUE(recorded(cl.ep, call_id, diag::DecisionKind::AuthChallengeAnswered));
        EXPECT_TRUE(cl.ep.transaction_exists(*resent));

        // The entry went with the resend.
        auto twice = cl.ep.resend_with_credentials(first, account(7), at_ms(30));
        ASSERT_FALSE(twice);
        EXPECT_EQ(std::get<auth::ResendError>(twice.error().error), auth::ResendError::NothingToAnswer);
        // A resend that fails must not leave a request in the queue.
        EXPECT_TRUE(drain(cl.ep).empty());
    }
}

// Requests built later for the same To URI and next hop carry the stored
// credentials with the next nonce count, for the account that answered only.
TEST(EndpointChallenge, LaterRequestsCountTheNonceUp) {
    Client cl;
    auto handle = cl.ep.send_request(spec_for("REGISTER"), at_ms(0));
    ASSERT_TRUE(handle);
    const TransactionId first{TransactionId::Kind::NonInviteClient, *handle};
    cl.answer(cl.sent(), 401, challenge(false, "n1"), 10);
    ASSERT_TRUE(cl.ep.resend_with_credentials(first, account(7), at_ms(20)));
    const RawMessage answered = cl.sent();
    // Kept for comparison, because the later requests are expected to go on with the same cnonce
    // while their count rises.
    const std::string cnonce = param(header(answered, HeaderName::Tag::Authorization), "cnonce");
    EXPECT_EQ(cnonce.size(), 32u);

    // The resend above used count 1, so the next two requests carry 2 and 3. The response is
    // worked out anew for each, since the count is part of the hash.
    for (const char* nc : {"00000002", "00000003"}) {
        auto sent = cl.ep.send_request_with_credentials(spec_for("REGISTER"), account(7), at_ms(40));
        ASSERT_TRUE(sent) << sent.error().message();
        const RawMessage m = cl.sent();
        const std::string creds = header(m, HeaderName::Tag::Authorization);
        EXPECT_EQ(param(creds, "nc"), nc);
        EXPECT_EQ(param(creds, "cnonce"), cnonce);
        EXPECT_EQ(param(creds, "response"), expected_response(creds, "REGISTER", "secret"));
    }

    // Another account, account 0, another next hop, or no credentials at all: nothing preemptive.
    struct Other {
        auth::AccountId account;
        SocketAddress to;
    };
    // Each entry differs from the stored {7, kServer} in one point: another account, account 0, or
    // another next hop. The To URI is the same in all three.
    const Other others[] = {{8, kServer}, {0, kServer}, {7, *SocketAddress::parse("192.0.2.9:5060")}};
    for (const Other& o : others) {
        // The send itself succeeds in each case; the request simply goes out without credentials.
        ASSERT_TRUE(cl.ep.send_request_with_credentials(spec_for("REGISTER", o.to), account(o.account), at_ms(50)));
        EXPECT_EQ(message::count_headers(cl.sent(), HeaderName::Tag::Authorization), 0u);
    }
    ASSERT_TRUE(cl.ep.send_request(spec_for("REGISTER"), at_ms(50)));
    EXPECT_EQ(message::count_headers(cl.sent(), HeaderName::Tag::Authorization), 0u);

    // Counts moved only for the requests that carried the nonce.
    auto sent = cl.ep.send_request_with_credentials(spec_for("REGISTER"), account(7), at_ms(60));
    ASSERT_TRUE(sent);
    // Three requests used the nonce before this one. Had the four sent without credentials been
    // counted as well, this would read 00000008.
    EXPECT_EQ(param(header(cl.sent(), HeaderName::Tag::Authorization), "nc"), "00000004");
}

TEST(EndpointChallenge, DeclineForgetAndLimits) {
    EndpointConfig config;
    // One call at most, so a second INVITE can take the only place while the first one's challenge
    // is pending.
    config.max_dialogs = 1;
    Client cl(config);
    auto invite = cl.ep.send_invite(spec_for("INVITE"), at_ms(0));
    ASSERT_TRUE(invite);
    const TransactionId first{TransactionId::Kind::InviteClient, *invite};
    const RawMessage original = cl.sent();
    cl.answer(original, 407, challenge(true, "n1"), 10);
    // Removes the ACK of the 407, so that the later check for an empty queue sees only what the
    // refused resend did.
    drain(cl.ep);
    events(cl.ep);

    // At the call limit the INVITE stays pending, unsent.
    (void)cl.ep.send_invite(builder::request_with_call_id(spec_for("INVITE"), builder::shared_text("c2")), at_ms(20));
    drain(cl.ep);
    // The first INVITE no longer counts as a call after its 407, and the second now holds the
    // place that a resend would need.
    ASSERT_EQ(cl.ep.call_count(), 1u);
    auto refused = cl.ep.resend_with_credentials(first, account(7), at_ms(30));
    ASSERT_FALSE(refused);
    // The error is a variant: a limit comes as a SendError, while nothing to answer or missing
    // credentials come as a ResendError.
    const auto* e = std::get_if<SendError>(&refused.error().error);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, SendError::Kind::LimitReached);
    // A refusal by the limit keeps the entry, so the same challenge can still be answered once a
    // call ends. Missing credentials, further down, drop it.
    EXPECT_TRUE(cl.ep.pending_summary(first).has_value());
    EXPECT_EQ(drain(cl.ep).size(), 0u);

    // Declining removes the entry and records it under the call.
    EXPECT_TRUE(cl.ep.decline_pending(first));
    // The second decline finds no entry and says so by returning false.
    EXPECT_FALSE(cl.ep.decline_pending(first));
    EXPECT_FALSE(cl.ep.pending_summary(first).has_value());
    EXPECT_TRUE(recorded(cl.ep, header(original, HeaderName::Tag::CallId), diag::DecisionKind::AuthChallengeDeclined));
    auto after = cl.ep.resend_with_credentials(first, account(7), at_ms(40));
    ASSERT_FALSE(after);
    EXPECT_EQ(std::get<auth::ResendError>(after.error().error), auth::ResendError::NothingToAnswer);

    // A credentials record without password gives NoCredentials and drops the entry.
    Client c2;
    auto msg = c2.ep.send_request(spec_for("MESSAGE"), at_ms(0));
    ASSERT_TRUE(msg);
    const TransactionId challenged{TransactionId::Kind::NonInviteClient, *msg};
    const RawMessage sent = c2.sent();
    c2.answer(sent, 401, challenge(false, "n1"), 10);
    auth::AuthCredentials none;
    // An account id alone is not enough to answer; the record also needs a secret.
    none.account = 7;
    auto no = c2.ep.resend_with_credentials(challenged, none, at_ms(20));
    ASSERT_FALSE(no);
    EXPECT_EQ(std::get<auth::ResendError>(no.error().error), auth::ResendError::NoCredentials);
    // Returns false because the failed resend has already removed the entry.
    EXPECT_FALSE(c2.ep.forget_credentials(challenged));
    auto later = c2.ep.send_request(spec_for("MESSAGE"), at_ms(30));
    ASSERT_TRUE(later);
    const TransactionId forgotten{TransactionId::Kind::NonInviteClient, *later};
    c2.answer(c2.sent(), 401, challenge(false, "n2"), 40);
    // Here no resend was tried, so the entry is still held and forgetting it returns true.
    EXPECT_TRUE(c2.ep.forget_credentials(forgotten));
    EXPECT_FALSE(c2.ep.pending_summary(forgotten).has_value());
    // The diagnostic record of the first MESSAGE outlives its pending entry.
    EXPECT_TRUE(recorded(c2.ep, header(sent, HeaderName::Tag::CallId), diag::DecisionKind::AuthChallengeReceived));
}

// A chain is answered at most three times, however many other requests were
// answered and finished meanwhile: finished transactions leave no resend count
// behind to push a live chain's count out.
TEST(EndpointChallenge, ResendLimitHoldsWhileOtherChainsFinish) {
    EndpointConfig config;
    // The other requests below are answered at ms + 3 and get their timer pass at ms + 30. Those
    // 27 ms exceed the 20 ms set here, so each is finished before the next one starts.
    config.timers.t4 = Duration::from_millis(20);  // answered requests finish quickly
    Client cl(config);
    auto first = cl.ep.send_request(spec_for("MESSAGE"), at_ms(0));
    ASSERT_TRUE(first);
    TransactionId chain{TransactionId::Kind::NonInviteClient, *first};
    RawMessage request = cl.sent();
    std::uint64_t ms = 10;
    for (int i = 0; i < 2; ++i) {
        cl.answer(request, 401, challenge(false, "c" + std::to_string(i)), ms);
        auto again = cl.ep.resend_with_credentials(chain, account(7), at_ms(ms + 1));
        ASSERT_TRUE(again) << again.error().message();
        // The chain moves on with each resend. The next 401 has to answer the newest request, and
        // the next resend has to name the newest transaction.
        chain = *again;
        request = cl.sent();
        ms += 10;
    }
    events(cl.ep);
    // Meanwhile more other requests than the cache holds counts for are
    // challenged once, answered and finished, one after the other.
    for (int i = 0; i < 40; ++i) {
        // Each gets its own Call-ID, so these are separate requests and do not add to the chain
        // under test.
        auto other = cl.ep.send_request(
            builder::request_with_call_id(spec_for("MESSAGE"), builder::shared_text("other-" + std::to_string(i))),
            at_ms(ms));
        ASSERT_TRUE(other);
        const RawMessage sent = cl.sent();
        cl.answer(sent, 401, challenge(false, "o" + std::to_string(i)), ms + 1);
        auto resent = cl.ep.resend_with_credentials({TransactionId::Kind::NonInviteClient, *other}, account(7),
                                                    at_ms(ms + 2));
        ASSERT_TRUE(resent);
        cl.answer(cl.sent(), 200, "", ms + 3);
        cl.ep.handle_timeout(at_ms(ms + 30));  // timer K ends the answered ones
        // Clears what the timers may have queued, such as a retransmission of the chain's open
        // request. Otherwise sent() in the next round could find two messages.
        drain(cl.ep);
        ms += 40;
    }
    events(cl.ep);
    // The chain's third challenge is answered, its fourth declined.
    cl.answer(request, 401, challenge(false, "c2"), ms + 10);
    // The events were cleared just before, so the one counted here is the chain's third challenge.
    // Two were answered in the first loop.
    ASSERT_EQ(only<event::Challenged>(events(cl.ep)).size(), 1u);
    auto third = cl.ep.resend_with_credentials(chain, account(7), at_ms(ms + 11));
    ASSERT_TRUE(third);
    cl.answer(cl.sent(), 401, challenge(false, "c3"), ms + 20);
    // The limit acts when the response arrives: no Challenged event is raised and no entry is
    // kept, so the caller is never offered a challenge that it could not answer.
    EXPECT_TRUE(only<event::Challenged>(events(cl.ep)).empty()) << "a fourth answer to one chain";
    EXPECT_FALSE(cl.ep.pending_summary(*third).has_value());
}

// The held request of a challenge can be taken out, changed and put back, and
// the answer to the challenge then carries the changed request.
TEST(EndpointChallenge, HeldRequestTakenOutAndPutBackIsTheOneResent) {
    Client cl;
    auto spec = builder::request_with_body(spec_for("MESSAGE"), "text/plain", SharedBytes(as_bytes(std::string_view("long body"))));
    // The request goes out once with the long body. The exchange below concerns the copy held for
    // the resend.
    auto handle = cl.ep.send_request(spec, at_ms(0));
    ASSERT_TRUE(handle) << handle.error().message();
    const TransactionId key{TransactionId::Kind::NonInviteClient, *handle};
    const RawMessage original = cl.sent();
    cl.answer(original, 401, challenge(false, "n1"), 10);
    events(cl.ep);

    // Taking the challenge hands over the held request and removes the entry in one step. Until it
    // is put back, a resend for this key has nothing to answer.
    auto held = cl.ep.take_pending_challenge(key);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->request.body(), "long body");
    // Out of the cache, nothing is left to answer.
    EXPECT_FALSE(cl.ep.pending_summary(key));
    EXPECT_FALSE(cl.ep.take_pending_challenge(key));

    // Copied into a string of its own, because held->request is replaced below.
    const std::string via(message::header_value(held->request, HeaderName::Tag::Via).value_or(""));
    auto shorter = builder::request_from_message(held->request, via, 1, {}, as_bytes(std::string_view("short")));
    ASSERT_TRUE(shorter);
    held->request = *shorter;
    // Goes back under the same key, which is the name the resend uses for it.
    cl.ep.put_back_pending_challenge(key, std::move(*held));
    ASSERT_TRUE(cl.ep.pending_summary(key));

    auto resent = cl.ep.resend_with_credentials(key, account(7), at_ms(20));
    ASSERT_TRUE(resent) << resent.error().message();
    const RawMessage again = cl.sent();
    EXPECT_EQ(again.body(), "short");
    // The changed request is numbered just as an unchanged one would be: the original was 1, so
    // the resend is 2. Swapping the body while it was held does not use up a number.
    EXPECT_EQ(header(again, HeaderName::Tag::CSeq), "2 MESSAGE");
    EXPECT_EQ(message::count_headers(again, HeaderName::Tag::Authorization), 1u);
}

}  // namespace
}  // namespace brenvo::endpoint
