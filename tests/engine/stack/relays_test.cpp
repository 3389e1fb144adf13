// The stack's TURN relays against a scripted server on a driven clock: the
// allocation and its report, the 25 s keep-alive, parking a relay released
// while it allocates, lending and taking back, release with LIFETIME 0, the
// failure codes, and stream bytes split anywhere.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../session/fake_calls.h"
#include "engine/engine.h"
#include "engine/session/call_setup.h"
#include "engine/session/create.h"
#include "engine/session/events.h"
#include "engine/stack/relays.h"
#include "nat/stun/integrity.h"
#include "nat/turn/channel.h"
#include "nat/turn/permission.h"
#include "nat/turn/turn_fixture.h"

namespace brenvo::engine {
namespace {

using turn::test::Bytes;
using turn::test::Seen;
using turn::test::addr;
using turn::test::framed;
using turn::test::seen;
using turn::test::to_bytes;

Instant at_s(std::uint64_t s) { return Instant::from_millis(1'000'000 + s * 1000); }

const SocketAddress kLocal = addr("10.0.0.5:10000");
const SocketAddress kServer = addr("192.0.2.7:3478");


std::optional<std::uint32_t> lifetime_of(const Seen& s) {
    auto a = s.attr(stun::StunAttributeType::Lifetime);
    if (!a || a->size() != 4) return std::nullopt;
    return (std::uint32_t{(*a)[0]} << 24) | (std::uint32_t{(*a)[1]} << 16) | (std::uint32_t{(*a)[2]} << 8) | (*a)[3];
}


class StackRelaysTest : public turn::test::TurnFixture {
protected:
    void make(std::uint8_t transport = 0) {
        relays = new_stack_relays(stack_ids, kServer, to_bytes(turn::test::kUser), to_bytes(turn::test::kPass));
        relays.transport = transport;
    }

    std::vector<RelayTransmit> out() {
        std::vector<RelayTransmit> all;
        while (auto t = pop_relay_transmit(relays)) all.push_back(std::move(*t));
        return all;
    }
    std::vector<RelayEvent> reported() {
        std::vector<RelayEvent> all;
        while (auto e = pop_relay_event(relays)) all.push_back(std::move(*e));
        return all;
    }

    // Feeds an answer the way the transport says: a datagram, or stream bytes.
    void deliver(const Bytes& answer, Instant now, const SocketAddress& local = kLocal) {
        if (relays.transport == 0) {
            EXPECT_TRUE(classify_datagram(relays, local, kServer, answer, now));
        } else {
            const StreamOutcome o = turn_receive(relays, local, framed(answer), now);
            EXPECT_TRUE(o.taken);
            EXPECT_FALSE(o.error.has_value());
        }
    }

    // Start, 401, authenticated Allocate; returns that second request unanswered.
    Seen challenged(Instant now, const SocketAddress& local = kLocal) {
        start_relay(relays, local, now);
        auto first = out();
        EXPECT_EQ(first.size(), 1u);
        if (first.empty()) return {};
        EXPECT_EQ(first[0].local, local);
        EXPECT_EQ(first[0].destination, kServer);
        deliver(challenge(seen(first[0].bytes)), now, local);
        auto second = out();
        EXPECT_EQ(second.size(), 1u);
        if (second.empty()) return {};
        return seen(second[0].bytes);
    }

    void allocated(Instant now, const SocketAddress& local = kLocal) {
        const Seen req = challenged(now, local);
        deliver(allocate_ok(req, {kRelayed}, 600), now, local);
    }

    // A fresh table whose one allocated relay has been lent out for a call.
    std::optional<RelayLoanRecord> lent() {
        make();
        allocated(at_s(0));
        (void)reported();
        auto loan = lend_relay(relays, kLocal);
        (void)out();
        return loan;
    }

    endpoint::IdentifierGenerator stack_ids{{9}, 0, false};
    StackRelays relays;
};

TEST_F(StackRelaysTest, SocketOfOtherFamilyFailsAtOnceWithNoRelay) {
    make();
    start_relay(relays, addr("[2001:db8::5]:10000"), at_s(0));
    auto events = reported();
    ASSERT_EQ(events.size(), 1u);
    const auto* failed = events[0].get<RelayEvent::Failed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(turn::error_text(failed->error), "the server does not relay that family");
    EXPECT_EQ(relay_error_code(failed->error), 440u);
    EXPECT_FALSE(has_relay(relays, addr("[2001:db8::5]:10000")));
    EXPECT_TRUE(out().empty());
}

TEST_F(StackRelaysTest, AllocatedOnceThenOneFingerprintedBindingIndicationEvery25s) {
    make();
    EXPECT_FALSE(relays_deadline(relays).has_value());
    allocated(at_s(0));
    auto events = reported();
    ASSERT_EQ(events.size(), 1u);
    const auto* ok = events[0].get<RelayEvent::Allocated>();
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->local, kLocal);
    EXPECT_EQ(ok->relayed, kRelayed);
    EXPECT_EQ(ok->mapped, kMapped);
    EXPECT_EQ(relay_pending(relays, kLocal), false);
    ASSERT_TRUE(relays_deadline(relays).has_value());
    EXPECT_LE(*relays_deadline(relays), at_s(25));

    std::vector<std::uint64_t> indications;
    for (std::uint64_t s = 1; s <= 80; ++s) {
        poll_relays(relays, at_s(s));
        for (const auto& t : out()) {
            const Seen m = seen(t.bytes);
            if (m.view.stun_class == stun::StunClass::Indication && m.method() == stun::kBindingMethod) {
                EXPECT_EQ(t.destination, kServer);
                EXPECT_EQ(t.local, kLocal);
                EXPECT_EQ(t.bytes.size(), 28u) << "header and FINGERPRINT only";
                EXPECT_EQ(stun::check_fingerprint(m.view), stun::IntegrityCheck::Valid);
                indications.push_back(s);
            }
        }
    }
    EXPECT_EQ(indications, (std::vector<std::uint64_t>{25, 50, 75}));
    EXPECT_TRUE(reported().empty());
}

TEST_F(StackRelaysTest, StreamBytesOneAtATimeAndMessagesTogether) {
    make(1);
    start_relay(relays, kLocal, at_s(0));
    auto first = out();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].transport, 1);
    const Bytes chal = framed(challenge(seen(first[0].bytes)));
    // One byte at a time: nothing happens until the last one.
    for (std::size_t i = 0; i + 1 < chal.size(); ++i) {
        const StreamOutcome o = turn_receive(relays, kLocal, ByteView(&chal[i], 1), at_s(0));
        EXPECT_TRUE(o.taken);
        EXPECT_FALSE(o.error.has_value());
        EXPECT_TRUE(out().empty());
    }
    EXPECT_TRUE(turn_receive(relays, kLocal, ByteView(&chal.back(), 1), at_s(0)).taken);
    auto second = out();
    ASSERT_EQ(second.size(), 1u);
    // The success and an unrelated ChannelData frame of five bytes (padded to
    // eight) in one piece, then a stray Binding success: all framed in turn.
    Bytes together = framed(allocate_ok(seen(second[0].bytes), {kRelayed}, 600));
    const Bytes channel = {0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0};
    together.insert(together.end(), channel.begin(), channel.end());
    const StreamOutcome o = turn_receive(relays, kLocal, together, at_s(0));
    EXPECT_TRUE(o.taken);
    EXPECT_FALSE(o.error.has_value());
    auto events = reported();
    ASSERT_EQ(events.size(), 1u);
    const auto* ok = events[0].get<RelayEvent::Allocated>();
    ASSERT_NE(ok, nullptr);
    EXPECT_FALSE(ok->mapped.has_value()) << "over a stream the server's view of the socket is not reported";
    EXPECT_EQ(relays.active.at(kLocal).client.stream.bytes.size() - relays.active.at(kLocal).client.stream.consumed, 0u);
}

TEST_F(StackRelaysTest, FramingErrorsCloseTheRelayWithTheirText) {
    struct Case {
        Bytes bytes;
        const char* text;
    };
    const Case cases[] = {
        {{0x17, 0x03, 0x03, 0x00}, "a frame starting with 0x17"},
        {{0x01, 0x01, 0x00, 0x06, 0x21, 0x12, 0xA4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "length 6 is not a multiple of four"},
    };
    for (const auto& c : cases) {
        make(2);
        start_relay(relays, kLocal, at_s(0));
        (void)out();
        const StreamOutcome o = turn_receive(relays, kLocal, c.bytes, at_s(0));
        ASSERT_TRUE(o.error.has_value()) << c.text;
        EXPECT_EQ(turn::framing_error_text(*o.error), c.text);
        EXPECT_FALSE(has_relay(relays, kLocal));
        auto events = reported();
        ASSERT_EQ(events.size(), 1u) << c.text;
        EXPECT_TRUE(events[0].holds<RelayEvent::Failed>());
    }
}

TEST_F(StackRelaysTest, ServerRefusalsCarryTheirCodes) {
    struct Case {
        std::uint16_t answered;
        std::uint16_t code;
    };
    const Case cases[] = {{486, 486}, {508, 508}, {403, 403}, {442, 442}, {437, 437}, {599, 599}};
    for (const auto& c : cases) {
        make();
        const Seen req = challenged(at_s(0));
        deliver(error(req, c.answered), at_s(0));
        auto events = reported();
        ASSERT_EQ(events.size(), 1u) << c.answered;
        const auto* failed = events[0].get<RelayEvent::Failed>();
        ASSERT_NE(failed, nullptr) << c.answered;
        EXPECT_EQ(relay_error_code(failed->error), c.code) << turn::error_text(failed->error);
        EXPECT_FALSE(has_relay(relays, kLocal));
    }
}

TEST_F(StackRelaysTest, ReleasedWhileAllocatingSendsNothingAndLateSuccessIsGivenBack) {
    make();
    const Seen req = challenged(at_s(0));
    release_relay(relays, kLocal, at_s(1));
    EXPECT_TRUE(out().empty());
    EXPECT_TRUE(has_relay(relays, kLocal));
    deliver(allocate_ok(req, {kRelayed}, 600), at_s(2));
    auto sent = out();
    ASSERT_EQ(sent.size(), 1u);
    const Seen refresh = seen(sent[0].bytes);
    EXPECT_EQ(refresh.method(), turn::kRefreshMethod);
    EXPECT_EQ(lifetime_of(refresh), 0u);
    EXPECT_TRUE(reported().empty());
    EXPECT_FALSE(has_relay(relays, kLocal));
}

TEST_F(StackRelaysTest, MappedAgainWhileParkedResumesTheSameAllocation) {
    make();
    const Seen req = challenged(at_s(0));
    release_relay(relays, kLocal, at_s(1));
    start_relay(relays, kLocal, at_s(1));
    EXPECT_TRUE(out().empty()) << "no second Allocate";
    deliver(allocate_ok(req, {kRelayed}, 600), at_s(2));
    auto events = reported();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].holds<RelayEvent::Allocated>());
}

TEST_F(StackRelaysTest, ReleasingAnAllocatedRelaySendsOneRefreshOfLifetimeZero) {
    make();
    allocated(at_s(0));
    (void)reported();
    release_relay(relays, kLocal, at_s(3));
    auto sent = out();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(lifetime_of(seen(sent[0].bytes)), 0u);
    EXPECT_FALSE(has_relay(relays, kLocal));
    poll_relays(relays, at_s(100));
    EXPECT_TRUE(out().empty());
}

TEST_F(StackRelaysTest, LentRelayComesBackOnlyWhenItStillFits) {
    struct Case {
        const char* what;
        bool other_server;
        bool socket_has_new_relay;
        bool back_in_active;
    };
    const Case cases[] = {
        {"unchanged", false, false, true},
        {"the stack's TURN server changed", true, false, false},
        {"the socket has a new relay", false, true, false},
    };
    for (const auto& c : cases) {
        make();
        EXPECT_FALSE(lend_relay(relays, kLocal).has_value());
        allocated(at_s(0));
        (void)reported();
        auto loan = lend_relay(relays, kLocal);
        ASSERT_TRUE(loan.has_value()) << c.what;
        EXPECT_FALSE(has_relay(relays, kLocal));
        if (c.other_server) relays.server = addr("192.0.2.8:3478");
        if (c.socket_has_new_relay) {
            relays.server = kServer;
            start_relay(relays, kLocal, at_s(5));
        }
        (void)out();
        return_relay(relays, std::move(*loan), at_s(10));
        const auto sent = out();
        if (c.back_in_active) {
            EXPECT_TRUE(sent.empty()) << c.what;
            ASSERT_EQ(relay_pending(relays, kLocal), false) << c.what;
            EXPECT_EQ(relays.active.at(kLocal).keepalive_due, at_s(35));
        } else {
            ASSERT_EQ(sent.size(), 1u) << c.what;
            EXPECT_EQ(sent[0].destination, kServer) << "released toward its own server";
            EXPECT_EQ(lifetime_of(seen(sent[0].bytes)), 0u) << c.what;
        }
        EXPECT_TRUE(reported().empty()) << c.what;
    }
}

// A call set-up record handed to the NAT state: its relay is the table's again
// (kept alive, lent to the next call on the socket); a record without a relay,
// or a stack without relays, changes nothing.
TEST_F(StackRelaysTest, CallSetupRecordGivesItsRelayBack) {
    auto loan = lent();
    ASSERT_TRUE(loan.has_value());

    start_call_ice(&relays, CallSetupRecord{}, at_s(5));
    EXPECT_FALSE(has_relay(relays, kLocal)) << "an empty record brings nothing";
    start_call_ice(nullptr, CallSetupRecord{}, at_s(5));

    start_call_ice(&relays, CallSetupRecord{std::move(*loan)}, at_s(10));
    EXPECT_TRUE(out().empty()) << "a relay that fits is kept, not released";
    ASSERT_EQ(relay_pending(relays, kLocal), false);
    EXPECT_EQ(relays.active.at(kLocal).keepalive_due, at_s(35));
    EXPECT_TRUE(lend_relay(relays, kLocal).has_value()) << "the next call on the socket gets it";
    EXPECT_TRUE(reported().empty());
}

// Regression: relays came back through a second queue of the media sessions
// that only the next stack poll emptied, and a relay held by a call's ICE agent
// never came back when the call ended: the socket had lost its relay.
TEST_F(StackRelaysTest, ARelayLentToACallComesBackToTheTableOnce) {
    struct Case {
        const char* what;
        session::IceMode ice;
        bool refused;  // the call logic refuses the INVITE
        bool back;     // the relay is the table's again (else released on placing)
        bool forked = false;  // a branch shares the relay and ends after the root
        const char* answer = nullptr;  // what every call of the family is answered with, if anything
        const char* branch_answer = nullptr;  // the branch's answer, when not the same
    };
    const std::string plain = "v=0\r\no=- 9 1 IN IP4 198.51.100.5\r\ns=-\r\nc=IN IP4 198.51.100.5\r\nt=0 0\r\n"
                              "m=audio 6000 RTP/AVP 0\r\na=rtcp-mux\r\n";
    const std::string credentials = "a=ice-ufrag:wxyz\r\na=ice-pwd:" + std::string(22, 'x') + "\r\n";
    const std::string mismatch = plain + credentials + "a=ice-mismatch\r\n";
    const std::string with_ice = plain + credentials + "a=candidate:1 1 UDP 2130706431 198.51.100.5 6000 typ host\r\n";
    // ICE this end takes but RTCP on a port of its own, which this end's ICE refuses: the media fails.
    std::string separate_rtcp = with_ice;
    separate_rtcp.erase(separate_rtcp.find("a=rtcp-mux\r\n"), 12);
    const Case cases[] = {
        {"set-up refused, no ICE", session::IceMode::Off, true, true},
        {"set-up refused after the agent took the relay", session::IceMode::Offered, true, true},
        {"placed with ICE, then ended", session::IceMode::Offered, false, true},
        {"placed without ICE: released, nothing comes back", session::IceMode::Off, false, false},
        {"placed with ICE and forked: back once the last branch ends", session::IceMode::Offered, false, true, true},
        // Regression: the agent was dropped with the plan to run no ICE and the
        // family's share of the relay was freed at the end: the allocation was
        // neither released nor back, and the socket had no relay any more.
        {"placed with ICE, answered without it", session::IceMode::Offered, false, true, false, plain.c_str()},
        {"placed with ICE, answered with ice-mismatch", session::IceMode::Offered, false, true, false, mismatch.c_str()},
        {"placed with ICE and forked, both answered without it", session::IceMode::Offered, false, true, true,
         plain.c_str()},
        // Regression: the root's early agent, dropped with its failed media, stayed
        // a user of the shared relay, so the branch's agent could not give it back.
        {"placed with ICE and forked, the root's media failing, the branch's over the relay", session::IceMode::Offered,
         false, true, true, separate_rtcp.c_str(), with_ice.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto loan = lent();
        ASSERT_TRUE(loan.has_value());

        Engine engine = session::testing::make_session_engine();
        session::testing::FakeCalls calls;
        session::MediaPolicy policy;
        policy.config = session::default_codec_config();
        policy.config.ice = c.ice;
        policy = session::set_media_setup(std::move(policy), std::move(*loan));
        if (c.refused) calls.refuse = session::AgentError{1, "too many dialogs"};
        auto placed = session::create_outgoing(engine, calls, 1, CallOptions{}, kLocal, std::move(policy), at_s(1));
        ASSERT_EQ(placed.has_value(), !c.refused);
        constexpr std::uint32_t kBranch = 401;
        if (placed) {
            EXPECT_TRUE(engine.call_setups.empty()) << "a placed call holds its relay or has released it";
            if (c.forked) {
                session::handle_agent_event(engine, session::call_events::CallForked{*placed, kBranch}, calls, at_s(1));
                ASSERT_TRUE(engine.pending_ice.contains(kBranch)) << "the branch checks over the shared relay";
            }
            if (c.answer) {
                const auto answer = [&](std::uint32_t call, const std::string& text) {
                    session::handle_agent_event(engine,
                                                session::call_events::CallProgress{
                                                    call, session::SipBody{"application/sdp", {text.begin(), text.end()}}},
                                                calls, at_s(1));
                    EXPECT_FALSE(engine.pending_ice.contains(call)) << "the media took the early agent or dropped it";
                };
                answer(*placed, c.answer);
                if (c.forked) answer(kBranch, c.branch_answer ? c.branch_answer : c.answer);
                if (c.branch_answer) {
                    EXPECT_FALSE(engine.calls.contains(*placed)) << "the root's media failed";
                    ASSERT_TRUE(engine.calls.contains(kBranch));
                    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<call_media::FullIce>>(engine.calls.at(kBranch)->ice))
                        << "the branch runs ICE";
                } else {
                    for (const std::uint32_t call : {*placed, c.forked ? kBranch : *placed}) {
                        ASSERT_TRUE(engine.calls.contains(call)) << "the early answer built the media";
                        EXPECT_TRUE(std::holds_alternative<std::monostate>(engine.calls.at(call)->ice)) << "without ICE";
                    }
                }
                EXPECT_TRUE(engine.call_setups.empty()) << "the family may still need it";
            }
            session::handle_agent_event(engine, session::call_events::CallEnded{*placed}, calls, at_s(2));
            if (c.forked) {
                EXPECT_TRUE(engine.call_setups.empty()) << "the branch still uses it";
                session::handle_agent_event(engine, session::call_events::CallEnded{kBranch}, calls, at_s(2));
            }
        }

        std::size_t records = 0;
        while (auto record = pop_call_setup_record(engine)) {
            ++records;
            start_call_ice(&relays, std::move(*record), at_s(3));
        }
        EXPECT_EQ(records, c.back ? 1u : 0u);
        EXPECT_EQ(has_relay(relays, kLocal), c.back);
        if (c.back) {
            EXPECT_EQ(relay_pending(relays, kLocal), false) << "allocated, as lent";
            EXPECT_TRUE(out().empty()) << "kept, not released";
        }
        // The same end reported again brings nothing more back.
        if (placed) session::handle_agent_event(engine, session::call_events::CallEnded{*placed}, calls, at_s(4));
        EXPECT_FALSE(pop_call_setup_record(engine).has_value());
        EXPECT_EQ(lend_relay(relays, kLocal).has_value(), c.back) << "the next call on the socket";
    }
}

// Regression: a relay lent to a call came back to the table still holding the
// permission and channel of that call's far end, refreshed them, and handed
// that far end's datagrams to the next call that borrowed it.
TEST_F(StackRelaysTest, ARelayBackFromACallNoLongerReachesThatCallsFarEnd) {
    const SocketAddress far_end = addr("203.0.113.40:7078");
    const SocketAddress next_far_end = addr("203.0.113.41:9000");
    const Bytes on_old_channel = {0x40, 0x00, 0x00, 0x03, 0x80, 0x00, 0x01};
    auto loan = lent();
    ASSERT_TRUE(loan.has_value());
    turn::TurnClient& held = loan->client;
    // What the call's ICE agent did with it: a bound channel toward the far
    // end, and a permission for another of its addresses still unanswered.
    ASSERT_EQ(turn::bind_channel(held, far_end, at_s(1)).channel, 0x4000);
    std::vector<Seen> asked;
    while (auto bytes = turn::poll_transmit(held)) asked.push_back(seen(*bytes));
    ASSERT_EQ(asked.size(), 2u);
    for (const Seen& s : asked) EXPECT_EQ(turn::receive(held, ok(s), at_s(1)), turn::TurnInput::Consumed);
    const IpAddress other_address = addr("203.0.113.42:1").ip();
    turn::want_permission(held, other_address, at_s(1));
    auto pending = turn::poll_transmit(held);
    ASSERT_TRUE(pending.has_value());
    const Seen unanswered = seen(*pending);
    ASSERT_EQ(turn::receive(held, on_old_channel, at_s(1)), turn::TurnInput::Data) << "the call heard its far end";

    start_call_ice(&relays, CallSetupRecord{std::move(*loan)}, at_s(2));
    ASSERT_EQ(relay_pending(relays, kLocal), false);

    // Nothing from the old far end is taken for the relay's owner, and the late
    // answer to the unanswered request installs nothing.
    EXPECT_FALSE(classify_datagram(relays, kLocal, kServer, on_old_channel, at_s(3)));
    EXPECT_FALSE(classify_datagram(relays, kLocal, kServer, data_indication(far_end, Bytes{1, 2, 3}), at_s(3)));
    EXPECT_TRUE(classify_datagram(relays, kLocal, kServer, ok(unanswered), at_s(3)));
    EXPECT_TRUE(reported().empty());

    // Past a permission's and a binding's lifetime: the allocation is refreshed
    // and kept alive, the old far end's permission and channel never.
    std::size_t refreshes = 0;
    for (std::uint64_t s = 3; s <= 700; ++s) {
        poll_relays(relays, at_s(s));
        for (const auto& t : out()) {
            const Seen m = seen(t.bytes);
            EXPECT_NE(m.method(), turn::kCreatePermissionMethod) << "at " << s << " s";
            EXPECT_NE(m.method(), turn::kChannelBindMethod) << "at " << s << " s";
            if (m.method() == turn::kRefreshMethod) {
                ++refreshes;
                deliver(allocate_ok(m, {}, 600), at_s(s));
            }
        }
    }
    EXPECT_EQ(refreshes, 1u);
    EXPECT_TRUE(reported().empty()) << "the allocation stood throughout";

    // The next call on the socket: the old far end is no one to it; a new far
    // end does not get the channel number the server still holds for the old.
    auto next = lend_relay(relays, kLocal);
    ASSERT_TRUE(next.has_value());
    Bytes wrapped;
    EXPECT_EQ(turn::wrap_for_peer(next->client, far_end, Bytes{1}, wrapped), turn::kWrapNoPermission);
    EXPECT_EQ(turn::receive(next->client, on_old_channel, at_s(700)), turn::TurnInput::NotTurn);
    EXPECT_EQ(turn::receive(next->client, data_indication(far_end, Bytes{1}), at_s(700)), turn::TurnInput::NotTurn);
    EXPECT_EQ(turn::bind_channel(next->client, next_far_end, at_s(700)).channel, 0x4001);
}

TEST_F(StackRelaysTest, DatagramsTheRelaysLeaveToOthers) {
    make();
    const Seen req = challenged(at_s(0));
    stun::StunMessage binding = stun::new_message(stun::StunClass::Success, stun::kBindingMethod, req.view.transaction_id);
    ASSERT_TRUE(stun::add_fingerprint(binding));
    EXPECT_FALSE(classify_datagram(relays, kLocal, kServer, binding.bytes(), at_s(0)))
        << "Binding traffic from the server is the STUN probes'";
    // A datagram whose header says Binding but which does not parse as STUN is
    // no answer the relay waits for either; nor is one too short for a header.
    Bytes bad_cookie = binding.bytes();
    bad_cookie[4] ^= 0xFF;
    EXPECT_FALSE(classify_datagram(relays, kLocal, kServer, bad_cookie, at_s(0)));
    EXPECT_FALSE(classify_datagram(relays, kLocal, kServer, Bytes{0x00}, at_s(0)));
    EXPECT_FALSE(classify_datagram(relays, kLocal, addr("192.0.2.99:3478"), allocate_ok(req, {kRelayed}, 600), at_s(0)));
    const Bytes channel = {0x40, 0x01, 0x00, 0x04, 1, 2, 3, 4};
    EXPECT_FALSE(classify_datagram(relays, kLocal, kServer, channel, at_s(0))) << "no channel is bound";
    EXPECT_TRUE(classify_datagram(relays, kLocal, kServer, allocate_ok(req, {kRelayed}, 600), at_s(0)));
}

TEST_F(StackRelaysTest, ClosedStreamFailsTheRelay) {
    make(1);
    start_relay(relays, kLocal, at_s(0));
    (void)out();
    turn_closed(relays, kLocal, at_s(1));
    auto events = reported();
    ASSERT_EQ(events.size(), 1u);
    const auto* failed = events[0].get<RelayEvent::Failed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(turn::error_text(failed->error), "the connection to the server closed");
    EXPECT_EQ(relay_error_code(failed->error), 0u);
    EXPECT_FALSE(has_relay(relays, kLocal));
}

TEST_F(StackRelaysTest, EventQueueKeepsTheNewest256) {
    make();
    for (std::uint16_t i = 0; i < 300; ++i) start_relay(relays, SocketAddress(addr("[2001:db8::1]:1").ip(), i + 1), at_s(0));
    EXPECT_EQ(relays.events.size(), 256u);
    EXPECT_EQ(relays.events.front().get<RelayEvent::Failed>()->local.port(), 45);
}

}  // namespace
}  // namespace brenvo::engine

