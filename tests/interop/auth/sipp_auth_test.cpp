// Challenges answered by the endpoint itself against sipp as a registrar or
// proxy that challenges with 401 or 407. The endpoint sends the request; the
// test, as the user agent, takes the Challenged event and calls
// resend_with_credentials with the account's password; sipp checks the answer.
// After it, a second answer with the same nonce must count nc up: a preemptive
// REGISTER or MESSAGE, or the INVITE answered again after the proxy challenges
// it once more with the same nonce.
//
// sipp 3.6.1's <verifyauth> reads only the Authorization header: a correct
// Proxy-Authorization is refused (tried by hand). So for 407 the scenario
// copies the Proxy-Authorization line it received into its log, and the test
// recomputes the response from the raw values with OpenSSL's MD5.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../sip_harness.h"

namespace brenvo::endpoint {
namespace {

using namespace brenvo::test::sip;

constexpr const char* kRealm = "sipp.example";

struct Case {
    const char* name;
    Protocol protocol;
    const char* method;
    int status;        // 401 or 407
    const char* qop;   // appended to the challenge
    bool qop_answered;  // "auth" is among the offers (auth-int alone is answered without qop)
    bool wrong_password = false;
    // INVITE: the proxy challenges the answer again with the same nonce, stale
    // (answered with the next nonce count) or not (the answer was wrong: refused).
    bool rechallenge_stale = true;
};

std::string md5_hex(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &n, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
    return hex;
}

// One parameter of a Digest credentials line, unquoted; read here without the library's grammar.
std::string param_of(std::string_view credentials, std::string_view name) {
    std::size_t at = 0;
    while ((at = credentials.find(name, at)) != std::string_view::npos) {
        const bool starts = at == 0 || credentials[at - 1] == ' ' || credentials[at - 1] == ',';
        const std::size_t eq = at + name.size();
        if (!starts || eq >= credentials.size() || credentials[eq] != '=') {
            at = eq;
            continue;
        }
        std::size_t v = eq + 1;
        if (v < credentials.size() && credentials[v] == '"') {
            const std::size_t end = credentials.find('"', v + 1);
            return std::string(credentials.substr(v + 1, end - v - 1));
        }
        const std::size_t end = credentials.find_first_of(", \r\n", v);
        return std::string(credentials.substr(v, end == std::string_view::npos ? end : end - v));
    }
    return {};
}

// RFC 2617 / RFC 7616 with MD5: qop=auth, or the old form without qop.
std::string expected_response(std::string_view credentials, std::string_view method, std::string_view password) {
    const std::string ha1 = md5_hex(param_of(credentials, "username") + ":" + param_of(credentials, "realm") + ":" +
                                    std::string(password));
    const std::string ha2 = md5_hex(std::string(method) + ":" + param_of(credentials, "uri"));
    const std::string nonce = param_of(credentials, "nonce");
    if (param_of(credentials, "qop").empty()) return md5_hex(ha1 + ":" + nonce + ":" + ha2);
    return md5_hex(ha1 + ":" + nonce + ":" + param_of(credentials, "nc") + ":" + param_of(credentials, "cnonce") +
                   ":" + param_of(credentials, "qop") + ":" + ha2);
}

std::string response_line(std::string_view status) { return sipp_reply(status); }

// The challenge with a nonce fixed for the call, so a second one repeats it.
std::string challenge(const Case& c, bool again) {
    const bool proxy = c.status == 407;
    std::string send = response_line(proxy ? "407 Proxy Authentication Required" : "401 Unauthorized");
    send.insert(send.find("      Content-Length"),
                fmt::format("      {}: Digest realm=\"{}\", nonce=\"[pid]n[call_number]ce\", opaque=\"op\"{}{}\n",
                            proxy ? "Proxy-Authenticate" : "WWW-Authenticate", kRealm, c.qop,
                            again && c.rechallenge_stale ? ", stale=true" : ""));
    return send;
}

// The scenario: a challenge, then two answers each copied into the log; with
// 401 each is checked by verifyauth (a wrong one gets 403 and fails the call).
// An INVITE is challenged again between its two answers and declined (603)
// after the second; every final answer to an INVITE is acknowledged.
std::string scenario(const Case& c) {
    const bool invite = std::string_view(c.method) == "INVITE";
    const bool proxy = c.status == 407;
    const std::string ack = invite ? "  <recv request=\"ACK\"/>\n" : "";
    // Where another request follows: a slow start can make the endpoint resend its INVITE, sipp
    // then resends its answer, and the endpoint acknowledges that copy as well.
    const std::string acks = invite ? ack + "  <recv request=\"ACK\" optional=\"true\"/>\n" : "";
    std::string xml = "<?xml version=\"1.0\"?>\n<scenario name=\"challenge\">\n";
    xml += fmt::format("  <recv request=\"{}\"/>\n", c.method) + challenge(c, false) + acks;
    const int rounds = invite && !c.rechallenge_stale ? 1 : 2;
    for (int round = 1; round <= rounds; ++round) {
        xml += fmt::format(R"(  <recv request="{0}">
    <action>
      <ereg regexp=".*" search_in="hdr" header="{1}:" check_it="true" assign_to="creds{2}"/>
      <log message="CREDENTIALS{2}=[$creds{2}]"/>
)",
                           c.method, proxy ? "Proxy-Authorization" : "Authorization", round);
        if (!proxy) {
            xml += fmt::format(R"(      <verifyauth assign_to="good{0}" username="alice" password="secret"/>
    </action>
  </recv>
  <nop hide="true" test="good{0}" next="accept{0}"/>
)",
                               round);
            xml += response_line("403 Bad Answer").insert(7, " next=\"bad\"");
            xml += fmt::format("  <label id=\"accept{}\"/>\n", round);
        } else {
            xml += "    </action>\n  </recv>\n";
        }
        if (invite) {
            xml += round == 1 ? challenge(c, true) : response_line("603 Decline");
        } else {
            xml += response_line("200 OK");
        }
        xml += round < rounds ? acks : ack;
    }
    xml += "  <nop next=\"end\"/>\n  <label id=\"bad\"/>\n  <recv request=\"NEVER\" timeout=\"50\"/>\n"
           "  <label id=\"end\"/>\n</scenario>\n";
    return xml;
}

// The logged credentials of each round, in order.
std::vector<std::string> logged_credentials(const std::string& log) {
    std::vector<std::string> out;
    for (int round = 1; round <= 2; ++round) {
        const std::string key = fmt::format("CREDENTIALS{}=", round);
        const auto at = log.find(key);
        if (at == std::string::npos) break;
        std::string value = log.substr(at + key.size(), log.find('\n', at) - at - key.size());
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        out.push_back(value);
    }
    return out;
}

class SippChallenge : public ::testing::TestWithParam<Case> {};

TEST_P(SippChallenge, EndpointAnswersAndCountsTheNonceUp) {
    if (sipp_program().empty()) GTEST_SKIP() << "sipp is not installed";
    const Case& c = GetParam();
    const bool invite = std::string_view(c.method) == "INVITE";
    const bool proxy = c.status == 407;
    const std::string password = c.wrong_password ? "Secret" : "secret";
    const auto account = auth::password_credentials(1, "alice", as_bytes(std::string_view(password)));

    Harness h;
    const std::uint16_t port = free_port();
    Sipp sipp(c.name, Sipp::Options(scenario(c), port, c.protocol));
    const SocketAddress peer(IpAddress::v4(127, 0, 0, 1), port);
    TransportId transport = Harness::kUdp;
    if (c.protocol == Protocol::Tcp) {
        const auto tcp = h.connect_tcp(peer);
        ASSERT_TRUE(tcp) << "no TCP connection to sipp: " << sipp.errors();
        transport = *tcp;
    } else {
        h.run(300);  // let sipp bind
    }
    auto spec = request_to(c.method, "alice", peer, h.local, transport, c.protocol == Protocol::Tcp ? "tcp" : "");
    if (std::string_view(c.method) == "MESSAGE") {
        spec = builder::request_with_body(std::move(spec), "text/plain", SharedBytes(as_bytes(std::string_view("hi"))));
    }
    const auto sent = invite ? h.ep().send_invite(spec, h.now()) : h.ep().send_request(spec, h.now());
    ASSERT_TRUE(sent) << sent.error().message();
    h.flush();
    ASSERT_FALSE(h.sent.empty());
    const TransactionId first{invite ? TransactionId::Kind::InviteClient : TransactionId::Kind::NonInviteClient, *sent};
    const std::string call_id = header_of(h.sent.back().text, "Call-ID");

    // Waits for the challenge of `challenged` and answers it; the answer's transaction.
    auto answer = [&](const TransactionId& challenged) -> std::optional<TransactionId> {
        const auto seen_before = h.seen.size();
        const auto challenged_now = [&]() -> const event::Challenged* {
            for (std::size_t i = seen_before; i < h.seen.size(); ++i) {
                const auto* e = std::get_if<event::Challenged>(&h.seen[i]);
                if (e && e->transaction == challenged) return e;
            }
            return nullptr;
        };
        h.run(4000, [&] { return challenged_now() != nullptr; });
        const auto* e = challenged_now();
        EXPECT_NE(e, nullptr) << "no challenge: " << sipp.errors();
        if (!e) return std::nullopt;
        EXPECT_EQ(*e->realm, kRealm);
        EXPECT_EQ(e->proxy, proxy);
        EXPECT_EQ(e->stale, challenged != first);
        auto resent = h.ep().resend_with_credentials(challenged, account, h.now());
        EXPECT_TRUE(resent) << resent.error().message();
        if (!resent) return std::nullopt;
        EXPECT_EQ(resent->kind, challenged.kind);
        return *resent;
    };
    // Waits for the final status of a transaction.
    auto final_status = [&](const TransactionId& t) -> std::optional<std::uint16_t> {
        std::optional<std::uint16_t> status;
        h.run(4000, [&] {
            for (const auto& e : h.seen) {
                const auto* r = std::get_if<event::Response>(&e);
                if (r && r->transaction == t.slot && r->status >= 200) {
                    status = r->status;
                } else if (const auto* f = std::get_if<event::Failed>(&e); f && f->invite == t.slot && f->status) {
                    status = *f->status;
                }
            }
            return status.has_value();
        });
        return status;
    };
    const std::string credentials_header = proxy ? "Proxy-Authorization" : "Authorization";

    const auto second = answer(first);
    ASSERT_TRUE(second);
    std::optional<TransactionId> third;
    if (invite && !c.rechallenge_stale) {
        // The same nonce again, not stale: our answer was refused, and the endpoint gives up.
        const auto status = final_status(*second);
        ASSERT_TRUE(status) << sipp.errors();
        EXPECT_EQ(*status, 407);
        h.run(200);
        EXPECT_EQ(h.all<event::Challenged>().size(), 1u);
        EXPECT_FALSE(h.ep().pending_summary(*second));
        EXPECT_EQ(sipp.wait(5000), 0) << sipp.errors();
        const auto received = logged_credentials(sipp.actions());
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(param_of(received[0], "response"), expected_response(received[0], c.method, "secret"));
        return;
    }
    if (invite) {
        third = answer(*second);  // challenged again with the same nonce, stale
        ASSERT_TRUE(third);
    } else {
        const auto status = final_status(*second);
        ASSERT_TRUE(status) << sipp.errors();
        if (c.wrong_password) {
            EXPECT_EQ(*status, 403) << "sipp took a wrong answer";
            EXPECT_NE(sipp.wait(5000), 0);
            return;
        }
        ASSERT_EQ(*status, 200) << sipp.errors();
        // The next request of the same registration or conversation: preemptive credentials.
        spec = builder::request_with_call_id(std::move(spec), builder::shared_text(call_id));
        spec.cseq = 5;
        const auto again = h.ep().send_request_with_credentials(spec, account, h.now());
        ASSERT_TRUE(again) << again.error().message();
        third = TransactionId{TransactionId::Kind::NonInviteClient, *again};
    }
    const auto status = final_status(*third);
    ASSERT_TRUE(status) << sipp.errors();
    EXPECT_EQ(*status, invite ? 603 : 200) << sipp.errors();
    h.run(300, [&] { return sipp.exit_code().has_value(); });  // the last ACK

    // What went out: two answers, the second with the same nonce and the next count. A loaded
    // machine can make the endpoint resend a request before sipp answers; a resend is the
    // same bytes again and counts once.
    std::vector<std::string> ours;
    std::vector<std::string_view> distinct;
    for (const Sent* s : h.sent_of(std::string(c.method) + " ")) {
        if (std::find(distinct.begin(), distinct.end(), std::string_view(s->text)) != distinct.end()) continue;
        distinct.push_back(s->text);
        const std::string line = header_of(s->text, credentials_header);
        if (!line.empty()) ours.push_back(line);
        EXPECT_EQ(header_of(s->text, proxy ? "Authorization" : "Proxy-Authorization"), "");
    }
    ASSERT_EQ(ours.size(), 2u);
    EXPECT_EQ(param_of(ours[1], "nonce"), param_of(ours[0], "nonce"));
    EXPECT_EQ(param_of(ours[0], "opaque"), "op");
    EXPECT_EQ(param_of(ours[0], "qop"), c.qop_answered ? "auth" : "");
    if (c.qop_answered) {
        EXPECT_EQ(param_of(ours[0], "nc"), "00000001");
        EXPECT_EQ(param_of(ours[1], "nc"), "00000002");
        EXPECT_FALSE(param_of(ours[1], "cnonce").empty());
    }

    // What sipp received, checked here from the raw values: verifyauth does not read Proxy-Authorization.
    const auto received = logged_credentials(sipp.actions());
    ASSERT_EQ(received.size(), 2u) << sipp.actions();
    for (std::size_t i = 0; i < received.size(); ++i) {
        SCOPED_TRACE(received[i]);
        EXPECT_EQ(received[i], ours[i]);
        EXPECT_EQ(param_of(received[i], "username"), "alice");
        EXPECT_EQ(param_of(received[i], "realm"), kRealm);
        EXPECT_EQ(param_of(received[i], "uri"), spec.request_uri.text());
        const bool matches = param_of(received[i], "response") == expected_response(received[i], c.method, "secret");
        EXPECT_EQ(matches, !c.wrong_password);
    }
    EXPECT_EQ(sipp.wait(5000), 0) << sipp.errors();
}

INSTANTIATE_TEST_SUITE_P(
    Sipp, SippChallenge,
    ::testing::Values(Case{"udp_register_401_auth", Protocol::Udp, "REGISTER", 401, ", qop=\"auth\"", true},
                      Case{"udp_register_401_auth_int_only", Protocol::Udp, "REGISTER", 401, ", qop=\"auth-int\"",
                           false},
                      Case{"udp_register_401_no_qop", Protocol::Udp, "REGISTER", 401, "", false},
                      Case{"udp_message_401_auth_and_auth_int", Protocol::Udp, "MESSAGE", 401,
                           ", qop=\"auth,auth-int\"", true},
                      Case{"tcp_register_401_auth", Protocol::Tcp, "REGISTER", 401, ", qop=\"auth\"", true},
                      Case{"tcp_message_401_no_qop", Protocol::Tcp, "MESSAGE", 401, "", false},
                      Case{"udp_register_401_wrong_password", Protocol::Udp, "REGISTER", 401, ", qop=\"auth\"", true,
                           true},
                      Case{"udp_invite_407_auth", Protocol::Udp, "INVITE", 407, ", qop=\"auth\"", true},
                      Case{"tcp_invite_407_auth", Protocol::Tcp, "INVITE", 407, ", qop=\"auth\"", true},
                      Case{"udp_invite_407_no_qop", Protocol::Udp, "INVITE", 407, "", false},
                      Case{"udp_invite_407_wrong_password", Protocol::Udp, "INVITE", 407, ", qop=\"auth\"", true,
                           true},
                      Case{"udp_invite_407_same_nonce_refused", Protocol::Udp, "INVITE", 407, ", qop=\"auth\"", true,
                           false, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenvo::endpoint
