/*
 * Keeps failed requests that may be tried elsewhere and supplies the steps that turn one into a
 * retry. A candidate is recorded, can be inspected without being consumed, and is then taken;
 * transport, method, CSeq and the rebuilt request are worked out from the taken copy. The stored
 * list is the only state of the class, while the free functions work on their arguments alone. The
 * target cursor is separate and belongs to the caller.
 */
#include "core/locate/failover.h"

#include <algorithm>

#include "core/message/request.h"
#include "core/message/typed.h"

namespace brenvo::locate {

namespace {

// The lambda holds a reference to the id, so use it only while that id lives.
auto same_transaction(const TransactionId& id) {
    return [&id](const FailoverCandidate& c) { return c.transaction == id; };
}

}  // namespace

bool FailoverCandidates::record(const TransactionId& transaction, const message::RawMessage& request,
                                const Destination& destination, bool in_dialog, bool reinvite) {
    if (in_dialog || reinvite) return false;
    // Removing the old entry before the size check means that replacing one of 32 leaves 31 and
    // evicts nobody else. The arguments must not refer into entries_, because erasing shifts the
    // elements before they are read below.
    std::erase_if(entries_, same_transaction(transaction));
    if (entries_.size() >= kLimit) entries_.erase(entries_.begin());
    entries_.push_back({request.is_shared() ? request : message::to_shared(request), transaction, destination});
    return true;
}

std::optional<FailoverInfo> FailoverCandidates::info(const TransactionId& transaction) const {
    const auto it = std::find_if(entries_.begin(), entries_.end(), same_transaction(transaction));
    if (it == entries_.end()) return std::nullopt;
    FailoverInfo out{it->destination.address, it->destination.transport, false, false};
    // When no method can be read, both flags stay false and the info is still returned.
    if (const auto method = message::request_method(it->request)) {
        out.is_register = method->tag == message::Method::Tag::Register;
        out.is_invite = method->tag == message::Method::Tag::Invite;
    }
    return out;
}

bool FailoverCandidates::drop(const TransactionId& transaction) { return take(transaction).has_value(); }

std::optional<FailoverCandidate> FailoverCandidates::take(const TransactionId& transaction) {
    const auto it = std::find_if(entries_.begin(), entries_.end(), same_transaction(transaction));
    if (it == entries_.end()) return std::nullopt;
    // Moved out before the erase, which invalidates the iterator. The remaining entries keep their
    // order, so the oldest stays in front.
    FailoverCandidate out = std::move(*it);
    entries_.erase(it);
    return out;
}

bool transport_reaches(const TransportView& transport, transport::Protocol protocol, const SocketAddress& target) {
    return transport.protocol == protocol && (!transport.remote || *transport.remote == target);
}

std::optional<TransportId> failover_transport(const Destination& candidate, const SocketAddress& target,
                                              std::span<const TransportView> transports) {
    const auto own = std::find_if(transports.begin(), transports.end(),
                                  [&](const TransportView& t) { return t.id == candidate.transport; });
    // Checked before the scan so that a lower id does not win: with 2 and 5 both reaching the
    // target and 5 the candidate's own, the result is 5. The protocol is the candidate's in either
    // case, so a retry does not change it.
    if (own != transports.end() && transport_reaches(*own, candidate.protocol, target)) return own->id;
    for (const auto& t : transports) {
        if (transport_reaches(t, candidate.protocol, target)) return t.id;
    }
    return std::nullopt;
}

Result<message::Method, MissingField> failover_method(const message::RawMessage& request) {
    // Must come first, or a response would fall through and be given an extension method.
    if (!request.is_request()) return fail(MissingField{"method"});
    if (const auto method = message::request_method(request)) return *method;
    return message::Method{message::Method::Tag::Extension, request.method_text()};
}

Result<std::uint32_t, MissingField> failover_cseq(const message::RawMessage& request) {
    const auto cseq = message::cseq(request);
    if (!cseq) return fail(MissingField{"CSeq"});
    return cseq->number;
}

Result<message::RawMessage, message::BuildError> failover_request(const message::RawMessage& request,
                                                                  std::string_view via, std::uint32_t cseq) {
    return builder::rebuild_with_body(request, via, cseq, {});
}

// The cursor gets its own copy of the addresses, so it does not depend on the located result
// staying alive.
TargetCursor cursor_for(const LocateTargets& targets) { return {targets.addresses, 0}; }

std::optional<SocketAddress> current_target(const TargetCursor& cursor) {
    // Covers both an empty list and a cursor that has passed the last target.
    if (cursor.current >= cursor.targets.size()) return std::nullopt;
    return cursor.targets[cursor.current];
}

std::optional<SocketAddress> move_past(TargetCursor& cursor, const SocketAddress& failed) {
    // With targets A and B and two transactions on A, the first failure moves to B; the second
    // compares A with B, moves nothing and also returns B. The bound check keeps the index from
    // passing the list size.
    if (cursor.current < cursor.targets.size() && cursor.targets[cursor.current] == failed) ++cursor.current;
    return current_target(cursor);
}

}  // namespace brenvo::locate
