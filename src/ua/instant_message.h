#pragma once
// Out-of-dialog SIP MESSAGE (RFC 3428): sending one from an account to a
// target, at most one waiting for its final answer per target, and answering
// the ones that arrive. Completing, rebinding and receiving are declared with
// the other request owners (ua/owners.h).

#include "ua/owners.h"
#include "ua/text.h"

namespace brenvo::instant_message {

// Sends it and returns its number; a refused send draws no number.
Result<agent::MessageHandle, agent::UaError> send(agent::Agent& agent, agent::AccountId account, const uri::Uri& target,
                                                  std::string_view content_type, SharedBytes body, Instant now);

// RFC 3428 section 8: without a connection of its own that proves the path, a
// MESSAGE stays under this many body bytes.
inline constexpr std::size_t kDatagramCeiling = 1300;
inline constexpr std::size_t kLargestIncoming = 32768;

}  // namespace brenvo::instant_message
