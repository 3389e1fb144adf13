// The receive path: ICE takes what is its own, DTLS goes to the handshake, RTCP to
// the stream's receiver, RTP to the playout buffer; every datagram gets an outcome.
#include <algorithm>

#include "engine/call_media/call_media.h"
#include "rtp/rtcp.h"
#include "nat/ice/demux.h"

namespace brenvo::call_media {
namespace {

// Time on the stream's own clock, which is zero at the call's epoch. Calls into rtp and rtcp take
// this clock, and next_media_deadline adds the epoch back.
Duration media_time(const CallMedia& media, Instant now) { return now.duration_since(media.epoch); }

// Translates the stream's reason for not playing a packet. Accepted does not get here, because
// receive_media returns first. A wrong source and any reason without a name of its own both become
// Ignored.
ReceiveOutcome map_rtp_refusal(const rtp::ReceiveOutcome& r) {
    using K = rtp::ReceiveOutcome;
    if (r.is<K::Malformed>()) return ReceiveOutcome::Malformed;
    if (r.is<K::PayloadTypeNotAccepted>()) return ReceiveOutcome::PayloadTypeRefused;
    if (r.is<K::WrongSource>()) return ReceiveOutcome::Ignored;
    if (r.is<K::SsrcMismatch>()) return ReceiveOutcome::SsrcMismatch;
    if (r.is<K::Probation>()) return ReceiveOutcome::Probation;
    if (r.is<K::SequenceJump>()) return ReceiveOutcome::SequenceJump;
    if (r.is<K::Duplicate>()) return ReceiveOutcome::Duplicate;
    if (r.is<K::Late>()) return ReceiveOutcome::Late;
    if (r.is<K::SrtpRefused>()) return ReceiveOutcome::SrtpRefused;
    if (r.is<K::NotKeyed>()) return ReceiveOutcome::NotKeyed;
    return ReceiveOutcome::Ignored;
}

Duration held_time(std::uint32_t duration, std::uint32_t clock) {
    // A clock of 0 is taken as 1 so that the divisions are defined.
    const std::uint64_t c = clock == 0 ? 1 : clock;
    const std::uint64_t secs = duration / c;
    // Done in 64 bits, since a 32-bit tick count times a million does not fit in 32. At 8000 Hz,
    // 12000 ticks give 1 s and 1500000 % 1000000 = 500000 microseconds, so 1.5 s in all.
    const std::uint64_t micros = (std::uint64_t{duration} * 1000000 / c) % 1000000;
    return Duration::from_secs(static_cast<std::int64_t>(secs)).saturating_add(
        Duration::from_micros(static_cast<std::int64_t>(micros)));
}

// Expects a packet that rtp::receive has already taken and whose trailer is cut off. It does
// nothing when the call has no event receiver, and it reports a key only when the receiver answers
// with a ReceivedDigit, not for every packet of the press.
void receive_telephone_event(CallMedia& media, ByteView packet) {
    if (!media.event_receiver) return;
    auto header = rtp::parse_header(packet);
    if (!header) return;
    const auto outcome = rtp::receive_telephone_event(*media.event_receiver, *header);
    if (const auto* digit = std::get_if<rtp::ReceivedDigit>(&outcome)) {
        // An event code with no matching digit is dropped without an event.
        if (!digit->digit) return;
        queue_event(media, MediaEvent{MediaEvent::DigitReceived{*digit->digit, digit->code,
                                                                held_time(digit->duration, media.rtp_clock),
                                                                engine::DigitSource::Rtp}});
        note_event_digit(media, *digit->digit, held_time(digit->duration, media.rtp_clock));
    }
}

// Gives the length that is left without the stream's trailer, not the length of the trailer. With
// 182 bytes and a trailer of 10 it returns 172; a datagram no longer than the trailer gives 0.
std::size_t trailer(const CallMedia& media, std::size_t length) {
    const std::size_t t = rtp::rtp_trailer_length(media.stream);
    return length > t ? length - t : 0;
}

}  // namespace

// Converts a local time to a 64-bit NTP time, with seconds in the upper 32 bits and the fraction
// in the lower, by adding the time passed since the anchor. 1.5 s adds 1 to the upper half and
// 0x80000000 to the lower.
std::uint64_t ntp_time(const NtpAnchor& base, Instant now) {
    const Duration since = now.duration_since(base.at);
    const std::uint64_t secs = static_cast<std::uint64_t>(since.secs());
    const std::uint64_t nanos = static_cast<std::uint64_t>(since.nanos() % 1000000000);
    // The nanoseconds are under a second, below 2^30, so the shift by 32 stays inside 64 bits.
    const std::uint64_t fraction = (nanos << 32) / 1000000000ULL;
    const unsigned __int128 add = (static_cast<unsigned __int128>(secs) << 32) + fraction;
    const unsigned __int128 sum = static_cast<unsigned __int128>(base.ntp) + add;
    // The sum is formed in 128 bits so that an overflow can be seen and held at the largest value
    // instead of wrapping.
    return sum > ~std::uint64_t{0} ? ~std::uint64_t{0} : static_cast<std::uint64_t>(sum);
}

// Entry point for a datagram from the call's own socket. ICE sees it first, and only what ICE does
// not claim goes on to receive_media; a call without ICE goes there directly. The datagram is
// mutable because the stream may work on it in place.
ReceiveOutcome receive(CallMedia& media, MutableByteView datagram, const SocketAddress& source, Instant now) {
    if (auto* full = std::get_if<std::unique_ptr<FullIce>>(&media.ice)) {
        refill_transaction_ids(**full);
        const SocketAddress local = media.local_address.value_or(SocketAddress{});
        const ice::ReceiveResult r = ice::receive((*full)->agent, local, source, datagram, now);
        // Runs before the media is passed on, so a path selected by this very datagram is already
        // set when receive_media checks the source.
        handle_ice_event(media);
        switch (r.kind) {
            case ice::ReceiveResult::Kind::Consumed: return ReceiveOutcome::Ice;
            case ice::ReceiveResult::Kind::NotOurs: return ReceiveOutcome::Ignored;
            case ice::ReceiveResult::Kind::Media: break;
        }
        // The agent says where the media lies within the datagram. The range is checked before the
        // subspan, which has undefined behaviour outside its bounds. Start 4 and end 176 pass on
        // 172 bytes.
        if (r.end > datagram.size() || r.start > r.end) return ReceiveOutcome::Ice;
        // Relayed media comes from the peer the relay heard it from, not from the server.
        return receive_media(media, datagram.subspan(r.start, r.end - r.start), r.peer.value_or(source), now);
    }
    if (auto* lite = std::get_if<std::unique_ptr<IceLiteResponder>>(&media.ice)) {
        if (ice::demux_first_byte(datagram) != ice::DemuxClass::Stun) {
            handle_ice_event(media);
            return receive_media(media, datagram, source, now);
        }
        IceLiteResponder& l = **lite;
        // A check made with the pending credentials is not answered yet but held, with its source
        // and arrival time.
        if (l.pending && is_check_for_credentials(datagram, *l.pending)) {
            // The queue is bounded: when it is full the oldest check makes room for the newest.
            // The bytes are copied because the view belongs to the caller's buffer.
            if (l.held.size() >= kLiteHeldLimit) l.held.pop_front();
            l.held.push_back(HeldCheck{std::vector<std::uint8_t>(datagram.begin(), datagram.end()), source, now});
        } else {
            lite_answer_check(l, media.local_address.value_or(SocketAddress{}), source, datagram);
        }
        handle_ice_event(media);
        return ReceiveOutcome::Ice;
    }
    return receive_media(media, datagram, source, now);
}

// Sorts a datagram that ICE has let through. The order of the tests matters: DTLS is recognised by
// its first byte, then RTCP, and whatever remains is treated as RTP. Relayed media arrives here
// too, with the peer as its source.
ReceiveOutcome receive_media(CallMedia& media, MutableByteView datagram, const SocketAddress& source, Instant now) {
    // DTLS records start with a byte from 20 to 63, while RTP and RTCP of version 2 start at 128
    // or above, so 22 goes to the handshake and 0x80 goes on. The empty test must come first, as
    // it guards the read of byte 0.
    if (!datagram.empty() && datagram[0] >= 20 && datagram[0] <= 63) return dtls_receive(media, datagram, source, now);
    if (rtp::is_rtcp(datagram)) return receive_rtcp(media, datagram, source, now);

    // An ICE call takes media only from addresses its agent knows; without ICE the
    // stream's own latch decides (a NATed far end shows up from an unknown source).
    const bool ice_running = !std::holds_alternative<std::monostate>(media.ice);
    if (ice_running && !ice_knows_source(media, source)) return ReceiveOutcome::Ignored;
    // Set anew for each packet before rtp::receive, so it turns false as soon as ICE has a path.
    // It is false on a call without ICE as well.
    media.stream.follow_source = ice_running && ice_path_missing(media);

    const rtp::ReceiveOutcome r =
        rtp::receive(media.stream, datagram, source, Instant().saturating_add(media_time(media, now)));
    if (r.is<rtp::ReceiveOutcome::Accepted>()) {
        if (media.stalled) {
            media.stalled = false;
            // The length of the gap must be taken before last_rtp_arrival is set to now, or the
            // event would report zero.
            queue_event(media, MediaEvent{MediaEvent::Resumed{now.duration_since(media.last_rtp_arrival)}});
        }
        media.last_rtp_arrival = now;
        // Made after rtp::receive has worked on the same buffer. Cutting the trailer keeps its
        // bytes from being taken for payload by the recording fork and the event receiver.
        const ByteView packet(datagram.data(), trailer(media, datagram.size()));
        if (media.fork) {
            if (auto header = rtp::parse_header(packet)) fork_to_recording(*media.fork, 1, *header, header->payload);
        }
        receive_telephone_event(media, packet);
        return ReceiveOutcome::Audio;
    }
    // Too late to play, but a telephone event in it can still complete a key press. Such a packet
    // neither ends a stall nor moves last_rtp_arrival.
    if (r.is<rtp::ReceiveOutcome::Late>()) {
        receive_telephone_event(media, ByteView(datagram.data(), trailer(media, datagram.size())));
        return ReceiveOutcome::Late;
    }
    return map_rtp_refusal(r);
}

ReceiveOutcome receive_rtcp(CallMedia& media, MutableByteView datagram, const SocketAddress& source, Instant now) {
    const Instant at = Instant().saturating_add(media_time(media, now));
    const rtcp::ReceiveOutcome r = rtcp::receive(media.stream, datagram, source, at, ntp_time(media.ntp_base, now));
    using K = rtcp::ReceiveOutcome;
    if (r.is<K::ByeReceived>()) return ReceiveOutcome::RtcpBye;
    if (r.is<K::NotKeyed>()) return ReceiveOutcome::NotKeyed;
    if (!r.is<K::Processed>() && !r.is<K::ReducedSizeProcessed>()) return ReceiveOutcome::RtcpIgnored;
    // Reached only for RTCP that was processed. stall_reference uses it to keep a pausing G.729
    // far end from being marked as stalled.
    media.last_rtcp_arrival = now;
    // Acts only on a new report from the far end. Without this test, RTCP that brings no new
    // report would apply the same loss figure again and lower the estimate further.
    if (media.stream.far_reports != media.last_report_seen) {
        media.last_report_seen = media.stream.far_reports;
        // The far end gives loss in 256ths; this turns it into percent, rounded up, so any loss
        // counts as at least 1. A value of 26 gives (2600 + 255) / 256 = 11.
        std::uint32_t loss = (std::uint32_t{media.stream.far_fraction_lost} * 100 + 255) / 256;
        // A rise takes effect at once, a fall only halfway, so one good report does not remove the
        // protection. From 20 with a new figure of 10 the result is 15; from 1 to 0 the integer
        // division gives 0, so it can reach zero.
        if (loss < media.opus_expected_loss) loss += (media.opus_expected_loss - loss) / 2;
        // The cap comes before the value is stored, so the next fall starts from 30 at most.
        loss = std::min<std::uint32_t>(loss, 30);
        media.opus_expected_loss = loss;
        if (media.codec_state.opus_encoder) {
            (void)media::codec::opus_set_packet_loss(*media.codec_state.opus_encoder, loss);
        }
    }
    return ReceiveOutcome::Rtcp;
}

// Passes on what ICE has decided since the last call. Every path here that drives ICE calls it
// afterwards; without that, the stream would keep sending to the old address. All waiting events
// are taken, but at most one path and one failure are reported, and the last selected pair wins.
void handle_ice_event(CallMedia& media) {
    std::optional<LitePair> selected;
    bool failure = false;
    if (auto* full = std::get_if<std::unique_ptr<FullIce>>(&media.ice)) {
        while (auto event = ice::poll_event((*full)->agent)) {
            switch (event->kind) {
                case ice::IceEvent::Kind::PairSelected: selected = LitePair{event->local, event->remote}; break;
                case ice::IceEvent::Kind::StreamFailed:
                case ice::IceEvent::Kind::ChecksFailed:
                case ice::IceEvent::Kind::ConsentLost: failure = true; break;
                case ice::IceEvent::Kind::GatheringComplete:
                case ice::IceEvent::Kind::ChecksCompleted:
                case ice::IceEvent::Kind::RoleChanged: break;
            }
        }
    } else if (auto* lite = std::get_if<std::unique_ptr<IceLiteResponder>>(&media.ice)) {
        selected = std::move((*lite)->changed);
        (*lite)->changed.reset();
    }
    if (selected) {
        // The stream, and the DTLS peer if there is a link, are switched before the event is
        // queued, so whoever reads PathChosen finds the new address in use.
        rtp::set_remote_address(media.stream, selected->remote);
        if (media.link) media.dtls_peer = selected->remote;
        queue_event(media, MediaEvent{MediaEvent::PathChosen{selected->local, selected->remote}});
    }
    if (failure) queue_event(media, MediaEvent{MediaEvent::Failed{CallMediaError{CallMediaError::IcePathLost{}}}});
}

// The servers that have a stream relay for this base, in the order of the agent's relays. Several
// relays may share a server, so one already listed is skipped.
std::vector<SocketAddress> stream_relay_servers(FullIce& ice, const SocketAddress& base) {
    std::vector<SocketAddress> servers;
    for (const ice::IceRelay& relay : ice.agent.relays) {
        if (std::ranges::find(servers, relay.server) != servers.end()) continue;
        if (ice::find_stream_relay(ice.agent, base, relay.server)) servers.push_back(relay.server);
    }
    return servers;
}

// Offers the bytes to each stream relay server in turn until one accepts them, and names that
// server. An empty answer means none did.
std::optional<SocketAddress> relay_stream_append(FullIce& ice, const SocketAddress& base, ByteView bytes) {
    for (const SocketAddress& server : stream_relay_servers(ice, base)) {
        if (ice::relay_stream_append(ice.agent, base, server, bytes).first) return server;
    }
    return std::nullopt;
}

// Takes one step on a relay's byte stream. Frame means out has been given a frame; a caller
// repeats until another kind comes back. No complete frame and a server that is not a stream relay
// both give the default step.
RelayStreamStep relay_stream_receive(FullIce& ice, const SocketAddress& base, const SocketAddress& server,
                                     std::vector<std::uint8_t>& out, Instant now) {
    refill_transaction_ids(ice);
    const ice::StreamReceived got = ice::relay_stream_receive(ice.agent, base, server, out, now);
    switch (got.kind) {
        case ice::StreamReceive::Frame: return {RelayStreamStep::Kind::Frame, std::nullopt};
        case ice::StreamReceive::FramingError: return {RelayStreamStep::Kind::FramingError, got.error};
        case ice::StreamReceive::Nothing:
        case ice::StreamReceive::NotStreamRelay: break;
    }
    return {};
}

std::optional<SocketAddress> relay_stream_append(CallMedia& media, ByteView bytes) {
    auto* full = std::get_if<std::unique_ptr<FullIce>>(&media.ice);
    if (!full || !media.local_address) return std::nullopt;
    return relay_stream_append(**full, *media.local_address, bytes);
}

RelayStreamStep relay_stream_receive(CallMedia& media, const SocketAddress& server, std::vector<std::uint8_t>& out,
                                     Instant now) {
    RelayStreamStep step;
    if (auto* full = std::get_if<std::unique_ptr<FullIce>>(&media.ice); full && media.local_address) {
        step = relay_stream_receive(**full, *media.local_address, server, out, now);
    }
    // Runs even when no step was taken, so waiting ICE events are not left until the next timer
    // poll.
    handle_ice_event(media);
    return step;
}

// The datagram counterpart for bytes from a relay server. The agent unwraps them, its events are
// handled, and only then is the media inside passed on. It goes on only if the agent names a peer
// and the range lies within bytes.
void relay_datagram_receive(CallMedia& media, const SocketAddress& server, MutableByteView bytes, Instant now) {
    auto* full = std::get_if<std::unique_ptr<FullIce>>(&media.ice);
    if (!full || !media.local_address) {
        handle_ice_event(media);
        return;
    }
    refill_transaction_ids(**full);
    const ice::RelayedReceive r = ice::relay_receive_datagram((*full)->agent, *media.local_address, server, bytes, now);
    handle_ice_event(media);
    const ice::ReceiveResult& span = r.result;
    if (span.kind == ice::ReceiveResult::Kind::Media && r.peer && span.start <= span.end && span.end <= bytes.size()) {
        // Relayed media comes from the peer the relay heard it from, not from the server.
        (void)receive_media(media, bytes.subspan(span.start, span.end - span.start), *r.peer, now);
    }
}

void relay_stream_closed(FullIce& ice, const SocketAddress& base, Instant now) {
    // The servers are gathered into a list of their own first, so closing one may change the
    // agent's relays without disturbing this loop.
    for (const SocketAddress& server : stream_relay_servers(ice, base)) ice::relay_stream_closed(ice.agent, base, server, now);
}

void relay_stream_closed(CallMedia& media, Instant now) {
    if (auto* full = std::get_if<std::unique_ptr<FullIce>>(&media.ice); full && media.local_address) {
        relay_stream_closed(**full, *media.local_address, now);
    }
    // Losing the relay can cost the call its path; handling the events here reports that at once.
    handle_ice_event(media);
}

}  // namespace brenvo::call_media
