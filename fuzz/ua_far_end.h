#pragma once
// One agent on UDP at 192.0.2.1:5060 with its accounts, and the far end at
// 198.51.100.7:5060 that the user-agent fuzz targets play from their scripts:
// delivering its requests and answers, moving the clock, reading what the
// agent sent (its responses to learn tags from, its requests to answer), and
// the check that the agent's next deadline never lies before the time it was
// last run at.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/message/parser.h"
#include "core/message/typed.h"
#include "ua/agent.h"
#include "ua/timer_pass.h"

namespace brenvo::fuzz {

inline std::optional<message::RawMessage> parse_wire(std::string_view wire, std::vector<message::HeaderSpan>& spans) {
    auto m = message::parse(as_bytes(wire), spans);
    if (!m) return std::nullopt;
    return *m;
}

inline std::string header_or(const message::RawMessage& m, message::HeaderName name, std::string_view fallback = "") {
    return std::string(message::header_value(m, name).value_or(fallback));
}

// The far end's response to `request`: its Via, From, Call-ID, CSeq and
// Record-Route, its To with the tag "far" when it has none, the far end's
// Contact, then `extra` (whole header lines) and `body`.
inline std::string far_response(const message::RawMessage& request, std::uint16_t status, std::string_view extra = {},
                                std::string_view body = {}) {
    // Written into one string grown once, not a chain of temporaries.
    std::string r;
    r.reserve(request.bytes().size() + extra.size() + body.size() + 96);
    r.append("SIP/2.0 ").append(std::to_string(status)).append(" Far\r\n");
    for (const auto& span : request.headers()) {
        const std::string_view name = request.header_name_text(span);
        const std::string_view value = request.header_value_text(span);
        if (name == "Via" || name == "From" || name == "Call-ID" || name == "CSeq" || name == "Record-Route") {
            r.append(name).append(": ").append(value).append("\r\n");
        } else if (name == "To") {
            r.append("To: ").append(value);
            if (value.find(";tag=") == std::string_view::npos) r.append(";tag=far");
            r.append("\r\n");
        }
    }
    r.append("Contact: <sip:carol@198.51.100.7:5060>\r\n").append(extra);
    r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
    return r;
}

struct FarEnd {
    agent::Agent agent;
    std::uint64_t now_ms = 0;
    SocketAddress local = *SocketAddress::parse("192.0.2.1:5060");
    SocketAddress peer = *SocketAddress::parse("198.51.100.7:5060");
    // The far end's answers to what the agent sent, not yet delivered.
    std::vector<std::string> answers;

    FarEnd(std::uint32_t max_server_transactions, std::uint32_t max_dialogs, std::initializer_list<const char*> aors)
        : agent(made(max_server_transactions, max_dialogs)) {
        for (const char* aor : aors) {
            agent::AccountRecord account;
            account = std::move(account).with_address_of_record(*uri::parse_owned(aor));
            account.from = std::string("<") + aor + ">";
            account = std::move(account).with_contact_uri("sip:alice@192.0.2.1:5060");
            agent.accounts.emplace(agent::take(agent.next.accounts), std::move(account));
        }
        (void)agent::drive(agent, ua::input::Bound{0, agent::Protocol::Udp, local, std::nullopt}, now());
    }

    Instant now() const { return Instant::from_millis(now_ms); }

    void deliver(std::string_view wire) {
        (void)agent::drive(agent, ua::input::Datagram{peer, local, as_bytes(wire), 0}, now());
    }
    // Moves the clock on by `ms` and runs the timer pass.
    void advance(std::uint64_t ms) {
        now_ms += ms;
        agent::handle_timeout(agent, now());
    }
    // Moves the clock to the agent's next deadline, if it has one, and runs the timer pass.
    void run_to_next_deadline() {
        if (auto due = agent::next_deadline(agent)) {
            now_ms = std::max(now_ms, due->millis());
            agent::handle_timeout(agent, now());
        }
    }
    // Delivers the answers queued so far, in order.
    void deliver_answers() {
        std::vector<std::string> due;
        due.swap(answers);
        for (const auto& r : due) deliver(r);
    }

    // Reads everything the agent sent: each response goes to `learn`, each
    // request but ACK to `answer`, whose response text is queued. A caller
    // with nothing left to learn says so with `learning` false, and the
    // responses are then not parsed at all: a status line starts with the
    // version, which no method can (a method is a token, and '/' is none), so
    // such a text could only have gone to `learn` or been dropped unread.
    template <typename Learn, typename Answer>
    void read_sent(Learn&& learn, Answer&& answer, bool learning = true) {
        // The parser clears the spans it is given: one list, kept across
        // messages and inputs, saves growing a new one for each message.
        static std::vector<message::HeaderSpan> spans;
        while (auto t = agent::poll_transmit(agent)) {
            if (!learning && t->text().starts_with("SIP/2.0 ")) continue;
            const auto m = parse_wire(t->text(), spans);
            if (!m) continue;
            if (!m->is_request()) {
                learn(*m);
                continue;
            }
            if (m->method_text() == "ACK") continue;
            answers.push_back(answer(*m));
        }
    }

    // The agent's next deadline never lies before the time it was last run at.
    void check_deadline() const {
        if (auto due = agent::next_deadline(agent); due && due->millis() + 1 < now_ms) std::abort();
    }

private:
    static agent::Agent made(std::uint32_t max_server_transactions, std::uint32_t max_dialogs) {
        agent::AgentConfig config;
        config.endpoint.max_server_transactions = max_server_transactions;
        config.endpoint.max_dialogs = max_dialogs;
        config.endpoint.keepalive_interval.reset();
        auto a = agent::create(config, endpoint::Identifier{});
        if (!a) std::abort();
        return std::move(*a);
    }
};

// The set-up a target makes once and copies for every input. libFuzzer's first
// run is an empty input whose coverage it drops, so the set-up kept is made by
// the first run with bytes, whose coverage counts it; before that, an empty
// input only makes one and answers none.
template <class T, class Make>
const T* kept_set_up(std::size_t size, Make&& make) {
    static std::optional<T> kept;
    if (!kept) {
        if (size == 0) {
            (void)make();
            return nullptr;
        }
        kept.emplace(make());
    }
    return &*kept;
}

}  // namespace brenvo::fuzz
