#pragma once
// The agent's numbers and the records other user-agent layers own, with only
// the fields the agent core reads or writes: accounts, their location,
// registrations, subscriptions, publications and out-of-dialog MESSAGEs. The
// layers that own them add the rest of their fields.

#include <array>
#include <cstdint>
#include "base/fifo.h"
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ip.h"
#include "base/time.h"
#include "core/auth/digest.h"
#include "core/endpoint/types.h"
#include "core/message/raw_message.h"
#include "core/message/uri.h"
#include "ua/privacy.h"

namespace brenvo::stir {
struct StirSigner;
}
namespace brenvo::locate {
struct Locator;
}
namespace brenvo::subscription {
struct Details;
}

namespace brenvo::agent {

struct PublicationOutcome;  // the publication layer's (ua/publish.h)

using endpoint::DialogId;
using endpoint::Protocol;
using endpoint::RawMessage;
using endpoint::SharedBuffer;
using endpoint::SharedText;
using endpoint::SlotHandle;
using endpoint::TransportId;
// A client transaction of the endpoint, as the agent's request maps key it.
using RequestKey = endpoint::TransactionId;

using AccountId = std::uint32_t;
using CallHandle = std::uint32_t;
using SubscriptionHandle = std::uint32_t;
using MessageHandle = std::uint32_t;
using ProbeHandle = std::uint32_t;
using PublicationHandle = std::uint32_t;
using StatusCode = std::uint16_t;

// What a registrar told in its 2xx.
struct RegistrarInfo {
    std::vector<std::string> service_route;
    std::optional<std::string> public_gruu;
    std::optional<std::string> temporary_gruu;
    std::vector<std::string> associated;
};

// RFC 8599 push parameters of an account's REGISTER Contact.
struct PushBinding {
    std::string provider;
    std::string prid;  // the device token
    std::optional<std::string> param;
    bool wakes_itself = false;  // the device refreshes its binding without a push
};

// What an account signs its calls with: the key held shared (copies of the
// signer never copy the key), the attestation level and the signer's counter.
struct AccountSigner {
    std::shared_ptr<const stir::StirSigner> key;
    std::string number;  // to sign as
    char attestation = 'A';
    std::uint64_t counter = 0;
    bool flag = false;
};

class AccountMap;

// The contact, the address of record and the transport are what the accounts
// map files an account under to find it for a request: a record in the map
// changes them only through the map, which files it again. A record not yet
// in the map takes them as built (the `with_` steps take the record by value).
struct AccountRecord {
    AccountRecord() = default;
    AccountRecord(uri::Uri address_of_record, std::string contact_uri, std::optional<TransportId> flow_transport)
        : address_of_record_(std::move(address_of_record)),
          flow_transport_(flow_transport),
          contact_uri_(std::move(contact_uri)) {}

    const uri::Uri& address_of_record() const noexcept { return address_of_record_; }
    const std::optional<TransportId>& flow_transport() const noexcept { return flow_transport_; }
    const std::string& contact_uri() const noexcept { return contact_uri_; }  // the account's contact URI text

    [[nodiscard]] AccountRecord with_address_of_record(uri::Uri u) && {
        address_of_record_ = std::move(u);
        return std::move(*this);
    }
    [[nodiscard]] AccountRecord with_flow_transport(std::optional<TransportId> t) && {
        flow_transport_ = t;
        return std::move(*this);
    }
    [[nodiscard]] AccountRecord with_contact_uri(std::string c) && {
        contact_uri_ = std::move(c);
        return std::move(*this);
    }

    std::optional<uri::Uri> registrar;
    std::optional<uri::Uri> server_uri;  // the server RFC 3263 locates
    std::optional<std::string> display_name;
    std::string from;  // the From value every request of the account carries
    bool registers = false;
    std::optional<Protocol> stream_protocol;
    std::optional<Duration> keepalive;
    std::optional<SocketAddress> server_address;
    std::optional<SocketAddress> target_in_use;
    bool has_instance = false;  // an instance identifier (+sip.instance) is configured
    std::optional<std::string> websocket_host;
    std::optional<std::string> websocket_resource;

    // Kept by the accounts layer (src/ua/accounts.h).
    std::vector<SharedText> realms;          // configured; empty: learn them
    std::vector<SharedText> learned_realms;  // from challenges
    std::vector<std::pair<std::string, std::string>> register_headers;
    std::vector<std::string> accepted_message_types;
    std::vector<IpAddress> trusted_peers;
    std::optional<uri::Uri> quality_report_uri;
    Duration expires = Duration::from_secs(3600);
    std::optional<Duration> session_interval = Duration::from_secs(1800);
    std::optional<PushBinding> push;
    // Replaced whole on every change; the secrets inside wipe themselves.
    std::shared_ptr<const auth::AuthCredentials> credentials;
    std::optional<std::string> instance_id;
    privacy::Privacy privacy;
    // Incoming calls: 0 not verified, 1 verdict reported, 2 refused unless valid.
    std::uint8_t stir_verification = 1;
    std::optional<std::uint32_t> timer_request;  // the session timer a placed call asks for; none: no timer
    bool ask_naptr = false;
    bool located = true;
    std::optional<std::array<std::uint8_t, 32>> tls_pin;
    std::optional<AccountSigner> stir_signer;
    std::optional<std::array<std::uint8_t, 16>> origination_id;  // RFC 8588

private:
    friend class AccountMap;
    uri::Uri address_of_record_;
    std::optional<TransportId> flow_transport_;
    std::string contact_uri_;
};

// One located target: an address, or an entry marked unusable.
struct LocatedTarget {
    SocketAddress address;
    bool unusable = false;
};

// An account's RFC 3263 location state.
struct LocateState {
    std::vector<LocatedTarget> targets;  // in RFC 3263 section 4.3 order
    std::size_t index = 0;               // of the target in use
    std::optional<Instant> retry_at;  // when to locate again

    // Kept by the account location layer (src/ua/locate.h).
    std::shared_ptr<locate::Locator> machine;  // the running location, if any
    std::uint32_t failures = 0;
    std::optional<bool> waiting_register;  // a REGISTER waiting for an address; true: an unregister
};

enum class RegistrationState : std::uint8_t {
    Idle = 0,
    Registering = 1,
    Registered = 2,
    Refreshing = 3,
    Unverified = 4,
    Retrying = 5,
    Unregistered = 6,
    Failed = 7,
    Restored = 8,
    NotRegistering = 9,
};

// Whether the registration holds, or is about to hold, a binding at its registrar: the
// states a keep-alive keeps and a network change makes doubtful.
constexpr bool binding_live(RegistrationState s) noexcept {
    switch (s) {
        case RegistrationState::Registering:
        case RegistrationState::Registered:
        case RegistrationState::Refreshing:
        case RegistrationState::Retrying:
        case RegistrationState::Restored: return true;
        case RegistrationState::Idle:
        case RegistrationState::Unverified:
        case RegistrationState::Unregistered:
        case RegistrationState::Failed:
        case RegistrationState::NotRegistering: return false;
    }
    return false;
}

enum class RegisterKind : std::uint8_t { Register = 0, Refresh = 1, Unregister = 2, Retarget = 3 };

struct RegistrationRecord {
    RegistrationState state = RegistrationState::Idle;
    std::optional<RequestKey> in_flight;
    bool unregister = false;
    bool refresh_now = false;  // the immediate-refresh mark
    std::optional<Instant> deadline;
    RegisterKind pending = RegisterKind::Register;
    std::optional<RegistrarInfo> registrar;
    // The response a parked REGISTER kept when its retry was given up; the sweep settles it.
    std::optional<RawMessage> settlement;
    bool held_for_retry = false;

    // Kept by the registration layer (src/ua/registration.h).
    SharedText call_id;
    std::uint32_t cseq = 0;  // of the last REGISTER sent
    std::uint32_t failures = 0;
    Duration expiry_wanted = Duration::from_secs(3600);
    std::vector<std::string> stale_contacts;
    std::optional<Instant> binding_expiry;
    std::optional<Duration> time_to_ready;
    std::uint64_t push_lead = 0;
    enum class LeadState : std::uint8_t { Given, NotGiven, NothingHeard };
    LeadState lead_state = LeadState::NothingHeard;
    bool push_accepted = false;
    std::optional<RawMessage> last_challenge;
    std::optional<RequestKey> challenge_waiting;
    bool expiry_raised = false;
};

enum class SubscriptionState : std::uint8_t { Requesting, Pending, Active, Retrying };
enum class SubscriptionAction : std::uint8_t { AwaitNotify, Refresh, Retry };

struct SubscriptionRecord {
    std::optional<AccountId> account;
    SubscriptionState state = SubscriptionState::Requesting;
    std::uint32_t failures = 0;
    Duration requested = Duration::from_secs(3600);
    std::optional<Duration> granted;
    std::optional<Instant> expires_at;
    std::optional<Instant> action_at;
    SubscriptionAction action = SubscriptionAction::AwaitNotify;
    std::optional<Instant> action_second;  // cleared with the action deadline
    bool refresh_retry = false;
    std::optional<RawMessage> challenge;  // the 401 or 407 that challenged its SUBSCRIBE
    std::optional<RequestKey> pending_key;
    SharedText call_id;
    std::string local_tag;
    std::string event;                    // the package
    std::optional<std::string> event_id;  // its id parameter
    std::optional<DialogId> dialog;
    std::optional<std::string> remote_tag;  // of the dialog
    std::optional<Instant> fork_window_end;
    std::uint32_t sequence = 0;  // raised by every SUBSCRIBE sent and every dialog forgotten
    bool parked = false;
    std::optional<StatusCode> settlement;

    // Kept by the subscription layer (src/ua/subscription.h): what the
    // application asked for, the ending flag and the documents read.
    std::shared_ptr<subscription::Details> details;
};

struct PendingMessage {
    std::optional<AccountId> account;
    std::optional<RawMessage> challenge;
    std::optional<RequestKey> pending_key;
    bool parked = false;
    std::optional<std::optional<StatusCode>> settlement;
};

// One body of a PUBLISH: its content type and shared bytes.
struct Document {
    std::string content_type;
    SharedBytes body;
};

// What a PUBLISH does to the publication (RFC 3903 section 4).
enum class PublishKind : std::uint8_t {
    Initial,  // a new publication: body, no SIP-If-Match
    Refresh,  // SIP-If-Match, no body
    Modify,   // SIP-If-Match and body
    Remove,   // SIP-If-Match, Expires 0, no body
};

// One PUBLISH of a publication.
struct PublishRequest {
    Duration expires;
    std::string event;
    std::optional<std::string> if_match;
    std::optional<Document> body;
    PublishKind kind = PublishKind::Initial;
};

struct PublicationRecord {
    std::optional<AccountId> account;
    std::optional<StatusCode> challenge_marker;  // set by a 401 or 407
    std::optional<PublishRequest> in_flight;
    std::vector<PublishRequest> queue;  // the outbox: made, not yet handed to the endpoint
    std::optional<RequestKey> pending_key;  // the challenged request waiting for credentials
    std::optional<Instant> refresh_at;
    std::optional<Instant> expires_at;  // when the granted lifetime runs out
    bool parked = false;
    bool settlement = false;

    // Kept by the publication layer (src/ua/publish.h).
    struct PendingUpdate {
        std::optional<Document> document;  // none: a removal
    };
    std::optional<PendingUpdate> pending;  // the latest change asked for while a request was out
    Fifo<std::shared_ptr<const PublicationOutcome>> events;  // not yet reported, at most 64
    Duration expires = Duration::from_secs(3600);  // the lifetime asked for
    std::string event;                             // the Event package
    std::optional<std::string> entity_tag;         // SIP-ETag of the last success
    std::optional<Document> document;              // what is published
    uri::Uri target;                               // Request-URI and To
    bool presence = false;                         // the account's presence publication
};

enum class CallState : std::uint8_t {
    Calling,
    Incoming,
    Ringing,
    EarlyMedia,
    Confirmed,
    Consulting,
    Terminating,
    Terminated,
};

// A transfer asked for by a REFER, and its transfer subscription.
struct TransferRecord {
    std::uint8_t state = 0;  // 0: accepted, no call linked
    std::optional<std::uint32_t> id;  // the REFER's CSeq number
    std::optional<Instant> expires_at;
    StatusCode last_status = 100;
    bool ended = false;
    std::optional<SlotHandle> refer_transaction;  // kept for the application's answer
    uri::Uri target;
    bool attended = false;
    std::optional<std::uint32_t> linked_call;  // state 1: the call placed for the transfer
};

// The call record itself is the call layer's: ua/call/record.h.
struct CallRecord;

}  // namespace brenvo::agent
