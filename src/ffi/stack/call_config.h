#pragma once
// Readers of the call configuration record's members, the application header
// list a call or a REGISTER carries, and the merge of a call's media overrides
// with the policy it starts from (a call may be stricter than its account,
// never looser). The call exports run them in their own orders.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/ip.h"
#include "base/result.h"
#include "brenvo.h"
#include "core/message/header_name.h"
#include "ffi/abi.h"
#include "ffi/error.h"
#include "ffi/stack/config.h"

namespace brenvo::stack {

inline constexpr abi::RecordLayout kCallConfigLayout{"brenvo_call_config", BRENVO_CALL_CONFIG_OLDEST_SIZE,
                                                   sizeof(brenvo_call_config_t)};

// Status 1 for null, 4 for a size no version has, 11 for unknown bytes set.
Result<brenvo_call_config_t, ffi::ApiError> read_call_config(const brenvo_call_config_t* config);

enum class HeaderListMode : std::uint8_t { Call, Register };

// One field of an application's list: the name as classified (a compact form
// stands for its full name) and the value.
struct ApplicationHeader {
    message::HeaderName::Tag tag = message::HeaderName::Tag::Extension;
    std::string name;  // the canonical text of a known name, the caller's text of an extension
    std::string value;
};

// The application's header list, refused whole at its first bad element.
// `stack_writes_user_agent`: the stack config has a user_agent.
Result<std::vector<ApplicationHeader>, ffi::ApiError> read_headers(const brenvo_header_t* headers, std::size_t count,
                                                                   HeaderListMode mode, bool stack_writes_user_agent);

struct CallMediaToggles {
    std::optional<SrtpPolicy> srtp;
    std::optional<IcePolicy> ice;
    bool feedback = false;
};

// None when absent; refused when sdp is also set.
Result<std::optional<SocketAddress>, ffi::ApiError> read_media_address(const brenvo_call_config_t& c);
Result<CallMediaToggles, ffi::ApiError> read_media_toggles(const brenvo_call_config_t& c);
// The validated names, in order; none keeps the order the call starts from.
Result<std::optional<std::vector<std::string>>, ffi::ApiError> read_call_codecs(const brenvo_call_config_t& c);
Result<std::optional<SocketAddress>, ffi::ApiError> read_text_address(const brenvo_call_config_t& c,
                                                                     bool has_media_address);
Result<bool, ffi::ApiError> read_focus(std::uint32_t focus);
Result<bool, ffi::ApiError> read_follow_redirects(std::uint32_t value);
// The offer the application wrote, copied; none when absent.
Result<std::optional<SharedBytes>, ffi::ApiError> read_sdp_argument(const brenvo_call_config_t& c);

struct CallDestination {
    SocketAddress address;
    std::uint32_t transport = 0;
};
// Where the INVITE goes instead of the account's next hop; none when absent.
// `has_transport` answers whether the stack has bound a transport number.
Result<std::optional<CallDestination>, ffi::ApiError> read_destination(
    const brenvo_call_config_t& c, const std::function<bool(std::uint32_t)>& has_transport);

// The refusal of a transport number the stack never bound.
ffi::ApiError unbound_transport(std::uint32_t transport);

// The members brenvo_call_answer_with and brenvo_call_ring_media refuse: the
// first set one is named.
Result<void, ffi::ApiError> refuse_members_of_placing(const brenvo_call_config_t& c);

// The call's policy: none when it overrides nothing; status 18 when it asks for
// less protection than its account's floor.
Result<std::optional<MediaPolicy>, ffi::ApiError> apply_call_overrides(
    const MediaPolicy& start, std::optional<SrtpPolicy> floor, const CallMediaToggles& toggles,
    const std::optional<std::vector<std::string>>& codecs);

}  // namespace brenvo::stack
