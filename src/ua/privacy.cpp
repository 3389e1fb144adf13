/*
 * Builds a header value from privacy flags and, independently of that, scans a request's header
 * list for a token that asks for privacy.
 */
#include "ua/privacy.h"

#include "base/ascii.h"
#include "core/message/header_text.h"

namespace brenvo::privacy {

std::optional<std::string> header_value(const Privacy& p) {
    std::string out;
    const std::pair<bool, std::string_view> tokens[] = {
        {p.header, "header"}, {p.session, "session"}, {p.user, "user"}, {p.id, "id"}, {p.critical, "critical"}};
    for (const auto& [set, token] : tokens) {
        if (!set) continue;
        if (!out.empty()) out += ';';
        out += token;
    }
    // The other flags outrank none: user and none together give "user", and none alone gives
    // "none".
    if (!out.empty()) return out;
    if (p.none) return std::string("none");
    return std::nullopt;
}

bool requested(std::span<const std::pair<std::string, std::string>> headers) {
    for (const auto& [name, value] : headers) {
        if (!ascii::iequals(name, "privacy")) continue;
        std::string_view rest = value;
        while (true) {
            const std::size_t semi = rest.find(';');
            // On the last token semi is npos, so substr takes all that is left. ";none; id" yields
            // an empty token, then none, then id, which returns true.
            const std::string_view token = message::header::trim_lws(rest.substr(0, semi));
            if (!token.empty() && !ascii::iequals(token, "none")) return true;
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
    return false;
}

}  // namespace brenvo::privacy
