// DTMF INFO bodies (application/dtmf-relay and application/dtmf) and the
// Session-Expires value with its refresher (RFC 4028).

#include <gtest/gtest.h>

#include "agent_pair.h"
#include "ua/dtmf_body.h"
#include "ua/option_tags.h"
#include "ua/timers.h"

namespace brenvo::agent::test {
namespace {

using dtmf::DtmfInfo;

// Builds the expected value for a key that was read. Leaving out ms stands for a body without a
// Duration, which is kept apart from a stated zero: "duration=0" below must give 0, not an empty
// optional.
DtmfInfo digit(char d, std::optional<std::uint32_t> ms = std::nullopt) { return {DtmfInfo::Kind::Digit, d, ms}; }
const DtmfInfo kMalformed{DtmfInfo::Kind::Malformed, 0, std::nullopt};
// A default-constructed DtmfInfo means the content type is not one of the two DTMF types. It has
// to stay distinct from kMalformed, because the agent answers them differently: in the INFO tests
// of dtmf_test.cpp an unreadable DTMF body gets 400 and another type 415.
const DtmfInfo kNotDtmf{};

TEST(DtmfInfoBodies, RelayAndPlainBodies) {
    // The text before the padding is 24 bytes: 10 for the Signal line and 14 for the Duration
    // line, each with its CRLF. Padding with spaces keeps the content readable, so the 257-byte
    // body can differ from the accepted 256-byte one in length alone.
    const std::string long_body = "Signal=5\r\nDuration=160\r\n" + std::string(257 - 24, ' ');
    // Checks the hand-counted 24. If the prefix were edited without it, neither body would sit at
    // the limit any longer.
    ASSERT_EQ(long_body.size(), 257u);
    const std::string at_limit = "Signal=5\r\nDuration=160\r\n" + std::string(256 - 24, ' ');
    struct Case {
        const char* type;
        std::string body;
        DtmfInfo expected;
    } cases[] = {
        {"application/dtmf-relay", "Signal=5\r\nDuration=160\r\n", digit('5', 160)},
        {"application/dtmf-relay", "Duration=160\r\nSignal=5\r\n", digit('5', 160)},
        {"application/dtmf-relay", "Signal=5\r\nVolume=10\r\nDuration=160\r\n\r\n", digit('5', 160)},
        {"Application/DTMF-Relay; charset=x", " signal = 9 \n duration=0", digit('9', 0)},
        {"application/dtmf-relay", "Signal=#\nnot a pair\nfoo=bar", digit('#')},
        {"application/dtmf-relay", "Signal=a", digit('A')},
        {"application/dtmf-relay", "Signal=d\r\nDuration=10000", digit('D', 10000)},
        {"application/dtmf-relay", "Signal=E", kMalformed},
        {"application/dtmf-relay", "Signal=55", kMalformed},
        {"application/dtmf-relay", "Signal=", kMalformed},
        {"application/dtmf-relay", "Signal=1\nSignal=1", kMalformed},
        {"application/dtmf-relay", "Signal=1\nDuration=100\nDuration=100", kMalformed},
        {"application/dtmf-relay", "Signal=1\nDuration=10001", kMalformed},
        {"application/dtmf-relay", "Signal=1\nDuration=+5", kMalformed},
        {"application/dtmf-relay", "Signal=1\nDuration=99999999999", kMalformed},
        {"application/dtmf-relay", "Signal=1\nDuration=", kMalformed},
        {"application/dtmf-relay", "Duration=160", kMalformed},
        {"application/dtmf-relay", "", kMalformed},
        {"application/dtmf-relay", long_body, kMalformed},
        {"application/dtmf-relay", at_limit, digit('5', 160)},
        {"application/dtmf", " \r\n#\t\r\n", digit('#')},
        {"application/dtmf", "b", digit('B')},
        {"application/dtmf", "12", kMalformed},
        {"application/dtmf", "", kMalformed},
        {"application/dtmf", "x", kMalformed},
        {"text/plain", "Signal=5", kNotDtmf},
        {"application", "Signal=5", kNotDtmf},
        {"application/sdp", "", kNotDtmf},
    };
    for (const auto& c : cases) {
        // The expectations fix how lenient the reader is. Type and names match in any case, spaces
        // around names and values are dropped, and unknown or pairless lines are skipped. A
        // repeated Signal or Duration makes the whole body malformed, even when both copies agree.
        const DtmfInfo got = dtmf::read_info_body(c.type, c.body);
        EXPECT_EQ(got, c.expected) << c.type << " [" << c.body << "] gave " << got.debug();
    }
    // Without a Content-Type the body is not guessed at, although this one would read as a key
    // under the relay type.
    EXPECT_EQ(dtmf::read_info_body(std::nullopt, "Signal=5"), kNotDtmf);
}

TEST(DtmfInfoBodies, DigitsToSend) {
    // The result pairs the upper-cased character with whether it is a key. The character comes
    // back even when it is refused, so 'e' gives 'E' and false.
    for (const char c : std::string_view("0123456789*#ABCD")) EXPECT_EQ(dtmf::normalize_digit(c), std::pair(c, true));
    EXPECT_EQ(dtmf::normalize_digit('c'), std::pair('C', true));
    EXPECT_EQ(dtmf::normalize_digit('e'), std::pair('E', false));
    EXPECT_EQ(dtmf::normalize_digit('z'), std::pair('Z', false));
    EXPECT_EQ(dtmf::normalize_digit('+'), std::pair('+', false));
    EXPECT_EQ(dtmf::normalize_digit('\0'), std::pair('\0', false));
    // A byte outside ASCII has to come back unchanged. Case conversion that followed a locale
    // could turn 0xE1 into another byte.
    EXPECT_EQ(dtmf::normalize_digit('\xe1'), std::pair('\xe1', false));
}

TEST(SessionExpiresValues, WrittenFromEachRole) {
    // The last argument says whether this side is the UAC. The header names a role and not a side,
    // so the same "here" is written as uac from one end and uas from the other.
    EXPECT_EQ(timers::refresher_token(1800, timers::kRefresherHere, true), "1800;refresher=uac");
    EXPECT_EQ(timers::refresher_token(1800, timers::kRefresherHere, false), "1800;refresher=uas");
    EXPECT_EQ(timers::refresher_token(1800, timers::kRefresherPeer, true), "1800;refresher=uas");
    EXPECT_EQ(timers::refresher_token(1800, timers::kRefresherPeer, false), "1800;refresher=uac");
    // With no refresher chosen the parameter is left off altogether. The value 7 on the next line
    // is written the same way.
    EXPECT_EQ(timers::refresher_token(1800, timers::kRefresherUnstated, true), "1800");
    EXPECT_EQ(timers::refresher_token(90, 7, false), "90");
}

TEST(SessionExpiresValues, ReadFromEachRole) {
    using Read = std::optional<std::pair<std::uint32_t, std::uint8_t>>;
    // An empty expected value means no usable interval was found. That differs from an interval
    // whose refresher is unstated, which still yields its seconds.
    struct Case {
        const char* lines;
        bool uac;
        Read expected;
    } cases[] = {
        {"Session-Expires: 90;refresher=UAC\n", false, Read{{90, timers::kRefresherPeer}}},
        {"Session-Expires: 90;refresher=uac\n", true, Read{{90, timers::kRefresherHere}}},
        {"Session-Expires: 90;refresher=uas\n", true, Read{{90, timers::kRefresherPeer}}},
        {"Session-Expires: 90;refresher=uas\n", false, Read{{90, timers::kRefresherHere}}},
        {"Session-Expires: 90;refresher=other\n", false, Read{{90, timers::kRefresherUnstated}}},
        {"Session-Expires: 1800\n", true, Read{{1800, timers::kRefresherUnstated}}},
        {"x:  4000 ;refresher=uas\n", false, Read{{4000, timers::kRefresherHere}}},
        {"Session-Expires: 4294967295\n", false, Read{{4294967295u, timers::kRefresherUnstated}}},
        {"Session-Expires: 4294967296\n", false, std::nullopt},
        {"Session-Expires: soon;refresher=uac\n", false, std::nullopt},
        {"Session-Expires: -90\n", false, std::nullopt},
        {"Session-Expires: 90\nSession-Expires: 120;refresher=uac\n", true, Read{{90, timers::kRefresherUnstated}}},
        {"Min-SE: 90\n", true, std::nullopt},
    };
    for (const auto& c : cases) {
        const RawMessage m = ua_message(std::string("SIP/2.0 200 OK\n") + c.lines + "Content-Length: 0\n\n");
        // The seconds must fit 32 bits: 4294967295 is read, and one more gives nothing instead of
        // wrapping to 0. With two headers the first alone counts, so 90 comes back without
        // borrowing the refresher of the second. An unknown refresher word keeps the interval and
        // reads as unstated.
        EXPECT_EQ(timers::read_session_expires(m, c.uac), c.expected) << c.lines << (c.uac ? "(uac)" : "(uas)");
    }
}

TEST(SessionExpiresValues, PeersListingTheTimerOption) {
    // The Supported value is folded: a line starting with a space continues the header above, so
    // Timer belongs to Supported. Its capital and that of 100REL also check that option tags match
    // in any case.
    const RawMessage m = ua_message(
        "INVITE sip:a@192.0.2.1 SIP/2.0\nSupported: 100rel,\n Timer\nRequire: timers, 100REL\nContent-Length: 0\n\n");
    EXPECT_TRUE(timers::peer_lists_timer(m, message::HeaderName::Tag::Supported));
    // Tags are compared whole, so "timers" in Require does not count as "timer".
    EXPECT_FALSE(timers::peer_lists_timer(m, message::HeaderName::Tag::Require));
    EXPECT_TRUE(call::peer_lists_100rel(m, message::HeaderName::Tag::Require));
    EXPECT_TRUE(call::peer_lists_100rel(m, message::HeaderName::Tag::Supported));
    // k is the compact form of Supported. The header is therefore present but lists another
    // option, and Require is missing altogether; both must answer false.
    const RawMessage none = ua_message("INVITE sip:a@192.0.2.1 SIP/2.0\nk: replaces\nContent-Length: 0\n\n");
    EXPECT_FALSE(timers::peer_lists_timer(none, message::HeaderName::Tag::Supported));
    EXPECT_FALSE(call::peer_lists_100rel(none, message::HeaderName::Tag::Require));
}

}  // namespace
}  // namespace brenvo::agent::test
