// RFC 4733 telephone events: the payload layout, the packet an event send writes and
// how it moves the sending state, and the receiver folding packet streams into digits.
#include "rtp/telephone_event.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/hex.h"
#include "rtp/srtp/protect.h"
#include "srtp/srtp_fixture.h"
#include "stream_fixture.h"

namespace brenvo::rtp {
namespace {

// Spaces are stripped before decoding, so an expected packet can be grouped by field: "09 0A 0190"
// becomes the four bytes 09 0A 01 90. Text that hex_decode refuses turns into an empty vector, so
// a typo in an expected string shows up as a failed comparison with the real bytes.
std::vector<std::uint8_t> hex(std::string_view text) {
    std::string compact;
    for (char c : text) {
        if (c != ' ') compact.push_back(c);
    }
    return hex_decode(compact).value_or(std::vector<std::uint8_t>{});
}

TEST(EventPayload, LayoutOfSection23) {
    struct Case {
        const char* bytes;
        EventPayload event;
        const char* written;  // what writing the read event gives back
    };
    // The second byte packs the end bit, the reserved bit and six bits of volume: 0x8A is end set
    // with volume 10, and 0x3F is the largest volume, 63. The duration follows high byte first, so
    // 0x0190 is 400 and 0x0640 is 1600.
    const std::vector<Case> cases = {
        {"09 0A 0190", {9, false, 10, 400}, "09 0A 0190"},
        {"09 8A 0640", {9, true, 10, 1600}, "09 8A 0640"},
        {"0B 3F FFFF", {11, false, 63, 0xFFFF}, "0B 3F FFFF"},
        // The reserved bit is ignored on reading and sent 0.
        {"01 C0 0000", {1, true, 0, 0}, "01 80 0000"},
        {"10 40 0320", {16, false, 0, 800}, "10 00 0320"},
        // Bytes after the first four are not part of the event.
        {"05 85 00A0 FFFF", {5, true, 5, 160}, "05 85 00A0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto bytes = hex(c.bytes);
        auto read = read_event_payload(bytes);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, c.event);
        std::array<std::uint8_t, 4> out{};
        write_event_payload(*read, out);
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), hex(c.written));
    }
    // Four bytes are the minimum. Three bytes with a readable code and volume are still refused,
    // because half of the duration is missing.
    EXPECT_FALSE(read_event_payload(hex("09 8A 06")).has_value());
    EXPECT_FALSE(read_event_payload({}).has_value());
}

TEST(EventDigits, CodesMapToKeypadCharacters) {
    // The position in the string is the event code, so code 10 is '*', 11 is '#' and 12 is 'A'.
    const std::string keypad = "0123456789*#ABCD";
    for (std::uint8_t code = 0; code < 16; ++code) EXPECT_EQ(digit_for_code(code), keypad[code]) << int{code};
    // Codes from 16 up are valid events without a keypad character. The receive tests rely on this
    // for code 16, which completes as a digit with no character.
    for (std::uint8_t code : {16, 17, 32, 255}) EXPECT_EQ(digit_for_code(code), std::nullopt) << int{code};
}

// --- sending, on a real stream ---

RtpStream fresh_stream() {
    // Timestamp and sequence are pinned so that packets can be compared byte for byte. Starting at
    // 0xFFFF makes the first successful send wrap the sequence to 0, while a refused send leaves
    // 0xFFFF in place.
    RtpStream s = new_stream(test::config(), 0.5);
    s.next_timestamp = 16000;
    s.next_sequence = 0xFFFF;
    return s;
}

TEST(EventSend, WritesThePacketAndMovesTheSendingState) {
    RtpStream s = fresh_stream();
    std::vector<std::uint8_t> buffer(16, 0);
    // The event's fields are start timestamp, duration, code, volume, end and marker. With the
    // marker set, payload type 101 (0x65) goes out as 0xE5; the end packet further down has it
    // clear and shows 0x65.
    auto n = send_telephone_event(s, TelephoneEvent{16000, 400, 9, 10, false, true}, 101, buffer);
    ASSERT_TRUE(n.has_value()) << n.error().describe();
    EXPECT_EQ(*n, 16u);
    EXPECT_EQ(buffer, hex("80 E5 FFFF 00003E80 11223344 09 0A 0190"));
    EXPECT_EQ(s.next_sequence, 0);
    // The stream moves to the end of what the event covers so far, 16000 + 400, while the packet
    // itself carries the event's start, 0x3E80 = 16000.
    EXPECT_EQ(s.next_timestamp, 16400u);
    EXPECT_TRUE(s.marker_pending);
    EXPECT_TRUE(s.rtcp.we_sent);
    // The stream counts itself as a sender once. The second send below leaves this at 1.
    EXPECT_EQ(s.rtcp.senders, 1u);
    EXPECT_EQ(s.packets_sent, 1u);
    // Only the payload is counted, 4 bytes per event packet, without the 12 bytes of RTP header.
    EXPECT_EQ(s.octets_sent, 4u);
    EXPECT_TRUE(s.sent_since_report);

    // The end packet of an 800-unit event.
    n = send_telephone_event(s, TelephoneEvent{16000, 800, 9, 10, true, false}, 101, buffer);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(buffer, hex("80 65 0000 00003E80 11223344 09 8A 0320"));
    // Durations run from the event's start and not from the previous packet, so the stream lands
    // on 16000 + 800 = 16800. Adding 800 to the earlier 16400 would leave a hole before the voice.
    EXPECT_EQ(s.next_timestamp, 16800u);
    EXPECT_EQ(s.rtcp.senders, 1u);
    EXPECT_EQ(s.packets_sent, 2u);
    EXPECT_EQ(s.octets_sent, 8u);

    // The voice after it continues at the event's end and starts a talkspurt; the next
    // voice packet carries no marker.
    const std::vector<std::uint8_t> voice(160, 0xFF);
    // Room for the 12-byte header and 160 bytes of voice.
    std::vector<std::uint8_t> packet(172);
    ASSERT_TRUE(send_payload(s, voice, 160, packet).has_value());
    auto h = parse_header(packet);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->timestamp, 16800u);
    EXPECT_TRUE(h->marker);
    EXPECT_EQ(h->sequence, 1);
    ASSERT_TRUE(send_payload(s, voice, 160, packet).has_value());
    // The first voice packet used up marker_pending, so the marker appears once per event and not
    // on each packet after it.
    EXPECT_FALSE(parse_header(packet)->marker);
    EXPECT_EQ(parse_header(packet)->timestamp, 16960u);
}

TEST(EventSend, StreamTimestampOnlyMovesForward) {
    struct Case {
        const char* name;
        std::uint32_t stream_ts;
        std::uint32_t event_ts;
        std::uint16_t duration;
        std::uint32_t after;
    };
    // The event's end is its start plus its duration modulo 2^32, and the stream takes it only
    // when it lies ahead. For 0xFFFFFF00 + 0x200 the end is 0x100; a plain "greater than" would
    // call that smaller and leave the stream behind the event. In the second case the end, 16800,
    // lies behind 20000, and moving there would send voice timestamps backwards.
    const std::vector<Case> cases = {
        {"event ends later", 16000, 16000, 800, 16800},
        {"voice already past the event", 20000, 16000, 800, 20000},
        {"event ends exactly at the stream", 16800, 16000, 800, 16800},
        {"across the 32-bit wrap", 0xFFFFFF00, 0xFFFFFF00, 0x200, 0x100},
        {"event behind the wrap", 0x100, 0xFFFFFF00, 0x100, 0x100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RtpStream s = fresh_stream();
        s.next_timestamp = c.stream_ts;
        std::array<std::uint8_t, 16> buffer{};
        ASSERT_TRUE(send_telephone_event(s, TelephoneEvent{c.event_ts, c.duration, 1, 0, true, false}, 96, buffer)
                        .has_value());
        EXPECT_EQ(s.next_timestamp, c.after);
    }
}

TEST(EventSend, KeyedStreamProtectsThePacket) {
    const auto params = srtp::test::params_for(srtp::SrtpSuite::AesCm80);
    // The stream and the peer get sessions built from the same parameters, so what one protects
    // the other can open.
    RtpStream s = new_stream_with_session(test::config(), 0.5, srtp::test::loopback(params));
    srtp::SrtpSession peer = srtp::test::loopback(params);
    // The 16 bytes of header and event plus the 10-byte (80-bit) authentication tag of this suite.
    std::vector<std::uint8_t> buffer(26, 0);
    auto n = send_telephone_event(s, TelephoneEvent{16000, 160, 5, 10, false, true}, 101, buffer);
    ASSERT_TRUE(n.has_value()) << n.error().describe();
    EXPECT_EQ(*n, 26u);
    // The peer holding the same keys reads the event back.
    auto plain = srtp::unprotect_rtp(peer, buffer);
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    // Unprotecting works inside the buffer and returns the plain length. Cutting the view to that
    // length keeps the tag out of the parsed payload.
    auto h = parse_header(ByteView(buffer).first(*plain));
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(read_event_payload(h->payload), (EventPayload{5, false, 10, 160}));
}

TEST(EventSend, RefusalsLeaveTheStateUnchanged) {
    using E = TelephoneEventError;
    // Chooses what the stream's srtp slot holds: left as created, waiting for keys, a working
    // session, or a session that has no usable keys.
    enum class Slot { Plain, Awaiting, Keyed, Keyless };
    struct Case {
        const char* name;
        Slot slot;
        std::uint8_t volume;
        std::uint8_t pt;
        std::size_t buffer;
        // Empty means the send must succeed. Only then is length compared; the zeros in the
        // refused rows are placeholders.
        std::optional<E> error;
        std::size_t length;
    };
    // Limits are tested in pairs, the last accepted value beside the first refused one: volume 63
    // and 64, 16 and 15 bytes plain, 26 and 25 bytes keyed. Rows meant to fail for another reason
    // get a large enough buffer, such as 100 bytes while awaiting keys, so that BufferTooSmall
    // can't hide the error under test. BufferTooSmall carries the size needed, then the size
    // given.
    const std::vector<Case> cases = {
        {"volume 63", Slot::Plain, 63, 96, 16, std::nullopt, 16},
        {"volume 64", Slot::Plain, 64, 96, 16, E::VolumeTooLarge{64}, 0},
        {"awaiting keys", Slot::Awaiting, 10, 96, 100, E::NotKeyed{}, 0},
        {"buffer one short", Slot::Plain, 10, 96, 15, E::BufferTooSmall{16, 15}, 0},
        {"payload type 128", Slot::Plain, 10, 128, 16, E::Header{RtpWriteError::PayloadTypeTooLarge{128}}, 0},
        {"keyed", Slot::Keyed, 10, 96, 26, std::nullopt, 26},
        {"keyed without room for the trailer", Slot::Keyed, 10, 96, 25, E::BufferTooSmall{26, 25}, 0},
        {"SRTP refuses", Slot::Keyless, 10, 96, 26, E::Srtp{srtp::SrtpError{srtp::SrtpError::Kind::NoKeys}}, 0},
    };
    const auto params = srtp::test::params_for(srtp::SrtpSuite::AesCm80);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RtpStream s = fresh_stream();
        switch (c.slot) {
            case Slot::Plain: break;
            case Slot::Awaiting: s.srtp = AwaitingKeys{}; break;
            case Slot::Keyed: s.srtp = srtp::test::loopback(params); break;
            case Slot::Keyless: {
                // A master key of the wrong length leaves the context without keys.
                const std::vector<std::uint8_t> short_key(5, 1), salt(14, 2);
                // Only one of the two directions gets the short key, and sending then fails with
                // NoKeys. The buffer in that row has the full 26 bytes, so the refusal comes from
                // SRTP and not from the size check.
                s.srtp = srtp::new_session(params, srtp::new_master_key(short_key, salt), params,
                                           srtp::test::master_for(params.suite));
                break;
            }
        }
        // Cleared so that a true value after the call can only come from the send itself, and so
        // that a refusal can be seen to leave it alone.
        s.marker_pending = false;
        std::vector<std::uint8_t> buffer(c.buffer, 0);
        auto n = send_telephone_event(s, TelephoneEvent{16000, 160, 5, c.volume, false, true}, c.pt, buffer);
        if (c.error) {
            ASSERT_FALSE(n.has_value());
            EXPECT_EQ(n.error(), *c.error) << n.error().describe();
            // A refused event must not use up a sequence number, since the receiving side would
            // take the hole for a lost packet.
            EXPECT_EQ(s.next_sequence, 0xFFFF);
            EXPECT_EQ(s.next_timestamp, 16000u);
            EXPECT_FALSE(s.marker_pending);
            EXPECT_EQ(s.packets_sent, 0u);
            EXPECT_FALSE(s.rtcp.we_sent);
            EXPECT_FALSE(s.sent_since_report);
        } else {
            ASSERT_TRUE(n.has_value()) << n.error().describe();
            EXPECT_EQ(*n, c.length);
            // SRTP leaves the RTP header readable, so it parses for keyed streams too. The payload
            // is encrypted there, which is why the volume is compared only for the plain slot.
            auto h = parse_header(ByteView(buffer).first(16));
            ASSERT_TRUE(h.has_value());
            if (c.slot == Slot::Plain) {
                EXPECT_EQ(read_event_payload(h->payload)->volume, c.volume);
            }
            EXPECT_EQ(s.next_sequence, 0);
            EXPECT_TRUE(s.marker_pending);
        }
    }
}

// --- receiving ---

struct Arrival {
    std::uint8_t pt;
    std::uint32_t ts;
    std::uint16_t duration;
    std::uint8_t code;
    bool end;
    std::uint8_t volume;
    // What receiving this one packet must return. The tables therefore check the step at which a
    // digit appears, and not only that it appears.
    TelephoneEventOutcome outcome;
};

// Feeds the packets in table order and checks each outcome. Sequence numbers restart at 1 on every
// call, so a test that calls run twice on one receiver repeats them; the expected outcomes follow
// from timestamp, code and duration.
void run(TelephoneEventReceiver& r, const std::vector<Arrival>& arrivals) {
    std::uint16_t seq = 1;
    for (const auto& a : arrivals) {
        SCOPED_TRACE(testing::Message() << "packet " << seq << " ts " << a.ts);
        std::array<std::uint8_t, 4> payload{};
        write_event_payload(EventPayload{a.code, a.end, a.volume, a.duration}, payload);
        RtpHeader h;
        h.payload = payload;
        h.payload_type = a.pt;
        h.timestamp = a.ts;
        h.sequence = seq++;
        EXPECT_EQ(receive_telephone_event(r, h), a.outcome);
    }
}

constexpr std::uint8_t kPt = 101;
// Expected for repeats of a completed event, for packets older than the current or last event, and
// for other payload types.
const TelephoneEventOutcome kNothing = EventIgnored{};
const TelephoneEventOutcome kGoing = EventInProgress{};

TEST(EventReceive, PacketStreamsFoldIntoDigits) {
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
    };
    // A timestamp identifies an event; updates keep the longest duration and the latest volume. In
    // the first case the duration grows from 400 to 1600 and the volume changes to 12 before the
    // end packet yields the digit, and the two repeats yield nothing. If a later event starts
    // before the end was seen, the open one is reported with what is known: the packet at 3000
    // returns '1' with duration 400 and opens '2'. The late end packet for 1000 is then ignored,
    // so '1' isn't reported twice.
    const std::vector<Case> cases = {
        {"digit 9 with updates and three end packets",
         {{kPt, 0, 400, 9, false, 10, kGoing},
          {kPt, 0, 800, 9, false, 10, kGoing},
          {kPt, 0, 1200, 9, false, 12, kGoing},
          {kPt, 0, 1600, 9, true, 12, ReceivedDigit{'9', 0, 1600, 9, 12}},
          {kPt, 0, 1600, 9, true, 12, kNothing},
          {kPt, 0, 1600, 9, true, 12, kNothing}}},
        {"first packet already ends the event",
         {{kPt, 800, 320, 11, true, 7, ReceivedDigit{'#', 800, 320, 11, 7}},
          {kPt, 800, 320, 11, true, 7, kNothing}}},
        {"an update shorter than the stored duration keeps the longer one",
         {{kPt, 100, 800, 3, false, 5, kGoing}, {kPt, 100, 400, 3, true, 6, ReceivedDigit{'3', 100, 800, 3, 6}}}},
        {"new event while the previous never ended",
         {{kPt, 1000, 400, 1, false, 10, kGoing},
          {kPt, 3000, 400, 2, false, 10, ReceivedDigit{'1', 1000, 400, 1, 10}},
          {kPt, 3000, 800, 2, true, 10, ReceivedDigit{'2', 3000, 800, 2, 10}},
          {kPt, 1000, 800, 1, true, 10, kNothing}}},
        {"flash completes with no character", {{kPt, 50, 1600, 16, true, 0, ReceivedDigit{std::nullopt, 50, 1600, 16, 0}}}},
        {"an older event during one in progress is dropped",
         {{kPt, 5000, 400, 4, false, 10, kGoing},
          {kPt, 4000, 400, 7, true, 10, kNothing},
          {kPt, 5000, 480, 4, true, 10, ReceivedDigit{'4', 5000, 480, 4, 10}}}},
        {"packets no later than the last completed event are dropped",
         {{kPt, 5000, 400, 4, true, 10, ReceivedDigit{'4', 5000, 400, 4, 10}},
          {kPt, 4999, 400, 5, false, 10, kNothing},
          {kPt, 5001, 400, 6, false, 10, kGoing}}},
        {"events across the timestamp wrap",
         {{kPt, 0xFFFFFF00, 400, 1, true, 10, ReceivedDigit{'1', 0xFFFFFF00, 400, 1, 10}},
          {kPt, 0x100, 400, 2, false, 10, kGoing},
          {kPt, 0x200, 400, 3, false, 10, ReceivedDigit{'2', 0x100, 400, 2, 10}}}},
        {"other payload types are not ours",
         {{0, 0, 400, 1, false, 10, kNothing}, {kPt, 0, 400, 1, false, 10, kGoing}, {96, 0, 400, 1, true, 10, kNothing}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own receiver, because the last completed event is remembered and
        // would make lower timestamps of the next case look old.
        TelephoneEventReceiver r;
        r.payload_type = kPt;
        run(r, c.arrivals);
    }
}

// RFC 4733 2.5.2.3: an event longer than the duration field can hold comes as
// contiguous segments, each starting where the one before ended at 0xFFFF.
TEST(EventReceive, SegmentsOfALongEventMakeOneDigit) {
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
    };
    // Segments join when the code is the same and the new one starts exactly where the full one
    // ended. The digit keeps the first start and the summed duration: 65535 + 800 = 66335, more
    // than the 16-bit field of a packet can hold. In the wrap case the third segment starts at
    // 0xFFFE, yet the digit still reports 0xFFFF0000. A start 800 units past the end isn't
    // contiguous, so the first press is reported alone.
    const std::vector<Case> cases = {
        {"two segments, then the end repeats and a late packet of the first",
         {{kPt, 1000, 32000, 5, false, 10, kGoing},
          {kPt, 1000, 0xFFFF, 5, false, 10, kGoing},
          {kPt, 1000 + 0xFFFF, 400, 5, false, 10, kGoing},
          {kPt, 1000 + 0xFFFF, 800, 5, true, 10, ReceivedDigit{'5', 1000, 0xFFFF + 800, 5, 10}},
          {kPt, 1000 + 0xFFFF, 800, 5, true, 10, kNothing},
          {kPt, 1000, 0xFFFF, 5, false, 10, kNothing}}},
        {"three segments across the timestamp wrap, the last ended by its first packet",
         {{kPt, 0xFFFF0000, 0xFFFF, 3, false, 10, kGoing},
          {kPt, 0xFFFF0000 + 0xFFFF, 0xFFFF, 3, false, 10, kGoing},
          {kPt, 0xFFFF0000 + 2 * 0xFFFF, 160, 3, true, 10, ReceivedDigit{'3', 0xFFFF0000, 2 * 0xFFFF + 160, 3, 10}}}},
        {"the next event of another code is a digit of its own",
         {{kPt, 0, 0xFFFF, 1, false, 10, kGoing},
          {kPt, 0xFFFF, 400, 2, false, 10, ReceivedDigit{'1', 0, 0xFFFF, 1, 10}},
          {kPt, 0xFFFF, 480, 2, true, 10, ReceivedDigit{'2', 0xFFFF, 480, 2, 10}}}},
        {"the same code after a gap is a new press",
         {{kPt, 0, 0xFFFF, 4, false, 10, kGoing},
          {kPt, 0xFFFF + 800, 400, 4, true, 10, ReceivedDigit{'4', 0, 0xFFFF, 4, 10}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TelephoneEventReceiver r;
        r.payload_type = kPt;
        run(r, c.arrivals);
    }
    // Flushed in its second segment, the digit still counts from the event's start.
    TelephoneEventReceiver r;
    r.payload_type = kPt;
    run(r, {{kPt, 500, 0xFFFF, 7, false, 10, kGoing}, {kPt, 500 + 0xFFFF, 1600, 7, false, 10, kGoing}});
    // The flushed duration is the full first segment plus the second so far, 65535 + 1600 = 67135.
    EXPECT_EQ(take_dtmf_digit(r), (ReceivedDigit{'7', 500, 0xFFFF + 1600, 7, 10}));
}

TEST(EventReceive, ShortPayloadIsMalformedAndChangesNothing) {
    TelephoneEventReceiver r;
    r.payload_type = kPt;
    run(r, {{kPt, 10, 400, 1, false, 0, kGoing}});
    // These bytes would read as code 1 with the end bit set. Accepting them without the full
    // duration would end the digit that is in progress.
    const std::array<std::uint8_t, 3> three = {1, 0x80, 0};
    RtpHeader h;
    h.payload_type = kPt;
    h.timestamp = 10;
    h.payload = three;
    // The outcome carries the size of the refused payload, here 3 and below 0.
    EXPECT_EQ(receive_telephone_event(r, h), TelephoneEventOutcome(EventMalformed{3}));
    h.payload = {};
    EXPECT_EQ(receive_telephone_event(r, h), TelephoneEventOutcome(EventMalformed{0}));
    // A short packet of another type is simply not ours.
    h.payload_type = 0;
    // The payload type is checked before the length, so the empty payload isn't reported as
    // malformed here.
    EXPECT_EQ(receive_telephone_event(r, h), kNothing);
    // The event opened by the first packet is still there with its duration of 400; neither short
    // packet ended or altered it.
    ASSERT_TRUE(r.in_progress.has_value());
    EXPECT_EQ(r.in_progress->duration, 400);
}

TEST(EventReceive, FlushingEndsTheEventInProgress) {
    TelephoneEventReceiver r;
    r.payload_type = kPt;
    // With nothing in progress a flush returns no digit.
    EXPECT_EQ(take_dtmf_digit(r), std::nullopt);
    run(r, {{kPt, 2000, 400, 12, false, 9, kGoing}, {kPt, 2000, 640, 12, false, 9, kGoing}});
    // A flush reports the event as far as it was heard, with the 640 of the last update, although
    // no end packet came.
    EXPECT_EQ(take_dtmf_digit(r), (ReceivedDigit{'A', 2000, 640, 12, 9}));
    // Taking the digit clears it, so a second flush can't deliver the same press again.
    EXPECT_EQ(take_dtmf_digit(r), std::nullopt);
    // Its end packets arriving late are repeats of a completed event.
    run(r, {{kPt, 2000, 800, 12, true, 9, kNothing}, {kPt, 2400, 160, 0, true, 9, ReceivedDigit{'0', 2400, 160, 0, 9}}});
}

// A packet written by the sender reads back through the RTP reader into the receiver.
TEST(EventReceive, WhatTheSenderWritesTheReceiverReads) {
    RtpStream s = fresh_stream();
    TelephoneEventReceiver r;
    r.payload_type = kPt;
    std::vector<TelephoneEventOutcome> outcomes;
    // An update, the end packet and a repeat of the end packet, as a sender would issue them for
    // one press of '*' (code 10).
    for (const auto& e : {TelephoneEvent{16000, 400, 10, 20, false, true}, TelephoneEvent{16000, 800, 10, 20, true, false},
                          TelephoneEvent{16000, 800, 10, 20, true, false}}) {
        std::array<std::uint8_t, 16> buffer{};
        // Sequence numbers advance with each send, but all three packets carry the event's own
        // timestamp, 16000. That is what lets the receiver see them as one event.
        ASSERT_TRUE(send_telephone_event(s, e, kPt, buffer).has_value());
        auto h = parse_header(buffer);
        ASSERT_TRUE(h.has_value());
        outcomes.push_back(receive_telephone_event(r, *h));
    }
    EXPECT_EQ(outcomes, (std::vector<TelephoneEventOutcome>{kGoing, ReceivedDigit{'*', 16000, 800, 10, 20}, kNothing}));
}

}  // namespace
}  // namespace brenvo::rtp
