// Wall-clock latency from the capture ring to capture_and_send with 32 parties:
// the pump and the scripted device both run on real time.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine_rig.h"

namespace brenvo::audio {
namespace {

TEST(AudioLatency, CaptureRingToSendWithThirtyTwoParties) {
#ifndef NDEBUG
    GTEST_SKIP() << "latency is measured in the optimised build; this one cannot keep 32 parties in real time";
#endif
    test::EngineRig rig;
    rig.script->real_time = true;
    rig.script->set_source(test::tone(500, 48000, 1.0));
    rig.sent->keep = false;
    std::vector<std::vector<std::chrono::steady_clock::time_point>> sent_at(32);
    {
        std::lock_guard lock(rig.shared->mutex);
        for (std::uint64_t key = 1; key <= 32; ++key) {
            auto bridge = rig.bridge();
            auto& times = sent_at[key - 1];
            rig.ports.back()->keep_frames = false;
            rig.ports.back()->on_capture = [&times](std::span<const std::int16_t>, MediaTime) {
                times.push_back(std::chrono::steady_clock::now());
            };
            ASSERT_TRUE(rig.e().attach(key, std::move(bridge)));
        }
    }
    ASSERT_TRUE(rig.settle());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    {
        std::lock_guard lock(rig.shared->mutex);
        rig.e().deactivate();
    }
    auto mic = rig.script->last_stream("capture");
    ASSERT_TRUE(mic);
    // Each 20 ms period at 48 kHz makes one 8 kHz frame; the filters' start-up
    // holds the first frame back by one period, so frame i carries period i + 1.
    std::vector<double> ms;
    for (const auto& times : sent_at) {
        for (std::size_t i = 10; i < times.size() && i + 1 < mic->written_at.size(); ++i) {
            ms.push_back(std::chrono::duration<double, std::milli>(times[i] - mic->written_at[i + 1]).count());
        }
    }
    ASSERT_GT(ms.size(), 32u * 50);
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    const double p99 = ms[ms.size() * 99 / 100];
    RecordProperty("median_ms", std::to_string(median));
    RecordProperty("p99_ms", std::to_string(p99));
    std::printf("capture ring to send: median %.2f ms, p99 %.2f ms over %zu frames\n", median, p99, ms.size());
    EXPECT_LE(median, 30.0);
    EXPECT_LE(p99, 50.0);
}

}  // namespace
}  // namespace brenvo::audio
