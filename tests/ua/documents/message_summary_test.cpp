// Message-waiting bodies: status, account, classes and counts, and their limits.
#include "ua/message_summary.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using brenvo::MessageClass;
using brenvo::MessageSummaryError;
namespace ms = brenvo::message_summary;

TEST(MessageSummary, ReadsTheThreeLineBodyOfTheRfc) {
    auto r = ms::parse(
        "Messages-Waiting: yes\r\n"
        "Message-Account: sip:alice@vmail.example.com\r\n"
        "Voice-Message: 2/8 (0/2)\r\n");
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_TRUE(r->waiting);
    EXPECT_EQ(r->account, "sip:alice@vmail.example.com");
    ASSERT_EQ(r->classes.size(), 1u);
    // "2/8 (0/2)" reads as 2 new and 8 old, with the urgent part 0 new and 2 old. Urgent counts
    // that are present are kept even when one is zero; a line without parentheses has std::nullopt
    // instead.
    EXPECT_EQ(r->classes[0], (MessageClass{"Voice-Message", 2, 8, std::pair{0u, 2u}}));
}

// Regression: headers of new messages after a blank line were read as class lines
// and failed the whole update with "counts need a slash".
TEST(MessageSummary, HeadersOfNewMessagesAfterABlankLineAreNotRead) {
    const std::string body =
        "Messages-Waiting: yes\r\n"
        "Message-Account: sip:alice@vmail.example.com\r\n"
        "Voice-Message: 4/8 (1/2)\r\n"
        "\r\n"
        "To: <alice@atlanta.example.com>\r\n"
        "From: <bob@biloxi.example.com>\r\n"
        "Subject: carpool tomorrow?\r\n"
        "Date: Sun, 09 Jul 2000 21:23:01 -0700\r\n"
        "Priority: normal\r\n"
        "Message-ID: 13784434989@vmail.example.com\r\n"
        "\r\n"
        "To: <alice@example.com>\r\n"
        "From: <cathy-the-bob@example.com>\r\n"
        "Subject: HELP! at home ill, present for me please\r\n"
        "Date: Sun, 09 Jul 2000 21:25:12 -0700\r\n"
        "Priority: urgent\r\n"
        "Message-ID: 13684434990@vmail.example.com\r\n";
    auto r = ms::parse(body);
    ASSERT_TRUE(r) << r.error().debug();
    // Header lines such as "Priority: normal" have a colon too and would pass for class lines by
    // shape. One class shows that reading stopped at the first blank line and did not resume after
    // the second.
    ASSERT_EQ(r->classes.size(), 1u);
    const MessageClass* voice = ms::voice_message(*r);
    // voice_message returns a pointer, so it is asserted to be non-null before the counts are read
    // through it.
    ASSERT_NE(voice, nullptr);
    EXPECT_EQ(voice->new_count, 4u);
    EXPECT_EQ(voice->old_count, 8u);
    EXPECT_EQ(voice->urgent, (std::pair{1u, 2u}));
}

TEST(MessageSummary, LetterCaseLineEndsAndRepeatedClasses) {
    // Mixes bare line feeds with CRLF, extra spaces, and field names in several letter cases. The
    // blank line at the end closes the body without counting as a bad line.
    auto r = ms::parse("messages-waiting:   NO\nFax-Message: 2/4\r\nvoice-message: 1/1\nVOICE-MESSAGE: 3/5\n\n");
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_FALSE(r->waiting);
    EXPECT_FALSE(r->account.has_value());
    ASSERT_EQ(r->classes.size(), 3u);
    // The class name keeps the spelling of the body, although names are compared without regard to
    // letter case.
    EXPECT_EQ(r->classes[0], (MessageClass{"Fax-Message", 2, 4, std::nullopt}));
    // Both voice lines stay in classes, 1/1 and then 3/5, and the later one wins the lookup: 3 new
    // messages, not 1.
    EXPECT_EQ(ms::voice_message(*r)->new_count, 3u);
    // A no-break space around the value is trimmed like any white space.
    EXPECT_TRUE(ms::parse("Messages-Waiting: \xC2\xA0yes\xE3\x80\x80")->waiting);
}

TEST(MessageSummary, FailuresCarryTheirTexts) {
    const std::string status = "Messages-Waiting: yes\n";
    std::string many_lines = status;
    // 65 lines after the status line is one too many. The loop below builds 64, which pass on
    // their own and fail once the table adds a Y line.
    for (int i = 0; i < 65; ++i) many_lines += "X: 1/1\n";
    std::string many_classes = status;
    for (int i = 0; i < 64; ++i) many_classes += "X: 1/1\n";
    struct Case {
        const char* label;
        std::string body;
        MessageSummaryError error;
    };
    // The long line has 522 characters and ends in x, so trimming trailing spaces could not
    // shorten it. The size limit comes before any look at content: 16385 letters also lack a colon
    // but are reported as too large. Thirteen digits are not a count at all, whereas the eleven in
    // CountsSaturateAtTheirLargestValue are capped.
    const std::vector<Case> cases = {
        {"too big", std::string(16385, 'a'), MessageSummaryError::too_large("document")},
        {"not utf-8", "Messages-Waiting: \xFF", {MessageSummaryError::Kind::NotUtf8, {}}},
        {"empty", "", MessageSummaryError::malformed("empty body")},
        {"long line", "Messages-Waiting: yes" + std::string(500, ' ') + "x", MessageSummaryError::too_large("line")},
        {"no colon", "Messages-Waiting yes", MessageSummaryError::malformed("a line with no colon")},
        {"no name", "  : yes", MessageSummaryError::malformed("a line with no field name")},
        {"account first", "Message-Account: sip:a@b\nMessages-Waiting: yes",
         MessageSummaryError::malformed("the first line is not Messages-Waiting")},
        {"maybe", "Messages-Waiting: maybe", MessageSummaryError::malformed("msg-status is neither yes nor no")},
        {"space for slash", status + "Voice-Message: 2 8", MessageSummaryError::malformed("counts need a slash")},
        {"letter count", status + "Voice-Message: 2/x", MessageSummaryError::malformed("not a message count")},
        {"empty count", status + "Voice-Message: /8", MessageSummaryError::malformed("not a message count")},
        {"13 digits", status + "Voice-Message: 1234567890123/1", MessageSummaryError::malformed("not a message count")},
        {"open paren", status + "Voice-Message: 2/8 (0/2", MessageSummaryError::malformed("the urgent counts never close")},
        {"paren last", status + "Voice-Message: 2/8 (", MessageSummaryError::malformed("the urgent counts never close")},
        {"bad urgent", status + "Voice-Message: 2/8 (0-2)", MessageSummaryError::malformed("counts need a slash")},
        {"long account", status + "Message-Account: " + std::string(257, 'a'),
         MessageSummaryError::too_large("Message-Account")},
        {"long class", status + std::string(65, 'c') + ": 1/1", MessageSummaryError::too_large("message-context-class")},
        {"65 lines", many_lines, MessageSummaryError::too_large("lines")},
        {"65 classes", many_classes + "Y: 1/1\n", MessageSummaryError::too_large("lines")},
        {"no colon later", status + "Voice-Message 1/1", MessageSummaryError::malformed("a line with no colon")},
    };
    for (const auto& c : cases) {
        auto r = ms::parse(c.body);
        // Stops the test if a bad body is accepted, because the comparison below needs an error to
        // look at.
        ASSERT_FALSE(r) << c.label;
        EXPECT_EQ(r.error(), c.error) << c.label << ": " << r.error().debug();
    }
    // The accepted side of the line limit: the status line and 64 class lines.
    EXPECT_TRUE(ms::parse(many_classes));
    EXPECT_EQ(ms::parse("Messages-Waiting: maybe").error().message(),
              "malformed message summary: msg-status is neither yes nor no");
}

TEST(MessageSummary, CountsSaturateAtTheirLargestValue) {
    // 99999999999 does not fit 32 bits and is held at 4294967295 instead of wrapping or failing.
    // The second count is exactly that largest value and passes unchanged.
    EXPECT_EQ(ms::parse_counts("99999999999/4294967295").value(), (std::pair{4294967295u, 4294967295u}));
    EXPECT_EQ(ms::parse_counts(" 12 / 0 ").value(), (std::pair{12u, 0u}));
    // One below the largest value stays as it is, so the cap does not set in early.
    EXPECT_EQ(ms::parse_counts("4294967294/1").value(), (std::pair{4294967294u, 1u}));
}

}  // namespace
