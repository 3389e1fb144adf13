// Real-time text: settings checks, the sender's pacing, rate limit, marker and
// redundancy, the RFC 2198 layout, the receiver's reordering, loss marking and
// control handling, and the two fmtp readers.
#include "rtp/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.h"

namespace brenvo::text {
namespace {

using K = ReceivedText::Kind;

// Times in these tests are plain millisecond counts, so pacing and waiting are exact and no real
// clock is involved.
Instant at_ms(std::uint64_t ms) { return Instant::from_millis(ms); }
Duration ms(std::int64_t v) { return Duration::from_millis(v); }

// Drops spaces so that RED payloads can be written block header by block header. Text that doesn't
// decode gives an empty vector.
std::vector<std::uint8_t> hex(std::string_view text) {
    std::string compact;
    for (char c : text) {
        if (c != ' ') compact.push_back(c);
    }
    return hex_decode(compact).value_or(std::vector<std::uint8_t>{});
}

std::string str(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// With gens at 0 redundancy stays unset and text goes out directly as type 98; otherwise it is
// wrapped in RED packets of type 100. The fixed 300 ms of buffering is behind the deadlines and
// block offsets expected below.
TextSettings settings(std::optional<std::uint32_t> cps = std::nullopt, std::uint8_t gens = 0, bool bom = false) {
    TextSettings s;
    s.cps = cps;
    s.buffering = ms(300);
    s.t140_payload_type = 98;
    if (gens > 0) s.redundancy = Redundancy{100, gens};
    s.byte_order_mark = bom;
    return s;
}

// Every sender starts at sequence 1000 and timestamp 5000. ASSERT can't be used in a function that
// returns a value, so a refusal is recorded with EXPECT and an empty sender is handed back.
TextSender sender(const TextSettings& s) {
    auto r = new_sender(s, 0xCAFE0001, 1000, 5000);
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? std::move(*r) : TextSender{};
}

// A failed ASSERT here leaves only this helper; the calling test carries on and still ends up
// failed.
void type(TextSender& s, std::string_view text) { ASSERT_TRUE(send_chars(s, as_bytes(text)).has_value()); }

TEST(TextSettingsCheck, RefusalsInOrder) {
    using E = TextSettingsError;
    struct Case {
        const char* name;
        TextSettings settings;
        std::optional<E> error;
    };
    // Starts from settings that pass and applies one change, so that the expected error can only
    // come from that change.
    auto with = [](auto change) {
        TextSettings s = settings(30, 2);
        change(s);
        return s;
    };
    // The checks run in the order payload types, buffering, redundancy span, cps, and the last two
    // rows break several at once to pin it. The span is generations times buffering and must fit
    // the 14-bit offset of a RED header, at most 16383 ms: 54 x 300 = 16200 passes, 55 x 300 =
    // 16500 doesn't. With Duration::max() the product must not wrap round to a small value that
    // would pass.
    const std::vector<Case> cases = {
        {"defaults", settings(30, 2), std::nullopt},
        {"T.140 type 128", with([](TextSettings& s) { s.t140_payload_type = 128; }), E::PayloadTypeTooLarge{128}},
        {"RED type 200", with([](TextSettings& s) { s.redundancy->payload_type = 200; }), E::PayloadTypeTooLarge{200}},
        {"same types", with([](TextSettings& s) { s.redundancy->payload_type = 98; }), E::SamePayloadTypes{}},
        {"same types without RED is fine", with([](TextSettings& s) {
             s.redundancy.reset();
             s.t140_payload_type = 100;
         }),
         std::nullopt},
        {"99 ms", with([](TextSettings& s) { s.buffering = ms(99); }), E::BufferingTooShort{ms(99)}},
        {"100 ms", with([](TextSettings& s) { s.buffering = ms(100); }), std::nullopt},
        {"54 generations of 300 ms", with([](TextSettings& s) { s.redundancy->generations = 54; }), std::nullopt},
        {"55 generations of 300 ms", with([](TextSettings& s) { s.redundancy->generations = 55; }),
         E::RedundancyTooLong{55}},
        {"255 generations of a huge buffering",
         with([](TextSettings& s) {
             s.redundancy->generations = 255;
             s.buffering = Duration::max();
         }),
         E::RedundancyTooLong{255}},
        {"cps 0", with([](TextSettings& s) { s.cps = 0; }), E::ZeroCps{}},
        {"type checked before buffering", with([](TextSettings& s) {
             s.t140_payload_type = 130;
             s.buffering = ms(1);
             s.cps = 0;
         }),
         E::PayloadTypeTooLarge{130}},
        {"buffering before redundancy and cps", with([](TextSettings& s) {
             s.buffering = ms(50);
             s.redundancy->generations = 255;
             s.cps = 0;
         }),
         E::BufferingTooShort{ms(50)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = new_sender(c.settings, 1, 2, 3);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.error) << r.error().describe();
        } else {
            EXPECT_TRUE(r.has_value());
        }
    }
}

TEST(TextSend, LineEndsBecomeOneLineSeparator) {
    TextSender s = sender(settings());
    type(s, "a\r\nb");
    // CR LF counts as one line end and is queued as a single U+2028.
    EXPECT_EQ(std::vector<char32_t>(s.queue.begin(), s.queue.end()), (std::vector<char32_t>{U'a', 0x2028, U'b'}));
    s.queue.clear();
    // The CR ends one call and its LF opens the next. The sender remembers the CR between calls,
    // so the pair still gives one separator. In the rest of the input LF, CR and CR are three line
    // ends of their own, and the two bytes C3 A9 become the one character U+00E9.
    type(s, "x\r");
    type(s, "\ny\n\r\r\xC3\xA9");
    EXPECT_EQ(std::vector<char32_t>(s.queue.begin(), s.queue.end()),
              (std::vector<char32_t>{U'x', 0x2028, U'y', 0x2028, 0x2028, 0x2028, 0xE9}));
}

TEST(TextSend, AFullQueueRefusesTheWholeInput) {
    TextSettings st = settings();
    // Room for four characters; "ab" and the separator for CR take three of them.
    st.max_queued = 4;
    TextSender s = sender(st);
    type(s, "ab\r");
    auto r = send_chars(s, as_bytes("\ncd"));  // LF dropped after CR: 2 characters, room 1
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (TextQueueFull{2, 1}));
    // Neither 'c' nor 'd' was queued although one of them would have fitted. The caller can retry
    // the whole input without repeating text.
    EXPECT_EQ(s.queue.size(), 3u);
    EXPECT_TRUE(s.after_cr);  // unchanged by the refusal
    type(s, "\n");            // still dropped after the CR
    EXPECT_EQ(s.queue.size(), 3u);
    // The limit counts characters and not bytes, so these three bytes fit the one place left.
    type(s, "\xE2\x82\xAC");  // one character, three bytes
    EXPECT_EQ(s.queue.back(), char32_t{0x20AC});
}

TEST(TextSend, PacingRateLimitAndMarker) {
    TextSender s = sender(settings(30, 0, true));
    EXPECT_EQ(next_send_deadline(s), std::nullopt);
    type(s, std::string(20, 'x'));
    // The first text has no earlier packet to wait for, so the deadline is the zero instant, which
    // any clock value has reached.
    EXPECT_EQ(next_send_deadline(s), Instant());  // at once

    auto p = poll_send(s, at_ms(1000));
    ASSERT_TRUE(p);
    // The byte order mark goes in front of the nine characters and isn't charged against the rate.
    EXPECT_EQ(str(p->payload), "\xEF\xBB\xBF" + std::string(9, 'x'));  // 30 cps x 300 ms
    EXPECT_TRUE(p->marker);
    EXPECT_EQ(p->payload_type, 98);
    EXPECT_EQ(p->sequence, 1000);
    // Timestamps advance by one per millisecond: the start value 5000 plus the 1000 ms of this
    // poll.
    EXPECT_EQ(p->timestamp, 6000u);
    EXPECT_EQ(p->ssrc, 0xCAFE0001u);
    EXPECT_EQ(next_send_deadline(s), at_ms(1300));
    EXPECT_FALSE(poll_send(s, at_ms(1299)));

    p = poll_send(s, at_ms(1300));
    ASSERT_TRUE(p);
    EXPECT_EQ(str(p->payload), std::string(9, 'x'));
    EXPECT_FALSE(p->marker);
    EXPECT_EQ(p->sequence, 1001);
    p = poll_send(s, at_ms(1700));
    ASSERT_TRUE(p);
    // Of the 20 characters two packets took nine each, so two are left although the credit would
    // allow more.
    EXPECT_EQ(str(p->payload), "xx");
    // With an empty queue and no redundancy to repeat there is nothing to wake up for.
    EXPECT_EQ(next_send_deadline(s), std::nullopt);
    EXPECT_FALSE(poll_send(s, at_ms(2000)));

    // After a second of idling the credit is back to 9 characters, not 30; text after a
    // pause of at least twice the buffering time carries the marker again.
    type(s, std::string(40, 'y'));
    p = poll_send(s, at_ms(2700));
    ASSERT_TRUE(p);
    EXPECT_EQ(str(p->payload), std::string(9, 'y'));
    EXPECT_TRUE(p->marker);
    p = poll_send(s, at_ms(3000));
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->marker);

    // A pause just short of twice the buffering time: no marker.
    TextSender t = sender(settings());
    type(t, "a");
    ASSERT_TRUE(poll_send(t, at_ms(0)));
    type(t, "b");
    // 599 ms after the packet at 0, with the limit at 2 x 300 = 600 ms.
    p = poll_send(t, at_ms(599));
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->marker);
    type(t, "c");
    // The pause is measured from the last packet sent and not from the last marker: 1198 - 599 is
    // again 599.
    p = poll_send(t, at_ms(1198));
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->marker);
    type(t, "d");
    // 1798 - 1198 is exactly 600, which already counts as a new start.
    p = poll_send(t, at_ms(1798));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->marker);
}

TEST(TextSend, BlocksStopAt1023Bytes) {
    // Neither cps nor redundancy is set, so only the block size limits the packet.
    TextSender s = sender(settings());
    std::string text;
    for (int i = 0; i < 400; ++i) text += "\xE2\x82\xAC";  // 3 bytes each
    type(s, text);
    auto p = poll_send(s, at_ms(0));
    ASSERT_TRUE(p);
    // 1023 is the largest length a RED block header can state, as it has ten bits for it. A longer
    // block could never be repeated as redundancy. Characters aren't split, and 341 x 3 bytes fill
    // the limit exactly.
    EXPECT_EQ(p->payload.size(), 1023u);  // 341 characters
    EXPECT_EQ(s.queue.size(), 59u);
}

TEST(TextSend, RedundancyRepeatsTheLastGenerations) {
    TextSender s = sender(settings(std::nullopt, 2));
    type(s, "ab");
    auto p1 = poll_send(s, at_ms(0));
    ASSERT_TRUE(p1);
    EXPECT_EQ(p1->payload_type, 100);
    // Nothing was sent before, so there is no redundant block. 0x62 is type 98 with the top bit
    // clear, which marks the last header.
    EXPECT_EQ(p1->payload, hex("62 6162"));  // primary header only
    type(s, "c");
    auto p2 = poll_send(s, at_ms(300));
    ASSERT_TRUE(p2);
    // One redundant block: type 98, offset 300, length 2; then the primary.
    EXPECT_EQ(p2->payload, hex("E2 04B0 02  62  6162 63"));
    // After the last text exactly two more packets go, with empty primaries.
    auto p3 = poll_send(s, at_ms(600));
    ASSERT_TRUE(p3);
    // Blocks run from oldest to newest. The offset sits above the ten length bits, so 600 ms is
    // written as 0x0960 (600 x 4) and 300 ms as 0x04B0. "ab" is now two generations back and "c"
    // one.
    EXPECT_EQ(p3->payload, hex("E2 0960 02  E2 04B0 01  62  6162 63"));
    auto p4 = poll_send(s, at_ms(900));
    ASSERT_TRUE(p4);
    // The empty primary of the packet before is repeated as a block of length 0. It has to stay in
    // the list, because a receiver derives each block's sequence number from its position.
    EXPECT_EQ(p4->payload, hex("E2 0960 01  E2 04B0 00  62  63"));
    EXPECT_EQ(p4->sequence, 1003);
    // Both generations have carried "c" by now, so the sender goes quiet until new text is typed.
    EXPECT_FALSE(poll_send(s, at_ms(1200)));
    EXPECT_EQ(next_send_deadline(s), std::nullopt);

    // A history entry 16384 ms older than the new packet is left out; 16383 is kept.
    for (const std::uint64_t gap : {16383u, 16384u}) {
        TextSettings st = settings(std::nullopt, 1);
        // One generation of 16383 ms still passes the settings check, which allows a gap as long
        // as the offset field can express.
        st.buffering = ms(16383);
        TextSender t = sender(st);
        type(t, "z");
        ASSERT_TRUE(poll_send(t, at_ms(0)));
        auto q = poll_send(t, at_ms(gap));
        ASSERT_TRUE(q);
        // 16383 fills all 14 offset bits, giving 0xFFFC above the length bits. One millisecond
        // more can't be written, so the packet goes out with only its empty primary.
        EXPECT_EQ(q->payload, gap == 16383 ? hex("E2 FFFC 01 62 7A") : hex("62")) << gap;
    }
}

TEST(TextSend, ReconfigureTrimsHistoryCountdownAndCredit) {
    // 100 cps x 300 ms allows 30 characters per packet, so the 36 typed here need two. The second
    // poll takes the remaining six and the "!", and the third sends an empty primary.
    TextSender s = sender(settings(100, 3));
    type(s, "abcdefghijklmnopqrstuvwxyz0123456789");
    ASSERT_TRUE(poll_send(s, at_ms(0)));
    type(s, "!");
    ASSERT_TRUE(poll_send(s, at_ms(300)));
    ASSERT_TRUE(poll_send(s, at_ms(600)));
    EXPECT_EQ(s.history.size(), 3u);
    // Text sets the countdown to the three generations, and the empty packet at 600 ms used one.
    EXPECT_EQ(s.countdown, 2);
    // Going from three generations to one must cut both the stored blocks and the packets still
    // owed. Otherwise the next packet would carry more redundancy than the new settings allow.
    ASSERT_TRUE(reconfigure_sender(s, settings(10, 1)).has_value());
    EXPECT_EQ(s.history.size(), 1u);
    EXPECT_EQ(s.countdown, 1);
    // Credit is kept in thousandths of a character, so 3000 is three characters. Without the cut,
    // credit earned at 100 cps would go out as a burst above the new rate.
    EXPECT_LE(s.credit, 3000u);  // 10 cps x 300 ms
    const auto before = s.settings.cps;
    // A rejected change must leave the running sender on its old settings.
    auto bad = reconfigure_sender(s, settings(0, 1));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), TextSettingsError{TextSettingsError::ZeroCps{}});
    EXPECT_EQ(s.settings.cps, before);
    // Without redundancy nothing may be repeated, so the history and the countdown are both
    // emptied.
    ASSERT_TRUE(reconfigure_sender(s, settings()).has_value());
    EXPECT_TRUE(s.history.empty());
    EXPECT_EQ(s.countdown, 0);
}

TEST(TextRed, PayloadRefusals) {
    // Filled beforehand so that the emptiness check after the first refusal proves the builder
    // cleared it. A caller who ignores the error then can't send old bytes.
    std::vector<std::uint8_t> out = {1, 2, 3};
    // One byte more than the ten-bit length field can state.
    const std::vector<std::uint8_t> big(1024, 'x');
    const std::vector<std::uint8_t> fits(1023, 'x');
    const std::vector<RedBlock> too_long = {{big, 0, 98}};
    const std::vector<RedBlock> bad_offset = {{fits, 16384, 98}};
    const std::vector<RedBlock> bad_type = {{fits, 0, 128}};
    EXPECT_EQ(build_red_payload(too_long, 98, {}, out).error(), RedPayloadError::BlockTooLong);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(build_red_payload(bad_offset, 98, {}, out).error(), RedPayloadError::OffsetTooLarge);
    EXPECT_EQ(build_red_payload(bad_type, 98, {}, out).error(), RedPayloadError::PayloadTypeTooLarge);
    // The primary's type is checked as well, even when there are no redundant blocks.
    EXPECT_EQ(build_red_payload({}, 128, {}, out).error(), RedPayloadError::PayloadTypeTooLarge);
    // Every field at its maximum: type 127 with the continuation bit is FF, and offset 16383 with
    // length 1023 are 24 set bits, FF FF FF. The final 00 is the primary's header, type 0 with
    // that bit clear.
    const std::vector<RedBlock> edge = {{fits, 16383, 127}};
    ASSERT_TRUE(build_red_payload(edge, 0, as_bytes("q"), out).has_value());
    ASSERT_EQ(out.size(), 4u + 1 + 1023 + 1);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 5), hex("FF FFFF FF 00"));
}

TEST(TextEncode, HeaderThenPayload) {
    // The fields are payload, timestamp, SSRC, sequence, type and marker, an order that differs
    // from the one on the wire. Marker and type share a byte, so 98 goes out as 0xE2.
    TextPacket p{{'h', 'i'}, 0x01020304, 0x0A0B0C0D, 0x1234, 98, true};
    auto bytes = encode_packet(p);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, hex("80E2 1234 01020304 0A0B0C0D 6869"));
    // 128 would spill into the marker bit, so it is refused and not masked.
    p.payload_type = 128;
    EXPECT_FALSE(encode_packet(p).has_value());
}

// --- receiving ---

rtp::RtpHeader header(std::uint16_t seq, std::uint8_t pt = 98) {
    rtp::RtpHeader h;
    h.sequence = seq;
    h.payload_type = pt;
    return h;
}

// With red false no RED type is set, and packets of type 100 are then treated as foreign.
ReceiverSettings receiver_settings(bool red = true) {
    ReceiverSettings s;
    if (red) s.red_payload_type = 100;
    s.t140_payload_type = 98;
    return s;
}

// Turns the received items into one string in which '~' stands for a loss, so a single comparison
// checks text, controls and the place of each loss. It takes only what is ready and never makes
// the receiver give up a gap.
std::u32string drain(TextReceiver& r, int* losses = nullptr) {
    std::u32string out;
    while (auto item = next_received(r)) {
        switch (item->kind) {
            case K::Char: out.push_back(item->ch); break;
            case K::Backspace: out.push_back(U'\b'); break;
            case K::NewLine: out.push_back(U'\n'); break;
            case K::Bell: out.push_back(U'\a'); break;
            case K::Loss:
                out.push_back(U'~');
                if (losses) ++*losses;
                break;
        }
    }
    return out;
}

TEST(TextReceive, WaitsForAGapThenMarksTheLoss) {
    TextReceiver r = new_receiver(receiver_settings());
    EXPECT_EQ(receive(r, header(10), as_bytes("a"), at_ms(0)), ReceiveResult::Taken);
    EXPECT_EQ(drain(r), U"a");
    EXPECT_EQ(receive(r, header(12), as_bytes("c"), at_ms(100)), ReceiveResult::Taken);
    EXPECT_EQ(drain(r), U"");
    // The wait runs from the arrival of 12, the packet that revealed the gap: 100 + 1000 ms.
    EXPECT_EQ(next_receive_deadline(r), at_ms(1100));
    // One millisecond early nothing is given up, and the deadline still pending is returned so
    // that the caller can set its timer again.
    EXPECT_EQ(expire(r, at_ms(1099)), at_ms(1100));
    EXPECT_EQ(drain(r), U"");
    // 11 arriving in time fills the gap.
    TextReceiver filled = r;
    // This goes to the copy, so that the original can follow the other path from the same state.
    // With 11 in place, 12 no longer has to wait and both come out in order.
    receive(filled, header(11), as_bytes("b"), at_ms(500));
    EXPECT_EQ(drain(filled), U"bc");
    // Otherwise once the wait is over one Loss is queued and 12's text follows.
    EXPECT_EQ(expire(r, at_ms(1100)), std::nullopt);
    // The loss stands where the missing text would have been, before 'c'.
    EXPECT_EQ(drain(r), U"~c");
    // 11 arriving afterwards is dropped as already given up.
    receive(r, header(11), as_bytes("b"), at_ms(1200));
    // Delivering 11 now would put its text after 12's, and the user has already been shown a loss
    // for it.
    EXPECT_EQ(drain(r), U"");
    EXPECT_TRUE(r.waiting.empty());
}

TEST(TextReceive, AJumpRestartsWithOneLoss) {
    TextReceiver r = new_receiver(receiver_settings());
    receive(r, header(65530), as_bytes("a"), at_ms(0));
    receive(r, header(65532), as_bytes("c"), at_ms(0));  // waits for 65531
    receive(r, header(static_cast<std::uint16_t>(65530 + 2000)), as_bytes("z"), at_ms(10));
    int losses = 0;
    // 65530 + 2000 wraps to 1994, which is 1999 past the expected 65531 and too far to wait for.
    // The held 'c' is released first so its text isn't thrown away, and only then is the jump
    // marked.
    EXPECT_EQ(drain(r, &losses), U"a~c~z");  // the gap given up, then the jump's loss
    EXPECT_EQ(losses, 2);
    // After the jump the receiver expects the number following 1994, so 1995 is delivered without
    // waiting.
    receive(r, header(static_cast<std::uint16_t>(65530 + 2001)), as_bytes("y"), at_ms(20));
    EXPECT_EQ(drain(r), U"y");
    // Across the sequence wrap without a jump.
    TextReceiver w = new_receiver(receiver_settings());
    receive(w, header(65535), as_bytes("1"), at_ms(0));
    receive(w, header(0), as_bytes("2"), at_ms(0));
    // The next expected number is 1, so this is the largest distance that is still treated as a
    // gap and not as a jump.
    receive(w, header(1025), as_bytes("3"), at_ms(0));  // 1024 past the next expected: waits
    EXPECT_EQ(drain(w), U"12");
    EXPECT_EQ(w.waiting.size(), 1u);
}

TEST(TextReceive, RedundancyFillsALostPacket) {
    TextSender s = sender(settings(std::nullopt, 2, true));
    TextReceiver r = new_receiver(receiver_settings());
    const std::vector<std::string> typed = {"he", "ll", "o\r\n", "!"};
    std::vector<TextPacket> packets;
    for (std::size_t i = 0; i < typed.size(); ++i) {
        type(s, typed[i]);
        auto p = poll_send(s, at_ms(300 * i));
        ASSERT_TRUE(p);
        packets.push_back(*p);
    }
    // Without new text the sender still owes two packets, at 1200 and 1500 ms, and then returns
    // nothing. Four with text and these two make six.
    for (std::uint64_t t = 1200;; t += 300) {
        auto p = poll_send(s, at_ms(t));
        if (!p) break;
        packets.push_back(*p);
    }
    ASSERT_EQ(packets.size(), 6u);
    // Lose the second and third; everything arrives through the fourth's redundancy.
    for (const std::size_t i : {0u, 3u, 4u, 5u}) {
        auto bytes = encode_packet(packets[i]);
        ASSERT_TRUE(bytes.has_value());
        auto h = rtp::parse_header(*bytes);
        ASSERT_TRUE(h.has_value());
        // Packet 3 repeats "ll" and "o" with its line end as its two older generations, which fill
        // exactly the numbers missing after packet 0. Packets 4 and 5 repeat text already
        // delivered, which must not appear a second time.
        EXPECT_EQ(receive(r, *h, h->payload, at_ms(300 * i)), ReceiveResult::Taken);
    }
    EXPECT_EQ(drain(r), U"hello\n!");
    EXPECT_TRUE(r.waiting.empty());

    // The first packet seen may carry earlier generations: they are delivered too.
    TextReceiver late = new_receiver(receiver_settings());
    const auto third = encode_packet(packets[2]);
    ASSERT_TRUE(third.has_value());
    auto h = rtp::parse_header(*third);
    ASSERT_TRUE(h.has_value());
    receive(late, *h, h->payload, at_ms(0));
    // The third packet carries "he" and "ll" in front of its own text. A receiver that joined late
    // starts at the oldest of these and so shows no loss.
    EXPECT_EQ(drain(late), U"hello\n");
}

TEST(TextReceive, MalformedAndForeignPacketsAreIgnored) {
    TextReceiver r = new_receiver(receiver_settings());
    struct Case {
        const char* name;
        std::uint8_t pt;
        std::vector<std::uint8_t> payload;
        ReceiveResult result;
    };
    // In the first row the header announces 5 bytes, but only 2 follow the primary's header. A
    // block header takes four bytes, so "E2 00" is cut off. In the third row the top bit promises
    // another header and the payload ends there.
    const std::vector<Case> cases = {
        {"lengths beyond the payload", 100, hex("E2 0010 05 62 6162"), ReceiveResult::MalformedRedundancy},
        {"header cut", 100, hex("E2 00"), ReceiveResult::MalformedRedundancy},
        {"no primary header", 100, hex("E2 0010 00"), ReceiveResult::MalformedRedundancy},
        {"empty RED payload", 100, {}, ReceiveResult::MalformedRedundancy},
        {"another payload type", 0, hex("D5D5"), ReceiveResult::OtherPayloadType},
        {"RED when none agreed", 101, hex("62 61"), ReceiveResult::OtherPayloadType},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(receive(r, header(5, c.pt), c.payload, at_ms(0)), c.result) << c.name;
    }
    // None of these packets may fix the expected sequence number. If one did, a damaged or foreign
    // packet could make the first real text look late or lost.
    EXPECT_FALSE(r.next_expected);
    TextReceiver plain = new_receiver(receiver_settings(false));
    EXPECT_EQ(receive(plain, header(5, 100), hex("62 61"), at_ms(0)), ReceiveResult::OtherPayloadType);
    // A RED packet whose blocks are of another type keeps only the T.140 ones.
    EXPECT_EQ(receive(r, header(7, 100), hex("80 0010 01  E2 0008 01  62  58 61 62"), at_ms(0)),
              ReceiveResult::Taken);
    // In packet 7 the block with offset 4 has type 0 and stands for sequence 5; "a" is 6 and the
    // primary "b" is 7. Expectation starts at 5, so both characters are held behind it.
    EXPECT_EQ(drain(r), U"");  // generation 2 was not text: it is waited for
    expire(r, at_ms(1000));
    // Once 5 is given up it counts as one loss, and the two held characters follow.
    EXPECT_EQ(drain(r), U"~ab");
}

TEST(TextReceive, ControlsAndBrokenUtf8) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::u32string text;
    };
    // An escape swallows the character after it, and a control sequence runs to its final byte,
    // such as 'm'. The cap of 32 parameters keeps an unfinished sequence from eating the rest of
    // the conversation: the 'A' after the 32 digits is shown. Broken UTF-8 gives one U+FFFD per
    // bad byte, so the surrogate ED A0 80 gives three, while the cut-off E2 82 gives one and the
    // 'A' behind it survives.
    const std::vector<Case> cases = {
        {"bell, backspace, CR LF, LF, LS, PS", hex("07 08 61 0D0A 0A E280A8 E280A9"), U"\a\ba\n\n\n\n"},
        {"CR CR", hex("0D 0D"), U"\n\n"},
        {"BOM, C0 and C1 dropped", hex("EFBBBF 01 09 7F C280 C29F 41"), U"A"},
        {"SGR sequence dropped", hex("1B 5B 33 31 6D 41"), U"A"},
        {"escape ends on any other character", hex("1B 41 42"), U"B"},
        {"control sequence ends after 32 parameters",
         hex("1B 5B 3031323334353637383930313233343536373839303132333435363738393031 41"), U"A"},
        {"invalid bytes", hex("61 FF 62 C0 80"), U"a\uFFFDb\uFFFD\uFFFD"},
        {"sequence broken by ASCII", hex("E2 82 41"), U"\uFFFDA"},
        {"surrogate refused", hex("ED A0 80"), U"\uFFFD\uFFFD\uFFFD"},
        {"four-byte character", hex("F09F9880"), U"\U0001F600"},
        {"broken byte inside a control sequence is consumed", hex("1B 5B FF 6D 41"), U"A"},
        {"broken byte right after ESC ends the escape", hex("1B FF 41"), U"A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextReceiver r = new_receiver(receiver_settings(false));
        receive(r, header(1), c.bytes, at_ms(0));
        EXPECT_EQ(drain(r), c.text);
    }
    // A character split between two packets is put together.
    TextReceiver r = new_receiver(receiver_settings(false));
    // Two of the three bytes of U+20AC. The decoder keeps them between packets and does not report
    // a broken sequence at the packet's end.
    receive(r, header(1), hex("E2 82"), at_ms(0));
    receive(r, header(2), hex("AC"), at_ms(0));
    EXPECT_EQ(drain(r), U"\u20AC");
}

TEST(TextReceive, BoundedQueueAndWaitingMap) {
    ReceiverSettings st = receiver_settings(false);
    st.max_queued = 3;
    TextReceiver r = new_receiver(st);
    receive(r, header(1), as_bytes("abcde"), at_ms(0));
    // "abc" fills the queue, and dropping "de" leaves a loss pending. Reading one character makes
    // room again, but the loss must come out before any newer text.
    EXPECT_EQ(next_received(r), (ReceivedText{K::Char, U'a'}));
    receive(r, header(2), as_bytes("f"), at_ms(0));  // dropped: a loss is pending
    EXPECT_EQ(drain(r), U"bc~");
    receive(r, header(3), as_bytes("g"), at_ms(0));
    // Once the loss has been read, the queue accepts text again.
    EXPECT_EQ(drain(r), U"g");

    // More than 64 blocks waiting: the lowest gap is skipped.
    TextReceiver m = new_receiver(receiver_settings(false));
    receive(m, header(100), as_bytes("0"), at_ms(0));
    for (std::uint16_t q = 102; q <= 166; ++q) receive(m, header(q), as_bytes("x"), at_ms(0));
    // 102 to 166 are 65 blocks behind the missing 101. The last one exceeds the limit, so the gap
    // is given up at once, without a call to expire, and all 65 are released.
    EXPECT_EQ(m.waiting.size(), 0u);
    const std::u32string got = drain(m);
    EXPECT_EQ(got, U"0~" + std::u32string(65, U'x'));
}

TEST(TextFmtp, RedAndCps) {
    struct Red {
        const char* value;
        std::uint8_t t140;
        std::optional<std::uint8_t> gens;
    };
    // Each entry must be the T.140 type, and the generations are the entries less one, so
    // "100/100/100" gives 2. Spaces and a leading plus are accepted, empty entries aren't. "0256"
    // is tested against type 0 because 256 cut to eight bits would be 0 and match wrongly.
    const std::vector<Red> reds = {
        {"100/100/100", 100, 2}, {"100", 100, 0},        {" 98 / 98 ", 98, 1}, {"+98/98", 98, 1},
        {"100/101", 100, std::nullopt}, {"", 100, std::nullopt}, {"100//100", 100, std::nullopt},
        {"+", 100, std::nullopt}, {"-", 100, std::nullopt}, {"0256", 0, std::nullopt}, {"100/", 100, std::nullopt},
    };
    for (const auto& c : reds) EXPECT_EQ(parse_red_fmtp(c.value, c.t140), c.gens) << c.value;
    std::string many = "9";
    for (int i = 0; i < 255; ++i) many += "/9";
    // 256 entries are 255 generations, the most an 8-bit count can hold. One more is refused and
    // doesn't wrap to 0.
    EXPECT_EQ(parse_red_fmtp(many, 9), 255);
    EXPECT_EQ(parse_red_fmtp(many + "/9", 9), std::nullopt);

    struct Cps {
        const char* value;
        std::optional<std::uint32_t> cps;
    };
    // The name matches in either case but must match whole, so "cpsx" isn't read. Zero, trailing
    // letters and values from 2^32 up are skipped and the search goes on, which is why
    // "cps=0;cps=7" gives 7 and "cps=1a;cps=2" gives 2.
    const std::vector<Cps> cpss = {
        {"CPS=20", 20}, {"cps=0", std::nullopt}, {"x=1; cps = +45 ", 45}, {"cps=0;cps=7", 7},
        {"cps", std::nullopt}, {"cps=4294967296", std::nullopt}, {"cps=4294967295", 4294967295u},
        {"cpsx=3", std::nullopt}, {"", std::nullopt}, {"cps=1a;cps=2", 2},
    };
    for (const auto& c : cpss) EXPECT_EQ(parse_cps(c.value), c.cps) << c.value;
}

}  // namespace
}  // namespace brenvo::text
