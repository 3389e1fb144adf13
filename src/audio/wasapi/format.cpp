/*
 * Judges a device's wave format and converts its samples without calling Windows. Raw header bytes
 * pass through read_format into a WaveFormat, and classify turns that into a DeviceFormat or an
 * error; the two sample converters then take the frame size and sample layout from that
 * DeviceFormat. Beside that path stand the period rescaling, the error texts, the UTF-16
 * conversion and the hand-out of pending notification kinds. Only PendingKinds keeps state between
 * calls, in one atomic word.
 */
#include "audio/wasapi/format.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.h"

namespace brenvo::audio::wasapi {

// The two arrays differ only in their first byte, 1 here and 3 below, the same numbers as the
// plain PCM and float tags. classify compares all 16 bytes.
const std::array<std::uint8_t, 16> kSubtypePcm = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                  0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
const std::array<std::uint8_t, 16> kSubtypeFloat = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                    0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};

namespace {

struct Named {
    std::uint32_t value;
    const char* name;
};
// Values are unsigned, so hresult_text must cast its signed code before comparing. A code not
// listed here still prints, as the bare number.
constexpr Named kNames[] = {
    {0x00000000u, "S_OK"},
    {0x00000001u, "S_FALSE"},
    {0x80004002u, "E_NOINTERFACE"},
    {0x80004003u, "E_POINTER"},
    {0x8007000Eu, "E_OUTOFMEMORY"},
    {0x80070057u, "E_INVALIDARG"},
    {0x80070490u, "E_NOTFOUND"},
    {0x80010106u, "RPC_E_CHANGED_MODE"},
    {0x88890001u, "AUDCLNT_E_NOT_INITIALIZED"},
    {0x88890002u, "AUDCLNT_E_ALREADY_INITIALIZED"},
    {0x88890003u, "AUDCLNT_E_WRONG_ENDPOINT_TYPE"},
    {0x88890004u, "AUDCLNT_E_DEVICE_INVALIDATED"},
    {0x88890005u, "AUDCLNT_E_NOT_STOPPED"},
    {0x88890006u, "AUDCLNT_E_BUFFER_TOO_LARGE"},
    {0x88890007u, "AUDCLNT_E_OUT_OF_ORDER"},
    {0x88890008u, "AUDCLNT_E_UNSUPPORTED_FORMAT"},
    {0x88890009u, "AUDCLNT_E_INVALID_SIZE"},
    {0x8889000Au, "AUDCLNT_E_DEVICE_IN_USE"},
    {0x8889000Bu, "AUDCLNT_E_BUFFER_OPERATION_PENDING"},
    {0x8889000Cu, "AUDCLNT_E_THREAD_NOT_REGISTERED"},
    {0x8889000Eu, "AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED"},
    {0x8889000Fu, "AUDCLNT_E_ENDPOINT_CREATE_FAILED"},
    {0x88890010u, "AUDCLNT_E_SERVICE_NOT_RUNNING"},
    {0x88890011u, "AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED"},
    {0x88890012u, "AUDCLNT_E_EXCLUSIVE_MODE_ONLY"},
    {0x88890013u, "AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL"},
    {0x88890014u, "AUDCLNT_E_EVENTHANDLE_NOT_SET"},
    {0x88890015u, "AUDCLNT_E_INCORRECT_BUFFER_SIZE"},
    {0x88890016u, "AUDCLNT_E_BUFFER_SIZE_ERROR"},
    {0x88890017u, "AUDCLNT_E_CPUUSAGE_EXCEEDED"},
    {0x88890018u, "AUDCLNT_E_BUFFER_ERROR"},
    {0x88890019u, "AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED"},
    {0x88890020u, "AUDCLNT_E_INVALID_DEVICE_PERIOD"},
    {0x88890021u, "AUDCLNT_E_INVALID_STREAM_FLAG"},
    {0x88890026u, "AUDCLNT_E_RESOURCES_INVALIDATED"},
};

// Assembled byte by byte, so neither the host's byte order nor the alignment of p matters: FE FF
// gives 0xFFFE, the extensible tag.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
    // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

Unexpected<WasapiError> unsupported(std::uint16_t bits, bool floating) {
    return fail(WasapiError{WasapiError::UnsupportedSamples{bits, floating}});
}

}  // namespace

std::string hresult_text(std::int32_t value) {
    const auto u = static_cast<std::uint32_t>(value);
    for (const Named& n : kNames) {
        if (n.value == u) return fmt::format("0x{:08x} ({})", u, n.name);
    }
    return fmt::format("0x{:08x}", u);
}

// The last alternative is fetched with std::get, which throws on a mismatch, so a new alternative
// in the variant needs its own branch before it, here and in debug().
std::string WasapiError::message() const {
    if (const auto* c = std::get_if<Com>(&value)) return c->context + " returned " + hresult_text(c->hr);
    if (const auto* u = std::get_if<UnsupportedSamples>(&value)) {
        return fmt::format("the endpoint runs {}-bit {} samples, which this backend does not read", u->bits,
                           u->floating ? "floating point" : "integer");
    }
    if (std::holds_alternative<NoEndpoint>(value)) return "no audio endpoint in that direction";
    if (std::holds_alternative<ThreadStart>(value)) return "the audio thread could not be started";
    const auto& s = std::get<StillRunning>(value);
    return fmt::format("the audio thread was still running after {} ms, so nothing was closed", s.millis);
}

std::string WasapiError::debug() const {
    // The {:?} form quotes and escapes the context, and doubled braces print as single ones.
    if (const auto* c = std::get_if<Com>(&value)) return fmt::format("Com {{ hr: 0x{:08x}, context: {:?} }}", static_cast<std::uint32_t>(c->hr), c->context);
    if (const auto* u = std::get_if<UnsupportedSamples>(&value)) return fmt::format("UnsupportedSamples {{ bits: {}, floating: {} }}", u->bits, u->floating);
    if (std::holds_alternative<NoEndpoint>(value)) return "NoEndpoint";
    if (std::holds_alternative<ThreadStart>(value)) return "ThreadStart";
    return fmt::format("StillRunning {{ millis: {} }}", std::get<StillRunning>(value).millis);
}

std::optional<WaveFormat> read_format(std::span<const std::uint8_t> b) noexcept {
    // 18 bytes is the header up to and including cbSize at offset 16, so the fixed reads below
    // stay in bounds.
    if (b.size() < 18) return std::nullopt;
    WaveFormat f;
    f.tag = le16(&b[0]);
    f.channels = le16(&b[2]);
    f.rate = le32(&b[4]);
    f.bits = le16(&b[14]);
    f.extra_bytes = le16(&b[16]);
    // The extension needs 18 + 22 = 40 bytes. An extensible tag with a smaller cbSize is still
    // returned, with valid_bits and sub_format left zero, and classify then refuses it.
    if (f.tag == kWaveFormatExtensible && f.extra_bytes >= 22) {
        if (b.size() < 40) return std::nullopt;
        f.valid_bits = le16(&b[18]);
        std::copy_n(&b[24], 16, f.sub_format.begin());
    }
    return f;
}

Result<DeviceFormat, WasapiError> classify(const WaveFormat& f) {
    bool floating = false;
    std::uint16_t valid = f.bits;
    if (f.tag == kWaveFormatExtensible && f.extra_bytes >= 22) {
        if (f.sub_format == kSubtypeFloat) {
            floating = true;
            if (f.bits != 32) return unsupported(f.bits, true);
        } else if (f.sub_format == kSubtypePcm) {
            // A valid-bit count of zero or above the container size falls back to the container:
            // in 32 bits, 24 stays 24, while 0 and 40 both become 32.
            valid = (f.valid_bits != 0 && f.valid_bits <= f.bits) ? f.valid_bits : f.bits;
        } else {
            return unsupported(f.bits, false);
        }
    } else if (f.tag == kWaveFormatPcm) {
        valid = f.bits;
    } else if (f.tag == kWaveFormatFloat) {
        floating = true;
        if (f.bits != 32) return unsupported(f.bits, true);
    } else {
        return unsupported(f.bits, false);
    }
    DeviceFormat d;
    if (floating) {
        d.format = SampleFormat::Float32;
        d.valid_bits = 32;
    } else if (f.bits == 16) {
        // Integer samples are accepted in 16-bit and 32-bit containers only, so packed 24-bit is
        // refused while 24 valid bits in 32 pass as Int32.
        d.format = SampleFormat::Int16;
        d.valid_bits = 16;
    } else if (f.bits == 32) {
        d.format = SampleFormat::Int32;
        d.valid_bits = valid;
    } else {
        return unsupported(f.bits, false);
    }
    // These bounds also serve capture_to_mono: at least one channel to divide by, and at most 64
    // to sum.
    if (f.channels < 1 || f.channels > 64 || f.rate < 8000 || f.rate > 384000) return unsupported(f.bits, floating);
    d.rate = f.rate;
    d.channels = f.channels;
    return d;
}

std::optional<Period> rescale_period(std::uint32_t r, std::uint32_t f, std::uint32_t d) noexcept {
    // Equal rates hand the frames back untouched, ahead of the range checks, which therefore bound
    // only rescaled periods.
    if (d == r) return Period{d, f};
    if (r == 0) return std::nullopt;
    // Adding r / 2 rounds to nearest: 128 frames at 48000 become 117.6 at 44100, hence 118. The
    // 64-bit product cannot overflow from two 32-bit factors.
    const std::uint64_t scaled = (std::uint64_t{f} * d + r / 2) / r;
    const std::uint64_t frames = std::max<std::uint64_t>(scaled, 1);
    // A rescaled period may last at most one second, since frames may not exceed the rate.
    if (frames > 0xFFFFFFFFu || d < 8000 || d > 384000 || frames > d) return std::nullopt;
    return Period{d, static_cast<std::uint32_t>(frames)};
}

std::int16_t float_to_sample(float v) noexcept {
    // NaN would pass through the clamp, and converting it to an integer is undefined.
    if (std::isnan(v)) return 0;
    const double scaled = static_cast<double>(v) * 32768.0;
    // Rounds halves away from zero on both sides. Clamping comes before the cast, so 1.0 scales to
    // 32768 and ends as 32767, while -1.0 gives exactly -32768.
    const double rounded = scaled < 0 ? -std::floor(-scaled + 0.5) : std::floor(scaled + 0.5);
    return static_cast<std::int16_t>(std::clamp(rounded, -32768.0, 32767.0));
}

void capture_to_mono(std::span<const std::uint8_t> data, const DeviceFormat& f, std::span<std::int16_t> out) noexcept {
    const std::size_t frame = f.frame_bytes();
    // Zero channels make a zero frame size; leaving here avoids dividing by it.
    if (frame == 0) return;
    // Only whole frames that fit both spans are converted; the rest of out keeps its old contents.
    const std::size_t n = std::min(out.size(), data.size() / frame);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = data.data() + i * frame;
        std::int32_t sum = 0;
        for (std::uint16_t c = 0; c < f.channels; ++c) {
            switch (f.format) {
                case SampleFormat::Int16: {
                    std::int16_t s;
                    // Copied with memcpy because a byte span promises no alignment for wider
                    // types.
                    std::memcpy(&s, p + c * 2, 2);
                    sum += s;
                    break;
                }
                case SampleFormat::Int32: {
                    std::int32_t s;
                    std::memcpy(&s, p + c * 4, 4);
                    // Keeps the top 16 bits, so valid_bits is not needed here.
                    sum += static_cast<std::int16_t>(s >> 16);
                    break;
                }
                case SampleFormat::Float32: {
                    float s;
                    std::memcpy(&s, p + c * 4, 4);
                    sum += float_to_sample(s);
                    break;
                }
            }
        }
        // 64 channels at -32768 sum to -2097152, well within 32 bits, and an average of 16-bit
        // values fits 16 bits again.
        out[i] = static_cast<std::int16_t>(sum / static_cast<std::int32_t>(f.channels));
    }
}

void mono_to_render(std::span<const std::int16_t> samples, const DeviceFormat& f, std::span<std::uint8_t> data) noexcept {
    const std::size_t frame = f.frame_bytes();
    if (frame == 0) return;
    const std::size_t n = std::min(samples.size(), data.size() / frame);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t* p = data.data() + i * frame;
        for (std::uint16_t c = 0; c < f.channels; ++c) {
            switch (f.format) {
                case SampleFormat::Int16: std::memcpy(p + c * 2, &samples[i], 2); break;
                case SampleFormat::Int32: {
                    // The sample fills the upper half, the inverse of the capture shift: -2
                    // becomes 0xFFFE0000, which capture reads back as -2. Shifting as unsigned
                    // keeps negative values out of a signed shift.
                    const std::int32_t v = static_cast<std::int32_t>(static_cast<std::uint32_t>(samples[i]) << 16);
                    std::memcpy(p + c * 4, &v, 4);
                    break;
                }
                case SampleFormat::Float32: {
                    // Dividing by 32768 is exact in a float, so float_to_sample returns the same
                    // sample; -32768 becomes -1.0.
                    const float v = static_cast<float>(samples[i]) / 32768.0f;
                    std::memcpy(p + c * 4, &v, 4);
                    break;
                }
            }
        }
    }
}

std::string utf16_to_utf8(std::span<const char16_t> units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const std::uint32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
                // Each half supplies ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                // The extra increment skips the low half already used.
                utf8::append_code_point(out, 0x10000 + ((u - 0xD800) << 10) + (std::uint32_t{units[i + 1]} - 0xDC00));
                ++i;
            } else {
                // Only the high half is replaced; the unit after it is judged by itself on the
                // next turn.
                utf8::append_code_point(out, 0xFFFD);
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            utf8::append_code_point(out, 0xFFFD);
        } else {
            utf8::append_code_point(out, u);
        }
    }
    return out;
}

std::string utf16_to_utf8(const char16_t* text) {
    if (text == nullptr) return {};
    std::size_t n = 0;
    while (n < 32768 && text[n] != 0) ++n;
    // A pair split by the length limit ends in U+FFFD, as its low half is outside the span.
    return utf16_to_utf8(std::span<const char16_t>(text, n));
}

// Call repeatedly until 255 to drain the word. Marks of one kind made before it is taken merge
// into a single notification.
std::uint8_t PendingKinds::take() noexcept {
    std::uint32_t w = word_.load();
    for (;;) {
        if ((w & 7) == 0) return 255;
        // Isolates the lowest set bit: 6 gives 2.
        const std::uint32_t bit = w & (~w + 1);
        // Clears just that bit, leaving other pending kinds. When another thread changed the word,
        // or the weak exchange failed spuriously, w is reloaded and the choice is made afresh.
        if (word_.compare_exchange_weak(w, w & ~bit)) {
            // The returned bytes do not follow bit order: a word of 5 yields 2, then 1, then 255.
            if (bit == kDevices) return 2;
            if (bit == kDefaultCapture) return 0;
            return 1;
        }
    }
}

}  // namespace brenvo::audio::wasapi
