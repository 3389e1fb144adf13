#include "crypto/md5.h"

#include <gtest/gtest.h>

#include "vectors.h"

namespace brenvo {
namespace {

using test::Bytes;
using test::Vectors;

TEST(Md5, Rfc1321TestSuite) {
    const Vectors v("rfc1321-md5-test-suite.txt");
    for (int i = 1; i <= 7; ++i) {
        const std::string m = "m" + std::to_string(i);
        EXPECT_EQ(test::to_bytes(digest::md5(v[m + "_input"])), v[m + "_md5"]) << m;
    }
}

// Every split of the 80-byte input (crosses one block edge), and finish() restarting
// the hasher for the next message.
TEST(Md5, IncrementalAtEverySplit) {
    const Vectors v("rfc1321-md5-test-suite.txt");
    const Bytes& msg = v["m7_input"];
    digest::Md5 h;
    for (std::size_t a = 0; a <= msg.size(); ++a) {
        for (std::size_t b = a; b <= msg.size(); b += 7) {
            h.update(ByteView(msg).first(a));
            h.update(ByteView(msg).subspan(a, b - a));
            h.update(ByteView(msg).subspan(b));
            ASSERT_EQ(test::to_bytes(h.finish()), v["m7_md5"]) << a << "," << b;
        }
    }
}

// Lengths around the padding edge (55 fits the length, 56 needs a second block);
// values from python3 hashlib.md5.
TEST(Md5, PaddingBoundaries) {
    struct Case {
        std::size_t length;
        const char* md5;
    };
    const Case cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},
        {56, "3b0c8ac703f828b04c6c197006d17218"},
        {63, "b06521f39153d618550606be297466d5"},
        {64, "014842d480b571495a4a0363793f7367"},
        {65, "c743a45e0d2e6a95cb859adae0248435"},
    };
    for (const auto& c : cases) {
        const Bytes input(c.length, 'a');
        EXPECT_EQ(test::to_bytes(digest::md5(input)), test::hex(c.md5)) << c.length;
    }
}

}  // namespace
}  // namespace brenvo
