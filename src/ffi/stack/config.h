#pragma once
// The stack configuration record read into the settings every part of a stack
// is built from, and the member readers the call and account records share:
// toggles, SRTP and ICE numbers, codec lists and SRTP suite lists.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/backend.h"
#include "base/ip.h"
#include "base/result.h"
#include "base/secret.h"
#include "base/time.h"
#include "brenvo.h"
#include "core/endpoint/types.h"
#include "core/sdp/crypto.h"
#include "core/transport/protocol.h"
#include "ffi/abi.h"
#include "ffi/error.h"
#include "media/codec.h"

namespace brenvo::stack {

inline constexpr abi::RecordLayout kStackConfigLayout{"brenvo_stack_config", BRENVO_STACK_CONFIG_OLDEST_SIZE,
                                                   sizeof(brenvo_stack_config_t)};

// In the order the media sessions keep them; BrenvoSrtp and BrenvoIce number
// them differently (see read_srtp and read_ice).
enum class SrtpPolicy : std::uint8_t { NotOffered, Offered, BestEffort, Required, DtlsOffered, DtlsRequired, DtlsOrSdes };
enum class IcePolicy : std::uint8_t { Off, Offered, Required, Lite };

// "NotOffered", "Offered", ... as messages print a policy.
std::string_view srtp_policy_name(SrtpPolicy policy) noexcept;

// A stack's or a call's media policy: what its offers carry and accept.
struct MediaPolicy {
    std::vector<media::CodecKind> codecs{media::CodecKind::Opus, media::CodecKind::G722, media::CodecKind::Pcmu,
                                         media::CodecKind::Pcma};
    std::optional<std::vector<sdp::SrtpSuite>> suites;  // none: the build's order
    std::uint32_t frame_ms = 20;
    bool offer_events = true;
    bool offer_mux = false;
    bool annex_b = true;
    bool feedback = false;
    IcePolicy ice = IcePolicy::Off;
    SrtpPolicy srtp = SrtpPolicy::NotOffered;

    friend bool operator==(const MediaPolicy&, const MediaPolicy&) = default;
};

// The build's suite order when none is configured.
inline constexpr sdp::SrtpSuite kDefaultSuites[] = {sdp::SrtpSuite::AeadAes256Gcm, sdp::SrtpSuite::AesCm80};

// The engine's media clock origin: an instant and the NTP time of it.
struct MediaClock {
    Instant instant;
    std::uint64_t ntp = 0;    // seconds in the high 32 bits, fraction 0
    bool given = false;       // false: brenvo_stack_stir's unix_seconds sets it later
};
std::uint64_t ntp_of_unix_seconds(std::uint64_t unix_seconds) noexcept;

struct MediaSettings {
    std::optional<Duration> stall_after;  // none: the watchdog is off
    bool silence_suppression = false;
    std::uint8_t dtmf_detection = 0;  // 0 auto, 1 off, 2 always
    std::uint8_t held_audio = 0;      // 0 or 1 silence, 2 the application's frames
};

struct RtpRange {
    std::uint16_t min = 0;
    std::uint16_t max = 0;
};

struct TurnSettings {
    SocketAddress server;
    std::string username;
    SecretBytes password;  // UTF-8, never logged
    transport::Protocol transport = transport::Protocol::Udp;
};

// Device mode's members, and the platform backend made for them (none in
// application mode).
struct AudioSettings {
    bool device = false;
    std::uint32_t activation = 0;
    std::uint64_t probe_ms = 0;
    std::uint32_t device_rate_hz = 0;
    BrenvoAudioTransmitCallback transmit_callback = nullptr;
    void* transmit_user_data = nullptr;
    std::unique_ptr<audio::AudioBackend> backend;
};

// Everything a stack configuration says, checked, with defaults filled in.
struct StackSettings {
    BrenvoEventCallback event_callback = nullptr;
    void* event_user_data = nullptr;
    transport::Protocol protocol = transport::Protocol::Udp;
    SocketAddress bind_address;
    std::optional<std::string> user_agent;
    SecretBytes entropy;     // 32 bytes
    SecretBytes media_seed;  // 32 bytes
    endpoint::EndpointConfig endpoint;
    MediaSettings media;
    std::optional<RtpRange> rtp_ports;
    std::vector<SocketAddress> stun_servers;  // empty: no STUN (nat off)
    std::optional<TurnSettings> turn;
    bool diagnostic_trace = false;
    bool system_echo_cancellation = true;
    AudioSettings audio;
    MediaPolicy policy;
    MediaClock clock;
    SecretBytes pseudonym_key;
    bool pseudonym_salted = false;  // the key came from a pseudonym_salt
    bool referrals = false;
    std::optional<Duration> registrar_keepalive = Duration::from_secs(25);
};

// Reads and checks a caller's record, member by member in the fixed order; the
// first refusal is the result. `created` is the stack's creation instant, the
// media clock's origin.
Result<StackSettings, ffi::ApiError> read_stack_config(const brenvo_stack_config_t* config, Instant created);

// ---------------------------------------------------------------------------
// Member readers shared with the call and account records.

// 0 the default, 1 on, 2 off.
Result<bool, ffi::ApiError> read_toggle(std::uint64_t value, std::string_view member, bool default_value);
// None for 0.
Result<std::optional<SrtpPolicy>, ffi::ApiError> read_srtp(std::uint32_t value, std::string_view member);
Result<std::optional<IcePolicy>, ffi::ApiError> read_ice(std::uint32_t value);

// Split at commas, each piece trimmed unless `trim` is false (a call's list is
// taken as written, so a blank makes a name no codec has); the pieces as the
// caller wrote them.
Result<std::vector<std::string_view>, ffi::ApiError> parse_codec_list(std::string_view text, bool trim = true);
// The codecs a list of names stands for (status 11 for a name the build lacks).
Result<std::vector<media::CodecKind>, ffi::ApiError> codecs_named(const std::vector<std::string_view>& names);
// Status 1 "no codec here cuts a frame at {} ms" when the length does not suit the order.
Result<void, ffi::ApiError> check_frame_length(std::uint32_t frame_ms, const std::vector<media::CodecKind>& order);
Result<std::vector<sdp::SrtpSuite>, ffi::ApiError> parse_srtp_suites(std::string_view text);

// The C numbers of the orders, as brenvo_stack_codec_order and
// brenvo_stack_srtp_suite_order report them.
std::vector<std::uint32_t> codec_numbers(const MediaPolicy& policy);
std::vector<std::uint32_t> suite_numbers(const MediaPolicy& policy);

// White space trimmed off both ends: ASCII and the Unicode space characters.
std::string_view trim_space(std::string_view text) noexcept;
// `text` split at every comma (a trailing comma gives an empty last piece).
std::vector<std::string_view> split_commas(std::string_view text);

}  // namespace brenvo::stack
