#pragma once
// One STUN Binding client transaction that learns the public mapping of a local
// socket. No I/O, no clock, no randomness: the owner passes the transaction id
// and the time, sends `request` whenever told to, and runs the timer at `deadline`.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error_variant.h"
#include "base/ip.h"
#include "base/time.h"
#include "nat/stun/message.h"

namespace brenvo::stun {

struct ProbeFailureKinds {
    struct Redirected {
        SocketAddress server;
        friend bool operator==(const Redirected&, const Redirected&) = default;
    };
    struct NoResponse { friend bool operator==(const NoResponse&, const NoResponse&) = default; };
    struct CredentialsRefused {
        friend bool operator==(const CredentialsRefused&, const CredentialsRefused&) = default;
    };
    struct UnknownAttribute {
        friend bool operator==(const UnknownAttribute&, const UnknownAttribute&) = default;
    };
    struct ErrorResponse {
        std::uint16_t code = 0;  // 0: no ERROR-CODE in the answer
        friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
    };
    struct NoAddress { friend bool operator==(const NoAddress&, const NoAddress&) = default; };

    using Variant = std::variant<Redirected, NoResponse, CredentialsRefused, UnknownAttribute, ErrorResponse, NoAddress>;
};

struct ProbeFailure : ErrorVariant<ProbeFailureKinds> {
    using ErrorVariant::ErrorVariant;
};

struct ProbeOutputKinds {
    struct Nothing { friend bool operator==(const Nothing&, const Nothing&) = default; };
    struct Transmit { friend bool operator==(const Transmit&, const Transmit&) = default; };
    struct Mapped {
        SocketAddress address;
        friend bool operator==(const Mapped&, const Mapped&) = default;
    };
    struct Failed {
        ProbeFailure failure;
        friend bool operator==(const Failed&, const Failed&) = default;
    };

    using Variant = std::variant<Nothing, Transmit, Mapped, Failed>;
};

struct ProbeOutput : ErrorVariant<ProbeOutputKinds> {
    using ErrorVariant::ErrorVariant;
};

enum class ProbeState : std::uint8_t { Idle, Waiting, Finished };

struct ProbeConfig {
    Duration rto = Duration::from_millis(500);
    std::uint32_t retry_limit = 4;        // transmissions in all (Rc)
    std::uint32_t last_try_multiple = 4;  // RTOs to wait after the last one (Rm)
};

// The stack's NAT mapping and the ICE agent's gathering (whose RTO is its own).
inline constexpr ProbeConfig kNatMappingProbe{Duration::from_millis(500), 4, 4};
inline ProbeConfig gathering_probe(Duration rto) noexcept { return ProbeConfig{rto, 7, 16}; }

struct StunProbe {
    explicit StunProbe(ProbeConfig config) noexcept
        : rto(config.rto), retry_limit(config.retry_limit), last_try_multiple(config.last_try_multiple) {}

    std::vector<std::uint8_t> request;  // kept for retransmission
    std::optional<TransactionId> transaction_id;
    Duration rto;
    std::uint32_t retry_limit;
    std::uint32_t last_try_multiple;
    ProbeState state = ProbeState::Idle;
    std::uint32_t transmissions = 0;
    bool last_try = false;
    std::optional<Instant> deadline;
    std::optional<SocketAddress> mapped_address;
};

// The Binding request with FINGERPRINT only (28 bytes).
std::vector<std::uint8_t> probe_request(const TransactionId& transaction_id);
// Always Transmit; abandons any transaction in progress.
ProbeOutput probe_start(StunProbe& probe, const TransactionId& transaction_id, Instant now);
// Nothing, Transmit or Failed(NoResponse).
ProbeOutput probe_handle_timeout(StunProbe& probe, Instant now);
// Nothing, Mapped or Failed.
ProbeOutput probe_receive(StunProbe& probe, ByteView datagram);

}  // namespace brenvo::stun
