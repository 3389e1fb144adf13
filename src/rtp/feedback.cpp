/*
 * Tracks gaps in received RTP sequence numbers, decides when RTCP feedback may go out, and reads
 * and writes the matching SDP lines. track_sequence fills the missing list and books an early slot
 * in the scheduler. On the timer, feedback_report_deadline stores a pending decision,
 * plan_feedback_report consumes it and picks the report kind, and count_sent_feedback records the
 * result once the report is out. That order matters, since each step reads state the one before it
 * left in FeedbackState. The SDP functions keep no state and work on borrowed text.
 */
#include "rtp/feedback.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/saturating.h"

namespace brenvo::rtcp {
namespace {

// d x factor, rounded to whole nanoseconds and kept within the Duration range.
Duration scale(Duration d, double factor) noexcept {
    const double ns = static_cast<double>(d.nanos()) * factor;
    // Both limits sit just inside the signed 64-bit range (about 9.22e18), because llround has no
    // defined result outside it. The negated comparison also catches NaN, which becomes
    // Duration::max().
    if (!(ns < 9.2e18)) return Duration::max();
    if (!(ns > -9.2e18)) return Duration::min();
    return Duration::from_nanos(std::llround(ns));
}

double clamp_unit(double x, double when_not_finite) noexcept {
    if (!std::isfinite(x)) return when_not_finite;
    return std::clamp(x, 0.0, 1.0);
}

// One entry names a base packet plus one more for each bit set in blp, so a blp of 0b101 stands
// for 3 packets.
std::uint64_t packets_in(const NackEntry& e) noexcept {
    return 1 + static_cast<std::uint64_t>(std::popcount(e.blp));
}

std::uint32_t load32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

FeedbackState new_feedback_state(const Negotiated& negotiated, Instant now, Duration t) {
    FeedbackState s;
    s.missing.reserve(kMaxMissing);  // never grows past this: no allocation per packet
    s.negotiated = negotiated;
    s.scheduler.t_rr_interval = negotiated.trr_interval.value_or(Duration::zero());
    s.scheduler.t_rr_last = now;
    s.scheduler.t_rr = t;
    s.scheduler.tn = now.saturating_add(t);
    s.scheduler.allow_early = true;
    return s;
}

// Counts, report timing and the last sequence number survive the change. Missing numbers are
// dropped once NACK is no longer agreed, so a later plan has nothing left to ask for.
void replace_negotiated(FeedbackState& state, const Negotiated& negotiated) noexcept {
    state.negotiated = negotiated;
    state.scheduler.t_rr_interval = negotiated.trr_interval.value_or(Duration::zero());
    if (!negotiated.generic_nack) state.missing.clear();
}

void track_sequence(FeedbackState& state, std::uint16_t sequence, Instant now) {
    if (!state.last_sequence) {
        state.last_sequence = sequence;
        return;
    }
    const std::uint16_t last = *state.last_sequence;
    if (sequence == last) return;
    // The unsigned 16-bit difference keeps working across wraparound: last 65534 and sequence 2
    // give 4, so 65535, 0 and 1 are missing. Distances of 32768 and up count as backwards.
    const auto d = static_cast<std::uint16_t>(sequence - last);
    if (d >= 32768) {
        // Older: a late or reordered packet that may have been listed as missing.
        std::erase(state.missing, sequence);
        return;
    }
    // Moved forward before the checks below, so a gap that is not listed still becomes the new
    // reference point and is not looked at again.
    state.last_sequence = sequence;
    // A distance of 1 means nothing was lost. A jump of more than kMaxMissing lists nothing at
    // all, while a distance of exactly 64 can list up to 63 numbers.
    if (!state.negotiated.generic_nack || d < 2 || d > kMaxMissing) return;
    bool grew = false;
    // Stops at a full list, so the older entries stay and the newest losses go unlisted. This
    // keeps the vector within the capacity reserved at creation.
    for (std::uint16_t k = 1; k < d && state.missing.size() < kMaxMissing; ++k) {
        const auto lost = static_cast<std::uint16_t>(last + k);
        if (std::ranges::find(state.missing, lost) != state.missing.end()) continue;
        state.missing.push_back(lost);
        grew = true;
    }
    // Asked only when a new loss was listed. The request also books the slot in the scheduler, and
    // x = 0.0 removes the random delay, so a newly granted early time is now.
    if (grew && request_early(state.scheduler, now, std::nullopt, 0.0).kind == EarlyAnswer::Kind::TooLate) {
        state.missing.clear();
    }
}

void reset_tracker(FeedbackState& state) noexcept {
    state.last_sequence.reset();
    state.missing.clear();
}

// Answers whether feedback may go out ahead of tn, and books the slot if so. `x` picks the point
// within the dither window, from 0 for at once to 1 for its end; a non-finite x counts as 0.5.
EarlyAnswer request_early(FeedbackScheduler& s, Instant now, std::optional<Instant> latest_useful,
                          double x) noexcept {
    const Duration dither = s.point_to_point ? Duration::zero() : scale(s.t_rr, 0.5);
    // A slot already booked is shared, so further losses join the same packet and the timing is
    // not shifted a second time. The answer is never earlier than now.
    if (s.early_time) {
        if (latest_useful && *s.early_time > *latest_useful) return {EarlyAnswer::Kind::TooLate, {}};
        return {EarlyAnswer::Kind::At, std::max(*s.early_time, now)};
    }
    // An early packet needs an unspent allowance and a whole dither window before tn. Testing tn
    // >= now first keeps the subtraction from going negative.
    if (s.allow_early && s.tn >= now && s.tn.duration_since(now) >= dither) {
        const Instant early = now.saturating_add(scale(dither, clamp_unit(x, 0.5)));
        s.early_time = early;
        s.allow_early = false;
        const Instant previous_tn = s.tn;
        // The early packet is paid for by pushing the next regular report back one interval. With
        // t_rr_last 10 s, t_rr 5 s and tn 15 s, tn becomes 20 s and t_rr_last 15 s. tn has to be
        // computed before t_rr_last is overwritten.
        s.tn = s.t_rr_last.saturating_add(s.t_rr.saturating_mul(2));
        s.t_rr_last = previous_tn;
        return {EarlyAnswer::Kind::At, early};
    }
    if (latest_useful && *latest_useful < s.tn) return {EarlyAnswer::Kind::TooLate, {}};
    return {EarlyAnswer::Kind::Wait, {}};
}

RegularDecision regular_report_decision(FeedbackScheduler& s, bool nacks_pending, Duration t, double x) noexcept {
    // Spreads the agreed interval over 0.5 to 1.5 times its length, so 5 s with x = 0.5 stays 5 s.
    // A non-finite x gives the longest wait, 1.5 times.
    const Duration r = scale(s.t_rr_interval, clamp_unit(x, 1.0) + 0.5);
    RegularDecision decision = RegularDecision::Regular;
    // With the last regular report at 10 s, r of 5 s and tn at 12 s, 15 > 12 and the full report
    // is held back. The first report and streams without an interval go out as regular.
    // last_regular stays put on a skip, so the wait runs from the last full report.
    if (!s.t_rr_interval.is_zero() && s.last_regular && s.last_regular->saturating_add(r) > s.tn) {
        decision = nacks_pending ? RegularDecision::FeedbackOnly : RegularDecision::Suppress;
    } else {
        s.last_regular = s.tn;
    }
    // Runs for all three outcomes, so even a suppressed report moves the schedule on and restores
    // the early allowance. The next tn counts from the old tn, not from the time of the call, so
    // late timers do not add drift.
    s.t_rr_last = s.tn;
    s.t_rr = t;
    s.tn = s.tn.saturating_add(t);
    s.allow_early = true;
    s.early_time.reset();
    return decision;
}

// An early slot is tested before tn. When both have passed, the early decision comes first;
// planning it clears early_time, and the next call then finds the regular report due. If tn has
// passed but the early time has not, the regular report wins and its decision drops the slot.
FeedbackDeadline feedback_report_deadline(FeedbackState& state, Instant now) noexcept {
    const FeedbackScheduler& s = state.scheduler;
    if (s.early_time) {
        if (now >= *s.early_time) {
            state.pending = PendingDecision::Early;
            return {true, now};
        }
        if (now < s.tn) return {false, std::min(*s.early_time, s.tn)};
    } else if (now < s.tn) {
        return {false, s.tn};
    }
    state.pending = PendingDecision::Regular;
    return {true, now};
}

Instant next_feedback_deadline(const FeedbackState& state) noexcept {
    const FeedbackScheduler& s = state.scheduler;
    return s.early_time ? std::min(*s.early_time, s.tn) : s.tn;
}

FeedbackPlan plan_feedback_report(FeedbackState& state, Duration t, double x) {
    FeedbackPlan plan;
    const PendingDecision pending = state.pending;
    // Cleared up front so one due deadline yields one plan; a second call without a new deadline
    // returns Nothing.
    state.pending = PendingDecision::None;
    switch (pending) {
        case PendingDecision::None:
            return plan;
        case PendingDecision::Early:
            // The early slot is spent whether or not anything goes out; without this
            // the deadline would stay "due" until tn and every later loss would ride an
            // early packet of its own, where RFC 4585 allows one per regular interval.
            state.scheduler.early_time.reset();
            plan.nacks = build_nack_entries(state.missing);
            if (plan.nacks.empty()) return plan;
            sat_inc(state.counts.early_packets);
            plan.kind = FeedbackPlan::Kind::Early;
            // A reduced-size packet also has to wait until count_sent_feedback has seen a full
            // compound go out.
            plan.reduced_size = state.negotiated.reduced_size && state.full_compound_sent;
            return plan;
        case PendingDecision::Regular:
            switch (regular_report_decision(state.scheduler, !state.missing.empty(), t, x)) {
                case RegularDecision::Regular:
                    plan.kind = FeedbackPlan::Kind::Regular;
                    plan.nacks = build_nack_entries(state.missing);
                    return plan;
                case RegularDecision::FeedbackOnly:
                    plan.kind = FeedbackPlan::Kind::FeedbackOnly;
                    plan.nacks = build_nack_entries(state.missing);
                    return plan;
                // Reached only with an empty missing list, since pending losses turn a held-back
                // report into FeedbackOnly.
                case RegularDecision::Suppress:
                    sat_inc(state.counts.suppressed);
                    plan.kind = FeedbackPlan::Kind::Suppressed;
                    return plan;
            }
    }
    return plan;
}

void count_received_nacks(std::uint32_t our_ssrc, FeedbackState& state, ByteView rtcp) noexcept {
    std::size_t offset = 0;
    // offset grows only by lengths already checked against the remainder, so the subtraction
    // cannot wrap. Each step is at least 4 bytes, so the loop ends.
    while (rtcp.size() - offset >= 4) {
        const std::uint8_t* p = rtcp.data() + offset;
        // The header length counts 32-bit words minus one: a field of 2 means 12 bytes. A packet
        // claiming more than is left ends the walk, with earlier counts kept.
        const std::size_t declared = 4 * ((std::size_t{p[2]} << 8 | p[3]) + 1);
        if (declared > rtcp.size() - offset) return;
        const ByteView bytes = rtcp.subspan(offset, declared);
        offset += declared;
        if (p[1] != static_cast<std::uint8_t>(RtcpPacketType::Rtpfb) || (p[0] & 0x1Fu) != kNackFormat) continue;
        auto packet = parse_packet(bytes);  // refuses a bad padding count
        if (!packet) continue;
        const auto* fb = std::get_if<OtherPacket>(&packet->body);
        // The body starts with two SSRCs, the sender's and then the media source's, followed by
        // 4-byte NACK entries. This check also keeps the subtraction below from wrapping.
        if (!fb || fb->body.size() < 8) continue;
        const std::size_t fci = fb->body.size() - 8;
        if (fci == 0 || fci % 4 != 0) continue;
        if (load32(fb->body.data() + 4) != our_ssrc) continue;
        sat_inc(state.counts.nacks_received);
        for (std::size_t i = 8; i < fb->body.size(); i += 4) {
            const NackEntry e{static_cast<std::uint16_t>(fb->body[i] << 8 | fb->body[i + 1]),
                              static_cast<std::uint16_t>(fb->body[i + 2] << 8 | fb->body[i + 3])};
            sat_add_to(state.counts.packets_asked_for, packets_in(e));
        }
    }
}

// Call after every report sent: a full compound, even one without NACKs, is what allows
// reduced-size packets later.
void count_sent_feedback(FeedbackState& state, bool reduced_size, std::span<const NackEntry> entries) noexcept {
    if (reduced_size) {
        sat_inc(state.counts.reduced_size_packets);
    } else {
        state.full_compound_sent = true;
    }
    if (entries.empty()) return;
    sat_inc(state.counts.nacks_sent);
    for (const auto& e : entries) sat_add_to(state.counts.packets_nacked, packets_in(e));
}

// --- SDP attributes ---

namespace {

constexpr std::string_view kFeedbackAttribute = "rtcp-fb";
constexpr std::string_view kRsizeAttribute = "rtcp-rsize";

bool targets(const FeedbackLine& line, std::uint8_t payload_type) noexcept {
    return !line.payload_type || *line.payload_type == payload_type;
}

}  // namespace

std::optional<std::uint32_t> parse_decimal(std::string_view text) noexcept {
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (!ascii::is_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
        // 4294967295 passes and 4294967296 is refused.
        if (v > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// Splits at single spaces, so a doubled or trailing space makes an empty token and the line is
// refused. The exact token count matters too: "96 nack" is generic NACK, while "96 nack pli" gives
// none.
std::optional<FeedbackLine> parse_feedback_value(std::string_view text) noexcept {
    std::array<std::string_view, 4> tokens{};
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t space = text.find(' ', start);
        if (count == tokens.size()) return std::nullopt;  // more tokens than any line we use
        tokens[count++] = text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    FeedbackLine line;
    if (tokens[0] != "*") {
        const auto pt = parse_decimal(tokens[0]);
        if (!pt || *pt > 127) return std::nullopt;
        line.payload_type = static_cast<std::uint8_t>(*pt);
    }
    if (count == 2 && tokens[1] == "nack") {
        line.kind = FeedbackLine::Kind::GenericNack;
        return line;
    }
    if (count == 3 && tokens[1] == "trr-int") {
        const auto ms = parse_decimal(tokens[2]);
        if (!ms) return std::nullopt;
        line.kind = FeedbackLine::Kind::TrrInt;
        line.trr_int_ms = *ms;
        return line;
    }
    return std::nullopt;
}

FeedbackAttribute write_feedback_attribute(const FeedbackLine& line) {
    std::string value = line.payload_type ? fmt::format("{}", *line.payload_type) : std::string("*");
    switch (line.kind) {
        case FeedbackLine::Kind::GenericNack:
            value += " nack";
            break;
        case FeedbackLine::Kind::TrrInt:
            value += fmt::format(" trr-int {}", line.trr_int_ms);
            break;
    }
    return FeedbackAttribute{std::string(kFeedbackAttribute), std::move(value)};
}

SectionFeedback read_feedback_attributes(std::span<const AttributeText> attributes, std::uint8_t payload_type) noexcept {
    SectionFeedback out;
    std::optional<std::uint32_t> specific, wildcard;
    for (const auto& a : attributes) {
        if (a.name != kFeedbackAttribute || !a.value) continue;
        const auto line = parse_feedback_value(*a.value);
        if (!line || !targets(*line, payload_type)) continue;
        switch (line->kind) {
            case FeedbackLine::Kind::GenericNack:
                out.generic_nack = true;
                break;
            case FeedbackLine::Kind::TrrInt: {
                // A value for the exact payload type beats a "*" value in either order, and the
                // first of each sort wins. "* trr-int 100" followed by "96 trr-int 50" gives 50 ms
                // for payload type 96.
                auto& slot = line->payload_type ? specific : wildcard;
                if (!slot) slot = line->trr_int_ms;
                break;
            }
        }
    }
    if (const auto ms = specific ? specific : wildcard) out.trr_interval = Duration::from_millis(*ms);
    return out;
}

bool has_rsize_attribute(std::span<const AttributeText> attributes) noexcept {
    return std::ranges::any_of(attributes, [](const AttributeText& a) { return a.name == kRsizeAttribute && !a.value; });
}

std::optional<MediaProfile> profile_kind(std::string_view profile) noexcept {
    if (ascii::iequals(profile, "RTP/AVP")) return MediaProfile::RtpAvp;
    if (ascii::iequals(profile, "RTP/SAVP")) return MediaProfile::RtpSavp;
    if (ascii::iequals(profile, "RTP/AVPF")) return MediaProfile::RtpAvpf;
    if (ascii::iequals(profile, "RTP/SAVPF")) return MediaProfile::RtpSavpf;
    return std::nullopt;
}

// Echoes the offer lines this end understands, rewritten from their parsed form. An unknown or
// non-feedback profile gets an empty answer. Lines for payload types we do not use are dropped,
// "*" lines are kept, and rtcp-rsize is added only when it was offered and is switched on here.
std::vector<FeedbackAttribute> answer_feedback_attributes(std::string_view offer_profile,
                                                          std::span<const AttributeText> offer_attributes,
                                                          std::span<const std::uint8_t> our_payload_types,
                                                          bool reduced_size_on) {
    std::vector<FeedbackAttribute> out;
    const auto profile = profile_kind(offer_profile);
    if (profile != MediaProfile::RtpAvpf && profile != MediaProfile::RtpSavpf) return out;
    for (const auto& a : offer_attributes) {
        if (a.name != kFeedbackAttribute || !a.value) continue;
        const auto line = parse_feedback_value(*a.value);
        if (!line) continue;
        if (line->payload_type && std::ranges::find(our_payload_types, *line->payload_type) == our_payload_types.end()) {
            continue;
        }
        out.push_back(write_feedback_attribute(*line));
    }
    if (reduced_size_on && has_rsize_attribute(offer_attributes)) out.push_back({std::string(kRsizeAttribute), {}});
    return out;
}

}  // namespace brenvo::rtcp
