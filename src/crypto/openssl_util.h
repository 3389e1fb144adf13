#pragma once
// Internal to the crypto module: owning handles for OpenSSL objects and the P-256
// helpers shared by ECDH and ECDSA. Never included from a public header.

#include <cstdint>
#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "base/bytes.h"

namespace brenvo::crypto::ossl {

struct BnClearFree { void operator()(BIGNUM* p) const noexcept { BN_clear_free(p); } };
struct BnCtxFree { void operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); } };
struct BnMontFree { void operator()(BN_MONT_CTX* p) const noexcept { BN_MONT_CTX_free(p); } };
struct EcGroupFree { void operator()(EC_GROUP* p) const noexcept { EC_GROUP_free(p); } };
struct EcPointClearFree { void operator()(EC_POINT* p) const noexcept { EC_POINT_clear_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* p) const noexcept { EVP_PKEY_CTX_free(p); } };

// Every BIGNUM is cleared on release: most of them hold secrets or values derived from one.
using Bn = std::unique_ptr<BIGNUM, BnClearFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using BnMont = std::unique_ptr<BN_MONT_CTX, BnMontFree>;
using EcGroup = std::unique_ptr<EC_GROUP, EcGroupFree>;
using EcPoint = std::unique_ptr<EC_POINT, EcPointClearFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// A BIGNUM for a secret: constant-time code paths wherever OpenSSL has them.
inline Bn secret_bn() {
    Bn bn(BN_new());
    if (bn) BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
    return bn;
}

inline EcGroup p256_group() { return EcGroup(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }

// Parses a SEC1 point (65-byte uncompressed or 33-byte compressed) and keeps it only
// if it is a finite point on the curve with both coordinates below p. Null otherwise.
EcPoint parse_p256_point(const EC_GROUP* group, ByteView sec1, BN_CTX* ctx);

// 32-byte big-endian scalar in [1, n-1]; the comparison does not branch on the bytes.
bool p256_scalar_in_range(ByteView scalar32) noexcept;

// Leaves no OpenSSL error behind for an unrelated caller to trip over.
inline void clear_errors() noexcept { ERR_clear_error(); }

}  // namespace brenvo::crypto::ossl
