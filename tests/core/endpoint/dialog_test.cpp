// Dialog state: creation on both sides, refresh by responses and requests,
// the fork rule of an INVITE's dialog set, and the ends in the dialog table.
#include "core/endpoint/dialog.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace brenvo::dialog {
namespace {

using endpoint::test::sip;

// The one INVITE most tests here build on. Its parts are relied on by value: CSeq 10 seeds the
// sequence checks, the To has no tag, and the Record-Route order p1, p2 decides which route list
// each side must end with.
const std::string kInvite =
    "INVITE sips:bob@example.com SIP/2.0\n"
    "Via: SIP/2.0/TLS 192.0.2.1:5061;branch=z9hG4bKd1\n"
    "From: <sip:alice@example.org>;tag=ours\n"
    "To: <sips:bob@example.com>\n"
    "Call-ID: dlg-1\n"
    "CSeq: 10 INVITE\n"
    "Contact: <sip:alice@192.0.2.1:5061;transport=tls>\n"
    "Record-Route: <sip:p1.example.com;lr>, <sip:p2.example.com;lr>\n"
    "Content-Length: 0\n\n";

// Answers kInvite with the same Via, From and Call-ID. An empty to_tag leaves the To untagged. The
// extra text is pasted in front of Content-Length, so it must be whole header lines, each with its
// newline. Changing method and cseq turns the answer into one to a later request, such as a
// re-INVITE with 11 or an INFO with 13.
std::string answer(std::uint16_t status, std::string_view to_tag, std::string_view extra = "",
                   std::string_view method = "INVITE", std::uint32_t cseq = 10) {
    std::string out = "SIP/2.0 " + std::to_string(status) + " X\nVia: SIP/2.0/TLS 192.0.2.1:5061;branch=z9hG4bKd1\n"
                      "From: <sip:alice@example.org>;tag=ours\nTo: <sips:bob@example.com>";
    if (!to_tag.empty()) out += ";tag=" + std::string(to_tag);
    out += "\nCall-ID: dlg-1\nCSeq: " + std::to_string(cseq) + " " + std::string(method) + "\n" + std::string(extra) +
           "Content-Length: 0\n\n";
    return out;
}

// Copies the URIs into strings so a test can compare the whole list, order included; they come out
// without angle brackets.
std::vector<std::string> route_texts(const DialogState& s) {
    std::vector<std::string> out;
    for (const auto& u : *s.route_set) out.emplace_back(u.text());
    return out;
}

TEST(DialogKeys, TagsIgnoreCaseCallIdsDoNot) {
    const auto a = make_key("c1", "AbC", std::string_view("X"));
    EXPECT_TRUE(keys_equal(a, make_key("c1", "abc", std::string_view("x"))));
    EXPECT_FALSE(keys_equal(a, make_key("C1", "abc", std::string_view("x"))));
    // A key that has no remote tag yet differs from one that has, even when Call-ID and local tag
    // agree.
    EXPECT_FALSE(keys_equal(a, make_key("c1", "abc", std::nullopt)));
    // Neither key being less than the other makes them equivalent to an ordered container, so the
    // ordering must ignore tag case exactly as keys_equal does.
    DialogKeyLess less;
    EXPECT_FALSE(less(a, make_key("c1", "abc", std::string_view("x"))));
    EXPECT_FALSE(less(make_key("c1", "abc", std::string_view("x")), a));
}

TEST(DialogCreation, FromResponseReversesRoutesAndNeedsContact) {
    const auto invite = sip(kInvite);
    // The two Record-Route rows read p2, p1 from the top; the calling side walks them backwards,
    // so the route set becomes p1, p2.
    auto early = from_response(invite, sip(answer(180, "t1", "Contact: <sips:bob@198.51.100.7>\n"
                                                             "Record-Route: <sip:p2.example.com;lr>\n"
                                                             "Record-Route: <sip:p1.example.com;lr>\n")),
                               true);
    ASSERT_TRUE(early.has_value()) << to_string(early.error());
    EXPECT_EQ(early->state, State::Early);
    EXPECT_EQ(route_texts(*early), (std::vector<std::string>{"sip:p1.example.com;lr", "sip:p2.example.com;lr"}));
    EXPECT_EQ(early->remote_target.text(), "sips:bob@198.51.100.7");
    EXPECT_EQ(early->local_seq, 10u);
    // Stays empty on the calling side, because the far end has sent no request of its own whose
    // CSeq could be kept.
    EXPECT_FALSE(early->remote_seq);
    EXPECT_TRUE(early->secure);
    EXPECT_EQ(*early->key.local_tag, "ours");
    EXPECT_EQ(**early->key.remote_tag, "t1");
    // Same INVITE with the last argument false: its sips URI alone does not make the dialog
    // secure. A 200 also needs no earlier 180 and starts out as Confirmed.
    auto over_tcp = from_response(invite, sip(answer(200, "t1", "Contact: <sips:bob@198.51.100.7>\n")), false);
    ASSERT_TRUE(over_tcp.has_value());
    EXPECT_FALSE(over_tcp->secure);
    EXPECT_EQ(over_tcp->state, State::Confirmed);
    auto no_contact = from_response(invite, sip(answer(180, "t1")), true);
    ASSERT_FALSE(no_contact.has_value());
    EXPECT_EQ(no_contact.error().kind, DialogError::Kind::NoRemoteTarget);
    // Two different refusals: a 100 is a response but creates no dialog, while an INVITE passed in
    // the response's place is of the wrong kind altogether.
    EXPECT_EQ(from_response(invite, sip(answer(100, "")), true).error().kind, DialogError::Kind::NotDialogCreating);
    EXPECT_EQ(from_response(invite, invite, true).error().kind, DialogError::Kind::WrongKind);
}

TEST(DialogCreation, FromRequestKeepsRouteOrderAndMayLackRemoteTag) {
    // The answering side sees the INVITE mirrored: routes stay in the order received, the CSeq 10
    // becomes the remote sequence, the Contact the remote target and the To the local URI.
    auto s = from_request(sip(kInvite), 180, "mine", true);
    ASSERT_TRUE(s.has_value()) << to_string(s.error());
    EXPECT_EQ(route_texts(*s), (std::vector<std::string>{"sip:p1.example.com;lr", "sip:p2.example.com;lr"}));
    EXPECT_EQ(s->remote_seq, 10u);
    EXPECT_EQ(s->remote_target.text(), "sip:alice@192.0.2.1:5061;transport=tls");
    EXPECT_EQ(s->local_uri.text(), "sips:bob@example.com");
    std::string untagged = kInvite;
    // Cuts the nine characters of the From tag. A peer that sends none still gets a dialog, with
    // an empty remote tag in its key.
    untagged.replace(untagged.find(";tag=ours"), 9, "");
    auto t = from_request(sip(untagged), 200, "mine", false);
    ASSERT_TRUE(t.has_value());
    EXPECT_FALSE(t->key.remote_tag);
    // 300 is a final answer but not a 2xx, so it creates no dialog.
    EXPECT_EQ(from_request(sip(kInvite), 300, "mine", true).error().kind, DialogError::Kind::NotDialogCreating);
}

TEST(DialogRefresh, ResponsesConfirmTerminateAndRetarget) {
    const auto invite = sip(kInvite);
    auto s = *from_response(invite, sip(answer(183, "t1", "Contact: <sip:bob@198.51.100.7>\n")), false);
    // A further 180 without Contact is accepted: only creating the dialog needs one, and the state
    // stays Early.
    EXPECT_EQ(*update_from_response(s, sip(answer(180, "t1"))), State::Early);
    // The confirming 200 replaces both the target and the route set, again reversed: a, b in the
    // response gives b, a.
    EXPECT_EQ(*update_from_response(
                  s, sip(answer(200, "t1", "Contact: <sip:bob@198.51.100.8>\nRecord-Route: <sip:a;lr>, <sip:b;lr>\n"))),
              State::Confirmed);
    EXPECT_EQ(s.remote_target.text(), "sip:bob@198.51.100.8");
    EXPECT_EQ(route_texts(s), (std::vector<std::string>{"sip:b;lr", "sip:a;lr"}));
    // A re-INVITE 2xx without Contact keeps the target; a 486 to it leaves a confirmed dialog alone.
    EXPECT_EQ(*update_from_response(s, sip(answer(200, "t1", "", "INVITE", 11))), State::Confirmed);
    EXPECT_EQ(s.remote_target.text(), "sip:bob@198.51.100.8");
    EXPECT_EQ(*update_from_response(s, sip(answer(486, "t1", "", "INVITE", 12))), State::Confirmed);
    // A 481 ends even a confirmed dialog, and it need not answer an INVITE; here it answers an
    // INFO. The 486 above did not.
    EXPECT_EQ(*update_from_response(s, sip(answer(481, "t1", "", "INFO", 13))), State::Terminated);
    // Terminated is final: a 200 that arrives later does not bring the dialog back.
    EXPECT_EQ(*update_from_response(s, sip(answer(200, "t1", "", "INVITE", 14))), State::Terminated);
}

TEST(DialogRefresh, RequestOrderAndTargetRefresh) {
    auto s = *from_request(sip(kInvite), 200, "mine", false);
    // Builds a request from the far end inside the dialog, so From carries the peer's tag and To
    // the local one. The extra text must end its own header lines.
    auto req = [](std::string_view method, std::uint32_t cseq, std::string_view extra = "") {
        return sip(std::string(method) + " sip:mine@192.0.2.9 SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bKr" +
                   std::to_string(cseq) + "\nFrom: <sip:alice@example.org>;tag=ours\nTo: <sips:bob@example.com>;tag=mine\n"
                   "Call-ID: dlg-1\nCSeq: " + std::to_string(cseq) + " " + std::string(method) + "\n" +
                   std::string(extra) + "\n");
    };
    EXPECT_EQ(*check_request(s, req("INFO", 9)), Order::OutOfOrder);  // the INVITE had 10
    // Gaps are allowed: from 10 the sequence jumps to 12. After that 11 is too old, while 12 again
    // passes, since just a lower number is out of order.
    EXPECT_EQ(*check_request(s, req("INFO", 12)), Order::InOrder);
    EXPECT_EQ(*check_request(s, req("INFO", 11)), Order::OutOfOrder);
    EXPECT_EQ(*check_request(s, req("INFO", 12)), Order::InOrder);
    EXPECT_EQ(s.remote_seq, 12u);
    // An UPDATE refreshes the target as well as the sequence, so later requests go to the new
    // Contact.
    EXPECT_EQ(*check_request(s, req("UPDATE", 13, "Contact: <sip:alice@203.0.113.4>\n")), Order::InOrder);
    EXPECT_EQ(s.remote_target.text(), "sip:alice@203.0.113.4");
    // An ACK carries the number of the INVITE it acknowledges, so it is exempt from the order
    // check: 1 passes after 13 and must not pull the stored number back.
    EXPECT_EQ(*check_request(s, req("ACK", 1)), Order::InOrder);
    EXPECT_EQ(s.remote_seq, 13u);
    // The in-order BYE itself ends the dialog, as part of the check.
    EXPECT_EQ(*check_request(s, req("BYE", 14)), Order::InOrder);
    EXPECT_EQ(s.state, State::Terminated);
}

TEST(DialogSets, ForksAndFailure) {
    InviteDialogSet set(sip(kInvite), false);
    const std::string contact = "Contact: <sip:bob@198.51.100.7>\n";
    // The last argument says whether a new fork may be added; a different To tag then makes a
    // second state in the set.
    auto a = set_response(set, sip(answer(180, "a", contact)), true);
    auto b = set_response(set, sip(answer(183, "b", contact)), true);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(std::holds_alternative<NewDialog>(*a));
    EXPECT_TRUE(std::holds_alternative<NewDialog>(*b));
    EXPECT_EQ(set.states.size(), 2u);
    // Tag A is fork a in another case. A known fork is refreshed even when new ones are not
    // allowed.
    EXPECT_TRUE(std::holds_alternative<ExistingDialog>(*set_response(set, sip(answer(180, "A", contact)), false)));
    // An unknown tag with new forks disallowed yields nothing, and so does a response without a
    // tag even when they are allowed, as it names no fork.
    EXPECT_TRUE(std::holds_alternative<Nothing>(*set_response(set, sip(answer(180, "c", contact)), false)));
    EXPECT_TRUE(std::holds_alternative<Nothing>(*set_response(set, sip(answer(180, "", contact)), true)));
    EXPECT_TRUE(std::holds_alternative<ExistingDialog>(
        *set_response(set, sip(answer(200, "a", contact + "Record-Route: <sip:x;lr>, <sip:y;lr>\n")), true)));
    EXPECT_EQ(set.states[0].state, State::Confirmed);
    EXPECT_EQ(route_texts(set.states[0]), (std::vector<std::string>{"sip:y;lr", "sip:x;lr"}));
    // The failure ends the early fork b but leaves fork a, already confirmed by its 200,
    // untouched.
    EXPECT_TRUE(std::holds_alternative<SetFailed>(*set_response(set, sip(answer(486, "b")), true)));
    EXPECT_EQ(set.states[0].state, State::Confirmed);
    EXPECT_EQ(set.states[1].state, State::Terminated);
    // The failure is reported once; a repeated 486 yields nothing.
    EXPECT_TRUE(std::holds_alternative<Nothing>(*set_response(set, sip(answer(486, "b")), true)));
    // Once closed, the set ignores even a 200 for a fork it knows.
    set.closed = true;
    EXPECT_TRUE(std::holds_alternative<Nothing>(*set_response(set, sip(answer(200, "a", contact)), true)));
}

// The set belongs to one INVITE: its forks are told apart by To tag only, so
// a response that rewrites the Call-ID or From tag refreshes the fork its tag
// names instead of adding a state per response.
TEST(DialogSets, ForksAreNamedByTheInviteAndTheToTag) {
    // A text to find in the answer and what replaces it. It must occur there, or replace throws;
    // with the trailing newline, the tag text matches the From line.
    struct Case {
        const char* name;
        std::string from, to;
    };
    const std::vector<Case> cases = {
        {"Call-ID", "Call-ID: dlg-1\n", "Call-ID: forged\n"},
        {"From tag", ";tag=ours\n", ";tag=forged\n"},
    };
    const std::string contact = "Contact: <sip:bob@198.51.100.7>\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bent = [&](std::uint16_t status, std::string_view tag) {
            std::string text = answer(status, tag, contact);
            text.replace(text.find(c.from), c.from.size(), c.to);
            return sip(text);
        };
        InviteDialogSet set(sip(kInvite), false);
        auto first = set_response(set, bent(180, "a"), true);
        ASSERT_TRUE(first && std::holds_alternative<NewDialog>(*first));
        // The key is taken from the INVITE, not from the bent response, which is why the forged
        // value cannot start another dialog.
        EXPECT_EQ(*std::get<NewDialog>(*first).key.call_id, "dlg-1");
        EXPECT_EQ(*std::get<NewDialog>(*first).key.local_tag, "ours");
        for (int i = 0; i < 5; ++i) {
            auto again = set_response(set, bent(180, "a"), true);
            ASSERT_TRUE(again && std::holds_alternative<ExistingDialog>(*again));
            EXPECT_TRUE(keys_equal(std::get<ExistingDialog>(*again).key, std::get<NewDialog>(*first).key));
        }
        EXPECT_EQ(set.states.size(), 1u);
        // The tag in capitals still finds fork a, so the bent 200 confirms it instead of adding a
        // second one.
        auto confirmed = set_response(set, bent(200, "A"), true);
        ASSERT_TRUE(confirmed && std::holds_alternative<ExistingDialog>(*confirmed));
        EXPECT_EQ(set.states[0].state, State::Confirmed);
        // An unaltered response with a new To tag still forks, so matching by tag has not merged
        // everything into one dialog.
        auto other = set_response(set, sip(answer(183, "b", contact)), true);
        ASSERT_TRUE(other && std::holds_alternative<NewDialog>(*other));
        EXPECT_EQ(set.states.size(), 2u);
    }
}

// An unreadable Contact on a target refresh is an error, but the request was
// received: its CSeq counts, so an older one after it is out of order.
TEST(DialogRefresh, UnreadableContactOfARefreshStillCountsItsSequence) {
    auto req = [](std::string_view method, std::uint32_t cseq, std::string_view extra = "") {
        return sip(std::string(method) + " sip:mine@192.0.2.9 SIP/2.0\nVia: SIP/2.0/UDP h;branch=z9hG4bKq" +
                   std::to_string(cseq) + "\nFrom: <sip:alice@example.org>;tag=ours\nTo: <sips:bob@example.com>;tag=mine\n"
                   "Call-ID: dlg-1\nCSeq: " + std::to_string(cseq) + " " + std::string(method) + "\n" +
                   std::string(extra) + "\n");
    };
    // Each of these methods refreshes the target, so each one has its Contact read.
    for (std::string_view method : {"UPDATE", "INVITE", "NOTIFY", "SUBSCRIBE"}) {
        SCOPED_TRACE(method);
        auto s = *from_request(sip(kInvite), 200, "mine", false);
        // Kept as a separate string, so that the comparison after the call is against the old
        // target.
        const std::string target(s.remote_target.text());
        auto bad = check_request(s, req(method, 20, "Contact: *\n"));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind, DialogError::Kind::Field);
        // The call returned an error, yet 20 is stored. The target is unchanged, and of the two
        // requests that follow, 15 is too old while 20 still passes.
        EXPECT_EQ(s.remote_seq, 20u);
        EXPECT_EQ(s.remote_target.text(), target);
        EXPECT_EQ(*check_request(s, req("INFO", 15)), Order::OutOfOrder);
        EXPECT_EQ(*check_request(s, req("INFO", 20)), Order::InOrder);
    }
}

TEST(DialogErrors, Texts) {
    EXPECT_EQ(to_string(DialogError::of(DialogError::Kind::SequenceExhausted)), "local sequence number exhausted");
    EXPECT_EQ(to_string(DialogError::of(DialogError::Kind::NoSuchDialog)), "no dialog of that name here");
    // Just the prefix is compared; the rest of the text comes from the field error.
    EXPECT_EQ(to_string(DialogError::of_field(message::FieldError::missing())).rfind("dialog field: ", 0), 0u);
}

}  // namespace
}  // namespace brenvo::dialog

namespace brenvo::endpoint {
namespace {

using namespace test;

// Drives the table by hand, without the receive path: start the transaction, attach a dialog set
// to it, feed the set two ringing forks, then let time run out.
TEST(DialogTable, ForkedInviteTimingOutAbandonsEarlyDialogsFirst) {
    Endpoint ep = make_endpoint();
    // The clock is set before the transaction starts, so its timeout counts from 0.
    ep.set_now(at_ms(0));
    const auto invite = sip(invite_text());
    auto started = ep.start_invite_client(invite, tcp_to("192.0.2.2:5060"));
    ASSERT_TRUE(started);
    const SlotHandle set = ep.new_invite_dialog_set(started->id.slot, invite, false);
    EXPECT_EQ(ep.call_count(), 1u);
    auto* s = ep.dialog_set(set);
    const std::string contact = "Contact: <sip:bob@192.0.2.2>\n";
    auto provisional = [&](std::string_view tag) {
        std::string text = response_text(invite, 180);
        // Swaps the helper's To tag for the fork's own; seven is the length of the text replaced.
        text.replace(text.find(";tag=b1"), 7, ";tag=" + std::string(tag));
        text.insert(text.find("Content-Length"), contact);
        return sip(text);
    };
    for (std::string_view tag : {"f1", "f2"}) {
        auto outcome = dialog::set_response(*s, provisional(tag), true);
        ASSERT_TRUE(outcome && std::holds_alternative<dialog::NewDialog>(*outcome));
        // set_response changes the set alone, so each new fork must also be entered in the
        // endpoint's table under the key it returned.
        ep.insert_set_dialog(set, std::get<dialog::NewDialog>(*outcome).key, tcp_to("192.0.2.2:5060"));
    }
    EXPECT_EQ(ep.live_dialogs(), 2u);
    // With SIP's usual T1 of 500 ms, an INVITE client gives up after 64 times T1, which is 32000
    // ms.
    ep.handle_timeout(at_ms(32000));
    auto seen = events(ep);
    std::vector<std::size_t> kinds;
    for (const auto& e : seen) kinds.push_back(e.index());
    // Positions in the event variant. The two DialogTerminated events, one for each fork, must
    // come before the events that follow for the INVITE.
    EXPECT_EQ(kinds, (std::vector<std::size_t>{20, 20, 24, 3}));
    EXPECT_EQ(std::get<event::DialogTerminated>(seen[0]).reason, DialogEndReason::Abandoned);
    EXPECT_EQ(ep.live_dialogs(), 0u);
    EXPECT_EQ(ep.outgoing_invites_in_setup(), 0u);
    EXPECT_FALSE(ep.dialog_set(set));
}

TEST(DialogTable, ConfirmedForkOutlivesItsInviteAndFreesTheSetWhenItEnds) {
    Endpoint ep = make_endpoint();
    ep.set_now(at_ms(0));
    const auto invite = sip(invite_text());
    auto started = ep.start_invite_client(invite, tcp_to("192.0.2.2:5060"));
    const SlotHandle set = ep.new_invite_dialog_set(started->id.slot, invite, false);
    auto* s = ep.dialog_set(set);
    std::string ok = response_text(invite, 200);
    ok.insert(ok.find("Content-Length"), "Contact: <sip:bob@192.0.2.2>\n");
    auto outcome = dialog::set_response(*s, sip(ok), true);
    ASSERT_TRUE(outcome);
    const DialogId d = ep.insert_set_dialog(set, std::get<dialog::NewDialog>(*outcome).key, tcp_to("192.0.2.2:5060"));
    // Cleared by hand, because the test feeds the set directly. The transaction then ends, and
    // both the confirmed dialog and its set must outlive it.
    s->pending = false;
    ep.terminate_transaction(started->id, TransactionEndReason::Completed);
    EXPECT_TRUE(ep.dialog_state(d));
    EXPECT_TRUE(ep.dialog_set(set));
    auto identity = ep.dialog_identity(d);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->state, dialog::State::Confirmed);
    EXPECT_EQ(identity->remote_target.text(), "sip:bob@192.0.2.2");
    // Empties the queue, so that the next read holds just what dropping the dialog produces.
    events(ep);
    ep.drop_dialog(d);
    auto seen = events(ep);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(std::get<event::DialogTerminated>(seen[0]).reason, DialogEndReason::Closed);
    // The set had this one dialog left, so it is released along with it.
    EXPECT_FALSE(ep.dialog_set(set));
    ep.end_dialog(d, DialogEndReason::Gone);  // stale: nothing
    EXPECT_FALSE(ep.pop_event());
    // The diagnostic record outlives the dialog and is found by Call-ID; the destruction is its
    // last entry.
    const auto* record = diag::find_record(ep.recorder(), as_bytes("call-1@192.0.2.1"));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->entries.back().kind, diag::DecisionKind::DialogDestroyed);
}

TEST(DialogTable, RefusedIncomingInviteRemovesItsEarlyDialog) {
    Endpoint ep = make_endpoint();
    ep.set_now(at_ms(0));
    const auto invite = sip(invite_text());
    auto started = ep.start_invite_server(invite, tcp_to("192.0.2.1:5060"));
    ASSERT_TRUE(started);
    ep.offer_invite(started->id.slot);
    // The dialog state is built with the tag the endpoint holds for this transaction, and the
    // lookup below must lead from the transaction to the dialog.
    const std::string tag = ep.local_tag(started->id);
    auto state = dialog::from_request(invite, 180, tag, false);
    ASSERT_TRUE(state);
    const DialogId d = ep.insert_dialog(std::move(*state), tcp_to("192.0.2.1:5060"));
    EXPECT_EQ(ep.dialog_of_server_transaction(started->id.slot), d);
    EXPECT_EQ(ep.call_count(), 2u);
    // No 2xx was sent, so ending the transaction also ends the early dialog, reported as Refused
    // although the transaction itself ended as Completed. The dialog's event comes first.
    ep.terminate_transaction(started->id, TransactionEndReason::Completed);
    auto seen = events(ep);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(std::get<event::DialogTerminated>(seen[0]).reason, DialogEndReason::Refused);
    EXPECT_EQ(std::get<event::TransactionTerminated>(seen[1]).transaction, started->id);
    EXPECT_EQ(ep.call_count(), 0u);
}

TEST(DialogTable, DestinationOfPrefersTheDialogTarget) {
    Endpoint ep = make_endpoint();
    ep.set_now(at_ms(0));
    // Transaction and dialog get different addresses, .7 and .8, so each result shows which of
    // them was used.
    auto started = ep.start_non_invite_client(sip(request_text("INFO")), udp_to("192.0.2.7:5060"));
    ASSERT_TRUE(started);
    auto state = dialog::from_request(sip(invite_text()), 200, "loc", false);
    const DialogId d = ep.insert_dialog(std::move(*state), udp_to("192.0.2.8:5060"));
    EXPECT_EQ(ep.destination_of(d, started->id)->address, addr("192.0.2.8:5060"));
    EXPECT_EQ(ep.destination_of(std::nullopt, started->id)->address, addr("192.0.2.7:5060"));
    // A handle that names no dialog falls back to the transaction's destination, just as passing
    // no dialog does.
    EXPECT_EQ(ep.destination_of(DialogId{{9, 9}}, started->id)->address, addr("192.0.2.7:5060"));
    TransactionId stale = started->id;
    // Same slot but another generation: the handle no longer names the transaction, and with no
    // dialog given there is no destination.
    stale.slot.generation++;
    EXPECT_FALSE(ep.destination_of(std::nullopt, stale));
}

TEST(DialogTable, ReinviteTimeoutEndsTheDialogAsGone) {
    Endpoint ep = make_endpoint();
    ep.set_now(at_ms(0));
    auto state = dialog::from_request(sip(invite_text()), 200, "loc", false);
    ASSERT_TRUE(state);
    const DialogId d = ep.insert_dialog(std::move(*state), udp_to("192.0.2.1:5060"));
    // Reports the failure directly for a confirmed dialog. A timeout yields two events in order:
    // the failed re-INVITE, then the dialog's end as Gone.
    ep.invite_failed({0, 0}, d, FailureReason::Timeout, std::nullopt);
    auto seen = events(ep);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(std::get<event::ReinviteFailed>(seen[0]).reason, FailureReason::Timeout);
    EXPECT_EQ(std::get<event::DialogTerminated>(seen[1]).reason, DialogEndReason::Gone);
}

}  // namespace
}  // namespace brenvo::endpoint

namespace brenvo::dialog {
namespace {

// Returns a confirmed answering-side dialog whose route set is the given list in the order
// written. An empty text removes the whole Record-Route line with its newline; otherwise the value
// after the 14 characters of the header name, colon and space is replaced.
DialogState confirmed_with_routes(std::string_view record_route) {
    std::string invite = kInvite;
    if (record_route.empty()) {
        invite.erase(invite.find("Record-Route"), invite.find('\n', invite.find("Record-Route")) - invite.find("Record-Route") + 1);
    } else {
        invite.replace(invite.find("Record-Route: ") + 14, invite.find('\n', invite.find("Record-Route")) - invite.find("Record-Route") - 14,
                       record_route);
    }
    return *from_request(sip(invite), 200, "mine", false);
}

TEST(DialogTemplates, LooseAndStrictRoutingAndTheSequence) {
    auto plain = confirmed_with_routes("");
    auto t = request_template(plain, "INFO");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->request_uri, "sip:alice@192.0.2.1:5061;transport=tls");
    EXPECT_TRUE(t->route_set.empty());
    // This side has sent nothing yet, so numbering starts at 1. Each template uses up a number,
    // and the next one gets 2.
    EXPECT_EQ(t->cseq, 1u);
    // This side was called, so the INVITE's To, with the local tag, becomes the From, and the
    // caller becomes the To.
    EXPECT_EQ(t->from, "<sips:bob@example.com>;tag=mine");
    EXPECT_EQ(t->to, "<sip:alice@example.org>;tag=ours");
    EXPECT_EQ(request_template(plain, "INFO")->cseq, 2u);

    // The first route alone decides: it has lr, in capitals, so routing is loose even though the
    // second lacks it. The target stays the request URI and the routes are kept as they are.
    auto loose = confirmed_with_routes("<sip:p1.example.com;LR>, <sip:p2.example.com>");
    auto lt = request_template(loose, "BYE");
    EXPECT_EQ(lt->request_uri, "sip:alice@192.0.2.1:5061;transport=tls");
    EXPECT_EQ(lt->route_set, (std::vector<std::string>{"<sip:p1.example.com;LR>", "<sip:p2.example.com>"}));

    // The first route has no lr, so strict routing applies: p1 moves into the request URI, p2
    // remains, and the real target goes to the end of the route set so that it is not lost.
    auto strict = confirmed_with_routes("<sip:p1.example.com>, <sip:p2.example.com;lr>");
    auto st = request_template(strict, "BYE");
    EXPECT_EQ(st->request_uri, "sip:p1.example.com");
    EXPECT_EQ(st->route_set, (std::vector<std::string>{"<sip:p2.example.com;lr>",
                                                       "<sip:alice@192.0.2.1:5061;transport=tls>"}));
    EXPECT_EQ(request_template(strict, "CANCEL").error().kind, DialogError::Kind::NotItsOwnRequest);
}

TEST(DialogTemplates, AckCarriesTheInviteCredentialsAndLeavesTheSequence) {
    auto s = confirmed_with_routes("");
    // Differs from the INVITE's CSeq 10 so that the source of the ACK's number shows: it must be
    // 10, and the 4 must remain.
    s.local_seq = 4;
    std::string invite = kInvite;
    // Inserted with the proxy header first, while the ACK lists Authorization first, so its order
    // does not follow the INVITE's.
    invite.insert(invite.find("Content-Length"),
                  "Proxy-Authorization: Digest username=\"p\"\nAuthorization: Digest username=\"a\"\n");
    auto ack = ack_template(s, sip(invite));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->method, "ACK");
    EXPECT_EQ(ack->cseq, 10u);
    ASSERT_EQ(ack->headers.size(), 2u);
    EXPECT_EQ(ack->headers[0].name, "Authorization");
    EXPECT_EQ(ack->headers[1].name, "Proxy-Authorization");
    EXPECT_EQ(s.local_seq, 4u);
}

}  // namespace
}  // namespace brenvo::dialog
