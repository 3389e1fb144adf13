// The Contact of a call's messages: a GRUU the registrar granted while the
// binding lives and the call goes to the account's server (RFC 5627 section
// 4.4), else the account's own contact.

#include <gtest/gtest.h>

#include "../call_harness.h"
#include "ua/contact.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;

constexpr std::string_view kPublic = "sip:alice@example.com;gr=urn:uuid:1";
constexpr std::string_view kTemporary = "sip:tgruu.7@example.com;gr";
constexpr std::string_view kOwn = "<sip:alice@192.0.2.1:5060>;+sip.instance=\"<urn:uuid:1>\"";

// An account with an instance id whose registrar granted GRUUs for 100 s.
struct GrantedGruu : CallerAgent {
    explicit GrantedGruu(bool with_public = true) {
        account_record().has_instance = true;
        account_record().instance_id = "urn:uuid:1";
        RegistrarInfo info;
        if (with_public) info.public_gruu = std::string(kPublic);
        info.temporary_gruu = std::string(kTemporary);
        RegistrationRecord& r = agent.registrations[account];
        r.state = RegistrationState::Registered;
        r.registrar = std::move(info);
        r.binding_expiry = ua_ms(100 * 1000);
    }
};

// Regression: the call's Contact stayed the account's own address although
// the registrar had granted GRUUs.
TEST(CallContact, GrantedGruuStandsForTheAccountsContact) {
    const struct {
        bool with_public;
        bool prefer_temporary;
        std::optional<ExplicitDestination> destination;
        std::uint64_t at_ms;
        std::string expected;
    } cases[] = {
        {true, false, std::nullopt, 0, "<" + std::string(kPublic) + ">"},
        {true, true, std::nullopt, 0, "<" + std::string(kTemporary) + ">"},
        {false, false, std::nullopt, 0, "<" + std::string(kTemporary) + ">"},
        {true, false, std::nullopt, 100 * 1000, std::string(kOwn)},
        {true, false, ExplicitDestination{0, ua_addr("198.51.100.7:5060")}, 0, "<" + std::string(kPublic) + ">"},
        {true, false, ExplicitDestination{0, ua_addr("198.51.100.8:5060")}, 0, std::string(kOwn)},
    };
    for (const auto& c : cases) {
        GrantedGruu ua(c.with_public);
        ua.now_ms = c.at_ms;
        CallRecord record;
        record.account = ua.account;
        record.prefer_temporary_gruu = c.prefer_temporary;
        if (c.destination) {
            record.transport = c.destination->transport;
            record.destination = c.destination->address;
        }
        record.contact_params = ";+sip.src";
        const CallHandle call = call::insert(ua.agent, std::move(record));
        EXPECT_EQ(call::contact_header(ua.agent, call, ua.now()), c.expected + ";+sip.src") << c.expected;
    }

    // A placed call's INVITE carries it.
    GrantedGruu ua;
    const auto [call, invite] = ua.place();
    (void)call;
    EXPECT_EQ(std::string(message::header_value(invite, message::HeaderName::Tag::Contact).value_or("")),
              "<" + std::string(kPublic) + ">");
}

}  // namespace
