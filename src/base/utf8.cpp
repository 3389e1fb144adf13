#include "base/utf8.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace brenvo::utf8 {
namespace {

struct Scan {
    bool valid;
    std::size_t length;  // of the valid sequence, or of the maximal ill-formed subpart
};

// Reads one sequence at `i` following the well-formed byte sequences table of
// the Unicode standard: the second byte's range depends on the lead byte, which
// is what excludes overlongs, surrogates and values above U+10FFFF.
Scan scan(const std::uint8_t* p, std::size_t n, std::size_t i) noexcept {
    const std::uint8_t lead = p[i];
    if (lead < 0x80) return {true, 1};
    std::size_t need = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead == 0xE0) {
        need = 2;
        lo = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        need = 2;
    } else if (lead == 0xED) {
        need = 2;
        hi = 0x9F;
    } else if (lead == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        need = 3;
    } else if (lead == 0xF4) {
        need = 3;
        hi = 0x8F;
    } else {
        return {false, 1};  // 80..C1, F5..FF never start a sequence
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= n) return {false, k};
        const std::uint8_t b = p[i + k];
        if (b < lo || b > hi) return {false, k};
        lo = 0x80;
        hi = 0xBF;
    }
    return {true, k};
}

// Offset of the first byte >= 0x80 at or after `i`, or `n`: sixteen bytes at a
// time where SSE2 is there, else eight (SIP text is mostly ASCII).
std::size_t skip_ascii(const std::uint8_t* p, std::size_t n, std::size_t i) noexcept {
#if defined(__SSE2__) || defined(_M_X64)
    for (; n - i >= 16; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const auto high = static_cast<unsigned>(_mm_movemask_epi8(x));
        if (high != 0) return i + static_cast<std::size_t>(std::countr_zero(high));
    }
#endif
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    for (; n - i >= 8; i += 8) {
        std::uint64_t x;
        std::memcpy(&x, p + i, sizeof x);
        if ((x & highs) != 0) break;  // the byte loop below finds which
    }
    while (i < n && p[i] < 0x80) ++i;
    return i;
}

}  // namespace

std::optional<std::size_t> first_invalid(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII runs are the common case in SIP text.
        i = skip_ascii(p, n, i);
        if (i == n) break;
        const Scan s = scan(p, n, i);
        if (!s.valid) return i;
        i += s.length;
    }
    return std::nullopt;
}

bool is_valid(std::string_view text) noexcept { return !first_invalid(text).has_value(); }

std::size_t white_space_at(std::string_view s, std::size_t i) noexcept {
    const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    const unsigned c0 = b(i);
    if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0d)) return 1;
    if (c0 == 0xc2 && (b(i + 1) == 0x85 || b(i + 1) == 0xa0)) return 2;
    if (c0 == 0xe1 && b(i + 1) == 0x9a && b(i + 2) == 0x80) return 3;  // U+1680
    if (c0 == 0xe2 && b(i + 1) == 0x80) {
        const unsigned c2 = b(i + 2);
        if ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf) return 3;
    }
    if (c0 == 0xe2 && b(i + 1) == 0x81 && b(i + 2) == 0x9f) return 3;  // U+205F
    if (c0 == 0xe3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;  // U+3000
    return 0;
}

std::string_view trim_white_space(std::string_view s) noexcept {
    std::size_t start = 0;
    while (start < s.size()) {
        const std::size_t n = white_space_at(s, start);
        if (n == 0) break;
        start += n;
    }
    s.remove_prefix(start);
    // Trailing: walk forward to find the last non-whitespace end (a continuation
    // byte never starts a match, so stepping one byte at a time is safe).
    std::size_t end = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = white_space_at(s, i);
        if (n == 0) {
            ++i;
            end = i;
        } else {
            i += n;
        }
    }
    return s.substr(0, end);
}

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) noexcept {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    if (i >= text.size()) return std::nullopt;
    const Scan s = scan(p, text.size(), i);
    if (!s.valid) return std::nullopt;
    char32_t c = p[i];
    if (s.length > 1) {
        c &= 0x7Fu >> s.length;
        for (std::size_t k = 1; k < s.length; ++k) c = (c << 6) | (p[i + k] & 0x3Fu);
    }
    i += s.length;
    return c;
}

std::string decode_lossy(ByteView bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // An ASCII run is copied in one go.
        const std::size_t ascii_end = skip_ascii(p, n, i);
        out.append(reinterpret_cast<const char*>(p + i), ascii_end - i);
        i = ascii_end;
        if (i == n) break;
        const Scan s = scan(p, n, i);
        if (s.valid) {
            out.append(reinterpret_cast<const char*>(p + i), s.length);
        } else {
            out.append(kReplacement);
        }
        i += s.length;
    }
    return out;
}

}  // namespace brenvo::utf8
