#pragma once
// What a call placed from the C interface asks of the call logic, read from
// the call record in its fixed order: target, the application's offer (when
// the application describes the session), destination and transport, forks,
// redirects, the stack's User-Agent and the application's header fields, focus.

#include <optional>
#include <string_view>

#include "base/result.h"
#include "brenvo.h"
#include "core/message/uri.h"
#include "ffi/error.h"
#include "ffi/stack/stack.h"
#include "ua/call/record.h"

namespace brenvo::ffi::call_export {

inline constexpr std::string_view kOfferRequired =
    "a call placed from here carries an offer, because the answer to one that does not has to be written into the "
    "ACK. Set sdp for a session the application describes, or media_address for one this stack describes";

// `target`: required and a URI; `what` names it in the texts.
Result<uri::Uri, ApiError> read_uri(const char* text, std::size_t length, std::string_view what);

// `with_target` false skips the target (a transfer places the call its REFER
// names); `application_offer` reads `sdp` into the request's offer.
Result<agent::PlaceRequest, ApiError> read_place_request(const stack::Stack& stack, const brenvo_call_config_t& c,
                                                         bool with_target, bool application_offer);

// The application's header list for a call, with the stack's User-Agent first.
Result<std::vector<agent::HeaderField>, ApiError> read_call_headers(const stack::Stack& stack,
                                                                    const brenvo_header_t* headers,
                                                                    std::size_t count, bool with_user_agent);

}  // namespace brenvo::ffi::call_export
