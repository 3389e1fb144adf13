// The far end's connectivity checks that reach a placed ICE call's media socket
// before the answer: kept by the stack's STUN routing, then answered by the ICE
// agent the media build makes, their sources learned and their triggered checks
// sent, so the path is chosen without waiting for the far end to retransmit.
#include <gtest/gtest.h>

#include <string>

#include "core/sdp/parse.h"
#include "engine/engine.h"
#include "engine/session/create.h"
#include "engine/session/events.h"
#include "engine/session/queues.h"
#include "engine/stack/stun_routing.h"
#include "fake_calls.h"
#include "nat/ice/agent.h"
#include "nat/stun/integrity.h"
#include "nat/stun/message.h"

namespace brenvo::engine::session {
namespace {

using testing::FakeCalls;
using testing::make_session_engine;
namespace ev = call_events;

const SocketAddress kMedia = *SocketAddress::parse("192.0.2.1:40000");
// The far end's host candidate in its answer, which never answers here, and the
// address its checks really come from (behind a NAT): only an early check tells it.
const SocketAddress kFarHost = *SocketAddress::parse("198.51.100.5:6000");
const SocketAddress kFarMapped = *SocketAddress::parse("203.0.113.9:31000");
const std::string kFarUfrag = "farU";
const std::string kFarPassword = "farpasswordfarpassword12";
const std::string kAnswer =
    "v=0\r\no=- 9 1 IN IP4 198.51.100.5\r\ns=-\r\nc=IN IP4 198.51.100.5\r\nt=0 0\r\n"
    "m=audio 6000 RTP/AVP 0\r\na=rtcp-mux\r\na=ice-ufrag:" + kFarUfrag + "\r\na=ice-pwd:" + kFarPassword + "\r\n"
    "a=candidate:1 1 UDP 2130706431 198.51.100.5 6000 typ host\r\n";

SipBody sdp_body(const std::string& text) { return SipBody{"application/sdp", {text.begin(), text.end()}}; }

std::vector<std::uint8_t> u32_bytes(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}
std::vector<std::uint8_t> u64_bytes(std::uint64_t v) {
    std::vector<std::uint8_t> out;
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
    return out;
}

struct FarCheck {
    bool controlling = false;
    bool nominate = false;
};

// The far end's check to this end, signed with this end's password.
std::vector<std::uint8_t> far_check(const stun::TransactionId& id, const CallSession& s, const FarCheck& how) {
    const auto& credentials = s.local_ice->credentials;
    const std::string user = std::string(credentials.ufrag.begin(), credentials.ufrag.end()) + ":" + kFarUfrag;
    stun::StunMessage m = stun::new_message(stun::StunClass::Request, stun::kBindingMethod, id);
    EXPECT_TRUE(stun::add_attribute(m, stun::StunAttributeType::Username, as_bytes(user)));
    EXPECT_TRUE(stun::add_attribute(m, stun::StunAttributeType::Priority, u32_bytes(1853824767)));
    // The far end wins any role conflict: its tie-breaker is the largest there is.
    const auto role = how.controlling ? stun::StunAttributeType::IceControlling : stun::StunAttributeType::IceControlled;
    EXPECT_TRUE(stun::add_attribute(m, role, u64_bytes(~std::uint64_t{0})));
    if (how.nominate) {
        EXPECT_TRUE(stun::add_attribute(m, stun::StunAttributeType::UseCandidate, ByteView{}));
    }
    EXPECT_TRUE(stun::add_integrity_sha1(m, credentials.password));
    EXPECT_TRUE(stun::add_fingerprint(m));
    return m.bytes();
}

// The far end's success answer to one of this end's checks.
std::vector<std::uint8_t> far_success(const stun::StunView& request, const SocketAddress& mapped) {
    stun::StunMessage m = stun::new_message(stun::StunClass::Success, stun::kBindingMethod, request.transaction_id);
    EXPECT_TRUE(stun::add_xor_address(m, stun::to_u16(stun::StunAttributeType::XorMappedAddress), mapped));
    EXPECT_TRUE(stun::add_integrity_sha1(m, as_bytes(kFarPassword)));
    EXPECT_TRUE(stun::add_fingerprint(m));
    return m.bytes();
}

struct EarlyIce : ::testing::Test {
    Engine engine = make_session_engine();
    FakeCalls calls;
    Instant now = Instant::from_millis(9000);

    std::uint32_t place() {
        MediaPolicy p;
        p.config = default_codec_config();
        p.config.srtp = SrtpMode::NotOffered;
        p.config.ice = IceMode::Offered;
        auto placed = create_outgoing(engine, calls, 1, CallOptions{}, kMedia, std::move(p), now);
        EXPECT_TRUE(placed);
        return placed ? *placed : 0;
    }
    void handle(CallEvent e) { handle_agent_event(engine, e, calls, now); }
    CallSession& session(std::uint32_t id) { return engine.media_sessions.calls.at(id); }
    // What the media session sent outside the call's media since the last look.
    std::vector<session::OutgoingDatagram> sent() {
        std::vector<session::OutgoingDatagram> out;
        while (auto d = pop_outgoing_datagram(engine)) out.push_back(std::move(*d));
        return out;
    }
};

TEST_F(EarlyIce, ACheckBeforeTheAnswerIsAnsweredAtBuildAndItsPathChosenWithoutARetransmission) {
    struct Case {
        const char* what;
        FarCheck how;
        bool controlled;  // this end ends up controlled
    };
    const Case cases[] = {
        {"the far end controlled, this end nominates", {false, false}, false},
        {"the far end controlling and nominating in its first check", {true, true}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint32_t id = place();
        ASSERT_NE(id, 0U);
        ASSERT_TRUE(session(id).local_ice);
        ASSERT_TRUE(session(id).local_ice->controlling) << "the offerer starts controlling";
        stun::TransactionId tid{};
        tid.fill(static_cast<std::uint8_t>(0x40 + id));
        ASSERT_TRUE(receive_stun(engine, kMedia, kFarMapped, far_check(tid, session(id), c.how), now));
        EXPECT_TRUE(sent().empty()) << "nothing answers before the media exists";

        now = now.saturating_add(Duration::from_millis(120));
        handle(ev::CallConfirmed{id, true, sdp_body(kAnswer)});
        ASSERT_TRUE(engine.calls.contains(id));
        EXPECT_FALSE(engine.early_checks.contains(kMedia)) << "the build took the saved checks";

        // The answer to the early check leaves with the build.
        bool answered = false;
        for (const auto& d : sent()) {
            const auto view = stun::parse(d.payload);
            if (!view || view->stun_class != stun::StunClass::Success || view->transaction_id != tid) continue;
            answered = true;
            EXPECT_EQ(d.destination, kFarMapped);
            EXPECT_EQ(stun::xor_mapped_address(*view), kFarMapped);
            EXPECT_EQ(stun::verify_integrity_sha1(*view, session(id).local_ice->credentials.password),
                      stun::IntegrityCheck::Valid);
        }
        EXPECT_TRUE(answered) << "no answer to the early check";

        // The triggered check to the learned address succeeds; the far end sends nothing more.
        call_media::CallMedia& m = *engine.calls.at(id);
        std::optional<ice::SelectedPairInfo> selected;
        std::size_t checks_to_mapped = 0;
        bool controlled = false;
        for (int step = 0; step < 500 && !selected; ++step) {
            std::lock_guard<std::mutex> guard(m.mutex);
            call_media::poll_timers(m, now);
            std::vector<std::vector<std::uint8_t>> replies;
            while (auto d = call_media::poll_transmit(m, now)) {
                const auto view = stun::parse(d->payload);
                if (!view || view->stun_class != stun::StunClass::Request || d->destination != kFarMapped) continue;
                ++checks_to_mapped;
                replies.push_back(far_success(*view, kMedia));
            }
            for (auto& r : replies) (void)call_media::receive(m, MutableByteView(r.data(), r.size()), kFarMapped, now);
            auto& full = std::get<std::unique_ptr<call_media::FullIce>>(m.ice);
            selected = ice::selected_pair(full->agent, full->stream, 1);
            controlled = full->agent.role == ice::IceRole::Controlled;
            now = now.saturating_add(Duration::from_millis(10));
        }
        ASSERT_TRUE(selected) << "no pair chosen after " << checks_to_mapped << " checks to the learned address";
        EXPECT_EQ(selected->remote, kFarMapped);
        EXPECT_EQ(selected->remote_kind, ice::CandidateKind::Prflx);
        EXPECT_GE(checks_to_mapped, 1U);
        EXPECT_EQ(controlled, c.controlled);
    }
}

TEST_F(EarlyIce, ChecksPastTheTransactionTimeOutAndChecksOfEndedCallsGo) {
    // A check older than a STUN transaction's life is not answered at build.
    const std::uint32_t late = place();
    stun::TransactionId old_id{};
    old_id.fill(0x11);
    ASSERT_TRUE(receive_stun(engine, kMedia, kFarMapped, far_check(old_id, session(late), {}), now));
    now = now.saturating_add(ice::kHeldLifetime);
    handle(ev::CallConfirmed{late, true, sdp_body(kAnswer)});
    ASSERT_TRUE(engine.calls.contains(late));
    for (const auto& d : sent()) {
        const auto view = stun::parse(d.payload);
        EXPECT_FALSE(view && view->transaction_id == old_id && view->stun_class == stun::StunClass::Success)
            << "a stale check was answered";
    }
    EXPECT_FALSE(engine.early_checks.contains(kMedia));
    handle(ev::CallEnded{late});

    // A call that ends before its media is built leaves nothing behind.
    const std::uint32_t ended = place();
    stun::TransactionId id{};
    id.fill(0x22);
    ASSERT_TRUE(receive_stun(engine, kMedia, kFarMapped, far_check(id, session(ended), {}), now));
    ASSERT_TRUE(engine.early_checks.contains(kMedia));
    handle(ev::CallEnded{ended});
    EXPECT_FALSE(engine.early_checks.contains(kMedia));
}

}  // namespace
}  // namespace brenvo::engine::session
