#include "ffi/status.h"

#include <array>
#include <fmt/format.h>

#include "ffi/error.h"

namespace brenvo::status {
namespace {

// Indexed by code; 17 is unassigned and has no row (text null).
constexpr std::array<StatusInfo, 27> kStatuses{{
    {0, "ok", "Ok"},
    {1, "invalid argument", "InvalidArgument"},
    {2, "invalid handle", "InvalidHandle"},
    {3, "stale handle", "StaleHandle"},
    {4, "unsupported version", "UnsupportedVersion"},
    {5, "buffer too small", "BufferTooSmall"},
    {6, "busy", "Busy"},
    {7, "exhausted", "Exhausted"},
    {8, "panic", "Panic"},
    {9, "wrong state", "WrongState"},
    {10, "not sent", "NotSent"},
    {11, "not supported in this build", "NotSupported"},
    {12, "stream broken", "StreamBroken"},
    {13, "no such device", "NoSuchDevice"},
    {14, "device unusable", "DeviceUnusable"},
    {15, "device timed out", "DeviceTimedOut"},
    {16, "limit reached", "LimitReached"},
    {17, nullptr, {}},
    {18, "refused by security policy", "SecurityPolicy"},
    {19, "recording failed", "RecordingFailed"},
    {20, "not negotiated", "NotNegotiated"},
    {21, "not a focus", "NotAFocus"},
    {22, "transport down", "TransportDown"},
    {23, "conference refused", "ConferenceRefused"},
    {24, "clock behind", "ClockBehind"},
    {25, "certificate refused", "CertificateRefused"},
    {26, "unreachable address", "UnreachableAddress"},
}};

}  // namespace

const StatusInfo* find(BrenvoStatus code) noexcept {
    if (code >= kStatuses.size() || kStatuses[code].text == nullptr) {
        return nullptr;
    }
    return &kStatuses[code];
}

const char* text(BrenvoStatus code) noexcept {
    const StatusInfo* info = find(code);
    return info != nullptr ? info->text : nullptr;
}

std::string_view variant_name(BrenvoStatus code) noexcept {
    const StatusInfo* info = find(code);
    return info != nullptr ? info->variant : std::string_view{};
}

ffi::ApiError from_panic(std::exception_ptr fault) {
    try {
        if (fault) {
            std::rethrow_exception(fault);
        }
    } catch (const std::exception& e) {
        return ffi::ApiError(BRENVO_STATUS_PANIC, fmt::format("panic: {}", e.what()));
    } catch (const std::string& text) {
        return ffi::ApiError(BRENVO_STATUS_PANIC, fmt::format("panic: {}", text));
    } catch (const char* text) {
        if (text != nullptr) {
            return ffi::ApiError(BRENVO_STATUS_PANIC, fmt::format("panic: {}", text));
        }
    } catch (...) {
    }
    return ffi::ApiError::literal(BRENVO_STATUS_PANIC, kPanicWithoutText);
}

}  // namespace brenvo::status
