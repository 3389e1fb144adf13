// The per-call poll (DTLS timers, ICE, the stall watchdog), the call's next
// deadline, the paths ICE tried, and the statistics snapshot.
#include <algorithm>

#include "engine/call_media/call_media.h"
#include "rtp/rtcp.h"

namespace brenvo::call_media {
namespace {

// The directions in which the far end is expected to send, and so those in which its silence can
// count as a stall.
bool receives(Direction d) { return d == Direction::SendRecv || d == Direction::RecvOnly; }

// The moment from which silence is counted. Both poll_timers and next_media_deadline use it, so
// the wake-up time and the test made at that time agree. For a pausing G.729 far end with RTP last
// at 10 s and RTCP at 14 s it gives 14 s; otherwise it gives 10 s.
Instant stall_reference(const CallMedia& media) {
    // A G.729 far end in a silence period (its last frame a SID or none) may send nothing but RTCP.
    const auto& codec = media.codec_state;
    if (codec.family == CodecFamily::G729 && codec.g729_decoder && codec.g729_decoder->last_was_speech == 0) {
        return std::max(media.last_rtp_arrival, media.last_rtcp_arrival);
    }
    return media.last_rtp_arrival;
}

// Whether the watchdog is running. A true answer means stall_interval is set, so callers may
// dereference it. The stalled flag turns it off after one event, until receive_media accepts an
// RTP packet and clears the flag.
bool stall_active(const CallMedia& media) {
    return media.stall_interval && !media.stalled && receives(media.direction);
}

// Keeps the earlier of the two; an empty best means nothing is due yet and takes the candidate as
// it is.
void earliest(std::optional<Instant>& best, Instant candidate) {
    if (!best || candidate < *best) best = candidate;
}

}  // namespace

// Runs whatever is due at now. It is meant to be called at or after the time next_media_deadline
// gives, and calling it early does no harm to the watchdog, which compares times itself.
void poll_timers(CallMedia& media, Instant now) {
    if (media.link) dtls_timer(media, now);
    if (auto* full = std::get_if<std::unique_ptr<FullIce>>(&media.ice)) {
        refill_transaction_ids(**full);
        ice::poll((*full)->agent, now);
    }
    // Comes after the agent's poll so that a path chosen or lost during it is acted on in the same
    // pass. It also runs for a lite responder, which has no poll step here but may have a changed
    // pair waiting.
    if (!std::holds_alternative<std::monostate>(media.ice)) handle_ice_event(media);
    if (stall_active(media)) {
        const Duration silence = now.duration_since(stall_reference(media));
        // The comparison includes equality because the deadline is exactly reference plus
        // interval. With 100 s and 5 s, a poll at 105 s must mark the stall; if it did not, the
        // same deadline would be returned again at once.
        if (silence >= *media.stall_interval) {
            media.stalled = true;
            // The event counts from the last RTP packet even when RTCP put the stall off. With RTP
            // at 10 s, RTCP at 14 s and an interval of 5 s, a pausing G.729 call stalls at 19 s
            // and reports 9 s.
            queue_event(media, MediaEvent{MediaEvent::Stalled{now.duration_since(media.last_rtp_arrival)}});
        }
    }
    // Received text whose wait for a missing packet ran out.
    (void)text_timers(media, now);
}

// The earliest time at which poll_timers has something to do for this call, or nothing when no
// timer is pending. It only reads state, so the answer holds until the next datagram, poll or
// change to the call.
std::optional<Instant> next_media_deadline(const CallMedia& media) {
    std::optional<Instant> best;
    // RTCP: somewhere to send, keys in place, and with ICE a path.
    const bool has_target = media.rtcp_destination == RtcpDestination::Separate ||
                            media.rtcp_destination == RtcpDestination::Multiplexed;
    const bool keyed = !std::holds_alternative<rtp::AwaitingKeys>(media.stream.srtp);
    if (has_target && keyed && !ice_path_missing(media)) {
        // The stream keeps its own clock, which starts at zero at media.epoch, so the offset is
        // added to the epoch: 50 s and 5 s give 55 s. The cap at INT64_MAX keeps a very distant
        // deadline from turning negative in the signed cast.
        const Instant offset = rtp::next_rtcp_deadline(media.stream);
        earliest(best, media.epoch.saturating_add(Duration::from_nanos(static_cast<std::int64_t>(
                           std::min<std::uint64_t>(offset.nanos(), static_cast<std::uint64_t>(INT64_MAX))))));
    }
    if (stall_active(media)) earliest(best, stall_reference(media).saturating_add(*media.stall_interval));
    for (const std::optional<DtlsLink>* slot : {&media.link, &media.successor}) {
        if (!*slot) continue;
        const DtlsLink& link = **slot;
        // A link that is connected or given up has no handshake timer left, and counting it would
        // cause needless wake-ups.
        if (link.given_up || dtls::state(link.endpoint) == dtls::DtlsState::Connected) continue;
        Instant at = link.give_up_at;
        // The give-up time counts even with no resend pending, so an idle handshake still ends.
        // With give-up at 30 s and a resend at 2 s, the link asks for 2 s.
        if (auto resend = dtls::next_deadline(link.endpoint)) at = std::min(at, *resend);
        earliest(best, at);
    }
    if (const auto* full = std::get_if<std::unique_ptr<FullIce>>(&media.ice)) {
        if (auto at = ice::next_deadline((*full)->agent)) earliest(best, *at);
    }
    if (media.text) {
        if (auto at = text::next_receive_deadline(media.text->receiver)) earliest(best, *at);
    }
    return best;
}

// Lists what ICE tried: with the full agent, the pairs first and then the relays; with the lite
// responder, the selected pair alone; without ICE, nothing.
std::vector<PathEntry> path_candidates(const CallMedia& media) {
    std::vector<PathEntry> out;
    if (const auto* full = std::get_if<std::unique_ptr<FullIce>>(&media.ice)) {
        const ice::IceAgent& agent = (*full)->agent;
        for (const ice::PairReportRow& row : ice::pair_report(agent, (*full)->stream)) {
            out.push_back(PathEntry{row.local_address, row.remote_address, row.priority, row.outcome, row.error_code,
                                    PathEntryKind::Pair, row.local_kind, row.remote_kind});
        }
        for (const ice::RelayReportRow& row : ice::relay_report(agent)) {
            // A relay row has no priority, and its status number goes into the field that holds
            // the outcome for a pair, so a reader must look at the entry kind first. No detail
            // gives error code 0.
            out.push_back(PathEntry{row.relayed_address, row.server_address, 0,
                                    static_cast<std::uint32_t>(row.status),
                                    row.detail ? ice::turn_error_code(*row.detail) : std::uint16_t{0},
                                    PathEntryKind::Relay, ice::CandidateKind::Relay, std::nullopt});
        }
    } else if (const auto* lite = std::get_if<std::unique_ptr<IceLiteResponder>>(&media.ice)) {
        if ((*lite)->selected) {
            out.push_back(PathEntry{(*lite)->selected->local, (*lite)->selected->remote, 0, std::nullopt, 0,
                                    PathEntryKind::Pair, ice::CandidateKind::Host, std::nullopt});
        }
    }
    return out;
}

// Copies the counters and derives the rest at the moment now. Silence is measured from RTP alone,
// so unlike the stall watchdog it takes no account of RTCP.
StreamStatistics statistics(const CallMedia& media, Instant now) {
    StreamStatistics s;
    s.codec = media.codec;
    s.quality = rtp::receive_statistics(media.stream);
    s.round_trip = media.stream.round_trip;
    s.packets_sent = media.packets_sent;
    s.octets_sent = media.octets_sent;
    s.fec_recovered = media.fec_recovered;
    s.silent_for = now.duration_since(media.last_rtp_arrival);
    const bool g711 = media.codec == media::CodecKind::Pcmu || media.codec == media::CodecKind::Pcma;
    // Only the two G.711 laws come with impairment figures; for other codecs a default
    // CodecImpairment is passed.
    s.voip_metrics = rtp::local_voip_metrics(media.stream, g711 ? rtcp::CodecImpairment{true, 0.0, 25.1}
                                                                : rtcp::CodecImpairment{});
    if (media.stream.feedback) {
        const rtcp::Negotiated& n = media.stream.feedback->negotiated;
        // Feedback fields stay empty when the stream has no feedback state. The interval is given
        // in milliseconds, or left out if none was agreed.
        s.feedback = FeedbackAgreed{n.generic_nack, n.reduced_size,
                                    n.trr_interval ? std::optional<std::uint64_t>(n.trr_interval->millis())
                                                   : std::nullopt};
        s.feedback_counts = media.stream.feedback->counts;
    }
    return s;
}

float quality_score(const StreamStatistics& statistics) noexcept {
    const double f = statistics.quality.loss_rate;
    const double r = statistics.round_trip ? static_cast<double>(statistics.round_trip->nanos()) / 1e9 : 0.0;
    const double d = static_cast<double>(statistics.quality.delay.nanos()) / 1e9;
    // The worst of three impairments decides; they are not added up. Each reaches 1 at 20 % loss,
    // 0.8 s round trip or 0.5 s delay. Loss of 5 %, 200 ms and 60 ms give 0.25, 0.25 and 0.12,
    // hence a score of 75. An unknown round trip counts as 0.
    const double worst = std::max({f * 100.0 / 20.0, r / 0.8, d * 2.0});
    return static_cast<float>((1.0 - std::min(1.0, worst)) * 100.0);
}

std::vector<StreamEncryption> encryption(const CallMedia& media) {
    StreamEncryption e;
    e.key_exchange = std::holds_alternative<NoKeying>(media.keying)    ? KeyExchange::None
                     : std::holds_alternative<DtlsKeyed>(media.keying) ? KeyExchange::DtlsSrtp
                                                                       : KeyExchange::Sdes;
    e.encrypted = std::holds_alternative<srtp::SrtpSession>(media.stream.srtp);
    e.awaiting_keys = std::holds_alternative<rtp::AwaitingKeys>(media.stream.srtp);
    if (e.encrypted) {
        // A dtls_suite of 255 means none is recorded. The suite then comes from the SDES keying if
        // that is in use, and otherwise from the running session's outbound parameters.
        if (e.key_exchange == KeyExchange::DtlsSrtp && media.dtls_suite != 255) {
            e.suite = static_cast<srtp::SrtpSuite>(media.dtls_suite);
        } else if (const auto* sdes = std::get_if<SdesKeyed>(&media.keying)) {
            e.suite = sdes->suite;
        } else {
            e.suite = std::get<srtp::SrtpSession>(media.stream.srtp).outbound.params.suite;
        }
    }
    // Only a DTLS handshake that has led to a running SRTP session counts; SDES keys travel in the
    // signalling, so they report false here.
    e.authenticated = e.key_exchange == KeyExchange::DtlsSrtp && e.encrypted;
    return {e};
}

void enable_feedback(CallMedia& media, const rtcp::Negotiated& feedback, Instant now) {
    const double x = media.generator.unit();
    // The time is converted to the stream's clock, counted from the epoch, as the RTCP receive
    // path does; passing now directly would put the stream's timers out by the epoch.
    rtcp::enable_feedback(media.stream, feedback, Instant().saturating_add(now.duration_since(media.epoch)), x);
}

}  // namespace brenvo::call_media
