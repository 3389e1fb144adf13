/*
 * Takes Via and name-addr header values apart and turns their parameters into typed values on
 * request. Both readers separate the head from the parameters with split_params, check the head
 * piece by piece and store the parameter text unread. The accessors for branch, rport, tag,
 * expires and q search that text anew at each call, so a bad parameter surfaces only when it is
 * asked for, not when the header is parsed. Failures are reported as a FieldError, which to_string
 * and diagnostic put into words.
 */
#include "core/message/address.h"

#include <bit>
#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "core/message/grammar_text.h"
#include "core/message/header_name.h"

namespace brenvo::message {
namespace {

using grammar::find_quote_or_backslash;
using grammar::is_wsp;
std::string_view trim(std::string_view s) noexcept { return header::trim_lws(s); }

// Answers s.size() when only blanks are left, so the caller has to compare the offset with the
// size before it indexes.
std::size_t skip_wsp(std::string_view s, std::size_t i) noexcept {
    while (i < s.size() && is_wsp(s[i])) ++i;
    return i;
}

// Looks at sixteen bytes at a time where SSE2 is available and at the remainder one by one: 34
// bytes take two blocks and two single steps. The block test must look for the same bytes as
// is_wsp, or the result would depend on where a byte stands.
bool has_wsp(std::string_view s) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__) || defined(_M_X64)
    // `i` never passes s.size(), so the unsigned subtraction cannot wrap, and a full block is
    // loaded only when sixteen bytes remain.
    for (; s.size() - i >= 16; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        const auto eq = [&x](char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(eq(' '), eq('\t')), _mm_or_si128(eq('\r'), eq('\n')))) != 0) {
            return true;
        }
    }
#endif
    for (; i < s.size(); ++i) {
        if (is_wsp(s[i])) return true;
    }
    return false;
}

// One or more tokens separated by blanks.
bool is_token_run(std::string_view s) noexcept {
    // An empty text is no token run. Blanks alone would pass the loop, which is why read_name_addr
    // trims the name before asking.
    if (s.empty()) return false;
    for (const char c : s) {
        if (!is_wsp(c) && !header::is_token_char(c)) return false;
    }
    return true;
}

// Reads a quoted display name at the start of `head`; answers the offset just
// past its closing quote.
Result<std::size_t, FieldError> read_quoted(std::string_view head) {
    // Starts behind the opening quote, which the caller has already seen at offset 0.
    std::size_t i = 1;
    while (i < head.size()) {
        const auto c = static_cast<unsigned char>(head[i]);
        // A backslash and the byte after it are consumed together, so an escaped quote does not
        // end the string. In "a\"b" with its outer quotes, the backslash at 2 moves on to 4, the
        // closing quote is found at 5 and the answer is 6.
        if (c == '\\') {
            if (i + 1 >= head.size()) return fail(FieldError::malformed("quoted string ends in a backslash"));
            const auto next = static_cast<unsigned char>(head[i + 1]);
            if (next == '\r' || next == '\n' || next > 0x7F) {
                return fail(FieldError::malformed("CR and LF cannot be escaped"));
            }
            i += 2;
            continue;
        }
        if (c == '\r' || c == '\n') {
            std::size_t j = i + 1;
            if (c == '\r' && j < head.size() && head[j] == '\n') ++j;
            // A fold is CR LF or a lone LF followed by a space or tab. For a CR, `j == i + 2`
            // holds only if its LF was there, so a CR alone never counts as a fold.
            const bool fold = (c == '\n' || j == i + 2) && j < head.size() &&
                              (head[j] == ' ' || head[j] == '\t');
            if (!fold) {
                // A CR LF or LF at the very end is the end of the head inside a fold.
                if (j >= head.size() && (c == '\n' || j == i + 2)) break;
                return fail(FieldError::malformed("bare CR or LF in a quoted string"));
            }
            while (j < head.size() && (head[j] == ' ' || head[j] == '\t')) ++j;
            i = j;
            continue;
        }
        // Tab is let through, and so are bytes above 0x7F, which allows a name in UTF-8 without
        // escapes.
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            return fail(FieldError::malformed("control byte in a quoted string"));
        }
        if (c == '"') return i + 1;
        ++i;
    }
    return fail(FieldError::malformed("unterminated quoted string"));
}

// Keeps an absent parameter apart from a bare one: the first gives none, the second an empty text.
std::optional<BorrowedOrOwned> named_param(std::string_view params, std::string_view name) {
    auto p = header::param_value(params, name);
    switch (p.kind) {
        case header::ParamLookup::Kind::Absent: return std::nullopt;
        case header::ParamLookup::Kind::NoValue: return BorrowedOrOwned(std::string_view{});
        case header::ParamLookup::Kind::Value: return std::move(p.value);
    }
    return std::nullopt;
}

}  // namespace

std::string to_string(const FieldError& e) {
    switch (e.kind) {
        case FieldError::Kind::Missing: return "header field is absent";
        case FieldError::Kind::Malformed: return fmt::format("malformed header field: {}", e.reason);
        case FieldError::Kind::UnexpectedRepeat: return "header field appears more than once";
        case FieldError::Kind::OutOfRange: return "numeric value out of range";
        case FieldError::Kind::NotUtf8: return "not UTF-8";
    }
    return {};
}

// Gives the enumerator's name, plus the reason for Malformed, where to_string gives a phrase to
// read.
std::string diagnostic(const FieldError& e) {
    switch (e.kind) {
        case FieldError::Kind::Missing: return "Missing";
        case FieldError::Kind::Malformed: return fmt::format("Malformed({})", e.reason);
        case FieldError::Kind::UnexpectedRepeat: return "UnexpectedRepeat";
        case FieldError::Kind::OutOfRange: return "OutOfRange";
        case FieldError::Kind::NotUtf8: return "NotUtf8";
    }
    return {};
}

namespace header {

// Cuts the head at its first two slashes and then at the first blank after the transport.
// "SIP/2.0/UDP host:5060" gives "SIP", "2.0", "UDP" and the sent-by "host:5060", which
// uri::parse_host_port splits further. Blanks around the slashes are accepted.
Result<Via, FieldError> parse_via(std::string_view value) {
    const auto [head, params] = header::split_params(value);
    const std::size_t slash1 = head.find('/');
    if (slash1 == std::string_view::npos) return fail(FieldError::malformed("Via has no sent-protocol"));
    const std::size_t slash2 = head.find('/', slash1 + 1);
    if (slash2 == std::string_view::npos) return fail(FieldError::malformed("Via has no transport"));

    Via via;
    via.value = value;
    via.params = params;
    via.protocol = trim(head.substr(0, slash1));
    via.version = trim(head.substr(slash1 + 1, slash2 - slash1 - 1));
    // The parts below are cut from the head at ASCII bytes: when the head is
    // UTF-8 so is each of them, and one check stands for four.
    const bool utf8_head = utf8::is_valid(head);
    // An invalid head is not refused as a whole; its parts are checked in turn, so the error that
    // comes first in reading order is reported. With bad bytes in the sent-by and an empty
    // protocol, that is the incomplete sent-protocol.
    if (!utf8_head && (!utf8::is_valid(via.protocol) || !utf8::is_valid(via.version))) {
        return fail(FieldError::not_utf8());
    }
    // Covers a head that ends at its second slash, such as "SIP/2.0/".
    if (slash2 + 1 >= head.size()) return fail(FieldError::malformed("Via has no transport"));

    std::size_t i = skip_wsp(head, slash2 + 1);
    const std::size_t t0 = i;
    while (i < head.size() && !is_wsp(head[i])) ++i;
    via.transport = head.substr(t0, i - t0);
    if (!utf8_head && !utf8::is_valid(via.transport)) return fail(FieldError::not_utf8());
    // `i` is at most head.size(), so substr cannot throw. A head that ends with the transport
    // leaves an empty text here, refused below as a missing sent-by.
    const std::string_view sent_by = trim(head.substr(i));

    if (via.protocol.empty() || via.version.empty() || via.transport.empty()) {
        return fail(FieldError::malformed("Via sent-protocol is incomplete"));
    }
    if (sent_by.empty()) return fail(FieldError::malformed("Via has no sent-by"));
    if (!utf8_head && !utf8::is_valid(sent_by)) return fail(FieldError::not_utf8());
    auto hp = uri::parse_host_port(sent_by);
    if (!hp) return fail(FieldError::malformed("Via sent-by"));
    via.host = hp->host;
    via.port = hp->port;
    return via;
}

std::string_view via_params(const Via& via) noexcept { return via.params; }

std::optional<BorrowedOrOwned> via_branch(const Via& via) { return named_param(via_params(via), "branch"); }
std::optional<BorrowedOrOwned> via_maddr(const Via& via) { return named_param(via_params(via), "maddr"); }

// When rport is repeated the last one counts: ";rport=1;RPORT=2" gives port 2. A bare rport is the
// client's request from RFC 3581 to have the port filled in, so it is a kind of its own and not an
// error.
Result<ViaRport, FieldError> via_rport(const Via& via) {
    std::optional<header::Param> last;
    std::string_view params = via_params(via);
    while (const auto p = header::next_param(params)) {
        if (ascii::iequals(p->name, "rport")) last = p;
    }
    if (!last) return ViaRport{};
    if (!last->value) return ViaRport{ViaRport::Kind::Requested, 0};
    const auto digits = grammar::read_digits(trim(*last->value));
    if (!digits) return fail(FieldError::malformed("rport is not a port"));
    // With the value held to 65535 the cast below loses nothing. Port 0 is accepted.
    if (!digits->fits || digits->value > 65535) return fail(FieldError::malformed("rport does not fit"));
    return ViaRport{ViaRport::Kind::Port, static_cast<std::uint16_t>(digits->value)};
}

// Fills `na` in place and answers the error, or none on success. After an error `na` may be partly
// written, so its fields must not be used then.
std::optional<FieldError> read_name_addr(std::string_view value, NameAddr& na) {
    const auto [head, params] = header::split_params(value);
    if (head.empty()) return FieldError::malformed("empty address");

    // Every other field is written on the way to success; these two only on some paths.
    na.display_name.reset();
    na.angle_brackets = false;
    na.value = value;
    na.params = params;
    std::size_t open = std::string_view::npos;
    if (head.front() == '"') {
        auto end = read_quoted(head);
        if (!end) return end.error();
        // The quotes and escapes stay in the stored name; display_name removes them when it is
        // asked for.
        na.display_name = head.substr(0, *end);
        open = skip_wsp(head, *end);
        if (open >= head.size() || head[open] != '<') {
            return FieldError::malformed("a display name needs angle brackets");
        }
    } else {
        open = head.find('<');
        // A '<' at offset 0 means that there is no display name, which is different from an empty
        // one.
        if (open != std::string_view::npos && open > 0) {
            const std::string_view name = trim(head.substr(0, open));
            if (!is_token_run(name)) {
                return FieldError::malformed("display name is neither a token run nor a quoted string");
            }
            na.display_name = name;
        }
    }

    if (open == std::string_view::npos) {
        // A bare comma could also separate two header values, and a question mark could start the
        // URI's headers, so RFC 3261 demands brackets for both.
        if (head.find_first_of(",?") != std::string_view::npos) {
            return FieldError::malformed(
                "an addr-spec with a comma or a question mark needs angle brackets");
        }
        na.addr_spec = head;
    } else {
        const std::size_t close = head.find('>', open + 1);
        if (close == std::string_view::npos) return FieldError::malformed("name-addr has no closing >");
        // Parameters were split off before, so the '>' has to be the last byte of the head.
        if (close + 1 != head.size()) return FieldError::malformed("trailing bytes after the addr-spec");
        // In "Bob <sip:b@x>" the brackets stand at 4 and 12, so seven bytes are taken from offset
        // 5: "sip:b@x".
        na.addr_spec = head.substr(open + 1, close - open - 1);
        na.angle_brackets = true;
    }
    if (na.addr_spec.empty()) return FieldError::malformed("no addr-spec");
    // Mostly plain ASCII: one pass stands for the three checks below.
    const bool plain = uri::is_plain_text(na.addr_spec);
    if (!plain) {
        if (has_wsp(na.addr_spec)) return FieldError::malformed("whitespace inside the addr-spec");
        if (!utf8::is_valid(na.addr_spec)) return FieldError::malformed("addr-spec");
    }
    if (plain) {
        // read_view_plain answers something true on failure, the reverse of parse_view below, and
        // writes straight into na.uri. It is used only for text that is_plain_text has accepted.
        if (uri::read_view_plain(na.addr_spec, na.uri)) return FieldError::malformed("addr-spec");
        return std::nullopt;
    }
    auto u = uri::parse_view(na.addr_spec);
    if (!u) return FieldError::malformed("addr-spec");
    na.uri = *u;
    return std::nullopt;
}

// The NameAddr is built inside the result and filled there. An error replaces it entirely, so a
// partly filled one never reaches the caller.
Result<NameAddr, FieldError> parse_name_addr(std::string_view value) {
    Result<NameAddr, FieldError> out{NameAddr{}};
    if (auto error = read_name_addr(value, *out)) out = fail(*error);
    return out;
}

std::string_view name_addr_params(const NameAddr& na) noexcept {
    // The reading's own split: in a bracketed name-addr neither the display name
    // nor the URI holds a ';' outside quotes, so its first such ';' starts them.
    return na.params;
}

// Folds are removed first, then quotes and escapes. `unfolded` needs a name because unquote works
// on a view of it; into_string makes the result independent before it goes away.
std::optional<std::string> display_name(const NameAddr& na) {
    if (!na.display_name) return std::nullopt;
    const BorrowedOrOwned unfolded = header::unfold(*na.display_name);
    return header::unquote(unfolded.view()).into_string();
}

std::optional<BorrowedOrOwned> tag_param(const NameAddr& na) { return named_param(name_addr_params(na), "tag"); }

// A missing tag is no error here. One that is bare, empty or holds bytes outside the token set is.
std::optional<FieldError> tag_error(const NameAddr& na) {
    const auto tag = header::param_value(name_addr_params(na), "tag");
    const bool bad = tag.kind == header::ParamLookup::Kind::NoValue ||
                     (tag.kind == header::ParamLookup::Kind::Value &&
                      (tag.value.view().empty() || !is_token(tag.value.view())));
    if (bad) return FieldError::malformed("a tag is a token");
    return std::nullopt;
}

Result<NameAddr, FieldError> check_tag(const NameAddr& na) {
    if (auto error = tag_error(na)) return fail(std::move(*error));
    return na;
}

// A number too large to hold is not an error: it is passed on with its `fits` flag false, and the
// caller decides what it means. None stands for an absent parameter.
Result<std::optional<Expires>, FieldError> contact_expires(const NameAddr& na) {
    const auto p = header::param_value(name_addr_params(na), "expires");
    if (p.kind == header::ParamLookup::Kind::Absent) return std::optional<Expires>{};
    if (p.kind == header::ParamLookup::Kind::NoValue) return fail(FieldError::malformed("expected digits"));
    const auto digits = grammar::read_digits(trim(p.value.view()));
    if (!digits) return fail(FieldError::malformed("expected digits"));
    return std::optional<Expires>{Expires{digits->value, digits->fits}};
}

// Gives q as an integer in thousandths: "1" gives 1000, "0.25" gives 250 and an absent q none.
Result<std::optional<std::uint16_t>, FieldError> contact_qvalue(const NameAddr& na) {
    const auto p = header::param_value(name_addr_params(na), "q");
    if (p.kind == header::ParamLookup::Kind::Absent) return std::optional<std::uint16_t>{};
    if (p.kind == header::ParamLookup::Kind::NoValue) return fail(FieldError::malformed("qvalue is 0 or 1"));
    const std::string_view v = trim(p.value.view());
    const std::size_t dot = v.find('.');
    const std::string_view whole = v.substr(0, dot);
    // The test for npos is needed because npos + 1 wraps to 0, which would make the whole text the
    // decimals. "0." passes with no decimals and gives 0.
    const std::string_view decimals = dot == std::string_view::npos ? std::string_view{} : v.substr(dot + 1);
    if (whole != "0" && whole != "1") return fail(FieldError::malformed("qvalue is 0 or 1"));
    if (decimals.size() > 3) return fail(FieldError::malformed("qvalue takes at most three decimals"));
    for (const char c : decimals) {
        if (!ascii::is_digit(c)) return fail(FieldError::malformed("qvalue takes at most three decimals"));
    }
    if (whole == "1") {
        for (const char c : decimals) {
            if (c != '0') return fail(FieldError::malformed("qvalue is at most 1.000"));
        }
        return std::optional<std::uint16_t>{1000};
    }
    unsigned q = 0;
    // Each decimal weighs a tenth of the one before. For "0.25" that is 2 * 100 + 5 * 10 = 250;
    // three nines give 999, the largest value on this path.
    unsigned scale = 100;
    for (const char c : decimals) {
        q += static_cast<unsigned>(c - '0') * scale;
        scale /= 10;
    }
    return std::optional<std::uint16_t>{static_cast<std::uint16_t>(q)};
}

// True only if the first unescaped quote after the opening one is the last byte, so "a" followed
// by more text is refused.
bool is_quoted_string(std::string_view text) noexcept {
    text = trim(text);
    if (text.empty() || text.front() != '"') return false;
    for (std::size_t i = find_quote_or_backslash(text, 1); i < text.size(); i = find_quote_or_backslash(text, i + 1)) {
        if (text[i] == '\\') {
            // Together with the i + 1 in the loop header this steps over the escaped byte, so an
            // escaped quote is not taken for the end.
            ++i;
        } else {
            return i + 1 == text.size();
        }
    }
    return false;
}

Result<NameAddr, FieldError> parse_route_entry(std::string_view value) {
    auto na = parse_name_addr(value);
    if (!na) return na;
    // The Route grammar has only the bracketed form. Without brackets, a parameter such as lr
    // would belong to the header and not to the URI.
    if (!na->angle_brackets) return fail(FieldError::malformed("a route entry has to be in angle brackets"));
    return na;
}

// The brackets are written even for a plain URI, which keeps the URI's own parameters inside and
// the tag outside. The tag goes in unescaped, so it has to be a token already.
std::string name_addr_text(const uri::Uri& u, std::optional<std::string_view> tag) {
    if (tag) return fmt::format("<{}>;tag={}", u.text(), *tag);
    return fmt::format("<{}>", u.text());
}

}  // namespace header
}  // namespace brenvo::message
