#pragma once
// The body of an INFO that carries a DTMF digit, in the application/dtmf-relay
// and application/dtmf conventions, and the check of a digit to send.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/message/header_grammar.h"

namespace brenvo::dtmf {

// The sixteen keys, in this order.
inline constexpr std::string_view kDigits = "0123456789*#ABCD";
// Longest body read; a longer one is no DTMF body anyone sends.
inline constexpr std::size_t kMaxInfoBody = 256;
inline constexpr std::uint32_t kMaxDurationMs = 10000;

struct DtmfInfo {
    enum class Kind : std::uint8_t { Digit, Malformed, NotDtmf };
    Kind kind = Kind::NotDtmf;
    char digit = 0;                          // Digit: one of kDigits
    std::optional<std::uint32_t> duration_ms;  // Digit: when the body gave one

    // DtmfInfo::Digit('5', 160 ms), DtmfInfo::Malformed
    std::string debug() const;
    friend bool operator==(const DtmfInfo&, const DtmfInfo&) = default;
};

// Digit, or Malformed for a DTMF body that cannot be read, or NotDtmf when the
// Content-Type is absent, unreadable or another media type.
DtmfInfo read_info_body(std::optional<std::string_view> content_type, std::string_view body);
// application/dtmf-relay or application/dtmf, parameters ignored.
bool is_dtmf_media_type(const message::header::MediaType& type) noexcept;
// The byte with a-z upper-cased, and whether it is one of the sixteen keys.
std::pair<char, bool> normalize_digit(char byte) noexcept;

}  // namespace brenvo::dtmf
