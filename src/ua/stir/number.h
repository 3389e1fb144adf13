#pragma once
// Telephone numbers and URIs in the forms PASSporTs carry them (RFC 8224 section
// 8), and the dest claim with its membership tests.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/message/uri.h"

namespace brenvo::stir {

// RFC 8224 section 8.3's first step: one leading "+" dropped, visual separators
// (space ( ) - .) dropped, digits * # kept; 1 to 15 of them with a digit among
// them. None for anything else.
std::optional<std::string> canonical_number(std::string_view text);
// The number of a tel URI, or of a sip/sips user part, cut at its first ';'.
std::optional<std::string> uri_number(const ::brenvo::uri::UriView& uri);
// Scheme lower-cased; for sip and sips only the user and host, normalised.
std::string canonical_uri(std::string_view text);
// Percent escapes of unreserved characters decoded, others upper-cased, and
// every other character lower-cased by Unicode.
std::string normalize_uri_part(std::string_view text);

struct PassportDest {
    std::vector<std::string> tn;
    std::vector<std::string> uri;

    bool empty() const noexcept { return tn.empty() && uri.empty(); }
    std::string debug() const;
    friend bool operator==(const PassportDest&, const PassportDest&) = default;
};

namespace passport {

PassportDest dest_for_number(std::string_view number);
PassportDest dest_for_uri(std::string_view uri_text);
bool dest_has_number(const PassportDest& dest, std::string_view number);
bool dest_has_uri(const PassportDest& dest, std::string_view uri_text);

}  // namespace passport
}  // namespace brenvo::stir
