// Drives one agent with a script read from the input: datagrams on a UDP
// transport, chunks on a TCP connection, the clock moving forward with the
// timer pass, and transports closing and coming back. Each script byte picks
// the next step. The agent has an account, a subscription waiting for its
// NOTIFY and referrals switched on, so the request stages have something to
// match against.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "ua/agent.h"
#include "ua/timer_pass.h"
#include "script.h"

using namespace brenvo;
using namespace brenvo::agent;

using fuzz::Script;

namespace {

constexpr TransportId kUdp = 0, kTcp = 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    AgentConfig config;
    config.endpoint.max_server_transactions = 8;
    config.endpoint.max_dialogs = 4;
    auto made = create(config, endpoint::Identifier{});
    if (!made) std::abort();
    Agent& a = *made;
    a.referrals_enabled = true;
    AccountRecord account;
    account = std::move(account).with_address_of_record(*uri::parse_owned("sip:alice@192.0.2.1"));
    account.from = "<sip:alice@192.0.2.1>";
    a.accounts.emplace(take(a.next.accounts), std::move(account));
    SubscriptionRecord sub;
    sub.call_id = std::make_shared<const std::string>("sub-1");
    sub.local_tag = "t1";
    sub.event = "presence";
    sub.fork_window_end = Instant::from_millis(30000);
    a.subscriptions.emplace(take(a.next.subscriptions), std::move(sub));

    std::uint64_t now_ms = 0;
    const SocketAddress local = *SocketAddress::parse("192.0.2.1:5060");
    const SocketAddress peer = *SocketAddress::parse("198.51.100.1:5060");
    (void)drive(a, ua::input::Bound{kUdp, Protocol::Udp, local, std::nullopt}, Instant::from_millis(now_ms));
    (void)drive(a, ua::input::Bound{kTcp, Protocol::Tcp, local, peer}, Instant::from_millis(now_ms));

    Script script{data, size};
    for (int steps = 0; steps < 64 && !script.done(); ++steps) {
        const std::uint8_t op = script.byte();
        switch (op % 5) {
            case 0:
                (void)drive(a, ua::input::Datagram{peer, local, script.chunk(), kUdp}, Instant::from_millis(now_ms));
                break;
            case 1: (void)drive(a, ua::input::Stream{kTcp, script.chunk()}, Instant::from_millis(now_ms)); break;
            case 2:
                now_ms += 1 + static_cast<std::uint64_t>(script.byte()) * 250;
                handle_timeout(a, Instant::from_millis(now_ms));
                break;
            case 3:
                if (auto due = next_deadline(a)) {
                    now_ms = std::max(now_ms, due->millis());
                    handle_timeout(a, Instant::from_millis(now_ms));
                }
                break;
            case 4:
                (void)drive(a, ua::input::Closed{kTcp}, Instant::from_millis(now_ms));
                (void)drive(a, ua::input::Bound{kTcp, Protocol::Tcp, local, peer}, Instant::from_millis(now_ms));
                break;
        }
        while (poll_transmit(a)) {
        }
        while (pop_event(a)) {
        }
    }
    return 0;
}
