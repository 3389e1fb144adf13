// Transactions at their edges: the earliest deadline against the timer queue
// for every table, the order of events across one call's inputs, slots whose
// generation runs out, and a CANCEL asked for before an INVITE's first answer
// when that answer is final.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "edges.h"

namespace brenvo::endpoint {
namespace {

using namespace test;
using message::HeaderName;
using Kind = TransactionId::Kind;

// ---- earliest deadline ----

// A transaction of each table whose first deadline is known, against a timer
// queue entry just before, at and just after it.
TEST(TransactionEdges, TransactionDeadlineAgainstTheTimerQueueInEveryTable) {
    struct Case {
        Kind kind;
        std::uint64_t deadline_ms;  // the transaction's earliest, started at 1 s
    };
    const Case cases[] = {
        {Kind::InviteClient, 1500},      // timer A, T1
        {Kind::NonInviteClient, 1500},   // timer E, T1
        {Kind::InviteServer, 1500},      // timer G after a 486, T1
        {Kind::NonInviteServer, 33000},  // timer J after a 200, 64 x T1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(debug(TransactionId{c.kind, {}}));
        Endpoint ep = make_endpoint();
        ep.set_now(at_ms(1000));
        const Destination far = udp_to("192.0.2.2:5060");
        switch (c.kind) {
            case Kind::InviteClient: ASSERT_TRUE(ep.start_invite_client(sip(invite_text()), far)); break;
            case Kind::NonInviteClient:
                ASSERT_TRUE(ep.start_non_invite_client(sip(request_text("OPTIONS")), far));
                break;
            case Kind::InviteServer: {
                const RawMessage invite = sip(invite_text());
                auto started = ep.start_invite_server(invite, far);
                ASSERT_TRUE(started);
                ep.server_respond(started->id, sip(response_text(invite, 486)), far);
                break;
            }
            case Kind::NonInviteServer: {
                const RawMessage options = sip(request_text("OPTIONS"));
                auto started = ep.start_non_invite_server(options, far);
                ASSERT_TRUE(started);
                EXPECT_FALSE(ep.next_deadline()) << "Trying has no timer";
                ep.server_respond(started->id, sip(response_text(options, 200)), far);
                break;
            }
        }
        const Instant deadline = at_ms(c.deadline_ms);
        EXPECT_EQ(ep.next_deadline(), deadline);
        struct Probe {
            std::int64_t offset_ns;
            bool timer_wins;
        };
        for (const Probe probe : {Probe{1, false}, Probe{0, false}, Probe{-1, true}, Probe{1'000'000'000, false},
                                  Probe{-999'999'999, true}}) {
            SCOPED_TRACE(probe.offset_ns);
            const Instant at = Instant::from_nanos(deadline.nanos() + static_cast<std::uint64_t>(probe.offset_ns));
            const TimerKey key = ep.schedule_timer(at, {EndpointTimer::Kind::KeepAlive, 9, 0});
            EXPECT_EQ(ep.next_deadline(), probe.timer_wins ? at : deadline);
            ep.cancel_timer(key);
        }
        EXPECT_EQ(ep.next_deadline(), deadline);
    }
}

// ---- event order ----

std::string kind_of(const EndpointEvent& e) {
    constexpr const char* kNames[] = {
        "Provisional",      "ReliableProvisional", "Established",     "Failed",
        "ReinviteProgress", "ReinviteAnswered",    "ReinviteFailed",  "ReinviteGlare",
        "CancelSent",       "Cancelled",           "CancelLostRace",  "IncomingInvite",
        "IncomingReinvite", "IncomingCancel",      "IncomingAck",     "IncomingPrack",
        "IncomingBye",      "IncomingInDialog",    "Challenged",      "TokenChallenged",
        "DialogTerminated", "Response",            "RequestFailed",   "IncomingOutOfDialog",
        "TransactionTerminated", "ResolveNeeded",  "FlowFailed",      "Overloaded",
        "TransportWanted"};
    static_assert(std::size(kNames) == std::variant_size_v<EndpointEvent>);
    return kNames[e.index()];
}

// Events of several inputs, left in the queue and popped at the end, come out
// in the order they were produced: dispatch of a request, a provisional with
// the CANCEL it released, the CANCEL's answer, and the 487 with the dialog and
// transaction it ends.
TEST(TransactionEdges, EventsKeepTheirOrderAcrossInputs) {
    Peer p;
    p.datagram(peer_request("OPTIONS", "z9hG4bKo1", 1, "", "", "opt-1"));

    auto spec = builder::request_new(*message::parse_method("INVITE"), *uri::parse_owned("sip:carol@198.51.100.1"),
                                     kPeerTcp, addr("198.51.100.1:40000"));
    spec = builder::request_with_to(std::move(spec), "<sip:carol@198.51.100.1>");
    spec = builder::request_with_from(std::move(spec), "<sip:me@192.0.2.1>");
    spec = builder::request_with_contact(std::move(spec), "<sip:me@192.0.2.1;transport=tcp>");
    const auto invite = p.ep.send_invite(spec, at_ms(10));
    ASSERT_TRUE(invite) << invite.error().message();
    auto out = drain(p.ep);
    ASSERT_FALSE(out.empty());
    const RawMessage request = parsed(out.back().text());
    ASSERT_TRUE(p.ep.cancel(*invite, at_ms(20)));
    EXPECT_TRUE(drain(p.ep).empty()) << "no CANCEL before a provisional";

    p.stream(answer_to(request, 180, "b1", "Contact: <sip:carol@198.51.100.1:40000;transport=tcp>\n"), 30);
    out = drain(p.ep);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].text().rfind("CANCEL ", 0), 0u);
    const RawMessage cancel = parsed(out[0].text());
    p.stream(answer_to(cancel, 200), 40);
    p.stream(answer_to(request, 487), 50);

    const auto all = events(p.ep);
    std::vector<std::string> kinds;
    for (const auto& e : all) kinds.push_back(kind_of(e));
    const std::vector<std::string> expected{"IncomingOutOfDialog", "Provisional",      "CancelSent",
                                            "Response",            "TransactionTerminated", "DialogTerminated",
                                            "Cancelled",           "TransactionTerminated"};
    ASSERT_EQ(kinds, expected);
    const SlotHandle cancel_tx = std::get<event::CancelSent>(all[2]).cancel;
    EXPECT_EQ(std::get<event::CancelSent>(all[2]).invite, *invite);
    EXPECT_EQ(std::get<event::Response>(all[3]).transaction, cancel_tx);
    EXPECT_EQ(std::get<event::TransactionTerminated>(all[4]).transaction,
              (TransactionId{Kind::NonInviteClient, cancel_tx}));
    EXPECT_EQ(std::get<event::DialogTerminated>(all[5]).dialog, *std::get<event::Provisional>(all[1]).dialog);
    EXPECT_EQ(std::get<event::DialogTerminated>(all[5]).reason, DialogEndReason::Refused);
    EXPECT_EQ(std::get<event::Cancelled>(all[6]).invite, *invite);
    EXPECT_EQ(std::get<event::TransactionTerminated>(all[7]).transaction, (TransactionId{Kind::InviteClient, *invite}));
    EXPECT_FALSE(p.ep.pop_event());
}

// ---- slots whose generation runs out ----

transaction::NonInviteClient options_record(std::string_view branch) {
    const RawMessage request = sip(request_text("OPTIONS", branch));
    auto key = transaction::client_key_of_request(request);
    EXPECT_TRUE(key.has_value());
    return transaction::non_invite_client_record(*key, request, udp_to("192.0.2.2:5060"), Timers{}, at_ms(0));
}

std::string branch_of(const transaction::NonInviteClient* t) { return t ? t->key.branch : std::string("(none)"); }

// A slot at generation 4294967294 is reused once more, at 4294967295; removing
// it there retires the slot, and later records go to other slots.
TEST(TransactionEdges, LastGenerationIsUsedOnceThenRetired) {
    SlotTable<transaction::NonInviteClient> table;
    const SlotHandle first = table.insert(options_record("z9hG4bKg1"));
    const SlotHandle other = table.insert(options_record("z9hG4bKg2"));
    table.set_generation_for_test(first.index, 4294967294u);
    const SlotHandle before_last{first.index, 4294967294u};
    EXPECT_EQ(branch_of(table.resolve(before_last)), "z9hG4bKg1");
    const auto removed = table.remove(before_last);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->request.bytes().size(), sip(request_text("OPTIONS", "z9hG4bKg1")).bytes().size());

    const SlotHandle last = table.insert(options_record("z9hG4bKg3"));
    EXPECT_EQ(last, (SlotHandle{first.index, 4294967295u})) << "the freed slot, its next generation";
    EXPECT_EQ(debug(TransactionId{Kind::NonInviteClient, last}), "non-INVITE client#0.4294967295");
    EXPECT_EQ(table.resolve(before_last), nullptr);
    EXPECT_EQ(branch_of(table.resolve(last)), "z9hG4bKg3");

    ASSERT_TRUE(table.remove(other));
    ASSERT_TRUE(table.remove(last));
    EXPECT_EQ(table.live(), 0u);
    EXPECT_EQ(table.resolve(last), nullptr);
    EXPECT_EQ(table.resolve(SlotHandle{first.index, 0}), nullptr) << "no wrap to generation 0";

    // The other slot is reused; the retired one never is.
    const SlotHandle a = table.insert(options_record("z9hG4bKg4"));
    const SlotHandle b = table.insert(options_record("z9hG4bKg5"));
    EXPECT_EQ(a, (SlotHandle{other.index, 1}));
    EXPECT_EQ(b, (SlotHandle{2, 0}));
    EXPECT_EQ(table.resolve(last), nullptr);
    EXPECT_EQ(table.live(), 2u);
}

// ---- CANCEL asked in Calling ----

// The CANCEL waits for a provisional; when the first answer is final the
// INVITE is never cancelled: no CANCEL goes out, then or later.
TEST(TransactionEdges, PendingCancelIsDroppedWhenTheFirstAnswerIsFinal) {
    struct Case {
        std::uint16_t status;
        std::string outcome;  // the event the final answer gives
    };
    const Case cases[] = {{486, "Failed"}, {487, "Failed"}, {200, "Established"}, {603, "Failed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        OutgoingCall call;
        Endpoint& ep = call.ep;
        const SlotHandle invite = call.invite;
        ASSERT_TRUE(ep.cancel(invite, at_ms(100)));
        auto deliver = [&](std::uint16_t status, std::uint64_t ms) { call.answer(call.request, status, ms); };
        deliver(c.status, 200);
        std::vector<EndpointEvent> seen = events(ep);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(kind_of(seen.back()), c.outcome);
        EXPECT_EQ(ep.cancel(invite, at_ms(250)).error().kind, CancelError::Kind::TooLate);
        // Later provisionals are absorbed and the timers run out; nothing is a CANCEL.
        deliver(180, 300);
        deliver(c.status, 400);
        std::vector<std::string> sent;
        for (const auto& q : drain(ep)) sent.push_back(std::string(q.text().substr(0, q.text().find(' '))));
        for (;;) {
            const auto next = ep.next_deadline();
            if (!next || next->millis() > 40000) break;
            ep.handle_timeout(*next);
            for (const auto& q : drain(ep)) sent.push_back(std::string(q.text().substr(0, q.text().find(' '))));
            for (auto& e : events(ep)) seen.push_back(std::move(e));
        }
        for (auto& e : events(ep)) seen.push_back(std::move(e));
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "CANCEL"), 0) << "sent: " << ::testing::PrintToString(sent);
        for (const auto& e : seen) {
            EXPECT_NE(kind_of(e), "CancelSent");
            EXPECT_NE(kind_of(e), "Cancelled");
            EXPECT_NE(kind_of(e), "CancelLostRace");
        }
        EXPECT_FALSE(ep.is_cancelled(invite));
        EXPECT_EQ(ep.invite_client(invite), nullptr) << "the INVITE's transaction has ended";
        EXPECT_EQ(ep.cancel(invite, at_ms(41000)).error().kind, CancelError::Kind::NoSuchTransaction);
    }
}

}  // namespace
}  // namespace brenvo::endpoint
