#pragma once
// The deterministic identifier generator: every tag, branch, Call-ID, cnonce
// and random delay of the SIP core is drawn from a SHA-256 chain over a seed
// and a counter, so the same entropy and inputs give the same identifiers
// (which is what lets a recorded run be replayed from its seed).

#include <array>
#include <cstdint>
#include <string>

namespace brenvo::endpoint {

using Identifier = std::array<std::uint8_t, 32>;

struct IdentifierGenerator {
    Identifier seed{};
    std::uint64_t counter = 0;
    // Counter mode hashes seed and counter; ratchet mode also replaces the seed
    // at every draw (the media key generator).
    bool ratchet = false;
};

// Label hashed before the entropy to seed the endpoint's seed generator.
inline constexpr char kSeedGeneratorLabel[] = "brenvo endpoint seeds after the first";

// 32 bytes; advances the generator.
Identifier next_identifier(IdentifierGenerator& g) noexcept;
// The first 16 bytes of a fresh identifier as 32 lowercase hex digits.
std::string identifier_hex(IdentifierGenerator& g);
// "z9hG4bK" and identifier_hex: 39 characters.
std::string new_branch(IdentifierGenerator& g);
// The first four bytes of a fresh identifier, big-endian.
std::uint32_t next_u32(IdentifierGenerator& g) noexcept;

// The two generators an endpoint starts with from its entropy.
IdentifierGenerator identifier_generator_from(const Identifier& entropy) noexcept;
IdentifierGenerator seed_generator_from(const Identifier& entropy) noexcept;

}  // namespace brenvo::endpoint
