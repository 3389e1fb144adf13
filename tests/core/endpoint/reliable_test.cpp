// The reliable-provisional record store: slot reuse, the two indexes, pending.
#include "core/endpoint/reliable.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace brenvo::reliable {
namespace {

using endpoint::test::sip;

// Leaves received and acknowledged at their defaults, so has_pending counts the record until a
// test acknowledges it. No timer is set either, which lets the store be tested without an
// endpoint.
ProvisionalRecord sent_record(SlotHandle transaction, DialogId dialog, std::uint32_t rseq) {
    ProvisionalRecord r;
    r.give_up = Instant::from_millis(32000);
    r.transaction = transaction;
    r.dialog = dialog;
    r.rseq = rseq;
    r.method = "INVITE";
    return r;
}

TEST(ProvisionalStore, ReuseAndStaleHandles) {
    ProvisionalStore store;
    // The store takes this id purely as a key: no such dialog exists here.
    const DialogId d{{1, 0}};
    const SlotHandle first = store.insert(sent_record({5, 0}, d, 10));
    ASSERT_TRUE(store.remove(first));
    const SlotHandle second = store.insert(sent_record({5, 0}, d, 11));
    // The two handles share an index and differ only in generation, which is how resolve and
    // remove can refuse the old one while the slot is in use again.
    EXPECT_EQ(second.index, first.index);
    EXPECT_EQ(second.generation, first.generation + 1);
    EXPECT_EQ(store.resolve(first), nullptr);
    EXPECT_FALSE(store.remove(first));
    // Removal has to clear both indexes: an entry left by the first record would make these lists
    // two long.
    EXPECT_EQ(store.records_of({5, 0}), std::vector<SlotHandle>{second});
    EXPECT_EQ(store.records_of_dialog(d), std::vector<SlotHandle>{second});
}

TEST(ProvisionalStore, ReceivedRecordsAreNotPendingAndAcknowledgedOnesStopBeing) {
    ProvisionalStore store;
    const DialogId d{{2, 0}};
    ProvisionalRecord received;
    received.received = true;
    received.dialog = d;
    const SlotHandle in = store.insert(received);
    EXPECT_EQ(store.records_of_dialog(d), std::vector<SlotHandle>{in});
    // The received record was given no transaction, so it must not turn up under {0, 0}, a value a
    // real handle can have.
    EXPECT_TRUE(store.records_of({0, 0}).empty());
    EXPECT_FALSE(store.has_pending({0, 0}));
    const SlotHandle out = store.insert(sent_record({3, 1}, d, 7));
    EXPECT_TRUE(store.has_pending({3, 1}));
    // Acknowledging edits the stored record in place; it stays live and indexed until remove is
    // called.
    store.resolve(out)->acknowledged = true;
    EXPECT_FALSE(store.has_pending({3, 1}));
    ASSERT_TRUE(store.remove(out));
    EXPECT_TRUE(store.records_of({3, 1}).empty());
    // Both records were filed under one dialog, so removing one must leave the other's entry.
    EXPECT_EQ(store.records_of_dialog(d), std::vector<SlotHandle>{in});
    EXPECT_EQ(store.live(), 1u);
}

}  // namespace
}  // namespace brenvo::reliable

namespace brenvo::endpoint {
namespace {

using namespace test;

TEST(ProvisionalStore, EndsOfTransactionsAndDialogsTakeTheirRecordsAndTimers) {
    Endpoint ep = make_endpoint();
    ep.set_now(at_ms(0));
    auto started = ep.start_invite_server(sip(invite_text()), tcp_to("192.0.2.1:5060"));
    ASSERT_TRUE(started);
    const DialogId d{{0, 0}};
    reliable::ProvisionalRecord sent;
    sent.give_up = at_ms(32000);
    sent.transaction = started->id.slot;
    sent.dialog = d;
    // Scheduled before the insert because the record carries the timer's handle.
    sent.timer = ep.schedule_timer(at_ms(500), {EndpointTimer::Kind::ProvisionalRetransmit, 0, 0});
    ep.provisionals().insert(sent);
    reliable::ProvisionalRecord received;
    received.received = true;
    received.dialog = DialogId{{9, 0}};
    // Tied to another dialog and to no transaction, so ending the INVITE transaction must spare
    // it.
    const SlotHandle kept = ep.provisionals().insert(received);
    ep.terminate_transaction(started->id, TransactionEndReason::Completed);
    EXPECT_EQ(ep.provisionals().live(), 1u);
    // Empty means the record's retransmit timer, due at 500 ms, went with it.
    EXPECT_TRUE(ep.timer_queue().empty());
    EXPECT_NE(ep.provisionals().resolve(kept), nullptr);
}

}  // namespace
}  // namespace brenvo::endpoint
