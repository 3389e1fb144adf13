#pragma once
// The Identity header field (RFC 8224 section 4): a PASSporT in full form
// (header.claims.signature) or compact form (..signature), then parameters, of
// which info, alg and ppt matter. Reading does not decode the base64url parts.

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "ua/stir/error.h"

namespace brenvo::stir {

inline constexpr std::size_t kMaxIdentityBytes = 8192;

struct IdentityHeader {
    std::string info;
    bool compact = false;
    std::string header;  // full form only
    std::string claims;  // full form only
    std::string signature;
    std::optional<std::string> alg;
    std::optional<std::string> ppt;

    std::string debug() const;
    friend bool operator==(const IdentityHeader&, const IdentityHeader&) = default;
};

namespace identity {

Result<IdentityHeader, StirError> read(std::string_view value);
void write(const IdentityHeader& header, std::string& out);

}  // namespace identity

namespace uri {

// An absolute URI of RFC 3986 section 4.3 as far as its scheme and bytes go: a
// scheme, ":", something after it, and no byte that could break out of the
// angle brackets or the header field.
bool is_absolute(std::string_view text) noexcept;

}  // namespace uri
}  // namespace brenvo::stir
