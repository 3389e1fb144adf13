/*
 * Looks up, stores and cross-indexes the agent's calls, and derives call facts from what the far
 * end sends. Besides the map of records, the agent holds indexes leading to calls from an INVITE
 * transaction, from a pending ACK and from a call they name. `insert` fills these from a new
 * record, and `set_invite`, `set_ack_pending` and `set_link` afterwards change the field and its
 * index entry together; assigning such a field directly would leave the index stale. Other
 * functions keep hold state, peer capabilities and end reasons in the record. Functions taking a
 * handle go through `find` and accept one that names no call.
 */
#include "ua/call/record.h"

#include "core/message/address.h"
#include "core/message/header_text.h"
#include "core/message/typed.h"
#include "core/sdp/parse.h"
#include "ua/address.h"
#include "ua/agent.h"
#include "ua/call/caller_info.h"
#include "ua/reason.h"

namespace brenvo::call {

using agent::RequestKey;
using Kind = endpoint::TransactionId::Kind;

// The pointer leads into `agent.calls`, so it must not be used once the call has been erased.
CallRecord* find(Agent& agent, CallHandle call) noexcept {
    const auto found = agent.calls.find(call);
    return found == agent.calls.end() ? nullptr : &found->second;
}

const CallRecord* find(const Agent& agent, CallHandle call) noexcept {
    const auto found = agent.calls.find(call);
    return found == agent.calls.end() ? nullptr : &found->second;
}

// `interface_state` turns 255 into 8, its number for no call, as it does with any value above 7.
std::uint8_t state(const Agent& agent, CallHandle call) noexcept {
    const CallRecord* c = find(agent, call);
    return c ? static_cast<std::uint8_t>(c->state) : 255;
}

std::pair<std::uint8_t, std::uint8_t> hold_state(const Agent& agent, CallHandle call) noexcept {
    const CallRecord* c = find(agent, call);
    // A real flag gives 0 or 1, so a first byte of 2 cannot be mistaken for a hold state; the
    // second byte then means nothing.
    if (!c) return {2, 0};
    return {static_cast<std::uint8_t>(c->held_here), static_cast<std::uint8_t>(c->held_there)};
}

std::uint8_t direction(const Agent& agent, CallHandle call) noexcept {
    const CallRecord* c = find(agent, call);
    return c ? static_cast<std::uint8_t>(c->incoming) : 2;
}

std::optional<agent::AccountId> account_of(const Agent& agent, CallHandle call) noexcept {
    const CallRecord* c = find(agent, call);
    return c ? c->account : std::nullopt;
}

// Answers from the stored local description, not from `offer_sent`: a placed call whose offer
// could not be parsed gives false here although its INVITE carried the body.
bool has_offer(const Agent& agent, CallHandle call) noexcept {
    const CallRecord* c = find(agent, call);
    return c && c->local_description.has_value();
}

std::optional<agent::DialogId> transport_key(const Agent& agent, CallHandle call) noexcept {
    const CallRecord* c = find(agent, call);
    return c ? c->dialog : std::nullopt;
}

std::uint8_t signalling_secure(const Agent& agent, CallHandle call) noexcept {
    const CallRecord* c = find(agent, call);
    if (!c) return 2;
    // The dialog's own target when it lives, else the INVITE's transaction.
    std::optional<endpoint::TransactionId> invite;
    // The server transaction is tried first, so an incoming call is judged by the INVITE it
    // received even if a client INVITE is also recorded.
    if (c->invite_server_transaction) {
        invite = endpoint::TransactionId{Kind::InviteServer, *c->invite_server_transaction};
    } else if (c->invite_transaction) {
        invite = *c->invite_transaction;
    }
    std::optional<endpoint::Destination> where;
    if (invite) {
        where = agent.endpoint.destination_of(c->dialog, *invite);
    } else if (c->dialog) {
        // No transaction to fall back on: ask for the dialog alone.
        where = agent.endpoint.destination_of(c->dialog, endpoint::TransactionId{Kind::InviteServer, {}});
    }
    // 2 also covers a call that exists but has neither transaction nor dialog, or whose
    // destination the endpoint cannot tell.
    if (!where) return 2;
    // The conditional operator binds more loosely than ||, so either protocol gives 1.
    return where->protocol == endpoint::Protocol::Tls || where->protocol == endpoint::Protocol::Wss ? 1 : 0;
}

std::vector<agent::HeaderField> copy_headers(const Agent& agent, CallHandle call) {
    const CallRecord* c = find(agent, call);
    return c ? c->headers : std::vector<agent::HeaderField>{};
}

std::shared_ptr<const agent::CallIdentity> identity(const Agent& agent, CallHandle call) {
    const CallRecord* c = find(agent, call);
    if (!c) return nullptr;
    if (c->incoming) {
        // The stored identity wins. Without one the INVITE is read anew on each call, since a
        // const agent leaves no way to keep the result.
        if (c->identity) return c->identity;
        if (!c->invite) return nullptr;
        auto read = read_caller_info(*c->invite, false);
        return read ? std::make_shared<const agent::CallIdentity>(std::move(*read)) : nullptr;
    }
    if (!c->place_request || !c->call_id) return nullptr;
    // `local_address` is the From that was sent, so a call placed with privacy reports the
    // anonymous address here, not the account's.
    auto from = message::header::parse_name_addr(c->local_address);
    if (!from) return nullptr;
    agent::CallIdentity out;
    out.from_uri = std::string(from->addr_spec);
    out.from_display = message::header::display_name(*from).value_or("");
    out.to_uri = std::string(c->place_request->target.text());
    out.call_id = *c->call_id;
    return std::make_shared<const agent::CallIdentity>(std::move(out));
}

std::optional<RawMessage> copy_invite(const CallRecord& record) {
    if (!record.invite) return std::nullopt;
    return message::to_shared(*record.invite);
}

void store_local_description(CallRecord& record, sdp::SessionDescription description) {
    // Only the first description sets the stream directions, one entry per media section in order;
    // later ones replace the description and leave the directions alone.
    if (!record.local_description) {
        record.stream_directions.clear();
        for (const auto& m : description.media) {
            record.stream_directions.push_back(static_cast<std::uint8_t>(sdp::media_direction(description, m)));
        }
    }
    // With version 5 stored, a description carrying version 4 still becomes the local description,
    // but `session_version` stays 5.
    if (description.origin.session_version > record.session_version) {
        record.session_version = description.origin.session_version;
    }
    record.local_description = std::move(description);
}

namespace {

// 0.0.0.0 or ::, a trailing slash and TTL ignored; a host name is not null.
bool null_address(const sdp::Connection& connection) {
    std::string_view address = connection.address;
    address = address.substr(0, address.find('/'));
    const auto ip = IpAddress::parse(address);
    return ip && address::is_unspecified(*ip);
}

}  // namespace

// A single stream that is still open decides against hold. Audio on port 4000 as sendonly with
// video on port 0 is held; give the video port 5000, sendrecv and an ordinary address, and the
// call is not held.
bool holds_call(const sdp::SessionDescription& description) noexcept {
    bool any_active = false;
    for (const auto& m : description.media) {
        // Port 0 marks a stream that is refused or switched off, so it has no say in the result.
        if (m.port == 0) continue;
        any_active = true;
        const auto direction = sdp::media_direction(description, m);
        if (direction == sdp::Direction::SendOnly || direction == sdp::Direction::Inactive) continue;
        // A stream's own connection line overrides the session-level one; with neither present the
        // null-address test does not apply.
        const auto& connection = m.connection ? m.connection : description.connection;
        if (connection && null_address(*connection)) continue;
        return false;
    }
    // Still false when no stream had a port, so a description with everything switched off does
    // not count as hold.
    return any_active;
}

void set_remote_description(CallRecord& record, sdp::SessionDescription description) {
    // Has to come before the move below, which empties `description`.
    record.held_there = holds_call(description);
    record.remote_description = std::move(description);
}

void set_remote_description(Agent& agent, CallHandle call, sdp::SessionDescription description) {
    if (CallRecord* c = find(agent, call)) set_remote_description(*c, std::move(description));
}

std::vector<CallHandle> handles(const Agent& agent) {
    std::vector<CallHandle> out;
    out.reserve(agent.calls.size());
    for (const auto& entry : agent.calls) out.push_back(entry.first);
    return out;
}

CallHandle insert(Agent& agent, CallRecord record) {
    CallHandle handle = agent::take(agent.next.calls);
    // Every number in use: the map is as large as the number space, which no
    // agent reaches; the first free number after a wrap is taken.
    while (agent.calls.count(handle) != 0 || agent.referrals.count(handle) != 0) {
        handle = agent::take(agent.next.calls);
    }
    // The record carries its own handle, so code holding just the record can still name the call.
    record.handle = handle;
    // A fork sibling comes with the INVITE of the call it was forked from.
    if (record.invite_transaction) agent.calls_of_invite.emplace(*record.invite_transaction, handle);
    // One call per server transaction: a new entry takes over the key, which is why
    // `set_ack_pending` checks the owner before it erases.
    if (record.ack_pending) agent.calls_by_ack.insert_or_assign(*record.ack_pending, handle);
    // An incoming call comes with the call its Replaces names.
    for (const CallLink link : kCallLinks) {
        // Two links to the same call make one pair in the index, which `set_link` allows for when
        // it removes one.
        if (const auto& target = link_of(record, link)) agent.calls_naming.emplace(*target, handle);
    }
    // Comes last because the index entries above are read from `record`, which is moved away here.
    agent.calls.emplace(handle, std::move(record));
    return handle;
}

void set_invite(Agent& agent, CallHandle call, agent::RequestKey invite) {
    CallRecord* c = find(agent, call);
    if (c == nullptr) return;
    // The old pair must go while the old transaction is still in the record; after the assignment
    // its key would be lost.
    if (c->invite_transaction) agent.calls_of_invite.erase({*c->invite_transaction, call});
    c->invite_transaction = invite;
    agent.calls_of_invite.emplace(invite, call);
}

// The index is ordered by transaction, then handle, so the search starts at the lowest handle and
// stops at the next transaction. Pairs (K,3), (K,7) and (L,2) give 3 and 7 for K.
std::vector<CallHandle> calls_of_invite(const Agent& agent, agent::RequestKey invite) {
    std::vector<CallHandle> found;
    for (auto it = agent.calls_of_invite.lower_bound({invite, 0});
         it != agent.calls_of_invite.end() && it->first == invite; ++it) {
        const CallRecord* c = find(agent, it->second);
        // An entry can outlast its call or the call's use of this INVITE, so it counts only if the
        // record still agrees.
        if (c != nullptr && c->invite_transaction == invite) found.push_back(it->second);
    }
    return found;
}

void set_ack_pending(Agent& agent, CallHandle call, std::optional<agent::SlotHandle> server) {
    CallRecord* c = find(agent, call);
    if (c == nullptr) return;
    // Another call may have taken this key over since, so the entry is erased only while it still
    // leads to this call; otherwise that call's ACK would no longer find it.
    if (c->ack_pending) {
        if (const auto bound = agent.calls_by_ack.find(*c->ack_pending);
            bound != agent.calls_by_ack.end() && bound->second == call) {
            agent.calls_by_ack.erase(bound);
        }
    }
    c->ack_pending = server;
    if (server) agent.calls_by_ack.insert_or_assign(*server, call);
}

std::optional<CallHandle>& link_of(CallRecord& record, CallLink link) noexcept {
    switch (link) {
        case CallLink::ReplacedCall: return record.replaced_call;
        case CallLink::ConsultationOf: return record.consultation_of;
        case CallLink::ConsultedBy: return record.consulted_by;
    }
    // Reached only by a value outside the three enumerators; it gives the function a reference to
    // return on every path.
    return record.replaced_call;
}

const std::optional<CallHandle>& link_of(const CallRecord& record, CallLink link) noexcept {
    // The cast lets both overloads share one switch. The other overload just picks a field, and
    // the result is const again on return.
    return link_of(const_cast<CallRecord&>(record), link);
}

namespace {

// Called after a link has been overwritten, to learn whether one of the others still names the
// same call.
bool names(const CallRecord& record, CallHandle other) noexcept {
    return record.replaced_call == other || record.consultation_of == other || record.consulted_by == other;
}

}  // namespace

void set_link(Agent& agent, CallHandle call, CallLink link, std::optional<CallHandle> target) {
    CallRecord* c = find(agent, call);
    if (c == nullptr) return;
    std::optional<CallHandle>& slot = link_of(*c, link);
    const std::optional<CallHandle> old = slot;
    // Written before `names` is asked, which must see the new value. If ReplacedCall and
    // ConsultationOf both name call 5, clearing the first keeps the pair, as the second still
    // needs it; setting a link to the target it already has erases nothing.
    slot = target;
    // The pair stays while another link of the call names the same call.
    if (old && !names(*c, *old)) agent.calls_naming.erase({*old, call});
    if (target) agent.calls_naming.emplace(*target, call);
}

// Returns a copy, so a caller can change links while walking the result. Unlike `calls_of_invite`,
// it does not compare the entries with the records.
std::vector<CallHandle> calls_naming(const Agent& agent, CallHandle call) {
    std::vector<CallHandle> found;
    for (auto it = agent.calls_naming.lower_bound({call, 0}); it != agent.calls_naming.end() && it->first == call;
         ++it) {
        found.push_back(it->second);
    }
    return found;
}

void note_peer_capabilities(Agent& agent, CallHandle call, const RawMessage& message) {
    CallRecord* c = find(agent, call);
    message::HeaderElements allow(message, message::HeaderName::Tag::Allow);
    while (auto element = message::next_header_element(allow)) {
        const auto method = message::parse_method(message::header::trim_lws(*element));
        if (method && method->tag == message::Method::Tag::Update) {
            if (c) c->early_update = true;
            break;
        }
    }
    auto contacts = message::contacts(message);
    // A message without a readable Contact says nothing about focus, so the earlier `focus_uri`
    // stays.
    if (!contacts) return;
    auto* elements = std::get_if<message::HeaderElements>(&*contacts);
    if (!elements) return;
    const auto first = message::next_header_element(*elements);
    if (!first) return;
    auto name_addr = message::header::parse_name_addr(*first);
    if (!name_addr) return;
    std::optional<uri::Uri> focus;
    if (message::header::has_param(message::header::name_addr_params(*name_addr), "isfocus")) {
        if (auto u = uri::parse_owned(name_addr->addr_spec)) focus = std::move(*u);
    }
    // Assigned even when empty: a first Contact without isfocus clears a focus seen before,
    // whereas `early_update` above is only ever set.
    if (c) c->focus_uri = std::move(focus);
}

void keep_end_request(Agent& agent, CallHandle call, const RawMessage& message) {
    CallRecord* c = find(agent, call);
    if (!c) return;
    // A second BYE or CANCEL replaces the reasons and message of the first, so the two fields
    // describe the same request.
    c->end_reasons = reason::from_message(message);
    c->end_message = message::to_shared(message);
}

Result<void, agent::UaError> check_reachable(const Agent& agent, CallHandle call, std::string_view contact,
                                             std::optional<std::string_view> description) {
    const CallRecord* c = find(agent, call);
    // `send_invite` sets the peer address of a placed call; until there is one, nothing exists to
    // compare with and the check passes.
    if (!c || !c->peer_address) return {};
    std::string_view uri_text = contact;
    if (const auto open = contact.find('<'); open != std::string_view::npos) {
        if (const auto close = contact.find('>', open + 1); close != std::string_view::npos) {
            uri_text = contact.substr(open + 1, close - open - 1);
        }
    }
    // Judges reachability, not syntax: a Contact that does not parse is no error here, and the
    // same goes for the description below.
    if (auto u = uri::parse_owned(uri_text)) {
        if (auto checked = address::check_advertised(*u, *c->peer_address); !checked) return fail(checked.error());
    }
    if (description) {
        if (auto d = sdp::parse(as_bytes(*description), agent.description_limits)) {
            if (auto checked = address::check_session_addresses(*d, *c->peer_address); !checked) {
                return fail(checked.error());
            }
        }
    }
    return {};
}

}  // namespace brenvo::call
