// The identifier generator against SHA-256 chains computed independently with
// python's hashlib (entropy 00 01 02 … 1f).
#include "core/endpoint/identifier.h"

#include <gtest/gtest.h>

#include <numeric>

#include "base/hex.h"

namespace brenvo::endpoint {
namespace {

// Pins the generator's output to fixed digests, so a change in how seed and counter are hashed
// shows up at once. Every test starts from the same 32 bytes, 0 to 31, and draws in a fixed order.
// Each draw advances the counter, so adding or moving one changes the values expected after it.
Identifier entropy() {
    Identifier e;
    std::iota(e.begin(), e.end(), std::uint8_t{0});
    return e;
}

// Shows all 32 bytes, whereas identifier_hex writes only 32 digits, which is 16 bytes.
std::string hex(const Identifier& id) { return hex_lower(ByteView(id.data(), id.size())); }

TEST(IdentifierGenerator, CounterModeChain) {
    IdentifierGenerator g = identifier_generator_from(entropy());
    EXPECT_EQ(hex(next_identifier(g)), "a9d6e500293a88bd38cbe213d07ab71f8cb2258552072a01bdf1c40be527f4d0");
    // This is the second draw, not the rest of the first, hence the counter of 2 below.
    EXPECT_EQ(identifier_hex(g), "6061c4386d7a1788ba52e2e8b2ee6fe6");
    EXPECT_EQ(g.counter, 2u);

    // Same entropy, same draws.
    IdentifierGenerator a = identifier_generator_from(entropy());
    IdentifierGenerator b = identifier_generator_from(entropy());
    for (int i = 0; i < 50; ++i) ASSERT_EQ(new_branch(a), new_branch(b));
    IdentifierGenerator c = identifier_generator_from(entropy());
    // The leading bytes a9 d6 e5 00 of the first draw are read in big-endian order.
    EXPECT_EQ(next_u32(c), 0xa9d6e500u);
}

TEST(IdentifierGenerator, TextForms) {
    IdentifierGenerator g = identifier_generator_from(entropy());
    for (int i = 0; i < 300; ++i) {
        const std::string id = identifier_hex(g);
        ASSERT_EQ(id.size(), 32u);
        ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        const std::string branch = new_branch(g);
        // The cookie has 7 characters and the hex text 32, giving 39.
        ASSERT_EQ(branch.size(), 39u);
        ASSERT_TRUE(branch.starts_with("z9hG4bK"));
    }
}

TEST(IdentifierGenerator, SeedGeneratorAndReseed) {
    IdentifierGenerator seeds = seed_generator_from(entropy());
    const Identifier s1 = next_identifier(seeds);
    EXPECT_EQ(hex(s1), "43c351eed37a64434072e719b292ae96dc5c81c39d49f78354a283fbfeda2278");
    IdentifierGenerator fresh = identifier_generator_from(s1);
    EXPECT_EQ(hex(next_identifier(fresh)), "0a590c8fc92641d03470e9fafe41cdb198501e85b9e68ba26287516dbd5be168");
    // Drawing from fresh in between does not disturb seeds, whose second value follows its own
    // chain.
    EXPECT_EQ(hex(next_identifier(seeds)), "c066a5049717415ed362cb155e0ea25151241304560d9319043f56feb04677b2");
}

TEST(IdentifierGenerator, RatchetReplacesTheSeed) {
    IdentifierGenerator g{entropy(), 0, true};
    EXPECT_EQ(hex(next_identifier(g)), "5e5382a2d572d414d551d7d62f153f214d328ca0b4978042d193466e39d0b611");
    EXPECT_EQ(hex(next_identifier(g)), "f13a5d7ad49a4500137066c99b6000f53c26bd467620af7dd435d40be4fdf26b");
    EXPECT_EQ(hex(next_identifier(g)), "8ddd35c8bd2b9201a822e2d9223efc0721cbba305945e8a27da8560abc6d57f1");
    // Three draws have replaced the starting entropy, while the counter keeps running.
    EXPECT_EQ(hex(g.seed), "9b65f0d05912bb4dc33cfa4ef731cdcb8ece9965084c600434ae40fb4536885c");
    EXPECT_EQ(g.counter, 3u);
}

}  // namespace
}  // namespace brenvo::endpoint
