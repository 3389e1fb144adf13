// Out-of-dialog MESSAGE: sending with its limits, and answering arrivals.

#include "registration_fixture.h"
#include "ua/instant_message.h"

namespace brenvo::agent::test {
namespace {

// Only the length matters to the tests here, so the content is one character repeated.
SharedBytes bytes_of(std::size_t n) {
    const std::string text(n, 'x');
    return SharedBytes(as_bytes(text));
}

// The ceiling includes its own value: 1300 bytes go out and 1301 are refused. The third row shows
// that naming UDP as the account's stream protocol does not lift it, since UDP is no stream.
TEST(MessageSend, SizeCeilingUnlessTheAccountHasItsOwnStream) {
    const struct {
        std::optional<Protocol> stream;
        std::size_t size;
        bool sent;
    } cases[] = {
        {std::nullopt, 1300, true}, {std::nullopt, 1301, false}, {Protocol::Udp, 1301, false},
    };
    for (const auto& c : cases) {
        // A path that carries large datagrams, so only the MESSAGE ceiling decides.
        AgentConfig config = ua_config();
        config.endpoint.path_mtu = 9000;
        // The fixture takes an edit of the account record, so each row's stream protocol is in
        // place before anything is sent.
        RegistrarFixture f(
            [&](AccountRecord r) {
                r.stream_protocol = c.stream;
                return r;
            },
            config);
        auto sent = instant_message::send(f.agent, f.id, *uri::parse_owned("sip:bob@example.com"), "text/plain",
                                          bytes_of(c.size), f.now());
        EXPECT_EQ(sent.has_value(), c.sent) << c.size;
        if (!sent) {
            // The whole text is compared because it carries the offending size. Both refused rows
            // have 1301 bytes, so the number must come from the body and not from the ceiling.
            EXPECT_EQ(sent.error().message(),
                      "the body is " + std::to_string(c.size) +
                          " bytes, over the 1300-byte ceiling for a MESSAGE this end cannot prove will not cross a "
                          "congestion-unsafe hop");
        }
    }
}

// Numbers count only the MESSAGEs accepted: bob gets 0, the refused repeat takes none, the
// reordered URI gets 1 and the send after completion gets 2. A refusal that drew a number would
// make the reordered one 2.
TEST(MessageSend, OnePerTargetAndRefusalsDrawNoNumber) {
    RegistrarFixture f;
    const auto bob = *uri::parse_owned("sip:bob@example.com;a=1;b=2");
    const auto bob_reordered = *uri::parse_owned("sip:bob@example.com;b=2;a=1");
    auto first = instant_message::send(f.agent, f.id, bob, "text/plain", bytes_of(3), f.now());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 0U);
    // Kept now, because the answer to this first request is built from it later, after another
    // MESSAGE has gone out.
    const RawMessage request = f.sent_messages().at(0);
    // The angle brackets keep a and b as parameters of the URI. Without them they would read as
    // parameters of the To header itself.
    EXPECT_EQ(std::string(message::header_value(request, message::HeaderName{message::HeaderName::Tag::To}).value_or("")),
              "<sip:bob@example.com;a=1;b=2>");
    EXPECT_FALSE(message::header_value(request, message::HeaderName{message::HeaderName::Tag::Contact}));
    auto again = instant_message::send(f.agent, f.id, bob, "text/plain", bytes_of(3), f.now());
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().holds<UaError::MessagePending>());
    // Another byte order is another target.
    auto other = instant_message::send(f.agent, f.id, bob_reordered, "text/plain", bytes_of(3), f.now());
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, 1U);
    (void)f.sent();
    // Only the first MESSAGE is answered, so the single event must name number 0, while the one to
    // the reordered URI is still waiting.
    ASSERT_TRUE(f.datagram(f.answer(request, 200)));
    const auto done = of_kind<ev::MessageSent>(f.events());
    ASSERT_EQ(done.size(), 1U);
    EXPECT_EQ(done[0].message, 0U);
    EXPECT_EQ(done[0].status, 200);
    // Completion frees the target but not its number: the count goes on at 2 and does not return
    // to 0.
    auto free_again = instant_message::send(f.agent, f.id, bob, "text/plain", bytes_of(3), f.now());
    ASSERT_TRUE(free_again);
    EXPECT_EQ(*free_again, 2U);
}

// A send can be refused before any request is made, either because the server's host name has no
// address yet or because no account has the given id. The two cases carry different errors.
TEST(MessageSend, NotLocatedAndNoAccount) {
    RegistrarFixture f([](AccountRecord r) { return accounts::set_server_uri(std::move(r), *uri::parse_owned("sip:example.com")); });
    auto refused = instant_message::send(f.agent, f.id, *uri::parse_owned("sip:bob@example.com"), "text/plain",
                                         bytes_of(1), f.now());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "the account's server has not been located yet: no DNS answer has named an address");
    EXPECT_TRUE(instant_message::send(f.agent, 9, *uri::parse_owned("sip:bob@example.com"), "text/plain", bytes_of(1),
                                      f.now())
                    .error()
                    .holds<UaError::NoSuchAccount>());
    // A second agent with a usable account, whose count starts from 0 by itself.
    RegistrarFixture g;
    auto next = instant_message::send(g.agent, g.id, *uri::parse_owned("sip:bob@example.com"), "text/plain",
                                      bytes_of(1), g.now());
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, 0U);
}

// Completion is called directly, with no answer from the network. The first call has to remove the
// pending entry, so that the second finds nothing to report under the same number.
TEST(MessageSend, CompletingTwiceReportsOnce) {
    RegistrarFixture f;
    auto sent = instant_message::send(f.agent, f.id, *uri::parse_owned("sip:bob@example.com"), "text/plain",
                                      bytes_of(1), f.now());
    ASSERT_TRUE(sent);
    instant_message::complete(f.agent, *sent, 200, std::nullopt);
    instant_message::complete(f.agent, *sent, 200, std::nullopt);
    EXPECT_EQ(of_kind<ev::MessageSent>(f.events()).size(), 1U);
    EXPECT_TRUE(f.agent.messages_by_request.empty());
}

// Regression: a challenge to a MESSAGE that the agent did not answer (no
// credentials, or the nonce just answered challenged again) was kept, and the
// MESSAGE stayed pending for good: no MessageSent, and its target stayed busy.
TEST(MessageSend, AChallengeLeftUnansweredCompletesIt) {
    // Each row supplies its own account edit, status and challenge, so the same steps cover
    // accounts with and without credentials.
    for (const auto& c : kUnansweredChallenges) {
        SCOPED_TRACE(testing::Message() << c);
        RegistrarFixture f(c.account());
        const auto bob = *uri::parse_owned("sip:bob@example.com");
        auto sent = instant_message::send(f.agent, f.id, bob, "text/plain", bytes_of(3), f.now());
        ASSERT_TRUE(sent);
        const RawMessage request = f.sent_messages().at(0);
        ASSERT_TRUE(f.datagram(f.answer(request, c.status, c.challenge())));
        // With credentials the first challenge is answered by a resend, and only the second one,
        // made against that resent request, ends the MESSAGE. Without them the first challenge
        // already does, so this step is skipped.
        if (c.credentials) {
            const auto resent = f.sent_messages();
            ASSERT_EQ(resent.size(), 1U);
            EXPECT_NE(header(resent[0], c.answer_header()), "");
            EXPECT_TRUE(of_kind<ev::MessageSent>(f.events()).empty());
            ASSERT_TRUE(f.datagram(f.answer(resent[0], c.status, c.challenge())));
        }
        const auto done = of_kind<ev::MessageSent>(f.events());
        ASSERT_EQ(done.size(), 1U);
        // The number is the one the caller got at first, even where the request was resent with
        // credentials in between.
        EXPECT_EQ(done[0].message, *sent);
        EXPECT_EQ(done[0].status, c.status);
        EXPECT_TRUE(f.sent_messages().empty());
        // Both the entry by request and the record itself must go. One left behind would be a
        // MESSAGE nobody can finish.
        EXPECT_TRUE(f.agent.messages_by_request.empty());
        EXPECT_TRUE(f.agent.messages.empty());
        // The target is free again.
        EXPECT_TRUE(instant_message::send(f.agent, f.id, bob, "text/plain", bytes_of(3), f.now()));
    }
}

// The rows pin the edges: 32768 bytes pass and 32769 give 413, the type is compared without regard
// to case or parameters, and an empty body needs no Content-Type. When both type and coding are
// unacceptable, the 415 names the type, which is why the last row keeps the default Accept.
TEST(MessageReceive, Answers) {
    const struct {
        std::string extra;
        std::size_t body;
        std::uint16_t status;
        bool reported;
        std::string_view accept_header = "Accept";  // what a 415 names as acceptable
        std::string_view accept_value = "text/plain";
    } cases[] = {
        {"Content-Type: TEXT/Plain;charset=utf-8\n", 32768, 200, true},
        {"Content-Type: text/plain\n", 32769, 413, false},
        {"Content-Type: application/json\n", 2, 415, false},
        {"", 0, 200, true},
        // Regression: a gzip-coded text was accepted and its coded bytes reported as the message.
        {"Content-Type: text/plain\nContent-Encoding: gzip\n", 20, 415, false, "Accept-Encoding", "identity"},
        {"Content-Type: text/plain\nContent-Encoding: identity\n", 20, 200, true},
        // A type that is not text is named first, as a delivery notification from a peer expects.
        {"Content-Type: message/imdn+xml\nContent-Encoding: deflate\n", 20, 415, false},
    };
    // A new fixture for each row keeps the responses and events of one row out of the counts of
    // the next.
    for (const auto& c : cases) {
        RegistrarFixture f;
        FarRequest r;
        r.method = "MESSAGE";
        r.request_uri = "sip:alice@192.0.2.1:5060";
        r.to = "<sip:alice@example.com>";
        r.extra = c.extra;
        r.body = std::string(c.body, 'y');
        // A body over the datagram size arrives over a stream in practice; the check is the same.
        ASSERT_TRUE(f.request(r)) << c.extra;
        const RawMessage answer = f.only_response();
        EXPECT_EQ(ua_status(answer), c.status) << c.extra << c.body << answer.reason_text();
        if (c.status == 415) {
            EXPECT_EQ(header(answer, c.accept_header), c.accept_value) << c.extra;
        }
        const auto received = of_kind<ev::MessageReceived>(f.events());
        EXPECT_EQ(received.size(), c.reported ? 1U : 0U) << c.extra;
        // EXPECT_EQ lets the test go on after a mismatch, so the emptiness check keeps a failed
        // row from indexing an empty list.
        if (c.reported && !received.empty()) {
            EXPECT_EQ(received[0].account, std::optional<AccountId>(f.id));
        }
    }
}

// An arrival that matches no account is still answered 200 and handed to the application. The
// account field is then empty, so a reader of the event must test it before use.
TEST(MessageReceive, NoAccountStillReported) {
    RegistrarFixture f;
    FarRequest r;
    r.method = "MESSAGE";
    r.request_uri = "sip:nobody@192.0.2.1";
    r.to = "<sip:nobody@example.org>";
    ASSERT_TRUE(f.request(r));
    EXPECT_EQ(ua_status(f.only_response()), 200);
    const auto received = of_kind<ev::MessageReceived>(f.events());
    ASSERT_EQ(received.size(), 1U);
    EXPECT_FALSE(received[0].account);
}

}  // namespace
}  // namespace brenvo::agent::test
