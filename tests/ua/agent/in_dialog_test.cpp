// Requests inside a dialog this end answered into being: OPTIONS, REFER on a
// call, INFO with and without a call, re-INVITE and PRACK nobody claims, and
// the final answers of every other method.

#include <gtest/gtest.h>

#include "../agent_pair.h"
#include "core/message/typed.h"

namespace brenvo::agent::test {
namespace {

using H = message::HeaderName::Tag;

// A far end's INVITE answered 200 by this end and acknowledged: a confirmed dialog.
struct Answered {
    // The end under test, on the answering side. The far end is played by hand-built FarRequests.
    SoloAgent a;
    DialogId dialog;
    // The To tag this end put on its 200. Later requests must carry it, since a dialog is matched
    // by Call-ID and both tags.
    std::string our_tag;
    // Last number used. in_dialog increments before use, so the ACK takes 2 and the first request
    // of a test gets CSeq 3 and branch z9hG4bKin3.
    std::uint32_t cseq = 1;

    explicit Answered(bool as_call) {
        FarRequest invite;
        invite.method = "INVITE";
        invite.call_id = "dlg-1";
        invite.branch = "z9hG4bKdlg";
        invite.extra = "Contact: <sip:carol@198.51.100.7>\n";
        EXPECT_TRUE(a.request(invite));
        // The call layer takes the INVITE; its call is set aside so that the dialog is the test's own.
        const auto offered = of_kind<ev::IncomingCall>(a.events());
        EXPECT_EQ(offered.size(), 1U);
        // The handle is copied out before the erase, because the call record that holds it goes
        // away with the next line.
        const SlotHandle transaction = *a.agent.calls.at(offered.at(0).call).invite_server_transaction;
        a.agent.calls.erase(offered.at(0).call);
        // The index goes too, or it would still lead from this transaction to the erased call.
        a.agent.calls_by_invite_server.clear();
        auto spec = builder::response_with_contact(builder::ResponseSpec(message::StatusCode{200}), "<sip:alice@192.0.2.1>");
        auto made = a.agent.endpoint.respond_invite(transaction, spec, a.now());
        // The result is wrapped twice: the call may fail, and a response may create no dialog. A
        // 200 to an INVITE must fill both layers.
        EXPECT_TRUE(made.has_value() && made->has_value());
        dialog = **made;
        // The last message is taken because provisional responses to the INVITE may stand before
        // the 200.
        RawMessage ok = a.sent_messages().back();
        our_tag = std::string(message::header::tag_param(*message::to(ok))->view());
        FarRequest ack = in_dialog("ACK");
        // An ACK for a 2xx repeats the CSeq number of its INVITE, so the 2 that in_dialog assigned
        // is overwritten. The counter itself stays at 2.
        ack.cseq = 1;
        EXPECT_TRUE(a.request(ack));
        (void)a.sent();
        (void)a.events();
        // With as_call, a bare record under handle 40 goes into both maps, so a lookup by dialog
        // finds a call. Without it the dialog is known to the endpoint alone, which is the "no
        // call" half of the tests.
        if (as_call) {
            CallRecord record;
            record.dialog = dialog;
            a.agent.calls.emplace(40, std::move(record));
            a.agent.calls_by_dialog.emplace(dialog, 40);
        }
    }

    // Builds the next request of the dialog. Each use takes a fresh CSeq and a branch derived from
    // it, so the request counts as new and in order; a repeated branch would look like a
    // retransmission. Lines in extra must each end with a newline.
    FarRequest in_dialog(std::string method, std::string extra = "", std::string body = "") {
        FarRequest r;
        r.method = std::move(method);
        r.call_id = "dlg-1";
        r.to_tag = our_tag;
        r.request_uri = "sip:alice@192.0.2.1";
        r.branch = "z9hG4bKin" + std::to_string(++cseq);
        r.cseq = cseq;
        r.extra = std::move(extra);
        r.body = std::move(body);
        return r;
    }
};

TEST(AgentInDialog, MethodsNoStageTookGetTheirFixedAnswers) {
    // The answer can depend on the call as well as the method: INFO gets 481 without a call and
    // 200 with one. On a call, an unknown body type passes when its handling is optional, while
    // plain text without that mark gets 415.
    struct Case {
        const char* method;
        bool call;
        const char* extra;
        const char* body;
        std::uint16_t status;
        const char* header;  // a header the answer must carry, "Name: value"
    } cases[] = {
        {"OPTIONS", true, "", "", 200, "Supported: 100rel, timer, replaces, norefersub, answermode"},
        {"OPTIONS", false, "", "", 200, "Accept: application/sdp"},
        {"UPDATE", false, "", "", 481, ""},
        {"REFER", false, "Refer-To: <sip:dave@198.51.100.9>\n", "", 403, ""},
        {"INFO", false, "", "", 481, ""},
        {"INFO", true, "Info-Package: foo\n", "", 469, "Recv-Info: "},
        {"INFO", true, "", "", 200, ""},
        {"INFO", true, "Content-Type: application/foo\nContent-Disposition: render;handling=optional\n", "x", 200, ""},
        {"INFO", true, "Content-Type: text/plain\n", "hello", 415, "Accept: application/dtmf-relay, application/dtmf"},
        {"SUBSCRIBE", true, "Event: presence\n", "", 405, "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO"},
        {"SUBSCRIBE", false, "Event: refer\n", "", 403, ""},
        {"PUBLISH", true, "", "", 405, ""},
        {"FROBNICATE", true, "", "", 501, ""},
    };
    // Each row gets its own dialog, so neither CSeq nor call state leaks from one case to the
    // next.
    for (const auto& c : cases) {
        Answered d(c.call);
        ASSERT_TRUE(d.a.request(d.in_dialog(c.method, c.extra, c.body)));
        const RawMessage answer = d.a.only_response();
        const std::string label = std::string(c.method) + (c.call ? " on a call " : " ") + c.extra;
        EXPECT_EQ(ua_status(answer), c.status) << label;
        const std::string_view want = c.header;
        if (!want.empty()) {
            // The wanted text is cut at the colon and the value starts two characters on. For
            // "Recv-Info: " the colon is at 9 and the value starts at 11, the end of the string,
            // so an empty value is expected.
            const auto colon = want.find(':');
            const auto name = message::header::classify_name(want.substr(0, colon));
            ASSERT_TRUE(name.has_value());
            EXPECT_EQ(ua_header(answer, *name), std::string(want.substr(colon + 2))) << label;
            // The count proves that the header is present exactly once, which also tells an empty
            // Recv-Info from a missing one.
            EXPECT_EQ(message::count_headers(answer, *name), 1U) << label;
        }
        // These answers come from the agent alone; the application hears nothing of the request.
        EXPECT_TRUE(d.a.events().empty()) << label;
    }
}

TEST(AgentInDialog, AReinviteOnADialogOfNoCallGets481) {
    Answered d(false);
    ASSERT_TRUE(d.a.request(d.in_dialog("INVITE", "Contact: <sip:carol@198.51.100.7>\n")));
    std::vector<std::uint16_t> statuses;
    // An INVITE may draw provisional responses first, so all statuses are collected and just the
    // last is held to 481.
    for (const auto& m : d.a.sent_messages()) statuses.push_back(ua_status(m));
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), 481);
}

TEST(AgentInDialog, AReinviteRequiringAnUnknownTagGets420NamingItAlone) {
    Answered d(true);
    // Two supported tags surround the unknown one, so echoing the whole Require value would fail
    // the check on Unsupported.
    ASSERT_TRUE(d.a.request(d.in_dialog("INVITE", "Contact: <sip:carol@198.51.100.7>\nRequire: timer, x-odd, 100rel\n")));
    const auto sent = d.a.sent_messages();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(ua_status(sent.back()), 420);
    EXPECT_EQ(ua_header(sent.back(), H::Unsupported), "x-odd");
}

TEST(AgentInDialog, AReferOnACallIsHeldForTheApplicationAndASecondWhileItLivesGets491) {
    Answered d(true);
    ASSERT_TRUE(d.a.request(d.in_dialog("REFER", "Refer-To: <sip:dave@198.51.100.9>\n")));
    EXPECT_TRUE(d.a.sent().empty());  // answered by the application, later
    const auto requested = of_kind<ev::TransferRequested>(d.a.events());
    ASSERT_EQ(requested.size(), 1U);
    EXPECT_EQ(requested[0].call, 40U);
    EXPECT_EQ(requested[0].target.text(), "sip:dave@198.51.100.9");
    // The Refer-To carries no Replaces, so this is a plain transfer to a new party.
    EXPECT_FALSE(requested[0].attended);
    const auto& transfer = d.a.agent.calls.at(40).transfer;
    ASSERT_TRUE(transfer.has_value());
    // The transfer is identified by the CSeq of its REFER, here 3: the ACK used up 2. The status
    // starts at 100, as the application has not decided yet.
    EXPECT_EQ(transfer->id, d.cseq);
    EXPECT_EQ(transfer->last_status, 100);

    // The first REFER is still undecided, so the call already has a living transfer and this one
    // is turned away at once.
    ASSERT_TRUE(d.a.request(d.in_dialog("REFER", "Refer-To: <sip:erin@198.51.100.9>\n")));
    EXPECT_EQ(ua_status(d.a.only_response()), 491);
    // The first transfer still lives here, yet the answer is 400 and not 491: a Refer-To that
    // cannot be parsed is refused before the pending transfer counts.
    ASSERT_TRUE(d.a.request(d.in_dialog("REFER", "Refer-To: not a uri\n")));
    EXPECT_EQ(ua_status(d.a.only_response()), 400);
}

}  // namespace
}  // namespace brenvo::agent::test
