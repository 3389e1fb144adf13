#pragma once
// Writer of whole session descriptions: RFC 4566 line order whatever order the
// record was filled in, CR LF line ends, values byte for byte and unchecked.

#include <cstddef>
#include <string>

#include "core/sdp/model.h"
#include "core/sdp/text.h"

namespace brenvo::sdp {

// The body text; writing into memory cannot fail.
std::string to_text(const SessionDescription& description);

// At least the length of to_text(description), and more only by the digits a
// number could have but does not: what to_text reserves.
std::size_t text_size_bound(const SessionDescription& description) noexcept;

// The same text into any sink; stops at the sink's first failure.
WriteResult write_session(const SessionDescription& description, TextSink& sink);

}  // namespace brenvo::sdp
