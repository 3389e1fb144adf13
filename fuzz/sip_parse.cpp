// The SIP parser on arbitrary bytes. Beyond not crashing: every span of an
// accepted message lies inside the input, the strict mode accepts nothing the
// lenient one refuses, and a shared copy reads the same as the original.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/message/parser.h"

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
    return 0;
}
