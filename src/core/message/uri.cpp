/*
 * Reads URIs in place from text, keeps owned ones as one buffer plus offsets, and compares them. A
 * text passes a byte check, then split_scheme; a sip or sips body is cut at its delimiters by
 * read_sip_body and its host part goes through read_host_port, while any other scheme keeps its
 * remainder unread. Views borrow the text they were read from, so that text must outlive them;
 * parse_owned turns such a view into ranges and view() turns the ranges back without parsing
 * again. The SSE2 branches and the byte loops beside them answer the same questions and have to be
 * changed together. Comparison, key and hash rest on one escape normalisation, put_normalized.
 */
#include "core/message/uri.h"
#include "core/message/uri_key.h"

#include <array>
#include <bit>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/ip.h"
#include "base/utf8.h"

namespace brenvo::uri {
namespace {

constexpr bool is_scheme_char(char c) noexcept {
    return ascii::is_alnum(c) || c == '+' || c == '-' || c == '.';
}
constexpr bool is_hostport_blank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
// Wider than is_hostport_blank by the form feed. This set applies around the port colon, the other
// one to the outer ends of a host-port text.
constexpr bool is_ascii_ws(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
// The bytes put_normalized writes decoded when it meets their escape. Other escapes stay escapes,
// so %41 becomes A while %40 stays %40.
constexpr bool is_unreserved(char c) noexcept {
    switch (c) {
        case '-': case '_': case '.': case '!': case '~': case '*': case '\'': case '(': case ')':
            return true;
        default:
            return ascii::is_alnum(c);
    }
}
// Bytes from 0x80 up stay false, so UTF-8 text passes; is_plain_text has to refuse them by a test
// of its own. The SSE2 blocks in first_illegal and is_plain_text spell out this same set by hand,
// so a change here must be made there too.
constexpr std::array<bool, 256> make_illegal_table() noexcept {
    std::array<bool, 256> t{};
    for (std::size_t c = 0; c <= 0x20; ++c) t[c] = true;
    for (std::size_t c : {0x22, 0x3C, 0x3E, 0x7F}) t[c] = true;
    return t;
}
constexpr std::array<bool, 256> kIllegal = make_illegal_table();
// Controls, space, quote and angle brackets, by table: every URI byte is asked.
constexpr bool is_illegal_byte(char ch) noexcept { return kIllegal[static_cast<unsigned char>(ch)]; }

std::string_view trim_blanks(std::string_view s) noexcept {
    while (!s.empty() && is_hostport_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_hostport_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Four decimal octets 0..255, no leading zeros.
std::optional<std::array<std::uint8_t, 4>> dotted_quad(std::string_view s) noexcept {
    // Host names are far more common than addresses; a dotted quad starts and
    // ends with a digit, so only then is the full reading tried.
    if (s.empty() || !ascii::is_digit(s.front()) || !ascii::is_digit(s.back())) return std::nullopt;
    std::array<std::uint8_t, 4> out{};
    if (!parse_dotted_quad(s, out.data())) return std::nullopt;
    return out;
}

// Byte classes of host names: 0 refused, 1 letter, 2 '-', 3 '.', 4 digit.
constexpr std::array<std::uint8_t, 256> make_host_classes() noexcept {
    // What is not named below keeps class 0, so an underscore or a byte from 0x80 up ends a host
    // run and makes a host name unreadable.
    std::array<std::uint8_t, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = 1;
    for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = 1;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = 4;
    t['-'] = 2;
    t['.'] = 3;
    return t;
}
constexpr std::array<std::uint8_t, 256> kHostClass = make_host_classes();

// Dot-separated labels of letters, digits and '-', none empty and none starting
// or ending with '-', read one byte at a time. The state is the class of the
// byte before (0 before the first byte), plus 5 once a letter or '-' was met
// (the text is then no dotted quad), or 10 once a byte was refused: a refused
// byte, a '-' starting a label, or a '.' ending an empty label or one that ends
// with '-'.
class HostNameReader {
public:
    // k is a class from kHostClass, below 5, so the largest index is 10 * 5 + 4 = 54, the last
    // entry. For "a-1" the state goes 0, 6, 7, 9 and done() holds; for "1.2" it goes 0, 4, 3, 4
    // and digits_and_dots() holds as well.
    void step(std::size_t k) noexcept { state_ = kNext[state_ * 5 + k]; }
    // Whether the bytes read so far, at least one, are a host name; one
    // trailing dot is allowed (a dot is only accepted after a letter or digit).
    bool done() const noexcept { return state_ != kRefused && state_ % 5 != 2 && state_ % 5 != 0; }
    // Only digits and dots so far.
    bool digits_and_dots() const noexcept { return state_ < 5; }

private:
    static constexpr std::uint8_t kRefused = 10;
    static constexpr std::array<std::uint8_t, 55> kNext = [] {
        std::array<std::uint8_t, 55> t{};
        for (std::size_t s = 0; s < 11; ++s) {
            for (std::size_t k = 0; k < 5; ++k) {
                const std::size_t before = s % 5;
                const bool boundary = before == 0 || before == 3;
                // 10 % 5 is 0, which would look like the start of a text, so the test for kRefused
                // is what makes a refusal final.
                const bool refused = s == kRefused || k == 0 || (k == 2 && boundary) ||
                                     (k == 3 && before != 1 && before != 4);
                const bool named = s >= 5 || k == 1 || k == 2;
                t[s * 5 + k] = static_cast<std::uint8_t>(refused ? kRefused : k + (named ? 5 : 0));
            }
        }
        return t;
    }();
    std::size_t state_ = 0;
};

bool is_host_name(std::string_view host) noexcept {
    // One trailing dot is dropped here and the reader would accept another, so the last test below
    // is needed: "a.." becomes "a.", which done() accepts, and only the check of the last byte
    // refuses it.
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    HostNameReader reader;
    for (const char c : host) reader.step(kHostClass[static_cast<unsigned char>(c)]);
    return reader.done() && !host.empty() && host.back() != '.';
}

// The host-port texts signalling carries are nearly all a host name or a
// dotted quad, perhaps with ":port", and nothing else: one pass reads those
// exactly as the general reading does. Any other text (blanks, brackets, a
// second colon, an empty host or port, a port above 65535) answers none and
// is left to the general reading.
// How far the host bytes (letters, digits, '-', '.') run from the start of
// `text`, and whether that run reads as a host name and holds only digits and
// dots, as HostNameReader answers byte by byte.
struct HostRun {
    std::size_t length = 0;
    bool name = false;
    bool digits_and_dots = false;
};

// The bits under offset k, for k from 0 to 64.
constexpr std::uint64_t bits_below(std::size_t k) noexcept {
    // Shifting a 64-bit value by 64 is undefined in C++, hence the separate answer. bits_below(3)
    // is binary 111.
    return k >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << k) - 1;
}

#if defined(__SSE2__) || defined(_M_X64)
// For a view of 16 to 64 bytes, one mask per byte class with bit i set when
// byte i is in the class. `classes` maps a 16-byte block to the classes'
// 16-bit masks (byte_bits of each comparison); the last block overlaps the one
// before, which ORing makes harmless.
template <std::size_t N, class Classes>
std::array<std::uint64_t, N> class_masks(std::string_view text, Classes&& classes) noexcept {
    std::array<std::uint64_t, N> masks{};
    const std::size_t n = text.size();
    for (std::size_t i = 0;; i += 16) {
        // The last block is pulled back to end at the last byte, so nothing past the view is read:
        // 20 bytes are loaded at 0 and 4. Below 16 bytes n - 16 would wrap round, and above 64 the
        // shift by `at` would leave the mask, so callers must test the size first.
        const std::size_t at = std::min(i, n - 16);
        const std::array<std::uint64_t, N> block =
            classes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at)));
        for (std::size_t k = 0; k < N; ++k) masks[k] |= block[k] << at;
        if (at == n - 16) break;
    }
    return masks;
}

// One bit per byte of a comparison's result.
inline std::uint64_t byte_bits(__m128i m) noexcept {
    return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// Texts of 16 to 64 bytes are classified with bit masks, others byte by byte. For a run that is
// not empty both ways must give the same three answers, since the caller can't tell which one ran.
HostRun read_host_run(std::string_view text) noexcept {
    const std::size_t n = text.size();
#if defined(__SSE2__) || defined(_M_X64)
    if (n >= 16 && n <= 64) {
        const auto [letters, digits, hyphen_bits, dot_bits] = class_masks<4>(text, [](__m128i x) {
            const auto in_range = [](__m128i v, char low, char count) {
                // SSE2 has no unsigned "less than" for bytes. Subtracting `low` wraps bytes below
                // the range round to large values, and d equals min(d, count - 1) only when d is
                // below count. For digits, '9' gives 9 and passes; '/' gives 255, whose minimum
                // with 9 is 9, and fails.
                const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8(low));
                return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(static_cast<char>(count - 1))), d);
            };
            // ORing 0x20 folds upper case onto lower and brings no other byte into a to z, so one
            // range test covers both cases.
            return std::array<std::uint64_t, 4>{byte_bits(in_range(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 26)),
                                                byte_bits(in_range(x, '0', 10)),
                                                byte_bits(_mm_cmpeq_epi8(x, _mm_set1_epi8('-'))),
                                                byte_bits(_mm_cmpeq_epi8(x, _mm_set1_epi8('.')))};
        });
        std::uint64_t hyphens = hyphen_bits;
        std::uint64_t dots = dot_bits;
        // The complement also sets the bits past the end of the text; without the mask they would
        // count as refused bytes.
        const std::uint64_t other = ~(letters | digits | hyphens | dots) & bits_below(n);
        HostRun run;
        run.length = other == 0 ? n : static_cast<std::size_t>(std::countr_zero(other));
        // An empty run has no last byte, and the shift by run.length - 1 below would be out of
        // range. The flags of an empty run carry no meaning, and read_plain_host_port leaves
        // before looking at them.
        if (run.length == 0) return run;
        const std::uint64_t in_run = bits_below(run.length);
        const std::uint64_t alnum = (letters | digits) & in_run;
        hyphens &= in_run;
        dots &= in_run;
        // A '-' that starts a label or ends the run, a '.' not after a letter or digit.
        const std::uint64_t refused = (hyphens & ((dots << 1) | 1)) | (dots & ~(alnum << 1)) |
                                      (hyphens & (std::uint64_t{1} << (run.length - 1)));
        // In a run starting "ab.-c" the dot is bit 2 and the hyphen bit 3, so dots << 1 meets the
        // hyphen and the name is refused. In "a..b" the second dot is not in alnum << 1. A dot at
        // offset 0 fails the same way, since the shift leaves bit 0 clear; a single dot at the end
        // passes.
        run.name = refused == 0;
        run.digits_and_dots = ((letters | hyphens) & in_run) == 0;
        return run;
    }
#endif
    HostNameReader reader;
    HostRun run;
    for (; run.length < n; ++run.length) {
        const std::size_t k = kHostClass[static_cast<unsigned char>(text[run.length])];
        // Stops before step() sees the byte: a ':' after a good name ends the run and must not
        // turn the reader's state into a refusal.
        if (k == 0) break;
        reader.step(k);
    }
    run.name = reader.done();
    run.digits_and_dots = reader.digits_and_dots();
    return run;
}

// NotPlain is no verdict on the text, only a request for the general reading. BadHost is final,
// because the general reading would refuse the same host with the same error.
enum class PlainHostPort : std::uint8_t { NotPlain, Read, BadHost };

// Reads `text` into `out` when it has the plain shape; see read_host_run.
PlainHostPort read_plain_host_port(std::string_view text, HostPort& out) noexcept {
    const std::size_t n = text.size();
    const HostRun run = read_host_run(text);
    const std::size_t i = run.length;
    if (i == 0) return PlainHostPort::NotPlain;
    if (i < n) {
        // The remainder is a colon and at most five digits, six bytes in all. A longer port such
        // as ":005060" is not wrong, just left to parse_port; an empty one is left there too, to
        // be named BadPort.
        if (text[i] != ':' || i + 1 == n || n - i > 6) return PlainHostPort::NotPlain;
        std::uint32_t port = 0;
        for (std::size_t j = i + 1; j < n; ++j) {
            if (!ascii::is_digit(text[j])) return PlainHostPort::NotPlain;
            // Five digits reach at most 99999, so the sum can't overflow and one range check after
            // the loop is enough.
            port = port * 10 + static_cast<std::uint32_t>(text[j] - '0');
        }
        if (port > 65535) return PlainHostPort::NotPlain;
        out.port = static_cast<std::uint16_t>(port);
    }
    out.host.text = text.substr(0, i);
    // Only digits and dots: perhaps a dotted quad (one starts and ends with a
    // digit), else read as a name.
    if (run.digits_and_dots && ascii::is_digit(text[0]) && ascii::is_digit(text[i - 1]) &&
        parse_dotted_quad(out.host.text, out.host.octets.data())) {
        out.host.kind = UriHost::Kind::Ipv4;
        return PlainHostPort::Read;
    }
    // Clears what the attempt at a dotted quad may have left behind: equivalent() compares octets
    // only for address hosts, but a name should not carry any.
    out.host.octets = {};
    if (!run.name) return PlainHostPort::BadHost;
    out.host.kind = UriHost::Kind::Name;
    return PlainHostPort::Read;
}

bool hex_group(std::string_view g) noexcept {
    if (g.empty() || g.size() > 4) return false;
    for (const char c : g) {
        if (!ascii::is_hex_digit(c)) return false;
    }
    return true;
}

// RFC 3261's grammar also allows hexseq "::" ':' IPv4 (three colons in a row),
// which the standard text form does not: groups from the start, zeros after them,
// the dotted quad last.
std::optional<std::array<std::uint8_t, 16>> ipv6_reference(std::string_view s) noexcept {
    if (const auto ip = IpAddress::parse(s); ip && ip->is_v6()) {
        std::array<std::uint8_t, 16> out{};
        const auto b = ip->bytes();
        std::copy(b.begin(), b.end(), out.begin());
        return out;
    }
    const std::size_t triple = s.find(":::");
    if (triple == std::string_view::npos) return std::nullopt;
    const auto quad = dotted_quad(s.substr(triple + 3));
    if (!quad) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    std::string_view head = s.substr(0, triple);
    std::size_t groups = 0;
    if (!head.empty()) {
        while (true) {
            const std::size_t colon = head.find(':');
            const std::string_view g = head.substr(0, colon);
            // At most five groups: they fill ten bytes and the quad takes the last four, which
            // leaves two bytes, one group, for the "::" to stand for.
            if (!hex_group(g) || groups == 5) return std::nullopt;
            unsigned v = 0;
            for (const char c : g) v = (v << 4) | static_cast<unsigned>(ascii::hex_value(c));
            out[2 * groups] = static_cast<std::uint8_t>(v >> 8);
            out[2 * groups + 1] = static_cast<std::uint8_t>(v & 0xFF);
            ++groups;
            if (colon == std::string_view::npos) break;
            head.remove_prefix(colon + 1);
        }
    }
    std::copy(quad->begin(), quad->end(), out.begin() + 12);
    return out;
}

// Returns a one-byte view of the first refused byte, pointing into `text`, or none for an
// acceptable or empty text.
std::optional<std::string_view> first_illegal(std::string_view text) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__) || defined(_M_X64)
    // Sixteen bytes at a time: the bytes up to 0x20, and " < > DEL.
    for (; text.size() - i >= 16; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const auto eq = [&x](char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
        // An unsigned comparison with 0x20, made from a minimum. A signed one would also catch the
        // bytes from 0x80 up, which this check has to let through.
        const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x20)), x);
        const __m128i hits = _mm_or_si128(_mm_or_si128(low, eq('"')),
                                          _mm_or_si128(_mm_or_si128(eq('<'), eq('>')), eq('\x7F')));
        if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0) {
            return text.substr(i + static_cast<std::size_t>(std::countr_zero(mask)), 1);
        }
    }
#endif
    for (; i < text.size(); ++i) {
        if (is_illegal_byte(text[i])) return text.substr(i, 1);
    }
    return std::nullopt;
}

// parse_text after the byte check, into `out`; the failure, or none.
std::optional<UriError> read_checked_text(std::string_view text, UriView& out);

// parse_text after the byte check.
Result<UriView, UriError> parse_checked_text(std::string_view text) {
    UriView out;
    if (const auto error = read_checked_text(text, out)) return fail(*error);
    return out;
}

Result<UriView, UriError> parse_text(std::string_view text) {
    // The byte check runs before any structure is read, so a text with both a space and a bad
    // scheme is reported as IllegalByte.
    if (first_illegal(text)) return fail(UriError::IllegalByte);
    return parse_checked_text(text);
}

// `part` must point into `whole`, even when it is empty, because the offset comes from subtracting
// pointers. Offsets are 32 bits wide; parse_owned refuses longer texts before it gets here.
Uri::Range range_of(std::string_view whole, std::string_view part) noexcept {
    const auto start = static_cast<std::uint32_t>(part.data() - whole.data());
    return {start, static_cast<std::uint32_t>(start + part.size())};
}

bool is_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// A stored range read back: outside the text or off a character boundary reads empty.
std::string_view read_range(std::string_view text, Uri::Range r) noexcept {
    // An offset equal to the text's size is a valid place to end, but there is no byte there to
    // look at, which is why the two tests below check the bound first.
    if (r.start > r.end || r.end > text.size()) return {};
    if (r.start < text.size() && is_continuation(static_cast<unsigned char>(text[r.start]))) return {};
    if (r.end < text.size() && is_continuation(static_cast<unsigned char>(text[r.end]))) return {};
    return text.substr(r.start, r.end - r.start);
}

// Escapes are normalised before case is ignored, so "%6Dethod" equals "METHOD". params_match uses
// this for parameter values as well as names.
bool names_equal(std::string_view a, std::string_view b) {
    return ascii::iequals(normalize_escapes(a), normalize_escapes(b));
}

// Absent and empty are different: "sip:@host" has an empty user and does not equal "sip:host".
// Case counts here, unlike in names_equal.
bool opt_equal_normalized(const std::optional<std::string_view>& a,
                          const std::optional<std::string_view>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || normalize_escapes(*a) == normalize_escapes(*b);
}

}  // namespace

std::string_view error_text(UriError e) noexcept {
    // With no default branch, a compiler can warn when a new UriError has no text. The return
    // after the switch only answers values outside the enum.
    switch (e) {
        case UriError::BadScheme: return "missing or malformed scheme";
        case UriError::NoHost: return "no host";
        case UriError::BadHost: return "malformed host";
        case UriError::BadPort: return "malformed port";
        case UriError::UnclosedIpv6: return "unclosed IPv6 reference";
        case UriError::NotUtf8: return "not UTF-8";
        case UriError::NotSip: return "not a sip: or sips: URI";
        case UriError::TooLong: return "URI too long to keep";
        case UriError::IllegalByte:
            return "a space, a control byte, or a quote or angle bracket, unescaped";
    }
    return "";
}

std::string_view error_name(UriError e) noexcept {
    switch (e) {
        case UriError::BadScheme: return "BadScheme";
        case UriError::NoHost: return "NoHost";
        case UriError::BadHost: return "BadHost";
        case UriError::BadPort: return "BadPort";
        case UriError::UnclosedIpv6: return "UnclosedIpv6";
        case UriError::NotUtf8: return "NotUtf8";
        case UriError::NotSip: return "NotSip";
        case UriError::TooLong: return "TooLong";
        case UriError::IllegalByte: return "IllegalByte";
    }
    return "";
}

// The three known schemes lose their spelling and only Other keeps the text as written. "TEL:1" is
// therefore printed as "tel:1" while "HTTP:x" stays as it is, and code comparing schemes has to
// ignore case.
UriScheme classify_scheme(std::string_view text) noexcept {
    if (ascii::iequals(text, "sip")) return {UriScheme::Kind::Sip, {}};
    if (ascii::iequals(text, "sips")) return {UriScheme::Kind::Sips, {}};
    if (ascii::iequals(text, "tel")) return {UriScheme::Kind::Tel, {}};
    return {UriScheme::Kind::Other, text};
}

std::string_view scheme_text(const UriScheme& s) noexcept {
    switch (s.kind) {
        case UriScheme::Kind::Sip: return "sip";
        case UriScheme::Kind::Sips: return "sips";
        case UriScheme::Kind::Tel: return "tel";
        case UriScheme::Kind::Other: return s.other;
    }
    return s.other;
}

std::optional<IpAddress> host_ip(const UriHost& host) noexcept {
    switch (host.kind) {
        case UriHost::Kind::Name: return std::nullopt;
        case UriHost::Kind::Ipv4: return IpAddress::v4(host.octets[0], host.octets[1], host.octets[2], host.octets[3]);
        case UriHost::Kind::Ipv6: return IpAddress::v6(host.octets);
    }
    return std::nullopt;
}

// Addresses are written from their octets, not copied from the source, so an IPv6 host can come
// out spelled differently than it was read. The brackets are added here; the octets have none.
std::string host_text(const UriHost& host) {
    switch (host.kind) {
        case UriHost::Kind::Name:
            return std::string(host.text);
        case UriHost::Kind::Ipv4: {
            std::string out;
            append_dotted_quad(out, host.octets.data());
            return out;
        }
        case UriHost::Kind::Ipv6: {
            std::string out = "[";
            IpAddress::v6(host.octets).append_text(out);
            out += ']';
            return out;
        }
    }
    return {};
}

UriScheme UriView::scheme() const noexcept {
    if (const auto* s = sip()) return {s->secure ? UriScheme::Kind::Sips : UriScheme::Kind::Sip, {}};
    return std::get<OpaqueUriView>(form).scheme;
}

// Not a round trip. Besides the password, a ';' or '?' with nothing after it is lost and addresses
// are respelled, so for_request builds its own text instead of using this one.
std::string to_text(const UriView& v) {
    if (const auto* o = v.opaque()) return fmt::format("{}:{}", scheme_text(o->scheme), o->rest);
    const SipUriView& s = *v.sip();
    std::string out = s.secure ? "sips:" : "sip:";
    if (s.user) {
        // The password stays on the wire form only: this text reaches logs,
        // events and diagnostics.
        out += *s.user;
        out += '@';
    }
    out += host_text(s.host);
    if (s.port) out += fmt::format(":{}", *s.port);
    if (!s.params.empty()) {
        out += ';';
        out += s.params;
    }
    if (!s.headers.empty()) {
        out += '?';
        out += s.headers;
    }
    return out;
}

// The rest starts right after the colon and may be empty. parse_owned depends on this when it
// takes the byte before the rest as the end of the scheme.
Result<SchemeSplit, UriError> split_scheme(std::string_view text) {
    // "sip:" and "sips:" in either case, nearly every URI a message carries,
    // without the search and the comparisons: ORing 0x20 maps exactly the two
    // cases of a letter onto it.
    if (text.size() >= 4 && (text[0] | 0x20) == 's' && (text[1] | 0x20) == 'i' && (text[2] | 0x20) == 'p') {
        if (text[3] == ':') return SchemeSplit{{UriScheme::Kind::Sip, {}}, text.substr(0, 3), text.substr(4)};
        if (text.size() >= 5 && (text[3] | 0x20) == 's' && text[4] == ':') {
            return SchemeSplit{{UriScheme::Kind::Sips, {}}, text.substr(0, 4), text.substr(5)};
        }
    }
    // The first colon ends the scheme whatever the text was meant to be: "alice@host:5060" fails
    // with BadScheme because of the '@', while "host:5060" reads as an opaque URI with the scheme
    // "host".
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail(UriError::BadScheme);
    const std::string_view name = text.substr(0, colon);
    for (const char c : name) {
        if (!is_scheme_char(c)) return fail(UriError::BadScheme);
    }
    return SchemeSplit{classify_scheme(name), name, text.substr(colon + 1)};
}

// Leading white space is skipped, trailing white space is an error. Zero and any number of leading
// zeros are accepted.
Result<std::uint16_t, UriError> parse_port(std::string_view text) {
    while (!text.empty() && is_ascii_ws(text.front())) text.remove_prefix(1);
    if (text.empty()) return fail(UriError::BadPort);
    std::uint32_t v = 0;
    for (const char c : text) {
        if (!ascii::is_digit(c)) return fail(UriError::BadPort);
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so a long run of digits fails before v can overflow: "65536"
        // stops at its last digit, when 6553 * 10 + 6 passes the limit.
        if (v > 65535) return fail(UriError::BadPort);
    }
    return static_cast<std::uint16_t>(v);
}

namespace {

// parse_host_port into `out`, which starts empty; the failure, or none.
std::optional<UriError> read_host_port(std::string_view text, HostPort& out) noexcept {
    // The plain reading settles the common case. When an error is returned, `out` may be partly
    // filled and must not be used.
    switch (read_plain_host_port(text, out)) {
        case PlainHostPort::Read: return std::nullopt;
        case PlainHostPort::BadHost: return UriError::BadHost;
        case PlainHostPort::NotPlain: break;
    }
    out = HostPort{};
    // Text that passed the byte check has no blanks left, so the trimming here and beside the
    // colon matters to direct callers of parse_host_port, where "host : 5060" reads as host and
    // 5060.
    text = trim_blanks(text);
    if (text.empty()) return UriError::NoHost;
    if (text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return UriError::UnclosedIpv6;
        const auto octets = ipv6_reference(text.substr(1, close - 1));
        if (!octets) return UriError::BadHost;
        out.host.kind = UriHost::Kind::Ipv6;
        out.host.octets = *octets;
        const std::string_view after = text.substr(close + 1);
        if (!after.empty()) {
            // Only a port may follow the bracket. "[::1]x" is BadPort, and so is "[::1]:", through
            // parse_port's empty text.
            if (after.front() != ':') return UriError::BadPort;
            auto port = parse_port(after.substr(1));
            if (!port) return port.error();
            out.port = *port;
        }
        return std::nullopt;
    }
    std::string_view host = text;
    // The last colon; forward searches, since most texts have none or one.
    std::size_t colon = text.find(':');
    // Splitting at the last colon makes an IPv6 address without brackets fail as a host: "::1"
    // splits into ":" and port 1, and ":" is no host name. The port is read before the host is
    // judged, so a text with both wrong reports BadPort.
    for (std::size_t next = colon; next != std::string_view::npos; next = text.find(':', colon + 1)) colon = next;
    if (colon != std::string_view::npos) {
        host = text.substr(0, colon);
        while (!host.empty() && is_ascii_ws(host.back())) host.remove_suffix(1);
        if (host.empty()) return UriError::NoHost;
        auto port = parse_port(text.substr(colon + 1));
        if (!port) return port.error();
        out.port = *port;
    }
    if (const auto quad = dotted_quad(host)) {
        out.host.kind = UriHost::Kind::Ipv4;
        out.host.text = host;
        std::copy(quad->begin(), quad->end(), out.host.octets.begin());
        return std::nullopt;
    }
    if (!is_host_name(host)) return UriError::BadHost;
    out.host.kind = UriHost::Kind::Name;
    out.host.text = host;
    return std::nullopt;
}

}  // namespace

Result<HostPort, UriError> parse_host_port(std::string_view text) {
    HostPort out;
    if (const auto error = read_host_port(text, out)) return fail(*error);
    return out;
}

namespace {

// Where a SIP URI body splits, as offsets into it (npos for none): the first
// '@', the first ':' before it, the first '?' after it and the first ';'
// between the two.
struct SipSplits {
    std::size_t at = std::string_view::npos;
    std::size_t colon = std::string_view::npos;
    std::size_t question = std::string_view::npos;
    std::size_t semi = std::string_view::npos;
};

// For "bob:pw@host:5060;transport=udp?x=1" the answers are at 6, colon 3, semi 16 and question 30.
// The colon before the port is not reported; read_host_port finds it. A ';' or '?' before the '@'
// belongs to the user part and is ignored.
SipSplits find_sip_splits(std::string_view rest) noexcept {
    constexpr std::size_t npos = std::string_view::npos;
    SipSplits out;
    const std::size_t n = rest.size();
#if defined(__SSE2__) || defined(_M_X64)
    if (n >= 16 && n <= 64) {
        // The four bytes' offsets as one bit each, in one pass instead of four searches.
        const auto [ats, colons, questions, semis] = class_masks<4>(rest, [](__m128i x) {
            const auto eq = [&x](char c) { return byte_bits(_mm_cmpeq_epi8(x, _mm_set1_epi8(c))); };
            return std::array<std::uint64_t, 4>{eq('@'), eq(':'), eq('?'), eq(';')};
        });
        const auto first = [](std::uint64_t m) {
            return m == 0 ? npos : static_cast<std::size_t>(std::countr_zero(m));
        };
        out.at = first(ats);
        std::uint64_t host_part = ~std::uint64_t{0};
        if (out.at != npos) {
            out.colon = first(colons & bits_below(out.at));
            // Clears everything up to and including the '@'. With the '@' at offset 63
            // bits_below(64) sets every bit, and the host part is rightly empty.
            host_part = ~bits_below(out.at + 1);
        }
        out.question = first(questions & host_part);
        // Limited to the bits before the '?', because a ';' among the headers does not start the
        // parameters.
        out.semi = first(semis & host_part & (out.question == npos ? ~std::uint64_t{0} : bits_below(out.question)));
        return out;
    }
#endif
    out.at = rest.find('@');
    std::size_t from = 0;
    if (out.at != npos) {
        const std::size_t colon = rest.substr(0, out.at).find(':');
        out.colon = colon;
        from = out.at + 1;
    }
    out.question = rest.find('?', from);
    const std::size_t semi = rest.substr(0, out.question).find(';', from);
    out.semi = semi;
    return out;
}

}  // namespace

// Takes what follows "sip:" or "sips:" and fills `out` in place. Everything but the host and port
// is set before they are read, so after a failure `out` holds part of a URI and must be dropped.
std::optional<UriError> read_sip_body(std::string_view rest, bool secure, SipUriView& out) {
    constexpr std::size_t npos = std::string_view::npos;
    out = SipUriView{};
    out.secure = secure;
    const SipSplits split = find_sip_splits(rest);
    std::size_t host_start = 0;
    if (split.at != npos) {
        const std::string_view userinfo = rest.substr(0, split.at);
        host_start = split.at + 1;
        // "bob:@host" gives a password that is present and empty, "bob@host" gives none. Only the
        // first colon splits, so a password may itself contain colons.
        if (split.colon != npos) {
            out.user = userinfo.substr(0, split.colon);
            out.password = userinfo.substr(split.colon + 1);
        } else {
            out.user = userinfo;
        }
    }
    const std::size_t host_end = split.question == npos ? rest.size() : split.question;
    out.headers = rest.substr(split.question == npos ? rest.size() : split.question + 1);
    std::size_t hostport_end = host_end;
    if (split.semi != npos) {
        out.params = rest.substr(split.semi + 1, host_end - split.semi - 1);
        hostport_end = split.semi;
    } else {
        // Empty, yet still pointing into the text. A default string_view has a null pointer, and
        // range_of, which parse_owned calls on this field, would subtract from it. The empty
        // headers above are made with substr for the same reason.
        out.params = rest.substr(host_end, 0);
    }
    HostPort hp;
    // An empty host part, as in "sip:bob@", is not plain and comes back from the general reading
    // as NoHost.
    if (const auto error = read_host_port(rest.substr(host_start, hostport_end - host_start), hp)) return error;
    out.host = hp.host;
    out.port = hp.port;
    return std::nullopt;
}

Result<SipUriView, UriError> parse_sip_body(std::string_view rest, bool secure) {
    SipUriView out;
    if (const auto error = read_sip_body(rest, secure, out)) return fail(*error);
    return out;
}

// Refuses illegal bytes but doesn't look at UTF-8; parse_view_bytes is the entry that tests it.
Result<UriView, UriError> parse_view(std::string_view text) { return parse_text(text); }

Result<UriView, UriError> parse_view_bytes(ByteView bytes) {
    const std::string_view text = as_text(bytes);
    // Plain text is ASCII without illegal bytes, so this one pass stands for both checks and the
    // URI is parsed at once. Anything else takes the full path, where invalid UTF-8 is reported
    // ahead of an illegal byte.
    if (is_plain_text(text)) return parse_checked_text(text);
    if (!utf8::is_valid(bytes)) return fail(UriError::NotUtf8);
    return parse_view(text);
}

// Stricter than first_illegal: false may just mean there is a valid non-ASCII character, so it
// must not be treated as a parse failure. An empty text is plain.
bool is_plain_text(std::string_view text) noexcept {
    const std::size_t n = text.size();
#if defined(__SSE2__) || defined(_M_X64)
    if (n >= 16) {
        // Signed, the bytes below 0x21 and those from 0x80 up are less than 0x21.
        const auto refused = [&text](std::size_t i) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
            const auto eq = [&x](char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
            const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x21)), eq('"')),
                                              _mm_or_si128(_mm_or_si128(eq('<'), eq('>')), eq('\x7F')));
            return _mm_movemask_epi8(hits) != 0;
        };
        std::size_t i = 0;
        // Stops while 1 to 16 bytes are left, and the final block covers them: 40 bytes are read
        // at 0, 16 and 24.
        for (; n - i > 16; i += 16) {
            if (refused(i)) return false;
        }
        return !refused(n - 16);  // the last block overlaps the one before it
    }
#endif
    for (const char c : text) {
        if (is_illegal_byte(c) || static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Skips the byte check, so the text must already have passed is_plain_text or an equal test. The
// user, the parameters, the headers and an opaque rest are examined nowhere else, and a refused
// byte in them would reach the view unnoticed.
Result<UriView, UriError> parse_view_plain(std::string_view text) { return parse_checked_text(text); }

// Has the same precondition as parse_view_plain. On failure `out` may be half filled, since the
// URI is read straight into it.
std::optional<UriError> read_view_plain(std::string_view text, UriView& out) { return read_checked_text(text, out); }

namespace {

// The URI is read in place: signalling reads several per message, and a
// copy of a view through each result costs more than its reading.
std::optional<UriError> read_checked_text(std::string_view text, UriView& out) {
    auto split = split_scheme(text);
    if (!split) return split.error();
    const UriScheme::Kind kind = split->scheme.kind;
    if (kind == UriScheme::Kind::Sip || kind == UriScheme::Kind::Sips) {
        // emplace puts a fresh SIP form into the caller's view and read_sip_body fills it there.
        // The form is already replaced when the body turns out not to read.
        return read_sip_body(split->rest, kind == UriScheme::Kind::Sips, out.form.emplace<SipUriView>());
    }
    // Nothing after the colon is interpreted for other schemes, tel included, and an empty rest is
    // accepted.
    out.form = OpaqueUriView{split->scheme, split->rest};
    return std::nullopt;
}

}  // namespace

Result<Uri, UriError> parse_owned(std::string_view source) {
    // Ranges and length_ are 32 bits wide, so a longer text could not be described.
    if (source.size() > std::numeric_limits<std::uint32_t>::max()) return fail(UriError::TooLong);
    // make_shared zero-fills the array, so the extra byte leaves a zero after the text and an
    // empty source still gets a buffer.
    std::shared_ptr<char[]> buffer = std::make_shared<char[]>(source.size() + 1);
    std::copy(source.begin(), source.end(), buffer.get());
    const std::string_view text(buffer.get(), source.size());

    // The copy is parsed, not the source: the views then point into the buffer that range_of
    // measures against.
    auto parsed = parse_text(text);
    if (!parsed) return fail(parsed.error());

    Uri u;
    u.length_ = static_cast<std::uint32_t>(text.size());
    if (const auto* s = parsed->sip()) {
        Uri::SipLayout l;
        l.secure = s->secure;
        if (s->user) {
            l.user_present = true;
            l.user = range_of(text, *s->user);
        }
        if (s->password) {
            l.password_present = true;
            l.password = range_of(text, *s->password);
        }
        if (s->port) {
            l.port_present = true;
            l.port = *s->port;
        }
        l.host_kind = s->host.kind;
        switch (s->host.kind) {
            case UriHost::Kind::Name:
                l.host_name = range_of(text, s->host.text);
                break;
            case UriHost::Kind::Ipv4:
            case UriHost::Kind::Ipv6:
                // Addresses keep only their octets. A view made from a Uri therefore has no host
                // text for them, although a freshly parsed IPv4 view does; use host_text or
                // host_ip to read such a host.
                l.octets = s->host.octets;
                break;
        }
        l.params = range_of(text, s->params);
        l.headers = range_of(text, s->headers);
        u.layout_ = l;
    } else {
        const auto& o = *parsed->opaque();
        Uri::OpaqueLayout l;
        l.rest = range_of(text, o.rest);
        // The offset of the colon: "tel:123" has its rest at 4 and its scheme end at 3.
        // split_scheme refuses an empty scheme, so the subtraction can't wrap.
        l.scheme_end = l.rest.start - 1;
        u.layout_ = l;
    }
    // Moving the shared_ptr leaves the bytes where they are; the ranges are offsets and need no
    // adjustment.
    u.buffer_ = std::move(buffer);
    return u;
}

Result<Uri, UriError> from_bytes(ByteView bytes) {
    if (!utf8::is_valid(bytes)) return fail(UriError::NotUtf8);
    return parse_owned(as_text(bytes));
}

// Never fails. Text that doesn't parse becomes an opaque Uri whose rest is the whole text, so a
// caller who has to know about the failure should use parse_owned.
Uri from_string(std::string&& text) {
    std::string owned = std::move(text);
    if (auto parsed = parse_owned(owned)) return std::move(*parsed);
    // Unreadable (or unkeepably long) text: opaque with an empty scheme.
    const std::size_t n = std::min<std::size_t>(owned.size(), std::numeric_limits<std::uint32_t>::max());
    std::shared_ptr<char[]> buffer = std::make_shared<char[]>(n + 1);
    std::copy_n(owned.begin(), n, buffer.get());
    Uri u;
    u.length_ = static_cast<std::uint32_t>(n);
    // A scheme end of 0 marks this fallback, since a parsed opaque URI has at least one scheme
    // byte. Here the rest starts at 0, not one past the scheme end.
    u.layout_ = Uri::OpaqueLayout{0, {0, static_cast<std::uint32_t>(n)}};
    u.buffer_ = std::move(buffer);
    return u;
}

// Rebuilds the view from the stored layout and parses nothing. The result borrows the Uri's text.
UriView view(const Uri& u) {
    const std::string_view text = u.text();
    if (const auto* l = std::get_if<Uri::SipLayout>(&u.layout())) {
        SipUriView s;
        s.secure = l->secure;
        if (l->user_present) s.user = read_range(text, l->user);
        if (l->password_present) s.password = read_range(text, l->password);
        if (l->port_present) s.port = l->port;
        s.host.kind = l->host_kind;
        switch (l->host_kind) {
            case UriHost::Kind::Name:
                s.host.text = read_range(text, l->host_name);
                break;
            case UriHost::Kind::Ipv4:
            case UriHost::Kind::Ipv6:
                s.host.octets = l->octets;
                break;
        }
        s.params = read_range(text, l->params);
        s.headers = read_range(text, l->headers);
        return UriView{s};
    }
    const auto& l = std::get<Uri::OpaqueLayout>(u.layout());
    const std::string_view name = read_range(text, {0, l.scheme_end});
    // An empty scheme (from_string's fallback) classifies as Other with no text.
    return UriView{OpaqueUriView{classify_scheme(name), read_range(text, l.rest)}};
}

std::optional<SipUriView> sip_view(const Uri& u) {
    if (!u.is_sip()) return std::nullopt;
    return *view(u).sip();
}

UriScheme scheme(const Uri& u) {
    if (const auto* l = std::get_if<Uri::SipLayout>(&u.layout())) {
        return {l->secure ? UriScheme::Kind::Sips : UriScheme::Kind::Sip, {}};
    }
    const auto& l = std::get<Uri::OpaqueLayout>(u.layout());
    return classify_scheme(read_range(u.text(), {0, l.scheme_end}));
}

// Takes one piece off the front of `rest`; call it until it returns none. "a;b=1;;c" yields a
// without a value, b with "1", an empty name, then c. A trailing ';' yields nothing more. Only the
// first '=' splits, so "b=1=2" has the value "1=2".
std::optional<UriParam> next_param(std::string_view& rest) noexcept {
    if (rest.empty()) return std::nullopt;
    const std::size_t semi = rest.find(';');
    const std::string_view piece = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return UriParam{piece, std::nullopt};
    return UriParam{piece.substr(0, eq), piece.substr(eq + 1)};
}

std::optional<UriHeader> next_header(std::string_view& rest) noexcept {
    if (rest.empty()) return std::nullopt;
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const std::size_t eq = piece.find('=');
    // A header without '=' gets an empty value, so "a" and "a=" can't be told apart afterwards,
    // unlike in next_param.
    if (eq == std::string_view::npos) return UriHeader{piece, piece.substr(piece.size())};
    return UriHeader{piece.substr(0, eq), piece.substr(eq + 1)};
}

// Compares names as they are written, ignoring case but not decoding escapes, which params_match
// does. An opaque URI has no parameters.
bool has_param(const UriView& u, std::string_view name) noexcept {
    const SipUriView* sip = u.sip();
    if (sip == nullptr) return false;
    std::string_view rest = sip->params;
    while (const auto param = next_param(rest)) {
        if (ascii::iequals(param->name, name)) return true;
    }
    return false;
}

bool has_param(const Uri& u, std::string_view name) { return has_param(view(u), name); }

namespace {

// The bytes of normalize_escapes, handed to `put` one at a time.
template <typename Put>
void put_normalized(std::string_view text, Put&& put) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '%') {
            put(c);
            continue;
        }
        // A full escape needs two hex digits inside the text. "%61%3b%" gives "a%3B%25": the first
        // is decoded, the second only gets upper-case digits, and the lone '%' falls to the last
        // branch.
        if (i + 2 < text.size() && ascii::is_hex_digit(text[i + 1]) &&
            ascii::is_hex_digit(text[i + 2])) {
            const auto byte = static_cast<char>((ascii::hex_value(text[i + 1]) << 4) |
                                                ascii::hex_value(text[i + 2]));
            if (is_unreserved(byte)) {
                put(byte);
            } else {
                put('%');
                put(ascii::upper(text[i + 1]));
                put(ascii::upper(text[i + 2]));
            }
            // Skips the two digits; the loop's own increment steps past the third byte.
            i += 2;
        } else {
            // A '%' that starts no escape is written as %25, so "100%" and "100%25" normalise to
            // the same text.
            put('%');
            put('2');
            put('5');
        }
    }
}

template <typename Put>
void put_decimal(std::size_t n, Put&& put) {
    // Twenty digits hold the largest 64-bit value. They are produced last digit first and handed
    // out in reverse; the do loop makes zero come out as "0".
    char digits[20];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (count > 0) put(digits[--count]);
}

// The bytes of the equivalence key, handed to `put` one at a time: the text
// key and its hash are one writing.
template <typename Put>
void put_equivalence_key(const UriView& v, Put&& put) {
    const auto text = [&put](std::string_view t) {
        for (const char c : t) put(c);
    };
    const auto lowered = [&put](std::string_view t) {
        for (const char c : t) put(ascii::lower(c));
    };
    // "sip:Bob@HOST" writes p, 3:Bob, a digit for the host kind, host, and '-' for the missing
    // port. Password, parameters and headers are left out: URIs that equivalent() accepts share a
    // key, but equal keys don't prove equivalence and need that call to confirm.
    if (const auto* o = v.opaque()) {
        put('o');
        lowered(scheme_text(o->scheme));
        put(':');
        text(o->rest);
        return;
    }
    const SipUriView& s = *v.sip();
    put(s.secure ? 's' : 'p');
    if (s.user) {
        // Field lengths keep one field's bytes from reading as the next one's.
        std::size_t length = 0;
        // `put` only takes bytes in order, so the user is normalised twice, once to count and once
        // to write. The count is of the normalised bytes: "%61b" counts 2. An empty user writes
        // "0:", an absent one '-'.
        put_normalized(*s.user, [&length](char) { ++length; });
        put_decimal(length, put);
        put(':');
        put_normalized(*s.user, put);
    } else {
        put('-');
    }
    put(static_cast<char>('0' + static_cast<int>(s.host.kind)));
    if (s.host.kind == UriHost::Kind::Name) {
        lowered(s.host.text);
    } else {
        // The whole array is written for IPv4 as well, so the bytes after its four octets must
        // stay zero or equal hosts would get different keys.
        text(std::string_view(reinterpret_cast<const char*>(s.host.octets.data()), s.host.octets.size()));
    }
    if (s.port) {
        put(':');
        put_decimal(*s.port, put);
    } else {
        put('-');
    }
}

}  // namespace

std::string normalize_escapes(std::string_view text) {
    std::string out;
    // A starting size, not a limit: escapes can shrink the text, while each lone '%' adds two
    // bytes.
    out.reserve(text.size());
    put_normalized(text, [&out](char c) { out.push_back(c); });
    return out;
}

// Checks one direction only: a parameter in both lists must have equal values, and one missing
// from `second` matters only if it is among the five names below. So "lr" matches an empty list
// and "transport=udp" doesn't. equivalent() calls it both ways to catch parameters present only in
// `second`.
bool params_match(std::string_view first, std::string_view second) {
    std::string_view a = first;
    while (const auto pa = next_param(a)) {
        std::optional<UriParam> found;
        std::string_view b = second;
        while (const auto pb = next_param(b)) {
            if (names_equal(pa->name, pb->name)) {
                // The first parameter of that name in `second` decides; later duplicates are not
                // looked at.
                found = pb;
                break;
            }
        }
        if (found) {
            // A missing value counts as empty, so "lr" and "lr=" match.
            if (!names_equal(pa->value.value_or(""), found->value.value_or(""))) return false;
            continue;
        }
        const std::string name = normalize_escapes(pa->name);
        for (const std::string_view special : {"user", "ttl", "method", "maddr", "transport"}) {
            if (ascii::iequals(name, special)) return false;
        }
    }
    return true;
}

// Each header of `first` must be in `second`; none may be missing, unlike parameters. Repeated
// names pair up by position: the second "a" here is compared with the second "a" there, so
// "a=1&a=2" doesn't match "a=2&a=1", while differently named headers may come in any order.
bool headers_match(std::string_view first, std::string_view second) {
    std::string_view a = first;
    std::string_view before = first;  // the headers of `first` walked so far
    while (true) {
        const std::string_view start = a;
        const auto ha = next_header(a);
        // Has to come before the pointer subtraction below: after the last header next_header
        // leaves a null view, and `start` would no longer point into `first`.
        if (!ha) break;
        // How many headers of this name came earlier in `first`. The loop over `second` counts it
        // down to skip as many before it takes a match.
        std::size_t k = 0;
        std::string_view prior = before.substr(0, static_cast<std::size_t>(start.data() - before.data()));
        while (const auto hp = next_header(prior)) {
            if (names_equal(hp->name, ha->name)) ++k;
        }
        std::string_view b = second;
        std::optional<UriHeader> match;
        while (const auto hb = next_header(b)) {
            if (!names_equal(hb->name, ha->name)) continue;
            if (k == 0) {
                match = hb;
                break;
            }
            --k;
        }
        if (!match) return false;
        // Case counts in header values, though not in parameter values.
        if (normalize_escapes(ha->value) != normalize_escapes(match->value)) return false;
    }
    return true;
}

bool equivalent(const Uri& a, const Uri& b) {
    // Guarantees that both views hold the same form, which the unchecked ob, va.sip() and vb.sip()
    // below depend on.
    if (a.is_sip() != b.is_sip()) return false;
    const UriView va = view(a);
    const UriView vb = view(b);
    if (const auto* oa = va.opaque()) {
        const auto* ob = vb.opaque();
        return ascii::iequals(scheme_text(oa->scheme), scheme_text(ob->scheme)) &&
               oa->rest == ob->rest;
    }
    const SipUriView& sa = *va.sip();
    const SipUriView& sb = *vb.sip();
    if (sa.secure != sb.secure) return false;
    if (!opt_equal_normalized(sa.user, sb.user)) return false;
    if (!opt_equal_normalized(sa.password, sb.password)) return false;
    if (sa.host.kind != sb.host.kind) return false;
    switch (sa.host.kind) {
        case UriHost::Kind::Name:
            if (!ascii::iequals(sa.host.text, sb.host.text)) return false;
            break;
        case UriHost::Kind::Ipv4:
        case UriHost::Kind::Ipv6:
            // Compares the whole array, so for IPv4 the unused bytes have to be zero on both
            // sides.
            if (sa.host.octets != sb.host.octets) return false;
            break;
    }
    // No default port is assumed: "sip:host" and "sip:host:5060" are not equivalent.
    if (sa.port != sb.port) return false;
    if (!params_match(sa.params, sb.params) || !params_match(sb.params, sa.params)) return false;
    return headers_match(sa.headers, sb.headers) && headers_match(sb.headers, sa.headers);
}

// The key may contain any byte, zeros included, when the host is an address. It is meant for
// comparing, not for printing or for C strings.
std::string equivalence_key(const Uri& u) {
    std::string key;
    put_equivalence_key(view(u), [&key](char c) { key.push_back(c); });
    return key;
}

// Hashes the bytes equivalence_key would hold without building the string. Like the key it ignores
// password, parameters and headers, so a match still needs equivalent().
std::uint64_t equivalence_hash(const UriView& v) noexcept {
    std::uint64_t h = 0xcbf29ce484222325u;  // FNV-1a
    put_equivalence_key(v, [&h](char c) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3u;
    });
    return h;
}

// Drops the headers and any method parameter: "sip:bob:pw@host;method=INVITE;lr?a=1" becomes
// "sip:bob:pw@host;lr". An opaque URI, or one with neither, is returned as it is, without being
// rewritten or parsed again.
Uri for_request(const Uri& u) {
    const auto s = sip_view(u);
    if (!s) return u;
    bool has_method = false;
    {
        std::string_view p = s->params;
        while (const auto param = next_param(p)) {
            if (ascii::iequals(param->name, "method")) has_method = true;
        }
    }
    if (s->headers.empty() && !has_method) return u;

    std::string out;
    out.reserve(u.text().size());
    out += s->secure ? "sips:" : "sip:";
    if (s->user) {
        out += *s->user;
        // The password is kept here, where to_text leaves it out.
        if (s->password) {
            out += ':';
            out += *s->password;
        }
        out += '@';
    }
    out += host_text(s->host);
    if (s->port) out += fmt::format(":{}", *s->port);
    std::string_view p = s->params;
    while (const auto param = next_param(p)) {
        if (ascii::iequals(param->name, "method")) continue;
        out += ';';
        out += param->name;
        if (param->value) {
            out += '=';
            out += *param->value;
        }
    }
    // The new text is parsed afresh, because the ranges of `u` don't fit it.
    return from_string(std::move(out));
}

}  // namespace brenvo::uri
