// Server answers to the binding probe and the TURN client. The input's
// transaction id is overwritten with the pending one so that random bytes reach
// the response handling instead of stopping at the id match. Beyond not
// crashing: a finished probe or closed client must hold no pending work.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "nat/stun/probe.h"
#include "nat/turn/channel.h"
#include "nat/turn/client.h"
#include "nat/turn/permission.h"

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

    // Relayed data as an allocated client with one permitted, bound peer reads it;
    // then the same bytes as a stream. Data positions must lie inside the input.
    for (const auto transport : {turn::TurnTransport::Udp, turn::TurnTransport::Tcp}) {
        turn::TurnSettings s;
        s.transport = transport;
        turn::TurnClient relay(std::move(s));
        relay.state = turn::TurnState::Allocated;
        const SocketAddress peer(IpAddress::v4(192, 0, 2, 1), 5000);
        turn::install_permission(relay, peer.ip(), now);
        relay.channels.push_back({now, now, peer, 0x4000});
        const std::vector<std::uint8_t> input(data, data + size);
        const turn::TurnInput in = turn::receive(relay, input, now);
        const auto peeked = turn::peek_relayed(relay, input);
        if (in.kind == turn::TurnInputKind::Data) {
            check(in.start <= in.end && in.end <= size);
            check(peeked && peeked->start == in.start && peeked->end == in.end);
        } else {
            check(!peeked);
        }
        if (transport == turn::TurnTransport::Udp) continue;
        std::vector<std::uint8_t> frame;
        for (std::size_t off = 0; off < size; off += 7) {
            turn::stream_append(relay, ByteView(input).subspan(off, std::min<std::size_t>(7, size - off)));
            for (;;) {
                const auto r = turn::receive_stream_frame(relay, frame, now);
                const auto* got = std::get_if<std::optional<turn::TurnInput>>(&r);
                if (!got || !*got) break;
                if ((*got)->kind == turn::TurnInputKind::Data) check((*got)->end <= frame.size());
            }
        }
    }
    return 0;
}
