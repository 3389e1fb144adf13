#pragma once
// What the event-document readers share about failures: their error kinds begin
// with the four kinds of the XML reader, in its order, so a reader failure passes
// through with its kind and text unchanged.

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ua/xml/reader.h"

namespace brenvo::xml {

template <typename E>
E document_error(const XmlError& e) {
    static_assert(static_cast<int>(E::Kind::Malformed) == static_cast<int>(XmlError::Kind::Malformed) &&
                  static_cast<int>(E::Kind::Refused) == static_cast<int>(XmlError::Kind::Refused) &&
                  static_cast<int>(E::Kind::TooLarge) == static_cast<int>(XmlError::Kind::TooLarge) &&
                  static_cast<int>(E::Kind::NotUtf8) == static_cast<int>(XmlError::Kind::NotUtf8));
    E out{};
    out.kind = static_cast<typename E::Kind>(e.kind);
    out.text = e.text;
    return out;
}

// "{malformed}: text", "refused: text", "too large: text", "not UTF-8" for the four
// shared kinds; `malformed` names the document ("malformed presence document").
inline std::string shared_kind_message(XmlError::Kind kind, std::string_view malformed, std::string_view text) {
    switch (kind) {
        case XmlError::Kind::Malformed: return fmt::format("{}: {}", malformed, text);
        case XmlError::Kind::Refused: return fmt::format("refused: {}", text);
        case XmlError::Kind::TooLarge: return fmt::format("too large: {}", text);
        case XmlError::Kind::NotUtf8: return "not UTF-8";
    }
    return {};
}

// `Malformed("a comment")`, `NotUtf8` for the four shared kinds.
inline std::string shared_kind_debug(XmlError::Kind kind, std::string_view text) {
    return XmlError{kind, text}.debug();
}

// Decimal digits after an optional "+", no larger than `max`; none otherwise.
template <typename T>
std::optional<T> parse_plus_decimal(std::string_view text, T max) noexcept {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const T d = static_cast<T>(c - '0');
        if (v > (max - d) / 10) return std::nullopt;
        v = static_cast<T>(v * 10 + d);
    }
    return v;
}

}  // namespace brenvo::xml
