#pragma once
// The challenge store: per addressee, which Digest and Bearer challenges the
// servers on the way have issued, so that later requests can carry credentials
// at once with a fresh nonce count, and a challenge that rejects the very
// credentials just sent is recognised and not answered again.
//
// A target is the To URI text together with the next hop the request went to,
// and it remembers the account that answered it. Preemptive credentials go
// only to that next hop and only for that account, so one account's answer is
// never offered to another server or for another account.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "core/auth/bearer.h"
#include "core/auth/digest.h"
#include "core/message/raw_message.h"
#include "core/message/serialize.h"
#include "core/transport/protocol.h"

namespace brenvo::auth {

using TokenHash = std::array<std::uint8_t, 32>;

// An account number that never answers preemptively.
inline constexpr AccountId kNoAccount = 0;

struct DigestState {
    SharedText cnonce;   // 32 lower-case hex digits
    SharedText call_id;  // of the latest request challenged under this state
    DigestChallenge challenge;
    std::uint32_t nonce_count = 0;  // requests sent with this nonce so far
    bool declined = false;
};

struct BearerState {
    BearerChallenge challenge;
    SharedText call_id;
    std::optional<TokenHash> token_hash;  // SHA-256 of the token the challenged request carried
    bool declined = false;
};

struct ChallengeTarget {
    std::string to_uri;  // as written in the request's To
    SocketAddress next_hop;
    AccountId account = kNoAccount;  // the account whose answer went out last
    std::vector<DigestState> digest;
    std::vector<BearerState> bearer;
};

class ChallengeStore {
public:
    static constexpr std::size_t kMaxTargets = 32;

    // Byte equality of the URI text, and the same next hop.
    ChallengeTarget* find(std::string_view to_uri, const SocketAddress& next_hop) noexcept;
    const ChallengeTarget* find(std::string_view to_uri, const SocketAddress& next_hop) const noexcept;
    // Appends an empty target when there is none, dropping the oldest of 32 first.
    ChallengeTarget& find_or_add(std::string_view to_uri, const SocketAddress& next_hop);
    const std::vector<ChallengeTarget>& targets() const noexcept { return targets_; }

private:
    std::vector<ChallengeTarget> targets_;  // oldest first
};

enum class ObserveOutcome : std::uint8_t { NothingUsable, Answerable, Refused };

// Updates the target from a 401/407 to `request`, which went out over
// `protocol`. A Bearer challenge to a request that did not go over TLS or WSS is
// refused (and its state declined): a token never travels in the clear.
ObserveOutcome observe_challenges(ChallengeTarget& target, const message::RawMessage& response,
                                  const message::RawMessage& request, std::string_view fresh_cnonce,
                                  transport::Protocol protocol);

// Marks declined the states the response's challenges name.
void decline_challenges(ChallengeTarget& target, const message::RawMessage& response);

struct NonceUse {
    bool proxy = false;
    SharedText realm;
    SharedText nonce;
};

struct CredentialLines {
    std::vector<builder::ExtraHeader> lines;  // Authorization / Proxy-Authorization, in order
    std::vector<NonceUse> nonces;
    bool empty() const noexcept { return lines.empty(); }
};

// The lines answering the target's usable states for one request; counts are
// not changed. Bearer lines only when `protocol` is TLS or WSS.
CredentialLines credentials_for_request(const ChallengeTarget& target, const AuthCredentials& credentials,
                                        const message::Method& method, std::string_view request_uri,
                                        std::string_view call_id, transport::Protocol protocol);

// The lines for a new out-of-dialog request: only from the target of this To
// URI and next hop, and only when these credentials' account answered it.
CredentialLines preemptive_credentials(const ChallengeStore& store, const AuthCredentials& credentials,
                                       std::string_view to_uri, const SocketAddress& next_hop,
                                       const message::Method& method, std::string_view request_uri,
                                       std::string_view call_id, transport::Protocol protocol);

// Raises the nonce counts of the nonces a sent request used.
void count_nonces_used(ChallengeStore& store, std::string_view to_uri, const SocketAddress& next_hop,
                       const std::vector<NonceUse>& nonces);

// The (realm, proxy, nonce) of every Authorization, then every
// Proxy-Authorization value that has both a realm and a nonce.
struct RealmNonce {
    SharedText realm;
    bool proxy = false;
    SharedText nonce;
};
std::vector<RealmNonce> credentials_realm_nonce(const message::RawMessage& request);

// The single Call-ID trimmed, or the empty text when missing or repeated.
std::string_view single_call_id(const message::RawMessage& message) noexcept;
// The URI text of the To header as written; none when To does not read.
std::optional<std::string_view> to_uri_text(const message::RawMessage& message) noexcept;

}  // namespace brenvo::auth
