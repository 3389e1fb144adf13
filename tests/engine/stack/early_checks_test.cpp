// Connectivity checks that reach a call's media socket before its media
// exists: kept for the ICE state the media will have, retransmissions
// replacing their earlier copies, at most 16 a socket, and only checks made
// with the call's own credentials; taken once, without those a STUN
// transaction would have given up on.

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/stack/stun_routing.h"
#include "engine/engine_test_support.h"
#include "nat/ice/agent.h"
#include "nat/stun/integrity.h"
#include "nat/stun/message.h"

namespace brenvo::engine {
namespace {

const SocketAddress kLocal = *SocketAddress::parse("10.0.0.5:10000");
const SocketAddress kPeer = *SocketAddress::parse("198.51.100.3:5000");
const std::string kUfrag = "loca";
const std::string kPassword = "localpasswordof22chars";

// Builds a signed Binding request. The order matters: the integrity value covers the attributes
// before it, and the fingerprint has to come last. The id fills the transaction id, which starts
// at byte 8 of the header, so tests can tell a saved check by bytes[8]. Equal arguments give equal
// bytes, as in a retransmission.
std::vector<std::uint8_t> check(std::uint8_t id, const std::string& password, const std::string& user = kUfrag + ":far1") {
    stun::TransactionId tid{};
    tid.fill(id);
    stun::StunMessage m = stun::new_message(stun::StunClass::Request, stun::kBindingMethod, tid);
    EXPECT_TRUE(stun::add_attribute(m, stun::StunAttributeType::Username, as_bytes(user)));
    EXPECT_TRUE(stun::add_integrity_sha1(m, as_bytes(password)));
    EXPECT_TRUE(stun::add_fingerprint(m));
    return m.bytes();
}

// Call 3 has a setup record with its socket and ICE credentials but no media yet, which is the
// state in which checks are saved for later. The record is what an arriving check is compared
// with.
class EarlyChecks : public ::testing::Test {
protected:
    EarlyChecks() : engine(testing::make_test_engine()) {
        MediaSetupRecord record;
        record.call_id = 3;
        record.local_media = kLocal;
        record.ice_ufrag = kUfrag;
        record.ice_password = SecretBytes(as_bytes(kPassword));
        engine.setup_records.emplace(3, std::move(record));
    }
    Engine engine;
    Instant now = Instant::from_millis(1000);
};

TEST_F(EarlyChecks, RetransmissionReplacesItsCopyAndTheNewest16Stay) {
    EXPECT_TRUE(receive_stun(engine, kLocal, kPeer, check(1, kPassword), now));
    EXPECT_TRUE(receive_stun(engine, kLocal, kPeer, check(1, kPassword), now));
    ASSERT_EQ(engine.early_checks[kLocal].size(), 1u);
    // These 19 checks and the one already saved make 20. With room for 16, the four oldest are
    // pushed out, leaving ids 5 to 20 in order of arrival.
    for (std::uint8_t id = 2; id <= 20; ++id) EXPECT_TRUE(receive_stun(engine, kLocal, kPeer, check(id, kPassword), now));
    const auto& saved = engine.early_checks[kLocal];
    ASSERT_EQ(saved.size(), kEarlyChecksPerSocket);
    EXPECT_EQ(saved.front().bytes[8], 5);  // ids 1 to 4 went first
    EXPECT_EQ(saved.back().bytes[8], 20);
}

TEST_F(EarlyChecks, EachCheckKeepsItsSourceAndTheLatestRetransmissionsSource) {
    const SocketAddress moved = *SocketAddress::parse("198.51.100.3:5002");
    ASSERT_TRUE(receive_stun(engine, kLocal, kPeer, check(1, kPassword), now));
    ASSERT_TRUE(receive_stun(engine, kLocal, kPeer, check(2, kPassword), now));
    // The half second lets the arrival time show which of the two copies was kept.
    const Instant later = now.saturating_add(Duration::from_millis(500));
    // The far end's NAT gave the retransmission another port.
    ASSERT_TRUE(receive_stun(engine, kLocal, moved, check(1, kPassword), later));
    const auto& saved = engine.early_checks[kLocal];
    ASSERT_EQ(saved.size(), 2u);
    // The retransmission takes its old copy out and goes to the end, so check 2 is now first.
    // Source and time are replaced along with the bytes, and an answer can go to the port now in
    // use.
    EXPECT_EQ(saved[0].bytes[8], 2);
    EXPECT_EQ(saved[0].source, kPeer);
    EXPECT_EQ(saved[0].arrived, now);
    EXPECT_EQ(saved[1].bytes, check(1, kPassword));
    EXPECT_EQ(saved[1].source, moved);
    EXPECT_EQ(saved[1].arrived, later);
}

TEST_F(EarlyChecks, TakenOnceAndNoneOlderThanAStunTransaction) {
    struct Case {
        const char* what;
        Duration age;
        bool kept;
    };
    const Duration life = ice::kHeldLifetime;
    // The age must be strictly below the lifetime: a check exactly that old is already dropped.
    const Case cases[] = {
        {"just arrived", Duration::zero(), true},
        {"a millisecond short of the time-out", life.saturating_sub(Duration::from_millis(1)), true},
        {"at the time-out", life, false},
        {"long past it", life.saturating_add(Duration::from_secs(60)), false},
    };
    std::uint8_t id = 1;
    for (const Case& c : cases) {
        const Instant arrived = now;
        ASSERT_TRUE(receive_stun(engine, kLocal, kPeer, check(id, kPassword), arrived)) << c.what;
        const Instant built = arrived.saturating_add(c.age);
        // Taking removes the socket's whole entry, including checks too old to be returned, so the
        // stale cases leave nothing behind either.
        const auto taken = take_early_checks(engine, kLocal, built);
        EXPECT_FALSE(engine.early_checks.contains(kLocal)) << c.what << ": the socket still holds checks";
        ASSERT_EQ(taken.size(), c.kept ? 1u : 0u) << c.what;
        if (c.kept) {
            EXPECT_EQ(taken[0].bytes, check(id, kPassword)) << c.what;
            EXPECT_EQ(taken[0].source, kPeer) << c.what;
        }
        EXPECT_TRUE(take_early_checks(engine, kLocal, built).empty()) << c.what << ": taken twice";
        ++id;
    }
    // A stale check makes room when a new one arrives, so it never outlives its use.
    ASSERT_TRUE(receive_stun(engine, kLocal, kPeer, check(40, kPassword), now));
    // Check 40 is exactly one lifetime old when 41 arrives, which already counts as expired, so a
    // single check remains.
    const Instant much_later = now.saturating_add(life);
    ASSERT_TRUE(receive_stun(engine, kLocal, kPeer, check(41, kPassword), much_later));
    ASSERT_EQ(engine.early_checks[kLocal].size(), 1u);
    EXPECT_EQ(engine.early_checks[kLocal][0].bytes[8], 41);
}

TEST_F(EarlyChecks, OnlyChecksWithTheCallsCredentialsAreKept) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        SocketAddress local;
    };
    // Each case has one thing wrong. The first fails its integrity check, the second is signed
    // correctly but names another user, and the third reaches a socket that no setup record has.
    const Case cases[] = {
        {"a wrong password", check(1, "anotherpasswordof22chr"), kLocal},
        {"another ufrag", check(2, kPassword, "othr:far1"), kLocal},
        {"another socket", check(3, kPassword), *SocketAddress::parse("10.0.0.5:10002")},
    };
    for (const auto& c : cases) EXPECT_FALSE(receive_stun(engine, c.local, kPeer, c.bytes, now)) << c.what;
    // Indexing the map creates an empty list for a missing socket, so both forms mean that nothing
    // was saved.
    EXPECT_TRUE(engine.early_checks.empty() || engine.early_checks[kLocal].empty());
    // Once the call's media exists the check is no longer an early one.
    testing::add_test_media(engine, 3);
    EXPECT_TRUE(engine.early_checks[kLocal].empty());
    (void)receive_stun(engine, kLocal, kPeer, check(4, kPassword), now);
    // The check is correctly signed, so the call's existing media is what keeps it from being
    // saved. The return value is left out because the test is about the saved list.
    EXPECT_TRUE(engine.early_checks[kLocal].empty());
}

}  // namespace
}  // namespace brenvo::engine
