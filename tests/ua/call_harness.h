/*
 * Places calls from a ready-made account and plays the far end by building each response from the
 * request it answers. A test places a call, reads back the INVITE, and then picks one of two ways
 * in: respond() sends the response through the whole agent, while answer_endpoint() stops at the
 * endpoint and returns its events for the test to pass on. Both share response_to(), so the
 * messages are the same either way. Reading the sent messages empties them, so each step should
 * read its output before the next one sends.
 */
#pragma once
// Calls placed from one agent at 192.0.2.1 to a scripted far end at
// 198.51.100.7: the INVITEs that went out are read back, and the far end's
// responses are written from them, one To tag per fork.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_pair.h"
#include "ua/call/place.h"
#include "ua/call/record.h"

namespace brenvo::agent::test {

inline constexpr std::string_view kPlacedOffer =
    "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nm=audio 30000 RTP/AVP 0\n";
inline constexpr std::string_view kAnswerBody =
    "v=0\no=far 1 1 IN IP4 198.51.100.7\ns=-\nc=IN IP4 198.51.100.7\nt=0 0\nm=audio 40000 RTP/AVP 0\n";

inline SharedBytes sdp_bytes(std::string_view text) {
    // SDP lines end in CRLF on the wire, while the texts here are written with a bare newline.
    const std::string wire = ua_crlf(text);
    return SharedBytes(as_bytes(wire));
}

// Adds to the plain agent one account that can place calls. The account is created by a member
// initializer, which runs after the base class is built and before the constructor body uses it.
struct CallerAgent : SoloAgent {
    AccountId account = add_account("sip:alice@example.com", "198.51.100.7:5060");

    CallerAgent() {
        agent.accounts.at(account).from = "\"Alice\" <sip:alice@example.com>";
        agent.accounts.set_contact_uri(account, "sip:alice@192.0.2.1:5060");
    }
    AccountRecord& account_record() { return agent.accounts.at(account); }

    // The target must parse as a URI, since the result is used unchecked. With with_offer false
    // the INVITE goes out without SDP.
    PlaceRequest request(std::string_view target = "sip:bob@example.com", bool with_offer = true) const {
        PlaceRequest r;
        r.target = *uri::parse_owned(target);
        if (with_offer) r.offer = sdp_bytes(kPlacedOffer);
        return r;
    }

    // Places the call and gives it with the one INVITE that went out.
    std::pair<CallHandle, RawMessage> place(const PlaceRequest& r) {
        auto placed = call::place(agent, account, r, now());
        EXPECT_TRUE(placed.has_value()) << (placed ? "" : placed.error().message());
        auto out = sent_messages();
        // Exactly one message may be waiting, so whatever was sent before has to be read before a
        // call is placed.
        EXPECT_EQ(out.size(), 1U);
        // The checks above have already marked the test as failed. Handle 0 and a well-formed
        // message let it run on to its own checks without reading an empty list.
        if (!placed || out.empty()) return {0, ua_message("SIP/2.0 599 None\nContent-Length: 0\n\n")};
        return {*placed, out.front()};
    }
    std::pair<CallHandle, RawMessage> place() { return place(request()); }

    // The far end's response to a request this end sent. `tag` empty: no To tag.
    static std::string response_to(const RawMessage& request, std::uint16_t status, std::string_view tag = "far",
                                   std::string_view extra = "", std::string_view body = "") {
        std::string text = "SIP/2.0 " + std::to_string(status) + " Any\n";
        for (const auto& span : request.headers()) {
            const std::string_view name = request.header_name_text(span);
            const std::string value(request.header_value_text(span));
            // These headers are copied unchanged because the endpoint matches a response to its
            // transaction and dialog by them. Several Via headers keep their order.
            if (name == "Via" || name == "From" || name == "Call-ID" || name == "CSeq") {
                text += std::string(name) + ": " + value + "\n";
            } else if (name == "To") {
                // The tag is added to whatever To holds. A request inside a dialog has a To tag
                // already, so its response needs an empty tag here.
                text += "To: " + value + (tag.empty() ? "" : ";tag=" + std::string(tag)) + "\n";
            }
        }
        // Statuses 101 to 299 can set up a dialog, which needs the far end's Contact as its
        // target. A 3xx gets none, so a test of redirection gives its own Contact in extra.
        if (status > 100 && status < 300) text += "Contact: <sip:bob@198.51.100.7:5060>\n";
        // extra must hold whole header lines, each with its newline, or the next header would run
        // into it.
        text += std::string(extra);
        // The length is that of the body with CRLF line ends, though the body is appended with
        // bare newlines and converted later with the rest. For kAnswerBody, with six lines, it is
        // six bytes more than the text.
        const std::string wire_body = ua_crlf(body);
        if (!body.empty()) text += "Content-Type: application/sdp\n";
        return text + "Content-Length: " + std::to_string(wire_body.size()) + "\n\n" + std::string(body);
    }
    void respond(const RawMessage& request, std::uint16_t status, std::string_view tag = "far",
                 std::string_view extra = "", std::string_view body = "") {
        EXPECT_TRUE(datagram(response_to(request, status, tag, extra, body)));
    }

    // The far end's message given to the endpoint alone: the events it reports
    // come back to the test, which hands them to the call code under test.
    std::vector<endpoint::EndpointEvent> to_endpoint(const std::string& text) {
        const std::string wire = ua_crlf(text);
        EXPECT_TRUE(agent.endpoint.receive(
            endpoint::input::Datagram{ua_addr("198.51.100.7:5060"), local, as_bytes(wire), 0}, now()));
        // Takes everything the endpoint has queued, including events from before this message, and
        // leaves nothing for the agent to find.
        std::vector<endpoint::EndpointEvent> out;
        while (auto e = agent.endpoint.pop_event()) out.push_back(std::move(*e));
        return out;
    }
    std::vector<endpoint::EndpointEvent> answer_endpoint(const RawMessage& request, std::uint16_t status,
                                                         std::string_view tag = "far", std::string_view extra = "",
                                                         std::string_view body = "") {
        return to_endpoint(response_to(request, status, tag, extra, body));
    }
};

template <typename T>
std::optional<T> first_of(const std::vector<endpoint::EndpointEvent>& events) {
    // Gives a copy of the first event of the type, or nothing, so the result stays valid after the
    // list is gone.
    for (const auto& e : events) {
        if (const auto* t = std::get_if<T>(&e)) return *t;
    }
    return std::nullopt;
}

inline std::vector<RawMessage> requests_named(const std::vector<RawMessage>& messages, std::string_view method) {
    std::vector<RawMessage> out;
    for (const auto& m : messages) {
        // Responses are skipped before the method is compared. The order of sending is kept, so
        // front() is the earliest match.
        if (m.is_request() && m.method_text() == method) out.push_back(m);
    }
    return out;
}

inline std::string field(const RawMessage& m, std::string_view name) {
    const auto v = message::first_header_named(m, name);
    // A missing header and an empty one both give an empty string. Tests use this to check that a
    // header was left out.
    return v ? std::string(*v) : std::string();
}

}  // namespace brenvo::agent::test
