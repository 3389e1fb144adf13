#pragma once
// Network tests: brenvo_stack_network_test starts one and the stack's poll
// completes it once every part it asked for has finished or its deadline has
// passed: the STUN mapping and TURN relay of the socket under test, an OPTIONS
// probe of an account's server, and echo audio on a call to an echo service.

#include <cstdint>
#include <deque>
#include <optional>

#include "base/ip.h"
#include "base/time.h"
#include "brenvo.h"
#include "engine/call_media/call_media.h"
#include "ffi/stack/events.h"
#include "ua/events.h"

namespace brenvo::stack {
struct Stack;
}

namespace brenvo::nat {

enum class EchoPhase : std::uint8_t { NotAsked, Waiting, Measuring, Done };

struct PendingNetworkTest {
    std::optional<std::uint32_t> account;
    std::optional<std::uint32_t> probe;  // the agent's probe of the account's server
    std::optional<agent::ProbeOutcome> answer;
    std::optional<std::uint32_t> echo_call;
    EchoPhase echo = EchoPhase::NotAsked;
    Instant echo_since;
    network_test::EchoFigures figures;
    Duration echo_duration = Duration::from_secs(8);
    Instant deadline;
    std::optional<SocketAddress> probe_socket;
    std::optional<SocketAddress> under_test;
    BrenvoHandle raw_account = BRENVO_HANDLE_NONE;
    BrenvoHandle raw_call = BRENVO_HANDLE_NONE;
    std::uint32_t number = 0;
};

struct NetworkTests {
    std::deque<PendingNetworkTest> pending;
    std::uint32_t counter = 0;
};

// The agent's answer to a test's server probe.
void note_server_probe(stack::Stack& stack, std::uint32_t probe, const agent::ProbeOutcome& outcome);
// Completes what can be completed, in start order, appending their events.
void poll_network_tests(stack::Stack& stack, Instant now, stack::EventList& events);
std::optional<Instant> network_tests_deadline(const stack::Stack& stack);

// The R-factor, MOS and verdict members of an event from the echo figures.
void fill_echo(brenvo_network_test_event_t& event, const network_test::EchoFigures& figures);
// The echo figures in a call's receive statistics.
network_test::EchoFigures echo_figures_of(const call_media::StreamStatistics& statistics);

}  // namespace brenvo::nat
