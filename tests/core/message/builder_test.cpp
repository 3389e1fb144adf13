/*
 * Exercises the request, dialog request and response records, first field by field and then, for
 * requests, as written text. A record is created from a method or status, moved through setter
 * calls that hand it back changed, and then inspected. Requests also go through write(), where
 * request_from_spec merges the record with a RequestContext and write_request turns the result
 * into bytes. Malformed input passes through the setters and surfaces as an error from that last
 * stage, so the refusal cases compare error text where other tests compare the message.
 */
#include "core/message/builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "print.h"

namespace brenvo::builder {
namespace {

using Tag = HeaderName::Tag;

// Dereferenced during static initialization, before any test runs, so the literal has to stay a
// parsable address with a port.
const SocketAddress kDestination = *SocketAddress::parse("192.0.2.9:5060");

// To and From are left unset on purpose. The record cannot be written until both are given, which
// lets the refusal cases start from it directly.
RequestSpec options_spec() {
    auto uri = uri::parse_owned("sip:bob@example.com");
    EXPECT_TRUE(uri.has_value());
    return request_new(Method{Method::Tag::Options, {}}, std::move(*uri), 3, kDestination);
}

// Supplies the two fields that writing demands. The From value carries no tag, so the written line
// gets the one from the context, here f00d.
RequestSpec addressed(RequestSpec spec) {
    return request_with_from(request_with_to(std::move(spec), "<sip:bob@example.com>"), "\"Al\" <sip:al@example.com>");
}

// A span does not own its elements, so this array has to outlive any context built over it;
// namespace scope gives it that lifetime.
const ExtraHeader kCredentials[] = {{"Authorization", "Digest username=\"al\""}};

// Fixed values keep the written text predictable: the Via value, the tag for a From without one,
// and the Call-ID for a record without one. An absent supported differs from a given one: when
// absent, a Supported header added by the caller is kept.
RequestContext context(std::span<const ExtraHeader> own = {}, std::optional<std::string_view> supported = {}) {
    return RequestContext{"SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKabc;rport", "f00d", "generated-call-id", supported,
                          own};
}

// The request record written through the endpoint's assembly and the serializer: the
// bytes, or the error's debug form.
std::string write(const RequestSpec& spec, const RequestContext& ctx = context()) {
    auto out = request_from_spec(spec, ctx);
    // Errors of both stages come back through the same string as a success, so one comparison
    // covers either outcome.
    if (!out) return out.error().debug();
    const auto m = write_request(std::move(*out));
    if (!m) return m.error().debug();
    // Copied into a string because the bytes belong to m, which ends with this function.
    return std::string(as_text(m->bytes()));
}

TEST(BuilderTest, FreshSpecs) {
    const auto spec = options_spec();
    EXPECT_EQ(spec.method, "OPTIONS");
    EXPECT_EQ(spec.request_uri.text(), "sip:bob@example.com");
    EXPECT_EQ(spec.transport, 3u);
    EXPECT_EQ(spec.destination, kDestination);
    // These are tested for presence, not content: a field that was set to an empty value would
    // still count as set and fail here.
    EXPECT_FALSE(spec.to || spec.from || spec.call_id || spec.contact || spec.cseq || spec.content_type || spec.body);
    EXPECT_TRUE(spec.route_set.empty() && spec.extra_headers.empty());
    EXPECT_EQ(spec.max_forwards, 70u);

    // An Extension method takes its name from the second member, while the named tags leave that
    // empty and get their text from the tag. The default Uri also shows that creation does not
    // demand a filled one.
    const auto ext = request_new(Method{Method::Tag::Extension, "FROB"}, uri::Uri(), 0, kDestination);
    EXPECT_EQ(ext.method, "FROB");

    // A dialog request starts from the method alone, with no URI, transport or destination passed,
    // yet gets the same Max-Forwards default of 70.
    const auto dialog = dialog_request_new(Method{Method::Tag::Info, {}});
    EXPECT_EQ(dialog.method, "INFO");
    EXPECT_EQ(dialog.max_forwards, 70u);
    EXPECT_FALSE(dialog.contact || dialog.content_type || dialog.body);

    const ResponseSpec response(StatusCode{486});
    EXPECT_EQ(response.status.value, 486);
    EXPECT_FALSE(response.reason_phrase || response.to_tag || response.contact || response.body);
}

TEST(BuilderTest, SettersCopyAndReplace) {
    std::string to = "<sip:first@example.com>";
    auto spec = request_with_to(options_spec(), to);
    to = "changed";
    // A second call replaces the earlier value, unlike the add functions further down, which
    // append.
    spec = request_with_to(std::move(spec), "<sip:second@example.com>");
    EXPECT_EQ(spec.to, "<sip:second@example.com>");

    const SharedText id = shared_text("abc@host");
    spec = request_with_call_id(std::move(spec), id);
    EXPECT_EQ(id.use_count(), 2);  // the record holds a reference, not a copy
    spec = request_with_call_id(std::move(spec), shared_text("other"));
    EXPECT_EQ(id.use_count(), 1);  // the earlier one is released

    const SharedBytes body(as_bytes("v=0\r\n"));
    spec = request_with_body(std::move(spec), "application/sdp", body);
    // Sharing is checked rather than equal content, since a copied body would compare equal and
    // hide the copy.
    EXPECT_TRUE(spec.body->shares_with(body));

    // The inner call runs first, so p1 lands before p2. The order matters because it is the order
    // in which the routes are visited.
    spec = request_add_route(request_add_route(std::move(spec), "<sip:p1;lr>"), "<sip:p2;lr>");
    EXPECT_EQ(spec.route_set, (std::vector<std::string>{"<sip:p1;lr>", "<sip:p2;lr>"}));

    // Known names are stored by their canonical text, extensions as given.
    spec = request_add_header(std::move(spec), Tag::WwwAuthenticate, "Digest realm=\"r\"");
    spec = request_add_header(std::move(spec), HeaderName::extension_named("x-MiXed"), "1");
    spec = request_add_header(std::move(spec), Tag::CallId, "x");
    EXPECT_EQ(spec.extra_headers, (std::vector<ExtraHeader>{
                                      {"WWW-Authenticate", "Digest realm=\"r\""}, {"x-MiXed", "1"}, {"Call-ID", "x"}}));

    auto dialog = dialog_request_with_contact(dialog_request_new(Method{Method::Tag::Bye, {}}), "<sip:a@h>");
    // Dialog requests and responses have their own setter functions, so canonical naming and
    // storage are checked again for each record type.
    dialog = dialog_request_add_header(std::move(dialog), Tag::Subject, "bye");
    dialog = dialog_request_with_body(std::move(dialog), "text/plain", SharedBytes(as_bytes("x")));
    EXPECT_EQ(dialog.contact, "<sip:a@h>");
    EXPECT_EQ(dialog.extra_headers, (std::vector<ExtraHeader>{{"Subject", "bye"}}));
    EXPECT_EQ(dialog.content_type, "text/plain");

    auto response = response_with_reason(ResponseSpec(StatusCode{200}), "Fine");
    response = response_with_contact(std::move(response), "<sip:b@h>");
    response = response_add_header(std::move(response), Tag::Require, "timer");
    response = response_with_body(std::move(response), "application/sdp", SharedBytes(as_bytes("v=0\r\n")));
    EXPECT_EQ(response.reason_phrase, "Fine");
    EXPECT_EQ(response.contact, "<sip:b@h>");
    EXPECT_EQ(response.extra_headers, (std::vector<ExtraHeader>{{"Require", "timer"}}));
    EXPECT_EQ(response.body->text(), "v=0\r\n");
}

// Compares the whole message so that field order is fixed too: Route precedes Max-Forwards, and
// added headers follow Contact in the order they were added. It also pins what is filled in for a
// bare record: CSeq number 1, the context's tag and Call-ID, and Content-Length 0 without a body.
TEST(BuilderTest, WrittenRequest) {
    auto spec = addressed(options_spec());
    spec = request_with_contact(std::move(spec), "<sip:al@192.0.2.1>");
    spec = request_add_route(std::move(spec), "<sip:proxy.example.com;lr>");
    spec = request_add_header(std::move(spec), HeaderName::extension_named("x-Trace"), "7");
    spec = request_add_header(std::move(spec), Tag::Accept, "application/sdp");
    EXPECT_EQ(write(spec),
              "OPTIONS sip:bob@example.com SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKabc;rport\r\n"
              "Route: <sip:proxy.example.com;lr>\r\n"
              "Max-Forwards: 70\r\n"
              "From: \"Al\" <sip:al@example.com>;tag=f00d\r\n"
              "To: <sip:bob@example.com>\r\n"
              "Call-ID: generated-call-id\r\n"
              "CSeq: 1 OPTIONS\r\n"
              "Contact: <sip:al@192.0.2.1>\r\n"
              "x-Trace: 7\r\n"
              "Accept: application/sdp\r\n"
              "Content-Length: 0\r\n\r\n");
}

TEST(BuilderTest, EndpointMembersWin) {
    // A From with a tag keeps it; a given Call-ID and CSeq number are used;
    // the endpoint's Supported and credentials stand and the caller's copies go.
    auto spec = request_with_from(request_with_to(options_spec(), "<sip:bob@example.com>"), "<sip:al@h>;tag=mine");
    spec = request_with_call_id(std::move(spec), shared_text("given@h"));
    // Only the number is given; the method half of the CSeq line comes from the record, giving 42
    // OPTIONS.
    spec.cseq = 42;
    spec.max_forwards = 5;
    // Of the three added headers, the first two collide with what the context supplies and are
    // dropped. Subject has no counterpart there and is kept.
    spec = request_add_header(std::move(spec), Tag::Supported, "caller-tag");
    spec = request_add_header(std::move(spec), Tag::Authorization, "Digest stale");
    spec = request_add_header(std::move(spec), Tag::Subject, "kept");
    const auto text = write(spec, context(kCredentials, "replaces, timer"));
    // The line end directly after tag=mine matters: it proves that f00d was not appended as a
    // second tag.
    EXPECT_NE(text.find("From: <sip:al@h>;tag=mine\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Call-ID: given@h\r\n"), std::string::npos);
    EXPECT_NE(text.find("CSeq: 42 OPTIONS\r\n"), std::string::npos);
    EXPECT_NE(text.find("Max-Forwards: 5\r\n"), std::string::npos);
    // One search string spans three lines, so it also proves that they are adjacent, with the
    // endpoint's headers ahead of the caller's.
    EXPECT_NE(text.find("Supported: replaces, timer\r\nAuthorization: Digest username=\"al\"\r\nSubject: kept\r\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("caller-tag"), std::string::npos);
    EXPECT_EQ(text.find("stale"), std::string::npos);

    // Without an endpoint Supported the caller's stands.
    const auto own = write(spec, context(kCredentials));
    // The context still carries credentials here, so the caller's Supported is judged separately
    // from its Authorization.
    EXPECT_NE(own.find("Supported: caller-tag\r\n"), std::string::npos) << own;
}

// Apart from the first case, each record has a single defect, so the reported error can come from
// nothing else. The first lacks both addresses and shows that To is checked before From.
TEST(BuilderTest, RefusalsWhereTheSpecIsConsumed) {
    struct Case {
        const char* what;
        RequestSpec spec;
        std::string want;
    };
    // The space makes this unreadable as a method. It is assigned to the field afterwards, leaving
    // the rest of the record complete.
    auto no_method = addressed(options_spec());
    no_method.method = "BAD METHOD";
    const Case cases[] = {
        {"neither To nor From", options_spec(), "MissingField(\"To\")"},
        {"no From", request_with_to(options_spec(), "<sip:b@h>"), "MissingField(\"From\")"},
        {"no To", request_with_from(options_spec(), "<sip:a@h>"), "MissingField(\"To\")"},
        {"a method that does not read", no_method, "MissingField(\"method\")"},
        {"Content-Type by name", request_add_header(addressed(options_spec()), Tag::ContentType, "text/plain"),
         "OwnedField(\"Content-Type\")"},
        {"a name that is not a token",
         request_add_header(addressed(options_spec()), HeaderName::extension_named("X Y"), "1"),
         "IllegalValue(\"a header field name is a token\")"},
        {"CR LF in a value", request_with_to(addressed(options_spec()), "<sip:b@h>\r\nX: 1"),
         "IllegalValue(\"a header value cannot hold CR or LF\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(write(c.spec), c.want) << c.what;
}

TEST(BuilderTest, Bodies) {
    // An empty body with a content type: Content-Type stays, Content-Length 0.
    const auto empty = request_with_body(addressed(options_spec()), "application/sdp", SharedBytes());
    const auto text = write(empty);
    // Ending the search at the blank line ties the zero length to the end of the header block.
    EXPECT_NE(text.find("Content-Type: application/sdp\r\nContent-Length: 0\r\n\r\n"), std::string::npos) << text;

    // A body without content type is not sent.
    auto bare = addressed(options_spec());
    // The field is set directly because request_with_body takes a content type along with the
    // body.
    bare.body = SharedBytes(as_bytes("hello"));
    EXPECT_NE(write(bare).find("Content-Length: 0\r\n\r\n"), std::string::npos);

    const auto full = request_with_body(addressed(options_spec()), "text/plain", SharedBytes(as_bytes("hello")));
    const auto t = write(full);
    // The leading CR LF proves that Content-Type starts a line of its own, and the length 5
    // matches the bytes of hello.
    EXPECT_TRUE(t.ends_with("\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello")) << t;
}

}  // namespace
}  // namespace brenvo::builder
