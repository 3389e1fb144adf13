/*
 * Checks an RSA PKCS#1 v1.5 signature against a SHA-256 digest that is already computed. The inner
 * verify() may return at any check, so the exported function clears OpenSSL's error queue in one
 * place for all of those exits.
 */
#include "crypto/rsa.h"

#include <climits>

#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "crypto/openssl_util.h"

namespace brenvo::crypto {

namespace {
// Shorter moduli are factorable; refusing them keeps a forged key from passing.
constexpr int kMinModulusBits = 1024;

bool verify(ByteView spki_der, ByteView digest32, ByteView sig) {
    if (digest32.size() != 32 || spki_der.empty() || spki_der.size() > LONG_MAX) return false;
    const unsigned char* p = spki_der.data();
    ossl::Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki_der.size())));
    if (!key || p != spki_der.data() + spki_der.size()) return false;
    if (EVP_PKEY_is_a(key.get(), "RSA") != 1 || EVP_PKEY_get_bits(key.get()) < kMinModulusBits) return false;
    // Such a signature is exactly as long as the modulus, e.g. 256 bytes for a 2048-bit key.
    if (sig.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key.get()))) return false;

    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // Padding and digest can only be set once verify_init has chosen the operation. Results are
    // compared with 1 because OpenSSL may also report errors as negative values, which would count
    // as true.
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
           EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest32.data(), digest32.size()) == 1;
}
}  // namespace

bool rsa_pkcs1_sha256_verify(ByteView spki_der, ByteView digest32, ByteView sig) {
    const bool ok = verify(spki_der, digest32, sig);
    ossl::clear_errors();
    return ok;
}

}  // namespace brenvo::crypto
