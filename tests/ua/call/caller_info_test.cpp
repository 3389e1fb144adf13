// The caller information read from a call-creating INVITE: identity, trust,
// privacy, answer modes and alerting.

#include <gtest/gtest.h>

#include "../agent_pair.h"
#include "ua/call/caller_info.h"

namespace brenvo::caller_info {
namespace {

using agent::test::ua_message;

// The verstat parameter sits inside the angle brackets, so it belongs to the URI and not to the
// header field. Because this is the default From, a trusted read that finds no verstat on an
// asserted identity ends at NotValidated. A test that needs another outcome has to pass its own
// From.
constexpr std::string_view kFrom = "From: \"Carol \\\"C\\\" Jones\" <sip:carol@example.com;verstat=No-TN-Validation>;tag=1\n";

// The caller's lines go between CSeq and Content-Length, so they must end in a newline; otherwise
// Content-Length would run into the last of them. The same holds for the From and Call-ID lines.
// Passing an empty string for one of these leaves the field out, and passing two lines repeats it.
message::RawMessage invite(std::string_view lines, std::string_view from = kFrom, std::string_view call_id = "Call-ID: c1\n") {
    return ua_message(std::string("INVITE sip:bob@192.0.2.1 SIP/2.0\n"
                                  "Via: SIP/2.0/UDP 198.51.100.7;branch=z9hG4bKc1\n") +
                      std::string(from) + "To: Bob <sip:bob@example.com;user=phone>\n" + std::string(call_id) +
                      "CSeq: 1 INVITE\n" + std::string(lines) + "Content-Length: 0\n\n");
}

// A missing identity is recorded as a failure that shows the offending lines, and a default
// CallIdentity is returned so the calling test can go on. ASSERT_TRUE would not compile here,
// because it returns without a value. Cases that expect no identity call read_caller_info
// directly.
agent::CallIdentity read(std::string_view lines, bool trusted) {
    auto id = call::read_caller_info(invite(lines), trusted);
    EXPECT_TRUE(id.has_value()) << lines;
    return id.value_or(agent::CallIdentity{});
}

TEST(CallerInfo, FromToAndCallIdAsWritten) {
    const auto id = read("", false);
    EXPECT_EQ(id.from_uri, "sip:carol@example.com;verstat=No-TN-Validation");
    // The display name loses its outer quotes and its backslash escapes, while the URIs keep their
    // parameters.
    EXPECT_EQ(id.from_display, "Carol \"C\" Jones");
    EXPECT_EQ(id.to_uri, "sip:bob@example.com;user=phone");
    EXPECT_EQ(id.call_id, "c1");
    EXPECT_FALSE(id.caller.trusted);
    EXPECT_EQ(id.caller.privacy, Privacy{});
}

TEST(CallerInfo, NoIdentityWithoutUsableFromToOrCallId) {
    // In order: no Call-ID, two Call-IDs, two From fields, a From that does not parse, and no
    // From. A repeated field counts as unusable, and the reader does not settle for the first one.
    EXPECT_FALSE(call::read_caller_info(invite("", kFrom, ""), false));
    EXPECT_FALSE(call::read_caller_info(invite("", kFrom, "Call-ID: a\nCall-ID: b\n"), false));
    EXPECT_FALSE(call::read_caller_info(invite("", "From: <sip:a@example.com>;tag=1\nFrom: <sip:b@example.com>\n"), false));
    EXPECT_FALSE(call::read_caller_info(invite("", "From: not an address\n"), false));
    EXPECT_FALSE(call::read_caller_info(invite("", ""), false));
}

// RFC 3325 section 9.1's asserted identities, only believed from a trusted peer.
TEST(CallerInfo, AssertedIdentityRemotePartyAndVerstatOnlyWhenTrusted) {
    // The second field holds one good entry and one malformed entry. The bad one has to be dropped
    // without costing its neighbour, so three written entries over two fields give two parties.
    const std::string lines =
        "P-Asserted-Identity: \"Cullen Jennings\" <sip:fluffy@cisco.example.com;verstat=TN-Validation-Passed>\n"
        "P-Asserted-Identity: tel:+14085264000, <<bad>\n"
        "Remote-Party-ID: <sip:+14085264000@example.com>;screen=yes\n";
    const auto untrusted = read(lines, false);
    EXPECT_TRUE(untrusted.caller.asserted.empty());
    EXPECT_TRUE(untrusted.caller.remote_party.empty());
    // The default From does carry a verstat, yet nothing is reported: without trust the From
    // parameter is ignored along with the asserted identities.
    EXPECT_FALSE(untrusted.caller.verstat);

    const auto trusted = read(lines, true);
    EXPECT_TRUE(trusted.caller.trusted);
    // The parties keep the order of the message across both fields, and an entry without a display
    // name gets an empty one.
    const std::vector<Party> asserted = {{"sip:fluffy@cisco.example.com;verstat=TN-Validation-Passed", "Cullen Jennings"},
                                         {"tel:+14085264000", ""}};
    EXPECT_EQ(trusted.caller.asserted, asserted);
    ASSERT_EQ(trusted.caller.remote_party.size(), 1U);
    EXPECT_TRUE(trusted.caller.remote_party[0].screened);
    // Passed comes from the first asserted identity and outranks the No-TN-Validation in the
    // default From.
    EXPECT_EQ(trusted.caller.verstat, (Verstat{Verstat::Kind::Passed, {}}));
}

TEST(CallerInfo, VerstatFallsBackToTheFromUri) {
    // No verstat on the asserted identity: the From's No-TN-Validation counts.
    EXPECT_EQ(read("P-Asserted-Identity: <sip:+15551234@example.com>\n", true).caller.verstat,
              (Verstat{Verstat::Kind::NotValidated, {}}));
    // A verstat value outside the known set is kept as text under Kind::Other, so it stays
    // distinct from having no verstat at all, which the next case covers.
    const auto spoofed = call::read_caller_info(invite("", "From: <sip:+15551234@example.com;verstat=Spoofed>;tag=1\n"), true);
    ASSERT_TRUE(spoofed);
    EXPECT_EQ(spoofed->caller.verstat, (Verstat{Verstat::Kind::Other, "Spoofed"}));
    const auto none = call::read_caller_info(invite("", "From: <sip:+15551234@example.com>;tag=1\n"), true);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->caller.verstat);
    // The first asserted identity with a verstat wins over a later one and over the From.
    EXPECT_EQ(read("P-Asserted-Identity: <sip:a@example.com>, <sip:b@example.com;verstat=tn-validation-failed>\n", true)
                  .caller.verstat,
              (Verstat{Verstat::Kind::Failed, {}}));
}

TEST(CallerInfo, PrivacyValues) {
    // The rows show that semicolons and commas both separate values, that case does not matter,
    // and that repeated fields add up: header,session followed by critical sets three flags. An
    // unknown value such as foo sets nothing, and an empty piece after a trailing semicolon is
    // skipped.
    const struct {
        std::string lines;
        Privacy expected;
    } cases[] = {
        {"Privacy: id; user\n", {.user = true, .id = true}},
        {"Privacy: NONE\n", {.none = true}},
        {"Privacy: foo\n", {}},
        {"Privacy: header,session\nPrivacy: critical\n", {.header = true, .session = true, .critical = true}},
        {"privacy:  id ;\n", {.id = true}},
    };
    for (const auto& c : cases) {
        // Read whatever the trust.
        EXPECT_EQ(read(c.lines, false).caller.privacy, c.expected) << c.lines;
    }
}

TEST(CallerInfo, DiversionAndHistoryAreReadWhateverTheTrust) {
    const auto id = read(
        "Diversion: <sip:a@example.com>;reason=unconditional;counter=1\n"
        "History-Info: <sip:bob@example.com>;index=1, <sip:bob@b.example.com>;index=1.1;mp=1\n",
        false);
    ASSERT_EQ(id.caller.diversions.size(), 1U);
    EXPECT_EQ(id.caller.diversions[0].reason, std::optional<std::string>("unconditional"));
    ASSERT_EQ(id.caller.history.size(), 2U);
    // The second entry's mp=1 becomes a Mapped target pointing at index 1, the entry before it.
    EXPECT_EQ(id.caller.history[1].target, (HistoryTarget{HistoryTargetKind::Mapped, "1"}));
    EXPECT_FALSE(id.caller.verification);
}

TEST(CallerInfo, AnswerModesAndDelays) {
    // In answer_after, 0 means answer at once and an empty optional means no automatic answer was
    // asked for, so the two must not be mixed up. Answer-Mode: Auto gives 0 even beside
    // answer-after=5. When Answer-Mode is repeated the first one counts, and an unknown mode is
    // kept as text. The value 18446744073709551616 is 2^64, one more than 64 bits hold, and must
    // give empty, not wrap to 0. An unreadable delay beside alert-autoanswer still gives 0,
    // whereas an unreadable answer-after gives nothing.
    const struct {
        std::string lines;
        std::optional<AnswerModeField> answer_mode;
        std::optional<AnswerModeField> priv_answer_mode;
        std::optional<std::uint64_t> answer_after;
    } cases[] = {
        {"Answer-Mode: Auto;require\n", AnswerModeField{{AnswerMode::Kind::Auto, {}}, true}, {}, 0},
        {"Answer-Mode: Auto;require\nCall-Info: <http://e.com/i>;answer-after=5\n",
         AnswerModeField{{AnswerMode::Kind::Auto, {}}, true}, {}, 0},
        {"Answer-Mode: manual\n", AnswerModeField{{AnswerMode::Kind::Manual, {}}, false}, {}, {}},
        {"Priv-Answer-Mode: Later ;require\nAnswer-Mode: Auto\nAnswer-Mode: Manual\n",
         AnswerModeField{{AnswerMode::Kind::Auto, {}}, false}, AnswerModeField{{AnswerMode::Kind::Other, "Later"}, true}, 0},
        {"Call-Info: <http://e.com/i>;answer-after=10\nAlert-Info: <http://e.com/r.wav>;answer-after=3\n", {}, {}, 3},
        {"Call-Info: <http://e.com/i>;answer-after=-1\n", {}, {}, {}},
        {"Call-Info: <http://e.com/i>;answer-after=+7, <http://e.com/j>;answer-after=\" 4 \"\n", {}, {}, 4},
        {"Call-Info: <http://e.com/i>;answer-after=18446744073709551616\n", {}, {}, {}},
        {"Alert-Info: info=alert-autoanswer;delay=7\n", {}, {}, 7},
        {"Alert-Info: info=alert-autoanswer\n", {}, {}, 0},
        {"Alert-Info: <http://e.com/r>;info=alert-autoanswer;delay=x\n", {}, {}, 0},
    };
    for (const auto& c : cases) {
        const auto id = read(c.lines, false);
        EXPECT_EQ(id.answering.answer_mode, c.answer_mode) << c.lines;
        EXPECT_EQ(id.answering.priv_answer_mode, c.priv_answer_mode) << c.lines;
        EXPECT_EQ(id.answering.answer_after, c.answer_after) << c.lines;
    }
}

// RFC 7462 source URNs and the common info= names.
TEST(CallerInfo, AlertInfoSourceUrisAndNames) {
    using V = std::vector<std::string>;
    // Where two URNs disagree, the first decides the source, but both stay in alert_info. URNs
    // match in any case and are stored as written. An empty <> still adds an empty string to
    // alert_info, whereas an element with only info= adds no URI and an empty info= adds no name.
    // Quotes around an info value are removed. The element with the unclosed bracket loses its
    // info=external too, so it sets neither source nor name.
    const struct {
        std::string lines;
        std::optional<RingSource> source;
        V alert_info;
        V alert_names;
    } cases[] = {
        {"Alert-Info: <urn:alert:source:external>\n", RingSource::External, {"urn:alert:source:external"}, {}},
        {"Alert-Info: <http://e.com/ring.wav>;info=alert-internal\n", RingSource::Internal, {"http://e.com/ring.wav"},
         {"alert-internal"}},
        {"Alert-Info: <urn:alert:source:internal>, <urn:alert:source:external>\n", RingSource::Internal,
         {"urn:alert:source:internal", "urn:alert:source:external"}, {}},
        // Within one element the URN is read before info=.
        {"Alert-Info: <URN:Alert:Source:External>;info=internal\n", RingSource::External,
         {"URN:Alert:Source:External"}, {"internal"}},
        {"Alert-Info: info=alert-autoanswer;delay=7\n", {}, {}, {"alert-autoanswer"}},
        {"Alert-Info: <>, <urn:alert:tone:urgent>;info=\"Bellcore-dr2\"\n", {}, {"", "urn:alert:tone:urgent"},
         {"Bellcore-dr2"}},
        // An element whose head is not bracketed all through names no URI.
        {"Alert-Info: <http://e.com/r;info=external\n", {}, {}, {}},
        {"Alert-Info: <http://e.com/r>;info=;x=1\n", {}, {"http://e.com/r"}, {}},
    };
    // Reading without trust shows that alerting details do not depend on it.
    for (const auto& c : cases) {
        const auto id = read(c.lines, false);
        EXPECT_EQ(id.answering.source, c.source) << c.lines;
        EXPECT_EQ(id.answering.alert_info, c.alert_info) << c.lines;
        EXPECT_EQ(id.answering.alert_names, c.alert_names) << c.lines;
    }
}

}  // namespace
}  // namespace brenvo::caller_info
