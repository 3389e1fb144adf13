// Stack creation and destruction, and what a stack owns from creation to the
// moment its last user lets go of it.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/secret.h"
#include "engine/session/agent_calls.h"
#include "ffi/audio/link.h"
#include "ffi/frame.h"
#include "ffi/nat/nat_state.h"
#include "ffi/stack/audio_depth.h"
#include "ffi/stack/stack.h"
#include "ua/keepalive.h"

namespace brenvo::stack {

// The poll's time and the steady clock reading are replaced together under the mutex, so now()
// can't pair a new time with an old reading.
void SharedClock::store(std::uint64_t now_ms) {
    std::lock_guard<std::mutex> guard(mutex_);
    last_now_ms_ = now_ms;
    reading_ = std::chrono::steady_clock::now();
}

// Carries the last stored time forward by the real time passed since it was stored. If 5000 ms was
// stored and 20 ms have gone by, the result is the base plus 5020 ms, so the clock keeps moving
// between polls.
Instant SharedClock::now() const {
    std::uint64_t ms = 0;
    std::chrono::steady_clock::time_point reading;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ms = last_now_ms_;
        reading = reading_;
    }
    const auto since = std::chrono::steady_clock::now() - reading;
    const auto ns = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    // The stored value is capped at the largest signed 64-bit number before the cast, which would
    // otherwise turn it negative. If the sum still doesn't fit in an Instant, counting restarts
    // from the base.
    const Instant at = base_.checked_add(Duration::from_millis(static_cast<std::int64_t>(
                                             std::min<std::uint64_t>(ms, std::numeric_limits<std::int64_t>::max()))))
                           .value_or(base_);
    return at.saturating_add(Duration::from_nanos(ns));
}

// Counts nanoseconds from the steady clock's own epoch, so the result is good for measuring
// differences and says nothing about the time of day.
Instant system_instant() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    return Instant::from_nanos(static_cast<std::uint64_t>(std::max<std::int64_t>(0, ns)));
}

namespace {

// Fits the seed to exactly 32 bytes: a shorter one is followed by zeros and a longer one is cut.
std::array<std::uint8_t, 32> seed_of(const SecretBytes& seed) {
    std::array<std::uint8_t, 32> out{};
    const ByteView bytes = seed.view();
    std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
    return out;
}

}  // namespace

// Starts from the engine's defaults and overwrites them, so a policy without a suite list keeps
// the default suites.
engine::session::CodecConfig codec_config_of(const MediaPolicy& policy) {
    engine::session::CodecConfig c = engine::session::default_codec_config();
    c.codecs = policy.codecs;
    if (policy.suites) {
        std::vector<srtp::SrtpSuite> suites;
        // Converted by number, so both SrtpSuite enums must give a suite the same value.
        for (sdp::SrtpSuite suite : *policy.suites) suites.push_back(static_cast<srtp::SrtpSuite>(suite));
        c.srtp_suites = std::move(suites);
    }
    c.frame_ms = policy.frame_ms;
    c.offer_dtmf = policy.offer_events;
    c.offer_rtcp_mux = policy.offer_mux;
    c.g729_annex_b = policy.annex_b;
    c.feedback = policy.feedback;
    // Both modes are cast by number too: IcePolicy::Lite, 3 here, becomes whatever IceMode has at
    // 3. A new enumerator has to go in at the same place on both sides.
    c.ice = static_cast<engine::session::IceMode>(policy.ice);
    c.srtp = static_cast<engine::session::SrtpMode>(policy.srtp);
    return c;
}

// Members are initialised in the order the class declares them, not the order listed here.
// `engine` reads `s` and must therefore come before `settings`, which moves `s` away; `policy`,
// `ports` and the callback members read `settings` and must come after it. The handle tables
// likewise need `lease` to be set first.
Stack::Stack(Instant clock_base, std::shared_ptr<diag::LogSink> sink, StackSettings s, Agent&& a,
             std::shared_ptr<handle::StackTagLease> tag)
    : StackCore(clock_base, std::move(sink)),
      agent(std::move(a)),
      engine(engine::EngineSettings{s.media.stall_after, s.media.held_audio}, codec_config_of(s.policy),
             engine::MediaClockAnchor{s.clock.ntp, s.clock.instant}, seed_of(s.media_seed)),
      lease(std::move(tag)),
      accounts(handle::HandleKind::Account, lease),
      calls(handle::HandleKind::Call, lease),
      subscriptions(handle::HandleKind::Subscription, lease),
      message_sends(handle::HandleKind::MessageSend, lease),
      announced_calls(handle::HandleKind::AnnouncedCall, lease),
      pending_dialogs(handle::HandleKind::PendingDialog, lease),
      settings(std::move(s)),
      policy(settings.policy),
      ports(settings.rtp_ports),
      event_callback(settings.event_callback),
      event_user_data(settings.event_user_data),
      clock(std::make_shared<SharedClock>(clock_base)) {
    // Number 0 is the transport that brenvo_stack_create has already bound in the agent; the two
    // must agree.
    transports.emplace(0, settings.protocol);
    main_local = settings.bind_address;
    engine::set_log_sink(engine, log);
    engine::session::wire_media_sessions(engine, agent);
}

// The agent goes first, with everything it holds; the settings' secrets are
// wiped by their own storage.
Stack::~Stack() = default;

// Collects the local media ports of the calls in the engine's setup records. A call without local
// media adds nothing, and a port used twice appears once.
std::set<std::uint16_t> media_ports_in_use(const Stack& stack) {
    std::set<std::uint16_t> ports;
    for (const auto& [call, record] : stack.engine.setup_records) {
        if (record.local_media) ports.insert(record.local_media->port());
    }
    return ports;
}

namespace {

// One count per thread, so a scope open on the audio thread doesn't affect other threads. It is a
// depth and not a flag: with two nested scopes, leaving the inner one takes it from 2 to 1 and the
// thread still counts as inside.
thread_local std::uint32_t audio_transmit_depth = 0;

}  // namespace

// Stops at the maximum, because wrapping to 0 would make a thread inside the callback look as if
// it were outside.
AudioTransmitScope::AudioTransmitScope() noexcept {
    if (audio_transmit_depth != std::numeric_limits<std::uint32_t>::max()) ++audio_transmit_depth;
}
AudioTransmitScope::~AudioTransmitScope() {
    if (audio_transmit_depth != 0) --audio_transmit_depth;
}
bool inside_audio_transmit() noexcept { return audio_transmit_depth != 0; }

}  // namespace brenvo::stack

using brenvo::Result;
using brenvo::fail;
using brenvo::ffi::ApiError;

// Builds the stack in dependency order: settings, log sink, agent, tag, stack, audio engine,
// handle, NAT. Each refusal returns before out_stack is written, which happens last, so a failed
// creation leaves the caller's variable as it was.
BrenvoStatus brenvo_stack_create(const brenvo_stack_config_t* config, BrenvoHandle* out_stack) {
    namespace stack = brenvo::stack;
    return brenvo::ffi::run_query([&]() -> Result<void, ApiError> {
        if (out_stack == nullptr) return fail(brenvo::ffi::null_argument("out_stack"));
        // One instant serves as the origin for the configuration's media clock, the agent's first
        // input, the stack's clock and the NAT setup, so their times can be compared.
        const brenvo::Instant base = stack::system_instant();
        auto read = stack::read_stack_config(config, base);
        if (!read) return fail(std::move(read.error()));
        stack::StackSettings settings = std::move(*read);

        // The sink gets a clone because the settings, with their own key, move into the stack
        // further down.
        auto sink = std::make_shared<brenvo::diag::LogSink>(settings.pseudonym_key.clone());
        sink->set_diagnostic_trace(settings.diagnostic_trace);

        brenvo::endpoint::EndpointConfig endpoint = settings.endpoint;
        endpoint.keepalive_interval = settings.registrar_keepalive;
        brenvo::endpoint::Identifier entropy{};
        // Copies as many bytes as an Identifier holds, so the configured entropy must be at least
        // that long.
        std::memcpy(entropy.data(), settings.entropy.view().data(), entropy.size());
        brenvo::agent::AgentConfig agent_config;
        agent_config.endpoint = endpoint;
        auto agent = brenvo::agent::create(agent_config, entropy);
        // Wiped before the result is examined, so the error return below doesn't leave the entropy
        // behind in this local or in the settings.
        brenvo::secure_wipe(entropy.data(), entropy.size());
        settings.entropy.clear();
        if (!agent) {
            return fail(ApiError(BRENVO_STATUS_INVALID_ARGUMENT, std::string(brenvo::endpoint::to_string(agent.error()))));
        }
        agent->referrals_enabled = settings.referrals;
        // The same interval was put into the endpoint configuration above. This copy is the one
        // brenvo_stack_settings reports, so a change to one needs the other.
        brenvo::keepalive::state_of(*agent).interval = settings.registrar_keepalive;
        const stack::AgentInput bind = stack::agent_input::Bound{0, settings.protocol, settings.bind_address, std::nullopt};
        if (!brenvo::agent::drive(*agent, bind, base)) {
            return fail(ApiError::literal(BRENVO_STATUS_INVALID_ARGUMENT, "the transport could not be bound"));
        }
        auto lease = brenvo::handle::claim_stack_tag();
        if (!lease) return fail(std::move(lease.error()));
        // Read now because the lease moves into the stack two statements later, and insert_stack
        // still needs the tag.
        const std::uint8_t tag = (*lease)->tag();
        // Taken out before the settings move, since the audio engine will own the backend. The
        // stack's settings then hold none, and a null backend skips the audio setup below.
        std::unique_ptr<brenvo::audio::AudioBackend> backend = std::move(settings.audio.backend);
        auto made = std::make_shared<stack::Stack>(base, std::move(sink), std::move(settings), std::move(*agent),
                                                   std::move(*lease));
        if (backend) {
            const stack::AudioSettings& a = made->settings.audio;
            const std::uint32_t probe_ms =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(a.probe_ms, std::numeric_limits<std::uint32_t>::max()));
            auto engine = std::make_shared<brenvo::audio::SharedEngine>(
                std::move(backend),
                brenvo::audio::settings_from(probe_ms, a.device_rate_hz, a.activation,
                                             made->settings.system_echo_cancellation ? 1 : 2),
                brenvo::ffi::audio_link::transmit_sink(a.transmit_callback, a.transmit_user_data),
                brenvo::ffi::audio_link::media_clock(made->clock));
            made->audio = std::make_unique<brenvo::ffi::audio_link::StackAudio>();
            made->audio->engine = std::move(engine);
        }
        auto handle = brenvo::handle::insert_stack(made, tag);
        if (!handle) return fail(std::move(handle.error()));
        // Nothing else holds the stack yet: the handle has not been handed out.
        made->self = *handle;
        // TURN parameters are built only within this branch, so relaying is configured together
        // with STUN servers or not at all.
        if (!made->settings.stun_servers.empty()) {
            std::optional<brenvo::nat::TurnParameters> turn;
            if (made->settings.turn) {
                const stack::TurnSettings& t = *made->settings.turn;
                const std::uint8_t way = t.transport == brenvo::transport::Protocol::Tcp   ? 1
                                         : t.transport == brenvo::transport::Protocol::Tls ? 2
                                                                                           : 0;
                // The username and password are passed as views into the stack's settings, so the
                // password may be cleared only after configure_stun_servers has returned.
                turn = brenvo::nat::TurnParameters{t.server, brenvo::as_bytes(t.username), t.password.view(), way};
            }
            brenvo::nat::configure_stun_servers(*made, made->settings.stun_servers, turn,
                                                made->settings.protocol != brenvo::transport::Protocol::Udp,
                                                made->main_local, base);
            // The relays hold their own copy; the settings' one goes now.
            if (made->settings.turn) made->settings.turn->password.clear();
        }
        *out_stack = *handle;
        return {};
    });
}

// Both refusals come before the registry is touched, so a BUSY answer leaves the stack working and
// its handle valid for another try.
BrenvoStatus brenvo_stack_destroy(BrenvoHandle stack_handle) {
    namespace stack = brenvo::stack;
    return brenvo::ffi::run_query([&]() -> Result<void, ApiError> {
        if (brenvo::ffi::FrameSet::contains(stack_handle)) {
            return fail(ApiError::literal(BRENVO_STATUS_BUSY, brenvo::ffi::kInsideStackFrameText));
        }
        // The depth belongs to the thread and not to one stack, so destroying a different stack
        // from inside the transmit callback is refused as well.
        if (stack::inside_audio_transmit()) {
            return fail(ApiError::literal(
                BRENVO_STATUS_BUSY,
                "this thread is the audio engine's, inside the audio transmit callback, and destroying a stack from "
                "there would wait for this very thread to finish: destroy it from another thread"));
        }
        auto removed = brenvo::handle::remove_stack(stack_handle);
        if (!removed) return fail(std::move(removed.error()));
        // The registry's reference goes here; a poll still running on another
        // thread frees the stack when it lets go.
        removed->reset();
        return {};
    });
}
