#pragma once
// RFC 4733 named telephone events: sending one event packet and folding received
// event packets into completed digits. When to send which packet (marker, updates,
// end repeats) and the receiver state belong to the call media.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "base/bytes.h"
#include "base/error_variant.h"
#include "base/result.h"
#include "rtp/srtp/protect.h"
#include "rtp/stream.h"
#include "rtp/wire.h"

namespace brenvo::rtp {

inline constexpr std::size_t kEventPayloadSize = 4;
inline constexpr std::uint8_t kMaxEventVolume = 63;

// The 4-byte event payload (RFC 4733 section 2.3).
struct EventPayload {
    std::uint8_t code = 0;
    bool end = false;
    std::uint8_t volume = 0;  // -dBm0, 6 bits
    std::uint16_t duration = 0;
    friend bool operator==(const EventPayload&, const EventPayload&) = default;
};

// None when fewer than 4 bytes; bytes past the first 4 are ignored.
std::optional<EventPayload> read_event_payload(ByteView payload) noexcept;
// Writes 4 bytes; the reserved bit is sent 0 and the volume cut to 6 bits.
void write_event_payload(const EventPayload& event, std::span<std::uint8_t, kEventPayloadSize> out) noexcept;

// What the sender gives for one event packet.
// The most one packet's duration field holds: a longer event goes as contiguous
// segments of this length (RFC 4733 2.5.1.3).
inline constexpr std::uint32_t kEventSegment = 0xFFFF;

struct TelephoneEvent {
    std::uint32_t timestamp = 0;  // the same for every packet of one event
    std::uint16_t duration = 0;
    std::uint8_t code = 0;
    std::uint8_t volume = 0;
    bool end = false;
    bool marker = false;
};

struct TelephoneEventErrorKinds {
    struct NotKeyed { friend bool operator==(const NotKeyed&, const NotKeyed&) = default; };
    struct VolumeTooLarge {
        std::uint8_t value;
        friend bool operator==(const VolumeTooLarge&, const VolumeTooLarge&) = default;
    };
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

    using Variant = std::variant<NotKeyed, VolumeTooLarge, BufferTooSmall, Header, Srtp>;
};

struct TelephoneEventError : ErrorVariant<TelephoneEventErrorKinds> {
    using ErrorVariant::ErrorVariant;
    std::string describe() const;
};

// Writes (and protects when keyed) one event packet on the stream; moves the stream's
// sending state only on success. The result is the packet's length.
Result<std::size_t, TelephoneEventError> send_telephone_event(RtpStream& stream, const TelephoneEvent& event,
                                                              std::uint8_t payload_type, MutableByteView buffer);

struct ReceivedDigit {
    std::optional<char> digit;  // none for codes without a keypad character
    std::uint32_t timestamp = 0;  // the event's start
    std::uint32_t duration = 0;   // the whole event's, over all its segments
    std::uint8_t code = 0;
    std::uint8_t volume = 0;
    friend bool operator==(const ReceivedDigit&, const ReceivedDigit&) = default;
};

// "0"-"9", "*", "#", "A"-"D" for codes 0 to 15.
std::optional<char> digit_for_code(std::uint8_t code) noexcept;

struct TelephoneEventReceiver {
    struct Event {
        std::uint32_t timestamp = 0;  // of the segment being received
        std::uint16_t duration = 0;   // of that segment
        std::uint8_t code = 0;
        std::uint8_t volume = 0;
        std::uint32_t earlier = 0;  // the segments before it, 0xFFFF each
    };
    std::optional<Event> in_progress;
    std::optional<std::uint32_t> last_completed;  // timestamp of the last completed event
    std::uint8_t payload_type = 0;
};

struct EventIgnored {
    friend bool operator==(const EventIgnored&, const EventIgnored&) = default;
};
struct EventInProgress {
    friend bool operator==(const EventInProgress&, const EventInProgress&) = default;
};
struct EventMalformed {
    std::size_t length;
    friend bool operator==(const EventMalformed&, const EventMalformed&) = default;
};
using TelephoneEventOutcome = std::variant<EventIgnored, EventInProgress, ReceivedDigit, EventMalformed>;

TelephoneEventOutcome receive_telephone_event(TelephoneEventReceiver& receiver, const RtpHeader& packet);
// Ends the event in progress (its end packets never came) and reports it.
std::optional<ReceivedDigit> take_dtmf_digit(TelephoneEventReceiver& receiver);

}  // namespace brenvo::rtp
