// Two agents in memory: an out-of-dialog MESSAGE from one is received by the
// other, and its answer completes it at the sender.

#include <gtest/gtest.h>

#include "../agent_pair.h"

namespace brenvo::agent::test {
namespace {

TEST(AgentPairMessage, AMessageIsReceivedByOneAgentAndCompletedAtTheOther) {
    AgentPair p;
    AccountRecord bob;
    // The address matches the request URI of the MESSAGE below, which lets the receiver assign it
    // to this account.
    bob = std::move(bob).with_address_of_record(*uri::parse_owned("sip:bob@192.0.2.2"));
    p.b.accounts.emplace(take(p.b.next.accounts), std::move(bob));

    auto spec = builder::request_new(message::Method{message::Method::Tag::Message},
                                     *uri::parse_owned("sip:bob@192.0.2.2"), 0, p.b_at);
    spec = builder::request_with_to(std::move(spec), "<sip:bob@192.0.2.2>");
    spec = builder::request_with_from(std::move(spec), "<sip:alice@192.0.2.1>");
    spec = builder::request_with_body(std::move(spec), "text/plain", SharedBytes(as_bytes("hello bob")));
    auto sent = p.a.endpoint.send_request(spec, p.now());
    ASSERT_TRUE(sent.has_value());
    // The message is filed after sending, because the key needs the transaction number that
    // send_request returns. It must be there before carry brings the answer back.
    const MessageHandle handle = take(p.a.next.messages);
    p.a.messages.emplace(handle, PendingMessage{});
    p.a.messages_by_request.emplace(RequestKey{endpoint::TransactionId::Kind::NonInviteClient, *sent}, handle);

    // A single carry takes the request over and the answer back, so both agents have finished
    // their part when it returns.
    EXPECT_EQ(p.carry(), 2U);  // the MESSAGE and its 200
    const auto received = of_kind<ev::MessageReceived>(drain_events(p.b));
    ASSERT_EQ(received.size(), 1U);
    // Bob's is the first account of this agent, so its id is 0.
    EXPECT_EQ(received[0].account, 0U);
    EXPECT_EQ(received[0].request.body(), "hello bob");
    const auto done = of_kind<ev::MessageSent>(drain_events(p.a));
    ASSERT_EQ(done.size(), 1U);
    // The handle shows that the answer was traced through the request key to the message filed
    // above.
    EXPECT_EQ(done[0].message, handle);
    EXPECT_EQ(done[0].status, 200);
    EXPECT_TRUE(p.a.messages.empty());

    p.advance_to(40000);  // nothing retransmits once answered
    // At 40 s the default 32 s life of a non-INVITE transaction is over, so a timer still
    // resending would have shown up as a datagram.
    EXPECT_EQ(p.carry(), 0U);
}

}  // namespace
}  // namespace brenvo::agent::test
