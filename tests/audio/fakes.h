/*
 * Replaces what surrounds the pump, so that tests can feed it known samples and examine what comes
 * out. FakePort takes captured frames and fills packets, which reach RecordingSink under the
 * call's key; in the other direction it supplies the samples to play. Tests steer both through
 * public fields. Only the atomic ones may be touched freely while the pump runs; a port's other
 * fields need its mutex.
 */
#pragma once
// Test doubles for the audio engine: a call's media port that encodes G.711 into
// our own RTP packets, a sink that records what the pump sends, and a clock.

#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <algorithm>
#include <vector>

#include "audio/bridge.h"
#include "media/g711.h"
#include "rtp/wire.h"

namespace brenvo::audio::test {

class FakePort final : public MediaPort {
public:
    explicit FakePort(media::CodecKind codec = media::CodecKind::Pcmu, std::size_t frame = 160)
        : codec_(codec), frame_(frame) {}

    // Refuses a second entry by the same port on the same thread, where locking its std::mutex
    // again would be undefined. Other ports may nest inside it, and other threads have lists of
    // their own.
    bool enter_frame() override {
        auto& list = inside();
        if (std::find(list.begin(), list.end(), this) != list.end()) return false;
        list.push_back(this);
        return true;
    }
    // Removes this port wherever it stands in the list, so nested ports may leave in any order,
    // but it must run on the thread that entered.
    void leave_frame() override { std::erase(inside(), static_cast<const void*>(this)); }
    std::mutex& lock() override { return mutex; }
    bool ended() const override { return ended_flag.load(); }
    media::CodecKind codec() const override { return codec_; }
    std::size_t frame_samples() const override { return frame_; }
    void set_render_delay(Duration d) override { render_delay = d; }
    bool has_echo_reference() const override { return echo_reference; }
    void set_echo_delay_samples(std::uint64_t s) override { echo_delay = s; }

    CaptureOutcome capture_frame(std::span<const std::int16_t> frame, MediaTime now, Packet& out) override {
        // Counts failed captures too, and the hook and frames_seen below also see those frames.
        ++captures;
        if (on_capture) on_capture(frame, now);
        if (keep_frames) frames_seen.insert(frames_seen.end(), frame.begin(), frame.end());
        if (fail_captures > 0) {
            // Fails before the sequence and timestamp move on, so a forced error leaves no gap in
            // the packet numbering.
            --fail_captures;
            return CaptureOutcome::Error;
        }
        const auto law = codec_ == media::CodecKind::Pcma ? media::g711::Law::ALaw : media::g711::Law::MuLaw;
        // G.711 makes one byte from each sample, so 160 samples need 160 bytes.
        encoded.resize(frame.size());
        media::g711::encode(law, frame, encoded);
        rtp::RtpHeader h;
        // This is only a view, so encoded must not be resized before write_header has returned.
        h.payload = ByteView(encoded.data(), encoded.size());
        // These are the standard static RTP payload types. Any codec other than Pcma is sent as
        // mu-law with type 0.
        h.payload_type = codec_ == media::CodecKind::Pcma ? 8 : 0;
        h.sequence = sequence++;
        h.timestamp = timestamp;
        h.ssrc = 0x1234abcd;
        // Advances by samples, not packets: 160-sample frames are stamped 0, 160, 320, and the
        // unsigned value wraps.
        timestamp += static_cast<std::uint32_t>(frame.size());
        out.payload.resize(rtp::header_length(h));
        auto written = rtp::write_header(h, MutableByteView(out.payload.data(), out.payload.size()));
        if (!written) return CaptureOutcome::Error;
        out.payload.resize(*written);
        out.destination = *SocketAddress::parse("192.0.2.2:4000");
        out.transport = PacketTransport::Udp;
        return CaptureOutcome::Packet;
    }

    void playout_frame(std::span<std::int16_t> out) override {
        ++playouts;
        for (auto& s : out) {
            // The position carries over between frames, so a looped source continues without a
            // break: with 100 samples, a 160-sample frame ends at index 59 and the next starts at
            // 60.
            s = playout_source.empty() ? playout_value : playout_source[playout_position++ % playout_source.size()];
        }
    }

    // Settings a test changes between ticks (under `mutex` when the pump runs).
    void set_codec(media::CodecKind c) { codec_ = c; }
    void set_frame(std::size_t n) { frame_ = n; }

    std::mutex mutex;
    std::atomic<bool> ended_flag{false};
    bool echo_reference = false;
    Duration render_delay;
    std::uint64_t echo_delay = 0;
    int fail_captures = 0;
    std::uint64_t captures = 0;
    std::uint64_t playouts = 0;
    std::vector<std::int16_t> frames_seen;
    bool keep_frames = true;
    std::vector<std::int16_t> playout_source;
    std::size_t playout_position = 0;
    std::int16_t playout_value = 0;
    std::function<void(std::span<const std::int16_t>, MediaTime)> on_capture;

private:
    // Reserved once per thread, so entering a frame allocates nothing.
    static std::vector<const void*>& inside() {
        // Holds up to 64 nested ports before it has to grow; the pointers serve only as
        // identities.
        thread_local std::vector<const void*> list = [] {
            std::vector<const void*> v;
            v.reserve(64);
            return v;
        }();
        return list;
    }
    media::CodecKind codec_;
    std::size_t frame_;
    std::vector<std::uint8_t> encoded;
    std::uint16_t sequence = 1;
    std::uint32_t timestamp = 0;
};

struct SentPacket {
    std::uint64_t key;
    std::vector<std::uint8_t> payload;
    std::string destination;
    PacketTransport transport;
};

class RecordingSink final : public PacketSink {
public:
    // Held jointly by the test and the sink, so the records stay readable while the engine owns
    // the sink.
    struct Shared {
        std::mutex mutex;
        std::vector<SentPacket> sent;
        std::function<void(std::uint64_t, const Packet&)> hook;
        bool keep = true;
        std::atomic<std::uint64_t> count{0};
    };
    explicit RecordingSink(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    void send(std::uint64_t key, const Packet& p) override {
        shared_->count.fetch_add(1);
        // Runs without the mutex, so a hook that blocks does not keep a test from reading sent.
        // The packet is already counted by then.
        if (shared_->hook) shared_->hook(key, p);
        if (!shared_->keep) return;
        std::lock_guard lock(shared_->mutex);
        shared_->sent.push_back(SentPacket{key, p.payload, p.destination.to_string(), p.transport});
    }

private:
    std::shared_ptr<Shared> shared_;
};

class FixedClock final : public MediaClock {
public:
    // Time stands still until a test changes seconds.
    MediaTime now() const override { return MediaTime{seconds.load(), 0}; }
    std::atomic<std::uint64_t> seconds{1000};
};

// A tone at `rate`, `seconds` long.
inline std::vector<std::int16_t> tone(double hz, std::uint32_t rate, double seconds, double amplitude = 8000) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The amplitude must stay within 16 bits, since the cast does not saturate.
        out[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate)));
    }
    return out;
}

// Frequency from upward zero crossings.
inline double measured_frequency(const std::vector<std::int16_t>& s, std::uint32_t rate) {
    std::size_t first = 0;
    std::size_t last = 0;
    std::size_t crossings = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    // With fewer than two crossings there is no full period, and last - first would be zero.
    if (crossings < 2) return 0;
    // n crossings span n - 1 periods. At 8000 Hz, crossings at 8, 16 and 24 give 2 * 8000 / 16 =
    // 1000 Hz.
    return static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
}

}  // namespace brenvo::audio::test
