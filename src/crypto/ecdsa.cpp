/*
 * Signs and verifies P-256 ECDSA over 32-byte digests. Signing draws nonces from an HMAC-based
 * generator seeded with the private key and digest, so equal inputs give equal signatures, and
 * does the arithmetic with OpenSSL big numbers. Verification funnels into one path: verify_der
 * parses strictly into a 64-byte r || s and calls verify_raw, which checks ranges and lets OpenSSL
 * decide. Verifiers answer false for malformed input and backend failures alike.
 */
#include "crypto/ecdsa.h"

#include <cassert>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/params.h>

#include "base/secret.h"
#include "crypto/digest.h"
#include "crypto/openssl_util.h"

namespace brenvo::crypto::ecdsa {

namespace {

using Kind = CryptoError::Kind;
using Scalar = std::array<std::uint8_t, 32>;

// The group order n, big-endian, for the byte-wise reduction in bits2octets.
constexpr Scalar kOrder = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                           0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                           0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// bits2octets for qlen = hlen = 256: the digest reduced once modulo n (a 256-bit value
// is below 2n, so one conditional subtraction suffices). The digest is public.
Scalar bits2octets(ByteView digest32) noexcept {
    Scalar diff{};
    unsigned borrow = 0;
    // Subtracts n from the least significant byte upwards. An unsigned result below zero wraps and
    // sets bit 8: 0x10 - 0x51 leaves byte 0xbf and a borrow of 1. A borrow left after the top byte
    // means the digest was smaller than n.
    for (std::size_t i = 32; i-- > 0;) {
        const unsigned d = static_cast<unsigned>(digest32[i]) - kOrder[i] - borrow;
        diff[i] = static_cast<std::uint8_t>(d);
        borrow = (d >> 8) & 1u;
    }
    if (borrow != 0) std::memcpy(diff.data(), digest32.data(), 32);  // digest < n: unchanged
    return diff;
}

// K = HMAC_K(V || sep || x || h), then V = HMAC_K(V).
void rfc6979_update(Scalar& k, Scalar& v, std::uint8_t sep, ByteView x, ByteView h) noexcept {
    {
        // The block ends this HMAC before the next one starts, since the V step must be keyed with
        // the K assigned here.
        hmac::HmacSha256 mac(k);
        mac.update(v);
        mac.update(ByteView(&sep, 1));
        mac.update(x);
        mac.update(h);
        k = mac.finish();
    }
    hmac::HmacSha256 mac(k);
    mac.update(v);
    v = mac.finish();
}

CryptoError backend(const char* op) {
    ossl::clear_errors();
    return CryptoError{Kind::BackendFailure, op};
}

bool is_zero(const BIGNUM* bn) { return BN_is_zero(bn) == 1; }

// Reads one DER INTEGER at der[pos], minimal and positive, into a 32-byte big-endian
// value. Advances pos past it.
bool read_der_integer(ByteView der, std::size_t& pos, Scalar& out) {
    if (pos + 2 > der.size() || der[pos] != 0x02) return false;
    const std::size_t len = der[pos + 1];
    pos += 2;
    // 33 bytes is the most a 256-bit value takes: 32 plus a zero byte that keeps the top bit from
    // reading as a sign.
    if (len == 0 || len > 33 || pos + len > der.size()) return false;
    const std::uint8_t* p = der.data() + pos;
    if (p[0] & 0x80) return false;                          // negative
    if (len > 1 && p[0] == 0x00 && !(p[1] & 0x80)) return false;  // needless leading zero
    std::size_t n = len;
    // Drops the sign byte. A lone 00 stays as the value zero, which the range check in verify_raw
    // has to deal with.
    if (p[0] == 0x00 && len > 1) {
        ++p;
        --n;
    }
    // Catches 33 bytes that do not begin with zero, a number too large for out.
    if (n > 32) return false;
    out.fill(0);
    // Right-aligns the value: three bytes land in out[29] to out[31], below the zeros.
    std::memcpy(out.data() + (32 - n), p, n);
    pos += len;
    return true;
}

// An EVP key for a validated P-256 point (any SEC1 form in, uncompressed handed on).
ossl::Pkey p256_public_key(ByteView pub_sec1) {
    ossl::BnCtx ctx(BN_CTX_new());
    ossl::EcGroup group = ossl::p256_group();
    if (!ctx || !group) return nullptr;
    ossl::EcPoint point = ossl::parse_p256_point(group.get(), pub_sec1, ctx.get());
    if (!point) return nullptr;
    // The parameter array below points into this buffer instead of copying it, so it must live
    // until EVP_PKEY_fromdata returns.
    std::array<std::uint8_t, 65> octets{};
    if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, octets.data(), octets.size(),
                           ctx.get()) != octets.size()) {
        return nullptr;
    }
    // A writable array because the constructor function takes a non-const pointer; the size 0
    // passed with it tells OpenSSL to measure the string.
    char group_name[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, octets.data(), octets.size()),
        OSSL_PARAM_construct_end(),
    };
    ossl::PkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
        EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        return nullptr;
    }
    // Ownership of raw passes to the returned wrapper.
    return ossl::Pkey(raw);
}

bool verify_with_openssl(ByteView pub_sec1, ByteView digest32, const Scalar& r, const Scalar& s) {
    ossl::Pkey key = p256_public_key(pub_sec1);
    if (!key) return false;

    // OpenSSL takes DER; re-encoding our checked r and s gives it the canonical form.
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* rb = BN_bin2bn(r.data(), 32, nullptr);
    BIGNUM* sb = BN_bin2bn(s.data(), 32, nullptr);
    // ECDSA_SIG_set0 takes over rb and sb only when it succeeds. Until then they are freed
    // separately; afterwards ECDSA_SIG_free releases them with the signature. The free functions
    // accept null, so one branch covers each partial failure.
    if (sig == nullptr || rb == nullptr || sb == nullptr || ECDSA_SIG_set0(sig, rb, sb) != 1) {
        BN_free(rb);
        BN_free(sb);
        ECDSA_SIG_free(sig);
        return false;
    }
    // A null pointer makes i2d_ECDSA_SIG allocate the output, which is why it is released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    if (der_len <= 0) return false;

    ossl::PkeyCtx vctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // The digest is already computed; naming SHA-256 only tells OpenSSL what it is and how long it
    // should be. EVP_PKEY_verify returns 0 for a mismatch and may return a negative value on
    // error, hence the comparison with 1.
    const bool ok = vctx && EVP_PKEY_verify_init(vctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(vctx.get(), EVP_sha256()) == 1 &&
                    EVP_PKEY_verify(vctx.get(), der, static_cast<std::size_t>(der_len), digest32.data(),
                                    digest32.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

}  // namespace

namespace detail {

// Sizes are only asserted, so callers check them first, as rfc6979_nonce and sign_deterministic
// do. K starts as zeros and V as ones, and the two updates mix in the key and reduced digest under
// different separators.
Rfc6979Generator::Rfc6979Generator(ByteView priv32, ByteView digest32) noexcept {
    assert(priv32.size() == 32 && digest32.size() == 32);
    k_.fill(0x00);
    v_.fill(0x01);
    const Scalar h = bits2octets(digest32);
    rfc6979_update(k_, v_, 0x00, priv32, h);
    rfc6979_update(k_, v_, 0x01, priv32, h);
}

Rfc6979Generator::~Rfc6979Generator() {
    secure_wipe(k_.data(), k_.size());
    secure_wipe(v_.data(), v_.size());
}

std::array<std::uint8_t, 32> Rfc6979Generator::next() noexcept {
    // A further call means the last candidate was rejected, so K and V move on first; without this
    // step the sequence would not follow the RFC. The empty views leave only V and the zero byte
    // as input.
    if (!first_) rfc6979_update(k_, v_, 0x00, {}, {});
    first_ = false;
    // qlen = hlen: one HMAC block is the whole candidate T.
    hmac::HmacSha256 mac(k_);
    mac.update(v_);
    v_ = mac.finish();
    return v_;
}

Result<std::array<std::uint8_t, 32>, CryptoError> rfc6979_nonce(ByteView priv32, ByteView digest32) {
    if (!ossl::p256_scalar_in_range(priv32)) return fail(CryptoError{Kind::InvalidPrivateKey, "rfc6979_nonce"});
    if (digest32.size() != 32) return fail(CryptoError{Kind::InvalidLength, "rfc6979_nonce"});
    Rfc6979Generator gen(priv32, digest32);
    // Repeats until a candidate lies in range, which almost always happens on the first pass.
    for (;;) {
        const auto k = gen.next();
        if (ossl::p256_scalar_in_range(k)) return k;
    }
}

}  // namespace detail

Result<std::array<std::uint8_t, 64>, CryptoError> sign_deterministic(ByteView priv32, ByteView digest32) {
    constexpr const char* kOp = "ecdsa::sign_deterministic";
    if (!ossl::p256_scalar_in_range(priv32)) return fail(CryptoError{Kind::InvalidPrivateKey, kOp});
    if (digest32.size() != 32) return fail(CryptoError{Kind::InvalidLength, kOp});

    ossl::BnCtx ctx(BN_CTX_new());
    ossl::EcGroup group = ossl::p256_group();
    if (!ctx || !group) return fail(backend(kOp));
    // Borrowed from group, so it must not be freed and is valid only while group lives.
    const BIGNUM* n = EC_GROUP_get0_order(group.get());
    ossl::BnMont mont(BN_MONT_CTX_new());
    ossl::Bn n_minus_2(BN_dup(n));
    // May be n or more at this point. It is reduced below because BN_mod_add_quick requires both
    // operands to be under n.
    ossl::Bn e(BN_bin2bn(digest32.data(), 32, nullptr));
    // The Montgomery copies exist because multiplying one Montgomery operand by one plain operand
    // yields a plain result, so r * d and the product for s need no conversion back.
    ossl::Bn d = ossl::secret_bn(), d_mont = ossl::secret_bn();
    ossl::Bn k = ossl::secret_bn(), k_inv = ossl::secret_bn(), k_inv_mont = ossl::secret_bn();
    ossl::Bn x(BN_new()), r(BN_new()), t = ossl::secret_bn(), s = ossl::secret_bn();
    ossl::EcPoint big_r(EC_POINT_new(group.get()));
    if (!n || !mont || !n_minus_2 || !e || !d || !d_mont || !k || !k_inv || !k_inv_mont || !x || !r || !t || !s ||
        !big_r || BN_MONT_CTX_set(mont.get(), n, ctx.get()) != 1 || BN_sub_word(n_minus_2.get(), 2) != 1 ||
        BN_nnmod(e.get(), e.get(), n, ctx.get()) != 1 || !BN_bin2bn(priv32.data(), 32, d.get()) ||
        BN_to_montgomery(d_mont.get(), d.get(), mont.get(), ctx.get()) != 1) {
        return fail(backend(kOp));
    }

    detail::Rfc6979Generator gen(priv32, digest32);
    // A candidate k >= n turns up with probability about 2^-32, r or s = 0 far more
    // rarely; the bound only guards against a broken backend looping forever.
    for (int attempt = 0; attempt < 64; ++attempt) {
        Scalar kb = gen.next();
        // The outcome is kept in flags so that kb is wiped before any branch leaves this
        // iteration.
        const bool in_range = ossl::p256_scalar_in_range(kb);
        const bool loaded = in_range && BN_bin2bn(kb.data(), 32, k.get()) != nullptr;
        secure_wipe(kb.data(), kb.size());
        if (!in_range) continue;
        if (!loaded) return fail(backend(kOp));

        // r = (kG).x mod n
        if (EC_POINT_mul(group.get(), big_r.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
            EC_POINT_get_affine_coordinates(group.get(), big_r.get(), x.get(), nullptr, ctx.get()) != 1 ||
            BN_nnmod(r.get(), x.get(), n, ctx.get()) != 1) {
            return fail(backend(kOp));
        }
        // A zero r would drop the private key from s, so the next candidate is tried.
        if (is_zero(r.get())) continue;

        // s = k^-1 (e + r d) mod n: the inverse by Fermat (k^(n-2)) in constant time,
        // the products in Montgomery form so no secret-dependent reduction is taken.
        if (BN_mod_exp_mont_consttime(k_inv.get(), k.get(), n_minus_2.get(), n, ctx.get(), mont.get()) != 1 ||
            BN_mod_mul_montgomery(t.get(), r.get(), d_mont.get(), mont.get(), ctx.get()) != 1 ||
            BN_mod_add_quick(t.get(), t.get(), e.get(), n) != 1 ||
            BN_to_montgomery(k_inv_mont.get(), k_inv.get(), mont.get(), ctx.get()) != 1 ||
            BN_mod_mul_montgomery(s.get(), t.get(), k_inv_mont.get(), mont.get(), ctx.get()) != 1) {
            return fail(backend(kOp));
        }
        if (is_zero(s.get())) continue;

        std::array<std::uint8_t, 64> out{};
        // Fixed-width export: r and s each fill 32 bytes, with leading zeros kept.
        if (BN_bn2binpad(r.get(), out.data(), 32) != 32 || BN_bn2binpad(s.get(), out.data() + 32, 32) != 32) {
            return fail(backend(kOp));
        }
        return out;
    }
    // Reached only when all 64 candidates were rejected.
    return fail(backend(kOp));
}

bool verify_raw(ByteView pub_sec1, ByteView digest32, ByteView rs64) {
    if (digest32.size() != 32 || rs64.size() != 64) return false;
    const ByteView r_bytes = rs64.first(32), s_bytes = rs64.last(32);
    // Rejects r or s outside the scalar range before any curve work is done.
    if (!ossl::p256_scalar_in_range(r_bytes) || !ossl::p256_scalar_in_range(s_bytes)) return false;
    Scalar r{}, s{};
    std::memcpy(r.data(), r_bytes.data(), 32);
    std::memcpy(s.data(), s_bytes.data(), 32);
    const bool ok = verify_with_openssl(pub_sec1, digest32, r, s);
    // A rejected key or signature can leave entries in OpenSSL's error queue, and they are cleared
    // whatever the result.
    ossl::clear_errors();
    return ok;
}

bool verify_der(ByteView pub_sec1, ByteView digest32, ByteView der_sig) {
    // SEQUENCE { INTEGER r, INTEGER s }: at most 2 + 2 * 35 = 72 bytes, so the length
    // always fits the short form and a long form is never minimal.
    if (der_sig.size() < 2 || der_sig[0] != 0x30 || (der_sig[1] & 0x80) != 0 ||
        std::size_t{der_sig[1]} + 2 != der_sig.size()) {
        return false;
    }
    // Skips the SEQUENCE tag and length; read_der_integer moves it forward from there.
    std::size_t pos = 2;
    std::array<std::uint8_t, 64> rs{};
    Scalar r{}, s{};
    // pos must end exactly at the end of the input, so extra bytes after s are refused even when
    // the outer length covers them.
    if (!read_der_integer(der_sig, pos, r) || !read_der_integer(der_sig, pos, s) || pos != der_sig.size()) {
        return false;
    }
    std::memcpy(rs.data(), r.data(), 32);
    std::memcpy(rs.data() + 32, s.data(), 32);
    return verify_raw(pub_sec1, digest32, rs);
}

}  // namespace brenvo::crypto::ecdsa
