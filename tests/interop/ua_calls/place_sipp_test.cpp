// Calls the agent places to sipp acting as the far end: the INVITE as sipp
// reads it off the wire and as tshark decodes it, the ACK of its 2xx, a
// redirection followed in q order, the retry after a 422 with the interval
// sipp asks for, the PRACK of a reliable 183, and a 200 that crosses our CANCEL.

#include "sipp_far_end.h"
#include "ua/call/hangup.h"
#include "ua/call/place.h"

namespace brenvo::test::ua_interop {
namespace {

// Builds the call the tests here place: user bob at the far end's address and port, with kOffer as
// the SDP offer. Redirections are followed only when the caller passes true, as the redirection
// test does; elsewhere the default of false applies.
agent::PlaceRequest request_to(const SocketAddress& far, bool follow = false) {
    agent::PlaceRequest r;
    r.target = *uri::parse_owned("sip:bob@" + far.to_string());
    r.offer = SharedBytes(as_bytes(kOffer));
    r.follow_redirects = follow;
    return r;
}

// sipp's INVITE as it arrives, kept in variables so that a final answer can
// follow another transaction (a PRACK, a CANCEL) that sipp's [last_*] now names.
constexpr std::string_view kKeepInvite =
    "  <recv request=\"INVITE\">\n    <action>\n"
    "      <ereg regexp=\"[^ ].*\" search_in=\"hdr\" header=\"Via:\" assign_to=\"via\"/>\n"
    "      <ereg regexp=\"[^ ].*\" search_in=\"hdr\" header=\"From:\" assign_to=\"from\"/>\n"
    "      <ereg regexp=\"[^ ].*\" search_in=\"hdr\" header=\"To:\" assign_to=\"to\"/>\n"
    "      <ereg regexp=\"[^ ].*\" search_in=\"hdr\" header=\"CSeq:\" assign_to=\"cseq\"/>\n"
    "    </action>\n  </recv>\n";

// sipp's answer to the kept INVITE, in the dialog its provisional opened.
std::string reply_to_kept_invite(std::string_view status, std::string_view sdp) {
    // The INVITE's To arrives without a tag, so the tag is added here. It has to equal the one
    // sipp put in its provisional, otherwise the agent would see a second dialog. An empty sdp
    // gives a fixed zero length; with a body, sipp works out [len] itself. The reliable test
    // passes no body because its 183 has already carried the answer, and the CANCEL test passes
    // one.
    return "  <send>\n    <![CDATA[\n      SIP/2.0 " + std::string(status) +
           "\n      Via: [$via]\n      From: [$from]\n      To: [$to];tag=[pid]uas[call_number]\n"
           "      Call-ID: [call_id]\n      CSeq: [$cseq]\n      Contact: <sip:sipp@[local_ip]:[local_port]>\n" +
           (sdp.empty() ? std::string("      Content-Length: 0\n\n")
                        : "      Content-Type: application/sdp\n      Content-Length: [len]\n\n" + std::string(sdp)) +
           "    ]]>\n  </send>\n";
}

// Two sides judge the call: sipp exits with a non-zero code if a checked regexp or an expected
// message fails, and afterwards the test reads the agent's own record of what it sent and
// reported.
TEST(SippCalls, PlacedCallIsConfirmedWithOneBodilessAck) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    AgentHarness h;
    const std::uint16_t port = free_port();
    const SocketAddress far(IpAddress::v4(127, 0, 0, 1), port);
    // sipp checks on its side that the From is the anonymous one and that Privacy names id.
    const std::string xml = sipp_scenario(
        "answer",
        "  <recv request=\"INVITE\">\n"
        "    <action>\n"
        "      <ereg regexp=\"^ *&quot;Anonymous&quot; &lt;sip:anonymous@anonymous.invalid&gt;;tag=\" search_in=\"hdr\" "
        "header=\"From:\" check_it=\"true\" assign_to=\"1\"/>\n"
        "      <ereg regexp=\"^ *id$\" search_in=\"hdr\" header=\"Privacy:\" check_it=\"true\" assign_to=\"2\"/>\n"
        "    </action>\n  </recv>\n" +
            sipp_reply("180 Ringing") + sipp_reply_with_sdp("200 OK", sipp_sdp()) +
            "  <recv request=\"ACK\"/>\n  <Reference variables=\"1,2\"/>\n");
    Sipp sipp("answer", Sipp::Options(xml, port));
    // The INVITE is sent over UDP as soon as the call is placed, so sipp must hold its port before
    // that, or the first datagram would reach nobody.
    ASSERT_TRUE(wait_udp_bound(port)) << "sipp never bound its port";
    const auto account = add_sipp_account(h, far, "\"Alice\" <sip:alice@example.com>");
    // Set before placing, since the INVITE takes its From and Privacy from the account. The
    // account is Alice's, so an anonymous From can only come from this setting.
    h.agent().accounts.at(account).privacy.id = true;
    auto placed = call::place(h.agent(), account, request_to(far), h.now());
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    // sipp's scenario ends with the ACK, so its exit means the whole exchange has taken place. If
    // the time runs out first, exit_code is still empty, the next check fails and sipp's errors
    // are printed.
    h.run(8000, [&] { return sipp.exit_code().has_value(); });
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();

    const auto invites = sent_once(h, "INVITE ");
    ASSERT_EQ(invites.size(), 1U);
    const std::string from = header_of(invites[0]->text, "From");
    EXPECT_EQ(from.substr(0, from.find(";tag=")).size(), 45U);
    // This test names no trusted peer, so the identity hidden from the From must not appear here
    // either. The trusted peer test below covers the opposite case.
    EXPECT_EQ(header_of(invites[0]->text, "P-Asserted-Identity"), "");
    const auto acks = sent_once(h, "ACK ");
    ASSERT_EQ(acks.size(), 1U);
    // The offer went out in the INVITE and the answer came in the 200, so nothing is left for the
    // ACK to carry. For the same reason answer_wanted is false below.
    EXPECT_EQ(header_of(acks[0]->text, "Content-Length"), "0");
    const auto confirmed = h.all<agent::ev::CallConfirmed>();
    ASSERT_EQ(confirmed.size(), 1U);
    EXPECT_EQ(confirmed.front().call, *placed);
    EXPECT_FALSE(confirmed.front().answer_wanted);
    EXPECT_EQ(call::state(h.agent(), *placed), static_cast<std::uint8_t>(agent::CallState::Confirmed));
}

// No sipp runs here: the port is a free one with no listener started, and the test needs only the
// INVITE the agent writes, which it takes from the harness after one flush.
TEST(SippCalls, PlacedInviteDecodesInTsharkWithItsFieldsAndCustomHeadersLast) {
    const std::string tshark = tshark_program();
    if (tshark.empty()) GTEST_SKIP() << "tshark is not installed";
    AgentHarness h;
    const SocketAddress far(IpAddress::v4(127, 0, 0, 1), free_port());
    const auto account = add_sipp_account(h, far, "\"Alice\" <sip:alice@example.com>");
    h.agent().accounts.at(account).privacy.id = true;
    // This value has to come back from tshark as the Session-Expires of 1800 in the expected line
    // below.
    h.agent().accounts.at(account).timer_request = 1800;
    agent::PlaceRequest r = request_to(far);
    r.headers = {{"X-Case", "seven"}};
    ASSERT_TRUE(call::place(h.agent(), account, r, h.now()).has_value());
    h.flush();
    const auto invites = h.sent_of("INVITE ");
    ASSERT_EQ(invites.size(), 1U);
    const std::string& text = invites[0]->text;
    // The custom field follows every field the stack writes but the length.
    const std::size_t custom = text.find("\r\nX-Case: seven\r\n");
    // This must stop the test: npos is the largest size_t, so with X-Case missing every position
    // compared below would count as coming before it.
    ASSERT_NE(custom, std::string::npos);
    for (const char* name : {"Allow", "Supported", "Session-Expires", "Privacy", "Contact", "From"}) {
        // The leading line break ties the name to the start of a header line, so the same word
        // inside another field's value is not matched. A field that is missing gives npos and
        // fails the comparison.
        const std::size_t at = text.find("\r\n" + std::string(name) + ":");
        EXPECT_LT(at, custom) << name;
    }
    EXPECT_GT(text.find("\r\nContent-Length:"), custom);

    // The values come back in the order asked for, separated by bars. The empty place between id
    // and the Supported list in the expected line is P-Asserted-Identity, which this INVITE must
    // not have.
    const TsharkReading read =
        tshark_read({text}, {"sip.Method", "sip.from.user", "sip.from.host", "sip.Privacy", "sip.P-Asserted-Identity",
                             "sip.Supported", "sip.Session-Expires", "sip.Allow"});
    const std::string& fields = read.fields;
    const std::string& malformed = read.flagged;
    EXPECT_EQ(malformed, "");
    // The endpoint adds 100rel to every INVITE's Supported after the call's own tags.
    EXPECT_EQ(fields,
              "INVITE|anonymous|anonymous.invalid|id||timer, replaces, 100rel|1800|"
              "INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO\n");
}

// Under privacy, towards a peer the account trusts, the INVITE asserts the
// account's own identity while its From stays anonymous, and tshark reads it so.
TEST(SippCalls, PlacedCallToATrustedPeerAssertsTheAccountsIdentity) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    if (tshark_program().empty()) GTEST_SKIP() << "tshark is not installed";
    AgentHarness h;
    const std::uint16_t port = free_port();
    const SocketAddress far(IpAddress::v4(127, 0, 0, 1), port);
    const std::string xml = sipp_scenario(
        "asserted",
        "  <recv request=\"INVITE\">\n    <action>\n"
        "      <ereg regexp=\"^ *&quot;Alice&quot; &lt;sip:alice@example.com&gt;$\" search_in=\"hdr\" "
        "header=\"P-Asserted-Identity:\" check_it=\"true\" assign_to=\"1\"/>\n"
        "    </action>\n  </recv>\n" +
            sipp_reply_with_sdp("200 OK", sipp_sdp()) + "  <recv request=\"ACK\"/>\n  <Reference variables=\"1\"/>\n");
    Sipp sipp("asserted", Sipp::Options(xml, port));
    ASSERT_TRUE(wait_udp_bound(port)) << "sipp never bound its port";
    const auto account = add_sipp_account(h, far, "\"Alice\" <sip:alice@example.com>");
    h.agent().accounts.at(account).privacy.id = true;
    // Trust is given by IP address alone, without the port, so the loopback address covers
    // whichever free port sipp got. Privacy stays on: the test needs both settings to see an
    // anonymous From beside an asserted identity.
    h.agent().accounts.at(account).trusted_peers = {IpAddress::v4(127, 0, 0, 1)};
    ASSERT_TRUE(call::place(h.agent(), account, request_to(far), h.now()).has_value());
    h.run(8000, [&] { return sipp.exit_code().has_value(); });
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();
    EXPECT_EQ(h.all<agent::ev::CallConfirmed>().size(), 1U);

    const auto invites = sent_once(h, "INVITE ");
    ASSERT_EQ(invites.size(), 1U);
    const TsharkReading read = tshark_read(
        {invites[0]->text}, {"sip.from.user", "sip.Privacy", "sip.pai.display.info", "sip.pai.user", "sip.pai.host"});
    // One INVITE carries both identities: anonymous in the From, Alice in the asserted one. The
    // display name keeps its quotes as tshark reports it.
    EXPECT_EQ(read.fields, "anonymous|id|\"Alice\"|alice|example.com\n");
    EXPECT_EQ(read.flagged, "");
    std::vector<std::string> rest;
    // The ACK is decoded too, but only to see that tshark flags nothing in it; its fields are not
    // compared.
    for (const auto* s : sent_once(h, "ACK ")) rest.push_back(s->text);
    ASSERT_EQ(rest.size(), 1U);
    EXPECT_EQ(tshark_read(rest, {"sip.Method"}).flagged, "");
}

// The 302 offers three contacts, and the agent has to pick one by preference, send a second INVITE
// to it within the same call, and leave the application unaware that the first was turned down.
TEST(SippCalls, RedirectionIsFollowedInQOrderSkippingTel) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    AgentHarness h;
    const std::uint16_t port = free_port();
    const SocketAddress far(IpAddress::v4(127, 0, 0, 1), port);
    // A contact without q counts as 1.0, so full ranks above half at 0.5 although half is listed
    // first; taking them in list order would fail the test. Both SIP contacts point back at this
    // same sipp, so its scenario can go on with the second INVITE.
    const std::string contacts =
        "      Contact: <sip:half@[local_ip]:[local_port]>;q=0.5, <sip:full@[local_ip]:[local_port]>, "
        "<tel:+15551234>\n";
    // The regexp searches the whole message from its start, so it tests the request line: the new
    // INVITE must be addressed to full itself, not merely mention it in a header.
    const std::string xml =
        sipp_scenario("redirect", "  <recv request=\"INVITE\"/>\n" + sipp_reply("302 Moved Temporarily", contacts) +
                                      "  <recv request=\"ACK\"/>\n"
                                      "  <recv request=\"INVITE\">\n    <action>\n"
                                      "      <ereg regexp=\"^INVITE sip:full@\" search_in=\"msg\" check_it=\"true\" "
                                      "assign_to=\"1\"/>\n    </action>\n  </recv>\n" +
                                      sipp_reply_with_sdp("200 OK", sipp_sdp()) + "  <recv request=\"ACK\"/>\n"
                                      "  <Reference variables=\"1\"/>\n");
    Sipp sipp("redirect", Sipp::Options(xml, port));
    ASSERT_TRUE(wait_udp_bound(port)) << "sipp never bound its port";
    const auto account = add_sipp_account(h, far, "\"Alice\" <sip:alice@example.com>");
    auto placed = call::place(h.agent(), account, request_to(far, true), h.now());
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    h.run(8000, [&] { return sipp.exit_code().has_value(); });
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();
    const auto invites = sent_once(h, "INVITE ");
    ASSERT_EQ(invites.size(), 2U);
    // The Call-ID has to stay the same, as sipp assigns messages to a running call by it; a new
    // one would not continue this scenario.
    EXPECT_EQ(header_of(invites[1]->text, "Call-ID"), header_of(invites[0]->text, "Call-ID"));
    // The first INVITE has number 1, so the redirected one is number 2. half is never tried,
    // because full answers with 200.
    EXPECT_EQ(header_of(invites[1]->text, "CSeq"), "2 INVITE");
    EXPECT_TRUE(h.all<agent::ev::CallEnded>().empty());
    EXPECT_EQ(h.all<agent::ev::CallConfirmed>().size(), 1U);
}

// sipp refuses the first INVITE with 422 whatever interval it names, then accepts only a second
// one whose Session-Expires equals the Min-SE it gave.
TEST(SippCalls, SessionIntervalTooSmallIsRetriedAtTheMinimum) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    AgentHarness h;
    const std::uint16_t port = free_port();
    const SocketAddress far(IpAddress::v4(127, 0, 0, 1), port);
    const std::string xml = sipp_scenario(
        "interval", "  <recv request=\"INVITE\"/>\n" + sipp_reply("422 Session Interval Too Small", "      Min-SE: 1800\n") +
                        "  <recv request=\"ACK\"/>\n"
                        "  <recv request=\"INVITE\">\n    <action>\n"
                        "      <ereg regexp=\"^ *1800$\" search_in=\"hdr\" header=\"Session-Expires:\" check_it=\"true\" "
                        "assign_to=\"1\"/>\n    </action>\n  </recv>\n" +
                        sipp_reply_with_sdp("200 OK", sipp_sdp()) + "  <recv request=\"ACK\"/>\n  <Reference variables=\"1\"/>\n");
    Sipp sipp("interval", Sipp::Options(xml, port));
    ASSERT_TRUE(wait_udp_bound(port)) << "sipp never bound its port";
    const auto account = add_sipp_account(h, far, "\"Alice\" <sip:alice@example.com>");
    // Chosen below sipp's minimum so that the retry shows a change: 90 goes out first, the 422
    // says Min-SE 1800, and the second INVITE must carry 1800 in both Session-Expires and Min-SE.
    h.agent().accounts.at(account).timer_request = 90;
    auto placed = call::place(h.agent(), account, request_to(far), h.now());
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    h.run(8000, [&] { return sipp.exit_code().has_value(); });
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();
    const auto invites = sent_once(h, "INVITE ");
    ASSERT_EQ(invites.size(), 2U);
    EXPECT_EQ(header_of(invites[0]->text, "Session-Expires"), "90");
    EXPECT_EQ(header_of(invites[1]->text, "Session-Expires"), "1800");
    EXPECT_EQ(header_of(invites[1]->text, "Min-SE"), "1800");
    EXPECT_EQ(h.all<agent::ev::CallConfirmed>().size(), 1U);
}

// A reliable 183 (RFC 3262) is acknowledged in its dialog by one PRACK whose
// RAck names the 183's RSeq and the INVITE's CSeq (section 7.2); the 200 after
// it confirms the call.
TEST(SippCalls, ReliableProvisionalIsPrackedWithItsRSeqAndTheInvitesCSeq) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    AgentHarness h;
    const std::uint16_t port = free_port();
    const SocketAddress far(IpAddress::v4(127, 0, 0, 1), port);
    // Two 200s follow the PRACK. The first answers the PRACK, the message sipp received last; the
    // second answers the INVITE and so is built from the kept headers. It has no body, since the
    // 183 already brought the SDP answer.
    const std::string xml = sipp_scenario(
        "reliable",
        std::string(kKeepInvite) +
            sipp_reply("183 Session Progress",
                       "      Require: 100rel\n      RSeq: 4711\n      Contact: <sip:sipp@[local_ip]:[local_port]>\n"
                       "      Content-Type: application/sdp\n",
                       true, sipp_sdp()) +
            "  <recv request=\"PRACK\">\n    <action>\n"
            "      <ereg regexp=\"^ *4711 [0-9]+ INVITE$\" search_in=\"hdr\" header=\"RAck:\" check_it=\"true\" "
            "assign_to=\"1\"/>\n    </action>\n  </recv>\n" +
            sipp_reply("200 OK", {}, false) + reply_to_kept_invite("200 OK", {}) +
            "  <recv request=\"ACK\"/>\n  <Reference variables=\"1\"/>\n");
    Sipp sipp("reliable", Sipp::Options(xml, port));
    ASSERT_TRUE(wait_udp_bound(port)) << "sipp never bound its port";
    const auto account = add_sipp_account(h, far, "\"Alice\" <sip:alice@example.com>");
    auto placed = call::place(h.agent(), account, request_to(far), h.now());
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    h.run(8000, [&] { return sipp.exit_code().has_value(); });
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();

    const auto invites = sent_once(h, "INVITE ");
    ASSERT_EQ(invites.size(), 1U);
    const std::string invite_cseq = header_of(invites[0]->text, "CSeq");
    const auto reliable = h.received_of("SIP/2.0 183");
    ASSERT_FALSE(reliable.empty());
    const auto pracks = sent_once(h, "PRACK ");
    ASSERT_EQ(pracks.size(), 1U);
    const std::string& prack = pracks[0]->text;
    // sipp's regexp accepts any CSeq number, so the exact one is checked here: an INVITE with CSeq
    // \"1 INVITE\" must give \"4711 1 INVITE\".
    EXPECT_EQ(header_of(prack, "RAck"), "4711 " + invite_cseq.substr(0, invite_cseq.find(' ')) + " INVITE");
    // In the early dialog: sipp's tag on the To, its Contact as the target, a CSeq past the INVITE's.
    EXPECT_EQ(header_of(prack, "To"), header_of(reliable[0]->text, "To"));
    EXPECT_EQ(header_of(prack, "Call-ID"), header_of(invites[0]->text, "Call-ID"));
    // \"PRACK \" is six characters long, so the search for the next space starts at the URI and
    // the cut leaves out the SIP version. The target is sipp's Contact, no longer the bob address
    // the INVITE went to.
    EXPECT_EQ(prack.substr(0, prack.find(' ', 6)), "PRACK sip:sipp@127.0.0.1:" + std::to_string(port));
    // stoul stops at the first character that is not a digit, so the method name after the number
    // does no harm.
    EXPECT_GT(std::stoul(header_of(prack, "CSeq")), std::stoul(invite_cseq));
    EXPECT_EQ(header_of(prack, "Content-Length"), "0");
    const auto progress = h.all<agent::ev::CallProgress>();
    ASSERT_FALSE(progress.empty());
    // The last progress reported is the 183; the final 200 is reported as a confirmation instead.
    // No answer is wanted from the application, as the 183's SDP answers the offer in the INVITE.
    EXPECT_EQ(progress.back().status, 183);
    EXPECT_FALSE(progress.back().answer_wanted);
    EXPECT_EQ(sent_once(h, "ACK ").size(), 1U);
    EXPECT_EQ(call::state(h.agent(), *placed), static_cast<std::uint8_t>(agent::CallState::Confirmed));
}

// sipp answers 200 to the INVITE after our CANCEL reached it (the CANCEL lost
// the race, RFC 3261 section 9.1): the 200 is ACKed and the call ended by a BYE.
TEST(SippCalls, TwoHundredAfterOurCancelIsAckedThenByed) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    AgentHarness h;
    const std::uint16_t port = free_port();
    const SocketAddress far(IpAddress::v4(127, 0, 0, 1), port);
    // After the CANCEL sipp sends two 200s: one for the CANCEL itself, then one for the INVITE
    // from the kept headers, where a cancelled call would normally get a 487.
    const std::string xml = sipp_scenario(
        "crossed", std::string(kKeepInvite) + sipp_reply("180 Ringing") + "  <recv request=\"CANCEL\"/>\n" +
                       sipp_reply("200 OK") + reply_to_kept_invite("200 OK", sipp_sdp()) +
                       "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n" + sipp_reply("200 OK", {}, false));
    Sipp sipp("crossed", Sipp::Options(xml, port));
    ASSERT_TRUE(wait_udp_bound(port)) << "sipp never bound its port";
    const auto account = add_sipp_account(h, far, "\"Alice\" <sip:alice@example.com>");
    auto placed = call::place(h.agent(), account, request_to(far), h.now());
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    // A CANCEL may go out only once a provisional response has come, and sipp's scenario expects
    // it after its 180, so the hang-up waits for that.
    h.run(5000, [&] { return !h.received_of("SIP/2.0 180").empty(); });
    // This is the only hang-up the test asks for. The ACK and the BYE that follow the late 200
    // have to come from the agent by itself.
    ASSERT_TRUE(call::hangup(h.agent(), *placed, h.now()));
    h.run(8000, [&] { return sipp.exit_code().has_value(); });
    // sipp may exit right after sending its 200 to the BYE; this short extra run lets the agent
    // read that answer before its events are checked.
    h.run(200);
    EXPECT_EQ(sipp.exit_code(), 0) << sipp.errors();

    ASSERT_EQ(sent_once(h, "CANCEL ").size(), 1U);
    const auto acks = sent_once(h, "ACK ");
    ASSERT_EQ(acks.size(), 1U);
    const auto byes = sent_once(h, "BYE ");
    ASSERT_EQ(byes.size(), 1U);
    const auto answered = h.received_of("SIP/2.0 200 OK");
    // The CANCEL, the INVITE and the BYE are each answered with 200 OK, so the status line cannot
    // tell them apart. The method in the CSeq picks out the INVITE's.
    const auto invite_ok = std::find_if(answered.begin(), answered.end(), [](const auto* r) {
        return header_of(r->text, "CSeq").find("INVITE") != std::string::npos;
    });
    ASSERT_NE(invite_ok, answered.end());
    // Both in the dialog the 200 made, the ACK with the INVITE's CSeq number, the BYE past it.
    const std::string invite_cseq = header_of(sent_once(h, "INVITE ")[0]->text, "CSeq");
    EXPECT_EQ(header_of(acks[0]->text, "To"), header_of((*invite_ok)->text, "To"));
    EXPECT_EQ(header_of(byes[0]->text, "To"), header_of((*invite_ok)->text, "To"));
    // The ACK of a 2xx repeats the INVITE's number under its own method, so \"1 INVITE\" gives \"1
    // ACK\". The BYE is a new request in the dialog and needs a higher number.
    EXPECT_EQ(header_of(acks[0]->text, "CSeq"), invite_cseq.substr(0, invite_cseq.find(' ')) + " ACK");
    EXPECT_GT(std::stoul(header_of(byes[0]->text, "CSeq")), std::stoul(invite_cseq));
    // These are pointers into the harness's record of sent messages, so the comparison is of their
    // places there: the lower one was sent earlier. It relies on the record being one contiguous
    // array in sending order.
    EXPECT_LT(acks[0], byes[0]) << "the BYE went out before the ACK";
    const auto ended = h.all<agent::ev::CallEnded>();
    // The hang-up, the CANCEL and the BYE together must give the application a single end of call,
    // not one for each step.
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0].call, *placed);
    // Our BYE ended it, so it ends as our hang-up; the application never saw it confirmed.
    EXPECT_EQ(ended[0].reason, agent::CallEndCause::LocalHangup);
    EXPECT_TRUE(h.all<agent::ev::CallConfirmed>().empty());
}

}  // namespace
}  // namespace brenvo::test::ua_interop
