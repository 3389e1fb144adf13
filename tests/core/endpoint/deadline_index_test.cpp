// The endpoint files each transaction's next deadline in an ordered index and
// the timer pass visits only the due ones. These tests drive a mixed
// population of transactions through seeded random schedules and hold the
// endpoint to a plain walk over every transaction it holds: the same next
// deadline after every step, and on every timer pass the same timers fired in
// the same order with the same sends, ends and re-armed timers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "core/message/typed.h"
#include "fixture.h"

namespace brenvo::endpoint {
namespace {

using namespace test;
using Kind = TransactionId::Kind;

// Drives one endpoint with generated SIP traffic and checks it against a model that fires timers
// on copied transaction records. Schedule owns the endpoint, the clock and the random source; its
// step methods start, answer, repeat or acknowledge requests, and register new transactions in
// Oracle. Oracle keeps only ids and looks each record up again on every visit, so a path that
// creates a transaction must add its id or the walk will miss it. Schedule::pass runs the model
// first, then the endpoint, and compares the two. The last test uses fixed times and a single
// client transaction instead.
const SocketAddress kLocal = addr("192.0.2.1:5060");
const SocketAddress kFar = addr("192.0.2.2:5060");
constexpr TransportId kUdp = 0;
constexpr TransportId kTcp = 1;

// Adds a CR before each LF without looking at the character before it, so the input must have bare
// LF line ends: "a\r\n" would come out as "a\r\r\n".
std::string crlf(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string client_request(std::string_view method, bool tcp, std::string_view branch, std::uint32_t cseq) {
    return std::string(method) + " sip:bob@192.0.2.2 SIP/2.0\r\nVia: SIP/2.0/" + (tcp ? "TCP" : "UDP") +
           " 192.0.2.1:5060;branch=" + std::string(branch) +
           "\r\nMax-Forwards: 70\r\nFrom: <sip:alice@192.0.2.1>;tag=a1\r\nTo: <sip:bob@192.0.2.2>\r\n"
           "Call-ID: c" + std::string(branch) + "@192.0.2.1\r\nCSeq: " + std::to_string(cseq) + " " +
           std::string(method) + "\r\nContact: <sip:alice@192.0.2.1>\r\nContent-Length: 0\r\n\r\n";
}

// The mirror of client_request. The branch also feeds the From tag, and the Call-ID starts with
// "s" instead of "c", which keeps calls from the two directions apart. To has no tag, so the
// request stands outside any dialog.
std::string far_request(std::string_view method, bool tcp, std::string_view branch, std::uint32_t cseq) {
    return std::string(method) + " sip:alice@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/" + (tcp ? "TCP" : "UDP") +
           " 192.0.2.2:5060;branch=" + std::string(branch) +
           "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@192.0.2.2>;tag=f" + std::string(branch) +
           "\r\nTo: <sip:alice@192.0.2.1>\r\nCall-ID: s" + std::string(branch) + "@192.0.2.2\r\nCSeq: " +
           std::to_string(cseq) + " " + std::string(method) +
           "\r\nContact: <sip:bob@192.0.2.2>\r\nContent-Length: 0\r\n\r\n";
}

// The far end's ACK of our failure response to its INVITE: same branch, our To tag.
std::string far_ack(const RawMessage& invite, const RawMessage& response) {
    std::string text = "ACK sip:alice@192.0.2.1 SIP/2.0\r\n";
    // Copying keeps the INVITE's Via with its branch, which ties the ACK to the server
    // transaction. To is left out of the copy because the INVITE's own To is untagged.
    for (const auto& span : invite.headers()) {
        const std::string_view name = invite.header_name_text(span);
        const std::string value(invite.header_value_text(span));
        if (name == "Via" || name == "From" || name == "Call-ID" || name == "Max-Forwards") {
            text += std::string(name) + ": " + value + "\r\n";
        }
    }
    text += "To: " + header(response, message::HeaderName::Tag::To) + "\r\n";
    // An ACK repeats the INVITE's sequence number and changes only the method, so "7 INVITE" is
    // acknowledged as "7 ACK". The CSeq is dereferenced unchecked, so the INVITE must have a
    // readable one.
    text += "CSeq: " + std::to_string(message::cseq(invite)->number) + " ACK\r\nContent-Length: 0\r\n\r\n";
    return text;
}

// The plain walk: every transaction the schedule learned of, looked at one by one.
struct Oracle {
    // Ids in the order they were registered, each once. None is removed when its transaction ends;
    // visit passes over an id whose lookup gives null.
    std::vector<TransactionId> known;

    // Calls f with the id and a const reference to one of four record types, so f has to be
    // generic. as_const selects the read-only accessor: the mutable one is the way a record gets
    // changed and filed again, and the walk must not disturb the index it is checking.
    template <class F>
    void visit(Endpoint& ep, F&& f) const {
        for (const TransactionId& id : known) {
            switch (id.kind) {
                case Kind::InviteClient:
                    if (const auto* t = std::as_const(ep).invite_client(id.slot)) f(id, *t);
                    break;
                case Kind::NonInviteClient:
                    if (const auto* t = std::as_const(ep).non_invite_client(id.slot)) f(id, *t);
                    break;
                case Kind::InviteServer:
                    if (const auto* t = std::as_const(ep).invite_server(id.slot)) f(id, *t);
                    break;
                case Kind::NonInviteServer:
                    if (const auto* t = std::as_const(ep).non_invite_server(id.slot)) f(id, *t);
                    break;
            }
        }
    }

    // The smallest of all transaction deadlines and the first endpoint timer, or nullopt when
    // there is neither. With transactions due at 500 and 32000 ms and an endpoint timer at 300 ms,
    // the result is 300 ms.
    std::optional<Instant> next_deadline(Endpoint& ep) const {
        std::optional<Instant> best;
        auto consider = [&](std::optional<Instant> t) {
            if (t && (!best || *t < *best)) best = t;
        };
        visit(ep, [&](const TransactionId&, const auto& t) { consider(transaction::earliest(t)); });
        // The endpoint reports one deadline for its own timers and its transactions together, so
        // the queue has to be counted here for the two to be equal. Only the first entry is read,
        // which relies on keys sorting by deadline first.
        if (!ep.timer_queue().empty()) consider(ep.timer_queue().begin()->first.deadline);
        return best;
    }
};

// One run of random traffic. A seed repeats the same run only while the pick calls keep their
// number and order: an extra draw anywhere shifts every later choice. The standard leaves the
// distribution's algorithm open, so another standard library may give another run.
struct Schedule {
    Endpoint ep = make_endpoint(quiet());
    Oracle oracle;
    std::mt19937 random;
    std::uint64_t now_ms = 0;
    std::uint32_t next_branch = 0;
    // far_request_of hands out pointers into this vector, so such a pointer must not be kept
    // across far_end_asks, which may grow it.
    std::vector<std::pair<TransactionId, RawMessage>> far_requests;  // server transactions and what started them
    // `fired` and `ended` are counted from the model's side of each pass, not from the endpoint's
    // output.
    std::uint64_t passes = 0, fired = 0, ended = 0;

    static EndpointConfig quiet() {
        EndpointConfig c;
        c.keepalive_interval.reset();  // only transaction timers here
        return c;
    }

    // Both transports are bound before any step runs, since sends and arrivals name them by id.
    // TCP is bound with its remote address, while UDP has none and each datagram carries its own.
    explicit Schedule(std::uint32_t seed) : random(seed) {
        ep.transport_bound(kUdp, Protocol::Udp, kLocal, std::nullopt, at_ms(0));
        ep.transport_bound(kTcp, Protocol::Tcp, kLocal, kFar, at_ms(0));
    }

    // Draws from 0 to n - 1 inclusive. n must not be 0, because n - 1 would wrap to the largest
    // 32-bit value; random_known therefore returns before drawing from an empty list.
    std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random); }
    // The prefix is the RFC 3261 magic cookie, which lets a transaction be matched by its branch.
    // One counter serves both directions, so no branch comes up twice in a run.
    std::string branch() { return "z9hG4bKd" + std::to_string(next_branch++); }
    Instant now() const { return at_ms(now_ms); }

    void arrive(const std::string& bytes, bool tcp) {
        // Over TCP the whole message arrives as a single chunk. A failed ASSERT leaves only this
        // function, not the step that called it; the test loop stops on HasFatalFailure.
        const auto r = tcp ? ep.receive(input::Stream{as_bytes(bytes), kTcp}, now())
                           : ep.receive(input::Datagram{kFar, kLocal, as_bytes(bytes), kUdp}, now());
        ASSERT_TRUE(r.has_value()) << bytes;
    }

    // Gathers the live matches first and draws once, so each match is equally likely. With no
    // match nothing is drawn and the calling step does nothing.
    template <class Pred>
    std::optional<TransactionId> random_known(Pred&& pred) {
        std::vector<TransactionId> live;
        oracle.visit(ep, [&](const TransactionId& id, const auto&) {
            if (pred(id)) live.push_back(id);
        });
        if (live.empty()) return std::nullopt;
        return live[pick(static_cast<std::uint32_t>(live.size()))];
    }

    void start_client() {
        const bool invite = pick(2) == 0;
        const bool tcp = pick(3) == 0;
        // The start calls take no time argument, so the endpoint's clock must be brought up to
        // date first, or the timers would be armed from an older instant.
        ep.set_now(now());
        const std::string b = branch();
        RawMessage request = wire(client_request(invite ? "INVITE" : "OPTIONS", tcp, b, 1));
        const Destination d = tcp ? tcp_to("192.0.2.2:5060", kTcp) : udp_to("192.0.2.2:5060", kUdp);
        auto started = invite ? ep.start_invite_client(std::move(request), d)
                              : ep.start_non_invite_client(std::move(request), d);
        ASSERT_TRUE(started);
        oracle.known.push_back(started->id);
    }

    void answer_client() {
        const auto id = random_known([](const TransactionId& id) { return id.is_client(); });
        if (!id) return;
        // 486 is listed twice to double its odds: two draws in five end an INVITE with a failure.
        // 100 and 180 are provisional and leave it waiting.
        static constexpr std::uint16_t kInvite[] = {100, 180, 200, 486, 486};
        static constexpr std::uint16_t kOther[] = {100, 200, 404};
        const bool invite = id->kind == Kind::InviteClient;
        const std::uint16_t status = invite ? kInvite[pick(5)] : kOther[pick(3)];
        const auto destination = ep.transaction_destination(*id);
        ASSERT_TRUE(destination);
        // A reference into the live record, not a copy. The answer may change or end that
        // transaction, so the response text is built in full before arrive runs, and `request` is
        // not used afterwards.
        const RawMessage& request = invite ? std::as_const(ep).invite_client(id->slot)->request
                                           : std::as_const(ep).non_invite_client(id->slot)->request;
        arrive(crlf(response_text(request, status)), destination->protocol == Protocol::Tcp);
    }

    void far_end_asks() {
        const bool invite = pick(2) == 0;
        const bool tcp = pick(3) == 0;
        const std::string method = invite ? "INVITE" : "MESSAGE";
        const std::string text = far_request(method, tcp, branch(), 7);
        arrive(text, tcp);
        // The 408 an unanswered request gets at 64*T1 is the endpoint's own
        // timer queue, not a transaction timer: this schedule leaves it out.
        std::vector<TimerKey> answer_deadlines;
        // Keys are collected first and cancelled in a second loop, so the queue does not change
        // while it is being iterated.
        for (const auto& [key, timer] : ep.timer_queue()) {
            if (timer.kind == EndpointTimer::Kind::AnswerDeadline) answer_deadlines.push_back(key);
        }
        for (const TimerKey& key : answer_deadlines) ep.cancel_timer(key);
        RawMessage request = wire(text);
        const auto key = transaction::server_key(request, method);
        ASSERT_TRUE(key);
        const auto id = ep.find_server(*key);
        if (!id) return;  // answered statelessly
        // A second entry for one id would make visit report it twice, and the model would then
        // expect its sends and its end twice.
        if (std::find(oracle.known.begin(), oracle.known.end(), *id) == oracle.known.end()) {
            oracle.known.push_back(*id);
            far_requests.emplace_back(*id, std::move(request));
        }
    }

    // Gives null when the id did not come from far_end_asks.
    const RawMessage* far_request_of(const TransactionId& id) const {
        for (const auto& [known, request] : far_requests) {
            if (known == id) return &request;
        }
        return nullptr;
    }

    // Sends the stored bytes again unchanged, with the same branch and over the same transport, so
    // they count as a retransmission. No new transaction is expected, hence nothing is registered.
    void far_end_repeats() {
        const auto id = random_known([](const TransactionId& id) { return !id.is_client(); });
        if (!id) return;
        const RawMessage* request = far_request_of(*id);
        ASSERT_NE(request, nullptr);
        arrive(std::string(as_text(request->bytes())), ep.transaction_destination(*id)->protocol == Protocol::Tcp);
    }

    void answer_server() {
        const auto id = random_known([](const TransactionId& id) { return !id.is_client(); });
        if (!id) return;
        // 486 again has double weight, here two draws in four, which gives far_end_acks failures
        // to acknowledge.
        static constexpr std::uint16_t kInvite[] = {180, 200, 486, 486};
        static constexpr std::uint16_t kOther[] = {100, 200, 404};
        const bool invite = id->kind == Kind::InviteServer;
        const std::uint16_t status = invite ? kInvite[pick(4)] : kOther[pick(3)];
        ep.set_now(now());
        const RawMessage* request = far_request_of(*id);
        ASSERT_NE(request, nullptr);
        // A 100 goes out with an empty To tag, every other status with "l1". The transaction may
        // have been answered before; the call's result is not examined, and the deadline
        // comparison after the step is what checks its effect.
        ep.server_respond(*id, sip(answer_to(*request, status, status > 100 ? "l1" : "")),
                          *ep.transaction_destination(*id));
    }

    void far_end_acks() {
        // Only an INVITE answered with 300 or above qualifies. The ACK to a 2xx is not part of the
        // INVITE's server transaction in RFC 3261, so a 200 is left out, as is a 180.
        const auto id = random_known([&](const TransactionId& id) {
            const auto* t = id.kind == Kind::InviteServer ? std::as_const(ep).invite_server(id.slot) : nullptr;
            return t && t->last_response && t->last_response->response() &&
                   t->last_response->response()->code.value >= 300;
        });
        if (!id) return;
        const auto* t = std::as_const(ep).invite_server(id->slot);
        arrive(far_ack(*far_request_of(*id), *t->last_response), t->destination.protocol == Protocol::Tcp);
    }

    // The pass at `at`, checked against the walk. The walk works on copies of
    // the records: in rounds, each firing every due timer in table order,
    // until none is due (a resend re-arms later, but a second timer of the
    // same transaction may already be due too).
    void pass(Instant at) {
        // Empties both queues, so that what is collected after handle_timeout comes from this pass
        // alone.
        drain(ep);
        (void)events(ep);
        struct Model {
            TransactionId id;
            std::variant<transaction::InviteClient, transaction::NonInviteClient, transaction::InviteServer,
                         transaction::NonInviteServer>
                record;
            bool ended = false;
        };
        std::vector<Model> model;
        // Each record is copied into the model before the endpoint runs, so firing a timer here
        // leaves the real transaction untouched.
        oracle.visit(ep, [&](const TransactionId& id, const auto& t) { model.push_back(Model{id, t, false}); });
        // visit goes in order of registration, but the expected firing order is by id, so the
        // copies are sorted. The vector does not grow after this, which keeps the Model pointers
        // below valid.
        std::sort(model.begin(), model.end(), [](const Model& a, const Model& b) { return a.id < b.id; });
        auto earliest_of = [](const Model& m) {
            return std::visit([](const auto& t) { return transaction::earliest(t); }, m.record);
        };
        std::vector<std::string> want_sent;
        std::vector<std::pair<TransactionId, TransactionEndReason>> want_ends;
        for (bool any = true; any;) {
            any = false;
            // The due list is fixed before anything fires. If A has two due timers and B one, the
            // order is A, B, then A again in the next round. The loop ends because a firing either
            // ends the transaction, clears the timer or moves it past `at`.
            std::vector<Model*> due;
            for (Model& m : model) {
                const auto e = earliest_of(m);
                // An ended copy stays in the vector for the count at the end of the pass, so the
                // flag is needed to keep it from firing again.
                if (!m.ended && e && *e <= at) due.push_back(&m);
            }
            for (Model* m : due) {
                any = true;
                ++fired;
                const auto step = std::visit([&](auto& t) { return transaction::fire_timer(t, at); }, m->record);
                if (step.output.message) want_sent.emplace_back(as_text(step.output.message->bytes()));
                if (step.output.ends) {
                    m->ended = true;
                    want_ends.emplace_back(m->id, step.output.cause);
                }
            }
        }

        ep.handle_timeout(at);
        ++passes;

        // Sends and ends are compared as two separate sequences: order is checked within each, not
        // between a send and an end.
        std::vector<std::string> sent;
        for (const QueuedTransmit& q : drain(ep)) sent.emplace_back(q.text());
        std::vector<std::pair<TransactionId, TransactionEndReason>> ends;
        for (const EndpointEvent& e : events(ep)) {
            if (const auto* t = std::get_if<event::TransactionTerminated>(&e)) ends.emplace_back(t->transaction, t->reason);
        }
        ASSERT_EQ(sent, want_sent) << "at " << at.millis() << " ms";
        // Turns the ends into text so that a mismatch prints readable ids and reasons.
        auto list = [](const std::vector<std::pair<TransactionId, TransactionEndReason>>& v) {
            std::string out;
            for (const auto& [id, why] : v) out += debug(id) + " " + std::to_string(static_cast<int>(why)) + "; ";
            return out;
        };
        ASSERT_EQ(list(ends), list(want_ends)) << "at " << at.millis() << " ms";
        // Every transaction left, due or not, has the timers the walk gives it.
        std::size_t left = 0;
        oracle.visit(ep, [&](const TransactionId& id, const auto& t) {
            ++left;
            const auto m = std::find_if(model.begin(), model.end(), [&](const Model& x) { return x.id == id; });
            // A failed ASSERT here returns from the lambda only, so the walk goes on to the next
            // transaction.
            ASSERT_NE(m, model.end()) << debug(id);
            EXPECT_FALSE(m->ended) << debug(id);
            EXPECT_EQ(transaction::earliest(t), earliest_of(*m)) << debug(id);
        });
        // Each modelled transaction must be either still present or ended: of 12 modelled with 3
        // ends, 9 must be left. This catches one that vanished without an end event.
        EXPECT_EQ(left + want_ends.size(), model.size());
        ended += want_ends.size();
    }

    void step() {
        // Values 0 to 6 have one chance in ten each; 7, 8 and 9 fall to the default, so three
        // steps in ten aim for the next deadline.
        switch (pick(10)) {
            case 0: start_client(); break;
            case 1: answer_client(); break;
            case 2: far_end_asks(); break;
            case 3: far_end_repeats(); break;
            case 4: answer_server(); break;
            case 5: far_end_acks(); break;
            case 6:
                // A pass at a time of no deadline in particular.
                now_ms += pick(3000);
                pass(now());
                break;
            default:
                // A pass at the next deadline, as a driver would run it.
                if (const auto next = ep.next_deadline(); next && next->millis() >= now_ms) {
                    // The clock jumps exactly onto the deadline, which tests that a timer due at
                    // `at` itself fires. The condition above keeps the clock from moving back.
                    now_ms = next->millis();
                    pass(*next);
                } else {
                    // Moves 1 to 500 ms without a pass, so that time still advances when no timer
                    // is running.
                    now_ms += 1 + pick(500);
                }
                break;
        }
        drain(ep);
        (void)events(ep);
    }
};

TEST(DeadlineIndex, RandomSchedulesMatchAPlainWalk) {
    struct Case {
        std::uint32_t seed;
        int steps;
    };
    const Case cases[] = {{1, 1500}, {7, 1500}, {42, 3000}, {20260101, 3000}};
    for (const Case& c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        Schedule s(c.seed);
        // Assertions that fail inside the step methods return only from those methods, so the loop
        // has to look for a fatal failure itself.
        for (int i = 0; i < c.steps && !::testing::Test::HasFatalFailure(); ++i) {
            s.step();
            ASSERT_EQ(s.ep.next_deadline(), s.oracle.next_deadline(s.ep)) << "after step " << i;
        }
        // Run out every timer.
        for (int left = 100'000; const auto next = s.ep.next_deadline(); --left) {
            // No new traffic arrives in this phase, so the deadlines must run dry. The countdown
            // turns a timer that keeps re-arming into a failure instead of an endless loop.
            ASSERT_GT(left, 0) << "the timers never ran out";
            if (::testing::Test::HasFatalFailure()) return;
            s.now_ms = std::max(s.now_ms, next->millis());
            s.pass(at_ms(s.now_ms));
        }
        // What is left waits for an answer or an ACK with no timer running.
        s.oracle.visit(s.ep, [&](const TransactionId& id, const auto& t) {
            EXPECT_EQ(transaction::earliest(t), std::nullopt) << debug(id);
        });
        // The schedule reached what it is meant to: many passes, firings and ends.
        EXPECT_GT(s.passes, 100u);
        // Without such floors, a schedule that did almost nothing would succeed by comparing empty
        // lists. They hold for each seed separately.
        EXPECT_GT(s.fired, 100u);
        EXPECT_GT(s.ended, 50u);
    }
}

// A record changed through the endpoint's accessor is filed again: a client
// transaction whose response moved it from timer E to timer K wakes the
// endpoint at K, not at the E it no longer has.
TEST(DeadlineIndex, ARecordChangedInPlaceIsFiledAgain) {
    Endpoint ep = make_endpoint();
    ep.set_now(at_ms(0));
    auto started = ep.start_non_invite_client(sip(request_text("OPTIONS")), udp_to("192.0.2.2:5060"));
    ASSERT_TRUE(started);
    // Timer E starts at T1, 500 ms, and is earlier than the transaction's timeout, so it is the
    // one reported.
    EXPECT_EQ(ep.next_deadline(), at_ms(500));
    // The pointer is obtained before the response is applied, so filing inside the accessor alone
    // could not see the new timer; next_deadline has to reflect the later change.
    auto* t = ep.non_invite_client(started->id.slot);
    ASSERT_NE(t, nullptr);
    (void)transaction::non_invite_client_response(*t, sip(response_text(t->request, 200)), at_ms(100));
    // The response came at 100 ms and timer K runs for T4, 5000 ms over UDP: 100 + 5000 = 5100.
    EXPECT_EQ(ep.next_deadline(), at_ms(5100));
    ep.handle_timeout(at_ms(500));
    // A stale entry for timer E would show up here as a resent request.
    EXPECT_TRUE(drain(ep).empty());
    EXPECT_TRUE(ep.non_invite_client(started->id.slot));
    ep.handle_timeout(at_ms(5100));
    EXPECT_FALSE(ep.non_invite_client(started->id.slot));
    EXPECT_EQ(ep.next_deadline(), std::nullopt);
}

}  // namespace
}  // namespace brenvo::endpoint
