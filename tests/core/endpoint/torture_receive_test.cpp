// The RFC 4475 torture messages through the receive path: what the endpoint
// answers by itself to each, and what reaches the user agent.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fixture.h"

namespace brenvo::endpoint {
namespace {

using namespace test;

// Reads a message byte for byte. Binary mode keeps the CRLFs unchanged on every platform. A
// missing file marks the test as failed with its path, and the caller goes on with an empty
// string.
std::string torture(std::string_view file) {
    const std::string path = std::string(BRENVO_TEST_DATA) + "/sip-torture/" + std::string(file);
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    // istreambuf_iterator takes raw characters, so spaces, line ends and NUL bytes all survive. A
    // formatted read would skip the white space these messages are meant to test.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Outcome {
    bool accepted = false;        // the receive call succeeded
    std::vector<std::string> sent;  // status lines queued
    std::vector<std::size_t> events;
};

// Runs one file through an endpoint of its own, so that no transaction or Call-ID from an earlier
// message can affect the result.
Outcome feed(std::string_view file) {
    Endpoint ep = make_endpoint();
    EXPECT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:5060"), std::nullopt, 0, Protocol::Udp}, at_ms(0)));
    const std::string bytes = torture(file);
    Outcome out;
    // accepted says whether the bytes parsed, not whether the request was welcome. A request
    // refused with a 400 can still count as accepted.
    out.accepted = ep.receive(input::Datagram{addr("198.51.100.1:5060"), addr("192.0.2.1:5060"), as_bytes(bytes), 0},
                              at_ms(10))
                       .has_value();
    for (auto& q : drain(ep)) {
        const std::string_view text = q.text();
        // Keeps the text before the first CR, the status line, so the table need not spell out
        // headers.
        out.sent.emplace_back(text.substr(0, text.find('\r')));
    }
    for (auto& e : events(ep)) out.events.push_back(e.index());
    return out;
}

// Positions in the event variant, which must be changed along with it if event types are added or
// reordered.
constexpr std::size_t kIncomingInvite = 11, kOutOfDialog = 23;

TEST(TortureReceive, EachMessageGetsItsAnswer) {
    struct Case {
        std::string_view file;
        bool parses;
        std::vector<std::string> sent;
        std::vector<std::size_t> events;
    };
    const std::vector<std::string> trying = {"SIP/2.0 100 Trying"};
    // The flag and the answer are independent. The requests that fail validation parse and still
    // get a 400, while clerr.dat does not parse and gets one too.
    const Case cases[] = {
        // Valid requests reach the user agent; INVITEs get their 100 first.
        {"wsinv.dat", true, trying, {kIncomingInvite}},
        {"intmeth.dat", true, {}, {kOutOfDialog}},
        {"esc01.dat", true, trying, {kIncomingInvite}},
        {"escnull.dat", true, {}, {kOutOfDialog}},
        {"lwsdisp.dat", true, {}, {kOutOfDialog}},
        {"longreq.dat", true, trying, {kIncomingInvite}},
        {"dblreq.dat", true, {}, {kOutOfDialog}},
        {"transports.dat", true, {}, {kOutOfDialog}},
        {"multipart-mime.dat", true, {}, {kOutOfDialog}},
        {"badbranch.dat", true, {}, {kOutOfDialog}},
        {"unkscm.dat", true, {}, {kOutOfDialog}},
        {"novelsc.dat", true, {}, {kOutOfDialog}},
        {"bext01.dat", true, {}, {kOutOfDialog}},
        {"invut.dat", true, trying, {kIncomingInvite}},
        {"regaut01.dat", true, {}, {kOutOfDialog}},
        {"zeromf.dat", true, {}, {kOutOfDialog}},
        {"cparam01.dat", true, {}, {kOutOfDialog}},
        {"sdp01.dat", true, trying, {kIncomingInvite}},
        // Responses that match no transaction of ours are dropped.
        {"noreason.dat", true, {}, {}},
        {"bcast.dat", true, {}, {}},
        // Requests that parse but fail validation: 400 naming the field.
        {"spaces-in-address.dat", true, {"SIP/2.0 400 Bad To"}, {}},
        {"baddate.dat", true, {"SIP/2.0 400 Bad Date"}, {}},
        {"badinv01.dat", true, {"SIP/2.0 400 Bad Via"}, {}},
        {"escruri.dat", true, {"SIP/2.0 400 Bad Request-URI"}, {}},
        {"mismatch01.dat", true, {"SIP/2.0 400 Bad CSeq"}, {}},
        {"quotbal.dat", true, {"SIP/2.0 400 Bad To"}, {}},
        {"regbadct.dat", true, {"SIP/2.0 400 Bad Contact"}, {}},
        {"scalar02.dat", true, {"SIP/2.0 400 Bad CSeq"}, {}},
        {"insuf.dat", true, {"SIP/2.0 400 Bad Call-ID"}, {}},
        // Datagrams that do not parse: answered when the start line and Via still read.
        {"clerr.dat", false, {"SIP/2.0 400 Content-Length Exceeds Message"}, {}},
        {"badvers.dat", false, {}, {}},
        {"ltgtruri.dat", false, {}, {}},
        {"lwsruri.dat", false, {}, {}},
    };
    // Failures name the file and do not stop the loop, so one run shows every message that
    // misbehaves.
    for (const Case& c : cases) {
        const Outcome o = feed(c.file);
        EXPECT_EQ(o.accepted, c.parses) << c.file;
        EXPECT_EQ(o.sent, c.sent) << c.file;
        EXPECT_EQ(o.events, c.events) << c.file;
    }
}

TEST(TortureReceive, AckThatFailsValidationIsDroppedSilently) {
    std::string ack = torture("spaces-in-address.dat");
    // Replaces the first word of the start line, everything up to the first space, which is the
    // method.
    ack.replace(0, ack.find(' '), "ACK");
    const auto cseq = ack.find("CSeq: ");
    const auto line_end = ack.find('\r', cseq);
    // The last space before the line's CR stands just ahead of the method: in "CSeq: 1 OPTIONS" it
    // is the one after the 1. The CSeq has to change with the start line, or the message would
    // fail for the mismatch and not for its To field.
    const auto method_at = ack.rfind(' ', line_end) + 1;
    ack.replace(method_at, line_end - method_at, "ACK");
    Endpoint ep = make_endpoint();
    ASSERT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:5060"), std::nullopt, 0, Protocol::Udp}, at_ms(0)));
    ASSERT_TRUE(ep.receive(input::Datagram{addr("198.51.100.1:5060"), addr("192.0.2.1:5060"), as_bytes(ack), 0},
                           at_ms(1)));
    // The same file sent as it stands gets "400 Bad To" in the table above. An ACK never gets a
    // response in SIP, so here the refusal must stay off the wire.
    EXPECT_EQ(ep.queued_transmits(), 0u);
    EXPECT_FALSE(ep.pop_event());
    // The refusal leaves a trace for diagnosis, even though neither the far end nor the user is
    // told.
    EXPECT_EQ(ep.recorder().general.entries.back().kind, diag::DecisionKind::RequestRefusedMalformed);
}

TEST(TortureReceive, SameInviteOnTwoBranchesIsAMergedRequest) {
    std::string first = torture("esc01.dat");
    std::string second = first;
    const auto branch = second.find("branch=") + 7;
    // A length of 0 makes this an insertion: the new text goes in front of the old branch value,
    // which stays behind it.
    second.replace(branch, 0, "z9hG4bKother");  // a branch of its own, everything else the same
    Endpoint ep = make_endpoint();
    ASSERT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:5060"), std::nullopt, 0, Protocol::Udp}, at_ms(0)));
    for (const std::string* m : {&first, &second}) {
        ASSERT_TRUE(ep.receive(input::Datagram{addr("198.51.100.1:5060"), addr("192.0.2.1:5060"), as_bytes(*m), 0},
                               at_ms(1)));
    }
    std::vector<std::string> sent;
    for (auto& q : drain(ep)) sent.emplace_back(q.text().substr(0, q.text().find('\r')));
    // Each branch opens its own server transaction and gets its own 100. The second is then
    // recognised as the same request by another path and refused with the 482.
    EXPECT_EQ(sent, (std::vector<std::string>{"SIP/2.0 100 Trying", "SIP/2.0 100 Trying", "SIP/2.0 482 Loop Detected"}));
    auto ev = events(ep);
    // The user agent sees the call once, so it cannot ring twice for one INVITE.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].index(), kIncomingInvite);
}

TEST(TortureReceive, FloodBeyondTheServerTransactionLimitGets503) {
    EndpointConfig config;
    // A limit of 4 against ten requests leaves 4 taken and 6 refused.
    config.max_server_transactions = 4;
    Endpoint ep = make_endpoint(config);
    ASSERT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:5060"), std::nullopt, 0, Protocol::Udp}, at_ms(0)));
    const std::string base = torture("intmeth.dat");
    std::size_t refused = 0, taken = 0;
    for (int i = 0; i < 10; ++i) {
        std::string m = base;
        // A branch of its own makes each copy a new transaction. With the same branch, the copies
        // would be repeats of the first and never reach the limit.
        m.replace(m.find("branch=") + 7, 0, "z9hG4bKflood" + std::to_string(i));
        m.replace(m.find("Call-ID: ") + 9, 0, std::to_string(i));  // ten calls, not ten copies of one
        // Everything arrives at 1 ms and nothing is answered in between, so the first four keep
        // their places and no room opens for a later one.
        ASSERT_TRUE(ep.receive(input::Datagram{addr("198.51.100.1:5060"), addr("192.0.2.1:5060"), as_bytes(m), 0},
                               at_ms(1)));
    }
    for (auto& q : drain(ep)) {
        if (q.text().rfind("SIP/2.0 503 Service Unavailable\r\n", 0) == 0) {
            ++refused;
            EXPECT_NE(q.text().find("Retry-After: 2\r\n"), std::string_view::npos);
        }
    }
    std::uint64_t last_refused = 0;
    for (auto& e : events(ep)) {
        // The event carries a running total, so the last one seen is compared with the number of
        // 503s and is not added up.
        if (auto* o = std::get_if<event::Overloaded>(&e)) last_refused = o->refused;
        if (std::holds_alternative<event::IncomingOutOfDialog>(e)) ++taken;
    }
    EXPECT_EQ(taken, 4u);
    EXPECT_EQ(refused, 6u);
    EXPECT_EQ(last_refused, 6u);
    EXPECT_EQ(ep.counters().requests_refused_at_limit, 6u);
}

}  // namespace
}  // namespace brenvo::endpoint
