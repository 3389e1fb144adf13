// Option tags a request requires that this end lacks (the 420 answer), and the
// readers of a REFER and of a refer NOTIFY's Event.

#include <gtest/gtest.h>

#include "agent_pair.h"
#include "ua/refer.h"
#include "ua/text.h"

namespace brenvo::agent::test {
namespace {

// Builds a whole REFER around the header lines under test. The fixed part has no Require, Refer-To
// or Event, so whatever a reader finds comes from the argument. Each line passed must end in a
// newline, and an empty string adds nothing.
RawMessage request_with(std::string_view lines) {
    return ua_message(std::string("REFER sip:alice@192.0.2.1 SIP/2.0\n"
                                  "Via: SIP/2.0/UDP 198.51.100.7;branch=z9hG4bK1\n"
                                  "From: <sip:carol@198.51.100.7>;tag=c\nTo: <sip:alice@192.0.2.1>\n"
                                  "Call-ID: ot1\nCSeq: 1 REFER\n") +
                      std::string(lines) + "Content-Length: 0\n\n");
}

// Copies each tag into its own string, so the result does not depend on the message, which is gone
// once the function returns.
std::vector<std::string> unsupported(std::string_view require, bool instance, bool siprec) {
    const RawMessage m = request_with(require);
    std::vector<std::string> out;
    for (auto tag : ua_text::option_tags(m, instance, siprec)) out.emplace_back(tag);
    return out;
}

TEST(OptionTags, RequiredTagsThisEndLacks) {
    using V = std::vector<std::string>;
    // Tags come back in the order and spelling received. Two spellings of one unknown tag are both
    // kept, not merged.
    EXPECT_EQ(unsupported("Require: timer, foo, 100rel, Foo\n", false, false), (V{"foo", "Foo"}));
    const std::string_view listed[] = {"foo", "Foo"};
    EXPECT_EQ(ua_text::join_tokens(listed), "foo, Foo");
    EXPECT_EQ(ua_text::join_tokens({}), "");
    // Support for gruu hinges on the instance flag: without it the tag is reported, with it the
    // tag is accepted in any letter case.
    EXPECT_EQ(unsupported("Require: gruu\n", false, false), (V{"gruu"}));
    EXPECT_EQ(unsupported("Require: GRUU\n", true, false), V{});
    // Each flag covers its own tag alone, so having an instance does not make siprec acceptable.
    EXPECT_EQ(unsupported("Require: siprec, gruu\n", true, false), (V{"siprec"}));
    EXPECT_EQ(unsupported("Require: siprec\n", false, true), V{});
    // Empty list elements are skipped, blanks are trimmed and several Require lines are read as
    // one list.
    EXPECT_EQ(unsupported("Require: Replaces,,NoReferSub\nRequire: answermode , TIMER\n", false, false), V{});
    // Tags are compared whole: 100relx is not taken for 100rel because of its beginning.
    EXPECT_EQ(unsupported("Require: 100relx, x-y\nRequire: timer\n", false, false), (V{"100relx", "x-y"}));
    EXPECT_EQ(unsupported("Supported: foo\n", false, false), V{});
}

TEST(ReferReading, TargetReplacesReferredByAndReferSub) {
    // The defaulted members let a row name just what it expects beyond the target. Two Refer-To
    // values, whether on separate lines or joined by a comma, make the request unreadable.
    struct Case {
        const char* lines;
        std::optional<std::string> target;  // none: unreadable
        // Taken from the URI's own header part, which is cut off the target, and percent-decoded:
        // abc%40h%3Bto-tag%3D1 becomes abc@h;to-tag=1. An incomplete escape such as a%2 stays as
        // written and a tab is allowed, but a decoded line feed or DEL rejects the whole request.
        std::optional<std::string> replaces = std::nullopt;
        // A repeated Referred-By is dropped while the target still reads. A lone quoted string
        // loses its quotes and escapes; a name followed by a URI is kept verbatim.
        std::optional<std::string> referred_by = std::nullopt;
        // Set by a single Refer-Sub of false, in any case and with parameters ignored. Two such
        // headers count as none.
        bool no_refer_sub = false;
    } cases[] = {
        {"Refer-To: <sip:dave@198.51.100.9>\n", "sip:dave@198.51.100.9"},
        {"Refer-To: sip:dave@198.51.100.9;transport=tcp\n", "sip:dave@198.51.100.9;transport=tcp"},
        {"Refer-To: \"Dave\" <sip:dave@198.51.100.9?Replaces=abc%40h%3Bto-tag%3D1%3Bfrom-tag%3D2&Subject=x>\n",
         "sip:dave@198.51.100.9", "abc@h;to-tag=1;from-tag=2"},
        {"Refer-To: <sip:dave@198.51.100.9?Subject=hi&Priority=urgent>\n", "sip:dave@198.51.100.9"},
        {"Refer-To: <sip:dave@h?replaces&REPLACES=a%2>\n", "sip:dave@h", "a%2"},
        {"Refer-To: <sip:dave@h?Replaces=>\n", "sip:dave@h", ""},
        {"Refer-To: <sip:dave@h?Replaces=a%09b>\n", "sip:dave@h", "a\tb"},
        {"Refer-To: <sip:dave@h?Replaces=a%0Ab>\n", std::nullopt},
        {"Refer-To: <sip:dave@h?Replaces=a%7fb>\n", std::nullopt},
        {"Refer-To: <sip:dave@h>\nRefer-To: <sip:erin@h>\n", std::nullopt},
        {"Refer-To: <sip:dave@h>, <sip:erin@h>\n", std::nullopt},
        {"", std::nullopt},
        {"Refer-To: <not a uri>\n", std::nullopt},
        {"Refer-To: <tel:+15551234>\n", "tel:+15551234"},
        {"Refer-To: <sip:dave@h>\nReferred-By: <sip:carol@198.51.100.7>;cid=x\n", "sip:dave@h", std::nullopt,
         "<sip:carol@198.51.100.7>;cid=x"},
        {"Refer-To: <sip:dave@h>\nReferred-By: \"Carol \\\"C\\\"\"\n", "sip:dave@h", std::nullopt, "Carol \"C\""},
        {"Refer-To: <sip:dave@h>\nReferred-By: \"Carol\" <sip:carol@h>\n", "sip:dave@h", std::nullopt,
         "\"Carol\" <sip:carol@h>"},
        {"Refer-To: <sip:dave@h>\nReferred-By: <sip:a@h>\nReferred-By: <sip:b@h>\n", "sip:dave@h"},
        {"Refer-To: <sip:dave@h>\nRefer-Sub: FALSE;x=1\n", "sip:dave@h", std::nullopt, std::nullopt, true},
        {"Refer-To: <sip:dave@h>\nRefer-Sub: true\n", "sip:dave@h"},
        {"Refer-To: <sip:dave@h>\nRefer-Sub: false\nRefer-Sub: false\n", "sip:dave@h"},
    };
    for (const auto& c : cases) {
        const auto got = refer::read_request(request_with(c.lines));
        ASSERT_EQ(got.has_value(), c.target.has_value()) << c.lines;
        // An unreadable request yields no value, so there are no further fields to compare.
        if (!got) continue;
        EXPECT_EQ(got->target.text(), *c.target) << c.lines;
        EXPECT_EQ(got->replaces, c.replaces) << c.lines;
        EXPECT_EQ(got->referred_by, c.referred_by) << c.lines;
        EXPECT_EQ(got->no_refer_sub, c.no_refer_sub) << c.lines;
    }
}

TEST(ReferReading, EventTypeAndId) {
    // Type and id are read separately, so a row may expect an id without the type being refer, as
    // referral;id=3 does. Two Event headers give neither.
    struct Case {
        const char* lines;
        bool refer;
        // The id must fit 32 bits: 4294967295 is read and 4294967296 gives none. A leading plus or
        // quotes are accepted, while a minus, a trailing letter or an empty value gives none, and
        // the event still counts as refer.
        std::optional<std::uint32_t> id;
    } cases[] = {
        {"Event: refer;id=93809824\n", true, 93809824u},
        {"Event: Refer ;id=+7\n", true, 7u},
        {"o: refer;id=\"12\"\n", true, 12u},
        {"Event: refer;id=4294967295\n", true, 4294967295u},
        {"Event: refer;id=4294967296\n", true, std::nullopt},
        {"Event: refer;id=\n", true, std::nullopt},
        {"Event: refer;id=+\n", true, std::nullopt},
        {"Event: refer;id=-1\n", true, std::nullopt},
        {"Event: refer;id=1x\n", true, std::nullopt},
        {"Event: refer;id\n", true, std::nullopt},
        {"Event: refer\n", true, std::nullopt},
        {"Event: referral;id=3\n", false, 3u},
        {"Event: presence\nEvent: refer;id=1\n", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases) {
        const RawMessage m = request_with(c.lines);
        EXPECT_EQ(refer::event_is_refer(m), c.refer) << c.lines;
        EXPECT_EQ(refer::event_id(m), c.id) << c.lines;
    }
}

}  // namespace
}  // namespace brenvo::agent::test
