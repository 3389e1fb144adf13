// Host names under .invalid for WebSocket clients.
#include "ua/websocket_host.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(InvalidHostName, DrawsFromTheSeedDigest) {
    // Digests of seed plus eight zero bytes taken with `openssl dgst -sha1`:
    // 0da15e93..., 2315d8de..., 05fe4057... (0x0d = 13 "n", 0x23 = 35 "9", 0x05 = 5 "f").
    EXPECT_EQ(brenvo::websocket::invalid_host_name("seed-1"), "nrwddblfetag.invalid");
    EXPECT_EQ(brenvo::websocket::invalid_host_name("0123456789abcdef0123456789abcdef"), "9vago4gtisev.invalid");
    EXPECT_EQ(brenvo::websocket::invalid_host_name(""), "fc2plwdsnrpv.invalid");
}

TEST(InvalidHostName, IsAlwaysTwentyLowerCaseBytes) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string seed = std::to_string(i);
        const std::string name = brenvo::websocket::invalid_host_name(seed);
        ASSERT_EQ(name.size(), 20u);
        EXPECT_EQ(name.substr(12), ".invalid");
        for (char c : name.substr(0, 12)) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << name;
        EXPECT_EQ(name, brenvo::websocket::invalid_host_name(seed));
        seen.insert(name);
    }
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
