/*
 * Runs the RTCP control side of one RTP stream: when reports go out, what they contain, and what
 * arriving ones change. A caller asks for the deadline, polls for a report once it is reached, and
 * hands received datagrams in; all of these work on the stream's shared RtcpTiming counts and,
 * under RTP/AVPF, on its feedback state. Outgoing data is built in the caller's buffer, protected
 * in place, and then committed to the stream. Incoming data passes source, SRTCP and format checks
 * before it updates round trip, membership and far-end metrics. The second namespace turns playout
 * statistics into the VoIP metrics block and E-model scores that regular reports carry.
 */
#include "rtp/rtcp.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/saturating.h"

namespace brenvo::rtcp {
namespace {

// Reconsideration makes the timer settle below the intended interval, so randomised intervals are
// divided by this to make up for it.
constexpr double kCompensation = 1.218281828459045;  // e - 3/2
// The largest 32-bit value, used to bound a packet size entering the average and a frame length in
// ms further down has the same limit.
constexpr double kMaxOctets = 4294967295.0;

// Converts to nanoseconds with saturation. The negated test also sends NaN to zero, and the upper
// limit sits just under the int64 maximum (about 9.223e18) because casting a larger double would
// be undefined.
Duration seconds(double s) noexcept {
    const double ns = s * 1e9;
    if (!(ns > 0)) return Duration::zero();
    if (ns >= 9.2e18) return Duration::max();
    return Duration::from_nanos(static_cast<std::int64_t>(ns));
}

// Maps x from 0..1 to a factor from 0.5 to 1.5, then applies the compensation: t = 5 s with x =
// 0.5 gives 5 / 1.218, about 4.1 s. A NaN or infinite x leaves the factor out, so the interval is
// still usable.
double randomise(double t, double x) noexcept {
    if (std::isfinite(x)) t *= std::clamp(x, 0.0, 1.0) + 0.5;
    return t / kCompensation;
}

// Keeps the low 16 bits of the NTP seconds and the high 16 bits of the fraction, so one unit is
// 1/65536 s. LSR and DLSR arithmetic is done in this unit.
std::uint32_t middle32(std::uint64_t ntp) noexcept { return static_cast<std::uint32_t>(ntp >> 16); }

// Moving average with a weight of 1/16 for the new packet: an average of 100 and a packet of 260
// octets give 93.75 + 16.25 = 110. Both sent and received packets feed it, and interval_with
// scales the interval by it.
void update_average(rtp::RtcpTiming& t, std::size_t size) noexcept {
    t.average_size = t.average_size * 15.0 / 16.0 + std::min(static_cast<double>(size), kMaxOctets) / 16.0;
}

// Gives null when the stream holds no SRTP session, which covers both plain media and keys still
// awaited; callers rule out the latter first.
srtp::SrtpSession* session_of(rtp::RtpStream& s) noexcept { return std::get_if<srtp::SrtpSession>(&s.srtp); }

// The report block about the far end and the priors it moves to; nothing is
// committed until the report has been written.
struct BlockAndPriors {
    ReportBlock block;
    std::uint64_t expected = 0;
    std::uint64_t received = 0;
};

// Requires far_ssrc to be set, as it is dereferenced below. The stream is const here: the new
// priors travel back in the result so that send_report can store them after the report is written.
BlockAndPriors report_block(const rtp::RtpStream& s, std::uint64_t now_ntp) noexcept {
    BlockAndPriors out;
    const rtp::SequenceState& q = s.seq;
    // Cycles count wraps of the 16-bit sequence number, so 2 cycles and highest 10 give 131082.
    const std::uint64_t extended = std::uint64_t{q.cycles} * 65536U + q.highest;
    // On probation (RFC 3550 A.1) the source is not valid yet and nothing of it is
    // counted: no packet is expected of it until the probation ends and sets the base.
    const bool valid = q.initialised && q.probation == 0;
    out.expected = valid && extended >= q.base ? extended - q.base + 1 : 0;
    out.received = q.received;
    // The loss fraction covers just the time since the last committed report, hence the
    // differences from the priors. Saturating subtraction gives 0 rather than a huge count if a
    // prior is ahead.
    const std::uint64_t expected_interval = sat_sub_u64(out.expected, s.expected_prior);
    const std::uint64_t received_interval = sat_sub_u64(out.received, s.received_prior);
    std::uint8_t fraction = 0;
    if (expected_interval > 0 && expected_interval > received_interval) {
        const std::uint64_t lost = expected_interval - received_interval;
        // Loss in 1/256 units: 5 lost of 100 expected gives 1280 / 100 = 12. Losing the whole
        // interval would give 256, which does not fit in the octet, so it is capped at 255.
        fraction = static_cast<std::uint8_t>(std::min<std::uint64_t>(255, (lost << 8) / expected_interval));
    }
    const auto cumulative = static_cast<__int128>(out.expected) - static_cast<__int128>(out.received);
    ReportBlock& b = out.block;
    b.ssrc = *s.far_ssrc;
    b.fraction_lost = fraction;
    // The wire field is a signed 24-bit number, hence the limits. The value goes negative when
    // more packets were received than expected; the 128-bit subtraction keeps the sign.
    b.cumulative_lost = static_cast<std::int32_t>(std::clamp<__int128>(cumulative, -8388608, 8388607));
    b.extended_highest_sequence = static_cast<std::uint32_t>(extended);
    b.jitter = s.jitter / 16;
    if (s.held_sr_ntp && s.held_sr_arrival) {
        b.last_sr = middle32(*s.held_sr_ntp);
        // The 64-bit NTP difference is in 2^-32 s, so the shift yields 1/65536 s: a delay of 1.5 s
        // becomes 98304.
        b.delay_since_last_sr = static_cast<std::uint32_t>((now_ntp - *s.held_sr_arrival) >> 16);
    }
    return out;
}

// The RTP timestamp of now on the media clock: from the anchor when one is held.
std::uint32_t sender_timestamp(const rtp::RtpStream& s, Instant now) noexcept {
    if (!s.anchor) return s.next_timestamp;
    __extension__ using u128 = unsigned __int128;
    const Instant at = s.anchor->encoded;
    // The two directions are computed apart so that the difference is not negative when it is cast
    // to unsigned. At 8000 Hz, 20 ms after the anchor adds 160 units. The product is 128 bits wide
    // because nanoseconds times clock rate can exceed 64 bits, and the 32-bit sum wraps as RTP
    // timestamps do.
    if (now >= at) {
        const u128 units = static_cast<u128>(now.nanos() - at.nanos()) * s.clock_rate / 1'000'000'000U;
        return s.anchor->timestamp + static_cast<std::uint32_t>(units);
    }
    const u128 units = static_cast<u128>(at.nanos() - now.nanos()) * s.clock_rate / 1'000'000'000U;
    return s.anchor->timestamp - static_cast<std::uint32_t>(units);
}

// Encrypts in place and returns the new, longer length, or the same length for plain media.
// Callers reject AwaitingKeys beforehand, since that state would pass through here unprotected,
// and reserve rtcp_trailer_length in the buffer.
Result<std::size_t, ReportError> protect(rtp::RtpStream& s, MutableByteView buffer, std::size_t length) {
    if (auto* session = session_of(s)) {
        auto n = srtp::protect_rtcp(session->outbound, buffer, length);
        if (!n) return fail(ReportError::Srtcp{n.error()});
        return *n;
    }
    return length;
}

// RFC 3550 6.3.4: scale both report times towards now as the membership shrinks.
void reverse_reconsider(rtp::RtcpTiming& t, Instant now) noexcept {
    const double ratio = static_cast<double>(t.members) / static_cast<double>(t.previous_members);
    const double ahead = static_cast<double>(t.tn.nanos()) - static_cast<double>(now.nanos());
    const double behind = static_cast<double>(now.nanos()) - static_cast<double>(t.tp.nanos());
    t.tn = now.saturating_add(Duration::from_nanos(static_cast<std::int64_t>(ratio * ahead)));
    t.tp = now.saturating_sub(Duration::from_nanos(static_cast<std::int64_t>(ratio * behind)));
    t.previous_members = t.members;
}

void on_bye(rtp::RtpStream& s, Instant now) noexcept {
    // A goodbye may be repeated; the flag keeps the counts from moving twice for the same far end.
    if (s.bye_received) return;
    s.bye_received = true;
    rtp::RtcpTiming& t = s.rtcp;
    // After our own BYE, members counts the goodbyes heard from others, so it goes up here instead
    // of down.
    if (t.leaving) {
        t.members = sat_add_u32(t.members, 1);
        return;
    }
    // The count stays at 1 or more because we are a member ourselves.
    if (t.members > 1) {
        --t.members;
        if (t.members < t.previous_members) reverse_reconsider(t, now);
    }
    // Clearing far_sender together with the count keeps senders from being reduced again for the
    // same source.
    if (s.far_sender) {
        t.senders = sat_sub_u32(t.senders, 1);
        s.far_sender = false;
    }
}

void on_report_blocks(rtp::RtpStream& s, const ReportBlocks& blocks, std::uint64_t now_ntp) noexcept {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const ReportBlock b = blocks[i];
        if (b.ssrc != s.ssrc) continue;
        // A zero LSR means the far end had no sender report of ours to refer to, so no round trip
        // can be computed and the held one is cleared.
        if (b.last_sr != 0) {
            // Taken modulo 2^32, but read as signed: a far end that rounds its delay up on a
            // round trip near zero (loopback) lands a unit or so before now, which is no
            // round trip of 18 hours but one of zero.
            const std::uint32_t units = middle32(now_ntp) - b.delay_since_last_sr - b.last_sr;
            const std::uint32_t forward = static_cast<std::int32_t>(units) < 0 ? 0 : units;
            // From 1/65536 s to nanoseconds: 3277 units give about 50 ms. Forward is below 2^31,
            // so the product stays within 64 bits.
            const auto ns = static_cast<std::int64_t>((static_cast<std::uint64_t>(forward) * 1'000'000'000U) >> 16);
            s.round_trip = Duration::from_nanos(ns);
            s.round_trip_measured = true;
        } else {
            s.round_trip.reset();
        }
        s.far_fraction_lost = b.fraction_lost;
        // Every report about us counts, with or without a round trip: the call media
        // tells a new report from one it has used by this count.
        s.far_reports = sat_add_u64(s.far_reports, 1);
    }
}

// Our own sender report, come back from a far end that reflects what it gets (an echo service). Its
// blocks are ours about ourselves: their LSR is an earlier report of ours that also went there and back,
// so LSR and DLSR would give twice the round trip. The report's own NTP time is when we sent it.
void on_own_report_back(rtp::RtpStream& s, std::uint64_t sent_ntp, std::uint64_t now_ntp) noexcept {
    const std::uint32_t units = middle32(now_ntp) - middle32(sent_ntp);
    // The difference wraps modulo 2^32, and one that reads as negative counts as a round trip of
    // zero, as for report blocks.
    const std::uint32_t forward = static_cast<std::int32_t>(units) < 0 ? 0 : units;
    s.round_trip = Duration::from_nanos(static_cast<std::int64_t>((static_cast<std::uint64_t>(forward) * 1'000'000'000U) >> 16));
    s.round_trip_measured = true;
    s.far_reports = sat_add_u64(s.far_reports, 1);
}

// With average_size in octets, bandwidth works as octets per second. tmin is applied before
// randomising, so the result can be shorter than tmin.
Duration interval_with(const rtp::RtcpTiming& t, double tmin, double x) noexcept {
    const double members = t.members;
    const double senders = t.senders;
    double n = members;
    double c = t.bandwidth;
    // While senders are at most a quarter of the members, they share 25% of the bandwidth and
    // receivers the other 75%. Otherwise all share one pool: with 2 members and 1 sender, 1 > 0.5,
    // so n stays 2 and c is the full bandwidth.
    if (senders <= 0.25 * members) {
        if (t.we_sent) {
            n = senders;
            c = 0.25 * t.bandwidth;
        } else {
            n = std::max(members - senders, 0.0);
            c = 0.75 * t.bandwidth;
        }
    }
    // Zero bandwidth falls back to tmin instead of dividing by zero. A size of 120 octets with n =
    // 2 and c = 400 gives 0.6 s, so a tmin of 5 s would win.
    const double base = c > 0 ? std::max(tmin, t.average_size * n / c) : tmin;
    return seconds(randomise(base, x));
}

// Everything planning a feedback report may change, kept so that a report that then
// fails to be written leaves the state as it was (the missing list included).
struct FeedbackSnapshot {
    std::array<std::uint16_t, kMaxMissing> missing{};
    std::size_t missing_count = 0;
    FeedbackScheduler scheduler;
    PendingDecision pending = PendingDecision::None;
    FeedbackCounts counts;
    bool full_compound_sent = false;

    // Must be taken before plan_feedback_report runs, as that call changes the state. The count is
    // capped to the fixed array, which avoids an allocation.
    explicit FeedbackSnapshot(const FeedbackState& f) noexcept
        : missing_count(std::min(f.missing.size(), kMaxMissing)),
          scheduler(f.scheduler),
          pending(f.pending),
          counts(f.counts),
          full_compound_sent(f.full_compound_sent) {
        std::copy_n(f.missing.begin(), missing_count, missing.begin());
    }
    void restore(FeedbackState& f) const {
        f.missing.assign(missing.begin(), missing.begin() + static_cast<std::ptrdiff_t>(missing_count));
        f.scheduler = scheduler;
        f.pending = pending;
        f.counts = counts;
        f.full_compound_sent = full_compound_sent;
    }
};

}  // namespace

// The members are initialised in declaration order, so items_ exists before chunks_ refers to it.
// The CNAME bytes are borrowed, so the stream must outlive this object and keep its cname
// unchanged meanwhile.
CnameChunk::CnameChunk(const rtp::RtpStream& stream) noexcept
    : items_{SdesItem{kSdesCname,
                      ByteView(reinterpret_cast<const std::uint8_t*>(stream.cname.data()), stream.cname.size())}},
      chunks_{SdesChunk{stream.ssrc, items_}} {}

Duration report_interval(const rtp::RtpStream& stream, double x) noexcept {
    const rtp::RtcpTiming& t = stream.rtcp;
    // The first report may come after half the usual minimum so that a new participant is
    // announced sooner. RTP/AVPF has its own minimum: 1 s at first and none later.
    double tmin = t.initial ? 2.5 : 5.0;
    if (t.avpf) tmin = t.initial ? 1.0 : 0.0;
    return interval_with(t, tmin, x);
}

void enable_feedback(rtp::RtpStream& stream, const Negotiated& negotiated, Instant now, double x) {
    // A renegotiation keeps the running scheduler and missing list and does not touch the report
    // timing.
    if (stream.feedback) {
        replace_negotiated(*stream.feedback, negotiated);
        return;
    }
    rtp::RtcpTiming& t = stream.rtcp;
    // Must be set before report_interval, which picks its minimum by this flag.
    t.avpf = true;
    const Duration interval = report_interval(stream, x);
    // Before the first report the deadline was drawn with the larger minimum, so it is drawn again
    // from the same starting point tp. Later deadlines stay.
    if (t.initial) t.tn = t.tp.saturating_add(interval);
    stream.feedback = new_feedback_state(negotiated, now, interval);
}

Instant next_deadline(const rtp::RtpStream& stream) noexcept {
    return stream.feedback ? next_feedback_deadline(*stream.feedback) : stream.rtcp.tn;
}

// Draws a new interval from the last report time with the current counts. If the membership grew,
// the candidate may lie beyond now, and the report is put off to it rather than sent. With
// feedback on, the feedback scheduler decides instead and the RTCP timing is left alone.
ReportDeadline report_deadline(rtp::RtpStream& stream, Instant now, double x) {
    if (stream.feedback) {
        const FeedbackDeadline d = feedback_report_deadline(*stream.feedback, now);
        if (d.due) return ReportDue{};
        return d.at;
    }
    rtp::RtcpTiming& t = stream.rtcp;
    const Instant candidate = t.tp.saturating_add(report_interval(stream, x));
    // Recorded even when the report is due, so that a later BYE scales the times from the count
    // used here.
    t.previous_members = t.members;
    if (now >= candidate) return ReportDue{};
    t.tn = candidate;
    return t.tn;
}

void reschedule(rtp::RtpStream& stream, Instant now, std::size_t size, double x) {
    rtp::RtcpTiming& t = stream.rtcp;
    // The average and the initial flag must change before the interval is drawn: they set its
    // length and its minimum, so the next interval already uses the 5 s minimum (0 under
    // RTP/AVPF).
    update_average(t, size);
    t.tp = now;
    t.initial = false;
    t.tn = now.saturating_add(report_interval(stream, x));
}

namespace {

// Writes the report the plan asks for (a regular report without feedback) and moves
// the stream only once it is written and protected.
PollResult send_report(rtp::RtpStream& s, MutableByteView buffer, Instant now, std::uint64_t now_ntp, double x,
                       const CodecImpairment& codec, const FeedbackPlan& plan) {
    // Three shapes follow from the plan: a regular report is a full compound with XR metrics and
    // restarts the timer, a reduced early one is just the NACK, and the rest are a full compound
    // without XR that leaves the timer running.
    const bool regular = plan.kind == FeedbackPlan::Kind::Regular;
    const bool reduced = plan.kind == FeedbackPlan::Kind::Early && plan.reduced_size;

    std::optional<BlockAndPriors> block;
    if (s.far_ssrc && !reduced) block = report_block(s, now_ntp);
    // Points into block, which therefore has to live until the compound is written.
    const std::span<const ReportBlock> blocks =
        block ? std::span<const ReportBlock>(&block->block, 1) : std::span<const ReportBlock>();

    RtcpCompound compound;
    compound.xr.ssrc = s.ssrc;
    if (regular && s.voip_metrics) {
        if (auto metrics = rtp::local_voip_metrics(s, codec)) compound.xr.content = *metrics;
    }
    // A sender report is used if media went out since the last regular report. An early report
    // reads the flag but does not clear it, so the next regular one is still a sender report.
    if (s.sent_since_report) {
        compound.report = SenderReport{blocks, now_ntp, sender_timestamp(s, now), s.packets_sent, s.octets_sent, s.ssrc};
    } else {
        compound.report = ReceiverReport{s.ssrc, blocks};
    }
    const CnameChunk cname(s);
    compound.sdes = cname.chunks();

    const std::size_t compound_size = reduced ? 0 : compound_length(compound).total;
    // A generic NACK has 12 octets of header and SSRCs plus 4 per entry, so 3 entries take 24.
    const std::size_t nack_size = plan.nacks.empty() ? 0 : 12 + 4 * plan.nacks.size();
    const std::size_t needed = rtp::rtcp_trailer_length(s) + compound_size + nack_size;
    // Checked before anything is written, with the SRTCP trailer included, so the caller learns
    // the full size to retry with.
    if (buffer.size() < needed) return ReportError{ReportError::BufferTooSmall{needed}};
    std::size_t written = 0;
    if (!reduced) {
        auto n = write_compound(compound, buffer);
        if (!n) return ReportError{ReportError::Writer{n.error()}};
        written = *n;
    }
    if (!plan.nacks.empty()) {
        // Appended behind the compound, or at the start of the buffer when the report is reduced.
        auto n = write_generic_nack(s.ssrc, s.far_ssrc.value_or(0), plan.nacks, buffer.subspan(written));
        if (!n) return ReportError{ReportError::Writer{n.error()}};
        written += *n;
    }
    auto length = protect(s, buffer, written);
    if (!length) return length.error();

    // From here on nothing can fail, so the stream may move. The priors advance with each report
    // that carried a block, early ones included, since the next fraction must start where this one
    // ended.
    if (block) {
        s.expected_prior = block->expected;
        s.received_prior = block->received;
    }
    if (regular) {
        s.sent_since_report = false;
        reschedule(s, now, *length, x);
    } else {
        // An early report counts towards the average size but leaves tp and tn as they were.
        update_average(s.rtcp, *length);
    }
    if (s.feedback) count_sent_feedback(*s.feedback, reduced, plan.nacks);
    return PollResult::Written{*length, next_deadline(s)};
}

}  // namespace

// Without feedback this writes a report whenever it is called, so the caller must have got
// ReportDue from report_deadline first. With feedback the plan decides, and NotDue tells when to
// ask again.
PollResult poll_report(rtp::RtpStream& s, MutableByteView buffer, Instant now, std::uint64_t now_ntp, double x,
                       const CodecImpairment& codec) {
    if (std::holds_alternative<rtp::AwaitingKeys>(s.srtp)) return ReportError{ReportError::NotKeyed{}};
    if (!s.feedback) {
        FeedbackPlan regular;
        regular.kind = FeedbackPlan::Kind::Regular;
        return send_report(s, buffer, now, now_ntp, x, codec, regular);
    }
    const FeedbackSnapshot snapshot(*s.feedback);
    // Regular reports under RTP/AVPF use the interval with a minimum of 0.
    const FeedbackPlan plan = plan_feedback_report(*s.feedback, interval_with(s.rtcp, 0.0, x), x);
    switch (plan.kind) {
        case FeedbackPlan::Kind::Nothing:
        case FeedbackPlan::Kind::Suppressed: return PollResult::NotDue{next_deadline(s)};
        case FeedbackPlan::Kind::Early:
        case FeedbackPlan::Kind::Regular:
        case FeedbackPlan::Kind::FeedbackOnly: break;
    }
    PollResult result = send_report(s, buffer, now, now_ntp, x, codec, plan);
    // Planning has already altered the feedback state; undoing it lets the same NACKs be planned
    // again on the next poll. The other stream fields need no undo, because send_report changes
    // them after its last failure point.
    if (result.get<ReportError>() != nullptr) snapshot.restore(*s.feedback);
    return result;
}

ReceiveOutcome receive(rtp::RtpStream& s, MutableByteView datagram, const SocketAddress& source, Instant now,
                       std::uint64_t now_ntp) {
    // For streams with SRTP the source is checked before any decryption work. Plain media skips
    // this and is checked by accept_source below, once the packet has proved to be valid RTCP.
    if (!std::holds_alternative<rtp::PlainMedia>(s.srtp) && !source_acceptable(s, source)) {
        return ReceiveOutcome::WrongSource{};
    }
    if (std::holds_alternative<rtp::AwaitingKeys>(s.srtp)) return ReceiveOutcome::NotKeyed{};
    std::size_t length = datagram.size();
    if (auto* session = session_of(s)) {
        auto n = srtp::unprotect_rtcp(*session, datagram);
        if (!n) return ReceiveOutcome::SrtcpRefused{n.error()};
        // Unprotection shortens the packet, so everything after this reads the plain part and not
        // the whole datagram.
        length = *n;
    }
    const ByteView bytes(datagram.data(), length);
    if (s.feedback) {
        // Without feedback a reduced-size packet is not tried here and has to pass
        // validate_compound like anything else.
        auto received = validate_received(bytes, s.feedback->negotiated.reduced_size);
        if (!received) {
            if (const auto* compound = received.error().get<RtcpReceiveError::Compound>()) {
                return ReceiveOutcome::InvalidCompound{compound->error};
            }
            return ReceiveOutcome::InvalidFeedback{received.error()};
        }
        if (received->reduced_size) {
            // A reduced-size packet ends here: it updates the average and the NACK counts but does
            // not make the far end a member.
            if (!accept_source(s, source)) return ReceiveOutcome::WrongSource{};
            update_average(s.rtcp, length);
            count_received_nacks(s.ssrc, *s.feedback, bytes);
            return ReceiveOutcome::ReducedSizeProcessed{};
        }
    }
    auto valid = validate_compound(bytes);
    if (!valid) return ReceiveOutcome::InvalidCompound{valid.error()};
    if (!accept_source(s, source)) return ReceiveOutcome::WrongSource{};

    if (s.feedback) count_received_nacks(s.ssrc, *s.feedback, bytes);
    update_average(s.rtcp, length);
    // The far end is counted once, at its first valid compound; on_bye takes it out again.
    if (!s.far_member) {
        s.far_member = true;
        s.rtcp.members = sat_add_u32(s.rtcp.members, 1);
    }

    ReceiveOutcome outcome = ReceiveOutcome::Processed{};
    bool first = true;
    for (std::size_t pos = 0; pos < length;) {
        auto packet = parse_packet(bytes.subspan(pos));
        // A zero length would also keep pos in place and loop forever.
        if (!packet || packet->length == 0) break;  // validated above; defensive only
        pos += packet->length;
        if (const auto* sr = std::get_if<SenderReportView>(&packet->body)) {
            // The SSRC of the leading report is kept apart from far_ssrc, so that a BYE can be
            // matched even while far_ssrc is unknown.
            if (first) s.far_rtcp_ssrc = sr->ssrc;
            if (s.far_ssrc && sr->ssrc == *s.far_ssrc) {
                // These two feed LSR and DLSR in our next report block, so they are taken just
                // from the source that block describes.
                s.held_sr_ntp = sr->ntp_timestamp;
                s.held_sr_arrival = now_ntp;
            }
            if (sr->ssrc == s.ssrc) {
                on_own_report_back(s, sr->ntp_timestamp, now_ntp);
            } else {
                on_report_blocks(s, sr->blocks, now_ntp);
            }
        } else if (const auto* rr = std::get_if<ReceiverReportView>(&packet->body)) {
            if (first) s.far_rtcp_ssrc = rr->ssrc;
            // Our own receiver report come back has no time of ours in it to measure by.
            if (rr->ssrc != s.ssrc) on_report_blocks(s, rr->blocks, now_ntp);
        } else if (const auto* bye = std::get_if<ByeView>(&packet->body)) {
            bool names_far_end = false;
            for (std::size_t i = 0; i < bye->source_count(); ++i) {
                const std::uint32_t ssrc = bye->source(i);
                if ((s.far_ssrc && ssrc == *s.far_ssrc) || (s.far_rtcp_ssrc && ssrc == *s.far_rtcp_ssrc)) {
                    names_far_end = true;
                }
            }
            // A BYE for other sources is ignored. The outcome stays ByeReceived even if more
            // packets follow, and a repeated BYE reports it again although on_bye does nothing
            // then.
            if (names_far_end) {
                on_bye(s, now);
                const ByteView reason = bye->reason.value_or(ByteView());
                // Copied into a string because the view refers to the caller's datagram.
                outcome = ReceiveOutcome::ByeReceived{std::string(reason.begin(), reason.end())};
            }
        } else if (const auto* xr = std::get_if<XrView>(&packet->body)) {
            // Kept for local_voip_metrics, which adds the far end's system delay to its one-way
            // estimate.
            if (auto about_us = xr->voip_metrics_about(s.ssrc)) s.far_metrics = *about_us;
        }
        first = false;
    }
    return outcome;
}

// Uses the same build, size check and protect order as send_report, and returns before any timing
// change on failure. The report is an empty receiver report even if media was sent.
Result<std::size_t, ReportError> send_bye(rtp::RtpStream& s, MutableByteView buffer, Instant now, ByteView reason,
                                          double x) {
    if (std::holds_alternative<rtp::AwaitingKeys>(s.srtp)) return fail(ReportError::NotKeyed{});
    const std::array<std::uint32_t, 1> sources{s.ssrc};
    const CnameChunk cname(s);
    RtcpCompound compound;
    compound.report = ReceiverReport{s.ssrc, {}};
    compound.sdes = cname.chunks();
    // An empty reason is left out rather than written as a zero-length text.
    compound.bye = ByeDescription{sources, reason.empty() ? std::nullopt : std::optional<ByteView>(reason)};
    const std::size_t needed = rtp::rtcp_trailer_length(s) + compound_length(compound).total;
    if (buffer.size() < needed) return fail(ReportError::BufferTooSmall{needed});
    auto written = write_compound(compound, buffer);
    if (!written) return fail(ReportError::Writer{written.error()});
    auto length = protect(s, buffer, *written);
    if (!length) return length;

    rtp::RtcpTiming& t = s.rtcp;
    if (t.members <= 50) {
        reschedule(s, now, *length, x);
    } else {
        // RFC 3550 6.3.7: a large session starts its BYE timing afresh.
        t.tp = now;
        t.members = 1;
        t.previous_members = 1;
        t.senders = 0;
        t.we_sent = false;
        t.initial = true;
        t.average_size = std::min(static_cast<double>(*length), kMaxOctets);
        // One member, no sender: the receiver share of the bandwidth for one report.
        t.tn = now.saturating_add(interval_with(t, t.avpf ? 1.0 : 2.5, x));
    }
    // Set last, after the BYE is in the buffer; from now on on_bye counts goodbyes upwards.
    t.leaving = true;
    return *length;
}

std::string ReportError::describe() const {
    struct Visitor {
        std::string operator()(const NotKeyed&) const { return "RTCP report: SRTP keys not known yet"; }
        std::string operator()(const BufferTooSmall& e) const {
            return fmt::format("RTCP report: needs a buffer of {} bytes", e.needed);
        }
        std::string operator()(const Writer& e) const { return e.error.describe(); }
        std::string operator()(const Srtcp& e) const { return fmt::format("RTCP report: {}", e.error.message()); }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace brenvo::rtcp

namespace brenvo::rtp {
namespace {

// Truncates towards zero and saturates at 65535; NaN and negative values become 0.
std::uint16_t cap16(double v) noexcept {
    if (!(v > 0)) return 0;
    return static_cast<std::uint16_t>(std::min(v, 65535.0));
}

// A share in 1/256 units: 5 of 100 gives 12, and a full share is capped at 255. The 128-bit
// product cannot overflow for large counters, and an empty total gives 0.
std::uint8_t cap_rate(std::uint64_t part, std::uint64_t whole) noexcept {
    if (whole == 0) return 0;
    const auto wide = static_cast<unsigned __int128>(part) * 256U / whole;
    return static_cast<std::uint8_t>(std::min<unsigned __int128>(wide, 255));
}

// Maps an R factor to a mean opinion score: 93.2 gives 1 + 3.262 + 0.147, about 4.41, which tenths
// turns into 44.
double mos(double r) noexcept {
    if (r <= 0) return 1.0;
    if (r >= 100) return 4.5;
    return 1 + 0.035 * r + r * (r - 60) * (100 - r) * 7e-6;
}

std::uint8_t tenths(double m) noexcept { return static_cast<std::uint8_t>(std::clamp(std::round(10 * m), 10.0, 50.0)); }

}  // namespace

Instant next_rtcp_deadline(const RtpStream& stream) noexcept { return rtcp::next_deadline(stream); }

// Starts from 93.2 and subtracts delay and loss impairments. An unknown codec returns the defaults
// of 127, which mark the scores as unavailable.
EModelScores r_factor(const rtcp::CodecImpairment& codec, double delay_ms, double loss_percent, double burst_ratio) {
    if (!codec.known) return EModelScores{};
    double idd = 0;
    // Delay costs nothing up to 100 ms. At 200 ms x is 1 and idd comes to about 3.
    if (delay_ms > 100) {
        const double x = std::log2(delay_ms / 100);
        idd = 25 * (std::pow(1 + std::pow(x, 6), 1.0 / 6) - 3 * std::pow(1 + std::pow(x / 3, 6), 1.0 / 6) + 2);
    }
    const double ppl = std::clamp(loss_percent, 0.0, 100.0);
    // Testing for loss first avoids 0 / 0 when bpl is 0. With ie 0, bpl 10, 10% loss and burst
    // ratio 1 this is 95 * 10 / 20 = 47.5, leaving R at 45.7 without delay.
    const double ie_eff = ppl > 0 ? codec.ie + (95 - codec.ie) * ppl / (ppl / burst_ratio + codec.bpl) : codec.ie;
    const double r = std::clamp(93.2 - idd - ie_eff, 0.0, 100.0);
    // Listening quality leaves the delay out, while conversational quality uses r with it.
    const double r_lq = std::clamp(93.2 - ie_eff, 0.0, 100.0);
    EModelScores out;
    out.r_factor = static_cast<std::uint8_t>(std::round(r));
    out.ext_r_factor = 127;
    out.mos_lq = tenths(mos(r_lq));
    out.mos_cq = tenths(mos(r));
    return out;
}

std::optional<rtcp::VoipMetricsBlock> local_voip_metrics(const RtpStream& s, const rtcp::CodecImpairment& codec) {
    if (!s.far_ssrc) return std::nullopt;
    const PlayoutBuffer& pb = s.playout;
    const BurstGapState& g = pb.burst_gap();
    const Quality q = pb.statistics();
    const double rate = pb.clock_rate();
    // Milliseconds per frame: a step of 160 at 8000 Hz gives 20.
    const double m = std::min(static_cast<double>(pb.frame_step()) * 1000.0 / rate, 4294967295.0);

    rtcp::VoipMetricsBlock b;
    b.ssrc = *s.far_ssrc;
    b.loss_rate = cap_rate(g.lost_total, g.expected);
    b.discard_rate = cap_rate(g.discarded_total, g.expected);
    b.gap_density = cap_rate(g.c14, g.c11 + g.c14);
    // The averages below divide by c13, so they need at least one such transition.
    if (g.c13 > 0) {
        const double c11 = static_cast<double>(g.c11), c13 = static_cast<double>(g.c13),
                     c14 = static_cast<double>(g.c14), c22 = static_cast<double>(g.c22),
                     c23 = static_cast<double>(g.c23), c33 = static_cast<double>(g.c33);
        const double p32_sum = c13 + c23 + c33;
        const double p32 = p32_sum > 0 ? c23 / p32_sum : 0.0;
        // With no c22 or c23 counts the quotient would be 0 / 0, so the probability is set to 1.
        // With c22 = c23 = c13 = 5 and c33 = 0, p23 and p32 are both 0.5 and the density is 128.
        const double p23 = (c22 + c23) == 0 ? 1.0 : 1 - c22 / (c22 + c23);
        const double density = (p23 + p32) > 0 ? 256 * p23 / (p23 + p32) : 0.0;
        b.burst_density = static_cast<std::uint8_t>(std::clamp(density, 0.0, 255.0));
        const double gap = m * (c11 + c14 + c13) / c13;
        // Mean length of a gap and burst together, less the gap. With 20 ms frames, c11 = 240 and
        // c14 = 5 added to the counts above, the gap is 20 * 250 / 5 = 1000 ms and the burst 80
        // ms.
        const double burst = m * (c11 + c14 + 2 * c13 + c22 + 2 * c23 + c33) / c13 - gap;
        b.gap_duration_ms = cap16(gap);
        b.burst_duration_ms = cap16(burst);
    } else {
        b.gap_duration_ms = g.lost == 1 ? cap16(m * static_cast<double>(g.expected)) : 0;
    }
    const double round_trip_ms = s.round_trip ? static_cast<double>(s.round_trip->millis()) : 0.0;
    b.round_trip_delay_ms = cap16(round_trip_ms);
    const double frame_ms = static_cast<double>(pb.frame_step()) * 1000.0 / rate;
    const double target_ms = static_cast<double>(pb.target()) * frame_ms;
    // The playout target plus one frame: a target of 3 frames of 20 ms gives 80.
    b.end_system_delay_ms = cap16(target_ms + frame_ms);
    b.jb_nominal_ms = cap16(target_ms);
    b.jb_maximum_ms = cap16(static_cast<double>(q.delay.nanos()) / 1e6);
    b.jb_abs_max_ms = cap16(static_cast<double>(pb.max_delay()) * frame_ms);
    // RFC 3611 uses 127 for levels that are not available.
    b.signal_level_dbm0 = 127;
    b.noise_level_dbm0 = 127;
    b.rerl_db = 127;
    b.gmin = 16;
    b.rx_config = rtcp::RxConfig{0, 3, 0};

    const double far_delay = s.far_metrics ? s.far_metrics->end_system_delay_ms : 0.0;
    // Both end delays and the round trip are summed and halved: 60, 80 and 100 ms give 120. A far
    // delay or round trip not yet known counts as 0, so early scores lean high.
    const double one_way = (far_delay + b.end_system_delay_ms + b.round_trip_delay_ms) / 2;
    // Turns the two 1/256 rates back into percent: a sum of 13 is about 5.1%.
    const double loss = (b.loss_rate + b.discard_rate) * 100.0 / 256.0;
    const EModelScores scores = r_factor(codec, one_way, loss, 1.0);
    b.r_factor = scores.r_factor;
    b.ext_r_factor = scores.ext_r_factor;
    b.mos_lq = scores.mos_lq;
    b.mos_cq = scores.mos_cq;
    return b;
}

}  // namespace brenvo::rtp
