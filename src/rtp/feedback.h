#pragma once
// RTP/AVPF feedback (RFC 4585) with reduced-size RTCP (RFC 5506): the missing-packet
// tracker that feeds generic NACKs, the early and regular report timing, the counts
// of feedback sent and received, and the "rtcp-fb" / "rtcp-rsize" SDP attributes.
// This end asks for retransmissions but keeps no retransmission buffer, so NACKs
// from the far end are only counted.
//
// The SDP side works on attribute text (name and optional value), not on the SDP
// model, so this module stays independent of the session-description code; the
// media session hands in the lines of a section and appends what comes back.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/time.h"
#include "rtp/wire.h"

namespace brenvo::rtcp {

inline constexpr std::size_t kMaxMissing = 64;

// What both ends agreed for a stream.
struct Negotiated {
    bool generic_nack = false;
    std::optional<Duration> trr_interval;
    bool reduced_size = false;
    friend bool operator==(const Negotiated&, const Negotiated&) = default;
};

// Saturating.
struct FeedbackCounts {
    std::uint64_t nacks_sent = 0;
    std::uint64_t packets_nacked = 0;
    std::uint64_t nacks_received = 0;
    std::uint64_t packets_asked_for = 0;
    std::uint64_t early_packets = 0;
    std::uint64_t reduced_size_packets = 0;
    std::uint64_t suppressed = 0;
    friend bool operator==(const FeedbackCounts&, const FeedbackCounts&) = default;
};

// RFC 4585 section 3.5 timing. tn is the next regular report.
struct FeedbackScheduler {
    Duration t_rr_interval;  // the agreed trr-int; zero for none
    Instant t_rr_last;
    Instant tn;
    Duration t_rr;  // the interval last computed
    std::optional<Instant> last_regular;
    std::optional<Instant> early_time;
    bool allow_early = true;
    bool point_to_point = true;  // both ends are the only members
};

enum class PendingDecision : std::uint8_t { None, Early, Regular };

struct FeedbackState {
    std::vector<std::uint16_t> missing;  // in the order found, at most kMaxMissing
    Negotiated negotiated;
    FeedbackScheduler scheduler;
    bool full_compound_sent = false;
    PendingDecision pending = PendingDecision::None;
    FeedbackCounts counts;
    std::optional<std::uint16_t> last_sequence;
};

// The state rtcp::enable_feedback installs on a stream that had none: `t` is the
// interval the stream computed with the AVPF minimum. (The stream itself switches
// AVPF on and moves its first report time while still initial.)
FeedbackState new_feedback_state(const Negotiated& negotiated, Instant now, Duration t);
// rtcp::enable_feedback on a stream that already has a feedback state.
void replace_negotiated(FeedbackState& state, const Negotiated& negotiated) noexcept;

// For every packet the playout buffer accepted.
void track_sequence(FeedbackState& state, std::uint16_t sequence, Instant now);
// The stream's sequence state restarted.
void reset_tracker(FeedbackState& state) noexcept;

struct EarlyAnswer {
    enum class Kind : std::uint8_t { At, Wait, TooLate };
    Kind kind = Kind::Wait;
    Instant at;  // for At
    friend bool operator==(const EarlyAnswer&, const EarlyAnswer&) = default;
};
EarlyAnswer request_early(FeedbackScheduler& scheduler, Instant now, std::optional<Instant> latest_useful,
                          double x) noexcept;

enum class RegularDecision : std::uint8_t { Regular, FeedbackOnly, Suppress };
// When a regular report is due; `t` is the freshly computed interval.
RegularDecision regular_report_decision(FeedbackScheduler& scheduler, bool nacks_pending, Duration t,
                                        double x) noexcept;

// rtcp::report_deadline with a feedback state: due now (and the pending decision
// set) or the instant to wait for.
struct FeedbackDeadline {
    bool due = false;
    Instant at;
};
FeedbackDeadline feedback_report_deadline(FeedbackState& state, Instant now) noexcept;
// rtp::next_rtcp_deadline with a feedback state: the earlier of tn and an early time.
Instant next_feedback_deadline(const FeedbackState& state) noexcept;

// What rtcp::poll_report is to send with a feedback state; consumes the pending
// decision. The NACK entries are taken from the missing list.
struct FeedbackPlan {
    enum class Kind : std::uint8_t {
        Nothing,       // early report due without anything to ask for, or no decision pending
        Early,         // a NACK: alone when reduced_size, else after a compound without XR
        Regular,       // the full compound (XR when agreed), then the NACK if any
        FeedbackOnly,  // a compound without XR and the NACK; not a regular report
        Suppressed,    // nothing sent; counted
    };
    Kind kind = Kind::Nothing;
    bool reduced_size = false;
    std::vector<NackEntry> nacks;
};
// `t` is the interval with the AVPF minimum of 0 (used for a regular decision).
FeedbackPlan plan_feedback_report(FeedbackState& state, Duration t, double x);

// Counts the generic NACKs in a received RTCP datagram that ask our SSRC for packets.
void count_received_nacks(std::uint32_t our_ssrc, FeedbackState& state, ByteView rtcp) noexcept;
// After a feedback-state report was sent.
void count_sent_feedback(FeedbackState& state, bool reduced_size, std::span<const NackEntry> entries) noexcept;

// --- SDP attributes ---

// One attribute line of a media section, borrowed.
struct AttributeText {
    std::string_view name;
    std::optional<std::string_view> value;
};

// An attribute to append to a section: without a value it is written "a=name".
struct FeedbackAttribute {
    std::string name;
    std::optional<std::string> value;
    friend bool operator==(const FeedbackAttribute&, const FeedbackAttribute&) = default;
};

struct FeedbackLine {
    enum class Kind : std::uint8_t { GenericNack, TrrInt };
    std::optional<std::uint8_t> payload_type;  // none for "*"
    Kind kind = Kind::GenericNack;
    std::uint32_t trr_int_ms = 0;  // for TrrInt
    friend bool operator==(const FeedbackLine&, const FeedbackLine&) = default;
};

enum class MediaProfile : std::uint8_t { RtpAvp, RtpSavp, RtpAvpf, RtpSavpf };

std::optional<std::uint32_t> parse_decimal(std::string_view text) noexcept;
// None for every line this end does not use.
std::optional<FeedbackLine> parse_feedback_value(std::string_view text) noexcept;
FeedbackAttribute write_feedback_attribute(const FeedbackLine& line);

struct SectionFeedback {
    bool generic_nack = false;
    std::optional<Duration> trr_interval;
    friend bool operator==(const SectionFeedback&, const SectionFeedback&) = default;
};
SectionFeedback read_feedback_attributes(std::span<const AttributeText> attributes, std::uint8_t payload_type) noexcept;
bool has_rsize_attribute(std::span<const AttributeText> attributes) noexcept;
std::optional<MediaProfile> profile_kind(std::string_view profile) noexcept;
// The feedback attributes of the answer's section, from the offer's profile text
// and attributes.
std::vector<FeedbackAttribute> answer_feedback_attributes(std::string_view offer_profile,
                                                          std::span<const AttributeText> offer_attributes,
                                                          std::span<const std::uint8_t> our_payload_types,
                                                          bool reduced_size_on);

}  // namespace brenvo::rtcp
