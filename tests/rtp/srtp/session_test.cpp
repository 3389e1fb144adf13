#include "rtp/srtp/session.h"

#include <gtest/gtest.h>

#include <map>

#include "rtp/srtp/protect.h"
#include "srtp_fixture.h"

namespace brenvo::srtp::test {
namespace {

using Kind = SrtpError::Kind;
using Relation = IndexEstimate::Relation;
using Bytes = std::vector<std::uint8_t>;

TEST(SrtpIndexEstimate, Rfc3711Cases) {
    struct Case {
        std::optional<std::uint16_t> s_l;
        std::uint32_t roc;
        std::uint16_t seq;
        std::uint32_t v;
        Relation relation;
    };
    const Case cases[] = {
        {65530, 0, 3, 1, Relation::Next},
        {5, 7, 65530, 6, Relation::Previous},
        {5, 0, 65530, 0xFFFFFFFFu, Relation::Previous},
        {std::nullopt, 0, 40000, 0, Relation::Same},
        {40000, 2, 7232, 2, Relation::Same},
        {40000, 2, 7231, 3, Relation::Next},
    };
    for (const auto& c : cases) {
        SsrcReplayState st;
        st.s_l = c.s_l;
        st.roc = c.roc;
        const auto e = estimate_index(st, c.seq);
        EXPECT_EQ(e.v, c.v) << c.seq;
        EXPECT_EQ(e.relation, c.relation) << c.seq;
        EXPECT_EQ(e.index, (std::uint64_t{c.v} << 16) | c.seq);
    }
    SsrcReplayState st;
    st.s_l = 65530;
    accept_srtp(st, 3, estimate_index(st, 3));
    EXPECT_EQ(st.roc, 1u);
    EXPECT_EQ(st.s_l, std::optional<std::uint16_t>(3));
    SsrcReplayState back;
    back.s_l = 5;
    back.roc = 7;
    back.window.accept((7u << 16) | 5);
    accept_srtp(back, 65530, estimate_index(back, 65530));
    EXPECT_EQ(back.roc, 7u);
    EXPECT_EQ(back.s_l, std::optional<std::uint16_t>(5));
}

TEST(SrtpReplayWindow, EdgesOfTheWindow) {
    ReplayWindow w;
    EXPECT_TRUE(w.accepts(1000));
    w.accept(1000);
    EXPECT_FALSE(w.accepts(1000));           // duplicate
    EXPECT_FALSE(w.accepts(1000 - 128));     // too old
    EXPECT_TRUE(w.accepts(1000 - 127));      // oldest still in the window
    w.accept(1000 - 127);
    EXPECT_FALSE(w.accepts(1000 - 127));
    w.accept(1064);                          // moves by 64: the word boundary
    EXPECT_FALSE(w.accepts(1000));
    EXPECT_TRUE(w.accepts(999));
    w.accept(1064 + 200);                    // beyond the window: all forgotten
    EXPECT_FALSE(w.accepts(1064));
    EXPECT_TRUE(w.accepts(1264 - 1));
}

// The receiver of a session fed by one sending context per SSRC.
struct Receiver {
    SrtpSession session = loopback(params_for(SrtpSuite::AesCm80));
    std::map<std::uint32_t, SrtpContext> senders;

    Result<std::size_t, SrtpError> send(std::uint32_t ssrc, std::uint16_t seq, Packet* keep = nullptr) {
        auto [it, fresh] = senders.try_emplace(ssrc);
        if (fresh) it->second = new_context(params_for(SrtpSuite::AesCm80), master_for(SrtpSuite::AesCm80));
        Packet p = rtp_packet(seq, ssrc);
        auto n = protect_rtp(it->second, p.all(), p.length);
        if (!n) return n;
        p.length = *n;
        if (keep) *keep = p;
        return unprotect_rtp(session, p.used());
    }
};

TEST(SrtpReceiveState, EvictionRemembersTheHighestIndex) {
    Receiver rx;
    Packet old1;
    ASSERT_TRUE(rx.send(1, 100, &old1));
    ASSERT_TRUE(rx.send(1, 101));
    for (std::uint32_t ssrc = 2; ssrc <= 9; ++ssrc) ASSERT_TRUE(rx.send(ssrc, 1));  // the ninth evicts SSRC 1
    auto replay = unprotect_rtp(rx.session, old1.used());
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error().kind, Kind::Replayed);
    EXPECT_TRUE(rx.send(1, 102));
}

TEST(SrtpReceiveState, RememberedEntriesAreOverwrittenOldestFirst) {
    Receiver rx;
    Packet first;
    ASSERT_TRUE(rx.send(1000, 500, &first));
    // 8 slots hold the newest; 33 further evictions overwrite SSRC 1000's entry.
    for (std::uint32_t ssrc = 1; ssrc <= 8 + 33; ++ssrc) ASSERT_TRUE(rx.send(ssrc, 1));
    const auto st = lookup_srtp(rx.session.inbound.state, 1000);
    EXPECT_FALSE(st.window.initialised);
    EXPECT_EQ(st.roc, 0u);
    EXPECT_TRUE(unprotect_rtp(rx.session, first.used()));  // fresh again, so accepted
}

TEST(SrtpRekey, OutboundKeepsOrResetsSendingState) {
    auto session = loopback(params_for(SrtpSuite::AesCm80));
    for (std::uint16_t seq : {65535, 0}) {
        Packet p = rtp_packet(seq);
        ASSERT_TRUE(protect_rtp(session.outbound, p.all(), p.length));
    }
    Packet c = rtcp_packet();
    ASSERT_TRUE(protect_rtcp(session.outbound, c.all(), c.length));
    rekey_outbound(session, params_for(SrtpSuite::AesCm80), master_for(SrtpSuite::AesCm80), false);
    EXPECT_EQ(session.outbound.send.roc, 1u);
    EXPECT_EQ(session.outbound.send.srtcp_index, 1u);
    rekey_outbound(session, params_for(SrtpSuite::AesCm80), master_for(SrtpSuite::AesCm80, 2), false);
    EXPECT_EQ(session.outbound.send.roc, 0u);
    EXPECT_EQ(session.outbound.send.srtcp_index, 0u);
    EXPECT_FALSE(session.outbound.send.started);
}

// For a MAC suite and both AEAD ones, whose keyed cipher contexts live across packets.
TEST(SrtpRekey, InboundKeepsThePreviousContextForAWhile) {
    for (const auto suite : {SrtpSuite::AesCm80, SrtpSuite::AeadAes128Gcm, SrtpSuite::AeadAes256Gcm}) {
        SCOPED_TRACE(suite_info(suite).sdp_name);
        const auto params = params_for(suite);
        auto rx = new_session(params, master_for(suite), params, master_for(suite, 1));
        SrtpContext old_tx = new_context(params, master_for(suite, 1));
        SrtpContext new_tx = new_context(params, master_for(suite, 2));
        auto send = [&](SrtpContext& tx, std::uint16_t seq) {
            Packet p = rtp_packet(seq);
            auto n = protect_rtp(tx, p.all(), p.length);
            EXPECT_TRUE(n);
            return unprotect_rtp(rx, MutableByteView(p.buffer.data(), *n));
        };
        ASSERT_TRUE(send(old_tx, 1));
        rekey_inbound(rx, params, master_for(suite, 2), false);
        ASSERT_TRUE(rx.previous);
        EXPECT_EQ(rx.previous_budget, kPreviousBudget);
        EXPECT_TRUE(send(old_tx, 2));
        EXPECT_TRUE(send(old_tx, 3));
        EXPECT_TRUE(send(new_tx, 1));  // the first packet under the new key ends the old one
        EXPECT_FALSE(rx.previous);
        auto late = send(old_tx, 4);
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().kind, Kind::AuthenticationFailed);

        // Without a packet under the new key, 250 failed tries use the budget up.
        auto rx2 = new_session(params, master_for(suite), params, master_for(suite, 1));
        rekey_inbound(rx2, params, master_for(suite, 2), false);
        SrtpContext tx2 = new_context(params, master_for(suite, 1));
        for (std::uint16_t seq = 1; seq <= kPreviousBudget; ++seq) {
            ASSERT_TRUE(rx2.previous) << seq;
            Packet p = rtp_packet(seq);
            auto n = protect_rtp(tx2, p.all(), p.length);
            ASSERT_TRUE(n);
            EXPECT_TRUE(unprotect_rtp(rx2, MutableByteView(p.buffer.data(), *n))) << seq;
        }
        EXPECT_FALSE(rx2.previous);
    }
}

// Rekeying with the state kept (the same SSRC going on under a new master key): the
// rollover counter and replay window carry over, the new keys take over in both
// directions at once, and for the AEAD suites the cipher contexts keyed once are
// replaced rather than left on the old key.
TEST(SrtpRekey, KeptStateGoesOnUnderTheNewKeys) {
    for (const auto suite : kAllSuites) {
        SCOPED_TRACE(suite_info(suite).sdp_name);
        const auto params = params_for(suite);
        auto session = loopback(params);
        SrtpContext old_tx = new_context(params, master_for(suite));
        Bytes wire_at_wrap;
        for (std::uint16_t seq : {65534, 65535, 0}) {
            Packet p = rtp_packet(seq);
            auto n = protect_rtp(session.outbound, p.all(), p.length);
            ASSERT_TRUE(n);
            ASSERT_TRUE(protect_rtp(old_tx, rtp_packet(seq).all(), p.length));
            wire_at_wrap.assign(p.buffer.begin(), p.buffer.begin() + static_cast<std::ptrdiff_t>(*n));
            Bytes in = wire_at_wrap;
            ASSERT_TRUE(unprotect_rtp(session, in)) << seq;
        }
        rekey_outbound(session, params, master_for(suite, 2), true);
        rekey_inbound(session, params, master_for(suite, 2), true);
        EXPECT_FALSE(session.previous);
        for (std::uint16_t seq : {1, 2, 3}) {
            Packet p = rtp_packet(seq);
            const Bytes plain = p.bytes();
            auto n = protect_rtp(session.outbound, p.all(), p.length);
            ASSERT_TRUE(n);
            // The same packet under the old key is refused: the new key is in force.
            Packet old = rtp_packet(seq);
            auto old_n = protect_rtp(old_tx, old.all(), old.length);
            ASSERT_TRUE(old_n);
            auto refused = unprotect_rtp(session, MutableByteView(old.buffer.data(), *old_n));
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().kind, Kind::AuthenticationFailed) << seq;
            auto back = unprotect_rtp(session, MutableByteView(p.buffer.data(), *n));
            ASSERT_TRUE(back) << seq << ": " << back.error().debug();
            EXPECT_EQ(Bytes(p.buffer.begin(), p.buffer.begin() + static_cast<std::ptrdiff_t>(*back)), plain);
        }
        EXPECT_EQ(session.outbound.send.roc, 1u);
        EXPECT_EQ(lookup_srtp(session.inbound.state, 0x11223344).roc, 1u);
        // The window came along: the last packet before the rekey is still a replay.
        auto replay = unprotect_rtp(session, wire_at_wrap);
        ASSERT_FALSE(replay);
        EXPECT_EQ(replay.error().kind, Kind::Replayed);
    }
}

}  // namespace
}  // namespace brenvo::srtp::test
