// TURN stream bytes routed to relays the stack lent out, and datagrams on the
// stack's sockets. A scripted server allocates four relays: over the stream, one
// lent to a call's media (socket A), one to a pending ICE state (socket B), one
// the stack keeps (socket C); over UDP one the stack keeps (socket E). The input
// is a list of steps: stream bytes cut anywhere, answers the harness signs for
// the last request an agent sent (so permissions and channels can be granted and
// relayed frames reach the agents), datagrams into classify_datagram,
// receive_stun and receive_stun_probe, time passing and closed connections.
// Beyond not crashing: a stream the agents took reports a framing error only as
// taken, bytes for a socket nobody relays on are never taken, and nothing
// reaches a socket's agent once its connection is closed.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/call_media/call_media.h"
#include "engine/engine.h"
#include "engine/session/codec_config.h"
#include "engine/stack/relay_streams.h"
#include "engine/stack/relays.h"
#include "engine/stack/stun.h"
#include "engine/stack/stun_routing.h"
#include "nat/ice/agent.h"
#include "nat/stun/integrity.h"
#include "nat/stun/message.h"
#include "nat/turn/client.h"

namespace {

using namespace brenvo;
using Bytes = std::vector<std::uint8_t>;

void check(bool ok) {
    if (!ok) std::abort();
}

const SocketAddress kA = *SocketAddress::parse("10.0.0.5:10000");
const SocketAddress kB = *SocketAddress::parse("10.0.0.5:10002");
const SocketAddress kC = *SocketAddress::parse("10.0.0.5:10004");
const SocketAddress kD = *SocketAddress::parse("10.0.0.5:10006");
const SocketAddress kE = *SocketAddress::parse("10.0.0.5:10008");
const SocketAddress kNobody = *SocketAddress::parse("10.0.0.5:10010");
const SocketAddress kServer = *SocketAddress::parse("192.0.2.7:3478");
const SocketAddress kStunServer = *SocketAddress::parse("192.0.2.8:3478");
const SocketAddress kPeer = *SocketAddress::parse("203.0.113.9:40000");
const SocketAddress kStranger = *SocketAddress::parse("198.51.100.77:5000");
const std::string kUser = "alice";
const std::string kPass = "s3cret";
const std::string kRealm = "example.org";
constexpr std::uint32_t kCall = 7;
constexpr std::uint32_t kPending = 8;

ByteView bytes_of(const std::string& s) { return as_bytes(s); }

Bytes padded(Bytes m) {
    while (m.size() % 4 != 0) m.push_back(0);
    return m;
}

// The server's answer to a request, signed with the long-term key unless a
// challenge.
Bytes answer(const stun::StunView& request, bool success, std::uint16_t code, bool sign,
             const std::optional<SocketAddress>& relayed = std::nullopt) {
    stun::StunMessage m = stun::new_message(success ? stun::StunClass::Success : stun::StunClass::Error,
                                            request.method, request.transaction_id);
    if (!success) {
        check(stun::add_error_code(m, code, "no").has_value());
        if (code == 401 || code == 438) {
            check(stun::add_attribute(m, stun::StunAttributeType::Realm, bytes_of(kRealm)).has_value());
            check(stun::add_attribute(m, stun::StunAttributeType::Nonce, bytes_of("n-1")).has_value());
        }
    }
    if (relayed) {
        const std::uint8_t lifetime[4] = {0, 0, 2, 0x58};
        check(stun::add_xor_address(m, stun::to_u16(stun::StunAttributeType::XorRelayedAddress), *relayed).has_value());
        check(stun::add_attribute(m, stun::StunAttributeType::Lifetime, ByteView(lifetime, 4)).has_value());
        check(stun::add_xor_address(m, stun::to_u16(stun::StunAttributeType::XorMappedAddress), kPeer).has_value());
    }
    if (sign) {
        // The server's key comes from its constant credentials: made once, not for every answer it signs.
        static const stun::LongTermKey key =
            stun::long_term_key(bytes_of(kUser), bytes_of(kRealm), bytes_of(kPass), stun::PasswordAlgorithm::Md5);
        check(stun::add_integrity_sha1(m, key.view()).has_value());
    }
    check(stun::add_fingerprint(m).has_value());
    return m.bytes();
}

// Allocate, 401, authenticated Allocate, success: the relay on `local` allocated.
void allocate(engine::StackRelays& relays, const SocketAddress& local, const SocketAddress& relayed, Instant now) {
    engine::start_relay(relays, local, now);
    const auto feed = [&](const Bytes& b) {
        if (relays.transport == 0) {
            check(engine::classify_datagram(relays, local, kServer, b, now));
        } else {
            check(engine::turn_receive(relays, local, padded(b), now).taken);
        }
    };
    for (int round = 0; round < 2; ++round) {
        auto t = engine::pop_relay_transmit(relays);
        check(t.has_value());
        auto v = stun::parse(t->bytes);
        check(v.has_value());
        feed(round == 0 ? answer(v.value(), false, 401, false) : answer(v.value(), true, 0, true, relayed));
    }
    while (auto e = engine::pop_relay_event(relays)) check(e->get<engine::RelayEvent::Allocated>() != nullptr);
    while (engine::pop_relay_transmit(relays)) {
    }
}

std::unique_ptr<call_media::FullIce> agent_with(engine::RelayLoanRecord loan, const SocketAddress& local,
                                                std::uint8_t seed_byte, Instant now) {
    call_media::IceSettings s{"CALLcall", "callpasswordlongenough0123", true, 0x1111, false, std::nullopt};
    endpoint::Identifier seed{};
    seed.fill(seed_byte);
    auto made = call_media::new_call_ice(s, local, seed, now);
    check(made.has_value());
    auto full = std::move(std::get<std::unique_ptr<call_media::FullIce>>(*made));
    check(ice::add_new_relay(full->agent, full->stream, 1, local, kServer, std::move(loan.client), now) ==
          ice::kRelayAdded);
    ice::IceDescription far;
    far.ufrag = "PEERpeer";
    far.password = "peerpasswordlongenough0123";
    far.candidates = {ice::IceCandidate{"1", kPeer, std::nullopt, 2130706431, 1, ice::CandidateKind::Host}};
    check(ice::set_remote_description(full->agent, full->stream, far, now).has_value());
    return full;
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    ByteView take(std::size_t n) {
        n = std::min(n, size_ - std::min(at_, size_));
        const ByteView v(data_ + at_, n);
        at_ += n;
        return v;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

struct Scene {
    std::array<std::uint8_t, 32> seed{};
    engine::Engine engine{engine::EngineSettings{}, engine::session::default_codec_config(),
                          engine::media_clock_anchor(0, Instant()), seed};
    endpoint::IdentifierGenerator stack_ids{{4, 2}, 0, false};
    engine::StackRelays stream_relays;
    engine::StackRelays udp_relays;
    engine::StackStun stun;
    call_media::SharedCallMedia call;
    Instant now = Instant::from_millis(2'000'000);
    // The last request each agent sent toward the server: A's call, B's pending state.
    std::optional<Bytes> last_request[2];
    bool closed[2] = {false, false};

    explicit Scene(std::uint8_t transport)
        : stream_relays(engine::new_stack_relays(stack_ids, kServer, bytes_of(kUser), bytes_of(kPass))),
          udp_relays(engine::new_stack_relays(stack_ids, kServer, bytes_of(kUser), bytes_of(kPass))),
          stun(engine::new_stun_client(kD, stack_ids)) {
        stream_relays.transport = transport;
        allocate(stream_relays, kA, *SocketAddress::parse("192.0.2.7:49152"), now);
        allocate(stream_relays, kB, *SocketAddress::parse("192.0.2.7:49154"), now);
        allocate(stream_relays, kC, *SocketAddress::parse("192.0.2.7:49156"), now);
        allocate(udp_relays, kE, *SocketAddress::parse("192.0.2.7:49158"), now);

        rtp::RtpStreamConfig config;
        config.remote = kPeer;
        call = std::make_shared<call_media::CallMedia>(rtp::RtpStream(config, 0.5));
        call->local_address = kA;
        call->ice = agent_with(*engine::lend_relay(stream_relays, kA), kA, 5, now);
        engine.calls.insert_or_assign(kCall, call);
        engine.setup_records[kCall] = engine::MediaSetupRecord{kCall, kA, std::nullopt, std::nullopt};
        engine.pending_ice[kPending] = agent_with(*engine::lend_relay(stream_relays, kB), kB, 6, now);
        engine.setup_records[kPending] = engine::MediaSetupRecord{kPending, kB, std::nullopt, std::nullopt};

        engine::stun_server_add(stun, kStunServer);
        engine::watch_socket_mapping(stun, kD, true, now);
        run(Duration::from_millis(10));
    }

    void note(int who, const Bytes& bytes, const SocketAddress& destination) {
        if (destination != kServer) return;
        auto v = stun::parse(bytes);
        if (v && v.value().stun_class == stun::StunClass::Request) last_request[who] = bytes;
    }

    // Time passes: every machine runs its timers and gives out what it sends.
    void run(Duration d) {
        now = now.saturating_add(d);
        {
            std::lock_guard<std::mutex> guard(call->mutex);
            call_media::poll_timers(*call, now);
            for (const auto& out : call_media::drain_ice_datagrams(call->ice, now)) note(0, out.bytes, out.destination);
            while (call_media::poll_transmit(*call, now)) {
            }
        }
        auto& pending = *std::get<std::unique_ptr<call_media::FullIce>>(engine.pending_ice.at(kPending));
        call_media::refill_transaction_ids(pending);
        ice::poll(pending.agent, now);
        while (auto s = engine::poll_stun(engine)) note(1, s->bytes, s->destination);
        engine::poll_relays(stream_relays, now);
        engine::poll_relays(udp_relays, now);
        while (engine::pop_relay_transmit(stream_relays)) {
        }
        while (engine::pop_relay_transmit(udp_relays)) {
        }
        while (engine::pop_relay_event(stream_relays)) {
        }
        while (engine::pop_relay_event(udp_relays)) {
        }
        engine::stun_probe_run(stun, now);
        while (auto t = engine::pop_stun_transmit(stun)) last_probe = t->bytes;
        while (engine::pop_probe_event(stun)) {
        }
    }

    void stream(const SocketAddress& local, ByteView bytes) {
        const int who = local == kA ? 0 : local == kB ? 1 : -1;
        const engine::StreamOutcome o = engine::turn_receive_media(engine, local, bytes, now);
        check(o.taken || !o.error.has_value());
        if (who < 0 || closed[who]) check(!o.taken);
        if (local == kC) {
            // The stack serves its own relay first, as the stack does.
            const engine::StreamOutcome own = engine::turn_receive(stream_relays, local, bytes, now);
            check(own.taken || !own.error.has_value());
        }
    }

    std::optional<Bytes> last_probe;
};

SocketAddress source_of(std::uint8_t b) {
    switch (b & 3) {
        case 0: return kServer;
        case 1: return kPeer;
        case 2: return kStunServer;
        default: return kStranger;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    Input in(data, size);
    Scene scene(static_cast<std::uint8_t>(1 + (in.byte() & 1)));
    for (int steps = 0; steps < 64 && !in.empty(); ++steps) {
        const std::uint8_t op = in.byte();
        const std::uint8_t arg = static_cast<std::uint8_t>(op >> 3);
        switch (op & 7) {
            case 0:  // stream bytes on A, B, C or a socket without a relay
            {
                static const SocketAddress* const locals[4] = {&kA, &kB, &kC, &kNobody};
                const ByteView chunk = in.take(in.byte());
                scene.stream(*locals[arg & 3], chunk);
                break;
            }
            case 1:  // bytes on A as two reads, cut where the input says
            {
                const ByteView chunk = in.take(in.byte());
                const std::size_t cut = std::min<std::size_t>(arg * 4u, chunk.size());
                scene.stream(kA, chunk.first(cut));
                scene.stream(kA, chunk.subspan(cut));
                break;
            }
            case 2:  // the server answers the agent's last request, the frame cut where the input says
            {
                const int who = arg & 1;
                if (!scene.last_request[who]) break;
                auto v = stun::parse(*scene.last_request[who]);
                if (!v) break;
                static const std::uint16_t codes[4] = {0, 438, 403, 508};
                const std::uint16_t code = codes[(arg >> 1) & 3];
                const Bytes a = padded(answer(v.value(), code == 0, code, true));
                const std::size_t cut = std::min<std::size_t>(in.byte(), a.size());
                const SocketAddress& local = who == 0 ? kA : kB;
                scene.stream(local, ByteView(a.data(), cut));
                scene.stream(local, ByteView(a.data() + cut, a.size() - cut));
                scene.last_request[who].reset();
                break;
            }
            case 3:  // a datagram on the stack's UDP relay socket, or a stream relay's
            {
                const ByteView chunk = in.take(in.byte());
                (void)engine::classify_datagram(arg & 4 ? scene.stream_relays : scene.udp_relays, arg & 4 ? kC : kE,
                                                source_of(arg), chunk, scene.now);
                break;
            }
            case 4:  // a datagram on a call's socket
            {
                const ByteView chunk = in.take(in.byte());
                (void)engine::receive_stun(scene.engine, arg & 4 ? kB : kA, source_of(arg), chunk, scene.now);
                break;
            }
            case 5:  // an answer on the watched socket, optionally to the probe in flight
            {
                const ByteView taken = in.take(in.byte());
                Bytes chunk(taken.begin(), taken.end());
                if ((arg & 4) && scene.last_probe && chunk.size() >= 20 && scene.last_probe->size() >= 20) {
                    std::copy(scene.last_probe->begin() + 8, scene.last_probe->begin() + 20, chunk.begin() + 8);
                }
                (void)engine::receive_stun_probe(scene.stun, kD, source_of(arg), chunk, scene.now);
                break;
            }
            case 6: scene.run(Duration::from_millis(10u + 50u * arg)); break;
            case 7:  // A's or B's connection closes
            {
                const int who = arg & 1;
                engine::turn_closed_for_calls(scene.engine, who == 0 ? kA : kB, scene.now);
                scene.closed[who] = true;
                break;
            }
        }
    }
    return 0;
}
