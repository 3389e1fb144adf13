/*
 * Turns the bytes of a session description into a SessionDescription, or into the first error met.
 * parse() looks at the size, the encoding and for a blank body, then hands the text to a Reader
 * that splits it into lines. Each line passes the length, shape and order checks in line() and is
 * stored in the session or in the newest media section. Whether d_.media is empty decides between
 * the two, so the first m= line ends the session part for good. Required lines are looked for only
 * after the last line has been read.
 */
#include "core/sdp/parse.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/utf8.h"
#include "core/sdp/tokens.h"

namespace brenvo::sdp {

namespace {

// Ranks of the session-level letters; -1 for a letter not allowed there.
constexpr int session_rank(char c) noexcept {
    switch (c) {
        case 'v': return 0;
        case 'o': return 1;
        case 's': return 2;
        case 'i': return 3;
        case 'u': return 4;
        case 'e': return 5;
        case 'p': return 6;
        case 'c': return 7;
        case 'b': return 8;
        // t= and r= share a rank so that t, r, r, t counts as in order. With ranks of their own, a
        // second t= after an r= would be refused.
        case 't':
        case 'r': return 9;
        case 'z': return 10;
        case 'k': return 11;
        case 'a': return 12;
        default: return -1;
    }
}

// Ranks within a media section, on a scale separate from the session one: c= is 2 here and 7
// there. They start at 1 because media_line() sets rank_ to 0, below all of them.
constexpr int media_rank(char c) noexcept {
    switch (c) {
        case 'i': return 1;
        case 'c': return 2;
        case 'b': return 3;
        case 'k': return 4;
        case 'a': return 5;
        default: return -1;
    }
}

// The letters with a session rank but no media rank. This only picks the error: after an m= line,
// t= is out of order while x= is an unknown type.
constexpr bool session_only(char c) noexcept {
    return c == 'e' || c == 'o' || c == 'p' || c == 'r' || c == 's' || c == 't' || c == 'u' || c == 'v' ||
           c == 'z';
}

// Holds the state of one read. run() moves the result out at the end, so a Reader serves a single
// body.
class Reader {
public:
    explicit Reader(SdpLimits limits) : limits_(limits) {}

    Result<SessionDescription, SdpError> run(std::string_view body) {
        std::size_t number = 0;
        std::size_t start = 0;
        while (start <= body.size()) {
            const auto lf = body.find('\n', start);
            const auto end = lf == std::string_view::npos ? body.size() : lf;
            std::string_view piece = body.substr(start, end - start);
            // Blank lines are counted before they are skipped, so the number in an error is the
            // line's place in the body, starting at 1.
            ++number;
            // Lines may end in CRLF or in a bare LF. The carriage return goes before the length
            // check, so it does not count towards max_line_bytes.
            if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
            if (!piece.empty()) {
                if (auto r = line(number, piece); !r) return fail(std::move(r).error());
            }
            // A last line without a line feed has been read by now. After a final line feed, the
            // empty piece behind it was skipped.
            if (lf == std::string_view::npos) break;
            start = lf + 1;
        }
        // The order check cannot notice an absent line, since ranks may be skipped: a body that
        // starts with o= gets through line() and fails here for v=. When several are absent, o= is
        // reported first.
        if (!have_origin_) return fail(SdpError::missing_line("o="));
        if (!have_name_) return fail(SdpError::missing_line("s="));
        if (!have_version_) return fail(SdpError::missing_line("v="));
        if (d_.timings.empty()) return fail(SdpError::missing_line("t="));
        return std::move(d_);
    }

private:
    using Step = Result<void, SdpError>;

    Step line(std::size_t number, std::string_view text) {
        if (text.size() > limits_.max_line_bytes) return fail(SdpError::line_too_long(number, limits_.max_line_bytes));
        // The size test stands first so that text[0] and text[1] exist. Two characters are enough:
        // s= with nothing behind it is a line with an empty value.
        if (text.size() < 2 || !ascii::is_alpha(text[0]) || text[1] != '=') return fail(SdpError::bad_line(number));
        const char letter = text[0];
        const std::string_view value = text.substr(2);
        // m= has no rank in either table, so it must be taken out before the rank lookup, which
        // would call it unknown.
        if (letter == 'm') return media_line(number, value);
        if (letter == 'a') {
            // Counted before storing, so with a limit of 2 the third a= fails and is not kept.
            // Attributes ahead of the first m= count as a section of their own.
            if (++attributes_ > limits_.max_attributes) {
                return fail(SdpError::too_many_attributes(limits_.max_attributes));
            }
            if (++section_attributes_ > limits_.max_attributes_per_section) {
                return fail(SdpError::too_many_attributes_in_section(limits_.max_attributes_per_section));
            }
        }
        const bool in_media = !d_.media.empty();
        const int rank = in_media ? media_rank(letter) : session_rank(letter);
        if (rank < 0) {
            if (in_media && session_only(letter)) return fail(SdpError::out_of_order(number, letter));
            return fail(SdpError::unknown_type(number, letter));
        }
        // An equal rank passes, which is what lets a= or b= lines repeat. For the letters that
        // hold one value, such as i= or c=, a repeated line replaces the earlier value.
        if (rank < rank_) return fail(SdpError::out_of_order(number, letter));
        auto stored = in_media ? store_media(number, letter, value) : store_session(number, letter, value);
        if (!stored) return stored;
        rank_ = rank;
        return {};
    }

    Step media_line(std::size_t number, std::string_view value) {
        if (d_.media.size() >= limits_.max_media) return fail(SdpError::too_many_streams(limits_.max_media));
        Tokens tokens(value);
        const auto media = tokens.next();
        const auto port = tokens.next();
        const auto proto = tokens.next();
        if (!media || !port || !proto) return fail(SdpError::incomplete(number));
        MediaDescription m;
        m.media = std::string(*media);
        const auto slash = port->find('/');
        // Without a slash, substr(0, npos) is the whole token. For 49170/2 the slash is at 5,
        // which gives port 49170 and count 2. The bound of 65535 matches the range of
        // std::uint16_t, the type both are cast to.
        const auto port_number = read_number(port->substr(0, slash), 65535);
        if (!port_number) return fail(SdpError::bad_number(number));
        m.port = static_cast<std::uint16_t>(*port_number);
        if (slash != std::string_view::npos) {
            const auto count = read_number(port->substr(slash + 1), 65535);
            if (!count) return fail(SdpError::bad_number(number));
            m.port_count = static_cast<std::uint16_t>(*count);
        }
        m.proto = std::string(*proto);
        // No format at all is accepted here and leaves the list empty.
        while (const auto format = tokens.next()) {
            if (m.formats.size() >= limits_.max_formats) return fail(SdpError::too_many_formats(limits_.max_formats));
            m.formats.emplace_back(*format);
        }
        d_.media.push_back(std::move(m));
        // Only the section's count starts over; attributes_ keeps running across the whole body.
        section_attributes_ = 0;
        // Lets the section open with any media letter, whatever rank the lines before it reached,
        // for instance 12 after a session-level a=.
        rank_ = 0;
        return {};
    }

    static Result<Connection, SdpError> connection(std::size_t number, std::string_view value) {
        Tokens tokens(value);
        const auto nettype = tokens.next();
        const auto addrtype = tokens.next();
        const auto address = tokens.next();
        if (!nettype || !addrtype || !address) return fail(SdpError::incomplete(number));
        return Connection{std::string(*nettype), std::string(*addrtype), std::string(*address)};
    }

    // Splits at the first colon only, so later colons stay in the value: rtpmap:0 PCMU/8000
    // becomes rtpmap and "0 PCMU/8000". Without a colon, as in sendrecv, there is no value, which
    // stays distinct from the empty value that a trailing colon gives.
    static Attribute attribute_of(std::string_view value) {
        const auto colon = value.find(':');
        if (colon == std::string_view::npos) return Attribute{std::string(value), std::nullopt};
        return Attribute{std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))};
    }

    // Takes the token as an optional so that callers can pass tokens.next() straight in: an absent
    // token is an incomplete line, an unreadable one a bad number.
    static Result<std::uint64_t, SdpError> number_token(std::size_t number, std::optional<std::string_view> token) {
        if (!token) return fail(SdpError::incomplete(number));
        const auto n = read_number(*token, std::numeric_limits<std::uint64_t>::max());
        if (!n) return fail(SdpError::bad_number(number));
        return *n;
    }

    Step store_session(std::size_t number, char letter, std::string_view value) {
        switch (letter) {
            case 'v':
                // Compared as text, so 00 or a trailing space is refused too.
                if (value != "0") return fail(SdpError::unsupported_version());
                have_version_ = true;
                return {};
            case 'o': {
                // Numbers are checked as their tokens come, so a bad id ahead
                // of a missing token reports the number.
                Tokens tokens(value);
                Origin o;
                const auto username = tokens.next();
                if (!username) return fail(SdpError::incomplete(number));
                o.username = std::string(*username);
                auto id = number_token(number, tokens.next());
                if (!id) return fail(std::move(id).error());
                o.session_id = *id;
                auto version = number_token(number, tokens.next());
                if (!version) return fail(std::move(version).error());
                o.session_version = *version;
                const auto nettype = tokens.next();
                const auto addrtype = tokens.next();
                const auto address = tokens.next();
                if (!nettype || !addrtype || !address) return fail(SdpError::incomplete(number));
                o.nettype = std::string(*nettype);
                o.addrtype = std::string(*addrtype);
                o.address = std::string(*address);
                d_.origin = std::move(o);
                have_origin_ = true;
                return {};
            }
            case 's':
                d_.session_name = std::string(value);
                have_name_ = true;
                return {};
            case 'i': d_.information = std::string(value); return {};
            case 'u': d_.uri = std::string(value); return {};
            case 'e': d_.emails.emplace_back(value); return {};
            case 'p': d_.phones.emplace_back(value); return {};
            case 'c': {
                auto c = connection(number, value);
                if (!c) return fail(std::move(c).error());
                d_.connection = std::move(*c);
                return {};
            }
            case 'b': d_.bandwidths.emplace_back(value); return {};
            case 't': {
                Tokens tokens(value);
                auto start = number_token(number, tokens.next());
                if (!start) return fail(std::move(start).error());
                auto stop = number_token(number, tokens.next());
                if (!stop) return fail(std::move(stop).error());
                d_.timings.push_back(Timing{*start, *stop, {}});
                return {};
            }
            case 'r':
                // Because r= shares its rank with t=, the order check lets it through before any
                // t= has come. Without this test back() would be called on an empty vector.
                if (d_.timings.empty()) return fail(SdpError::out_of_order(number, 'r'));
                d_.timings.back().repeats.emplace_back(value);
                return {};
            case 'z': d_.time_zones = std::string(value); return {};
            case 'k': d_.key = std::string(value); return {};
            case 'a': d_.attributes.push_back(attribute_of(value)); return {};
            // line() has already turned away letters without a session rank, and each ranked
            // letter has its case above.
            default: return fail(SdpError::unknown_type(number, letter));
        }
    }

    Step store_media(std::size_t number, char letter, std::string_view value) {
        // back() needs a section to exist; line() calls this only when d_.media is not empty.
        auto& m = d_.media.back();
        switch (letter) {
            case 'i': m.information = std::string(value); return {};
            case 'c': {
                auto c = connection(number, value);
                if (!c) return fail(std::move(c).error());
                m.connection = std::move(*c);
                return {};
            }
            case 'b': m.bandwidths.emplace_back(value); return {};
            case 'k': m.key = std::string(value); return {};
            case 'a': m.attributes.push_back(attribute_of(value)); return {};
            default: return fail(SdpError::unknown_type(number, letter));
        }
    }

    SdpLimits limits_;
    SessionDescription d_;
    std::uint32_t attributes_ = 0;
    std::uint32_t section_attributes_ = 0;
    // Rank of the last stored line in the current part. It starts below v=, which has rank 0.
    int rank_ = -1;
    // These flags record that a line was seen, which the stored value cannot tell: an s= with an
    // empty value still counts as present. t= needs none, as each one adds to d_.timings.
    bool have_version_ = false;
    bool have_origin_ = false;
    bool have_name_ = false;
};

}  // namespace

Result<SessionDescription, SdpError> parse(ByteView body, SdpLimits limits) {
    const std::uint64_t size = std::min<std::uint64_t>(body.size(), std::numeric_limits<std::uint32_t>::max());
    // The size comes first so that an oversized body is refused before the UTF-8 check has to walk
    // through it.
    if (size > limits.max_body_bytes) return fail(SdpError::body_too_large(limits.max_body_bytes));
    const std::string_view text = as_text(body);
    if (!utf8::is_valid(text)) return fail(SdpError::not_utf8());
    // Without this, a body of nothing but line breaks would be reported as lacking its o= line.
    if (only_unicode_space(text)) return fail(SdpError::empty());
    return Reader(limits).run(text);
}

Result<SessionDescription, SdpError> parse_default(ByteView body) { return parse(body, kDefaultSdpLimits); }

}  // namespace brenvo::sdp
