// A call forked by kamailio to two baresip phones registered for one address of
// record, this end's media socket holding a TURN relay of coturn's (over UDP,
// long-term credentials) that the call's ICE agents are lent. Checked: the
// relayed candidate in the offer; both branches' early answers, each on a call
// of its own; the branch that answers kept and the other one cancelled by
// kamailio, its call here ended as lost; the RFC 4568 section 7.3 re-offer that
// gives the kept branch an SDES key the other phone never saw, answered; the
// kept call's audio both ways over the relay (the permission and channel coturn
// was asked for, the tones each side decoded); and the relay back with the
// stack once the call is over, released with a Refresh of lifetime 0 when the
// socket is forgotten, whether the phones ran ICE or answered without it.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../tshark_fields.h"
#include "peers.h"
#include "relay_app.h"

namespace brenvo::test::fork_relay {
namespace {

// Whether kamailio (with its registrar), baresip (with the modules the phones
// load) and coturn are here; the reason when not.
std::string missing_peer() {
    if (!executable(BRENVO_KAMAILIO) ||
        ::access("/usr/lib/x86_64-linux-gnu/kamailio/modules/registrar.so", R_OK) != 0)
        return "kamailio with its registrar module is not installed";
    if (!executable(BRENVO_BARESIP)) return "baresip is not installed";
    for (const char* m : {"g711", "ausine", "aubridge", "cons", "ice", "srtp", "sndfile", "menu", "account"}) {
        if (::access((std::string("/usr/lib/baresip/modules/") + m + ".so").c_str(), R_OK) != 0)
            return std::string("baresip has no ") + m + " module";
    }
    if (!executable(BRENVO_TURNSERVER)) return "coturn's turnserver is not installed";
    if (sip::tshark_program().empty()) return "tshark is not installed";
    if (!host_address()) return "this host has no IPv4 address but loopback for the relay";
    return {};
}

// The frequency of a tone by its upward zero crossings; 0 with fewer than two.
double crossing_frequency(const std::vector<std::int16_t>& s, std::uint32_t rate) {
    std::size_t first = 0, last = 0, count = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (count == 0) first = i;
            last = i;
            ++count;
        }
    }
    return count < 2 ? 0.0 : double(count - 1) * rate / double(last - first);
}

// One TURN message or ChannelData frame between the media socket and coturn,
// as tshark reads it.
struct TurnFrame {
    bool outgoing = false;
    std::string type;      // stun.type, such as 0x0008; empty for ChannelData
    std::string channel;   // a ChannelData frame's channel number
    std::string lifetime;  // LIFETIME, when present
    std::string peer;      // the XOR-PEER-ADDRESS, "ip:port", when present
};

std::vector<TurnFrame> turn_frames(const std::vector<TurnDatagram>& log) {
    std::vector<pcap::Datagram> datagrams;
    for (const TurnDatagram& d : log) datagrams.push_back({3478, d.bytes});
    const tshark::Reading r = tshark::read(
        datagrams, {"stun.type", "stun.channel", "stun.att.lifetime", "stun.att.ipv4", "stun.att.port"});
    std::vector<TurnFrame> out;
    std::istringstream lines(r.fields);
    std::size_t i = 0;
    for (std::string line; std::getline(lines, line) && i < log.size(); ++i) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string v; std::getline(fields, v, '|');) f.push_back(v);
        f.resize(5);
        TurnFrame t{log[i].outgoing, f[0], f[1], f[2], {}};
        // XOR-MAPPED and XOR-RELAYED addresses come first in answers; a request's
        // only address is its peer's.
        if (!f[3].empty() && t.outgoing) t.peer = f[3] + ":" + f[4];
        out.push_back(std::move(t));
    }
    return out;
}

std::size_t count_frames(const std::vector<TurnFrame>& frames, bool outgoing, const std::string& type,
                         const std::string& peer = {}) {
    return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [&](const TurnFrame& f) {
        if (f.outgoing != outgoing) return false;
        if (type.empty()) return !f.channel.empty() && f.type.empty();
        return f.type == type && (peer.empty() || f.peer == peer);
    }));
}

std::string frames_text(const std::vector<TurnFrame>& frames) {
    std::string out;
    for (const TurnFrame& f : frames)
        out += std::string(f.outgoing ? "> " : "< ") + (f.type.empty() ? "data " + f.channel : f.type) +
               (f.lifetime.empty() ? "" : " lifetime " + f.lifetime) + (f.peer.empty() ? "" : " peer " + f.peer) + "\n";
    return out;
}

std::string header_of(const std::string& message, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(message, m, std::regex("\r\n" + name + ":[ \t]*([^\r\n]*)", std::regex::icase))) return {};
    return m[1].str();
}

// The a=crypto lines of a message's body.
std::vector<std::string> crypto_lines(const std::string& message) {
    std::vector<std::string> out;
    const std::regex line("a=crypto:[^\r\n]*");
    for (auto it = std::sregex_iterator(message.begin(), message.end(), line); it != std::sregex_iterator(); ++it)
        out.push_back(it->str());
    return out;
}

// The addresses of a description's candidates, "ip:port".
std::set<std::string> candidate_addresses(const std::string& sdp) {
    std::set<std::string> out;
    const std::regex line("a=candidate:\\S+ \\d+ \\S+ \\d+ (\\S+) (\\d+) typ");
    for (auto it = std::sregex_iterator(sdp.begin(), sdp.end(), line); it != std::sregex_iterator(); ++it)
        out.insert((*it)[1].str() + ":" + (*it)[2].str());
    return out;
}

// coturn, kamailio, two baresip phones registered as bob@example.com (the first
// answering as `first_mode` says, the second as `second_mode`), and this end with
// a relay allocated for its media socket, calling bob.
struct ForkedCall {
    HostRelay turn{BRENVO_TURNSERVER, host_address().value_or(IpAddress::v4(127, 0, 0, 1))};
    ForkingProxy proxy{BRENVO_KAMAILIO};
    std::unique_ptr<Baresip> first, second;
    std::unique_ptr<RelayApp> app;
    BrenvoHandle placed = BRENVO_HANDLE_NONE;
    std::string first_invite;

    ::testing::AssertionResult place(const std::string& first_mode, const std::string& second_mode, bool ice = true) {
        if (!turn.ready()) return ::testing::AssertionFailure() << "turnserver did not come up; log in " << turn.log_path();
        if (!proxy.ready()) return ::testing::AssertionFailure() << proxy.log();
        first = std::make_unique<Baresip>(BRENVO_BARESIP, PhoneSettings{"first", first_mode, 700, 24100, ice},
                                          proxy.address());
        second = std::make_unique<Baresip>(BRENVO_BARESIP, PhoneSettings{"second", second_mode, 1500, 24300, ice},
                                           proxy.address());
        for (Baresip* b : {first.get(), second.get()}) {
            if (!wait_for(10000, [&] { return b->log().find("200 OK") != std::string::npos; }))
                return ::testing::AssertionFailure() << b->settings().name << " did not register:\n"
                                                     << b->log() << proxy.log();
        }
        app = std::make_unique<RelayApp>(turn.address(), coturn::kUser, coturn::kPassword);
        if (app->stack == BRENVO_HANDLE_NONE || !app->map_media()) return ::testing::AssertionFailure() << last_error();
        if (!app->run_until(5000, [&] { return !app->seen_of(BRENVO_EVENT_KIND_NAT_RELAY).empty(); }))
            return ::testing::AssertionFailure() << "no relay outcome";
        const Seen relay = *app->seen_of(BRENVO_EVENT_KIND_NAT_RELAY)[0];
        if (relay.value != BRENVO_NAT_RELAY_ALLOCATED) return ::testing::AssertionFailure() << read_file(turn.log_path());
        const BrenvoHandle account = app->add_account("sip:alice@example.com", proxy.address().to_string());
        placed = app->place(account, "sip:bob@example.com");
        if (placed == BRENVO_HANDLE_NONE || !app->run_until(2000, [&] { return !app->sent_of("INVITE ").empty(); }))
            return ::testing::AssertionFailure() << "the call was not placed: " << last_error();
        first_invite = app->sent_of("INVITE ")[0];
        return ::testing::AssertionSuccess();
    }

    // The phone a call's answer came from, by the RTP port it named.
    Baresip& phone_of(const std::string& sdp) {
        std::smatch m;
        std::regex_search(sdp, m, std::regex("m=audio (\\d+)"));
        const int port = m.empty() ? 0 : std::atoi(m[1].str().c_str());
        return port >= first->settings().rtp_first && port < first->settings().rtp_first + 100 ? *first : *second;
    }
};

// The kept call's audio over the relay: the permission and channel coturn was
// asked for toward the phone, ChannelData both ways, and the phone's tone as
// this end decoded it.
void check_relayed_audio(ForkedCall& f, const std::string& answer) {
    RelayApp& app = *f.app;
    Baresip& phone = f.phone_of(answer);
    std::smatch c, m;
    ASSERT_TRUE(std::regex_search(answer, c, std::regex("c=IN IP4 ([0-9.]+)"))) << answer;
    ASSERT_TRUE(std::regex_search(answer, m, std::regex("m=audio (\\d+)"))) << answer;
    const std::string peer = c[1].str() + ":" + m[1].str();
    // The checks over the relay settle on a path (ICE's, not the answer's
    // address: the media socket reaches nothing but coturn); then 3 s of audio,
    // none of it trying to leave by another way.
    ASSERT_TRUE(app.run_until(10000, [&] {
        return !app.seen_of(BRENVO_EVENT_KIND_MEDIA_PATH_CHOSEN, app.talking).empty();
    })) << "no path chosen:\n" << frames_text(turn_frames(app.turn_log)) << phone.log();
    const std::size_t blocked = app.blocked;
    const std::size_t heard_before = app.heard.size();
    app.run(3000);
    EXPECT_EQ(app.blocked, blocked) << "media tried to bypass the relay";
    const std::vector<TurnFrame> frames = turn_frames(app.turn_log);
    const auto permissions = std::count_if(frames.begin(), frames.end(), [&](const TurnFrame& t) {
        return t.outgoing && t.type == "0x0008" && t.peer.rfind(c[1].str() + ":", 0) == 0;
    });
    EXPECT_GE(permissions, 1) << "no CreatePermission for the phone at " << peer << ":\n" << frames_text(frames);
    EXPECT_GE(count_frames(frames, false, "0x0108"), 1u) << frames_text(frames);
    EXPECT_GE(count_frames(frames, true, "0x0009", peer), 1u) << "no ChannelBind for " << peer << ":\n"
                                                               << frames_text(frames);
    EXPECT_GE(count_frames(frames, false, "0x0109"), 1u) << frames_text(frames);
    // 3 s of 20 ms packets each way; a second's worth is the floor.
    EXPECT_GE(count_frames(frames, true, {}), 50u) << frames_text(frames);
    EXPECT_GE(count_frames(frames, false, {}), 50u) << frames_text(frames);

    std::vector<std::int16_t> decoded;
    for (std::size_t i = heard_before / 160; i < app.heard_source.size(); ++i)
        if (app.heard_source[i] == 1)
            decoded.insert(decoded.end(), app.heard.begin() + 160 * i, app.heard.begin() + 160 * (i + 1));
    ASSERT_GE(decoded.size(), 8000u) << "under a second of the phone's audio decoded";
    const double hz = crossing_frequency(decoded, 8000);
    EXPECT_NEAR(hz, phone.settings().tone_hz, 20.0);
    // What was measured, in the test's XML report.
    ::testing::Test::RecordProperty("heard_hz", std::to_string(hz));
    ::testing::Test::RecordProperty("decoded_ms", static_cast<int>(decoded.size() / 8));
    ::testing::Test::RecordProperty("channel_data_out", static_cast<int>(count_frames(frames, true, {})));
    ::testing::Test::RecordProperty("channel_data_in", static_cast<int>(count_frames(frames, false, {})));
}

// After the fork settled on `kept` (whose phone answered with `answer`): the
// re-offer with a key of the kept branch's own and its answer, with `relayed`
// the audio over the relay, then the hang-up reaching that phone, and the relay
// the stack's again: forgetting the media socket releases its allocation.
void check_kept_call(ForkedCall& f, BrenvoHandle kept, const std::string& answer, bool relayed) {
    RelayApp& app = *f.app;
    Baresip& phone = f.phone_of(answer);
    // RFC 4568 7.3: the kept branch is re-offered a key the other phone never saw.
    const std::string call_id = header_of(f.first_invite, "Call-ID");
    const auto reoffers = [&] {
        std::vector<std::string> out;
        for (const std::string& m : app.sent)
            if ((m.rfind("INVITE ", 0) == 0 || m.rfind("UPDATE ", 0) == 0) && header_of(m, "Call-ID") == call_id &&
                header_of(m, "To").find("tag=") != std::string::npos)
                out.push_back(m);
        return out;
    };
    const auto sent_lines = [&] {
        std::string out;
        for (const std::string& m : app.sent) out += m.substr(0, m.find("\r\n")) + " | " + header_of(m, "CSeq") + "\n";
        return out;
    };
    ASSERT_TRUE(app.run_until(5000, [&] { return !reoffers().empty(); }))
        << "no re-offer after the fork settled; sent:\n" << sent_lines() << "the offer:\n" << f.first_invite;
    const std::string reoffer = reoffers()[0];
    ASSERT_FALSE(crypto_lines(f.first_invite).empty()) << f.first_invite;
    ASSERT_FALSE(crypto_lines(reoffer).empty()) << reoffer;
    EXPECT_NE(crypto_lines(reoffer)[0], crypto_lines(f.first_invite)[0]) << "the re-offer kept the forked offer's key";
    const std::string reoffer_cseq = header_of(reoffer, "CSeq");
    const auto reoffer_answered = [&] {
        for (const std::string& m : app.received)
            if (m.rfind("SIP/2.0 200", 0) == 0 && header_of(m, "CSeq") == reoffer_cseq) return true;
        return false;
    };
    ASSERT_TRUE(app.run_until(5000, reoffer_answered)) << phone.log();
    if (relayed) {
        check_relayed_audio(f, answer);
    } else {
        const std::vector<TurnFrame> frames = turn_frames(app.turn_log);
        EXPECT_EQ(count_frames(frames, true, "0x0008"), 0u) << "a permission for a call without ICE:\n"
                                                            << frames_text(frames);
    }

    // The end: BYE through kamailio, and what the phone decoded of this end's
    // square wave (1000 Hz) over the relay under the re-offer's key.
    ASSERT_EQ(brenvo_call_hangup(app.stack, kept, app.now_ms()), BRENVO_STATUS_OK) << last_error();
    ASSERT_TRUE(app.run_until(5000, [&] { return !app.seen_of(BRENVO_EVENT_KIND_CALL_ENDED, kept).empty(); }));
    EXPECT_TRUE(wait_for(3000, [&] { return phone.log().find("BYE sip:") != std::string::npos; })) << phone.log();
    if (relayed) {
        std::vector<std::int16_t> heard;
        EXPECT_TRUE(wait_for(3000, [&] { return (heard = phone.heard()).size() >= 8000; }))
            << "the phone recorded " << heard.size() << " samples";
        const double hz = crossing_frequency(heard, 8000);
        EXPECT_NEAR(hz, 1000.0, 20.0);
        ::testing::Test::RecordProperty("phone_heard_hz", std::to_string(hz));
        ::testing::Test::RecordProperty("phone_heard_ms", static_cast<int>(heard.size() / 8));
    }

    // The relay came back from the call: forgetting the socket releases it,
    // once, with a Refresh of lifetime 0 that coturn accepts.
    const auto refreshed = [&] {
        return std::any_of(app.turn_log.begin(), app.turn_log.end(), [](const TurnDatagram& d) {
            return !d.outgoing && d.bytes.size() >= 20 && d.bytes[0] == 0x01 && d.bytes[1] == 0x04;
        });
    };
    ASSERT_TRUE(app.unmap_media()) << last_error();
    EXPECT_TRUE(app.run_until(3000, refreshed)) << "no Refresh answered after the socket was forgotten:\n"
                                                << frames_text(turn_frames(app.turn_log));
    const std::vector<TurnFrame> frames = turn_frames(app.turn_log);
    const auto releases = std::count_if(frames.begin(), frames.end(), [](const TurnFrame& t) {
        return t.outgoing && t.type == "0x0004" && t.lifetime == "0";
    });
    EXPECT_EQ(releases, 1) << frames_text(frames);
}

// The two branches of the fork until it settles: both early answers, each on a
// call of its own (carrying ICE candidates when the phones run ICE), then the
// ringer told to answer, its call confirmed and the early phone's cancelled by
// kamailio, that call ended here as lost to the other.
struct Settled {
    BrenvoHandle at_ringer = BRENVO_HANDLE_NONE;
    BrenvoHandle at_early = BRENVO_HANDLE_NONE;
    std::string answer;
};

void settle(ForkedCall& f, bool ice, Settled& out) {
    RelayApp& app = *f.app;
    Baresip& early = *f.first;
    Baresip& ringer = *f.second;
    EXPECT_NE(f.first_invite.find("typ relay"), std::string::npos) << "the offer names no relayed candidate:\n"
                                                                   << f.first_invite;

    // Both branches' early answers, each on a call of its own. (The early phone
    // rings before its 183 as well: the ringer's 180 is the one on another call.)
    const auto progress = [&](std::uint32_t status, BrenvoHandle other_than = BRENVO_HANDLE_NONE) -> const Seen* {
        for (const Seen* s : app.seen_of(BRENVO_EVENT_KIND_CALL_PROGRESS))
            if (s->status_code == status && s->call != other_than) return s;
        return nullptr;
    };
    const auto ringing = [&]() -> const Seen* { return progress(183) ? progress(180, progress(183)->call) : nullptr; };
    ASSERT_TRUE(app.run_until(10000, [&] { return ringing() != nullptr; }))
        << early.log() << ringer.log() << f.proxy.log();
    const auto forked = app.seen_of(BRENVO_EVENT_KIND_CALL_FORKED);
    ASSERT_EQ(forked.size(), 1u);
    out.at_ringer = ringing()->call;
    out.at_early = progress(183)->call;
    EXPECT_EQ(std::set<BrenvoHandle>({forked[0]->call, forked[0]->other}),
              std::set<BrenvoHandle>({out.at_ringer, out.at_early}));
    const std::string early_sdp = progress(183)->message;
    EXPECT_EQ(candidate_addresses(early_sdp).empty(), !ice) << "the 183's ICE candidates:\n" << early_sdp;

    // The early branch while the other rings. (baresip 1.0.0 multiplexes RTCP
    // but leaves a=rtcp-mux out of a 183 it sends at once; this end's ICE, which
    // takes no RTCP port of its own, refuses that branch's media. Its 200 and
    // its re-offer answers carry the attribute.)
    app.run(1500);

    ringer.command("/accept");
    ASSERT_TRUE(app.run_until(10000, [&] {
        return !app.seen_of(BRENVO_EVENT_KIND_CALL_CONFIRMED, out.at_ringer).empty() &&
               !app.seen_of(BRENVO_EVENT_KIND_CALL_ENDED, out.at_early).empty();
    })) << ringer.log() << f.proxy.log();
    // This end's square wave goes to the kept call, and what it plays out is kept.
    app.talking = out.at_ringer;
    EXPECT_EQ(app.seen_of(BRENVO_EVENT_KIND_CALL_ENDED, out.at_early)[0]->end_reason, BRENVO_CALL_END_REASON_FORK_LOST);
    EXPECT_EQ(app.seen_of(BRENVO_EVENT_KIND_CALL_CONFIRMED).size(), 1u);
    // kamailio cancelled the early phone, saying the call was taken elsewhere.
    EXPECT_TRUE(wait_for(3000, [&] { return early.log().find("CANCEL sip:") != std::string::npos; })) << early.log();
    EXPECT_NE(early.log().find("Reason: SIP;cause=200;text=\"Call completed elsewhere\""), std::string::npos)
        << early.log();
    out.answer = app.seen_of(BRENVO_EVENT_KIND_CALL_CONFIRMED, out.at_ringer)[0]->message;
    EXPECT_EQ(&f.phone_of(out.answer), &ringer);
    EXPECT_EQ(candidate_addresses(out.answer).empty(), !ice) << "the answer's ICE candidates:\n" << out.answer;
    for (const Seen* failed : app.seen_of(BRENVO_EVENT_KIND_MEDIA_FAILED, out.at_ringer))
        ADD_FAILURE() << "the kept call's media failed: " << failed->reason;
}

// One phone answers 183 with early media at once and never answers; the other
// rings and answers when told: kamailio cancels the early one, and this end
// ends that branch's call as lost to the other. The kept call's audio goes over
// the relay both ways.
TEST(ForkRelay, RingingPhoneAnswersAndTheEarlyMediaBranchIsCancelled) {
    if (const std::string why = missing_peer(); !why.empty()) GTEST_SKIP() << why;
    ForkedCall f;
    ASSERT_TRUE(f.place("early", "manual"));
    Settled settled;
    ASSERT_NO_FATAL_FAILURE(settle(f, true, settled));
    check_kept_call(f, settled.at_ringer, settled.answer, true);
}

// The same fork to phones that run no ICE: both answer the ICE offer without
// it. The relay lent to the call's ICE agent serves nobody; it must still come
// back from the call, not lapse on coturn unreleased.
TEST(ForkRelay, PhonesWithoutIceAnswerPlainAndTheRelayStillComesBack) {
    if (const std::string why = missing_peer(); !why.empty()) GTEST_SKIP() << why;
    ForkedCall f;
    ASSERT_TRUE(f.place("early", "manual", false));
    Settled settled;
    ASSERT_NO_FATAL_FAILURE(settle(f, false, settled));
    check_kept_call(f, settled.at_ringer, settled.answer, false);
}

}  // namespace
}  // namespace brenvo::test::fork_relay
