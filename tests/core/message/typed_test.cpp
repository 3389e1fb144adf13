/*
 * Feeds small hand-written messages to the typed header getters and checks the value or the exact
 * FieldError that comes back. A Message composes the text from a start line and header lines,
 * parses it and keeps the bytes alive while the getters read from them. The tests are tables of
 * cases, and they tell apart a missing header, a repeated one and one whose value does not parse.
 * The last two tests turn to the start line: the Request-URI, and the method taken from it or, for
 * a response, from CSeq.
 */
#include "core/message/typed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/message/parser.h"
#include "print.h"

namespace brenvo::message {

// googletest finds PrintTo by argument-dependent lookup, which does not look inside an unnamed
// namespace, so this has to stand before the one below. With it a failed comparison prints the
// diagnostic text instead of raw bytes.
[[maybe_unused]] static void PrintTo(const FieldError& e, std::ostream* os) { *os << diagnostic(e); }

namespace {

constexpr std::string_view kInvite = "INVITE sip:bob@example.com SIP/2.0";
constexpr std::string_view kOk = "SIP/2.0 200 OK";

// A parsed message with the given start line and header lines; owns its bytes.
struct Message {
    // The order of these three members matters, because members are initialised in the order of
    // declaration. Parsing reads text and fills spans while raw is being initialised, so both must
    // already exist; moving raw up would hand it members that are not yet constructed.
    std::string text;
    std::vector<HeaderSpan> spans;
    RawMessage raw;

    Message(std::string_view start, const std::vector<std::string>& lines, std::string_view body = {})
        : text(compose(start, lines) + std::string(body)), raw(parsed(text, spans)) {}
    // The parsed message refers to the bytes in this object's own text, so a copy would keep
    // pointing into the original. Declaring this also removes the implicit move, and each Message
    // therefore stays where it was built.
    Message(const Message&) = delete;

    // Each line gets its CRLF here and an empty line closes the header section, so cases list bare
    // lines. No Content-Length is added: a case that needs one must give it.
    static std::string compose(std::string_view start, const std::vector<std::string>& lines) {
        std::string t = std::string(start) + "\r\n";
        for (const auto& l : lines) t += l + "\r\n";
        return t + "\r\n";
    }
    static RawMessage parsed(const std::string& text, std::vector<HeaderSpan>& spans) {
        auto m = parse(as_bytes(text), spans);
        EXPECT_TRUE(m.has_value()) << text;
        return *m;
    }
};

FieldError expected_digits() { return FieldError::malformed("expected digits"); }

// Only SP and HT at the ends are removed; the blank inside "a b" stays and is no error. A header
// with nothing after the colon yields an empty value and not a missing field. Two lines count as
// repeated even when their values are equal and one uses the compact name i.
TEST(TypedTest, CallIdOneLineTrimmedUnexamined) {
    struct Case {
        std::vector<std::string> lines;
        Result<std::string_view, FieldError> want;
    };
    const Case cases[] = {
        {{"Call-ID: abc@host"}, std::string_view("abc@host")},
        {{"Call-ID: \t a b \t"}, std::string_view("a b")},
        {{"Call-ID:"}, std::string_view("")},
        {{"i: compact@host"}, std::string_view("compact@host")},
        {{"Call-ID: abc", "i: abc"}, fail(FieldError::repeated())},
        {{"To: <sip:a@b>"}, fail(FieldError::missing())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.front());
        const Message m(kInvite, c.lines);
        const auto got = call_id(m.raw);
        // Both sides must agree on success before either is read, as the branches below take the
        // value or the error without a further check.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.want);
        } else {
            EXPECT_EQ(got.error(), c.want.error());
        }
    }
}

TEST(TypedTest, DigitGettersKeepTheFitsFlag) {
    // A value has three possible outcomes. 4294967295 is read and fits; 4294967296, one more than
    // 32 bits can hold, is still read successfully but with fits cleared; "+7" or "7 0" is an
    // error, since only digits are allowed between the outer blanks.
    struct Case {
        std::string value;
        std::optional<std::uint32_t> value_if_fits;  // none: read, fits cleared
        std::optional<FieldError> error;
    };
    const Case cases[] = {
        {"70", 70u, {}},
        {"  70 ", 70u, {}},
        {"0", 0u, {}},
        {"4294967295", 4294967295u, {}},
        {"4294967296", std::nullopt, {}},
        {"99999999999999999999999", std::nullopt, {}},
        {"x", {}, expected_digits()},
        {"", {}, expected_digits()},
        {"+7", {}, expected_digits()},
        {"-1", {}, expected_digits()},
        {"7 0", {}, expected_digits()},
    };
    // Long enough for the value 70 to be a true Content-Length: the parser needs at least as many
    // body bytes as the header announces.
    const std::string kBody(80, 'x');
    using Getter = Result<header::DigitsValue, FieldError> (*)(const RawMessage&);
    // The three getters share one signature, so a plain function pointer lets the same table of
    // values run against each of them.
    const std::pair<std::string_view, Getter> getters[] = {
        {"Max-Forwards", max_forwards}, {"Content-Length", content_length}, {"Expires", expires}};
    for (const auto& [name, get] : getters) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name) + ": " + c.value);
            // The parser itself refuses a Content-Length that is not digits or overruns the body.
            const bool length = name == "Content-Length";
            // For Content-Length this leaves "70", "  70 " and "0". The others would already fail
            // in the parser, and the getter would never be reached.
            if (length && (c.error || !c.value_if_fits || *c.value_if_fits > kBody.size())) continue;
            const Message m(kInvite, {std::string(name) + ": " + c.value}, length ? kBody : "");
            const auto got = get(m.raw);
            if (c.error) {
                ASSERT_FALSE(got.has_value());
                EXPECT_EQ(got.error(), *c.error);
                continue;
            }
            ASSERT_TRUE(got.has_value()) << diagnostic(got.error());
            EXPECT_EQ(got->fits, c.value_if_fits.has_value());
            // Once fits is cleared the number is not compared, so callers have to look at the flag
            // before they use the value.
            if (c.value_if_fits) {
                EXPECT_EQ(got->value, *c.value_if_fits);
            }
        }
        const Message none(kInvite, {"Call-ID: a"});
        EXPECT_EQ(get(none.raw).error(), FieldError::missing()) << name;
        // The body gives a Content-Length of 1 enough bytes to be parsed, so it is the getter that
        // refuses the pair. Equal values do not help: a second line is an error whatever it says.
        const Message two(kInvite, {std::string(name) + ": 1", std::string(name) + ": 1"}, kBody);
        EXPECT_EQ(get(two.raw).error(), FieldError::repeated()) << name;
    }
    // The compact form l is Content-Length.
    const Message compact(kInvite, {"l: 0"});
    ASSERT_TRUE(content_length(compact.raw).has_value());
    EXPECT_EQ(content_length(compact.raw)->value, 0u);
}

// Unlike the digit getters above, this one returns a plain number and has no fits flag, so a value
// too large for 32 bits becomes an out-of-range error. Zero is refused in the same way, which
// leaves 1 to 4294967295.
TEST(TypedTest, RseqRange) {
    struct Case {
        std::string value;
        Result<std::uint32_t, FieldError> want;
    };
    const Case cases[] = {
        {"988", 988u},
        {"1", 1u},
        {"4294967295", 4294967295u},
        {"0", fail(FieldError::out_of_range())},
        {"4294967296", fail(FieldError::out_of_range())},
        {"x", fail(expected_digits())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const Message m(kOk, {"RSeq: " + c.value});
        const auto got = rseq(m.raw);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.want);
        } else {
            EXPECT_EQ(got.error(), c.want.error());
        }
    }
}

TEST(TypedTest, FromAndToCheckTheTag) {
    // A From without a tag is accepted, and the empty default in the tag column stands for that. A
    // tag that is present must be a token, so ";tag", ";tag=" and "a@b" fail with the same error.
    struct Case {
        std::vector<std::string> lines;
        std::optional<FieldError> error;
        std::string_view tag = {};
    };
    const FieldError token = FieldError::malformed("a tag is a token");
    const Case cases[] = {
        {{"From: <sip:alice@example.com>;tag=abc"}, {}, "abc"},
        {{"f: \"A\" <sip:alice@example.com>;tag=xyz"}, {}, "xyz"},
        {{"From: sip:alice@example.com"}, {}},
        {{"From: <sip:alice@example.com>;tag"}, token},
        {{"From: <sip:alice@example.com>;tag="}, token},
        {{"From: <sip:alice@example.com>;tag=a@b"}, token},
        {{"From: <sip:a@example.com>", "f: <sip:b@example.com>"}, FieldError::repeated()},
        {{"Call-ID: x"}, FieldError::missing()},
        {{"From: \"open <sip:alice@example.com>"}, FieldError::malformed("unterminated quoted string")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.front());
        const Message m(kInvite, c.lines);
        // To is the same rule with the names swapped.
        std::vector<std::string> as_to;
        for (const auto& l : c.lines) {
            const std::size_t colon = l.find(':');
            const std::string name = l.substr(0, colon);
            as_to.push_back((name == "From" ? "To" : name == "f" ? "t" : name) + l.substr(colon));
        }
        const Message t(kInvite, as_to);
        for (const auto& got : {from(m.raw), to(t.raw)}) {
            if (c.error) {
                ASSERT_FALSE(got.has_value());
                EXPECT_EQ(got.error(), *c.error);
                continue;
            }
            ASSERT_TRUE(got.has_value()) << diagnostic(got.error());
            ASSERT_NE(got->uri.sip(), nullptr);
            const auto tag = header::tag_param(*got);
            // Reading an absent tag as an empty view loses nothing here, because a tag that is
            // present but empty has already been refused by the getter.
            EXPECT_EQ(tag ? tag->view() : std::string_view(), c.tag);
        }
    }
}

// The number of elements of a walk, each read as a name-addr; -1 for Star.
int contact_count(const Result<Contacts, FieldError>& r) {
    // The result is dereferenced without a check, so callers must first make sure that it holds a
    // value.
    if (std::holds_alternative<ContactStar>(*r)) return -1;
    // Walking moves the position forward inside the object, so it is done on a copy and the
    // caller's result stays as it was.
    HeaderElements walk = std::get<HeaderElements>(*r);
    int n = 0;
    while (auto element = next_header_element(walk)) {
        EXPECT_TRUE(header::parse_name_addr(*element).has_value()) << *element;
        ++n;
    }
    return n;
}

TEST(TypedTest, ContactStarIsTheWholeFieldOrNothing) {
    // The star is refused next to another element in the same line or in another one, on either
    // side, and even next to a second star. Elements are counted across lines and under both
    // names, so a Contact line and an m line with one address each give 2. No Contact at all is an
    // empty walk of 0 and not a missing field.
    struct Case {
        std::vector<std::string> lines;
        int want;  // -1 Star, -2 the error, else elements walked
    };
    const Case cases[] = {
        {{"Contact: *"}, -1},
        {{"Contact:   * "}, -1},
        {{"m: *"}, -1},
        {{"Contact: *, <sip:a@b.example.com>"}, -2},
        {{"Contact: *", "Contact: <sip:a@b.example.com>"}, -2},
        {{"Contact: <sip:a@b.example.com>", "m: *"}, -2},
        {{"Contact: *", "Contact: *"}, -2},
        {{"Contact: <sip:a@b.example.com>, \"B\" <sip:b@b.example.com>"}, 2},
        {{"Contact: <sip:a@b.example.com>", "m: <sip:c@b.example.com>;expires=60"}, 2},
        {{"Call-ID: x"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.front());
        const Message m(kInvite, c.lines);
        const auto got = contacts(m.raw);
        if (c.want == -2) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), FieldError::malformed("Contact: * is the whole field or nothing"));
            continue;
        }
        ASSERT_TRUE(got.has_value()) << diagnostic(got.error());
        EXPECT_EQ(contact_count(got), c.want);
    }
}

TEST(TypedTest, SingleValuedGrammarsReportTheirErrorsUnchanged) {
    const Message good(kOk, {"CSeq: 7 REGISTER", "Content-Type: application/sdp;x=1", "Event: dialog;id=4",
                             "Subscription-State: active;expires=60", "Date: Sat, 13 Nov 2010 23:29:00 GMT"});
    ASSERT_TRUE(cseq(good.raw).has_value());
    EXPECT_EQ(cseq(good.raw)->number, 7u);
    EXPECT_EQ(cseq(good.raw)->method.tag, Method::Tag::Register);
    ASSERT_TRUE(content_type(good.raw).has_value());
    EXPECT_TRUE(header::media_type_eq(*content_type(good.raw), "application", "sdp"));
    ASSERT_TRUE(event(good.raw).has_value());
    EXPECT_EQ(event(good.raw)->type, "dialog");
    ASSERT_TRUE(subscription_state(good.raw).has_value());
    EXPECT_EQ(subscription_state(good.raw)->state, header::SubscriptionState::State::Active);
    ASSERT_TRUE(date(good.raw).has_value());
    EXPECT_EQ(date(good.raw)->year, 2010);

    // Each grammar's own failure comes back as it is; a second line is never read.
    const std::pair<std::string, std::string> broken[] = {
        {"CSeq", "INVITE"}, {"Content-Type", "sdp"}, {"Event", ""}, {"Subscription-State", ""}, {"Date", "08:49:37:00"}};
    for (const auto& [name, value] : broken) {
        SCOPED_TRACE(name);
        const Message bad(kOk, {name + ": " + value});
        // Both lines are broken, yet the expected error is repeated and not malformed, so the
        // lines are counted before the grammar sees a value.
        const Message twice(kOk, {name + ": " + value, name + ": " + value});
        // The getters return different value types, so their outcomes are reduced to an optional
        // error, with none meaning success. That gives the loop a single type to compare for the
        // five headers.
        const auto grammar_error = [&](const RawMessage& m) -> std::optional<FieldError> {
            if (name == "CSeq") return cseq(m) ? std::nullopt : std::optional(cseq(m).error());
            if (name == "Content-Type") return content_type(m) ? std::nullopt : std::optional(content_type(m).error());
            if (name == "Event") return event(m) ? std::nullopt : std::optional(event(m).error());
            if (name == "Subscription-State") {
                return subscription_state(m) ? std::nullopt : std::optional(subscription_state(m).error());
            }
            return date(m) ? std::nullopt : std::optional(date(m).error());
        };
        // The same value is handed straight to the grammar's parser, without a message around it.
        // Comparing with this result shows that the getter passes the error on as it is and does
        // not replace it with one of its own.
        const auto direct = [&]() -> FieldError {
            if (name == "CSeq") return header::parse_cseq(value).error();
            if (name == "Content-Type") return header::parse_media_type(value).error();
            if (name == "Event") return header::parse_event(value).error();
            if (name == "Subscription-State") return header::parse_subscription_state(value).error();
            return header::parse_date(value).error();
        }();
        ASSERT_EQ(direct.kind, FieldError::Kind::Malformed);
        EXPECT_EQ(grammar_error(bad.raw), direct);
        EXPECT_EQ(grammar_error(twice.raw), FieldError::repeated());
        const Message none(kOk, {"Call-ID: x"});
        EXPECT_EQ(grammar_error(none.raw), FieldError::missing());
    }
}

TEST(TypedTest, RequestUri) {
    // The error is either a UriError from reading the URI or NotARequest for a response, which has
    // no Request-URI. The scheme is matched without regard to case, so "SIPS:" counts as sips, and
    // a scheme like urn is accepted as Other.
    struct Case {
        std::string_view start;
        std::optional<RequestUriError> error;
        uri::UriScheme::Kind scheme = uri::UriScheme::Kind::Sip;
        bool sips = false;
    };
    const Case cases[] = {
        {kInvite, {}},
        {"INVITE sips:a@b SIP/2.0", {}, uri::UriScheme::Kind::Sips, true},
        {"INVITE SIPS:a@b SIP/2.0", {}, uri::UriScheme::Kind::Sips, true},
        {"INVITE tel:+1 SIP/2.0", {}, uri::UriScheme::Kind::Tel},
        {"INVITE urn:service:sos SIP/2.0", {}, uri::UriScheme::Kind::Other},
        {"INVITE sip: SIP/2.0", RequestUriError{uri::UriError::NoHost}},
        {"INVITE x SIP/2.0", RequestUriError{uri::UriError::BadScheme}},
        {"INVITE sip:a\"b@c SIP/2.0", RequestUriError{uri::UriError::IllegalByte}},
        {"INVITE sip:\xC3@c SIP/2.0", RequestUriError{uri::UriError::NotUtf8}},
        {kOk, RequestUriError{NotARequest{}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start));
        const Message m(c.start, {"Call-ID: x"});
        const auto got = request_uri(m.raw);
        // Asked before the error branch on purpose: the answer must be a plain false for a
        // response and for a URI that cannot be read, not only for other schemes.
        EXPECT_EQ(request_uri_is_sips(m.raw), c.sips);
        if (c.error) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->scheme().kind, c.scheme);
        // A tel URI is not taken apart, so what follows "tel:" is kept as one piece. The two
        // pointer comparisons place it inside the message text, so the result must not outlive the
        // message it was read from.
        if (c.scheme == uri::UriScheme::Kind::Tel) {
            ASSERT_NE(got->opaque(), nullptr);
            EXPECT_EQ(got->opaque()->rest, "+1");
            // The view borrows the message bytes.
            EXPECT_GE(got->opaque()->rest.data(), m.text.data());
            EXPECT_LT(got->opaque()->rest.data(), m.text.data() + m.text.size());
        }
    }
}

TEST(TypedTest, MethodsOfStartLineAndCSeq) {
    // An ACK request belongs to the transaction of its INVITE, so Invite is expected for it. For a
    // request the start line decides and a differing CSeq is ignored, as in the INVITE with "1
    // BYE". A response has only CSeq to go by, and there an ACK stays Ack, without that mapping.
    struct Case {
        std::string_view start;
        std::vector<std::string> lines;
        std::optional<Method::Tag> transaction;  // none: the error below
        std::optional<FieldError> error;
        std::optional<Method::Tag> request;
    };
    const Case cases[] = {
        {"ACK sip:b@example.com SIP/2.0", {}, Method::Tag::Invite, {}, Method::Tag::Ack},
        {"BYE sip:b@example.com SIP/2.0", {}, Method::Tag::Bye, {}, Method::Tag::Bye},
        {"INVITE sip:b@example.com SIP/2.0", {"CSeq: 1 BYE"}, Method::Tag::Invite, {}, Method::Tag::Invite},
        {kOk, {"CSeq: 1 INVITE"}, Method::Tag::Invite, {}, {}},
        {kOk, {"CSeq: 1 ACK"}, Method::Tag::Ack, {}, {}},
        {kOk, {}, {}, FieldError::missing(), {}},
        {kOk, {"CSeq: 1 INVITE", "CSeq: 1 INVITE"}, {}, FieldError::repeated(), {}},
        {kOk, {"CSeq: x INVITE"}, {}, header::parse_cseq("x INVITE").error(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start) + (c.lines.empty() ? "" : " / " + c.lines.front()));
        const Message m(c.start, c.lines);
        const auto t = transaction_method(m.raw);
        if (c.transaction) {
            ASSERT_TRUE(t.has_value()) << diagnostic(t.error());
            EXPECT_EQ(t->tag, *c.transaction);
        } else {
            ASSERT_FALSE(t.has_value());
            EXPECT_EQ(t.error(), *c.error);
        }
        const auto r = request_method(m.raw);
        ASSERT_EQ(r.has_value(), c.request.has_value());
        if (r) {
            EXPECT_EQ(r->tag, *c.request);
        }
        const auto s = status_or_method(m.raw);
        // A method in this column also marks the message as a request, so it decides which
        // alternative status_or_method has to hold.
        if (c.request) {
            ASSERT_TRUE(std::holds_alternative<Method>(s));
            EXPECT_EQ(std::get<Method>(s).tag, *c.request);
        } else {
            ASSERT_TRUE(std::holds_alternative<StatusCode>(s));
            EXPECT_EQ(std::get<StatusCode>(s).value, 200);
        }
    }

    // Extension methods pass unchanged, case kept; an unreadable start-line
    // method (only a hand-made message can have one) is an empty extension.
    const Message ext("foo sip:b@example.com SIP/2.0", {});
    // "foo" is no known method and must come back in lower case, since method names are
    // case-sensitive.
    ASSERT_TRUE(transaction_method(ext.raw).has_value());
    EXPECT_EQ(transaction_method(ext.raw)->text(), "foo");
    const std::string bytes = "IN VITE sip:b SIP/2.0\r\n\r\n";
    // The offsets are set by hand: bytes 0 to 7 are "IN VITE", the space included, and 8 to 13 are
    // "sip:b". The text is 25 bytes long with its two CRLFs, so both ends are 25 and the body is
    // empty.
    const RawMessage odd(as_bytes(bytes), {}, 25, 25, RequestStart{0, 7, 8, 13});
    // The three ways to ask must agree on the fallback. Each returns a method without an error, so
    // a caller meets an empty extension that matches no known method.
    for (const Method& m : {*transaction_method(odd), *request_method(odd), std::get<Method>(status_or_method(odd))}) {
        EXPECT_EQ(m.tag, Method::Tag::Extension);
        EXPECT_EQ(m.text(), "");
    }
}

}  // namespace
}  // namespace brenvo::message
