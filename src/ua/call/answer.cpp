#include "ua/call/answer.h"

#include <fmt/core.h>

#include "core/message/typed.h"
#include "core/sdp/parse.h"
#include "ua/call/hangup.h"
#include "ua/call/record.h"
#include "ua/contact.h"
#include "ua/option_tags.h"
#include "ua/pump.h"
#include "ua/timers.h"

namespace brenvo::call {
namespace {

using agent::SlotHandle;
using message::HeaderName;

builder::ResponseSpec with_status(agent::StatusCode status) {
    return builder::ResponseSpec(message::StatusCode{status});
}

// The application's fields after the stack's own, each under its classified name.
void add_custom(builder::ResponseSpec& spec, std::span<const agent::HeaderField> fields) {
    for (const auto& [name, value] : fields) {
        const auto classified = message::header::classify_name(name);
        if (!classified) continue;
        spec = builder::response_add_header(std::move(spec), *classified, value);
    }
}

void add_body(builder::ResponseSpec& spec, const SharedBytes& description) {
    if (!description.empty()) spec = builder::response_with_body(std::move(spec), "application/sdp", description);
}

std::optional<sdp::SessionDescription> parsed(const Agent& agent, const SharedBytes& description) {
    if (description.empty()) return std::nullopt;
    auto d = sdp::parse(description.view(), agent.description_limits);
    if (!d) return std::nullopt;
    return std::move(*d);
}

Result<void, UaError> respond_failed(endpoint::RespondError e) { return fail(UaError{UaError::Respond{std::move(e)}}); }

// Checks shared by ringing and answering once the call is known: the server
// transaction, and that the far end can reach what this end advertises.
Result<void, UaError> check_answerable(const Agent& agent, CallHandle call, const CallRecord& record,
                                       std::string_view contact, const SharedBytes& description) {
    if (!record.invite_server_transaction) return fail(UaError{UaError::WrongState{record.state}});
    std::optional<std::string_view> sdp;
    if (!description.empty()) sdp = description.text();
    return check_reachable(agent, call, contact, sdp);
}

void map_dialog(Agent& agent, CallHandle call, CallRecord& record, std::optional<agent::DialogId> dialog) {
    if (!dialog) return;
    record.dialog = dialog;
    agent.calls_by_dialog.insert_or_assign(*dialog, call);
}

}  // namespace

Result<void, UaError> ring(Agent& agent, CallHandle call, SharedBytes description, Instant now) {
    if (agent.verification.is_pending(call)) return fail(UaError{UaError::WrongState{CallState::Incoming}});
    CallRecord* record = find(agent, call);
    if (record == nullptr) return fail(UaError{UaError::NoSuchCall{}});
    const std::string contact = contact_header(agent, call, now);
    if (auto checked = check_answerable(agent, call, *record, contact, description); !checked) return checked;

    auto spec = builder::response_with_contact(with_status(description.empty() ? 180 : 183), contact);
    spec = builder::response_add_header(std::move(spec), HeaderName::Tag::Allow, agent::kAllow);
    add_custom(spec, record->headers);
    if (account_has_instance(agent, call)) spec = builder::response_add_header(std::move(spec), HeaderName::Tag::Supported, "gruu");
    add_body(spec, description);

    auto local = parsed(agent, description);
    const SlotHandle transaction = *record->invite_server_transaction;
    std::optional<agent::DialogId> dialog;
    if (peer_supports_100rel(agent, call)) {
        auto sent = agent.endpoint.send_reliable(transaction, spec, now);
        if (!sent) return respond_failed(std::move(sent).error());
        dialog = sent->dialog;
        set_answer_hold(agent, call, *sent, local.has_value());
    } else {
        auto sent = agent.endpoint.respond_invite(transaction, spec, now);
        if (!sent) return respond_failed(std::move(sent).error());
        dialog = *sent;
    }
    record = find(agent, call);
    record->state = description.empty() ? CallState::Ringing : CallState::EarlyMedia;
    map_dialog(agent, call, *record, dialog);
    if (local) store_local_description(*record, std::move(*local));
    agent::pump_endpoint(agent, now);
    return {};
}

Result<void, UaError> answer(Agent& agent, CallHandle call, SharedBytes description, Instant now) {
    if (agent.verification.is_pending(call)) return fail(UaError{UaError::WrongState{CallState::Incoming}});
    CallRecord* record = find(agent, call);
    if (record == nullptr) return fail(UaError{UaError::NoSuchCall{}});
    if (record->ack_pending || record->established) return fail(UaError{UaError::WrongState{record->state}});
    if (record->deferred_answer && record->deferred_answer->had_description) {
        record->deferred_answer->parked = std::string(description.text());
        return {};
    }
    const std::string contact = contact_header(agent, call, now);
    if (auto checked = check_answerable(agent, call, *record, contact, description); !checked) return checked;

    auto spec = builder::response_with_contact(with_status(200), contact);
    spec = builder::response_add_header(std::move(spec), HeaderName::Tag::Allow, agent::kAllow);
    spec = builder::response_add_header(std::move(spec), HeaderName::Tag::Supported,
                                        account_has_instance(agent, call) ? "timer, gruu" : "timer");
    if (record->invite) {
        if (const auto expires = timers::negotiate_on_answer(agent, call, *record->invite, now)) {
            spec = timers::add_session_expires(std::move(spec), *expires);
        }
        record = find(agent, call);
    }
    add_custom(spec, record->headers);
    add_body(spec, description);

    auto local = parsed(agent, description);
    const SlotHandle transaction = *record->invite_server_transaction;
    auto sent = agent.endpoint.respond_invite(transaction, spec, now);
    if (!sent) {
        timers::clear(agent, call);
        return respond_failed(std::move(sent).error());
    }
    record = find(agent, call);
    map_dialog(agent, call, *record, *sent);
    set_ack_pending(agent, call, transaction);
    record->state = CallState::Ringing;
    if (local) {
        store_local_description(*record, std::move(*local));
        record->offer_awaits_ack = !record->remote_description.has_value();
    }
    complete_replacement(agent, call, now);
    agent::pump_endpoint(agent, now);
    return {};
}

Result<void, UaError> reject(Agent& agent, CallHandle call, agent::StatusCode status, Instant now) {
    const CallRecord* record = find(agent, call);
    if (record == nullptr) return fail(UaError{UaError::NoSuchCall{}});
    const std::vector<agent::HeaderField> headers = record->headers;
    return refuse(agent, call, status, headers, now);
}

Result<void, UaError> refuse(Agent& agent, CallHandle call, agent::StatusCode status,
                             std::span<const agent::HeaderField> headers, Instant now) {
    CallRecord* record = find(agent, call);
    if (record == nullptr) return fail(UaError{UaError::NoSuchCall{}});
    if (!record->invite_server_transaction) return fail(UaError{UaError::WrongState{record->state}});
    // A 1xx or 2xx would leave the caller ringing or in a dialog nobody keeps.
    if (status < 300 || status > 699) {
        return respond_failed(endpoint::RespondError{endpoint::RespondError::Kind::Build,
                                                     message::BuildError::illegal_value("a refusal is 300 to 699")});
    }
    auto spec = with_status(status);
    add_custom(spec, headers);
    auto sent = agent.endpoint.respond_invite(*record->invite_server_transaction, spec, now);
    if (!sent) return respond_failed(std::move(sent).error());
    end(agent, call, agent::CallEndCause::LocalHangup, status, std::nullopt, now);
    agent::pump_endpoint(agent, now);
    return {};
}

std::string q_text(std::uint16_t thousandths) {
    if (thousandths >= 1000) return "1";
    if (thousandths == 0) return "0.0";
    std::string digits = fmt::format("{:03}", thousandths);
    while (digits.back() == '0') digits.pop_back();
    return "0." + digits;
}

namespace {

// A token goes as it is; anything else as a quoted string without control bytes.
std::string diversion_reason(std::string_view text) {
    if (!text.empty() && message::header::is_token(text)) return std::string(text);
    std::string out = "\"";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 32 || b == 127) continue;
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

Result<void, UaError> redirect(Agent& agent, CallHandle call, const Redirect& r, Instant now) {
    if ((r.targets.empty() && r.status != 380) || r.status < 300 || r.status > 399) {
        return fail(UaError{UaError::NotARedirection{r.status}});
    }
    CallRecord* record = find(agent, call);
    if (record == nullptr) return fail(UaError{UaError::NoSuchCall{}});
    if (!record->invite_server_transaction) return fail(UaError{UaError::WrongState{record->state}});

    auto spec = with_status(r.status);
    if (!r.targets.empty()) {
        std::string contact;
        for (const auto& t : r.targets) {
            if (!contact.empty()) contact += ", ";
            contact += fmt::format("<{}>", t.uri.text());
            if (t.q) contact += ";q=" + q_text(*t.q);
        }
        spec = builder::response_with_contact(std::move(spec), contact);
    }
    if (r.reason && record->invite) {
        if (const auto to = message::to(*record->invite)) {
            spec = builder::response_add_header(
                std::move(spec), HeaderName::extension_named("Diversion"),
                fmt::format("<{}>;reason={};counter=1", to->addr_spec, diversion_reason(*r.reason)));
            for (std::string_view earlier : message::header_values_named(*record->invite, "Diversion")) {
                spec = builder::response_add_header(std::move(spec), HeaderName::extension_named("Diversion"), earlier);
            }
        }
    }
    add_custom(spec, record->headers);
    auto sent = agent.endpoint.respond_invite(*record->invite_server_transaction, spec, now);
    if (!sent) return respond_failed(std::move(sent).error());
    end(agent, call, agent::CallEndCause::LocalHangup, r.status, std::nullopt, now);
    agent::pump_endpoint(agent, now);
    return {};
}

void store_redirect_text(Redirect& r, std::string text) { r.reason = std::move(text); }

void set_answer_hold(Agent& agent, CallHandle call, endpoint::ProvisionalId provisional, bool had_description) {
    CallRecord* record = find(agent, call);
    if (record == nullptr) return;
    record->deferred_answer = agent::DeferredAnswer{provisional, had_description, std::nullopt};
}

void answer_pending(Agent& agent, CallHandle call, Instant now) {
    CallRecord* record = find(agent, call);
    if (record == nullptr || !record->deferred_answer) return;
    // The PRACK acknowledged the provisional, so nothing holds the 200 back any more,
    // whether or not the application has answered yet.
    std::optional<std::string> parked = std::move(record->deferred_answer->parked);
    record->deferred_answer.reset();
    if (!parked) return;
    (void)answer(agent, call, SharedBytes(as_bytes(*parked)), now);
}

bool peer_supports_100rel(const Agent& agent, CallHandle call) {
    const CallRecord* record = find(agent, call);
    if (record == nullptr || !record->invite) return false;
    return peer_lists_100rel(*record->invite, HeaderName::Tag::Require) ||
           peer_lists_100rel(*record->invite, HeaderName::Tag::Supported);
}

void complete_replacement(Agent& agent, CallHandle call, Instant now) {
    CallRecord* record = find(agent, call);
    if (record == nullptr || !record->replaced_call) return;
    const CallHandle replaced = *record->replaced_call;
    set_link(agent, call, CallLink::ReplacedCall, std::nullopt);
    agent.events.push(agent::ev::CallReplaced{call, replaced});
    hangup_internal(agent, replaced, now);
}

}  // namespace brenvo::call

namespace brenvo::redirect {

Result<void, agent::UaError> check_status(agent::StatusCode status) {
    if (status < 300 || status > 399) return fail(agent::UaError{agent::UaError::NotARedirection{status}});
    return {};
}

void take_targets(call::Redirect& r, call::RedirectTarget target) { r.targets.push_back(std::move(target)); }

}  // namespace brenvo::redirect
