// What the call layer asks of the account side: the call options an INVITE is
// built from, the caller information of an event that came without it, and
// the replacement a Replaces INVITE waits to complete on answer.

#include <gtest/gtest.h>

#include "../agent_pair.h"
#include "ua/call/answer.h"
#include "ua/call/caller_info.h"
#include "ua/call/record.h"
#include "ua/call_options.h"

namespace brenvo::agent::test {
namespace {

TEST(CallOptions, HeadersKeepOrderAndRepeatsAndTheBodyIsReplaced) {
    CallOptions options;
    options = call_options::add_header(std::move(options), message::HeaderName{message::HeaderName::Tag::Subject},
                                       "first");
    options = call_options::add_header(std::move(options), message::HeaderName{message::HeaderName::Tag::Subject},
                                       "second");
    // A known name given in another case or its compact form takes the canonical text.
    options = call_options::add_header(std::move(options), builder::header_name_of("s"), "third");
    options = call_options::add_header(std::move(options), builder::header_name_of("X-Tenant"), "blue");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Subject", "first"}, {"Subject", "second"}, {"Subject", "third"}, {"X-Tenant", "blue"}};
    EXPECT_EQ(options.extra_headers, expected);

    const SharedBytes old_body(as_bytes("v=0 old"));
    options = call_options::set_body(std::move(options), old_body);
    EXPECT_TRUE(options.body.shares_with(old_body));
    const SharedBytes new_body(as_bytes("v=0 new"));
    options = call_options::set_body(std::move(options), new_body);
    EXPECT_TRUE(options.body.shares_with(new_body));
    EXPECT_FALSE(options.body.shares_with(old_body));
}

TEST(CallerInfoUntrusted, AssertedIdentityIsNotTakenEvenFromATrustedPeer) {
    const RawMessage invite = ua_message(
        "INVITE sip:bob@192.0.2.1 SIP/2.0\n"
        "Via: SIP/2.0/UDP 198.51.100.7;branch=z9hG4bKu1\n"
        "From: <sip:carol@example.com>;tag=1\n"
        "To: <sip:bob@example.com>\n"
        "Call-ID: u1\n"
        "CSeq: 1 INVITE\n"
        "P-Asserted-Identity: \"Boss\" <sip:ceo@example.com>\n"
        "Privacy: id\n"
        "Diversion: <sip:a@example.com>;reason=unconditional\n"
        "Content-Length: 0\n\n");
    ASSERT_TRUE(call::read_caller_info(invite, true));
    ASSERT_FALSE(call::read_caller_info(invite, true)->caller.asserted.empty());
    const auto id = call::caller_info_untrusted(invite);
    ASSERT_TRUE(id);
    EXPECT_FALSE(id->caller.trusted);
    EXPECT_TRUE(id->caller.asserted.empty());
    EXPECT_EQ(id->from_uri, "sip:carol@example.com");
    // Everything else is read as usual.
    EXPECT_EQ(id->caller.diversions.size(), 1U);
    EXPECT_EQ(id->caller.privacy, call::read_caller_info(invite, false)->caller.privacy);
    EXPECT_FALSE(call::caller_info_untrusted(ua_message("INVITE sip:bob@192.0.2.1 SIP/2.0\nCSeq: 1 INVITE\n"
                                                        "Content-Length: 0\n\n")));
}

TEST(CompleteReplacement, ReportsOnceBeforeTheReplacedCallEnds) {
    SoloAgent s;
    CallRecord old_call;
    old_call.state = CallState::Calling;
    // Ending it cancels its INVITE (the transaction itself is not the point here).
    old_call.invite_transaction = RequestKey{endpoint::TransactionId::Kind::InviteClient, SlotHandle{}};
    const CallHandle replaced = call::insert(s.agent, std::move(old_call));
    CallRecord plain;
    plain.state = CallState::Incoming;
    plain.incoming = true;
    const CallHandle without = call::insert(s.agent, std::move(plain));
    CallRecord replacing;
    replacing.state = CallState::Incoming;
    replacing.incoming = true;
    replacing.replaced_call = replaced;
    const CallHandle with = call::insert(s.agent, std::move(replacing));

    // No pending replacement, or no such call: nothing queued, nothing ended.
    call::complete_replacement(s.agent, without, s.now());
    call::complete_replacement(s.agent, 1000, s.now());
    EXPECT_TRUE(s.events().empty());
    ASSERT_NE(call::find(s.agent, replaced), nullptr);
    EXPECT_EQ(call::find(s.agent, replaced)->state, CallState::Calling);

    call::complete_replacement(s.agent, with, s.now());
    pump_endpoint(s.agent, s.now());
    const auto events = s.events();
    ASSERT_FALSE(events.empty());
    const auto* first = std::get_if<ev::CallReplaced>(&events.front());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->call, with);
    EXPECT_EQ(first->replaced, replaced);
    EXPECT_EQ(of_kind<ev::CallReplaced>(events).size(), 1U);
    const auto* left = call::find(s.agent, replaced);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->state, CallState::Terminating);
    EXPECT_TRUE(left->cancel_sent);
    EXPECT_FALSE(call::find(s.agent, with)->replaced_call);

    // A second answer attempt finds nothing left to replace.
    call::complete_replacement(s.agent, with, s.now());
    EXPECT_TRUE(of_kind<ev::CallReplaced>(s.events()).empty());
}

}  // namespace
}  // namespace brenvo::agent::test
