/*
 * Answers ICE connectivity checks for a lite end, which replies but starts no checks of its own,
 * and remembers which address pair the peer nominated. A datagram passes the header, credential
 * and role-conflict checks and then the nomination step, in that order, before the signed reply is
 * built. All state sits in the caller's LiteResponder, where lite_selected_pair reads back what
 * lite_handle_request stored.
 */
#include "nat/stun/responder.h"

#include <algorithm>

namespace brenvo::ice {

// Pairs nominated under the old credentials stay in place, so lite_selected_pair keeps returning
// them until a new nomination overwrites them.
void LiteResponder::set_credentials(std::string ufrag, SecretBytes password) {
    previous = LiteCredentials{std::move(current.ufrag), std::move(current.password)};
    current = LiteCredentials{std::move(ufrag), std::move(password)};
}

LiteAnswer lite_handle_request(LiteResponder& responder, std::uint16_t component, const SocketAddress& local,
                               const SocketAddress& source, ByteView datagram) {
    const auto view = stun::check_header(datagram);
    if (!view || view->message_length != datagram.size()) return {};

    stun::RequestVerdict verdict =
        stun::validate_request(*view, as_bytes(responder.current.ufrag), responder.current.password.view());
    bool under_current = true;
    switch (verdict.kind) {
        case stun::RequestVerdict::Kind::Ignore:
            return {};
        case stun::RequestVerdict::Kind::Refuse: {
            // During a restart the peer may still sign with the old password, so a refusal counts
            // only once the previous credentials fail too. The reply sent is then the one made for
            // the current ones.
            if (responder.previous) {
                stun::RequestVerdict old = stun::validate_request(*view, as_bytes(responder.previous->ufrag),
                                                                  responder.previous->password.view());
                if (old.kind == stun::RequestVerdict::Kind::Accept) {
                    verdict = std::move(old);
                    under_current = false;
                    break;
                }
            }
            return {LiteAnswer::Kind::Refusal, std::move(verdict.response)};
        }
        case stun::RequestVerdict::Kind::Accept:
            break;
    }
    // The key stays valid below: nothing drops the previous credentials before the
    // answer is written, except a nomination, which only happens under the current ones.
    const ByteView key = under_current ? responder.current.password.view() : responder.previous->password.view();

    // Runs before the nomination, so a request answered with 487 can't change the selected pair.
    if (check_role_conflict(responder.role, responder.tie_breaker, *view, true)) {
        auto bytes = stun::signed_error_response(*view, 487, "role conflict", key, verdict.sha256);
        if (!bytes) return {};
        return {LiteAnswer::Kind::Answer, std::move(*bytes)};
    }

    if (under_current && stun::has_use_candidate(*view) && responder.role == IceRole::Controlled) {
        // A second nomination for component 1 overwrites its entry instead of adding another,
        // which keeps the list at one pair per component.
        auto it = std::find_if(responder.nominated.begin(), responder.nominated.end(),
                               [&](const NominatedPair& p) { return p.component == component; });
        if (it != responder.nominated.end()) {
            it->local = local;
            it->remote = source;
        } else {
            responder.nominated.push_back({component, local, source});
        }
        responder.previous.reset();
    }

    auto bytes = stun::success_response(*view, source, key, verdict.sha256);
    if (!bytes) return {};
    return {LiteAnswer::Kind::Answer, std::move(*bytes)};
}

std::optional<SelectedPair> lite_selected_pair(const LiteResponder& responder, std::uint16_t component) {
    for (const auto& p : responder.nominated) {
        if (p.component == component) return SelectedPair{p.local, p.remote};
    }
    return std::nullopt;
}

}  // namespace brenvo::ice
