#pragma once
// Shared helpers of the endpoint tests: an endpoint on a scripted clock, SIP
// messages from text, and readers of what the endpoint queued.

#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/endpoint/endpoint.h"
#include "core/message/parser.h"

namespace brenvo::endpoint::test {

inline Identifier test_entropy() {
    Identifier e;
    std::iota(e.begin(), e.end(), std::uint8_t{0});
    return e;
}

inline Instant at_ms(std::uint64_t ms) { return Instant::from_millis(ms); }

// A message in shared storage, parsed from text with LF turned into CRLF.
inline RawMessage sip(std::string_view text) {
    std::string wire;
    for (char c : text) {
        if (c == '\n') wire += '\r';
        wire += c;
    }
    std::vector<message::HeaderSpan> spans;
    auto parsed = message::parse(as_bytes(wire), spans);
    EXPECT_TRUE(parsed.has_value()) << text;
    return message::to_shared(*parsed);
}

// Bytes as they were queued, CRLF and all, in shared storage.
inline RawMessage wire(std::string_view text) {
    std::vector<message::HeaderSpan> spans;
    auto parsed = message::parse(as_bytes(text), spans);
    EXPECT_TRUE(parsed.has_value()) << text;
    if (!parsed) throw std::runtime_error("queued text does not parse");
    return message::to_shared(*parsed);
}

// The header's value text, empty when it is absent.
inline std::string header(const RawMessage& m, message::HeaderName name) {
    return std::string(message::header_value(m, name).value_or(""));
}

// The far end's answer to `to`: its Via, From, Call-ID and CSeq, its To with
// `tag` added when it has none, then `extra` lines.
inline std::string answer_to(const RawMessage& to, std::uint16_t status, std::string_view tag = "b1",
                             std::string_view extra = "") {
    std::string text = "SIP/2.0 " + std::to_string(status) + " X\n";
    for (const auto& span : to.headers()) {
        const std::string_view name = to.header_name_text(span);
        const std::string value(to.header_value_text(span));
        if (name == "Via" || name == "From" || name == "Call-ID" || name == "CSeq") {
            text += std::string(name) + ": " + value + "\n";
        } else if (name == "To") {
            const bool tagged = value.find(";tag=") != std::string::npos || tag.empty();
            text += "To: " + value + (tagged ? "" : ";tag=" + std::string(tag)) + "\n";
        }
    }
    return text + std::string(extra) + "Content-Length: 0\n\n";
}

// Alice's INVITE to Bob at `to`, over transport 0, with her Contact.
inline builder::RequestSpec alice_invites_bob(const SocketAddress& to) {
    auto spec = builder::request_new(*message::parse_method("INVITE"), *uri::parse_owned("sip:bob@192.0.2.2"), 0, to);
    spec = builder::request_with_to(std::move(spec), "<sip:bob@192.0.2.2>");
    spec = builder::request_with_from(std::move(spec), "<sip:alice@192.0.2.1>");
    return builder::request_with_contact(std::move(spec), "<sip:alice@192.0.2.1>");
}

inline SocketAddress addr(std::string_view text) { return *SocketAddress::parse(text); }

inline Destination udp_to(std::string_view address, TransportId transport = 0) {
    return Destination{addr(address), std::nullopt, transport, Protocol::Udp};
}
inline Destination tcp_to(std::string_view address, TransportId transport = 1) {
    return Destination{addr(address), std::nullopt, transport, Protocol::Tcp};
}

inline std::string invite_text(std::string_view branch = "z9hG4bKclient1", std::string_view via_host = "192.0.2.1:5060") {
    return std::string("INVITE sip:bob@192.0.2.2 SIP/2.0\n") + "Via: SIP/2.0/UDP " + std::string(via_host) +
           ";branch=" + std::string(branch) +
           "\n"
           "Max-Forwards: 70\n"
           "From: <sip:alice@192.0.2.1>;tag=a1\n"
           "To: <sip:bob@192.0.2.2>\n"
           "Call-ID: call-1@192.0.2.1\n"
           "CSeq: 1 INVITE\n"
           "Contact: <sip:alice@192.0.2.1>\n"
           "Content-Length: 0\n\n";
}

inline std::string request_text(std::string_view method, std::string_view branch = "z9hG4bKclient2",
                                std::uint32_t cseq = 2) {
    return std::string(method) + " sip:bob@192.0.2.2 SIP/2.0\n" + "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=" +
           std::string(branch) +
           "\n"
           "Max-Forwards: 70\n"
           "From: <sip:alice@192.0.2.1>;tag=a1\n"
           "To: <sip:bob@192.0.2.2>\n"
           "Call-ID: call-1@192.0.2.1\n"
           "CSeq: " +
           std::to_string(cseq) + " " + std::string(method) + "\nContent-Length: 0\n\n";
}

// A response to `request` (same Via, From, Call-ID, CSeq) with a To tag.
inline std::string response_text(const RawMessage& request, std::uint16_t status, std::string_view reason = "X") {
    std::string out = "SIP/2.0 " + std::to_string(status) + " " + std::string(reason) + "\n";
    for (const auto& span : request.headers()) {
        const std::string_view name = request.header_name_text(span);
        const std::string_view value = request.header_value_text(span);
        if (name == "Via" || name == "From" || name == "Call-ID" || name == "CSeq") {
            out += std::string(name) + ": " + std::string(value) + "\n";
        } else if (name == "To") {
            out += "To: " + std::string(value) + (status > 100 ? ";tag=b1" : "") + "\n";
        }
    }
    out += "Content-Length: 0\n\n";
    return out;
}

inline Endpoint make_endpoint(EndpointConfig config = {}) {
    auto e = Endpoint::create(config, test_entropy());
    EXPECT_TRUE(e.has_value());
    return std::move(*e);
}

// Every queued transmit, drained.
inline std::vector<QueuedTransmit> drain(Endpoint& ep) {
    std::vector<QueuedTransmit> out;
    while (auto q = ep.pop_transmit()) out.push_back(std::move(*q));
    return out;
}
inline std::vector<EndpointEvent> events(Endpoint& ep) {
    std::vector<EndpointEvent> out;
    while (auto e = ep.pop_event()) out.push_back(std::move(*e));
    return out;
}

// Runs the timer pass at each deadline up to `until_ms` and notes the times
// (in ms) at which something was queued whose text starts with `prefix`.
inline std::vector<std::uint64_t> send_times(Endpoint& ep, std::uint64_t until_ms, std::string_view prefix,
                                             std::vector<EndpointEvent>* seen = nullptr) {
    std::vector<std::uint64_t> times;
    for (;;) {
        for (auto& q : drain(ep)) {
            if (q.text().substr(0, prefix.size()) == prefix) times.push_back(ep.now()->millis());
        }
        if (seen) {
            for (auto& e : events(ep)) seen->push_back(std::move(e));
        }
        const auto next = ep.next_deadline();
        if (!next || next->millis() > until_ms) break;
        ep.handle_timeout(*next);
    }
    return times;
}

}  // namespace brenvo::endpoint::test
