#pragma once
// What the caller of the INVITE builder fills for one outgoing call or re-offer.
// Only the members the recording body and the header steps touch are here; the
// call logic grows the record.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "core/message/header_name.h"

namespace brenvo {

struct CallOptions {
    // Extra header fields in order: (name, value), a known name in its canonical text.
    std::vector<std::pair<std::string, std::string>> extra_headers;
    SharedBytes body;  // the session description offer
    std::shared_ptr<const std::string> recording_metadata;  // the written metadata document
};

namespace call_options {

// The options with the body replaced (the earlier one released).
CallOptions set_body(CallOptions options, SharedBytes body);
// The options with (name, value) appended: a known name in its canonical text,
// an extension name as given. Nothing is checked here.
CallOptions add_header(CallOptions options, const message::HeaderName& name, std::string_view value);

}  // namespace call_options

}  // namespace brenvo
