#pragma once
// The platform-free half of the Windows backend: reading and judging a device's
// wave format, carrying a period over to the device's rate, the sample
// conversions of the device thread, the backend's errors with their HRESULT
// names, wide text from the platform, and the notification client's word of
// pending kinds. None of it calls Windows, so all of it is tested everywhere.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/result.h"

namespace brenvo::audio::wasapi {

struct WasapiError {
    struct Com {
        std::int32_t hr = 0;
        std::string context;
        friend bool operator==(const Com&, const Com&) = default;
    };
    struct UnsupportedSamples {
        std::uint16_t bits = 0;
        bool floating = false;
        friend bool operator==(const UnsupportedSamples&, const UnsupportedSamples&) = default;
    };
    struct NoEndpoint {
        friend bool operator==(NoEndpoint, NoEndpoint) = default;
    };
    struct ThreadStart {
        friend bool operator==(ThreadStart, ThreadStart) = default;
    };
    struct StillRunning {
        std::uint64_t millis = 2000;
        friend bool operator==(const StillRunning&, const StillRunning&) = default;
    };
    std::variant<Com, UnsupportedSamples, NoEndpoint, ThreadStart, StillRunning> value;

    std::string message() const;
    std::string debug() const;
    friend bool operator==(const WasapiError&, const WasapiError&) = default;
};

inline constexpr std::int32_t hr(std::uint32_t v) noexcept { return static_cast<std::int32_t>(v); }
inline constexpr std::int32_t kS_OK = 0;
inline constexpr std::int32_t kE_POINTER = hr(0x80004003u);
inline constexpr std::int32_t kE_NOTFOUND = hr(0x80070490u);
inline constexpr std::int32_t kRPC_E_CHANGED_MODE = hr(0x80010106u);
inline constexpr std::int32_t kAUDCLNT_E_DEVICE_INVALIDATED = hr(0x88890004u);
inline constexpr std::int32_t kAUDCLNT_E_UNSUPPORTED_FORMAT = hr(0x88890008u);

// "0x" and eight lower-case digits, with the name in brackets when known.
std::string hresult_text(std::int32_t hr);

enum class SampleFormat : std::uint8_t { Int16, Int32, Float32 };

// The members of WAVEFORMATEX and, when cbSize is at least 22, of
// WAVEFORMATEXTENSIBLE that the judgement reads.
struct WaveFormat {
    std::uint16_t tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    std::uint16_t extra_bytes = 0;  // cbSize
    std::uint16_t valid_bits = 0;
    std::array<std::uint8_t, 16> sub_format{};
};

inline constexpr std::uint16_t kWaveFormatPcm = 1;
inline constexpr std::uint16_t kWaveFormatFloat = 3;
inline constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;
// KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT as they lie in memory.
extern const std::array<std::uint8_t, 16> kSubtypePcm;
extern const std::array<std::uint8_t, 16> kSubtypeFloat;

// Reads a format from the bytes of a WAVEFORMATEX(TENSIBLE); none when they are
// too short for what the header claims.
std::optional<WaveFormat> read_format(std::span<const std::uint8_t> bytes) noexcept;

struct DeviceFormat {
    SampleFormat format = SampleFormat::Int16;
    std::uint16_t valid_bits = 16;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::size_t frame_bytes() const noexcept { return std::size_t{channels} * (format == SampleFormat::Int16 ? 2 : 4); }
};

Result<DeviceFormat, WasapiError> classify(const WaveFormat& f);

struct Period {
    std::uint32_t rate = 0;
    std::uint32_t frames = 0;
    friend bool operator==(const Period&, const Period&) = default;
};
std::optional<Period> rescale_period(std::uint32_t requested_rate, std::uint32_t requested_frames,
                                     std::uint32_t device_rate) noexcept;

// One 16-bit mono sample per device frame: channels summed and divided,
// truncating toward zero. `data` holds out.size() frames.
void capture_to_mono(std::span<const std::uint8_t> data, const DeviceFormat& f, std::span<std::int16_t> out) noexcept;
// Each sample into every channel of its frame; `data` has room for samples.size() frames.
void mono_to_render(std::span<const std::int16_t> samples, const DeviceFormat& f, std::span<std::uint8_t> data) noexcept;
std::int16_t float_to_sample(float v) noexcept;

// UTF-16 up to the terminating zero (at most 32768 units) as UTF-8, U+FFFD for
// every unpaired surrogate; a null pointer gives the empty text.
std::string utf16_to_utf8(const char16_t* text);
std::string utf16_to_utf8(std::span<const char16_t> units);

// The notification client's pending kinds: bit 1 the device list, 2 the default
// capture device, 4 the default render device.
class PendingKinds {
public:
    static constexpr std::uint32_t kDevices = 1;
    static constexpr std::uint32_t kDefaultCapture = 2;
    static constexpr std::uint32_t kDefaultRender = 4;
    void mark(std::uint32_t bit) noexcept { word_.fetch_or(bit); }
    // The notification byte of the lowest pending kind, cleared; 255 for none.
    std::uint8_t take() noexcept;

private:
    std::atomic<std::uint32_t> word_{0};
};

}  // namespace brenvo::audio::wasapi
