/*
 * Builds account records, adds them to and removes them from the agent, and decides which account
 * a request or an authentication challenge belongs to. The record setters take a record by value
 * and return the changed one, so nothing reaches the agent until add gives it an id and stores it
 * with its registration. Incoming requests pass a quick look in the index, then a full search,
 * then a ranking of the candidates. Challenges are answered with an account's credentials only
 * after the checks on server and realm, and those checks also maintain the list of learned realms.
 */
#include "ua/accounts.h"

#include <algorithm>

#include "core/auth/bearer.h"
#include "core/message/typed.h"
#include "ua/keepalive.h"
#include "ua/owners.h"

namespace brenvo::accounts {
namespace {

constexpr Duration kShortestKeepalive = Duration::from_secs(1);
constexpr Duration kLongestKeepalive = Duration::from_secs(120);

// Letters, digits and ! $ & ' ( ) * + - . / : [ ] _ ~ stay; every other byte is %XX.
void append_push_escaped(std::string& out, std::string_view value) {
    static constexpr std::string_view kKept = "!$&'()*+-./:[]_~";
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : value) {
        // The unsigned value keeps the shift below in 0..15 for bytes above 0x7F. For example '='
        // is 0x3D and becomes %3D, so a value cannot start another URI parameter.
        const auto b = static_cast<unsigned char>(c);
        const bool alnum = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
        if (alnum || kKept.find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
}

// Sixteen bytes from the identifier's hex digit pairs, marked RFC 4122 version 4.
std::array<std::uint8_t, 16> origination_id_from(std::string_view hex) {
    std::array<std::uint8_t, 16> id{};
    const auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
        return 0;
    };
    // Thirty-two digits fill the array. With fewer, the remaining bytes stay zero, an odd last
    // digit is ignored, and a character that is not a hex digit counts as 0.
    for (std::size_t i = 0; i < id.size() && 2 * i + 1 < hex.size(); ++i) {
        id[i] = static_cast<std::uint8_t>((nibble(hex[2 * i]) << 4) | nibble(hex[2 * i + 1]));
    }
    // The high four bits of byte 6 become the version and the top two bits of byte 8 the variant:
    // 0xAB turns into 0x4B, and 0xFF into 0xBF.
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
    return id;
}

// These three fields repeat what the address of record, display name, instance id and registrar
// say, so this must run after one of those changes.
void refresh_derived(AccountRecord& r) {
    r.from = name_addr(r);
    r.has_instance = r.instance_id.has_value();
    r.registers = r.registrar.has_value();
}

}  // namespace

AccountRecord new_record(uri::Uri address_of_record, uri::Uri contact, std::optional<uri::Uri> registrar,
                         std::optional<SocketAddress> server_address, std::optional<agent::TransportId> transport,
                         std::optional<agent::Protocol> stream_protocol) {
    AccountRecord r(std::move(address_of_record), std::string(contact.text()), transport);
    r.registrar = std::move(registrar);
    r.server_address = server_address;
    r.stream_protocol = stream_protocol;
    refresh_derived(r);
    return r;
}

AccountRecord set_credentials(AccountRecord r, auth::AuthCredentials credentials) {
    // The credentials are shared as const, so a change means a new object, and whoever still holds
    // the old pointer keeps a consistent set.
    r.credentials = std::make_shared<const auth::AuthCredentials>(std::move(credentials));
    return r;
}

AccountRecord set_instance_id(AccountRecord r, std::string_view id) {
    // contact_value writes its own angle brackets around the id, so a surrounding pair is removed
    // here; otherwise it would be doubled.
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
    r.instance_id = std::string(id);
    refresh_derived(r);
    return r;
}

AccountRecord set_display_name(AccountRecord r, std::string_view name) {
    r.display_name = std::string(name);
    refresh_derived(r);
    return r;
}

Result<AccountRecord, websocket::WebSocketTargetError> set_websocket_target(AccountRecord r,
                                                                            std::optional<std::string_view> host,
                                                                            std::optional<std::string_view> resource) {
    // The writer is asked about the placeholder "server" and "/ws" for what was not given.
    auto checked = websocket::check_target(host.value_or("server"), resource.value_or("/ws"));
    if (!checked) return fail(checked.error());
    // What was not given stays absent in the record; the placeholders serve the check alone.
    r.websocket_host = host ? std::optional<std::string>(std::string(*host)) : std::nullopt;
    r.websocket_resource = resource ? std::optional<std::string>(std::string(*resource)) : std::nullopt;
    return r;
}

AccountRecord set_stir_signer(AccountRecord r, agent::AccountSigner signer,
                              std::optional<std::array<std::uint8_t, 16>> origination_id) {
    r.stir_signer = std::move(signer);
    r.origination_id = origination_id;
    return r;
}

AccountRecord set_quality_report_uri(AccountRecord r, uri::Uri u) {
    r.quality_report_uri = std::move(u);
    return r;
}

AccountRecord set_server_uri(AccountRecord r, uri::Uri u) {
    r.server_uri = std::move(u);
    r.server_address = SocketAddress(IpAddress::v4(0, 0, 0, 0), 0);
    r.located = false;
    return r;
}

AccountRecord set_push_binding(AccountRecord r, PushBinding push) {
    r.push = std::move(push);
    return r;
}

AccountRecord add_trusted_peer(AccountRecord r, IpAddress peer) {
    if (std::find(r.trusted_peers.begin(), r.trusted_peers.end(), peer) == r.trusted_peers.end()) {
        r.trusted_peers.push_back(peer);
    }
    return r;
}

AccountRecord add_header(AccountRecord r, const message::HeaderName& name, std::string_view value) {
    r.register_headers.emplace_back(std::string(name.text()), std::string(value));
    return r;
}

AccountRecord set_realms(AccountRecord r, std::span<const std::string_view> realms) {
    // The new list replaces the old one. An empty list makes answer_challenge fall back on the
    // realms it has learned.
    r.realms.clear();
    for (std::string_view realm : realms) r.realms.push_back(std::make_shared<const std::string>(realm));
    return r;
}

Result<AccountRecord, UaError> set_keepalive(AccountRecord r, Duration interval) {
    // Both limits are allowed: 1 and 120 seconds pass, 999 milliseconds does not.
    if (interval < kShortestKeepalive || interval > kLongestKeepalive) {
        return fail(UaError{UaError::InvalidKeepalive{interval}});
    }
    r.keepalive = interval;
    return r;
}

AccountId add(Agent& agent, AccountRecord record) {
    // An origination id chosen by the caller is kept; one is made up only for an account that
    // signs.
    if (record.stir_signer && !record.origination_id) {
        record.origination_id = origination_id_from(agent.endpoint.new_identifier());
    }
    const AccountId id = agent::take(agent.next.accounts);
    // The id is not known until it is taken above, so credentials made earlier may carry another
    // account number. They are const and perhaps shared, so a clone is corrected and put in their
    // place.
    if (record.credentials && record.credentials->account != auth_number(id)) {
        auth::AuthCredentials filed = record.credentials->clone();
        filed.account = auth_number(id);
        record.credentials = std::make_shared<const auth::AuthCredentials>(std::move(filed));
    }
    agent::RegistrationRecord reg;
    reg.call_id = std::make_shared<const std::string>(agent.endpoint.new_identifier());
    reg.expiry_wanted = record.expires;
    reg.state = record.registrar ? agent::RegistrationState::Idle : agent::RegistrationState::NotRegistering;
    // The caller may have set fields directly since the last setter ran, so the derived ones are
    // worked out again before the record is stored.
    refresh_derived(record);
    agent.registrations.insert_or_assign(id, std::move(reg));
    // Inserting also files the account in the index, from the contact, address of record and
    // transport the record has at this moment.
    agent.accounts.insert_or_assign(id, std::move(record));
    return id;
}

void remove(Agent& agent, AccountId id) {
    agent.accounts.erase(id);
    agent.registrations.erase(id);
    agent.registrations_by_request.erase_owner(id);
    keepalive::unschedule(agent, id);
    agent.locate.erase(id);
    // The handles are collected first, so that no loop is walking agent.publications while
    // publish::remove does its work.
    std::vector<agent::PublicationHandle> publications;
    for (const auto& [p, record] : std::as_const(agent.publications)) {
        if (record.account == id) publications.push_back(p);
    }
    for (agent::PublicationHandle p : publications) publish::remove(agent, p);
}

// Null when there is no such account. The pointer leads to the stored record itself, so changes
// through it take effect at once, but derived fields such as from are not refreshed by them.
AccountRecord* find(Agent& agent, AccountId id) {
    const auto found = agent.accounts.find(id);
    return found == agent.accounts.end() ? nullptr : &found->second;
}

const AccountRecord* find(const Agent& agent, AccountId id) {
    const auto found = agent.accounts.find(id);
    return found == agent.accounts.end() ? nullptr : &found->second;
}

std::vector<AccountId> handles(const Agent& agent) {
    std::vector<AccountId> out;
    out.reserve(agent.accounts.size());
    for (const auto& [id, a] : agent.accounts) out.push_back(id);
    return out;
}

std::string name_addr(const AccountRecord& a) {
    const std::string_view aor = a.address_of_record().text();
    std::string out;
    // With a display name, two quotes, a space and two angle brackets take five of the eight extra
    // bytes, leaving three for backslashes; more escapes just make the string grow.
    out.reserve(aor.size() + (a.display_name ? a.display_name->size() + 8 : 2));
    if (a.display_name) {
        out += '"';
        for (char c : *a.display_name) {
            // Inside a quoted string a bare quote would end the name and a bare backslash would
            // swallow the next character, so both get a backslash in front.
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += "\" ";
    }
    out += '<';
    out += aor;
    out += '>';
    return out;
}

std::string contact_text(std::string_view contact, const PushBinding* push, bool leave_out_token) {
    // Push parameters belong to the URI and must stand before its headers. With push set,
    // sip:a@h?x=y becomes <sip:a@h;pn-provider=...?x=y>. Without a question mark, head is the
    // whole contact.
    const std::size_t question = contact.find('?');
    const std::string_view head = contact.substr(0, question);
    std::string out;
    out.reserve(contact.size() + 2 + (push ? push->provider.size() + push->prid.size() + 48 : 0));
    out += '<';
    out += head;
    if (push) {
        out += ";pn-provider=";
        append_push_escaped(out, push->provider);
        if (push->param) {
            out += ";pn-param=";
            append_push_escaped(out, *push->param);
        }
        if (!leave_out_token) {
            out += ";pn-prid=";
            append_push_escaped(out, push->prid);
        }
    }
    if (question != std::string_view::npos) out += contact.substr(question);
    out += '>';
    return out;
}

std::string contact_value(const AccountRecord& a, const PushBinding* push, bool leave_out_token) {
    std::string out = contact_text(a.contact_uri(), push, leave_out_token);
    if (a.instance_id) {
        // From here on the text follows the closing angle bracket, so these are parameters of the
        // Contact header, whereas those from contact_text are part of the URI.
        out += ";+sip.instance=\"<";
        out += *a.instance_id;
        out += ">\"";
    }
    if (push && push->wakes_itself) out += ";+sip.pnsreg";
    return out;
}

std::string rebuild_contact(const AccountRecord& a) {
    // The push token is left out of this form, though the provider and param still appear.
    return contact_text(a.contact_uri(), a.push ? &*a.push : nullptr, true);
}

Result<void, UaError> set_access_token(Agent& agent, AccountId id, std::optional<ByteView> token) {
    AccountRecord* a = find(agent, id);
    if (a == nullptr) return fail(UaError{UaError::NoSuchAccount{}});
    std::optional<SecretBytes> parsed;
    if (token) {
        // The token is parsed before anything is changed, so an invalid one leaves the account's
        // credentials as they were.
        parsed = auth::parse_b64token(*token);
        if (!parsed) return fail(UaError{UaError::InvalidAccessToken{}});
    }
    // Clearing a token on an account without credentials succeeds and creates nothing.
    if (!a->credentials && !parsed) return {};
    auth::AuthCredentials next;
    if (a->credentials) {
        next = a->credentials->clone();
        next.access_token.reset();
    } else {
        // Credentials that hold only a token still get a user string, so the pointer is not null.
        next.user = std::make_shared<const std::string>();
    }
    next.account = auth_number(id);
    next.access_token = std::move(parsed);
    // With neither password nor token left there is nothing to answer with, so the credentials go
    // away altogether and answer_challenge sees the account as having none.
    if (!next.password && !next.access_token) {
        a->credentials.reset();
    } else {
        a->credentials = std::make_shared<const auth::AuthCredentials>(std::move(next));
    }
    return {};
}

// One unknown realm is enough for true: challenged {a, b} against known {a} gives true. No
// challenged realms give false, and a null entry on either side matches nothing.
bool realm_unknown(std::span<const agent::SharedText> challenged, std::span<const agent::SharedText> known) {
    for (const auto& realm : challenged) {
        const bool found = std::any_of(known.begin(), known.end(), [&](const agent::SharedText& k) {
            return k && realm && *k == *realm;
        });
        if (!found) return true;
    }
    return false;
}

}  // namespace brenvo::accounts

namespace brenvo::agent {

bool same_socket(const SocketAddress& a, const SocketAddress& b) noexcept {
    // The scope id matters for link-local IPv6 addresses, where the same address can exist on
    // several interfaces.
    return a.ip() == b.ip() && a.port() == b.port() && a.scope_id() == b.scope_id();
}

std::optional<AccountId> match_account(const Agent& agent, std::span<const AccountId> candidates,
                                       const uri::Uri* request_uri, std::optional<TransportId> transport,
                                       std::optional<SocketAddress> source) {
    std::optional<AccountId> best;
    std::array<bool, 3> best_marks{};
    for (AccountId id : candidates) {
        const AccountRecord* a = accounts::find(agent, id);
        if (a == nullptr) continue;
        const uri::Uri* contact = agent.accounts.index().contact(id);
        // The marks run from strongest to weakest evidence: equivalent contact, same transport,
        // same source socket.
        const std::array<bool, 3> marks{
            request_uri != nullptr && contact != nullptr && uri::equivalent(*request_uri, *contact),
            transport.has_value() && a->flow_transport() == transport,
            source.has_value() && a->server_address.has_value() && same_socket(*source, *a->server_address),
        };
        // Arrays compare element by element from the front, so {true, false, false} beats {false,
        // true, true}. Equal marks go to the lowest id, which makes the result independent of
        // candidate order and of duplicates. A candidate with no marks can still win when nothing
        // better is present.
        if (!best || marks > best_marks || (marks == best_marks && id < *best)) {
            best = id;
            best_marks = marks;
        }
    }
    return best;
}

}  // namespace brenvo::agent

namespace brenvo::credentials {

std::optional<auth::AuthCredentials> answer_challenge(agent::Agent& agent, std::optional<agent::AccountId> owner,
                                                      const agent::RequestKey& key) {
    if (!owner) return std::nullopt;
    agent::AccountRecord* a = accounts::find(agent, *owner);
    if (a == nullptr) return std::nullopt;
    // This copy of the pointer keeps the credentials alive for the rest of the function, whatever
    // happens to the record.
    const std::shared_ptr<const auth::AuthCredentials> credentials = a->credentials;
    const auto answer = [&]() -> std::optional<auth::AuthCredentials> {
        if (!credentials) return std::nullopt;
        return credentials->clone();
    };
    const auto summary = agent.endpoint.pending_summary(key);
    if (!summary) return answer();
    // With no credentials and no request for a token there is nothing to offer, so it ends here
    // without a decline event.
    if (!credentials && !agent.endpoint.token_challenge(key, nullptr)) return std::nullopt;
    const auto reg = agent.registrations.find(*owner);
    const bool register_in_flight = reg != agent.registrations.end() && reg->second.in_flight == key;
    // A refusal tells the endpoint, reports the realms and the reason as an event, and yields no
    // credentials. A null realm is reported as an empty string, so the list keeps its length.
    const auto decline = [&](agent::DeclineReason why) -> std::optional<auth::AuthCredentials> {
        agent.endpoint.decline_pending(key);
        std::vector<std::string> realms;
        for (const auto& realm : summary->realms) realms.emplace_back(realm ? *realm : std::string());
        agent.events.push(agent::ev::ChallengeDeclined{*owner, summary->address.to_string(), std::move(realms), why});
        return std::nullopt;
    };
    // RFC 3261 section 22.1: credentials answer the account's own server only.
    if (!a->server_address || summary->address.ip().unmapped() != a->server_address->ip().unmapped()) {
        return decline(agent::DeclineReason::NotTheAccountsServer);
    }
    // Configured realms bind every request, REGISTER included. Without them, the learned realms
    // bind requests other than the REGISTER in flight, which may therefore bring in a new realm.
    if (!a->realms.empty()) {
        if (accounts::realm_unknown(summary->realms, a->realms)) return decline(agent::DeclineReason::NotTheAccountsRealm);
    } else if (!register_in_flight && !a->learned_realms.empty()) {
        if (accounts::realm_unknown(summary->realms, a->learned_realms)) {
            return decline(agent::DeclineReason::NotTheAccountsRealm);
        }
    }
    // Learning comes after the checks, so a declined challenge adds nothing. Without configured
    // realms, the REGISTER in flight can extend the list, while another request can only fill an
    // empty one.
    if (a->realms.empty() && (register_in_flight || a->learned_realms.empty())) {
        for (const auto& realm : summary->realms) {
            // Wrapping a single realm lets realm_unknown test it alone, so a named realm already
            // learned is not added again.
            const std::array<agent::SharedText, 1> one{realm};
            if (accounts::realm_unknown(one, a->learned_realms)) a->learned_realms.push_back(realm);
        }
    }
    // The event asks for a token but does not hold up the answer: existing credentials are still
    // returned below, and an account without them returns none.
    if (auto bearer = agent.endpoint.token_challenge(key, credentials.get())) {
        agent.events.push(agent::ev::TokenRequired{*owner, summary->address.to_string(), std::move(*bearer)});
    }
    return answer();
}

}  // namespace brenvo::credentials

namespace brenvo::agent {

std::optional<AccountId> account_for_request(const Agent& agent, const RawMessage& request) {
    const AccountIndex& index = agent.accounts.index();
    if (agent.accounts.empty()) return std::nullopt;
    const auto t = message::to(request);
    {
        // Most requests for no account (an OPTIONS to the stack) stop here, read
        // in place. A URI that does not read as a view goes to the full search.
        const auto target_view = uri::parse_view(request.request_uri_text());
        std::optional<uri::UriView> to_view;
        bool unread = !target_view;
        if (t) {
            if (auto v = uri::parse_view(t->addr_spec)) {
                to_view = std::move(*v);
            } else {
                unread = true;
            }
        }
        // A negative answer counts only when each URI present was read; otherwise a possible match
        // could be missed.
        if (!unread && !index.may_match(&*target_view, to_view ? &*to_view : nullptr, agent.input.transport)) {
            return std::nullopt;
        }
    }
    std::optional<uri::Uri> to;
    if (t) {
        if (auto u = uri::parse_owned(t->addr_spec)) to = std::move(*u);
    }
    std::optional<uri::Uri> target;
    if (auto u = uri::parse_owned(request.request_uri_text())) target = std::move(*u);
    std::vector<AccountId> candidates;
    index.equivalent(target ? &*target : nullptr, to ? &*to : nullptr, agent.accounts, candidates);
    // The user part is a weaker clue than an equivalent URI, so it is tried only when the search
    // by URI found nothing, and only on the transport the request came in on.
    if (candidates.empty() && target && agent.input.transport) {
        const auto wanted = uri::sip_view(*target);
        if (wanted && wanted->user) index.by_user(*agent.input.transport, *wanted->user, candidates);
    }
    // An empty candidate list gives no account.
    return match_account(agent, candidates, target ? &*target : nullptr, agent.input.transport, agent.input.source);
}

}  // namespace brenvo::agent
