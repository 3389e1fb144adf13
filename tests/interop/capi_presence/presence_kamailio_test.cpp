// Two applications over brenvo.h alone, each with a stack on a UDP socket of
// its own and an account registered at a kamailio presence server: bob watches
// alice's presence while she publishes, changes and withdraws it (kind 52 on
// both sides), his unsubscription ends the watch, and a MESSAGE goes each way
// through kamailio (kind 34 at the receiver, kind 35 with 200 at the sender).

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../kamailio/presence_server.h"
#include "brenvo.h"
#include "stack_config.h"

namespace brenvo::test::capi_presence {
namespace {

using presence_peer::PresenceServer;
namespace lb = brenvo::test::loopback;

// The call's status is checked first, because the buffer is uninitialised and holds nothing
// readable if the call fails. On success the string ends at the first NUL in `text`.
std::string last_error() {
    char text[1024];
    size_t len = 0;
    if (brenvo_last_error_message(text, sizeof text, &len) != BRENVO_STATUS_OK) return "<unreadable>";
    return std::string(text);
}

// A null pointer gives an empty string whatever `n` says. Otherwise exactly `n` bytes are copied,
// so a body with a NUL inside is kept whole and the source need not be terminated.
std::string text_of(const void* p, std::size_t n) {
    return p != nullptr ? std::string(static_cast<const char*>(p), n) : std::string();
}

// What one event said, copied out of the callback.
struct Seen {
    std::uint32_t kind = 0;
    BrenvoHandle account = BRENVO_HANDLE_NONE;
    std::uint32_t state = 0;  // registration, subscription or publication state
    // The end reason for a subscription event, but the `failure` field for a presence event. Other
    // kinds leave it 0.
    std::uint32_t reason = 0;
    std::uint32_t status_code = 0;
    BrenvoHandle handle = BRENVO_HANDLE_NONE;  // subscription or message
    // Tells a watched presence from an outcome of the account's own publication. Both arrive as
    // the same event kind, and `presence_of` separates them by this field.
    std::uint32_t presence_kind = 0;
    std::uint32_t basic = 0;
    std::uint32_t activity = 0;
    std::string entity;
    std::string note;
    std::uint64_t expires_ms = 0;
    std::string content_type;
    std::string body;
};

// One application: a socket, a stack and the events that stack raised. Nothing runs in the
// background here: datagrams move and stack time advances only inside `step`, so a test must keep
// stepping both Apps while it waits for either.
class App {
public:
    explicit App(std::uint8_t seed) : socket_(lb::udp_socket()), local(socket_.local()) {
        const std::string bind = local.to_string();
        // The seed keeps the two Apps' bytes apart, with the cast wrapping modulo 256. For
        // `entropy_`, seed 1 gives 46 at index 2 and seed 2 gives 77; at index 31, seed 2 gives
        // 280, stored as 24.
        for (std::size_t i = 0; i < 32; ++i) {
            entropy_[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
            media_seed_[i] = static_cast<std::uint8_t>(seed * 17 + i * 3 + 5);
        }
        // The low two bytes of the process id replace the first two entropy bytes, so that
        // separate runs tend to differ. Both Apps live in one process and share these two bytes;
        // the other 30 still differ by seed.
        entropy_[0] = static_cast<std::uint8_t>(::getpid());
        entropy_[1] = static_cast<std::uint8_t>(::getpid() >> 8);
        // The stack is given `this` and hands it back to `on_event`, so the App must stay at one
        // address for as long as the stack exists.
        brenvo_stack_config_t c = brenvo::test::udp_stack_config(bind, &App::on_event, this, entropy_, media_seed_);
        // RFC 3261 derives its retransmission timers from T1, 500 ms by default. At 100 ms a lost
        // datagram is repeated early enough to fit well inside the 5000 ms waits of the test.
        c.timer_t1_ms = 100;
        // ASSERT_EQ cannot be used in a constructor because it returns from the function. A
        // failure is recorded and construction goes on.
        EXPECT_EQ(brenvo_stack_create(&c, &stack), BRENVO_STATUS_OK) << last_error();
    }
    // A copy would share the stack handle and destroy it twice, and events would still go to the
    // original object.
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    // The body runs before any member is destroyed, so an event raised during the destroy call
    // still finds `seen` alive.
    ~App() {
        if (stack != BRENVO_HANDLE_NONE) {
            EXPECT_EQ(brenvo_stack_destroy(stack), BRENVO_STATUS_OK) << last_error();
        }
    }

    // Milliseconds on a monotonic clock, offset so that time starts at 1000: 250 ms after
    // construction this gives 1250. Each App counts from its own `start_`, so a call on a stack
    // must take the time of the App that owns it.
    std::uint64_t now_ms() const {
        return 1000 + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - start_)
                                                     .count());
    }

    // `user`@example.com, registering at kamailio and sending every request there.
    BrenvoHandle add_account(const std::string& user, const PresenceServer& k) {
        const std::string aor = "sip:" + user + "@example.com";
        // The contact is this App's own socket address, which is where kamailio has to relay
        // requests meant for the user.
        const std::string contact = "sip:" + user + "@" + local.to_string();
        const std::string registrar = "sip:example.com";
        const std::string next_hop = k.address().to_string();
        brenvo_account_config_t a{};
        a.size = sizeof a;
        // The config only points into the local strings above, which stay alive until this
        // function returns and so cover the call below.
        a.aor = aor.c_str();
        a.aor_len = aor.size();
        a.contact = contact.c_str();
        a.contact_len = contact.size();
        a.registrar = registrar.c_str();
        a.registrar_len = registrar.size();
        a.registrar_address = next_hop.c_str();
        a.registrar_address_len = next_hop.size();
        a.transport = BRENVO_TRANSPORT_MAIN;
        // The handle is also kept in the member that the rest of the test uses. A second call
        // would overwrite it, so an App has one usable account.
        EXPECT_EQ(brenvo_account_add(stack, &a, &account), BRENVO_STATUS_OK) << last_error();
        return account;
    }

    // One turn: the socket for at most `wait_ms`, then the poll and what it queued to send.
    void step(int wait_ms) {
        pollfd fd{socket_.fd(), POLLIN, 0};
        // At most one datagram is read per turn. A timeout or a failed poll skips the read but
        // still reaches the stack's poll below, so its timers advance without traffic.
        if (::poll(&fd, 1, wait_ms) > 0 && (fd.revents & POLLIN) != 0) {
            // Larger than the biggest UDP payload over IPv4 (65507 bytes), so a datagram is never
            // cut short.
            std::vector<std::uint8_t> buf(65536);
            sockaddr_in from{};
            socklen_t n = sizeof from;
            const ssize_t got =
                ::recvfrom(socket_.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got > 0) {
                const std::string source = lb::from_sockaddr(from).to_string();
                const std::string to = local.to_string();
                received.emplace_back(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(got));
                EXPECT_EQ(brenvo_stack_receive_datagram(stack, BRENVO_TRANSPORT_MAIN, buf.data(),
                                                        static_cast<std::size_t>(got), source.c_str(), source.size(),
                                                        to.c_str(), to.size(), now_ms()),
                          BRENVO_STATUS_OK)
                    << last_error();
            }
        }
        brenvo_poll_result_t r{};
        r.size = sizeof r;
        EXPECT_EQ(brenvo_stack_poll(stack, now_ms(), &r), BRENVO_STATUS_OK) << last_error();
        // Drains everything the stack has queued, one datagram per pass, until a pass reports
        // length 0. `t` is zeroed anew each time, so a length from the previous pass cannot carry
        // over.
        for (;;) {
            std::vector<std::uint8_t> data(65536);
            char destination[BRENVO_ADDRESS_BYTES];
            brenvo_transmit_t t{};
            t.size = sizeof t;
            t.data = data.data();
            t.capacity = data.size();
            t.destination = destination;
            t.destination_capacity = sizeof destination;
            EXPECT_EQ(brenvo_stack_poll_transmit(stack, &t), BRENVO_STATUS_OK) << last_error();
            if (t.len == 0) break;
            sent.emplace_back(reinterpret_cast<const char*>(data.data()), t.len);
            // The destination is read by its reported length, not as a terminated string. The
            // message is added to `sent` before this parse, so the transcript lists it even if the
            // address does not parse and nothing goes out.
            if (auto to = SocketAddress::parse(std::string_view(destination, t.destination_len))) {
                lb::send_to(socket_, *to, ByteView(data.data(), t.len));
            }
        }
    }

    // Copies in order of arrival, so `back()` is the latest event. They stay valid when a later
    // step makes `seen` grow and reallocate.
    std::vector<Seen> of(std::uint32_t kind) const {
        std::vector<Seen> out;
        for (const Seen& s : seen) {
            if (s.kind == kind) out.push_back(s);
        }
        return out;
    }
    std::vector<Seen> presence_of(std::uint32_t presence_kind) const {
        std::vector<Seen> out;
        for (const Seen& s : of(BRENVO_EVENT_KIND_PRESENCE_CHANGED)) {
            if (s.presence_kind == presence_kind) out.push_back(s);
        }
        return out;
    }
    // Only the first line of each message, for failure output. Without a CRLF, `find` returns npos
    // and the whole message is shown.
    std::string transcript() const {
        std::string out = "sent:\n";
        for (const auto& m : sent) out += m.substr(0, m.find("\r\n")) + "\n";
        out += "received:\n";
        for (const auto& m : received) out += m.substr(0, m.find("\r\n")) + "\n";
        return out;
    }

    BrenvoHandle stack = BRENVO_HANDLE_NONE;
    BrenvoHandle account = BRENVO_HANDLE_NONE;
    // Appended to by `on_event` and never cleared, so counts and searches cover the App's whole
    // life, not just the latest wait.
    std::vector<Seen> seen;
    std::vector<std::string> sent;
    std::vector<std::string> received;

private:
    // Static so that it can serve as a C callback; `user` is the App passed at stack creation. An
    // event kind without a case below is still recorded, with only its kind and account.
    static void on_event(const brenvo_event_t* e, void* user) {
        Seen s;
        s.kind = e->kind;
        s.account = e->account;
        switch (e->kind) {
            case BRENVO_EVENT_KIND_REGISTRATION_CHANGED:
                s.state = e->payload.registration.state;
                s.status_code = e->payload.registration.status_code;
                break;
            case BRENVO_EVENT_KIND_SUBSCRIPTION_CHANGED:
                s.handle = e->payload.subscription.subscription;
                s.state = e->payload.subscription.state;
                s.reason = e->payload.subscription.reason;
                s.status_code = e->payload.subscription.status_code;
                s.expires_ms = e->payload.subscription.expires_ms;
                break;
            case BRENVO_EVENT_KIND_PRESENCE_CHANGED: {
                const brenvo_presence_event_t& p = e->payload.presence;
                s.presence_kind = p.kind;
                s.handle = p.subscription;
                s.basic = p.basic;
                s.activity = p.activity;
                s.entity = text_of(p.entity, p.entity_len);
                s.note = text_of(p.note, p.note_len);
                s.state = p.publication_state;
                s.reason = p.failure;
                s.status_code = p.status_code;
                s.expires_ms = p.expires_ms;
                break;
            }
            case BRENVO_EVENT_KIND_MESSAGE_RECEIVED:
            case BRENVO_EVENT_KIND_MESSAGE_SENT:
                s.handle = e->payload.message.message;
                s.status_code = e->payload.message.status_code;
                s.content_type = text_of(e->payload.message.content_type, e->payload.message.content_type_len);
                s.body = text_of(e->payload.message.body, e->payload.message.body_len);
                break;
            default: break;
        }
        static_cast<App*>(user)->seen.push_back(std::move(s));
    }

    std::uint8_t entropy_[32] = {};
    std::uint8_t media_seed_[32] = {};
    lb::Socket socket_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();

public:
    // Declared after `socket_` on purpose: members are initialised in declaration order, and the
    // constructor reads this address from the open socket.
    SocketAddress local;
};

// Steps both Apps in turn until `done` holds or the limit passes. `done` is tested before the
// clock, so a condition met in the last turn still counts. An idle round waits about 4 ms, 2 ms
// for each socket.
bool run(App& a, App& b, int limit_ms, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    a.step(0);
    b.step(0);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        a.step(2);
        b.step(2);
    }
    return true;
}

// True once any registration event reported success; a later loss of the registration does not
// make it false again.
bool registered(const App& a) {
    for (const Seen& s : a.of(BRENVO_EVENT_KIND_REGISTRATION_CHANGED))
        if (s.state == BRENVO_REGISTRATION_STATE_REGISTERED) return true;
    return false;
}

// Returns the status instead of checking it, so that the caller can stop the test with ASSERT_EQ,
// which needs a void function.
BrenvoStatus publish(App& a, BrenvoBasic basic, BrenvoActivity activity, const std::string& note) {
    brenvo_presence_t p{};
    p.size = sizeof p;
    p.basic = basic;
    p.activity = activity;
    p.note = note.c_str();
    p.note_len = note.size();
    return brenvo_account_publish_presence(a.stack, a.account, &p, a.now_ms());
}

struct Watched {
    std::uint32_t basic;
    std::uint32_t activity;
    std::string note;
    friend bool operator==(const Watched&, const Watched&) = default;
};
// Empty until the first watched presence arrives. An empty optional compares unequal to any
// `Watched`, so a wait on a wanted value simply goes on.
std::optional<Watched> last_watched(const App& a) {
    const auto all = a.presence_of(BRENVO_PRESENCE_KIND_WATCHED);
    if (all.empty()) return std::nullopt;
    return Watched{all.back().basic, all.back().activity, all.back().note};
}

TEST(CapiKamailioPresence, WatchPublishedPresenceAndMessageBothWays) {
    if (presence_peer::presence_program().empty())
        GTEST_SKIP() << "kamailio with its presence modules is not installed";
    PresenceServer k(presence_peer::lb::free_port(), 60);
    ASSERT_TRUE(k.ready()) << k.log();
    App alice(1);
    App bob(2);
    alice.add_account("alice", k);
    bob.add_account("bob", k);
    // Nothing leaves either socket until `run` steps the Apps.
    ASSERT_EQ(brenvo_account_register(alice.stack, alice.account, alice.now_ms()), BRENVO_STATUS_OK) << last_error();
    ASSERT_EQ(brenvo_account_register(bob.stack, bob.account, bob.now_ms()), BRENVO_STATUS_OK) << last_error();
    ASSERT_TRUE(run(alice, bob, 5000, [&] { return registered(alice) && registered(bob); }))
        << alice.transcript() << bob.transcript() << k.log();

    const std::string target = "sip:alice@example.com";
    const std::string package = "presence";
    brenvo_subscribe_config_t sc{};
    sc.size = sizeof sc;
    sc.target = target.c_str();
    sc.target_len = target.size();
    sc.package = package.c_str();
    sc.package_len = package.size();
    BrenvoHandle watch = BRENVO_HANDLE_NONE;
    ASSERT_EQ(brenvo_account_subscribe(bob.stack, bob.account, &sc, &watch, bob.now_ms()), BRENVO_STATUS_OK)
        << last_error();
    // Asks the stack for the state instead of searching the recorded events, and counts a failed
    // query as not active.
    const auto active = [&] {
        std::uint32_t state = 0;
        return brenvo_subscription_state(bob.stack, watch, &state) == BRENVO_STATUS_OK &&
               state == BRENVO_SUBSCRIPTION_STATE_ACTIVE;
    };
    ASSERT_TRUE(run(alice, bob, 5000, active)) << bob.transcript() << k.log();

    // What alice publishes, and what bob reads of each NOTIFY kamailio sends him.
    struct Step {
        const char* name;
        BrenvoBasic basic;
        BrenvoActivity activity;
        std::string note;
    };
    const std::vector<Step> steps = {
        {"open in a meeting", BRENVO_BASIC_OPEN, BRENVO_ACTIVITY_MEETING, "in the big room"},
        {"closed on vacation", BRENVO_BASIC_CLOSED, BRENVO_ACTIVITY_VACATION, "back on Monday"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // The outcome list keeps earlier steps' entries. In the second step one is already there,
        // so the wait needs a second and cannot be satisfied by the old one.
        const std::size_t published_before = alice.presence_of(BRENVO_PRESENCE_KIND_PUBLICATION).size();
        ASSERT_EQ(publish(alice, s.basic, s.activity, s.note), BRENVO_STATUS_OK) << last_error();
        const Watched want{s.basic, s.activity, s.note};
        // Bob's notification and alice's outcome may come in either order, so the wait ends only
        // when both are in.
        ASSERT_TRUE(run(alice, bob, 5000, [&] {
            return last_watched(bob) == want &&
                   alice.presence_of(BRENVO_PRESENCE_KIND_PUBLICATION).size() > published_before;
        })) << alice.transcript() << bob.transcript() << k.log();
        const Seen watched = bob.presence_of(BRENVO_PRESENCE_KIND_WATCHED).back();
        EXPECT_EQ(watched.handle, watch);
        EXPECT_EQ(watched.entity, target);
        const Seen outcome = alice.presence_of(BRENVO_PRESENCE_KIND_PUBLICATION).back();
        EXPECT_EQ(outcome.state, BRENVO_PUBLICATION_STATE_PUBLISHED);
        EXPECT_EQ(outcome.handle, BRENVO_HANDLE_NONE);
        // 60000 ms is 60 seconds, the same number the PresenceServer was constructed with.
        EXPECT_EQ(outcome.expires_ms, 60000U);
    }

    ASSERT_EQ(brenvo_account_unpublish_presence(alice.stack, alice.account, alice.now_ms()), BRENVO_STATUS_OK)
        << last_error();
    // The last step already left bob reading closed, so it is the missing activity and the empty
    // note that show the withdrawal reached him.
    ASSERT_TRUE(run(alice, bob, 5000, [&] {
        const auto outcomes = alice.presence_of(BRENVO_PRESENCE_KIND_PUBLICATION);
        return !outcomes.empty() && outcomes.back().state == BRENVO_PUBLICATION_STATE_REMOVED &&
               last_watched(bob) == Watched{BRENVO_BASIC_CLOSED, BRENVO_ACTIVITY_NONE, ""};
    })) << alice.transcript() << bob.transcript() << k.log();
    // With the publication already removed, a second withdrawal is refused at the call itself.
    EXPECT_EQ(brenvo_account_unpublish_presence(alice.stack, alice.account, alice.now_ms()),
              BRENVO_STATUS_WRONG_STATE);

    // A MESSAGE each way, relayed by kamailio to the contact the receiver registered.
    struct Direction {
        const char* name;
        // References, because an App cannot be copied.
        App& from;
        App& to;
        std::string target;
        std::string text;
    };
    for (const Direction& d : {Direction{"alice to bob", alice, bob, "sip:bob@example.com", "are you there?"},
                               Direction{"bob to alice", bob, alice, "sip:alice@example.com", "yes, on my way"}}) {
        SCOPED_TRACE(d.name);
        const std::string type = "text/plain";
        BrenvoHandle message = BRENVO_HANDLE_NONE;
        ASSERT_EQ(brenvo_account_message(d.from.stack, d.from.account, d.target.c_str(), d.target.size(),
                                         type.c_str(), type.size(),
                                         reinterpret_cast<const std::uint8_t*>(d.text.data()), d.text.size(),
                                         &message, d.from.now_ms()),
                  BRENVO_STATUS_OK)
            << last_error();
        ASSERT_TRUE(run(alice, bob, 5000, [&] {
            return !d.from.of(BRENVO_EVENT_KIND_MESSAGE_SENT).empty() &&
                   !d.to.of(BRENVO_EVENT_KIND_MESSAGE_RECEIVED).empty();
        })) << alice.transcript() << bob.transcript() << k.log();
        const auto sent = d.from.of(BRENVO_EVENT_KIND_MESSAGE_SENT);
        // Each App sends one MESSAGE and receives one in the whole test, so exactly one event is
        // expected in both passes even though `of` looks at everything recorded. A duplicate
        // delivery would fail here.
        ASSERT_EQ(sent.size(), 1U);
        EXPECT_EQ(sent[0].handle, message);
        EXPECT_EQ(sent[0].status_code, 200U);
        const auto got = d.to.of(BRENVO_EVENT_KIND_MESSAGE_RECEIVED);
        ASSERT_EQ(got.size(), 1U);
        EXPECT_EQ(got[0].account, d.to.account);
        EXPECT_EQ(got[0].content_type, type);
        EXPECT_EQ(got[0].body, d.text);
    }

    ASSERT_EQ(brenvo_subscription_end(bob.stack, watch, bob.now_ms()), BRENVO_STATUS_OK) << last_error();
    ASSERT_TRUE(run(alice, bob, 5000, [&] {
        const auto changes = bob.of(BRENVO_EVENT_KIND_SUBSCRIPTION_CHANGED);
        return !changes.empty() && changes.back().state == BRENVO_SUBSCRIPTION_STATE_ENDED;
    })) << bob.transcript() << k.log();
    const Seen ended = bob.of(BRENVO_EVENT_KIND_SUBSCRIPTION_CHANGED).back();
    EXPECT_EQ(ended.handle, watch);
    EXPECT_EQ(ended.reason, BRENVO_SUBSCRIPTION_END_UNSUBSCRIBED);
    // Starts at a value other than the expected 0, so the check below proves that the call wrote
    // it. The handle of an ended subscription can still be queried.
    std::uint32_t state = 99;
    EXPECT_EQ(brenvo_subscription_state(bob.stack, watch, &state), BRENVO_STATUS_OK);
    EXPECT_EQ(state, 0U);
}

}  // namespace
}  // namespace brenvo::test::capi_presence
