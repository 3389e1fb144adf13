// SHA-512/256: the FIPS 180-4 examples, every padding edge of the 128-byte
// block, and random inputs against the openssl command.
#include "crypto/sha512.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include <unistd.h>

#include "base/hex.h"

namespace brenvo {
namespace {

TEST(Sha512_256, PublishedAndPaddingEdges) {
    struct Case {
        std::size_t length;  // of 'a's; 3 means "abc"
        const char* digest;  // python3 hashlib / FIPS 180-4 examples
    };
    // Padding adds one 0x80 byte and a 16-byte length. 111 + 1 + 16 = 128 just fills a block, so
    // 112 needs a second one; likewise 239 fills two blocks and 240 needs a third.
    const Case cases[] = {
        {0, "c672b8d1ef56ed28ab87c3622c5114069bdd3ad7b8f9737498d0c01ecef0967a"},
        {3, "53048e2681941ef99b2e29b76b4c7dabe4c2d0c634fc6d46e0e2f13107e7af23"},
        {111, "0239e429f98d0ed61ee8e2a7c30afe98c1c3a80ce5dff62a107e9c538f7632ce"},
        {112, "9216b5303edb66504570bee90e48ea5beaa5e9fe9f760bbd3e0460559fc005f6"},
        {119, "6cb452f832033489de69b49d6a8e8a1e0018092f1986c132287f4ca4ab3ee545"},
        {120, "2e6ca4d879d367d7708701ed2e448540d04a6b8fcd2b0806278cf36090b9ba2b"},
        {127, "2fe3b2a6ee7e12f6fe4ba82166541ad9b4ed882c493581cbe300d68f3757b778"},
        {128, "b88f97e274f9c1d49f181c8cbd01a9c74930ad055a46ac4499a1d601f1c80bf2"},
        {239, "78d0a1b37aaad84c89fff13cbe3cd3d1025bcdb648268f9102b7e7032bea7d2a"},
        {240, "d48a4d53397b38ab4e771d781c98ac6b86712dff2a664cfd1f27c7ca40f8ce37"},
        {1000, "40eb4a70d4d69815407a9e272f0101cd67e3d11262a4a0bfc087712749c7fb53"},
    };
    for (const Case& c : cases) {
        // Length 3 is taken as the marker for "abc", so three 'a's cannot be listed as a case.
        const std::string input = c.length == 3 ? "abc" : std::string(c.length, 'a');
        const auto d = digest::sha512_256(as_bytes(input));
        EXPECT_EQ(hex_lower(ByteView(d.data(), d.size())), c.digest) << c.length;
    }
}

TEST(Sha512_256, RandomInputsAgainstOpenssl) {
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl missing";
    // The fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937 rng(20261215);
    // The process id keeps test processes running at the same time from overwriting each other's
    // input file.
    const std::string path = "/tmp/brenvo-sha512-256-" + std::to_string(getpid());
    for (int round = 0; round < 12; ++round) {
        // Lengths run from 0 to 699, which is up to five full blocks plus a partial one.
        std::string input(rng() % 700, '\0');
        for (char& ch : input) ch = static_cast<char>(rng());
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before openssl reads it.
        std::ofstream(path, std::ios::binary) << input;
        std::string out;
        // With -r the digest comes first on the line, so the first 64 characters are the 32 bytes
        // in hex. If popen() fails, out stays empty and the comparison below fails.
        if (FILE* p = popen(("openssl dgst -sha512-256 -r " + path).c_str(), "r")) {
            char buf[256];
            while (std::fgets(buf, sizeof buf, p)) out += buf;
            pclose(p);
        }
        const auto d = digest::sha512_256(as_bytes(input));
        EXPECT_EQ(out.substr(0, 64), hex_lower(ByteView(d.data(), d.size()))) << input.size();
    }
    // Reached after a mismatch too, because EXPECT_EQ does not leave the test.
    std::remove(path.c_str());
}

}  // namespace
}  // namespace brenvo
