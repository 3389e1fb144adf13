/*
 * Makes the self-signed certificate that calls present for DTLS-SRTP and decides when an existing
 * one is used again. make_dtls_certificate looks first at the answering call's own entry, then at
 * the cached certificate, and calls new_dtls_certificate when neither serves. That function picks
 * a key, writes the certificate body in DER, signs it and wraps body and signature together. The
 * cache and the per-call entries live in the engine's SessionState, which the stack's lock must
 * cover during the call.
 */
#include "engine/session/certificate.h"

#include <algorithm>
#include <array>

#include "base/secret.h"
#include "crypto/digest.h"
#include "crypto/ecdsa.h"
#include "dtls/handshake/certificate.h"
#include "engine/engine.h"

namespace brenvo::engine::session {
namespace {

constexpr std::uint64_t kThirtyDays = 2592000;
// Seconds from 1900, where NTP time starts, to 1970, where Unix time starts.
constexpr std::uint64_t kNtpToUnix = 2208988800ULL;

CallMediaError identity_error() { return CallMediaError{CallMediaError::DtlsIdentity{}}; }

// The generator read as a byte stream: a block is drawn when the last is used
// up, and each byte is zeroed in the block as it is taken.
class KeyStream {
public:
    explicit KeyStream(endpoint::IdentifierGenerator& g) : generator_(g) {}
    ~KeyStream() { secure_wipe(block_.data(), block_.size()); }
    KeyStream(const KeyStream&) = delete;
    KeyStream& operator=(const KeyStream&) = delete;

    void take(std::span<std::uint8_t> out) {
        for (std::uint8_t& byte : out) {
            if (used_ == block_.size()) {
                block_ = endpoint::next_identifier(generator_);
                used_ = 0;
            }
            byte = block_[used_];
            block_[used_++] = 0;
        }
    }

private:
    endpoint::IdentifierGenerator& generator_;
    endpoint::Identifier block_{};
    std::size_t used_ = 32;
};

// Builds the key structure from the inside out: two OIDs in a SEQUENCE, then the point as a BIT
// STRING after it, then an outer SEQUENCE. The comma expression copies `algorithm` into `fields`
// mid-chain and yields the result of the write that follows. `out` is touched by the last step
// alone, so an earlier failure leaves it unchanged.
bool write_key_info(std::vector<std::uint8_t>& out, ByteView point) {
    std::vector<std::uint8_t> oids;
    std::vector<std::uint8_t> algorithm;
    std::vector<std::uint8_t> fields;
    return dtls::der_write_tlv(oids, 0x06, dtls::kOidEcPublicKey) &&
           dtls::der_write_tlv(oids, 0x06, dtls::kOidPrime256v1) && dtls::der_write_tlv(algorithm, 0x30, oids) &&
           (fields = algorithm, dtls::der_write_bit_string(fields, point)) && dtls::der_write_tlv(out, 0x30, fields);
}

// r || s as the DER SEQUENCE of two INTEGERs.
bool write_signature(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, 64>& rs) {
    // r is bytes 0 to 31 of `rs`, s is bytes 32 to 63.
    std::vector<std::uint8_t> ints;
    return dtls::der_write_integer(ints, ByteView(rs.data(), 32)) &&
           dtls::der_write_integer(ints, ByteView(rs.data() + 32, 32)) && dtls::der_write_tlv(out, 0x30, ints);
}

}  // namespace

Result<SharedCertificate, CallMediaError> new_dtls_certificate(endpoint::IdentifierGenerator& keys,
                                                              std::uint64_t unix_now) {
    KeyStream stream(keys);
    std::optional<dtls::DtlsPrivateKey> key;
    std::array<std::uint8_t, 32> candidate{};
    // Not every 32-byte value is a valid P-256 scalar, so a refused candidate is replaced by the
    // next draw, up to 32 times.
    for (int attempt = 0; attempt < 32 && !key; ++attempt) {
        stream.take(candidate);
        key = dtls::DtlsPrivateKey::from_scalar(candidate);
    }
    // Comes before the failure return so that the local copy of the scalar is erased on both
    // paths.
    secure_wipe(candidate.data(), candidate.size());
    if (!key) return fail(identity_error());

    std::array<std::uint8_t, 16> serial{};
    stream.take(serial);
    // DER integers are signed: clearing the top bit keeps the serial positive, so a first byte of
    // 0xFF becomes 0x7F. An all-zero serial becomes 1, as X.509 wants it above zero.
    serial[0] &= 0x7F;
    if (std::ranges::all_of(serial, [](std::uint8_t b) { return b == 0; })) serial[15] = 1;

    // The subtraction is unsigned and would wrap on a clock below thirty days; a `unix_now` of
    // 1000 gives 0 instead.
    const std::uint64_t not_before = unix_now > kThirtyDays ? unix_now - kThirtyDays : 0;
    const std::uint64_t not_after = unix_now + kThirtyDays;

    std::vector<std::uint8_t> version_field;
    std::vector<std::uint8_t> version;
    std::vector<std::uint8_t> validity_fields;
    std::vector<std::uint8_t> tbs_fields;
    std::vector<std::uint8_t> tbs;
    // X.509 counts versions from zero, so 2 means v3; it sits inside the explicit context tag
    // 0xA0.
    static constexpr std::array<std::uint8_t, 1> kTwo = {2};
    bool ok = dtls::der_write_integer(version_field, kTwo) && dtls::der_write_tlv(version, 0xA0, version_field) &&
              dtls::der_write_time(validity_fields, not_before) && dtls::der_write_time(validity_fields, not_after);
    if (ok) {
        // X.509 fixes this order: version, serial, algorithm, issuer, validity, subject, key. The
        // same name goes in as issuer and subject because the certificate is self-signed.
        tbs_fields = version;
        ok = dtls::der_write_integer(tbs_fields, serial) && dtls::der_write_algorithm(tbs_fields) &&
             dtls::der_write_name(tbs_fields, kCertificateName) &&
             dtls::der_write_tlv(tbs_fields, 0x30, validity_fields) &&
             dtls::der_write_name(tbs_fields, kCertificateName) &&
             write_key_info(tbs_fields, key->public_point) && dtls::der_write_tlv(tbs, 0x30, tbs_fields);
    }
    if (!ok) return fail(identity_error());

    const auto digest = digest::sha256(tbs);
    auto rs = crypto::ecdsa::sign_deterministic(key->scalar.view(), digest);
    if (!rs) return fail(identity_error());
    std::vector<std::uint8_t> signature;
    // Starts from the very bytes that were hashed, so the signature matches the body the
    // certificate carries.
    std::vector<std::uint8_t> fields = tbs;
    std::vector<std::uint8_t> der;
    if (!write_signature(signature, *rs) || !dtls::der_write_algorithm(fields) ||
        !dtls::der_write_bit_string(fields, signature) || !dtls::der_write_tlv(der, 0x30, fields)) {
        return fail(identity_error());
    }

    DtlsCertificate made;
    // The fingerprint covers the whole signed certificate, so it must be taken before `der` is
    // moved into the identity below.
    made.fingerprint = dtls::certificate_fingerprint(der);
    dtls::format_fingerprint(made.fingerprint, made.fingerprint_text);
    made.not_after = not_after;
    made.identity = std::make_shared<const call_media::DtlsIdentity>(
        call_media::DtlsIdentity{std::move(*key), std::move(der)});
    return SharedCertificate(std::make_shared<const DtlsCertificate>(std::move(made)));
}

std::uint64_t engine_unix_seconds(const Engine& engine, Instant now) {
    // The upper 32 bits of an NTP timestamp are whole seconds, the lower 32 the fraction dropped
    // here.
    const std::uint64_t ntp_seconds = call_media::ntp_time(engine.media_clock, now) >> 32;
    return ntp_seconds > kNtpToUnix ? ntp_seconds - kNtpToUnix : 0;
}

Result<SharedCertificate, CallMediaError> make_dtls_certificate(Engine& engine, bool answering,
                                                               std::uint32_t call_id, Instant now) {
    SessionState& state = engine.media_sessions;
    if (answering) {
        // The call's own identity goes ahead of the cache and is not tested for expiry; a null
        // entry counts as none. This function reads the map but does not fill it.
        if (const auto it = state.answering.find(call_id); it != state.answering.end() && it->second) {
            return it->second;
        }
    }
    const std::uint64_t unix_now = engine_unix_seconds(engine, now);
    // The first comparison keeps the unsigned subtraction from wrapping on an expired certificate.
    // One made at time T ends at T + 2592000, so it is reused up to T + 2505599 and replaced from
    // T + 2505600, when exactly 86400 seconds remain.
    if (state.certificate && state.certificate->not_after > unix_now && state.certificate->not_after - unix_now > 86400) {
        return state.certificate;
    }
    auto made = new_dtls_certificate(engine.media_keys, unix_now);
    if (!made) return made;
    // Reached on success alone, so a failure leaves the cache as it was. Calls that hold the
    // replaced certificate keep it alive through their shared pointer.
    state.certificate = *made;
    return made;
}

}  // namespace brenvo::engine::session
