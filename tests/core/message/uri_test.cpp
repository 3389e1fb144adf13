/*
 * Checks URI reading, ownership, equivalence and rewriting, in part with tables of expected
 * results and in part by comparing the library with simple second readers written here. Those
 * readers go a byte or a search at a time, so where the two disagree, one of them has the grammar
 * wrong. Host-port texts run through plain_host_port, which tries plain_dotted_quad and then
 * plain_host_name, while read_host_port puts the library's answer into the same struct for a
 * single comparison. The SIP body test takes its expected host and port from parse_host_port, so
 * it means little unless the host-port tests pass. The remaining tests cover shared buffers, the
 * request form, the parameter and header walks, and the RFC 4475 messages.
 */
#include "core/message/uri.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <random>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "short_texts.h"

#include "base/utf8.h"
#include "grammar_torture.h"

namespace brenvo::uri {
namespace {

using Kind = UriHost::Kind;

// A reading that succeeds: what the text form and the host kind come out as.
struct GoodReading {
    // The owned Uri must give exactly this text back, whatever the text form makes of it.
    std::string_view input;
    // Normalised, so often different from the input: the scheme in lower case, no password, no
    // empty parameter or header part, no leading zeros in the port, and addresses in canonical
    // form.
    std::string_view text_form;
    std::optional<Kind> host;  // none for an opaque URI
};

constexpr GoodReading kGood[] = {
    {"sip:alice@h", "sip:alice@h", Kind::Name},
    {"SIP:1.2.3.4", "sip:1.2.3.4", Kind::Ipv4},
    {"tel:+1234", "tel:+1234", std::nullopt},
    {"xyz://ab", "xyz://ab", std::nullopt},
    {"1sip:host", "1sip:host", std::nullopt},
    {"sip:user;par=1@host", "sip:user;par=1@host", Kind::Name},
    {"sip:u:@h", "sip:u@h", Kind::Name},  // an empty password goes as well
    {"sip:@host", "sip:@host", Kind::Name},
    {"sip:host;", "sip:host", Kind::Name},
    {"sip:host?", "sip:host", Kind::Name},
    {"sip:host:65535", "sip:host:65535", Kind::Name},
    {"sip:host:065535", "sip:host:65535", Kind::Name},
    {"sip:a.b.", "sip:a.b.", Kind::Name},
    {"sip:01.2.3.4", "sip:01.2.3.4", Kind::Name},
    {"sip:256.1.1.1", "sip:256.1.1.1", Kind::Name},
    {"sip:123.example", "sip:123.example", Kind::Name},
    {"sip:[::1]", "sip:[::1]", Kind::Ipv6},
    {"sip:[1:::1.2.3.4]", "sip:[1::102:304]", Kind::Ipv6},
    {"sip:[:::1.2.3.4]", "sip:[::102:304]", Kind::Ipv6},
    {"sip:[2001:DB8:0:0:0:0:0:1]:5061", "sip:[2001:db8::1]:5061", Kind::Ipv6},
    {"sip:[::ffff:192.0.2.1]", "sip:[::ffff:192.0.2.1]", Kind::Ipv6},
    // RFC 3261 section 19.1.3 examples.
    {"sip:alice@atlanta.com", "sip:alice@atlanta.com", Kind::Name},
    // The text form never carries the password.
    {"sip:alice:secretword@atlanta.com;transport=tcp", "sip:alice@atlanta.com;transport=tcp", Kind::Name},
    {"sips:alice@atlanta.com?subject=project%20x&priority=urgent",
     "sips:alice@atlanta.com?subject=project%20x&priority=urgent", Kind::Name},
    {"sip:+1-212-555-1212:1234@gateway.com;user=phone", "sip:+1-212-555-1212@gateway.com;user=phone", Kind::Name},
    {"sips:1212@gateway.com", "sips:1212@gateway.com", Kind::Name},
    {"sip:alice@192.0.2.4", "sip:alice@192.0.2.4", Kind::Ipv4},
    {"sip:atlanta.com;method=REGISTER?to=alice%40atlanta.com",
     "sip:atlanta.com;method=REGISTER?to=alice%40atlanta.com", Kind::Name},
    {"sip:alice;day=tuesday@atlanta.com", "sip:alice;day=tuesday@atlanta.com", Kind::Name},
};

TEST(UriReading, GoodTextsReadBothWays) {
    for (const auto& c : kGood) {
        SCOPED_TRACE(std::string(c.input));
        auto v = parse_view(c.input);
        // The streamed part is evaluated only when the assertion fails, so error() is asked for
        // only when there is an error.
        ASSERT_TRUE(v.has_value()) << error_name(v.error());
        EXPECT_EQ(to_text(*v), c.text_form);
        auto owned = parse_owned(c.input);
        ASSERT_TRUE(owned.has_value());
        EXPECT_EQ(owned->text(), c.input);  // kept byte for byte
        // The view rebuilt from the owned Uri has to give the same text as the view read straight
        // from the input, although the two are held differently.
        EXPECT_EQ(to_text(view(*owned)), c.text_form);
        // The table has no separate flag for SIP: an entry with a host kind is a sip or sips URI,
        // one without is opaque.
        EXPECT_EQ(owned->is_sip(), c.host.has_value());
        if (c.host) {
            // Must be an ASSERT, since the next line goes through this pointer.
            ASSERT_NE(v->sip(), nullptr);
            EXPECT_EQ(v->sip()->host.kind, *c.host);
        }
    }
}

TEST(UriReading, FailuresNameTheFirstFault) {
    const struct {
        std::string_view input;
        UriError error;
    } cases[] = {
        {"xyz://a b", UriError::IllegalByte},
        {"sip:a\"b@h", UriError::IllegalByte},
        {"sip:<h>", UriError::IllegalByte},
        {"sip:h\x7f", UriError::IllegalByte},
        {":x", UriError::BadScheme},
        {"sip", UriError::BadScheme},
        {"s_p:x", UriError::BadScheme},
        {"", UriError::BadScheme},
        {"sip:", UriError::NoHost},
        {"sip::5060", UriError::NoHost},
        {"sip:a@b@c", UriError::BadHost},
        {"sip:host::5060", UriError::BadHost},
        {"sip:[::1]x", UriError::BadPort},
        {"sip:[::1", UriError::UnclosedIpv6},
        {"sip:[]", UriError::BadHost},
        {"sip:[fe80::1%eth0]", UriError::BadHost},
        {"sip:host:65536", UriError::BadPort},
        {"sip:host:+5", UriError::BadPort},
        {"sip:host:", UriError::BadPort},
        {"sip:a..b", UriError::BadHost},
        {"sip:-a.b", UriError::BadHost},
        {"sip:a-.b", UriError::BadHost},
        {"sip:a_b", UriError::BadHost},
        {"sip:.", UriError::BadHost},
        {"sip:.a", UriError::BadHost},
        {"sip:a.b-", UriError::BadHost},
        {"sip:a.-b", UriError::BadHost},
        {"sip:a.b..", UriError::BadHost},
        {"sip:-", UriError::BadHost},
        {"sip:h\xc3\xa9", UriError::BadHost},
        {"sip:[1:2:3:4:5:6:::1.2.3.4]", UriError::BadHost},
        {"sip:[a:::b]", UriError::BadHost},
        {"sip:[1:::01.2.3.4]", UriError::BadHost},
        // Blanks in a hostport are allowed by its own grammar (a Via sent-by),
        // but a whole URI refuses any space first.
        {"sip:host : 5060", UriError::IllegalByte},
        {"sip:[::1] :5060", UriError::IllegalByte},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        auto v = parse_view(c.input);
        ASSERT_FALSE(v.has_value());
        // Names are compared rather than enum values so that a mismatch prints as words.
        EXPECT_EQ(error_name(v.error()), error_name(c.error));
        // The owned reader must refuse the same text for the same reason as the view reader.
        auto o = parse_owned(c.input);
        ASSERT_FALSE(o.has_value());
        EXPECT_EQ(o.error(), c.error);
    }
}

TEST(UriReading, IllegalByteSearchAgreesWithTheByteByByteOne) {
    // Every byte value at every offset of texts up to three sixteen-byte blocks.
    const auto illegal = [](unsigned char c) { return c <= 0x20 || c == '"' || c == '<' || c == '>' || c == 0x7F; };
    // The lengths are 1, 4, 7 and so on up to 46. As 3 and 16 share no factor, these sixteen
    // lengths leave each possible remainder after whole sixteen-byte blocks exactly once.
    for (std::size_t n = 1; n <= 48; n += 3) {
        for (std::size_t at = 0; at < n; ++at) {
            for (int b = 0; b < 256; ++b) {
                std::string rest(n, 'h');
                rest[at] = static_cast<char>(b);
                const auto v = parse_view("sip:" + rest);
                // Only IllegalByte counts here. A byte such as '_' also makes the reading fail,
                // but with BadHost, and so belongs to the false side on both sides of the
                // comparison.
                ASSERT_EQ(!v && v.error() == UriError::IllegalByte, illegal(static_cast<unsigned char>(b)))
                    << n << " " << at << " " << b;
            }
        }
    }
}

TEST(UriReading, PlainTextCheckAgreesWithTheByteClasses) {
    // Every byte value at every offset of texts up to three sixteen-byte blocks:
    // plain text is what neither the byte check nor the UTF-8 check looks
    // twice at, and its reading without them is the full reading.
    const auto refused = [](unsigned char c) { return c <= 0x20 || c == '"' || c == '<' || c == '>' || c >= 0x7F; };
    // Same lengths as in the test above, but here the four bytes of "sip:" are part of the text
    // being checked, which shifts the offsets against the blocks.
    for (std::size_t n = 1; n <= 48; n += 3) {
        for (std::size_t at = 0; at < n; ++at) {
            for (int b = 0; b < 256; ++b) {
                std::string text = "sip:" + std::string(n, 'h');
                // Offset 4 skips "sip:", so the scheme stays intact and only the rest varies.
                text[4 + at] = static_cast<char>(b);
                const bool plain = is_plain_text(text);
                // Plain therefore means 0x21 to 0x7E without the quote and the angle brackets.
                // Unlike the illegal set in the test above, the refused set here also takes in the
                // bytes from 0x80 up.
                ASSERT_EQ(plain, !refused(static_cast<unsigned char>(b))) << n << " " << at << " " << b;
                const auto full = parse_view(text);
                const auto bytes = parse_view_bytes(as_bytes(text));
                // A single byte from 0x80 up among ASCII letters is not valid UTF-8, so the byte
                // reader has to refuse all of those texts.
                ASSERT_EQ(bytes.has_value(), full.has_value() && utf8::is_valid(text)) << n << " " << at << " " << b;
                // parse_view_plain is asked only about text that passed is_plain_text; the
                // agreement checked below is claimed for such text alone.
                if (plain) {
                    const auto quick = parse_view_plain(text);
                    ASSERT_EQ(quick.has_value(), full.has_value());
                    if (quick) {
                        EXPECT_EQ(to_text(*quick), to_text(*full));
                        // Reading through bytes and full here rests on the two asserts above:
                        // plain text is ASCII and so valid UTF-8, which makes bytes succeed
                        // exactly when full does, and full succeeds when quick does.
                        EXPECT_EQ(to_text(*bytes), to_text(*full));
                    } else {
                        EXPECT_EQ(quick.error(), full.error());
                        EXPECT_EQ(bytes.error(), full.error());
                    }
                }
            }
        }
    }
    // Plain says nothing about being a URI: the empty text passes this check, yet reading it fails
    // with BadScheme.
    EXPECT_TRUE(is_plain_text(""));
    // 0x80 is a continuation byte with no lead byte before it.
    EXPECT_EQ(parse_view_bytes(as_bytes(std::string_view("sip:\x80@h"))).error(), UriError::NotUtf8);
    EXPECT_EQ(parse_view_bytes(as_bytes(std::string_view("sip:a b@h"))).error(), UriError::IllegalByte);
    // The same kind of two-byte character that is refused in a host is accepted in the user part.
    EXPECT_TRUE(parse_view_bytes(as_bytes(std::string_view("sip:\xc3\xbc@h"))).has_value());
}

// Host names by their labels, as the grammar states them.
bool plain_host_name(std::string_view h) {
    // Just one final dot is taken off. "a.b." becomes "a.b" and passes; "a.b.." becomes "a.b.",
    // whose last label is empty, and fails.
    if (!h.empty() && h.back() == '.') h.remove_suffix(1);
    // Catches "." as well, which is empty once its dot is gone.
    if (h.empty()) return false;
    for (;;) {
        const std::size_t dot = h.find('.');
        // With no dot left, dot is npos and substr gives the whole remainder as the last label.
        const std::string_view label = h.substr(0, dot);
        // The emptiness test has to come first, as front() and back() are undefined on an empty
        // view.
        if (label.empty() || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label) {
            // The cast matters: passing a negative char to isalnum is undefined.
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        }
        if (dot == std::string_view::npos) return true;
        h.remove_prefix(dot + 1);
    }
}

TEST(UriReading, HostNamesAgreeWithTheLabelReading) {
    // Every text up to six bytes over letters, digits, '-', '.' and one refused byte.
    constexpr std::string_view kAlphabet = "a1-._";
    // Starts from the empty text so that the first round has something to extend; with five bytes
    // in the alphabet the rounds add 5, 25, 125 and so on up to 15625 texts.
    std::vector<std::string> texts = {""};
    for (std::size_t len = 1; len <= 6; ++len) {
        // New texts are gathered apart because growing the vector being walked could move its
        // storage and leave the loop's reference dangling.
        std::vector<std::string> longer;
        for (const std::string& t : texts) {
            // Extends only the texts of the previous length. Shorter ones were extended in earlier
            // rounds and would produce duplicates.
            if (t.size() + 1 != len) continue;
            for (const char c : kAlphabet) longer.push_back(t + c);
        }
        texts.insert(texts.end(), longer.begin(), longer.end());
    }
    for (const std::string& host : texts) {
        // An empty host is reported as NoHost, not the BadHost expected below.
        if (host.empty()) continue;
        const auto v = parse_view("sip:" + host);
        ASSERT_EQ(v.has_value(), plain_host_name(host)) << host;
        if (!v) {
            EXPECT_EQ(v.error(), UriError::BadHost) << host;
        }
    }
}

// host[:port] as the grammar states it, for texts without brackets: blanks
// trimmed, the port after the last colon, a dotted quad or else a host name.
struct PlainHostPort {
    // When set, the other fields keep their defaults, as refusal() leaves them.
    std::optional<UriError> error;
    Kind kind = Kind::Name;
    // The host as written, with the blanks around it trimmed; case and a final dot are kept.
    std::string host;
    std::optional<std::uint16_t> port;
    // Stays zero for a host name, so stray octets in the library's result show up as a difference.
    std::array<std::uint8_t, 4> octets{};
    // Compares every field, so one assertion checks the error, kind, host text, port and octets
    // together.
    friend bool operator==(const PlainHostPort&, const PlainHostPort&) = default;
};
// Nothing but the error is filled in, so two refusals are equal exactly when their errors are.
PlainHostPort refusal(UriError e) {
    PlainHostPort out;
    out.error = e;
    return out;
}

// Reads four decimal parts from left to right and gives nothing unless the whole text is used up.
// A refusal here is not yet an error, as the caller then tries the text as a host name.
std::optional<std::array<std::uint8_t, 4>> plain_dotted_quad(std::string_view h) {
    std::array<std::uint8_t, 4> out{};
    for (std::size_t part = 0; part < 4; ++part) {
        const std::size_t dot = h.find('.');
        const std::string_view digits = h.substr(0, dot);
        // A dot must follow each of the first three parts and not the fourth. "1.2.3" stops at
        // part 2 for want of a dot, "1.2.3.4.5" at part 3 for having one.
        if ((dot == std::string_view::npos) != (part == 3)) return std::nullopt;
        // "0" is allowed but "01" is not. The limit of three digits also keeps v at 999 or less,
        // so it cannot overflow.
        if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
        unsigned v = 0;
        for (const char c : digits) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        if (v > 255) return std::nullopt;
        out[part] = static_cast<std::uint8_t>(v);
        // The last part has no dot, and npos + 1 would wrap to 0 and remove nothing; the whole
        // remainder is dropped instead.
        h.remove_prefix(dot == std::string_view::npos ? h.size() : dot + 1);
    }
    return out;
}

// Expects text without brackets, since it cuts at the last colon and would split an IPv6 address.
// The port is judged before the host, so a text with both wrong reports BadPort.
PlainHostPort plain_host_port(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    // Form feed counts as a blank beside the colon but not at the ends of the text. Using one set
    // for both places would make this reading differ from the one it states.
    const auto space = [&blank](char c) { return blank(c) || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    PlainHostPort out;
    if (text.empty()) return refusal(UriError::NoHost);
    std::string_view host = text;
    // Taking the last colon gives "a:1:5060" the port 5060 and the host "a:1", which then fails as
    // a name because of its colon.
    if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        while (!host.empty() && space(host.back())) host.remove_suffix(1);
        // Reached by " : 5060": there is a port but nothing before the colon.
        if (host.empty()) return refusal(UriError::NoHost);
        std::string_view port = text.substr(colon + 1);
        while (!port.empty() && space(port.front())) port.remove_prefix(1);
        // A colon promises a port, so "host:" is refused rather than read as having none.
        if (port.empty()) return refusal(UriError::BadPort);
        std::uint32_t v = 0;
        for (const char c : port) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return refusal(UriError::BadPort);
            v = v * 10 + static_cast<std::uint32_t>(c - '0');
            // Checking after each digit bounds v: it is at most 65535 before the next step and so
            // at most 655359 after it, however long the digits run. Leading zeros do no harm.
            if (v > 65535) return refusal(UriError::BadPort);
        }
        out.port = static_cast<std::uint16_t>(v);
    }
    out.host = std::string(host);
    if (const auto quad = plain_dotted_quad(host)) {
        out.kind = Kind::Ipv4;
        out.octets = *quad;
        return out;
    }
    if (!plain_host_name(host)) return refusal(UriError::BadHost);
    return out;
}

// Puts the library's reading into the form plain_host_port gives, so that the two can be compared
// with ==.
PlainHostPort read_host_port(std::string_view text) {
    const auto hp = parse_host_port(text);
    if (!hp) return refusal(hp.error());
    PlainHostPort out;
    out.kind = hp->host.kind;
    out.host = std::string(hp->host.text);
    out.port = hp->port;
    // Only the first four of the sixteen octets fit here. For a host that is not IPv4 all sixteen
    // must be zero, and if they are not, the host text is spoiled on purpose so that the
    // comparison fails.
    std::copy_n(hp->host.octets.begin(), 4, out.octets.begin());
    // Only an address keeps octets.
    if (hp->host.kind != Kind::Ipv4 && hp->host.octets != std::array<std::uint8_t, 16>{}) out.host += "#octets";
    return out;
}

// Host names and dotted quads with a port are read in one pass, sixteen bytes
// at a time where the text is 16 to 64 bytes long: every text up to five
// bytes over an alphabet of the bytes that matter, and long random texts built
// from labels, must read as the plain reading does.
TEST(UriReading, HostPortFastReadingAgreesWithThePlainReading) {
    constexpr std::string_view kAlphabet = "a1-.:0 _";
    std::vector<std::string> texts = test::every_text(kAlphabet, 5);
    constexpr std::string_view kPieces[] = {"a", "Zb", "x9", "1", "25", "255", "256", "0", "01", "-", ".", ".", ".",
                                            ":", ":5060", ":65536", ":0", " ", "_", "\t"};
    // The fixed seed makes a failing text come up again when the same build is run again.
    std::mt19937 rng(3261);
    for (int iter = 0; iter < 60000; ++iter) {
        std::string t;
        // A target of 0 to 79 bytes. Whole pieces are added, the longest of six bytes, so a text
        // may overshoot by up to five.
        const std::size_t want = rng() % 80;
        while (t.size() < want) t += kPieces[rng() % std::size(kPieces)];
        texts.push_back(t);
        // A dotted quad or a name of a length across the blocks, with a port.
        const std::string quad = fmt::format("{}.{}.{}.{}", rng() % 300, rng() % 300, rng() % 300, rng() % 300);
        // The name before the dot turns even a valid quad into a host name, and an empty one
        // leaves a leading dot, which is refused. Ports run to 69999, so some are out of range.
        // The longest text has 71 bytes, just past the 64 where block reading ends.
        texts.push_back(std::string(rng() % 50, 'h') + "." + quad + ":" + std::to_string(rng() % 70000));
        // Parts go up to 299, so the quad is sometimes an address and sometimes a name; every
        // second round adds a port.
        texts.push_back(quad + (iter % 2 ? ":" + std::to_string(rng() % 70000) : ""));
    }
    for (const std::string& text : texts) {
        ASSERT_EQ(read_host_port(text), plain_host_port(text)) << "'" << text << "'";
    }
}

// Blanks may stand on both sides of the colon after a name, but after ']' the colon must follow at
// once: "[::1]: 5060" reads, "[::1] :5060" is BadPort. A blank inside the host, as in "ho st", is
// a BadHost.
TEST(UriReading, HostPortAllowsBlanksAroundThePortColon) {
    const struct {
        std::string_view input;
        std::optional<UriError> error;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"host : 5060", std::nullopt, 5060},
        {"a:1:5060", UriError::BadHost, std::nullopt},  // the port follows the last colon
        {"192.0.2.1:5:6", UriError::BadHost, std::nullopt},
        {"host:5060:", UriError::BadPort, std::nullopt},
        {"host: 5060", std::nullopt, 5060},
        {" host ", std::nullopt, std::nullopt},
        {"[::1]: 5060", std::nullopt, 5060},
        {"[::1] :5060", UriError::BadPort, std::nullopt},
        {"[::1]x", UriError::BadPort, std::nullopt},
        {"ho st", UriError::BadHost, std::nullopt},
        {" : 5060", UriError::NoHost, std::nullopt},
        {"\r\n", UriError::NoHost, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        auto hp = parse_host_port(c.input);
        ASSERT_EQ(hp.has_value(), !c.error.has_value());
        if (c.error) {
            EXPECT_EQ(hp.error(), *c.error);
        } else {
            // For " host " both sides are unset: having no port is different from having a default
            // one.
            EXPECT_EQ(hp->port, c.port);
        }
    }
}

TEST(UriReading, PartsOfASipUri) {
    auto u = parse_owned("sips:u:p%40ss@Example.COM.:5061;transport=tls;lr?h=1&x");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(scheme(*u).kind, UriScheme::Kind::Sips);
    const auto s = sip_view(*u);
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->secure);
    EXPECT_EQ(s->user, "u");
    EXPECT_EQ(s->password, "p%40ss");  // escapes are not decoded by reading
    // The view keeps the host as written, upper case and final dot included.
    EXPECT_EQ(s->host.text, "Example.COM.");
    EXPECT_EQ(s->port, 5061);
    // The ';' and '?' that open the parameters and headers belong to neither; separators inside
    // them stay.
    EXPECT_EQ(s->params, "transport=tls;lr");
    EXPECT_EQ(s->headers, "h=1&x");

    auto nouser = parse_view("sip:h");
    ASSERT_TRUE(nouser.has_value());
    // Without an '@' the user is unset, which is not the same as the empty user of "sip:@h".
    EXPECT_FALSE(nouser->sip()->user.has_value());
    EXPECT_FALSE(nouser->sip()->password.has_value());

    auto v4 = parse_view("sip:192.0.2.10:5060");
    ASSERT_TRUE(v4.has_value());
    EXPECT_EQ(v4->sip()->host.text, "192.0.2.10");  // a view keeps the dotted text
    EXPECT_EQ(v4->sip()->host.octets[3], 10);
    auto v4owned = parse_owned("sip:192.0.2.10:5060");
    // An owned address keeps its octets, so its text is made by host_text instead of being read
    // from host.text.
    EXPECT_EQ(host_text(sip_view(*v4owned)->host), "192.0.2.10");
}

// The body of a SIP URI split as written plainly: the first '@' ends the
// user info (its first ':' starts the password), the first '?' after it starts
// the headers and the first ';' between them the parameters.
struct PlainSplit {
    // Unset without an '@', but set and empty when the body begins with one.
    std::optional<std::string_view> user;
    // Set and empty when the colon is there with nothing after it, as in "u:@h".
    std::optional<std::string_view> password;
    std::string_view hostport;
    std::string_view params;
    std::string_view headers;
};

// "a:b@h;x?y" gives user "a", password "b", hostport "h", params "x" and headers "y". The user
// info is cut off first, so a '?' or ';' before the '@' belongs to the user or password: "a?b@h"
// has the user "a?b".
PlainSplit plain_split(std::string_view rest) {
    PlainSplit out;
    std::string_view host_part = rest;
    if (const std::size_t at = rest.find('@'); at != std::string_view::npos) {
        const std::string_view userinfo = rest.substr(0, at);
        host_part = rest.substr(at + 1);
        const std::size_t colon = userinfo.find(':');
        out.user = userinfo.substr(0, colon);
        if (colon != std::string_view::npos) out.password = userinfo.substr(colon + 1);
    }
    const std::size_t q = host_part.find('?');
    // A missing part is an empty view at the end of the text rather than a default one, because
    // expect_same_view also compares where views point.
    out.headers = q == std::string_view::npos ? host_part.substr(host_part.size()) : host_part.substr(q + 1);
    // The headers must go before the search for ';'. Otherwise "h?x;y" would lose "x;y" as its
    // headers and gain a parameter.
    host_part = host_part.substr(0, q);
    const std::size_t semi = host_part.find(';');
    out.params = semi == std::string_view::npos ? host_part.substr(host_part.size()) : host_part.substr(semi + 1);
    out.hostport = host_part.substr(0, semi);
    return out;
}

// The views must be the same bytes, not only equal texts: callers turn them
// into offsets.
void expect_same_view(std::optional<std::string_view> got, std::optional<std::string_view> want) {
    // A failed ASSERT leaves only this helper, not the test that called it; returning here keeps
    // the lines below from reading an unset value.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!got) return;
    EXPECT_EQ(*got, *want);
    EXPECT_EQ(got->data(), want->data());
}

TEST(UriReading, SipBodySplitsAgreeWithThePlainSearches) {
    // Bodies of every length up to eighty (the one-pass split reads 16 to 64
    // bytes as blocks), the four split bytes at random places and repeated.
    std::mt19937 rng(6007);
    // The four split bytes come with ordinary host bytes, so that many bodies still read and the
    // comparison of parts is reached.
    constexpr std::string_view kBytes = "@?;:aZ9.-=";
    for (int iter = 0; iter < 40000; ++iter) {
        std::string rest(rng() % 81, 'h');
        for (char& c : rest) {
            if (rng() % 3 == 0) c = kBytes[rng() % kBytes.size()];
        }
        SCOPED_TRACE(rest);
        const PlainSplit want = plain_split(rest);
        const auto got = parse_sip_body(rest, false);
        const auto host = parse_host_port(want.hostport);
        // Splitting by itself never refuses a body: it must fail exactly when its hostport fails,
        // and with the same error.
        ASSERT_EQ(got.has_value(), host.has_value());
        if (!got) {
            EXPECT_EQ(got.error(), host.error());
            continue;
        }
        expect_same_view(got->user, want.user);
        expect_same_view(got->password, want.password);
        expect_same_view(got->params, want.params);
        expect_same_view(got->headers, want.headers);
        EXPECT_EQ(got->host.kind, host->host.kind);
        EXPECT_EQ(got->host.text, host->host.text);
        EXPECT_EQ(got->port, host->port);
    }
}

TEST(UriReading, SchemeSplitAgreesWithTheColonSearch) {
    // "sip:" and "sips:" are split without the search: every case mix of them,
    // and the texts around them (other bytes in each place, a missing or moved
    // colon, longer scheme names), against the split at the first colon.
    std::vector<std::string> texts;
    // Each bit of the counter decides whether one byte is put in upper case, so a four-byte word
    // gives sixteen texts. Upper case leaves the colon as it is, so words with a colon yield each
    // text twice.
    const auto case_mixes = [&texts](std::string_view word, std::string_view tail) {
        for (unsigned bits = 0; bits < (1U << word.size()); ++bits) {
            std::string t(word);
            for (std::size_t i = 0; i < t.size(); ++i) {
                if ((bits >> i) & 1U) t[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[i])));
            }
            texts.push_back(t + std::string(tail));
        }
    };
    // The tails move the colon as well: "sip" with "s:" makes "sips:", and "sip:" with ":x" puts a
    // second colon in the rest, where it must stay.
    for (const std::string_view tail : {"", "bob@example.com", ":x", "s:"}) {
        for (const std::string_view word : {"sip:", "sips:", "sip", "sips", "sipx:", "sipss:", "si:", "sp:", "tel:"}) {
            case_mixes(word, tail);
        }
    }
    // Bytes one off the letters, in case and out of it.
    for (const std::string_view near : {"rip:", "tip:", "shp:", "sjp:", "sio:", "siq:", "sip;", "sip9:", "sipr:",
                                        "sipt:", "\x53\x49\x50:", "\x73\x69\x70\x53:", "s\x09p:", "Sip\x1a:",
                                        "\xd3ip:", "s\xc9p:", ":sip:", "sip+x:", "si-p:", "s"}) {
        texts.emplace_back(near);
    }
    for (const std::string& t : texts) {
        SCOPED_TRACE(t);
        const auto got = split_scheme(t);
        const std::string_view text = t;
        const std::size_t colon = text.find(':');
        // A scheme needs at least one byte before the first colon. Its first byte need not be a
        // letter, in line with "1sip:host" being read as an opaque URI above.
        const bool scheme_chars = colon != std::string_view::npos && colon > 0 &&
                                  std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
                                      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                                  });
        ASSERT_EQ(got.has_value(), scheme_chars);
        if (!got) {
            EXPECT_EQ(got.error(), UriError::BadScheme);
            continue;
        }
        const std::string_view name = text.substr(0, colon);
        // Checking the pointer as well as the size proves that the scheme is a view into the text,
        // not an equal string from somewhere else.
        EXPECT_EQ(got->scheme_text.data(), name.data());
        EXPECT_EQ(got->scheme_text.size(), name.size());
        EXPECT_EQ(got->rest.data(), text.data() + colon + 1);
        EXPECT_EQ(got->rest.size(), text.size() - colon - 1);
        // classify_scheme on the name found by search is the reference: the shortcut for "sip:"
        // and "sips:" must classify exactly as it does.
        const UriScheme want = classify_scheme(name);
        EXPECT_EQ(got->scheme.kind, want.kind);
        EXPECT_EQ(got->scheme.other, want.other);
    }
}

TEST(UriReading, OpaqueSchemes) {
    const struct {
        std::string_view input;
        UriScheme::Kind kind;
        // What scheme_text gives back: a known scheme comes out in its usual lower case, so "TeL"
        // becomes "tel", while an unknown one such as "Soap.Beep" keeps its spelling.
        std::string_view scheme_written;
        // Everything after the first colon, not looked into further. It may be empty, as in
        // "mailto:", whereas "sip:" with nothing after it is refused.
        std::string_view rest;
    } cases[] = {
        {"tel:+1-201-555-0123;phone-context=x", UriScheme::Kind::Tel, "tel", "+1-201-555-0123;phone-context=x"},
        {"TeL:+1", UriScheme::Kind::Tel, "tel", "+1"},
        {"urn:service:sos", UriScheme::Kind::Other, "urn", "service:sos"},
        {"Soap.Beep://192.0.2.103:3002", UriScheme::Kind::Other, "Soap.Beep", "//192.0.2.103:3002"},
        {"mailto:", UriScheme::Kind::Other, "mailto", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        auto u = parse_owned(c.input);
        ASSERT_TRUE(u.has_value());
        EXPECT_FALSE(u->is_sip());
        EXPECT_FALSE(sip_view(*u).has_value());
        EXPECT_EQ(scheme(*u).kind, c.kind);
        EXPECT_EQ(scheme_text(scheme(*u)), c.scheme_written);
        EXPECT_EQ(view(*u).opaque()->rest, c.rest);
    }
}

TEST(UriOwned, CopiesShareOneBufferAndOutliveTheSource) {
    std::optional<Uri> copy;
    {
        std::string source = "sip:bob@biloxi.example.com;transport=tcp";
        auto u = parse_owned(source);
        ASSERT_TRUE(u.has_value());
        // Overwritten at the same length, so a Uri that merely pointed into the source would now
        // show 'x' bytes.
        source.assign(source.size(), 'x');  // the Uri holds its own copy
        copy = *u;
        EXPECT_TRUE(copy->shares_text_with(*u));
    }
    // Both the source and the first Uri are gone by now, so the copy alone has to keep the buffer
    // alive.
    EXPECT_EQ(copy->text(), "sip:bob@biloxi.example.com;transport=tcp");
    EXPECT_EQ(sip_view(*copy)->host.text, "biloxi.example.com");
}

TEST(UriOwned, BytesMustBeUtf8AndFromStringNeverFails) {
    // 0xC3 opens a two-byte character, but 0x28 is not a continuation byte.
    const std::uint8_t bad[] = {'s', 'i', 'p', ':', 0xC3, 0x28};
    EXPECT_EQ(from_bytes(ByteView(bad)).error(), UriError::NotUtf8);
    EXPECT_EQ(parse_view_bytes(ByteView(bad)).error(), UriError::NotUtf8);
    const std::string_view ok = "sip:h;x=\xc3\xa9";
    EXPECT_TRUE(from_bytes(as_bytes(ok)).has_value());

    const Uri good = from_string(std::string("sip:a@b"));
    EXPECT_TRUE(good.is_sip());
    // Text that cannot be read still becomes a Uri: an opaque one with an empty scheme and the
    // whole text as its rest. Callers of from_string must ask is_sip() instead of waiting for an
    // error.
    const Uri junk = from_string(std::string("not a uri"));
    EXPECT_FALSE(junk.is_sip());
    EXPECT_EQ(junk.text(), "not a uri");
    EXPECT_EQ(view(junk).opaque()->rest, "not a uri");
    EXPECT_EQ(scheme_text(scheme(junk)), "");
}

TEST(UriOwned, ErrorTexts) {
    // The exact wording is fixed here, so a reworded message needs this test changed with it.
    EXPECT_EQ(error_text(UriError::BadHost), "malformed host");
    EXPECT_EQ(error_text(UriError::NotSip), "not a sip: or sips: URI");
    EXPECT_EQ(error_text(UriError::IllegalByte),
              "a space, a control byte, or a quote or angle bracket, unescaped");
    EXPECT_EQ(error_name(UriError::UnclosedIpv6), "UnclosedIpv6");
}

struct Pair {
    std::string_view a;
    std::string_view b;
    // The table shows the rules at work. A parameter on one side only is ignored ("foo=1" against
    // none) unless it is transport, user, ttl, method or maddr; one on both sides must match. A
    // missing port differs from 5060. Headers may change order, but repeats of one name may not:
    // "a=1&a=2" differs from "a=2&a=1".
    bool equivalent;
};

// RFC 3261 section 19.1.4 examples first, then the finer points of the rules.
constexpr Pair kEquivalence[] = {
    {"sip:%61lice@atlanta.com;transport=TCP", "sip:alice@AtLanTa.CoM;Transport=tcp", true},
    {"sip:carol@chicago.com", "sip:carol@chicago.com;newparam=5", true},
    {"sip:carol@chicago.com", "sip:carol@chicago.com;security=on", true},
    {"sip:carol@chicago.com;newparam=5", "sip:carol@chicago.com;security=on", true},
    {"sip:biloxi.com;transport=tcp;method=REGISTER?to=sip:bob%40biloxi.com",
     "sip:biloxi.com;method=REGISTER;transport=tcp?to=sip:bob%40biloxi.com", true},
    {"sip:alice@atlanta.com?subject=project%20x&priority=urgent",
     "sip:alice@atlanta.com?priority=urgent&subject=project%20x", true},
    {"SIP:ALICE@AtLanTa.CoM;Transport=udp", "sip:alice@AtLanTa.CoM;Transport=UDP", false},
    {"sip:bob@biloxi.com", "sip:bob@biloxi.com:5060", false},
    {"sip:bob@biloxi.com", "sip:bob@biloxi.com;transport=udp", false},
    {"sip:bob@biloxi.com", "sip:bob@biloxi.com:6000;transport=tcp", false},
    {"sip:carol@chicago.com", "sip:carol@chicago.com?Subject=next%20meeting", false},
    {"sip:bob@phone21.boxesbybob.com", "sip:bob@192.0.2.4", false},
    {"sip:carol@chicago.com;security=on", "sip:carol@chicago.com;security=off", false},
    {"sip:alice@h", "sip:%61lice@H", true},
    {"sip:Alice@h", "sip:alice@h", false},
    {"sip:h;transport=tcp", "sip:h", false},
    {"sip:h;foo=1", "sip:h", true},
    {"sip:h;foo=1", "sip:h;foo=2", false},
    {"sip:h?a=1&a=2", "sip:h?a=2&a=1", false},
    {"sip:h?a=1&a=2", "sip:h?a=1&a=2", true},
    {"sip:h?a=1", "sip:h?a=1&a=1", false},
    {"sip:h?x=1", "sip:h", false},
    {"sip:h", "sip:h:5060", false},
    {"sip:h", "sips:h", false},
    {"TEL:+1", "tel:+1", true},
    {"tel:+1-2", "tel:+12", false},
    {"sip:a%3ab@h", "sip:a%3Ab@h", true},
    {"sip:h;TRANSPORT=TCP", "sip:h;transport=tcp", true},
    {"sip:h;lr", "sip:h;lr=", true},
    {"sip:h;maddr=1.2.3.4", "sip:h", false},
    {"sip:h;%6dethod=INVITE", "sip:h", false},
    {"sip:h;ttl=1", "sip:h", false},
    {"sip:h;user=phone", "sip:h", false},
    {"sip:h?A=1", "sip:h?a=1", true},
    {"sip:h?a=X", "sip:h?a=x", false},
    {"sip:u:p@h", "sip:u@h", false},
    {"sip:u:p@h", "sip:u:P@h", false},
    {"sip:h", "sip:H.", false},
    {"sip:[::1]", "sip:[0:0::1]", true},
    {"sip:1.2.3.4", "sip:[::ffff:1.2.3.4]", false},
    {"sip:a%@h", "sip:a%25@h", true},
    {"sip:h", "tel:h", false},
    {"sip:@h", "sip:h", false},
};

TEST(UriEquivalence, Rfc3261ExamplesAndRules) {
    for (const auto& c : kEquivalence) {
        SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
        auto a = parse_owned(c.a);
        auto b = parse_owned(c.b);
        ASSERT_TRUE(a.has_value());
        ASSERT_TRUE(b.has_value());
        // Equivalence is not transitive: "sip:h" equals "sip:h;foo=1" and by the same rule
        // "sip:h;foo=2", yet those two differ. It cannot serve to sort URIs into groups.
        EXPECT_EQ(equivalent(*a, *b), c.equivalent);
        EXPECT_EQ(equivalent(*b, *a), c.equivalent);  // the rules are symmetric
        EXPECT_TRUE(equivalent(*a, *a));
    }
}

// An escape of an unreserved character is decoded, any other is kept with its hex in upper case,
// and a '%' without two hex digits after it becomes "%25". In "%%41" the first '%' is followed by
// "%4" and so turns into "%25", then "%41" gives "A".
TEST(UriEquivalence, EscapeNormalisation) {
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"%61%62c", "abc"},      {"%3a%3A", "%3A%3A"}, {"a%", "a%25"},       {"a%4", "a%254"},
        {"%zz", "%25zz"},        {"%7e%2D", "~-"},     {"%20", "%20"},       {"plain", "plain"},
        {"%", "%25"},            {"%%41", "%25A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_escapes(c.in), c.out) << c.in;
    }
}

TEST(UriRequestForm, DropsMethodAndHeadersOnly) {
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"sip:h;method=INVITE;lr?subject=x", "sip:h;lr"},
        {"sip:[1:::1.2.3.4];method=X", "sip:[1::102:304]"},
        {"sips:u:pw@h:5070;METHOD=x;transport=tls;flag?a=b", "sips:u:pw@h:5070;transport=tls;flag"},
        {"sip:@1.2.3.4?x", "sip:@1.2.3.4"},
    };
    for (const auto& c : cases) {
        auto u = parse_owned(c.in);
        ASSERT_TRUE(u.has_value()) << c.in;
        const Uri r = for_request(*u);
        EXPECT_EQ(r.text(), c.out);
        EXPECT_TRUE(r.is_sip());
        // A changed URI needs a buffer of its own; writing into the shared one would alter the
        // other copies.
        EXPECT_FALSE(r.shares_text_with(*u));
    }
    // With nothing to drop, the same buffer is handed back. "methods" is not "method", and the '?'
    // in a tel URI starts no headers because its rest is opaque.
    for (const std::string_view same : {"sip:h;lr", "tel:+1?x", "sip:h;methods=1"}) {
        auto u = parse_owned(same);
        ASSERT_TRUE(u.has_value());
        EXPECT_TRUE(for_request(*u).shares_text_with(*u)) << same;
    }
}

TEST(UriWalks, ParametersAndHeaders) {
    // Each call takes one parameter off the front of this view. The ";;" yields an empty
    // parameter, but the last ';' does not add another.
    std::string_view params = "a=1;;b;c=;d=x=y;";
    std::string got;
    while (const auto p = next_param(params)) {
        // Writes '=' only when a value is present, which tells "b" without a value from "c=" with
        // an empty one. The first '=' splits, so "d=x=y" has the value "x=y".
        got += fmt::format("[{}{}{}]", p->name, p->value ? "=" : "", p->value.value_or(""));
    }
    EXPECT_EQ(got, "[a=1][][b][c=][d=x=y]");

    // Headers draw no such line: "flag" simply comes out with an empty value.
    std::string_view headers = "to=x&flag&&s=a=b";
    got.clear();
    while (const auto h = next_header(headers)) got += fmt::format("[{}:{}]", h->name, h->value);
    EXPECT_EQ(got, "[to:x][flag:][:][s:a=b]");

    std::string_view empty;
    EXPECT_FALSE(next_param(empty).has_value());
}

// RFC 4475: Request-URIs and addresses of the torture messages.
TEST(UriTorture, RequestUris) {
    using message::testing::load_torture;
    const struct {
        const char* file;
        std::optional<UriError> error;
        // Not looked at when an error is expected, as the loop moves on before comparing it.
        bool sip;
    } cases[] = {
        {"wsinv.dat", std::nullopt, true},
        {"esc01.dat", std::nullopt, true},
        {"escnull.dat", std::nullopt, true},
        {"intmeth.dat", std::nullopt, true},
        {"unkscm.dat", std::nullopt, false},
        {"novelsc.dat", std::nullopt, false},
        {"longreq.dat", std::nullopt, true},
        {"ltgtruri.dat", UriError::IllegalByte, false},
        // The reader takes the Request-URI up to the last space; the embedded
        // blank fails the URI.
        {"lwsruri.dat", UriError::IllegalByte, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto m = load_torture(c.file);
        ASSERT_FALSE(m.start_line.empty());
        auto u = parse_owned(m.request_uri());
        ASSERT_EQ(u.has_value(), !c.error.has_value());
        if (c.error) {
            EXPECT_EQ(u.error(), *c.error);
            continue;
        }
        EXPECT_EQ(u->is_sip(), c.sip);
        // Reading must keep the Request-URI as it was sent, escapes included.
        EXPECT_EQ(u->text(), m.request_uri());
    }
}

TEST(UriTorture, EscapesAreKeptAndCompareDecoded) {
    using message::testing::load_torture;
    // esc01: the user is an escaped sips URI; reading does not decode it.
    const auto esc = load_torture("esc01.dat");
    auto ruri = parse_owned(esc.request_uri());
    ASSERT_TRUE(ruri.has_value());
    // Decoding "%3A" and "%40" at this point would put a ':' and an '@' into the user, and the URI
    // written back would split elsewhere.
    EXPECT_EQ(sip_view(*ruri)->user, "sips%3Auser%40example.com");
    EXPECT_EQ(sip_view(*ruri)->host.text, "example.net");
    // To: sip:%75se%72@example.com is the user "user".
    auto to = parse_owned(esc.values("To").at(0));
    ASSERT_TRUE(to.has_value());
    // "%75" is 'u' and "%72" is 'r', so the two users match only once the escapes are normalised.
    EXPECT_TRUE(equivalent(*to, *parse_owned("sip:user@example.com")));
    // escruri: escaped '<' '>' inside a Request-URI header stay escapes; the
    // request form drops the header.
    const auto escruri = load_torture("escruri.dat");
    auto r = parse_owned(escruri.request_uri());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(sip_view(*r)->headers, "Route=%3Csip:example.com%3E");
    // The escaped angle brackets were in the headers alone, so nothing of them is left once those
    // are dropped.
    EXPECT_EQ(for_request(*r).text(), "sip:user@example.com");
    // escnull: %00 stays as text and is a distinct user from %00%00.
    auto n1 = parse_owned("sip:%00@host5.example.com");
    auto n2 = parse_owned("sip:%00%00@host5.example.com");
    // Comparison has to go by the full length: treating the text as ending at a zero byte would
    // make both users empty and so equal.
    EXPECT_FALSE(equivalent(*n1, *n2));
}

}  // namespace
}  // namespace brenvo::uri
