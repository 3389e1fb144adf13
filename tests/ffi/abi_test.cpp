// Readers and writers of versioned records, text, bytes and addresses.

#include "ffi/abi.h"
#include "ffi/address_memo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace brenvo::abi {
namespace {

// Stands in for brenvo_call_config_t: first published at 152 bytes, 160 now.
struct CallConfigLike {
    // The size comes first because it is what a caller declares about its own record; the rest is
    // read only as far as it allows.
    std::size_t size;
    // With the 8 bytes of size this ends at offset 152, the oldest published length, so
    // added_later is exactly what an old caller lacks.
    std::uint8_t body[144];
    std::uint64_t added_later;
};
// The tests below use 8, 152 and 160 as literal offsets, so a change of layout has to stop the
// build here.
static_assert(sizeof(CallConfigLike) == 160);
// The name goes into error messages, then come the smallest size accepted and the size this build
// knows.
constexpr RecordLayout kCallConfigLike{"brenvo_call_config", 152, sizeof(CallConfigLike)};

// A caller's buffer holding a record that declares `size`, filled with a pattern.
std::vector<std::uint8_t> caller_record(std::size_t size, std::size_t buffer_bytes) {
    std::vector<std::uint8_t> bytes(buffer_bytes, 0);
    // The pattern skips the size field and stops at 160, the end of the known record. Bytes past
    // that stay zero, since a longer record with anything set there is refused.
    for (std::size_t i = sizeof(std::size_t); i < buffer_bytes && i < 160; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i);
    }
    // The declared size is independent of the buffer's real length, so a case can claim more than
    // it holds.
    std::memcpy(bytes.data(), &size, sizeof size);
    return bytes;
}

const CallConfigLike* as_record(const std::vector<std::uint8_t>& bytes) {
    // The record is a view into the vector, which must stay alive and unresized while it is used.
    return reinterpret_cast<const CallConfigLike*>(bytes.data());
}

TEST(ReadRecord, TakesWhatBothSidesKnowAndChecksTheRest) {
    struct Case {
        std::size_t size;
        std::size_t set_byte;  // 0: none
        BrenvoStatus status;
        const char* message;
        std::size_t copied;
    };
    // The sizes sit on both sides of each limit: 151 and 152 at the oldest record, 65536 and 65537
    // at the cap. With 200 declared, 200 - 160 = 40 bytes are unknown, and the test sets the first
    // of them (160) and the last (199), so a scan that misses either end fails. At the cap the
    // unknown part is 65536 - 160 = 65376 bytes.
    const Case cases[] = {
        {152, 0, 0, "", 152},
        {160, 0, 0, "", 160},
        {200, 0, 0, "", 160},
        {65536, 0, 0, "", 160},
        {151, 0, 4, "brenvo_call_config says it is 151 bytes and this build needs at least 152", 0},
        {0, 0, 4, "brenvo_call_config says it is 0 bytes and this build needs at least 152", 0},
        {65537, 0, 4, "brenvo_call_config says it is 65537 bytes, which is not a size any version of it has", 0},
        {200, 199, 11,
         "brenvo_call_config carries 40 bytes this build does not know, and they are not zero, so something was set "
         "that nothing here reads",
         0},
        {200, 160, 11,
         "brenvo_call_config carries 40 bytes this build does not know, and they are not zero, so something was set "
         "that nothing here reads",
         0},
        {65536, 65535, 11,
         "brenvo_call_config carries 65376 bytes this build does not know, and they are not zero, so something was "
         "set that nothing here reads",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The case of 65537 gets only 256 real bytes, because it must be refused on the declared
        // size before the tail is looked at. Short declarations still get 160 bytes, so the
        // pointer refers to a whole record.
        auto bytes = caller_record(c.size, c.size > 65536 ? 256 : std::max<std::size_t>(c.size, 160));
        if (c.set_byte != 0) {
            bytes[c.set_byte] = 1;
        }
        auto read = read_record(as_record(bytes), kCallConfigLike);
        if (c.status != 0) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().status(), c.status);
            EXPECT_EQ(read.error().message(), c.message);
            continue;
        }
        ASSERT_TRUE(read) << read.error().message();
        // The copy's size is what was taken over, not what was declared: 200 becomes 160, while
        // 152 stays 152.
        EXPECT_EQ(read->size, c.copied);
        EXPECT_EQ(std::memcmp(read->body, bytes.data() + 8, sizeof read->body), 0);
        // What the caller did not send reads as zero.
        std::uint64_t expected_tail = 0;
        // For a declared 152 the buffer still holds the pattern in bytes 152 to 159. The reader
        // must leave added_later at zero all the same, so a read past the declared size would show
        // up here.
        if (c.copied == 160) {
            std::memcpy(&expected_tail, bytes.data() + 152, 8);
        }
        EXPECT_EQ(read->added_later, expected_tail);
    }
}

TEST(ReadRecord, NullIsNamedByTheRecord) {
    // The cast gives the null pointer a record type; a bare nullptr would leave the template
    // nothing to deduce from.
    auto read = read_record(static_cast<const CallConfigLike*>(nullptr), kCallConfigLike);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().status(), 1u);
    EXPECT_EQ(read.error().message(), "brenvo_call_config is null");
}

TEST(WriteRecord, FillsAsMuchAsTheCallerDeclares) {
    struct Filled {
        std::size_t size;
        std::uint32_t a, b, c, d;
    };
    // Filled takes 24 bytes, and the oldest layout of 16 ends after b. A caller declaring 20
    // therefore gets a, b and c but not d.
    constexpr RecordLayout layout{"brenvo_thing", 16, sizeof(Filled)};
    // The size is left at 0 so that a correct size in the buffer can only have been put there by
    // write_record.
    const Filled value{0, 1, 2, 3, 4};

    struct Case {
        std::size_t declared;
        BrenvoStatus status;
        std::size_t filled;
    };
    for (const Case c : {Case{16, 0, 16}, Case{20, 0, 20}, Case{24, 0, 24}, Case{40, 0, 24}, Case{8, 4, 0},
                         Case{65537, 4, 0}}) {
        SCOPED_TRACE(c.declared);
        // The fill byte is neither zero nor part of the value, so written, zeroed and untouched
        // bytes can be told apart.
        std::vector<std::uint8_t> buffer(64, 0xAA);
        std::memcpy(buffer.data(), &c.declared, sizeof c.declared);
        // Taken after the declared size is stored, so the comparison on refusal covers that field
        // too.
        const std::vector<std::uint8_t> before = buffer;
        auto written = write_record(reinterpret_cast<Filled*>(buffer.data()), layout, value);
        if (c.status != 0) {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().status(), c.status);
            EXPECT_EQ(buffer, before);  // refused before anything is written
            continue;
        }
        ASSERT_TRUE(written);
        std::size_t size = 0;
        std::memcpy(&size, buffer.data(), sizeof size);
        EXPECT_EQ(size, c.filled);
        Filled expect = value;
        expect.size = c.filled;
        // The size field was checked above and is skipped. For a declared 20 this compares 12
        // bytes, which are a, b and c.
        EXPECT_EQ(std::memcmp(buffer.data() + 8, reinterpret_cast<const std::uint8_t*>(&expect) + 8, c.filled - 8), 0);
        for (std::size_t i = c.filled; i < 64; ++i) {
            // Declared bytes beyond this build's record are zeroed, the rest untouched.
            EXPECT_EQ(buffer[i], i < c.declared ? 0 : 0xAA) << i;
        }
    }
}

TEST(WriteRecord, SixteenBytesForATwentyFourByteOldestIsRefused) {
    // The buffer is really only 16 bytes long, so writing the full record would run past its end;
    // the refusal has to come first.
    std::vector<std::uint8_t> buffer(16, 0x55);
    const std::size_t declared = 16;
    std::memcpy(buffer.data(), &declared, sizeof declared);
    const auto before = buffer;
    auto written = write_record(reinterpret_cast<brenvo_abi_version_t*>(buffer.data()), kAbiVersionLayout,
                                brenvo_abi_version_t{24, 1, 2, 0, 0});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().status(), 4u);
    EXPECT_EQ(written.error().message(), "brenvo_abi_version says it is 16 bytes and this build needs at least 24");
    EXPECT_EQ(buffer, before);
}

// One call to read_text and its outcome. When message is set the call must be refused and absent
// is not looked at; otherwise absent tells whether the accepted result holds no text.
struct TextCase {
    const char* label;
    const char* pointer;
    std::size_t length;
    bool absent;
    const char* message;  // null: accepted
};

// The order the cases pin down is: a zero length means absent whatever the pointer is, then the
// length limit, then null, then UTF-8, then control bytes. The null pointer with 65537 bytes shows
// the limit coming before the null check.
TEST(ReadText, ChecksInOrder) {
    static const char tab[] = "a\tb";
    static const char del[] = "ab\x7f";
    // 0xC3 opens a two-byte sequence, and '(' is not a byte that can continue it.
    static const char bad_utf8[] = "ab\xc3(";
    static const char both[] = "\xff\x01";  // not UTF-8 is reported before the control byte
    // Five characters but six bytes; lengths here count bytes.
    static const char accented[] = "h\xc3\xa9llo";
    // One byte over the limit, while the next string sits exactly on it and is accepted.
    static const std::string huge(65537, 'a');
    static const std::string limit(65536, 'a');
    const TextCase cases[] = {
        {"null, 0", nullptr, 0, true, nullptr},
        {"pointer, 0", "x", 0, true, nullptr},
        {"null, 3", nullptr, 3, false, "name is null and says it is 3 bytes long"},
        {"too long", huge.data(), huge.size(), false, "name says it is 65537 bytes, which is longer than this ABI accepts"},
        {"too long and null", nullptr, 65537, false, "name says it is 65537 bytes, which is longer than this ABI accepts"},
        {"at the limit", limit.data(), limit.size(), false, nullptr},
        {"tab", tab, 3, false,
         "name carries a control byte at offset 1, and a header field written from it would not be the field the "
         "caller meant"},
        {"delete", del, 3, false,
         "name carries a control byte at offset 2, and a header field written from it would not be the field the "
         "caller meant"},
        {"not utf-8", bad_utf8, 4, false, "name is not UTF-8"},
        {"not utf-8 first", both, 2, false, "name is not UTF-8"},
        {"accented", accented, 6, false, nullptr},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.label);
        auto read = read_text(c.pointer, c.length, "name");
        if (c.message != nullptr) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().status(), 1u);
            EXPECT_EQ(read.error().message(), c.message);
            continue;
        }
        ASSERT_TRUE(read) << read.error().message();
        // There are two layers: the outer result says whether the text was refused, the inner
        // optional whether there was one at all.
        EXPECT_EQ(!read->has_value(), c.absent);
        if (read->has_value()) {
            EXPECT_EQ((*read)->data(), c.pointer);  // borrowed, not copied
            EXPECT_EQ((*read)->size(), c.length);
        }
    }
}

TEST(ReadBytes, LengthRulesOnlyNoContentRules) {
    // The tab, the delete byte and the 0xFF would each make read_text refuse; as plain bytes they
    // pass.
    const std::uint8_t raw[] = {0x00, 0xff, 0x09, 0x7f};
    auto read = read_bytes(raw, sizeof raw, "salt");
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->size(), 4u);

    auto absent = read_bytes(nullptr, 0, "salt");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());

    auto null = read_bytes(nullptr, 32, "salt");
    ASSERT_FALSE(null);
    EXPECT_EQ(null.error().message(), "salt is null and says it is 32 bytes long");

    // The array has four bytes, so the claimed 70000 must be refused without reading that far.
    auto huge = read_bytes(raw, 70000, "salt");
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(), "salt says it is 70000 bytes, which is longer than this ABI accepts");
}

TEST(ReadAddress, NumericHostAndPortOnly) {
    struct Case {
        std::string text;
        const char* message;    // null: accepted
        const char* canonical;  // the parsed address printed back
    };
    const Case cases[] = {
        {"127.0.0.1:5060", nullptr, "127.0.0.1:5060"},
        {"[::1]:5061", nullptr, "[::1]:5061"},
        {"10.0.0.1:0", nullptr, "10.0.0.1:0"},
        {"10.0.0.1:65535", nullptr, "10.0.0.1:65535"},
        {"", "peer is required and was not given", nullptr},
        {"example.com:5060", "peer is \"example.com:5060\", which is not an address and a port", nullptr},
        {"10.0.0.1", "peer is \"10.0.0.1\", which is not an address and a port", nullptr},
        {"10.0.0.1:65536", "peer is \"10.0.0.1:65536\", which is not an address and a port", nullptr},
        {"::1:5060", "peer is \"::1:5060\", which is not an address and a port", nullptr},
        {"a\"b\\c:1", "peer is \"a\\\"b\\\\c:1\", which is not an address and a port", nullptr},
        {"1.2.3.4:\t5", "peer carries a control byte at offset 8, and a header field written from it would not be "
                         "the field the caller meant", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = read_address(c.text.data(), c.text.size(), "peer");
        if (c.message != nullptr) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().status(), 1u);
            EXPECT_EQ(read.error().message(), c.message);
        } else {
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(read->to_string(), c.canonical);
        }
    }
}

// What an address export writes is the address as it prints everywhere else:
// the IPv4 text is built in place, the others through to_string.
TEST(WriteAddress, WritesTheAddressAsItPrintsWithItsLength) {
    // The last entry carries the largest 32-bit scope id, so the scope's digits are covered at
    // their longest.
    const SocketAddress cases[] = {
        *SocketAddress::parse("0.0.0.0:0"),
        *SocketAddress::parse("192.0.2.1:5060"),
        *SocketAddress::parse("255.255.255.255:65535"),  // the longest IPv4 text, 21 bytes
        // Every digit count on each side of a carry, in octets and in the port.
        *SocketAddress::parse("1.9.10.99:1"),
        *SocketAddress::parse("100.199.200.249:10"),
        *SocketAddress::parse("250.254.0.7:99"),
        *SocketAddress::parse("10.0.0.100:100"),
        *SocketAddress::parse("127.0.0.1:9999"),
        *SocketAddress::parse("172.16.254.1:10000"),
        *SocketAddress::parse("[2001:db8::7]:5061"),
        *SocketAddress::parse("[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"),
        SocketAddress(*IpAddress::parse("fe80::1"), 5060, 4294967295u),
    };
    for (const SocketAddress& address : cases) {
        const std::string expected = address.to_string();
        SCOPED_TRACE(expected);
        // The in-place text and the exported one are both held against to_string, so the fast path
        // cannot drift from the ordinary one.
        EXPECT_EQ(AddressText(address).view(), expected);
        char buffer[BRENVO_ADDRESS_BYTES];
        // The fill has no zero byte, so reading the buffer as a C string below gives the right
        // text only if the terminator was written.
        std::memset(buffer, 'x', sizeof buffer);
        auto written = write_address(address, buffer, "local");
        ASSERT_TRUE(written) << written.error().message();
        // The returned length leaves out the terminator.
        EXPECT_EQ(*written, expected.size());
        EXPECT_EQ(std::string(buffer), expected);
    }
    char buffer[BRENVO_ADDRESS_BYTES];
    std::memset(buffer, 'x', sizeof buffer);
    // No address is a success with length 0, and the buffer still has to become an empty string
    // instead of keeping its old bytes.
    auto none = write_address(std::nullopt, buffer, "local");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(buffer[0], '\0');
}

// The memo of address texts answers exactly as read_address would: a text that
// differs by one byte, a shorter text that is a prefix of one remembered, a
// buffer rewritten in place, a refused text and more texts than it holds are
// each read for what they are now, never as what was remembered before.
TEST(ReadAddressRemembered, AnswersAsReadAddressForEveryTextInTurn) {
    // A writable array of 13 characters, so index 12 is the last digit of the port.
    char rewritten[] = "10.0.0.1:5000";
    struct Step {
        const char* text;  // null: the rewritten buffer, as it stands then
        char rewrite_at_12;  // 0: left alone; else written into the buffer before the read
    };
    // Rewrites stay in the buffer from step to step: 5000, then 5007, then 500x, then 5000 again.
    // The final '0' restores the start text, so the first step that uses the buffer sees the same
    // bytes in the second round.
    const Step steps[] = {
        {"10.0.0.1:5000", 0},
        {"10.0.0.1:5001", 0},  // one byte apart, same length
        {"10.0.0.1:500", 0},   // a prefix of a remembered text
        {"10.0.0.1:5000", 0},
        {nullptr, 0},          // same bytes as a remembered text, from another buffer
        {nullptr, '7'},        // the same buffer, its port now 5007
        {nullptr, 'x'},        // the same buffer, no longer an address
        {nullptr, '0'},
        {"10.0.0.1:50x0", 0},
        {"[2001:db8::1]:5060", 0},
        {"[2001:db8::1]:5061", 0},
        {"192.0.2.1:1", 0},
        {"192.0.2.1:2", 0},
        {"192.0.2.1:3", 0},  // more texts than the memo holds
        {"10.0.0.1:5001", 0},
        {"10.0.0.1:5000", 0},
        {"10.0.0.1:5000 ", 0},
        {"10.0.0.1:5000\x01", 0},
        {"", 0},
    };
    // The second round repeats the steps with whatever the first left in the memo, so the early
    // texts are also tried against a filled one.
    for (int round = 0; round < 2; ++round) {
        for (const Step& step : steps) {
            // The pointer and the length stay the same while the bytes change, so a memo that went
            // by the pointer would return the old address here.
            if (step.rewrite_at_12 != 0) rewritten[12] = step.rewrite_at_12;
            const char* text = step.text != nullptr ? step.text : rewritten;
            const std::size_t length = std::strlen(text);
            SCOPED_TRACE(std::string(text, length));
            // The plain reader is the reference, asked afresh for every step, so no expected
            // results need to be written out.
            const auto expected = read_address(text, length, "from");
            const auto got = read_address_remembered(text, length, "from");
            ASSERT_EQ(got.has_value(), expected.has_value());
            if (expected) {
                EXPECT_EQ(*got, *expected);
                EXPECT_EQ(got->to_string(), expected->to_string());
            } else {
                EXPECT_EQ(got.error().status(), expected.error().status());
                EXPECT_EQ(got.error().message(), expected.error().message());
            }
        }
    }
    // A null text with a length is refused, not compared.
    const auto null_text = read_address_remembered(nullptr, 13, "from");
    ASSERT_FALSE(null_text);
    EXPECT_EQ(null_text.error().message(), read_address(nullptr, 13, "from").error().message());
}

TEST(CopyOutText, FillsWholeOrNotAtAll) {
    const std::string_view text = "0123456789";
    struct Case {
        bool null_buffer;
        std::size_t capacity;
        BrenvoStatus status;
        const char* message;
        bool stores_length;
    };
    // The text has 10 characters and needs 11 bytes with its terminator, so a capacity of 10 is
    // refused. A null buffer with capacity 0 is a way to ask for the size, answered with status 5
    // and the length. A null buffer with any other capacity contradicts itself and gets status 1.
    const Case cases[] = {
        {false, 11, 0, "", true},
        {false, 64, 0, "", true},
        {false, 10, 5, "11 bytes are needed to hold this and 10 were given", true},
        {true, 0, 5, "11 bytes are needed to hold this and 0 were given", true},
        {true, 5, 1, "buffer is null and capacity is not zero", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        std::vector<char> buffer(64, '#');
        // A value no case produces, so an untouched length can be recognised.
        std::size_t out_len = 999;
        auto copied = copy_out_text(text, c.null_buffer ? nullptr : buffer.data(), c.capacity, &out_len);
        // The length is stored even when the buffer is too small, so a caller can allocate 11
        // bytes and call again. Only the contradictory arguments leave it alone.
        EXPECT_EQ(out_len, c.stores_length ? 11u : 999u);
        if (c.status != 0) {
            ASSERT_FALSE(copied);
            EXPECT_EQ(copied.error().status(), c.status);
            EXPECT_EQ(copied.error().message(), c.message);
            // A refusal leaves no partial text behind, not even the part that would have fitted.
            EXPECT_EQ(std::string(buffer.data(), 11), std::string(11, '#'));
        } else {
            ASSERT_TRUE(copied);
            EXPECT_EQ(std::string(buffer.data(), 10), text);
            EXPECT_EQ(buffer[10], '\0');
            // Only 11 bytes are written even when the capacity is 64; the rest of the buffer is
            // not cleared.
            EXPECT_EQ(buffer[11], '#');
        }
    }
    // out_len may be null.
    char small[4];
    // Four bytes are too few, so this takes the path that would store the needed length, with
    // nowhere to store it.
    EXPECT_FALSE(copy_out_text(text, small, sizeof small, nullptr));
}

TEST(QuoteText, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(quote_text("plain"), "\"plain\"");
    EXPECT_EQ(quote_text("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // Tab and newline have short escapes, and other control bytes, delete included, become \x with
    // two digits. The explicit length of 7 counts t, tab, n, newline, z, 0x01 and 0x7F.
    EXPECT_EQ(quote_text(std::string_view("t\tn\nz\x01\x7f", 7)), "\"t\\tn\\nz\\x01\\x7f\"");
}

}  // namespace
}  // namespace brenvo::abi
