/*
 * Derives P-256 public keys and shared secrets with OpenSSL's big-number and curve functions.
 * from_private checks the scalar, computes its public point and stores both; shared_secret
 * multiplies a parsed peer point by the stored scalar and returns the X coordinate. Bad input and
 * OpenSSL failures are reported as different error kinds.
 */
#include "crypto/ecdh.h"

#include "crypto/openssl_util.h"

namespace brenvo::crypto {

namespace {
using Kind = CryptoError::Kind;

// Empties OpenSSL's per-thread error queue, so a later call does not pick up entries left by this
// failure.
CryptoError backend(const char* op) {
    ossl::clear_errors();
    return CryptoError{Kind::BackendFailure, op};
}
}  // namespace

Result<P256KeyPair, CryptoError> P256KeyPair::from_private(ByteView private32) {
    // Has to come first, because BN_bin2bn below reads a fixed 32 bytes.
    if (!ossl::p256_scalar_in_range(private32)) return fail(CryptoError{Kind::InvalidPrivateKey, "P256KeyPair::from_private"});

    ossl::BnCtx ctx(BN_CTX_new());
    ossl::EcGroup group = ossl::p256_group();
    ossl::Bn d = ossl::secret_bn();
    if (!ctx || !group || !d || !BN_bin2bn(private32.data(), 32, d.get())) return fail(backend("P256KeyPair::from_private"));

    ossl::EcPoint q(EC_POINT_new(group.get()));
    std::array<std::uint8_t, 65> pub{};
    if (!q || EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(), ctx.get()) !=
            pub.size()) {
        return fail(backend("P256KeyPair::from_private"));
    }
    return P256KeyPair(SecretBytes(private32), pub);
}

Result<SecretBytes, CryptoError> P256KeyPair::shared_secret(ByteView peer_sec1) const {
    ossl::BnCtx ctx(BN_CTX_new());
    ossl::EcGroup group = ossl::p256_group();
    if (!ctx || !group) return fail(backend("P256KeyPair::shared_secret"));

    ossl::EcPoint peer = ossl::parse_p256_point(group.get(), peer_sec1, ctx.get());
    if (!peer) return fail(CryptoError{Kind::InvalidPublicKey, "P256KeyPair::shared_secret"});

    ossl::Bn d = ossl::secret_bn();
    ossl::EcPoint product(EC_POINT_new(group.get()));
    ossl::Bn x = ossl::secret_bn();
    // Here d is paired with the peer point and the generator slot is null, giving d * peer;
    // from_private does the reverse to get d * G.
    if (!d || !product || !x || !BN_bin2bn(private_.view().data(), 32, d.get()) ||
        EC_POINT_mul(group.get(), product.get(), nullptr, peer.get(), d.get(), ctx.get()) != 1) {
        return fail(backend("P256KeyPair::shared_secret"));
    }
    // The group has prime order and d is in [1, n-1], so infinity cannot come out of
    // a valid peer; checked anyway rather than exporting a meaningless secret.
    if (EC_POINT_is_at_infinity(group.get(), product.get())) {
        return fail(CryptoError{Kind::InvalidPublicKey, "P256KeyPair::shared_secret"});
    }
    SecretBytes secret(std::size_t{32});
    // The padded export keeps leading zero bytes, so the secret is 32 bytes even when X is a
    // smaller number.
    if (EC_POINT_get_affine_coordinates(group.get(), product.get(), x.get(), nullptr, ctx.get()) != 1 ||
        BN_bn2binpad(x.get(), secret.mutable_view().data(), 32) != 32) {
        return fail(backend("P256KeyPair::shared_secret"));
    }
    return secret;
}

}  // namespace brenvo::crypto
