#include "core/message/header_text.h"

#include <array>
#include <bit>
#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "base/ascii.h"
#include "core/message/header_name.h"

namespace brenvo::message::header {
namespace {

constexpr bool is_lws(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes that can change the state of find_outside or end its search.
constexpr std::array<bool, 256> make_special_table() {
    std::array<bool, 256> t{};
    for (char c : std::string_view("\"\\<>,;=")) t[static_cast<unsigned char>(c)] = true;
    return t;
}
constexpr std::array<bool, 256> kSpecial = make_special_table();

// Offset of the first `sep` outside quotes and angle brackets, or npos.
// `sep` is one of , ; = (the separators of header values). Only special bytes
// change the state; where SSE2 is there, sixteen-byte blocks are searched for
// them at once (header values are mostly ordinary bytes).
// With `first_eq`, also the offset of the first '=' outside before it (npos
// when none): a parameter's name and value split in the same pass.
std::size_t find_outside(std::string_view text, char sep, std::size_t* first_eq = nullptr) noexcept {
    bool quoted = false;
    bool angled = false;
    std::size_t escaped = std::string_view::npos;  // a byte a backslash made ordinary
    // Whether the special byte at `i` ends the search.
    const auto visit = [&](std::size_t i) {
        if (i == escaped) return false;
        const char c = text[i];
        if (quoted) {
            if (c == '\\') {
                escaped = i + 1;  // the escaped byte cannot close the string
            } else if (c == '"') {
                quoted = false;
            }
            return false;
        }
        if (c == '"') {
            quoted = true;
        } else if (angled) {
            if (c == '>') angled = false;
        } else if (c == '<') {
            angled = true;
        } else if (c == sep) {
            return true;
        } else if (c == '=' && first_eq != nullptr && *first_eq == std::string_view::npos) {
            *first_eq = i;
        }
        return false;
    };
    const std::size_t n = text.size();
    std::size_t i = 0;
#if defined(__SSE2__) || defined(_M_X64)
    // The bytes among the sixteen at `p` that visit can act on, one bit each: the
    // quote, escape and bracket bytes, `sep`, and '=' only when its offset is asked
    // for (the other separators change no state).
    const __m128i sep16 = _mm_set1_epi8(sep);
    const bool want_eq = first_eq != nullptr;
    const auto specials = [sep16, want_eq](const char* p) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const auto eq = [&x](char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
        const __m128i a = _mm_or_si128(eq('"'), eq('\\'));
        const __m128i b = _mm_or_si128(eq('<'), eq('>'));
        __m128i hits = _mm_or_si128(_mm_or_si128(a, b), _mm_cmpeq_epi8(x, sep16));
        if (want_eq) hits = _mm_or_si128(hits, eq('='));
        return static_cast<std::uint32_t>(_mm_movemask_epi8(hits));
    };
    for (; n - i >= 16; i += 16) {
        auto mask = specials(text.data() + i);
        while (mask != 0) {
            const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(mask));
            mask &= mask - 1;
            if (visit(at)) return at;
        }
    }
    if (i < n && n >= 16) {
        // The last block overlaps the one before it; the bytes already seen are
        // masked off.
        const std::size_t base = n - 16;
        auto mask = specials(text.data() + base);
        mask &= ~((std::uint32_t{1} << (i - base)) - 1);
        while (mask != 0) {
            const std::size_t at = base + static_cast<std::size_t>(std::countr_zero(mask));
            mask &= mask - 1;
            if (visit(at)) return at;
        }
        return std::string_view::npos;
    }
#endif
    for (; i < n; ++i) {
        if (kSpecial[static_cast<unsigned char>(text[i])] && visit(i)) return i;
    }
    return std::string_view::npos;
}

}  // namespace

std::optional<std::string_view> next_list_element(ListCursor& cursor) noexcept {
    if (cursor.exhausted) return std::nullopt;
    // Most values hold no comma at all: then none stands outside quotes or
    // brackets either, and a plain byte search settles it.
    const std::size_t comma =
        cursor.rest.find(',') == std::string_view::npos ? std::string_view::npos : find_outside(cursor.rest, ',');
    std::string_view element;
    if (comma == std::string_view::npos) {
        element = cursor.rest;
        cursor.rest = {};
        cursor.exhausted = true;
    } else {
        element = cursor.rest.substr(0, comma);
        cursor.rest = cursor.rest.substr(comma + 1);
    }
    return trim_lws(element);
}

SplitParams split_params(std::string_view value) noexcept {
    const std::size_t semi = find_outside(value, ';');
    if (semi == std::string_view::npos) return {trim_lws(value), {}};
    return {trim_lws(value.substr(0, semi)), value.substr(semi + 1)};
}

std::optional<Param> next_param(std::string_view& params) noexcept {
    while (!params.empty()) {
        // The piece is a prefix of `params`, so its first '=' outside quotes and
        // brackets is the one this scan passes before the ';'.
        std::size_t eq = std::string_view::npos;
        const std::size_t semi = find_outside(params, ';', &eq);
        std::string_view piece = params.substr(0, semi);
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        if (trim_lws(piece).empty()) continue;
        if (eq == std::string_view::npos) return Param{trim_lws(piece), std::nullopt};
        return Param{trim_lws(piece.substr(0, eq)), trim_lws(piece.substr(eq + 1))};
    }
    return std::nullopt;
}

// Byte kinds of a parameter text for param_value's plain walk: 1 ';', 2 '=',
// 3 a byte that opens or closes a quoted string or an angle bracket, or
// escapes; 0 any other.
constexpr std::array<std::uint8_t, 256> kParamByte = [] {
    std::array<std::uint8_t, 256> t{};
    t[';'] = 1;
    t['='] = 2;
    for (char c : std::string_view("\"\\<>")) t[static_cast<unsigned char>(c)] = 3;
    return t;
}();

namespace {

// Offset of the first byte at or after `i` that param_value's walk acts on (a
// nonzero kParamByte), or the size; sixteen bytes at a time where the text has
// that many, the last block overlapping the one before.
std::size_t next_param_byte(std::string_view s, std::size_t i) noexcept {
    const std::size_t n = s.size();
#if defined(__SSE2__) || defined(_M_X64)
    if (n >= 16) {
        const auto specials = [&s](std::size_t at) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
            const auto eq = [&x](char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
            const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_or_si128(eq(';'), eq('=')), _mm_or_si128(eq('"'), eq('\\'))),
                                              _mm_or_si128(eq('<'), eq('>')));
            return static_cast<std::uint32_t>(_mm_movemask_epi8(hits));
        };
        for (; n - i >= 16; i += 16) {
            if (const auto mask = specials(i); mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
        }
        if (i == n) return n;
        const std::size_t base = n - 16;
        const auto mask = specials(base) & ~((std::uint32_t{1} << (i - base)) - 1);
        return mask == 0 ? n : base + static_cast<std::size_t>(std::countr_zero(mask));
    }
#endif
    while (i < n && kParamByte[static_cast<unsigned char>(s[i])] == 0) ++i;
    return i;
}

}  // namespace

ParamLookup param_value(std::string_view params, std::string_view name) {
    // Pieces split at ';' and names at the first '=', in one pass over each
    // piece. The general walk starts every piece afresh, so this gives its
    // answer up to the first quote, escape or bracket byte; a piece holding
    // one is left to the general walk from that piece on.
    const std::size_t n = params.size();
    std::size_t start = 0;
    while (start < n) {
        std::size_t eq = std::string_view::npos;
        std::size_t i = start;
        for (;; ++i) {
            i = next_param_byte(params, i);
            if (i == n) break;
            const std::uint8_t kind = kParamByte[static_cast<unsigned char>(params[i])];
            if (kind == 1) break;
            if (kind == 3) {
                std::string_view rest = params.substr(start);
                while (auto p = next_param(rest)) {
                    if (!iequals(p->name, name)) continue;
                    if (!p->value) return {ParamLookup::Kind::NoValue, {}};
                    return {ParamLookup::Kind::Value, unquote(*p->value)};
                }
                return {};
            }
            if (eq == std::string_view::npos) eq = i;
        }
        const std::string_view piece = params.substr(start, i - start);
        start = i + 1;
        const std::size_t piece_eq = eq == std::string_view::npos ? eq : eq - (piece.data() - params.data());
        const std::string_view key = trim_lws(piece.substr(0, piece_eq));
        if (key.empty() && piece_eq == std::string_view::npos) continue;  // a blank piece
        if (!iequals(key, name)) continue;
        // Without a quote in it, unquoting leaves the trimmed value.
        if (piece_eq == std::string_view::npos) return {ParamLookup::Kind::NoValue, {}};
        return {ParamLookup::Kind::Value, BorrowedOrOwned(trim_lws(piece.substr(piece_eq + 1)))};
    }
    return {};
}

bool has_param(std::string_view params, std::string_view name) noexcept {
    while (auto p = next_param(params)) {
        if (iequals(p->name, name)) return true;
    }
    return false;
}

BorrowedOrOwned unquote(std::string_view text) {
    const std::string_view t = trim_lws(text);
    if (t.size() < 2 || t.front() != '"' || t.back() != '"') return BorrowedOrOwned(t);
    const std::string_view inner = t.substr(1, t.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return BorrowedOrOwned(inner);
    std::string out;
    out.reserve(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
        out.push_back(inner[i]);
    }
    return BorrowedOrOwned(std::move(out));
}

BorrowedOrOwned unfold(std::string_view text) {
    if (text.find('\n') == std::string_view::npos) return BorrowedOrOwned(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            ++i;
            while (i < text.size() && is_lws(text[i])) ++i;
            out.push_back(' ');
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return BorrowedOrOwned(std::move(out));
}

BorrowedOrOwned percent_decode(std::string_view bytes) {
    if (bytes.find('%') == std::string_view::npos) return BorrowedOrOwned(bytes);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '%' && i + 2 < bytes.size() && ascii::is_hex_digit(bytes[i + 1]) &&
            ascii::is_hex_digit(bytes[i + 2])) {
            out.push_back(static_cast<char>(ascii::hex_value(bytes[i + 1]) * 16 + ascii::hex_value(bytes[i + 2])));
            i += 2;
        } else {
            out.push_back(bytes[i]);
        }
    }
    return BorrowedOrOwned(std::move(out));
}

}  // namespace brenvo::message::header
