/*
 * Runs one TURN allocation from request to release without doing any I/O. The caller starts it
 * with allocate, feeds in datagrams through receive and time through handle_timeout, and drains
 * poll_transmit and poll_event. Outcomes of requests arrive in on_success or transaction_failed,
 * which take the client from Allocating to Allocated and in the end to Closed. due_work sends
 * whatever refreshes, permissions and channel bindings have fallen due. Transaction IDs come from
 * the caller, who tops up the pool through take_transaction_id.
 */
#include "nat/turn/client.h"

#include <algorithm>
#include <fmt/format.h>

#include "nat/turn/channel.h"
#include "nat/turn/permission.h"
#include "nat/turn/transaction.h"

namespace brenvo::turn {
namespace {

constexpr std::uint32_t kDefaultLifetime = 600;

std::uint32_t requested_seconds(Duration d) noexcept {
    // Clamps to what the 32-bit LIFETIME field can carry: a negative value becomes 0, and anything
    // above 4294967295 becomes that maximum.
    const std::int64_t s = d.secs();
    if (s <= 0) return 0;
    return s > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(s);
}

// LIFETIME of exactly 4 bytes, else the default.
std::uint32_t read_lifetime(const stun::StunView& view) noexcept {
    const auto a = stun::find_attribute(view, stun::StunAttributeType::Lifetime);
    if (!a || a->value.size() != 4) return kDefaultLifetime;
    const ByteView v = a->value;
    return (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) | v[3];
}

bool family_matches(FamilyRequest family, const SocketAddress& a) noexcept {
    switch (family) {
        case FamilyRequest::V4: return a.is_v4();
        case FamilyRequest::V6: return a.is_v6();
        case FamilyRequest::None:
        case FamilyRequest::Dual: return true;
    }
    return true;
}

void refresh_due(TurnClient& client, Instant now) {
    if (!client.refresh_at || now < *client.refresh_at) return;
    // One Refresh at a time; a pending release counts too, so the allocation isn't extended while
    // it is being given up.
    const bool in_flight = std::ranges::any_of(
        client.transactions, [](const TurnTransaction& t) { return t.request.kind == TurnRequestKind::Refresh; });
    if (in_flight) return;
    TurnRequest refresh{TurnRequestKind::Refresh, std::nullopt, {}, {}, 0};
    if (client.settings.requested_lifetime) {
        const std::uint32_t secs = requested_seconds(*client.settings.requested_lifetime);
        // A lifetime of 0 would ask the server to delete the allocation, so a zero setting leaves
        // the request's lifetime unset instead.
        if (secs != 0) refresh.lifetime = secs;
    }
    // On failure refresh_at stays, so the next timer step tries again.
    if (send_request(client, refresh, now) == kSent) client.refresh_at.reset();
}

}  // namespace

// Called from handle_timeout and as soon as an allocation succeeds. The state is read again before
// channels_due, because permissions_due works on the same client and a closed one must send no
// binds.
void due_work(TurnClient& client, Instant now) {
    if (client.state != TurnState::Allocated) return;
    refresh_due(client, now);
    permissions_due(client, now);
    if (client.state == TurnState::Allocated) channels_due(client, now);
}

namespace {

void allocate_success(TurnClient& client, const stun::StunView& view, Instant now) {
    std::vector<SocketAddress> relayed;
    // Collects every usable relayed address, as an allocation for both families can bring two.
    // Ones that is_visible rejects or that don't decode are left out.
    stun::for_each_attribute(view, [&](const stun::StunAttribute& a) {
        if (a.type != stun::to_u16(stun::StunAttributeType::XorRelayedAddress)) return;
        if (!stun::is_visible(view, a.type, a.offset)) return;
        if (auto addr = stun::decode_xor_address(a.value, view.transaction_id)) relayed.push_back(*addr);
    });
    // The checks come before the first change to the client, so a bad success closes it without
    // ever passing through Allocated.
    if (relayed.empty()) return shut_down(client, {TurnError::EmptySuccess{}});
    const FamilyRequest family = client.settings.family;
    if (!std::ranges::all_of(relayed, [&](const SocketAddress& a) { return family_matches(family, a); })) {
        return shut_down(client, {TurnError::UnexpectedFamily{}});
    }
    const std::uint32_t lifetime = read_lifetime(view);
    if (lifetime == 0) return shut_down(client, {TurnError::EmptySuccess{}});

    client.state = TurnState::Allocated;
    client.relayed_addresses = relayed;
    client.mapped_address = stun::xor_mapped_address(view);
    client.reservation_token_received.reset();
    if (auto token = stun::find_attribute(view, stun::StunAttributeType::ReservationToken);
        token && token->value.size() == 8) {
        std::array<std::uint8_t, 8> t{};
        std::ranges::copy(token->value, t.begin());
        client.reservation_token_received = t;
    }
    // False once the server has made the client drop the attribute, so wrap_for_peer leaves it out
    // of Send indications as well.
    client.dont_fragment_in_effect = client.settings.want_dont_fragment && !client.retried_without_dont_fragment;
    client.refresh_at = now.saturating_add(refresh_delay(lifetime));

    client.event_queue.push_back(
        {TurnEvent::Allocated{relayed.front(), client.mapped_address, Duration::from_secs(lifetime)}});
    for (std::size_t i = 1; i < relayed.size(); ++i) {
        client.event_queue.push_back({TurnEvent::AdditionalRelayedAddress{relayed[i]}});
    }
    // With two families requested, the server can grant one and report the other here. Bytes 02 00
    // 04 28 mean IPv6 refused with 4 * 100 + 40 = 440; a class outside 3 to 6 or a number above 99
    // is ignored.
    if (auto aec = stun::find_attribute(view, stun::StunAttributeType::AddressErrorCode);
        aec && aec->value.size() >= 4) {
        const ByteView v = aec->value;
        const std::uint8_t klass = v[2] & 7;
        if ((v[0] == 1 || v[0] == 2) && klass >= 3 && klass <= 6 && v[3] < 100) {
            client.event_queue.push_back({TurnEvent::AddressFamilyRefused{
                static_cast<std::uint16_t>(klass * 100 + v[3]), v[0] == 2}});
        }
    }
    // bind_channel takes bindings before there is an allocation; they have been waiting with a
    // past refresh_at and fall due now.
    due_work(client, now);
}

void refresh_success(TurnClient& client, const TurnTransaction& done, const stun::StunView& view, Instant now) {
    // A request for lifetime 0 is a release whatever the reply says. Otherwise a reply without a
    // valid LIFETIME counts as 600 seconds.
    const std::uint32_t lifetime = done.request.lifetime == 0u ? 0 : read_lifetime(view);
    if (lifetime == 0) {
        // close leaves the event queue alone, so Released can still be polled afterwards.
        close(client);
        client.event_queue.push_back({TurnEvent::Released{}});
        return;
    }
    client.refresh_at = now.saturating_add(refresh_delay(lifetime));
    client.event_queue.push_back({TurnEvent::Refreshed{Duration::from_secs(lifetime)}});
}

}  // namespace

TurnCredentials new_credentials(ByteView username, ByteView password) {
    return TurnCredentials{std::vector<std::uint8_t>(username.begin(), username.end()), SecretBytes(password)};
}

std::string error_text(const TurnError& error) {
    struct Text {
        std::string operator()(const TurnError::NoResponse&) const { return "no response"; }
        std::string operator()(const TurnError::IntegrityFailed&) const {
            return "every response failed its integrity check";
        }
        std::string operator()(const TurnError::CredentialsRefused&) const { return "the server refused the credentials"; }
        std::string operator()(const TurnError::AllocationMismatch&) const {
            return "the server has no allocation on this 5-tuple";
        }
        std::string operator()(const TurnError::WrongCredentials&) const {
            return "these credentials did not create this allocation";
        }
        std::string operator()(const TurnError::QuotaReached&) const { return "this user is at the allocation quota"; }
        std::string operator()(const TurnError::InsufficientCapacity&) const {
            return "the server has nothing left to allocate";
        }
        std::string operator()(const TurnError::FamilyNotSupported&) const { return "the server does not relay that family"; }
        std::string operator()(const TurnError::TransportNotSupported&) const { return "the server does not relay over that"; }
        std::string operator()(const TurnError::PeerFamilyMismatch&) const {
            return "a peer of a family this allocation does not relay";
        }
        std::string operator()(const TurnError::Forbidden&) const { return "refused by the server's administrator"; }
        std::string operator()(const TurnError::UnknownAttribute&) const {
            return "a comprehension-required attribute nobody here understands";
        }
        std::string operator()(const TurnError::Redirected& r) const { return fmt::format("redirected to {}", r.server); }
        std::string operator()(const TurnError::StaleNonce&) const { return "the nonce keeps going stale"; }
        std::string operator()(const TurnError::MissingAlgorithms&) const {
            return "the nonce promises password algorithms that are missing";
        }
        std::string operator()(const TurnError::NoCommonAlgorithm&) const {
            return "no password algorithm in common with the server";
        }
        std::string operator()(const TurnError::EmptySuccess&) const { return "a success response with nothing in it"; }
        std::string operator()(const TurnError::UnexpectedFamily&) const {
            return "a relayed address of a family nobody asked for";
        }
        std::string operator()(const TurnError::ChannelMismatch&) const {
            return "the channel bindings disagree with the server";
        }
        std::string operator()(const TurnError::RequestTooLarge&) const { return "the request does not fit a message"; }
        std::string operator()(const TurnError::ErrorResponse& e) const { return fmt::format("error response {}", e.code); }
        std::string operator()(const TurnError::ConnectionClosed&) const { return "the connection to the server closed"; }
    };
    return std::visit(Text{}, error.value);
}

// Short lifetimes refresh at half time, longer ones 60 seconds before the end: 100 gives 50
// seconds, 600 gives 540. Both rules give 60 at the limit of 120, and the delay never exceeds the
// lifetime.
Duration refresh_delay(std::uint32_t lifetime_secs) noexcept {
    if (lifetime_secs <= 120) return Duration::from_millis(std::int64_t{lifetime_secs} * 500);
    return Duration::from_secs(std::int64_t{lifetime_secs} - 60);
}

// Reads the two retry flags, so the same function builds the first request and the reduced ones
// sent by retry_allocate. It returns the error of the first attribute that can't be added.
Result<void, stun::StunBuildError> add_allocate_attributes(const TurnClient& client, stun::StunMessage& m) {
    using stun::StunAttributeType;
    const auto& s = client.settings;
    // 0x11 is 17, the IP protocol number of UDP, followed by three reserved zero bytes.
    const std::array<std::uint8_t, 4> udp = {0x11, 0, 0, 0};
    if (auto r = stun::add_attribute(m, StunAttributeType::RequestedTransport, udp); !r) return r;
    if (s.requested_lifetime) {
        const std::uint32_t v = requested_seconds(*s.requested_lifetime);
        const std::array<std::uint8_t, 4> b = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
        if (auto r = stun::add_attribute(m, StunAttributeType::Lifetime, b); !r) return r;
    }
    if (s.want_dont_fragment && !client.retried_without_dont_fragment) {
        if (auto r = stun::add_attribute(m, StunAttributeType::DontFragment, ByteView{}); !r) return r;
    }
    // A token stands for a port that is already reserved, so nothing about port parity or family
    // follows it; allocate turns those combinations down beforehand.
    if (s.use_reservation_token && !client.retried_without_even_port) {
        return stun::add_attribute(m, StunAttributeType::ReservationToken, s.reservation_token);
    }
    if (s.even_port != EvenPortRequest::None && !client.retried_without_even_port) {
        // The top bit asks the server to hold the next higher port as well, for which it hands out
        // a reservation token.
        const std::array<std::uint8_t, 1> v = {s.even_port == EvenPortRequest::ReserveNext ? std::uint8_t{0x80}
                                                                                          : std::uint8_t{0x00}};
        if (auto r = stun::add_attribute(m, StunAttributeType::EvenPort, v); !r) return r;
    }
    switch (s.family) {
        case FamilyRequest::V4:
            return stun::add_attribute(m, StunAttributeType::RequestedAddressFamily, std::array<std::uint8_t, 4>{1, 0, 0, 0});
        case FamilyRequest::V6:
            return stun::add_attribute(m, StunAttributeType::RequestedAddressFamily, std::array<std::uint8_t, 4>{2, 0, 0, 0});
        case FamilyRequest::Dual:
            return stun::add_attribute(m, StunAttributeType::AdditionalAddressFamily, std::array<std::uint8_t, 4>{2, 0, 0, 0});
        case FamilyRequest::None:
            break;
    }
    return {};
}

// Handles two refusals by dropping the optional wish behind them and sending Allocate again. The
// flags are not cleared here, so each wish is dropped once at most and the retries end after two.
// False means that no new request went out.
bool retry_allocate(TurnClient& client, std::uint16_t code, const stun::StunView& view, Instant now) {
    const auto& s = client.settings;
    bool retry = false;
    if (code == 508 && (s.even_port != EvenPortRequest::None || s.use_reservation_token) &&
        !client.retried_without_even_port) {
        client.retried_without_even_port = true;
        retry = true;
    } else if (code == 420 && s.want_dont_fragment && !client.retried_without_dont_fragment) {
        bool listed = false;
        if (auto a = stun::find_attribute(view, stun::StunAttributeType::UnknownAttributes)) {
            // The attribute is a list of 16-bit types in network order, so 00 1A names
            // DONT-FRAGMENT; a stray last byte is skipped. Without that entry the 420 is about
            // something else and a retry would not help.
            for (std::size_t i = 0; i + 1 < a->value.size(); i += 2) {
                if (((a->value[i] << 8) | a->value[i + 1]) == stun::to_u16(stun::StunAttributeType::DontFragment)) {
                    listed = true;
                }
            }
        }
        if (listed) {
            client.retried_without_dont_fragment = true;
            retry = true;
        }
    }
    return retry && send_request(client, TurnRequest{TurnRequestKind::Allocate, std::nullopt, {}, {}, 0}, now) == kSent;
}

void on_success(TurnClient& client, const TurnTransaction& done, const stun::StunView& view, Instant now) {
    switch (done.request.kind) {
        case TurnRequestKind::Allocate:
            // A success that arrives in another state must not set up the allocation again.
            if (client.state == TurnState::Allocating) allocate_success(client, view, now);
            return;
        case TurnRequestKind::Refresh:
            refresh_success(client, done, view, now);
            return;
        case TurnRequestKind::CreatePermission:
            for (const IpAddress& ip : done.request.peers) install_permission(client, ip, now);
            return;
        case TurnRequestKind::ChannelBind:
            channel_bind_success(client, done.request, now);
            return;
    }
}

// The client can't go on without its allocation, so a failed Allocate or Refresh closes it. The
// other two go to their own handlers; a failed channel bind costs only that channel, unless the
// error code is 400.
void transaction_failed(TurnClient& client, const TurnTransaction& done, const TurnError& error, Instant now) {
    switch (done.request.kind) {
        case TurnRequestKind::Allocate:
        case TurnRequestKind::Refresh:
            shut_down(client, error);
            return;
        case TurnRequestKind::CreatePermission:
            permission_failed(client, done.request, error);
            return;
        case TurnRequestKind::ChannelBind:
            channel_bind_failed(client, done.request, error, now);
            return;
    }
}

// Clears what could still fall due but keeps both queues, so the caller can go on polling the last
// messages and events. No event is pushed here; that is left to the functions that call it.
void close(TurnClient& client) {
    client.state = TurnState::Closed;
    client.transactions.clear();
    client.refresh_at.reset();
    client.permissions.clear();
    client.channels.clear();
    client.cooldowns.clear();
    client.revoked_peers.clear();
}

void shut_down(TurnClient& client, const TurnError& error) {
    close(client);
    client.event_queue.push_back({TurnEvent::Failed{error}});
}

std::uint8_t allocate(TurnClient& client, Instant now) {
    if (client.state != TurnState::Idle) return kNotIdle;
    const auto& s = client.settings;
    // TURN doesn't allow these combinations, so they are turned down before a request is spent on
    // them.
    if (s.use_reservation_token) {
        if (s.even_port != EvenPortRequest::None) return kTokenWithEvenPort;
        if (s.family != FamilyRequest::None) return kTokenWithFamily;
    } else if (s.family == FamilyRequest::Dual && s.even_port == EvenPortRequest::ReserveNext) {
        return kDualWithReserve;
    }
    const std::uint8_t sent = send_request(client, TurnRequest{TurnRequestKind::Allocate, std::nullopt, {}, {}, 0}, now);
    // A refused send leaves the client Idle, and allocate can be called again.
    if (sent != kSent) return sent;
    client.state = TurnState::Allocating;
    return kSent;
}

// Only asks for the release; the client stays Allocated until refresh_success closes it.
// refresh_at is cleared so that due_work doesn't renew the allocation in the meantime.
std::uint8_t deallocate(TurnClient& client, Instant now) {
    if (client.state != TurnState::Allocated) return kNotAllocated;
    const auto saved = client.refresh_at;
    client.refresh_at.reset();
    const std::uint8_t sent = send_request(client, TurnRequest{TurnRequestKind::Refresh, 0u, {}, {}, 0}, now);
    // A refused call changes nothing.
    if (sent != kSent) client.refresh_at = saved;
    return sent;
}

TurnInput receive(TurnClient& client, ByteView datagram, Instant now) {
    if (datagram.empty()) return TurnInput::NotTurn;
    // The first byte separates protocols that share a socket: 0x40 to 0x4F is ChannelData, 0 to 3
    // is STUN, and anything else goes back to the caller as NotTurn.
    if (datagram[0] >= 0x40 && datagram[0] <= 0x4F) return read_channel_data(client, datagram);
    if (datagram[0] > 3) return TurnInput::NotTurn;
    auto header = stun::check_header(datagram);
    if (!header || header.value().message_length != datagram.size()) return TurnInput::NotTurn;
    const stun::StunView& view = header.value();
    switch (view.stun_class) {
        case stun::StunClass::Request:
            return TurnInput::NotTurn;
        case stun::StunClass::Indication:
            return read_data_indication(client, view);
        case stun::StunClass::Success:
        case stun::StunClass::Error:
            break;
    }
    if (client.state != TurnState::Closed) handle_response(client, view, now);
    return TurnInput::Consumed;
}

void handle_timeout(TurnClient& client, Instant now) {
    if (client.state == TurnState::Closed) return;
    // Collects IDs rather than positions, because a timer may remove transactions or close the
    // client; each ID is looked up again and skipped if it is gone.
    std::vector<stun::TransactionId> due;
    for (const auto& t : client.transactions) {
        if (t.deadline <= now) due.push_back(t.transaction_id);
    }
    for (const auto& id : due) {
        if (client.state == TurnState::Closed) return;
        const auto it = std::ranges::find(client.transactions, id, &TurnTransaction::transaction_id);
        if (it == client.transactions.end()) continue;
        transaction_timer(client, static_cast<std::size_t>(it - client.transactions.begin()), now);
    }
    due_work(client, now);
}

// Gives the earliest time at which handle_timeout has work, or nullopt when closed or when nothing
// is scheduled. Ask again after any call that changes the client, since deadlines move.
std::optional<Instant> next_deadline(const TurnClient& client) {
    if (client.state == TurnState::Closed) return std::nullopt;
    std::optional<Instant> best;
    auto consider = [&](Instant i) {
        if (!best || i < *best) best = i;
    };
    for (const auto& t : client.transactions) consider(t.deadline);
    if (client.state == TurnState::Allocated) {
        if (client.refresh_at) consider(*client.refresh_at);
        if (auto p = peer_deadline(client)) consider(*p);
    }
    return best;
}

// Still works after close, which is how Failed and Released reach the caller.
std::optional<TurnEvent> poll_event(TurnClient& client) {
    if (client.event_queue.empty()) return std::nullopt;
    TurnEvent e = std::move(client.event_queue.front());
    client.event_queue.pop_front();
    return e;
}

std::optional<std::vector<std::uint8_t>> poll_transmit(TurnClient& client) {
    if (client.transmit_queue.empty()) return std::nullopt;
    auto m = std::move(client.transmit_queue.front());
    client.transmit_queue.pop_front();
    return m;
}

// IDs beyond the capacity are dropped. Each one must be fresh and unpredictable, as STUN matches
// responses to requests by it.
void take_transaction_id(TurnClient& client, const stun::TransactionId& id) {
    if (client.id_pool.size() < kIdPoolCapacity) client.id_pool.push_back(id);
}

std::size_t transaction_ids_wanted(const TurnClient& client) noexcept {
    return client.id_pool.size() >= kIdPoolCapacity ? 0 : kIdPoolCapacity - client.id_pool.size();
}

void close_on_stream_loss(TurnClient& client) {
    if (!client.over_stream()) return;
    // Queued messages have no connection left to go out on. The state check below keeps a second
    // call from pushing another Failed event.
    client.transmit_queue.clear();
    if (client.state != TurnState::Closed) shut_down(client, {TurnError::ConnectionClosed{}});
}

}  // namespace brenvo::turn
