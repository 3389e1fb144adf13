/*
 * Parses an Identity field value into an IdentityHeader and writes one back as text. Reading is a
 * single pass with one index: it splits the leading token at its dots, then walks the parameters,
 * and stops at the first error. The info text is only cut out during the walk; whether it is an
 * absolute URI is decided after the last parameter, so a syntax error further on is reported
 * first. The token's parts are checked for their characters and not decoded.
 */
#include "ua/stir/identity.h"

#include <array>
#include <vector>

#include <fmt/core.h>

#include "base/ascii.h"

namespace brenvo::stir {

namespace {

constexpr bool is_ws(char c) noexcept { return c == ' ' || c == '\t'; }

// The base64url alphabet plus the dot between the parts; "=" padding is refused.
constexpr bool is_passport_char(char c) noexcept {
    return ascii::is_alnum(c) || c == '-' || c == '.' || c == '_';
}

constexpr bool is_token_char(char c) noexcept {
    if (ascii::is_alnum(c)) return true;
    for (char t : std::string_view("-.!%*_+`'~")) {
        if (c == t) return true;
    }
    return false;
}

StirError syntax() { return StirError::of(MalformedIdentity::Syntax); }

}  // namespace

// Leaves out the header, claims and signature texts. An absent alg or ppt prints as none.
std::string IdentityHeader::debug() const {
    return fmt::format("IdentityHeader {{ info: \"{}\", {}, alg: {}, ppt: {} }}", info,
                       compact ? "compact" : "full", alg ? *alg : "none", ppt ? *ppt : "none");
}

namespace identity {

Result<IdentityHeader, StirError> read(std::string_view v) {
    // The limit applies before trimming, so surrounding blanks count: 8192 bytes pass, 8193 fail.
    if (v.size() > kMaxIdentityBytes) return fail(StirError::of(MalformedIdentity::TooLong));
    while (!v.empty() && is_ws(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_ws(v.back())) v.remove_suffix(1);

    std::size_t i = 0;
    while (i < v.size() && !is_ws(v[i]) && v[i] != ';') {
        if (!is_passport_char(v[i])) return fail(syntax());
        ++i;
    }
    const std::string_view passport = v.substr(0, i);
    if (passport.empty()) return fail(syntax());
    const std::size_t dot1 = passport.find('.');
    // Without a first dot the second search must be skipped, because npos + 1 wraps to 0 and would
    // search from the start.
    const std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : passport.find('.', dot1 + 1);
    // Exactly two dots are allowed. "a.b.c" gives dot1 = 1 and dot2 = 3; "..c" gives 0 and 1,
    // which leaves header and claims empty.
    if (dot2 == std::string_view::npos || passport.find('.', dot2 + 1) != std::string_view::npos) {
        return fail(syntax());
    }
    IdentityHeader out;
    const std::string_view header = passport.substr(0, dot1);
    const std::string_view claims = passport.substr(dot1 + 1, dot2 - dot1 - 1);
    const std::string_view signature = passport.substr(dot2 + 1);
    // Header and claims are both present or both empty, so "h..s" is neither the full nor the
    // compact form.
    if (signature.empty() || header.empty() != claims.empty()) return fail(syntax());
    out.compact = header.empty();
    out.header = header;
    out.claims = claims;
    out.signature = signature;

    // Lower-cased names of all parameters so far, known or not: "Info" after "info" is a
    // duplicate. A bare info is recorded too, so a later info=<...> does not replace it but fails.
    std::vector<std::string> seen;
    bool have_info = false;
    while (true) {
        while (i < v.size() && is_ws(v[i])) ++i;
        if (i == v.size()) break;
        if (v[i] != ';') return fail(syntax());
        ++i;
        while (i < v.size() && is_ws(v[i])) ++i;
        // A semicolon must introduce a parameter, so a trailing one is an error.
        if (i == v.size()) return fail(syntax());
        std::string name;
        while (i < v.size() && is_token_char(v[i])) name.push_back(ascii::lower(v[i++]));
        if (name.empty()) return fail(syntax());
        for (const auto& s : seen) {
            if (s == name) return fail(StirError::of(MalformedIdentity::DuplicateParameter));
        }
        seen.push_back(name);
        while (i < v.size() && is_ws(v[i])) ++i;
        const bool has_value = i < v.size() && v[i] == '=';
        if (has_value) {
            ++i;
            while (i < v.size() && is_ws(v[i])) ++i;
        }
        if (name == "info") {
            if (!has_value) continue;  // counts as no info at all
            if (i == v.size() || v[i] != '<') return fail(StirError::of(BadIdentityInfo::InfoNotAbsolute));
            // The text up to the next ">" is taken raw, so a semicolon or blank inside the
            // brackets does not end the parameter.
            const std::size_t close = v.find('>', i + 1);
            if (close == std::string_view::npos) return fail(StirError::of(BadIdentityInfo::InfoNotAbsolute));
            out.info = v.substr(i + 1, close - i - 1);
            have_info = true;
            i = close + 1;
            continue;
        }
        // Stays unset when there is no "=". That differs from a quoted empty string, which is a
        // value of length 0; an unquoted value needs at least one character.
        std::optional<std::string> value;
        if (has_value) {
            std::string text;
            if (i < v.size() && v[i] == '"') {
                ++i;
                bool closed = false;
                while (i < v.size()) {
                    char c = v[i++];
                    if (c == '"') {
                        closed = true;
                        break;
                    }
                    // The character after a backslash is taken literally, so an escaped quotation
                    // mark does not close the string. It still has to pass the control character
                    // check below.
                    if (c == '\\') {
                        if (i == v.size()) break;
                        c = v[i++];
                    }
                    const auto b = static_cast<unsigned char>(c);
                    if ((b < 0x20 && c != '\t') || b == 0x7F) return fail(syntax());
                    text.push_back(c);
                }
                if (!closed) return fail(syntax());
            } else {
                while (i < v.size() && is_token_char(v[i])) text.push_back(v[i++]);
                if (text.empty()) return fail(syntax());
            }
            value = std::move(text);
        }
        // Values of other parameters are checked for syntax and then dropped.
        if (name == "alg" || name == "ppt") {
            if (!value) return fail(syntax());
            (name == "alg" ? out.alg : out.ppt) = std::move(value);
        }
    }
    // info=<> has set have_info, so it fails on the next line as InfoNotAbsolute and not here as
    // NoInfo.
    if (!have_info) return fail(StirError::of(BadIdentityInfo::NoInfo));
    if (!uri::is_absolute(out.info)) return fail(StirError::of(BadIdentityInfo::InfoNotAbsolute));
    return out;
}

// Appends to out without clearing it. The compact flag alone picks the form: when it is set, any
// text in header and claims is ignored.
void write(const IdentityHeader& h, std::string& out) {
    if (h.compact) {
        out += "..";
    } else {
        out += h.header;
        out += '.';
        out += h.claims;
        out += '.';
    }
    out += h.signature;
    out += ";info=<";
    out += h.info;
    out += '>';
    if (h.alg) {
        out += ";alg=";
        out += *h.alg;
    }
    if (h.ppt) {
        out += ";ppt=";
        out += *h.ppt;
    }
}

}  // namespace identity

namespace uri {

bool is_absolute(std::string_view text) noexcept {
    const std::size_t colon = text.find(':');
    // Something must stand on both sides of the first colon: ":x" and "tel:" fail, "tel:x" passes.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return false;
    if (!ascii::is_alpha(text[0])) return false;
    for (std::size_t k = 1; k < colon; ++k) {
        const char c = text[k];
        if (!ascii::is_alnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative; the cast makes them large,
        // so the range test refuses them.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x21 || b >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}') {
            return false;
        }
    }
    return true;
}

}  // namespace uri
}  // namespace brenvo::stir
