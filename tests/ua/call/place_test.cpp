// Placing a call: the INVITE's header fields as the stack writes them, who the
// call comes from under privacy, what trusted peers may see, and the refusals
// that leave nothing behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "../call_harness.h"
#include "ua/stir/passport.h"
#include "ua/stir/signer.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;

// Checks the same call from two sides: first the INVITE as it stands on the wire, then the
// CallRecord and the index the agent keeps for it. The two have to agree on Call-ID and CSeq.
TEST(PlaceCall, FirstInviteCarriesTheStacksFieldsAndTheCallWaitsOnIt) {
    CallerAgent ua;
    const auto [call, invite] = ua.place();
    EXPECT_EQ(call, 0U);
    EXPECT_EQ(invite.method_text(), "INVITE");
    EXPECT_EQ(invite.request_uri_text(), "sip:bob@example.com");
    EXPECT_EQ(field(invite, "To"), "<sip:bob@example.com>");
    // The first 31 characters are exactly the quoted name and the bracketed URI. The From tag
    // comes after them and differs from call to call, so it is left out of the compare.
    EXPECT_EQ(field(invite, "From").substr(0, 31), "\"Alice\" <sip:alice@example.com>");
    EXPECT_EQ(field(invite, "CSeq"), "1 INVITE");
    EXPECT_EQ(field(invite, "Contact"), "<sip:alice@192.0.2.1:5060>");
    EXPECT_EQ(field(invite, "Allow"), "INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO");
    // The endpoint adds 100rel: reliable provisionals are answered with PRACK.
    EXPECT_EQ(field(invite, "Supported"), "timer, replaces, 100rel");
    // field() gives an empty string for a header field the message does not have, so this and the
    // other empty compares state that the field is absent.
    EXPECT_EQ(field(invite, "Session-Expires"), "");
    EXPECT_EQ(field(invite, "Require"), "");
    EXPECT_EQ(field(invite, "Content-Type"), "application/sdp");
    EXPECT_EQ(invite.body(), ua_crlf(kPlacedOffer));
    EXPECT_EQ(field(invite, "Privacy"), "");
    EXPECT_EQ(field(invite, "P-Asserted-Identity"), "");

    // This reference points into the agent's call table. Nothing reads through it once the second
    // place() below has added another entry.
    const CallRecord& record = ua.agent.calls.at(call);
    EXPECT_EQ(record.state, CallState::Calling);
    EXPECT_FALSE(record.incoming);
    ASSERT_TRUE(record.call_id);
    EXPECT_EQ(field(invite, "Call-ID"), *record.call_id);
    // The Call-ID is generated, so only its length can be fixed here. Its value is checked against
    // the wire just above.
    EXPECT_EQ(record.call_id->size(), 32U);
    EXPECT_EQ(record.peer_address, ua_addr("198.51.100.7:5060"));
    ASSERT_TRUE(record.invite_transaction);
    // Responses to the INVITE find their call through calls_by_invite, so the key held in the
    // record must lead back to the same handle.
    EXPECT_EQ(ua.agent.calls_by_invite.at(*record.invite_transaction), call);
    EXPECT_TRUE(record.local_description);
    EXPECT_TRUE(record.offer_sent);
    // The record's counter equals the number just sent in "1 INVITE".
    EXPECT_EQ(record.local_cseq, 1U);

    // The next call takes the next handle and its own Call-ID.
    const auto [second, second_invite] = ua.place();
    EXPECT_EQ(second, 1U);
    EXPECT_NE(field(second_invite, "Call-ID"), field(invite, "Call-ID"));
}

// One row of the privacy table. The flags, trusted peers and application headers go in; the
// remaining members are what the INVITE and the call record must then show. An empty privacy_field
// or asserted means the INVITE has no such field.
struct PrivacyCase {
    const char* name;
    privacy::Privacy flags;
    std::vector<IpAddress> trusted;
    std::vector<HeaderField> headers;
    std::string from;  // the start of the From value
    std::string privacy_field;
    std::string asserted;
    // Expected prefer_temporary_gruu of the call. In the table it is true when the account sets a
    // privacy flag or when the application's own Privacy field says "user".
    bool temporary_gruu;
};

// The From value follows the account's flags alone: the row whose application field says "user"
// still shows Alice. The Privacy field is the application's if it wrote one, otherwise the flags
// joined by semicolons. P-Asserted-Identity goes out only when the destination is among the
// trusted peers.
TEST(PlaceCall, PrivacyDecidesFromPrivacyAndAssertedIdentity) {
    const std::string anonymous = "\"Anonymous\" <sip:anonymous@anonymous.invalid>";
    ASSERT_EQ(anonymous.size(), 45U);
    // This is the address the default request sends to, so listing it makes the destination
    // trusted. The other address is never the destination and stands for a trust list that does
    // not match.
    const auto far = *IpAddress::parse("198.51.100.7");
    const auto other = *IpAddress::parse("203.0.113.9");
    const std::vector<PrivacyCase> cases = {
        {"none", {}, {}, {}, "\"Alice\" <sip:alice@example.com>", "", "", false},
        {"id alone, no trusted peers", {.id = true}, {}, {}, anonymous, "id", "", true},
        {"every flag",
         {.header = true, .session = true, .user = true, .id = true, .critical = true},
         {},
         {},
         anonymous,
         "header;session;user;id;critical",
         "",
         true},
        {"the application's Privacy stands", {.id = true}, {}, {{"Privacy", "none"}}, anonymous, "none", "", true},
        {"a Privacy field asks for the temporary GRUU", {}, {}, {{"privacy", "user"}}, "\"Alice\" <sip:alice@example.com>", "user", "", true},
        {"trusted destination sees the account's own identity",
         {.user = true},
         {far},
         {},
         anonymous,
         "user",
         "\"Alice\" <sip:alice@example.com>",
         true},
        {"untrusted destination loses the application's identity",
         {},
         {other},
         {{"P-Asserted-Identity", "<sip:boss@example.com>"}},
         "\"Alice\" <sip:alice@example.com>",
         "",
         "",
         false},
        {"trusted destination keeps the application's identity",
         {.id = true},
         {far},
         {{"P-Asserted-Identity", "<sip:boss@example.com>"}},
         anonymous,
         "id",
         "<sip:boss@example.com>",
         true},
    };
    for (const auto& c : cases) {
        // Each row gets its own agent, because the flags and trusted peers are written into the
        // account record and would carry over to the next row.
        CallerAgent ua;
        ua.account_record().privacy = c.flags;
        ua.account_record().trusted_peers = c.trusted;
        PlaceRequest r = ua.request();
        r.headers = c.headers;
        const auto [call, invite] = ua.place(r);
        const std::string from = field(invite, "From");
        EXPECT_EQ(from.substr(0, c.from.size()), c.from) << c.name;
        // The tag must start right where the expected text ends. With the prefix compare above,
        // this rules out any extra parameter between the URI and the tag.
        EXPECT_EQ(from.find(";tag="), c.from.size()) << c.name;
        EXPECT_EQ(field(invite, "Privacy"), c.privacy_field) << c.name;
        // Counting the values catches a second Privacy field, which reading one value could miss.
        // The row with the id flag and the application's "none" would show it if both were
        // written.
        EXPECT_EQ(message::header_values_named(invite, "Privacy").size(), c.privacy_field.empty() ? 0U : 1U) << c.name;
        EXPECT_EQ(field(invite, "P-Asserted-Identity"), c.asserted) << c.name;
        EXPECT_EQ(field(invite, "P-Preferred-Identity"), "") << c.name;
        EXPECT_EQ(ua.agent.calls.at(call).prefer_temporary_gruu, c.temporary_gruu) << c.name;
        // The record must hold the same identity that went out in From, anonymous or not.
        EXPECT_EQ(ua.agent.calls.at(call).local_address.substr(0, c.from.size()), c.from) << c.name;
    }
}

// An offer that cannot be parsed does not stop the call. It is sent byte for byte and counts as an
// offer sent, but the record then has no local description.
TEST(PlaceCall, ApplicationFieldsComeLastAndUnreadableOffersGoUnchanged) {
    CallerAgent ua;
    PlaceRequest r = ua.request();
    r.headers = {{"X-First", "1"}, {"Subject", "hello"}, {"X-Last", "2"}};
    const std::string garbage = "this is not a session description";
    // The bytes are wrapped directly, without sdp_bytes, so the body compare below can use the
    // same string unchanged.
    r.offer = SharedBytes(as_bytes(garbage));
    const auto [call, invite] = ua.place(r);
    const auto headers = invite.headers();
    ASSERT_GE(headers.size(), 3U);
    // The names are views into the text of the invite, which therefore has to outlive this vector.
    std::vector<std::string_view> names;
    for (const auto& h : headers) names.push_back(invite.header_name_text(h));
    const auto first = std::find(names.begin(), names.end(), "X-First");
    ASSERT_NE(first, names.end());
    // Makes sure two more names follow X-First before they are read through first + 1 and first +
    // 2, and that the loop's start at first + 3 is not past the end.
    ASSERT_LE(first + 3, names.end());
    EXPECT_EQ(*(first + 1), "Subject");
    EXPECT_EQ(*(first + 2), "X-Last");
    // Nothing the stack writes follows them, the framing fields aside.
    for (auto it = first + 3; it != names.end(); ++it) EXPECT_TRUE(*it == "Content-Type" || *it == "Content-Length") << *it;
    EXPECT_EQ(invite.body(), garbage);
    const CallRecord& record = ua.agent.calls.at(call);
    EXPECT_FALSE(record.local_description);
    EXPECT_TRUE(record.offer_sent);
}

// Each setting leaves its own mark. The instance adds gruu to Supported and +sip.instance to
// Contact, focus adds isfocus, and the recording metadata adds Require: siprec, +sip.src and a
// multipart body.
TEST(PlaceCall, SessionTimerInstanceFocusAndRecordingShowInTheInvite) {
    CallerAgent ua;
    AccountRecord& a = ua.account_record();
    a.timer_request = 1800;
    a.has_instance = true;
    a.instance_id = "urn:uuid:00000000-0000-1000-8000-000000000001";
    PlaceRequest r = ua.request();
    r.focus = true;
    r.recording_metadata = std::make_shared<const std::string>("<recording xmlns='urn:ietf:params:xml:ns:recording:1'/>");
    const auto [call, invite] = ua.place(r);
    EXPECT_EQ(field(invite, "Supported"), "timer, replaces, gruu, 100rel");
    EXPECT_EQ(field(invite, "Session-Expires"), "1800");
    EXPECT_EQ(field(invite, "Min-SE"), "");
    EXPECT_EQ(field(invite, "Require"), "siprec");
    EXPECT_EQ(field(invite, "Contact"),
              "<sip:alice@192.0.2.1:5060>;+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-000000000001>\""
              ";isfocus;+sip.src");
    // Only the first 16 characters are compared, up to and including the semicolon, since the
    // parameters after it are not fixed by this test.
    EXPECT_EQ(field(invite, "Content-Type").substr(0, 16), "multipart/mixed;");
}

// Regression: a placed call's Session-Expires took the account's session interval, not its timer request.
TEST(PlaceCall, SessionExpiresAsksForTheAccountsTimerRequest) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> timer_request;
        std::optional<Duration> session_interval;  // what the account accepts from callers
        std::string session_expires;
    };
    // The two settings differ in every row, so reading the wrong one shows at once: the first row
    // would give 1800 instead of 1200, and the last would give 1800 where no field is wanted.
    const Case cases[] = {
        {"asks less than it accepts", 1200, Duration::from_secs(1800), "1200"},
        {"asks more than it accepts", 3600, Duration::from_secs(90), "3600"},
        {"asks while accepting none", 900, std::nullopt, "900"},
        {"accepts but asks for none", std::nullopt, Duration::from_secs(1800), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallerAgent ua;
        ua.account_record().timer_request = c.timer_request;
        ua.account_record().session_interval = c.session_interval;
        const auto [call, invite] = ua.place();
        EXPECT_EQ(field(invite, "Session-Expires"), c.session_expires);
        // Support for timers is announced in every row, including the one that asks for no
        // interval.
        EXPECT_EQ(field(invite, "Supported"), "timer, replaces, 100rel");
        EXPECT_EQ(field(invite, "Min-SE"), "");
        EXPECT_EQ(ua.agent.calls.at(call).timer_request, c.timer_request);
    }
}

// One way for placing to fail. The setup spoils the agent, the request or the account id, all
// passed by reference, and the predicate then checks which kind of error came back.
struct Refusal {
    const char* name;
    std::function<bool(const UaError&)> expected;
    std::function<void(CallerAgent&, PlaceRequest&, AccountId&)> setup;
};

// Every row starts from a request that would otherwise be placed and changes what its name says.
// Whatever the reason, a refusal must come before any state, datagram or event exists.
TEST(PlaceCall, RefusalsLeaveNoCallAndSendNothing) {
    const std::vector<Refusal> cases = {
        {"unknown account", [](const UaError& e) { return e.holds<UaError::NoSuchAccount>(); },
         [](CallerAgent&, PlaceRequest&, AccountId& id) { id = 77; }},
        {"a field the stack writes", [](const UaError& e) { return e.holds<UaError::Header>(); },
         [](CallerAgent&, PlaceRequest& r, AccountId&) { r.headers = {{"Via", "SIP/2.0/UDP x"}}; }},
        {"a name that is no token", [](const UaError& e) { return e.holds<UaError::Header>(); },
         [](CallerAgent&, PlaceRequest& r, AccountId&) { r.headers = {{"Bad Name", "x"}}; }},
        {"server not located", [](const UaError& e) { return e.holds<UaError::NotLocated>(); },
         [](CallerAgent& ua, PlaceRequest&, AccountId&) { ua.account_record().server_address.reset(); }},
        {"loopback contact towards a routable peer", [](const UaError& e) { return e.holds<UaError::UnreachableAddress>(); },
         [](CallerAgent& ua, PlaceRequest&, AccountId&) { ua.agent.accounts.set_contact_uri(ua.account, "sip:alice@127.0.0.1"); }},
        {"unspecified contact", [](const UaError& e) { return e.holds<UaError::UnreachableAddress>(); },
         [](CallerAgent& ua, PlaceRequest&, AccountId&) { ua.agent.accounts.set_contact_uri(ua.account, "sip:alice@0.0.0.0"); }},
        {"loopback media address", [](const UaError& e) { return e.holds<UaError::UnreachableAddress>(); },
         [](CallerAgent&, PlaceRequest& r, AccountId&) {
             // The account's contact stays at its routable default here, so the loopback address
             // in the session description is what causes the refusal.
             r.offer = sdp_bytes("v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio 3000 RTP/AVP 0\n");
         }},
        {"signing without a wall clock", [](const UaError& e) { return e.holds<UaError::NoWallClock>(); },
         [](CallerAgent& ua, PlaceRequest&, AccountId&) { ua.account_record().stir_signer = agent::AccountSigner{}; }},
        {"a signer without an origination identifier", [](const UaError& e) { return e.holds<UaError::Signing>(); },
         [](CallerAgent& ua, PlaceRequest&, AccountId&) {
             // With the clock known, the refusal cannot be the NoWallClock of the row before and
             // has to come from the signing itself.
             ua.agent.verification.set_wall_clock(1'700'000'000, ua.now());
             agent::AccountSigner signer;
             signer.key = stir::signer::create(ByteView(std::vector<std::uint8_t>(32, 0x11)), "https://cert.example/a.pem").value();
             ua.account_record().stir_signer = signer;
         }},
        {"an unknown transport", [](const UaError& e) { return e.holds<UaError::Send>(); },
         [](CallerAgent&, PlaceRequest& r, AccountId&) {
             // The address is the usual peer. Only the transport id is wrong, as nothing has been
             // bound under 9.
             r.destination = ExplicitDestination{9, ua_addr("198.51.100.7:5060")};
         }},
    };
    for (const auto& c : cases) {
        CallerAgent ua;
        PlaceRequest r = ua.request();
        // A copy, so that a setup can replace the id without changing the account the harness
        // itself refers to.
        AccountId id = ua.account;
        c.setup(ua, r, id);
        auto placed = call::place(ua.agent, id, r, ua.now());
        // Stops the test if the call was placed after all, since error() may only be read from a
        // failed result.
        ASSERT_FALSE(placed.has_value()) << c.name;
        EXPECT_TRUE(c.expected(placed.error())) << c.name << ": " << placed.error().message();
        EXPECT_TRUE(ua.agent.calls.empty()) << c.name;
        EXPECT_TRUE(ua.agent.calls_by_invite.empty()) << c.name;
        EXPECT_TRUE(ua.sent().empty()) << c.name;
        EXPECT_TRUE(ua.events().empty()) << c.name;
    }
}

// An INVITE too large for a datagram, with no stream open: the placing fails,
// and the stream is asked for at once, not at the next input; once one is
// bound the same call goes over it.
TEST(PlaceCall, InviteTooLargeForADatagramAsksForAStreamAtOnce) {
    CallerAgent ua;
    PlaceRequest r = ua.request();
    // The padding alone is 1400 bytes, so the INVITE passes the 1300-byte limit whatever its other
    // fields add.
    r.offer = sdp_bytes(std::string(kPlacedOffer) + "a=x-pad:" + std::string(1400, 'p') + "\n");
    auto placed = call::place(ua.agent, ua.account, r, ua.now());
    ASSERT_FALSE(placed.has_value());
    EXPECT_TRUE(placed.error().holds<UaError::Send>()) << placed.error().message();
    EXPECT_TRUE(ua.agent.calls.empty());
    EXPECT_TRUE(ua.sent().empty());
    // Reading the events also empties the queue, so the check at the end of the test sees only
    // what the second placing raised.
    const auto wanted = of_kind<ev::TransportWanted>(ua.events());
    ASSERT_EQ(wanted.size(), 1U);
    EXPECT_EQ(wanted[0].protocol, Protocol::Tcp);
    EXPECT_EQ(wanted[0].destination, ua_addr("198.51.100.7:5060"));
    EXPECT_GT(wanted[0].request_bytes, 1300U);
    EXPECT_EQ(wanted[0].limit_bytes, 1300U);

    // The stream goes to the same address the event named. Transport 5 is the id expected on the
    // INVITE below.
    ASSERT_TRUE(drive(ua.agent, ua::input::Bound{5, Protocol::Tcp, ua.local, ua_addr("198.51.100.7:5060")}, ua.now()));
    // The failed attempt left no call behind, so nothing is resent by itself. The application has
    // to place the request again, and exactly one INVITE results.
    ASSERT_TRUE(call::place(ua.agent, ua.account, r, ua.now()).has_value());
    const auto out = ua.sent();
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].transport, 5U);
    EXPECT_TRUE(of_kind<ev::TransportWanted>(ua.events()).empty());
}

// A signing account once the agent knows the wall clock: the INVITE carries a
// PASSporT of the time since it was given, and a Date of the same second
// unless the application wrote its own.
TEST(PlaceCall, SigningAccountCarriesIdentityAndDateOfTheWallClock) {
    const std::vector<std::uint8_t> scalar(32, 0x11);
    agent::AccountSigner signer;
    signer.key = stir::signer::create(ByteView(scalar), "https://cert.example/a.pem").value();
    signer.number = "12155551212";
    signer.attestation = 'B';
    const stir::Origid origid = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x42, 0xd3, 0xa4, 0x56, 0x42, 0x66, 0x55, 0x44, 0, 1};

    // The target decides the PASSporT's destination. A user=phone URI is reduced to its digits,
    // +1-215-555-1213 becoming 12155551213, while any other URI is kept as a URI.
    struct Case {
        const char* target;
        bool own_date;
        stir::PassportDest dest;
    };
    const Case cases[] = {
        {"sip:+1-215-555-1213@example.com;user=phone", false, stir::passport::dest_for_number("12155551213")},
        {"sip:bob@example.com", false, stir::passport::dest_for_uri("sip:bob@example.com")},
        {"sip:bob@example.com", true, stir::passport::dest_for_uri("sip:bob@example.com")},
    };
    for (const Case& c : cases) {
        CallerAgent ua;
        ua.account_record().stir_signer = signer;
        ua.account_record().origination_id = origid;
        // The clock must be given before time moves on, as the agent counts from this moment.
        // After 2.5 seconds it stands at 1'700'000'002.5, and the fraction is dropped: iat is
        // 1'700'000'002 and Date reads 22:13:22.
        ua.agent.verification.set_wall_clock(1'700'000'000, ua.now());
        ua.advance_to(ua.now_ms + 2'500);
        (void)ua.sent();
        PlaceRequest r = ua.request(c.target);
        // The lower-case name still counts as Date and keeps the stack from using its own value.
        // The PASSporT's iat does not follow it and stays on the agent's clock.
        if (c.own_date) r.headers = {{"date", "Mon, 01 Jan 2024 00:00:00 GMT"}};
        const auto [call, invite] = ua.place(r);
        const std::string identity = field(invite, "Identity");
        ASSERT_FALSE(identity.empty()) << c.target;
        auto passport = stir::decode_passport(identity, stir::kFetchableSchemes, 60, false, nullptr);
        ASSERT_TRUE(passport.has_value()) << c.target;
        EXPECT_EQ(passport->iat, 1'700'000'002u) << c.target;
        EXPECT_EQ(passport->orig, "12155551212");
        EXPECT_EQ(passport->dest, c.dest) << c.target;
        EXPECT_EQ(passport->attestation, stir::Attestation::B);
        EXPECT_EQ(passport->origid, origid);
        EXPECT_EQ(passport->info, "https://cert.example/a.pem");
        EXPECT_EQ(field(invite, "Date"), c.own_date ? "Mon, 01 Jan 2024 00:00:00 GMT" : "Tue, 14 Nov 2023 22:13:22 GMT")
            << c.target;
    }
}

// The counterpart of the loopback rows among the refusals: a loopback contact and media address
// are accepted once the peer is on loopback too.
TEST(PlaceCall, LoopbackContactIsFineTowardsALoopbackPeer) {
    CallerAgent ua;
    ua.agent.accounts.set_contact_uri(ua.account, "sip:alice@127.0.0.1:5060");
    PlaceRequest r = ua.request();
    r.offer = sdp_bytes("v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio 3000 RTP/AVP 0\n");
    // The explicit destination takes the place of the account's server address, which is why the
    // record's peer is port 5070 on loopback.
    r.destination = ExplicitDestination{0, ua_addr("127.0.0.1:5070")};
    auto placed = call::place(ua.agent, ua.account, r, ua.now());
    ASSERT_TRUE(placed.has_value()) << placed.error().message();
    EXPECT_EQ(ua.agent.calls.at(*placed).peer_address, ua_addr("127.0.0.1:5070"));
}

}  // namespace
