#include "core/message/parser.h"

#include <bit>
#include <cstring>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "base/ascii.h"
#include "core/message/header_name.h"
#include "core/message/line_scan.h"

namespace brenvo::message {
namespace {

constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::uint32_t>::max();

constexpr bool is_sp_ht(std::uint8_t c) noexcept { return c == ' ' || c == '\t'; }
constexpr bool is_name_blank(std::uint8_t c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
constexpr bool is_lws(std::uint8_t c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Offset of `c` in [from, to), or `to`. memchr is vectorised by the C library.
std::uint32_t find_byte(const std::uint8_t* data, std::uint32_t from, std::uint32_t to, std::uint8_t c) noexcept {
    if (from >= to) return to;
    const void* hit = std::memchr(data + from, c, to - from);
    return hit ? static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(hit) - data) : to;
}

// Offset of the first byte in [from, to) that is not a token character, or
// `to`. Header names are mostly letters, digits and '-': where sixteen bytes
// can be read, those are passed over at once, and the rarer token marks and
// the end byte are then read one at a time.
std::uint32_t token_end(const std::uint8_t* data, std::uint32_t from, std::uint32_t to) noexcept {
    std::uint32_t i = from;
#if defined(__SSE2__) || defined(_M_X64)
    // The caller's line lies inside the bytes, so a block may run past its end
    // as long as it stays inside them: the line's own LF follows it.
    for (; to - i >= 15; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const auto in_range = [](__m128i v, char low, char count) {
            const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8(low));
            return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(static_cast<char>(count - 1))), d);
        };
        const __m128i plain = _mm_or_si128(_mm_or_si128(in_range(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 26),
                                                        in_range(x, '0', 10)),
                                           _mm_cmpeq_epi8(x, _mm_set1_epi8('-')));
        const auto other = static_cast<unsigned>(~_mm_movemask_epi8(plain)) & 0xFFFFU;
        if (other != 0) {
            i += static_cast<std::uint32_t>(std::countr_zero(other));
            break;
        }
    }
#endif
    while (i < to && header::is_token_char(static_cast<char>(data[i]))) ++i;
    return i;
}

// One physical line: [start, content_end) is its content, `next` the offset
// after its LF.
struct Line {
    std::uint32_t start;
    std::uint32_t content_end;
    std::uint32_t next;
    bool bare_lf;
    bool has_cr;  // a CR inside the content
};

// The line at `from`, or none when no LF follows. Inlined into the header loop:
// a call per line cost more than the search for its end.
[[gnu::always_inline]] inline std::optional<Line> read_line(const std::uint8_t* data, std::uint32_t from,
                                                          std::uint32_t n) noexcept {
    const std::uint32_t at = find_cr_or_lf(data, from, n);
    if (at == n) return std::nullopt;
    if (data[at] == '\n') return Line{from, at, at + 1, true, false};
    if (at + 1 < n && data[at + 1] == '\n') return Line{from, at, at + 2, false, false};
    // A CR that does not end the line: the content runs to the LF, if any.
    const std::uint32_t lf = find_byte(data, at + 1, n, '\n');
    if (lf == n) return std::nullopt;
    const bool cr = data[lf - 1] == '\r';
    return Line{from, cr ? lf - 1 : lf, lf + 1, !cr, true};
}

}  // namespace

bool is_content_length_name(std::string_view name) noexcept {
    if (name.size() == 1) return ascii::lower(name[0]) == 'l';
    if (name.size() != 14) return false;
    // Two overlapping eight-byte words, compared with the letters' case bit
    // set: a byte ORed with 0x20 equals a lower-case letter only when it is that
    // letter in either case, and the '-' is compared exactly.
    constexpr auto word = [](std::string_view text) {  // the first eight bytes, little-endian
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
        return v;
    };
    constexpr std::string_view kLower = "content-length";
    constexpr std::string_view kCase("\x20\x20\x20\x20\x20\x20\x20\x00\x20\x20\x20\x20\x20\x20", 14);
    std::uint64_t head;
    std::uint64_t tail;
    std::memcpy(&head, name.data(), 8);
    std::memcpy(&tail, name.data() + 6, 8);
    if constexpr (std::endian::native != std::endian::little) {
        return header::iequals(name, kLower);
    } else {
        return (head | word(kCase)) == word(kLower) && (tail | word(kCase.substr(6))) == word(kLower.substr(6));
    }
}

std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) noexcept {
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (!ascii::is_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > kMaxOffset) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::optional<MessageKind> parse_start_line(ByteView bytes, std::uint32_t start, std::uint32_t end) noexcept {
    if (start > end || end > bytes.size() || start == end) return std::nullopt;
    const std::string_view line = slice(bytes, start, end);
    const std::size_t len = line.size();

    if (len >= 4 && line.substr(0, 4) == "SIP/") {
        if (len < 11 || line.substr(0, 8) != "SIP/2.0 ") return std::nullopt;
        std::uint16_t code = 0;
        for (std::size_t i = 8; i < 11; ++i) {
            if (!ascii::is_digit(line[i])) return std::nullopt;
            code = static_cast<std::uint16_t>(code * 10 + (line[i] - '0'));
        }
        if (code < 100 || code > 699) return std::nullopt;
        if (len == 11) return ResponseStart{StatusCode{code}, end, end};
        if (line[11] != ' ') return std::nullopt;
        return ResponseStart{StatusCode{code}, start + 12, end};
    }

    const std::size_t first_sp = line.find(' ');
    if (first_sp == std::string_view::npos) return std::nullopt;
    constexpr std::string_view kVersion = " SIP/2.0";
    if (len < kVersion.size() || line.substr(len - kVersion.size()) != kVersion) return std::nullopt;
    const std::size_t last_sp = len - kVersion.size();
    if (last_sp <= first_sp) return std::nullopt;
    if (!parse_method(line.substr(0, first_sp))) return std::nullopt;
    const std::string_view uri = line.substr(first_sp + 1, last_sp - first_sp - 1);
    if (uri.empty() || uri.front() == '<' || uri.find(' ') != std::string_view::npos ||
        uri.find('\t') != std::string_view::npos) {
        return std::nullopt;
    }
    const auto at = [start](std::size_t off) { return static_cast<std::uint32_t>(start + off); };
    return RequestStart{start, at(first_sp), at(first_sp + 1), at(last_sp)};
}

Result<RawMessage, ParseError> parse_with_limits(ByteView bytes, std::vector<HeaderSpan>& spans,
                                                 bool strict_line_ends, const ParseLimits& limits) {
    if (bytes.empty()) return fail(ParseError::empty());
    // Offsets are 32-bit; nothing past 2^32 - 1 is ever read.
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes.size(), kMaxOffset));
    if (n > limits.max_message_bytes) return fail(ParseError::message_too_large(limits.max_message_bytes));
    spans.clear();
    const std::uint8_t* data = bytes.data();

    const auto start_line = read_line(data, 0, n);
    if (!start_line) return fail(ParseError::bad_start_line());
    if ((strict_line_ends && start_line->bare_lf) || start_line->has_cr) {
        return fail(ParseError::bad_start_line());
    }
    const auto kind = parse_start_line(bytes, 0, start_line->content_end);
    if (!kind) return fail(ParseError::bad_start_line());
    if (start_line->next >= n) return fail(ParseError::unterminated_headers());

    std::optional<std::uint32_t> content_length;
    // Copied out of the caller's record: stores into the span list could alias
    // it, and every line would load them again.
    const std::uint32_t max_value_bytes = limits.max_header_value_bytes;
    const std::size_t max_headers = limits.max_headers;
    std::uint32_t pos = start_line->next;
    for (;;) {
        if (pos >= n) return fail(ParseError::unterminated_headers());
        const auto line = read_line(data, pos, n);
        if (!line || (strict_line_ends && line->bare_lf)) return fail(ParseError::unterminated_headers());
        if (line->content_end == line->start) {
            pos = line->next;
            break;
        }
        if (line->has_cr) return fail(ParseError::bad_header_line(pos));

        // The name is the token before the first colon, blanks between them allowed.
        std::uint32_t name_end = token_end(data, line->start, line->content_end);
        std::uint32_t colon = name_end;
        while (colon < line->content_end && is_name_blank(data[colon])) ++colon;
        if (name_end == line->start || colon == line->content_end || data[colon] != ':') {
            return fail(ParseError::bad_header_line(pos));
        }
        const std::string_view name = slice(bytes, line->start, name_end);

        // Folded continuation lines belong to this header.
        std::uint32_t value_limit = line->content_end;
        std::uint32_t next = line->next;
        while (next < n && is_sp_ht(data[next])) {
            const auto cont = read_line(data, next, n);
            if (!cont || (strict_line_ends && cont->bare_lf)) return fail(ParseError::unterminated_headers());
            if (cont->has_cr) return fail(ParseError::bad_header_line(pos));
            value_limit = cont->content_end;
            next = cont->next;
        }

        std::uint32_t value_start = colon + 1;
        std::uint32_t value_end = value_limit;
        while (value_start < value_end && is_lws(data[value_start])) ++value_start;
        while (value_end > value_start && is_lws(data[value_end - 1])) --value_end;
        if (value_end - value_start > max_value_bytes) {
            return fail(ParseError::header_value_too_long(pos, max_value_bytes));
        }
        if (spans.size() >= max_headers) return fail(ParseError::too_many_headers(limits.max_headers));

        // Only names of one or fourteen bytes are looked at further.
        if ((name.size() == 14 || name.size() == 1) && is_content_length_name(name)) {
            const auto value = parse_decimal_u32(slice(bytes, value_start, value_end));
            if (!value) return fail(ParseError::bad_header_line(pos));
            if (content_length && *content_length != *value) {
                return fail(ParseError::conflicting_content_length(*content_length, *value));
            }
            content_length = value;
        }
        spans.push_back(HeaderSpan{line->start, name_end, value_start, value_end});
        pos = next;
    }

    const std::uint32_t body_start = pos;
    std::uint32_t body_end = n;
    if (content_length) {
        const std::uint32_t available = n - body_start;
        if (available < *content_length) return fail(ParseError::body_truncated(*content_length, available));
        body_end = body_start + *content_length;
    }
    return RawMessage(bytes, std::span<const HeaderSpan>(spans), body_start, body_end, *kind);
}

Result<RawMessage, ParseError> parse(ByteView bytes, std::vector<HeaderSpan>& spans) {
    return parse_with_limits(bytes, spans, false, kDefaultParseLimits);
}

}  // namespace brenvo::message
