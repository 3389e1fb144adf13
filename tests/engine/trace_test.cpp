// SIP trace lines: level gate, direction words, redaction by the trace switch,
// and messages the redactor cannot read.

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"
#include "engine_test_support.h"

namespace brenvo::engine {
namespace {

using testing::LineCollector;
using testing::make_test_engine;

// Drives the SIP trace calls on a fresh engine whose log lines land in a collector, then checks
// the text that comes out. A test builds a fixture at some level, which joins the collector's sink
// to the engine, makes one trace call and reads the result with take(). The diagnostic switch
// belongs to the sink and is set before the trace call. The shared INVITE carries identities and a
// digest response together, so one message shows both what is kept and what is removed. Expected
// byte counts come from size(), so they follow the message when it is edited.
const std::string kInvite =
    "INVITE sip:bob@example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.4:5060;branch=z9hG4bK776asdhds\r\n"
    "Max-Forwards: 70\r\n"
    "To: <sip:bob@example.com>\r\n"
    "From: <sip:alice@example.org>;tag=1928301774\r\n"
    "Call-ID: a84b4c76e66710\r\n"
    "CSeq: 314159 INVITE\r\n"
    "Authorization: Digest username=\"alice\", realm=\"example.com\", nonce=\"abc\", uri=\"sip:bob@example.com\", "
    "response=\"0123456789abcdef0123456789abcdef\"\r\n"
    "Content-Length: 0\r\n\r\n";

struct TraceFixture {
    Engine engine = make_test_engine();
    LineCollector log;
    // Members are built in declaration order, the engine and then the collector at the test's
    // level, so both exist by the time the body joins them.
    explicit TraceFixture(std::uint32_t level) : log(level) { set_log_sink(engine, log.sink); }
};

TEST(SipTrace, BelowTraceLevelNothingIsCounted) {
    // Level 4 is one below the level 5 that the other tests use to get a line.
    TraceFixture f(4);
    trace_sip(f.engine, false, SocketAddress::parse("192.0.2.4:5060"), as_bytes(std::string_view(kInvite)),
              Instant::from_millis(1));
    EXPECT_TRUE(f.log.take().empty());
    // A line stopped by the level gate must not show up as suppressed either.
    EXPECT_EQ(log_lines_suppressed(*f.log.sink), 0U);
}

TEST(SipTrace, ReceivedDatagramIsPseudonymised) {
    TraceFixture f(5);
    trace_sip(f.engine, false, SocketAddress::parse("192.0.2.4:5060"), as_bytes(std::string_view(kInvite)),
              Instant::from_millis(1));
    const auto lines = f.log.take();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].target, "sip");
    EXPECT_EQ(lines[0].level, 5U);
    const std::string& l = lines[0].line;
    const std::string head = "received from ";
    ASSERT_EQ(l.compare(0, head.size(), head), 0) << l;
    EXPECT_NE(l.find(", " + std::to_string(kInvite.size()) + " bytes:\n"), std::string::npos) << l;
    EXPECT_EQ(l.find("192.0.2.4"), std::string::npos) << "the peer address is pseudonymised";
    // The name stands in the From header and again in the digest username, so both places have to
    // be rewritten for this to hold.
    EXPECT_EQ(l.find("alice"), std::string::npos);
    EXPECT_EQ(l.find("0123456789abcdef"), std::string::npos) << "credentials are removed";
}

TEST(SipTrace, StreamMessageSaysOnAConnection) {
    TraceFixture f(5);
    // The stream call takes no peer address, which is why the line can only say "on a connection".
    trace_sip_stream(f.engine, true, as_bytes(std::string_view(kInvite)), Instant::from_millis(1));
    const auto lines = f.log.take();
    ASSERT_EQ(lines.size(), 1U);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(lines[0].line.rfind("sent on a connection, " + std::to_string(kInvite.size()) + " bytes:\n", 0), 0U)
        << lines[0].line;
}

TEST(SipTrace, UnreadableMessageIsWithheld) {
    TraceFixture f(5);
    const std::string junk = "not a SIP message at all\r\n\r\n";
    trace_sip(f.engine, false, SocketAddress::parse("192.0.2.4:5060"), as_bytes(std::string_view(junk)),
              Instant::from_millis(1));
    const auto lines = f.log.take();
    ASSERT_EQ(lines.size(), 1U);
    const std::string tail = ", " + std::to_string(junk.size()) + " bytes the parser does not read, withheld";
    // Without this check a shorter line would make the unsigned subtraction below wrap, and substr
    // would throw.
    ASSERT_GE(lines[0].line.size(), tail.size());
    EXPECT_EQ(lines[0].line.substr(lines[0].line.size() - tail.size()), tail);
    // These words occur in the junk but not in the fixed wording, so finding them would mean the
    // payload leaked into the line.
    EXPECT_EQ(lines[0].line.find("SIP message"), std::string::npos);
}

TEST(SipTrace, TraceSwitchKeepsIdentitiesButNotCredentials) {
    TraceFixture f(5);
    set_diagnostic_trace(*f.log.sink, true);
    trace_sip(f.engine, true, SocketAddress::parse("[2001:db8::9]:5061"), as_bytes(std::string_view(kInvite)),
              Instant::from_millis(1));
    const auto lines = f.log.take();
    ASSERT_EQ(lines.size(), 1U);
    const std::string& l = lines[0].line;
    EXPECT_EQ(l.rfind("sent to [2001:db8::9]:5061, ", 0), 0U) << l;
    EXPECT_NE(l.find("sip:alice@example.org"), std::string::npos);
    // The switch relaxes the rewriting of identities only; the digest response is still removed.
    EXPECT_EQ(l.find("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace brenvo::engine

namespace brenvo::engine {
namespace {

// Regression: with the trace switch on, a message with bytes that are not
// UTF-8 reached the log callback unchanged, though its text must be UTF-8.
TEST(SipTrace, TraceSwitchReplacesInvalidUtf8) {
    Engine engine = testing::make_test_engine();
    testing::LineCollector log(5);
    set_log_sink(engine, log.sink);
    set_diagnostic_trace(*log.sink, true);
    std::string message = kInvite;
    // Three bytes replace the three of "Max", so the message keeps its length while the header
    // name starts with M, 0xFF, 0xFE. In the log each bad byte grows to three, which makes the
    // logged text longer than the count it reports.
    message.replace(message.find("Max-Forwards"), 3, "M\xFF\xFE");
    trace_sip(engine, false, SocketAddress::parse("192.0.2.4:5060"), as_bytes(std::string_view(message)),
              Instant::from_millis(1));
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_TRUE(utf8::is_valid(lines[0].line));
    EXPECT_NE(lines[0].line.find("M\xEF\xBF\xBD\xEF\xBF\xBD"), std::string::npos) << "each bad byte is U+FFFD";
    EXPECT_NE(lines[0].line.find(", " + std::to_string(message.size()) + " bytes:\n"), std::string::npos)
        << "the count is of the bytes as received";
}

}  // namespace
}  // namespace brenvo::engine
