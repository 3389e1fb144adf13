/*
 * Sends the REFERs that hand a call over and places the consultation leg that may come first.
 * refer_blind and refer_attended only build the Refer-To text; send_refer checks the call, sends
 * the request and marks the record. The pending_request mark allows one REFER at a time on a call,
 * until it is cleared. consult links two calls to each other, but refer_attended does not read
 * those links and works from the two handles it is given.
 */
#include "ua/transfer/send.h"

#include <fmt/format.h>

#include "core/message/builder.h"
#include "ua/call/place.h"
#include "ua/call/record.h"
#include "ua/call/requests.h"
#include "ua/contact.h"
#include "ua/pump.h"

namespace brenvo::transfer {
namespace {

using agent::CallState;
using agent::UaError;
using message::HeaderName;

UaError wrong_state(CallState s) { return UaError{UaError::WrongState{s}}; }

bool up(CallState s) { return s == CallState::Confirmed || s == CallState::Consulting; }

bool unreserved(unsigned char b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
           b == '_' || b == '~';
}

}  // namespace

Result<void, UaError> send_refer(agent::Agent& agent, agent::CallHandle call, std::string_view refer_to,
                                 Instant now) {
    agent::CallRecord* c = call::find(agent, call);
    if (c == nullptr) return fail(UaError{UaError::NoSuchCall{}});
    // A second REFER while one is pending is refused too, and the error then carries a state that
    // is itself acceptable, such as Confirmed.
    if (!c->dialog || c->pending_request || !up(c->state)) return fail(wrong_state(c->state));
    const agent::DialogId dialog = *c->dialog;
    auto spec = builder::dialog_request_new(message::Method{message::Method::Tag::Refer, {}});
    spec = builder::dialog_request_with_contact(std::move(spec), call::contact_header(agent, call, now));
    spec = builder::dialog_request_add_header(std::move(spec), HeaderName::Tag::ReferTo, refer_to);
    spec = builder::dialog_request_add_header(std::move(spec), HeaderName::Tag::ReferredBy, c->local_address);
    auto sent = agent.endpoint.send_in_dialog(dialog, spec, now);
    // Nothing is marked yet, so a failed send leaves the call free for another attempt.
    if (!sent) return fail(UaError{UaError::Send{sent.error()}});
    const agent::RequestKey key{endpoint::TransactionId::Kind::NonInviteClient, *sent};
    std::optional<std::uint32_t> number;
    // Read after the send, so that it reflects the REFER just sent. transferor_for compares it
    // with the id in each NOTIFY; if the dialog has no identity the number stays empty and an id
    // cannot rule a NOTIFY out.
    if (auto identity = agent.endpoint.dialog_identity(dialog)) number = identity->local_seq;
    // Looked up again by handle, so the pointer from before the send is not relied on.
    c = call::find(agent, call);
    if (c != nullptr) {
        c->pending_request = agent::OutstandingRequest{key, number};
        c->transferor = agent::TransferorMark{number};
    }
    call::track_request(agent, call, key, message::Method{message::Method::Tag::Refer, {}});
    // Runs last, so that events handled by the pump find the marks and the tracked request in
    // place.
    agent::pump_endpoint(agent, now);
    return {};
}

Result<void, UaError> refer_blind(agent::Agent& agent, agent::CallHandle call, const uri::Uri& target, Instant now) {
    return send_refer(agent, call, fmt::format("<{}>", target.text()), now);
}

std::string escape_replaces(std::string_view call_id, std::string_view remote_tag, std::string_view local_tag) {
    // The far end knows its own tag as the to-tag, so this end's remote tag goes there and the
    // local one into from-tag.
    const std::string value = fmt::format("{};to-tag={};from-tag={}", call_id, remote_tag, local_tag);
    std::string out;
    // Three characters per byte is the worst case: "a;b" becomes "a%3Bb", with one byte tripled.
    out.reserve(value.size() * 3);
    for (const char ch : value) {
        // char may be signed; the cast keeps a byte such as 0xE9 positive, so it is written as
        // "%E9".
        const auto b = static_cast<unsigned char>(ch);
        if (unreserved(b)) {
            out += ch;
        } else {
            out += fmt::format("%{:02X}", b);
        }
    }
    return out;
}

Result<void, UaError> refer_attended(agent::Agent& agent, agent::CallHandle call, agent::CallHandle other,
                                     Instant now) {
    const agent::CallRecord* o = call::find(agent, other);
    if (o == nullptr) return fail(UaError{UaError::NoSuchCall{}});
    if (!up(o->state) || !o->dialog) return fail(wrong_state(o->state));
    const auto identity = agent.endpoint.dialog_identity(*o->dialog);
    // The remote tag is needed for to-tag, and is checked before the double dereference below.
    if (!identity || !identity->key.remote_tag) return fail(wrong_state(o->state));
    const std::string escaped =
        escape_replaces(*identity->key.call_id, **identity->key.remote_tag, *identity->key.local_tag);
    // A remote target with URI headers of its own would give the Refer-To a second "?" (RFC 3261 section
    // 19.1.1): the target goes without them.
    const uri::Uri target = uri::for_request(identity->remote_target);
    return send_refer(agent, call, fmt::format("<{}?Replaces={}>", target.text(), escaped), now);
}

Result<agent::CallHandle, UaError> consult(agent::Agent& agent, agent::CallHandle call,
                                           const agent::PlaceRequest& options, Instant now) {
    const agent::CallRecord* c = call::find(agent, call);
    if (c == nullptr) return fail(UaError{UaError::NoSuchCall{}});
    // A call can be in one consultation pair at a time, in either role.
    if (!up(c->state) || c->consulted_by || c->consultation_of) return fail(wrong_state(c->state));
    if (!c->account) return fail(UaError{UaError::NoSuchAccount{}});
    auto placed = call::place(agent, *c->account, options, now);
    // The links are set only after this check, so a failed placement leaves the original call
    // unpaired.
    if (!placed) return fail(std::move(placed.error()));
    call::set_link(agent, *placed, call::CallLink::ConsultationOf, call);
    call::set_link(agent, call, call::CallLink::ConsultedBy, *placed);
    return *placed;
}

}  // namespace brenvo::transfer
