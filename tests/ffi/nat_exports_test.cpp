// The NAT exports over real stacks: the STUN server list, the probes of the
// signalling socket (out through poll_transmit, answers through
// receive_datagram) and of media sockets (through poll_stun and receive_stun),
// what a refused or oversized call leaves, and the TURN stream exports.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brenvo.h"
#include "stack_config.h"
#include "nat/stun/integrity.h"
#include "nat/stun/message.h"

namespace {

// Plays the application's part for a stack that learns its outside addresses by STUN and makes
// TURN relays, without opening a socket. Tests take outgoing datagrams from the stack, build the
// answers, hand them back and poll with times of their own choosing. Events reach a callback that
// copies them into a vector held by the fixture. NatExports covers mapping, refusals, buffer room
// and the TURN stream; NetworkTest adds the network test on top of it. The last tests feed echo
// figures and a playout buffer straight to the verdict code.
std::string nat_last_error() {
    char buffer[1024];
    size_t len = 0;
    if (brenvo_last_error_message(buffer, sizeof buffer, &len) != BRENVO_STATUS_OK) return "<unreadable>";
    return std::string(buffer);
}

// One flat shape for four kinds of event. What value, mapped and other hold depends on kind: other
// is the previous mapping, a relay's reason, the TURN server or the previous STUN server.
struct NatEvent {
    std::uint32_t kind = 0;
    std::uint32_t value = 0;  // mapping, outcome, state
    std::uint32_t signalling = 0;
    std::uint32_t code = 0;
    std::uint32_t protocol = 0;
    std::string local, mapped, other;
};

// Turns a null pointer into an empty string, so an absent text and an empty one compare alike.
std::string text(const char* p, size_t n) { return p != nullptr ? std::string(p, n) : std::string(); }

// Copies the texts out of the event, so tests can compare them after the poll that delivered it
// has returned.
void nat_callback(const brenvo_event_t* e, void* user) {
    auto* events = static_cast<std::vector<NatEvent>*>(user);
    NatEvent n;
    n.kind = e->kind;
    switch (e->kind) {
        case BRENVO_EVENT_KIND_NAT_MAPPING: {
            const auto& p = e->payload.nat;
            n.value = p.mapping;
            n.signalling = p.signalling;
            n.local = text(p.local, p.local_len);
            n.mapped = text(p.mapped, p.mapped_len);
            n.other = text(p.previous, p.previous_len);
            break;
        }
        case BRENVO_EVENT_KIND_NAT_RELAY: {
            const auto& p = e->payload.relay;
            n.value = p.outcome;
            n.code = p.code;
            n.local = text(p.local, p.local_len);
            n.mapped = text(p.relayed, p.relayed_len);
            n.other = text(p.reason, p.reason_len);
            break;
        }
        case BRENVO_EVENT_KIND_TURN_STREAM: {
            const auto& p = e->payload.turn_stream;
            n.value = p.state;
            n.protocol = p.protocol;
            n.local = text(p.local, p.local_len);
            n.other = text(p.server, p.server_len);
            break;
        }
        case BRENVO_EVENT_KIND_STUN_SERVER: {
            const auto& p = e->payload.stun_server;
            n.value = p.state;
            // This kind has no local socket, so the server's address is stored in local.
            n.local = text(p.server, p.server_len);
            n.other = text(p.previous, p.previous_len);
            break;
        }
        // Other kinds are dropped without being stored, so a size check on the vector counts these
        // four kinds and not everything the stack reports.
        default: return;
    }
    events->push_back(n);
}

// Fixed values for the stack's random input, so a run doesn't depend on the machine's own
// randomness.
const std::uint8_t kEntropy[32] = {9, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                   2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};
const std::uint8_t kSeed[32] = {8, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5,
                                2, 3, 5, 3, 6, 0, 2, 8, 7, 4, 7, 1, 3, 5, 2, 6};

const std::string kPrimary = "192.0.2.1:3478";
const std::string kTurn = "192.0.2.7:3478";
// The signalling socket named in the stack's configuration. kMedia is not part of the
// configuration, and the stack hears of it when a test maps it or starts a network test on it.
const std::string kMain = "127.0.0.1:5060";
const std::string kMedia = "127.0.0.1:10000";

using Bytes = std::vector<std::uint8_t>;

// Plays the STUN server: answers a request the stack produced with a success that reports mapped
// as the outside address.
Bytes binding_answer(const Bytes& request, const std::string& mapped) {
    auto view = brenvo::stun::parse(request);
    EXPECT_TRUE(view);
    // The answer repeats the request's transaction id; that is how STUN pairs an answer with its
    // request, and a fresh id would match nothing.
    brenvo::stun::StunMessage m = brenvo::stun::new_message(brenvo::stun::StunClass::Success,
                                                            brenvo::stun::kBindingMethod, view.value().transaction_id);
    EXPECT_TRUE(brenvo::stun::add_xor_address(
        m, brenvo::stun::to_u16(brenvo::stun::StunAttributeType::XorMappedAddress), *brenvo::SocketAddress::parse(mapped)));
    // Must come last: the fingerprint is a checksum over the message before it, so an attribute
    // added later would not be covered.
    EXPECT_TRUE(brenvo::stun::add_fingerprint(m));
    return m.bytes();
}

// Result of one poll. len is kept beside bytes because the two differ on a refusal: bytes stays
// empty, while len tells the room needed.
struct Sent {
    BrenvoStatus status = BRENVO_STATUS_OK;
    Bytes bytes;
    std::string destination, source;
    std::uint32_t protocol = 0;
    std::size_t len = 0;
};

// Holds one stack and the events it reports. The stack is given the address of events, so it must
// be destroyed before the vector; TearDown runs while the members still exist.
class NatExports : public ::testing::Test {
public:
    void TearDown() override {
        if (stack != BRENVO_HANDLE_NONE) (void)brenvo_stack_destroy(stack);
    }

    // Makes a stack with optional STUN and TURN servers and polls it once at time 0. An ASSERT in
    // a helper leaves the helper and not the test, so after a failure here the test goes on
    // without a stack.
    void create(std::uint32_t nat, const std::string& stun = "", const std::string& turn = "",
                std::uint32_t turn_transport = 0) {
        brenvo_stack_config_t c = brenvo::test::udp_stack_config(kMain, nat_callback, &events, kEntropy, kSeed);
        c.nat = nat;
        c.stun_server = stun.empty() ? nullptr : stun.data();
        c.stun_server_len = stun.size();
        // The configuration stores pointers, so these strings must not be temporaries; being
        // static, they are still there when the stack is created below.
        static const std::string user = "u";
        static const std::string password = "p";
        // The TURN fields are filled together or not at all: without a server, the user name,
        // password and transport stay as the base configuration left them.
        if (!turn.empty()) {
            c.turn_server = turn.data();
            c.turn_server_len = turn.size();
            c.turn_username = user.data();
            c.turn_username_len = user.size();
            c.turn_password = reinterpret_cast<const std::uint8_t*>(password.data());
            c.turn_password_len = password.size();
            c.turn_transport = turn_transport;
        }
        ASSERT_EQ(brenvo_stack_create(&c, &stack), BRENVO_STATUS_OK) << nat_last_error();
        // A first turn at time 0, so what the new stack does on its first poll is done before the
        // test looks.
        poll(0);
    }

    // Moves the stack on to now_ms. The stack learns the time from the caller, so tests can jump
    // ahead without waiting.
    void poll(std::uint64_t now_ms) { ASSERT_EQ(brenvo_stack_poll(stack, now_ms, nullptr), BRENVO_STATUS_OK) << nat_last_error(); }

    BrenvoStatus map(const std::string& local, std::uint64_t now_ms = 0) {
        return brenvo_stack_nat_map(stack, local.data(), local.size(), now_ms);
    }

    Sent poll_stun(std::size_t capacity = 1500) {
        Sent out;
        // The extra byte keeps the pointer valid and non-null even for a capacity of 0; the stack
        // is told the true capacity, not the vector's size.
        Bytes data(capacity + 1, 0);
        char destination[BRENVO_ADDRESS_BYTES] = {};
        char source[BRENVO_ADDRESS_BYTES] = {};
        brenvo_transmit_t t{};
        t.size = sizeof t;
        t.data = data.data();
        t.capacity = capacity;
        t.destination = destination;
        t.destination_capacity = sizeof destination;
        t.source = source;
        t.source_capacity = sizeof source;
        out.status = brenvo_stack_poll_stun(stack, &t);
        // Copied whatever the status, because on BUFFER_TOO_SMALL it is the size needed.
        out.len = t.len;
        // Bytes are copied on success alone. After a refusal len can exceed the buffer: with
        // capacity 10 and a 28-byte request, copying len bytes would read past the 11 that exist.
        if (out.status == BRENVO_STATUS_OK) {
            out.bytes.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(t.len));
            out.destination = std::string(destination, t.destination_len);
            out.source = std::string(source, t.source_len);
            out.protocol = t.protocol;
        }
        return out;
    }

    // Takes what the signalling side wants sent. Empty bytes mean that nothing is waiting, which
    // is the sign the draining loops use to stop. The buffer is large enough that the tests here
    // don't meet a refusal for room.
    Sent poll_transmit() {
        Sent out;
        Bytes data(65536, 0);
        char destination[BRENVO_ADDRESS_BYTES] = {};
        brenvo_transmit_t t{};
        t.size = sizeof t;
        t.data = data.data();
        t.capacity = data.size();
        t.destination = destination;
        t.destination_capacity = sizeof destination;
        out.status = brenvo_stack_poll_transmit(stack, &t);
        out.bytes.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(t.len));
        out.destination = std::string(destination, t.destination_len);
        out.protocol = t.protocol;
        return out;
    }

    // Hands the stack a datagram as if it had arrived from one address on a given local socket;
    // both are part of deciding whether it answers a question the stack asked.
    BrenvoStatus receive_stun(const Bytes& bytes, const std::string& from, const std::string& to,
                              std::uint64_t now_ms = 0) {
        return brenvo_stack_receive_stun(stack, bytes.data(), bytes.size(), from.data(), from.size(), to.data(),
                                         to.size(), now_ms);
    }

    // BRENVO_HANDLE_NONE means there is nothing to destroy, so a test that destroys its stack
    // early has to set it back.
    BrenvoHandle stack = BRENVO_HANDLE_NONE;
    std::vector<NatEvent> events;
};

// Without STUN the mapping and TURN calls are refused by state, but polling succeeds with nothing,
// so an application may keep one polling loop for all its stacks.
TEST_F(NatExports, StackWithoutStunRefusesTheNatExportsButStillPollsNothing) {
    create(BRENVO_NAT_OFF);
    const std::string no_stun = "this stack asks no STUN server: it was created with nat other than BRENVO_NAT_STUN";
    EXPECT_EQ(map(kMedia), BRENVO_STATUS_WRONG_STATE);
    EXPECT_EQ(nat_last_error(), no_stun);
    EXPECT_EQ(brenvo_stack_nat_unmap(stack, kMedia.data(), kMedia.size(), 0), BRENVO_STATUS_WRONG_STATE);
    EXPECT_EQ(brenvo_stack_turn_connected(stack, kMedia.data(), kMedia.size(), 0), BRENVO_STATUS_WRONG_STATE);
    const Sent none = poll_stun();
    EXPECT_EQ(none.status, BRENVO_STATUS_OK);
    EXPECT_EQ(none.len, 0u);
    const Bytes stray = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The same text as for the mapping call: the datagram is refused because of how the stack was
    // created, not because of what is in it.
    EXPECT_EQ(receive_stun(stray, kPrimary, kMedia), BRENVO_STATUS_WRONG_STATE);
    EXPECT_EQ(nat_last_error(), no_stun);
}

// Blanks around entries and a repeated address are accepted. Entries count from 0, so both the bad
// second entry and the empty one are named entry 1.
TEST_F(NatExports, ServerListIsReadEntryByEntry) {
    create(BRENVO_NAT_STUN, kPrimary);
    struct Case {
        std::string list;
        BrenvoStatus status;
        std::string error;
    };
    const Case cases[] = {
        {" 192.0.2.1:3478 , 192.0.2.2:3478,192.0.2.1:3478", BRENVO_STATUS_OK, ""},
        {"192.0.2.1:3478,192.0.2.9", BRENVO_STATUS_INVALID_ARGUMENT,
         "servers entry 1 is \"192.0.2.9\", which is not an address and a port; the list is host:port addresses "
         "separated by commas, and resolving a name is the application's"},
        {"192.0.2.1:3478,,192.0.2.2:3478", BRENVO_STATUS_INVALID_ARGUMENT,
         "servers entry 1 is \"\", which is not an address and a port; the list is host:port addresses separated by "
         "commas, and resolving a name is the application's"},
        {"stun.example.org:3478", BRENVO_STATUS_INVALID_ARGUMENT, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brenvo_stack_stun_servers(stack, c.list.data(), c.list.size(), 0), c.status) << c.list;
        // An empty error in a row means the text isn't compared, as for the host name, where the
        // status alone is checked.
        if (!c.error.empty()) {
            EXPECT_EQ(nat_last_error(), c.error);
        }
    }
}

// The stack probes its own signalling socket unasked: no mapping call is made before the request
// comes out.
TEST_F(NatExports, SignallingSocketIsProbedThroughTheSignallingPathAndItsAnswerReported) {
    create(BRENVO_NAT_STUN, kPrimary);
    const Sent request = poll_transmit();
    ASSERT_EQ(request.status, BRENVO_STATUS_OK) << nat_last_error();
    // The STUN header takes 20 bytes, which leaves 8 for attributes.
    ASSERT_EQ(request.bytes.size(), 28u);
    EXPECT_EQ(request.destination, kPrimary);
    EXPECT_EQ(request.protocol, BRENVO_TRANSPORT_UDP);
    const Bytes answer = binding_answer(request.bytes, "203.0.113.5:40000");
    // No local socket is named here. The signalling path accepts that, while receive_stun refuses
    // an empty one because a media socket has no default.
    ASSERT_EQ(brenvo_stack_receive_datagram(stack, 0, answer.data(), answer.size(), kPrimary.data(), kPrimary.size(),
                                            nullptr, 0, 10),
              BRENVO_STATUS_OK)
        << nat_last_error();
    // Polled at 10 ms, the same time the answer was given, so the report needs no further wait.
    poll(10);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, BRENVO_EVENT_KIND_NAT_MAPPING);
    EXPECT_EQ(events[0].value, BRENVO_NAT_MAPPING_LEARNED);
    EXPECT_EQ(events[0].signalling, 1u);
    EXPECT_EQ(events[0].local, kMain);
    EXPECT_EQ(events[0].mapped, "203.0.113.5:40000");
    // The main socket is the stack's own to keep mapped.
    EXPECT_EQ(map(kMain), BRENVO_STATUS_INVALID_ARGUMENT);
    // Unmapping is refused as well, so an application can't drop by mistake the mapping that the
    // stack keeps for its own socket.
    EXPECT_EQ(nat_last_error(),
              "127.0.0.1:5060 is a signalling socket of this stack's, and is already kept mapped for as long as it is "
              "bound");
    EXPECT_EQ(brenvo_stack_nat_unmap(stack, kMain.data(), kMain.size(), 10), BRENVO_STATUS_INVALID_ARGUMENT);
}

// Follows one media probe through a refusal for room, a retransmission, a false source and the
// true answer.
TEST_F(NatExports, MediaSocketProbeComesOutWholeOnceAndItsAnswerIsTaken) {
    create(BRENVO_NAT_STUN, kPrimary);
    // Empties the signalling side first, including its own probe.
    while (!poll_transmit().bytes.empty()) {
    }
    ASSERT_EQ(map(kMedia), BRENVO_STATUS_OK) << nat_last_error();
    // Too little room: status 5, the length needed, and the request stays.
    const Sent short_room = poll_stun(10);
    // The refusal gives the size needed, 28, and keeps the request, so a caller can retry with
    // more room.
    EXPECT_EQ(short_room.status, BRENVO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(short_room.len, 28u);
    EXPECT_EQ(nat_last_error(),
              "the request is 28 bytes and there is room for 10; it is still here, and the next call with room for it "
              "takes it");
    // A retransmission queued before the next poll_stun replaces the first.
    poll(600);
    const Sent request = poll_stun();
    ASSERT_EQ(request.status, BRENVO_STATUS_OK);
    ASSERT_EQ(request.bytes.size(), 28u);
    EXPECT_EQ(request.destination, kPrimary);
    // The source tells the application which of its media sockets must send this; through another
    // socket, the server would report another mapping.
    EXPECT_EQ(request.source, kMedia);
    EXPECT_EQ(request.protocol, BRENVO_TRANSPORT_UDP);
    EXPECT_EQ(poll_stun().len, 0u) << "one datagram for the two transmissions";

    const Bytes answer = binding_answer(request.bytes, "203.0.113.5:40002");
    // The content is a right answer and just the sender is wrong. The next line delivers the same
    // bytes from the true server and they are taken, so the refusal didn't use up the pending
    // question.
    EXPECT_EQ(receive_stun(answer, "192.0.2.99:3478", kMedia, 700), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nat_last_error(),
              "not an answer from the STUN or TURN server this stack asks, for a socket it asked about, nor anything "
              "the call on that socket takes: from 192.0.2.99:3478, on 127.0.0.1:10000");
    EXPECT_EQ(receive_stun(answer, kPrimary, kMedia, 700), BRENVO_STATUS_OK) << nat_last_error();
    // Drops whatever earlier polls reported, so the single event expected below comes from the
    // poll at 700 ms.
    events.clear();
    poll(700);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value, BRENVO_NAT_MAPPING_LEARNED);
    // 0 marks a media socket; the signalling probe reports 1 in the same field.
    EXPECT_EQ(events[0].signalling, 0u);
    EXPECT_EQ(events[0].local, kMedia);
    EXPECT_EQ(events[0].mapped, "203.0.113.5:40002");

    const Bytes empty;
    EXPECT_EQ(brenvo_stack_receive_stun(stack, answer.data(), answer.size(), kPrimary.data(), kPrimary.size(), "", 0, 700),
              BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nat_last_error(), "to names the socket the datagram arrived on, and a media socket has no default");
    Bytes big(65536, 0);
    EXPECT_EQ(receive_stun(big, kPrimary, kMedia, 700), BRENVO_STATUS_INVALID_ARGUMENT);
}

// The refusal text is kept for the last source and socket it named: each
// refusal in a run names its own pair, whichever of the two changed.
TEST_F(NatExports, EveryRefusedDatagramNamesItsOwnSourceAndSocket) {
    create(BRENVO_NAT_STUN, kPrimary);
    const std::string kOther = "127.0.0.1:10002";
    // Each row changes one part of the pair against the row before, or none, and the last row
    // returns to the first pair. A kept text that was compared on part of the address alone would
    // show the wrong name in one of them.
    const struct {
        std::string from;
        std::string to;
        std::string named;  // what the text ends with
    } cases[] = {
        {"192.0.2.99:3478", kMedia, "from 192.0.2.99:3478, on 127.0.0.1:10000"},
        {"192.0.2.99:3478", kMedia, "from 192.0.2.99:3478, on 127.0.0.1:10000"},
        {"192.0.2.98:3478", kMedia, "from 192.0.2.98:3478, on 127.0.0.1:10000"},  // the source alone changed
        {"192.0.2.98:3479", kMedia, "from 192.0.2.98:3479, on 127.0.0.1:10000"},  // its port alone
        {"192.0.2.98:3479", kOther, "from 192.0.2.98:3479, on 127.0.0.1:10002"},  // the socket alone
        {"[2001:db8::7]:5004", kOther, "from [2001:db8::7]:5004, on 127.0.0.1:10002"},
        {"192.0.2.99:3478", kMedia, "from 192.0.2.99:3478, on 127.0.0.1:10000"},  // back to the first
    };
    // The same bytes go into every row, so the address pair is all that can change the text.
    const Bytes not_stun = {0xC0, 1, 2, 3, 4, 5, 6, 7};
    for (const auto& c : cases) {
        EXPECT_EQ(receive_stun(not_stun, c.from, c.to, 10), BRENVO_STATUS_INVALID_ARGUMENT) << c.from;
        EXPECT_EQ(nat_last_error(),
                  "not an answer from the STUN or TURN server this stack asks, for a socket it asked about, nor "
                  "anything the call on that socket takes: " +
                      c.named);
    }
}

// Follows TURN connections that the application opens for the stack: wanted, connected, used,
// broken and closed. Each ending uses a socket of its own, so one can't influence the next.
TEST_F(NatExports, TurnOverTcpAsksForOneStreamAndCarriesItsBytes) {
    create(BRENVO_NAT_STUN, kPrimary, kTurn, BRENVO_TRANSPORT_TCP);
    ASSERT_EQ(map(kMedia), BRENVO_STATUS_OK) << nat_last_error();
    ASSERT_EQ(map(kMedia), BRENVO_STATUS_OK);
    // The events of the create call are dropped; the request for a connection is expected from the
    // next poll.
    events.clear();
    poll(0);
    std::vector<NatEvent> streams;
    for (const auto& e : events) {
        // Filtered by kind, since a poll may report other things as well and the count below is
        // about streams.
        if (e.kind == BRENVO_EVENT_KIND_TURN_STREAM) streams.push_back(e);
    }
    ASSERT_EQ(streams.size(), 1u) << "mapping twice asks once";
    EXPECT_EQ(streams[0].value, BRENVO_TURN_STREAM_WANTED);
    EXPECT_EQ(streams[0].protocol, BRENVO_TRANSPORT_TCP);
    EXPECT_EQ(streams[0].local, kMedia);
    EXPECT_EQ(streams[0].other, kTurn);

    const std::string other = "127.0.0.1:10002";
    // This socket was never mapped, so the stack asked for no connection from it and has nothing
    // to mark as connected.
    EXPECT_EQ(brenvo_stack_turn_connected(stack, other.data(), other.size(), 0), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nat_last_error(),
              "no connection to the TURN server was asked for 127.0.0.1:10002: BRENVO_EVENT_KIND_TURN_STREAM says "
              "which, and only on a stack whose turn_transport is TCP or TLS");
    const std::uint8_t byte = 0x20;
    // Asked for is not yet open: bytes are refused until turn_connected has been called. The same
    // byte on an open stream gets a different status further down.
    EXPECT_EQ(brenvo_stack_turn_receive(stack, kMedia.data(), kMedia.size(), &byte, 1, 0), BRENVO_STATUS_INVALID_ARGUMENT)
        << "not open yet";

    ASSERT_EQ(brenvo_stack_turn_connected(stack, kMedia.data(), kMedia.size(), 0), BRENVO_STATUS_OK) << nat_last_error();
    EXPECT_EQ(brenvo_stack_turn_connected(stack, kMedia.data(), kMedia.size(), 0), BRENVO_STATUS_INVALID_ARGUMENT)
        << "a stream already open is not asked for";
    // The Allocate leaves on the connection; the media STUN request goes first.
    std::optional<Sent> allocate;
    // Takes everything that is queued and stops at the first empty poll. The protocol tells the
    // two apart: the STUN request goes by UDP and the relay request over the connection.
    for (Sent s = poll_stun(); s.len != 0; s = poll_stun()) {
        if (s.protocol == BRENVO_TRANSPORT_TCP) allocate = s;
    }
    ASSERT_TRUE(allocate.has_value());
    EXPECT_EQ(allocate->destination, kTurn);
    EXPECT_EQ(allocate->source, kMedia);
    auto view = brenvo::stun::parse(allocate->bytes);
    ASSERT_TRUE(view);
    // 0x0003 is the Allocate method of TURN, the request that creates a relay.
    EXPECT_EQ(view.value().method, 0x0003);

    // Half a STUN header waits; a byte that starts no TURN message breaks the stream.
    const Bytes half(allocate->bytes.begin(), allocate->bytes.begin() + 10);
    // 10 of the 20 header bytes are an incomplete message and no error, since a stream may be cut
    // anywhere.
    EXPECT_EQ(brenvo_stack_turn_receive(stack, kMedia.data(), kMedia.size(), half.data(), half.size(), 0),
              BRENVO_STATUS_OK);
    const std::string bad_socket = "127.0.0.1:10004";
    // Uses a second socket, because the stream of the first is open and holds half a message; the
    // bad byte has to be the first one of its stream to be read as a frame's start.
    ASSERT_EQ(map(bad_socket), BRENVO_STATUS_OK);
    ASSERT_EQ(brenvo_stack_turn_connected(stack, bad_socket.data(), bad_socket.size(), 0), BRENVO_STATUS_OK);
    // One byte is enough to decide: it is judged as soon as it starts a frame, without waiting for
    // a full header.
    EXPECT_EQ(brenvo_stack_turn_receive(stack, bad_socket.data(), bad_socket.size(), &byte, 1, 0),
              BRENVO_STATUS_STREAM_BROKEN);
    EXPECT_EQ(nat_last_error(),
              "the connection from 127.0.0.1:10004 to the TURN server carried a frame starting with 0x20, and no TURN "
              "message starts that way: close it; its relay is lost");
    EXPECT_EQ(brenvo_stack_turn_receive(stack, bad_socket.data(), bad_socket.size(), &byte, 1, 0),
              BRENVO_STATUS_INVALID_ARGUMENT)
        << "the broken stream is no longer open";

    // Closed before it was ever connected: a failed relay, reported once.
    const std::string never = "127.0.0.1:10006";
    // Mapped but never connected. This is the path an application takes when its attempt to
    // connect fails.
    ASSERT_EQ(map(never), BRENVO_STATUS_OK);
    EXPECT_EQ(brenvo_stack_turn_closed(stack, never.data(), never.size(), 0), BRENVO_STATUS_OK);
    // Closing again is also OK and adds no second report, so an application may close from more
    // than one place.
    EXPECT_EQ(brenvo_stack_turn_closed(stack, never.data(), never.size(), 0), BRENVO_STATUS_OK);
    events.clear();
    poll(0);
    std::size_t failed = 0;
    for (const auto& e : events) {
        // Filtered by socket, since the broken stream above lost its relay too and that must not
        // count here.
        if (e.kind == BRENVO_EVENT_KIND_NAT_RELAY && e.local == never) {
            ++failed;
            EXPECT_EQ(e.value, BRENVO_NAT_RELAY_FAILED);
        }
    }
    // Exactly one: a count of 0 would mean the failure went unreported, and 2 that the second
    // close was reported as well.
    EXPECT_EQ(failed, 1u);
}

// The socket text is read for what the buffer holds at each call: one buffer
// rewritten in place from an open connection's socket to one never connected
// is refused, naming the new socket, and is taken again once rewritten back.
TEST_F(NatExports, TurnReceiveReadsTheSocketTextAsItStandsAtEachCall) {
    // Guards against remembering a socket by where its text is stored: the rows reuse one buffer
    // of one length and change its last character alone.
    create(BRENVO_NAT_STUN, kPrimary, kTurn, BRENVO_TRANSPORT_TCP);
    ASSERT_EQ(map(kMedia), BRENVO_STATUS_OK) << nat_last_error();
    poll(0);
    ASSERT_EQ(brenvo_stack_turn_connected(stack, kMedia.data(), kMedia.size(), 0), BRENVO_STATUS_OK) << nat_last_error();
    const std::uint8_t header[4] = {0x00, 0x01, 0x00, 0x00};  // the start of a STUN header: waits for the rest
    // A copy that can be changed in place; kMedia itself is constant.
    std::string socket = kMedia;
    // The rows replace the last character, so the text has to end in the 0 they start from and go
    // back to.
    ASSERT_EQ(socket, "127.0.0.1:10000");
    struct Case {
        char last_digit;
        BrenvoStatus status;
        const char* error;
    };
    const Case cases[] = {
        {'0', BRENVO_STATUS_OK, ""},
        {'8', BRENVO_STATUS_INVALID_ARGUMENT,
         "127.0.0.1:10008 has no open connection to the TURN server: none was asked for, it was never said to be "
         "connected, or it has closed"},
        {'0', BRENVO_STATUS_OK, ""},
        {'x', BRENVO_STATUS_INVALID_ARGUMENT, "local is \"127.0.0.1:1000x\", which is not an address and a port"},
        {'0', BRENVO_STATUS_OK, ""},
    };
    for (const Case& c : cases) {
        // Neither the address nor the length of the text changes, so a lookup keyed on those would
        // treat the new socket as the old one.
        socket.back() = c.last_digit;
        SCOPED_TRACE(socket);
        // One byte per call. The three accepted rows add three bytes to the stream, well short of
        // a 20-byte STUN header, so no frame is completed and the stream stays open throughout.
        EXPECT_EQ(brenvo_stack_turn_receive(stack, socket.data(), socket.size(), header, 1, 0), c.status);
        // Accepted rows expect an empty text, which also proves that a success clears the refusal
        // left by the row before.
        EXPECT_EQ(nat_last_error(), c.error);
    }
}

TEST_F(NatExports, StackWithTurnKeepsAskingStun) {
    create(BRENVO_NAT_STUN, kPrimary, kTurn, BRENVO_TRANSPORT_UDP);
    // An empty list is the request to stop asking STUN. It is refused here, though a stack without
    // TURN accepts it.
    EXPECT_EQ(brenvo_stack_stun_servers(stack, nullptr, 0, 0), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nat_last_error(),
              "this stack has a TURN server, and its relays are made on the media sockets STUN names: a stack that "
              "relays keeps asking STUN");
    // The refused change left the stack as it was: it can still map a media socket.
    EXPECT_EQ(map(kMedia), BRENVO_STATUS_OK);
}

// An idle brenvo_stack_poll_stun returns without pumping the queues: every
// datagram a media socket's probe and its relay queue (over UDP, and over the
// TURN connection) must still come out, first refused with status 5 and kept,
// then whole, and once all are out the drain finds nothing and leaves no error.
TEST_F(NatExports, PollStunKeepsWhatDoesNotFitAndTakesItNextFromEveryQueue) {
    struct Case {
        std::uint32_t turn_transport;
        std::uint32_t relay_protocol;  // how the Allocate leaves
    };
    const Case cases[] = {{BRENVO_TRANSPORT_UDP, BRENVO_TRANSPORT_UDP}, {BRENVO_TRANSPORT_TCP, BRENVO_TRANSPORT_TCP}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.turn_transport);
        // Each case needs a stack of its own, and create would overwrite the handle of the old
        // one. Resetting it to none keeps TearDown from destroying a stack twice if create fails.
        if (stack != BRENVO_HANDLE_NONE) (void)brenvo_stack_destroy(stack);
        stack = BRENVO_HANDLE_NONE;
        create(BRENVO_NAT_STUN, kPrimary, kTurn, c.turn_transport);
        // Clears the signalling probe, so what follows concerns the media socket alone.
        while (!poll_transmit().bytes.empty()) {
        }
        ASSERT_EQ(map(kMedia), BRENVO_STATUS_OK) << nat_last_error();
        poll(0);
        if (c.turn_transport == BRENVO_TRANSPORT_TCP) {
            // Over TCP the relay request can leave only on a connection, so the test reports the
            // connection as open before it drains.
            ASSERT_EQ(brenvo_stack_turn_connected(stack, kMedia.data(), kMedia.size(), 0), BRENVO_STATUS_OK)
                << nat_last_error();
        }
        std::vector<Sent> taken;
        // Two datagrams are expected, so the third round should find nothing and stop. The limit
        // of 8 ends the test if a datagram were handed out again and again.
        for (int round = 0; round < 8; ++round) {
            // Too small for either datagram, so a waiting one is refused first, and an OK here can
            // mean only that nothing is left.
            const Sent refused = poll_stun(10);
            if (refused.status == BRENVO_STATUS_OK) {
                EXPECT_EQ(refused.len, 0u);
                break;
            }
            ASSERT_EQ(refused.status, BRENVO_STATUS_BUFFER_TOO_SMALL);
            const Sent whole = poll_stun();
            ASSERT_EQ(whole.status, BRENVO_STATUS_OK) << nat_last_error();
            EXPECT_EQ(whole.len, refused.len) << "the refused datagram is the one taken next";
            // The refusal just before left a text; the success has to clear it.
            EXPECT_EQ(nat_last_error(), "");
            taken.push_back(whole);
        }
        // The order checked below is the STUN request first, then the relay's, on both transports.
        ASSERT_EQ(taken.size(), 2u) << "the media socket's Binding request and its relay's Allocate";
        EXPECT_EQ(taken[0].destination, kPrimary);
        EXPECT_EQ(taken[0].protocol, BRENVO_TRANSPORT_UDP);
        EXPECT_EQ(taken[1].destination, kTurn);
        EXPECT_EQ(taken[1].protocol, c.relay_protocol);
        EXPECT_EQ(taken[1].source, kMedia);
        const Sent idle = poll_stun();
        EXPECT_EQ(idle.status, BRENVO_STATUS_OK);
        EXPECT_EQ(idle.len, 0u);
        EXPECT_EQ(nat_last_error(), "");
    }
}

TEST_F(NatExports, SwitchingStunOffLeavesTheNatExportsRefused) {
    create(BRENVO_NAT_STUN, kPrimary);
    // Empty text switches STUN off; mapping is then refused by state, as on a stack created
    // without it.
    EXPECT_EQ(brenvo_stack_stun_servers(stack, "", 0, 0), BRENVO_STATUS_OK);
    EXPECT_EQ(map(kMedia), BRENVO_STATUS_WRONG_STATE);
    const std::string list = kPrimary;
    // Setting a list again makes mapping work on the same stack, so switching off isn't final.
    EXPECT_EQ(brenvo_stack_stun_servers(stack, list.data(), list.size(), 0), BRENVO_STATUS_OK);
    EXPECT_EQ(map(kMedia), BRENVO_STATUS_OK);
}

}  // namespace

#include "ffi/nat/network_test.h"

namespace {

// Keeps the whole event for its numbers. The texts are copied into strings beside it, and the
// tests read those instead of the pointers inside e.
struct NetTestEvent {
    brenvo_network_test_event_t e;
    std::string local, mapped;
};

void net_callback(const brenvo_event_t* e, void* user) {
    // The stack reports other kinds through the same callback; they are skipped, so the size of
    // the vector is the number of finished tests.
    if (e->kind != BRENVO_EVENT_KIND_NETWORK_TEST) return;
    const auto& p = e->payload.network_test;
    static_cast<std::vector<NetTestEvent>*>(user)->push_back(
        NetTestEvent{p, text(p.local, p.local_len), text(p.mapped, p.mapped_len)});
}

// Takes the stack handle, the polling helpers and TearDown from NatExports but creates its stack
// with make, because reports must go to tests and not to events, which stays empty here.
class NetworkTest : public NatExports {
public:
    // Unlike create, this doesn't poll, so the first poll of the stack is the test's own.
    void make(std::uint32_t nat) {
        brenvo_stack_config_t c = brenvo::test::udp_stack_config(kMain, net_callback, &tests, kEntropy, kSeed);
        c.nat = nat;
        if (nat == BRENVO_NAT_STUN) {
            c.stun_server = kPrimary.data();
            c.stun_server_len = kPrimary.size();
        }
        ASSERT_EQ(brenvo_stack_create(&c, &stack), BRENVO_STATUS_OK) << nat_last_error();
    }
    BrenvoStatus start(brenvo_network_test_config_t c, std::uint32_t* out, std::uint64_t now_ms = 0) {
        return brenvo_stack_network_test(stack, &c, now_ms, out);
    }
    // Builds a configuration that asks for nothing unless a probe socket is given. It stores a
    // pointer into that string, so the string must outlive the configuration; a temporary would
    // not.
    static brenvo_network_test_config_t config(const std::string* probe = nullptr) {
        brenvo_network_test_config_t c{};
        c.size = sizeof c;
        if (probe != nullptr) {
            c.probe_socket = probe->data();
            c.probe_socket_len = probe->size();
        }
        return c;
    }
    std::vector<NetTestEvent> tests;
};

// Goes through the refusals in the order they are tested, then shows that none of them used up a
// test number.
TEST_F(NetworkTest, ConfigIsCheckedInOrderAndARefusalTakesNoNumber) {
    make(BRENVO_NAT_OFF);
    std::uint32_t n = 99;
    brenvo_network_test_config_t bad = config();
    // This configuration has a wrong size and the first call also a null output. The text names
    // the output, so that is tested before the size.
    bad.size = 40;
    EXPECT_EQ(brenvo_stack_network_test(stack, &bad, 0, nullptr), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nat_last_error(), "out_test is null");
    EXPECT_EQ(start(bad, &n), BRENVO_STATUS_UNSUPPORTED_VERSION);
    // Stands for a caller built against a longer structure: the extra field is set to 7, not zero,
    // and is refused as not supported and not silently ignored.
    struct Longer {
        brenvo_network_test_config_t c;
        std::uint64_t tail;
    } longer{config(), 7};
    longer.c.size = sizeof longer;
    EXPECT_EQ(brenvo_stack_network_test(stack, &longer.c, 0, &n), BRENVO_STATUS_NOT_SUPPORTED);
    // A probe socket needs STUN to be asked about, which this stack doesn't do; the same call
    // without a probe socket succeeds below.
    EXPECT_EQ(start(config(&kMedia), &n), BRENVO_STATUS_WRONG_STATE);
    EXPECT_EQ(nat_last_error(), "this stack asks no STUN server: it was created with nat other than BRENVO_NAT_STUN");
    // The marker 99 survived every refusal.
    EXPECT_EQ(n, 99u);
    // Nothing asked: numbers from 0, completed by the next poll.
    ASSERT_EQ(start(config(), &n), BRENVO_STATUS_OK) << nat_last_error();
    // The first number is 0 even after the refusals, so refused calls leave no gap in the
    // numbering.
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(start(config(), &n), BRENVO_STATUS_OK);
    EXPECT_EQ(n, 1u);
    poll(0);
    // One poll finished both tests and reported them in the order they were started.
    ASSERT_EQ(tests.size(), 2u);
    EXPECT_EQ(tests[0].e.test, 0u);
    EXPECT_EQ(tests[1].e.test, 1u);
    // Nothing asked for gives "not tested", which is kept apart from a failure.
    EXPECT_EQ(tests[0].e.verdict, BRENVO_NETWORK_VERDICT_NOT_TESTED);
    EXPECT_EQ(tests[0].e.stun, BRENVO_NETWORK_PROBE_NOT_TESTED);
    EXPECT_TRUE(tests[0].local.empty());
}

// The answer reports port 10000, the probe socket's own port, and this is what makes the verdict
// on the NAT "port kept".
TEST_F(NetworkTest, ProbeSocketMappedWithItsPortKeptAndThenForgotten) {
    make(BRENVO_NAT_STUN);
    std::uint32_t n = 0;
    ASSERT_EQ(start(config(&kMedia), &n), BRENVO_STATUS_OK) << nat_last_error();
    poll(0);
    // Started is not finished: no report may come before the answer.
    EXPECT_TRUE(tests.empty()) << "the probe has not been answered";
    const Sent request = poll_stun();
    ASSERT_EQ(request.source, kMedia);
    ASSERT_EQ(receive_stun(binding_answer(request.bytes, "203.0.113.5:10000"), kPrimary, kMedia, 5), BRENVO_STATUS_OK);
    poll(5);
    ASSERT_EQ(tests.size(), 1u);
    EXPECT_EQ(tests[0].e.stun, BRENVO_NETWORK_PROBE_WORKED);
    EXPECT_EQ(tests[0].e.nat, BRENVO_NAT_KIND_PORT_KEPT);
    // The stack has no TURN server, so that part is not tested, and it doesn't spoil the good
    // verdict.
    EXPECT_EQ(tests[0].e.turn, BRENVO_NETWORK_PROBE_NOT_TESTED);
    EXPECT_EQ(tests[0].e.verdict, BRENVO_NETWORK_VERDICT_GOOD);
    EXPECT_EQ(tests[0].local, kMedia);
    EXPECT_EQ(tests[0].mapped, "203.0.113.5:10000");
    // The probe socket is forgotten: its answers are nobody's now.
    EXPECT_EQ(receive_stun(binding_answer(request.bytes, "203.0.113.5:10000"), kPrimary, kMedia, 6),
              BRENVO_STATUS_INVALID_ARGUMENT);
}

TEST_F(NetworkTest, SilentServerFailsTheStunPartAtItsGiveUp) {
    make(BRENVO_NAT_STUN);
    std::uint32_t n = 0;
    ASSERT_EQ(start(config(&kMedia), &n), BRENVO_STATUS_OK);
    // Advances in steps of 100 ms and stops at the first report, so the exact time of giving up
    // isn't fixed here, only that it comes by 6000 ms. The request is never answered.
    for (std::uint64_t ms = 0; ms <= 6000 && tests.empty(); ms += 100) poll(ms);
    ASSERT_EQ(tests.size(), 1u);
    EXPECT_EQ(tests[0].e.stun, BRENVO_NETWORK_PROBE_FAILED);
    // Without an answer nothing is known of the NAT, so it is reported as unknown and the mapped
    // text stays empty.
    EXPECT_EQ(tests[0].e.nat, BRENVO_NAT_KIND_UNKNOWN);
    EXPECT_EQ(tests[0].e.verdict, BRENVO_NETWORK_VERDICT_DEGRADED);
    EXPECT_TRUE(tests[0].mapped.empty());
}

// Feeds figures directly to the function that fills the event, so limits can be tested without a
// real echo call.
TEST(NetworkTestEcho, FiguresGiveTheirVerdicts) {
    using brenvo::Duration;
    struct Case {
        const char* what;
        brenvo::network_test::EchoFigures f;
        float loss;
        std::uint32_t r;
        std::uint32_t verdict;
        std::uint32_t echo;
    };
    // Each poor row fails in one way. With jitter at 60 ms the loss is 0 and the R factor still
    // 93, yet the verdict is poor, so jitter counts by itself. An absent round trip does not lower
    // a verdict.
    const Case cases[] = {
        {"clean, no round trip", {100, 0, std::nullopt, Duration::from_millis(5), Duration::from_millis(40)}, 0.0F, 93,
         BRENVO_NETWORK_VERDICT_GOOD, BRENVO_NETWORK_PROBE_WORKED},
        {"nothing received", {0, 0, std::nullopt, Duration::zero(), Duration::zero()}, 100.0F, 0,
         BRENVO_NETWORK_VERDICT_POOR, BRENVO_NETWORK_PROBE_FAILED},
        {"jitter above 50 ms", {100, 0, Duration::from_millis(20), Duration::from_millis(60), Duration::from_millis(40)},
         0.0F, 93, BRENVO_NETWORK_VERDICT_POOR, BRENVO_NETWORK_PROBE_WORKED},
        {"round trip above 600 ms", {100, 0, Duration::from_millis(700), Duration::zero(), Duration::from_millis(20)},
         0.0F, 0, BRENVO_NETWORK_VERDICT_POOR, BRENVO_NETWORK_PROBE_WORKED},
    };
    for (const auto& c : cases) {
        brenvo_network_test_event_t e{};
        brenvo::nat::fill_echo(e, c.f);
        EXPECT_FLOAT_EQ(e.loss_percent, c.loss) << c.what;
        // A 0 in the row means the R factor isn't checked, as in the rows for nothing received and
        // for the long round trip.
        if (c.r != 0) {
            EXPECT_EQ(e.r_factor, c.r) << c.what;
        }
        EXPECT_EQ(e.echo_verdict, c.verdict) << c.what;
        // Having worked and having a good verdict are separate: a high jitter gives a poor verdict
        // on an echo that worked. Only the row with nothing received counts as failed.
        EXPECT_EQ(e.echo, c.echo) << c.what;
    }
}

}  // namespace

#include "rtp/playout.h"

namespace {

// Regression: a packet that came after its turn was counted twice in loss_percent, once lost (its turn came
// empty) and once more as late, so a jitter that made packets late looked like twice the loss it caused.
TEST(NetworkTestEcho, LossCountsAPacketTooLateToPlayOnce) {
    using brenvo::Instant;
    // Uses the real playout buffer, because the question is how its own counters for lost and late
    // packets overlap.
    brenvo::rtp::PlayoutBuffer buffer(8000, {160, 100, 1, 1, 25});
    std::vector<std::uint8_t> body{1, 2, 3};
    // Delivers one packet at a chosen time and returns how the buffer classed it.
    auto arrive = [&](std::uint16_t seq, std::int64_t at_ms) {
        brenvo::rtp::RtpHeader h;
        h.sequence = seq;
        // 160 timestamp units at 8000 Hz are 20 ms, matching the 20 ms between arrival times
        // below.
        h.timestamp = static_cast<std::uint32_t>(seq * 160);
        h.payload = brenvo::ByteView(body);
        return buffer.insert(h, Instant::from_millis(at_ms)).kind;
    };
    // Twelve packets due, played a frame at a time three frames behind their arrival; the fifth arrives after
    // its turn was played out empty, the eighth never.
    auto sent = [](std::uint16_t seq) { return seq <= 12 && seq != 5 && seq != 8; };
    // Packets 1 to 3 are in the buffer before playout starts, which gives it the lead of three
    // frames.
    for (std::uint16_t seq = 1; seq <= 3; ++seq) arrive(seq, 1000 + seq * 20);
    // Each tick plays one frame and then brings in the packet three ahead: tick 1 brings 4, tick 9
    // brings 12. Ticks 2 and 5 bring nothing, since 5 is delayed and 8 is lost; ticks 10 to 12
    // just play out the rest.
    for (std::uint16_t tick = 1; tick <= 12; ++tick) {
        (void)buffer.pull(false);
        const auto seq = static_cast<std::uint16_t>(tick + 3);
        if (sent(seq)) {
            EXPECT_EQ(arrive(seq, 1000 + seq * 20), brenvo::rtp::InsertResult::Kind::Accepted) << seq;
        }
        // Packet 5 had its turn at tick 5. One tick later, at 1180 ms along with packet 9, it can
        // no longer be played.
        if (tick == 6) {
            EXPECT_EQ(arrive(5, 1000 + seq * 20), brenvo::rtp::InsertResult::Kind::Late);
        }
    }
    brenvo::call_media::StreamStatistics s;
    s.quality = buffer.statistics();
    // Confirms that the situation was really set up; without a late packet, the loss check below
    // would prove little.
    ASSERT_EQ(s.quality.discarded_late, 1U);
    brenvo_network_test_event_t e{};
    brenvo::nat::fill_echo(e, brenvo::nat::echo_figures_of(s));
    // Packets 5 and 8 give 2 of 12, about 16.7 percent. Counting packet 5 both as lost and as late
    // would give 3 of 12, or 25 percent.
    EXPECT_FLOAT_EQ(e.loss_percent, 100.0F * 2 / 12) << "2 of the 12 due were not played";
}

}  // namespace
