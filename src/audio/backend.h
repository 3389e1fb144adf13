#pragma once
// The engine's only way to the platform's audio: the backend object, the streams
// it opens, the check every open passes first, and the member gain stage the
// engine hands to local conferences.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "audio/ring.h"
#include "base/time.h"

namespace brenvo::audio {

enum class Role : std::uint8_t { Microphone = 0, Speaker = 1, Ringer = 2 };
inline constexpr std::array<Role, 3> kRoles = {Role::Microphone, Role::Speaker, Role::Ringer};
const char* role_text(Role role) noexcept;
inline std::size_t index(Role r) noexcept { return static_cast<std::size_t>(r); }

inline constexpr std::uint8_t kNoNotification = 255;
enum class Notification : std::uint8_t { DefaultCapture = 0, DefaultRender = 1, DevicesChanged = 2 };

struct DeviceInfo {
    std::string endpoint_id;
    std::string name;
    std::uint32_t input_channels = 0;
    std::uint32_t output_channels = 0;
    bool default_input = false;
    bool default_output = false;
};

struct StreamConfig {
    std::optional<std::string> endpoint;  // none: the system default of the direction
    std::uint32_t rate_hz = 48000;
    std::uint32_t frames = 960;
    std::uint64_t ring_periods = 16;
    bool echo_cancellation = true;
};

// Shared by both kinds of stream.
class StreamBase {
public:
    virtual ~StreamBase() = default;
    struct PeriodAndRate {
        std::uint32_t frames;
        std::uint32_t rate_hz;
    };
    virtual PeriodAndRate period_and_rate() const = 0;
    virtual std::string endpoint_id() const = 0;
    virtual bool device_lost() = 0;
    virtual SharedMeter meter() const = 0;
    virtual Duration latency() const = 0;
};

class CaptureStream : public StreamBase {
public:
    virtual bool read(std::span<std::int16_t> out) = 0;
    virtual bool system_echo_cancellation() const = 0;
};

class RenderStream : public StreamBase {
public:
    virtual bool write(std::span<const std::int16_t> samples) = 0;
    virtual std::uint64_t queued() const = 0;
    virtual std::uint64_t extra_queue_target() const = 0;
    virtual std::uint64_t status_counter() const = 0;
};

struct NoEndpoint {
    friend bool operator==(NoEndpoint, NoEndpoint) = default;
};
struct OpenRefused {
    std::string text;
    friend bool operator==(const OpenRefused&, const OpenRefused&) = default;
};
template <typename S>
using OpenResult = std::variant<std::unique_ptr<S>, NoEndpoint, OpenRefused>;

struct DuplexResult {
    OpenResult<CaptureStream> capture;
    OpenResult<RenderStream> render;
};

// A guard whose release takes the thread out of the multimedia class again.
struct BoostGuard {
    virtual ~BoostGuard() = default;
};
using ThreadHook = std::function<std::unique_ptr<BoostGuard>()>;

// Operations in their dispatch order. The engine calls them one at a time, under
// the backend's mutex (or at engine creation before anything else holds it).
class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    // The failure text when the whole listing fails.
    virtual std::variant<std::vector<DeviceInfo>, std::string> enumerate() = 0;
    virtual std::uint8_t next_notification() = 0;
    virtual OpenResult<CaptureStream> open_capture(std::optional<std::string> endpoint,
                                                   std::optional<std::uint32_t> frames, std::uint32_t rate) = 0;
    virtual OpenResult<RenderStream> open_render(std::optional<std::string> endpoint,
                                                 std::optional<std::uint32_t> frames, std::uint32_t rate) = 0;
    virtual OpenResult<RenderStream> open_ringer(std::optional<std::string> endpoint,
                                                 std::optional<std::uint32_t> frames, std::uint32_t rate) = 0;
    virtual DuplexResult open_duplex(std::optional<std::string> capture_endpoint,
                                     std::optional<std::string> render_endpoint,
                                     std::optional<std::uint32_t> frames, std::uint32_t rate) = 0;
    virtual bool duplex_only() = 0;
    virtual bool role_has_own_device(Role role) = 0;
    virtual void set_system_echo_cancellation(bool on) = 0;
    virtual std::optional<ThreadHook> thread_booster() = 0;
};

// The open check: the validated request, or the refusal text.
std::variant<StreamConfig, OpenRefused> check_open(const std::optional<std::string>& endpoint,
                                                   std::optional<std::uint32_t> frames, std::uint32_t rate,
                                                   bool echo_cancellation);

// A call's two meters inside a local conference: index 0 capture, 1 playout.
class MemberGain {
public:
    MemberGain(SharedMeter capture, SharedMeter playout) noexcept;
    MemberGain(const MemberGain&) = delete;
    MemberGain& operator=(const MemberGain&) = delete;
    ~MemberGain();
    void apply_playout(std::span<std::int16_t> block, std::uint32_t rate_hz) noexcept;
    void apply_capture(std::span<std::int16_t> block, std::uint32_t rate_hz) noexcept;

private:
    SharedMeter capture_;
    SharedMeter playout_;
};

}  // namespace brenvo::audio
