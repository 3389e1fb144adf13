/*
 * Checks a requested stream format, yielding either a filled config or a refusal with its reason,
 * and runs 16-bit sample blocks through separate capture and playout meters.
 */
#include "audio/backend.h"

#include <fmt/format.h>

namespace brenvo::audio {

const char* role_text(Role role) noexcept {
    switch (role) {
        case Role::Microphone: return "microphone";
        case Role::Speaker: return "speaker";
        case Role::Ringer: return "ringer";
    }
    // Catches any value without a case above, so callers never get a null pointer.
    return "microphone";
}

std::variant<StreamConfig, OpenRefused> check_open(const std::optional<std::string>& endpoint,
                                                   std::optional<std::uint32_t> frames, std::uint32_t rate,
                                                   bool echo_cancellation) {
    // The default does not scale with the rate: 960 frames last 20 ms at 48000 Hz but 120 ms at
    // 8000 Hz.
    const std::uint32_t f = frames.value_or(960);
    const bool rate_ok = rate >= 8000 && rate <= 384000;
    // A period may last at most one second: at 48000 Hz, 48000 frames pass and 48001 are refused.
    if (!rate_ok || f == 0 || f > rate) {
        return OpenRefused{fmt::format("{} Hz in frames of {} is not a format a stream takes", rate, f)};
    }
    StreamConfig config;
    config.endpoint = endpoint;
    config.rate_hz = rate;
    config.frames = f;
    config.ring_periods = 16;
    config.echo_cancellation = echo_cancellation;
    return config;
}

MemberGain::MemberGain(SharedMeter capture, SharedMeter playout) noexcept
    : capture_(std::move(capture)), playout_(std::move(playout)) {}

MemberGain::~MemberGain() {
    if (capture_) capture_->reset();
    if (playout_) playout_->reset();
}

void MemberGain::apply_playout(std::span<std::int16_t> block, std::uint32_t rate_hz) noexcept {
    // Set before each apply, so a changed rate already counts for this block.
    playout_->set_window(level_window(rate_hz));
    playout_->apply(block, block.size());
}

void MemberGain::apply_capture(std::span<std::int16_t> block, std::uint32_t rate_hz) noexcept {
    capture_->set_window(level_window(rate_hz));
    capture_->apply(block, block.size());
}

}  // namespace brenvo::audio
