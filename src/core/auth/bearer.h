#pragma once
// OAuth 2.0 bearer authentication of SIP (RFC 8898, error codes of RFC 6750
// section 3.1): reading a Bearer challenge, and the access token an account
// holds. A token is only ever offered over TLS or WSS (RFC 6750 section 5.3).

#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/secret.h"
#include "core/auth/digest.h"
#include "core/message/header_grammar.h"
#include "core/transport/protocol.h"

namespace brenvo::auth {

struct BearerError {
    enum class Kind : std::uint8_t { InvalidRequest, InvalidToken, InsufficientScope, InvalidScope, Other };
    Kind kind = Kind::Other;
    SharedText other;  // the value as written, for Other only

    // The error parameter's value, byte for byte.
    static BearerError from_value(std::string_view value);
    std::string_view text() const noexcept;
};

struct BearerChallenge {
    SharedText realm;  // empty when none was named (or not UTF-8)
    std::optional<SharedText> scope;
    std::optional<SharedText> authz_server;  // only an https URI
    std::optional<BearerError> error;
    bool proxy = false;  // from Proxy-Authenticate (a 407)
};

// None when the scheme is not Bearer; a Bearer challenge is never refused.
std::optional<BearerChallenge> parse_bearer_challenge(const message::header::Challenge& challenge, bool proxy);

// An owned copy when the bytes satisfy the b64token rule of RFC 6750 section 2.1.
std::optional<SecretBytes> parse_b64token(ByteView token);
// Empty user, no password, the token; none when the token breaks the rule.
std::optional<AuthCredentials> token_only_credentials(AccountId account, ByteView token);
// The same account and user, a copy of the password, and the new token (none:
// no token). None when the token breaks the rule.
std::optional<AuthCredentials> with_access_token(const AuthCredentials& existing, std::optional<ByteView> token);

// Whether a bearer token may travel over this transport: TLS and WSS only.
bool carries_bearer(transport::Protocol protocol) noexcept;

}  // namespace brenvo::auth
