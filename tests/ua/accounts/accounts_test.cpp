// Account records, their builder steps, the From and Contact texts, the access
// token and choosing among accounts.

#include <gtest/gtest.h>

#include "ua/accounts.h"
#include "../agent_pair.h"
#include "ua/registration.h"
#include "ua/stir/signer.h"

namespace brenvo::agent::test {
namespace {

// These tests check account records before and after an agent holds them. A record starts from
// new_record, passes by value through builder steps that each return a changed record, and goes to
// accounts::add, which stores it in the agent and hands back the number under which later calls
// find it. Record-only tests stop before add and compare fields or header texts; the others go
// through a SoloAgent and look the stored account up again. The helper reads its parse results
// unchecked, so the texts given to it must be valid URIs.
AccountRecord record_for(std::string_view aor, std::string_view contact, bool registers = true) {
    std::optional<uri::Uri> registrar;
    if (registers) registrar = *uri::parse_owned("sip:example.com");
    return accounts::new_record(*uri::parse_owned(aor), *uri::parse_owned(contact), std::move(registrar),
                                ua_addr("198.51.100.7:5060"), 0, std::nullopt);
}

// Removing account 0 does not free its number: with 0 and 1 handed out, the third add gives 2.
// Reuse would let a number kept from a removed account reach a different one.
TEST(Accounts, NumbersRiseAndAreNeverReused) {
    SoloAgent solo;
    const AccountId first = accounts::add(solo.agent, record_for("sip:a@example.com", "sip:a@192.0.2.1"));
    const AccountId second = accounts::add(solo.agent, record_for("sip:b@example.com", "sip:b@192.0.2.1"));
    EXPECT_EQ(first, 0U);
    EXPECT_EQ(second, 1U);
    accounts::remove(solo.agent, first);
    accounts::remove(solo.agent, 77);  // names nothing
    EXPECT_EQ(accounts::add(solo.agent, record_for("sip:c@example.com", "sip:c@192.0.2.1")), 2U);
    EXPECT_EQ(accounts::handles(solo.agent), (std::vector<AccountId>{1, 2}));
    // 255 is the answer for a number that names no account, so it must stay apart from the
    // RegistrationState values.
    EXPECT_EQ(registration::state(solo.agent, first), 255);
    EXPECT_TRUE(solo.agent.registrations.count(first) == 0);
}

// An account with no registrar can still be added. It rests in NotRegistering, and a later request
// to register is refused with an error.
TEST(Accounts, WithoutRegistrarStartsNotRegistering) {
    SoloAgent solo;
    const AccountId id = accounts::add(solo.agent, record_for("sip:a@example.com", "sip:a@192.0.2.1", false));
    EXPECT_EQ(registration::state(solo.agent, id), static_cast<std::uint8_t>(RegistrationState::NotRegistering));
    auto refused = registration::register_account(solo.agent, id, solo.now());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the account has no registrar and never registers");
    // The refusal has to come before any message is built and handed over, so nothing may have
    // left the agent.
    EXPECT_TRUE(solo.sent().empty());
}

// Both limits belong to the range: 1000 and 120000 are stored, while one millisecond beyond
// either, 999 or 120001, is refused.
TEST(Accounts, KeepaliveBounds) {
    const struct {
        std::int64_t ms;
        bool stored;
    } cases[] = {{1000, true}, {120000, true}, {999, false}, {120001, false}};
    for (const auto& c : cases) {
        auto r = accounts::set_keepalive(record_for("sip:a@example.com", "sip:a@192.0.2.1"), Duration::from_millis(c.ms));
        EXPECT_EQ(r.has_value(), c.stored) << c.ms;
        if (r) {
            EXPECT_EQ(r->keepalive, Duration::from_millis(c.ms));
        }
        if (!r) {
            // The refused value appears in the message as plain digits, while the limits are
            // written with a space between thousands. Changing the wording or the limits means
            // changing this text too.
            EXPECT_EQ(r.error().message(),
                      "a registrar keep-alive every " + std::to_string(c.ms) + " ms is outside 1 000 to 120 000 ms");
        }
    }
}

// Brackets go only when the text both starts with < and ends with >. A lone bracket at either end
// is kept as part of the id, and the two-character "<>" is a whole pair with nothing inside, so an
// empty text is stored.
TEST(Accounts, InstanceIdLosesOnlyAWholePairOfBrackets) {
    const struct {
        std::string_view given;
        std::string_view stored;
    } cases[] = {
        {"<urn:uuid:00000000-0000-1000-8000-000A95A0E128>", "urn:uuid:00000000-0000-1000-8000-000A95A0E128"},
        {"<urn:uuid:1", "<urn:uuid:1"},
        {"urn:uuid:1>", "urn:uuid:1>"},
        {"<>", ""},
    };
    for (const auto& c : cases) {
        const auto r = accounts::set_instance_id(record_for("sip:a@example.com", "sip:a@192.0.2.1"), c.given);
        EXPECT_EQ(r.instance_id, std::string(c.stored)) << c.given;
    }
}

TEST(Accounts, SignerWithoutOriginationIdDrawsAVersionFourUuid) {
    SoloAgent solo;
    AccountSigner signer;
    signer.key = std::make_shared<const stir::StirSigner>();
    auto drawn = accounts::add(solo.agent, accounts::set_stir_signer(record_for("sip:a@example.com", "sip:a@192.0.2.1"),
                                                                     signer, std::nullopt));
    // The sixteen bytes are read from the stored account, so the checks hold whether the builder
    // step or add draws the id.
    const auto& id = *accounts::find(solo.agent, drawn)->origination_id;
    // Each byte holds two hex digits, so digits 13 and 14 sit in byte 6, and the shift by four
    // leaves digit 13, the version.
    EXPECT_EQ(id[6] >> 4, 4);             // the 13th hex digit
    // The mask keeps the top two bits, which must be 1 and 0. For example, 0xA5 & 0xC0 is 0x80 and
    // passes, while 0xC5 gives 0xC0 and fails.
    EXPECT_EQ(id[8] & 0xC0, 0x80);        // the 17th is 8, 9, a or b
    std::array<std::uint8_t, 16> given{};
    // With byte 6 left at zero this id lacks the version-four form, which shows that a given id is
    // kept byte for byte and not reshaped.
    given[0] = 0xAB;
    auto kept = accounts::add(solo.agent, accounts::set_stir_signer(record_for("sip:b@example.com", "sip:b@192.0.2.1"),
                                                                    signer, given));
    EXPECT_EQ(*accounts::find(solo.agent, kept)->origination_id, given);
    auto unsigned_account = accounts::add(solo.agent, record_for("sip:c@example.com", "sip:c@192.0.2.1"));
    EXPECT_FALSE(accounts::find(solo.agent, unsigned_account)->origination_id);
}

TEST(Accounts, TrustedPeerListedOnce) {
    auto r = record_for("sip:a@example.com", "sip:a@192.0.2.1");
    r = accounts::add_trusted_peer(std::move(r), IpAddress::v4(203, 0, 113, 5));
    r = accounts::add_trusted_peer(std::move(r), IpAddress::v4(203, 0, 113, 5));
    r = accounts::add_trusted_peer(std::move(r), IpAddress::v4(203, 0, 113, 6));
    EXPECT_EQ(r.trusted_peers.size(), 2U);
}

TEST(Accounts, ServerUriWaitsForLocation) {
    auto r = accounts::set_server_uri(record_for("sip:a@example.com", "sip:a@192.0.2.1"), *uri::parse_owned("sip:example.com"));
    EXPECT_FALSE(r.located);
    EXPECT_EQ(r.server_address->to_string(), "0.0.0.0:0");
}

TEST(AccountTexts, FromEscapesOnlyQuoteAndBackslash) {
    auto r = record_for("sip:alice@example.com", "sip:alice@192.0.2.1");
    // Without a display name the URI stands alone in angle brackets, with no empty quoted text
    // before it.
    EXPECT_EQ(accounts::name_addr(r), "<sip:alice@example.com>");
    r = accounts::set_display_name(std::move(r), "Al \"the\\one\"\nX");
    EXPECT_EQ(accounts::name_addr(r), "\"Al \\\"the\\\\one\\\"\nX\" <sip:alice@example.com>");
    // The record keeps its From text ready made, so a step that changes the display name must
    // rebuild it as well. This catches a step that sets the name alone.
    EXPECT_EQ(r.from, accounts::name_addr(r));
}

// Push parameters join the URI after its own parameters and before the ? that starts its headers,
// so transport=tcp comes first and X=1 stays last. In the token, = becomes %3D while / stays as it
// is. Leaving out the token drops pn-prid alone, and a binding without a param writes no pn-param.
TEST(AccountTexts, ContactPushParameters) {
    const PushBinding full{"apns", "tok=en/1", "team.app", false};
    const PushBinding bare{"fcm", "abc", std::nullopt, true};
    const struct {
        std::string_view contact;
        const PushBinding* push;
        bool leave_out;
        std::string_view text;
    } cases[] = {
        {"sip:a@192.0.2.1;transport=tcp?X=1", &full, false,
         "<sip:a@192.0.2.1;transport=tcp;pn-provider=apns;pn-param=team.app;pn-prid=tok%3Den/1?X=1>"},
        {"sip:a@192.0.2.1", &full, true, "<sip:a@192.0.2.1;pn-provider=apns;pn-param=team.app>"},
        {"sip:a@192.0.2.1", &bare, false, "<sip:a@192.0.2.1;pn-provider=fcm;pn-prid=abc>"},
        {"sip:a@192.0.2.1", nullptr, false, "<sip:a@192.0.2.1>"},
    };
    for (const auto& c : cases) EXPECT_EQ(accounts::contact_text(c.contact, c.push, c.leave_out), c.text) << c.text;

    auto r = accounts::set_instance_id(record_for("sip:a@example.com", "sip:a@192.0.2.1"), "urn:uuid:1");
    r = accounts::set_push_binding(std::move(r), bare);
    // The pn- parameters stand inside the angle brackets and belong to the URI. The instance and
    // +sip.pnsreg follow the closing bracket and belong to the Contact header.
    EXPECT_EQ(accounts::contact_value(r, &*r.push, false),
              "<sip:a@192.0.2.1;pn-provider=fcm;pn-prid=abc>;+sip.instance=\"<urn:uuid:1>\";+sip.pnsreg");
    // Requests other than REGISTER ask without push: the instance stays, +sip.pnsreg goes.
    EXPECT_EQ(accounts::contact_value(r, nullptr, false), "<sip:a@192.0.2.1>;+sip.instance=\"<urn:uuid:1>\"");
    // The rebuilt contact names the push provider but carries neither the token nor the parameters
    // after the bracket.
    EXPECT_EQ(accounts::rebuild_contact(r), "<sip:a@192.0.2.1;pn-provider=fcm>");
}

TEST(AccountOperations, AccessToken) {
    SoloAgent solo;
    const AccountId plain = accounts::add(solo.agent, record_for("sip:a@example.com", "sip:a@192.0.2.1"));
    const std::string token = "abc.DEF-_~+/==";
    ASSERT_TRUE(accounts::set_access_token(solo.agent, plain, as_bytes(token)));
    const auto* a = accounts::find(solo.agent, plain);
    ASSERT_TRUE(a->credentials);
    EXPECT_TRUE(a->credentials->access_token);
    EXPECT_FALSE(a->credentials->password);
    // Clearing the token of an account that had nothing else removes its credentials altogether,
    // so no empty set is left behind.
    ASSERT_TRUE(accounts::set_access_token(solo.agent, plain, std::nullopt));
    EXPECT_FALSE(accounts::find(solo.agent, plain)->credentials);

    const std::string password = "secret";
    const AccountId with_password = accounts::add(
        solo.agent, accounts::set_credentials(record_for("sip:b@example.com", "sip:b@192.0.2.1"),
                                              auth::password_credentials(1, "bob", as_bytes(password))));
    ASSERT_TRUE(accounts::set_access_token(solo.agent, with_password, as_bytes(token)));
    // A token may end in =, as the accepted one does, but "ab=c" has one in the middle. The blank
    // and the empty text are refused too.
    for (std::string_view bad : {"has space", "ab=c", ""}) {
        auto refused = accounts::set_access_token(solo.agent, with_password, as_bytes(bad));
        ASSERT_FALSE(refused) << bad;
        EXPECT_TRUE(refused.error().holds<UaError::InvalidAccessToken>());
    }
    EXPECT_TRUE(accounts::find(solo.agent, with_password)->credentials->access_token);  // the old token stays
    ASSERT_TRUE(accounts::set_access_token(solo.agent, with_password, std::nullopt));
    // Here clearing takes the token alone. The user and password were there before it and must
    // survive.
    const auto& kept = *accounts::find(solo.agent, with_password)->credentials;
    EXPECT_EQ(*kept.user, "bob");
    EXPECT_TRUE(kept.password);
    EXPECT_FALSE(kept.access_token);
    // An unknown account number is an error even when there is only a token to clear.
    EXPECT_FALSE(accounts::set_access_token(solo.agent, 99, std::nullopt));
}

// The rules apply in turn, each deciding only among accounts still level after the one before. The
// account called other shares transport 0 and the server address with a2, yet its contact differs
// from the target, so it must not win.
TEST(AccountOperations, MatchPrefersContactThenTransportThenSourceThenNumber) {
    SoloAgent solo;
    auto on = [&](std::string_view contact, TransportId transport, std::string_view server) {
        auto r = record_for("sip:a@example.com", contact);
        r = std::move(r).with_flow_transport(transport);
        r.server_address = ua_addr(server);
        return accounts::add(solo.agent, std::move(r));
    };
    const AccountId a0 = on("sip:a@192.0.2.1", 1, "198.51.100.1:5060");
    const AccountId a1 = on("sip:a@192.0.2.1", 0, "198.51.100.1:5060");
    const AccountId a2 = on("sip:a@192.0.2.1", 0, "198.51.100.7:5060");
    const AccountId other = on("sip:x@192.0.2.9", 0, "198.51.100.7:5060");
    const auto target = *uri::parse_owned("sip:a@192.0.2.1");
    const std::vector<AccountId> all{a0, a1, a2, other};
    // a0 drops out on transport, then a1 on its server address, which leaves a2.
    EXPECT_EQ(match_account(solo.agent, all, &target, 0, ua_addr("198.51.100.7:5060")), a2);
    // No account has this source, so a1 and a2 stay level and the lower number is chosen.
    EXPECT_EQ(match_account(solo.agent, all, &target, 0, ua_addr("203.0.113.1:5060")), a1);
    EXPECT_EQ(match_account(solo.agent, all, &target, 1, std::nullopt), a0);
    const std::vector<AccountId> none;
    EXPECT_FALSE(match_account(solo.agent, none, &target, 0, std::nullopt));
}

// One realm outside the known list is enough for true, and no realms at all gives false. Order
// does not matter, but case does: "A" is unknown beside "a". Each text call makes a separate
// object, so the match must compare the characters and not the pointers.
TEST(AccountOperations, RealmUnknown) {
    auto text = [](std::string_view s) { return std::make_shared<const std::string>(s); };
    const std::vector<SharedText> known{text("a"), text("b")};
    const std::vector<SharedText> empty;
    EXPECT_FALSE(accounts::realm_unknown(empty, empty));
    EXPECT_FALSE(accounts::realm_unknown(empty, known));
    EXPECT_TRUE(accounts::realm_unknown(std::vector<SharedText>{text("a")}, empty));
    EXPECT_FALSE(accounts::realm_unknown(std::vector<SharedText>{text("b"), text("a")}, known));
    EXPECT_TRUE(accounts::realm_unknown(std::vector<SharedText>{text("a"), text("A")}, known));
}

}  // namespace
}  // namespace brenvo::agent::test
