#pragma once
// The user agent's refusals with their fixed English texts (what an
// application developer reads as the last error), the name tables the agent
// prints, and the small value readers the request handlers share.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error_variant.h"
#include "base/ip.h"
#include "base/time.h"
#include "core/endpoint/send_error.h"
#include "core/message/multipart.h"
#include "core/message/raw_message.h"
#include "core/message/uri.h"
#include "core/sdp/error.h"
#include "ua/reason.h"
#include "ua/records.h"

namespace brenvo::agent {

struct DtmfRefusalKinds {
    struct UnknownDigit {
        friend bool operator==(const UnknownDigit&, const UnknownDigit&) = default;
    };
    struct ToneTooLong {
        std::uint32_t ms = 0;
        friend bool operator==(const ToneTooLong&, const ToneTooLong&) = default;
    };
    struct ToneTooShort {
        std::uint32_t ms = 0;
        friend bool operator==(const ToneTooShort&, const ToneTooShort&) = default;
    };
    // More digits than a call keeps waiting or in flight.
    struct TooManyDigits {
        std::uint64_t count = 0;  // waiting, in flight and new together
        friend bool operator==(const TooManyDigits&, const TooManyDigits&) = default;
    };
    using Variant = std::variant<UnknownDigit, ToneTooLong, ToneTooShort, TooManyDigits>;
};
struct DtmfRefusal : ErrorVariant<DtmfRefusalKinds> {
    using ErrorVariant::ErrorVariant;
    std::string message() const;
    std::string debug() const;
};
inline constexpr std::uint32_t kShortestTone = 40;
inline constexpr std::uint64_t kMostDigitsWaiting = 64;

struct HeaderRefusalKinds {
    struct NotAName {
        friend bool operator==(const NotAName&, const NotAName&) = default;
    };
    struct ControlByte {
        std::size_t offset = 0;
        friend bool operator==(const ControlByte&, const ControlByte&) = default;
    };
    struct WrittenByTheStack {
        std::string name;
        friend bool operator==(const WrittenByTheStack&, const WrittenByTheStack&) = default;
    };
    using Variant = std::variant<NotAName, ControlByte, WrittenByTheStack>;
};
struct HeaderRefusal : ErrorVariant<HeaderRefusalKinds> {
    using ErrorVariant::ErrorVariant;
    std::string message() const;
    std::string debug() const;
};

// A presence document read or written by the agent; a recording metadata document.
struct DocumentError {
    enum class Kind : std::uint8_t { Malformed, Refused, TooLarge, NotUtf8, NotTheDocument, Unwritable };
    Kind kind = Kind::Malformed;
    std::string detail;
    friend bool operator==(const DocumentError&, const DocumentError&) = default;
};

struct PresenceDocumentError {
    DocumentError error;
    std::string message() const;
    friend bool operator==(const PresenceDocumentError&, const PresenceDocumentError&) = default;
};

struct PublishErrorKinds {
    struct NothingPublished {
        friend bool operator==(const NothingPublished&, const NothingPublished&) = default;
    };
    using Unwritable = PresenceDocumentError;
    using Variant = std::variant<NothingPublished, Unwritable>;
};
struct PublishError : ErrorVariant<PublishErrorKinds> {
    using ErrorVariant::ErrorVariant;
    std::string message() const;
};

struct RecordingMetadataErrorKinds {
    struct Document {
        DocumentError error;  // every kind but Unwritable
        friend bool operator==(const Document&, const Document&) = default;
    };
    struct MissingAttribute {
        std::string name;
        friend bool operator==(const MissingAttribute&, const MissingAttribute&) = default;
    };
    struct IllegalValue {
        std::string value;
        friend bool operator==(const IllegalValue&, const IllegalValue&) = default;
    };
    struct UnknownReference {
        std::string reference;
        friend bool operator==(const UnknownReference&, const UnknownReference&) = default;
    };
    struct UnknownLabel {
        friend bool operator==(const UnknownLabel&, const UnknownLabel&) = default;
    };
    struct Multipart {
        message::MultipartError error;
        friend bool operator==(const Multipart& a, const Multipart& b) { return a.error.message() == b.error.message(); }
    };
    struct MissingPart {
        std::string content_type;
        friend bool operator==(const MissingPart&, const MissingPart&) = default;
    };
    using Variant =
        std::variant<Document, MissingAttribute, IllegalValue, UnknownReference, UnknownLabel, Multipart, MissingPart>;
};
struct RecordingMetadataError : ErrorVariant<RecordingMetadataErrorKinds> {
    using ErrorVariant::ErrorVariant;
    std::string message() const;
};

struct UaErrorKinds {
    struct NoSuchAccount {};
    struct NoSuchCall {};
    struct NoSuchSubscription {};
    struct WrongState {
        CallState state = CallState::Calling;
    };
    struct NoRegistrar {};
    struct Send {
        endpoint::SendError error;
    };
    struct Respond {
        endpoint::RespondError error;
    };
    struct Ack {
        endpoint::AckError error;
    };
    struct NoSession {};
    struct ChangeInProgress {};
    struct CannotRenegotiate {};
    struct Sdp {
        sdp::SdpError error;
    };
    struct Header {
        HeaderRefusal refusal;
    };
    struct InvalidDtmf {
        DtmfRefusal refusal;
    };
    struct MessageTooLarge {
        std::uint64_t size = 0;
        std::uint64_t limit = 0;
    };
    struct MessagePending {};
    struct InvalidKeepalive {
        Duration interval;
    };
    struct UnreachableAddress {
        IpAddress advertised;
        IpAddress peer;
    };
    struct NotLocated {};
    struct NotARedirection {
        StatusCode status = 0;
    };
    struct NoWallClock {};
    struct Signing {};
    struct NoSuchPublication {};
    struct Publish {
        PublishError error;
    };
    struct NotAFocus {};
    struct Recording {
        RecordingMetadataError error;
    };
    struct InvalidAccessToken {};
    using Variant = std::variant<NoSuchAccount, NoSuchCall, NoSuchSubscription, WrongState, NoRegistrar, Send, Respond,
                                 Ack, NoSession, ChangeInProgress, CannotRenegotiate, Sdp, Header, InvalidDtmf,
                                 MessageTooLarge, MessagePending, InvalidKeepalive, UnreachableAddress, NotLocated,
                                 NotARedirection, NoWallClock, Signing, NoSuchPublication, Publish, NotAFocus,
                                 Recording, InvalidAccessToken>;
};
struct UaError : ErrorVariant<UaErrorKinds> {
    using ErrorVariant::ErrorVariant;
    std::string message() const;
    // "UaError::NotARedirection { status: 404 }"
    std::string debug() const;
};
static_assert(std::variant_size_v<UaError::Variant> == 27);

// A registration snapshot handed back that cannot be restored.
struct SnapshotError {
    enum class Kind : std::uint8_t { NotASnapshot, NewerVersion, WrongLength, OtherAddressOfRecord, NeverRegisters };
    Kind kind = Kind::NotASnapshot;
    std::uint16_t version = 0;  // NewerVersion
    std::string message() const;
};

// The incoming-INVITE rate limit's refusals.
enum class RateError : std::uint8_t { ZeroBurst, ZeroInterval };
std::string_view message(RateError e) noexcept;

// An account's WebSocket host and resource name.
enum class WebSocketTargetError : std::uint8_t { BadHost, BadResource };
std::string_view message(WebSocketTargetError e) noexcept;

std::string_view registration_state_name(RegistrationState s) noexcept;
std::string_view call_state_name(CallState s) noexcept;

// Caller-verification failure kinds, in their order.
enum class VerificationFailure : std::uint8_t {
    NoIdentity,
    UnsupportedPpt,
    Malformed,
    UnsupportedAlgorithm,
    Stale,
    BadIdentityInfo,
    UnreadableCertificate,
    Untrusted,
    OutsideValidity,
    InvalidChain,
    BadSignature,
    NoAuthority,
    OtherCallingNumber,
    OtherCalledParty,
};
std::string_view verification_failure_text(VerificationFailure f) noexcept;

}  // namespace brenvo::agent

namespace brenvo::ua_text {

// "a, b, c"
std::string join_tokens(std::span<const std::string_view> tokens);
// The elements of the request's Require fields this end does not support, as
// written and in order. "gruu" is supported only when the account has an
// instance id, "siprec" only when the agent serves as a recording server.
std::vector<std::string_view> option_tags(const message::RawMessage& request, bool instance, bool siprec = false);
// The response's Retry-After in whole seconds: its leading digits; none when absent or unreadable.
std::optional<std::uint32_t> retry_after_seconds(const message::RawMessage& response);
// Same scheme, user, host and port (SIP and SIPS URIs only).
bool same_uri_target(const uri::Uri& a, const uri::Uri& b);
bool same_uri_target(const uri::UriView& a, const uri::UriView& b);
// Two URI texts naming the same user (percent-decoded, case kept) at the same
// host (names in any case, addresses by value); scheme, port, parameters and
// headers are not compared. Texts that do not parse compare as RFC 3261
// section 19.1.4 says.
bool same_uri_target(std::string_view a, std::string_view b);

// The display name unquoted; empty when there is none.
std::string display_name(const message::header::NameAddr& name_addr);
// "<" the URI ">"
std::string angle_uri(const uri::Uri& uri);
// The list with every Reason field (any case) dropped and one "Reason" field
// of the values appended; the list unchanged when the values give no header.
std::vector<std::pair<std::string, std::string>> replace_reason(
    std::span<const std::pair<std::string, std::string>> headers, std::span<const reason::Reason> values);
// 24 characters of standard, padded base64 (RFC 4648 section 4).
std::string base64_id(const std::array<std::uint8_t, 16>& id);

// One parameter of a ";" parameter text: its name, and its value as written
// (quotes kept), none without "=".
struct Param {
    std::string name;
    std::optional<std::string> value;
    friend bool operator==(const Param&, const Param&) = default;
};
// Every parameter of the text, in the order written.
std::vector<Param> params_list(std::string_view params);
// Decimal digits after one optional "+", blanks around them allowed; none for
// anything else or a value beyond 64 bits.
std::optional<std::uint64_t> read_u64(std::string_view text);

}  // namespace brenvo::ua_text

namespace brenvo::jitter {

// The number formed by the first eight hex digits of the text (at most
// `length` of them); a character that is not a hex digit counts as 0.
std::uint32_t hex_value(std::string_view text, std::size_t length = 8) noexcept;

}  // namespace brenvo::jitter
