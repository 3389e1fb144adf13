#pragma once
// The white-space rules shared by the SDP readers: fields and tokens are
// separated by runs of ASCII white space; "empty" and "trimmed" mean Unicode
// White_Space.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace brenvo::sdp {

constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Tokens separated by runs of ASCII white space, one at a time.
class Tokens {
public:
    explicit Tokens(std::string_view text) noexcept : rest_(text) {}
    std::optional<std::string_view> next() noexcept {
        std::size_t i = 0;
        while (i < rest_.size() && is_blank(rest_[i])) ++i;
        if (i == rest_.size()) {
            rest_ = {};
            return std::nullopt;
        }
        std::size_t j = i;
        while (j < rest_.size() && !is_blank(rest_[j])) ++j;
        const auto token = rest_.substr(i, j - i);
        rest_.remove_prefix(j);
        return token;
    }

private:
    std::string_view rest_;
};

inline std::vector<std::string_view> split_tokens(std::string_view text) {
    std::vector<std::string_view> out;
    Tokens tokens(text);
    while (const auto t = tokens.next()) out.push_back(*t);
    return out;
}

inline bool has_token(std::string_view text, std::string_view token) noexcept {
    Tokens tokens(text);
    while (const auto t = tokens.next()) {
        if (*t == token) return true;
    }
    return false;
}

// Unicode White_Space code points.
constexpr bool is_unicode_space(std::uint32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// `text` without Unicode white space at either end. A byte that does not
// start a well-formed UTF-8 sequence counts as text, not as space.
std::string_view trim_unicode_space(std::string_view text) noexcept;
// Whether `text` is Unicode white space only; stops at the first other character.
bool only_unicode_space(std::string_view text) noexcept;

}  // namespace brenvo::sdp
