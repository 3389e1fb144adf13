/*
 * Reads certificate pins and checks a presented certificate against one. parse() strips a known
 * prefix and reads the hexadecimal digits, and only when that fails looks at the text again to
 * choose the error. check_certificate() compares the digest first and reads the dates only on a
 * match. The dates come from read_validity(), which steps through the DER with take() and passes
 * both time values to read_time().
 */
#include "core/sdp/pin.h"

#include <string>

#include "base/ascii.h"
#include "core/sdp/tokens.h"
#include "crypto/digest.h"

namespace brenvo::sdp {

std::string_view PinError::message() const noexcept {
    switch (kind) {
        case Kind::NotHex: return "a certificate pin is 32 bytes of hexadecimal, colons between them or not";
        case Kind::NotSha256: return "a certificate pin is a SHA-256 fingerprint";
    }
    // Reached only if kind holds a value outside its enumerators.
    return "a certificate pin is 32 bytes of hexadecimal, colons between them or not";
}

namespace pin {

namespace {

std::optional<CertificatePin> read_hex(std::string_view text) noexcept {
    CertificatePin pin;
    std::size_t nibbles = 0;
    for (const char c : text) {
        if (c == ':' || c == ' ') continue;
        const int v = ascii::hex_value(c);
        // The count is tested before the digit is stored, so a 65th digit is refused instead of
        // indexing past the 32 bytes.
        if (v < 0 || nibbles == 64) return std::nullopt;
        auto& byte = pin.bytes[nibbles / 2];
        // The first digit of a pair sets the high half and the second is merged in: for "a1" the
        // byte is 0xA0, then 0xA1.
        byte = static_cast<std::uint8_t>(nibbles % 2 == 0 ? v << 4 : byte | v);
        ++nibbles;
    }
    if (nibbles != 64) return std::nullopt;
    return pin;
}

// The text names another hash, as "sha1=" or "SHA1 Fingerprint=" do.
bool names_another_hash(std::string_view trimmed) {
    const std::size_t eq = trimmed.find('=');
    if (eq == std::string_view::npos) return false;
    std::string name;
    for (const char c : trimmed.substr(0, eq)) {
        if (c == ' ' || c == '-' || c == '_') continue;
        name += ascii::lower(c);
    }
    for (const char c : name) {
        if (!ascii::is_alnum(c)) return false;
    }
    // The command-line form puts "Fingerprint" after the hash name.
    constexpr std::string_view kWord = "fingerprint";
    // "SHA1 Fingerprint=" has become "sha1fingerprint" by now and is cut to "sha1". A name that is
    // just the word itself is left whole and does not look like a hash.
    if (name.size() > kWord.size() && name.ends_with(kWord)) name.resize(name.size() - kWord.size());
    const bool hash_like = name.starts_with("sha") || name.starts_with("md");
    return hash_like && name != "sha256";
}

// Days from 1970-01-01 to y-m-01 in the proleptic Gregorian calendar.
std::int64_t days_to_month(std::int64_t y, unsigned m) noexcept {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The caller must make sure that at + 1 lies within the text; read_time() does so by checking the
// exact length first.
std::optional<unsigned> two_digits(std::string_view text, std::size_t at) noexcept {
    if (!ascii::is_digit(text[at]) || !ascii::is_digit(text[at + 1])) return std::nullopt;
    return static_cast<unsigned>((text[at] - '0') * 10 + (text[at + 1] - '0'));
}

// A DER element: its tag and its contents.
struct Element {
    std::uint8_t tag = 0;
    ByteView contents;
};

// Takes one element off the front of `in`.
std::optional<Element> take(ByteView& in) noexcept {
    if (in.size() < 2) return std::nullopt;
    Element e;
    e.tag = in[0];
    if ((e.tag & 0x1F) == 0x1F) return std::nullopt;  // multi-byte tags never stand on this path
    std::size_t at = 2;
    std::size_t length = in[1];
    // From 0x80 up, the low seven bits tell how many length bytes follow: 82 01 0A means two bytes
    // and a length of 266. A count of 0, the indefinite form, is refused, and so are more than 4
    // bytes.
    if (length >= 0x80) {
        const std::size_t count = length & 0x7F;
        if (count < 1 || count > 4 || in.size() < 2 + count) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | in[2 + i];
        at += count;
    }
    // at is no larger than in.size() here, so the subtraction cannot wrap. Adding at to length
    // instead could overflow where std::size_t has 32 bits.
    if (length > in.size() - at) return std::nullopt;
    e.contents = in.subspan(at, length);
    in = in.subspan(at + length);
    return e;
}

}  // namespace

Result<CertificatePin, PinError> parse(std::string_view text) {
    const std::string_view trimmed = trim_unicode_space(text);
    std::string_view rest = trimmed;
    // At most one prefix is removed, and none is required.
    for (const std::string_view prefix : {std::string_view("sha256 fingerprint="), std::string_view("sha-256 "),
                                          std::string_view("sha256=")}) {
        if (ascii::istarts_with(rest, prefix)) {
            rest.remove_prefix(prefix.size());
            break;
        }
    }
    if (const auto pin = read_hex(rest)) return *pin;
    // Looks at the whole trimmed text, not at rest, because the hash name stands in front. "sha1="
    // gives NotSha256, while "sha256=" with bad digits gives NotHex.
    return fail(PinError{names_another_hash(trimmed) ? PinError::Kind::NotSha256 : PinError::Kind::NotHex});
}

bool matches(const CertificatePin& pin, ByteView certificate_der) noexcept {
    const auto digest = digest::sha256(certificate_der);
    std::uint8_t difference = 0;
    // Differing bits pile up in one byte and the loop has no early exit, so its length does not
    // depend on where the first difference lies.
    for (std::size_t i = 0; i < digest.size(); ++i) difference |= static_cast<std::uint8_t>(digest[i] ^ pin.bytes[i]);
    return difference == 0;
}

std::optional<std::int64_t> read_time(std::uint8_t tag, std::string_view text) noexcept {
    std::int64_t year = 0;
    std::size_t at = 0;
    if (tag == 23) {
        // Exactly YYMMDDHHMMSSZ. The fixed length keeps out forms without seconds or with a zone
        // offset, and keeps the reads by two_digits() inside the text.
        if (text.size() != 13) return std::nullopt;
        const auto yy = two_digits(text, 0);
        if (!yy) return std::nullopt;
        // Two-digit years split at 50: 49 is 2049 and 50 is 1950. Those from 50 to 69 are then
        // refused below as earlier than 1970.
        year = *yy < 50 ? 2000 + *yy : 1900 + *yy;
        at = 2;
    } else if (tag == 24) {
        if (text.size() != 15) return std::nullopt;
        const auto hi = two_digits(text, 0);
        const auto lo = two_digits(text, 2);
        if (!hi || !lo) return std::nullopt;
        year = *hi * 100 + *lo;
        at = 4;
    } else {
        return std::nullopt;
    }
    if (text.back() != 'Z') return std::nullopt;
    const auto month = two_digits(text, at);
    const auto day = two_digits(text, at + 2);
    const auto hour = two_digits(text, at + 4);
    const auto minute = two_digits(text, at + 6);
    auto second = two_digits(text, at + 8);
    if (!month || !day || !hour || !minute || !second) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59) return std::nullopt;
    if (*second > 60) second = 60;
    if (year < 1970) return std::nullopt;
    const std::int64_t days = days_to_month(year, *month) + (*day - 1);
    // For "700102000001Z", days is 1 and the result is 86401.
    return days * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::optional<Validity> read_validity(ByteView der) noexcept {
    auto certificate = take(der);
    if (!certificate || certificate->tag != 0x30) return std::nullopt;
    ByteView inside = certificate->contents;
    auto tbs = take(inside);
    if (!tbs || tbs->tag != 0x30) return std::nullopt;
    ByteView fields = tbs->contents;
    // The version is optional in a certificate, so it is taken only when its tag is there.
    // Otherwise the loop below would start one field late.
    if (!fields.empty() && fields[0] == 0xA0 && !take(fields)) return std::nullopt;  // [0] version
    for (int i = 0; i < 3; ++i) {  // serial number, signature algorithm, issuer
        if (!take(fields)) return std::nullopt;
    }
    auto validity = take(fields);
    if (!validity || validity->tag != 0x30) return std::nullopt;
    ByteView times = validity->contents;
    const auto first = take(times);
    // The second value is taken only after the first succeeded, because both come off the same
    // view in order.
    const auto second = first ? take(times) : std::nullopt;
    if (!second) return std::nullopt;
    const auto not_before = read_time(first->tag, as_text(first->contents));
    const auto not_after = read_time(second->tag, as_text(second->contents));
    if (!not_before || !not_after) return std::nullopt;
    return Validity{*not_before, *not_after};
}

CertificateCheck check_certificate(const CertificatePin& pin, ByteView certificate_der, std::int64_t now) {
    CertificateCheck check;
    // A mismatch returns the defaults: no dates and both flags false.
    if (!matches(pin, certificate_der)) return check;
    check.matches = true;
    // When the dates cannot be read, matches stays true and both flags stay false, so an empty
    // not_after is what tells "unknown" from "not expired".
    if (const auto validity = read_validity(certificate_der)) {
        check.not_before = validity->not_before;
        check.not_after = validity->not_after;
        // Both ends of the period count as valid: with not_after at 1000, a now of 1000 is not
        // expired and 1001 is.
        check.expired = validity->not_after < now;
        check.not_yet_valid = now < validity->not_before;
    }
    return check;
}

}  // namespace pin

}  // namespace brenvo::sdp
