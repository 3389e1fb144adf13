/*
 * Decodes a DER list of number authorities and decides whether a telephone number falls under it.
 * parse turns the SEQUENCE into entries and hands the finished list to validate, so one bad entry
 * discards the whole list. covers looks for the number among single numbers, next in ranges, and
 * last, if the caller allows it, settles for a service provider code. Range arithmetic works on
 * digit strings converted to 64-bit integers.
 */
#include "ua/stir/tn_auth.h"

#include <algorithm>

#include "base/ascii.h"
#include "crypto/der.h"

namespace brenvo::stir::tn_auth {
namespace {

bool all_digits(std::string_view s) noexcept {
    return std::all_of(s.begin(), s.end(), [](char c) { return ascii::is_digit(c); });
}

// The decimal value of at most 15 digits (callers check), or of up to 20 digits
// when it fits 64 bits.
std::optional<std::uint64_t> decimal(std::string_view s) noexcept {
    std::uint64_t v = 0;
    for (char c : s) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying: with v at 1844674407370955161 a digit 5 still
        // fits and gives the 64-bit maximum, a digit 6 does not.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Fits 64 bits up to n = 19; validate calls it with at most 15.
std::uint64_t pow10(std::size_t n) noexcept {
    std::uint64_t v = 1;
    for (std::size_t i = 0; i < n; ++i) v *= 10;
    return v;
}

// An explicitly tagged IA5String filling the entry.
std::optional<std::string> tagged_ia5(ByteView content) {
    auto s = der::read_ia5_string(content);
    if (!s || !s->rest.empty()) return std::nullopt;
    return std::string(s->text);
}

}  // namespace

Result<TnAuthList, TnAuthError> parse(ByteView extn_value) {
    auto seq = der::read_exact(extn_value, 0x30);
    if (!seq) return fail(TnAuthError{});
    TnAuthList out;
    ByteView rest = *seq;
    while (!rest.empty()) {
        auto entry = der::read_any(rest, 2);
        if (!entry) return fail(TnAuthError{});
        switch (entry->tag) {
            case 0xA0:
            case 0xA2: {
                auto text = tagged_ia5(entry->content);
                if (!text) return fail(TnAuthError{});
                if (entry->tag == 0xA0) {
                    out.push_back(TnEntry{TnEntry::Spc{std::move(*text)}});
                } else {
                    out.push_back(TnEntry{TnEntry::One{std::move(*text)}});
                }
                break;
            }
            case 0xA1: {
                auto range = der::read_exact(entry->content, 0x30);
                if (!range) return fail(TnAuthError{});
                auto start = der::read_ia5_string(*range);
                if (!start || start->rest.size() < 2) return fail(TnAuthError{});
                auto count = der::read_element(start->rest, 0x02);
                if (!count) return fail(TnAuthError{});
                auto value = der::read_uint(count->content);
                if (!value) return fail(TnAuthError{});
                // Elements after the extension marker of the ASN.1 type are skipped.
                ByteView more = count->rest;
                while (!more.empty()) {
                    if (!der::read_any(more, 2)) return fail(TnAuthError{});
                }
                out.push_back(TnEntry{TnEntry::Range{std::string(start->text), *value}});
                break;
            }
            default: return fail(TnAuthError{});
        }
    }
    // An empty list is refused here, since validate by itself accepts one.
    if (out.empty() || !validate(out)) return fail(TnAuthError{});
    return out;
}

bool validate(const TnAuthList& list) {
    for (const auto& entry : list) {
        if (const auto* spc = std::get_if<TnEntry::Spc>(&entry.value)) {
            if (spc->code.empty()) return false;
            for (char c : spc->code) {
                if (c < '!' || c > '~') return false;
            }
        } else if (const auto* one = std::get_if<TnEntry::One>(&entry.value)) {
            if (one->number.empty() || one->number.size() > 15) return false;
            for (char c : one->number) {
                if (!ascii::is_digit(c) && c != '#' && c != '*') return false;
            }
        } else if (const auto* range = std::get_if<TnEntry::Range>(&entry.value)) {
            const std::size_t length = range->start.size();
            // Length and digits are checked first because the next line dereferences decimal,
            // which cannot fail on 15 digits or fewer.
            if (length == 0 || length > 15 || !all_digits(range->start) || range->count < 2) return false;
            const std::uint64_t s = *decimal(range->start);
            // The subtraction guards the addition against wrapping. The sum is then held against
            // ten to the length, so that the range does not run into another digit: start 9990
            // with count 20 reaches 10010 and is refused, start 5550 with count 100 reaches 5650
            // and passes.
            if (range->count > UINT64_MAX - s || s + range->count >= pow10(length)) return false;
        }
    }
    return true;
}

std::optional<Coverage> covers(std::string_view number, const TnAuthList& list, bool accept_service_provider_codes) {
    for (const auto& entry : list) {
        const auto* one = std::get_if<TnEntry::One>(&entry.value);
        // Compared as text, so entries with # or * can match too.
        if (one && one->number == number) return Coverage{Coverage::Kind::Number, {}};
    }
    if (!number.empty() && all_digits(number)) {
        if (const auto n = decimal(number)) {
            for (const auto& entry : list) {
                const auto* range = std::get_if<TnEntry::Range>(&entry.value);
                // Numbers of different length are different numbers even at equal value, as 0123
                // and 123 are.
                if (!range || range->start.size() != number.size()) continue;
                const auto s = decimal(range->start);
                // The comparison comes first because the unsigned difference would wrap. Start
                // 2125550100 with count 100 covers up to 2125550199, at difference 99; 2125550200
                // gives 100 and falls outside.
                if (s && *n >= *s && *n - *s < range->count) return Coverage{Coverage::Kind::Range, {}};
            }
        }
    }
    if (accept_service_provider_codes) {
        for (const auto& entry : list) {
            if (const auto* spc = std::get_if<TnEntry::Spc>(&entry.value)) {
                // A code lists no numbers, so the first one in the list is reported whatever
                // number is.
                return Coverage{Coverage::Kind::ServiceProviderCode, spc->code};
            }
        }
    }
    return std::nullopt;
}

}  // namespace brenvo::stir::tn_auth
