/*
 * Lets the far ends of two calls hear each other by wrapping each call's bridge in one that shares
 * a small exchange. When a call plays a frame, its wrapper keeps a copy under its own side; when
 * the other call captures, its wrapper takes that copy and mixes it with the microphone frame
 * before passing it on. The exchange locks only inside keep and take, not while a wrapped call
 * runs.
 */
#include "audio/pair.h"

#include <algorithm>

#include "media/mix.h"

namespace brenvo::audio {

void PairExchange::keep(std::size_t side, std::span<const std::int16_t> frame, std::uint32_t rate) {
    const std::lock_guard lock(mutex_);
    Held& h = held_[side];
    // A full side gives up its oldest frame: with first 3 and count 4, first becomes 0 and count
    // 3, so the new frame lands in slot (0 + 3) % 4 = 3, the one just freed.
    if (h.count == kHeld) {
        h.first = (h.first + 1) % kHeld;
        --h.count;
    }
    const std::size_t slot = (h.first + h.count) % kHeld;
    // Each slot keeps its room, so the steady flow allocates nothing.
    h.frames[slot].assign(frame.begin(), frame.end());
    h.rates[slot] = rate;
    ++h.count;
}

bool PairExchange::take(std::size_t side, std::span<std::int16_t> out, std::uint32_t rate) {
    const std::lock_guard lock(mutex_);
    Held& h = held_[side];
    while (h.count > 0) {
        const std::vector<std::int16_t>& frame = h.frames[h.first];
        const bool fits = frame.size() == out.size() && h.rates[h.first] == rate;
        if (fits) std::copy(frame.begin(), frame.end(), out.begin());
        h.first = (h.first + 1) % kHeld;
        --h.count;
        if (fits) return true;
    }
    return false;
}

namespace {

class JoinedCall final : public AudioHostBridge {
public:
    JoinedCall(std::unique_ptr<AudioHostBridge> call, std::shared_ptr<PairExchange> exchange, std::size_t side)
        : call_(std::move(call)), exchange_(std::move(exchange)), side_(side) {}

    std::variant<std::uint32_t, Ended> codec_rate() override {
        auto rate = call_->codec_rate();
        // This rate labels kept frames and filters taken ones. It stays 0 until codec_rate has
        // succeeded once, and an ended call leaves the last value.
        if (const auto* r = std::get_if<std::uint32_t>(&rate)) rate_ = *r;
        return rate;
    }
    std::variant<std::size_t, Ended> frame_samples() override { return call_->frame_samples(); }
    std::variant<std::optional<Packet>, Ended> capture(std::span<const std::int16_t> frame, MediaTime now) override {
        return call_->capture(with_partner(frame), now);
    }
    bool playout(std::span<std::int16_t> buffer) override {
        // True means the call has ended, so its buffer is not offered to the partner.
        if (call_->playout(buffer)) return true;
        exchange_->keep(side_, buffer, rate_);
        return false;
    }
    bool capture_and_send(std::uint64_t key, std::span<const std::int16_t> frame, MediaTime now,
                          PacketSink& sink) override {
        return call_->capture_and_send(key, with_partner(frame), now, sink);
    }
    void set_render_delay(Duration delay) override { call_->set_render_delay(delay); }

private:
    // This end's frame and the other far end's, half and half; the other half
    // is silent while the other call has played nothing that fits.
    std::span<const std::int16_t> with_partner(std::span<const std::int16_t> frame) {
        partner_.resize(frame.size());
        mixed_.resize(frame.size());
        // Sides are 0 and 1, so 1 - side_ is the other call. Each captured frame uses up at most
        // one fitting partner frame.
        if (!exchange_->take(1 - side_, partner_, rate_)) std::fill(partner_.begin(), partner_.end(), std::int16_t{0});
        (void)media::dsp::mix_halves(mixed_, frame, partner_);
        // The span points into mixed_ and holds only until the next capture on this bridge.
        return mixed_;
    }

    std::unique_ptr<AudioHostBridge> call_;
    std::shared_ptr<PairExchange> exchange_;
    std::size_t side_;
    std::uint32_t rate_ = 0;
    std::vector<std::int16_t> partner_;
    std::vector<std::int16_t> mixed_;
};

}  // namespace

JoinedBridges join_bridges(std::unique_ptr<AudioHostBridge> first, std::unique_ptr<AudioHostBridge> second) {
    auto exchange = std::make_shared<PairExchange>();
    JoinedBridges out;
    out.first = std::make_unique<JoinedCall>(std::move(first), exchange, 0);
    out.second = std::make_unique<JoinedCall>(std::move(second), exchange, 1);
    return out;
}

}  // namespace brenvo::audio
