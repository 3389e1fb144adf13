#pragma once
// A far end at 198.51.100.1 talking to an endpoint at 192.0.2.1 over a UDP
// socket (id 0) and a TCP connection (id 1): requests it sends, and readers of
// the first lines and decisions the endpoint produced.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.h"

namespace brenvo::endpoint::test {

inline constexpr TransportId kPeerUdp = 0, kPeerTcp = 1;

inline std::string crlf_of(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// A request from the far end with the fields that vary between tests.
inline std::string peer_request(std::string_view method, std::string_view branch, std::uint32_t cseq = 1,
                                std::string_view to_tag = "",
                                std::string_view extra = "Contact: <sip:carol@198.51.100.1>\n",
                                std::string_view call_id = "in-1", std::string_view via_protocol = "UDP") {
    std::string to = "<sip:me@192.0.2.1>";
    if (!to_tag.empty()) to += ";tag=" + std::string(to_tag);
    return std::string(method) + " sip:me@192.0.2.1 SIP/2.0\nVia: SIP/2.0/" + std::string(via_protocol) +
           " 198.51.100.1:5060;branch=" + std::string(branch) +
           "\nMax-Forwards: 70\nFrom: <sip:carol@198.51.100.1>;tag=far\nTo: " + to + "\nCall-ID: " +
           std::string(call_id) + "\nCSeq: " + std::to_string(cseq) + " " + std::string(method) + "\n" +
           std::string(extra) + "Content-Length: 0\n\n";
}

struct Peer {
    Endpoint ep;
    explicit Peer(EndpointConfig config = {}) : ep(make_endpoint(config)) {
        EXPECT_TRUE(ep.receive(input::Bound{addr("192.0.2.1:5060"), std::nullopt, kPeerUdp, Protocol::Udp}, at_ms(0)));
        EXPECT_TRUE(ep.receive(
            input::Bound{addr("192.0.2.1:5060"), addr("198.51.100.1:40000"), kPeerTcp, Protocol::Tcp}, at_ms(0)));
    }
    void datagram(const std::string& text, std::uint64_t ms = 0) {
        const std::string wire = crlf_of(text);
        EXPECT_TRUE(ep.receive(
            input::Datagram{addr("198.51.100.1:5060"), addr("192.0.2.1:5060"), as_bytes(wire), kPeerUdp}, at_ms(ms)));
    }
    void stream(const std::string& text, std::uint64_t ms = 0) {
        const std::string wire = crlf_of(text);
        EXPECT_TRUE(ep.receive(input::Stream{as_bytes(wire), kPeerTcp}, at_ms(ms)));
    }
    // First lines of what was queued, in order.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (auto& q : drain(ep)) {
            const std::string_view text = q.text();
            out.emplace_back(text.substr(0, text.find('\r')));
        }
        return out;
    }
    // A confirmed dialog the far end made with an INVITE this end answered, local tag "near".
    DialogId answered_dialog(std::string_view call_id = "in-1") {
        auto state = dialog::from_request(
            sip(peer_request("INVITE", "z9hG4bKd0", 1, "", "Contact: <sip:carol@198.51.100.1>\n", call_id)), 200,
            "near", false);
        EXPECT_TRUE(state.has_value());
        return ep.insert_dialog(std::move(*state), udp_to("198.51.100.1:5060", kPeerUdp));
    }
};

template <class E>
std::vector<E> only(const std::vector<EndpointEvent>& all) {
    std::vector<E> out;
    for (const auto& e : all) {
        if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
}

// The entries of one decision in a ring, oldest first.
inline std::vector<diag::DiagnosticEntry> entries_of(const diag::DiagnosticRecord* record, diag::DecisionKind kind) {
    std::vector<diag::DiagnosticEntry> out;
    if (!record) return out;
    std::copy_if(record->entries.begin(), record->entries.end(), std::back_inserter(out),
                 [&](const diag::DiagnosticEntry& e) { return e.kind == kind; });
    return out;
}

inline std::vector<diag::DiagnosticEntry> call_entries(const Endpoint& ep, std::string_view call_id,
                                                       diag::DecisionKind kind) {
    return entries_of(diag::find_record(ep.recorder(), as_bytes(call_id)), kind);
}

}  // namespace brenvo::endpoint::test
