// Inbound datagrams into a full ICE agent in the middle of its checks: the
// first byte picks where the rest arrives (host base, which source), the rest
// is the datagram. Beyond not crashing: the agent's bounded tables stay
// bounded, and a Media answer points inside the datagram.
#include <cstdint>
#include <cstdlib>

#include "nat/ice/agent.h"

namespace {

using namespace brenvo;
using namespace brenvo::ice;

void check(bool ok) {
    if (!ok) std::abort();
}

IceAgent make() {
    IceConfig cfg;
    IceAgent a = std::move(new_agent(cfg, *new_local_credentials("fuzz", "fuzzpassword0123456789ab"),
                                     IceRole::Controlled, 42)
                               .value());
    (void)add_stream(a, {{1, *SocketAddress::parse("10.0.0.1:5000")}, {2, *SocketAddress::parse("10.0.0.1:5001")}});
    (void)gather(a, Instant::from_millis(1));
    IceDescription d;
    d.ufrag = "peer";
    d.password = "peerpassword0123456789ab";
    d.candidates.push_back({"1", *SocketAddress::parse("10.0.1.1:7000"), std::nullopt, 2130706431, 1, CandidateKind::Host});
    d.candidates.push_back({"1", *SocketAddress::parse("10.0.1.1:7001"), std::nullopt, 2130706430, 2, CandidateKind::Host});
    (void)set_remote_description(a, 0, d, Instant::from_millis(2));
    for (std::uint8_t i = 0; i < 32; ++i) take_transaction_id(a, {i, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    poll(a, Instant::from_millis(3));
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const IceAgent initial = make();
    IceAgent a = initial;
    const std::uint8_t selector = data[0];
    const ByteView datagram(data + 1, size - 1);
    const SocketAddress local = *SocketAddress::parse((selector & 1) != 0 ? "10.0.0.1:5001" : "10.0.0.1:5000");
    const SocketAddress source = *SocketAddress::parse((selector & 2) != 0 ? "10.0.1.1:7000" : "10.0.9.9:4000");
    for (int round = 0; round < 2; ++round) {
        const Instant now = Instant::from_millis(10 + static_cast<std::uint64_t>(round) * 1000);
        const ReceiveResult r = receive(a, local, source, datagram, now);
        if (r.kind == ReceiveResult::Kind::Media) check(r.start <= r.end && r.end <= datagram.size());
        poll(a, now);
    }
    check(a.transmit_queue.size() <= kTransmitLimit);
    check(a.early_checks.size() <= kEarlyChecks);
    check(a.held_requests.size() <= kHeldRequests);
    check(a.check_list.size() <= a.config.max_pairs);
    check(a.pair_report.size() <= kReportEntries);
    std::size_t remotes = a.remote_candidates.size();
    check(remotes <= a.config.max_remote_candidates);
    while (poll_transmit(a)) {
    }
    return 0;
}
