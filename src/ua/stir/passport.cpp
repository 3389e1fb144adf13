/*
 * Turns an Identity field value into a Passport whose fields, signing input and signature are
 * ready for later verification, and judges its age. decode_passport splits the value, then either
 * rebuilds the signed text from the caller's claims (compact form) or decodes and checks the
 * header and claims it carries (full form). Both paths end in the same signature size and range
 * checks; no key is used here. The date member is left unset by decoding, so it has to be filled
 * in, for instance from read_date, before check_freshness can take the Date into account.
 */
#include "ua/stir/passport.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/utf8.h"
#include "ua/stir/certificate.h"
#include "ua/stir/identity.h"

namespace brenvo::stir {

namespace {

// The order n of the P-256 group, big-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                                 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// Reads 32 bytes at v. Both numbers are big-endian and of equal length, so comparing bytes from
// the front orders them by value. Zero and n itself are refused.
bool in_range(const std::uint8_t* v) noexcept {
    if (std::all_of(v, v + 32, [](std::uint8_t b) { return b == 0; })) return false;
    return std::lexicographical_compare(v, v + 32, kOrder.begin(), kOrder.end());
}

StirError malformed(MalformedIdentity m) { return StirError::of(m); }

Result<std::vector<std::uint8_t>, StirError> b64url(std::string_view text) {
    auto bytes = base64url_decode_unpadded(text);
    if (!bytes) return fail(malformed(MalformedIdentity::NotBase64url));
    return std::move(*bytes);
}

// Text that doesn't parse and valid JSON of another kind, such as an array, give the same error.
Result<JsonValue, StirError> json_object(std::string_view text) {
    auto v = json::read(text);
    if (!v || !v->is_object()) return fail(malformed(MalformedIdentity::NotJsonObject));
    return std::move(*v);
}

// Unlike canonical_number this drops no separators and doesn't ask for a digit, so "*" passes
// while "+1215" fails.
bool tn_text_ok(std::string_view s) noexcept {
    return !s.empty() && s.size() <= 15 &&
           std::all_of(s.begin(), s.end(), [](char c) { return ascii::is_digit(c) || c == '*' || c == '#'; });
}

// A missing key gives an empty list rather than an error, since a dest may carry only tn or only
// uri; read_claims refuses the case where both end up empty. A present key must hold an array of
// nothing but strings.
Result<std::vector<std::string>, StirError> read_dest_strings(const JsonValue& dest, std::string_view key) {
    std::vector<std::string> out;
    const JsonValue* list = json::member(dest, key);
    if (!list) return out;
    if (list->kind != JsonValue::Kind::Array) return fail(malformed(MalformedIdentity::Claims));
    for (const auto& e : list->elements) {
        if (!e.is_string()) return fail(malformed(MalformedIdentity::Claims));
        out.push_back(e.text);
    }
    return out;
}

// The canonical writer matters here: a signature covers exact bytes, so a rebuilt object must come
// out just as the signer wrote it.
std::string encode_object(const JsonValue& v) {
    std::string text;
    json::write_canonical(v, text);
    return base64url_encode(as_bytes(text));
}

// Subtracts the smaller from the larger, because an unsigned difference the other way round would
// wrap to a huge value.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : b - a; }

}  // namespace

std::string Passport::debug() const {
    return fmt::format("Passport {{ info: \"{}\", shaken: {}, iat: {}, orig: \"{}\", dest: {}, date: {} }}", info,
                       shaken, iat, orig, dest.debug(), date ? std::to_string(*date) : "none");
}

bool es256_scalars_in_range(const Es256Signature& signature) noexcept {
    return in_range(signature.data()) && in_range(signature.data() + 32);
}

// r is never touched. When s is already the smaller one, the signature comes back unchanged.
Es256Signature es256_low_s(const Es256Signature& signature) noexcept {
    Es256Signature out = signature;
    // n - s, and keep whichever of s and n - s is smaller.
    std::array<std::uint8_t, 32> neg{};
    int borrow = 0;
    // Long subtraction from the last byte up: if s ends in 0x52, then 0x51 - 0x52 is -1, which
    // stores 255 and borrows 1 from the next byte.
    for (int i = 31; i >= 0; --i) {
        int d = kOrder[static_cast<std::size_t>(i)] - signature[32 + static_cast<std::size_t>(i)] - borrow;
        borrow = d < 0 ? 1 : 0;
        neg[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
    }
    // A borrow left over means s was greater than n, so neg is not a real n - s and s is kept. For
    // s = 0 neg equals n, which is not smaller, so s is kept too.
    if (borrow == 0 && std::lexicographical_compare(neg.begin(), neg.end(), signature.begin() + 32, signature.end())) {
        std::copy(neg.begin(), neg.end(), out.begin() + 32);
    }
    return out;
}

// The hyphens sit at fixed offsets and each group between them has an even length, so pairs never
// straddle a hyphen, text[i + 1] stays within the 36 characters, and k ends at exactly 16.
std::optional<Origid> read_origid(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Origid out{};
    std::size_t k = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int hi = ascii::hex_value(text[i]);
        const int lo = ascii::hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[k++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// With shaken false, attest and origid are not looked at and stay none in the result, even if the
// claims contain them.
Result<PassportClaimFields, StirError> read_claims(std::string_view claims_json, bool shaken) {
    auto object = json_object(claims_json);
    if (!object) return fail(object.error());
    const StirError bad = malformed(MalformedIdentity::Claims);
    PassportClaimFields out;

    const JsonValue* iat = json::member(*object, "iat");
    // The number's source text is checked, so a sign, fraction or exponent is refused. Twenty
    // digits is the length of the largest 64-bit value.
    if (!iat || iat->kind != JsonValue::Kind::Number || iat->text.empty() || iat->text.size() > 20 ||
        !std::all_of(iat->text.begin(), iat->text.end(), [](char c) { return ascii::is_digit(c); })) {
        return fail(bad);
    }
    for (char c : iat->text) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. After 1844674407370955161 a final 5 still fits
        // and gives UINT64_MAX, but for a 6 the bound drops to 1844674407370955160 and the claim
        // is refused.
        if (out.iat > (UINT64_MAX - d) / 10) return fail(bad);
        out.iat = out.iat * 10 + d;
    }

    const JsonValue* orig = json::member(*object, "orig");
    const JsonValue* orig_tn = orig && orig->is_object() ? json::member(*orig, "tn") : nullptr;
    if (!orig_tn || !orig_tn->is_string() || !tn_text_ok(orig_tn->text)) return fail(bad);
    out.orig = orig_tn->text;

    const JsonValue* dest = json::member(*object, "dest");
    if (!dest || !dest->is_object()) return fail(bad);
    auto tn = read_dest_strings(*dest, "tn");
    if (!tn) return fail(tn.error());
    auto uri = read_dest_strings(*dest, "uri");
    if (!uri) return fail(uri.error());
    auto tn_list = passport::read_tn_list(*tn);
    if (!tn_list) return fail(tn_list.error());
    out.dest.tn = std::move(*tn_list);
    out.dest.uri = passport::read_uri_list(*uri);
    // A dest object that names nobody is refused, whether its lists are absent or empty.
    if (out.dest.empty()) return fail(bad);

    if (shaken) {
        const JsonValue* attest = json::member(*object, "attest");
        // The size test comes first because the switch looks at one character only; without it
        // "AB" would pass as A.
        if (!attest || !attest->is_string() || attest->text.size() != 1) return fail(bad);
        switch (attest->text[0]) {
            case 'A': out.attestation = Attestation::A; break;
            case 'B': out.attestation = Attestation::B; break;
            case 'C': out.attestation = Attestation::C; break;
            default: return fail(bad);
        }
        const JsonValue* origid = json::member(*object, "origid");
        if (!origid || !origid->is_string()) return fail(bad);
        out.origid = read_origid(origid->text);
        if (!out.origid) return fail(bad);
    }
    return out;
}

// rebuild_claims may be null, in which case only the full form can be decoded. The first failing
// check decides the error, so the order of the tests determines what the caller sees reported.
Result<Passport, StirError> decode_passport(std::string_view value, std::span<const std::string_view> fetchable_schemes,
                                            std::uint64_t freshness_seconds, bool accept_service_provider_codes,
                                            const PassportClaims* rebuild_claims) {
    auto field = identity::read(value);
    if (!field) return fail(field.error());
    // The scheme is checked before the two forms part, so it binds both. An info without a colon
    // is compared whole.
    const std::string_view scheme = std::string_view(field->info).substr(0, field->info.find(':'));
    if (std::none_of(fetchable_schemes.begin(), fetchable_schemes.end(),
                     [&](std::string_view s) { return ascii::iequals(s, scheme); })) {
        return fail(StirError::of(BadIdentityInfo::SchemeNotFetched));
    }
    Passport out;
    out.info = field->info;
    out.freshness_seconds = freshness_seconds;
    out.accept_service_provider_codes = accept_service_provider_codes;

    if (field->compact) {
        if (!rebuild_claims) return fail(malformed(MalformedIdentity::CompactWithoutClaims));
        if (field->alg && *field->alg != "ES256") return fail(StirError::of(StirError::Kind::UnsupportedAlgorithm));
        if (field->ppt && *field->ppt != "shaken") return fail(StirError::of(StirError::Kind::UnsupportedPpt));
        // A shaken PASSporT carries an attestation in its claims, so without one from the caller
        // the signed text can't be rebuilt.
        if (field->ppt && !rebuild_claims->attestation) return fail(malformed(MalformedIdentity::CompactWithoutClaims));
        if (rebuild_claims->dest.empty()) return fail(malformed(MalformedIdentity::Claims));
        out.shaken = field->ppt.has_value();
        // The compact form carries neither header nor claims. Both are written again from info and
        // the caller's values, and a single differing byte would make the signature fail to
        // verify.
        out.signing_input = encode_object(passport::header_object(field->info, out.shaken)) + "." +
                            encode_object(passport::claims_object(*rebuild_claims, out.shaken));
        // These are the caller's own values, not something the field stated; the signature is what
        // ties them to the signer.
        out.orig = rebuild_claims->orig;
        out.dest = rebuild_claims->dest;
        out.iat = rebuild_claims->iat;
        if (out.shaken) {
            out.attestation = rebuild_claims->attestation;
            out.origid = rebuild_claims->origid;
        }
    } else {
        if (field->ppt && *field->ppt != "shaken") return fail(StirError::of(StirError::Kind::UnsupportedPpt));
        auto header_bytes = b64url(field->header);
        if (!header_bytes) return fail(header_bytes.error());
        auto header = json_object(as_text(*header_bytes));
        if (!header) return fail(header.error());
        const StirError bad_header = malformed(MalformedIdentity::Header);
        const JsonValue* typ = json::member(*header, "typ");
        if (!typ || !typ->is_string() || typ->text != "passport") return fail(bad_header);
        const JsonValue* alg = json::member(*header, "alg");
        if (!alg || !alg->is_string()) return fail(bad_header);
        if (alg->text != "ES256") return fail(StirError::of(StirError::Kind::UnsupportedAlgorithm));
        // The mere presence of "crit" is enough to refuse, whatever it holds, since no critical
        // extension is handled here.
        if (json::member(*header, "crit")) return fail(malformed(MalformedIdentity::CriticalHeader));
        const JsonValue* ppt = json::member(*header, "ppt");
        const JsonValue* x5u = json::member(*header, "x5u");
        if (ppt) {
            if (!ppt->is_string()) return fail(bad_header);
            if (ppt->text != "shaken") return fail(StirError::of(StirError::Kind::UnsupportedPpt));
            // For shaken the header must name its certificate itself; without a ppt, x5u may be
            // absent and info alone gives the location.
            if (!x5u) return fail(bad_header);
        }
        if (x5u && !x5u->is_string()) return fail(bad_header);
        // The header's algorithm is known to be ES256 by now, so any other value in the field's
        // parameter is a disagreement rather than an unsupported algorithm.
        if (field->alg && *field->alg != "ES256") return fail(malformed(MalformedIdentity::AlgDisagrees));
        // Only one direction is an error: a ppt in the header without one in the field is
        // accepted, and the header then decides shaken.
        if (field->ppt && !ppt) return fail(malformed(MalformedIdentity::PptDisagrees));
        if (x5u && x5u->text != field->info) return fail(StirError::of(BadIdentityInfo::X5uDisagrees));
        auto claims_bytes = b64url(field->claims);
        if (!claims_bytes) return fail(claims_bytes.error());
        out.shaken = ppt != nullptr;
        auto claims = read_claims(as_text(*claims_bytes), out.shaken);
        if (!claims) return fail(claims.error());
        out.iat = claims->iat;
        out.orig = std::move(claims->orig);
        out.dest = std::move(claims->dest);
        out.attestation = claims->attestation;
        out.origid = claims->origid;
        // The received text is used as it stands. Encoding the parsed objects again could change
        // member order or spacing and so the bytes that were signed.
        out.signing_input = field->header + "." + field->claims;
    }

    auto signature = b64url(field->signature);
    if (!signature) return fail(signature.error());
    // Has to precede the copy, which would overrun the fixed 64-byte array if the decoded
    // signature were longer.
    if (signature->size() != 64) return fail(malformed(MalformedIdentity::NotEs256Signature));
    std::copy(signature->begin(), signature->end(), out.signature.begin());
    if (!es256_scalars_in_range(out.signature)) return fail(StirError::of(StirError::Kind::BadSignature));
    return out;
}

// Accepts "Thu, 01 Jan 1970 00:00:00 GMT" and returns 0 for it. The weekday before the comma is
// not compared with the date.
std::optional<std::uint64_t> read_date_value(std::string_view value) {
    if (!utf8::is_valid(value)) return std::nullopt;
    value = utf8::trim_white_space(value);
    const std::size_t comma = value.find(", ");
    if (comma == std::string_view::npos) return std::nullopt;
    value.remove_prefix(comma + 2);
    std::string_view fields[5];
    // Exactly five fields parted by single spaces: a doubled space leaves an empty field that
    // fails a later test, and a space in the last field is refused at once.
    for (int i = 0; i < 5; ++i) {
        const std::size_t sp = value.find(' ');
        if (i < 4) {
            if (sp == std::string_view::npos) return std::nullopt;
            fields[i] = value.substr(0, sp);
            value.remove_prefix(sp + 1);
        } else {
            if (sp != std::string_view::npos) return std::nullopt;
            fields[i] = value;
        }
    }
    const auto digits = [](std::string_view s, std::size_t n) {
        return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return ascii::is_digit(c); });
    };
    const auto number = [](std::string_view s) {
        unsigned v = 0;
        for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
        return v;
    };
    if (!digits(fields[0], 2)) return std::nullopt;
    const unsigned day = number(fields[0]);
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    unsigned month = 0;
    for (unsigned m = 0; m < 12; ++m) {
        if (fields[1] == kMonths[m]) month = m + 1;
    }
    // The upper limit is 31 for every month, so "31 Feb 2023" passes and counts as 3 March.
    if (day < 1 || day > 31 || month == 0 || !digits(fields[2], 4)) return std::nullopt;
    const unsigned year = number(fields[2]);
    const std::string_view t = fields[3];
    if (t.size() != 8 || t[2] != ':' || t[5] != ':' || !digits(t.substr(0, 2), 2) || !digits(t.substr(3, 2), 2) ||
        !digits(t.substr(6, 2), 2)) {
        return std::nullopt;
    }
    const unsigned hour = number(t.substr(0, 2));
    const unsigned minute = number(t.substr(3, 2));
    const unsigned second = number(t.substr(6, 2));
    // Second 60 is let through for leap seconds; 23:59:60 yields the same value as midnight of the
    // next day.
    if (hour >= 24 || minute >= 60 || second >= 61 || fields[4] != "GMT") return std::nullopt;
    // The day runs on past the end of a short month, as the count does.
    const std::int64_t days = days_from_civil(year, month, 1) + (day - 1);
    // Dates before 1970 have no place in the unsigned result, and the cast below would turn them
    // into huge values.
    if (days < 0) return std::nullopt;
    return static_cast<std::uint64_t>(days) * 86400 + hour * 3600u + minute * 60u + second;
}

std::string date_value(std::uint64_t unix_seconds) {
    // Starts at Thursday because day 0, 1 January 1970, was one; days % 7 indexes it directly.
    static constexpr std::string_view kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::uint64_t days = unix_seconds / 86400;
    const std::uint64_t second_of_day = unix_seconds % 86400;
    // The civil date of a day count from 1970-01-01, by 400-year eras.
    const std::uint64_t z = days + 719468;
    const std::uint64_t era = z / 146097;
    const std::uint64_t day_of_era = z - era * 146097;
    const std::uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    // Years are counted from 1 March here, which puts the leap day last. Day 0 gives z = 719468,
    // era 4, year_of_era 369 and day_of_year 306, hence mp 10 and 1 January.
    const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::uint64_t mp = (5 * day_of_year + 2) / 153;
    const std::uint64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
    const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year:
    // 369 + 1600 + 1 = 1970.
    const std::uint64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[days % 7], day, kMonths[month - 1], year,
                       second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
}

// A missing header and an unreadable value both give none, so the caller can't tell them apart.
std::optional<std::uint64_t> read_date(const message::RawMessage& invite) {
    const auto value = message::first_header_named(invite, "Date");
    if (!value) return std::nullopt;
    return read_date_value(*value);
}

// A difference equal to the window still passes. Without a date only iat is tested, and a stale
// result then reports the date as 0.
Result<void, StirError> check_freshness(const Passport& p, std::uint64_t now) {
    const std::uint64_t f = p.freshness_seconds;
    if (distance(p.iat, now) > f) return fail(StirError::stale_of(StaleKind::IatNow, p.date.value_or(0), p.iat, now));
    if (p.date) {
        if (distance(*p.date, now) > f) return fail(StirError::stale_of(StaleKind::DateNow, *p.date, p.iat, now));
        // Needed besides the two tests against now: with a window of 60 and now = 1000, an iat of
        // 940 and a Date of 1060 both pass, yet lie 120 apart.
        if (distance(*p.date, p.iat) > f) return fail(StirError::stale_of(StaleKind::IatDate, *p.date, p.iat, now));
    }
    return {};
}

}  // namespace brenvo::stir
