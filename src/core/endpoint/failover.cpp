// Failover of out-of-dialog requests to the next located target: the endpoint
// keeps what failed, and retries it on the target the user agent names.
#include "core/endpoint/endpoint.h"
#include "core/message/typed.h"

namespace brenvo::endpoint {

// Keeps the request of a failed client transaction under its id, so that retry_failover can
// rebuild it for another target. The pointer borrows from the transaction's slot, so this has to
// run while the slot still resolves; otherwise nothing is recorded.
void Endpoint::failover_after_failure(const TransactionId& id, const Destination& destination) {
    const RawMessage* request = nullptr;
    switch (id.kind) {
        case TransactionId::Kind::InviteClient:
            if (auto* t = invite_clients_.resolve(id.slot)) request = &t->request;
            break;
        case TransactionId::Kind::NonInviteClient:
            if (auto* t = non_invite_clients_.resolve(id.slot)) request = &t->request;
            break;
        // A server transaction answers a request rather than sending one, so the pointer stays
        // null and nothing is kept.
        case TransactionId::Kind::InviteServer:
        case TransactionId::Kind::NonInviteServer:
            break;
    }
    if (!request) return;
    // The two client kinds live in separate tables, so a slot alone does not tell them apart;
    // testing the kind first keeps a non-INVITE from being marked as a re-INVITE.
    const bool reinvite = id.kind == TransactionId::Kind::InviteClient && reinvites_.count(id.slot) != 0;
    (void)failover_candidates_.record(id, *request, destination, transaction_dialog(id).has_value(), reinvite);
}

Result<TransactionId, SendError> Endpoint::retry_failover(const TransactionId& id, const SocketAddress& target,
                                                          Instant now) {
    set_now(now);
    auto candidate = failover_candidates_.take(id);
    if (!candidate) return fail(SendError::of(SendError::Kind::UnknownTransport));
    auto method = locate::failover_method(candidate->request);
    if (!method) return fail(SendError::missing("method"));
    // Only an INVITE counts against the limit: with max_dialogs at 8 and 8 calls present it is
    // refused here, before a branch is drawn.
    if (method->tag == message::Method::Tag::Invite && call_count() >= config_.max_dialogs) {
        return fail(SendError::limit_reached(config_.max_dialogs));
    }
    std::vector<locate::TransportView> views;
    views.reserve(transports_.size());
    for (const auto& [tid, entry] : transports_) views.push_back(locate::TransportView{tid, entry.protocol, entry.remote});
    const auto chosen = locate::failover_transport(candidate->destination, target, views);
    const TransportEntry* entry = chosen ? transport(*chosen) : nullptr;
    // Covers both no choice and a chosen id that has no entry.
    if (!entry) return fail(SendError::of(SendError::Kind::UnknownTransport));
    const auto cseq = locate::failover_cseq(candidate->request);
    if (!cseq) return fail(SendError::missing("CSeq"));
    // The branch is drawn only once the request is known to be rebuildable.
    const std::string branch = new_branch();
    const std::string via = via_value(*chosen, entry->protocol, entry->local, branch);
    auto rebuilt = locate::failover_request(candidate->request, via, *cseq);
    if (!rebuilt) return fail(SendError::of_build(rebuilt.error()));
    const Destination destination{target, std::nullopt, *chosen, candidate->destination.protocol};
    auto compacted = compact_for_datagram(destination, *rebuilt);
    if (!compacted) return fail(compacted.error());
    auto fit = fit_datagram(destination, compacted->bytes().size(), call_id_of(*compacted));
    if (!fit) return fail(fit.error());
    // An empty fit means the chosen destination stands, so the compacted form is sent.
    if (!*fit) return start_client_transaction(*compacted, destination, std::nullopt);
    // The fit moved the request to another transport, and the Via has to name that one's protocol
    // and local address. The rebuild starts from the kept request, not the compacted copy, and
    // reuses the branch and CSeq already worked out.
    const std::string stream_via =
        via_value((*fit)->destination.transport, (*fit)->destination.protocol, (*fit)->local, branch);
    auto again = locate::failover_request(candidate->request, stream_via, *cseq);
    if (!again) return fail(SendError::of_build(again.error()));
    return start_client_transaction(*again, (*fit)->destination, std::nullopt);
}

}  // namespace brenvo::endpoint
