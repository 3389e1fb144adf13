#pragma once
// What the exports that hand out datagrams and take them in read the same way:
// the caller's transmit record and a datagram's bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "brenvo.h"
#include "ffi/abi.h"
#include "ffi/error.h"

namespace brenvo::stack {

inline constexpr abi::RecordLayout kTransmitLayout{"brenvo_transmit", 88, sizeof(brenvo_transmit_t)};
inline constexpr std::size_t kMostDatagramBytes = 65535;

// The caller's record with what a poll fills cleared; its data and address
// buffers checked for room.
Result<brenvo_transmit_t, ffi::ApiError> read_transmit(const brenvo_transmit_t* transmit);
// 1 to 65535 bytes; `what` names them in the refusal.
Result<ByteView, ffi::ApiError> read_datagram(const std::uint8_t* data, std::size_t len, std::string_view what);

}  // namespace brenvo::stack
