// Request construction: the caller's own credentials beside stored ones, and
// the transport decision.
#include <gtest/gtest.h>

#include <algorithm>

#include "challenged.h"
#include "peer.h"

#include "core/message/typed.h"

namespace brenvo::endpoint {
namespace {

using namespace test;
using message::HeaderName;

constexpr TransportId kUdp = kBobUdp, kTls = kBobTls;
const SocketAddress kServer = kBobAt;

// A caller's credential field goes out unless stored credentials wrote one of that name.
TEST(ConstructionOrder, CallersCredentialFieldsBesideStoredOnes) {
    struct Case {
        const char* name;
        std::string_view field;
        bool with_stored;
        HeaderName::Tag tag;
        bool caller_kept;
    };
    const Case cases[] = {
        {"same name, stored produced one", "Authorization", true, HeaderName::Tag::Authorization, false},
        {"same name in other case", "authorization", true, HeaderName::Tag::Authorization, false},
        {"no stored credentials", "Authorization", false, HeaderName::Tag::Authorization, true},
        {"another credential name", "Proxy-Authorization", true, HeaderName::Tag::ProxyAuthorization, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh endpoint for each row keeps one build from affecting the stored credentials the
        // next one uses.
        Challenged c;
        const auto spec = builder::request_add_header(bob_spec("MESSAGE"), builder::header_name_of(k.field),
                                                      "Digest username=\"caller\"");
        const auto credentials = account_7();
        // A null pointer builds without stored credentials even though this endpoint holds a
        // challenge already answered for the account.
        const auto built = c.ep.build_request(spec, k.with_stored ? &credentials : nullptr);
        ASSERT_TRUE(built) << built.error().message();
        // The values below are views into this message, so built has to stay alive while they are
        // compared.
        const RawMessage& m = built->message;
        const auto values = message::header_values_named(
            m, k.tag == HeaderName::Tag::Authorization ? "Authorization" : "Proxy-Authorization");
        const bool caller = std::find(values.begin(), values.end(), "Digest username=\"caller\"") != values.end();
        EXPECT_EQ(caller, k.caller_kept) << as_text(m.bytes());
        // One Authorization field is right in all four rows: the stored one replaces the caller's
        // in the first two, the caller's stands alone in the third, and in the fourth the stored
        // one goes beside the caller's Proxy-Authorization.
        EXPECT_EQ(message::count_headers(m, HeaderName(HeaderName::Tag::Authorization)), 1u) << as_text(m.bytes());
        if (k.with_stored) {
            // The nonce n1 comes from the 401 fed in by Challenged, which shows that the field was
            // made from the stored challenge and not taken from the caller.
            const auto stored = message::header_value(m, HeaderName::Tag::Authorization).value_or("");
            EXPECT_NE(stored.find("nonce=\"n1\""), std::string_view::npos) << stored;
        }
    }
}

// "transport.selected" names where the request goes and over what; it stays
// behind when the size rule then refuses the request.
TEST(ConstructionOrder, TransportSelectedDecision) {
    struct Case {
        const char* name;
        TransportId transport;
        std::size_t body;
        bool built;
        Protocol protocol;
    };
    // A body of 3000 bytes is over the datagram limit even with compact field names. The endpoint
    // does have a TLS transport to this server, but a request given to UDP is not moved onto it,
    // so the last row is refused.
    const Case cases[] = {
        {"UDP", kUdp, 10, true, Protocol::Udp},
        {"TLS", kTls, 10, true, Protocol::Tls},
        {"UDP, too large and no stream", kUdp, 3000, false, Protocol::Udp},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Challenged c;
        // The fixed Call-ID separates this request's entries from those that the REGISTER in
        // Challenged left in the recorder.
        auto spec = builder::request_with_call_id(bob_spec("MESSAGE", k.transport), builder::shared_text("sel-1"));
        spec = builder::request_with_body(std::move(spec), "text/plain",
                                          SharedBytes::adopt(std::vector<std::uint8_t>(k.body, std::uint8_t{'x'})));
        const auto sent = c.ep.send_request(spec, at_ms(30));
        ASSERT_EQ(sent.has_value(), k.built);
        if (!k.built) {
            EXPECT_EQ(sent.error().kind, SendError::Kind::NeedsStreamTransport);
        }
        const auto selected = call_entries(c.ep, "sel-1", diag::DecisionKind::TransportSelected);
        // Exactly one entry is expected in the refused row too, because the choice is recorded
        // before the size is checked.
        ASSERT_EQ(selected.size(), 1u);
        EXPECT_EQ(diag::decision_kind_name(selected[0].kind), "transport.selected");
        EXPECT_EQ(selected[0].address, kServer);
        EXPECT_EQ(selected[0].protocol, k.protocol);
        // The selection entry carries no size data, not even for the refused request; the refusal
        // gets an entry of its own, counted below.
        EXPECT_FALSE(selected[0].size_limit);
        EXPECT_EQ(call_entries(c.ep, "sel-1", diag::DecisionKind::TransportRefusedSize).size(), k.built ? 0u : 1u);
    }
}

TEST(ConstructionOrder, InDialogBuildRecordsNoTransportSelected) {
    Peer p;
    const DialogId d = p.answered_dialog("dlg-sel");
    ASSERT_TRUE(p.ep.send_in_dialog(d, builder::dialog_request_new(*message::parse_method("INFO")), at_ms(5)));
    // Finding the sent entry first proves that the Call-ID has a record, so the empty result on
    // the next line cannot come from a failed lookup.
    EXPECT_EQ(call_entries(p.ep, "dlg-sel", diag::DecisionKind::RequestSent).size(), 1u);
    EXPECT_TRUE(call_entries(p.ep, "dlg-sel", diag::DecisionKind::TransportSelected).empty());
}

// A built request's fields as they go on the wire: the writer puts Via, the
// routes, Max-Forwards, From, To, Call-ID, CSeq and Contact first, then the
// rest in the order the request was put together (Supported, the stored
// credentials, the caller's own fields), then what it adds for the body.
TEST(ConstructionOrder, BuiltRequestFieldsOnTheWire) {
    // Needed for its stored challenge: without one there would be nothing to make the
    // Authorization field from.
    Challenged c;
    auto spec = bob_spec("INVITE");
    spec = builder::request_add_route(std::move(spec), "<sip:p1.example;lr>");
    spec = builder::request_add_route(std::move(spec), "<sip:p2.example;lr>");
    spec = builder::request_with_contact(std::move(spec), "<sip:alice@192.0.2.1>");
    spec = builder::request_add_header(std::move(spec), builder::header_name_of("Subject"), "lunch");
    const auto credentials = account_7();
    const auto built = c.ep.build_request(spec, &credentials);
    ASSERT_TRUE(built) << built.error().message();
    // The spec sets only the routes, Contact, From, To and Subject; the build supplies the other
    // fields. Content-Length is present even without a body.
    const std::vector<std::string> expected{"Via",     "Route",   "Route",     "Max-Forwards",  "From",
                                            "To",      "Call-ID", "CSeq",      "Contact",       "Supported",
                                            "Authorization", "Subject", "Content-Length"};
    EXPECT_EQ(header_names(built->message), expected) << as_text(built->message.bytes());
    // Routes must keep the order in which they were added, since a request visits them from first
    // to last.
    EXPECT_EQ(message::header_values_named(built->message, "Route"),
              (std::vector<std::string_view>{"<sip:p1.example;lr>", "<sip:p2.example;lr>"}));

    // The first build left spec unchanged, so the same request can be extended with a body and
    // built again for comparison.
    spec = builder::request_with_body(std::move(spec), "application/sdp",
                                      SharedBytes::adopt(std::vector<std::uint8_t>{'v', '=', '0', '\r', '\n'}));
    const auto with_body = c.ep.build_request(spec, &credentials);
    ASSERT_TRUE(with_body);
    // Drops the trailing Content-Length and puts it back after Content-Type: 13 names become 12,
    // then 14. The fields before them must not move when a body is added.
    std::vector<std::string> with_type(expected.begin(), expected.end() - 1);
    with_type.push_back("Content-Type");
    with_type.push_back("Content-Length");
    EXPECT_EQ(header_names(with_body->message), with_type);
}

}  // namespace
}  // namespace brenvo::endpoint
