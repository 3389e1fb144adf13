// The far end's re-offers in a confirmed call whose media this stack runs,
// through the C interface against sipp calling over TCP with its RTP echo:
// an ICE restart, a new DTLS fingerprint, SDES keying dropped or moved to a
// suite this end never offered, a codec change, a re-INVITE without an offer;
// what this end answers (RFC 3264 section 8, RFC 4568 section 7.1.4, RFC 5763
// section 5), and what tshark reads of the RTP this end sends before and after.

#include <algorithm>
#include <set>

#include "sipp_peer.h"
#include "tshark_frames.h"

namespace brenvo::test::capi_sipp {
namespace {

using sip::header_of;

constexpr int kCallLimitMs = 10000;

// Keys and certificates the far end names (RFC 4568 section 9 gives the key's shape).
constexpr const char* kKey = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
constexpr const char* kFingerprint =
    "sha-256 4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:3C:5F:9E:4C:2D:71:6E:30:2E:4A:B5:10";
constexpr const char* kOtherFingerprint =
    "sha-256 8C:71:3E:02:95:D4:11:0B:4F:2A:6C:E8:51:9D:07:33:C6:AA:12:5E:F0:9B:48:2D:61:7A:0E:C3:94:B8:25:7F";

// sipp's description: audio on its echo port under `profile`, the formats given (numbers and rtpmap lines)
// and any further media attributes (each line ending in a newline).
std::string description(int version, const std::string& profile, const std::string& formats,
                        const std::string& maps, const std::string& attributes = {}) {
    return "v=0\no=sipp 1 " + std::to_string(version) +
           " IN IP4 [local_ip]\ns=-\nc=IN IP4 [media_ip]\nt=0 0\nm=audio [media_port] " + profile + " " + formats +
           "\n" + maps + attributes;
}

const std::string kPcmu = "a=rtpmap:0 PCMU/8000\n";
std::string ice(const std::string& ufrag, const std::string& password) {
    return "a=ice-ufrag:" + ufrag + "\na=ice-pwd:" + password +
           "\na=rtcp-mux\na=candidate:1 1 UDP 2130706431 [media_ip] @MEDIA_PORT@ typ host\n";
}
std::string crypto(const std::string& suite) { return "a=crypto:1 " + suite + " inline:" + std::string(kKey) + "\n"; }
std::string dtls(const char* fingerprint) { return "a=fingerprint:" + std::string(fingerprint) + "\na=setup:active\na=rtcp-mux\n";
}

struct ReofferRow {
    const char* name;
    std::uint32_t srtp;   // this end's policy (a BrenvoSrtp)
    std::uint32_t ice;    // this end's ICE policy (a BrenvoIce)
    std::string first;    // sipp's offer in the INVITE
    std::string second;   // its re-offer; empty for a re-INVITE without one
    const char* status;   // what this end answers the re-INVITE with
    int before_pt;        // the payload type this end sends before the re-INVITE, -1 when no RTP flows
    int after_pt;         // and after it
    std::vector<std::string> answer_has;  // lines this end's 200 to the re-INVITE carries
    const char* failure = nullptr;        // part of what the media says failed, for a refusal that says why
    friend void PrintTo(const ReofferRow& r, std::ostream* os) { *os << r.name; }
};

const ReofferRow kReoffers[] = {
    // RFC 8839 section 4.4.1.1.1: new credentials from the far end are a restart; the answer carries new ones.
    {"ice_restart", BRENVO_SRTP_NOT_OFFERED, BRENVO_ICE_OFFERED,
     description(1, "RTP/AVP", "0", kPcmu, ice("sip1", "sippfirstpassword0123456")),
     description(2, "RTP/AVP", "0", kPcmu, ice("sip2", "sippsecondpassword012345")), "200", -1, -1,
     {"a=ice-ufrag:", "a=ice-pwd:"}},
    // RFC 5763 section 5: a new fingerprint mid-call would need a new association; this end refuses it.
    {"dtls_new_fingerprint", BRENVO_SRTP_DTLS_OFFERED, BRENVO_ICE_OFF,
     description(1, "UDP/TLS/RTP/SAVP", "0", kPcmu, dtls(kFingerprint)),
     description(2, "UDP/TLS/RTP/SAVP", "0", kPcmu, dtls(kOtherFingerprint)), "488", -1, -1, {},
     "a different certificate"},
    // The same certificate offered again changes nothing and is accepted.
    {"dtls_same_fingerprint", BRENVO_SRTP_DTLS_OFFERED, BRENVO_ICE_OFF,
     description(1, "UDP/TLS/RTP/SAVP", "0", kPcmu, dtls(kFingerprint)),
     description(2, "UDP/TLS/RTP/SAVP", "0", kPcmu, dtls(kFingerprint)), "200", -1, -1,
     {"m=audio ", "a=fingerprint:sha-256 "}},
    // An SDES call re-offered in the clear: the keying would change mid-call, refused.
    {"sdes_crypto_removed", BRENVO_SRTP_OFFERED, BRENVO_ICE_OFF,
     description(1, "RTP/SAVP", "0", kPcmu, crypto("AES_CM_128_HMAC_SHA1_80")), description(2, "RTP/AVP", "0", kPcmu),
     "488", 0, 0, {}, "change how the call is encrypted"},
    // RFC 4568 section 7.1.4: a crypto line with a suite this end does not support leaves nothing to answer.
    {"sdes_suite_never_offered", BRENVO_SRTP_OFFERED, BRENVO_ICE_OFF,
     description(1, "RTP/SAVP", "0", kPcmu, crypto("AES_CM_128_HMAC_SHA1_80")),
     description(2, "RTP/SAVP", "0", kPcmu, crypto("AES_192_CM_HMAC_SHA1_80")), "488", 0, 0, {},
     "change how the call is encrypted"},
    // The same key offered again: accepted, SRTP keeps flowing.
    {"sdes_same_key", BRENVO_SRTP_OFFERED, BRENVO_ICE_OFF,
     description(1, "RTP/SAVP", "0", kPcmu, crypto("AES_CM_128_HMAC_SHA1_80")),
     description(2, "RTP/SAVP", "0", kPcmu, crypto("AES_CM_128_HMAC_SHA1_80")), "200", 0, 0,
     {"m=audio ", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"}},
    {"codec_to_pcma", BRENVO_SRTP_NOT_OFFERED, BRENVO_ICE_OFF, description(1, "RTP/AVP", "0", kPcmu),
     description(2, "RTP/AVP", "8", "a=rtpmap:8 PCMA/8000\n"), "200", 0, 8, {"a=rtpmap:8 PCMA/8000"}},
    {"codec_to_g722", BRENVO_SRTP_NOT_OFFERED, BRENVO_ICE_OFF, description(1, "RTP/AVP", "0", kPcmu),
     description(2, "RTP/AVP", "9", "a=rtpmap:9 G722/8000\n"), "200", 0, 9, {"a=rtpmap:9 G722/8000"}},
    // RFC 3261 section 14.2: no offer in the re-INVITE, so this end offers in the 200 and sipp answers in the ACK.
    {"no_offer", BRENVO_SRTP_NOT_OFFERED, BRENVO_ICE_OFF, description(1, "RTP/AVP", "0", kPcmu), "", "200", 0, 0,
     {"m=audio ", "a=rtpmap:0 PCMU/8000"}},
};

std::string request_head(const std::string& method, int cseq, const std::string& via_branch) {
    return "      " + method + " [next_url] SIP/2.0\n"
           "      Via: SIP/2.0/TCP [local_ip]:[local_port];branch=" + via_branch + "\n"
           "      From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]uac[call_number]\n"
           "      [last_To:]\n"
           "      Call-ID: [call_id]\n"
           "      CSeq: " + std::to_string(cseq) + " " + method + "\n"
           "      Contact: <sip:sipp@[local_ip]:[local_port];transport=tcp>\n"
           "      Max-Forwards: 70\n";
}

std::string with_body(const std::string& sdp) {
    return sdp.empty() ? "      Content-Length: 0\n\n"
                       : "      Content-Type: application/sdp\n      Content-Length: [len]\n\n" + sdp;
}

// sipp calls with the row's first offer, acknowledges the 200, re-INVITEs with the second (or none) and takes
// the answer the row expects (sipp fails on any other), acknowledges it (with its answer when this end offered
// in the 200), and waits for this end's BYE.
std::string reoffer_scenario(const ReofferRow& row) {
    std::string body =
        "  <send>\n    <![CDATA[\n"
        "      INVITE sip:alice@[remote_ip]:[remote_port];transport=tcp SIP/2.0\n"
        "      Via: SIP/2.0/TCP [local_ip]:[local_port];branch=[branch]\n"
        "      From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]uac[call_number]\n"
        "      To: <sip:alice@[remote_ip]:[remote_port]>\n"
        "      Call-ID: [call_id]\n"
        "      CSeq: 1 INVITE\n"
        "      Contact: <sip:sipp@[local_ip]:[local_port];transport=tcp>\n"
        "      Max-Forwards: 70\n" +
        with_body(row.first) +
        "    ]]>\n  </send>\n"
        "  <recv response=\"100\" optional=\"true\"/>\n"
        "  <recv response=\"180\" optional=\"true\"/>\n"
        "  <recv response=\"200\" rrs=\"true\"/>\n"
        "  <send>\n    <![CDATA[\n" +
        request_head("ACK", 1, "[branch]") + with_body("") +
        "    ]]>\n  </send>\n"
        "  <pause milliseconds=\"1500\"/>\n"
        "  <send>\n    <![CDATA[\n" +
        request_head("INVITE", 2, "[branch]") + with_body(row.second) +
        "    ]]>\n  </send>\n"
        "  <recv response=\"100\" optional=\"true\"/>\n"
        "  <recv response=\"" +
        row.status + "\"/>\n  <send>\n    <![CDATA[\n";
    if (std::string(row.status) == "200") {
        body += request_head("ACK", 2, "[branch]") + with_body(row.second.empty() ? description(2, "RTP/AVP", "0", kPcmu)
                                                                                   : std::string());
    } else {
        // The ACK of a failure answer is in the re-INVITE's transaction: the Via the answer carried back.
        body += "      ACK [next_url] SIP/2.0\n      [last_Via:]\n"
                "      From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]uac[call_number]\n"
                "      [last_To:]\n      Call-ID: [call_id]\n      CSeq: 2 ACK\n      Max-Forwards: 70\n" +
                with_body("");
    }
    body += "    ]]>\n  </send>\n  <recv request=\"BYE\"/>\n" + sip::sipp_reply("200 OK", {}, false);
    return sip::sipp_scenario("reoffer", body);
}

// The RTP header fields tshark reads in each datagram this end sent (empty for one that is not RTP).
struct RtpSeen {
    unsigned long long ssrc = 0, seq = 0, timestamp = 0;
    int pt = -1;
};
std::vector<RtpSeen> rtp_sent(const std::vector<capi_app::App::MediaDatagram>& log, std::size_t from, std::size_t to) {
    std::vector<pcap::Datagram> frames;
    for (std::size_t i = from; i < to; ++i) {
        if (log[i].outgoing) frames.push_back({5004, log[i].bytes});
    }
    const Frames decoded = decode(frames, {"rtp.ssrc", "rtp.seq", "rtp.timestamp", "rtp.p_type"},
                                  "--enable-heuristic rtp_udp --enable-heuristic rtcp_udp");
    EXPECT_EQ(decoded.size(), frames.size());
    std::vector<RtpSeen> out;
    for (const auto& cells : decoded) {
        if (cells[0].empty() || cells[3].empty()) continue;
        out.push_back({std::stoull(cells[0][0], nullptr, 0), std::stoull(cells[1][0], nullptr, 0),
                       std::stoull(cells[2][0], nullptr, 0), std::stoi(cells[3][0])});
    }
    return out;
}

std::string ice_value(const std::string& sdp, const std::string& name) {
    const std::size_t at = sdp.find("a=" + name + ":");
    if (at == std::string::npos) return "";
    const std::size_t start = at + name.size() + 3;
    return sdp.substr(start, sdp.find("\r\n", start) - start);
}

// What the media said of its failures, for a message.
std::string media_failures(const App& app) {
    std::string out;
    for (const Seen* s : app.seen_of(BRENVO_EVENT_KIND_MEDIA_FAILED)) out += "\nmedia failed: " + s->reason;
    return out;
}

class Reoffer : public ::testing::TestWithParam<ReofferRow> {};

// A re-offer in a confirmed call is answered as the row says; the call stays up through it (a refused one keeps
// its media as it was), and ends only at this end's hang-up.
TEST_P(Reoffer, AnsweredAsTheRulesSayAndTheCallStaysUp) {
    if (!sip::have_sipp()) GTEST_SKIP() << "sipp is not installed";
    if (sip::tshark_program().empty()) GTEST_SKIP() << "tshark is not installed";
    const ReofferRow& row = GetParam();
    App app(7);
    const bool ice_on = row.ice == BRENVO_ICE_OFFERED;
    // Benchmarking addresses (RFC 2544) stand for loopback, which ICE takes for no host.
    if (ice_on) app.media_alias = App::MediaAlias{IpAddress::v4(198, 18, 0, 1), IpAddress::v4(198, 18, 0, 2)};
    const SocketAddress listening = app.listen();
    const std::string media_address = app.media_address();
    const std::string codecs = "PCMU,PCMA,G722";
    app.on_seen = [&](App& a, const Seen& s) {
        if (s.kind != BRENVO_EVENT_KIND_INCOMING_CALL) return;
        brenvo_call_config_t c{};
        c.size = sizeof c;
        c.media_address = media_address.c_str();
        c.media_address_len = media_address.size();
        c.srtp = row.srtp;
        c.ice = row.ice;
        c.codecs = codecs.c_str();
        c.codecs_len = codecs.size();
        EXPECT_EQ(brenvo_call_answer_with(a.stack, s.call, &c, a.now_ms()), BRENVO_STATUS_OK) << capi_app::last_error();
        a.media_call = s.call;
    };
    // sipp fills its media port in on m= lines only; the test puts it in candidate lines.
    const std::uint16_t sipp_media = media_port();
    std::string scenario = reoffer_scenario(row);
    for (std::size_t at; (at = scenario.find("@MEDIA_PORT@")) != std::string::npos;) {
        scenario.replace(at, 12, std::to_string(sipp_media));
    }
    for (std::size_t at; ice_on && (at = scenario.find("[media_ip]")) != std::string::npos;) {
        scenario.replace(at, 10, "198.18.0.2");
    }
    Sipp sipp("reoffer", tcp_options(scenario, peer_port(), sipp_media, listening));
    const auto reply_to_reoffer = [&]() -> std::optional<std::string> {
        for (const std::string& m : app.sent) {
            if (m.rfind("SIP/2.0 1", 0) != 0 && m.rfind("SIP/2.0 ", 0) == 0 && header_of(m, "CSeq") == "2 INVITE") {
                return m;
            }
        }
        return std::nullopt;
    };
    app.run(kCallLimitMs, [&] { return reply_to_reoffer().has_value() || sipp.exit_code(); });
    const auto reply = reply_to_reoffer();
    ASSERT_TRUE(reply) << "no answer to the re-INVITE; sipp: " << sipp.errors();
    const std::size_t split_at = app.media_log.size();
    app.run(1500);
    const auto incoming = app.seen_of(BRENVO_EVENT_KIND_INCOMING_CALL);
    ASSERT_EQ(incoming.size(), 1U);
    const BrenvoHandle call = incoming[0]->call;
    EXPECT_FALSE(app.saw(BRENVO_EVENT_KIND_CALL_ENDED, call)) << "the call ended with the re-offer";
    const std::size_t logged = app.media_log.size();
    ASSERT_EQ(brenvo_call_hangup(app.stack, call, app.now_ms()), BRENVO_STATUS_OK) << capi_app::last_error();
    app.run(kCallLimitMs, [&] { return app.saw(BRENVO_EVENT_KIND_CALL_ENDED, call) && sipp.exit_code(); });
    EXPECT_EQ(sipp.wait(5000), 0) << sipp.errors();
    const auto ended = app.seen_of(BRENVO_EVENT_KIND_CALL_ENDED, call);
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended[0]->end_reason, static_cast<std::uint32_t>(BRENVO_CALL_END_REASON_LOCAL_HANGUP));

    EXPECT_EQ(reply->substr(8, 3), row.status) << *reply << media_failures(app);
    const std::string warning = header_of(*reply, "Warning");
    // The media's own failures: the reason of a refusal that has one, none for an accepted re-offer.
    std::vector<std::string> failures;
    for (const Seen* s : app.seen_of(BRENVO_EVENT_KIND_MEDIA_FAILED, call)) failures.push_back(s->reason);
    if (row.failure != nullptr) {
        ASSERT_EQ(failures.size(), 1U) << ::testing::PrintToString(failures);
        EXPECT_NE(failures[0].find(row.failure), std::string::npos) << failures[0];
    } else {
        EXPECT_EQ(failures, std::vector<std::string>{});
    }
    if (std::string(row.status) == "488") {
        EXPECT_EQ(warning.rfind("399 ", 0), 0U) << *reply;
    } else {
        EXPECT_EQ(header_of(*reply, "Content-Type"), "application/sdp") << *reply;
        for (const std::string& line : row.answer_has) EXPECT_NE(reply->find("\r\n" + line), std::string::npos) << line;
    }
    // The 200 that answered the INVITE, for what the re-INVITE's answer changed.
    std::string first_answer;
    for (const std::string& m : app.sent) {
        if (m.rfind("SIP/2.0 200 ", 0) == 0 && header_of(m, "CSeq") == "1 INVITE") first_answer = m;
    }
    ASSERT_FALSE(first_answer.empty());
    if (row.ice == BRENVO_ICE_OFFERED) {
        // New credentials of this end's own, both of the lengths RFC 8839 section 5.4 asks for.
        const std::string ufrag = ice_value(*reply, "ice-ufrag"), pwd = ice_value(*reply, "ice-pwd");
        EXPECT_NE(ufrag, ice_value(first_answer, "ice-ufrag")) << *reply;
        EXPECT_NE(pwd, ice_value(first_answer, "ice-pwd")) << *reply;
        EXPECT_GE(ufrag.size(), 4U);
        EXPECT_GE(pwd.size(), 22U);
        EXPECT_EQ(reply->find("a=ice-ufrag:sip"), std::string::npos) << "the far end's credentials echoed";
        // The checks on the wire, as tshark reads them: under the first credentials before the restart, under
        // the new ones at the end (RFC 8445 section 7.2.2: the far end's ufrag, a colon, this end's).
        const auto usernames = [&](std::size_t from, std::size_t to) {
            std::vector<pcap::Datagram> frames;
            for (std::size_t i = from; i < to; ++i) {
                if (app.media_log[i].outgoing) frames.push_back({3478, app.media_log[i].bytes});
            }
            std::vector<std::string> out;
            for (const auto& cells : decode(frames, {"stun.att.username"}, "")) {
                if (!cells[0].empty()) out.push_back(cells[0][0]);
            }
            return out;
        };
        const std::vector<std::string> early = usernames(0, split_at), late = usernames(split_at, logged);
        ASSERT_FALSE(early.empty()) << "no connectivity check before the restart";
        ASSERT_FALSE(late.empty()) << "no connectivity check after the restart";
        EXPECT_EQ(early.front(), "sip1:" + ice_value(first_answer, "ice-ufrag"));
        EXPECT_EQ(late.back(), "sip2:" + ufrag);
    }
    if (row.second.empty()) {
        EXPECT_TRUE(app.saw(BRENVO_EVENT_KIND_SESSION_CHANGED, call));
    }
    if (row.before_pt < 0) return;
    // What this end sent before the answer and in the 1.5 s after it (up to the hang-up).
    const std::vector<RtpSeen> before = rtp_sent(app.media_log, 0, split_at);
    const std::vector<RtpSeen> after = rtp_sent(app.media_log, split_at, logged);
    ASSERT_GT(before.size(), 30U);
    ASSERT_GT(after.size(), 40U) << "media stopped after the re-offer";
    // The split is where the answer went out; the first packets are all under the first terms.
    for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(before[i].pt, row.before_pt) << "packet " << i;
    // Some packets may have left under the old terms before the answer took effect; the last ones are the new.
    std::set<int> later;
    for (std::size_t i = after.size() - 30; i < after.size(); ++i) later.insert(after[i].pt);
    EXPECT_EQ(later, std::set<int>{row.after_pt});
    // One stream throughout: the same SSRC, sequence numbers one apart, timestamps 20 ms of an 8000 Hz
    // clock apart (G.722 too: RFC 3551 section 4.5.2).
    std::vector<RtpSeen> all = before;
    all.insert(all.end(), after.begin(), after.end());
    for (std::size_t i = 1; i < all.size(); ++i) {
        EXPECT_EQ(all[i].ssrc, all[0].ssrc) << "packet " << i;
        EXPECT_EQ((all[i - 1].seq + 1) % 65536, all[i].seq) << "packet " << i;
        if (all[i].pt == all[i - 1].pt) {
            EXPECT_EQ((all[i - 1].timestamp + 160) % (1ULL << 32), all[i].timestamp) << "packet " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SippTcp, Reoffer, ::testing::ValuesIn(kReoffers),
                         [](const ::testing::TestParamInfo<ReofferRow>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace brenvo::test::capi_sipp
