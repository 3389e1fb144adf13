// What leaves a call's media besides the RTP of a capture: ICE and DTLS datagrams,
// RTCP reports and the goodbye, all put on their path by address_packet.
#include <algorithm>

#include "engine/call_media/call_media.h"
#include "rtp/rtcp.h"

namespace brenvo::call_media {
namespace {

// The spans refer to the call's own buffers, so a packet must be written there before
// address_packet is called for its kind.
std::span<std::uint8_t> buffer_of(CallMedia& media, PacketKind kind) {
    switch (kind) {
        case PacketKind::Rtp: return media.rtp_buffer;
        case PacketKind::Rtcp: return media.rtcp_buffer;
        case PacketKind::Dtls: return media.dtls_datagram;
    }
    return {};
}

// Multiplexed reports follow the address RTP really arrives from once that is known. No target
// means neither reports nor a goodbye.
std::optional<SocketAddress> rtcp_target(const CallMedia& media) {
    switch (media.rtcp_destination) {
        case RtcpDestination::Multiplexed:
            return media.stream.rtp_source ? *media.stream.rtp_source : media.stream.remote;
        case RtcpDestination::Separate: return media.rtcp_address;
        case RtcpDestination::None: return std::nullopt;
    }
    return std::nullopt;
}

// The RTCP stream counts time from the call's epoch: with an epoch at 50 s, a now of 53 s becomes
// 3 s. NTP conversion and ICE take the unshifted instant, so the two must not be mixed.
Instant media_instant(const CallMedia& media, Instant now) {
    return Instant().saturating_add(now.duration_since(media.epoch));
}

rtcp::CodecImpairment impairment(media::CodecKind codec) {
    if (codec == media::CodecKind::Pcmu || codec == media::CodecKind::Pcma) return {true, 0.0, 25.1};
    return {};
}

// Turns RTP clock ticks into time: 800 ticks at 8000 Hz give 100000 microseconds. A clock of 0
// counts as 1 to avoid dividing by zero, and the 64-bit product cannot overflow.
Duration held_time(std::uint32_t duration, std::uint32_t clock) {
    const std::uint64_t c = clock == 0 ? 1 : clock;
    const std::uint64_t micros = std::uint64_t{duration} * 1000000 / c;
    return Duration::from_micros(static_cast<std::int64_t>(micros));
}

}  // namespace

// Expects the packet's bytes already in the buffer for its kind. With ICE the destination argument
// is ignored and the agent's path or the selected pair decides; without ICE it is passed through,
// even when empty. The result views transmit_scratch or that buffer, so the next packet may
// overwrite it.
std::optional<MediaDatagram> address_packet(CallMedia& media, PacketKind kind, std::size_t length,
                                            const std::optional<SocketAddress>& destination, Instant now) {
    const std::span<std::uint8_t> buffer = buffer_of(media, kind);
    // A length beyond the buffer yields an empty packet instead of a read past its end.
    const ByteView packet = length > buffer.size() ? ByteView{} : ByteView(buffer.data(), length);
    if (auto* full = std::get_if<std::unique_ptr<FullIce>>(&media.ice)) {
        refill_transaction_ids(**full);
        media.transmit_scratch.clear();
        auto path = ice::wrap_outgoing((*full)->agent, (*full)->stream, 1, packet, media.transmit_scratch, now);
        if (!path) return std::nullopt;
        return MediaDatagram{path->destination, media.transmit_scratch,
                             path->over_stream};
    }
    if (auto* lite = std::get_if<std::unique_ptr<IceLiteResponder>>(&media.ice)) {
        media.transmit_scratch.clear();
        if (!(*lite)->selected) return std::nullopt;
        media.transmit_scratch.assign(packet.begin(), packet.end());
        return MediaDatagram{(*lite)->selected->remote, media.transmit_scratch, 0};
    }
    return MediaDatagram{destination, packet, 0};
}

// Returns one datagram per call, so a caller repeats until none is left. A waiting ICE datagram
// holds back DTLS, which needs the path ICE establishes.
std::optional<MediaDatagram> poll_transmit(CallMedia& media, Instant now) {
    // 1. ICE first.
    if (auto* full = std::get_if<std::unique_ptr<FullIce>>(&media.ice)) {
        refill_transaction_ids(**full);
        if (auto entry = ice::poll_transmit((*full)->agent)) {
            // The payload moves into the call because the returned view would otherwise dangle
            // once the entry is gone.
            media.ice_datagram = std::move(entry->payload);
            return MediaDatagram{entry->destination, media.ice_datagram,
                                 entry->over_stream};
        }
    } else if (auto* lite = std::get_if<std::unique_ptr<IceLiteResponder>>(&media.ice)) {
        if (!(*lite)->answers.empty()) {
            auto answer = std::move((*lite)->answers.front());
            (*lite)->answers.pop_front();
            media.ice_datagram = std::move(answer.second);
            return MediaDatagram{answer.first, media.ice_datagram, 0};
        }
    }
    // 2. DTLS waits for a path.
    if (ice_path_missing(media)) return std::nullopt;
    if (!media.link) return std::nullopt;
    // A successor link with something to send goes ahead of the current one; an idle successor
    // does not block it.
    DtlsLink* from = media.successor && !media.successor->outgoing.empty() ? &*media.successor : &*media.link;
    if (from->outgoing.empty()) return std::nullopt;
    media.dtls_datagram = std::move(from->outgoing.front());
    from->outgoing.pop_front();
    // Prefers the address RTP arrives from, then the DTLS peer, then the negotiated remote. This
    // matters only without ICE, since address_packet picks the path otherwise.
    std::optional<SocketAddress> to;
    if (media.stream.rtp_source) {
        to = *media.stream.rtp_source;
    } else if (media.dtls_peer) {
        to = *media.dtls_peer;
    } else {
        to = media.stream.remote;
    }
    return address_packet(media, PacketKind::Dtls, media.dtls_datagram.size(), to, now);
}

std::optional<MediaDatagram> poll_rtcp(CallMedia& media, Instant now) {
    if (media.ended || ice_path_missing(media)) return std::nullopt;
    const auto target = rtcp_target(media);
    if (!target) return std::nullopt;
    const Instant at = media_instant(media, now);
    // Drawn before the deadline is known, so a poll that finds no report due still advances the
    // generator. The report itself uses a second draw.
    const double x = media.generator.unit();
    if (!std::holds_alternative<rtcp::ReportDue>(rtcp::report_deadline(media.stream, at, x))) return std::nullopt;
    const std::uint64_t ntp = ntp_time(media.ntp_base, now);
    const double y = media.generator.unit();
    const rtcp::PollResult r = rtcp::poll_report(media.stream, media.rtcp_buffer, at, ntp, y, impairment(media.codec));
    const auto* written = r.get<rtcp::PollResult::Written>();
    // A zero length must stop here, as address_packet would turn it into an empty datagram.
    if (!written || written->length == 0) return std::nullopt;
    return address_packet(media, PacketKind::Rtcp, written->length, target, now);
}

// Does not look at media.ended, so unlike poll_rtcp it can still send for a call already marked
// ended. It does not set that mark either.
std::optional<MediaDatagram> send_goodbye(CallMedia& media, Instant now) {
    if (media.event_receiver) {
        // A digit the receiver still holds is reported now; an event code with no matching digit
        // is dropped.
        if (auto digit = rtp::take_dtmf_digit(*media.event_receiver); digit && digit->digit) {
            queue_event(media, MediaEvent{MediaEvent::DigitReceived{*digit->digit, digit->code,
                                                                    held_time(digit->duration, media.rtp_clock),
                                                                    engine::DigitSource::Rtp}});
        }
    }
    // These resets come before the target check, so they also happen when no goodbye can be sent.
    media.event_queue.clear();
    media.sender.phase = 2;
    media.sender.stored.reset();
    media.sender.stored_marker = 2;
    media.sender.gap_left = 0;
    const auto target = rtcp_target(media);
    if (!target) return std::nullopt;
    const double x = media.generator.unit();
    auto built = rtcp::send_bye(media.stream, media.rtcp_buffer, media_instant(media, now), {}, x);
    if (!built || *built == 0) return std::nullopt;
    return address_packet(media, PacketKind::Rtcp, *built, target, now);
}

// Works on the ICE state alone, without a CallMedia, and each datagram owns its payload, so the
// whole batch can be kept. Anything but a full agent gives an empty list.
std::vector<IceDatagram> drain_ice_datagrams(CallIce& ice, Instant now) {
    std::vector<IceDatagram> out;
    auto* full = std::get_if<std::unique_ptr<FullIce>>(&ice);
    if (!full) return out;
    refill_transaction_ids(**full);
    // Precedes the loop so that whatever the release queues leaves in the same pass.
    ice::release_unused_relays((*full)->agent, now);
    while (auto entry = ice::poll_transmit((*full)->agent)) {
        out.push_back(IceDatagram{entry->destination, entry->over_stream,
                                  std::move(entry->payload)});
    }
    return out;
}

}  // namespace brenvo::call_media

namespace brenvo::network_test {

// Grades from 1, the best, to 3, the worst.
EchoVerdict echo_verdict(const EchoFigures& f) {
    EchoVerdict v;
    // The sum sticks at the maximum if it would wrap. With nothing due, loss counts as 100 %,
    // which also avoids dividing by zero.
    const std::uint64_t due = f.received + f.lost < f.received ? ~std::uint64_t{0} : f.received + f.lost;
    v.loss_percent = due == 0 ? 100.0 : static_cast<double>(f.lost) * 100.0 / static_cast<double>(due);
    v.jitter = f.jitter;
    v.round_trip = f.round_trip;
    // Half the round trip plus the buffer: 80 ms and 60 ms give 100 ms one way. An unknown round
    // trip adds nothing.
    const Duration half = f.round_trip ? Duration::from_nanos(f.round_trip->nanos() / 2) : Duration::zero();
    v.one_way_delay = half.saturating_add(f.buffer_delay);
    const std::int64_t delay_ms = std::min<std::int64_t>(v.one_way_delay.millis(), 4294967295LL);
    const rtp::EModelScores scores =
        rtp::r_factor(rtcp::CodecImpairment{true, 0.0, 25.1}, static_cast<double>(delay_ms), v.loss_percent, 1.0);
    // A score of 127 means unavailable and becomes the lowest value. The MOS comes in tenths, so
    // 41 reads as 4.1.
    v.r = scores.r_factor == 127 ? 0 : scores.r_factor;
    v.mos = scores.mos_cq == 127 ? 1.0F : static_cast<float>(scores.mos_cq) / 10.0F;
    if (f.received == 0) {
        v.verdict = 3;
        return v;
    }
    // Stays 0 when the round trip is unknown, so it cannot affect the maximum below.
    std::uint8_t rtt_part = 0;
    if (f.round_trip) {
        rtt_part = *f.round_trip > Duration::from_millis(600)   ? 3
                   : *f.round_trip > Duration::from_millis(300) ? 2
                                                                : 1;
    }
    const std::uint8_t loss_part = v.loss_percent < 1.0 ? 1 : v.loss_percent < 3.0 ? 2 : 3;
    // Jitter up to 20 ms leaves the grade to loss, up to 50 ms makes it at least 2, and beyond
    // that it is 3. For example, 30 ms with 0.5 % loss gives 2.
    std::uint8_t jitter_part = 3;
    if (f.jitter <= Duration::from_millis(20)) {
        jitter_part = loss_part;
    } else if (f.jitter <= Duration::from_millis(50)) {
        jitter_part = v.loss_percent < 3.0 ? 2 : loss_part;
    }
    const std::uint8_t worst = std::max(rtt_part, jitter_part);
    // The MOS can only worsen the grade: 3.8 turns a 1 into a 2, and anything under 3.6 gives 3.
    if (v.mos >= 4.0F) {
        v.verdict = worst;
    } else if (v.mos >= 3.6F) {
        v.verdict = std::max<std::uint8_t>(worst, 2);
    } else {
        v.verdict = 3;
    }
    return v;
}

// The worst part wins. A server that ran but did not answer forces 3, while one that answered
// lifts a 0 to 1.
std::uint8_t overall_verdict(const TestVerdicts& test) {
    std::uint8_t v = std::max(test.first_part, test.second_part);
    if (test.server_ran) v = test.server_answered ? std::max<std::uint8_t>(v, 1) : 3;
    if (test.echo) v = std::max(v, *test.echo);
    return v;
}

}  // namespace brenvo::network_test
