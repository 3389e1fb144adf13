#pragma once
// One audio RTP/RTCP session of a call's media seen from this end: our outgoing source,
// the far end's source, the address latch, the RFC 3550 receive statistics, the playout
// buffer, the RTCP timing state and the optional SRTP session. No I/O: datagrams and time
// come in as arguments, packets are written into the caller's buffer.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "base/error_variant.h"
#include "base/ip.h"
#include "base/result.h"
#include "base/time.h"
#include "rtp/feedback.h"
#include "rtp/playout.h"
#include "rtp/srtp/protect.h"
#include "rtp/srtp/session.h"
#include "rtp/wire.h"

namespace brenvo::rtp {

// One bit per payload type 0-127.
class PayloadTypeSet {
public:
    PayloadTypeSet() = default;
    void add(std::uint8_t pt) noexcept {
        if (pt < 128) bits_.set(pt);
    }
    bool contains(std::uint8_t pt) const noexcept { return pt < 128 && bits_.test(pt); }
    friend bool operator==(const PayloadTypeSet&, const PayloadTypeSet&) = default;

private:
    std::bitset<128> bits_;
};

struct RtpStreamConfig {
    SocketAddress remote;
    PayloadTypeSet accepted;
    std::string cname;
    double rtcp_bandwidth = 0.0;  // octets per second
    std::uint32_t ssrc = 0;
    std::uint32_t clock_rate = 8000;
    std::uint32_t first_timestamp = 0;
    PlayoutConfig playout;
    std::uint16_t first_sequence = 0;
    bool marker_used = true;
    bool voip_metrics = false;  // the negotiated "rtcp-xr" VoIP-metrics option
    std::uint8_t payload_type = 0;
};

// What a codec change or readdress applies (`reconfigure`).
struct StreamSettings {
    SocketAddress remote;
    PayloadTypeSet accepted;
    PlayoutConfig playout;
    std::uint32_t clock_rate = 8000;
    bool marker_used = true;
    std::uint8_t payload_type = 0;
};

// The SRTP slot: no SRTP, keys still to come (holding the media session's policy byte),
// or a ready session.
struct PlainMedia {};
struct AwaitingKeys {
    std::uint8_t policy = 0;
};
using SrtpSlot = std::variant<PlainMedia, AwaitingKeys, srtp::SrtpSession>;

// RFC 3550 appendix A.1 sequence state.
struct SequenceState {
    std::uint64_t received = 0;
    std::uint32_t cycles = 0;
    std::uint16_t base = 0;
    std::uint16_t highest = 0;
    std::optional<std::uint16_t> bad_sequence;
    std::uint8_t probation = 0;
    bool initialised = false;
};

struct SsrcCandidate {
    std::uint32_t ssrc = 0;
    std::uint16_t next_sequence = 0;
    std::uint8_t count = 0;
};

struct MediaClockAnchor {
    Instant encoded;
    std::uint32_t timestamp = 0;
};

struct RtcpTiming {
    Instant tp;  // last report
    Instant tn;  // next report
    double bandwidth = 0.0;
    double average_size = 0.0;
    std::uint32_t previous_members = 1;
    std::uint32_t members = 1;
    std::uint32_t senders = 0;
    bool we_sent = false;
    bool initial = true;
    bool leaving = false;
    bool avpf = false;
};

struct RtpStream {
    SrtpSlot srtp;

    // Receive reports.
    std::optional<std::uint64_t> held_sr_ntp;       // the far end's last sender report
    std::optional<std::uint64_t> held_sr_arrival;   // its arrival, NTP
    std::uint64_t expected_prior = 0;
    std::uint64_t received_prior = 0;

    // Jitter (RFC 3550 A.8), kept x16.
    std::optional<std::uint32_t> previous_transit;
    std::uint32_t jitter = 0;

    // Addresses.
    SocketAddress remote;
    std::optional<SocketAddress> rtp_source;
    std::optional<SocketAddress> rtcp_source;
    std::optional<SocketAddress> previous_remote;
    std::uint16_t previous_count = 0;

    PayloadTypeSet accepted;
    PlayoutBuffer playout;

    // Far end.
    std::optional<std::uint32_t> far_ssrc;
    std::optional<std::uint32_t> far_rtcp_ssrc;
    SequenceState seq;
    std::optional<SsrcCandidate> candidate;

    bool ssrc_from_previous = false;
    bool follow_source = false;
    bool far_member = false;
    bool far_sender = false;
    bool bye_received = false;

    RtcpTiming rtcp;

    // Round trip.
    std::optional<Duration> round_trip;
    bool round_trip_measured = false;
    std::uint8_t far_fraction_lost = 0;
    std::uint64_t far_reports = 0;

    std::string cname;

    // Sending.
    std::uint32_t ssrc = 0;
    std::uint32_t clock_rate = 8000;
    std::uint32_t next_timestamp = 0;
    std::uint32_t packets_sent = 0;  // wrapping
    std::uint32_t octets_sent = 0;   // wrapping
    std::uint16_t next_sequence = 0;
    bool marker_used = true;
    bool marker_pending = true;
    bool sent_since_report = false;
    bool voip_metrics = false;
    std::uint8_t payload_type = 0;

    std::optional<MediaClockAnchor> anchor;
    std::optional<rtcp::FeedbackState> feedback;  // while RTP/AVPF is on
    std::optional<rtcp::VoipMetricsBlock> far_metrics;

    RtpStream(const RtpStreamConfig& config, double x);
};

RtpStream new_stream(const RtpStreamConfig& config, double x);
RtpStream new_stream_awaiting_keys(const RtpStreamConfig& config, double x, std::uint8_t srtp_policy);
RtpStream new_stream_with_session(const RtpStreamConfig& config, double x, srtp::SrtpSession session);

void reconfigure(RtpStream& stream, const StreamSettings& settings);
void set_remote_address(RtpStream& stream, const SocketAddress& address);
// True when the stream was awaiting keys and now holds the session; otherwise the
// session is dropped and its keys wiped.
bool install_srtp(RtpStream& stream, srtp::SrtpSession session);
void rekey_outbound(RtpStream& stream, const srtp::SrtpParams& params, srtp::SrtpMasterKey master, bool keep);
void rekey_inbound(RtpStream& stream, const srtp::SrtpParams& params, srtp::SrtpMasterKey master, bool keep);
void reset_receive(RtpStream& stream);
void adopt_ssrc(RtpStream& stream, std::uint32_t ssrc);

// Bytes SRTP appends to an RTP packet of this stream (0 when plain or awaiting keys).
std::size_t rtp_trailer_length(const RtpStream& stream) noexcept;
// The same for an RTCP compound (SRTCP index, tag and MKI).
std::size_t rtcp_trailer_length(const RtpStream& stream) noexcept;

struct SendErrorKinds {
    struct NotKeyed { friend bool operator==(const NotKeyed&, const NotKeyed&) = default; };
    struct BufferTooSmall {
        std::size_t needed;
        std::size_t size;
        friend bool operator==(const BufferTooSmall&, const BufferTooSmall&) = default;
    };
    struct Header {
        RtpWriteError error;
        friend bool operator==(const Header&, const Header&) = default;
    };
    struct Srtp {
        srtp::SrtpError error;
        friend bool operator==(const Srtp&, const Srtp&) = default;
    };

    using Variant = std::variant<NotKeyed, BufferTooSmall, Header, Srtp>;
};

struct SendError : ErrorVariant<SendErrorKinds> {
    using ErrorVariant::ErrorVariant;
    std::string describe() const;
};

// One outgoing packet with no CSRC or extension: written, protected when keyed, and on
// success the sequence number and the sent counters move. Voice and telephone events
// both go through here.
struct OutgoingPacket {
    ByteView payload;
    std::uint32_t timestamp = 0;
    std::uint8_t payload_type = 0;
    bool marker = false;
};
Result<std::size_t, SendError> send_packet(RtpStream& stream, const OutgoingPacket& packet, MutableByteView buffer);

Result<std::size_t, SendError> send_payload(RtpStream& stream, ByteView payload, std::uint32_t timestamp_step,
                                            MutableByteView buffer);

struct ReceiveOutcomeKinds {
    struct Accepted { friend bool operator==(const Accepted&, const Accepted&) = default; };
    struct Malformed {
        RtpHeaderError error;
        friend bool operator==(const Malformed&, const Malformed&) = default;
    };
    struct PayloadTypeNotAccepted {
        std::uint8_t payload_type;
        friend bool operator==(const PayloadTypeNotAccepted&, const PayloadTypeNotAccepted&) = default;
    };
    struct WrongSource { friend bool operator==(const WrongSource&, const WrongSource&) = default; };
    struct SsrcMismatch {
        std::uint32_t ssrc;
        friend bool operator==(const SsrcMismatch&, const SsrcMismatch&) = default;
    };
    struct Probation { friend bool operator==(const Probation&, const Probation&) = default; };
    struct SequenceJump { friend bool operator==(const SequenceJump&, const SequenceJump&) = default; };
    struct Duplicate { friend bool operator==(const Duplicate&, const Duplicate&) = default; };
    struct Late { friend bool operator==(const Late&, const Late&) = default; };
    struct SrtpRefused {
        srtp::SrtpError error;
        friend bool operator==(const SrtpRefused&, const SrtpRefused&) = default;
    };
    struct NotKeyed { friend bool operator==(const NotKeyed&, const NotKeyed&) = default; };

    using Variant = std::variant<Accepted, Malformed, PayloadTypeNotAccepted, WrongSource, SsrcMismatch, Probation,
                                 SequenceJump, Duplicate, Late, SrtpRefused, NotKeyed>;
};

struct ReceiveOutcome : ErrorVariant<ReceiveOutcomeKinds> {
    using ErrorVariant::ErrorVariant;
    template <typename T>
    bool is() const noexcept { return holds<T>(); }
};

// The datagram may be rewritten in place by SRTP unprotection.
ReceiveOutcome receive(RtpStream& stream, MutableByteView datagram, const SocketAddress& source, Instant now);

PlayoutDecision pull_frame(RtpStream& stream, bool pause);
std::optional<PlayoutPacket> peek_next_payload(const RtpStream& stream);
Quality receive_statistics(const RtpStream& stream);

}  // namespace brenvo::rtp

namespace brenvo::rtcp {
// Whether an RTCP datagram from `source` would be accepted, without latching it.
bool source_acceptable(const rtp::RtpStream& stream, const SocketAddress& source) noexcept;
// Whether an RTCP datagram from `source` is acceptable; latches it.
bool accept_source(rtp::RtpStream& stream, const SocketAddress& source);
}  // namespace brenvo::rtcp
