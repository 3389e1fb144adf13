/*
 * Checks that as_bytes and as_text are mere views of the same memory, and that SharedBytes copies
 * its input, shares on copy and takes over a vector when adopting.
 */
#include "base/bytes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brenvo {
namespace {

TEST(Bytes, TextAndBytesViewTheSameMemory) {
    // The explicit length keeps the embedded NUL and the byte after it.
    const std::string text("a\0\xff", 3);
    const ByteView b = as_bytes(text);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[0], 'a');
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[2], 0xff);
    EXPECT_EQ(static_cast<const void*>(b.data()), static_cast<const void*>(text.data()));
    EXPECT_EQ(as_text(b), text);
    EXPECT_TRUE(as_bytes(std::string_view()).empty());
}

TEST(SharedBytes, CopiesInputAndSharesOnCopy) {
    std::vector<std::uint8_t> source{1, 2, 3};
    const SharedBytes a(source);
    source[0] = 99;  // the SharedBytes owns its own copy
    EXPECT_EQ(a.view()[0], 1);
    EXPECT_NE(a.data(), source.data());

    const SharedBytes b = a;
    EXPECT_TRUE(b.shares_with(a));
    EXPECT_EQ(b.data(), a.data());
    EXPECT_EQ(b, a);

    // Building from a view copies again, so equality has to compare contents and not pointers.
    const SharedBytes c(a.view());
    EXPECT_FALSE(c.shares_with(a));
    EXPECT_EQ(c, a);  // equal contents
}

TEST(SharedBytes, AdoptTakesTheVectorBuffer) {
    std::vector<std::uint8_t> v{'s', 'i', 'p'};
    // Taken before the move, since v gives up its buffer to s.
    const std::uint8_t* original = v.data();
    const SharedBytes s = SharedBytes::adopt(std::move(v));
    EXPECT_EQ(s.data(), original);
    EXPECT_EQ(s.text(), "sip");
    EXPECT_EQ(s.size(), 3u);
}

TEST(SharedBytes, EmptyForms) {
    const SharedBytes none;
    // Braces are needed: with parentheses this would declare a function.
    const SharedBytes from_empty{ByteView()};
    const SharedBytes adopted = SharedBytes::adopt({});
    for (const SharedBytes* s : {&none, &from_empty, &adopted}) {
        EXPECT_TRUE(s->empty());
        EXPECT_EQ(s->size(), 0u);
        EXPECT_TRUE(s->view().empty());
        // An empty value shares with nothing, not even itself, so shares_with cannot serve as an
        // equality test.
        EXPECT_FALSE(s->shares_with(*s));
    }
    EXPECT_EQ(none, adopted);
    EXPECT_NE(none, SharedBytes(as_bytes("x")));
}

}  // namespace
}  // namespace brenvo
