// kamailio's sst module as a proxy that wants longer sessions (min_se 1800)
// than the caller asks for (90 s): it answers the INVITE 422 with its Min-SE,
// and the caller sends the INVITE once more asking for 1800 s with Min-SE
// 1800, which kamailio lets through to a callee that answers it. kamailio
// challenges each INVITE first, so the retry follows a resend with
// credentials and must take a CSeq past it.
//
// sst sends its 422 from the dialog module's creation callback, statelessly,
// and tm relays the same INVITE anyway (seen with kamailio 5.6.3; its script
// function sstCheckMin never reports an interval too small). So the callee is
// rung by the short INVITE as well; it refuses that one here, and the caller,
// whose first transaction the 422 already ended, takes no second call from it.

#include <map>
#include <set>

#include "core/message/typed.h"
#include "kamailio_peer.h"
#include "ua/call/answer.h"
#include "ua/call/place.h"
#include "ua/call/record.h"

namespace brenvo::test::ua_interop {
namespace {

const KamailioExtras kSessionTimerProxy{
    "loadmodule \"dialog.so\"\nloadmodule \"sst.so\"\n"
    "modparam(\"dialog\", \"timeout_avp\", \"$avp(dlg_timeout)\")\n"
    "modparam(\"sst\", \"timeout_avp\", \"$avp(dlg_timeout)\")\n"
    "modparam(\"sst\", \"sst_flag\", 6)\nmodparam(\"sst\", \"min_se\", 1800)\n"
    "modparam(\"sst\", \"reject_to_small\", 1)\n",
    "    setflag(6);\n    dlg_manage();\n"};

// Distinct INVITEs the agent sent (a retransmission has the same CSeq), in order.
std::vector<std::string> distinct_invites(const AgentHarness& h) {
    std::vector<std::string> out;
    std::set<std::string> cseqs;
    for (const Sent* s : h.sent_of("INVITE ")) {
        if (cseqs.insert(header_of(s->text, "CSeq")).second) out.push_back(s->text);
    }
    return out;
}

std::string asked_interval(AgentHarness& h, agent::CallHandle call) {
    const auto* record = call::find(h.agent(), call);
    if (record == nullptr || !record->invite) return {};
    const auto value = message::header_value(*record->invite, message::HeaderName::Tag::SessionExpires);
    return value ? std::string(*value) : std::string();
}

TEST(KamailioSst, TooShortASessionIsRetriedOnceAtTheProxysMinSe) {
    if (kamailio_program().empty()) GTEST_SKIP() << "kamailio with its registrar module is not installed";
    if (::access("/usr/lib/x86_64-linux-gnu/kamailio/modules/sst.so", R_OK) != 0)
        GTEST_SKIP() << "kamailio's sst module is not installed";
    Kamailio k(300, kSessionTimerProxy);
    ASSERT_TRUE(k.ready()) << k.log();
    Phone bob(k, "bob");
    ASSERT_TRUE(register_at(bob.h, bob.account)) << k.log();
    Phone alice(k, "alice");
    alice.h.agent().accounts.at(alice.account).timer_request = 90;
    std::vector<AgentHarness*> both = {&alice.h, &bob.h};

    agent::PlaceRequest r;
    r.target = *uri::parse_owned("sip:bob@example.com");
    r.offer = description_bytes(30000);
    auto placed = call::place(alice.h.agent(), alice.account, r, alice.h.now());
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    std::optional<agent::CallHandle> answered;
    std::vector<std::string> refused;
    ASSERT_TRUE(run_all(both, 8000, [&] {
        bob.take_new_calls([&](agent::CallHandle c) {
            const std::string asked = asked_interval(bob.h, c);
            if (asked == "1800") {
                answered = c;
                EXPECT_TRUE(call::answer(bob.h.agent(), c, description_bytes(31000), bob.h.now()));
            } else {
                refused.push_back(asked);
                EXPECT_TRUE(call::reject(bob.h.agent(), c, 486, bob.h.now()));
            }
        });
        return count_of<agent::ev::CallConfirmed>(alice.h) > 0 && answered &&
               call::state(bob.h.agent(), *answered) == static_cast<std::uint8_t>(agent::CallState::Confirmed);
    })) << transcript(alice.h) << transcript(bob.h) << k.log();
    // Let the refused INVITE's 486 reach the caller through kamailio.
    run_all(both, 500, [] { return false; });

    std::size_t too_small = 0;
    for (const auto* m : alice.h.received_of("SIP/2.0 422")) {
        if (header_of(m->text, "CSeq").find("INVITE") == std::string::npos) continue;
        ++too_small;
        EXPECT_EQ(header_of(m->text, "Min-SE"), "1800");
    }
    EXPECT_EQ(too_small, 1U) << transcript(alice.h);

    // Every INVITE before the 422 asked for 90 s, every one after it for
    // 1800 s with Min-SE 1800: one retry, on the same call and Call-ID.
    const auto invites = distinct_invites(alice.h);
    ASSERT_GE(invites.size(), 2U) << transcript(alice.h);
    std::size_t raised = 0;
    for (const std::string& invite : invites) {
        EXPECT_EQ(header_of(invite, "Call-ID"), header_of(invites.front(), "Call-ID"));
        if (header_of(invite, "Session-Expires") == "1800") {
            ++raised;
            EXPECT_EQ(header_of(invite, "Min-SE"), "1800");
        } else {
            EXPECT_EQ(raised, 0U) << "a short INVITE after the raised one:\n" << invite;
            EXPECT_EQ(header_of(invite, "Session-Expires"), "90");
            EXPECT_EQ(header_of(invite, "Min-SE"), "");
        }
    }
    EXPECT_GE(raised, 1U);
    // Each new INVITE of the call has a number of its own (retransmissions aside):
    // the retry after the 422 goes past the one the credentials were resent with.
    std::map<std::string, std::set<std::string>> branches;
    for (const Sent* s : alice.h.sent_of("INVITE ")) branches[header_of(s->text, "CSeq")].insert(header_of(s->text, "Via"));
    for (const auto& [cseq, vias] : branches) EXPECT_EQ(vias.size(), 1U) << cseq << " went out on new branches";
    EXPECT_EQ(header_of(invites.back(), "Session-Expires"), "1800");
    EXPECT_NE(header_of(invites.back(), "Proxy-Authorization"), "");

    // The call is up with the longer session on both ends; the callee refreshes.
    const auto confirmed = alice.h.all<agent::ev::CallConfirmed>();
    ASSERT_EQ(confirmed.size(), 1U);
    EXPECT_EQ(confirmed[0].call, *placed);
    EXPECT_EQ(count_of<agent::ev::CallEnded>(alice.h), 0U);
    const auto* caller = call::find(alice.h.agent(), *placed);
    const auto* callee = call::find(bob.h.agent(), *answered);
    ASSERT_TRUE(caller && caller->session_timer && callee && callee->session_timer);
    EXPECT_EQ(caller->session_timer->interval, 1800U);
    EXPECT_FALSE(caller->session_timer->refresher_here);
    EXPECT_EQ(callee->session_timer->interval, 1800U);
    EXPECT_TRUE(callee->session_timer->refresher_here);

    // What sst let through besides: the short INVITE reached the callee too.
    for (const std::string& asked : refused) EXPECT_EQ(asked, "90");
    EXPECT_LE(refused.size(), 1U);
}

}  // namespace
}  // namespace brenvo::test::ua_interop
