#pragma once
// How the pump drives a party: the host bridge interface, the call bridge over a
// call's media port, and the two small interfaces the pump takes from the stack
// (the packet sink and the clock).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/ip.h"
#include "base/time.h"
#include "media/codec.h"

namespace brenvo::audio {

// The stack's current time as the pump reads it.
struct MediaTime {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;
};

enum class PacketTransport : std::uint8_t { Udp = 1, Tcp = 2, Tls = 3 };

struct Packet {
    std::vector<std::uint8_t> payload;
    SocketAddress destination;
    PacketTransport transport = PacketTransport::Udp;
};

// Where the pump's packets go: the application's audio transmit callback.
class PacketSink {
public:
    virtual ~PacketSink() = default;
    virtual void send(std::uint64_t key, const Packet& packet) = 0;
};

// The stack's shared clock.
class MediaClock {
public:
    virtual ~MediaClock() = default;
    virtual MediaTime now() const = 0;
};

struct Ended {};

// A party as the pump sees it.
class AudioHostBridge {
public:
    virtual ~AudioHostBridge() = default;
    virtual std::variant<std::uint32_t, Ended> codec_rate() = 0;
    virtual std::variant<std::size_t, Ended> frame_samples() = 0;
    virtual std::variant<std::optional<Packet>, Ended> capture(std::span<const std::int16_t> frame, MediaTime now) = 0;
    // True when ended.
    virtual bool playout(std::span<std::int16_t> buffer) = 0;
    virtual bool capture_and_send(std::uint64_t key, std::span<const std::int16_t> frame, MediaTime now,
                                  PacketSink& sink) = 0;
    virtual void set_render_delay(Duration delay) = 0;
};

enum class CaptureOutcome : std::uint8_t { Packet, Nothing, Error };

// The narrow view of a call's media the call bridge needs. Every operation but
// the frame pair and the lock runs with the media's lock held.
class MediaPort {
public:
    virtual ~MediaPort() = default;
    // False when this thread is already inside the media's frame.
    virtual bool enter_frame() = 0;
    virtual void leave_frame() = 0;
    virtual std::mutex& lock() = 0;
    virtual bool ended() const = 0;
    virtual media::CodecKind codec() const = 0;
    virtual std::size_t frame_samples() const = 0;
    virtual void set_render_delay(Duration delay) = 0;
    virtual bool has_echo_reference() const = 0;
    virtual void set_echo_delay_samples(std::uint64_t samples) = 0;
    // Runs the send path for one frame; a produced packet goes into `out`.
    virtual CaptureOutcome capture_frame(std::span<const std::int16_t> frame, MediaTime now, Packet& out) = 0;
    virtual void playout_frame(std::span<std::int16_t> out) = 0;
};

std::uint32_t codec_rate_of(media::CodecKind kind) noexcept;

// One call's media, by a weak reference: it never keeps the media alive.
class CallBridge final : public AudioHostBridge {
public:
    explicit CallBridge(std::weak_ptr<MediaPort> media) : media_(std::move(media)) {}
    std::variant<std::uint32_t, Ended> codec_rate() override;
    std::variant<std::size_t, Ended> frame_samples() override;
    std::variant<std::optional<Packet>, Ended> capture(std::span<const std::int16_t> frame, MediaTime now) override;
    bool playout(std::span<std::int16_t> buffer) override;
    bool capture_and_send(std::uint64_t key, std::span<const std::int16_t> frame, MediaTime now,
                          PacketSink& sink) override;
    void set_render_delay(Duration delay) override;

private:
    std::weak_ptr<MediaPort> media_;
};

}  // namespace brenvo::audio
