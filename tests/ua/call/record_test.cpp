// The call record and what is kept on it: handles, the lookups over unknown
// calls, what the far end says about itself, reachability of what this end
// advertises, hold read from the far end's description, the call's Contact
// and this end's offers inside the dialog.

#include <gtest/gtest.h>

#include <limits>

#include "../call_harness.h"
#include "core/sdp/parse.h"
#include "ua/call/caller_info.h"
#include "ua/contact.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;

// Checks how insert hands out handles: it takes the next number from a counter in the agent, skips
// numbers already in use, and writes the chosen handle into the stored record as well as returning
// it.
TEST(CallRecordHandles, CountUpWrapAndPassOverNumbersInUse) {
    CallerAgent ua;
    EXPECT_EQ(call::insert(ua.agent, CallRecord{}), 0U);
    EXPECT_EQ(call::insert(ua.agent, CallRecord{}), 1U);
    EXPECT_EQ(ua.agent.calls.at(1).handle, 1U);

    // After the largest number the count starts again at 0, which is taken by
    // a live call; a referral holds 2.
    ua.agent.referrals.emplace(2, Referral{});
    // Setting the counter to the largest value makes the next insert take that number and the one
    // after it wrap, without four billion inserts.
    ua.agent.next.calls = std::numeric_limits<std::uint32_t>::max();
    // A marker on call 0. If the wrapped counter reused 0, the new blank record would replace this
    // one and the text would be gone.
    ua.agent.calls.at(0).local_address = "kept";
    EXPECT_EQ(call::insert(ua.agent, CallRecord{}), std::numeric_limits<std::uint32_t>::max());
    // The counter has wrapped to 0. Calls 0 and 1 are live and the referral holds 2, so 3 is the
    // first free number. Calls and referrals therefore share one number space, and a handle names
    // at most one of them.
    EXPECT_EQ(call::insert(ua.agent, CallRecord{}), 3U);
    EXPECT_EQ(ua.agent.calls.at(0).local_address, "kept");
    // The four calls are 0, 1, the largest number and 3. The referral takes up a number but adds
    // no entry to calls.
    EXPECT_EQ(ua.agent.calls.size(), 4U);
}

// Lookups take a handle that may name no call, so each has an answer that means unknown instead of
// failing. The second half places a call and repeats most of them, to show that the unknown
// answers differ from those for a real call.
TEST(CallRecordLookups, UnknownHandlesAnswerWithTheirFixedValues) {
    CallerAgent ua;
    EXPECT_EQ(call::state(ua.agent, 5), 255);
    // The unknown state 255 is passed on through interface_state, which turns it into 8, so the
    // two functions can be chained without checking the handle first.
    EXPECT_EQ(call::interface_state(call::state(ua.agent, 5)), 8);
    EXPECT_EQ(call::hold_state(ua.agent, 5).first, 2);
    EXPECT_EQ(call::direction(ua.agent, 5), 2);
    EXPECT_FALSE(call::account_of(ua.agent, 5));
    EXPECT_FALSE(call::has_offer(ua.agent, 5));
    EXPECT_FALSE(call::transport_key(ua.agent, 5));
    // The answer has three values: 0 and 1 for a known call, as the transport test below shows,
    // and 2 when there is no call to judge.
    EXPECT_EQ(call::signalling_secure(ua.agent, 5), 2);
    EXPECT_TRUE(call::copy_headers(ua.agent, 5).empty());

    const auto [call, invite] = ua.place();
    EXPECT_EQ(call::state(ua.agent, call), 0);
    // The internal state 0 of a freshly placed call is reported as 1, so the two numberings differ
    // and a raw state must not be compared with an interface state.
    EXPECT_EQ(call::interface_state(call::state(ua.agent, call)), 1);
    EXPECT_EQ(call::direction(ua.agent, call), 0);
    EXPECT_EQ(call::account_of(ua.agent, call), ua.account);
    EXPECT_TRUE(call::has_offer(ua.agent, call));
    EXPECT_EQ(call::hold_state(ua.agent, call), (std::pair<std::uint8_t, std::uint8_t>{0, 0}));
    EXPECT_EQ(call::handles(ua.agent), std::vector<CallHandle>{call});
}

// The identity is handed out as a pointer that is null for an unknown call, so callers have to
// test it before reading.
TEST(CallRecordLookups, IdentityOfAPlacedCallIsItsOwnFromAndTarget) {
    CallerAgent ua;
    EXPECT_EQ(call::identity(ua.agent, 3), nullptr);
    const auto [call, invite] = ua.place();
    const auto id = call::identity(ua.agent, call);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->from_uri, "sip:alice@example.com");
    EXPECT_EQ(id->from_display, "Alice");
    EXPECT_EQ(id->to_uri, "sip:bob@example.com");
    // Compared with the INVITE that was actually sent, so the identity and the wire must agree on
    // the Call-ID.
    EXPECT_EQ(id->call_id, field(invite, "Call-ID"));

    // Under privacy the identity is the anonymous From, with its display name.
    CallerAgent hidden;
    // Privacy has to be set before the call is placed, since the identity expected below is that
    // of the INVITE sent under it. A second agent keeps the first call's account unchanged.
    hidden.account_record().privacy.user = true;
    const auto [other, other_invite] = hidden.place();
    const auto anonymous = call::identity(hidden.agent, other);
    ASSERT_NE(anonymous, nullptr);
    EXPECT_EQ(anonymous->from_uri, "sip:anonymous@anonymous.invalid");
    EXPECT_EQ(anonymous->from_display, "Anonymous");
}

// Each transport gets an agent of its own, so a connection bound for one case can't serve another.
TEST(CallRecordLookups, SignallingIsSecureOnlyOverTls) {
    struct Case {
        Protocol protocol;
        std::uint8_t secure;
    };
    for (const Case c : {Case{Protocol::Udp, 0}, Case{Protocol::Tcp, 0}, Case{Protocol::Tls, 1}}) {
        CallerAgent ua;
        // The same far address and port 5061 are used for all three transports, so the answer can
        // only come from the protocol and not from the port number.
        const auto far = ua_addr("198.51.100.7:5061");
        // TCP and TLS need a bound connection before the call can be sent over it. It gets the
        // number 1, which the destination below refers to; the UDP case names 0 and needs no such
        // step.
        if (c.protocol != Protocol::Udp) {
            ASSERT_TRUE(drive(ua.agent, ua::input::Bound{1, c.protocol, ua_addr("192.0.2.1:40000"), far}, ua.now()));
        }
        PlaceRequest r = ua.request();
        r.destination = ExplicitDestination{c.protocol == Protocol::Udp ? 0U : 1U, far};
        const auto [call, invite] = ua.place(r);
        EXPECT_EQ(call::signalling_secure(ua.agent, call), c.secure) << static_cast<int>(c.protocol);
    }
}

// Builds a 180 response with the given fields placed between CSeq and Content-Length. The text is
// inserted as it stands, so every field in it must end with its own newline.
RawMessage far_message(std::string_view allow_and_contact) {
    return ua_message("SIP/2.0 180 Ringing\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKx\nFrom: <sip:a@x>;tag=1\n"
                      "To: <sip:b@y>;tag=2\nCall-ID: c\nCSeq: 1 INVITE\n" +
                      std::string(allow_and_contact) + "Content-Length: 0\n\n");
}

// The steps run in order on one record, so each expectation includes what earlier steps left
// behind. The UPDATE flag is set once and stays, while the focus is replaced or cleared by each
// message that has a Contact.
TEST(FarEndFacts, UpdateIsNotedOnceAndFocusFollowsTheLatestContact) {
    CallerAgent ua;
    const CallHandle call = call::insert(ua.agent, CallRecord{});
    // A reference and not a copy, so the checks in the loop read what the step just wrote.
    const CallRecord& record = ua.agent.calls.at(call);
    struct Step {
        const char* name;
        std::string fields;
        bool update;
        std::optional<std::string> focus;
    };
    // Step three sets the UPDATE flag, and step four sends an Allow without UPDATE yet still
    // expects true. Step four has no Contact and leaves the focus alone; step five has one without
    // isfocus, which clears it.
    const std::vector<Step> steps = {
        {"no UPDATE listed", "Allow: INVITE, ACK, BYE\nContact: <sip:b@198.51.100.7>\n", false, std::nullopt},
        {"method names are case-sensitive", "Allow: INVITE, update\n", false, std::nullopt},
        {"UPDATE among others and a focus", "Allow: INVITE,UPDATE , BYE\nContact: <sip:conf@198.51.100.7>;isfocus\n",
         true, "sip:conf@198.51.100.7"},
        {"no Contact keeps the focus", "Allow: INVITE\n", true, "sip:conf@198.51.100.7"},
        {"a Contact without isfocus ends it", "Contact: <sip:b@198.51.100.7>\n", true, std::nullopt},
    };
    for (const auto& s : steps) {
        call::note_peer_capabilities(ua.agent, call, far_message(s.fields));
        EXPECT_EQ(record.early_update, s.update) << s.name;
        EXPECT_EQ(record.focus_uri.has_value(), s.focus.has_value()) << s.name;
        // Presence is compared first. The text is read only when both sides have a value, so a
        // mismatch is reported by the check above and never dereferences an empty optional.
        if (s.focus && record.focus_uri) {
            EXPECT_EQ(record.focus_uri->text(), *s.focus) << s.name;
        }
    }
    // A call that does not exist takes nothing and nothing fails.
    call::note_peer_capabilities(ua.agent, 99, far_message("Allow: UPDATE\n"));
    EXPECT_EQ(ua.agent.calls.count(99), 0U);
}

// The BYE carries three Reason values over two header lines, the first line holding two of them
// separated by a comma. The message itself is kept too.
TEST(FarEndFacts, EndRequestKeepsItsReasonValues) {
    CallerAgent ua;
    const CallHandle call = call::insert(ua.agent, CallRecord{});
    const RawMessage bye = ua_message(
        "BYE sip:a@192.0.2.1 SIP/2.0\nVia: SIP/2.0/UDP 198.51.100.7;branch=z9hG4bKb\nFrom: <sip:b@y>;tag=2\n"
        "To: <sip:a@x>;tag=1\nCall-ID: c\nCSeq: 2 BYE\nReason: Q.850;cause=16;text=\"Normal\", SIP;cause=200\n"
        "Reason: Q.850;cause=17\nContent-Length: 0\n\n");
    call::keep_end_request(ua.agent, call, bye);
    const CallRecord& record = ua.agent.calls.at(call);
    ASSERT_TRUE(record.end_message);
    EXPECT_EQ(record.end_message->method_text(), "BYE");
    // Of Q.850 16, SIP 200 and Q.850 17, the first two are kept in their order. The later Q.850
    // value neither replaces the first nor is added beside it.
    ASSERT_EQ(record.end_reasons.size(), 2U);
    EXPECT_EQ(record.end_reasons[0], reason::q850(16, "Normal"));
    EXPECT_EQ(record.end_reasons[1], reason::sip(200, ""));
    call::keep_end_request(ua.agent, 42, bye);  // no such call: nothing
}

// Three calls differ only in the peer address: none known, a routable one and a loopback one. The
// same loopback Contact host and SDP pass for the first and last, because without a routable peer
// there is no ground to refuse them.
TEST(Reachability, LoopbackIsRefusedOnlyTowardsARoutablePeer) {
    CallerAgent ua;
    const CallHandle nowhere = call::insert(ua.agent, CallRecord{});
    CallRecord routable;
    routable.peer_address = ua_addr("198.51.100.7:5060");
    const CallHandle far = call::insert(ua.agent, std::move(routable));
    CallRecord local;
    local.peer_address = ua_addr("127.0.0.1:5070");
    const CallHandle near = call::insert(ua.agent, std::move(local));
    const std::string loopback_sdp =
        ua_crlf("v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio 3000 RTP/AVP 0\n");

    EXPECT_TRUE(call::check_reachable(ua.agent, nowhere, "<sip:a@127.0.0.1>", loopback_sdp));
    EXPECT_TRUE(call::check_reachable(ua.agent, near, "<sip:a@127.0.0.1>;+sip.instance=\"<urn:x>\"", loopback_sdp));
    // No body is given here, so the refusal can only come from the Contact. The port and the
    // expires parameter must not hide the host from the check.
    auto contact = call::check_reachable(ua.agent, far, "<sip:a@127.0.0.1:5060>;expires=5", std::nullopt);
    ASSERT_FALSE(contact);
    EXPECT_TRUE(contact.error().holds<UaError::UnreachableAddress>());
    EXPECT_NE(contact.error().message().find("127.0.0.1 is not an address 198.51.100.7 can reach"), std::string::npos)
        << contact.error().message();
    // Now the Contact is fine, and written without angle brackets, so the refusal comes from the
    // address inside the SDP.
    auto media = call::check_reachable(ua.agent, far, "sip:a@192.0.2.1", loopback_sdp);
    ASSERT_FALSE(media);
    EXPECT_TRUE(media.error().holds<UaError::UnreachableAddress>());
    // A body that doesn't parse offers no address to judge and passes. The host name on the next
    // line passes as well: the check refuses what it recognises as loopback, not what it can't
    // classify.
    EXPECT_TRUE(call::check_reachable(ua.agent, far, "sip:a@192.0.2.1", std::string("not sdp")));
    EXPECT_TRUE(call::check_reachable(ua.agent, far, "<sip:a@pc.example.com>", std::nullopt));
}

// The far end counts as holding when it has at least one active stream and every active stream is
// held. A stream is held when it is sendonly, inactive or has a null address; a stream with port 0
// is refused and does not count.
TEST(FarEndHold, HeldThereFollowsTheActiveStreams) {
    struct Case {
        const char* name;
        std::string body;
        bool held;
    };
    const std::string head = "v=0\no=far 1 1 IN IP4 198.51.100.7\ns=-\n";
    const std::vector<Case> cases = {
        {"sendrecv", head + "c=IN IP4 198.51.100.7\nt=0 0\nm=audio 4000 RTP/AVP 0\n", false},
        {"sendonly", head + "c=IN IP4 198.51.100.7\nt=0 0\nm=audio 4000 RTP/AVP 0\na=sendonly\n", true},
        {"inactive at session level", head + "c=IN IP4 198.51.100.7\nt=0 0\na=inactive\nm=audio 4000 RTP/AVP 0\n", true},
        {"null address with a TTL", head + "c=IN IP4 0.0.0.0/127\nt=0 0\nm=audio 4000 RTP/AVP 0\n", true},
        {"stream's own null address", head + "t=0 0\nm=audio 4000 RTP/AVP 0\nc=IN IP6 ::\n", true},
        {"a host name is not null", head + "c=IN IP4 host.example.com\nt=0 0\nm=audio 4000 RTP/AVP 0\n", false},
        {"no c= at all", head + "t=0 0\nm=audio 4000 RTP/AVP 0\n", false},
        {"recvonly", head + "c=IN IP4 198.51.100.7\nt=0 0\nm=audio 4000 RTP/AVP 0\na=recvonly\n", false},
        {"only a refused stream", head + "c=IN IP4 0.0.0.0\nt=0 0\nm=audio 0 RTP/AVP 0\n", false},
        {"one held, one active",
         head + "c=IN IP4 198.51.100.7\nt=0 0\nm=audio 4000 RTP/AVP 0\na=sendonly\nm=video 4002 RTP/AVP 96\n", false},
        {"refused stream beside a held one",
         head + "c=IN IP4 198.51.100.7\nt=0 0\nm=audio 4000 RTP/AVP 0\na=inactive\nm=video 0 RTP/AVP 96\n", true},
    };
    for (const auto& c : cases) {
        const std::string wire = ua_crlf(c.body);
        auto parsed = sdp::parse_default(as_bytes(wire));
        ASSERT_TRUE(parsed.has_value()) << c.name;
        CallRecord record;
        // Starts from the opposite of the expected value, so the test fails if
        // set_remote_description writes the flag in one direction only.
        record.held_there = !c.held;
        call::set_remote_description(record, *parsed);
        EXPECT_EQ(record.held_there, c.held) << c.name;
        EXPECT_TRUE(record.remote_description) << c.name;
    }
}

// Storing a second description replaces the first, but two facts drawn from it behave differently:
// the stream directions stay as first recorded, and the session version never goes down.
TEST(LocalDescription, StreamDirectionsComeFromTheFirstAndTheVersionOnlyRises) {
    // The result is dereferenced without a check, so the texts passed in must be valid SDP.
    auto parse = [](std::string_view text) {
        const std::string wire = ua_crlf(text);
        return *sdp::parse_default(as_bytes(wire));
    };
    CallRecord record;
    call::store_local_description(
        record, parse("v=0\no=- 1 5 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nm=audio 3000 RTP/AVP 0\n"
                      "a=sendonly\nm=video 3002 RTP/AVP 96\n"));
    // Audio is sendonly, recorded as 1. Video names no direction, which means sendrecv, recorded
    // as 0.
    EXPECT_EQ(record.stream_directions, (std::vector<std::uint8_t>{1, 0}));
    EXPECT_EQ(record.session_version, 5U);
    call::store_local_description(
        record, parse("v=0\no=- 1 3 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nm=audio 3000 RTP/AVP 0\n"));
    // The second description has one stream with no direction and would give {0} if the list were
    // rebuilt. Its version 3 is below the stored 5, so 5 stands.
    EXPECT_EQ(record.stream_directions, (std::vector<std::uint8_t>{1, 0}));
    EXPECT_EQ(record.session_version, 5U);
    // One stream instead of two shows that the description itself was replaced, although the
    // values above were not.
    EXPECT_EQ(record.local_description->media.size(), 1U);
}

// The Contact is put together each time it is asked for. A call whose account exists uses the
// account's address, any other call uses the text stored on its record, and the call's own
// parameters are appended to that.
TEST(CallContact, AccountContactOrStoredContactWithTheCallsParameters) {
    CallerAgent ua;
    CallRecord own;
    own.contact = "<sip:leg@192.0.2.1>";
    own.contact_params = ";+sip.src";
    const CallHandle without_account = call::insert(ua.agent, std::move(own));
    EXPECT_EQ(call::contact_header(ua.agent, without_account, ua.now()), "<sip:leg@192.0.2.1>;+sip.src");

    CallRecord placed;
    placed.account = ua.account;
    // A value that must not appear while the account exists, and that becomes the answer once the
    // account is removed below.
    placed.contact = "<sip:unused@192.0.2.1>";
    const CallHandle with_account = call::insert(ua.agent, std::move(placed));
    EXPECT_EQ(call::contact_header(ua.agent, with_account, ua.now()), "<sip:alice@192.0.2.1:5060>");
    EXPECT_FALSE(call::account_has_instance(ua.agent, with_account));
    // The account is changed after the call was inserted, and the next header already carries the
    // instance, so nothing is cached on the record.
    ua.account_record().has_instance = true;
    ua.account_record().instance_id = "urn:uuid:1";
    EXPECT_TRUE(call::account_has_instance(ua.agent, with_account));
    EXPECT_EQ(call::contact_header(ua.agent, with_account, ua.now()),
              "<sip:alice@192.0.2.1:5060>;+sip.instance=\"<urn:uuid:1>\"");

    // The account gone: the call's own Contact stands.
    ua.agent.accounts.clear();
    EXPECT_EQ(call::contact_header(ua.agent, with_account, ua.now()), "<sip:unused@192.0.2.1>");
    EXPECT_FALSE(call::account_has_instance(ua.agent, with_account));
    // An unknown call yields an empty string, not an error, so callers have to treat empty as
    // having no Contact.
    EXPECT_EQ(call::contact_header(ua.agent, 77, ua.now()), "");
}

// set_focus edits the parameter string and leaves the other parameters as they were. Adding twice
// gives one isfocus, and removing an absent one changes nothing.
TEST(CallContact, FocusParameterIsAddedAndRemovedAlone) {
    struct Case {
        std::string before;
        bool on;
        std::string after;
    };
    // Parameters are matched whole: removing isfocus from ";isfocused" must not leave ";ed".
    // Position doesn't matter for removal, as the two cases with isfocus before and after +sip.src
    // show.
    const std::vector<Case> cases = {
        {"", true, ";isfocus"},
        {";isfocus", true, ";isfocus"},
        {";+sip.src", true, ";+sip.src;isfocus"},
        {";isfocus;+sip.src", false, ";+sip.src"},
        {";+sip.src;isfocus", false, ";+sip.src"},
        {";+sip.src", false, ";+sip.src"},
        {";isFocus", true, ";isFocus;isfocus"},  // compared with its letter case
        {";isfocused", false, ";isfocused"},
    };
    for (const auto& c : cases) {
        CallerAgent ua;
        CallRecord record;
        record.contact_params = c.before;
        const CallHandle call = call::insert(ua.agent, std::move(record));
        ASSERT_TRUE(call::set_focus(ua.agent, call, c.on));
        EXPECT_EQ(ua.agent.calls.at(call).contact_params, c.after) << c.before << " " << c.on;
    }
    CallerAgent ua;
    auto missing = call::set_focus(ua.agent, 3, true);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().holds<UaError::NoSuchCall>());
}

// check_can_offer either names the method for a new offer or refuses. A confirmed or consulting
// call uses INVITE, an early one uses UPDATE if the far end allows it, and an offer still open in
// either direction blocks another.
TEST(InDialogOffers, TheStateAndTheFarEndDecideTheMethod) {
    using Tag = message::Method::Tag;
    struct Case {
        const char* name;
        CallState state;
        bool update;
        bool dialog;
        // Puts an open offer on the record before it is inserted; most cases leave it alone.
        std::function<void(CallRecord&)> open;
        std::optional<Tag> method;  // none: refused
        bool in_progress;
    };
    const auto nothing = [](CallRecord&) {};
    // The three cases with an open offer are otherwise confirmed calls with a dialog, which would
    // get INVITE. The open offer alone therefore causes the refusal, and it has an error of its
    // own so that a caller can tell a passing obstacle from a call that can't be renegotiated in
    // its present state.
    const std::vector<Case> cases = {
        {"confirmed", CallState::Confirmed, true, true, nothing, Tag::Invite, false},
        {"consulting", CallState::Consulting, false, true, nothing, Tag::Invite, false},
        {"early, UPDATE allowed", CallState::Ringing, true, true, nothing, Tag::Update, false},
        {"early media, UPDATE allowed", CallState::EarlyMedia, true, true, nothing, Tag::Update, false},
        {"early without UPDATE", CallState::Ringing, false, true, nothing, std::nullopt, false},
        {"no dialog", CallState::Confirmed, true, false, nothing, std::nullopt, false},
        {"terminating", CallState::Terminating, true, true, nothing, std::nullopt, false},
        {"own offer pending", CallState::Confirmed, false, true,
         [](CallRecord& c) { c.pending_local_offer = PendingOffer{}; }, std::nullopt, true},
        {"far offer unanswered", CallState::Confirmed, false, true,
         [](CallRecord& c) { c.pending_remote_offer = WaitingOffer{}; }, std::nullopt, true},
        {"answer awaited in the ACK", CallState::Confirmed, false, true,
         [](CallRecord& c) { c.offer_awaits_ack = true; }, std::nullopt, true},
    };
    for (const auto& c : cases) {
        CallerAgent ua;
        CallRecord record;
        record.state = c.state;
        record.early_update = c.update;
        // No such dialog exists in this agent's endpoint, yet the cases with it succeed. The check
        // asks whether the record has a dialog, not whether the endpoint still knows it; that
        // shows up when sending.
        if (c.dialog) record.dialog = DialogId{{3, 1}};
        c.open(record);
        const CallHandle call = call::insert(ua.agent, std::move(record));
        auto route = renegotiate::check_can_offer(ua.agent, call);
        // Must be an ASSERT: the branches below read either the value or the error according to
        // this result.
        ASSERT_EQ(route.has_value(), c.method.has_value()) << c.name;
        if (route) {
            EXPECT_EQ(route->method, *c.method) << c.name;
        } else if (c.in_progress) {
            EXPECT_TRUE(route.error().holds<UaError::ChangeInProgress>()) << c.name;
        } else {
            EXPECT_TRUE(route.error().holds<UaError::CannotRenegotiate>()) << c.name;
        }
    }
    CallerAgent ua;
    EXPECT_TRUE(renegotiate::check_can_offer(ua.agent, 9).error().holds<UaError::NoSuchCall>());
}

// A call confirmed by the far end's 2xx, its dialog bound on the record.
CallHandle confirmed_call(CallerAgent& ua, CallState state = CallState::Confirmed) {
    const auto [call, invite] = ua.place();
    const auto events = ua.answer_endpoint(invite, 200, "far", "", kAnswerBody);
    const auto ok = first_of<endpoint::event::Established>(events);
    // An EXPECT because the ASSERT macros return without a value and so can't be used in a
    // function that returns a handle.
    EXPECT_TRUE(ok.has_value());
    (void)ua.agent.endpoint.send_ack(ok->dialog, std::nullopt, ua.now());
    (void)ua.sent();
    // The ACK has been sent and drained by now, so a test sees just the messages that follow. The
    // record is filled in by hand, which lets a caller ask for an early state even though the
    // endpoint's dialog is already confirmed.
    CallRecord& record = ua.agent.calls.at(call);
    record.dialog = ok->dialog;
    record.state = state;
    record.established = true;
    return call;
}

// The SDP says sendonly, but the pending offer's hold flag does not come from it: the UPDATE test
// below sends this same offer and expects hold to be false.
sdp::SessionDescription hold_offer() {
    const std::string wire =
        ua_crlf("v=0\no=- 1 2 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nm=audio 30000 RTP/AVP 0\na=sendonly\n");
    return *sdp::parse_default(as_bytes(wire));
}

TEST(InDialogOffers, ReinviteCarriesAllowTheCallersFieldsThenGruu) {
    CallerAgent ua;
    ua.account_record().has_instance = true;
    ua.account_record().instance_id = "urn:uuid:1";
    const CallHandle call = confirmed_call(ua);
    // One ordinary field, two that can't be sent because the name has a space or is empty, and one
    // in compact form. The bad ones are left out without failing the offer.
    const std::vector<HeaderField> headers = {{"X-One", "1"}, {"bad name", "dropped"}, {"", "dropped"}, {"s", "Topic"}};
    // The flags word is 1 | 0x10000. Its lowest bit sets hold, and the bits from 16 up give the
    // kind, here 1. Bit 0x100 is clear, so retried stays false.
    ASSERT_TRUE(renegotiate::send_offer(ua.agent, call, hold_offer(), 1 | 0x10000, headers, ua.now()));
    const auto out = requests_named(ua.sent_messages(), "INVITE");
    ASSERT_EQ(out.size(), 1U);
    const RawMessage& reinvite = out.front();
    std::vector<std::string> names;
    for (const auto& h : reinvite.headers()) names.emplace_back(reinvite.header_name_text(h));
    const auto allow = std::find(names.begin(), names.end(), "Allow");
    ASSERT_NE(allow, names.end());
    // Guards the three reads below, which would otherwise run past the end of the names.
    ASSERT_LT(allow + 3, names.end());
    EXPECT_EQ(*(allow + 1), "X-One");
    EXPECT_EQ(*(allow + 2), "Subject");  // a compact name is written in full
    EXPECT_EQ(*(allow + 3), "Supported");
    // Checks the length of the method list and not its text, so adding or removing a method in
    // Allow means changing this number.
    EXPECT_EQ(field(reinvite, "Allow").size(), 78U);
    EXPECT_EQ(field(reinvite, "Supported"), "gruu");
    EXPECT_EQ(field(reinvite, "Contact"), "<sip:alice@192.0.2.1:5060>;+sip.instance=\"<urn:uuid:1>\"");
    EXPECT_EQ(field(reinvite, "Content-Type"), "application/sdp");
    EXPECT_NE(reinvite.body().find("a=sendonly"), std::string_view::npos);
    // One X-One and no bad name add up to 1, so the caller's field isn't written twice.
    EXPECT_EQ(std::count(names.begin(), names.end(), "X-One") + std::count(names.begin(), names.end(), "bad name"), 1);

    const CallRecord& record = ua.agent.calls.at(call);
    ASSERT_TRUE(record.pending_local_offer);
    EXPECT_TRUE(record.pending_local_offer->hold);
    EXPECT_FALSE(record.pending_local_offer->retried);
    EXPECT_EQ(record.pending_local_offer->kind, 1);
    ASSERT_TRUE(record.pending_local_offer->transaction);
    EXPECT_EQ(record.pending_local_offer->transaction->kind, endpoint::TransactionId::Kind::InviteClient);
    // The index leads from the transaction back to the call. It and the record must hold the same
    // transaction, so both have to be updated together.
    EXPECT_EQ(ua.agent.calls_by_session_change.at(*record.pending_local_offer->transaction), call);

    // A second change waits for the first.
    auto again = renegotiate::send_offer(ua.agent, call, hold_offer(), 0, {}, ua.now());
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().holds<UaError::ChangeInProgress>());
    EXPECT_TRUE(ua.sent().empty());
}

TEST(InDialogOffers, EarlyDialogOffersByUpdateWithoutGruu) {
    CallerAgent ua;
    // The account has an instance, as in the INVITE test, so the missing gruu below is due to the
    // method and not to the account.
    ua.account_record().has_instance = true;
    ua.account_record().instance_id = "urn:uuid:1";
    const CallHandle call = confirmed_call(ua, CallState::EarlyMedia);
    // Needed for the early state: without it the offer would be refused, since an early call has
    // no other method to use.
    ua.agent.calls.at(call).early_update = true;
    // Here 0x100 sets retried and 2 shifted by 16 gives kind 2. The lowest bit is clear, so hold
    // is false.
    ASSERT_TRUE(renegotiate::send_offer(ua.agent, call, hold_offer(), 0x100 | (2U << 16), {}, ua.now()));
    const auto out = requests_named(ua.sent_messages(), "UPDATE");
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(field(out.front(), "Supported"), "");
    const CallRecord& record = ua.agent.calls.at(call);
    ASSERT_TRUE(record.pending_local_offer);
    EXPECT_FALSE(record.pending_local_offer->hold);
    EXPECT_TRUE(record.pending_local_offer->retried);
    EXPECT_EQ(record.pending_local_offer->kind, 2);
    // UPDATE runs in a non-INVITE transaction, so code that looks up an offer by its transaction
    // must handle both kinds.
    EXPECT_EQ(record.pending_local_offer->transaction->kind, endpoint::TransactionId::Kind::NonInviteClient);
}

// A send that fails must undo its own bookkeeping. If the pending offer stayed on the record,
// every later offer on this call would be refused as a change in progress.
TEST(InDialogOffers, FailedSendLeavesNoPendingOffer) {
    CallerAgent ua;
    const CallHandle call = confirmed_call(ua);
    // The dialog is gone under the call.
    ua.agent.calls.at(call).dialog = DialogId{{999, 9}};
    auto sent = renegotiate::send_offer(ua.agent, call, hold_offer(), 1, {}, ua.now());
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().holds<UaError::Send>());
    EXPECT_FALSE(ua.agent.calls.at(call).pending_local_offer);
    // The index is checked as well, since a leftover entry would tie a transaction to a call that
    // has no offer open.
    EXPECT_TRUE(ua.agent.calls_by_session_change.empty());
    EXPECT_TRUE(ua.sent().empty());
}

}  // namespace
