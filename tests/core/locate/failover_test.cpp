// Failover records, the transport and request of a retry, and the user agent's
// walk along the located targets.
#include "core/locate/failover.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/message/parser.h"
#include "core/message/typed.h"

namespace brenvo::locate {
namespace {

using message::RawMessage;
using transport::Protocol;
using endpoint::SlotHandle;

// A message in shared storage, parsed from text with LF turned into CR LF.
RawMessage shared(std::string_view text) {
    std::string wire;
    for (char c : text) {
        // The CR goes in before every LF, body included, so a Content-Length in the text has to
        // count the added bytes.
        if (c == '\n') wire += '\r';
        wire += c;
    }
    std::vector<message::HeaderSpan> spans;
    auto parsed = message::parse(as_bytes(wire), spans);
    EXPECT_TRUE(parsed.has_value()) << text;
    // A function that returns a value cannot use the fatal ASSERT macros, and reading an empty
    // result would be undefined, so the run ends here.
    if (!parsed) std::abort();
    // The parse worked on the local buffer and span list, both gone after the return; the shared
    // form is what callers can keep.
    return message::to_shared(*parsed);
}

// The cseq argument is itself a format string, filled with the method first and then inserted as
// finished text. That lets a test leave the header out with "", repeat it, or spoil its number.
// The extra headers follow it and need their own newline at the end of each line.
std::string request(std::string_view method, std::string_view extra = "", std::string_view cseq = "CSeq: 7 {}\n") {
    return fmt::format(
        "{0} sip:bob@example.com SIP/2.0\n"
        "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKold\n"
        "Via: SIP/2.0/UDP 192.0.2.250;branch=z9hG4bKproxy\n"
        "Max-Forwards: 69\n"
        "From: <sip:alice@example.com>;tag=a1\n"
        "To: <sip:bob@example.com>\n"
        "Call-ID: call-7@192.0.2.1\n"
        "{1}{2}"
        "Content-Length: 0\n\n",
        method, fmt::format(fmt::runtime(cseq), method), extra);
}

// The generation is always 0 here; a test that needs another one builds the identifier by hand.
TransactionId client(std::uint32_t slot, TransactionId::Kind kind = TransactionId::Kind::NonInviteClient) {
    return TransactionId{kind, SlotHandle{slot, 0}};
}
// The parse result is dereferenced unchecked, so the text must be a valid address with a port.
SocketAddress sa(std::string_view text) { return *SocketAddress::parse(text); }
Destination udp(std::string_view to, TransportId transport = 0) {
    return Destination{sa(to), std::nullopt, transport, Protocol::Udp};
}

// record keeps one entry per transaction in order of last recording. Recording a known transaction
// removes its old entry and puts the new one at the end, and a full list gives up its front entry.
TEST(FailoverCandidates, RecordReplacesAndIsBounded) {
    FailoverCandidates list;
    const RawMessage message = shared(request("MESSAGE"));
    EXPECT_TRUE(list.record(client(1), message, udp("192.0.2.10:5060"), false, false));
    EXPECT_TRUE(list.record(client(2), message, udp("192.0.2.10:5060"), false, false));
    // A transport failure reported afterwards for the first: one entry, the newer, at the end.
    EXPECT_TRUE(list.record(client(1), message, udp("192.0.2.11:5060", 3), false, false));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.entries()[0].transaction, client(2));
    EXPECT_EQ(list.entries()[1].transaction, client(1));
    EXPECT_EQ(list.info(client(1))->target, sa("192.0.2.11:5060"));
    // The newer record brought transport 3, so the replacement covers the whole destination and
    // not just the address.
    EXPECT_EQ(list.info(client(1))->transport, 3u);
    // The candidate shares the request's bytes.
    EXPECT_EQ(list.entries()[1].request.bytes().data(), message.bytes().data());

    // The list holds 2 and 1, in that order; adding slots 3 to 33 makes 33 entries, one above the
    // limit. Only client(2) has to go, because client(1) moved behind it when it was recorded
    // again.
    for (std::uint32_t slot = 3; slot <= 33; ++slot) list.record(client(slot), message, udp("192.0.2.10:5060"), false, false);
    ASSERT_EQ(list.size(), FailoverCandidates::kLimit);
    EXPECT_FALSE(list.info(client(2)).has_value());  // the oldest was pushed out
    EXPECT_TRUE(list.info(client(1)).has_value());
    EXPECT_EQ(list.entries().front().transaction, client(1));
    EXPECT_EQ(list.entries().back().transaction, client(33));
}

// Either of the two trailing flags is enough for record to return false and store nothing, so a
// later lookup finds no trace of the transaction.
TEST(FailoverCandidates, DialogsAndReinvitesAreNeverFailedOver) {
    FailoverCandidates list;
    EXPECT_FALSE(list.record(client(1), shared(request("BYE")), udp("192.0.2.10:5060"), true, false));
    EXPECT_FALSE(list.record(client(2, TransactionId::Kind::InviteClient), shared(request("INVITE")),
                             udp("192.0.2.10:5060"), false, true));
    EXPECT_EQ(list.size(), 0u);
    EXPECT_FALSE(list.info(client(1)).has_value());
    EXPECT_FALSE(list.info(client(2, TransactionId::Kind::InviteClient)).has_value());
}

// The two booleans of the info come from the stored message's method: REGISTER sets the first,
// INVITE the second, and any other method here neither.
TEST(FailoverCandidates, InfoTakeAndDrop) {
    FailoverCandidates list;
    const auto invite = client(1, TransactionId::Kind::InviteClient);
    list.record(invite, shared(request("INVITE")), udp("192.0.2.10:5060", 2), false, false);
    list.record(client(2), shared(request("REGISTER")), udp("192.0.2.10:5060"), false, false);
    list.record(client(3), shared(request("FOO")), udp("192.0.2.10:5060"), false, false);
    // A response has no request method, but it is still recorded and reads as neither REGISTER nor
    // INVITE.
    list.record(client(4), shared("SIP/2.0 503 Service Unavailable\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKx\n"
                                  "From: <sip:a@example.com>;tag=1\nTo: <sip:b@example.com>\nCall-ID: c\n"
                                  "CSeq: 1 MESSAGE\nContent-Length: 0\n\n"),
                udp("192.0.2.10:5060"), false, false);
    EXPECT_EQ(list.info(invite), (FailoverInfo{sa("192.0.2.10:5060"), 2, false, true}));
    EXPECT_EQ(list.info(client(2)), (FailoverInfo{sa("192.0.2.10:5060"), 0, true, false}));
    EXPECT_EQ(list.info(client(3)), (FailoverInfo{sa("192.0.2.10:5060"), 0, false, false}));
    EXPECT_EQ(list.info(client(4)), (FailoverInfo{sa("192.0.2.10:5060"), 0, false, false}));
    // The same slot in the other table, or another generation, is another transaction.
    EXPECT_FALSE(list.info(client(1)).has_value());
    // Slot 1 of the INVITE table is recorded with generation 0, so the same slot with generation 1
    // must not find it.
    EXPECT_FALSE(list.info(TransactionId{TransactionId::Kind::InviteClient, SlotHandle{1, 1}}).has_value());

    // drop reports whether there was an entry to remove, so the repeated call gives false.
    EXPECT_TRUE(list.drop(client(2)));
    EXPECT_FALSE(list.drop(client(2)));
    // take hands the entry over and removes it. With one dropped and one taken, two of the four
    // remain.
    const auto taken = list.take(invite);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->destination, udp("192.0.2.10:5060", 2));
    EXPECT_FALSE(list.take(invite).has_value());
    EXPECT_EQ(list.size(), 2u);
}

TEST(FailoverCandidates, OnlyA503MovesOn) {
    // The list includes the neighbours 500, 502 and 504 and the global failures 600 and 603, so
    // neither a whole response class nor a nearby code passes as a reason to try the next target.
    for (const std::uint16_t status : {400, 404, 408, 480, 486, 500, 502, 504, 600, 603}) {
        EXPECT_FALSE(response_moves_on(status)) << status;
    }
    EXPECT_TRUE(response_moves_on(503));
}

// The candidate's own transport is kept while it is in the table and reaches the target. Otherwise
// the first entry in table order with the same protocol that reaches it is chosen, and with no
// such entry there is no transport.
TEST(FailoverTransport, OwnTransportOrTheFirstThatReaches) {
    const auto target = sa("192.0.2.20:5060");
    // An entry without a remote address is a datagram socket and reaches any target; a connection
    // reaches only the exact address, port and IPv6 scope it is connected to.
    const std::vector<TransportView> table = {
        {0, Protocol::Udp, std::nullopt},
        {1, Protocol::Tcp, sa("192.0.2.10:5060")},
        {2, Protocol::Udp, std::nullopt},
        {3, Protocol::Tcp, sa("192.0.2.20:5060")},
        {4, Protocol::Tls, sa("192.0.2.20:5060")},
        {5, Protocol::Tcp, sa("[2001:db8::20%3]:5060")},
    };
    struct Case {
        const char* name;
        Destination candidate;
        SocketAddress target;
        std::optional<TransportId> chosen;
    };
    const Case cases[] = {
        {"own datagram transport kept", udp("192.0.2.10:5060", 2), target, 2},
        {"own transport gone: the first UDP", udp("192.0.2.10:5060", 9), target, 0},
        {"own TCP connection is to the old target: the one to the new", {sa("192.0.2.10:5060"), {}, 1, Protocol::Tcp},
         target, 3},
        {"no TCP connection to the target", {sa("192.0.2.10:5060"), {}, 1, Protocol::Tcp}, sa("192.0.2.30:5060"),
         std::nullopt},
        {"the protocol must match", {sa("192.0.2.10:5061"), {}, 4, Protocol::Tls}, sa("192.0.2.20:5061"),
         std::nullopt},
        {"IPv6 scope counts", {sa("192.0.2.10:5060"), {}, 1, Protocol::Tcp}, sa("[2001:db8::20%4]:5060"),
         std::nullopt},
        {"IPv6 with the same scope", {sa("192.0.2.10:5060"), {}, 1, Protocol::Tcp}, sa("[2001:db8::20%3]:5060"), 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failover_transport(c.candidate, c.target, table), c.chosen) << c.name;
    }
}

// The stored request carries two Via lines, a pair of credential headers and two headers that must
// survive, so one rebuild shows what is replaced, dropped and kept.
TEST(FailoverRequest, NewViaSameCSeqNoCredentials) {
    const RawMessage stored = shared(request("MESSAGE",
                                             "Authorization: Digest username=\"alice\", realm=\"example.com\"\n"
                                             "Route: <sip:proxy.example.com;lr>\n"
                                             "Proxy-Authorization: Digest username=\"alice\", realm=\"proxy\"\n"
                                             "Subject: hello\n"));
    ASSERT_TRUE(failover_method(stored).has_value());
    EXPECT_EQ(failover_method(stored)->tag, message::Method::Tag::Message);
    const auto cseq = failover_cseq(stored);
    ASSERT_TRUE(cseq.has_value());
    // The Via is handed in as a complete value and replaces the whole stack: both the old own line
    // and the proxy line below it are gone from the result.
    const auto rebuilt = failover_request(stored, "SIP/2.0/UDP 192.0.2.1:5062;branch=z9hG4bKnew;rport", *cseq);
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message();
    const RawMessage& out = *rebuilt;
    EXPECT_EQ(message::header_values_named(out, "Via"),
              std::vector<std::string_view>{"SIP/2.0/UDP 192.0.2.1:5062;branch=z9hG4bKnew;rport"});
    // The number is the stored 7, not 8: the retry goes out under the old sequence number.
    EXPECT_EQ(message::cseq(out)->number, 7u);
    EXPECT_EQ(message::cseq(out)->method.tag, message::Method::Tag::Message);
    EXPECT_TRUE(message::header_values_named(out, "Authorization").empty());
    EXPECT_TRUE(message::header_values_named(out, "Proxy-Authorization").empty());
    EXPECT_EQ(message::header_values_named(out, "Route"), std::vector<std::string_view>{"<sip:proxy.example.com;lr>"});
    EXPECT_EQ(message::header_values_named(out, "Subject"), std::vector<std::string_view>{"hello"});
    EXPECT_EQ(*message::call_id(out), "call-7@192.0.2.1");
    // Max-Forwards stays at the stored 69 and is neither counted down nor reset by the rebuild.
    EXPECT_EQ(message::max_forwards(out)->value, 69u);
    EXPECT_EQ(out.request_uri_text(), "sip:bob@example.com");

    // An INVITE keeps its body and its type.
    const RawMessage invite = shared(
        "INVITE sip:bob@example.com SIP/2.0\nVia: SIP/2.0/TCP 192.0.2.1;branch=z9hG4bKi\nFrom: <sip:a@example.com>;tag=1\n"
        "To: <sip:bob@example.com>\nCall-ID: i1\nCSeq: 3 INVITE\nContent-Type: application/sdp\nContent-Length: 5\n\n"
        "v=0\n");
    const auto again = failover_request(invite, "SIP/2.0/TCP 192.0.2.1;branch=z9hG4bKj", *failover_cseq(invite));
    ASSERT_TRUE(again.has_value());
    // The body "v=0" and LF became five bytes when the helper added the CR, which is what
    // Content-Length: 5 in the text already counts.
    EXPECT_EQ(again->body(), "v=0\r\n");
    EXPECT_EQ(message::header_values_named(*again, "Content-Type"), std::vector<std::string_view>{"application/sdp"});
}

TEST(FailoverRequest, RefusedFields) {
    const RawMessage response = shared(
        "SIP/2.0 503 Service Unavailable\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKx\nFrom: <sip:a@example.com>;tag=1\n"
        "To: <sip:b@example.com>\nCall-ID: c\nCSeq: 1 MESSAGE\nContent-Length: 0\n\n");
    // A status line has no method, so the field is reported as missing instead of being taken from
    // the CSeq, which does name MESSAGE.
    EXPECT_EQ(failover_method(response).error(), MissingField{"method"});
    // An unknown method is not refused; it comes back as an extension, so such requests can be
    // retried too.
    EXPECT_EQ(failover_method(shared(request("x-custom"))).value().tag, message::Method::Tag::Extension);
    // A missing, a repeated and a non-numeric CSeq all end in the same error. The second pattern
    // needs {0} because it uses the one method argument twice.
    for (const char* cseq : {"", "CSeq: 7 {0}\nCSeq: 8 {0}\n", "CSeq: seven {0}\n"}) {
        EXPECT_EQ(failover_cseq(shared(request("MESSAGE", "", cseq))).error(), MissingField{"CSeq"}) << cseq;
    }
}

// move_past compares the failed target with the one in use, steps forward only if they are equal,
// and returns the target in use afterwards. Several transactions can thus report the same dead
// target without skipping a live one.
TEST(TargetCursor, MovesPastTheTargetInUseOnly) {
    const LocateTargets located{{sa("127.0.0.1:5060"), sa("127.0.0.2:5060"), sa("127.0.0.3:5060")}};
    TargetCursor cursor = cursor_for(located);
    EXPECT_EQ(current_target(cursor), sa("127.0.0.1:5060"));
    EXPECT_EQ(move_past(cursor, sa("127.0.0.1:5060")), sa("127.0.0.2:5060"));
    // A second transaction that was still on the first target fails: stay.
    EXPECT_EQ(move_past(cursor, sa("127.0.0.1:5060")), sa("127.0.0.2:5060"));
    EXPECT_EQ(move_past(cursor, sa("127.0.0.2:5060")), sa("127.0.0.3:5060"));
    // Moving past the last target leaves the cursor at the end. Later calls keep returning nothing
    // and do not wrap round to the first target.
    EXPECT_EQ(move_past(cursor, sa("127.0.0.3:5060")), std::nullopt);
    EXPECT_EQ(move_past(cursor, sa("127.0.0.3:5060")), std::nullopt);
    EXPECT_EQ(current_target(cursor), std::nullopt);
    EXPECT_EQ(current_target(cursor_for(LocateTargets{})), std::nullopt);
}

}  // namespace
}  // namespace brenvo::locate
