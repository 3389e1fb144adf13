// The SIP parser on arbitrary bytes. Beyond not crashing: every span of an
// accepted message lies inside the input, the strict mode accepts nothing the
// lenient one refuses, a shared copy reads the same as the original,
// validation gives the same answer on both and agrees with the Via reading and
// with the typed getters it is built on.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/message/parser.h"
#include "core/message/typed.h"
#include "core/message/validate.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// What the typed getters say of a message, and that they agree with each other.
void check_getters(const brenvo::message::RawMessage& m) {
    using namespace brenvo::message;
    const auto uri = request_uri(m);
    check(request_uri_is_sips(m) == (uri && uri->scheme().kind == brenvo::uri::UriScheme::Kind::Sips));
    const auto transaction = transaction_method(m);
    const auto status = status_or_method(m);
    if (m.is_request()) {
        const auto direct = brenvo::uri::parse_view_bytes(brenvo::as_bytes(m.request_uri_text()));
        check(uri.has_value() == direct.has_value());
        if (!uri) check(std::get<brenvo::uri::UriError>(uri.error()) == direct.error());
        const auto method = request_method(m);
        check(method.has_value() && method_eq(*method, std::get<Method>(status)));
        check(transaction.has_value());
        if (method->tag == Method::Tag::Ack) {
            check(transaction->tag == Method::Tag::Invite);
        } else {
            check(method_eq(*transaction, *method));
        }
    } else {
        check(!uri && std::holds_alternative<NotARequest>(uri.error()));
        check(!request_method(m).has_value());
        check(std::get<StatusCode>(status) == m.response()->code);
        const auto number = cseq(m);
        check(transaction.has_value() == number.has_value());
        if (number) check(method_eq(*transaction, number->method));
    }
    if (const auto r = rseq(m)) check(*r >= 1);
    if (const auto c = contacts(m)) {
        if (std::holds_alternative<ContactStar>(*c)) check(count_headers(m, HeaderName::Tag::Contact) >= 1);
    }
    (void)event(m);
    (void)subscription_state(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo::message;
    const brenvo::ByteView bytes(data, size);
    std::vector<HeaderSpan> spans;
    const auto lenient = parse(bytes, spans);
    std::vector<HeaderSpan> strict_spans;
    const auto strict = parse_with_limits(bytes, strict_spans, true, kBuiltParseLimits);
    if (strict && !lenient) {
        // Only the larger value limit may let the strict parse through.
        check(lenient.error().kind == ParseError::Kind::HeaderValueTooLong);
    }
    if (!lenient) return 0;
    const RawMessage& m = *lenient;
    check(m.body_start() <= m.body_end() && m.body_end() <= size);
    for (const auto& s : m.headers()) {
        check(s.name_start < s.name_end && s.name_end <= s.value_start && s.value_start <= s.value_end &&
              s.value_end < m.body_start());
        check(header::classify_name(m.header_name_text(s)).has_value());
    }
    const RawMessage shared = to_shared(m);
    check(shared.headers().size() == m.headers().size() && shared.body() == m.body());
    check(shared.debug() == m.debug());
    HeaderElements vias(m, HeaderName::Tag::Via);
    while (auto e = next_header_element(vias)) {
        std::string_view params = header::split_params(*e).params;
        while (header::next_param(params)) {
        }
    }
    check_getters(m);
    check_getters(shared);
    if (m.is_request()) {
        const auto valid = validate_request(m);
        if (valid) {
            // Validation reads the same fields through the getters.
            check(call_id(m) && cseq(m) && from(m) && to(m) && contacts(m) && request_uri(m));
            const auto present_or_fine = [](const auto& r) {
                return r.has_value() || r.error().kind == FieldError::Kind::Missing;
            };
            check(present_or_fine(max_forwards(m)) && present_or_fine(expires(m)) &&
                  present_or_fine(content_length(m)) && present_or_fine(content_type(m)) && present_or_fine(date(m)));
        }
        const auto again = validate_request(shared);
        check(valid.has_value() == again.has_value());
        if (!valid) check(valid.error() == again.error());
        const auto keys = request_method_and_branch(m);
        // A valid request has a readable top Via; only its branch may be absent.
        if (valid && !keys) check(keys.error() == FieldError::malformed("Via has no branch to match on"));
        if (keys) check(keys->method == m.method_text());
    } else {
        check(!request_method_and_branch(m).has_value());
    }
    return 0;
}
