/*
 * Joins a pump state to scripted devices, a recording sink and a fixed clock, so that a test
 * drives the pump one tick at a time. The rig holds the sending end of the command channel and the
 * receiving end of the return channel; the state owns the opposite ends. Helpers that set a stream
 * or add a party merely queue a command, so the state changes only when a later pump_tick reads
 * it. Streams are opened with periods of a fiftieth of their rate, which is 20 ms: 160 samples at
 * 8 kHz.
 */
#pragma once
// A pump state driven tick by tick over scripted streams, for the pump's tests.

#include <gtest/gtest.h>

#include "audio/pump.h"
#include "audio/scripted/scripted.h"
#include "fakes.h"

namespace brenvo::audio::test {

struct PumpRig {
    std::shared_ptr<scripted::Script> script = std::make_shared<scripted::Script>();
    std::unique_ptr<scripted::ScriptedBackend> backend;
    Sender<PumpCommand> commands;
    Receiver<PumpReturn> returns;
    PumpState state;
    std::shared_ptr<RecordingSink::Shared> sent = std::make_shared<RecordingSink::Shared>();
    std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>();

    // At the default 8 kHz the devices run at the Pcmu rate, so tests can count exact samples with
    // no resampler delay.
    explicit PumpRig(std::uint32_t device_rate = 8000) : rate(device_rate) {
        script->add_device(scripted::make_device("mic", "Microphone", 1, 0));
        script->add_device(scripted::make_device("spk", "Speakers", 0, 2));
        script->add_device(scripted::make_device("bell", "Bell", 0, 1));
        backend = std::make_unique<scripted::ScriptedBackend>(script);
        auto [tx, rx] = make_channel<PumpCommand>();
        auto [rtx, rrx] = make_channel<PumpReturn>();
        commands = std::move(tx);
        returns = std::move(rrx);
        state.commands = std::move(rx);
        state.returns = std::move(rtx);
        state.status = std::make_shared<PumpStatus>();
        state.device_rate = device_rate;
        state.clock = clock;
        state.sink = std::make_unique<RecordingSink>(sent);
    }
    // A failed assertion leaves this helper, not the calling test, which goes on without the
    // command.
    void send(PumpCommand c) { ASSERT_FALSE(commands.send(std::move(c)).has_value()); }
    void microphone(std::uint32_t r0 = 0, const std::string& ep = "mic") {
        const std::uint32_t at = r0 == 0 ? rate : r0;
        auto r = backend->open_capture(ep, at / 50, at);
        send(PumpCommand{PumpCommand::SetStream{Role::Microphone, std::move(std::get<0>(r))}});
    }
    void speaker(std::uint32_t r0 = 0) {
        const std::uint32_t at = r0 == 0 ? rate : r0;
        auto r = backend->open_render("spk", at / 50, at);
        send(PumpCommand{PumpCommand::SetStream{Role::Speaker, std::move(std::get<0>(r))}});
    }
    // The parameter hides the member of the same name, so the ringer opens at 48 kHz by default,
    // whatever the rig's rate.
    void ringer(std::uint32_t rate = 48000) {
        auto r = backend->open_ringer("bell", rate / 50, rate);
        send(PumpCommand{PumpCommand::SetStream{Role::Ringer, std::move(std::get<0>(r))}});
    }
    std::shared_ptr<FakePort> party(std::uint64_t key, media::CodecKind codec = media::CodecKind::Pcmu,
                                    std::size_t frame = 160, SharedMeter cap = nullptr, SharedMeter play = nullptr) {
        auto port = std::make_shared<FakePort>(codec, frame);
        // A bridge can be built from a weak pointer and is reported as ended when it has no
        // target, so the rig keeps a strong reference for tests that ignore the returned port.
        ports.push_back(port);
        send(PumpCommand{PumpCommand::AddParty{key, std::make_unique<CallBridge>(port),
                                               cap ? cap : std::make_shared<GainMeter>(),
                                               play ? play : std::make_shared<GainMeter>()}});
        return port;
    }
    // The devices do not move here: capture rings gain nothing and render rings are not emptied.
    void tick(std::size_t n = 1) {
        for (std::size_t i = 0; i < n; ++i) pump_tick(state);
    }
    // One device period on every stream, then one tick.
    void cycle(std::size_t n = 1) {
        for (std::size_t i = 0; i < n; ++i) {
            script->step();
            pump_tick(state);
        }
    }
    std::size_t sent_for(std::uint64_t key) {
        std::lock_guard lock(sent->mutex);
        return static_cast<std::size_t>(std::count_if(sent->sent.begin(), sent->sent.end(),
                                                      [&](const SentPacket& p) { return p.key == key; }));
    }
    std::vector<std::shared_ptr<FakePort>> ports;
    std::uint32_t rate;
};

}  // namespace brenvo::audio::test
