// The user agent's small value helpers: the Privacy value and a request for
// privacy, Retry-After seconds, hex draws, display names and angle URIs, the
// Reason field of a header list, base64 identifiers and session deadlines.

#include <gtest/gtest.h>

#include "agent_pair.h"
#include "core/message/address.h"
#include "ua/privacy.h"
#include "ua/text.h"
#include "ua/timers.h"

namespace brenvo::agent::test {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(UaValues, PrivacyValueFromTheAccountsBits) {
    using privacy::Privacy;
    // The tokens come out in a fixed order. "none" is written only when it stands alone: the row
    // with all six bits set and the one with critical and none both drop it. No bits at all means
    // no header value.
    struct Case {
        Privacy p;
        std::optional<std::string> value;
    } cases[] = {
        {{.user = true, .id = true}, "user;id"},
        {{true, true, true, true, true, true}, "header;session;user;id;critical"},
        {{.critical = true, .none = true}, "critical"},
        {{.none = true}, "none"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(privacy::header_value(c.p), c.value) << c.value.value_or("(none)");
}

TEST(UaValues, CustomHeadersAskingForPrivacy) {
    // Field names and the token "none" match in any case, and empty tokens between semicolons
    // count for nothing. One token other than "none" in any Privacy field is enough, even beside a
    // "none" as in "none; id".
    struct Case {
        Fields headers;
        bool requested;
    } cases[] = {
        {{{"PRIVACY", "none"}}, false},
        {{{"Privacy", "none; id"}}, true},
        {{{"privacy", " ; \t"}}, false},
        {{{"Privacy", "NONE;;None"}}, false},
        {{{"X-Privacy", "id"}}, false},
        {{{"Subject", "hi"}, {"privacy", "none"}, {"Privacy", "user"}}, true},
        {{}, false},
    };
    for (const auto& c : cases) {
        // The check for an empty list comes first because back() on an empty vector is undefined.
        EXPECT_EQ(privacy::requested(c.headers), c.requested)
            << (c.headers.empty() ? "(no headers)" : c.headers.back().second);
    }
}

TEST(UaValues, RetryAfterSecondsAreItsLeadingDigits) {
    // Blanks before the number are skipped and reading stops at the first non-digit, but a comment
    // in front leaves no leading digits. 4294967295 is the largest 32-bit value; one more gives no
    // result instead of wrapping to 0.
    struct Case {
        const char* value;
        std::optional<std::uint32_t> seconds;
    } cases[] = {
        {"120 (I'm in a meeting);duration=3600", 120},
        {" 5", 5},
        {"(soon) 5", std::nullopt},
        {"4294967296", std::nullopt},
        {"4294967295", 4294967295u},
        {"0", 0},
    };
    for (const auto& c : cases) {
        const RawMessage m =
            ua_message(std::string("SIP/2.0 503 Busy\nRetry-After: ") + c.value + "\nContent-Length: 0\n\n");
        EXPECT_EQ(ua_text::retry_after_seconds(m), c.seconds) << c.value;
    }
    // The first field counts, whatever later ones say.
    const RawMessage two = ua_message("SIP/2.0 503 Busy\nRetry-After: x\nRetry-After: 9\nContent-Length: 0\n\n");
    EXPECT_EQ(ua_text::retry_after_seconds(two), std::nullopt);
}

TEST(UaValues, HexDrawsReadEightDigitsAtMost) {
    // Only the first eight digits count, so the trailing 1234 is ignored and the result fits 32
    // bits.
    EXPECT_EQ(jitter::hex_value("ffffffff1234"), 4294967295u);
    // A character that is not a hex digit counts as zero but keeps its place: 1, 2, 0, 4 gives
    // 0x1204.
    EXPECT_EQ(jitter::hex_value("12x4"), 0x1204u);
    EXPECT_EQ(jitter::hex_value("ABCDEF01"), 0xABCDEF01u);
    EXPECT_EQ(jitter::hex_value(""), 0u);
}

TEST(UaValues, DisplayNamesAndAngleUris) {
    const auto name_of = [](std::string_view value) {
        auto na = message::header::parse_name_addr(value);
        EXPECT_TRUE(na.has_value()) << value;
        return ua_text::display_name(*na);
    };
    // The surrounding quotes go and each backslash escape is undone, so \" in the field becomes a
    // plain quote in the name.
    EXPECT_EQ(name_of("\"Alice \\\"A\\\" Liddell\" <sip:alice@example.com>"), "Alice \"A\" Liddell");
    EXPECT_EQ(name_of("Bob <sip:bob@example.com>"), "Bob");
    EXPECT_EQ(name_of("<sip:carol@example.com>"), "");
    // A bare URI without angle brackets has no display name either, and gives an empty string just
    // as the bracketed form does.
    EXPECT_EQ(name_of("sip:dave@example.com"), "");
    EXPECT_EQ(ua_text::angle_uri(*uri::parse_owned("sip:alice@example.com;transport=tcp")),
              "<sip:alice@example.com;transport=tcp>");
}

TEST(UaValues, ReplacingTheReasonOfAHeaderList) {
    // Two Reason fields in different case, placed between others, show that both are removed and
    // that the rest keep their order.
    const Fields headers = {{"reason", "SIP;cause=1"}, {"X-A", "1"}, {"REASON", "Q.850;cause=2"}, {"X-B", "2"}};
    const reason::Reason values[] = {reason::q850(16, "Normal"), reason::sip(200, ""), reason::q850(17, "")};
    // The new values are joined into one field at the end. The second Q.850 value, cause 17, is
    // left out because cause 16 already stands for that protocol, and an empty text writes no text
    // parameter.
    EXPECT_EQ(ua_text::replace_reason(headers, values),
              (Fields{{"X-A", "1"}, {"X-B", "2"}, {"Reason", "Q.850;cause=16;text=\"Normal\", SIP;cause=200"}}));
    // No values: no header to write, and the application's own Reason stays.
    EXPECT_EQ(ua_text::replace_reason(headers, {}), headers);
}

TEST(UaValues, Base64IdentifiersOfSixteenBytes) {
    std::array<std::uint8_t, 16> zero{};
    // Sixteen bytes are 128 bits, which take 22 base64 characters, and two = signs pad them to 24.
    EXPECT_EQ(ua_text::base64_id(zero), "AAAAAAAAAAAAAAAAAAAAAA==");
    // RFC 4648 section 10: "foobar" is Zm9vYmFy; the id's own bytes follow.
    std::array<std::uint8_t, 16> id{'f', 'o', 'o', 'b', 'a', 'r', 0xFF, 0xFE, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xFB};
    const std::string text = ua_text::base64_id(id);
    // The bytes after "foobar" reach both special characters of the standard alphabet: FF FE 00
    // encodes as //4A, and the lone last byte FB as +w==.
    EXPECT_EQ(text, "Zm9vYmFy//4AAQIDBAUG+w==");
    EXPECT_EQ(text.size(), 24u);
}

TEST(UaValues, SessionDeadlinesOfEachSide) {
    const Instant now = Instant::from_nanos(1'000'000'000'000ull);
    // The side that refreshes is due at half the interval. The other side waits for the interval
    // less a third of it or 32 s, whichever is smaller: 1800 s gives 1768 s, since a third would
    // be 600 s.
    struct Case {
        std::uint64_t interval_s;
        bool refresher_here;
        Duration after;
    } cases[] = {
        {90, false, Duration::from_secs(60)},    // a third of 90 s is 30 s, below 32 s
        {90, true, Duration::from_secs(45)},
        {1800, false, Duration::from_secs(1768)},
        {1800, true, Duration::from_secs(900)},
        {91, true, Duration::from_millis(45'500)},
        // 100 s / 3 = 33.333333333 s, above 32 s: 68 s.
        {100, false, Duration::from_secs(68)},
        // 95 s / 3 = 31.666666666 s exactly to the nanosecond.
        {95, false, Duration::from_nanos(95'000'000'000 - 31'666'666'666)},
        {1, true, Duration::from_millis(500)},
        {0, false, Duration::from_secs(0)},
    };
    for (const auto& c : cases) {
        SessionTimer timer;
        timer.interval = c.interval_s;
        timer.refresher_here = c.refresher_here;
        // The deadline is both returned and stored in the timer, and the two must agree.
        const Instant deadline = timers::arm_session_deadline(timer, now);
        EXPECT_EQ(deadline, now.saturating_add(c.after)) << c.interval_s << (c.refresher_here ? " here" : " peer");
        EXPECT_EQ(timer.deadline, deadline);
    }
    // Far in the future the deadline saturates instead of wrapping.
    SessionTimer huge;
    huge.interval = UINT64_MAX;
    // A sum that wrapped could land before now, so it is enough to check that the deadline is not
    // earlier.
    EXPECT_GE(timers::arm_session_deadline(huge, now), now);
}

}  // namespace
}  // namespace brenvo::agent::test
