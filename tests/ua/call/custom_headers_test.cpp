// The check every application header field passes, per context.

#include <gtest/gtest.h>

#include "ua/call/custom_headers.h"

namespace brenvo::custom_headers {
namespace {

using agent::HeaderRefusal;

// The result is either the refusal message or the accepted name's text, so one expected string
// serves both outcomes and the refused flag tells them apart. The value is passed on with its
// length, which lets a zero byte inside it reach the check.
std::string outcome(Context context, std::string_view name, std::string_view value, bool& refused) {
    auto r = check(context, name, as_bytes(value));
    refused = !r.has_value();
    if (refused) return r.error().message();
    return std::string(r->text());
}

TEST(CustomHeaderCheck, NamesRefusedPerContextAndValuesWithControlBytes) {
    // Context::Other stands for a call's messages here, and the rows pair it with Register
    // wherever the two differ.
    constexpr auto kCall = Context::Other;
    constexpr auto kRegister = Context::Register;
    // The rows put the canonical name in front of this text, so a refusal of "v" must read "Via is
    // written by the stack itself" and not repeat the spelling that was passed in.
    const std::string written = " is written by the stack itself, and a second line of it is a message the two ends "
                                "read differently";
    // Offsets count from zero: in "abcdefg\r\nVia: x" the letters fill 0 to 6, so the CR is
    // reported at 7 and the LF after it is not mentioned.
    const std::string control = "the value carries a control byte at offset ";
    const std::string control_tail = ", and a line break there would start a field nobody wrote";
    // The row with a zero byte gives its length of 3 explicitly. Built from the bare literal, the
    // view would end at the zero byte and hold just "a", which passes, so the row would no longer
    // test a control byte.
    const struct {
        Context context;
        std::string_view name;
        std::string_view value;
        std::string expected;
        bool refused;
    } cases[] = {
        // Values: a tab passes, CR at 7 and DEL at 0 do not, bytes from 128 pass, empty passes.
        {kCall, "X-Id", "abc\tdef", "X-Id", false},
        {kCall, "X-Id", "abcdefg\r\nVia: x", control + "7" + control_tail, true},
        {kCall, "X-Id", "\x7f", control + "0" + control_tail, true},
        {kCall, "X-Id", "caf\xc3\xa9", "X-Id", false},
        {kCall, "X-Id", "", "X-Id", false},
        {kCall, "X-Id", std::string_view("a\0b", 3), control + "1" + control_tail, true},
        // Names.
        {kCall, "", "v", "the name is not a token", true},
        {kCall, "X Id", "v", "the name is not a token", true},
        {kCall, "X-Id:", "v", "the name is not a token", true},
        // Always the stack's, in every case and compact form.
        {kCall, "via", "v", "Via" + written, true},
        {kRegister, "v", "v", "Via" + written, true},
        {kCall, "f", "v", "From" + written, true},
        {kRegister, "T", "v", "To" + written, true},
        {kCall, "i", "v", "Call-ID" + written, true},
        {kRegister, "cseq", "v", "CSeq" + written, true},
        {kCall, "Max-Forwards", "70", "Max-Forwards" + written, true},
        {kRegister, "m", "v", "Contact" + written, true},
        {kCall, "Route", "v", "Route" + written, true},
        {kRegister, "Record-Route", "v", "Record-Route" + written, true},
        {kCall, "c", "v", "Content-Type" + written, true},
        {kRegister, "l", "0", "Content-Length" + written, true},
        // A call's, not a REGISTER's.
        {kCall, "Allow", "INVITE", "Allow" + written, true},
        {kRegister, "Allow", "INVITE", "Allow", false},
        {kCall, "k", "gruu", "Supported" + written, true},
        {kRegister, "Supported", "gruu", "Supported", false},
        {kCall, "REQUIRE", "x", "Require" + written, true},
        {kRegister, "Require", "x", "Require", false},
        {kCall, "RSeq", "1", "RSeq" + written, true},
        {kRegister, "RSeq", "1", "RSeq", false},
        {kCall, "x", "90", "Session-Expires" + written, true},
        {kRegister, "Session-Expires", "90", "Session-Expires", false},
        {kCall, "Min-SE", "90", "Min-SE" + written, true},
        {kRegister, "min-se", "90", "Min-SE", false},
        // A REGISTER's, not a call's.
        {kCall, "Expires", "60", "Expires", false},
        {kRegister, "expires", "60", "Expires" + written, true},
        // Both.
        {kCall, "Authorization", "x", "Authorization" + written, true},
        {kRegister, "Authorization", "x", "Authorization" + written, true},
        {kCall, "Proxy-Authorization", "x", "Proxy-Authorization" + written, true},
        {kRegister, "proxy-authorization", "x", "Proxy-Authorization" + written, true},
        // Known names the stack leaves alone keep their canonical form.
        {kCall, "s", "hello", "Subject", false},
        {kCall, "SUBJECT", "hello", "Subject", false},
        {kCall, "User-Agent", "x", "User-Agent", false},
    };
    // The label is the name alone, so a failure among the X-Id rows has to be told apart by the
    // expected text.
    for (const auto& c : cases) {
        bool refused = false;
        EXPECT_EQ(outcome(c.context, c.name, c.value, refused), c.expected) << c.name;
        // This has to follow the outcome call, which is what sets the flag.
        EXPECT_EQ(refused, c.refused) << c.name;
    }
}

TEST(CustomHeaderCheck, ABadNameIsReportedBeforeABadValueAndABadValueBeforeAStackName) {
    // Both the name and the value are bad here, and the name must be the one reported.
    auto a = check(Context::Other, "X Y", as_bytes("a\rb"));
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().holds<HeaderRefusal::NotAName>());
    // Via would be refused for its name as well, but the CR at offset 1 is found first. The
    // stack's own names are therefore looked up only once the value has passed.
    auto b = check(Context::Other, "Via", as_bytes("a\rb"));
    ASSERT_FALSE(b);
    ASSERT_TRUE(b.error().holds<HeaderRefusal::ControlByte>());
    EXPECT_EQ(b.error().get<HeaderRefusal::ControlByte>()->offset, 1U);
}

TEST(CustomHeaderList, KeepsCanonicalNamesAndStopsAtTheFirstRefusal) {
    // "s" becomes Subject and "expires" becomes Expires, while a name with no canonical form keeps
    // its own spelling. Accepting Expires also shows that the list follows the rules for calls,
    // since a REGISTER refuses it.
    const std::vector<Field> good = {{"s", "one"}, {"x-conversation-id", "abc"}, {"expires", "30"}};
    auto kept = checked_list(good);
    ASSERT_TRUE(kept);
    const std::vector<Field> expected = {{"Subject", "one"}, {"x-conversation-id", "abc"}, {"Expires", "30"}};
    EXPECT_EQ(*kept, expected);

    // Two entries are refusable, k and Via. Getting Supported, the full form of k, shows that the
    // check ends at the earlier one, and the two good fields before it do not come back as a
    // partial list.
    const std::vector<Field> bad = {{"Subject", "one"}, {"X-A", "two"}, {"k", "100rel"}, {"Via", "x"}};
    auto refused = checked_list(bad);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().holds<HeaderRefusal::WrittenByTheStack>());
    EXPECT_EQ(refused.error().get<HeaderRefusal::WrittenByTheStack>()->name, "Supported");
}

}  // namespace
}  // namespace brenvo::custom_headers
