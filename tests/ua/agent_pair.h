#pragma once
// Agents in memory on one virtual clock: a single agent at 192.0.2.1 whose far
// ends are scripted text, and a pair of agents whose transmits are carried to
// each other. Nothing touches a socket.

#include <gtest/gtest.h>

#include <numeric>
#include <tuple>
#include <string>
#include <string_view>
#include <vector>

#include "core/message/parser.h"
#include "ua/agent.h"
#include "ua/pump.h"
#include "ua/timer_pass.h"

namespace brenvo::agent::test {

inline SocketAddress ua_addr(std::string_view text) { return *SocketAddress::parse(text); }
inline Instant ua_ms(std::uint64_t ms) { return Instant::from_millis(ms); }

inline std::string ua_crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// A message in shared storage, parsed from text with LF turned into CRLF.
inline RawMessage ua_message(std::string_view text) {
    const std::string wire = ua_crlf(text);
    std::vector<message::HeaderSpan> spans;
    auto parsed = message::parse(as_bytes(wire), spans);
    EXPECT_TRUE(parsed.has_value()) << text;
    return message::to_shared(*parsed);
}

inline RawMessage ua_wire(std::string_view bytes) {
    std::vector<message::HeaderSpan> spans;
    auto parsed = message::parse(as_bytes(bytes), spans);
    EXPECT_TRUE(parsed.has_value()) << bytes;
    return message::to_shared(*parsed);
}

inline std::string ua_header(const RawMessage& m, message::HeaderName name) {
    return std::string(message::header_value(m, name).value_or(""));
}

inline std::uint16_t ua_status(const RawMessage& m) {
    return m.response() != nullptr ? m.response()->code.value : 0;
}

// A request from a far end. `to_tag` empty: no tag; `extra` lines go before Content-Length.
struct FarRequest {
    std::string method = "OPTIONS";
    std::string request_uri = "sip:alice@192.0.2.1";
    std::string branch = "z9hG4bKfar1";
    std::string to = "<sip:alice@192.0.2.1>";
    std::string to_tag;
    std::string from_tag = "far";
    std::string call_id = "far-call-1";
    std::uint32_t cseq = 1;
    std::string extra;
    std::string body;

    std::string text() const {
        std::string t = method + " " + request_uri + " SIP/2.0\nVia: SIP/2.0/UDP 198.51.100.7:5060;branch=" + branch +
                        "\nMax-Forwards: 70\nFrom: <sip:carol@198.51.100.7>;tag=" + from_tag + "\nTo: " + to +
                        (to_tag.empty() ? "" : ";tag=" + to_tag) + "\nCall-ID: " + call_id +
                        "\nCSeq: " + std::to_string(cseq) + " " + method + "\n" + extra;
        return t + "Content-Length: " + std::to_string(body.size()) + "\n\n" + body;
    }
};

inline endpoint::Identifier ua_entropy(std::uint8_t first = 0) {
    endpoint::Identifier e;
    std::iota(e.begin(), e.end(), first);
    return e;
}

inline AgentConfig ua_config() {
    AgentConfig c;
    c.endpoint.keepalive_interval.reset();
    return c;
}

// One agent on UDP transport 0 at `local`, on a clock the test moves.
struct SoloAgent {
    Agent agent;
    SocketAddress local;
    std::uint64_t now_ms = 0;

    explicit SoloAgent(AgentConfig config = ua_config(), std::string_view at = "192.0.2.1:5060")
        : agent(std::move(*create(config, ua_entropy()))), local(ua_addr(at)) {
        EXPECT_TRUE(drive(agent, ua::input::Bound{0, Protocol::Udp, local, std::nullopt}, now()));
    }
    Instant now() const { return ua_ms(now_ms); }

    Result<void, endpoint::ReceiveError> datagram(const std::string& text,
                                                  std::string_view from = "198.51.100.7:5060") {
        const std::string wire = ua_crlf(text);
        return drive(agent, ua::input::Datagram{ua_addr(from), local, as_bytes(wire), 0}, now());
    }
    Result<void, endpoint::ReceiveError> request(const FarRequest& r, std::string_view from = "198.51.100.7:5060") {
        return datagram(r.text(), from);
    }
    // Moves the clock and runs the timer pass.
    void advance_to(std::uint64_t ms) {
        now_ms = ms;
        handle_timeout(agent, now());
    }

    std::vector<QueuedTransmit> sent() {
        std::vector<QueuedTransmit> out;
        while (auto t = poll_transmit(agent)) out.push_back(std::move(*t));
        return out;
    }
    // What went out, parsed.
    std::vector<RawMessage> sent_messages() {
        std::vector<RawMessage> out;
        for (const auto& t : sent()) out.push_back(ua_wire(t.text()));
        return out;
    }
    // The one response the last input produced.
    RawMessage only_response() {
        auto out = sent_messages();
        EXPECT_EQ(out.size(), 1U);
        if (out.empty()) return ua_message("SIP/2.0 599 None\nContent-Length: 0\n\n");
        return out.front();
    }
    std::vector<AgentEvent> events() {
        std::vector<AgentEvent> out;
        while (auto e = pop_event(agent)) out.push_back(std::move(*e));
        return out;
    }

    // An account at `aor`, optionally with a located server and flow transport.
    AccountId add_account(std::string_view aor, std::optional<std::string_view> server = std::nullopt) {
        AccountRecord a;
        a = std::move(a).with_address_of_record(*uri::parse_owned(aor));
        a.from = "<" + std::string(aor) + ">";
        if (server) {
            a.server_address = ua_addr(*server);
            a = std::move(a).with_flow_transport(0);
        }
        const AccountId id = take(agent.next.accounts);
        agent.accounts.emplace(id, std::move(a));
        return id;
    }

    // Sends an out-of-dialog request from this end and gives its client transaction.
    RequestKey send(std::string_view method, std::string_view to_uri, std::string_view destination) {
        auto spec = builder::request_new(*message::parse_method(method), *uri::parse_owned(to_uri), 0,
                                         ua_addr(destination));
        spec = builder::request_with_to(std::move(spec), "<" + std::string(to_uri) + ">");
        spec = builder::request_with_from(std::move(spec), "<sip:alice@192.0.2.1>");
        auto sent = agent.endpoint.send_request(spec, now());
        EXPECT_TRUE(sent.has_value());
        return RequestKey{endpoint::TransactionId::Kind::NonInviteClient, *sent};
    }
    // The far end's answer to a request this end sent.
    std::string answer(const RawMessage& request, std::uint16_t status, std::string_view extra = "") {
        std::string text = "SIP/2.0 " + std::to_string(status) + " X\n";
        for (const auto& span : request.headers()) {
            const std::string_view name = request.header_name_text(span);
            const std::string value(request.header_value_text(span));
            if (name == "Via" || name == "From" || name == "Call-ID" || name == "CSeq") {
                text += std::string(name) + ": " + value + "\n";
            } else if (name == "To") {
                text += "To: " + value + (status > 100 ? ";tag=srv" : "") + "\n";
            }
        }
        return text + std::string(extra) + "Content-Length: 0\n\n";
    }
};

// Two agents on one clock: A at 192.0.2.1 and B at 192.0.2.2, each on UDP
// transport 0; `carry` hands every transmit to the agent it is addressed to.
struct AgentPair {
    Agent a;
    Agent b;
    SocketAddress a_at = ua_addr("192.0.2.1:5060");
    SocketAddress b_at = ua_addr("192.0.2.2:5060");
    std::uint64_t now_ms = 0;

    explicit AgentPair(const AgentConfig& config = ua_config())
        : a(std::move(*create(config, ua_entropy(0)))), b(std::move(*create(config, ua_entropy(100)))) {
        EXPECT_TRUE(drive(a, ua::input::Bound{0, Protocol::Udp, a_at, std::nullopt}, now()));
        EXPECT_TRUE(drive(b, ua::input::Bound{0, Protocol::Udp, b_at, std::nullopt}, now()));
    }
    Instant now() const { return ua_ms(now_ms); }

    // Carries messages both ways until neither agent has anything to send; gives how many went.
    std::size_t carry() {
        std::size_t moved = 0;
        for (bool any = true; any;) {
            any = false;
            for (auto [from, to, from_at, to_at] :
                 {std::tuple{&a, &b, a_at, b_at}, std::tuple{&b, &a, b_at, a_at}}) {
                while (auto t = poll_transmit(*from)) {
                    any = true;
                    ++moved;
                    if (t->address != to_at) continue;  // addressed to nobody here
                    const std::vector<std::uint8_t> bytes(*t->bytes);
                    (void)drive(*to, ua::input::Datagram{from_at, to_at, ByteView(bytes), 0}, now());
                }
            }
        }
        return moved;
    }
    void advance_to(std::uint64_t ms) {
        now_ms = ms;
        handle_timeout(a, now());
        handle_timeout(b, now());
    }
};

inline std::vector<AgentEvent> drain_events(Agent& agent) {
    std::vector<AgentEvent> out;
    while (auto e = pop_event(agent)) out.push_back(std::move(*e));
    return out;
}

template <typename T>
std::vector<T> of_kind(const std::vector<AgentEvent>& events) {
    std::vector<T> out;
    for (const auto& e : events) {
        if (const auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
}

}  // namespace brenvo::agent::test
