// Dialogs this end's answers create: when such a dialog is secure, and the
// Call-ID that names it.
#include <gtest/gtest.h>

#include "peer.h"

namespace brenvo::endpoint {
namespace {

using namespace test;

std::string invite_over(std::string_view scheme, std::string_view via_protocol, std::string_view call_id_value) {
    return "INVITE " + std::string(scheme) + ":me@192.0.2.1 SIP/2.0\nVia: SIP/2.0/" + std::string(via_protocol) +
           " 198.51.100.1:5060;branch=z9hG4bKsec\nMax-Forwards: 70\nFrom: <sip:carol@198.51.100.1>;tag=far\n"
           "To: <sip:me@192.0.2.1>\nCall-ID:" +
           std::string(call_id_value) + "\nCSeq: 1 INVITE\nContact: <sip:carol@198.51.100.1>\nContent-Length: 0\n\n";
}

// Secure only when the request came over TLS or WSS and asked for sips.
TEST(AnsweredDialogEdges, SecureDialogNeedsSipsOverTlsOrWss) {
    struct Case {
        Protocol protocol;
        std::string_view scheme;
        bool secure;
    };
    const Case cases[] = {
        {Protocol::Wss, "sips", true},  {Protocol::Tls, "sips", true}, {Protocol::Tcp, "sips", false},
        {Protocol::Ws, "sips", false},  {Protocol::Wss, "sip", false}, {Protocol::Udp, "sip", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.scheme << " over " << transport::protocol_name(c.protocol));
        Endpoint ep = make_endpoint();
        ep.set_now(at_ms(0));
        const Destination from{addr("198.51.100.1:5060"), std::nullopt, 3, c.protocol};
        const auto d = ep.dialog_from_request(sip(invite_over(c.scheme, transport::protocol_name(c.protocol), " s-1")),
                                              "near", 200, from);
        ASSERT_TRUE(d);
        const auto identity = ep.dialog_identity(*d);
        ASSERT_TRUE(identity);
        EXPECT_EQ(identity->secure, c.secure);
        // Over TLS the Contact's default port names where a new connection goes; the dialog keeps to transport 3.
        Destination expected = from;
        if (c.protocol == Protocol::Tls) expected.address = addr("198.51.100.1:5061");
        EXPECT_EQ(ep.dialog_slot(*d)->destination, expected);
    }
}

// Blanks around the Call-ID are not part of it.
TEST(AnsweredDialogEdges, CallIdWithSurroundingBlanksNamesTheSameDialog) {
    Endpoint ep = make_endpoint();
    ep.set_now(at_ms(0));
    const Destination from = udp_to("198.51.100.1:5060");
    const auto early = ep.dialog_from_request(sip(invite_over("sip", "UDP", " blank-1")), "near", 180, from);
    ASSERT_TRUE(early);
    for (const std::string_view value : {" \t blank-1 \t ", "blank-1", "   blank-1"}) {
        SCOPED_TRACE(testing::Message() << '"' << value << '"');
        const auto again = ep.dialog_from_request(sip(invite_over("sip", "UDP", value)), "near", 180, from);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *early);
    }
    EXPECT_EQ(ep.live_dialogs(), 1u);
    EXPECT_EQ(ep.find_dialog(dialog::make_key("blank-1", "near", "far")), *early);
    EXPECT_EQ(*ep.dialog_identity(*early)->key.call_id, "blank-1");
    EXPECT_EQ(call_entries(ep, "blank-1", diag::DecisionKind::DialogCreated).size(), 1u);
    // A 2xx with the blanks still finds it, and confirms it.
    const auto confirmed = ep.dialog_from_request(sip(invite_over("sip", "UDP", "  blank-1  ")), "near", 200, from);
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(*confirmed, *early);
    EXPECT_EQ(ep.dialog_state(*early)->state, dialog::State::Confirmed);
}

}  // namespace
}  // namespace brenvo::endpoint
