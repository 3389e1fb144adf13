#pragma once
// Admission of incoming INVITEs and out-of-dialog REFERs: a token bucket per
// source (its IP address, or the stream transport it came on), at most 64
// buckets, and the application's screening policy. Refusals leave only the
// counters behind.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/ip.h"
#include "base/time.h"
#include "core/endpoint/types.h"

namespace brenvo::admission {

using endpoint::RawMessage;
using endpoint::TransportId;

inline constexpr std::size_t kMaxSources = 64;
inline constexpr std::uint16_t kBusyHere = 480;

struct SourceBucket {
    Instant refilled_at;
    bool keyed_by_transport = false;
    bool ipv6 = false;
    std::array<std::uint8_t, 16> key{};
    std::uint32_t tokens = 0;
};

// Admit (none), or refuse with the status.
using ScreeningPolicy =
    std::function<std::optional<std::uint16_t>(const std::optional<SocketAddress>& source, const RawMessage& request)>;

struct InviteAdmission {
    std::vector<SourceBucket> sources;  // insertion order
    std::uint32_t burst = 10;
    std::optional<Duration> refill = Duration::from_secs(2);  // absent or zero: no rate
    ScreeningPolicy screen;
    std::uint64_t refused_by_policy = 0;
    std::uint64_t refused_by_rate = 0;
    std::uint64_t refused_by_crowding = 0;
    std::uint64_t refused_by_replaces = 0;  // a Replaces from another source (403)
};

// Where the input being handled came from, as far as admission reads it.
struct Source {
    std::optional<SocketAddress> address;
    std::optional<TransportId> stream_transport;
};

// None: admitted. A token taken stays taken when the policy then refuses.
std::optional<std::uint16_t> check_invite(InviteAdmission& admission, const Source& source,
                                          const RawMessage& request, Instant now);

// Drops every bucket keyed by this transport number (its stream is gone).
void forget_transport(InviteAdmission& admission, TransportId transport);

}  // namespace brenvo::admission
