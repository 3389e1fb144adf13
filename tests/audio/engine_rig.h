/*
 * Runs a real engine against scripted devices, with packets recorded and time held still. A test
 * scripts devices and stalls, hands bridges to the engine, then lets poll_until or settle advance
 * it and reads the outcome through events(). Those two take the shared mutex themselves, round by
 * round, so a test lets go of its own lock first; e(), events() and id_of() take none.
 */
#pragma once
// An engine on the scripted backend with a real pump thread, and the helpers
// its tests share.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/engine.h"
#include "audio/scripted/scripted.h"
#include "fakes.h"

namespace brenvo::audio::test {

struct EngineRig {
    std::shared_ptr<scripted::Script> script = std::make_shared<scripted::Script>();
    std::shared_ptr<RecordingSink::Shared> sent = std::make_shared<RecordingSink::Shared>();
    std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();
    std::unique_ptr<SharedEngine> shared;
    std::vector<std::shared_ptr<FakePort>> ports;

    explicit EngineRig(bool devices = true, AudioEngineSettings settings = defaults()) {
        if (devices) {
            script->add_device(scripted::make_device("mic-1", "Headset Microphone", 1, 0));
            script->add_device(scripted::make_device("spk-1", "Speakers", 0, 2));
            script->set_default(true, "mic-1");
            script->set_default(false, "spk-1");
        }
        shared = std::make_unique<SharedEngine>(std::make_unique<scripted::ScriptedBackend>(script), settings,
                                                std::make_unique<RecordingSink>(sent), clock);
    }
    // The body runs before any member is destroyed, so the gates are open by the time shared goes.
    ~EngineRig() {
        // Let anything a test left stuck go, so the engine's close can finish.
        script->open_stall.open();
        script->enumerate_stall.open();
        script->close_stall.open();
        script->watch_pause.open();
    }
    static AudioEngineSettings defaults() {
        AudioEngineSettings s;
        s.probe_timeout = std::chrono::milliseconds(400);
        return s;
    }
    AudioEngine& e() { return shared->engine; }

    std::unique_ptr<AudioHostBridge> bridge(media::CodecKind codec = media::CodecKind::Pcmu, std::size_t frame = 160) {
        // The rig keeps its own reference to the port, so a test can still change it once the
        // bridge has gone to the engine. ports follows the order of calls.
        auto port = std::make_shared<FakePort>(codec, frame);
        ports.push_back(port);
        return std::make_unique<CallBridge>(port);
    }

    // Polls (as the stack would, under the lock) until the condition holds.
    template <typename Pred>
    bool poll_until(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard lock(shared->mutex);
                e().poll();
                // Runs with the mutex held, so the predicate must not lock it. The deadline is
                // checked afterwards: even a zero limit polls once.
                if (pred()) return true;
            }
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    bool settle() {
        return poll_until([&] { return !e().wants_prompt_poll(); });
    }
    std::vector<AudioEventRecord> events() {
        std::vector<AudioEventRecord> out;
        for (;;) {
            const DeviceEvent ev = e().pop_event();
            if (ev == kNoEvent) break;
            out.push_back(to_record(ev));
        }
        return out;
    }
    // Returns 0 for an endpoint not in the engine's table, which is empty until devices have been
    // listed.
    std::uint32_t id_of(const std::string& endpoint) {
        for (const auto& d : e().table()) {
            if (d.endpoint_id == endpoint) return d.id;
        }
        return 0;
    }
};

// change, origin, role, direction, device
inline AudioEventRecord ev(std::uint32_t change, std::uint32_t origin, std::uint32_t role, std::uint32_t direction,
                           std::uint32_t device) {
    // In the engine tests change 4 is a lost device, 5 an opened one and 6 a failed open; origin 1
    // is System and 2 Engine; role 1 is the microphone and 2 the speaker.
    return AudioEventRecord{change, origin, role, direction, device};
}

inline std::string describe(const std::vector<AudioEventRecord>& events) {
    std::string out;
    for (const auto& r : events) {
        out += "{" + std::to_string(r.change) + "," + std::to_string(r.origin) + "," + std::to_string(r.role) + "," +
               std::to_string(r.direction) + "," + std::to_string(r.device) + "} ";
    }
    return out;
}

}  // namespace brenvo::audio::test
