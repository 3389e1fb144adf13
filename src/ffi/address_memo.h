#pragma once
// Reading an address text the way abi::read_address does, for the exports a
// packet path calls over and over with the same few texts (the socket a TURN
// connection is on, the far end a media datagram came from).

#include <cstddef>
#include <string_view>

#include "base/ip.h"
#include "base/result.h"
#include "ffi/error.h"

namespace brenvo::abi {

// abi::read_address, answered from this thread's memo of the last few texts it
// read successfully when the bytes are the same. The memo is keyed by the bytes
// alone (a buffer rewritten in place is read afresh), and holds only texts
// that were read without a failure, so every refusal is read_address's own.
Result<SocketAddress, ffi::ApiError> read_address_remembered(const char* text, std::size_t length,
                                                             std::string_view name);

}  // namespace brenvo::abi
