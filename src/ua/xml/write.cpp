/*
 * Builds indented XML text by appending to a buffer the caller owns and passes to each call.
 * Opening lines and one-line elements share one path: the start tag goes out first, and both
 * attribute values and element text pass through the same escaping, which may refuse them. A
 * refusal travels up unchanged as the returned error. Nothing here tracks nesting, so the caller
 * passes the level and pairs each opening with a close of the same name and level.
 */
#include "ua/xml/write.h"

#include <algorithm>

#include "base/utf8.h"

namespace brenvo::xml_write {

void raw(std::string& out, std::string_view bytes) { out.append(bytes); }

namespace {

void indent(std::string& out, unsigned level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// Length of the UTF-8 sequence a lead byte starts (the value is valid UTF-8).
std::size_t sequence_length(unsigned char lead) noexcept {
    // Tested from the highest range down, so 0xE2 fails the first test and gives 3. Continuation
    // bytes would fall through to 1, but the caller's index moves by whole sequences and doesn't
    // land on one.
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

// Remembers where the value begins in `out` and cuts back to that point on a refusal, so a failed
// call leaves the buffer as it was.
Result<void, IllegalValue> escape(std::string& out, std::string_view value, bool attribute) {
    if (value.size() > kMaxValue) return fail(IllegalValue{"a value too long to read back"});
    // The reader takes text back only as UTF-8.
    if (!utf8::is_valid(value)) return fail(IllegalValue{"a value that is not UTF-8"});
    const std::size_t start = out.size();
    for (std::size_t i = 0; i < value.size();) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x80) {
            switch (c) {
                // XML attribute normalization turns a raw tab or line feed into a space, so
                // attributes carry them as references; in element text they can stay raw.
                case '\t': out.append(attribute ? "&#9;" : "\t"); break;
                case '\n': out.append(attribute ? "&#10;" : "\n"); break;
                // Written as a reference in text too, because XML line-end handling would turn a
                // raw carriage return into a line feed.
                case '\r': out.append("&#13;"); break;
                case '"': out.append("&quot;"); break;
                case '&': out.append("&amp;"); break;
                case '\'': out.append("&apos;"); break;
                case '<': out.append("&lt;"); break;
                case '>': out.append("&gt;"); break;
                default:
                    if (c < 0x20 || c == 0x7F) {
                        out.resize(start);
                        return fail(IllegalValue{"a control character"});
                    }
                    out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        const std::size_t n = std::min(sequence_length(c), value.size() - i);
        const std::string_view seq = value.substr(i, n);
        // U+0080..U+009F are C2 80..C2 9F; U+FFFE and U+FFFF are EF BF BE and EF BF BF.
        if (n == 2 && c == 0xC2 && static_cast<unsigned char>(seq[1]) <= 0x9F) {
            out.resize(start);
            return fail(IllegalValue{"a control character"});
        }
        if (seq == "\xEF\xBF\xBE" || seq == "\xEF\xBF\xBF") {
            out.resize(start);
            return fail(IllegalValue{"a character XML excludes"});
        }
        out.append(seq);
        i += n;
    }
    // The check at entry bounds the raw length, but references lengthen it: 204 ampersands become
    // 1020 bytes and pass, 205 become 1025 and are refused.
    if (out.size() - start > kMaxValue) {
        out.resize(start);
        return fail(IllegalValue{"a value too long to read back"});
    }
    return {};
}

// Names are appended unescaped, so they must already be valid XML names. On failure the indent and
// the part of the tag written so far stay in `out`; just the refused value is taken back.
Result<void, IllegalValue> start_tag(std::string& out, unsigned level, std::string_view name,
                                     const Attributes& attributes) {
    indent(out, level);
    out.push_back('<');
    out.append(name);
    for (const auto& [attr, value] : attributes) {
        if (value.empty()) return fail(IllegalValue{"an empty attribute"});
        out.push_back(' ');
        out.append(attr);
        out.append("=\"");
        auto r = escape(out, value, true);
        if (!r) return r;
        out.push_back('"');
    }
    out.push_back('>');
    return {};
}

Result<void, IllegalValue> open(std::string& out, unsigned level, std::string_view name,
                                const Attributes& attributes) {
    auto r = start_tag(out, level, name, attributes);
    if (!r) return r;
    out.push_back('\n');
    return {};
}

Result<void, IllegalValue> element(std::string& out, unsigned level, std::string_view name,
                                   const Attributes& attributes, std::string_view text) {
    auto r = start_tag(out, level, name, attributes);
    if (!r) return r;
    r = escape(out, text, false);
    if (!r) return r;
    out.append("</");
    out.append(name);
    out.append(">\n");
    return {};
}

void close(std::string& out, unsigned level, std::string_view name) {
    indent(out, level);
    out.append("</");
    out.append(name);
    out.append(">\n");
}

}  // namespace brenvo::xml_write
