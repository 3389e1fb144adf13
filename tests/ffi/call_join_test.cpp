// Joining two calls' media: the refusals in their order, the pair undone from
// either side, and the two media locked in one order whoever names them first.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../engine/call_media/media_pair.h"
#include "../engine/session/fake_calls.h"
#include "brenvo.h"
#include "engine/call_media/frame_guard.h"
#include "engine/call_media/join.h"
#include "engine/engine.h"
#include "ffi/handle.h"
#include "ffi/media/entry.h"

namespace brenvo::call_media {
namespace {

using test::MediaPair;
using test::PairOptions;
using test::Samples;

PairOptions with(media::CodecKind codec, std::uint32_t frame_ms) {
    PairOptions o;
    o.codec = codec;
    o.frame_ms = frame_ms;
    return o;
}

struct Calls {
    MediaPair narrow{PairOptions{}};
    MediaPair narrow_too{PairOptions{}};
    MediaPair wide{with(media::CodecKind::G722, 20)};
    MediaPair longer{with(media::CodecKind::Pcmu, 30)};
    engine::Engine map = engine::session::testing::make_session_engine();
    Calls() {
        map.calls[1] = narrow.shared_a();
        map.calls[2] = narrow_too.shared_a();
        map.calls[3] = wide.shared_a();
        map.calls[4] = longer.shared_a();
        map.calls[5] = narrow.shared_b();
    }
};

TEST(CallJoin, RefusalsComeInTheirOrderAndEitherMemberUndoesThePair) {
    Calls c;
    struct Case {
        std::uint32_t first, second;
        std::optional<JoinError> refused;
    };
    const Case cases[] = {
        {1, 1, JoinError::SameCall},   {1, 9, JoinError::NoSuchCall}, {9, 9, JoinError::SameCall},
        {1, 3, JoinError::Unmixable},  {4, 1, JoinError::Unmixable},  {1, 2, std::nullopt},
        {2, 5, JoinError::AlreadyJoined}, {5, 1, JoinError::AlreadyJoined}, {1, 1, JoinError::SameCall},
    };
    for (const Case& k : cases) {
        auto done = join(c.map, k.first, k.second);
        if (k.refused) {
            ASSERT_FALSE(done) << k.first << "+" << k.second;
            EXPECT_EQ(done.error(), *k.refused) << k.first << "+" << k.second << ": " << message(done.error());
        } else {
            EXPECT_TRUE(done) << k.first << "+" << k.second;
        }
    }
    EXPECT_EQ(c.narrow.a().joined_with, std::optional<std::uint32_t>(2));
    EXPECT_EQ(c.narrow_too.a().joined_with, std::optional<std::uint32_t>(1));
    const std::map<std::uint32_t, std::uint32_t> both{{1, 2}, {2, 1}};
    EXPECT_EQ(c.map.joined, both) << "the engine's register holds the pair both ways";
    EXPECT_EQ(engine::joined_partner(c.map, 2), std::optional<std::uint32_t>(1));
    // Naming the second member ends the join for both; then neither is joined.
    auto left = leave(c.map, 2);
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, 1U);
    EXPECT_FALSE(c.narrow.a().joined_with);
    EXPECT_FALSE(c.narrow_too.a().joined_with);
    EXPECT_TRUE(c.map.joined.empty());
    auto again = leave(c.map, 1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), JoinError::NotJoined);
    EXPECT_EQ(message(again.error()), "this call is not currently joined to another");
    // Free again, the pair joins the other way round.
    EXPECT_TRUE(join(c.map, 2, 1));
    // A joined call is refused before its partner's media is even looked at.
    c.narrow_too.a().ended = true;
    auto taken = join(c.map, 5, 2);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), JoinError::AlreadyJoined);
    c.longer.a().ended = true;
    auto gone = join(c.map, 5, 4);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), JoinError::NoSuchCall);
    // The partner's media ended: leaving still undoes this side.
    EXPECT_TRUE(leave(c.map, 1));
    EXPECT_FALSE(c.narrow.a().joined_with);
    EXPECT_TRUE(c.map.joined.empty());
}

// Regression: a join that took the two media locks in the order of its
// arguments deadlocked against a mix (or a join) holding the pair the other way.
TEST(CallJoin, JoinsAndMixesOfOnePairInEitherOrderDoNotDeadlock) {
    MediaPair one{PairOptions{}}, two{PairOptions{}};
    engine::Engine map = engine::session::testing::make_session_engine();
    map.calls = {{1, one.shared_a()}, {2, two.shared_a()}};
    std::mutex stack_lock;
    constexpr std::uint8_t kTag = 0xE6;
    const BrenvoHandle stack = handle::encode(1, handle::HandleKind::Stack, kTag, 4);
    auto mint = [&](const SharedCallMedia& m) {
        auto h = media::mint_call_media(ffi::CallMediaEntry{stack, Instant(), m, false}, kTag);
        EXPECT_TRUE(h.has_value());
        return h ? *h : BRENVO_HANDLE_NONE;
    };
    const BrenvoHandle h1 = mint(one.shared_a()), h2 = mint(two.shared_a());
    // Each thread names the pair both ways round, so whichever way the identities fall an
    // order taken from the arguments meets the opposite one.
    auto joins = [&]() {
        for (int i = 0; i < 400; ++i) {
            const bool forward = (i % 2) == 0;
            // Two of these run at once, so either may find the pair joined or already undone.
            // The register is the stack's, so each join and leave holds the stack's lock.
            std::lock_guard<std::mutex> stack_guard(stack_lock);
            (void)join(map, forward ? 1 : 2, forward ? 2 : 1);
            (void)leave(map, forward ? 2 : 1);
        }
        return true;
    };
    auto mixes = [&]() {
        Samples mic(160, 100), local(160);
        for (int i = 0; i < 400; ++i) {
            brenvo_media_packet_t p[2];
            std::vector<std::uint8_t> data[2] = {std::vector<std::uint8_t>(2048), std::vector<std::uint8_t>(2048)};
            char destination[2][BRENVO_ADDRESS_BYTES];
            for (int k = 0; k < 2; ++k) {
                std::memset(&p[k], 0, sizeof p[k]);
                p[k].size = sizeof p[k];
                p[k].data = data[k].data();
                p[k].capacity = data[k].size();
                p[k].destination = destination[k];
                p[k].destination_capacity = sizeof destination[k];
            }
            const bool forward = (i % 2) == 0;
            (void)brenvo_media_mix(forward ? h1 : h2, forward ? h2 : h1, one.now().millis(), mic.data(), 160,
                                   local.data(), 160, &p[0], &p[1]);
        }
        return true;
    };
    auto a = std::async(std::launch::async, joins);
    auto b = std::async(std::launch::async, mixes);
    auto c = std::async(std::launch::async, joins);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (auto* f : {&a, &b, &c}) {
        if (f->wait_until(deadline) != std::future_status::ready) {
            // The threads cannot be joined any more; say so and stop here rather than hang.
            std::fprintf(stderr, "join and mix deadlocked on one pair of media\n");
            std::_Exit(1);
        }
    }
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_TRUE(c.get());
    EXPECT_EQ(brenvo_media_release(h1), BRENVO_STATUS_OK);
    EXPECT_EQ(brenvo_media_release(h2), BRENVO_STATUS_OK);
}

TEST(CallJoin, LocksBeforeIsOneOrderWhicheverWayRound) {
    MediaPair one{PairOptions{}};
    const CallMedia* x = one.shared_a().get();
    const CallMedia* y = one.shared_b().get();
    EXPECT_NE(locks_before(x, y), locks_before(y, x));
    EXPECT_FALSE(locks_before(x, x));
    auto pair = lock_pair(one.shared_b(), one.shared_a());
    ASSERT_TRUE(pair);
    // The pair comes back as named, whatever order the locks were taken in.
    EXPECT_EQ(&*pair->first, y);
    EXPECT_EQ(&*pair->second, x);
}

}  // namespace
}  // namespace brenvo::call_media
