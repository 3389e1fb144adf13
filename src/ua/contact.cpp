/*
 * Builds the Contact value of a call and sends this end's session offers in the call's dialog.
 * contact_header takes the account's contact or the call's stored one and appends contact_params,
 * the text set_focus edits, so a focus change shows in the next Contact built. send_offer gets the
 * method and dialog from check_can_offer, builds the request around that Contact and the session
 * text, and gives it to the endpoint. It then stores the offer in pending_local_offer, which makes
 * check_can_offer refuse another while it stands.
 */
#include "ua/contact.h"

#include <fmt/format.h>

#include "core/message/builder.h"
#include "core/sdp/write.h"
#include "ua/agent.h"
#include "ua/pump.h"
#include "ua/recording_body.h"
#include "ua/registration.h"

namespace brenvo::registration {

std::string instance_param(const agent::AccountRecord& account) {
    std::string out = "<" + account.contact_uri() + ">";
    // The flag and the identifier must both be present; with either missing the result is just the
    // bracketed URI.
    if (account.has_instance && account.instance_id) out += fmt::format(";+sip.instance=\"<{}>\"", *account.instance_id);
    return out;
}

}  // namespace brenvo::registration

namespace brenvo::call {

bool account_has_instance(const Agent& agent, CallHandle call) noexcept {
    const CallRecord* c = find(agent, call);
    if (!c || !c->account) return false;
    // The call holds a key, not the record, so the account may be gone from the map while the key
    // remains.
    const auto account = agent.accounts.find(*c->account);
    return account != agent.accounts.end() && account->second.has_instance;
}

std::string contact_header(const Agent& agent, CallHandle call, Instant now) {
    const CallRecord* c = find(agent, call);
    if (!c) return {};
    std::string out;
    // A call without an account and one whose account is gone both give the end iterator, so one
    // test picks the fallback.
    const auto account = c->account ? agent.accounts.find(*c->account) : agent.accounts.end();
    if (account != agent.accounts.end()) {
        // A GRUU of the live binding when the call goes to the account's own
        // server (RFC 5627 section 4.4), else the account's own contact.
        std::optional<registration::Destination> to;
        if (c->destination) to = registration::Destination{c->transport, *c->destination};
        const auto binding = registration::live_binding_for(agent, *c->account, to, now);
        out = registration::contact_header(account->second, binding ? &*binding : nullptr, c->prefer_temporary_gruu);
    } else {
        out = c->contact;
    }
    // Joined without a separator, so contact_params has to bring its own leading semicolon, as
    // set_focus writes it.
    out += c->contact_params;
    return out;
}

Result<void, agent::UaError> set_focus(Agent& agent, CallHandle call, bool on) {
    CallRecord* c = find(agent, call);
    if (!c) return fail(agent::UaError{agent::UaError::NoSuchCall{}});
    constexpr std::string_view kFocus = "isfocus";
    std::string& params = c->contact_params;
    // Each piece between semicolons, the one before the first included.
    std::optional<std::size_t> found;
    // In ";isfocus" the first piece is empty, from 0 to 0, and the next starts at 1 and matches.
    // Whole pieces are compared, so a longer name that begins the same way does not count. After
    // the last piece start is size() + 1, which ends the loop.
    for (std::size_t start = 0; start <= params.size();) {
        const std::size_t end = std::min(params.find(';', start), params.size());
        if (std::string_view(params).substr(start, end - start) == kFocus) {
            found = start;
            break;
        }
        start = end + 1;
    }
    // Marking twice adds the parameter once, and unmarking a call that is not marked changes
    // nothing.
    if (on && !found) params += ";isfocus";
    if (!on && found) {
        // The parameter and the semicolon before it.
        const std::size_t from = *found > 0 ? *found - 1 : 0;
        // In ";a;isfocus" found is 3, so 8 characters go from offset 2 and ";a" is left. At offset
        // 0 there is no semicolon before it, so the one after goes instead: "isfocus;a" becomes
        // "a".
        const std::size_t length = *found > 0 ? kFocus.size() + 1 : std::min(params.size(), kFocus.size() + 1);
        params.erase(from, length);
    }
    return {};
}

}  // namespace brenvo::call

namespace brenvo::renegotiate {

using agent::CallRecord;
using agent::CallState;
using agent::UaError;
using Tag = message::Method::Tag;

Result<OfferRoute, UaError> check_can_offer(const agent::Agent& agent, agent::CallHandle call) {
    const CallRecord* c = call::find(agent, call);
    if (!c) return fail(UaError{UaError::NoSuchCall{}});
    // Offer and answer allow one open exchange at a time, whichever side began it. This comes
    // before the state test, so a busy call reports ChangeInProgress in any state.
    if (c->pending_local_offer || c->pending_remote_offer || c->offer_awaits_ack) {
        return fail(UaError{UaError::ChangeInProgress{}});
    }
    if (!c->dialog) return fail(UaError{UaError::CannotRenegotiate{}});
    switch (c->state) {
        case CallState::Confirmed:
        case CallState::Consulting: return OfferRoute{Tag::Invite, *c->dialog};
        case CallState::Calling:
        case CallState::Incoming:
        case CallState::Ringing:
        case CallState::EarlyMedia:
            // Before the call is up an offer can go only as an UPDATE, and only with early_update
            // set; otherwise control reaches the refusal at the end.
            if (c->early_update) return OfferRoute{Tag::Update, *c->dialog};
            break;
        case CallState::Terminating:
        case CallState::Terminated: break;
    }
    return fail(UaError{UaError::CannotRenegotiate{}});
}

// Every step that can fail comes before the call's record is touched, which is how a failure
// leaves the call unchanged.
Result<void, UaError> send_offer(agent::Agent& agent, agent::CallHandle call, sdp::SessionDescription description,
                                 ChangeMarker marker, const std::vector<agent::HeaderField>& headers, Instant now) {
    auto route = check_can_offer(agent, call);
    if (!route) return fail(route.error());
    const std::string contact = call::contact_header(agent, call, now);
    const std::string text = sdp::to_text(description);

    std::string content_type = "application/sdp";
    std::string body = text;
    // The pointer is not tested because check_can_offer has just found this call. With recording
    // metadata the session text becomes part of a multipart body, and the content type must change
    // along with it.
    if (const auto& metadata = call::find(agent, call)->recording_metadata) {
        auto multipart = recording_metadata::multipart_body(text, *metadata);
        if (!multipart) {
            using Kinds = agent::RecordingMetadataErrorKinds;
            return fail(UaError{UaError::Recording{agent::RecordingMetadataError{Kinds::Multipart{multipart.error()}}}});
        }
        content_type = std::move(multipart->content_type);
        body = std::move(multipart->body);
    }

    const message::Method method{route->method, {}};
    auto spec = builder::dialog_request_new(method);
    spec = builder::dialog_request_with_contact(std::move(spec), contact);
    spec = builder::dialog_request_add_header(std::move(spec), message::HeaderName::Tag::Allow, agent::kAllow);
    for (const auto& [name, value] : headers) {
        const auto classified = message::header::classify_name(name);
        // A header whose name cannot be classified is left out, and the offer still goes.
        if (!classified) continue;
        spec = builder::dialog_request_add_header(std::move(spec), *classified, value);
    }
    spec = builder::dialog_request_with_body(std::move(spec), content_type,
                                             SharedBytes(as_bytes(body)));

    // A placeholder, since a Result must hold something; both branches below overwrite it.
    Result<agent::SlotHandle, endpoint::SendError> sent = fail(endpoint::SendError::of(endpoint::SendError::Kind::NoSuchDialog));
    agent::RequestKey key;
    if (route->method == Tag::Update) {
        sent = agent.endpoint.send_in_dialog(route->dialog, spec, now);
        // The kind is part of the key, so it must fit the request sent: an UPDATE is a non-INVITE
        // transaction, a re-INVITE an INVITE one.
        key.kind = endpoint::TransactionId::Kind::NonInviteClient;
    } else {
        if (call::account_has_instance(agent, call)) {
            spec = builder::dialog_request_add_header(std::move(spec), message::HeaderName::Tag::Supported, "gruu");
        }
        sent = agent.endpoint.send_reinvite(route->dialog, spec, now);
        key.kind = endpoint::TransactionId::Kind::InviteClient;
    }
    if (!sent) return fail(UaError{UaError::Send{sent.error()}});
    key.slot = *sent;

    if (CallRecord* c = call::find(agent, call)) {
        agent::PendingOffer offer;
        offer.description = std::move(description);
        offer.transaction = key;
        // Unpacks the marker: 0x010101 gives hold, retried and kind 1, while 0x020000 gives
        // neither flag and kind 2.
        offer.hold = (marker & 0xFF) != 0;
        offer.retried = ((marker >> 8) & 0xFF) != 0;
        offer.stale = false;
        offer.kind = static_cast<std::uint8_t>((marker >> 16) & 0xFF);
        c->pending_local_offer = std::move(offer);
    }
    // Stored before the pump runs, so the key already leads to the call while endpoint work is
    // handled.
    agent.calls_by_session_change[key] = call;
    agent::pump_endpoint(agent, now);
    return {};
}

}  // namespace brenvo::renegotiate
