/*
 * Opens the microphone, speaker and ringer streams, hands them to a pump thread over a command
 * channel, and queues what happens to them as events. Platform calls that may block run on
 * short-lived probe or opener threads under the backend's mutex; the engine waits for them with a
 * deadline or collects their answer in poll(). A stream itself moves into the pump, and streams_
 * keeps just the facts and the shared meter. The packet sink exists once and travels with the
 * pump, so a new pump can start only after the old one has handed it back. No lock guards the
 * engine's own fields here, so calls into one engine must not overlap.
 */
#include "audio/engine.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace brenvo::audio {

namespace {

constexpr std::uint8_t role_byte(Role r) { return static_cast<std::uint8_t>(r); }

// Folds the three outcomes of an open into the one result type used for both directions: a stream
// moves through, a missing endpoint becomes no_device, and a refusal keeps its text.
AnyOpenResult from_capture(OpenResult<CaptureStream> r) {
    if (auto* s = std::get_if<std::unique_ptr<CaptureStream>>(&r)) return std::move(*s);
    if (std::holds_alternative<NoEndpoint>(r)) return DeviceError::no_device();
    return DeviceError::refused(std::get<OpenRefused>(r).text);
}

AnyOpenResult from_render(OpenResult<RenderStream> r) {
    if (auto* s = std::get_if<std::unique_ptr<RenderStream>>(&r)) return std::move(*s);
    if (std::holds_alternative<NoEndpoint>(r)) return DeviceError::no_device();
    return DeviceError::refused(std::get<OpenRefused>(r).text);
}

// Null when the result holds a stream. The pointer reads into `r`, so it is valid only as long as
// `r` is left alone.
const DeviceError* error_of(const AnyOpenResult& r) { return std::get_if<DeviceError>(&r); }

// Drops `payload` on a close thread whose done flag joins `busy`; on this thread
// when no thread starts.
template <typename T>
void drop_on_closer(std::vector<SharedDone>& busy, T payload) {
    auto done = std::make_shared<DoneFlag>();
    // The payload sits in a shared box so that this thread can still reach and drop it when the
    // new thread does not start.
    auto box = std::make_shared<std::optional<T>>(std::move(payload));
    const bool started = spawn_thread("brenvo-audio-close", [box, done] {
        // The payload goes before the flag is set: whoever waits on the flag may then take the
        // streams for closed.
        box->reset();
        done->set();
    });
    if (started) {
        // The flag joins the list only for a started thread. Otherwise the drop happens right here
        // and there is nothing left to wait for.
        busy.push_back(std::move(done));
    } else {
        box->reset();
    }
}

std::optional<SteadyTime> deadline_or_none(std::chrono::nanoseconds d) { return deadline_after(d); }

}  // namespace

// Turns the application's plain numbers into settings, with 0 standing for the default. Four zeros
// give a 3 s probe time-out, 48000 Hz, automatic activation and echo cancellation on. Only 1
// selects manual activation and only 2 switches the cancellation off; other values fall to the
// default side.
AudioEngineSettings settings_from(std::uint32_t audio_probe_ms, std::uint32_t audio_device_rate_hz,
                                  std::uint32_t audio_activation, std::uint32_t system_echo_cancellation) {
    AudioEngineSettings s;
    s.probe_timeout = audio_probe_ms == 0 ? std::chrono::nanoseconds(std::chrono::seconds(3))
                                          : std::chrono::nanoseconds(std::chrono::milliseconds(audio_probe_ms));
    s.device_rate_hz = audio_device_rate_hz == 0 ? 48000 : audio_device_rate_hz;
    s.manual_activation = audio_activation == 1;
    s.system_echo_cancellation = system_echo_cancellation != 2;
    return s;
}

// ---- probes ----

Result<ProbeAnswer, DeviceError> spawn_probe(const BackendRef& backend, ProbeRequest request,
                                             std::chrono::nanoseconds timeout) {
    using Answer = Result<ProbeAnswer, DeviceError>;
    // The worker owns what it touches: the shared backend, the request and the sender. It can
    // therefore outlive this call when the caller stops waiting for a stuck device.
    auto [tx, rx] = make_channel<Answer>();
    const bool started = spawn_thread("brenvo-audio-probe", [backend, request = std::move(request),
                                                            tx = std::move(tx)]() mutable {
        // A busy backend fails the probe at once instead of after the time-out. That is why
        // open_now, refresh and select settle a running opener before they probe.
        std::unique_lock lock(backend->mutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            // Another device call is still stuck: no platform call from here.
            (void)tx.send(Answer(fail(DeviceError::timed_out())));
            return;
        }
        AudioBackend& b = *backend->backend;
        // One fiftieth of a second, a 20 ms period: 48000 Hz gives 960 frames and 8000 Hz gives
        // 160.
        const std::uint32_t frames = request.rate_hz / 50;
        std::optional<Answer> answer;
        std::visit(
            [&](auto& kind) {
                using K = std::decay_t<decltype(kind)>;
                if constexpr (std::is_same_v<K, ProbeList>) {
                    auto listed = b.enumerate();
                    if (auto* list = std::get_if<std::vector<DeviceInfo>>(&listed)) {
                        answer.emplace(ProbeAnswer(std::move(*list)));
                    } else {
                        answer.emplace(fail(DeviceError::refused(std::get<std::string>(listed))));
                    }
                } else if constexpr (std::is_same_v<K, ProbeCapture>) {
                    // The setting belongs to the backend and not to the open call, so it is passed
                    // on before the open and under the same lock.
                    b.set_system_echo_cancellation(request.echo);
                    answer.emplace(ProbeAnswer(from_capture(b.open_capture(kind.endpoint, frames, request.rate_hz))));
                } else if constexpr (std::is_same_v<K, ProbeRender>) {
                    b.set_system_echo_cancellation(request.echo);
                    auto r = kind.role == Role::Ringer ? b.open_ringer(kind.endpoint, frames, request.rate_hz)
                                                       : b.open_render(kind.endpoint, frames, request.rate_hz);
                    answer.emplace(ProbeAnswer(from_render(std::move(r))));
                } else {
                    // What remains is the duplex request. Both halves travel in one answer, but
                    // each keeps its own stream or error.
                    b.set_system_echo_cancellation(request.echo);
                    DuplexResult d = b.open_duplex(kind.capture, kind.render, frames, request.rate_hz);
                    answer.emplace(ProbeAnswer(std::pair<AnyOpenResult, AnyOpenResult>(
                        from_capture(std::move(d.capture)), from_render(std::move(d.render)))));
                }
            },
            request.kind);
        // Unlocked before the answer goes out. The caller may start its next probe as soon as it
        // has the answer, as open_now does for the ringer, and that probe would fail if the mutex
        // were still held.
        lock.unlock();
        // A caller that stopped waiting refuses the answer: it is dropped here,
        // closing any stream that opened too late.
        (void)tx.send(std::move(*answer));
    });
    if (!started) return fail(DeviceError::timed_out());
    auto [state, value] = rx.recv_until(deadline_or_none(timeout));
    // Two cases end here: the deadline passed, or the worker went away without an answer.
    // Returning drops the receiver, which is what makes a late answer be refused.
    if (state != RecvState::Value) return fail(DeviceError::timed_out());
    return std::move(*value);
}

// ---- creation ----

AudioEngine::AudioEngine(std::unique_ptr<AudioBackend> backend, AudioEngineSettings settings,
                         std::unique_ptr<PacketSink> sink, std::shared_ptr<const MediaClock> clock)
    : settings_(settings), clock_(std::move(clock)), sink_(std::move(sink)) {
    // The backend is still private to this constructor, so these calls need no mutex. They must
    // come before it moves into the shared holder below; the answers are kept so that later
    // decisions need no platform call.
    backend->set_system_echo_cancellation(settings_.system_echo_cancellation);
    duplex_only_ = backend->duplex_only();
    pump_hook_ = backend->thread_booster();
    for (Role r : kRoles) role_has_own_device_[index(r)] = backend->role_has_own_device(r);
    backend_ = std::make_shared<SharedBackend>(std::move(backend));
}

// Does nothing without a pump. With one it may wait twice for up to the probe time-out, first for
// the pump's hand-back and then for the closes.
AudioEngine::~AudioEngine() { spawn_closer(settings_.probe_timeout); }

// ---- small helpers ----

void AudioEngine::push_event(EventKind kind, std::uint8_t role_or_direction, std::uint32_t device, Origin origin) {
    // The byte is a role for stream events and a direction for DefaultChanged. Device 0 means that
    // no device is known or, for a selection, the system default.
    events_.push_back(pack_event(kind, role_or_direction, device, origin));
}

DeviceEvent AudioEngine::pop_event() {
    if (events_.empty()) return kNoEvent;
    const DeviceEvent e = events_.front();
    events_.pop_front();
    return e;
}

// False without a pump or when the pump no longer receives. A refused command is destroyed here
// together with the stream or bridge it carries.
bool AudioEngine::send(PumpCommand cmd) {
    if (!pump_) return false;
    return !pump_->commands.send(std::move(cmd)).has_value();
}

void AudioEngine::send_no_stream(Role role) { send(PumpCommand{PumpCommand::SetStream{role, std::monostate{}}}); }

void AudioEngine::prune_busy() {
    // Forgets finished closes, so the list does not grow with every stop and reopen.
    std::erase_if(busy_, [](const SharedDone& d) { return d->done(); });
}

// Answers for absent devices too, so a device that was just unplugged can still be named in its
// event. 0 means the endpoint is not in the table.
std::uint32_t AudioEngine::device_id_for_endpoint(const std::string& endpoint) const {
    for (const DeviceEntry& e : devices_) {
        if (e.endpoint_id == endpoint) return e.id;
    }
    return 0;
}

// Nothing is returned both for selection 0 and for a selected device that is absent; either way
// the open goes to the system default. The selection itself stays, so follow_selections can move
// back when the device returns.
std::optional<std::string> AudioEngine::endpoint_for(Role role) const {
    const std::uint32_t sel = selected_[index(role)];
    if (sel == 0) return std::nullopt;
    for (const DeviceEntry& e : devices_) {
        if (e.id == sel && e.present) return e.endpoint_id;
    }
    return std::nullopt;
}

// The ringer gets a stream of its own only if the backend allows it and the selection is set and
// differs from the speaker's. With speaker 4 and ringer 4 there is none; with ringer 5 there is.
// Ids are compared, so speaker 0 and ringer 4 also count as different.
bool AudioEngine::ringer_has_own_device() const {
    return role_has_own_device_[2] && selected_[2] != 0 && selected_[2] != selected_[1];
}

// Creates a call's capture and playout meters on first use and hands out the same pair afterwards.
// They stay until remove_call, so gain and mute survive a detach and a new attach, and the pump
// works on the very meters the application sets.
std::array<SharedMeter, 2> AudioEngine::controls_for(std::uint64_t key) {
    auto it = call_controls_.find(key);
    if (it != call_controls_.end()) return it->second;
    const std::uint32_t w = level_window(settings_.device_rate_hz);
    std::array<SharedMeter, 2> meters = {std::make_shared<GainMeter>(w), std::make_shared<GainMeter>(w)};
    call_controls_.emplace(key, meters);
    return meters;
}

std::optional<std::vector<OpenRequest>> AudioEngine::pending_requests() const {
    if (!pending_) return std::nullopt;
    return pending_->requests;
}

// ---- the pump ----

Result<AudioEngine::PumpStart, DeviceError> AudioEngine::spawn_pump() {
    // No sink means that an earlier pump still has it or that the engine was built without one.
    // NotStarted keeps this apart from a thread that failed to start, and callers report it as a
    // time-out.
    if (!sink_) return PumpStart::NotStarted;
    auto [cmd_tx, cmd_rx] = make_channel<PumpCommand>();
    auto [ret_tx, ret_rx] = make_channel<PumpReturn>();
    auto status = std::make_shared<PumpStatus>();
    auto done = std::make_shared<DoneFlag>();
    // Boxed because the new thread needs the state after a good start and this thread needs the
    // sink out of it after a failed one. Once the thread has started, the box belongs to it.
    auto box = std::make_shared<std::optional<PumpState>>(std::in_place);
    PumpState& state = **box;
    state.commands = std::move(cmd_rx);
    state.returns = std::move(ret_tx);
    state.status = status;
    state.device_rate = settings_.device_rate_hz;
    state.clock = clock_;
    state.sink = std::move(sink_);
    state.hook = pump_hook_;
    const bool started = spawn_thread("brenvo-audio", [box, timing = timing_, done] {
        // Moved out of the box so that the channel ends live as long as the pump's run, not as
        // long as whoever still holds the box.
        PumpState s = std::move(**box);
        box->reset();
        pump_run(std::move(s), timing, done);
    });
    if (!started) {
        // The sink comes back, so a later start can still run a pump.
        sink_ = std::move((*box)->sink);
        return fail(DeviceError::refused("the pump's thread could not start"));
    }
    // Numbers the pumps, so apply_open_outcome can tell an answer meant for an earlier pump from
    // one meant for the current one.
    ++pump_generation_;
    pump_ = PumpLink{std::move(cmd_tx), std::move(ret_rx), std::move(done), std::move(status)};
    return PumpStart::Started;
}

// Needs a running pump: the list is emptied first, and without a pump the bridges taken from it
// are destroyed with `parked`.
void AudioEngine::hand_parties_to_pump() {
    std::vector<Parked> parked;
    parked.swap(parked_);
    for (Parked& p : parked) {
        auto meters = controls_for(p.key);
        if (pump_) {
            send(PumpCommand{PumpCommand::AddParty{p.key, std::move(p.bridge), meters[0], meters[1]}});
        }
    }
}

// ---- opening ----

AnyOpenResult AudioEngine::open_capture_by_probe() {
    // A stream that is still closing may hold the device, so earlier closes get their time before
    // the new open. The wait is bounded, and the open goes ahead even if a close is still stuck.
    reap_closers();
    ProbeRequest req{ProbeCapture{endpoint_for(Role::Microphone)}, settings_.device_rate_hz,
                     settings_.system_echo_cancellation};
    auto r = spawn_probe(backend_, std::move(req), settings_.probe_timeout);
    if (!r) return r.error();
    // The failure of the probe and the failure of the open leave in the same form, so
    // install_stream handles both in one place.
    if (auto* a = std::get_if<AnyOpenResult>(&*r)) return std::move(*a);
    return DeviceError::timed_out();
}

AnyOpenResult AudioEngine::open_render_by_probe(Role role) {
    reap_closers();
    ProbeRequest req{ProbeRender{role, endpoint_for(role)}, settings_.device_rate_hz,
                     settings_.system_echo_cancellation};
    auto r = spawn_probe(backend_, std::move(req), settings_.probe_timeout);
    if (!r) return r.error();
    if (auto* a = std::get_if<AnyOpenResult>(&*r)) return std::move(*a);
    return DeviceError::timed_out();
}

// Asks for both directions in one backend call under one deadline, as a backend that opens them
// only as a pair requires.
std::pair<AnyOpenResult, AnyOpenResult> AudioEngine::open_duplex_by_probe() {
    reap_closers();
    ProbeRequest req{ProbeDuplex{endpoint_for(Role::Microphone), endpoint_for(Role::Speaker)},
                     settings_.device_rate_hz, settings_.system_echo_cancellation};
    auto r = spawn_probe(backend_, std::move(req), settings_.probe_timeout);
    if (r) {
        if (auto* p = std::get_if<std::pair<AnyOpenResult, AnyOpenResult>>(&*r)) return std::move(*p);
    }
    // A time-out stands for both results.
    return {DeviceError::timed_out(), DeviceError::timed_out()};
}

Result<std::vector<DeviceInfo>, DeviceError> AudioEngine::list_by_probe() {
    auto r = spawn_probe(backend_, ProbeRequest{ProbeList{}, settings_.device_rate_hz, settings_.system_echo_cancellation},
                         settings_.probe_timeout);
    if (!r) return fail(r.error());
    if (auto* list = std::get_if<std::vector<DeviceInfo>>(&*r)) return std::move(*list);
    return fail(DeviceError::timed_out());
}

// On failure the device table stays as it was. Callers move streams to their selected devices only
// after a true answer, because the decision needs fresh presence flags.
bool AudioEngine::relist() {
    auto listed = list_by_probe();
    if (!listed) return false;
    merge_devices(*listed);
    enumerated_ = true;
    return true;
}

// The common end of an open: success becomes a record, a SetStream command and an event of the
// caller's `kind`; failure clears the record and queues OpenFailed whatever `kind` says. `lookup`
// permits one more listing for an unknown endpoint. Opener answers pass false, since they bring
// their own listing.
VoidResult AudioEngine::install_stream(Role role, AnyOpenResult result, Origin origin, EventKind kind,
                                       std::uint8_t event_byte, bool lookup) {
    const std::size_t i = index(role);
    std::optional<DeviceError> error;
    if (const DeviceError* e = error_of(result)) error = *e;
    // The microphone must hold a capture stream and the other roles must not. An error in the
    // result also counts as wrong for the microphone, so the test below lets the real error win.
    const bool wrong_kind = (role == Role::Microphone) != std::holds_alternative<std::unique_ptr<CaptureStream>>(result);
    if (!error && wrong_kind) error = DeviceError::refused("the backend opened a stream of the other direction");
    if (error) {
        // A failed reopen also takes away the stream the role had before, both here and in the
        // pump.
        streams_[i].reset();
        if (pump_) send_no_stream(role);
        push_event(EventKind::OpenFailed, role_byte(role), 0, origin);
        return fail(*error);
    }
    StreamBase* stream = nullptr;
    bool echo = false;
    if (auto* c = std::get_if<std::unique_ptr<CaptureStream>>(&result)) {
        stream = c->get();
        echo = (*c)->system_echo_cancellation();
    } else {
        stream = std::get<std::unique_ptr<RenderStream>>(result).get();
    }
    // Everything needed later is read now, while `result` still owns the stream. After the move to
    // the pump the engine has just this record and the shared meter.
    RoleStream facts;
    facts.endpoint_id = stream->endpoint_id();
    facts.meter = stream->meter();
    facts.latency = stream->latency();
    const auto pr = stream->period_and_rate();
    facts.frames = pr.frames;
    facts.rate_hz = pr.rate_hz;
    facts.echo_cancellation = echo;
    // Set 0 is the microphone's; the speaker and the ringer share set 1. It is applied before the
    // pump gets the stream, so the first block already runs at the stored gain and mute.
    const DirectionGain& g = gain_[role == Role::Microphone ? 0 : 1];
    facts.meter->set_gain(g.gain);
    facts.meter->set_muted(g.muted);
    if (!pump_) {
        // Nothing would play or record it: the stream closes at once, the role
        // stays without a record and no "opened" is queued.
        drop_on_closer(busy_, std::move(result));
        return {};
    }
    // An endpoint missing from the table would go out as device 0, for example one plugged in
    // since the last listing. One more listing lets the event carry a real id.
    if (lookup && device_id_for_endpoint(facts.endpoint_id) == 0) {
        if (relist()) follow_selections(false);
    }
    // Looked up before the record takes `facts` over, because the endpoint string moves with it.
    const std::uint32_t device = device_id_for_endpoint(facts.endpoint_id);
    streams_[i] = std::move(facts);
    // A failure flag the old stream raised must not be read as the new one's.
    pump_->status->failed[i].store(0);
    PumpCommand::AnyStream any;
    if (auto* c = std::get_if<std::unique_ptr<CaptureStream>>(&result)) {
        any = std::move(*c);
    } else {
        any = std::move(std::get<std::unique_ptr<RenderStream>>(result));
    }
    send(PumpCommand{PumpCommand::SetStream{role, std::move(any)}});
    push_event(kind, event_byte, device, origin);
    return {};
}

// Queues no event, as neither a loss nor a failed open has happened.
void AudioEngine::close_ringer() {
    streams_[2].reset();
    if (pump_) send_no_stream(Role::Ringer);
}

void AudioEngine::open_ringer_now(Origin origin) {
    // Decided anew at each call, because a change of the speaker alone can settle it: a speaker
    // moved onto the ringer's device makes the ringer's own stream close here.
    if (!ringer_has_own_device()) {
        close_ringer();
        return;
    }
    (void)install_stream(Role::Ringer, open_render_by_probe(Role::Ringer), origin, EventKind::Opened, 2, true);
}

VoidResult AudioEngine::open_now() {
    settle_open();
    // The pump comes before the streams, because install_stream closes a stream at once when no
    // pump can take it.
    auto started = spawn_pump();
    if (!started) return fail(started.error());
    if (*started == PumpStart::NotStarted) {
        // An earlier pump still holds the sink (it has not handed it back): device
        // mode cannot run now, and saying so beats a success that plays nothing.
        return fail(DeviceError::timed_out());
    }
    auto [mic, spk] = open_duplex_by_probe();
    auto mic_result = install_stream(Role::Microphone, std::move(mic), Origin::Engine, EventKind::Opened, 0, true);
    auto spk_result = install_stream(Role::Speaker, std::move(spk), Origin::Engine, EventKind::Opened, 1, true);
    // Cleared so that ring() does not answer with a ringer result left over from an earlier open.
    last_ringer_result_.reset();
    if (ringer_has_own_device()) {
        last_ringer_result_ =
            install_stream(Role::Ringer, open_render_by_probe(Role::Ringer), Origin::Engine, EventKind::Opened, 2, true);
    }
    last_speaker_result_ = spk_result;
    hand_parties_to_pump();
    // The microphone's error takes precedence over the speaker's. An error does not mean the
    // engine is off: the pump runs on with whichever stream did open, and the parties have been
    // handed over.
    if (!mic_result) return mic_result;
    return spk_result;
}

void AudioEngine::queue_open(const std::vector<OpenRequest>& requests) {
    for (const OpenRequest& r : requests) {
        // A role is wanted at most once and the newest request wins, so a later event kind
        // replaces the earlier one.
        std::erase_if(wanted_, [&](const OpenRequest& w) { return w.role == r.role; });
        wanted_.push_back(r);
    }
    spawn_opener();
}

namespace {
// What an opener thread works from, copied or moved in. It reads no engine field, so the engine
// can go on, start a newer opener or end while this one is stuck in the platform.
struct OpenerJob {
    std::vector<std::pair<Role, std::optional<std::string>>> requests;
    std::vector<SharedDone> busy;
    std::optional<Receiver<Unit>> barrier;
    BackendRef backend;
    std::uint32_t rate = 48000;
    std::uint32_t frames = 960;
    bool together = false;
    bool echo = true;
    std::chrono::nanoseconds timeout{};
    Sender<OpenOutcome> answer;
    SharedDone done;
};

void opener_thread(OpenerJob job) {
    // Waits for the closes under way when the job was made, then goes on even if one is still
    // stuck. The barrier below has its own limit of one second.
    wait_all(job.busy, deadline_after(job.timeout));
    if (job.barrier) (void)job.barrier->recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    OpenOutcome outcome;
    {
        // Waits for the mutex where a probe would give up, since the engine can collect the answer
        // whenever it comes.
        std::lock_guard lock(job.backend->mutex);
        AudioBackend& b = *job.backend->backend;
        b.set_system_echo_cancellation(job.echo);
        const auto find = [&](Role r) -> const std::pair<Role, std::optional<std::string>>* {
            for (const auto& q : job.requests) {
                if (q.first == r) return &q;
            }
            return nullptr;
        };
        const auto* mic = find(Role::Microphone);
        const auto* spk = find(Role::Speaker);
        const auto* rng = find(Role::Ringer);
        // spawn_opener sets this only when both directions are requested, and the two results go
        // back under their own roles.
        if (job.together) {
            DuplexResult d = b.open_duplex(mic ? mic->second : std::nullopt, spk ? spk->second : std::nullopt,
                                           job.frames, job.rate);
            outcome.results.emplace_back(Role::Microphone, from_capture(std::move(d.capture)));
            outcome.results.emplace_back(Role::Speaker, from_render(std::move(d.render)));
        } else {
            if (mic) outcome.results.emplace_back(Role::Microphone, from_capture(b.open_capture(mic->second, job.frames, job.rate)));
            if (spk) outcome.results.emplace_back(Role::Speaker, from_render(b.open_render(spk->second, job.frames, job.rate)));
        }
        if (rng) outcome.results.emplace_back(Role::Ringer, from_render(b.open_ringer(rng->second, job.frames, job.rate)));
        // Listed under the same lock, so the engine can name the opened endpoints in its events
        // without a probe of its own. A failed listing leaves `devices` empty, and the engine then
        // keeps its table.
        auto listed = b.enumerate();
        if (auto* list = std::get_if<std::vector<DeviceInfo>>(&listed)) outcome.devices = std::move(*list);
    }
    {
        // Refused when nobody listens any more: the streams close here.
        auto refused = job.answer.send(std::move(outcome));
    }
    // The order matters: the flag is saved, the job lets go of its backend reference and channel
    // ends, and then the flag is set. A waiter thus knows that this thread holds nothing more.
    SharedDone done = std::move(job.done);
    job = OpenerJob{};
    done->set();
}
}  // namespace

void AudioEngine::spawn_opener() {
    // Requests make sense only for a running pump. They are dropped without one, so a later start
    // does not act on old wishes.
    if (!pump_) {
        wanted_.clear();
        return;
    }
    // With nothing new to open, an opener already under way is left undisturbed.
    if (wanted_.empty()) return;
    std::vector<OpenRequest> requests;
    requests.swap(wanted_);
    // A superseded opener's requests are carried over, unless a newer request
    // names the same role.
    if (pending_) {
        // With Microphone and Speaker pending and a new Speaker request, the new opener gets the
        // new Speaker request and the old Microphone one. Without this the microphone would be
        // lost with the refused answer.
        for (const OpenRequest& old : pending_->requests) {
            const bool newer = std::any_of(requests.begin(), requests.end(),
                                           [&](const OpenRequest& r) { return r.role == old.role; });
            if (!newer) requests.push_back(old);
        }
    }
    // The inserts below count on role order, microphone first and speaker second.
    std::sort(requests.begin(), requests.end(),
              [](const OpenRequest& a, const OpenRequest& b) { return index(a.role) < index(b.role); });
    const auto has = [&](Role r) {
        return std::any_of(requests.begin(), requests.end(), [&](const OpenRequest& q) { return q.role == r; });
    };
    OpenerJob job;
    // A pair-only backend cannot reopen one half, so the other half is added. Speaker and Ringer
    // become Microphone, Speaker, Ringer by an insert at the front; Microphone and Ringer get the
    // Speaker at position 1, which exists because the microphone is in place by then.
    if (duplex_only_ && (has(Role::Microphone) || has(Role::Speaker))) {
        const Origin origin = requests.front().origin;
        if (!has(Role::Microphone)) requests.insert(requests.begin(), OpenRequest{origin, Role::Microphone, EventKind::Opened, 0});
        if (!has(Role::Speaker)) requests.insert(requests.begin() + 1, OpenRequest{origin, Role::Speaker, EventKind::Opened, 1});
        streams_[0].reset();
        streams_[1].reset();
        send_no_stream(Role::Microphone);
        send_no_stream(Role::Speaker);
        auto [tx, rx] = make_channel<Unit>();
        // Queued behind the two commands that take the old streams away. An answer means the pump
        // has got past them, so the opener does not ask for the pair while the old one is in use.
        send(PumpCommand{PumpCommand::Sync{std::move(tx)}});
        job.barrier = std::move(rx);
        job.together = true;
    } else {
        // Here one direction can open alone while the other keeps playing; they go together just
        // when both were asked for.
        job.together = has(Role::Microphone) && has(Role::Speaker);
    }
    // Selections become endpoints now, on the engine's side, so the opener needs no access to the
    // device table.
    for (const OpenRequest& r : requests) job.requests.emplace_back(r.role, endpoint_for(r.role));
    prune_busy();
    job.busy = busy_;
    job.backend = backend_;
    job.rate = settings_.device_rate_hz;
    job.frames = settings_.device_rate_hz / 50;
    job.echo = settings_.system_echo_cancellation;
    job.timeout = settings_.probe_timeout;
    auto [answer_tx, answer_rx] = make_channel<OpenOutcome>();
    job.answer = std::move(answer_tx);
    auto done = std::make_shared<DoneFlag>();
    job.done = done;
    const bool started = spawn_thread("brenvo-audio-open", [job = std::move(job)]() mutable { opener_thread(std::move(job)); });
    if (!started) {
        // The earlier opener's requests were carried into this list, so dropping it and failing
        // the list gives one OpenFailed per role.
        pending_.reset();
        for (const OpenRequest& r : requests) {
            (void)install_stream(r.role, DeviceError::refused("the thread that opens the devices could not start"),
                                 r.origin, r.kind, r.event_byte, false);
        }
        return;
    }
    // An earlier opener gives way: dropping its receiver refuses its answer.
    pending_ = PendingOpen{std::move(answer_rx), std::move(requests), std::chrono::steady_clock::now(), std::move(done),
                           pump_generation_, false};
}

void AudioEngine::report_open_failure(const std::vector<OpenRequest>& requests, const DeviceError& error) {
    for (const OpenRequest& r : requests) (void)install_stream(r.role, error, r.origin, r.kind, r.event_byte, false);
}

void AudioEngine::apply_open_outcome(PendingOpen pending, OpenOutcome outcome) {
    // An answer is installed only into the pump it was asked for. One requested under generation 3
    // is closed when generation 4 runs or no pump does.
    if (pump_ && pending.generation == pump_generation_) {
        // Merged before the installs, because those take their device ids from the table without a
        // listing of their own.
        if (outcome.devices) {
            merge_devices(*outcome.devices);
            enumerated_ = true;
        }
        for (auto& [role, result] : outcome.results) {
            OpenRequest req{Origin::Engine, role, EventKind::Opened, role_byte(role)};
            for (const OpenRequest& r : pending.requests) {
                if (r.role == role) req = r;
            }
            (void)install_stream(role, std::move(result), req.origin, req.kind, req.event_byte, false);
        }
        return;
    }
    // Dropped on a close thread, so a slow device close does not hold up the caller.
    drop_on_closer(busy_, std::move(outcome));
}

// Waits for a running opener and applies its answer. True means that no opener is left; false
// means that it ran past the probe time-out and stays pending. It loops because spawn_opener may
// start another round, and each round has its own deadline.
bool AudioEngine::settle_open() {
    for (;;) {
        if (!pending_) return true;
        // Taken out first, because applying the answer or spawning again may set pending_ to
        // something new.
        PendingOpen p = std::move(*pending_);
        pending_.reset();
        auto [state, outcome] = p.answer.recv_until(deadline_after(settings_.probe_timeout));
        if (state == RecvState::Value) {
            apply_open_outcome(std::move(p), std::move(*outcome));
            spawn_opener();
            continue;
        }
        // Out of time but not lost: the opener goes back into place, so a later poll can still
        // apply its answer.
        if (state == RecvState::Empty) {
            pending_ = std::move(p);
            return false;
        }
        report_open_failure(p.requests, DeviceError::refused("the thread opening the devices ended without an answer"));
        spawn_opener();
    }
}

// ---- closing ----

void AudioEngine::spawn_closer(std::optional<std::chrono::nanoseconds> wait) {
    // Stops the pump, takes back its sink and parties, and gives up an opener under way. `wait`
    // covers just the closes at the end; the pump's hand-back is awaited for up to the probe
    // time-out either way.
    if (!pump_) return;
    PumpLink link = std::move(*pump_);
    pump_.reset();
    (void)link.commands.send(PumpCommand{PumpCommand::Stop{}});
    // The pump answers at its next tick unless a party or the application's
    // callback holds it; past the probe time-out the hand-back is left for a
    // later poll to collect.
    auto [state, back] = link.returned.recv_until(deadline_after(settings_.probe_timeout));
    if (state == RecvState::Value) {
        if (back->sink) sink_ = std::move(back->sink);
        // The pump's list replaces the parked one, so the next pump starts with the parties this
        // one had.
        parked_.clear();
        for (auto& [key, bridge] : back->parties) parked_.push_back(Parked{key, std::move(bridge)});
    } else if (state == RecvState::Empty) {
        // Until collect_late_return reads this, the sink is away and spawn_pump answers
        // NotStarted.
        late_return_ = std::move(link.returned);
    }
    for (auto& s : streams_) s.reset();
    prune_busy();
    // The pump's own flag counts as a close too, so the next open waits for the pump to let go of
    // its streams.
    busy_.push_back(link.done);
    if (pending_) {
        // An abandoned opener is waited for like a close. Its receiver is dropped on a close
        // thread, because an answer already in the channel may hold open streams.
        busy_.push_back(pending_->done);
        drop_on_closer(busy_, std::move(pending_->answer));
        pending_.reset();
    }
    wanted_.clear();
    if (wait) wait_all(busy_, deadline_after(*wait));
}

void AudioEngine::reap_closers() {
    // Unfinished closes stay in the list after the deadline, so the next open waits for them
    // again.
    wait_all(busy_, deadline_after(settings_.probe_timeout));
    prune_busy();
}

void AudioEngine::collect_late_return() {
    if (!late_return_) return;
    // Does not block. Empty means that the pump is still held up, and the receiver stays for the
    // next poll.
    auto [state, back] = late_return_->try_recv();
    if (state == RecvState::Empty) return;
    late_return_.reset();
    if (state != RecvState::Value) return;
    if (back->sink && !sink_) sink_ = std::move(back->sink);
    for (auto& [key, bridge] : back->parties) {
        // A bridge comes back only if its party is still attached and no newer bridge is parked
        // under the same key. If key 7 was detached meanwhile its bridge is dropped; if key 8 was
        // attached again, the newer bridge stays.
        const bool attached = std::find(parties_.begin(), parties_.end(), key) != parties_.end();
        const bool newer = std::any_of(parked_.begin(), parked_.end(), [&](const Parked& p) { return p.key == key; });
        if (attached && !newer) parked_.push_back(Parked{key, std::move(bridge)});
    }
    if (pump_) hand_parties_to_pump();
}

// ---- reopening ----

void AudioEngine::reopen_role(Role r, Origin o, EventKind k, std::uint8_t e, bool queued) {
    if (!pump_) return;
    // The queued way leaves the opens to an opener thread, whose answer a later poll applies; the
    // other way probes here and waits. A speaker change also settles the ringer, whose own stream
    // depends on how the two selections compare. With such a ringer, a queued speaker request
    // carries the caller's kind for the speaker and Opened for the ringer.
    if (queued) {
        std::vector<OpenRequest> list;
        if (r != Role::Ringer) list.push_back(OpenRequest{o, r, k, e});
        if (r != Role::Microphone) {
            if (ringer_has_own_device()) {
                list.push_back(r == Role::Ringer ? OpenRequest{o, Role::Ringer, k, e}
                                                 : OpenRequest{o, Role::Ringer, EventKind::Opened, 2});
            } else {
                close_ringer();
            }
        }
        queue_open(list);
        return;
    }
    if (duplex_only_) {
        if (r == Role::Ringer) {
            open_ringer_now(o);
            return;
        }
        // The old pair must be released before the new one opens. The Sync behind the two commands
        // tells when the pump has passed them, and the wait gives up after one second.
        send_no_stream(Role::Microphone);
        send_no_stream(Role::Speaker);
        auto [tx, rx] = make_channel<Unit>();
        send(PumpCommand{PumpCommand::Sync{std::move(tx)}});
        (void)rx.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
        streams_[0].reset();
        streams_[1].reset();
        auto [mic, spk] = open_duplex_by_probe();
        // The caller's kind goes to the role it asked for; the other is "opened".
        const bool for_mic = r == Role::Microphone;
        (void)install_stream(Role::Microphone, std::move(mic), o, for_mic ? k : EventKind::Opened, for_mic ? e : 0, true);
        (void)install_stream(Role::Speaker, std::move(spk), o, for_mic ? EventKind::Opened : k, for_mic ? 1 : e, true);
        // A reopen asked for by the microphone leaves the ringer alone, since the speaker's
        // selection has not changed.
        if (r == Role::Speaker) open_ringer_now(o);
        return;
    }
    switch (r) {
        case Role::Microphone: (void)install_stream(r, open_capture_by_probe(), o, k, e, true); break;
        case Role::Speaker:
            (void)install_stream(r, open_render_by_probe(Role::Speaker), o, k, e, true);
            open_ringer_now(o);
            break;
        case Role::Ringer: open_ringer_now(o); break;
    }
}

// ---- devices ----

void AudioEngine::merge_devices(const std::vector<DeviceInfo>& list) {
    // Entries are marked absent and not erased, so an id keeps its meaning when a device is
    // unplugged and comes back. With A as 1 and B as 2, a listing of A and C leaves B absent under
    // 2 and gives C a new id.
    for (DeviceEntry& e : devices_) {
        e.present = false;
        e.default_input = false;
        e.default_output = false;
    }
    for (const DeviceInfo& d : list) {
        auto it = std::find_if(devices_.begin(), devices_.end(),
                               [&](const DeviceEntry& e) { return e.endpoint_id == d.endpoint_id; });
        if (it == devices_.end()) {
            DeviceEntry e;
            e.endpoint_id = d.endpoint_id;
            e.id = next_device_id_;
            // Stops at the maximum instead of wrapping round to 0, which means no device
            // elsewhere.
            if (next_device_id_ < std::numeric_limits<std::uint32_t>::max()) ++next_device_id_;
            devices_.push_back(std::move(e));
            // Taken again after the append, which may have moved the table and made the old
            // iterator invalid.
            it = devices_.end() - 1;
        }
        it->name = d.name;
        it->input_channels = d.input_channels;
        it->output_channels = d.output_channels;
        it->default_input = d.default_input;
        it->default_output = d.default_output;
        it->present = true;
    }
}

// Moves a role to its selected device when a listing shows it present and the role's stream is
// elsewhere or missing. A headset that was unplugged and returns is picked up this way. Roles on
// the system default are skipped; poll() handles those.
void AudioEngine::follow_selections(bool queued) {
    if (!pump_) return;
    for (Role r : kRoles) {
        const std::uint32_t sel = selected_[index(r)];
        if (sel == 0) continue;
        auto it = std::find_if(devices_.begin(), devices_.end(), [&](const DeviceEntry& e) { return e.id == sel; });
        if (it == devices_.end() || !it->present) continue;
        if (queued) {
            const auto names = [&](const std::vector<OpenRequest>& l) {
                return std::any_of(l.begin(), l.end(), [&](const OpenRequest& q) { return q.role == r; });
            };
            // A role already being opened is left to that request; another one would replace the
            // opener and start the work again.
            if (names(wanted_) || (pending_ && names(pending_->requests))) continue;
        }
        if (streams_[index(r)] && streams_[index(r)]->endpoint_id == it->endpoint_id) continue;
        reopen_role(r, Origin::Engine, EventKind::Opened, role_byte(r), queued);
        if (!pump_) return;
    }
}

DeviceResult AudioEngine::devices() {
    // Answers from the table once a listing has succeeded. After that, poll() and the opener's
    // answers keep it current.
    if (enumerated_) return devices_;
    return refresh();
}

DeviceResult AudioEngine::refresh() {
    // The listing runs as a probe, which fails at once while an opener holds the backend.
    settle_open();
    auto listed = list_by_probe();
    if (!listed) return fail(listed.error());
    merge_devices(*listed);
    enumerated_ = true;
    follow_selections(false);
    return devices_;
}

SelectAnswer AudioEngine::select(Role r, std::uint32_t d) {
    // 0 goes back to the system default and passes no check. For other ids the order of the checks
    // picks the answer: an absent device without channels in the role's direction answers
    // NoChannels, not Absent.
    if (d != 0) {
        auto it = std::find_if(devices_.begin(), devices_.end(), [&](const DeviceEntry& e) { return e.id == d; });
        if (it == devices_.end()) return SelectAnswer::NoSuchDevice;
        const std::uint32_t channels = r == Role::Microphone ? it->input_channels : it->output_channels;
        if (channels == 0) return SelectAnswer::NoChannels;
        if (!it->present) return SelectAnswer::Absent;
        if (!role_has_own_device_[index(r)]) return SelectAnswer::NotOwnDevice;
    }
    // Choosing the same device again neither reopens the stream nor queues an event.
    if (selected_[index(r)] == d) return SelectAnswer::Done;
    selected_[index(r)] = d;
    // With a pump the reopen queues the event; without one it is queued here. Done says that the
    // selection is stored, not that the device opened: a failed open shows up as OpenFailed.
    if (pump_) {
        settle_open();
        reopen_role(r, Origin::Engine, EventKind::SelectionChanged, role_byte(r), false);
    } else {
        push_event(EventKind::SelectionChanged, role_byte(r), d, Origin::Engine);
    }
    return SelectAnswer::Done;
}

std::uint32_t AudioEngine::running_device_id(Role role) const {
    const auto& s = streams_[index(role)];
    if (!s) return 0;
    return device_id_for_endpoint(s->endpoint_id);
}

// ---- the poll ----

void AudioEngine::poll() {
    // Comes before the return for a stopped engine further down, because a stopped engine is where
    // a late hand-back is usually due.
    collect_late_return();
    // 1. The opener's answer.
    if (pending_) {
        PendingOpen p = std::move(*pending_);
        pending_.reset();
        auto [state, outcome] = p.answer.try_recv();
        if (state == RecvState::Value) {
            apply_open_outcome(std::move(p), std::move(*outcome));
            spawn_opener();
        } else if (state == RecvState::Empty) {
            // Reported once, while the opener keeps its place. With a 3 s time-out, a poll at 2.9
            // s does nothing and one at 3 s queues OpenFailed for the requested roles; an answer
            // at 5 s can still install the streams and queue their events.
            if (!p.timeout_reported && std::chrono::steady_clock::now() - p.started >= settings_.probe_timeout) {
                p.timeout_reported = true;
                report_open_failure(p.requests, DeviceError::timed_out());
            }
            // A late answer is still applied by a later poll, unless something
            // newer took its place meanwhile.
            if (!pending_) pending_ = std::move(p);
        } else {
            report_open_failure(p.requests, DeviceError::refused("the thread opening the devices ended without an answer"));
            spawn_opener();
        }
    }
    // 2. Notifications, only when no device call holds the backend.
    std::vector<std::uint8_t> bytes;
    {
        // A poll does not wait behind a device call; it asks again next time. The bytes are
        // collected first and handled after the unlock, because relist() probes the backend and
        // would fail while this thread held the mutex.
        std::unique_lock lock(backend_->mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            for (;;) {
                const std::uint8_t b = backend_->backend->next_notification();
                if (b == kNoNotification) break;
                bytes.push_back(b);
            }
        }
    }
    // 3. Handle them in order.
    for (std::uint8_t b : bytes) {
        if (b == static_cast<std::uint8_t>(Notification::DevicesChanged)) {
            if (relist()) follow_selections(true);
            push_event(EventKind::DevicesChanged, 0, 0, Origin::System);
        } else if (b == 0 || b == 1) {
            if (relist()) follow_selections(true);
            push_event(EventKind::DefaultChanged, b, 0, Origin::System);
            for (Role r : kRoles) {
                const std::uint8_t dir = r == Role::Microphone ? 0 : 1;
                // Only a role that follows the default and has a stream moves. When the render
                // default changes, a speaker with selection 0 is reopened, and one with selection
                // 3 stays where it is.
                if (dir != b || selected_[index(r)] != 0 || !streams_[index(r)]) continue;
                reopen_role(r, Origin::System, EventKind::Opened, role_byte(r), true);
            }
        }
    }
    // 4. What the pump reported.
    if (!pump_) return;
    // A reference of its own, so the status outlives the pump's link if that goes away during the
    // steps below.
    SharedStatus status = pump_->status;
    for (std::uint64_t key : status->take_ended()) {
        std::erase(parties_, key);
        std::erase_if(parked_, [&](const Parked& p) { return p.key == key; });
    }
    // The exchange reads and clears in one step, so a report raised at the same moment is seen now
    // or at the next poll and not lost.
    if (status->ring_finished.exchange(0) != 0) ringing_ = false;
    for (Role r : kRoles) {
        if (status->failed[index(r)].exchange(0) == 0) continue;
        // Reported once per stream: the record goes now, and the pump stops
        // using the dead stream, so its flag does not come back every poll.
        if (!streams_[index(r)]) continue;
        // Read before the record goes, since the id is found through the record's endpoint.
        const std::uint32_t device = running_device_id(r);
        streams_[index(r)].reset();
        send_no_stream(r);
        push_event(EventKind::DeviceLost, role_byte(r), device, Origin::System);
        // Listed before the reopen, so the lost device is marked absent and endpoint_for falls
        // back to the system default. If follow_selections queued the same role already, the
        // request below replaces that one.
        if (relist()) follow_selections(true);
        reopen_role(r, Origin::Engine, EventKind::Opened, role_byte(r), true);
        if (!pump_) return;
    }
    // In automatic mode the devices are released once no party is attached and nothing rings. No
    // wait for the closes is asked for here; the next open does that.
    if (!settings_.manual_activation && parties_.empty() && !ringing_) spawn_closer(std::nullopt);
}

// ---- controls ----

VoidResult AudioEngine::activate() {
    if (pump_) return {};
    return open_now();
}

void AudioEngine::deactivate() {
    if (pump_) {
        spawn_closer(settings_.probe_timeout);
    } else {
        // A stop that did not wait may still have closes running. This gives them up to the probe
        // time-out, so the devices have normally been released on return.
        reap_closers();
    }
}

VoidResult AudioEngine::attach(std::uint64_t key, std::unique_ptr<AudioHostBridge> bridge) {
    if (std::find(parties_.begin(), parties_.end(), key) == parties_.end()) parties_.push_back(key);
    // A bridge parked earlier under this key gives way to the new one, so the pump does not get
    // the party twice.
    std::erase_if(parked_, [&](const Parked& p) { return p.key == key; });
    VoidResult result{};
    if (!settings_.manual_activation && !pump_) {
        auto started = spawn_pump();
        if (!started) {
            result = fail(started.error());
        } else if (*started == PumpStart::NotStarted) {
            // See open_now: a pump that has not handed back the sink.
            result = fail(DeviceError::timed_out());
        } else {
            std::vector<OpenRequest> requests = {{Origin::Engine, Role::Microphone, EventKind::Opened, 0},
                                                 {Origin::Engine, Role::Speaker, EventKind::Opened, 1}};
            if (ringer_has_own_device()) requests.push_back({Origin::Engine, Role::Ringer, EventKind::Opened, 2});
            hand_parties_to_pump();
            // The devices open on the opener thread, so attaching does not wait for them. `result`
            // covers just the pump's start; how the opens went comes as events.
            queue_open(requests);
        }
    }
    auto meters = controls_for(key);
    if (pump_) {
        send(PumpCommand{PumpCommand::AddParty{key, std::move(bridge), meters[0], meters[1]}});
    } else {
        // Parked even when the pump failed to start, so a later one still picks the party up.
        parked_.push_back(Parked{key, std::move(bridge)});
    }
    return result;
}

void AudioEngine::detach(std::uint64_t key) {
    std::erase(parties_, key);
    std::erase_if(parked_, [&](const Parked& p) { return p.key == key; });
    // The call's meters are left alone; they go with remove_call.
    if (pump_) send(PumpCommand{PumpCommand::RemoveParty{key}});
    if (!settings_.manual_activation && parties_.empty() && !ringing_) spawn_closer(std::nullopt);
}

void AudioEngine::remove_call(std::uint64_t key) { call_controls_.erase(key); }

std::optional<std::array<SharedMeter, 2>> AudioEngine::call_controls(std::uint64_t key) const {
    auto it = call_controls_.find(key);
    if (it == call_controls_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::uint16_t> AudioEngine::call_level(std::uint64_t key, std::uint8_t direction) const {
    auto c = call_controls(key);
    if (!c) return std::nullopt;
    // The low bit picks the meter, 0 for capture and 1 for playout, which keeps the index within
    // the pair.
    return (*c)[direction & 1]->level();
}

std::optional<bool> AudioEngine::call_muted(std::uint64_t key, std::uint8_t direction) const {
    auto c = call_controls(key);
    if (!c) return std::nullopt;
    return (*c)[direction & 1]->muted();
}

std::optional<std::uint16_t> AudioEngine::call_gain(std::uint64_t key, std::uint8_t direction) const {
    auto c = call_controls(key);
    if (!c) return std::nullopt;
    return (*c)[direction & 1]->gain();
}

bool AudioEngine::set_call_gain(std::uint64_t key, std::uint8_t direction, std::uint16_t gain) {
    auto c = call_controls(key);
    if (!c) return false;
    (*c)[direction & 1]->set_gain(gain);
    return true;
}

bool AudioEngine::set_call_muted(std::uint64_t key, std::uint8_t direction, bool muted) {
    auto c = call_controls(key);
    if (!c) return false;
    (*c)[direction & 1]->set_muted(muted);
    return true;
}

std::uint16_t AudioEngine::level(std::uint8_t direction) const {
    // 0 when the role has no stream. The ringer's level is not part of the playout level.
    const auto& s = streams_[direction == 0 ? 0 : 1];
    return s ? s->meter->level() : 0;
}

void AudioEngine::set_gain(std::uint8_t direction, std::uint16_t gain) {
    // Stored even without an open stream; install_stream gives the values to the next one. The
    // playout side covers both the speaker and the ringer.
    gain_[direction & 1].gain = gain;
    const DirectionGain& g = gain_[direction & 1];
    const auto give = [&](const std::optional<RoleStream>& s) {
        if (!s) return;
        s->meter->set_gain(g.gain);
        s->meter->set_muted(g.muted);
    };
    if (direction == 0) {
        give(streams_[0]);
    } else {
        give(streams_[1]);
        give(streams_[2]);
    }
}

void AudioEngine::set_muted(std::uint8_t direction, bool muted) {
    gain_[direction & 1].muted = muted;
    // The unchanged gain goes through set_gain because that call hands both values to the open
    // streams.
    set_gain(direction, gain_[direction & 1].gain);
}

void AudioEngine::set_system_echo_cancellation(bool on) {
    if (settings_.system_echo_cancellation == on) return;
    // Stored before the reopens, because each probe passes this setting to the backend ahead of
    // its open.
    settings_.system_echo_cancellation = on;
    if (!pump_) return;
    settle_open();
    // On a pair-only backend the speaker's reopen below brings the microphone along, so a separate
    // one would open the pair twice.
    if (!duplex_only_) reopen_role(Role::Microphone, Origin::Engine, EventKind::Opened, 0, false);
    reopen_role(Role::Speaker, Origin::Engine, EventKind::Opened, 1, false);
}

EngineInfo AudioEngine::info() const {
    EngineInfo i;
    if (streams_[0]) {
        i.microphone_open = true;
        i.microphone_rate_hz = streams_[0]->rate_hz;
        // The delay is the sum of both directions, held at the maximum if it would overflow: 10 ms
        // of capture and 30 ms of playout latency give 40 ms.
        i.render_delay = i.render_delay.saturating_add(streams_[0]->latency);
        i.system_echo_cancellation = streams_[0]->echo_cancellation;
    }
    if (streams_[1]) {
        i.speaker_open = true;
        i.speaker_rate_hz = streams_[1]->rate_hz;
        i.render_delay = i.render_delay.saturating_add(streams_[1]->latency);
    }
    i.active = pump_.has_value();
    return i;
}

VoidResult AudioEngine::ring(std::vector<std::int16_t> samples, std::uint32_t rate_hz, bool repeat) {
    ringing_ = true;
    VoidResult tone_result{};
    if (!pump_) {
        // Manual activation leaves the start to activate(), so a ring does not open devices by
        // itself.
        if (settings_.manual_activation) return {};
        auto opened = open_now();
        // The test is for the pump and not for the result, because a failed microphone alone must
        // not keep the tone from playing.
        if (!pump_) return opened;
        // The ring answers for the stream its tone plays on; a microphone that
        // failed is reported by its own open-failed event.
        tone_result = last_ringer_result_ ? *last_ringer_result_ : last_speaker_result_;
    }
    send(PumpCommand{PumpCommand::StartRing{std::make_shared<const std::vector<std::int16_t>>(std::move(samples)),
                                            rate_hz, repeat}});
    return tone_result;
}

void AudioEngine::stop_ringing() {
    ringing_ = false;
    if (pump_) send(PumpCommand{PumpCommand::StopRing{}});
    // The devices stay open if a party still needs them or if activation is manual.
    if (!settings_.manual_activation && parties_.empty()) spawn_closer(std::nullopt);
}

std::uint16_t AudioEngine::gain_to_steps(double gain) noexcept {
    // Gain is kept in steps of 1/256, so 1.0 becomes 256 and 0.5 becomes 128. Halves round away
    // from zero: 0.002 scales to 0.512 and gives 1, while 0.001 gives 0. Negative values and NaN
    // give 0, and 5.0 scales to 1280 and is held at 1024, a gain of 4. The limits also keep
    // infinity out of the integer conversion.
    if (std::isnan(gain)) return 0;
    const double scaled = gain * 256.0;
    const double rounded = scaled < 0 ? -std::floor(-scaled + 0.5) : std::floor(scaled + 0.5);
    if (rounded < 0) return 0;
    const double limited = std::min(rounded, 65535.0);
    return static_cast<std::uint16_t>(std::min(limited, 1024.0));
}

// Built from the engine's own records without a device call, so it also works while the backend is
// stuck. Endpoint ids are printed in fmt's debug form, quoted and escaped.
std::string AudioEngine::debug() const {
    std::string out = fmt::format("AudioEngine {{ active: {}, pending_open: {}, wanted: {}, parties: {}, parked: {}, "
                                  "events: {}, busy: {}, ringing: {}, generation: {}, devices: [",
                                  pump_.has_value(), pending_.has_value(), wanted_.size(), parties_.size(),
                                  parked_.size(), events_.size(), busy_.size(), ringing_, pump_generation_);
    for (const DeviceEntry& e : devices_) {
        out += fmt::format("{{ id: {}, endpoint: {:?}, in: {}, out: {}, present: {} }} ", e.id, e.endpoint_id,
                           e.input_channels, e.output_channels, e.present);
    }
    out += "], streams: [";
    for (Role r : kRoles) {
        const auto& s = streams_[index(r)];
        out += s ? fmt::format("{}: {:?}@{} ", role_text(r), s->endpoint_id, s->rate_hz)
                 : fmt::format("{}: none ", role_text(r));
    }
    out += "] }";
    return out;
}

}  // namespace brenvo::audio
