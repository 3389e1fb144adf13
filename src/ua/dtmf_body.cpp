/*
 * Reads an INFO body into a DtmfInfo, choosing the layout by media type. A relay body is read line
 * by line as name=value pairs, while a plain body is a single key with blanks allowed around it.
 * Both paths end in digit_of, which checks the key with normalize_digit, as send_digits does for
 * outgoing text.
 */
#include "ua/dtmf_body.h"

#include <fmt/format.h>

#include "base/ascii.h"

namespace brenvo::dtmf {
namespace {

constexpr std::string_view trim(std::string_view t) noexcept {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    while (!t.empty() && blank(t.back())) t.remove_suffix(1);
    return t;
}

DtmfInfo malformed() { return {DtmfInfo::Kind::Malformed, 0, std::nullopt}; }

DtmfInfo digit_of(char byte, std::optional<std::uint32_t> duration) {
    const auto [d, known] = normalize_digit(byte);
    if (!known) return malformed();
    return {DtmfInfo::Kind::Digit, d, duration};
}

// Digits only, no sign, at most kMaxDurationMs.
std::optional<std::uint32_t> read_duration(std::string_view v) {
    if (v.empty()) return std::nullopt;
    std::uint32_t n = 0;
    for (const char c : v) {
        if (!ascii::is_digit(c)) return std::nullopt;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps n from overflowing: it is at most 10000 before a step and
        // 100009 after it.
        if (n > kMaxDurationMs) return std::nullopt;
    }
    return n;
}

DtmfInfo read_relay(std::string_view body) {
    std::optional<char> signal;
    std::optional<std::uint32_t> duration;
    bool duration_seen = false;
    while (true) {
        const std::size_t lf = body.find('\n');
        // The trim also takes the CR of a CRLF ending. When no newline is left, lf is npos and the
        // line is the rest of the body.
        const std::string_view line = trim(body.substr(0, lf));
        body = lf == std::string_view::npos ? std::string_view() : body.substr(lf + 1);
        const std::size_t eq = line.find('=');
        // Lines that are empty or have no equals sign are skipped, and so are names other than the
        // two below.
        if (!line.empty() && eq != std::string_view::npos) {
            const std::string_view name = trim(line.substr(0, eq));
            const std::string_view value = trim(line.substr(eq + 1));
            if (ascii::iequals(name, "signal")) {
                // A repeated signal is malformed, and so is a value that is not exactly one
                // character. Whether it is a key is checked at the end.
                if (signal || value.size() != 1) return malformed();
                signal = value.front();
            } else if (ascii::iequals(name, "duration")) {
                if (duration_seen) return malformed();
                duration_seen = true;
                duration = read_duration(value);
                if (!duration) return malformed();
            }
        }
        if (lf == std::string_view::npos) break;
    }
    if (!signal) return malformed();
    return digit_of(*signal, duration);
}

}  // namespace

std::string DtmfInfo::debug() const {
    switch (kind) {
        case Kind::Digit:
            if (duration_ms) return fmt::format("DtmfInfo::Digit('{}', {} ms)", digit, *duration_ms);
            return fmt::format("DtmfInfo::Digit('{}')", digit);
        case Kind::Malformed: return "DtmfInfo::Malformed";
        case Kind::NotDtmf: return "DtmfInfo::NotDtmf";
    }
    return "DtmfInfo::?";
}

bool is_dtmf_media_type(const message::header::MediaType& type) noexcept {
    return message::header::media_type_eq(type, "application", "dtmf-relay") ||
           message::header::media_type_eq(type, "application", "dtmf");
}

std::pair<char, bool> normalize_digit(char byte) noexcept {
    const char upper = ascii::upper(byte);
    // The byte comes back even when it is no key, so callers test the flag: 'a' gives 'A' and
    // true, 'x' gives 'X' and false.
    return {upper, kDigits.find(upper) != std::string_view::npos};
}

DtmfInfo read_info_body(std::optional<std::string_view> content_type, std::string_view body) {
    if (!content_type) return {};
    const auto type = message::header::parse_media_type(*content_type);
    // The type is settled before the size, so a long body of another type is NotDtmf and not
    // Malformed.
    if (!type || !is_dtmf_media_type(*type)) return {};
    if (body.size() > kMaxInfoBody) return malformed();
    if (message::header::media_type_eq(*type, "application", "dtmf-relay")) return read_relay(body);
    const std::string_view key = trim(body);
    if (key.size() != 1) return malformed();
    return digit_of(key.front(), std::nullopt);
}

}  // namespace brenvo::dtmf
