/*
 * Parses the message-summary body of RFC 3842 into a waiting flag, an optional account and a list
 * of message classes with their counts. parse checks size and encoding first, then cuts the body
 * line by line into views and copies only what the result keeps. trim_unicode and parse_counts do
 * the work within a line. The first error ends the parse, so a caller gets a whole summary or
 * none. voice_message then picks one class out of the result.
 */
#include "ua/message_summary.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"

namespace brenvo {

std::string MessageSummaryError::message() const {
    switch (kind) {
        case Kind::NotUtf8: return "not UTF-8";
        case Kind::TooLarge: return fmt::format("too large: {}", text);
        case Kind::Malformed: return fmt::format("malformed message summary: {}", text);
    }
    return {};
}

// The text is put between the quotes as it is, with no escaping.
std::string MessageSummaryError::debug() const {
    switch (kind) {
        case Kind::NotUtf8: return "NotUtf8";
        case Kind::TooLarge: return fmt::format("TooLarge(\"{}\")", text);
        case Kind::Malformed: return fmt::format("Malformed(\"{}\")", text);
    }
    return {};
}

namespace message_summary {

namespace {

// Decodes the code point at `i` of valid UTF-8 and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) noexcept {
    // The lead byte gives the length, the size tests keep the reads inside the view. Bytes C2 A0
    // give (2 << 6) | 0x20 = 0xA0 with length 2. A sequence cut short yields U+FFFD with length 1,
    // so a caller's loop still moves on.
    const auto b = static_cast<unsigned char>(s[i]);
    const auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b < 0x80) return {b, 1};
    if (b < 0xE0 && i + 1 < s.size()) return {(static_cast<char32_t>(b & 0x1F) << 6) | cont(1), 2};
    if (b < 0xF0 && i + 2 < s.size()) return {(static_cast<char32_t>(b & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
    if (i + 3 < s.size()) {
        return {(static_cast<char32_t>(b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
    }
    return {0xFFFD, 1};
}

// The code points with the Unicode White_Space property. The zero-width space U+200B is not among
// them and stays in the text.
bool is_unicode_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// Returns a view into the argument, empty if the text is all space; the caller's buffer must
// outlive it.
std::string_view trim_unicode(std::string_view text) noexcept {
    std::size_t b = 0;
    while (b < text.size()) {
        const auto [c, n] = decode_at(text, b);
        if (!is_unicode_space(c)) break;
        b += n;
    }
    std::size_t e = text.size();
    while (e > b) {
        // Steps back over continuation bytes to the lead byte, since decoding must start there.
        // For "a" followed by C2 A0, s goes from 2 to 1, the no-break space is recognised and e
        // becomes 1.
        std::size_t s = e - 1;
        while (s > b && is_continuation(text[s])) --s;
        const auto [c, n] = decode_at(text, s);
        if (!is_unicode_space(c)) break;
        e = s;
    }
    return text.substr(b, e - b);
}

// Reads "2/8" as {2, 8}, with space allowed around each number. The split is at the first slash,
// so "1/2/3" fails on the second one as a non-digit.
Result<std::pair<std::uint32_t, std::uint32_t>, MessageSummaryError> parse_counts(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return fail(MessageSummaryError::malformed("counts need a slash"));
    std::uint32_t values[2] = {0, 0};
    const std::string_view sides[2] = {text.substr(0, slash), text.substr(slash + 1)};
    for (int k = 0; k < 2; ++k) {
        const std::string_view side = trim_unicode(sides[k]);
        // The limit counts leading zeros too and is what keeps the sum below from overflowing.
        if (side.empty() || side.size() > 12) return fail(MessageSummaryError::malformed("not a message count"));
        std::uint64_t v = 0;
        for (char c : side) {
            if (!ascii::is_digit(c)) return fail(MessageSummaryError::malformed("not a message count"));
            v = v * 10 + static_cast<std::uint64_t>(c - '0');  // 12 digits fit in 64 bits
        }
        // Larger counts are capped, not refused: 4294967296 becomes 4294967295.
        values[k] = v >= 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
    }
    return std::pair{values[0], values[1]};
}

Result<MessageSummary, MessageSummaryError> parse(std::string_view body) {
    // Size comes first so that an oversized body is never scanned, and UTF-8 is checked before any
    // trimming because decode_at relies on it.
    if (body.size() > kMaxBody) return fail(MessageSummaryError::too_large("document"));
    if (!utf8::is_valid(body)) return fail(MessageSummaryError{MessageSummaryError::Kind::NotUtf8, {}});
    if (body.empty()) return fail(MessageSummaryError::malformed("empty body"));

    std::string_view rest = body;
    // Takes the next line off rest, ending at LF or CRLF. A last line without LF is returned whole
    // and leaves rest empty, which ends the loop below.
    const auto next_line = [&rest]() {
        const std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    };
    // Splits a field line into trimmed name and value.
    const auto field = [](std::string_view line)
        -> Result<std::pair<std::string_view, std::string_view>, MessageSummaryError> {
        if (line.size() > kMaxLine) return fail(MessageSummaryError::too_large("line"));
        // Only the first colon splits, so a URI in the value keeps its own colons.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return fail(MessageSummaryError::malformed("a line with no colon"));
        const std::string_view name = trim_unicode(line.substr(0, colon));
        if (name.empty()) return fail(MessageSummaryError::malformed("a line with no field name"));
        return std::pair{name, trim_unicode(line.substr(colon + 1))};
    };

    MessageSummary out;
    {
        // The status must be on the very first line; a blank line before it fails for want of a
        // colon.
        auto status = field(next_line());
        if (!status) return fail(status.error());
        if (!ascii::iequals(status->first, "Messages-Waiting")) {
            return fail(MessageSummaryError::malformed("the first line is not Messages-Waiting"));
        }
        if (ascii::iequals(status->second, "yes")) {
            out.waiting = true;
        } else if (!ascii::iequals(status->second, "no")) {
            return fail(MessageSummaryError::malformed("msg-status is neither yes nor no"));
        }
    }

    std::size_t lines = 0;
    while (!rest.empty()) {
        const std::string_view line = next_line();
        // Tested before counting, so exactly kMaxLinesAfterStatus lines pass. The closing blank
        // line counts as one; what follows it does not.
        if (lines == kMaxLinesAfterStatus) return fail(MessageSummaryError::too_large("lines"));
        ++lines;
        // The first blank line ends the summary: what follows are the headers of
        // new messages (RFC 3842 opt-msg-headers), which nobody here reads.
        if (trim_unicode(line).empty()) break;
        auto f = field(line);
        if (!f) return fail(f.error());
        const auto [name, value] = *f;
        // A repeated Message-Account replaces the earlier one, and it takes no place among the
        // classes.
        if (ascii::iequals(name, "Message-Account")) {
            if (value.size() > kMaxAccount) return fail(MessageSummaryError::too_large("Message-Account"));
            out.account = std::string(value);
            continue;
        }
        // Any other field name is taken as a class, known or not. Repeated names are kept as
        // separate entries.
        if (out.classes.size() == kMaxClasses) return fail(MessageSummaryError::too_large("classes"));
        if (name.size() > kMaxClassName) return fail(MessageSummaryError::too_large("message-context-class"));
        std::string_view counts_text = value;
        std::optional<std::string_view> urgent_text;
        const std::size_t paren = value.find('(');
        if (paren != std::string_view::npos) {
            // The value holds a parenthesis, so back() has a character to read, and field has
            // already trimmed trailing space. With ")" last, the length below cannot drop under
            // zero.
            if (value.back() != ')' || paren == value.size() - 1) {
                return fail(MessageSummaryError::malformed("the urgent counts never close"));
            }
            counts_text = trim_unicode(value.substr(0, paren));
            // In "2/8 (0/2)" paren is 4 and the size 9, so 3 characters from position 5 give "0/2"
            // and the part before gives "2/8".
            urgent_text = trim_unicode(value.substr(paren + 1, value.size() - paren - 2));
        }
        auto counts = parse_counts(counts_text);
        if (!counts) return fail(counts.error());
        MessageClass cls;
        cls.name = std::string(name);
        cls.new_count = counts->first;
        cls.old_count = counts->second;
        // Without parentheses urgent stays empty, which a reader can tell from urgent counts of
        // 0/0.
        if (urgent_text) {
            auto urgent = parse_counts(*urgent_text);
            if (!urgent) return fail(urgent.error());
            cls.urgent = *urgent;
        }
        out.classes.push_back(std::move(cls));
    }
    return out;
}

// The last matching class wins if the name is repeated. The pointer is null without a match and
// otherwise points into the summary, so it must not outlive it.
const MessageClass* voice_message(const MessageSummary& summary) noexcept {
    const MessageClass* found = nullptr;
    for (const MessageClass& c : summary.classes) {
        if (ascii::iequals(c.name, "voice-message")) found = &c;
    }
    return found;
}

}  // namespace message_summary
}  // namespace brenvo
