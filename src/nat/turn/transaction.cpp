/*
 * Takes a request from bytes to outcome. send_request builds and queues the message and records a
 * transaction; arm_retransmit sets its deadline, and transaction_timer repeats the bytes or gives
 * up. handle_response matches an answer by id and method, checks it, and passes it on as a
 * challenge, a success or an error. A challenge replaces the client's shared realm, nonce and key
 * and sends the same request under a new id. Erasing a transaction shifts later ones, so indexes
 * and references must not be used after a call that may end one.
 */
#include "nat/turn/transaction.h"

#include <algorithm>

#include "nat/stun/integrity.h"

namespace brenvo::turn {
namespace {

// Upper limit for a single wait, also used when computing the wait overflows.
constexpr Duration kMaxWait = Duration::from_secs(600);
constexpr std::uint32_t kPasswordAlgorithmsFeature = 0x800000;

// Most significant byte first, as STUN requires: 600 is 0x258 and becomes 00 00 02 58.
std::array<std::uint8_t, 4> be32(std::uint32_t v) noexcept {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

std::uint16_t method_of(TurnRequestKind kind) noexcept {
    switch (kind) {
        case TurnRequestKind::Allocate: return kAllocateMethod;
        case TurnRequestKind::Refresh: return kRefreshMethod;
        case TurnRequestKind::CreatePermission: return kCreatePermissionMethod;
        case TurnRequestKind::ChannelBind: return kChannelBindMethod;
    }
    return 0;
}

std::optional<std::size_t> find_transaction(const TurnClient& client, const stun::TransactionId& id) noexcept {
    for (std::size_t i = 0; i < client.transactions.size(); ++i) {
        if (client.transactions[i].transaction_id == id) return i;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> to_vector(ByteView v) { return {v.begin(), v.end()}; }

// Codes 401 and 438 do not get here from handle_response, which treats them as challenges first.
TurnError map_error(std::uint16_t code, const stun::StunView& view) {
    switch (code) {
        case 300:
            // A redirect is only useful with an address; without a readable one it is reported as
            // a plain error 300.
            if (auto alt = stun::alternate_server(view)) return {TurnError::Redirected{*alt}};
            return {TurnError::ErrorResponse{300}};
        case 403: return {TurnError::Forbidden{}};
        case 420: return {TurnError::UnknownAttribute{}};
        case 437: return {TurnError::AllocationMismatch{}};
        case 440: return {TurnError::FamilyNotSupported{}};
        case 441: return {TurnError::WrongCredentials{}};
        case 442: return {TurnError::TransportNotSupported{}};
        case 443: return {TurnError::PeerFamilyMismatch{}};
        case 486: return {TurnError::QuotaReached{}};
        case 508: return {TurnError::InsufficientCapacity{}};
        default: return {TurnError::ErrorResponse{code}};
    }
}

void on_challenge(TurnClient& client, std::size_t index, const stun::StunView& view, std::uint16_t code,
                  Instant now) {
    const auto realm = stun::find_attribute(view, stun::StunAttributeType::Realm);
    const auto nonce = stun::find_attribute(view, stun::StunAttributeType::Nonce);
    if (!realm || !nonce || !client.settings.credentials) {
        fail_transaction(client, index, {TurnError::CredentialsRefused{}}, now);
        return;
    }
    // Bit 0 of the nonce's feature set (RFC 8489 numbers from the most
    // significant bit) promises PASSWORD-ALGORITHMS.
    const auto features = stun::nonce_features(nonce->value);
    const bool announced = features && (*features & kPasswordAlgorithmsFeature) != 0;
    const auto algorithms = stun::find_attribute(view, stun::StunAttributeType::PasswordAlgorithms);
    auto algorithm = stun::PasswordAlgorithm::Md5;
    SelectedAlgorithm selected = SelectedAlgorithm::None;
    if (!algorithms) {
        // The nonce promised a list that is not there, so it was lost or removed on the way. Going
        // on would quietly settle for the weaker MD5 scheme.
        if (announced) {
            fail_transaction(client, index, {TurnError::MissingAlgorithms{}}, now);
            return;
        }
    } else {
        const ByteView v = algorithms->value;
        std::size_t off = 0;
        // Each entry is a two-byte algorithm number, a two-byte parameter length and the
        // parameters, padded to four bytes.
        while (off + 4 <= v.size()) {
            const auto number = static_cast<std::uint16_t>((v[off] << 8) | v[off + 1]);
            const std::size_t params = static_cast<std::size_t>((v[off + 2] << 8) | v[off + 3]);
            // Five parameter bytes are padded to eight, giving an entry of 12 bytes.
            const std::size_t size = 4 + ((params + 3) & ~std::size_t{3});
            // An entry reaching past the end stops the walk, but an algorithm found before it
            // still counts. The subtraction cannot wrap because the loop has checked that off + 4
            // fits.
            if (size > v.size() - off) break;
            // SHA-256 wins wherever it stands: with MD5 listed first, Md5 is selected and then
            // replaced here.
            if (number == 0x0002) {
                selected = SelectedAlgorithm::Sha256;
                break;
            }
            if (number == 0x0001 && selected == SelectedAlgorithm::None) selected = SelectedAlgorithm::Md5;
            off += size;
        }
        if (selected == SelectedAlgorithm::None) {
            fail_transaction(client, index, {TurnError::NoCommonAlgorithm{}}, now);
            return;
        }
        algorithm = selected == SelectedAlgorithm::Sha256 ? stun::PasswordAlgorithm::Sha256 : stun::PasswordAlgorithm::Md5;
    }

    TurnTransaction& t = client.transactions[index];
    if (code == 438) {
        const auto same = [&](const std::vector<std::uint8_t>& n) { return std::ranges::equal(n, nonce->value); };
        // Three different nonces are tried and a fourth 438 ends the request. A repeated nonce
        // ends it sooner, since it has already been refused.
        if (t.nonces_tried.size() >= 3 || std::ranges::any_of(t.nonces_tried, same)) {
            fail_transaction(client, index, {TurnError::StaleNonce{}}, now);
            return;
        }
        t.nonces_tried.push_back(to_vector(nonce->value));
    } else {
        // The same realm refusing integrity we sent means the password is wrong.
        if ((t.sent_with_integrity && std::ranges::equal(realm->value, client.realm)) || t.retries_401 > 0) {
            fail_transaction(client, index, {TurnError::CredentialsRefused{}}, now);
            return;
        }
        // The count outlasts the resend, so even a server that names a different realm each time
        // gets only one 401 answered.
        ++t.retries_401;
    }

    const auto& creds = *client.settings.credentials;
    client.key = stun::long_term_key(creds.username, realm->value, creds.password.view(), algorithm);
    client.realm = to_vector(realm->value);
    client.nonce = to_vector(nonce->value);
    // Cleared first so that a list from an earlier challenge is not echoed to a server that no
    // longer sends one.
    client.password_algorithms.reset();
    if (algorithms) client.password_algorithms = to_vector(algorithms->value);
    client.selected_algorithm = selected;
    // Must be set before the call, which returns early when no id is available and leaves the rest
    // to the timer.
    t.resend_pending = true;
    resend_with_new_id(client, index, now);
}

void on_error_response(TurnClient& client, std::size_t index, const stun::StunView& view, std::uint16_t code,
                       Instant now) {
    // Taken out of the list first, because the handlers below may start new requests and so change
    // the list.
    const TurnTransaction done = std::move(client.transactions[index]);
    client.transactions.erase(client.transactions.begin() + static_cast<std::ptrdiff_t>(index));
    // The allocation we wanted released no longer exists, so the goal is reached and this is not a
    // failure.
    if (code == 437 && done.request.kind == TurnRequestKind::Refresh && done.request.lifetime == 0u) {
        close(client);
        client.event_queue.push_back({TurnEvent::Released{}});
        return;
    }
    // When retry_allocate returns true it has dealt with the error, and no failure is reported.
    if (done.request.kind == TurnRequestKind::Allocate && retry_allocate(client, code, view, now)) return;
    transaction_failed(client, done, map_error(code, view), now);
}

}  // namespace

// The order of attributes matters: integrity covers what stands before it, and the fingerprint
// covers the whole message and comes last. Any attribute that cannot be added gives
// RequestTooLarge.
Result<std::vector<std::uint8_t>, TurnError> build_request(const TurnClient& client, const TurnRequest& request,
                                                          const stun::TransactionId& id) {
    using stun::StunAttributeType;
    const TurnError too_large{TurnError::RequestTooLarge{}};
    stun::StunMessage m = stun::new_message(stun::StunClass::Request, method_of(request.kind), id);
    const auto& s = client.settings;
    if (s.software && !stun::add_attribute(m, StunAttributeType::Software, *s.software)) return Unexpected(too_large);
    switch (request.kind) {
        case TurnRequestKind::Allocate:
            if (!add_allocate_attributes(client, m)) return Unexpected(too_large);
            break;
        case TurnRequestKind::Refresh:
            if (request.lifetime && !stun::add_attribute(m, StunAttributeType::Lifetime, be32(*request.lifetime))) {
                return Unexpected(too_large);
            }
            break;
        case TurnRequestKind::CreatePermission:
            for (const IpAddress& ip : request.peers) {
                // Permissions apply to an IP address, so the port in the attribute has no meaning
                // and is sent as 0.
                if (!stun::add_xor_address(m, stun::to_u16(StunAttributeType::XorPeerAddress), SocketAddress(ip, 0))) {
                    return Unexpected(too_large);
                }
            }
            break;
        case TurnRequestKind::ChannelBind: {
            // The channel number fills two bytes and two reserved zero bytes follow: 0x4001
            // becomes 40 01 00 00.
            const std::array<std::uint8_t, 4> number = {static_cast<std::uint8_t>(request.channel >> 8),
                                                        static_cast<std::uint8_t>(request.channel), 0, 0};
            if (!stun::add_attribute(m, StunAttributeType::ChannelNumber, number) ||
                !stun::add_xor_address(m, stun::to_u16(StunAttributeType::XorPeerAddress), request.channel_peer)) {
                return Unexpected(too_large);
            }
            break;
        }
    }
    // Until a challenge has supplied realm and nonce there is no key, and the request goes out
    // unauthenticated to obtain them.
    if (client.key) {
        const ByteView username = s.credentials ? ByteView(s.credentials->username) : ByteView{};
        if (!stun::add_attribute(m, StunAttributeType::Username, username) ||
            !stun::add_attribute(m, StunAttributeType::Realm, client.realm) ||
            !stun::add_attribute(m, StunAttributeType::Nonce, client.nonce)) {
            return Unexpected(too_large);
        }
        // A server that sent a list gets it back along with the choice, and SHA-256 integrity even
        // if MD5 derives the key. Without a list, the older SHA-1 integrity is used.
        if (client.selected_algorithm != SelectedAlgorithm::None && client.password_algorithms) {
            const std::uint16_t number = client.selected_algorithm == SelectedAlgorithm::Sha256 ? 0x0002 : 0x0001;
            // The algorithm number is followed by a parameter length of zero.
            const std::array<std::uint8_t, 4> chosen = {0, static_cast<std::uint8_t>(number), 0, 0};
            if (!stun::add_attribute(m, StunAttributeType::PasswordAlgorithms, *client.password_algorithms) ||
                !stun::add_attribute(m, StunAttributeType::PasswordAlgorithm, chosen) ||
                !stun::add_integrity_sha256(m, client.key->view())) {
                return Unexpected(too_large);
            }
        } else if (!stun::add_integrity_sha1(m, client.key->view())) {
            return Unexpected(too_large);
        }
    }
    if (s.fingerprint && !stun::add_fingerprint(m)) return Unexpected(too_large);
    return std::move(m).take_bytes();
}

std::uint8_t send_request(TurnClient& client, const TurnRequest& request, Instant now) {
    if (client.id_pool.empty()) return kPoolEmpty;
    const stun::TransactionId id = client.id_pool.front();
    client.id_pool.pop_front();
    auto bytes = build_request(client, request, id);
    if (!bytes) return kTooLarge;
    // Queues a copy; the original is moved into the transaction below for retransmission, so these
    // two steps cannot be swapped.
    client.transmit_queue.push_back(bytes.value());
    TurnTransaction t;
    t.request_bytes = std::move(bytes).value();
    t.request = request;
    t.transaction_id = id;
    t.transmissions = 1;
    t.sent_with_integrity = client.key.has_value();
    client.transactions.push_back(std::move(t));
    arm_retransmit(client, client.transactions.size() - 1, now);
    return kSent;
}

void arm_retransmit(TurnClient& client, std::size_t index, Instant now) {
    TurnTransaction& t = client.transactions[index];
    const auto& s = client.settings;
    std::optional<Duration> wait;
    // A stream delivers reliably by itself, so there is one wait and no repeats.
    if (client.over_stream()) {
        wait = s.stream_timeout;
    } else if (t.transmissions < s.max_transmissions) {
        // The wait doubles with each send: with a 500 ms rto it is 500 ms after the first and 2 s
        // after the third. Limiting the exponent to 16 keeps the shift in range for large
        // max_transmissions.
        const std::uint32_t exponent = std::min<std::uint32_t>(t.transmissions == 0 ? 0 : t.transmissions - 1, 16);
        wait = s.rto.checked_mul(std::int64_t{1} << exponent);
    } else {
        // After the final send the wait is a fixed multiple of rto, 16 * 500 ms = 8 s by default,
        // rather than another doubling.
        wait = s.rto.checked_mul(s.last_wait_multiple);
    }
    const Duration capped = (!wait || *wait > kMaxWait) ? kMaxWait : *wait;
    t.deadline = now.checked_add(capped).value_or(now);
}

// Used when the message content has to change. A changed request needs a new id, and its
// retransmission schedule starts afresh.
void resend_with_new_id(TurnClient& client, std::size_t index, Instant now) {
    TurnTransaction& t = client.transactions[index];
    if (client.id_pool.empty()) {
        t.deadline = now;  // the next timer step tries again
        return;
    }
    const stun::TransactionId id = client.id_pool.front();
    client.id_pool.pop_front();
    auto bytes = build_request(client, t.request, id);
    if (!bytes) {
        // This erases the transaction, so t is no longer valid afterwards.
        fail_transaction(client, index, bytes.error(), now);
        return;
    }
    client.transmit_queue.push_back(bytes.value());
    t.request_bytes = std::move(bytes).value();
    t.transaction_id = id;
    t.transmissions = 1;
    t.sent_with_integrity = client.key.has_value();
    // A bad answer to the previous id says nothing about this attempt.
    t.integrity_failure_seen = false;
    t.resend_pending = false;
    arm_retransmit(client, index, now);
}

void transaction_timer(TurnClient& client, std::size_t index, Instant now) {
    TurnTransaction& t = client.transactions[index];
    // Checked before the retransmission count, since the stored bytes carry the nonce or
    // credentials that were refused.
    if (t.resend_pending) {
        resend_with_new_id(client, index, now);
        return;
    }
    // On a stream the first expired wait is final, because transmissions is already 1. Over UDP
    // with the default of 7, it is the wait after the seventh send.
    const bool exhausted =
        client.over_stream() ? t.transmissions != 0 : t.transmissions >= client.settings.max_transmissions;
    if (exhausted) {
        const TurnError e = t.integrity_failure_seen ? TurnError{TurnError::IntegrityFailed{}}
                                                     : TurnError{TurnError::NoResponse{}};
        fail_transaction(client, index, e, now);
        return;
    }
    client.transmit_queue.push_back(t.request_bytes);
    ++t.transmissions;
    arm_retransmit(client, index, now);
}

void fail_transaction(TurnClient& client, std::size_t index, const TurnError& error, Instant now) {
    // Removed before reporting, so follow-up work does not find the failed request still in
    // flight.
    const TurnTransaction done = std::move(client.transactions[index]);
    client.transactions.erase(client.transactions.begin() + static_cast<std::ptrdiff_t>(index));
    transaction_failed(client, done, error, now);
}

void handle_response(TurnClient& client, const stun::StunView& view, Instant now) {
    const auto found = find_transaction(client, view.transaction_id);
    // Answers to finished requests, such as the second reply to a retransmitted one, end here.
    if (!found) return;
    const std::size_t index = *found;
    TurnTransaction& t = client.transactions[index];
    if (method_of(t.request.kind) != view.method) return;
    // Only a wrong fingerprint is rejected; a response without one is judged by the later checks.
    if (stun::check_fingerprint(view) == stun::IntegrityCheck::Invalid) return;
    // An error response without a readable code keeps 0 and ends up as ErrorResponse with code 0.
    std::uint16_t code = 0;  // 0: no ERROR-CODE
    if (view.stun_class == stun::StunClass::Error) {
        if (const auto e = stun::error_code(view)) code = e->code;
    }
    const bool challenge = code == 401 || code == 438;
    // A 400 without integrity may be anyone's: it does not get to end our work.
    if (client.settings.credentials && stun::is_unauthenticated_bad_request(view)) return;
    // What we sent with integrity is answered with integrity (RFC 8489 section
    // 9.2.5), and that is checked before anything in the response is acted on, so
    // a forged answer cannot end the transaction. Only challenges come without it;
    // one that also carries attributes we must understand is not taken either.
    const bool authentic = t.sent_with_integrity && client.key && stun::verify_long_term(view, *client.key);
    const bool unknown = stun::unknown_comprehension_required(view).has_value();
    if (t.sent_with_integrity && !authentic && (!challenge || unknown)) {
        // The transaction stays open so that a genuine answer can still arrive. If none does,
        // transaction_timer reports IntegrityFailed instead of NoResponse.
        t.integrity_failure_seen = true;
        return;
    }
    // Reached only for a verified answer or one to a request sent without integrity, so ending the
    // transaction is allowed here.
    if (unknown) {
        fail_transaction(client, index, {TurnError::UnknownAttribute{}}, now);
        return;
    }
    if (challenge) {
        on_challenge(client, index, view, code, now);
        return;
    }
    if (view.stun_class == stun::StunClass::Success) {
        // Moved out and erased before on_success runs, which leaves t dangling; from here on only
        // done may be used.
        const TurnTransaction done = std::move(t);
        client.transactions.erase(client.transactions.begin() + static_cast<std::ptrdiff_t>(index));
        on_success(client, done, view, now);
        return;
    }
    on_error_response(client, index, view, code, now);
}

}  // namespace brenvo::turn
