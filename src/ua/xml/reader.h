#pragma once
// The library's own small XML reader for event bodies from outside: a pull reader
// that cuts one token at a time out of the input, and a tree builder over it under
// limits the caller picks. Non-validating and closed: no DTD (so no external
// entity and no expansion), no CDATA, only the five predefined and checked
// character references. No namespace processing: names are compared by their
// local part (after the last colon). Tokens and the tree hold slices of the input;
// attributes are parsed only when asked for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace brenvo::xml {

struct XmlError {
    enum class Kind : std::uint8_t { Malformed, Refused, TooLarge, NotUtf8 };
    Kind kind = Kind::Malformed;
    std::string_view text = {};  // a fixed text; empty for NotUtf8

    static XmlError malformed(std::string_view what) { return {Kind::Malformed, what}; }
    static XmlError refused(std::string_view what) { return {Kind::Refused, what}; }
    static XmlError too_large(std::string_view what) { return {Kind::TooLarge, what}; }
    static XmlError not_utf8() { return {Kind::NotUtf8, {}}; }

    // "malformed XML: a comment", "refused: a character reference", "too large:
    // nesting", "not UTF-8".
    std::string message() const;
    // `Malformed("a comment")`, `NotUtf8`.
    std::string debug() const;
    friend bool operator==(const XmlError&, const XmlError&) = default;
};

std::string_view kind_name(XmlError::Kind kind) noexcept;

struct XmlToken {
    enum class Kind : std::uint8_t { Start, Empty, End, Text, EndOfInput };
    Kind kind = Kind::EndOfInput;
    std::string_view name;        // Start, Empty, End: as written, prefix included
    std::string_view attributes;  // Start, Empty: raw attribute text
    std::string_view text;        // Text: raw character data, references unresolved
};

struct XmlElement {
    std::string_view name;        // local name
    std::string_view attributes;  // raw attribute text of the tag
    std::string text;             // own character data, references resolved
    std::vector<XmlElement> children;
};

struct XmlLimits {
    std::uint64_t max_bytes = 0;
    std::uint64_t max_depth = 0;
    std::uint64_t max_tokens = 0;  // a document holds fewer tokens than this
    std::uint64_t max_text = 0;
};

inline constexpr std::size_t kMaxTextToken = 1024;
inline constexpr std::size_t kMaxSkippedInARow = 8192;
inline constexpr std::size_t kMaxValue = 1024;
inline constexpr std::size_t kMaxReferences = 1024;
inline constexpr std::size_t kMaxReferenceName = 15;
inline constexpr std::size_t kMaxAttributeValue = 1024;
inline constexpr std::size_t kMaxAttributesPerLookup = 24;

constexpr bool is_text_space(char c) noexcept { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
constexpr bool is_tag_space(char c) noexcept { return is_text_space(c) || c == '\f'; }

// The part of a name after its last colon.
std::string_view local_name(std::string_view name) noexcept;
// Tag whitespace dropped at both ends.
std::string_view trim(std::string_view text) noexcept;

// Cuts the next token out of `cursor` and advances it; comments, processing
// instructions and whitespace-only runs are skipped.
Result<XmlToken, XmlError> next_token(std::string_view& cursor);

Result<XmlElement, XmlError> parse_document(std::string_view document, const XmlLimits& limits);

// References resolved, into a new buffer.
Result<std::string, XmlError> unescape(std::string_view raw);
// Appends the resolved `raw` to `out`; on failure `out` may hold part of it.
Result<void, XmlError> unescape_into(std::string_view raw, std::string& out);

// The resolved value of the first attribute whose local name matches `name`
// (ASCII letters folded); none when there is no such attribute.
Result<std::optional<std::string>, XmlError> find_attribute(std::string_view attributes, std::string_view name);
// As find_attribute, the value required to be UTF-8.
Result<std::optional<std::string>, XmlError> attribute(std::string_view attributes, std::string_view name);

// The first child whose local name is `name` (case matters).
const XmlElement* child(const std::vector<XmlElement>& children, std::string_view name) noexcept;
// That child's text trimmed of tag whitespace, as UTF-8 text.
Result<std::optional<std::string>, XmlError> child_text(const std::vector<XmlElement>& children,
                                                        std::string_view name);
// The element's own text trimmed, required to be UTF-8.
Result<std::string, XmlError> trimmed_text(const XmlElement& element);

}  // namespace brenvo::xml
