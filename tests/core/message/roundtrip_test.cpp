// Parse, build, serialize and parse again: every message of the torture set that
// parses must come back with the same readings, typed ones included; a request
// the writer cannot carry is refused naming the first mandatory header missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/ascii.h"
#include "core/message/address.h"
#include "core/message/header_grammar.h"
#include "core/message/parser.h"
#include "core/message/response.h"
#include "core/message/serialize.h"
#include "print.h"

namespace brenvo::message {

namespace {

using Tag = HeaderName::Tag;

// Binary mode keeps CR LF and odd bytes as they are in the file. A file that cannot be opened
// gives an empty string.
std::string load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Turns a failure into a reading of its own, so a value that cannot be read must fail with the
// same diagnostic after rewriting.
std::string field_error(const FieldError& e) { return "error " + diagnostic(e); }

// Absent parts get a fixed text so that two readings can be compared: a Via without a port prints
// port 0, one without a branch prints "(none)".
std::string via_reading(std::string_view element) {
    const auto via = header::parse_via(element);
    if (!via) return field_error(via.error());
    const auto branch = header::via_branch(*via);
    return fmt::format("{}/{}/{} {}:{} branch={}", via->protocol, via->version, via->transport,
                       uri::host_text(via->host), via->port.value_or(0),
                       branch ? branch->into_string() : std::string("(none)"));
}

// The parameters are unfolded before printing, because the rewritten message has one space where
// the original may have a fold.
std::string name_addr_reading(std::string_view value) {
    const auto na = header::parse_name_addr(value);
    if (!na) return field_error(na.error());
    const auto tag = header::tag_param(*na);
    const auto display = header::display_name(*na);
    return fmt::format("<{}> display={} tag={} params={}", na->addr_spec, display.value_or("(none)"),
                       tag ? tag->into_string() : std::string("(none)"),
                       header::unfold(header::name_addr_params(*na)).view());
}

// What the rest of the stack reads of a message, one line per reading. Raw
// slices (parameter texts) are compared unfolded: folds go out as one SP.
std::vector<std::string> readings(const RawMessage& m) {
    std::vector<std::string> out;
    if (const auto* r = m.response()) {
        out.push_back(fmt::format("status {} reason '{}'", r->code.value, m.reason_text()));
    } else {
        out.push_back(fmt::format("request {} {}", m.method_text(), m.request_uri_text()));
        // The URI is parsed as well as printed; a URI that does not parse adds the name of its
        // error, and the remaining readings still follow.
        const auto uri = uri::parse_view(m.request_uri_text());
        out.push_back(uri ? "request-uri " + uri::to_text(*uri)
                          : "request-uri error " + std::string(uri::error_name(uri.error())));
    }
    // Every header by name, values unfolded, in their order within the name.
    std::map<std::string, std::vector<std::string>> by_name;
    // Content-Length is left out because the writer makes its own, which the source may lack or
    // state differently. Extension names are lowered, so "X-Z" and "x-z" share a key. The map
    // sorts by name, so the order between different headers is not compared, only the order within
    // one name.
    for (const auto& span : m.headers()) {
        const auto name = header::classify_name(m.header_name_text(span));
        if (!name || name->tag == Tag::ContentLength) continue;
        std::string key = name->is_extension() ? ascii::to_lower(name->extension) : std::string(name->text());
        by_name[key].push_back(header::unfold(m.header_value_text(span)).into_string());
    }
    for (const auto& [name, values] : by_name) {
        for (const auto& v : values) out.push_back(name + ": " + v);
    }
    // Goes element by element, so a line with two Vias gives two readings. These start with "via "
    // in lower case, unlike the raw "Via: " lines above, and the pick in the second test relies on
    // that to select both.
    HeaderElements vias(m, Tag::Via);
    while (auto e = next_header_element(vias)) out.push_back("via " + via_reading(*e));
    for (Tag tag : {Tag::From, Tag::To}) {
        if (const auto v = header_value(m, tag))
            out.push_back(std::string(header::canonical_text(tag)) + " " + name_addr_reading(*v));
    }
    HeaderElements contacts(m, Tag::Contact);
    while (auto e = next_header_element(contacts)) out.push_back("contact " + name_addr_reading(*e));
    if (const auto v = header_value(m, Tag::CSeq)) {
        const auto c = header::parse_cseq(*v);
        out.push_back(c ? fmt::format("cseq {} {}", c->number, c->method.text()) : "cseq " + field_error(c.error()));
    }
    if (const auto v = header_value(m, Tag::CallId)) out.push_back("call-id " + std::string(header::trim_lws(*v)));
    if (const auto v = header_value(m, Tag::MaxForwards)) {
        // Prints fits next to the value, so both have to survive the rewriting.
        const auto d = header::parse_digits(*v);
        out.push_back(d ? fmt::format("max-forwards {} {}", d->value, d->fits)
                        : "max-forwards " + field_error(d.error()));
    }
    if (const auto v = header_value(m, Tag::ContentType)) {
        const auto t = header::parse_media_type(*v);
        out.push_back(t ? fmt::format("content-type {}/{}", t->type, t->subtype)
                        : "content-type " + field_error(t.error()));
    }
    out.push_back(fmt::format("body {} bytes: {}", m.body_length(), m.body()));
    return out;
}

// Every header of the message as a text header, Content-Type as the content
// type; the writer adds Content-Length itself.
std::vector<builder::OutgoingHeader> copied_headers(const RawMessage& m,
                                                    std::optional<std::string_view>& content_type) {
    std::vector<builder::OutgoingHeader> headers;
    for (const auto& span : m.headers()) {
        const auto name = header::classify_name(m.header_name_text(span));
        // A name that cannot be classified fails the test here, whereas readings skips it
        // silently.
        EXPECT_TRUE(name.has_value());
        if (!name || name->tag == Tag::ContentLength) continue;
        // The first Content-Type is taken out of the list and handed back through the parameter; a
        // further one would stay among the text headers. The result is a view, so m has to outlive
        // its use.
        if (name->tag == Tag::ContentType && !content_type) {
            content_type = m.header_value_text(span);
            continue;
        }
        headers.push_back(builder::OutgoingHeader::text(*name, m.header_value_text(span)));
    }
    return headers;
}

// Writes a parsed message again from its parts and passes on the writer's error if it refuses.
// copied_headers has to run first, since it also fills content_type.
Result<RawMessage, BuildError> rebuild(const RawMessage& m) {
    std::optional<std::string_view> content_type;
    auto headers = copied_headers(m, content_type);
    const ByteView body = as_bytes(m.body());
    if (const auto* r = m.response()) {
        builder::OutgoingResponse out;
        out.status = r->code;
        // The reason is carried over as received, so a response with its own wording does not fall
        // back to a standard phrase.
        out.reason_phrase = m.reason_text();
        out.headers = std::move(headers);
        out.content_type = content_type;
        out.body = body;
        return builder::write_response(std::move(out));
    }
    builder::OutgoingRequest out;
    out.method = *m.method();
    out.request_uri = m.request_uri_text();
    out.headers = std::move(headers);
    out.content_type = content_type;
    out.body = body;
    return builder::write_request(std::move(out));
}

// The first of the request writer's mandatory headers the message lacks.
std::optional<std::string_view> first_missing(const RawMessage& m) {
    if (m.response()) return header_value(m, Tag::Via) ? std::nullopt : std::optional<std::string_view>("Via");
    // The order matters, because the writer is expected to name the first gap in this order. A
    // request lacking only From, To and Call-ID answers From. A response is checked for Via alone.
    for (Tag tag : {Tag::Via, Tag::MaxForwards, Tag::From, Tag::To, Tag::CallId, Tag::CSeq}) {
        if (!header_value(m, tag)) return header::canonical_text(tag);
    }
    return std::nullopt;
}

TEST(RoundTripTest, TortureMessagesReadTheSameAfterRewriting) {
    const std::filesystem::path dir = std::filesystem::path(BRENVO_TEST_DATA) / "sip-torture";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".dat") files.push_back(entry.path());
    }
    // Directory order is unspecified; sorting makes each run visit the files in the same order.
    std::sort(files.begin(), files.end());
    // Without a lower limit, an empty directory would let the loop pass having checked nothing.
    ASSERT_GE(files.size(), 30u);

    std::size_t rewritten = 0;
    std::size_t refused = 0;
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        const std::string text = load(path);
        std::vector<HeaderSpan> spans;
        const auto parsed = parse(as_bytes(text), spans);
        if (!parsed) continue;  // the parser's refusals are the torture test's business

        const auto built = rebuild(*parsed);
        // Whether a refusal is right is decided from the parsed message, not from the writer's
        // answer: with a gap the build must fail and name that header, without one it must
        // succeed.
        if (const auto missing = first_missing(*parsed)) {
            ASSERT_FALSE(built.has_value());
            EXPECT_EQ(built.error(), BuildError::missing_field(missing->data()));
            ++refused;
            continue;
        }
        ASSERT_TRUE(built.has_value()) << built.error().debug();
        EXPECT_TRUE(built->is_shared());
        EXPECT_EQ(readings(*built), readings(*parsed));

        // Written once, the bytes are a fixed point.
        const auto again = rebuild(*built);
        ASSERT_TRUE(again.has_value());
        // The first rewriting may change bytes, as folds become one space and Content-Length is
        // written anew. The second starts from that output and must reproduce it exactly.
        EXPECT_EQ(as_text(again->bytes()), as_text(built->bytes()));
        ++rewritten;
    }
    // These limits catch a run in which nearly every file was skipped or refused, which the loop
    // alone would let pass.
    EXPECT_GE(rewritten, 20u);
    EXPECT_GE(refused, 1u);  // insuf.dat lacks From, To and Call-ID
}

TEST(RoundTripTest, ResponsesCarryTheRequestsReadings) {
    // A response built from each torture request reads back with the request's
    // Via, From, To (tag aside), Call-ID and CSeq readings.
    const std::filesystem::path dir = std::filesystem::path(BRENVO_TEST_DATA) / "sip-torture";
    std::size_t answered = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".dat") continue;
        SCOPED_TRACE(entry.path().filename().string());
        const std::string text = load(entry.path());
        std::vector<HeaderSpan> spans;
        const auto parsed = parse(as_bytes(text), spans);
        if (!parsed || !parsed->is_request()) continue;
        // response_set_to_tag is not called here, so the To line is compared as the request had
        // it.
        auto response = builder::response_headers_from_request(*parsed, StatusCode{200});
        const auto written = builder::build_response(std::move(response));
        if (!written) {
            // A torture request may lack a header the response needs, and that is the one refusal
            // accepted here; any other kind of error fails the test.
            EXPECT_EQ(written.error().kind, BuildError::Kind::MissingField);
            continue;
        }
        // Keeps both the raw lines ("To: ") and the typed readings ("To ") of the copied headers.
        // The space or colon after the name keeps the two apart, so a line matches at most one
        // prefix and is not added twice. Record-Route is copied too but not compared.
        const auto pick = [](const RawMessage& m) {
            std::vector<std::string> out;
            for (const auto& line : readings(m)) {
                for (std::string_view p :
                     {"via ", "From ", "To ", "cseq ", "call-id ", "Via: ", "From: ", "To: ", "Call-ID: ", "CSeq: "}) {
                    if (line.starts_with(p)) out.push_back(line);
                }
            }
            return out;
        };
        std::vector<std::string> want = pick(*parsed);
        // Only the first From, To, Call-ID and CSeq line is copied.
        std::map<std::string, int> seen;
        // Counts the lines for each prefix and drops those after the first: with two To lines the
        // counts are 1 and 2, and the second goes. Via is not in the list because all Via lines
        // are copied. The typed From, To, call-id and cseq readings need no such step, as readings
        // adds at most one of each.
        std::erase_if(want, [&](const std::string& line) {
            for (std::string_view p : {"From: ", "To: ", "Call-ID: ", "CSeq: "}) {
                if (line.starts_with(p)) return ++seen[std::string(p)] > 1;
            }
            return false;
        });
        EXPECT_EQ(pick(*written), want);
        ++answered;
    }
    // Guards against a run where most requests were skipped and hardly a response was compared.
    EXPECT_GE(answered, 15u);
}

}  // namespace
}  // namespace brenvo::message
