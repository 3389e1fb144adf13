// The SIP parser on arbitrary bytes. Beyond not crashing: every span of an
// accepted message lies inside the input, the strict mode accepts nothing the
// lenient one refuses, a shared copy reads the same as the original, and
// validation gives the same answer on both and agrees with the Via reading.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/message/parser.h"
#include "core/message/validate.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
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
    if (m.is_request()) {
        const auto valid = validate_request(m);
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
