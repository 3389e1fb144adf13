/*
 * Runs one RTP stream in both directions: it builds and protects outgoing packets, and takes
 * incoming ones through source check, SRTP, header, address learning, SSRC, sequence, jitter and
 * playout, in that order. The steps share the stream's state, so a packet refused late has already
 * left its mark on the earlier ones. The srtp variant decides whether packets go plain, are
 * protected, or are refused until keys arrive. Changes of address, codec or SSRC reset the parts
 * of the receive state that no longer apply. At the end, RTCP sources are checked against the
 * address RTP has learnt.
 */
#include "rtp/stream.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/saturating.h"
#include "rtp/rtcp.h"

namespace brenvo::rtp {
namespace {

constexpr std::uint16_t kLatchAfter = 25;
constexpr std::uint16_t kMaxDropout = 3000;
constexpr std::uint16_t kMaxMisorder = 100;

// The size a first report will have: an RR without blocks and our CNAME chunk.
double initial_average_size(const RtpStream& s) noexcept {
    const rtcp::CnameChunk cname(s);
    rtcp::RtcpCompound compound;
    compound.report = rtcp::ReceiverReport{s.ssrc, {}};
    compound.sdes = cname.chunks();
    return std::min(static_cast<double>(rtcp::compound_length(compound).total), 4294967295.0);
}

// A peer's SDES parameters must not switch SRTP authentication off: whatever the
// parameters say, every context of a stream authenticates.
void insist_on_authentication(srtp::SrtpSession& session) noexcept {
    session.outbound.params.authenticate_srtp = true;
    session.inbound.context.params.authenticate_srtp = true;
    if (session.previous) session.previous->context.params.authenticate_srtp = true;
}

// Null both for a plain stream and for one still waiting for keys, so code that must not fall back
// to plain RTP tests for AwaitingKeys first.
srtp::SrtpSession* session_of(RtpStream& s) noexcept { return std::get_if<srtp::SrtpSession>(&s.srtp); }
const srtp::SrtpSession* session_of(const RtpStream& s) noexcept { return std::get_if<srtp::SrtpSession>(&s.srtp); }

// Expected and received counts of the last report are only meaningful against the sequence state
// they were taken from, so they go whenever that state restarts.
void forget_reports(RtpStream& s) noexcept {
    s.held_sr_ntp.reset();
    s.held_sr_arrival.reset();
    s.expected_prior = 0;
    s.received_prior = 0;
}

// RFC 3550 A.1; true when the packet may be used.
bool update_sequence(RtpStream& s, std::uint16_t seq, ReceiveOutcome& refusal) {
    SequenceState& q = s.seq;
    if (!q.initialised) {
        q = SequenceState{};
        q.base = q.highest = seq;
        q.probation = 1;
        q.initialised = true;
        refusal = ReceiveOutcome::Probation{};
        return false;
    }
    // A source is taken after two consecutive packets. Sequence 500 is refused as Probation and
    // 501 is accepted, with base and count starting from 501. Any other number restarts the wait
    // from itself.
    if (q.probation > 0) {
        if (seq == static_cast<std::uint16_t>(q.highest + 1)) {
            q.probation = 0;
            q.base = q.highest = seq;
            q.cycles = 0;
            q.received = 1;
            q.bad_sequence.reset();
            return true;
        }
        q.probation = 1;
        q.highest = seq;
        refusal = ReceiveOutcome::Probation{};
        return false;
    }
    // The distance is taken modulo 65536, so a wrap looks like a small step: from 65534 to 2 it is
    // 4, and since 2 is below 65534 one cycle is added. A distance of 0, a repeat of the highest,
    // also passes here and is left to the playout buffer to detect.
    const auto d = static_cast<std::uint16_t>(seq - q.highest);
    if (d < kMaxDropout) {
        if (seq < q.highest) q.cycles = sat_add_u32(q.cycles, 1);
        q.highest = seq;
        q.received = sat_add_u64(q.received, 1);
        return true;
    }
    // Up to 99 behind the highest counts as reordering: with highest 10, sequence 65530 gives
    // 65520, which is above 65436. The packet is counted, but highest and cycles stay.
    if (d > 65536 - kMaxMisorder) {
        q.received = sat_add_u64(q.received, 1);
        return true;
    }
    if (q.bad_sequence && *q.bad_sequence == seq) {
        // Two in a row after the jump: the source restarted.
        q.base = q.highest = seq;
        q.cycles = 0;
        q.received = 1;
        q.bad_sequence.reset();
        s.playout.reset();
        forget_reports(s);
        if (s.feedback) rtcp::reset_tracker(*s.feedback);
        return true;
    }
    // Remembers the number that would follow the jump, so one stray packet does not restart the
    // counts but a second in sequence does.
    q.bad_sequence = static_cast<std::uint16_t>(seq + 1);
    refusal = ReceiveOutcome::SequenceJump{};
    return false;
}

}  // namespace

RtpStream::RtpStream(const RtpStreamConfig& config, double x)
    : remote(config.remote),
      accepted(config.accepted),
      playout(config.clock_rate, config.playout),
      cname(config.cname),
      ssrc(config.ssrc),
      clock_rate(config.clock_rate),
      next_timestamp(config.first_timestamp),
      next_sequence(config.first_sequence),
      marker_used(config.marker_used),
      voip_metrics(config.voip_metrics),
      payload_type(config.payload_type) {
    // The order matters: the average size is worked out from the stream's cname and ssrc, and the
    // report interval is computed from the stream with bandwidth and average size already set.
    rtcp.bandwidth = config.rtcp_bandwidth > 0 ? config.rtcp_bandwidth : 0.0;
    rtcp.average_size = initial_average_size(*this);
    rtcp.tn = Instant().saturating_add(rtcp::report_interval(*this, x));
}

RtpStream new_stream(const RtpStreamConfig& config, double x) { return RtpStream(config, x); }

RtpStream new_stream_awaiting_keys(const RtpStreamConfig& config, double x, std::uint8_t srtp_policy) {
    RtpStream s(config, x);
    s.srtp = AwaitingKeys{srtp_policy};
    return s;
}

// Authentication is forced on before the session becomes part of the stream, so no packet passes
// under the parameters as negotiated.
RtpStream new_stream_with_session(const RtpStreamConfig& config, double x, srtp::SrtpSession session) {
    RtpStream s(config, x);
    insist_on_authentication(session);
    s.srtp = std::move(session);
    return s;
}

void reconfigure(RtpStream& s, const StreamSettings& settings) {
    if (settings.clock_rate != s.clock_rate && s.clock_rate != 0) {
        // RFC 3550 A.8 compares transits in timestamp units: the one held is in the old
        // clock's and would make the next difference meaningless. The estimate itself
        // carries on, converted to the new units.
        s.previous_transit.reset();
        // A jitter of 80 at 8000 Hz becomes 80 * 48000 / 8000 = 480 at 48000 Hz. The test above
        // keeps an old rate of zero out of the division.
        const std::uint64_t scaled = std::uint64_t{s.jitter} * settings.clock_rate / s.clock_rate;
        s.jitter = static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled, 0xFFFFFFFFU));
    }
    s.payload_type = settings.payload_type;
    s.clock_rate = settings.clock_rate;
    s.marker_used = settings.marker_used;
    s.marker_pending = true;
    s.anchor.reset();
    s.accepted = settings.accepted;
    s.playout.rebuild(settings.clock_rate, settings.playout);
    // Compares with the configured address, not the learnt one, so a stream whose packets come
    // from elsewhere is not reset when the settings repeat the same remote.
    if (settings.remote != s.remote) {
        set_remote_address(s, settings.remote);
        reset_receive(s);
    }
}

// The address in use until now, learnt or configured, is remembered so that packets still on their
// way from it do not capture the stream again at once; receive holds them back for a while. Both
// learnt sources are cleared, so learning starts over.
void set_remote_address(RtpStream& s, const SocketAddress& address) {
    const SocketAddress current = s.rtp_source ? *s.rtp_source : s.remote;
    if (current == address) {
        s.previous_remote.reset();
    } else {
        s.previous_remote = current;
    }
    s.previous_count = 0;
    s.remote = address;
    s.rtp_source.reset();
    s.rtcp_source.reset();
}

// Keys are taken only by a stream that waits for them. A plain stream stays plain and a running
// session is not replaced; that goes through the rekey functions.
bool install_srtp(RtpStream& s, srtp::SrtpSession session) {
    // A session that is not taken is destroyed here, which wipes its keys.
    if (!std::holds_alternative<AwaitingKeys>(s.srtp)) return false;
    insist_on_authentication(session);
    s.srtp = std::move(session);
    return true;
}

void rekey_outbound(RtpStream& s, const srtp::SrtpParams& params, srtp::SrtpMasterKey master, bool keep) {
    auto* session = session_of(s);
    if (session == nullptr) return;  // the key goes out of scope wiped
    // The flag is set on a copy before the call because the SRTP layer stores these parameters in
    // the context.
    srtp::SrtpParams p = params;
    p.authenticate_srtp = true;
    srtp::rekey_outbound(*session, p, std::move(master), keep);
}

void rekey_inbound(RtpStream& s, const srtp::SrtpParams& params, srtp::SrtpMasterKey master, bool keep) {
    auto* session = session_of(s);
    if (session == nullptr) return;
    srtp::SrtpParams p = params;
    p.authenticate_srtp = true;
    srtp::rekey_inbound(*session, p, std::move(master), keep);
    insist_on_authentication(*session);
}

// Forgets the far end but keeps the learnt source addresses and the SRTP session. The next packet
// sets the SSRC again and has to pass probation.
void reset_receive(RtpStream& s) {
    s.far_ssrc.reset();
    s.candidate.reset();
    s.far_rtcp_ssrc.reset();
    s.seq = SequenceState{};
    s.playout.reset();
    s.playout.clear_burst_gap();
    forget_reports(s);
    if (s.feedback) rtcp::reset_tracker(*s.feedback);
    s.previous_transit.reset();
    s.jitter = 0;
    s.ssrc_from_previous = false;
    // The BYE already took the far end out of the counts; a new far end is counted
    // afresh when it shows up.
    if (s.bye_received) {
        s.far_member = false;
        s.bye_received = false;
    }
}

// The SSRC is set after the reset, which clears it. It is passed by value, so clearing the
// candidate cannot change it.
void adopt_ssrc(RtpStream& s, std::uint32_t ssrc) {
    reset_receive(s);
    s.far_ssrc = ssrc;
}

std::size_t rtp_trailer_length(const RtpStream& s) noexcept {
    const auto* session = session_of(s);
    return session ? srtp::rtp_trailer_length(session->outbound.params) : 0;
}

std::size_t rtcp_trailer_length(const RtpStream& s) noexcept {
    const auto* session = session_of(s);
    return session ? srtp::rtcp_trailer_length(session->outbound.params) : 0;
}

// Counters, sequence number and sender membership move only after the header is written and
// protection has succeeded, so a failed send can be repeated with the same sequence number. The
// room for the SRTP trailer is checked up front because protection works in the same buffer. The
// octet count covers the payload alone.
Result<std::size_t, SendError> send_packet(RtpStream& s, const OutgoingPacket& packet, MutableByteView buffer) {
    if (std::holds_alternative<AwaitingKeys>(s.srtp)) return fail(SendError::NotKeyed{});
    const std::size_t needed = kFixedHeaderSize + packet.payload.size() + rtp_trailer_length(s);
    if (buffer.size() < needed) return fail(SendError::BufferTooSmall{needed, buffer.size()});
    RtpHeader header;
    header.payload = packet.payload;
    header.timestamp = packet.timestamp;
    header.ssrc = s.ssrc;
    header.sequence = s.next_sequence;
    header.payload_type = packet.payload_type;
    header.marker = packet.marker;
    auto written = write_header(header, buffer);
    if (!written) return fail(SendError::Header{written.error()});
    std::size_t length = *written;
    if (auto* session = session_of(s)) {
        auto protected_length = srtp::protect_rtp(session->outbound, buffer, length);
        if (!protected_length) return fail(SendError::Srtp{protected_length.error()});
        length = *protected_length;
    }
    s.next_sequence = static_cast<std::uint16_t>(s.next_sequence + 1);
    if (!s.rtcp.we_sent) {
        s.rtcp.we_sent = true;
        s.rtcp.senders = sat_add_u32(s.rtcp.senders, 1);
    }
    s.packets_sent += 1;
    s.octets_sent += static_cast<std::uint32_t>(std::min<std::size_t>(packet.payload.size(), 0xFFFFFFFFU));
    s.sent_since_report = true;
    return length;
}

// The marker and the timestamp change only after a successful send, so a payload that failed goes
// out again with the same timestamp and still carries its marker.
Result<std::size_t, SendError> send_payload(RtpStream& s, ByteView payload, std::uint32_t timestamp_step,
                                            MutableByteView buffer) {
    const OutgoingPacket packet{payload, s.next_timestamp, s.payload_type, s.marker_used && s.marker_pending};
    auto length = send_packet(s, packet, buffer);
    if (!length) return length;
    s.marker_pending = false;
    s.next_timestamp += timestamp_step;
    return length;
}

// Each early return names the step that refused the packet. SRTP comes before address learning, so
// on a protected stream a packet that fails authentication cannot change the learnt source.
// Decryption works in the datagram itself, and everything after it must use `length`, which no
// longer includes the trailer.
ReceiveOutcome receive(RtpStream& s, MutableByteView datagram, const SocketAddress& source, Instant now) {
    // 1. Source.
    if (!s.follow_source && s.rtp_source && *s.rtp_source != source) return ReceiveOutcome::WrongSource{};

    // 2. SRTP.
    if (std::holds_alternative<AwaitingKeys>(s.srtp)) return ReceiveOutcome::NotKeyed{};
    std::size_t length = datagram.size();
    if (auto* session = session_of(s)) {
        auto n = srtp::unprotect_rtp(*session, datagram);
        if (!n) return ReceiveOutcome::SrtpRefused{n.error()};
        length = *n;
    }

    // 3, 4. Header and payload type.
    auto parsed = parse_header(ByteView(datagram.data(), length));
    if (!parsed) return ReceiveOutcome::Malformed{parsed.error()};
    const RtpHeader& h = *parsed;
    if (!s.accepted.contains(h.payload_type)) return ReceiveOutcome::PayloadTypeNotAccepted{h.payload_type};

    // 5. Address learning.
    bool from_previous_unlatched = false;
    if (!s.rtp_source) {
        bool latch = true;
        // A source other than the previous address is latched at its first packet. The previous
        // address has to send 25: its first 24 packets are handled without latching, and the 25th
        // makes it the source again.
        if (s.previous_remote && *s.previous_remote == source) {
            s.previous_count = s.previous_count == 0xFFFF ? s.previous_count : s.previous_count + 1;
            if (s.previous_count < kLatchAfter) {
                latch = false;
                from_previous_unlatched = true;
            }
        }
        if (latch) {
            // The SSRC held came from the old address while nothing was latched. Dropping it here
            // lets the next step take the new sender's SSRC at once instead of making it earn a
            // takeover as a candidate.
            if (s.ssrc_from_previous && s.far_ssrc && *s.far_ssrc != h.ssrc) reset_receive(s);
            s.rtp_source = source;
            s.previous_remote.reset();
        }
    }

    // 6. SSRC.
    if (!s.far_ssrc) {
        s.far_ssrc = h.ssrc;
        s.ssrc_from_previous = from_previous_unlatched;
    } else if (*s.far_ssrc != h.ssrc) {
        if (!s.rtp_source || *s.rtp_source != source) return ReceiveOutcome::SsrcMismatch{h.ssrc};
        // A new SSRC from the latched source needs a run of consecutive packets. If it starts at
        // 100, packets 100 and 101 are refused as mismatches and 102 is adopted but then refused
        // as Probation, because the reset restarted the sequence state; 103 is the first accepted.
        if (s.candidate && s.candidate->ssrc == h.ssrc && s.candidate->next_sequence == h.sequence) {
            if (s.candidate->count >= 2) {
                adopt_ssrc(s, h.ssrc);
            } else {
                ++s.candidate->count;
                s.candidate->next_sequence = static_cast<std::uint16_t>(h.sequence + 1);
                return ReceiveOutcome::SsrcMismatch{h.ssrc};
            }
        } else {
            s.candidate = SsrcCandidate{h.ssrc, static_cast<std::uint16_t>(h.sequence + 1), 1};
            return ReceiveOutcome::SsrcMismatch{h.ssrc};
        }
    } else {
        // A packet from the current SSRC breaks the candidate's run, so two interleaved sources do
        // not keep replacing each other.
        s.candidate.reset();
    }

    // 7. Sequence.
    ReceiveOutcome refusal = ReceiveOutcome::Accepted{};
    if (!update_sequence(s, h.sequence, refusal)) return refusal;

    // 8. Membership.
    if (!s.far_member) {
        s.far_member = true;
        s.rtcp.members = sat_add_u32(s.rtcp.members, 1);
    }
    if (!s.far_sender) {
        s.far_sender = true;
        s.rtcp.senders = sat_add_u32(s.rtcp.senders, 1);
    }

    // 9. Jitter.
    const std::uint32_t transit = rtp_units(now, s.clock_rate) - h.timestamp;
    if (s.previous_transit) s.jitter = jitter_step(s.jitter, transit, *s.previous_transit);
    s.previous_transit = transit;

    // 10. Playout.
    const InsertResult inserted = s.playout.insert(h, now);
    switch (inserted.kind) {
        case InsertResult::Kind::Duplicate: return ReceiveOutcome::Duplicate{};
        case InsertResult::Kind::Late: return ReceiveOutcome::Late{};
        case InsertResult::Kind::Accepted: break;
    }
    // When following the source, only a packet the playout buffer accepted moves the address; a
    // late or duplicate one from elsewhere does not.
    if (s.follow_source) s.rtp_source = source;
    if (s.feedback) rtcp::track_sequence(*s.feedback, h.sequence, now);
    return ReceiveOutcome::Accepted{};
}

PlayoutDecision pull_frame(RtpStream& s, bool pause) { return s.playout.pull(pause); }

// Gives nothing until playout has started, even if packets are already waiting in the buffer.
std::optional<PlayoutPacket> peek_next_payload(const RtpStream& s) {
    if (!s.playout.playing()) return std::nullopt;
    return s.playout.peek();
}

Quality receive_statistics(const RtpStream& s) { return s.playout.statistics(); }

std::string SendError::describe() const {
    // There is one overload for each kind of error, so a kind added to the variant without one
    // fails to compile.
    struct Visitor {
        std::string operator()(const NotKeyed&) const { return "RTP send: SRTP keys not known yet"; }
        std::string operator()(const BufferTooSmall& e) const {
            return fmt::format("RTP send: packet of {} bytes in a buffer of {}", e.needed, e.size);
        }
        std::string operator()(const Header& e) const { return e.error.describe(); }
        std::string operator()(const Srtp& e) const { return fmt::format("RTP send: {}", e.error.message()); }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace brenvo::rtp

namespace brenvo::rtcp {

// The peer is the latched RTP source, else the configured address; the port may differ
// from it, but once an RTCP source on the peer's address is latched only it is taken.
bool source_acceptable(const rtp::RtpStream& s, const SocketAddress& source) noexcept {
    const SocketAddress& peer = s.rtp_source ? *s.rtp_source : s.remote;
    if (source.ip() != peer.ip()) return false;
    // A latched RTCP source on another IP address is left over from before the peer moved. It is
    // ignored, and accept_source replaces it with the new one.
    if (s.rtcp_source && s.rtcp_source->ip() == peer.ip()) return *s.rtcp_source == source;
    return true;
}

bool accept_source(rtp::RtpStream& s, const SocketAddress& source) {
    if (!source_acceptable(s, source)) return false;
    s.rtcp_source = source;
    return true;
}

}  // namespace brenvo::rtcp
