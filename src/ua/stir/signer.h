#pragma once
// An account's signing key (a P-256 scalar from raw bytes, SEC1 or PKCS#8 DER, or
// PEM of either) and certificate URL, and the signing of outgoing PASSporTs.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "base/secret.h"
#include "ua/stir/json.h"

namespace brenvo::stir {

struct SigningError {
    enum class Kind : std::uint8_t { BadKey, BadCertificateUri, NoDestination, TooLong };
    Kind kind = Kind::BadKey;

    std::string_view message() const noexcept;
    std::string debug() const;
    friend bool operator==(const SigningError&, const SigningError&) = default;
};

// Made once per account and shared by the calls that sign with it; the scalar
// is wiped when the last holder lets go.
struct StirSigner {
    std::string certificate_url;
    SecretBytes private_key;  // 32 bytes, 1 to n - 1
};
using SharedSigner = std::shared_ptr<const StirSigner>;

namespace signer {

Result<SharedSigner, SigningError> read_key(ByteView key, std::string_view certificate_url);
// `new` of the signing-key rules (a C++ keyword, hence the name).
Result<SharedSigner, SigningError> create(ByteView scalar32, std::string_view certificate_url);

}  // namespace signer

namespace der {

// SEC1 ECPrivateKey (RFC 5915) or PKCS#8 PrivateKeyInfo (RFC 5958) of a P-256 key.
Result<SecretBytes, SigningError> read_private_key(ByteView der);

}  // namespace der

namespace passport {

struct SignedParts {
    std::string header;
    std::string claims;
    std::string signature;
};

// The Identity header field value for the claims: full form, ES256 with an
// RFC 6979 nonce, s as computed.
Result<std::string, SigningError> sign_identity(const StirSigner& signer, const PassportClaims& claims);
Result<SignedParts, SigningError> sign(const StirSigner& signer, const PassportClaims& claims);

}  // namespace passport

namespace identity {

Result<std::string, SigningError> for_signed(std::string_view certificate_url, const passport::SignedParts& parts,
                                             bool shaken);

}  // namespace identity
}  // namespace brenvo::stir
