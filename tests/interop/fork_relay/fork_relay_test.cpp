// A call forked by kamailio to two baresip phones registered for one address of
// record, this end's media socket holding a TURN relay of coturn's (over UDP,
// long-term credentials) that the call's ICE agents are lent. Checked: the
// relayed candidate in the offer; both branches' early answers, each on a call
// of its own; the branch that answers kept and the other one cancelled by
// kamailio, its call here ended as lost; and the RFC 4568 section 7.3 re-offer
// that gives the kept branch an SDES key the other phone never saw, answered.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "../nat/coturn.h"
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
    for (const char* m : {"g711", "ausine", "aubridge", "cons", "ice", "srtp", "menu", "account"}) {
        if (::access((std::string("/usr/lib/baresip/modules/") + m + ".so").c_str(), R_OK) != 0)
            return std::string("baresip has no ") + m + " module";
    }
    if (!executable(BRENVO_TURNSERVER)) return "coturn's turnserver is not installed";
    return {};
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
    coturn::Coturn turn{BRENVO_TURNSERVER, {}};
    ForkingProxy proxy{BRENVO_KAMAILIO};
    std::unique_ptr<Baresip> first, second;
    std::unique_ptr<RelayApp> app;
    BrenvoHandle placed = BRENVO_HANDLE_NONE;
    std::string first_invite;

    ::testing::AssertionResult place(const std::string& first_mode, const std::string& second_mode) {
        if (!turn.ready()) return ::testing::AssertionFailure() << "turnserver did not come up; log in " << turn.log();
        if (!proxy.ready()) return ::testing::AssertionFailure() << proxy.log();
        first = std::make_unique<Baresip>(BRENVO_BARESIP, PhoneSettings{"first", first_mode, 700, 24100}, proxy.address());
        second =
            std::make_unique<Baresip>(BRENVO_BARESIP, PhoneSettings{"second", second_mode, 1500, 24300}, proxy.address());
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
        if (relay.value != BRENVO_NAT_RELAY_ALLOCATED) return ::testing::AssertionFailure() << turn.log();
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

// After the fork settled on `kept` (whose phone answered with `answer`): the
// re-offer with a key of the kept branch's own and its answer, then the hang-up
// reaching that phone.
void check_kept_call(ForkedCall& f, BrenvoHandle kept, const std::string& answer) {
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

    // The end: BYE through kamailio, then the socket given up and its relay released.
    ASSERT_EQ(brenvo_call_hangup(app.stack, kept, app.now_ms()), BRENVO_STATUS_OK) << last_error();
    ASSERT_TRUE(app.run_until(5000, [&] { return !app.seen_of(BRENVO_EVENT_KIND_CALL_ENDED, kept).empty(); }));
    EXPECT_TRUE(wait_for(3000, [&] { return phone.log().find("BYE sip:") != std::string::npos; })) << phone.log();
}

// One phone answers 183 with early media at once and never answers; the other
// rings and answers when told: kamailio cancels the early one, and this end
// ends that branch's call as lost to the other.
TEST(ForkRelay, RingingPhoneAnswersAndTheEarlyMediaBranchIsCancelled) {
    if (const std::string why = missing_peer(); !why.empty()) GTEST_SKIP() << why;
    ForkedCall f;
    ASSERT_TRUE(f.place("early", "manual"));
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
    const BrenvoHandle at_ringer = ringing()->call;
    const BrenvoHandle at_early = progress(183)->call;
    EXPECT_EQ(std::set<BrenvoHandle>({forked[0]->call, forked[0]->other}), std::set<BrenvoHandle>({at_ringer, at_early}));
    const std::string early_sdp = progress(183)->message;
    ASSERT_FALSE(candidate_addresses(early_sdp).empty()) << "the 183 carries no ICE candidates:\n" << early_sdp;

    // The early branch checks its phone over the relay while the other rings.
    app.run(1500);

    ringer.command("/accept");
    ASSERT_TRUE(app.run_until(10000, [&] {
        return !app.seen_of(BRENVO_EVENT_KIND_CALL_CONFIRMED, at_ringer).empty() &&
               !app.seen_of(BRENVO_EVENT_KIND_CALL_ENDED, at_early).empty();
    })) << ringer.log() << f.proxy.log();
    EXPECT_EQ(app.seen_of(BRENVO_EVENT_KIND_CALL_ENDED, at_early)[0]->end_reason, BRENVO_CALL_END_REASON_FORK_LOST);
    EXPECT_EQ(app.seen_of(BRENVO_EVENT_KIND_CALL_CONFIRMED).size(), 1u);
    // kamailio cancelled the early phone, saying the call was taken elsewhere.
    EXPECT_TRUE(wait_for(3000, [&] { return early.log().find("CANCEL sip:") != std::string::npos; })) << early.log();
    EXPECT_NE(early.log().find("Reason: SIP;cause=200;text=\"Call completed elsewhere\""), std::string::npos)
        << early.log();
    const std::string answer = app.seen_of(BRENVO_EVENT_KIND_CALL_CONFIRMED, at_ringer)[0]->message;
    EXPECT_EQ(&f.phone_of(answer), &ringer);
    check_kept_call(f, at_ringer, answer);
}

}  // namespace
}  // namespace brenvo::test::fork_relay
