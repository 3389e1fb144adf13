#pragma once
// sipp over TCP as the far end of an application written over brenvo.h: the
// scenarios the tests run and the addresses they agree on.

#include <string>

#include "../sip_harness.h"
#include "capi_app.h"

namespace brenvo::test::capi_sipp {

using capi_app::App;
using capi_app::Seen;
using sip::Sipp;

inline const std::string kLoopback = "127.0.0.1";

inline std::string address(std::uint16_t port) { return kLoopback + ":" + std::to_string(port); }

// A loopback port free for UDP and TCP at the moment of asking, for a peer the test starts.
inline std::uint16_t peer_port() { return loopback::free_port(); }

// A loopback port in 19000-19999 for sipp's media (-mp): sipp binds the port and the three after it (audio
// and video RTP and RTCP) and gives up when any is taken, so all four must be free for UDP at the moment of
// asking.
inline std::uint16_t media_port() {
    static loopback::PortWindow window(19000, 250, 4, 4, false);
    return window.take();
}

// The application's offer, for calls whose audio the application runs.
inline std::string app_sdp(const App& app) {
    const std::string media = app.media.local().to_string();
    const std::string port = media.substr(media.find(':') + 1);
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " + port +
           " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
}

// sipp's description, its media on the echo port sipp runs with -mp.
inline std::string sipp_sdp() {
    return "v=0\no=sipp 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [media_ip]\nt=0 0\nm=audio [media_port] RTP/AVP 0\n"
           "a=rtpmap:0 PCMU/8000\n";
}

// sipp's checks that the INVITE it took carried an offer; they make its exit status say so.
inline std::string invite_with_offer() {
    return "  <recv request=\"INVITE\">\n    <action>\n"
           "      <ereg regexp=\"m=audio [0-9]+ RTP/AVP\" search_in=\"body\" check_it=\"true\" assign_to=\"1\"/>\n"
           "    </action>\n  </recv>\n";
}

// sipp as the called party: 100, 180, then a 200 with its answer (`sdp`); the ACK, then the caller's BYE.
inline std::string answering_scenario(const std::string& sdp = sipp_sdp()) {
    return sip::sipp_scenario("answer", invite_with_offer() + sip::sipp_reply("100 Trying", {}, false) +
                                            sip::sipp_reply("180 Ringing") +
                                            sip::sipp_reply_with_sdp("200 OK", sdp) +
                                            "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n" +
                                            sip::sipp_reply("200 OK", {}, false) + "  <Reference variables=\"1\"/>\n");
}

// sipp as the called party refusing with `status`, then taking the ACK of the refusal.
inline std::string refusing_scenario(const std::string& status) {
    return sip::sipp_scenario("refuse", invite_with_offer() + sip::sipp_reply("100 Trying", {}, false) +
                                            sip::sipp_reply(status) + "  <recv request=\"ACK\"/>\n" +
                                            "  <Reference variables=\"1\"/>\n");
}

// sipp as a registrar that challenges the first REGISTER (401) and binds the answered one, checking the answer.
inline std::string registrar_scenario(const std::string& realm) {
    return sip::sipp_scenario(
        "registrar",
        "  <recv request=\"REGISTER\"/>\n" +
            sip::sipp_reply("401 Unauthorized", "      WWW-Authenticate: Digest realm=\"" + realm +
                                                    "\", nonce=\"8c1f3b2a\", algorithm=MD5, qop=\"auth\"\n") +
            "  <recv request=\"REGISTER\">\n    <action>\n"
            "      <verifyauth assign_to=\"authentic\" username=\"alice\" password=\"s3cret\"/>\n"
            "    </action>\n  </recv>\n"
            "  <nop test=\"authentic\" next=\"bound\"/>\n" +
            sip::sipp_reply("403 Wrong Answer") + "  <nop next=\"done\"/>\n  <label id=\"bound\"/>\n" +
            sip::sipp_reply("200 OK", "      [last_Contact:];expires=600\n") +
            "  <pause milliseconds=\"300\"/>\n  <label id=\"done\"/>\n");
}

// sipp as the caller over its one connection: INVITE with an offer, the answer, ACK, a moment, BYE.
inline std::string calling_scenario() {
    return sip::sipp_scenario(
        "call",
        "  <send>\n    <![CDATA[\n"
        "      INVITE sip:alice@[remote_ip]:[remote_port];transport=tcp SIP/2.0\n"
        "      Via: SIP/2.0/TCP [local_ip]:[local_port];branch=[branch]\n"
        "      From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]uac[call_number]\n"
        "      To: <sip:alice@[remote_ip]:[remote_port]>\n"
        "      Call-ID: [call_id]\n"
        "      CSeq: 1 INVITE\n"
        "      Contact: <sip:sipp@[local_ip]:[local_port];transport=tcp>\n"
        "      Max-Forwards: 70\n"
        "      Content-Type: application/sdp\n"
        "      Content-Length: [len]\n\n" +
            sipp_sdp() +
            "    ]]>\n  </send>\n"
            "  <recv response=\"100\" optional=\"true\"/>\n"
            "  <recv response=\"180\" optional=\"true\"/>\n"
            "  <recv response=\"200\" rtd=\"true\" rrs=\"true\">\n    <action>\n"
            "      <ereg regexp=\"m=audio [0-9]+ RTP/AVP\" search_in=\"body\" check_it=\"true\" assign_to=\"1\"/>\n"
            "    </action>\n  </recv>\n"
            "  <send>\n    <![CDATA[\n"
            "      ACK [next_url] SIP/2.0\n"
            "      Via: SIP/2.0/TCP [local_ip]:[local_port];branch=[branch]\n"
            "      From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]uac[call_number]\n"
            "      [last_To:]\n"
            "      Call-ID: [call_id]\n"
            "      CSeq: 1 ACK\n"
            "      Max-Forwards: 70\n"
            "      Content-Length: 0\n\n"
            "    ]]>\n  </send>\n"
            "  <pause milliseconds=\"300\"/>\n"
            "  <send>\n    <![CDATA[\n"
            "      BYE [next_url] SIP/2.0\n"
            "      Via: SIP/2.0/TCP [local_ip]:[local_port];branch=[branch]\n"
            "      From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]uac[call_number]\n"
            "      [last_To:]\n"
            "      Call-ID: [call_id]\n"
            "      CSeq: 2 BYE\n"
            "      Max-Forwards: 70\n"
            "      Content-Length: 0\n\n"
            "    ]]>\n  </send>\n"
            "  <recv response=\"200\"/>\n  <Reference variables=\"1\"/>\n");
}

// sipp over TCP on `port`, its RTP echo on `media_port`; `target` for a caller.
inline Sipp::Options tcp_options(const std::string& xml, std::uint16_t port, std::uint16_t media_port,
                                 std::optional<SocketAddress> target = std::nullopt) {
    Sipp::Options o(xml, port, transport::Protocol::Tcp, target);
    o.extra = {"-mi", kLoopback, "-mp", std::to_string(media_port), "-rtp_echo"};
    return o;
}

// An application with an account whose requests go over a connection to sipp at `port`; the connection's
// transport number in `transport`.
struct Caller {
    explicit Caller(std::uint16_t sipp_port, std::uint8_t seed = 1) : app(seed) {
        auto bound = app.connect(SocketAddress(IpAddress::v4(127, 0, 0, 1), sipp_port));
        EXPECT_TRUE(bound) << "no connection to sipp";
        transport = bound.value_or(0);
        const std::string local = app.connections.count(transport) != 0
                                      ? app.connections.at(transport).socket.local().to_string()
                                      : std::string("127.0.0.1:1");
        account = app.add_account("sip:alice@127.0.0.1", "sip:alice@" + local + ";transport=tcp",
                                  address(sipp_port), transport, "sip:127.0.0.1:" + std::to_string(sipp_port) +
                                                                      ";transport=tcp",
                                  "alice", "s3cret");
    }
    App app;
    std::uint32_t transport = 0;
    BrenvoHandle account = BRENVO_HANDLE_NONE;
};

}  // namespace brenvo::test::capi_sipp
