// Multipart bodies: the RFC 4475 multipart message, the RFC 2046 delimiter
// rules, the limits, refused bodies, and the writer read back by the reader.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/message/header_grammar.h"
#include "core/message/multipart.h"
#include "core/message/parser.h"

namespace brenvo::message {

// GoogleTest finds this by argument-dependent lookup, which searches the namespace of
// MultipartError itself. Inside the unnamed namespace below it would not be found, and a failed
// EXPECT_EQ on an error would not print the debug text.
inline void PrintTo(const MultipartError& error, std::ostream* os) { *os << error.debug(); }

namespace {

using Error = MultipartError;
using Kind = MultipartError::Kind;

// Uses EXPECT rather than ASSERT because ASSERT can only return from a void function. On a bad
// type the failure is recorded with the text, and an empty MediaType lets the caller carry on to
// its own checks.
header::MediaType media(std::string_view value) {
    auto m = header::parse_media_type(value);
    EXPECT_TRUE(m.has_value()) << value;
    return m.has_value() ? m.value() : header::MediaType{};
}

// The result borrows both texts: callers keep them alive.
Result<MultipartBody, MultipartError> read(std::string_view type, std::string_view body) {
    // The MediaType is a temporary that dies when this returns, so the result may refer to the
    // text behind it but not to the object itself.
    return multipart::parse_body(media(type), body);
}

// The bodies read with this type must use --b1 as their delimiter line.
constexpr std::string_view kMixed = "multipart/mixed;boundary=b1";

// Runs the whole path on a real message: the message parser yields the Content-Type value and the
// body, and both go to the multipart reader. The second part is binary, so its bytes must come
// through without any text handling.
TEST(MultipartTorture, Mpart01SplitsIntoItsParts) {
    const std::string path = std::string(BRENVO_TEST_DATA) + "/sip-torture/multipart-mime.dat";
    // Binary mode matters: newline translation on some platforms would drop CRs, and then neither
    // the delimiter lines nor the size checked below would match.
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << path;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<HeaderSpan> spans;
    auto msg = parse(as_bytes(bytes), spans);
    ASSERT_TRUE(msg.has_value());
    std::string_view content_type;
    for (const HeaderSpan& s : msg.value().headers()) {
        // Compares the name by exact case, as the fixture writes it. Without a match content_type
        // stays empty and the media type check below fails.
        if (msg.value().header_name_text(s) == "Content-Type") content_type = msg.value().header_value_text(s);
    }
    auto type = header::parse_media_type(content_type);
    ASSERT_TRUE(type.has_value());
    const std::string_view body = msg.value().body();
    // Pins the body length first, so a damaged or truncated fixture shows up here and not as a
    // puzzling delimiter error later.
    ASSERT_EQ(body.size(), 553u);

    auto mp = multipart::parse_body(type.value(), body);
    ASSERT_TRUE(mp.has_value()) << mp.error().debug();
    const MultipartBody& b = mp.value();
    EXPECT_EQ(b.kind, MultipartKind::Mixed);
    EXPECT_EQ(b.boundary, "7a9cbec02ceef655");
    ASSERT_EQ(b.parts.size(), 2u);
    // ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(b.parts[0].content_type);
    EXPECT_TRUE(header::media_type_eq(*b.parts[0].content_type, "text", "plain"));
    EXPECT_EQ(b.parts[0].body, "Hello");
    ASSERT_TRUE(b.parts[1].content_type);
    EXPECT_TRUE(header::media_type_eq(*b.parts[1].content_type, "application", "octet-stream"));
    // The binary part is a DER SEQUENCE (0x30 0x82 len): its length fixes where it must end.
    const std::string_view der = b.parts[1].body;
    // The four bytes read below must exist before they are indexed.
    ASSERT_GE(der.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);
    EXPECT_EQ(static_cast<unsigned char>(der[1]), 0x82);
    // Two length bytes, high byte first, plus the four header bytes: length bytes 0x01 0x00 would
    // give 4 + 256 = 260. The casts to unsigned char keep a byte of 0x80 or more from turning
    // negative. A reader that left the CRLF before the delimiter in the part would be two bytes
    // over.
    const std::size_t der_len =
        4 + (static_cast<std::size_t>(static_cast<unsigned char>(der[2])) << 8) + static_cast<unsigned char>(der[3]);
    EXPECT_EQ(der.size(), der_len);
    // Views into the message, not copies.
    EXPECT_EQ(b.parts[0].body.data(), body.data() + body.find("Hello"));
    // Type and subtype match in any case, and the result points at the element inside b.parts, so
    // it is valid just as long as b is.
    EXPECT_EQ(multipart::find_in_body(b, "APPLICATION", "Octet-Stream"), &b.parts[1]);
    EXPECT_EQ(multipart::find_in_body(b, "application", "sdp"), nullptr);
}

// One body for the boundary b1 and what reading it must give. When error is set the read must fail
// with exactly that error, and bodies is not looked at.
struct BoundaryCase {
    const char* name;
    std::string body;
    std::vector<std::string> bodies;  // expected part bodies; empty when refused
    std::optional<Error> error = {};
};

// The CRLF in front of a delimiter belongs to the delimiter, not to the part. So
// "l2\r\n\r\n--b1--" leaves "l2\r\n" in the body, and a part whose empty line is followed directly
// by CRLF and a delimiter has the body "". Blanks after the delimiter are allowed, any other byte
// there makes the line ordinary text.
TEST(MultipartRead, DelimiterRules) {
    // The cases own their body strings and outlive the loop, which the part views taken from them
    // need.
    const std::vector<BoundaryCase> cases = {
        {"no preamble", "--b1\r\n\r\none\r\n--b1\r\n\r\ntwo\r\n--b1--", {"one", "two"}},
        {"preamble", "This is a preamble.\r\n--b1\r\n\r\none\r\n--b1\r\n\r\ntwo\r\n--b1--\r\n", {"one", "two"}},
        {"epilogue ignored", "--b1\r\n\r\none\r\n--b1--\r\nepilogue\r\n--b1\r\n\r\nnot a part\r\n", {"one"}},
        {"transport padding", "--b1 \t\r\n\r\none\r\n--b1\t\r\n\r\ntwo\r\n--b1-- \r\n", {"one", "two"}},
        {"boundary inside a line is content", "--b1\r\n\r\na --b1 b\r\nx--b1\r\n--b1--", {"a --b1 b\r\nx--b1"}},
        {"longer word is no delimiter", "--b1\r\n\r\none\r\n--b1x\r\n--b1--", {"one\r\n--b1x"}},
        {"close with padding then end", "--b1\r\n\r\none\r\n--b1--  ", {"one"}},
        {"empty body part", "--b1\r\n\r\n\r\n--b1--", {""}},
        {"fields but no body", "--b1\r\nContent-Type: text/plain\r\n--b1--", {""}},
        {"opening line with junk is preamble", "--b1junk\r\n--b1\r\n\r\none\r\n--b1--", {"one"}},
        {"body keeps its CRLF lines", "--b1\r\n\r\nl1\r\n\r\nl2\r\n\r\n--b1--", {"l1\r\n\r\nl2\r\n"}},
        {"close as first line", "--b1--\r\n--b1\r\n\r\none\r\n--b1--", {}, Error::of(Kind::NoParts)},
        {"close alone", "--b1--", {}, Error::of(Kind::NoParts)},
        {"close after a preamble", "pre\r\n--b1--\r\n", {}, Error::of(Kind::NoParts)},
        {"no delimiter at all", "just text", {}, Error::of(Kind::NoFirstBoundary)},
        {"delimiter not at line start", "x--b1\r\n\r\none\r\n", {}, Error::of(Kind::NoFirstBoundary)},
        {"no close delimiter", "--b1\r\n\r\none\r\n--b1\r\n\r\ntwo\r\n", {}, Error::of(Kind::Unterminated)},
        {"delimiter without CRLF at end", "--b1\r\n\r\none\r\n--b1", {}, Error::of(Kind::Unterminated)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read(kMixed, c.body);
        if (c.error) {
            // ASSERT leaves the whole test on a failure, so later cases do not run; the trace
            // above names the one that stopped it.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().debug();
        std::vector<std::string> got;
        // Copies the views into strings so that the whole list, count and order included, is
        // compared in one step.
        for (const auto& p : r.value().parts) got.emplace_back(p.body);
        EXPECT_EQ(got, c.bodies);
    }
}

// Each body is built with the case's own boundary word, so a refusal comes from the parameter or
// the type and not from a missing delimiter. A parameter that is absent gives NoBoundary, while
// one that is present but empty or without a value gives BadBoundary. Of two boundary parameters
// the first is used.
TEST(MultipartRead, BoundaryParameter) {
    // 70 characters is the longest boundary accepted; the second case adds one more and is
    // refused.
    const std::string b70(70, 'a');
    const struct {
        std::string type;
        std::string boundary;  // the delimiter word used in the body
        std::optional<Error> error;
    } cases[] = {
        {"multipart/mixed;boundary=" + b70, b70, {}},
        {"multipart/mixed;boundary=" + b70 + "a", b70 + "a", Error::of(Kind::BadBoundary)},
        {"multipart/mixed;boundary=\"inner space\"", "inner space", {}},
        {"multipart/mixed;boundary=\"trailing \"", "trailing ", Error::of(Kind::BadBoundary)},
        {"multipart/mixed;boundary=\"a\\\"b\"", "a\"b", Error::of(Kind::BadBoundary)},  // '"' is no bchar
        {"multipart/mixed;boundary=\"'()+_,-./:=?\"", "'()+_,-./:=?", {}},
        {"multipart/mixed;boundary=\"\"", "", Error::of(Kind::BadBoundary)},
        {"multipart/mixed;boundary", "x", Error::of(Kind::BadBoundary)},
        {"multipart/mixed;charset=x", "x", Error::of(Kind::NoBoundary)},
        {"multipart/mixed;BOUNDARY=up;boundary=second", "up", {}},
        {"text/plain;boundary=b1", "b1", Error::of(Kind::NotMultipart)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // The same word opens and closes the single part, so for "inner space" the body is
        // "--inner space", an empty line, "x" and "--inner space--".
        const std::string body = fmt::format("--{0}\r\n\r\nx\r\n--{0}--", c.boundary);
        auto r = read(c.type, body);
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.error);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().debug();
            // The expected word is the unquoted one: the quotes of the parameter are not part of
            // the boundary.
            EXPECT_EQ(r.value().boundary, c.boundary);
            ASSERT_EQ(r.value().parts.size(), 1u);
            EXPECT_EQ(r.value().parts[0].body, "x");
        }
    }
}

// The quoted text a\bc holds an escape, and its value abc appears nowhere in it as one run of
// bytes. A view cannot express that, so the boundary has to carry its own string, and the
// delimiters are matched against the unescaped form.
TEST(MultipartRead, EscapedBoundaryIsOwned) {
    auto r = read("multipart/mixed;boundary=\"a\\bc\"", "--abc\r\n\r\nx\r\n--abc--");
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_TRUE(r.value().boundary.is_owned());
    EXPECT_EQ(r.value().boundary, "abc");
}

// Type and subtype are matched in any case, and a multipart subtype without a kind of its own is
// still read, as Other.
TEST(MultipartRead, KindFromSubtype) {
    const struct {
        const char* type;
        MultipartKind kind;
    } cases[] = {{"MULTIPART/Mixed;boundary=b1", MultipartKind::Mixed},
                 {"multipart/ALTERNATIVE;boundary=b1", MultipartKind::Alternative},
                 {"multipart/related;boundary=b1", MultipartKind::Other}};
    for (const auto& c : cases) {
        auto r = read(c.type, "--b1\r\n\r\nx\r\n--b1--");
        ASSERT_TRUE(r.has_value()) << c.type;
        EXPECT_EQ(r.value().kind, c.kind) << c.type;
    }
}

// Puts the given fields in front of the body "body". Each field must bring its own CRLF, because
// the CRLF added here is the empty line that ends the fields; without it the last field would run
// into the body.
std::string one_part(const std::string& fields) { return "--b1\r\n" + fields + "\r\nbody\r\n--b1--"; }

TEST(MultipartRead, PartFields) {
    // Covers a field name in lower case, blanks around a bracketed ID, an unknown field folded
    // over two lines, and a disposition with a parameter. The folded line " on" has no colon and
    // must be taken as part of X-Other, not as a field.
    const std::string body = one_part("content-type: application/sdp\r\nContent-ID:  <abc> \r\n"
                                      "X-Other: folded\r\n  on\r\nContent-Disposition: session ;handling=required\r\n");
    auto r = read(kMixed, body);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    const MultipartPart& p = r.value().parts.at(0);
    // All three are dereferenced below, so they are required together first.
    ASSERT_TRUE(p.content_type && p.content_id && p.disposition);
    EXPECT_TRUE(header::media_type_eq(*p.content_type, "application", "sdp"));
    EXPECT_EQ(*p.content_id, "abc");
    EXPECT_EQ(p.disposition->type, "session");
    // The value keeps the text as it stood after the colon, leading blank included, while type is
    // the trimmed word before the semicolon.
    EXPECT_EQ(p.disposition->value, " session ;handling=required");
    EXPECT_EQ(p.body, "body");

    // The angle brackets come off only as a pair: "<a>" gives "a", while "<" and "abc>" stay as
    // written and are not refused.
    const struct {
        const char* id;
        std::string_view stored;
    } ids[] = {{"<", "<"}, {"abc>", "abc>"}, {"plain", "plain"}, {"<a>", "a"}};
    for (const auto& c : ids) {
        // Kept in a named string, since the ID read from it is a view into this text.
        const std::string with_id = one_part(fmt::format("Content-ID: {}\r\n", c.id));
        auto ri = read(kMixed, with_id);
        ASSERT_TRUE(ri.has_value()) << c.id;
        // Compares the optional directly, so a missing ID fails here as well and needs no check of
        // its own.
        EXPECT_EQ(ri.value().parts.at(0).content_id, c.stored);
    }
}

// A known field is named in its usual spelling whatever case the input used, so a second
// "content-id" is reported as Content-ID. An ID that is empty once blanks and brackets are gone is
// malformed. A blank before the colon is refused here, although the message parser accepts one in
// its headers.
TEST(MultipartRead, RefusedPartHeaders) {
    const struct {
        std::string fields;
        Error error;
        std::string_view message;
    } cases[] = {
        {"Content-ID: <>\r\n", Error::bad_part_header("Content-ID"), "malformed part header: Content-ID"},
        {"Content-ID: \t \r\n", Error::bad_part_header("Content-ID"), "malformed part header: Content-ID"},
        {"Content-ID: a\r\ncontent-id: b\r\n", Error::duplicate_header("Content-ID"),
         "Content-ID appears twice in one part"},
        {"Content-Type: text/plain\r\nCONTENT-TYPE: text/html\r\n", Error::duplicate_header("Content-Type"),
         "Content-Type appears twice in one part"},
        {"Content-Disposition: a\r\nContent-Disposition: b\r\n", Error::duplicate_header("Content-Disposition"),
         "Content-Disposition appears twice in one part"},
        {"Content-Disposition: ;handling=optional\r\n", Error::bad_part_header("Content-Disposition"),
         "malformed part header: Content-Disposition"},
        {"Content-Disposition: two words\r\n", Error::bad_part_header("Content-Disposition"),
         "malformed part header: Content-Disposition"},
        {"Content-Type: sdp\r\n", Error::bad_part_header("Content-Type"), "malformed part header: Content-Type"},
        {"Content-Type : text/plain\r\n", Error::bad_part_header("a field name"),
         "malformed part header: a field name"},
        {": x\r\n", Error::bad_part_header("a field name"), "malformed part header: a field name"},
        {"no colon here\r\n", Error::bad_part_header("a field without a colon"),
         "malformed part header: a field without a colon"},
        // The first bad field decides.
        {"bad line\r\nContent-ID: <>\r\n", Error::bad_part_header("a field without a colon"),
         "malformed part header: a field without a colon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        // The body is a temporary gone after this line, which is fine as only the error is looked
        // at.
        auto r = read(kMixed, one_part(c.fields));
        ASSERT_FALSE(r.has_value());
        // The error value and its text are checked apart: the first is what callers compare, the
        // second what people read.
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// Fields the reader has no use for count towards the limit too: the sixteen X-F fields fill it on
// their own.
TEST(MultipartRead, FieldsPerPartLimit) {
    std::string fields;
    // The names run from X-F0 to X-F15, sixteen in all, and exactly sixteen must still pass.
    for (int i = 0; i < 16; ++i) fields += fmt::format("X-F{}: v\r\n", i);
    EXPECT_TRUE(read(kMixed, one_part(fields)).has_value());
    // The 17th field fails before its (bad) name is looked at.
    auto r = read(kMixed, one_part(fields + "bad name: v\r\n"));
    ASSERT_FALSE(r.has_value());
    // A reader that checked the name before the count would report a malformed field name here.
    EXPECT_EQ(r.error(), Error::too_many_headers(16));
    EXPECT_EQ(r.error().message(), "more than 16 fields in one part");
}

// An outer mixed body holding one alternative body of `inner` parts, and
// `extra` further outer parts.
std::string nested_body(int inner, int extra) {
    // The tree has 1 + inner + extra parts, because the outer part that carries the nested body
    // counts as well.
    std::string in;
    // Each piece ends in the CRLF that belongs to the next delimiter, so the pieces can simply be
    // joined. For two parts this gives "--in", an empty line, "p0", then the same with "p1".
    for (int i = 0; i < inner; ++i) in += fmt::format("--in\r\n\r\np{}\r\n", i);
    in += "--in--";
    // The CRLF after the inner text belongs to the next --out delimiter and is not part of the
    // nested body.
    std::string out = "--out\r\nContent-Type: multipart/alternative;boundary=in\r\n\r\n" + in + "\r\n";
    for (int i = 0; i < extra; ++i) out += "--out\r\n\r\nextra\r\n";
    return out + "--out--";
}

// The limit of 32 holds for the whole tree and not for one body: 1 + 31 parts fit, while 1 + 32
// and 1 + 31 + 1 are both 33 and are refused.
TEST(MultipartRead, PartsCountedOverTheTree) {
    const std::string type = "multipart/mixed;boundary=out";
    const std::string fits = nested_body(31, 0);
    auto ok = read(type, fits);
    ASSERT_TRUE(ok.has_value()) << ok.error().debug();
    // The nested body is present only if the part was read as a multipart itself, so this guards
    // the dereferences that follow.
    ASSERT_TRUE(ok.value().parts.at(0).nested);
    EXPECT_EQ(ok.value().parts[0].nested->parts.size(), 31u);
    EXPECT_EQ(ok.value().parts[0].nested->kind, MultipartKind::Alternative);
    // The first pair goes over the limit inside the nested body, the second in the outer body
    // after the nested one is done. The second would pass if the count from the nested body were
    // not carried back out.
    for (const auto& [inner, extra] : {std::pair{32, 0}, std::pair{31, 1}}) {
        auto r = read(type, nested_body(inner, extra));
        ASSERT_FALSE(r.has_value()) << inner << "+" << extra;
        EXPECT_EQ(r.error(), Error::too_many_parts(32));
        EXPECT_EQ(r.error().message(), "more than 32 parts");
    }
    // A failure inside a nested body is the failure of the whole read.
    std::string body = nested_body(1, 0);
    // Turns the inner close delimiter into a bare "--in". The outer body stays well formed, so the
    // error can only come from the inner one.
    body.replace(body.find("--in--"), 6, "--in");
    auto r = read(type, body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::of(Kind::Unterminated));
}

// Builds from the inside out: body n is delimited by l<n>, and its one part is declared multipart
// with the boundary l<n+1>. The innermost part therefore announces one level more than there are
// bodies: nest(1) is an l1 body whose part claims the boundary l2 but holds just "leaf".
std::string nest(int levels) {
    std::string body = "leaf";
    for (int level = levels; level >= 1; --level) {
        body = fmt::format("--l{0}\r\nContent-Type: multipart/mixed;boundary=l{1}\r\n\r\n{2}\r\n--l{0}--", level,
                           level + 1, body);
    }
    return body;
}

TEST(MultipartRead, NestingDepth) {
    // Four bodies deep: the innermost one holds a text part.
    const std::string four = [] {
        // Starts from a text part in the l4 body, unlike nest(), so the last level announces no
        // further multipart. The loop then wraps it in l3, l2 and l1.
        std::string b = "--l4\r\nContent-Type: text/plain\r\n\r\nleaf\r\n--l4--";
        for (int level = 3; level >= 1; --level) {
            b = fmt::format("--l{0}\r\nContent-Type: multipart/mixed;boundary=l{1}\r\n\r\n{2}\r\n--l{0}--", level,
                            level + 1, b);
        }
        return b;
    }();
    auto ok = read("multipart/mixed;boundary=l1", four);
    ASSERT_TRUE(ok.has_value()) << ok.error().debug();
    // The search has to go down through all four bodies to reach the text part.
    const MultipartPart* leaf = multipart::find_in_body(ok.value(), "text", "plain");
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->body, "leaf");

    auto deep = read("multipart/mixed;boundary=l1", nest(4));  // the fifth level is "leaf" typed multipart
    ASSERT_FALSE(deep.has_value());
    // "leaf" has no delimiter and would give NoFirstBoundary if it were read, so this also shows
    // that the depth is checked before the text.
    EXPECT_EQ(deep.error(), Error::too_deep(4));
    EXPECT_EQ(deep.error().message(), "multipart nested deeper than 4");

    // Depth is checked before the type.
    MultipartLimits limits;
    // The last argument is the depth, here one past the limit of 4. The type text/plain would
    // otherwise be refused as NotMultipart.
    auto r = multipart::parse(limits, media("text/plain"), "x", 5);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::too_deep(4));
}

TEST(MultipartRead, BodySizeLimit) {
    // The opening "--b1" with its two CRLFs is 8 bytes and the closing CRLF with "--b1--" is 8
    // more, which leaves 65519 bytes of content for a body of exactly the limit.
    std::string body = "--b1\r\n\r\n" + std::string(65535 - 8 - 8, 'x') + "\r\n--b1--";
    ASSERT_EQ(body.size(), 65535u);
    EXPECT_TRUE(read(kMixed, body).has_value());
    // Offset 8 is the first content byte, so the delimiters stay intact and the size, now 65536,
    // is the one thing wrong.
    body.insert(8, "x");
    auto r = read(kMixed, body);
    ASSERT_FALSE(r.has_value());
    // The error carries the limit, not the size that was met.
    EXPECT_EQ(r.error(), Error::too_large(65535));
    EXPECT_EQ(r.error().message(), "multipart body larger than 65535 bytes");
}

// A part without a Content-Type counts as message/rfc822 inside a digest and as text/plain
// elsewhere. The same body is read under both types, so the difference comes from the enclosing
// type alone.
TEST(MultipartFind, DefaultTypes) {
    const std::string body = "--b1\r\nX-Note: no type\r\n\r\nuntyped\r\n--b1--";
    auto digest = read("multipart/digest;boundary=b1", body);
    auto mixed = read(kMixed, body);
    ASSERT_TRUE(digest.has_value() && mixed.has_value());
    // The part carries the flag itself, so a search can apply the right default when it has the
    // part and not the body around it.
    EXPECT_TRUE(digest.value().parts.at(0).digest_default);
    EXPECT_NE(multipart::find_in_body(digest.value(), "message", "RFC822"), nullptr);
    EXPECT_EQ(multipart::find_in_body(digest.value(), "text", "plain"), nullptr);
    EXPECT_NE(multipart::find_in_body(mixed.value(), "Text", "plain"), nullptr);
    EXPECT_EQ(multipart::find_in_body(mixed.value(), "message", "rfc822"), nullptr);

    // The first hit wins, searching depth first through nested bodies.
    auto tree = read("multipart/mixed;boundary=o",
                     "--o\r\nContent-Type: multipart/related;boundary=i\r\n\r\n"
                     "--i\r\nContent-Type: application/rs-metadata+xml\r\n\r\ninner\r\n--i--\r\n"
                     "--o\r\nContent-Type: application/rs-metadata+xml\r\n\r\nouter\r\n--o--");
    ASSERT_TRUE(tree.has_value()) << tree.error().debug();
    const MultipartPart* hit = multipart::find_in_body(tree.value(), "application", "rs-metadata+xml");
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->body, "inner");
    // The search tests the given part before it goes into its nested body, so a multipart
    // container can be found by its own type.
    EXPECT_EQ(multipart::find_part("multipart", "related", tree.value().parts[0]), &tree.value().parts[0]);
}

// Pins the exact texts that the tests of refused bodies do not compare. NoBoundaryAvailable is
// built by hand here, as no write in this file ends in it.
TEST(MultipartError, WrittenForms) {
    const struct {
        Error error;
        std::string_view text;
    } cases[] = {
        {Error::of(Kind::NotMultipart), "not a multipart media type"},
        {Error::of(Kind::NoBoundary), "multipart media type without a boundary"},
        {Error::of(Kind::BadBoundary), "boundary is not one RFC 2046 allows"},
        {Error::of(Kind::NoFirstBoundary), "no delimiter opens the first part"},
        {Error::of(Kind::Unterminated), "multipart body has no close delimiter"},
        {Error::of(Kind::NoParts), "multipart body has no part"},
        {Error::illegal_value("subtype"), "illegal value: subtype"},
        {Error::of(Kind::NoBoundaryAvailable), "no boundary the parts do not contain"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// Writer.

const std::vector<MultipartPartSpec> kRecording = {
    {"application/sdp", "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\n", std::nullopt, std::nullopt},
    {"application/rs-metadata+xml", "<recording/>", std::string_view("recording-session"), std::string_view("meta@x")},
};

// Checks the exact bytes first and then the round trip, since a reader and a writer with the same
// mistake would still agree with each other.
TEST(MultipartWrite, ReadsBackIntoTheSameParts) {
    auto w = multipart::write("mixed", kRecording);
    ASSERT_TRUE(w.has_value()) << w.error().debug();
    const WrittenMultipart& out = w.value();
    EXPECT_EQ(out.content_type, "multipart/mixed;boundary=" + out.boundary);
    // No part contains the first candidate, so attempt 0 is the one used.
    EXPECT_EQ(out.boundary, multipart::boundary_candidate(multipart::boundary_seed(kRecording), 0));
    // The writer adds the angle brackets around the content ID and a CRLF after the close
    // delimiter. The first body ends in a CRLF of its own, so two stand before the next delimiter,
    // and the reader must take away just one.
    EXPECT_EQ(out.body, fmt::format("--{0}\r\nContent-Type: application/sdp\r\n\r\n{1}\r\n"
                                    "--{0}\r\nContent-Type: application/rs-metadata+xml\r\n"
                                    "Content-Disposition: recording-session\r\nContent-ID: <meta@x>\r\n\r\n"
                                    "<recording/>\r\n--{0}--\r\n",
                                    out.boundary, kRecording[0].body));

    auto back = multipart::parse_body(media(out.content_type), out.body);
    ASSERT_TRUE(back.has_value()) << back.error().debug();
    ASSERT_EQ(back.value().parts.size(), kRecording.size());
    for (std::size_t i = 0; i < kRecording.size(); ++i) {
        const MultipartPart& p = back.value().parts[i];
        EXPECT_EQ(p.content_type->value, kRecording[i].content_type);
        EXPECT_EQ(p.body, kRecording[i].body);
        // Compares optionals: the part written without an ID must come back without one, and the
        // brackets are gone again.
        EXPECT_EQ(p.content_id, kRecording[i].content_id);
        // Only the presence is compared, because the reader returns a parsed disposition and the
        // spec holds plain text. The type is checked after the loop.
        EXPECT_EQ(p.disposition.has_value(), kRecording[i].disposition.has_value());
    }
    EXPECT_EQ(back.value().parts[1].disposition->type, "recording-session");
}

TEST(MultipartWrite, BoundaryIsDerivedFromTheParts) {
    // SplitMix64's first output from state 0 (a published value) checks the finaliser.
    EXPECT_EQ(multipart::boundary_candidate(0, 1), "brenvo-e220a8397b1dcdaf");
    // The finaliser's shifts, xors and multiplications turn zero into zero, so this shows the
    // padding to 16 hex digits.
    EXPECT_EQ(multipart::boundary_candidate(0, 0), "brenvo-0000000000000000");

    const auto first = multipart::write("mixed", kRecording);
    ASSERT_TRUE(first.has_value());
    // Nothing random or time-based goes in: writing the same parts again gives the same bytes.
    EXPECT_EQ(first.value().body, multipart::write("mixed", kRecording).value().body);
    // One changed byte in any field changes the boundary; so does moving a
    // byte between fields (the separators count).
    std::vector<std::vector<MultipartPartSpec>> changed(5, kRecording);
    changed[0][0].body = "v=1\r\n";
    changed[1][1].content_type = "application/rs-metadata+xmm";
    // Changes just the case of the last letter: the seed is taken from the bytes, not from a
    // case-insensitive reading.
    changed[2][1].disposition = "recording-sessioN";
    changed[3][1].content_id = "meta@y";
    // An absent disposition must also give a seed unlike the one with the disposition set.
    changed[4][1].disposition = std::nullopt;
    for (const auto& parts : changed) {
        auto w = multipart::write("mixed", parts);
        ASSERT_TRUE(w.has_value());
        EXPECT_NE(w.value().boundary, first.value().boundary);
    }
    // Joined without separators, both specs would read "text/plainab"; the "b" merely moves from
    // the body to the content ID.
    const std::vector<MultipartPartSpec> ab = {{"text/plain", "ab", std::nullopt, std::nullopt}};
    const std::vector<MultipartPartSpec> a_b = {{"text/plain", "a", std::nullopt, std::string_view("b")}};
    EXPECT_NE(multipart::boundary_seed(ab), multipart::boundary_seed(a_b));
}

TEST(MultipartWrite, CandidateInAPartIsSkipped) {
    const std::uint64_t seed = 12345;
    const std::string c0 = multipart::boundary_candidate(seed, 0);
    const std::string c1 = multipart::boundary_candidate(seed, 1);
    // The candidate stands in the middle of a line, where the reader would take it as content. The
    // picker still skips it, so finding it anywhere in the part is enough.
    const std::string holds0 = "x" + c0 + "x";
    std::vector<MultipartPartSpec> parts = {{"text/plain", holds0, std::nullopt, std::nullopt}};
    EXPECT_EQ(multipart::pick_boundary(seed, parts), c1);
    // With attempts 0 and 1 both in the body, the pick must move on to attempt 2.
    const std::string holds01 = c0 + c1;
    parts[0].body = holds01;
    EXPECT_EQ(multipart::pick_boundary(seed, parts), multipart::boundary_candidate(seed, 2));
    std::string all;
    // Puts the candidates of attempts 0 to 15 into one body. The pick then gives up with no value,
    // so it makes a bounded number of attempts and never returns a boundary that a part contains.
    for (unsigned i = 0; i < 16; ++i) all += multipart::boundary_candidate(seed, i);
    parts[0].body = all;
    EXPECT_EQ(multipart::pick_boundary(seed, parts), std::nullopt);
}

TEST(MultipartWrite, RefusedInput) {
    // Puts a good part before the one under test, so a check that looked at the first part alone
    // would let these cases through.
    const auto spec = [](std::string_view type, std::optional<std::string_view> disp = std::nullopt,
                         std::optional<std::string_view> id = std::nullopt) {
        return std::vector<MultipartPartSpec>{{"text/plain", "ok", std::nullopt, std::nullopt}, {type, "b", disp, id}};
    };
    // A line break in a value would end its field early and start another, so CR and LF are
    // refused. Content IDs are given without brackets because the writer adds them.
    const struct {
        const char* name;
        std::string subtype;
        std::vector<MultipartPartSpec> parts;
        Error error;
    } cases[] = {
        {"no parts", "mixed", {}, Error::of(Kind::NoParts)},
        {"empty subtype", "", spec("text/plain"), Error::illegal_value("subtype")},
        {"slash in subtype", "mixed/x", spec("text/plain"), Error::illegal_value("subtype")},
        {"CR in content type", "mixed", spec("text/plain\r\nX: y"), Error::illegal_value("content type")},
        {"not a media type", "mixed", spec("plain"), Error::illegal_value("content type")},
        {"LF in disposition", "mixed", spec("text/plain", "render\n"), Error::illegal_value("disposition")},
        {"empty disposition type", "mixed", spec("text/plain", " ;handling=optional"),
         Error::illegal_value("disposition")},
        {"disposition type with a space", "mixed", spec("text/plain", "a b"), Error::illegal_value("disposition")},
        {"bracketed content ID", "mixed", spec("text/plain", std::nullopt, "<a@b>"), Error::illegal_value("content ID")},
        {"empty content ID", "mixed", spec("text/plain", std::nullopt, ""), Error::illegal_value("content ID")},
        {"space in content ID", "mixed", spec("text/plain", std::nullopt, "a b"), Error::illegal_value("content ID")},
        // Subtype errors come before part errors.
        {"order", "", spec("plain"), Error::illegal_value("subtype")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = multipart::write(c.subtype, c.parts);
        ASSERT_FALSE(w.has_value());
        EXPECT_EQ(w.error(), c.error);
    }
    // Subtypes beyond the known kinds can be written, including the marks - + . and _ within the
    // word.
    for (const char* ok : {"related", "rs-metadata+x.y_z"}) {
        EXPECT_TRUE(multipart::write(ok, spec("text/plain")).has_value()) << ok;
    }
}

// Absent optional values write no line at all, not an empty field. The three CRLFs in a row end
// the Content-Type field, form the empty line, and belong to the close delimiter, with the empty
// body between the last two.
TEST(MultipartWrite, MinimalPartHasOnlyContentType) {
    const std::vector<MultipartPartSpec> parts = {{"text/plain", "", std::nullopt, std::nullopt}};
    auto w = multipart::write("mixed", parts);
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w.value().body, fmt::format("--{0}\r\nContent-Type: text/plain\r\n\r\n\r\n--{0}--\r\n", w.value().boundary));
}

}  // namespace
}  // namespace brenvo::message
