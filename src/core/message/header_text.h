#pragma once
// Generic readings of header values: comma-separated elements, `;` parameters,
// unquoting, unfolding and percent-decoding. Everything borrows its input
// unless the text has to change.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace brenvo::message {

// A text or byte string that either points into its input or owns a copy.
class BorrowedOrOwned {
public:
    BorrowedOrOwned() = default;
    explicit BorrowedOrOwned(std::string_view borrowed) : v_(borrowed) {}
    explicit BorrowedOrOwned(std::string owned) : v_(std::move(owned)) {}

    std::string_view view() const noexcept {
        if (const auto* b = std::get_if<std::string_view>(&v_)) return *b;
        return std::get<std::string>(v_);
    }
    bool is_owned() const noexcept { return std::holds_alternative<std::string>(v_); }
    std::string into_string() const { return std::string(view()); }

    friend bool operator==(const BorrowedOrOwned& a, std::string_view b) noexcept { return a.view() == b; }

private:
    std::variant<std::string_view, std::string> v_;
};

namespace header {

// SP, HT, CR and LF trimmed at both ends. Inline: every reading trims.
constexpr std::string_view trim_lws(std::string_view text) noexcept {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    return text.substr(b, e - b);
}

// State of a walk over the comma-separated elements of one value.
struct ListCursor {
    std::string_view rest;
    bool exhausted = false;

    explicit ListCursor(std::string_view value) : rest(value) {}
};

// The next element, trimmed; empty elements are yielded too. Commas inside
// double quotes (with backslash escapes) or angle brackets do not split.
std::optional<std::string_view> next_list_element(ListCursor& cursor) noexcept;

struct SplitParams {
    std::string_view head;    // trimmed
    std::string_view params;  // after the first `;`, untrimmed; empty when none
};
SplitParams split_params(std::string_view value) noexcept;

struct Param {
    std::string_view name;
    std::optional<std::string_view> value;  // none without `=`; empty after a trailing `=`
};

// The next non-blank `;` piece of a parameter text, split at its first `=`.
// `params` is advanced past the piece.
std::optional<Param> next_param(std::string_view& params) noexcept;

struct ParamLookup {
    enum class Kind { Absent, NoValue, Value };
    Kind kind = Kind::Absent;
    BorrowedOrOwned value;  // unquoted, for Kind::Value
};

// The first parameter of that name (ASCII case-insensitively).
ParamLookup param_value(std::string_view params, std::string_view name);
bool has_param(std::string_view params, std::string_view name) noexcept;

// The text inside a quoted string with backslash pairs reduced, or the
// trimmed text when it is not quoted.
BorrowedOrOwned unquote(std::string_view text);
// Every CR or LF, with the run of SP/HT/CR/LF after it, becomes one SP.
BorrowedOrOwned unfold(std::string_view text);
// %XX (either case) becomes its byte; any other `%` stays.
BorrowedOrOwned percent_decode(std::string_view bytes);

}  // namespace header
}  // namespace brenvo::message
