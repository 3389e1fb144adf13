// This end transfers its calls: the REFER (RFC 3515), blind and attended with
// an escaped Replaces (RFC 3891, RFC 5589), the far end's refer NOTIFYs turned
// into TransferProgress and TransferDone, the hang-up after a successful
// transfer, and consultation legs.

#include <gtest/gtest.h>

#include "fixtures.h"
#include "ua/call/hangup.h"
#include "ua/transfer/progress.h"
#include "ua/transfer/send.h"

namespace brenvo::agent::test {
namespace {

// The REFER is expected inside the existing dialog, so it carries the Call-ID of the INVITE that
// set the call up. Nothing answers it here, which is what makes the second attempt below fail.
TEST(TransferSend, ReferCarriesReferToReferredByAndContactAndOnlyOneMayBeOutstanding) {
    Transferor f;
    auto [call, invite] = f.confirmed();
    // Mixed case and a URI parameter are used on purpose: the Refer-To must repeat the host as
    // written and keep ;transport=tcp inside the angle brackets, where it belongs to the URI and
    // not to the header field.
    const auto target = *uri::parse_owned("sip:Dave@Example.COM;transport=tcp");
    ASSERT_TRUE(transfer::refer_blind(f.agent, call, target, f.now()));
    const auto refers = of_method(f.sent_messages(), "REFER");
    ASSERT_EQ(refers.size(), 1U);
    EXPECT_EQ(field_of(refers[0], "Refer-To"), "<sip:Dave@Example.COM;transport=tcp>");
    EXPECT_EQ(field_of(refers[0], "Referred-By"), f.agent.calls.at(call).local_address);
    EXPECT_FALSE(field_of(refers[0], "Referred-By").empty());
    EXPECT_FALSE(field_of(refers[0], "Contact").empty());
    EXPECT_EQ(field_of(refers[0], "Call-ID"), field_of(invite, "Call-ID"));

    // The first REFER is still unanswered, so this one is refused. The error text names only the
    // call's state, which is why it reads "confirmed" although that state by itself allows a
    // transfer.
    auto second = transfer::refer_blind(f.agent, call, target, f.now());
    ASSERT_FALSE(second);
    EXPECT_EQ(error_text(second.error()), "the call is confirmed");
    EXPECT_EQ(error_text(transfer::send_refer(f.agent, 999, "<sip:x@y>", f.now()).error()), "no such call");
}

TEST(TransferSend, ACallThatIsNotUpCannotBeTransferred) {
    Transferor f;
    auto [call, invite] = f.place();
    // The 180 leaves the call ringing. What was sent up to then is drained next, so the empty
    // check at the end speaks only of the refused REFER.
    f.respond(invite, 180, "far");
    (void)f.sent();
    auto refused = transfer::send_refer(f.agent, call, "<sip:dave@198.51.100.9>", f.now());
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused.error()), "the call is ringing");
    EXPECT_TRUE(f.sent().empty());
}

// The far end's NOTIFY about our REFER (CSeq of the REFER as its id).
std::string notify_extra(std::string_view state, std::uint32_t id) {
    // The state is copied verbatim together with its parameters, such as ;expires=3600, and each
    // line ends in a newline so that the text can stand among a message's other header lines.
    return "Event: refer;id=" + std::to_string(id) + "\nSubscription-State: " + std::string(state) +
           "\nContent-Type: message/sipfrag;version=2.0\n";
}

// A confirmed call whose REFER has already been accepted with 202. The constructor drains the
// messages and events of that setup, so a test sees only what its own NOTIFYs cause.
struct Referring : Transferor {
    CallHandle call = 0;
    // Holds a throwaway response until the constructor assigns the real INVITE through std::tie,
    // which needs members that already exist.
    RawMessage invite = ua_message("SIP/2.0 599 None\nContent-Length: 0\n\n");
    // CSeq number of the REFER, which the NOTIFYs name as their id unless a test passes another
    // one.
    std::uint32_t refer_id = 0;
    // Raised before each use, so the first NOTIFY has CSeq 101 and later ones keep rising, as
    // requests within one dialog must.
    std::uint32_t far_cseq = 100;

    Referring() {
        std::tie(call, invite) = confirmed();
        EXPECT_TRUE(transfer::send_refer(agent, call, "<sip:dave@198.51.100.9>", now()));
        const auto refers = of_method(sent_messages(), "REFER");
        EXPECT_EQ(refers.size(), 1U);
        // ASSERT macros return from the function and cannot be used in a constructor, so this
        // plain return keeps refers[0] from being read when no REFER went out.
        if (refers.empty()) return;
        refer_id = message::cseq(refers[0])->number;
        respond(refers[0], 202);
        (void)sent();
        (void)events();
    }
    // Sends the NOTIFY; gives what went out.
    std::vector<RawMessage> notify(std::string_view state, std::string body, std::optional<std::uint32_t> id = {}) {
        // Without an id of its own the NOTIFY names our REFER; a test passes another id to make it
        // miss.
        EXPECT_TRUE(send(toward_us(invite, "NOTIFY", ++far_cseq, notify_extra(state, id.value_or(refer_id)),
                                   std::move(body))));
        return sent_messages();
    }
};

TEST(TransferProgressReceived, StatusLinesBecomeProgressOrDoneAndEveryNotifyIsAnswered200) {
    struct Case {
        // The subscription state and the body vary independently: the state is matched without
        // regard to case and may carry parameters, while the body alone decides which status is
        // reported, if one is.
        const char* state;
        const char* body;
        std::optional<std::uint16_t> progress;
        std::optional<std::uint16_t> done;
        // True only where a 2xx outcome arrives in a terminated subscription. A 503 there is an
        // outcome too, but the call stays up.
        bool bye;
    };
    // Repeated spaces, a missing line end and a plus sign before the code are tolerated. A
    // lower-case "sip/2.0", a code outside 100 to 699 (99 and 700 are the probes), a non-digit as
    // in 1x0 and an empty body give no event, yet the NOTIFY is still answered 200.
    const Case cases[] = {
        {"active;expires=3600", "SIP/2.0 180 Ringing\r\n", 180, std::nullopt, false},
        {"active", "SIP/2.0  180  Ringing\r\n", 180, std::nullopt, false},
        {"Terminated;reason=noresource", "SIP/2.0 200 OK\r\n", std::nullopt, 200, true},
        {"terminated;reason=noresource", "SIP/2.0 503 Service Unavailable\r\n", std::nullopt, 503, false},
        {"terminated", "sip/2.0 200 OK\r\n", std::nullopt, std::nullopt, false},
        {"active", "SIP/2.0 99 Odd\r\n", std::nullopt, std::nullopt, false},
        {"active", "SIP/2.0 700 Odd\r\n", std::nullopt, std::nullopt, false},
        {"active", "SIP/2.0 +183 Progress", 183, std::nullopt, false},
        {"active", "SIP/2.0 1x0 Odd\r\n", std::nullopt, std::nullopt, false},
        {"active", "", std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " / " + c.body);
        // Each row needs a fresh call, since an outcome or a BYE from one row would change what
        // the next one sees.
        Referring f;
        const auto out = f.notify(c.state, c.body);
        ASSERT_FALSE(out.empty());
        // The answer to the NOTIFY goes out first, ahead of any BYE it leads to.
        EXPECT_EQ(ua_status(out[0]), 200);
        EXPECT_EQ(of_method(out, "BYE").size(), c.bye ? 1U : 0U);
        const auto events = f.events();
        const auto progress = of_kind<ev::TransferProgress>(events);
        const auto done = of_kind<ev::TransferDone>(events);
        // Both counts are checked in each row, so a progress row also proves that no outcome was
        // reported, and the reverse. Being ASSERTs, they also guard the index reads below.
        ASSERT_EQ(progress.size(), c.progress ? 1U : 0U);
        ASSERT_EQ(done.size(), c.done ? 1U : 0U);
        if (c.progress) {
            EXPECT_EQ(progress[0].status, *c.progress);
        }
        if (c.done) {
            EXPECT_EQ(done[0].status, *c.done);
        }
    }
}

// One transfer, one outcome: a 200 reported while the subscription is still
// active and then again in its terminating NOTIFY once gave two TransferDone.
TEST(TransferProgressReceived, ASuccessReportedTwiceIsDoneOnceAndHangsUpOnTheTerminatedOne) {
    Referring f;
    // The 200 settles the outcome at once, but the subscription is still active, so the call must
    // not be hung up yet.
    auto out = f.notify("active;expires=60", "SIP/2.0 200 OK\r\n");
    EXPECT_TRUE(of_method(out, "BYE").empty());
    ASSERT_EQ(of_kind<ev::TransferDone>(f.events()).size(), 1U);
    // The outstanding REFER is settled: another may go; the mark still routes NOTIFYs here.
    EXPECT_FALSE(f.agent.calls.at(f.call).pending_request.has_value());
    EXPECT_TRUE(f.agent.calls.at(f.call).transferor.has_value());

    // The same status again, now terminating: it brings the BYE but no second event.
    out = f.notify("terminated;reason=noresource", "SIP/2.0 200 OK\r\n");
    EXPECT_EQ(ua_status(out.at(0)), 200);
    EXPECT_EQ(of_method(out, "BYE").size(), 1U);
    EXPECT_TRUE(of_kind<ev::TransferDone>(f.events()).empty());
}

TEST(TransferProgressReceived, ANotifyNamingAnotherReferGoesElsewhere) {
    Referring f;
    // The offset gives an id that differs from the CSeq of the one REFER this call has sent.
    const auto out = f.notify("active", "SIP/2.0 180 Ringing\r\n", f.refer_id + 5);
    ASSERT_FALSE(out.empty());
    EXPECT_NE(ua_status(out[0]), 200);  // not this transfer's: the subscription layer refuses it
    EXPECT_TRUE(of_kind<ev::TransferProgress>(f.events()).empty());
}

// A REFER that timed out once left the application without any outcome.
TEST(TransferProgressReceived, AReferThatIsNeverAnsweredIsDone408Once) {
    // Referring is not used here because it answers the REFER with 202, and this test needs it
    // left unanswered.
    Transferor f;
    auto [call, invite] = f.confirmed();
    ASSERT_TRUE(transfer::send_refer(f.agent, call, "<sip:dave@198.51.100.9>", f.now()));
    (void)f.sent();
    // A non-INVITE transaction gives up after 64 times T1, which is 32 s with the default T1 of
    // 500 ms. Going on to 40 s leaves room for a second, unwanted event to show itself.
    for (std::uint64_t ms = 500; ms <= 40'000; ms += 500) f.advance_to(ms);
    const auto done = of_kind<ev::TransferDone>(f.events());
    ASSERT_EQ(done.size(), 1U);
    EXPECT_EQ(done[0].status, 408);
    EXPECT_FALSE(f.agent.calls.at(call).pending_request.has_value());
    // Unlike after an accepted REFER, no NOTIFYs are to be expected, so the mark that routes them
    // goes as well.
    EXPECT_FALSE(f.agent.calls.at(call).transferor.has_value());
    // The call may transfer again.
    EXPECT_TRUE(transfer::send_refer(f.agent, call, "<sip:dave@198.51.100.9>", f.now()));
}

TEST(TransferAttended, ReplacesIsEscapedByteByByte) {
    // The arguments are Call-ID, to-tag and from-tag in that order. The separators are escaped
    // too, ; as %3B and = as %3D, because the whole value sits inside a URI header.
    EXPECT_EQ(transfer::escape_replaces("k7", "y", "x"), "k7%3Bto-tag%3Dy%3Bfrom-tag%3Dx");
    // Space and @ are escaped, while the unreserved characters . _ ~ and - pass through unchanged.
    EXPECT_EQ(transfer::escape_replaces("a b@c.d_e~f-", "T", "u"), "a%20b%40c.d_e~f-%3Bto-tag%3DT%3Bfrom-tag%3Du");
}

TEST(TransferAttended, ReferToNamesTheOtherCallsFarEndAndItsDialogSeenFromThere) {
    struct Case {
        const char* contact;
        const char* target;
    };
    // A remote target with URI headers of its own would have given two "?".
    for (const Case c : {Case{"<sip:bob@198.51.100.7:5060>", "sip:bob@198.51.100.7:5060"},
                         Case{"<sip:bob@198.51.100.7:5060;transport=udp?X-Room=4>",
                              "sip:bob@198.51.100.7:5060;transport=udp"}}) {
        SCOPED_TRACE(c.contact);
        Transferor f;
        auto [call, invite] = f.confirmed("one");
        // The far end of this second call has the tag "two" and the Contact under test, which
        // becomes the Refer-To target with its ?X-Room=4 part dropped.
        auto [other, other_invite] = f.confirmed("two", c.contact);
        ASSERT_TRUE(transfer::refer_attended(f.agent, call, other, f.now()));
        const auto refers = of_method(f.sent_messages(), "REFER");
        ASSERT_EQ(refers.size(), 1U);
        EXPECT_EQ(field_of(refers[0], "Call-ID"), field_of(invite, "Call-ID"));  // sent on `call`
        // Our own tag is whatever follows ";tag=" in the From of our INVITE; the 5 skips those
        // five characters.
        const std::string from = field_of(other_invite, "From");
        // Replaces is read by the far end of the other call, so the tags are seen from its side:
        // to-tag is its own tag "two", and from-tag is ours.
        const std::string expected = std::string("<") + c.target + "?Replaces=" +
                                     transfer::escape_replaces(field_of(other_invite, "Call-ID"), "two",
                                                               from.substr(from.find(";tag=") + 5)) +
                                     ">";
        EXPECT_EQ(field_of(refers[0], "Refer-To"), expected);
    }
}

TEST(TransferAttended, TheOtherCallMustBeUpAndKnown) {
    Transferor f;
    auto [call, invite] = f.confirmed("one");
    auto [ringing, ringing_invite] = f.place();
    f.respond(ringing_invite, 180, "two");
    (void)f.sent();
    // The call to be transferred is confirmed, so the state in this error is that of the other
    // call.
    EXPECT_EQ(error_text(transfer::refer_attended(f.agent, call, ringing, f.now()).error()), "the call is ringing");
    EXPECT_EQ(error_text(transfer::refer_attended(f.agent, call, 999, f.now()).error()), "no such call");
    EXPECT_TRUE(of_method(f.sent_messages(), "REFER").empty());
}

TEST(TransferConsult, LegConsultsUntilItsPartnerEndsAndNoCallHasTwoLegs) {
    Transferor f;
    auto [call, invite] = f.confirmed("one");
    PlaceRequest leg_request;
    leg_request.target = *uri::parse_owned("sip:dave@198.51.100.9");
    leg_request.destination = ExplicitDestination{0, ua_addr("198.51.100.9:5060")};
    leg_request.offer = shared_text(kOwnOffer);
    auto leg = transfer::consult(f.agent, call, leg_request, f.now());
    ASSERT_TRUE(leg) << error_text(leg.error());
    const auto leg_invite = of_method(f.sent_messages(), "INVITE").at(0);
    // The pair is linked in both directions as soon as the leg is placed, before it is answered.
    EXPECT_EQ(f.agent.calls.at(*leg).consultation_of, call);
    EXPECT_EQ(f.agent.calls.at(call).consulted_by, *leg);

    // Refused because the call already has a leg; again the text gives just the state.
    EXPECT_EQ(error_text(transfer::consult(f.agent, call, leg_request, f.now()).error()), "the call is confirmed");
    f.respond(leg_invite, 200, "leg");
    (void)f.sent();
    // An answered leg becomes Consulting where an ordinary call would become Confirmed, and in
    // that state it cannot open a leg of its own.
    EXPECT_EQ(call::state(f.agent, *leg), static_cast<std::uint8_t>(CallState::Consulting));
    EXPECT_EQ(error_text(transfer::consult(f.agent, *leg, leg_request, f.now()).error()), "the call is consulting");

    // The far end hangs up the first call. The leg survives, loses its link and carries on as an
    // ordinary confirmed call.
    ASSERT_TRUE(f.send(Transferor::toward_us(invite, "BYE", 50, "", "", "one")));
    EXPECT_EQ(call::state(f.agent, *leg), static_cast<std::uint8_t>(CallState::Confirmed));
    EXPECT_FALSE(f.agent.calls.at(*leg).consultation_of.has_value());
}

TEST(TransferConsult, ACallWithoutAnAccountOrAFailedPlacingLeavesNoPair) {
    Transferor f;
    auto [call, invite] = f.confirmed("one");
    PlaceRequest nowhere;  // no destination, no server: not located
    nowhere.target = *uri::parse_owned("sip:dave@198.51.100.9");
    // The placing fails after the call itself was found fit, and it must not leave a link to a leg
    // that does not exist.
    ASSERT_FALSE(transfer::consult(f.agent, call, nowhere, f.now()));
    EXPECT_FALSE(f.agent.calls.at(call).consulted_by.has_value());
    // The request still has no destination, so getting the account error now shows that the
    // account is checked before the placing is tried.
    f.agent.calls.at(call).account.reset();
    EXPECT_EQ(error_text(transfer::consult(f.agent, call, nowhere, f.now()).error()), "no such account");
}

}  // namespace
}  // namespace brenvo::agent::test
