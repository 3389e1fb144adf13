// The datagram size rule at its edges: the two compaction passes, when
// compaction applies at all, and the size decisions a request leaves behind.
#include <gtest/gtest.h>

#include "peer.h"

#include "core/message/typed.h"

namespace brenvo::endpoint {
namespace {

using namespace test;
using message::HeaderName;

// The first two tests call compact_for_datagram directly on one deliberately wasteful MESSAGE and
// compare the bytes that come back with the limit and the mode. The last goes through
// send_request, so the same compaction is followed by a move to an open stream or by a refusal. In
// each test the endpoint's recorder is read back by Call-ID, which ties the size a decision
// reports to the message it was taken for. This address is the far end in all of them.
const SocketAddress kServer = *SocketAddress::parse("192.0.2.2:5060");

// A MESSAGE with long header names, two Allow fields and a body of `body` bytes.
RawMessage roomy(std::size_t body) {
    // The long names and the runs of spaces are what the first pass can save, and the two Allow
    // fields are what the second can drop. Content-Length is worked out from body, so the message
    // stays consistent at any size.
    return sip("MESSAGE sip:bob@192.0.2.2 SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKsize\n"
               "Max-Forwards: 70\nFrom: <sip:alice@192.0.2.1>;tag=a1\nTo: <sip:bob@192.0.2.2>\n"
               "Call-ID:   size-1  \nCSeq: 1 MESSAGE\n"
               "Allow: INVITE,   ACK,   CANCEL,   BYE,   OPTIONS,   MESSAGE,   NOTIFY,   REFER\n"
               "Allow: SUBSCRIBE,   UPDATE,   PRACK,   INFO,   PUBLISH\n"
               "Supported:   timer,   100rel\nContent-Type: text/plain\nContent-Length: " +
               std::to_string(body) + "\n\n" + std::string(body, 'x'));
}

Endpoint with_limit(std::uint32_t limit, std::uint8_t compaction = 1) {
    EndpointConfig config;
    // The destinations used with this helper are measured against this value, which also comes
    // back as the limit in the recorded decision.
    config.unknown_mtu_limit = limit;
    config.compaction = compaction;
    Endpoint ep = make_endpoint(config);
    ep.set_now(at_ms(0));
    return ep;
}

// Counts header fields, not the methods listed in them: roomy gives 2, however many methods each
// field names.
std::size_t allows(const RawMessage& m) { return message::count_headers(m, HeaderName(HeaderName::Tag::Allow)); }

// The first pass keeps every field; only when it does not fit does the second
// drop every Allow field, and its result stands even when still over.
TEST(SizeRule, TwoCompactionPasses) {
    const RawMessage original = roomy(200);
    const Destination udp{kServer, std::nullopt, 0, Protocol::Udp};
    // Mode 2 compacts even a message that fits, and 65000 leaves ample room, so this yields the
    // first pass alone. Measuring its size here spares the cases below a fixed byte count that
    // would break whenever the message changes.
    Endpoint probe = with_limit(65000, 2);
    const auto first_pass = probe.compact_for_datagram(udp, original);
    ASSERT_TRUE(first_pass);
    const std::size_t compacted = first_pass->bytes().size();
    ASSERT_LT(compacted, original.bytes().size());
    // Both Allow fields must survive the first pass, or their absence below would not show that
    // the second pass ran.
    ASSERT_EQ(allows(*first_pass), 2u);

    struct Case {
        const char* name;
        std::uint32_t limit;
        bool keeps_allow;
        bool fits;
    };
    // The limits sit on both sides of the edge: a result equal to the limit fits, and one byte
    // less brings on the second pass. At 200 the body alone fills the limit, so no dropping of
    // headers can make the message fit.
    const Case cases[] = {
        {"first pass fits exactly", static_cast<std::uint32_t>(compacted), true, true},
        {"first pass one byte over", static_cast<std::uint32_t>(compacted - 1), false, true},
        {"still over after both", 200, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint ep = with_limit(c.limit);
        const auto out = ep.compact_for_datagram(udp, original);
        ASSERT_TRUE(out);
        const std::string_view text = as_text(out->bytes());
        EXPECT_EQ(allows(*out), c.keeps_allow ? 2u : 0u) << text;
        EXPECT_EQ(out->bytes().size() <= c.limit, c.fits) << out->bytes().size();
        // The short name follows the line break with no space after its colon, and the list on the
        // next check has lost its inner spaces. Both hold whichever pass ended the work, and the
        // body is never touched.
        EXPECT_NE(text.find("\r\nv:SIP/2.0/UDP"), std::string_view::npos) << text;
        EXPECT_NE(text.find("\r\nk:timer,100rel\r\n"), std::string_view::npos) << text;
        EXPECT_NE(text.find(std::string(200, 'x')), std::string_view::npos);
        if (c.keeps_allow) {
            EXPECT_EQ(out->bytes().size(), compacted);
        } else {
            // Dropping the Allow fields must save bytes, even in the case that stays over the
            // limit.
            EXPECT_LT(out->bytes().size(), compacted);
        }
        // Recorded under the trimmed Call-ID of the outcome, with the size after compaction.
        const auto recorded = call_entries(ep, "size-1", diag::DecisionKind::TransportCompactedSize);
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(diag::decision_kind_name(recorded[0].kind), "transport.compacted.size");
        ASSERT_TRUE(recorded[0].size_limit);
        EXPECT_EQ(recorded[0].size_limit->size, out->bytes().size());
        EXPECT_EQ(recorded[0].size_limit->limit, c.limit);
        EXPECT_EQ(recorded[0].address, kServer);
        EXPECT_EQ(recorded[0].protocol, Protocol::Udp);
    }
}

// Compaction is for datagrams: 1 compacts an oversized UDP message only, 2
// every UDP message (recording nothing unless it was over), 0 none.
TEST(SizeRule, WhenCompactionApplies) {
    const RawMessage original = roomy(200);
    // The limit equals the message's own size, so these rows also show that a message exactly at
    // the limit does not count as oversized.
    const std::uint32_t under = static_cast<std::uint32_t>(original.bytes().size());
    struct Case {
        std::uint8_t compaction;
        Protocol protocol;
        std::uint32_t limit;
        bool compacted;
        bool recorded;
    };
    // The stream rows use a limit of 100, far below the message, so it is the protocol and not the
    // size that leaves them alone. The last row is oversized UDP with compaction off: it comes
    // back unchanged rather than failing.
    const Case cases[] = {
        {1, Protocol::Tcp, 100, false, false}, {1, Protocol::Tls, 100, false, false},
        {1, Protocol::Ws, 100, false, false},  {1, Protocol::Wss, 100, false, false},
        {1, Protocol::Udp, under, false, false}, {1, Protocol::Udp, 100, true, true},
        {2, Protocol::Udp, under, true, false}, {2, Protocol::Udp, 100, true, true},
        {2, Protocol::Tcp, 100, false, false},  {0, Protocol::Udp, 100, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "compaction " << int(c.compaction) << " on "
                                        << transport::protocol_name(c.protocol) << ", limit " << c.limit);
        Endpoint ep = with_limit(c.limit, c.compaction);
        const auto out = ep.compact_for_datagram(Destination{kServer, std::nullopt, 3, c.protocol}, original);
        ASSERT_TRUE(out);
        if (c.compacted) {
            EXPECT_LT(out->bytes().size(), original.bytes().size());
        } else {
            // The whole text is compared, since an equal length alone could hide a rewritten
            // header.
            EXPECT_EQ(as_text(out->bytes()), as_text(original.bytes()));
        }
        EXPECT_EQ(call_entries(ep, "size-1", diag::DecisionKind::TransportCompactedSize).size(), c.recorded ? 1u : 0u);
    }
}

// The spec is moved through each builder step and must be taken back from it every time. The body
// cannot be compacted, so 3000 bytes stay over a limit of 1300 whatever the headers save.
builder::RequestSpec big_message(std::size_t body) {
    auto spec = builder::request_new(*message::parse_method("MESSAGE"), *uri::parse_owned("sip:bob@192.0.2.2"), 0,
                                     kServer);
    spec = builder::request_with_to(std::move(spec), "<sip:bob@192.0.2.2>");
    spec = builder::request_with_from(std::move(spec), "<sip:alice@192.0.2.1>");
    spec = builder::request_with_call_id(std::move(spec), builder::shared_text("big-1"));
    return builder::request_with_body(std::move(spec), "text/plain",
                                      SharedBytes::adopt(std::vector<std::uint8_t>(body, std::uint8_t{'x'})));
}

// A request that compaction cannot bring under the limit records the
// compaction and then its promotion or its refusal, each with the compacted size.
TEST(SizeRule, OversizeDecisions) {
    for (const bool stream_open : {true, false}) {
        SCOPED_TRACE(stream_open ? "promoted" : "refused");
        Endpoint ep = make_endpoint();
        // The UDP socket is bound in both runs, so the request always has a datagram path to be
        // measured for. The TCP connection to the server is the one difference between them.
        ASSERT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:5060"), std::nullopt, 0, Protocol::Udp}, at_ms(0)));
        if (stream_open) {
            ASSERT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:40000"), kServer, 1, Protocol::Tcp}, at_ms(0)));
        }
        // Discards the events left by the binding, so that those read later come from send_request
        // alone.
        events(ep);
        const auto sent = ep.send_request(big_message(3000), at_ms(5));
        // Without an open stream the send fails at once; the request is not queued until a
        // connection appears.
        ASSERT_EQ(sent.has_value(), stream_open);
        const auto compacted = call_entries(ep, "big-1", diag::DecisionKind::TransportCompactedSize);
        ASSERT_EQ(compacted.size(), 1u);
        ASSERT_TRUE(compacted[0].size_limit);
        // Taken from the compaction record and then expected in the follow-up decision and in the
        // event, so the three must agree on one size.
        const std::uint64_t size = compacted[0].size_limit->size;
        EXPECT_GT(size, 1300u);
        EXPECT_EQ(compacted[0].size_limit->limit, 1300u);

        const auto kind =
            stream_open ? diag::DecisionKind::TransportPromotedSize : diag::DecisionKind::TransportRefusedSize;
        const auto moved = call_entries(ep, "big-1", kind);
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_EQ(diag::decision_kind_name(moved[0].kind),
                  stream_open ? "transport.promoted.size" : "transport.refused.size");
        ASSERT_TRUE(moved[0].size_limit);
        EXPECT_EQ(moved[0].size_limit->size, size);
        EXPECT_EQ(moved[0].size_limit->limit, 1300u);
        EXPECT_EQ(moved[0].address, kServer);
        // A promotion names the protocol moved to, a refusal the one that could not carry the
        // request.
        EXPECT_EQ(moved[0].protocol, stream_open ? Protocol::Tcp : Protocol::Udp);
        // Decisions come in the order they were taken.
        const auto* record = diag::find_record(ep.recorder(), as_bytes("big-1"));
        ASSERT_NE(record, nullptr);
        std::vector<diag::DecisionKind> order;
        for (const auto& e : record->entries) order.push_back(e.kind);
        // The refused request has three entries and stops there; only the promoted one goes on to
        // RequestSent.
        std::vector<diag::DecisionKind> expected{diag::DecisionKind::TransportSelected,
                                                 diag::DecisionKind::TransportCompactedSize, kind};
        if (stream_open) expected.push_back(diag::DecisionKind::RequestSent);
        EXPECT_EQ(order, expected);

        const auto ev = events(ep);
        if (stream_open) {
            EXPECT_TRUE(ev.empty());
            const auto out = drain(ep);
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].protocol, Protocol::Tcp);
            // The Via names the stream and its local port 40000, not the UDP socket on 5060. Its
            // long name shows that the compacted form is not what goes out over TCP.
            EXPECT_NE(out[0].text().find("\r\nVia: SIP/2.0/TCP 192.0.2.1:40000;"), std::string_view::npos);
        } else {
            ASSERT_EQ(ev.size(), 1u);
            // The refusal asks for a TCP transport and gives the size and the limit behind it,
            // while nothing is sent.
            const auto& wanted = std::get<event::TransportWanted>(ev[0]);
            EXPECT_EQ(wanted.protocol, Protocol::Tcp);
            EXPECT_EQ(wanted.request_bytes, size);
            EXPECT_EQ(wanted.limit_bytes, 1300u);
            EXPECT_TRUE(drain(ep).empty());
        }
    }
}

}  // namespace
}  // namespace brenvo::endpoint
