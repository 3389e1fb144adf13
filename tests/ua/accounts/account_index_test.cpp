// An incoming request finds its account through the accounts' index: the
// answers of the plain walk over every account, kept here as the reference,
// through additions, changes and removals.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "../agent_pair.h"
#include "core/message/typed.h"
#include "core/message/uri_key.h"
#include "ua/accounts.h"
#include "ua/flow.h"
#include "ua/lifecycle.h"
#include "ua/owners.h"

namespace brenvo::agent::test {
namespace {

// The rule walked account by account, each URI parsed on the spot.
std::optional<AccountId> walked(const Agent& agent, const RawMessage& request) {
    // A To that is missing or does not parse leaves `to` empty. The address-of-record test below
    // then fails for each account, and the Request-URI decides alone.
    std::optional<uri::Uri> to;
    if (auto t = message::to(request)) {
        if (auto u = uri::parse_owned(t->addr_spec)) to = std::move(*u);
    }
    std::optional<uri::Uri> target;
    // An unparsed Request-URI leaves `target` empty, which switches off the contact match, the
    // second choice below and the first of the three marks.
    if (auto u = uri::parse_owned(request.request_uri_text())) target = std::move(*u);
    std::vector<AccountId> candidates;
    // First choice: the Request-URI is equivalent to the contact, or the To to the address of
    // record. The two tests share one condition so that an account passing both is listed once.
    for (const auto& [id, a] : agent.accounts) {
        const auto contact = uri::parse_owned(a.contact_uri());
        if ((target && contact && uri::equivalent(*target, *contact)) ||
            (to && uri::equivalent(*to, a.address_of_record()))) {
            candidates.push_back(id);
        }
    }
    // Second choice, tried only when the first found nobody: the same user in the contact, on the
    // transport the request arrived on. Host, port and parameters are not compared here.
    if (candidates.empty() && target) {
        const auto wanted = uri::sip_view(*target);
        for (const auto& [id, a] : agent.accounts) {
            // The arrival transport has to be present before the comparison, because two empty
            // optionals compare equal and an account without a transport would otherwise match a
            // request without one.
            if (!agent.input.transport || a.flow_transport() != agent.input.transport) continue;
            const auto contact = uri::parse_owned(a.contact_uri());
            const auto sip = contact ? uri::sip_view(*contact) : std::nullopt;
            if (wanted && sip && wanted->user && sip->user && *wanted->user == *sip->user) candidates.push_back(id);
        }
    }
    // Picks one of the candidates. `best_marks` holds the marks of `best` and means nothing while
    // `best` is empty.
    std::optional<AccountId> best;
    std::array<bool, 3> best_marks{};
    for (AccountId id : candidates) {
        const AccountRecord& a = agent.accounts.at(id);
        const auto contact = uri::parse_owned(a.contact_uri());
        // The marks are in order of weight, since std::array compares element by element from the
        // front. An account whose contact matches, {true, false, false}, beats one found by its To
        // on the right transport and server, {false, true, true}.
        const std::array<bool, 3> marks{
            target && contact && uri::equivalent(*target, *contact),
            agent.input.transport && a.flow_transport() == agent.input.transport,
            agent.input.source && a.server_address && same_socket(*agent.input.source, *a.server_address),
        };
        // The first candidate is taken whatever its marks, as all-false marks are not greater than
        // the initial ones. After that an equal score goes to the lower id, so the answer does not
        // depend on the order of the candidates.
        if (!best || marks > best_marks || (marks == best_marks && id < *best)) {
            best = id;
            best_marks = marks;
        }
    }
    return best;
}

// An account as the tests write it. `aor` has to parse, because `set` dereferences the parsed
// result; `contact` may be malformed, which is how the tests reach accounts whose contact cannot
// be matched.
struct Account {
    std::string aor;
    std::string contact;
    std::optional<TransportId> transport;
};

// An agent plus the ids of its accounts in the order they were added, so a test can name an
// account by position instead of assuming which id the agent gives out.
struct Accounts : SoloAgent {
    std::vector<AccountId> ids;

    // The account is created from its address of record alone, then `set` writes all three filed
    // fields through the setters, so an addition also exercises the refiling of an existing
    // account.
    AccountId add(const Account& spec) {
        const AccountId id = add_account(spec.aor);
        set(id, spec);
        ids.push_back(id);
        return id;
    }
    void set(AccountId id, const Account& spec) {
        agent.accounts.set_address_of_record(id, *uri::parse_owned(spec.aor));
        agent.accounts.set_contact_uri(id, spec.contact);
        agent.accounts.set_flow_transport(id, spec.transport);
    }
    // Builds the request and also sets the agent's current input, which both the search and the
    // walk read. That input stays until the next call, so a request has to be looked up before
    // another one is built, unless both share an arrival transport.
    RawMessage request(std::string_view request_uri, std::string_view to, std::optional<TransportId> arrival) {
        FarRequest r;
        r.method = "NOTIFY";
        r.request_uri = std::string(request_uri);
        r.to = std::string(to);
        agent.input.transport = arrival;
        // The random walk below gives some accounts this same address as their server, which lets
        // the third mark decide ties there.
        agent.input.source = ua_addr("198.51.100.7:5060");
        return ua_wire(ua_crlf(r.text()));
    }
};

// Negative, so it can never be mistaken for a position in `accounts`.
constexpr int kNone = -1;

// One row of the table: the accounts to file, the request to send and the account that should
// answer it.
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
        // A new agent for each row, so no account of an earlier row can answer.
        Accounts s;
        for (const Account& a : c.accounts) s.add(a);
        const RawMessage request = s.request(c.request_uri, c.to, c.arrival);
        // Turns the position into the id the agent gave out; `at` throws if a row names a position
        // it has no account for.
        const std::optional<AccountId> expected =
            c.expected == kNone ? std::nullopt : std::optional<AccountId>(s.ids.at(static_cast<std::size_t>(c.expected)));
        EXPECT_EQ(account_for_request(s.agent, request), expected);
        // The walk is held to the same written answers, since the random tests below rely on it as
        // their reference.
        EXPECT_EQ(walked(s.agent, request), expected);
    }
}

// Fault guarded: an account removed, or moved to another contact or
// transport, kept being found under what it was filed under before.
TEST(AccountIndex, FollowsAdditionsChangesAndRemovals) {
    // A small pool on purpose: 5 users, 5 hosts and 3 parameter endings give 75 texts, so accounts
    // and requests often meet. Some differ only in spelling, such as bob and %62ob, while others
    // look alike but are distinct, such as alice and Alice.
    const std::vector<std::string> users = {"alice", "Alice", "bob", "%62ob", "desk"};
    const std::vector<std::string> hosts = {"192.0.2.1", "192.0.2.1:5060", "Example.com", "example.COM:5070",
                                            "[2001:db8::1]"};
    const std::vector<std::string> params = {"", ";ob", ";transport=tcp"};
    // A fixed seed, so a failing step comes up again when the test is rerun with the same build.
    std::mt19937 rng(20261216);
    const auto pick = [&rng](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
    };
    // Draws -1 to 2, where -1 stands for no transport, so both accounts and requests without one
    // occur.
    const auto some_transport = [&rng]() -> std::optional<TransportId> {
        const auto t = std::uniform_int_distribution<int>(-1, 2)(rng);
        return t < 0 ? std::nullopt : std::optional<TransportId>(static_cast<TransportId>(t));
    };
    const auto some_uri = [&] { return "sip:" + pick(users) + "@" + pick(hosts) + pick(params); };
    const auto some_account = [&] { return Account{some_uri(), some_uri(), some_transport()}; };

    Accounts s;
    int found = 0;
    for (int step = 0; step < 400; ++step) {
        // Of ten values, 0 to 3 add, 4 to 6 change, 7 sets a server address, and 8 and 9 remove.
        // Additions outnumber removals two to one, so the agent grows to roughly 80 accounts over
        // 400 steps. An empty list forces an addition, which also keeps `size() - 1` below from
        // wrapping around.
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
            // The id is read from the list before its entry is erased; the other way round,
            // `ids[at]` would name the next account or lie past the end.
            accounts::remove(s.agent, s.ids[at]);
            s.ids.erase(s.ids.begin() + static_cast<std::ptrdiff_t>(at));
        }
        // Eight requests after every step make 3200 in all, so the closing check on `found` asks
        // for more than one in eight to reach an account.
        for (int probe = 0; probe < 8; ++probe) {
            const std::string target = some_uri();
            const std::string to = "<" + some_uri() + ">";
            const RawMessage request = s.request(target, to, some_transport());
            const auto expected = walked(s.agent, request);
            // Stops at the first difference, where the step number still points to the change that
            // caused it.
            ASSERT_EQ(account_for_request(s.agent, request), expected)
                << "step " << step << ": " << target << " to " << to;
            if (expected) ++found;
        }
    }
    // The walk has to have found accounts often enough for the comparison to mean something.
    EXPECT_GT(found, 400);
}

// The index against a search over the records, for each URI in `probes` as a
// contact and as an address of record, and for each probe's user on every
// transport; and the parsed contact it keeps for each account.
void expect_index_agrees(const Agent& agent, const std::vector<std::string>& probes, const std::string& after) {
    const AccountIndex& index = agent.accounts.index();
    for (const auto& [id, a] : agent.accounts) {
        const auto parsed = uri::parse_owned(a.contact_uri());
        // An account whose contact does not parse must have no filed contact, and any other must
        // have the one its present text gives.
        const uri::Uri* filed = index.contact(id);
        ASSERT_EQ(filed != nullptr, parsed.has_value()) << after << ": account " << id << " " << a.contact_uri();
        if (filed != nullptr) {
            EXPECT_EQ(filed->text(), parsed->text()) << after << ": account " << id;
        }
    }
    for (const std::string& text : probes) {
        const auto probe = uri::parse_owned(text);
        // Accounts' own contacts are among the probes and may be malformed. Those have nothing to
        // look up, and the loop above has already checked that none is filed for them.
        if (!probe) continue;
        // The lists are compared as vectors, so the index must give the ids in the order the
        // accounts iterate in, each of them once.
        std::vector<AccountId> by_contact, by_aor, searched_contact, searched_aor;
        // A null pointer leaves that side out of the search, so contacts and addresses of record
        // are checked apart and a fault in one cannot hide behind a match in the other.
        index.equivalent(&*probe, nullptr, agent.accounts, by_contact);
        index.equivalent(nullptr, &*probe, agent.accounts, by_aor);
        for (const auto& [id, a] : agent.accounts) {
            const auto contact = uri::parse_owned(a.contact_uri());
            if (contact && uri::equivalent(*probe, *contact)) searched_contact.push_back(id);
            if (uri::equivalent(*probe, a.address_of_record())) searched_aor.push_back(id);
        }
        ASSERT_EQ(by_contact, searched_contact) << after << ": contact " << text;
        ASSERT_EQ(by_aor, searched_aor) << after << ": address of record " << text;
        const auto sip = uri::sip_view(*probe);
        if (!sip || !sip->user) continue;
        // Covers the transports 0, 1, 2 and 9 that the writers' test hands out, and others on
        // which the index must find nobody.
        for (TransportId t = 0; t < 12; ++t) {
            std::vector<AccountId> by_user, searched_user;
            index.by_user(t, *sip->user, by_user);
            for (const auto& [id, a] : agent.accounts) {
                // An account without a transport differs from every `t`, so it must not be found
                // by user at all.
                if (a.flow_transport() != t) continue;
                const auto contact = uri::parse_owned(a.contact_uri());
                const auto view = contact ? uri::sip_view(*contact) : std::nullopt;
                if (view && view->user && *view->user == *sip->user) searched_user.push_back(id);
            }
            ASSERT_EQ(by_user, searched_user) << after << ": user " << *sip->user << " on transport " << t;
        }
    }
}

// Fault guarded: a writer of an account's contact, address of record or
// transport that left the index filing the account under what it was before.
TEST(AccountIndex, EveryWriterOfTheFiledFieldsKeepsTheIndex) {
    const std::vector<std::string> users = {"alice", "Alice", "bob", "%62ob"};
    // The first and third hosts are the `local` and `mapped` addresses below, so that a change of
    // mapped address finds contacts to move.
    const std::vector<std::string> hosts = {"192.0.2.1:5060", "192.0.2.1", "203.0.113.9:40000", "Example.com",
                                            "[2001:db8::1]"};
    const SocketAddress server = ua_addr("198.51.100.20:5060");
    const SocketAddress local = ua_addr("192.0.2.1:5060");
    const SocketAddress mapped = ua_addr("203.0.113.9:40000");
    std::mt19937 rng(20261217);
    const auto below = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    const auto some_uri = [&] {
        const std::string& user = users[below(users.size())];
        return "sip:" + user + "@" + hosts[below(hosts.size())];
    };
    // Draws 0 to 2 stand for themselves, 3 becomes 9, the stream transport bound below, and 4
    // becomes no transport.
    const auto some_transport = [&]() -> std::optional<TransportId> {
        const std::size_t t = below(5);
        return t == 4 ? std::nullopt : std::optional<TransportId>(static_cast<TransportId>(t == 3 ? 9 : t));
    };

    SoloAgent s;
    // A stream transport to the server, for the flow writers to find.
    ASSERT_TRUE(drive(s.agent, ua::input::Bound{9, Protocol::Tcp, ua_addr("192.0.2.1:40001"), server}, s.now()));
    std::vector<AccountId> ids;
    // How often each writer ran, by its label. With the two counters below it keeps the test from
    // passing when a writer hardly ran or changed nothing.
    std::map<std::string, int> used;
    std::size_t mapped_moves = 0, flows_found = 0;
    for (int step = 0; step < 600; ++step) {
        // An empty agent can only take an addition, so the placeholder id 0 in `some` is never
        // used. Two of the eleven writers remove and one adds, so the agent stays small and this
        // happens often.
        const std::size_t writer = ids.empty() ? 0 : below(11);
        const AccountId some = ids.empty() ? 0 : ids[below(ids.size())];
        std::string what;
        switch (writer) {
            case 0: {
                // Draws are taken one statement at a time: the order a compiler evaluates arguments in is its own,
                // and the walk must be the same under every compiler.
                const std::string aor = some_uri();
                const std::string contact = some_uri();
                const auto transport = some_transport();
                AccountRecord r(*uri::parse_owned(aor), contact, transport);
                ids.push_back(accounts::add(s.agent, std::move(r)));
                what = "accounts::add";
                break;
            }
            case 1:
                // About one contact in eight is malformed, so the index also has to drop an
                // account's parsed contact and take it up again later.
                s.agent.accounts.set_contact_uri(some, below(8) == 0 ? "sip:alice@" : some_uri());
                what = "set_contact_uri";
                break;
            case 2:
                s.agent.accounts.set_address_of_record(some, *uri::parse_owned(some_uri()));
                what = "set_address_of_record";
                break;
            case 3:
                s.agent.accounts.set_flow_transport(some, some_transport());
                what = "set_flow_transport";
                break;
            case 4: {
                // The change is made on a copy and put back whole, so the index can learn of the
                // new contact and transport only through `insert_or_assign`.
                AccountRecord r = std::as_const(s.agent.accounts).at(some);
                r = std::move(r).with_contact_uri(some_uri()).with_flow_transport(some_transport());
                s.agent.accounts.insert_or_assign(some, std::move(r));
                what = "insert_or_assign";
                break;
            }
            case 5: {
                const auto transport = static_cast<ua::TransportId>(below(3));
                const std::string contact = some_uri();
                lifecycle::rebind_account(s.agent, some, transport, server, contact, s.now());
                what = "lifecycle::rebind_account";
                break;
            }
            case 6: {
                const auto transport = static_cast<ua::TransportId>(below(2));
                // Both addresses are drawn, so contacts move from local to mapped and back again,
                // which keeps later steps supplied with contacts to move. Half of the draws name
                // the same address twice.
                const auto& from = below(2) == 0 ? local : mapped;
                const auto& to = below(2) == 0 ? mapped : local;
                mapped_moves += lifecycle::apply_mapped_address(s.agent, transport, from, to, s.now());
                what = "lifecycle::apply_mapped_address";
                break;
            }
            case 7:
            case 8: {
                // A stream account: the flow writers give it the server's transport, or take its transport away.
                auto& a = s.agent.accounts.at(some);
                // These two fields are written directly, as the index does not file by them. About
                // one account in three gets both TCP and the server that transport 9 is bound to;
                // the rest differ in protocol or address.
                a.stream_protocol = below(2) == 0 ? Protocol::Tcp : Protocol::Tls;
                a.server_address = below(3) == 0 ? ua_addr("198.51.100.21:5060") : server;
                if (writer == 7) {
                    (void)flow::check(s.agent, some, s.now());
                    // Counts the account's transport after the call, read back from the record,
                    // rather than what the call returned.
                    if (std::as_const(s.agent.accounts).at(some).flow_transport() == TransportId{9}) ++flows_found;
                    what = "flow::check";
                } else {
                    flow::rebind(s.agent, some);
                    what = "flow::rebind";
                }
                break;
            }
            case 9: {
                accounts::remove(s.agent, some);
                // The list has to forget the id as well, or a later step would hand a removed
                // account to a writer.
                ids.erase(std::find(ids.begin(), ids.end(), some));
                what = "accounts::remove";
                break;
            }
            // Writer 10 erases straight from the map, without `accounts::remove`, and the index
            // must follow that too.
            default:
                s.agent.accounts.erase(some);
                ids.erase(std::find(ids.begin(), ids.end(), some));
                what = "erase";
                break;
        }
        ++used[what];
        // Each account's present URIs must be found. The four drawn ones, out of 20 possible
        // texts, can also hit a URI that an account has just left, where a stale entry would show.
        std::vector<std::string> probes;
        for (const auto& [id, a] : std::as_const(s.agent.accounts)) {
            probes.push_back(a.contact_uri());
            probes.emplace_back(a.address_of_record().text());
        }
        for (int i = 0; i < 4; ++i) probes.push_back(some_uri());
        expect_index_agrees(s.agent, probes, fmt::format("step {} after {}", step, what));
        // A failed ASSERT returns only from the helper, so the loop has to stop itself.
        if (::testing::Test::HasFatalFailure()) return;
    }
    // Every writer ran often enough, and the writers that move contacts and transports did move some.
    EXPECT_EQ(used.size(), 11u);
    // With 600 steps over eleven writers each is expected about 55 times, so 20 leaves ample room
    // for chance.
    for (const auto& [what, times] : used) EXPECT_GT(times, 20) << what;
    EXPECT_GT(mapped_moves, 5u);
    EXPECT_GT(flows_found, 5u);
}

// Fault guarded: the first look of the search turning away a request whose
// Request-URI or To is equivalent to a filed URI written another way.
TEST(AccountIndex, TheFirstLookNeverTurnsAwayAnEquivalentUri) {
    // Each part as classes of spellings that compare equal; a pair of URIs
    // takes the same class of a part more often than not.
    using Classes = std::vector<std::vector<std::string>>;
    const Classes schemes = {{"sip:", "SIP:", "Sip:"}, {"sips:"}, {"tel:"}};
    // ALICE is a class of its own because letter case counts in a user, whereas %61 and %6C are
    // merely escaped spellings of a and l. The empty entry gives URIs without a user.
    const Classes users = {{"alice@", "%61lice@", "%61%6Cice@"}, {"ALICE@"}, {"a%2Fb@", "a%2fb@"}, {"a%zz@"}, {""}};
    const Classes hosts = {{"example.com", "EXAMPLE.com", "Example.Com"},
                           {"192.0.2.1"},
                           {"[2001:db8::1]", "[2001:DB8:0:0::1]", "[2001:db8:0::1]"},
                           {"[::ffff:192.0.2.1]"}};
    const Classes ports = {{""}, {":5060", ":05060"}, {":5070"}};
    // The empty text and ;ob share a class because that parameter in one URI only does not make
    // two URIs differ.
    const Classes params = {{"", ";ob"}, {";transport=tcp", ";TRANSPORT=TCP"}, {";user=phone"}, {"?subject=x"}};
    // In the order the parts stand in a URI, since `spell` simply joins them.
    const std::vector<const Classes*> parts = {&schemes, &users, &hosts, &ports, &params};
    std::mt19937 rng(20261218);
    const auto below = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    const auto spell = [&](const std::vector<std::size_t>& classes) {
        std::string out;
        for (std::size_t p = 0; p < parts.size(); ++p) {
            const auto& spellings = (*parts[p])[classes[p]];
            out += spellings[below(spellings.size())];
        }
        return out;
    };
    const auto some_classes = [&] {
        std::vector<std::size_t> c;
        for (const Classes* part : parts) c.push_back(below(part->size()));
        return c;
    };
    const auto some_uri = [&] { return spell(some_classes()); };
    int equivalent_pairs = 0;
    for (int i = 0; i < 20000; ++i) {
        const auto a_classes = some_classes();
        auto b_classes = a_classes;
        // Each part is redrawn one time in four and may land on its old class, so a little over a
        // third of the pairs agree in every part, while many others differ in just one.
        for (std::size_t p = 0; p < parts.size(); ++p) {
            if (below(4) == 0) b_classes[p] = below(parts[p]->size());
        }
        const std::string a_text = spell(a_classes), b_text = spell(b_classes);
        const auto a = uri::parse_owned(a_text);
        const auto b = uri::parse_owned(b_text);
        // Parts are joined without regard to whether they fit together, so texts that do not parse
        // are passed over.
        if (!a || !b) continue;
        const auto b_view = uri::parse_view(b_text);
        ASSERT_TRUE(b_view) << b_text;
        // The hash must not depend on how the URI is held: a view over the raw text and the owned
        // URI have to give the same value.
        ASSERT_EQ(uri::equivalence_hash(*b_view), uri::equivalence_hash(uri::view(*b))) << b_text;
        // Only equivalent pairs are held to equal hashes. Two different URIs may share a hash,
        // which costs a closer comparison, but equivalent ones with different hashes would lose an
        // account.
        if (!uri::equivalent(*a, *b)) continue;
        ++equivalent_pairs;
        ASSERT_EQ(uri::equivalence_hash(uri::view(*a)), uri::equivalence_hash(*b_view)) << a_text << " and " << b_text;
    }
    EXPECT_GT(equivalent_pairs, 2000);

    // Through the search: many accounts, requests mostly for none of them, each answer the walk's.
    Accounts s;
    for (int i = 0; i < 40; ++i) {
        const std::string contact = some_uri();
        // `set` dereferences the parsed address of record, so an unparsable one must not get that
        // far. Unparsable contacts are skipped too, so each account added here can be found by its
        // contact.
        if (!uri::parse_owned(contact)) continue;
        const std::string aor = some_uri();
        if (!uri::parse_owned(aor)) continue;
        s.add({aor, contact, static_cast<TransportId>(i % 3)});
    }
    int found = 0, none = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string target = some_uri();
        // The replacement's user x belongs to none of the contacts above, so such a request can
        // reach an account only through its To.
        if (!uri::parse_owned(target) || target.starts_with("tel:") || target.find('?') != std::string::npos) {
            target = "sip:x@192.0.2.9";  // a Request-URI the request line takes
        }
        // Accounts sit on transports 0 to 2 and requests arrive on 0 to 3, so every fourth request
        // has no second choice.
        const RawMessage request = s.request(target, "<" + some_uri() + ">", static_cast<TransportId>(i % 4));
        const auto expected = walked(s.agent, request);
        ASSERT_EQ(account_for_request(s.agent, request), expected) << target;
        ++(expected ? found : none);
    }
    // Both outcomes have to be common: without hits a wrongly rejected request would go unseen,
    // without misses a wrong match would.
    EXPECT_GT(found, 100);
    EXPECT_GT(none, 100);
}

TEST(AccountIndex, AnAccountReplacedOrErasedThroughTheMapIsRefiled) {
    Accounts s;
    const AccountId alice = s.add({"sip:alice@example.com", "sip:alice@192.0.2.1", 0});
    // No account is on transport 5 and the To names nobody, so only the contact can lead to the
    // account.
    const RawMessage to_alice = s.request("sip:alice@192.0.2.1", "<sip:x@example.org>", 5);
    ASSERT_EQ(account_for_request(s.agent, to_alice), alice);

    // The copy keeps alice's address of record and transport; only the contact changes, and it
    // goes back under the same id.
    AccountRecord bob = s.agent.accounts.at(alice);
    bob = std::move(bob).with_contact_uri("sip:bob@192.0.2.1");
    s.agent.accounts.insert_or_assign(alice, std::move(bob));
    EXPECT_FALSE(account_for_request(s.agent, to_alice));
    EXPECT_EQ(account_for_request(s.agent, s.request("sip:bob@192.0.2.1", "<sip:x@example.org>", 5)), alice);

    s.agent.accounts.erase(alice);
    // This request matches the erased account in every way it was filed: by contact, by address of
    // record, and by user on transport 0. Any entry left behind would answer it.
    EXPECT_FALSE(account_for_request(s.agent, s.request("sip:bob@192.0.2.1", "<sip:alice@example.com>", 0)));
    EXPECT_EQ(s.agent.accounts.index().contact(alice), nullptr);
}

}  // namespace
}  // namespace brenvo::agent::test
