#pragma once
// Errors of the crypto adapter. Texts are fixed: they never carry key material,
// and the caller decides what (if anything) reaches a log.

#include <string>
#include <string_view>

namespace brenvo::crypto {

struct CryptoError {
    enum class Kind {
        InvalidKeyLength,      // a symmetric key of a size the algorithm does not take
        InvalidNonceLength,    // a nonce other than 12 bytes
        InvalidLength,         // an input or output buffer of the wrong size
        InvalidPrivateKey,     // a scalar that is 0 or not below the group order
        InvalidPublicKey,      // a malformed point, one off the curve, or infinity
        AuthenticationFailed,  // an AEAD tag that does not match
        BackendFailure,        // OpenSSL refused an operation that should succeed
    };

    Kind kind;
    // What was being done when it failed (a literal, e.g. "AesGcm::open").
    std::string_view operation = {};

    std::string_view message() const noexcept;
    // Kind, operation and text together, for diagnostics.
    std::string debug() const;
};

std::string_view to_string(CryptoError::Kind kind) noexcept;

}  // namespace brenvo::crypto
