// RTP/AVPF feedback: the missing-packet tracker, early and regular report timing with
// trr-int, the counts of NACKs sent and received, and the rtcp-fb / rtcp-rsize SDP
// attributes.
#include "rtp/feedback.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace brenvo::rtcp {
namespace {

Instant at_ms(std::uint64_t ms) { return Instant::from_millis(ms); }
Duration ms(std::int64_t v) { return Duration::from_millis(v); }

// A stream's feedback state as enable_feedback leaves it at t = 10 s with T = 1 s.
FeedbackState fresh(bool nack = true, std::optional<Duration> trr = std::nullopt, bool rsize = false) {
    // The first regular report therefore falls at 10 s + 1 s = 11 s, the starting tn in the tests
    // that use this state.
    return new_feedback_state(Negotiated{nack, trr, rsize}, at_ms(10'000), ms(1000));
}

// All numbers arrive at the same instant. The default of 10.1 s lies before tn, so a gap found
// there can still ask for an early report.
void feed(FeedbackState& s, std::initializer_list<std::uint16_t> seqs, Instant now = at_ms(10'100)) {
    for (auto q : seqs) track_sequence(s, q, now);
}

// Distances are taken modulo 65536. From 65534 to 1 is 3 steps, which leaves 65535 and 0 missing.
// From 101 to 40000 is 39899 steps, more than half the range, so the packet is read as 25637
// behind and adds nothing.
TEST(FeedbackTracker, ListsGapsAndForgetsLateArrivals) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> arrivals;
        std::vector<std::uint16_t> missing;
    };
    const std::vector<Case> cases = {
        {"gap of three", {10, 11, 15}, {12, 13, 14}},
        {"a late 13 is taken off", {10, 11, 15, 13}, {12, 14}},
        {"duplicates change nothing", {10, 10, 11, 11}, {}},
        {"a gap across the wrap", {65534, 1}, {65535, 0}},
        {"a reordered pair", {10, 12, 11}, {}},
        {"jump of 64 lists 63", {100, 164}, {}},  // checked by size below
        {"jump of 65 lists nothing", {100, 165}, {}},
        {"an older packet far back is not listed", {100, 101, 40000, 102}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeedbackState s = fresh();
        for (auto q : c.arrivals) track_sequence(s, q, at_ms(10'100));
        // This case leaves its missing field empty and is checked by size and ends instead: 164 -
        // 100 = 64 steps, with 101 to 163 between them. One step more is treated as a jump and
        // lists nothing.
        if (std::string(c.name) == "jump of 64 lists 63") {
            ASSERT_EQ(s.missing.size(), 63u);
            EXPECT_EQ(s.missing.front(), 101);
            EXPECT_EQ(s.missing.back(), 163);
        } else {
            EXPECT_EQ(s.missing, c.missing);
        }
    }
}

TEST(FeedbackTracker, ListStopsAtSixtyFourAndNeedsNackAgreed) {
    FeedbackState s = fresh();
    // The first gap gives 1 to 39 and the second 41 to 79, 78 numbers in all. After the first 39
    // there is room for 25 more, so the list ends at 65 and the newest losses are the ones left
    // out.
    feed(s, {0, 40, 80});  // 39 + 39 numbers found, room for 64
    ASSERT_EQ(s.missing.size(), 64u);
    EXPECT_EQ(s.missing[38], 39);
    EXPECT_EQ(s.missing[39], 41);
    EXPECT_EQ(s.missing.back(), 65);
    // The capacity is checked too, so the list's storage must not grow beyond the limit.
    EXPECT_EQ(s.missing.capacity(), kMaxMissing);

    FeedbackState off = fresh(false);
    feed(off, {10, 11, 15});
    EXPECT_TRUE(off.missing.empty());
    // With NACK not agreed, a gap must not ask for an early report either, since there would be
    // nothing to put in it.
    EXPECT_FALSE(off.scheduler.early_time);

    // Renegotiating NACK away empties the list; the tracker keeps its place.
    replace_negotiated(s, Negotiated{false, ms(3000), true});
    EXPECT_TRUE(s.missing.empty());
    EXPECT_EQ(s.scheduler.t_rr_interval, ms(3000));
    // Keeping the last number lets tracking go on from 80 after a renegotiation. Only
    // reset_tracker forgets it, and then the next packet has no predecessor to be compared with.
    EXPECT_EQ(s.last_sequence, 80);
    reset_tracker(s);
    EXPECT_FALSE(s.last_sequence);
}

// The first report is due at 3000 + 1200 = 4200 ms, so the 5 s trr-int does not delay it.
// t_rr_last is set to the start time although no report has gone out, and the empty last_regular
// is what shows that.
TEST(FeedbackState, EnableStartsTheScheduler) {
    const FeedbackState s = new_feedback_state(Negotiated{true, ms(5000), true}, at_ms(3000), ms(1200));
    EXPECT_EQ(s.scheduler.t_rr_interval, ms(5000));
    EXPECT_EQ(s.scheduler.t_rr_last, at_ms(3000));
    EXPECT_EQ(s.scheduler.t_rr, ms(1200));
    EXPECT_EQ(s.scheduler.tn, at_ms(4200));
    EXPECT_TRUE(s.scheduler.allow_early);
    EXPECT_TRUE(s.scheduler.point_to_point);
    EXPECT_FALSE(s.scheduler.early_time);
    EXPECT_FALSE(s.scheduler.last_regular);
    EXPECT_EQ(s.counts, FeedbackCounts{});
    EXPECT_FALSE(s.full_compound_sent);
}

TEST(FeedbackTiming, FirstLossGoesEarlyLaterOnesWaitForTheRegularReport) {
    FeedbackState s = fresh();  // tn = 11 s, t_rr_last = 10 s
    EXPECT_EQ(next_feedback_deadline(s), at_ms(11'000));
    feed(s, {10, 11, 15}, at_ms(10'300));
    ASSERT_TRUE(s.scheduler.early_time);
    EXPECT_EQ(*s.scheduler.early_time, at_ms(10'300));  // point to point: no dither
    EXPECT_FALSE(s.scheduler.allow_early);
    EXPECT_EQ(s.scheduler.tn, at_ms(12'000));  // t_rr_last + 2 T_rr
    // The old tn becomes the last report time, as though the report at 11 s had been made. The new
    // tn of 12 s is then one interval after it.
    EXPECT_EQ(s.scheduler.t_rr_last, at_ms(11'000));
    // The earlier of the early time and tn is the next deadline.
    EXPECT_EQ(next_feedback_deadline(s), at_ms(10'300));

    // This call does more than answer: it stores its decision in pending, and plan_feedback_report
    // acts on that and clears it. The two have to be called in this order for each report.
    const auto due = feedback_report_deadline(s, at_ms(10'300));
    EXPECT_TRUE(due.due);
    EXPECT_EQ(s.pending, PendingDecision::Early);
    FeedbackPlan plan = plan_feedback_report(s, ms(1000), 0.5);
    EXPECT_EQ(plan.kind, FeedbackPlan::Kind::Early);
    EXPECT_FALSE(plan.reduced_size);
    // The entry names 12 itself, and its mask covers the numbers after it: bit 0 is 13 and bit 1
    // is 14, which makes 0x0003.
    EXPECT_EQ(plan.nacks, (std::vector<NackEntry>{{12, 0x0003}}));
    // Planning takes the numbers off the list, so the next report does not ask for them again.
    EXPECT_TRUE(s.missing.empty());
    EXPECT_EQ(s.counts.early_packets, 1u);
    EXPECT_EQ(s.pending, PendingDecision::None);

    // The early slot is spent: the next loss waits for the regular report at tn.
    EXPECT_EQ(next_feedback_deadline(s), at_ms(12'000));
    feed(s, {20}, at_ms(10'500));
    // The tracker last saw 15, so the arrival of 20 leaves 16, 17, 18 and 19 missing.
    EXPECT_EQ(s.missing.size(), 4u);
    EXPECT_FALSE(s.scheduler.early_time);
    auto wait = feedback_report_deadline(s, at_ms(10'500));
    EXPECT_FALSE(wait.due);
    EXPECT_EQ(wait.at, at_ms(12'000));
    // A call that finds nothing due leaves no decision behind for the planner.
    EXPECT_EQ(s.pending, PendingDecision::None);

    // The regular report carries the NACKs and gives early feedback back.
    EXPECT_TRUE(feedback_report_deadline(s, at_ms(12'000)).due);
    EXPECT_EQ(s.pending, PendingDecision::Regular);
    plan = plan_feedback_report(s, ms(1000), 0.5);
    EXPECT_EQ(plan.kind, FeedbackPlan::Kind::Regular);
    // 16 is the entry's own number, and 17 to 19 are bits 0 to 2, giving 0x0007.
    EXPECT_EQ(plan.nacks, (std::vector<NackEntry>{{16, 0x0007}}));
    EXPECT_TRUE(s.scheduler.allow_early);
    // The interval passed to the planner sets the next deadline: 12 s + 1 s.
    EXPECT_EQ(s.scheduler.tn, at_ms(13'000));
    EXPECT_EQ(s.scheduler.last_regular, at_ms(12'000));

    // Without NACKs pending an early report sends nothing (and spends the slot).
    FeedbackState idle = fresh();
    // The early time is requested directly, without a loss, so the report falls due while the
    // missing list is empty.
    EXPECT_EQ(request_early(idle.scheduler, at_ms(10'200), std::nullopt, 0.3).kind, EarlyAnswer::Kind::At);
    EXPECT_TRUE(feedback_report_deadline(idle, at_ms(10'200)).due);
    EXPECT_EQ(plan_feedback_report(idle, ms(1000), 0.5).kind, FeedbackPlan::Kind::Nothing);
    EXPECT_EQ(idle.counts.early_packets, 0u);
    // The early time has been used up, so the same instant is no longer due and the next deadline
    // is the regular one.
    EXPECT_FALSE(feedback_report_deadline(idle, at_ms(10'200)).due);
}

TEST(FeedbackTiming, EarlyRequestAnswers) {
    // An early time already set answers itself, or now once it has passed, unless
    // it is beyond the usefulness limit.
    FeedbackState s = fresh();
    // This sets the early time of 10.4 s that the next two requests run into.
    ASSERT_EQ(request_early(s.scheduler, at_ms(10'400), std::nullopt, 0.0),
              (EarlyAnswer{EarlyAnswer::Kind::At, at_ms(10'400)}));
    EXPECT_EQ(request_early(s.scheduler, at_ms(10'450), std::nullopt, 0.0),
              (EarlyAnswer{EarlyAnswer::Kind::At, at_ms(10'450)}));
    // The limit of 10.399 s is 1 ms before the early time already set, so the feedback would
    // arrive too late to be useful.
    EXPECT_EQ(request_early(s.scheduler, at_ms(10'350), at_ms(10'399), 0.0).kind, EarlyAnswer::Kind::TooLate);
    // Early spent, no early time: wait for tn, or too late when the limit is before it.
    s.scheduler.early_time.reset();
    // The first request moved tn from 11 s to 12 s, and clearing the early time does not move it
    // back. A limit equal to tn still allows waiting, while one millisecond less does not.
    EXPECT_EQ(request_early(s.scheduler, at_ms(10'500), std::nullopt, 0.0).kind, EarlyAnswer::Kind::Wait);
    EXPECT_EQ(request_early(s.scheduler, at_ms(10'500), at_ms(12'000), 0.0).kind, EarlyAnswer::Kind::Wait);
    EXPECT_EQ(request_early(s.scheduler, at_ms(10'500), at_ms(11'999), 0.0).kind, EarlyAnswer::Kind::TooLate);
    // Past tn nothing can go early.
    FeedbackState late = fresh();
    EXPECT_EQ(request_early(late.scheduler, at_ms(11'001), std::nullopt, 0.0).kind, EarlyAnswer::Kind::Wait);
    // With more than two members the early time is dithered over T_rr / 2.
    FeedbackState group = fresh();
    group.scheduler.point_to_point = false;
    // The random value scales half the interval: 1.0 x 500 ms after 10 s is 10.5 s.
    EXPECT_EQ(request_early(group.scheduler, at_ms(10'000), std::nullopt, 1.0).at, at_ms(10'500));
    FeedbackState nan = fresh();
    nan.scheduler.point_to_point = false;
    // A NaN is replaced by the middle value 0.5, which gives 0.5 x 500 = 250 ms of delay.
    EXPECT_EQ(request_early(nan.scheduler, at_ms(10'000), std::nullopt, std::nan("")).at, at_ms(10'250));
}

TEST(FeedbackTiming, TrrIntSuppressesRegularReportsButNotNacks) {
    // Regular reports computed every second, trr-int 5 s: after one goes out, the next
    // is sent only once last + 5 s x (x + 0.5) no longer lies after tn.
    struct Case {
        double x;
        std::int64_t next_regular_s;  // seconds after the first one sent
    };
    // With x = 0 the wait is 2.5 s, so the report at 3 s is the first to qualify. With 0.5 it is
    // exactly 5 s, and equality is enough. With 1 it is 7.5 s, hence 8. The value 7 is clamped to
    // 1 and gives the same result.
    for (const auto& c : {Case{0.0, 3}, Case{0.5, 5}, Case{1.0, 8}, Case{7.0, 8}}) {
        SCOPED_TRACE(c.x);
        FeedbackState s = fresh(true, ms(5000));
        FeedbackScheduler& sch = s.scheduler;
        ASSERT_EQ(regular_report_decision(sch, false, ms(1000), c.x), RegularDecision::Regular);
        // Copied, because last_regular changes when the next regular report is allowed. The first
        // report was not held back, since there was no earlier one to measure from.
        const Instant first = *sch.last_regular;
        EXPECT_EQ(first, at_ms(11'000));
        std::int64_t k = 1;
        for (; k < 20; ++k) {
            // One slot in the suppressed stretch has NACKs waiting. It must give FeedbackOnly and
            // leave last_regular alone, so sending NACKs does not put off the next regular report.
            // For x = 0 this is the last slot before that report.
            const bool nacks = k == 2;
            const auto d = regular_report_decision(sch, nacks, ms(1000), c.x);
            if (d == RegularDecision::Regular) break;
            EXPECT_EQ(d, nacks ? RegularDecision::FeedbackOnly : RegularDecision::Suppress) << k;
            EXPECT_EQ(sch.last_regular, first);
        }
        // If no regular report came at all, k would end at 20 and fail here.
        EXPECT_EQ(k, c.next_regular_s);
        EXPECT_EQ(*sch.last_regular, first.saturating_add(Duration::from_secs(k)));
    }
    // Counted through the planner; a non-finite x takes the longest wait.
    FeedbackState s = fresh(true, ms(2000));
    // A NaN counts as 1, so the wait is 2 s x 1.5 = 3 s. The report at 11 s goes out, those at 12
    // s and 13 s are suppressed, and the one at 14 s goes out again.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(feedback_report_deadline(s, s.scheduler.tn).due);
        const auto kind = plan_feedback_report(s, ms(1000), std::nan("")).kind;
        EXPECT_EQ(kind, i == 0 || i == 3 ? FeedbackPlan::Kind::Regular : FeedbackPlan::Kind::Suppressed) << i;
    }
    EXPECT_EQ(s.counts.suppressed, 2u);
    // Without trr-int every regular report goes.
    FeedbackState plain = fresh();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(regular_report_decision(plain.scheduler, false, ms(1000), 0.0),
                                          RegularDecision::Regular);
}

// Planning only proposes the reduced size. It is count_sent_feedback, called once a report has
// been sent, that records the first full compound packet and so permits reduced size later.
// Negotiating rsize alone is not enough.
TEST(FeedbackTiming, ReducedSizeOnlyAfterAFullCompound) {
    FeedbackState s = fresh(true, std::nullopt, true);
    feed(s, {1, 3}, at_ms(10'100));
    ASSERT_TRUE(feedback_report_deadline(s, at_ms(10'100)).due);
    FeedbackPlan plan = plan_feedback_report(s, ms(1000), 0.5);
    ASSERT_EQ(plan.kind, FeedbackPlan::Kind::Early);
    EXPECT_FALSE(plan.reduced_size);  // nothing compound has gone out yet
    count_sent_feedback(s, plan.reduced_size, plan.nacks);
    EXPECT_TRUE(s.full_compound_sent);

    ASSERT_TRUE(feedback_report_deadline(s, s.scheduler.tn).due);
    plan = plan_feedback_report(s, ms(1000), 0.5);
    ASSERT_EQ(plan.kind, FeedbackPlan::Kind::Regular);
    // The regular report has given early feedback back, so a loss found at that very moment is due
    // at once. From 3 to 7 the numbers 4, 5 and 6 are missing.
    feed(s, {7}, s.scheduler.t_rr_last);
    ASSERT_TRUE(feedback_report_deadline(s, s.scheduler.t_rr_last).due);
    plan = plan_feedback_report(s, ms(1000), 0.5);
    ASSERT_EQ(plan.kind, FeedbackPlan::Kind::Early);
    EXPECT_TRUE(plan.reduced_size);
    count_sent_feedback(s, plan.reduced_size, plan.nacks);
    EXPECT_EQ(s.counts.reduced_size_packets, 1u);
    EXPECT_EQ(s.counts.nacks_sent, 2u);
    EXPECT_EQ(s.counts.packets_nacked, 1u + 3u);  // 2; then 4, 5, 6 as one entry with 2 BLP bits
}

// The buffer is sized exactly: 12 bytes for the header and the two SSRCs, then 4 for each entry.
std::vector<std::uint8_t> nack(std::uint32_t sender, std::uint32_t media, std::vector<NackEntry> entries) {
    std::vector<std::uint8_t> out(12 + 4 * entries.size());
    EXPECT_TRUE(write_generic_nack(sender, media, entries, out).has_value());
    return out;
}

void append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& what) {
    to.insert(to.end(), what.begin(), what.end());
}

TEST(FeedbackCounting, OnlyWellFormedNacksForOurSsrcCount) {
    constexpr std::uint32_t ours = 0x0A0B0C0D;
    // The RTCP length field counts 32-bit words less one, so 0x0001 stands for these 8 bytes. The
    // walk uses it to find the next packet, and the hand-written packets below must keep it right.
    std::vector<std::uint8_t> datagram = {0x80, 201, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};  // RR, no blocks
    // 0x8001 has bits 0 and 15 set, so the first entry asks for 100, 101 and 116. The second asks
    // for 300 alone.
    append(datagram, nack(0x11223344, ours, {{100, 0x8001}, {300, 0}}));  // 3 + 1 packets
    append(datagram, nack(0x11223344, 0x99999999, {{5, 0xFFFF}}));        // another source
    // PLI (PSFB format 1) naming our SSRC: not a NACK.
    append(datagram, {0x81, 206, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x0A, 0x0B, 0x0C, 0x0D});
    // RTPFB format 1 without FCI.
    append(datagram, {0x81, 205, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x0A, 0x0B, 0x0C, 0x0D});
    // RTPFB format 3 (TMMBR) with an FCI: another format.
    append(datagram, {0x83, 205, 0x00, 0x03, 0x11, 0x22, 0x33, 0x44, 0x0A, 0x0B, 0x0C, 0x0D, 0, 1, 0, 0});
    // A padded NACK whose padding count eats its FCI: no whole entry left.
    append(datagram, {0xA1, 205, 0x00, 0x03, 0x11, 0x22, 0x33, 0x44, 0x0A, 0x0B, 0x0C, 0x0D, 0, 7, 0, 4});
    // A padded NACK with a sound padding count: counted (7, one packet).
    append(datagram, {0xA1, 205, 0x00, 0x04, 0x11, 0x22, 0x33, 0x44, 0x0A, 0x0B, 0x0C, 0x0D, 0, 7, 0, 0,
                      0, 0, 0, 4});
    // A padding count of 0 is invalid.
    append(datagram, {0xA1, 205, 0x00, 0x04, 0x11, 0x22, 0x33, 0x44, 0x0A, 0x0B, 0x0C, 0x0D, 0, 7, 0, 0,
                      0, 0, 0, 0});
    FeedbackState s = fresh();
    count_received_nacks(ours, s, datagram);
    // Of the nine packets only two count: the first NACK, with 3 + 1 numbers, and the padded one
    // with a valid padding count, with 1.
    EXPECT_EQ(s.counts.nacks_received, 2u);
    EXPECT_EQ(s.counts.packets_asked_for, 5u);

    // A packet running past the datagram ends the walk; what came before counts.
    std::vector<std::uint8_t> cut = nack(1, ours, {{9, 0x0003}});
    // A length of 9 announces 40 bytes where only 8 are left.
    append(cut, {0x81, 205, 0x00, 0x09, 0, 0, 0, 1});
    FeedbackState t = fresh();
    count_received_nacks(ours, t, cut);
    EXPECT_EQ(t.counts.nacks_received, 1u);
    // Entry 9 with mask 0x0003 asks for 9, 10 and 11.
    EXPECT_EQ(t.counts.packets_asked_for, 3u);
    // An empty datagram changes nothing.
    count_received_nacks(ours, t, {});
    EXPECT_EQ(t.counts.nacks_received, 1u);
}

TEST(FeedbackCounting, CountsSaturate) {
    FeedbackState s = fresh();
    s.counts.packets_nacked = UINT64_MAX - 1;
    s.counts.nacks_sent = UINT64_MAX;
    // A full mask stands for 17 packets. Added to UINT64_MAX - 1 without saturation, they would
    // wrap round to 15.
    const std::array<NackEntry, 1> e = {NackEntry{1, 0xFFFF}};
    count_sent_feedback(s, false, e);
    EXPECT_EQ(s.counts.packets_nacked, UINT64_MAX);
    EXPECT_EQ(s.counts.nacks_sent, UINT64_MAX);
    count_sent_feedback(s, false, {});  // a compound without NACK still counts as compound
    EXPECT_TRUE(s.full_compound_sent);
}

// --- SDP attributes ---

TEST(FeedbackSdp, ParsesOnlyTheLinesThisEndUses) {
    using K = FeedbackLine::Kind;
    // A line of nullopt means that the parser must reject the value. Inside a FeedbackLine, a
    // payload type of nullopt stands for the asterisk, which covers all payload types.
    struct Case {
        const char* value;
        std::optional<FeedbackLine> line;
    };
    const std::vector<Case> cases = {
        {"96 nack", FeedbackLine{96, K::GenericNack, 0}},
        {"* nack", FeedbackLine{std::nullopt, K::GenericNack, 0}},
        {"* trr-int 5000", FeedbackLine{std::nullopt, K::TrrInt, 5000}},
        {"0 trr-int 4294967295", FeedbackLine{0, K::TrrInt, 4294967295u}},
        {"96 nack pli", std::nullopt},
        {"96 ccm fir", std::nullopt},
        {"96 trr-int 4294967296", std::nullopt},
        {"96 trr-int +5", std::nullopt},
        {"96 trr-int", std::nullopt},
        {"96 trr-int 5 6", std::nullopt},
        {"96  nack", std::nullopt},  // two spaces
        {"96 nack ", std::nullopt},
        {"96 NACK", std::nullopt},
        {"128 nack", std::nullopt},
        {"x nack", std::nullopt},
        {"nack", std::nullopt},
        {"", std::nullopt},
        {"96 goog-remb", std::nullopt},
        {"1 2 3 4 5 6", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_feedback_value(c.value), c.line) << '"' << c.value << '"';

    // The writer turns a parsed line back into attribute text, with the asterisk again standing
    // for no payload type.
    EXPECT_EQ(write_feedback_attribute(FeedbackLine{96, K::GenericNack, 0}),
              (FeedbackAttribute{"rtcp-fb", "96 nack"}));
    EXPECT_EQ(write_feedback_attribute(FeedbackLine{std::nullopt, K::TrrInt, 100}),
              (FeedbackAttribute{"rtcp-fb", "* trr-int 100"}));

    // Leading zeros are accepted, so 0007 is a number.
    for (const char* t : {"0", "17", "4294967295", "0007"}) EXPECT_TRUE(parse_decimal(t)) << t;
    // Digits only, with no sign or space, and at most 32 bits. The twenty nines do not fit in 64
    // bits either, so a wrapped sum must not slip through.
    for (const char* t : {"", "4294967296", "99999999999999999999", "-1", "+1", "1 ", "1a"}) {
        EXPECT_FALSE(parse_decimal(t)) << t;
    }
    EXPECT_EQ(parse_decimal("4294967295"), 4294967295u);
}

TEST(FeedbackSdp, ReadsASectionForOnePayloadType) {
    const std::vector<AttributeText> section = {
        {"rtpmap", "96 opus/48000/2"},
        {"rtcp-fb", "* trr-int 5000"},
        {"rtcp-fb", "96 trr-int 2000"},
        {"rtcp-fb", "96 trr-int 3000"},  // the first specific one wins
        {"rtcp-fb", "96 nack pli"},
        {"rtcp-fb", std::nullopt},
        {"RTCP-FB", "97 nack"},  // names compare exactly
        {"rtcp-fb", "98 nack"},
    };
    // A trr-int for the payload type itself beats the asterisk line, even though that one comes
    // first. The pli line does not count as generic NACK, so the flag stays false.
    EXPECT_EQ(read_feedback_attributes(section, 96), (SectionFeedback{false, ms(2000)}));
    // With no trr-int of its own, 97 falls back to the 5000 ms of the asterisk line.
    EXPECT_EQ(read_feedback_attributes(section, 97), (SectionFeedback{false, ms(5000)}));
    EXPECT_EQ(read_feedback_attributes(section, 98), (SectionFeedback{true, ms(5000)}));

    const std::vector<AttributeText> nacks = {{"rtcp-fb", "96 nack"}, {"rtcp-fb", "97 nack"}};
    const std::vector<AttributeText> star = {{"rtcp-fb", "* nack"}};
    EXPECT_TRUE(read_feedback_attributes(nacks, 96).generic_nack);
    EXPECT_TRUE(read_feedback_attributes(star, 96).generic_nack);
    const std::vector<AttributeText> other = {{"rtcp-fb", "97 nack"}};
    EXPECT_EQ(read_feedback_attributes(other, 96), SectionFeedback{});

    EXPECT_TRUE(has_rsize_attribute(std::vector<AttributeText>{{"rtcp-rsize", std::nullopt}}));
    // The attribute is a bare flag, so one that has a value, even an empty one, is not accepted.
    EXPECT_FALSE(has_rsize_attribute(std::vector<AttributeText>{{"rtcp-rsize", ""}}));
    EXPECT_FALSE(has_rsize_attribute(std::vector<AttributeText>{{"rtcp-mux", std::nullopt}}));
    EXPECT_FALSE(has_rsize_attribute({}));
}

TEST(FeedbackSdp, ProfilesAndAnswers) {
    EXPECT_EQ(profile_kind("RTP/AVP"), MediaProfile::RtpAvp);
    EXPECT_EQ(profile_kind("rtp/savp"), MediaProfile::RtpSavp);
    EXPECT_EQ(profile_kind("RTP/AVPF"), MediaProfile::RtpAvpf);
    EXPECT_EQ(profile_kind("rtp/savpf"), MediaProfile::RtpSavpf);
    // The whole string has to match apart from letter case, so a longer transport prefix or a
    // trailing space gives no profile.
    EXPECT_EQ(profile_kind("UDP/TLS/RTP/SAVPF"), std::nullopt);
    EXPECT_EQ(profile_kind("RTP/AVPF "), std::nullopt);

    const std::vector<AttributeText> offer = {
        {"rtcp-fb", "* trr-int 5000"}, {"rtcp-fb", "96 nack"},      {"rtcp-fb", "0 nack"},
        {"rtcp-fb", "96 nack pli"},    {"rtcp-fb", "8 trr-int 100"}, {"rtcp-rsize", std::nullopt},
        {"sendrecv", std::nullopt},
    };
    // The payload types this end uses. The offer's line for 0 must not come back, because 0 is not
    // among them.
    const std::array<std::uint8_t, 2> ours = {96, 8};
    using A = FeedbackAttribute;
    // The answer keeps the offer's order and repeats only lines this end understands, so pli and
    // sendrecv drop out as well.
    EXPECT_EQ(answer_feedback_attributes("rtp/savpf", offer, ours, true),
              (std::vector<A>{{"rtcp-fb", "* trr-int 5000"},
                              {"rtcp-fb", "96 nack"},
                              {"rtcp-fb", "8 trr-int 100"},
                              {"rtcp-rsize", std::nullopt}}));
    // The last argument says whether this end wants reduced size. The attribute is answered only
    // if it was offered too, as the last check below shows.
    EXPECT_EQ(answer_feedback_attributes("RTP/AVPF", offer, ours, false),
              (std::vector<A>{{"rtcp-fb", "* trr-int 5000"}, {"rtcp-fb", "96 nack"}, {"rtcp-fb", "8 trr-int 100"}}));
    // With no payload types of its own, only the asterisk line is left to repeat.
    EXPECT_EQ(answer_feedback_attributes("RTP/AVPF", offer, {}, true),
              (std::vector<A>{{"rtcp-fb", "* trr-int 5000"}, {"rtcp-rsize", std::nullopt}}));
    // Profiles without the F do not carry this feedback, so the answer is empty whatever the offer
    // lists.
    EXPECT_TRUE(answer_feedback_attributes("RTP/AVP", offer, ours, true).empty());
    EXPECT_TRUE(answer_feedback_attributes("RTP/SAVP", offer, ours, true).empty());
    const std::vector<AttributeText> no_rsize = {{"rtcp-fb", "96 nack"}};
    EXPECT_EQ(answer_feedback_attributes("RTP/AVPF", no_rsize, ours, true), (std::vector<A>{{"rtcp-fb", "96 nack"}}));
}

}  // namespace
}  // namespace brenvo::rtcp
