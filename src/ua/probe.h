#pragma once
// The signalling half of the network test: one OPTIONS out of dialog to the
// account's server, recorded as a probe; the pump's probe stage reports its
// answer, time-out or transport failure as ServerProbed with the round trip.

#include "base/result.h"
#include "ua/agent.h"
#include "ua/text.h"

namespace brenvo::agent {

// NoSuchAccount, NotLocated (no flow transport or server address yet), or the
// endpoint's refusal as Send; a probe number is taken only once it is sent.
Result<ProbeHandle, UaError> network_test(Agent& agent, AccountId account, Instant now);

}  // namespace brenvo::agent
