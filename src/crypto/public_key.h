#pragma once
// Checks of public keys received from peers, before they are kept for later
// signature verification: a P-256 point, and an RSA SubjectPublicKeyInfo.

#include <cstddef>

#include "base/bytes.h"

namespace brenvo::crypto {

// True for a SEC1 point (65-byte uncompressed or 33-byte compressed) that is a
// finite point on P-256 with both coordinates below p.
bool p256_point_valid(ByteView sec1);

// True when spki_der is one DER SubjectPublicKeyInfo (nothing after it) holding an
// RSA key whose modulus has between min_bits and max_bits bits.
bool rsa_spki_usable(ByteView spki_der, std::size_t min_bits, std::size_t max_bits);

}  // namespace brenvo::crypto
