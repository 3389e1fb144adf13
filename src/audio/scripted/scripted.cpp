/*
 * Simulates an audio backend whose devices, failures and timing are set by a shared Script.
 * Opening a stream builds a StreamCore, which is the device side, and hands back a Capture or
 * Render that reaches it through the sample ring. Ticks move the samples period by period: step
 * drives them by hand, or a thread per stream does so in real-time mode. Locks are taken core
 * first, then script, so code that visits cores copies the list and lets go of the script's mutex
 * before it touches them. Latches stall chosen calls outside those locks.
 */
#include "audio/scripted/scripted.h"

#include <algorithm>
#include <thread>

namespace brenvo::audio::scripted {

// ---- latch ----

void Latch::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}
void Latch::open() {
    std::lock_guard lock(mutex_);
    closed_ = false;
    cv_.notify_all();
}
void Latch::pass() {
    std::unique_lock lock(mutex_);
    // Counted before the wait so that waiting() shows a thread that is stuck here; an open latch
    // lets the call through within the one lock.
    ++waiting_;
    cv_.wait(lock, [&] { return !closed_; });
    --waiting_;
}
bool Latch::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}
int Latch::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

// ---- the device side of a stream ----

struct StreamCore {
    bool capture = true;
    std::string opened_by;
    std::string endpoint;
    std::uint32_t rate = 48000;
    std::uint32_t frames = 960;
    SampleRing ring;
    SharedMeter meter;
    Duration latency;
    bool echo = false;
    std::atomic<bool> lost{false};
    std::atomic<bool> closed{false};
    std::optional<std::uint64_t> lose_at;
    std::shared_ptr<const std::vector<std::int16_t>> source;
    std::weak_ptr<Script> script;  // the script keeps every core: no cycle
    SharedDone thread_done;  // real-time streams

    // Guarded by `mutex`: the device side and the test's reads.
    mutable std::mutex mutex;
    std::size_t position = 0;
    std::uint64_t periods = 0;
    std::uint64_t underrun = 0;
    std::uint64_t dropped = 0;
    std::vector<std::int16_t> recorded;
    std::vector<std::chrono::steady_clock::time_point> written_at;
    std::vector<std::int16_t> scratch;
    std::uint32_t owed = 0;  // periods a late glitch still owes

    StreamCore(std::size_t ring_request) : ring(ring_request) {}

    void one_period() {
        if (capture) {
            scratch.assign(frames, 0);
            // With no source, or an empty one, the period stays silent; the test also keeps the
            // modulo below from dividing by zero.
            if (source && !source->empty()) {
                for (auto& s : scratch) {
                    s = (*source)[position];
                    position = (position + 1) % source->size();
                }
            }
            meter->apply(scratch, scratch.size());
            const std::size_t put = ring.write_some(scratch);
            dropped += scratch.size() - put;
            written_at.push_back(std::chrono::steady_clock::now());
        } else {
            scratch.assign(frames, 0);
            const std::size_t got = ring.read_some(scratch);
            // The meter counts the full period though only the samples that came are scaled. With
            // 960 frames and 700 queued, 700 are recorded and underrun grows by 260; the gap
            // leaves no silence in recorded.
            meter->apply(std::span<std::int16_t>(scratch.data(), got), frames);
            recorded.insert(recorded.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(got));
            underrun += frames - got;
        }
    }

    // One period of the device's clock, with the script's glitches applied.
    void tick() {
        if (closed.load() || lost.load()) return;
        std::lock_guard lock(mutex);
        // Periods count from 1. With lose_at 3, two periods run and the third marks the stream
        // lost without moving any samples.
        ++periods;
        if (lose_at && periods >= *lose_at) {
            lost.store(true);
            return;
        }
        // Late moves a period to the next tick: Late at period 5 runs none, and period 6 then runs
        // 1 + 1 = 2.
        std::uint32_t runs = 1 + owed;
        owed = 0;
        if (auto sc = script.lock()) {
            std::lock_guard slock(sc->mutex);
            for (const auto& g : sc->glitches_) {
                if (g.endpoint != endpoint || g.period != periods) continue;
                switch (g.glitch) {
                    case Glitch::Drop: runs = 0; break;
                    case Glitch::Repeat: runs = 2; break;
                    case Glitch::Late:
                        runs = 0;
                        owed = 1;
                        break;
                    case Glitch::Burst: runs = g.count; break;
                }
            }
        }
        for (std::uint32_t i = 0; i < runs; ++i) one_period();
    }
};

namespace {

template <typename Base>
class ScriptedStream : public Base {
public:
    explicit ScriptedStream(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {}
    ~ScriptedStream() override {
        // Set before the stall so that later ticks move no samples while the close hangs. A tick
        // already past its check may still finish, and a real-time stream then waits for its
        // thread, two seconds at most.
        core_->closed.store(true);
        // A stuck close: the dropping thread hangs here until the test lets go.
        if (auto sc = core_->script.lock()) sc->close_stall.pass();
        if (core_->thread_done) core_->thread_done->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
    }
    StreamBase::PeriodAndRate period_and_rate() const override { return {core_->frames, core_->rate}; }
    std::string endpoint_id() const override { return core_->endpoint; }
    bool device_lost() override {
        if (latched_) return true;
        latched_ = core_->lost.load();
        return latched_;
    }
    SharedMeter meter() const override { return core_->meter; }
    Duration latency() const override { return core_->latency; }

protected:
    std::shared_ptr<StreamCore> core_;
    bool latched_ = false;
};

class Capture final : public ScriptedStream<CaptureStream> {
public:
    using ScriptedStream::ScriptedStream;
    // The caller consumes here and the device tick produces, which keeps the ring to one thread on
    // each side. Render swaps the two roles.
    bool read(std::span<std::int16_t> out) override { return core_->ring.read_exact(out); }
    bool system_echo_cancellation() const override { return core_->echo; }
};

class Render final : public ScriptedStream<RenderStream> {
public:
    using ScriptedStream::ScriptedStream;
    bool write(std::span<const std::int16_t> samples) override { return core_->ring.write_exact(samples); }
    std::uint64_t queued() const override { return core_->ring.queued(); }
    std::uint64_t extra_queue_target() const override { return 0; }
    std::uint64_t status_counter() const override { return 0; }
};

StreamView view_of(const StreamCore& c) {
    std::lock_guard lock(c.mutex);
    StreamView v;
    v.endpoint_id = c.endpoint;
    v.opened_by = c.opened_by;
    v.rate_hz = c.rate;
    v.frames = c.frames;
    v.closed = c.closed.load();
    v.recorded = c.recorded;
    v.underrun = c.underrun;
    v.dropped = c.dropped;
    v.periods = c.periods;
    v.written_at = c.written_at;
    return v;
}

}  // namespace

// ---- script ----

void Script::add_device(ScriptDevice d) {
    std::lock_guard lock(mutex);
    devices_.push_back(std::move(d));
}

// An absent device vanishes from enumerate and new opens on it find no endpoint, but streams
// already open on it keep running; lose_at is what ends those.
void Script::set_present(const std::string& endpoint, bool present) {
    std::lock_guard lock(mutex);
    for (auto& d : devices_) {
        if (d.endpoint_id == endpoint) d.present = present;
    }
}

void Script::set_default(bool capture, std::optional<std::string> endpoint) {
    std::lock_guard lock(mutex);
    (capture ? default_capture_ : default_render_) = std::move(endpoint);
}

// Takes no lock: the caller holds the mutex, and the pointer is good only until devices_ grows.
ScriptDevice* Script::device(const std::string& endpoint) {
    for (auto& d : devices_) {
        if (d.endpoint_id == endpoint) return &d;
    }
    return nullptr;
}

void Script::set_source(std::vector<std::int16_t> samples) {
    std::lock_guard lock(mutex);
    // A new vector replaces the pointer, so open streams go on reading the one they took at open.
    source_ = std::make_shared<const std::vector<std::int16_t>>(std::move(samples));
}

void Script::fail_enumerate(std::optional<std::string> text) {
    std::lock_guard lock(mutex);
    enumerate_failure_ = std::move(text);
}

void Script::glitch(const std::string& endpoint, std::uint64_t period, Glitch g, std::uint32_t count) {
    std::lock_guard lock(mutex);
    // The period counts the ticks of each stream on the endpoint from 1, so a reopened stream
    // meets the same glitch again. The count matters only for Burst.
    glitches_.push_back(PlannedGlitch{endpoint, period, g, count});
}

void Script::step(std::size_t periods) {
    std::vector<std::shared_ptr<StreamCore>> live;
    {
        std::lock_guard lock(mutex);
        for (const auto& c : cores_) {
            // Real-time streams have their own thread and would get extra periods if they were
            // stepped as well.
            if (!c->closed.load() && !c->thread_done) live.push_back(c);
        }
    }
    for (std::size_t i = 0; i < periods; ++i) {
        for (const auto& c : live) c->tick();
    }
}

std::vector<StreamView> Script::streams() const {
    std::vector<std::shared_ptr<StreamCore>> all;
    {
        std::lock_guard lock(mutex);
        all = cores_;
    }
    std::vector<StreamView> out;
    for (const auto& c : all) out.push_back(view_of(*c));
    return out;
}

std::optional<StreamView> Script::last_stream(const std::string& opened_by) const {
    std::optional<StreamView> found;
    for (auto& v : streams()) {
        if (v.opened_by == opened_by) found = std::move(v);
    }
    return found;
}

std::vector<std::string> Script::calls() const {
    std::lock_guard lock(mutex);
    return calls_;
}

std::size_t Script::open_count() const {
    std::lock_guard lock(mutex);
    // Closed streams stay in the list, so this counts opens that got as far as a core, not streams
    // now open.
    return cores_.size();
}

std::vector<bool> Script::echo_settings() const {
    std::lock_guard lock(mutex);
    return echo_;
}

// ---- backend ----

ScriptedBackend::ScriptedBackend(std::shared_ptr<Script> script)
    : script_(std::move(script)), watch_(std::make_shared<Watch>()) {
    auto done = std::make_shared<DoneFlag>();
    // Copies of the shared pointers go into the thread, so it does not touch the backend object.
    // It empties the pending notifications into the queue one at a time, until kNoNotification
    // says none is left.
    const bool started = spawn_thread("brenvo-audio-watch", [script = script_, watch = watch_, done] {
        while (!watch->stop.load()) {
            script->watch_pause.pass();
            for (;;) {
                const std::uint8_t b = script->pending_.take();
                if (b == kNoNotification) break;
                std::lock_guard lock(watch->mutex);
                watch->queue.push_back(b);
            }
            std::this_thread::sleep_for(script->watch_interval);
        }
        done->set();
    });
    // Left empty when the thread did not start, so the destructor does not wait for a flag nobody
    // sets.
    if (started) watch_done_ = std::move(done);
}

ScriptedBackend::~ScriptedBackend() {
    // The thread looks at stop once per round, so the wait can last a watch_interval, and a closed
    // watch_pause must be opened before it can end.
    watch_->stop.store(true);
    if (watch_done_) watch_done_->wait();
}

bool ScriptedBackend::watch_running() const { return watch_done_ && !watch_done_->done(); }

std::variant<std::vector<DeviceInfo>, std::string> ScriptedBackend::enumerate() {
    // Stalled before the lock, so the script can still be used while this call hangs.
    script_->enumerate_stall.pass();
    std::lock_guard lock(script_->mutex);
    script_->calls_.push_back("enumerate");
    if (script_->enumerate_failure_) return *script_->enumerate_failure_;
    std::vector<DeviceInfo> out;
    // Capture devices first, then render devices, as the platform lists them.
    for (int pass = 0; pass < 2; ++pass) {
        // A device with both directions is listed twice, once per pass, with the other direction's
        // channels set to 0.
        for (const auto& d : script_->devices_) {
            if (!d.present) continue;
            const bool in = d.input_channels > 0;
            const bool out_dir = d.output_channels > 0;
            if ((pass == 0 && !in) || (pass == 1 && !out_dir)) continue;
            DeviceInfo info;
            info.endpoint_id = d.endpoint_id;
            info.name = d.name;
            info.input_channels = pass == 0 ? d.input_channels : 0;
            info.output_channels = pass == 1 ? d.output_channels : 0;
            info.default_input = pass == 0 && script_->default_capture_ == d.endpoint_id;
            info.default_output = pass == 1 && script_->default_render_ == d.endpoint_id;
            out.push_back(std::move(info));
        }
    }
    return out;
}

std::uint8_t ScriptedBackend::next_notification() {
    std::lock_guard lock(watch_->mutex);
    if (watch_->queue.empty()) return kNoNotification;
    const std::uint8_t b = watch_->queue.front();
    watch_->queue.pop_front();
    return b;
}

template <typename S>
OpenResult<S> ScriptedBackend::open(bool capture, const char* by, std::optional<std::string> endpoint,
                                    std::optional<std::uint32_t> frames, std::uint32_t rate) {
    // A request refused here leaves no trace in the calls or the echo settings, since it returns
    // before either is recorded.
    auto checked = check_open(endpoint, frames, rate, echo_);
    if (auto* refused = std::get_if<OpenRefused>(&checked)) return *refused;
    const StreamConfig config = std::get<StreamConfig>(checked);
    script_->open_stall.pass();
    std::unique_lock lock(script_->mutex);
    script_->calls_.push_back(std::string("open_") + by);
    script_->echo_.push_back(config.echo_cancellation);
    const std::optional<std::string> chosen =
        config.endpoint ? config.endpoint : (capture ? script_->default_capture_ : script_->default_render_);
    // No name given and no default set gets the same answer as an unknown, absent or
    // wrong-direction device; only a present device with the right channels can give its own
    // refusal.
    if (!chosen) return NoEndpoint{};
    ScriptDevice* d = script_->device(*chosen);
    if (!d || !d->present || (capture ? d->input_channels : d->output_channels) == 0) return NoEndpoint{};
    if (d->refuse) return OpenRefused{*d->refuse};
    const std::uint32_t device_rate = d->rate_hz == 0 ? config.rate_hz : d->rate_hz;
    const auto period = wasapi::rescale_period(config.rate_hz, config.frames, device_rate);
    if (!period) return OpenRefused{"the device's rate does not take the period"};
    // At least two periods, so one side can work a full period ahead of the other. With 960 frames
    // and one ring period the request is 1920, and the ring rounds it up to 2048.
    const std::size_t request = std::max<std::size_t>(period->frames * config.ring_periods, 2 * period->frames);
    auto core = std::make_shared<StreamCore>(request);
    core->capture = capture;
    core->opened_by = by;
    core->endpoint = d->endpoint_id;
    core->rate = period->rate;
    core->frames = period->frames;
    core->meter = std::make_shared<GainMeter>(level_window(config.rate_hz));
    core->meter->set_window(level_window(period->rate));
    core->latency = d->latency;
    core->echo = capture && config.echo_cancellation;
    core->lose_at = d->lose_at_period;
    core->source = script_->source_;
    core->script = script_;
    const bool real_time = script_->real_time;
    script_->cores_.push_back(core);
    lock.unlock();
    if (real_time) {
        auto done = std::make_shared<DoneFlag>();
        core->thread_done = done;
        // 960 frames at 48000 Hz give 20,000,000 ns. Multiplying in 64 bits before dividing keeps
        // the result exact to the nanosecond.
        const auto interval = std::chrono::nanoseconds(std::uint64_t{1'000'000'000} * core->frames / core->rate);
        std::weak_ptr<StreamCore> weak = core;
        const bool started = spawn_thread("brenvo-wasapi", [weak, done, interval] {
            auto next = std::chrono::steady_clock::now();
            for (;;) {
                // Held only for the tick: c is reset before the sleep, so this thread does not
                // keep the core alive while it waits.
                auto c = weak.lock();
                if (!c || c->closed.load()) break;
                c->tick();
                c.reset();
                // Added to the previous deadline, not to the current time, so delays do not add
                // up; a late thread runs the missed ticks back to back.
                next += interval;
                std::this_thread::sleep_until(next);
            }
            done->set();
        });
        if (!started) {
            // The core is already in the script's list, so it is marked closed to keep step from
            // driving it.
            core->closed.store(true);
            core->thread_done.reset();
            return OpenRefused{wasapi::WasapiError{wasapi::WasapiError::ThreadStart{}}.message()};
        }
    }
    if constexpr (std::is_same_v<S, CaptureStream>) {
        return std::unique_ptr<CaptureStream>(std::make_unique<Capture>(core));
    } else {
        return std::unique_ptr<RenderStream>(std::make_unique<Render>(core));
    }
}

OpenResult<CaptureStream> ScriptedBackend::open_capture(std::optional<std::string> endpoint,
                                                        std::optional<std::uint32_t> frames, std::uint32_t rate) {
    return open<CaptureStream>(true, "capture", std::move(endpoint), frames, rate);
}

OpenResult<RenderStream> ScriptedBackend::open_render(std::optional<std::string> endpoint,
                                                      std::optional<std::uint32_t> frames, std::uint32_t rate) {
    return open<RenderStream>(false, "render", std::move(endpoint), frames, rate);
}

OpenResult<RenderStream> ScriptedBackend::open_ringer(std::optional<std::string> endpoint,
                                                      std::optional<std::uint32_t> frames, std::uint32_t rate) {
    return open<RenderStream>(false, "ringer", std::move(endpoint), frames, rate);
}

DuplexResult ScriptedBackend::open_duplex(std::optional<std::string> capture_endpoint,
                                          std::optional<std::string> render_endpoint,
                                          std::optional<std::uint32_t> frames, std::uint32_t rate) {
    // Render opens first, which is the order calls() shows. Each half carries its own result, so
    // one may fail while the other opens.
    auto render = open_render(std::move(render_endpoint), frames, rate);
    auto capture = open_capture(std::move(capture_endpoint), frames, rate);
    return DuplexResult{std::move(capture), std::move(render)};
}

bool ScriptedBackend::duplex_only() { return script_->duplex_only; }
bool ScriptedBackend::role_has_own_device(Role role) { return script_->own_device[index(role)]; }
// Read at each open, so streams already open keep their setting.
void ScriptedBackend::set_system_echo_cancellation(bool on) { echo_ = on; }
std::optional<ThreadHook> ScriptedBackend::thread_booster() { return std::nullopt; }

}  // namespace brenvo::audio::scripted
