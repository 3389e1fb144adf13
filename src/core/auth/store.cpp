/*
 * Files the challenges of a 401 or 407 as states of a target and turns those states into
 * credential lines. observe_challenges updates the states, credentials_for_request reads them
 * without change, and count_nonces_used must follow for each request sent, or the next one repeats
 * its nonce count. States are matched by proxy flag and realm together, and a declined state stays
 * silent until a later challenge revives it. The target's account is only read here: until a
 * caller sets it, preemptive_credentials returns nothing.
 */
#include "core/auth/store.h"

#include <algorithm>
#include <limits>

#include "base/ascii.h"
#include "base/secret.h"
#include "core/message/header_grammar.h"
#include "core/message/header_text.h"
#include "core/message/typed.h"
#include "crypto/digest.h"

namespace brenvo::auth {

namespace {

using message::HeaderCursor;
using message::HeaderName;
using message::RawMessage;
using message::header::trim_lws;
using Tag = HeaderName::Tag;

constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// Stays at the maximum instead of wrapping to 0, which would send the count backwards under the
// same nonce.
std::uint32_t next_count(std::uint32_t n) noexcept { return n == kMaxCount ? n : n + 1; }

// Compares the text, not the pointers; a null text equals an empty one.
bool same_realm(const SharedText& a, const SharedText& b) noexcept { return view(a) == view(b); }

// States keep this hash, so a refused token can be recognised without the store holding the token.
TokenHash token_hash(ByteView token) noexcept { return digest::sha256(token); }

bool same_hash(const TokenHash& a, const TokenHash& b) noexcept {
    return ct_equal(ByteView(a.data(), a.size()), ByteView(b.data(), b.size()));
}

// The token of the first Bearer credentials of that kind the request carried.
std::optional<TokenHash> carried_token_hash(const RawMessage& request, bool proxy) {
    HeaderCursor cursor;
    const HeaderName name = proxy ? Tag::ProxyAuthorization : Tag::Authorization;
    while (const auto line = message::find_header(request, cursor, name)) {
        const std::string_view value = trim_lws(line->value);
        // Seven characters are "bearer" and one separator, so a bare scheme name is skipped and
        // value[6] stays in range.
        if (value.size() < 7 || !ascii::iequals(value.substr(0, 6), "bearer")) continue;
        // Without a blank here the scheme is merely a longer word that starts with "bearer".
        if (value[6] != ' ' && value[6] != '\t') continue;
        // Extra blanks are trimmed so that this hash equals the one credentials_for_request takes
        // of the bare token.
        return token_hash(as_bytes(trim_lws(value.substr(7))));
    }
    return std::nullopt;
}

// Every WWW-Authenticate value, then every Proxy-Authenticate value, that the
// challenge grammar reads.
template <class F>
void for_each_challenge(const RawMessage& response, F&& f) {
    for (const bool proxy : {false, true}) {
        HeaderCursor cursor;
        const HeaderName name = proxy ? Tag::ProxyAuthenticate : Tag::WwwAuthenticate;
        while (const auto line = message::find_header(response, cursor, name)) {
            const auto challenge = message::header::parse_challenge(line->value);
            if (challenge) f(*challenge, proxy);
        }
    }
}

// Keeps one state per proxy flag and realm: a match is updated in place, otherwise a new state is
// appended.
void observe_bearer(ChallengeTarget& target, BearerChallenge challenge, const RawMessage& request,
                    const SharedText& call_id) {
    const auto hash = carried_token_hash(request, challenge.proxy);
    for (auto& state : target.bearer) {
        if (state.challenge.proxy != challenge.proxy || !same_realm(state.challenge.realm, challenge.realm)) continue;
        state.challenge = std::move(challenge);
        state.call_id = call_id;
        // If the request carried no token, the earlier hash stays, so a token refused before is
        // still recognised.
        if (hash) state.token_hash = hash;
        // Reviving the state does not resend the refused token, because credentials_for_request
        // still compares the hash.
        state.declined = false;
        return;
    }
    target.bearer.push_back(BearerState{std::move(challenge), call_id, hash, false});
}

// True when the challenge was refused.
bool observe_digest(ChallengeTarget& target, DigestChallenge challenge, const std::vector<RealmNonce>& carried,
                    const SharedText& call_id, std::string_view fresh_cnonce) {
    // True when the request already answered this very nonce for the same realm, which means the
    // server did not accept that answer.
    const bool replayed = std::any_of(carried.begin(), carried.end(), [&](const RealmNonce& c) {
        return c.proxy == challenge.proxy && same_realm(c.realm, challenge.realm) &&
               view(c.nonce) == view(challenge.nonce);
    });
    for (auto& state : target.digest) {
        if (state.challenge.proxy != challenge.proxy || !same_realm(state.challenge.realm, challenge.realm)) continue;
        // Taken before the branches below, which move the challenge away.
        const bool same_nonce = view(state.challenge.nonce) == view(challenge.nonce);
        if (same_nonce && !challenge.stale) {
            // A repeated nonce without stale is refused if it was already answered, or if the
            // state was declined earlier.
            if (replayed || state.declined) {
                state.declined = true;
                return true;
            }
            // The nonce is known but this request did not answer it. Cnonce and count are kept, so
            // a stored count of 3 continues with 4.
            state.call_id = call_id;
        } else if (same_nonce) {
            // With stale set, the server is not rejecting the password, so even an answered nonce
            // may be tried again. The count runs on because the nonce is unchanged.
            state.challenge = std::move(challenge);
            state.declined = false;
            state.call_id = call_id;
        } else {
            // A new nonce starts a new count: 0 here makes the first answer carry nc=00000001. It
            // also lifts an earlier decline.
            state.cnonce = share(fresh_cnonce);
            state.nonce_count = 0;
            state.challenge = std::move(challenge);
            state.declined = false;
            state.call_id = call_id;
        }
        return false;
    }
    target.digest.push_back(DigestState{share(fresh_cnonce), call_id, std::move(challenge), 0, false});
    return false;
}

}  // namespace

// The pointer refers into the vector and is good only until find_or_add adds a target.
ChallengeTarget* ChallengeStore::find(std::string_view to_uri, const SocketAddress& next_hop) noexcept {
    for (auto& t : targets_) {
        if (t.to_uri == to_uri && t.next_hop == next_hop) return &t;
    }
    return nullptr;
}

const ChallengeTarget* ChallengeStore::find(std::string_view to_uri, const SocketAddress& next_hop) const noexcept {
    // The cast is harmless because the non-const overload modifies nothing itself.
    return const_cast<ChallengeStore*>(this)->find(to_uri, next_hop);
}

ChallengeTarget& ChallengeStore::find_or_add(std::string_view to_uri, const SocketAddress& next_hop) {
    if (auto* t = find(to_uri, next_hop)) return *t;
    // Age means order of insertion; a lookup does not refresh it. The erase shifts all later
    // targets, so pointers and references obtained earlier no longer refer to the same target.
    if (targets_.size() >= kMaxTargets) targets_.erase(targets_.begin());
    ChallengeTarget t;
    t.to_uri = std::string(to_uri);
    t.next_hop = next_hop;
    targets_.push_back(std::move(t));
    return targets_.back();
}

std::vector<RealmNonce> credentials_realm_nonce(const RawMessage& request) {
    std::vector<RealmNonce> out;
    for (const bool proxy : {false, true}) {
        HeaderCursor cursor;
        const HeaderName name = proxy ? Tag::ProxyAuthorization : Tag::Authorization;
        while (const auto line = message::find_header(request, cursor, name)) {
            // Credentials have the same shape as a challenge, a scheme followed by parameters, so
            // the challenge parser reads them too.
            const auto creds = message::header::parse_challenge(line->value);
            if (!creds) continue;
            const auto realm = message::header::auth_param(creds->params, "realm");
            const auto nonce = message::header::auth_param(creds->params, "nonce");
            // Credentials lacking either parameter cannot be matched to a stored nonce.
            if (!realm || !nonce) continue;
            // Unquoted, because the stored challenges hold unquoted values and are compared with
            // these as text.
            out.push_back(RealmNonce{share(message::header::unquote(*realm).view()), proxy,
                                     share(message::header::unquote(*nonce).view())});
        }
    }
    return out;
}

std::string_view single_call_id(const RawMessage& message) noexcept {
    const auto call_id = message::call_id(message);
    return call_id ? *call_id : std::string_view();
}

std::optional<std::string_view> to_uri_text(const RawMessage& message) noexcept {
    const auto value = message::header_value(message, Tag::To);
    if (!value) return std::nullopt;
    const auto to = message::header::parse_name_addr(*value);
    if (!to) return std::nullopt;
    return to->addr_spec;
}

ObserveOutcome observe_challenges(ChallengeTarget& target, const RawMessage& response, const RawMessage& request,
                                  std::string_view fresh_cnonce, transport::Protocol protocol) {
    const auto carried = credentials_realm_nonce(request);
    const SharedText call_id = share(single_call_id(request));
    bool answerable = false;
    bool refused = false;
    std::vector<std::pair<bool, std::string>> seen;  // (proxy, realm) of the Digest challenges used
    for_each_challenge(response, [&](const message::header::Challenge& c, bool proxy) {
        // Bearer is tried first; whatever does not read as Bearer falls through to the Digest
        // parser.
        if (auto bearer = parse_bearer_challenge(c, proxy)) {
            if (!carries_bearer(protocol)) {
                // Declined rather than answered: the token would travel in the clear.
                for (auto& state : target.bearer) {
                    if (state.challenge.proxy == proxy && same_realm(state.challenge.realm, bearer->realm)) {
                        state.declined = true;
                    }
                }
                refused = true;
                return;
            }
            observe_bearer(target, std::move(*bearer), request, call_id);
            answerable = true;
            return;
        }
        auto digest = parse_digest_challenge(c, proxy);
        if (!digest) return;
        const auto key = std::make_pair(proxy, std::string(view(digest->realm)));
        // The first usable Digest challenge of a realm wins. If SHA-256 and then MD5 are offered
        // for one realm, the MD5 one is ignored; otherwise it would be checked against the state
        // just stored and could replace it.
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) return;
        seen.push_back(key);
        if (observe_digest(target, std::move(*digest), carried, call_id, fresh_cnonce)) {
            refused = true;
        } else {
            answerable = true;
        }
    });
    // One answerable challenge outweighs any refused ones, since the request can then be tried
    // again.
    if (answerable) return ObserveOutcome::Answerable;
    return refused ? ObserveOutcome::Refused : ObserveOutcome::NothingUsable;
}

void decline_challenges(ChallengeTarget& target, const RawMessage& response) {
    for_each_challenge(response, [&](const message::header::Challenge& c, bool proxy) {
        const auto bearer = parse_bearer_challenge(c, proxy);
        std::optional<DigestChallenge> digest;
        if (!bearer) {
            digest = parse_digest_challenge(c, proxy);
            if (!digest) return;
        }
        // At least one of the two is set here, as the lambda has returned otherwise.
        const SharedText& realm = bearer ? bearer->realm : digest->realm;
        for (auto& s : target.digest) {
            if (s.challenge.proxy == proxy && same_realm(s.challenge.realm, realm)) s.declined = true;
        }
        // A Bearer challenge silences both kinds of state for its realm, a Digest challenge only
        // the Digest ones.
        if (!bearer) return;
        for (auto& s : target.bearer) {
            if (s.challenge.proxy == proxy && same_realm(s.challenge.realm, realm)) s.declined = true;
        }
    });
}

CredentialLines credentials_for_request(const ChallengeTarget& target, const AuthCredentials& credentials,
                                        const message::Method& method, std::string_view request_uri,
                                        std::string_view call_id, transport::Protocol protocol) {
    CredentialLines out;
    const auto line_name = [](bool proxy) { return std::string(proxy ? "Proxy-Authorization" : "Authorization"); };
    // A proxy state serves only the Call-ID it was last challenged under; a state from
    // WWW-Authenticate serves any call.
    const auto applies = [&](bool proxy, const SharedText& state_call_id) {
        return !proxy || view(state_call_id) == call_id;
    };
    // Realms answered with Bearer, so that the Digest loop does not answer them a second time. The
    // views borrow from the target, which stays unchanged meanwhile.
    std::vector<std::pair<bool, std::string_view>> covered;
    if (credentials.access_token && carries_bearer(protocol)) {
        const TokenHash held = token_hash(credentials.access_token->view());
        for (const auto& s : target.bearer) {
            if (s.declined || !applies(s.challenge.proxy, s.call_id)) continue;
            if (s.token_hash && same_hash(*s.token_hash, held)) continue;  // the server refused this very token
            out.lines.push_back({line_name(s.challenge.proxy), "Bearer " + std::string(credentials.access_token->text())});
            covered.emplace_back(s.challenge.proxy, view(s.challenge.realm));
        }
    }
    for (const auto& s : target.digest) {
        if (s.declined || !applies(s.challenge.proxy, s.call_id)) continue;
        const auto key = std::make_pair(s.challenge.proxy, view(s.challenge.realm));
        if (std::find(covered.begin(), covered.end(), key) != covered.end()) continue;
        // The count sent is one above the stored one: stored 0 sends 00000001. Storing the raised
        // value is left to count_nonces_used, so a request that is built but not sent uses up no
        // count.
        auto value = digest_credentials(s.challenge, credentials, method, request_uri, next_count(s.nonce_count),
                                        view(s.cnonce));
        // Without a password there is no Digest answer, and the state is passed over.
        if (!value) continue;
        out.lines.push_back({line_name(s.challenge.proxy), std::move(*value)});
        // Recorded for Digest lines only, as Bearer has no count to raise.
        out.nonces.push_back(NonceUse{s.challenge.proxy, s.challenge.realm, s.challenge.nonce});
    }
    return out;
}

CredentialLines preemptive_credentials(const ChallengeStore& store, const AuthCredentials& credentials,
                                       std::string_view to_uri, const SocketAddress& next_hop,
                                       const message::Method& method, std::string_view request_uri,
                                       std::string_view call_id, transport::Protocol protocol) {
    const ChallengeTarget* target = store.find(to_uri, next_hop);
    // The kNoAccount test is needed because a new target also holds 0, and two zeros would
    // otherwise pass as the same account.
    if (target == nullptr || credentials.account == kNoAccount || target->account != credentials.account) return {};
    return credentials_for_request(*target, credentials, method, request_uri, call_id, protocol);
}

void count_nonces_used(ChallengeStore& store, std::string_view to_uri, const SocketAddress& next_hop,
                       const std::vector<NonceUse>& nonces) {
    ChallengeTarget* target = store.find(to_uri, next_hop);
    // The target may have been dropped to make room since the lines were built.
    if (target == nullptr) return;
    for (const auto& used : nonces) {
        for (auto& s : target->digest) {
            // The nonce must match too: if a newer challenge has replaced it, the count has
            // restarted and this request does not belong to it.
            if (s.challenge.proxy == used.proxy && same_realm(s.challenge.realm, used.realm) &&
                view(s.challenge.nonce) == view(used.nonce)) {
                s.nonce_count = next_count(s.nonce_count);
                // observe_digest keeps one state per proxy flag and realm, so no second match can
                // follow.
                break;
            }
        }
    }
}

}  // namespace brenvo::auth
