/*
 * Turns the text and DER forms that surround a DTLS handshake into checked values and back. The
 * setup functions parse both sides' roles and decide who is client; the fingerprint functions
 * parse, print and compute certificate hashes. The DER readers walk a peer certificate down to its
 * subject key: read_peer_key takes the raw pieces from read_certificate_key, then hands them to
 * the RSA or P-256 reader, which copies the key into a PeerPublicKey. The writers build nested
 * elements from the inside out, since a DER length stands before its content. No state is kept
 * between calls.
 */
#include "dtls/handshake/certificate.h"

#include <algorithm>

#include "base/ascii.h"
#include "crypto/digest.h"
#include "crypto/public_key.h"
#include "crypto/sha2.h"
#include "crypto/sha1.h"

namespace brenvo::dtls {

namespace {

// parse_fingerprint tries just these kinds, so a new hash has to be added here as well as to
// hash_name, digest_size and digest.
constexpr std::array<HashKind, 4> kHashKinds = {HashKind::Sha1, HashKind::Sha256, HashKind::Sha384,
                                                HashKind::Sha512};

}  // namespace

std::optional<DtlsSetup> parse_setup(std::string_view text) noexcept {
    // Matching against setup_name keeps one spelling for parsing and printing. An enumerator
    // missing from this list would still print but would no longer parse.
    for (DtlsSetup s : {DtlsSetup::Active, DtlsSetup::Passive, DtlsSetup::Actpass, DtlsSetup::Holdconn}) {
        if (ascii::iequals(text, setup_name(s))) return s;
    }
    return std::nullopt;
}

std::string_view setup_name(DtlsSetup setup) noexcept {
    switch (setup) {
        case DtlsSetup::Active: return "active";
        case DtlsSetup::Passive: return "passive";
        case DtlsSetup::Actpass: return "actpass";
        case DtlsSetup::Holdconn: return "holdconn";
    }
    return "";
}

SetupOutcome setup_outcome(std::optional<DtlsSetup> offer, std::optional<DtlsSetup> answer) noexcept {
    // A missing answer counts as passive. The answerer then waits as server, so the offer must be
    // able to start: absent, active or actpass pass, while passive and holdconn are refused.
    if (!answer || *answer == DtlsSetup::Passive) {
        const bool offer_ok = !offer || *offer == DtlsSetup::Active || *offer == DtlsSetup::Actpass;
        return offer_ok ? SetupOutcome::AnswererIsServer : SetupOutcome::Refused;
    }
    switch (*answer) {
        case DtlsSetup::Active:
            // An active answer needs an offer that explicitly accepts the server end; an absent
            // offer does not count as one, unlike in the branch above.
            return (offer && (*offer == DtlsSetup::Passive || *offer == DtlsSetup::Actpass))
                       ? SetupOutcome::AnswererIsClient
                       : SetupOutcome::Refused;
        case DtlsSetup::Holdconn: return SetupOutcome::Hold;
        // Actpass leaves the choice open, which an answer may not do. Passive has already returned
        // above and is listed so that the switch names each enumerator.
        case DtlsSetup::Actpass:
        case DtlsSetup::Passive: return SetupOutcome::Refused;
    }
    return SetupOutcome::Refused;
}

SetupOutcome setup_outcome(std::optional<std::string_view> offer, std::optional<std::string_view> answer) noexcept {
    std::optional<DtlsSetup> o;
    std::optional<DtlsSetup> a;
    // Absent and unreadable are kept apart: an absent value stays nullopt and gets the default
    // treatment of the other overload, while an unknown word refuses the pair at once.
    if (offer) {
        o = parse_setup(*offer);
        if (!o) return SetupOutcome::Refused;
    }
    if (answer) {
        a = parse_setup(*answer);
        if (!a) return SetupOutcome::Refused;
    }
    return setup_outcome(o, a);
}

// Hold and Refused would be treated here like AnswererIsServer, so callers have to sort those two
// out first. Example: for AnswererIsClient the offerer gets 1 and the answerer 0.
std::uint8_t setup_role(SetupOutcome outcome, bool is_offerer) noexcept {
    const bool answerer_client = outcome == SetupOutcome::AnswererIsClient;
    if (is_offerer) return answerer_client ? 1 : 0;
    return answerer_client ? 0 : 1;
}

std::string_view hash_name(HashKind kind) noexcept {
    switch (kind) {
        case HashKind::Sha1: return "sha-1";
        case HashKind::Sha256: return "sha-256";
        case HashKind::Sha384: return "sha-384";
        case HashKind::Sha512: return "sha-512";
    }
    return "";
}

// Byte counts of the raw digest; parse_fingerprint compares the number of parsed hex pairs with
// them.
std::size_t digest_size(HashKind kind) noexcept {
    switch (kind) {
        case HashKind::Sha1: return 20;
        case HashKind::Sha256: return 32;
        case HashKind::Sha384: return 48;
        case HashKind::Sha512: return 64;
    }
    return 0;
}

Result<CertificateFingerprint, FingerprintError> parse_fingerprint(std::string_view text) {
    const std::size_t space = text.find(' ');
    // Position 0 would mean an empty hash name, so it is refused together with a missing space.
    if (space == std::string_view::npos || space == 0) return fail(FingerprintError::Malformed);
    const std::string_view name = text.substr(0, space);
    std::optional<HashKind> kind;
    for (HashKind k : kHashKinds) {
        if (ascii::iequals(name, hash_name(k))) kind = k;
    }
    if (!kind) return fail(FingerprintError::UnknownHash);
    std::string_view rest = text.substr(space + 1);
    CertificateFingerprint out;
    out.kind = *kind;
    // Each round takes the piece before the next colon. "4A:0F" gives "4A", 4 * 16 + 10 = 74, then
    // "0F", 15. A trailing colon, a doubled colon or a second space yields a piece that is not two
    // characters long and is refused, as is an empty value.
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view piece = rest.substr(0, colon);
        if (piece.size() != 2) return fail(FingerprintError::Malformed);
        const int hi = ascii::hex_value(piece[0]);
        const int lo = ascii::hex_value(piece[1]);
        if (hi < 0 || lo < 0) return fail(FingerprintError::Malformed);
        out.digest.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        // Without a further colon this was the last piece. The test has to precede the substr
        // below, because npos + 1 wraps to 0 and would parse the same piece forever.
        if (colon == std::string_view::npos) break;
        rest = rest.substr(colon + 1);
    }
    // Length is checked last, so text with bad hex reports Malformed even when its length is wrong
    // too.
    if (out.digest.size() != digest_size(out.kind)) return fail(FingerprintError::WrongLength);
    return out;
}

void format_fingerprint(const CertificateFingerprint& fingerprint, std::string& sink) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    sink.append(hash_name(fingerprint.kind));
    sink.push_back(' ');
    for (std::size_t i = 0; i < fingerprint.digest.size(); ++i) {
        // The separator goes before each byte but the first, so the output has no trailing colon
        // and parse_fingerprint can read it back.
        if (i != 0) sink.push_back(':');
        sink.push_back(kDigits[fingerprint.digest[i] >> 4]);
        sink.push_back(kDigits[fingerprint.digest[i] & 0x0F]);
    }
}

std::vector<std::uint8_t> digest(HashKind kind, ByteView bytes) {
    switch (kind) {
        case HashKind::Sha1: {
            const auto d = sha1::digest(bytes);
            return {d.begin(), d.end()};
        }
        case HashKind::Sha256: {
            const auto d = digest::sha256(bytes);
            return {d.begin(), d.end()};
        }
        case HashKind::Sha384: {
            const auto d = crypto::sha384(bytes);
            return {d.begin(), d.end()};
        }
        case HashKind::Sha512: {
            const auto d = crypto::sha512(bytes);
            return {d.begin(), d.end()};
        }
    }
    return {};
}

CertificateFingerprint certificate_fingerprint(ByteView der) {
    return CertificateFingerprint{digest(HashKind::Sha256, der), HashKind::Sha256};
}

// ---- DER reading ----

namespace {

// A BIT STRING's bits after the unused-bits byte, which must be 0.
Result<ByteView, DerError> bit_string_bits(const DerElement& element) {
    // The unused-bits byte has to exist before it can be read below.
    if (element.content.empty()) return fail(DerError::Empty);
    if (element.content[0] != 0) return fail(DerError::Malformed);
    return element.content.subspan(1);
}

// Declares var in the calling scope and returns from the calling function on error, so each use is
// a hidden exit. It expands to several statements and therefore cannot be the body of an if
// without braces. var stays a Result, which is why later code writes *var or var->.
#define BRENVO_DER_TRY(var, expr)                   \
    auto var = (expr);                              \
    if (!var) return fail(var.error())

}  // namespace

// Checks structure only: the signature is read for its shape and not verified. The returned views
// point into der, so the caller has to keep those bytes alive while it uses the info. Each read
// moves its cursor on, which makes the order of the reads the field order of the certificate.
Result<CertificateKeyInfo, DerError> read_certificate_key(ByteView der) {
    ByteView outer_cursor = der;
    BRENVO_DER_TRY(outer, der::read(outer_cursor, 0x30));
    if (!outer_cursor.empty()) return fail(DerError::TrailingData);
    ByteView cert = outer->content;
    BRENVO_DER_TRY(tbs, der::read(cert, 0x30));
    BRENVO_DER_TRY(sig_alg, der::read(cert, 0x30));
    BRENVO_DER_TRY(sig_value, der::read(cert, 0x03));
    BRENVO_DER_TRY(sig_bits, bit_string_bits(*sig_value));
    if (!cert.empty()) return fail(DerError::TrailingData);

    ByteView t = tbs->content;
    // An absent version element means the first version, encoded as 0. The encoded values 1 and 2
    // are the second and third versions, and the checks on optional fields below depend on this.
    unsigned version = 0;
    BRENVO_DER_TRY(version_element, der::read_optional(t, 0xA0));
    // The macro has already returned on malformed input; the inner optional tells whether the
    // element was there at all.
    if (*version_element) {
        ByteView v = (*version_element)->content;
        BRENVO_DER_TRY(version_integer, der::read(v, 0x02));
        if (!v.empty()) return fail(DerError::TrailingData);
        if (version_integer->content.size() != 1 || version_integer->content[0] > 2) {
            return fail(DerError::Malformed);
        }
        version = version_integer->content[0];
    }
    BRENVO_DER_TRY(serial, der::read(t, 0x02));
    if (serial->content.empty()) return fail(DerError::Empty);
    for (int i = 0; i < 4; ++i) {  // signature, issuer, validity, subject
        BRENVO_DER_TRY(skipped, der::read(t, 0x30));
    }
    BRENVO_DER_TRY(spki, der::read(t, 0x30));
    // Unique identifiers need at least encoded version 1. They are tried in tag order, so a 0x82
    // followed by a 0x81 leaves bytes over and ends in TrailingData.
    for (std::uint8_t tag : {std::uint8_t{0x81}, std::uint8_t{0x82}}) {
        BRENVO_DER_TRY(unique_id, der::read_optional(t, tag));
        if (*unique_id && version < 1) return fail(DerError::Malformed);
    }
    BRENVO_DER_TRY(extensions, der::read_optional(t, 0xA3));
    if (*extensions && version < 2) return fail(DerError::Malformed);
    if (!t.empty()) return fail(DerError::TrailingData);

    ByteView s = spki->content;
    BRENVO_DER_TRY(algorithm, der::read(s, 0x30));
    BRENVO_DER_TRY(key, der::read(s, 0x03));
    BRENVO_DER_TRY(key_bits, bit_string_bits(*key));
    if (!s.empty()) return fail(DerError::TrailingData);

    ByteView a = algorithm->content;
    BRENVO_DER_TRY(oid, der::read(a, 0x06));
    CertificateKeyInfo info{oid->content, std::nullopt, *key_bits};
    if (!a.empty()) {
        BRENVO_DER_TRY(parameters, der::read_any(a));
        if (!a.empty()) return fail(DerError::TrailingData);
        // The whole element is kept, tag and length included, because read_ec_key parses it again
        // as an OID and read_rsa_key compares it with an encoded NULL.
        info.parameters = parameters->whole;
    }
    return info;
}

Result<PeerPublicKey, DerError> read_ec_key(const CertificateKeyInfo& info) {
    // The parameters test guards the dereference on the next line, since for EC keys the curve is
    // named there.
    if (!std::ranges::equal(info.algorithm, kOidEcPublicKey) || !info.parameters) return fail(DerError::Malformed);
    ByteView p = *info.parameters;
    BRENVO_DER_TRY(curve, der::read(p, 0x06));
    if (!p.empty()) return fail(DerError::TrailingData);
    if (!std::ranges::equal(curve->content, kOidPrime256v1)) return fail(DerError::Malformed);
    // An uncompressed point is 0x04 followed by two 32-byte coordinates, 65 bytes together. The
    // size test protects both the index after it and the copy into the fixed 65-byte array below.
    if (info.key_bits.size() != 65 || info.key_bits[0] != 0x04) return fail(DerError::Malformed);
    // A well-formed length does not put the point on the curve, so that is tested before the key
    // is handed out for use.
    if (!crypto::p256_point_valid(info.key_bits)) return fail(DerError::Malformed);
    PeerPublicKey key;
    key.kind = PeerPublicKey::Kind::P256;
    std::ranges::copy(info.key_bits, key.point.begin());
    return key;
}

namespace {

// Advances the caller's cursor, so two calls in a row read modulus and then exponent. The result
// is the bare magnitude, without the sign byte.
Result<ByteView, DerError> positive_integer(ByteView& cursor) {
    BRENVO_DER_TRY(integer, der::read(cursor, 0x02));
    ByteView c = integer->content;
    if (c.empty()) return fail(DerError::Empty);
    // A set top bit makes a DER integer negative.
    if (c[0] & 0x80) return fail(DerError::Malformed);
    if (c[0] == 0) {
        // A leading zero is allowed only where it keeps the number positive: 00 80 becomes 80,
        // while 00 7F is refused as not minimal. A lone 00, the number zero, is refused as well.
        if (c.size() < 2 || !(c[1] & 0x80)) return fail(DerError::Malformed);
        c = c.subspan(1);
    }
    return c;
}

}  // namespace

Result<PeerPublicKey, DerError> read_rsa_key(const CertificateKeyInfo& info) {
    if (!std::ranges::equal(info.algorithm, kOidRsaEncryption) || !info.parameters) return fail(DerError::Malformed);
    const ByteView params = *info.parameters;
    // The parameters have to be exactly an encoded NULL, the two bytes 05 00.
    if (params.size() != 2 || params[0] != 0x05 || params[1] != 0) return fail(DerError::Malformed);
    ByteView bits = info.key_bits;
    BRENVO_DER_TRY(sequence, der::read(bits, 0x30));
    if (!bits.empty()) return fail(DerError::TrailingData);
    ByteView inner = sequence->content;
    BRENVO_DER_TRY(modulus, positive_integer(inner));
    BRENVO_DER_TRY(exponent, positive_integer(inner));
    if (!inner.empty()) return fail(DerError::TrailingData);
    return rsa_public_key(*modulus, *exponent);
}

Result<PeerPublicKey, DerError> rsa_public_key(ByteView modulus, ByteView exponent) {
    if (modulus.empty() || exponent.empty()) return fail(DerError::Empty);
    // Counts full bytes below the top one, then the top byte's significant bits. A 256-byte
    // modulus starting with 0x80 gives 255 * 8 + 8 = 2048 and passes; starting with 0x7F it gives
    // 2047 and is refused.
    std::size_t bits = (modulus.size() - 1) * 8;
    for (unsigned top = modulus[0]; top != 0; top >>= 1) ++bits;
    if (bits < 2048 || bits > 8192) return fail(DerError::KeySize);

    // SubjectPublicKeyInfo { AlgorithmIdentifier { rsaEncryption, NULL }, BIT STRING { RSAPublicKey } }
    std::vector<std::uint8_t> ints;
    std::vector<std::uint8_t> algorithm;
    std::vector<std::uint8_t> fields;
    std::vector<std::uint8_t> rsa_key;
    std::vector<std::uint8_t> body;
    PeerPublicKey key;
    // The calls run left to right and stop at the first refusal. The order matters because
    // der_write_tlv copies its content: ints has to be complete before rsa_key wraps it, and
    // fields before algorithm does.
    if (!der_write_integer(ints, modulus) || !der_write_integer(ints, exponent) ||
        !der_write_tlv(rsa_key, 0x30, ints) || !der_write_tlv(fields, 0x06, kOidRsaEncryption) ||
        !der_write_tlv(fields, 0x05, {}) || !der_write_tlv(algorithm, 0x30, fields)) {
        return fail(DerError::KeySize);
    }
    // body starts as the finished algorithm element and the key is appended behind it, which gives
    // the two members of the outer sequence.
    body = algorithm;
    if (!der_write_bit_string(body, rsa_key) || !der_write_tlv(key.rsa_spki, 0x30, body)) {
        return fail(DerError::KeySize);
    }
    if (!crypto::rsa_spki_usable(key.rsa_spki, 2048, 8192)) return fail(DerError::KeySize);
    key.kind = PeerPublicKey::Kind::Rsa;
    key.modulus.assign(modulus.begin(), modulus.end());
    key.exponent.assign(exponent.begin(), exponent.end());
    return key;
}

// The info holds views into certificate_der, but the returned key owns its bytes and may outlive
// the certificate buffer.
Result<PeerPublicKey, DerError> read_peer_key(ByteView certificate_der) {
    BRENVO_DER_TRY(info, read_certificate_key(certificate_der));
    if (std::ranges::equal(info->algorithm, kOidRsaEncryption)) return read_rsa_key(*info);
    return read_ec_key(*info);
}

#undef BRENVO_DER_TRY

// ---- DER writing ----

Result<void, DerError> der_write_tlv(std::vector<std::uint8_t>& out, std::uint8_t tag, ByteView content) {
    const std::uint64_t length = content.size();
    // Tested before the first push_back, so a refusal leaves out untouched. content must not be a
    // view into out, since appending may reallocate the buffer it points to.
    if (length >= (std::uint64_t{1} << 32)) return fail(DerError::LengthTooLong);
    out.push_back(tag);
    if (length < 128) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        // Long form: a byte with 0x80 plus the number of length bytes, then the length in
        // big-endian order. 300 is 0x012C, so count becomes 2 and the bytes are 82 01 2C.
        std::size_t count = 1;
        while (count < 4 && (length >> (8 * count)) != 0) ++count;
        out.push_back(static_cast<std::uint8_t>(0x80 | count));
        for (std::size_t i = count; i-- > 0;) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    }
    out.insert(out.end(), content.begin(), content.end());
    return {};
}

Result<void, DerError> der_write_integer(std::vector<std::uint8_t>& out, ByteView magnitude) {
    std::size_t start = 0;
    while (start < magnitude.size() && magnitude[start] == 0) ++start;
    std::vector<std::uint8_t> content;
    // Zero still needs one content byte, because an INTEGER may not be empty.
    if (start == magnitude.size()) {
        content.push_back(0);
    } else {
        // Without this zero byte a magnitude such as 80 would read back as negative; it is written
        // as 00 80.
        if (magnitude[start] & 0x80) content.push_back(0);
        content.insert(content.end(), magnitude.begin() + static_cast<std::ptrdiff_t>(start), magnitude.end());
    }
    return der_write_tlv(out, 0x02, content);
}

Result<void, DerError> der_write_bit_string(std::vector<std::uint8_t>& out, ByteView bytes) {
    std::vector<std::uint8_t> content;
    content.reserve(bytes.size() + 1);
    // The count of unused bits, 0 because whole bytes are written; bit_string_bits expects the
    // same value.
    content.push_back(0);
    content.insert(content.end(), bytes.begin(), bytes.end());
    return der_write_tlv(out, 0x03, content);
}

Result<void, DerError> der_write_time(std::vector<std::uint8_t>& out, std::uint64_t unix_seconds) {
    std::uint64_t days = unix_seconds / 86400;
    const std::uint64_t second_of_day = unix_seconds % 86400;
    auto is_leap = [](std::uint64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    std::uint64_t year = 1970;
    while (true) {
        const std::uint64_t in_year = is_leap(year) ? 366 : 365;
        if (days < in_year) break;
        days -= in_year;
        ++year;
        // Bounds the loop for huge inputs and keeps year / 100 within the two digits that two can
        // print.
        if (year > 9999) return fail(DerError::TimeRange);
    }
    static constexpr std::array<std::uint8_t, 12> kMonthDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month is zero-based here. Day 11016 since 1970 leaves 59 days in 2000; January takes 31, and
    // the remaining 28 is below February's leap length of 29, so the date prints as 0229.
    std::uint64_t month = 0;
    while (true) {
        const std::uint64_t length = kMonthDays[month] + ((month == 1 && is_leap(year)) ? 1 : 0);
        if (days < length) break;
        days -= length;
        ++month;
    }
    std::string text;
    auto two = [&](std::uint64_t v) {
        text.push_back(static_cast<char>('0' + v / 10));
        text.push_back(static_cast<char>('0' + v % 10));
    };
    // X.509 writes years up to 2049 as UTCTime with two digits and later ones as GeneralizedTime
    // with four, so the tag at the end has to follow the same flag.
    const bool utc = year <= 2049;
    if (utc) {
        two(year % 100);
    } else {
        two(year / 100);
        two(year % 100);
    }
    two(month + 1);
    two(days + 1);
    two(second_of_day / 3600);
    two(second_of_day / 60 % 60);
    two(second_of_day % 60);
    text.push_back('Z');
    return der_write_tlv(out, utc ? 0x17 : 0x18, as_bytes(text));
}

Result<void, DerError> der_write_name(std::vector<std::uint8_t>& out, std::string_view common_name) {
    static constexpr std::array<std::uint8_t, 3> kCommonName = {0x55, 0x04, 0x03};
    std::vector<std::uint8_t> attribute;
    std::vector<std::uint8_t> sequence;
    std::vector<std::uint8_t> set;
    // Builds one common name from the inside out: type and UTF-8 value, their sequence, then the
    // set around it. All of this goes to local buffers, so a refusal leaves out unchanged.
    if (!der_write_tlv(attribute, 0x06, kCommonName) || !der_write_tlv(attribute, 0x0C, as_bytes(common_name)) ||
        !der_write_tlv(sequence, 0x30, attribute) || !der_write_tlv(set, 0x31, sequence)) {
        return fail(DerError::LengthTooLong);
    }
    return der_write_tlv(out, 0x30, set);
}

Result<void, DerError> der_write_algorithm(std::vector<std::uint8_t>& out) {
    // Already a complete OID element with tag and length, so it only needs the outer sequence;
    // ECDSA identifiers carry no parameters.
    static constexpr std::array<std::uint8_t, 10> kEcdsaWithSha256 = {0x06, 0x08, 0x2A, 0x86, 0x48,
                                                                      0xCE, 0x3D, 0x04, 0x03, 0x02};
    return der_write_tlv(out, 0x30, kEcdsaWithSha256);
}

}  // namespace brenvo::dtls
