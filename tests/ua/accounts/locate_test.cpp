// Location of an account's server named by a URI, as the agent runs it: what
// it asks the application and where the account's requests then go.

#include <gtest/gtest.h>

#include "../agent_pair.h"
#include "ua/accounts.h"
#include "ua/locate.h"

namespace brenvo::agent::test {
namespace {

// An agent whose UDP transport 0 is bound at `local`, with one account whose
// server is `server_uri`, sending on that transport.
struct Locating {
    SoloAgent a;
    AccountId id = 0;

    Locating(std::string_view local, std::string_view server_uri) : a(ua_config(), local) {
        id = a.add_account("sip:alice@example.com");
        AccountRecord& r = a.agent.accounts.at(id);
        r = accounts::set_server_uri(std::move(r), *uri::parse_owned(server_uri));
        r = std::move(r).with_flow_transport(0);
    }
};

// Regression: the address family to locate in was read from the account's
// server address, which an account named by a URI holds as 0.0.0.0 until it is
// located, so an agent on an IPv6 transport asked A and refused an IPv6
// literal; its family is the one of the transport the account sends on.
TEST(AccountLocate, TheFamilyIsTheOneOfTheAccountsTransport) {
    struct Row {
        const char* local;
        const char* server_uri;
        std::optional<DnsQuery> first;         // the lookup asked first
        std::optional<std::string> located;    // or the target located at once
        std::optional<LocateFailure> failure;  // or why location failed
    };
    const Row rows[] = {
        {"192.0.2.1:5060", "sip:example.com:5070", DnsQuery{"example.com", locate::DnsRecordType::A}, {}, {}},
        {"[2001:db8::10]:5060", "sip:example.com:5070", DnsQuery{"example.com", locate::DnsRecordType::Aaaa}, {}, {}},
        {"[2001:db8::10]:5060", "sip:[2001:db8::1]", {}, "[2001:db8::1]:5060", {}},
        {"[2001:db8::10]:5060", "sip:192.0.2.9", {}, {}, LocateFailure::NotFound},
        {"192.0.2.1:5060", "sip:[2001:db8::1]", {}, {}, LocateFailure::NotFound},
        {"192.0.2.1:5060", "sip:192.0.2.9", {}, "192.0.2.9:5060", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.local) + " " + row.server_uri);
        Locating l(row.local, row.server_uri);
        locate::start(l.a.agent, l.id, l.a.now());
        std::optional<DnsQuery> first;
        std::optional<std::string> located;
        std::optional<LocateFailure> failure;
        for (const AgentEvent& e : l.a.events()) {
            if (const auto* w = std::get_if<ev::LookupWanted>(&e); w && !first) first = *w->query;
            if (const auto* d = std::get_if<ev::Located>(&e)) located = d->targets.at(0).address.to_string();
            if (const auto* f = std::get_if<ev::LocateFailed>(&e)) failure = f->reason;
        }
        EXPECT_EQ(first.has_value(), row.first.has_value());
        if (first && row.first) {
            EXPECT_EQ(first->name, row.first->name);
            EXPECT_EQ(first->type, row.first->type);
        }
        EXPECT_EQ(located, row.located);
        EXPECT_EQ(failure, row.failure);
    }
}

}  // namespace
}  // namespace brenvo::agent::test
