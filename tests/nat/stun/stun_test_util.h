/*
 * Turns hex text, sample files and loose field values into byte vectors that tests can use as STUN
 * messages. Messages are put together from the inside out: attr makes one padded attribute, cat
 * joins several, and raw sets a header in front. No builder checks its result, so malformed
 * messages can be made on purpose, while bad hex or a sample that cannot be opened throws.
 */
#pragma once
// Shared helpers of the STUN tests: the RFC 5769 samples and raw messages.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/hex.h"
#include "nat/stun/message.h"

namespace brenvo::stun::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(std::string_view text) {
    auto out = hex_decode(text);
    if (!out) throw std::runtime_error("bad hex in test: " + std::string(text));
    return *out;
}

inline Bytes sample(const std::string& name) {
    const std::string path = std::string(BRENVO_TEST_DATA) + "/stun-rfc5769/" + name + ".bin";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline const TransactionId kSampleTid = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
inline const std::string kSamplePassword = "VOgYmcXo6WrTqBz/QlBxDz";

// One attribute in wire form: header, value, zero padding.
inline Bytes attr(std::uint16_t type, const Bytes& value) {
    Bytes out = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                 static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
    // The length bytes above come from the unpadded value: a 5-byte value says 5, yet takes 12
    // bytes once the header and three zeros are added.
    out.insert(out.end(), value.begin(), value.end());
    while (out.size() % 4 != 0) out.push_back(0);
    return out;
}

// A header of the given type and length field, the sample transaction id, then body.
inline Bytes raw(std::uint16_t type, const Bytes& body, int length_field = -1) {
    // A negative length_field stands for the true body size. Any other value is written as given,
    // cut to 16 bits, so a header can claim more or less than its body holds.
    const auto len = static_cast<std::uint16_t>(length_field < 0 ? body.size() : static_cast<std::size_t>(length_field));
    Bytes out = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                 static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len), 0x21, 0x12, 0xA4, 0x42};
    out.insert(out.end(), kSampleTid.begin(), kSampleTid.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes to_bytes(ByteView v) { return Bytes(v.begin(), v.end()); }
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace brenvo::stun::test
