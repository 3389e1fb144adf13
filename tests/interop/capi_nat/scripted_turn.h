/*
 * Brings a stack to the point where its TURN relay is allocated, playing the server by function
 * calls, without sockets. RelayStack's constructor creates the stack, takes out its requests with
 * poll_stun, has answer_allocate reply to those meant for the server and feeds the replies back
 * through deliver. The outcome comes by way of keep_nat_events, which fills the vector that
 * `allocated_` is read from. A caller checks allocated() first, then passes data_indication
 * packets to deliver and calls poll_stun after each. Each successful poll overwrites the same
 * buffers, so its result must be used before the next.
 */
#pragma once
// A TURN server scripted in-process, for the benchmark of the NAT exports and
// the allocation check beside it: it answers an Allocate with a 401 challenge,
// then the authenticated one with a signed success, and writes the Data
// indications a relay would carry from a peer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brenvo.h"
#include "stack_config.h"
#include "crypto/md5.h"
#include "nat/stun/integrity.h"
#include "nat/stun/message.h"
#include "nat/turn/client.h"

namespace brenvo::test::scripted_turn {

using Bytes = std::vector<std::uint8_t>;

// Fixed rather than drawn, so every run hands the stack the same bytes.
inline const std::uint8_t kEntropy[32] = {5, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                   2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};
inline const std::uint8_t kSeed[32] = {4, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5,
                                2, 3, 5, 3, 6, 0, 2, 8, 7, 4, 7, 1, 3, 5, 2, 6};
inline const std::string kMain = "127.0.0.1:5060";
inline const std::string kStun = "192.0.2.1:3478";
// Compared as text with the destination the stack writes, so it must stay in the form the stack
// prints.
inline const std::string kTurn = "192.0.2.7:3478";
inline const std::string kMedia = "127.0.0.1:10000";
// The one time passed to every call that takes a time: the stack's clock stands still.
inline constexpr std::uint64_t kNowMs = 1000;
inline const std::string kUser = "bench";
inline const std::string kPassword = "relay-pass";
// Not part of the stack's configuration; the stack learns it from the 401.
inline const std::string kRealm = "bench.example";
inline const SocketAddress kRelayed = *SocketAddress::parse("192.0.2.7:49152");
inline const SocketAddress kMapped = *SocketAddress::parse("203.0.113.5:40000");
inline const SocketAddress kPeer = *SocketAddress::parse("198.51.100.9:5004");

// The server's side of an Allocate: a 401 challenge to the first, a signed
// success to the one that carries the credential.
inline std::optional<Bytes> answer_allocate(ByteView request) {
    // Anything that does not parse or is not an Allocate gets no answer, and the caller moves on
    // to the next packet.
    auto parsed = stun::parse(request);
    if (!parsed || parsed.value().method != turn::kAllocateMethod) return std::nullopt;
    const stun::StunView& view = parsed.value();
    // The integrity attribute tells the second request from the first, so no state is kept between
    // calls.
    const bool authenticated = stun::has_integrity(view);
    // The reply repeats the request's transaction id, by which a STUN client matches the two.
    stun::StunMessage m = stun::new_message(authenticated ? stun::StunClass::Success : stun::StunClass::Error,
                                            turn::kAllocateMethod, view.transaction_id);
    bool built = true;
    if (!authenticated) {
        built = stun::add_error_code(m, 401, "Unauthorized") &&
                stun::add_attribute(m, stun::StunAttributeType::Realm, as_bytes(kRealm)) &&
                stun::add_attribute(m, stun::StunAttributeType::Nonce, as_bytes(std::string_view("bench-nonce")));
    } else {
        // The long-term credential key is the MD5 of user, realm and password joined by colons,
        // here "bench:bench.example:relay-pass". It must equal the key the stack derives, or the
        // signature on the success would not match.
        const std::string text = kUser + ":" + kRealm + ":" + kPassword;
        const auto key = digest::md5(as_bytes(text));
        // Seconds in network byte order: 0x0258 is 2 * 256 + 88 = 600.
        const std::uint8_t lifetime[4] = {0, 0, 0x02, 0x58};
        built = stun::add_xor_address(m, stun::to_u16(stun::StunAttributeType::XorRelayedAddress), kRelayed) &&
                stun::add_xor_address(m, stun::to_u16(stun::StunAttributeType::XorMappedAddress), kMapped) &&
                stun::add_attribute(m, stun::StunAttributeType::Lifetime, ByteView(lifetime, 4)) &&
                stun::add_integrity_sha1(m, ByteView(key.data(), key.size()));
    }
    // The fingerprint has to be the last attribute of a STUN message.
    if (!built || !stun::add_fingerprint(m)) return std::nullopt;
    return m.bytes();
}

// What the server relays from kPeer: a Data indication around an RTP-sized payload.
inline Bytes data_indication(std::size_t payload) {
    // An indication gets no response, so the id has nothing to be matched with and a constant will
    // do.
    stun::TransactionId id{};
    id[0] = 7;
    stun::StunMessage m = stun::new_message(stun::StunClass::Indication, turn::kDataMethod, id);
    // A `payload` of 0 is allowed and gives an empty Data attribute.
    const Bytes data(payload, 0x5A);
    (void)stun::add_xor_address(m, stun::to_u16(stun::StunAttributeType::XorPeerAddress), kPeer);
    (void)stun::add_attribute(m, stun::StunAttributeType::Data, data);
    return m.bytes();
}

struct Event {
    std::uint32_t kind = 0;
    // The relay's outcome or the stream's state, depending on `kind`.
    std::uint32_t value = 0;
};

// `user` is the vector given when the stack was created. Events of other kinds are dropped.
inline void keep_nat_events(const brenvo_event_t* e, void* user) {
    auto* out = static_cast<std::vector<Event>*>(user);
    if (e->kind == BRENVO_EVENT_KIND_NAT_RELAY) out->push_back({e->kind, e->payload.relay.outcome});
    if (e->kind == BRENVO_EVENT_KIND_TURN_STREAM) out->push_back({e->kind, e->payload.turn_stream.state});
}

// A stack with STUN and a TURN server, kMedia named, its relay allocated over
// `transport` (UDP or TCP) against answer_allocate.
class RelayStack {
public:
    // A failing step returns early and leaves `allocated_` false, so the caller must ask
    // allocated() before relying on the relay.
    explicit RelayStack(std::uint32_t transport) : tcp_(transport == BRENVO_TRANSPORT_TCP) {
        // Room up front, so that recording the first 64 events adds nothing to a count of
        // allocations.
        events_.reserve(64);
        // The stack gets the address of `events_`, so this object must stay where it is.
        brenvo_stack_config_t c = brenvo::test::udp_stack_config(kMain, keep_nat_events, &events_, kEntropy, kSeed);
        c.nat = BRENVO_NAT_STUN;
        c.stun_server = kStun.data();
        c.stun_server_len = kStun.size();
        c.turn_server = kTurn.data();
        c.turn_server_len = kTurn.size();
        c.turn_username = kUser.data();
        c.turn_username_len = kUser.size();
        c.turn_password = reinterpret_cast<const std::uint8_t*>(kPassword.data());
        c.turn_password_len = kPassword.size();
        c.turn_transport = transport;
        if (brenvo_stack_create(&c, &handle_) != BRENVO_STATUS_OK) return;
        if (brenvo_stack_nat_map(handle_, kMedia.data(), kMedia.size(), kNowMs) != BRENVO_STATUS_OK) return;
        poll();
        // No connection is opened; the stack is only told that the one it wants is up.
        if (tcp_ && brenvo_stack_turn_connected(handle_, kMedia.data(), kMedia.size(), kNowMs) != BRENVO_STATUS_OK) {
            return;
        }
        // Two rounds: the challenge, then the success.
        for (int round = 0; round < 2; ++round) {
            // The break ends a round after one answered request. Round 0 turns the bare Allocate
            // into a 401, and round 1 answers the signed one that follows.
            while (poll_stun() != 0) {
                if (sent_protocol_ == BRENVO_TRANSPORT_UDP && tcp_) continue;  // the binding probe
                // Over UDP this also passes over what goes to kStun.
                if (std::string(destination_, destination_len_) != kTurn) continue;
                auto answer = answer_allocate(ByteView(buffer_, len_));
                if (!answer) continue;
                if (!deliver(*answer)) return;
                break;
            }
        }
        poll();
        for (const auto& e : events_) {
            // The last relay event decides, so a failure after a success leaves it false.
            if (e.kind == BRENVO_EVENT_KIND_NAT_RELAY) allocated_ = e.value == BRENVO_NAT_RELAY_ALLOCATED;
        }
        // Empties the queue, so that what a caller polls later stems from its own packets.
        while (poll_stun() != 0) {
        }
    }
    ~RelayStack() {
        // Runs before the members are destroyed, so `events_` outlives the stack that points to
        // it.
        if (handle_ != BRENVO_HANDLE_NONE) (void)brenvo_stack_destroy(handle_);
    }
    RelayStack(const RelayStack&) = delete;
    RelayStack& operator=(const RelayStack&) = delete;

    bool allocated() const { return allocated_; }

    // One relayed packet in, as the application hands it over.
    bool deliver(const Bytes& bytes) {
        if (tcp_) {
            return brenvo_stack_turn_receive(handle_, kMedia.data(), kMedia.size(), bytes.data(), bytes.size(),
                                             kNowMs) == BRENVO_STATUS_OK;
        }
        // Over UDP the sender is named too, as there is no connection to imply it.
        return brenvo_stack_receive_stun(handle_, bytes.data(), bytes.size(), kTurn.data(), kTurn.size(),
                                         kMedia.data(), kMedia.size(), kNowMs) == BRENVO_STATUS_OK;
    }

    // The next thing to send, its length (0 for nothing).
    std::size_t poll_stun() {
        brenvo_transmit_t t{};
        t.size = sizeof t;
        t.data = buffer_;
        t.capacity = sizeof buffer_;
        t.destination = destination_;
        t.destination_capacity = sizeof destination_;
        t.source = source_;
        t.source_capacity = sizeof source_;
        // A failed poll also returns 0 and leaves the fields of the previous one in place; read
        // them only after a nonzero result.
        if (brenvo_stack_poll_stun(handle_, &t) != BRENVO_STATUS_OK) return 0;
        len_ = t.len;
        destination_len_ = t.destination_len;
        sent_protocol_ = t.protocol;
        return t.len;
    }

private:
    void poll() { (void)brenvo_stack_poll(handle_, kNowMs, nullptr); }

    bool tcp_;
    BrenvoHandle handle_ = BRENVO_HANDLE_NONE;
    std::vector<Event> events_;
    bool allocated_ = false;
    std::uint8_t buffer_[2048] = {};
    char destination_[BRENVO_ADDRESS_BYTES] = {};
    char source_[BRENVO_ADDRESS_BYTES] = {};
    std::size_t len_ = 0;
    std::size_t destination_len_ = 0;
    std::uint32_t sent_protocol_ = 0;
};

}  // namespace brenvo::test::scripted_turn
