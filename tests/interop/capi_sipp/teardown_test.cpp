// The end of a call's media on the wire, through the C interface against sipp
// calling over TCP: at this end's hang-up the last RTCP compound carries a BYE
// for the stream's SSRC (RFC 3550 section 6.6), as tshark reads it in the clear
// and, for SDES, as libsrtp2 unprotects it from the key this end's answer gave
// (RFC 3711 section 3.4); with DTLS-SRTP against openssl s_server as the far
// media end, a close_notify alert goes out (RFC 5246 section 7.2.1) and
// s_server reads it as the peer's close. The call's end also publishes its
// quality report (RFC 6035) to a second sipp, the account's collector.

#include <srtp2/srtp.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "base/base64.h"
#include "sipp_peer.h"
#include "tshark_frames.h"

namespace brenvo::test::capi_sipp {
namespace {

using sip::header_of;

constexpr int kCallLimitMs = 10000;
constexpr const char* kKey = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";

enum class Keying { Plain, Sdes, Dtls };

struct TeardownRow {
    const char* name;
    Keying keying;
    friend void PrintTo(const TeardownRow& r, std::ostream* os) { *os << r.name; }
};

const TeardownRow kTeardowns[] = {
    {"plain", Keying::Plain},
    {"sdes", Keying::Sdes},
    {"dtls_srtp", Keying::Dtls},
};

// sipp calls with `sdp`, acknowledges the 200 and waits for this end's BYE.
std::string call_until_bye(const std::string& sdp) {
    const std::string head =
        "      Via: SIP/2.0/TCP [local_ip]:[local_port];branch=[branch]\n"
        "      From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]uac[call_number]\n";
    return sip::sipp_scenario(
        "teardown",
        "  <send>\n    <![CDATA[\n"
        "      INVITE sip:alice@[remote_ip]:[remote_port];transport=tcp SIP/2.0\n" +
            head +
            "      To: <sip:alice@[remote_ip]:[remote_port]>\n"
            "      Call-ID: [call_id]\n      CSeq: 1 INVITE\n"
            "      Contact: <sip:sipp@[local_ip]:[local_port];transport=tcp>\n      Max-Forwards: 70\n"
            "      Content-Type: application/sdp\n      Content-Length: [len]\n\n" +
            sdp +
            "    ]]>\n  </send>\n"
            "  <recv response=\"100\" optional=\"true\"/>\n"
            "  <recv response=\"180\" optional=\"true\"/>\n"
            "  <recv response=\"200\" rrs=\"true\"/>\n"
            "  <send>\n    <![CDATA[\n      ACK [next_url] SIP/2.0\n" +
            head +
            "      [last_To:]\n      Call-ID: [call_id]\n      CSeq: 1 ACK\n      Max-Forwards: 70\n"
            "      Content-Length: 0\n\n    ]]>\n  </send>\n"
            "  <recv request=\"BYE\" timeout=\"20000\"/>\n" +
            sip::sipp_reply("200 OK", {}, false));
}

// openssl s_server as the far end's DTLS-SRTP endpoint on `port`, with a certificate of its own made for the
// test, asking for the client's (RFC 5763 section 5) and printing the SRTP keying material it exported; its
// stdin is held open so that only the peer's close ends the connection.
struct DtlsServer {
    explicit DtlsServer(std::uint16_t port) {
        dir = ::testing::TempDir() + "brenvo-teardown-dtls-" + std::to_string(::getpid());
        std::filesystem::create_directories(dir);
        const std::string made = run_output(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=far-end -days 2 "
            "-keyout '" + dir + "/key.pem' -out '" + dir + "/cert.pem' 2>&1");
        const std::string fp = run_output("openssl x509 -in '" + dir + "/cert.pem' -noout -fingerprint -sha256");
        const std::size_t eq = fp.find('=');
        if (eq != std::string::npos) fingerprint = fp.substr(eq + 1, fp.find('\n') - eq - 1);
        EXPECT_EQ(fingerprint.size(), 95U) << made << fp;
        log = dir + "/s_server.log";
        process = sip::Process::spawn(
            {"/bin/sh", "-c",
             "sleep 60 | exec openssl s_server -dtls -accept 127.0.0.1:" + std::to_string(port) + " -cert '" + dir +
                 "/cert.pem' -key '" + dir + "/key.pem' -use_srtp SRTP_AES128_CM_SHA1_80 -verify 1 -keymatexport EXTRACTOR-dtls_srtp "
                 "-keymatexportlen 60 -naccept 1"},
            log, 60);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~DtlsServer() {
        process.reset();
        std::filesystem::remove_all(dir);
    }
    std::string output() const { return sip::read_file(log); }
    std::string dir, log, fingerprint;
    std::unique_ptr<sip::Process> process;
};

std::string value_of(const std::string& sdp, const std::string& attribute) {
    const std::size_t at = sdp.find("\r\na=" + attribute + ":");
    if (at == std::string::npos) return "";
    const std::size_t start = at + attribute.size() + 5;
    return sdp.substr(start, sdp.find("\r\n", start) - start);
}

// The SSRC of each BYE in a plain RTCP compound (RFC 3550 section 6.6).
std::vector<std::uint32_t> bye_ssrcs(const std::vector<std::uint8_t>& p) {
    std::vector<std::uint32_t> out;
    std::size_t at = 0;
    while (at + 8 <= p.size()) {
        const std::size_t length = (static_cast<std::size_t>(p[at + 2]) << 8 | p[at + 3]) * 4 + 4;
        if (p[at + 1] == 203 && (p[at] & 0x1F) >= 1) {
            out.push_back(static_cast<std::uint32_t>(p[at + 4]) << 24 | static_cast<std::uint32_t>(p[at + 5]) << 16 |
                          static_cast<std::uint32_t>(p[at + 6]) << 8 | p[at + 7]);
        }
        at += length;
    }
    return out;
}

// libsrtp2 unprotecting SRTCP under AES_CM_128_HMAC_SHA1_80 with `material` (master key, then salt).
std::optional<std::vector<std::uint8_t>> unprotect_srtcp(std::vector<std::uint8_t> material, std::vector<std::uint8_t> p) {
    if (material.size() != 30) return std::nullopt;
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    policy.ssrc.type = ssrc_any_inbound;
    policy.window_size = 128;
    policy.key = material.data();
    srtp_t ctx = nullptr;
    if (srtp_create(&ctx, &policy) != srtp_err_status_ok) return std::nullopt;
    int len = static_cast<int>(p.size());
    const srtp_err_status_t st = srtp_unprotect_rtcp(ctx, p.data(), &len);
    srtp_dealloc(ctx);
    if (st != srtp_err_status_ok) return std::nullopt;
    p.resize(static_cast<std::size_t>(len));
    return p;
}

class Teardown : public ::testing::TestWithParam<TeardownRow> {
protected:
    static void SetUpTestSuite() { srtp_init(); }
    static void TearDownTestSuite() { srtp_shutdown(); }
};

// This end hangs up a call whose media it ran: the goodbye on the wire names the stream's SSRC, under the keys
// the call agreed; a DTLS association is closed with an alert the far end reads as a close.
TEST_P(Teardown, HangupSaysGoodbyeOnTheWire) {
    if (!sip::have_sipp()) GTEST_SKIP() << "sipp is not installed";
    if (sip::tshark_program().empty()) GTEST_SKIP() << "tshark is not installed";
    const TeardownRow& row = GetParam();
    if (row.keying == Keying::Dtls && run_output("command -v openssl").empty()) {
        GTEST_SKIP() << "the openssl tool is not installed";
    }
    const std::uint16_t sipp_media = media_port();
    std::unique_ptr<DtlsServer> server;
    std::string sdp = "v=0\no=sipp 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [media_ip]\nt=0 0\n";
    std::uint32_t srtp = BRENVO_SRTP_NOT_OFFERED;
    switch (row.keying) {
        case Keying::Plain: sdp += "m=audio [media_port] RTP/AVP 0\na=rtpmap:0 PCMU/8000\n"; break;
        case Keying::Sdes:
            sdp += "m=audio [media_port] RTP/SAVP 0\na=rtpmap:0 PCMU/8000\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" +
                   std::string(kKey) + "\n";
            srtp = BRENVO_SRTP_OFFERED;
            break;
        case Keying::Dtls: {
            // The media goes to s_server rather than to sipp's echo.
            const std::uint16_t dtls_port = peer_port();
            server = std::make_unique<DtlsServer>(dtls_port);
            sdp += "m=audio " + std::to_string(dtls_port) +
                   " UDP/TLS/RTP/SAVP 0\na=rtpmap:0 PCMU/8000\na=rtcp-mux\na=setup:passive\na=fingerprint:sha-256 " +
                   server->fingerprint + "\n";
            srtp = BRENVO_SRTP_DTLS_OFFERED;
            break;
        }
    }
    App app(8);
    const SocketAddress listening = app.listen();
    const std::string media_address = app.media_address();
    app.on_seen = [&](App& a, const Seen& s) {
        if (s.kind != BRENVO_EVENT_KIND_INCOMING_CALL) return;
        brenvo_call_config_t c{};
        c.size = sizeof c;
        c.media_address = media_address.c_str();
        c.media_address_len = media_address.size();
        c.srtp = srtp;
        EXPECT_EQ(brenvo_call_answer_with(a.stack, s.call, &c, a.now_ms()), BRENVO_STATUS_OK) << capi_app::last_error();
        a.media_call = s.call;
    };
    Sipp sipp("teardown", tcp_options(call_until_bye(sdp), peer_port(), sipp_media, listening));
    app.run(kCallLimitMs, [&] { return app.saw(BRENVO_EVENT_KIND_CALL_CONFIRMED); });
    ASSERT_TRUE(app.saw(BRENVO_EVENT_KIND_CALL_CONFIRMED)) << sipp.errors();
    const BrenvoHandle call = app.seen_of(BRENVO_EVENT_KIND_CALL_CONFIRMED)[0]->call;
    app.run(2000);
    const std::string before_hangup = server ? server->output() : std::string();
    const std::size_t split_at = app.media_log.size();
    ASSERT_EQ(brenvo_call_hangup(app.stack, call, app.now_ms()), BRENVO_STATUS_OK) << capi_app::last_error();
    app.run(kCallLimitMs, [&] { return app.saw(BRENVO_EVENT_KIND_CALL_ENDED, call) && sipp.exit_code(); });
    app.run(300);
    EXPECT_EQ(sipp.wait(5000), 0) << sipp.errors();
    for (const Seen* s : app.seen_of(BRENVO_EVENT_KIND_MEDIA_FAILED, call)) {
        ADD_FAILURE() << "media failed: " << s->reason << (server ? "\ns_server:\n" + server->output() : "");
    }

    std::string answer;
    for (const std::string& m : app.sent) {
        if (m.rfind("SIP/2.0 200 ", 0) == 0 && header_of(m, "CSeq") == "1 INVITE") answer = m;
    }
    ASSERT_FALSE(answer.empty());

    // What went out: RTP's SSRC, and every datagram from the hang-up on.
    std::vector<pcap::Datagram> sent, after;
    for (std::size_t i = 0; i < app.media_log.size(); ++i) {
        if (!app.media_log[i].outgoing) continue;
        sent.push_back({5004, app.media_log[i].bytes});
        if (i >= split_at) after.push_back({5004, app.media_log[i].bytes});
    }
    ASSERT_FALSE(after.empty()) << "nothing went out at the hang-up";
    const std::string heuristics = "--enable-heuristic rtp_udp --enable-heuristic rtcp_udp";
    std::set<unsigned long long> ssrcs;
    for (const auto& cells : decode(sent, {"rtp.ssrc"}, heuristics)) {
        if (!cells[0].empty()) ssrcs.insert(std::stoull(cells[0][0], nullptr, 0));
    }
    if (row.keying == Keying::Dtls) {
        // The handshake with s_server ended before the hang-up; its close came with it.
        EXPECT_NE(before_hangup.find("SRTP Extension negotiated"), std::string::npos) << before_hangup;
        EXPECT_EQ(before_hangup.find("DONE"), std::string::npos) << before_hangup;
        const Frames records = decode(after, {"dtls.record.content_type"}, "-d udp.port==5004,dtls");
        bool alert = false;
        for (const auto& cells : records) alert |= std::ranges::count(cells[0], "21") > 0;
        EXPECT_TRUE(alert) << "no DTLS alert went out at the hang-up";
        app.run(500);
        const std::string out = server->output();
        EXPECT_NE(out.find("DONE"), std::string::npos) << out;
    }
    ASSERT_EQ(ssrcs.size(), 1U) << "RTP from more than one SSRC, or none";
    const std::uint32_t ssrc = static_cast<std::uint32_t>(*ssrcs.begin());

    // The goodbye: the last RTCP compound of the stream, a BYE for its SSRC in the clear or under the keys.
    std::vector<std::uint8_t> last;
    // tshark's heuristics take no SRTCP for RTCP (its tag and index break the compound's length); the port is
    // named RTCP for it instead.
    const std::string rtcp_reading = row.keying == Keying::Plain ? heuristics : "-d udp.port==5004,rtcp";
    const Frames read = decode(after, {"rtcp.pt"}, rtcp_reading);
    ASSERT_EQ(read.size(), after.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        if (!read[i][0].empty() && read[i][0][0] >= "200" && read[i][0][0] <= "204") last = after[i].bytes;
    }
    ASSERT_FALSE(last.empty()) << "tshark reads no RTCP from the hang-up on";
    std::vector<std::uint8_t> clear = last;
    if (row.keying != Keying::Plain) {
        // tshark reads it as RTCP by its first header, which SRTCP leaves in the clear, from the stream's SSRC;
        // the rest it cannot open (what it makes of the ciphertext after that header is noise).
        const Frames srtcp = decode({{5004, last}}, {"rtcp.pt", "rtcp.senderssrc"}, rtcp_reading);
        ASSERT_EQ(srtcp.size(), 1U);
        ASSERT_FALSE(srtcp[0][0].empty());
        EXPECT_TRUE(srtcp[0][0][0] == "200" || srtcp[0][0][0] == "201") << srtcp[0][0][0];
        ASSERT_FALSE(srtcp[0][1].empty());
        EXPECT_EQ(std::stoull(srtcp[0][1][0], nullptr, 0), ssrc);
    }
    if (row.keying == Keying::Sdes) {
        // This end's key is the one its answer gave (RFC 4568 section 6.1).
        const std::string crypto = value_of(answer, "crypto");
        ASSERT_EQ(crypto.rfind("1 AES_CM_128_HMAC_SHA1_80 inline:", 0), 0U) << answer;
        const std::string key = crypto.substr(crypto.find("inline:") + 7, 40);
        const auto decoded = base64_decode(key);
        ASSERT_TRUE(decoded) << key;
        const auto opened = unprotect_srtcp(*decoded, last);
        ASSERT_TRUE(opened) << "libsrtp2 does not unprotect the last RTCP under the answer's key";
        EXPECT_NE(last.size(), opened->size()) << "SRTCP carries its index and tag";
        clear = *opened;
    }
    if (row.keying == Keying::Dtls) {
        // This end was the DTLS client: its keys are the exported material's client key and client salt
        // (RFC 5764 section 4.2), as s_server printed them.
        const std::string out = server->output();
        const std::size_t at = out.find("Keying material: ");
        ASSERT_NE(at, std::string::npos) << out;
        const std::string hex = out.substr(at + 17, 120);
        std::vector<std::uint8_t> exported;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            exported.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        std::vector<std::uint8_t> material(exported.begin(), exported.begin() + 16);
        material.insert(material.end(), exported.begin() + 32, exported.begin() + 46);
        const auto opened = unprotect_srtcp(material, last);
        ASSERT_TRUE(opened) << "libsrtp2 does not unprotect the last RTCP under the exported keys";
        EXPECT_NE(last.size(), opened->size()) << "SRTCP carries its index and tag";
        clear = *opened;
    }
    {
        EXPECT_EQ(bye_ssrcs(clear), std::vector<std::uint32_t>{ssrc});
        const Frames plain = decode({{5004, clear}}, {"rtcp.pt"}, heuristics);
        ASSERT_EQ(plain.size(), 1U);
        EXPECT_EQ(plain[0][0].empty() ? "" : plain[0][0].back(), "203") << ::testing::PrintToString(plain[0][0]);
    }
    // Nothing of the stream follows its goodbye.
    const auto end = std::find_if(after.begin(), after.end(), [&](const pcap::Datagram& d) { return d.bytes == last; });
    for (auto it = end + 1; it < after.end(); ++it) {
        const Frames rest = decode({*it}, {"rtp.ssrc"}, heuristics);
        EXPECT_TRUE(rest.empty() || rest[0][0].empty()) << "RTP after the goodbye";
    }
}

INSTANTIATE_TEST_SUITE_P(SippTcp, Teardown, ::testing::ValuesIn(kTeardowns),
                         [](const ::testing::TestParamInfo<TeardownRow>& i) { return std::string(i.param.name); });

// The collector: one PUBLISH of the vq-rtcpxr event package with a call-term report, checked by sipp, accepted.
std::string collector_scenario() {
    return sip::sipp_scenario(
        "collector",
        "  <recv request=\"PUBLISH\" timeout=\"20000\">\n    <action>\n"
        "      <ereg regexp=\"Event: vq-rtcpxr\" search_in=\"msg\" check_it=\"true\" assign_to=\"e\"/>\n"
        "      <ereg regexp=\"Content-Type: application/vq-rtcpxr\" search_in=\"msg\" check_it=\"true\" "
        "assign_to=\"c\"/>\n"
        "      <ereg regexp=\"VQSessionReport: CallTerm\" search_in=\"body\" check_it=\"true\" assign_to=\"b\"/>\n"
        "    </action>\n  </recv>\n" +
            sip::sipp_reply("200 OK") + "  <Reference variables=\"e,c,b\"/>\n");
}

// The value of `name` in a quality report's line (fields "Name:VALUE" or "Name: VALUE").
std::string report_line(const std::string& body, const std::string& name) {
    const std::size_t at = body.find(name + ":");
    if (at == std::string::npos) return "";
    std::size_t start = at + name.size() + 1;
    if (start < body.size() && body[start] == ' ') ++start;
    return body.substr(start, body.find("\r\n", start) - start);
}

// A call placed to sipp over one connection, whose account names sipp on another as its quality collector: at
// the hang-up the report goes to the collector, naming the call, its addresses, the SSRC its RTP went out under
// and the codec it ran.
// Regression: a call ended here kept no identity for its report (a placed call's is worked out, not stored), so
// no PUBLISH ever left.
TEST(SippQualityReport, CallEndPublishesTheCallsReportToTheCollector) {
    if (!sip::have_sipp()) GTEST_SKIP() << "sipp is not installed";
    if (sip::tshark_program().empty()) GTEST_SKIP() << "tshark is not installed";
    const std::uint16_t call_port = peer_port(), collector_port = peer_port(), sipp_media = media_port();
    // sipp's answer agrees to the RTCP XR VoIP metrics (RFC 3611 section 5.1) that the report is made of.
    Sipp sipp("answer", tcp_options(answering_scenario(sipp_sdp() + "a=rtcp-xr:voip-metrics\n"), call_port, sipp_media));
    Sipp collector("collector", tcp_options(collector_scenario(), collector_port, media_port()));
    App app(9);
    const auto to_call = app.connect(SocketAddress(IpAddress::v4(127, 0, 0, 1), call_port));
    const auto to_collector = app.connect(SocketAddress(IpAddress::v4(127, 0, 0, 1), collector_port));
    ASSERT_TRUE(to_call && to_collector) << sipp.errors() << collector.errors();
    const std::string local = app.connections.at(*to_collector).socket.local().to_string();
    const std::string collector_uri = "sip:collector@" + address(collector_port) + ";transport=tcp";
    brenvo_account_config_t a{};
    a.size = sizeof a;
    const std::string aor = "sip:alice@127.0.0.1", contact = "sip:alice@" + local + ";transport=tcp";
    const std::string next_hop = address(collector_port);
    a.aor = aor.c_str();
    a.aor_len = aor.size();
    a.contact = contact.c_str();
    a.contact_len = contact.size();
    a.registrar_address = next_hop.c_str();
    a.registrar_address_len = next_hop.size();
    a.transport = *to_collector;
    a.quality_report_uri = collector_uri.c_str();
    a.quality_report_uri_len = collector_uri.size();
    BrenvoHandle account = BRENVO_HANDLE_NONE;
    ASSERT_EQ(brenvo_account_add(app.stack, &a, &account), BRENVO_STATUS_OK) << capi_app::last_error();

    const std::string target = "sip:bob@" + address(call_port) + ";transport=tcp", destination = address(call_port);
    const std::string media_address = app.media_address();
    brenvo_call_config_t c{};
    c.size = sizeof c;
    c.target = target.c_str();
    c.target_len = target.size();
    c.destination = destination.c_str();
    c.destination_len = destination.size();
    c.transport = *to_call;
    c.media_address = media_address.c_str();
    c.media_address_len = media_address.size();
    BrenvoHandle call = BRENVO_HANDLE_NONE;
    ASSERT_EQ(brenvo_call_place(app.stack, account, &c, &call, app.now_ms()), BRENVO_STATUS_OK)
        << capi_app::last_error();
    app.media_call = call;
    app.run(kCallLimitMs, [&] { return app.saw(BRENVO_EVENT_KIND_CALL_CONFIRMED, call); });
    ASSERT_TRUE(app.saw(BRENVO_EVENT_KIND_CALL_CONFIRMED, call)) << sipp.errors();
    app.run(3000);
    ASSERT_EQ(brenvo_call_hangup(app.stack, call, app.now_ms()), BRENVO_STATUS_OK) << capi_app::last_error();
    app.run(kCallLimitMs, [&] {
        return app.saw(BRENVO_EVENT_KIND_QUALITY_REPORT_SENT) && sipp.exit_code() && collector.exit_code();
    });
    EXPECT_EQ(sipp.wait(5000), 0) << sipp.errors();
    EXPECT_EQ(collector.wait(5000), 0) << collector.errors();
    EXPECT_TRUE(app.saw(BRENVO_EVENT_KIND_QUALITY_REPORT_SENT));

    const auto publishes = app.sent_of("PUBLISH ");
    ASSERT_EQ(publishes.size(), 1U);
    const std::string& publish = publishes[0];
    EXPECT_EQ(publish.rfind("PUBLISH " + collector_uri + " SIP/2.0\r\n", 0), 0U) << publish;
    EXPECT_NE(app.connections.at(*to_collector).written.find(publish), std::string::npos) << "not to the collector";
    const auto invites = app.sent_of("INVITE ");
    ASSERT_EQ(invites.size(), 1U);
    const std::string body = publish.substr(publish.find("\r\n\r\n") + 4);
    EXPECT_EQ(report_line(body, "CallID"), header_of(invites[0], "Call-ID")) << body;
    EXPECT_EQ(report_line(body, "LocalID"), aor) << body;

    std::set<unsigned long long> ssrcs;
    std::vector<pcap::Datagram> sent;
    for (const auto& d : app.media_log) {
        if (d.outgoing) sent.push_back({5004, d.bytes});
    }
    for (const auto& cells : decode(sent, {"rtp.ssrc"}, "--enable-heuristic rtp_udp")) {
        if (!cells[0].empty()) ssrcs.insert(std::stoull(cells[0][0], nullptr, 0));
    }
    ASSERT_EQ(ssrcs.size(), 1U);
    EXPECT_EQ(report_line(body, "LocalAddr"),
              fmt::format("IP=127.0.0.1 PORT={} SSRC=0x{:x}", app.media.local().port(), *ssrcs.begin()))
        << body;
    EXPECT_EQ(report_line(body, "RemoteAddr").rfind(fmt::format("IP=127.0.0.1 PORT={} ", sipp_media), 0), 0U) << body;
    EXPECT_EQ(report_line(body, "SessionDesc"), "PT=0 PD=PCMU SR=8000") << body;
    const std::string stamps = report_line(body, "Timestamps");
    const std::size_t stop = stamps.find(" STOP=");
    ASSERT_EQ(stamps.rfind("START=", 0), 0U) << body;
    ASSERT_NE(stop, std::string::npos) << body;
    // ISO 8601 times in UTC compare as text; the call lasted over three seconds.
    EXPECT_LT(stamps.substr(6, stop - 6), stamps.substr(stop + 6)) << body;
}

}  // namespace
}  // namespace brenvo::test::capi_sipp
