/*
 * Turns the start line and single header fields of a RawMessage into typed values, computed anew
 * on each call. The single-valued headers go through single_value, which yields the text of the
 * one line or a missing or repeated error; a parser from the header namespace then reads that
 * text, and its error is passed on unchanged. Contact takes its own path, because its elements are
 * walked rather than read as one value. The request URI and method come from the start line, while
 * transaction_method turns to CSeq when the message is a response.
 */
#include "core/message/typed.h"

namespace brenvo::message {
namespace {

using Tag = HeaderName::Tag;

// The value of the only line of that name. The second line's value is never read.
Result<std::string_view, FieldError> single_value(const RawMessage& m, Tag tag) noexcept {
    HeaderCursor cursor;
    const auto first = find_header(m, cursor, tag);
    if (!first) return fail(FieldError::missing());
    // The cursor already stands past the first line, so the same call now looks for a second one.
    // That lookup runs only if may_repeat says so: a false answer for a name that does repeat
    // would let the duplicate through unnoticed.
    if (m.may_repeat(tag) && find_header(m, cursor, tag)) return fail(FieldError::repeated());
    return first->value;
}

// T appears only in the result type, so callers must name it; Read is deduced.
template <typename T, typename Read>
Result<T, FieldError> read_single(const RawMessage& m, Tag tag, Read read) {
    const auto value = single_value(m, tag);
    if (!value) return fail(value.error());
    return read(*value);
}

Result<header::NameAddr, FieldError> party(const RawMessage& m, Tag tag) {
    return read_single<header::NameAddr>(m, tag, [](std::string_view v) -> Result<header::NameAddr, FieldError> {
        // The address is read in place and handed on whole: no copy of it is made.
        Result<header::NameAddr, FieldError> na{header::NameAddr{}};
        auto error = header::read_name_addr(v, *na);
        // The tag is tested only once the address has been read. On either error the whole result
        // is replaced, so a half-filled address never reaches the caller.
        if (!error) error = header::tag_error(*na);
        if (error) na = fail(*error);
        return na;
    });
}

// A missing tag is a success holding an empty optional, so callers test twice: first for an error,
// then for a tag. "<sip:a@b>" gives the empty optional, "<sip:a@b>;tag=x1" gives x1, and
// "<sip:a@b>;tag" is malformed.
Result<std::optional<BorrowedOrOwned>, FieldError> party_tag(const RawMessage& m, Tag tag) {
    const auto value = single_value(m, tag);
    if (!value) return fail(value.error());
    header::NameAddr na;
    if (auto error = header::read_name_addr(*value, na)) return fail(*error);
    // tag_error's test on the one lookup.
    auto lookup = header::param_value(header::name_addr_params(na), "tag");
    switch (lookup.kind) {
        case header::ParamLookup::Kind::Absent: return std::optional<BorrowedOrOwned>{};
        case header::ParamLookup::Kind::NoValue: break;
        case header::ParamLookup::Kind::Value:
            if (lookup.value.view().empty() || !header::is_token(lookup.value.view())) break;
            return std::optional<BorrowedOrOwned>{std::move(lookup.value)};
    }
    return fail(FieldError::malformed("a tag is a token"));
}

// An absent method becomes an extension method with empty text, which equals none of the known
// tags.
Method or_empty_extension(std::optional<Method> m) noexcept {
    return m ? *m : Method{Method::Tag::Extension, {}};
}

}  // namespace

Result<header::MediaType, FieldError> content_type(const RawMessage& message) {
    return read_single<header::MediaType>(message, Tag::ContentType, header::parse_media_type);
}

Result<header::CSeq, FieldError> cseq(const RawMessage& message) {
    return read_single<header::CSeq>(message, Tag::CSeq, header::parse_cseq);
}

Result<header::SipDate, FieldError> date(const RawMessage& message) {
    return read_single<header::SipDate>(message, Tag::Date, header::parse_date);
}

Result<header::Event, FieldError> event(const RawMessage& message) {
    return read_single<header::Event>(message, Tag::Event, header::parse_event);
}

Result<header::SubscriptionState, FieldError> subscription_state(const RawMessage& message) {
    return read_single<header::SubscriptionState>(message, Tag::SubscriptionState, header::parse_subscription_state);
}

Result<header::NameAddr, FieldError> from(const RawMessage& message) { return party(message, Tag::From); }
Result<header::NameAddr, FieldError> to(const RawMessage& message) { return party(message, Tag::To); }
Result<std::optional<BorrowedOrOwned>, FieldError> from_tag(const RawMessage& message) {
    return party_tag(message, Tag::From);
}
Result<std::optional<BorrowedOrOwned>, FieldError> to_tag(const RawMessage& message) {
    return party_tag(message, Tag::To);
}

Result<std::string_view, FieldError> call_id(const RawMessage& message) {
    const auto value = single_value(message, Tag::CallId);
    if (!value) return fail(value.error());
    // The text is only trimmed, not checked, so a blank Call-ID line succeeds with an empty view.
    // The view borrows the message's text.
    return header::trim_lws(*value);
}

Result<header::DigitsValue, FieldError> max_forwards(const RawMessage& message) {
    // Digits too large for the value are not an error here: the caller has to look at `fits`
    // before using `value`, as rseq does.
    return read_single<header::DigitsValue>(message, Tag::MaxForwards, header::parse_digits);
}

Result<header::DigitsValue, FieldError> content_length(const RawMessage& message) {
    return read_single<header::DigitsValue>(message, Tag::ContentLength, header::parse_digits);
}

Result<header::DigitsValue, FieldError> expires(const RawMessage& message) {
    return read_single<header::DigitsValue>(message, Tag::Expires, header::parse_digits);
}

Result<std::uint32_t, FieldError> rseq(const RawMessage& message) {
    const auto digits = read_single<header::DigitsValue>(message, Tag::RSeq, header::parse_digits);
    if (!digits) return fail(digits.error());
    // Zero is refused along with numbers that do not fit, so a returned RSeq is at least 1.
    if (!digits->fits || digits->value == 0) return fail(FieldError::out_of_range());
    return digits->value;
}

Result<Contacts, FieldError> contacts(const RawMessage& message) {
    // Only an element that trims to "*" is the star: lines without a '*' byte
    // spare the walk that looks for one.
    {
        HeaderCursor cursor;
        bool any_star = false;
        while (const auto line = find_header(message, cursor, Tag::Contact)) {
            if (line->value.find('*') != std::string_view::npos) {
                any_star = true;
                break;
            }
        }
        if (!any_star) return Contacts{HeaderElements(message, Tag::Contact)};
    }
    // Counting uses up this walk, so the success path below returns a fresh one that starts at the
    // first element.
    HeaderElements walk(message, Tag::Contact);
    std::size_t count = 0;
    bool star = false;
    while (auto element = next_header_element(walk)) {
        ++count;
        if (header::trim_lws(*element) == "*") star = true;
    }
    // "*, <sip:a@b>" counts 2 with a star and is refused, as is "*, *". A '*' inside an element,
    // as in "<sip:*@b>", sets no star and the elements are returned.
    if (star && count > 1) return fail(FieldError::malformed("Contact: * is the whole field or nothing"));
    if (star) return Contacts{ContactStar{}};
    return Contacts{HeaderElements(message, Tag::Contact)};
}

Result<uri::UriView, RequestUriError> request_uri(const RawMessage& message) {
    if (!message.is_request()) return fail(RequestUriError{NotARequest{}});
    auto view = uri::parse_view_bytes(as_bytes(message.request_uri_text()));
    if (!view) return fail(RequestUriError{view.error()});
    return std::move(*view);
}

// False also covers a response and a URI that does not parse, so it does not prove another scheme.
bool request_uri_is_sips(const RawMessage& message) {
    const auto view = request_uri(message);
    return view && view->scheme().kind == uri::UriScheme::Kind::Sips;
}

Result<Method, FieldError> transaction_method(const RawMessage& message) {
    if (message.is_request()) {
        Method m = or_empty_extension(message.method());
        // An ACK to a non-2xx final response belongs to the INVITE's transaction, so both must
        // give the same method. Other methods, CANCEL included, stay as they are.
        if (m.tag == Method::Tag::Ack) m = Method{Method::Tag::Invite, {}};
        return m;
    }
    const auto c = cseq(message);
    if (!c) return fail(c.error());
    return c->method;
}

std::optional<Method> request_method(const RawMessage& message) {
    if (!message.is_request()) return std::nullopt;
    return or_empty_extension(message.method());
}

std::variant<StatusCode, Method> status_or_method(const RawMessage& message) {
    // A null response() means a request, whose method is then read.
    if (const auto* r = message.response()) return r->code;
    return or_empty_extension(message.method());
}

}  // namespace brenvo::message
