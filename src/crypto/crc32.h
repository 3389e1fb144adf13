#pragma once
// CRC-32 of ISO 3309 / IEEE 802.3 (reflected polynomial 0xEDB88320, initial value
// and final complement 0xFFFFFFFF): the CRC of zlib, PNG and STUN FINGERPRINT.

#include <cstdint>

#include "base/bytes.h"

namespace brenvo::crc32 {

// CRC of data.
std::uint32_t compute(ByteView data) noexcept;

// Continues a finished CRC over more bytes, so a message kept in pieces needs no
// copy: extend(compute(a), b) == compute(a followed by b), and extend(0, d) == compute(d).
std::uint32_t extend(std::uint32_t crc, ByteView data) noexcept;

}  // namespace brenvo::crc32
