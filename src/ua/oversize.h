#pragma once
// Requests too large for a datagram (RFC 3261 section 18.1.1) on the user
// agent's side: the endpoint refuses them and asks for a stream; requests
// whose resend with credentials cannot go out stay parked for 10 s from the
// first pass that found one; then the endpoint's fallback gets its chance, a
// parked INVITE a shortened offer, and what still cannot go fails with 513
// and a text naming the sizes of the stack's latest oversize request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ua/agent.h"

namespace brenvo::oversize {

struct OversizeState {
    std::uint64_t given_up = 0;  // requests the ends of waits failed, for traces
};

inline constexpr agent::StatusCode kTooLarge = 513;

// "request of {} bytes is over the {}-byte datagram limit of RFC 3261 section
// 18.1.1, and no stream transport carried it", or without sizes when none was seen.
std::string failure_text(const std::optional<agent::OversizeRequest>& last);

// The offer with one crypto line per media section kept (the first naming
// AES_CM_128_HMAC_SHA1_80 between spaces, else the first): none when no line
// would be dropped.
std::optional<std::string> shorten_offer(std::string_view body);

// The held request of a challenged INVITE with its offer shortened, put back
// for the resend; false (the entry put back as it was) when it has no Via, no
// readable CSeq, or nothing to shorten.
bool shorten_held_invite(endpoint::Endpoint& endpoint, const agent::RequestKey& key);

bool has_parked(const agent::Agent& agent);
bool has_waiting(const agent::Agent& agent);
// The end of the stream wait: the fallback's chance, then 513 for what is parked.
void dispatch_request(agent::Agent& agent, Instant now);
// The stream the waiting requests counted on failed.
void retry_after_failure(agent::Agent& agent, Instant now);

}  // namespace brenvo::oversize
