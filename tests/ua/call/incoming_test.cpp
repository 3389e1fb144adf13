// An incoming INVITE becomes a call, or is refused on its own transaction
// and leaves nothing behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "../agent_pair.h"
#include "ua/call/answer.h"
#include "ua/call/caller_info.h"
#include "ua/call/incoming.h"
#include "ua/call/record.h"
#include "ua/owners.h"
#include "ua/pump.h"
#include "core/message/typed.h"

namespace brenvo::agent::test {
namespace {

using message::HeaderName;

// Written with CRLF line ends because wire_of sends a body exactly as given and converts only the
// header lines.
constexpr std::string_view kOffer =
    "v=0\r\no=far 1 1 IN IP4 198.51.100.7\r\ns=-\r\nc=IN IP4 198.51.100.7\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n";

// Opened in binary mode so that line ends and odd bytes reach the agent unchanged. A file that
// cannot be opened fails the test here and yields an empty string, since ASSERT cannot be used in
// a function returning a value.
std::string torture(std::string_view name) {
    const auto path = std::filesystem::path(BRENVO_TEST_DATA) / "sip-torture" / name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One agent called by far ends; the INVITE reaches the call layer whether or
// not the pump's call stage takes it there itself.
struct Callee : SoloAgent {
    // The initialiser runs before the constructor body, so the account exists by the time its
    // contact is set.
    AccountId account = add_account("sip:alice@192.0.2.1");

    Callee() {
        agent.accounts.set_contact_uri(account, "sip:alice@192.0.2.1:5060");
    }

    // Feeds one datagram to the agent and returns the events in order. An INVITE that comes out
    // unclaimed is handed to accept_invite here, and the events this causes take the place of the
    // unclaimed one, so the tests see the same list either way.
    std::vector<AgentEvent> deliver_wire(const std::string& wire, std::string_view from = "198.51.100.7:5060") {
        EXPECT_TRUE(drive(agent, ua::input::Datagram{ua_addr(from), local, as_bytes(wire), 0}, now()));
        std::vector<AgentEvent> out;
        for (auto& e : events()) {
            if (auto* u = std::get_if<ev::Unclaimed>(&e); u != nullptr &&
                                                          std::holds_alternative<endpoint::event::IncomingInvite>(u->event)) {
                // An empty result means the event was taken. A returned event would mean it was
                // not an INVITE to accept.
                EXPECT_FALSE(call::accept_invite(agent, std::move(u->event), now()).has_value());
                // The drive above has already finished, so the endpoint is pumped once more before
                // the events caused by accept_invite are collected.
                pump_endpoint(agent, now());
                for (auto& later : events()) out.push_back(std::move(later));
            } else {
                out.push_back(std::move(e));
            }
        }
        return out;
    }
    // Forces the method and puts a Contact in front of the case's own lines, so a case need name
    // only the headers it is about.
    std::vector<AgentEvent> offer(FarRequest r, std::string_view from = "198.51.100.7:5060") {
        r.method = "INVITE";
        r.extra = "Contact: <sip:carol@198.51.100.7:5060>\n" + r.extra;
        return deliver_wire(wire_of(std::move(r)), from);
    }
    // The request's lines with CRLF ends, and its body byte for byte.
    static std::string wire_of(FarRequest r) {
        // The body is taken out first so that the text ends in "Content-Length: 0" and an empty
        // line, and so that the CRLF conversion cannot touch it.
        const std::string body = std::move(r.body);
        r.body.clear();
        std::string wire = ua_crlf(r.text());
        // Cuts those 21 characters off the end and writes the true length instead; a body of
        // "hello" gives "Content-Length: 5". This relies on FarRequest ending its text in exactly
        // this way, as the cut goes by length and does not look at what it removes.
        wire.resize(wire.size() - std::string_view("Content-Length: 0\r\n\r\n").size());
        return wire + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // Branch and From tag are derived from the Call-ID, so another Call-ID gives another
    // transaction and another dialog. "in-1" yields the branch "z9hG4bKin-1" and the tag "f-in-1".
    static FarRequest invite(std::string extra = "", std::string body = "", std::string call_id = "in-1") {
        FarRequest r;
        r.call_id = std::move(call_id);
        r.branch = "z9hG4bK" + r.call_id;
        r.from_tag = "f-" + r.call_id;
        r.extra = std::move(extra);
        // The type is added only for a body passed in here. A case that wants a different type
        // puts it in extra and sets the body afterwards.
        if (!body.empty()) r.extra += "Content-Type: application/sdp\n";
        r.body = std::move(body);
        return r;
    }
    // What went out, without the endpoint's own 100 Trying.
    std::vector<RawMessage> replies() {
        std::vector<RawMessage> out;
        for (auto& m : sent_messages()) {
            if (ua_status(m) != 100) out.push_back(std::move(m));
        }
        return out;
    }
    RawMessage reply() {
        auto out = replies();
        EXPECT_EQ(out.size(), 1U);
        if (out.empty()) return ua_message("SIP/2.0 599 None\nContent-Length: 0\n\n");
        return out.front();
    }
    CallHandle only_call() {
        EXPECT_EQ(agent.calls.size(), 1U);
        return agent.calls.empty() ? 0 : agent.calls.begin()->first;
    }
};

// In the first row timer and 100rel are supported, so Unsupported lists foo alone. The Accept rows
// turn on specificity: in the last of them the q=0 on the range with a parameter beats both the
// wildcard and the plain range that would allow SDP.
TEST(IncomingInvite, RefusalsLeaveNoCallAndNameWhatIsAcceptable) {
    const struct {
        std::string extra;
        std::string body;
        std::uint16_t status;
        HeaderName header;
        // An empty value means that the header is not checked for this row, whatever the header
        // column says.
        std::string value;
    } cases[] = {
        {"Require: timer, 100rel, foo\n", "", 420, HeaderName::Tag::Unsupported, "foo"},
        // gruu is supported only for an account with an instance identifier.
        {"Require: gruu\n", "", 420, HeaderName::Tag::Unsupported, "gruu"},
        {"Content-Type: text/plain\n", "hello", 415, HeaderName::Tag::Accept, "application/sdp"},
        {"Content-Type: application/sdp\nContent-Encoding: gzip\n", "x", 415,
         HeaderName::extension_named("Accept-Encoding"), "identity"},
        // The exact range is more specific than the wildcard and refuses.
        {"Accept: application/sdp;q=0, */*\n", "", 406, HeaderName::Tag::Accept, ""},
        {"Accept: text/plain\n", "", 406, HeaderName::Tag::Accept, ""},
        {"Accept: application/sdp;q=0.000\n", "", 406, HeaderName::Tag::Accept, ""},
        {"Accept: application/sdp;level=1;q=0, application/*, application/sdp\n", "", 406, HeaderName::Tag::Accept, ""},
        {"Session-Expires: 89\n", "", 422, HeaderName::Tag::MinSe, "90"},
        {"Replaces: a;to-tag=1;from-tag=2\nReplaces: b;to-tag=1;from-tag=2\n", "", 400, HeaderName::Tag::Replaces, ""},
        {"Replaces: a;to-tag=1;from-tag=2, b;to-tag=1;from-tag=2\n", "", 400, HeaderName::Tag::Replaces, ""},
        {"Replaces: a;to-tag=1\n", "", 400, HeaderName::Tag::Replaces, ""},
        {"Replaces: nothing-here;to-tag=1;from-tag=2\n", "", 481, HeaderName::Tag::Replaces, ""},
    };
    for (const auto& c : cases) {
        Callee s;
        // The body is set after invite has run, so no Content-Type is added behind the row's back.
        FarRequest r = Callee::invite(c.extra);
        r.body = c.body;
        const auto events = s.offer(r);
        const RawMessage answer = s.reply();
        EXPECT_EQ(ua_status(answer), c.status) << c.extra;
        if (!c.value.empty()) {
            EXPECT_EQ(ua_header(answer, c.header), c.value) << c.extra;
        }
        EXPECT_TRUE(s.agent.calls.empty()) << c.extra;
        // The application must not hear of a call that was refused, or it would hold a handle with
        // no record behind it.
        EXPECT_TRUE(of_kind<ev::IncomingCall>(events).empty()) << c.extra;
    }
}

// The counterpart of the refusals, close to the same limits: q=0.001 where 0.000 is refused, and
// an interval of 90 where 89 is. A range given twice with the same precision passes if one of the
// two allows it.
TEST(IncomingInvite, AcceptRangesAndSessionIntervalsThatPass) {
    for (const std::string extra : {
             "Accept: application/sdp;q=0.001\n",
             "Accept: application/sdp;q=0, application/sdp\n",
             "Accept: application/*;level=1, application/*;q=0\n",
             "Accept: text/plain, */*\n",
             "Session-Expires: 90\n",
             "Require: timer, 100rel, replaces, answermode, norefersub, TIMER\n",
         }) {
        Callee s;
        const auto events = s.offer(Callee::invite(extra));
        // Passing means silence: apart from the endpoint's 100 nothing is sent, because any
        // further response is the application's decision.
        EXPECT_TRUE(s.replies().empty()) << extra;
        EXPECT_EQ(of_kind<ev::IncomingCall>(events).size(), 1U) << extra;
    }
}

// The same Require line gets a 420 in the refusal table, where the account has no instance.
TEST(IncomingInvite, GruuIsRequiredOnlyOfAnAccountWithAnInstance) {
    Callee s;
    s.agent.accounts.at(s.account).has_instance = true;
    s.agent.accounts.at(s.account).instance_id = "urn:uuid:00000000-0000-1000-8000-000000000001";
    const auto events = s.offer(Callee::invite("Require: gruu\n"));
    EXPECT_TRUE(s.replies().empty());
    ASSERT_EQ(of_kind<ev::IncomingCall>(events).size(), 1U);
    // With an instance the call's Contact has to carry it, since that is what lets the far end
    // tell this device from others of the same user.
    EXPECT_NE(s.agent.calls.begin()->second.contact.find("+sip.instance"), std::string::npos);
}

// RFC 4475 sections 3.3.7 and 3.3.11.
TEST(IncomingInvite, TortureBodiesOfUnknownTypeAndUnacceptableAccept) {
    {
        Callee s;
        // The message goes in exactly as stored and does not pass through wire_of, which would
        // rewrite its length and line ends.
        s.deliver_wire(torture("invut.dat"));
        const RawMessage answer = s.reply();
        EXPECT_EQ(ua_status(answer), 415);
        EXPECT_EQ(ua_header(answer, HeaderName::Tag::Accept), "application/sdp");
        EXPECT_TRUE(s.agent.calls.empty());
    }
    {
        Callee s;
        s.deliver_wire(torture("sdp01.dat"));
        EXPECT_EQ(ua_status(s.reply()), 406);
        EXPECT_TRUE(s.agent.calls.empty());
    }
}

// Covers what a later answer depends on: the addresses, the far end's description, and the way
// back from the server transaction to the call.
TEST(IncomingInvite, AcceptedCallHoldsItsOfferAddressesAndIdentity) {
    Callee s;
    const auto events = s.offer(Callee::invite("Privacy: id\n", std::string(kOffer)));
    EXPECT_TRUE(s.replies().empty());  // no provisional of its own
    const auto incoming = of_kind<ev::IncomingCall>(events);
    ASSERT_EQ(incoming.size(), 1U);
    const CallHandle call = s.only_call();
    EXPECT_EQ(incoming[0].call, call);
    EXPECT_EQ(incoming[0].account, std::optional<AccountId>(s.account));
    ASSERT_TRUE(incoming[0].identity);
    EXPECT_EQ(incoming[0].identity->from_uri, "sip:carol@198.51.100.7");
    EXPECT_TRUE(incoming[0].identity->caller.privacy.id);
    EXPECT_TRUE(of_kind<ev::CallerVerified>(events).empty());  // report mode without anchors verifies nothing

    const CallRecord& r = s.agent.calls.at(call);
    EXPECT_EQ(r.state, CallState::Incoming);
    EXPECT_TRUE(r.incoming);
    EXPECT_EQ(r.local_address, "<sip:alice@192.0.2.1>");
    // The contact is the account's contact URI in angle brackets; the local address above comes
    // from the To of the request.
    EXPECT_EQ(r.contact, "<sip:alice@192.0.2.1:5060>");
    EXPECT_EQ(r.peer_address, std::optional<SocketAddress>(ua_addr("198.51.100.7:5060")));
    ASSERT_TRUE(r.remote_description);
    // The far end's description is held in the record, yet has_offer still says no: the body of
    // the incoming INVITE does not count as one there.
    EXPECT_FALSE(call::has_offer(s.agent, call));
    ASSERT_TRUE(r.invite_server_transaction);
    // The index and the record must agree. The record names the transaction and the transaction
    // leads back to the call, and end relies on this pair to clean up.
    EXPECT_EQ(s.agent.calls_by_invite_server.at(*r.invite_server_transaction), call);
    EXPECT_EQ(r.identity, incoming[0].identity);
}

// A body of the right type that does not parse is no ground for refusal. The call is offered as if
// the INVITE had come without a description.
TEST(IncomingInvite, AnUnreadableOfferOnlyLeavesTheCallWithoutOne) {
    Callee s;
    const auto events = s.offer(Callee::invite("", "this is no description"));
    EXPECT_EQ(of_kind<ev::IncomingCall>(events).size(), 1U);
    EXPECT_FALSE(s.agent.calls.at(s.only_call()).remote_description);
}

// The header is the same in both rounds and only the sender's standing differs. Without trust the
// asserted address and the verstat in it are both dropped, but the call still comes in.
TEST(IncomingInvite, AssertedIdentityIsBelievedOnlyFromATrustedPeer) {
    const std::string pai = "P-Asserted-Identity: <sip:+15551234@example.com;verstat=TN-Validation-Passed>\n";
    for (const bool trusted : {false, true}) {
        Callee s;
        if (trusted) s.agent.accounts.at(s.account).trusted_peers = {IpAddress::v4(198, 51, 100, 7)};
        const auto events = s.offer(Callee::invite(pai), "198.51.100.7:6000");  // the port does not matter
        const auto incoming = of_kind<ev::IncomingCall>(events);
        ASSERT_EQ(incoming.size(), 1U);
        ASSERT_TRUE(incoming[0].identity);
        EXPECT_EQ(incoming[0].identity->caller.trusted, trusted);
        EXPECT_EQ(incoming[0].identity->caller.asserted.size(), trusted ? 1U : 0U);
        EXPECT_EQ(incoming[0].identity->caller.verstat.has_value(), trusted);
    }
}

// Neither the Request-URI nor the To matches an account. A plain SoloAgent is used because Callee
// would add one.
TEST(IncomingInvite, WithoutAnAccountTheContactIsTheStacksOwnAddress) {
    SoloAgent s;
    FarRequest r = Callee::invite();
    r.request_uri = "sip:nobody@192.0.2.1";
    r.to = "<sip:nobody@192.0.2.1>";
    r.method = "INVITE";
    r.extra = "Contact: <sip:carol@198.51.100.7:5060>\n";
    const std::string wire = ua_crlf(r.text());
    ASSERT_TRUE(drive(s.agent, ua::input::Datagram{ua_addr("198.51.100.7:5060"), s.local, as_bytes(wire), 0}, s.now()));
    for (auto& e : s.events()) {
        // Does nothing if the pump has already taken the INVITE; an event of another kind is
        // handed back and dropped here.
        if (auto* u = std::get_if<ev::Unclaimed>(&e)) (void)call::accept_invite(s.agent, std::move(u->event), s.now());
    }
    ASSERT_EQ(s.agent.calls.size(), 1U);
    const CallRecord& record = s.agent.calls.begin()->second;
    EXPECT_FALSE(record.account);
    // With no account there is no user to name, so the contact is just the local address and port.
    EXPECT_EQ(record.contact, "<sip:192.0.2.1:5060>");
}

// With stir_verification at 2 a call without an Identity header is refused. The application still
// gets the verdict and a CallEnded, but no IncomingCall, so it must cope with an end for a call it
// was never offered.
TEST(IncomingInvite, RefuseModeWithoutAnIdentityHeaderIsRefusedWithTheVerdict) {
    Callee s;
    s.agent.accounts.at(s.account).stir_verification = 2;
    const auto events = s.offer(Callee::invite());
    const auto verified = of_kind<ev::CallerVerified>(events);
    ASSERT_EQ(verified.size(), 1U);
    ASSERT_TRUE(verified[0].verification);
    EXPECT_EQ(verified[0].verification->failure, std::optional(stir::VerificationFailure::NoIdentity));
    EXPECT_TRUE(of_kind<ev::IncomingCall>(events).empty());
    EXPECT_EQ(ua_status(s.reply()), 428);  // RFC 8224 section 6.2.2
    EXPECT_EQ(of_kind<ev::CallEnded>(events).size(), 1U);
    EXPECT_TRUE(s.agent.calls.empty());
}

// A caller may pass in any endpoint event: one that is not an INVITE comes back for someone else
// to handle and is not lost.
TEST(IncomingInvite, OtherEventsAreHandedBack) {
    Callee s;
    endpoint::EndpointEvent e = endpoint::event::FlowFailed{3};
    const auto back = call::accept_invite(s.agent, e, s.now());
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::holds_alternative<endpoint::event::FlowFailed>(*back));
}

// Replaces (RFC 3891 section 3) against a call this end has rung, so that its dialog exists.
struct ReplacesCase : Callee {
    CallHandle original = 0;
    std::string replaces;  // Call-ID;to-tag;from-tag of the original's dialog

    // Brings in a first call and rings it, because the tag that completes the dialog first appears
    // in the ringing response. Reading that response also empties the outbox, so replace sees only
    // replies to its own INVITE.
    ReplacesCase() {
        offer(invite("", "", "orig-1"));
        original = only_call();
        EXPECT_TRUE(call::ring(agent, original, SharedBytes(), now()));
        const RawMessage ringing = reply();
        const auto to = message::to(ringing);
        const auto tag = to ? message::header::tag_param(*to) : std::nullopt;
        // The original came in from the far end, so the to-tag is the one this end chose and the
        // from-tag is the caller's, "f-orig-1".
        replaces = "orig-1;to-tag=" + (tag ? tag->into_string() : std::string()) + ";from-tag=f-orig-1";
    }
    int attempts = 0;
    // Sends a new INVITE that asks to replace the original and returns the status of the first
    // reply, or 0 if nothing but a 100 went out. The counter gives each attempt its own Call-ID,
    // so a second attempt is not taken for a repeat of the first.
    std::uint16_t replace(std::string_view params = "", std::string_view from = "198.51.100.7:5060") {
        offer(invite("Replaces: " + replaces + std::string(params) + "\n", "", "new-" + std::to_string(++attempts)), from);
        const auto out = replies();
        return out.empty() ? 0 : ua_status(out.front());
    }
};

// The original is ringing here and not yet answered. The request gets the same 481 as one that
// names an unknown dialog, and the ringing call is left alone.
TEST(IncomingReplaces, AnEarlyIncomingDialogCannotBeReplaced) {
    ReplacesCase s;
    EXPECT_EQ(s.replace(), 481);
    EXPECT_EQ(s.agent.calls.size(), 1U);
}

TEST(IncomingReplaces, ConfirmedCallFromTheSameSourceIsReplacedUnlessEarlyOnly) {
    {
        ReplacesCase s;
        // The state is set by hand, which spares the test the answer and the ACK; the dialog
        // itself exists from the ringing.
        s.agent.calls.at(s.original).state = CallState::Confirmed;
        EXPECT_EQ(s.replace(";early-only"), 486);
        EXPECT_EQ(s.agent.calls.size(), 1U);
    }
    {
        ReplacesCase s;
        s.agent.calls.at(s.original).state = CallState::Confirmed;
        EXPECT_EQ(s.replace(), 0);  // accepted: nothing sent until the application answers
        ASSERT_EQ(s.agent.calls.size(), 2U);
        // The newest call is taken from the end of the table, which relies on handles growing from
        // one call to the next.
        const CallRecord& replacing = s.agent.calls.rbegin()->second;
        // The new call only remembers which one it replaces. Both exist side by side until it is
        // answered, as the size of two shows.
        EXPECT_EQ(replacing.replaced_call, std::optional<CallHandle>(s.original));
    }
    {
        ReplacesCase s;
        s.agent.calls.at(s.original).state = CallState::Terminating;
        // A call already being hung up can no longer be taken over; it is declined with 603,
        // unlike the 481 for a dialog that is not found.
        EXPECT_EQ(s.replace(), 603);
    }
}

// The dialog identifiers are right both times, so the source address alone is what refuses the
// request. Each refusal adds one to the counter, and the original call is untouched.
TEST(IncomingReplaces, AnotherSourceIsRefusedAndCounted) {
    ReplacesCase s;
    s.agent.calls.at(s.original).state = CallState::Confirmed;
    EXPECT_EQ(s.replace("", "203.0.113.9:5060"), 403);
    EXPECT_EQ(s.agent.admission.refused_by_replaces, 1U);
    // The same address on another port is another source.
    EXPECT_EQ(s.replace("", "198.51.100.7:5070"), 403);
    EXPECT_EQ(s.agent.admission.refused_by_replaces, 2U);
    EXPECT_EQ(s.agent.calls.size(), 1U);
}

TEST(IncomingReplaces, TagsMustMatchTheDialogExactly) {
    ReplacesCase s;
    s.agent.calls.at(s.original).state = CallState::Confirmed;
    // Only the to-tag is wrong. Call-ID and from-tag still match, so a lookup that settled for a
    // partial match would let this through.
    s.replaces = "orig-1;to-tag=wrong;from-tag=f-orig-1";
    EXPECT_EQ(s.replace(), 481);
}

}  // namespace
}  // namespace brenvo::agent::test

namespace brenvo::agent::test {
namespace {

// Which account an incoming request is for.
struct Accounts : SoloAgent {
    // The flow transport defaults to 0, the same transport on which for_request lets its messages
    // arrive. A test passes another number to make an account count as being elsewhere.
    AccountId add(std::string_view aor, std::string_view contact, std::optional<TransportId> transport = 0) {
        const AccountId id = add_account(aor);
        agent.accounts.set_contact_uri(id, std::string(contact));
        agent.accounts.set_flow_transport(id, transport);
        return id;
    }
    // Asks account_for_request directly, without driving the agent. Transport and source are put
    // into agent.input first, because that is where the lookup finds how the message arrived; the
    // message itself does not say.
    std::optional<AccountId> for_request(std::string_view request_uri, std::string_view to, std::string_view from = "198.51.100.7:5060") {
        FarRequest r;
        r.method = "MESSAGE";
        r.request_uri = std::string(request_uri);
        r.to = std::string(to);
        const std::string wire = ua_crlf(r.text());
        agent.input.transport = 0;
        agent.input.source = ua_addr(from);
        return account_for_request(agent, ua_wire(wire));
    }
};

TEST(AccountForRequest, RegisteredContactOrAddressOfRecord) {
    Accounts s;
    const AccountId alice = s.add("sip:alice@example.com", "sip:alice-7f@192.0.2.1:5060");
    const AccountId bob = s.add("sip:bob@example.com", "sip:bob-3a@192.0.2.1:5060");
    // The Request-URI is the registered contact though the To names someone else.
    EXPECT_EQ(s.for_request("sip:alice-7f@192.0.2.1:5060", "<sip:someone@example.org>"), alice);
    // The host is compared without regard to case, and an unknown Request-URI does not stop the
    // match by To.
    EXPECT_EQ(s.for_request("sip:x@example.org", "<sip:bob@EXAMPLE.com>"), bob);
    // Contact beats address of record.
    EXPECT_EQ(s.for_request("sip:bob-3a@192.0.2.1:5060", "<sip:alice@example.com>"), bob);
}

// A Request-URI may carry the right user with a host that differs from the registered contact. The
// user alone is weak evidence, so it counts only if the message came in over the account's own
// transport.
TEST(AccountForRequest, TheSameUserOnAnotherHostOnlyOnTheAccountsTransport) {
    Accounts s;
    const AccountId alice = s.add("sip:alice@example.com", "sip:alice-7f@192.0.2.1:5060", 0);
    EXPECT_EQ(s.for_request("sip:alice-7f@10.0.0.8:5070", "<sip:nobody@example.org>"), alice);
    EXPECT_FALSE(s.for_request("sip:ALICE-7F@10.0.0.8:5070", "<sip:nobody@example.org>"));  // users compare byte for byte
    s.agent.accounts.set_flow_transport(alice, 4);
    EXPECT_FALSE(s.for_request("sip:alice-7f@10.0.0.8:5070", "<sip:nobody@example.org>"));
}

// Both accounts share one address of record, so the To fits either. The three steps remove one
// deciding point at a time and show which comes next.
TEST(AccountForRequest, TiesGoToTheTransportThenTheServerThenTheLowerNumber) {
    Accounts s;
    const AccountId first = s.add("sip:desk@example.com", "sip:a@192.0.2.1", 3);
    const AccountId second = s.add("sip:desk@example.com", "sip:b@192.0.2.1", 0);
    EXPECT_EQ(s.for_request("sip:x@192.0.2.1", "<sip:desk@example.com>"), second);  // on the arrival transport
    // Now both accounts are on transport 3 while the message arrives on 0, so the transport no
    // longer favours either of them.
    s.agent.accounts.set_flow_transport(second, 3);
    EXPECT_EQ(s.for_request("sip:x@192.0.2.1", "<sip:desk@example.com>"), first);  // the lower number
    // This is the default source address of for_request, port included. It lifts the second
    // account over the lower number of the first.
    s.agent.accounts.at(second).server_address = ua_addr("198.51.100.7:5060");
    EXPECT_EQ(s.for_request("sip:x@192.0.2.1", "<sip:desk@example.com>"), second);  // its server sent it
}

// A response has no Request-URI, so there is no contact to compare. The From names a stranger, and
// the To has to be enough.
TEST(AccountForRequest, AResponseIsMatchedByItsToAlone) {
    Accounts s;
    const AccountId alice = s.add("sip:alice@example.com", "sip:alice@192.0.2.1");
    const auto response = ua_message(
        "SIP/2.0 200 OK\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKr\nFrom: <sip:x@example.org>;tag=1\n"
        "To: <sip:alice@example.com>;tag=2\nCall-ID: r1\nCSeq: 1 MESSAGE\nContent-Length: 0\n\n");
    EXPECT_EQ(account_for_request(s.agent, response), alice);
}

}  // namespace
}  // namespace brenvo::agent::test
