// The recording consent beep: its settings checked whole before anything is
// stored, and the beep plans a running recording plays to the far end (mixed
// into the sent audio) and, when asked, to this end.
#include <algorithm>

#include "engine/call_media/call_media.h"
#include "media/mix.h"

namespace brenvo::call_media {
namespace {

std::uint32_t whole_ms(Duration d) noexcept {
    const std::int64_t ms = d.millis();
    // Zero and negative durations become 0, and anything too long for 32 bits is held at the
    // largest value instead of wrapping.
    return ms <= 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(ms, 0xFFFFFFFF));
}

media::TonePlan beep_plan(const ConsentToneSettings& s, std::uint32_t rate) {
    const std::uint32_t on = whole_ms(*s.length);
    // The interval runs from the start of one beep to the start of the next, so a 200 ms beep
    // every 15 s gives 200 on and 14800 off. The length must be set before this is called.
    const std::uint32_t off = whole_ms(s.interval.saturating_sub(*s.length));
    return media::dsp::new_beep(rate, static_cast<double>(s.frequency_hz), on, off,
                                static_cast<double>(s.level_dbm0));
}

}  // namespace

Result<void, CallMediaError> check_consent_tone(const ConsentToneSettings& s) {
    using engine::consent_reason::kFrequency;
    using engine::consent_reason::kInterval;
    using engine::consent_reason::kLength;
    using engine::consent_reason::kLevel;
    // No length means no beep, and the other fields are then not looked at. Otherwise the first
    // field out of range gives the reason.
    if (!s.length) return {};
    if (s.frequency_hz < 300 || s.frequency_hz > 3400) return fail(CallMediaError{CallMediaError::ConsentTone{kFrequency}});
    if (s.level_dbm0 < -40 || s.level_dbm0 > -3) return fail(CallMediaError{CallMediaError::ConsentTone{kLevel}});
    if (*s.length < Duration::from_millis(50) || *s.length > Duration::from_secs(2)) {
        return fail(CallMediaError{CallMediaError::ConsentTone{kLength}});
    }
    // The interval must exceed the length, or no silence would be left between two beeps.
    if (s.interval <= *s.length || s.interval > Duration::from_secs(600)) {
        return fail(CallMediaError{CallMediaError::ConsentTone{kInterval}});
    }
    return {};
}

Result<void, CallMediaError> apply_consent_tone(CallMedia& media, const ConsentToneSettings& settings) {
    // Refused settings change nothing: the old ones stay stored and a running beep goes on.
    if (auto checked = check_consent_tone(settings); !checked) return checked;
    // Stored before the restart, because start_consent_beeps builds its plans from these settings.
    media.consent.settings = settings;
    stop_consent_beeps(media);
    if (media.recorder) start_consent_beeps(media);
    return {};
}

// Builds the plans at the codec's rate, so they have to be built again when that rate changes;
// configure_inband does this. Calling it with no length set just clears both plans.
void start_consent_beeps(CallMedia& media) {
    ConsentBeeps& c = media.consent;
    c.sent.reset();
    c.local.reset();
    if (!c.settings.length) return;
    const std::uint32_t rate = codec_rate(media.codec);
    c.sent = beep_plan(c.settings, rate);
    if (c.settings.local) c.local = beep_plan(c.settings, rate);
}

void stop_consent_beeps(CallMedia& media) noexcept {
    media.consent.sent.reset();
    media.consent.local.reset();
}

// The sent beep, added into a frame the tone step already owns.
void add_sent_beep(CallMedia& media, std::span<std::int16_t> frame) {
    ConsentBeeps& c = media.consent;
    if (!c.sent) return;
    // The scratch frame takes the sent frame's length, so the two spans that are mixed match
    // sample for sample.
    c.frame.resize(frame.size());
    media::dsp::tone_render(*c.sent, c.frame);
    (void)media::dsp::mix_saturating(frame, c.frame);
}

}  // namespace brenvo::call_media
