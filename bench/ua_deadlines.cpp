// An agent in memory (tests/ua/agent_pair.h) keeping 1,000 registrations,
// 10,000 subscriptions and 100 presence publications with a scripted server:
// the cost of asking for its next deadline, of a timer pass that finds one
// registration refresh due (and, beside it, the same REGISTER sent directly,
// so that the difference is the timer pass's cost beyond the send), of finding
// the subscription a NOTIFY belongs to, and of an in-dialog NOTIFY with
// 10,000 subscriptions against one (the difference is what the larger agent
// and endpoint tables cost the NOTIFY). And a partial
// conference document of 1,024 users merged into a picture of 1,024, against
// reading that document.
//
// What each row covers:
// - BM_NextDeadline: `next_deadline` on the loaded agent, nothing changed
//   since the last ask.
// - BM_DueRegistration/by_timer:0: `registration::send_register`, the send
//   alone: building the REGISTER, starting its client transaction and queueing
//   it.
// - BM_DueRegistration/by_timer:1: `handle_timeout` with that one refresh due:
//   the send above plus the endpoint's own timer pass (which visits only the
//   due transactions, by their filed deadlines), each layer's due check and
//   the pump that follows.
// - BM_Notify: `drive` with one datagram holding the NOTIFY: parsing it, the
//   endpoint's server transaction and dialog match, the agent's stages (the
//   subscription found by its dialog, its deadlines moved, the events queued)
//   and building and queueing our 200. The counter `server_transactions` is
//   the mean number of server transactions alive when a NOTIFY came.
// - BM_NotifyLookup: the lookup alone, on a parsed NOTIFY. in_dialog:1, the
//   way a NOTIFY inside its dialog finds its subscription: the dialog key
//   read from the request, the endpoint's dialog table, the agent's table of
//   subscriptions by dialog. in_dialog:0, the way the first NOTIFY (outside
//   any dialog) does: Call-ID and To tag read, the subscriptions of that
//   group, the one whose event package matches.
//
// The counter `allocations` is the mean number of heap allocations the timed
// work made per iteration.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../tests/allocation_counter.h"
#include "../tests/ua/agent_pair.h"
#include "core/message/typed.h"
#include "ua/accounts.h"
#include "ua/conference/state.h"
#include "ua/publish.h"
#include "ua/registration.h"
#include "ua/subscription.h"
#include "ua/timer_pass.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using brenvo::agent::test::FarRequest;
using brenvo::agent::test::SoloAgent;

AgentConfig roomy() {
    AgentConfig c = brenvo::agent::test::ua_config();
    c.endpoint.max_dialogs = 1u << 15;
    c.endpoint.max_server_transactions = 1u << 17;
    return c;
}

std::string header_of(const RawMessage& m, std::string_view name) {
    return std::string(message::header_value(m, builder::header_name_of(name)).value_or(""));
}

struct Loaded {
    SoloAgent solo{roomy()};
    std::vector<AccountId> accounts;
    std::vector<SubscriptionHandle> subscriptions;
    std::string failure;
    std::uint32_t notify_cseq = 10;

    Instant now() const { return solo.now(); }

    // Answers every request that went out: REGISTER and PUBLISH 200 with a
    // lifetime, SUBSCRIBE 200 followed by the notifier's first NOTIFY.
    void answer_all() {
        std::vector<RawMessage> sent = solo.sent_messages();
        for (const RawMessage& m : sent) {
            const auto method = m.method();
            if (!method) continue;
            switch (method->tag) {
                case message::Method::Tag::Register: (void)solo.datagram(solo.answer(m, 200, "Expires: 3600\n")); break;
                case message::Method::Tag::Publish:
                    (void)solo.datagram(solo.answer(m, 200, "SIP-ETag: e" + std::to_string(notify_cseq++) + "\nExpires: 3600\n"));
                    break;
                case message::Method::Tag::Subscribe: {
                    (void)solo.datagram(solo.answer(m, 200, "Expires: 3600\nContact: <sip:pres@198.51.100.7:5060>\n"));
                    FarRequest n = notify_for(m);
                    (void)solo.request(n);
                    break;
                }
                default: break;
            }
        }
        (void)solo.sent_messages();  // the 200s to the NOTIFYs
        (void)solo.events();
    }

    // The notifier's NOTIFY in the dialog of this SUBSCRIBE.
    FarRequest notify_for(const RawMessage& subscribe) {
        FarRequest n;
        n.method = "NOTIFY";
        n.request_uri = "sip:alice@192.0.2.1:5060";
        const std::string from = header_of(subscribe, "From");
        n.to = from.substr(0, from.find(";tag="));
        n.to_tag = from.substr(from.find(";tag=") + 5);
        n.from_tag = "srv";
        n.call_id = header_of(subscribe, "Call-ID");
        n.cseq = notify_cseq++;
        n.branch = "z9hG4bKn" + std::to_string(n.cseq);
        n.extra = "Event: presence\nSubscription-State: active;expires=3600\nContact: <sip:pres@198.51.100.7:5060>\n";
        return n;
    }

    Loaded(int registrations, int subscriptions_each, int publications) {
        for (int i = 0; i < registrations; ++i) {
            const std::string user = "user" + std::to_string(i);
            AccountRecord r = accounts::new_record(*uri::parse_owned("sip:" + user + "@example.com"),
                                                   *uri::parse_owned("sip:" + user + "@192.0.2.1:5060"),
                                                   *uri::parse_owned("sip:example.com"),
                                                   brenvo::agent::test::ua_addr("198.51.100.7:5060"), 0, std::nullopt);
            const AccountId id = accounts::add(solo.agent, std::move(r));
            accounts.push_back(id);
            if (auto r2 = registration::register_account(solo.agent, id, now()); !r2) {
                failure = "register: " + r2.error().message();
                return;
            }
            for (int s = 0; s < subscriptions_each; ++s) {
                auto request = subscription::request_new(
                    *uri::parse_owned("sip:buddy" + std::to_string(s) + "@example.com"), "presence");
                auto made = subscription::subscribe(solo.agent, id, std::move(request), now());
                if (!made) {
                    failure = "subscribe: " + made.error().message();
                    return;
                }
                subscriptions.push_back(*made);
            }
            if (i < publications) {
                brenvo::Presence p;
                p.entity = "sip:" + user + "@example.com";
                p.tuples.push_back(presence::new_tuple("t1", Basic::Open));
                if (auto h = agent::publish_presence(solo.agent, id, p, now()); !h) {
                    failure = "publish: " + h.error().message();
                    return;
                }
            }
            answer_all();
        }
        // Past the answered transactions' lifetimes (64*T1), far before any refresh.
        solo.advance_to(solo.now_ms + 40'000);
        (void)solo.sent_messages();
        (void)solo.events();
        const auto& a = solo.agent;
        std::size_t active = 0;
        for (const auto& [h, s] : a.subscriptions) active += s.state == SubscriptionState::Active ? 1 : 0;
        std::size_t registered = 0;
        for (const auto& [id, r] : a.registrations) registered += r.state == RegistrationState::Registered ? 1 : 0;
        if (active != subscriptions.size() || registered != accounts.size() ||
            a.publications.size() != static_cast<std::size_t>(publications)) {
            failure = std::to_string(registered) + " registered, " + std::to_string(active) + " subscriptions active, " +
                      std::to_string(a.publications.size()) + " publications";
        }
    }
};

// The timed work of each benchmark goes through one of these, never inlined,
// so that `valgrind --tool=callgrind --toggle-collect='*timed_*'` counts the
// instructions of exactly what the clock times.
[[gnu::noinline]] std::optional<Instant> timed_next_deadline(const Agent& agent) { return next_deadline(agent); }
[[gnu::noinline]] void timed_timer_pass(Agent& agent, Instant now) { handle_timeout(agent, now); }
[[gnu::noinline]] void timed_direct_register(Agent& agent, AccountId id, Instant now) {
    (void)registration::send_register(agent, id, false, now);
}
[[gnu::noinline]] std::optional<SubscriptionHandle> timed_lookup_in_dialog(const Agent& agent,
                                                                          const RawMessage& notify) {
    const auto key = dialog::borrowed_key_of_request_received(notify);
    if (!key) return std::nullopt;
    const auto d = agent.endpoint.find_dialog(*key);
    if (!d) return std::nullopt;
    const auto found = agent.subscriptions_by_dialog.find(*d);
    if (found == agent.subscriptions_by_dialog.end()) return std::nullopt;
    return found->second;
}
[[gnu::noinline]] std::optional<SubscriptionHandle> timed_lookup_outside_dialog(const Agent& agent,
                                                                               const RawMessage& notify) {
    const auto call_id = message::call_id(notify);
    const auto to_tag = message::to_tag(notify);
    if (!call_id || !to_tag || !*to_tag) return std::nullopt;
    const auto event = message::header_value(notify, builder::header_name_of("Event"));
    if (!event) return std::nullopt;
    agent::KeyList<SubscriptionHandle, 17> group;
    agent.subscriptions.in_group(agent::SubscriptionGroupKey(*call_id, (*to_tag)->view()).view(), group);
    for (const SubscriptionHandle id : group) {
        if (message::header::iequals(agent.subscriptions.at(id).event, *event)) return id;
    }
    return std::nullopt;
}
[[gnu::noinline]] void timed_notify(Agent& agent, const TransportInput& input, Instant now) {
    (void)drive(agent, input, now);
}

Loaded& loaded() {
    static Loaded l(1000, 10, 100);
    return l;
}

void BM_NextDeadline(benchmark::State& state) {
    Loaded& l = loaded();
    if (!l.failure.empty()) {
        state.SkipWithError(l.failure.c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(timed_next_deadline(l.solo.agent));
    state.counters["registrations"] = static_cast<double>(l.solo.agent.registrations.size());
    state.counters["subscriptions"] = static_cast<double>(l.solo.agent.subscriptions.size());
    state.counters["publications"] = static_cast<double>(l.solo.agent.publications.size());
}
BENCHMARK(BM_NextDeadline);

// range(0) == 1: the refresh falls due and a timer pass sends it; 0: the same
// REGISTER sent directly. Each is answered outside the timing.
void BM_DueRegistration(benchmark::State& state) {
    Loaded& l = loaded();
    if (!l.failure.empty()) {
        state.SkipWithError(l.failure.c_str());
        return;
    }
    const bool by_timer = state.range(0) == 1;
    std::size_t next = 0;
    std::uint64_t sent = 0;
    std::size_t allocated = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const AccountId id = l.accounts[next++ % l.accounts.size()];
        if (by_timer) l.solo.agent.registrations.at(id).deadline = l.now();
        state.ResumeTiming();
        const std::size_t before = allocations.load(std::memory_order_relaxed);
        if (by_timer) {
            timed_timer_pass(l.solo.agent, l.now());
        } else {
            timed_direct_register(l.solo.agent, id, l.now());
        }
        allocated += allocations.load(std::memory_order_relaxed) - before;
        state.PauseTiming();
        const auto out = l.solo.sent_messages();
        sent += out.size();
        for (const RawMessage& m : out) (void)l.solo.datagram(l.solo.answer(m, 200, "Expires: 3600\n"));
        (void)l.solo.events();
        // Let the answered transactions end now and then (T4 of 5 s).
        if (next % 1024 == 0) l.solo.advance_to(l.solo.now_ms + 6'000);
        state.ResumeTiming();
    }
    if (sent != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("not one REGISTER per iteration");
    state.counters["allocations"] = static_cast<double>(allocated) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DueRegistration)->ArgName("by_timer")->Arg(0)->Arg(1)->Iterations(20'000);

// One in-dialog NOTIFY received and answered, with range(0) subscriptions.
// The NOTIFYs go to each subscription in turn. A dialog takes at most 16
// requests whose transactions still run, and an answered transaction over UDP
// runs on for 64*T1 to absorb retransmissions: before any dialog would take
// its sixteenth, the clock moves past that (outside the timing) and whatever
// the timer pass sends is answered. Only the NOTIFY's handling is timed, by
// hand: pausing and resuming the benchmark's clock around the preparation cost
// more than the handling itself.
void BM_Notify(benchmark::State& state) {
    static Loaded one(1, 1, 0);
    Loaded& l = state.range(0) == 1 ? one : loaded();
    if (!l.failure.empty()) {
        state.SkipWithError(l.failure.c_str());
        return;
    }
    FarRequest n;
    n.method = "NOTIFY";
    n.request_uri = "sip:alice@192.0.2.1:5060";
    n.to = "<sip:x@example.com>";
    n.from_tag = "srv";
    n.extra = "Event: presence\nSubscription-State: active;expires=3600\nContact: <sip:pres@198.51.100.7:5060>\n";
    const std::size_t per_round = 15 * l.subscriptions.size();
    std::size_t next = 0;
    std::uint64_t answered = 0;
    double live = 0;
    std::size_t allocated = 0;
    for (auto _ : state) {
        live += static_cast<double>(l.solo.agent.endpoint.live_server_transactions());
        const SubscriptionRecord& s =
            std::as_const(l.solo.agent.subscriptions).at(l.subscriptions[next % l.subscriptions.size()]);
        n.to_tag = s.local_tag;
        n.call_id = std::string(*s.call_id);
        n.cseq = l.notify_cseq++;
        n.branch = "z9hG4bKb" + std::to_string(n.cseq);
        const std::string wire = brenvo::agent::test::ua_crlf(n.text());
        const TransportInput input =
            ua::input::Datagram{brenvo::agent::test::ua_addr("198.51.100.7:5060"), l.solo.local, as_bytes(wire), 0};
        const std::size_t before = allocations.load(std::memory_order_relaxed);
        const auto start = std::chrono::steady_clock::now();
        timed_notify(l.solo.agent, input, l.now());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        allocated += allocations.load(std::memory_order_relaxed) - before;
        for (const RawMessage& m : l.solo.sent_messages()) answered += brenvo::agent::test::ua_status(m) == 200 ? 1 : 0;
        (void)l.solo.events();
        if (++next % per_round == 0) {
            l.solo.advance_to(l.solo.now_ms + 33'000);
            l.answer_all();
        }
    }
    if (answered != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("not every NOTIFY was answered 200");
    state.counters["subscriptions"] = static_cast<double>(l.solo.agent.subscriptions.size());
    state.counters["server_transactions"] = live / static_cast<double>(state.iterations());
    state.counters["allocations"] = static_cast<double>(allocated) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Notify)->ArgName("subscriptions")->Arg(1)->Arg(10'000)->Iterations(20'000)->UseManualTime();

// The subscription a NOTIFY belongs to, found as the agent finds it; the
// NOTIFYs name the subscriptions in a scattered order.
void BM_NotifyLookup(benchmark::State& state) {
    Loaded& l = loaded();
    if (!l.failure.empty()) {
        state.SkipWithError(l.failure.c_str());
        return;
    }
    const bool in_dialog = state.range(0) == 1;
    std::vector<RawMessage> notifies;
    for (std::size_t i = 0; i < 1024; ++i) {
        const SubscriptionHandle h = l.subscriptions[(i * 9973) % l.subscriptions.size()];
        const SubscriptionRecord& s = std::as_const(l.solo.agent.subscriptions).at(h);
        FarRequest n;
        n.method = "NOTIFY";
        n.request_uri = "sip:alice@192.0.2.1:5060";
        n.to = "<sip:x@example.com>";
        n.to_tag = s.local_tag;
        n.from_tag = "srv";
        n.call_id = std::string(*s.call_id);
        n.cseq = 99;
        n.branch = "z9hG4bKl" + std::to_string(i);
        n.extra = "Event: presence\nSubscription-State: active;expires=3600\n";
        const std::string wire = brenvo::agent::test::ua_crlf(n.text());
        std::vector<message::HeaderSpan> spans;
        auto parsed = message::parse(as_bytes(wire), spans);
        if (!parsed) {
            state.SkipWithError("a NOTIFY does not parse");
            return;
        }
        notifies.push_back(message::to_shared(*parsed));
    }
    std::size_t next = 0;
    std::size_t found = 0;
    const std::size_t before = allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        const RawMessage& n = notifies[next++ % notifies.size()];
        const auto s =
            in_dialog ? timed_lookup_in_dialog(l.solo.agent, n) : timed_lookup_outside_dialog(l.solo.agent, n);
        found += s ? 1 : 0;
        benchmark::DoNotOptimize(s);
    }
    if (found != static_cast<std::size_t>(state.iterations())) state.SkipWithError("a NOTIFY found no subscription");
    state.counters["allocations"] = static_cast<double>(allocations.load(std::memory_order_relaxed) - before) /
                                    static_cast<double>(state.iterations());
    state.counters["subscriptions"] = static_cast<double>(l.solo.agent.subscriptions.size());
}
BENCHMARK(BM_NotifyLookup)->ArgName("in_dialog")->Arg(1)->Arg(0);

std::string conference_doc(std::uint32_t version, std::string_view state, std::string_view user_state) {
    std::string out = "<?xml version=\"1.0\"?><conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" "
                      "entity=\"sip:conf@example.com\" state=\"" +
                      std::string(state) + "\" version=\"" + std::to_string(version) + "\"><users state=\"" +
                      std::string(state) + "\">";
    for (int i = 0; i < 1024; ++i) {
        out += "<user entity=\"sip:u" + std::to_string(i) + "@example.com\" state=\"" + std::string(user_state) +
               "\"><display-text>User " + std::to_string(i) +
               "</display-text><endpoint entity=\"sip:u" + std::to_string(i) +
               "@198.51.100.7\"><status>connected</status></endpoint></user>";
    }
    return out + "</users></conference-info>";
}

void BM_ConferenceRead(benchmark::State& state) {
    const std::string partial = conference_doc(2, "partial", "partial");
    for (auto _ : state) {
        auto d = conference::read_document(partial);
        if (!d) {
            state.SkipWithError("the partial document does not read");
            return;
        }
        benchmark::DoNotOptimize(d);
    }
}
BENCHMARK(BM_ConferenceRead)->Unit(benchmark::kMicrosecond);

void BM_ConferenceMerge(benchmark::State& state) {
    conference::ConferenceInfo info;
    const auto full = conference::read_document(conference_doc(1, "full", "full"));
    auto partial = conference::read_document(conference_doc(2, "partial", "partial"));
    if (!full || !partial) {
        state.SkipWithError("a document does not read");
        return;
    }
    (void)conference::apply_document(info, *full);
    std::uint32_t version = 1;
    for (auto _ : state) {
        partial->version = ++version;
        const auto update = conference::apply_document(info, *partial);
        if (update != ConferenceUpdate::Applied) {
            state.SkipWithError("the partial document was not applied");
            return;
        }
    }
    state.counters["users"] = static_cast<double>(info.users.size());
}
BENCHMARK(BM_ConferenceMerge)->Unit(benchmark::kMicrosecond);

}  // namespace
