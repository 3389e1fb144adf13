// Inbound dispatch at its edges: what a retransmitted INVITE gets once it has
// a final answer, in-dialog requests at the server-transaction limit, and the
// decisions recorded for requests refused at a limit.
#include <gtest/gtest.h>

#include "peer.h"

namespace brenvo::endpoint {
namespace {

using namespace test;

// A retransmitted INVITE repeats a 300-699 answer; after a 2xx the transaction
// is Accepted and nothing is repeated.
TEST(DispatchEdges, RetransmittedInviteAfterTheFinalAnswer) {
    struct Case {
        std::uint16_t status;
        std::vector<std::string> repeated;
    };
    const Case cases[] = {
        {486, {"SIP/2.0 486 Busy Here"}},
        {302, {"SIP/2.0 302 Moved Temporarily"}},
        {603, {"SIP/2.0 603 Decline"}},
        {200, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        Peer p;
        const std::string invite = peer_request("INVITE", "z9hG4bKrt1");
        p.datagram(invite, 0);
        const SlotHandle t = std::get<event::IncomingInvite>(events(p.ep).at(0)).transaction;
        p.sent();
        builder::ResponseSpec spec{message::StatusCode{c.status}};
        spec.contact = "<sip:me@192.0.2.1>";
        ASSERT_TRUE(p.ep.respond_invite(t, spec, at_ms(10)));
        const auto first = p.sent();
        ASSERT_EQ(first.size(), 1u);
        const std::uint64_t before = p.ep.counters().responses_retransmitted;
        p.datagram(invite, 20);
        EXPECT_EQ(p.sent(), c.repeated);
        EXPECT_EQ(p.ep.counters().responses_retransmitted, before + c.repeated.size());
        for (const auto& e : events(p.ep)) {
            EXPECT_FALSE(std::holds_alternative<event::IncomingInvite>(e)) << "reported again";
        }
    }
}

// At the server-transaction limit an out-of-dialog request is refused, while a
// BYE in an existing dialog is still taken.
TEST(DispatchEdges, ByeInADialogIsTakenAtTheServerTransactionLimit) {
    EndpointConfig config;
    config.max_server_transactions = 1;
    Peer p(config);
    const DialogId d = p.answered_dialog();
    p.datagram(peer_request("OPTIONS", "z9hG4bKopen", 1, "", "", "other-call"));
    ASSERT_EQ(p.ep.live_server_transactions(), 1u);
    p.sent();
    events(p.ep);
    p.datagram(peer_request("OPTIONS", "z9hG4bKover", 1, "", "", "third-call"));
    EXPECT_EQ(p.sent(), std::vector<std::string>{"SIP/2.0 503 Service Unavailable"});
    EXPECT_EQ(only<event::Overloaded>(events(p.ep)).size(), 1u);

    p.datagram(peer_request("BYE", "z9hG4bKbye", 2, "near", ""));
    const auto ev = events(p.ep);
    const auto byes = only<event::IncomingBye>(ev);
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_EQ(byes[0].dialog, d);
    EXPECT_TRUE(only<event::Overloaded>(ev).empty());
    EXPECT_EQ(p.ep.counters().requests_refused_at_limit, 1u);
    EXPECT_EQ(p.ep.live_server_transactions(), 2u);
}

// The overload refusal goes into the general ring with the method; the dialog
// refusal into the dialog's own record, and counts nothing.
TEST(DispatchEdges, RefusalsAtALimitRecordTheirDecisions) {
    EndpointConfig config;
    config.max_server_transactions = 1;
    Peer p(config);
    p.datagram(peer_request("OPTIONS", "z9hG4bKo1", 1, "", "", "first-call"));
    p.datagram(peer_request("MESSAGE", "z9hG4bKo2", 1, "", "", "second-call"));
    const auto overload = entries_of(&p.ep.recorder().general, diag::DecisionKind::RequestRefusedOverload);
    ASSERT_EQ(overload.size(), 1u);
    EXPECT_EQ(diag::decision_kind_name(overload[0].kind), "request.refused.overload");
    ASSERT_TRUE(overload[0].message);
    EXPECT_EQ(std::get<std::string>(overload[0].message->subject), "MESSAGE");
    EXPECT_FALSE(overload[0].message->outgoing);
    EXPECT_TRUE(call_entries(p.ep, "second-call", diag::DecisionKind::RequestRefusedOverload).empty());

    Peer q;
    q.answered_dialog("busy-dialog");
    for (std::uint32_t i = 0; i < kOpenInDialogRequests; ++i) {
        q.datagram(peer_request("INFO", "z9hG4bKi" + std::to_string(i), 2 + i, "near", "", "busy-dialog"));
    }
    q.sent();
    q.datagram(peer_request("NOTIFY", "z9hG4bKn", 40, "near", "Event: x\n", "busy-dialog"));
    EXPECT_EQ(q.sent(), std::vector<std::string>{"SIP/2.0 503 Service Unavailable"});
    const auto dialog = call_entries(q.ep, "busy-dialog", diag::DecisionKind::RequestRefusedDialog);
    ASSERT_EQ(dialog.size(), 1u);
    EXPECT_EQ(diag::decision_kind_name(dialog[0].kind), "request.refused.dialog");
    ASSERT_TRUE(dialog[0].message);
    EXPECT_EQ(std::get<std::string>(dialog[0].message->subject), "NOTIFY");
    EXPECT_TRUE(entries_of(&q.ep.recorder().general, diag::DecisionKind::RequestRefusedDialog).empty());
    EXPECT_TRUE(entries_of(&q.ep.recorder().general, diag::DecisionKind::RequestRefusedOverload).empty());
    EXPECT_EQ(q.ep.counters().requests_refused_at_limit, 0u);
}

// Only unanswered requests count against a dialog's sixteen: an answered
// transaction that lives on over UDP for Timer J (32 s) to repeat its answer
// does not hold the dialog's next NOTIFY back, and its end does not lower the
// count a second time.
TEST(DispatchEdges, AnsweredRequestsNoLongerCountAgainstTheDialog) {
    const auto in_dialog = [](Peer& p) {
        std::vector<SlotHandle> out;
        for (const auto& e : only<event::IncomingInDialog>(events(p.ep))) out.push_back(e.transaction);
        return out;
    };
    builder::ResponseSpec ok{message::StatusCode{200}};

    Peer p;
    p.answered_dialog("busy-dialog");
    for (std::uint32_t i = 0; i < kOpenInDialogRequests; ++i) {
        p.datagram(peer_request("NOTIFY", "z9hG4bKa" + std::to_string(i), 2 + i, "near", "Event: x\n", "busy-dialog"),
                   10 * i);
        const auto taken = in_dialog(p);
        ASSERT_EQ(taken.size(), 1u) << i;
        ASSERT_TRUE(p.ep.respond(taken[0], ok, at_ms(10 * i + 5)));
    }
    EXPECT_EQ(p.sent(), std::vector<std::string>(kOpenInDialogRequests, "SIP/2.0 200 OK"));
    p.datagram(peer_request("NOTIFY", "z9hG4bKa-next", 40, "near", "Event: x\n", "busy-dialog"), 500);
    EXPECT_EQ(in_dialog(p).size(), 1u);
    EXPECT_TRUE(p.sent().empty()) << "refused while every earlier request was answered";

    // One answered request, then sixteen left open; the answered one's Timer J
    // ends it before the open ones' answer deadlines: the dialog is still full.
    Peer q;
    q.answered_dialog("busy-dialog");
    q.datagram(peer_request("INFO", "z9hG4bKfirst", 2, "near", "", "busy-dialog"), 0);
    const auto first = in_dialog(q);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(q.ep.respond(first[0], ok, at_ms(1)));
    for (std::uint32_t i = 0; i < kOpenInDialogRequests; ++i) {
        q.datagram(peer_request("INFO", "z9hG4bKo" + std::to_string(i), 3 + i, "near", "", "busy-dialog"), 1000);
    }
    EXPECT_EQ(in_dialog(q).size(), kOpenInDialogRequests);
    q.sent();
    q.ep.handle_timeout(at_ms(32500));
    q.sent();
    q.datagram(peer_request("NOTIFY", "z9hG4bKfull", 40, "near", "Event: x\n", "busy-dialog"), 32500);
    EXPECT_EQ(q.sent(), std::vector<std::string>{"SIP/2.0 503 Service Unavailable"});
    EXPECT_TRUE(in_dialog(q).empty());
}

}  // namespace
}  // namespace brenvo::endpoint
