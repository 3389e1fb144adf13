/*
 * Checks how Via values and name-addr values (To, From, Contact, Route) are parsed, refused and
 * written back. The table tests feed literal field values to parse_via or parse_name_addr, then
 * pass the parsed result to readers such as via_rport, tag_param or contact_qvalue, and compare
 * refusals by their exact reason text. Two randomized tests use fixed seeds: one compares the
 * parser with a plain byte loop, the other compares the parameters kept in a parsed address with a
 * fresh split of the same text. The last tests run the same functions over messages loaded by
 * load_torture.
 */
#include "core/message/address.h"

#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "grammar_torture.h"

namespace brenvo::message::header {
namespace {

using testing::load_torture;

// Returns an owned string, so the text stays usable when the error belongs to a temporary result,
// as in the check_tag and parse_route_entry calls below.
std::string reason_of(const FieldError& e) { return std::string(e.reason_text()); }

// Letter case is kept as written, so "sip/3.0/ws" gives "sip" and "ws". Blanks around the slashes
// and the port colon are dropped. Only the first two slashes separate parts: "SIP/2.0/UDP/x host"
// has the transport "UDP/x".
TEST(ViaReading, AcceptedValues) {
    const struct {
        std::string_view value;
        std::string_view protocol, version, transport, host;
        uri::UriHost::Kind kind;
        // An empty optional means the value names no port; no default is filled in.
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"SIP/2.0/UDP host:5060;branch=z9hG4bK1", "SIP", "2.0", "UDP", "host", uri::UriHost::Kind::Name, 5060},
        {"SIP / 2.0 / UDP host", "SIP", "2.0", "UDP", "host", uri::UriHost::Kind::Name, std::nullopt},
        {"sip/3.0/ws h", "sip", "3.0", "ws", "h", uri::UriHost::Kind::Name, std::nullopt},
        {"SIP/2.0/UDP/x host", "SIP", "2.0", "UDP/x", "host", uri::UriHost::Kind::Name, std::nullopt},
        {"SIP/2.0/UDP  host  :  5060 ;x", "SIP", "2.0", "UDP", "host", uri::UriHost::Kind::Name, 5060},
        {"SIP/2.0/TCP [::1]:5070;rport", "SIP", "2.0", "TCP", "", uri::UriHost::Kind::Ipv6, 5070},
        {"SIP/2.0/UDP 192.0.2.1:5060", "SIP", "2.0", "UDP", "192.0.2.1", uri::UriHost::Kind::Ipv4, 5060},
        {"SIP/2.0/UDP a;maddr=\"x;y\"", "SIP", "2.0", "UDP", "a", uri::UriHost::Kind::Name, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value));
        auto v = parse_via(c.value);
        // Has to be an ASSERT, because the lines after it dereference v.
        ASSERT_TRUE(v.has_value()) << diagnostic(v.error());
        EXPECT_EQ(v->protocol, c.protocol);
        EXPECT_EQ(v->version, c.version);
        EXPECT_EQ(v->transport, c.transport);
        EXPECT_EQ(v->host.kind, c.kind);
        // The IPv6 row expects an empty text, so its kind and port are what identify it here.
        EXPECT_EQ(v->host.text, c.host);
        EXPECT_EQ(v->port, c.port);
    }
}

// Several rows break more than one rule and so fix which reason wins. "/2.0/UDP" lacks both a
// protocol name and a sent-by, and the incomplete sent-protocol is reported. In "SIP/2.0/ host"
// the blank after the slash is skipped, so "host" is taken as the transport and the sent-by is
// what is missing.
TEST(ViaReading, Refusals) {
    const struct {
        std::string_view value;
        std::string_view reason;
    } cases[] = {
        {"SIP", "Via has no sent-protocol"},
        {"", "Via has no sent-protocol"},
        {"SIP/2.0", "Via has no transport"},
        {"SIP/2.0/", "Via has no transport"},
        {"SIP/2.0/UDP", "Via has no sent-by"},
        {"SIP/2.0/ host", "Via has no sent-by"},
        {"/2.0/UDP host", "Via sent-protocol is incomplete"},
        {"SIP//UDP host", "Via sent-protocol is incomplete"},
        {"/2.0/UDP", "Via sent-protocol is incomplete"},
        {"SIP/2.0/UDP host:99999", "Via sent-by"},
        {"SIP/2.0/UDP host extra", "Via sent-by"},
        {"SIP/2.0/UDP [::1", "Via sent-by"},
    };
    for (const auto& c : cases) {
        auto v = parse_via(c.value);
        ASSERT_FALSE(v.has_value()) << c.value;
        EXPECT_EQ(v.error().kind, FieldError::Kind::Malformed);
        EXPECT_EQ(reason_of(v.error()), c.reason) << c.value;
    }
    // The byte 0xff never occurs in UTF-8. This refusal is a different error from the malformed
    // ones in the table, so it is compared as a whole error and not by its reason.
    EXPECT_EQ(parse_via("SIP/2.\xff/UDP h").error(), FieldError::not_utf8());
}

TEST(ViaReading, ParametersBranchMaddrRport) {
    // Parameter names match without regard to case, since "Branch" is found as the branch. Its
    // quoted value is unescaped as well: the bytes "z9hG4bK\"x" come back without the outer quotes
    // and the backslash.
    auto v = parse_via("SIP/2.0/UDP h;Branch=\"z9hG4bK\\\"x\";maddr=239.1.1.1;rport;received=1.2.3.4");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(via_branch(*v)->view(), "z9hG4bK\"x");
    EXPECT_EQ(via_maddr(*v)->view(), "239.1.1.1");
    EXPECT_EQ(via_rport(*v)->kind, ViaRport::Kind::Requested);
    // An absent branch gives no value, while a bare ";branch" gives an empty one. Callers can tell
    // the two apart, and this pair of checks keeps it so.
    EXPECT_FALSE(via_branch(*parse_via("SIP/2.0/UDP h")).has_value());
    EXPECT_EQ(via_branch(*parse_via("SIP/2.0/UDP h;branch"))->view(), "");

    // A repeated rport is decided by its last occurrence: "rport=1;rport=2" reads as 2, and
    // "rport=x;rport" is a plain request because the unusable first value is passed over. A bare
    // "rport" is a request, but "rport=" with nothing after it is refused. 65536 is one more than
    // sixteen bits can hold, so it gets its own reason.
    const struct {
        std::string_view value;
        std::optional<ViaRport::Kind> kind;  // none: refused
        std::uint16_t port;
        std::string_view reason;
    } rport[] = {
        {"SIP/2.0/UDP h", ViaRport::Kind::Absent, 0, ""},
        {"SIP/2.0/UDP h;rport", ViaRport::Kind::Requested, 0, ""},
        {"SIP/2.0/UDP h;rport=5060", ViaRport::Kind::Port, 5060, ""},
        {"SIP/2.0/UDP h;RPORT = 7 ", ViaRport::Kind::Port, 7, ""},
        {"SIP/2.0/UDP h;rport=1;rport=2", ViaRport::Kind::Port, 2, ""},
        {"SIP/2.0/UDP h;rport=x;rport", ViaRport::Kind::Requested, 0, ""},
        {"SIP/2.0/UDP h;rport=", std::nullopt, 0, "rport is not a port"},
        {"SIP/2.0/UDP h;rport=x", std::nullopt, 0, "rport is not a port"},
        {"SIP/2.0/UDP h;rport=\"5\"", std::nullopt, 0, "rport is not a port"},
        {"SIP/2.0/UDP h;rport=65536", std::nullopt, 0, "rport does not fit"},
        {"SIP/2.0/UDP h;rport=99999999999", std::nullopt, 0, "rport does not fit"},
    };
    for (const auto& c : rport) {
        SCOPED_TRACE(std::string(c.value));
        auto via = parse_via(c.value);
        // The Via itself parses even in the rows whose rport is refused; the parameter is judged
        // only when via_rport reads it.
        ASSERT_TRUE(via.has_value());
        auto r = via_rport(*via);
        ASSERT_EQ(r.has_value(), c.kind.has_value());
        if (c.kind) {
            EXPECT_EQ(r->kind, *c.kind);
            EXPECT_EQ(r->port, c.port);
        } else {
            EXPECT_EQ(reason_of(r.error()), c.reason);
        }
    }
}

// The display name is expected raw, with its quotes, escapes and folds still in place;
// display_name does the decoding. Without angle brackets a semicolon ends the address, so
// "sip:a@b;tag=2" yields the parameter "tag=2", while inside brackets ";lr" stays part of the URI.
// A line break within quotes is accepted when a space or tab follows it, whether written as CR LF
// or as LF alone.
TEST(NameAddrReading, AcceptedForms) {
    const struct {
        std::string_view value;
        std::optional<std::string_view> display;
        std::string_view addr_spec;
        bool angle;
        std::string_view params;
    } cases[] = {
        {"\"Alice\" <sip:alice@host:5060;lr>;tag=1", "\"Alice\"", "sip:alice@host:5060;lr", true, "tag=1"},
        {"Alice Smith <sip:a@b>", "Alice Smith", "sip:a@b", true, ""},
        {"sip:a@b;tag=2", std::nullopt, "sip:a@b", false, "tag=2"},
        {"\"A\"<sip:a@b>", "\"A\"", "sip:a@b", true, ""},
        {"<xyz:abc>", std::nullopt, "xyz:abc", true, ""},
        {"<tel:+1-201-555-0123>", std::nullopt, "tel:+1-201-555-0123", true, ""},
        {"\"a,b;c\" <sip:x@y;p=1,2>;q=0.5", "\"a,b;c\"", "sip:x@y;p=1,2", true, "q=0.5"},
        {"\"tab\there \\\"q\\\" \xc3\xa9\" <sip:a@b>", "\"tab\there \\\"q\\\" \xc3\xa9\"", "sip:a@b", true, ""},
        {"\"fold\r\n continued\" <sip:a@b>", "\"fold\r\n continued\"", "sip:a@b", true, ""},
        {"\"lf\n\tfold\" <sip:a@b>", "\"lf\n\tfold\"", "sip:a@b", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value));
        auto na = parse_name_addr(c.value);
        ASSERT_TRUE(na.has_value()) << diagnostic(na.error());
        EXPECT_EQ(na->display_name, c.display);
        EXPECT_EQ(na->addr_spec, c.addr_spec);
        EXPECT_EQ(na->angle_brackets, c.angle);
        // The expected text starts after the separating semicolon, and it is empty when the value
        // has no parameters.
        EXPECT_EQ(name_addr_params(*na), c.params);
    }
}

// Rows that differ by little fix the border between reasons. CR LF followed by "b" is a bare line
// break, since no blank makes it a fold. A backslash before CR or before a non-ASCII byte gives
// the escape reason, and a backslash as the very last byte has a reason of its own.
TEST(NameAddrReading, Refusals) {
    const struct {
        std::string_view value;
        std::string_view reason;
    } cases[] = {
        {"sip:a@b?x=1", "an addr-spec with a comma or a question mark needs angle brackets"},
        {"sip:a@b,c", "an addr-spec with a comma or a question mark needs angle brackets"},
        {"", "empty address"},
        {" \t ", "empty address"},
        {";tag=1", "empty address"},
        {"\"Alice <sip:a@b>", "unterminated quoted string"},
        {"\"", "unterminated quoted string"},
        {"\"Alice\" sip:a@b", "a display name needs angle brackets"},
        {"Al@ice <sip:a@b>", "display name is neither a token run nor a quoted string"},
        {"<sip:a@b", "name-addr has no closing >"},
        {"<sip:a@b> x", "trailing bytes after the addr-spec"},
        {"<sip:a@b>>", "trailing bytes after the addr-spec"},
        {"<>", "no addr-spec"},
        {"< sip:a@b>", "whitespace inside the addr-spec"},
        {"<sip:a @b>", "whitespace inside the addr-spec"},
        {"<sip:>", "addr-spec"},
        {"*", "addr-spec"},
        {"<sip:a@\xff>", "addr-spec"},
        {"\"a\\", "quoted string ends in a backslash"},
        {"\"a\\\r\n b\" <sip:a@b>", "CR and LF cannot be escaped"},
        {"\"a\\\xc3\xa9\" <sip:a@b>", "CR and LF cannot be escaped"},
        {"\"a\rb\" <sip:a@b>", "bare CR or LF in a quoted string"},
        {"\"a\r\nb\" <sip:a@b>", "bare CR or LF in a quoted string"},
        {"\"a\vb\" <sip:a@b>", "control byte in a quoted string"},
        {"\"a\x7f\" <sip:a@b>", "control byte in a quoted string"},
    };
    for (const auto& c : cases) {
        auto na = parse_name_addr(c.value);
        ASSERT_FALSE(na.has_value()) << c.value;
        EXPECT_EQ(reason_of(na.error()), c.reason) << c.value;
    }
}

TEST(NameAddrReading, DisplayNameTagExpiresQ) {
    // After C++ unescaping, the quoted name ends in an escaped backslash followed by an escaped
    // quote, so decoding must leave one of each. A fold between the name and the opening bracket
    // must not matter.
    auto na = parse_name_addr("\"J Rosenberg \\\\\\\"\"\r\n  <sip:j@example.com>;tag=\"xyz\"");
    ASSERT_TRUE(na.has_value());
    EXPECT_EQ(display_name(*na), "J Rosenberg \\\"");
    EXPECT_EQ(tag_param(*na)->view(), "xyz");
    // The line break and all the blanks after it, here a tab and a space, decode to one space.
    EXPECT_EQ(display_name(*parse_name_addr("\"a\r\n\t b\" <sip:a@b>")), "a b");
    EXPECT_FALSE(display_name(*parse_name_addr("<sip:a@b>")).has_value());

    // An address without a tag passes the check. With two tags the first one counts:
    // "TAG=x;tag=y@" is accepted although "y@" would fail as a token.
    for (const std::string_view ok : {"<sip:a@b>;tag=abc", "<sip:a@b>;tag=\"xyz\"", "<sip:a@b>", "<sip:a@b>;TAG=x;tag=y@"}) {
        EXPECT_TRUE(check_tag(*parse_name_addr(ok)).has_value()) << ok;
    }
    for (const std::string_view bad : {"<sip:a@b>;tag", "<sip:a@b>;tag=", "<sip:a@b>;tag=a@b"}) {
        EXPECT_EQ(reason_of(check_tag(*parse_name_addr(bad)).error()), "a tag is a token") << bad;
    }

    // A q value is read in thousandths, so "0.12" becomes 120 and "1.000" becomes 1000. "0." is
    // accepted as 0, and quotes or a blank after the equals sign are allowed. More than three
    // decimals, or anything above 1.000, is refused.
    const struct {
        std::string_view params;
        std::optional<std::uint16_t> q;  // none with a reason: refused
        std::string_view reason;
    } qs[] = {
        {";q=0.5", 500, ""}, {";q=1", 1000, ""}, {";q=1.000", 1000, ""}, {";q=0.12", 120, ""},
        {";q=0.", 0, ""},    {";q=\"0.7\"", 700, ""}, {";Q= 0.25", 250, ""}, {";x=1", std::nullopt, ""},
        {";q=1.001", std::nullopt, "qvalue is at most 1.000"},
        {";q=0.1234", std::nullopt, "qvalue takes at most three decimals"},
        {";q=0.a", std::nullopt, "qvalue takes at most three decimals"},
        {";q", std::nullopt, "qvalue is 0 or 1"},   {";q=", std::nullopt, "qvalue is 0 or 1"},
        {";q=.5", std::nullopt, "qvalue is 0 or 1"}, {";q=2", std::nullopt, "qvalue is 0 or 1"},
        {";q=00.5", std::nullopt, "qvalue is 0 or 1"},
    };
    for (const auto& c : qs) {
        const std::string value = "<sip:a@b>" + std::string(c.params);
        auto r = contact_qvalue(*parse_name_addr(value));
        // A missing q is a success holding no value, not an error, so success is predicted from
        // the empty reason and not from the q column.
        ASSERT_EQ(r.has_value(), c.reason.empty()) << value;
        if (r) {
            EXPECT_EQ(*r, c.q) << value;
        } else {
            EXPECT_EQ(reason_of(r.error()), c.reason) << value;
        }
    }

    // There are three separate outcomes: non-digits are an error, an absent parameter is a success
    // with no value, and digits too large for 32 bits are a value marked as not fitting.
    // 4294967295 is the largest that fits; 4294967296 is one past it. Of two expires parameters
    // the first counts, giving 7 and not 9, the opposite of rport in a Via.
    const struct {
        std::string_view params;
        std::optional<std::uint32_t> value;
        bool fits;
        bool error;
    } ex[] = {
        {";expires=3600", 3600, true, false},  {";expires=\"60\"", 60, true, false},
        {";EXPIRES= 7 ;expires=9", 7, true, false}, {";expires=4294967295", 4294967295u, true, false},
        {";expires=4294967296", 0, false, false}, {"", std::nullopt, true, false},
        {";expires", std::nullopt, true, true}, {";expires=", std::nullopt, true, true},
        {";expires=x", std::nullopt, true, true}, {";expires=-1", std::nullopt, true, true},
    };
    for (const auto& c : ex) {
        const std::string value = "<sip:a@b>" + std::string(c.params);
        auto r = contact_expires(*parse_name_addr(value));
        ASSERT_EQ(r.has_value(), !c.error) << value;
        if (c.error) {
            EXPECT_EQ(reason_of(r.error()), "expected digits");
            continue;
        }
        ASSERT_EQ(r->has_value(), c.value.has_value()) << value;
        if (*r) {
            EXPECT_EQ((*r)->fits, c.fits) << value;
            // The number is compared only when it fits; the 0 in the 4294967296 row is a filler
            // and is never checked.
            if (c.fits) {
                EXPECT_EQ((*r)->value, *c.value) << value;
            }
        }
    }
}

// Blanks around a quoted string are ignored, but other text after the closing quote is not. In the
// case ending in a backslash and a quote, that quote is escaped, so the string never closes.
TEST(NameAddrReading, QuotedStringTestRoutesAndWriting) {
    EXPECT_TRUE(is_quoted_string(" \"a\\\"b\" "));
    EXPECT_TRUE(is_quoted_string("\"\""));
    EXPECT_FALSE(is_quoted_string("\"a\" b"));
    EXPECT_FALSE(is_quoted_string("\"a\\\""));
    EXPECT_FALSE(is_quoted_string("a"));

    EXPECT_TRUE(parse_route_entry("<sip:p1.example.com;lr>").has_value());
    // A bare URI that would do as a name-addr is refused as a route entry. An opened but unclosed
    // bracket still gets the name-addr reason, which shows the two failures apart.
    EXPECT_EQ(reason_of(parse_route_entry("sip:p1.example.com;lr").error()),
              "a route entry has to be in angle brackets");
    EXPECT_EQ(reason_of(parse_route_entry("<sip:a@b").error()), "name-addr has no closing >");

    auto u = uri::parse_owned("sip:bob@biloxi.example.com");
    // The tag is written after the closing bracket, which makes it a parameter of the header and
    // not of the URI.
    EXPECT_EQ(name_addr_text(*u, "a6c85cf"), "<sip:bob@biloxi.example.com>;tag=a6c85cf");
    EXPECT_EQ(name_addr_text(*u, std::nullopt), "<sip:bob@biloxi.example.com>");
    // What is written reads back with the same URI and tag.
    const std::string written = name_addr_text(*u, "x1");
    auto back = check_tag(*parse_name_addr(written));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->addr_spec, u->text());
    EXPECT_EQ(tag_param(*back)->view(), "x1");
}

// The quoted-string test read one byte at a time.
bool plain_is_quoted_string(std::string_view text) {
    // Trims first, as the tested function also ignores outer blanks; otherwise the two would
    // differ on texts that end in a space.
    text = trim_lws(text);
    if (text.empty() || text.front() != '"') return false;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // Steps over the escaped byte, so an escaped quote does not close the string. If the
            // backslash is the last byte, the index passes the end and the loop stops with false.
            ++i;
        } else if (text[i] == '"') {
            // The first unescaped quote settles the answer: it has to be the final byte. For "a"
            // followed by b, the quote at index 2 is not last, so the result is false.
            return i + 1 == text.size();
        }
    }
    return false;
}

// The first half compares is_quoted_string with the plain loop above. The second half needs no
// reference reader, because it records whether it put a blank into the address.
TEST(NameAddrReading, BlockSearchesAgreeWithTheByteByByteReadings) {
    // Texts across one to three sixteen-byte blocks, with the bytes the block
    // searches look for at random places (escapes at block edges included).
    std::mt19937 rng(5322);
    for (int iter = 0; iter < 30000; ++iter) {
        // Lengths run from 0 to 49, so empty texts and partly filled blocks are covered too.
        const std::size_t n = rng() % 50;
        std::string quoted(n, 'a');
        for (char& c : quoted) {
            // About one byte in five is drawn again from quote, backslash, space and "b", which
            // makes runs of escapes and early closing quotes common.
            if (rng() % 5 == 0) c = "\"\\ b"[rng() % 4];
        }
        // Every other text gets an opening quote. Without it nearly all texts would be rejected at
        // their first byte and the search for the closing quote would hardly run.
        if (iter % 2 == 0) quoted.insert(0, "\"");
        ASSERT_EQ(is_quoted_string(quoted), plain_is_quoted_string(quoted)) << quoted;

        std::string spec(n, 'b');
        bool blank = false;
        for (char& c : spec) {
            // Blanks are rarer here than the special bytes above, so that a good share of the
            // texts holds none and both outcomes are tested.
            if (rng() % 23 == 0) {
                c = " \t\r\n"[rng() % 4];
                blank = true;
            }
        }
        const auto na = parse_name_addr("<sip:" + spec + "@h>");
        // Only the whitespace reason is compared. A text without blanks may be refused for some
        // other reason, such as an empty user part when n is 0, and that does not count as a
        // mismatch.
        EXPECT_EQ(!na && reason_of(na.error()) == "whitespace inside the addr-spec", blank) << spec;
    }
}

// A name-addr's header parameters are kept from the reading that split off
// its address; they must be what splitting the whole value at its first ';'
// outside quotes and brackets gives, the same bytes of the value.
TEST(NameAddrReading, KeptParametersAreTheValueSplitAtItsFirstSemicolon) {
    // The pieces hide semicolons and brackets inside quotes, and the lone "<" and the empty
    // address below produce values that must be refused.
    const std::string_view displays[] = {"", "Bob ", "\"Bob\" ", "\"a;b<c>\\\"d\" ", "A B\t", "\"x\"", "<"};
    const std::string_view specs[] = {"sip:bob@h", "sip:bob@h;transport=udp", "sip:a;b=c@h?x=;y", "tel:+1",
                                      "sip:h", "sip:\"q\"@h", ""};
    const std::string_view tails[] = {"", ";tag=1", " ;tag=\"a;b\"", ";expires=60;q=0.5", "; lr", ";",
                                      ";x=<a;b>", "\t", ";p=\"<\";tag=2"};
    std::mt19937 rng(8310);
    std::size_t accepted = 0;
    NameAddr reused;  // read into again and again, as the walks over Contact lines do
    for (int iter = 0; iter < 20000; ++iter) {
        const bool angle = rng() % 4 != 0;
        std::string value(displays[rng() % std::size(displays)]);
        // A display name needs angle brackets, so the drawn one is dropped when there are none;
        // otherwise those rounds would mostly test refusals.
        if (!angle) value.clear();
        value += angle ? "<" : "";
        value += specs[rng() % std::size(specs)];
        value += angle ? ">" : "";
        value += tails[rng() % std::size(tails)];
        SCOPED_TRACE(value);
        const auto na = parse_name_addr(value);
        const auto error = read_name_addr(value, reused);
        // The two entry points report in opposite ways: read_name_addr returns an error when it
        // fails and nothing when it succeeds.
        ASSERT_EQ(error.has_value(), !na.has_value());
        if (!na) continue;
        ++accepted;
        // A reading into a used NameAddr leaves nothing of the one before.
        EXPECT_EQ(reused.display_name, na->display_name);
        // Pointers are compared as well as sizes, so both readings must refer to the same bytes of
        // the value and not merely to equal text.
        EXPECT_EQ(reused.addr_spec.data(), na->addr_spec.data());
        EXPECT_EQ(reused.addr_spec.size(), na->addr_spec.size());
        EXPECT_EQ(reused.angle_brackets, na->angle_brackets);
        EXPECT_EQ(reused.value.data(), na->value.data());
        EXPECT_EQ(uri::to_text(reused.uri), uri::to_text(na->uri));
        // The reference result comes from splitting the complete value again, independently of
        // what the parser kept.
        const std::string_view want = split_params(value).params;
        const std::string_view got = name_addr_params(*na);
        EXPECT_EQ(got, want);
        // Equal text at another position would pass the check before this one; the pointer check
        // also fixes where the parameters lie, even when they are empty.
        EXPECT_EQ(got.data(), want.data());
        // The tag reading goes through the kept parameters.
        EXPECT_EQ(tag_param(*na).has_value(), param_value(want, "tag").kind != ParamLookup::Kind::Absent);
    }
    EXPECT_GT(accepted, 5000u);  // most shapes read, so the comparison is made often
}

// to_string gives a sentence, while diagnostic gives a short name with the reason in parentheses
// if there is one. The table tests print the latter when a value is unexpectedly refused.
TEST(FieldErrorText, WrittenAndDiagnosticForms) {
    EXPECT_EQ(to_string(FieldError::missing()), "header field is absent");
    EXPECT_EQ(to_string(FieldError::malformed("a tag is a token")), "malformed header field: a tag is a token");
    EXPECT_EQ(to_string(FieldError::repeated()), "header field appears more than once");
    EXPECT_EQ(to_string(FieldError::out_of_range()), "numeric value out of range");
    EXPECT_EQ(to_string(FieldError::not_utf8()), "not UTF-8");
    EXPECT_EQ(diagnostic(FieldError::malformed("expected digits")), "Malformed(expected digits)");
    EXPECT_EQ(diagnostic(FieldError::repeated()), "UnexpectedRepeat");
}

// RFC 4475 messages: the address headers each one carries.
TEST(AddressTorture, ValidMessagesRead) {
    // The header names below are asked for in differing letter case and, for Contact, in the
    // compact form "m".
    const auto ws = load_torture("wsinv.dat");
    auto to = parse_name_addr(ws.values("TO").at(0));
    ASSERT_TRUE(to.has_value());
    EXPECT_EQ(to->addr_spec, "sip:vivekg@chair-dnrc.example.com");
    EXPECT_EQ(tag_param(*to)->view(), "1918181833n");
    auto from = check_tag(*parse_name_addr(ws.values("from").at(0)));
    ASSERT_TRUE(from.has_value());
    EXPECT_EQ(display_name(*from), "J Rosenberg \\\"");
    EXPECT_EQ(tag_param(*from)->view(), "98asjd8");
    auto m = parse_name_addr(ws.values("m").at(0));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(display_name(*m), "Quoted string \"\"");
    // The result is in thousandths, so 330 stands for a q of 0.33.
    EXPECT_EQ(contact_qvalue(*m)->value(), 330);
    auto via = parse_via(ws.values("Via").at(0));
    ASSERT_TRUE(via.has_value());
    EXPECT_EQ(via->transport, "UDP");
    EXPECT_EQ(via->host.text, "192.0.2.2");
    EXPECT_EQ(via_branch(*via)->view(), "390skdjuw");
    auto route = parse_route_entry(ws.values("Route").at(0));
    ASSERT_TRUE(route.has_value());
    EXPECT_TRUE(has_param(route->uri.sip()->params, "unknown-no-value"));

    const auto intm = load_torture("intmeth.dat");
    auto ito = parse_name_addr(intm.values("To").at(0));
    ASSERT_TRUE(ito.has_value());
    // Semicolons, slashes, a comma and a question mark before the "@" belong to the user part.
    // Splitting at the first of them would cut the user short.
    EXPECT_EQ(ito->uri.sip()->user, "1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*");
    auto ifrom = check_tag(*parse_name_addr(intm.values("From").at(0)));
    ASSERT_TRUE(ifrom.has_value());
    // An unquoted display name may be several tokens, and these contain nearly every punctuation
    // mark a token allows. It is compared raw, with the single blanks between the tokens kept.
    EXPECT_EQ(ifrom->display_name, "token1~` token2'+_ token3*%!.-");
    EXPECT_EQ(tag_param(*ifrom)->view(), "_token~1'+`*%!-.");

    const auto lws = load_torture("lwsdisp.dat");
    auto lfrom = parse_name_addr(lws.values("From").at(0));
    ASSERT_TRUE(lfrom.has_value());
    EXPECT_EQ(lfrom->display_name, "caller");

    const auto esc = load_torture("esc01.dat");
    auto contact = parse_name_addr(esc.values("Contact").at(0));
    ASSERT_TRUE(contact.has_value());
    // Percent escapes in URI parameters stay as written; decoding them here would change what
    // "%25%34%31" means to a later reader.
    EXPECT_EQ(contact->uri.sip()->params, "%6C%72;n%61me=v%61lue%25%34%31");

    const auto tr = load_torture("transports.dat");
    const std::string_view transports[] = {"UDP", "SCTP", "TLS", "UNKNOWN", "TCP"};
    const auto vias = tr.values("Via");
    // Stops the test on a different count, since the loop uses the same index for the five
    // expected transports.
    ASSERT_EQ(vias.size(), 5u);
    for (std::size_t i = 0; i < vias.size(); ++i) EXPECT_EQ(parse_via(vias[i])->transport, transports[i]);

    const auto cp = load_torture("cparam01.dat");
    auto cc = parse_name_addr(cp.values("Contact").at(0));
    ASSERT_TRUE(cc.has_value());
    // With no angle brackets the parameter goes to the header, so the URI's own parameter list has
    // to be empty.
    EXPECT_FALSE(cc->angle_brackets);
    EXPECT_EQ(name_addr_params(*cc), "unknownparam");  // a header parameter, not a URI one
    EXPECT_EQ(cc->uri.sip()->params, "");
}

TEST(AddressTorture, InvalidMessagesAreRefused) {
    const struct {
        const char* file;
        const char* header;
        std::string_view reason;
    } cases[] = {
        {"quotbal.dat", "To", "unterminated quoted string"},
        {"spaces-in-address.dat", "To", "whitespace inside the addr-spec"},
        {"regbadct.dat", "Contact", "an addr-spec with a comma or a question mark needs angle brackets"},
    };
    // Only the named header is parsed in each message, so the expected reason concerns that one
    // value and not the message as a whole.
    for (const auto& c : cases) {
        const auto m = load_torture(c.file);
        auto na = parse_name_addr(m.values(c.header).at(0));
        ASSERT_FALSE(na.has_value()) << c.file;
        EXPECT_EQ(reason_of(na.error()), c.reason) << c.file;
    }
    // The spaces-in-address message's From has a comma inside its quoted display name, which is fine.
    const auto spaces = load_torture("spaces-in-address.dat");
    EXPECT_TRUE(parse_name_addr(spaces.values("From").at(0)).has_value());
}

}  // namespace
}  // namespace brenvo::message::header
