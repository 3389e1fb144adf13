#pragma once
// A call as the user agent keeps it: one record per call in the agent's
// `calls`, placed from here or offered by a far end, with the handles of its
// transactions and dialog, what the far end said about itself, the session
// descriptions of both ends and the state other call layers keep inside it.
// The agent's side maps that find a call from a transaction, dialog or request
// live in the agent (ua/agent.h). The read-only lookups over the record are
// below; they never fail and answer an unknown handle with a fixed value.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/ip.h"
#include "base/result.h"
#include "base/time.h"
#include "core/endpoint/types.h"
#include "core/message/raw_message.h"
#include "core/message/uri.h"
#include "core/sdp/model.h"
#include "ua/events.h"
#include "ua/reason.h"
#include "ua/records.h"
#include "ua/refer.h"
#include "ua/text.h"

namespace brenvo::agent {

struct Agent;
struct CallIdentity;

// A server transaction as a call keeps it: INVITE or non-INVITE, and its slot.
using TransactionHandle = SlotHandle;

// One header field: name and value texts.
using HeaderField = std::pair<std::string, std::string>;

// One value of a Reason header field (RFC 3326).
using Reason = reason::Reason;

// Where a call's INVITE goes when it does not go to the account's server.
struct ExplicitDestination {
    TransportId transport = 0;
    SocketAddress address;
    friend bool operator==(const ExplicitDestination&, const ExplicitDestination&) = default;
};

// What `call::place` is asked to do; kept on the call to build its INVITE again.
struct PlaceRequest {
    std::vector<HeaderField> headers;  // the application's extra fields, in order
    uri::Uri target;
    std::optional<SharedBytes> offer;
    std::shared_ptr<const std::string> recording_metadata;  // a recording-server leg's document
    std::optional<ExplicitDestination> destination;
    bool keep_all_forks = false;
    bool focus = false;
    bool follow_redirects = false;
};

// A server transaction of the call and its kind.
struct ServerTransaction {
    bool invite = false;
    SlotHandle slot;
    friend bool operator==(const ServerTransaction&, const ServerTransaction&) = default;
};

// A far-end offer in a re-INVITE, UPDATE or PRACK waiting for this end's answer.
struct WaitingOffer {
    ServerTransaction transaction;
    sdp::SessionDescription offer;
    std::uint32_t answer_route = 0;  // 0: in the response to the offering request; 1: in the PRACK's
    std::optional<endpoint::ProvisionalId> provisional;  // route 1: what the PRACK acknowledged
    // Route 0: the offering request, whose session-timer request the 2xx takes.
    std::optional<message::RawMessage> request;
};

// This end's offer in a re-INVITE or UPDATE, in flight or waiting for a retry.
struct PendingOffer {
    std::optional<sdp::SessionDescription> description;  // none: a refresh by UPDATE
    std::optional<RequestKey> transaction;               // none while it waits for its retry
    bool hold = false;
    bool retried = false;
    bool stale = false;
    std::uint8_t kind = 0;  // 0 engine re-offer, 1 hold or resume, 2 session refresh
};

// The unacknowledged reliable provisional response of an incoming call.
struct DeferredAnswer {
    std::optional<endpoint::ProvisionalId> provisional;  // what its PRACK names
    bool had_description = false;  // the 2xx waits for its PRACK
    std::optional<std::string> parked;  // the answer `call::answer` parked meanwhile
};

// Redirect following: targets tried, still to try, and the one in use.
struct Redirection {
    std::vector<uri::Uri> tried;    // in order; the first is the placed target
    std::vector<uri::Uri> pending;  // in the order to try
    std::optional<uri::Uri> current;  // the Request-URI of the call's next INVITE
};

// What a call keeps of its session timer.
struct SessionTimer {
    std::uint64_t interval = 0;  // seconds
    std::optional<Instant> deadline;
    std::uint64_t minimum = 90;  // the Min-SE this end honours, seconds
    bool refresher_here = false;
    bool retried_422 = false;  // a 422 has already raised the interval once
};

// The session interval, in seconds, a placed call asks for; none asks for no timer.
using TimerRequest = std::optional<std::uint32_t>;

// A request a call sent inside its dialog, as the request map keeps it.
struct CallRequest {
    CallHandle call = 0;
    message::Method::Tag method = message::Method::Tag::Extension;
    std::string extension;  // the method text of an extension method
};

// What the first 2xx of a placed call's INVITE settled.
struct ConfirmedInvite {
    std::optional<DialogId> dialog;  // none: ended before any 2xx, which may still come
    bool offer_sent = false;
};

// An in-call request challenged with 401 or 407, waiting for its resend.
struct ParkedRequestChallenge {
    CallHandle call = 0;
    message::Method::Tag method = message::Method::Tag::Extension;
    StatusCode status = 0;
    bool resend_waiting = false;  // the resend waits for a stream transport
};

// A call's INVITE challenged with 401 or 407: the call ends after the pump's
// pass unless the resend went out or waits for a transport.
struct ParkedInviteChallenge {
    CallEndCause cause = CallEndCause::Refused;
    StatusCode status = 0;
    std::optional<RawMessage> response;
    bool resend_waiting = false;
};

// An in-dialog request the call sent and still waits on (a REFER).
struct OutstandingRequest {
    RequestKey key;
    std::optional<std::uint32_t> event_id;  // the REFER's CSeq number
};

// A call that sent a REFER: what routes the far end's refer NOTIFYs to it.
struct TransferorMark {
    std::optional<std::uint32_t> event_id;  // the REFER's CSeq number, when known
};

struct CallRecord {
    // Identity and addressing.
    CallHandle handle = 0;
    CallState state = CallState::Calling;
    bool incoming = false;
    std::optional<AccountId> account;
    SharedText call_id;          // a placed call's Call-ID
    std::string local_address;   // the From of a placed call, the To URI in <> of an incoming one
    std::string contact;         // the Contact used when no registration binding applies
    std::string contact_params;  // appended to every Contact: ";isfocus", ";+sip.src"
    bool prefer_temporary_gruu = false;
    TransportId transport = 0;
    std::optional<SocketAddress> destination;
    std::optional<SocketAddress> peer_address;
    bool keep_all_forks = false;
    std::optional<PlaceRequest> place_request;
    std::optional<RawMessage> invite;  // the INVITE that created an incoming call
    std::shared_ptr<const CallIdentity> identity;
    std::vector<HeaderField> headers;  // the application's fields for everything sent from now on

    // Signalling handles.
    std::optional<RequestKey> invite_transaction;         // client, the latest INVITE
    std::optional<SlotHandle> invite_server_transaction;  // server, an incoming call's INVITE
    std::optional<DialogId> dialog;
    std::optional<SlotHandle> ack_pending;  // the server transaction whose 2xx waits for its ACK
    std::optional<OutstandingRequest> pending_request;
    std::uint32_t local_cseq = 1;  // the CSeq number of the call's next INVITE
    std::optional<CallHandle> forked_from;  // a sibling made for a further dialog of this INVITE

    // Flags.
    bool established = false;
    bool cancel_sent = false;
    bool early_update = false;  // the far end allows UPDATE
    bool offer_sent = false;    // the call's INVITE carried a body offered as a session description

    // What the far end said about itself.
    std::optional<uri::Uri> focus_uri;  // its Contact carried isfocus
    std::optional<uri::Uri> remote_target;

    // Session descriptions and hold.
    std::vector<std::uint8_t> stream_directions;
    std::optional<sdp::SessionDescription> local_description;
    std::uint64_t session_version = 0;
    std::optional<sdp::SessionDescription> remote_description;
    bool held_here = false;
    bool held_there = false;
    bool offer_awaits_ack = false;
    std::optional<WaitingOffer> pending_remote_offer;
    std::optional<PendingOffer> pending_local_offer;
    std::optional<Instant> retry_at;
    std::optional<DeferredAnswer> deferred_answer;
    // A placed call's reliable provisional whose offer the application answers
    // before its PRACK goes.
    std::optional<endpoint::ProvisionalId> prack_owed;

    // State other call layers keep here.
    std::optional<Redirection> redirection;
    std::optional<SessionTimer> session_timer;
    TimerRequest timer_request;
    std::uint64_t session_interval = 0;  // what Session-Expires asks for, seconds
    std::optional<TransferRecord> transfer;
    std::optional<refer::ReferRequest> refer_request;  // what the far end's unanswered REFER asks for
    std::optional<std::uint32_t> transfer_origin;
    std::optional<TransferorMark> transferor;
    std::optional<CallHandle> replaced_call;
    std::optional<CallHandle> consultation_of;
    std::optional<CallHandle> consulted_by;
    std::shared_ptr<const std::string> recording_metadata;
    std::optional<std::string> identity_header;
    std::optional<std::string> date_header;
    std::optional<RawMessage> end_message;  // the far end's BYE or CANCEL
    std::vector<Reason> end_reasons;
};

}  // namespace brenvo::agent

namespace brenvo::call {

using agent::Agent;
using agent::CallHandle;
using agent::CallRecord;
using agent::CallState;
using agent::RawMessage;

// The C interface's number of a state: the value plus one; 8 for no call.
constexpr std::uint8_t interface_state(std::uint8_t state) noexcept { return state > 7 ? 8 : state + 1; }

// The record, or null when the handle names no call.
CallRecord* find(Agent& agent, CallHandle call) noexcept;
const CallRecord* find(const Agent& agent, CallHandle call) noexcept;

// Lookups; an unknown handle answers as each says.
std::uint8_t state(const Agent& agent, CallHandle call) noexcept;  // 255
// (held_here, held_there); first byte 2 for no call.
std::pair<std::uint8_t, std::uint8_t> hold_state(const Agent& agent, CallHandle call) noexcept;
std::uint8_t direction(const Agent& agent, CallHandle call) noexcept;  // 0 placed, 1 incoming; 2
std::optional<agent::AccountId> account_of(const Agent& agent, CallHandle call) noexcept;
bool has_offer(const Agent& agent, CallHandle call) noexcept;
std::optional<agent::DialogId> transport_key(const Agent& agent, CallHandle call) noexcept;
// 1 over TLS or WSS, 0 over another transport, 2 unknown.
std::uint8_t signalling_secure(const Agent& agent, CallHandle call) noexcept;
std::vector<agent::HeaderField> copy_headers(const Agent& agent, CallHandle call);
// Who the call is with: an incoming call's caller information (cached, else
// read from its INVITE as untrusted); for a placed call, its own From, the
// placed target and its Call-ID. Null for no call or nothing readable.
std::shared_ptr<const agent::CallIdentity> identity(const Agent& agent, CallHandle call);
std::optional<RawMessage> copy_invite(const CallRecord& record);

// Stores a description this end gives: the first records the stream
// directions; the session version only rises.
void store_local_description(CallRecord& record, sdp::SessionDescription description);

// Stores the far end's latest description and sets `held_there` from it: held
// when it has an active stream and every active stream is sendonly, inactive
// or sent to the null address.
void set_remote_description(CallRecord& record, sdp::SessionDescription description);
void set_remote_description(Agent& agent, CallHandle call, sdp::SessionDescription description);
bool holds_call(const sdp::SessionDescription& description) noexcept;

// Every call handle in ascending order.
std::vector<CallHandle> handles(const Agent& agent);

// Stores a new call under the agent's next call handle and returns it. The
// counter wraps; a number still held by a call or a referral is passed over,
// so a live record is never replaced.
CallHandle insert(Agent& agent, CallRecord record);

// Puts the call on a new INVITE transaction of its own (its first INVITE or a
// resend), keeping the index of calls by INVITE in step.
void set_invite(Agent& agent, CallHandle call, agent::RequestKey invite);
// The calls placed on the INVITE transaction (a call and its fork siblings), ascending.
std::vector<CallHandle> calls_of_invite(const Agent& agent, agent::RequestKey invite);
// Sets or clears the server transaction whose 2xx waits for the call's ACK.
void set_ack_pending(Agent& agent, CallHandle call, std::optional<agent::SlotHandle> server);

// The links by which a call names another: the call its INVITE's Replaces
// names, and the two ends of a consultation. Every write goes through
// `set_link`, which keeps the agent's index of the calls naming each call.
enum class CallLink : std::uint8_t { ReplacedCall, ConsultationOf, ConsultedBy };
inline constexpr CallLink kCallLinks[] = {CallLink::ReplacedCall, CallLink::ConsultationOf, CallLink::ConsultedBy};
std::optional<CallHandle>& link_of(CallRecord& record, CallLink link) noexcept;
const std::optional<CallHandle>& link_of(const CallRecord& record, CallLink link) noexcept;
// Sets or clears one of the call's links; nothing for no call.
void set_link(Agent& agent, CallHandle call, CallLink link, std::optional<CallHandle> target);
// The calls with a link naming `call`, ascending.
std::vector<CallHandle> calls_naming(const Agent& agent, CallHandle call);

// What a far end's message says about it: whether its Allow lists UPDATE
// (never cleared once seen) and whether its first Contact is a focus.
void note_peer_capabilities(Agent& agent, CallHandle call, const RawMessage& message);

// Keeps the far end's BYE or CANCEL and its Reason values for the call's end.
void keep_end_request(Agent& agent, CallHandle call, const RawMessage& message);

// Refuses a Contact or session description naming an address the far end
// cannot reach; a call with no peer address is never refused.
Result<void, agent::UaError> check_reachable(const Agent& agent, CallHandle call, std::string_view contact,
                                             std::optional<std::string_view> description);

}  // namespace brenvo::call
