#pragma once
// RSA signature verification, PKCS#1 v1.5 with SHA-256 (RSASSA-PKCS1-v1_5), for
// certificates and identity tokens signed by others. No RSA signing is offered.

#include "base/bytes.h"

namespace brenvo::crypto {

// spki_der: a DER SubjectPublicKeyInfo holding an RSA key of at least 1024 bits, with
// nothing after it. digest32: SHA-256 of the signed message, computed by the caller
// (digest::sha256) -- the message itself is not taken. sig: exactly the modulus
// size. False for any malformed input, non-RSA key or bad signature.
bool rsa_pkcs1_sha256_verify(ByteView spki_der, ByteView digest32, ByteView sig);

}  // namespace brenvo::crypto
