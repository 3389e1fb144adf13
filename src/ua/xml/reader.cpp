/*
 * Reads a restricted form of XML into a tree within fixed and caller-given limits. next_token cuts
 * one token off the front of the caller's cursor, and parse_document loops on it with a stack of
 * open elements until the input ends. Text is unescaped as it joins its element, while attributes
 * stay raw until find_attribute scans them. The first failure ends the parse. UTF-8 is not checked
 * while parsing but on reading a value, in attribute and trimmed_text.
 */
#include "ua/xml/reader.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"

namespace brenvo::xml {

std::string_view kind_name(XmlError::Kind kind) noexcept {
    switch (kind) {
        case XmlError::Kind::Malformed: return "Malformed";
        case XmlError::Kind::Refused: return "Refused";
        case XmlError::Kind::TooLarge: return "TooLarge";
        case XmlError::Kind::NotUtf8: return "NotUtf8";
    }
    return "?";
}

std::string XmlError::message() const {
    switch (kind) {
        case Kind::Malformed: return fmt::format("malformed XML: {}", text);
        case Kind::Refused: return fmt::format("refused: {}", text);
        case Kind::TooLarge: return fmt::format("too large: {}", text);
        case Kind::NotUtf8: return "not UTF-8";
    }
    return {};
}

std::string XmlError::debug() const {
    if (kind == Kind::NotUtf8) return "NotUtf8";
    return fmt::format("{}(\"{}\")", kind_name(kind), text);
}

// The prefix is dropped, not resolved to a namespace: "p:note" and "note" both give "note". A name
// with several colons keeps what follows the last.
std::string_view local_name(std::string_view name) noexcept {
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view trim(std::string_view text) noexcept {
    std::size_t b = 0;
    std::size_t e = text.size();
    while (b < e && is_tag_space(text[b])) ++b;
    while (e > b && is_tag_space(text[e - 1])) --e;
    return text.substr(b, e - b);
}

namespace {

std::size_t find_byte(std::string_view s, std::size_t from, char c) noexcept {
    // This guard keeps the pointer and length given to memchr within the view. The result counts
    // from the start of s, not from `from`.
    if (from >= s.size()) return std::string_view::npos;
    const void* p = std::memchr(s.data() + from, c, s.size() - from);
    return p == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(p) - s.data());
}

// The first ">" at or after `from` outside a quoted stretch; a quote opens a
// stretch only the same quote character closes.
std::size_t find_tag_end(std::string_view s, std::size_t from) noexcept {
    const std::size_t gt = find_byte(s, from, '>');
    if (gt == std::string_view::npos) return gt;
    // Most tags hold no quote before their ">": no need to walk them.
    const std::string_view head = s.substr(from, gt - from);
    // A quote before the first ">" means that ">" may lie inside a value. In "<a b='>'>" with from
    // = 1 the first is at 6, inside the quotes, and the walk returns 8.
    if (head.find_first_of("\"'") == std::string_view::npos) return gt;
    char quote = 0;
    for (std::size_t i = from; i < s.size(); ++i) {
        const char c = s[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    // A quote left open to the end hides every later ">", so the tag counts as unended.
    return std::string_view::npos;
}

bool all_text_space(std::string_view s) noexcept {
    for (char c : s) {
        if (!is_text_space(c)) return false;
    }
    return true;
}

// What XML forbids in a run of character data, or null: a control character
// (a form feed, tag whitespace that text trimming drops, stays text) or "]]>".
const char* text_fault(std::string_view run) noexcept {
    // One bit for each permitted byte below 0x20, at the position of its value.
    constexpr std::uint32_t kAllowed = (1u << '\t') | (1u << '\n') | (1u << '\f') | (1u << '\r');
    // No branch per byte, so the walk stays as cheap as the search for "<".
    unsigned control = 0;
    for (char c : run) {
        const unsigned u = static_cast<unsigned char>(c);
        // The shift brings the byte's own bit to the bottom, and "& 31" keeps the shift in range.
        // Byte 1 finds its bit clear and is flagged, and tab finds it set. "A" (65) also lands on
        // bit 1, but the u < 0x20 factor is 0 and clears it.
        control |= static_cast<unsigned>(u < 0x20) & ~(kAllowed >> (u & 31u)) & 1u;
    }
    if (control != 0) return "a control character";
    if (run.find("]]>") != std::string_view::npos) return "a CDATA section end in text";
    return nullptr;
}

}  // namespace

Result<XmlToken, XmlError> next_token(std::string_view& cursor) {
    // Counts the blank runs, comments and processing instructions passed over in this call. They
    // yield no token, so parse_document's token limit cannot see them.
    std::size_t skipped = 0;
    for (;;) {
        if (cursor.empty()) return XmlToken{};
        if (cursor[0] != '<') {
            std::size_t lt = find_byte(cursor, 0, '<');
            // Without another "<" the run reaches to the end of the input.
            if (lt == std::string_view::npos) lt = cursor.size();
            const std::string_view run = cursor.substr(0, lt);
            // Blank runs between tags produce no token, so indentation never reaches an element's
            // text.
            if (!all_text_space(run)) {
                if (const char* fault = text_fault(run)) return fail(XmlError::malformed(fault));
                // This bounds one raw run. parse_document bounds the joined text of an element,
                // which can come from several runs.
                if (run.size() > kMaxTextToken) return fail(XmlError::too_large("element content"));
                cursor.remove_prefix(lt);
                XmlToken t;
                t.kind = XmlToken::Kind::Text;
                t.text = run;
                return t;
            }
            cursor.remove_prefix(lt);
        } else {
            // A lone "<" must be caught before cursor[1] is read.
            if (cursor.size() == 1) return fail(XmlError::malformed("a tag that never opens"));
            const char second = cursor[1];
            if (second == '!') {
                // substr clamps at the end of the input, so a cut-off "<!-" simply fails the
                // comparison. DOCTYPE and CDATA end here too.
                if (cursor.substr(0, 4) != "<!--") return fail(XmlError::refused("a declaration or CDATA section"));
                // The opener's own dashes may end it ("<!-->", "<!--->"); after
                // them the first "--" must be the end, as XML allows no "--" inside.
                std::size_t end = 2;
                if (cursor.substr(4, 1) != ">") {
                    end = cursor.substr(4, 2) == "->" ? 3 : cursor.find("--", 4);
                    if (end == std::string_view::npos || cursor.substr(end + 2, 1) != ">") {
                        return fail(XmlError::malformed("a comment"));
                    }
                }
                // `end` is where the closing "--" starts, and 3 covers "-->". For "<!--a-->" it is
                // 5 and 8 bytes go; for "<!-->" it is 2 and 5 go. "<!--a--b-->" has already
                // failed, as "b" follows the first "--".
                cursor.remove_prefix(end + 3);
            } else if (second == '?') {
                const std::size_t end = cursor.find("?>");
                if (end == std::string_view::npos) return fail(XmlError::malformed("a processing instruction"));
                // The XML declaration is passed over here like any other instruction, so an
                // encoding it names has no effect.
                cursor.remove_prefix(end + 2);
            } else if (second == '/') {
                const std::size_t gt = find_tag_end(cursor, 2);
                if (gt == std::string_view::npos) return fail(XmlError::malformed("a tag that never ends"));
                XmlToken t;
                t.kind = XmlToken::Kind::End;
                // Trimming lets "</a >" close "<a>".
                t.name = trim(cursor.substr(2, gt - 2));
                cursor.remove_prefix(gt + 1);
                return t;
            } else {
                const std::size_t gt = find_tag_end(cursor, 1);
                if (gt == std::string_view::npos) return fail(XmlError::malformed("a tag that never ends"));
                std::string_view content = cursor.substr(1, gt - 1);
                if (content.empty()) return fail(XmlError::malformed("a tag with no name"));
                XmlToken t;
                t.kind = XmlToken::Kind::Start;
                // Only a "/" right before the ">" makes the element empty. It is removed first so
                // that "<a/>" is named "a", not "a/".
                if (content.back() == '/') {
                    t.kind = XmlToken::Kind::Empty;
                    content.remove_suffix(1);
                }
                std::size_t n = 0;
                while (n < content.size() && !is_tag_space(content[n])) ++n;
                // Catches "< a>", where space comes before the name; "<>" failed above.
                if (n == 0) return fail(XmlError::malformed("a tag with no name"));
                t.name = content.substr(0, n);
                // The attributes are not checked here, so a malformed one shows up only when
                // find_attribute reaches it.
                t.attributes = content.substr(n);
                cursor.remove_prefix(gt + 1);
                return t;
            }
        }
        // Reaching the limit fails at once, even if a real token would come next.
        if (++skipped >= kMaxSkippedInARow) return fail(XmlError::too_large("element count"));
    }
}

// Appends to `out`, so the caller can join several runs. On failure `out` may already hold part of
// the value and should be discarded.
Result<void, XmlError> unescape_into(std::string_view raw, std::string& out) {
    if (raw.size() > kMaxValue) return fail(XmlError::too_large("value"));
    std::size_t references = 0;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t amp = find_byte(raw, pos, '&');
        if (amp == std::string_view::npos) {
            out.append(raw.substr(pos));
            return {};
        }
        out.append(raw.substr(pos, amp - pos));
        // The ";" must be among the 16 bytes after "&" (a name of 0 to 15 bytes).
        const std::string_view window = raw.substr(amp + 1, kMaxReferenceName + 1);
        const std::size_t semi = window.find(';');
        if (semi == std::string_view::npos) return fail(XmlError::malformed("a reference that never ends"));
        const std::string_view name = window.substr(0, semi);
        // Exactly kMaxReferences are accepted; the next one fails.
        if (++references > kMaxReferences) return fail(XmlError::too_large("references"));
        if (name == "lt") {
            out.push_back('<');
        } else if (name == "gt") {
            out.push_back('>');
        } else if (name == "amp") {
            out.push_back('&');
        } else if (name == "apos") {
            out.push_back('\'');
        } else if (name == "quot") {
            out.push_back('"');
        } else if (!name.empty() && name[0] == '#') {
            std::string_view digits = name.substr(1);
            unsigned base = 10;
            // Only a lower-case "x" marks hexadecimal. "&#x41;" runs through 4 and then 4 * 16 + 1
            // = 65, "A".
            if (!digits.empty() && digits[0] == 'x') {
                base = 16;
                digits.remove_prefix(1);
            }
            if (digits.empty()) return fail(XmlError::refused("a character reference"));
            std::uint32_t cp = 0;
            for (char c : digits) {
                const int v = ascii::hex_value(c);
                // The base test stops hex letters in a decimal reference, where hex_value still
                // gives them a value.
                if (v < 0 || static_cast<unsigned>(v) >= base) return fail(XmlError::refused("a character reference"));
                cp = cp * base + static_cast<std::uint32_t>(v);
                // Checking after each digit keeps cp small enough that the next multiplication
                // cannot overflow 32 bits, however many digits follow.
                if (cp > 0x10FFFF) return fail(XmlError::refused("a character reference"));
            }
            // A reference must not bring in what XML forbids: NUL, most control characters,
            // surrogates, U+FFFE and U+FFFF.
            const bool xml_char = cp == 9 || cp == 10 || cp == 13 || (cp >= 0x20 && cp <= 0xD7FF) ||
                                  (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
            if (!xml_char) return fail(XmlError::refused("a character reference"));
            utf8::append_code_point(out, cp);
        } else {
            return fail(XmlError::refused("an entity reference"));
        }
        // Moves past the ";": in "a&lt;b", amp is 1 and semi is 2, so pos becomes 5, at "b". The
        // output is never scanned again, so "&amp;lt;" yields the text "&lt;".
        pos = amp + 1 + semi + 1;
    }
}

Result<std::string, XmlError> unescape(std::string_view raw) {
    std::string out;
    auto r = unescape_into(raw, out);
    if (!r) return fail(r.error());
    return out;
}

Result<XmlElement, XmlError> parse_document(std::string_view document, const XmlLimits& limits) {
    // The size is taken before the byte order mark is removed, so the mark counts towards the
    // limit.
    if (document.size() > limits.max_bytes) return fail(XmlError::too_large("document"));
    if (document.substr(0, 3) == "\xEF\xBB\xBF") document.remove_prefix(3);
    // Outermost element first. `root` stays unset until the outermost element closes, and from
    // then on `open` stays empty.
    std::vector<XmlElement> open;
    std::optional<XmlElement> root;
    std::uint64_t tokens = 0;
    for (;;) {
        // Tested before each read, the one that finds the end included: "<a>x</a>" has three
        // tokens but needs max_tokens of at least 4.
        if (tokens >= limits.max_tokens) return fail(XmlError::too_large("element count"));
        auto token = next_token(document);
        if (!token) return fail(token.error());
        switch (token->kind) {
            case XmlToken::Kind::EndOfInput:
                if (!open.empty()) return fail(XmlError::malformed("an element never closed"));
                if (!root) return fail(XmlError::malformed("no root element"));
                return std::move(*root);
            case XmlToken::Kind::Start:
            case XmlToken::Kind::Empty: {
                // Comments and blanks after the root never get here, because next_token skips
                // them.
                if (root) return fail(XmlError::malformed("markup after the root element"));
                // The depth test covers empty elements too, though they are never pushed.
                if (open.size() >= limits.max_depth) return fail(XmlError::too_large("nesting"));
                XmlElement e;
                e.name = local_name(token->name);
                e.attributes = token->attributes;
                if (token->kind == XmlToken::Kind::Start) {
                    open.push_back(std::move(e));
                } else if (open.empty()) {
                    root = std::move(e);
                } else {
                    open.back().children.push_back(std::move(e));
                }
                break;
            }
            case XmlToken::Kind::End: {
                // Local names are compared because the prefix was dropped when the element was
                // opened.
                if (open.empty() || local_name(token->name) != open.back().name) {
                    return fail(XmlError::malformed("closing tag does not match"));
                }
                // The element is moved out before the pop destroys its slot. It joins its parent
                // only now, when complete, which keeps siblings in document order.
                XmlElement done = std::move(open.back());
                open.pop_back();
                if (open.empty()) {
                    root = std::move(done);
                } else {
                    open.back().children.push_back(std::move(done));
                }
                break;
            }
            case XmlToken::Kind::Text: {
                if (open.empty()) return fail(XmlError::malformed("text outside the root element"));
                std::string& text = open.back().text;
                // Text around child elements and comments is joined: "<a>x<b/>y</a>" gives a the
                // text "xy". The limit below therefore applies to the sum after unescaping.
                auto r = unescape_into(token->text, text);
                if (!r) return fail(r.error());
                if (text.size() > limits.max_text) return fail(XmlError::too_large("element content"));
                break;
            }
        }
        ++tokens;
    }
}

// Walks the raw attributes from the left and stops at the first match, so faults after it go
// unnoticed. `name` must come without a prefix, as only local names are compared.
Result<std::optional<std::string>, XmlError> find_attribute(std::string_view attributes, std::string_view name) {
    std::size_t examined = 0;
    std::string_view rest = attributes;
    for (;;) {
        std::size_t i = 0;
        while (i < rest.size() && is_tag_space(rest[i])) ++i;
        rest.remove_prefix(i);
        if (rest.empty()) return std::optional<std::string>{};
        ++examined;
        const std::size_t eq = rest.find('=');
        if (eq == std::string_view::npos) return fail(XmlError::malformed("attribute without a value"));
        std::string_view attr_name = rest.substr(0, eq);
        while (!attr_name.empty() && is_tag_space(attr_name.back())) attr_name.remove_suffix(1);
        rest.remove_prefix(eq + 1);
        i = 0;
        while (i < rest.size() && is_tag_space(rest[i])) ++i;
        rest.remove_prefix(i);
        if (rest.empty() || (rest[0] != '"' && rest[0] != '\'')) {
            return fail(XmlError::malformed("attribute value is not quoted"));
        }
        // Only the quote character that opened the value closes it, so the other kind may appear
        // inside.
        const std::size_t close = find_byte(rest, 1, rest[0]);
        if (close == std::string_view::npos) return fail(XmlError::malformed("attribute value never closes"));
        const std::string_view raw = rest.substr(1, close - 1);
        // Applies to every attribute passed on the way, not just the one wanted.
        if (raw.size() > kMaxAttributeValue) return fail(XmlError::too_large("attribute value"));
        // ASCII case is ignored here, while child compares element names exactly.
        if (ascii::iequals(local_name(attr_name), name)) {
            auto value = unescape(raw);
            if (!value) return fail(value.error());
            return std::optional<std::string>(std::move(*value));
        }
        // Tested after the match, so the last attribute allowed can still be found. If it does not
        // match, the lookup fails even when nothing follows it.
        if (examined >= kMaxAttributesPerLookup) return fail(XmlError::too_large("attribute count"));
        rest.remove_prefix(close + 1);
    }
}

Result<std::optional<std::string>, XmlError> attribute(std::string_view attributes, std::string_view name) {
    auto value = find_attribute(attributes, name);
    if (!value) return fail(value.error());
    // The check runs on the unescaped value; an absent attribute passes through as none.
    if (*value && !utf8::is_valid(**value)) return fail(XmlError::not_utf8());
    return std::move(*value);
}

// Looks at direct children only and returns the first match. The pointer refers into the caller's
// vector and holds only while that vector is unchanged.
const XmlElement* child(const std::vector<XmlElement>& children, std::string_view name) noexcept {
    for (const XmlElement& c : children) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

Result<std::string, XmlError> trimmed_text(const XmlElement& element) {
    // The text is already unescaped, so a space written as a reference at either end is trimmed
    // too.
    const std::string_view t = trim(element.text);
    if (!utf8::is_valid(t)) return fail(XmlError::not_utf8());
    return std::string(t);
}

Result<std::optional<std::string>, XmlError> child_text(const std::vector<XmlElement>& children,
                                                        std::string_view name) {
    const XmlElement* c = child(children, name);
    // An absent child gives none, whereas a child with blank text gives an empty string.
    if (c == nullptr) return std::optional<std::string>{};
    auto t = trimmed_text(*c);
    if (!t) return fail(t.error());
    return std::optional<std::string>(std::move(*t));
}

}  // namespace brenvo::xml
