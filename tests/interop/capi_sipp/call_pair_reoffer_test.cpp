// Two applications over brenvo.h, each with a stack of its own, call each
// other over one TCP connection and re-offer mid-call while their media runs:
// - with ICE at both ends, the caller restarts ICE (RFC 8445 section 9,
//   RFC 8839 section 4.4.1.1.1): both ends take new credentials, the checks run
//   again under them and succeed, and the tone each end sends keeps reaching the
//   other. ICE takes no loopback host, so each media socket is presented as a
//   benchmarking address (RFC 2544) that the applications map to loopback;
// - with DTLS-SRTP, the caller re-offers with its fingerprint and setup kept
//   (RFC 5763 section 5): no new handshake, and the audio runs on without a gap;
//   with the fingerprint changed on the path, the callee answers 488 and the
//   call keeps its audio.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "sipp_peer.h"

namespace brenvo::test::capi_sipp {
namespace {

using sip::header_of;

// A STUN message's type, transaction id and USERNAME, read from a datagram (none for one that is not STUN).
struct StunSeen {
    std::uint16_t type = 0;
    std::string transaction;
    std::string username;
};

std::optional<StunSeen> stun_of(const std::vector<std::uint8_t>& d) {
    if (d.size() < 20 || (d[0] & 0xC0) != 0 || d[4] != 0x21 || d[5] != 0x12 || d[6] != 0xA4 || d[7] != 0x42) {
        return std::nullopt;
    }
    StunSeen s;
    s.type = static_cast<std::uint16_t>(d[0] << 8 | d[1]);
    s.transaction.assign(d.begin() + 8, d.begin() + 20);
    for (std::size_t at = 20; at + 4 <= d.size();) {
        const std::size_t type = static_cast<std::size_t>(d[at] << 8 | d[at + 1]);
        const std::size_t len = static_cast<std::size_t>(d[at + 2] << 8 | d[at + 3]);
        if (at + 4 + len > d.size()) break;
        if (type == 0x0006) s.username.assign(d.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                              d.begin() + static_cast<std::ptrdiff_t>(at + 4 + len));
        at += 4 + ((len + 3) & ~std::size_t{3});
    }
    return s;
}

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;

// The Binding requests an application sent from `from` on, and which of them were answered with a success.
struct Checks {
    std::vector<std::string> usernames;           // of every request, in order
    std::vector<std::string> answered_usernames;  // of those a success answered
};

Checks checks_of(const App& app, std::size_t from) {
    Checks c;
    std::map<std::string, std::string> asked;  // transaction id to USERNAME
    for (std::size_t i = from; i < app.media_log.size(); ++i) {
        const auto stun = stun_of(app.media_log[i].bytes);
        if (!stun) continue;
        if (app.media_log[i].outgoing && stun->type == kBindingRequest) {
            c.usernames.push_back(stun->username);
            asked[stun->transaction] = stun->username;
        } else if (!app.media_log[i].outgoing && stun->type == kBindingSuccess) {
            const auto found = asked.find(stun->transaction);
            if (found != asked.end()) c.answered_usernames.push_back(found->second);
        }
    }
    return c;
}

std::string sdp_value(const std::string& message, const std::string& name) {
    const std::size_t at = message.find("\r\na=" + name + ":");
    if (at == std::string::npos) return "";
    const std::size_t start = at + name.size() + 5;
    return message.substr(start, message.find("\r\n", start) - start);
}

// The message `app` sent whose first line starts with `start` and whose CSeq is `cseq`.
std::string sent_with(const App& app, const std::string& start, const std::string& cseq) {
    for (const std::string& m : app.sent) {
        if (m.rfind(start, 0) == 0 && header_of(m, "CSeq") == cseq) return m;
    }
    return "";
}

// What an application played of the far end's audio, a 20 ms frame on time as a device takes it.
struct Playout {
    std::uint64_t next_ms = 0;
    int frames = 0;
    int decoded_loud = 0;  // decoded, with the tone's power (not silence or concealment)
    int quiet_run = 0;     // frames since the last loud one
    int longest_quiet = 0;
    void run(App& app) {
        if (next_ms == 0) next_ms = app.now_ms();
        while (app.media_handle != BRENVO_HANDLE_NONE && app.now_ms() >= next_ms) {
            std::int16_t samples[960];
            std::uint64_t frame = 0;
            std::uint32_t source = 0;
            if (brenvo_media_playback(app.media_handle, samples, std::size(samples), &frame, &source) !=
                BRENVO_STATUS_OK) {
                return;
            }
            double power = 0;
            for (std::size_t i = 0; i < frame && i < std::size(samples); ++i) power += double(samples[i]) * samples[i];
            const double rms = frame > 0 ? std::sqrt(power / static_cast<double>(frame)) : 0.0;
            ++frames;
            // The applications send a ±6000 square wave; G.711 keeps its power within a few percent.
            if (source == 1 && rms > 5000) {
                ++decoded_loud;
                quiet_run = 0;
            } else {
                longest_quiet = std::max(longest_quiet, ++quiet_run);
            }
            next_ms += 20;
        }
    }
};

// The two applications and their call, placed and answered with `options` over one TCP connection.
struct CallPair {
    explicit CallPair(const App::CallOptions& options, bool aliased) : callee(41), caller(42) {
        if (aliased) {
            callee.media_alias = App::MediaAlias{IpAddress::v4(198, 18, 0, 1), IpAddress::v4(198, 18, 0, 2)};
            caller.media_alias = App::MediaAlias{IpAddress::v4(198, 18, 0, 2), IpAddress::v4(198, 18, 0, 1)};
        }
        callee.on_seen = [options](App& a, const Seen& s) {
            if (s.kind == BRENVO_EVENT_KIND_INCOMING_CALL) a.answer(s.call, options);
        };
        const SocketAddress listening = callee.listen();
        const auto transport = caller.connect(listening);
        EXPECT_TRUE(transport) << "no connection to the callee";
        if (!transport) return;
        const std::string local = caller.connections.at(*transport).socket.local().to_string();
        const BrenvoHandle account = caller.add_account("sip:bob@127.0.0.1", "sip:bob@" + local + ";transport=tcp",
                                                        listening.to_string(), *transport);
        call = caller.place(account, "sip:alice@" + listening.to_string() + ";transport=tcp", std::string(), options);
        caller.media_call = call;
    }

    // Runs both applications and their playout, until `done` or `limit_ms` of wall time.
    void run(int limit_ms, const std::function<bool()>& done = [] { return false; }) {
        const std::uint64_t until = caller.now_ms() + static_cast<std::uint64_t>(limit_ms);
        while (caller.now_ms() < until && !done()) {
            caller.turn(2);
            callee.turn(2);
            heard_by_caller.run(caller);
            heard_by_callee.run(callee);
        }
    }

    // Confirms the call and lets its media run 2 s, the tone reaching both ends.
    void start() {
        run(10000, [&] { return caller.saw(BRENVO_EVENT_KIND_CALL_CONFIRMED, call); });
        ASSERT_TRUE(caller.saw(BRENVO_EVENT_KIND_CALL_CONFIRMED, call));
        run(2000);
        EXPECT_GT(heard_by_caller.decoded_loud, 50) << "the caller heard no tone";
        EXPECT_GT(heard_by_callee.decoded_loud, 50) << "the callee heard no tone";
    }

    // The caller's re-INVITE (CSeq 2) and the callee's final answer to it, once it has one (or after 5 s).
    std::pair<std::string, std::string> reoffer_and_answer() {
        const auto final_answer = [&] {
            for (const std::string& m : callee.sent) {
                if (m.rfind("SIP/2.0 ", 0) == 0 && m.rfind("SIP/2.0 1", 0) != 0 && header_of(m, "CSeq") == "2 INVITE") {
                    return m;
                }
            }
            return std::string();
        };
        run(5000, [&] { return !final_answer().empty(); });
        return {sent_with(caller, "INVITE ", "2 INVITE"), final_answer()};
    }

    // The audio each end heard over the next `ms`: frames played, of them loud, and the longest quiet run.
    struct Heard {
        int frames = 0, loud = 0, longest_quiet = 0;
    };
    std::pair<Heard, Heard> listen_for(int ms) {
        const Playout caller_before = heard_by_caller, callee_before = heard_by_callee;
        heard_by_caller.longest_quiet = heard_by_callee.longest_quiet = 0;
        run(ms);
        const auto since = [](const Playout& now, const Playout& before) {
            return Heard{now.frames - before.frames, now.decoded_loud - before.decoded_loud, now.longest_quiet};
        };
        return {since(heard_by_caller, caller_before), since(heard_by_callee, callee_before)};
    }

    // Hangs up; both ends see the call end.
    void hang_up() {
        EXPECT_FALSE(caller.saw(BRENVO_EVENT_KIND_CALL_ENDED, call)) << "the re-offer ended the call";
        ASSERT_EQ(brenvo_call_hangup(caller.stack, call, caller.now_ms()), BRENVO_STATUS_OK) << capi_app::last_error();
        run(5000, [&] { return caller.saw(BRENVO_EVENT_KIND_CALL_ENDED, call) && callee.saw(BRENVO_EVENT_KIND_CALL_ENDED); });
        EXPECT_TRUE(caller.saw(BRENVO_EVENT_KIND_CALL_ENDED, call));
        EXPECT_TRUE(callee.saw(BRENVO_EVENT_KIND_CALL_ENDED));
    }

    App callee;
    App caller;
    BrenvoHandle call = BRENVO_HANDLE_NONE;
    Playout heard_by_caller, heard_by_callee;
};

TEST(CallPairIce, RestartRunsChecksUnderNewCredentialsAndTheToneKeepsFlowingBothWays) {
    CallPair pair({BRENVO_SRTP_NOT_OFFERED, BRENVO_ICE_OFFERED, "PCMU"}, true);
    App& caller = pair.caller;
    App& callee = pair.callee;
    const BrenvoHandle call = pair.call;
    ASSERT_NO_FATAL_FAILURE(pair.start());
    const std::string offer = sent_with(caller, "INVITE ", "1 INVITE");
    const std::string answer = sent_with(callee, "SIP/2.0 200", "1 INVITE");
    ASSERT_FALSE(offer.empty() || answer.empty());
    const std::size_t caller_split = caller.media_log.size();
    const std::size_t callee_split = callee.media_log.size();
    ASSERT_EQ(brenvo_call_restart_ice(caller.stack, call, caller.now_ms()), BRENVO_STATUS_OK)
        << capi_app::last_error();
    const auto [reoffer, reanswer] = pair.reoffer_and_answer();
    ASSERT_FALSE(reoffer.empty()) << "no re-INVITE for the restart";
    ASSERT_EQ(reanswer.rfind("SIP/2.0 200", 0), 0U) << "the restart was not accepted: " << reanswer;

    // New credentials at both ends.
    const std::string caller_old = sdp_value(offer, "ice-ufrag"), callee_old = sdp_value(answer, "ice-ufrag");
    const std::string caller_new = sdp_value(reoffer, "ice-ufrag"), callee_new = sdp_value(reanswer, "ice-ufrag");
    ASSERT_FALSE(caller_old.empty() || callee_old.empty() || caller_new.empty() || callee_new.empty());
    EXPECT_NE(caller_new, caller_old);
    EXPECT_NE(callee_new, callee_old);
    EXPECT_NE(sdp_value(reoffer, "ice-pwd"), sdp_value(offer, "ice-pwd"));
    EXPECT_NE(sdp_value(reanswer, "ice-pwd"), sdp_value(answer, "ice-pwd"));

    // The audio from half a second after the restart's answer, for 3 s.
    pair.run(500);
    const auto [caller_heard, callee_heard] = pair.listen_for(3000);
    EXPECT_GE(caller_heard.frames, 140);
    EXPECT_GE(callee_heard.frames, 140);
    EXPECT_GE(caller_heard.loud, caller_heard.frames * 95 / 100) << "the caller stopped hearing the callee's tone";
    EXPECT_GE(callee_heard.loud, callee_heard.frames * 95 / 100) << "the callee stopped hearing the caller's tone";

    // RFC 8445 section 7.2.2: a check's USERNAME is the far end's ufrag, a colon, the sender's own. After the
    // restart both ends check under the new pair, and the far end answers those checks.
    const Checks from_caller = checks_of(caller, caller_split);
    const Checks from_callee = checks_of(callee, callee_split);
    const std::string caller_checks = callee_new + ":" + caller_new;
    const std::string callee_checks = caller_new + ":" + callee_new;
    ASSERT_FALSE(from_caller.usernames.empty()) << "the caller ran no checks after the restart";
    ASSERT_FALSE(from_callee.usernames.empty()) << "the callee ran no checks after the restart";
    EXPECT_EQ(from_caller.usernames.back(), caller_checks) << ::testing::PrintToString(from_caller.usernames);
    EXPECT_EQ(from_callee.usernames.back(), callee_checks) << ::testing::PrintToString(from_callee.usernames);
    const auto answered = [](const Checks& c, const std::string& username) {
        return std::count(c.answered_usernames.begin(), c.answered_usernames.end(), username);
    };
    EXPECT_GE(answered(from_caller, caller_checks), 1) << ::testing::PrintToString(from_caller.answered_usernames);
    EXPECT_GE(answered(from_callee, callee_checks), 1) << ::testing::PrintToString(from_callee.answered_usernames);
    EXPECT_FALSE(caller.saw(BRENVO_EVENT_KIND_MEDIA_FAILED)) << "media failed at the caller";
    EXPECT_FALSE(callee.saw(BRENVO_EVENT_KIND_MEDIA_FAILED)) << "media failed at the callee";
    pair.hang_up();
}

// DTLS records a datagram carries that start or change an association: handshake (22) or change cipher spec (20).
bool dtls_handshake(const std::vector<std::uint8_t>& d) {
    return d.size() >= 13 && (d[0] == 22 || d[0] == 20) && d[1] == 0xFE;
}

std::size_t handshakes_since(const App& app, std::size_t from) {
    std::size_t n = 0;
    for (std::size_t i = from; i < app.media_log.size(); ++i) n += dtls_handshake(app.media_log[i].bytes) ? 1 : 0;
    return n;
}

// The first "a=fingerprint:" line's last hex digit changed, as a far end with another certificate would offer it
// (same length, so Content-Length stands).
void change_fingerprint(std::string& message) {
    if (message.rfind("INVITE ", 0) != 0 || header_of(message, "CSeq") != "2 INVITE") return;
    const std::size_t at = message.find("\r\na=fingerprint:");
    if (at == std::string::npos) return;
    const std::size_t end = message.find("\r\n", at + 2);
    char& digit = message[end - 1];
    digit = digit == '0' ? '1' : '0';
}

struct DtlsReofferRow {
    const char* name;
    bool fingerprint_changed;
    const char* status;  // the callee's answer to the re-offer
    friend void PrintTo(const DtlsReofferRow& r, std::ostream* os) { *os << r.name; }
};

class CallPairDtls : public ::testing::TestWithParam<DtlsReofferRow> {};

TEST_P(CallPairDtls, ReofferWhileDtlsMediaRunsKeepsTheAssociationAndTheAudio) {
    const DtlsReofferRow& row = GetParam();
    CallPair pair({BRENVO_SRTP_DTLS_OFFERED, BRENVO_ICE_OFF, "PCMU,PCMA"}, false);
    ASSERT_NO_FATAL_FAILURE(pair.start());
    brenvo_media_info_t info{};
    info.size = sizeof info;
    ASSERT_EQ(brenvo_media_info(pair.caller.media_handle, &info), BRENVO_STATUS_OK) << capi_app::last_error();
    EXPECT_EQ(info.secured, 1U);
    ASSERT_GE(handshakes_since(pair.caller, 0), 1U) << "no DTLS handshake at the call's start";
    const std::string offer = sent_with(pair.caller, "INVITE ", "1 INVITE");
    if (row.fingerprint_changed) pair.caller.rewrite_stream_out = change_fingerprint;
    const std::size_t caller_split = pair.caller.media_log.size();
    const std::size_t callee_split = pair.callee.media_log.size();

    // A new offer of the codec the call runs: nothing about the keying changes.
    const std::string codecs = "PCMU";
    ASSERT_EQ(brenvo_call_change_codecs(pair.caller.stack, pair.call, codecs.c_str(), codecs.size(),
                                        pair.caller.now_ms()),
              BRENVO_STATUS_OK)
        << capi_app::last_error();
    const std::uint64_t reoffered_ms = pair.caller.now_ms();
    const auto [reoffer, reanswer] = pair.reoffer_and_answer();
    ASSERT_FALSE(reoffer.empty()) << "no re-INVITE";
    ASSERT_FALSE(reanswer.empty()) << "the re-INVITE was not answered";
    EXPECT_EQ(reanswer.substr(8, 3), row.status) << reanswer;
    EXPECT_EQ(sdp_value(reoffer, "setup"), sdp_value(offer, "setup")) << reoffer;
    EXPECT_EQ(sdp_value(reoffer, "fingerprint") == sdp_value(offer, "fingerprint"), !row.fingerprint_changed)
        << reoffer;
    // The audio from the re-offer on, 3 s of it at each end, and no new association either way.
    const auto [caller_heard, callee_heard] = pair.listen_for(static_cast<int>(3000 - (pair.caller.now_ms() - reoffered_ms)));
    EXPECT_GE(caller_heard.frames, 100);
    EXPECT_GE(callee_heard.frames, 100);
    // The longest run of frames without the tone, around the re-offer: none on most runs, but up to 5 (100 ms)
    // on a machine at load 40, in both rows alike, the refused one (whose media nothing touches) too; a torn-down
    // association or a new handshake would be far longer.
    std::printf("[ figures  ] %s: frames without the tone, longest run: caller %d, callee %d\n", row.name,
                caller_heard.longest_quiet, callee_heard.longest_quiet);
    EXPECT_LE(caller_heard.longest_quiet, 8) << "the caller's audio stopped";
    EXPECT_LE(callee_heard.longest_quiet, 8) << "the callee's audio stopped";
    EXPECT_GE(caller_heard.loud, caller_heard.frames - 8);
    EXPECT_GE(callee_heard.loud, callee_heard.frames - 8);
    EXPECT_EQ(handshakes_since(pair.caller, caller_split), 0U) << "the caller started a new handshake";
    EXPECT_EQ(handshakes_since(pair.callee, callee_split), 0U) << "the callee started a new handshake";
    pair.hang_up();
}

const DtlsReofferRow kDtlsReoffers[] = {
    {"same_fingerprint", false, "200"},
    // RFC 5763 section 5: another certificate mid-call would need a new association; refused, the old one stays.
    {"changed_fingerprint", true, "488"},
};

INSTANTIATE_TEST_SUITE_P(Rows, CallPairDtls, ::testing::ValuesIn(kDtlsReoffers),
                         [](const ::testing::TestParamInfo<DtlsReofferRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenvo::test::capi_sipp
