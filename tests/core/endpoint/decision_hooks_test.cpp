// The endpoint's decision hooks: what an entry says about a message, where it
// is filed, and the bounds of the ring.
#include <gtest/gtest.h>

#include "fixture.h"

namespace brenvo::endpoint {
namespace {

using namespace test;

// Calls the recording hooks directly and reads the recorder back; no message is received from the
// network. The endpoint has no time until set_now or a hook that takes an instant supplies one,
// and until then a hook leaves nothing behind, so the order of clock and hook calls matters.
// Messages with a usable Call-ID share a record under it, while others land in the general ring.
TEST(DecisionHooks, NothingIsRecordedBeforeTheFirstTime) {
    Endpoint ep = make_endpoint();
    ep.record_message_decision(sip(request_text("OPTIONS")), diag::DecisionKind::RequestSent, true, std::nullopt);
    EXPECT_TRUE(ep.recorder().records.empty());
    ep.record_decision(sip(request_text("OPTIONS")), diag::DecisionKind::RegistrationGruuIgnored, at_ms(5));
    ASSERT_EQ(ep.recorder().records.size(), 1u);
    EXPECT_EQ(ep.now(), at_ms(5));
}

TEST(DecisionHooks, EntryFieldsAndFiling) {
    Endpoint ep = make_endpoint();
    ep.set_now(at_ms(1000));
    const auto request = sip(request_text("MESSAGE"));
    ep.record_message_decision(request, diag::DecisionKind::RequestSent, true, udp_to("192.0.2.2:5060"));
    ep.set_now(at_ms(2500));
    ep.record_failure(sip(response_text(request, 503)), FailureReason::Refused);
    // The response repeats the request's Call-ID, so both hooks file into this one record, in call
    // order.
    const auto* record = diag::find_record(ep.recorder(), as_bytes("call-1@192.0.2.1"));
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->entries.size(), 2u);
    const auto& sent = record->entries[0];
    EXPECT_EQ(sent.elapsed, Duration::zero());
    // The subject is a variant: a request stores its method as text, a response its status code as
    // a number.
    EXPECT_EQ(std::get<std::string>(sent.message->subject), "MESSAGE");
    EXPECT_TRUE(sent.message->outgoing);
    EXPECT_EQ(sent.message->bytes, request.bytes().size());
    EXPECT_EQ(sent.address, addr("192.0.2.2:5060"));
    EXPECT_EQ(sent.protocol, Protocol::Udp);
    const auto& refused = record->entries[1];
    EXPECT_EQ(refused.kind, diag::DecisionKind::FailureRefused);
    // Elapsed time counts from the record's first entry, not from the endpoint's start: 2500 -
    // 1000 = 1500 ms.
    EXPECT_EQ(refused.elapsed, Duration::from_millis(1500));
    EXPECT_EQ(std::get<std::uint16_t>(refused.message->subject), 503);
    // Two Call-ID lines: the endpoint's own ring.
    ep.record_message_decision(sip("OPTIONS sip:a@b SIP/2.0\nCall-ID: x\nCall-ID: y\n\n"),
                               diag::DecisionKind::RequestSent, false, std::nullopt);
    EXPECT_EQ(ep.recorder().general.entries.size(), 1u);
}

TEST(DecisionHooks, CapacitiesBoundTheRing) {
    struct Case {
        std::uint64_t capacity;
        std::size_t kept;
        std::uint64_t dropped;
    };
    // Three entries are offered each time, so kept and dropped add up to 3. Capacity 0 keeps none
    // yet still counts all three as dropped.
    for (const Case c : {Case{0, 0, 3}, Case{2, 2, 1}}) {
        EndpointConfig config;
        config.diagnostic_decisions = c.capacity;
        Endpoint ep = make_endpoint(config);
        ep.set_now(at_ms(0));
        for (int i = 0; i < 3; ++i) {
            ep.record_general(diag::DiagnosticEntry{diag::DecisionKind::TransportLost, {}, {}, {}, {}, {}});
        }
        EXPECT_EQ(ep.recorder().general.entries.size(), c.kept);
        EXPECT_EQ(ep.recorder().general.dropped, c.dropped);
    }
}

TEST(DecisionHooks, TransactionCallIdIsTrimmedOrNone) {
    Endpoint ep = make_endpoint();
    ep.set_now(at_ms(0));
    auto started = ep.start_non_invite_client(sip(request_text("OPTIONS")), udp_to("192.0.2.2:5060"));
    ASSERT_TRUE(started);
    EXPECT_EQ(**ep.transaction_call_id(started->id), "call-1@192.0.2.1");
    TransactionId stale = started->id;
    // The slot index stays the same and only the generation differs, so a lookup by index alone
    // would wrongly return the live transaction's Call-ID.
    stale.slot.generation++;
    EXPECT_FALSE(ep.transaction_call_id(stale));
}

}  // namespace
}  // namespace brenvo::endpoint
