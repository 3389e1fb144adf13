#pragma once
// Helpers of the endpoint edge-case tests: queued messages read back, the far
// end's answers to them, and a call this end places over UDP.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "peer.h"

#include "core/message/typed.h"

namespace brenvo::endpoint::test {

inline const SocketAddress kCallerLocal = *SocketAddress::parse("192.0.2.1:5060");
inline const SocketAddress kCallee = *SocketAddress::parse("192.0.2.2:5060");
inline constexpr std::string_view kCalleeContact = "Contact: <sip:bob@192.0.2.2>\n";

// A queued message parsed as it is (its lines already end in CRLF).
inline RawMessage parsed(std::string_view text) {
    std::vector<message::HeaderSpan> spans;
    auto m = message::parse(as_bytes(text), spans);
    if (!m) throw std::runtime_error("queued text does not parse");
    return message::to_shared(*m);
}

inline std::string first_line(std::string_view text) { return std::string(text.substr(0, text.find('\r'))); }
inline std::string first_line(const RawMessage& m) { return first_line(as_text(m.bytes())); }

// The first four bytes of an identifier, big-endian.
inline std::uint32_t first_four(const Identifier& id) {
    return (std::uint32_t{id[0]} << 24) | (std::uint32_t{id[1]} << 16) | (std::uint32_t{id[2]} << 8) |
           std::uint32_t{id[3]};
}

// This end (192.0.2.1) calling bob at 192.0.2.2 over UDP.
struct OutgoingCall {
    Endpoint ep;
    SlotHandle invite;
    RawMessage request = sip(invite_text());
    std::string call_id;

    explicit OutgoingCall(EndpointConfig config = {}) : ep(make_endpoint(config)) {
        EXPECT_TRUE(ep.receive(input::Bound{kCallerLocal, std::nullopt, 0, Protocol::Udp}, at_ms(0)));
        auto sent = ep.send_invite(alice_invites_bob(kCallee), at_ms(0));
        if (!sent) throw std::runtime_error("INVITE not sent");
        invite = *sent;
        request = one();
        call_id = header(request, message::HeaderName::Tag::CallId);
    }
    // The one message queued since the last look.
    RawMessage one() {
        auto out = drain(ep);
        if (out.size() != 1) throw std::runtime_error("expected one queued message, got " + std::to_string(out.size()));
        return parsed(out[0].text());
    }
    void answer(const RawMessage& to, std::uint16_t status, std::uint64_t ms, std::string_view tag = "b1",
                std::string_view extra = kCalleeContact) {
        const std::string wire = crlf_of(answer_to(to, status, tag, extra));
        ASSERT_TRUE(ep.receive(input::Datagram{kCallee, kCallerLocal, as_bytes(wire), 0}, at_ms(ms)));
    }
    DialogId established(std::uint64_t ms) {
        answer(request, 200, ms);
        const auto ok = only<event::Established>(events(ep));
        if (ok.size() != 1) throw std::runtime_error("no dialog");
        return ok[0].dialog;
    }
    Result<SlotHandle, SendError> reinvite(DialogId d, std::uint64_t ms) {
        auto spec = builder::dialog_request_new(*message::parse_method("INVITE"));
        spec = builder::dialog_request_with_contact(std::move(spec), "<sip:alice@192.0.2.1>");
        return ep.send_reinvite(d, spec, at_ms(ms));
    }
};

}  // namespace brenvo::endpoint::test
