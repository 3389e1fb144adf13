#pragma once
// What the tests of agents around kamailio's presence server share: accounts
// of example.com on it, two agents (alice who publishes, bob who watches)
// turned in step, and readers of what they sent and were told.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kamailio_peer.h"
#include "presence_server.h"
#include "ua/publish.h"
#include "ua/pump.h"
#include "ua/subscription.h"

namespace brenvo::test::ua_interop::presence_agents {

using presence_peer::PresenceOptions;
using presence_peer::PresenceServer;

// An account of `user`@example.com on the agent's UDP socket whose server is
// `server`, without credentials.
inline agent::AccountId add_presence_user(AgentHarness& h, const PresenceServer& server, std::string_view user) {
    const std::string name(user);
    return accounts::add(h.agent(), accounts::new_record(*uri::parse_owned("sip:" + name + "@example.com"),
                                                         *uri::parse_owned("sip:" + name + "@" + h.local.to_string()),
                                                         *uri::parse_owned("sip:example.com"), server.address(),
                                                         AgentHarness::kUdp, std::nullopt));
}

inline brenvo::Presence presence_of(Basic basic, std::string_view note) {
    brenvo::Presence p;
    p.entity = "sip:alice@example.com";
    p.tuples.push_back(presence::new_tuple("t1", basic));
    p.tuples.back().notes.push_back(presence::new_note(std::string(note)));
    return p;
}

// Distinct requests of `method` (a retransmission keeps its branch), in order of sending.
inline std::vector<std::string> distinct_requests(const AgentHarness& h, std::string_view method) {
    std::vector<std::string> out;
    std::set<std::string> vias;
    for (const Sent* s : h.sent_of(std::string(method) + " ")) {
        if (vias.insert(header_of(s->text, "Via")).second) out.push_back(s->text);
    }
    return out;
}

// The branch of a message's top Via: a response's tells the request it answers.
inline std::string branch_of(const std::string& text) {
    const std::string via = header_of(text, "Via");
    const std::size_t at = via.find("branch=");
    if (at == std::string::npos) return {};
    return via.substr(at + 7, via.find_first_of(";, ", at) - (at + 7));
}

inline std::vector<publish::PublicationEvent> publication_events(const AgentHarness& h) {
    std::vector<publish::PublicationEvent> out;
    for (const auto& e : h.all<agent::ev::Publication>()) out.push_back(e.event->event);
    return out;
}

// The entity tags of the Published outcomes, in order.
inline std::vector<std::string> published_tags(const AgentHarness& h) {
    std::vector<std::string> out;
    for (const auto& e : publication_events(h)) {
        if (const auto* p = std::get_if<publish::Published>(&e)) out.push_back(p->etag);
    }
    return out;
}

// The basic status and the first note of the first tuple bob was told of last.
struct Seen {
    std::optional<Basic> basic;
    std::string note;
    friend bool operator==(const Seen&, const Seen&) = default;
};
inline std::optional<Seen> last_seen(const AgentHarness& h) {
    const auto changed = h.all<agent::ev::PresenceChanged>();
    if (changed.empty()) return std::nullopt;
    const brenvo::Presence& p = changed.back().presence->document;
    if (p.tuples.empty()) return Seen{};
    const Tuple& t = p.tuples.front();
    return Seen{t.basic, t.notes.empty() ? std::string() : t.notes.front().text};
}

// Whether the last NOTIFY bob took tells of nothing open: no body, or a
// presence document without an open tuple.
inline bool last_notify_shows_nothing_open(const AgentHarness& h) {
    const auto notified = h.all<agent::ev::Notified>();
    if (notified.empty()) return false;
    const std::string body(notified.back().request.body());
    if (body.empty()) return true;
    const auto read = presence::read(body);
    return read && !presence::any_open(*read);
}

// Subscribes the account to `package` of `target`.
inline Result<agent::SubscriptionHandle, agent::UaError> watch_target(AgentHarness& h, agent::AccountId account,
                                                                      std::string_view target,
                                                                      std::string_view package) {
    return subscription::subscribe(h.agent(), account,
                                   subscription::request_new(*uri::parse_owned(std::string(target)), package),
                                   h.now());
}

struct Pair {
    PresenceServer k;
    AgentHarness alice;
    AgentHarness bob;
    agent::AccountId alice_account;
    agent::AccountId bob_account;
    // The server listens on a port free at the moment of asking: a fixed one can be taken by
    // any other test's socket in the ephemeral range.
    explicit Pair(int max_expires_s)
        : k(presence_peer::lb::free_port(), max_expires_s),
          alice_account(add_presence_user(alice, k, "alice")),
          bob_account(add_presence_user(bob, k, "bob")) {}
    // The accounts carry `password` when the options name users to challenge.
    explicit Pair(PresenceOptions options, std::string_view password = kPassword)
        : k(presence_peer::lb::free_port(), options),
          alice_account(options.users.empty() ? add_presence_user(alice, k, "alice")
                                              : add_user(alice, k.address(), "alice", password)),
          bob_account(options.users.empty() ? add_presence_user(bob, k, "bob")
                                            : add_user(bob, k.address(), "bob", password)) {}
    bool run(std::int64_t limit_ms, const std::function<bool()>& done) {
        return run_all({&alice, &bob}, limit_ms, done);
    }
    std::string story() const { return transcript(alice) + transcript(bob) + k.log(); }
};

}  // namespace brenvo::test::ua_interop::presence_agents
