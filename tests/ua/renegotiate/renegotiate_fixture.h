#pragma once
// Confirmed calls for the renegotiation tests: one the far end placed and this
// end answered and saw acknowledged, one this end placed and the far end
// answered. The far end's re-INVITEs and UPDATEs are written inside that dialog.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "../call/far_party.h"
#include "core/sdp/parse.h"
#include "ua/call/answer.h"
#include "ua/call/record.h"
#include "ua/renegotiate/hold.h"

namespace brenvo::agent::test {

// The far end's description at a version, with extra lines after its one audio section.
inline std::string far_description(std::uint64_t version, std::string_view extra = "") {
    return "v=0\no=far 1 " + std::to_string(version) +
           " IN IP4 198.51.100.7\ns=-\nc=IN IP4 198.51.100.7\nt=0 0\nm=audio 40000 RTP/AVP 0\n"
           "a=rtpmap:0 PCMU/8000\n" +
           std::string(extra);
}

inline sdp::SessionDescription read_sdp(std::string_view body) {
    auto parsed = sdp::parse_default(as_bytes(body));
    EXPECT_TRUE(parsed.has_value()) << body;
    return parsed ? std::move(*parsed) : sdp::SessionDescription{};
}

inline sdp::Direction first_direction(std::string_view body) {
    const auto d = read_sdp(body);
    if (d.media.empty()) return sdp::Direction::SendRecv;
    return sdp::media_direction(d, d.media[0]);
}

struct ConfirmedCall : FarParty {
    CallHandle call = 0;
    RawMessage ok = ua_message("SIP/2.0 599 None\nContent-Length: 0\n\n");  // this end's 200 (incoming)
    RawMessage invite = ua_message("SIP/2.0 599 None\nContent-Length: 0\n\n");  // this end's INVITE (placed)
    std::uint32_t far_cseq = 1;
    bool placed = false;

    // An incoming call, answered and acknowledged.
    void incoming() {
        const auto offered = offer_call(far_invite());
        ASSERT_TRUE(offered);
        call = *offered;
        ASSERT_TRUE(call::answer(agent, call, shared_text(kOwnOffer), now()));
        const auto oks = of_status(sent_messages(), 200);
        ASSERT_EQ(oks.size(), 1u);
        ok = oks[0];
        ASSERT_TRUE(send(in_dialog(ok, "ACK", 1, "z9hG4bKack1")));
        (void)events();
    }
    // A call placed from here, answered by the far end with its description.
    void outgoing(std::string_view allow = "") {
        placed = true;
        auto [handle, sent] = place();
        call = handle;
        invite = sent;
        std::string extra;
        if (!allow.empty()) extra = "Allow: " + std::string(allow) + "\n";
        respond(invite, 200, "far", extra, far_description(1));
        (void)sent_messages();  // the ACK
        (void)events();
    }

    // A call placed from here in its early dialog (a 183 from a far end that
    // allows UPDATE), put on hold: the UPDATE that holds it.
    RawMessage early_hold_by_update() {
        auto [handle, sent] = place();
        call = handle;
        invite = sent;
        respond(invite, 183, "far", "Allow: INVITE, ACK, BYE, UPDATE\n", far_description(1));
        (void)events();
        EXPECT_TRUE(call::hold(agent, call, now()));
        const auto updates = of_method(sent_messages(), "UPDATE");
        EXPECT_EQ(updates.size(), 1u);
        return updates.empty() ? ua_message("SIP/2.0 599 None\nContent-Length: 0\n\n") : updates[0];
    }

    // A request of the far end's inside the dialog, with an SDP body when one is given.
    FarRequest far_request(std::string method, std::string_view body = "", std::string extra = "") {
        ++far_cseq;
        FarRequest r;
        r.method = std::move(method);
        r.cseq = placed ? far_cseq + 100 : far_cseq;
        r.branch = "z9hG4bKre" + std::to_string(far_cseq);
        if (placed) {
            // From the far end's side: this end's INVITE turned round.
            r.request_uri = "sip:alice@192.0.2.1:5060";
            r.call_id = std::string(message::header_value(invite, message::HeaderName::Tag::CallId).value_or(""));
            const std::string from = ua_header(invite, message::HeaderName::Tag::From);
            r.to = from.substr(0, from.find(";tag="));
            r.to_tag = from.substr(from.find(";tag=") + 5);
            r.from_tag = "far";
        } else {
            r = in_dialog(ok, r.method, r.cseq, r.branch);
        }
        r.extra = "Contact: <sip:carol@198.51.100.7:5060>\n" + extra;
        if (!body.empty()) {
            r.extra += "Content-Type: application/sdp\n";
            r.body = ua_crlf(body);
        }
        return r;
    }
    void far(const FarRequest& r) { ASSERT_TRUE(send(r)); }

    CallRecord& record() { return *call::find(agent, call); }
};

inline std::string body_text(const RawMessage& m) { return std::string(m.body()); }

}  // namespace brenvo::agent::test
