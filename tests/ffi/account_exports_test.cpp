// Accounts through their exports, on a stack whose signalling the test carries
// by hand: adding (the order of the checks, what a refusal leaves behind),
// registering against a scripted registrar, snapshots moved into a new stack,
// the access token, DNS answers, subscriptions (the Event grammar, a full
// handle table that must leave no SUBSCRIBE behind, the dialog queries), MESSAGE
// and the certificate pin check.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brenvo.h"
#include "stack_config.h"
#include "crypto/digest.h"
#include "ffi/account/advertise.h"
#include "ffi/account/dns_answer.h"
#include "ffi/handle.h"
#include "ffi/stack/stack.h"

namespace {

std::string acct_last_error() {
    char buffer[2048];
    size_t len = 0;
    if (brenvo_last_error_message(buffer, sizeof buffer, &len) != BRENVO_STATUS_OK) return "<unreadable>";
    return std::string(buffer);
}

const std::uint8_t kAcctEntropy[32] = {5, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
                                       2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5};
const std::uint8_t kAcctSeed[32] = {6, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5,
                                    2, 3, 5, 3, 6, 0, 2, 8, 7, 4, 7, 1, 3, 5, 2, 6};

constexpr const char* kRegistrar = "127.0.0.1:5070";

void acct_ignore_event(const brenvo_event_t*, void*) {}

struct Sent {
    std::string bytes;
    std::string destination;
};

// The value of the first header `name` (case as written in our own requests).
std::string header(const std::string& message, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const auto at = message.find(key);
    if (at == std::string::npos) return {};
    const auto start = at + key.size();
    return message.substr(start, message.find("\r\n", start) - start);
}

class AccountExports : public ::testing::Test {
public:
    void SetUp() override { stack = make_stack(nullptr); }
    void TearDown() override {
        for (BrenvoHandle s : stacks) (void)brenvo_stack_destroy(s);
    }

    BrenvoHandle make_stack(const char* user_agent) {
        brenvo_stack_config_t c = brenvo::test::udp_stack_config("127.0.0.1:5060", acct_ignore_event,
                nullptr, kAcctEntropy, kAcctSeed);
        if (user_agent != nullptr) {
            c.user_agent = user_agent;
            c.user_agent_len = std::strlen(user_agent);
        }
        BrenvoHandle s = 0;
        EXPECT_EQ(brenvo_stack_create(&c, &s), BRENVO_STATUS_OK) << acct_last_error();
        EXPECT_EQ(brenvo_stack_poll(s, 0, nullptr), BRENVO_STATUS_OK);
        stacks.push_back(s);
        return s;
    }

    static brenvo_account_config_t config(bool registers = true) {
        brenvo_account_config_t c{};
        c.size = sizeof c;
        c.aor = "sip:alice@example.com";
        c.aor_len = std::strlen(c.aor);
        if (registers) {
            c.registrar = "sip:example.com";
            c.registrar_len = std::strlen(c.registrar);
        }
        c.contact = "sip:alice@127.0.0.1:5060";
        c.contact_len = std::strlen(c.contact);
        c.registrar_address = kRegistrar;
        c.registrar_address_len = std::strlen(kRegistrar);
        return c;
    }

    BrenvoHandle add(BrenvoHandle on, const brenvo_account_config_t& c) {
        BrenvoHandle account = 0;
        EXPECT_EQ(brenvo_account_add(on, &c, &account), BRENVO_STATUS_OK) << acct_last_error();
        return account;
    }

    std::uint32_t state(BrenvoHandle on, BrenvoHandle account) {
        std::uint32_t out = 99;
        EXPECT_EQ(brenvo_account_registration_state(on, account, &out), BRENVO_STATUS_OK) << acct_last_error();
        return out;
    }

    std::vector<Sent> drain(BrenvoHandle on) {
        std::vector<Sent> out;
        while (true) {
            std::vector<std::uint8_t> data(8192);
            char destination[BRENVO_ADDRESS_BYTES];
            brenvo_transmit_t t{};
            t.size = sizeof t;
            t.data = data.data();
            t.capacity = data.size();
            t.destination = destination;
            t.destination_capacity = sizeof destination;
            EXPECT_EQ(brenvo_stack_poll_transmit(on, &t), BRENVO_STATUS_OK) << acct_last_error();
            if (t.len == 0) break;
            out.push_back(Sent{std::string(reinterpret_cast<const char*>(data.data()), t.len),
                               std::string(destination, t.destination_len)});
        }
        return out;
    }

    BrenvoStatus receive(BrenvoHandle on, const std::string& bytes, std::uint64_t now_ms,
                         const char* from = kRegistrar) {
        return brenvo_stack_receive_datagram(on, 0, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                                             from, std::strlen(from), nullptr, 0, now_ms);
    }

    // The answer a registrar gives a request, with a To tag and the extra lines.
    static std::string answer(const std::string& request, int code, const std::string& reason,
                              const std::string& extra = "") {
        return "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\nVia: " + header(request, "Via") +
               "\r\nFrom: " + header(request, "From") + "\r\nTo: " + header(request, "To") +
               ";tag=reg-1\r\nCall-ID: " + header(request, "Call-ID") + "\r\nCSeq: " + header(request, "CSeq") +
               "\r\n" + extra + "Content-Length: 0\r\n\r\n";
    }

    // Places a PCMU call from `account` to bob at 127.0.0.1:5070, takes the INVITE it sent (empty when not
    // exactly one message went out) and hangs the call up again.
    std::string invite_of_a_call(BrenvoHandle on, BrenvoHandle account, std::uint64_t now_ms) {
        const std::string target = "sip:bob@127.0.0.1:5070";
        const std::string media = "127.0.0.1:10000";
        brenvo_call_config_t call{};
        call.size = sizeof call;
        call.target = target.data();
        call.target_len = target.size();
        call.media_address = media.data();
        call.media_address_len = media.size();
        call.codecs = "PCMU";
        call.codecs_len = 4;
        BrenvoHandle placed = 0;
        EXPECT_EQ(brenvo_call_place(on, account, &call, &placed, now_ms), BRENVO_STATUS_OK) << acct_last_error();
        const auto sent = drain(on);
        EXPECT_EQ(sent.size(), 1u);
        EXPECT_EQ(brenvo_call_hangup(on, placed, now_ms + 10), BRENVO_STATUS_OK) << acct_last_error();
        (void)drain(on);
        return sent.size() == 1 ? sent[0].bytes : std::string();
    }

    // Registers `account` against the scripted registrar: a 200 granting 3600 s.
    void register_now(BrenvoHandle on, BrenvoHandle account, std::uint64_t now_ms) {
        ASSERT_EQ(brenvo_account_register(on, account, now_ms), BRENVO_STATUS_OK) << acct_last_error();
        auto sent = drain(on);
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0].bytes.rfind("REGISTER sip:example.com SIP/2.0\r\n", 0), 0u) << sent[0].bytes;
        EXPECT_EQ(sent[0].destination, kRegistrar);
        const std::string ok = answer(sent[0].bytes, 200, "OK",
                                      "Contact: " + header(sent[0].bytes, "Contact") + ";expires=3600\r\n");
        ASSERT_EQ(receive(on, ok, now_ms + 10), BRENVO_STATUS_OK) << acct_last_error();
        ASSERT_EQ(state(on, account), static_cast<std::uint32_t>(BRENVO_REGISTRATION_STATE_REGISTERED));
    }

    std::vector<BrenvoHandle> stacks;
    BrenvoHandle stack = 0;
};

// ---- adding ------------------------------------------------------------------

TEST_F(AccountExports, RecordChecksComeBeforeTheStackAndRefusalsLeaveNoAccount) {
    struct Case {
        const char* what;
        void (*change)(brenvo_account_config_t&);
        BrenvoStatus status;
        std::string text;
        bool bad_stack;
    };
    const std::vector<Case> cases = {
        {"srtp 8 on a bad stack", [](brenvo_account_config_t& c) { c.srtp = 8; }, BRENVO_STATUS_INVALID_ARGUMENT,
         "srtp is 8, and srtp is 0 to leave it unspecified, 1 for not offered, 2 for offered, 3 for required, 4 for "
         "DTLS-SRTP, 5 for DTLS-SRTP required, 6 for DTLS-SRTP falling back to SDES or 7 for SDES offered on RTP/AVP",
         true},
        {"neither address, no registrar",
         [](brenvo_account_config_t& c) {
             c.registrar_len = 0;
             c.registrar_address_len = 0;
         },
         BRENVO_STATUS_INVALID_ARGUMENT,
         "registrar_address or server_uri is required and neither was given: with registrar_len zero the account "
         "never registers, and registrar_address is the outbound proxy every request it places is sent to",
         false},
        {"neither address, with registrar", [](brenvo_account_config_t& c) { c.registrar_address_len = 0; },
         BRENVO_STATUS_INVALID_ARGUMENT, "registrar_address or server_uri is required and neither was given", false},
        {"both places",
         [](brenvo_account_config_t& c) {
             c.server_uri = "not even a uri";
             c.server_uri_len = std::strlen(c.server_uri);
         },
         BRENVO_STATUS_INVALID_ARGUMENT,
         "server_uri and registrar_address both name where this account's requests go: give the address, or the URI "
         "whose server is located, not both",
         false},
        {"user without password",
         [](brenvo_account_config_t& c) {
             c.auth_user = "alice";
             c.auth_user_len = 5;
             c.auth_password = reinterpret_cast<const std::uint8_t*>("");
             c.auth_password_len = 0;
         },
         BRENVO_STATUS_INVALID_ARGUMENT, "auth_user and auth_password go together, and only one was given", false},
        {"transport never bound", [](brenvo_account_config_t& c) { c.transport = 3; }, BRENVO_STATUS_INVALID_ARGUMENT,
         "transport 3 is not one this stack has; brenvo_stack_transport_bind is what adds one, and 0 is "
         "BRENVO_TRANSPORT_MAIN, which every stack has from its creation",
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        brenvo_account_config_t c = config();
        k.change(c);
        BrenvoHandle out = 12345;
        const BrenvoHandle on = k.bad_stack ? BrenvoHandle{0x77} : stack;
        EXPECT_EQ(brenvo_account_add(on, &c, &out), k.status);
        EXPECT_EQ(acct_last_error(), k.text);
        EXPECT_EQ(out, 12345u);  // out-pointers are written only on success
    }
    // None of them left an account: the first account added now is the
    // table's first slot, and the agent holds exactly one.
    BrenvoHandle first = add(stack, config());
    auto found = brenvo::handle::lookup_stack(stack);
    ASSERT_TRUE(found);
    auto& s = static_cast<brenvo::stack::Stack&>(**found);
    EXPECT_EQ(s.agent.accounts.size(), 1u);
    EXPECT_EQ(first & 0xFFFFFFu, 0u);
    EXPECT_EQ(acct_last_error(), "");
}

TEST_F(AccountExports, RecordSizesAndTheUnknownTail) {
    brenvo_account_config_t oldest = config();
    oldest.size = BRENVO_ACCOUNT_CONFIG_OLDEST_SIZE;
    oldest.keepalive_ms = 7;  // past the oldest layout: not read
    BrenvoHandle a = 0;
    EXPECT_EQ(brenvo_account_add(stack, &oldest, &a), BRENVO_STATUS_OK) << acct_last_error();

    std::vector<std::uint8_t> big(600, 0);
    brenvo_account_config_t c = config();
    c.size = 600;
    std::memcpy(big.data(), &c, sizeof c);
    EXPECT_EQ(brenvo_account_add(stack, reinterpret_cast<const brenvo_account_config_t*>(big.data()), &a),
              BRENVO_STATUS_OK)
        << acct_last_error();
    big[599] = 1;
    EXPECT_EQ(brenvo_account_add(stack, reinterpret_cast<const brenvo_account_config_t*>(big.data()), &a),
              BRENVO_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(acct_last_error(),
              "brenvo_account_config carries 104 bytes this build does not know, and they are not zero, so something "
              "was set that nothing here reads");
}

TEST_F(AccountExports, AUserAgentHeaderIsRefusedWhereTheStackWritesOne) {
    const BrenvoHandle with_agent = make_stack("brenvo-test/1");
    brenvo_header_t h{};
    h.name = "User-Agent";
    h.name_len = std::strlen(h.name);
    h.value = "other";
    h.value_len = 5;
    brenvo_account_config_t c = config();
    c.headers = &h;
    c.headers_len = 1;
    BrenvoHandle a = 0;
    EXPECT_EQ(brenvo_account_add(with_agent, &c, &a), BRENVO_STATUS_INVALID_ARGUMENT);
    // The stack's own User-Agent goes on the REGISTER first.
    c.headers_len = 0;
    a = add(with_agent, c);
    ASSERT_EQ(brenvo_account_register(with_agent, a, 1), BRENVO_STATUS_OK) << acct_last_error();
    auto sent = drain(with_agent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(header(sent[0].bytes, "User-Agent"), "brenvo-test/1");
}

TEST_F(AccountExports, TwoAccountsOfOneAddressAndTheStateEachStartsIn) {
    const BrenvoHandle a = add(stack, config());
    const BrenvoHandle b = add(stack, config());
    const BrenvoHandle never = add(stack, config(false));
    EXPECT_NE(a, b);
    EXPECT_EQ(state(stack, a), static_cast<std::uint32_t>(BRENVO_REGISTRATION_STATE_IDLE));
    EXPECT_EQ(state(stack, never), static_cast<std::uint32_t>(BRENVO_REGISTRATION_STATE_NOT_REGISTERING));
    EXPECT_EQ(brenvo_account_register(stack, never, 1), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(acct_last_error(), "the account has no registrar and never registers");
    EXPECT_EQ(state(stack, never), static_cast<std::uint32_t>(BRENVO_REGISTRATION_STATE_NOT_REGISTERING));
    EXPECT_TRUE(drain(stack).empty());
}

// Regression: an account left at the default session_timer placed calls with no Session-Expires.
TEST_F(AccountExports, APlacedCallsInviteAsksForTheAccountsSessionInterval) {
    struct Case {
        const char* what;
        std::uint32_t session_timer;
        std::uint64_t interval_seconds;
        std::string session_expires;  // empty: no Session-Expires at all
    };
    const Case cases[] = {
        {"default", BRENVO_SESSION_TIMER_DEFAULT, 0, "1800"},
        {"default, interval unread", BRENVO_SESSION_TIMER_DEFAULT, 300, "1800"},
        {"interval at the floor", BRENVO_SESSION_TIMER_INTERVAL, 90, "90"},
        {"interval above the default", BRENVO_SESSION_TIMER_INTERVAL, 7200, "7200"},
        {"no session timer", BRENVO_SESSION_TIMER_NONE, 600, ""},
    };
    std::uint64_t now = 1000;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        brenvo_account_config_t c = config(false);
        c.session_timer = k.session_timer;
        c.session_interval_seconds = k.interval_seconds;
        const BrenvoHandle account = add(stack, c);
        const std::string invite = invite_of_a_call(stack, account, now);
        ASSERT_EQ(invite.rfind("INVITE sip:bob@127.0.0.1:5070 SIP/2.0\r\n", 0), 0u) << invite;
        EXPECT_EQ(header(invite, "Session-Expires"), k.session_expires) << invite;
        EXPECT_NE(header(invite, "Supported").find("timer"), std::string::npos) << invite;
        EXPECT_EQ(header(invite, "Min-SE"), "") << invite;
        now += 100;
    }
}

// Regression: a session_interval_seconds past 32 bits was cast down to the Session-Expires a placed call asks
// for, so 4294967296 was taken and wrapped to 0.
TEST_F(AccountExports, ASessionIntervalPastThirtyTwoBitsIsRefused) {
    struct Case {
        std::uint64_t interval_seconds;
        BrenvoStatus status;
        std::string error;
    };
    const Case cases[] = {
        {4294967295ull, BRENVO_STATUS_OK, ""},
        {4294967296ull, BRENVO_STATUS_INVALID_ARGUMENT,
         "session_interval_seconds is 4294967296, and a Session-Expires is a number of seconds up to 4294967295"},
        {18446744073709551615ull, BRENVO_STATUS_INVALID_ARGUMENT,
         "session_interval_seconds is 18446744073709551615, and a Session-Expires is a number of seconds up to "
         "4294967295"},
    };
    std::uint64_t now = 1000;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.interval_seconds);
        brenvo_account_config_t c = config(false);
        c.session_timer = BRENVO_SESSION_TIMER_INTERVAL;
        c.session_interval_seconds = k.interval_seconds;
        BrenvoHandle account = 0;
        ASSERT_EQ(brenvo_account_add(stack, &c, &account), k.status) << acct_last_error();
        if (k.status != BRENVO_STATUS_OK) {
            EXPECT_EQ(acct_last_error(), k.error);
            continue;
        }
        EXPECT_EQ(header(invite_of_a_call(stack, account, now), "Session-Expires"), "4294967295");
        now += 100;
    }
}

// ---- registration ------------------------------------------------------------

TEST_F(AccountExports, RegisterRefreshWhileInFlightAndRemove) {
    const BrenvoHandle a = add(stack, config());
    ASSERT_EQ(brenvo_account_register(stack, a, 100), BRENVO_STATUS_OK) << acct_last_error();
    EXPECT_EQ(state(stack, a), static_cast<std::uint32_t>(BRENVO_REGISTRATION_STATE_REGISTERING));
    auto first = drain(stack);
    ASSERT_EQ(first.size(), 1u);
    // A refresh while the REGISTER is out sends nothing more.
    EXPECT_EQ(brenvo_account_refresh_binding(stack, a, 110), BRENVO_STATUS_OK) << acct_last_error();
    EXPECT_TRUE(drain(stack).empty());
    ASSERT_EQ(receive(stack,
                      answer(first[0].bytes, 200, "OK",
                             "Contact: " + header(first[0].bytes, "Contact") + ";expires=3600\r\n"),
                      120),
              BRENVO_STATUS_OK);
    EXPECT_EQ(state(stack, a), static_cast<std::uint32_t>(BRENVO_REGISTRATION_STATE_REGISTERED));
    // Retargeting to the address in use sends nothing.
    EXPECT_EQ(brenvo_account_retarget(stack, a, kRegistrar, std::strlen(kRegistrar), 130), BRENVO_STATUS_OK);
    EXPECT_TRUE(drain(stack).empty());
    // Behind the newest reading by more than 50 ms.
    EXPECT_EQ(brenvo_account_unregister(stack, a, 20), BRENVO_STATUS_CLOCK_BEHIND);
    EXPECT_EQ(brenvo_account_rebind(stack, a, 7, kRegistrar, std::strlen(kRegistrar), "sip:a@127.0.0.1", 15, 140),
              BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(acct_last_error(),
              "transport 7 is not one this stack has; brenvo_stack_transport_bind is what adds one, and 0 is "
              "BRENVO_TRANSPORT_MAIN, which every stack has from its creation");
    EXPECT_EQ(brenvo_account_remove(stack, a), BRENVO_STATUS_OK);
    EXPECT_EQ(brenvo_account_remove(stack, a), BRENVO_STATUS_STALE_HANDLE);
    EXPECT_EQ(acct_last_error(), "what the handle named is gone");
    std::uint32_t out = 5;
    EXPECT_EQ(brenvo_account_registration_state(stack, a, &out), BRENVO_STATUS_STALE_HANDLE);
    EXPECT_EQ(out, 5u);
}

TEST_F(AccountExports, AccessTokens) {
    const BrenvoHandle a = add(stack, config());
    struct Case {
        std::string token;
        BrenvoStatus status;
    };
    const std::vector<Case> cases = {
        {"", BRENVO_STATUS_OK},          {"====", BRENVO_STATUS_INVALID_ARGUMENT}, {"abc==", BRENVO_STATUS_OK},
        {"a b", BRENVO_STATUS_INVALID_ARGUMENT}, {"a=b", BRENVO_STATUS_INVALID_ARGUMENT}, {"x-._~+/9", BRENVO_STATUS_OK},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.token);
        EXPECT_EQ(brenvo_account_set_access_token(stack, a, reinterpret_cast<const std::uint8_t*>(k.token.data()),
                                                  k.token.size()),
                  k.status);
    }
    EXPECT_EQ(brenvo_account_set_access_token(stack, a, nullptr, 3), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(acct_last_error(), "token is null and says it is 3 bytes long");
}

// ---- snapshots ---------------------------------------------------------------

TEST_F(AccountExports, FreezeThenThawIntoANewStack) {
    const BrenvoHandle a = add(stack, config());
    // Registering only: nothing worth writing down, out_len untouched.
    ASSERT_EQ(brenvo_account_register(stack, a, 100), BRENVO_STATUS_OK);
    size_t len = 77;
    EXPECT_EQ(brenvo_account_freeze(stack, a, nullptr, 0, &len, 100), BRENVO_STATUS_WRONG_STATE);
    EXPECT_EQ(len, 77u);
    auto sent = drain(stack);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(receive(stack,
                      answer(sent[0].bytes, 200, "OK",
                             "Contact: " + header(sent[0].bytes, "Contact") + ";expires=3600\r\n"),
                      110),
              BRENVO_STATUS_OK);
    // A size query, a buffer one byte short, then the snapshot.
    EXPECT_EQ(brenvo_account_freeze(stack, a, nullptr, 0, &len, 200), BRENVO_STATUS_BUFFER_TOO_SMALL);
    ASSERT_GT(len, 22u);
    std::vector<std::uint8_t> snapshot(len + 1, 0xEE);
    size_t again = 0;
    EXPECT_EQ(brenvo_account_freeze(stack, a, snapshot.data(), len - 1, &again, 200), BRENVO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(again, len);
    EXPECT_EQ(snapshot[0], 0xEE);
    EXPECT_EQ(brenvo_account_freeze(stack, a, nullptr, 5, &again, 200), BRENVO_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(brenvo_account_freeze(stack, a, snapshot.data(), len, nullptr, 200), BRENVO_STATUS_OK);
    EXPECT_EQ(snapshot[len], 0xEE);
    snapshot.resize(len);

    const BrenvoHandle later = make_stack(nullptr);
    const BrenvoHandle b = add(later, config());
    std::vector<std::uint8_t> longer = snapshot;
    longer.push_back(0);
    EXPECT_EQ(brenvo_account_thaw(later, b, longer.data(), longer.size(), 0, 0), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(acct_last_error(), "the snapshot is truncated or has trailing bytes");
    EXPECT_EQ(brenvo_account_thaw(later, b, nullptr, 0, 0, 0), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(acct_last_error(), "snapshot is empty, and there is nothing in no bytes to restore");
    const BrenvoHandle never = add(later, config(false));
    EXPECT_EQ(brenvo_account_thaw(later, never, snapshot.data(), snapshot.size(), 0, 0), BRENVO_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(state(later, b), static_cast<std::uint32_t>(BRENVO_REGISTRATION_STATE_IDLE));  // refusals change nothing
    ASSERT_EQ(brenvo_account_thaw(later, b, snapshot.data(), snapshot.size(), 1000, 0), BRENVO_STATUS_OK)
        << acct_last_error();
    EXPECT_EQ(state(later, b), static_cast<std::uint32_t>(BRENVO_REGISTRATION_STATE_RESTORED));
    EXPECT_TRUE(drain(later).empty());  // thawing sends nothing
}

TEST_F(AccountExports, TimeToReadyAndPushEchoRecords) {
    const BrenvoHandle a = add(stack, config());
    std::uint32_t has = 9;
    std::uint64_t ms = 9;
    EXPECT_EQ(brenvo_account_time_to_ready(stack, a, &has, nullptr), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(acct_last_error(), "out_has_value or out_ms is null");
    EXPECT_EQ(has, 9u);
    EXPECT_EQ(brenvo_account_time_to_ready(stack, a, &has, &ms), BRENVO_STATUS_OK);
    EXPECT_EQ(has, 0u);
    EXPECT_EQ(ms, 0u);

    std::array<std::uint8_t, 32> raw{};
    raw.fill(0xCC);
    brenvo_push_echo_t* echo = reinterpret_cast<brenvo_push_echo_t*>(raw.data());
    echo->size = 16;
    EXPECT_EQ(brenvo_account_push_echo(stack, a, echo), BRENVO_STATUS_UNSUPPORTED_VERSION);
    EXPECT_EQ(acct_last_error(), "brenvo_push_echo says it is 16 bytes and this build needs at least 24");
    echo->size = 32;
    EXPECT_EQ(brenvo_account_push_echo(stack, a, echo), BRENVO_STATUS_NOT_SUPPORTED);  // never asked for push
    EXPECT_EQ(raw[31], 0xCC);  // nothing written on failure
}

// ---- DNS answers -------------------------------------------------------------

TEST(DnsAnswerReader, RecordsFieldsAndRefusals) {
    using brenvo::locate::DnsRecordType;
    const brenvo::Instant at;
    struct Case {
        DnsRecordType type;
        std::uint32_t answer;
        std::optional<std::string> records;
        std::string refusal;  // empty: accepted
        std::size_t count;
    };
    const std::string sixty_four = [] {
        std::string t;
        for (int i = 0; i < 64; ++i) t += (i ? "," : "") + std::string("60 127.0.0.1");
        return t;
    }();
    const std::vector<Case> cases = {
        {DnsRecordType::A, 1, std::nullopt, "", 0},
        {DnsRecordType::A, 2, std::string(" "), "answer is 2, which carries no records, and records were given", 0},
        {DnsRecordType::Srv, 1, std::string("60 10 5 5060 a.example, 60 20 5 5061 b.example"), "", 2},
        {DnsRecordType::Srv, 1, std::string("60 10 5 5060 a.example,"),
         "record 1 of the answer is \"\": 5 fields, the time-to-live first, make one of the kind asked for", 0},
        {DnsRecordType::A, 1, sixty_four, "", 64},
        {DnsRecordType::A, 1, sixty_four + ",60 127.0.0.1", "the answer has 65 records, and one carries at most 64", 0},
        {DnsRecordType::Srv, 1, std::string("60 10 5 65536 a.example"),
         "record 0 of the answer has no port a DNS record could carry at field 3", 0},
        {DnsRecordType::Srv, 1, std::string("+ 10 5 5060 a.example"),
         "record 0 of the answer has no time-to-live a DNS record could carry at field 0", 0},
        {DnsRecordType::A, 1, std::string("60 ::1"),
         "record 0 of the answer names ::1, and an A lookup answers with an IPv4 address", 0},
        {DnsRecordType::Naptr, 1, std::string("60 10 50 s SIP+D2U \"!x!\" _sip._udp.example"),
         "record 0 of the answer is \"60 10 50 s SIP+D2U \\\"!x!\\\" _sip._udp.example\": 6 fields, the time-to-live "
         "first, make one of the kind asked for",
         0},
        {DnsRecordType::Naptr, 1, std::string("60  10   50 s SIP+D2U _sip._udp.example"), "", 1},
        {DnsRecordType::Aaaa, 3, std::nullopt, "", 0},
        {DnsRecordType::Aaaa, 4, std::nullopt,
         "answer is 4, and an answer is 1 for records, 2 for nothing or 3 for a resolver that failed", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.records.value_or("<none>"));
        std::optional<std::string_view> text;
        if (k.records) text = *k.records;
        auto read = brenvo::account::read_dns_answer(k.type, k.answer, text, at);
        if (k.refusal.empty()) {
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(read->records.size(), k.count);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().status(), BRENVO_STATUS_INVALID_ARGUMENT);
            EXPECT_EQ(read.error().message(), k.refusal);
        }
    }
    // Fields land where they belong, and the time-to-live counts from the answer.
    auto srv = brenvo::account::read_dns_answer(DnsRecordType::Srv, 1, "+30 1 2 5080 pbx.example", at);
    ASSERT_TRUE(srv);
    const auto& r = std::get<brenvo::locate::SrvRecord>(srv->records.at(0));
    EXPECT_EQ(r.priority, 1);
    EXPECT_EQ(r.weight, 2);
    EXPECT_EQ(r.port, 5080);
    EXPECT_EQ(r.target, "pbx.example");
    const brenvo::Instant later = at.saturating_add(brenvo::Duration::from_secs(100));
    auto moved = brenvo::account::rebased(*srv, at, later);
    EXPECT_EQ(std::get<brenvo::locate::SrvRecord>(moved.records.at(0)).expires,
              later.saturating_add(brenvo::Duration::from_secs(30)));
}

TEST_F(AccountExports, LookedUpChecksArgumentsBeforeTheStack) {
    EXPECT_EQ(brenvo_account_looked_up(0x99, 0, "example.com", 11, 5, 1, nullptr, 0, 0),
              BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(acct_last_error(), "record is 5, and a record type is 1 for NAPTR, 2 for SRV, 3 for A or 4 for AAAA");
    // A well-formed answer the account is not waiting for changes nothing.
    const BrenvoHandle a = add(stack, config());
    EXPECT_EQ(brenvo_account_looked_up(stack, a, "example.com", 11, 3, 1, "60 192.0.2.1", 12, 0), BRENVO_STATUS_OK)
        << acct_last_error();
    EXPECT_TRUE(drain(stack).empty());
}

// ---- subscriptions -----------------------------------------------------------

brenvo_subscribe_config_t subscribe_config(const char* package) {
    brenvo_subscribe_config_t c{};
    c.size = sizeof c;
    c.target = "sip:bob@example.com";
    c.target_len = std::strlen(c.target);
    c.package = package;
    c.package_len = std::strlen(package);
    return c;
}

TEST_F(AccountExports, TheEventPackageIsAnRfc6665EventType) {
    const BrenvoHandle a = add(stack, config());
    const std::vector<std::pair<std::string, bool>> cases = {
        {"dialog", true},        {"message-summary", true}, {"presence.winfo", true}, {"dialog;sla", false},
        {"dialog,presence", false}, {"\"dialog\"", false},     {"a..b", false},          {".dialog", false},
        {"dialog.", false},      {"dia log", false},
    };
    for (const auto& [package, accepted] : cases) {
        SCOPED_TRACE(package);
        brenvo_subscribe_config_t c = subscribe_config(package.c_str());
        BrenvoHandle sub = 0;
        const BrenvoStatus status = brenvo_account_subscribe(stack, a, &c, &sub, 10);
        if (accepted) {
            EXPECT_EQ(status, BRENVO_STATUS_OK) << acct_last_error();
            auto sent = drain(stack);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(header(sent[0].bytes, "Event"), package);
        } else {
            EXPECT_EQ(status, BRENVO_STATUS_INVALID_ARGUMENT);
            EXPECT_EQ(acct_last_error().find("package is "), 0u);
            EXPECT_NE(acct_last_error().find(", and an event package is one token"), std::string::npos);
            EXPECT_TRUE(drain(stack).empty());
        }
    }
}

TEST_F(AccountExports, AFullSubscriptionTableLeavesNoSubscribeBehind) {
    const BrenvoHandle a = add(stack, config());
    auto found = brenvo::handle::lookup_stack(stack);
    ASSERT_TRUE(found);
    auto& s = static_cast<brenvo::stack::Stack&>(**found);
    s.subscriptions = brenvo::handle::HandleTable(brenvo::handle::HandleKind::Subscription, s.lease, 0);
    brenvo_subscribe_config_t c = subscribe_config("dialog");
    BrenvoHandle sub = 0;
    EXPECT_EQ(brenvo_account_subscribe(stack, a, &c, &sub, 10), BRENVO_STATUS_EXHAUSTED);
    EXPECT_EQ(acct_last_error(), "this stack has handed out every subscription handle it has room for");
    EXPECT_EQ(sub, 0u);
    EXPECT_TRUE(s.agent.subscriptions.empty());
    EXPECT_TRUE(drain(stack).empty());
}

TEST_F(AccountExports, SubscriptionStateNeverRefusesAHandleAndQueriesNeedALiveOne) {
    const BrenvoHandle a = add(stack, config());
    std::uint32_t st = 9;
    for (BrenvoHandle h : {BrenvoHandle{BRENVO_HANDLE_NONE}, a}) {
        st = 9;
        EXPECT_EQ(brenvo_subscription_state(stack, h, &st), BRENVO_STATUS_OK);
        EXPECT_EQ(st, 0u);
    }
    EXPECT_EQ(brenvo_subscription_state(0x5, 0, &st), BRENVO_STATUS_INVALID_HANDLE);

    brenvo_subscribe_config_t c = subscribe_config("dialog");
    c.transport = 5;
    BrenvoHandle sub = 0;
    EXPECT_EQ(brenvo_account_subscribe(stack, a, &c, &sub, 10), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(acct_last_error(),
              "transport is read together with destination; a subscription with no destination override already goes "
              "out on its account's own transport");
    EXPECT_TRUE(drain(stack).empty());
    c.transport = 0;
    ASSERT_EQ(brenvo_account_subscribe(stack, a, &c, &sub, 10), BRENVO_STATUS_OK) << acct_last_error();
    auto sent = drain(stack);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(header(sent[0].bytes, "Expires"), "3600");
    EXPECT_EQ(brenvo_subscription_state(stack, sub, &st), BRENVO_STATUS_OK);
    EXPECT_EQ(st, static_cast<std::uint32_t>(BRENVO_SUBSCRIPTION_STATE_REQUESTING));
    size_t count = 7;
    EXPECT_EQ(brenvo_subscription_dialog_count(stack, sub, &count), BRENVO_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(count, 7u);
    brenvo_conference_t conf{};
    conf.size = sizeof conf;
    EXPECT_EQ(brenvo_subscription_conference(stack, sub, &conf), BRENVO_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(brenvo_subscription_dialog_text(stack, sub, 0, 9, nullptr, 0, nullptr), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(acct_last_error(), "9 is not a piece of text a watched dialog has");
}

// A live dialog subscription told about an early and a confirmed dialog.
TEST_F(AccountExports, WatchedDialogsAndTheBusyLamp) {
    const BrenvoHandle a = add(stack, config());
    brenvo_subscribe_config_t c = subscribe_config("dialog");
    BrenvoHandle sub = 0;
    ASSERT_EQ(brenvo_account_subscribe(stack, a, &c, &sub, 10), BRENVO_STATUS_OK) << acct_last_error();
    auto sent = drain(stack);
    ASSERT_EQ(sent.size(), 1u);
    const std::string& subscribe = sent[0].bytes;
    ASSERT_EQ(receive(stack, answer(subscribe, 200, "OK", "Expires: 3600\r\nContact: <sip:bob@127.0.0.1:5070>\r\n"),
                      20),
              BRENVO_STATUS_OK)
        << acct_last_error();
    (void)drain(stack);
    const std::string body =
        "<?xml version=\"1.0\"?>\r\n"
        "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"0\" state=\"full\" "
        "entity=\"sip:bob@example.com\">\r\n"
        "<dialog id=\"d2\" call-id=\"c2\" direction=\"recipient\"><state>confirmed</state>"
        "<duration>7</duration></dialog>\r\n"
        "<dialog id=\"d1\" direction=\"initiator\"><state>early</state></dialog>\r\n"
        "</dialog-info>\r\n";
    const std::string from = header(subscribe, "From");
    const std::string notify = "NOTIFY sip:alice@127.0.0.1:5060 SIP/2.0\r\n"
                               "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-n1\r\n"
                               "Max-Forwards: 70\r\n"
                               "From: <sip:bob@example.com>;tag=reg-1\r\n"
                               "To: " + from + "\r\n"
                               "Call-ID: " + header(subscribe, "Call-ID") + "\r\n"
                               "CSeq: 1 NOTIFY\r\n"
                               "Contact: <sip:bob@127.0.0.1:5070>\r\n"
                               "Event: dialog\r\n"
                               "Subscription-State: active;expires=3600\r\n"
                               "Content-Type: application/dialog-info+xml\r\n"
                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(receive(stack, notify, 30), BRENVO_STATUS_OK) << acct_last_error();
    std::uint32_t st = 0;
    ASSERT_EQ(brenvo_subscription_state(stack, sub, &st), BRENVO_STATUS_OK);
    ASSERT_EQ(st, static_cast<std::uint32_t>(BRENVO_SUBSCRIPTION_STATE_ACTIVE));
    size_t count = 0;
    ASSERT_EQ(brenvo_subscription_dialog_count(stack, sub, &count), BRENVO_STATUS_OK) << acct_last_error();
    ASSERT_EQ(count, 2u);
    std::uint32_t lamp = 0;
    ASSERT_EQ(brenvo_subscription_lamp(stack, sub, &lamp), BRENVO_STATUS_OK);
    EXPECT_EQ(lamp, static_cast<std::uint32_t>(BRENVO_DIALOG_PHASE_CONFIRMED));

    std::array<std::uint8_t, 40> raw{};
    raw.fill(0xAA);
    auto* d = reinterpret_cast<brenvo_watched_dialog_t*>(raw.data());
    d->size = 40;
    ASSERT_EQ(brenvo_subscription_dialog_at(stack, sub, 0, d), BRENVO_STATUS_OK) << acct_last_error();
    EXPECT_EQ(d->size, 32u);
    EXPECT_EQ(d->phase, static_cast<std::uint32_t>(BRENVO_DIALOG_PHASE_CONFIRMED));
    EXPECT_EQ(d->direction, 2u);
    EXPECT_EQ(d->duration_ms, 7000u);
    for (std::size_t i = 32; i < 40; ++i) EXPECT_EQ(raw[i], 0u);
    EXPECT_EQ(brenvo_subscription_dialog_at(stack, sub, 2, d), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(acct_last_error(), "there is no dialog 2; this subscription has been told about 2");

    // The second dialog has no Call-ID: one byte, the NUL.
    size_t needed = 0;
    EXPECT_EQ(brenvo_subscription_dialog_text(stack, sub, 1, 2, nullptr, 0, &needed), BRENVO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, 1u);
    char text[16];
    std::memset(text, 'x', sizeof text);
    ASSERT_EQ(brenvo_subscription_dialog_text(stack, sub, 1, 2, text, sizeof text, &needed), BRENVO_STATUS_OK);
    EXPECT_EQ(text[0], '\0');
    ASSERT_EQ(brenvo_subscription_dialog_text(stack, sub, 0, 1, text, sizeof text, &needed), BRENVO_STATUS_OK);
    EXPECT_STREQ(text, "d2");

    // A presence-less conference query on a dialog subscription is refused.
    brenvo_conference_t conf{};
    conf.size = sizeof conf;
    EXPECT_EQ(brenvo_subscription_conference(stack, sub, &conf), BRENVO_STATUS_NOT_SUPPORTED);
}

// ---- MESSAGE -----------------------------------------------------------------

TEST_F(AccountExports, MessageArgumentsAndAnEmptyBody) {
    BrenvoHandle m = 0;
    std::vector<std::uint8_t> big(65537, 'a');
    EXPECT_EQ(brenvo_account_message(0x99, 0, "sip:bob@example.com", 19, "text/plain", 10, big.data(), big.size(), &m,
                                     0),
              BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(acct_last_error(), "body says it is 65537 bytes, which is longer than this ABI accepts");
    EXPECT_EQ(brenvo_account_message(0x99, 0, "sip:bob@example.com", 19, "", 0, nullptr, 0, &m, 0),
              BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(acct_last_error(), "content_type is required and was not given");
    const BrenvoHandle a = add(stack, config());
    ASSERT_EQ(brenvo_account_message(stack, a, "sip:bob@example.com", 19, "text/plain", 10, nullptr, 0, &m, 5),
              BRENVO_STATUS_OK)
        << acct_last_error();
    EXPECT_NE(m, 0u);
    auto sent = drain(stack);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes.rfind("MESSAGE sip:bob@example.com SIP/2.0\r\n", 0), 0u);
    EXPECT_EQ(header(sent[0].bytes, "Content-Type"), "text/plain");
    EXPECT_EQ(header(sent[0].bytes, "Content-Length"), "0");
}

// ---- presence and announcements ---------------------------------------------

TEST_F(AccountExports, PresenceRecordBasicActivityAndWithdrawal) {
    const BrenvoHandle a = add(stack, config());
    brenvo_presence_t p{};
    // The record is read before the stack: a bad stack handle still hears of it.
    EXPECT_EQ(brenvo_account_publish_presence(0x99, a, nullptr, 5), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(acct_last_error(), "brenvo_presence is null");
    p.size = 31;
    EXPECT_EQ(brenvo_account_publish_presence(0x99, a, &p, 5), BRENVO_STATUS_UNSUPPORTED_VERSION);
    EXPECT_EQ(acct_last_error(), "brenvo_presence says it is 31 bytes and this build needs at least 32");
    struct Case {
        std::uint32_t basic, activity;
        const char* refused;
    };
    const Case refusals[] = {
        {0, 1, "basic is 0, and a published presence is open (1) or closed (2)"},
        {3, 0, "basic is 3, and a published presence is open (1) or closed (2)"},
        {1, 6, "activity is 6, which is not one this ABI can publish"},
    };
    for (const Case& k : refusals) {
        p = brenvo_presence_t{};
        p.size = sizeof p;
        p.basic = k.basic;
        p.activity = k.activity;
        EXPECT_EQ(brenvo_account_publish_presence(stack, a, &p, 5), BRENVO_STATUS_INVALID_ARGUMENT) << k.refused;
        EXPECT_EQ(acct_last_error(), k.refused);
    }
    EXPECT_TRUE(drain(stack).empty());
    // Never published: nothing to withdraw, and nothing is sent.
    EXPECT_EQ(brenvo_account_unpublish_presence(stack, a, 5), BRENVO_STATUS_WRONG_STATE);
    EXPECT_EQ(acct_last_error(), "this account has published no presence");
    EXPECT_TRUE(drain(stack).empty());

    // Closed, no activity, a zero-length note: one tuple, no person, no note.
    p = brenvo_presence_t{};
    p.size = sizeof p;
    p.basic = BRENVO_BASIC_CLOSED;
    p.note = "ignored";
    p.note_len = 0;
    ASSERT_EQ(brenvo_account_publish_presence(stack, a, &p, 6), BRENVO_STATUS_OK) << acct_last_error();
    auto sent = drain(stack);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes.rfind("PUBLISH sip:alice@example.com SIP/2.0\r\n", 0), 0u) << sent[0].bytes;
    EXPECT_EQ(header(sent[0].bytes, "Event"), "presence");
    EXPECT_EQ(header(sent[0].bytes, "Content-Type"), "application/pidf+xml");
    const std::string& body = sent[0].bytes;
    EXPECT_NE(body.find("entity=\"sip:alice@example.com\""), std::string::npos);
    EXPECT_NE(body.find("<tuple id=\"t1\">"), std::string::npos);
    EXPECT_NE(body.find("<basic>closed</basic>"), std::string::npos);
    EXPECT_EQ(body.find("person"), std::string::npos);
    EXPECT_EQ(body.find("<note"), std::string::npos);
    const std::string ok = answer(sent[0].bytes, 200, "OK", "SIP-ETag: e1\r\nExpires: 3600\r\n");
    ASSERT_EQ(receive(stack, ok, 10), BRENVO_STATUS_OK) << acct_last_error();

    // Open and busy with a note: a person with the activity, the note on the tuple.
    p.basic = BRENVO_BASIC_OPEN;
    p.activity = BRENVO_ACTIVITY_BUSY;
    p.note = "in the lab";
    p.note_len = 10;
    ASSERT_EQ(brenvo_account_publish_presence(stack, a, &p, 11), BRENVO_STATUS_OK) << acct_last_error();
    sent = drain(stack);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(header(sent[0].bytes, "SIP-If-Match"), "e1");
    EXPECT_NE(sent[0].bytes.find("<basic>open</basic>"), std::string::npos);
    EXPECT_NE(sent[0].bytes.find("in the lab"), std::string::npos);
    EXPECT_NE(sent[0].bytes.find("busy"), std::string::npos);
    EXPECT_NE(sent[0].bytes.find("p1"), std::string::npos);
    ASSERT_EQ(receive(stack, answer(sent[0].bytes, 200, "OK", "SIP-ETag: e2\r\nExpires: 3600\r\n"), 15),
              BRENVO_STATUS_OK);

    // Withdrawn: a PUBLISH with Expires 0 naming the last entity tag.
    ASSERT_EQ(brenvo_account_unpublish_presence(stack, a, 20), BRENVO_STATUS_OK) << acct_last_error();
    sent = drain(stack);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(header(sent[0].bytes, "Expires"), "0");
    EXPECT_EQ(header(sent[0].bytes, "SIP-If-Match"), "e2");
}

TEST_F(AccountExports, AnnouncementArgumentsAndForgettingTwice) {
    BrenvoHandle announcement = 1, call = 1;
    EXPECT_EQ(brenvo_account_announce(0x99, 0, "sip:bob@example.com", 19, nullptr, &call, 0),
              BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(acct_last_error(), "out_announcement and out_call are both written and neither may be null");
    EXPECT_EQ(brenvo_account_announce(0x99, 0, nullptr, 0, &announcement, &call, 0), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(acct_last_error(), "caller is required and was not given");
    EXPECT_EQ(brenvo_account_announce(0x99, 0, "bob", 3, &announcement, &call, 0), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(acct_last_error(), "caller is \"bob\", which is not a URI");
    EXPECT_EQ(announcement, 1u);
    EXPECT_EQ(call, 1u);

    const BrenvoHandle a = add(stack, config());
    register_now(stack, a, 5);
    ASSERT_EQ(brenvo_account_announce(stack, a, "sip:bob@example.com", 19, &announcement, &call, 20),
              BRENVO_STATUS_OK)
        << acct_last_error();
    // No call from Bob has arrived: a waiting announcement, and no call.
    EXPECT_NE(announcement, BRENVO_HANDLE_NONE);
    EXPECT_EQ(call, BRENVO_HANDLE_NONE);
    ASSERT_EQ(brenvo_announcement_forget(stack, announcement), BRENVO_STATUS_OK) << acct_last_error();
    EXPECT_EQ(brenvo_announcement_forget(stack, announcement), BRENVO_STATUS_WRONG_STATE);
    EXPECT_EQ(acct_last_error(), "this announcement had already been answered by a call or had already run out of time");
    EXPECT_EQ(brenvo_announcement_forget(stack, a), BRENVO_STATUS_INVALID_HANDLE);
}

// ---- certificate pins --------------------------------------------------------

TEST_F(AccountExports, CertificatePins) {
    // Bytes that are no certificate at all: the pin is over the bytes, and a
    // DER that ends before its Validity gives no dates.
    const std::vector<std::uint8_t> der = {0x30, 0x03, 0x02, 0x01, 0x01};
    const auto digest = brenvo::digest::sha256(brenvo::ByteView(der.data(), der.size()));
    std::string pin = "SHA256=";
    for (std::uint8_t b : digest) {
        char two[4];
        std::snprintf(two, sizeof two, "%02X:", b);
        pin += two;
    }
    pin.pop_back();
    brenvo_account_config_t c = config();
    c.tls_pin_sha256 = pin.c_str();
    c.tls_pin_sha256_len = pin.size();
    const BrenvoHandle pinned = add(stack, c);
    const BrenvoHandle plain = add(stack, config());

    std::array<std::uint8_t, 48> raw{};
    auto* out = reinterpret_cast<brenvo_pinned_certificate_t*>(raw.data());
    out->size = 48;
    raw[47] = 1;
    EXPECT_EQ(brenvo_account_check_certificate(stack, pinned, der.data(), der.size(), 0, out),
              BRENVO_STATUS_NOT_SUPPORTED);
    raw[47] = 0;
    raw[45] = 0;
    out->size = 48;
    ASSERT_EQ(brenvo_account_check_certificate(stack, pinned, der.data(), der.size(), 0, out), BRENVO_STATUS_OK)
        << acct_last_error();
    EXPECT_EQ(out->size, 40u);
    EXPECT_EQ(out->pinned, 1u);
    EXPECT_EQ(out->not_before, 0u);
    EXPECT_EQ(out->not_after, 0u);
    const std::vector<std::uint8_t> other = {0x30, 0x03, 0x02, 0x01, 0x02};
    out->size = 40;
    EXPECT_EQ(brenvo_account_check_certificate(stack, pinned, other.data(), other.size(), 0, out),
              BRENVO_STATUS_CERTIFICATE_REFUSED);
    EXPECT_EQ(acct_last_error(), "the server's certificate is not the one this account pins");
    out->size = 40;
    out->pinned = 7;
    ASSERT_EQ(brenvo_account_check_certificate(stack, plain, other.data(), other.size(), 0, out), BRENVO_STATUS_OK);
    EXPECT_EQ(out->pinned, 0u);
    EXPECT_EQ(brenvo_account_check_certificate(stack, plain, other.data(), 0, 0, out), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(acct_last_error(), "certificate is required and was not given");
}

// ---- advertised address ------------------------------------------------------

TEST(AdvertisedAddress, TheRuleOverAFakeRoute) {
    using brenvo::SocketAddress;
    int lookups = 0;
    const brenvo::engine::RouteLookup route = [&](const SocketAddress&) -> brenvo::Result<brenvo::IpAddress, brenvo::engine::RouteError> {
        ++lookups;
        return *brenvo::IpAddress::parse("192.0.2.77");
    };
    struct Case {
        const char* bound;
        const char* peer;
        const char* advertised;  // null: refused
        const char* text;
        int lookups;
    };
    const std::vector<Case> cases = {
        {"192.0.2.10:5060", "198.51.100.7:5060", "192.0.2.10:5060", nullptr, 0},
        {"0.0.0.0:5060", "198.51.100.7:5060", "192.0.2.77:5060", nullptr, 1},
        {"127.0.0.1:5060", "127.0.0.1:5070", "127.0.0.1:5060", nullptr, 0},
        {"127.0.0.1:5060", "198.51.100.7:5060", nullptr,
         "127.0.0.1 is a loopback address 198.51.100.7 cannot reach this end at: bind to the address of the interface "
         "that routes to it",
         0},
        {"[::ffff:127.0.0.1]:5060", "198.51.100.7:5060", nullptr,
         "::ffff:127.0.0.1 is a loopback address 198.51.100.7 cannot reach this end at: bind to the address of the "
         "interface that routes to it",
         0},
        {"[::ffff:0.0.0.0]:5060", "198.51.100.7:5060", "192.0.2.77:5060", nullptr, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.bound);
        lookups = 0;
        auto got = brenvo::engine::advertised_address(*SocketAddress::parse(k.bound), *SocketAddress::parse(k.peer), route);
        EXPECT_EQ(lookups, k.lookups);
        if (k.advertised != nullptr) {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->to_string(), k.advertised);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(brenvo::engine::advertise_error_text(got.error()), k.text);
        }
    }
    const brenvo::engine::RouteLookup none = [](const SocketAddress&) -> brenvo::Result<brenvo::IpAddress, brenvo::engine::RouteError> {
        return brenvo::fail(brenvo::engine::RouteError{"network unreachable"});
    };
    auto refused = brenvo::engine::advertised_address(*SocketAddress::parse("0.0.0.0:1"), *SocketAddress::parse("198.51.100.7:2"), none);
    ASSERT_FALSE(refused);
    EXPECT_EQ(brenvo::engine::advertise_error_text(refused.error()), "no route to the peer: network unreachable");
}

TEST(AdvertisedAddress, TheExportAndItsBuffer) {
    size_t needed = 0;
    EXPECT_EQ(brenvo_advertised_address("0.0.0.0:5060", 12, "127.0.0.1:5070", 14, nullptr, 0, &needed),
              BRENVO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, std::strlen("127.0.0.1:5060") + 1);  // the system routes loopback from loopback
    char text[64];
    ASSERT_EQ(brenvo_advertised_address("0.0.0.0:5060", 12, "127.0.0.1:5070", 14, text, sizeof text, &needed),
              BRENVO_STATUS_OK)
        << acct_last_error();
    EXPECT_STREQ(text, "127.0.0.1:5060");
    EXPECT_EQ(brenvo_advertised_address("127.0.0.1:5060", 14, "198.51.100.7:5060", 17, text, sizeof text, nullptr),
              BRENVO_STATUS_UNREACHABLE_ADDRESS);
    EXPECT_EQ(brenvo_advertised_address("localhost:5060", 14, "127.0.0.1:5070", 14, text, sizeof text, nullptr),
              BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(acct_last_error(), "bound is \"localhost:5060\", which is not an address and a port");
}

}  // namespace
