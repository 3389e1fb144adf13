// The WASAPI backend driven against fake COM objects (fake_com.h): listing,
// opening and starting streams, the buffer passes in both directions, device
// loss, the platform's failures and the device watch. One case at the end runs
// on wine's own endpoints when it has any.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "audio/wasapi/com_backend.h"
#include "fake_com.h"

namespace brenvo::audio::wasapi {
namespace {

using namespace brenvo::test::wasapi;
using namespace std::chrono_literals;

// Polls once a millisecond until done answers true. It is asked at least once, and a timeout
// returns false without failing the test, so callers assert on the result where it matters. The
// predicate takes its own locks, so the caller must hold none that it needs.
template <typename F>
bool wait_for(F&& done, std::chrono::milliseconds limit = 2000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Names the outcome for failure messages. The last line relies on the refusal being the only
// alternative left once the stream and the missing endpoint are ruled out.
template <typename S>
std::string describe(const OpenResult<S>& r) {
    if (std::holds_alternative<std::unique_ptr<S>>(r)) return "a stream";
    if (std::holds_alternative<NoEndpoint>(r)) return "no endpoint";
    return "refused: " + std::get<OpenRefused>(r).text;
}

// Moves the stream out of the result. Other outcomes are recorded as a failure that does not end
// the test, and null comes back, so callers assert on the pointer before using it.
template <typename S>
std::unique_ptr<S> take(OpenResult<S> r) {
    if (auto* s = std::get_if<std::unique_ptr<S>>(&r)) return std::move(*s);
    ADD_FAILURE() << describe(r);
    return nullptr;
}

// The remaining fields keep the Device defaults: float stereo at 48 kHz, a 960-frame buffer, and
// success from each scripted call.
Device capture_device(std::wstring id, std::wstring name = L"Microphone") {
    Device d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.flow = eCapture;
    return d;
}

Device render_device(std::wstring id, std::wstring name = L"Speakers") {
    Device d;
    d.id = std::move(id);
    d.name = std::move(name);
    d.flow = eRender;
    return d;
}

// Gives each test its own World and routes the backend's enumerator creation to it. Tests script
// the World first, then call make, because the watch thread starts using the fakes straight away.
class Wasapi : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset so that a leak reported by one test is not counted again in the next.
        live_objects = 0;
        world = std::make_shared<World>();
        // The lambda holds its own reference to this World, so replacing the world member later
        // does not pull it from under a backend still using it. The new enumerator starts with one
        // reference, which passes to the caller.
        set_enumerator_factory([w = world](IMMDeviceEnumerator** out) -> long {
            HRESULT hr;
            {
                // The factory can run on the backend's threads while the test changes create, so
                // the value is copied out under the lock.
                std::lock_guard lock(w->mutex);
                hr = w->create;
            }
            if (FAILED(hr)) return hr;
            *out = new FakeEnumerator(w);
            return S_OK;
        });
    }
    void TearDown() override {
        // The backend goes first: its watch keeps an enumerator alive, and the count below must
        // reach zero.
        backend.reset();
        set_enumerator_factory(nullptr);
        EXPECT_EQ(live_objects.load(), 0) << "COM objects the backend did not release";
    }
    // A new machine for the next case of a table; the last one must have let go of everything.
    void fresh() {
        backend.reset();
        EXPECT_EQ(live_objects.load(), 0) << "COM objects the backend did not release";
        // Replaces the World and the factory, so a table case has to script its devices after
        // calling fresh.
        SetUp();
    }
    // The backend, once its watch thread has registered (or been refused); the
    // watch keeps one enumerator for its lifetime, counted in `baseline`.
    AudioBackend& make() {
        backend = make_backend();
        // A refused registration never raises the count, so the scripted failure ends the wait as
        // well. If World::create fails, nothing can register, and this waits out its two seconds
        // and goes on.
        wait_for([&] {
            std::lock_guard lock(world->mutex);
            return world->registrations > 0 || FAILED(world->register_callback);
        });
        // The condition can turn true while the watch thread is still inside its registration, so
        // it gets a moment to settle before its objects are counted.
        std::this_thread::sleep_for(5ms);
        baseline = live_objects.load();
        return *backend;
    }
    // Live objects that belong to the backend itself. Tests compare against it to see that a
    // stream has released its own share while the backend lives on.
    int baseline = 0;
    void add(Device d, bool is_default = false) {
        std::lock_guard lock(world->mutex);
        // Done before the move on the next line, which empties the id.
        if (is_default) world->defaults[d.flow] = d.id;
        world->devices.push_back(std::move(d));
    }
    std::shared_ptr<World> world;
    std::unique_ptr<AudioBackend> backend;
};

// ---- listing ----

TEST_F(Wasapi, ListsCaptureThenRenderWithNamesDefaultsAndChannels) {
    Device mic = capture_device(L"{in.1}", L"Micr\u00f3fono");
    mic.mix = Format::plain(WAVE_FORMAT_PCM, 1, 16000, 16);
    add(mic);
    // A lone surrogate has no UTF-8 form, so the name is expected to come back with U+FFFD, the
    // bytes ef bf bd, in its place.
    Device headset = capture_device(L"{in.2}", std::wstring(L"Headset ") + wchar_t(0xD800));  // unpaired surrogate
    headset.mix = Format::float_stereo_48k();
    add(headset, true);
    Device broken = capture_device(L"{in.3}", L"");
    broken.activate = E_ACCESSDENIED;  // listed, with one channel
    add(broken);
    Device surround = render_device(L"{out.1}", L"Speakers");
    // The channel count is taken from the mix format, so this endpoint must list six outputs
    // although its containers are 32 bits wide with 24 valid.
    surround.mix = Format::extensible(kSubtypePcm, 6, 48000, 32, 24);
    add(surround, true);
    Device odd = render_device(L"{out.2}", L"HDMI");
    odd.mix = Format::plain(WAVE_FORMAT_PCM, 2, 48000, 24);  // 24-bit containers: not read, one channel
    add(odd);

    auto listed = make().enumerate();
    ASSERT_TRUE(std::holds_alternative<std::vector<DeviceInfo>>(listed)) << std::get<std::string>(listed);
    const auto& l = std::get<std::vector<DeviceInfo>>(listed);
    struct Want {
        const char* id;
        const char* name;
        std::uint32_t in, out;
        bool def_in, def_out;
    };
    // The first name is split into two literals because a hex escape takes in all hex digits that
    // follow, and would swallow the f of fono.
    const Want want[] = {
        {"{in.1}", "Micr\xc3\xb3" "fono", 1, 0, false, false},
        {"{in.2}", "Headset \xef\xbf\xbd", 2, 0, true, false},
        {"{in.3}", "", 1, 0, false, false},
        {"{out.1}", "Speakers", 0, 6, false, true},
        {"{out.2}", "HDMI", 0, 1, false, false},
    };
    // Fatal, because the loop below indexes both lists by the same number.
    ASSERT_EQ(l.size(), std::size(want));
    for (std::size_t i = 0; i < l.size(); ++i) {
        SCOPED_TRACE(want[i].id);
        EXPECT_EQ(l[i].endpoint_id, want[i].id);
        EXPECT_EQ(l[i].name, want[i].name);
        EXPECT_EQ(l[i].input_channels, want[i].in);
        EXPECT_EQ(l[i].output_channels, want[i].out);
        EXPECT_EQ(l[i].default_input, want[i].def_in);
        EXPECT_EQ(l[i].default_output, want[i].def_out);
    }
    // One lookup under another role, even one that found nothing, would show here.
    std::lock_guard lock(world->mutex);
    for (ERole r : world->default_roles) EXPECT_EQ(r, eCommunications);
}

// E_NOTFOUND for a default, and an empty capture side, are ordinary answers: the listing still
// succeeds and simply marks no default. The next test shows that other errors from the same call
// do fail it.
TEST_F(Wasapi, ListingWithoutDefaultsOrCaptureDevices) {
    add(render_device(L"{out.1}"));
    {
        std::lock_guard lock(world->mutex);
        world->console_defaults[eRender] = L"{out.1}";  // a default for another role only
    }
    auto listed = make().enumerate();
    ASSERT_TRUE(std::holds_alternative<std::vector<DeviceInfo>>(listed)) << std::get<std::string>(listed);
    const auto& l = std::get<std::vector<DeviceInfo>>(listed);
    ASSERT_EQ(l.size(), 1u);
    // Two channels from the float stereo mix format that Device starts with.
    EXPECT_EQ(l[0].output_channels, 2u);
    EXPECT_FALSE(l[0].default_output);
}

TEST_F(Wasapi, ListingFailuresCarryTheFailingCall) {
    struct Case {
        const char* what;
        // A pointer to member lets one loop set and clear a different result code for each row.
        HRESULT World::*field;
        HRESULT hr;
        const char* text;
    };
    const Case cases[] = {
        {"enumerator", &World::create, E_FAIL, "CoCreateInstance (MMDeviceEnumerator) returned 0x80004005"},
        {"default", &World::default_endpoint, E_OUTOFMEMORY,
         "IMMDeviceEnumerator::GetDefaultAudioEndpoint returned 0x8007000e (E_OUTOFMEMORY)"},
        {"endpoints", &World::enum_endpoints, AUDCLNT_E_SERVICE_NOT_RUNNING,
         "IMMDeviceEnumerator::EnumAudioEndpoints returned 0x88890010 (AUDCLNT_E_SERVICE_NOT_RUNNING)"},
        {"count", &World::get_count, E_INVALIDARG, "IMMDeviceCollection::GetCount returned 0x80070057 (E_INVALIDARG)"},
        {"id", &World::get_id, E_OUTOFMEMORY, "IMMDevice::GetId returned 0x8007000e (E_OUTOFMEMORY)"},
    };
    add(capture_device(L"{in.1}"), true);
    add(render_device(L"{out.1}"), true);
    // Made before a failure is scripted, so the watch registers normally and the rows hit only the
    // listing. The first row then also needs enumerate to create an enumerator of its own.
    AudioBackend& b = make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The lock ends with this block, since enumerate calls fakes that take the same mutex
            // and would otherwise deadlock.
            std::lock_guard lock(world->mutex);
            (*world).*c.field = c.hr;
        }
        auto listed = b.enumerate();
        ASSERT_TRUE(std::holds_alternative<std::string>(listed));
        EXPECT_EQ(std::get<std::string>(listed), c.text);
        // Setting the code back keeps each row to a single failure.
        std::lock_guard lock(world->mutex);
        (*world).*c.field = S_OK;
    }
}

// ---- opening ----

TEST_F(Wasapi, OpenChoosesTheFormatAndReportsTheDevicePeriod) {
    struct Case {
        const char* what;
        bool accepts_16bit_mono;
        std::optional<Format> closest;
        Format mix;
        std::uint32_t frames, rate;
        // The expected period lasts as long as the one asked for, counted at the rate the stream
        // really runs at.
        std::uint32_t want_frames, want_rate;
        WORD want_channels;
    };
    // The period keeps its length when the rate changes: 320 frames at 16000 Hz are 20 ms, which
    // is 960 frames at 48000 Hz. In the last row 960 frames at 48000 Hz are again 20 ms, or 882
    // frames at 44100 Hz. That row also shows a closest match being preferred over the mix format.
    const Case cases[] = {
        {"asked format taken", true, std::nullopt, Format::float_stereo_48k(), 320, 16000, 320, 16000, 1},
        {"mix format", false, std::nullopt, Format::float_stereo_48k(), 320, 16000, 960, 48000, 2},
        {"mix format at its rate", false, std::nullopt, Format::float_stereo_48k(), 960, 48000, 960, 48000, 2},
        {"closest match", false, Format::plain(WAVE_FORMAT_PCM, 2, 44100, 16), Format::float_stereo_48k(), 960, 48000,
         882, 44100, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        Device d = capture_device(L"{in.1}");
        d.accepts_16bit_mono = c.accepts_16bit_mono;
        d.closest = c.closest;
        d.mix = c.mix;
        add(d, true);
        auto stream = take(make().open_capture(std::nullopt, c.frames, c.rate));
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream->period_and_rate().frames, c.want_frames);
        EXPECT_EQ(stream->period_and_rate().rate_hz, c.want_rate);
        EXPECT_EQ(stream->endpoint_id(), "{in.1}");
        // The scripted latency of 100000 is in units of 100 ns, so it comes to 10 ms.
        EXPECT_EQ(stream->latency(), Duration::from_millis(10));
        // Each case has a fresh World, so its only stream is number 0.
        auto s = world->stream(0);
        ASSERT_TRUE(s);
        std::lock_guard lock(s->mutex);
        EXPECT_TRUE(s->initialized);
        EXPECT_EQ(s->share_mode, AUDCLNT_SHAREMODE_SHARED);
        EXPECT_EQ(s->stream_flags, DWORD{AUDCLNT_STREAMFLAGS_EVENTCALLBACK});
        EXPECT_EQ(s->initialized_format.header().nChannels, c.want_channels);
        // Checks the format that reached Initialize, not just the rate the stream reports.
        EXPECT_EQ(s->initialized_format.header().nSamplesPerSec, c.want_rate);
        EXPECT_NE(s->event, nullptr);
        // Opening also starts the stream; there is no separate start call to make.
        EXPECT_EQ(s->starts, 1);
    }
}

TEST_F(Wasapi, EchoSettingBecomesStreamProperties) {
    struct Case {
        const char* what;
        bool echo;
        bool client2;
        HRESULT set;
        bool want_set;
        // With echo cancellation off the stream asks for raw mode, which bypasses the system's
        // processing; with it on, the options stay at none so that processing can apply.
        AUDCLNT_STREAMOPTIONS want_options;
        bool want_system_echo;
    };
    // The last two rows ask for echo cancellation and cannot have it. The open must still succeed,
    // and the stream must report that the system is not doing it.
    const Case cases[] = {
        {"echo on", true, true, S_OK, true, AUDCLNT_STREAMOPTIONS_NONE, true},
        {"echo off", false, true, S_OK, true, AUDCLNT_STREAMOPTIONS_RAW, false},
        {"no IAudioClient2", true, false, S_OK, false, AUDCLNT_STREAMOPTIONS_NONE, false},
        {"properties refused", true, true, E_INVALIDARG, false, AUDCLNT_STREAMOPTIONS_NONE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        Device d = capture_device(L"{in.1}");
        d.has_client2 = c.client2;
        d.set_properties = c.set;
        add(d, true);
        AudioBackend& b = make();
        // Client properties have to be set before Initialize, so the choice must be known before
        // the stream is opened.
        b.set_system_echo_cancellation(c.echo);
        auto stream = take(b.open_capture(std::nullopt, 960, 48000));
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream->system_echo_cancellation(), c.want_system_echo);
        auto s = world->stream(0);
        std::lock_guard lock(s->mutex);
        EXPECT_EQ(s->properties_set, c.want_set);
        // Where no properties arrived, the expected options in the table mean nothing and are not
        // compared.
        if (c.want_set) {
            // Four fields of 4 bytes each: the size itself, the offload flag, the category and the
            // options.
            EXPECT_EQ(s->properties.cbSize, 16u);
            EXPECT_FALSE(s->properties.bIsOffload);
            EXPECT_EQ(s->properties.eCategory, AudioCategory_Communications);
            EXPECT_EQ(s->properties.Options, c.want_options);
        }
    }
}

TEST_F(Wasapi, OpenFailuresAnswerNoEndpointOrTheirText) {
    struct Case {
        const char* what;
        std::optional<std::string> endpoint;
        // A plain function pointer is enough because the lambdas capture nothing. It gets the
        // Device before that is copied into the World, so its changes take effect.
        void (*script)(Device&, World&);
        std::uint32_t rate;
        const char* text;  // null: no endpoint
    };
    // Most rows break one step of the open, from creating the enumerator through activation,
    // format, Initialize and GetService to Start. The later the step, the more objects the backend
    // already holds and must release. A missing default and an unknown id answer no endpoint,
    // while other failures carry text that names the call. With 65 channels the refusal names the
    // sample type, although 16-bit samples themselves are read.
    const Case cases[] = {
        {"no default device", std::nullopt, [](Device&, World& w) { w.defaults.clear(); }, 48000, nullptr},
        {"unknown endpoint", std::string("{gone}"), [](Device&, World&) {}, 48000, nullptr},
        {"enumerator", std::nullopt, [](Device&, World& w) { w.create = REGDB_E_CLASSNOTREG; },
         48000, "CoCreateInstance (MMDeviceEnumerator) returned 0x80040154"},
        {"default fails", std::nullopt, [](Device&, World& w) { w.default_endpoint = E_OUTOFMEMORY; }, 48000,
         "IMMDeviceEnumerator::GetDefaultAudioEndpoint returned 0x8007000e (E_OUTOFMEMORY)"},
        {"activate", std::nullopt, [](Device& d, World&) { d.activate = E_ACCESSDENIED; }, 48000,
         "IMMDevice::Activate (IAudioClient) returned 0x80070005"},
        {"mix format", std::nullopt, [](Device& d, World&) { d.mix_format = E_OUTOFMEMORY; }, 48000,
         "IAudioClient::GetMixFormat returned 0x8007000e (E_OUTOFMEMORY)"},
        {"24-bit", std::nullopt, [](Device& d, World&) { d.mix = Format::plain(WAVE_FORMAT_PCM, 2, 48000, 24); }, 48000,
         "the endpoint runs 24-bit integer samples, which this backend does not read"},
        {"64-bit float", std::nullopt,
         [](Device& d, World&) { d.mix = Format::extensible(kSubtypeFloat, 2, 48000, 64, 64); }, 48000,
         "the endpoint runs 64-bit floating point samples, which this backend does not read"},
        {"65 channels", std::nullopt,
         [](Device& d, World&) { d.mix = Format::extensible(kSubtypePcm, 65, 48000, 16, 16); }, 48000,
         "the endpoint runs 16-bit integer samples, which this backend does not read"},
        {"initialize", std::nullopt, [](Device& d, World&) { d.initialize = AUDCLNT_E_DEVICE_IN_USE; }, 48000,
         "IAudioClient::Initialize returned 0x8889000a (AUDCLNT_E_DEVICE_IN_USE)"},
        {"service", std::nullopt, [](Device& d, World&) { d.get_service = E_NOINTERFACE; }, 48000,
         "IAudioClient::GetService (IAudioCaptureClient) returned 0x80004002 (E_NOINTERFACE)"},
        {"start", std::nullopt, [](Device& d, World&) { d.start = AUDCLNT_E_DEVICE_INVALIDATED; }, 48000,
         "IAudioClient::Start returned 0x88890004 (AUDCLNT_E_DEVICE_INVALIDATED)"},
        {"open check", std::nullopt, [](Device&, World&) {}, 4000, "4000 Hz in frames of 960 is not a format a stream takes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        Device d = capture_device(L"{in.1}");
        c.script(d, *world);
        {
            std::lock_guard lock(world->mutex);
            // A fresh World has no defaults, so the row's label decides whether the microphone
            // becomes one. The unknown endpoint row does get a default, which shows that a wrong
            // id is not quietly replaced by it.
            if (world->defaults.empty() && std::string(c.what) != "no default device") world->defaults[eCapture] = d.id;
            world->devices.push_back(d);
        }
        auto r = make().open_capture(c.endpoint, 960, c.rate);
        // Checked while the backend is alive, so only the watch's own objects may remain.
        EXPECT_EQ(live_objects.load(), baseline) << "left behind by a failed open";
        if (c.text == nullptr) {
            EXPECT_TRUE(std::holds_alternative<NoEndpoint>(r)) << describe(r);
        } else {
            ASSERT_TRUE(std::holds_alternative<OpenRefused>(r)) << describe(r);
            EXPECT_EQ(std::get<OpenRefused>(r).text, c.text);
        }
        // Ends the backend inside the row, so that a leak is reported under this row's label.
        backend.reset();
        EXPECT_EQ(live_objects.load(), 0) << "left behind by a failed open";
    }
}

// ---- buffer passes ----

std::vector<std::uint8_t> frames_of(const std::vector<std::vector<double>>& frames, const Format& f) {
    const WAVEFORMATEX& h = f.header();
    // The tag is tested before the cast, because only an extensible format has bytes enough for
    // the SubFormat field to be read.
    const bool floating = h.wFormatTag == WAVE_FORMAT_IEEE_FLOAT ||
                          (h.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
                           IsEqualGUID(reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(h).SubFormat, kSubtypeFloat));
    std::vector<std::uint8_t> out;
    for (const auto& frame : frames) {
        for (double v : frame) {
            // Room for the widest sample made here. Only wBitsPerSample / 8 bytes of it are
            // appended, so a 16-bit sample adds the two bytes that were written.
            std::uint8_t b[4];
            if (floating) {
                const float x = static_cast<float>(v);
                std::memcpy(b, &x, 4);
            } else if (h.wBitsPerSample == 32) {
                const auto x = static_cast<std::int32_t>(v);
                std::memcpy(b, &x, 4);
            } else {
                const auto x = static_cast<std::int16_t>(v);
                std::memcpy(b, &x, 2);
            }
            out.insert(out.end(), b, b + h.wBitsPerSample / 8);
        }
    }
    return out;
}

TEST_F(Wasapi, CapturePassesConvertEveryFormatToMono) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        Format format;
        std::vector<std::vector<double>> frames;
        std::vector<std::int16_t> want;
    };
    // The channels are averaged: 0.5 and -0.25 give 0.125, times 32768 is 4096. Each channel is
    // limited first, so 2.0 and 0.0 give 32767 / 2 = 16383 and not full scale. NaN becomes
    // silence. Halves drop towards zero: 201 / 2 is 100 and -3 / 2 is -1. From 32-bit samples the
    // upper 16 bits count, so 65536 * 1234 gives 1234 and 65535 gives 0.
    const Case cases[] = {
        {"float stereo", Format::float_stereo_48k(), {{1.0, 1.0}, {-1.0, -1.0}, {nan, nan}, {0.5, -0.25}, {2.0, 0.0}},
         {32767, -32768, 0, 4096, 16383}},
        {"16-bit stereo", Format::plain(WAVE_FORMAT_PCM, 2, 48000, 16), {{100, 101}, {-3, 0}, {-32768, -32768}},
         {100, -1, -32768}},
        {"32-bit mono", Format::extensible(kSubtypePcm, 1, 48000, 32, 24), {{65536.0 * 1234}, {-2147483648.0}, {65535}},
         {1234, -32768, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        Device d = capture_device(L"{in.1}");
        d.mix = c.format;
        add(d, true);
        auto stream = take(make().open_capture(std::nullopt, 960, 48000));
        ASSERT_TRUE(stream);
        auto s = world->stream(0);
        {
            // Both packets go in under one lock, so the stream's thread cannot find the first
            // without the second.
            std::lock_guard lock(s->mutex);
            s->packets.push_back(frames_of(c.frames, c.format));
            s->packets.push_back(frames_of(c.frames, c.format));  // two packets in one pass
        }
        // Called after the block has released the mutex, which signal takes itself.
        s->signal();
        // Sized for both packets, so the read can be satisfied only once the two have gone
        // through.
        std::vector<std::int16_t> got(c.want.size() * 2);
        ASSERT_TRUE(wait_for([&] { return stream->read(got); })) << "nothing reached the ring";
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.want[i % c.want.size()]) << i;
        std::lock_guard lock(s->mutex);
        // Each packet must be given back by its own release with its full frame count; the float
        // case expects 5 and 5.
        EXPECT_EQ(s->released_frames, (std::vector<UINT32>{UINT32(c.frames.size()), UINT32(c.frames.size())}));
    }
}

TEST_F(Wasapi, RenderPassesFillTheFreeSpaceInTheDeviceFormat) {
    struct Case {
        const char* what;
        Format format;
        std::vector<std::uint8_t> want;  // the first three frames
    };
    auto f32 = [](std::initializer_list<float> v) {
        std::vector<std::uint8_t> out;
        for (float x : v) {
            std::uint8_t b[4];
            std::memcpy(b, &x, 4);
            out.insert(out.end(), b, b + 4);
        }
        return out;
    };
    auto i32 = [](std::initializer_list<std::int32_t> v) {
        std::vector<std::uint8_t> out;
        for (std::int32_t x : v) {
            std::uint8_t b[4];
            std::memcpy(b, &x, 4);
            out.insert(out.end(), b, b + 4);
        }
        return out;
    };
    // The samples are -32768, 1 and 32767. As float they are divided by 32768, and mono is written
    // to both channels. In 32 bits they move up by 16, so 1 becomes 65536. In 16 bits they are
    // unchanged, low byte first: 00 80 is -32768.
    const Case cases[] = {
        {"float stereo", Format::float_stereo_48k(),
         f32({-1.0f, -1.0f, 1.0f / 32768, 1.0f / 32768, 32767.0f / 32768, 32767.0f / 32768})},
        {"32-bit mono", Format::extensible(kSubtypePcm, 1, 48000, 32, 32), i32({INT32_MIN, 1 << 16, 32767 << 16})},
        {"16-bit mono", Format::plain(WAVE_FORMAT_PCM, 1, 48000, 16), {0x00, 0x80, 0x01, 0x00, 0xff, 0x7f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        Device d = render_device(L"{out.1}");
        d.mix = c.format;
        // With 100 frames of padding set below, the next pass has 480 - 100 = 380 frames to fill.
        d.buffer_frames = 480;
        add(d, true);
        auto stream = take(make().open_render(std::nullopt, 960, 48000));
        ASSERT_TRUE(stream);
        auto s = world->stream(0);
        {
            // Started with the whole buffer filled from an empty ring: silence.
            std::lock_guard lock(s->mutex);
            ASSERT_EQ(s->releases.size(), 1u);
            EXPECT_EQ(s->releases[0].frames, 480u);
            EXPECT_EQ(s->releases[0].flags, DWORD{AUDCLNT_BUFFERFLAGS_SILENT});
            // Changed only after the opening fill was recorded, and before the signal that makes
            // the stream look at it.
            s->padding = 100;
        }
        const std::int16_t samples[] = {-32768, 1, 32767};
        ASSERT_TRUE(stream->write(samples));
        // No event has fired since the write, so the samples must still be waiting in the ring.
        EXPECT_EQ(stream->queued(), 3u);
        s->signal();
        ASSERT_TRUE(wait_for([&] {
            std::lock_guard lock(s->mutex);
            return s->releases.size() >= 2;
        }));
        std::lock_guard lock(s->mutex);
        const auto& r = s->releases[1];
        EXPECT_EQ(r.frames, 380u);
        // Three real samples are enough to make the buffer count as sound, although the other 377
        // frames are silence.
        EXPECT_EQ(r.flags, 0u);
        const std::size_t frame = c.format.header().nBlockAlign;
        ASSERT_EQ(r.bytes.size(), 380 * frame);
        EXPECT_EQ(std::vector<std::uint8_t>(r.bytes.begin(), r.bytes.begin() + 3 * frame), c.want);
        // FakeRender fills each buffer with 0xA5, so a byte the backend did not write cannot pass
        // for silence.
        for (std::size_t i = 3 * frame; i < r.bytes.size(); ++i) {
            ASSERT_EQ(r.bytes[i], 0) << "frame " << i / frame << " not silenced";
        }
        EXPECT_EQ(stream->queued(), 0u);
    }
}

TEST_F(Wasapi, RenderPassWithEmptyRingIsSilentAndNoFreeSpaceTakesNothing) {
    Device d = render_device(L"{out.1}");
    add(d, true);
    auto stream = take(make().open_render(std::nullopt, 960, 48000));
    ASSERT_TRUE(stream);
    auto s = world->stream(0);
    s->signal();
    // The first release is the fill made while opening; the second comes from this signal.
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock(s->mutex);
        return s->releases.size() >= 2;
    }));
    {
        std::lock_guard lock(s->mutex);
        EXPECT_EQ(s->releases[1].flags, DWORD{AUDCLNT_BUFFERFLAGS_SILENT});
        s->padding = d.buffer_frames;  // full: nothing to fill
    }
    const std::int16_t samples[8] = {};
    ASSERT_TRUE(stream->write(samples));
    // Read before the signal, so a higher count proves that the thread woke and asked for the
    // padding again.
    const int before = [&] {
        std::lock_guard lock(s->mutex);
        return s->passes;
    }();
    s->signal();
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock(s->mutex);
        return s->passes > before;
    }));
    // The count rises at the start of a pass; the pause leaves time for a release that should not
    // come to show itself.
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(s->mutex);
    EXPECT_EQ(s->releases.size(), 2u);
    // With the device buffer full, the samples have to stay in the ring for a later pass.
    EXPECT_EQ(stream->queued(), 8u);
}

// ---- device loss and closing ----

TEST_F(Wasapi, InvalidatedDeviceIsReportedLostAndTheThreadEnds) {
    for (bool capture : {true, false}) {
        SCOPED_TRACE(capture ? "capture" : "render");
        fresh();
        add(capture_device(L"{in.1}"), true);
        add(render_device(L"{out.1}"), true);
        AudioBackend& b = make();
        // The base type holds either direction, as the loss is checked in the same way for both.
        std::unique_ptr<StreamBase> stream;
        if (capture) {
            stream = take(b.open_capture(std::nullopt, 960, 48000));
        } else {
            stream = take(b.open_render(std::nullopt, 960, 48000));
        }
        ASSERT_TRUE(stream);
        auto s = world->stream(0);
        // An ordinary pass first, to show that the stream does not report a loss while the device
        // is well.
        s->signal();
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(stream->device_lost());
        {
            std::lock_guard lock(s->mutex);
            s->invalidated = true;
        }
        // The thread learns of the loss only from the error a call returns, so it is woken to make
        // one.
        s->signal();
        ASSERT_TRUE(wait_for([&] { return stream->device_lost(); }));
        // The thread left its loop by itself: stopped once, everything released
        // while the stream object still exists.
        ASSERT_TRUE(wait_for([&] { return live_objects.load() == baseline; }));
        {
            std::lock_guard lock(s->mutex);
            EXPECT_EQ(s->stops, 1);
        }
        EXPECT_TRUE(stream->device_lost());  // latched
        // The stream goes before fresh ends the backend on the next turn of the loop.
        stream.reset();
    }
}

// Closing has to end both streams within the second allowed although no device event is signalled
// here, so it cannot count on one arriving.
TEST_F(Wasapi, DroppingAStreamStopsItAndReleasesEverything) {
    add(capture_device(L"{in.1}"), true);
    add(render_device(L"{out.1}"), true);
    AudioBackend& b = make();
    auto duplex = b.open_duplex(std::nullopt, std::nullopt, 960, 48000);
    auto capture = take(std::move(duplex.capture));
    auto render = take(std::move(duplex.render));
    ASSERT_TRUE(capture && render);
    ASSERT_EQ(world->stream_count(), 2u);
    // Render is opened first.
    EXPECT_EQ(world->stream(0)->device, "{out.1}");
    EXPECT_EQ(world->stream(1)->device, "{in.1}");
    EXPECT_GT(live_objects.load(), baseline);
    const auto started = std::chrono::steady_clock::now();
    capture.reset();
    render.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    // Compared at once, without waiting: by the time the stream's destructor returns, its COM
    // objects must be gone.
    EXPECT_EQ(live_objects.load(), baseline);
    for (std::size_t i = 0; i < 2; ++i) {
        auto s = world->stream(i);
        std::lock_guard lock(s->mutex);
        EXPECT_EQ(s->starts, 1);
        EXPECT_EQ(s->stops, 1);
    }
}

// The two directions give separate results, so a missing microphone must not cost the caller the
// speaker.
TEST_F(Wasapi, DuplexHalvesFailApart) {
    add(render_device(L"{out.1}"), true);  // no microphone on this machine
    auto duplex = make().open_duplex(std::nullopt, std::nullopt, 960, 48000);
    EXPECT_TRUE(std::holds_alternative<NoEndpoint>(duplex.capture)) << describe(duplex.capture);
    auto render = take(std::move(duplex.render));
    ASSERT_TRUE(render);
    EXPECT_EQ(render->endpoint_id(), "{out.1}");
}

// ---- device watch ----

TEST_F(Wasapi, WatchTurnsEndpointCallbacksIntoNotifications) {
    AudioBackend& b = make();
    // Asserted here because make goes on even when its own wait runs out, and the steps below need
    // the client.
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock(world->mutex);
        return world->client != nullptr;
    })) << "the watch never registered";
    IMMNotificationClient* client;
    {
        std::lock_guard lock(world->mutex);
        client = world->client;
        // A reference of the test's own, taken under the lock, keeps the client usable after the
        // backend has unregistered and dropped it.
        client->AddRef();
    }
    void* out = nullptr;
    EXPECT_EQ(client->QueryInterface(__uuidof(IMMNotificationClient), &out), S_OK);
    ASSERT_EQ(out, client);
    // Gives back the reference the successful query added, so the final count at the end of the
    // test comes out right.
    client->Release();
    EXPECT_EQ(client->QueryInterface(__uuidof(IAudioClient), &out), E_NOINTERFACE);
    // A refused query has to clear the pointer, which still held the client from the query before.
    EXPECT_EQ(out, nullptr);

    // Empties the queue on each poll until at least want numbers have come or 1.5 seconds are
    // over. It returns all it collected, so surplus notifications make the comparison fail too.
    const auto drain = [&](std::size_t want) {
        std::vector<int> got;
        wait_for(
            [&] {
                for (std::uint8_t n; (n = b.next_notification()) != kNoNotification;) got.push_back(n);
                return got.size() >= want;
            },
            1500ms);
        return got;
    };
    EXPECT_EQ(client->OnDeviceAdded(L"{x}"), S_OK);
    client->OnDeviceAdded(L"{y}");
    client->OnDeviceRemoved(L"{x}");
    // Four callbacks give two notifications: the two additions and the removal merge into a single
    // 2 for the device list, and the new default microphone gives 0.
    client->OnDefaultDeviceChanged(eCapture, eCommunications, L"{y}");
    EXPECT_EQ(drain(2), (std::vector<int>{2, 0}));
    client->OnDefaultDeviceChanged(eRender, eConsole, L"{y}");
    client->OnDefaultDeviceChanged(eRender, eMultimedia, L"{y}");
    client->OnPropertyValueChanged(L"{y}", PKEY_Device_FriendlyName);
    // Nothing should come, so this drain runs for its full 1.5 seconds before the empty list is
    // accepted.
    EXPECT_EQ(drain(1), std::vector<int>{}) << "only the communications role counts";
    client->OnDeviceStateChanged(L"{y}", DEVICE_STATE_UNPLUGGED);
    client->OnDefaultDeviceChanged(eRender, eCommunications, L"{y}");
    // A change of state counts as a change of the device list, 2, and a new default speaker gives
    // 1.
    EXPECT_EQ(drain(2), (std::vector<int>{2, 1}));

    // Ending the backend must unregister the client, which makes the fake drop the reference it
    // took at registration.
    backend.reset();
    {
        std::lock_guard lock(world->mutex);
        EXPECT_EQ(world->registrations, 1);
        EXPECT_EQ(world->unregistrations, 1);
        EXPECT_EQ(world->client, nullptr);
    }
    // After the watch let go, a late callback from the platform changes nothing
    // and the last reference frees the client.
    EXPECT_EQ(client->OnDeviceAdded(L"{z}"), S_OK);
    // Zero proves that neither the backend nor the fake enumerator still holds the client; the
    // fixture's count then shows that the enumerator is gone too.
    EXPECT_EQ(client->Release(), 0u);
}

TEST_F(Wasapi, RefusedRegistrationLeavesABackendThatStillLists) {
    {
        std::lock_guard lock(world->mutex);
        // Set before make, since the watch registers as soon as the backend exists.
        world->register_callback = E_ACCESSDENIED;
    }
    add(render_device(L"{out.1}"), true);
    AudioBackend& b = make();
    // Gives the watch time to deal with the refusal, so the listing runs on a backend that has
    // settled without it.
    std::this_thread::sleep_for(100ms);
    auto listed = b.enumerate();
    ASSERT_TRUE(std::holds_alternative<std::vector<DeviceInfo>>(listed));
    EXPECT_EQ(std::get<std::vector<DeviceInfo>>(listed).size(), 1u);
    EXPECT_EQ(b.next_notification(), kNoNotification);
    std::lock_guard lock(world->mutex);
    EXPECT_EQ(world->registrations, 0);
}

// ---- wine's own endpoints ----

TEST(WasapiOnThisSystem, ListsPlaysAndCapturesOnTheRealDefaultEndpoints) {
    // This test does not use the fixture; with no factory set, the backend creates the platform's
    // own enumerator.
    set_enumerator_factory(nullptr);
    auto b = make_backend();
    auto listed = b->enumerate();
    // A machine without audio is no failure of the backend, so the test is skipped and the reason
    // shown.
    if (auto* text = std::get_if<std::string>(&listed)) GTEST_SKIP() << "no audio system here: " << *text;
    const auto& l = std::get<std::vector<DeviceInfo>>(listed);
    bool render = false, capture = false;
    for (const DeviceInfo& d : l) {
        EXPECT_FALSE(d.endpoint_id.empty());
        render = render || d.output_channels > 0;
        capture = capture || d.input_channels > 0;
    }
    if (!render) GTEST_SKIP() << "the system lists no render endpoint (" << l.size() << " endpoints)";
    auto r = b->open_render(std::nullopt, 960, 48000);
    // An endpoint can be listed without being the default for communications, so this is checked
    // apart from the listing.
    if (std::holds_alternative<NoEndpoint>(r)) GTEST_SKIP() << "no default communications render endpoint";
    auto speaker = take(std::move(r));
    ASSERT_TRUE(speaker);
    EXPECT_GT(speaker->period_and_rate().rate_hz, 0u);
    // One period at the rate the device really runs at, which need not be the 960 frames asked
    // for.
    std::vector<std::int16_t> tone(speaker->period_and_rate().frames);
    // A quiet sine, 8000 out of 32767. A step of 0.0576 radians a sample is about 440 Hz at 48000
    // Hz, and proportionally lower or higher at other rates.
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>(8000 * std::sin(i * 0.0576));
    ASSERT_TRUE(speaker->write(tone));
    // Fewer samples queued than written means that at least one pass took some for the device.
    EXPECT_TRUE(wait_for([&] { return speaker->queued() < tone.size(); }, 2000ms)) << "the device never took a buffer";
    // A plain return and not a skip, because the render half has already been checked.
    if (!capture) return;
    auto microphone = take(b->open_capture(std::nullopt, 960, 48000));
    ASSERT_TRUE(microphone);
    std::vector<std::int16_t> got(microphone->period_and_rate().frames);
    // Only the arrival of a full period is checked; what a real microphone hears cannot be known.
    EXPECT_TRUE(wait_for([&] { return microphone->read(got); }, 2000ms)) << "no captured period arrived";
}

}  // namespace
}  // namespace brenvo::audio::wasapi
