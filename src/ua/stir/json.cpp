/*
 * Reads JSON strictly into a JsonValue tree, writes such a tree in one canonical form, and builds
 * the PASSporT header and claims as trees. A Reader holding the text and a position is passed by
 * reference through the recursive read functions; each consumes what it accepts, and an empty
 * optional from any of them ends the whole read. The builders add members in a convenient order,
 * because write_canonical sorts keys when the text is made. Numbers stay as their source text
 * throughout, so none is rounded or reformatted.
 */
#include "ua/stir/json.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/utf8.h"

namespace brenvo::stir {

// Takes the plain text without quotation marks or escapes; write_string adds those.
JsonValue JsonValue::string(std::string s) {
    JsonValue v;
    v.kind = Kind::String;
    v.text = std::move(s);
    return v;
}

// The digits are not checked and are later written out verbatim, so the caller must pass valid
// JSON number text.
JsonValue JsonValue::number(std::string digits) {
    JsonValue v;
    v.kind = Kind::Number;
    v.text = std::move(digits);
    return v;
}

JsonValue JsonValue::array(std::vector<JsonValue> elements) {
    JsonValue v;
    v.kind = Kind::Array;
    v.elements = std::move(elements);
    return v;
}

// Does not look for repeated keys; only reading text refuses them.
JsonValue JsonValue::object(std::vector<JsonMember> members) {
    JsonValue v;
    v.kind = Kind::Object;
    v.members = std::move(members);
    return v;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
    return a.kind == b.kind && a.boolean == b.boolean && a.text == b.text && a.elements == b.elements &&
           a.members == b.members;
}

namespace json {
namespace {

// The position never passes the end of the text. literal and read_hex4 depend on that: substr
// throws beyond the end, and the unsigned subtraction in read_hex4 would wrap.
struct Reader {
    std::string_view text;
    std::size_t pos = 0;

    bool at_end() const noexcept { return pos >= text.size(); }
    // A zero byte in the text gives the same result as the end, so only at_end can tell them
    // apart.
    char peek() const noexcept { return at_end() ? '\0' : text[pos]; }
    void skip_ws() noexcept {
        while (!at_end() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) ++pos;
    }
    // Matches a prefix and moves only on success. "trueish" matches "true" here; the leftover
    // "ish" is then refused by whoever expects a separator or the end.
    bool literal(std::string_view word) noexcept {
        if (text.substr(pos, word.size()) != word) return false;
        pos += word.size();
        return true;
    }
};

std::optional<unsigned> read_hex4(Reader& r) {
    if (r.text.size() - r.pos < 4) return std::nullopt;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = ascii::hex_value(r.text[r.pos + static_cast<std::size_t>(i)]);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<unsigned>(d);
    }
    r.pos += 4;
    return v;
}

// Expects the position to be on the opening quotation mark, which the callers have checked.
// Returns the decoded text.
std::optional<std::string> read_string(Reader& r) {
    ++r.pos;  // the opening quotation mark
    std::string out;
    while (true) {
        if (r.at_end()) return std::nullopt;
        const char c = r.text[r.pos++];
        if (c == '"') break;
        // Control characters are refused only in raw form; written as an escape they are accepted.
        if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (r.at_end()) return std::nullopt;
        const char e = r.text[r.pos++];
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                const auto high = read_hex4(r);
                if (!high) return std::nullopt;
                char32_t cp = *high;
                // A low surrogate may only follow a high one, so meeting it first is an error.
                if (*high >= 0xDC00 && *high <= 0xDFFF) return std::nullopt;
                if (*high >= 0xD800 && *high <= 0xDBFF) {
                    if (!r.literal("\\u")) return std::nullopt;
                    const auto low = read_hex4(r);
                    if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
                    cp = 0x10000 + ((*high - 0xD800) * 0x400) + (*low - 0xDC00);
                }
                utf8::append_code_point(out, cp);
                break;
            }
            default: return std::nullopt;
        }
    }
    // Raw bytes were copied unchecked above, so the finished string is validated as a whole.
    if (!utf8::is_valid(out)) return std::nullopt;
    return out;
}

bool read_digits(Reader& r) {
    const std::size_t start = r.pos;
    while (!r.at_end() && ascii::is_digit(r.text[r.pos])) ++r.pos;
    return r.pos > start;
}

// Checks the JSON number grammar and returns the matching text unconverted, so no magnitude can
// overflow.
std::optional<std::string> read_number(Reader& r) {
    const std::size_t start = r.pos;
    if (r.peek() == '-') ++r.pos;
    // A leading zero stands alone. For "01" this returns "0", and the caller then refuses the "1"
    // where a separator or the end must follow.
    if (r.peek() == '0') {
        ++r.pos;
    } else if (!read_digits(r)) {
        return std::nullopt;
    }
    if (r.peek() == '.') {
        ++r.pos;
        if (!read_digits(r)) return std::nullopt;
    }
    if (r.peek() == 'e' || r.peek() == 'E') {
        ++r.pos;
        if (r.peek() == '+' || r.peek() == '-') ++r.pos;
        if (!read_digits(r)) return std::nullopt;
    }
    return std::string(r.text.substr(start, r.pos - start));
}

// Expects leading whitespace to be skipped already. depth is the number of containers around this
// value, 0 at the top.
std::optional<JsonValue> read_value(Reader& r, unsigned depth) {
    ++depth;
    const char c = r.peek();
    if (r.at_end()) return std::nullopt;
    if (c == '"') {
        auto s = read_string(r);
        if (!s) return std::nullopt;
        return JsonValue::string(std::move(*s));
    }
    if (c == '-' || ascii::is_digit(c)) {
        auto n = read_number(r);
        if (!n) return std::nullopt;
        return JsonValue::number(std::move(*n));
    }
    if (c == '[') {
        // After the increment above, the outermost container has depth 1, so kMaxDepth containers
        // may nest and one more fails. This bounds the recursion on hostile nesting. Scalars are
        // not tested, so they may sit in the deepest container.
        if (depth > kMaxDepth) return std::nullopt;
        ++r.pos;
        JsonValue v = JsonValue::array({});
        r.skip_ws();
        // The empty array is handled apart because the loop below demands an element after "[" and
        // after each comma, which is also what refuses "[1,]".
        if (r.peek() == ']' && !r.at_end()) {
            ++r.pos;
            return v;
        }
        while (true) {
            r.skip_ws();
            auto element = read_value(r, depth);
            if (!element) return std::nullopt;
            v.elements.push_back(std::move(*element));
            r.skip_ws();
            if (r.at_end()) return std::nullopt;
            const char sep = r.text[r.pos++];
            if (sep == ']') return v;
            if (sep != ',') return std::nullopt;
        }
    }
    if (c == '{') {
        if (depth > kMaxDepth) return std::nullopt;
        ++r.pos;
        JsonValue v = JsonValue::object({});
        r.skip_ws();
        if (r.peek() == '}' && !r.at_end()) {
            ++r.pos;
            return v;
        }
        while (true) {
            r.skip_ws();
            if (r.peek() != '"' || r.at_end()) return std::nullopt;
            auto key = read_string(r);
            if (!key) return std::nullopt;
            for (const auto& m : v.members) {
                if (m.key == *key) return std::nullopt;
            }
            r.skip_ws();
            if (r.peek() != ':' || r.at_end()) return std::nullopt;
            ++r.pos;
            r.skip_ws();
            auto value = read_value(r, depth);
            if (!value) return std::nullopt;
            v.members.push_back(JsonMember{std::move(*key), std::move(*value)});
            r.skip_ws();
            if (r.at_end()) return std::nullopt;
            const char sep = r.text[r.pos++];
            if (sep == '}') return v;
            if (sep != ',') return std::nullopt;
        }
    }
    // A fresh value serves as null, and as false once its kind is set; both branches below rely on
    // those defaults.
    JsonValue v;
    if (r.literal("true")) {
        v.kind = JsonValue::Kind::Boolean;
        v.boolean = true;
        return v;
    }
    if (r.literal("false")) {
        v.kind = JsonValue::Kind::Boolean;
        return v;
    }
    if (r.literal("null")) return v;
    return std::nullopt;
}

}  // namespace

// Accepts exactly one value with optional whitespace around it. Empty text and trailing content
// fail, with the same JsonError as a syntax error.
Result<JsonValue, JsonError> read(std::string_view text) {
    Reader r{text};
    r.skip_ws();
    auto v = read_value(r, 0);
    if (!v) return fail(JsonError{});
    r.skip_ws();
    if (!r.at_end()) return fail(JsonError{});
    return std::move(*v);
}

// Returns null both for a value that is no object and for a missing name. The pointer refers into
// value, so it is good only while value lives and its members are not changed.
const JsonValue* member(const JsonValue& value, std::string_view name) noexcept {
    if (value.kind != JsonValue::Kind::Object) return nullptr;
    for (const auto& m : value.members) {
        if (m.key == name) return &m.value;
    }
    return nullptr;
}

// Appends the quoted text, using the short escape where there is one. In the switch, continue
// moves on to the next character, while break leads to the checks below it.
void write_string(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\b': out += "\\b"; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\f': out += "\\f"; continue;
            case '\r': out += "\\r"; continue;
            default: break;
        }
        if (b < 0x20) {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
        } else {
            out.push_back(c);  // "/", DEL and every non-ASCII byte unchanged
        }
    }
    out.push_back('"');
}

// Appends the value without whitespace, with object keys sorted at every level and array order
// kept: {"b":[2,1],"a":0} becomes {"a":0,"b":[2,1]}. The recursion is as deep as the value itself.
void write_canonical(const JsonValue& value, std::string& out) {
    switch (value.kind) {
        case JsonValue::Kind::Null: out += "null"; return;
        case JsonValue::Kind::Boolean: out += value.boolean ? "true" : "false"; return;
        case JsonValue::Kind::Number: out += value.text; return;
        case JsonValue::Kind::String: write_string(value.text, out); return;
        case JsonValue::Kind::Array:
            out.push_back('[');
            for (std::size_t i = 0; i < value.elements.size(); ++i) {
                if (i != 0) out.push_back(',');
                write_canonical(value.elements[i], out);
            }
            out.push_back(']');
            return;
        case JsonValue::Kind::Object: {
            // Pointers are sorted instead of members, so the value stays untouched and no subtree
            // is copied. The stable sort keeps repeated keys, possible in a tree built by hand, in
            // their given order.
            std::vector<const JsonMember*> order;
            order.reserve(value.members.size());
            for (const auto& m : value.members) order.push_back(&m);
            // std::string compares bytes as unsigned values (char_traits<char>).
            std::stable_sort(order.begin(), order.end(),
                             [](const JsonMember* a, const JsonMember* b) { return a->key < b->key; });
            out.push_back('{');
            for (std::size_t i = 0; i < order.size(); ++i) {
                if (i != 0) out.push_back(',');
                write_string(order[i]->key, out);
                out.push_back(':');
                write_canonical(order[i]->value, out);
            }
            out.push_back('}');
            return;
        }
    }
}

}  // namespace json

std::string_view attestation_text(Attestation a) noexcept {
    switch (a) {
        case Attestation::A: return "A";
        case Attestation::B: return "B";
        case Attestation::C: return "C";
    }
    // Reached only by a number cast to the enum that matches no enumerator.
    return "";
}

// Formats the bytes in the UUID layout of 8-4-4-4-12 lower-case digits. The dashes come before
// bytes 4, 6, 8 and 10; 32 digits and 4 dashes make the 36 reserved characters.
std::string origid_text(const Origid& origid) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < origid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[origid[i] >> 4]);
        out.push_back(kHex[origid[i] & 0x0F]);
    }
    return out;
}

namespace passport {
namespace {

// Sorts here because write_canonical leaves array order alone; the same set of strings then gives
// the same text whatever order it came in. The order is textual, so "10" comes before "9", and
// duplicates stay.
JsonValue sorted_strings(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());  // by unsigned bytes
    std::vector<JsonValue> elements;
    elements.reserve(texts.size());
    for (auto& t : texts) elements.push_back(JsonValue::string(std::move(t)));
    return JsonValue::array(std::move(elements));
}

// Accepts 1 to 15 digits, "#" or "*". A leading "+" or any visual separator fails.
bool tn_text_ok(std::string_view s) noexcept {
    if (s.empty() || s.size() > 15) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return ascii::is_digit(c) || c == '#' || c == '*'; });
}

}  // namespace

// Members are not in key order here; write_canonical puts ppt between alg and typ.
JsonValue header_object(std::string_view certificate_url, bool shaken) {
    std::vector<JsonMember> members;
    members.push_back({"alg", JsonValue::string("ES256")});
    members.push_back({"typ", JsonValue::string("passport")});
    members.push_back({"x5u", JsonValue::string(std::string(certificate_url))});
    if (shaken) members.push_back({"ppt", JsonValue::string("shaken")});
    return JsonValue::object(std::move(members));
}

// An empty tn or uri list is left out instead of written as an empty array; with both empty, dest
// is still present as an empty object.
JsonValue claims_object(const PassportClaims& claims, bool shaken) {
    std::vector<JsonMember> dest;
    if (!claims.dest.tn.empty()) dest.push_back({"tn", sorted_strings(claims.dest.tn)});
    if (!claims.dest.uri.empty()) {
        std::vector<std::string> uris;
        uris.reserve(claims.dest.uri.size());
        // URIs are made canonical before sorting, since the order has to be that of the final
        // texts.
        for (const auto& u : claims.dest.uri) uris.push_back(canonical_uri(u));
        dest.push_back({"uri", sorted_strings(std::move(uris))});
    }
    std::vector<JsonMember> members;
    members.push_back({"dest", JsonValue::object(std::move(dest))});
    members.push_back({"iat", JsonValue::number(std::to_string(claims.iat))});
    members.push_back({"orig", JsonValue::object({{"tn", JsonValue::string(claims.orig)}})});
    // attest and origid appear together or not at all: without an attestation the origid is
    // dropped even when shaken is set.
    if (shaken && claims.attestation) {
        members.push_back({"attest", JsonValue::string(std::string(attestation_text(*claims.attestation)))});
        members.push_back({"origid", JsonValue::string(origid_text(claims.origid))});
    }
    return JsonValue::object(std::move(members));
}

// One bad entry fails the whole list. An empty list passes, and order and duplicates are kept.
Result<std::vector<std::string>, StirError> read_tn_list(const std::vector<std::string>& strings) {
    for (const auto& s : strings) {
        if (!tn_text_ok(s)) return fail(StirError::of(MalformedIdentity::Claims));
    }
    return strings;
}

// Copies the strings as they are; claims_object applies canonical_uri when it builds the claims.
std::vector<std::string> read_uri_list(const std::vector<std::string>& strings) { return strings; }

}  // namespace passport
}  // namespace brenvo::stir
