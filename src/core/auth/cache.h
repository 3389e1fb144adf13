#pragma once
// The credential cache and the endpoint-independent steps of answering a
// challenge: a 401/407 is observed into the challenge store and the
// challenged request kept under its client transaction; the user agent later
// resends it with credentials or declines. The endpoint owns an AuthState and
// does the transport, transaction and dialog work around these steps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "core/auth/bearer.h"
#include "core/auth/digest.h"
#include "core/auth/store.h"
#include "core/endpoint/types.h"
#include "core/message/raw_message.h"

namespace brenvo::auth {

using endpoint::DialogId;
using endpoint::TransactionId;

struct RealmKey {
    bool proxy = false;
    SharedText realm;
};

struct PendingChallenge {
    std::vector<RealmKey> challenged;  // usable Digest states, then Bearer states, when it came
    endpoint::Destination destination;
    message::RawMessage request;  // shared
    std::optional<DialogId> dialog;
    std::uint8_t resends = 0;  // how often this chain was already answered
};

class CredentialCache {
public:
    static constexpr std::size_t kMaxEntries = 32;

    // Replaces any entry of the handle, then drops the oldest of 32.
    void cache_credentials(const TransactionId& id, PendingChallenge entry);
    std::optional<PendingChallenge> take_pending(const TransactionId& id);
    const PendingChallenge* pending(const TransactionId& id) const noexcept;
    std::size_t pending_count() const noexcept { return pending_.size(); }

    void note_resends(const TransactionId& id, std::uint8_t count);
    // Removes the handle's resend count; 0 when there is none.
    std::uint8_t take_resends(const TransactionId& id);

private:
    std::vector<std::pair<TransactionId, PendingChallenge>> pending_;  // oldest first
    std::vector<std::pair<TransactionId, std::uint8_t>> resends_;
};

// Everything the endpoint keeps for authentication.
struct AuthState {
    ChallengeStore store;
    CredentialCache cache;
};

// A chain is answered at most this often; the next challenge declines it.
inline constexpr std::uint8_t kMaxResends = 3;

// Whether the response is a 401 or 407: only then does handle_challenge act,
// and only then is a client nonce drawn for it.
bool is_challenge(const message::RawMessage& response) noexcept;

// What the endpoint queues after the response's own event, in this order.
struct TokenChallengedInfo {
    BearerChallenge challenge;
};
struct ChallengedInfo {
    SharedText realm;
    bool proxy = false;
    DigestAlgorithm algorithm = DigestAlgorithm::Md5;
    bool stale = false;
};
using ChallengeEvent = std::variant<TokenChallengedInfo, ChallengedInfo>;

// A 401/407 to the client transaction `id` whose request went to
// `destination`. None when nothing was cached (no To URI or single Call-ID,
// chain exhausted, all challenges refused or unusable): the response's own
// event is then the last word. Otherwise the endpoint records
// "auth.challenge.received" and queues the events.
std::optional<std::vector<ChallengeEvent>> handle_challenge(AuthState& state, const TransactionId& id,
                                                            const message::RawMessage& response,
                                                            message::RawMessage request,
                                                            const endpoint::Destination& destination,
                                                            std::optional<DialogId> dialog,
                                                            std::string_view fresh_cnonce);

enum class ResendError : std::uint8_t { NothingToAnswer, NoCredentials, DialogRefused };
// "nothing to answer", "no credentials", "the dialog gives no CSeq"
std::string_view to_string(ResendError e) noexcept;

// The method of the stored request; text that is no method is an empty extension.
message::Method resend_method(const PendingChallenge& entry) noexcept;

struct ResendPlan {
    std::string to_uri;
    SocketAddress next_hop;  // the target's key with to_uri
    AccountId account = kNoAccount;
    CredentialLines credentials;  // the lines, in order, for the rebuilt request
};

// Reads To URI and Call-ID and chooses the credential lines for a resend of the
// entry over `protocol`. NoCredentials when there is no line.
Result<ResendPlan, ResendError> plan_resend(const AuthState& state, const PendingChallenge& entry,
                                            const AuthCredentials& credentials, transport::Protocol protocol);

// The stored request's CSeq + 1 (4294967295 stays), for a request outside a
// dialog (or whose dialog has gone). NothingToAnswer when it does not read.
Result<std::uint32_t, ResendError> stored_next_cseq(const PendingChallenge& entry);

// After the new client transaction `new_id` started: counts the nonces used,
// binds the target to the answering account and notes the chain's resend count.
void finish_resend(AuthState& state, const TransactionId& new_id, const PendingChallenge& entry,
                   const ResendPlan& plan);

struct PendingSummary {
    std::vector<SharedText> realms;  // distinct, in order of first appearance
    SocketAddress address;
    bool proxy = false;  // any challenged entry came from a proxy
};
std::optional<PendingSummary> pending_summary(const AuthState& state, const TransactionId& id);

// The Bearer challenge that needs a (new) token, or none; see the store.
std::optional<BearerChallenge> token_challenge(const AuthState& state, const TransactionId& id,
                                               const AuthCredentials* credentials);

// Removes the entry and declines its challenged realms. None when there was no
// entry; otherwise the request's single Call-ID (maybe empty), under which the
// endpoint records "auth.challenge.declined".
std::optional<std::string> decline_pending(AuthState& state, const TransactionId& id);

bool forget_credentials(AuthState& state, const TransactionId& id);

}  // namespace brenvo::auth
