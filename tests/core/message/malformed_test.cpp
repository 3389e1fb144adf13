/*
 * Checks how a request the parser refuses still gets a SIP error response. A text goes through
 * parse_with_limits, or through a StreamBuffer for the oversized stream message, and the resulting
 * error and bytes go to answer_for_malformed, whose response and target are then compared. kHead
 * and kCopied belong together: the second holds the header lines an answer to the first must carry
 * back, so a change to one needs a matching change to the other. The remaining tests call
 * salvage_for_reply, via_reply_target and trim_span directly.
 */
#include "core/message/malformed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/message/framing.h"
#include "core/message/parser.h"
#include "print.h"

namespace brenvo::message {
namespace {

// The port 40000 differs from the 5070 in the Via of kHead, so a target shows which of the two it
// was built from.
const SocketAddress kSource = *SocketAddress::parse("192.0.2.7:40000");
const SocketAddress kLocal = *SocketAddress::parse("198.51.100.1:5060");

// Ends without the empty line that closes the headers, so a case can append further header lines
// and close the block itself, or leave it open. The second Via uses the short name v, which the
// answer must spell out.
constexpr std::string_view kHead =
    "INVITE sip:bob@example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.7:5070;branch=z9hG4bK1\r\n"
    "v: SIP/2.0/UDP proxy.example.com;branch=z9hG4bK0\r\n"
    "From: <sip:alice@example.com>;tag=1\r\n"
    "To: <sip:bob@example.com>\r\n"
    "Call-ID: abc\r\n"
    "CSeq: 1 INVITE\r\n";

// The answer the parser's refusal of `text` gets, as text; "" when none.
std::string answer(const std::string& text, const ParseLimits& limits = kDefaultParseLimits) {
    std::vector<HeaderSpan> spans;
    const auto parsed = parse_with_limits(as_bytes(text), spans, false, limits);
    EXPECT_FALSE(parsed.has_value());
    // EXPECT_FALSE only records a failure, so the function has to leave before it reads
    // parsed.error(). The word returned differs from "", which keeps a wrongly accepted text from
    // passing as one that gets no answer.
    if (parsed) return "parsed";
    const auto reply = answer_for_malformed(as_bytes(text), parsed.error(), limits, "0123456789abcdef0123456789abcdef",
                                            7, kSource, kLocal, kDatagramTransport);
    if (!reply) return "";
    EXPECT_TRUE(reply->response.is_shared());
    EXPECT_EQ(reply->target.transport, 7u);
    return std::string(reply->response.text(0, reply->response.body_end()));
}

// The request's To has no tag, so the answer adds the one answer() passes in.
constexpr std::string_view kCopied =
    "Via: SIP/2.0/UDP 192.0.2.7:5070;branch=z9hG4bK1\r\n"
    "Via: SIP/2.0/UDP proxy.example.com;branch=z9hG4bK0\r\n"
    "From: <sip:alice@example.com>;tag=1\r\n"
    "To: <sip:bob@example.com>;tag=0123456789abcdef0123456789abcdef\r\n"
    "Call-ID: abc\r\n"
    "CSeq: 1 INVITE\r\n"
    "Content-Length: 0\r\n\r\n";

TEST(MalformedTest, AnswersNameWhatWasWrong) {
    const std::string head(kHead);
    const std::string big(20000, 'x');
    const std::string copied(kCopied);
    // The 20000 bytes of big exceed the limit of 16384; the reason then names X-Big, but says just
    // Header for X%Big. In the bare CR case, 37 is the exact length of the From line in kCopied,
    // 35 characters plus CRLF, and must follow any change to that line.
    const std::pair<std::string, std::string> cases[] = {
        {head + "Garbage\r\nMax-Forwards: 70\r\n\r\n", "SIP/2.0 400 Malformed Header Line\r\n" + copied},
        {head + "Content-Length: 10\r\n\r\nabc", "SIP/2.0 400 Content-Length Exceeds Message\r\n" + copied},
        {head + "l: 1\r\nContent-Length: 2\r\n\r\nab", "SIP/2.0 400 Conflicting Content-Length\r\n" + copied},
        {head + "X-Big: " + big + "\r\n\r\n", "SIP/2.0 400 X-Big Too Long (limit 16384 bytes)\r\n" + copied},
        {head + "X%Big: " + big + "\r\n\r\n", "SIP/2.0 400 Header Too Long (limit 16384 bytes)\r\n" + copied},
        {head + "Max-Forwards: 70", "SIP/2.0 400 Headers Not Terminated\r\n" + copied},
        // A From holding a bare CR is left out of the answer.
        {std::string(kHead).replace(head.find(";tag=1"), 0, "\r") + "Garbage\r\n\r\n",
         "SIP/2.0 400 Malformed Header Line\r\n" + std::string(kCopied).erase(copied.find("From:"), 37)},
        // Not answered: ACK, a response, no usable Via, a bare CR in the Via.
        {"ACK sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nGarbage\r\n\r\n", ""},
        {"SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nGarbage\r\n\r\n", ""},
        {"INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0\r\nGarbage\r\n\r\n", ""},
        {"INVITE sip:bob@example.com SIP/2.0\r\nFrom: <sip:a@b>\r\nGarbage\r\n\r\n", ""},
        {"INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP h;\rbranch=z9hG4bK1\r\nGarbage\r\n\r\n", ""},
        {"INVITE sip:bob@example.com\rSIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n\r\n", ""},
    };
    for (const auto& [text, want] : cases) {
        // Cut short because two of the texts hold a value of 20000 bytes.
        SCOPED_TRACE(text.substr(0, 200));
        EXPECT_EQ(answer(text), want);
    }
}

TEST(MalformedTest, TooManyHeadersAndAnExistingToTag) {
    std::string text = std::string(kHead);
    // 25 is the length of the replaced text up to and including the closing bracket.
    text.replace(text.find("To: <sip:bob@example.com>"), 25, "t: <sip:bob@example.com> ; tag=old");
    // With the six headers of kHead this makes 136, past the limit of 128.
    for (int i = 0; i < 130; ++i) text += "X-A: 1\r\n";
    const std::string got = answer(text + "\r\n");
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "SIP/2.0 400 Too Many Header Fields (limit 128)");
    EXPECT_NE(got.find("\r\nTo: <sip:bob@example.com> ; tag=old\r\n"), std::string::npos) << got;
    // A salvage that would have to keep more lines than allowed gives up.
    std::vector<HeaderSpan> spans;
    // The six lines kept are both Vias, From, To, Call-ID and CSeq; the X-A lines do not count, so
    // 5 is one too few and 6 just enough. The text passed here has no closing empty line, and the
    // salvage works all the same.
    EXPECT_FALSE(salvage_for_reply(as_bytes(text), spans, 5).has_value());
    const auto kept = salvage_for_reply(as_bytes(text), spans, 6);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->headers().size(), 6u);
    // Index 3 is the To line, after two Vias and From, found under its short name t.
    EXPECT_EQ(kept->header_value_text(kept->headers()[3]), "<sip:bob@example.com> ; tag=old");
}

TEST(MalformedTest, StreamMessageTooLargeIsAnswered513) {
    StreamBuffer s;
    // No body byte is appended: the declared 70000 alone exceeds the limit of 65535.
    const std::string text = std::string(kHead) + "Content-Length: 70000\r\n\r\n";
    ASSERT_TRUE(stream_append(s, as_bytes(text)).has_value());
    auto item = stream_next(s, false);
    ASSERT_TRUE(std::holds_alternative<StreamSkipped>(item));
    const auto& skipped = std::get<StreamSkipped>(item);
    const auto reply = answer_for_malformed(skipped.header_block, skipped.error, kDefaultParseLimits, "t1", 3, kSource,
                                            kLocal, 1);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->response.reason_text(), "Message Too Large (limit 65535 bytes)");
    EXPECT_EQ(reply->response.response()->code.value, 513);
    EXPECT_EQ(reply->target.remote, kSource);  // over a stream: the connection's peer
}

TEST(MalformedTest, ReplyTarget) {
    struct Case {
        std::string_view via;
        std::uint8_t kind;
        std::string_view want;
    };
    // For kind 0 a literal maddr wins and takes the port of the Via, or 5060 without one.
    // Otherwise the address is the source's, and a valid rport, with or without a number, selects
    // the source port: rport=1234 still gives 40000. An rport of x or 70000 counts as absent, so
    // 5070 is used. A maddr that is a name gives the plain source, as do kinds 1 and 2 and an
    // unreadable Via.
    const Case cases[] = {
        {"SIP/2.0/UDP client.example.com:5070;rport;branch=z9hG4bK1", 0, "192.0.2.7:40000"},
        {"SIP/2.0/UDP client.example.com:5070;rport=1234;branch=z9hG4bK1", 0, "192.0.2.7:40000"},
        {"SIP/2.0/UDP client.example.com:5070;branch=z9hG4bK1", 0, "192.0.2.7:5070"},
        {"SIP/2.0/UDP client.example.com;branch=z9hG4bK1", 0, "192.0.2.7:5060"},
        {"SIP/2.0/UDP client.example.com:5070;rport=x;branch=z9hG4bK1", 0, "192.0.2.7:5070"},
        {"SIP/2.0/UDP client.example.com:5070;rport=70000", 0, "192.0.2.7:5070"},
        {"SIP/2.0/UDP client.example.com:5070;received=203.0.113.9", 0, "192.0.2.7:5070"},
        {"SIP/2.0/UDP client.example.com:5070;maddr=203.0.113.5;rport", 0, "203.0.113.5:5070"},
        {"SIP/2.0/UDP client.example.com;maddr=\"203.0.113.5\"", 0, "203.0.113.5:5060"},
        {"SIP/2.0/UDP [2001:db8::1]:5070;maddr=[2001:db8::9]", 0, "[2001:db8::9]:5070"},
        {"SIP/2.0/UDP client.example.com:5070;maddr=mcast.example.com", 0, "192.0.2.7:40000"},
        {"SIP/2.0/UDP client.example.com:5070", 1, "192.0.2.7:40000"},
        {"SIP/2.0/TLS client.example.com:5070;maddr=203.0.113.5", 2, "192.0.2.7:40000"},
        {"garbage", 0, "192.0.2.7:40000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.via));
        const std::string text = "OPTIONS sip:a@b SIP/2.0\r\nVia: " + std::string(c.via) + "\r\n\r\n";
        std::vector<HeaderSpan> spans;
        const auto m = parse(as_bytes(text), spans);
        ASSERT_TRUE(m.has_value());
        // The call overwrites this argument with the chosen remote address, so each call needs a
        // fresh copy of kSource.
        SocketAddress source = kSource;
        const auto target = via_reply_target(*m, 9, source, kLocal, c.kind);
        EXPECT_EQ(target.remote.to_string(), c.want);
        EXPECT_EQ(source, target.remote);
        EXPECT_EQ(target.local, kLocal);
        EXPECT_EQ(target.transport, 9u);
        EXPECT_EQ(target.transport_kind, c.kind);
        // Given the top Via a check already read, the target is the same.
        HeaderElements vias(*m, HeaderName::Tag::Via);
        if (const auto top = header::parse_via(*next_header_element(vias))) {
            SocketAddress again = kSource;
            EXPECT_EQ(via_reply_target(*m, 9, again, kLocal, c.kind, &*top), target);
            EXPECT_EQ(again, source);
        }
    }
}

TEST(MalformedTest, TrimSpan) {
    const std::string_view text = " \t\r\nab c\r\n ";
    // The end is exclusive: 4 to 8 covers "ab c" with its inner space. A span of nothing but
    // blanks, 0 to 4, collapses to an empty one at its end.
    EXPECT_EQ(trim_span(as_bytes(text), 0, 11), (std::pair<std::uint32_t, std::uint32_t>{4, 8}));
    EXPECT_EQ(trim_span(as_bytes(text), 0, 4), (std::pair<std::uint32_t, std::uint32_t>{4, 4}));
    EXPECT_EQ(trim_span(as_bytes(text), 5, 6), (std::pair<std::uint32_t, std::uint32_t>{5, 6}));
}

}  // namespace
}  // namespace brenvo::message
