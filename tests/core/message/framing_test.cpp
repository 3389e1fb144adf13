/*
 * Feeds byte streams in chosen chunks to a StreamBuffer and checks which messages, skips, fatal
 * errors and keep-alive counts come out. Each chunk goes in with stream_append, then stream_next
 * is called until it needs more bytes or reports a fatal error. The buffer carries the state
 * between calls: unread bytes, a partly received message, ping and pong counts. A returned message
 * borrows from that buffer, so its text has to be copied before the next step.
 */
#include "core/message/framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "print.h"

namespace brenvo::message {
namespace {

// Content-Length is computed from the body, so the framing is right for any body passed. Text in
// extra goes in front of it as whole header lines and has to bring its own CR LF.
std::string request(std::string_view method, std::string_view body, std::string_view extra = "") {
    return std::string(method) + " sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bK1\r\n" +
           std::string(extra) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// What one framing run produced, in order: method or status, and body; or the
// skipped message's error; or the fatal error.
struct Framed {
    std::vector<std::string> items;
    std::uint32_t pings = 0;
    std::uint32_t pongs = 0;
};

// Takes everything the buffered bytes can yield. Keep-alive counts stay in the buffer and are not
// copied here, so callers read them from s.
void drain(StreamBuffer& s, Framed& out, bool strict = false) {
    for (;;) {
        StreamItem item = stream_next(s, strict);
        if (auto* m = std::get_if<StreamMessage>(&item)) {
            // Both parts are copied into a new string now, because the message points into the
            // buffer that the next stream_next call works on.
            out.items.push_back(std::string(m->message.method_text()) + "|" + std::string(m->message.body()));
        } else if (auto* k = std::get_if<StreamSkipped>(&item)) {
            out.items.push_back("skipped " + k->error.debug() + " " + std::to_string(k->total));
        } else if (auto* f = std::get_if<StreamFatal>(&item)) {
            out.items.push_back("fatal " + f->error.debug());
            // Framing cannot go on after a fatal error, so the loop stops instead of asking for
            // another item.
            return;
        } else {
            return;
        }
    }
}

// Draining after each chunk, rather than once at the end, is what makes the chunk boundaries
// matter. A refused append ends the run, and its error becomes the last item.
Framed frame_chunks(const std::vector<std::string>& chunks, ParseLimits limits = kDefaultParseLimits) {
    StreamBuffer s(limits);
    Framed out;
    for (const auto& c : chunks) {
        const auto r = stream_append(s, as_bytes(c));
        if (!r) {
            out.items.push_back("refused " + r.error().debug());
            break;
        }
        drain(s, out);
    }
    out.pings = s.pings;
    out.pongs = s.pongs;
    return out;
}

TEST(FramingTest, EverySplitIntoTwoChunksFramesTheSame) {
    // The two double CRLFs, one leading and one between messages, account for the two expected
    // pings. OPTIONS carries its length twice, as l and as Content-Length, which is accepted
    // because both say 1.
    const std::string stream = "\r\n\r\n" + request("INVITE", "v=0\r\nbody") + request("BYE", "") + "\r\n\r\n" +
                               request("OPTIONS", "x", "l: 1\r\n");
    const Framed whole = frame_chunks({stream});
    const std::vector<std::string> want = {"INVITE|v=0\r\nbody", "BYE|", "OPTIONS|x"};
    ASSERT_EQ(whole.items, want);
    EXPECT_EQ(whole.pings, 2u);
    EXPECT_EQ(whole.pongs, 0u);
    // Starting at 1 and stopping before the size keeps both chunks non-empty. Pongs are left out
    // of the comparison: a cut at 2 separates a CRLF pair, so the first half counts as a pong
    // before the second completes the ping.
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        const Framed split = frame_chunks({stream.substr(0, cut), stream.substr(cut)});
        EXPECT_EQ(split.items, want) << "cut at " << cut;
        EXPECT_EQ(split.pings, 2u) << "cut at " << cut;
    }
    // And byte by byte.
    std::vector<std::string> bytes;
    for (char c : stream) bytes.emplace_back(1, c);
    EXPECT_EQ(frame_chunks(bytes).items, want);
}

TEST(FramingTest, KeepAlives) {
    struct Case {
        std::vector<std::string> chunks;
        std::uint32_t pings;
        std::uint32_t pongs;
    };
    const std::string invite = request("INVITE", "");
    // Pairs are taken first within a chunk: three CRLFs give one ping and a lone one, which counts
    // as a pong. In the last case a further CRLF then completes a second ping, while the earlier
    // pong count stays, giving 2 and 1.
    const Case cases[] = {
        {{"\r\n\r\n" + invite}, 1, 0},
        {{"\r\n"}, 0, 1},                     // a lone CRLF answers our ping
        {{"\r\n", "\r\n" + invite}, 1, 1},    // ... or is the first half of one
        {{"\r\n" + invite}, 0, 1},
        {{"\r\n\r\n\r\n"}, 1, 1},
        {{"\r\n\r\n\r\n", "\r\n"}, 2, 1},
    };
    for (const auto& c : cases) {
        const Framed f = frame_chunks(c.chunks);
        EXPECT_EQ(f.pings, c.pings) << ::testing::PrintToString(c.chunks);
        EXPECT_EQ(f.pongs, c.pongs) << ::testing::PrintToString(c.chunks);
    }
    StreamBuffer s;
    ASSERT_TRUE(stream_append(s, as_bytes("\r\n")).has_value());
    EXPECT_TRUE(std::holds_alternative<StreamNeedMore>(stream_next(s, false)));
    // The flag remembers a CRLF already counted as a pong, so that one arriving next can still
    // pair with it.
    EXPECT_TRUE(s.lone_crlf);
}

// CRLFs owed to our own pings are pongs first; only the rest pair into pings.
TEST(FramingTest, OwedPongsAreTakenBeforeAnyPing) {
    struct Case {
        std::uint32_t awaited;
        std::vector<std::string> chunks;
        std::uint32_t pings;
        std::uint32_t pongs;
        std::uint32_t still_awaited;
    };
    const std::string invite = request("INVITE", "");
    // In the fourth case the CR alone counts for nothing until its LF arrives; that CRLF settles
    // the one owed pong and the next two form a ping. In the last, two of three owed pongs arrive
    // around a message, leaving one, so the debt survives a message in between.
    const Case cases[] = {
        {1, {"\r\n", "\r\n"}, 0, 2, 0},  // the second CRLF is a pong of its own, left unpaired
        {2, {"\r\n", "\r\n"}, 0, 2, 0},
        {2, {"\r\n\r\n"}, 0, 2, 0},
        {1, {"\r", "\n\r\n\r\n" + invite}, 1, 1, 0},
        {3, {"\r\n" + invite, "\r\n"}, 0, 2, 1},
    };
    for (const auto& c : cases) {
        StreamBuffer s;
        // Set by hand to stand for pings sent earlier, since nothing in this test sends any.
        s.pongs_awaited = c.awaited;
        Framed f;
        for (const auto& chunk : c.chunks) {
            ASSERT_TRUE(stream_append(s, as_bytes(chunk)).has_value());
            drain(s, f);
        }
        const std::string trace = ::testing::PrintToString(c.chunks);
        EXPECT_EQ(s.pings, c.pings) << trace;
        EXPECT_EQ(s.pongs, c.pongs) << trace;
        EXPECT_EQ(s.pongs_awaited, c.still_awaited) << trace;
        // Each chunk here holds at most one INVITE, so counting the chunks that contain one gives
        // the number of messages expected.
        const auto invites = std::count_if(c.chunks.begin(), c.chunks.end(),
                                           [](const std::string& x) { return x.find("INVITE") != std::string::npos; });
        EXPECT_EQ(f.items.size(), static_cast<std::size_t>(invites)) << trace;
    }
}

TEST(FramingTest, BodyArrivesLater) {
    StreamBuffer s;
    const std::string first = request("MESSAGE", "0123456789");
    const std::string second = request("BYE", "");
    // Holding back 6 bytes leaves the headers complete and 4 of the 10 body bytes present, so the
    // length is known but the message is not whole.
    ASSERT_TRUE(stream_append(s, as_bytes(first.substr(0, first.size() - 6))).has_value());
    EXPECT_TRUE(std::holds_alternative<StreamNeedMore>(stream_next(s, false)));
    EXPECT_EQ(s.mode, 1u);
    // The awaited size covers headers and body together, not just the missing bytes.
    EXPECT_EQ(s.awaited_total, first.size());
    // Asking again without new bytes has to give the same answer and leave the wait intact.
    EXPECT_TRUE(std::holds_alternative<StreamNeedMore>(stream_next(s, false)));
    ASSERT_TRUE(stream_append(s, as_bytes(first.substr(first.size() - 6) + second)).has_value());
    Framed f;
    drain(s, f);
    EXPECT_EQ(f.items, (std::vector<std::string>{"MESSAGE|0123456789", "BYE|"}));
}

// A broken message can be skipped as long as its length is readable, because the start of the next
// one is then known. Without a usable length that point is lost, and the error is fatal.
TEST(FramingTest, MalformedAndFatalMessages) {
    const std::string good = request("BYE", "");
    const std::string bad_line = "INVITE sip:a@b SIP/2.0\r\nVia: x\r\nno colon here\r\nContent-Length: 10\r\n\r\n0123456789";
    const std::string no_length = "OPTIONS sip:a@b SIP/2.0\r\nVia: x\r\n\r\n";
    struct Case {
        std::string_view name;
        std::vector<std::string> chunks;
        std::vector<std::string> want;
    };
    // Skips report the size of the whole message, body included: for FOO that is 5 + 6 + 2 + 2 =
    // 15. The same bad line is tried with its last 4 body bytes arriving later and has to give the
    // same result.
    const Case cases[] = {
        {"bad line skipped whole", {bad_line + good},
         {"skipped BadHeaderLine { at: 32 } " + std::to_string(bad_line.size()), "BYE|"}},
        {"bad line, body later", {bad_line.substr(0, bad_line.size() - 4), bad_line.substr(bad_line.size() - 4) + good},
         {"skipped BadHeaderLine { at: 32 } " + std::to_string(bad_line.size()), "BYE|"}},
        {"bad start line skipped", {"FOO\r\nl: 2\r\n\r\nab" + good}, {"skipped BadStartLine { at: 0 } 15", "BYE|"}},
        {"parses but has no Content-Length", {no_length}, {"fatal MissingContentLength"}},
        {"malformed Content-Length", {"X\r\nl: 1x\r\n\r\n"}, {"fatal BadHeaderLine { at: 3 }"}},
        {"conflicting Content-Length", {"X\r\nl: 1\r\nContent-Length: 2\r\n\r\n"},
         {"fatal ConflictingContentLength { first: 1, second: 2 }"}},
        {"lines ending in bare LF", {"BYE sip:a@b SIP/2.0\nl: 0\n\n" + good}, {"BYE|", "BYE|"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frame_chunks(c.chunks).items, c.want) << c.name;
    }
}

// The same bare LF message is accepted in lenient mode by the table above. In strict mode its
// length is still found, so it is skipped and the BYE after it is framed normally.
TEST(FramingTest, StrictLineEndsSkipBareLf) {
    StreamBuffer s;
    const std::string lf = "BYE sip:a@b SIP/2.0\nl: 0\n\n";
    ASSERT_TRUE(stream_append(s, as_bytes(lf + request("BYE", ""))).has_value());
    Framed f;
    drain(s, f, true);
    EXPECT_EQ(f.items, (std::vector<std::string>{"skipped BadStartLine { at: 0 } " + std::to_string(lf.size()), "BYE|"}));
}

TEST(FramingTest, Oversize) {
    // The first number is the message size limit that the errors below repeat.
    const ParseLimits small{200, 100, 16};
    // A Content-Length that makes the message too large: skipped at once, and
    // the rest of its body dropped as it arrives.
    const std::string head = "MESSAGE sip:a@b SIP/2.0\r\nContent-Length: 500\r\n\r\n";
    const std::string body(500, 'z');
    const std::string good = request("BYE", "ok");
    // The first chunk holds 148 bytes, under the limit, so the skip follows from the declared
    // total of 548. The second chunk alone is larger than 200 bytes and would be refused if the
    // dropped body were being buffered. The last one ends the body and starts the BYE.
    const std::vector<std::string> chunks = {head + body.substr(0, 100), body.substr(100, 250),
                                             body.substr(350) + good};
    const Framed f = frame_chunks(chunks, small);
    EXPECT_EQ(f.items, (std::vector<std::string>{"skipped MessageTooLarge { limit: 200 } " +
                                                     std::to_string(head.size() + body.size()),
                                                 "BYE|ok"}));

    // Bytes past the limit without any header end: the append refuses.
    EXPECT_EQ(frame_chunks({std::string(150, 'a'), std::string(51, 'a')}, small).items,
              (std::vector<std::string>{"refused MessageTooLarge { limit: 200 }"}));
    // A header block of the limit or more, even with its end in sight.
    EXPECT_EQ(frame_chunks({"X: " + std::string(250, 'a') + "\r\n\r\n"}, small).items,
              (std::vector<std::string>{"refused MessageTooLarge { limit: 200 }"}));
    // Header end found below the limit while more bytes are buffered: accepted.
    StreamBuffer s(small);
    // The messages are 90 and 171 bytes, each within the limit though together they make 261.
    const std::string two = request("BYE", "") + request("BYE", std::string(80, 'q'));
    // Guards the premise: if the helper's text became shorter, the test would no longer exceed the
    // limit.
    ASSERT_GT(two.size(), 200u);
    ASSERT_TRUE(stream_append(s, as_bytes(two)).has_value());
    Framed g;
    drain(s, g);
    EXPECT_EQ(g.items, (std::vector<std::string>{"BYE|", "BYE|" + std::string(80, 'q')}));
}

TEST(FramingTest, PipelinedMessagesBorrowTheBufferUntilTheNextStep) {
    StreamBuffer s;
    const std::string chunk = request("INVITE", "a") + request("ACK", "") + "\r\n\r\n";
    ASSERT_TRUE(stream_append(s, as_bytes(chunk)).has_value());
    auto first = stream_next(s, false);
    ASSERT_TRUE(std::holds_alternative<StreamMessage>(first));
    // The shared form owns its bytes, so this message stays readable through the steps and the
    // append below, which a borrowed one would not.
    const RawMessage kept = to_shared(std::get<StreamMessage>(first).message);
    auto second = stream_next(s, false);
    ASSERT_TRUE(std::holds_alternative<StreamMessage>(second));
    EXPECT_EQ(std::get<StreamMessage>(second).message.method_text(), "ACK");
    EXPECT_TRUE(std::holds_alternative<StreamNeedMore>(stream_next(s, false)));
    EXPECT_EQ(s.pings, 1u);
    ASSERT_TRUE(stream_append(s, as_bytes(request("BYE", ""))).has_value());  // moves the buffer
    EXPECT_EQ(kept.method_text(), "INVITE");
    EXPECT_EQ(kept.body(), "a");
    // The append dropped the bytes already read, so the read position starts again at zero.
    EXPECT_EQ(s.consumed, 0u);
}

}  // namespace
}  // namespace brenvo::message
