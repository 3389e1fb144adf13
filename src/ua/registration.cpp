/*
 * Keeps accounts bound at their registrars. send_register builds and sends a REGISTER and files
 * its transaction in registrations_by_request, through which on_endpoint_event finds the account
 * again when an answer, challenge or failure arrives. The outcome sets the record's state and its
 * deadline, and run_due sends again once that deadline has passed. Challenges nobody answered are
 * kept in the record until settle_challenges reports them, so that call belongs after the events
 * have been handled. freeze and thaw carry a binding over a restart as bytes, and the gruu and
 * custom_headers helpers check text that comes from the registrar or the configuration.
 */
#include "ua/registration.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/message/header_text.h"
#include "core/message/typed.h"
#include "ua/accounts.h"
#include "ua/flow.h"
#include "ua/lifecycle.h"
#include "ua/locate.h"
#include "ua/owners.h"

namespace brenvo::registration {
namespace {

namespace event = endpoint::event;
using agent::RegistrationState;
using agent::RequestKey;
using Kind = endpoint::TransactionId::Kind;

// These limits refuse a whole list and don't shorten it: a ninth Service-Route entry makes
// read_service_route return none.
constexpr std::size_t kMaxServiceRoutes = 8;
constexpr std::size_t kMaxAssociated = 32;
constexpr std::size_t kMaxUriText = 512;

// Null when the account has no registration record. The pointer leads into the agent's map, so
// look the record up again after a call that may change the map.
RegistrationRecord* record_of(Agent& agent, AccountId id) {
    const auto found = agent.registrations.find(id);
    return found == agent.registrations.end() ? nullptr : &found->second;
}
const RegistrationRecord* record_of(const Agent& agent, AccountId id) {
    const auto found = agent.registrations.find(id);
    return found == agent.registrations.end() ? nullptr : &found->second;
}

// Stays at the maximum, so a failure count or CSeq can't wrap back to 0.
std::uint32_t saturating_inc(std::uint32_t v) noexcept { return v == UINT32_MAX ? v : v + 1; }

std::optional<std::uint64_t> decimal(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // 19 digits are at most 9999999999999999999, which fits 64 unsigned bits, so the loop needs no
    // overflow test. The result can still exceed a signed 64-bit value: limit it before such a
    // cast.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

std::string seconds_text(Duration d) {
    // A negative duration is written as 0, since Expires has no sign.
    const std::int64_t s = d.is_negative() ? 0 : d.secs();
    return std::to_string(s);
}

bool is_control(unsigned char c) noexcept { return (c < 32 && c != '\t') || c == 127; }

// ASCII letters and digits and - _ . ! ~ * ' ( ) % ; / ? : @ & = + $ , [ ]
bool uri_character(unsigned char c) noexcept {
    static constexpr std::string_view kMarks = "-_.!~*'()%;/?:@&=+$,[]";
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return alnum || kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

bool only_uri_characters(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return uri_character(static_cast<unsigned char>(c)); });
}

bool any_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); });
}

std::string_view trim_ws(std::string_view t) {
    constexpr std::string_view kWs = " \t\n\f\r";
    const auto b = t.find_first_not_of(kWs);
    if (b == std::string_view::npos) return {};
    const auto e = t.find_last_not_of(kWs);
    return t.substr(b, e - b + 1);
}

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only and ignores the locale; other bytes must match exactly.
        const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}


// Every element of every field of that name.
std::vector<std::string_view> elements(const RawMessage& m, const message::HeaderName& name) {
    std::vector<std::string_view> out;
    message::HeaderElements walk(m, name);
    while (auto e = message::next_header_element(walk)) out.push_back(*e);
    return out;
}

message::HeaderName ext(std::string_view name) { return builder::header_name_of(name); }

// Clears both sides of the link. An answer that still arrives for the old transaction then finds
// no owner and is passed on by on_endpoint_event instead of changing this record.
void forget_in_flight(Agent& agent, AccountId id, RegistrationRecord& r) {
    r.in_flight.reset();
    agent.registrations_by_request.erase_owner(id);
}

// RFC 5627 instance ids: urn:NID:NSS with the NID folded (and the NSS too for uuid).
bool same_instance(std::string_view a, std::string_view b) {
    // Splits "urn:uuid:AB12" into "uuid" and "AB12"; text without the urn: prefix or the second
    // colon gives none.
    const auto split = [](std::string_view t) -> std::optional<std::pair<std::string_view, std::string_view>> {
        if (t.size() < 4 || !iequal(t.substr(0, 4), "urn:")) return std::nullopt;
        const std::string_view rest = t.substr(4);
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        return std::pair{rest.substr(0, colon), rest.substr(colon + 1)};
    };
    const auto x = split(a);
    const auto y = split(b);
    // When either side is not a URN the two must match byte for byte.
    if (!x || !y) return a == b;
    if (!iequal(x->first, y->first)) return false;
    // For uuid, "urn:uuid:AB12" equals "URN:UUID:ab12"; under another NID the case of the last
    // part matters.
    return iequal(x->first, "uuid") ? iequal(x->second, y->second) : x->second == y->second;
}

// None when the parameter is absent, has no value or is not a plain number, so a caller can tell
// that from an explicit 0.
std::optional<std::uint64_t> expires_param(std::string_view params) {
    const auto p = message::header::param_value(params, "expires");
    if (p.kind != message::header::ParamLookup::Kind::Value) return std::nullopt;
    return decimal(p.value.view());
}

// params is a view and must not outlive the response it was read from; uri is a copy of its own.
struct ContactReading {
    std::string_view params;
    std::optional<uri::Uri> uri;
};

// Contacts that don't parse are skipped, so one bad entry from another device can't hide this
// account's own. A Contact that isn't a list of elements gives an empty result.
std::vector<ContactReading> contact_elements(const RawMessage& response) {
    std::vector<ContactReading> out;
    auto contacts = message::contacts(response);
    if (!contacts) return out;
    auto* walk = std::get_if<message::HeaderElements>(&*contacts);
    if (walk == nullptr) return out;
    while (auto e = message::next_header_element(*walk)) {
        auto na = message::header::parse_name_addr(*e);
        if (!na) continue;
        auto u = uri::parse_owned(na->addr_spec);
        if (!u) continue;
        out.push_back({message::header::name_addr_params(*na), std::move(*u)});
    }
    return out;
}

// The Service-Route list, or none when any entry breaks a rule.
std::optional<std::vector<std::string>> read_service_route(const RawMessage& response) {
    std::vector<std::string> out;
    // An absent header ends with an empty list, which is a valid answer; none is kept for a list
    // that must be ignored as a whole, so a partial route is never returned.
    for (std::string_view raw : elements(response, ext("Service-Route"))) {
        const std::string owned = std::string(message::header::unquote(raw).view());
        if (out.size() == kMaxServiceRoutes || owned.size() > kMaxUriText || any_control(owned)) return std::nullopt;
        auto na = message::header::parse_name_addr(owned);
        if (!na || !na->angle_brackets) return std::nullopt;
        const auto* sip = na->uri.sip();
        // Each entry must be a SIP URI with lr, the mark of a loose router, and without a headers
        // part.
        if (sip == nullptr || !message::header::has_param(sip->params, "lr") || !sip->headers.empty()) {
            return std::nullopt;
        }
        if (!only_uri_characters(na->addr_spec)) return std::nullopt;
        out.push_back(owned);
    }
    return out;
}

std::optional<std::vector<std::string>> read_associated(const RawMessage& response) {
    const auto all = elements(response, ext("P-Associated-URI"));
    std::vector<std::string> out;
    // A header that is absent or holds only blanks means no associated URIs and is not an error.
    if (std::none_of(all.begin(), all.end(), [](std::string_view e) { return !trim_ws(e).empty(); })) return out;
    for (std::string_view raw : all) {
        if (out.size() == kMaxAssociated || raw.size() > kMaxUriText) return std::nullopt;
        if (any_control(message::header::unquote(raw).view())) return std::nullopt;
        auto na = message::header::parse_name_addr(raw);
        if (!na) return std::nullopt;
        auto u = uri::parse_owned(na->addr_spec);
        if (!u) return std::nullopt;
        // Keeps the bare URI text, without the display name or the parameters outside the
        // brackets.
        out.emplace_back(u->text());
    }
    return out;
}

void give_up_unreachable(Agent& agent, AccountId id) {
    give_up(agent, id, agent::RegistrationFailure::Unreachable, std::nullopt, std::nullopt);
}

// Handles success in a fixed order: finish a removal, find the granted lifetime, refuse a lifetime
// of 0, read the optional headers, then store everything, set the refresh deadline and raise the
// event. Nothing of the new binding is stored before the lifetime is known to be above 0.
void on_2xx(Agent& agent, AccountId id, const RawMessage& response, Instant now) {
    RegistrationRecord* r = record_of(agent, id);
    // The registrar has accepted the request, so the old contacts that build_register listed with
    // expires=0 needn't be sent again.
    if (r != nullptr) r->stale_contacts.clear();
    const AccountRecord* a = accounts::find(agent, id);
    if (r == nullptr || a == nullptr) return;
    // The answer to a removal: the stored registrar data and the deadline go, so nothing is left
    // to refresh, and the flag is cleared for the next REGISTER.
    if (r->unregister) {
        r->state = RegistrationState::Unregistered;
        r->unregister = false;
        r->failures = 0;
        r->deadline.reset();
        r->registrar.reset();
        agent.events.push(agent::ev::Unregistered{id});
        return;
    }
    const auto contacts = contact_elements(response);
    const auto own = uri::parse_owned(a->contact_uri());
    // The lifetime is looked for in the matching Contact first, then in Expires, and last in what
    // was asked for. The registrar may list contacts of other devices, whose lifetimes say nothing
    // about this one.
    std::optional<std::uint64_t> granted;
    for (const auto& c : contacts) {
        if (!own || !uri::equivalent(*c.uri, *own)) continue;
        granted = expires_param(c.params);
        // The first match decides even when it has no expires parameter; the Expires header is
        // then the next source.
        break;
    }
    if (!granted) {
        if (auto e = message::expires(response); e && e->fits) granted = e->value;
    }
    const std::uint64_t g = granted.value_or(static_cast<std::uint64_t>(std::max<std::int64_t>(0, r->expiry_wanted.secs())));

    RegistrationRecord::LeadState lead_state = RegistrationRecord::LeadState::NothingHeard;
    // Starts from the stored lead, so an answer without a readable +sip.pnsreg keeps the earlier
    // number while lead_state tells that none was given this time.
    std::uint64_t lead = r->push_lead;
    bool accepted = false;
    if (a->push) {
        // With push configured, silence counts as NotGiven; NothingHeard stays for accounts
        // without push.
        lead_state = RegistrationRecord::LeadState::NotGiven;
        for (std::string_view e : elements(response, ext("Feature-Caps"))) {
            const auto pns = message::header::param_value(e, "+sip.pns");
            // The registrar confirms push by naming the same provider, in upper or lower case.
            if (pns.kind == message::header::ParamLookup::Kind::Value && iequal(pns.value.view(), a->push->provider)) {
                accepted = true;
            }
            const auto reg = message::header::param_value(e, "+sip.pnsreg");
            if (reg.kind == message::header::ParamLookup::Kind::Value) {
                if (auto n = decimal(reg.value.view())) {
                    // With several readable values the last one wins.
                    lead = *n;
                    lead_state = RegistrationRecord::LeadState::Given;
                }
            }
        }
    }
    // A 2xx that grants 0 seconds leaves no binding, so it is treated as a refusal and reported
    // with status 200, whichever 2xx it was.
    if (g == 0) {
        r->registrar.reset();
        give_up(agent, id, agent::RegistrationFailure::Rejected, 200, message::to_shared(response));
        return;
    }

    RegistrarInfo info;
    // A malformed optional header costs only its own data: the binding still stands, and the
    // decision to ignore the header is recorded against the response.
    std::vector<diag::DecisionKind> decisions;
    if (auto routes = read_service_route(response)) {
        info.service_route = std::move(*routes);
    } else {
        decisions.push_back(diag::DecisionKind::RegistrationServiceRouteIgnored);
    }
    // GRUUs belong to an instance, so they are read only when the account has an instance id, and
    // only from the Contact that carries that id.
    if (a->instance_id) {
        for (const auto& c : contacts) {
            const auto inst = message::header::param_value(c.params, "+sip.instance");
            if (inst.kind != message::header::ParamLookup::Kind::Value) continue;
            std::string_view value = inst.value.view();
            // The parameter's value has the form "<urn:...>", while the comparison takes the text
            // without brackets.
            if (value.size() >= 2 && value.front() == '<' && value.back() == '>') value = value.substr(1, value.size() - 2);
            if (!same_instance(value, *a->instance_id)) continue;
            // A Contact with expires=0 is no longer bound, so its GRUUs are passed over and the
            // search goes on. One without the parameter is accepted.
            if (auto e = expires_param(c.params); e && *e == 0) continue;
            bool refused = false;
            const auto pub = gruu::contact_param(c.params, "pub-gruu");
            const auto temp = gruu::contact_param(c.params, "temp-gruu");
            if (pub.kind == gruu::ContactParam::Kind::Found) info.public_gruu = std::string(pub.uri->text());
            if (temp.kind == gruu::ContactParam::Kind::Found) info.temporary_gruu = std::string(temp.uri->text());
            // One invalid GRUU is noted but doesn't discard the other, which was stored above if
            // it was valid.
            refused = pub.kind == gruu::ContactParam::Kind::Invalid || temp.kind == gruu::ContactParam::Kind::Invalid;
            if (refused) decisions.push_back(diag::DecisionKind::RegistrationGruuIgnored);
            break;
        }
    }
    if (auto associated = read_associated(response)) {
        info.associated = std::move(*associated);
    } else {
        decisions.push_back(diag::DecisionKind::RegistrationAssociatedUriIgnored);
    }
    for (const auto kind : decisions) agent.endpoint.record_decision(response, kind, now);

    r->lead_state = lead_state;
    r->push_lead = lead;
    r->push_accepted = accepted;
    // The cap keeps a huge lifetime from the registrar within the signed range.
    const Duration grant = Duration::from_secs(static_cast<std::int64_t>(std::min<std::uint64_t>(g, INT32_MAX)));
    r->binding_expiry = now.saturating_add(grant);
    // Measured once for each cold start: later refreshes find the value set and leave it. A clock
    // that reads earlier than the start gives zero.
    if (agent.cold_start && !r->time_to_ready) {
        r->time_to_ready = now.checked_duration_since(*agent.cold_start).value_or(Duration::zero());
    }
    // Copied here, because the event below takes `info` by move.
    r->registrar = info;
    r->state = RegistrationState::Registered;
    r->failures = 0;
    r->expiry_raised = false;
    // A registrar's lead counts only from 31 up; below that, or without one, 30 seconds apply.
    // With 3600 granted and a lead of 1000 the refresh comes after 2600 seconds, with a lead of
    // 120 after 3060.
    const std::uint64_t l =
        (lead_state == RegistrationRecord::LeadState::Given && lead >= 31) ? lead : 30;
    const std::uint64_t refresh = refresh_seconds(g, l);
    const Duration refresh_in = Duration::from_secs(static_cast<std::int64_t>(refresh));
    r->deadline = now.saturating_add(refresh_in);
    agent.events.push(agent::ev::Registered{id, grant, refresh_in, message::to_shared(response), std::move(info)});
    lifecycle::recovered(agent);
}

// Takes over the registrar's minimum and sends again at once. A missing, unreadable or over 32-bit
// Min-Expires ends the registration as rejected.
void on_423(Agent& agent, AccountId id, const RawMessage& response, Instant now) {
    RegistrationRecord* r = record_of(agent, id);
    if (r == nullptr) return;
    std::optional<std::uint64_t> min_expires;
    if (auto v = message::header_value(response, ext("Min-Expires"))) min_expires = decimal(*v);
    // The mark allows one raise until a 2xx or thaw clears it, so a registrar that answers each
    // new value with another 423 can't keep the account sending in a loop.
    if (min_expires && *min_expires <= UINT32_MAX && !r->expiry_raised) {
        r->expiry_wanted = Duration::from_secs(static_cast<std::int64_t>(*min_expires));
        r->expiry_raised = true;
        // Cleared first, because send_register leaves the deadline and state alone while a
        // REGISTER is out, and would then not schedule this one if it has to wait for the flow.
        r->in_flight.reset();
        if (!send_register(agent, id, false, now)) give_up_unreachable(agent, id);
        return;
    }
    give_up(agent, id, agent::RegistrationFailure::Rejected, 423, message::to_shared(response));
}

// Sorts final answers: 2xx binds, 401 and 407 wait for credentials, 423 asks for a longer
// lifetime, 5xx is tried again later, and the rest end the registration. Provisional answers
// change nothing.
void on_response(Agent& agent, AccountId id, StatusCode status, const RawMessage& response, Instant now) {
    if (status < 200) return;
    if (status <= 299) {
        on_2xx(agent, id, response, now);
        return;
    }
    RegistrationRecord* r = record_of(agent, id);
    if (r == nullptr) return;
    if (status == 401 || status == 407) {
        // Kept, not reported: the challenge event may still lead to a resend, which clears it.
        // What is left falls to settle_challenges.
        r->last_challenge = message::to_shared(response);
        return;
    }
    if (status == 423) {
        on_423(agent, id, response, now);
        return;
    }
    const auto retry_after = ua_text::retry_after_seconds(response);
    // A 503 first tries another located server; only when there is none does it fall through to
    // the timed retry.
    if (status == 503 && locate::fail_over(agent, id, now)) return;
    if (status >= 500 && status <= 599) {
        schedule_retry(agent, id, status, message::to_shared(response), retry_after, now);
    } else if (status >= 300 && status <= 399) {
        give_up(agent, id, agent::RegistrationFailure::Redirected, status, message::to_shared(response));
    } else {
        give_up(agent, id, agent::RegistrationFailure::Rejected, status, message::to_shared(response));
    }
}

// Answers a challenge with the account's credentials. Without credentials, or when the resend
// fails for a reason other than a missing stream, nothing is changed here, and a challenge kept in
// last_challenge is left for settle_challenges.
void on_challenge(Agent& agent, AccountId id, const RequestKey& key, Instant now) {
    auto credentials = credentials::answer_challenge(agent, id, key);
    if (!credentials) return;
    auto resent = agent.endpoint.resend_with_credentials(key, *credentials, now);
    RegistrationRecord* r = record_of(agent, id);
    if (resent) {
        follow_resend(agent, id, key, *resent);
        return;
    }
    const auto* send = std::get_if<endpoint::SendError>(&resent.error().error);
    if (send != nullptr && send->kind == endpoint::SendError::Kind::NeedsStreamTransport && r != nullptr) {
        // Parked: the transport sweep answers it once a stream is bound, the
        // oversize wait ends it when none comes.
        r->challenge_waiting = key;
        r->held_for_retry = true;
    }
}

void on_flow_failed(Agent& agent, agent::TransportId transport, Instant now) {
    // The ids are collected first, because schedule_retry changes the records that the loop walks
    // over.
    std::vector<AccountId> lost;
    for (const auto& [id, r] : std::as_const(agent.registrations)) {
        // Only an account at rest in Registered is moved to a retry here; one with another state
        // keeps its own deadline or request.
        if (r.state != RegistrationState::Registered) continue;
        const AccountRecord* a = accounts::find(agent, id);
        if (a != nullptr && a->flow_transport() == transport) lost.push_back(id);
    }
    for (AccountId id : lost) schedule_retry(agent, id, std::nullopt, std::nullopt, std::nullopt, now);
}

// Stops at the first refused header and puts the reason in `refusal`, which is untouched when true
// is returned.
bool checks_header(const AccountRecord& a, std::optional<UaError>& refusal) {
    for (const auto& [name, value] : a.register_headers) {
        auto checked = custom_headers::check_register(name, value);
        if (!checked) {
            refusal = UaError{UaError::Header{checked.error()}};
            return false;
        }
    }
    return true;
}

// Finds a Contact that names this machine's loopback address while the server is elsewhere, so
// calls could not come back. None when that can't be told: the Contact doesn't parse, its host is
// a name, or no server address is known.
std::optional<UaError> unreachable_contact(const AccountRecord& a) {
    const auto contact = uri::parse_owned(a.contact_uri());
    if (!contact) return std::nullopt;
    const auto sip = uri::sip_view(*contact);
    if (!sip || !a.server_address) return std::nullopt;
    const auto host = uri::host_ip(sip->host);
    if (!host) return std::nullopt;
    const IpAddress advertised = *host;
    const IpAddress peer = a.server_address->ip();
    // Unmapped first, so that an IPv4 loopback address written in IPv6 form counts as loopback
    // too.
    if (advertised.unmapped().is_loopback() && !peer.unmapped().is_loopback()) {
        return UaError{UaError::UnreachableAddress{advertised, peer}};
    }
    return std::nullopt;
}

}  // namespace

// Seconds to wait before refreshing a binding of g seconds: the smaller of g - lead and 85 % of g,
// but not less than half of g. With a lead of 30, g = 3600 gives min(3570, 3060) = 3060, g = 100
// gives min(70, 85) = 70, and g = 40 gives 20, since 10 is under the half.
std::uint64_t refresh_seconds(std::uint64_t g, std::uint64_t lead) noexcept {
    const std::uint64_t minus = g < lead ? 0 : g - lead;
    const std::uint64_t r = std::max(std::min(minus, g * 85 / 100), g / 2);
    // At least one second: g = 1 computes to 0, which would make the refresh due at once, over and
    // over.
    return r == 0 ? 1 : r;
}

// Writes down what the account wants before anything is sent, so the wish holds even if the
// sending has to wait or fails.
void note_intent(Agent& agent, AccountId account, bool unregister) {
    RegistrationRecord* r = record_of(agent, account);
    if (r == nullptr) return;
    if (unregister) {
        r->unregister = true;
        r->state = RegistrationState::Unregistered;
        // The answer to the REGISTER now out must no longer count, or a late 2xx would be taken
        // for the end of the removal.
        if (r->in_flight) forget_in_flight(agent, account, *r);
        // A REGISTER whose answer waits for a stream would bind again once one comes.
        if (r->challenge_waiting) {
            r->challenge_waiting.reset();
            r->held_for_retry = false;
            r->last_challenge.reset();
        }
    } else if (!r->in_flight) {
        r->unregister = false;
    }
}

// Puts the REGISTER together without changing the record. The account must have a registrar, which
// is dereferenced unchecked; send_register tests it beforehand.
builder::RequestSpec build_register(const AccountRecord& a, const RegistrationRecord& r, Duration expiry) {
    const bool zero = expiry.is_zero() || expiry.is_negative();
    auto spec = builder::request_new(message::Method{message::Method::Tag::Register}, *a.registrar,
                                     a.flow_transport().value_or(0), a.server_address.value_or(SocketAddress{}));
    spec = builder::request_with_to(std::move(spec), "<" + std::string(a.address_of_record().text()) + ">");
    spec = builder::request_with_from(std::move(spec), accounts::name_addr(a));
    spec = builder::request_with_call_id(std::move(spec), r.call_id);
    // One above the last number sent. The record itself moves on only after a successful send, so
    // a failed attempt uses no number.
    spec.cseq = saturating_inc(r.cseq);
    std::string contact = accounts::contact_value(a, a.push ? &*a.push : nullptr, zero);
    // Removes outdated bindings in the same request: each old contact follows the current one as
    // ", <old>;expires=0". The list is emptied by the next 2xx.
    for (const std::string& stale : r.stale_contacts) {
        contact += ", ";
        contact += stale;
        contact += ";expires=0";
    }
    spec = builder::request_with_contact(std::move(spec), contact);
    spec = builder::request_add_header(std::move(spec), message::HeaderName::Tag::Expires, seconds_text(expiry));
    std::vector<std::string_view> supported;
    for (const auto& [name, value] : a.register_headers) {
        const auto header = builder::header_name_of(name);
        // With an instance id the configured Supported values are set aside, so that they and gruu
        // end up in one header. Without one they go out as configured.
        if (a.instance_id && header.tag == message::HeaderName::Tag::Supported) {
            supported.push_back(value);
            continue;
        }
        spec = builder::request_add_header(std::move(spec), header, value);
    }
    if (a.instance_id) {
        // Joins the values and adds gruu unless it is already named: "path" and "timer" become
        // "path, timer, gruu", while "path, GRUU" stays as it is.
        std::string value;
        bool has_gruu = false;
        for (std::string_view v : supported) {
            if (!value.empty()) value += ", ";
            value += v;
            std::string_view rest = v;
            while (!rest.empty()) {
                const auto comma = rest.find(',');
                if (iequal(trim_ws(rest.substr(0, comma)), "gruu")) has_gruu = true;
                // Ends the walk at the last option; going on would add 1 to npos and start over at
                // the same text.
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        }
        if (!has_gruu) value += value.empty() ? "gruu" : ", gruu";
        spec = builder::request_add_header(std::move(spec), message::HeaderName::Tag::Supported, value);
    }
    return spec;
}

// Picks the Contact for requests other than REGISTER: the public GRUU, or the temporary one when
// there is no public one. An anonymous request never gets the public GRUU, as that would name the
// account; without a temporary one it takes the plain contact.
std::string contact_header(const AccountRecord& a, const RegistrarInfo* binding, bool anonymous) {
    if (binding != nullptr) {
        const std::optional<std::string>& chosen =
            (anonymous || !binding->public_gruu) ? binding->temporary_gruu : binding->public_gruu;
        if (chosen) return "<" + *chosen + ">";
    }
    return accounts::contact_value(a, nullptr, false);
}

// Sends a REGISTER, or leaves it waiting for a server address or a flow; both count as success. An
// error means that nothing was sent, and the callers differ in what follows: run_due schedules a
// retry, register_account returns the error. The checks run from the account's settings to the
// network, so a bad configuration is reported before anything waits.
Result<void, UaError> send_register(Agent& agent, AccountId id, bool unregister, Instant now) {
    AccountRecord* a = accounts::find(agent, id);
    if (a == nullptr) return fail(UaError{UaError::NoSuchAccount{}});
    if (!a->registrar) return fail(UaError{UaError::NoRegistrar{}});
    std::optional<UaError> refusal;
    if (!checks_header(*a, refusal)) return fail(std::move(*refusal));
    RegistrationRecord* r = record_of(agent, id);
    if (r == nullptr) return fail(UaError{UaError::NoSuchAccount{}});

    // The server's address isn't known yet. The location layer keeps the request and its kind, and
    // the deadline is cleared so that run_due doesn't send in the meantime.
    if (a->server_uri && locate::transport_for(agent, id) && !a->located) {
        locate::wait_for_target(agent, id, unregister, now);
        note_intent(agent, id, unregister);
        // A REGISTER still out keeps its state and deadline, since its answer will settle them.
        if (!r->in_flight) {
            r->deadline.reset();
            if (!unregister) r->state = RegistrationState::Registering;
        }
        return {};
    }
    note_intent(agent, id, unregister);

    const flow::CheckResult flow_state = flow::check(agent, id, now);
    // Looked up again, because flow::check works on the whole agent and may have changed the
    // records.
    a = accounts::find(agent, id);
    r = record_of(agent, id);
    // The flow isn't ready before this instant. It becomes the deadline, and run_due then calls
    // here again with the stored unregister flag.
    if (const auto* until = std::get_if<Instant>(&flow_state)) {
        note_intent(agent, id, unregister);
        if (!r->in_flight) {
            r->deadline = *until;
            if (!unregister) r->state = RegistrationState::Registering;
        }
        return {};
    }
    if (std::holds_alternative<flow::Expired>(flow_state)) {
        return fail(UaError{UaError::Send{endpoint::SendError::of(endpoint::SendError::Kind::NeedsStreamTransport)}});
    }
    // Checked only now, when the server's address is settled; on_send_failure treats this error as
    // final and not as a reason to retry.
    if (auto unreachable = unreachable_contact(*a)) return fail(std::move(*unreachable));

    // Registrars drop a REGISTER whose CSeq does not rise, and RFC 3261 section
    // 8.1.1.5 keeps CSeq below 2^31: before it gets there the binding goes on
    // under a fresh Call-ID, counted from 1 again.
    if (r->cseq >= kCseqCeiling - 1) {
        r->call_id = std::make_shared<const std::string>(agent.endpoint.new_identifier());
        r->cseq = 0;
    }
    // An expiry of zero is what makes a REGISTER remove the binding.
    const Duration expiry = unregister ? Duration::zero() : r->expiry_wanted;
    const auto spec = build_register(*a, *r, expiry);
    auto sent = a->credentials ? agent.endpoint.send_request_with_credentials(spec, *a->credentials, now)
                               : agent.endpoint.send_request(spec, now);
    // The record's CSeq, in_flight and deadline are untouched at this point, so the next attempt
    // starts from the same place.
    if (!sent) return fail(UaError{UaError::Send{sent.error()}});
    r = record_of(agent, id);
    const RequestKey key{Kind::NonInviteClient, *sent};
    // Catches up with the number build_register wrote into the request just sent.
    r->cseq = saturating_inc(r->cseq);
    r->in_flight = key;
    r->unregister = unregister;
    // A challenge to an earlier REGISTER is void now; left here, settle_challenges would fail the
    // account while the new one is under way.
    r->last_challenge.reset();
    if (r->challenge_waiting) {
        // This REGISTER takes the place of one whose answer waited.
        r->challenge_waiting.reset();
        r->held_for_retry = false;
    }
    // No timed resend while this one is out: its answer or its failure sets the next deadline.
    r->deadline.reset();
    r->refresh_now = false;
    const RegistrationState before = r->state;
    if (unregister) {
        r->state = RegistrationState::Unregistered;
    } else if (before == RegistrationState::Registered || before == RegistrationState::Refreshing) {
        r->state = RegistrationState::Refreshing;
    } else {
        r->state = RegistrationState::Registering;
    }
    // Keys of earlier transactions go first, so an answer to a replaced REGISTER no longer finds
    // this account.
    agent.registrations_by_request.erase_owner(id);
    agent.registrations_by_request.insert_or_assign(key, id);
    // A removal is announced by on_2xx once the registrar has confirmed it, not when it is sent.
    if (!unregister) {
        if (r->state == RegistrationState::Refreshing) {
            agent.events.push(agent::ev::Refreshing{id});
        } else {
            agent.events.push(agent::ev::Registering{id});
        }
    }
    return {};
}

// Gives a copy of the registrar's data while the binding lasts. With a destination, the request
// must also leave by the account's own transport to the account's own server, since routes and
// GRUUs from one registrar mean nothing elsewhere.
std::optional<RegistrarInfo> live_binding_for(const Agent& agent, AccountId id, std::optional<Destination> destination,
                                              Instant now) {
    const AccountRecord* a = accounts::find(agent, id);
    if (a == nullptr) return std::nullopt;
    if (destination) {
        if (!a->server_address || a->flow_transport() != destination->transport ||
            !agent::same_socket(*a->server_address, destination->address)) {
            return std::nullopt;
        }
    }
    const RegistrationRecord* r = record_of(agent, id);
    if (r == nullptr || !r->registrar || !r->binding_expiry) return std::nullopt;
    // The instant of expiry itself no longer counts as bound.
    if (!(now < *r->binding_expiry)) return std::nullopt;
    return r->registrar;
}

// Takes the events whose transaction belongs to a registration and returns none for them; the
// others go back to the caller unchanged for the next layer.
agent::Passed on_endpoint_event(Agent& agent, endpoint::EndpointEvent e, Instant now) {
    const auto owner = [&](const RequestKey& key) -> std::optional<AccountId> {
        const auto found = agent.registrations_by_request.find(key);
        if (found == agent.registrations_by_request.end()) return std::nullopt;
        return found->second;
    };
    if (const auto* c = std::get_if<event::Challenged>(&e)) {
        const auto id = owner(c->transaction);
        if (!id) return e;
        on_challenge(agent, *id, c->transaction, now);
        return std::nullopt;
    }
    if (const auto* t = std::get_if<event::TokenChallenged>(&e)) {
        const auto id = owner(t->transaction);
        if (!id) return e;
        on_challenge(agent, *id, t->transaction, now);
        return std::nullopt;
    }
    if (const auto* r = std::get_if<event::Response>(&e)) {
        // The event carries a bare transaction number. REGISTER is a non-INVITE request, so the
        // key is completed with that kind to match what send_register filed.
        const auto id = owner(RequestKey{Kind::NonInviteClient, r->transaction});
        if (!id) return e;
        on_response(agent, *id, r->status, r->response, now);
        return std::nullopt;
    }
    if (const auto* f = std::get_if<event::RequestFailed>(&e)) {
        const auto id = owner(RequestKey{Kind::NonInviteClient, f->transaction});
        if (!id) return e;
        // The endpoint's own failover for this request is dropped first, since the choice of the
        // next server is made here; if there is none, a timed retry follows.
        agent.endpoint.drop_failover(RequestKey{Kind::NonInviteClient, f->transaction});
        if (!locate::fail_over(agent, *id, now)) schedule_retry(agent, *id, std::nullopt, std::nullopt, std::nullopt, now);
        return std::nullopt;
    }
    if (const auto* x = std::get_if<event::TransactionTerminated>(&e)) {
        const auto id = owner(x->transaction);
        if (!id) return e;
        // A newer REGISTER may have taken the place of the one that ended, and its in_flight must
        // stay. The map entry is kept, so a challenge to the ended transaction can still be
        // answered.
        if (RegistrationRecord* rec = record_of(agent, *id); rec != nullptr && rec->in_flight == x->transaction) {
            rec->in_flight.reset();
        }
        return std::nullopt;
    }
    // Handled and still passed on, because other layers may use the same flow.
    if (const auto* flow_failed = std::get_if<event::FlowFailed>(&e)) on_flow_failed(agent, flow_failed->transport, now);
    return e;
}

// Moves the registration from the challenged transaction to the one resent with credentials, so
// that the final answer finds the account.
void follow_resend(Agent& agent, AccountId id, const RequestKey& challenged, const RequestKey& resent) {
    agent.registrations_by_request.erase(challenged);
    agent.registrations_by_request.insert_or_assign(resent, id);
    RegistrationRecord* r = record_of(agent, id);
    if (r == nullptr || resent.kind != Kind::NonInviteClient) return;
    r->in_flight = resent;
    // The challenge has been answered, so it must not be left for settle_challenges, nor the
    // request stay parked.
    r->last_challenge.reset();
    r->challenge_waiting.reset();
    r->held_for_retry = false;
    // A resend with credentials carries the next CSeq. After 5 was challenged and 6 resent, the
    // record must hold 6, so that the next REGISTER goes out with 7.
    r->cseq = saturating_inc(r->cseq);
}

// Ends the registrations whose challenge is still unanswered, as bad credentials. One that waits
// for a stream is left alone, since it has an answer but no way to send it yet.
void settle_challenges(Agent& agent) {
    std::vector<std::pair<AccountId, RawMessage>> taken;
    // Read first, so that a sweep with nothing to settle leaves the map's revision alone.
    std::vector<AccountId> settled;
    agent.registrations.for_marked([&](AccountId id, const RegistrationRecord& r) {
        if (r.last_challenge && !r.challenge_waiting) settled.push_back(id);
    });
    // The responses are moved out before the first give_up, which changes the registrations.
    for (AccountId id : settled) {
        RegistrationRecord& r = agent.registrations.at(id);
        taken.emplace_back(id, std::move(*r.last_challenge));
        r.last_challenge.reset();
    }
    for (auto& [id, response] : taken) {
        // The event reports the status the registrar sent, or none if the kept message is not a
        // response.
        const auto* start = response.response();
        const std::optional<StatusCode> status =
            start != nullptr ? std::optional<StatusCode>(start->code.value) : std::nullopt;
        give_up(agent, id, agent::RegistrationFailure::BadCredentials, status, std::move(response));
    }
}

void send_flow_requests(Agent& agent, Instant now) {
    auto* st = flow::find_state(agent) != nullptr ? &flow::state_of(agent) : nullptr;
    if (st == nullptr || st->register_again.empty()) return;
    std::vector<flow::Reregister> again;
    // Swapped out first: sending may ask for further REGISTERs, and those go to the fresh list for
    // the next pass instead of changing the one being walked.
    again.swap(st->register_again);
    for (const auto& want : again) {
        if (want.refresh) {
            (void)refresh_now(agent, want.account, now);
            continue;
        }
        const RegistrationRecord* r = record_of(agent, want.account);
        // A request already out does the job, and a failed registration is not revived by a flow.
        if (r == nullptr || r->in_flight || r->state == RegistrationState::Failed) continue;
        if (auto sent = send_register(agent, want.account, want.unregister, now); !sent) {
            on_send_failure(agent, want.account, sent.error(), now);
        }
    }
}

// Counts the failure, sets the time of the next try and reports it. The wait comes from the number
// of failures in a row, a random draw that keeps accounts from trying in step, and the server's
// Retry-After if it gave one.
void schedule_retry(Agent& agent, AccountId id, std::optional<StatusCode> status, std::optional<RawMessage> response,
                    std::optional<std::uint32_t> retry_after, Instant now) {
    const std::uint32_t draw = jitter::hex_value(agent.endpoint.new_identifier());
    RegistrationRecord* r = record_of(agent, id);
    if (r == nullptr) return;
    r->failures = saturating_inc(r->failures);
    // Only a server's answer clears the learned route; without a status the request or the flow
    // failed, and the route is kept.
    if (status && r->registrar) r->registrar->service_route.clear();
    const std::uint64_t seconds = subscription::retry_wait_seconds(r->failures, draw, retry_after);
    // A removal stays Unregistered while it is retried; run_due repeats it as a removal through
    // the same flag.
    if (!r->unregister) r->state = RegistrationState::Retrying;
    r->in_flight.reset();
    const Duration delay = Duration::from_secs(static_cast<std::int64_t>(seconds));
    r->deadline = now.saturating_add(delay);
    agent.events.push(agent::ev::RegistrationFailed{id, agent::RegistrationFailure::Unreachable, status, delay,
                                                    std::move(response)});
}

void on_send_failure(Agent& agent, AccountId id, const UaError& error, Instant now) {
    // Waiting wouldn't change the Contact, so this error ends the registration; other errors are
    // tried again.
    if (error.holds<UaError::UnreachableAddress>()) {
        give_up(agent, id, agent::RegistrationFailure::UnreachableContact, std::nullopt, std::nullopt);
        return;
    }
    schedule_retry(agent, id, std::nullopt, std::nullopt, std::nullopt, now);
}

// Sends the REGISTER again for accounts that hold or seek a binding. Idle, Unverified,
// Unregistered, Failed and NotRegistering accounts without a request out are left alone, and so is
// one being removed.
void resend_if_active(Agent& agent, AccountId id, Instant now) {
    const RegistrationRecord* r = record_of(agent, id);
    if (r == nullptr) return;
    if (!r->in_flight) {
        switch (r->state) {
            case RegistrationState::Registering:
            case RegistrationState::Registered:
            case RegistrationState::Refreshing:
            case RegistrationState::Retrying:
            case RegistrationState::Restored: break;
            default: return;
        }
    }
    if (r->unregister) return;
    if (auto sent = send_register(agent, id, false, now); !sent) on_send_failure(agent, id, sent.error(), now);
}

// Starts a registration at the application's request. An error goes back to the caller, and no
// retry is scheduled for it here.
Result<void, UaError> register_account(Agent& agent, AccountId id, Instant now) {
    auto sent = send_register(agent, id, false, now);
    if (!sent) return sent;
    agent::pump_endpoint(agent, now);
    return {};
}

// Success means the removal was sent or is waiting; the registrar's confirmation comes later as
// the Unregistered event.
Result<void, UaError> unregister(Agent& agent, AccountId id, Instant now) {
    auto sent = send_register(agent, id, true, now);
    if (!sent) return sent;
    agent::pump_endpoint(agent, now);
    return {};
}

// Points the account at another server address. The same address again is a success that sends
// nothing.
Result<void, UaError> retarget(Agent& agent, AccountId id, const SocketAddress& server, Instant now) {
    AccountRecord* a = accounts::find(agent, id);
    if (a == nullptr) return fail(UaError{UaError::NoSuchAccount{}});
    if (!a->registrar) return fail(UaError{UaError::NoRegistrar{}});
    if (a->server_address && agent::same_socket(*a->server_address, server)) return {};
    a->server_address = server;
    const RegistrationRecord* r = record_of(agent, id);
    if (r == nullptr) return fail(UaError{UaError::NoSuchAccount{}});
    // Only a registration with a request out or one scheduled is sent to the new server now, and a
    // removal goes there as a removal. Otherwise the address waits for the next REGISTER.
    if (r->in_flight || r->deadline) {
        auto sent = send_register(agent, id, r->unregister, now);
        if (!sent) return sent;
        agent::pump_endpoint(agent, now);
    }
    return {};
}

// Refreshes ahead of the deadline. With a request out, or after a final failure, it returns
// success and does nothing.
Result<void, UaError> refresh_now(Agent& agent, AccountId id, Instant now) {
    const AccountRecord* a = accounts::find(agent, id);
    if (a == nullptr) return fail(UaError{UaError::NoSuchAccount{}});
    if (!a->registrar) return fail(UaError{UaError::NoRegistrar{}});
    RegistrationRecord* r = record_of(agent, id);
    if (r == nullptr) return fail(UaError{UaError::NoSuchAccount{}});
    if (r->in_flight || r->state == RegistrationState::Failed) return {};
    // Counting starts over, so a failure of this attempt doesn't inherit the long wait of earlier
    // ones.
    r->failures = 0;
    auto sent = send_register(agent, id, false, now);
    if (!sent) {
        // The mark records that the refresh is still owed; send_register clears it when a REGISTER
        // goes out.
        if (RegistrationRecord* again = record_of(agent, id)) again->refresh_now = true;
        return sent;
    }
    agent::pump_endpoint(agent, now);
    return {};
}

std::uint8_t state(const Agent& agent, AccountId id) {
    const RegistrationRecord* r = record_of(agent, id);
    // 255 stands for no record and lies outside the RegistrationState values, which run from 0 to
    // 9.
    return r == nullptr ? 255 : static_cast<std::uint8_t>(r->state);
}

// The timer pass: REGISTERs asked for by flows go first, then the accounts whose deadline has
// passed, in order of their id so that a pass is repeatable.
void run_due(Agent& agent, Instant now) {
    send_flow_requests(agent, now);
    std::vector<AccountId> due = agent.registrations.due(now);
    std::sort(due.begin(), due.end());
    for (AccountId id : due) {
        // Looked up anew for each id, since sending for an earlier account may have changed the
        // map.
        RegistrationRecord* r = record_of(agent, id);
        if (r == nullptr) continue;
        // Cleared before sending, or an account that gets no new deadline would be due again at
        // every pass.
        r->deadline.reset();
        if (r->state == RegistrationState::Failed) continue;
        if (auto sent = send_register(agent, id, r->unregister, now); !sent) on_send_failure(agent, id, sent.error(), now);
    }
}

// Tells when run_due should be called next, or none when nothing is scheduled.
std::optional<Instant> next_deadline(const Agent& agent) {
    const std::optional<Instant> at = agent.registrations.earliest();
    // REGISTERs a flow asked for go at the next poll.
    if (const auto* st = flow::find_state(agent); st != nullptr && !st->register_again.empty()) {
        // Waiting flow requests are due now, unless a deadline is already older: with the clock at
        // 100, an earliest deadline of 130 gives 100 and one of 90 gives 90.
        if (agent.clock && (!at || *agent.clock <= *at)) return agent.clock;
    }
    return at;
}

}  // namespace brenvo::registration

namespace brenvo::gruu {

// Reads one GRUU parameter of a Contact. A missing parameter leaves the result as built, one that
// breaks a rule is Invalid, and Found comes with the parsed URI, so a caller can tell a registrar
// that sent none from one that sent a bad one.
ContactParam contact_param(std::string_view params, std::string_view name) {
    using message::header::Param;
    ContactParam out;
    std::optional<Param> candidate;
    std::string_view rest = params;
    while (auto p = message::header::next_param(rest)) {
        std::string_view n = p->name;
        while (!n.empty() && (n.front() == ' ' || n.front() == '\t')) n.remove_prefix(1);
        while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.remove_suffix(1);
        bool same = n.size() == name.size();
        for (std::size_t i = 0; same && i < n.size(); ++i) {
            const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
            same = fold(n[i]) == fold(name[i]);
        }
        if (!same) continue;
        // A parameter given twice is Invalid even if both values agree.
        if (candidate) return ContactParam{ContactParam::Kind::Invalid, std::nullopt};
        candidate = *p;
    }
    if (!candidate) return out;
    // Set ahead of the checks, so that each early return below reports Invalid.
    out.kind = ContactParam::Kind::Invalid;
    if (!candidate->value) return out;
    std::string_view raw = *candidate->value;
    constexpr std::string_view kWs = " \t\r\n";
    const auto b = raw.find_first_not_of(kWs);
    if (b == std::string_view::npos) return out;
    raw = raw.substr(b, raw.find_last_not_of(kWs) - b + 1);
    // The value must be one quoted string; a bare URI is refused because its own ';' would have
    // been split off as further parameters.
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return out;
    const std::string value(message::header::unquote(raw).view());
    if (value.size() > 512) return out;
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20) || u == 0x7F) return out;
        static constexpr std::string_view kMarks = "-_.!~*'()%;/?:@&=+$,[]";
        const bool alnum = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
        if (!alnum && kMarks.find(c) == std::string_view::npos) return out;
    }
    auto parsed = uri::parse_owned(value);
    if (!parsed) return out;
    const auto sip = uri::sip_view(*parsed);
    // The search for '?' also refuses an empty headers part, as in "sip:a@b;gr?", where the parsed
    // list has nothing to show. The gr parameter is what marks a URI as a GRUU.
    if (!sip || !sip->headers.empty() || value.find('?') != std::string::npos ||
        !message::header::has_param(sip->params, "gr")) {
        return out;
    }
    out.kind = ContactParam::Kind::Found;
    out.uri = std::move(*parsed);
    return out;
}

}  // namespace brenvo::gruu

namespace brenvo::custom_headers {

// Decides whether a configured header may go into a REGISTER: the name must be a token, must not
// be one the stack writes, and the value must have no control byte but tab.
Result<void, agent::HeaderRefusal> check_register(std::string_view name, std::string_view value) {
    using Tag = message::HeaderName::Tag;
    const auto header = builder::header_name_of(name);
    const bool token = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
               std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
    });
    if (!token) return fail(agent::HeaderRefusal{agent::HeaderRefusal::NotAName{}});
    // A second copy of these would contradict the one the stack writes. Supported is not among
    // them, because build_register merges it.
    static constexpr Tag kWritten[] = {Tag::Via,     Tag::From,          Tag::To,      Tag::CallId, Tag::CSeq,
                                       Tag::Contact, Tag::Expires,       Tag::MaxForwards, Tag::ContentLength,
                                       Tag::Authorization, Tag::ProxyAuthorization};
    for (Tag t : kWritten) {
        if (header.tag == t) {
            return fail(agent::HeaderRefusal{agent::HeaderRefusal::WrittenByTheStack{std::string(name)}});
        }
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto u = static_cast<unsigned char>(value[i]);
        // A line break here would end the header and start another. The refusal carries the byte's
        // position: 2 for "ab" followed by a carriage return.
        if ((u < 32 && u != '\t') || u == 127) {
            return fail(agent::HeaderRefusal{agent::HeaderRefusal::ControlByte{i}});
        }
    }
    return {};
}

}  // namespace brenvo::custom_headers

namespace brenvo::registration {
namespace {

// The high byte goes first, so 0x1234 is written as 12 34; get16 and get32 read the same order.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
// Reads without a bounds test: the caller must have checked that the bytes are there.
std::uint16_t get16(ByteView b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t get32(ByteView b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}
// Negative values become 0 and those too large become UINT32_MAX, so neither wraps in the cast.
std::uint32_t clamp32(std::int64_t v) {
    if (v <= 0) return 0;
    return v > static_cast<std::int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

// RFC 3261 callid: word ["@" word].
bool is_callid(std::string_view text) {
    static constexpr std::string_view kWordMarks = "-.!%*_+`'~()<>:\\\"/[]?{}";
    const auto word = [](std::string_view w) {
        return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            const bool alnum = (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
            return alnum || kWordMarks.find(c) != std::string_view::npos;
        });
    };
    const auto at = text.find('@');
    if (at == std::string_view::npos) return word(text);
    // Splits at the first '@'. A second one lands in the right-hand word, where it is not allowed,
    // so "a@b@c" is refused.
    return word(text.substr(0, at)) && word(text.substr(at + 1));
}

constexpr std::array<std::uint8_t, 4> kMagic{'B', 'R', 'V', 'G'};

}  // namespace

// Writes a binding as bytes: magic at 0, version at 4, CSeq at 6, wanted expiry at 10, seconds
// left at 14, then Call-ID and address of record, each behind a 16-bit length. That is 22 bytes
// plus the two texts. thaw reads the same offsets, so a change of layout needs a new version
// number.
std::optional<std::vector<std::uint8_t>> freeze(const Agent& agent, AccountId id, Instant now) {
    const AccountRecord* a = accounts::find(agent, id);
    const RegistrationRecord* r = record_of(agent, id);
    if (a == nullptr || r == nullptr) return std::nullopt;
    // Only states with a confirmed or restored binding are worth keeping; the others give none.
    if (r->state != agent::RegistrationState::Registered && r->state != agent::RegistrationState::Refreshing &&
        r->state != agent::RegistrationState::Restored) {
        return std::nullopt;
    }
    std::uint32_t left = 0;
    if (r->binding_expiry) {
        // A binding that has already run out is written with 0 seconds left, and thaw then makes
        // it due at once.
        left = clamp32(r->binding_expiry->checked_duration_since(now).value_or(Duration::zero()).secs());
    }
    const std::string_view call_id = r->call_id ? std::string_view(*r->call_id) : std::string_view();
    const std::string_view aor = a->address_of_record().text();
    std::vector<std::uint8_t> out;
    out.reserve(22 + call_id.size() + aor.size());
    out.insert(out.end(), kMagic.begin(), kMagic.end());
    put16(out, 1);
    put32(out, r->cseq);
    put32(out, clamp32(r->expiry_wanted.secs()));
    put32(out, left);
    put16(out, static_cast<std::uint16_t>(std::min<std::size_t>(call_id.size(), 65535)));
    out.insert(out.end(), call_id.begin(), call_id.end());
    put16(out, static_cast<std::uint16_t>(std::min<std::size_t>(aor.size(), 65535)));
    out.insert(out.end(), aor.begin(), aor.end());
    return out;
}

// Takes a snapshot back into an account's record. All the checks come before the first write, so a
// refused snapshot leaves the registration as it was.
Result<void, agent::SnapshotError> thaw(Agent& agent, AccountId id, ByteView b, Duration passed, Instant now) {
    using E = agent::SnapshotError;
    if (b.size() < 20 || !std::equal(kMagic.begin(), kMagic.end(), b.begin())) return fail(E{E::Kind::NotASnapshot});
    const std::uint16_t version = get16(b, 4);
    if (version != 1) return fail(E{E::Kind::NewerVersion, version});
    const std::size_t c = get16(b, 18);
    // Makes sure the second length field is there before it is read.
    if (b.size() < 20 + c + 2) return fail(E{E::Kind::WrongLength});
    const std::size_t alen = get16(b, 20 + c);
    // The sizes must match exactly, with no bytes left over: a Call-ID of 10 and an address of 20
    // need 52 bytes.
    if (b.size() - (22 + c) != alen) return fail(E{E::Kind::WrongLength});
    const std::string call_id(reinterpret_cast<const char*>(b.data() + 20), c);
    const std::string aor_text(reinterpret_cast<const char*>(b.data() + 22 + c), alen);
    auto aor = uri::parse_owned(aor_text);
    if (!aor) return fail(E{E::Kind::WrongLength});
    // The Call-ID goes into every REGISTER from now on: bytes that are not an
    // RFC 3261 callid (a line break, for one) would write another message.
    if (!is_callid(call_id)) return fail(E{E::Kind::WrongLength});
    const AccountRecord* a = accounts::find(agent, id);
    if (a == nullptr) return fail(E{E::Kind::OtherAddressOfRecord});
    if (!a->registrar) return fail(E{E::Kind::NeverRegisters});
    // A snapshot belongs to one address of record; under another account it would continue a
    // foreign binding.
    if (!uri::equivalent(*aor, a->address_of_record())) return fail(E{E::Kind::OtherAddressOfRecord});
    RegistrationRecord* r = record_of(agent, id);
    if (r == nullptr) return fail(E{E::Kind::OtherAddressOfRecord});

    // Takes off the time spent between the two: 3600 seconds left and 600 passed give 3000. A
    // negative `passed` counts as 0, so it can't lengthen the binding.
    const std::int64_t left_now = static_cast<std::int64_t>(get32(b, 14)) - std::max<std::int64_t>(0, passed.secs());
    const std::optional<Duration> lifetime =
        left_now >= 0 ? std::optional<Duration>(Duration::from_secs(left_now)) : std::nullopt;
    r->call_id = std::make_shared<const std::string>(call_id);
    // The next REGISTER goes out one above this under the same Call-ID, so the registrar sees it
    // as the continuation of the old binding.
    r->cseq = get32(b, 6);
    r->expiry_wanted = Duration::from_secs(get32(b, 10));
    r->state = agent::RegistrationState::Restored;
    r->failures = 0;
    r->expiry_raised = false;
    r->binding_expiry = lifetime ? now.saturating_add(*lifetime) : now;
    r->time_to_ready.reset();
    // Routes and GRUUs are not in the snapshot, so live_binding_for gives none until a 2xx brings
    // them again.
    r->registrar.reset();
    const std::uint64_t y = lifetime ? static_cast<std::uint64_t>(lifetime->secs()) : 0;
    // With nothing left the REGISTER is due at once; otherwise the usual rule applies with a lead
    // of 30, so 3000 seconds left give a refresh after 2550.
    r->deadline = y == 0 ? now : now.saturating_add(Duration::from_secs(static_cast<std::int64_t>(refresh_seconds(y, 30))));
    return {};
}

// Sets the starting point for time_to_ready and clears the old results, so the next 2xx of each
// account measures anew.
void cold_start(Agent& agent, Instant now) {
    agent.cold_start = now;
    for (auto& [id, r] : agent.registrations) r.time_to_ready.reset();
}

// None until the account has had a 2xx since the last cold start, and also when it has no record.
std::optional<Duration> time_to_ready(const Agent& agent, AccountId id) {
    const RegistrationRecord* r = record_of(agent, id);
    return r == nullptr ? std::nullopt : r->time_to_ready;
}

// Returns what the last granted 2xx told about push; an account without a record gets the default
// values.
PushEcho push_echo(const Agent& agent, AccountId id) {
    const RegistrationRecord* r = record_of(agent, id);
    if (r == nullptr) return {};
    return PushEcho{r->push_lead, r->lead_state, r->push_accepted};
}

}  // namespace brenvo::registration
