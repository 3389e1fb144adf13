// The engine's state snapshot, decision-line texts and the SDES warnings.

#include <gtest/gtest.h>

#include <string>

#include "diag/engine_state.h"
#include "engine_test_support.h"

namespace brenvo::engine {
namespace {

using testing::add_test_media;
using testing::make_test_engine;
using testing::ScriptedAgent;

TEST(EngineSnapshot, NoCallsGivesEmptyListsAndTheCounters) {
    Engine engine = make_test_engine();
    // A value other than zero shows that the counters are copied even when there are no calls to
    // list.
    engine.counters.media_gaps = 4;
    ScriptedAgent agent;
    const EngineStateSnapshot s = state_snapshot(engine, agent, Instant());
    EXPECT_TRUE(s.accounts.empty());
    EXPECT_TRUE(s.calls.empty());
    EXPECT_TRUE(s.media.empty());
    EXPECT_EQ(s.counters, engine.counters);
}

TEST(EngineSnapshot, AccountsCallsAndMediaInAscendingOrder) {
    Engine engine = make_test_engine();
    ScriptedAgent agent;
    // Accounts and calls are entered with the higher id first, so the ascending order checked
    // below doesn't come from the order of insertion.
    agent.accounts[7] = {std::make_shared<const std::string>("sip:carol@example.net"), 3};
    agent.accounts[2] = {nullptr, 8};
    agent.call_states[11] = 5;
    agent.call_states[10] = 1;
    // Call 11 alone gets a setup record, which is where a call's media address comes from; call 10
    // is still listed, with no address.
    engine.setup_records[11] = MediaSetupRecord{11, SocketAddress::parse("10.0.0.5:30000"), {}, {}};
    auto latched = add_test_media(engine, 11);
    // rtp_source is the address packets were seen to come from. It takes precedence over the one
    // in the description, which call 10, having none, falls back to.
    latched->stream.rtp_source = SocketAddress::parse("198.51.100.7:5004");
    latched->packets_sent = 42;
    add_test_media(engine, 10);

    const EngineStateSnapshot s = state_snapshot(engine, agent, Instant::from_millis(1));
    ASSERT_EQ(s.accounts.size(), 2U);
    EXPECT_EQ(s.accounts[0].account, 2U);
    EXPECT_EQ(*s.accounts[0].text, "") << "a vanished record reads as empty text";
    EXPECT_EQ(s.accounts[1].registration, 3U);
    // The calls come from the agent's states and the media from the engine, two separate lists
    // that are each sorted by call id.
    ASSERT_EQ(s.calls.size(), 2U);
    EXPECT_EQ(s.calls[0].call, 10U);
    EXPECT_FALSE(s.calls[0].media_address);
    EXPECT_EQ(s.calls[1].media_address, SocketAddress::parse("10.0.0.5:30000"));
    ASSERT_EQ(s.media.size(), 2U);
    EXPECT_EQ(s.media[0].call, 10U);
    EXPECT_EQ(s.media[0].remote, SocketAddress::parse("192.0.2.10:4000")) << "the description's address";
    EXPECT_EQ(s.media[1].remote, SocketAddress::parse("198.51.100.7:5004")) << "the latched one wins";
    EXPECT_EQ(s.media[1].packets_sent, 42U);

    // The conversion keeps the order of the snapshot, so index 1 is still account 7 and call 11.
    // Registration 3 reads as registered and 8 as unverified; call state 1 is calling and 5 is
    // confirmed.
    const diag::EngineStateInputs in = state_dump_inputs(s);
    EXPECT_EQ(diag::registration_state_word(in.accounts[1].registration), "registered");
    EXPECT_EQ(diag::registration_state_word(in.accounts[0].registration), "unverified");
    EXPECT_EQ(diag::call_state_word(in.calls[0].state), "calling");
    EXPECT_EQ(diag::call_state_word(in.calls[1].state), "confirmed");
}

// A line starts with the decision's name, then the call id or the word endpoint when there is
// none. The message, address, protocol and size limit follow in that order, and a part that isn't
// set leaves no gap.
TEST(DecisionLine, PartsInOrder) {
    diag::DiagnosticEntry bare;
    bare.kind = diag::DecisionKind::TransportFlowDead;
    EXPECT_EQ(decision_line(std::nullopt, bare), "transport.flow.dead endpoint");

    diag::DiagnosticEntry request;
    request.kind = diag::DecisionKind::TransportPromotedSize;
    // A string is a request's method and a number a response's status code. The flag gives the
    // direction, true for out and false for in, and the last value is the size in bytes.
    request.message = diag::DecisionMessage{std::string("INVITE"), true, 1400};
    request.address = SocketAddress::parse("[2001:db8::1]:5060");
    request.protocol = transport::Protocol::Tcp;
    request.size_limit = diag::SizeAndLimit{1400, 1300};
    EXPECT_EQ(decision_line(std::string("a1@h"), request),
              "transport.promoted.size call-id a1@h out INVITE 1400 bytes [2001:db8::1]:5060 TCP size 1400 limit 1300");

    diag::DiagnosticEntry response;
    response.kind = diag::DecisionKind::ResponseSent;
    response.message = diag::DecisionMessage{std::uint16_t{486}, false, 320};
    EXPECT_EQ(decision_line(std::nullopt, response), "response.sent endpoint in 486 320 bytes");
}

// The texts are compared whole, so a change of wording in the engine has to be made here as well.
TEST(SdesWarnings, Texts) {
    EXPECT_EQ(sdes_warning_line(4),
              "call 4: its SDES keys travel in signalling that is not encrypted, readable on every hop that carries "
              "it (RFC 4568 8.3)");
    // The first number is the recording and the second the call it records; swapping them would
    // still compile.
    EXPECT_EQ(recording_sdes_line(2, 4),
              "recording 2 of call 4: its SDES keys travel in signalling that is not encrypted, readable on every "
              "hop that carries it (RFC 4568 8.3)");
    // The first argument is the outcome of the re-offer: empty when it goes ahead, otherwise the
    // error, whose own text ends the line after the colon.
    EXPECT_EQ(forked_sdes_lines(std::nullopt, 4),
              "call 4: its INVITE forked; offering the branch that answered a key of its own (RFC 4568 7.3)");
    EXPECT_EQ(forked_sdes_lines(CallMediaError{CallMediaError::NoSuchCall{}}, 4),
              "call 4: its INVITE forked, and the re-offer with a key of its own did not go: no such call");
}

}  // namespace
}  // namespace brenvo::engine
