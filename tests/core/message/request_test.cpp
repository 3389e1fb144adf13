/*
 * Checks three ways of writing a SIP request: a CANCEL derived from a stored INVITE, a stored
 * request rebuilt with a new Via and CSeq number, and an in-dialog request written from a
 * template. Inputs for the first two are parsed from literal text by Stored, and written() turns a
 * result into one string, so whole messages and refusals are compared alike. cancel_request is run
 * against FakeEndpoint, which answers with fixed values and records the calls it gets, so the
 * tests can check both what was sent and what was left untouched.
 */
#include "core/message/request.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/message/parser.h"
#include "print.h"

namespace brenvo::builder {
namespace {

using message::HeaderSpan;
using Tag = HeaderName::Tag;

// A stored request, as a transaction keeps it.
class Stored {
public:
    // Parses the member text_, not the parameter, because the spans are offsets into the bytes
    // parsed. to_shared then gives message_ its own storage. A text that does not parse fails the
    // test here and leaves message_ empty, so operator* needs a text that parses.
    explicit Stored(std::string text) : text_(std::move(text)) {
        auto m = message::parse(as_bytes(text_), spans_);
        EXPECT_TRUE(m.has_value()) << text_;
        if (m) message_.emplace(to_shared(*m));
    }
    const RawMessage& operator*() const { return *message_; }

private:
    std::string text_;
    std::vector<HeaderSpan> spans_;
    std::optional<RawMessage> message_;
};

// Returns the error's debug text on failure and the full message bytes on success, so one
// EXPECT_EQ covers either outcome and a mismatch prints what really came back.
std::string written(const Result<RawMessage, BuildError>& r) {
    if (!r) return r.error().debug();
    return std::string(as_text(r->bytes()));
}

// The values are picked to be told apart in the output: Max-Forwards is 10, not the default of 70,
// and three routes sit on two Route lines, so splitting them and copying the lines give different
// counts. Content-Length 4 matches the body "v=0\n"; edit both together.
constexpr std::string_view kInvite =
    "INVITE sip:bob@example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKinv\r\n"
    "Route: <sip:p1.example.com;lr>, <sip:p2.example.com;lr>\r\n"
    "Route: <sip:p3.example.com;lr>\r\n"
    "Max-Forwards: 10\r\n"
    "From: <sip:alice@example.com>;tag=a1\r\n"
    "To: <sip:bob@example.com>\r\n"
    "Call-ID: call-1\r\n"
    "CSeq: 7 INVITE\r\n"
    "Contact: <sip:alice@192.0.2.1>\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 4\r\n\r\n"
    "v=0\n";

TEST(CancelTest, BuiltFromTheInvite) {
    const Stored invite{std::string(kInvite)};
    // The Via with its branch, the From, To and Call-ID are those of the INVITE, which is how a
    // server matches a CANCEL to it. CSeq keeps the number 7 and changes only the method. The
    // routes come out one per line, while Contact, Content-Type and the body are left behind.
    EXPECT_EQ(written(cancel_from_invite(*invite, "SIP;cause=487")),
              "CANCEL sip:bob@example.com SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKinv\r\n"
              "Route: <sip:p1.example.com;lr>\r\n"
              "Route: <sip:p2.example.com;lr>\r\n"
              "Route: <sip:p3.example.com;lr>\r\n"
              "Max-Forwards: 10\r\n"
              "From: <sip:alice@example.com>;tag=a1\r\n"
              "To: <sip:bob@example.com>\r\n"
              "Call-ID: call-1\r\n"
              "CSeq: 7 CANCEL\r\n"
              "Reason: SIP;cause=487\r\n"
              "Content-Length: 0\r\n\r\n");

    std::string no_mf(kInvite);
    // 18 is the length of the whole line: 16 characters and the CRLF. A different count would
    // leave a fragment behind or cut into the From line.
    no_mf.erase(no_mf.find("Max-Forwards: 10\r\n"), 18);
    const Stored plain{no_mf};
    const auto text = written(cancel_from_invite(*plain, std::nullopt));
    // With no Max-Forwards to copy, the CANCEL gets 70 instead of going out without the field.
    EXPECT_NE(text.find("Max-Forwards: 70\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Reason"), std::string::npos);
}

TEST(CancelTest, Refusals) {
    // The line must be given exactly as it stands in kInvite, CRLF included. If it is not found,
    // erase gets npos as its position and throws, so a mistyped line cannot pass as an unchanged
    // message.
    const auto without = [](std::string_view line) {
        std::string text(kInvite);
        text.erase(text.find(line), line.size());
        return text;
    };
    // Inserted before Contact, the second CSeq directly follows the first. Both are well formed,
    // so only the repeat can cause the refusal.
    const std::string cseq_twice =
        std::string(kInvite).insert(std::string(kInvite).find("Contact"), "CSeq: 8 INVITE\r\n");
    std::string bad_cseq(kInvite);
    bad_cseq.replace(bad_cseq.find("CSeq: 7 INVITE"), 14, "CSeq: x INVITE");
    // The texts all have to get through the parser, since the refusal under test comes from
    // cancel_from_invite. A CSeq that is absent, repeated or unreadable gives the same
    // MissingField. The response comes first in the list: it has a Via but no Request-URI, and
    // that is the field reported.
    const std::pair<std::string, std::string> cases[] = {
        {"SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n\r\n", "MissingField(\"Request-URI\")"},
        {without("Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKinv\r\n"), "MissingField(\"Via\")"},
        {without("From: <sip:alice@example.com>;tag=a1\r\n"), "MissingField(\"From\")"},
        {without("To: <sip:bob@example.com>\r\n"), "MissingField(\"To\")"},
        {without("Call-ID: call-1\r\n"), "MissingField(\"Call-ID\")"},
        {without("CSeq: 7 INVITE\r\n"), "MissingField(\"CSeq\")"},
        {cseq_twice, "MissingField(\"CSeq\")"},
        {bad_cseq, "MissingField(\"CSeq\")"},
    };
    for (const auto& [text, want] : cases) {
        const Stored s{text};
        EXPECT_EQ(written(cancel_from_invite(*s, std::nullopt)), want) << text;
    }
}

// The endpoint as the CANCEL sees it, recording what it was asked to do.
class FakeEndpoint : public CancelEndpoint {
public:
    // Keeps its own RawMessage, which is handed out again on each successful invite_client call.
    explicit FakeEndpoint(const RawMessage& invite) : invite_(invite) {}

    // Knows one transaction only. The transport id 4 and the destination given here are what the
    // later calls check for, proving that the CANCEL goes the way the INVITE went.
    std::optional<InviteClientView> invite_client(TransactionRef ref) override {
        if (ref != kInvite || gone) return std::nullopt;
        return InviteClientView{invite_, 4, *SocketAddress::parse("192.0.2.9:5060"), reason};
    }
    RawMessage compact_for_datagram(RawMessage message, TransportId transport) override {
        EXPECT_EQ(transport, 4u);
        ++compacted;
        return message;
    }
    bool has_client_transaction(const ClientTransactionKey& key) override {
        return transactions.contains(key.branch + key.method + key.sent_by);
    }
    std::optional<TransactionRef> start_non_invite_client(const RawMessage&, TransportId transport,
                                                          const SocketAddress& destination,
                                                          const ClientTransactionKey& key, Instant) override {
        // Refuses before recording anything, so a test can tell that a failed start left no key
        // and no transaction.
        if (refuse_start) return std::nullopt;
        EXPECT_EQ(transport, 4u);
        EXPECT_EQ(destination.to_string(), "192.0.2.9:5060");
        keys.push_back(key);
        transactions[key.branch + key.method + key.sent_by] = TransactionRef{9, 1};
        return TransactionRef{9, 1};
    }
    void queue_outgoing(RawMessage message, TransportId, const SocketAddress&) override {
        // Copies the text into a string, so the record does not depend on the message, which ends
        // with this call.
        queued.emplace_back(as_text(message.bytes()));
    }
    void mark_cancelled(TransactionRef ref) override { cancelled.push_back(ref); }
    void cancel_sent(TransactionRef invite, TransactionRef cancel) override { events.emplace_back(invite, cancel); }

    // Within this class the name hides the INVITE text of the same name; tests reach it as
    // FakeEndpoint::kInvite.
    static constexpr TransactionRef kInvite{3, 5};
    bool gone = false;
    bool refuse_start = false;
    // A view only: the text a test assigns must outlive the endpoint's use of it, as a string
    // literal does.
    std::optional<std::string_view> reason;
    int compacted = 0;
    std::map<std::string, TransactionRef> transactions;
    std::vector<ClientTransactionKey> keys;
    std::vector<std::string> queued;
    std::vector<TransactionRef> cancelled;
    std::vector<std::pair<TransactionRef, TransactionRef>> events;

private:
    RawMessage invite_;
};

TEST(CancelTest, SentOnceWithItsTransactionAndEvent) {
    const Stored invite{std::string(kInvite)};
    FakeEndpoint endpoint(*invite);
    endpoint.reason = "SIP;cause=200;text=\"elsewhere\"";
    ASSERT_TRUE(cancel_request(endpoint, FakeEndpoint::kInvite, Instant()).has_value());
    ASSERT_EQ(endpoint.queued.size(), 1u);
    EXPECT_NE(endpoint.queued[0].find("Reason: SIP;cause=200;text=\"elsewhere\"\r\n"), std::string::npos);
    ASSERT_EQ(endpoint.keys.size(), 1u);
    // The branch and sent-by come from the INVITE's Via, and only the method differs. That keeps
    // the CANCEL's own transaction apart from the INVITE's under the same branch.
    EXPECT_EQ(endpoint.keys[0], (ClientTransactionKey{"CANCEL", "z9hG4bKinv", "192.0.2.1:5060"}));
    EXPECT_EQ(endpoint.cancelled, std::vector<TransactionRef>{FakeEndpoint::kInvite});
    ASSERT_EQ(endpoint.events.size(), 1u);
    EXPECT_EQ(endpoint.events[0].second, (TransactionRef{9, 1}));
    EXPECT_EQ(endpoint.compacted, 1);

    // Asked again: the CANCEL's transaction exists, nothing more goes out.
    ASSERT_TRUE(cancel_request(endpoint, FakeEndpoint::kInvite, Instant()).has_value());
    // The second call succeeds too, but has_client_transaction now finds the key stored by the
    // first, so the counts stay at one.
    EXPECT_EQ(endpoint.queued.size(), 1u);
    EXPECT_EQ(endpoint.events.size(), 1u);
}

TEST(CancelTest, NoSuchTransactionAndBuildFailuresChangeNothing) {
    const Stored invite{std::string(kInvite)};
    FakeEndpoint endpoint(*invite);
    // Differs from the known reference {3, 5} in the second number alone, so matching on the first
    // would not be enough.
    const auto stale = cancel_request(endpoint, TransactionRef{3, 6}, Instant());
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().message(), "no such transaction");

    endpoint.refuse_start = true;
    const auto refused = cancel_request(endpoint, FakeEndpoint::kInvite, Instant());
    ASSERT_FALSE(refused.has_value());
    // The INVITE was found this time, yet a refused start is reported with the same kind as an
    // unknown reference.
    EXPECT_EQ(refused.error().kind, CancelError::Kind::NoSuchTransaction);

    std::string text(kInvite);
    text.erase(text.find("Call-ID: call-1\r\n"), 17);
    const Stored no_call_id{text};
    FakeEndpoint broken(*no_call_id);
    const auto build = cancel_request(broken, FakeEndpoint::kInvite, Instant());
    ASSERT_FALSE(build.has_value());
    EXPECT_EQ(build.error().kind, CancelError::Kind::Build);
    EXPECT_EQ(build.error().message(), "Call-ID is required");
    // The first endpoint has been through the stale and the refused call, the second through the
    // build failure. Empty queues after a refused start also fix the order: the transaction has to
    // start before anything is queued, marked or reported.
    for (const auto* e : {&endpoint, &broken}) {
        EXPECT_TRUE(e->queued.empty() && e->cancelled.empty() && e->events.empty() && e->transactions.empty());
    }
}

// Route stands after Max-Forwards here but is written before it on rebuilding, so the expected
// text shows that the leading fields get a fixed order and are not copied in place.
constexpr std::string_view kRegister =
    "REGISTER sip:example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKold\r\n"
    "Max-Forwards: 70\r\n"
    "Route: <sip:edge.example.com;lr>\r\n"
    "From: <sip:al@example.com>;tag=t\r\n"
    "To: <sip:al@example.com>\r\n"
    "Call-ID: reg-1\r\n"
    "CSeq: 1 REGISTER\r\n"
    "Contact: <sip:al@192.0.2.1>;expires=600\r\n"
    "Authorization: Digest username=\"al\", nonce=\"old\"\r\n"
    "X-Custom: keep\r\n"
    "Expires: 600\r\n"
    "Content-Length: 0\r\n\r\n";

TEST(RebuildTest, AfterAChallenge) {
    const Stored stored{std::string(kRegister)};
    const ExtraHeader fresh[] = {{"Authorization", "Digest username=\"al\", nonce=\"new\""}};
    // Via and the CSeq number are taken from the arguments, and the method stays REGISTER. The old
    // Authorization is gone, since two would leave the stale nonce in the request. The fresh one
    // follows the copied fields, just ahead of Content-Length.
    EXPECT_EQ(written(rebuild_with_body(*stored, "SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKnew", 2, fresh)),
              "REGISTER sip:example.com SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKnew\r\n"
              "Route: <sip:edge.example.com;lr>\r\n"
              "Max-Forwards: 70\r\n"
              "From: <sip:al@example.com>;tag=t\r\n"
              "To: <sip:al@example.com>\r\n"
              "Call-ID: reg-1\r\n"
              "CSeq: 2 REGISTER\r\n"
              "Contact: <sip:al@192.0.2.1>;expires=600\r\n"
              "X-Custom: keep\r\n"
              "Expires: 600\r\n"
              "Authorization: Digest username=\"al\", nonce=\"new\"\r\n"
              "Content-Length: 0\r\n\r\n");
}

TEST(RebuildTest, Bodies) {
    const Stored invite{std::string(kInvite)};
    const auto same = rebuild_with_body(*invite, "SIP/2.0/TCP 192.0.2.1;branch=z9hG4bKx", 8, {});
    ASSERT_TRUE(same.has_value()) << same.error().debug();
    EXPECT_EQ(same->body(), "v=0\n");
    EXPECT_EQ(message::header_value(*same, Tag::ContentType), "application/sdp");
    // count_headers counts lines, not elements: three routes on two lines give 2. A rebuild keeps
    // the lines as stored, where cancel_from_invite writes one line per route.
    EXPECT_EQ(message::count_headers(*same, Tag::Route), 2u);  // lines, unchanged

    // The stored copy has a body but no Content-Type: sent without body.
    std::string text(kInvite);
    text.erase(text.find("Content-Type: application/sdp\r\n"), 32);
    const Stored untyped{text};
    const auto bare = rebuild_with_body(*untyped, "SIP/2.0/UDP h;branch=z9hG4bKy", 8, {});
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->body_length(), 0u);
    EXPECT_EQ(message::header_value(*bare, Tag::ContentLength), "0");

    // An explicit body replaces the stored one; an empty one means none.
    const auto other = request_from_message(*invite, "SIP/2.0/UDP h;branch=z9hG4bKz", 9, {}, as_bytes("v=1\r\n"));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->body(), "v=1\r\n");
    // An empty view is still a body that was passed, so the stored "v=0\n" is not used in its
    // place, and Content-Type goes along with the body.
    const auto none = request_from_message(*invite, "SIP/2.0/UDP h;branch=z9hG4bKz", 9, {}, ByteView());
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(message::count_headers(*none, Tag::ContentType), 0u);
}

TEST(RebuildTest, Refusals) {
    const auto without = [](std::string_view line) {
        std::string text(kRegister);
        text.erase(text.find(line), line.size());
        return text;
    };
    // The response is refused for its missing method here, while cancel_from_invite names the
    // Request-URI for the same text.
    const std::pair<std::string, std::string> cases[] = {
        {"SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n\r\n", "MissingField(\"method\")"},
        {without("To: <sip:al@example.com>\r\n"), "MissingField(\"To\")"},
        {without("From: <sip:al@example.com>;tag=t\r\n"), "MissingField(\"From\")"},
        {without("Call-ID: reg-1\r\n"), "MissingField(\"Call-ID\")"},
    };
    for (const auto& [text, want] : cases) {
        const Stored s{text};
        EXPECT_EQ(written(rebuild_with_body(*s, "SIP/2.0/UDP h;branch=z9hG4bK2", 2, {})), want) << text;
    }
}

// Each call returns a fresh template, so a test can change the method without affecting another.
// The route set and the extra headers have two entries each to make their order visible.
DialogRequestTemplate bye_template() {
    DialogRequestTemplate t;
    t.method = "BYE";
    t.request_uri = "sip:bob@192.0.2.2:5070;transport=tcp";
    t.from = "<sip:alice@example.com>;tag=a1";
    t.to = "<sip:bob@example.com>;tag=b2";
    t.call_id = shared_text("call-1");
    t.cseq = 11;
    t.route_set = {"<sip:p1.example.com;lr>", "<sip:p2.example.com;lr>"};
    t.headers = {{"Session-Expires", "1800"}, {"X-Dialog", "d"}};
    return t;
}

constexpr std::string_view kVia = "SIP/2.0/TCP 192.0.2.1:5060;branch=z9hG4bKdlg";

TEST(DialogRequestTest, WrittenOrder) {
    auto spec = dialog_request_with_contact(dialog_request_new(Method{Method::Tag::Bye, {}}), "<sip:alice@192.0.2.1>");
    spec = dialog_request_add_header(std::move(spec), Tag::Subject, "bye");
    // 69 differs from the default of 70, so the expected line can only come from the spec.
    spec.max_forwards = 69;
    spec = dialog_request_with_body(std::move(spec), "text/plain", SharedBytes(as_bytes("ciao")));
    const SharedBytes body(as_bytes("ciao"));
    // The template's headers are written before the spec's own, and Contact before both. The bytes
    // to send are the last argument, and the spec supplies their Content-Type.
    EXPECT_EQ(written(write_dialog_request(kVia, bye_template(), &spec, body.view())),
              "BYE sip:bob@192.0.2.2:5070;transport=tcp SIP/2.0\r\n"
              "Via: SIP/2.0/TCP 192.0.2.1:5060;branch=z9hG4bKdlg\r\n"
              "Route: <sip:p1.example.com;lr>\r\n"
              "Route: <sip:p2.example.com;lr>\r\n"
              "Max-Forwards: 69\r\n"
              "From: <sip:alice@example.com>;tag=a1\r\n"
              "To: <sip:bob@example.com>;tag=b2\r\n"
              "Call-ID: call-1\r\n"
              "CSeq: 11 BYE\r\n"
              "Contact: <sip:alice@192.0.2.1>\r\n"
              "Session-Expires: 1800\r\n"
              "X-Dialog: d\r\n"
              "Subject: bye\r\n"
              "Content-Type: text/plain\r\n"
              "Content-Length: 4\r\n\r\n"
              "ciao");
}

TEST(DialogRequestTest, BodiesAndRefusals) {
    auto t = bye_template();
    t.method = "INVITE";
    const SharedBytes sdp(as_bytes("v=0\r\n"));
    // No spec: the body is an SDP offer or answer.
    const auto reinvite = write_dialog_request(kVia, t, nullptr, sdp.view());
    ASSERT_TRUE(reinvite.has_value());
    EXPECT_EQ(message::header_value(*reinvite, Tag::ContentType), "application/sdp");
    EXPECT_EQ(message::header_value(*reinvite, Tag::MaxForwards), "70");
    EXPECT_EQ(reinvite->body(), "v=0\r\n");

    // A spec without content type sends no body.
    const auto spec = dialog_request_new(Method{Method::Tag::Info, {}});
    t.method = "INFO";
    // The SDP bytes are passed in all the same, and they are dropped because nothing names their
    // type.
    const auto info = write_dialog_request(kVia, t, &spec, sdp.view());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->body_length(), 0u);
    EXPECT_EQ(message::count_headers(*info, Tag::ContentType), 0u);

    // Both refused specs start from the same unchanged spec, so each holds a single added header
    // and the error can only be about that one. Contact is refused as an added header because it
    // has its own setter, dialog_request_with_contact.
    const auto contact = dialog_request_add_header(spec, Tag::Contact, "<sip:x@h>");
    EXPECT_EQ(written(write_dialog_request(kVia, t, &contact, std::nullopt)), "OwnedField(\"Contact\")");
    // The space makes "A B" no token. The name is accepted when the header is added and refused
    // only on writing.
    const auto bad = dialog_request_add_header(spec, HeaderName::extension_named("A B"), "1");
    EXPECT_EQ(written(write_dialog_request(kVia, t, &bad, std::nullopt)),
              "IllegalValue(\"a header field name is a token\")");
    // Spaces are not token characters, so this text is no method, and it is reported as if the
    // method were missing.
    t.method = "NOT A METHOD";
    EXPECT_EQ(written(write_dialog_request(kVia, t, nullptr, std::nullopt)), "MissingField(\"method\")");
}

}  // namespace
}  // namespace brenvo::builder
