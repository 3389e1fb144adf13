#pragma once
// One agent with one registering account and a scripted registrar at
// 198.51.100.7:5060.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "core/auth/digest.h"
#include "core/message/builder.h"
#include "core/message/typed.h"
#include "ua/accounts.h"
#include "../agent_pair.h"
#include "ua/registration.h"

namespace brenvo::agent::test {

// A header's value as the message carries it, or "" when it has none.
inline std::string header(const RawMessage& m, std::string_view name) {
    return std::string(message::header_value(m, builder::header_name_of(name)).value_or(""));
}

// A 401 or 407 the agent leaves unanswered: with no credentials it cannot
// answer it; with a password it answers once, and the same nonce challenged
// again (not stale) means the password was refused.
struct UnansweredChallenge {
    std::uint16_t status;
    bool credentials;

    std::string challenge() const {
        return std::string(status == 401 ? "WWW" : "Proxy") + "-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"\n";
    }
    std::string_view answer_header() const { return status == 401 ? "Authorization" : "Proxy-Authorization"; }
    std::function<AccountRecord(AccountRecord)> account() const {
        if (!credentials) return nullptr;
        return [](AccountRecord r) {
            return accounts::set_credentials(std::move(r), auth::password_credentials(0, "alice", as_bytes("pw")));
        };
    }
};

inline constexpr UnansweredChallenge kUnansweredChallenges[] = {{401, false}, {407, false}, {401, true}, {407, true}};

inline std::ostream& operator<<(std::ostream& os, const UnansweredChallenge& c) {
    return os << c.status << (c.credentials ? " wrong password" : " no credentials");
}

struct RegistrarFixture : SoloAgent {
    AccountId id = 0;

    explicit RegistrarFixture(const std::function<AccountRecord(AccountRecord)>& configure = nullptr,
                              AgentConfig config = ua_config())
        : SoloAgent(std::move(config)) {
        AccountRecord r = accounts::new_record(*uri::parse_owned("sip:alice@example.com"),
                                               *uri::parse_owned("sip:alice@192.0.2.1:5060"),
                                               *uri::parse_owned("sip:example.com"), ua_addr("198.51.100.7:5060"), 0,
                                               std::nullopt);
        if (configure) r = configure(std::move(r));
        id = accounts::add(agent, std::move(r));
    }

    RegistrationRecord& reg() { return agent.registrations.at(id); }
    AccountRecord& account() { return agent.accounts.at(id); }

    // The REGISTERs sent since the last look.
    std::vector<RawMessage> registers() {
        std::vector<RawMessage> out;
        for (auto& m : sent_messages()) {
            const auto method = m.method();
            if (method && method->tag == message::Method::Tag::Register) out.push_back(std::move(m));
        }
        return out;
    }
    RawMessage one_register() {
        auto all = registers();
        EXPECT_EQ(all.size(), 1U);
        if (all.empty()) return ua_message("SIP/2.0 599 None\nContent-Length: 0\n\n");
        return all.back();
    }
    RawMessage start() {
        EXPECT_TRUE(registration::register_account(agent, id, now()));
        return one_register();
    }
    void reply(const RawMessage& request, std::uint16_t status, std::string_view extra = "") {
        EXPECT_TRUE(datagram(answer(request, status, extra)));
    }
    // Registers and answers 200 with the extra lines.
    void registered(std::string_view extra = "Expires: 3600\n") { reply(start(), 200, extra); }

    // Lets the answered REGISTER's transaction finish (timer K).
    void settle() { advance_to(now_ms + 10000); }

    std::uint32_t cseq_of(const RawMessage& m) { return message::cseq(m)->number; }
    std::string call_id_of(const RawMessage& m) { return std::string(*message::call_id(m)); }
};

}  // namespace brenvo::agent::test
