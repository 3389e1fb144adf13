/*
 * Turns one DER certificate into an owned Certificate, and answers whether its key is a usable
 * P-256 key and whether a given issuer key signed it. Decoding walks the input with ByteView
 * cursors that move past what has been read, and a container must be used up, so leftover octets
 * are refused. The small readers throw on the first fault and decode() turns that into an error
 * value. The signed octets are kept in tbs_bytes, which verify_signed_by hashes later.
 */
#include "ua/stir/certificate.h"

#include <algorithm>

#include "base/ascii.h"
#include "crypto/der.h"
#include "crypto/digest.h"
#include "crypto/ecdsa.h"
#include "crypto/public_key.h"

namespace brenvo::stir {

// Years are counted from March, so the leap day falls at the end and one formula covers the month
// lengths. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
// 135080 - 719468 gives 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // Proleptic Gregorian, days since 1970-01-01 (H. Hinnant's algorithm).
    y -= m <= 2 ? 1 : 0;
    // Rounds towards minus infinity: plain division would turn -1 / 400 into 0 and leave yoe
    // negative before its cast. Year -1 gives era -1 and yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap_year(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

namespace certificate {
namespace {

using der::DerElement;

// Certificates are at most 16384 bytes, so two length octets always suffice.
constexpr std::size_t kLengthOctets = 2;

struct Unreadable {};

// The decoder unwinds on the first fault with this tag type; nothing escapes
// decode(), which turns it into CertificateError::Unreadable.
[[noreturn]] void bad() { throw Unreadable{}; }

DerElement next(ByteView& cursor) {
    auto e = der::read_any(cursor, kLengthOctets);
    if (!e) bad();
    return *e;
}

DerElement next(ByteView& cursor, std::uint8_t tag) {
    const DerElement e = next(cursor);
    if (e.tag != tag) bad();
    return e;
}

// Arcs are base-128, with the top bit set on all octets but the last: 0x86 0x48 is 6 * 128 + 72 =
// 840. Testing the 32-bit bound after every octet also keeps the 64-bit accumulator from
// overflowing.
bool oid_ok(ByteView c) noexcept {
    if (c.empty() || c.size() > 39) return false;
    std::uint64_t arc = 0;
    bool arc_start = true;
    for (std::uint8_t b : c) {
        if (arc_start && b == 0x80) return false;  // not minimal
        arc = (arc << 7) | (b & 0x7Fu);
        if (arc > 0xFFFFFFFFu) return false;
        arc_start = (b & 0x80) == 0;
        if (arc_start) arc = 0;
    }
    return arc_start;  // the last octet closes an arc
}

// A first octet that merely repeats the sign is refused: 00 7F fails because 7F alone means the
// same, while 00 80 passes because 80 alone would be negative. FF 80 and FF 7F mirror this.
bool integer_minimal(ByteView c) noexcept {
    if (c.empty()) return false;
    if (c.size() > 1 && ((c[0] == 0x00 && c[1] < 0x80) || (c[0] == 0xFF && c[1] >= 0x80))) return false;
    return true;
}

// The first octet counts the unused bits of the last one, so with no data octets it can only be 0.
bool bit_string_ok(ByteView c) noexcept { return !c.empty() && c[0] <= 7 && (c.size() > 1 || c[0] == 0); }

// The DER form of one element met anywhere: universal types in their one form,
// the primitive ones holding a valid content.
bool element_form_ok(const DerElement& e) noexcept {
    if ((e.tag & 0xC0) != 0) return true;  // not universal: any form
    const std::uint8_t number = e.tag & 0x1F;
    const bool constructed = der::is_constructed(e.tag);
    if (number == 0x10 || number == 0x11) return constructed;  // SEQUENCE, SET
    if (constructed) return false;
    switch (number) {
        case 0x01: return e.content.size() == 1 && (e.content[0] == 0x00 || e.content[0] == 0xFF);
        case 0x02: return integer_minimal(e.content);
        case 0x03: return bit_string_ok(e.content);
        case 0x05: return e.content.empty();
        case 0x06: return oid_ok(e.content);
        default: return true;
    }
}

// Any value: its form, and everything inside a constructed one, with `open`
// constructed values open around it.
AnyValue any_value(const DerElement& e, unsigned open) {
    if (!element_form_ok(e)) bad();
    if (der::is_constructed(e.tag) && !der::check_nested(e.content, open + 1, kLengthOctets, element_form_ok)) bad();
    return AnyValue{e.tag, {e.content.begin(), e.content.end()}};
}

Oid read_oid(ByteView& cursor) {
    const DerElement e = next(cursor, 0x06);
    if (!oid_ok(e.content)) bad();
    return {e.content.begin(), e.content.end()};
}

// Absent parameters stay empty while an explicit NULL is held as a value with tag 0x05, so the two
// compare unequal. verify_signed_by depends on this, as it refuses any parameters at all.
AlgorithmIdentifier algorithm(const DerElement& seq, unsigned open) {
    if (seq.tag != 0x30) bad();
    ByteView c = seq.content;
    AlgorithmIdentifier out;
    out.algorithm = read_oid(c);
    if (!c.empty()) {
        out.parameters = any_value(next(c), open + 1);
        if (!c.empty()) bad();
    }
    return out;
}

// The tag is left to the caller, because the unique identifiers arrive under 0x81 and 0x82 instead
// of 0x03.
BitString bit_string(const DerElement& e) {
    if (!bit_string_ok(e.content)) bad();
    return BitString{e.content[0], {e.content.begin() + 1, e.content.end()}};
}

// The chain search compares the result with == to match issuer and subject. Sorting makes the
// order of attributes within one relative name irrelevant, but the order of the relative names
// still counts. Equality is on tags and octets, with no case folding.
Name name(const DerElement& seq, unsigned open) {
    if (seq.tag != 0x30) bad();
    Name out;
    ByteView rdns = seq.content;
    while (!rdns.empty()) {
        const DerElement set = next(rdns, 0x31);
        ByteView atvs = set.content;
        struct Held {
            ByteView encoding;
            NameAttribute attribute;
        };
        std::vector<Held> held;
        while (!atvs.empty()) {
            const DerElement atv = next(atvs, 0x30);
            ByteView a = atv.content;
            Held h{atv.whole, {}};
            h.attribute.attribute_type = read_oid(a);
            // Three more values are open around this one: the Name, the SET and the attribute's
            // SEQUENCE.
            h.attribute.value = any_value(next(a), open + 3);
            if (!a.empty()) bad();
            held.push_back(std::move(h));
        }
        // DER order of a SET OF: ascending by encoding, shorter first on a tie.
        std::stable_sort(held.begin(), held.end(), [](const Held& x, const Held& y) {
            return std::lexicographical_compare(x.encoding.begin(), x.encoding.end(), y.encoding.begin(),
                                                y.encoding.end());
        });
        std::vector<NameAttribute> rdn;
        rdn.reserve(held.size());
        for (auto& h : held) rdn.push_back(std::move(h.attribute));
        out.rdns.push_back(std::move(rdn));
    }
    return out;
}

// Indexes the text without a bounds check, so time_value must fix its length first.
unsigned two_digits(std::string_view s, std::size_t at) {
    if (!ascii::is_digit(s[at]) || !ascii::is_digit(s[at + 1])) bad();
    return static_cast<unsigned>((s[at] - '0') * 10 + (s[at + 1] - '0'));
}

std::uint64_t time_value(const DerElement& e) {
    const std::string_view s = as_text(e.content);
    std::int64_t year = 0;
    std::size_t at = 0;
    if (e.tag == 0x17) {
        if (s.size() != 13) bad();
        const unsigned yy = two_digits(s, 0);
        // A two-digit 49 gives 2049 and 50 gives 1950. Years before 1970 are refused below, so 50
        // to 69 do not pass in this form.
        year = yy < 50 ? 2000 + yy : 1900 + yy;
        at = 2;
    } else if (e.tag == 0x18) {
        if (s.size() != 15) bad();
        year = two_digits(s, 0) * 100 + two_digits(s, 2);
        at = 4;
    } else {
        bad();
    }
    if (s.back() != 'Z') bad();
    const unsigned month = two_digits(s, at);
    const unsigned day = two_digits(s, at + 2);
    const unsigned hour = two_digits(s, at + 4);
    const unsigned minute = two_digits(s, at + 6);
    const unsigned second = two_digits(s, at + 8);
    static constexpr unsigned kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month has to be in range before it indexes kMonthDays, and the 1970 floor keeps days
    // from being negative when it is cast to unsigned.
    if (year < 1970 || month < 1 || month > 12 || day < 1) bad();
    const unsigned month_days = kMonthDays[month - 1] + (month == 2 && is_leap_year(year) ? 1 : 0);
    if (day > month_days || hour > 23 || minute > 59 || second > 59) bad();
    const std::int64_t days = days_from_civil(year, month, day);
    return static_cast<std::uint64_t>(days) * 86400 + hour * 3600u + minute * 60u + second;
}

// The wrapper must hold exactly one SEQUENCE. Values stay raw DER and repeated identifiers are
// kept; read_extensions in chain.cpp interprets the ones it knows and refuses duplicates.
std::vector<CertificateExtension> extensions(const DerElement& wrapper) {
    ByteView w = wrapper.content;
    const DerElement list = next(w, 0x30);
    if (!w.empty()) bad();
    std::vector<CertificateExtension> out;
    ByteView l = list.content;
    while (!l.empty()) {
        const DerElement ext = next(l, 0x30);
        ByteView x = ext.content;
        CertificateExtension e;
        e.extn_id = read_oid(x);
        if (!x.empty() && x[0] == 0x01) {
            const DerElement b = next(x, 0x01);
            // Has to run before content[0] is read, since it guarantees a single octet of 00 or
            // FF.
            if (!element_form_ok(b)) bad();
            e.critical = b.content[0] == 0xFF;
        }
        const DerElement value = next(x, 0x04);
        if (!x.empty()) bad();
        e.extn_value.assign(value.content.begin(), value.content.end());
        out.push_back(std::move(e));
    }
    return out;
}

// A header whose length runs to the end of `bytes`, in short form or a minimal
// long form of one or two octets; its size.
std::size_t header_to_end(ByteView bytes) {
    if (bytes.size() < 2 || bytes[0] != 0x30) bad();
    std::size_t header = 2;
    std::size_t length = bytes[1];
    if (length >= 0x80) {
        const std::size_t count = length & 0x7F;
        // The size test stands before the read of bytes[2]. For 30 82 01 0A the length is 0x010A =
        // 266 and the header 4 octets, so 270 octets are expected in all.
        if (count < 1 || count > 2 || bytes.size() < 2 + count || bytes[2] == 0) bad();
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | bytes[2 + i];
        if (length < 128) bad();
        header += count;
    }
    if (length != bytes.size() - header) bad();
    return header;
}

Certificate decode_or_throw(ByteView der) {
    ByteView input = der;
    const DerElement outer = next(input, 0x30);
    if (!input.empty()) bad();
    ByteView c = outer.content;
    const DerElement tbs = next(c, 0x30);
    const DerElement sig_alg = next(c);
    const DerElement sig_value = next(c, 0x03);
    if (!c.empty()) bad();

    // Open constructed values: the Certificate (1) and TBSCertificate (2).
    Certificate cert;
    ByteView t = tbs.content;
    // Optional fields are recognised by their tag byte. Without this one the version stays 0,
    // which means v1.
    if (!t.empty() && t[0] == 0xA0) {
        const DerElement wrapper = next(t, 0xA0);
        ByteView v = wrapper.content;
        const DerElement version = next(v, 0x02);
        if (!v.empty() || version.content.size() != 1 || version.content[0] > 2) bad();
        cert.version = version.content[0];
    }
    const DerElement serial = next(t, 0x02);
    if (!integer_minimal(serial.content) || serial.content.size() > 21) bad();
    cert.serial_number.assign(serial.content.begin(), serial.content.end());
    cert.tbs_signature_algorithm = algorithm(next(t), 2);
    cert.issuer = name(next(t), 2);
    const DerElement validity = next(t, 0x30);
    {
        ByteView v = validity.content;
        cert.not_before = time_value(next(v));
        cert.not_after = time_value(next(v));
        if (!v.empty()) bad();
    }
    cert.subject = name(next(t), 2);
    const DerElement spki = next(t, 0x30);
    {
        ByteView s = spki.content;
        cert.public_key_algorithm = algorithm(next(s), 3);
        cert.public_key = bit_string(next(s, 0x03));
        if (!s.empty()) bad();
    }
    // Each optional field is tested once, in this order, so a repeated or misplaced one stays in t
    // and is refused by the last check.
    if (!t.empty() && t[0] == 0x81) cert.issuer_unique_id = bit_string(next(t, 0x81));
    if (!t.empty() && t[0] == 0x82) cert.subject_unique_id = bit_string(next(t, 0x82));
    if (!t.empty() && t[0] == 0xA3) cert.extensions = extensions(next(t, 0xA3));
    if (!t.empty()) bad();
    cert.signature_algorithm = algorithm(sig_alg, 1);
    cert.signature_value = bit_string(sig_value);

    const std::size_t outer_header = header_to_end(der);
    const ByteView inner = der.subspan(outer_header);
    if (inner.empty() || inner[0] != 0x30) bad();
    // Copied as received, because the signature covers these exact octets.
    cert.tbs_bytes.assign(tbs.whole.begin(), tbs.whole.end());
    return cert;
}

// Ecdsa-Sig-Value INTEGER contents as 32 octets, or false.
bool scalar32(ByteView c, std::uint8_t* out) noexcept {
    if (c.empty() || (c[0] & 0x80)) return false;
    // A leading 00 may only stand before an octet with its top bit set, so 33 octets can shrink to
    // 32. A lone 00 leaves c empty and yields 32 zero octets.
    if (c[0] == 0) {
        if (c.size() > 1 && !(c[1] & 0x80)) return false;
        c = c.subspan(1);
    }
    if (c.size() > 32) return false;
    std::fill(out, out + 32, 0);
    std::copy(c.begin(), c.end(), out + (32 - c.size()));
    return true;
}

}  // namespace

// The size cap comes first, since it is what makes two length octets enough. Only Unreadable is
// caught; other exceptions, such as a failed allocation, pass through.
Result<Certificate, CertificateError> decode(ByteView der) {
    if (der.size() > kMaxCertificateBytes) return fail(CertificateError::TooLarge);
    try {
        return decode_or_throw(der);
    } catch (const Unreadable&) {
        return fail(CertificateError::Unreadable);
    }
}

std::optional<P256Key> p256_key(const Certificate& cert) {
    const auto& alg = cert.public_key_algorithm;
    if (alg.algorithm != oid::kEcPublicKey || !alg.parameters || alg.parameters->tag != 0x06 ||
        alg.parameters->content != oid::kPrime256v1 || cert.public_key.unused_bits != 0) {
        return std::nullopt;
    }
    const auto& b = cert.public_key.bytes;
    const bool form = (b.size() == 65 && b[0] == 0x04) || (b.size() == 33 && (b[0] == 0x02 || b[0] == 0x03));
    if (!form || !crypto::p256_point_valid(b)) return std::nullopt;
    // The key keeps the form it came in, so users of it must accept 33 octets as well as 65.
    return b;
}

// Checks a single link; names, dates and extensions are left to the chain code. `depth` has no
// part in the check and only labels the error.
Result<void, ChainError> verify_signed_by(const Certificate& cert, const P256Key& issuer_key, std::uint64_t depth) {
    // The algorithm named outside the signed part must equal the one inside it, which ties the
    // unsigned copy to signed data.
    if (!(cert.signature_algorithm == cert.tbs_signature_algorithm) ||
        cert.signature_algorithm.algorithm != oid::kEcdsaWithSha256 || cert.signature_algorithm.parameters) {
        return fail(ChainError{ChainReason::UnsupportedAlgorithm, depth});
    }
    const ChainError bad_signature{ChainReason::BadCertificateSignature, depth};
    if (cert.signature_value.unused_bits != 0) return fail(bad_signature);
    ByteView sig = cert.signature_value.bytes;
    // The signature is a SEQUENCE of r and s with nothing after them. verify_raw takes them as 64
    // octets, r in the first half.
    auto seq = der::read(sig, 0x30, kLengthOctets);
    if (!seq || !sig.empty()) return fail(bad_signature);
    ByteView ints = seq->content;
    auto r = der::read(ints, 0x02, kLengthOctets);
    if (!r) return fail(bad_signature);
    auto s = der::read(ints, 0x02, kLengthOctets);
    if (!s || !ints.empty()) return fail(bad_signature);
    std::array<std::uint8_t, 64> rs{};
    if (!scalar32(r->content, rs.data()) || !scalar32(s->content, rs.data() + 32)) return fail(bad_signature);
    const auto digest = digest::sha256(cert.tbs_bytes);
    if (!crypto::ecdsa::verify_raw(issuer_key, digest, rs)) return fail(bad_signature);
    return {};
}

}  // namespace certificate
}  // namespace brenvo::stir
