/*
 * Decides whether an incoming INVITE becomes a call, and carries out what caller verification
 * later asks of that call. accept_invite hands the INVITE to take_invite, which runs its checks in
 * a fixed order; a failed check sends one final response and returns before any record exists. An
 * INVITE that passes is stored as a CallRecord, indexed by its server transaction, given its
 * offer, and passed to verification. Verification works back through VerificationSide, whose
 * methods take a call handle and look the record up again where they need it, since the call may
 * have ended in the meantime.
 */
#include "ua/call/incoming.h"

#include <fmt/core.h>

#include "base/ascii.h"
#include "core/message/typed.h"
#include "core/sdp/parse.h"
#include "ua/announce.h"
#include "ua/body.h"
#include "ua/call/caller_info.h"
#include "ua/call/hangup.h"
#include "ua/call/record.h"
#include "ua/contact.h"
#include "ua/owners.h"
#include "ua/pump.h"
#include "ua/text.h"
#include "ua/timers.h"

namespace brenvo::call {
namespace {

namespace header = message::header;
namespace event = endpoint::event;
using agent::AccountRecord;
using agent::Agent;
using agent::SlotHandle;
using message::HeaderName;
using message::RawMessage;

constexpr std::uint32_t kSmallestSessionInterval = 90;  // RFC 4028 section 4

builder::ResponseSpec bare(std::uint16_t status) { return builder::ResponseSpec(message::StatusCode{status}); }

void respond(Agent& agent, SlotHandle transaction, const builder::ResponseSpec& spec, Instant now) {
    // A refusal that cannot go is the endpoint's to report; nothing is left to undo.
    (void)agent.endpoint.respond_invite(transaction, spec, now);
}

// Null covers both a request that matched no account and an id that has no entry in
// agent.accounts. The pointer refers into that map, so it must not outlive the entry.
const AccountRecord* account_record(const Agent& agent, std::optional<agent::AccountId> id) {
    if (!id) return nullptr;
    const auto found = agent.accounts.find(*id);
    return found == agent.accounts.end() ? nullptr : &found->second;
}

// A status to refuse with, or the handle of the call an allowed Replaces names
// (none without a Replaces).
struct ReplacesVerdict {
    std::optional<std::uint16_t> refusal;
    std::optional<CallHandle> replaced;
};

// Two missing addresses count as equal, while one missing address matches nothing. The whole
// socket address is compared, unlike in trusted_source, which looks at the IP address alone.
bool same_source(const std::optional<SocketAddress>& a, const std::optional<SocketAddress>& b) {
    if (!a && !b) return true;
    return a && b && *a == *b;
}

// RFC 3891 section 3: which dialog a Replaces names, and whether it may be replaced from here.
ReplacesVerdict check_replaces(Agent& agent, const RawMessage& request) {
    message::HeaderElements elements(request, HeaderName::Tag::Replaces);
    std::optional<std::string_view> value;
    std::size_t count = 0;
    while (auto e = message::next_header_element(elements)) {
        // Only the first element is kept, but all are counted, so that a second one can be refused
        // with 400 below.
        if (count++ == 0) value = e;
    }
    // An empty verdict means no Replaces was sent, and the INVITE goes on as an ordinary new call.
    if (count == 0) return {};
    if (count > 1) return {400, {}};
    const auto split = header::split_params(*value);
    const auto to_tag = header::param_value(split.params, "to-tag");
    const auto from_tag = header::param_value(split.params, "from-tag");
    if (to_tag.kind == header::ParamLookup::Kind::Absent || from_tag.kind == header::ParamLookup::Kind::Absent) {
        return {400, {}};
    }
    const bool early_only = header::has_param(split.params, "early-only");
    // The dialog by its identifier (to-tag ours, from-tag the far end's), then its call.
    if (from_tag.value.view().empty()) return {481, {}};
    const auto dialog = agent.endpoint.find_dialog(
        brenvo::dialog::make_key(split.head, to_tag.value.view(), from_tag.value.view()));
    if (!dialog) return {481, {}};
    const auto bound = agent.calls_by_dialog.find(*dialog);
    if (bound == agent.calls_by_dialog.end()) return {481, {}};
    const std::optional<CallHandle> match = bound->second;
    const CallRecord* found = find(agent, *match);
    // The index and the record must agree: a call that has since moved to another dialog is
    // treated as not found.
    if (found == nullptr || found->dialog != *dialog) return {481, {}};
    const CallRecord& replaced = agent.calls.at(*match);
    // The stack's screening policy leaves this decision alone: only the replaced call's own peer may replace it.
    if (!same_source(agent.input.source, replaced.peer_address)) {
        // The counter stops at its maximum instead of wrapping to zero.
        if (agent.admission.refused_by_replaces != UINT64_MAX) ++agent.admission.refused_by_replaces;
        return {403, {}};
    }
    switch (replaced.state) {
        case CallState::Terminating:
        case CallState::Terminated: return {603, {}};
        case CallState::Confirmed:
        case CallState::Consulting:
            // early-only asks to replace a dialog only while it is unanswered, so an answered one
            // gives 486 and is left as it is.
            if (early_only) return {486, {}};
            return {{}, match};
        case CallState::Calling:
        case CallState::Incoming:
        case CallState::Ringing:
        case CallState::EarlyMedia:
            // Only an early dialog this end started may be replaced.
            if (replaced.incoming) return {481, {}};
            return {{}, match};
    }
    // Reached only for a state that no case above names.
    return {481, {}};
}

// Builds the Contact used when the account supplies none, from the local address the input arrived
// on. An address printed as A over Tcp gives sip:A;transport=tcp in angle brackets; without a
// local address the result is empty.
std::string own_contact(const Agent& agent) {
    if (!agent.input.local) return {};
    std::string_view transport;
    // An unknown protocol is treated as UDP, which adds no transport parameter.
    switch (agent.input.local_protocol.value_or(agent::Protocol::Udp)) {
        case agent::Protocol::Udp: break;
        case agent::Protocol::Tcp: transport = ";transport=tcp"; break;
        case agent::Protocol::Tls: transport = ";transport=tls"; break;
        case agent::Protocol::Ws: transport = ";transport=ws"; break;
        case agent::Protocol::Wss: transport = ";transport=wss"; break;
    }
    return fmt::format("<sip:{}{}>", agent.input.local->to_string(), transport);
}

// Trust belongs to an account's own peer list, so an INVITE that matched no account is never
// trusted. The port plays no part in the match.
bool trusted_source(const AccountRecord* account, const std::optional<SocketAddress>& source) {
    if (account == nullptr || !source) return false;
    for (const IpAddress& peer : account->trusted_peers) {
        if (peer == source->ip()) return true;
    }
    return false;
}

// Values other than 0 and 2 fall back to Report, so an unexpected setting neither switches
// verification off nor makes it refuse calls.
stir::StirVerificationMode mode_of(const AccountRecord& account) {
    switch (account.stir_verification) {
        case 0: return stir::StirVerificationMode::Off;
        case 2: return stir::StirVerificationMode::Refuse;
        default: return stir::StirVerificationMode::Report;
    }
}

// Every refusal must return before insert below; up to that point there is no record or index
// entry to undo. The first failing check decides the status, so reordering the checks changes what
// the caller is told.
void take_invite(Agent& agent, const event::IncomingInvite& in, Instant now) {
    const RawMessage& request = in.request;
    const SlotHandle transaction = in.transaction;

    // 1-2: the account, and the option tags this end must support.
    const std::optional<agent::AccountId> account_id = agent::account_for_request(agent, request);
    const AccountRecord* account = account_record(agent, account_id);
    // An INVITE without an account counts as having no instance identifier.
    const auto unsupported = ua_text::option_tags(request, account != nullptr && account->has_instance);
    if (!unsupported.empty()) {
        respond(agent, transaction,
                builder::response_add_header(bare(420), HeaderName::Tag::Unsupported, ua_text::join_tokens(unsupported)),
                now);
        return;
    }
    // 3: the body, and the descriptions the caller takes.
    if (auto refusal = body::refusal(request)) {
        respond(agent, transaction, *refusal, now);
        return;
    }
    if (!accepts_sdp(request)) {
        respond(agent, transaction, bare(406), now);
        return;
    }
    // 4: Replaces.
    const ReplacesVerdict replaces = check_replaces(agent, request);
    if (replaces.refusal) {
        respond(agent, transaction, bare(*replaces.refusal), now);
        return;
    }
    // 5: a session interval below the smallest this end accepts.
    if (const auto expires = timers::read_session_expires(request, false);
        expires && expires->first < kSmallestSessionInterval) {
        // Min-SE tells the caller which interval to try again with. An interval of 60 is refused
        // with Min-SE 90, while 90 itself or no Session-Expires at all passes.
        respond(agent, transaction,
                builder::response_add_header(bare(422), HeaderName::Tag::MinSe, std::to_string(kSmallestSessionInterval)),
                now);
        return;
    }

    // 6-9: addresses, trust and caller information.
    CallRecord record;
    record.incoming = true;
    record.state = CallState::Incoming;
    // The id is kept only when its record was found, so the call never names an account missing
    // from the map at this point.
    record.account = account != nullptr ? account_id : std::nullopt;
    record.invite_server_transaction = transaction;
    // queue_incoming_call reads this INVITE once verification is done, and reports nothing if it
    // is absent.
    record.invite = request;
    // check_replaces compares this address with the source of a later INVITE that wants to replace
    // this call.
    record.peer_address = agent.input.source;
    record.local_address = local_address_text(request);
    if (account != nullptr) record.contact = registration::instance_param(*account);
    if (record.contact.empty()) record.contact = own_contact(agent);
    // The link is only recorded; the call being replaced is not ended or changed in this function.
    record.replaced_call = replaces.replaced;
    const bool trusted = trusted_source(account, agent.input.source);
    if (auto identity = read_caller_info(request, trusted)) {
        record.identity = std::make_shared<const agent::CallIdentity>(std::move(*identity));
    }
    // Stays unset when no caller information was read, and becomes an empty list when it was read
    // but held no asserted identity, so verification can tell the two apart.
    std::optional<std::vector<std::string>> asserted;
    if (record.identity) {
        asserted.emplace();
        for (const auto& p : record.identity->caller.asserted) asserted->push_back(p.uri);
    }

    // 10: the call.
    const CallHandle handle = insert(agent, std::move(record));
    // If the transaction slot still pointed to an older call, it now names this one.
    agent.calls_by_invite_server.insert_or_assign(transaction, handle);
    note_peer_capabilities(agent, handle, request);

    // 11: the offer; one that does not read leaves the call without it.
    if (request.body_length() > 0) {
        if (auto offer = sdp::parse(as_bytes(request.body()), agent.description_limits)) {
            set_remote_description(agent, handle, std::move(*offer));
        }
    }

    // 12-16: caller verification, which reports the call once it has its verdict.
    std::optional<stir::ReceivingAccount> receiving;
    // account is non-null only when account_id holds a value, so the id can be read here.
    if (account != nullptr) receiving = stir::ReceivingAccount{*account_id, mode_of(*account)};
    VerificationSide side(agent);
    // Verification may wait for a certificate long after the event is gone, so it gets its own
    // copy of the request. The side object lives only until this function returns, but it holds
    // nothing except a reference to the agent, so a later step can build another.
    stir::start_verification(agent.verification, side, handle, std::make_shared<const RawMessage>(request), receiving,
                             asserted, now);
}

}  // namespace

std::optional<endpoint::EndpointEvent> accept_invite(Agent& agent, endpoint::EndpointEvent e, Instant now) {
    const auto* invite = std::get_if<event::IncomingInvite>(&e);
    if (invite == nullptr) return e;
    // The INVITE lives inside e, which is destroyed when this function returns; whatever the call
    // needs later has to be copied out by take_invite.
    take_invite(agent, *invite, now);
    return std::nullopt;
}

std::string local_address_text(const RawMessage& request) {
    const auto to = message::to(request);
    if (!to) return {};
    return fmt::format("<{}>", to->addr_spec);
}

// Ranks each range by how exactly it names application/sdp and keeps the best one seen. With
// application/sdp;q=0 followed by a full wildcard, the first scores rank 2 and refuses, the second
// scores rank 0 and is ignored, so the result is false.
bool accepts_sdp(const RawMessage& request) {
    // Without an Accept header, SIP takes application/sdp as accepted.
    if (message::count_headers(request, HeaderName::Tag::Accept) == 0) return true;
    struct Best {
        // Rank 2 is the exact type, 1 any application subtype, 0 the full wildcard; -1 means that
        // no range has matched yet.
        int rank = -1;
        std::size_t params = 0;
        bool accepted = false;
    } best;
    message::HeaderElements elements(request, HeaderName::Tag::Accept);
    while (auto element = message::next_header_element(elements)) {
        const auto range = header::parse_media_type(*element);
        if (!range) continue;
        int rank = -1;
        if (header::media_type_eq(*range, "application", "sdp")) {
            rank = 2;
        } else if (header::media_type_eq(*range, "application", "*")) {
            rank = 1;
        } else if (header::media_type_eq(*range, "*", "*")) {
            rank = 0;
        }
        if (rank < 0) continue;
        // The parameters before q belong to the range (RFC 7231 section 5.3.2); q=0 refuses it.
        std::string_view params = header::media_type_params(*range);
        std::size_t count = 0;
        bool accepted = true;
        while (auto p = header::next_param(params)) {
            if (ascii::iequals(p->name, "q")) {
                const std::string_view q = p->value.value_or("");
                // Matches "0", "0." and "0.000" but not "0.001". A q without a value is not zero,
                // so the range stays accepted.
                const bool zero = q == "0" || (q.size() >= 2 && q.substr(0, 2) == "0." &&
                                               q.substr(2).find_first_not_of('0') == std::string_view::npos);
                accepted = !zero;
                // What follows q is not part of the range and must not count towards how specific
                // it is.
                break;
            }
            if (count != SIZE_MAX) ++count;
        }
        if (rank > best.rank || (rank == best.rank && count > best.params)) {
            best = {rank, count, accepted};
        } else if (rank == best.rank && count == best.params) {
            // Between equally specific ranges one acceptance is enough, whichever order they come
            // in.
            best.accepted = best.accepted || accepted;
        }
    }
    // An Accept header in which nothing matched leaves the rank at -1 and refuses SDP.
    return best.rank >= 0 && best.accepted;
}

void VerificationSide::queue_certificate_wanted(stir::CallId call, std::string_view certificate_url) {
    agent_.events.push(agent::ev::CertificateWanted{static_cast<CallHandle>(call), std::string(certificate_url)});
}

// The invite is dereferenced for the event, so it must not be null.
void VerificationSide::queue_caller_verified(stir::CallId call, std::optional<std::uint32_t> account,
                                             const stir::SharedInvite& invite, const stir::SharedVerdict& verdict) {
    agent_.events.push(agent::ev::CallerVerified{static_cast<CallHandle>(call), account, verdict, *invite});
}

void VerificationSide::queue_incoming_call(stir::CallId call, std::optional<std::uint32_t> account) {
    const CallRecord* record = find(agent_, static_cast<CallHandle>(call));
    if (record == nullptr || !record->invite) return;
    agent_.events.push(agent::ev::IncomingCall{static_cast<CallHandle>(call), account, *record->invite, record->identity});
    // This callback is given no time, so the agent's clock is used, or a default Instant when none
    // is set.
    announce::remember_call(agent_, static_cast<CallHandle>(call), account, *record->invite,
                            agent_.clock.value_or(Instant{}));
}

void VerificationSide::replace_identity(stir::CallId call, const stir::SharedVerdict& verdict) {
    CallRecord* record = find(agent_, static_cast<CallHandle>(call));
    if (record == nullptr || !record->identity) return;
    // The identity is shared with events already queued, so the verdict goes into a fresh copy and
    // those events keep what they were given. An IncomingCall event carries the verdict only if it
    // is queued after this.
    auto copy = std::make_shared<agent::CallIdentity>(*record->identity);
    copy->caller.verification = verdict;
    record->identity = std::move(copy);
}

bool VerificationSide::has_unanswered_invite(stir::CallId call) {
    const CallRecord* record = find(agent_, static_cast<CallHandle>(call));
    // False once a 2xx is waiting for its ACK or the call is established, when a refusal would
    // come too late.
    return record != nullptr && record->invite_server_transaction && !record->ack_pending && !record->established;
}

// Sends the response without changing the call's state; ending the call is left to end_call.
void VerificationSide::respond(stir::CallId call, std::uint16_t code, std::string_view reason, Instant now) {
    const CallRecord* record = find(agent_, static_cast<CallHandle>(call));
    if (record == nullptr || !record->invite_server_transaction) return;
    auto spec = bare(code);
    // An empty reason leaves the response as built from the status code alone.
    if (!reason.empty()) spec = builder::response_with_reason(std::move(spec), reason);
    (void)agent_.endpoint.respond_invite(*record->invite_server_transaction, spec, now);
}

void VerificationSide::end_call(stir::CallId call, std::uint16_t code, Instant now) {
    end(agent_, static_cast<CallHandle>(call), agent::CallEndCause::LocalHangup, code, std::nullopt, now);
}

void VerificationSide::pump_endpoint(Instant now) { agent::pump_endpoint(agent_, now); }

}  // namespace brenvo::call
