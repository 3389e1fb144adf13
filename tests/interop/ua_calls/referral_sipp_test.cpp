// Referrals (REFERs outside a dialog) from sipp that the application never
// answers: sixteen are held at once and the next is refused 486; each held one
// is answered 408 once the transaction time-out has passed and reported
// lapsed; once none is held a new one is taken again.

#include <map>
#include <set>
#include <string>

#include "sipp_far_end.h"

namespace brenvo::test::ua_interop {
namespace {

constexpr std::int64_t kT1Ms = 50;
constexpr std::int64_t kAnswerWaitMs = 64 * kT1Ms;

// sipp's side of one referral: the REFER, then its 408 or 486.
std::string referral_scenario() {
    return sipp_scenario("referral",
                         sipp_request("REFER", "      Refer-To: <sip:carol@[local_ip]:[local_port]>\n"
                                               "      Contact: <sip:sipp@[local_ip]:[local_port]>\n") +
                             "  <recv response=\"100\" optional=\"true\"/>\n"
                             "  <recv response=\"408\" optional=\"true\" next=\"done\"/>\n"
                             "  <recv response=\"486\"/>\n"
                             "  <label id=\"done\"/>\n");
}

// The first arrival of each REFER by its Call-ID, and the Call-IDs in the order they first came.
struct Arrivals {
    std::map<std::string, std::int64_t> first_at;
    std::vector<std::string> order;
};
Arrivals refer_arrivals(const AgentHarness& h) {
    Arrivals a;
    for (const auto* r : h.received_of("REFER ")) {
        const std::string id = header_of(r->text, "Call-ID");
        if (a.first_at.emplace(id, r->at_ms).second) a.order.push_back(id);
    }
    return a;
}

TEST(SippReferrals, SeventeenthIsRefusedAndUnansweredOnesLapseWith408) {
    if (!have_sipp()) GTEST_SKIP() << "sipp is not installed";
    AgentHarness h(kT1Ms);
    h.agent().referrals_enabled = true;
    // Seventeen REFERs from one source in a burst: the INVITE rate limit they share is not the point here.
    h.agent().admission.refill.reset();
    const SocketAddress far(IpAddress::v4(127, 0, 0, 1), free_port());
    add_sipp_account(h, far, "\"Alice\" <sip:alice@example.com>");

    {
        Sipp::Options o(referral_scenario(), far.port(), Protocol::Udp, h.local);
        o.calls = 17;
        o.limit_s = 30;
        o.extra = {"-r", "100", "-l", "17"};
        Sipp sipp("referrals", o);
        h.run(28000, [&] { return sipp.exit_code().has_value(); });
        ASSERT_EQ(sipp.exit_code(), 0) << sipp.errors();
    }
    const Arrivals arrivals = refer_arrivals(h);
    ASSERT_EQ(arrivals.order.size(), 17U);

    // The 486 goes to the REFER that came when sixteen were held, the last to come.
    const auto busy_calls = [&] {
        std::set<std::string> ids;
        for (const auto* s : h.sent_of("SIP/2.0 486")) ids.insert(header_of(s->text, "Call-ID"));
        return ids;
    };
    const std::set<std::string> busy = busy_calls();
    ASSERT_EQ(busy.size(), 1U);
    EXPECT_EQ(*busy.begin(), arrivals.order.back());

    // Each other one is answered 408, bodiless, no sooner than the time-out after it came.
    std::set<std::string> lapsed;
    for (const auto* s : h.sent_of("SIP/2.0 408")) {
        const std::string id = header_of(s->text, "Call-ID");
        if (!lapsed.insert(id).second) continue;
        ASSERT_EQ(arrivals.first_at.count(id), 1U) << id;
        const std::int64_t waited = s->at_ms - arrivals.first_at.at(id);
        EXPECT_GE(waited, kAnswerWaitMs) << id;
        EXPECT_LT(waited, kAnswerWaitMs + 10000) << id;
        EXPECT_EQ(header_of(s->text, "Content-Length"), "0") << id;
    }
    EXPECT_EQ(lapsed.size(), 16U);
    EXPECT_EQ(lapsed.count(arrivals.order.back()), 0U);

    const auto requested = h.all<agent::ev::ReferralRequested>();
    const auto gone = h.all<agent::ev::ReferralLapsed>();
    ASSERT_EQ(requested.size(), 16U);
    ASSERT_EQ(gone.size(), 16U);
    std::set<agent::CallHandle> taken;
    for (const auto& r : requested) taken.insert(r.referral);
    std::set<agent::CallHandle> ended;
    for (const auto& l : gone) {
        ended.insert(l.referral);
        EXPECT_EQ(l.status, 408);
    }
    EXPECT_EQ(ended, taken);
    EXPECT_TRUE(h.agent().referrals.empty());

    // With none held a new referral is taken, under the next number, and lapses as well.
    {
        Sipp sipp("referral_again", Sipp::Options(referral_scenario(), far.port(), Protocol::Udp, h.local));
        h.run(14000, [&] { return sipp.exit_code().has_value(); });
        ASSERT_EQ(sipp.exit_code(), 0) << sipp.errors();
    }
    const auto again = h.all<agent::ev::ReferralRequested>();
    ASSERT_EQ(again.size(), 17U);
    EXPECT_GT(again.back().referral, *taken.rbegin());
    const auto lapsed_again = h.all<agent::ev::ReferralLapsed>();
    ASSERT_EQ(lapsed_again.size(), 17U);
    EXPECT_EQ(lapsed_again.back().referral, again.back().referral);
    EXPECT_EQ(busy_calls(), busy);
}

}  // namespace
}  // namespace brenvo::test::ua_interop
