/*
 * Turns a failed device call into a status number and text, and carries a device change as one
 * 64-bit word. pack_event lays the fields out by shifts, to_record reads them back into the
 * numbered record, and event_debug prints that record rather than the raw word.
 */
#include "audio/error.h"

#include <fmt/format.h>

namespace brenvo::audio {

std::uint32_t DeviceError::status() const noexcept { return is_timed_out() ? 15 : 14; }

std::string DeviceError::message() const {
    if (std::holds_alternative<NoDevice>(value)) return "there is no device to open in that direction";
    if (const auto* r = std::get_if<Refused>(&value)) return "the platform refused the device: " + r->text;
    return "the platform did not answer within audio_probe_ms: a driver is stuck, and the engine is not waiting on it";
}

std::string DeviceError::debug() const {
    if (std::holds_alternative<NoDevice>(value)) return "NoDevice";
    // The :? format quotes and escapes the text, so a multi-line platform message stays on one
    // line.
    if (const auto* r = std::get_if<Refused>(&value)) return fmt::format("Refused {{ text: {:?} }}", r->text);
    return "TimedOut";
}

DeviceEvent pack_event(EventKind kind, std::uint8_t role_or_direction, std::uint32_t device, Origin origin) noexcept {
    return DeviceEvent{device} | (DeviceEvent{static_cast<std::uint8_t>(kind)} << 32) |
           (DeviceEvent{role_or_direction} << 40) | (DeviceEvent{static_cast<std::uint8_t>(origin)} << 48);
}

AudioEventRecord to_record(DeviceEvent event) noexcept {
    const auto kind = static_cast<std::uint8_t>(event >> 32);
    const auto role = static_cast<std::uint8_t>(event >> 40);
    AudioEventRecord r;
    r.change = std::uint32_t{kind} + 1;
    // Only bit 48 is tested, so kNoEvent, with 2 in that byte, reads as origin 1; compare with
    // kNoEvent before converting.
    r.origin = (event >> 48) & 1 ? 2 : 1;
    // Record numbers start at 1 and 0 means not applicable: DefaultChanged with byte 1 gives
    // change 2, direction 2, role 0.
    r.role = kind >= 2 && kind <= 5 ? std::uint32_t{role} + 1 : 0;
    r.direction = kind == 1 ? std::uint32_t{role} + 1 : 0;
    r.device = static_cast<std::uint32_t>(event);
    return r;
}

std::string event_debug(DeviceEvent event) {
    const AudioEventRecord r = to_record(event);
    return fmt::format("DeviceEvent {{ change: {}, origin: {}, role: {}, direction: {}, device: {} }}", r.change,
                       r.origin, r.role, r.direction, r.device);
}

}  // namespace brenvo::audio
