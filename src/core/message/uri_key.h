#pragma once
// The equivalence key of a URI hashed, taken from a view without building the
// key's text: equivalent URIs share it, so a look-up filter can turn away a
// URI whose hash nothing was filed under before anything is parsed into a copy.

#include <cstdint>

#include "core/message/uri.h"

namespace brenvo::uri {

std::uint64_t equivalence_hash(const UriView& v) noexcept;

}  // namespace brenvo::uri
