// Connectivity checks that reach a call's media socket before its media
// exists: kept for the ICE state the media will have, retransmissions
// replacing their earlier copies, at most 16 a socket, and only checks made
// with the call's own credentials.

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/stack/stun_routing.h"
#include "engine/engine_test_support.h"
#include "nat/stun/integrity.h"
#include "nat/stun/message.h"

namespace brenvo::engine {
namespace {

const SocketAddress kLocal = *SocketAddress::parse("10.0.0.5:10000");
const SocketAddress kPeer = *SocketAddress::parse("198.51.100.3:5000");
const std::string kUfrag = "loca";
const std::string kPassword = "localpasswordof22chars";

std::vector<std::uint8_t> check(std::uint8_t id, const std::string& password, const std::string& user = kUfrag + ":far1") {
    stun::TransactionId tid{};
    tid.fill(id);
    stun::StunMessage m = stun::new_message(stun::StunClass::Request, stun::kBindingMethod, tid);
    EXPECT_TRUE(stun::add_attribute(m, stun::StunAttributeType::Username, as_bytes(user)));
    EXPECT_TRUE(stun::add_integrity_sha1(m, as_bytes(password)));
    EXPECT_TRUE(stun::add_fingerprint(m));
    return m.bytes();
}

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
    for (std::uint8_t id = 2; id <= 20; ++id) EXPECT_TRUE(receive_stun(engine, kLocal, kPeer, check(id, kPassword), now));
    const auto& saved = engine.early_checks[kLocal];
    ASSERT_EQ(saved.size(), kEarlyChecksPerSocket);
    EXPECT_EQ(saved.front()[8], 5);  // ids 1 to 4 went first
    EXPECT_EQ(saved.back()[8], 20);
}

TEST_F(EarlyChecks, OnlyChecksWithTheCallsCredentialsAreKept) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        SocketAddress local;
    };
    const Case cases[] = {
        {"a wrong password", check(1, "anotherpasswordof22chr"), kLocal},
        {"another ufrag", check(2, kPassword, "othr:far1"), kLocal},
        {"another socket", check(3, kPassword), *SocketAddress::parse("10.0.0.5:10002")},
    };
    for (const auto& c : cases) EXPECT_FALSE(receive_stun(engine, c.local, kPeer, c.bytes, now)) << c.what;
    EXPECT_TRUE(engine.early_checks.empty() || engine.early_checks[kLocal].empty());
    // Once the call's media exists the check is no longer an early one.
    testing::add_test_media(engine, 3);
    EXPECT_TRUE(engine.early_checks[kLocal].empty());
    (void)receive_stun(engine, kLocal, kPeer, check(4, kPassword), now);
    EXPECT_TRUE(engine.early_checks[kLocal].empty());
}

}  // namespace
}  // namespace brenvo::engine
