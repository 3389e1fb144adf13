/*
 * Turns log text and SIP messages into copies without credentials and, in the pseudonymising form,
 * with users and IP addresses swapped for pseudonyms. Free text runs through free_text, which cuts
 * a line at a credential word and hands what stands before the cut to uri_pass or
 * strip_uri_passwords. The pseudonymising message path parses, then rewrites the body before the
 * headers, because Content-Length needs the new size. The secrets-only path walks raw lines and
 * corrects Content-Length at the end. Both message paths share redact_sdp_key_line for SDP keys
 * and strip_uri_passwords for passwords, while addresses_into does the address work of the
 * pseudonymising form.
 */
#include "diag/redact.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "base/ascii.h"
#include "base/ip.h"
#include "base/utf8.h"
#include "core/message/header_name.h"
#include "core/message/line_scan.h"
#include "core/message/parser.h"
#include "core/message/raw_message.h"

namespace brenvo::diag::redact {

namespace {

namespace header = message::header;

// Entries must be lowercase, since cut_credentials compares their first letter with a lowered
// byte. That first letter must also be in kWordStarts, in both cases, or the marker is never
// tried. Text after a marker is dropped to the end of the line, so a marker should end just where
// the secret begins.
constexpr std::array<std::string_view, 7> kMarkers = {"digest ", "inline:", "k=clear:", "k=base64:",
                                                      "k=uri:",  "a=key-mgmt:", "a=ice-pwd:"};

constexpr bool below_bang_or_del(char c) noexcept {
    // The cast matters where char is signed: without it, bytes from 0x80 up would be negative and
    // count as controls.
    return static_cast<unsigned char>(c) < '!' || c == '\x7f';
}

// Gives the length in bytes of the white space at `i`, or 0 when there is none, so callers use it
// both as a test and as the step to move on by.
std::size_t whitespace_at(std::string_view s, std::size_t i) noexcept { return utf8::white_space_at(s, i); }

// SP, TAB, LF, FF and CR off both ends.
std::string_view trim_blanks(std::string_view s) noexcept {
    constexpr std::string_view kBlanks = " \t\n\f\r";
    const std::size_t first = s.find_first_not_of(kBlanks);
    // Empty or all-blank input ends here, before npos could enter the length arithmetic below.
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

std::string_view trim_unicode_ws(std::string_view s) noexcept { return utf8::trim_white_space(s); }

// Splits after each LF; a last piece without LF is a line unless empty.
template <class F>
void for_each_lf_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        const std::size_t n = lf == std::string_view::npos ? text.size() : lf + 1;
        // The piece holds at least one byte, so the loop moves on and callbacks may call
        // line.front() without a check. "a\nb" gives "a\n" and then "b".
        f(text.substr(0, n));
        text.remove_prefix(n);
    }
}

std::string_view line_terminator(std::string_view line) noexcept {
    // CRLF has to be tested first, or a line ending in both bytes would report only its LF and
    // lose the CR when rebuilt.
    if (line.ends_with("\r\n")) return line.substr(line.size() - 2);
    if (line.ends_with('\n') || line.ends_with('\r')) return line.substr(line.size() - 1);
    return {};
}

std::string ipv4_text(const std::array<std::uint8_t, 4>& a) { return IpAddress::v4(a).to_string(); }
std::string ipv6_text(const std::array<std::uint8_t, 16>& a) { return IpAddress::v6(a).to_string(); }

// N must not exceed the number of bytes the address holds; callers check is_v6() before asking for
// 16 and is_v4() before asking for 4.
template <std::size_t N>
std::array<std::uint8_t, N> octets_of(const IpAddress& ip) {
    std::array<std::uint8_t, N> out{};
    const ByteView b = ip.bytes();
    std::copy_n(b.begin(), N, out.begin());
    return out;
}

// The address pass over already decoded text. Every position starts a run of
// its own, but each run's end and last separator are found once, so a long
// run of hex digits costs one scan, not one per position.
// The bytes an address's text is made of: hex digits and colons (a decimal
// digit is a hex digit too).
constexpr std::array<bool, 256> kAddressBytes = [] {
    std::array<bool, 256> bytes{};
    for (const unsigned char c : std::string_view("0123456789abcdefABCDEF:")) bytes[c] = true;
    return bytes;
}();

constexpr bool address_byte(char c) noexcept { return kAddressBytes[static_cast<unsigned char>(c)]; }

// Appends `s` to `out`, trying at each address byte the rest of the hex-and-colon run as IPv6
// first, then the rest of the digit-and-dot run as IPv4. A match writes the pseudonym straight to
// `out`, where this pass does not read it again. Input must be decoded already;
// pseudonymize_addresses does that for raw text.
void addresses_into(Redactor& r, std::string_view s, std::string& out) {
    constexpr std::size_t kMaxIpv6Text = 45;  // with a trailing dotted quad
    std::size_t hex_end = 0;
    std::size_t hex_last_colon = std::string_view::npos;
    std::size_t dec_end = 0;
    std::size_t dec_last_dot = std::string_view::npos;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (!address_byte(c)) {
            // Nothing here can start an address: copy the whole run at once.
            std::size_t run = i + 1;
            while (run < s.size() && !address_byte(s[run])) ++run;
            out.append(s, i, run - i);
            i = run;
            continue;
        }
        // The run is measured again only once `i` has reached its old end. Inside a run the end
        // and the last colon are the same for all positions, so they stay valid as `i` moves
        // through it.
        if (i >= hex_end) {
            hex_end = i;
            hex_last_colon = std::string_view::npos;
            while (hex_end < s.size() && address_byte(s[hex_end])) {
                if (s[hex_end] == ':') hex_last_colon = hex_end;
                ++hex_end;
            }
        }
        // Tells whether a colon is still ahead of `i`. In "ab:cd" the last colon is at 2, so from
        // position 3 on no IPv6 parse is tried.
        const bool has_colon = hex_last_colon != std::string_view::npos && hex_last_colon >= i;
        // The length limit also bounds the work: a run of thousands of hex digits and colons is
        // parsed only from its last 45 positions.
        if (has_colon && hex_end - i <= kMaxIpv6Text) {
            if (auto ip = IpAddress::parse(s.substr(i, hex_end - i)); ip && ip->is_v6()) {
                out += ipv6_text(pseudonym_ipv6(r, octets_of<16>(*ip)));
                i = hex_end;
                continue;
            }
        }
        if (ascii::is_digit(c)) {
            if (i >= dec_end) {
                dec_end = i;
                dec_last_dot = std::string_view::npos;
                while (dec_end < s.size() && (ascii::is_digit(s[dec_end]) || s[dec_end] == '.')) {
                    if (s[dec_end] == '.') dec_last_dot = dec_end;
                    ++dec_end;
                }
            }
            const bool has_dot = dec_last_dot != std::string_view::npos && dec_last_dot >= i;
            if (has_dot && dec_end - i <= 15) {
                if (auto ip = IpAddress::parse(s.substr(i, dec_end - i)); ip && ip->is_v4()) {
                    out += ipv4_text(pseudonym_ipv4(r, octets_of<4>(*ip)));
                    i = dec_end;
                    continue;
                }
            }
        }
        out += c;
        ++i;
    }
}

// The first stop at or after a position, remembered. A look from no earlier
// than the last one and not past what it found has the same answer, so the
// looks from each scheme in "sip:sip:sip:..." cost one scan, not quadratic time.
class FirstStop {
public:
    // One object must serve one text and one kind of search, since the remembered answer is reused
    // without looking at `find`. In "sip:sip:a@b" a look for '@' from 4 finds 9, a look from 8
    // reuses it, and a look from 10 scans again. A search that found nothing stays valid for all
    // later positions.
    template <class Find>
    std::size_t at_or_after(std::size_t pos, Find&& find) {
        if (from_ == std::string_view::npos || pos < from_ || (found_ != std::string_view::npos && pos > found_)) {
            from_ = pos;
            found_ = find(pos);
        }
        return found_;
    }

private:
    std::size_t from_ = std::string_view::npos;
    std::size_t found_ = std::string_view::npos;
};

// URI pass of the pseudonymising free-text form, over decoded text.
void uri_pass(Redactor& r, std::string_view s, std::string& out) {
    std::size_t segment_start = 0;
    std::size_t i = 0;
    FirstStop uri_end;
    FirstStop next_at;
    while (i < s.size()) {
        // A scheme must not follow a letter or digit, so the "sip:" inside "gossip:" is not taken
        // for a URI.
        if (i > 0 && ascii::is_alnum(s[i - 1])) {
            ++i;
            continue;
        }
        // Only an s or a t, in either case, can start a scheme.
        const char first = static_cast<char>(s[i] | 0x20);
        if (first != 's' && first != 't') {
            ++i;
            continue;
        }
        std::size_t scheme_len = 0;
        bool tel = false;
        const std::string_view rest = s.substr(i);
        if (ascii::istarts_with(rest, "sips:")) {
            scheme_len = 5;
        } else if (ascii::istarts_with(rest, "sip:")) {
            scheme_len = 4;
        } else if (ascii::istarts_with(rest, "tel:")) {
            scheme_len = 4;
            tel = true;
        }
        if (scheme_len == 0) {
            ++i;
            continue;
        }
        const std::size_t span_start = i + scheme_len;
        // White space, quotes, a closing parenthesis, a comma or an angle bracket end the URI, as
        // these commonly surround one in running text.
        const std::size_t span_end = uri_end.at_or_after(span_start, [&s](std::size_t end) {
            while (end < s.size()) {
                const char c = s[end];
                if (whitespace_at(s, end) != 0 || c == '"' || c == '\'' || c == ')' || c == ',' || c == '<' ||
                    c == '>') {
                    break;
                }
                ++end;
            }
            return end;
        });
        const std::string_view span = s.substr(span_start, span_end - span_start);
        std::size_t user_len = std::string_view::npos;
        if (tel) {
            // A tel number runs up to its parameters: "tel:+123;ext=4" gives a length of 4, for
            // "+123". The min turns a missing ';' into the whole span.
            user_len = std::min(span.find(';'), span.size());
        } else {
            // The '@' is looked for in the whole text so that the result can be remembered, hence
            // the check against span_end: one beyond it belongs to something else. A failed search
            // gives npos, which fails the same check.
            const std::size_t at = next_at.at_or_after(span_start, [&s](std::size_t from) { return s.find('@', from); });
            if (at < span_end) user_len = at - span_start;
        }
        if (user_len == std::string_view::npos || user_len == 0) {
            // Without a user, as in "sip:example.com", nothing is written yet. The scheme stays in
            // the pending segment, and the search goes on right behind it.
            i = span_start;
            continue;
        }
        // Flushes the pending text up to and including the scheme; it has to precede the pseudonym
        // to keep the output in order.
        pseudonymize_segment(r, s.substr(segment_start, span_start - segment_start), out);
        // The password goes before the pseudonym is taken: a digest over user and
        // password together would let whoever knows the key test guesses.
        std::string_view user = span.substr(0, user_len);
        if (!tel) {
            user = user.substr(0, user.find(':'));
        }
        out += user.empty() ? std::string() : pseudonym(r, user);
        // Moves past user and password together, so the password vanishes without a marker:
        // "sip:bob:pw@h" becomes "sip:", the pseudonym for "bob" and "@h". With an empty user, as
        // in "sip::pw@h", no pseudonym is written either.
        i = span_start + user_len;
        segment_start = i;
    }
    // Writes what follows the last user, or the whole text when no user was found.
    pseudonymize_segment(r, s.substr(segment_start), out);
}

bool ends_with_authorization_colon(std::string_view kept) noexcept {
    return ascii::iends_with(kept, "authorization:");
}

// Both free-text forms; `rewrite` handles the kept text of each line.
template <class Rewrite>
std::string free_text(std::string_view text, Rewrite&& rewrite) {
    std::string out;
    out.reserve(text.size());
    bool previous_cut = false;
    for_each_lf_line(text, [&](std::string_view line) {
        // Returning before previous_cut is updated leaves it true, so several folded lines in a
        // row are dropped, terminators included. The first line that starts with neither a space
        // nor a tab ends this.
        if (previous_cut && (line.front() == ' ' || line.front() == '\t')) {
            return;  // the folded rest of a credential
        }
        const CutLine cut = cut_credentials(line);
        rewrite(cut.kept, out);
        previous_cut = cut.ending.has_value();
        if (previous_cut) {
            // A cut after "Authorization:" stops at the colon, so the space is put back here:
            // "Authorization: Digest x\r\n" becomes "Authorization: REDACTED\r\n". Other markers
            // run straight into the replacement, as in "inline:REDACTED".
            if (ends_with_authorization_colon(cut.kept)) out += ' ';
            out += kRedacted;
            // The cut took the line's terminator away with the secret; without this the next line
            // would be joined on. An uncut line still has its terminator inside `kept`.
            out += *cut.ending;
        }
    });
    return out;
}

// Host names are kept, and only literal addresses get pseudonyms. IPv6 is put back in brackets so
// that a port written after it can be told from the address.
void write_host(Redactor& r, const uri::UriHost& host, std::string& out) {
    switch (host.kind) {
        case uri::UriHost::Kind::Name:
            out += utf8::decode_lossy(host.text);
            break;
        case uri::UriHost::Kind::Ipv4: {
            std::array<std::uint8_t, 4> a{};
            // An IPv4 host uses just the first four bytes of the octet array that IPv6 fills
            // completely.
            std::copy_n(host.octets.begin(), 4, a.begin());
            out += ipv4_text(pseudonym_ipv4(r, a));
            break;
        }
        case uri::UriHost::Kind::Ipv6:
            out += '[';
            out += ipv6_text(pseudonym_ipv6(r, host.octets));
            out += ']';
            break;
    }
}

void append_joined(std::string& out, bool& first, std::string_view piece) {
    if (!first) out += ", ";
    first = false;
    out += piece;
}

// A value read as plain text: URI passwords go too, since such a header
// (Refer-To, say) can carry a URI with credentials in it.
std::string plain_value(Redactor& r, std::string_view value) {
    std::string stripped;
    stripped.reserve(value.size());
    // Passwords are removed from the raw bytes first; decoding and the address pass then see only
    // the stripped copy.
    strip_uri_passwords(value, stripped);
    return pseudonymize_addresses(r, stripped);
}

// Returns the new value alone; pseudonymize_message writes the name, the ": " and the line end.
// `body_length` must be the size of the rewritten body, not of the received one.
std::string rewrite_header_value(Redactor& r, const message::HeaderName& name, std::string_view value,
                                 std::size_t body_length) {
    using Tag = message::HeaderName::Tag;
    switch (name.tag) {
        case Tag::Authorization:
        case Tag::ProxyAuthorization:
            // The whole value goes, including the scheme word and parameters that are not secret
            // in themselves.
            return std::string(kRedacted);
        case Tag::Contact: {
            // The wildcard Contact is no name-addr and carries no identity, so it is passed on
            // before the list is split.
            if (trim_blanks(value) == "*") return "*";
            std::string out;
            bool first = true;
            header::ListCursor cursor(value);
            // Elements are split before they are parsed, as one Contact header may list several
            // addresses and parse_name_addr is given one at a time. An empty list gives an empty
            // value.
            while (auto element = header::next_list_element(cursor)) {
                append_joined(out, first, pseudonymize_name_addr_value(r, *element));
            }
            return out;
        }
        case Tag::ContentLength:
            // The received value is ignored, because pseudonyms and markers can change the length
            // of the body.
            return std::to_string(body_length);
        case Tag::From:
        case Tag::To:
            return pseudonymize_name_addr_value(r, value);
        case Tag::Route:
        case Tag::RecordRoute: {
            std::string out;
            bool first = true;
            header::ListCursor cursor(value);
            while (auto element = next_route_entry(r, cursor)) append_joined(out, first, *element);
            return out;
        }
        case Tag::Extension: {
            static constexpr std::array<std::string_view, 4> kIdentityHeaders = {
                "diversion", "remote-party-id", "p-asserted-identity", "p-preferred-identity"};
            // These headers arrive as extensions, so they are told apart by name in any case. They
            // carry a party's identity and need the name-addr treatment, which replaces display
            // name and user; other extensions are read as plain text.
            for (std::string_view known : kIdentityHeaders) {
                if (ascii::iequals(name.extension, known)) return pseudonymize_name_addr_value(r, value);
            }
            return plain_value(r, value);
        }
        // The remaining tags are spelled out instead of using a default, so a compiler can warn
        // when a new tag has no case here. They share the plain text treatment after the switch.
        case Tag::Accept:
        case Tag::AcceptContact:
        case Tag::Allow:
        case Tag::AllowEvents:
        case Tag::CallId:
        case Tag::ContentEncoding:
        case Tag::ContentType:
        case Tag::CSeq:
        case Tag::Date:
        case Tag::Event:
        case Tag::Expires:
        case Tag::Identity:
        case Tag::MaxForwards:
        case Tag::MinExpires:
        case Tag::MinSe:
        case Tag::ProxyAuthenticate:
        case Tag::ProxyRequire:
        case Tag::RAck:
        case Tag::ReferTo:
        case Tag::ReferredBy:
        case Tag::RejectContact:
        case Tag::Replaces:
        case Tag::RequestDisposition:
        case Tag::Require:
        case Tag::RetryAfter:
        case Tag::RSeq:
        case Tag::SessionExpires:
        case Tag::Subject:
        case Tag::SubscriptionState:
        case Tag::Supported:
        case Tag::Unsupported:
        case Tag::UserAgent:
        case Tag::Via:
        case Tag::Warning:
        case Tag::WwwAuthenticate:
            break;
    }
    return plain_value(r, value);
}

std::string rewrite_body(Redactor& r, std::string_view raw_body) {
    const std::string body = utf8::decode_lossy(raw_body);
    std::string lines;
    lines.reserve(body.size());
    for_each_lf_line(body, [&](std::string_view line) {
        // A key line is finished once rewritten and skips the user name and password steps; the
        // address pass below still covers it.
        if (auto key_line = redact_sdp_key_line(line)) {
            lines += *key_line;
            return;
        }
        std::string_view lead = line;
        while (!lead.empty() && whitespace_at(lead, 0) != 0) lead.remove_prefix(whitespace_at(lead, 0));
        if (lead.size() > 1 && ascii::istarts_with(lead, "o=")) {
            // The user name search is case-sensitive: "O=" keeps its name.
            const std::size_t at = line.find("o=");
            if (at != std::string_view::npos) {
                const std::size_t name_start = at + 2;
                const std::size_t space = line.find(' ', name_start);
                const std::size_t name_end = space == std::string_view::npos ? line.size() : space;
                const std::string_view user = line.substr(name_start, name_end - name_start);
                // SDP uses "-" for an origin without a user name, so it is kept as it is and not
                // given a pseudonym.
                if (!user.empty() && user != "-") {
                    lines += line.substr(0, name_start);
                    lines += pseudonym(r, user);
                    lines += line.substr(name_end);
                    return;
                }
            }
        }
        // A URI password in any body (a message/sipfrag, a text) goes too.
        strip_uri_passwords(line, lines);
    });
    std::string out;
    out.reserve(lines.size());
    // Runs last and over all lines together, so addresses in rewritten lines are handled as well
    // as those in lines that were only copied.
    addresses_into(r, lines, out);
    return out;
}

}  // namespace

namespace {

// Whether `word` (lowercase) stands at offset `k` of `line` in any case.
bool word_at(std::string_view line, std::size_t k, std::string_view word) noexcept {
    // The length test comes first so that a word running past the end of the line fails without a
    // comparison.
    return k + word.size() <= line.size() && ascii::iequals(line.substr(k, word.size()), word);
}

}  // namespace

// The bytes a credential word can start with: a, d, i and k in either case.
constexpr std::array<bool, 256> kWordStarts = [] {
    std::array<bool, 256> starts{};
    for (const unsigned char c : std::string_view("adikADIK")) starts[c] = true;
    return starts;
}();

// One walk over the line finds the earliest cut of every rule: the end of a
// marker, or the colon after "authorization" and any blanks or controls. A byte
// can start a word only when it is the word's first letter in either case (one
// OR finds it), and nothing starting at or past the best cut so far ends before it.
CutLine cut_credentials(std::string_view line) noexcept {
    std::size_t cut = std::string_view::npos;
    // The first round is not limited by `cut`, as npos is the largest value. In "Authorization:
    // Digest x" the first word sets it to 14, and the loop ends before it reaches "Digest" at 15.
    for (std::size_t k = 0; k < line.size() && k < cut; ++k) {
        // Every word starts with one of four letters.
        if (!kWordStarts[static_cast<unsigned char>(line[k])]) continue;
        const char lower = static_cast<char>(line[k] | 0x20);
        if (lower == 'a' && word_at(line, k, "authorization")) {
            // 13 is the length of "authorization". Nothing is asked of the text before the word,
            // so "Proxy-Authorization:" is cut as well.
            std::size_t j = k + 13;
            while (j < line.size() && below_bang_or_del(line[j])) ++j;
            // Without a colon there is no cut, so a log line such as "authorization failed" is
            // kept whole.
            if (j < line.size() && line[j] == ':') cut = std::min(cut, j + 1);
        }
        for (std::string_view marker : kMarkers) {
            if (marker.front() == lower && word_at(line, k, marker)) cut = std::min(cut, k + marker.size());
        }
    }
    if (cut == std::string_view::npos) return CutLine{line, std::nullopt};
    // `kept` includes the marker or the colon, which shows the reader what was removed. An
    // `ending` that is present but empty means a cut in a line without terminator, which differs
    // from no cut at all.
    return CutLine{line.substr(0, cut), line_terminator(line)};
}

// Works on bytes and copies all but the passwords as they stand, so text that is not UTF-8 may be
// passed in. "sip:bob:pw@host" becomes "sip:bob:REDACTED@host"; a userinfo without a colon is left
// alone.
void strip_uri_passwords(std::string_view text, std::string& out) {
    std::size_t i = 0;
    FirstStop userinfo_end;
    while (i < text.size()) {
        std::size_t scheme_len = 0;
        if (ascii::istarts_with(text.substr(i), "sips:")) {
            scheme_len = 5;
        } else if (ascii::istarts_with(text.substr(i), "sip:")) {
            scheme_len = 4;
        }
        if (scheme_len == 0) {
            // Both schemes start with an s in either case: copy up to the next one.
            std::size_t next = i + 1;
            while (next < text.size() && (text[next] | 0x20) != 's') ++next;
            out.append(text, i, next - i);
            i = next;
            continue;
        }
        const std::size_t after = i + scheme_len;
        const std::size_t stop = userinfo_end.at_or_after(
            after, [text](std::size_t from) { return text.find_first_of("\t\n\f\r \"<>@", from); });
        // Only an '@' met before a blank, quote or angle bracket closes a userinfo; any other stop
        // means that this URI has none.
        if (stop != std::string_view::npos && text[stop] == '@' && stop > after) {
            const std::string_view userinfo = text.substr(after, stop - after);
            const std::size_t colon = userinfo.find(':');
            if (colon != std::string_view::npos) {
                out += text.substr(i, scheme_len);
                out += userinfo.substr(0, colon + 1);
                out += kRedacted;
                out += '@';
                i = stop + 1;
                continue;
            }
        }
        // Only the scheme is copied, and scanning resumes right behind it, so another scheme
        // inside the remaining text is still examined.
        out += text.substr(i, scheme_len);
        i = after;
    }
}

// Does no decoding, unlike pseudonymize_addresses: uri_pass hands in pieces of text that has been
// decoded already.
void pseudonymize_segment(Redactor& r, std::string_view text, std::string& out) {
    addresses_into(r, text, out);
}

std::string pseudonymize_addresses(Redactor& r, std::string_view text) {
    const std::string decoded = utf8::decode_lossy(text);
    std::string out;
    out.reserve(decoded.size());
    addresses_into(r, decoded, out);
    return out;
}

std::string pseudonymize_text(std::string_view text, Redactor& r) {
    return free_text(text, [&r](std::string_view kept, std::string& out) {
        // A line that is UTF-8 already is read where it stands; only one with bad bytes is decoded into a copy.
        if (utf8::is_valid(kept)) {
            uri_pass(r, kept, out);
        } else {
            // The decoded copy is a temporary that lives until the call returns, which is enough
            // because uri_pass writes its result to `out`.
            uri_pass(r, utf8::decode_lossy(kept), out);
        }
    });
}

std::string strip_text_secrets(std::string_view text) {
    return free_text(text, [](std::string_view kept, std::string& out) {
        std::string stripped;
        // The scan for passwords reads the original bytes, and only its result is decoded. User
        // names and addresses stay in this form.
        strip_uri_passwords(kept, stripped);
        out += utf8::decode_lossy(stripped);
    });
}

// Works on the text between leading white space and trailing CR/LF and puts both back around the
// result, so line structure survives. A returned value means the line was dealt with, even if it
// is unchanged; none tells the caller to go on with its other steps.
std::optional<std::string> redact_sdp_key_line(std::string_view line) {
    std::size_t lead = 0;
    while (lead < line.size()) {
        const std::size_t n = whitespace_at(line, lead);
        if (n == 0) break;
        lead += n;
    }
    std::size_t tail = line.size();
    while (tail > lead && (line[tail - 1] == '\r' || line[tail - 1] == '\n')) --tail;
    // Leading whitespace may have eaten the CR/LF of an all-blank line.
    const std::string_view body = line.substr(lead, tail > lead ? tail - lead : 0);
    if (body.empty()) return std::nullopt;
    const std::string_view leading = line.substr(0, lead);
    const std::string_view trailing = line.substr(lead + body.size());
    // Prefixes are matched in a lowercase copy while output is taken from `body`. Offsets found in
    // one are used in the other, so the lowering must not change the length.
    const std::string lower = ascii::to_lower(body);
    const std::string_view low(lower);

    std::string out(leading);
    if (body.size() > 8 && low.starts_with("a=crypto:")) {
        std::size_t pos = 0;
        while (true) {
            // One crypto line may hold several keys, and each ends at white space, '|' or ';'.
            // "a=crypto:1 X inline:abc|2^20;inline:def" becomes "a=crypto:1 X
            // inline:REDACTED|2^20;inline:REDACTED". Text between the keys is copied from `body`
            // with its case unchanged.
            const std::size_t hit = low.find("inline:", pos);
            if (hit == std::string_view::npos) break;
            const std::size_t key_start = hit + 7;
            out += body.substr(pos, key_start - pos);
            out += kRedacted;
            std::size_t k = key_start;
            while (k < body.size() && whitespace_at(body, k) == 0 && body[k] != '|' && body[k] != ';') ++k;
            pos = k;
        }
        out += body.substr(pos);
    } else if (body.size() == 1) {
        return std::nullopt;
    } else if (low.starts_with("k=")) {
        const std::string_view rest = body.substr(2);
        // "k=prompt" only says that the user is to be asked for a key, so the line is returned
        // unchanged.
        if (ascii::iequals(trim_unicode_ws(rest), "prompt")) return std::string(line);
        const std::size_t colon = rest.find(':');
        out += "k=";
        // The method before the colon is kept: "k=clear:abc" becomes "k=clear:REDACTED". Without a
        // colon the whole value is replaced, giving "k=REDACTED".
        if (colon != std::string_view::npos) {
            out += rest.substr(0, colon);
            out += ':';
        }
        out += kRedacted;
    } else if (body.size() > 10 && low.starts_with("a=key-mgmt:")) {
        std::string_view rest = body.substr(11);
        while (!rest.empty() && whitespace_at(rest, 0) != 0) rest.remove_prefix(whitespace_at(rest, 0));
        // The first word after the prefix is kept and the rest replaced: "a=key-mgmt:abc xyz"
        // becomes "a=key-mgmt:abc REDACTED".
        std::size_t end = 0;
        while (end < rest.size() && whitespace_at(rest, end) == 0) ++end;
        out += "a=key-mgmt:";
        out += rest.substr(0, end);
        out += ' ';
        out += kRedacted;
    } else if (body.size() >= 10 && low.starts_with("a=ice-pwd:")) {
        out += "a=ice-pwd:";
        out += kRedacted;
    } else {
        return std::nullopt;
    }
    out += trailing;
    return out;
}

// Builds the URI anew from its parsed parts, so a part that is not written here does not reach the
// output. Parameters and headers keep their text apart from addresses.
std::string pseudonymize_uri(Redactor& r, const uri::UriView& u) {
    std::string out;
    if (const uri::SipUriView* sip = u.sip()) {
        out += sip->secure ? "sips:" : "sip:";
        if (sip->user) {
            out += pseudonym(r, *sip->user);
            out += '@';
        }
        write_host(r, sip->host, out);
        if (sip->port) {
            out += ':';
            out += std::to_string(*sip->port);
        }
        if (!sip->params.empty()) {
            out += ';';
            out += pseudonymize_addresses(r, sip->params);
        }
        if (!sip->headers.empty()) {
            out += '?';
            out += pseudonymize_addresses(r, sip->headers);
        }
        return out;
    }
    // Reached only when sip() gave null; the pointer is used unchecked, so this relies on a URI
    // that is not SIP being an opaque one.
    const uri::OpaqueUriView* opaque = u.opaque();
    if (opaque->scheme.kind == uri::UriScheme::Kind::Tel) {
        // Cuts the number at the first ';' just as uri_pass does, so a number in a log line and in
        // a message hands pseudonym the same text.
        const std::size_t semi = std::min(opaque->rest.find(';'), opaque->rest.size());
        out += "tel:";
        out += pseudonym(r, opaque->rest.substr(0, semi));
        out += utf8::decode_lossy(opaque->rest.substr(semi));
        return out;
    }
    out += utf8::decode_lossy(uri::scheme_text(opaque->scheme));
    out += ':';
    out += utf8::decode_lossy(opaque->rest);
    return out;
}

std::string pseudonymize_name_addr(Redactor& r, const header::NameAddr& na) {
    std::string out;
    if (auto name = header::display_name(na)) {
        out += pseudonym(r, *name);
        out += ' ';
    }
    // Brackets follow the input, because in SIP they decide whether a ';' parameter belongs to the
    // URI or to the header.
    if (na.angle_brackets) out += '<';
    out += pseudonymize_uri(r, na.uri);
    if (na.angle_brackets) out += '>';
    std::string_view params = header::name_addr_params(na);
    while (auto param = header::next_param(params)) {
        out += ';';
        out += utf8::decode_lossy(param->name);
        if (param->value) {
            out += '=';
            // Parameter names are kept, and values pass through the address step only, which
            // leaves a value without an address readable.
            out += pseudonymize_addresses(r, *param->value);
        }
    }
    return out;
}

std::string pseudonymize_name_addr_value(Redactor& r, std::string_view value) {
    auto na = header::parse_name_addr(value);
    // A value that does not parse is still cleared of URI passwords and addresses instead of being
    // copied or dropped.
    if (!na) return plain_value(r, value);
    return pseudonymize_name_addr(r, *na);
}

// Takes one element off the cursor per call. None means the end of the list only; an element that
// does not parse comes back as plain text, so a loop over the entries does not stop early.
std::optional<std::string> next_route_entry(Redactor& r, header::ListCursor& cursor) {
    auto element = header::next_list_element(cursor);
    if (!element) return std::nullopt;
    auto na = header::parse_route_entry(*element);
    if (!na) return plain_value(r, *element);
    return pseudonymize_name_addr(r, *na);
}

std::optional<std::string> pseudonymize_message(ByteView message, Redactor& r) {
    std::vector<message::HeaderSpan> spans;
    auto parsed = message::parse(message, spans);
    if (!parsed) return std::nullopt;
    const message::RawMessage& m = *parsed;

    std::string out;
    out.reserve(message.size());
    if (m.is_request()) {
        out += utf8::decode_lossy(m.method_text());
        out += ' ';
        const std::string_view request_uri = m.request_uri_text();
        if (auto u = uri::parse_view(request_uri)) {
            out += pseudonymize_uri(r, *u);
        } else {
            out += plain_value(r, request_uri);
        }
        out += " SIP/2.0";
    } else {
        out += "SIP/2.0 ";
        out += std::to_string(m.response()->code.value);
        out += ' ';
        out += utf8::decode_lossy(m.reason_text());
    }
    out += "\r\n";

    // Must come before the headers, although it is written after them: Content-Length is filled in
    // from the size of this string.
    const std::string body = rewrite_body(r, m.body());
    for (const message::HeaderSpan& span : m.headers()) {
        const std::string_view name_text = m.header_name_text(span);
        const auto name = header::classify_name(name_text);
        // A header whose name cannot be classified is left out of the result altogether.
        if (!name) continue;
        out += utf8::decode_lossy(name_text);
        out += ": ";
        out += rewrite_header_value(r, *name, m.header_value_text(span), body.size());
        out += "\r\n";
    }
    out += "\r\n";
    out += body;
    return out;
}

// Copies the message line by line as bytes. Credential headers, key lines and URI passwords are
// replaced on the way, and the places of Content-Length values are noted so they can be corrected
// once the size of the new body is known.
std::string strip_message_secrets(ByteView message) {
    const std::string_view text = as_text(message);
    std::string out;
    out.reserve(text.size());
    bool previous_credential = false;
    // Where the body starts in the input and in the output (after the first
    // empty line), and where Content-Length values stand in the output.
    std::optional<std::pair<std::size_t, std::size_t>> body_start;
    std::vector<std::pair<std::size_t, std::size_t>> length_values;
    std::size_t i = 0;
    while (i < text.size()) {
        // CRLF, a lone LF and a lone CR each end a line, and the terminator stays part of it, so
        // `line` is never empty.
        std::size_t end = message::find_cr_or_lf(text, i);
        if (end == std::string_view::npos) {
            end = text.size();
        } else if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') {
            end += 2;
        } else {
            end += 1;
        }
        const std::string_view line = text.substr(i, end - i);
        i = end;
        // Only the first empty line separates headers from body; later ones are ordinary body
        // lines. Both offsets are taken just behind it, for the length comparison at the end.
        if (!body_start && (line == "\r\n" || line == "\n" || line == "\r")) {
            out += line;
            body_start = {i, out.size()};
            previous_credential = false;
            continue;
        }
        if (previous_credential && (line.front() == ' ' || line.front() == '\t')) {
            continue;  // folded credential
        }
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && colon != 0) {
            std::string name;
            // Blanks and controls are dropped for the comparison only, so "Authorization \t:" is
            // recognised too. The test has no check for the body, which means a SIP message
            // carried there loses its credentials as well.
            for (char c : line.substr(0, colon)) {
                if (!below_bang_or_del(c)) name += c;
            }
            if (ascii::iequals(name, "authorization") || ascii::iequals(name, "proxy-authorization")) {
                out += trim_blanks(line.substr(0, colon));
                out += ": ";
                out += kRedacted;
                out += line_terminator(line);
                previous_credential = true;
                continue;
            }
            // "l" is the compact SIP form of Content-Length. Lines after the first empty one are
            // not noted, because they belong to the content.
            if (!body_start && (ascii::iequals(name, "content-length") || ascii::iequals(name, "l"))) {
                const std::string_view value = trim_blanks(line.substr(colon + 1, line.size() - colon - 1 - line_terminator(line).size()));
                if (!value.empty() && std::all_of(value.begin(), value.end(), ascii::is_digit)) {
                    // The line has not been appended yet, so the place is the current output size
                    // plus the offset within the line. With 100 bytes written, "Content-Length:
                    // 12" is noted as 116 to 118. This holds because the steps below copy such a
                    // line unchanged.
                    const std::size_t at = out.size() + static_cast<std::size_t>(value.data() - line.data());
                    length_values.emplace_back(at, at + value.size());
                }
            }
        }
        // Must be reset before the line is copied, or an indented line after an ordinary header
        // would be dropped as a folded credential.
        previous_credential = false;
        if (utf8::is_valid(line)) {
            if (auto key_line = redact_sdp_key_line(line)) {
                out += *key_line;
                continue;
            }
        }
        strip_uri_passwords(line, out);
    }
    // A body whose key lines changed its length keeps a true Content-Length.
    if (body_start && text.size() - body_start->first != out.size() - body_start->second) {
        const std::string length = std::to_string(out.size() - body_start->second);
        // Goes from the last value to the first, since a replacement may change the length. When a
        // body of 98 bytes grows to 103, "98" becomes "103" and everything behind it moves by one,
        // while the offsets still to be used stay right.
        for (auto it = length_values.rbegin(); it != length_values.rend(); ++it) {
            out.replace(it->first, it->second - it->first, length);
        }
    }
    return out;
}

}  // namespace brenvo::diag::redact
