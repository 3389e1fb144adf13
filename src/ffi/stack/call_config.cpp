/*
 * Turns the members of a call configuration record into checked values, and lays a call's
 * overrides over a media policy. Each reader stops at its first bad member and returns a refusal
 * that says what was wrong; an optional text that was not given comes back as an empty optional
 * rather than an error. The toggles and codec names read here are in the form apply_call_overrides
 * takes, which returns a new policy or none when nothing was overridden. Whether a media address
 * was given has to be known before the text address is read, since the second depends on the
 * first.
 */
#include "ffi/stack/call_config.h"

#include <array>

#include <fmt/format.h>

#include "ffi/refusal.h"

namespace brenvo::stack {
namespace {

using ffi::ApiError;
using message::HeaderName;
using Tag = message::HeaderName::Tag;

using ffi::refusal;

// The refusal in read_headers spells this limit out as 64 in its text, so the two have to change
// together.
constexpr std::size_t kMostApplicationHeaders = 64;

// Refused in both header modes. The two lists after it add to it by mode: Expires, for example, is
// refused on a registration but accepted on a call, and Allow the other way round.
constexpr std::array kAlwaysWritten{Tag::Via,   Tag::From,        Tag::To,          Tag::CallId,
                                    Tag::CSeq,  Tag::MaxForwards, Tag::Contact,     Tag::Route,
                                    Tag::RecordRoute, Tag::ContentType, Tag::ContentLength};
constexpr std::array kWrittenOnCalls{Tag::Allow,         Tag::Supported, Tag::Require,
                                     Tag::RSeq,          Tag::SessionExpires, Tag::MinSe,
                                     Tag::Authorization, Tag::ProxyAuthorization};
constexpr std::array kWrittenOnRegister{Tag::Expires, Tag::Authorization, Tag::ProxyAuthorization};

template <class List>
bool listed(const List& list, Tag tag) {
    for (Tag t : list) {
        if (t == tag) return true;
    }
    return false;
}

// The index counts from zero, so a fault in the second header reads "headers[1]: ...".
ApiError element_refusal(std::size_t index, std::string_view text) {
    return refusal(fmt::format("headers[{}]: {}", index, text));
}

}  // namespace

Result<brenvo_call_config_t, ApiError> read_call_config(const brenvo_call_config_t* config) {
    if (config == nullptr) return fail(ffi::null_argument("brenvo_call_config"));
    return abi::read_record(config, kCallConfigLayout);
}

// One bad element refuses the whole list, so a caller never gets part of it. The count is checked
// before the pointer: a null list with a count of 65 is refused for its length, with 3 for being
// null, and with 0 gives an empty list.
Result<std::vector<ApplicationHeader>, ApiError> read_headers(const brenvo_header_t* headers, std::size_t count,
                                                              HeaderListMode mode, bool stack_writes_user_agent) {
    if (count > kMostApplicationHeaders) {
        return fail(refusal(
            fmt::format("headers_len is {}, and no message takes more than 64 fields of an application's", count)));
    }
    std::vector<ApplicationHeader> out;
    if (headers == nullptr) {
        if (count != 0) return fail(refusal(fmt::format("headers is null and headers_len says {}", count)));
        return out;
    }
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const brenvo_header_t& h = headers[i];
        auto name = abi::read_text(h.name, h.name_len, "name");
        if (!name) return fail(element_refusal(i, name.error().message()));
        // read_text has three outcomes: an error, no text, or text. A missing name is refused
        // here, while a missing value is let through and stored as an empty string.
        if (!*name) return fail(element_refusal(i, "name is required and was not given"));
        auto value = abi::read_text(h.value, h.value_len, "value");
        if (!value) return fail(element_refusal(i, value.error().message()));
        auto classified = message::header::classify_name(**name);
        if (!classified) return fail(element_refusal(i, "the name is not a token"));
        const Tag tag = classified->tag;
        // The comparison is on the tag classify_name gives, not on the spelling, so every spelling
        // it maps to a listed tag is refused alike.
        const bool stack_owned = listed(kAlwaysWritten, tag) ||
                                 (mode == HeaderListMode::Call ? listed(kWrittenOnCalls, tag)
                                                               : listed(kWrittenOnRegister, tag));
        if (stack_owned) {
            return fail(element_refusal(
                i, fmt::format("{} is written by the stack itself, and a second line of it is a message the two ends "
                               "read differently",
                               message::header::canonical_text(tag))));
        }
        // User-Agent is in none of the lists because it depends on the configuration: an
        // application may set its own as long as the stack writes none.
        if (stack_writes_user_agent && tag == Tag::UserAgent) {
            return fail(element_refusal(
                i, "User-Agent is written by the stack, from brenvo_stack_config_t::user_agent, and a second line of "
                   "it is a message the two ends read differently"));
        }
        out.push_back(ApplicationHeader{tag, std::string(classified->text()), std::string(value->value_or(""))});
    }
    return out;
}

Result<std::optional<SocketAddress>, ApiError> read_media_address(const brenvo_call_config_t& c) {
    auto text = abi::read_text(c.media_address, c.media_address_len, "media_address");
    if (!text) return fail(std::move(text.error()));
    if (!*text) return std::optional<SocketAddress>();
    // Tested before the address is parsed, so a malformed media_address next to an sdp is reported
    // as the conflict and not as a bad address.
    if (c.sdp_len != 0) {
        return fail(refusal(
            "media_address and sdp are both set, and a call has one description of its session: media_address writes "
            "it from this stack's codec order, sdp is one the application wrote"));
    }
    auto address = SocketAddress::parse(**text);
    if (!address) {
        return fail(refusal(
            fmt::format("media_address is {}, which is not an address and a port", abi::quote_text(**text))));
    }
    return std::optional<SocketAddress>(*address);
}

Result<CallMediaToggles, ApiError> read_media_toggles(const brenvo_call_config_t& c) {
    CallMediaToggles out;
    auto srtp = read_srtp(c.srtp, "srtp");
    if (!srtp) return fail(std::move(srtp.error()));
    out.srtp = *srtp;
    auto ice = read_ice(c.ice);
    if (!ice) return fail(std::move(ice.error()));
    out.ice = *ice;
    auto feedback = read_toggle(c.feedback, "feedback", false);
    if (!feedback) return fail(std::move(feedback.error()));
    out.feedback = *feedback;
    return out;
}

Result<std::optional<std::vector<std::string>>, ApiError> read_call_codecs(const brenvo_call_config_t& c) {
    auto text = abi::read_text(c.codecs, c.codecs_len, "codecs");
    if (!text) return fail(std::move(text.error()));
    if (!*text) return std::optional<std::vector<std::string>>();
    auto names = parse_codec_list(**text, false);
    if (!names) return fail(std::move(names.error()));
    // The lookup serves only as a check, so that an unknown codec is refused while the record is
    // being read. The names are what is returned, and apply_call_overrides looks them up again to
    // get the codec order.
    if (auto known = codecs_named(*names); !known) return fail(std::move(known.error()));
    return std::optional<std::vector<std::string>>(std::vector<std::string>(names->begin(), names->end()));
}

Result<std::optional<SocketAddress>, ApiError> read_text_address(const brenvo_call_config_t& c,
                                                                bool has_media_address) {
    // Only a null pointer with a zero length counts as not given. Either one alone goes on to the
    // checks below, and without a media address it is refused there.
    if (c.text_address == nullptr && c.text_address_len == 0) return std::optional<SocketAddress>();
    if (!has_media_address) {
        return fail(refusal(
            "text_address is set without media_address: the text stream goes in a description this stack writes, "
            "and a call described by the application carries whatever text stream its own sdp names"));
    }
    auto address = abi::read_address(c.text_address, c.text_address_len, "text_address");
    if (!address) return fail(std::move(address.error()));
    return std::optional<SocketAddress>(*address);
}

// Values above 1 are refused rather than taken as true: 0 gives false, 1 gives true, and 2 is an
// error.
Result<bool, ApiError> read_focus(std::uint32_t focus) {
    if (focus > 1) return fail(refusal(fmt::format("focus is {}, and it is 0 or 1", focus)));
    return focus == 1;
}

Result<bool, ApiError> read_follow_redirects(std::uint32_t value) {
    if (value > 1) return fail(refusal(fmt::format("follow_redirects is {}, and it is 0 or 1", value)));
    return value == 1;
}

Result<std::optional<SharedBytes>, ApiError> read_sdp_argument(const brenvo_call_config_t& c) {
    auto bytes = abi::read_bytes(c.sdp, c.sdp_len, "sdp");
    if (!bytes) return fail(std::move(bytes.error()));
    if (!*bytes) return std::optional<SharedBytes>();
    return std::optional<SharedBytes>(SharedBytes(**bytes));
}

ApiError unbound_transport(std::uint32_t transport) {
    return refusal(fmt::format(
        "transport {} is not one this stack has; brenvo_stack_transport_bind is what adds one, and 0 is "
        "BRENVO_TRANSPORT_MAIN, which every stack has from its creation",
        transport));
}

Result<std::optional<CallDestination>, ApiError> read_destination(
    const brenvo_call_config_t& c, const std::function<bool(std::uint32_t)>& has_transport) {
    auto text = abi::read_text(c.destination, c.destination_len, "destination");
    if (!text) return fail(std::move(text.error()));
    if (!*text) {
        // Zero is the main transport and also what an unset member holds, so the two cannot be
        // told apart. Only a nonzero transport without a destination is refused.
        if (c.transport != 0) {
            return fail(refusal(
                "transport is read together with destination; a call with no destination override already goes out "
                "on its account's own transport"));
        }
        return std::optional<CallDestination>();
    }
    auto address = SocketAddress::parse(**text);
    if (!address) {
        return fail(
            refusal(fmt::format("destination is {}, which is not an address and a port", abi::quote_text(**text))));
    }
    // Transport 0 is put to has_transport like any other number, so the callback must answer true
    // for the main transport.
    if (!has_transport(c.transport)) return fail(unbound_transport(c.transport));
    return std::optional<CallDestination>(CallDestination{*address, c.transport});
}

Result<void, ApiError> refuse_members_of_placing(const brenvo_call_config_t& c) {
    // Text and list members count as set by their length alone, whatever their pointer holds. The
    // first one set in table order is the one named: with both target and headers given, the
    // refusal speaks of target.
    const std::pair<const char*, bool> members[] = {
        {"target", c.target_len != 0},       {"sdp", c.sdp_len != 0},
        {"destination", c.destination_len != 0}, {"transport", c.transport != 0},
        {"keep_all_forks", c.keep_all_forks != 0}, {"headers", c.headers_len != 0},
    };
    for (const auto& [name, set] : members) {
        if (set) {
            return fail(refusal(fmt::format(
                "{} is not read here: the call already exists, and only media_address, srtp, codecs, ice, "
                "text_address, feedback and focus apply to one",
                name)));
        }
    }
    return {};
}

Result<std::optional<MediaPolicy>, ApiError> apply_call_overrides(const MediaPolicy& start,
                                                                 std::optional<SrtpPolicy> floor,
                                                                 const CallMediaToggles& toggles,
                                                                 const std::optional<std::vector<std::string>>& codecs) {
    // None tells the caller that the call changes nothing and the starting policy stands as it is.
    if (!toggles.srtp && !toggles.ice && !toggles.feedback && !codecs) return std::optional<MediaPolicy>();
    // The floor is weighed only against an srtp the call itself asks for; otherwise the policy
    // keeps the srtp value it started with.
    if (toggles.srtp && floor) {
        const SrtpPolicy asked = *toggles.srtp;
        bool enough = true;
        // Under a floor of Required or DtlsOrSdes, any of the three requiring policies will do, so
        // asking for DtlsRequired passes. Under DtlsRequired only the same policy passes, and
        // asking for Required is refused. The last four values demand nothing, so any request
        // passes. There is no default branch, so a new policy would be let through until it is
        // given a case.
        switch (*floor) {
            case SrtpPolicy::Required:
            case SrtpPolicy::DtlsOrSdes:
                enough = asked == SrtpPolicy::Required || asked == SrtpPolicy::DtlsRequired ||
                         asked == SrtpPolicy::DtlsOrSdes;
                break;
            case SrtpPolicy::DtlsRequired:
                enough = asked == SrtpPolicy::DtlsRequired;
                break;
            case SrtpPolicy::NotOffered:
            case SrtpPolicy::Offered:
            case SrtpPolicy::BestEffort:
            case SrtpPolicy::DtlsOffered:
                break;
        }
        if (!enough) {
            return fail(ApiError(BRENVO_STATUS_SECURITY_POLICY,
                                 fmt::format("this call asked for {}, and its account requires SRTP ({}): a call may "
                                             "ask for more than its account and never for less",
                                             srtp_policy_name(asked), srtp_policy_name(*floor))));
        }
    }
    // The changes go into a copy, which is returned only once the codecs have passed their checks.
    MediaPolicy policy = start;
    if (codecs) {
        std::vector<std::string_view> names(codecs->begin(), codecs->end());
        auto order = codecs_named(names);
        if (!order) return fail(std::move(order.error()));
        // The frame length comes from the starting policy, as a call has no override for it here,
        // so the new codecs have to fit it. This must run before the order is moved into the
        // policy on the next line.
        if (auto fits = check_frame_length(policy.frame_ms, *order); !fits) return fail(std::move(fits.error()));
        policy.codecs = std::move(*order);
    }
    if (toggles.srtp) policy.srtp = *toggles.srtp;
    if (toggles.ice) policy.ice = *toggles.ice;
    // An override can only turn feedback on; when the toggle is unset, the starting policy's value
    // remains.
    if (toggles.feedback) policy.feedback = true;
    return std::optional<MediaPolicy>(std::move(policy));
}

}  // namespace brenvo::stack
