/*
 * Turns the values of several SIP headers into small structs, or into a FieldError that says what
 * is wrong. The parsers for CSeq, RAck and Date cut the value into blank-separated words and
 * demand an exact count; those for events, media types and subscription states check the part
 * before the parameters and keep the full value, so that accessors such as event_id can look
 * parameters up later. Auth challenges are first tried against a fast one-pass check and read
 * element by element only when that declines.
 */
#include "core/message/header_grammar.h"

#include <array>
#include <bit>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "base/ascii.h"
#include "core/message/header_name.h"

namespace brenvo::message::header {
namespace {

using grammar::is_wsp;

// Words separated by runs of blanks; at most `max` + 1 are collected so a
// count above `max` is still seen.
template <std::size_t N>
std::size_t split_words(std::string_view s, std::array<std::string_view, N>& out) noexcept {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_wsp(s[i])) ++i;
        // Trailing blanks end the loop here, so a word is never empty. parse_date relies on this
        // when it looks at a word's last character.
        if (i == s.size()) break;
        const std::size_t start = i;
        while (i < s.size() && !is_wsp(s[i])) ++i;
        // Words beyond N are counted but not stored: "1 INVITE x" with two slots returns 3, which
        // the caller refuses. Slots that no word reached stay empty, so the count must be checked
        // before they are used.
        if (n < N) out[n] = s.substr(start, i - start);
        ++n;
    }
    return n;
}

// Keeps two failures apart: "12a" is malformed, while "4294967296" is all digits but out of range.
Result<std::uint32_t, FieldError> sequence_number(std::string_view word) {
    const auto d = grammar::read_digits(word);
    if (!d) return fail(FieldError::malformed("expected digits"));
    if (!d->fits) return fail(FieldError::out_of_range());
    return d->value;
}

// A parameter that is present without a value gives an empty string, and only an absent one gives
// nullopt, so callers can tell the two apart.
std::optional<BorrowedOrOwned> first_param(std::string_view params, std::string_view name) {
    auto p = param_value(params, name);
    switch (p.kind) {
        case ParamLookup::Kind::Absent: return std::nullopt;
        case ParamLookup::Kind::NoValue: return BorrowedOrOwned(std::string_view{});
        case ParamLookup::Kind::Value: return std::move(p.value);
    }
    return std::nullopt;
}

// An absent parameter, one without a value and one that is not a number all give nullopt. A number
// above 32 bits is still returned, with fits false, so callers must look at fits before they use
// the value.
std::optional<DigitsValue> numeric_param(std::string_view params, std::string_view name) {
    const auto p = param_value(params, name);
    if (p.kind != ParamLookup::Kind::Value) return std::nullopt;
    return grammar::read_digits(trim_lws(p.value.view()));
}

bool has_blank(std::string_view s) noexcept {
    for (const char c : s) {
        if (is_wsp(c)) return true;
    }
    return false;
}

// Exactly two digits; none otherwise.
std::optional<std::uint8_t> two_digits(std::string_view s) noexcept {
    // "07" gives 7, while "7" and "007" give nothing.
    if (s.size() != 2 || !ascii::is_digit(s[0]) || !ascii::is_digit(s[1])) return std::nullopt;
    return static_cast<std::uint8_t>((s[0] - '0') * 10 + (s[1] - '0'));
}

// The comparison is exact, so "mon" does not match "Mon".
template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names, std::string_view s) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == s) return i;
    }
    return std::nullopt;
}

// The common shape of an auth parameter list, in one pass: token=token or
// token="text without backslashes", separated by commas, with SP or HT around
// any of them. Only lists the element-by-element reading accepts answer true;
// any other shape (folds, escapes, empty elements) answers false and is left
// to that reading.
bool plain_auth_params(std::string_view s) noexcept {
    const std::size_t n = s.size();
    std::size_t i = 0;
    // Blanks stand mostly after the commas: elsewhere the byte expected next is
    // looked at first, and a run of blanks skipped only when it is not there.
    const auto is_blank = [&] { return i < n && (s[i] == ' ' || s[i] == '\t'); };
    // Only SP and HT count here, narrower than is_wsp. A CR or LF therefore stops the pass and
    // sends a folded list to the slower reading.
    const auto blanks = [&] {
        while (is_blank()) ++i;
    };
    // Moves i past one token and reports whether it moved at all, so a missing name or value shows
    // up as false.
    const auto token = [&] {
        const std::size_t start = i;
#if defined(__SSE2__) || defined(_M_X64)
        // Letters, digits and '-' sixteen at a time while sixteen bytes remain;
        // the rarer token marks and the end are then read one at a time.
        for (; n - i >= 16; i += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
            const auto in_range = [](__m128i v, char low, char count) {
                // The subtraction wraps for bytes below `low`, so one unsigned comparison tests
                // both ends. SSE2 has no unsigned less-or-equal for bytes; min(d, count - 1) == d
                // stands in for it. For digits, '5' gives 5 and passes, ':' gives 10 and '/' gives
                // 255, and both fail.
                const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8(low));
                return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(static_cast<char>(count - 1))), d);
            };
            // Setting bit 0x20 folds upper case onto lower case, so one range covers all letters.
            // Digits are tested on the unchanged bytes, since the same bit would turn control
            // bytes 0x10 to 0x19 into digits.
            const __m128i plain = _mm_or_si128(
                _mm_or_si128(in_range(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 26), in_range(x, '0', 10)),
                _mm_cmpeq_epi8(x, _mm_set1_epi8('-')));
            // The complement also sets the bits above the sixteen lanes, so they are masked off.
            // The lowest bit left marks the first byte that is not a letter, digit or '-', and the
            // loop below decides whether that byte still belongs to the token.
            const auto other = static_cast<unsigned>(~_mm_movemask_epi8(plain)) & 0xFFFFU;
            if (other != 0) {
                i += static_cast<std::size_t>(std::countr_zero(other));
                break;
            }
        }
#endif
        while (i < n && is_token_char(s[i])) ++i;
        return i > start;
    };
    blanks();
    for (;;) {
        if (!token()) return false;
        if (i == n || s[i] != '=') {
            blanks();
            if (i == n || s[i] != '=') return false;
        }
        ++i;
        if (is_blank()) blanks();
        if (i < n && s[i] == '"') {
            // The search stops at a backslash too, so text with an escape is declined and not
            // misread as ending at an escaped quote. An empty quoted string is accepted, because
            // the closing quote is found at once.
            const std::size_t close = grammar::find_quote_or_backslash(s, i + 1);
            if (close == n || s[close] != '"') return false;
            i = close + 1;
        } else if (!token()) {
            return false;
        }
        if (i == n) return true;
        if (s[i] != ',') {
            blanks();
            if (i == n) return true;
            if (s[i] != ',') return false;
        }
        // The loop now demands another name, so a trailing comma or two commas in a row answer
        // false. Empty input fails the same way at the first token.
        ++i;
        blanks();
    }
}

// The position in these tables is the number stored in SipDate: Mon is weekday 0, while months get
// one added, so Jan is 1.
constexpr std::array<std::string_view, 7> kWeekdays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

Result<CSeq, FieldError> parse_cseq(std::string_view value) {
    // The usual shape, digits (at most nine, so they fit), one SP and the
    // method, read without splitting into words: a method parse_method takes
    // holds no blank, so the split would give these two words.
    std::size_t digits = 0;
    while (digits < value.size() && digits < 10 && ascii::is_digit(value[digits])) ++digits;
    // For "314 INVITE", digits is 3, value[3] is the space and the method starts at 4. Counting
    // stops at ten, so a longer number fails the nine-digit test and takes the general path.
    if (digits != 0 && digits <= 9 && digits + 1 < value.size() && value[digits] == ' ') {
        if (const auto method = parse_method(value.substr(digits + 1))) {
            // Nine digits or fewer always fit, so the shared reader cannot fail here.
            if (const auto number = sequence_number(value.substr(0, digits))) return CSeq{*number, *method};
        }
    }
    // Anything unusual ends up here, such as several blanks or a ten-digit number, and every error
    // comes from this path. The fast path above only ever returns success.
    std::array<std::string_view, 2> w;
    if (split_words(value, w) != 2) return fail(FieldError::malformed("CSeq is a number and a method"));
    auto number = sequence_number(w[0]);
    if (!number) return fail(number.error());
    const auto method = parse_method(w[1]);
    if (!method) return fail(FieldError::malformed("CSeq method is not a token"));
    return CSeq{*number, *method};
}

// Reads the response number, the sequence number and the method in that order; the first bad word
// decides the error.
Result<RAck, FieldError> parse_rack(std::string_view value) {
    std::array<std::string_view, 3> w;
    if (split_words(value, w) != 3) return fail(FieldError::malformed("RAck is two numbers and a method"));
    auto response = sequence_number(w[0]);
    if (!response) return fail(response.error());
    auto cseq = sequence_number(w[1]);
    if (!cseq) return fail(cseq.error());
    const auto method = parse_method(w[2]);
    if (!method) return fail(FieldError::malformed("RAck method is not a token"));
    return RAck{*response, *cseq, *method};
}

Result<Event, FieldError> parse_event(std::string_view value) {
    const std::string_view head = split_params(value).head;
    if (head.empty()) return fail(FieldError::malformed("Event names no package"));
    // '.' is a token character already, so the token test covers event-type.
    if (!is_token(head)) return fail(FieldError::malformed("Event is not an event-type"));
    // For "presence;id=7" the type is "presence", and the whole value is kept so that event_id can
    // find "7" later.
    return Event{head, value};
}

std::optional<BorrowedOrOwned> event_id(const Event& e) { return first_param(split_params(e.value).params, "id"); }

// Two events match when their types are equal and both lack an id or both carry the same one. An
// event with an id never equals one without, and other parameters play no part.
bool event_eq(const Event& a, const Event& b) {
    if (a.type != b.type) return false;
    const auto ia = event_id(a);
    const auto ib = event_id(b);
    if (ia.has_value() != ib.has_value()) return false;
    return !ia || ia->view() == ib->view();
}

Result<MediaType, FieldError> parse_media_type(std::string_view value) {
    const std::string_view head = split_params(value).head;
    const std::size_t slash = head.find('/');
    if (slash == std::string_view::npos) return fail(FieldError::malformed("media type has no subtype"));
    const std::string_view type = trim_lws(head.substr(0, slash));
    const std::string_view subtype = trim_lws(head.substr(slash + 1));
    if (type.empty() || subtype.empty()) return fail(FieldError::malformed("media type is type/subtype"));
    // The outer blanks are already trimmed, so "text / plain" passes, while a blank that remains,
    // as in "text/pl ain", lies inside a name.
    if (has_blank(type) || has_blank(subtype)) return fail(FieldError::malformed("whitespace inside a media type"));
    return MediaType{type, subtype, value};
}

std::string_view media_type_params(const MediaType& m) noexcept { return split_params(m.value).params; }

// Ignores case and parameters, so "Application/SDP;x=1" matches application and sdp.
bool media_type_eq(const MediaType& m, std::string_view type, std::string_view subtype) noexcept {
    return ascii::iequals(m.type, type) && ascii::iequals(m.subtype, subtype);
}

Result<SubscriptionState, FieldError> parse_subscription_state(std::string_view value) {
    const std::string_view head = split_params(value).head;
    if (head.empty()) return fail(FieldError::malformed("Subscription-State names no state"));
    SubscriptionState s;
    s.text = head;
    s.value = value;
    if (ascii::iequals(head, "active")) {
        s.state = SubscriptionState::State::Active;
    } else if (ascii::iequals(head, "pending")) {
        s.state = SubscriptionState::State::Pending;
    } else if (ascii::iequals(head, "terminated")) {
        s.state = SubscriptionState::State::Terminated;
    }
    // An unknown word is not an error: state keeps the default from SubscriptionState and text
    // holds the word as received.
    return s;
}

std::optional<BorrowedOrOwned> subscription_reason(const SubscriptionState& s) {
    return first_param(split_params(s.value).params, "reason");
}
// As with retry-after below, nullopt covers both a missing and a non-numeric parameter, and the
// caller must check fits.
std::optional<DigitsValue> subscription_expires(const SubscriptionState& s) {
    return numeric_param(split_params(s.value).params, "expires");
}
std::optional<DigitsValue> subscription_retry_after(const SubscriptionState& s) {
    return numeric_param(split_params(s.value).params, "retry-after");
}

Result<Challenge, FieldError> parse_challenge(std::string_view value) {
    value = trim_lws(value);
    std::size_t i = 0;
    while (i < value.size() && !is_wsp(value[i])) ++i;
    // Reaching the end means no blank was found, so the scheme stands alone or the value is empty.
    if (i == value.size()) return fail(FieldError::malformed("auth scheme is not followed by a parameter"));
    const std::string_view scheme = value.substr(0, i);
    if (!is_token(scheme)) return fail(FieldError::malformed("auth-scheme is a token"));
    while (i < value.size() && is_wsp(value[i])) ++i;
    const std::string_view params = value.substr(i);
    // Acceptance here gives the same Challenge as the loop below. A false answer means only that
    // the shape is uncommon, so the loop must still decide and name the error.
    if (plain_auth_params(params)) return Challenge{scheme, params};

    ListCursor cursor(params);
    while (const auto element = next_list_element(cursor)) {
        // The first '=' separates name and value, so one inside a quoted value stays part of the
        // value.
        const std::size_t eq = element->find('=');
        if (eq == std::string_view::npos) return fail(FieldError::malformed("auth parameter needs a value"));
        const std::string_view name = trim_lws(element->substr(0, eq));
        if (name.empty() || !is_token(name)) return fail(FieldError::malformed("auth parameter name is a token"));
        const std::string_view v = trim_lws(element->substr(eq + 1));
        if (!is_token(v) && !is_quoted_string(v)) {
            return fail(FieldError::malformed("auth parameter value is a token or a quoted string"));
        }
    }
    return Challenge{scheme, params};
}

Result<Challenge, FieldError> check_credentials(std::string_view value) { return parse_challenge(value); }

// Returns the value as written, quotes included, so callers unquote it themselves. The first match
// wins, with names compared without regard to case. An element without '=' ends the search with
// nullopt; parse_challenge refuses such lists beforehand.
std::optional<std::string_view> auth_param(std::string_view params, std::string_view name) noexcept {
    ListCursor cursor(params);
    while (const auto element = next_list_element(cursor)) {
        const std::size_t eq = element->find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        if (ascii::iequals(trim_lws(element->substr(0, eq)), name)) return trim_lws(element->substr(eq + 1));
    }
    return std::nullopt;
}

// There are three outcomes: success with an empty optional when stale is absent, success with the
// flag for true or false in any case, quoted or not, and an error for other values.
Result<std::optional<bool>, FieldError> challenge_stale(const Challenge& c) {
    const auto raw = auth_param(c.params, "stale");
    if (!raw) return std::optional<bool>{};
    const BorrowedOrOwned v = unquote(*raw);
    if (ascii::iequals(v.view(), "true")) return std::optional<bool>{true};
    if (ascii::iequals(v.view(), "false")) return std::optional<bool>{false};
    return fail(FieldError::malformed("stale is true or false"));
}

std::optional<BorrowedOrOwned> challenge_opaque(const Challenge& c) {
    const auto raw = auth_param(c.params, "opaque");
    if (!raw) return std::nullopt;
    return unquote(*raw);
}

Result<SipDate, FieldError> parse_date(std::string_view value) {
    // The six words are the weekday with its comma, day, month, year, time and zone. A missing
    // blank after the comma leaves only five, which is refused as too short.
    std::array<std::string_view, 6> w;
    const std::size_t n = split_words(value, w);
    if (n < 6) return fail(FieldError::malformed("Date is too short"));
    if (n > 6) return fail(FieldError::malformed("Date has trailing text"));
    if (w[5] != "GMT") return fail(FieldError::malformed("Date is GMT or nothing"));
    if (w[0].back() != ',') return fail(FieldError::malformed("Date has no comma after the day"));
    const auto weekday = index_of(kWeekdays, w[0].substr(0, w[0].size() - 1));
    if (!weekday) return fail(FieldError::malformed("Date has an unknown weekday"));
    const auto month = index_of(kMonths, w[2]);
    if (!month) return fail(FieldError::malformed("Date has an unknown month"));

    // Split at the first two colons; a further colon stays in the seconds.
    std::array<std::string_view, 3> hms;
    {
        const std::string_view t = w[4];
        const std::size_t c1 = t.find(':');
        // A missing first colon carries npos over into c2, so the one test below covers both
        // colons.
        const std::size_t c2 = c1 == std::string_view::npos ? c1 : t.find(':', c1 + 1);
        if (c2 == std::string_view::npos) return fail(FieldError::malformed("Date has no time"));
        // "07:05:09" has its colons at 2 and 5 and splits into "07", "05" and "09". With
        // "07:05:09:1" the last part is "09:1", which two_digits then refuses.
        hms = {t.substr(0, c1), t.substr(c1 + 1, c2 - c1 - 1), t.substr(c2 + 1)};
    }

    constexpr const char* kBadNumber = "Date has a malformed number";
    constexpr const char* kRange = "Date is out of range";
    SipDate d;
    d.weekday = static_cast<std::uint8_t>(*weekday);
    d.month = static_cast<std::uint8_t>(*month + 1);
    const auto day = two_digits(w[1]);
    if (!day) return fail(FieldError::malformed(kBadNumber));
    if (*day < 1 || *day > 31) return fail(FieldError::malformed(kRange));
    d.day = *day;
    // read_digits takes any number of digits, so the length is tested first. Four digits reach at
    // most 9999, which fits the 16-bit year.
    if (w[3].size() != 4) return fail(FieldError::malformed(kBadNumber));
    const auto year = grammar::read_digits(w[3]);
    if (!year) return fail(FieldError::malformed(kBadNumber));
    d.year = static_cast<std::uint16_t>(year->value);
    const auto hour = two_digits(hms[0]);
    const auto minute = two_digits(hms[1]);
    const auto second = two_digits(hms[2]);
    if (!hour || !minute || !second) return fail(FieldError::malformed(kBadNumber));
    // A second of 60 is let through to allow for leap seconds.
    if (*hour > 23 || *minute > 59 || *second > 60) return fail(FieldError::malformed(kRange));
    d.hour = *hour;
    d.minute = *minute;
    d.second = *second;
    return d;
}

// Unlike sequence_number, this trims the text first and does not treat a number above 32 bits as
// an error; the caller sees that in fits.
Result<DigitsValue, FieldError> parse_digits(std::string_view text) {
    const auto d = grammar::read_digits(trim_lws(text));
    if (!d) return fail(FieldError::malformed("expected digits"));
    return *d;
}

}  // namespace brenvo::message::header
