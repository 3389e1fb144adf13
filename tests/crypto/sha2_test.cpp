/*
 * Checks SHA-384 and SHA-512 against the FIPS 180 examples, through the one-shot functions and
 * through hashers fed in pieces by chunked(). A second test makes sure that finish() leaves a
 * hasher ready for a new message and that a move carries pending input along.
 */
#include "crypto/sha2.h"

#include <gtest/gtest.h>

#include "vectors.h"

namespace brenvo::crypto {
namespace {

using test::Bytes;
using test::Vectors;

template <typename Hasher>
Bytes chunked(const Bytes& msg, std::size_t chunk) {
    Hasher h;
    // An empty message makes no update() call at all, so finish() runs on a fresh hasher.
    for (std::size_t i = 0; i < msg.size(); i += chunk) {
        h.update(ByteView(msg).subspan(i, std::min(chunk, msg.size() - i)));
    }
    return test::to_bytes(h.finish());
}

TEST(Sha2, Fips180Examples) {
    const Vectors v("fips180-sha2.txt");
    for (const std::string m : {"empty", "abc", "bits896"}) {
        SCOPED_TRACE(m);
        const Bytes& msg = v[m + "_msg"];
        EXPECT_EQ(test::to_bytes(sha384(msg)), v[m + "_sha384"]);
        EXPECT_EQ(test::to_bytes(sha512(msg)), v[m + "_sha512"]);
        // The 896-bit message is 112 bytes: chunks of 7 give 16 updates, while 127 and above pass
        // it whole.
        for (std::size_t chunk : {1u, 7u, 127u, 128u, 200u}) {
            EXPECT_EQ(chunked<Sha384>(msg, chunk), v[m + "_sha384"]) << chunk;
            EXPECT_EQ(chunked<Sha512>(msg, chunk), v[m + "_sha512"]) << chunk;
        }
    }
}

TEST(Sha2, HasherRestartsAfterFinish) {
    const Vectors v("fips180-sha2.txt");
    Sha512 h;
    h.update(v["bits896_msg"]);
    EXPECT_EQ(test::to_bytes(h.finish()), v["bits896_sha512"]);
    h.update(v["abc_msg"]);
    EXPECT_EQ(test::to_bytes(h.finish()), v["abc_sha512"]);
    // No update() since the last finish(), hence the digest of the empty message.
    EXPECT_EQ(test::to_bytes(h.finish()), v["empty_sha512"]);

    Sha384 moved_from;
    moved_from.update(v["abc_msg"]);
    Sha384 h384 = std::move(moved_from);
    EXPECT_EQ(test::to_bytes(h384.finish()), v["abc_sha384"]);
}

}  // namespace
}  // namespace brenvo::crypto
