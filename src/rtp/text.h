#pragma once
// Real-time text: T.140 over RTP (RFC 4103) with RFC 2198 redundancy. The sender
// queues typed characters, paces them into one packet per buffering interval under a
// characters-per-second limit and repeats earlier blocks as redundancy; the receiver
// takes packets in any order, fills gaps from redundant copies, waits a bounded time
// for what is missing, marks text that never came and hands characters out one by
// one. The T.140 RTP clock is 1000 Hz. Text packets are plain RTP: this module
// protects nothing, and the media session never offers text with SRTP.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error_variant.h"
#include "base/result.h"
#include "base/time.h"
#include "rtp/wire.h"

namespace brenvo::text {

inline constexpr std::size_t kMaxBlock = 1023;          // the 10-bit RFC 2198 length
inline constexpr std::uint32_t kMaxTimestampOffset = 16383;  // the 14-bit RFC 2198 offset
inline constexpr Duration kMinBuffering = Duration::from_millis(100);

struct Redundancy {
    std::uint8_t payload_type = 0;  // RED
    std::uint8_t generations = 0;
    friend bool operator==(const Redundancy&, const Redundancy&) = default;
};

struct TextSettings {
    std::optional<std::uint32_t> cps;
    Duration buffering = Duration::from_millis(300);
    std::size_t max_queued = 4096;
    std::optional<Redundancy> redundancy;
    bool byte_order_mark = true;
    std::uint8_t t140_payload_type = 0;
};

struct TextSettingsErrorKinds {
    struct PayloadTypeTooLarge {
        std::uint8_t payload_type;
        friend bool operator==(const PayloadTypeTooLarge&, const PayloadTypeTooLarge&) = default;
    };
    struct SamePayloadTypes { friend bool operator==(const SamePayloadTypes&, const SamePayloadTypes&) = default; };
    struct BufferingTooShort {
        Duration buffering;
        friend bool operator==(const BufferingTooShort&, const BufferingTooShort&) = default;
    };
    struct RedundancyTooLong {
        std::uint8_t generations;
        friend bool operator==(const RedundancyTooLong&, const RedundancyTooLong&) = default;
    };
    struct ZeroCps { friend bool operator==(const ZeroCps&, const ZeroCps&) = default; };

    using Variant = std::variant<PayloadTypeTooLarge, SamePayloadTypes, BufferingTooShort, RedundancyTooLong, ZeroCps>;
};

struct TextSettingsError : ErrorVariant<TextSettingsErrorKinds> {
    using ErrorVariant::ErrorVariant;
    std::string describe() const;
};

struct TextQueueFull {
    std::size_t asked = 0;
    std::size_t room = 0;
    std::string describe() const;
    friend bool operator==(const TextQueueFull&, const TextQueueFull&) = default;
};

struct TextPacket {
    std::vector<std::uint8_t> payload;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::uint16_t sequence = 0;
    std::uint8_t payload_type = 0;
    bool marker = false;
};

struct HistoryEntry {
    std::vector<std::uint8_t> bytes;
    std::uint32_t timestamp = 0;
};

struct TextSender {
    std::deque<char32_t> queue;
    std::deque<HistoryEntry> history;  // oldest first, at most the generations
    TextSettings settings;
    std::optional<Instant> last_poll;
    std::optional<Instant> last_packet;
    std::optional<Instant> credit_time;
    std::uint64_t credit = 0;  // thousandths of a character; UINT64_MAX without a cps
    std::uint32_t ssrc = 0;
    std::uint32_t timestamp_base = 0;
    std::uint16_t next_sequence = 0;
    bool after_cr = false;
    bool mark_pending = false;
    std::uint8_t countdown = 0;  // packets still to send for redundancy alone
};

Result<TextSender, TextSettingsError> new_sender(const TextSettings& settings, std::uint32_t ssrc,
                                                 std::uint16_t sequence, std::uint32_t timestamp_base);
Result<void, TextSettingsError> reconfigure_sender(TextSender& sender, const TextSettings& settings);
// `utf8` is valid UTF-8 (an ill-formed sequence would be queued as U+FFFD).
Result<void, TextQueueFull> send_chars(TextSender& sender, ByteView utf8);
std::optional<TextPacket> poll_send(TextSender& sender, Instant now);
// None when nothing is to be sent; Instant() (the clock's origin) means at once.
std::optional<Instant> next_send_deadline(const TextSender& sender) noexcept;
Result<std::vector<std::uint8_t>, rtp::RtpWriteError> encode_packet(const TextPacket& packet);

struct RedBlock {
    ByteView bytes;
    std::uint16_t timestamp_offset = 0;
    std::uint8_t payload_type = 0;
};

enum class RedPayloadError : std::uint8_t { PayloadTypeTooLarge, BlockTooLong, OffsetTooLarge };
std::string_view describe(RedPayloadError error) noexcept;

// Replaces `out` with the RFC 2198 payload; on a refusal `out` is left empty.
Result<void, RedPayloadError> build_red_payload(std::span<const RedBlock> redundant, std::uint8_t primary_payload_type,
                                                ByteView primary, std::vector<std::uint8_t>& out);

// --- receiving ---

struct ReceivedText {
    enum class Kind : std::uint8_t { Char, Backspace, NewLine, Bell, Loss };
    Kind kind = Kind::Char;
    char32_t ch = 0;  // for Char
    friend bool operator==(const ReceivedText&, const ReceivedText&) = default;
};

struct ReceiverSettings {
    std::optional<std::uint8_t> red_payload_type;  // with redundancy in use
    std::uint8_t t140_payload_type = 0;
    Duration loss_wait = Duration::from_secs(1);
    std::size_t max_waiting = 64;
    std::size_t max_queued = 4096;
};

struct WaitingBlock {
    std::vector<std::uint8_t> bytes;
    Instant arrival;
};

// Incremental UTF-8 and the T.140 control handling of received text.
struct TextDecoder {
    enum class Escape : std::uint8_t { None, AfterEsc, InControl };
    std::uint8_t pending[4] = {};
    std::uint8_t have = 0;
    std::uint8_t need = 0;
    bool after_cr = false;
    Escape escape = Escape::None;
    std::uint8_t control_length = 0;
};

struct TextReceiver {
    ReceiverSettings settings;
    std::optional<std::uint64_t> next_expected;
    std::map<std::uint64_t, WaitingBlock> waiting;
    std::deque<ReceivedText> queue;
    bool loss_pending = false;
    TextDecoder decoder;
};

TextReceiver new_receiver(const ReceiverSettings& settings);

enum class ReceiveResult : std::uint8_t { Taken, MalformedRedundancy, OtherPayloadType };
ReceiveResult receive(TextReceiver& receiver, const rtp::RtpHeader& header, ByteView payload, Instant arrival);
std::optional<ReceivedText> next_received(TextReceiver& receiver) noexcept;
// Gives up waiting where the wait is over; gives the deadline that remains.
std::optional<Instant> expire(TextReceiver& receiver, Instant now);
std::optional<Instant> next_receive_deadline(const TextReceiver& receiver) noexcept;

// --- SDP format parameters ---

// The redundant generations a "red" fmtp value (such as "100/100/100") announces.
std::optional<std::uint8_t> parse_red_fmtp(std::string_view value, std::uint8_t t140_payload_type) noexcept;
// The RFC 4103 cps parameter of a T.140 fmtp value.
std::optional<std::uint32_t> parse_cps(std::string_view value) noexcept;

}  // namespace brenvo::text
