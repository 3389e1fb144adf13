// The raw-message readers over caller buffers: lines, elements, counts, and
// the refusals in the order the readers test them.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brenvo.h"

namespace {

// Checks the exports that find header fields in a raw SIP message held by the caller. Those
// exports answer with an offset and a length into the caller's own bytes, or with a count. The
// helpers turn that into something easy to compare: the value's text on success, or the status and
// last-error text joined in one string on failure. The element flag chooses between whole header
// lines and the comma-separated values on them. The last-error text has to be read before another
// export call replaces it.
std::string reader_last_error() {
    char buffer[512];
    size_t len = 0;
    if (brenvo_last_error_message(buffer, sizeof buffer, &len) != BRENVO_STATUS_OK) return "<unreadable>";
    return std::string(buffer);
}

// Opened in binary mode so that line ends and folds arrive byte for byte. A file that can't be
// opened gives an empty string, which the caller has to check for.
std::string reader_file(const char* name) {
    std::ifstream in(std::string(BRENVO_TEST_DATA) + "/sip-torture/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Built with traps: Via stands on two lines, one under its compact name v, and Contact has three
// values on two lines, one under m. The comma in "Doe, Jane" is inside quotes and must not split a
// value.
const std::string kReaderMessage =
    "INVITE sip:bob@example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP a.example.com;branch=z9hG4bK1\r\n"
    "v: SIP/2.0/TCP b.example.com;branch=z9hG4bK2\r\n"
    "To: <sip:bob@example.com>\r\n"
    "From: <sip:alice@example.com>;tag=1\r\n"
    "Call-ID: c1\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:a@one.example>, \"Doe, Jane\" <sip:b@two.example>\r\n"
    "X-Custom-Thing: yes\r\n"
    "m: <sip:c@three.example>\r\n"
    "Content-Length: 0\r\n\r\n";

const std::uint8_t* reader_bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

std::string reader_value(const std::string& m, const char* name, size_t index, bool element) {
    // 99 is a marker: an export that claimed success without writing its outputs would lead to a
    // wrong or failing substr.
    size_t offset = 99, len = 99;
    const BrenvoStatus st =
        element ? brenvo_message_header_element(reader_bytes(m), m.size(), name, std::strlen(name), index, &offset, &len)
                : brenvo_message_header(reader_bytes(m), m.size(), name, std::strlen(name), index, &offset, &len);
    // Folding the status and its text into the result lets one comparison check a refusal
    // completely, and shows the reason when a success was expected.
    if (st != BRENVO_STATUS_OK) return "status " + std::to_string(st) + ": " + reader_last_error();
    return m.substr(offset, len);
}

size_t reader_count(const std::string& m, const char* name, bool element) {
    size_t count = 99;
    const BrenvoStatus st =
        element ? brenvo_message_header_element_count(reader_bytes(m), m.size(), name, std::strlen(name), &count)
                : brenvo_message_header_count(reader_bytes(m), m.size(), name, std::strlen(name), &count);
    // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value. On
    // failure the returned count isn't meaningful.
    EXPECT_EQ(st, BRENVO_STATUS_OK) << reader_last_error();
    return count;
}

TEST(MessageReader, CompactAndFullNamesFindEachOthersLines) {
    EXPECT_EQ(reader_count(kReaderMessage, "v", false), 2u);
    EXPECT_EQ(reader_count(kReaderMessage, "VIA", false), 2u);
    EXPECT_EQ(reader_value(kReaderMessage, "Via", 1, false), "SIP/2.0/TCP b.example.com;branch=z9hG4bK2");
    // Indexes start at 0, so 2 is one past the two Via lines. The text names the full form, Via,
    // although the caller asked for v.
    EXPECT_EQ(reader_value(kReaderMessage, "v", 2, false), "status 1: index is 2, and Via is on 2 lines");
}

TEST(MessageReader, ElementsSplitOutsideQuotesAndAcrossLines) {
    EXPECT_EQ(reader_count(kReaderMessage, "Contact", true), 3u);
    EXPECT_EQ(reader_value(kReaderMessage, "contact", 1, true), "\"Doe, Jane\" <sip:b@two.example>");
    // Values are numbered across lines: the first Contact line holds 0 and 1, so index 2 is the
    // value on the line written with m.
    EXPECT_EQ(reader_value(kReaderMessage, "m", 2, true), "<sip:c@three.example>");
    EXPECT_EQ(reader_value(kReaderMessage, "Contact", 3, true), "status 1: index is 3, and Contact holds 3 values");
}

TEST(MessageReader, ExtensionNamesIgnoreCaseAndAbsentNamesCountZero) {
    EXPECT_EQ(reader_value(kReaderMessage, "x-custom-thing", 0, false), "yes");
    EXPECT_EQ(reader_count(kReaderMessage, "Subject", false), 0u);
    // An absent name is a count of zero with success, while asking for its value is a refusal, as
    // the last check shows.
    EXPECT_EQ(reader_count(kReaderMessage, "X-Absent", true), 0u);
    EXPECT_EQ(reader_value(kReaderMessage, "X-Absent", 0, false), "status 1: index is 0, and X-Absent is on 0 lines");
}

TEST(MessageReader, TortuousMessageValuesKeepTheirFolds) {
    const std::string m = reader_file("wsinv.dat");
    ASSERT_FALSE(m.empty());
    // A folded value comes back with its line break and leading blank still in it, since the
    // result is a stretch of the caller's bytes; unfolding is left to the caller.
    EXPECT_EQ(reader_value(m, "NewFangledHeader", 0, false), "newfangled value\r\n continued newfangled value");
    EXPECT_EQ(reader_count(m, "Via", false), 2u);
    // Three values on two lines, so one of the Via lines carries more than one.
    EXPECT_EQ(reader_count(m, "Via", true), 3u);
    EXPECT_EQ(reader_value(m, "cseq", 0, false), "0009\r\n  INVITE");
}

struct ReaderRefusal {
    const char* what;
    const void* message;
    size_t message_len;
    const char* name;
    size_t name_len;
    // When false, out_offset is passed as null while out_len is still given, so one missing output
    // is enough for the refusal.
    bool outputs;
    BrenvoStatus status;
    // Compared as a prefix, so a row can stop where the remaining detail isn't of interest.
    std::string text;
};

TEST(MessageReader, RefusalsComeInTheirOrderAndLeaveOutputsAlone) {
    const std::string big(65537, 'x');
    // Padded to exactly the limit: 25 bytes of request line and 7 of "X-Pad: " make the 32, and
    // the closing line ends are the 4. It passes the length test and is refused for its content,
    // while 65537 bytes are refused for length.
    const std::string at_limit = "OPTIONS sip:a@b SIP/2.0\r\nX-Pad: " + std::string(65536 - 32 - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(at_limit.size(), 65536u);
    const ReaderRefusal cases[] = {
        {"outputs", kReaderMessage.data(), kReaderMessage.size(), "Via", 3, false, 1,
         "out_offset and out_len are both required"},
        {"too long", big.data(), big.size(), "Via", 3, true, 1,
         "message says it is 65537 bytes, which is longer than this ABI accepts"},
        {"null with length", nullptr, 5, "Via", 3, true, 1, "message is null and says it is 5 bytes long"},
        {"empty", kReaderMessage.data(), 0, "Via", 3, true, 1, "message is required and was not given"},
        {"no name", kReaderMessage.data(), kReaderMessage.size(), "", 0, true, 1,
         "name is required and was not given"},
        {"space in name", kReaderMessage.data(), kReaderMessage.size(), "Call ID", 7, true, 1,
         "name is \"Call ID\", which is not a token and so names no header field"},
        {"control in name", kReaderMessage.data(), kReaderMessage.size(), "Via\n", 4, true, 1,
         "name carries a control byte at offset 3, and a header field written from it would not be the field the "
         "caller meant"},
        {"at the limit", at_limit.data(), at_limit.size(), "Via", 3, true, 1,
         "message is not a SIP message: "},
        {"garbage", "hello", 5, "Via", 3, true, 1, "message is not a SIP message: "},
    };
    for (const auto& c : cases) {
        // Markers that every row must leave at 7, since a refusal writes no output.
        size_t offset = 7, len = 7;
        const BrenvoStatus st = brenvo_message_header(static_cast<const std::uint8_t*>(c.message), c.message_len,
                                                      c.name, c.name_len, 0, c.outputs ? &offset : nullptr, &len);
        EXPECT_EQ(st, c.status) << c.what;
        EXPECT_EQ(reader_last_error().substr(0, c.text.size()), c.text) << c.what;
        EXPECT_EQ(offset, 7u) << c.what;
        EXPECT_EQ(len, 7u) << c.what;
    }
    EXPECT_EQ(brenvo_message_header_count(reader_bytes(kReaderMessage), kReaderMessage.size(), "Via", 3, nullptr),
              BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(reader_last_error(), "out_count is null");
}

TEST(MessageReader, SuccessClearsTheLastError) {
    size_t count = 0;
    EXPECT_EQ(brenvo_message_header_count(nullptr, 1, "Via", 3, &count), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(brenvo_message_header_count(reader_bytes(kReaderMessage), kReaderMessage.size(), "Via", 3, &count),
              BRENVO_STATUS_OK);
    // Begins with a refusal, so there was a text to clear; without it an empty text would prove
    // nothing.
    EXPECT_EQ(reader_last_error(), "");
}

TEST(MessageReader, ReadersRunOnSeveralThreadsAtOnce) {
    std::vector<std::thread> threads;
    // Sized before a thread starts and written by each thread in its own slot, so the workers need
    // no lock. They count mismatches, and the test compares once they have been joined.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 500; ++i) {
                if (reader_value(kReaderMessage, "Contact", 1, true) != "\"Doe, Jane\" <sip:b@two.example>") ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
