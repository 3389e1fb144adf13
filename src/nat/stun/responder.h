#pragma once
// The ICE-lite responder: answers connectivity checks and records the pair the
// controlling side nominates, one per component. No I/O: datagrams in, bytes out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/ip.h"
#include "base/secret.h"
#include "nat/stun/validate.h"

namespace brenvo::ice {

struct NominatedPair {
    std::uint16_t component = 0;
    SocketAddress local;
    SocketAddress remote;
};

struct LiteCredentials {
    std::string ufrag;
    SecretBytes password;
};

struct LiteResponder {
    LiteCredentials current;
    std::vector<NominatedPair> nominated;     // at most one per component
    std::optional<LiteCredentials> previous;  // kept from an ICE restart until the first nomination
    std::uint64_t tie_breaker = 0;
    IceRole role = IceRole::Controlled;

    // An ICE restart: the current credentials become the previous ones (older ones are dropped).
    void set_credentials(std::string ufrag, SecretBytes password);
};

struct LiteAnswer {
    enum class Kind : std::uint8_t { Answer, Refusal, Nothing };
    Kind kind = Kind::Nothing;
    std::vector<std::uint8_t> bytes;
};

LiteAnswer lite_handle_request(LiteResponder& responder, std::uint16_t component, const SocketAddress& local,
                               const SocketAddress& source, ByteView datagram);

struct SelectedPair {
    SocketAddress local;
    SocketAddress remote;
};
std::optional<SelectedPair> lite_selected_pair(const LiteResponder& responder, std::uint16_t component);

}  // namespace brenvo::ice
