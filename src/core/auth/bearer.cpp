/*
 * Turns Bearer challenge parameters into plain values and checks the tokens that answer them. Each
 * parameter goes through one helper that unquotes it and drops it when it is not UTF-8, so a bad
 * parameter counts as absent and does not reject the challenge. Both ways of building credentials
 * run a given token through parse_b64token, so a token that breaks the grammar yields no
 * credentials at all.
 */
#include "core/auth/bearer.h"

#include "base/ascii.h"
#include "base/utf8.h"
#include "core/message/header_text.h"

namespace brenvo::auth {

namespace {

using message::header::auth_param;
using message::header::unquote;

// Validity is judged on the unquoted text, since that is what callers keep.
std::optional<std::string> utf8_value(std::string_view params, std::string_view name) {
    const auto raw = auth_param(params, name);
    if (!raw) return std::nullopt;
    auto value = unquote(*raw);
    if (!utf8::is_valid(value.view())) return std::nullopt;
    return value.into_string();
}

bool is_b64token_char(char c) noexcept {
    return ascii::is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

}  // namespace

BearerError BearerError::from_value(std::string_view value) {
    if (value == "invalid_request") return {Kind::InvalidRequest, nullptr};
    if (value == "invalid_token") return {Kind::InvalidToken, nullptr};
    if (value == "insufficient_scope") return {Kind::InsufficientScope, nullptr};
    if (value == "invalid_scope") return {Kind::InvalidScope, nullptr};
    // Matching is case-sensitive, so "Invalid_Token" lands here and keeps its spelling for text()
    // to give back.
    return {Kind::Other, share(value)};
}

std::string_view BearerError::text() const noexcept {
    switch (kind) {
        case Kind::InvalidRequest:
            return "invalid_request";
        case Kind::InvalidToken:
            return "invalid_token";
        case Kind::InsufficientScope:
            return "insufficient_scope";
        case Kind::InvalidScope:
            return "invalid_scope";
        case Kind::Other:
            return view(other);
    }
    return {};
}

std::optional<BearerChallenge> parse_bearer_challenge(const message::header::Challenge& challenge, bool proxy) {
    if (!ascii::iequals(challenge.scheme, "Bearer")) return std::nullopt;
    const std::string_view params = challenge.params;
    BearerChallenge out;
    if (auto server = utf8_value(params, "authz_server")) {
        // The scheme matches in either letter case; any other scheme leaves authz_server unset
        // while the rest of the challenge is still read.
        if (server->size() >= 8 && ascii::iequals(std::string_view(*server).substr(0, 8), "https://")) {
            out.authz_server = share(*server);
        }
    }
    auto realm = utf8_value(params, "realm");
    // A missing realm becomes empty text rather than none, so it can still be compared as part of
    // a realm key.
    out.realm = share(realm ? std::string_view(*realm) : std::string_view());
    if (auto scope = utf8_value(params, "scope"); scope && !scope->empty()) out.scope = share(*scope);
    if (auto error = utf8_value(params, "error")) out.error = BearerError::from_value(*error);
    out.proxy = proxy;
    return out;
}

std::optional<SecretBytes> parse_b64token(ByteView token) {
    const std::string_view text = as_text(token);
    std::size_t i = 0;
    while (i < text.size() && is_b64token_char(text[i])) ++i;
    // At least one token character must precede the padding: "ab==" passes, "==" stops here, and
    // "a=b" fails the length test below because only '=' may follow the first '='.
    if (i == 0) return std::nullopt;
    while (i < text.size() && text[i] == '=') ++i;
    if (i != text.size()) return std::nullopt;
    return SecretBytes(token);
}

std::optional<AuthCredentials> token_only_credentials(AccountId account, ByteView token) {
    auto parsed = parse_b64token(token);
    if (!parsed) return std::nullopt;
    AuthCredentials out;
    out.account = account;
    out.user = share("");
    out.access_token = std::move(*parsed);
    return out;
}

std::optional<AuthCredentials> with_access_token(const AuthCredentials& existing, std::optional<ByteView> token) {
    // The copy is made first, as the record would be; a refusal releases (wipes) it.
    AuthCredentials out;
    out.account = existing.account;
    out.user = existing.user;
    if (existing.password) out.password = existing.password->clone();
    // With no token given, the result has none even if `existing` held one, which is how a token
    // is removed.
    if (token) {
        auto parsed = parse_b64token(*token);
        if (!parsed) return std::nullopt;
        out.access_token = std::move(*parsed);
    }
    return out;
}

bool carries_bearer(transport::Protocol protocol) noexcept {
    switch (protocol) {
        case transport::Protocol::Tls:
        case transport::Protocol::Wss:
            return true;
        case transport::Protocol::Udp:
        case transport::Protocol::Tcp:
        case transport::Protocol::Ws:
            return false;
    }
    // Reached only by a value outside the enumerators, which gets no token.
    return false;
}

}  // namespace brenvo::auth
