// REGISTER and what the registrar's answers do to the registration.

#include "registration_fixture.h"
#include "ua/push.h"

namespace brenvo::agent::test {
namespace {

using message::HeaderName;
using Tag = HeaderName::Tag;

// Checks one account's registration from both sides: the REGISTER it puts on the wire and what
// each answer does to its record, state, events and next deadline. The tests usually let the
// fixture send a REGISTER, feed back a status with extra header lines, then read the events or
// move a millisecond clock by hand to see when the next REGISTER leaves. Reading events or sent
// messages empties them, so a later read shows only what came since, and tests discard events
// before a step they want to see alone. LargeRegister adds a request that fits a datagram only
// until it must carry credentials. all_values collects repeated headers of one name, matched
// exactly, for the Supported test.
std::vector<std::string> all_values(const RawMessage& m, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& span : m.headers()) {
        if (m.header_name_text(span) == name) out.emplace_back(m.header_value_text(span));
    }
    return out;
}

// The registration keeps one Call-ID for its whole life and counts CSeq up from 1, so the removal
// at the end is number 2 of the same series. The display name belongs in From only; To and Contact
// stay bare.
TEST(Register, OneCallIdRisingCseqAndTheAccountsTexts) {
    RegistrarFixture f([](AccountRecord r) { return accounts::set_display_name(std::move(r), "Alice"); });
    const RawMessage first = f.start();
    EXPECT_EQ(f.cseq_of(first), 1U);
    EXPECT_EQ(f.call_id_of(first), *f.reg().call_id);
    EXPECT_EQ(std::string(first.request_uri_text()), "sip:example.com");
    EXPECT_EQ(header(first, "To"), "<sip:alice@example.com>");
    // rfind with position 0 is a prefix test, which leaves the tag's value open.
    EXPECT_EQ(header(first, "From").rfind("\"Alice\" <sip:alice@example.com>;tag=", 0), 0U);
    EXPECT_EQ(header(first, "Contact"), "<sip:alice@192.0.2.1:5060>");
    EXPECT_EQ(header(first, "Expires"), "3600");
    EXPECT_TRUE(header(first, "Route").empty());
    EXPECT_EQ(of_kind<ev::Registering>(f.events()).size(), 1U);
    f.reply(first, 200, "Expires: 3600\n");
    // A removal is the same REGISTER with an Expires of 0, so it must carry the old Call-ID and a
    // higher CSeq for the registrar to accept it in order.
    ASSERT_TRUE(registration::unregister(f.agent, f.id, f.now()));
    const RawMessage second = f.one_register();
    EXPECT_EQ(f.call_id_of(second), f.call_id_of(first));
    EXPECT_EQ(f.cseq_of(second), 2U);
    EXPECT_EQ(header(second, "Expires"), "0");
}

// The grant is taken from the expires of this end's own Contact, then from the Expires header, and
// with neither it is the 3600 s asked for. An expires that is not a number counts as absent, so
// "soon" beside "Expires: 300" gives 300, and another device's 10 s in the same list is passed
// over.
TEST(Register, GrantAndRefreshPoint) {
    // The refresh column fits one rule: 85% of the grant, moved forward to leave 30 s before
    // expiry, but not earlier than half the grant. So 1800 gives 1530; 60 gives 30, since 51 would
    // leave only 9 s; 40 gives 20, since 40 - 30 = 10 is below half. A 1 s grant still waits 1 s,
    // which keeps the refresh from firing at once.
    const struct {
        std::string_view extra;
        std::int64_t granted;
        std::int64_t refresh;
    } cases[] = {
        {"Contact: <sip:alice@192.0.2.1:5060>;expires=1800\nExpires: 3600\n", 1800, 1530},
        {"", 3600, 3060},
        {"Expires: 60\n", 60, 30},
        {"Expires: 1\n", 1, 1},
        {"Contact: <sip:other@192.0.2.9>;expires=10, <sip:alice@192.0.2.1:5060>;expires=40\n", 40, 20},
        {"Contact: <sip:alice@192.0.2.1:5060>;expires=soon\nExpires: 300\n", 300, 255},
    };
    for (const auto& c : cases) {
        RegistrarFixture f;
        f.registered(c.extra);
        const auto registered = of_kind<ev::Registered>(f.events());
        ASSERT_EQ(registered.size(), 1U) << c.extra;
        EXPECT_EQ(registered[0].expires, Duration::from_secs(c.granted)) << c.extra;
        EXPECT_EQ(registered[0].refresh_in, Duration::from_secs(c.refresh)) << c.extra;
        EXPECT_EQ(registration::state(f.agent, f.id), static_cast<std::uint8_t>(RegistrationState::Registered));
        // The answer arrives at time 0 on the fixture's clock, so the refresh point is also an
        // absolute time. One millisecond before it nothing may go out; on it exactly one REGISTER
        // does.
        f.advance_to(static_cast<std::uint64_t>(c.refresh) * 1000 - 1);
        EXPECT_TRUE(f.registers().empty()) << c.extra;
        f.advance_to(static_cast<std::uint64_t>(c.refresh) * 1000);
        const RawMessage refresh = f.one_register();
        EXPECT_EQ(f.cseq_of(refresh), 2U);
        EXPECT_EQ(of_kind<ev::Refreshing>(f.events()).size(), 1U) << c.extra;
        EXPECT_EQ(registration::state(f.agent, f.id), static_cast<std::uint8_t>(RegistrationState::Refreshing));
    }
}

// The registrar's Contact for this end is found by RFC 3261 section 19.1.4
// comparison, and its expires is the Contact's own parameter, not one inside
// the URI.
TEST(Register, GrantIsReadFromTheContactThatIsOursByUriComparison) {
    // The first five rows match this end's Contact: an unknown URI parameter is ignored, the
    // scheme and the parameter name ignore case, %61 is "a", and without angle brackets the
    // parameter belongs to the header. The next five differ in a part that counts: the missing
    // port, transport, the case of the user, maddr and user. In the last the URI matches, but its
    // expires sits inside the brackets and is no grant.
    const struct {
        std::string_view contact;
        std::int64_t granted;
    } cases[] = {
        {"<sip:alice@192.0.2.1:5060;ob>;expires=100", 100},
        {"<SIP:alice@192.0.2.1:5060>;expires=100", 100},
        {"<sip:%61lice@192.0.2.1:5060>;expires=100", 100},
        {"<sip:alice@192.0.2.1:5060>;EXPIRES=100", 100},
        {"sip:alice@192.0.2.1:5060;expires=100", 100},
        {"<sip:alice@192.0.2.1>;expires=100", 300},
        {"<sip:alice@192.0.2.1:5060;transport=udp>;expires=100", 300},
        {"<sip:Alice@192.0.2.1:5060>;expires=100", 300},
        {"<sip:alice@192.0.2.1:5060;maddr=192.0.2.1>;expires=100", 300},
        {"<sip:alice@192.0.2.1:5060;user=phone>;expires=100", 300},
        {"<sip:alice@192.0.2.1:5060;expires=100>", 300},
    };
    for (const auto& c : cases) {
        RegistrarFixture f;
        // The Expires header is the fallback, so a result of 300 shows that the Contact gave no
        // grant, and 100 that it did.
        f.registered("Contact: " + std::string(c.contact) + "\nExpires: 300\n");
        const auto registered = of_kind<ev::Registered>(f.events());
        ASSERT_EQ(registered.size(), 1U) << c.contact;
        EXPECT_EQ(registered[0].expires, Duration::from_secs(c.granted)) << c.contact;
    }
}

// A push binding adds its parameters to the Contact, and the registrar may answer with a lead, the
// seconds before expiry by which it wants the refresh. The lead takes the place of the usual 30 s
// in the refresh rule.
TEST(Register, PushEchoLeadMovesTheRefresh) {
    RegistrarFixture f([](AccountRecord r) {
        // Built from the settings builders: the parameter replaced, the texts owned.
        std::string prid = "dev=1";
        // The inner call sets the parameter to "first" and the outer one replaces it, so only
        // "topic.voip" may reach the wire.
        auto push = push_binding::set_param(push_binding::set_param(push_binding::new_binding("apns", prid), "first"),
                                            "topic.voip");
        // Changing the string after the binding is built shows that the binding holds its own
        // copy: the Contact must still say dev=1, with the equals sign escaped as %3D.
        prid.assign("changed");
        return accounts::set_push_binding(std::move(r), std::move(push));
    });
    EXPECT_EQ(registration::push_echo(f.agent, f.id).state, RegistrationRecord::LeadState::NothingHeard);
    const RawMessage sent = f.start();
    EXPECT_NE(header(sent, "Contact").find(";pn-prid=dev%3D1"), std::string::npos);
    EXPECT_NE(header(sent, "Contact").find(";pn-param=topic.voip"), std::string::npos);
    EXPECT_EQ(header(sent, "Contact").find("first"), std::string::npos);
    // The provider name comes back in capitals and must still be taken as an echo of the
    // configured "apns".
    f.reply(sent, 200, "Expires: 3600\nFeature-Caps: *;+sip.pns=\"APNS\";+sip.pnsreg=\"120\"\n");
    const auto registered = of_kind<ev::Registered>(f.events());
    ASSERT_EQ(registered.size(), 1U);
    // A lead of 120 s would allow a refresh as late as 3480 s, but 85% of the grant, 3060 s, comes
    // first and wins.
    EXPECT_EQ(registered[0].refresh_in, Duration::from_secs(3060));
    const auto echo = registration::push_echo(f.agent, f.id);
    EXPECT_TRUE(echo.accepted);
    EXPECT_EQ(echo.lead, 120U);
    EXPECT_EQ(echo.state, RegistrationRecord::LeadState::Given);

    // A lead above the usual 30 s moves a short grant's refresh earlier.
    f.settle();
    ASSERT_TRUE(registration::refresh_now(f.agent, f.id, f.now()));
    f.reply(f.one_register(), 200, "Expires: 600\nFeature-Caps: *;+sip.pns=\"apns\";+sip.pnsreg=\"400\"\n");
    // 600 - 400 = 200 s lies below half the grant, so the refresh is held at 300 s. With the usual
    // 30 s it would have been 510 s.
    EXPECT_EQ(of_kind<ev::Registered>(f.events()).back().refresh_in, Duration::from_secs(300));

    ASSERT_TRUE(registration::unregister(f.agent, f.id, f.now()));
    const RawMessage removal = f.one_register();
    // The removal still names the provider but leaves out the pn-prid, so it does not ask for push
    // again while it takes the binding away.
    EXPECT_EQ(header(removal, "Contact").find("pn-prid"), std::string::npos);
    EXPECT_NE(header(removal, "Contact").find("pn-provider=apns"), std::string::npos);
}

// The same plain 200 leaves two different states. With a push binding the missing echo is recorded
// as NotGiven; without one nothing was asked, so the state stays at NothingHeard.
TEST(Register, PushEchoWithoutFeatureCaps) {
    RegistrarFixture with_push([](AccountRecord r) {
        return accounts::set_push_binding(std::move(r), PushBinding{"apns", "d", std::nullopt, false});
    });
    with_push.registered();
    EXPECT_EQ(registration::push_echo(with_push.agent, with_push.id).state, RegistrationRecord::LeadState::NotGiven);
    EXPECT_FALSE(registration::push_echo(with_push.agent, with_push.id).accepted);
    RegistrarFixture without;
    without.registered();
    EXPECT_EQ(registration::push_echo(without.agent, without.id).state, RegistrationRecord::LeadState::NothingHeard);
}

// Server errors are worth another try and lead to Retrying with a wait; redirects and refusals end
// in Failed with none. A 200 that grants 0 s is a refusal too, although its status is a success,
// and the event still reports 200.
TEST(Register, FinalStatuses) {
    const struct {
        std::uint16_t status;
        std::string_view extra;
        RegistrationFailure reason;
        bool retry;
        RegistrationState state;
    } cases[] = {
        {302, "Contact: <sip:x@198.51.100.9>\n", RegistrationFailure::Redirected, false, RegistrationState::Failed},
        {404, "", RegistrationFailure::Rejected, false, RegistrationState::Failed},
        {603, "", RegistrationFailure::Rejected, false, RegistrationState::Failed},
        {500, "", RegistrationFailure::Unreachable, true, RegistrationState::Retrying},
        {503, "Retry-After: 10\n", RegistrationFailure::Unreachable, true, RegistrationState::Retrying},
        {200, "Expires: 0\n", RegistrationFailure::Rejected, false, RegistrationState::Failed},
    };
    for (const auto& c : cases) {
        RegistrarFixture f;
        f.reply(f.start(), c.status, c.extra);
        const auto failed = of_kind<ev::RegistrationFailed>(f.events());
        ASSERT_EQ(failed.size(), 1U) << c.status;
        EXPECT_EQ(failed[0].reason, c.reason) << c.status;
        EXPECT_EQ(failed[0].status, std::optional<StatusCode>(c.status));
        EXPECT_EQ(failed[0].retry_in.has_value(), c.retry) << c.status;
        EXPECT_TRUE(failed[0].response.has_value());
        EXPECT_EQ(registration::state(f.agent, f.id), static_cast<std::uint8_t>(c.state)) << c.status;
        if (c.retry) {
            // The 503 row asks for only 10 s, yet the first backoff of 30 to 60 s still holds:
            // Retry-After can lengthen the wait but not shorten it.
            const auto wait = failed[0].retry_in->secs();
            EXPECT_GE(wait, 30) << c.status;
            EXPECT_LE(wait, 60) << c.status;
        } else {
            // Nothing is scheduled, and a later refresh does not revive it.
            f.advance_to(4000 * 1000);
            EXPECT_TRUE(f.registers().empty()) << c.status;
            // The call itself succeeds though nothing is sent, so its result does not tell a
            // caller that a REGISTER went out.
            ASSERT_TRUE(registration::refresh_now(f.agent, f.id, f.now()));
            EXPECT_TRUE(f.registers().empty()) << c.status;
        }
    }
}

// Here Retry-After lies far above the first backoff window of 30 to 60 s, so it sets the wait
// exactly, with no random part added. The comment in parentheses after the number must not stop it
// from being read.
TEST(Register, RetryAfterIsAFloorAndTheRetrySendsAgain) {
    RegistrarFixture f;
    f.reply(f.start(), 503, "Retry-After: 3600 (maintenance)\n");
    const auto failed = of_kind<ev::RegistrationFailed>(f.events());
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0].retry_in, Duration::from_secs(3600));
    f.advance_to(3599 * 1000);
    EXPECT_TRUE(f.registers().empty());
    f.advance_to(3600 * 1000);
    const RawMessage again = f.one_register();
    // The retry continues the series with CSeq 2 even though the first REGISTER failed.
    EXPECT_EQ(f.cseq_of(again), 2U);
    EXPECT_EQ(registration::state(f.agent, f.id), static_cast<std::uint8_t>(RegistrationState::Registering));
}

TEST(Register, BackoffGrowsWithEachFailureAndStopsAtThirtyMinutes) {
    RegistrarFixture f;
    RawMessage sent = f.start();
    // The upper bound doubles from 60 s and is cut at 1800 s, and the lower bound is half of it.
    // The sixth window would reach 1920 s, so it becomes 900 to 1800 and the seventh repeats it.
    // The wait is checked as a range because it is drawn at random within the window.
    const std::pair<std::int64_t, std::int64_t> windows[] = {{30, 60},   {60, 120},  {120, 240}, {240, 480},
                                                             {480, 960}, {900, 1800}, {900, 1800}};
    for (const auto& [low, high] : windows) {
        f.reply(sent, 500);
        const auto failed = of_kind<ev::RegistrationFailed>(f.events());
        ASSERT_EQ(failed.size(), 1U);
        EXPECT_GE(failed[0].retry_in->secs(), low);
        EXPECT_LE(failed[0].retry_in->secs(), high);
        // Moving the clock by exactly the reported wait ties the event to the timer: the next
        // REGISTER must be there at that moment, and it is the one that the next round fails.
        f.advance_to(f.now_ms + static_cast<std::uint64_t>(failed[0].retry_in->secs()) * 1000);
        sent = f.one_register();
    }
}

// A failure answered by the registrar and one with no answer at all are treated differently. The
// 500 clears the learned service route, while a timeout says nothing about the route, so it stays
// for the next attempt.
TEST(Register, RetryAfterResponseDropsServiceRouteTimeoutKeepsIt) {
    RegistrarFixture f;
    f.registered("Expires: 3600\nService-Route: <sip:edge.example.com;lr>\n");
    ASSERT_TRUE(f.reg().registrar);
    EXPECT_EQ(f.reg().registrar->service_route.size(), 1U);
    f.settle();
    ASSERT_TRUE(registration::refresh_now(f.agent, f.id, f.now()));
    f.reply(f.one_register(), 500);
    EXPECT_TRUE(f.reg().registrar->service_route.empty());

    RegistrarFixture g;
    g.registered("Expires: 3600\nService-Route: <sip:edge.example.com;lr>\n");
    g.settle();
    ASSERT_TRUE(registration::refresh_now(g.agent, g.id, g.now()));
    (void)g.one_register();
    (void)g.events();
    // 64 times 500 ms is the 32 s after which a SIP transaction with no answer gives up; the extra
    // second makes sure the end is passed. The clock moves in 500 ms steps so that the resend
    // timers on the way run in order.
    const std::uint64_t end = g.now_ms + 64 * 500 + 1000;
    for (std::uint64_t t = g.now_ms; t <= end; t += 500) g.advance_to(t);  // the transaction times out
    const auto failed = of_kind<ev::RegistrationFailed>(g.events());
    ASSERT_EQ(failed.size(), 1U);
    // No response arrived, so the event has no status. A caller must check for that before reading
    // it.
    EXPECT_FALSE(failed[0].status);
    EXPECT_EQ(g.reg().registrar->service_route.size(), 1U);
}

// A 423 is answered at once by a new REGISTER with the interval the registrar named, and no
// failure is reported for it. Only one raise is made in a row: a registrar that keeps raising its
// minimum would otherwise keep the exchange going without end, so the second 423 is a rejection
// with no further REGISTER.
TEST(Register, IntervalTooBriefRaisesOnce) {
    RegistrarFixture f;
    f.reply(f.start(), 423, "Min-Expires: 1200\n");
    const RawMessage raised = f.one_register();
    EXPECT_EQ(header(raised, "Expires"), "1200");
    EXPECT_EQ(f.cseq_of(raised), 2U);
    f.reply(raised, 423, "Min-Expires: 2400\n");
    const auto failed = of_kind<ev::RegistrationFailed>(f.events());
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0].reason, RegistrationFailure::Rejected);
    EXPECT_EQ(failed[0].status, std::optional<StatusCode>(423));
    EXPECT_TRUE(f.registers().empty());

    // With no number in Min-Expires there is nothing to raise to, so the first 423 already fails.
    RegistrarFixture unreadable;
    unreadable.reply(unreadable.start(), 423, "Min-Expires: soon\n");
    EXPECT_EQ(of_kind<ev::RegistrationFailed>(unreadable.events()).size(), 1U);
}

// The state turns to Unregistered before the registrar has answered; the Unregistered event comes
// only with the 200. A removal raises no Registering event, so an application does not take it for
// a new registration.
TEST(Register, UnregisterIsImmediateAndTheAnswerLeavesNoBinding) {
    RegistrarFixture f;
    f.registered();
    (void)f.events();
    ASSERT_TRUE(registration::unregister(f.agent, f.id, f.now()));
    EXPECT_EQ(registration::state(f.agent, f.id), static_cast<std::uint8_t>(RegistrationState::Unregistered));
    EXPECT_TRUE(of_kind<ev::Registering>(f.events()).empty());
    f.reply(f.one_register(), 200);
    EXPECT_EQ(of_kind<ev::Unregistered>(f.events()).size(), 1U);
    // The answer clears the binding and the timer. As this is the agent's only account, the agent
    // as a whole then has no registration deadline either.
    EXPECT_FALSE(f.reg().registrar);
    EXPECT_FALSE(f.reg().deadline);
    EXPECT_FALSE(registration::next_deadline(f.agent));
}

// A failed removal is tried again, but the retry must still ask for 0 s. Were it to go back to the
// configured interval, the account would be registered again against the user's wish. The state
// does not change to Retrying meanwhile.
TEST(Register, UnregisterRetriesStayUnregisters) {
    RegistrarFixture f;
    f.registered();
    ASSERT_TRUE(registration::unregister(f.agent, f.id, f.now()));
    f.reply(f.one_register(), 503);
    EXPECT_EQ(registration::state(f.agent, f.id), static_cast<std::uint8_t>(RegistrationState::Unregistered));
    f.advance_to(3600 * 1000);
    EXPECT_EQ(header(f.one_register(), "Expires"), "0");
}

// With an instance, gruu is added unless a configured Supported value already lists it, in either
// case or inside a comma list. Several configured values are joined into one header: "timer" and "
// gruu " give two spaces between them, because the second value keeps its leading space while the
// trailing one is lost. Without an instance nothing is added.
TEST(Register, SupportedCarriesGruuOnceWithAnInstance) {
    const struct {
        bool instance;
        std::vector<std::string> configured;
        std::vector<std::string> sent;
    } cases[] = {
        {true, {"path, GRUU"}, {"path, GRUU"}},
        {true, {"path"}, {"path, gruu"}},
        {true, {}, {"gruu"}},
        {true, {"timer", " gruu "}, {"timer,  gruu"}},
        {false, {"timer"}, {"timer"}},
        {false, {}, {}},
    };
    for (const auto& c : cases) {
        RegistrarFixture f([&](AccountRecord r) {
            if (c.instance) r = accounts::set_instance_id(std::move(r), "<urn:uuid:0C5A1E4F-0000-4000-8000-00000000000A>");
            for (const auto& v : c.configured) r = accounts::add_header(std::move(r), HeaderName{Tag::Supported}, v);
            return r;
        });
        const RawMessage sent = f.start();
        // The endpoint may write its own Supported; ours is the one that names gruu or the configured items.
        std::vector<std::string> ours;
        for (const auto& v : all_values(sent, "Supported")) {
            if (v.find("gruu") != std::string::npos || v.find("GRUU") != std::string::npos ||
                v.find("timer") != std::string::npos || v.find("path") != std::string::npos) {
                ours.push_back(v);
            }
        }
        // The whole list is compared, so a second header naming gruu fails the case just as a
        // missing one does.
        EXPECT_EQ(ours, c.sent) << (c.configured.empty() ? "none" : c.configured[0]);
        if (c.instance) {
            EXPECT_NE(header(sent, "Contact").find(";+sip.instance=\"<urn:uuid:0C5A1E4F-0000-4000-8000-00000000000A>\""),
                      std::string::npos);
        }
    }
}

// Contacts left from earlier addresses go out behind the current one with expires=0, so a single
// REGISTER binds the new address and removes the old ones. The 200 empties the list, and later
// REGISTERs no longer name them.
TEST(Register, StaleContactsRideAlongOnceAndGo) {
    RegistrarFixture f;
    f.reg().stale_contacts = {"<sip:alice@203.0.113.1:5060>", "<sip:alice@203.0.113.2:5060>"};
    const RawMessage sent = f.start();
    EXPECT_EQ(header(sent, "Contact"),
              "<sip:alice@192.0.2.1:5060>, <sip:alice@203.0.113.1:5060>;expires=0, <sip:alice@203.0.113.2:5060>;expires=0");
    f.reply(sent, 200, "Expires: 3600\n");
    EXPECT_TRUE(f.reg().stale_contacts.empty());
}

TEST(Register, CseqNeverReachesTwoToTheThirtyOne) {
    // A registrar drops a REGISTER whose CSeq does not rise; RFC 3261 keeps it below 2^31.
    RegistrarFixture f;
    // The record holds the last number used, so the next REGISTER carries the ceiling less 1.
    f.reg().cseq = registration::kCseqCeiling - 2;
    const RawMessage below = f.start();
    EXPECT_EQ(f.cseq_of(below), registration::kCseqCeiling - 1);  // 2^31 - 1 is still allowed
    const std::string old_call_id = f.call_id_of(below);
    f.reply(below, 200, "Expires: 3600\n");
    f.settle();
    ASSERT_TRUE(registration::refresh_now(f.agent, f.id, f.now()));
    const RawMessage fresh = f.one_register();
    // The next number would be the ceiling itself. CSeq can start again at 1 only under a new
    // Call-ID, since under the old one a lower number would be out of order.
    EXPECT_EQ(f.cseq_of(fresh), 1U);
    EXPECT_NE(f.call_id_of(fresh), old_call_id);
    EXPECT_EQ(f.call_id_of(fresh), *f.reg().call_id);
}

// A remote registrar cannot reach a loopback Contact, so registering is refused before anything is
// sent, and the error names both addresses. The same refusal must also show when a timer makes the
// attempt.
TEST(Register, LoopbackContactTowardARemoteServerGivesUp) {
    RegistrarFixture f([](AccountRecord r) {
        r = std::move(r).with_contact_uri("sip:alice@127.0.0.1:5060");
        return r;
    });
    auto refused = registration::register_account(f.agent, f.id, f.now());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "127.0.0.1 is not an address 198.51.100.7 can reach this end at: bind to the address of the interface "
              "that routes to it");
    // Setting the deadline by hand starts the timed attempt, which has no caller to return an
    // error to. The refusal therefore comes out as a RegistrationFailed event.
    f.reg().deadline = f.now();
    f.advance_to(1);
    const auto failed = of_kind<ev::RegistrationFailed>(f.events());
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0].reason, RegistrationFailure::UnreachableContact);
}

// A binding counts for its own server address or when no destination is given, but not for another
// address.
TEST(Register, LiveBindingOnlyTowardTheOwnServerAndBeforeExpiry) {
    RegistrarFixture f;
    f.registered("Expires: 100\nService-Route: <sip:edge.example.com;lr>\n");
    const registration::Destination own{0, ua_addr("198.51.100.7:5060")};
    const registration::Destination other{0, ua_addr("198.51.100.8:5060")};
    EXPECT_TRUE(registration::live_binding_for(f.agent, f.id, own, f.now()));
    EXPECT_TRUE(registration::live_binding_for(f.agent, f.id, std::nullopt, f.now()));
    EXPECT_FALSE(registration::live_binding_for(f.agent, f.id, other, f.now()));
    // The grant of 100 s began at time 0, and at exactly 100 000 ms the binding is already dead:
    // the end of the interval is not part of it.
    EXPECT_FALSE(registration::live_binding_for(f.agent, f.id, own, ua_ms(100 * 1000)));
}

// A failed flow takes the registration with it, though no REGISTER was in flight. The account goes
// to Retrying, not Failed, so it will try again by itself.
TEST(Register, FlowFailureRetriesRegisteredAccounts) {
    RegistrarFixture f;
    f.registered();
    (void)f.events();
    f.agent.endpoint.push_event(endpoint::event::FlowFailed{0});
    pump_endpoint(f.agent, f.now());
    const auto events = f.events();
    EXPECT_EQ(of_kind<ev::RegistrationFailed>(events).size(), 1U);
    EXPECT_EQ(of_kind<ev::FlowFailed>(events).size(), 1U);  // still handed on
    EXPECT_EQ(registration::state(f.agent, f.id), static_cast<std::uint8_t>(RegistrationState::Retrying));
}

// What retarget does depends on the registration. On an idle account it only stores the address
// for the next REGISTER; with one in flight it sends a new REGISTER to the new address at once.
TEST(AccountOperations, RetargetAndRefreshNow) {
    RegistrarFixture idle;
    ASSERT_TRUE(registration::retarget(idle.agent, idle.id, ua_addr("198.51.100.7:5060"), idle.now()));
    ASSERT_TRUE(registration::retarget(idle.agent, idle.id, ua_addr("198.51.100.9:5060"), idle.now()));
    EXPECT_TRUE(idle.sent().empty());
    ASSERT_TRUE(registration::register_account(idle.agent, idle.id, idle.now()));
    EXPECT_EQ(idle.sent().at(0).address.to_string(), "198.51.100.9:5060");

    RegistrarFixture busy;
    (void)busy.start();
    ASSERT_TRUE(registration::refresh_now(busy.agent, busy.id, busy.now()));  // in flight: nothing
    EXPECT_TRUE(busy.registers().empty());
    ASSERT_TRUE(registration::retarget(busy.agent, busy.id, ua_addr("198.51.100.9:5060"), busy.now()));
    const auto moved = busy.sent();
    ASSERT_EQ(moved.size(), 1U);
    EXPECT_EQ(moved[0].address.to_string(), "198.51.100.9:5060");

    SoloAgent solo;
    // This account is added without a registrar. Retarget must refuse it and leave the stored
    // server address as it was, so a failed call changes nothing.
    const AccountId none = accounts::add(
        solo.agent, accounts::new_record(*uri::parse_owned("sip:a@example.com"), *uri::parse_owned("sip:a@192.0.2.1"),
                                         std::nullopt, ua_addr("198.51.100.7:5060"), 0, std::nullopt));
    auto refused = registration::retarget(solo.agent, none, ua_addr("198.51.100.9:5060"), solo.now());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().holds<UaError::NoRegistrar>());
    EXPECT_EQ(solo.agent.accounts.at(none).server_address->to_string(), "198.51.100.7:5060");
    EXPECT_TRUE(registration::refresh_now(solo.agent, 42, solo.now()).error().holds<UaError::NoSuchAccount>());
}

// A refresh asked for by hand goes out at once instead of waiting for the backoff, and sets the
// failure count back to 0, so a new failure starts again from the first window.
TEST(Register, RefreshNowResetsFailures) {
    RegistrarFixture f;
    f.reply(f.start(), 500);
    EXPECT_EQ(f.reg().failures, 1U);
    f.settle();
    ASSERT_TRUE(registration::refresh_now(f.agent, f.id, f.now()));
    EXPECT_EQ(f.reg().failures, 0U);
    EXPECT_EQ(f.registers().size(), 1U);
}

}  // namespace
}  // namespace brenvo::agent::test

namespace brenvo::agent::test {
namespace {

// An account whose REGISTER is 1250 bytes, so that its answer to a 401 with
// a long nonce no longer fits a datagram, and which has no stream open.
struct LargeRegister : RegistrarFixture {
    // The credentials let the account answer the 401 by itself; the X-Pad header only makes the
    // request longer. The pad is captured by value because the returned function outlives this
    // call.
    static std::function<AccountRecord(AccountRecord)> padded(std::size_t pad) {
        return [pad](AccountRecord r) {
            r = accounts::set_credentials(std::move(r), auth::password_credentials(0, "alice", as_bytes("pw")));
            return accounts::add_header(std::move(r), message::HeaderName::extension_named("X-Pad"),
                                        std::string(pad, 'p'));
        };
    }
    // Measured once with a short pad, then padded to the size wanted.
    static std::size_t pad_for(std::size_t bytes) {
        // Taking away the single pad byte leaves the size of the bare request. If that measured
        // 401 bytes, the bare size is 400 and a request of 1250 needs 850. This relies on the
        // generated parts having the same length in each run, which the constructor checks.
        return bytes - (RegistrarFixture(padded(1)).start().bytes().size() - 1);
    }

    // Holds a placeholder until the constructor body replaces it with the REGISTER really sent.
    RawMessage first = ua_message("SIP/2.0 599 None\nContent-Length: 0\n\n");

    LargeRegister() : RegistrarFixture(padded(pad_for(1250))) {
        first = start();
        EXPECT_EQ(first.bytes().size(), 1250U);
        (void)events();
        // The answer must repeat the 64-byte nonce along with the rest of the Authorization
        // header, which pushes the 1250 bytes past what a datagram may carry.
        reply(first, 401, "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"" + std::string(64, 'n') +
                              "\", qop=\"auth\"\n");
    }

    // A TCP connection to the registrar comes up; the REGISTERs sent then.
    std::vector<RawMessage> bind_stream() {
        now_ms += 2000;
        EXPECT_TRUE(drive(agent, ua::input::Bound{5, Protocol::Tcp, local, ua_addr("198.51.100.7:5060")}, now()));
        std::vector<RawMessage> out;
        for (const auto& t : sent()) {
            RawMessage m = ua_wire(t.text());
            // Other messages sent at this moment are skipped; a REGISTER must go out on transport
            // 5, the stream just bound.
            if (!m.is_request() || m.method_text() != "REGISTER") continue;
            EXPECT_EQ(t.transport, 5U);
            out.push_back(std::move(m));
        }
        return out;
    }
};

// Regression: a REGISTER whose answer to a 401 no longer fit a datagram was
// parked where the transport sweep never looked, so it never went out.
TEST(RegisterChallenge, AnswerTooLargeForADatagramGoesOutOnceAStreamIsBound) {
    LargeRegister f;
    const RawMessage& first = f.first;
    EXPECT_TRUE(f.registers().empty());
    auto events = f.events();
    // The agent asks for a stream instead of sending, and the registration is not failed while it
    // waits.
    ASSERT_FALSE(of_kind<ev::TransportWanted>(events).empty());
    EXPECT_TRUE(of_kind<ev::RegistrationFailed>(events).empty());

    const auto resent = f.bind_stream();
    ASSERT_EQ(resent.size(), 1U);
    EXPECT_FALSE(header(resent[0], "Authorization").empty());
    EXPECT_EQ(f.cseq_of(resent[0]), 2U);
    EXPECT_EQ(f.call_id_of(resent[0]), f.call_id_of(first));
    EXPECT_TRUE(of_kind<ev::RegistrationFailed>(f.events()).empty());

    // The registrar's 200 to the resend is the registration's, and the refresh counts on from its CSeq.
    const std::string ok = ua_crlf(f.answer(resent[0], 200, "Expires: 600\n"));
    // The 200 is fed in on stream 5, the connection that carried the resend, and not as a
    // datagram.
    ASSERT_TRUE(drive(f.agent, ua::input::Stream{5, as_bytes(ok)}, f.now()));
    const auto registered = of_kind<ev::Registered>(f.events());
    ASSERT_EQ(registered.size(), 1U);
    EXPECT_EQ(registration::state(f.agent, f.id), static_cast<std::uint8_t>(RegistrationState::Registered));
    f.advance_to(f.now_ms + static_cast<std::uint64_t>(registered[0].refresh_in.secs()) * 1000);
    const auto refresh = f.registers();
    ASSERT_EQ(refresh.size(), 1U);
    EXPECT_EQ(f.cseq_of(refresh[0]), 3U);
}

// No stream within the wait: the registration ends as any request too large
// for a datagram does, and a stream bound later sends nothing for it.
TEST(RegisterChallenge, NoStreamWithinTheWaitEndsTheRegistration) {
    LargeRegister f;
    (void)f.events();
    // The wait is 10 s from the challenge: at 9999 ms the registration is still alive, and one
    // millisecond later it has failed.
    f.advance_to(f.now_ms + 9999);
    EXPECT_TRUE(of_kind<ev::RegistrationFailed>(f.events()).empty());
    f.advance_to(f.now_ms + 1);
    const auto failed = of_kind<ev::RegistrationFailed>(f.events());
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0].reason, RegistrationFailure::Unreachable);
    // The registrar sent only a 401, so the 513, message too large, is made at this end. No retry
    // follows, since the same request would be too large again.
    EXPECT_EQ(failed[0].status, std::optional<StatusCode>(513));
    EXPECT_FALSE(failed[0].retry_in);
    EXPECT_EQ(registration::state(f.agent, f.id), static_cast<std::uint8_t>(RegistrationState::Failed));
    EXPECT_TRUE(f.bind_stream().empty());
    // A further 20 s shows that the failure is reported once and leaves no timer behind.
    f.advance_to(f.now_ms + 20000);
    EXPECT_TRUE(of_kind<ev::RegistrationFailed>(f.events()).empty());
}

// An unregister while the answer waits takes its place: the stream that comes
// later does not carry the old REGISTER, which would bind the contact again.
TEST(RegisterChallenge, UnregisterWhileTheAnswerWaitsDropsIt) {
    LargeRegister f;
    ASSERT_TRUE(registration::unregister(f.agent, f.id, f.now()));
    // The removal does not wait for a stream as the parked answer did; it goes out before one is
    // bound.
    const RawMessage removal = f.one_register();
    EXPECT_EQ(header(removal, "Expires"), "0");
    EXPECT_TRUE(f.bind_stream().empty());
    f.reply(removal, 200);
    EXPECT_EQ(of_kind<ev::Unregistered>(f.events()).size(), 1U);
    EXPECT_EQ(registration::state(f.agent, f.id), static_cast<std::uint8_t>(RegistrationState::Unregistered));
}

}  // namespace
}  // namespace brenvo::agent::test
