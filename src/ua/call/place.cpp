/*
 * Turns a request for a call into a stored record and an INVITE handed to the endpoint. `place`
 * checks the header fields and addresses, signs the caller's identity when the account has a
 * signer, inserts the record and then calls `send_invite`. That function reads the record back
 * through its handle for the Call-ID, CSeq, redirect target, timer and signature, so the record
 * has to be in the agent before the INVITE is built. A later INVITE of the same call can therefore
 * reuse the same request with changed record values. Both functions take destination and From from
 * the same helpers, so what is checked and stored matches what is sent.
 */
#include "ua/call/place.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/ascii.h"
#include "core/message/builder.h"
#include "core/message/header_text.h"
#include "core/sdp/parse.h"
#include "ua/address.h"
#include "ua/agent.h"
#include "ua/call/custom_headers.h"
#include "ua/contact.h"
#include "ua/privacy.h"
#include "ua/pump.h"
#include "ua/recording_body.h"
#include "ua/stir/number.h"
#include "ua/stir/passport.h"
#include "ua/stir/signer.h"

namespace brenvo::call {
namespace {

using agent::AccountRecord;
using agent::PlaceRequest;
using agent::UaError;
using Tag = message::HeaderName::Tag;

// The next hop of an INVITE. `place` checks advertised addresses against it, while `send_invite`
// compares its IP with the trusted peers and stores it as the call's peer address.
struct Where {
    agent::TransportId transport = 0;
    SocketAddress address;
};

// A single flag is enough, `critical` alone included, to make the From anonymous and to prefer a
// temporary GRUU.
bool any_privacy(const privacy::Privacy& p) { return p.header || p.session || p.user || p.id || p.critical; }

// An explicit destination wins over the account's server. The account's route needs both a server
// address and a flow transport; with just one of them the answer is NotLocated.
Result<Where, UaError> destination_of(const AccountRecord& account, const PlaceRequest& request) {
    if (request.destination) return Where{request.destination->transport, request.destination->address};
    if (account.server_address && account.flow_transport()) return Where{*account.flow_transport(), *account.server_address};
    return fail(UaError{UaError::NotLocated{}});
}

// Used for the INVITE's From and for the record's `local_address`, so the call later reports the
// same identity it sent, anonymous or not.
std::string from_of(const AccountRecord& account) {
    return any_privacy(account.privacy) ? std::string(kAnonymousFrom) : account.from;
}

bool named(std::string_view name, std::string_view wanted) { return message::header::iequals(name, wanted); }

// Lets a field written by the application take precedence over the one the stack would add, so the
// INVITE does not carry both.
bool request_carries(const PlaceRequest& request, std::string_view name) {
    for (const auto& field : request.headers) {
        if (named(field.first, name)) return true;
    }
    return false;
}

bool is_asserted_identity(std::string_view name) {
    return named(name, "P-Asserted-Identity") || named(name, "P-Preferred-Identity");
}

}  // namespace

Result<void, UaError> send_invite(Agent& agent, agent::AccountId account_id, const PlaceRequest& request,
                                  CallHandle call, Instant now) {
    // Looked up here as well as in `place`, because a redirection or a 422 leads to this function
    // without going through `place` again.
    const auto account_entry = agent.accounts.find(account_id);
    if (account_entry == agent.accounts.end()) return fail(UaError{UaError::NoSuchAccount{}});
    const AccountRecord& account = account_entry->second;
    auto where = destination_of(account, request);
    if (!where) return fail(where.error());
    const std::string from = from_of(account);

    // Trusted peers see the asserted identity; an untrusted destination sees
    // none, not even one the application wrote.
    const bool peers_named = !account.trusted_peers.empty();
    bool trusted = false;
    for (const auto& peer : account.trusted_peers) trusted = trusted || peer == where->address.ip();
    // With no peers listed, both flags are false: no asserted identity is added and none of the
    // application's is removed.
    const bool strip_asserted = peers_named && !trusted;

    // Collected first and written further down, ahead of the application's own fields.
    std::vector<agent::HeaderField> stack_fields;
    if (any_privacy(account.privacy)) {
        if (!request_carries(request, "Privacy")) {
            if (auto value = privacy::header_value(account.privacy)) stack_fields.emplace_back("Privacy", *value);
        }
        // Either identity field from the application is enough to hold back the stack's own.
        if (trusted && !request_carries(request, "P-Asserted-Identity") &&
            !request_carries(request, "P-Preferred-Identity")) {
            // The From is anonymous in this branch, so this field is what tells a trusted peer the
            // account's real address.
            stack_fields.emplace_back("P-Asserted-Identity", account.from);
        }
    }

    CallRecord* c = find(agent, call);
    if (!c) return fail(UaError{UaError::NoSuchCall{}});

    const uri::Uri& request_uri = c->redirection && c->redirection->current ? *c->redirection->current : request.target;
    auto spec = builder::request_new(message::Method{message::Method::Tag::Invite, {}}, request_uri, where->transport,
                                     where->address);
    spec = builder::request_with_to(std::move(spec), ua_text::angle_uri(request.target));
    spec = builder::request_with_from(std::move(spec), from);
    spec = builder::request_with_contact(std::move(spec), contact_header(agent, call, now));
    spec = builder::request_add_header(std::move(spec), Tag::Allow, agent::kAllow);
    // Nothing in this function advances `local_cseq`. Code that sends a further INVITE under the
    // same Call-ID has to raise it beforehand, since a new request there needs a higher number.
    spec.cseq = c->local_cseq;
    if (c->call_id) spec = builder::request_with_call_id(std::move(spec), c->call_id);

    // Session-timer fields. Only the first INVITE is sent before a dialog
    // exists, so no refresher is named here.
    std::string supported(kInviteSupported);
    if (account_has_instance(agent, call)) supported += ", gruu";
    spec = builder::request_add_header(std::move(spec), Tag::Supported, supported);
    // `timer_request` decides whether the field is sent at all, but the number comes from
    // `session_interval`, which a 422 can raise above what was first asked for.
    if (c->timer_request) {
        spec = builder::request_add_header(std::move(spec), Tag::SessionExpires, fmt::format("{}", c->session_interval));
        // 90 seconds is the Min-SE default of the session-timer standard, so the field is needed
        // just above it: 90 writes nothing, 120 writes "Min-SE: 120". `place` leaves
        // `session_timer` unset, so a first INVITE has no Min-SE.
        if (c->session_timer && c->session_timer->minimum > 90) {
            spec = builder::request_add_header(std::move(spec), Tag::MinSe, fmt::format("{}", c->session_timer->minimum));
        }
    }

    // Without an offer the INVITE goes out with no body, which leaves the far end to make the
    // offer. Recording metadata is looked at only inside this branch, as it travels in one
    // multipart body with the description.
    if (request.offer) {
        if (request.recording_metadata) {
            auto body = recording_metadata::multipart_body(request.offer->text(), *request.recording_metadata);
            if (!body) {
                using Kinds = agent::RecordingMetadataErrorKinds;
                return fail(UaError{UaError::Recording{agent::RecordingMetadataError{Kinds::Multipart{body.error()}}}});
            }
            spec = builder::request_add_header(std::move(spec), Tag::Require, "siprec");
            spec = builder::request_with_body(std::move(spec), body->content_type, SharedBytes(as_bytes(body->body)));
        } else {
            spec = builder::request_with_body(std::move(spec), "application/sdp", *request.offer);
        }
    }

    for (const auto& [name, value] : stack_fields) {
        // The dereference relies on the names in `stack_fields` being ones `classify_name`
        // accepts; the list holds nothing but the two literals written above.
        spec = builder::request_add_header(std::move(spec), *message::header::classify_name(name), value);
    }
    // Signed once in `place` and read from the record here, so a repeated INVITE carries the same
    // value. `date_header` is empty when the application supplied a Date, which keeps the INVITE
    // to one.
    if (c->identity_header) {
        if (c->date_header) spec = builder::request_add_header(std::move(spec), Tag::Date, *c->date_header);
        spec = builder::request_add_header(std::move(spec), Tag::Identity, *c->identity_header);
    }
    for (const auto& [name, value] : request.headers) {
        if (strip_asserted && is_asserted_identity(name)) continue;
        const auto classified = message::header::classify_name(name);
        // `place` has already refused bad names, so this guards the dereference below; a name that
        // cannot be classified is left out rather than failing the call.
        if (!classified) continue;
        spec = builder::request_add_header(std::move(spec), *classified, value);
    }

    auto sent = agent.endpoint.send_invite(spec, now);
    // Returning here leaves the call unbound: the transaction, peer address and index entries are
    // written only once the endpoint has accepted the INVITE.
    if (!sent) return fail(UaError{UaError::Send{sent.error()}});
    c = find(agent, call);
    const agent::RequestKey key{endpoint::TransactionId::Kind::InviteClient, *sent};
    set_invite(agent, call, key);
    // `check_reachable` later measures the call's Contact and session descriptions against this
    // address.
    c->peer_address = where->address;
    // Leads from the transaction to one call, whereas `set_invite` maintains the index that can
    // list several fork siblings. An entry for an earlier INVITE of the call is not removed here.
    agent.calls_by_invite[key] = call;
    return {};
}

namespace {

// The Identity value of a signing account's call and the Date it goes with
// (none when the application's own fields carry a Date).
Result<std::pair<std::string, std::optional<std::string>>, UaError> sign(const Agent& agent,
                                                                        const AccountRecord& account,
                                                                        const PlaceRequest& request, Instant now) {
    // The wall clock comes with the application's caller-verification settings.
    if (!agent.verification.knows_wall_clock()) return fail(UaError{UaError::NoWallClock{}});
    // The caller must have checked that the account has a signer; `place` does so before calling.
    const agent::AccountSigner& signer = *account.stir_signer;
    if (!signer.key || !account.origination_id) return fail(UaError{UaError::Signing{}});
    stir::PassportClaims claims;
    claims.orig = signer.number;
    // The destination claim is a telephone number when the target URI yields one, otherwise the
    // target's canonical URI.
    if (auto number = stir::uri_number(uri::view(request.target))) {
        claims.dest = stir::passport::dest_for_number(*number);
    } else {
        claims.dest = stir::passport::dest_for_uri(stir::canonical_uri(request.target.text()));
    }
    // The Date value below is made from this same claim, so the two name the same moment.
    claims.iat = agent.verification.wall_clock(now);
    switch (signer.attestation) {
        case 'B': claims.attestation = stir::Attestation::B; break;
        case 'C': claims.attestation = stir::Attestation::C; break;
        default: claims.attestation = stir::Attestation::A; break;
    }
    claims.origid = *account.origination_id;
    auto identity = stir::passport::sign_identity(*signer.key, claims);
    if (!identity) return fail(UaError{UaError::Signing{}});
    // When the application wrote its own Date, none is returned; its field goes out with the other
    // request headers.
    const bool dated = std::any_of(request.headers.begin(), request.headers.end(),
                                   [](const agent::HeaderField& f) { return ascii::iequals(f.first, "Date"); });
    std::optional<std::string> date;
    if (!dated) date = stir::date_value(claims.iat);
    return std::pair{std::move(*identity), std::move(date)};
}

}  // namespace

Result<CallHandle, UaError> place(Agent& agent, agent::AccountId account_id, const PlaceRequest& request,
                                  Instant now) {
    const auto account_entry = agent.accounts.find(account_id);
    if (account_entry == agent.accounts.end()) return fail(UaError{UaError::NoSuchAccount{}});
    const AccountRecord& account = account_entry->second;
    // The loop finishes before a record exists, so one bad field refuses the whole request with
    // nothing to undo.
    for (const auto& [name, value] : request.headers) {
        auto checked = custom_headers::check(custom_headers::Context::Other, name, as_bytes(value));
        if (!checked) return fail(UaError{UaError::Header{checked.error()}});
    }
    auto where = destination_of(account, request);
    if (!where) return fail(where.error());
    // Compares the account's Contact with the next hop, so a call whose far end could not reach
    // that Contact fails before an INVITE is built.
    if (auto reachable = address::check_advertised(std::string_view(account.contact_uri()), where->address); !reachable) {
        return fail(reachable.error());
    }
    std::optional<sdp::SessionDescription> offer;
    if (request.offer) {
        // An offer that does not parse does not fail the call: `offer` stays empty, no local
        // description is stored, and `send_invite` still sends the application's bytes as they
        // are.
        if (auto parsed = sdp::parse(request.offer->view(), agent.description_limits)) {
            if (auto reachable = address::check_session_addresses(*parsed, where->address); !reachable) {
                return fail(reachable.error());
            }
            offer = std::move(*parsed);
        }
    }

    CallRecord record;
    record.state = agent::CallState::Calling;
    record.incoming = false;
    record.account = account_id;
    record.keep_all_forks = request.keep_all_forks;
    // Left unset for a call that uses the account's server, so an empty `destination` in the
    // record means the account's route.
    if (request.destination) {
        record.transport = request.destination->transport;
        record.destination = request.destination->address;
    }
    record.local_address = from_of(account);
    record.contact = registration::instance_param(account);
    // Privacy can come from the account's settings or from a Privacy field in this one request;
    // either is enough.
    record.prefer_temporary_gruu =
        any_privacy(account.privacy) || privacy::requested(std::span<const agent::HeaderField>(request.headers));
    // The INVITE asks for the account's timer request; the account's session
    // interval is what it accepts from callers. A 422 raises this later.
    record.timer_request = account.timer_request;
    // The 0 for a missing request does not reach the wire, because `send_invite` writes
    // Session-Expires only when `timer_request` holds a value.
    record.session_interval = account.timer_request.value_or(0);
    record.call_id = std::make_shared<const std::string>(agent.endpoint.new_identifier());
    // A full copy, since INVITEs after the first are built from it when the caller's request may
    // be gone.
    record.place_request = request;
    if (request.focus) record.contact_params += ";isfocus";
    if (request.recording_metadata) record.contact_params += ";+sip.src";
    record.recording_metadata = request.recording_metadata;
    record.local_cseq = 1;
    // What the INVITE carries as its offer decides its ACK and PRACK bodies,
    // whether or not the description could be read.
    record.offer_sent = request.offer.has_value() && !request.offer->empty();
    if (offer) store_local_description(record, std::move(*offer));

    // Signing comes before the insert, so a missing key or wall clock fails the call without a
    // record to remove.
    if (account.stir_signer) {
        auto signed_call = sign(agent, account, request, now);
        if (!signed_call) return fail(signed_call.error());
        record.identity_header = std::move(signed_call->first);
        record.date_header = std::move(signed_call->second);
    }

    const CallHandle handle = insert(agent, std::move(record));
    // Erasing the record is enough to undo the insert: it had no INVITE transaction, pending ACK
    // or link yet, so `insert` wrote no index entries, and `send_invite` writes its own only after
    // a successful send.
    if (auto sent = send_invite(agent, account_id, request, handle, now); !sent) {
        // A call whose first INVITE never left is no call at all. What the
        // endpoint raised meanwhile (a stream wanted for an INVITE too large
        // for a datagram) reaches the application now, not at the next input.
        agent.calls.erase(handle);
        agent::pump_endpoint(agent, now);
        return fail(sent.error());
    }
    agent::pump_endpoint(agent, now);
    return handle;
}

}  // namespace brenvo::call
