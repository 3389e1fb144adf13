// WASAPI in shared, event-driven mode: one device thread per stream owning its
// COM objects, the endpoint-notification client behind the device watch, and
// the listing of endpoints. Formats, conversions and texts live in format.cpp.
#include "audio/wasapi/com_backend.h"

#include <windows.h>

#include <audioclient.h>
#include <avrt.h>
// The property keys are defined here, once, rather than taken from a library.
#include <initguid.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "audio/thread.h"
#include "audio/wasapi/format.h"

namespace brenvo::audio::wasapi {

namespace {

// ---- small COM helpers ----

template <typename T>
class Com {
public:
    Com() = default;
    // A holder stands for one COM reference. Copies are deleted because two holders of the same
    // pointer would release it twice.
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() { reset(); }
    void reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }
    // Drops the held reference before giving out the address, so a COM call that overwrites the
    // pointer can't leak the previous object. A pointer taken from get() earlier may be dead
    // afterwards.
    T** out() {
        reset();
        return &p_;
    }
    void** out_void() { return reinterpret_cast<void**>(out()); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

WasapiError com_error(HRESULT hr, const char* context) { return WasapiError{WasapiError::Com{static_cast<std::int32_t>(hr), context}}; }
WasapiError no_endpoint() { return WasapiError{WasapiError::NoEndpoint{}}; }

// Undoes a CoInitializeEx that counted. Declare it before the Com holders of the same scope:
// locals are destroyed in reverse order, so the interfaces are released while COM is still
// initialized on the thread.
struct ComScope {
    bool balance = false;
    ~ComScope() {
        if (balance) CoUninitialize();
    }
};

Result<void, WasapiError> com_init(ComScope& scope) {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // The thread already lives in the other kind of apartment. COM is usable there, but this call
    // added no reference, so balance stays false; a CoUninitialize would take away somebody else's
    // initialization.
    if (hr == RPC_E_CHANGED_MODE) return {};
    if (FAILED(hr)) return fail(com_error(hr, "CoInitializeEx"));
    // S_FALSE, which means COM was already initialized in this mode, also arrives here and needs
    // its own CoUninitialize.
    scope.balance = true;
    return {};
}

std::mutex factory_mutex;
// The reference it returns may be used only with factory_mutex held, as make_enumerator and
// set_enumerator_factory do.
EnumeratorFactory& factory() {
    static EnumeratorFactory f;
    return f;
}

Result<void, WasapiError> make_enumerator(Com<IMMDeviceEnumerator>& out) {
    EnumeratorFactory f;
    {
        // Copied under the lock and called after it is released, so a slow factory, or one that
        // installs another factory, does not hold up or deadlock on factory_mutex.
        std::lock_guard lock(factory_mutex);
        f = factory();
    }
    HRESULT hr;
    if (f) {
        hr = f(out.out());
    } else {
        hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                              out.out_void());
    }
    if (FAILED(hr)) return fail(com_error(hr, "CoCreateInstance (MMDeviceEnumerator)"));
    // A call can report success and still leave the pointer null. Making that an error here lets
    // callers use the enumerator without a check of their own.
    if (!out) return fail(com_error(E_POINTER, "CoCreateInstance (MMDeviceEnumerator)"));
    return {};
}

std::string wide_text(const wchar_t* w) { return utf16_to_utf8(reinterpret_cast<const char16_t*>(w)); }

// Asks for the length first, then converts into a string of that size. Lengths are passed
// explicitly, so no terminator is counted. Empty text returns early because MultiByteToWideChar
// treats a zero length as an error.
std::wstring to_wide(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    return w;
}

// With an id, flow plays no part in the lookup; without one, it selects the default communications
// endpoint of that direction. On success out is not null.
Result<void, WasapiError> find_device(IMMDeviceEnumerator* e, EDataFlow flow, const std::optional<std::string>& id,
                                      Com<IMMDevice>& out) {
    HRESULT hr;
    const char* context;
    if (id) {
        const std::wstring w = to_wide(*id);
        hr = e->GetDevice(w.c_str(), out.out());
        context = "IMMDeviceEnumerator::GetDevice";
    } else {
        hr = e->GetDefaultAudioEndpoint(flow, eCommunications, out.out());
        context = "IMMDeviceEnumerator::GetDefaultAudioEndpoint";
    }
    // This result is kept apart from other failures, because open_stream reports a missing
    // endpoint as NoEndpoint and other errors as a refusal with text.
    if (hr == static_cast<HRESULT>(0x80070490L)) return fail(no_endpoint());
    if (FAILED(hr)) return fail(com_error(hr, context));
    if (!out) return fail(no_endpoint());
    return {};
}

// Answers an empty string when the id can't be read, so a stream can still open without a known
// id. The text is copied before COM's buffer is freed.
std::string device_id(IMMDevice* d) {
    LPWSTR id = nullptr;
    if (FAILED(d->GetId(&id)) || id == nullptr) return std::string();
    std::string out = wide_text(id);
    CoTaskMemFree(id);
    return out;
}

std::optional<DeviceFormat> read_wave(const WAVEFORMATEX* f) {
    if (f == nullptr) return std::nullopt;
    // The header is followed by cbSize extra bytes. An extensible format has 18 + 22 = 40, and the
    // span must cover them all for read_format to see the extension.
    const std::size_t bytes = sizeof(WAVEFORMATEX) + f->cbSize;
    auto w = read_format(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(f), bytes));
    if (!w) return std::nullopt;
    auto c = classify(*w);
    if (!c) return std::nullopt;
    return *c;
}

// ---- the stream's shared state and device thread ----

struct StreamInfo {
    // Filled by the device thread during setup and sent by value over the reply channel, so the
    // caller's copy needs no lock.
    std::string endpoint_id;
    // 0: communications category with system processing; 1: the client has no IAudioClient2; 2:
    // raw, without processing; 3: the properties were refused. Capture reports echo cancellation
    // for 0 alone.
    std::uint32_t processing = 1;
    Duration latency;
    std::uint32_t rate = 0;
    std::uint32_t period = 0;
    DeviceFormat format;
    std::uint32_t buffer_frames = 0;
};

// Held by shared_ptr on both the device thread and the caller's side. This lets close() give up on
// a stalled thread: the event handles stay open until the last holder is gone.
struct Shared {
    SharedMeter meter;
    CallbackGate gate;
    std::unique_ptr<SampleRing> ring;  // set once by the device thread before it answers
    HANDLE buffer_event = nullptr;
    HANDLE command_event = nullptr;
    HANDLE reply_event = nullptr;
    // A single slot, not a queue: the command sits in the low 32 bits and its sequence number in
    // the high 32. A later store replaces a command that was not yet taken, so a close may
    // overtake a start.
    std::atomic<std::uint64_t> command{0};
    std::atomic<std::uint64_t> reply{0};
    std::atomic<bool> running{false};
    // Set at the end of device_thread while its locals may still exist. The DoneFlag, set after
    // that function returned, is the later and stronger signal.
    std::atomic<bool> finished{false};
    std::atomic<bool> invalidated{false};
    ~Shared() {
        for (HANDLE h : {buffer_event, command_event, reply_event}) {
            if (h) CloseHandle(h);
        }
    }
};

// Zero is not a command: the device thread leaves 0 in the slot when it takes one.
constexpr std::uint32_t kStart = 1;
constexpr std::uint32_t kClose = 3;

struct ThreadArgs {
    std::optional<std::string> endpoint;
    Sender<Result<StreamInfo, WasapiError>> reply;
    std::shared_ptr<Shared> shared;
    std::uint32_t rate = 48000;
    std::uint32_t frames = 960;
    std::uint64_t ring_periods = 16;
    bool capture = true;
    bool echo = true;
};

// Packs the sequence number above the result. The cast to 32 bits matters: a failing HRESULT is
// negative and would otherwise sign-extend over the number. Sequence 1 with 0x80004005 becomes
// 0x0000000180004005. The store comes before SetEvent so the woken caller finds it.
void signal_reply(Shared& s, std::uint32_t seq, HRESULT hr) {
    s.reply.store((std::uint64_t{seq} << 32) | static_cast<std::uint32_t>(hr));
    SetEvent(s.reply_event);
}

// Owns the COM objects of one stream from creation to release. It runs setup, answers once over
// the channel with the stream's facts or the error, then serves device and command events until it
// is closed, the device is lost or a wait fails.
void device_thread(ThreadArgs a) {
    Shared& s = *a.shared;
    ComScope com;
    Com<IMMDeviceEnumerator> enumerator;
    Com<IMMDevice> device;
    Com<IAudioClient> client;
    Com<IAudioCaptureClient> capture_client;
    Com<IAudioRenderClient> render_client;
    HANDLE task = nullptr;
    StreamInfo info;
    std::vector<std::int16_t> scratch;
    const auto setup = [&]() -> Result<void, WasapiError> {
        if (auto r = com_init(com); !r) return r;
        if (auto r = make_enumerator(enumerator); !r) return r;
        if (auto r = find_device(enumerator.get(), a.capture ? eCapture : eRender, a.endpoint, device); !r) return r;
        info.endpoint_id = device_id(device.get());
        HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.out_void());
        if (FAILED(hr)) return fail(com_error(hr, "IMMDevice::Activate (IAudioClient)"));
        if (!client) return fail(no_endpoint());
        {
            Com<IAudioClient2> client2;
            // The properties have to be set before Initialize, which is why this comes ahead of
            // the format choice. A client without IAudioClient2 still opens, just without a say
            // over processing.
            if (SUCCEEDED(client->QueryInterface(__uuidof(IAudioClient2), client2.out_void())) && client2) {
                AudioClientProperties props{};
                props.cbSize = 16;
                props.bIsOffload = FALSE;
                props.eCategory = AudioCategory_Communications;
                props.Options = a.echo ? AUDCLNT_STREAMOPTIONS_NONE : AUDCLNT_STREAMOPTIONS_RAW;
                const HRESULT set = client2->SetClientProperties(&props);
                info.processing = SUCCEEDED(set) ? (a.echo ? 0 : 2) : 3;
            } else {
                info.processing = 1;
            }
        }
        WAVEFORMATEX wanted{};
        wanted.wFormatTag = WAVE_FORMAT_PCM;
        wanted.nChannels = 1;
        wanted.nSamplesPerSec = a.rate;
        wanted.nBlockAlign = 2;
        wanted.nAvgBytesPerSec = a.rate * 2;
        wanted.wBitsPerSample = 16;
        wanted.cbSize = 0;
        WAVEFORMATEX* closest = nullptr;
        WAVEFORMATEX* mix = nullptr;
        const WAVEFORMATEX* chosen = &wanted;
        // Tries 16-bit mono at the requested rate first, then the closest format the device
        // offers, then its mix format. S_FALSE counts as success in COM yet means "not this one",
        // hence the comparison with S_OK.
        hr = client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &wanted, &closest);
        if (hr != S_OK) {
            if (closest) {
                chosen = closest;
            } else {
                const HRESULT m = client->GetMixFormat(&mix);
                if (FAILED(m)) return fail(com_error(m, "IAudioClient::GetMixFormat"));
                if (!mix) return fail(com_error(AUDCLNT_E_UNSUPPORTED_FORMAT, "IAudioClient::GetMixFormat"));
                chosen = mix;
            }
        }
        // chosen may point into either of these blocks, so they are freed only after the last use
        // of chosen: after Initialize, or before leaving on a format that classify turned down.
        const auto release_formats = [&] {
            if (closest) CoTaskMemFree(closest);
            if (mix) CoTaskMemFree(mix);
            closest = mix = nullptr;
        };
        const auto raw = [&]() -> std::optional<WaveFormat> {
            const std::size_t bytes = sizeof(WAVEFORMATEX) + chosen->cbSize;
            return read_format(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(chosen), bytes));
        }();
        auto classified = raw ? classify(*raw) : Result<DeviceFormat, WasapiError>(fail(WasapiError{WasapiError::UnsupportedSamples{chosen->wBitsPerSample, false}}));
        if (!classified) {
            release_formats();
            return fail(classified.error());
        }
        info.format = *classified;
        // Zero durations leave the buffer size to the engine, so the real size is read back below.
        // With the event flag, the client also needs SetEventHandle before it can start.
        hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0, chosen, nullptr);
        release_formats();
        if (FAILED(hr)) return fail(com_error(hr, "IAudioClient::Initialize"));
        UINT32 buffer = 0;
        hr = client->GetBufferSize(&buffer);
        if (FAILED(hr)) return fail(com_error(hr, "IAudioClient::GetBufferSize"));
        info.buffer_frames = buffer;
        REFERENCE_TIME latency = 0;
        hr = client->GetStreamLatency(&latency);
        if (FAILED(hr)) return fail(com_error(hr, "IAudioClient::GetStreamLatency"));
        hr = client->SetEventHandle(s.buffer_event);
        if (FAILED(hr)) return fail(com_error(hr, "IAudioClient::SetEventHandle"));
        if (a.capture) {
            hr = client->GetService(__uuidof(IAudioCaptureClient), capture_client.out_void());
            if (FAILED(hr)) return fail(com_error(hr, "IAudioClient::GetService (IAudioCaptureClient)"));
        } else {
            hr = client->GetService(__uuidof(IAudioRenderClient), render_client.out_void());
            if (FAILED(hr)) return fail(com_error(hr, "IAudioClient::GetService (IAudioRenderClient)"));
        }
        // The caller gave its period in frames at the rate it asked for, but the device may run at
        // another. From here on the device's own rate and period count, and they are what
        // period_and_rate() reports.
        auto period = rescale_period(a.rate, a.frames, info.format.rate);
        if (!period) return fail(WasapiError{WasapiError::UnsupportedSamples{info.format.valid_bits, info.format.format == SampleFormat::Float32}});
        info.rate = period->rate;
        info.period = period->frames;
        // open_stream built the meter for the requested rate; the window is set again now that the
        // actual rate is known.
        s.meter->set_window(level_window(info.rate));
        // Room for the configured periods, but at least two device buffers. With a period of 960,
        // 16 periods and a buffer of 1056, the larger of 15360 and 2112 wins. The cap on the next
        // line applies last.
        const std::uint64_t want = std::max<std::uint64_t>(std::uint64_t{info.period} * a.ring_periods,
                                                           2 * std::max<std::uint64_t>(buffer, 1));
        s.ring = std::make_unique<SampleRing>(static_cast<std::size_t>(std::min<std::uint64_t>(want, SampleRing::kMaxCapacity)));
        // One device buffer, allocated once, so the passes need not grow it. It keeps at least one
        // sample even when the buffer size is 0.
        scratch.assign(std::max<std::uint32_t>(buffer, 1), 0);
        // Latency comes in units of 100 ns: 100000 ticks times 100 gives 10 ms. A negative value
        // is taken by its size.
        const std::int64_t ticks = latency < 0 ? -latency : latency;
        info.latency = Duration::from_nanos(ticks * 100);
        return {};
    };
    auto ok = setup();
    if (!ok) {
        (void)a.reply.send(fail(ok.error()));
        // The error went out before this store, so a caller that sees finished can already have
        // its reason.
        s.finished.store(true);
        return;
    }
    (void)a.reply.send(info);
    DWORD task_index = 0;
    // The boost is optional: on failure task is null, the stream runs at normal priority, and the
    // revert at the end is skipped.
    task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &task_index);

    std::vector<std::uint8_t> render_bytes;
    // Fills exactly free frames of the device buffer from the ring, with silence for what the ring
    // can't supply. Returns false only when the device is gone, which ends the loop.
    const auto render_fill = [&](UINT32 free) -> bool {
        BYTE* data = nullptr;
        HRESULT hr = render_client->GetBuffer(free, &data);
        if (hr == AUDCLNT_E_DEVICE_INVALIDATED) {
            s.invalidated.store(true);
            return false;
        }
        // No buffer was handed out, so there is nothing to release. The next device event tries
        // again.
        if (FAILED(hr)) return true;
        const std::size_t m = std::min<std::size_t>(scratch.size(), free);
        const std::size_t c = s.ring->read_some(std::span<std::int16_t>(scratch.data(), m));
        s.meter->apply(std::span<std::int16_t>(scratch.data(), c), m);
        DWORD flags = 0;
        if (c > 0 && data) {
            const std::size_t frame = info.format.frame_bytes();
            mono_to_render(std::span<const std::int16_t>(scratch.data(), c), info.format,
                           std::span<std::uint8_t>(data, c * frame));
            // Silences the tail after a short read. With free = 480, c = 300 and 8 bytes a frame,
            // audio takes 2400 bytes and the remaining 180 frames, 1440 bytes, are zeroed;
            // otherwise old buffer contents would be played.
            std::memset(data + c * frame, 0, (free - c) * frame);
        } else {
            // With this flag the engine ignores the buffer's contents, so nothing has to be
            // written.
            flags = AUDCLNT_BUFFERFLAGS_SILENT;
        }
        hr = render_client->ReleaseBuffer(free, flags);
        if (hr == AUDCLNT_E_DEVICE_INVALIDATED) {
            s.invalidated.store(true);
            return false;
        }
        return true;
    };
    const auto capture_pass = [&]() -> bool {
        // Drains until no packet is left, since one event can stand for several packets. A failure
        // other than a lost device ends this pass but not the stream.
        for (;;) {
            UINT32 packet = 0;
            HRESULT hr = capture_client->GetNextPacketSize(&packet);
            if (FAILED(hr)) {
                if (hr == AUDCLNT_E_DEVICE_INVALIDATED) s.invalidated.store(true);
                return hr != AUDCLNT_E_DEVICE_INVALIDATED;
            }
            if (packet == 0) return true;
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            hr = capture_client->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
            if (FAILED(hr)) {
                if (hr == AUDCLNT_E_DEVICE_INVALIDATED) s.invalidated.store(true);
                return hr != AUDCLNT_E_DEVICE_INVALIDATED;
            }
            // Bounds the conversion by scratch. Frames beyond it would be left out, though
            // ReleaseBuffer below still hands back the whole packet.
            const std::size_t n = std::min<std::size_t>(frames, scratch.size());
            std::span<std::int16_t> out(scratch.data(), n);
            // The packet's bytes mean nothing when it is flagged silent. Zeros are queued in their
            // place, so the reader still gets samples for that stretch of time.
            if (data == nullptr || (flags & AUDCLNT_BUFFERFLAGS_SILENT)) {
                std::fill(out.begin(), out.end(), std::int16_t{0});
            } else {
                capture_to_mono(std::span<const std::uint8_t>(data, n * info.format.frame_bytes()), info.format, out);
            }
            // Runs before the ring write, so whatever the meter does to the samples in place is
            // what the reader gets.
            s.meter->apply(out, n);
            (void)s.ring->write_some(out);
            // Takes the frame count from GetBuffer, not n: a packet is returned whole, and the
            // next one can't be fetched before that.
            hr = capture_client->ReleaseBuffer(frames);
            if (FAILED(hr)) {
                if (hr == AUDCLNT_E_DEVICE_INVALIDATED) s.invalidated.store(true);
                return hr != AUDCLNT_E_DEVICE_INVALIDATED;
            }
        }
    };
    const auto render_pass = [&]() -> bool {
        UINT32 padding = 0;
        HRESULT hr = client->GetCurrentPadding(&padding);
        if (FAILED(hr)) {
            if (hr == AUDCLNT_E_DEVICE_INVALIDATED) s.invalidated.store(true);
            return hr != AUDCLNT_E_DEVICE_INVALIDATED;
        }
        // Free space is the buffer less what is still waiting to be played: 1056 - 480 = 576
        // frames. The comparison keeps the unsigned subtraction from wrapping.
        const UINT32 free = info.buffer_frames > padding ? info.buffer_frames - padding : 0;
        if (free == 0) return true;
        return render_fill(free);
    };
    // When both are signalled the wait reports the lower index, so audio goes first. A close still
    // gets through, because the closed gate ends the loop on a buffer event too.
    HANDLE handles[2] = {s.buffer_event, s.command_event};
    for (;;) {
        const DWORD w = WaitForMultipleObjects(2, handles, FALSE, 200);
        if (w == WAIT_TIMEOUT) continue;
        if (w == WAIT_OBJECT_0 + 1) {
            // Takes the command and empties the slot in one step, so it can't run twice. A wake
            // that finds 0 matches neither command and goes back to waiting.
            const std::uint64_t cmd = s.command.exchange(0);
            const auto c = static_cast<std::uint32_t>(cmd);
            const auto seq = static_cast<std::uint32_t>(cmd >> 32);
            if (c == kStart) {
                // Fills the whole buffer before Start, so the device has frames, if only silence,
                // for its first period.
                if (!a.capture && info.buffer_frames != 0) (void)render_fill(info.buffer_frames);
                const HRESULT hr = client->Start();
                if (SUCCEEDED(hr)) s.running.store(true);
                if (hr == AUDCLNT_E_DEVICE_INVALIDATED) s.invalidated.store(true);
                // Answers before the loop can end on a lost device; otherwise the caller would
                // wait out its two seconds instead of getting the error.
                signal_reply(s, seq, hr);
                if (hr == AUDCLNT_E_DEVICE_INVALIDATED) break;
            } else if (c == kClose) {
                break;
            }
            continue;
        }
        if (w == WAIT_OBJECT_0) {
            // The gate brackets each pass, so close() can wait until none is running. Once it is
            // closed, no further pass begins and the thread ends. An exception is caught inside
            // the bracket, so leave() still runs.
            if (!s.gate.enter()) break;
            bool go_on = true;
            try {
                go_on = a.capture ? capture_pass() : render_pass();
            } catch (...) {
                go_on = true;  // a fault in one pass: the loop goes on
            }
            s.gate.leave();
            if (!go_on) break;
            continue;
        }
        // Any other wait result is a failure that would repeat at once, so the thread ends instead
        // of spinning.
        break;
    }
    // running is set only after a successful Start, so a stream closed before that is not stopped.
    if (s.running.load()) {
        if (client->Stop() == AUDCLNT_E_DEVICE_INVALIDATED) s.invalidated.store(true);
    }
    s.running.store(false);
    s.meter->reset();
    if (task) AvRevertMmThreadCharacteristics(task);
    // Released explicitly, services before the client they came from, so the device is already let
    // go when finished is set and a closing caller moves on.
    render_client.reset();
    capture_client.reset();
    client.reset();
    device.reset();
    enumerator.reset();
    s.finished.store(true);
}

// ---- the started stream ----

class Started {
public:
    Started(std::shared_ptr<Shared> s, StreamInfo i, SharedDone done) : shared_(std::move(s)), info_(std::move(i)), done_(std::move(done)) {}
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    ~Started() { close(); }

    // Posts a command and waits up to two seconds for the reply bearing its number. Fails at once
    // as a missing endpoint if the thread has ended or the device is lost, since nobody would
    // answer.
    Result<void, WasapiError> command(std::uint32_t c, const char* context) {
        if (shared_->finished.load() || shared_->invalidated.load()) return fail(no_endpoint());
        // Skips 0 when wrapping: after 0xFFFFFFFF comes 1. The reply word starts as 0, so number 0
        // would match a reply that was never given.
        seq_ = seq_ == 0xFFFFFFFFu ? 1 : seq_ + 1;
        shared_->command.store((std::uint64_t{seq_} << 32) | c);
        SetEvent(shared_->command_event);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (;;) {
            // The remaining time is worked out again on each turn, so stale replies can't extend
            // the two seconds. At or below zero the wait becomes a single poll.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            const DWORD ms = left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 0xFFFFFFFFll));
            if (WaitForMultipleObjects(1, &shared_->reply_event, FALSE, ms) != WAIT_OBJECT_0) {
                return fail(WasapiError{WasapiError::StillRunning{2000}});
            }
            const std::uint64_t r = shared_->reply.load();
            // An answer to an earlier command that timed out. It is ignored and the wait goes on.
            if (static_cast<std::uint32_t>(r >> 32) != seq_) continue;
            const auto hr = static_cast<HRESULT>(static_cast<std::uint32_t>(r));
            if (FAILED(hr)) return fail(com_error(hr, context));
            return {};
        }
    }
    Result<void, WasapiError> start() {
        if (shared_->running.load()) return {};
        return command(kStart, "IAudioClient::Start");
    }
    // The gate closes first so that no new pass starts, then the event wakes the thread to end.
    // The three waits take up to two seconds each, so a stuck device delays the caller but can't
    // hang it. Repeated calls do nothing.
    void close() {
        if (closed_) return;
        closed_ = true;
        shared_->gate.close();
        shared_->command.store(kClose);
        SetEvent(shared_->command_event);
        if (!shared_->gate.wait_drained(std::chrono::seconds(2))) return;  // let the thread go
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!shared_->finished.load() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // finished comes before the thread's locals and its share of the state are gone; done
        // comes after. It is waited for with a deadline too.
        if (shared_->finished.load()) done_->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    }
    Shared& shared() { return *shared_; }
    const StreamInfo& info() const { return info_; }

private:
    std::shared_ptr<Shared> shared_;
    StreamInfo info_;
    SharedDone done_;
    std::uint32_t seq_ = 0;
    bool closed_ = false;
};

// Starts the device thread and waits up to two seconds for its setup answer. On success the stream
// is open but not yet running; Started::start() does that.
Result<std::unique_ptr<Started>, WasapiError> start_stream(bool capture, const StreamConfig& config, SharedMeter meter) {
    auto shared = std::make_shared<Shared>();
    shared->meter = std::move(meter);
    shared->buffer_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Each event is created only if the one before it was, so the check of the last covers all
    // three. They are auto-reset: one wait consumes one signal. Shared closes those that were made
    // if this returns early.
    shared->command_event = shared->buffer_event ? CreateEventW(nullptr, FALSE, FALSE, nullptr) : nullptr;
    shared->reply_event = shared->command_event ? CreateEventW(nullptr, FALSE, FALSE, nullptr) : nullptr;
    if (!shared->reply_event) return fail(com_error(E_POINTER, "CreateEventW"));
    auto [tx, rx] = make_channel<Result<StreamInfo, WasapiError>>();
    auto done = std::make_shared<DoneFlag>();
    ThreadArgs args{config.endpoint, std::move(tx), shared, config.rate_hz, config.frames, config.ring_periods, capture,
                    config.echo_cancellation};
    // done is set after device_thread returned, when its COM objects and its arguments, with their
    // reference to shared, are gone.
    const bool started = spawn_thread("brenvo-wasapi", [args = std::move(args), done]() mutable {
        device_thread(std::move(args));
        done->set();
    });
    if (!started) return fail(WasapiError{WasapiError::ThreadStart{}});
    auto [state, answer] = rx.recv_until(deadline_after(std::chrono::seconds(2)));
    // Tells the thread to end and waits for it within limits. If setup is still stuck in a system
    // call, the command stays in the slot and is found when the loop is reached.
    const auto clean_up = [&] {
        shared->gate.close();
        shared->command.store(kClose);
        SetEvent(shared->command_event);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!shared->finished.load() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (shared->finished.load()) done->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    };
    if (state == RecvState::Value) {
        if (*answer) return std::make_unique<Started>(shared, std::move(**answer), done);
        clean_up();
        return fail(answer->error());
    }
    clean_up();
    // Empty means that the time ran out with the thread still busy. Closed, handled below, means
    // that the sender went away without an answer.
    if (state == RecvState::Empty) return fail(WasapiError{WasapiError::StillRunning{2000}});
    return fail(WasapiError{WasapiError::ThreadStart{}});
}

template <typename Base>
class Stream : public Base {
public:
    // endpoint_ is read from started_, which works because started_ is declared first and so is
    // already initialized.
    explicit Stream(std::unique_ptr<Started> s) : started_(std::move(s)), endpoint_(started_->info().endpoint_id) {}
    StreamBase::PeriodAndRate period_and_rate() const override { return {started_->info().period, started_->info().rate}; }
    std::string endpoint_id() const override { return endpoint_; }
    // Latches: once a loss has been seen the answer stays true for the life of the stream.
    bool device_lost() override {
        if (!lost_ && started_->shared().invalidated.load()) lost_ = true;
        return lost_;
    }
    SharedMeter meter() const override { return started_->shared().meter; }
    Duration latency() const override { return started_->info().latency; }

protected:
    std::unique_ptr<Started> started_;
    std::string endpoint_;
    bool lost_ = false;
};

class Capture final : public Stream<CaptureStream> {
public:
    using Stream::Stream;
    bool read(std::span<std::int16_t> out) override {
        return started_->shared().ring && started_->shared().ring->read_exact(out);
    }
    // True only if the system accepted the processing request. A client without IAudioClient2, or
    // one that refused the properties, gives false even when echo cancellation was asked for.
    bool system_echo_cancellation() const override { return started_->info().processing == 0; }
};

class Render final : public Stream<RenderStream> {
public:
    using Stream::Stream;
    bool write(std::span<const std::int16_t> s) override {
        return started_->shared().ring && started_->shared().ring->write_exact(s);
    }
    std::uint64_t queued() const override { return started_->shared().ring ? started_->shared().ring->queued() : 0; }
    std::uint64_t extra_queue_target() const override { return 0; }
    std::uint64_t status_counter() const override { return 0; }
};

// Checks the request, starts the device thread, then starts the stream, and wraps it in the type S
// calls for. A stream that is returned has already been started.
template <typename S>
OpenResult<S> open_stream(bool capture, std::optional<std::string> endpoint, std::optional<std::uint32_t> frames,
                          std::uint32_t rate, bool echo) {
    auto checked = check_open(endpoint, frames, rate, echo);
    if (auto* refused = std::get_if<OpenRefused>(&checked)) return *refused;
    const StreamConfig config = std::get<StreamConfig>(checked);
    auto meter = std::make_shared<GainMeter>(level_window(config.rate_hz));
    auto started = start_stream(capture, config, meter);
    const auto as_result = [](const WasapiError& e) -> OpenResult<S> {
        // A missing endpoint has its own result, so a caller can tell it from a refusal; the other
        // errors are reduced to their message.
        if (std::holds_alternative<WasapiError::NoEndpoint>(e.value)) return NoEndpoint{};
        return OpenRefused{e.message()};
    };
    if (!started) return as_result(started.error());
    if (auto r = (*started)->start(); !r) return as_result(r.error());  // dropping closes it
    if constexpr (std::is_same_v<S, CaptureStream>) {
        return std::unique_ptr<CaptureStream>(std::make_unique<Capture>(std::move(*started)));
    } else {
        return std::unique_ptr<RenderStream>(std::make_unique<Render>(std::move(*started)));
    }
}

// ---- the notification client ----

class NotificationClient final : public IMMNotificationClient {
public:
    // Hands out the same object for both interfaces it knows, with a reference added for the
    // receiver. out is nulled first, so a refused request leaves no stale pointer.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (IsEqualIID(iid, __uuidof(IUnknown)) || IsEqualIID(iid, __uuidof(IMMNotificationClient))) {
            AddRef();
            *out = static_cast<IMMNotificationClient*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return mark(PendingKinds::kDevices); }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return mark(PendingKinds::kDevices); }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return mark(PendingKinds::kDevices); }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
        // Windows reports a default change once per role. Only the communications role counts,
        // because that is the default this backend opens and lists.
        if (role != eCommunications) return S_OK;
        return mark(flow == eCapture ? PendingKinds::kDefaultCapture : PendingKinds::kDefaultRender);
    }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

    std::uint8_t next() { return pending_.take(); }
    CallbackGate& gate() { return gate_; }

private:
    // Callbacks come on system threads, so they only mark a bit and return; the watch thread
    // collects it later. After the gate is closed they do nothing and still answer S_OK.
    HRESULT mark(std::uint32_t bit) {
        if (!gate_.enter()) return S_OK;
        pending_.mark(bit);
        gate_.leave();
        return S_OK;
    }
    // Starts at 1 for the creator, which watch_thread gives back with Release.
    std::atomic<ULONG> refs_{1};
    CallbackGate gate_;
    PendingKinds pending_;
};

// ---- listing ----

std::variant<std::vector<DeviceInfo>, std::string> list_devices() {
    struct Entry {
        std::string id;
        std::string name;
        bool capture;
        bool is_default;
    };
    std::vector<Entry> entries;
    {
        ComScope com;
        if (auto r = com_init(com); !r) return r.error().message();
        Com<IMMDeviceEnumerator> e;
        if (auto r = make_enumerator(e); !r) return r.error().message();
        for (EDataFlow flow : {eCapture, eRender}) {
            std::optional<std::string> default_id;
            {
                Com<IMMDevice> d;
                const HRESULT hr = e->GetDefaultAudioEndpoint(flow, eCommunications, d.out());
                // Having no default endpoint is a normal state: default_id stays empty and no
                // entry of this direction is marked as default.
                if (hr != static_cast<HRESULT>(0x80070490L)) {
                    if (FAILED(hr)) return com_error(hr, "IMMDeviceEnumerator::GetDefaultAudioEndpoint").message();
                    if (d) {
                        LPWSTR id = nullptr;
                        const HRESULT g = d->GetId(&id);
                        if (FAILED(g)) return com_error(g, "IMMDevice::GetId").message();
                        default_id = id ? wide_text(id) : std::string();
                        if (id) CoTaskMemFree(id);
                    }
                }
            }
            Com<IMMDeviceCollection> collection;
            HRESULT hr = e->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, collection.out());
            if (FAILED(hr)) return com_error(hr, "IMMDeviceEnumerator::EnumAudioEndpoints").message();
            UINT count = 0;
            hr = collection->GetCount(&count);
            if (FAILED(hr)) return com_error(hr, "IMMDeviceCollection::GetCount").message();
            for (UINT i = 0; i < count; ++i) {
                Com<IMMDevice> d;
                // An endpoint that can't be fetched by its index is skipped rather than failing
                // the list.
                if (FAILED(collection->Item(i, d.out())) || !d) continue;
                LPWSTR id = nullptr;
                hr = d->GetId(&id);
                if (FAILED(hr)) return com_error(hr, "IMMDevice::GetId").message();
                Entry entry;
                entry.id = id ? wide_text(id) : std::string();
                if (id) CoTaskMemFree(id);
                Com<IPropertyStore> store;
                if (SUCCEEDED(d->OpenPropertyStore(STGM_READ, store.out())) && store) {
                    PROPVARIANT v;
                    PropVariantInit(&v);
                    // The name is copied before PropVariantClear frees it. If it can't be read or
                    // is not a string, the entry stays in the list with an empty name.
                    if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &v)) && v.vt == VT_LPWSTR) {
                        entry.name = wide_text(v.pwszVal);
                    }
                    PropVariantClear(&v);
                }
                entry.capture = flow == eCapture;
                entry.is_default = default_id && *default_id == entry.id;
                entries.push_back(std::move(entry));
            }
        }
    }
    std::vector<DeviceInfo> out;
    for (const Entry& entry : entries) {
        std::uint32_t channels = 1;
        {
            ComScope com;
            Com<IMMDeviceEnumerator> e;
            Com<IMMDevice> d;
            Com<IAudioClient> c;
            WAVEFORMATEX* mix = nullptr;
            // Stops at the first step that fails, which leaves mix null and channels at 1. The id
            // came from the listing above, so an endpoint unplugged in between ends up here.
            if (com_init(com) && make_enumerator(e) && find_device(e.get(), entry.capture ? eCapture : eRender, entry.id, d) &&
                SUCCEEDED(d->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, c.out_void())) && c &&
                SUCCEEDED(c->GetMixFormat(&mix)) && mix) {
                if (auto f = read_wave(mix)) channels = f->channels;
            }
            if (mix) CoTaskMemFree(mix);
        }
        DeviceInfo info;
        info.endpoint_id = entry.id;
        info.name = entry.name;
        // An endpoint has one direction, so one of the two counts is always 0: a stereo speaker
        // gives 0 in and 2 out.
        info.input_channels = entry.capture ? channels : 0;
        info.output_channels = entry.capture ? 0 : channels;
        info.default_input = entry.capture && entry.is_default;
        info.default_output = !entry.capture && entry.is_default;
        out.push_back(std::move(info));
    }
    return out;
}

// ---- the backend ----

struct BoostedThread final : BoostGuard {
    // Takes a handle that is not null. The boost belongs to the thread that asked for it, so the
    // guard has to be destroyed on that same thread.
    explicit BoostedThread(HANDLE h) : task(h) {}
    ~BoostedThread() override { AvRevertMmThreadCharacteristics(task); }
    HANDLE task;
};

class WasapiBackend final : public AudioBackend {
public:
    // The thread gets its own reference to the watch state. If it can't be started, watch_done_
    // stays null, the backend still opens and lists devices, and next_notification() has nothing
    // to report.
    WasapiBackend() : watch_(std::make_shared<Watch>()) {
        auto done = std::make_shared<DoneFlag>();
        if (spawn_thread("brenvo-audio-watch", [w = watch_, done] {
                watch_thread(*w);
                done->set();
            })) {
            watch_done_ = std::move(done);
        }
    }
    // Waits without a deadline for the watch thread to unregister. The thread looks at stop
    // between sleeps of 200 ms and may then spend up to two seconds draining callbacks.
    ~WasapiBackend() override {
        watch_->stop.store(true);
        if (watch_done_) watch_done_->wait();
    }
    std::variant<std::vector<DeviceInfo>, std::string> enumerate() override { return list_devices(); }
    // Gives one notification at a time, oldest first, and never blocks on the device; the lock is
    // held just for the queue operation.
    std::uint8_t next_notification() override {
        std::lock_guard lock(watch_->mutex);
        if (watch_->queue.empty()) return kNoNotification;
        const std::uint8_t b = watch_->queue.front();
        watch_->queue.pop_front();
        return b;
    }
    OpenResult<CaptureStream> open_capture(std::optional<std::string> endpoint, std::optional<std::uint32_t> frames,
                                           std::uint32_t rate) override {
        return open_stream<CaptureStream>(true, std::move(endpoint), frames, rate, echo_);
    }
    OpenResult<RenderStream> open_render(std::optional<std::string> endpoint, std::optional<std::uint32_t> frames,
                                         std::uint32_t rate) override {
        return open_stream<RenderStream>(false, std::move(endpoint), frames, rate, echo_);
    }
    OpenResult<RenderStream> open_ringer(std::optional<std::string> endpoint, std::optional<std::uint32_t> frames,
                                         std::uint32_t rate) override {
        return open_render(std::move(endpoint), frames, rate);
    }
    // Opens two independent streams, render first. Each has its own result, so one side may fail
    // while the other is returned running.
    DuplexResult open_duplex(std::optional<std::string> capture, std::optional<std::string> render,
                             std::optional<std::uint32_t> frames, std::uint32_t rate) override {
        auto r = open_render(std::move(render), frames, rate);
        auto c = open_capture(std::move(capture), frames, rate);
        return DuplexResult{std::move(c), std::move(r)};
    }
    bool duplex_only() override { return false; }
    bool role_has_own_device(Role) override { return true; }
    // Read when a stream is opened; streams already open keep the setting they started with.
    void set_system_echo_cancellation(bool on) override { echo_ = on; }
    // The hook boosts the thread that calls it, not the one that fetched it. A null guard means
    // that the boost was not granted.
    std::optional<ThreadHook> thread_booster() override {
        return ThreadHook([]() -> std::unique_ptr<BoostGuard> {
            DWORD index = 0;
            HANDLE h = AvSetMmThreadCharacteristicsW(L"Pro Audio", &index);
            if (!h) return nullptr;
            return std::make_unique<BoostedThread>(h);
        });
    }

private:
    struct Watch {
        std::mutex mutex;
        std::deque<std::uint8_t> queue;
        std::atomic<bool> stop{false};
    };
    // Registers for endpoint changes and moves the marked kinds into the queue. If COM, the
    // enumerator or the registration fails it returns quietly, and the closure still sets done, so
    // the destructor does not hang.
    static void watch_thread(Watch& w) {
        ComScope com;
        if (!com_init(com)) return;
        Com<IMMDeviceEnumerator> e;
        if (!make_enumerator(e)) return;
        auto* client = new NotificationClient();
        if (FAILED(e->RegisterEndpointNotificationCallback(client))) {
            client->Release();
            return;
        }
        while (!w.stop.load()) {
            const std::uint8_t b = client->next();
            if (b != kNoNotification) {
                std::lock_guard lock(w.mutex);
                w.queue.push_back(b);
                // Goes straight back for the next kind, so the sleep is reached only when nothing
                // is pending.
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // Closed before unregistering, so callbacks that arrive meanwhile return at once and the
        // drain below waits only for those already inside.
        client->gate().close();
        e->UnregisterEndpointNotificationCallback(client);
        // A callback still inside keeps the client alive.
        if (client->gate().wait_drained(std::chrono::seconds(2))) client->Release();
    }

    std::shared_ptr<Watch> watch_;
    SharedDone watch_done_;
    bool echo_ = true;
};

}  // namespace

// Building the backend already starts its watch thread, and destroying it waits for that thread to
// end.
std::unique_ptr<AudioBackend> make_backend() { return std::make_unique<WasapiBackend>(); }

// Applies to enumerators made from now on; a call that has already copied the old factory finishes
// with it. An empty one brings back CoCreateInstance.
void set_enumerator_factory(EnumeratorFactory f) {
    std::lock_guard lock(factory_mutex);
    factory() = std::move(f);
}

}  // namespace brenvo::audio::wasapi
