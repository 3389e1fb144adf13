/*
 * A World holds the scripted machine and FakeEnumerator looks devices up in it, handing out
 * FakeDevice objects that each carry a copy of their Device. Activating one appends a fresh
 * StreamState to World::streams and returns a FakeClient, whose GetService makes a FakeCapture or
 * FakeRender over that same StreamState. The test reaches the stream through World::stream, feeds
 * packets or padding, calls signal, and reads back what was recorded. World and StreamState each
 * have their own mutex, because backend threads and the test use them at once. Since devices are
 * copied, a Device has to be scripted before the backend looks it up.
 */
#pragma once
// Fake WASAPI objects for the Windows backend's tests: an enumerator over a
// scripted set of endpoints, their property stores, audio clients that record
// how they were initialised and started, and capture/render clients whose
// buffers the test fills and reads. Every object counts itself alive, so a test
// can see that the backend released all it took. Only the calls the backend
// makes do anything; the rest answer E_NOTIMPL.

#include <windows.h>

#include <audioclient.h>
#include <initguid.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brenvo::test::wasapi {

// Raised and lowered by the constructor and destructor of Unknown, so it counts objects and not
// references. A single leaked reference still shows, because it keeps its object alive.
inline std::atomic<int> live_objects{0};

// The two sub-formats of WAVEFORMATEXTENSIBLE the backend reads.
inline constexpr GUID kSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
// Differs from the PCM id only in the first field, which carries the plain format tag: 1 for PCM,
// 3 for float.
inline constexpr GUID kSubtypeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// Reference counting shared by every fake; QueryInterface answers the listed
// interface ids.
template <typename I>
class Unknown : public I {
public:
    Unknown() { ++live_objects; }
    // Virtual so that the delete in Release runs the derived destructor, which lets go of the
    // shared World or StreamState.
    virtual ~Unknown() { --live_objects; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because refs_ is gone once the object has deleted itself.
        const ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        // The reference is taken before the pointer is handed out, so the caller owes one Release
        // for each successful query. A refused query leaves the out pointer null.
        if (IsEqualIID(iid, __uuidof(IUnknown)) || answers(iid)) {
            AddRef();
            *out = static_cast<I*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }

protected:
    // FakeClient overrides this, since it must also answer for the base interface IAudioClient.
    virtual bool answers(REFIID iid) { return IsEqualIID(iid, __uuidof(I)); }

private:
    // Starts at one: the reference belongs to whoever called new, so the fakes hand out new
    // objects without a further AddRef.
    std::atomic<ULONG> refs_{1};
};

// A WAVEFORMATEX(TENSIBLE) as the platform hands it out.
struct Format {
    std::vector<std::uint8_t> bytes;
    // Builds the short form, with cbSize left at zero, so the stored bytes are just the
    // WAVEFORMATEX header.
    static Format plain(WORD tag, WORD channels, DWORD rate, WORD bits) {
        WAVEFORMATEX f{};
        f.wFormatTag = tag;
        f.nChannels = channels;
        f.nSamplesPerSec = rate;
        f.wBitsPerSample = bits;
        // Bytes per frame over all channels: 2 channels of 24 bits give 2 * 24 / 8 = 6, and at
        // 48000 Hz the next line makes that 288000 bytes a second.
        f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
        f.nAvgBytesPerSec = rate * f.nBlockAlign;
        Format out;
        out.bytes.assign(reinterpret_cast<const std::uint8_t*>(&f), reinterpret_cast<const std::uint8_t*>(&f) + sizeof f);
        return out;
    }
    // Here bits is the size of the container and valid the number of significant bits in it, so
    // 24-bit samples in 32-bit containers are passed as 32 and 24.
    static Format extensible(const GUID& sub, WORD channels, DWORD rate, WORD bits, WORD valid) {
        WAVEFORMATEXTENSIBLE f{};
        f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        f.Format.nChannels = channels;
        f.Format.nSamplesPerSec = rate;
        f.Format.wBitsPerSample = bits;
        f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
        f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
        // The bytes that follow the 18-byte WAVEFORMATEX, making 40 in all. FakeClient::Initialize
        // relies on this to know how much to copy.
        f.Format.cbSize = 22;
        f.Samples.wValidBitsPerSample = valid;
        f.SubFormat = sub;
        Format out;
        out.bytes.assign(reinterpret_cast<const std::uint8_t*>(&f), reinterpret_cast<const std::uint8_t*>(&f) + sizeof f);
        return out;
    }
    static Format float_stereo_48k() { return extensible(kSubtypeFloat, 2, 48000, 32, 32); }
    // Returns a copy from the COM task allocator, as callers of GetMixFormat and IsFormatSupported
    // expect to free it with CoTaskMemFree.
    WAVEFORMATEX* allocate() const {
        auto* p = static_cast<WAVEFORMATEX*>(CoTaskMemAlloc(bytes.size()));
        std::memcpy(p, bytes.data(), bytes.size());
        return p;
    }
    // A view into bytes, valid only while this Format lives and its bytes are not reassigned.
    const WAVEFORMATEX& header() const { return *reinterpret_cast<const WAVEFORMATEX*>(bytes.data()); }
};

// What one activated audio client saw and what the test feeds it.
struct StreamState {
    // Guards the fields below between the backend's calls and the test. The sample memory behind
    // held and render_buffer is the exception: the backend uses it through a raw pointer between
    // GetBuffer and ReleaseBuffer.
    std::mutex mutex;
    std::string device;
    bool initialized = false;
    // Starts as exclusive so that a test expecting shared mode passes only if Initialize really
    // recorded it.
    AUDCLNT_SHAREMODE share_mode = AUDCLNT_SHAREMODE_EXCLUSIVE;
    DWORD stream_flags = 0;
    Format initialized_format;
    bool properties_set = false;
    AudioClientProperties properties{};
    HANDLE event = nullptr;
    int starts = 0;
    int stops = 0;
    // Set by the test to play a removed device. From then on the polling calls, both GetBuffer
    // calls and Start answer AUDCLNT_E_DEVICE_INVALIDATED, while Stop and ReleaseBuffer still
    // record.
    bool invalidated = false;
    // Capture: packets waiting (bytes of whole frames), and frames released.
    std::deque<std::vector<std::uint8_t>> packets;
    // The packet last given out by the capture GetBuffer. It stays here so the backend's pointer
    // remains valid until the next GetBuffer replaces it.
    std::vector<std::uint8_t> held;
    std::vector<UINT32> released_frames;
    // Render: every release in order.
    struct Release {
        // Left empty when the release was flagged silent.
        std::vector<std::uint8_t> bytes;
        UINT32 frames = 0;
        DWORD flags = 0;
    };
    std::vector<Release> releases;
    std::vector<std::uint8_t> render_buffer;
    // Frames reported as still waiting in the device buffer. Only the test changes it; releasing a
    // buffer does not add to it and nothing drains it.
    UINT32 padding = 0;
    int passes = 0;  // GetNextPacketSize or GetCurrentPadding calls

    // Wakes the backend's stream as the device would. The handle is copied under the mutex and set
    // after unlocking, so the woken thread need not wait for the lock. It takes the mutex itself,
    // so the caller must not hold it, and before SetEventHandle it does nothing.
    void signal() {
        HANDLE e;
        {
            std::lock_guard lock(mutex);
            e = event;
        }
        if (e) SetEvent(e);
    }
};

// One endpoint of the scripted machine.
struct Device {
    std::wstring id;
    std::wstring name;  // empty: no friendly name in the store
    EDataFlow flow = eRender;
    Format mix = Format::float_stereo_48k();
    // Makes IsFormatSupported accept 16-bit mono PCM at whatever rate is asked.
    bool accepts_16bit_mono = false;
    std::optional<Format> closest;  // offered by IsFormatSupported when it says no
    // When false, a query for IAudioClient2 is refused although FakeClient implements it, which
    // plays a system with only the older interface.
    bool has_client2 = true;
    // This and the results below are what the matching call answers; a failure code makes that
    // call fail before it records or hands out anything.
    HRESULT set_properties = S_OK;
    HRESULT activate = S_OK;
    HRESULT initialize = S_OK;
    HRESULT get_service = S_OK;
    HRESULT start = S_OK;
    HRESULT mix_format = S_OK;
    // Reported as is by GetBufferSize, whatever format was initialised; 960 frames are 20 ms at 48
    // kHz.
    UINT32 buffer_frames = 960;
    REFERENCE_TIME latency = 100000;  // 10 ms
};

// Shared by the test, the enumerators, the collections and the devices, so it lives as long as the
// last of them. Its result codes are read under the mutex at the time of a call, so a test can
// change them on a running backend; get_count is the exception, copied into a collection when that
// is made.
struct World {
    std::mutex mutex;
    std::vector<Device> devices;
    std::map<EDataFlow, std::wstring> defaults;  // for eCommunications
    std::map<EDataFlow, std::wstring> console_defaults;
    HRESULT create = S_OK;
    HRESULT default_endpoint = S_OK;  // when no default is set: E_NOTFOUND unless this is a failure
    HRESULT enum_endpoints = S_OK;
    HRESULT get_count = S_OK;
    HRESULT get_id = S_OK;
    HRESULT register_callback = S_OK;
    std::vector<ERole> default_roles;
    IMMNotificationClient* client = nullptr;  // the registered one, with a reference
    int registrations = 0;
    int unregistrations = 0;
    std::vector<std::shared_ptr<StreamState>> streams;

    // Takes no lock itself: the callers already hold the mutex, which is not recursive. The
    // pointer is good only while they hold it and devices is unchanged.
    const Device* find(const std::wstring& id) {
        for (const Device& d : devices) {
            if (d.id == id) return &d;
        }
        return nullptr;
    }
    // Streams are numbered in the order their clients were activated, and a failed activation
    // takes no number. An index past the end gives null.
    std::shared_ptr<StreamState> stream(std::size_t i) {
        std::lock_guard lock(mutex);
        return i < streams.size() ? streams[i] : nullptr;
    }
    std::size_t stream_count() {
        std::lock_guard lock(mutex);
        return streams.size();
    }
};

// Copies the text with its terminator, hence the extra character, into task memory that the
// receiver frees.
inline LPWSTR co_text(const std::wstring& s) {
    auto* p = static_cast<wchar_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
    std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
    return p;
}

class FakeCapture final : public Unknown<IAudioCaptureClient> {
public:
    // The frame size in bytes comes from the initialised format and turns packet sizes into frame
    // counts: 40 bytes at 8 bytes a frame are 5 frames.
    explicit FakeCapture(std::shared_ptr<StreamState> s, std::size_t frame) : s_(std::move(s)), frame_(frame) {}
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* n) override {
        std::lock_guard lock(s_->mutex);
        // Counted before the loss check, so a pass that finds the device gone is seen too.
        ++s_->passes;
        if (s_->invalidated) return AUDCLNT_E_DEVICE_INVALIDATED;
        *n = s_->packets.empty() ? 0 : static_cast<UINT32>(s_->packets.front().size() / frame_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64*, UINT64*) override {
        std::lock_guard lock(s_->mutex);
        if (s_->invalidated) return AUDCLNT_E_DEVICE_INVALIDATED;
        // This is a success code, so FAILED does not catch it; the out parameters are left
        // untouched.
        if (s_->packets.empty()) return AUDCLNT_S_BUFFER_EMPTY;
        // Moved out before the pop, which would otherwise destroy the bytes the caller is about to
        // read.
        s_->held = std::move(s_->packets.front());
        s_->packets.pop_front();
        *data = s_->held.data();
        *frames = static_cast<UINT32>(s_->held.size() / frame_);
        *flags = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 n) override {
        std::lock_guard lock(s_->mutex);
        s_->released_frames.push_back(n);
        return S_OK;
    }

private:
    std::shared_ptr<StreamState> s_;
    std::size_t frame_;
};

class FakeRender final : public Unknown<IAudioRenderClient> {
public:
    explicit FakeRender(std::shared_ptr<StreamState> s, std::size_t frame) : s_(std::move(s)), frame_(frame) {}
    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 n, BYTE** data) override {
        std::lock_guard lock(s_->mutex);
        if (s_->invalidated) return AUDCLNT_E_DEVICE_INVALIDATED;
        // Poisoned, so a frame the backend forgets to write shows.
        s_->render_buffer.assign(n * frame_, 0xA5);
        *data = s_->render_buffer.data();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 n, DWORD flags) override {
        std::lock_guard lock(s_->mutex);
        StreamState::Release r;
        r.frames = n;
        r.flags = flags;
        // A silent release tells the device to ignore the buffer, so its contents are not kept.
        // Otherwise the whole buffer from the last GetBuffer is recorded, poison included.
        if (!(flags & AUDCLNT_BUFFERFLAGS_SILENT)) r.bytes = s_->render_buffer;
        s_->releases.push_back(std::move(r));
        return S_OK;
    }

private:
    std::shared_ptr<StreamState> s_;
    std::size_t frame_;
};

class FakeClient final : public Unknown<IAudioClient2> {
public:
    FakeClient(Device d, std::shared_ptr<StreamState> s) : d_(std::move(d)), s_(std::move(s)) {}
    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME, REFERENCE_TIME,
                                         const WAVEFORMATEX* f, LPCGUID) override {
        std::lock_guard lock(s_->mutex);
        // A scripted failure returns before any field changes, so initialized stays false.
        if (FAILED(d_.initialize)) return d_.initialize;
        s_->initialized = true;
        s_->share_mode = mode;
        s_->stream_flags = flags;
        // Copies the header and its extension: 18 bytes for a plain format, 18 + 22 = 40 for an
        // extensible one.
        s_->initialized_format.bytes.assign(reinterpret_cast<const std::uint8_t*>(f),
                                            reinterpret_cast<const std::uint8_t*>(f) + sizeof(WAVEFORMATEX) + f->cbSize);
        // GetService passes this on to the capture or render fake, so Initialize has to come first
        // for frame counts to be right.
        frame_ = f->nBlockAlign;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* n) override {
        *n = d_.buffer_frames;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* t) override {
        *t = d_.latency;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* n) override {
        std::lock_guard lock(s_->mutex);
        ++s_->passes;
        if (s_->invalidated) return AUDCLNT_E_DEVICE_INVALIDATED;
        *n = s_->padding;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX* f, WAVEFORMATEX** closest) override {
        // Cleared first, so the caller sees a format to free only with S_FALSE.
        if (closest) *closest = nullptr;
        if (d_.accepts_16bit_mono && f->wFormatTag == WAVE_FORMAT_PCM && f->nChannels == 1 && f->wBitsPerSample == 16) {
            return S_OK;
        }
        if (d_.closest && closest) {
            *closest = d_.closest->allocate();
            return S_FALSE;
        }
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** f) override {
        if (FAILED(d_.mix_format)) return d_.mix_format;
        *f = d_.mix.allocate();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Start() override {
        std::lock_guard lock(s_->mutex);
        if (s_->invalidated) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (FAILED(d_.start)) return d_.start;
        ++s_->starts;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        std::lock_guard lock(s_->mutex);
        // Counted even on a lost device, so a test can see that the backend stopped its stream
        // exactly once.
        ++s_->stops;
        return s_->invalidated ? AUDCLNT_E_DEVICE_INVALIDATED : S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE e) override {
        std::lock_guard lock(s_->mutex);
        s_->event = e;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** out) override {
        *out = nullptr;
        if (FAILED(d_.get_service)) return d_.get_service;
        if (IsEqualIID(iid, __uuidof(IAudioCaptureClient))) {
            *out = static_cast<IAudioCaptureClient*>(new FakeCapture(s_, frame_));
            return S_OK;
        }
        if (IsEqualIID(iid, __uuidof(IAudioRenderClient))) {
            *out = static_cast<IAudioRenderClient*>(new FakeRender(s_, frame_));
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE IsOffloadCapable(AUDIO_STREAM_CATEGORY, WINBOOL*) override { return E_NOTIMPL; }
    // A refusal leaves properties_set false; on success the struct is copied, as the caller's may
    // be gone by the time the test looks.
    HRESULT STDMETHODCALLTYPE SetClientProperties(const AudioClientProperties* p) override {
        std::lock_guard lock(s_->mutex);
        if (FAILED(d_.set_properties)) return d_.set_properties;
        s_->properties_set = true;
        s_->properties = *p;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBufferSizeLimits(const WAVEFORMATEX*, WINBOOL, REFERENCE_TIME*, REFERENCE_TIME*) override {
        return E_NOTIMPL;
    }

protected:
    bool answers(REFIID iid) override {
        if (IsEqualIID(iid, __uuidof(IAudioClient))) return true;
        return d_.has_client2 && IsEqualIID(iid, __uuidof(IAudioClient2));
    }

private:
    Device d_;
    std::shared_ptr<StreamState> s_;
    std::size_t frame_ = 2;
};

class FakeStore final : public Unknown<IPropertyStore> {
public:
    explicit FakeStore(std::wstring name) : name_(std::move(name)) {}
    HRESULT STDMETHODCALLTYPE GetCount(DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* v) override {
        PropVariantInit(v);
        // An unknown key or a device without a name still answers S_OK, with the value left as
        // VT_EMPTY by PropVariantInit.
        if (IsEqualGUID(key.fmtid, PKEY_Device_FriendlyName.fmtid) && key.pid == PKEY_Device_FriendlyName.pid &&
            !name_.empty()) {
            v->vt = VT_LPWSTR;
            v->pwszVal = co_text(name_);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Commit() override { return E_NOTIMPL; }

private:
    std::wstring name_;
};

class FakeDevice final : public Unknown<IMMDevice> {
public:
    FakeDevice(std::shared_ptr<World> w, Device d) : w_(std::move(w)), d_(std::move(d)) {}
    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** out) override {
        *out = nullptr;
        if (FAILED(d_.activate)) return d_.activate;
        // Only IAudioClient can be activated; IAudioClient2 is reached by querying the client,
        // where has_client2 decides.
        if (!IsEqualIID(iid, __uuidof(IAudioClient))) return E_NOINTERFACE;
        auto s = std::make_shared<StreamState>();
        // Narrows the id one character at a time, which suits the plain ASCII ids the tests use.
        s->device.assign(d_.id.begin(), d_.id.end());
        {
            std::lock_guard lock(w_->mutex);
            w_->streams.push_back(s);
        }
        *out = static_cast<IAudioClient*>(new FakeClient(d_, s));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore** out) override {
        *out = new FakeStore(d_.name);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
        HRESULT hr;
        {
            std::lock_guard lock(w_->mutex);
            // Read from the World at call time, unlike the copied Device, so GetId can be made to
            // fail on devices already handed out.
            hr = w_->get_id;
        }
        if (FAILED(hr)) return hr;
        *id = co_text(d_.id);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* s) override {
        *s = DEVICE_STATE_ACTIVE;
        return S_OK;
    }

private:
    std::shared_ptr<World> w_;
    Device d_;
};

// A snapshot of the matching devices taken at enumeration; later changes to World::devices do not
// reach it.
class FakeCollection final : public Unknown<IMMDeviceCollection> {
public:
    FakeCollection(std::shared_ptr<World> w, std::vector<Device> d, HRESULT count)
        : w_(std::move(w)), d_(std::move(d)), count_(count) {}
    HRESULT STDMETHODCALLTYPE GetCount(UINT* n) override {
        if (FAILED(count_)) return count_;
        *n = static_cast<UINT>(d_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Item(UINT i, IMMDevice** out) override {
        *out = nullptr;
        if (i >= d_.size()) return E_INVALIDARG;
        *out = new FakeDevice(w_, d_[i]);
        return S_OK;
    }

private:
    std::shared_ptr<World> w_;
    std::vector<Device> d_;
    HRESULT count_;
};

class FakeEnumerator final : public Unknown<IMMDeviceEnumerator> {
public:
    explicit FakeEnumerator(std::shared_ptr<World> w) : w_(std::move(w)) {}
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** out) override {
        std::lock_guard lock(w_->mutex);
        *out = nullptr;
        if (FAILED(w_->enum_endpoints)) return w_->enum_endpoints;
        // Insists that the caller asks for active endpoints only.
        if (mask != DEVICE_STATE_ACTIVE) return E_INVALIDARG;
        std::vector<Device> picked;
        for (const Device& d : w_->devices) {
            if (d.flow == flow) picked.push_back(d);
        }
        *out = new FakeCollection(w_, std::move(picked), w_->get_count);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** out) override {
        std::lock_guard lock(w_->mutex);
        *out = nullptr;
        // Noted before the failure check, so lookups that fail are recorded too.
        w_->default_roles.push_back(role);
        if (FAILED(w_->default_endpoint)) return w_->default_endpoint;
        // Roles other than communications share the console table, so a test can set a default
        // that the communications role must not find.
        const auto& table = role == eCommunications ? w_->defaults : w_->console_defaults;
        const auto it = table.find(flow);
        if (it == table.end()) return E_NOTFOUND;
        const Device* d = w_->find(it->second);
        // A default naming an id that is not in devices is answered like having no default at all.
        if (d == nullptr) return E_NOTFOUND;
        *out = new FakeDevice(w_, *d);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** out) override {
        std::lock_guard lock(w_->mutex);
        *out = nullptr;
        const Device* d = w_->find(id);
        if (d == nullptr) return E_NOTFOUND;
        *out = new FakeDevice(w_, *d);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* c) override {
        std::lock_guard lock(w_->mutex);
        // A refused registration neither counts nor takes a reference.
        if (FAILED(w_->register_callback)) return w_->register_callback;
        ++w_->registrations;
        c->AddRef();
        w_->client = c;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* c) override {
        std::lock_guard lock(w_->mutex);
        ++w_->unregistrations;
        // The reference taken at registration is dropped only for the client that is registered
        // now, while the call is counted either way.
        if (w_->client == c) {
            w_->client = nullptr;
            c->Release();
        }
        return S_OK;
    }

private:
    std::shared_ptr<World> w_;
};

}  // namespace brenvo::test::wasapi
