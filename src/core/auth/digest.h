#pragma once
// Digest access authentication (RFC 3261 section 22 with the RFC 7616
// algorithms, qop "auth" only): reading one Digest challenge and writing the
// credentials that answer it. Both are pure functions of their inputs; what is
// remembered between requests lives in the challenge store.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/secret.h"
#include "core/message/header_grammar.h"
#include "core/message/raw_message.h"

namespace brenvo::auth {

using SharedText = std::shared_ptr<const std::string>;
inline SharedText share(std::string_view text) { return std::make_shared<const std::string>(text); }
// The text of a shared text, empty for none.
inline std::string_view view(const SharedText& text) noexcept { return text ? std::string_view(*text) : std::string_view(); }

// The number is the value's position; it is what gets stored and compared.
enum class DigestAlgorithm : std::uint8_t {
    Md5 = 0,
    Md5Sess = 1,
    Sha256 = 2,
    Sha256Sess = 3,
    Sha512_256 = 4,
    Sha512_256Sess = 5,
};

// "MD5", "MD5-sess", "SHA-256", "SHA-256-sess", "SHA-512-256", "SHA-512-256-sess".
std::string_view digest_algorithm_token(DigestAlgorithm algorithm) noexcept;
// ASCII case-insensitive; none for a token outside the six.
std::optional<DigestAlgorithm> digest_algorithm_from_token(std::string_view token) noexcept;
bool is_sess(DigestAlgorithm algorithm) noexcept;

struct DigestChallenge {
    std::optional<SharedText> opaque;
    SharedText realm;
    SharedText nonce;
    DigestAlgorithm algorithm = DigestAlgorithm::Md5;
    bool qop_auth = false;
    bool stale = false;
    bool proxy = false;  // from Proxy-Authenticate (a 407)
};

// Which account a credentials record belongs to, as the user agent numbers its
// accounts. Stored challenges answer preemptively only for the account that
// answered them.
using AccountId = std::uint64_t;

// What an account answers with. Move-only: the password and the token are
// wiped when released; copies are made with clone().
struct AuthCredentials {
    AccountId account = 0;
    SharedText user;  // empty in a token-only record
    std::optional<SecretBytes> password;
    std::optional<SecretBytes> access_token;

    AuthCredentials clone() const;
};

// The account's auth_user and auth_password, both copied (the password also
// when it is empty), no token.
AuthCredentials password_credentials(AccountId account, std::string_view user, ByteView password);

// One challenge as the header grammar split it. None when it is not a usable
// Digest challenge; that is never an error.
std::optional<DigestChallenge> parse_digest_challenge(const message::header::Challenge& challenge, bool proxy);

// The algorithm's hash of the bytes as lower-case hex (32 digits for MD5, 64
// otherwise).
std::string hash_hex(DigestAlgorithm algorithm, ByteView bytes);
// The same into wiped storage, for values derived from the password.
SecretBytes hash_hex_secret(DigestAlgorithm algorithm, ByteView bytes);

// Appends name="value" with a backslash before every '"' and '\'.
void write_quoted_param(std::string& out, std::string_view name, std::string_view value);

// The complete Authorization / Proxy-Authorization value ("Digest username=...")
// for this request, or none when the credentials hold no password.
std::optional<std::string> digest_credentials(const DigestChallenge& challenge, const AuthCredentials& credentials,
                                              const message::Method& method, std::string_view request_uri,
                                              std::uint32_t nonce_count, std::string_view cnonce);

}  // namespace brenvo::auth
