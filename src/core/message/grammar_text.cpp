#include "core/message/grammar_text.h"

#include "base/ascii.h"

namespace brenvo::message::grammar {

std::optional<DigitsValue> read_digits(std::string_view text) noexcept {
    if (text.empty()) return std::nullopt;
    DigitsValue out;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (!ascii::is_digit(c)) return std::nullopt;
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
