// brenvo_call_record_to on a stack whose call table has no room for the leg's
// handle: status 7 with its text, and nothing placed (no leg in the engine, no
// INVITE to the server); with room again the same request records.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "export_support.h"

#include "brenvo.h"
#include "stack_config.h"
#include "../fuzz/export_checks.h"
#include "ffi/handle.h"
#include "ffi/stack/stack.h"

namespace brenvo::ffi {
namespace {

using testing::last_error;

// Two stacks, joined in memory and run on a hand-advanced clock, set up a call, after which the
// test swaps the caller's call table for one with a single slot and asks for a recording. The
// fixture creates stacks and accounts, and settle() is the one place where time moves and
// datagrams travel, so what an API call sends shows only after the next settle(). Datagrams for
// the recording server are not answered but kept in to_server, where the test looks for an INVITE
// or for nothing at all.
constexpr const char* kSip[2] = {"127.0.0.1:5160", "127.0.0.1:5162"};
constexpr const char* kMedia[2] = {"127.0.0.1:41100", "127.0.0.1:41102"};
constexpr const char* kAor[2] = {"sip:alice@127.0.0.1:5160", "sip:bob@127.0.0.1:5162"};
constexpr const char* kServer = "127.0.0.1:5170";
constexpr const char* kServerUri = "sip:srs@127.0.0.1:5170";
constexpr const char* kThisEnd = "127.0.0.1:41200";
constexpr const char* kFarEnd = "127.0.0.1:41202";

// Index 0 is the caller and index 1 the callee throughout. A handle of 0 means not created, which
// TearDown() relies on.
struct RecordingTable : ::testing::Test {
    BrenvoHandle stacks[2] = {0, 0};
    BrenvoHandle accounts[2] = {0, 0};
    BrenvoHandle incoming = 0;
    std::uint64_t now = 1000;
    // Datagrams the stacks sent to the recording server.
    std::vector<std::string> to_server;

    // Only stack 1 is given the fixture as user pointer; stack 0 passes null, so its events are
    // dropped here. The first incoming call is kept and later ones don't overwrite it.
    static void on_event(const brenvo_event_t* event, void* user) {
        if (user == nullptr) return;
        auto* self = static_cast<RecordingTable*>(user);
        if (event->kind == BRENVO_EVENT_KIND_INCOMING_CALL && self->incoming == 0) self->incoming = event->call;
    }

    void SetUp() override {
        for (int side = 0; side < 2; ++side) {
            std::uint8_t entropy[32], seed[32];
            for (int i = 0; i < 32; ++i) {
                // Fixed bytes that differ per stack: entropy runs 0 to 31 for side 0 and 70 to 101
                // for side 1, so the two never share a value.
                entropy[i] = static_cast<std::uint8_t>(side * 70 + i);
                seed[i] = static_cast<std::uint8_t>(side * 40 + 5 * i);
            }
            brenvo_stack_config_t c =
                brenvo::test::udp_stack_config(kSip[side], &on_event, side == 1 ? this : nullptr, entropy, seed);
            c.path_mtu = 9000;
            ASSERT_EQ(brenvo_stack_create(&c, &stacks[side]), BRENVO_STATUS_OK) << last_error();
            brenvo_account_config_t a;
            std::memset(&a, 0, sizeof a);
            a.size = sizeof a;
            a.aor = kAor[side];
            a.aor_len = std::strlen(kAor[side]);
            a.contact = kAor[side];
            a.contact_len = a.aor_len;
            // The peer stack stands where a registrar would, so no third party is needed between
            // the two.
            a.registrar_address = kSip[1 - side];
            a.registrar_address_len = std::strlen(kSip[1 - side]);
            ASSERT_EQ(brenvo_account_add(stacks[side], &a, &accounts[side]), BRENVO_STATUS_OK) << last_error();
        }
    }
    void TearDown() override {
        for (BrenvoHandle h : stacks) {
            // Runs even when an ASSERT ended SetUp() early, and then skips the stacks that were
            // never created.
            if (h != 0) {
                EXPECT_EQ(brenvo_stack_destroy(h), BRENVO_STATUS_OK);
            }
        }
    }

    // Polls both stacks and hands each datagram to the other stack, or keeps it for the server.
    void settle() {
        std::vector<std::uint8_t> data(65536);
        // A datagram received by one stack may cause a reply that leaves only in a later pass,
        // hence several rounds. One call advances the clock by 6 x 5 = 30 ms.
        for (int round = 0; round < 6; ++round) {
            now += 5;
            for (BrenvoHandle s : stacks) ASSERT_EQ(brenvo_stack_poll(s, now, nullptr), BRENVO_STATUS_OK);
            for (int side = 0; side < 2; ++side) {
                for (;;) {
                    char destination[BRENVO_ADDRESS_BYTES];
                    brenvo_transmit_t t;
                    // The descriptor is built afresh for each datagram, because the poll writes
                    // its results into it. A length of 0 afterwards means this stack's queue is
                    // empty.
                    std::memset(&t, 0, sizeof t);
                    t.size = sizeof t;
                    t.data = data.data();
                    t.capacity = data.size();
                    t.destination = destination;
                    t.destination_capacity = sizeof destination;
                    ASSERT_EQ(brenvo_stack_poll_transmit(stacks[side], &t), BRENVO_STATUS_OK);
                    if (t.len == 0) break;
                    if (std::strcmp(destination, kServer) == 0) {
                        to_server.emplace_back(reinterpret_cast<const char*>(data.data()), t.len);
                    } else if (std::strcmp(destination, kSip[1 - side]) == 0) {
                        ASSERT_EQ(brenvo_stack_receive_datagram(stacks[1 - side], BRENVO_TRANSPORT_MAIN, data.data(),
                                                                t.len, kSip[side], std::strlen(kSip[side]), nullptr,
                                                                0, now),
                                  BRENVO_STATUS_OK);
                    }
                }
            }
        }
    }

    // Reaches the C++ object behind a handle, so that the test can replace its call table and look
    // into its engine, which the C interface doesn't offer.
    stack::Stack& stack_of(BrenvoHandle h) {
        auto core = handle::lookup_stack(h);
        EXPECT_TRUE(core);
        return dynamic_cast<stack::Stack&>(**core);
    }

    // The pointers refer to constants with static storage, so the returned copy can serve both
    // recording requests.
    brenvo_record_config_t record() const {
        brenvo_record_config_t r;
        std::memset(&r, 0, sizeof r);
        r.size = sizeof r;
        r.server = kServerUri;
        r.server_len = std::strlen(kServerUri);
        r.destination = kServer;
        r.destination_len = std::strlen(kServer);
        r.this_end = kThisEnd;
        r.this_end_len = std::strlen(kThisEnd);
        r.far_end = kFarEnd;
        r.far_end_len = std::strlen(kFarEnd);
        return r;
    }
};

TEST_F(RecordingTable, AFullCallTableRefusesTheLegBeforeAnythingIsPlaced) {
    brenvo_call_config_t c = fuzz::call_record(kAor[1], {}, kMedia[0], "PCMU");
    BrenvoHandle call = 0;
    ASSERT_EQ(brenvo_call_place(stacks[0], accounts[0], &c, &call, now), BRENVO_STATUS_OK) << last_error();
    settle();
    ASSERT_NE(incoming, 0U);
    c = fuzz::call_record(nullptr, {}, kMedia[1]);
    ASSERT_EQ(brenvo_call_answer_with(stacks[1], incoming, &c, now), BRENVO_STATUS_OK) << last_error();
    settle();

    // Alice's call table can name this call and nothing more.
    stack::Stack& alice = stack_of(stacks[0]);
    // The id must be read before the table is replaced, since the new table needs it to mint a
    // handle for the same call.
    const std::uint32_t id = *alice.calls.decode(call);
    // Capacity 1: the mint below takes the only slot, and from then on the call is addressed by
    // that new handle.
    alice.calls = handle::HandleTable(handle::HandleKind::Call, alice.lease, 1);
    const BrenvoHandle full = *alice.calls.mint(id);
    ASSERT_FALSE(alice.calls.has_room());

    const brenvo_record_config_t r = record();
    BrenvoHandle leg = 0;
    EXPECT_EQ(brenvo_call_record_to(stacks[0], full, &r, &leg, now), BRENVO_STATUS_EXHAUSTED);
    EXPECT_EQ(last_error(), "no room for another call on this stack");
    EXPECT_EQ(leg, 0U);
    EXPECT_TRUE(alice.engine.recording_legs.empty()) << "no leg is kept";
    // Gives a wrongly queued INVITE the chance to leave; without this the vector would be empty
    // whatever had happened.
    settle();
    EXPECT_TRUE(to_server.empty()) << "no INVITE went to the server";
    // With no recording started there is nothing to stop, a second sign that the refusal left no
    // state on the call.
    EXPECT_EQ(brenvo_call_stop_recording_to(stacks[0], full, now), BRENVO_STATUS_WRONG_STATE);

    // Room again: the same request records.
    handle::HandleTable roomy(handle::HandleKind::Call, alice.lease);
    // Minted before the table is moved into place, so the call can be named as soon as the stack
    // uses it.
    const BrenvoHandle again = *roomy.mint(id);
    alice.calls = std::move(roomy);
    EXPECT_EQ(brenvo_call_record_to(stacks[0], again, &r, &leg, now), BRENVO_STATUS_OK) << last_error();
    EXPECT_NE(leg, 0U);
    EXPECT_EQ(alice.engine.recording_legs.size(), 1U);
    settle();
    ASSERT_FALSE(to_server.empty());
    // Searching from position 0 makes this a prefix test: the first datagram to the server must
    // itself be the INVITE.
    EXPECT_EQ(to_server[0].rfind("INVITE ", 0), 0U);
}

}  // namespace
}  // namespace brenvo::ffi
