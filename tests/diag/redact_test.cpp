// Redaction of free text, SDP key lines and whole SIP messages.

#include "diag/redact.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/message/parser.h"

namespace brenvo::diag::redact {
namespace {

// Checks two strengths of redaction over free text, SDP key lines and SIP messages. The
// pseudonymising form takes a Redactor, removes secrets and replaces users and addresses; the
// secrets-only form needs no Redactor and leaves identities readable. Small tables fix the exact
// output, long runs and random lines test the scanning, and a set of sample messages with known
// secrets planted in them goes through both forms. Exact pseudonyms such as anon1 hold only for a
// fresh keyless redactor, because its numbers follow the order of first use.
Redactor keyless() { return new_redactor(std::nullopt); }

struct TextCase {
    const char* input;
    const char* pseudonymized;  // by a fresh keyless redactor
    const char* stripped;
};

TEST(RedactText, FreeTextForms) {
    // In the third row blanks stand before the colon, and the cut falls right after the colon with
    // no space added, as cut_credentials does it; the rows before it get one space. In the row
    // with "sips::pw@h" the user is empty, so it takes no pseudonym. "xsip:" is no scheme because
    // a letter runs into it, and "10.0.0.1." is no address because the full stop belongs to the
    // run.
    const TextCase cases[] = {
        // Header rule: one space before REDACTED, line end kept, folded rest dropped.
        {"Authorization: Digest username=\"bob\", response=\"6629fae4\"\r\n nonce=\"x\"\r\nCSeq: 1 INVITE\r\n",
         "Authorization: REDACTED\r\nCSeq: 1 INVITE\r\n", "Authorization: REDACTED\r\nCSeq: 1 INVITE\r\n"},
        {"Proxy-Authorization:Digest response=\"ab\"\n", "Proxy-Authorization: REDACTED\n",
         "Proxy-Authorization: REDACTED\n"},
        {"AUTHORIZATION \t: Basic Ym9iOnB3", "AUTHORIZATION \t:REDACTED", "AUTHORIZATION \t:REDACTED"},
        // Markers cut at the earliest end; the rest of the line goes.
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4\r\n",
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:REDACTED\r\n",
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:REDACTED\r\n"},
        {"got k=base64:c2VjcmV0 and a=ice-pwd:pw\n", "got k=base64:REDACTED\n", "got k=base64:REDACTED\n"},
        {"no authorization here\n", "no authorization here\n", "no authorization here\n"},
        // URIs: user and IPv4 host replaced, port kept; trace keeps identities.
        // The password goes before the pseudonym: one user, one pseudonym, with or without it.
        {"sip:bob:secret@example.com sip:bob@example.com sips::pw@h", "sip:anon1@example.com sip:anon1@example.com sips:@h",
         "sip:bob:REDACTED@example.com sip:bob@example.com sips::REDACTED@h"},
        {"call to sip:bob@10.0.0.1:5060 now", "call to sip:anon1@192.0.2.0:5060 now",
         "call to sip:bob@10.0.0.1:5060 now"},
        {"xsip:bob@example.com <sip:carol@example.com> \"sips:dave@example.com\"",
         "xsip:bob@example.com <sip:anon1@example.com> \"sips:anon2@example.com\"",
         "xsip:bob@example.com <sip:carol@example.com> \"sips:dave@example.com\""},
        {"tel:+1-201-555-0123;phone-context=example.com", "tel:anon1;phone-context=example.com",
         "tel:+1-201-555-0123;phone-context=example.com"},
        {"From: <SIP:bob:s3cret@example.com>", "From: <SIP:anon1@example.com>", "From: <SIP:bob:REDACTED@example.com>"},
        {"sip:example.com", "sip:example.com", "sip:example.com"},
        // Schemes in any case, and an address between bytes that are not ASCII.
        {"Tel:+15550123 and SiPs:carol@10.0.0.3", "Tel:anon1 and SiPs:anon2@192.0.2.0",
         "Tel:+15550123 and SiPs:carol@10.0.0.3"},
        {"\xc3\xa9" "10.0.0.4\xc3\xa9 DiGeSt abc", "\xc3\xa9" "192.0.2.0\xc3\xa9 DiGeSt REDACTED",
         "\xc3\xa9" "10.0.0.4\xc3\xa9 DiGeSt REDACTED"},
        // Addresses need the whole run to read as one: no trailing full stop, no clock.
        {"from 10.0.0.1. at 12:30:45 port 5060", "from 10.0.0.1. at 12:30:45 port 5060",
         "from 10.0.0.1. at 12:30:45 port 5060"},
        {"host10.0.0.2 and [2001:DB8:0:0::5]:5060 and 1.2.3.4", "host192.0.2.0 and [2001:db8::1]:5060 and 192.0.2.1",
         "host10.0.0.2 and [2001:DB8:0:0::5]:5060 and 1.2.3.4"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte", "bad \xef\xbf\xbd byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Redactor r = keyless();
        EXPECT_EQ(pseudonymize_text(c.input, r), c.pseudonymized);
        EXPECT_EQ(strip_text_secrets(c.input), c.stripped);
    }
}

// Long runs of address characters that never read as one: unchanged, and in
// one pass (a scan per position would take minutes here under the sanitizers).
TEST(RedactText, LongAddressLikeRuns) {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "1:";
    text += ' ';
    for (int i = 0; i < 100000; ++i) text += "9.";
    Redactor r = keyless();
    // The text must come back unchanged, and the two maps must stay empty: a failed reading may
    // not use up a pseudonym.
    EXPECT_EQ(pseudonymize_text(text, r), text);
    EXPECT_TRUE(r.ipv4.empty());
    EXPECT_TRUE(r.ipv6.empty());
}

// Regression: every scheme in a run of schemes scanned the rest of the run
// again, so "sip:" repeated took quadratic time in both free-text forms.
TEST(RedactText, LongRunsOfSchemes) {
    struct Case {
        const char* unit;
        const char* pseudonymized;
        const char* stripped;
    };
    // Each unit is repeated 50000 times with its expected output built alongside. The user is the
    // same each time, so the redactor's memory keeps it at anon1 throughout. In the last row
    // "tel:" after a hyphen still counts as a scheme, and the semicolon ends the number.
    const Case cases[] = {
        {"sip:", "sip:", "sip:"},
        {"sips:", "sips:", "sips:"},
        {"sip:a@", "sip:anon1@", "sip:a@"},
        {"sip:a:b@", "sip:anon1@", "sip:a:REDACTED@"},
        {"sip:x-tel:1;", "sip:x-tel:anon1;", "sip:x-tel:1;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit);
        std::string text, pseudonymized, stripped;
        for (int i = 0; i < 50000; ++i) {
            text += c.unit;
            pseudonymized += c.pseudonymized;
            stripped += c.stripped;
        }
        Redactor r = keyless();
        EXPECT_EQ(pseudonymize_text(text, r), pseudonymized);
        EXPECT_EQ(strip_text_secrets(text), stripped);
    }
}

TEST(RedactText, KeyedPseudonymsAreStableAcrossLines) {
    Redactor r = new_redactor(key_from_salt(as_bytes(std::string_view("0123456789abcdef"))).value());
    const std::string a = pseudonymize_text("sip:alice@example.com", r);
    const std::string b = pseudonymize_text("to <sip:alice@example.com>", r);
    // The output is the fixed text plus 16 hex digits for the user. The calls after it show that
    // neither the surrounding text nor the direct call to pseudonym changes those digits.
    ASSERT_EQ(a.size(), std::string("sip:@example.com").size() + 16);
    EXPECT_EQ(b, "to <" + a + ">");
    EXPECT_EQ(a, "sip:" + pseudonym(r, "alice") + "@example.com");
}

TEST(RedactText, CutCredentials) {
    // The marker that ends first decides, so "digest " wins over the later "inline:". The line end
    // comes back apart from the kept text, so that a caller can put the replacement between them.
    // An empty ending means a cut on a line without a line end, while no ending at all means that
    // nothing was cut and kept holds the whole line.
    const auto cut = cut_credentials("X digest abc inline:q\r\n");
    EXPECT_EQ(cut.kept, "X digest ");
    EXPECT_EQ(cut.ending, "\r\n");
    EXPECT_EQ(cut_credentials("authorization:\r").ending, "\r");
    EXPECT_EQ(cut_credentials("inline:k").ending, "");
    EXPECT_FALSE(cut_credentials("plain\n").ending);
    EXPECT_EQ(cut_credentials("plain\n").kept, "plain\n");
}

// The cut against its plain reading (every offset compared in full) over
// random lines of marker pieces in mixed case, near-misses and odd bytes.
TEST(RedactText, CutCredentialsMatchesThePlainReading) {
    // The pieces can join into markers across their borders, such as "digest" followed by a blank.
    // 0xc4 is "D" with the top bit set and "$" is "d" with one bit cleared, so a comparison that
    // only masks bits would wrongly take them for the letter.
    const std::vector<std::string_view> words = {"digest ", "inline:", "k=clear:", "k=base64:", "k=uri:",
                                                 "a=key-mgmt:", "a=ice-pwd:", "authorization", ":", " ", "\t",
                                                 "\x01", "DIGEST ", "InLiNe:", "AUTHORIZATION", "Authorizatio",
                                                 "digest", "k=", "a=", "$", "D", "\xc4", "\x7f", "\r\n", "x"};
    // Finds the cut the slow way: the first "authorization" that has a colon after it, with only
    // blanks or control bytes between, then the first hit of each marker, keeping the smallest
    // end. For "digest authorization:" the header rule gives 21 and the marker 7, so 7 is the cut.
    auto plain = [](std::string_view line) {
        static constexpr std::string_view markers[] = {"digest ", "inline:", "k=clear:", "k=base64:",
                                                       "k=uri:",  "a=key-mgmt:", "a=ice-pwd:"};
        // Folds only the first argument, so the second must be lower case. It reads as many bytes
        // as the second has, and the loops below stop early enough for the line to have them.
        auto ieq = [](std::string_view a, std::string_view b) {
            for (std::size_t i = 0; i < b.size(); ++i) {
                const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
                if (lower(a[i]) != b[i]) return false;
            }
            return true;
        };
        std::optional<std::size_t> cut;
        // A hit without a colon does not end the search, because a later "authorization" on the
        // same line may have one.
        for (std::size_t k = 0; k + 13 <= line.size() && !cut; ++k) {
            if (!ieq(line.substr(k), "authorization")) continue;
            std::size_t j = k + 13;
            while (j < line.size() && (static_cast<unsigned char>(line[j]) < '!' || line[j] == '\x7f')) ++j;
            if (j < line.size() && line[j] == ':') cut = j + 1;
        }
        for (std::string_view m : markers) {
            for (std::size_t k = 0; k + m.size() <= line.size(); ++k) {
                if (ieq(line.substr(k), m)) {
                    if (!cut || k + m.size() < *cut) cut = k + m.size();
                    // One hit per marker is enough: later hits of the same marker end later and
                    // cannot lower the cut.
                    break;
                }
            }
        }
        return cut;
    };
    // A fixed seed gives the same lines on each run, so a failure can be repeated.
    std::mt19937 rng(33);
    for (int round = 0; round < 20000; ++round) {
        std::string line;
        const int pieces = 1 + int(rng() % 8);
        for (int p = 0; p < pieces; ++p) line += words[rng() % words.size()];
        const auto cut = cut_credentials(line);
        const auto expected = plain(line);
        // Whether there is a cut is compared first, because expected may only be opened when it
        // holds a value.
        ASSERT_EQ(cut.ending.has_value(), expected.has_value()) << line;
        if (expected) {
            ASSERT_EQ(cut.kept, std::string_view(line).substr(0, *expected)) << line;
        } else {
            ASSERT_EQ(cut.kept, line);
        }
    }
}

struct SdpCase {
    const char* line;
    // No value means the line is not a key line at all. A key line that needs no change, such as
    // "k=prompt", still gives its text back.
    std::optional<std::string> expected;
};

TEST(RedactText, SdpKeyLines) {
    // Unlike the free-text form, this one keeps what follows a key: "inline:k1|2^20;inline:k2 x"
    // loses k1 and k2 but keeps the lifetime and the trailing x. "k=prompt" carries no key and
    // stays, in either case and with blanks, while "k=clearkey" has no method before a colon, so
    // its whole value goes. For key-mgmt the first word is the protocol and is kept; with no word
    // there, only the replacement is written.
    const SdpCase cases[] = {
        {"a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj|2^20|1:32\r\n",
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:REDACTED|2^20|1:32\r\n"},
        {"A=CRYPTO:2 F8_128 INLINE:k1|2^20;inline:k2 x\n", "A=CRYPTO:2 F8_128 INLINE:REDACTED|2^20;inline:REDACTED x\n"},
        {"k=prompt\r\n", "k=prompt\r\n"},
        {"k= PROMPT \r\n", "k= PROMPT \r\n"},
        {"k=base64:c2VjcmV0\r\n", "k=base64:REDACTED\r\n"},
        {"k=uri:https://keys.example.com/k\n", "k=uri:REDACTED\n"},
        {"k=clearkey\n", "k=REDACTED\n"},
        {"a=key-mgmt:mikey AQAFgM0XflABAAAAAAAAAAAAAAsAyONQ6gAAAAAJAAAAAAAA\r\n", "a=key-mgmt:mikey REDACTED\r\n"},
        {"a=key-mgmt:  \r\n", "a=key-mgmt: REDACTED\r\n"},  // no protocol token
        {"a=key-mgmt: x", "a=key-mgmt:x REDACTED"},
        {"a=key-mgmt:", "a=key-mgmt: REDACTED"},
        {"  a=ice-pwd:asd88fgpdd777uzjYhagZg\r\n", "  a=ice-pwd:REDACTED\r\n"},
        {"a=ice-pwd:", "a=ice-pwd:REDACTED"},
        {"a=ice-ufrag:8hhY\r\n", std::nullopt},
        {"v=0\r\n", std::nullopt},
        {"k\r\n", std::nullopt},
        {"\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(redact_sdp_key_line(c.line), c.expected);
    }
}

// Passes the failure through: no value comes back when the message does not parse.
std::optional<std::string> pseudo(std::string_view message, Redactor& r) {
    return pseudonymize_message(as_bytes(message), r);
}

TEST(RedactMessage, RegisterPseudonymisedExactly) {
    const std::string in =
        "REGISTER sip:registrar.example.com SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 10.1.2.3:5060;branch=z9hG4bK1\r\n"
        "f: \"Bob\" <sip:bob@example.com>;tag=abc\r\n"
        "To: <sip:bob@example.com>\r\n"
        "Call-ID: 1@10.1.2.3\r\n"
        "CSeq: 1 REGISTER\r\n"
        "Contact:  * \r\n"
        "Authorization: Digest username=\"bob\", response=\"0123abcd\"\r\n"
        "Content-Length: 0\r\n\r\n";
    Redactor r = keyless();
    EXPECT_EQ(pseudo(in, r),
              "REGISTER sip:registrar.example.com SIP/2.0\r\n"
              "Via: SIP/2.0/UDP 192.0.2.0:5060;branch=z9hG4bK1\r\n"
              "f: anon1 <sip:anon2@example.com>;tag=abc\r\n"
              "To: <sip:anon2@example.com>\r\n"
              "Call-ID: 1@192.0.2.0\r\n"
              "CSeq: 1 REGISTER\r\n"
              "Contact: *\r\n"
              "Authorization: REDACTED\r\n"
              "Content-Length: 0\r\n\r\n");
}

TEST(RedactMessage, InviteWithSdpAndCredentials) {
    // The two origin lines differ in the case of the type letter. Only the lower-case "o=" is read
    // as an origin with a user name, so alice must go and carol stays, while the address is
    // replaced in both.
    const std::string body =
        "v=0\r\n"
        "o=alice 2890844526 2890844526 IN IP4 10.9.8.7\r\n"
        "O=carol 1 1 IN IP4 10.9.8.7\r\n"
        "c=IN IP6 2001:db8:85a3::8a2e:370:7334\r\n"
        "m=audio 49170 RTP/SAVP 0\r\n"
        "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:NzB4d1BINUAvLEw6UzF3WSJ+PSdFcGdUJShpX1Zj|2^20|1:32\r\n";
    const std::string in =
        "INVITE sip:bob:bobpass@198.51.100.20:5070;transport=udp SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 10.9.8.7;branch=z9hG4bKx\r\n"
        "From: Alice <sips:alice:alicepass@atlanta.example.com>;tag=1928301774\r\n"
        "To: <tel:+15551234567;phone-context=example.com>\r\n"
        "m: <sip:alice@10.9.8.7>;expires=60, \"A B\" <sip:ab@[2001:db8::9]>;q=0.5\r\n"
        "Route: <sip:p1.example.com;lr>, <sip:10.0.0.9;lr>\r\n"
        "Refer-To: <sip:eve:evepass@example.com>\r\n"
        "Proxy-Authorization: Digest username=\"alice\",\r\n response=\"feedface\"\r\n"
        "P-Asserted-Identity: \"Alice L\" <sip:alice@atlanta.example.com>\r\n"
        "Call-ID: a84b4c76e66710\r\n"
        "CSeq: 314159 INVITE\r\n"
        "Content-Type: application/sdp\r\n"
        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Redactor r = keyless();
    const auto out = pseudo(in, r);
    ASSERT_TRUE(out);
    const std::string& o = *out;
    // Each piece stands for one place a secret or identity can sit: passwords in the request line,
    // From and Refer-To, credentials on a folded line, the SRTP key, addresses in headers and
    // body, display names with and without quotes, and a tel number.
    for (const char* gone : {"bobpass", "alicepass", "evepass", "feedface", "NzB4d1BINUAv", "10.9.8.7",
                             "198.51.100.20", "8a2e", "Alice", "alice", "+1555"}) {
        EXPECT_EQ(o.find(gone), std::string::npos) << gone << "\n" << o;
    }
    for (const char* kept : {":5070;transport=udp SIP/2.0\r\n", ";tag=1928301774\r\n", ";phone-context=example.com>",
                             ";expires=60, ", ";q=0.5\r\n", "<sip:p1.example.com;lr>, <sip:", "Call-ID: a84b4c76e66710\r\n",
                             "Proxy-Authorization: REDACTED\r\nP-Asserted-Identity: ", "O=carol 1 1 IN IP4 "}) {
        EXPECT_NE(o.find(kept), std::string::npos) << kept << "\n" << o;
    }
    EXPECT_NE(o.find("inline:REDACTED|2^20|1:32\r\n"), std::string::npos);
    // In Refer-To only the password goes and the user stays, unlike in From or Contact.
    EXPECT_NE(o.find("<sip:eve:REDACTED@example.com>"), std::string::npos);
    EXPECT_NE(o.find("[2001:db8::"), std::string::npos);

    std::vector<message::HeaderSpan> spans;
    // The output is parsed again so that Content-Length is compared with the body as a receiver
    // would measure it.
    auto again = message::parse(as_bytes(o), spans);
    ASSERT_TRUE(again) << o;
    const auto cl = message::header_value(*again, message::HeaderName::Tag::ContentLength);
    ASSERT_TRUE(cl);
    EXPECT_EQ(*cl, std::to_string(again->body_length()));
    // Without this the check above could pass with the old Content-Length copied over unchanged.
    EXPECT_NE(again->body_length(), body.size());  // the body did change length
}

TEST(RedactMessage, OddPieces) {
    Redactor r = keyless();
    // A response keeps its reason; a compact name is written as received.
    const auto out = pseudo("SIP/2.0 486 Busy Here\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK2\r\n"
                            "o: x\r\nl: 0\r\n\r\n", r);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "SIP/2.0 486 Busy Here\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK2\r\no: x\r\nl: 0\r\n\r\n");
    EXPECT_FALSE(pseudo("\x16\x03\x01 not sip", r));
    // The secrets-only form cannot fail: where the pseudonymising form gives nothing for
    // unreadable input, this one hands the bytes back unchanged.
    EXPECT_EQ(strip_message_secrets(as_bytes(std::string_view("\x16\x03\x01 not sip"))), "\x16\x03\x01 not sip");
}

TEST(RedactMessage, SecretsOnlyForm) {
    // The credentials are folded over three lines, each with a different line end, and both
    // continuations must go with the header. The line end after the replacement is the one from
    // the header's first line. The byte 0xff has to survive as it is here, whereas the free-text
    // form turns it into U+FFFD. The last line has no line end and gets none.
    const std::string in =
        "INVITE sip:bob:pw1@example.com SIP/2.0\r\n"
        "Authorization :Digest response=\"aa\"\n"
        "\tnonce=\"bb\"\r"
        " opaque=\"cc\"\r\n"
        "From: <sip:alice@10.0.0.1>\r\n"
        "X: \xff sip:u:pw2@h\r\n"
        "\r\n"
        "a=ice-pwd:icepw\r\n"
        "k=prompt";
    EXPECT_EQ(strip_message_secrets(as_bytes(in)),
              "INVITE sip:bob:REDACTED@example.com SIP/2.0\r\n"
              "Authorization: REDACTED\n"
              "From: <sip:alice@10.0.0.1>\r\n"
              "X: \xff sip:u:REDACTED@h\r\n"
              "\r\n"
              "a=ice-pwd:REDACTED\r\n"
              "k=prompt");
}

TEST(RedactMessage, SecretsOnlyFormKeepsContentLengthTrue) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string key_line = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR\r\n";
    const std::string body = "v=0\r\n" + key_line;
    const std::string new_body = "v=0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:REDACTED\r\n";
    const std::string head = "INVITE sip:b@example.com SIP/2.0\r\nCall-ID: x\r\n";
    // The new length is written only when redaction changed the body, which is why the wrong 99
    // stays 99. The compact row uses bare line feeds and a blank after the number, and both must
    // survive around the new value. In the row without a blank line the key line still belongs to
    // the headers, so it is redacted but the length stays 0.
    const Case cases[] = {
        // Full and compact names, spacing kept around the new value.
        {head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
         head + "Content-Length: " + std::to_string(new_body.size()) + "\r\n\r\n" + new_body},
        {head + "l:" + std::to_string(body.size()) + " \n\n" + body,
         head + "l:" + std::to_string(new_body.size()) + " \n\n" + new_body},
        // A body that keeps its length leaves a wrong Content-Length as it was.
        {head + "Content-Length: 99\r\n\r\nv=0\r\n", head + "Content-Length: 99\r\n\r\nv=0\r\n"},
        // A key line among the headers (no body) is not a body change.
        {head + "Content-Length: 0\r\n" + key_line, head + "Content-Length: 0\r\n" +
                                                         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:REDACTED\r\n"},
        // A value that is not a number is left alone.
        {head + "Content-Length: ten\r\n\r\n" + body, head + "Content-Length: ten\r\n\r\n" + new_body},
    };
    for (const Case& c : cases) EXPECT_EQ(strip_message_secrets(as_bytes(c.in)), c.out) << c.in;
}

// ---- every torture message, with planted secrets, through every form ----

std::vector<std::filesystem::path> torture_files() {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(BRENVO_TEST_DATA "/sip-torture")) {
        if (e.path().extension() == ".dat") files.push_back(e.path());
    }
    // Directory order is unspecified, so sorting makes each run take the files in the same order.
    std::sort(files.begin(), files.end());
    return files;
}

std::string read_file(const std::filesystem::path& p) {
    // Binary mode matters because line ends are part of what is tested. A file that cannot be
    // opened reads as empty text.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each string stands in the planted headers or the planted body below and must match there letter
// for letter. A secret changed in one place only would make the search for it pass without testing
// anything.
const std::vector<std::string> kSecrets = {
    "6629fae49393a05397450978507c4ef1", "proxyresp0042cafe", "pw-hunter2", "pw-contact77", "pw-refer99",
    "PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR", "c2VjcmV0LWtleS1iYXNlNjQ", "AQAFgM0XflABAAAAAAAAAAAAAAsAyO",
    "asd88fgpdd777uzjYhagZg", "cleartextkey99", "uriKeyMaterial31", "pw-bodyuri5",
};

// The proxy credentials are folded so that the secret sits on the continuation line, and the
// passwords sit in headers of different kinds.
const char* const kPlantedHeaders =
    "Authorization: Digest username=\"alice\", realm=\"atlanta.com\", nonce=\"84a4cc6f\", "
    "uri=\"sip:bob@biloxi.com\", response=\"6629fae49393a05397450978507c4ef1\"\r\n"
    "Proxy-Authorization:Digest username=\"alice\",\r\n response=\"proxyresp0042cafe\"\r\n"
    "Contact: <sip:dave:pw-contact77@host.example.net>\r\n"
    "Refer-To: <sip:carol:pw-hunter2@192.0.2.77>\r\n"
    "P-Asserted-Identity: \"Alice Liddell\" <sip:alice.liddell:pw-refer99@198.51.100.9>\r\n";

// The first line is not a key line, so its password is caught only by the rule for URIs. The other
// lines cover the key forms that redact_sdp_key_line handles.
const char* const kPlantedBody =
    "u=sip:frank:pw-bodyuri5@example.org\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:4\r\n"
    "k=base64:c2VjcmV0LWtleS1iYXNlNjQ=\r\n"
    "a=key-mgmt:mikey AQAFgM0XflABAAAAAAAAAAAAAAsAyO\r\n"
    "a=ice-pwd:asd88fgpdd777uzjYhagZg\r\n"
    "k=clear:cleartextkey99\r\n"
    "k=uri:uriKeyMaterial31\r\n";

// The message with the planted headers after its start line, the planted SDP
// lines after its body and every Content-Length rewritten; none when it does
// not parse to begin with.
std::optional<std::string> plant(const std::string& original) {
    std::vector<message::HeaderSpan> spans;
    auto m = message::parse(as_bytes(original), spans);
    if (!m) return std::nullopt;
    // The body is built first, since the length written into the headers has to count the planted
    // lines too.
    const std::string body = std::string(m->body()) + kPlantedBody;
    const std::size_t first_end = original.find('\n') + 1;
    std::string out = original.substr(0, first_end) + kPlantedHeaders;
    // pos marks how far the original has been copied. Each Content-Length is handled by copying up
    // to its value, writing the new number and stepping over the old one, so a message with
    // several of them gets each one rewritten and keeps its own spacing.
    std::size_t pos = first_end;
    bool has_length = false;
    for (const auto& s : m->headers()) {
        if (message::is_content_length_name(m->header_name_text(s))) {
            out += original.substr(pos, s.value_start - pos) + std::to_string(body.size());
            pos = s.value_end;
            has_length = true;
        }
    }
    out += original.substr(pos, m->body_start() - pos);
    if (!has_length) {
        // Before the blank line that ends the headers.
        const std::size_t blank = out.size() - (out.ends_with("\r\n\r\n") ? 2 : 1);
        out.insert(blank, "Content-Length: " + std::to_string(body.size()) + "\r\n");
    }
    return out + body;
}

void expect_no_secret(const std::string& text, const char* form) {
    for (const auto& secret : kSecrets) {
        EXPECT_EQ(text.find(secret), std::string::npos) << form << " kept " << secret << "\n" << text;
    }
}

TEST(RedactTorture, EveryMessageThroughEveryForm) {
    const auto files = torture_files();
    // A missing or nearly empty data directory would otherwise let the loop pass without checking
    // much.
    ASSERT_GE(files.size(), 30u);
    int planted = 0;
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        const std::string original = read_file(path);
        const auto salt = as_bytes(std::string_view("torture test salt"));
        Redactor keyed = new_redactor(key_from_salt(salt).value());
        Redactor anon = keyless();

        // Unplanted: parse failure and pseudonymising failure coincide; the
        // secrets-only form changes only credential lines and URI passwords.
        std::vector<message::HeaderSpan> spans;
        const bool parses = message::parse(as_bytes(original), spans).has_value();
        EXPECT_EQ(pseudonymize_message(as_bytes(original), keyed).has_value(), parses);
        // Leaving out the first letter covers both cases of it. Messages with credentials are
        // passed over because a dropped continuation line would put the line-by-line comparison
        // out of step.
        if (original.find("uthorization") == std::string::npos) {
            const std::string stripped = strip_message_secrets(as_bytes(original));
            std::size_t a = 0;
            std::size_t b = 0;
            while (a < original.size() || b < stripped.size()) {
                // The lower of the two values turns "not found" into the end of the text, so a
                // last line without a line feed is compared as well.
                const std::size_t ea = std::min(original.find('\n', a), original.size());
                const std::size_t eb = std::min(stripped.find('\n', b), stripped.size());
                const std::string_view la(original.data() + a, ea - a);
                const std::string_view lb(stripped.data() + b, eb - b);
                if (la != lb) {
                    // A password in a URI is the only thing that may change a line here, and its
                    // replacement always has this form.
                    EXPECT_NE(lb.find(":REDACTED@"), std::string_view::npos) << la;
                }
                a = ea + 1;
                b = eb + 1;
            }
        }

        const auto message = plant(original);
        if (!message) continue;
        ++planted;
        {
            std::vector<message::HeaderSpan> s;
            // Checks the test's own work: a failure here lies in plant, not in the redaction.
            ASSERT_TRUE(message::parse(as_bytes(*message), s)) << "planting broke the message";
        }
        // The same message goes through a keyed and a keyless redactor, since their pseudonyms
        // differ in length and so lead to different body lengths.
        for (Redactor* r : {&keyed, &anon}) {
            const auto out = pseudonymize_message(as_bytes(*message), *r);
            ASSERT_TRUE(out);
            expect_no_secret(*out, "pseudonymize_message");
            for (const char* identity : {"Alice Liddell", "alice.liddell", "198.51.100.9", "192.0.2.77"}) {
                EXPECT_EQ(out->find(identity), std::string::npos) << identity << "\n" << *out;
            }
            std::vector<message::HeaderSpan> s;
            auto again = message::parse(as_bytes(*out), s);
            ASSERT_TRUE(again) << *out;
            for (const auto& span : again->headers()) {
                if (message::is_content_length_name(again->header_name_text(span))) {
                    EXPECT_EQ(again->header_value_text(span), std::to_string(again->body_length()));
                }
            }
            // Ties the body to the real end of the output, so the length check above cannot pass
            // on a body that was cut short.
            EXPECT_EQ(again->body_length(), again->bytes().size() - again->body_start());
            // The whole message is also given to the free-text form, which sees only lines and
            // must find the same secrets without knowing headers from body.
            expect_no_secret(pseudonymize_text(*message, *r), "pseudonymize_text");
        }
        const std::string stripped = strip_message_secrets(as_bytes(*message));
        expect_no_secret(stripped, "strip_message_secrets");
        {
            // The key lines changed the body's length: Content-Length follows it.
            std::vector<message::HeaderSpan> s;
            auto again = message::parse(as_bytes(stripped), s);
            ASSERT_TRUE(again) << stripped;
            for (const auto& span : again->headers()) {
                if (message::is_content_length_name(again->header_name_text(span))) {
                    EXPECT_EQ(again->header_value_text(span), std::to_string(again->body_length()));
                }
            }
            EXPECT_EQ(again->body_length(), again->bytes().size() - again->body_start());
        }
        // The secrets-only form must keep the user and the address as they were and replace the
        // password alone.
        EXPECT_NE(stripped.find("alice.liddell:REDACTED@198.51.100.9"), std::string::npos);
        expect_no_secret(strip_text_secrets(*message), "strip_text_secrets");
    }
    // Messages that do not parse are skipped, so this makes sure that enough of them went through
    // the checks on planted secrets.
    EXPECT_GE(planted, 15);
}

}  // namespace
}  // namespace brenvo::diag::redact
