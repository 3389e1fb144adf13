/*
 * Turns a crypto failure into text at three levels: the bare kind name, a fixed sentence, and a
 * diagnostic line joining both with the operation that failed. The first two return views of
 * string literals, so they allocate nothing and their results outlive the error object. Only
 * debug() builds a new string, from the other two.
 */
#include "crypto/error.h"

#include <fmt/core.h>

namespace brenvo::crypto {

std::string_view to_string(CryptoError::Kind kind) noexcept {
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a Kind added without a text.
    switch (kind) {
        case CryptoError::Kind::InvalidKeyLength: return "InvalidKeyLength";
        case CryptoError::Kind::InvalidNonceLength: return "InvalidNonceLength";
        case CryptoError::Kind::InvalidLength: return "InvalidLength";
        case CryptoError::Kind::InvalidPrivateKey: return "InvalidPrivateKey";
        case CryptoError::Kind::InvalidPublicKey: return "InvalidPublicKey";
        case CryptoError::Kind::AuthenticationFailed: return "AuthenticationFailed";
        case CryptoError::Kind::BackendFailure: return "BackendFailure";
    }
    return "Unknown";
}

std::string_view CryptoError::message() const noexcept {
    switch (kind) {
        case Kind::InvalidKeyLength: return "key length not supported";
        case Kind::InvalidNonceLength: return "nonce must be 12 bytes";
        case Kind::InvalidLength: return "buffer length not valid";
        case Kind::InvalidPrivateKey: return "private key out of range";
        case Kind::InvalidPublicKey: return "public key not a valid point";
        case Kind::AuthenticationFailed: return "authentication failed";
        case Kind::BackendFailure: return "crypto backend failure";
    }
    return "unknown crypto error";
}

std::string CryptoError::debug() const {
    // Without an operation the "in" part is dropped: "InvalidLength: buffer length not valid"
    // instead of "InvalidLength in AesGcm::seal: buffer length not valid".
    if (operation.empty()) return fmt::format("{}: {}", to_string(kind), message());
    return fmt::format("{} in {}: {}", to_string(kind), operation, message());
}

}  // namespace brenvo::crypto
