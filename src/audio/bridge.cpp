#include "audio/bridge.h"

#include <limits>

namespace brenvo::audio {

std::uint32_t codec_rate_of(media::CodecKind kind) noexcept {
    switch (kind) {
        case media::CodecKind::Pcmu: return 8000;
        case media::CodecKind::Pcma: return 8000;
        case media::CodecKind::G722: return 16000;
        case media::CodecKind::G729: return 8000;
        case media::CodecKind::Opus: return 48000;
        case media::CodecKind::L16Narrowband: return 8000;
        case media::CodecKind::L16Wideband: return 16000;
    }
    return 8000;
}

namespace {

// Steps 1 to 4 and 6 of every operation: the strong reference, the frame and the
// lock, refused when gone, re-entered or ended.
template <typename Work>
bool with_media(const std::weak_ptr<MediaPort>& weak, Work&& work) {
    std::shared_ptr<MediaPort> media = weak.lock();
    if (!media) return false;
    if (!media->enter_frame()) return false;
    bool served = false;
    {
        // A lock poisoned elsewhere does not exist here: std::mutex has no such
        // state, so the operation simply proceeds.
        std::lock_guard lock(media->lock());
        if (!media->ended()) {
            work(*media);
            served = true;
        }
    }
    media->leave_frame();
    return served;
}

// The thread's reusable packet, taken for one capture_and_send at a time.
Packet& thread_packet() {
    thread_local Packet packet = [] {
        Packet p;
        p.payload.reserve(1500);
        return p;
    }();
    return packet;
}

}  // namespace

std::variant<std::uint32_t, Ended> CallBridge::codec_rate() {
    std::uint32_t rate = 0;
    if (!with_media(media_, [&](MediaPort& m) { rate = codec_rate_of(m.codec()); })) return Ended{};
    return rate;
}

std::variant<std::size_t, Ended> CallBridge::frame_samples() {
    std::size_t n = 0;
    if (!with_media(media_, [&](MediaPort& m) { n = m.frame_samples(); })) return Ended{};
    return n;
}

std::variant<std::optional<Packet>, Ended> CallBridge::capture(std::span<const std::int16_t> frame, MediaTime now) {
    std::optional<Packet> out;
    const bool served = with_media(media_, [&](MediaPort& m) {
        Packet p;
        if (m.capture_frame(frame, now, p) == CaptureOutcome::Packet) {
            // An owned copy of exactly the payload's length.
            Packet copy;
            copy.payload.assign(p.payload.begin(), p.payload.end());
            copy.destination = p.destination;
            copy.transport = p.transport;
            out = std::move(copy);
        }
    });
    if (!served) return Ended{};
    return out;
}

bool CallBridge::playout(std::span<std::int16_t> buffer) {
    return !with_media(media_, [&](MediaPort& m) { m.playout_frame(buffer); });
}

bool CallBridge::capture_and_send(std::uint64_t key, std::span<const std::int16_t> frame, MediaTime now,
                                  PacketSink& sink) {
    Packet& packet = thread_packet();
    bool produced = false;
    const bool served = with_media(media_, [&](MediaPort& m) {
        packet.payload.clear();
        produced = m.capture_frame(frame, now, packet) == CaptureOutcome::Packet;
    });
    if (!served) return true;
    // The media is unlocked and its frame left: the application may call back
    // into this very call from the sink.
    if (produced) sink.send(key, packet);
    return false;
}

void CallBridge::set_render_delay(Duration delay) {
    if (delay.is_negative() || delay > Duration::from_millis(500)) return;
    with_media(media_, [&](MediaPort& m) {
        m.set_render_delay(delay);
        if (m.has_echo_reference()) {
            const std::uint64_t micros = static_cast<std::uint64_t>(delay.nanos()) / 1000;
            const std::uint64_t rate = codec_rate_of(m.codec());
            const std::uint64_t product =
                micros > std::numeric_limits<std::uint64_t>::max() / rate ? std::numeric_limits<std::uint64_t>::max()
                                                                          : micros * rate;
            m.set_echo_delay_samples(product / 1000000);
        }
    });
}

}  // namespace brenvo::audio
