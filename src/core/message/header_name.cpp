/*
 * Turns header-name text into a known tag or an extension, and compares names without regard to
 * ASCII case. classify_name applies the token rule, walks the known-name table and falls back to
 * an extension that borrows its input; text, debug and name_eq then go by the tag and read the
 * borrowed text just for Extension. Classifying and comparing both rest on iequals, which folds
 * whole words with lower8. Tag values double as table positions, so the enum and both name tables
 * must keep the same order.
 */
#include "core/message/header_name.h"

#include <array>
#include <cstring>

#include <fmt/core.h>

#include "base/ascii.h"

namespace brenvo::message {
namespace {

// Indexed by tag value in debug, so a tag added to the enum needs its entry at the same position
// here.
constexpr std::array<std::string_view, HeaderName::known_count + 1> kVariantNames{{
    "Accept", "AcceptContact", "Allow", "AllowEvents", "Authorization", "CallId", "Contact",
    "ContentEncoding", "ContentLength", "ContentType", "CSeq", "Date", "Event", "Expires", "From",
    "Identity", "MaxForwards", "MinExpires", "MinSe", "ProxyAuthenticate", "ProxyAuthorization",
    "ProxyRequire", "RAck", "RecordRoute", "ReferTo", "ReferredBy", "RejectContact", "Replaces",
    "RequestDisposition", "Require", "RetryAfter", "Route", "RSeq", "SessionExpires", "Subject",
    "SubscriptionState", "Supported", "To", "Unsupported", "UserAgent", "Via", "Warning",
    "WwwAuthenticate", "Extension",
}};

// Lower-cases the ASCII capitals of eight bytes at once; other bytes unchanged.
std::uint64_t lower8(std::uint64_t x) noexcept {
    constexpr std::uint64_t high = 0x8080808080808080ULL;
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    const std::uint64_t heptets = x & ~high;
    // With bit 7 masked off, no sum carries into the next byte. 'Z' (0x5A) + 0x25 is 0x7F, while
    // '[' reaches 0x80; 'A' (0x41) + 0x3F is 0x80, while '@' stays below. The XOR therefore leaves
    // bit 7 set just for A to Z, and shifted right by two it becomes 0x20, the case bit.
    const std::uint64_t above_z = heptets + (0x7F - 'Z') * ones;
    const std::uint64_t from_a = heptets + (0x80 - 'A') * ones;
    const std::uint64_t upper = ~x & (from_a ^ above_z) & high;
    return x | (upper >> 2);
}

std::uint64_t load8(const char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

std::string_view HeaderName::text() const noexcept {
    if (tag == Tag::Extension) return extension;
    return header::canonical_text(tag);
}

std::string HeaderName::debug() const {
    if (tag == Tag::Extension) return fmt::format("Extension(\"{}\")", extension);
    return std::string(kVariantNames[static_cast<std::size_t>(tag)]);
}

namespace header {

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    const std::size_t n = a.size();
    if (n >= 4 && n < 8) {
        // Two four-byte blocks that overlap when n < 8, side by side in one word.
        const auto load44 = [n](const char* p) {
            std::uint32_t lo;
            std::uint32_t hi;
            std::memcpy(&lo, p, sizeof lo);
            // For n = 5 this reads bytes 1 to 4, after bytes 0 to 3 in `lo`.
            std::memcpy(&hi, p + n - 4, sizeof hi);
            return std::uint64_t{lo} | (std::uint64_t{hi} << 32);
        };
        return lower8(load44(a.data())) == lower8(load44(b.data()));
    }
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i) {
            if (ascii::lower(a[i]) != ascii::lower(b[i])) return false;
        }
        return true;
    }
    // Eight bytes at a time (sixteen per round on long texts); the last block
    // overlaps the one before it rather than falling back to single bytes.
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const std::uint64_t d0 = lower8(load8(a.data() + i)) ^ lower8(load8(b.data() + i));
        const std::uint64_t d1 = lower8(load8(a.data() + i + 8)) ^ lower8(load8(b.data() + i + 8));
        if ((d0 | d1) != 0) return false;
    }
    for (; i + 8 <= n; i += 8) {
        if (lower8(load8(a.data() + i)) != lower8(load8(b.data() + i))) return false;
    }
    // n is at least 8 here, so the block starts inside the text. For n = 21 the loops stop at i =
    // 16 and this compares bytes 13 to 20.
    if (i < n) return lower8(load8(a.data() + n - 8)) == lower8(load8(b.data() + n - 8));
    return true;
}

std::optional<HeaderName> classify_name(std::string_view text) noexcept {
    if (text.empty() || !is_token(text)) return std::nullopt;
    // Stays '\0' for longer texts. Names without a compact form also hold 0, so the '\0' test
    // below keeps the two from matching.
    const char letter = text.size() == 1 ? ascii::lower(text[0]) : '\0';
    for (std::size_t i = 0; i < detail::kKnown.size(); ++i) {
        const auto tag = static_cast<HeaderName::Tag>(i);
        if (detail::kKnown[i].text.size() == text.size() && iequals(detail::kKnown[i].text, text)) return HeaderName(tag);
        if (letter != '\0' && detail::kKnown[i].compact == letter) return HeaderName(tag);
    }
    return HeaderName::extension_named(text);
}

bool name_eq(const HeaderName& a, const HeaderName& b) noexcept {
    // An extension spelled like a known name still differs from that name's tag; classify_name is
    // what maps such text to the tag.
    if (a.tag != b.tag) return false;
    if (a.tag != HeaderName::Tag::Extension) return true;
    return iequals(a.extension, b.extension);
}

}  // namespace header
}  // namespace brenvo::message
