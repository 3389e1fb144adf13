/*
 * Hashes a 32-byte seed and a counter with SHA-256 to make identifiers, then cuts them down to hex
 * text, branches or integers. Every form goes through next_identifier and uses up one counter
 * value, so the order of calls decides which value each caller gets.
 */
#include "core/endpoint/identifier.h"

#include <cstring>

#include "base/hex.h"
#include "crypto/digest.h"

namespace brenvo::endpoint {

namespace {

void put_be64(std::uint8_t* out, std::uint64_t v) noexcept {
    // Writes the highest byte first: 258 becomes six zero bytes, then 01 and 02.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

}  // namespace

Identifier next_identifier(IdentifierGenerator& g) noexcept {
    const std::uint64_t c = g.counter++;
    if (!g.ratchet) {
        std::array<std::uint8_t, 40> input;
        std::memcpy(input.data(), g.seed.data(), 32);
        put_be64(input.data() + 32, c);
        return digest::sha256(ByteView(input.data(), input.size()));
    }
    std::array<std::uint8_t, 41> input;
    // The leading byte separates two hashes of the same seed and counter: 0 gives the returned
    // identifier, 1 the next seed. The output must be taken before the seed is overwritten.
    input[0] = 0x00;
    std::memcpy(input.data() + 1, g.seed.data(), 32);
    put_be64(input.data() + 33, c);
    const Identifier out = digest::sha256(ByteView(input.data(), input.size()));
    input[0] = 0x01;
    g.seed = digest::sha256(ByteView(input.data(), input.size()));
    return out;
}

std::string identifier_hex(IdentifierGenerator& g) {
    const Identifier id = next_identifier(g);
    return hex_lower(ByteView(id.data(), 16));
}

std::string new_branch(IdentifierGenerator& g) { return "z9hG4bK" + identifier_hex(g); }

std::uint32_t next_u32(IdentifierGenerator& g) noexcept {
    const Identifier id = next_identifier(g);
    // Bytes 12 34 56 78 in hex give 0x12345678.
    return (std::uint32_t{id[0]} << 24) | (std::uint32_t{id[1]} << 16) | (std::uint32_t{id[2]} << 8) | id[3];
}

IdentifierGenerator identifier_generator_from(const Identifier& entropy) noexcept { return {entropy, 0, false}; }

IdentifierGenerator seed_generator_from(const Identifier& entropy) noexcept {
    constexpr std::size_t label = sizeof kSeedGeneratorLabel - 1;
    // The length leaves out the terminating NUL, which is not hashed.
    static_assert(label == 37);
    std::array<std::uint8_t, label + 32> input;
    std::memcpy(input.data(), kSeedGeneratorLabel, label);
    std::memcpy(input.data() + label, entropy.data(), 32);
    return {digest::sha256(ByteView(input.data(), input.size())), 0, false};
}

}  // namespace brenvo::endpoint
