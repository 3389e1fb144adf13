// Reason header values (RFC 3326): writing, joining, reading one element and
// collecting a message's values.

#include <gtest/gtest.h>

#include "agent_pair.h"
#include "ua/reason.h"

namespace brenvo::agent::test {
namespace {

using reason::Reason;
using reason::ReasonProtocol;

// Tests Reason values both ways between text and the Reason struct. parse reads one element, write
// produces one, join writes a list, and from_message collects the values of a whole message. The
// helper other builds values for protocols besides SIP and Q.850, and bye_with wraps header lines
// in a parseable BYE. A default Reason stands for SIP with no cause and no text, which many
// expected values below depend on.
Reason other(std::string token, std::optional<std::uint16_t> cause = std::nullopt) {
    Reason r;
    r.protocol = {ReasonProtocol::Kind::Other, std::move(token)};
    r.cause = cause;
    return r;
}

// The caller's lines go in just before Content-Length, so each must end with its own newline; an
// empty string gives a BYE without a Reason.
RawMessage bye_with(std::string_view reason_lines) {
    return ua_message(std::string("BYE sip:alice@192.0.2.1 SIP/2.0\n"
                                  "Via: SIP/2.0/UDP 192.0.2.9;branch=z9hG4bK1\n"
                                  "From: <sip:bob@192.0.2.9>;tag=b\nTo: <sip:alice@192.0.2.1>;tag=a\n"
                                  "Call-ID: r1\nCSeq: 2 BYE\n") +
                      std::string(reason_lines) + "Content-Length: 0\n\n");
}

// Only a missing or malformed protocol token rejects the element. A bad parameter is dropped and
// the rest is kept, so cause=70000, which is over the 16-bit maximum of 65535, gives a plain SIP
// value. SIP and Q.850 match in any letter case, but Q850 without the dot is a different protocol.
TEST(ReasonValues, ElementsReadAsWritten) {
    struct Case {
        const char* element;
        std::optional<Reason> expected;
    };
    Reason sip487;
    sip487.cause = 487;
    Reason q16_text = reason::q850(16, "Normal call clearing");
    Reason lower_sip;
    lower_sip.cause = 200;
    Reason q_no_cause;
    q_no_cause.protocol.kind = ReasonProtocol::Kind::Q850;
    Reason empty_text;
    empty_text.text = "";
    Reason words;
    words.text = "busy here";
    const Case cases[] = {
        {"SIP;cause=487", sip487},
        {"Q.850;cause=16;text=\"Normal call clearing\"", q16_text},
        {"sip ;cause=200", lower_sip},
        {"q.850", q_no_cause},
        {"Q850;cause=16", other("Q850", 16)},
        {"X-Vendor", other("X-Vendor")},
        {"a/b;cause=1", std::nullopt},
        {"", std::nullopt},
        {";cause=1", std::nullopt},
        {"SIP;cause=70000", Reason{}},
        {"SIP;cause=-1", Reason{}},
        {"SIP;cause=", Reason{}},
        {"SIP;cause=+", Reason{}},
        {"SIP;cause=+487", sip487},
        {"SIP;cause=0487", sip487},
        {"SIP;text=\"\"", empty_text},
        {"SIP;text=\"  busy here  \"", words},
        {"SIP;text=\"\xff\"", Reason{}},  // not UTF-8: no text, value kept
    };
    for (const auto& c : cases) {
        const auto got = reason::parse(c.element);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.element;
        if (got) {
            EXPECT_EQ(*got, *c.expected) << c.element << " gave " << got->debug();
        }
    }
}

TEST(ReasonValues, WritingEscapesQuotesAndDropsControlBytes) {
    EXPECT_EQ(reason::write(reason::sip(200, "Call completed elsewhere")),
              "SIP;cause=200;text=\"Call completed elsewhere\"");
    // The constructor function takes an empty text as no text, so no text parameter is written.
    EXPECT_EQ(reason::write(reason::sip(487, "")), "SIP;cause=487");
    // The quote and the backslash get a backslash in front, the tab becomes a space, and the line
    // feed and the 0x7f byte vanish. The two UTF-8 bytes of the last letter pass through.
    EXPECT_EQ(reason::write(reason::q850(16, "a\"b\\c\td\ne\x7f" "f\xc3\xa9")),
              "Q.850;cause=16;text=\"a\\\"b\\\\c def\xc3\xa9\"");
    // A present but empty text is written back as an empty quoted text.
    const auto read = reason::parse("SIP;cause=480;text=\"\"");
    ASSERT_TRUE(read);
    EXPECT_EQ(reason::write(*read), "SIP;cause=480;text=\"\"");
    EXPECT_EQ(reason::write(other("preemption", 1)), "preemption;cause=1");
    // What is written reads back as the same value.
    const Reason tricky = reason::q850(31, "say \"no\", \\ twice");
    EXPECT_EQ(reason::parse(reason::write(tricky)), tricky);
}

// Later values of a protocol already listed are left out, so SIP keeps 200 and loses 480. An empty
// list gives nullopt instead of an empty header value.
TEST(ReasonValues, JoiningKeepsTheFirstOfEachProtocol) {
    const Reason list[] = {reason::sip(200, ""), reason::sip(480, ""), reason::q850(16, "")};
    EXPECT_EQ(reason::join(list), "SIP;cause=200, Q.850;cause=16");
    EXPECT_EQ(reason::join({}), std::nullopt);
    // Other protocols differ by their exact bytes.
    const Reason others[] = {other("Foo", 1), other("foo", 2), other("Foo", 3)};
    EXPECT_EQ(reason::join(others), "Foo;cause=1, foo;cause=2");
}

TEST(ReasonValues, MessageValuesInOrderOnePerProtocol) {
    // The comma inside the quoted text must not split the value, or there would be three elements.
    const auto two = reason::from_message(
        bye_with("Reason: SIP;cause=487, Q.850;cause=16;text=\"Terminated, normally\"\n"));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], (Reason{{ReasonProtocol::Kind::Sip, ""}, 487, std::nullopt}));
    EXPECT_EQ(two[1], reason::q850(16, "Terminated, normally"));

    // Header names match in any case and the lines are read as one list. The third line adds
    // nothing: cause 17 and the second SIP value repeat a protocol, and bad/proto is not a token.
    const auto firsts = reason::from_message(
        bye_with("Reason: Q.850;cause=16\nreason: SIP;cause=200\nREASON: Q.850;cause=17, bad/proto, SIP;cause=1\n"));
    ASSERT_EQ(firsts.size(), 2u);
    EXPECT_EQ(firsts[0].cause, 16);
    EXPECT_EQ(firsts[1].protocol.kind, ReasonProtocol::Kind::Sip);
    EXPECT_EQ(firsts[1].cause, 200);

    EXPECT_TRUE(reason::from_message(bye_with("")).empty());
}

}  // namespace
}  // namespace brenvo::agent::test
