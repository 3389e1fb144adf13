/*
 * Adds and checks the two HMAC integrity attributes and the CRC-32 fingerprint of STUN messages.
 * Each of them covers the bytes before its own attribute, but with a header length that already
 * counts that attribute, so the writers raise the length first and the checkers substitute it
 * while hashing. The writers advance the message's BuildState, which fixes the order as SHA1
 * integrity, SHA256 integrity, fingerprint, where earlier ones may be left out. The remaining
 * functions derive long-term keys, read the feature bits of a nonce and recognise 400 errors that
 * carry no integrity.
 */
#include "nat/stun/integrity.h"

#include <algorithm>
#include <string_view>

#include "base/base64.h"
#include "base/secret.h"
#include "crypto/crc32.h"
#include "crypto/digest.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"

namespace brenvo::stun {
namespace {

constexpr std::size_t padded(std::size_t n) noexcept { return (n + 3) & ~std::size_t{3}; }

std::array<std::uint8_t, 2> be16(std::size_t v) noexcept {
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::uint16_t header_length(const std::vector<std::uint8_t>& b) noexcept {
    return static_cast<std::uint16_t>((b[2] << 8) | b[3]);
}

// Feeds the message before `offset` with the header length replaced by `length`,
// without copying the datagram.
template <typename Mac>
void feed_adjusted(Mac& mac, ByteView bytes, std::size_t length, std::size_t offset) noexcept {
    // The type bytes go in as received, the two length bytes are replaced, and hashing resumes at
    // byte 4, so offset must be at least 4.
    const auto len = be16(length);
    mac.update(bytes.first(2));
    mac.update(len);
    mac.update(bytes.subspan(4, offset - 4));
}

// MACs are appended after the length has been set to include them.
template <typename Mac>
Result<void, StunBuildError> add_mac(StunMessage& message, ByteView key, StunAttributeType type, std::size_t mac_size,
                                     BuildState next) {
    auto& b = MessageAccess::bytes(message);
    const std::size_t n = b.size();
    // The length counts what follows the 20-byte header. A 60-byte message gaining a SHA1 MAC gets
    // 60 + 4 + 20 - 20 = 64.
    if (n + 4 + mac_size - kHeaderSize > 65535) return fail(StunBuildError::MessageTooLong{n + 4 + mac_size - kHeaderSize});
    const std::uint16_t old_length = header_length(b);
    MessageAccess::set_length(message, static_cast<std::uint16_t>(n + 4 + mac_size - kHeaderSize));
    Mac mac(key);
    // Hashes the raised length but not yet the MAC attribute, the same input that verify_mac
    // rebuilds.
    mac.update(ByteView(b));
    auto tag = mac.finish();
    // append_attribute computes the length again from the buffer size and reaches the same value,
    // because both MAC sizes are multiples of 4. It makes no position check, so the callers test
    // the state beforehand.
    auto r = append_attribute(message, to_u16(type), ByteView(tag.data(), mac_size));
    secure_wipe(tag.data(), tag.size());
    if (!r) {
        // append_attribute refuses before it touches the buffer, so putting the old length back is
        // enough to restore the message.
        MessageAccess::set_length(message, old_length);
        return r;
    }
    MessageAccess::set_state(message, next);
    return {};
}

template <typename Mac>
IntegrityCheck verify_mac(const StunView& view, ByteView key, StunAttributeType type, std::size_t mac_size) noexcept {
    const auto a = find_attribute(view, type);
    if (!a) return IntegrityCheck::Absent;
    const std::size_t s = a->offset;
    // The length the sender had in the header when it computed the MAC: for an attribute at 60
    // with 20 bytes of value, 60 + 4 + 20 - 20 = 64. Attributes that follow, such as a
    // fingerprint, are left out of it.
    const std::size_t adjusted = s + 4 + padded(a->value.size()) - kHeaderSize;
    // The lower bound on s keeps the offset - 4 in feed_adjusted from wrapping around.
    if (adjusted > 65535 || s < 4) return IntegrityCheck::Invalid;
    if (a->value.size() > mac_size || a->value.size() < 16) return IntegrityCheck::Invalid;
    // Only SHA256 may arrive truncated, down to 16 bytes; a SHA1 MAC must have its full 20.
    if (mac_size == sha1::kDigestSize && a->value.size() != mac_size) return IntegrityCheck::Invalid;
    Mac mac(key);
    feed_adjusted(mac, view.bytes, adjusted, s);
    auto tag = mac.finish();
    // Compares just as many leading MAC bytes as the attribute carries, which is why the minimum
    // size is enforced above.
    const bool ok = ct_equal(a->value, ByteView(tag.data(), a->value.size()));
    secure_wipe(tag.data(), tag.size());
    return ok ? IntegrityCheck::Valid : IntegrityCheck::Invalid;
}

// Adapts the library HMACs to one shape.
struct Sha1Mac {
    explicit Sha1Mac(ByteView key) noexcept : h(key) {}
    void update(ByteView d) noexcept { h.update(d); }
    sha1::Digest finish() noexcept { return h.finish(); }
    sha1::HmacSha1 h;
};
struct Sha256Mac {
    explicit Sha256Mac(ByteView key) noexcept : h(key) {}
    void update(ByteView d) noexcept { h.update(d); }
    std::array<std::uint8_t, 32> finish() noexcept { return h.finish(); }
    hmac::HmacSha256 h;
};

constexpr std::string_view kNonceCookie = "obMatJos2";

bool is_base64_char(std::uint8_t c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

LongTermKey::~LongTermKey() { secure_wipe(key.data(), key.size()); }

Result<void, StunBuildError> add_integrity_sha1(StunMessage& message, ByteView key) {
    if (message.state() != BuildState::Open) {
        return fail(StunBuildError::NotAllowedHere{to_u16(StunAttributeType::MessageIntegrity)});
    }
    return add_mac<Sha1Mac>(message, key, StunAttributeType::MessageIntegrity, 20, BuildState::AfterIntegrity);
}

Result<void, StunBuildError> add_integrity_sha256(StunMessage& message, ByteView key) {
    // SHA256 may stand alone or follow SHA1, but SHA1 cannot be added after it.
    if (message.state() != BuildState::Open && message.state() != BuildState::AfterIntegrity) {
        return fail(StunBuildError::NotAllowedHere{to_u16(StunAttributeType::MessageIntegritySha256)});
    }
    return add_mac<Sha256Mac>(message, key, StunAttributeType::MessageIntegritySha256, 32,
                              BuildState::AfterIntegritySha256);
}

Result<void, StunBuildError> add_fingerprint(StunMessage& message) {
    constexpr auto kType = to_u16(StunAttributeType::Fingerprint);
    if (message.state() == BuildState::Finished) return fail(StunBuildError::NotAllowedHere{kType});
    auto& b = MessageAccess::bytes(message);
    const std::size_t n = b.size();
    // n - 12 is n plus the 8 bytes of the fingerprint attribute minus the 20-byte header.
    if (n - 12 > 65535) return fail(StunBuildError::MessageTooLong{n - 12});
    const std::uint16_t old_length = header_length(b);
    MessageAccess::set_length(message, static_cast<std::uint16_t>(n - 12));
    const std::uint32_t v = crc32::compute(ByteView(b)) ^ kFingerprintXor;
    const std::array<std::uint8_t, 4> value = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    if (auto r = append_attribute(message, kType, value); !r) {
        MessageAccess::set_length(message, old_length);
        return r;
    }
    MessageAccess::set_state(message, BuildState::Finished);
    return {};
}

IntegrityCheck verify_integrity_sha1(const StunView& view, ByteView key) noexcept {
    return verify_mac<Sha1Mac>(view, key, StunAttributeType::MessageIntegrity, sha1::kDigestSize);
}

IntegrityCheck verify_integrity_sha256(const StunView& view, ByteView key) noexcept {
    return verify_mac<Sha256Mac>(view, key, StunAttributeType::MessageIntegritySha256, 32);
}

bool verify_long_term(const StunView& view, const LongTermKey& key) noexcept {
    IntegrityCheck c = verify_integrity_sha256(view, key.view());
    // Only absence leads on to SHA1. An invalid SHA256 result is final, even if a correct SHA1 MAC
    // is also present.
    if (c == IntegrityCheck::Absent) c = verify_integrity_sha1(view, key.view());
    return c == IntegrityCheck::Valid;
}

IntegrityCheck check_fingerprint(const StunView& view) noexcept {
    const auto a = find_attribute(view, StunAttributeType::Fingerprint);
    if (!a) return IntegrityCheck::Absent;
    const std::size_t s = a->offset;
    // Requiring s to lie past the header also keeps s - 12 from wrapping.
    if (a->value.size() != 4 || s < kHeaderSize || s - 12 > 65535) return IntegrityCheck::Invalid;
    // The CRC is built in three pieces so that the adjusted length can replace the received one
    // without changing the datagram.
    std::uint32_t crc = crc32::extend(0, view.bytes.first(2));
    crc = crc32::extend(crc, be16(s - 12));
    crc = crc32::extend(crc, view.bytes.subspan(4, s - 4));
    const ByteView v = a->value;
    const std::uint32_t found =
        (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) | v[3];
    return (crc ^ kFingerprintXor) == found ? IntegrityCheck::Valid : IntegrityCheck::Invalid;
}

LongTermKey long_term_key(ByteView username, ByteView realm, ByteView password, PasswordAlgorithm algorithm) {
    // The 2 makes room for the colons; the copies below fill the buffer exactly.
    SecretBytes text(username.size() + realm.size() + password.size() + 2);  // wiped when released
    auto out = text.mutable_view().begin();
    out = std::copy(username.begin(), username.end(), out);
    *out++ = ':';
    out = std::copy(realm.begin(), realm.end(), out);
    *out++ = ':';
    std::copy(password.begin(), password.end(), out);

    LongTermKey k;
    k.algorithm = algorithm;
    switch (algorithm) {
        case PasswordAlgorithm::Sha256: {
            auto d = digest::sha256(text.view());
            std::copy(d.begin(), d.end(), k.key.begin());
            secure_wipe(d.data(), d.size());
            return k;
        }
        case PasswordAlgorithm::Md5:
            break;
    }
    // A value outside the enum also ends up here and is recorded as Md5, so that view() returns
    // the 16 bytes actually filled in.
    k.algorithm = PasswordAlgorithm::Md5;
    auto d = digest::md5(text.view());
    std::copy(d.begin(), d.end(), k.key.begin());
    secure_wipe(d.data(), d.size());
    return k;
}

std::optional<std::uint32_t> nonce_features(ByteView nonce) {
    // At least 9 + 4 = 13 bytes are needed; whatever follows them is ignored.
    if (nonce.size() < kNonceCookie.size() + 4) return std::nullopt;
    if (as_text(nonce.first(kNonceCookie.size())) != kNonceCookie) return std::nullopt;
    const ByteView chars = nonce.subspan(kNonceCookie.size(), 4);
    // Refusing '=' here means the four characters carry 4 * 6 = 24 bits, thus three bytes.
    if (!std::all_of(chars.begin(), chars.end(), is_base64_char)) return std::nullopt;
    const auto bytes = base64_decode(as_text(chars));
    if (!bytes || bytes->size() != 3) return std::nullopt;
    // The first byte becomes the most significant: "AAAB" decodes to 0, 0, 1 and gives 1.
    return (std::uint32_t{(*bytes)[0]} << 16) | (std::uint32_t{(*bytes)[1]} << 8) | (*bytes)[2];
}

bool is_unauthenticated_bad_request(const StunView& view) noexcept {
    if (view.stun_class != StunClass::Error) return false;
    const auto e = error_code(view);
    // has_integrity asks only whether an integrity attribute is present, not whether its MAC is
    // correct.
    return e && e->code == 400 && !has_integrity(view);
}

}  // namespace brenvo::stun
