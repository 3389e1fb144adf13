// The engine's part of the state text: list lines, the counters line, the
// pseudonymisation of the whole text and the cut to the budget.

#include "diag/engine_state.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace brenvo::diag {
namespace {

// Checks the text that engine_state_dump builds from a plain struct of inputs: a title, the
// account, call and media lists, the counters, then a section the caller supplies. The Redactor is
// passed in by the caller and keeps what it has handed out, so each test makes its own and the
// numbering starts afresh. The last argument is a budget in bytes, and cut_to_budget is also
// tested directly with small texts.
redact::Redactor keyless() { return redact::new_redactor(std::nullopt); }

TEST(EngineState, EmptyStack) {
    auto r = keyless();
    EngineStateInputs in;
    // The printed totals are sums of the parts: failed 4 is 1 rejected, 2 bad credentials and 1
    // redirected, and calls ended 7 is 3 local hangups and 4 expired. A new reason has to join its
    // sum as well as the list in brackets.
    in.counters.registrations_attempted = 5;
    in.counters.registrations_succeeded = 1;
    in.counters.registrations_failed_rejected = 1;
    in.counters.registrations_failed_bad_credentials = 2;
    in.counters.registrations_failed_redirected = 1;
    in.counters.calls_ended_local_hangup = 3;
    in.counters.calls_ended_expired = 4;
    in.counters.media_gaps = 6;
    in.counters.active_calls = 2;
    EXPECT_EQ(engine_state_dump(in, "transports: 0\n", r, 16383),
              "brenvo engine state\n"
              "accounts: 0\n"
              "calls: 0\n"
              "media sessions: 0\n"
              "counters: registrations attempted 5, succeeded 1, failed 4 (rejected 1, bad credentials 2, "
              "unreachable 0, redirected 1); calls ended 7 (local hangup 3, remote hangup 0, refused 0, "
              "cancelled 0, unreachable 0, fork lost 0, abandoned 0, expired 4); media gaps 6; jitter buffer "
              "events 0; stream transport wanted 0; active calls 2\n"
              "transports: 0\n");
}

TEST(EngineState, ListsAndPseudonyms) {
    EngineStateInputs in;
    in.accounts.push_back({3, std::uint8_t{2}, "sip:alice@example.com"});
    // An account without a state prints as unknown, and a URI without a user part has nothing to
    // replace, so it comes out whole.
    in.accounts.push_back({4, std::nullopt, "sip:example.com"});
    in.calls.push_back({7, std::uint8_t{4}, SocketAddress::parse("192.0.2.5:4000")});
    // A state number with no name, here 200, must print as unknown too. Without a media address
    // the line ends right after the state.
    in.calls.push_back({8, std::uint8_t{200}, std::nullopt});
    in.media.push_back({7, MediaFigures{"PCMU", *SocketAddress::parse("192.0.2.6:4002"), 50, 49, 1}});
    in.media.push_back({8, MediaBusy{}});
    auto r = keyless();
    const std::string text = engine_state_dump(in, "", r, 16383);
    EXPECT_EQ(text.find("alice"), std::string::npos);
    // Addresses become pseudonyms (keyless ones count up within 192.0.2.0/24).
    EXPECT_EQ(text.find("192.0.2.5:"), std::string::npos);
    EXPECT_EQ(text.find("192.0.2.6:"), std::string::npos);
    EXPECT_NE(text.find("  account 3: registered, sip:anon"), std::string::npos) << text;
    EXPECT_NE(text.find("  account 4: unknown, sip:example.com\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  call 7: confirmed, media at "), std::string::npos) << text;
    EXPECT_NE(text.find("  call 8: unknown\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  call 7: PCMU to "), std::string::npos) << text;
    EXPECT_NE(text.find(", sent 50, received 49, lost 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  call 8: busy on another thread, not waited for\n"), std::string::npos) << text;

    // With a key, the user part is a 16-digit pseudonym, the same every time.
    auto keyed = redact::new_redactor(SecretBytes(std::vector<std::uint8_t>(32, 0x42)));
    const std::string a = engine_state_dump(in, "", keyed, 16383);
    // The second redactor has handed out nothing yet, so equal texts show that the pseudonyms
    // follow from the key and not from what the first one remembered.
    auto keyed2 = redact::new_redactor(SecretBytes(std::vector<std::uint8_t>(32, 0x42)));
    EXPECT_EQ(a, engine_state_dump(in, "", keyed2, 16383));
    const auto at = a.find("account 3: registered, sip:");
    ASSERT_NE(at, std::string::npos);
    // The searched text is 27 characters long, so the user part starts at offset 27 and its 16
    // digits must be followed directly by the at sign.
    const std::string user = a.substr(at + 27, 16);
    EXPECT_EQ(user.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_EQ(a[at + 27 + 16], '@');
}

TEST(EngineState, ListsStopAtThirtyTwo) {
    EngineStateInputs in;
    // Of 40 calls the first 32 are listed and the other 8 only counted; the heading still gives
    // 40.
    for (std::uint32_t i = 1; i <= 40; ++i) in.calls.push_back({i, std::uint8_t{0}, std::nullopt});
    auto r = keyless();
    const std::string text = engine_state_dump(in, "", r, 16383);
    EXPECT_NE(text.find("  call 32: calling\n  ... and 8 more\nmedia sessions: 0\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("call 33:"), std::string::npos);
    EXPECT_NE(text.find("calls: 40\n"), std::string::npos);
}

TEST(EngineState, CutToBudget) {
    struct Case {
        std::string text;
        std::size_t budget;
        std::string out;
    };
    const std::string e3 = "\xe2\x82\xac";  // a three-byte character
    // The mark takes 13 bytes, so budget 12 leaves nothing at all and 15 leaves two characters
    // before it. With the three-byte character after "a", budget 16 leaves 3 bytes, which would
    // split it, so the cut falls back to "a"; 17 leaves 4 and keeps it whole. Text that fits
    // exactly is not cut.
    const Case cases[] = {
        {"short", 5, "short"},
        {"0123456789abcdefghij", 20, "0123456789abcdefghij"},
        {"0123456789abcdefghij", 12, ""},
        {"0123456789abcdefghij", 13, "\n[truncated]\n"},
        {"0123456789abcdefghij", 15, "01\n[truncated]\n"},
        {"a" + e3 + "0123456789abcdefghij", 14, "a\n[truncated]\n"},
        {"a" + e3 + "0123456789abcdefghij", 16, "a\n[truncated]\n"},
        {"a" + e3 + "0123456789abcdefghij", 17, "a" + e3 + "\n[truncated]\n"},
        {e3 + "0123456789abcdefghij", 15, "\n[truncated]\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(cut_to_budget(c.text, c.budget), c.out) << c.text << " " << c.budget;

    // A long section ends with the mark, within the budget, on a character boundary.
    EngineStateInputs in;
    std::string section;
    while (section.size() < 20000) section += "failure: caf" + e3 + " x\n";
    auto r = keyless();
    const std::string text = engine_state_dump(in, section, r, 16300);
    // At most the budget, not exactly it, because stepping back to a character boundary can leave
    // a byte or two unused.
    EXPECT_LE(text.size(), 16300u);
    EXPECT_TRUE(text.ends_with("\n[truncated]\n"));
    EXPECT_TRUE(utf8::is_valid(text));
}

}  // namespace
}  // namespace brenvo::diag
