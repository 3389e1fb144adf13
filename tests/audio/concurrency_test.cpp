// Races the ThreadSanitizer build looks for: the pump against the controls, the
// gate against callbacks, channels and done flags across threads, and the
// device watch against the poll.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine_rig.h"

namespace brenvo::audio {
namespace {

using test::EngineRig;

// Two threads take turns on the shared mutex, one turning controls and reading levels, the other
// polling, while the pump sends in real time. At least 30 packets must still leave.
TEST(Concurrency, PumpRunsWhileGainMuteAndLevelsChange) {
    EngineRig rig;
    rig.script->real_time = true;
    rig.script->set_source(test::tone(700, 48000, 1.0));
    {
        std::lock_guard lock(rig.shared->mutex);
        for (std::uint64_t key = 1; key <= 3; ++key) ASSERT_TRUE(rig.e().attach(key, rig.bridge()));
    }
    ASSERT_TRUE(rig.settle());
    std::atomic<bool> stop{false};
    std::thread controls([&] {
        std::uint16_t g = 0;
        while (!stop) {
            std::lock_guard lock(rig.shared->mutex);
            for (std::uint64_t key = 1; key <= 3; ++key) {
                rig.e().set_call_gain(key, 0, g);
                // Bit 0 of g mutes the calls and bit 1 drives the engine-wide mute below, so the
                // two switch at different times: 37 sets only the first, 74 only the second.
                rig.e().set_call_muted(key, 1, (g & 1) != 0);
                (void)rig.e().call_level(key, 0);
                (void)rig.e().call_level(key, 1);
            }
            rig.e().set_gain(0, static_cast<std::uint16_t>(g % 1025));
            rig.e().set_muted(1, (g & 2) != 0);
            (void)rig.e().level(0);
            (void)rig.e().level(1);
            // Steps of 37 modulo 1025 keep the gain within 0 to 1024: after 999 comes 11. The two
            // numbers share no factor, so all 1025 values come up before one repeats.
            g = static_cast<std::uint16_t>((g + 37) % 1025);
        }
    });
    std::thread poller([&] {
        while (!stop) {
            {
                std::lock_guard lock(rig.shared->mutex);
                rig.e().poll();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // Race for as long as the pump needs to send 30 packets (a loaded machine
    // with sanitizers may need a while).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rig.sent->count.load() < 30 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Both threads hold references to stop and the rig, so they are joined before either goes out
    // of scope.
    stop = true;
    controls.join();
    poller.join();
    EXPECT_GE(rig.sent->count.load(), 30u);
}

TEST(Concurrency, NoCallbackRunsAfterTheGateHasDrained) {
    for (int round = 0; round < 20; ++round) {
        CallbackGate gate;
        std::atomic<bool> drained{false};
        std::atomic<int> late{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> callers;
        for (int t = 0; t < 4; ++t) {
            callers.emplace_back([&] {
                while (!stop) {
                    // A refused enter holds nothing, so leave is skipped: it may only follow an
                    // enter that succeeded.
                    if (!gate.enter()) continue;
                    // The flag goes up only after wait_drained has returned, so a caller that sees
                    // it here is inside a gate already reported empty. Raised earlier, it would
                    // also count callers rightly on their way out.
                    if (drained) ++late;
                    gate.leave();
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        gate.close();
        ASSERT_TRUE(gate.wait_drained(std::chrono::seconds(2)));
        drained = true;
        // The callers keep trying the closed gate for a little longer, which is when a late entry
        // would show.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        stop = true;
        for (auto& c : callers) c.join();
        EXPECT_EQ(late.load(), 0);
    }
}

TEST(Concurrency, ChannelDeliversInOrderAcrossThreadsAndTellsClosedFromEmpty) {
    auto [tx, rx] = make_channel<int>();
    // The sender moves into the thread's closure and is destroyed with it after the last send,
    // which closes the channel. A sender kept by the test would hold it open, and the loop below
    // would not see Closed.
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 20000; ++i) ASSERT_FALSE(tx.send(i).has_value());
    });
    int expected = 0;
    for (;;) {
        // The deadline is renewed for each value. A wait that runs out is neither Closed nor Value
        // and fails the assert below.
        auto [state, v] = rx.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        if (state == RecvState::Closed) break;
        ASSERT_EQ(state, RecvState::Value);
        ASSERT_EQ(*v, expected++);
    }
    producer.join();
    // Closed may only come once the queue is empty: a count of 20000 shows that no value was
    // dropped when the sender went.
    EXPECT_EQ(expected, 20000);
    EXPECT_EQ(rx.try_recv().first, RecvState::Closed);

    // A receiver that goes away refuses what is sent afterwards, value and all.
    auto [tx2, rx2] = make_channel<std::unique_ptr<int>>();
    {
        auto gone = std::move(rx2);
    }
    // A refused send hands its value back, so the move-only pointer survives; below, one star
    // opens the optional and the other the pointer.
    auto back = tx2.send(std::make_unique<int>(7));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(**back, 7);
    auto [tx3, rx3] = make_channel<int>();
    // tx3 is still alive, which is why the answer is Empty and not Closed.
    EXPECT_EQ(rx3.try_recv().first, RecvState::Empty);
}

TEST(Concurrency, DoneFlagWakesEveryWaiter) {
    auto flag = std::make_shared<DoneFlag>();
    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 6; ++i) {
        waiters.emplace_back([&] {
            // The wait answers true when the flag is set and false when the deadline passes, so
            // woke counts only real wake-ups.
            if (flag->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5))) ++woke;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    flag->set();
    for (auto& w : waiters) w.join();
    EXPECT_EQ(woke.load(), 6);
    auto never = std::make_shared<DoneFlag>();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(never->wait_until(start + std::chrono::milliseconds(20)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(Concurrency, WatchThreadAgainstThePoll) {
    EngineRig rig;
    {
        std::lock_guard lock(rig.shared->mutex);
        ASSERT_TRUE(rig.e().devices());
    }
    std::atomic<bool> stop{false};
    std::thread platform([&] {
        std::uint32_t bit = 1;
        while (!stop) {
            // Notifications arrive without the shared mutex, as the polling thread below takes and
            // frees it. The bit runs 1, 2, 4 and back to 1.
            rig.script->notify(bit);
            bit = bit == 4 ? 1 : bit * 2;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    std::size_t events = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < end) {
        std::lock_guard lock(rig.shared->mutex);
        rig.e().poll();
        while (rig.e().pop_event() != kNoEvent) ++events;
    }
    stop = true;
    platform.join();
    EXPECT_GT(events, 0u);
}

TEST(Concurrency, StuckProbesDoNotHoldTheEngine) {
    EngineRig rig;
    rig.script->enumerate_stall.close();
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&] {
            // The mutex is held through the whole refresh, so the three callers run one after
            // another. Each must time out and free it for the next, even though no enumeration can
            // finish.
            std::lock_guard lock(rig.shared->mutex);
            auto r = rig.e().refresh();
            if (!r && r.error().is_timed_out()) ++answered;
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(answered.load(), 3);
    rig.script->enumerate_stall.open();
}

}  // namespace
}  // namespace brenvo::audio
