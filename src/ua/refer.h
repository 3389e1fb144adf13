#pragma once
// Readers of a received REFER (RFC 3515) and of a refer NOTIFY's Event: the
// Refer-To target with an embedded Replaces (RFC 3891), Referred-By (RFC 3892)
// and Refer-Sub (RFC 4488).

#include <cstdint>
#include <optional>
#include <string>

#include "core/message/raw_message.h"
#include "core/message/uri.h"

namespace brenvo::refer {

struct ReferRequest {
    uri::Uri target;                       // the Refer-To URI without its headers part
    std::optional<std::string> replaces;   // the embedded Replaces, percent-decoded, free of control bytes
    std::optional<std::string> referred_by;  // the Referred-By element, unquoted when it is one quoted string
    bool no_refer_sub = false;             // Refer-Sub: false
};

// None when Refer-To is absent or names more than one URI, its target does
// not parse, or its Replaces decodes to a control byte: the REFER gets 400.
std::optional<ReferRequest> read_request(const message::RawMessage& request);

// Whether the first Event header's type is "refer".
bool event_is_refer(const message::RawMessage& message);
// The first Event header's id parameter as an unsigned 32-bit number.
std::optional<std::uint32_t> event_id(const message::RawMessage& message);

}  // namespace brenvo::refer
