#pragma once
// Failover to the next located target (RFC 3263 section 4.3): the records and
// rules the endpoint and the user agent share. The endpoint keeps a candidate
// for each out-of-dialog client transaction that got a 503, timed out or lost
// its transport; the user agent, which holds the located targets, asks what
// the candidate was and retries it on the next target or drops it. A retry is
// the same request with a new top Via and without credentials, sent as a new
// client transaction.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "base/result.h"
#include "core/endpoint/types.h"
#include "core/locate/locator.h"
#include "core/message/errors.h"
#include "core/message/raw_message.h"

namespace brenvo::locate {

using endpoint::Destination;
using endpoint::TransactionId;
using endpoint::TransportId;

struct FailoverCandidate {
    message::RawMessage request;  // as sent; its bytes are shared, not copied
    TransactionId transaction;
    Destination destination;
};

struct FailoverInfo {
    SocketAddress target;
    TransportId transport = 0;
    bool is_register = false;
    bool is_invite = false;
    friend bool operator==(const FailoverInfo&, const FailoverInfo&) = default;
};

// Only a 503 moves a request on; every other final response stands (RFC 3263
// section 4.3: "no response" or 503). Timeouts and transport failures of a
// client transaction move it on as well.
constexpr bool response_moves_on(std::uint16_t status) noexcept { return status == 503; }

// The candidates of one endpoint, oldest first: at most 32, at most one per
// transaction. Nothing ages out; an entry stays until it is taken, dropped,
// replaced for its transaction or pushed out by a 33rd.
class FailoverCandidates {
public:
    static constexpr std::size_t kLimit = 32;

    // Requests inside a dialog and re-INVITEs are never failed over: the caller
    // says whether the transaction belongs to a dialog and whether it is an
    // INVITE client transaction with a re-INVITE record. False when nothing was
    // recorded. A request whose bytes are not shared yet is copied once.
    bool record(const TransactionId& transaction, const message::RawMessage& request, const Destination& destination,
                bool in_dialog, bool reinvite);
    std::optional<FailoverInfo> info(const TransactionId& transaction) const;
    // Whether a candidate was removed (its request released).
    bool drop(const TransactionId& transaction);
    // Removes and returns the candidate: the first step of a retry, which
    // consumes it whatever happens next.
    std::optional<FailoverCandidate> take(const TransactionId& transaction);

    std::size_t size() const noexcept { return entries_.size(); }
    const std::vector<FailoverCandidate>& entries() const noexcept { return entries_; }

private:
    std::vector<FailoverCandidate> entries_;
};

// A transport as the retry sees it: what it speaks and its fixed far end
// (none for a datagram transport).
struct TransportView {
    TransportId id = 0;
    transport::Protocol protocol = transport::Protocol::Udp;
    std::optional<SocketAddress> remote;
};

// Whether a transport can carry `protocol` to `target`: it speaks the protocol
// and has no fixed far end or its far end is `target` (family, address, port,
// IPv6 scope).
bool transport_reaches(const TransportView& transport, transport::Protocol protocol, const SocketAddress& target);

// The transport of a retry: the candidate's own when it still exists and
// reaches `target`; otherwise the first in ascending id that reaches it; none
// (UnknownTransport) when no transport does. `transports` is the endpoint's
// table in ascending id order.
std::optional<TransportId> failover_transport(const Destination& candidate, const SocketAddress& target,
                                              std::span<const TransportView> transports);

// The field a retry is refused for (SendError::MissingField).
struct MissingField {
    const char* name = "";
    friend bool operator==(const MissingField& a, const MissingField& b) noexcept {
        return std::string_view(a.name) == b.name;
    }
};

// The method of the stored message: "method" missing for a response. An
// unreadable method reads as an extension method.
Result<message::Method, MissingField> failover_method(const message::RawMessage& request);
// The CSeq number: exactly one CSeq line that parses, else "CSeq" missing.
Result<std::uint32_t, MissingField> failover_cseq(const message::RawMessage& request);
// The retried request: stored method and Request-URI, `via` in place of the
// old Via, the same CSeq number, the stored body, without Authorization and
// Proxy-Authorization.
Result<message::RawMessage, message::BuildError> failover_request(const message::RawMessage& request,
                                                                  std::string_view via, std::uint32_t cseq);

// The user agent's position in a located target list.
struct TargetCursor {
    std::vector<SocketAddress> targets;
    std::size_t current = 0;
};
TargetCursor cursor_for(const LocateTargets& targets);
// The target in use; none once the list is used up.
std::optional<SocketAddress> current_target(const TargetCursor& cursor);
// A failure at `failed`: when it is the target in use, the next one becomes
// current; a failure at a target already left behind (a second transaction
// that was still on it) moves nothing. The target to retry on, or none when
// the list is used up.
std::optional<SocketAddress> move_past(TargetCursor& cursor, const SocketAddress& failed);

}  // namespace brenvo::locate
