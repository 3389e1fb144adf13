/*
 * Pins the pure conversions around a WASAPI device, using literal inputs. Format bytes go through
 * read_format to a WaveFormat, which classify either reduces to sample type, valid bits, rate and
 * channels or refuses with an error. A DeviceFormat with those same facts then steers
 * capture_to_mono and mono_to_render, which are checked apart and as a round trip. The remaining
 * tests cover period rescaling, error texts, UTF-16 names and PendingKinds. Each test builds its
 * own data, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "audio/wasapi/format.h"

namespace brenvo::audio::wasapi {
namespace {

WaveFormat plain(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    WaveFormat f;
    f.tag = tag;
    f.channels = channels;
    f.rate = rate;
    f.bits = bits;
    return f;
}

// The default of 22 is the full extension size: 2 bytes of valid bits, 4 of channel mask and 16 of
// subformat. Passing 21 makes a format that has the extensible tag but is one byte short of
// carrying a subformat.
WaveFormat extensible(const std::array<std::uint8_t, 16>& sub, std::uint16_t channels, std::uint32_t rate,
                      std::uint16_t bits, std::uint16_t valid, std::uint16_t extra = 22) {
    WaveFormat f = plain(kWaveFormatExtensible, channels, rate, bits);
    f.extra_bytes = extra;
    f.valid_bits = valid;
    f.sub_format = sub;
    return f;
}

// Only half of the expectations count in any row: sample and valid are compared when ok is true,
// bad_bits and bad_float when it is false. The other half is filler.
struct ClassifyCase {
    const char* name;
    WaveFormat format;
    bool ok;
    SampleFormat sample;
    std::uint16_t valid;
    std::uint16_t bad_bits;
    bool bad_float;
};

TEST(WasapiFormat, ClassifiesWhatTheDeviceThreadCanRead) {
    const std::array<std::uint8_t, 16> other = {9};
    // Several rows sit on a limit: 64 channels pass and 65 do not, 384000 Hz passes while 384001
    // and 7999 do not. A valid-bit count of 0 or one above the container size, such as 40 in 32,
    // falls back to the container's 32 instead of being refused.
    const ClassifyCase cases[] = {
        {"mix float stereo", extensible(kSubtypeFloat, 2, 48000, 32, 32), true, SampleFormat::Float32, 32, 0, false},
        {"float tag", plain(kWaveFormatFloat, 1, 44100, 32), true, SampleFormat::Float32, 32, 0, false},
        {"pcm16", plain(kWaveFormatPcm, 1, 16000, 16), true, SampleFormat::Int16, 16, 0, false},
        {"pcm32 with 24 valid", extensible(kSubtypePcm, 2, 96000, 32, 24), true, SampleFormat::Int32, 24, 0, false},
        {"pcm32 valid 0", extensible(kSubtypePcm, 2, 96000, 32, 0), true, SampleFormat::Int32, 32, 0, false},
        {"pcm32 valid above bits", extensible(kSubtypePcm, 2, 96000, 32, 40), true, SampleFormat::Int32, 32, 0, false},
        {"short extensible reads as its tag", extensible(kSubtypePcm, 1, 8000, 16, 16, 21), false, SampleFormat::Int16, 0, 16, false},
        {"24-bit packed", extensible(kSubtypePcm, 2, 48000, 24, 24), false, SampleFormat::Int16, 0, 24, false},
        {"64-bit float", extensible(kSubtypeFloat, 2, 48000, 64, 64), false, SampleFormat::Int16, 0, 64, true},
        {"float tag 64", plain(kWaveFormatFloat, 2, 48000, 64), false, SampleFormat::Int16, 0, 64, true},
        {"unknown subformat", extensible(other, 2, 48000, 16, 16), false, SampleFormat::Int16, 0, 16, false},
        {"unknown tag", plain(0x55, 2, 48000, 16), false, SampleFormat::Int16, 0, 16, false},
        {"65 channels", plain(kWaveFormatPcm, 65, 48000, 16), false, SampleFormat::Int16, 0, 16, false},
        {"64 channels", plain(kWaveFormatPcm, 64, 48000, 16), true, SampleFormat::Int16, 16, 0, false},
        {"0 channels float", extensible(kSubtypeFloat, 0, 48000, 32, 32), false, SampleFormat::Int16, 0, 32, true},
        {"rate 7999", plain(kWaveFormatPcm, 1, 7999, 16), false, SampleFormat::Int16, 0, 16, false},
        {"rate 384001", plain(kWaveFormatPcm, 1, 384001, 16), false, SampleFormat::Int16, 0, 16, false},
        {"rate 384000", plain(kWaveFormatPcm, 1, 384000, 16), true, SampleFormat::Int16, 16, 0, false},
    };
    for (const auto& c : cases) {
        auto r = classify(c.format);
        // This has to be an ASSERT: the lines below read the value or the error, and reading the
        // one that is absent is undefined.
        ASSERT_EQ(r.has_value(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(r->format, c.sample) << c.name;
            EXPECT_EQ(r->valid_bits, c.valid) << c.name;
            EXPECT_EQ(r->rate, c.format.rate) << c.name;
            EXPECT_EQ(r->channels, c.format.channels) << c.name;
        } else {
            // The error reports the bit depth and whether the samples were float, whatever the
            // reason for the refusal. Mono 16-bit PCM at 7999 Hz therefore yields 16 and false,
            // although its sample type is readable.
            EXPECT_EQ(r.error(), (WasapiError{WasapiError::UnsupportedSamples{c.bad_bits, c.bad_float}})) << c.name;
        }
    }
}

TEST(WasapiFormat, ReadsTheBytesOfAnExtensibleFormat) {
    // WAVEFORMATEXTENSIBLE of a 48 kHz stereo float mix, as the platform lays it out.
    std::vector<std::uint8_t> b = {0xFE, 0xFF, 2, 0, 0x80, 0xBB, 0, 0, 0, 0xDC, 5, 0, 8, 0, 32, 0, 22, 0,
                                   32,   0,    3, 0, 0,    0};
    // The literal holds 24 bytes, and the 16 of the subformat bring it to the full 40. Numbers are
    // little-endian: 0x80, 0xBB is 48000.
    b.insert(b.end(), kSubtypeFloat.begin(), kSubtypeFloat.end());
    auto f = read_format(b);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->rate, 48000u);
    EXPECT_EQ(f->channels, 2u);
    EXPECT_EQ(f->sub_format, kSubtypeFloat);
    auto d = classify(*f);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->format, SampleFormat::Float32);
    EXPECT_FALSE(read_format(std::span(b).first(39)));  // claims the extension it does not carry
    // One byte less than the 18 of the base structure, so even the extension size cannot be read
    // in full.
    EXPECT_FALSE(read_format(std::span(b).first(17)));
    // Eighteen bytes that do not claim the extension are a whole format.
    std::vector<std::uint8_t> short_form(b.begin(), b.begin() + 18);
    // Byte 16 is the low half of the extension size. Its high half is already 0, so this changes
    // the claim from 22 to 0.
    short_form[16] = 0;
    ASSERT_TRUE(read_format(short_form));
    // The tag still says extensible, but with no extension the subformat must read as all zeros.
    EXPECT_EQ(read_format(short_form)->sub_format, (std::array<std::uint8_t, 16>{}));
}

// The expected count is frames times new rate over old rate, rounded to nearest: 960 * 44100 /
// 48000 = 882. It never drops below one frame, as 1 * 8000 / 384000 is about 0.02 and still gives
// 1. A new rate outside 8000 to 384000 gives no period.
TEST(WasapiFormat, PeriodRescale) {
    const struct {
        std::uint32_t r, f, d;
        std::optional<Period> out;
    } cases[] = {
        {48000, 960, 48000, Period{48000, 960}}, {48000, 960, 44100, Period{44100, 882}},
        {16000, 320, 48000, Period{48000, 960}}, {8000, 1, 8001, Period{8001, 1}},
        {384000, 1, 8000, Period{8000, 1}},      {8000, 8000, 384000, Period{384000, 384000}},
        {8000, 3, 44100, Period{44100, 17}},  // 16.5375 rounds to 17
        {48000, 960, 7999, std::nullopt},        {48000, 960, 384001, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(rescale_period(c.r, c.f, c.d), c.out) << c.r << " " << c.f << " " << c.d;
}

template <typename T>
std::vector<std::uint8_t> bytes_of(std::initializer_list<T> values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(T));
    std::size_t i = 0;
    // Copying with memcpy keeps the machine's own byte order and asks no alignment of the byte
    // buffer.
    for (T v : values) std::memcpy(out.data() + sizeof(T) * i++, &v, sizeof(T));
    return out;
}

TEST(WasapiFormat, CaptureFramesBecomeMonoSamples) {
    DeviceFormat f16{SampleFormat::Int16, 16, 48000, 2};
    std::vector<std::int16_t> out(2);
    // Channels are averaged and the fraction is dropped toward zero: (100 + 101) / 2 gives 100,
    // and (-3 + 0) / 2 gives -1, not -2.
    capture_to_mono(bytes_of<std::int16_t>({100, 101, -3, 0}), f16, out);
    EXPECT_EQ(out, (std::vector<std::int16_t>{100, -1}));

    DeviceFormat ffl{SampleFormat::Float32, 32, 48000, 1};
    std::vector<std::int16_t> fl(6);
    // Scaling is by 32768, so 1.0 would be 32768 and is clamped to 32767, as is 2.0. NaN becomes
    // silence. The last input is -1/65536, exactly half a step below zero, and must come out as -1
    // instead of 0.
    capture_to_mono(bytes_of<float>({1.0f, -1.0f, std::nanf(""), 0.5f, 2.0f, -0.0000152587890625f}), ffl, fl);
    EXPECT_EQ(fl, (std::vector<std::int16_t>{32767, -32768, 0, 16384, 32767, -1}));

    DeviceFormat f32{SampleFormat::Int32, 24, 48000, 1};
    std::vector<std::int16_t> i32(2);
    // The top 16 bits are kept, so 0x12345678 becomes 0x1234. The 24 valid bits do not change the
    // shift.
    capture_to_mono(bytes_of<std::int32_t>({std::numeric_limits<std::int32_t>::min(), 0x12345678}), f32, i32);
    EXPECT_EQ(i32, (std::vector<std::int16_t>{-32768, 0x1234}));
}

TEST(WasapiFormat, RenderSamplesFillEveryChannel) {
    DeviceFormat ffl{SampleFormat::Float32, 32, 48000, 2};
    // Two samples on two channels at four bytes each make 16 bytes.
    std::vector<std::uint8_t> data(16);
    mono_to_render(std::vector<std::int16_t>{-32768, 16384}, ffl, data);
    float v[4];
    std::memcpy(v, data.data(), 16);
    // Exact comparison works here because -32768 / 32768 and 16384 / 32768 have exact float
    // values.
    EXPECT_EQ(v[0], -1.0f);
    EXPECT_EQ(v[1], -1.0f);
    EXPECT_EQ(v[2], 0.5f);
    EXPECT_EQ(v[3], 0.5f);

    DeviceFormat f32{SampleFormat::Int32, 32, 48000, 1};
    std::vector<std::uint8_t> d32(4);
    mono_to_render(std::vector<std::int16_t>{-32768}, f32, d32);
    std::int32_t i;
    std::memcpy(&i, d32.data(), 4);
    // The 16-bit sample lands in the top half: -32768 * 65536 is the lowest 32-bit value.
    EXPECT_EQ(i, std::numeric_limits<std::int32_t>::min());

    // A round trip through every format gives the samples back.
    for (SampleFormat sf : {SampleFormat::Int16, SampleFormat::Int32, SampleFormat::Float32}) {
        // All three channels receive the same sample, so averaging them on the way back loses
        // nothing, and a float holds every 16-bit value over 32768 exactly. The list includes both
        // extremes to catch clamping or sign mistakes.
        DeviceFormat f{sf, 16, 48000, 3};
        std::vector<std::int16_t> in = {-32768, -1, 0, 1, 12345, 32767};
        std::vector<std::uint8_t> buf(in.size() * f.frame_bytes());
        mono_to_render(in, f, buf);
        std::vector<std::int16_t> back(in.size());
        capture_to_mono(buf, f, back);
        EXPECT_EQ(back, in) << static_cast<int>(sf);
    }
}

TEST(WasapiErrors, TextsAndHresultNames) {
    // Codes without a known name print as the bare number, in lower-case hex padded to eight
    // digits. Success codes such as S_FALSE are named too.
    const std::pair<std::uint32_t, const char*> names[] = {
        {0x88890008u, "0x88890008 (AUDCLNT_E_UNSUPPORTED_FORMAT)"},
        {0x80070490u, "0x80070490 (E_NOTFOUND)"},
        {0x00000001u, "0x00000001 (S_FALSE)"},
        {0x88890026u, "0x88890026 (AUDCLNT_E_RESOURCES_INVALIDATED)"},
        {0x8889000Du, "0x8889000d"},
        {0x8889001Au, "0x8889001a"},
        {0x88890025u, "0x88890025"},
        {0x00000abcu, "0x00000abc"},
    };
    for (auto [value, text] : names) EXPECT_EQ(hresult_text(hr(value)), text);
    EXPECT_EQ((WasapiError{WasapiError::Com{hr(0x88890004u), "IAudioClient::Initialize"}}).message(),
              "IAudioClient::Initialize returned 0x88890004 (AUDCLNT_E_DEVICE_INVALIDATED)");
    EXPECT_EQ((WasapiError{WasapiError::UnsupportedSamples{24, false}}).message(),
              "the endpoint runs 24-bit integer samples, which this backend does not read");
    EXPECT_EQ((WasapiError{WasapiError::UnsupportedSamples{64, true}}).message(),
              "the endpoint runs 64-bit floating point samples, which this backend does not read");
    EXPECT_EQ((WasapiError{WasapiError::NoEndpoint{}}).message(), "no audio endpoint in that direction");
    EXPECT_EQ((WasapiError{WasapiError::ThreadStart{}}).message(), "the audio thread could not be started");
    EXPECT_EQ((WasapiError{WasapiError::StillRunning{2000}}).message(),
              "the audio thread was still running after 2000 ms, so nothing was closed");
}

TEST(WasapiText, WideNamesBecomeUtf8) {
    EXPECT_EQ(utf16_to_utf8(u"Realtek\u00ae"), "Realtek\xC2\xAE");
    EXPECT_EQ(utf16_to_utf8(u"\U0001F50A"), "\xF0\x9F\x94\x8A");
    const char16_t lone_high[] = {u'a', 0xD83D, u'b', 0};
    // The literal is split because 'b' is a hex digit and would otherwise be read as part of the
    // \xBD escape.
    EXPECT_EQ(utf16_to_utf8(lone_high), "a\xEF\xBF\xBD" "b");
    const char16_t lone_low[] = {0xDC00, 0};
    EXPECT_EQ(utf16_to_utf8(lone_low), "\xEF\xBF\xBD");
    // The terminator follows the high surrogate directly, so the search for its partner must stop
    // there and not step over the zero.
    const char16_t high_at_end[] = {u'x', 0xDBFF, 0};
    EXPECT_EQ(utf16_to_utf8(high_at_end), "x\xEF\xBF\xBD");
    EXPECT_EQ(utf16_to_utf8(static_cast<const char16_t*>(nullptr)), "");
    std::vector<char16_t> long_text(40000, u'a');
    long_text.push_back(0);
    // Conversion stops after 32768 units even though the text has 40000, which bounds the read if
    // a terminator is far away. Each 'a' takes one byte, so the size shows the cap directly.
    EXPECT_EQ(utf16_to_utf8(long_text.data()).size(), 32768u);
}

TEST(WasapiPendingKinds, TakesLowestFirstAndCoalesces) {
    PendingKinds p;
    // 255 means that nothing is pending.
    EXPECT_EQ(p.take(), 255);
    p.mark(PendingKinds::kDefaultRender);
    p.mark(PendingKinds::kDefaultCapture);
    p.mark(PendingKinds::kDevices);
    // Marking a kind that is already pending adds nothing: four marks give three takes, and the
    // fourth take returns 255.
    p.mark(PendingKinds::kDevices);
    EXPECT_EQ(p.take(), 2);
    EXPECT_EQ(p.take(), 0);
    EXPECT_EQ(p.take(), 1);
    EXPECT_EQ(p.take(), 255);
}

}  // namespace
}  // namespace brenvo::audio::wasapi
