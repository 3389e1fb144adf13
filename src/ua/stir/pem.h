#pragma once
// Certificate bundles: PEM text (RFC 7468) or DER certificates back to back,
// split into single certificates under a byte limit and a count limit.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "ua/stir/error.h"

namespace brenvo::stir {

// Limits on the certificate an incoming call points to.
inline constexpr std::size_t kMaxBundleBytes = 262144;
inline constexpr std::size_t kMaxBundleCertificates = 10;
// The body of one PEM block, in base64 characters.
inline constexpr std::size_t kMaxPemBodyChars = 32768;

using CertificateBundle = std::vector<std::vector<std::uint8_t>>;

// Lines of PEM text, split at LF and trimmed of White_Space; the text must be
// UTF-8 (checked by the caller).
struct PemLines {
    std::string_view rest;
    // The next trimmed line, or false at the end.
    bool next(std::string_view& line) noexcept;
};

// Appends every character of a body line except TAB, LF, FF, CR and SP.
void append_pem_body(std::string_view line, std::string& body);

namespace pem {

// Failures are BadIdentityInfo kinds: NoCertificate, TooLarge,
// TooManyCertificates, Unreadable.
Result<CertificateBundle, BadIdentityInfo> read_bundle(ByteView bytes,
                                                       std::size_t byte_limit = std::numeric_limits<std::size_t>::max(),
                                                       std::size_t count_limit = std::numeric_limits<std::size_t>::max());

}  // namespace pem
}  // namespace brenvo::stir
