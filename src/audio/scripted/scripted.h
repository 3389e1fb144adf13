#pragma once
// A backend the tests script: device lists and notifications, streams whose
// device side runs on a virtual clock the test steps (or on real time), tones or
// sample files in and recordings out, and the failures a platform can show:
// lost devices, refusals, missing endpoints, stalled calls, glitches and thread
// starts that fail. Built into test binaries only.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/backend.h"
#include "audio/thread.h"
#include "audio/wasapi/format.h"

namespace brenvo::audio::scripted {

// A call that blocks while the latch is closed.
class Latch {
public:
    void close();
    void open();
    void pass();  // waits while closed
    bool closed() const;
    // How many callers are blocked in pass().
    int waiting() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool closed_ = false;
    int waiting_ = 0;
};

enum class Glitch : std::uint8_t { Drop, Repeat, Late, Burst };

struct ScriptDevice {
    std::string endpoint_id;
    std::string name;
    std::uint32_t input_channels = 0;
    std::uint32_t output_channels = 0;
    bool present = true;
    std::uint32_t rate_hz = 0;  // 0: runs at the requested rate
    Duration latency = Duration::from_millis(10);
    std::optional<std::string> refuse;  // opens answer refused with this text
    std::optional<std::uint64_t> lose_at_period;
};

inline ScriptDevice make_device(std::string endpoint, std::string name, std::uint32_t in, std::uint32_t out) {
    ScriptDevice d;
    d.endpoint_id = std::move(endpoint);
    d.name = std::move(name);
    d.input_channels = in;
    d.output_channels = out;
    return d;
}

// What a stream did, for the test to read.
struct StreamCore;
struct StreamView {
    std::string endpoint_id;
    std::string opened_by;  // "capture", "render" or "ringer"
    std::uint32_t rate_hz = 0;
    std::uint32_t frames = 0;
    bool closed = false;
    std::vector<std::int16_t> recorded;  // render streams: what the device played
    std::uint64_t underrun = 0;          // render: frames it had to fill with silence
    std::uint64_t dropped = 0;           // capture: samples the ring had no room for
    std::uint64_t periods = 0;
    std::vector<std::chrono::steady_clock::time_point> written_at;  // capture: when each period reached the ring
};

class Script {
public:
    // ---- setup ----
    void add_device(ScriptDevice d);
    void set_present(const std::string& endpoint, bool present);
    void set_default(bool capture, std::optional<std::string> endpoint);
    ScriptDevice* device(const std::string& endpoint);
    void set_source(std::vector<std::int16_t> samples);  // what microphones capture, looped
    void fail_enumerate(std::optional<std::string> text);
    void glitch(const std::string& endpoint, std::uint64_t period, Glitch g, std::uint32_t count = 1);

    bool duplex_only = false;
    std::array<bool, 3> own_device = {true, true, true};
    bool real_time = false;
    std::chrono::milliseconds watch_interval{2};
    Latch enumerate_stall;
    Latch open_stall;
    Latch close_stall;
    Latch watch_pause;

    // ---- platform notifications (coalesced as the notification client does) ----
    void notify(std::uint32_t kind_bit) { pending_.mark(kind_bit); }

    // ---- the virtual clock: one device period on every running stream ----
    void step(std::size_t periods = 1);

    // ---- what happened ----
    std::vector<StreamView> streams() const;
    std::optional<StreamView> last_stream(const std::string& opened_by) const;
    std::vector<std::string> calls() const;
    std::size_t open_count() const;
    std::vector<bool> echo_settings() const;

    // ---- used by the backend ----
    wasapi::PendingKinds pending_;
    mutable std::mutex mutex;
    std::vector<ScriptDevice> devices_;
    std::optional<std::string> default_capture_;
    std::optional<std::string> default_render_;
    std::shared_ptr<const std::vector<std::int16_t>> source_;
    std::optional<std::string> enumerate_failure_;
    std::vector<std::shared_ptr<StreamCore>> cores_;
    std::vector<std::string> calls_;
    std::vector<bool> echo_;
    struct PlannedGlitch {
        std::string endpoint;
        std::uint64_t period;
        Glitch glitch;
        std::uint32_t count;
    };
    std::vector<PlannedGlitch> glitches_;
};

class ScriptedBackend final : public AudioBackend {
public:
    explicit ScriptedBackend(std::shared_ptr<Script> script);
    ~ScriptedBackend() override;

    std::variant<std::vector<DeviceInfo>, std::string> enumerate() override;
    std::uint8_t next_notification() override;
    OpenResult<CaptureStream> open_capture(std::optional<std::string> endpoint, std::optional<std::uint32_t> frames,
                                           std::uint32_t rate) override;
    OpenResult<RenderStream> open_render(std::optional<std::string> endpoint, std::optional<std::uint32_t> frames,
                                         std::uint32_t rate) override;
    OpenResult<RenderStream> open_ringer(std::optional<std::string> endpoint, std::optional<std::uint32_t> frames,
                                         std::uint32_t rate) override;
    DuplexResult open_duplex(std::optional<std::string> capture_endpoint, std::optional<std::string> render_endpoint,
                             std::optional<std::uint32_t> frames, std::uint32_t rate) override;
    bool duplex_only() override;
    bool role_has_own_device(Role role) override;
    void set_system_echo_cancellation(bool on) override;
    std::optional<ThreadHook> thread_booster() override;

    bool watch_running() const;

private:
    template <typename S>
    OpenResult<S> open(bool capture, const char* by, std::optional<std::string> endpoint,
                       std::optional<std::uint32_t> frames, std::uint32_t rate);

    struct Watch {
        std::mutex mutex;
        std::deque<std::uint8_t> queue;
        std::atomic<bool> stop{false};
    };
    std::shared_ptr<Script> script_;
    std::shared_ptr<Watch> watch_;
    bool echo_ = true;
    SharedDone watch_done_;  // none when the watch thread did not start
};


}  // namespace brenvo::audio::scripted
