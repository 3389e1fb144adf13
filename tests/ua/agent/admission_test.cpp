// INVITE admission: token buckets per source, the 64-source table and the
// screening policy, alone and on the wire.

#include <gtest/gtest.h>

#include "../agent_pair.h"
#include "ua/admission.h"

namespace brenvo::agent::test {
namespace {

using admission::check_invite;
using admission::InviteAdmission;
using admission::Source;

// Built once and shared by the tests that call check_invite directly, so the source, the time and
// the settings are what decide the outcome. The reference stays valid until the program ends.
const RawMessage& any_invite() {
    static const RawMessage m = ua_message(
        "INVITE sip:alice@192.0.2.1 SIP/2.0\nVia: SIP/2.0/UDP 198.51.100.7;branch=z9hG4bKa\nFrom: "
        "<sip:c@h>;tag=1\nTo: <sip:alice@192.0.2.1>\nCall-ID: a\nCSeq: 1 INVITE\nContent-Length: 0\n\n");
    return m;
}

// A source known by its far address alone, with no transport number.
Source from(std::string_view address) { return Source{ua_addr(address), std::nullopt}; }

// How many of `count` INVITEs at `ms` are admitted.
int admitted(InviteAdmission& a, const Source& s, int count, std::uint64_t ms) {
    int n = 0;
    // check_invite returns the status to refuse with, or nothing when the INVITE is admitted, so
    // the empty results are the ones counted.
    for (int i = 0; i < count; ++i) n += check_invite(a, s, any_invite(), ua_ms(ms)) ? 0 : 1;
    return n;
}

// With the defaults of 10 tokens and one back per 2 seconds, the eleventh INVITE at 0 is refused.
// Both at 1999 ms are refused too, and these refusals do not restart the period: at 2000 ms one
// token is back. Twenty seconds later ten more have returned. The refusals add up as 1 + 2 + 1 + 1
// = 5.
TEST(InviteAdmission, BurstThenOneBackPerRefillPeriod) {
    InviteAdmission a;
    EXPECT_EQ(admitted(a, from("198.51.100.7:5060"), 11, 0), 10);
    EXPECT_EQ(a.refused_by_rate, 1U);
    EXPECT_EQ(admitted(a, from("198.51.100.7:5060"), 2, 1999), 0);
    EXPECT_EQ(admitted(a, from("198.51.100.7:5060"), 2, 2000), 1);
    EXPECT_EQ(admitted(a, from("198.51.100.7:5060"), 11, 22000), 10);
    EXPECT_EQ(a.refused_by_rate, 5U);
}

TEST(InviteAdmission, SourcesAreTheirAddressNotTheirPortAndNeverMixFamilies) {
    InviteAdmission a;
    a.burst = 1;
    EXPECT_EQ(admitted(a, from("198.51.100.7:5060"), 1, 0), 1);
    // Another port of the same address draws on the same bucket, which the previous INVITE
    // emptied.
    EXPECT_EQ(admitted(a, from("198.51.100.7:40000"), 1, 0), 0);
    // ::c633:6407 carries the same four bytes as 198.51.100.7 in its last word.
    EXPECT_EQ(admitted(a, from("[::c633:6407]:5060"), 1, 0), 1);
    // The mapped form gets a bucket of its own too, so there are three in the end.
    EXPECT_EQ(admitted(a, from("[::ffff:198.51.100.7]:5060"), 1, 0), 1);
    EXPECT_EQ(a.sources.size(), 3U);
}

TEST(InviteAdmission, StreamsWithoutAFarAddressAreLimitedPerTransportAndNothingElseByPolicyAlone) {
    InviteAdmission a;
    a.burst = 1;
    // Without a far address the transport number is the key, so transports 4 and 5 each have their
    // own single token.
    EXPECT_EQ(admitted(a, Source{std::nullopt, 4}, 2, 0), 1);
    EXPECT_EQ(admitted(a, Source{std::nullopt, 5}, 1, 0), 1);
    // With neither an address nor a transport there is no bucket to charge, so all five pass
    // despite a burst of one.
    EXPECT_EQ(admitted(a, Source{}, 5, 0), 5);
    // Forgetting the transport drops its empty bucket, and the next INVITE under number 4 starts
    // with a full one.
    admission::forget_transport(a, 4);
    EXPECT_EQ(admitted(a, Source{std::nullopt, 4}, 1, 0), 1);
    int asked = 0;
    a.screen = [&](const std::optional<SocketAddress>& source, const RawMessage&) -> std::optional<std::uint16_t> {
        ++asked;
        EXPECT_FALSE(source.has_value());
        return 603;
    };
    // A source without a bucket still goes to the screening policy, which is asked once and sees
    // no address.
    EXPECT_EQ(check_invite(a, Source{}, any_invite(), ua_ms(0)), 603);
    EXPECT_EQ(asked, 1);
}

TEST(InviteAdmission, ASixtyFifthSourceTakesTheFirstQuietBucketOrIsRefused) {
    InviteAdmission a;
    // At a minute per token, a bucket that has spent one is not full again until 60000 ms, which
    // keeps all 64 places taken until then.
    a.refill = Duration::from_secs(60);
    auto nth = [](int i) { return from("10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + ":5060"); };
    for (int i = 0; i < 64; ++i) EXPECT_EQ(admitted(a, nth(i), 1, 0), 1);
    // The newcomer is refused for want of a place, not for its rate, and a separate counter
    // records that.
    EXPECT_EQ(admitted(a, nth(64), 1, 30000), 0);
    EXPECT_EQ(a.refused_by_crowding, 1U);
    // A minute later the first bucket is full again and gives its place up.
    EXPECT_EQ(admitted(a, nth(64), 1, 60000), 1);
    // The newcomer replaced an entry, so the table did not grow.
    EXPECT_EQ(a.sources.size(), 64U);
    EXPECT_EQ(a.sources.front().key[3], 65);  // 10.0.0.65 took the first slot
}

TEST(InviteAdmission, APolicyRefusalSpendsTheTokenAndIsCounted) {
    InviteAdmission a;
    a.burst = 2;
    a.screen = [](const std::optional<SocketAddress>& source, const RawMessage& request) -> std::optional<std::uint16_t> {
        EXPECT_EQ(source->to_string(), "198.51.100.7:5060");
        EXPECT_EQ(request.method_text(), "INVITE");
        return 603;
    };
    EXPECT_EQ(check_invite(a, from("198.51.100.7:5060"), any_invite(), ua_ms(0)), 603);
    EXPECT_EQ(a.refused_by_policy, 1U);
    // The token is taken before the policy is asked, so its refusal still leaves 1 of the 2.
    EXPECT_EQ(a.sources.front().tokens, 1U);
}

// An absent refill period and one of zero both switch the limit off: 30 INVITEs at the same
// instant pass a burst of one.
TEST(InviteAdmission, NoRefillMeansEveryInviteFindsAFullBucket) {
    for (std::optional<Duration> refill : {std::optional<Duration>(), std::optional<Duration>(Duration::zero())}) {
        InviteAdmission a;
        a.burst = 1;
        a.refill = refill;
        EXPECT_EQ(admitted(a, from("198.51.100.7:5060"), 30, 0), 30);
    }
}

// The branch and the Call-ID differ for each index, so that every INVITE is a new transaction and
// a new call and not a retransmission of the one before.
std::string invite_text(int i) {
    FarRequest r;
    r.method = "INVITE";
    r.branch = "z9hG4bKinv" + std::to_string(i);
    r.call_id = "inv-" + std::to_string(i);
    r.extra = "Contact: <sip:carol@198.51.100.7>\n";
    return r.text();
}

TEST(InviteAdmission, OnTheWireRefusalsAre480AndAdmittedInvitesReachTheStages) {
    SoloAgent a;
    a.agent.admission.burst = 2;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.datagram(invite_text(i)));
    std::vector<std::uint16_t> finals;
    for (const auto& m : a.sent_messages()) {
        // Provisional responses to the admitted INVITEs are left out. Only the third INVITE, over
        // the burst of two, has a final response by now.
        if (ua_status(m) >= 200) finals.push_back(ua_status(m));
    }
    EXPECT_EQ(finals, std::vector<std::uint16_t>{480});
    // The call layer takes the admitted INVITEs: each makes a call.
    const auto offered = of_kind<ev::IncomingCall>(a.events());
    EXPECT_EQ(offered.size(), 2U);
}

TEST(InviteAdmission, APolicysStatusGoesOnTheWire) {
    SoloAgent a;
    a.agent.admission.screen = [](const std::optional<SocketAddress>&, const RawMessage&) {
        return std::optional<std::uint16_t>(603);
    };
    ASSERT_TRUE(a.datagram(invite_text(0)));
    std::vector<std::uint16_t> statuses;
    for (const auto& m : a.sent_messages()) statuses.push_back(ua_status(m));
    EXPECT_EQ(statuses.back(), 603);
    EXPECT_EQ(a.agent.admission.refused_by_policy, 1U);
    // The application hears nothing of an INVITE that the policy refused.
    EXPECT_TRUE(a.events().empty());
}

}  // namespace
}  // namespace brenvo::agent::test
