#pragma once
// Two agents in memory (tests/ua/agent_pair.h) with an account each, A
// calling B at its address: the pair the call benchmarks build, placing a call
// with an offer, B answering it (after ringing when asked), carried to A's ACK.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "../tests/ua/agent_pair.h"
#include "ua/call/answer.h"
#include "ua/call/place.h"

namespace brenvo::bench {

inline constexpr std::string_view kPairOffer =
    "v=0\r\no=alice 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";
inline constexpr std::string_view kPairAnswer =
    "v=0\r\no=bob 1 1 IN IP4 192.0.2.2\r\ns=-\r\nc=IN IP4 192.0.2.2\r\nt=0 0\r\n"
    "m=audio 50000 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";

// An account at `aor` whose contact is `contact`; `timer_request` is the
// session timer its placed calls ask for.
inline agent::AccountId add_pair_account(agent::Agent& agent, std::string_view aor, std::string_view contact,
                                         std::optional<std::uint32_t> timer_request = std::nullopt) {
    agent::AccountRecord a;
    a = std::move(a).with_address_of_record(*uri::parse_owned(aor));
    a.from = "<" + std::string(aor) + ">";
    a = std::move(a).with_contact_uri(std::string(contact));
    a.timer_request = timer_request;
    const agent::AccountId id = agent::take(agent.next.accounts);
    agent.accounts.emplace(id, std::move(a));
    return id;
}

// Room for 1,000 standing calls and for the transactions that finished calls
// leave behind until 64*T1 has passed.
inline agent::AgentConfig roomy_config() {
    agent::AgentConfig c = agent::test::ua_config();
    c.endpoint.max_dialogs = 1u << 14;
    c.endpoint.max_server_transactions = 1u << 16;
    return c;
}

struct CallPair {
    agent::test::AgentPair pair{roomy_config()};
    agent::AccountId alice;
    agent::AccountId bob;
    agent::PlaceRequest request;
    SharedBytes answer{as_bytes(kPairAnswer)};

    explicit CallPair(std::optional<std::uint32_t> timer_request = std::nullopt)
        : alice(add_pair_account(pair.a, "sip:alice@192.0.2.1", "sip:alice@192.0.2.1:5060", timer_request)),
          bob(add_pair_account(pair.b, "sip:bob@192.0.2.2", "sip:bob@192.0.2.2:5060", timer_request)) {
        // One far end places every call here: B's INVITE rate limit would refuse all but a burst of them.
        pair.b.admission.refill.reset();
        request.target = *uri::parse_owned("sip:bob@192.0.2.2");
        request.offer = SharedBytes(as_bytes(kPairOffer));
        request.destination = agent::ExplicitDestination{0, pair.b_at};
    }

    Instant now() const { return pair.now(); }

    // Places and answers one call (B rings first when `ring`); gives A's and
    // B's handles, or says which step failed.
    std::variant<std::pair<agent::CallHandle, agent::CallHandle>, std::string> up(bool ring = false) {
        auto placed_call = call::place(pair.a, alice, request, now());
        if (!placed_call) return "place: " + placed_call.error().message();
        pair.carry();
        std::optional<agent::CallHandle> incoming;
        while (auto e = agent::pop_event(pair.b)) {
            if (const auto* in = std::get_if<agent::ev::IncomingCall>(&*e)) incoming = in->call;
        }
        if (!incoming) return std::string("B saw no incoming call");
        if (ring) {
            if (auto r = call::ring(pair.b, *incoming, SharedBytes(), now()); !r) return "ring: " + r.error().message();
        }
        if (auto r = call::answer(pair.b, *incoming, answer, now()); !r) return "answer: " + r.error().message();
        pair.carry();
        if (call::state(pair.a, *placed_call) != 4) return std::string("A's call is not confirmed");
        return std::pair{*placed_call, *incoming};
    }

    void drain() {
        while (agent::pop_event(pair.a)) {
        }
        while (agent::pop_event(pair.b)) {
        }
    }

    // Moves past 64*T1 so that finished transactions and dialogs leave the tables.
    void settle() {
        pair.advance_to(pair.now_ms + 40'000);
        pair.carry();
        drain();
    }
};

}  // namespace brenvo::bench
