#pragma once
// Keypad digits sent in INFO requests inside a call's dialog
// (application/dtmf-relay or application/dtmf): one INFO of a call in flight
// at a time, the rest queued, each digit's outcome reported as DtmfSent; and
// the pump's stage that turns a received DTMF INFO into DtmfReceived. The
// body reader is ua/dtmf_body.h.

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "base/time.h"
#include "ua/agent.h"
#include "ua/pump.h"
#include "ua/text.h"

namespace brenvo::dtmf {

using agent::DtmfInfoFormat;
using agent::QueuedDigit;

inline constexpr std::uint32_t kDefaultToneMs = 100;
inline constexpr std::uint32_t kLongestToneMs = 10000;

// Checks the text and the tone length, then sends the first digit now (or
// queues every digit behind the INFO already in flight). Refused: nothing is
// sent and the call's queue is as it was.
Result<void, agent::UaError> send_digits(agent::Agent& agent, agent::CallHandle call, std::string_view text,
                                         DtmfInfoFormat format, std::uint32_t duration_ms, Instant now);

// One INFO with the digit in the call's dialog, tracked for its outcome.
Result<void, agent::UaError> send_info(agent::Agent& agent, agent::CallHandle call, const QueuedDigit& digit,
                                       Instant now);

// The final outcome of a DTMF INFO: DtmfSent for its digit; a 2xx sends the
// next queued digit, anything else drops the digits still waiting.
void on_info_response(agent::Agent& agent, agent::RequestKey key, agent::CallHandle call, agent::StatusCode status,
                      Instant now);

// The pump's stage for an INFO of a call that carries a DTMF body: 200 and
// DtmfReceived for a digit, 400 for a body that does not read. Other requests
// (and INFOs naming an Info-Package) are handed on.
agent::Passed take_info(agent::Agent& agent, agent::EndpointEvent event, Instant now);

}  // namespace brenvo::dtmf
