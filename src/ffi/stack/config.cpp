/*
 * Turns the C stack configuration record into the StackSettings a stack is built from, refusing at
 * the first member that is out of range or contradicts another. read_stack_config drives the work:
 * it reads the record, then passes it to one reader per group of members, and a group's result is
 * stored once its reader has succeeded. The order of those steps matters, because later ones use
 * earlier results: the timers need the protocol, and the default pseudonym key needs the media
 * seed. Readers of optional members tell a failure from an absent value, so callers test the
 * Result first and the optional inside it second. The parsers outside the anonymous namespace do
 * the same for toggles, policies, codec lists and suite lists, and can be called from elsewhere.
 */
#include "ffi/stack/config.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "audio/factory.h"
#include "base/ascii.h"
#include "base/utf8.h"
#include "diag/pseudonym.h"
#include "engine/session/codec_config.h"
#include "ffi/refusal.h"

namespace brenvo::stack {
namespace {

using ffi::ApiError;

using ffi::refusal;

// A millisecond count as a duration, saturating where the count exceeds what
// a duration holds, so no later multiple of it (64 x T1) can overflow.
Duration millis(std::uint64_t ms) noexcept {
    // The minimum is taken while the count is still unsigned. A count above the int64 maximum
    // becomes that maximum; cast first, it would turn into a negative duration.
    constexpr auto kMostMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return Duration::from_millis(static_cast<std::int64_t>(std::min(ms, kMostMs)));
}


// Has three outcomes: an error, an empty optional for an absent member, or a view. The view owns
// nothing, so text that has to outlive the read must be copied, as read_stack_config does with
// user_agent.
Result<std::optional<std::string_view>, ApiError> text_member(const char* text, std::size_t length,
                                                             std::string_view name) {
    return abi::read_text(text, length, name);
}

// The byte counterpart of text_member, for members the C record declares as untyped pointers. It
// makes no claim about encoding, so read_turn tests the password for UTF-8 itself.
Result<std::optional<ByteView>, ApiError> bytes_member(const void* bytes, std::size_t length, std::string_view name) {
    return abi::read_bytes(static_cast<const std::uint8_t*>(bytes), length, name);
}

// Reads one of the two required 32-byte seeds. An absent seed counts as 0 bytes, so it meets the
// same refusal as one of the wrong length and needs no branch of its own.
Result<SecretBytes, ApiError> read_seed(const void* bytes, std::size_t length, std::string_view name) {
    auto read = bytes_member(bytes, length, name);
    if (!read) return fail(std::move(read.error()));
    const std::size_t n = *read ? (*read)->size() : 0;
    if (n != 32) {
        return fail(refusal(fmt::format(
            "{} is {} bytes and a stack needs exactly 32, from the platform's own generator", name, n)));
    }
    // A length of 32 proves the optional is engaged, which is what makes the double dereference
    // valid.
    return SecretBytes(**read);
}

// Gives refusal messages the protocol's display name.
std::string_view transport_text(transport::Protocol p) { return transport::protocol_name(p); }

// Fills in T1, T2 and T4, with zero selecting 500, 4000 and 5000 ms. `timers` is written only
// after every check has passed, so a refusal leaves it as it was.
Result<void, ApiError> read_timers(const brenvo_stack_config_t& c, transport::Protocol protocol,
                                   endpoint::Timers& timers) {
    // T2 and T4 are refused over a transport other than UDP, while T1 is still accepted there.
    // When both are set, the message names timer_t2_ms.
    if (protocol != transport::Protocol::Udp) {
        if (c.timer_t2_ms != 0 || c.timer_t4_ms != 0) {
            const bool t2 = c.timer_t2_ms != 0;
            return fail(refusal(fmt::format(
                "{} is {} and this stack speaks {}, which retransmits nothing, so the timer it paces is never armed",
                t2 ? "timer_t2_ms" : "timer_t4_ms", t2 ? c.timer_t2_ms : c.timer_t4_ms, transport_text(protocol))));
        }
    }
    const std::uint64_t t1 = c.timer_t1_ms != 0 ? c.timer_t1_ms : 500;
    const std::uint64_t t2 = c.timer_t2_ms != 0 ? c.timer_t2_ms : 4000;
    const std::uint64_t t4 = c.timer_t4_ms != 0 ? c.timer_t4_ms : 5000;
    // Compares the effective values, defaults included. With timer_t1_ms at 5000 and timer_t2_ms
    // left at 0, T2 is 4000 and the pair is refused, so raising T1 above 4000 means setting T2 as
    // well. Equal values pass.
    if (t2 < t1) {
        return fail(refusal(fmt::format(
            "timer_t2_ms is {} and timer_t1_ms is {}, and T2 caps the interval T1 doubles from, so a T2 below it is a "
            "T1 nothing would ever use",
            t2, t1)));
    }
    timers.t1 = millis(t1);
    timers.t2 = millis(t2);
    timers.t4 = millis(t4);
    return {};
}

// Reads the settings for stalled media, silence, DTMF detection and held calls. A stall threshold
// given while the watchdog is off is refused, so the caller learns that it would have no effect.
Result<MediaSettings, ApiError> read_media_settings(const brenvo_stack_config_t& c) {
    MediaSettings out;
    auto watchdog = read_toggle(c.media_stall_watchdog, "media_stall_watchdog", true);
    if (!watchdog) return fail(std::move(watchdog.error()));
    // The watchdog is on unless switched off, and a zero threshold then means 10 seconds. When it
    // is off, stall_after keeps the value MediaSettings starts with.
    if (*watchdog) {
        out.stall_after = millis(c.media_stall_ms != 0 ? c.media_stall_ms : 10'000);
    } else if (c.media_stall_ms != 0) {
        return fail(refusal(fmt::format(
            "media_stall_ms is {} and media_stall_watchdog is off, so the threshold it sets is one nothing reads",
            c.media_stall_ms)));
    }
    auto silence = read_toggle(c.silence_suppression, "silence_suppression", false);
    if (!silence) return fail(std::move(silence.error()));
    out.silence_suppression = *silence;
    // The range test has to come before the narrowing to eight bits below: 256 would otherwise
    // become 0 and pass for auto.
    if (c.dtmf_detection > 2) {
        return fail(refusal(
            fmt::format("dtmf_detection is {}; it is 0 for auto, 1 for off or 2 for always", c.dtmf_detection)));
    }
    out.dtmf_detection = static_cast<std::uint8_t>(c.dtmf_detection);
    if (c.held_audio > 2) {
        return fail(refusal(fmt::format(
            "held_audio is {}, and what a held party is sent is 0 or 1 for silence, or 2 for the application's frames",
            c.held_audio)));
    }
    // Both 0 and 1 mean silence and are stored as given, so code that reads held_audio has to
    // treat the two alike.
    out.held_audio = static_cast<std::uint8_t>(c.held_audio);
    return out;
}

// Reads the RTP port range; two zeros mean no range. The bounds are kept as given, so an odd
// minimum is not rounded up in the result.
Result<std::optional<RtpRange>, ApiError> read_rtp_range(std::uint32_t min, std::uint32_t max) {
    if (min == 0 && max == 0) return std::optional<RtpRange>();
    if (min == 0 || max == 0) {
        return fail(refusal(fmt::format(
            "rtp_port_min is {} and rtp_port_max is {}: a range needs both ends, or neither for none", min, max)));
    }
    // Both ends are tested at full width, because the casts to 16 bits at the end would wrap a
    // larger number into a different port.
    for (auto [name, value] : {std::pair{"rtp_port_min", min}, std::pair{"rtp_port_max", max}}) {
        if (value > 65535) {
            return fail(refusal(fmt::format("{} is {}, and a port is at most 65535", name, value)));
        }
    }
    if (max < min) {
        return fail(refusal(fmt::format("the RTP port range {}..{} ends before it starts", min, max)));
    }
    // Finds the first even port at or above min and requires room for the odd one after it. For
    // 10001..10002 the even port is 10002, which is not below max, so the range is refused;
    // 10001..10003 passes with the pair 10002 and 10003. The sum is 32 bits wide, so a min of
    // 65535 gives 65536 and fails the test without wrapping.
    const std::uint32_t even = min + (min % 2);
    if (!(even < max)) {
        return fail(refusal(fmt::format(
            "the RTP port range {}..{} holds no even port with the odd port above it for RTCP, so it holds no call",
            min, max)));
    }
    return std::optional<RtpRange>(RtpRange{static_cast<std::uint16_t>(min), static_cast<std::uint16_t>(max)});
}

// Returns the servers in the order given, stun_server first and the fallbacks after it, or an
// empty list when none is named. The fallbacks are parsed before stun_server is, so when both are
// malformed the message is about the fallback.
Result<std::vector<SocketAddress>, ApiError> read_stun(const brenvo_stack_config_t& c) {
    auto server = text_member(c.stun_server, c.stun_server_len, "stun_server");
    if (!server) return fail(std::move(server.error()));
    auto fallbacks_text = text_member(c.stun_fallbacks, c.stun_fallbacks_len, "stun_fallbacks");
    if (!fallbacks_text) return fail(std::move(fallbacks_text.error()));
    std::vector<SocketAddress> fallbacks;
    if (*fallbacks_text) {
        const auto pieces = split_commas(**fallbacks_text);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            // Spaces around a fallback are dropped before parsing, so a list may be written with a
            // space after each comma. The message quotes the piece untrimmed and counts entries
            // from 0. stun_server itself is parsed without trimming.
            auto address = SocketAddress::parse(trim_space(pieces[i]));
            if (!address) {
                return fail(refusal(fmt::format(
                    "stun_fallbacks entry {} is {}, which is not an address and a port; the list is host:port "
                    "addresses separated by commas, and resolving a name is the application's",
                    i, abi::quote_text(pieces[i]))));
            }
            fallbacks.push_back(*address);
        }
        if (!*server) {
            return fail(refusal(
                "stun_fallbacks names servers to turn to and stun_server names none to turn from: the first server "
                "goes in stun_server"));
        }
    }
    // Shared by the branches with and without a server. Where a server is named, the range test
    // comes before the comparison with BRENVO_NAT_STUN, so an unknown number is reported as such
    // and not as a missing setting.
    const auto nat_text = [&] {
        return refusal(fmt::format("nat is {}, and nat is 0 for the default, 1 for off or 2 for STUN", c.nat));
    };
    if (*server) {
        if (c.nat > 2) return fail(nat_text());
        if (c.nat != BRENVO_NAT_STUN) {
            return fail(refusal(
                "stun_server names a server and nat does not ask one: set nat to BRENVO_NAT_STUN, or leave "
                "stun_server out"));
        }
        auto address = SocketAddress::parse(**server);
        if (!address) {
            return fail(refusal(fmt::format(
                "stun_server is {}, which is not an address and a port; resolving a name is the application's, as it "
                "is for registrar_address",
                abi::quote_text(**server))));
        }
        std::vector<SocketAddress> servers{*address};
        servers.insert(servers.end(), fallbacks.begin(), fallbacks.end());
        return servers;
    }
    // The reverse of the check above: STUN and a server to ask have to be given together, and
    // either one alone is refused.
    if (c.nat == BRENVO_NAT_STUN) {
        return fail(refusal("nat is BRENVO_NAT_STUN and stun_server names no server to ask"));
    }
    if (c.nat > 2) return fail(nat_text());
    return std::vector<SocketAddress>();
}

// Reads the relay server and its credentials, giving none when no server is named. All the TURN
// members are read before that is decided, so credentials without a server are noticed and
// refused.
Result<std::optional<TurnSettings>, ApiError> read_turn(const brenvo_stack_config_t& c) {
    auto server = text_member(c.turn_server, c.turn_server_len, "turn_server");
    if (!server) return fail(std::move(server.error()));
    auto username = text_member(c.turn_username, c.turn_username_len, "turn_username");
    if (!username) return fail(std::move(username.error()));
    auto password = bytes_member(c.turn_password, c.turn_password_len, "turn_password");
    if (!password) return fail(std::move(password.error()));
    if (c.turn_transport > 3) {
        return fail(refusal(fmt::format(
            "turn_transport is {}, and a TURN server is reached over BRENVO_TRANSPORT_UDP, BRENVO_TRANSPORT_TCP or "
            "BRENVO_TRANSPORT_TLS (RFC 8656 §3.1), or zero for UDP",
            c.turn_transport)));
    }
    if (!*server) {
        if (*username || *password || c.turn_transport != 0) {
            return fail(refusal(
                "turn_username, turn_password or turn_transport is set and turn_server names no server to use them "
                "with"));
        }
        return std::optional<TurnSettings>();
    }
    // read_stack_config runs read_stun first, and that refuses BRENVO_NAT_STUN without a
    // stun_server. A configuration with a TURN server therefore also has to name a STUN server.
    if (c.nat != BRENVO_NAT_STUN) {
        return fail(refusal(
            "turn_server names a server and nat is not BRENVO_NAT_STUN: a relay is allocated for the media sockets "
            "brenvo_stack_nat_map names, which is BRENVO_NAT_STUN's"));
    }
    auto address = SocketAddress::parse(**server);
    if (!address) {
        return fail(refusal(fmt::format(
            "turn_server is {}, which is not an address and a port; resolving a name is the application's, as it is "
            "for stun_server",
            abi::quote_text(**server))));
    }
    // The presence of the password is tested first, since the UTF-8 check dereferences it. A
    // missing password, one that is not UTF-8 and a missing username share one message.
    if (!*password || !utf8::is_valid(**password) || !*username) {
        return fail(refusal(
            "turn_server needs turn_username and turn_password, the password as UTF-8: a TURN server that relays for "
            "anyone is one somebody else is already using"));
    }
    // The username is copied into a string the settings own. The transport starts as UDP, which
    // covers both 0 and 1, and the next two lines replace it for 2 and 3.
    TurnSettings turn{*address, std::string(**username), SecretBytes(**password), transport::Protocol::Udp};
    if (c.turn_transport == 2) turn.transport = transport::Protocol::Tcp;
    if (c.turn_transport == 3) turn.transport = transport::Protocol::Tls;
    return std::optional<TurnSettings>(std::move(turn));
}

// In the order stack creation checks them; the platform's backend (and with it
// its device-watch thread) is made last, so a refusal leaves nothing behind.
Result<AudioSettings, ApiError> read_audio_mode(const brenvo_stack_config_t& c) {
    AudioSettings out;
    // Application mode returns at once with the defaults, so the other audio members this function
    // reads are not examined in that mode.
    if (c.audio == BRENVO_AUDIO_APPLICATION) return out;
    if (c.audio != BRENVO_AUDIO_DEVICE) {
        return fail(refusal(fmt::format(
            "audio is {}, and a stack is BRENVO_AUDIO_APPLICATION or BRENVO_AUDIO_DEVICE", c.audio)));
    }
    if (c.audio_activation > 1) {
        return fail(refusal(fmt::format("audio_activation is {}, which names no activation", c.audio_activation)));
    }
    if (c.audio_transmit_callback == nullptr) {
        return fail(refusal(
            "a stack in device mode needs an audio_transmit_callback: the packets the engine encodes have to leave "
            "from the application's socket"));
    }
    out.backend = audio::make_platform_backend();
    if (!out.backend) {
        return fail(ApiError::literal(
            BRENVO_STATUS_NOT_SUPPORTED,
            "this build has no audio backend for this platform: pump the frames from the application, as "
            "BRENVO_FEATURE_AUDIO_DEVICE says"));
    }
    // Set only once a backend exists and the transmit callback is known to be non-null, so code
    // that finds `device` true can count on both.
    out.device = true;
    out.activation = c.audio_activation;
    out.probe_ms = c.audio_probe_ms;
    out.device_rate_hz = c.audio_device_rate_hz;
    out.transmit_callback = c.audio_transmit_callback;
    out.transmit_user_data = c.audio_transmit_user_data;
    return out;
}

// Builds the stack's media policy, the starting point a call's overrides are later merged with.
// The toggles, suites, SRTP and ICE members are checked before the codec names are parsed, which
// decides the message when several members are wrong.
Result<MediaPolicy, ApiError> read_media_policy(const brenvo_stack_config_t& c) {
    auto codecs = text_member(c.codecs, c.codecs_len, "codecs");
    if (!codecs) return fail(std::move(codecs.error()));
    auto suites_text = text_member(c.srtp_suites, c.srtp_suites_len, "srtp_suites");
    if (!suites_text) return fail(std::move(suites_text.error()));
    // Stays empty when srtp_suites is absent, which is different from an empty list: suite_numbers
    // reads the empty optional as the default suites.
    std::optional<std::vector<sdp::SrtpSuite>> suites;
    if (*suites_text) {
        auto parsed = parse_srtp_suites(**suites_text);
        if (!parsed) return fail(std::move(parsed.error()));
        suites = std::move(*parsed);
    }
    auto events = read_toggle(c.offer_dtmf, "offer_dtmf", true);
    if (!events) return fail(std::move(events.error()));
    auto mux = read_toggle(c.offer_rtcp_mux, "offer_rtcp_mux", false);
    if (!mux) return fail(std::move(mux.error()));
    auto srtp = read_srtp(c.srtp, "srtp");
    if (!srtp) return fail(std::move(srtp.error()));
    auto ice = read_ice(c.ice);
    if (!ice) return fail(std::move(ice.error()));
    auto annex_b = read_toggle(c.g729_annex_b, "g729_annex_b", true);
    if (!annex_b) return fail(std::move(annex_b.error()));

    // Starts from MediaPolicy's own defaults. An absent codec list, a zero frame length and an
    // unspecified SRTP or ICE setting leave the corresponding default in place.
    MediaPolicy policy;
    if (*codecs) {
        auto names = parse_codec_list(**codecs);
        if (!names) return fail(std::move(names.error()));
        auto order = codecs_named(*names);
        if (!order) return fail(std::move(order.error()));
        policy.codecs = std::move(*order);
    }
    // Has to follow the codec step, because whether a frame length fits depends on the final codec
    // order, be it the caller's or the default one.
    if (c.frame_ms != 0) {
        if (auto fits = check_frame_length(c.frame_ms, policy.codecs); !fits) return fail(std::move(fits.error()));
        policy.frame_ms = c.frame_ms;
    }
    if (*srtp) policy.srtp = **srtp;
    if (*ice) policy.ice = **ice;
    policy.offer_events = *events;
    policy.offer_mux = *mux;
    policy.annex_b = *annex_b;
    policy.suites = std::move(suites);
    return policy;
}

// Tests for the code points Unicode gives the White_Space property, so no-break and ideographic
// spaces are trimmed too. The zero-width space U+200B is outside the set and stays in the text.
bool is_unicode_space(char32_t c) noexcept {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `i` and its length; a stray byte reads as itself.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) noexcept {
    // Needs i < s.size(). The lead byte gives the length n, and 0x7F >> n keeps its payload bits:
    // 5, 4 or 3 of them for lengths 2, 3 and 4. The bytes E2 80 89 give 0x2, then 0x80, then
    // 0x2009, a thin space.
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A sequence the text cuts short is returned as its lead byte with length 1, so the loop below
    // does not read past the end.
    if (n == 1 || i + n > s.size()) return {b, 1};
    char32_t c = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {c, n};
}

// The length of the code point that ends at `end`.
std::size_t last_length(std::string_view s, std::size_t end) noexcept {
    // Needs end > 0. Walks back over continuation bytes, those of the form 10xxxxxx, until it
    // meets another kind of byte, the start of the text or a length of 4. For E2 80 89 with end at
    // 3 it stops at index 0 and returns 3.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return end - start;
}

}  // namespace

// The switch has no default label, so compilers that check enum switches can point out a policy
// added without a name. The return after it serves a value outside the enumerators.
std::string_view srtp_policy_name(SrtpPolicy policy) noexcept {
    switch (policy) {
        case SrtpPolicy::NotOffered: return "NotOffered";
        case SrtpPolicy::Offered: return "Offered";
        case SrtpPolicy::BestEffort: return "BestEffort";
        case SrtpPolicy::Required: return "Required";
        case SrtpPolicy::DtlsOffered: return "DtlsOffered";
        case SrtpPolicy::DtlsRequired: return "DtlsRequired";
        case SrtpPolicy::DtlsOrSdes: return "DtlsOrSdes";
    }
    return "NotOffered";
}

// Gives a 64-bit NTP timestamp: seconds since 1900 in the upper half and a zero fraction in the
// lower. Unix second 0 becomes 2208988800 << 32. The mask keeps the seconds to 32 bits, so they
// wrap as NTP eras do: Unix second 2085978496, in 2036, gives 0. The saturating addition stops a
// huge input from wrapping at 64 bits first.
std::uint64_t ntp_of_unix_seconds(std::uint64_t unix_seconds) noexcept {
    constexpr std::uint64_t kNtpUnixOffset = 2208988800ULL;
    return (sat_add_u64(unix_seconds, kNtpUnixOffset) & 0xFFFFFFFFULL) << 32;
}

// Returns a view into the same text, empty when it holds nothing but spaces. Both loops move by
// whole code points, since a multi-byte space compared byte by byte would not be recognised.
std::string_view trim_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [c, n] = code_point_at(text, begin);
        if (!is_unicode_space(c)) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t n = last_length(text, end);
        if (!is_unicode_space(code_point_at(text, end - n).first)) break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

// Returns at least one piece and keeps empty ones: an empty text gives one empty piece, "a," gives
// two and "a,,b" three. Callers rely on this to notice stray commas. The pieces point into `text`,
// which has to outlive them.
std::vector<std::string_view> split_commas(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

// Decodes the three-state settings. The default is the caller's, so 0 can mean on for one member
// and off for another. The wide parameter lets an oversized value reach the refusal without being
// truncated into a valid one.
Result<bool, ApiError> read_toggle(std::uint64_t value, std::string_view member, bool default_value) {
    switch (value) {
        case BRENVO_TOGGLE_DEFAULT: return default_value;
        case BRENVO_TOGGLE_ON: return true;
        case BRENVO_TOGGLE_OFF: return false;
        default: break;
    }
    // The number shown is capped at the 32-bit maximum, so a larger value is reported as
    // 4294967295.
    return fail(refusal(fmt::format("{} is {}, and a setting is 0 for the default, 1 for on or 2 for off", member,
                                    std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()))));
}

// Zero gives none, which leaves the caller to keep the policy it started from; that differs from
// 1, an explicit NotOffered.
Result<std::optional<SrtpPolicy>, ApiError> read_srtp(std::uint32_t value, std::string_view member) {
    // Indexed by the public number minus one, so the order of this table is part of the C
    // interface: 3 picks index 2, Required, and 7 picks index 6, BestEffort. A new policy belongs
    // at the end, where the existing numbers keep their meaning.
    static constexpr std::array<SrtpPolicy, 7> kByNumber{
        SrtpPolicy::NotOffered,  SrtpPolicy::Offered,      SrtpPolicy::Required,  SrtpPolicy::DtlsOffered,
        SrtpPolicy::DtlsRequired, SrtpPolicy::DtlsOrSdes, SrtpPolicy::BestEffort,
    };
    if (value == 0) return std::optional<SrtpPolicy>();
    if (value > kByNumber.size()) {
        return fail(refusal(fmt::format(
            "{} is {}, and srtp is 0 to leave it unspecified, 1 for not offered, 2 for offered, 3 for required, 4 for "
            "DTLS-SRTP, 5 for DTLS-SRTP required, 6 for DTLS-SRTP falling back to SDES or 7 for SDES offered on "
            "RTP/AVP",
            member, value)));
    }
    return std::optional<SrtpPolicy>(kByNumber[value - 1]);
}

Result<std::optional<IcePolicy>, ApiError> read_ice(std::uint32_t value) {
    if (value == 0) return std::optional<IcePolicy>();
    if (value > 4) {
        return fail(refusal(fmt::format(
            "ice is {}, and ice is 0 to leave it unspecified, 1 for off, 2 for offered, 3 for required or 4 for lite",
            value)));
    }
    // Unlike read_srtp this has no table: 1 to 4 become the enumerator values 0 to 3. IcePolicy
    // therefore has to keep its order of off, offered, required and lite, or the public numbers
    // change meaning.
    return std::optional<IcePolicy>(static_cast<IcePolicy>(value - 1));
}

// Splits the codec list and checks its shape; whether a name is known is left to codecs_named. The
// names returned are views into `text`.
Result<std::vector<std::string_view>, ApiError> parse_codec_list(std::string_view text, bool trim) {
    std::vector<std::string_view> pieces = split_commas(text);
    if (trim) {
        for (auto& piece : pieces) piece = trim_space(piece);
    }
    // Runs after trimming, so a piece made of spaces counts as empty when `trim` is set. It also
    // comes before the duplicate test, so "PCMU,,," is reported as a stray comma and not as a
    // repeated name. Positions count from 0.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].empty()) {
            return fail(refusal(fmt::format("codecs names nothing at position {}, so the list has a stray comma", i)));
        }
    }
    // Each name is compared with those before it, ignoring ASCII case, so "PCMU,pcmu" is refused
    // as a repeat.
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (ascii::iequals(pieces[i], pieces[j])) {
                return fail(refusal(fmt::format("codecs names {} twice, and an offer lists each format once", pieces[i])));
            }
        }
    }
    return pieces;
}

// Maps names to codec kinds in the same order, stopping at the first unknown one. That failure
// carries BRENVO_STATUS_NOT_SUPPORTED and the engine's own wording.
Result<std::vector<media::CodecKind>, ApiError> codecs_named(const std::vector<std::string_view>& names) {
    std::vector<media::CodecKind> order;
    for (std::string_view name : names) {
        const std::optional<media::CodecKind> kind = engine::session::codec_named(name);
        if (!kind) {
            const engine::CallMediaError unknown{engine::CallMediaError::UnsupportedCodec{std::string(name)}};
            return fail(ApiError(BRENVO_STATUS_NOT_SUPPORTED, unknown.message()));
        }
        order.push_back(*kind);
    }
    // A list from parse_codec_list has at least one name, so this serves callers that build the
    // vector themselves.
    if (order.empty()) return fail(refusal("a codec order with nothing in it"));
    return order;
}

// Asks the media layer whether the frame length fits this codec order. read_media_policy skips the
// call for 0, which there means the default.
Result<void, ApiError> check_frame_length(std::uint32_t frame_ms, const std::vector<media::CodecKind>& order) {
    if (!media::frame_length_fits(frame_ms, order)) {
        return fail(refusal(fmt::format("no codec here cuts a frame at {} ms", frame_ms)));
    }
    return {};
}

// Reads the suites in the caller's order. Names must match exactly, case included, unlike codec
// names. An empty piece matches no row, so a stray comma is refused as an unknown suite.
Result<std::vector<sdp::SrtpSuite>, ApiError> parse_srtp_suites(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, sdp::SrtpSuite>, 7> kNames{{
        {"AES_CM_128_HMAC_SHA1_80", sdp::SrtpSuite::AesCm80},
        {"AES_CM_128_HMAC_SHA1_32", sdp::SrtpSuite::AesCm32},
        {"F8_128_HMAC_SHA1_80", sdp::SrtpSuite::AesF8},
        {"AES_256_CM_HMAC_SHA1_80", sdp::SrtpSuite::Aes256Cm80},
        {"AES_256_CM_HMAC_SHA1_32", sdp::SrtpSuite::Aes256Cm32},
        {"AEAD_AES_128_GCM", sdp::SrtpSuite::AeadAes128Gcm},
        {"AEAD_AES_256_GCM", sdp::SrtpSuite::AeadAes256Gcm},
    }};
    std::vector<sdp::SrtpSuite> suites;
    for (std::string_view raw : split_commas(text)) {
        const std::string_view piece = trim_space(raw);
        const auto* row = std::find_if(kNames.begin(), kNames.end(), [&](const auto& r) { return r.first == piece; });
        if (row == kNames.end()) {
            return fail(refusal(fmt::format(
                "srtp_suites names {}, which is not one of the seven SRTP suites this library runs: AEAD_AES_256_GCM, "
                "AEAD_AES_128_GCM, AES_256_CM_HMAC_SHA1_80, AES_256_CM_HMAC_SHA1_32, AES_CM_128_HMAC_SHA1_80, "
                "AES_CM_128_HMAC_SHA1_32, F8_128_HMAC_SHA1_80",
                abi::quote_text(piece))));
        }
        // Repeats are found by comparing the decoded suites, so spacing around a name cannot hide
        // one.
        if (std::find(suites.begin(), suites.end(), row->second) != suites.end()) {
            return fail(refusal(fmt::format("srtp_suites names {} twice", piece)));
        }
        suites.push_back(row->second);
    }
    return suites;
}

// Lists the policy's codecs by their public C numbers, in policy order.
std::vector<std::uint32_t> codec_numbers(const MediaPolicy& policy) {
    std::vector<std::uint32_t> out;
    for (media::CodecKind kind : policy.codecs) out.push_back(static_cast<std::uint32_t>(media::c_number(kind)));
    return out;
}

// Lists the suites in force by number, falling back to kDefaultSuites when the policy names none.
// Each number is the enumerator's value plus one, so reordering SrtpSuite would change what
// applications are told.
std::vector<std::uint32_t> suite_numbers(const MediaPolicy& policy) {
    std::vector<std::uint32_t> out;
    if (policy.suites) {
        for (sdp::SrtpSuite s : *policy.suites) out.push_back(static_cast<std::uint32_t>(s) + 1);
    } else {
        for (sdp::SrtpSuite s : kDefaultSuites) out.push_back(static_cast<std::uint32_t>(s) + 1);
    }
    return out;
}

// `created` is not checked here; it becomes the starting instant of the media clock. On a refusal
// the partly filled settings are dropped, and the caller receives only the error.
Result<StackSettings, ApiError> read_stack_config(const brenvo_stack_config_t* config, Instant created) {
    if (config == nullptr) return fail(ffi::null_argument("brenvo_stack_config"));
    auto record = abi::read_record(config, kStackConfigLayout);
    if (!record) return fail(std::move(record.error()));
    const brenvo_stack_config_t& c = *record;
    StackSettings out;

    if (c.event_callback == nullptr) return fail(refusal("a stack needs an event callback"));
    out.event_callback = c.event_callback;
    out.event_user_data = c.event_user_data;
    if (c.transport == 0) return fail(refusal("a stack has to be told which transport it is speaking"));
    if (c.transport > BRENVO_TRANSPORT_WSS) {
        return fail(refusal(fmt::format("{} is not a transport this library speaks", c.transport)));
    }
    // The public numbers run one above the enumerators, with 0 kept for "not set". The two checks
    // before this keep the subtraction from wrapping and the cast within the range up to WSS,
    // provided Protocol keeps the order of the public constants.
    out.protocol = static_cast<transport::Protocol>(c.transport - 1);
    {
        auto bind = text_member(c.bind_address, c.bind_address_len, "bind_address");
        if (!bind) return fail(std::move(bind.error()));
        if (!*bind) return fail(refusal("bind_address is required and was not given"));
        auto address = SocketAddress::parse(**bind);
        if (!address) {
            return fail(refusal(
                fmt::format("bind_address is {}, which is not an address and a port", abi::quote_text(**bind))));
        }
        out.bind_address = *address;
    }
    {
        auto agent = text_member(c.user_agent, c.user_agent_len, "user_agent");
        if (!agent) return fail(std::move(agent.error()));
        if (*agent) out.user_agent = std::string(**agent);
    }
    {
        auto entropy = read_seed(c.entropy, c.entropy_len, "entropy");
        if (!entropy) return fail(std::move(entropy.error()));
        auto seed = read_seed(c.media_seed, c.media_seed_len, "media_seed");
        if (!seed) return fail(std::move(seed.error()));
        // Compared before the moves below, which leave both locals in a moved-from state.
        if (*entropy == *seed) {
            return fail(refusal(
                "media_seed is the same as entropy; they must be two independent draws, because what is drawn from "
                "entropy goes on the wire in clear and must not permit deriving a key"));
        }
        out.entropy = std::move(*entropy);
        out.media_seed = std::move(*seed);
    }
    // Relies on out.protocol having been decoded above, because the timers allowed depend on the
    // transport.
    if (auto timers = read_timers(c, out.protocol, out.endpoint.timers); !timers) return fail(std::move(timers.error()));
    {
        auto media = read_media_settings(c);
        if (!media) return fail(std::move(media.error()));
        out.media = *media;
    }
    {
        auto range = read_rtp_range(c.rtp_port_min, c.rtp_port_max);
        if (!range) return fail(std::move(range.error()));
        out.rtp_ports = *range;
    }
    {
        auto stun = read_stun(c);
        if (!stun) return fail(std::move(stun.error()));
        out.stun_servers = std::move(*stun);
    }
    {
        auto turn = read_turn(c);
        if (!turn) return fail(std::move(turn.error()));
        out.turn = std::move(*turn);
    }
    if (c.path_mtu != 0 && c.path_mtu < 576) {
        return fail(refusal(
            fmt::format("path_mtu is {}, and no IPv4 path carries less than 576 bytes (RFC 791)", c.path_mtu)));
    }
    // 65507 is the 65535-byte limit of an IPv4 packet less 20 bytes of IP header and 8 of UDP
    // header.
    if (c.datagram_without_stream_bytes > 65507) {
        return fail(refusal(fmt::format("datagram_without_stream_bytes is {}, and one UDP datagram carries at most 65507",
                                        c.datagram_without_stream_bytes)));
    }
    // These two keep the endpoint's own defaults when zero, while the four limits after them take
    // their defaults from here.
    if (c.path_mtu != 0) out.endpoint.path_mtu = c.path_mtu;
    if (c.datagram_without_stream_bytes != 0) out.endpoint.datagram_without_stream_bytes = c.datagram_without_stream_bytes;
    out.endpoint.max_dialogs = c.max_dialogs != 0 ? c.max_dialogs : 128;
    out.endpoint.max_server_transactions = c.max_server_transactions != 0 ? c.max_server_transactions : 256;
    out.endpoint.diagnostic_decisions = c.diagnostic_decisions != 0 ? c.diagnostic_decisions : 64;
    out.endpoint.diagnostic_records = c.diagnostic_records != 0 ? c.diagnostic_records : 32;

    // Reads the salt but leaves the key for later, so a salt that key_from_salt rejects is
    // reported after any fault in the audio or media policy members.
    auto salt = bytes_member(c.pseudonym_salt, c.pseudonym_salt_len, "pseudonym_salt");
    if (!salt) return fail(std::move(salt.error()));
    {
        auto trace = read_toggle(c.diagnostic_trace, "diagnostic_trace", false);
        if (!trace) return fail(std::move(trace.error()));
        out.diagnostic_trace = *trace;
    }
    {
        auto audio = read_audio_mode(c);
        if (!audio) return fail(std::move(audio.error()));
        // Checked in application mode as well, so an invalid value is refused even where no device
        // is used.
        auto echo = read_toggle(c.system_echo_cancellation, "system_echo_cancellation", true);
        if (!echo) return fail(std::move(echo.error()));
        out.system_echo_cancellation = *echo;
        out.audio = std::move(*audio);
    }
    {
        auto policy = read_media_policy(c);
        if (!policy) return fail(std::move(policy.error()));
        out.policy = std::move(*policy);
        // With media_clock_unix_seconds at 0 the timestamp is still computed, as that of 1970, and
        // the last field is false to mark that no wall-clock time was given.
        out.clock = MediaClock{created, ntp_of_unix_seconds(c.media_clock_unix_seconds), c.media_clock_unix_seconds != 0};
    }
    if (*salt) {
        auto key = diag::redact::key_from_salt(**salt);
        if (!key) return fail(refusal(fmt::format("pseudonym_salt: {}", key.error())));
        out.pseudonym_key = std::move(*key);
        out.pseudonym_salted = true;
    } else {
        // Without a salt the key comes from the media seed, so this has to run after the seed has
        // been moved into `out`. The local it came from no longer holds it.
        out.pseudonym_key = diag::redact::key_from_seed(out.media_seed.view());
    }
    {
        auto referrals = read_toggle(c.referrals, "referrals", false);
        if (!referrals) return fail(std::move(referrals.error()));
        out.referrals = *referrals;
        auto keepalive = read_toggle(c.registrar_keepalive, "registrar_keepalive", true);
        if (!keepalive) return fail(std::move(keepalive.error()));
        // Switching the keep-alive off while giving an interval is refused, as with the stall
        // watchdog. Otherwise the reset clears whatever interval StackSettings starts with, and an
        // empty optional means no keep-alive.
        if (!*keepalive) {
            if (c.registrar_keepalive_ms != 0) {
                return fail(refusal(fmt::format(
                    "registrar_keepalive_ms is {} and registrar_keepalive is off, so the interval it sets is one "
                    "nothing reads",
                    c.registrar_keepalive_ms)));
            }
            out.registrar_keepalive.reset();
        } else {
            // Zero selects 25 seconds. Both limits are inclusive: 1000 and 120000 pass, while 999
            // and 120001 are refused.
            const std::uint64_t ms = c.registrar_keepalive_ms != 0 ? c.registrar_keepalive_ms : 25'000;
            if (ms < 1'000 || ms > 120'000) {
                return fail(refusal(fmt::format(
                    "registrar_keepalive_ms: a registrar keep-alive every {} ms is outside 1 000 to 120 000 ms", ms)));
            }
            out.registrar_keepalive = millis(ms);
        }
    }
    return out;
}

}  // namespace brenvo::stack
