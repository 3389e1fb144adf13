/*
 * Parses a peer's key only to answer yes or no: the parsed object is dropped on return and
 * OpenSSL's error queue is cleared, so a refusal carries no reason.
 */
#include "crypto/public_key.h"

#include <climits>

#include <openssl/x509.h>

#include "crypto/openssl_util.h"

namespace brenvo::crypto {

bool p256_point_valid(ByteView sec1) {
    ossl::EcGroup group = ossl::p256_group();
    ossl::BnCtx ctx(BN_CTX_new());
    const bool ok = group && ctx && ossl::parse_p256_point(group.get(), sec1, ctx.get()) != nullptr;
    ossl::clear_errors();
    return ok;
}

bool rsa_spki_usable(ByteView spki_der, std::size_t min_bits, std::size_t max_bits) {
    if (spki_der.empty() || spki_der.size() > LONG_MAX) return false;
    const unsigned char* p = spki_der.data();
    ossl::Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki_der.size())));
    // d2i_PUBKEY moves p past what it consumed, so p at the end proves nothing trails the key.
    bool ok = key && p == spki_der.data() + spki_der.size() && EVP_PKEY_is_a(key.get(), "RSA") == 1;
    if (ok) {
        const int bits = EVP_PKEY_get_bits(key.get());
        // Positive is tested first, as a negative int would turn into a huge size_t.
        ok = bits > 0 && static_cast<std::size_t>(bits) >= min_bits && static_cast<std::size_t>(bits) <= max_bits;
    }
    ossl::clear_errors();
    return ok;
}

}  // namespace brenvo::crypto
