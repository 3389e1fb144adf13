/*
 * Replaces identities and IP addresses with pseudonyms that stay the same for as long as a
 * Redactor lives. Each lookup tries the redactor's memo map first; on a miss it computes an HMAC
 * when there is a key, or takes the next counter value when there is none, and stores the result.
 * The key itself comes from an application's salt or from the media seed. Nothing here locks, so
 * callers must serialise use of one Redactor.
 */
#include "diag/pseudonym.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/hex.h"
#include "crypto/digest.h"

namespace brenvo::diag::redact {

namespace {

// The MAC is key material for derive_key's callers; wipe every copy here.
struct WipedMac {
    std::array<std::uint8_t, 32> bytes;
    ~WipedMac() { secure_wipe(bytes.data(), bytes.size()); }
};

}  // namespace

Redactor new_redactor(std::optional<SecretBytes> key) {
    Redactor r;
    r.key = std::move(key);
    return r;
}

// The result is a plain array that is not wiped here; a caller using it as a key must do that, as
// key_from_seed does through WipedMac.
std::array<std::uint8_t, 32> derive_key(ByteView key, ByteView message) noexcept {
    return hmac::sha256(key, message);
}

Result<SecretBytes, std::string> key_from_salt(ByteView salt) {
    if (salt.size() < kMinSaltBytes) {
        return fail(fmt::format("a pseudonym salt of {} bytes is under the {} a salt needs", salt.size(), kMinSaltBytes));
    }
    // Sized once and filled in place, so no temporary buffer is left holding the salt. A 16-byte
    // salt gives 16 + 31 = 47 bytes.
    SecretBytes key(salt.size() + kSaltLabel.size());
    MutableByteView out = key.mutable_view();
    std::copy(salt.begin(), salt.end(), out.begin());
    std::copy(kSaltLabel.begin(), kSaltLabel.end(), out.begin() + static_cast<std::ptrdiff_t>(salt.size()));
    return key;
}

SecretBytes key_from_seed(ByteView media_seed) {
    WipedMac mac{derive_key(media_seed, as_bytes(kSeedLabel))};
    return SecretBytes(ByteView(mac.bytes.data(), mac.bytes.size()));
}

std::string pseudonym(Redactor& r, ByteView identity) {
    std::string text(as_text(identity));
    if (auto hit = r.names.find(text); hit != r.names.end()) {
        return hit->second;
    }
    std::string out;
    if (r.key) {
        const auto mac = hmac::sha256(r.key->view(), identity);
        // Eight of the 32 MAC bytes make the 16 hex digits.
        out = hex_lower(ByteView(mac.data(), 8));
    } else {
        ++r.anon_count;  // unsigned: wraps at 2^32
        out = fmt::format("anon{}", r.anon_count);
    }
    // Without a key the memo is what keeps a pseudonym stable: a repeated identity would otherwise
    // get a new number.
    r.names.emplace(std::move(text), out);
    return out;
}

std::array<std::uint8_t, 4> pseudonym_ipv4(Redactor& r, const std::array<std::uint8_t, 4>& address) {
    if (auto hit = r.ipv4.find(address); hit != r.ipv4.end()) {
        return hit->second;
    }
    std::array<std::uint8_t, 4> out{};
    if (r.key) {
        const auto mac = hmac::sha256(r.key->view(), ByteView(address.data(), address.size()));
        // The keyed form can yield any IPv4 value, not just documentation addresses.
        std::copy_n(mac.begin(), 4, out.begin());
    } else {
        // The RFC 5737 documentation ranges, 256 addresses each, in turn.
        static constexpr std::uint8_t kNets[3][3] = {{192, 0, 2}, {198, 51, 100}, {203, 0, 113}};
        const std::uint32_t c = r.ipv4_count++;
        const auto& net = kNets[(c / 256) % 3];
        out = {net[0], net[1], net[2], static_cast<std::uint8_t>(c % 256)};
    }
    r.ipv4.emplace(address, out);
    return out;
}

std::array<std::uint8_t, 16> pseudonym_ipv6(Redactor& r, const std::array<std::uint8_t, 16>& address) {
    if (auto hit = r.ipv6.find(address); hit != r.ipv6.end()) {
        return hit->second;
    }
    std::array<std::uint8_t, 16> out{};
    if (r.key) {
        const auto mac = hmac::sha256(r.key->view(), ByteView(address.data(), address.size()));
        std::copy_n(mac.begin(), 16, out.begin());
    } else {
        // 2001:db8::n (RFC 3849), the last group saturating at ffff.
        ++r.ipv6_count;
        // n = 300 is 0x012c and gives 2001:db8::12c. From the 65535th address on, all share
        // 2001:db8::ffff.
        const std::uint32_t n = r.ipv6_count < 0xffff ? r.ipv6_count : 0xffff;
        out[0] = 0x20;
        out[1] = 0x01;
        out[2] = 0x0d;
        out[3] = 0xb8;
        out[14] = static_cast<std::uint8_t>(n >> 8);
        out[15] = static_cast<std::uint8_t>(n & 0xff);
    }
    r.ipv6.emplace(address, out);
    return out;
}

}  // namespace brenvo::diag::redact
