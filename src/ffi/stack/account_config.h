#pragma once
// The account configuration record read into what the agent keeps of an
// account and the account's media overrides, member by member in the order
// brenvo_account_add applies them. The secrets come out as wiping copies.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ip.h"
#include "base/result.h"
#include "base/secret.h"
#include "brenvo.h"
#include "core/message/uri.h"
#include "core/sdp/crypto.h"
#include "core/sdp/pin.h"
#include "core/transport/protocol.h"
#include "ffi/abi.h"
#include "ffi/error.h"
#include "ffi/stack/call_config.h"
#include "ffi/stack/config.h"

namespace brenvo::stack {

inline constexpr abi::RecordLayout kAccountConfigLayout{"brenvo_account_config",
                                                        BRENVO_ACCOUNT_CONFIG_OLDEST_SIZE, sizeof(brenvo_account_config_t)};

// What the stack answers while an account is read under its lock.
struct AccountContext {
    std::optional<std::string> user_agent;  // the stack config's user_agent
    std::function<bool(std::uint32_t)> has_transport;
    bool wall_clock_known = false;
};

// The members read before the stack frame (steps that need no stack).
struct AccountPreamble {
    brenvo_account_config_t record{};
    std::optional<SrtpPolicy> srtp;
    std::optional<std::vector<sdp::SrtpSuite>> suites;
    bool recording_in_clear = false;
};

struct StirSigner {
    SecretBytes key;  // the 32-byte P-256 scalar
    std::string certificate_url;
    std::string orig;  // the canonical number signed as
    std::uint8_t attestation = 0;  // 0 A, 1 B, 2 C
    std::optional<std::string> origid;
};

struct PushBinding {
    std::string provider;
    std::string prid;
    std::optional<std::string> param;
    bool wakes_itself = false;
};

struct AccountSettings {
    uri::Uri aor;
    std::optional<uri::Uri> registrar;
    uri::Uri contact;
    std::optional<SocketAddress> registrar_address;
    std::optional<uri::Uri> server_uri;
    bool server_naptr = false;
    std::optional<std::string> display_name;
    std::optional<std::string> auth_user;
    std::optional<SecretBytes> auth_password;
    std::optional<std::string> instance_id;  // without enclosing angle brackets
    std::optional<uri::Uri> quality_report_uri;
    std::uint32_t expires_seconds = 3600;
    std::vector<ApplicationHeader> register_headers;  // the stack's User-Agent first
    std::uint32_t transport = 0;
    std::optional<transport::Protocol> stream_protocol;  // a connection of the account's own
    std::optional<std::string> websocket_host;
    std::string websocket_resource = "/ws";
    std::optional<Duration> keepalive;  // none: the stack's registrar keep-alive
    std::optional<sdp::CertificatePin> tls_pin;
    std::vector<std::string> realms;  // empty: the default rule
    std::optional<PushBinding> push;
    std::optional<std::uint64_t> session_interval_seconds = 1800;  // none: no session timer
    std::uint32_t privacy = 0;
    std::vector<IpAddress> trusted_peers;
    std::uint8_t stir_verification = 1;  // 0 off, 1 report, 2 refuse
    std::optional<StirSigner> signer;
    // The engine's media overrides.
    std::optional<SrtpPolicy> srtp;
    std::optional<std::vector<sdp::SrtpSuite>> suites;
    bool recording_in_clear = false;
};

Result<AccountPreamble, ffi::ApiError> read_account_preamble(const brenvo_account_config_t* config);
Result<AccountSettings, ffi::ApiError> read_account_members(const AccountPreamble& preamble,
                                                            const AccountContext& context);

// RFC 8224 section 8.3's first step; none when the text is no telephone number.
std::optional<std::string> canonical_number(std::string_view text);

}  // namespace brenvo::stack
