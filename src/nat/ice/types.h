#pragma once
// The ICE records that cross between the agent and the description layer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ip.h"
#include "base/time.h"

namespace brenvo::ice {

enum class CandidateKind : std::uint8_t { Host = 0, Srflx = 1, Prflx = 2, Relay = 3 };

struct IceCandidate {
    std::string foundation;
    SocketAddress address;
    std::optional<SocketAddress> related_address;
    std::uint32_t priority = 0;
    std::uint16_t component = 0;
    CandidateKind kind = CandidateKind::Host;
    friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

struct IceCredentials {
    std::vector<std::uint8_t> ufrag;
    std::vector<std::uint8_t> password;
    friend bool operator==(const IceCredentials&, const IceCredentials&) = default;
};

// What a remote description says about ICE for one media section.
struct IceDescription {
    std::string ufrag;
    std::string password;
    std::vector<IceCandidate> candidates;
    std::optional<Duration> pacing;
    bool lite = false;
    bool ice2 = false;
    bool mismatch = false;
    friend bool operator==(const IceDescription&, const IceDescription&) = default;
};

}  // namespace brenvo::ice
