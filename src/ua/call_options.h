#pragma once
// What the caller of the INVITE builder fills for one outgoing call or re-offer.
// Only the members the recording body and the header steps touch are here; the
// call logic grows the record.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace brenvo {

struct CallOptions {
    // Extra header fields in order: (name, value), a known name in its canonical text.
    std::vector<std::pair<std::string, std::string>> extra_headers;
    SharedBytes body;  // the session description offer
    std::shared_ptr<const std::string> recording_metadata;  // the written metadata document
};

}  // namespace brenvo
