/*
 * Reduces telephone numbers and URIs to one comparable spelling, so that values written
 * differently can be matched as plain strings. Numbers go through canonical_number, either
 * directly or after uri_number has cut them out of a parsed URI. URI text goes through
 * canonical_uri, which passes the user and host of sip and sips to normalize_uri_part. The dest
 * helpers build on this: a URI is canonicalised when stored and again when tested, while a number
 * is taken exactly as the caller gives it.
 */
#include "ua/stir/number.h"

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/utf8.h"

namespace brenvo::stir {

// "+1 (215) 555-1212" gives "12155551212". The plus is accepted only as the very first character,
// so a space before it makes the whole text fail.
std::optional<std::string> canonical_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::string out;
    bool digit = false;
    for (char c : text) {
        if (ascii::is_digit(c)) {
            digit = true;
            out.push_back(c);
        } else if (c == '*' || c == '#') {
            out.push_back(c);
        } else if (c == ' ' || c == '(' || c == ')' || c == '-' || c == '.') {
            continue;
        } else {
            return std::nullopt;  // a letter, a second "+", any non-ASCII byte
        }
    }
    // The length is counted after separators are dropped, so punctuation never uses up the 15.
    // "*#" fails for want of a digit.
    if (!digit || out.size() > 15) return std::nullopt;
    return out;
}

std::optional<std::string> uri_number(const ::brenvo::uri::UriView& uri) {
    std::string_view digits;
    if (const auto* sip = uri.sip()) {
        if (!sip->user) return std::nullopt;
        digits = *sip->user;
    } else if (const auto* other = uri.opaque(); other && other->scheme.kind == ::brenvo::uri::UriScheme::Kind::Tel) {
        digits = other->rest;
    } else {
        return std::nullopt;
    }
    // Parameters must go before the number is read, since their letters would make
    // canonical_number refuse it. With no ';' the find gives npos and the whole text stays.
    digits = digits.substr(0, digits.find(';'));
    return canonical_number(digits);
}

std::string normalize_uri_part(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Both hex digits must exist and be valid; otherwise the '%' falls through and is copied
        // as an ordinary character.
        if (text[i] == '%' && i + 2 < text.size() && ascii::hex_value(text[i + 1]) >= 0 && ascii::hex_value(text[i + 2]) >= 0) {
            const char byte = static_cast<char>(ascii::hex_value(text[i + 1]) * 16 + ascii::hex_value(text[i + 2]));
            // "%41" becomes "a", but "%2f" becomes "%2F": decoding a reserved character could turn
            // data into a delimiter and change what the URI means.
            if (ascii::is_alnum(byte) || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
                out.push_back(ascii::lower(byte));
            } else {
                static constexpr char kHex[] = "0123456789ABCDEF";
                out.push_back('%');
                out.push_back(kHex[static_cast<unsigned char>(byte) >> 4]);
                out.push_back(kHex[static_cast<unsigned char>(byte) & 0x0F]);
            }
            i += 3;
            continue;
        }
        std::size_t next = i;
        if (const auto c = utf8::next_code_point(text, next)) {
            utf8::append_lower(out, *c);
            i = next;
        } else {
            out.push_back(text[i]);  // callers pass UTF-8; a stray byte is kept as it is
            ++i;
        }
    }
    return out;
}

std::string canonical_uri(std::string_view text) {
    text = utf8::trim_white_space(text);
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::string(text);
    std::string scheme = ascii::to_lower(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);
    if (scheme != "sip" && scheme != "sips") return scheme + ":" + std::string(rest);
    rest = rest.substr(0, rest.find('?'));
    std::optional<std::string_view> user;
    std::string_view host_part = rest;
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = rest.substr(0, at);
        user = userinfo.substr(0, userinfo.find(':'));
        host_part = rest.substr(at + 1);
    }
    host_part = host_part.substr(0, host_part.find(';'));
    std::string_view host;
    // An IPv6 literal has colons of its own, so the host runs to the bracket: "[2001:db8::1]:5060"
    // gives "[2001:db8::1]".
    if (!host_part.empty() && host_part.front() == '[') {
        const std::size_t close = host_part.find(']');
        host = close == std::string_view::npos ? host_part : host_part.substr(0, close + 1);
    } else {
        host = host_part.substr(0, host_part.find(':'));
    }
    std::string out = scheme + ":";
    if (user) {
        out += normalize_uri_part(*user);
        out += '@';
    }
    out += normalize_uri_part(host);
    return out;
}

std::string PassportDest::debug() const {
    std::string out = "PassportDest { tn: [";
    for (std::size_t i = 0; i < tn.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", tn[i]);
    out += "], uri: [";
    for (std::size_t i = 0; i < uri.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", uri[i]);
    out += "] }";
    return out;
}

namespace passport {

PassportDest dest_for_number(std::string_view number) { return PassportDest{{std::string(number)}, {}}; }

PassportDest dest_for_uri(std::string_view uri_text) { return PassportDest{{}, {canonical_uri(uri_text)}}; }

// Bytes are compared, so pass a number already in canonical form; "+1215" does not match a stored
// "1215".
bool dest_has_number(const PassportDest& dest, std::string_view number) {
    for (const auto& tn : dest.tn) {
        if (tn == number) return true;
    }
    return false;
}

bool dest_has_uri(const PassportDest& dest, std::string_view uri_text) {
    const std::string wanted = canonical_uri(uri_text);
    for (const auto& u : dest.uri) {
        // Entries are canonicalised here too, because dest.uri is a public field and may hold text
        // that did not come from dest_for_uri.
        if (canonical_uri(u) == wanted) return true;
    }
    return false;
}

}  // namespace passport
}  // namespace brenvo::stir
