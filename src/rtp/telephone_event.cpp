/*
 * Packs telephone events into 4-byte RTP payloads and folds received ones back into digits.
 * Sending checks the event, hands the packet to the stream's common send path, then moves the
 * voice timestamp past the event. Receiving keeps one event in progress, identified by its RTP
 * timestamp, plus the timestamp of the last completed one. An end packet, a later event or an
 * explicit take completes it, and that remembered timestamp keeps repeats from reporting the same
 * digit twice.
 */
#include "rtp/telephone_event.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/saturating.h"

namespace brenvo::rtp {
namespace {

// Undoes segmentation: with a segment at 66535, earlier 65535 and duration 800, the digit starts
// at 1000 and lasts 66335.
ReceivedDigit to_digit(const TelephoneEventReceiver::Event& e) noexcept {
    return ReceivedDigit{digit_for_code(e.code), e.timestamp - e.earlier, sat_add_u32(e.earlier, e.duration), e.code,
                         e.volume};
}

// Positive when a is later than b on the wrapping 32-bit RTP clock.
std::int32_t ts_diff(std::uint32_t a, std::uint32_t b) noexcept { return static_cast<std::int32_t>(a - b); }

}  // namespace

std::optional<EventPayload> read_event_payload(ByteView payload) noexcept {
    if (payload.size() < kEventPayloadSize) return std::nullopt;
    // The duration is big-endian: bytes 0x03 0x20 give 800.
    return EventPayload{payload[0], (payload[1] & 0x80u) != 0, static_cast<std::uint8_t>(payload[1] & 0x3Fu),
                        static_cast<std::uint16_t>((payload[2] << 8) | payload[3])};
}

void write_event_payload(const EventPayload& event, std::span<std::uint8_t, kEventPayloadSize> out) noexcept {
    out[0] = event.code;
    out[1] = static_cast<std::uint8_t>((event.end ? 0x80u : 0u) | (event.volume & 0x3Fu));
    out[2] = static_cast<std::uint8_t>(event.duration >> 8);
    out[3] = static_cast<std::uint8_t>(event.duration);
}

Result<std::size_t, TelephoneEventError> send_telephone_event(RtpStream& stream, const TelephoneEvent& event,
                                                              std::uint8_t payload_type, MutableByteView buffer) {
    if (std::holds_alternative<AwaitingKeys>(stream.srtp)) return fail(TelephoneEventError::NotKeyed{});
    // Refused here because the payload writer masks to 6 bits: 64 would go out as 0, the loudest
    // level.
    if (event.volume > kMaxEventVolume) return fail(TelephoneEventError::VolumeTooLarge{event.volume});

    std::array<std::uint8_t, kEventPayloadSize> payload{};
    write_event_payload(EventPayload{event.code, event.end, event.volume, event.duration}, payload);
    auto sent = send_packet(stream, OutgoingPacket{payload, event.timestamp, payload_type, event.marker}, buffer);
    if (!sent) {
        // There is no catch-all overload, so a new kind of send error fails to compile until it is
        // mapped here.
        struct Map {
            TelephoneEventError operator()(const SendError::NotKeyed&) const { return TelephoneEventError::NotKeyed{}; }
            TelephoneEventError operator()(const SendError::BufferTooSmall& e) const {
                return TelephoneEventError::BufferTooSmall{e.needed, e.size};
            }
            TelephoneEventError operator()(const SendError::Header& e) const {
                return TelephoneEventError::Header{e.error};
            }
            TelephoneEventError operator()(const SendError::Srtp& e) const { return TelephoneEventError::Srtp{e.error}; }
        };
        return fail(std::visit(Map{}, sent.error().value));
    }
    // Voice after the event continues from the event's end, as a new talkspurt.
    const std::uint32_t event_end = event.timestamp + event.duration;
    // The clock only moves forward: an event at 1000 lasting 800 lifts a next timestamp of 1160 to
    // 1800, while a repeat of the same packet leaves it there.
    if (ts_diff(event_end, stream.next_timestamp) > 0) stream.next_timestamp = event_end;
    stream.marker_pending = true;
    return *sent;
}

std::optional<char> digit_for_code(std::uint8_t code) noexcept {
    if (code <= 9) return static_cast<char>('0' + code);
    if (code == 10) return '*';
    if (code == 11) return '#';
    // Codes 0 to 11 have already returned, so the subtraction starts at zero: 12 gives A and 15
    // gives D.
    if (code <= 15) return static_cast<char>('A' + (code - 12));
    return std::nullopt;
}

TelephoneEventOutcome receive_telephone_event(TelephoneEventReceiver& receiver, const RtpHeader& packet) {
    if (packet.payload_type != receiver.payload_type) return EventIgnored{};
    const auto payload = read_event_payload(packet.payload);
    if (!payload) return EventMalformed{packet.payload.size()};
    const std::uint32_t ts = packet.timestamp;
    // Repeats of the last event's end packets.
    if (receiver.last_completed && ts == *receiver.last_completed) return EventIgnored{};

    const TelephoneEventReceiver::Event incoming{ts, payload->duration, payload->code, payload->volume, 0};
    if (receiver.in_progress) {
        auto& current = *receiver.in_progress;
        if (ts == current.timestamp) {
            // Updates carry the duration so far and may arrive out of order, so a late, shorter
            // one must not shrink it.
            current.duration = std::max(current.duration, payload->duration);
            current.volume = payload->volume;
            if (!payload->end) return EventInProgress{};
            // Built before the reset, since `current` refers into `in_progress`.
            const ReceivedDigit digit = to_digit(current);
            receiver.last_completed = ts;
            receiver.in_progress.reset();
            return digit;
        }
        // Must come before the later-event test below, which this packet would also pass,
        // splitting one long press into two digits. The unsigned subtraction holds across a
        // timestamp wrap.
        if (payload->code == current.code && ts - current.timestamp == kEventSegment) {
            // RFC 4733 2.5.2.3: the next segment of a long event, starting where the last one ended.
            current = TelephoneEventReceiver::Event{ts, payload->duration, payload->code, payload->volume,
                                                    sat_add_u32(current.earlier, kEventSegment)};
            if (!payload->end) return EventInProgress{};
            const ReceivedDigit digit = to_digit(current);
            receiver.last_completed = ts;
            receiver.in_progress.reset();
            return digit;
        }
        if (ts_diff(ts, current.timestamp) > 0) {
            // The previous event's end packets were lost: it ends where this one starts.
            const ReceivedDigit digit = to_digit(current);
            // Late packets of the replaced event are then dropped as repeats. The new event is
            // already in progress when the old digit is returned.
            receiver.last_completed = current.timestamp;
            current = incoming;
            return digit;
        }
        // Older than the event in progress, so a delayed packet cannot replace it.
        return EventIgnored{};
    }
    // Also drops delayed packets from before the last completed event, such as earlier segments of
    // a long one.
    if (receiver.last_completed && ts_diff(ts, *receiver.last_completed) < 1) return EventIgnored{};
    if (payload->end) {
        // All earlier packets of this event may have been lost; one end packet is enough to report
        // the digit.
        receiver.last_completed = ts;
        return to_digit(incoming);
    }
    receiver.in_progress = incoming;
    return EventInProgress{};
}

std::optional<ReceivedDigit> take_dtmf_digit(TelephoneEventReceiver& receiver) {
    if (!receiver.in_progress) return std::nullopt;
    const ReceivedDigit digit = to_digit(*receiver.in_progress);
    // Remembered so that end packets arriving after this call do not report the digit again.
    receiver.last_completed = receiver.in_progress->timestamp;
    receiver.in_progress.reset();
    return digit;
}

std::string TelephoneEventError::describe() const {
    struct Visitor {
        std::string operator()(const NotKeyed&) const { return "telephone event: SRTP keys not known yet"; }
        std::string operator()(const VolumeTooLarge& e) const {
            return fmt::format("telephone event: volume {} above 63", e.value);
        }
        std::string operator()(const BufferTooSmall& e) const {
            return fmt::format("telephone event: packet of {} bytes in a buffer of {}", e.needed, e.size);
        }
        std::string operator()(const Header& e) const { return e.error.describe(); }
        std::string operator()(const Srtp& e) const { return fmt::format("telephone event: {}", e.error.message()); }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace brenvo::rtp
