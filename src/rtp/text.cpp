/*
 * Turns typed UTF-8 into paced RTP text packets and received packets back into single text events.
 * Going out, send_chars fills the queue, poll_send drains it into at most one packet per buffering
 * interval and keeps recent blocks to repeat, and encode_packet makes the bytes. Coming in,
 * receive files blocks under an extended sequence number, deliver decodes those next in line, and
 * expire gives up on gaps once their wait is over. All state lives in the TextSender or
 * TextReceiver passed in, and time comes only from the Instant arguments.
 */
#include "rtp/text.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/saturating.h"
#include "base/utf8.h"
#include "rtp/feedback.h"

namespace brenvo::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kLineSeparator = 0x2028;
constexpr char32_t kParagraphSeparator = 0x2029;
constexpr char32_t kByteOrderMark = 0xFEFF;

// --- settings ---

Result<void, TextSettingsError> check(const TextSettings& s) {
    if (s.t140_payload_type >= 128) return fail(TextSettingsError::PayloadTypeTooLarge{s.t140_payload_type});
    if (s.redundancy) {
        if (s.redundancy->payload_type >= 128) {
            return fail(TextSettingsError::PayloadTypeTooLarge{s.redundancy->payload_type});
        }
        if (s.redundancy->payload_type == s.t140_payload_type) return fail(TextSettingsError::SamePayloadTypes{});
    }
    if (s.buffering < kMinBuffering) return fail(TextSettingsError::BufferingTooShort{s.buffering});
    if (s.redundancy) {
        const auto ms = static_cast<std::uint64_t>(s.buffering.millis());
        // The oldest copy is about generations x buffering old when it is sent, and that age must
        // fit the 14-bit offset. At 300 ms, 54 generations give 16200 and pass, while 55 give
        // 16500 and are refused. Saturation keeps a huge buffering time from wrapping to a small
        // product.
        if (sat_mul_u64(s.redundancy->generations, ms) > kMaxTimestampOffset) {
            return fail(TextSettingsError::RedundancyTooLong{s.redundancy->generations});
        }
    }
    if (s.cps && *s.cps == 0) return fail(TextSettingsError::ZeroCps{});
    return {};
}

std::uint8_t generations(const TextSettings& s) noexcept { return s.redundancy ? s.redundancy->generations : 0; }

// At least one character and at most cps x buffering per packet, in thousandths.
std::uint64_t credit_cap(const TextSettings& s) noexcept {
    if (!s.cps) return std::numeric_limits<std::uint64_t>::max();
    // Characters per second times milliseconds is already in thousandths: 30 cps over 300 ms give
    // 9000, nine characters. At 1 cps the product is just 300, and without the floor of 1000 a
    // whole character could never be saved up.
    return std::max<std::uint64_t>(sat_mul_u64(*s.cps, static_cast<std::uint64_t>(s.buffering.millis())), 1000);
}

// Has to agree with what utf8::append_code_point writes, as poll_send uses it to see whether the
// next character still fits the block.
std::size_t utf8_length(char32_t c) noexcept { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// --- UTF-8 decoding shared by both directions ---

// Feeds one byte; calls emit for each finished character (U+FFFD for an ill-formed
// sequence, after which a byte that broke a sequence is decoded afresh).
template <typename Emit>
void decode_byte(TextDecoder& d, std::uint8_t b, Emit&& emit) {
    for (;;) {
        if (d.have == 0) {
            // C0 and C1 could only start overlong forms and F5 and up would pass U+10FFFF, so they
            // share the last branch with stray continuation bytes and give one U+FFFD each.
            if (b < 0x80) {
                emit(char32_t{b});
            } else if (b >= 0xC2 && b <= 0xDF) {
                d.need = 2;
            } else if (b >= 0xE0 && b <= 0xEF) {
                d.need = 3;
            } else if (b >= 0xF0 && b <= 0xF4) {
                d.need = 4;
            } else {
                emit(kReplacement);
                return;
            }
            if (b >= 0x80) d.pending[d.have++] = b;
            return;
        }
        // Some lead bytes narrow the second byte: this refuses overlong forms after E0 and F0,
        // surrogates after ED (ED A0 80 would be U+D800) and values above U+10FFFF after F4.
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (d.have == 1) {
            switch (d.pending[0]) {
                case 0xE0: lo = 0xA0; break;
                case 0xED: hi = 0x9F; break;
                case 0xF0: lo = 0x90; break;
                case 0xF4: hi = 0x8F; break;
                default: break;
            }
        }
        // E2 82 41 gives U+FFFD for the cut sequence and then 'A'. With have at 0 the second pass
        // always returns, so the loop runs at most twice.
        if (b < lo || b > hi) {
            d.have = 0;
            emit(kReplacement);
            continue;  // the breaking byte starts afresh
        }
        d.pending[d.have++] = b;
        if (d.have < d.need) return;
        // The shifted mask keeps the value bits of the lead byte: 1F, 0F or 07 for a need of 2, 3
        // or 4. E2 82 AC grows from 2 to 82 to 20AC.
        char32_t c = d.pending[0] & (0x7F >> d.need);
        for (std::uint8_t i = 1; i < d.need; ++i) c = (c << 6) | (d.pending[i] & 0x3F);
        d.have = 0;
        emit(c);
        return;
    }
}

}  // namespace

std::string TextSettingsError::describe() const {
    struct Visitor {
        std::string operator()(const PayloadTypeTooLarge& e) const {
            return fmt::format("text: payload type {} is not below 128", e.payload_type);
        }
        std::string operator()(const SamePayloadTypes&) const {
            return "text: the RED and T.140 payload types are the same";
        }
        std::string operator()(const BufferingTooShort& e) const {
            return fmt::format("text: buffering time of {} ms is under 100 ms", e.buffering.millis());
        }
        std::string operator()(const RedundancyTooLong& e) const {
            return fmt::format("text: {} redundant generations reach past the largest timestamp offset",
                               e.generations);
        }
        std::string operator()(const ZeroCps&) const { return "text: cps of 0"; }
    };
    return std::visit(Visitor{}, value);
}

std::string TextQueueFull::describe() const {
    return fmt::format("text: {} characters asked, room for {}", asked, room);
}

std::string_view describe(RedPayloadError error) noexcept {
    switch (error) {
        case RedPayloadError::PayloadTypeTooLarge: return "red: payload type is not below 128";
        case RedPayloadError::BlockTooLong: return "red: block longer than 1023 bytes";
        case RedPayloadError::OffsetTooLarge: return "red: timestamp offset above 16383";
    }
    return "red: refused";
}

// --- sending ---

Result<TextSender, TextSettingsError> new_sender(const TextSettings& settings, std::uint32_t ssrc,
                                                 std::uint16_t sequence, std::uint32_t timestamp_base) {
    if (auto ok = check(settings); !ok) return fail(std::move(ok).error());
    TextSender s;
    s.settings = settings;
    s.credit = credit_cap(settings);
    s.ssrc = ssrc;
    s.timestamp_base = timestamp_base;
    s.next_sequence = sequence;
    s.mark_pending = settings.byte_order_mark;
    return s;
}

Result<void, TextSettingsError> reconfigure_sender(TextSender& s, const TextSettings& settings) {
    // Checked before anything changes, so a refusal leaves the sender running on its old settings.
    if (auto ok = check(settings); !ok) return ok;
    s.settings = settings;
    const std::uint8_t gens = generations(settings);
    while (s.history.size() > gens) s.history.pop_front();
    // No more repeat packets can be owed than generations are kept; with redundancy off this
    // becomes 0 and no packet goes out without text.
    s.countdown = std::min(s.countdown, gens);
    if (settings.cps) s.credit = std::min(s.credit, credit_cap(settings));
    else s.credit = credit_cap(settings);
    return {};
}

Result<void, TextQueueFull> send_chars(TextSender& s, ByteView utf8) {
    // Characters gather here first, so a text too long for the queue is refused whole, with the
    // queue and the sender's after_cr untouched.
    std::vector<char32_t> decoded;
    decoded.reserve(utf8.size());
    // CR LF makes one line break even when the two come in separate calls, which is why the flag
    // is carried in the sender. The CR is queued at once as U+2028 and an LF right after it is
    // dropped.
    bool after_cr = s.after_cr;
    TextDecoder d;
    auto take = [&](char32_t c) {
        if (c == U'\r') {
            decoded.push_back(kLineSeparator);
            after_cr = true;
            return;
        }
        if (c == U'\n' && after_cr) {
            after_cr = false;
            return;
        }
        decoded.push_back(c == U'\n' ? kLineSeparator : c);
        after_cr = false;
    };
    for (const std::uint8_t b : utf8) decode_byte(d, b, take);
    if (d.have > 0) take(kReplacement);  // a sequence cut at the end
    // reconfigure_sender can lower max_queued below the present length; room is then 0 instead of
    // a wrapped difference.
    const std::size_t room = s.settings.max_queued > s.queue.size() ? s.settings.max_queued - s.queue.size() : 0;
    if (decoded.size() > room) return fail(TextQueueFull{decoded.size(), room});
    s.queue.insert(s.queue.end(), decoded.begin(), decoded.end());
    s.after_cr = after_cr;
    return {};
}

std::optional<TextPacket> poll_send(TextSender& s, Instant now) {
    if (s.queue.empty() && s.countdown == 0) return std::nullopt;
    if (s.last_poll && now < s.last_poll->saturating_add(s.settings.buffering)) return std::nullopt;

    std::uint64_t allowed = std::numeric_limits<std::uint64_t>::max();
    if (s.settings.cps) {
        if (s.credit_time && now >= *s.credit_time) {
            const auto elapsed_ms = static_cast<std::uint64_t>(now.duration_since(*s.credit_time).millis());
            // At 30 cps, 300 ms earn nine characters. The cap keeps a long idle time from saving
            // up a burst.
            s.credit = std::min(sat_add_u64(s.credit, sat_mul_u64(*s.settings.cps, elapsed_ms)),
                                credit_cap(s.settings));
        }
        s.credit_time = now;
        // The fraction stays for later: a credit of 2500 allows two characters now and leaves 500.
        allowed = s.credit / 1000;
    }
    // Set even when nothing is sent below, as when the credit is short of one character, so
    // next_send_deadline moves on by an interval and does not stay in the past.
    s.last_poll = now;

    std::vector<std::uint8_t> block;
    if (!s.queue.empty() && allowed > 0) {
        // The mark waits for the first text, so a packet sent for redundancy alone cannot use it
        // up. It costs no credit.
        if (s.mark_pending) {
            s.mark_pending = false;
            utf8::append_code_point(block, kByteOrderMark);
        }
        // The length is tested before a character is taken, so a block neither passes kMaxBlock
        // nor splits a character; the rest waits for the next interval.
        while (!s.queue.empty() && allowed > 0 && block.size() + utf8_length(s.queue.front()) <= kMaxBlock) {
            utf8::append_code_point(block, s.queue.front());
            s.queue.pop_front();
            --allowed;
            if (s.settings.cps) s.credit = s.credit >= 1000 ? s.credit - 1000 : 0;
        }
    }
    if (block.empty() && s.countdown == 0) return std::nullopt;

    TextPacket packet;
    // Milliseconds serve directly as the 1000 Hz clock. The value wraps at 2^32, and the unsigned
    // offsets below come out right across the wrap.
    packet.timestamp = static_cast<std::uint32_t>(now.millis()) + s.timestamp_base;
    const std::uint8_t gens = generations(s.settings);
    if (s.settings.redundancy) {
        std::vector<RedBlock> redundant;
        for (const auto& h : s.history) {
            const std::uint32_t offset = packet.timestamp - h.timestamp;
            // After a long pause old blocks lie beyond 14 bits and are left out. The history runs
            // from old to new, so these are the leading ones, and the receiver's count back from
            // the primary block still holds.
            if (offset <= kMaxTimestampOffset) {
                redundant.push_back(RedBlock{h.bytes, static_cast<std::uint16_t>(offset), s.settings.t140_payload_type});
            }
        }
        // Cannot fail: the payload types were checked and blocks and offsets are bounded.
        (void)build_red_payload(redundant, s.settings.t140_payload_type, block, packet.payload);
        packet.payload_type = s.settings.redundancy->payload_type;
    } else {
        packet.payload = block;
        packet.payload_type = s.settings.t140_payload_type;
    }
    // Marks the first packet and one after a pause of at least two intervals, so 600 ms or more at
    // a buffering time of 300 ms.
    packet.marker = !s.last_packet || now >= s.last_packet->saturating_add(s.settings.buffering.saturating_mul(2));
    s.last_packet = now;
    packet.sequence = s.next_sequence++;
    packet.ssrc = s.ssrc;
    if (!s.settings.redundancy) {
        s.countdown = 0;
    } else if (!block.empty()) {
        // New text has to be repeated in the next gens packets. With two generations, two packets
        // without text may follow the last characters, and then the sender falls silent.
        s.countdown = gens;
    } else if (s.countdown > 0) {
        --s.countdown;
    }
    // Empty blocks are kept too. The receiver derives a copy's sequence number from its place
    // among the headers, so each packet needs its own entry or older copies would be filed under
    // wrong numbers.
    if (gens > 0) {
        s.history.push_back(HistoryEntry{std::move(block), packet.timestamp});
        while (s.history.size() > gens) s.history.pop_front();
    }
    return packet;
}

std::optional<Instant> next_send_deadline(const TextSender& s) noexcept {
    if (s.queue.empty() && s.countdown == 0) return std::nullopt;
    if (!s.last_poll) return Instant();
    return s.last_poll->saturating_add(s.settings.buffering);
}

Result<std::vector<std::uint8_t>, rtp::RtpWriteError> encode_packet(const TextPacket& packet) {
    rtp::RtpHeader h;
    h.payload = packet.payload;
    h.timestamp = packet.timestamp;
    h.ssrc = packet.ssrc;
    h.sequence = packet.sequence;
    h.payload_type = packet.payload_type;
    h.marker = packet.marker;
    // header_length counts the payload as well, so this holds the whole packet.
    std::vector<std::uint8_t> out(rtp::header_length(h));
    auto n = rtp::write_header(h, out);
    if (!n) return fail(std::move(n).error());
    out.resize(*n);
    return out;
}

Result<void, RedPayloadError> build_red_payload(std::span<const RedBlock> redundant, std::uint8_t primary_payload_type,
                                                ByteView primary, std::vector<std::uint8_t>& out) {
    // Clearing first and checking everything before the first push_back is what leaves `out` empty
    // on a refusal. The views passed in must not point into `out`.
    out.clear();
    if (primary_payload_type >= 128) return fail(RedPayloadError::PayloadTypeTooLarge);
    if (primary.size() > kMaxBlock) return fail(RedPayloadError::BlockTooLong);
    std::size_t total = 1 + primary.size();
    for (const auto& b : redundant) {
        if (b.payload_type >= 128) return fail(RedPayloadError::PayloadTypeTooLarge);
        if (b.bytes.size() > kMaxBlock) return fail(RedPayloadError::BlockTooLong);
        if (b.timestamp_offset > kMaxTimestampOffset) return fail(RedPayloadError::OffsetTooLarge);
        total += 4 + b.bytes.size();
    }
    out.reserve(total);
    for (const auto& b : redundant) {
        // The offset sits above a 10-bit length: offset 300 and length 5 give 307205, sent as 04
        // B0 05. The checks above keep the length out of the offset's bits.
        const std::uint32_t packed = (std::uint32_t{b.timestamp_offset} << 10) | static_cast<std::uint32_t>(b.bytes.size());
        out.push_back(static_cast<std::uint8_t>(0x80 | b.payload_type));
        out.push_back(static_cast<std::uint8_t>(packed >> 16));
        out.push_back(static_cast<std::uint8_t>(packed >> 8));
        out.push_back(static_cast<std::uint8_t>(packed));
    }
    // A clear top bit ends the header list. The primary block has no length of its own and takes
    // whatever follows the redundant blocks.
    out.push_back(primary_payload_type);
    for (const auto& b : redundant) out.insert(out.end(), b.bytes.begin(), b.bytes.end());
    out.insert(out.end(), primary.begin(), primary.end());
    return {};
}

// --- receiving ---

namespace {

void push(TextReceiver& r, ReceivedText item) {
    // After one item is dropped, later ones are dropped too until next_received has handed out the
    // queue and then the Loss. The mark thus stands where the text went missing.
    if (r.loss_pending || r.queue.size() >= r.settings.max_queued) {
        r.loss_pending = true;
        return;
    }
    r.queue.push_back(item);
}

void map_received_char(TextReceiver& r, char32_t c) {
    TextDecoder& d = r.decoder;
    switch (d.escape) {
        case TextDecoder::Escape::AfterEsc:
            if (c == U'[') {
                d.escape = TextDecoder::Escape::InControl;
                d.control_length = 0;
            } else {
                d.escape = TextDecoder::Escape::None;
            }
            return;
        case TextDecoder::Escape::InControl:
            ++d.control_length;
            // A character from 40 to 7E ends the sequence, as the m does in ESC [ 3 1 m. The limit
            // of 32 stops an unfinished sequence from swallowing all later text.
            if ((c >= 0x40 && c <= 0x7E) || d.control_length >= 32) d.escape = TextDecoder::Escape::None;
            return;
        case TextDecoder::Escape::None:
            break;
    }
    // The old flag is read before it is replaced, so only an LF directly after a CR is folded into
    // its NewLine.
    const bool after_cr = d.after_cr;
    d.after_cr = c == U'\r';
    using K = ReceivedText::Kind;
    switch (c) {
        case 0x07: push(r, {K::Bell, 0}); return;
        case 0x08: push(r, {K::Backspace, 0}); return;
        case 0x1B: d.escape = TextDecoder::Escape::AfterEsc; return;
        case U'\r': push(r, {K::NewLine, 0}); return;
        case U'\n':
            if (!after_cr) push(r, {K::NewLine, 0});
            return;
        case kLineSeparator:
        case kParagraphSeparator: push(r, {K::NewLine, 0}); return;
        case kByteOrderMark: return;
        default: break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return;
    push(r, {K::Char, c});
}

void decode_block(TextReceiver& r, ByteView bytes) {
    // The decoder belongs to the receiver, so a character split over two blocks is joined when
    // they are delivered in turn.
    for (const std::uint8_t b : bytes) decode_byte(r.decoder, b, [&](char32_t c) { map_received_char(r, c); });
}

void deliver(TextReceiver& r) {
    for (auto it = r.waiting.find(*r.next_expected); it != r.waiting.end(); it = r.waiting.find(*r.next_expected)) {
        const WaitingBlock block = std::move(it->second);
        r.waiting.erase(it);
        decode_block(r, block.bytes);
        ++*r.next_expected;
    }
}

// Gives up on what is missing before the lowest waiting block and delivers from there. A call with
// blocks waiting removes at least one, which is what ends the loops in receive and expire.
void skip_gap(TextReceiver& r) {
    if (r.waiting.empty()) return;
    const std::uint64_t lowest = r.waiting.begin()->first;
    if (*r.next_expected < lowest) {
        // Each missing packet gets a Loss: expecting 100 with 103 the lowest waiting gives three.
        for (std::uint64_t q = *r.next_expected; q < lowest; ++q) push(r, {ReceivedText::Kind::Loss, 0});
        // Half a character or an open escape sequence from before the gap must not be continued by
        // the text after it.
        r.decoder = TextDecoder{};
    }
    r.next_expected = lowest;
    deliver(r);
}

struct Block {
    ByteView bytes;
    std::uint64_t generation;
};

}  // namespace

TextReceiver new_receiver(const ReceiverSettings& settings) {
    TextReceiver r;
    r.settings = settings;
    return r;
}

ReceiveResult receive(TextReceiver& r, const rtp::RtpHeader& header, ByteView payload, Instant arrival) {
    // At most one redundant block per 4 header bytes, and the blocks borrow the payload.
    std::vector<Block> blocks;
    std::uint64_t n = 0;
    const std::uint8_t t140 = r.settings.t140_payload_type;
    if (header.payload_type == t140) {
        blocks.push_back({payload, 0});
    } else if (r.settings.red_payload_type && header.payload_type == *r.settings.red_payload_type) {
        struct Header {
            std::uint8_t payload_type;
            std::size_t length;
        };
        std::vector<Header> headers;
        std::size_t pos = 0;
        std::uint8_t primary_type = 0;
        for (;;) {
            if (pos >= payload.size()) return ReceiveResult::MalformedRedundancy;
            const std::uint8_t first = payload[pos];
            if ((first & 0x80) == 0) {
                primary_type = first & 0x7F;
                ++pos;
                break;
            }
            if (payload.size() - pos < 4) return ReceiveResult::MalformedRedundancy;
            headers.push_back({static_cast<std::uint8_t>(first & 0x7F),
                               (std::size_t{payload[pos + 2]} & 0x03) << 8 | payload[pos + 3]});
            pos += 4;
        }
        std::size_t sum = 0;
        for (const auto& h : headers) sum += h.length;
        // Checked before a block is cut out, since subspan needs the lengths to fit. The primary
        // gets the remainder, which may be empty.
        if (sum > payload.size() - pos) return ReceiveResult::MalformedRedundancy;
        n = headers.size();
        for (std::size_t k = 0; k < headers.size(); ++k) {
            // With two redundant headers the first block is 2 packets back and the second 1.
            // Blocks of another type are not kept, but they still count and take up their bytes.
            if (headers[k].payload_type == t140) blocks.push_back({payload.subspan(pos, headers[k].length), n - k});
            pos += headers[k].length;
        }
        if (primary_type == t140) blocks.push_back({payload.subspan(pos), 0});
    } else {
        return ReceiveResult::OtherPayloadType;
    }

    std::uint64_t extended = 0;
    if (!r.next_expected) {
        // Starting 2^32 up leaves room to count backwards and keeps the low 16 bits equal to the
        // header's number. Expecting n packets earlier lets the first packet's redundant blocks be
        // delivered as well.
        extended = std::uint64_t{header.sequence} + (std::uint64_t{1} << 32);
        r.next_expected = sat_sub_u64(extended, n);
    } else {
        // Reading the 16-bit difference as signed picks the nearest number in either direction:
        // with 65534 expected, a 1 is three ahead, through the wrap.
        const auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(header.sequence - *r.next_expected));
        extended = d >= 0 ? *r.next_expected + static_cast<std::uint64_t>(d)
                          : sat_sub_u64(*r.next_expected, static_cast<std::uint64_t>(-std::int32_t{d}));
        const std::uint64_t distance =
            extended > *r.next_expected ? extended - *r.next_expected : *r.next_expected - extended;
        // A jump this large restarts the count. Waiting blocks are handed out first so that order
        // holds, and one Loss stands for the whole jump.
        if (distance >= 1025) {
            while (!r.waiting.empty()) skip_gap(r);
            push(r, {ReceivedText::Kind::Loss, 0});
            r.decoder = TextDecoder{};
            r.next_expected = sat_sub_u64(extended, n);
        }
    }

    for (const auto& b : blocks) {
        if (b.generation > extended) continue;
        const std::uint64_t seq = extended - b.generation;
        if (seq < *r.next_expected) continue;
        // The first copy stays, with its arrival time, so repeats cannot prolong the wait. The
        // bytes are copied because the payload is only borrowed.
        r.waiting.try_emplace(seq, WaitingBlock{std::vector<std::uint8_t>(b.bytes.begin(), b.bytes.end()), arrival});
    }
    deliver(r);
    while (r.waiting.size() > r.settings.max_waiting) skip_gap(r);
    return ReceiveResult::Taken;
}

std::optional<ReceivedText> next_received(TextReceiver& r) noexcept {
    if (!r.queue.empty()) {
        const ReceivedText item = r.queue.front();
        r.queue.pop_front();
        return item;
    }
    if (r.loss_pending) {
        r.loss_pending = false;
        return ReceivedText{ReceivedText::Kind::Loss, 0};
    }
    return std::nullopt;
}

std::optional<Instant> next_receive_deadline(const TextReceiver& r) noexcept {
    if (r.waiting.empty()) return std::nullopt;
    Instant earliest = Instant::max();
    for (const auto& [seq, block] : r.waiting) earliest = std::min(earliest, block.arrival);
    return earliest.saturating_add(r.settings.loss_wait);
}

std::optional<Instant> expire(TextReceiver& r, Instant now) {
    // The deadline belongs to the block that arrived first, which may lie behind several gaps, so
    // it is worked out anew after each skip.
    for (auto deadline = next_receive_deadline(r); deadline && *deadline <= now; deadline = next_receive_deadline(r)) {
        skip_gap(r);
    }
    return next_receive_deadline(r);
}

// --- SDP format parameters ---

namespace {

std::string_view trim(std::string_view s) noexcept {
    constexpr std::string_view ws = " \t\r\n";
    const auto first = s.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// Decimal digits with an optional leading "+", at most `limit`.
std::optional<std::uint32_t> unsigned_decimal(std::string_view s, std::uint32_t limit) noexcept {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    const auto v = rtcp::parse_decimal(s);
    if (!v || *v > limit) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::uint8_t> parse_red_fmtp(std::string_view value, std::uint8_t t140_payload_type) noexcept {
    value = trim(value);
    if (value.empty()) return std::nullopt;
    std::size_t entries = 0;
    for (std::size_t start = 0;;) {
        const std::size_t slash = value.find('/', start);
        const auto entry = trim(value.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        const auto pt = unsigned_decimal(entry, 255);
        if (!pt || *pt != t140_payload_type) return std::nullopt;
        if (++entries > 256) return std::nullopt;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // One entry stands for the primary block: 100/100/100 gives 2 and a lone 100 gives 0. The
    // limit of 256 entries keeps the result within 8 bits.
    return static_cast<std::uint8_t>(entries - 1);
}

std::optional<std::uint32_t> parse_cps(std::string_view value) noexcept {
    for (std::size_t start = 0; start <= value.size();) {
        const std::size_t semi = value.find(';', start);
        const auto param = value.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
        if (const auto eq = param.find('='); eq != std::string_view::npos && ascii::iequals(trim(param.substr(0, eq)), "cps")) {
            const auto v = unsigned_decimal(trim(param.substr(eq + 1)), 0xFFFFFFFFu);
            // A zero or unreadable cps does not end the search, so "cps=0;cps=30" gives 30.
            if (v && *v != 0) return *v;
        }
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    return std::nullopt;
}

}  // namespace brenvo::text
