#pragma once
// Writer of whole session descriptions: RFC 4566 line order whatever order the
// record was filled in, CR LF line ends, values byte for byte and unchecked.

#include <string>

#include "core/sdp/model.h"
#include "core/sdp/text.h"

namespace brenvo::sdp {

// The body text; writing into memory cannot fail.
std::string to_text(const SessionDescription& description);

// The same text into any sink; stops at the sink's first failure.
WriteResult write_session(const SessionDescription& description, TextSink& sink);

}  // namespace brenvo::sdp
