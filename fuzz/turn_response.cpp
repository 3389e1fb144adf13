// Server answers to the binding probe and the TURN client. The input's
// transaction id is overwritten with the pending one so that random bytes reach
// the response handling instead of stopping at the id match. Beyond not
// crashing: a finished probe or closed client must hold no pending work.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "nat/stun/probe.h"
#include "nat/turn/client.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

std::vector<std::uint8_t> with_id(const std::uint8_t* data, std::size_t size, const brenvo::stun::TransactionId& id) {
    std::vector<std::uint8_t> out(data, data + size);
    if (out.size() >= 20) std::copy(id.begin(), id.end(), out.begin() + 8);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo;
    const Instant now = Instant::from_millis(1000);

    stun::StunProbe probe(stun::kNatMappingProbe);
    const stun::TransactionId probe_id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    (void)stun::probe_start(probe, probe_id, now);
    const auto out = stun::probe_receive(probe, with_id(data, size, probe_id));
    if (out.get<stun::ProbeOutput::Mapped>()) check(probe.mapped_address.has_value());
    if (probe.state == stun::ProbeState::Finished) check(!probe.deadline);

    turn::TurnSettings settings;
    settings.credentials = turn::new_credentials(as_bytes("user"), as_bytes("pass"));
    turn::TurnClient client(std::move(settings));
    for (std::uint8_t i = 0; turn::transaction_ids_wanted(client) > 0; ++i) {
        turn::take_transaction_id(client, stun::TransactionId{i, 0xF0});
    }
    check(turn::allocate(client, now) == turn::kSent);
    // Twice: the first answer may be a challenge whose retry the second one meets.
    for (int round = 0; round < 2 && !client.transactions.empty(); ++round) {
        (void)turn::receive(client, with_id(data, size, client.transactions.front().transaction_id), now);
        while (turn::poll_transmit(client)) {
        }
    }
    turn::handle_timeout(client, Instant::from_millis(100'000));
    if (client.state == turn::TurnState::Closed) {
        check(client.transactions.empty());
        check(!turn::next_deadline(client));
    }
    while (turn::poll_event(client)) {
    }
    return 0;
}
