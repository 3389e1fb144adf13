/*
 * Checks the readers of single header values, from CSeq and RAck to challenges, dates and digit
 * runs. Tables pair literal values with the fields or the refusal text they must give. Where a
 * reader has a fast path, a slow plain reading written here runs over the same fixed and generated
 * texts, and the two must agree on what is accepted and what is read. The plain readings of CSeq
 * and of auth parameters still call library helpers such as parse_method and is_token, so a wrong
 * helper could mislead both sides alike. The last test takes its values from RFC 4475 messages
 * through load_torture.
 */
#include "core/message/header_grammar.h"

#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "grammar_torture.h"

namespace brenvo::message::header {
namespace {

using testing::load_torture;

// Returns an owned copy, so the text does not depend on the error object, which many calls below
// take from a temporary result.
std::string reason_of(const FieldError& e) { return std::string(e.reason_text()); }

TEST(CSeqReading, NumbersMethodsAndRefusals) {
    // Leading zeros do not change the number, a fold counts as blank, and methods are
    // case-sensitive: "1 invite" is an extension, not INVITE. 4294967295 is 2^32 - 1, the largest
    // number that fits.
    const struct {
        std::string_view value;
        std::uint32_t number;
        std::string_view method;
        Method::Tag tag;
    } good[] = {
        {"1 INVITE", 1, "INVITE", Method::Tag::Invite},
        {"  314 \t REGISTER  ", 314, "REGISTER", Method::Tag::Register},
        {"4294967295 BYE", 4294967295u, "BYE", Method::Tag::Bye},
        {"01 ACK", 1, "ACK", Method::Tag::Ack},
        {"1 foo", 1, "foo", Method::Tag::Extension},
        {"1 invite", 1, "invite", Method::Tag::Extension},
        {"0009\r\n  INVITE", 9, "INVITE", Method::Tag::Invite},
    };
    for (const auto& c : good) {
        auto r = parse_cseq(c.value);
        // An ASSERT, not an EXPECT, because the lines below read through r.
        ASSERT_TRUE(r.has_value()) << c.value;
        EXPECT_EQ(r->number, c.number);
        EXPECT_EQ(r->method.tag, c.tag);
        EXPECT_EQ(r->method.text(), c.method);
    }
    // The word count is judged first, so "1" is refused for its shape and not for a missing
    // method. A sign is not a digit, so "-1" and "+1" are refused alike. 4294967296 is one past
    // the 32-bit range and gets an error of its own kind instead of a malformed one.
    const struct {
        std::string_view value;
        std::optional<std::string_view> reason;  // none: OutOfRange
    } bad[] = {
        {"4294967296 BYE", std::nullopt},
        {"1", "CSeq is a number and a method"},
        {"1 INVITE x", "CSeq is a number and a method"},
        {"", "CSeq is a number and a method"},
        {"x INVITE", "expected digits"},
        {"-1 INVITE", "expected digits"},
        {"+1 ACK", "expected digits"},
        {"1 INV@ITE", "CSeq method is not a token"},
    };
    for (const auto& c : bad) {
        auto r = parse_cseq(c.value);
        ASSERT_FALSE(r.has_value()) << c.value;
        if (c.reason) {
            EXPECT_EQ(reason_of(r.error()), *c.reason) << c.value;
        } else {
            EXPECT_EQ(r.error(), FieldError::out_of_range()) << c.value;
        }
    }
}

// CSeq read as the grammar says: the value split at runs of SP, HT, CR and
// LF into exactly two words, digits and a method.
Result<CSeq, FieldError> cseq_by_words(std::string_view value) {
    // The words are views into value, not copies, so the caller can compare the address of the
    // method text with the one parse_cseq returns.
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < value.size();) {
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
        if (blank(value[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < value.size() && !blank(value[end])) ++end;
        // For "314 \t REGISTER" the first word is bytes 0 to 2; the three blanks are then skipped
        // one at a time before the second word starts.
        words.push_back(value.substr(i, end - i));
        i = end;
    }
    // The order of these tests is part of the expected result, since the errors are compared too:
    // shape, then digits, then range, then method. "4294967296 INV@ITE" is therefore out of range,
    // not a bad method.
    if (words.size() != 2) return fail(FieldError::malformed("CSeq is a number and a method"));
    const auto digits = grammar::read_digits(words[0]);
    if (!digits) return fail(FieldError::malformed("expected digits"));
    if (!digits->fits) return fail(FieldError::out_of_range());
    const auto method = parse_method(words[1]);
    if (!method) return fail(FieldError::malformed("CSeq method is not a token"));
    return CSeq{digits->value, *method};
}

// The nested loops give 13 * 12 * 6 * 5 * 2 = 9360 fixed values, and 20000 random ones follow.
TEST(CSeqReading, ShortFormAgreesWithTheWordReading) {
    // The one-SP form is read without splitting: numbers of one to eleven
    // digits (the form stops at nine), one or more blanks of every kind on
    // every side, known, lower-case, extension and refused methods, and stray
    // bytes anywhere.
    const std::string_view numbers[] = {"0", "1", "01", "1827", "999999999", "4294967295", "4294967296",
                                        "0000000001", "12345678901", "", "x1", "1x", "-1"};
    const std::string_view methods[] = {"INVITE", "REGISTER", "ACK", "invite", "FOO", "X.Y-z!", "INV@ITE",
                                        "SUBSCRIBEX", "", "INVITE x", "\"BYE\"", "Bye\x80"};
    const std::string_view gaps[] = {" ", "  ", "\t", " \t", "\r\n ", ""};
    const std::string_view ends[] = {"", " ", "\t", "\r\n", " x"};
    std::vector<std::string> values;
    for (const auto n : numbers) {
        for (const auto m : methods) {
            for (const auto g : gaps) {
                for (const auto e : ends) {
                    // Each end is used once behind and once in front, which fails in different
                    // ways: " x" behind "1 INVITE" makes a third word, while in front it gives "
                    // x1 INVITE", whose first word is not digits.
                    values.push_back(std::string(n) + std::string(g) + std::string(m) + std::string(e));
                    values.push_back(std::string(e) + std::string(n) + std::string(g) + std::string(m));
                }
            }
        }
    }
    // A fixed seed lets a rerun of the same build meet the same values again.
    std::mt19937 rng(1827);
    constexpr std::string_view kBytes = "0123456789 \tAINVTEregister@.";
    for (int i = 0; i < 20000; ++i) {
        // One to sixteen bytes; the filler is overwritten at every position by the next line.
        std::string v(1 + rng() % 16, ' ');
        for (char& c : v) c = kBytes[rng() % kBytes.size()];
        values.push_back(std::move(v));
    }
    for (const std::string& v : values) {
        SCOPED_TRACE(v);
        const auto got = parse_cseq(v);
        const auto want = cseq_by_words(v);
        // Must stop on a mismatch: below, either both errors or both values are read, which is
        // only valid when the two sides took the same branch.
        ASSERT_EQ(got.has_value(), want.has_value());
        if (!got) {
            EXPECT_EQ(got.error(), want.error());
            continue;
        }
        EXPECT_EQ(got->number, want->number);
        EXPECT_EQ(got->method.tag, want->method.tag);
        EXPECT_EQ(got->method.text(), want->method.text());
        // Both borrow the value's own method bytes.
        EXPECT_EQ(got->method.text().data(), want->method.text().data());
    }
}

TEST(QuoteSearch, EveryOffsetAgreesWithTheByteSearch) {
    // The search reads sixteen bytes a block: a quote or a backslash at every
    // offset of texts up to three blocks long, searched from every start.
    for (std::size_t n = 0; n <= 48; ++n) {
        // at == n leaves the text without a mark, so the search has to run to the end and return
        // n.
        for (std::size_t at = 0; at <= n; ++at) {
            for (const char mark : {'"', '\\'}) {
                std::string text(n, 'a');
                if (at < n) text[at] = mark;
                // When at equals n / 3 this overwrites the mark. That is harmless, because the
                // expected offset is computed from the finished text: for n = 6 and at = 2 nothing
                // is left to find and the answer is 6.
                if (n > 2) text[n / 3] = '\'';  // a byte next to the ones searched for
                // Starts run one past the end of the text; a start beyond the end must give n, as
                // the std::min below does.
                for (std::size_t from = 0; from <= n + 1; ++from) {
                    std::size_t want = std::min(from, n);
                    while (want < n && text[want] != '"' && text[want] != '\\') ++want;
                    // ASSERT ends the test at the first wrong offset, and the three numbers
                    // printed are enough to rebuild the case.
                    ASSERT_EQ(grammar::find_quote_or_backslash(text, from), want) << n << " " << at << " " << from;
                }
            }
        }
    }
}

// RAck differs from CSeq in having two numbers before the method, and both follow the same digit
// and range rules.
TEST(RAckReading, TwoNumbersAndAMethod) {
    auto r = parse_rack("776 1 INVITE");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->response_number, 776u);
    EXPECT_EQ(r->cseq_number, 1u);
    EXPECT_EQ(r->method.tag, Method::Tag::Invite);
    // Zero is accepted for both numbers, and an unknown method is accepted as long as it is a
    // token.
    EXPECT_TRUE(parse_rack("0 0 FOO").has_value());
    // With only two words the shape is refused before anything is said about the missing method.
    EXPECT_EQ(reason_of(parse_rack("1 2").error()), "RAck is two numbers and a method");
    EXPECT_EQ(reason_of(parse_rack("1 b INVITE").error()), "expected digits");
    EXPECT_EQ(parse_rack("1 4294967296 INVITE").error(), FieldError::out_of_range());
    // Numbers are tested before the method.
    EXPECT_EQ(reason_of(parse_rack("x 1 @").error()), "expected digits");
    // With both numbers good, the same "@" is now reached and reported.
    EXPECT_EQ(reason_of(parse_rack("1 1 @").error()), "RAck method is not a token");
}

// Covers how the main value is cut from its parameters, and which parts compare with case and
// which without.
TEST(EventAndMediaType, Readings) {
    auto e = parse_event("presence.winfo;id=\"a b\"");
    ASSERT_TRUE(e.has_value());
    // The dotted suffix stays part of the type, and the id is returned without its quotes.
    EXPECT_EQ(e->type, "presence.winfo");
    EXPECT_EQ(event_id(*e)->view(), "a b");
    // Blanks around ';', the case of the parameter name and the quotes make no difference to
    // equality. An id on one side only does, and so does the case of the package name, as the next
    // two lines show.
    EXPECT_TRUE(event_eq(*parse_event("refer;id=7"), *parse_event("refer ; ID=\"7\"")));
    EXPECT_FALSE(event_eq(*parse_event("refer;id=7"), *parse_event("refer")));
    EXPECT_FALSE(event_eq(*parse_event("refer"), *parse_event("Refer")));
    // Blanks before the ';' do not count as a name. A '/' is not allowed in one either, but that
    // is refused with a different text.
    EXPECT_EQ(reason_of(parse_event(" ;id=1").error()), "Event names no package");
    EXPECT_EQ(reason_of(parse_event("pres/ence").error()), "Event is not an event-type");

    // An empty reason marks an accepted value. The type ends at the first '/', so "text/plain/x"
    // has the subtype "plain/x". Blanks around the parts are dropped, but blanks within a part are
    // refused.
    const struct {
        std::string_view value;
        std::string_view type, subtype, reason;
    } media[] = {
        {"application/sdp", "application", "sdp", ""},
        {" text / plain ;charset=utf-8", "text", "plain", ""},
        {"text/plain/x", "text", "plain/x", ""},
        {"multipart/mixed;boundary=\"a;b/c\"", "multipart", "mixed", ""},
        {"text/", "", "", "media type is type/subtype"},
        {"/plain", "", "", "media type is type/subtype"},
        {"text", "", "", "media type has no subtype"},
        {"te xt/plain", "", "", "whitespace inside a media type"},
        {"text/plain x", "", "", "whitespace inside a media type"},
    };
    for (const auto& c : media) {
        auto m = parse_media_type(c.value);
        // Acceptance must match the table before either m or its error is read.
        ASSERT_EQ(m.has_value(), c.reason.empty()) << c.value;
        if (!m) {
            EXPECT_EQ(reason_of(m.error()), c.reason) << c.value;
            continue;
        }
        EXPECT_EQ(m->type, c.type);
        EXPECT_EQ(m->subtype, c.subtype);
    }
    auto mp = parse_media_type("multipart/mixed;boundary=\"a;b/c\"");
    // The parameters are returned raw, quotes included, and the ';' inside the quoted boundary
    // does not cut them short.
    EXPECT_EQ(media_type_params(*mp), "boundary=\"a;b/c\"");
    EXPECT_TRUE(media_type_eq(*mp, "MULTIPART", "Mixed"));
    EXPECT_FALSE(media_type_eq(*mp, "multipart", "related"));
}

TEST(SubscriptionStateReading, StatesAndNumbers) {
    using State = SubscriptionState::State;
    // States are matched without regard to case or outer blanks, and an unknown word is not
    // refused but becomes Other.
    const struct {
        std::string_view value;
        State state;
    } cases[] = {
        {"active;expires=3600", State::Active},
        {"Pending", State::Pending},
        {"  TERMINATED ;reason=timeout", State::Terminated},
        {"foo", State::Other},
    };
    for (const auto& c : cases) {
        auto s = parse_subscription_state(c.value);
        ASSERT_TRUE(s.has_value()) << c.value;
        EXPECT_EQ(s->state, c.state) << c.value;
    }
    // The word itself stays available, so a caller can still tell one Other state from another.
    EXPECT_EQ(parse_subscription_state("foo")->text, "foo");
    EXPECT_EQ(reason_of(parse_subscription_state("").error()), "Subscription-State names no state");
    EXPECT_EQ(reason_of(parse_subscription_state(";expires=1").error()), "Subscription-State names no state");

    // 99999999999 is above 2^32 - 1: the parameter is returned, quoted or not, but with fits
    // false, so its value must not be used without that flag.
    auto s = parse_subscription_state("active;expires=3600;retry-after=\"99999999999\"");
    EXPECT_EQ(subscription_expires(*s)->value, 3600u);
    EXPECT_FALSE(subscription_retry_after(*s)->fits);
    // Letters, a missing '=' and an empty value all give no number, while the state in front still
    // parses; a bad parameter does not spoil the header.
    EXPECT_FALSE(subscription_expires(*parse_subscription_state("active;expires=abc")).has_value());
    EXPECT_FALSE(subscription_expires(*parse_subscription_state("active;expires")).has_value());
    EXPECT_FALSE(subscription_expires(*parse_subscription_state("active;expires=")).has_value());
    EXPECT_EQ(subscription_reason(*parse_subscription_state("terminated;reason=\"noresource\""))->view(),
              "noresource");
}

TEST(ChallengeReading, GrammarAndParameters) {
    // An empty value is accepted, as "Digest realm= " shows, but an empty element is not, so a
    // trailing or doubled comma is refused. Only the first '=' separates name from value: "a=b=c"
    // has the value "b=c", which is no token. Text after a closing quote is refused too.
    const struct {
        std::string_view value;
        std::string_view reason;  // empty: accepted
    } cases[] = {
        {"Digest realm=\"atlanta.com\", nonce=\"84a4cc6f\", qop=\"auth\", algorithm=MD5", ""},
        {"Digest realm= ", ""},
        {"Digest realm = x , nonce = y", ""},
        {"Bearer token=\"a,b\"", ""},
        {"Digest", "auth scheme is not followed by a parameter"},
        {"", "auth scheme is not followed by a parameter"},
        {"Digest   ", "auth scheme is not followed by a parameter"},
        {"Digest,realm=x", "auth scheme is not followed by a parameter"},
        {"Dig@est realm=x", "auth-scheme is a token"},
        {"Digest realm", "auth parameter needs a value"},
        {"Digest realm=x,", "auth parameter needs a value"},
        {"Digest realm=x,,nonce=y", "auth parameter needs a value"},
        {"Digest =x", "auth parameter name is a token"},
        {"Digest re@lm=x", "auth parameter name is a token"},
        {"Digest realm=a b", "auth parameter value is a token or a quoted string"},
        {"Digest a=b=c", "auth parameter value is a token or a quoted string"},
        {"Digest a=\"b\" c", "auth parameter value is a token or a quoted string"},
        {"Digest a=\"b", "auth parameter value is a token or a quoted string"},
    };
    for (const auto& c : cases) {
        auto r = parse_challenge(c.value);
        // An empty reason in the table stands for acceptance.
        ASSERT_EQ(r.has_value(), c.reason.empty()) << c.value;
        if (!r) {
            EXPECT_EQ(reason_of(r.error()), c.reason) << c.value;
        }
    }
    auto ch = parse_challenge("  Digest realm=\"a\", nonce=\"n\", opaque=\"o\\\"x\", stale=TRUE ");
    ASSERT_TRUE(ch.has_value());
    EXPECT_EQ(ch->scheme, "Digest");
    // auth_param ignores the case of the name and returns the raw value with its quotes, while
    // challenge_opaque below also undoes the quoting and the backslash escape.
    EXPECT_EQ(auth_param(ch->params, "NONCE"), "\"n\"");
    EXPECT_FALSE(auth_param(ch->params, "qop").has_value());
    EXPECT_EQ(challenge_opaque(*ch)->view(), "o\"x");
    // Two layers are unwrapped: the outer result tells whether stale was readable, the inner
    // optional whether it was there. An absent stale is a success with an empty optional; a value
    // such as "yes" is an error.
    EXPECT_EQ(challenge_stale(*ch)->value(), true);
    EXPECT_EQ(challenge_stale(*parse_challenge("Digest stale=\"false\""))->value(), false);
    EXPECT_FALSE(challenge_stale(*parse_challenge("Digest realm=x"))->has_value());
    EXPECT_EQ(reason_of(challenge_stale(*parse_challenge("Digest stale=yes")).error()), "stale is true or false");
    // Credentials share the challenge form: a scheme followed by parameters.
    EXPECT_TRUE(check_credentials("Digest username=\"bob\", response=\"0123\"").has_value());
}

// The parameter list read element by element, as the grammar says: each
// comma-separated element (quotes and brackets hide commas) is a token, '='
// and a token or a quoted string. The reason of the first refusal, or empty.
std::string plain_params_refusal(std::string_view params) {
    // An element is tested fully before the next one is fetched, so the reason returned belongs to
    // the leftmost fault.
    ListCursor cursor(params);
    while (const auto element = next_list_element(cursor)) {
        const std::size_t eq = element->find('=');
        if (eq == std::string_view::npos) return "auth parameter needs a value";
        // The empty name needs its own test because is_token accepts empty text. The value has no
        // such test, which is what lets "realm=" pass.
        const std::string_view name = trim_lws(element->substr(0, eq));
        if (name.empty() || !is_token(name)) return "auth parameter name is a token";
        const std::string_view v = trim_lws(element->substr(eq + 1));
        if (!is_token(v) && !is_quoted_string(v)) return "auth parameter value is a token or a quoted string";
    }
    // Callers take the empty text as acceptance and compare has_value() with want.empty().
    return "";
}

TEST(ChallengeReading, OnePassAgreesWithTheElementReading) {
    // Lists built from the pieces the two readings tell apart: tokens, quoted
    // strings with and without escapes, blanks and folds, stray bytes, empty
    // elements and missing values.
    const std::string_view pieces[] = {"realm", "nonce", "MD5", "=", "=", ",", ", ", " ", "\t", "\r\n ",
                                       "\"a,b\"", "\"x\"", "\"\"", "\"q\\\"x\"", "\"open", "<", ">", "@", "\\", "a b"};
    std::mt19937 rng(7616);
    for (int iter = 0; iter < 40000; ++iter) {
        std::string params;
        const int n = 1 + static_cast<int>(rng() % 10);
        for (int k = 0; k < n; ++k) {
            // Mostly well-formed name=value pairs, so both outcomes are common.
            if (rng() % 3 != 0) {
                // These picks go by position in pieces: 0 to 2 are tokens, 5 and 6 are the commas,
                // 10 to 13 are complete quoted strings. A piece added or moved before index 14
                // changes what the pairs are made of.
                params += pieces[rng() % 3];
                params += rng() % 4 == 0 ? " = " : "=";
                params += pieces[rng() % 2 == 0 ? 2 : 10 + rng() % 4];
                // No comma follows the last pair, since a trailing one would have the list
                // refused.
                if (k + 1 < n) params += pieces[5 + rng() % 2];
            } else {
                // One time in three any piece at all goes in, including an unclosed quote or a
                // lone '='.
                params += pieces[rng() % std::size(pieces)];
            }
        }
        SCOPED_TRACE(params);
        if (trim_lws(params).empty()) continue;  // no parameters at all: refused before the list
        const std::string value = "Digest " + params;
        const auto r = parse_challenge(value);
        // Trimmed first, because parse_challenge also drops the outer blanks, as the check of
        // r->params below requires.
        const std::string want = plain_params_refusal(trim_lws(params));
        ASSERT_EQ(r.has_value(), want.empty());
        if (r) {
            EXPECT_EQ(r->scheme, "Digest");
            EXPECT_EQ(r->params, trim_lws(params));
        } else {
            EXPECT_EQ(reason_of(r.error()), want);
        }
    }
}

TEST(ChallengeReading, LongTokensAndBlanksAgreeWithTheElementReading) {
    // Names and token values of sixteen bytes and more, which the one pass
    // reads a block at a time, with token marks, stray bytes and blanks at every
    // offset of a block, and blanks on either side of '=' and ','.
    constexpr std::string_view kTokenBytes = "abcXYZ0189-.!%*_+`'~";
    // Bytes on either side of the letter and digit ranges the blocks test, too.
    constexpr std::string_view kOther = "@ \t\"<>,;=/:[{\x7f\x80\xff";
    std::mt19937 rng(1187);
    const auto token = [&](bool stray) {
        // One to forty bytes, so a token may end inside the first, second or third sixteen-byte
        // block.
        std::string t(1 + rng() % 40, 'k');
        for (char& c : t) c = kTokenBytes[rng() % kTokenBytes.size()];
        // Overwrites one random byte, so the stray can land on a block edge or in the tail.
        if (stray) t[rng() % t.size()] = kOther[rng() % kOther.size()];
        return t;
    };
    // Empty in about seven of nine calls, otherwise one or two blanks of the same kind.
    const auto blanks = [&] { return std::string(rng() % 3 == 0 ? rng() % 3 : 0, rng() % 2 == 0 ? ' ' : '\t'); };
    for (int iter = 0; iter < 20000; ++iter) {
        std::string params;
        const int n = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < n; ++k) {
            params += blanks() + token(rng() % 16 == 0) + blanks() + "=" + blanks();
            // One value in three is quoted and has no stray byte; the others get one about one
            // time in sixteen, so that enough lists stay acceptable.
            params += rng() % 3 == 0 ? "\"" + token(false) + "\"" : token(rng() % 16 == 0);
            params += blanks();
            // A ';' is neither a separator nor a token byte, so "a=b;c=d" is a single element with
            // the value "b;c=d" and is refused.
            if (k + 1 < n) params += rng() % 8 == 0 ? ";" : ",";
        }
        SCOPED_TRACE(params);
        if (trim_lws(params).empty()) continue;
        const std::string value = "Digest " + params;
        const auto r = parse_challenge(value);
        const std::string want = plain_params_refusal(trim_lws(params));
        ASSERT_EQ(r.has_value(), want.empty());
        if (r) {
            EXPECT_EQ(r->params, trim_lws(params));
        } else {
            EXPECT_EQ(reason_of(r.error()), want);
        }
    }
}

TEST(DateReading, Rfc1123Form) {
    auto d = parse_date("Sun, 06 Nov 1994 08:49:37 GMT");
    ASSERT_TRUE(d.has_value());
    // Weekdays count from Monday as 0, so Sunday is 6, and months count from 1. The two sixes are
    // the weekday and the day of the month.
    EXPECT_EQ(*d, (SipDate{1994, 6, 6, 11, 8, 49, 37}));
    // The weekday is not checked against the date: 6 November 1994 was a Sunday, yet "Mon" is read
    // as 0.
    EXPECT_EQ(parse_date("Mon, 06 Nov 1994 08:49:37 GMT")->weekday, 0);
    // Second 60 is allowed for a leap second, year 0000 passes, and runs of blanks count as one.
    EXPECT_EQ(parse_date("  Thu,  01   Jan 0000 23:59:60 GMT ")->second, 60);
    // Days are held to 1 to 31 whatever the month, so 31 Feb is accepted. Names are case-sensitive
    // and numbers have a fixed width: "6" for "06" or "94" for "1994" is malformed, not out of
    // range.
    const struct {
        std::string_view value;
        std::string_view reason;  // empty: accepted
    } cases[] = {
        {"Sun, 31 Feb 1994 08:49:37 GMT", ""},
        {"Sun, 06 Nov 1994 23:59:61 GMT", "Date is out of range"},
        {"Sun, 06 Nov 1994 24:00:00 GMT", "Date is out of range"},
        {"Sun, 06 Nov 1994 23:60:00 GMT", "Date is out of range"},
        {"Sun, 00 Nov 1994 08:49:37 GMT", "Date is out of range"},
        {"Sun, 32 Nov 1994 08:49:37 GMT", "Date is out of range"},
        {"Sun, 06 Nov 1994 08:49:37", "Date is too short"},
        {"Sun, 06 Nov 1994 08:49:37 UTC", "Date is GMT or nothing"},
        {"Sun, 06 Nov 1994 08:49:37 gmt", "Date is GMT or nothing"},
        {"Sun, 06 Nov 1994 08:49:37 GMT x", "Date has trailing text"},
        {"Sun 06 Nov 1994 08:49:37 GMT", "Date has no comma after the day"},
        {"sun, 06 Nov 1994 08:49:37 GMT", "Date has an unknown weekday"},
        {"Sunday, 06 Nov 1994 08:49:37 GMT", "Date has an unknown weekday"},
        {"Sun, 06 nov 1994 08:49:37 GMT", "Date has an unknown month"},
        {"Sun, 6 Nov 1994 08:49:37 GMT", "Date has a malformed number"},
        {"Sun, 06 Nov 94 08:49:37 GMT", "Date has a malformed number"},
        {"Sun, 06 Nov 1994 8:49:37 GMT", "Date has a malformed number"},
        {"Sun, 06 Nov 1994 08:49:37:00 GMT", "Date has a malformed number"},
        {"Sun, 06 Nov 1994 08:49 GMT", "Date has no time"},
        {"Sun, 06 Nov 1994 08-49-37 GMT", "Date has no time"},
    };
    for (const auto& c : cases) {
        auto r = parse_date(c.value);
        ASSERT_EQ(r.has_value(), c.reason.empty()) << c.value;
        if (!r) {
            EXPECT_EQ(reason_of(r.error()), c.reason) << c.value;
        }
    }
}

TEST(DigitsReading, FitsFlagAndRefusals) {
    auto d = parse_digits(" 00042 ");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->value, 42u);
    // The count includes leading zeros but not the outer blanks: "00042" is five digits with the
    // value 42.
    EXPECT_EQ(d->digits, 5u);
    EXPECT_TRUE(d->fits);
    EXPECT_EQ(parse_digits("4294967295")->value, 4294967295u);
    // Too large is not a refusal here; the caller sees it in the fits flag.
    EXPECT_FALSE(parse_digits("4294967296")->fits);
    // Outer blanks are dropped, but one between digits is refused.
    for (const std::string_view bad : {"", " ", "-1", "+1", "1 2", "0x10"}) {
        EXPECT_EQ(reason_of(parse_digits(bad).error()), "expected digits") << bad;
    }
}

// RFC 4475 messages: their CSeq, Date and credentials values.
// Digits read as written plainly, with the 32-bit fit tested at every digit.
std::optional<DigitsValue> plain_read_digits(std::string_view text) {
    if (text.empty()) return std::nullopt;
    DigitsValue out;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Once the value has passed 32 bits it stops growing, so v never exceeds 4294967295 * 10 +
        // 9 and cannot overflow 64 bits. The loop itself goes on, so a later non-digit still
        // refuses the text and the count stays complete.
        if (out.fits) {
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
            if (v > 0xFFFFFFFFull) out.fits = false;
        }
        ++out.digits;
    }
    // A number that does not fit reports the value 0, and read_digits has to do the same because
    // the values are compared.
    out.value = out.fits ? static_cast<std::uint32_t>(v) : 0;
    return out;
}

TEST(DigitsReading, ShortAndLongTextsAgreeWithThePlainReading) {
    // Up to nine digits are read without the fit test: every text of one to
    // three bytes over digits and their neighbours, and random texts of one to
    // twelve bytes around the nine- and ten-digit edges and 2^32.
    std::vector<std::string> texts = {"999999999", "4294967295", "4294967296", "0000000004294967295",
                                      "00000000000", "9999999999", "42949672950"};
    // '/' and ':' are the bytes just below '0' and just above '9', where a wrong range test would
    // show. The nine bytes give 9 + 81 + 729 = 819 texts.
    const std::string_view bytes = "0159/:a -";
    for (const char a : bytes) {
        texts.emplace_back(1, a);
        for (const char b : bytes) {
            texts.push_back(std::string{a, b});
            for (const char c : bytes) texts.push_back(std::string{a, b, c});
        }
    }
    std::mt19937 rng(4242);
    for (int i = 0; i < 20000; ++i) {
        std::string t(1 + rng() % 12, '0');
        for (char& c : t) c = static_cast<char>('0' + rng() % 10);
        // One text in four gets one byte replaced, which may again be a digit.
        if (rng() % 4 == 0) t[rng() % t.size()] = bytes[rng() % bytes.size()];
        texts.push_back(std::move(t));
    }
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        const auto got = grammar::read_digits(t);
        const auto want = plain_read_digits(t);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->fits, want->fits);
        EXPECT_EQ(got->value, want->value);
        EXPECT_EQ(got->digits, want->digits);
    }
}

TEST(HeaderGrammarTorture, Messages) {
    // The message must stay in a named variable, since values() returns views into it. at(0)
    // throws when the header is absent, so a data file that cannot be read fails the test instead
    // of passing unnoticed.
    const auto ws = load_torture("wsinv.dat");
    auto cseq = parse_cseq(ws.values("cseq").at(0));
    ASSERT_TRUE(cseq.has_value());
    EXPECT_EQ(cseq->number, 9u);
    EXPECT_EQ(cseq->method.tag, Method::Tag::Invite);
    // Folds reach the reader as they stand in the message, because load_torture keeps them in the
    // value.
    EXPECT_TRUE(media_type_eq(*parse_media_type(ws.values("Content-Type").at(0)), "application", "sdp"));

    const auto intm = load_torture("intmeth.dat");
    auto ic = parse_cseq(intm.values("CSeq").at(0));
    ASSERT_TRUE(ic.has_value());
    EXPECT_EQ(ic->method.tag, Method::Tag::Extension);
    // The method text must come back byte for byte, with the token marks kept.
    EXPECT_EQ(ic->method.text(), "!interesting-Method0123456789_*+`.%indeed'~");

    const auto bd = load_torture("baddate.dat");
    EXPECT_EQ(reason_of(parse_date(bd.values("Date").at(0)).error()), "Date is GMT or nothing");

    const auto ra = load_torture("regaut01.dat");
    auto cred = check_credentials(ra.values("Authorization").at(0));
    ASSERT_TRUE(cred.has_value());
    // An unknown scheme is no error; its parameters can be looked up like those of Digest.
    EXPECT_EQ(cred->scheme, "NoOneKnowsThisScheme");
    EXPECT_EQ(auth_param(cred->params, "opaque-data"), "here");

    const auto mm = load_torture("mismatch01.dat");
    // parse_cseq is given the header value alone, so it cannot compare the method with the start
    // line.
    EXPECT_EQ(parse_cseq(mm.values("CSeq").at(0))->method.tag, Method::Tag::Invite);
}

}  // namespace
}  // namespace brenvo::message::header
