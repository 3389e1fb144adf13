#pragma once
// Small lexical steps the header grammars share beyond the generic value
// readings: the blank class and a strict decimal reader.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brenvo::message::grammar {

// SP, HT, CR, LF: the blanks header grammars trim and split at.
constexpr bool is_wsp(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One or more decimal digits and nothing else (no trimming).
struct DigitsValue {
    std::uint32_t value = 0;
    bool fits = true;  // false above 4294967295; value is then meaningless (0)
    std::size_t digits = 0;
};
std::optional<DigitsValue> read_digits(std::string_view text) noexcept;

// Offset of the first '"' or '\\' at or after `i`, or the size.
std::size_t find_quote_or_backslash(std::string_view s, std::size_t i) noexcept;

}  // namespace brenvo::message::grammar
