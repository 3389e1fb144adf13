/*
 * Holds the records a conference-info body is read into, the bounds on their lists and the readers
 * that fill them. The records nest as the XML does and own their strings, so they do not depend on
 * the body once read. Fields the readers insist on are plain members, while optional ones tell an
 * absent child from one that is there. All the records compare by value, field by field.
 */
#pragma once
// Conference-info documents (application/conference-info+xml, RFC 4575): the
// conference's description, host, state and users down to each endpoint's media,
// read over the XML reader's tree. Everything else a body holds (sidebars,
// extensions, ...) is passed over. Every list is bounded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ua/xml/reader.h"

namespace brenvo {

// Read from the state attribute; Full is also the result when the attribute is missing, which is
// why the records start with it.
enum class ElementState : std::uint8_t { Full = 0, Partial = 1, Deleted = 2 };
// NotSaid covers both an absent element and a text that is neither a yes nor a no.
enum class TriState : std::uint8_t { Yes, No, NotSaid };

// A value read from child text: one of the enumeration's words (ASCII letters
// folded), or Other with the text as written.
template <typename Kind>
struct Enumerated {
    // Starts as Other, so a default value claims no known word.
    Kind kind = Kind::Other;
    // Left empty for a known word, so "connected" and "CONNECTED" compare equal after reading.
    std::string other;  // only for Other
    friend bool operator==(const Enumerated&, const Enumerated&) = default;
};

// The order is tied to the word table in parse_endpoint_status, which casts a table index to this
// type. A new word needs its place in both, with Other kept last.
enum class EndpointStatusKind : std::uint8_t {
    Pending, DialingOut, DialingIn, Alerting, OnHold, Connected, MutedViaFocus, Disconnecting, Disconnected, Other
};
// This and the next two enumerations are bound to the order of their word tables in the same way.
enum class JoiningMethodKind : std::uint8_t { DialedIn, DialedOut, FocusOwner, Other };
enum class DisconnectionMethodKind : std::uint8_t { Departed, Booted, Failed, Busy, Other };
enum class MediaStatusKind : std::uint8_t { RecvOnly, SendOnly, SendRecv, Inactive, Other };

using EndpointStatus = Enumerated<EndpointStatusKind>;
using JoiningMethod = Enumerated<JoiningMethodKind>;
using DisconnectionMethod = Enumerated<DisconnectionMethodKind>;
using MediaStatus = Enumerated<MediaStatusKind>;

// An entry without a uri is refused by read_uri_list, so only the two texts can be missing.
struct UriEntry {
    std::string uri;
    std::optional<std::string> display_text;
    std::optional<std::string> purpose;
    friend bool operator==(const UriEntry&, const UriEntry&) = default;
};

// The label is required by read_description, which fails on an entry without one.
struct AvailableMedia {
    std::string label;
    std::optional<std::string> display_text;
    std::optional<std::string> type;
    std::optional<MediaStatus> status;
    friend bool operator==(const AvailableMedia&, const AvailableMedia&) = default;
};

struct ConferenceDescription {
    std::vector<UriEntry> conf_uris;
    std::vector<UriEntry> service_uris;
    std::vector<AvailableMedia> available_media;
    // Empty when the element is absent and also when its text is not a number.
    std::optional<std::uint32_t> maximum_user_count;
    std::optional<std::string> display_text;
    std::optional<std::string> subject;
    std::optional<std::string> free_text;
    std::optional<std::string> keywords;
    ElementState state = ElementState::Full;
    friend bool operator==(const ConferenceDescription&, const ConferenceDescription&) = default;
};

// An empty uris list does not tell whether the element was missing or had no entries.
struct HostInfo {
    std::optional<std::string> display_text;
    std::optional<std::string> web_page;
    std::vector<UriEntry> uris;
    ElementState state = ElementState::Full;
    friend bool operator==(const HostInfo&, const HostInfo&) = default;
};

// Its children are read leniently, so the defaults here also stand for texts that could not be
// understood.
struct ConferenceStateInfo {
    std::optional<std::uint32_t> user_count;
    TriState active = TriState::NotSaid;
    TriState locked = TriState::NotSaid;
    ElementState state = ElementState::Full;
    friend bool operator==(const ConferenceStateInfo&, const ConferenceStateInfo&) = default;
};

// Used for both joining and disconnection; any of the three parts may be missing.
struct ExecutionInfo {
    std::optional<std::string> when;  // as written
    std::optional<std::string> reason;
    std::optional<std::string> by;
    friend bool operator==(const ExecutionInfo&, const ExecutionInfo&) = default;
};

// Only the id is required. The status is empty when absent, but Other when it is an unknown word.
struct ConferenceMedia {
    std::optional<MediaStatus> status;
    std::string id;
    std::optional<std::string> display_text;
    std::optional<std::string> type;
    std::optional<std::string> label;
    std::optional<std::string> src_id;
    friend bool operator==(const ConferenceMedia&, const ConferenceMedia&) = default;
};

// The info and method fields are read independently, so either can be set without the other, and
// neither is checked against status.
struct ConferenceEndpoint {
    std::optional<ExecutionInfo> joining_info;
    std::optional<ExecutionInfo> disconnection_info;
    std::optional<JoiningMethod> joining_method;
    std::optional<DisconnectionMethod> disconnection_method;
    std::optional<EndpointStatus> status;
    std::vector<ConferenceMedia> media;
    std::string entity;
    std::optional<std::string> display_text;
    ElementState state = ElementState::Full;
    friend bool operator==(const ConferenceEndpoint&, const ConferenceEndpoint&) = default;
};

struct ConferenceUser {
    // In document order, trimmed, with duplicates kept.
    std::vector<std::string> roles;
    std::vector<ConferenceEndpoint> endpoints;
    std::string entity;
    std::optional<std::string> display_text;
    ElementState state = ElementState::Full;
    friend bool operator==(const ConferenceUser&, const ConferenceUser&) = default;
};

// The list has a state of its own, separate from the state of each user in it.
struct ConferenceUsers {
    ElementState state = ElementState::Full;
    std::vector<ConferenceUser> users;
    friend bool operator==(const ConferenceUsers&, const ConferenceUsers&) = default;
};

struct ConferenceDocument {
    std::string entity;
    // Zero is only the starting value: read_document fails when no version can be read, so a zero
    // in a returned document was written there.
    std::uint32_t version = 0;
    ElementState state = ElementState::Full;
    std::optional<ConferenceDescription> description;
    std::optional<HostInfo> host_info;
    std::optional<ConferenceStateInfo> conference_state;
    std::optional<ConferenceUsers> users;
    friend bool operator==(const ConferenceDocument&, const ConferenceDocument&) = default;
};

struct ConferenceError {
    // The first four kinds are cast to xml::XmlError::Kind for their wording, so they must keep
    // its numbering; NotConference stays outside that range and is handled apart.
    enum class Kind : std::uint8_t { Malformed, Refused, TooLarge, NotUtf8, NotConference };
    Kind kind = Kind::Malformed;
    // A view that owns nothing, so the text behind it must outlive the error.
    std::string_view text = {};

    // Keeps the view as given; the readers pass string literals, which last as long as the
    // program.
    static ConferenceError malformed(std::string_view what) { return {Kind::Malformed, what}; }
    static ConferenceError too_large(std::string_view what) { return {Kind::TooLarge, what}; }

    // "malformed conference-info document: no version", "not a conference-info document".
    std::string message() const;
    std::string debug() const;
    friend bool operator==(const ConferenceError&, const ConferenceError&) = default;
};

namespace conference {

// Given to xml::parse_document as a whole, and thus separate from the list bounds below, which the
// readers apply to the finished tree.
inline constexpr xml::XmlLimits kLimits{262144, 10, 65536, 4096};
// Each bound is the largest size that passes: 1024 users are accepted and one more gives TooLarge.
inline constexpr std::size_t kMaxUsers = 1024;
inline constexpr std::size_t kMaxRoles = 32;
// Counted per user, as kMaxMedia is per endpoint, so neither limits the total over the document.
inline constexpr std::size_t kMaxEndpoints = 16;
inline constexpr std::size_t kMaxMedia = 16;
inline constexpr std::size_t kMaxUriEntries = 32;
inline constexpr std::size_t kMaxAvailableMedia = 32;

// The entry point for a body; the section readers below start from an element already parsed.
Result<ConferenceDocument, ConferenceError> read_document(std::string_view body);

Result<ConferenceDescription, ConferenceError> read_description(const xml::XmlElement& element);
Result<HostInfo, ConferenceError> read_host_info(const xml::XmlElement& element);
Result<ConferenceStateInfo, ConferenceError> read_conference_state(const xml::XmlElement& element);
Result<ConferenceUsers, ConferenceError> read_users(const xml::XmlElement& element);
// Takes a pointer where null is allowed and gives an empty list.
Result<std::vector<UriEntry>, ConferenceError> read_uri_list(const xml::XmlElement* list);
Result<std::optional<ExecutionInfo>, ConferenceError> read_execution(const xml::XmlElement* element);
// Expects the parent endpoint element, not a media element.
Result<std::vector<ConferenceMedia>, ConferenceError> read_media_element(const xml::XmlElement& endpoint);

Result<ElementState, ConferenceError> read_element_state(const xml::XmlElement& element);
// Returns no error, like read_flag: doubtful text counts as nothing said.
std::optional<std::uint32_t> read_count(const std::vector<xml::XmlElement>& children, std::string_view name);
TriState read_flag(const std::vector<xml::XmlElement>& children, std::string_view name);
// This and the three parsers below take the text by value, so that an unknown word can be moved
// into other without another copy.
EndpointStatus parse_endpoint_status(std::string text);
JoiningMethod parse_joining_method(std::string text);
DisconnectionMethod parse_disconnection_method(std::string text);
MediaStatus media_status_from_owned(std::string text);

}  // namespace conference
}  // namespace brenvo
