/*
 * Covers the record layer from the inside out: sealing and opening one record, parsing its header,
 * the replay window and the alert tables, then whole datagrams fed to an endpoint. The last group
 * uses a client that has started its handshake and had its output drained, so whatever is queued
 * later is a reaction to the test's own input. Most tests sit on both sides of a limit, since an
 * error by one there would either drop valid traffic or admit too much.
 */
#include <gtest/gtest.h>

#include "dtls/handshake/endpoint.h"
#include "dtls/handshake/record.h"
#include "support.h"

namespace brenvo::dtls {
namespace {

using test::Bytes;

// Each call returns a cipher with the same key, IV bytes and last argument, so one can seal what
// another opens. That last 1 equals the epoch the tests seal under.
RecordCipher cipher() {
    const std::array<std::uint8_t, 16> key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    return RecordCipher(crypto::AesGcm::create(key).value(), {9, 9, 9, 9}, 1);
}

TEST(RecordProtection, SealOpenAndBounds) {
    RecordCipher w = cipher();
    RecordCipher r = cipher();
    Bytes wire;
    ASSERT_TRUE(seal_record(w, kApplicationData, {254, 253}, 1, 5, as_bytes("media keys"), wire));
    // Record header 13, explicit nonce 8, plaintext 10 and tag 16, giving 47 bytes. The nonce
    // repeats header bytes 3 to 10, which hold the epoch and sequence number.
    EXPECT_EQ(wire.size(), 13u + 8 + 10 + 16);
    EXPECT_TRUE(std::equal(wire.begin() + 3, wire.begin() + 11, wire.begin() + 13));  // explicit nonce
    auto record = read_record(wire).value();
    // The marker byte shows that open_record appends to its output rather than replacing it, so
    // callers who want just the plaintext must start with an empty buffer.
    Bytes plain = {0xEE};
    ASSERT_TRUE(open_record(r, record, plain));
    EXPECT_EQ(std::string(plain.begin() + 1, plain.end()), "media keys");

    Bytes forged = wire;
    // The last byte belongs to the tag, so the ciphertext is intact and authentication alone can
    // fail. No plaintext may reach the output then.
    forged.back() ^= 1;
    plain.clear();
    auto bad = open_record(r, read_record(forged).value(), plain);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), DtlsErrorCode::UnsupportedExtension);
    EXPECT_TRUE(plain.empty());

    // An empty application-data plaintext is a 24-byte fragment; 23 bytes are refused.
    Bytes empty;
    ASSERT_TRUE(seal_record(w, kApplicationData, {254, 253}, 1, 6, {}, empty));
    auto er = read_record(empty).value();
    EXPECT_EQ(er.fragment.size(), 24u);
    Bytes out;
    EXPECT_TRUE(open_record(r, er, out));
    EXPECT_TRUE(out.empty());
    er.fragment = er.fragment.first(23);
    EXPECT_FALSE(open_record(r, er, out));

    Bytes none;
    // Empty plaintext is refused for a handshake record, although application data just passed
    // with none. The two cases after it go one past the largest sequence number and one past 16384
    // plaintext bytes.
    EXPECT_EQ(seal_record(w, kHandshake, {254, 253}, 1, 7, {}, none).error(), DtlsErrorCode::NoCertificate);
    EXPECT_EQ(seal_record(w, kHandshake, {254, 253}, 1, kMaxSequence + 1, as_bytes("x"), none).error(),
              DtlsErrorCode::BadSignature);
    EXPECT_EQ(seal_record(w, kHandshake, {254, 253}, 1, 1, Bytes(16385), none).error(),
              DtlsErrorCode::NoCommonParameters);
    // Refused seals must not leave a partial header behind, since the output buffer may already
    // hold earlier records.
    EXPECT_TRUE(none.empty());
}

TEST(RecordProtection, ReadRecordLengthBound) {
    for (auto [length, parsed] : {std::pair{18432u, true}, std::pair{18433u, false}}) {
        Bytes d;
        ASSERT_TRUE(write_record_header(kHandshake, {254, 253}, 0, 0, static_cast<std::uint16_t>(length), d));
        // The full body is supplied, so the bound of 18432 (16384 + 2048) decides the result and
        // not a shortage of bytes.
        d.resize(d.size() + length);
        EXPECT_EQ(read_record(d).has_value(), parsed) << length;
    }
    Bytes short_tail = {22, 254, 253, 0, 0};
    EXPECT_FALSE(read_record(short_tail).has_value());
}

TEST(ReplayWindow, AcceptsUnseenWithin63) {
    std::optional<ReplayWindow> w;
    // Checking and recording are separate steps: replay_rejects leaves the window as it is, so a
    // number counts as seen after replay_update. An empty window rejects nothing.
    EXPECT_FALSE(replay_rejects(w, 100));
    replay_update(w, 100);
    EXPECT_TRUE(replay_rejects(w, 100));
    EXPECT_TRUE(replay_rejects(w, 36));   // 64 below
    EXPECT_FALSE(replay_rejects(w, 37));  // 63 below, unseen
    replay_update(w, 37);
    EXPECT_TRUE(replay_rejects(w, 37));
    replay_update(w, 300);  // a jump of 64 or more leaves only bit 0
    EXPECT_EQ(w->bitmap, 1u);
    EXPECT_FALSE(replay_rejects(w, 299));
    replay_update(w, 301);
    // Moving from 300 to 301 shifts the bitmap by one and sets bit 0 for the new highest number: 1
    // becomes 2, then 3.
    EXPECT_EQ(w->bitmap, 3u);
}

TEST(Alerts, FatalTable) {
    // Level 2 makes description 90 fatal, while at level 1 the description decides: 40 and 110 are
    // fatal, 90 and 0 are not. A level outside these two is not fatal even with 40.
    EXPECT_TRUE(alert_is_fatal(2, 90));
    EXPECT_TRUE(alert_is_fatal(1, 40));
    EXPECT_TRUE(alert_is_fatal(1, 110));
    EXPECT_FALSE(alert_is_fatal(1, 90));
    EXPECT_FALSE(alert_is_fatal(1, 0));
    EXPECT_FALSE(alert_is_fatal(3, 40));
    EXPECT_EQ(alert_for(DtlsErrorCode::BadFinished), 51);
    EXPECT_EQ(alert_for(DtlsErrorCode::UnsupportedExtension), 110);
    // Some errors have no alert to send, so callers must handle an empty result.
    EXPECT_FALSE(alert_for(DtlsErrorCode::PeerAlert).has_value());
    EXPECT_FALSE(alert_for(DtlsErrorCode::Timeout).has_value());
}

class RecordWalk : public ::testing::Test {
protected:
    test::Identity alice = test::make_identity("alice");
    test::Identity bob = test::make_identity("bob");

    DtlsEndpoint started_client() {
        DtlsEndpoint c = test::make_endpoint(0, alice, {bob.fingerprint}, "c");
        EXPECT_TRUE(connect(c, Instant{}).has_value());
        (void)test::drain(c);
        return c;
    }
    // Writes an unencrypted fragment whatever the epoch, always with sequence number 0. With epoch
    // 1 it merely looks protected, which suffices for tests that never open it.
    static Bytes plain_record(std::uint8_t type, Bytes fragment, std::uint16_t epoch = 0) {
        Bytes d;
        EXPECT_TRUE(write_record_header(type, {254, 253}, epoch, 0, static_cast<std::uint16_t>(fragment.size()), d));
        d.insert(d.end(), fragment.begin(), fragment.end());
        return d;
    }
};

TEST_F(RecordWalk, AlertsDuringTheHandshake) {
    struct Case {
        Bytes alert;
        DtlsState state;
        std::optional<DtlsEvent::Kind> event;
        std::size_t answers;
    };
    // Each row gives the alert body, the resulting state, the event if there is one, and the
    // number of datagrams sent back. Description 0 closes and gets one answer even at level 2,
    // while a fatal alert gets none. An unknown level and a three-byte body change nothing.
    const Case cases[] = {
        {{1, 40}, DtlsState::Failed, DtlsEvent::Kind::Failed, 0},
        {{2, 90}, DtlsState::Failed, DtlsEvent::Kind::Failed, 0},
        {{1, 90}, DtlsState::Handshaking, std::nullopt, 0},
        {{2, 0}, DtlsState::Closed, DtlsEvent::Kind::Closed, 1},
        {{3, 40}, DtlsState::Handshaking, std::nullopt, 0},
        {{2, 40, 0}, DtlsState::Handshaking, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        // A new endpoint for each row, because an alert that fails or closes one would spoil the
        // next.
        DtlsEndpoint ep = started_client();
        handle_datagram(ep, plain_record(kAlert, c.alert), Instant{});
        EXPECT_EQ(state(ep), c.state);
        auto ev = test::events(ep);
        // Stops the test on a wrong count, which also keeps ev[0] below from reading an empty
        // vector.
        ASSERT_EQ(ev.size(), c.event ? 1u : 0u);
        if (c.event) {
            EXPECT_EQ(ev[0].kind, *c.event);
        }
        EXPECT_EQ(test::drain(ep).size(), c.answers);
    }
}

TEST_F(RecordWalk, OversizedSecondRecordEndsTheWalk) {
    for (auto [length, closed] : {std::pair{18433u, false}, std::pair{18432u, true}}) {
        DtlsEndpoint ep = started_client();
        Bytes d = plain_record(kAlert, {1, 90});  // ignored warning
        Bytes second;
        ASSERT_TRUE(write_record_header(kAlert, {254, 253}, 0, 1, static_cast<std::uint16_t>(length), second));
        second.resize(second.size() + length);
        d.insert(d.end(), second.begin(), second.end());
        // This closing alert is the probe: the endpoint ends up Closed if the walk got past the
        // second record. At 18433 the walk stops there and the handshake state remains.
        Bytes third = plain_record(kAlert, {1, 0});
        d.insert(d.end(), third.begin(), third.end());
        handle_datagram(ep, d, Instant{});
        EXPECT_EQ(state(ep) == DtlsState::Closed, closed) << length;
    }
}

TEST_F(RecordWalk, HoldsAtMostEightEarlyProtectedRecords) {
    DtlsEndpoint ep = started_client();
    Bytes d;
    for (int i = 0; i < 9; ++i) {
        // Epoch 1 comes before the client has keys for it, so such records are kept for later.
        // Nine are sent in one datagram to go one beyond the limit.
        Bytes r = plain_record(kHandshake, Bytes(30, static_cast<std::uint8_t>(i)), 1);
        d.insert(d.end(), r.begin(), r.end());
    }
    handle_datagram(ep, d, Instant{});
    EXPECT_EQ(ep.held_records.size(), 8u);
    // A server still waiting for its first ClientHello holds nothing.
    DtlsEndpoint s = test::make_endpoint(1, bob, {alice.fingerprint}, "s");
    handle_datagram(s, d, Instant{});
    EXPECT_TRUE(s.held_records.empty());
}

TEST_F(RecordWalk, PackingRespectsTheMtu) {
    DtlsEndpoint ep = started_client();
    ep.mtu = 100;
    ASSERT_TRUE(send_record(ep, false, kHandshake, Bytes(30, 1)));
    ASSERT_TRUE(send_record(ep, false, kHandshake, Bytes(30, 2)));
    EXPECT_TRUE(ep.transmit_queue.empty());
    // Each record is 13 + 30 = 43 bytes, so two make 86. A third would make 129, above 100, so the
    // pair is queued and the third opens a new datagram.
    EXPECT_EQ(ep.current_datagram.size(), 86u);
    ASSERT_TRUE(send_record(ep, false, kHandshake, Bytes(30, 3)));
    EXPECT_EQ(ep.transmit_queue.size(), 1u);
    // A record longer than the MTU travels alone.
    ASSERT_TRUE(send_record(ep, false, kHandshake, Bytes(200, 4)));
    // The 213-byte record still sits in current_datagram; without the flush, drain would return
    // two datagrams instead of three.
    flush_datagram(ep);
    auto sent = test::drain(ep);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].size(), 86u);
    EXPECT_EQ(sent[1].size(), 43u);
    EXPECT_EQ(sent[2].size(), 213u);
    EXPECT_EQ(send_record(ep, true, kHandshake, Bytes(3)).error(), DtlsErrorCode::ProtocolVersion);
    EXPECT_EQ(send_record(ep, false, kHandshake, {}).error(), DtlsErrorCode::NoCertificate);
}

}  // namespace
}  // namespace brenvo::dtls
