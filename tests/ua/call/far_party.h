#pragma once
// A scripted far end for call tests on one agent: calls placed from the agent
// to 198.51.100.7 and answered by writing responses to the INVITE it sent, and
// calls the far end offers by INVITE. Only the text the tests read is written.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "../agent_pair.h"
#include "ua/call/place.h"
#include "ua/call/record.h"

namespace brenvo::agent::test {

inline constexpr std::string_view kFarOffer =
    "v=0\no=far 1 1 IN IP4 198.51.100.7\ns=-\nc=IN IP4 198.51.100.7\nt=0 0\nm=audio 40000 RTP/AVP 0\n"
    "a=rtpmap:0 PCMU/8000\n";
inline constexpr std::string_view kOwnOffer =
    "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nm=audio 30000 RTP/AVP 0\n";

inline SharedBytes shared_text(std::string_view text) {
    return SharedBytes(as_bytes(ua_crlf(text)));
}

struct FarParty : SoloAgent {
    AccountId account = add_account("sip:alice@192.0.2.1");

    // Places a call to the far end and returns it with the INVITE that went out.
    std::pair<CallHandle, RawMessage> place(bool with_offer = true, std::vector<HeaderField> headers = {}) {
        PlaceRequest request;
        request.target = *uri::parse_owned("sip:bob@198.51.100.7");
        request.destination = ExplicitDestination{0, ua_addr("198.51.100.7:5060")};
        if (with_offer) request.offer = shared_text(kOwnOffer);
        request.headers = std::move(headers);
        auto placed = call::place(agent, account, request, now());
        EXPECT_TRUE(placed.has_value()) << (placed ? "" : placed.error().message());
        auto out = sent_messages();
        EXPECT_EQ(out.size(), 1U);
        if (!placed || out.empty()) return {0, ua_message("SIP/2.0 599 None\nContent-Length: 0\n\n")};
        return {*placed, out.front()};
    }

    // The far end's response to a request this end sent, tagged when final or when `tag` is given.
    static std::string response_to(const RawMessage& request, std::uint16_t status, std::string_view tag = "far",
                                   std::string_view extra = "", std::string_view body = "") {
        std::string text = "SIP/2.0 " + std::to_string(status) + " X\n";
        for (const auto& span : request.headers()) {
            const std::string_view name = request.header_name_text(span);
            const std::string value(request.header_value_text(span));
            if (name == "Via" || name == "From" || name == "Call-ID" || name == "CSeq") {
                text += std::string(name) + ": " + value + "\n";
            } else if (name == "To") {
                text += "To: " + value + (tag.empty() ? "" : ";tag=" + std::string(tag)) + "\n";
            }
        }
        text += "Contact: <sip:bob@198.51.100.7:5060>\n";
        text += std::string(extra);
        if (!body.empty()) text += "Content-Type: application/sdp\n";
        // `datagram` turns every LF into CR LF, the body's too.
        return text + "Content-Length: " + std::to_string(ua_crlf(body).size()) + "\n\n" + std::string(body);
    }
    // A request of the far end's with its body (already CR LF) sent as it is.
    Result<void, endpoint::ReceiveError> send(const FarRequest& r) {
        const std::string text = r.text();
        const std::string wire = ua_crlf(text.substr(0, text.size() - r.body.size())) + r.body;
        return drive(agent, ua::input::Datagram{ua_addr("198.51.100.7:5060"), local, as_bytes(wire), 0}, now());
    }
    void respond(const RawMessage& request, std::uint16_t status, std::string_view tag = "far",
                 std::string_view extra = "", std::string_view body = "") {
        EXPECT_TRUE(datagram(response_to(request, status, tag, extra, body)));
    }

    // An INVITE of the far end's; the call it made, from the IncomingCall it queued.
    std::optional<CallHandle> offer_call(FarRequest invite) {
        invite.method = "INVITE";
        invite.extra += "Contact: <sip:carol@198.51.100.7:5060>\n";
        if (!invite.body.empty()) invite.extra += "Content-Type: application/sdp\n";
        EXPECT_TRUE(send(invite));
        for (const auto& e : events()) {
            if (const auto* in = std::get_if<ev::IncomingCall>(&e)) return in->call;
        }
        return std::nullopt;
    }
    FarRequest far_invite() const {
        FarRequest r;
        r.method = "INVITE";
        r.call_id = "far-call-9";
        r.branch = "z9hG4bKinv9";
        r.body = ua_crlf(kFarOffer);
        return r;
    }
    // A request of the far end's inside the dialog an incoming INVITE made, given the 2xx this end sent.
    FarRequest in_dialog(const RawMessage& ok, std::string method, std::uint32_t cseq, std::string branch) const {
        FarRequest r = far_invite();
        r.method = std::move(method);
        r.cseq = cseq;
        r.branch = std::move(branch);
        r.body.clear();
        const std::string to = ua_header(ok, message::HeaderName::Tag::To);
        r.to = to.substr(0, to.find(";tag="));
        r.to_tag = to.substr(to.find(";tag=") + 5);
        return r;
    }
};

inline std::vector<RawMessage> of_method(const std::vector<RawMessage>& messages, std::string_view method) {
    std::vector<RawMessage> out;
    for (const auto& m : messages) {
        if (m.is_request() && m.method_text() == method) out.push_back(m);
    }
    return out;
}

inline std::vector<RawMessage> of_status(const std::vector<RawMessage>& messages, std::uint16_t status) {
    std::vector<RawMessage> out;
    for (const auto& m : messages) {
        if (ua_status(m) == status) out.push_back(m);
    }
    return out;
}

}  // namespace brenvo::agent::test
