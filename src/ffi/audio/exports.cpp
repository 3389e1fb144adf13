// The brenvo_audio_ exports of device mode. Each checks its own arguments, finds
// the stack's engine without taking the stack's lock, waits for the engine's
// lock for the engine work, and writes its results after letting go of it.

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audio/engine.h"
#include "ffi/abi.h"
#include "ffi/audio/link.h"
#include "ffi/frame.h"
#include "ffi/handle.h"
#include "ffi/refusal.h"
#include "ffi/stack/stack.h"

using brenvo::Result;
using brenvo::fail;
using brenvo::ffi::ApiError;
namespace audio = brenvo::audio;
namespace ffi = brenvo::ffi;

namespace {

// The info and device exports each use their layout twice: declared_size reads it to check the
// caller's record before any engine work, and write_record takes it again to write the filled copy
// out.
constexpr brenvo::abi::RecordLayout kInfoLayout{"brenvo_audio_info", 48, sizeof(brenvo_audio_info_t)};
constexpr brenvo::abi::RecordLayout kDeviceLayout{"brenvo_audio_device", 32, sizeof(brenvo_audio_device_t)};

// Returned by find_engine when the stack exists but has no engine, so an application-mode stack is
// told apart from a handle that fails its lookup.
constexpr std::string_view kApplicationModeText =
    "this stack runs its audio in application mode: it was created with audio left at BRENVO_AUDIO_APPLICATION, "
    "and pumps its own frames";

using brenvo::ffi::refusal;

// One engine status is kept apart as a timeout and any other becomes DEVICE_UNUSABLE; the engine's
// own message is passed on in both cases.
ApiError device_error(const audio::DeviceError& e) {
    return ApiError(e.status() == 15 ? BRENVO_STATUS_DEVICE_TIMED_OUT : BRENVO_STATUS_DEVICE_UNUSABLE, e.message());
}

// The per-call exports return this when the engine answers with an empty optional or false for the
// handle. In link.cpp, poll_audio attaches a call under the same handle, and calls remove_call
// once the call's media is gone.
ApiError not_carried(BrenvoHandle call) {
    return ApiError(BRENVO_STATUS_WRONG_STATE,
                    fmt::format("the engine is not carrying call {}: a call's own gain, mute and meter exist from the "
                                "moment its media starts until it ends",
                                call));
}

// The stack's engine, the stack itself let go again at once.
Result<std::shared_ptr<audio::SharedEngine>, ApiError> find_engine(BrenvoHandle stack_handle) {
    auto found = brenvo::handle::lookup_audio_stack(stack_handle);
    if (!found) return fail(std::move(found.error()));
    // This shared_ptr is a reference of its own, so the engine stays alive after the stack
    // reference is dropped on the next line and while the caller waits for the engine's mutex.
    std::shared_ptr<audio::SharedEngine> engine = ffi::audio_link::engine_of(brenvo::stack::as_stack(**found));
    found->reset();
    if (!engine) return fail(ApiError::literal(BRENVO_STATUS_WRONG_STATE, kApplicationModeText));
    return engine;
}

// The frame's steps 2 to 6 around `work`, which runs with the engine locked.
template <class Work>
Result<void, ApiError> with_engine(BrenvoHandle stack_handle, Work&& work) {
    // A failed lookup returns here, before any lock is taken and without running `work`. Otherwise
    // `work` runs exactly once, which is why a caller's lambda may move from what it captured.
    auto engine = find_engine(stack_handle);
    if (!engine) return fail(std::move(engine.error()));
    // The inner lambda exists to end the lock's scope. The mutex lives inside the shared engine,
    // so the lock_guard must be gone before the reset below: that reset may drop the last
    // reference, and the mutex would otherwise be destroyed while still held.
    Result<void, ApiError> done = [&]() -> Result<void, ApiError> {
        const std::lock_guard<std::mutex> lock((*engine)->mutex);
        return work((*engine)->engine);
    }();
    engine->reset();
    return done;
}

// Turns the public direction into the engine's index, which is one lower. The public constants and
// the engine's order have to move together.
Result<std::uint8_t, ApiError> read_direction(std::uint32_t direction) {
    if (direction != BRENVO_AUDIO_DIRECTION_INPUT && direction != BRENVO_AUDIO_DIRECTION_OUTPUT) {
        return fail(refusal(fmt::format("direction is {}, which names no direction", direction)));
    }
    // The check has to come before this narrowing: an unchecked 257 would become 256 and then be
    // cut to 0, passing for a valid index.
    return static_cast<std::uint8_t>(direction - 1);
}

// A range test, so it depends on the role constants being contiguous from microphone to ringer,
// and on audio::Role listing them in the same order one lower. A new role needs both lists
// changed, and role_word as well.
Result<audio::Role, ApiError> read_role(std::uint32_t role) {
    if (role < BRENVO_AUDIO_ROLE_MICROPHONE || role > BRENVO_AUDIO_ROLE_RINGER) {
        return fail(refusal(fmt::format("role is {}, which names no role", role)));
    }
    return static_cast<audio::Role>(role - 1);
}

std::string_view role_word(audio::Role role) {
    switch (role) {
        case audio::Role::Microphone: return "microphone";
        case audio::Role::Speaker: return "speaker";
        case audio::Role::Ringer: return "ringer";
    }
    // Reached only by a value outside the three enumerators, which read_role's range check keeps
    // out; it gives that path a return value.
    return "microphone";
}

// Caps a gain instead of refusing it: 5000 becomes 1024 and the export still succeeds. The cap is
// applied in 32 bits before narrowing, because 65536 cut straight to 16 bits would come out as 0.
std::uint16_t steps_of(std::uint32_t gain) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(gain, 1024)); }

// Whole milliseconds, rounded down: 2,999,999 ns gives 2. A negative duration gives 0, since
// casting it to unsigned would produce a huge delay.
std::uint64_t millis_of(brenvo::Duration d) {
    if (d.is_negative()) return 0;
    return static_cast<std::uint64_t>(d.nanos() / 1'000'000);
}

// Used ahead of with_engine, so a null out-pointer is refused without looking up the stack or
// waiting for the engine's lock.
template <class T>
Result<void, ApiError> require(const T* p, std::string_view name) {
    if (p == nullptr) return fail(ffi::null_argument(name));
    return {};
}

}  // namespace

BrenvoStatus brenvo_audio_activate(BrenvoHandle stack) {
    return ffi::run_query([&]() -> Result<void, ApiError> {
        return with_engine(stack, [](audio::AudioEngine& e) -> Result<void, ApiError> {
            if (auto opened = e.activate(); !opened) return fail(device_error(opened.error()));
            return {};
        });
    });
}

BrenvoStatus brenvo_audio_deactivate(BrenvoHandle stack) {
    return ffi::run_query([&]() -> Result<void, ApiError> {
        return with_engine(stack, [](audio::AudioEngine& e) -> Result<void, ApiError> {
            e.deactivate();
            return {};
        });
    });
}

// Here out_count is optional: with a null pointer the refresh still runs and its failure is still
// reported. brenvo_audio_device_count, in contrast, insists on the pointer.
BrenvoStatus brenvo_audio_refresh(BrenvoHandle stack, size_t* out_count) {
    return ffi::run_query([&]() -> Result<void, ApiError> {
        std::size_t count = 0;
        auto done = with_engine(stack, [&](audio::AudioEngine& e) -> Result<void, ApiError> {
            auto rows = e.refresh();
            if (!rows) return fail(device_error(rows.error()));
            count = rows->size();
            return {};
        });
        // On failure the caller's count is left as it was, because the result travels through a
        // local until the engine has been unlocked.
        if (!done) return done;
        if (out_count != nullptr) *out_count = count;
        return {};
    });
}

BrenvoStatus brenvo_audio_info(BrenvoHandle stack, brenvo_audio_info_t* out_info) {
    return ffi::run_query([&]() -> Result<void, ApiError> {
        if (out_info == nullptr) return fail(ffi::null_argument("brenvo_audio_info"));
        // The caller's declared size is checked before the engine is touched, so a record of an
        // unusable size costs no wait for the lock.
        if (auto size = brenvo::abi::detail::declared_size(out_info, kInfoLayout); !size) {
            return fail(std::move(size.error()));
        }
        brenvo_audio_info_t filled{};
        filled.size = sizeof filled;
        auto done = with_engine(stack, [&](audio::AudioEngine& e) -> Result<void, ApiError> {
            // The info and the three running device ids are read under one hold of the lock, so
            // they describe the same moment. They go into a local record, and the caller's memory
            // is written only after the unlock.
            const audio::EngineInfo info = e.info();
            filled.active = info.active ? 1 : 0;
            // Reported as 1 only while the microphone is open. With the setting on and the
            // microphone closed the field reads 0, just as the rates below read 0 for a side that
            // is not open.
            filled.system_echo_cancellation = info.microphone_open && info.system_echo_cancellation ? 1 : 0;
            filled.render_delay_ms = millis_of(info.render_delay);
            filled.microphone_rate_hz = info.microphone_open ? info.microphone_rate_hz : 0;
            filled.speaker_rate_hz = info.speaker_open ? info.speaker_rate_hz : 0;
            filled.microphone = e.running_device_id(audio::Role::Microphone);
            filled.speaker = e.running_device_id(audio::Role::Speaker);
            filled.ringer = e.running_device_id(audio::Role::Ringer);
            return {};
        });
        if (!done) return done;
        return brenvo::abi::write_record(out_info, kInfoLayout, filled);
    });
}

BrenvoStatus brenvo_audio_ring(BrenvoHandle stack, const int16_t* tone, size_t tone_len, uint32_t sample_rate_hz,
                               uint32_t repeat) {
    return ffi::run_query([&]() -> Result<void, ApiError> {
        if (tone == nullptr || tone_len == 0) return fail(ApiError::literal(BRENVO_STATUS_INVALID_ARGUMENT, "the tone is empty"));
        if (sample_rate_hz == 0) return fail(ApiError::literal(BRENVO_STATUS_INVALID_ARGUMENT, "sample_rate_hz is zero"));
        // Copied before the engine's lock is taken, so neither the allocation nor the read of the
        // caller's samples happens under it. tone_len counts 16-bit samples, not bytes, and the
        // caller's buffer is not used after this line.
        std::vector<std::int16_t> copy(tone, tone + tone_len);
        return with_engine(stack, [&](audio::AudioEngine& e) -> Result<void, ApiError> {
            if (auto rung = e.ring(std::move(copy), sample_rate_hz, repeat != 0); !rung) {
                return fail(device_error(rung.error()));
            }
            return {};
        });
    });
}

BrenvoStatus brenvo_audio_stop_ringing(BrenvoHandle stack) {
    return ffi::run_query([&]() -> Result<void, ApiError> {
        return with_engine(stack, [](audio::AudioEngine& e) -> Result<void, ApiError> {
            e.stop_ringing();
            return {};
        });
    });
}

BrenvoStatus brenvo_audio_set_system_echo_cancellation(BrenvoHandle stack, uint32_t on) {
    return ffi::run_query([&]() -> Result<void, ApiError> {
        // Relies on BRENVO_TOGGLE_OFF being the largest toggle value: 2 passes and 3 is refused.
        if (on > BRENVO_TOGGLE_OFF) {
            return fail(refusal(fmt::format("on is {}, and a toggle is 0 to leave it, 1 for on or 2 for off", on)));
        }
        return with_engine(stack, [&](audio::AudioEngine& e) -> Result<void, ApiError> {
            // The default value changes nothing, but it is tested inside the engine's frame, so a
            // bad stack handle or an application-mode stack is still reported.
            if (on != BRENVO_TOGGLE_DEFAULT) e.set_system_echo_cancellation(on == BRENVO_TOGGLE_ON);
            return {};
        });
    });
}

// The count holds for the moment of the call only. brenvo_audio_device_at takes the lock again and
// asks for the list afresh, so a caller walking the indexes must be ready for one to be refused.
BrenvoStatus brenvo_audio_device_count(BrenvoHandle stack, size_t* out_count) {
    return ffi::run_query([&]() -> Result<void, ApiError> {
        if (auto checked = require(out_count, "out_count"); !checked) return checked;
        std::size_t count = 0;
        auto done = with_engine(stack, [&](audio::AudioEngine& e) -> Result<void, ApiError> {
            auto rows = e.devices();
            if (!rows) return fail(device_error(rows.error()));
            count = rows->size();
            return {};
        });
        if (!done) return done;
        *out_count = count;
        return {};
    });
}

BrenvoStatus brenvo_audio_device_at(BrenvoHandle stack, size_t index, brenvo_audio_device_t* out_device, char* buffer,
                                    size_t capacity, size_t* out_len) {
    return ffi::run_query([&]() -> Result<void, ApiError> {
        if (out_device == nullptr) return fail(ffi::null_argument("brenvo_audio_device"));
        if (auto size = brenvo::abi::detail::declared_size(out_device, kDeviceLayout); !size) {
            return fail(std::move(size.error()));
        }
        brenvo_audio_device_t filled{};
        filled.size = sizeof filled;
        // Holds a copy of the row's name, because the rows live only inside the lambda while the
        // text is written out after the engine is unlocked.
        std::string name;
        auto done = with_engine(stack, [&](audio::AudioEngine& e) -> Result<void, ApiError> {
            auto rows = e.devices();
            if (!rows) return fail(device_error(rows.error()));
            // Valid indexes run from 0 to one less than the size: with three devices, 2 is the
            // last accepted and 3 is refused. An empty list refuses every index, and the row below
            // is not touched before this test.
            if (index >= rows->size()) {
                return fail(refusal(fmt::format("index is {} and the list holds {}", index, rows->size())));
            }
            const audio::DeviceEntry& row = (*rows)[index];
            filled.id = row.id;
            filled.input_channels = row.input_channels;
            filled.output_channels = row.output_channels;
            filled.default_input = row.default_input ? 1 : 0;
            filled.default_output = row.default_output ? 1 : 0;
            filled.present = row.present ? 1 : 0;
            name = row.name;
            return {};
        });
        if (!done) return done;
        // The name goes out before the record, so if copying the text fails, the device record is
        // not written.
        if (auto copied = brenvo::abi::copy_out_text(name, buffer, capacity, out_len); !copied) return copied;
        return brenvo::abi::write_record(out_device, kDeviceLayout, filled);
    });
}

BrenvoStatus brenvo_audio_select(BrenvoHandle stack, uint32_t role, uint32_t device) {
    return ffi::run_query([&]() -> Result<void, ApiError> {
        auto r = read_role(role);
        if (!r) return fail(std::move(r.error()));
        return with_engine(stack, [&](audio::AudioEngine& e) -> Result<void, ApiError> {
            // Each answer other than Done becomes a status with its own text. A missing channel
            // direction and an unplugged device share DEVICE_UNUSABLE, so only the message
            // separates them, while a platform limit has NOT_SUPPORTED to itself.
            switch (e.select(*r, device)) {
                case audio::SelectAnswer::NoSuchDevice:
                    return fail(ApiError(BRENVO_STATUS_NO_SUCH_DEVICE,
                                         fmt::format("no device has the id {}: brenvo_audio_device_at lists them", device)));
                case audio::SelectAnswer::NoChannels:
                    return fail(ApiError(BRENVO_STATUS_DEVICE_UNUSABLE,
                                         fmt::format("device {} has no channels in the {}'s direction", device,
                                                     role_word(*r))));
                case audio::SelectAnswer::Absent:
                    return fail(ApiError(BRENVO_STATUS_DEVICE_UNUSABLE,
                                         fmt::format("device {} is not plugged in", device)));
                case audio::SelectAnswer::NotOwnDevice:
                    return fail(ApiError(BRENVO_STATUS_NOT_SUPPORTED,
                                         fmt::format("this platform cannot put the {} on a device of its own",
                                                     role_word(*r))));
                case audio::SelectAnswer::Done: break;
            }
            return {};
        });
    });
}

// Reports the engine's selected and running devices for a role as separate values. Either
// out-pointer may be null when the caller wants just the other.
BrenvoStatus brenvo_audio_selection(BrenvoHandle stack, uint32_t role, uint32_t* out_selected, uint32_t* out_running) {
    return ffi::run_query([&]() -> Result<void, ApiError> {
        auto r = read_role(role);
        if (!r) return fail(std::move(r.error()));
        std::uint32_t selected = 0;
        std::uint32_t running = 0;
        auto done = with_engine(stack, [&](audio::AudioEngine& e) -> Result<void, ApiError> {
            // Both ids are read under the same lock, so a selection made on another thread cannot
            // fall between them.
            selected = e.selected(*r);
            running = e.running_device_id(*r);
            return {};
        });
        if (!done) return done;
        if (out_selected != nullptr) *out_selected = selected;
        if (out_running != nullptr) *out_running = running;
        return {};
    });
}

// ---- gains, levels and mutes ----

namespace {

// The readers: the out-pointer first, then the direction, then the frame.
template <class Read>
BrenvoStatus read_value(BrenvoHandle stack, std::uint32_t direction, uint32_t* out, std::string_view out_name,
                        Read&& read) {
    // `read` runs with the engine locked and returns either a value or its own error. The value is
    // held in a local and stored through `out` after the unlock; on any failure `out` is not
    // written.
    return ffi::run_query([&]() -> Result<void, ApiError> {
        if (auto checked = require(out, out_name); !checked) return checked;
        auto d = read_direction(direction);
        if (!d) return fail(std::move(d.error()));
        std::uint32_t value = 0;
        auto done = with_engine(stack, [&](audio::AudioEngine& e) -> Result<void, ApiError> {
            auto got = read(e, *d);
            if (!got) return fail(std::move(got.error()));
            value = *got;
            return {};
        });
        if (!done) return done;
        *out = value;
        return {};
    });
}

// The setters' counterpart to read_value: the direction is checked first, then `set` runs under
// the engine's lock and its result becomes the export's status.
template <class Set>
BrenvoStatus set_value(BrenvoHandle stack, std::uint32_t direction, Set&& set) {
    return ffi::run_query([&]() -> Result<void, ApiError> {
        auto d = read_direction(direction);
        if (!d) return fail(std::move(d.error()));
        return with_engine(stack, [&](audio::AudioEngine& e) -> Result<void, ApiError> { return set(e, *d); });
    });
}

// An empty optional means the engine does not have the call, which is an error. A present zero is
// an ordinary reading and is returned as 0.
template <class T>
Result<std::uint32_t, ApiError> carried(const std::optional<T>& v, BrenvoHandle call) {
    if (!v) return fail(not_carried(call));
    return static_cast<std::uint32_t>(*v);
}

}  // namespace

BrenvoStatus brenvo_audio_gain(BrenvoHandle stack, uint32_t direction, uint32_t* out_gain) {
    return read_value(stack, direction, out_gain, "out_gain",
                      [](audio::AudioEngine& e, std::uint8_t d) -> Result<std::uint32_t, ApiError> { return e.gain(d); });
}

BrenvoStatus brenvo_audio_set_gain(BrenvoHandle stack, uint32_t direction, uint32_t gain) {
    return set_value(stack, direction, [&](audio::AudioEngine& e, std::uint8_t d) -> Result<void, ApiError> {
        // A gain above the cap in steps_of is stored as 1024 and the call still returns success.
        e.set_gain(d, steps_of(gain));
        return {};
    });
}

BrenvoStatus brenvo_audio_level(BrenvoHandle stack, uint32_t direction, uint32_t* out_peak) {
    return read_value(stack, direction, out_peak, "out_peak",
                      [](audio::AudioEngine& e, std::uint8_t d) -> Result<std::uint32_t, ApiError> { return e.level(d); });
}

BrenvoStatus brenvo_audio_muted(BrenvoHandle stack, uint32_t direction, uint32_t* out_muted) {
    return read_value(stack, direction, out_muted, "out_muted",
                      [](audio::AudioEngine& e, std::uint8_t d) -> Result<std::uint32_t, ApiError> {
                          return e.muted(d) ? 1u : 0u;
                      });
}

BrenvoStatus brenvo_audio_set_muted(BrenvoHandle stack, uint32_t direction, uint32_t muted) {
    return set_value(stack, direction, [&](audio::AudioEngine& e, std::uint8_t d) -> Result<void, ApiError> {
        // Any nonzero value mutes, so 2 mutes here, whereas the echo cancellation toggle reads 2
        // as off.
        e.set_muted(d, muted != 0);
        return {};
    });
}

// The call handle is not looked up separately; it goes to the engine as the key. An unknown handle
// and a call whose media has not started therefore get the same WRONG_STATE answer.
BrenvoStatus brenvo_audio_call_gain(BrenvoHandle stack, BrenvoHandle call, uint32_t direction, uint32_t* out_gain) {
    return read_value(stack, direction, out_gain, "out_gain",
                      [&](audio::AudioEngine& e, std::uint8_t d) { return carried(e.call_gain(call, d), call); });
}

BrenvoStatus brenvo_audio_call_set_gain(BrenvoHandle stack, BrenvoHandle call, uint32_t direction, uint32_t gain) {
    return set_value(stack, direction, [&](audio::AudioEngine& e, std::uint8_t d) -> Result<void, ApiError> {
        // A false answer means the gain was not applied. It is reported and not saved for later,
        // so a gain sent before the call is carried has to be sent again.
        if (!e.set_call_gain(call, d, steps_of(gain))) return fail(not_carried(call));
        return {};
    });
}

BrenvoStatus brenvo_audio_call_level(BrenvoHandle stack, BrenvoHandle call, uint32_t direction, uint32_t* out_peak) {
    return read_value(stack, direction, out_peak, "out_peak",
                      [&](audio::AudioEngine& e, std::uint8_t d) { return carried(e.call_level(call, d), call); });
}

BrenvoStatus brenvo_audio_call_muted(BrenvoHandle stack, BrenvoHandle call, uint32_t direction, uint32_t* out_muted) {
    return read_value(stack, direction, out_muted, "out_muted",
                      [&](audio::AudioEngine& e, std::uint8_t d) -> Result<std::uint32_t, ApiError> {
                          const auto m = e.call_muted(call, d);
                          // Tests whether there is an answer at all, not whether it is true: a
                          // carried call that is unmuted holds false and must reach the next line
                          // to give 0.
                          if (!m) return fail(not_carried(call));
                          return *m ? 1u : 0u;
                      });
}

BrenvoStatus brenvo_audio_call_set_muted(BrenvoHandle stack, BrenvoHandle call, uint32_t direction, uint32_t muted) {
    return set_value(stack, direction, [&](audio::AudioEngine& e, std::uint8_t d) -> Result<void, ApiError> {
        // As with the call's gain, a mute for a call the engine is not carrying is refused, so the
        // caller must not assume it will take effect once media starts.
        if (!e.set_call_muted(call, d, muted != 0)) return fail(not_carried(call));
        return {};
    });
}
