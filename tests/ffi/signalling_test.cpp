// The signalling exports over a stack: datagrams in, the writes they cause
// out through poll_transmit whole or not at all, transports bound, failed and
// closed, and the refusals in their order.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brenvo.h"
#include "stack_config.h"

namespace {

// A failed read returns "<unreadable>", which no expected text in these tests equals, so the
// comparison fails visibly instead of matching an empty string. The result runs up to the first
// NUL in the buffer.
std::string sig_last_error() {
    char buffer[1024];
    size_t len = 0;
    if (brenvo_last_error_message(buffer, sizeof buffer, &len) != BRENVO_STATUS_OK) return "<unreadable>";
    return std::string(buffer);
}

// failures and details are parallel: index i in both belongs to the same event. details owns a
// copy of the text, so tests read it there and not through the pointer left in failures[i].
struct SigEvents {
    std::vector<brenvo_transport_failed_event_t> failures;
    std::vector<std::string> details;
    std::vector<BrenvoHandle> incoming;
};

// user is the address of the fixture's events member, handed over in SetUp. Event kinds other than
// these two are dropped.
void sig_callback(const brenvo_event_t* e, void* user) {
    auto* events = static_cast<SigEvents*>(user);
    if (e->kind == BRENVO_EVENT_KIND_INCOMING_CALL) events->incoming.push_back(e->call);
    if (e->kind == BRENVO_EVENT_KIND_TRANSPORT_FAILED) {
        events->failures.push_back(e->payload.transport_failed);
        const auto& p = e->payload.transport_failed;
        // A null detail still adds an empty string; skipping it would shift every later index
        // against failures.
        events->details.emplace_back(p.detail != nullptr ? std::string(p.detail, p.detail_len) : std::string());
    }
}

// Must stay different from kSigSeed: the configuration reader refuses a media_seed equal to
// entropy, and SetUp would then fail for every test here.
const std::uint8_t kSigEntropy[32] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                      2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};
const std::uint8_t kSigSeed[32] = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5,
                                   2, 3, 5, 3, 6, 0, 2, 8, 7, 4, 7, 1, 3, 5, 2, 6};

// Googletest builds a new fixture for each test, so each starts with its own stack and empty
// events. Transport 0 is the UDP transport the stack is created with; tests bind others by number.
class Signalling : public ::testing::Test {
public:
    void SetUp() override {
        // The stack keeps a pointer to events, so events has to outlive it. It does, because
        // TearDown destroys the stack before the fixture's members go.
        brenvo_stack_config_t c = brenvo::test::udp_stack_config("127.0.0.1:5060", sig_callback,
                &events, kSigEntropy, kSigSeed);
        // A fatal failure here keeps the test body from running with a stack handle that is still
        // 0.
        ASSERT_EQ(brenvo_stack_create(&c, &stack), BRENVO_STATUS_OK) << sig_last_error();
        ASSERT_EQ(brenvo_stack_poll(stack, 0, nullptr), BRENVO_STATUS_OK);
    }
    // Googletest runs this even after SetUp failed, when stack may still be 0. The status is
    // dropped so that such a case shows one failure, the real one.
    void TearDown() override { (void)brenvo_stack_destroy(stack); }

    // The defaults match the requests below: the peer at port 5070 is the one their Via names.
    // from has to be NUL-terminated, since its length comes from strlen.
    BrenvoStatus datagram(const std::string& bytes, const char* from = "127.0.0.1:5070", std::uint32_t transport = 0) {
        return brenvo_stack_receive_datagram(stack, transport, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size(), from, std::strlen(from), nullptr, 0, 1);
    }

    // bytes and destination are copies and stay valid. The pointers inside record refer to buffers
    // local to transmit() and dangle once it returns, so read from record just its numbers, such
    // as len, protocol and source_len.
    struct Out {
        BrenvoStatus status;
        std::string bytes;
        std::string destination;
        brenvo_transmit_t record;
    };
    Out transmit(std::size_t capacity) {
        Out out{};
        // One byte more than the capacity announced to the library. It holds 0xAB as a guard, and
        // the check at the end fails if a write ran past the room given.
        std::vector<std::uint8_t> data(capacity + 1, 0xAB);
        char destination[BRENVO_ADDRESS_BYTES];
        char source[BRENVO_ADDRESS_BYTES];
        std::memset(&out.record, 0, sizeof out.record);
        out.record.size = sizeof out.record;
        out.record.data = data.data();
        out.record.capacity = capacity;
        out.record.destination = destination;
        out.record.destination_capacity = sizeof destination;
        out.record.source = source;
        out.record.source_capacity = sizeof source;
        out.status = brenvo_stack_poll_transmit(stack, &out.record);
        // OK with len 0 means nothing was waiting. On BUFFER_TOO_SMALL len is the size needed, not
        // the size written: with capacity 1000 and a longer message, copying len bytes would read
        // beyond the 1001 that data holds.
        if (out.status == BRENVO_STATUS_OK && out.record.len != 0) {
            out.bytes.assign(reinterpret_cast<const char*>(data.data()), out.record.len);
            out.destination.assign(destination, out.record.destination_len);
        }
        EXPECT_EQ(data[capacity], 0xAB);  // nothing past the room given
        return out;
    }

    SigEvents events;
    BrenvoHandle stack = 0;
};

// A request the endpoint answers by itself, with a 400 whose Via echoes a long branch.
std::string sig_request_without_cseq(std::size_t branch_bytes) {
    // The missing CSeq is what draws the 400. Since the answer repeats the branch, branch_bytes
    // sets a lower bound on its size: 1000 gives an answer of more than 1000 bytes.
    return "OPTIONS sip:a@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK" +
           std::string(branch_bytes, 'b') +
           "\r\n"
           "Max-Forwards: 70\r\n"
           "To: <sip:a@127.0.0.1>\r\n"
           "From: <sip:b@127.0.0.1>;tag=1\r\n"
           "Call-ID: sig-1\r\n"
           "Content-Length: 0\r\n\r\n";
}

TEST_F(Signalling, AnAnswerComesOutWholeAndATooSmallBufferKeepsItFirst) {
    ASSERT_EQ(datagram(sig_request_without_cseq(1000)), BRENVO_STATUS_OK) << sig_last_error();
    // The echoed branch alone takes all 1000 bytes, so the answer cannot fit.
    Out small = transmit(1000);
    EXPECT_EQ(small.status, BRENVO_STATUS_BUFFER_TOO_SMALL);
    ASSERT_GT(small.record.len, 1000u);
    const std::size_t needed = small.record.len;
    EXPECT_EQ(sig_last_error(), "the message is " + std::to_string(needed) +
                                    " bytes and there is room for 1000; it is still here, and the next call with room "
                                    "for it takes it");
    // The same short call again: an equal needed size shows that the refusal neither removed the
    // message nor cut it.
    Out again = transmit(1000);
    EXPECT_EQ(again.status, BRENVO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(again.record.len, needed);
    // Exactly the reported size has to be enough; no extra byte for a terminator is asked for.
    Out whole = transmit(needed);
    ASSERT_EQ(whole.status, BRENVO_STATUS_OK) << sig_last_error();
    EXPECT_EQ(whole.bytes.size(), needed);
    // rfind with position 0 can match nowhere but at the start, so this is a prefix test.
    EXPECT_EQ(whole.bytes.rfind("SIP/2.0 400 ", 0), 0u) << whole.bytes;
    EXPECT_EQ(whole.destination, "127.0.0.1:5070");
    EXPECT_EQ(whole.record.protocol, static_cast<std::uint32_t>(BRENVO_TRANSPORT_UDP));
    EXPECT_EQ(whole.record.source_len, 0u);
    // An empty queue is OK with len 0, not an error. It also shows that the answer was handed out
    // once.
    Out none = transmit(2000);
    EXPECT_EQ(none.status, BRENVO_STATUS_OK);
    EXPECT_EQ(none.record.len, 0u);
}

TEST_F(Signalling, InputRefusalsInTheirOrder) {
    // A request the stack takes, so in the cases that use it the changed argument is what gets
    // refused.
    const std::string ok = sig_request_without_cseq(4);
    EXPECT_EQ(brenvo_stack_receive_datagram(stack, 0, nullptr, 5, "127.0.0.1:1", 11, nullptr, 0, 1),
              BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(sig_last_error(), "data is null");
    // One byte above the limit of 65535.
    EXPECT_EQ(datagram(std::string(65536, 'x')), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(sig_last_error(), "data says it is 65536 bytes, and a datagram is 1 to 65535");
    EXPECT_EQ(datagram(ok, "pbx.example:5060"), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(sig_last_error(), "from is \"pbx.example:5060\", which is not an address and a port");
    EXPECT_EQ(datagram(ok, "127.0.0.1:5070", 7), BRENVO_STATUS_INVALID_ARGUMENT);
    // The first 40 characters reach just into the advice after the semicolon, whose wording is
    // left free.
    EXPECT_EQ(sig_last_error().substr(0, 40), "transport 7 is not one this stack has; b");
    EXPECT_EQ(datagram("garbage that is no message"), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(sig_last_error().substr(0, 19), "malformed message: ");
    // A real address with a length of 0, so the refusal comes from the length and not from a null
    // pointer.
    const std::uint8_t nothing = 0;
    EXPECT_EQ(brenvo_stack_receive_stream(stack, 0, &nothing, 0, 1), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(sig_last_error(), "data says it is 0 bytes, and a read is 1 to 65535");
    EXPECT_EQ(brenvo_stack_transport_failed(stack, 0, 6, 1), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(sig_last_error(), "6 is not a transport error this library names");
}

TEST_F(Signalling, BindingKeepsEachNumbersFirstProtocol) {
    // 99 is no transport number used here, so the 2 read later must have been written by the
    // successful bind.
    std::uint32_t bound = 99;
    // Protocol 0 means keep the one this number already speaks. Transport 9 does not exist yet, so
    // there is none to keep; the same 0 is accepted for transport 2 further down.
    EXPECT_EQ(brenvo_stack_transport_bind(stack, 9, 0, "127.0.0.1:5080", 14, nullptr, 0, 1, &bound),
              BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(sig_last_error(), "transport 9 is not one this stack has yet, and opening one needs a protocol to speak");
    EXPECT_EQ(brenvo_stack_transport_bind(stack, 9, 6, "127.0.0.1:5080", 14, nullptr, 0, 1, &bound),
              BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(sig_last_error(), "6 is not a transport this library speaks");
    EXPECT_EQ(brenvo_stack_transport_bind(stack, 3, BRENVO_TRANSPORT_UDP, "127.0.0.1:5080", 14, "127.0.0.1:9", 11, 1,
                                          &bound),
              BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(sig_last_error(), "remote names one far end and UDP has many");
    ASSERT_EQ(brenvo_stack_transport_bind(stack, 2, BRENVO_TRANSPORT_TCP, "127.0.0.1:5080", 14, "127.0.0.1:6000", 14,
                                          1, &bound),
              BRENVO_STATUS_OK)
        << sig_last_error();
    EXPECT_EQ(bound, 2u);
    EXPECT_EQ(brenvo_stack_transport_bind(stack, 2, BRENVO_TRANSPORT_TLS, "127.0.0.1:5080", 14, "127.0.0.1:6000", 14,
                                          1, nullptr),
              BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(sig_last_error(),
              "transport 2 already speaks TCP, and this call named TLS; a transport does not change protocol "
              "underneath the timers it was opened with");
    // Binding an open transport again is allowed when no other protocol is named, and the out
    // pointer for the number may be null.
    EXPECT_EQ(brenvo_stack_transport_bind(stack, 2, 0, "127.0.0.1:5080", 14, "127.0.0.1:6000", 14, 1, nullptr),
              BRENVO_STATUS_OK);
    brenvo_transport_failure_t f{};
    f.size = sizeof f;
    f.transport = 2;
    f.tls = 2;
    EXPECT_EQ(brenvo_stack_transport_failed_with(stack, &f, 1), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(sig_last_error(), "transport 2 speaks TCP, and a TLS reason is for one that speaks TLS");
    // Clears the TLS reason refused just above; left in place, it could hide the check on the
    // detail length.
    f.tls = 0;
    // One over the limit of 1024, with a text of one character: the length has to be refused
    // before that many bytes are read.
    f.detail_len = 1025;
    f.detail = "x";
    EXPECT_EQ(brenvo_stack_transport_failed_with(stack, &f, 1), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(sig_last_error(), "detail is 1025 bytes, and a transport failure's is at most 1024");
}

TEST_F(Signalling, ClosedAndBrokenStreamsBecomeEventsAtTheNextPoll) {
    ASSERT_EQ(brenvo_stack_transport_bind(stack, 2, BRENVO_TRANSPORT_TCP, "127.0.0.1:5080", 14, "127.0.0.1:6000", 14,
                                          1, nullptr),
              BRENVO_STATUS_OK);
    // Bad stream input has two effects: the call itself is refused, and a failure event for
    // transport 2 is queued.
    const std::string junk = "\x01\x02 not a start line\r\n\r\n";
    EXPECT_EQ(brenvo_stack_receive_stream(stack, 2, reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size(), 2),
              BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(sig_last_error().substr(0, 19), "malformed message: ");
    ASSERT_EQ(brenvo_stack_transport_bind(stack, 4, BRENVO_TRANSPORT_TCP, "127.0.0.1:5081", 14, "127.0.0.1:6001", 14,
                                          2, nullptr),
              BRENVO_STATUS_OK);
    ASSERT_EQ(brenvo_stack_stream_closed(stack, 4, 3), BRENVO_STATUS_OK);
    brenvo_transport_failure_t f{};
    f.size = sizeof f;
    f.transport = 0;
    f.error = 3;
    f.detail = "no route";
    f.detail_len = 8;
    ASSERT_EQ(brenvo_stack_transport_failed_with(stack, &f, 3), BRENVO_STATUS_OK) << sig_last_error();
    // One poll delivers all three failures in the order they arose: junk on transport 2, the close
    // of 4, then the reported failure of 0.
    ASSERT_EQ(brenvo_stack_poll(stack, 4, nullptr), BRENVO_STATUS_OK);
    // Fatal, because the lines below index both vectors up to 2.
    ASSERT_EQ(events.failures.size(), 3u);
    EXPECT_EQ(events.failures[0].transport, 2u);
    // Error 0 here: the cause is told by the detail text instead, of which just the fixed start is
    // compared.
    EXPECT_EQ(events.failures[0].error, 0u);
    EXPECT_EQ(events.failures[0].protocol, static_cast<std::uint32_t>(BRENVO_TRANSPORT_TCP));
    EXPECT_EQ(events.details[0].rfind("the stream carried something no message starts with: ", 0), 0u)
        << events.details[0];
    EXPECT_EQ(events.failures[1].error, static_cast<std::uint32_t>(BRENVO_TRANSPORT_ERROR_CLOSED));
    EXPECT_EQ(events.details[1], "");
    EXPECT_EQ(events.failures[2].protocol, static_cast<std::uint32_t>(BRENVO_TRANSPORT_UDP));
    EXPECT_EQ(events.details[2], "no route");
}

// An INVITE from 127.0.0.1:`port` with `extra` header lines (each ending in CRLF).
std::string sig_invite(const std::string& call_id, int port, const std::string& extra = {}) {
    // port sets the addresses inside the message, not where the datagram comes from. A caller
    // using a port other than 5070 has to pass the matching from to datagram().
    const std::string at = "127.0.0.1:" + std::to_string(port);
    // The branch, the From tag and the Call-ID all derive from call_id, so two ids give unrelated
    // calls, and the tag for "rep-1" is known to be "from-rep-1".
    return "INVITE sip:a@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP " + at + ";branch=z9hG4bK" + call_id + "\r\n"
           "Max-Forwards: 70\r\n"
           "To: <sip:a@127.0.0.1>\r\n"
           "From: <sip:b@" + at + ">;tag=from-" + call_id + "\r\n"
           "Call-ID: " + call_id + "\r\n"
           "CSeq: 1 INVITE\r\n"
           "Contact: <sip:b@" + at + ">\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

// Regression: brenvo_stack_counters published screened_refused_by_replaces as 0 whatever the agent had refused.
TEST_F(Signalling, ReplacesFromAnotherSourceIsRefusedAndCounted) {
    ASSERT_EQ(datagram(sig_invite("rep-1", 5070)), BRENVO_STATUS_OK);
    ASSERT_EQ(brenvo_stack_poll(stack, 2, nullptr), BRENVO_STATUS_OK);
    ASSERT_EQ(events.incoming.size(), 1u);
    // Ringing makes the stack send a 180 whose To tag completes the dialog that the second INVITE
    // names.
    ASSERT_EQ(brenvo_call_ring(stack, events.incoming[0], nullptr, 0, 3), BRENVO_STATUS_OK) << sig_last_error();
    std::string tag;
    // Drains the queue until OK with len 0, passing over anything that is not the 180.
    for (Out out = transmit(4096); out.status == BRENVO_STATUS_OK && out.record.len != 0; out = transmit(4096)) {
        if (out.bytes.rfind("SIP/2.0 180", 0) != 0) continue;
        // The search starts at the To line, since the From line carries a ";tag=" as well. The 5
        // is the length of ";tag=", and the tag ends at the next semicolon or CR: ";tag=abc\r\n"
        // gives "abc".
        const std::size_t at = out.bytes.find(";tag=", out.bytes.find("\r\nTo:"));
        tag = out.bytes.substr(at + 5, out.bytes.find_first_of(";\r", at + 5) - (at + 5));
    }
    ASSERT_FALSE(tag.empty());
    // The ringing call's dialog, named from 127.0.0.1:5080.
    const std::string replaces = "Replaces: rep-1;to-tag=" + tag + ";from-tag=from-rep-1\r\n";
    // The identifiers are right and the source differs, port 5080 against 5070, so the refusal
    // cannot come from an unknown dialog.
    ASSERT_EQ(datagram(sig_invite("rep-2", 5080, replaces), "127.0.0.1:5080"), BRENVO_STATUS_OK);
    ASSERT_EQ(brenvo_stack_poll(stack, 4, nullptr), BRENVO_STATUS_OK);
    bool refused = false;
    for (Out out = transmit(4096); out.status == BRENVO_STATUS_OK && out.record.len != 0; out = transmit(4096)) {
        // The Call-ID check ties the 403 to the second INVITE and not to the call still ringing.
        if (out.bytes.rfind("SIP/2.0 403", 0) == 0 && out.bytes.find("Call-ID: rep-2\r\n") != std::string::npos) {
            refused = true;
        }
    }
    EXPECT_TRUE(refused);
    // Still the first call alone: the refused INVITE was not announced to the application.
    EXPECT_EQ(events.incoming.size(), 1u);
    brenvo_counters_t c{};
    c.size = sizeof c;
    ASSERT_EQ(brenvo_stack_counters(stack, &c), BRENVO_STATUS_OK);
    // The refusal goes to its own counter and must not be counted as one by policy too.
    EXPECT_EQ(c.screened_refused_by_replaces, 1u);
    EXPECT_EQ(c.screened_refused_by_policy, 0u);
}

TEST_F(Signalling, TransmitRecordRefusals) {
    // Nothing is queued in this test, so the record is checked before the stack looks for a
    // message.
    EXPECT_EQ(brenvo_stack_poll_transmit(stack, nullptr), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(sig_last_error(), "brenvo_transmit is null");
    brenvo_transmit_t t{};
    t.size = sizeof t;
    t.capacity = 10;
    EXPECT_EQ(brenvo_stack_poll_transmit(stack, &t), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(sig_last_error(), "data is null and says it has room for 10");
    char small[10];
    // With capacity 0 a null data pointer is acceptable, and the check moves on to the address
    // buffers.
    t.capacity = 0;
    t.source = small;
    t.source_capacity = sizeof small;
    EXPECT_EQ(brenvo_stack_poll_transmit(stack, &t), BRENVO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(sig_last_error(), "an address buffer is at least 64 bytes and source has room for 10");
    // The source buffer is still too small at this point, so the answer shows that the size is
    // checked before the other members.
    t.size = 87;
    EXPECT_EQ(brenvo_stack_poll_transmit(stack, &t), BRENVO_STATUS_UNSUPPORTED_VERSION);
}

}  // namespace
