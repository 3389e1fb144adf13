// Regression: responses carried the request's Via lines unchanged, so a top
// Via whose sent-by was a name or another address got no received, and an
// rport without a value stayed empty (RFC 3261 18.2.1, RFC 3581 4).
#include <gtest/gtest.h>

#include "core/message/response.h"
#include "peer.h"

namespace brenvo::endpoint {
namespace {

using namespace test;

// Parses the text and returns one string per Via header line, not per comma-separated value: an
// answer with two values on the first line and one on the second gives two entries. The values are
// copied because the views refer to the local message, which is gone once the function returns.
std::vector<std::string> vias_of(std::string_view text) {
    const RawMessage m = wire(text);
    std::vector<std::string> out;
    for (std::string_view v : message::header_values_named(m, "Via")) out.emplace_back(v);
    return out;
}

// Writes the lines with bare LF, so callers pass the result through crlf_of or sip before use. The
// Via text goes in verbatim between the request line and Max-Forwards and must therefore end in
// its own newline. A CSeq method other than OPTIONS contradicts the request line, which is how the
// refused request further down is made.
std::string options_with(std::string_view via_lines, std::string_view cseq_method = "OPTIONS") {
    return std::string("OPTIONS sip:me@192.0.2.1 SIP/2.0\n") + std::string(via_lines) +
           "Max-Forwards: 70\nFrom: <sip:carol@198.51.100.1>;tag=far\nTo: <sip:me@192.0.2.1>\nCall-ID: via-1\n"
           "CSeq: 1 " + std::string(cseq_method) + "\nContent-Length: 0\n\n";
}

// One row of the table below. The last field holds the expected top value alone; the test appends
// the untouched second value of the same line before comparing.
struct ViaCase {
    const char* what;
    const char* source;  // the packet's source
    const char* via;     // the top Via value as sent
    const char* answered;
};

const ViaCase kViaCases[] = {
    {"name sent-by", "198.51.100.1:5060", "SIP/2.0/UDP client.example.com:5060;branch=z9hG4bKv1",
     "SIP/2.0/UDP client.example.com:5060;branch=z9hG4bKv1;received=198.51.100.1"},
    {"same IP", "198.51.100.1:5060", "SIP/2.0/UDP 198.51.100.1:5060;branch=z9hG4bKv2",
     "SIP/2.0/UDP 198.51.100.1:5060;branch=z9hG4bKv2"},
    {"same IP, other port", "198.51.100.1:5099", "SIP/2.0/UDP 198.51.100.1:5060;branch=z9hG4bKv3",
     "SIP/2.0/UDP 198.51.100.1:5060;branch=z9hG4bKv3"},
    {"other IP", "198.51.100.1:5060", "SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bKv4",
     "SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bKv4;received=198.51.100.1"},
    {"rport empty, same IP", "198.51.100.1:40123", "SIP/2.0/UDP 198.51.100.1:5060;rport;branch=z9hG4bKv5",
     "SIP/2.0/UDP 198.51.100.1:5060;rport=40123;branch=z9hG4bKv5;received=198.51.100.1"},
    {"rport empty behind a NAT", "198.51.100.1:40124", "SIP/2.0/UDP 10.0.0.5:5060 ; branch=z9hG4bKv6 ;RPORT",
     "SIP/2.0/UDP 10.0.0.5:5060 ; branch=z9hG4bKv6 ;RPORT=40124;received=198.51.100.1"},
    {"rport with a value, same IP", "198.51.100.1:40125", "SIP/2.0/UDP 198.51.100.1:5060;rport=7000;branch=z9hG4bKv7",
     "SIP/2.0/UDP 198.51.100.1:5060;rport=7000;branch=z9hG4bKv7"},
    {"rport with a value, other IP", "198.51.100.1:40126", "SIP/2.0/UDP 10.0.0.5;rport=7000;branch=z9hG4bKv8",
     "SIP/2.0/UDP 10.0.0.5;rport=7000;branch=z9hG4bKv8;received=198.51.100.1"},
    {"received already there", "198.51.100.1:5060", "SIP/2.0/UDP 10.0.0.5;received=10.9.9.9;branch=z9hG4bKv9",
     "SIP/2.0/UDP 10.0.0.5;received=198.51.100.1;branch=z9hG4bKv9"},
    {"IPv6 other address", "[2001:db8::1]:5060", "SIP/2.0/UDP [2001:db8::9]:5060;branch=z9hG4bKva",
     "SIP/2.0/UDP [2001:db8::9]:5060;branch=z9hG4bKva;received=2001:db8::1"},
    {"IPv6 same address, rport", "[2001:db8::1]:40127", "SIP/2.0/UDP [2001:DB8:0::1]:5060;rport;branch=z9hG4bKvb",
     "SIP/2.0/UDP [2001:DB8:0::1]:5060;rport=40127;branch=z9hG4bKvb;received=2001:db8::1"},
    {"IPv6 name sent-by", "[2001:db8::1]:5060", "SIP/2.0/UDP phone.example;branch=z9hG4bKvc",
     "SIP/2.0/UDP phone.example;branch=z9hG4bKvc;received=2001:db8::1"},
};

// The top Via of a transaction's answer records the packet's source; every
// other Via line and value stays as it came.
TEST(ViaReceived, TheAnswerRecordsThePacketsSource) {
    for (const ViaCase& c : kViaCases) {
        SCOPED_TRACE(c.what);
        Endpoint ep = make_endpoint();
        const SocketAddress source = addr(c.source);
        // The bound socket takes the address family of the row's source, so the IPv6 rows arrive
        // on an IPv6 transport.
        const SocketAddress local = source.is_v6() ? addr("[2001:db8::2]:5060") : addr("192.0.2.1:5060");
        ASSERT_TRUE(ep.receive(input::Bound{local, std::nullopt, 0, Protocol::Udp}, at_ms(0)));
        // Both extra values are bait: the one beside the top value has an empty rport, and the one
        // on the second line has a received that is not this packet's source. Code that filled
        // more than the top value would alter them.
        const std::string lines = std::string("Via: ") + c.via +
                                  ", SIP/2.0/UDP proxy.example;branch=z9hG4bKp1;rport\n"
                                  "Via: SIP/2.0/UDP 10.0.0.7;branch=z9hG4bKp2;received=10.0.0.8\n";
        const std::string text = crlf_of(options_with(lines));
        ASSERT_TRUE(ep.receive(input::Datagram{source, local, as_bytes(text), 0}, at_ms(0)));
        // The transaction identifier in this event is what respond needs, so the test stops here
        // unless exactly one request was offered.
        const auto offered = only<event::IncomingOutOfDialog>(events(ep));
        ASSERT_EQ(offered.size(), 1u);
        ASSERT_TRUE(ep.respond(offered[0].transaction, builder::ResponseSpec(message::StatusCode{200}), at_ms(1)));
        const auto sent = drain(ep);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(vias_of(sent[0].text()),
                  (std::vector<std::string>{std::string(c.answered) + ", SIP/2.0/UDP proxy.example;branch=z9hG4bKp1;rport",
                                            "SIP/2.0/UDP 10.0.0.7;branch=z9hG4bKp2;received=10.0.0.8"}));
    }
}

// Every answer the endpoint starts from a request fills the top Via the same
// way: the 100 Trying, a stateless refusal, the answer to what did not parse,
// a transaction's timeout answer, over a datagram socket and over a stream.
TEST(ViaReceived, EveryAnswerOfTheEndpointFillsIt) {
    const std::string invite = crlf_of(
        "INVITE sip:me@192.0.2.1 SIP/2.0\nVia: {via}\nMax-Forwards: 70\nFrom: <sip:carol@198.51.100.1>;tag=far\n"
        "To: <sip:me@192.0.2.1>\nCall-ID: via-2\nCSeq: 1 INVITE\nContact: <sip:carol@198.51.100.1>\n"
        "Content-Length: 0\n\n");
    // The request line says OPTIONS and the CSeq says INFO, which draws the 400 without the
    // application being asked.
    const std::string refused = crlf_of(options_with("Via: {via}\n", "INFO"));
    // The line without a colon makes the header section malformed, yet a Via precedes it, so the
    // answer can still carry one.
    const std::string unreadable = crlf_of(
        "OPTIONS sip:me@192.0.2.1 SIP/2.0\nVia: {via}\nFrom: <sip:carol@198.51.100.1>;tag=far\nTo: <sip:me@192.0.2.1>\n"
        "Call-ID: via-3\nCSeq: 1 OPTIONS\nno colon on this line\nContent-Length: 0\n\n");
    // A well-formed request that nobody answers here; its transaction has to time out to produce a
    // response.
    const std::string unanswered = crlf_of(options_with("Via: {via}\n"));
    for (const bool stream : {false, true}) {
        const std::string proto = stream ? "TCP" : "UDP";
        // The far end names itself; the connection's far end is 198.51.100.1:40000, the datagram's 198.51.100.1:5062.
        const std::string via = "SIP/2.0/" + proto + " carol.example;rport;branch=z9hG4bKe1";
        // The source port of the transport in use is what the empty rport must receive: 40000 over
        // the connection, 5062 over the datagram socket.
        const std::string port = stream ? "40000" : "5062";
        const std::string expected = "SIP/2.0/" + proto + " carol.example;rport=" + port +
                                     ";branch=z9hG4bKe1;received=198.51.100.1";
        // A row with time_out set expects no immediate answer and has the endpoint's timers run
        // until one appears.
        struct Row {
            const char* what;
            const std::string* text;
            std::string_view first_line;
            bool time_out = false;
        };
        const Row rows[] = {
            {"100 Trying", &invite, "SIP/2.0 100 Trying"},
            {"stateless refusal", &refused, "SIP/2.0 400 Bad CSeq"},
            {"unreadable request", &unreadable, "SIP/2.0 400 Malformed Header Line"},
            {"timeout answer", &unanswered, "SIP/2.0 408 Request Timeout", true},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << row.what << (stream ? " over TCP" : " over UDP"));
            // A new peer for each row keeps transactions apart, since the rows of one transport
            // share the same branch.
            Peer p;
            // The template is copied first because both passes of the outer loop fill it with a
            // different Via.
            std::string text = *row.text;
            text.replace(text.find("{via}"), 5, via);
            if (stream) {
                (void)p.ep.receive(input::Stream{as_bytes(text), kPeerTcp}, at_ms(0));
            } else {
                (void)p.ep.receive(
                    input::Datagram{addr("198.51.100.1:5062"), addr("192.0.2.1:5060"), as_bytes(text), kPeerUdp},
                    at_ms(0));
            }
            // Responses only: a stream's keep-alives may go out between them.
            std::vector<QueuedTransmit> sent;
            // Appends to what was collected before, so it can be called again after each timer
            // step.
            const auto take = [&] {
                for (auto& q : drain(p.ep)) {
                    if (q.text().substr(0, 8) == "SIP/2.0 ") sent.push_back(std::move(q));
                }
            };
            take();
            if (row.time_out) {
                // An answer before any timer has run would not be the timeout answer, and the row
                // would prove nothing.
                ASSERT_TRUE(sent.empty());
                // Time jumps from deadline to deadline instead of passing. The limit of 100 steps
                // and the break on a missing deadline end the loop when no answer comes, and the
                // check after it then fails.
                for (int i = 0; i < 100 && sent.empty(); ++i) {
                    const auto next = p.ep.next_deadline();
                    if (!next) break;
                    p.ep.handle_timeout(*next);
                    take();
                }
            }
            ASSERT_FALSE(sent.empty());
            const std::string_view got = sent[0].text();
            // The status line ends at the first CR, so this compares code and reason phrase
            // together.
            EXPECT_EQ(got.substr(0, got.find('\r')), row.first_line);
            EXPECT_EQ(vias_of(got), std::vector<std::string>{expected});
            // Where it goes is the reply target's business and stays as it was.
            EXPECT_EQ(sent[0].address, addr(stream ? "198.51.100.1:40000" : "198.51.100.1:5062"));
        }
    }
}

// Without a source (a response written from a request alone) the Via lines are copied whole.
TEST(ViaReceived, NoSourceCopiesTheViaLinesWhole) {
    const RawMessage request = sip(options_with("Via: SIP/2.0/UDP carol.example;rport;branch=z9hG4bKn1\n"));
    auto written = builder::write_response_for(request, builder::ResponseSpec(message::StatusCode{200}), "t1");
    ASSERT_TRUE(written);
    // The sent-by is a name and rport is empty, so a known source would have changed both
    // parameters; here neither is touched.
    EXPECT_EQ(header(*written, message::HeaderName::Tag::Via), "SIP/2.0/UDP carol.example;rport;branch=z9hG4bKn1");
}

}  // namespace
}  // namespace brenvo::endpoint
