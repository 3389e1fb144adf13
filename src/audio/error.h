#pragma once
// The engine's failure of a device call, and the packed device-change event.

#include <cstdint>
#include <string>
#include <variant>

namespace brenvo::audio {

struct DeviceError {
    struct NoDevice {
        friend bool operator==(NoDevice, NoDevice) = default;
    };
    struct Refused {
        std::string text;
        friend bool operator==(const Refused&, const Refused&) = default;
    };
    struct TimedOut {
        friend bool operator==(TimedOut, TimedOut) = default;
    };
    std::variant<NoDevice, Refused, TimedOut> value;

    static DeviceError no_device() { return {NoDevice{}}; }
    static DeviceError refused(std::string text) { return {Refused{std::move(text)}}; }
    static DeviceError timed_out() { return {TimedOut{}}; }

    bool is_timed_out() const noexcept { return std::holds_alternative<TimedOut>(value); }
    // 14 for NoDevice and Refused, 15 for TimedOut.
    std::uint32_t status() const noexcept;
    std::string message() const;
    std::string debug() const;
    friend bool operator==(const DeviceError&, const DeviceError&) = default;
};

enum class EventKind : std::uint8_t {
    DevicesChanged = 0,
    DefaultChanged = 1,
    SelectionChanged = 2,
    DeviceLost = 3,
    Opened = 4,
    OpenFailed = 5,
};
enum class Origin : std::uint8_t { System = 0, Engine = 1 };

// Bits 0-31 device, 32-39 kind, 40-47 role or direction, 48-55 origin.
using DeviceEvent = std::uint64_t;
inline constexpr DeviceEvent kNoEvent = DeviceEvent{2} << 48;

DeviceEvent pack_event(EventKind kind, std::uint8_t role_or_direction, std::uint32_t device, Origin origin) noexcept;

// The five members of the C interface's audio event record, as numbered there.
struct AudioEventRecord {
    std::uint32_t change = 0;
    std::uint32_t origin = 0;
    std::uint32_t role = 0;
    std::uint32_t direction = 0;
    std::uint32_t device = 0;
    friend bool operator==(const AudioEventRecord&, const AudioEventRecord&) = default;
};
AudioEventRecord to_record(DeviceEvent event) noexcept;
std::string event_debug(DeviceEvent event);

}  // namespace brenvo::audio
