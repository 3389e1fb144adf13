// A call that ends while the far end's re-INVITE or UPDATE offer still waits
// for the application's answer: the offering request gets its 487, once, and
// the end is reported as usual.

#include <gtest/gtest.h>

#include "../renegotiate/renegotiate_fixture.h"
#include "ua/call/hangup.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;

enum class Ender : std::uint8_t { FarBye, OwnHangUp };

TEST(EndWithWaitingOffer, OfferingRequestGets487) {
    struct Case {
        const char* name;
        const char* method;
        Ender ender;
        bool placed;
    };
    const Case cases[] = {
        {"re-INVITE, far end's BYE", "INVITE", Ender::FarBye, false},
        {"UPDATE, far end's BYE", "UPDATE", Ender::FarBye, false},
        {"re-INVITE, own hang-up answered", "INVITE", Ender::OwnHangUp, false},
        {"UPDATE on a placed call, own hang-up answered", "UPDATE", Ender::OwnHangUp, true},
    };
    for (const Case& c : cases) {
        ConfirmedCall f;
        if (c.placed) {
            f.outgoing("INVITE, ACK, BYE, UPDATE");
        } else {
            f.incoming();
        }
        // An offer with one more section goes to the application and waits there.
        const FarRequest offer = f.far_request(c.method, far_description(2, "m=video 40002 RTP/AVP 31\n"));
        f.far(offer);
        for (const auto& m : f.sent_messages()) {
            EXPECT_LT(ua_status(m), 200) << c.name;
        }
        ASSERT_EQ(of_kind<ev::Reoffer>(f.events()).size(), 1U) << c.name;
        ASSERT_TRUE(f.record().pending_remote_offer) << c.name;

        std::vector<RawMessage> out;
        if (c.ender == Ender::FarBye) {
            f.far(f.far_request("BYE"));
            out = f.sent_messages();
        } else {
            ASSERT_TRUE(call::hangup(f.agent, f.call, f.now())) << c.name;
            out = f.sent_messages();
            const auto byes = of_method(out, "BYE");
            ASSERT_EQ(byes.size(), 1U) << c.name;
            // The call ends when the BYE goes or when it is answered, as the dialog says.
            ASSERT_TRUE(f.datagram(FarParty::response_to(byes[0], 200))) << c.name;
            for (auto& m : f.sent_messages()) out.push_back(std::move(m));
        }
        const auto terminated = of_status(out, 487);
        ASSERT_EQ(terminated.size(), 1U) << c.name;
        EXPECT_EQ(ua_header(terminated[0], message::HeaderName::Tag::CSeq),
                  std::to_string(offer.cseq) + " " + c.method)
            << c.name;
        EXPECT_TRUE(terminated[0].body().empty()) << c.name;
        if (c.ender == Ender::FarBye) {
            EXPECT_EQ(of_status(out, 200).size(), 1U) << c.name;  // the BYE's
        }

        const auto ended = of_kind<ev::CallEnded>(f.events());
        ASSERT_EQ(ended.size(), 1U) << c.name;
        EXPECT_EQ(ended[0].reason, c.ender == Ender::FarBye ? CallEndCause::RemoteHangup : CallEndCause::LocalHangup)
            << c.name;
        EXPECT_EQ(call::find(f.agent, f.call), nullptr) << c.name;
        // Nothing more is reported for it later.
        f.advance_to(f.now_ms + 40000);
        EXPECT_TRUE(of_kind<ev::CallEnded>(f.events()).empty()) << c.name;
    }
}

}  // namespace
