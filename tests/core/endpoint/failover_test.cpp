// Failover through the endpoint: a request that got a 503, timed out or lost
// its transport is sent again to the next located target.
#include <gtest/gtest.h>

#include <stdexcept>

#include "fixture.h"

#include "core/message/typed.h"

namespace brenvo::endpoint {
namespace {

using namespace test;
using message::HeaderName;

// Sends requests to one target, makes them fail by a 503, a 486, silence or a closed connection,
// and checks which failures leave a failover candidate and how it is used up. Client binds a UDP
// transport, spec_for builds a request for kFirst, and the tests feed in answers, timeouts or a
// close. The candidate is looked up by the failed transaction's id until a retry or a drop
// consumes it. Steps share one transmit queue, so leftovers must be drained before sent(), which
// expects exactly one message.
constexpr TransportId kUdp = 0, kTcp = 1;
const SocketAddress kLocal = *SocketAddress::parse("192.0.2.1:5060");
const SocketAddress kFirst = *SocketAddress::parse("192.0.2.2:5060");
const SocketAddress kSecond = *SocketAddress::parse("192.0.2.3:5060");

struct Client {
    Endpoint ep;
    // EXPECT is used because the fatal ASSERT macros cannot be used in a constructor.
    explicit Client(EndpointConfig config = {}) : ep(make_endpoint(config)) {
        EXPECT_TRUE(ep.receive(input::Bound{kLocal, std::nullopt, kUdp, Protocol::Udp}, at_ms(0)));
    }
    QueuedTransmit sent() {
        auto out = drain(ep);
        EXPECT_EQ(out.size(), 1u);
        // EXPECT_EQ does not stop the test, and back() on an empty vector is undefined, so an
        // empty queue has to throw here.
        if (out.empty()) throw std::runtime_error("nothing was queued");
        return out.back();
    }
    void answer(const RawMessage& request, std::uint16_t status, const SocketAddress& from, std::uint64_t ms) {
        // response_text ends its lines in LF alone, so sip() adds the CRs that wire() expects to
        // find already there.
        const RawMessage r = sip(response_text(request, status));
        ASSERT_TRUE(ep.receive(input::Datagram{from, kLocal, r.bytes(), kUdp}, at_ms(ms)));
    }
};

builder::RequestSpec spec_for(std::string_view method, TransportId transport = kUdp) {
    auto spec =
        builder::request_new(*message::parse_method(method), *uri::parse_owned("sip:example.com"), transport, kFirst);
    spec = builder::request_with_to(std::move(spec), "<sip:alice@example.com>");
    return builder::request_with_from(std::move(spec), "<sip:alice@example.com>");
}

TEST(EndpointFailover, ServiceUnavailableMovesToTheNextTarget) {
    struct Case {
        const char* method;
        TransactionId::Kind kind;
        bool is_register;
        bool is_invite;
    };
    const Case cases[] = {
        {"REGISTER", TransactionId::Kind::NonInviteClient, true, false},
        {"INVITE", TransactionId::Kind::InviteClient, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        Client cl;
        const bool invite = c.is_invite;
        auto handle = invite ? cl.ep.send_invite(spec_for(c.method), at_ms(0))
                             : cl.ep.send_request(spec_for(c.method), at_ms(0));
        ASSERT_TRUE(handle) << handle.error().message();
        const TransactionId first{c.kind, *handle};
        // The key of the candidate is kind plus handle, and this first copy is kept as the
        // reference for the header comparison after the retry.
        const RawMessage original = wire(cl.sent().text());
        EXPECT_FALSE(cl.ep.failover_info(first)) << "nothing failed yet";
        cl.answer(original, 503, kFirst, 10);
        // Without this the ACK would still be queued and sent() after the retry would count two
        // messages.
        drain(cl.ep);  // the ACK of the 503 for an INVITE

        const auto info = cl.ep.failover_info(first);
        ASSERT_TRUE(info);
        EXPECT_EQ(*info, (locate::FailoverInfo{kFirst, kUdp, c.is_register, c.is_invite}));

        locate::TargetCursor cursor{{kFirst, kSecond}, 0};
        // The cursor starts at index 0 on kFirst, so moving past the failed target yields kSecond.
        const auto next = locate::move_past(cursor, info->target);
        ASSERT_EQ(next, kSecond);
        auto retried = cl.ep.retry_failover(first, *next, at_ms(20));
        ASSERT_TRUE(retried) << retried.error().message();
        EXPECT_EQ(retried->kind, c.kind);
        EXPECT_TRUE(cl.ep.transaction_exists(*retried));
        const QueuedTransmit q = cl.sent();
        EXPECT_EQ(q.address, kSecond);
        EXPECT_EQ(q.transport, kUdp);
        const RawMessage again = wire(q.text());
        EXPECT_EQ(header(again, HeaderName::Tag::CSeq), header(original, HeaderName::Tag::CSeq));
        EXPECT_EQ(header(again, HeaderName::Tag::CallId), header(original, HeaderName::Tag::CallId));
        EXPECT_EQ(header(again, HeaderName::Tag::From), header(original, HeaderName::Tag::From));
        // The retry is a new transaction and needs its own branch, so Via must differ while CSeq,
        // Call-ID and From stay the same.
        EXPECT_NE(header(again, HeaderName::Tag::Via), header(original, HeaderName::Tag::Via));

        // The candidate went with the retry; a second retry finds nothing.
        EXPECT_FALSE(cl.ep.failover_info(first));
        auto twice = cl.ep.retry_failover(first, kSecond, at_ms(30));
        ASSERT_FALSE(twice);
        EXPECT_EQ(twice.error().kind, SendError::Kind::UnknownTransport);

        // The second target answers; nothing more is kept.
        cl.answer(again, 200, kSecond, 40);
        drain(cl.ep);
        EXPECT_FALSE(cl.ep.failover_info(*retried));
    }
}

TEST(EndpointFailover, OnlyFailuresThatMoveOnAreKept) {
    // A 486 stands; a timeout moves on; a dropped candidate is gone.
    Client cl;
    auto busy = cl.ep.send_request(spec_for("OPTIONS"), at_ms(0));
    ASSERT_TRUE(busy);
    cl.answer(wire(cl.sent().text()), 486, kFirst, 10);
    EXPECT_FALSE(cl.ep.failover_info({TransactionId::Kind::NonInviteClient, *busy}));

    auto silent = cl.ep.send_request(spec_for("OPTIONS"), at_ms(100));
    ASSERT_TRUE(silent);
    const TransactionId id{TransactionId::Kind::NonInviteClient, *silent};
    std::vector<EndpointEvent> seen;
    // A non-INVITE client gives up after 64 times T1, with T1 at 500 ms. Sent at 100, it expires
    // at 32100, and send_times still runs a deadline equal to its limit.
    send_times(cl.ep, 100 + 64 * 500, "OPTIONS", &seen);
    EXPECT_FALSE(cl.ep.transaction_exists(id));
    ASSERT_TRUE(cl.ep.failover_info(id));
    EXPECT_TRUE(cl.ep.drop_failover(id));
    EXPECT_FALSE(cl.ep.drop_failover(id));
    EXPECT_FALSE(cl.ep.failover_info(id));
}

// A retry refused before its branch is drawn leaves the identifier sequence
// where it was: the next request is the same as on an endpoint that never tried.
TEST(EndpointFailover, RefusedRetryDrawsNothing) {
    // The lambda returns a string, so it uses EXPECT throughout: ASSERT would need a void
    // function.
    auto run = [](bool try_retry) {
        Client cl;
        EXPECT_TRUE(cl.ep.receive(input::Bound{*SocketAddress::parse("192.0.2.1:40000"), kFirst, kTcp, Protocol::Tcp},
                                  at_ms(0)));
        auto handle = cl.ep.send_request(spec_for("OPTIONS", kTcp), at_ms(0));
        EXPECT_TRUE(handle);
        const TransactionId id{TransactionId::Kind::NonInviteClient, *handle};
        drain(cl.ep);
        EXPECT_TRUE(cl.ep.receive(input::Closed{kTcp}, at_ms(10)));
        EXPECT_TRUE(cl.ep.failover_info(id).has_value()) << "transport loss moves on";
        if (try_retry) {
            // No TCP transport reaches the second target.
            auto retried = cl.ep.retry_failover(id, kSecond, at_ms(20));
            EXPECT_FALSE(retried);
            if (!retried) {
                EXPECT_EQ(retried.error().kind, SendError::Kind::UnknownTransport);
            }
            EXPECT_FALSE(cl.ep.failover_info(id)) << "the candidate is consumed";
        }
        drain(cl.ep);
        EXPECT_TRUE(cl.ep.send_request(spec_for("OPTIONS"), at_ms(30)));
        return std::string(cl.sent().text());
    };
    // Both runs start from the same entropy, so equal text means equal draws. A branch drawn by
    // the refused retry would shift the tag, Call-ID and branch of the last request by one draw.
    EXPECT_EQ(run(true), run(false));
}

}  // namespace
}  // namespace brenvo::endpoint
