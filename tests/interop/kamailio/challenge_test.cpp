// Digest challenges from kamailio's auth module: a REGISTER answered 401 and an
// INVITE answered 407 are sent once more with credentials (CSeq one higher, a
// new branch) and go through; wrong credentials fail after that one answer
// instead of answering challenge after challenge; a challenge from a realm the
// account does not name, or from another address than its server, is declined
// without sending the credentials.

#include <set>
#include <thread>

#include "kamailio_peer.h"
#include "ua/call/answer.h"
#include "ua/call/place.h"

namespace brenvo::test::ua_interop {
namespace {

// Distinct REGISTERs or INVITEs (a retransmission has the same CSeq), in order of sending.
std::vector<std::string> distinct_requests(const AgentHarness& h, std::string_view method) {
    // Keeps each request's first copy in sending order. For example, "1 REGISTER" sent twice and
    // then "2 REGISTER" give two entries, so the counts in the tests do not depend on timing.
    std::vector<std::string> out;
    std::set<std::string> cseqs;
    for (const Sent* s : h.sent_of(std::string(method) + " ")) {
        // insert().second is true only when the CSeq was not in the set yet, which is what drops a
        // retransmission.
        if (cseqs.insert(header_of(s->text, "CSeq")).second) out.push_back(s->text);
    }
    return out;
}

// std::stoul stops at the first character that is no digit, so "2 REGISTER" gives 2. It throws
// when the value does not begin with a number, so the text must be a request that has a CSeq.
std::uint32_t cseq_number(const std::string& text) {
    return static_cast<std::uint32_t>(std::stoul(header_of(text, "CSeq")));
}

TEST(KamailioChallenge, RegisterAnswersTheChallengeOnceAndIsBound) {
    if (kamailio_program().empty()) GTEST_SKIP() << "kamailio with its registrar module is not installed";
    Kamailio k;
    ASSERT_TRUE(k.ready()) << k.log();
    AgentHarness h;
    const auto account = add_user(h, k, "alice");
    ASSERT_TRUE(register_at(h, account)) << k.log();

    const auto registers = distinct_requests(h, "REGISTER");
    // Must stop the test when it fails, since registers[0] and registers[1] are read below.
    ASSERT_EQ(registers.size(), 2U);
    // The first REGISTER has no nonce to answer yet, so it has to leave without credentials.
    EXPECT_EQ(header_of(registers[0], "Authorization"), "");
    const std::string auth = header_of(registers[1], "Authorization");
    EXPECT_NE(auth.find("username=\"alice\""), std::string::npos) << auth;
    EXPECT_NE(auth.find("realm=\"example.com\""), std::string::npos) << auth;
    EXPECT_EQ(cseq_number(registers[1]), cseq_number(registers[0]) + 1);
    EXPECT_EQ(header_of(registers[1], "Call-ID"), header_of(registers[0], "Call-ID"));
    // The branch is part of Via, so a different Via shows a new transaction, while the equal
    // Call-ID above shows that it is still the same registration.
    EXPECT_NE(header_of(registers[1], "Via"), header_of(registers[0], "Via"));
    EXPECT_EQ(registration::state(h.agent(), account),
              static_cast<std::uint8_t>(agent::RegistrationState::Registered));
    EXPECT_EQ(count_of<agent::ev::ChallengeDeclined>(h), 0U);
}

// Works on Authorization and WWW-Authenticate values alike: nonce="abc", followed by more
// parameters, gives abc. Without a nonce the result is empty, so callers that compare two nonces
// also need to know that one is not empty.
std::string nonce_of(const std::string& authorization) {
    const std::size_t at = authorization.find("nonce=\"");
    if (at == std::string::npos) return {};
    // 7 is the length of nonce=" with its opening quote, so the value starts right behind it.
    const std::size_t from = at + 7;
    return authorization.substr(from, authorization.find('"', from) - from);
}

// The refresh of a binding carries the answer to kamailio's last challenge at
// once; when that nonce has gone stale at kamailio (its clock runs on its own,
// so this case waits it out) the new challenge is answered once with the new
// nonce, not taken for a wrong password.
TEST(KamailioChallenge, RefreshAnswersAtOnceAndAgainOnlyWhenTheNonceWentStale) {
    if (kamailio_program().empty()) GTEST_SKIP() << "kamailio with its registrar module is not installed";
    struct Case {
        const char* name;
        int nonce_expire_s;
        int wait_ms;
        std::size_t refresh_registers;
    };
    // The nonce lives 300 s in the first case and is used at once, so one REGISTER is enough. In
    // the second it lives 1 s and the test waits 2.5 s, so the first REGISTER is challenged and a
    // second follows.
    for (const Case c : {Case{"nonce still good", 300, 0, 1}, Case{"nonce stale", 1, 2500, 2}}) {
        SCOPED_TRACE(c.name);
        Kamailio k(c.nonce_expire_s);
        ASSERT_TRUE(k.ready()) << k.log();
        AgentHarness h;
        const auto account = add_user(h, k, "alice");
        ASSERT_TRUE(register_at(h, account)) << k.log();
        const auto first = h.all<agent::ev::Registered>();
        ASSERT_EQ(first.size(), 1U);
        const auto before = distinct_requests(h, "REGISTER");
        ASSERT_EQ(before.size(), 2U);
        // Taken before the refresh, to tell below whether the agent used this nonce again or a new
        // one.
        const std::string nonce = nonce_of(header_of(before[1], "Authorization"));
        // Real time has to pass here, because skip_ms below moves only the agent's clock and would
        // not age the nonce at kamailio.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.wait_ms));
        // One second past the announced refresh time, so that the refresh is due at the next turn
        // of the agent.
        h.skip_ms(static_cast<std::int64_t>(first[0].refresh_in.millis()) + 1000);
        // The count covers the harness's whole life: one event from the first registration and one
        // from the refresh.
        ASSERT_TRUE(run_all({&h}, 5000, [&] { return count_of<agent::ev::Registered>(h) == 2; }))
            << transcript(h) << k.log();
        // The condition is never true, so this runs the full 500 ms and lets a surplus REGISTER
        // show up in the count below.
        run_all({&h}, 500, [] { return false; });

        auto registers = distinct_requests(h, "REGISTER");
        // The list starts with the two REGISTERs of the first registration, asserted above. With a
        // stale nonce it holds four, and the two of the refresh remain.
        registers.erase(registers.begin(), registers.begin() + 2);
        ASSERT_EQ(registers.size(), c.refresh_registers) << transcript(h);
        // Holds in both cases: even the refresh that will be challenged first tries the nonce it
        // has.
        EXPECT_EQ(nonce_of(header_of(registers[0], "Authorization")), nonce);
        EXPECT_EQ(cseq_number(registers[0]), cseq_number(before[1]) + 1);
        if (registers.size() == 2) {
            const std::string renewed = nonce_of(header_of(registers[1], "Authorization"));
            EXPECT_FALSE(renewed.empty());
            EXPECT_NE(renewed, nonce);
            // The first 401 belongs to the initial registration and the second to the refresh, so
            // index 1 is the challenge whose nonce must be the renewed one.
            const auto challenges = h.received_of("SIP/2.0 401");
            ASSERT_EQ(challenges.size(), 2U) << transcript(h);
            // kamailio's script challenges anew without saying stale: the new nonce alone makes it answerable.
            EXPECT_EQ(nonce_of(header_of(challenges[1]->text, "WWW-Authenticate")), renewed);
        }
        // The second 401 must stay internal to the refresh. An application told of a failure here
        // would take a good password for a wrong one.
        EXPECT_EQ(count_of<agent::ev::RegistrationFailed>(h), 0U);
        EXPECT_EQ(registration::state(h.agent(), account),
                  static_cast<std::uint8_t>(agent::RegistrationState::Registered));
    }
}

// What a REGISTER meets and how the agent leaves it.
struct RegisterRefusalCase {
    const char* name;
    std::string_view password;
    // The realms the account accepts challenges from.
    std::vector<std::string_view> realms;  // configured; empty: learned from the challenge
    std::size_t registers;                 // distinct REGISTERs sent
    bool declined;                         // ChallengeDeclined NotTheAccountsRealm
};

TEST(KamailioChallenge, RegisterRefusedEndsWithoutAnsweringChallengeAfterChallenge) {
    if (kamailio_program().empty()) GTEST_SKIP() << "kamailio with its registrar module is not installed";
    const std::vector<RegisterRefusalCase> cases = {
        {"wrong password", "not-it", {}, 2, false},
        {"realm the account does not name", kPassword, {"other.example"}, 1, true},
    };
    Kamailio k;
    ASSERT_TRUE(k.ready()) << k.log();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh agent, so its events and requests start at zero, while kamailio
        // is shared.
        AgentHarness h;
        const auto account = add_user(h, k, "alice", c.password);
        if (!c.realms.empty()) {
            auto& record = h.agent().accounts.at(account);
            // The record is moved out and the changed one assigned back to the same place in the
            // map. This has to happen before the REGISTER, whose challenge is judged by these
            // realms.
            record = accounts::set_realms(std::move(record), c.realms);
        }
        ASSERT_TRUE(registration::register_account(h.agent(), account, h.now()));
        ASSERT_TRUE(run_all({&h}, 5000, [&] { return count_of<agent::ev::RegistrationFailed>(h) > 0; })) << k.log();
        // Long enough for a looping agent to have answered kamailio's next challenge many times.
        run_all({&h}, 1500, [] { return false; });

        const auto registers = distinct_requests(h, "REGISTER");
        EXPECT_EQ(registers.size(), c.registers);
        // Only the first REGISTER may lack credentials. With a wrong password the second carries
        // them; in the realm case there is no second, which shows that nothing was sent to the
        // foreign realm.
        for (std::size_t i = 0; i < registers.size(); ++i)
            EXPECT_EQ(header_of(registers[i], "Authorization").empty(), i == 0) << registers[i];
        const auto failed = h.all<agent::ev::RegistrationFailed>();
        ASSERT_EQ(failed.size(), 1U);
        // Both cases end with the status of the challenge itself, whether it was answered in vain
        // or declined.
        EXPECT_EQ(failed[0].status, std::optional<agent::StatusCode>(401));
        EXPECT_NE(registration::state(h.agent(), account),
                  static_cast<std::uint8_t>(agent::RegistrationState::Registered));
        const auto declined = h.all<agent::ev::ChallengeDeclined>();
        ASSERT_EQ(declined.size(), c.declined ? 1U : 0U);
        if (c.declined) {
            EXPECT_EQ(declined[0].why, agent::DeclineReason::NotTheAccountsRealm);
            // The event names the realm kamailio asked for, not the configured other.example.
            EXPECT_EQ(declined[0].realms, std::vector<std::string>{"example.com"});
            EXPECT_EQ(declined[0].from, k.address().to_string());
        }
    }
}

struct InviteCase {
    const char* name;
    std::string_view password;
    bool other_server;  // the account's server is elsewhere; the INVITE goes to kamailio explicitly
    std::size_t invites;
    bool confirmed;
    // Empty when no ChallengeDeclined is expected.
    std::optional<agent::DeclineReason> declined;
};

TEST(KamailioChallenge, InviteAnswersTheProxyChallengeOnceOrEndsWithIt) {
    if (kamailio_program().empty()) GTEST_SKIP() << "kamailio with its registrar module is not installed";
    const std::vector<InviteCase> cases = {
        {"right password", kPassword, false, 2, true, std::nullopt},
        {"wrong password", "not-it", false, 2, false, std::nullopt},
        {"challenge from another address than the account's server", kPassword, true, 1, false,
         agent::DeclineReason::NotTheAccountsServer},
    };
    Kamailio k;
    ASSERT_TRUE(k.ready()) << k.log();
    // Bob is shared by all cases, so his offered calls and events add up. The checks below
    // therefore compare with a count taken at the start of each case.
    Phone bob(k, "bob");
    // bob answers every call with 200.
    const auto answer_new = [&] {
        bob.take_new_calls([&](agent::CallHandle call) {
            EXPECT_TRUE(call::answer(bob.h.agent(), call, description_bytes(31000), bob.h.now()));
        });
    };
    // Bob needs a binding at kamailio before alice calls, or the INVITE has nowhere to go.
    ASSERT_TRUE(register_at(bob.h, bob.account)) << k.log();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t answered_before = bob.offered.size();
        AgentHarness alice;
        const auto account = add_user(alice, k, "alice", c.password);
        agent::PlaceRequest r;
        r.target = *uri::parse_owned("sip:bob@example.com");
        r.offer = description_bytes(30000);
        if (c.other_server) {
            alice.agent().accounts.at(account).server_address = SocketAddress(IpAddress::v4(127, 0, 0, 3), 5060);
            r.destination = agent::ExplicitDestination{AgentHarness::kUdp, k.address()};
        }
        auto placed = call::place(alice.agent(), account, r, alice.now());
        ASSERT_TRUE(placed.has_value()) << placed.error().message();
        // The condition also does bob's work: it runs again and again during the wait, and without
        // answer_new the confirmed case would never get its 200. Either outcome ends the wait.
        const auto settled = [&] {
            answer_new();
            return count_of<agent::ev::CallConfirmed>(alice) > 0 || count_of<agent::ev::CallEnded>(alice) > 0;
        };
        ASSERT_TRUE(run_all({&alice, &bob.h}, 8000, settled)) << k.log();
        // Gives a looping agent time to send more INVITEs, and bob time to be offered a call he
        // should not get.
        run_all({&alice, &bob.h}, 1000, [&] {
            answer_new();
            return false;
        });

        const auto invites = distinct_requests(alice, "INVITE");
        ASSERT_EQ(invites.size(), c.invites);
        EXPECT_EQ(header_of(invites[0], "Proxy-Authorization"), "");
        if (invites.size() == 2) {
            const std::string auth = header_of(invites[1], "Proxy-Authorization");
            EXPECT_NE(auth.find("username=\"alice\""), std::string::npos) << auth;
            EXPECT_NE(auth.find("uri=\"sip:bob@example.com\""), std::string::npos) << auth;
            EXPECT_EQ(cseq_number(invites[1]), cseq_number(invites[0]) + 1);
            EXPECT_NE(header_of(invites[1], "Via"), header_of(invites[0], "Via"));
            EXPECT_EQ(header_of(invites[1], "Call-ID"), header_of(invites[0], "Call-ID"));
        }
        EXPECT_EQ(count_of<agent::ev::CallConfirmed>(alice), c.confirmed ? 1U : 0U);
        // Only the first case reaches bob, so his count goes from 0 to 1 there and stays at 1 in
        // the other two.
        EXPECT_EQ(bob.offered.size(), answered_before + (c.confirmed ? 1U : 0U));
        if (c.confirmed) {
            ASSERT_TRUE(call::hangup(alice.agent(), *placed, alice.now()));
            // Bob has had one ended call for each earlier answered one, so one more means that
            // this call is over at his side too before the next case starts.
            ASSERT_TRUE(run_all({&alice, &bob.h}, 5000, [&] {
                return count_of<agent::ev::CallEnded>(bob.h) > answered_before;
            })) << k.log();
        } else {
            const auto ended = alice.all<agent::ev::CallEnded>();
            ASSERT_EQ(ended.size(), 1U);
            EXPECT_EQ(ended[0].call, *placed);
            // 407 is the final status for a wrong password, from the second challenge, and for a
            // declined challenge, from the first.
            EXPECT_EQ(ended[0].status, std::optional<agent::StatusCode>(407));
        }
        const auto declined = alice.all<agent::ev::ChallengeDeclined>();
        ASSERT_EQ(declined.size(), c.declined ? 1U : 0U);
        if (c.declined) {
            EXPECT_EQ(declined[0].why, *c.declined);
        }
    }
}

}  // namespace
}  // namespace brenvo::test::ua_interop
