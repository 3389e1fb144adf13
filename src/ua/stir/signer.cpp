/*
 * Turns a configured P-256 key and certificate URI into an immutable shared signer, then signs
 * call claims with it. Key bytes are sorted by shape into raw, DER or PEM, each is reduced to a
 * 32-byte scalar, and create range-checks that scalar before a StirSigner is made. For a call,
 * sign encodes header and claims, hashes them joined by a dot and signs the digest; for_signed
 * then writes the parts as an Identity header value under a length limit. Signing relies on the
 * check made in create.
 */
#include "ua/stir/signer.h"

#include <fmt/core.h>

#include "base/base64.h"
#include "base/utf8.h"
#include "crypto/der.h"
#include "crypto/digest.h"
#include "crypto/ecdsa.h"
#include "ua/stir/certificate.h"
#include "ua/stir/identity.h"
#include "ua/stir/passport.h"
#include "ua/stir/pem.h"

namespace brenvo::stir {

std::string_view SigningError::message() const noexcept {
    switch (kind) {
        case Kind::BadKey: return "not a P-256 private key";
        case Kind::BadCertificateUri: return "the certificate URI is not an absolute URI";
        case Kind::NoDestination: return "no destination";
        case Kind::TooLong: return "the Identity header field would be too long";
    }
    return "";
}

std::string SigningError::debug() const {
    switch (kind) {
        case Kind::BadKey: return "BadKey";
        case Kind::BadCertificateUri: return "BadCertificateUri";
        case Kind::NoDestination: return "NoDestination";
        case Kind::TooLong: return "TooLong";
    }
    return "";
}

namespace {

namespace shared_der = ::brenvo::der;

// Shared by the parsers below, so a caller learns that the key was refused but not at which step.
constexpr SigningError kBadKey{SigningError::Kind::BadKey};

// Decoded key material lives in wiping storage only.
SecretBytes secret_of(std::vector<std::uint8_t>&& bytes) {
    SecretBytes s(bytes);
    // The vector still holds the key after the copy above, so it is overwritten before it is
    // freed.
    secure_wipe(bytes.data(), bytes.size());
    return s;
}

// Reads a SEC1 key from just after its version: an OCTET STRING of exactly 32 bytes, then an
// optional [0] element naming the curve. A key without that element is taken as P-256, one that
// names another curve is refused. out is written only on success.
bool ec_private_key(ByteView rest, SecretBytes& out) {
    auto scalar = shared_der::read_element(rest, 0x04);
    if (!scalar || scalar->content.size() != 32) return false;
    ByteView after = scalar->rest;
    if (after.size() >= 2) {
        auto params = shared_der::read_element(after, 0xA0);
        if (params) {
            auto curve = shared_der::read_exact(params->content, 0x06);
            if (!curve || !std::equal(curve->begin(), curve->end(), oid::kPrime256v1.begin(), oid::kPrime256v1.end()) ||
                curve->size() != oid::kPrime256v1.size()) {
                return false;
            }
        }
    }
    out = SecretBytes(scalar->content);
    return true;
}

// Unwraps PKCS#8 from just after its version. The algorithm must be the EC key type followed by
// the P-256 OID and nothing else; the OCTET STRING then holds a whole SEC1 key, whose version must
// be 1 and whose remainder goes to ec_private_key.
bool pkcs8(ByteView rest, SecretBytes& out) {
    auto algorithm = shared_der::read_element(rest, 0x30);
    if (!algorithm || algorithm->rest.empty()) return false;
    auto first = shared_der::read_element(algorithm->content, 0x06);
    if (!first) return false;
    auto second = shared_der::read_exact(first->rest, 0x06);
    const auto same = [](ByteView a, const Oid& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); };
    if (!second || !same(first->content, oid::kEcPublicKey) || !same(*second, oid::kPrime256v1)) return false;
    auto octets = shared_der::read_element(algorithm->rest, 0x04);
    if (!octets) return false;
    auto inner = shared_der::read_exact(octets->content, 0x30);
    if (!inner) return false;
    auto version = shared_der::read_element(*inner, 0x02);
    if (!version) return false;
    auto v = shared_der::read_uint(version->content);
    if (!v || *v != 1) return false;
    return ec_private_key(version->rest, out);
}

constexpr std::string_view kPkcs8Label = "PRIVATE KEY";
constexpr std::string_view kSec1Label = "EC PRIVATE KEY";

// Scans for the first block with a supported label and lets it decide the result: if it fails to
// decode, later blocks are not tried. Blocks with other labels are skipped, but an unclosed block
// or one whose END label differs fails the whole text.
Result<SecretBytes, SigningError> read_pem_key(std::string_view text) {
    if (!utf8::is_valid(text)) return fail(kBadKey);
    PemLines lines{text};
    std::string_view line;
    const auto is_begin = [](std::string_view l) {
        // 16 is the 11 opening characters plus the 5 closing dashes, so the label length computed
        // below cannot wrap.
        return l.size() >= 16 && l.substr(0, 11) == "-----BEGIN " && l.substr(l.size() - 5) == "-----";
    };
    while (lines.next(line)) {
        if (!is_begin(line)) continue;
        const std::string_view begin = line;
        const std::string_view label = begin.substr(11, begin.size() - 16);
        std::string body;
        bool ended = false;
        while (lines.next(line)) {
            if (line.empty()) continue;
            if (line.size() > 13 && line.substr(0, 9) == "-----END " && line.substr(line.size() - 5) == "-----") {
                ended = true;
                break;
            }
            append_pem_body(line, body);
        }
        const auto wipe_body = [&] { secure_wipe(body.data(), body.size()); };
        // END is two characters shorter than BEGIN, so lines with equal labels differ by two: 25
        // and 27 characters for PRIVATE KEY. ended is tested first because line holds an END line
        // only then.
        if (!ended || line.size() + 2 != begin.size() || line.substr(9, line.size() - 14) != label) {
            wipe_body();
            return fail(kBadKey);
        }
        if (label != kPkcs8Label && label != kSec1Label) {
            wipe_body();
            continue;
        }
        auto decoded = base64_decode(body);
        wipe_body();
        if (!decoded) return fail(kBadKey);
        SecretBytes der = secret_of(std::move(*decoded));
        return der::read_private_key(der.view());
    }
    return fail(kBadKey);
}

std::string encode_json(const JsonValue& v) {
    std::string text;
    json::write_canonical(v, text);
    return base64url_encode(as_bytes(text));
}

}  // namespace

namespace der {

Result<SecretBytes, SigningError> read_private_key(ByteView bytes) {
    auto seq = shared_der::read_exact(bytes, 0x30);
    if (!seq) return fail(kBadKey);
    auto version = shared_der::read_element(*seq, 0x02);
    if (!version || version->rest.empty()) return fail(kBadKey);
    auto v = shared_der::read_uint(version->content);
    if (!v || *v > 1) return fail(kBadKey);
    SecretBytes out;
    // Version 1 occurs in SEC1 and in the newer PKCS#8 form, so the next tag decides: 0x04 is the
    // SEC1 scalar, while PKCS#8 continues with its algorithm SEQUENCE. The emptiness check above
    // makes rest[0] readable.
    const bool sec1 = *v == 1 && version->rest[0] == 0x04;
    const bool ok = sec1 ? ec_private_key(version->rest, out) : pkcs8(version->rest, out);
    if (!ok) return fail(kBadKey);
    return out;
}

}  // namespace der

namespace signer {

Result<SharedSigner, SigningError> create(ByteView scalar32, std::string_view certificate_url) {
    Es256Signature probe{};
    // Has to precede the copies, each of which writes 32 bytes into probe.
    if (scalar32.size() != 32) return fail(kBadKey);
    // The scalar range test of r and s serves for the key: 1 to n - 1.
    std::copy(scalar32.begin(), scalar32.end(), probe.begin());
    std::copy(scalar32.begin(), scalar32.end(), probe.begin() + 32);
    const bool in_range = es256_scalars_in_range(probe);
    secure_wipe(probe.data(), probe.size());
    if (!in_range) return fail(kBadKey);
    if (!uri::is_absolute(certificate_url)) return fail(SigningError{SigningError::Kind::BadCertificateUri});
    return std::make_shared<const StirSigner>(StirSigner{std::string(certificate_url), SecretBytes(scalar32)});
}

Result<SharedSigner, SigningError> read_key(ByteView key, std::string_view certificate_url) {
    // Length is tested first: 32 bytes are taken as a raw scalar even if they begin with 0x30.
    // Otherwise a leading 0x30, the DER SEQUENCE tag, selects DER, and the rest, empty input
    // included, is read as PEM.
    if (key.size() == 32) return create(key, certificate_url);
    auto scalar = (!key.empty() && key[0] == 0x30) ? der::read_private_key(key) : read_pem_key(as_text(key));
    if (!scalar) return fail(scalar.error());
    return create(scalar->view(), certificate_url);
}

}  // namespace signer

namespace passport {

Result<SignedParts, SigningError> sign(const StirSigner& signer, const PassportClaims& claims) {
    if (claims.dest.empty()) return fail(SigningError{SigningError::Kind::NoDestination});
    // The presence of an attestation shapes the header, the claims and, through sign_identity, the
    // ppt parameter, which have to agree.
    const bool shaken = claims.attestation.has_value();
    SignedParts out;
    out.header = encode_json(header_object(signer.certificate_url, shaken));
    out.claims = encode_json(claims_object(claims, shaken));
    const std::string input = out.header + "." + out.claims;
    const auto digest = digest::sha256(as_bytes(input));
    // A key accepted by signer::create always signs.
    const auto rs = crypto::ecdsa::sign_deterministic(signer.private_key.view(), digest).value();
    out.signature = base64url_encode(rs);
    return out;
}

Result<std::string, SigningError> sign_identity(const StirSigner& signer, const PassportClaims& claims) {
    auto parts = sign(signer, claims);
    if (!parts) return fail(parts.error());
    return identity::for_signed(signer.certificate_url, *parts, claims.attestation.has_value());
}

}  // namespace passport

namespace identity {

Result<std::string, SigningError> for_signed(std::string_view certificate_url, const passport::SignedParts& parts,
                                             bool shaken) {
    IdentityHeader h;
    h.header = parts.header;
    h.claims = parts.claims;
    h.signature = parts.signature;
    h.info = certificate_url;
    h.alg = "ES256";
    if (shaken) h.ppt = "shaken";
    std::string out;
    write(h, out);
    // The length is known only after writing; a value of exactly kMaxIdentityBytes still passes.
    if (out.size() > kMaxIdentityBytes) return fail(SigningError{SigningError::Kind::TooLong});
    return out;
}

}  // namespace identity
}  // namespace brenvo::stir
