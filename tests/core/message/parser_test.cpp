/*
 * Feeds whole messages to the parser and checks either the exact error, with the offset or numbers
 * it carries, or the spans and texts of the parsed message. Nearly all input goes through
 * parse_text, which turns text into bytes and fills a span list owned by the test. The parsed
 * message refers to that list and to the input, so both must stay alive, and the list must not be
 * reused, while its headers are read. The later tests compare the fast paths for line ends and
 * names with plain byte-by-byte rules.
 */
#include "core/message/parser.h"

#include "print.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/message/header_name.h"

namespace brenvo::message {
namespace {

using Kind = ParseError::Kind;

// Lenient line ends and the default limits apply unless a test asks otherwise. The text has to
// outlive the result when its views are read; tests that pass a temporary look just at success,
// the error or counts.
Result<RawMessage, ParseError> parse_text(std::string_view text, std::vector<HeaderSpan>& spans,
                                          bool strict = false, const ParseLimits& limits = kDefaultParseLimits) {
    return parse_with_limits(as_bytes(text), spans, strict, limits);
}

// 25 bytes with its CRLF, so the first header line of a message built on it starts at offset 25.
constexpr std::string_view kStart = "OPTIONS sip:a@b SIP/2.0\r\n";

// One message that must be refused. The text is an owned string because most cases are joined from
// the start line and a tail, and want is compared with its payload, not by kind alone.
struct FailCase {
    std::string_view name;
    std::string text;
    bool strict;
    ParseError want;
};

// The error tells the stage that failed: the start line, a header line, the missing end of the
// headers, or the body. A line with no line end at all counts as unterminated, while a CR that is
// not followed by LF makes its header line bad.
TEST(ParserTest, RefusesMalformedMessages) {
    const std::string s(kStart);
    // Offset of a header line counted from the end of the start line. "To: x" with its CRLF is 7
    // bytes, so a bad second line is at(7), which is 32.
    const auto at = [&](std::size_t extra) { return static_cast<std::uint32_t>(s.size() + extra); };
    // Offsets name the start of the header, not the byte at fault: a stray CR in a continuation
    // line still gives at(0). 4294967296 is one more than 32 bits hold. A body shorter than its
    // Content-Length is refused with both numbers, here 10 announced and 4 present.
    const FailCase cases[] = {
        {"empty", "", false, ParseError::empty()},
        {"lone LF", "\n", false, ParseError::bad_start_line()},
        {"lone LF strict", "\n", true, ParseError::bad_start_line()},
        {"no LF at all", "OPTIONS sip:a@b SIP/2.0", false, ParseError::bad_start_line()},
        {"bare LF start line strict", "OPTIONS sip:a@b SIP/2.0\n\r\n", true, ParseError::bad_start_line()},
        {"CR inside start line", "OPTIONS sip:a@b\rx SIP/2.0\r\n\r\n", false, ParseError::bad_start_line()},
        {"start line only", s, false, ParseError::unterminated_headers()},
        {"headers never end", s + "To: x\r\n", false, ParseError::unterminated_headers()},
        {"last line without LF", s + "To: x\r\nFrom: y", false, ParseError::unterminated_headers()},
        {"bare LF header strict", s + "To: x\n\r\n", true, ParseError::unterminated_headers()},
        {"bare LF empty line strict", s + "To: x\r\n\n", true, ParseError::unterminated_headers()},
        {"bare LF continuation strict", s + "To: x\r\n y\n\r\n", true, ParseError::unterminated_headers()},
        {"CR before CRLF", s + "To: x\r\nFrom: y\r\r\n\r\n", false, ParseError::bad_header_line(at(7))},
        {"CR in continuation", s + "To: x\r\n y\rz\r\n\r\n", false, ParseError::bad_header_line(at(0))},
        {"no colon", s + "To: x\r\nGarbage\r\n\r\n", false, ParseError::bad_header_line(at(7))},
        {"space inside name", s + "Call ID: x\r\n\r\n", false, ParseError::bad_header_line(at(0))},
        {"empty name", s + ": x\r\n\r\n", false, ParseError::bad_header_line(at(0))},
        {"leading space first header", s + " To: x\r\n\r\n", false, ParseError::bad_header_line(at(0))},
        {"CL plus sign", s + "Content-Length: +5\r\n\r\n12345", false, ParseError::bad_header_line(at(0))},
        {"CL inner space", s + "Content-Length: 1 2\r\n\r\n", false, ParseError::bad_header_line(at(0))},
        {"CL overflow", s + "Content-Length: 4294967296\r\n\r\n", false, ParseError::bad_header_line(at(0))},
        {"CL empty", s + "l:\r\n\r\n", false, ParseError::bad_header_line(at(0))},
        {"CL conflict", s + "Content-Length: 5\r\nl: 6\r\n\r\n123456", false,
         ParseError::conflicting_content_length(5, 6)},
        {"body truncated", s + "Content-Length: 10\r\n\r\n1234", false, ParseError::body_truncated(10, 4)},
        {"status code 99", "SIP/2.0 099 Low\r\n\r\n", false, ParseError::bad_start_line()},
        {"status code 700", "SIP/2.0 700 High\r\n\r\n", false, ParseError::bad_start_line()},
        {"code then letter", "SIP/2.0 200OK\r\n\r\n", false, ParseError::bad_start_line()},
        {"status too short", "SIP/2.0 20\r\n\r\n", false, ParseError::bad_start_line()},
        {"lower-case version status", "sip/2.0 200 OK\r\n\r\n", false, ParseError::bad_start_line()},
        {"lower-case version request", "OPTIONS sip:a@b sip/2.0\r\n\r\n", false, ParseError::bad_start_line()},
        {"two spaces in URI", "OPTIONS sip:a@b x y SIP/2.0\r\n\r\n", false, ParseError::bad_start_line()},
        {"double space before version", "OPTIONS sip:a@b  SIP/2.0\r\n\r\n", false, ParseError::bad_start_line()},
        {"URI in angle brackets", "OPTIONS <sip:a@b> SIP/2.0\r\n\r\n", false, ParseError::bad_start_line()},
        {"tab in URI", "OPTIONS sip:a\t@b SIP/2.0\r\n\r\n", false, ParseError::bad_start_line()},
        {"no URI", "OPTIONS SIP/2.0\r\n\r\n", false, ParseError::bad_start_line()},
        {"method not token", "OPT:IONS sip:a@b SIP/2.0\r\n\r\n", false, ParseError::bad_start_line()},
        {"method reads as status", "SIP/X sip:a@b SIP/2.0\r\n\r\n", false, ParseError::bad_start_line()},
        {"other version", "OPTIONS sip:a@b SIP/3.0\r\n\r\n", false, ParseError::bad_start_line()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        std::vector<HeaderSpan> spans;
        const auto r = parse_text(c.text, spans, c.strict);
        ASSERT_FALSE(r.has_value());
        // Prints the debug form on a mismatch, which shows the offset or lengths as well as the
        // kind.
        EXPECT_EQ(r.error(), c.want) << r.error().debug();
    }
}

TEST(ParserTest, ReadsRequestLineAndHeaderSpans) {
    // Mixes LF and CRLF line ends, which the lenient mode allows within one message. The compact
    // name l gives the length 5, which covers "hello" and leaves the rest of the input outside the
    // body.
    const std::string text =
        "invite sip:bob@example.com;transport=tcp SIP/2.0\n"
        "Via : SIP/2.0/UDP h\t \n"
        "Subject:\n"
        "X-Folded: one\r\n"
        "  two\r\n"
        "\tthree  \r\n"
        "l: 5\n"
        "\n"
        "hello and more";
    std::vector<HeaderSpan> spans;
    const auto r = parse_text(text, spans);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    const RawMessage& m = *r;
    ASSERT_TRUE(m.is_request());
    EXPECT_EQ(m.method_text(), "invite");
    EXPECT_EQ(m.method()->tag, Method::Tag::Extension);  // method names are case-sensitive
    EXPECT_EQ(m.request_uri_text(), "sip:bob@example.com;transport=tcp");
    // Via, Subject, X-Folded and l: the three lines of X-Folded make one header.
    ASSERT_EQ(m.headers().size(), 4u);
    EXPECT_EQ(m.header_name_text(m.headers()[0]), "Via");  // space before the colon trimmed
    EXPECT_EQ(m.header_value_text(m.headers()[0]), "SIP/2.0/UDP h");
    EXPECT_EQ(m.headers()[1].value_start, m.headers()[1].value_end);  // nothing after the colon
    // The folds stay in the value as they were sent, line ends and blanks included; just the
    // blanks at its two ends are cut. A caller that wants one line has to unfold it.
    EXPECT_EQ(m.header_value_text(m.headers()[2]), "one\r\n  two\r\n\tthree");
    EXPECT_EQ(m.body(), "hello");  // ends at Content-Length, the rest ignored
    EXPECT_EQ(m.body_start(), text.find("hello"));
    // The message keeps the whole input, including the bytes after the body that Content-Length
    // leaves out.
    EXPECT_EQ(m.bytes().size(), text.size());
    EXPECT_EQ(spans.data(), m.headers().data());  // the caller's list, no copy
}

// The reason may be missing together with the blank before it, and is otherwise kept as sent.
TEST(ParserTest, StatusLines) {
    std::vector<HeaderSpan> spans;
    const auto bare = parse_text("SIP/2.0 180\r\n\r\n", spans);
    ASSERT_TRUE(bare.has_value());
    ASSERT_NE(bare->response(), nullptr);
    EXPECT_EQ(bare->response()->code.value, 180);
    EXPECT_EQ(bare->reason_text(), "");
    // "SIP/2.0 180" is 11 bytes, so an empty reason starts at the end of the line and its range
    // stays within it.
    EXPECT_EQ(bare->response()->reason_start, 11u);
    EXPECT_EQ(bare->body_length(), 0u);

    // 699 is the highest code accepted. Parsing into the same list overwrites the headers of the
    // message before, which is no longer used from here on.
    const auto full = parse_text("SIP/2.0 699 Whatever  it says\r\nContent-Length: 0\r\n\r\n", spans);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->response()->code.value, 699);
    EXPECT_EQ(full->reason_text(), "Whatever  it says");
    EXPECT_TRUE(full->headers().size() == 1);
}

// A lone LF ends a line in lenient mode and does not in strict mode, where the error depends on
// the place of the first one.
TEST(ParserTest, LineEndModes) {
    const std::string lf = "OPTIONS sip:a@b SIP/2.0\nTo: x\nContent-Length: 0\n\n";
    std::vector<HeaderSpan> spans;
    EXPECT_TRUE(parse_text(lf, spans, false).has_value());
    EXPECT_EQ(parse_text(lf, spans, true).error(), ParseError::bad_start_line());
    // The start line ends in CRLF here, so strict mode gets past it and fails in the headers
    // instead.
    const std::string lf_headers = "OPTIONS sip:a@b SIP/2.0\r\nTo: x\nContent-Length: 0\n\n";
    EXPECT_TRUE(parse_text(lf_headers, spans, false).has_value());
    EXPECT_EQ(parse_text(lf_headers, spans, true).error(), ParseError::unterminated_headers());
    const std::string crlf = "OPTIONS sip:a@b SIP/2.0\r\nTo: x\r\nContent-Length: 0\r\n\r\n";
    EXPECT_TRUE(parse_text(crlf, spans, true).has_value());
    // A start line followed directly by the empty line: no headers at all.
    const auto bare = parse_text("OPTIONS sip:a@b SIP/2.0\r\n\r\n", spans, true);
    ASSERT_TRUE(bare.has_value());
    // The parse before this one left two headers in the same list, so this also shows that old
    // entries do not carry over.
    EXPECT_TRUE(bare->headers().empty());
}

// Line ends are searched several bytes at a time: a CR or LF must be seen at
// every offset of a line, and a CR that does not end one refuses it.
TEST(ParserTest, LineEndsAtEveryOffset) {
    const std::string start(kStart);
    // A longer value moves the line end by one byte each round, through 41 offsets, so it falls at
    // the start, inside and at the end of the blocks being searched.
    for (std::size_t k = 0; k <= 40; ++k) {
        SCOPED_TRACE(k);
        const std::string value(k, 'v');
        std::vector<HeaderSpan> spans;
        // A named string, since the header value compared below is a view into it.
        const std::string crlf_text = start + "X-Long: " + value + "\r\nTo: t\r\n\r\n";
        const auto crlf = parse_text(crlf_text, spans, true);
        ASSERT_TRUE(crlf.has_value()) << crlf.error().debug();
        ASSERT_EQ(crlf->headers().size(), 2u);
        EXPECT_EQ(crlf->header_value_text(crlf->headers()[0]), value);
        const std::string lf_text = start + "X-Long: " + value + "\nTo: t\n\n";
        std::vector<HeaderSpan> lf_spans;
        const auto lf = parse_text(lf_text, lf_spans);
        ASSERT_TRUE(lf.has_value()) << lf.error().debug();
        EXPECT_EQ(lf->header_value_text(lf->headers()[0]), value);
        // In strict mode the LFs end no line, so the headers have no end.
        EXPECT_EQ(parse_text(start + "X-Long: " + value + "\nTo: t\n\n", spans, true).error(),
                  ParseError::unterminated_headers());
        const auto at = static_cast<std::uint32_t>(start.size());
        // A CR followed by an ordinary byte is an error in lenient mode too.
        EXPECT_EQ(parse_text(start + "X-Long: " + value + "\rmore\r\n\r\n", spans).error(),
                  ParseError::bad_header_line(at));
        // Of two CRs the second ends the line with its LF, and the first is left standing inside
        // it.
        EXPECT_EQ(parse_text(start + "X-Long: " + value + "\r\r\n\r\n", spans).error(), ParseError::bad_header_line(at));
        // The input stops right after the CR, so the line has no end; this must be reported as
        // unterminated and must not read past the input.
        EXPECT_EQ(parse_text(start + "X-Long: " + value + "\r", spans).error(), ParseError::unterminated_headers());
        // The stray CR is in the continuation line, but the offset is that of the "To" line where
        // the header starts.
        EXPECT_EQ(parse_text(start + "To: t\r\n " + value + "\rx\r\n\r\n", spans).error(), ParseError::bad_header_line(at));
        // Repeats the check for the start line, with the run of bytes placed inside the URI.
        const std::string long_start = "OPTIONS sip:" + value + "@b SIP/2.0";
        EXPECT_EQ(parse_text(long_start + "\r" + value + "\r\n\r\n", spans).error(), ParseError::bad_start_line());
        EXPECT_TRUE(parse_text(long_start + "\r\n\r\n", spans, true).has_value());
    }
}

// Blanks between the name and the colon are accepted and left out of the name. Blanks inside it,
// bytes that no token allows and a missing colon are refused. The first colon ends the name, so
// "To:a:b" is the header To.
TEST(ParserTest, HeaderNameIsTheTokenBeforeTheColon) {
    const std::string start(kStart);
    const auto at = static_cast<std::uint32_t>(start.size());
    struct Case {
        std::string line;
        std::optional<std::string_view> name;  // none: refused
    };
    const Case cases[] = {
        {"To: a", "To"},
        {"To \t : a", "To"},
        {"X-a.b!%*_+`'~: a", "X-a.b!%*_+`'~"},
        {"To:a:b", "To"},
        {": a", std::nullopt},
        {"T o: a", std::nullopt},
        {"T@o: a", std::nullopt},
        {"To", std::nullopt},
        {"To \t", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<HeaderSpan> spans;
        // The Via line is 8 bytes with its CRLF, so the line under test starts at at + 8 and is
        // header 1. Placing it second shows that the offset is counted from the start of the
        // message.
        const std::string text = start + "Via: v\r\n" + c.line + "\r\n\r\n";
        const auto m = parse_text(text, spans);
        if (!c.name) {
            ASSERT_FALSE(m.has_value());
            EXPECT_EQ(m.error(), ParseError::bad_header_line(at + 8));
            continue;
        }
        ASSERT_TRUE(m.has_value()) << m.error().debug();
        EXPECT_EQ(m->header_name_text(m->headers()[1]), *c.name);
    }
}

TEST(ParserTest, ContentLengthRepeatsAndBodies) {
    std::vector<HeaderSpan> spans;
    // The repeated lengths are compared as numbers, so 5 and 05 agree. Names match in any case.
    const auto same = parse_text("OPTIONS sip:a@b SIP/2.0\r\nContent-Length: 5\r\nCONTENT-LENGTH: 05\r\n\r\n12345", spans);
    ASSERT_TRUE(same.has_value()) << same.error().debug();
    EXPECT_EQ(same->body(), "12345");
    const auto none = parse_text("OPTIONS sip:a@b SIP/2.0\r\n\r\nall of it", spans);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->body(), "all of it");  // no Content-Length: to the end of the input
    // The value begins on the continuation line. The fold in front of the 3 is trimmed like any
    // other blank before the number is read.
    const auto folded = parse_text("OPTIONS sip:a@b SIP/2.0\r\nContent-Length:\r\n 3\r\n\r\nabcdef", spans);
    ASSERT_TRUE(folded.has_value()) << folded.error().debug();
    EXPECT_EQ(folded->body(), "abc");
}

TEST(ParserTest, Limits) {
    std::vector<HeaderSpan> spans;
    const std::string start(kStart);
    // Gives a message whose one header value is exactly n bytes long.
    const auto with_value = [&](std::size_t n) { return start + "Subject: " + std::string(n, 'a') + "\r\n\r\n"; };
    // 16384 is the last length accepted; the next line goes one over and gets the offset of the
    // header and the limit back.
    EXPECT_TRUE(parse_text(with_value(16384), spans).has_value());
    EXPECT_EQ(parse_text(with_value(16385), spans).error(),
              ParseError::header_value_too_long(static_cast<std::uint32_t>(start.size()), 16384));
    // The value limit counts folds too, and only after trimming.
    const std::string folded = start + "Subject:   " + std::string(8000, 'a') + "\r\n " + std::string(8000, 'b') +
                               "   \r\n\r\n";
    // After trimming, the value is 8000 bytes, the 3 bytes of the fold and 8000 more, 16003 in
    // all. A limit of 16002 refuses it and 16003 accepts it; had the outer blanks counted, both
    // would fail.
    EXPECT_EQ(parse_text(folded, spans, false, ParseLimits{65535, 16002, 128}).error().kind, Kind::HeaderValueTooLong);
    EXPECT_TRUE(parse_text(folded, spans, false, ParseLimits{65535, 16003, 128}).has_value());

    // Writes n equal headers, folded over three lines each if asked.
    const auto with_lines = [&](int n, bool fold) {
        std::string t = start;
        for (int i = 0; i < n; ++i) t += fold ? "X: a\r\n b\r\n c\r\n" : "X: a\r\n";
        return t + "\r\n";
    };
    // 128 folded headers take 384 lines and still fit, so lines are not what is counted. The text
    // is a temporary, gone after this call, so just the header count is read from the result.
    const auto ok = parse_text(with_lines(128, true), spans);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->headers().size(), 128u);  // a folded header counts once
    EXPECT_EQ(parse_text(with_lines(129, false), spans).error(), ParseError::too_many_headers(128));

    const auto sized = [&](std::size_t total) {
        // There is no Content-Length, so the padding all belongs to the body and the message stays
        // well formed at any size.
        std::string t = start + "Subject: x\r\n\r\n";
        t.resize(total, 'b');
        return t;
    };
    EXPECT_TRUE(parse_text(sized(65535), spans).has_value());
    // One byte over the limit, and the error names the limit.
    EXPECT_EQ(parse_text(sized(65536), spans).error(), ParseError::message_too_large(65535));
}

// The name is read sixteen bytes at a time where the line allows it: every
// mix of the common name bytes, the rarer token marks and the bytes that end
// or spoil a name, at lengths across the block, must read as the byte-by-byte
// token run before the colon does.
TEST(ParserTest, BlockNameReadingAgreesWithTheByteByByteOne) {
    // Holds plain letters and digits, the token marks, both blanks, the colon, a byte no token
    // allows and one with the top bit set, which is negative where char is signed.
    constexpr std::string_view kAlphabet = "aZ09-.!%*_+`'~ \t:@\x80";
    const std::string start(kStart);
    const auto at = static_cast<std::uint32_t>(start.size());
    // A fixed seed gives the same lines on each run, so a failure can be repeated.
    std::mt19937 rng(3261);
    for (int iter = 0; iter < 30000; ++iter) {
        // Lengths run from 1 to 40, which covers names shorter than one block of sixteen, exactly
        // one, and more than two.
        std::string line(1 + rng() % 40, 'a');
        // In these rounds about one byte in eight is drawn from the alphabet and the others stay
        // 'a'. Drawing every byte would nearly always end the name within the first few, and the
        // later blocks would go untested.
        const bool sparse = iter % 2 == 0;  // long plain runs before the first odd byte
        for (char& c : line) {
            if (!sparse || rng() % 8 == 0) c = kAlphabet[rng() % kAlphabet.size()];
        }
        if (line[0] == ' ' || line[0] == '\t') line[0] = '~';  // a leading blank would fold the line
        // Adds a colon in every third round, so that good lines are common enough among the random
        // ones.
        if (iter % 3 == 0) line += ": v";
        SCOPED_TRACE(line);
        // The expected answer, worked out one byte at a time: the run of token bytes, then blanks,
        // then a colon. For "ab \t: v" name_end is 2 and colon is 4.
        std::size_t name_end = 0;
        while (name_end < line.size() && header::is_token_char(line[name_end])) ++name_end;
        std::size_t colon = name_end;
        while (colon < line.size() && (line[colon] == ' ' || line[colon] == '\t')) ++colon;
        // The name must not be empty, and the colon must be the first byte after the blanks.
        const bool good = name_end > 0 && colon < line.size() && line[colon] == ':';

        std::vector<HeaderSpan> spans;
        // The line again follows an 8-byte Via line, so it is header 1 and starts at at + 8.
        const std::string text = start + "Via: v\r\n" + line + "\r\n\r\n";
        const auto m = parse_text(text, spans);
        ASSERT_EQ(m.has_value(), good);
        if (good) {
            // The name must stop at the end of the token run, without the blanks before the colon.
            ASSERT_EQ(m->header_name_text(m->headers()[1]), line.substr(0, name_end));
        } else {
            ASSERT_EQ(m.error(), ParseError::bad_header_line(at + 8));
        }
    }
}

// The Content-Length test compares two words with the letters' case bit set:
// only the two cases of each letter, and the '-' alone, may pass.
TEST(ParserTest, ContentLengthNameAgreesWithTheCaseInsensitiveComparison) {
    const std::string base = "Content-Length";
    for (std::size_t at = 0; at < base.size(); ++at) {
        // Tries all 256 values at each of the 14 positions. Setting the case bit 0x20 makes 'C'
        // (0x43) and 'c' (0x63) equal, but it also turns CR (0x0D) into '-' (0x2D), so the hyphen
        // needs a check that leaves the bit alone.
        for (int b = 0; b < 256; ++b) {
            std::string name = base;
            name[at] = static_cast<char>(b);
            ASSERT_EQ(is_content_length_name(name), header::iequals(name, base)) << at << " " << b;
        }
    }
    // The one-letter compact name: l in either case and nothing else.
    for (int b = 0; b < 256; ++b) {
        const std::string name(1, static_cast<char>(b));
        ASSERT_EQ(is_content_length_name(name), b == 'l' || b == 'L') << b;
    }
    // Adds mixed case over the whole name, an underscore for the hyphen, and lengths one below and
    // one above the right one.
    for (const std::string_view name : {"CONTENT-LENGTH", "content-length", "cOnTeNt-LeNgTh", "Content_Length",
                                        "Content-Lengt", "Content-Lengthh"}) {
        EXPECT_EQ(is_content_length_name(name), header::iequals(name, base)) << name;
    }
}

// Calls the helpers directly for inputs that whole messages reach less easily.
TEST(ParserTest, SmallHelpers) {
    EXPECT_TRUE(is_content_length_name("content-length"));
    EXPECT_TRUE(is_content_length_name("L"));
    EXPECT_FALSE(is_content_length_name("Content-Lengths"));
    EXPECT_FALSE(is_content_length_name("c"));
    // The largest 32-bit value still fits.
    EXPECT_EQ(parse_decimal_u32("4294967295"), 4294967295u);
    // Leading zeros do not count as overflow, so a limit on the number of digits would be wrong.
    EXPECT_EQ(parse_decimal_u32("0000000000007"), 7u);
    // Empty text, overflow, a sign, a trailing blank and a hex prefix are all refused; nothing is
    // skipped or cut off.
    for (std::string_view bad : {"", "4294967296", "99999999999999999999", "-1", "1 ", "0x1"}) {
        EXPECT_FALSE(parse_decimal_u32(bad).has_value()) << bad;
    }
    // The start line reader refuses ranges that do not lie in the input.
    const auto line = as_bytes("SIP/2.0 200 OK");
    // The line is 14 bytes long and the end is exclusive, so 0 to 14 is the whole of it, 15 lies
    // past it, and 5 to 4 runs backwards.
    EXPECT_TRUE(parse_start_line(line, 0, 14).has_value());
    EXPECT_FALSE(parse_start_line(line, 0, 15).has_value());
    EXPECT_FALSE(parse_start_line(line, 5, 4).has_value());
}

}  // namespace
}  // namespace brenvo::message
