#pragma once
// Who is calling and how the caller wants the call presented, read once from a
// call-creating INVITE: From, To and Call-ID, the network-asserted identity
// (RFC 3325, and Remote-Party-ID) with the verification status of the number
// (3GPP TS 24.229 verstat), the privacy asked for (RFC 3323), the diversion
// history (RFC 5806, RFC 7044), the answer modes (RFC 5373), the alerting
// information (RFC 7462 URNs and info=) and auto-answer delays.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/message/raw_message.h"
#include "ua/call/history.h"
#include "ua/stir/verdict.h"
#include "ua/stir/verify.h"

namespace brenvo::caller_info {

using stir::Verstat;

struct Privacy {
    bool header = false;
    bool session = false;
    bool user = false;
    bool id = false;
    bool critical = false;
    bool none = false;
    friend bool operator==(const Privacy&, const Privacy&) = default;
};

struct CallerIdentity {
    bool trusted = false;
    std::vector<Party> asserted;           // empty unless trusted
    std::vector<RemoteParty> remote_party;  // empty unless trusted
    std::optional<Verstat> verstat;        // none unless trusted
    Privacy privacy;
    std::vector<Diversion> diversions;
    std::vector<HistoryEntry> history;
    // This stack's own verdict; set when a verdict is published.
    std::shared_ptr<const stir::CallerVerification> verification;
};

struct AnswerMode {
    enum class Kind : std::uint8_t { Manual, Auto, Other };
    Kind kind = Kind::Manual;
    std::string other;  // the value as written, for Other
    friend bool operator==(const AnswerMode&, const AnswerMode&) = default;
};

struct AnswerModeField {
    AnswerMode mode;
    bool required = false;
    friend bool operator==(const AnswerModeField&, const AnswerModeField&) = default;
};

enum class RingSource : std::uint8_t { Internal = 0, External = 1 };

struct Answering {
    std::optional<AnswerModeField> answer_mode;
    std::optional<AnswerModeField> priv_answer_mode;
    std::optional<std::uint64_t> answer_after;  // whole seconds: the shortest delay asked for
    std::optional<RingSource> source;
    std::vector<std::string> alert_info;   // bracketed Alert-Info URIs, as written
    std::vector<std::string> alert_names;  // non-empty info= values
};

// An Answer-Mode or Priv-Answer-Mode value: none when absent or not UTF-8.
std::optional<AnswerModeField> read_answer_mode(const message::RawMessage& request, std::string_view name);

// Parameter pairs with the values unquoted.
std::vector<std::pair<std::string, std::optional<std::string>>> read_params(std::string_view params);

}  // namespace brenvo::caller_info

namespace brenvo::agent {

struct CallIdentity {
    std::string from_uri;  // as written, without angle brackets or header parameters
    std::string from_display;
    std::string to_uri;
    std::string call_id;
    caller_info::CallerIdentity caller;
    caller_info::Answering answering;
};

}  // namespace brenvo::agent

namespace brenvo::call {

// None when From or To is missing, repeated or unreadable, or Call-ID missing or repeated.
std::optional<agent::CallIdentity> read_caller_info(const message::RawMessage& request, bool trusted);
// The reading for an incoming-call event that arrives without caller information:
// the INVITE is not taken as coming from a trusted peer, so its P-Asserted-Identity
// fields are not read.
inline std::optional<agent::CallIdentity> caller_info_untrusted(const message::RawMessage& request) {
    return read_caller_info(request, false);
}

}  // namespace brenvo::call
