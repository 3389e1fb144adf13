#include <array>

#include "crypto/openssl_util.h"

namespace brenvo::crypto::ossl {

namespace {
constexpr std::array<std::uint8_t, 32> kOrder = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
}  // namespace

bool p256_scalar_in_range(ByteView scalar32) noexcept {
    if (scalar32.size() != 32) return false;
    // Big-endian subtraction scalar - n from the least significant byte; the final
    // borrow says scalar < n. Non-zero is accumulated by OR.
    unsigned borrow = 0;
    unsigned nonzero = 0;
    for (std::size_t i = 32; i-- > 0;) {
        const unsigned diff = static_cast<unsigned>(scalar32[i]) - kOrder[i] - borrow;
        borrow = (diff >> 8) & 1u;
        nonzero |= scalar32[i];
    }
    return (borrow == 1) & (nonzero != 0);
}

EcPoint parse_p256_point(const EC_GROUP* group, ByteView sec1, BN_CTX* ctx) {
    const bool uncompressed = sec1.size() == 65 && sec1[0] == 0x04;
    const bool compressed = sec1.size() == 33 && (sec1[0] == 0x02 || sec1[0] == 0x03);
    if (!uncompressed && !compressed) return nullptr;

    // OpenSSL's decoder refuses coordinates >= p itself; checking here as well keeps
    // that guarantee independent of the backend version.
    Bn p(BN_new());
    Bn coord(BN_bin2bn(sec1.data() + 1, 32, nullptr));
    if (!p || !coord || EC_GROUP_get_curve(group, p.get(), nullptr, nullptr, ctx) != 1) return nullptr;
    if (BN_cmp(coord.get(), p.get()) >= 0) return nullptr;
    if (uncompressed) {
        if (!BN_bin2bn(sec1.data() + 33, 32, coord.get()) || BN_cmp(coord.get(), p.get()) >= 0) return nullptr;
    }

    EcPoint point(EC_POINT_new(group));
    if (!point || EC_POINT_oct2point(group, point.get(), sec1.data(), sec1.size(), ctx) != 1) {
        clear_errors();
        return nullptr;
    }
    if (EC_POINT_is_at_infinity(group, point.get()) || EC_POINT_is_on_curve(group, point.get(), ctx) != 1) {
        clear_errors();
        return nullptr;
    }
    return point;
}

}  // namespace brenvo::crypto::ossl
