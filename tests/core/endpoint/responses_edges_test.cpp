// Response handling and re-INVITE records at their edges: what a completed
// INVITE absorbs, forks at the call limit, the glare delay drawn for each kind
// of dialog, repeated reliable provisionals to a re-INVITE, the ACK of a
// re-INVITE's 2xx in the decision record, and when an INVITE stops being in
// progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "edges.h"

namespace brenvo::endpoint {
namespace {

using namespace test;
using message::HeaderName;

TEST(ResponseEdges, ProvisionalAfterRefusalIsAbsorbed) {
    OutgoingCall call;
    call.answer(call.request, 486, 10);
    EXPECT_EQ(only<event::Failed>(events(call.ep)).size(), 1u);
    EXPECT_EQ(first_line(call.one()), "ACK sip:bob@192.0.2.2 SIP/2.0");
    ASSERT_NE(call.ep.invite_client(call.invite), nullptr);
    EXPECT_EQ(call.ep.invite_client(call.invite)->state, transaction::InviteClientState::Completed);
    struct Case {
        const char* name;
        std::uint16_t status;
        std::string_view tag;
    };
    const Case cases[] = {{"same fork", 180, "b1"}, {"another fork", 183, "b2"}, {"another fork, 100", 100, ""}};
    std::uint64_t ms = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        call.answer(call.request, c.status, ms++, c.tag);
        EXPECT_TRUE(events(call.ep).empty());
        EXPECT_TRUE(drain(call.ep).empty());
        EXPECT_EQ(call.ep.live_dialogs(), 0u);
    }
}

// A 2xx from a second fork may make a dialog beyond max_dialogs only while no
// fork of the call is confirmed; once one is, it needs the call count below
// the limit, and otherwise it is recorded as a dropped fork that the
// application never hears of.
TEST(ResponseEdges, SecondForkAtTheCallLimitIsDropped) {
    struct Case {
        const char* name;
        std::uint64_t max_dialogs;
        std::uint16_t first_status;  // of the first fork, tag b1
        bool second_dialog;
    };
    const Case cases[] = {
        {"limit 1, first fork confirmed", 1, 200, false},
        {"limit 2, first fork confirmed", 2, 200, true},
        {"limit 1, first fork early", 1, 180, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EndpointConfig config;
        config.max_dialogs = c.max_dialogs;
        OutgoingCall call(config);
        call.answer(call.request, c.first_status, 10);
        const auto first_events = events(call.ep);
        ASSERT_EQ(first_events.size(), 1u);
        const DialogId first = c.first_status == 200 ? std::get<event::Established>(first_events[0]).dialog
                                                     : *std::get<event::Provisional>(first_events[0]).dialog;
        call.answer(call.request, 200, 20, "b2", "Contact: <sip:bob2@192.0.2.2>\n");
        const auto ev = events(call.ep);
        const auto dropped = call_entries(call.ep, call.call_id, diag::DecisionKind::DialogForkDropped);
        if (c.second_dialog) {
            const auto ok = only<event::Established>(ev);
            ASSERT_EQ(ok.size(), 1u);
            EXPECT_NE(ok[0].dialog, first);
            EXPECT_EQ(call.ep.live_dialogs(), 2u);
            EXPECT_TRUE(dropped.empty());
        } else {
            EXPECT_TRUE(ev.empty());
            EXPECT_EQ(call.ep.live_dialogs(), 1u);
            ASSERT_EQ(dropped.size(), 1u);
            ASSERT_TRUE(dropped[0].message);
            EXPECT_EQ(std::get<std::uint16_t>(dropped[0].message->subject), 200u);
            EXPECT_FALSE(dropped[0].message->outgoing);
            EXPECT_EQ(call_entries(call.ep, call.call_id, diag::DecisionKind::DialogCreated).size(), 1u);
        }
        EXPECT_TRUE(drain(call.ep).empty()) << "a fork's 2xx is the application's to acknowledge";
    }
}

// A provisional response from a new fork that the call limit keeps from
// making a dialog is still reported, without a dialog.
TEST(ResponseEdges, ProvisionalOfAForkAtTheCallLimitHasNoDialog) {
    EndpointConfig config;
    config.max_dialogs = 1;
    OutgoingCall call(config);
    call.answer(call.request, 180, 10);
    const auto first = only<event::Provisional>(events(call.ep));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(first[0].dialog);
    call.answer(call.request, 183, 20, "b2", "Contact: <sip:bob2@192.0.2.2>\n");
    const auto second = only<event::Provisional>(events(call.ep));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].status, 183u);
    EXPECT_FALSE(second[0].dialog);
    EXPECT_EQ(call.ep.live_dialogs(), 1u);
    EXPECT_TRUE(call_entries(call.ep, call.call_id, diag::DecisionKind::DialogForkDropped).empty());
}

// retry_in of a 491 is low + (r mod span) tens of milliseconds, r being the
// first four bytes of the next identifier: 210 + r mod 191 for a dialog this
// end created, r mod 201 for one the far end created.
TEST(ResponseEdges, GlareDelayByWhoCreatedTheDialog) {
    auto expected_ms = [](const Identifier& drawn, bool ours) {
        const std::uint32_t r = first_four(drawn);
        return std::int64_t{10} * (ours ? 210 + r % 191 : r % 201);
    };
    struct Seen {
        std::int64_t low = std::numeric_limits<std::int64_t>::max();
        std::int64_t high = 0;
    };
    // 40 glares in a row on one dialog; each is checked against a copy of the
    // endpoint taken just before the 491 arrives.
    auto run = [&](Endpoint& ep, DialogId d, const SocketAddress& far, bool ours, Seen& seen) {
        for (int i = 0; i < 40; ++i) {
            SCOPED_TRACE(i);
            auto spec = builder::dialog_request_new(*message::parse_method("INVITE"));
            spec = builder::dialog_request_with_contact(std::move(spec), "<sip:alice@192.0.2.1>");
            const std::uint64_t ms = 100 + 100 * static_cast<std::uint64_t>(i);
            const auto re = ep.send_reinvite(d, spec, at_ms(ms));
            ASSERT_TRUE(re) << re.error().message();
            const auto out = drain(ep);
            ASSERT_EQ(out.size(), 1u);
            const RawMessage reinvite = parsed(out[0].text());
            Endpoint peek = ep;
            const std::int64_t want = expected_ms(peek.next_identifier(), ours);
            const std::string wire = crlf_of(answer_to(reinvite, 491));
            ASSERT_TRUE(ep.receive(input::Datagram{far, kCallerLocal, as_bytes(wire), 0}, at_ms(ms + 10)));
            drain(ep);
            const auto glare = only<event::ReinviteGlare>(events(ep));
            ASSERT_EQ(glare.size(), 1u);
            EXPECT_EQ(glare[0].retry_in.millis(), want);
            EXPECT_EQ(glare[0].retry_in.nanos() % 10'000'000, 0);
            seen.low = std::min(seen.low, glare[0].retry_in.millis());
            seen.high = std::max(seen.high, glare[0].retry_in.millis());
        }
    };
    {
        SCOPED_TRACE("dialog the far end created");
        Peer p;
        const DialogId d = p.answered_dialog();
        Seen s;
        run(p.ep, d, addr("198.51.100.1:5060"), false, s);
        EXPECT_GE(s.low, 0);
        EXPECT_LE(s.high, 2000);
    }
    {
        SCOPED_TRACE("dialog this end created");
        OutgoingCall call;
        const DialogId d = call.established(10);
        ASSERT_TRUE(call.ep.send_ack(d, std::nullopt, at_ms(20)));
        drain(call.ep);
        Seen s;
        run(call.ep, d, kCallee, true, s);
        EXPECT_GE(s.low, 2100);
        EXPECT_LE(s.high, 4000);
    }
}

// Every reliable provisional to a re-INVITE is reported; only a new one in
// RSeq order carries a provisional identity to PRACK.
TEST(ResponseEdges, RepeatedReliableProgressToReinviteHasNoProvisional) {
    OutgoingCall call;
    const DialogId d = call.established(10);
    ASSERT_TRUE(call.ep.send_ack(d, std::nullopt, at_ms(20)));
    drain(call.ep);
    const auto re = call.reinvite(d, 30);
    ASSERT_TRUE(re);
    const RawMessage reinvite = call.one();
    struct Step {
        const char* name;
        std::uint32_t rseq;
        bool provisional;
    };
    const Step steps[] = {
        {"first", 1, true}, {"same again", 1, false}, {"gap", 3, false}, {"next", 2, true}, {"next again", 2, false},
    };
    std::uint64_t ms = 40;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        call.answer(reinvite, 183, ms++, "b1",
                    "Contact: <sip:bob@192.0.2.2>\nRequire: 100rel\nRSeq: " + std::to_string(s.rseq) + "\n");
        const auto ev = events(call.ep);
        ASSERT_EQ(ev.size(), 1u);
        const auto* progress = std::get_if<event::ReinviteProgress>(&ev[0]);
        ASSERT_NE(progress, nullptr);
        EXPECT_EQ(progress->invite, *re);
        EXPECT_EQ(progress->dialog, d);
        EXPECT_EQ(progress->status, 183u);
        EXPECT_EQ(progress->provisional.has_value(), s.provisional);
        if (progress->provisional) {
            EXPECT_EQ(progress->provisional->rseq, s.rseq);
        }
    }
}

// The ACK of a re-INVITE's 2xx is filed as "request.sent" under the call, once;
// the 2xx seen again files "request.retransmitted" for the same ACK.
TEST(ResponseEdges, AckOfReinviteAnswerIsRecordedAsSent) {
    OutgoingCall call;
    const DialogId d = call.established(10);
    ASSERT_TRUE(call.ep.send_ack(d, std::nullopt, at_ms(20)));
    drain(call.ep);
    const auto re = call.reinvite(d, 30);
    ASSERT_TRUE(re);
    const RawMessage reinvite = call.one();
    call.answer(reinvite, 200, 40);
    ASSERT_EQ(only<event::ReinviteAnswered>(events(call.ep)).size(), 1u);
    auto sent = [&] { return call_entries(call.ep, call.call_id, diag::DecisionKind::RequestSent); };
    auto resent = [&] { return call_entries(call.ep, call.call_id, diag::DecisionKind::RequestRetransmitted); };
    const std::size_t before = sent().size();

    ASSERT_TRUE(call.ep.ack_response(*re, std::nullopt, at_ms(50)));
    const RawMessage ack = call.one();
    EXPECT_EQ(first_line(ack), "ACK sip:bob@192.0.2.2 SIP/2.0");
    EXPECT_EQ(message::header_value(ack, HeaderName::Tag::CSeq).value_or(""), "2 ACK");
    const auto after = sent();
    ASSERT_EQ(after.size(), before + 1);
    const diag::DiagnosticEntry& entry = after.back();
    ASSERT_TRUE(entry.message);
    EXPECT_EQ(std::get<std::string>(entry.message->subject), "ACK");
    EXPECT_TRUE(entry.message->outgoing);
    EXPECT_EQ(entry.message->bytes, ack.bytes().size());
    EXPECT_EQ(entry.address, kCallee);
    EXPECT_EQ(entry.protocol, Protocol::Udp);
    EXPECT_TRUE(resent().empty());

    EXPECT_EQ(call.ep.ack_response(*re, std::nullopt, at_ms(60)).error().kind, AckError::Kind::AlreadyAcknowledged);
    EXPECT_TRUE(drain(call.ep).empty());
    EXPECT_EQ(sent().size(), before + 1);

    call.answer(reinvite, 200, 70);
    const auto again = drain(call.ep);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].text(), as_text(ack.bytes()));
    EXPECT_EQ(sent().size(), before + 1);
    const auto repeated = resent();
    ASSERT_EQ(repeated.size(), 1u);
    ASSERT_TRUE(repeated[0].message);
    EXPECT_EQ(std::get<std::string>(repeated[0].message->subject), "ACK");
}

// Once the INVITE's client transaction is gone (timer M after its 2xx), the
// dialog no longer has an INVITE in progress, although no ACK was ever sent;
// the same holds for a re-INVITE whose 2xx was never acknowledged.
TEST(ResponseEdges, InviteStopsBeingInProgressWithItsTransaction) {
    OutgoingCall call;
    call.answer(call.request, 180, 10);
    const auto ringing = only<event::Provisional>(events(call.ep));
    ASSERT_EQ(ringing.size(), 1u);
    ASSERT_TRUE(ringing[0].dialog);
    const DialogId d = *ringing[0].dialog;
    EXPECT_TRUE(call.ep.invite_in_progress(d)) << "early";
    call.answer(call.request, 200, 20);
    ASSERT_EQ(only<event::Established>(events(call.ep)).size(), 1u);
    EXPECT_TRUE(call.ep.invite_in_progress(d)) << "answered, not acknowledged";

    // Timer M: 64 x T1 after the 2xx.
    call.ep.handle_timeout(at_ms(20 + 31999));
    ASSERT_NE(call.ep.invite_client(call.invite), nullptr);
    EXPECT_TRUE(call.ep.invite_in_progress(d));
    call.ep.handle_timeout(at_ms(20 + 32000));
    EXPECT_EQ(call.ep.invite_client(call.invite), nullptr);
    ASSERT_NE(call.ep.dialog_state(d), nullptr);
    EXPECT_EQ(call.ep.dialog_state(d)->state, dialog::State::Confirmed);
    EXPECT_FALSE(call.ep.dialog_state(d)->ack);
    EXPECT_FALSE(call.ep.invite_in_progress(d));
    events(call.ep);
    drain(call.ep);

    const auto re = call.reinvite(d, 40000);
    ASSERT_TRUE(re) << re.error().message();
    const RawMessage reinvite = call.one();
    EXPECT_TRUE(call.ep.invite_in_progress(d));
    call.answer(reinvite, 200, 40010);
    EXPECT_TRUE(call.ep.invite_in_progress(d)) << "the re-INVITE's 2xx is not acknowledged";
    call.ep.handle_timeout(at_ms(40010 + 32000));
    EXPECT_EQ(call.ep.invite_client(*re), nullptr);
    EXPECT_EQ(call.ep.reinvite_record(*re), nullptr);
    EXPECT_FALSE(call.ep.invite_in_progress(d));
}

// This end subscribed, so it chose the Call-ID; the NOTIFY that arrives before
// the SUBSCRIBE's 2xx makes the dialog. A 491 to a re-INVITE in that dialog
// waits as the Call-ID's owner does: 2.1 s to 4 s, in 10 ms steps.
TEST(ResponseEdges, GlareDelayOfADialogWhoseCallIdThisEndChose) {
    Peer p;
    auto spec = builder::request_new(*message::parse_method("SUBSCRIBE"), *uri::parse_owned("sip:carol@198.51.100.1"),
                                     kPeerUdp, addr("198.51.100.1:5060"));
    spec = builder::request_with_to(std::move(spec), "<sip:carol@198.51.100.1>");
    spec = builder::request_with_from(std::move(spec), "<sip:me@192.0.2.1>");
    spec = builder::request_with_contact(std::move(spec), "<sip:me@192.0.2.1>");
    spec = builder::request_add_header(std::move(spec), builder::header_name_of("Event"), "dialog");
    ASSERT_TRUE(p.ep.send_request(spec, at_ms(0)));
    const auto out = drain(p.ep);
    ASSERT_EQ(out.size(), 1u);
    const RawMessage subscribe = parsed(out[0].text());
    const std::string from = header(subscribe, HeaderName::Tag::From);
    const std::string our_tag = from.substr(from.find(";tag=") + 5);
    const std::string call_id = header(subscribe, HeaderName::Tag::CallId);

    p.datagram(peer_request("NOTIFY", "z9hG4bKn1", 1, our_tag,
                            "Contact: <sip:carol@198.51.100.1>\nEvent: dialog\nSubscription-State: active\n", call_id),
               10);
    const auto notify = only<event::IncomingOutOfDialog>(events(p.ep));
    ASSERT_EQ(notify.size(), 1u);
    const auto d = p.ep.dialog_from_tagged_request(notify[0].transaction, true, 1);
    ASSERT_TRUE(d);
    ASSERT_TRUE(p.ep.respond(notify[0].transaction, builder::ResponseSpec(message::StatusCode{200}), at_ms(11)));
    drain(p.ep);
    events(p.ep);

    auto invite = builder::dialog_request_new(*message::parse_method("INVITE"));
    invite = builder::dialog_request_with_contact(std::move(invite), "<sip:me@192.0.2.1>");
    const auto re = p.ep.send_reinvite(*d, invite, at_ms(20));
    ASSERT_TRUE(re) << re.error().message();
    const auto sent = drain(p.ep);
    ASSERT_EQ(sent.size(), 1u);
    const RawMessage reinvite = parsed(sent[0].text());
    EXPECT_EQ(header(reinvite, HeaderName::Tag::CallId), call_id);

    Endpoint peek = p.ep;
    const Identifier drawn = peek.next_identifier();
    const std::uint32_t r = first_four(drawn);
    p.datagram(answer_to(reinvite, 491), 30);
    const auto ev = only<event::ReinviteGlare>(events(p.ep));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_GE(ev[0].retry_in.millis(), 2100);
    EXPECT_LE(ev[0].retry_in.millis(), 4000);
    EXPECT_EQ(ev[0].retry_in.millis(), std::int64_t{10} * (210 + r % 191));
}

// A 2xx repeated after the dialog it confirmed has ended (this end hung up,
// or dropped the dialog) does not bring the dialog back: no dialog is made
// again, the call count stays clear and no second Established is queued for
// a call that is over.
TEST(ResponseEdges, RepeatedAnswerAfterTheDialogEndedMakesNoDialog) {
    struct Case {
        const char* name;
        bool bye;
    };
    const Case cases[] = {{"after this end's BYE", true}, {"after the dialog was dropped", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutgoingCall call;
        const DialogId d = call.established(10);
        ASSERT_TRUE(call.ep.send_ack(d, std::nullopt, at_ms(20)));
        if (c.bye) {
            ASSERT_TRUE(call.ep.send_bye(d, builder::dialog_request_new(*message::parse_method("BYE")), at_ms(30)));
        } else {
            call.ep.drop_dialog(d);
        }
        drain(call.ep);
        ASSERT_EQ(only<event::DialogTerminated>(events(call.ep)).size(), 1u);
        ASSERT_EQ(call.ep.live_dialogs(), 0u);

        call.answer(call.request, 200, 40);
        EXPECT_TRUE(only<event::Established>(events(call.ep)).empty());
        EXPECT_EQ(call.ep.live_dialogs(), 0u);
        EXPECT_EQ(call.ep.call_count(), 0u);
        EXPECT_EQ(call_entries(call.ep, call.call_id, diag::DecisionKind::DialogCreated).size(), 1u);
    }
}

// A 2xx to a target refresh request this end sent inside the dialog moves the
// remote target to its Contact (RFC 3261 12.2.1.2); a 2xx to any other request
// leaves it.
TEST(ResponseEdges, AnswerToATargetRefreshMovesTheRemoteTarget) {
    struct Case {
        const char* method;
        const char* target_after;
    };
    const Case cases[] = {
        {"UPDATE", "sip:bob@192.0.2.9"},
        {"NOTIFY", "sip:bob@192.0.2.9"},
        {"INFO", "sip:bob@192.0.2.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        OutgoingCall call;
        const DialogId d = call.established(10);
        ASSERT_TRUE(call.ep.send_ack(d, std::nullopt, at_ms(20)));
        drain(call.ep);
        ASSERT_TRUE(call.ep.send_in_dialog(d, builder::dialog_request_new(*message::parse_method(c.method)), at_ms(30)));
        const RawMessage request = call.one();
        call.answer(request, 200, 40, "b1", "Contact: <sip:bob@192.0.2.9>\n");
        events(call.ep);
        EXPECT_EQ(call.ep.dialog_state(d)->remote_target.text(), c.target_after);
    }
}

}  // namespace
}  // namespace brenvo::endpoint
