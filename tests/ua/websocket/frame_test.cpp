// The frame reader and writer against RFC 6455 section 5.7's frames and the
// reader's refusals, each with the close code this end answers with.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/sha.h>

#include "ua/websocket/frame.h"

namespace {

using brenvo::ByteView;
using namespace brenvo::websocket;

using Bytes = std::vector<std::uint8_t>;

// Feeds hand-built server frames to a FrameReader and checks the items or the error that come out,
// then checks the bytes that client_frame and MaskGenerator produce. In the reader tests feed()
// adds bytes to what the reader holds, and next() is called until it has nothing complete or
// fails; wsframe_read_all is that loop. The frame builders here write no mask, because the reader
// refuses a masked frame from the server, while the writer's frames carry a key.
Bytes wsframe_text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reads everything the reader gives until it waits or fails.
struct WsReadAll {
    std::vector<ReadItem> items;
    // Set when reading stopped on a failure. Items read before the failure stay in the list, so a
    // test can see both.
    std::optional<FrameError> error;
};
WsReadAll wsframe_read_all(FrameReader& reader) {
    WsReadAll out;
    for (;;) {
        // There are three outcomes: an error, a success holding nothing, which means more bytes
        // are needed, and a success holding an item. That is why the item is reached through two
        // dereferences.
        auto r = reader.next();
        if (!r) {
            out.error = r.error();
            return out;
        }
        if (!*r) return out;
        out.items.push_back(std::move(**r));
    }
}

// The extra bytes are the extended length, high byte first. The caller appends the payload, so
// header and payload size can be chosen apart.
Bytes wsframe_header(std::uint8_t b0, std::uint8_t b1, Bytes ext = {}) {
    Bytes out{b0, b1};
    out.insert(out.end(), ext.begin(), ext.end());
    return out;
}

TEST(WebSocketFrames, WriterMasksTheRfcHelloByteForByte) {
    // RFC 6455 section 5.7: a masked "Hello" text frame and a masked "Hello" pong.
    const MaskKey key{0x37, 0xfa, 0x21, 0x3d};
    // 0x85 is the mask bit 0x80 plus the length 5. Each payload byte is XORed with the key byte at
    // its index modulo 4: 'H' is 0x48 ^ 0x37 = 0x7f, and the fifth byte starts the key again, 'o'
    // being 0x6f ^ 0x37 = 0x58.
    const Bytes text = client_frame(Opcode::Text, ByteView(wsframe_text_bytes("Hello")), key);
    EXPECT_EQ(text, (Bytes{0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
    const Bytes pong = client_frame(Opcode::Pong, ByteView(wsframe_text_bytes("Hello")), key);
    EXPECT_EQ(pong, (Bytes{0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
}

TEST(WebSocketFrames, WriterPicksTheMinimalLengthForm) {
    const MaskKey key{1, 2, 3, 4};
    struct Case {
        std::size_t size;
        Bytes head;  // the bytes before the key
    };
    // The sizes sit on both sides of each change of form. Up to 125 the length fits the second
    // byte; from 126 that byte is 0x80 | 126 = 0xFE with 16 bits after it; from 65536 it is 0x80 |
    // 127 = 0xFF with 64 bits after it.
    const Case cases[] = {
        {0, {0x82, 0x80}},
        {125, {0x82, 0x80 | 125}},
        {126, {0x82, 0xFE, 0x00, 0x7E}},
        {65535, {0x82, 0xFE, 0xFF, 0xFF}},
        {65536, {0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        const Bytes payload(c.size, 0xA5);
        const Bytes f = client_frame(Opcode::Binary, ByteView(payload), key);
        ASSERT_EQ(f.size(), c.head.size() + 4 + c.size) << c.size;
        EXPECT_EQ(Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(c.head.size())), c.head) << c.size;
        // Unmasking gives the payload back, whatever the alignment of the tail.
        Bytes body(f.begin() + static_cast<std::ptrdiff_t>(c.head.size() + 4), f.end());
        // XOR with the same key undoes the mask, in place. The sizes leave remainders of 0, 1, 2
        // and 3 when divided by 4, so every length of a last partial key group is covered.
        apply_mask(brenvo::MutableByteView(body), key);
        EXPECT_EQ(body, payload) << c.size;
    }
}

TEST(WebSocketFrames, ReaderTakesTheRfcUnmaskedFrames) {
    FrameReader reader;
    // "Hello" whole, then "Hel" + "lo" in two fragments, then a ping "Hello",
    // then 256 bytes in a 16-bit length and 65536 bytes in a 64-bit length.
    Bytes stream{0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x01, 0x03, 0x48, 0x65, 0x6c,
                 0x80, 0x02, 0x6c, 0x6f, 0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f};
    Bytes b256 = wsframe_header(0x82, 0x7E, {0x01, 0x00});
    b256.resize(b256.size() + 256, 0x11);
    Bytes b64k = wsframe_header(0x82, 0x7F, {0, 0, 0, 0, 0, 1, 0, 0});
    b64k.resize(b64k.size() + 65536, 0x22);
    stream.insert(stream.end(), b256.begin(), b256.end());
    stream.insert(stream.end(), b64k.begin(), b64k.end());

    // Fed one byte at a time, so every partial header and body waits.
    WsReadAll all;
    for (std::uint8_t b : stream) {
        // The view points at the loop variable, which is overwritten on the next turn, so the
        // reader must copy the bytes it keeps.
        reader.feed(ByteView(&b, 1));
        auto part = wsframe_read_all(reader);
        ASSERT_FALSE(part.error) << part.error->message();
        for (auto& i : part.items) all.items.push_back(std::move(i));
    }
    // The stream holds six frames but gives five items, because the two fragments join into one
    // message.
    ASSERT_EQ(all.items.size(), 5u);
    const auto& m0 = std::get<DataMessage>(all.items[0]);
    EXPECT_TRUE(m0.text);
    EXPECT_EQ(m0.payload, wsframe_text_bytes("Hello"));
    EXPECT_EQ(std::get<DataMessage>(all.items[1]).payload, wsframe_text_bytes("Hello"));
    EXPECT_EQ(std::get<PingFrame>(all.items[2]).payload, wsframe_text_bytes("Hello"));
    EXPECT_EQ(std::get<DataMessage>(all.items[3]).payload, Bytes(256, 0x11));
    EXPECT_FALSE(std::get<DataMessage>(all.items[3]).text);
    EXPECT_EQ(std::get<DataMessage>(all.items[4]).payload, Bytes(65536, 0x22));
    EXPECT_EQ(reader.buffered(), 0u);
}

// Builds a frame with the shortest length form that fits, so a refusal of it comes from its size
// or type and not from how the length is written.
Bytes wsframe_data(std::uint8_t b0, std::size_t n, std::uint8_t fill = 'a') {
    Bytes out;
    out.push_back(b0);
    if (n <= 125) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n <= 0xFFFF) {
        out.insert(out.end(), {0x7E, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    } else {
        out.push_back(0x7F);
        // The cast to 64 bits keeps a shift by 56 defined even where size_t is 32 bits wide. For
        // 262145 the eight bytes are 0, 0, 0, 0, 0, 4, 0, 1.
        for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> s));
    }
    out.resize(out.size() + n, fill);
    return out;
}

TEST(WebSocketFrames, ReaderRefusesWhatAServerMayNotSend) {
    struct Case {
        const char* name;
        Bytes bytes;
        FrameError::Kind kind;
        std::uint16_t close_code;
        const char* text;
    };
    // Each fragment is within the limit by itself; only the sum, 200000 + 62145 = 262145, is one
    // byte over. The reader has to count across fragments to refuse it.
    Bytes long_fragments = wsframe_data(0x01, 200000);
    const Bytes tail = wsframe_data(0x80, 62145);
    long_fragments.insert(long_fragments.end(), tail.begin(), tail.end());
    // In the first byte 0x80 is the final-fragment bit, 0x40 to 0x10 are the reserved bits and the
    // low four are the opcode, so 0xC1 is text with the first reserved bit set. The close bodies
    // 0x03ED, 0x03EE and 0x1388 are 1005, 1006 and 5000: the first two may be reported locally but
    // never sent, and the last is above the permitted codes.
    const Case cases[] = {
        {"rsv1", {0xC1, 0x00}, FrameError::Kind::ReservedBit, 1002, "a reserved bit set with no extension agreed"},
        {"rsv3", {0x91, 0x00}, FrameError::Kind::ReservedBit, 1002, "a reserved bit set with no extension agreed"},
        {"opcode 3", {0x83, 0x00}, FrameError::Kind::ReservedOpcode, 1002, "opcode 0x3, which is reserved"},
        {"opcode 0xB", {0x8B, 0x00}, FrameError::Kind::ReservedOpcode, 1002, "opcode 0xb, which is reserved"},
        {"masked", {0x81, 0x81, 1, 2, 3, 4, 'x'}, FrameError::Kind::MaskedFrame, 1002, "a masked frame from the server"},
        {"ping without fin", {0x09, 0x00}, FrameError::Kind::BadControlFrame, 1002,
         "a control frame fragmented or over 125 bytes"},
        {"ping of 126", wsframe_data(0x89, 126), FrameError::Kind::BadControlFrame, 1002,
         "a control frame fragmented or over 125 bytes"},
        {"16-bit length of 100", {0x81, 0x7E, 0x00, 0x64}, FrameError::Kind::LengthNotMinimal, 1002,
         "a payload length not written in its minimal form"},
        {"64-bit length of 65535", {0x82, 0x7F, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, FrameError::Kind::LengthNotMinimal, 1002,
         "a payload length not written in its minimal form"},
        {"64-bit length with its top bit", {0x82, 0x7F, 0x80, 0, 0, 0, 0, 1, 0, 0}, FrameError::Kind::LengthNotMinimal,
         1002, "a payload length not written in its minimal form"},
        {"262145 in one frame", wsframe_data(0x81, 262145), FrameError::Kind::MessageTooLong, 1009,
         "a message over 262144 bytes"},
        {"262145 over two fragments", long_fragments, FrameError::Kind::MessageTooLong, 1009,
         "a message over 262144 bytes"},
        {"text not UTF-8", {0x81, 0x02, 0xC3, 0x28}, FrameError::Kind::TextNotUtf8, 1007, "text that is not UTF-8"},
        {"continuation first", {0x80, 0x01, 'a'}, FrameError::Kind::FragmentOutOfOrder, 1002, "a fragment out of order"},
        {"text inside a message", {0x01, 0x01, 'a', 0x81, 0x01, 'b'}, FrameError::Kind::FragmentOutOfOrder, 1002,
         "a fragment out of order"},
        {"close of one byte", {0x88, 0x01, 0x03}, FrameError::Kind::BadCloseBody, 1002,
         "a close frame with a body no close may carry"},
        {"close 1005", {0x88, 0x02, 0x03, 0xED}, FrameError::Kind::BadCloseBody, 1002,
         "a close frame with a body no close may carry"},
        {"close 1006", {0x88, 0x02, 0x03, 0xEE}, FrameError::Kind::BadCloseBody, 1002,
         "a close frame with a body no close may carry"},
        {"close 5000", {0x88, 0x02, 0x13, 0x88}, FrameError::Kind::BadCloseBody, 1002,
         "a close frame with a body no close may carry"},
        {"close reason not UTF-8", {0x88, 0x03, 0x03, 0xE8, 0xFF}, FrameError::Kind::TextNotUtf8, 1007,
         "text that is not UTF-8"},
    };
    for (const Case& c : cases) {
        FrameReader reader;
        reader.feed(ByteView(c.bytes));
        const auto all = wsframe_read_all(reader);
        ASSERT_TRUE(all.error) << c.name;
        EXPECT_EQ(all.error->kind, c.kind) << c.name;
        EXPECT_EQ(all.error->close_code(), c.close_code) << c.name;
        EXPECT_EQ(all.error->message(), c.text) << c.name;
        // The error sticks: nothing more is read, whatever comes.
        const Bytes good{0x81, 0x01, 'z'};
        reader.feed(ByteView(good));
        auto again = reader.next();
        ASSERT_FALSE(again) << c.name;
        EXPECT_EQ(again.error(), *all.error) << c.name;
        // Bytes fed after a failure are discarded, not stored, so a failed reader cannot grow
        // while its owner still feeds it.
        EXPECT_EQ(reader.buffered(), 0u) << c.name;
    }
}

TEST(WebSocketFrames, LimitsAreInclusive) {
    // 262144 bytes pass whole and over fragments; 125-byte control frames pass;
    // a close with a code in each allowed range is read with its reason.
    FrameReader whole;
    whole.feed(ByteView(wsframe_data(0x81, 262144)));
    auto w = wsframe_read_all(whole);
    ASSERT_FALSE(w.error);
    ASSERT_EQ(w.items.size(), 1u);
    EXPECT_EQ(std::get<DataMessage>(w.items[0]).payload.size(), 262144u);

    FrameReader frags;
    // 200000 + 62144 is exactly 262144, one byte less than the pair refused in the test above.
    Bytes two = wsframe_data(0x02, 200000, 'q');
    const Bytes rest = wsframe_data(0x80, 62144, 'q');
    two.insert(two.end(), rest.begin(), rest.end());
    frags.feed(ByteView(two));
    auto f = wsframe_read_all(frags);
    ASSERT_FALSE(f.error);
    ASSERT_EQ(f.items.size(), 1u);
    // The kind of a message comes from its first fragment, here 0x02 for binary; the continuation
    // has opcode 0 and says nothing about it.
    EXPECT_FALSE(std::get<DataMessage>(f.items[0]).text);

    FrameReader control;
    control.feed(ByteView(wsframe_data(0x89, 125)));
    auto c = wsframe_read_all(control);
    ASSERT_FALSE(c.error);
    EXPECT_EQ(std::get<PingFrame>(c.items.at(0)).payload.size(), 125u);

    // These are edges of the allowed ranges: 1000 and 1003, 1007 and 1014, 3000 and 4999.
    for (std::uint16_t code : {1000, 1003, 1007, 1014, 3000, 4999}) {
        FrameReader r;
        // The length 6 is two bytes of code plus the four of "bye!".
        Bytes close{0x88, 0x06, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code), 'b', 'y', 'e', '!'};
        r.feed(ByteView(close));
        auto all = wsframe_read_all(r);
        ASSERT_FALSE(all.error) << code;
        const auto& cf = std::get<CloseFrame>(all.items.at(0));
        EXPECT_EQ(cf.code, code);
        EXPECT_EQ(cf.reason, "bye!");
    }
    FrameReader empty;
    empty.feed(ByteView(Bytes{0x88, 0x00}));
    auto e = wsframe_read_all(empty);
    ASSERT_FALSE(e.error);
    // An empty body is valid and leaves the code unset, whereas a body of one byte is refused
    // because it cannot hold a code.
    EXPECT_FALSE(std::get<CloseFrame>(e.items.at(0)).code);
}

TEST(WebSocketFrames, ControlFramesMayComeBetweenFragments) {
    FrameReader reader;
    // "SI" opens a text message, a ping and a pong follow, and "P" completes it. The control
    // frames come out at once and the message last, so the reader must keep the fragments gathered
    // so far apart from a control frame's payload.
    const Bytes stream{0x01, 0x02, 'S', 'I', 0x89, 0x00, 0x8A, 0x01, 'x', 0x80, 0x01, 'P'};
    reader.feed(ByteView(stream));
    auto all = wsframe_read_all(reader);
    ASSERT_FALSE(all.error);
    ASSERT_EQ(all.items.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<PingFrame>(all.items[0]));
    EXPECT_TRUE(std::holds_alternative<PongFrame>(all.items[1]));
    EXPECT_EQ(std::get<DataMessage>(all.items[2]).payload, wsframe_text_bytes("SIP"));
}

TEST(WebSocketFrames, MaskDrawsAreShaOneOfSeedAndCounter) {
    // OpenSSL is the oracle: each draw is SHA-1(seed || 64-bit big-endian counter), the counter then advancing.
    MaskGenerator masks("0123456789abcdef0123456789abcdef");
    for (std::uint64_t i = 0; i < 3; ++i) {
        std::string input = "0123456789abcdef0123456789abcdef";
        // The counter is appended high byte first: for i = 1 that is seven zero bytes and then
        // 0x01, which makes a 40-byte input with the 32-byte seed.
        for (int s = 56; s >= 0; s -= 8) input.push_back(static_cast<char>((i >> s) & 0xFF));
        std::array<std::uint8_t, 20> expected{};
        SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), expected.data());
        EXPECT_EQ(masks.draw(), expected) << i;
    }
    EXPECT_EQ(masks.counter(), 3u);
}

}  // namespace
