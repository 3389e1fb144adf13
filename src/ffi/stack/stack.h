#pragma once
// One stack as the C interface holds it: the frame's core, the user agent, the
// handle tables under the stack's tag, the transports, the policies the stack
// exports change, and beside the lock the event outbox and the shared clock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/time.h"
#include "brenvo.h"
#include "diag/recording.h"
#include "engine/engine.h"
#include "ffi/media/conference_entry.h"
#include "ffi/handle.h"
#include "ffi/stack/agent.h"
#include "ffi/stack/config.h"
#include "ffi/stack/events.h"
#include "ffi/stack/ports.h"
#include "ffi/stack_core.h"

namespace brenvo::ffi::audio_link {
struct StackAudio;
}

namespace brenvo::nat {
struct NatState;
struct NetworkTests;
}

namespace brenvo::stack {

// The application's clock as the audio engine's threads read it between polls.
class SharedClock {
public:
    explicit SharedClock(Instant base) : base_(base), reading_(std::chrono::steady_clock::now()) {}
    void store(std::uint64_t now_ms);
    // base + last now_ms, plus the real time since that reading.
    Instant now() const;

private:
    mutable std::mutex mutex_;
    const Instant base_;
    std::uint64_t last_now_ms_ = 0;
    std::chrono::steady_clock::time_point reading_;
};

// The monotonic instant of the system clock, read at creation and each poll.
Instant system_instant();

struct TransportFailureNotice {
    std::string detail;
    std::uint32_t tls = 0;
    std::uint32_t error = 0;
    std::uint32_t transport = 0;
    std::uint32_t protocol = 0;  // a BrenvoTransport
};

struct Farewell {
    std::vector<std::uint8_t> packet;
    SocketAddress destination;
    BrenvoHandle call = BRENVO_HANDLE_NONE;
    std::uint32_t protocol = BRENVO_TRANSPORT_UDP;
};

// The last failure the application reported for a transport, for the flow
// failures the agent raises about it.
struct TransportFailureRecord {
    std::uint32_t error = 0;  // a BrenvoTransportError
    std::string detail;
};

struct InviteRate {
    std::uint64_t interval_ms = 2000;
    std::uint32_t burst = 10;
};

struct ScreenPolicy {
    BrenvoScreenCallback callback = nullptr;
    void* user_data = nullptr;
    BrenvoHandle stack = BRENVO_HANDLE_NONE;
};

struct WallClock {
    Instant at;
    std::uint64_t unix_seconds = 0;
};

struct Stack : ffi::StackCore {
    // The agent is taken by reference, as a move of it allocates (see Agent).
    Stack(Instant clock_base, std::shared_ptr<diag::LogSink> sink, StackSettings settings, Agent&& agent,
          std::shared_ptr<handle::StackTagLease> lease);
    ~Stack() override;

    // Under the stack lock.
    Agent agent;
    engine::Engine engine;
    std::shared_ptr<handle::StackTagLease> lease;
    handle::HandleTable accounts;
    handle::HandleTable calls;
    handle::HandleTable subscriptions;
    handle::HandleTable message_sends;
    handle::HandleTable announced_calls;
    handle::HandleTable pending_dialogs;
    std::map<std::uint32_t, transport::Protocol> transports;  // transport number -> protocol
    StackSettings settings;  // the seeds wiped once creation is done
    MediaPolicy policy;
    RtpPortPool ports;
    std::optional<WallClock> wall_clock;
    InviteRate invite_rate;
    std::optional<ScreenPolicy> screen;
    bool started = false;
    std::uint64_t events_dropped = 0;
    std::deque<Farewell> farewells;
    std::uint64_t farewells_dropped = 0;
    std::vector<TransportFailureNotice> transport_failures;
    std::map<std::uint32_t, TransportFailureRecord> last_failures;  // by transport number
    std::set<std::uint32_t> stack_media_calls;
    // Who called whom, by engine call id: put in when a call is placed or an
    // incoming call is delivered, shared by a fork's siblings, taken out with
    // the call's handle. The identity exports read it.
    std::map<std::uint32_t, std::shared_ptr<const agent::CallIdentity>> call_identities;
    std::optional<Instant> cold_start;  // brenvo_stack_cold_start's instant, for time-to-ready readings  // calls whose media the stack runs itself
    std::optional<AgentTransmit> held_transmit;  // a write that did not fit the caller's buffer
    SocketAddress main_local;  // where a datagram without a `to` arrived
    // The STUN mappings and TURN relays, on a stack that asks a STUN server.
    std::unique_ptr<nat::NatState> nat;
    // Network tests started and not yet completed by the poll.
    std::shared_ptr<nat::NetworkTests> network_tests;
    BrenvoHandle self = BRENVO_HANDLE_NONE;
    // The local conferences minted on this stack, in creation order; the poll
    // drains their notices.
    std::vector<ffi::StackConference> local_conferences;

    // Beside the lock.
    EventOutbox outbox;
    const BrenvoEventCallback event_callback;
    void* const event_user_data;
    const std::shared_ptr<SharedClock> clock;
    // Device mode's audio engine; none in application mode. Last, so the
    // devices close first when the stack goes.
    std::unique_ptr<ffi::audio_link::StackAudio> audio;
};

inline constexpr std::size_t kFarewellCeiling = 256;

// The stack behind a handle a frame has already looked up.
inline Stack& as_stack(ffi::StackCore& core) { return static_cast<Stack&>(core); }

// The engine's media configuration from the stack's media policy.
engine::session::CodecConfig codec_config_of(const MediaPolicy& policy);

// The ports the calls' media use now: none until call media lands.
std::set<std::uint16_t> media_ports_in_use(const Stack& stack);

}  // namespace brenvo::stack
