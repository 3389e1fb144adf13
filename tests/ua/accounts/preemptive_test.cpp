// Regression: account 0's credentials were filed under the challenge store's
// "no account" number, so its later requests never carried credentials at once
// and every refresh met the registrar's challenge again.

#include "registration_fixture.h"

namespace brenvo::agent::test {
namespace {

std::string authorization_of(const RawMessage& m) {
    return std::string(message::header_value(m, message::HeaderName{message::HeaderName::Tag::Authorization}).value_or(""));
}

TEST(PreemptiveCredentials, EveryAccountsRefreshCarriesTheAnswerToTheLastChallenge) {
    const std::string password = "pw";
    // The credentials name account 0, as an application building the record before it is added does.
    const auto with_credentials = [&](AccountRecord r) {
        return accounts::set_credentials(std::move(r), auth::password_credentials(0, "alice", as_bytes(password)));
    };
    for (const AccountId wanted : {AccountId{0}, AccountId{1}, AccountId{7}}) {
        SCOPED_TRACE(wanted);
        RegistrarFixture f(with_credentials);
        if (f.id != wanted) {
            AccountRecord kept = f.account();
            accounts::remove(f.agent, f.id);
            f.agent.next.accounts = wanted;
            f.id = accounts::add(f.agent, std::move(kept));
        }
        ASSERT_EQ(f.id, wanted);
        EXPECT_EQ(f.account().credentials->account, accounts::auth_number(wanted));

        f.reply(f.start(), 401,
                "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", qop=\"auth\", algorithm=MD5\n");
        const RawMessage answered = f.one_register();
        EXPECT_NE(authorization_of(answered).find("nc=00000001"), std::string::npos) << authorization_of(answered);
        f.reply(answered, 200, "Expires: 3600\n");
        f.settle();

        ASSERT_TRUE(registration::refresh_now(f.agent, f.id, f.now()));
        const RawMessage refresh = f.one_register();
        const std::string auth = authorization_of(refresh);
        EXPECT_NE(auth.find("nonce=\"n1\""), std::string::npos) << auth;
        EXPECT_NE(auth.find("nc=00000002"), std::string::npos) << auth;
        f.reply(refresh, 200, "Expires: 3600\n");
        EXPECT_EQ(registration::state(f.agent, f.id), static_cast<std::uint8_t>(RegistrationState::Registered));
    }
}

// Setting a token on an account keeps its credentials under the same number.
TEST(PreemptiveCredentials, AnAccessTokenKeepsTheAccountsNumber) {
    RegistrarFixture f;
    ASSERT_EQ(f.id, 0U);
    ASSERT_TRUE(accounts::set_access_token(f.agent, f.id, as_bytes(std::string_view("tok3n"))));
    ASSERT_TRUE(f.account().credentials);
    EXPECT_EQ(f.account().credentials->account, accounts::auth_number(0));
}

}  // namespace
}  // namespace brenvo::agent::test
