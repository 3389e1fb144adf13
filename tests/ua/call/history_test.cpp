// The History-Info, Diversion and Remote-Party-ID readers.

#include <gtest/gtest.h>

#include "../agent_pair.h"
#include "ua/call/history.h"

namespace brenvo::caller_info {
namespace {

using agent::test::ua_message;

// The given lines are placed just before Content-Length, so each must end with its own newline, or
// it would run into that field.
message::RawMessage invite_with(std::string_view lines) {
    return ua_message(std::string("INVITE sip:bob@192.0.2.1 SIP/2.0\n"
                                  "Via: SIP/2.0/UDP 198.51.100.7;branch=z9hG4bKh1\n"
                                  "From: <sip:carol@example.com>;tag=1\n"
                                  "To: <sip:bob@example.com>\n"
                                  "Call-ID: h1\n"
                                  "CSeq: 1 INVITE\n") +
                      std::string(lines) + "Content-Length: 0\n\n");
}

// The element cursor moves forward with each read, and an empty result means the end of the
// message. An element that cannot be read is passed over inside the reader, so it does not cut the
// list short.
std::vector<HistoryEntry> history_of(const message::RawMessage& m) {
    std::vector<HistoryEntry> out;
    auto e = history_elements(m);
    while (auto h = read_history(e)) out.push_back(std::move(*h));
    return out;
}
// The order of the result is the order written, across several header lines, which is what lets
// the tests address elements by position.
std::vector<Diversion> diversions_of(const message::RawMessage& m) {
    std::vector<Diversion> out;
    auto e = diversion_elements(m);
    while (auto d = read_diversion(e)) out.push_back(std::move(*d));
    return out;
}
std::vector<RemoteParty> remote_parties_of(const message::RawMessage& m) {
    std::vector<RemoteParty> out;
    auto e = remote_party_elements(m);
    while (auto r = read_remote_party(e)) out.push_back(std::move(*r));
    return out;
}

TEST(HistoryInfo, RetargetedEntryCarriesCauseTargetAndEmbeddedReason) {
    // RFC 7044 style: the second entry was retargeted by a 302 and says so twice.
    const auto m = invite_with(
        "History-Info: <sip:bob@example.com>;index=1, \"Bob Two\" "
        "<sip:bob2@example.net;cause=302?Reason=SIP%3Bcause%3D302%3Btext%3D%22Moved%22>;index=1.1;rc=1\n");
    const auto h = history_of(m);
    ASSERT_EQ(h.size(), 2U);
    // A missing display name reads as an empty string, not as an absent value.
    EXPECT_EQ(h[0].party, (Party{"sip:bob@example.com", ""}));
    EXPECT_EQ(h[0].index, "1");
    EXPECT_FALSE(h[0].cause);
    EXPECT_FALSE(h[0].reason);
    EXPECT_FALSE(h[0].target);

    // The URI is handed on as written, with its parameter and its percent-encoded headers.
    // Decoding happens only for the separate reason field.
    EXPECT_EQ(h[1].party.uri, "sip:bob2@example.net;cause=302?Reason=SIP%3Bcause%3D302%3Btext%3D%22Moved%22");
    EXPECT_EQ(h[1].party.display, "Bob Two");
    EXPECT_EQ(h[1].index, "1.1");
    // This cause is the URI's own parameter, while the one further down comes from the embedded
    // Reason. They agree here but are read independently.
    EXPECT_EQ(h[1].cause, std::optional<std::uint16_t>(302));
    // rc=1 gives the kind Changed, and its value "1" is the index of the entry this one was
    // derived from.
    EXPECT_EQ(h[1].target, (HistoryTarget{HistoryTargetKind::Changed, "1"}));
    ASSERT_TRUE(h[1].reason);
    EXPECT_EQ(h[1].reason->protocol.kind, reason::ReasonProtocol::Kind::Sip);
    EXPECT_EQ(h[1].reason->cause, std::optional<std::uint16_t>(302));
    EXPECT_EQ(h[1].reason->text, std::optional<std::string>("Moved"));
}

// Four elements are written and two are kept. The second has no index and the third never closes
// its bracket, so both are skipped, and reading goes on into the next line.
TEST(HistoryInfo, EntriesWithoutIndexOrUnreadableAreSkippedAcrossLines) {
    const auto m = invite_with(
        "History-Info: <sip:a@example.com>;index=1, <sip:b@example.com>;rc=1, <not a uri;index=9\n"
        "History-Info: <sip:c@example.com>;index\n");
    const auto h = history_of(m);
    ASSERT_EQ(h.size(), 2U);
    EXPECT_EQ(h[0].party.uri, "sip:a@example.com");
    EXPECT_EQ(h[1].party.uri, "sip:c@example.com");
    EXPECT_EQ(h[1].index, "");  // written without a value
}

TEST(HistoryInfo, TargetCauseAndReasonReadings) {
    const struct {
        std::string element;
        std::optional<HistoryTarget> target;
        // The value has 16 bits, so 65535 still reads and 70000 is absent. Cutting the latter down
        // to 16 bits would have given 4464, a cause nobody wrote.
        std::optional<std::uint16_t> cause;
        std::optional<std::uint16_t> reason_cause;  // of the embedded Reason, when one reads
    } cases[] = {
        // rc is looked up before mp whatever the order written; rc without a value has empty text.
        {"<sip:x@e.com>;index=1.2;mp=1;rc=1.1", HistoryTarget{HistoryTargetKind::Changed, "1.1"}, {}, {}},
        {"<sip:x@e.com>;index=1.2;rc", HistoryTarget{HistoryTargetKind::Changed, ""}, {}, {}},
        {"<sip:x@e.com>;index=1.2;np=1", HistoryTarget{HistoryTargetKind::Unchanged, "1"}, {}, {}},
        {"<sip:x@e.com>;index=1.2;mp=1", HistoryTarget{HistoryTargetKind::Mapped, "1"}, {}, {}},
        // Causes: a leading plus, out of range, signed, empty.
        {"<sip:x@e.com;cause=+486>;index=1", {}, 486, {}},
        {"<sip:x@e.com;cause=70000>;index=1", {}, {}, {}},
        {"<sip:x@e.com;cause=-1>;index=1", {}, {}, {}},
        {"<sip:x@e.com;cause=>;index=1", {}, {}, {}},
        {"<sip:x@e.com;cause=65535>;index=1", {}, 65535, {}},
        // A cause among the URI headers is not the URI's parameter.
        {"<sip:x@e.com?cause=408>;index=1", {}, {}, {}},
        // Header names: any case of "reason" exactly; not "Reasons", not with a leading space.
        {"<sip:x@e.com?Reason=SIP%3Bcause%3D480>;index=1", {}, {}, 480},
        {"<sip:x@e.com?REASON=SIP%3Bcause%3D480>;index=1", {}, {}, 480},
        {"<sip:x@e.com?a=b&reason=Q.850%3Bcause%3D16>;index=1", {}, {}, 16},
        {"<sip:x@e.com?Reasons=SIP%3Bcause%3D480>;index=1", {}, {}, {}},
        {"<sip:x@e.com?%20Reason=SIP%3Bcause%3D480>;index=1", {}, {}, {}},
        // A piece without "=" is passed over, and the first reason wins.
        {"<sip:x@e.com?reason&reason=SIP%3Bcause%3D404&reason=SIP%3Bcause%3D500>;index=1", {}, {}, 404},
    };
    for (const auto& c : cases) {
        const auto h = history_of(invite_with("History-Info: " + c.element + "\n"));
        // Whatever is wrong with a cause, a target or a reason costs that field alone; the entry
        // itself must still be there.
        ASSERT_EQ(h.size(), 1U) << c.element;
        EXPECT_EQ(h[0].target, c.target) << c.element;
        EXPECT_EQ(h[0].cause, c.cause) << c.element;
        // An entry without a Reason and one whose Reason has no cause both come out as empty here,
        // so the table cannot tell the two apart.
        EXPECT_EQ(h[0].reason ? h[0].reason->cause : std::nullopt, c.reason_cause) << c.element;
    }
}

// %3B and %22 are decoded to a semicolon and a quote, which makes the text parameter readable. %zz
// is not hexadecimal and stays as three characters, giving "a%zzb".
TEST(HistoryInfo, PercentSignsThatAreNotEscapesReachTheReasonReaderUnchanged) {
    const auto h = history_of(invite_with("History-Info: <sip:x@e.com?Reason=SIP%3Btext%3D%22a%zzb%22>;index=1\n"));
    ASSERT_EQ(h.size(), 1U);
    ASSERT_TRUE(h[0].reason);
    EXPECT_EQ(h[0].reason->text, std::optional<std::string>("a%zzb"));
    // A Reason that does not read leaves the entry without one, but keeps the entry.
    const auto bad = history_of(invite_with("History-Info: <sip:x@e.com?Reason=a%2Fb>;index=1\n"));
    // After decoding, the value is "a/b", and the slash has no place in a protocol name.
    ASSERT_EQ(bad.size(), 1U);
    EXPECT_FALSE(bad[0].reason);
}

// Five elements go in and "garbage" is the one dropped. A bad parameter, by contrast, costs only
// itself: counter=256 and screen=maybe leave the second element in the list without those two
// values.
TEST(Diversion, ParametersPerElementInOrder) {
    const auto m = invite_with(
        "Diversion: <sip:a@example.com>;reason=user-busy;counter=+3;screen=YES;privacy=full, "
        "\"Desk\" <sip:b@example.com>;counter=256;screen=maybe\n"
        "Diversion: sip:c@example.com;reason=\"no answer\";counter=0;screen=no\n"
        "Diversion: garbage, <sip:d@example.com>;counter=3x\n");
    const auto d = diversions_of(m);
    ASSERT_EQ(d.size(), 4U);
    EXPECT_EQ(d[0].party, (Party{"sip:a@example.com", ""}));
    EXPECT_EQ(d[0].reason, std::optional<std::string>("user-busy"));
    // A leading plus is accepted, and "YES" in the next check shows that the screen value is
    // compared without regard to case.
    EXPECT_EQ(d[0].counter, std::optional<std::uint8_t>(3));
    EXPECT_EQ(d[0].screened, std::optional<bool>(true));
    EXPECT_EQ(d[0].privacy, std::optional<std::string>("full"));

    EXPECT_EQ(d[1].party, (Party{"sip:b@example.com", "Desk"}));
    // 256 is one more than eight bits hold. It reads as absent and does not wrap to 0, which would
    // look like a real count.
    EXPECT_FALSE(d[1].counter);
    EXPECT_FALSE(d[1].screened);
    EXPECT_FALSE(d[1].reason);

    // This address has no angle brackets, so what follows the first semicolon belongs to the
    // Diversion element and not to the URI.
    EXPECT_EQ(d[2].party.uri, "sip:c@example.com");
    EXPECT_EQ(d[2].reason, std::optional<std::string>("no answer"));
    // A written zero is a value, and so is a written "no" in the next check. Both must stay
    // distinct from a parameter that is missing.
    EXPECT_EQ(d[2].counter, std::optional<std::uint8_t>(0));
    EXPECT_EQ(d[2].screened, std::optional<bool>(false));

    EXPECT_EQ(d[3].party.uri, "sip:d@example.com");
    // Digits followed by a letter are not read as 3; the whole value has to be a number.
    EXPECT_FALSE(d[3].counter);
}

// The two bytes in reason can never occur in UTF-8, so that value is dropped, while the two-byte
// character in privacy is well formed and kept. When editing the literal, mind that a hex escape
// swallows any hex digits after it; the semicolon is what ends \xfe here.
TEST(Diversion, AValueThatIsNotUtf8CountsAsAbsent) {
    const auto d = diversions_of(invite_with("Diversion: <sip:a@example.com>;reason=\xff\xfe;privacy=\"\xc3\xa9\"\n"));
    ASSERT_EQ(d.size(), 1U);
    EXPECT_FALSE(d[0].reason);
    EXPECT_EQ(d[0].privacy, std::optional<std::string>("\xc3\xa9"));
}

// The first entry has no party parameter and counts as calling; "CALLING" shows that case does not
// matter.
TEST(RemotePartyId, PartyAndScreenReadings) {
    const auto m = invite_with(
        "Remote-Party-ID: \"Alice\" <sip:+15551234@example.com;user=phone>;screen=yes;privacy=full, "
        "<sip:b@example.com>;party=called;screen=no, <sip:c@example.com>;party=CALLING;screen\n");
    const auto r = remote_parties_of(m);
    ASSERT_EQ(r.size(), 3U);
    // The user parameter stands inside the angle brackets, so it stays part of the URI.
    EXPECT_EQ(r[0].party, (Party{"sip:+15551234@example.com;user=phone", "Alice"}));
    EXPECT_TRUE(r[0].calling);
    EXPECT_TRUE(r[0].screened);
    EXPECT_EQ(r[0].privacy, std::optional<std::string>("full"));
    EXPECT_FALSE(r[1].calling);
    EXPECT_FALSE(r[1].screened);
    EXPECT_TRUE(r[2].calling);
    // A screen parameter without a value does not count as screened, just like an explicit "no" in
    // the entry before.
    EXPECT_FALSE(r[2].screened);
    EXPECT_FALSE(r[2].privacy);
}

}  // namespace
}  // namespace brenvo::caller_info
