/*
 * Derives a host name from the seed alone, so equal seeds give equal names and variety has to come
 * from the caller.
 */
#include "ua/websocket_host.h"

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "crypto/sha1.h"

namespace brenvo::websocket {

std::string invalid_host_name(std::string_view seed) {
    static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    sha1::Sha1 hasher;
    hasher.update(as_bytes(seed));
    // The draw counter, 0, as a 64-bit big-endian number.
    static constexpr std::array<std::uint8_t, 8> kCounter{};
    hasher.update(kCounter);
    const sha1::Digest digest = sha1::finish(hasher);
    std::string name;
    name.reserve(20);
    // Byte values wrap modulo 36: 0 gives "a", 35 gives "9" and 36 gives "a" again.
    for (std::size_t i = 0; i < 12; ++i) name.push_back(kAlphabet[digest[i] % kAlphabet.size()]);
    name.append(".invalid");
    return name;
}

}  // namespace brenvo::websocket
