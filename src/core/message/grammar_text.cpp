/*
 * Reads text made up of decimal digits alone into a 32-bit value and a digit count. Empty text or
 * any other character gives nullopt, while a number that is too large still succeeds, with fits
 * false.
 */
#include "core/message/grammar_text.h"

#include "base/ascii.h"

namespace brenvo::message::grammar {

std::optional<DigitsValue> read_digits(std::string_view text) noexcept {
    if (text.empty()) return std::nullopt;
    DigitsValue out;
    if (text.size() <= 9) {
        // Nine digits stay below 2^32: the usual short numbers skip the fit test.
        std::uint32_t v = 0;
        for (const char c : text) {
            // A character below '0' wraps to a huge unsigned number, so one comparison rejects
            // both sides.
            const auto d = static_cast<std::uint32_t>(static_cast<unsigned char>(c)) - '0';
            if (d > 9) return std::nullopt;
            v = v * 10 + d;
        }
        out.value = v;
        out.digits = text.size();
        return out;
    }
    std::uint64_t v = 0;
    for (const char c : text) {
        if (!ascii::is_digit(c)) return std::nullopt;
        // Accumulation stops once the value passes 32 bits, so v cannot overflow, but the
        // remaining characters are still checked and counted.
        if (out.fits) {
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
            if (v > 0xFFFFFFFFull) out.fits = false;
        }
        ++out.digits;
    }
    out.value = out.fits ? static_cast<std::uint32_t>(v) : 0;
    return out;
}

}  // namespace brenvo::message::grammar
