/*
 * Carries a challenged request from its 401/407 to a resend or a refusal. handle_challenge records
 * the challenge in the store and parks the request under its transaction. A resend is then planned
 * without changing any state, and finish_resend applies the effects once the new transaction
 * exists, including the resend count that the next handle_challenge takes back out. The cache
 * holds requests and counts by transaction, while the store holds challenge states by To URI and
 * address, so the steps that need both look the target up again from the parked entry.
 */
#include "core/auth/cache.h"

#include <algorithm>

#include "base/secret.h"
#include "core/message/typed.h"
#include "crypto/digest.h"

namespace brenvo::auth {

namespace {

using message::RawMessage;

template <class List>
void erase_handle(List& list, const TransactionId& id) {
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.first == id; }), list.end());
}

// Erasing the handle first keeps it unique and spares the others: replacing one of 32 entries
// leaves 31, so nothing is evicted, while a new handle on a full list pushes out the front one.
// `max` must be at least 1, because the front is erased without a check for an empty list.
template <class List, class Value>
void store_bounded(List& list, const TransactionId& id, Value value, std::size_t max) {
    erase_handle(list, id);
    if (list.size() >= max) list.erase(list.begin());
    list.emplace_back(id, std::move(value));
}

// The proxy flag is part of the key, so a 401 and a 407 naming the same realm stay separate.
bool in_challenged(const PendingChallenge& entry, bool proxy, const SharedText& realm) {
    return std::any_of(entry.challenged.begin(), entry.challenged.end(),
                       [&](const RealmKey& k) { return k.proxy == proxy && view(k.realm) == view(realm); });
}

// Null when the request has no readable To URI or the store has no such target. The entry keeps no
// pointer of its own, so callers must handle null even for an entry that is still pending.
const ChallengeTarget* target_of(const ChallengeStore& store, const PendingChallenge& entry) {
    const auto to = to_uri_text(entry.request);
    return to ? store.find(*to, entry.destination.address) : nullptr;
}

// The cast only removes the constness added by this call, as the store came in mutable.
ChallengeTarget* target_of(ChallengeStore& store, const PendingChallenge& entry) {
    return const_cast<ChallengeTarget*>(target_of(static_cast<const ChallengeStore&>(store), entry));
}

}  // namespace

void CredentialCache::cache_credentials(const TransactionId& id, PendingChallenge entry) {
    store_bounded(pending_, id, std::move(entry), kMaxEntries);
}

std::optional<PendingChallenge> CredentialCache::take_pending(const TransactionId& id) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->first != id) continue;
        // The value must be moved out before the erase, which destroys the element.
        PendingChallenge out = std::move(it->second);
        pending_.erase(it);
        return out;
    }
    return std::nullopt;
}

const PendingChallenge* CredentialCache::pending(const TransactionId& id) const noexcept {
    for (const auto& e : pending_) {
        if (e.first == id) return &e.second;
    }
    return nullptr;
}

void CredentialCache::note_resends(const TransactionId& id, std::uint8_t count) {
    store_bounded(resends_, id, count, kMaxEntries);
}

// Taking the count consumes it, so it has to be passed on through the pending entry to survive
// into the next resend.
std::uint8_t CredentialCache::take_resends(const TransactionId& id) {
    std::uint8_t out = 0;
    for (const auto& e : resends_) {
        if (e.first == id) out = e.second;
    }
    erase_handle(resends_, id);
    return out;
}

bool is_challenge(const RawMessage& response) noexcept {
    const auto* r = response.response();
    return r != nullptr && (r->code.value == 401 || r->code.value == 407);
}

std::optional<std::vector<ChallengeEvent>> handle_challenge(AuthState& state, const TransactionId& id,
                                                            const RawMessage& response, RawMessage request,
                                                            const endpoint::Destination& destination,
                                                            std::optional<DialogId> dialog,
                                                            std::string_view fresh_cnonce) {
    if (!is_challenge(response)) return std::nullopt;
    const auto to_uri = to_uri_text(request);
    // These checks come before take_resends, so a request that cannot be answered leaves the
    // stored count alone.
    if (message::count_headers(request, message::HeaderName::Tag::CallId) != 1 || !to_uri) return std::nullopt;
    const std::uint8_t resends = state.cache.take_resends(id);
    ChallengeTarget& target = state.store.find_or_add(*to_uri, destination.address);
    // The first challenge of a chain finds 0, and each finished resend stores one more. After
    // three resends the fourth challenge finds 3 and is declined here.
    if (resends >= kMaxResends) {
        decline_challenges(target, response);
        return std::nullopt;
    }
    if (observe_challenges(target, response, request, fresh_cnonce, destination.protocol) !=
        ObserveOutcome::Answerable) {
        return std::nullopt;
    }

    std::vector<ChallengeEvent> events;
    std::vector<RealmKey> challenged;
    // Events list Bearer before Digest, but `challenged` is filled with Digest before Bearer,
    // hence the second pass over the Bearer states. Merging the loops would change one of the two
    // orders.
    for (const auto& s : target.bearer) {
        if (!s.declined) events.emplace_back(TokenChallengedInfo{s.challenge});
    }
    for (const auto& s : target.digest) {
        if (s.declined) continue;
        events.emplace_back(ChallengedInfo{s.challenge.realm, s.challenge.proxy, s.challenge.algorithm,
                                           s.challenge.stale});
        challenged.push_back(RealmKey{s.challenge.proxy, s.challenge.realm});
    }
    for (const auto& s : target.bearer) {
        if (!s.declined) challenged.push_back(RealmKey{s.challenge.proxy, s.challenge.realm});
    }
    // The request is moved away here, so this must stay the last use of it. Storing the taken
    // count keeps the chain's history for finish_resend.
    state.cache.cache_credentials(id, PendingChallenge{std::move(challenged), destination, std::move(request), dialog, resends});
    return events;
}

std::string_view to_string(ResendError e) noexcept {
    switch (e) {
        case ResendError::NothingToAnswer:
            return "nothing to answer";
        case ResendError::NoCredentials:
            return "no credentials";
        case ResendError::DialogRefused:
            return "the dialog gives no CSeq";
    }
    return {};
}

message::Method resend_method(const PendingChallenge& entry) noexcept {
    return entry.request.method().value_or(message::Method{});
}

// Works on const state, so a plan that is dropped uses up no nonce count and binds no account;
// finish_resend does both.
Result<ResendPlan, ResendError> plan_resend(const AuthState& state, const PendingChallenge& entry,
                                            const AuthCredentials& credentials, transport::Protocol protocol) {
    const auto to_uri = to_uri_text(entry.request);
    if (!to_uri || message::count_headers(entry.request, message::HeaderName::Tag::CallId) != 1) {
        return fail(ResendError::NoCredentials);
    }
    ResendPlan plan;
    plan.to_uri = std::string(*to_uri);
    plan.next_hop = entry.destination.address;
    plan.account = credentials.account;
    if (const auto* target = state.store.find(plan.to_uri, plan.next_hop)) {
        plan.credentials = credentials_for_request(*target, credentials, resend_method(entry),
                                                   entry.request.request_uri_text(), single_call_id(entry.request),
                                                   protocol);
    }
    // An unknown target also ends here, since its credential lines were never filled.
    if (plan.credentials.empty()) return fail(ResendError::NoCredentials);
    return plan;
}

Result<std::uint32_t, ResendError> stored_next_cseq(const PendingChallenge& entry) {
    const auto cseq = message::cseq(entry.request);
    if (!cseq) return fail(ResendError::NothingToAnswer);
    // The highest number stays put instead of wrapping to 0; otherwise 41 gives 42.
    return cseq->number == 0xffffffffu ? cseq->number : cseq->number + 1;
}

void finish_resend(AuthState& state, const TransactionId& new_id, const PendingChallenge& entry,
                   const ResendPlan& plan) {
    count_nonces_used(state.store, plan.to_uri, plan.next_hop, plan.credentials.nonces);
    if (auto* target = state.store.find(plan.to_uri, plan.next_hop)) target->account = plan.account;
    // Stored under the new transaction, because that is the handle the next challenge arrives
    // with. Stopping at 255 avoids a wrap to 0, which would restart the chain's limit.
    state.cache.note_resends(new_id, entry.resends == 255 ? entry.resends : static_cast<std::uint8_t>(entry.resends + 1));
}

std::optional<PendingSummary> pending_summary(const AuthState& state, const TransactionId& id) {
    const auto* entry = state.cache.pending(id);
    if (entry == nullptr) return std::nullopt;
    PendingSummary out;
    out.address = entry->destination.address;
    for (const auto& k : entry->challenged) {
        // The same realm challenged by both a proxy and a server gives one realm in the list, with
        // `proxy` true.
        out.proxy = out.proxy || k.proxy;
        const bool seen = std::any_of(out.realms.begin(), out.realms.end(),
                                      [&](const SharedText& r) { return view(r) == view(k.realm); });
        if (!seen) out.realms.push_back(k.realm);
    }
    return out;
}

std::optional<BearerChallenge> token_challenge(const AuthState& state, const TransactionId& id,
                                               const AuthCredentials* credentials) {
    const auto* entry = state.cache.pending(id);
    if (entry == nullptr) return std::nullopt;
    const auto* target = target_of(state.store, *entry);
    if (target == nullptr) return std::nullopt;
    std::optional<TokenHash> held;
    if (credentials != nullptr && credentials->access_token) held = digest::sha256(credentials->access_token->view());
    for (const auto& s : target->bearer) {
        if (s.declined) continue;
        // With a token in hand, only a state whose recorded hash equals that token's hash
        // qualifies; a state with no hash or another one is skipped. With no token held, the first
        // state not declined qualifies.
        if (held && !(s.token_hash && ct_equal(ByteView(*s.token_hash), ByteView(*held)))) continue;
        // Only the first candidate is tried.
        if (!in_challenged(*entry, s.challenge.proxy, s.challenge.realm)) return std::nullopt;
        return s.challenge;
    }
    return std::nullopt;
}

// The entry is gone from the cache even when its target is not found, and the Call-ID is still
// returned. Declined states are passed over when handle_challenge builds its events and when
// token_challenge searches.
std::optional<std::string> decline_pending(AuthState& state, const TransactionId& id) {
    auto entry = state.cache.take_pending(id);
    if (!entry) return std::nullopt;
    if (auto* target = target_of(state.store, *entry)) {
        for (auto& s : target->digest) {
            if (in_challenged(*entry, s.challenge.proxy, s.challenge.realm)) s.declined = true;
        }
        for (auto& s : target->bearer) {
            if (in_challenged(*entry, s.challenge.proxy, s.challenge.realm)) s.declined = true;
        }
    }
    return std::string(single_call_id(entry->request));
}

// Unlike decline_pending, this leaves the store's states undeclined, so they can still be used.
// False means there was no entry.
bool forget_credentials(AuthState& state, const TransactionId& id) { return state.cache.take_pending(id).has_value(); }

}  // namespace brenvo::auth
