#pragma once
// The RTCP side of an RTP stream: report timing (RFC 3550 section 6.3 with timer
// reconsideration), building sender and receiver reports with an SDES CNAME and an
// RFC 3611 VoIP-metrics block, reading what the far end reports, the BYE, and the
// VoIP metrics with their E-model scores this end computes about the far end.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "base/error_variant.h"
#include "base/ip.h"
#include "base/result.h"
#include "base/time.h"
#include "rtp/feedback.h"
#include "rtp/srtp/protect.h"
#include "rtp/stream.h"
#include "rtp/wire.h"

namespace brenvo::rtcp {

// E-model input for the codec in use (ITU-T G.113 values).
struct CodecImpairment {
    bool known = false;
    double ie = 0.0;
    double bpl = 0.0;
};

// Our SDES chunk: our SSRC with one CNAME item, borrowing the stream's CNAME. Not
// copyable, since the chunk points at the item beside it.
class CnameChunk {
public:
    explicit CnameChunk(const rtp::RtpStream& stream) noexcept;
    CnameChunk(const CnameChunk&) = delete;
    CnameChunk& operator=(const CnameChunk&) = delete;
    std::span<const SdesChunk> chunks() const noexcept { return chunks_; }

private:
    std::array<SdesItem, 1> items_;
    std::array<SdesChunk, 1> chunks_;
};

// RFC 3550 A.7: the randomised interval from the stream's current counts.
Duration report_interval(const rtp::RtpStream& stream, double x) noexcept;

// Switches the stream to RTP/AVPF (RFC 4585), or replaces what was agreed when it
// runs RTP/AVPF already.
void enable_feedback(rtp::RtpStream& stream, const Negotiated& negotiated, Instant now, double x);

// The deadline the call media waits for (regular reports only).
Instant next_deadline(const rtp::RtpStream& stream) noexcept;

struct ReportDue {
    friend bool operator==(const ReportDue&, const ReportDue&) = default;
};
using ReportDeadline = std::variant<ReportDue, Instant>;
// Timer reconsideration (RFC 3550 6.3.6).
ReportDeadline report_deadline(rtp::RtpStream& stream, Instant now, double x);

// After a regular report of `size` octets.
void reschedule(rtp::RtpStream& stream, Instant now, std::size_t size, double x);

struct ReportErrorKinds {
    struct NotKeyed { friend bool operator==(const NotKeyed&, const NotKeyed&) = default; };
    struct BufferTooSmall {
        std::size_t needed;
        friend bool operator==(const BufferTooSmall&, const BufferTooSmall&) = default;
    };
    struct Writer {
        RtcpWriteError error;
        friend bool operator==(const Writer&, const Writer&) = default;
    };
    struct Srtcp {
        srtp::SrtpError error;
        friend bool operator==(const Srtcp&, const Srtcp&) = default;
    };

    using Variant = std::variant<NotKeyed, BufferTooSmall, Writer, Srtcp>;
};

struct ReportError : ErrorVariant<ReportErrorKinds> {
    using ErrorVariant::ErrorVariant;
    std::string describe() const;
};

struct PollResultKinds {
    struct Written {
        std::size_t length;
        Instant next;
        friend bool operator==(const Written&, const Written&) = default;
    };
    struct NotDue {
        Instant next;
        friend bool operator==(const NotDue&, const NotDue&) = default;
    };
    using Variant = std::variant<Written, NotDue, ReportError>;
};

struct PollResult : ErrorVariant<PollResultKinds> {
    using ErrorVariant::ErrorVariant;
};

// Builds (and protects when keyed) a regular report into buffer. A failed poll leaves
// the stream as it was, report priors included.
PollResult poll_report(rtp::RtpStream& stream, MutableByteView buffer, Instant now, std::uint64_t now_ntp, double x,
                       const CodecImpairment& codec);

struct ReceiveOutcomeKinds {
    struct Processed { friend bool operator==(const Processed&, const Processed&) = default; };
    struct ByeReceived {
        std::string reason;
        friend bool operator==(const ByeReceived&, const ByeReceived&) = default;
    };
    struct WrongSource { friend bool operator==(const WrongSource&, const WrongSource&) = default; };
    struct InvalidCompound {
        RtcpValidateError error;
        friend bool operator==(const InvalidCompound&, const InvalidCompound&) = default;
    };
    struct SrtcpRefused {
        srtp::SrtpError error;
        friend bool operator==(const SrtcpRefused&, const SrtcpRefused&) = default;
    };
    struct NotKeyed { friend bool operator==(const NotKeyed&, const NotKeyed&) = default; };
    struct ReducedSizeProcessed {
        friend bool operator==(const ReducedSizeProcessed&, const ReducedSizeProcessed&) = default;
    };
    // With feedback on, a datagram that fails the RFC 4585 / RFC 5506 arrival checks.
    struct InvalidFeedback {
        RtcpReceiveError error;
        friend bool operator==(const InvalidFeedback&, const InvalidFeedback&) = default;
    };

    using Variant = std::variant<Processed, ByeReceived, WrongSource, InvalidCompound, SrtcpRefused, NotKeyed,
                                 ReducedSizeProcessed, InvalidFeedback>;
};

struct ReceiveOutcome : ErrorVariant<ReceiveOutcomeKinds> {
    using ErrorVariant::ErrorVariant;
    template <typename T>
    bool is() const noexcept { return holds<T>(); }
};

// The datagram may be rewritten in place by SRTCP unprotection.
ReceiveOutcome receive(rtp::RtpStream& stream, MutableByteView datagram, const SocketAddress& source, Instant now,
                       std::uint64_t now_ntp);

// The goodbye compound (RR without blocks, SDES CNAME, BYE), written and protected.
Result<std::size_t, ReportError> send_bye(rtp::RtpStream& stream, MutableByteView buffer, Instant now, ByteView reason,
                                          double x);

}  // namespace brenvo::rtcp

namespace brenvo::rtp {

Instant next_rtcp_deadline(const RtpStream& stream) noexcept;

// RFC 3611 section 4.7 about the far end; none while its SSRC is unknown.
std::optional<rtcp::VoipMetricsBlock> local_voip_metrics(const RtpStream& stream, const rtcp::CodecImpairment& codec);

struct EModelScores {
    std::uint8_t r_factor = 127;
    std::uint8_t ext_r_factor = 127;
    std::uint8_t mos_lq = 127;
    std::uint8_t mos_cq = 127;
    friend bool operator==(const EModelScores&, const EModelScores&) = default;
};
// ITU-T G.107 with the one-way delay in ms, the loss in percent and the burst ratio.
EModelScores r_factor(const rtcp::CodecImpairment& codec, double delay_ms, double loss_percent, double burst_ratio);

}  // namespace brenvo::rtp
