#pragma once
// Transfer tests on one agent at 192.0.2.1 with a scripted far end at
// 198.51.100.7: a call the far end placed and this end answered (the far end
// then REFERs it away), and calls this end placed and had answered (this end
// then REFERs them). The transfer's new call goes to 198.51.100.9.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "../call/far_party.h"
#include "core/message/typed.h"
#include "ua/call/answer.h"
#include "ua/transfer/accept.h"

namespace brenvo::agent::test {

inline std::string body_text(const RawMessage& m) { return std::string(m.body()); }
inline std::string field_of(const RawMessage& m, std::string_view name) {
    return std::string(message::first_header_named(m, name).value_or(""));
}
inline std::string error_text(const UaError& e) { return e.message(); }

// The far end's call, answered and acknowledged here.
struct Transferee : FarParty {
    CallHandle call = 0;
    RawMessage ok = ua_message("SIP/2.0 599 None\nContent-Length: 0\n\n");
    std::uint32_t cseq = 1;

    Transferee() {
        agent.accounts.set_contact_uri(account, "sip:alice@192.0.2.1");
        const auto offered = offer_call(far_invite());
        EXPECT_TRUE(offered.has_value());
        call = offered.value_or(0);
        EXPECT_TRUE(call::answer(agent, call, shared_text(kOwnOffer), now()));
        const auto oks = of_status(sent_messages(), 200);
        EXPECT_EQ(oks.size(), 1U);
        if (!oks.empty()) ok = oks.front();
        EXPECT_TRUE(send(in_dialog(ok, "ACK", 1, "z9hG4bKack1")));
        (void)sent();
        (void)events();
    }

    FarRequest next(std::string method, std::string extra = "") {
        ++cseq;
        FarRequest r = in_dialog(ok, std::move(method), cseq, "z9hG4bKtr" + std::to_string(cseq));
        r.extra = std::move(extra);
        return r;
    }
    // A REFER of the far end's in the call's dialog; nothing is answered yet.
    void refer(std::string extra = "Refer-To: <sip:dave@198.51.100.9>\n") {
        EXPECT_TRUE(send(next("REFER", std::move(extra))));
        EXPECT_TRUE(sent().empty());
        EXPECT_EQ(of_kind<ev::TransferRequested>(events()).size(), 1U);
    }
    static transfer::TransferOptions to_dave() {
        transfer::TransferOptions o;
        o.destination = ExplicitDestination{0, ua_addr("198.51.100.9:5060")};
        return o;
    }
};

// Reads the NOTIFYs among the messages: (Subscription-State, body) in order.
struct Notified {
    std::string state;
    std::string body;
    std::string event;
    friend bool operator==(const Notified&, const Notified&) = default;
};
inline std::vector<Notified> notifies(const std::vector<RawMessage>& messages) {
    std::vector<Notified> out;
    for (const auto& m : of_method(messages, "NOTIFY")) {
        out.push_back({field_of(m, "Subscription-State"), body_text(m), field_of(m, "Event")});
    }
    return out;
}
inline void PrintTo(const Notified& n, std::ostream* os) { *os << "{" << n.state << ", " << n.body << ", " << n.event << "}"; }

// Calls this end placed to the far end and had answered.
struct Transferor : FarParty {
    // Places a call and answers it 200 with the Contact given; gives the call and its INVITE.
    std::pair<CallHandle, RawMessage> confirmed(std::string_view tag = "far",
                                                std::string_view contact = "<sip:bob@198.51.100.7:5060>") {
        auto [call, invite] = place();
        std::string text = response_to(invite, 200, tag);
        const std::string standard = "Contact: <sip:bob@198.51.100.7:5060>\n";
        text.replace(text.find(standard), standard.size(), "Contact: " + std::string(contact) + "\n");
        EXPECT_TRUE(datagram(text));
        (void)sent();
        (void)events();
        EXPECT_EQ(call::state(agent, call), static_cast<std::uint8_t>(CallState::Confirmed));
        return {call, invite};
    }
    // A request of the far end's in the dialog of a call this end placed.
    static FarRequest toward_us(const RawMessage& invite, std::string method, std::uint32_t cseq,
                                std::string extra = "", std::string body = "", std::string_view far_tag = "far") {
        FarRequest r;
        r.method = std::move(method);
        r.call_id = ua_header(invite, message::HeaderName::Tag::CallId);
        const std::string from = ua_header(invite, message::HeaderName::Tag::From);
        r.to = from.substr(0, from.find(";tag="));
        r.to_tag = from.substr(from.find(";tag=") + 5);
        r.from_tag = std::string(far_tag);
        r.cseq = cseq;
        r.branch = "z9hG4bKus" + std::to_string(cseq);
        r.extra = std::move(extra);
        r.body = std::move(body);
        return r;
    }
};

}  // namespace brenvo::agent::test
