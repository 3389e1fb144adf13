#pragma once
// The audio device engine of a stack in device mode: the device table and
// selections, the roles' streams, the parties the pump serves, the per-party
// and per-direction gain, and the threads that open, close and probe devices.
// Every operation here runs with the engine's lock held (SharedEngine::mutex).

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/backend.h"
#include "audio/bridge.h"
#include "audio/error.h"
#include "audio/pump.h"
#include "audio/thread.h"
#include "base/result.h"

namespace brenvo::audio {

struct AudioEngineSettings {
    std::chrono::nanoseconds probe_timeout = std::chrono::seconds(3);
    std::uint32_t device_rate_hz = 48000;
    bool manual_activation = false;
    bool system_echo_cancellation = true;
};
// From the stack's configuration members.
AudioEngineSettings settings_from(std::uint32_t audio_probe_ms, std::uint32_t audio_device_rate_hz,
                                  std::uint32_t audio_activation, std::uint32_t system_echo_cancellation);

// The backend behind its own mutex, shared with probe and opener threads.
struct SharedBackend {
    explicit SharedBackend(std::unique_ptr<AudioBackend> b) : backend(std::move(b)) {}
    std::mutex mutex;
    std::unique_ptr<AudioBackend> backend;
};
using BackendRef = std::shared_ptr<SharedBackend>;

struct DeviceEntry {
    std::string endpoint_id;
    std::string name;
    std::uint32_t id = 0;
    std::uint32_t input_channels = 0;
    std::uint32_t output_channels = 0;
    bool default_input = false;
    bool default_output = false;
    bool present = false;
};

struct OpenRequest {
    Origin origin = Origin::Engine;
    Role role = Role::Microphone;
    EventKind kind = EventKind::Opened;
    std::uint8_t event_byte = 0;
    friend bool operator==(const OpenRequest&, const OpenRequest&) = default;
};

using AnyOpenResult = std::variant<std::unique_ptr<CaptureStream>, std::unique_ptr<RenderStream>, DeviceError>;

struct OpenOutcome {
    std::vector<std::pair<Role, AnyOpenResult>> results;
    std::optional<std::vector<DeviceInfo>> devices;
};

struct PendingOpen {
    Receiver<OpenOutcome> answer;
    std::vector<OpenRequest> requests;
    SteadyTime started;
    SharedDone done;
    std::uint64_t generation = 0;
    bool timeout_reported = false;
};

struct PumpLink {
    Sender<PumpCommand> commands;
    Receiver<PumpReturn> returned;
    SharedDone done;
    SharedStatus status;
};

struct RoleStream {
    std::string endpoint_id;
    Duration latency;
    SharedMeter meter;
    std::uint32_t frames = 0;
    std::uint32_t rate_hz = 0;
    bool echo_cancellation = false;
};

struct EngineInfo {
    bool microphone_open = false;
    std::uint32_t microphone_rate_hz = 0;
    bool speaker_open = false;
    std::uint32_t speaker_rate_hz = 0;
    Duration render_delay;
    bool active = false;
    bool system_echo_cancellation = false;
};

enum class SelectAnswer : std::uint8_t { NoSuchDevice = 0, NoChannels = 1, Absent = 2, NotOwnDevice = 3, Done = 4 };

using DeviceResult = Result<std::vector<DeviceEntry>, DeviceError>;
using VoidResult = Result<void, DeviceError>;

class AudioEngine {
public:
    AudioEngine(std::unique_ptr<AudioBackend> backend, AudioEngineSettings settings, std::unique_ptr<PacketSink> sink,
                std::shared_ptr<const MediaClock> clock);
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;
    // Closes the devices and waits up to the probe time-out for busy threads.
    ~AudioEngine();

    // ---- controls ----
    VoidResult activate();
    void deactivate();
    VoidResult attach(std::uint64_t key, std::unique_ptr<AudioHostBridge> bridge);
    void detach(std::uint64_t key);
    void remove_call(std::uint64_t key);
    std::optional<std::array<SharedMeter, 2>> call_controls(std::uint64_t key) const;
    std::optional<std::uint16_t> call_level(std::uint64_t key, std::uint8_t direction) const;
    std::optional<bool> call_muted(std::uint64_t key, std::uint8_t direction) const;
    std::optional<std::uint16_t> call_gain(std::uint64_t key, std::uint8_t direction) const;
    bool set_call_gain(std::uint64_t key, std::uint8_t direction, std::uint16_t gain);
    bool set_call_muted(std::uint64_t key, std::uint8_t direction, bool muted);
    std::uint16_t level(std::uint8_t direction) const;
    void set_gain(std::uint8_t direction, std::uint16_t gain);
    void set_muted(std::uint8_t direction, bool muted);
    std::uint16_t gain(std::uint8_t direction) const { return gain_[direction & 1].gain; }
    bool muted(std::uint8_t direction) const { return gain_[direction & 1].muted; }
    void set_system_echo_cancellation(bool on);
    EngineInfo info() const;
    VoidResult ring(std::vector<std::int16_t> samples, std::uint32_t rate_hz, bool repeat);
    void stop_ringing();
    DeviceEvent pop_event();
    static std::uint16_t gain_to_steps(double gain) noexcept;

    // ---- devices and selection ----
    DeviceResult devices();
    DeviceResult refresh();
    void merge_devices(const std::vector<DeviceInfo>& list);
    SelectAnswer select(Role role, std::uint32_t id);
    std::uint32_t selected(Role role) const { return selected_[index(role)]; }
    std::uint32_t running_device_id(Role role) const;
    const std::vector<DeviceEntry>& table() const { return devices_; }

    // ---- the stack's poll ----
    void poll();
    // Whether the stack's poll should come back within 20 ms.
    bool wants_prompt_poll() const { return pending_.has_value() || !wanted_.empty(); }

    // ---- state, for the stack and for tests ----
    bool active() const { return pump_.has_value(); }
    bool ringing() const { return ringing_; }
    std::uint64_t pump_generation() const { return pump_generation_; }
    const std::vector<std::uint64_t>& parties() const { return parties_; }
    std::size_t parked_count() const { return parked_.size(); }
    bool holds_sink() const { return sink_ != nullptr; }
    const std::optional<RoleStream>& stream(Role role) const { return streams_[index(role)]; }
    SharedStatus pump_status() const { return pump_ ? pump_->status : nullptr; }
    std::size_t queued_events() const { return events_.size(); }
    bool duplex_only() const { return duplex_only_; }
    const AudioEngineSettings& settings() const { return settings_; }
    const std::vector<OpenRequest>& wanted_roles() const { return wanted_; }
    std::optional<std::vector<OpenRequest>> pending_requests() const;
    std::string debug() const;

    // The pump's loop clock, for tests of the real pump thread.
    void set_pump_timing(PumpTiming timing) { timing_ = std::move(timing); }

    // ---- internal steps (public for the stack's glue and for tests) ----
    enum class PumpStart : std::uint8_t { Started, NotStarted };
    Result<PumpStart, DeviceError> spawn_pump();
    VoidResult open_now();
    void queue_open(const std::vector<OpenRequest>& requests);
    void spawn_opener();
    bool settle_open();
    void spawn_closer(std::optional<std::chrono::nanoseconds> wait);
    void reap_closers();
    void reopen_role(Role role, Origin origin, EventKind kind, std::uint8_t event_byte, bool queued);

private:
    struct DirectionGain {
        std::uint16_t gain = 256;
        bool muted = false;
    };
    struct Parked {
        std::uint64_t key;
        std::unique_ptr<AudioHostBridge> bridge;
    };

    void push_event(EventKind kind, std::uint8_t role_or_direction, std::uint32_t device, Origin origin);
    std::array<SharedMeter, 2> controls_for(std::uint64_t key);
    void hand_parties_to_pump();
    bool send(PumpCommand cmd);
    void send_no_stream(Role role);
    std::optional<std::string> endpoint_for(Role role) const;
    bool ringer_has_own_device() const;
    void prune_busy();

    // Probes.
    Result<std::vector<DeviceInfo>, DeviceError> list_by_probe();
    AnyOpenResult open_capture_by_probe();
    AnyOpenResult open_render_by_probe(Role role);
    std::pair<AnyOpenResult, AnyOpenResult> open_duplex_by_probe();
    bool relist();  // list, merge, enumerated; false on failure
    void follow_selections(bool queued);

    VoidResult install_stream(Role role, AnyOpenResult result, Origin origin, EventKind kind, std::uint8_t event_byte,
                              bool lookup);
    void open_ringer_now(Origin origin);
    void close_ringer();
    void apply_open_outcome(PendingOpen pending, OpenOutcome outcome);
    void report_open_failure(const std::vector<OpenRequest>& requests, const DeviceError& error);
    void collect_late_return();
    std::uint32_t device_id_for_endpoint(const std::string& endpoint) const;

    std::optional<PumpLink> pump_;
    std::optional<PendingOpen> pending_;
    std::vector<DeviceEntry> devices_;
    std::vector<std::uint64_t> parties_;
    std::vector<Parked> parked_;
    std::deque<DeviceEvent> events_;
    std::vector<SharedDone> busy_;
    std::vector<OpenRequest> wanted_;
    std::array<std::optional<RoleStream>, 3> streams_;
    AudioEngineSettings settings_;
    std::array<DirectionGain, 2> gain_;
    BackendRef backend_;
    std::shared_ptr<const MediaClock> clock_;
    // Ordered by key, so nothing about them depends on hashing.
    std::map<std::uint64_t, std::array<SharedMeter, 2>> call_controls_;
    std::unique_ptr<PacketSink> sink_;
    std::optional<ThreadHook> pump_hook_;
    std::uint64_t pump_generation_ = 0;
    std::uint32_t next_device_id_ = 1;
    std::array<std::uint32_t, 3> selected_{};
    bool duplex_only_ = false;
    std::array<bool, 3> role_has_own_device_{};
    bool enumerated_ = false;
    bool ringing_ = false;
    PumpTiming timing_ = PumpTiming::real();
    // A pump's hand-back that did not come within the closing wait; the poll
    // collects it when it finally comes.
    std::optional<Receiver<PumpReturn>> late_return_;
    // What the last open_now gave the speaker and the ringer, for the ring.
    VoidResult last_speaker_result_{};
    std::optional<VoidResult> last_ringer_result_;
};

// The engine as the stack shares it: exports lock and wait, the poll only tries.
struct SharedEngine {
    template <typename... A>
    explicit SharedEngine(A&&... args) : engine(std::forward<A>(args)...) {}
    std::mutex mutex;
    AudioEngine engine;
};

// Runs one probe: the answer, or TimedOut when the thread cannot start, the
// backend is busy, the channel closes unanswered or the deadline passes.
struct ProbeList {};
struct ProbeCapture {
    std::optional<std::string> endpoint;
};
struct ProbeRender {
    Role role = Role::Speaker;
    std::optional<std::string> endpoint;
};
struct ProbeDuplex {
    std::optional<std::string> capture;
    std::optional<std::string> render;
};
struct ProbeRequest {
    std::variant<ProbeList, ProbeCapture, ProbeRender, ProbeDuplex> kind;
    std::uint32_t rate_hz = 48000;
    bool echo = true;
};
using ProbeAnswer = std::variant<std::vector<DeviceInfo>, AnyOpenResult, std::pair<AnyOpenResult, AnyOpenResult>>;
Result<ProbeAnswer, DeviceError> spawn_probe(const BackendRef& backend, ProbeRequest request,
                                             std::chrono::nanoseconds timeout);

}  // namespace brenvo::audio
