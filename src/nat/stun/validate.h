#pragma once
// Short-term-credential checks of inbound Binding requests, the ICE role-conflict
// rule and the responses written to authenticated requests.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/ip.h"
#include "nat/stun/message.h"

namespace brenvo::ice {

enum class IceRole : std::uint8_t { Controlling = 0, Controlled = 1 };

// True when a 487 must be answered; may switch `role`. A lite end never takes the
// controlling role through a conflict.
bool check_role_conflict(IceRole& role, std::uint64_t tie_breaker, const stun::StunView& request, bool lite) noexcept;

}  // namespace brenvo::ice

namespace brenvo::stun {

struct RequestVerdict {
    enum class Kind : std::uint8_t { Ignore, Refuse, Accept };
    Kind kind = Kind::Ignore;
    std::vector<std::uint8_t> response;  // Refuse: the error response to send
    ByteView remote_ufrag;               // Accept: borrowed from the request
    bool sha256 = false;                 // Accept: MESSAGE-INTEGRITY-SHA256 authenticated it
};

RequestVerdict validate_request(const StunView& request, ByteView local_ufrag, ByteView local_password);

// Binding success: XOR-MAPPED-ADDRESS of the source, integrity keyed with `key`, FINGERPRINT.
std::optional<std::vector<std::uint8_t>> success_response(const StunView& request, const SocketAddress& source,
                                                          ByteView key, bool sha256);
// Binding error with ERROR-CODE, integrity and FINGERPRINT.
std::optional<std::vector<std::uint8_t>> signed_error_response(const StunView& request, std::uint16_t code,
                                                               std::string_view reason, ByteView key, bool sha256);

}  // namespace brenvo::stun
