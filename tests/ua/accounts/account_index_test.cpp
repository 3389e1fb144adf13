// An incoming request finds its account through the accounts' index: the
// answers of the plain walk over every account, kept here as the reference,
// through additions, changes and removals.

#include <gtest/gtest.h>

#include <random>

#include "../agent_pair.h"
#include "core/message/typed.h"
#include "ua/accounts.h"
#include "ua/owners.h"

namespace brenvo::agent::test {
namespace {

// The rule walked account by account, each URI parsed on the spot.
std::optional<AccountId> walked(const Agent& agent, const RawMessage& request) {
    std::optional<uri::Uri> to;
    if (auto t = message::to(request)) {
        if (auto u = uri::parse_owned(t->addr_spec)) to = std::move(*u);
    }
    std::optional<uri::Uri> target;
    if (auto u = uri::parse_owned(request.request_uri_text())) target = std::move(*u);
    std::vector<AccountId> candidates;
    for (const auto& [id, a] : agent.accounts) {
        const auto contact = uri::parse_owned(a.contact_uri);
        if ((target && contact && uri::equivalent(*target, *contact)) ||
            (to && uri::equivalent(*to, a.address_of_record))) {
            candidates.push_back(id);
        }
    }
    if (candidates.empty() && target) {
        const auto wanted = uri::sip_view(*target);
        for (const auto& [id, a] : agent.accounts) {
            if (!agent.input.transport || a.flow_transport != agent.input.transport) continue;
            const auto contact = uri::parse_owned(a.contact_uri);
            const auto sip = contact ? uri::sip_view(*contact) : std::nullopt;
            if (wanted && sip && wanted->user && sip->user && *wanted->user == *sip->user) candidates.push_back(id);
        }
    }
    std::optional<AccountId> best;
    std::array<bool, 3> best_marks{};
    for (AccountId id : candidates) {
        const AccountRecord& a = agent.accounts.at(id);
        const auto contact = uri::parse_owned(a.contact_uri);
        const std::array<bool, 3> marks{
            target && contact && uri::equivalent(*target, *contact),
            agent.input.transport && a.flow_transport == agent.input.transport,
            agent.input.source && a.server_address && same_socket(*agent.input.source, *a.server_address),
        };
        if (!best || marks > best_marks || (marks == best_marks && id < *best)) {
            best = id;
            best_marks = marks;
        }
    }
    return best;
}

struct Account {
    std::string aor;
    std::string contact;
    std::optional<TransportId> transport;
};

struct Accounts : SoloAgent {
    std::vector<AccountId> ids;

    AccountId add(const Account& spec) {
        const AccountId id = add_account(spec.aor);
        set(id, spec);
        ids.push_back(id);
        return id;
    }
    void set(AccountId id, const Account& spec) {
        AccountRecord& a = agent.accounts.at(id);
        a.address_of_record = *uri::parse_owned(spec.aor);
        a.contact_uri = spec.contact;
        a.flow_transport = spec.transport;
        agent.accounts.reindex(id);
    }
    RawMessage request(std::string_view request_uri, std::string_view to, std::optional<TransportId> arrival) {
        FarRequest r;
        r.method = "NOTIFY";
        r.request_uri = std::string(request_uri);
        r.to = std::string(to);
        agent.input.transport = arrival;
        agent.input.source = ua_addr("198.51.100.7:5060");
        return ua_wire(ua_crlf(r.text()));
    }
};

constexpr int kNone = -1;

struct Case {
    const char* what;
    std::vector<Account> accounts;
    const char* request_uri;
    const char* to;
    std::optional<TransportId> arrival;
    int expected;  // the position in `accounts`, or kNone
};

TEST(AccountIndex, FindsTheAccountTheRuleNames) {
    const std::vector<Case> cases = {
        {"host letter case is not significant",
         {{"sip:alice@example.com", "sip:alice@host.example.com:5060", 0}},
         "sip:alice@HOST.Example.COM:5060", "<sip:x@example.org>", 9, 0},
        {"user letter case is, in both choices",
         {{"sip:alice@example.com", "sip:alice@192.0.2.1:5060", 0}},
         "sip:Alice@192.0.2.1:5060", "<sip:x@example.org>", 0, kNone},
        {"an escaped unreserved letter equals the letter",
         {{"sip:alice@example.com", "sip:alice@192.0.2.1:5060", 0}},
         "sip:%61lice@192.0.2.1:5060", "<sip:x@example.org>", 9, 0},
        {"an absent port is not port 5060",
         {{"sip:alice@example.com", "sip:alice@192.0.2.1:5060", 0}},
         "sip:alice@192.0.2.1", "<sip:x@example.org>", 9, kNone},
        {"the port apart, the user on the account's transport",
         {{"sip:alice@example.com", "sip:alice@192.0.2.1:5060", 0}},
         "sip:alice@192.0.2.1", "<sip:x@example.org>", 0, 0},
        {"a transport parameter in one URI only",
         {{"sip:alice@example.com", "sip:alice@192.0.2.1:5060", 0}},
         "sip:alice@192.0.2.1:5060;transport=tcp", "<sip:x@example.org>", 9, kNone},
        {"another parameter in one URI only",
         {{"sip:alice@example.com", "sip:alice@192.0.2.1:5060;ob", 0}},
         "sip:alice@192.0.2.1:5060;foo=bar", "<sip:x@example.org>", 9, 0},
        {"an IPv6 host written another way",
         {{"sip:alice@example.com", "sip:alice@[2001:db8::1]:5060", 0}},
         "sip:alice@[2001:DB8:0:0::1]:5060", "<sip:x@example.org>", 9, 0},
        {"sips is not sip",
         {{"sip:alice@example.com", "sip:alice@192.0.2.1:5061", 0}},
         "sips:alice@192.0.2.1:5061", "<sips:alice@example.com>", 9, kNone},
        {"the To names the address of record, with a display name and a tag",
         {{"sip:carol@example.com", "sip:carol@192.0.2.1", 0}, {"sip:bob@example.com", "sip:bob@192.0.2.1", 0}},
         "sip:someone@198.51.100.9", "\"Bob\" <sip:bob@EXAMPLE.com>;tag=x9", 9, 1},
        {"the contact goes before the address of record",
         {{"sip:bob@example.com", "sip:b@192.0.2.1", 3}, {"sip:alice@example.com", "sip:alice-7f@192.0.2.1", 3}},
         "sip:alice-7f@192.0.2.1", "<sip:bob@example.com>", 0, 1},
        {"two addresses of record alike: the arrival transport",
         {{"sip:desk@example.com", "sip:a@192.0.2.1", 3}, {"sip:desk@example.com", "sip:b@192.0.2.1", 0}},
         "sip:x@192.0.2.1", "<sip:desk@example.com>", 0, 1},
        {"two addresses of record alike on one transport: the lower number",
         {{"sip:desk@example.com", "sip:a@192.0.2.1", 3}, {"sip:desk@example.com", "sip:b@192.0.2.1", 3}},
         "sip:x@192.0.2.1", "<sip:desk@example.com>", 3, 0},
        {"two contacts with the same user on the arrival transport: the lower number",
         {{"sip:a@example.com", "sip:desk@192.0.2.1", 0}, {"sip:b@example.com", "sip:desk@192.0.2.2", 0}},
         "sip:desk@10.0.0.8", "<sip:x@example.org>", 0, 0},
        {"a contact that does not parse matches nothing",
         {{"sip:alice@example.com", "sip:alice@", 0}},
         "sip:alice@192.0.2.1", "<sip:x@example.org>", 0, kNone},
        {"a Request-URI without a user has no second choice",
         {{"sip:alice@example.com", "sip:192.0.2.1", 0}},
         "sip:10.0.0.8", "<sip:x@example.org>", 0, kNone},
        {"no account",
         {}, "sip:alice@192.0.2.1", "<sip:alice@example.com>", 0, kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Accounts s;
        for (const Account& a : c.accounts) s.add(a);
        const RawMessage request = s.request(c.request_uri, c.to, c.arrival);
        const std::optional<AccountId> expected =
            c.expected == kNone ? std::nullopt : std::optional<AccountId>(s.ids.at(static_cast<std::size_t>(c.expected)));
        EXPECT_EQ(account_for_request(s.agent, request), expected);
        EXPECT_EQ(walked(s.agent, request), expected);
    }
}

// Fault guarded: an account removed, or moved to another contact or
// transport, kept being found under what it was filed under before.
TEST(AccountIndex, FollowsAdditionsChangesAndRemovals) {
    const std::vector<std::string> users = {"alice", "Alice", "bob", "%62ob", "desk"};
    const std::vector<std::string> hosts = {"192.0.2.1", "192.0.2.1:5060", "Example.com", "example.COM:5070",
                                            "[2001:db8::1]"};
    const std::vector<std::string> params = {"", ";ob", ";transport=tcp"};
    std::mt19937 rng(20261216);
    const auto pick = [&rng](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
    };
    const auto some_transport = [&rng]() -> std::optional<TransportId> {
        const auto t = std::uniform_int_distribution<int>(-1, 2)(rng);
        return t < 0 ? std::nullopt : std::optional<TransportId>(static_cast<TransportId>(t));
    };
    const auto some_uri = [&] { return "sip:" + pick(users) + "@" + pick(hosts) + pick(params); };
    const auto some_account = [&] { return Account{some_uri(), some_uri(), some_transport()}; };

    Accounts s;
    int found = 0;
    for (int step = 0; step < 400; ++step) {
        const int action = std::uniform_int_distribution<int>(0, 9)(rng);
        if (s.ids.empty() || action < 4) {
            s.add(some_account());
        } else if (action < 7) {
            s.set(s.ids[std::uniform_int_distribution<std::size_t>(0, s.ids.size() - 1)(rng)], some_account());
        } else if (action < 8) {
            // The server address decides ties and needs no filing of its own.
            auto& a = s.agent.accounts.at(s.ids[std::uniform_int_distribution<std::size_t>(0, s.ids.size() - 1)(rng)]);
            a.server_address = ua_addr("198.51.100.7:5060");
        } else {
            const auto at = std::uniform_int_distribution<std::size_t>(0, s.ids.size() - 1)(rng);
            accounts::remove(s.agent, s.ids[at]);
            s.ids.erase(s.ids.begin() + static_cast<std::ptrdiff_t>(at));
        }
        for (int probe = 0; probe < 8; ++probe) {
            const std::string target = some_uri();
            const std::string to = "<" + some_uri() + ">";
            const RawMessage request = s.request(target, to, some_transport());
            const auto expected = walked(s.agent, request);
            ASSERT_EQ(account_for_request(s.agent, request), expected)
                << "step " << step << ": " << target << " to " << to;
            if (expected) ++found;
        }
    }
    // The walk has to have found accounts often enough for the comparison to mean something.
    EXPECT_GT(found, 400);
}

TEST(AccountIndex, AnAccountReplacedOrErasedThroughTheMapIsRefiled) {
    Accounts s;
    const AccountId alice = s.add({"sip:alice@example.com", "sip:alice@192.0.2.1", 0});
    const RawMessage to_alice = s.request("sip:alice@192.0.2.1", "<sip:x@example.org>", 5);
    ASSERT_EQ(account_for_request(s.agent, to_alice), alice);

    AccountRecord bob = s.agent.accounts.at(alice);
    bob.contact_uri = "sip:bob@192.0.2.1";
    s.agent.accounts.insert_or_assign(alice, std::move(bob));
    EXPECT_FALSE(account_for_request(s.agent, to_alice));
    EXPECT_EQ(account_for_request(s.agent, s.request("sip:bob@192.0.2.1", "<sip:x@example.org>", 5)), alice);

    s.agent.accounts.erase(alice);
    EXPECT_FALSE(account_for_request(s.agent, s.request("sip:bob@192.0.2.1", "<sip:alice@example.com>", 0)));
    EXPECT_EQ(s.agent.accounts.index().contact(alice), nullptr);
}

}  // namespace
}  // namespace brenvo::agent::test
