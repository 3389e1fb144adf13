/*
 * Checks that a secret buffer is overwritten before its memory is given up, and that secrets
 * cannot be copied or printed by accident. The compile-time assertions cover formatting,
 * streaming, copying and moving, and the first tests cover wiping a range and comparing bytes. The
 * ownership tests install a ReleaseLog, note a buffer's address while the secret still holds it,
 * then destroy, clear or replace the secret and look that address up in the log. The log hooks a
 * process-wide observer, so it must be declared before the secrets it watches and outlive them.
 */
#include "base/secret.h"

#include <algorithm>
#include <array>
#include <ostream>
#include <type_traits>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace brenvo {
namespace {

// Secrets must not reach a log line by accident: neither {fmt} nor a stream
// may accept one.
static_assert(!fmt::is_formattable<SecretBytes>::value);
// Satisfied when writing a const T to a std::ostream compiles, so the assertion below breaks the
// build if an inserter for secrets is ever added.
template <typename T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };
static_assert(!Streamable<SecretBytes>);
static_assert(!std::is_copy_constructible_v<SecretBytes>);
static_assert(!std::is_copy_assignable_v<SecretBytes>);
static_assert(std::is_nothrow_move_constructible_v<SecretBytes>);

// Records every secret buffer released while installed, with whether it was
// all zero at that moment.
struct ReleaseLog {
    struct Entry {
        // Kept as an address to compare; the memory behind it may already be freed, so it must not
        // be read through this entry.
        const std::uint8_t* p;
        std::size_t n;
        bool zero;
    };
    // Static because the observer is a plain function pointer with no context argument. One log
    // can be active at a time: a second would redirect the entries, and its destructor would
    // unhook the first.
    static inline std::vector<Entry>* entries = nullptr;

    static void observe(const std::uint8_t* p, std::size_t n) noexcept {
        if (entries == nullptr) return;
        // The bytes have to be examined here, during the callback, as they may be gone once it
        // returns. An empty range counts as zero.
        const bool zero = std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
        entries->push_back({p, n, zero});
    }

    std::vector<Entry> log;
    ReleaseLog() {
        // Room for 16 entries up front keeps push_back from allocating inside the noexcept
        // observer, where a throw would end the process.
        log.reserve(16);
        entries = &log;
        detail::set_secret_release_observer(&observe);
    }
    ~ReleaseLog() {
        // Unhooked before the pointer is cleared and the vector destroyed, so no later release can
        // reach a dead log.
        detail::set_secret_release_observer(nullptr);
        entries = nullptr;
    }
    bool released_zeroed(const std::uint8_t* p) const {
        return std::any_of(log.begin(), log.end(), [p](const Entry& e) { return e.p == p && e.zero; });
    }
};

constexpr std::array<std::uint8_t, 8> kKey{0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04};

TEST(SecureWipe, ZeroesExactlyTheRange) {
    std::array<std::uint8_t, 16> buf;
    buf.fill(0xAA);
    // Covers indices 4 to 11, leaving four guard bytes on either side that would show a wipe
    // running over at either end.
    secure_wipe(buf.data() + 4, 8);
    for (std::size_t i = 0; i < buf.size(); ++i) {
        EXPECT_EQ(buf[i], (i >= 4 && i < 12) ? 0 : 0xAA) << i;
    }
    secure_wipe(nullptr, 0);  // harmless
}

TEST(CtEqual, ComparesContentAndLength) {
    const std::vector<std::uint8_t> a{1, 2, 3, 4};
    struct Case {
        std::vector<std::uint8_t> b;
        bool equal;
    };
    const Case cases[] = {
        {{1, 2, 3, 4}, true},
        {{0, 2, 3, 4}, false},   // first byte differs
        {{1, 2, 3, 5}, false},   // last byte differs
        {{1, 2, 3, 0x84}, false},  // differs in the high bit only
        {{1, 2, 3}, false},      // prefix
        {{1, 2, 3, 4, 5}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ct_equal(a, c.b), c.equal);
        // Repeated with the arguments swapped, so the shorter input is tried on both sides.
        EXPECT_EQ(ct_equal(c.b, a), c.equal);
    }
    EXPECT_TRUE(ct_equal(ByteView(), ByteView()));
    // Every single-bit difference is seen.
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            auto b = a;
            // Flips one bit of a fresh copy: for i = 0 and bit = 7, 0x01 becomes 0x81.
            b[i] ^= static_cast<std::uint8_t>(1 << bit);
            EXPECT_FALSE(ct_equal(a, b)) << i << "/" << bit;
        }
    }
}

TEST(SecretBytes, ConstructionAndAccess) {
    const SecretBytes key(kKey);
    ASSERT_EQ(key.size(), kKey.size());
    EXPECT_TRUE(std::equal(kKey.begin(), kKey.end(), key.view().begin()));
    EXPECT_NE(key.view().data(), kKey.data());  // a copy

    // The explicit std::size_t asks for a length, not contents: five bytes that start at zero.
    SecretBytes zeroed(std::size_t{5});
    ASSERT_EQ(zeroed.size(), 5u);
    EXPECT_TRUE(std::all_of(zeroed.view().begin(), zeroed.view().end(), [](auto b) { return b == 0; }));
    zeroed.mutable_view()[2] = 7;
    EXPECT_EQ(zeroed.view()[2], 7);

    const SecretBytes password(as_bytes("hunter2"));
    EXPECT_EQ(password.text(), "hunter2");
    EXPECT_TRUE(SecretBytes().empty());
}

TEST(SecretBytes, EqualityAndClone) {
    const SecretBytes a(kKey);
    const SecretBytes b = a.clone();
    EXPECT_NE(a.view().data(), b.view().data());
    EXPECT_TRUE(a == b);
    auto other = kKey;
    // Changes the last byte from 0x04 to 0x05, so a comparison that stopped early would wrongly
    // report equality.
    other[7] ^= 1;
    EXPECT_FALSE(a == SecretBytes(other));
    EXPECT_FALSE(a == SecretBytes(ByteView(kKey).first(7)));
    EXPECT_TRUE(SecretBytes() == SecretBytes());
}

TEST(SecretBytes, DestructionWipesTheBuffer) {
    ReleaseLog log;
    const std::uint8_t* p = nullptr;
    {
        const SecretBytes key(kKey);
        // The address is taken while key is alive and afterwards serves just as a lookup key; the
        // closing brace runs the destructor.
        p = key.view().data();
    }
    EXPECT_TRUE(log.released_zeroed(p));
}

TEST(SecretBytes, ClearWipesAndEmpties) {
    ReleaseLog log;
    SecretBytes key(kKey);
    // Taken before clear(), since the emptied secret no longer leads to the old buffer.
    const std::uint8_t* p = key.view().data();
    key.clear();
    EXPECT_TRUE(key.empty());
    EXPECT_TRUE(log.released_zeroed(p));
}

TEST(SecretBytes, MoveHandsOverWithoutLeavingACopy) {
    ReleaseLog log;
    SecretBytes a(kKey);
    const std::uint8_t* p = a.view().data();
    SecretBytes b(std::move(a));
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(b.view().data(), p);  // same storage: nothing was copied
    EXPECT_TRUE(log.log.empty());   // and nothing was freed unwiped

    // Assigning over a secret wipes the one it replaces.
    SecretBytes c(as_bytes("old secret"));
    const std::uint8_t* old = c.view().data();
    // The old buffer of c is released here and has to be zero by then, while the key's storage at
    // p changes owner a second time.
    c = std::move(b);
    EXPECT_TRUE(log.released_zeroed(old));
    EXPECT_EQ(c.view().data(), p);
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(std::equal(kKey.begin(), kKey.end(), c.view().begin()));
}

}  // namespace
}  // namespace brenvo
