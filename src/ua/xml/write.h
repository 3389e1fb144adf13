#pragma once
// Writing rules for the documents this end builds with fixed layouts: indented
// lines appended to one text buffer, values escaped, and refused when the reader
// (ua/xml/reader.h) could not read them back: empty attribute values, characters
// XML cannot carry, and values whose escaped form exceeds the reader's 1024-byte
// token and attribute limit.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace brenvo::xml_write {

// Why a value was refused: "an empty attribute", "a value too long to read back",
// "a control character", "a character XML excludes", "a value that is not UTF-8". The calling writer wraps it
// into its own error type.
struct IllegalValue {
    std::string_view text;
    friend bool operator==(const IllegalValue&, const IllegalValue&) = default;
};

using Attributes = std::vector<std::pair<std::string_view, std::string_view>>;

inline constexpr std::size_t kMaxValue = 1024;

void raw(std::string& out, std::string_view bytes);
Result<void, IllegalValue> escape(std::string& out, std::string_view value, bool attribute);
// Indent (two spaces per level) and start tag, no line feed.
Result<void, IllegalValue> start_tag(std::string& out, unsigned level, std::string_view name,
                                     const Attributes& attributes);
Result<void, IllegalValue> open(std::string& out, unsigned level, std::string_view name,
                                const Attributes& attributes);
Result<void, IllegalValue> element(std::string& out, unsigned level, std::string_view name,
                                   const Attributes& attributes, std::string_view text);
void close(std::string& out, unsigned level, std::string_view name);

}  // namespace brenvo::xml_write
