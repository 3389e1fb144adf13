// brenvo_call_consent_tone, brenvo_call_detect_progress, brenvo_call_dtmf_detection
// and brenvo_call_send_dtmf: the application's settings read and checked, the
// call found among the stack's media calls, and the work handed to the engine.
// Records and modes are refused before the stack is looked at; digits after
// the call handle.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "engine/call_media/detect.h"
#include "engine/call_media/frame_guard.h"
#include "engine/engine.h"
#include "ffi/call/exports.h"
#include "ffi/media/resolve.h"
#include "ffi/stack/config.h"
#include "ua/dtmf.h"
#include "ua/dtmf_body.h"

using brenvo::Duration;
namespace call_media = brenvo::call_media;
namespace abi = brenvo::abi;

namespace {

constexpr abi::RecordLayout kConsentToneLayout{"brenvo_consent_tone", 32, sizeof(brenvo_consent_tone_t)};
constexpr abi::RecordLayout kProgressConfigLayout{"brenvo_progress_config", 72, sizeof(brenvo_progress_config_t)};

constexpr std::string_view kNoMediaForDigits =
    "this call has no media to put a digit in: it was not placed or answered with a media address of its own, or "
    "its negotiation has not settled yet";
constexpr std::string_view kTooManyDigits = "too many digits are already waiting to be sent";
constexpr std::string_view kInsideMediaFrame =
    "a call's media settings cannot change from inside a media callback; call again from outside it";

// Zero in a record field means the caller left it unset: `or_default(0, 18)` is 18 and
// `or_default(25, 18)` is 25. A caller therefore can't ask for a literal zero in a field read this
// way.
std::uint32_t or_default(std::uint32_t value, std::uint32_t fallback) noexcept { return value == 0 ? fallback : value; }

// What a consent-tone record asks for: none for a tone that is off.
Result<call_media::ConsentToneSettings, ApiError> read_consent_tone(const brenvo_consent_tone_t* caller) {
    auto record = abi::read_record(caller, kConsentToneLayout);
    if (!record) return fail(std::move(record.error()));
    const brenvo_consent_tone_t& r = *record;
    call_media::ConsentToneSettings tone;
    auto enabled = stack::read_toggle(r.enabled, "enabled", true);
    if (!enabled) return fail(std::move(enabled.error()));
    if (!*enabled) {
        // An empty length is what marks the tone as off for the code that takes these settings.
        // The return comes before the other fields are looked at, so a switched-off record with
        // attenuation_db 99 is still accepted.
        tone.length.reset();
        return tone;
    }
    const std::uint32_t attenuation = or_default(r.attenuation_db, 18);
    // Checked after the default is filled in, so an unset field passes as 18. The bound also keeps
    // the sign change below in range: 18 becomes a level of -18 dBm0, and 40 gives the lowest
    // level, -40.
    if (attenuation < 3 || attenuation > 40) {
        return fail(cx::refusal(fmt::format("attenuation_db is {}; it is 3 to 40", attenuation)));
    }
    tone.level_dbm0 = -static_cast<std::int32_t>(attenuation);
    tone.frequency_hz = or_default(r.frequency_hz, 1400);
    tone.length = Duration::from_millis(or_default(r.length_ms, 200));
    tone.interval = Duration::from_millis(or_default(r.interval_ms, 15000));
    auto local = stack::read_toggle(r.local, "local", true);
    if (!local) return fail(std::move(local.error()));
    tone.local = *local;
    // Frequency, length and interval get no range check of their own in this function. The
    // engine's check judges the finished settings, so it has to run after every field is filled.
    if (auto checked = call_media::check_consent_tone(tone); !checked) {
        return fail(cx::refusal(checked.error().message()));
    }
    return tone;
}

// An empty optional is a valid answer and means listening is off; it is not an error. In that case
// nothing after `listen` is checked, so a bad region in a record that turns listening off goes
// unreported.
Result<std::optional<call_media::ProgressConfig>, ApiError> read_progress_config(const brenvo_progress_config_t* caller) {
    auto record = abi::read_record(caller, kProgressConfigLayout);
    if (!record) return fail(std::move(record.error()));
    const brenvo_progress_config_t& r = *record;
    auto listen = stack::read_toggle(r.listen, "listen", true);
    if (!listen) return fail(std::move(listen.error()));
    if (!*listen) return std::optional<call_media::ProgressConfig>{};
    // Must stay ahead of the cast to ToneRegion below, which would accept a number that names no
    // region.
    if (r.region >= 3) {
        return fail(cx::refusal(fmt::format(
            "region is {}; it is 0 for Europe, 1 for North America or 2 for the United Kingdom", r.region)));
    }
    // Zero passes this test and becomes 1 through the default below, so the values that reach the
    // engine are 1 to 4.
    if (r.tone_cycles > 4) return fail(cx::refusal(fmt::format("tone_cycles is {}; it is one to four", r.tone_cycles)));
    call_media::ProgressConfig config;
    config.region = static_cast<brenvo::media::ToneRegion>(r.region);
    config.tone_cycles = or_default(r.tone_cycles, 1);
    auto machine = stack::read_toggle(r.answering_machine, "answering_machine", true);
    if (!machine) return fail(std::move(machine.error()));
    // `answering_machine` stays unset in the config when its toggle is off, and the eight fields
    // read here are then ignored. Each falls back to its own default when zero, so a caller may
    // set just one of them, such as max_words.
    if (*machine) {
        brenvo::media::AmdSettings amd;
        amd.max_initial_silence_ms = or_default(r.max_initial_silence_ms, 3000);
        amd.max_greeting_ms = or_default(r.max_greeting_ms, 1600);
        amd.silence_after_greeting_ms = or_default(r.silence_after_greeting_ms, 700);
        amd.max_words = or_default(r.max_words, 4);
        amd.min_word_ms = or_default(r.min_word_ms, 120);
        amd.min_word_gap_ms = or_default(r.min_word_gap_ms, 60);
        amd.max_decision_ms = or_default(r.max_decision_ms, 6000);
        amd.min_speech_above_floor_db = or_default(r.min_speech_above_floor_db, 6);
        config.answering_machine = amd;
    }
    auto beep = stack::read_toggle(r.beep, "beep", true);
    if (!beep) return fail(std::move(beep.error()));
    if (*beep) {
        brenvo::media::BeepSettings b;
        b.min_ms = or_default(r.beep_min_ms, 120);
        b.max_ms = or_default(r.beep_max_ms, 3000);
        // Compares the values after defaults, so one field alone can fail: beep_min_ms 4000 with
        // beep_max_ms left at 0 is 4000 against 3000 and is refused. Equal bounds pass. The pair
        // is checked only when beep detection is on.
        if (b.min_ms > b.max_ms) {
            return fail(cx::refusal(fmt::format("beep_min_ms is {} and beep_max_ms {}, so no beep can be heard",
                                                b.min_ms, b.max_ms)));
        }
        config.beep = b;
    }
    config.beep_window = Duration::from_millis(or_default(r.beep_window_ms, 30000));
    // Copied from the config and not from the record, so the analyser gets the defaulted count: a
    // record with tone_cycles 0 gives 1 in both places.
    config.analyser.cycles = config.tone_cycles;
    return std::optional<call_media::ProgressConfig>{config};
}

// The frame of the three setting exports: `read()` checks the caller's
// setting before the stack is looked at; then the call is found among the
// stack's media calls, a media frame refuses rather than wait for a media
// lock, and `apply(engine, media id)` hands the setting to the engine.
template <class Read, class Apply>
BrenvoStatus run_setting_export(BrenvoHandle stack_handle, BrenvoHandle call, Read&& read, Apply&& apply) noexcept {
    // `read` goes in as the frame's argument check and the lambda as its work. Exports built on
    // this depend on that order, because `read` fills a local variable that `apply` then uses.
    return ffi::run_stack_export(stack_handle, ffi::StackFrameOptions{}, std::forward<Read>(read),
                                 [&](StackCall& frame) -> Result<void, ApiError> {
                                     stack::Stack& s = stack::as_stack(*frame.stack);
                                     auto id = brenvo::media::call_media_of_stack(s, call);
                                     if (!id) return fail(std::move(id.error()));
                                     // Tested after the call lookup, so a handle that names no
                                     // media call is reported as such even from inside a media
                                     // callback. It has to come before `apply`, which may need a
                                     // media lock that the running frame stands in the way of.
                                     if (call_media::frames_entered() > 0) {
                                         return fail(ApiError::literal(BRENVO_STATUS_BUSY, kInsideMediaFrame));
                                     }
                                     const Result<void, brenvo::engine::CallMediaError> done = apply(s.engine, *id);
                                     if (!done) return fail(brenvo::status::from_media_error(done.error()));
                                     return {};
                                 });
}

// The digits upper-cased, or the position of the first that is no key.
Result<std::string, ApiError> read_digits(const char* digits, std::size_t length) {
    // Three outcomes are told apart: text that can't be read, text that was not given, and text to
    // check. Given text of no characters skips the loop and returns an empty key string.
    auto text = abi::read_text(digits, length, "digits");
    if (!text) return fail(std::move(text.error()));
    if (!*text) return fail(cx::refusal("digits is required and was not given"));
    std::string keys;
    std::size_t at = 0;
    // `at` is the byte offset that next_code_point moves forward, while `position` counts
    // characters from zero. For "1é5x" the refusal names digit 3, although that character starts
    // at byte 4. The loop can't stall on malformed text, since a missing code point leaves
    // `accepted` false and returns.
    for (std::size_t position = 0; at < (*text)->size(); ++position) {
        const auto point = brenvo::utf8::next_code_point(**text, at);
        bool accepted = false;
        // The bound protects the cast to char. Without it U+0131 would be cut down to 0x31, the
        // character 1, and be taken for a key the caller never gave.
        if (point && *point <= 0xFF) {
            const auto [key, known] = brenvo::dtmf::normalize_digit(static_cast<char>(*point));
            if (known) {
                keys.push_back(key);
                accepted = true;
            }
        }
        if (!accepted) {
            return fail(cx::refusal(fmt::format("digit {} is not one of the sixteen a keypad has", position)));
        }
    }
    return keys;
}

}  // namespace

BrenvoStatus brenvo_call_consent_tone(BrenvoHandle stack_handle, BrenvoHandle call, const brenvo_consent_tone_t* tone) {
    // Lives in the export so that both lambdas can reach it by reference: the first fills it once
    // the record has been accepted, the second reads it when the call has been found.
    call_media::ConsentToneSettings settings;
    return run_setting_export(
        stack_handle, call,
        [&]() -> Result<void, ApiError> {
            auto read = read_consent_tone(tone);
            if (!read) return fail(std::move(read.error()));
            settings = *read;
            return {};
        },
        [&](brenvo::engine::Engine& engine, std::uint32_t id) {
            return call_media::start_consent_tone(engine, id, settings);
        });
}

BrenvoStatus brenvo_call_detect_progress(BrenvoHandle stack_handle, BrenvoHandle call,
                                         const brenvo_progress_config_t* config) {
    std::optional<call_media::ProgressConfig> settings;
    return run_setting_export(
        stack_handle, call,
        [&]() -> Result<void, ApiError> {
            auto read = read_progress_config(config);
            if (!read) return fail(std::move(read.error()));
            settings = std::move(*read);
            return {};
        },
        [&](brenvo::engine::Engine& engine, std::uint32_t id) {
            // The optional is passed on even when empty, so turning listening off goes through the
            // same engine call as turning it on.
            return call_media::detect_progress(engine, id, settings);
        });
}

BrenvoStatus brenvo_call_dtmf_detection(BrenvoHandle stack_handle, BrenvoHandle call, uint32_t mode) {
    return run_setting_export(
        stack_handle, call,
        [&]() -> Result<void, ApiError> {
            // Since larger numbers end here, the last arm of the mode mapping below is reached by
            // 2 alone.
            if (mode > 2) {
                return fail(cx::refusal(fmt::format("mode is {}; it is 0 for auto, 1 for off or 2 for always", mode)));
            }
            return {};
        },
        [&](brenvo::engine::Engine& engine, std::uint32_t id) {
            // The C numbers auto 0, off 1, always 2 are the engine's 1, 0, 2.
            const std::uint8_t engine_mode = mode == 0 ? call_media::kDigitsWithoutEvents
                                             : mode == 1 ? call_media::kDigitsNever
                                                         : call_media::kDigitsAlways;
            return call_media::dtmf_detection(engine, id, engine_mode);
        });
}

BrenvoStatus brenvo_call_send_dtmf(BrenvoHandle stack_handle, BrenvoHandle call, const char* digits,
                                   size_t digits_len, uint32_t way, uint32_t duration_ms, uint64_t now_ms) {
    // The refusals come in a fixed order: `way` before the stack is looked at, then the call
    // handle, the digits, and the duration last. The frame takes the caller's clock through
    // with_now because the INFO branch reads `*frame.now`; options without a time would leave that
    // nothing to read.
    return cx::run_call_export(
        stack_handle, call, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            if (way < 1 || way > 4) {
                return fail(cx::refusal(fmt::format(
                    "{} is not a way to send a digit; they are 1 for the media, 2 for INFO with "
                    "application/dtmf-relay, 3 for INFO with application/dtmf and 4 for the tones in the audio",
                    way)));
            }
            return {};
        },
        [&](StackCall& frame, stack::Stack& s, std::uint32_t id) -> Result<void, ApiError> {
            auto keys = read_digits(digits, digits_len);
            if (!keys) return fail(std::move(keys.error()));
            // Zero asks for the default of 100 ms. Both limits are inclusive, so 40 and 10000 are
            // accepted while 39 and 10001 are refused, and they apply to all four ways of sending.
            const std::uint32_t ms = duration_ms == 0 ? 100 : duration_ms;
            if (ms < 40) {
                return fail(cx::refusal(
                    fmt::format("a tone of {} ms is shorter than the {} ms equipment recognises", ms, 40)));
            }
            if (ms > 10000) return fail(cx::refusal(fmt::format("a tone of {} ms is longer than any key is held", ms)));
            // The INFO ways go through the agent and return here without locking any media, so a
            // call that has no media in this stack is not refused by the check that follows.
            if (way == 2 || way == 3) {
                const auto format = way == 2 ? brenvo::dtmf::DtmfInfoFormat::DtmfRelay : brenvo::dtmf::DtmfInfoFormat::Dtmf;
                return cx::agent_result(brenvo::dtmf::send_digits(s.agent, id, *keys, format, ms, *frame.now));
            }
            // Ways 1 and 4 need the call's media. `media` holds the lock until the lambda returns,
            // so the digits are queued under it; keep it in scope until `queued` has been set.
            std::optional<call_media::LockedMedia> media = brenvo::engine::session::lock_for_call(s.engine.calls, id);
            if (!media) return fail(ApiError::literal(BRENVO_STATUS_WRONG_STATE, kNoMediaForDigits));
            const Duration length = Duration::from_millis(ms);
            auto queued = way == 1 ? call_media::send_dtmf(**media, *keys, length)
                                   : call_media::queue_digits(**media, *keys, length);
            if (!queued) {
                // TooManyDigits is singled out so that the caller gets EXHAUSTED with a text of
                // its own; other media errors take the common mapping below.
                if (queued.error().holds<brenvo::engine::CallMediaError::TooManyDigits>()) {
                    return fail(ApiError::literal(BRENVO_STATUS_EXHAUSTED, kTooManyDigits));
                }
                return fail(brenvo::status::from_media_error(queued.error()));
            }
            return {};
        });
}
