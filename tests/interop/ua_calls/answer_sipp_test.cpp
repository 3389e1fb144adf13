// Calls sipp places to the agent: rung, answered and hung up by sipp with a
// Reason, refused, redirected with q-values, given early media reliably, offered
// late, and cancelled, as sipp reads them off the wire.

#include <algorithm>

#include "sipp_far_end.h"
#include "ua/call/answer.h"
#include "ua/call/caller_info.h"
#include "ua/call/record.h"

namespace brenvo::test::ua_interop {
namespace {

// Port 30000 marks the agent's description; sipp's own uses 6000, so a check on the port tells
// whose description was read. The same bytes serve as answer, early media and late offer. Lines
// end in CRLF because they are handed over raw, as SDP requires.
constexpr std::string_view kAnswer =
    "v=0\r\no=- 7 7 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 30000 RTP/AVP 0\r\n";
// The whole scenario must send this same value, since a changed tag would put a later request
// outside the dialog. sipp fills in the bracketed keywords, so the tag is unique for each process
// and call.
constexpr std::string_view kFrom = "<sip:sipp@[local_ip]:[local_port]>;tag=[pid]uac[call_number]";

// sipp's INVITE with its offer and `extra` header lines (each ending in a newline).
std::string invite_with_offer(std::string_view extra = {}) {
    // The extra lines go between Max-Forwards and Content-Type, so they must not contain an empty
    // line, which would end the header part early. sipp works out [len] from the description. The
    // text ends with an optional 100, so the caller has to follow it with a response that must
    // come.
    return std::string(
               "  <send retrans=\"500\">\n    <![CDATA[\n"
               "      INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
               "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
               "      From: ") +
           std::string(kFrom) +
           "\n      To: <sip:alice@[remote_ip]:[remote_port]>\n"
           "      Call-ID: [call_id]\n      CSeq: 1 INVITE\n      Contact: <sip:sipp@[local_ip]:[local_port]>\n"
           "      Max-Forwards: 70\n" + std::string(extra) +
           "      Content-Type: application/sdp\n      Content-Length: [len]\n\n"
           "v=0\no=sipp 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio 6000 RTP/AVP 0\n"
           "    ]]>\n  </send>\n  <recv response=\"100\" optional=\"true\"/>\n";
}

// The target [next_url] is the Contact that sipp stored at a recv marked rrs="true", and
// [last_To:] brings the agent's tag, so a scenario needs such a recv before this step. The number
// for an ACK is that of the INVITE, 1, while PRACK and BYE count upwards. BYE alone is
// retransmitted here; an ACK gets no response that could stop the repeats.
std::string in_dialog(std::string_view method, int cseq, std::string_view extra = "") {
    return "  <send" + std::string(method == "BYE" ? " retrans=\"500\"" : "") +
           ">\n    <![CDATA[\n      " + std::string(method) +
           " [next_url] SIP/2.0\n      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "      From: " +
           std::string(kFrom) + "\n      [last_To:]\n      Call-ID: [call_id]\n      CSeq: " + std::to_string(cseq) +
           " " + std::string(method) + "\n      Contact: <sip:sipp@[local_ip]:[local_port]>\n      Max-Forwards: 70\n" +
           std::string(extra) + "      Content-Length: 0\n\n    ]]>\n  </send>\n";
}

// The record is put straight into the agent's table instead of going through accounts::add. No
// server is named, since the calls in these tests come to the agent directly.
agent::AccountId add_account(AgentHarness& h) {
    agent::AccountRecord a;
    // The contact has to be set first, because the address of record and the From value are both
    // derived from it.
    a = std::move(a).with_contact_uri("sip:alice@" + h.local.to_string());
    a = std::move(a).with_address_of_record(*uri::parse_owned(a.contact_uri()));
    a.from = "<" + a.contact_uri() + ">";
    const agent::AccountId id = agent::take(h.agent().next.accounts);
    h.agent().accounts.emplace(id, std::move(a));
    return id;
}

// Runs until the agent reports sipp's call, and gives it.
std::optional<agent::CallHandle> incoming(AgentHarness& h) {
    h.run(5000, [&] { return !h.all<agent::ev::IncomingCall>().empty(); });
    const auto calls = h.all<agent::ev::IncomingCall>();
    // More than one call also gives nullopt, so a retransmitted INVITE that was taken for a second
    // call would fail the test here.
    if (calls.size() != 1) return std::nullopt;
    return calls.front().call;
}

// The harness and sipp run side by side: sipp follows its scenario alone, while the test drives
// the agent's half and then waits for the exit code, which reports the checks made on the wire.
TEST(SippCallsIn, RungAnsweredAndHungUpByTheCallerWithAReason) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    AgentHarness h;
    add_account(h);
    // The Allow pattern is anchored at both ends, so adding, dropping or reordering a method in
    // the agent's list means changing this text. The leading " *" takes the space after the
    // header's colon. The Reference line at the end counts as a use of the variables, without
    // which sipp would reject the scenario.
    const std::string xml = sipp_scenario(
        "caller", invite_with_offer() + "  <recv response=\"180\"/>\n"
                  "  <recv response=\"200\" rrs=\"true\">\n    <action>\n"
                  "      <ereg regexp=\"m=audio 30000 RTP/AVP 0\" search_in=\"body\" check_it=\"true\" assign_to=\"1\"/>\n"
                  "      <ereg regexp=\"^ *INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO$\" "
                  "search_in=\"hdr\" header=\"Allow:\" check_it=\"true\" assign_to=\"2\"/>\n"
                  "    </action>\n  </recv>\n" +
                      in_dialog("ACK", 1) + "  <pause milliseconds=\"300\"/>\n" +
                      in_dialog("BYE", 2, "      Reason: Q.850;cause=16;text=\"Normal call clearing\"\n") +
                      "  <recv response=\"200\"/>\n  <Reference variables=\"1,2\"/>\n");
    // Here sipp is the caller, so it gets the agent's address as its target. No wait for a bound
    // port is needed, since the agent is already listening.
    Sipp sipp("caller", Sipp::Options(xml, free_port(), Protocol::Udp, h.local));
    const auto call = incoming(h);
    ASSERT_TRUE(call);
    // Empty bytes mean ringing without a description, so sipp sees a plain 180 and not the 183 of
    // the early media test.
    ASSERT_TRUE(call::ring(h.agent(), *call, SharedBytes(), h.now())) ;
    auto answered = call::answer(h.agent(), *call, SharedBytes(as_bytes(kAnswer)), h.now());
    ASSERT_TRUE(answered) << answered.error().message();
    h.run(8000, [&] { return sipp.exit_code().has_value(); });
    // Running on for a moment after sipp's exit lets a late or repeated event show itself before
    // the counts below are taken.
    h.run(300);
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();
    const auto ended = h.all<agent::ev::CallEnded>();
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0].call, *call);
    EXPECT_EQ(ended[0].reason, agent::CallEndCause::RemoteHangup);
    ASSERT_FALSE(ended[0].causes.empty());
    // The value comes from the Reason header of the BYE: Q.850;cause=16 gives 16. The list is
    // checked for being empty first, since indexing it would be undefined then.
    EXPECT_EQ(ended[0].causes[0].cause, std::optional<std::uint16_t>(16));
    // The handle can still be asked about after the end of the call, and the state then reads 255,
    // as it does for the cancelled call further down.
    EXPECT_EQ(call::state(h.agent(), *call), 255);
}

TEST(SippCallsIn, RefusedWith603) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    AgentHarness h;
    add_account(h);
    // A refusal is acknowledged too, and without that ACK the agent would keep repeating the 603.
    // The ACK belongs to the INVITE's transaction, so it is built by sipp_ack and not by
    // in_dialog.
    const std::string xml = sipp_scenario(
        "refused", invite_with_offer() + "  <recv response=\"603\"/>\n" + sipp_ack(kFrom, false));
    Sipp sipp("refused", Sipp::Options(xml, free_port(), Protocol::Udp, h.local));
    const auto call = incoming(h);
    ASSERT_TRUE(call);
    ASSERT_TRUE(call::reject(h.agent(), *call, 603, h.now()));
    h.run(8000, [&] { return sipp.exit_code().has_value(); });
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();
    const auto ended = h.all<agent::ev::CallEnded>();
    ASSERT_EQ(ended.size(), 1U);
    // The refusal is the application's own, yet it still gets an ended event, carrying the status
    // it chose.
    EXPECT_EQ(ended[0].status, std::optional<agent::StatusCode>(603));
}

TEST(SippCallsIn, RedirectedWithQValuesAndADiversion) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    AgentHarness h;
    add_account(h);
    // The dots around the URIs stand for the angle brackets, since "<" may not appear inside an
    // XML attribute. The end anchors make sure that nothing follows the last q-value or the
    // counter.
    const std::string xml = sipp_scenario(
        "redirected",
        invite_with_offer() +
            "  <recv response=\"302\">\n    <action>\n"
            "      <ereg regexp=\"^ *.sip:desk@example.com.;q=0.5, .sip:mobile@example.com.;q=1$\" search_in=\"hdr\" "
            "header=\"Contact:\" check_it=\"true\" assign_to=\"1\"/>\n"
            "      <ereg regexp=\";reason=user-busy;counter=1$\" search_in=\"hdr\" header=\"Diversion:\" "
            "check_it=\"true\" assign_to=\"2\"/>\n"
            "    </action>\n  </recv>\n" +
            sipp_ack(kFrom, false) + "  <Reference variables=\"1,2\"/>\n");
    Sipp sipp("redirected", Sipp::Options(xml, free_port(), Protocol::Udp, h.local));
    const auto call = incoming(h);
    ASSERT_TRUE(call);
    call::Redirect r;
    r.status = 302;
    // The weights are given in thousandths: 500 is written q=0.5 and 1000 is written q=1. The
    // targets keep the order in which they were added, so desk stays first although its weight is
    // lower.
    redirect::take_targets(r, {*uri::parse_owned("sip:desk@example.com"), 500});
    redirect::take_targets(r, {*uri::parse_owned("sip:mobile@example.com"), 1000});
    // This text becomes the reason of the Diversion header, to which the agent adds counter=1 for
    // this first redirection.
    call::store_redirect_text(r, "user-busy");
    ASSERT_TRUE(call::redirect(h.agent(), *call, r, h.now()));
    h.run(8000, [&] { return sipp.exit_code().has_value(); });
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();

    // tshark reads the 302's Diversion as written, and flags nothing.
    if (tshark_program().empty()) return;
    // From here on tshark is needed; without it the test has ended above with sipp's verdict. A
    // 302 may have been repeated, so the first copy is read.
    const auto redirected = h.sent_of("SIP/2.0 302");
    ASSERT_FALSE(redirected.empty());
    const std::string diversion = header_of(redirected[0]->text, "Diversion");
    ASSERT_NE(diversion.find(";reason=user-busy;counter=1"), std::string::npos) << diversion;
    const TsharkReading read = tshark_read({redirected[0]->text}, {"sip.Status-Code", "sip.Diversion"});
    // The reading holds the requested fields in order, joined by a bar and closed by a newline for
    // the one frame.
    EXPECT_EQ(read.fields, "302|" + diversion + "\n");
    EXPECT_EQ(read.flagged, "");
}

// Caller information from a trusted peer: what the agent reads from sipp's
// INVITE is what tshark decodes from the same bytes, and the agent's answers
// to it decode without a flagged frame.
TEST(SippCallsIn, CallerInformationReadsAsTsharkDecodesIt) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    if (tshark_program().empty()) GTEST_SKIP() << "tshark is not installed";
    AgentHarness h;
    const agent::AccountId account = add_account(h);
    // Trust goes by the address the request came from, and must be set before sipp starts, because
    // the identity is read when the INVITE arrives.
    h.agent().accounts.at(account).trusted_peers = {IpAddress::v4(127, 0, 0, 1)};
    // The Diversion and History-Info headers each hold two entries separated by a comma, on a
    // single line once the literals are joined. In the second History-Info entry %3B is ";" and
    // %3D is "=", so the embedded header reads SIP;cause=486.
    const std::string caller_info =
        "      P-Asserted-Identity: \"Carol\" <sip:+15551234567@example.net>\n"
        "      P-Asserted-Identity: <tel:+15551234567>\n"
        "      Privacy: id;critical\n"
        "      Diversion: <sip:desk@example.com>;reason=user-busy;counter=1, "
        "\"Desk Two\" <sip:desk2@example.com>;reason=no-answer;counter=2;privacy=off;screen=yes\n"
        "      History-Info: <sip:bob@example.com>;index=1, "
        "<sip:desk@example.com?Reason=SIP%3Bcause%3D486>;index=1.1;rc=1\n";
    const std::string xml = sipp_scenario(
        "informed", invite_with_offer(caller_info) + "  <recv response=\"180\"/>\n"
                    "  <recv response=\"200\" rrs=\"true\"/>\n" +
                        in_dialog("ACK", 1) + "  <pause milliseconds=\"300\"/>\n" + in_dialog("BYE", 2) +
                        "  <recv response=\"200\"/>\n");
    Sipp sipp("informed", Sipp::Options(xml, free_port(), Protocol::Udp, h.local));
    const auto call = incoming(h);
    ASSERT_TRUE(call);
    ASSERT_TRUE(call::ring(h.agent(), *call, SharedBytes(), h.now()));
    auto answered = call::answer(h.agent(), *call, SharedBytes(as_bytes(kAnswer)), h.now());
    ASSERT_TRUE(answered) << answered.error().message();
    h.run(8000, [&] { return sipp.exit_code().has_value(); });
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();

    const auto invites = h.received_of("INVITE ");
    // The comparison uses the bytes the agent received, not the scenario's template, since sipp
    // has replaced its keywords by then.
    ASSERT_FALSE(invites.empty());
    const std::string& invite = invites[0]->text;
    const TsharkReading read =
        tshark_read({invite}, {"sip.pai.display.info", "sip.pai.user", "sip.pai.host", "sip.Privacy", "sip.Diversion",
                               "sip.History-Info"});
    EXPECT_EQ(read.flagged, "");
    std::vector<std::string> decoded;
    // Cuts the first line at the bars and keeps empty fields, so that the indexes below match the
    // list of requested fields. For "x||y\n" the cuts fall at 1, 2 and 4, giving "x", "" and "y",
    // and the newline ends the loop. The "<=" lets an empty last field through when there is no
    // newline.
    for (std::size_t at = 0, bar = 0; at <= read.fields.size(); at = bar + 1) {
        bar = read.fields.find_first_of("|\n", at);
        if (bar == std::string::npos) bar = read.fields.size();
        decoded.push_back(read.fields.substr(at, bar - at));
        if (bar < read.fields.size() && read.fields[bar] == '\n') break;
    }
    // A missing field or a bar inside a value would shift the indexes, so the count is checked
    // before they are used.
    ASSERT_EQ(decoded.size(), 6U) << read.fields;

    const auto incoming_calls = h.all<agent::ev::IncomingCall>();
    ASSERT_EQ(incoming_calls.size(), 1U);
    ASSERT_TRUE(incoming_calls[0].identity);
    const caller_info::CallerIdentity& caller = incoming_calls[0].identity->caller;
    EXPECT_TRUE(caller.trusted);
    // tshark decodes the first asserted identity into its parts.
    ASSERT_EQ(caller.asserted.size(), 2U);
    EXPECT_EQ(caller.asserted[0].uri, "sip:" + decoded[1] + "@" + decoded[2]);
    // Looks for the display name inside tshark's text instead of comparing them, so quotation
    // marks around it do not matter.
    EXPECT_NE(decoded[0].find(caller.asserted[0].display), std::string::npos) << decoded[0];
    EXPECT_EQ(caller.asserted[1].uri, "tel:+15551234567");
    // Privacy tokens as tshark lists them.
    EXPECT_EQ(decoded[3], "id;critical");
    EXPECT_TRUE(caller.privacy.id);
    EXPECT_TRUE(caller.privacy.critical);
    // The header names two tokens, and the other four flags must stay unset.
    EXPECT_FALSE(caller.privacy.header || caller.privacy.session || caller.privacy.user || caller.privacy.none);
    // Diversion and History-Info: tshark keeps each field's value whole; the agent reads its entries.
    EXPECT_EQ(decoded[4], header_of(invite, "Diversion"));
    ASSERT_EQ(caller.diversions.size(), 2U);
    EXPECT_EQ(caller.diversions[0].party.uri, "sip:desk@example.com");
    EXPECT_EQ(caller.diversions[0].reason, std::optional<std::string>("user-busy"));
    EXPECT_EQ(caller.diversions[0].counter, std::optional<std::uint8_t>(1));
    EXPECT_EQ(caller.diversions[1].party.display, "Desk Two");
    EXPECT_EQ(caller.diversions[1].counter, std::optional<std::uint8_t>(2));
    EXPECT_EQ(caller.diversions[1].privacy, std::optional<std::string>("off"));
    // The header writes screen=yes, which the agent turns into true. The field is optional, so an
    // entry without the parameter can be told from one that says no.
    EXPECT_EQ(caller.diversions[1].screened, std::optional<bool>(true));
    EXPECT_EQ(decoded[5], header_of(invite, "History-Info"));
    ASSERT_EQ(caller.history.size(), 2U);
    EXPECT_EQ(caller.history[0].index, "1");
    EXPECT_EQ(caller.history[1].index, "1.1");
    ASSERT_TRUE(caller.history[1].reason);
    // The cause sits in the Reason header escaped inside the entry's URI, so reading it takes both
    // the unescaping and the parsing of SIP;cause=486.
    EXPECT_EQ(caller.history[1].reason->cause, std::optional<std::uint16_t>(486));
    ASSERT_TRUE(caller.history[1].target);
    // The parameter rc=1 says that this target was changed from the entry with index 1, so kind
    // and index are both read from it.
    EXPECT_EQ(caller.history[1].target->kind, caller_info::HistoryTargetKind::Changed);
    EXPECT_EQ(caller.history[1].target->index, "1");

    // The agent's 180 and 200 to it, as tshark reads them.
    std::vector<std::string> answers;
    // The prefix matches the agent's other responses as well, such as the 200 to the BYE, and
    // repeats too. That is why the check asks for at least two and not for an exact number.
    for (const auto* s : h.sent_of("SIP/2.0 ")) answers.push_back(s->text);
    ASSERT_GE(answers.size(), 2U);
    EXPECT_EQ(tshark_read(answers, {"sip.Status-Code"}).flagged, "");
}

// The rest of the caller information, from a trusted peer and from one not
// trusted: the asserted number's verstat (TS 24.229) and Remote-Party-ID are
// read only from the first, the answer modes (RFC 5373) and the alerting
// information (RFC 7462) from both, each as tshark decodes the same INVITE.
TEST(SippCallsIn, AnswerModesAlertingAndVerstatReadAsTsharkDecodesThem) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    if (tshark_program().empty()) GTEST_SKIP() << "tshark is not installed";
    // Both rounds send these same lines, so a difference in what the agent reports can come just
    // from the trust setting.
    const std::string caller_info =
        "      P-Asserted-Identity: <tel:+15551234567;verstat=TN-Validation-Passed>\n"
        "      Remote-Party-ID: \"Carol\" <sip:+15551234567@example.net>;party=calling;screen=yes;privacy=off\n"
        "      Answer-Mode: Auto;require\n"
        "      Priv-Answer-Mode: Manual\n"
        "      Alert-Info: <urn:alert:source:external>, <http://www.example.com/ring.wav>;info=alert-autoanswer;delay=5\n";
    for (const bool trusted : {true, false}) {
        // The two rounds share their assertions, and this names the round in a failure message. A
        // failed ASSERT leaves the whole test, so the second round does not run after one in the
        // first.
        SCOPED_TRACE(trusted ? "trusted" : "not trusted");
        // A new agent for each round keeps the events of the first out of the counts of the
        // second.
        AgentHarness h;
        const agent::AccountId account = add_account(h);
        if (trusted) h.agent().accounts.at(account).trusted_peers = {IpAddress::v4(127, 0, 0, 1)};
        // The call is refused at once, since the identity comes with the incoming call event and
        // no answer is needed to read it.
        const std::string xml = sipp_scenario(
            "alerting", invite_with_offer(caller_info) + "  <recv response=\"486\"/>\n" + sipp_ack(kFrom, false));
        Sipp sipp("alerting", Sipp::Options(xml, free_port(), Protocol::Udp, h.local));
        const auto call = incoming(h);
        ASSERT_TRUE(call);
        ASSERT_TRUE(call::reject(h.agent(), *call, 486, h.now()));
        h.run(8000, [&] { return sipp.exit_code().has_value(); });
        EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();

        const auto invites = h.received_of("INVITE ");
        ASSERT_FALSE(invites.empty());
        const TsharkReading read = tshark_read(
            {invites[0]->text}, {"sip.pai.addr", "sip.Answer-Mode", "sip.Priv-Answer-mode", "sip.Alert-Info"});
        EXPECT_EQ(read.flagged, "");
        std::vector<std::string> decoded;
        // The same cutting at bars as in the test before, up to the first newline, with empty
        // fields kept in their places.
        for (std::size_t at = 0, bar = 0; at < read.fields.size(); at = bar + 1) {
            bar = read.fields.find_first_of("|\n", at);
            if (bar == std::string::npos) bar = read.fields.size();
            decoded.push_back(read.fields.substr(at, bar - at));
            if (bar < read.fields.size() && read.fields[bar] == '\n') break;
        }
        ASSERT_EQ(decoded.size(), 4U) << read.fields;

        const auto incoming_calls = h.all<agent::ev::IncomingCall>();
        ASSERT_EQ(incoming_calls.size(), 1U);
        ASSERT_TRUE(incoming_calls[0].identity);
        const caller_info::CallerIdentity& caller = incoming_calls[0].identity->caller;
        EXPECT_EQ(caller.trusted, trusted);
        if (trusted) {
            ASSERT_EQ(caller.asserted.size(), 1U);
            // For a tel URI there are no user and host to put together, so the address is compared
            // whole.
            EXPECT_EQ(caller.asserted[0].uri, decoded[0]);
            ASSERT_TRUE(caller.verstat);
            EXPECT_EQ(caller.verstat->kind, stir::Verstat::Kind::Passed);
            ASSERT_EQ(caller.remote_party.size(), 1U);
            EXPECT_EQ(caller.remote_party[0].party.uri, "sip:+15551234567@example.net");
            EXPECT_EQ(caller.remote_party[0].party.display, "Carol");
            EXPECT_TRUE(caller.remote_party[0].calling);
            EXPECT_TRUE(caller.remote_party[0].screened);
            EXPECT_EQ(caller.remote_party[0].privacy, std::optional<std::string>("off"));
        } else {
            // The untrusted INVITE carries the same headers, as tshark's reading of it shows, but
            // the agent leaves them out of what it reports. The application is thus not given an
            // unproven number as an asserted one.
            EXPECT_TRUE(caller.asserted.empty());
            EXPECT_FALSE(caller.verstat);
            EXPECT_TRUE(caller.remote_party.empty());
        }

        // Whatever the trust, the answering wishes as tshark lists them.
        const caller_info::Answering& answering = incoming_calls[0].identity->answering;
        EXPECT_EQ(decoded[1], "Auto;require");
        // The value splits into a kind, its parameters and the require flag: "Auto;require" gives
        // Auto, none and true, while "Manual" below gives Manual, none and false.
        EXPECT_EQ(answering.answer_mode,
                  std::optional<caller_info::AnswerModeField>({{caller_info::AnswerMode::Kind::Auto, {}}, true}));
        EXPECT_EQ(decoded[2], "Manual");
        EXPECT_EQ(answering.priv_answer_mode,
                  std::optional<caller_info::AnswerModeField>({{caller_info::AnswerMode::Kind::Manual, {}}, false}));
        EXPECT_EQ(decoded[3], header_of(invites[0]->text, "Alert-Info"));
        ASSERT_EQ(answering.alert_info.size(), 2U);
        // tshark keeps the header as written, while the agent gives the URIs without their angle
        // brackets, so these are put back for the search.
        for (const std::string& uri : answering.alert_info) {
            EXPECT_NE(decoded[3].find("<" + uri + ">"), std::string::npos) << uri;
        }
        EXPECT_EQ(answering.alert_info[0], "urn:alert:source:external");
        // The source is derived from the URN: urn:alert:source:external gives External. The
        // ring.wav address has no part in it.
        EXPECT_EQ(answering.source, std::optional<caller_info::RingSource>(caller_info::RingSource::External));
        // The name comes from the info parameter of the second entry, and the first entry has none
        // to add.
        EXPECT_EQ(answering.alert_names, std::vector<std::string>{"alert-autoanswer"});
        // Answer-Mode: Auto asks for no delay, shorter than the five seconds of the alert.
        EXPECT_EQ(answering.answer_after, std::optional<std::uint64_t>(0));
    }
}

// Early media to a caller that supports 100rel goes reliably (RFC 3262 section
// 3), and the 200 the application gave meanwhile waits for the PRACK: sipp
// pauses before it PRACKs and checks that the PRACK's 200 comes before the
// INVITE's.
TEST(SippCallsIn, ReliableEarlyMediaHoldsThe200UntilThePrack) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    AgentHarness h;
    add_account(h);
    // The three requests after the INVITE are numbered PRACK 2, ACK 1 and BYE 3, since an ACK
    // repeats the INVITE's number. Both 200s look alike to a recv, so the CSeq patterns tell them
    // apart and fix their order. The variable rseq is absent from the Reference line because RAck
    // already uses it.
    const std::string xml = sipp_scenario(
        "early",
        invite_with_offer("      Supported: 100rel\n") +
            "  <recv response=\"183\" rrs=\"true\">\n    <action>\n"
            "      <ereg regexp=\"^ *100rel$\" search_in=\"hdr\" header=\"Require:\" check_it=\"true\" assign_to=\"1\"/>\n"
            "      <ereg regexp=\"[0-9]+\" search_in=\"hdr\" header=\"RSeq:\" check_it=\"true\" assign_to=\"rseq\"/>\n"
            "      <ereg regexp=\"m=audio 30000 RTP/AVP 0\" search_in=\"body\" check_it=\"true\" assign_to=\"2\"/>\n"
            "    </action>\n  </recv>\n"
            "  <pause milliseconds=\"400\"/>\n" +
            in_dialog("PRACK", 2, "      RAck: [$rseq] 1 INVITE\n") +
            "  <recv response=\"200\">\n    <action>\n"
            "      <ereg regexp=\"^ *2 PRACK$\" search_in=\"hdr\" header=\"CSeq:\" check_it=\"true\" assign_to=\"3\"/>\n"
            "    </action>\n  </recv>\n"
            "  <recv response=\"200\">\n    <action>\n"
            "      <ereg regexp=\"^ *1 INVITE$\" search_in=\"hdr\" header=\"CSeq:\" check_it=\"true\" assign_to=\"4\"/>\n"
            "    </action>\n  </recv>\n" +
            in_dialog("ACK", 1) + in_dialog("BYE", 3) + "  <recv response=\"200\"/>\n" +
            "  <Reference variables=\"1,2,3,4\"/>\n");
    Sipp sipp("early", Sipp::Options(xml, free_port(), Protocol::Udp, h.local));
    const auto call = incoming(h);
    ASSERT_TRUE(call);
    // A description passed to ring makes it early media, sent as a 183. The caller's Supported:
    // 100rel is what makes the agent add Require and RSeq.
    ASSERT_TRUE(call::ring(h.agent(), *call, SharedBytes(as_bytes(kAnswer)), h.now()));
    // This succeeds although the PRACK is still to come: the agent takes the answer now and holds
    // the 200 back, so success does not mean that the response is on the wire.
    auto answered = call::answer(h.agent(), *call, SharedBytes(as_bytes(kAnswer)), h.now());
    ASSERT_TRUE(answered) << answered.error().message();
    h.run(8000, [&] { return sipp.exit_code().has_value(); });
    h.run(200);
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();

    const auto early = h.sent_of("SIP/2.0 183");
    ASSERT_FALSE(early.empty());
    const auto pracks = h.received_of("PRACK ");
    ASSERT_FALSE(pracks.empty());
    // RAck repeats the RSeq of the 183, then the CSeq number and method of the INVITE. With an
    // RSeq of 5, for example, it would read "5 1 INVITE".
    EXPECT_EQ(header_of(pracks[0]->text, "RAck"), header_of(early[0]->text, "RSeq") + " 1 INVITE");
    const auto oks = h.sent_of("SIP/2.0 200");
    // The PRACK and the BYE are answered 200 as well, so the right response has to be picked by
    // its CSeq.
    const auto invite_ok = std::find_if(oks.begin(), oks.end(), [](const Sent* s) {
        return header_of(s->text, "CSeq") == "1 INVITE";
    });
    ASSERT_NE(invite_ok, oks.end());
    // Equal times are allowed, because the agent may handle the PRACK and release the 200 within
    // the same millisecond. The order inside that millisecond is covered by sipp's two CSeq
    // checks.
    EXPECT_GE((*invite_ok)->at_ms, pracks[0]->at_ms) << "the 200 went out before the PRACK came";
    const auto ended = h.all<agent::ev::CallEnded>();
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0].reason, agent::CallEndCause::RemoteHangup);
}

// An INVITE without a description (RFC 3264 section 4's late offer): the
// agent's offer goes in the 200, sipp's answer comes in the ACK, and the
// application hears of the session both now hold.
TEST(SippCallsIn, LateOfferIsMadeInThe200AndAnsweredInTheAck) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    AgentHarness h;
    add_account(h);
    // Content-Length 0 and no Content-Type are what make this a late offer; the rest follows
    // invite_with_offer.
    const std::string invite =
        "  <send retrans=\"500\">\n    <![CDATA[\n"
        "      INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
        "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
        "      From: " + std::string(kFrom) +
        "\n      To: <sip:alice@[remote_ip]:[remote_port]>\n"
        "      Call-ID: [call_id]\n      CSeq: 1 INVITE\n      Contact: <sip:sipp@[local_ip]:[local_port]>\n"
        "      Max-Forwards: 70\n      Content-Length: 0\n\n    ]]>\n  </send>\n"
        "  <recv response=\"100\" optional=\"true\"/>\n";
    // Written out here because in_dialog always sends an empty body, while this ACK has to carry
    // sipp's answer. Its number is still 1, that of the INVITE it acknowledges.
    const std::string ack_with_answer =
        "  <send>\n    <![CDATA[\n      ACK [next_url] SIP/2.0\n"
        "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
        "      From: " + std::string(kFrom) +
        "\n      [last_To:]\n      Call-ID: [call_id]\n      CSeq: 1 ACK\n"
        "      Contact: <sip:sipp@[local_ip]:[local_port]>\n      Max-Forwards: 70\n"
        "      Content-Type: application/sdp\n      Content-Length: [len]\n\n"
        "v=0\no=sipp 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio 6000 RTP/AVP 0\n"
        "    ]]>\n  </send>\n";
    const std::string xml = sipp_scenario(
        "late", invite + "  <recv response=\"180\"/>\n"
                "  <recv response=\"200\" rrs=\"true\">\n    <action>\n"
                "      <ereg regexp=\"m=audio 30000 RTP/AVP 0\" search_in=\"body\" check_it=\"true\" assign_to=\"1\"/>\n"
                "    </action>\n  </recv>\n" +
                    ack_with_answer + "  <pause milliseconds=\"300\"/>\n" + in_dialog("BYE", 2) +
                    "  <recv response=\"200\"/>\n  <Reference variables=\"1\"/>\n");
    Sipp sipp("late", Sipp::Options(xml, free_port(), Protocol::Udp, h.local));
    const auto call = incoming(h);
    ASSERT_TRUE(call);
    ASSERT_TRUE(call::ring(h.agent(), *call, SharedBytes(), h.now()));
    // The same call as for a normal answer, but as the INVITE brought no offer, the agent sends
    // these bytes as its own.
    auto answered = call::answer(h.agent(), *call, SharedBytes(as_bytes(kAnswer)), h.now());
    ASSERT_TRUE(answered) << answered.error().message();
    h.run(8000, [&] { return sipp.exit_code().has_value(); });
    h.run(200);
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();

    const auto confirmed = h.all<agent::ev::CallConfirmed>();
    ASSERT_EQ(confirmed.size(), 1U);
    const auto changed = h.all<agent::ev::SessionChanged>();
    // The session is complete once the ACK has brought the remote description. One event is
    // expected, so the offer alone must not have been reported as a session when the 200 went out.
    ASSERT_EQ(changed.size(), 1U);
    EXPECT_EQ(changed[0].call, *call);
    ASSERT_TRUE(changed[0].local);
    EXPECT_NE(changed[0].local->find("m=audio 30000 RTP/AVP 0"), std::string::npos) << *changed[0].local;
    ASSERT_TRUE(changed[0].remote);
    EXPECT_NE(changed[0].remote->find("m=audio 6000 RTP/AVP 0"), std::string::npos) << *changed[0].remote;
    // Neither description has a direction attribute, which in SDP means sending and receiving, so
    // neither side counts as holding.
    EXPECT_FALSE(changed[0].hold.local || changed[0].hold.remote);
}

// sipp cancels the ringing call: 200 to the CANCEL, 487 to the INVITE, and the
// call ends Cancelled.
TEST(SippCallsIn, CancelledWhileRinging) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    AgentHarness h;
    add_account(h);
    // A CANCEL finds its INVITE by the Via branch, so it must repeat that one. The last message
    // received is the 180, which echoes the INVITE's Via, and [last_Via:] copies it from there.
    // The CSeq number stays 1 and To has no tag, as in the INVITE.
    const std::string cancel =
        "  <send retrans=\"500\">\n    <![CDATA[\n"
        "      CANCEL sip:alice@[remote_ip]:[remote_port] SIP/2.0\n      [last_Via:]\n"
        "      From: " + std::string(kFrom) +
        "\n      To: <sip:alice@[remote_ip]:[remote_port]>\n"
        "      Call-ID: [call_id]\n      CSeq: 1 CANCEL\n      Max-Forwards: 70\n      Content-Length: 0\n\n"
        "    ]]>\n  </send>\n";
    // The CSeq check makes sure that the 200 belongs to the CANCEL, since a 200 to the INVITE
    // would mean an answered call. The INVITE still needs its own final response, the 487, and
    // sipp acknowledges that.
    const std::string xml = sipp_scenario(
        "cancelled", invite_with_offer() + "  <recv response=\"180\"/>\n" + cancel +
                         "  <recv response=\"200\">\n    <action>\n"
                         "      <ereg regexp=\"^ *1 CANCEL$\" search_in=\"hdr\" header=\"CSeq:\" check_it=\"true\" "
                         "assign_to=\"1\"/>\n    </action>\n  </recv>\n"
                         "  <recv response=\"487\"/>\n" + sipp_ack(kFrom, false) +
                         "  <Reference variables=\"1\"/>\n");
    Sipp sipp("cancelled", Sipp::Options(xml, free_port(), Protocol::Udp, h.local));
    const auto call = incoming(h);
    ASSERT_TRUE(call);
    ASSERT_TRUE(call::ring(h.agent(), *call, SharedBytes(), h.now()));
    // The application does nothing in this wait: the agent sends both responses by itself and then
    // reports the end of the call.
    h.run(8000, [&] { return sipp.exit_code().has_value(); });
    h.run(200);
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();

    const auto terminated = h.sent_of("SIP/2.0 487");
    ASSERT_FALSE(terminated.empty());
    // The 487 is the final response to the INVITE and not to the CANCEL, so its CSeq must name
    // INVITE.
    EXPECT_EQ(header_of(terminated[0]->text, "CSeq"), "1 INVITE");
    const auto ended = h.all<agent::ev::CallEnded>();
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0].call, *call);
    EXPECT_EQ(ended[0].reason, agent::CallEndCause::Cancelled);
    EXPECT_EQ(call::state(h.agent(), *call), 255);
    // The application can no longer answer it.
    EXPECT_FALSE(call::answer(h.agent(), *call, SharedBytes(as_bytes(kAnswer)), h.now()));
}

}  // namespace
}  // namespace brenvo::test::ua_interop
