// The XML reader from outside: the pull reader over the whole input, the tree
// under small limits, and attribute lookups on every tag. Failures must be one
// of the fixed texts, tokens slices of the input, and the tree within its limits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ua/xml/reader.h"

namespace {

// Names the failed line, so a finding says which comparison it broke.
void check(bool ok, int line = __builtin_LINE()) {
    if (!ok) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}

using namespace brenvo::xml;

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

std::size_t depth_of(const XmlElement& e) {
    std::size_t d = 0;
    for (const XmlElement& c : e.children) d = std::max(d, depth_of(c));
    check(e.text.size() <= 300);
    return d + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view cursor = input;
    for (int i = 0; i < 100000; ++i) {
        auto t = next_token(cursor);
        if (!t) {
            check(!t.error().message().empty());
            break;
        }
        if (t->kind == XmlToken::Kind::EndOfInput) {
            check(cursor.empty());
            break;
        }
        check(inside(t->name, input) && inside(t->attributes, input) && inside(t->text, input));
        if (t->kind == XmlToken::Kind::Text) check(!t->text.empty() && t->text.size() <= kMaxTextToken);
        if (t->kind == XmlToken::Kind::Start || t->kind == XmlToken::Kind::Empty) {
            check(!t->name.empty());
            for (std::string_view name : {"id", "lang", "entity", ""}) {
                auto a = find_attribute(t->attributes, name);
                if (a && *a) check(a.value()->size() <= 4 * kMaxAttributeValue);
            }
        }
    }
    const XmlLimits limits{4096, 6, 200, 300};
    auto tree = parse_document(input, limits);
    if (tree) {
        check(inside(tree->name, input));
        check(depth_of(*tree) <= limits.max_depth);
    } else if (tree.error().kind != XmlError::Kind::NotUtf8) {
        check(!tree.error().text.empty());
    }
    return 0;
}
