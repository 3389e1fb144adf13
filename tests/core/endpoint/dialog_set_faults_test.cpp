// Responses to an INVITE this end placed, through the whole receive path:
// what a far end that bends the rules can make of the INVITE's dialog set,
// the target of a dialog its 2xx moves, answers that cannot form a dialog, and
// the remote sequence after an in-dialog request whose Contact cannot be read.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixture.h"

#include "core/message/header_grammar.h"
#include "core/message/typed.h"

namespace brenvo::endpoint {
namespace {

using namespace test;
using message::HeaderName;

const SocketAddress kLocal = *SocketAddress::parse("192.0.2.1:5060");
const SocketAddress kPeer = *SocketAddress::parse("192.0.2.2:5060");
constexpr std::string_view kContactA = "<sip:bob@192.0.2.2>";       // where the INVITE went: no lookup
constexpr std::string_view kContactB = "<sip:bob@198.51.100.9>";    // elsewhere: needs a lookup

// How the far end shapes one answer; empty texts copy the INVITE's.
struct Answer {
    std::uint16_t status = 180;
    std::string to_tag = "b1";
    std::optional<std::string> contact = std::string(kContactA);
    std::string call_id;
    std::string from_tag;
};

// A short name of an event, so a test can compare the whole sequence.
std::string name_of(const EndpointEvent& e) {
    if (const auto* p = std::get_if<event::Provisional>(&e)) return p->dialog ? "Provisional" : "Provisional/none";
    if (std::holds_alternative<event::Established>(e)) return "Established";
    if (const auto* f = std::get_if<event::Failed>(&e)) {
        return "Failed/" + (f->status ? std::to_string(*f->status) : std::string("-"));
    }
    if (const auto* r = std::get_if<event::ResolveNeeded>(&e)) return "ResolveNeeded/" + r->host;
    if (std::holds_alternative<event::DialogTerminated>(e)) return "DialogTerminated";
    if (std::holds_alternative<event::IncomingInDialog>(e)) return "IncomingInDialog";
    return "other/" + std::to_string(e.index());
}

std::vector<std::string> names(const std::vector<EndpointEvent>& seen) {
    std::vector<std::string> out;
    for (const auto& e : seen) out.push_back(name_of(e));
    return out;
}

bool recorded(const Endpoint& ep, std::string_view call_id, diag::DecisionKind kind) {
    const auto* record = diag::find_record(ep.recorder(), as_bytes(call_id));
    if (!record) return false;
    for (const auto& entry : record->entries) {
        if (entry.kind == kind) return true;
    }
    return false;
}

struct OutgoingCall {
    Endpoint ep;
    SlotHandle invite;
    RawMessage request;
    std::string call_id;
    std::string local_tag;

    explicit OutgoingCall(EndpointConfig config = {})
        : ep(make_endpoint(config)), invite(place(ep)), request(ep.invite_client(invite)->request) {
        call_id = std::string(message::header_value(request, HeaderName::Tag::CallId).value_or(""));
        const std::string from(message::header_value(request, HeaderName::Tag::From).value_or(""));
        local_tag = from.substr(from.find(";tag=") + 5);
        drain(ep);
    }

    static SlotHandle place(Endpoint& ep) {
        EXPECT_TRUE(ep.receive(input::Bound{kLocal, std::nullopt, 0, Protocol::Udp}, at_ms(0)));
        auto spec = builder::request_new(*message::parse_method("INVITE"), *uri::parse_owned("sip:bob@192.0.2.2"), 0,
                                         kPeer);
        spec = builder::request_with_to(std::move(spec), "<sip:bob@192.0.2.2>");
        spec = builder::request_with_from(std::move(spec), "<sip:alice@192.0.2.1>");
        spec = builder::request_with_contact(std::move(spec), "<sip:alice@192.0.2.1>");
        auto sent = ep.send_invite(spec, at_ms(0));
        if (!sent) throw std::runtime_error("INVITE not sent");
        return *sent;
    }

    std::string text_of(const Answer& a) const {
        std::string out = response_text(request, a.status);
        auto replace = [&](const std::string& from, const std::string& to) {
            out.replace(out.find(from), from.size(), to);
        };
        replace(";tag=b1", a.to_tag.empty() ? "" : ";tag=" + a.to_tag);
        if (!a.call_id.empty()) replace("Call-ID: " + call_id, "Call-ID: " + a.call_id);
        if (!a.from_tag.empty()) replace(";tag=" + local_tag, ";tag=" + a.from_tag);  // From comes before To
        if (a.contact) out.insert(out.find("Content-Length"), "Contact: " + *a.contact + "\n");
        return out;
    }

    std::vector<EndpointEvent> deliver_text(const std::string& text, std::uint64_t ms) {
        const RawMessage m = sip(text);
        EXPECT_TRUE(ep.receive(input::Datagram{kPeer, kLocal, m.bytes(), 0}, at_ms(ms)));
        return events(ep);
    }
    std::vector<EndpointEvent> deliver(const Answer& a, std::uint64_t ms) { return deliver_text(text_of(a), ms); }

    const dialog::InviteDialogSet* set() {
        const auto handle = ep.dialog_set_of(invite);
        return handle ? ep.dialog_set(*handle) : nullptr;
    }
};

template <class E>
const E* last_of(const std::vector<EndpointEvent>& seen) {
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
        if (const auto* e = std::get_if<E>(&*it)) return e;
    }
    return nullptr;
}

// The transaction matched by Via branch alone; a far end that rewrites the
// Call-ID or From tag must not be able to grow the set with every response,
// and its 2xx must confirm the one dialog the first answer made.
TEST(DialogSetFaults, ForeignCallIdOrFromTagKeepsOneDialogPerTag) {
    struct Case {
        const char* name;
        std::string call_id;
        std::string from_tag;
    };
    const std::vector<Case> cases = {
        {"foreign Call-ID", "forged@203.0.113.5", ""},
        {"foreign From tag", "", "forged"},
        {"both foreign", "forged@203.0.113.5", "forged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutgoingCall call;
        Answer ringing;
        ringing.call_id = c.call_id;
        ringing.from_tag = c.from_tag;
        std::optional<DialogId> first;
        for (int i = 0; i < 100; ++i) {
            const auto seen = call.deliver(ringing, 10 + static_cast<std::uint64_t>(i));
            ASSERT_EQ(names(seen), (std::vector<std::string>{"Provisional"})) << "response " << i;
            const auto d = std::get<event::Provisional>(seen[0]).dialog;
            if (!first) first = d;
            EXPECT_EQ(d, first) << "response " << i;
        }
        ASSERT_NE(call.set(), nullptr);
        EXPECT_EQ(call.set()->states.size(), 1u);
        EXPECT_EQ(call.ep.live_dialogs(), 1u);

        Answer ok = ringing;
        ok.status = 200;
        const auto seen = call.deliver(ok, 200);
        ASSERT_EQ(names(seen), (std::vector<std::string>{"Established"}));
        EXPECT_EQ(std::get<event::Established>(seen[0]).dialog, *first);
        const auto identity = call.ep.dialog_identity(*first);
        ASSERT_TRUE(identity);
        EXPECT_EQ(identity->state, dialog::State::Confirmed);
        // The dialog keeps the identity this end gave the INVITE.
        EXPECT_EQ(*identity->key.call_id, call.call_id);
        EXPECT_EQ(call.set()->states.size(), 1u);
    }
}

// A 2xx that moves the far end's Contact after an early dialog formed must
// have the new target looked up before the ACK goes out, and the ACK must go
// where the lookup said.
TEST(DialogSetFaults, ConfirmingAnswerThatMovesTheTargetIsResolvedFirst) {
    struct Case {
        const char* name;
        std::optional<std::string> contact_of_200;
        std::vector<std::string> events;
        std::string ack_uri;
        std::string ack_to;
    };
    const std::vector<Case> cases = {
        {"moved", std::string(kContactB), {"ResolveNeeded/198.51.100.9", "Established"}, "sip:bob@198.51.100.9",
         "198.51.100.9:5060"},
        {"same Contact", std::string(kContactA), {"Established"}, "sip:bob@192.0.2.2", "192.0.2.2:5060"},
        {"no Contact keeps the early target", std::nullopt, {"Established"}, "sip:bob@192.0.2.2", "192.0.2.2:5060"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutgoingCall call;
        ASSERT_EQ(names(call.deliver(Answer{}, 10)), (std::vector<std::string>{"Provisional"}));
        Answer ok;
        ok.status = 200;
        ok.contact = c.contact_of_200;
        const auto seen = call.deliver(ok, 20);
        ASSERT_EQ(names(seen), c.events);
        const DialogId d = last_of<event::Established>(seen)->dialog;
        if (const auto* resolve = last_of<event::ResolveNeeded>(seen)) {
            EXPECT_EQ(resolve->dialog, d);
            call.ep.target_resolved(d, {addr("198.51.100.9:5060")}, std::nullopt);
        }
        ASSERT_TRUE(call.ep.send_ack(d, std::nullopt, at_ms(30)));
        const auto out = drain(call.ep);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].text().rfind("ACK " + c.ack_uri + " SIP/2.0\r\n", 0), 0u) << out[0].text();
        EXPECT_EQ(out[0].address, addr(c.ack_to));
    }
}

// Answers from which no dialog can be made still reach the application: a
// provisional one without a dialog, a 2xx as the failure of the call (once),
// and a 2xx of a second fork after the call was answered as a dropped fork.
TEST(DialogSetFaults, AnswersThatCannotFormADialogAreStillReported) {
    struct Step {
        Answer answer;
        std::vector<std::string> events;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::optional<diag::DecisionKind> decision;
        std::uint64_t live_dialogs;
        std::uint64_t in_setup;  // still counted as a call being set up
    };
    auto answer = [](std::uint16_t status, std::string tag, std::optional<std::string> contact) {
        Answer a;
        a.status = status;
        a.to_tag = std::move(tag);
        a.contact = std::move(contact);
        return a;
    };
    const std::vector<Case> cases = {
        {"180 without Contact", {{answer(180, "b1", std::nullopt), {"Provisional/none"}}}, std::nullopt, 0, 1},
        {"200 without Contact, then repeated and a late 486",
         {{answer(200, "b1", std::nullopt), {"Failed/200"}},
          {answer(200, "b1", std::nullopt), {}},
          {answer(486, "b2", std::nullopt), {}}},
         diag::DecisionKind::FailureRefused,
         0,
         0},
        {"200 with a wildcard Contact", {{answer(200, "b1", std::string("*")), {"Failed/200"}}},
         diag::DecisionKind::FailureRefused, 0, 0},
        {"early dialog, then a 200 of another fork without Contact",
         {{answer(180, "b1", std::string(kContactA)), {"Provisional"}},
          {answer(200, "b2", std::nullopt), {"Failed/200"}}},
         diag::DecisionKind::FailureRefused,
         1,
         0},
        {"answered call, then a second fork's 200 without Contact",
         {{answer(200, "b1", std::string(kContactA)), {"Established"}},
          {answer(200, "b2", std::nullopt), {}}},
         diag::DecisionKind::DialogForkDropped,
         1,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutgoingCall call;
        std::uint64_t ms = 10;
        for (const auto& step : c.steps) {
            const auto seen = call.deliver(step.answer, ms++);
            EXPECT_EQ(names(seen), step.events) << "status " << step.answer.status;
            if (const auto* failed = last_of<event::Failed>(seen)) {
                EXPECT_EQ(failed->reason, FailureReason::Refused);
                ASSERT_TRUE(failed->response);
            }
        }
        if (c.decision) {
            EXPECT_TRUE(recorded(call.ep, call.call_id, *c.decision));
        }
        EXPECT_EQ(call.ep.live_dialogs(), c.live_dialogs);
        EXPECT_EQ(call.ep.outgoing_invites_in_setup(), c.in_setup);
    }
}

// A target refresh whose Contact cannot be read still counts for the order of
// what follows: an older request replayed after it is refused with 500.
TEST(DialogSetFaults, UnreadableContactStillAdvancesTheRemoteSequence) {
    OutgoingCall call;
    Answer ok;
    ok.status = 200;
    const auto answered = call.deliver(ok, 10);
    ASSERT_EQ(names(answered), (std::vector<std::string>{"Established"}));
    const DialogId d = std::get<event::Established>(answered[0]).dialog;
    ASSERT_TRUE(call.ep.send_ack(d, std::nullopt, at_ms(20)));
    drain(call.ep);
    auto request = [&](std::string_view method, std::uint32_t cseq, std::string_view contact) {
        std::string out = std::string(method) + " sip:alice@192.0.2.1 SIP/2.0\nVia: SIP/2.0/UDP 192.0.2.2:5060;branch=z9hG4bKup" +
                          std::to_string(cseq) + std::string(method) +
                          "\nMax-Forwards: 70\nFrom: <sip:bob@192.0.2.2>;tag=b1\nTo: <sip:alice@192.0.2.1>;tag=" +
                          call.local_tag + "\nCall-ID: " + call.call_id + "\nCSeq: " + std::to_string(cseq) + " " +
                          std::string(method) + "\n";
        if (!contact.empty()) out += "Contact: " + std::string(contact) + "\n";
        return out + "Content-Length: 0\n\n";
    };
    struct Case {
        const char* name;
        std::string method;
        std::uint32_t cseq;
        std::string contact;
        bool refused;  // answered 500 by the endpoint, not handed on
    };
    const std::vector<Case> cases = {
        {"refresh with a wildcard Contact", "UPDATE", 5, "*", false},
        {"older request replayed", "INFO", 4, "", true},
        {"same number again", "INFO", 5, "", false},
        {"next number", "INFO", 6, "", false},
    };
    std::uint64_t ms = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto seen = call.deliver_text(request(c.method, c.cseq, c.contact), ms++);
        const auto out = drain(call.ep);
        bool got_500 = false;
        for (const auto& q : out) got_500 = got_500 || q.text().rfind("SIP/2.0 500 ", 0) == 0;
        EXPECT_EQ(got_500, c.refused);
        EXPECT_EQ(last_of<event::IncomingInDialog>(seen) == nullptr, c.refused);
    }
    const auto identity = call.ep.dialog_identity(d);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->remote_seq, 6u);
    EXPECT_EQ(identity->remote_target.text(), "sip:bob@192.0.2.2");
}

}  // namespace
}  // namespace brenvo::endpoint
