// The log, diagnostics, state text and input recording exports.

#include <fmt/format.h>

#include "diag/decision.h"
#include "ffi/abi.h"
#include "ffi/frame.h"
#include "ffi/log_adapter.h"
#include "ffi/stack/stack.h"
#include "ffi/stack/state_text.h"

using brenvo::Result;
using brenvo::fail;
using brenvo::ffi::ApiError;
using brenvo::ffi::StackCall;
namespace ffi = brenvo::ffi;
namespace stack = brenvo::stack;

namespace {

constexpr std::string_view kNoRecording = "no recording is running on this stack";

}  // namespace

BrenvoStatus brenvo_stack_log(BrenvoHandle stack_handle, uint32_t level, BrenvoLogCallback callback, void* user_data) {
    return ffi::run_stack_export(
        stack_handle, {},
        [&]() -> Result<void, ApiError> {
            if (level > BRENVO_LOG_LEVEL_TRACE) {
                return fail(ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                     fmt::format("{} is not a log level; BRENVO_LOG_LEVEL_TRACE is 5, the most", level)));
            }
            return {};
        },
        [&](StackCall& call) -> Result<void, ApiError> {
            return ffi::apply_log_setting(*call.stack->log, level, callback, user_data, stack_handle);
        });
}

BrenvoStatus brenvo_stack_diagnostic_trace(BrenvoHandle stack_handle, uint32_t on) {
    // "Leave it as it is" succeeds at once, without looking up the handle or entering the stack.
    // The remaining path therefore has only on and off to deal with.
    if (on == BRENVO_TOGGLE_DEFAULT) {
        return ffi::run_query([]() -> Result<void, ApiError> { return {}; });
    }
    return ffi::run_stack_export(
        stack_handle, {},
        [&]() -> Result<void, ApiError> {
            // 0 has already returned above, so this bound lets just 1 and 2 through, and the
            // comparison with BRENVO_TOGGLE_ON in the body is enough to tell them apart.
            if (on > BRENVO_TOGGLE_OFF) {
                return fail(ApiError(BRENVO_STATUS_INVALID_ARGUMENT,
                                     fmt::format("on is {}, and a toggle is 0 to leave it, 1 for on or 2 for off", on)));
            }
            return {};
        },
        [&](StackCall& call) -> Result<void, ApiError> {
            stack::Stack& s = call.as<stack::Stack>();
            // Both copies change together. The log's flag is the one brenvo_stack_settings reads
            // back, and the settings' one keeps the configuration in step with it.
            s.settings.diagnostic_trace = on == BRENVO_TOGGLE_ON;
            s.log->set_diagnostic_trace(s.settings.diagnostic_trace);
            return {};
        });
}

BrenvoStatus brenvo_stack_diagnostics_json(BrenvoHandle stack_handle, char* buffer, size_t capacity, size_t* out_len) {
    // Declared outside the body because the epilogue's closure refers to it after the body has
    // returned. The JSON is built from the recorder in the body and reaches the caller's buffer
    // only afterwards.
    std::string text;
    return ffi::run_stack_export(stack_handle, {}, [&](StackCall& call) -> Result<void, ApiError> {
        text = brenvo::diag::diagnostics_json(call.as<stack::Stack>().agent.endpoint.recorder());
        call.after_epilogue = [&]() { return brenvo::abi::copy_out_text(text, buffer, capacity, out_len); };
        return {};
    });
}

// Goes around run_stack_export so that it can answer while another thread is using the stack.
// There are three outcomes: a fresh text when the lock is obtained, the cached snapshot when it is
// not, and a one-line notice when nothing is cached. The last two still count as success.
BrenvoStatus brenvo_stack_state_text(BrenvoHandle stack_handle, char* buffer, size_t capacity, size_t* out_len) {
    // Lives outside the try block so that the handler can pass the stack to conclude_panic. It is
    // null there if the failure came before the lookup finished or after the reset below.
    std::shared_ptr<ffi::StackCore> core;
    try {
        auto found = brenvo::handle::lookup_audio_stack(stack_handle);
        if (!found) return ffi::last_error::conclude(&found.error());
        core = std::move(*found);
        stack::Stack& s = stack::as_stack(*core);
        std::string text;
        {
            ffi::StackLockGuard guard(s.lock);
            // The error ring is reached through its own locked() call, so the cached text can be
            // read even when the stack lock was not obtained. Where both are held, the stack lock
            // comes first, and other code has to keep to that order.
            s.errors.locked([&](ffi::LastErrorRing::State& ring) {
                if (guard.owns_lock()) {
                    text = stack::build_state_text(s, ring);
                    // Each successful call refreshes the cache as well, stamped with the stack's
                    // last poll time, for a later caller who finds the stack in use.
                    ring.state_text = ffi::StateTextCache{text, s.last_now_ms};
                } else if (ring.state_text) {
                    std::string_view snapshot = ring.state_text->text();
                    // The snapshot's first line is dropped because the message below takes its
                    // place: "head\nA\nB\n" becomes the "was in use" line followed by A and B. A
                    // snapshot without a line break is kept whole.
                    const std::size_t line_end = snapshot.find('\n');
                    if (line_end != std::string_view::npos) snapshot.remove_prefix(line_end + 1);
                    text = fmt::format("stack {} was in use when asked; this is the snapshot the last poll kept at {} "
                                       "ms\n{}",
                                       stack_handle, ring.state_text->now_ms(), snapshot);
                } else {
                    text = fmt::format("stack {} was in use when asked, and no poll has kept a snapshot yet\n",
                                       stack_handle);
                }
            });
        }
        // Lets go of the stack before writing to the caller's buffer. This has to stay after the
        // inner block, because the guard there holds a lock that lives inside the stack, and this
        // may be the last reference.
        core.reset();
        auto copied = brenvo::abi::copy_out_text(text, buffer, capacity, out_len);
        return ffi::last_error::conclude(copied ? nullptr : &copied.error());
    } catch (...) {
        return ffi::detail::conclude_panic(std::current_exception(), core.get());
    }
}

BrenvoStatus brenvo_stack_recording_start(BrenvoHandle stack_handle, const char* note, size_t note_len) {
    // Set by the argument check and used by the body, so a note that can't be read is refused
    // before any recording starts.
    std::optional<std::string_view> label;
    return ffi::run_stack_export(
        stack_handle, {},
        [&]() -> Result<void, ApiError> {
            auto read = brenvo::abi::read_text(note, note_len, "note");
            if (!read) return fail(std::move(read.error()));
            label = *read;
            return {};
        },
        [&](StackCall& call) -> Result<void, ApiError> {
            stack::recording_start(call.as<stack::Stack>().agent, label);
            return {};
        });
}

// Unlike the JSON export, this copies within the body, because whether the recording may be
// discarded depends on the copy's result.
BrenvoStatus brenvo_stack_recording_stop(BrenvoHandle stack_handle, uint8_t* buffer, size_t capacity, size_t* out_len) {
    return ffi::run_stack_export(stack_handle, {}, [&](StackCall& call) -> Result<void, ApiError> {
        stack::Agent& agent = call.as<stack::Stack>().agent;
        auto stopped = stack::recording_stop(agent);
        if (!stopped) return fail(ApiError::literal(BRENVO_STATUS_WRONG_STATE, kNoRecording));
        // Here `text` carries the reason and not a recording. There is nothing to fetch on a
        // second try, so the recording is discarded along with the error.
        if (!stopped->has_text) {
            brenvo::agent::recording_discard(agent);
            return fail(ApiError(BRENVO_STATUS_WRONG_STATE,
                                 fmt::format("the recording could not be produced: {}", stopped->text)));
        }
        auto copied = brenvo::abi::copy_out_text(stopped->text, reinterpret_cast<char*>(buffer), capacity, out_len);
        // Returns before the discard, so a copy that fails doesn't throw away the only recording.
        if (!copied) return fail(std::move(copied.error()));
        brenvo::agent::recording_discard(agent);
        return {};
    });
}
