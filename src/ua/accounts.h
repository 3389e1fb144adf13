#pragma once
// An application's accounts: the record of one address of record, the builder
// steps the configuration reader applies one member at a time, the accounts
// map with its numbers, the From and Contact texts every request of an account
// carries, the access token, and choosing among accounts for a request.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ua/agent.h"
#include "ua/text.h"
#include "ua/websocket/handshake.h"

namespace brenvo::accounts {

using agent::AccountId;
using agent::AccountRecord;
using agent::Agent;
using agent::PushBinding;
using agent::UaError;

// A fresh record with the defaults: every list empty, expires 3600 s, session
// interval 1800 s, located set; the rest as given.
AccountRecord new_record(uri::Uri address_of_record, uri::Uri contact, std::optional<uri::Uri> registrar,
                         std::optional<SocketAddress> server_address, std::optional<agent::TransportId> transport,
                         std::optional<agent::Protocol> stream_protocol);

// Builder steps: each gives the record back with one field replaced.
AccountRecord set_credentials(AccountRecord r, auth::AuthCredentials credentials);
AccountRecord set_instance_id(AccountRecord r, std::string_view id);
AccountRecord set_display_name(AccountRecord r, std::string_view name);
Result<AccountRecord, websocket::WebSocketTargetError> set_websocket_target(AccountRecord r,
                                                                            std::optional<std::string_view> host,
                                                                            std::optional<std::string_view> resource);
// Replaces the signer; without an origination id `add` draws one.
AccountRecord set_stir_signer(AccountRecord r, agent::AccountSigner signer,
                              std::optional<std::array<std::uint8_t, 16>> origination_id);
AccountRecord set_quality_report_uri(AccountRecord r, uri::Uri u);
// The address is unspecified and not located until location names one.
AccountRecord set_server_uri(AccountRecord r, uri::Uri u);
AccountRecord set_push_binding(AccountRecord r, PushBinding push);
AccountRecord add_trusted_peer(AccountRecord r, IpAddress peer);
AccountRecord add_header(AccountRecord r, const message::HeaderName& name, std::string_view value);
AccountRecord set_realms(AccountRecord r, std::span<const std::string_view> realms);
// 1 s to 120 s inclusive, else InvalidKeepalive.
Result<AccountRecord, UaError> set_keepalive(AccountRecord r, Duration interval);

// The number the endpoint's challenge store knows an account's credentials by.
// The store answers preemptively only for a number other than auth::kNoAccount
// (0), so account 0 is not filed under 0.
constexpr auth::AccountId auth_number(AccountId id) noexcept { return static_cast<auth::AccountId>(id) + 1; }

// Adds the account with a fresh registration record, its credentials filed
// under the account's `auth_number`; never fails.
AccountId add(Agent& agent, AccountRecord record);
// Forgets everything kept for the number (calls, subscriptions and MESSAGEs stay); sends nothing.
void remove(Agent& agent, AccountId id);
AccountRecord* find(Agent& agent, AccountId id);
const AccountRecord* find(const Agent& agent, AccountId id);
std::vector<AccountId> handles(const Agent& agent);

// The From text: the quoted display name and the bracketed address of record.
std::string name_addr(const AccountRecord& a);
// "<" contact, push parameters before any header part, ">".
std::string contact_text(std::string_view contact, const PushBinding* push, bool leave_out_token);
// The contact text with +sip.instance and, for a device that wakes itself, +sip.pnsreg.
std::string contact_value(const AccountRecord& a, const PushBinding* push, bool leave_out_token);
std::string rebuild_contact(const AccountRecord& a);

// A token passing the RFC 6750 b64token test replaces the account's token; none removes it.
Result<void, UaError> set_access_token(Agent& agent, AccountId id, std::optional<ByteView> token);

// Whether a realm the challenge names is not in the list; false for a challenge without realm.
bool realm_unknown(std::span<const agent::SharedText> challenged, std::span<const agent::SharedText> known);

}  // namespace brenvo::accounts

namespace brenvo::agent {

// The best of the candidates for a request: the contact equivalent to the
// Request-URI, then the request's transport, then its source as the
// account's server, then the lower number.
std::optional<AccountId> match_account(const Agent& agent, std::span<const AccountId> candidates,
                                       const uri::Uri* request_uri, std::optional<TransportId> transport,
                                       std::optional<SocketAddress> source);

// The same address and port; for IPv6 also flow information and scope.
bool same_socket(const SocketAddress& a, const SocketAddress& b) noexcept;

}  // namespace brenvo::agent
