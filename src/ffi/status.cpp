/*
 * Maps the failures of the agent, the engine's media and thrown exceptions onto the status codes
 * of the C interface, and keeps the table of those codes' names. Each from_ function pairs a
 * status with a sentence in one ApiError. Agent errors arrive in two forms, a typed variant and
 * the engine's flattened copy, and both are reduced to a kind number and two details before
 * agent_status picks the code. Media errors go by their type, except that one wrapping a
 * signalling error is passed on to the agent mapping.
 */
#include "ffi/status.h"

#include <array>
#include <optional>
#include <type_traits>
#include <variant>
#include <fmt/format.h>

#include "engine/agent_view.h"
#include "engine/error.h"
#include "ffi/error.h"
#include "ua/text.h"

namespace brenvo::status {
namespace {

// Indexed by code; 17 is unassigned and has no row (text null).
constexpr std::array<StatusInfo, 27> kStatuses{{
    {0, "ok", "Ok"},
    {1, "invalid argument", "InvalidArgument"},
    {2, "invalid handle", "InvalidHandle"},
    {3, "stale handle", "StaleHandle"},
    {4, "unsupported version", "UnsupportedVersion"},
    {5, "buffer too small", "BufferTooSmall"},
    {6, "busy", "Busy"},
    {7, "exhausted", "Exhausted"},
    {8, "panic", "Panic"},
    {9, "wrong state", "WrongState"},
    {10, "not sent", "NotSent"},
    {11, "not supported in this build", "NotSupported"},
    {12, "stream broken", "StreamBroken"},
    {13, "no such device", "NoSuchDevice"},
    {14, "device unusable", "DeviceUnusable"},
    {15, "device timed out", "DeviceTimedOut"},
    {16, "limit reached", "LimitReached"},
    {17, nullptr, {}},
    {18, "refused by security policy", "SecurityPolicy"},
    {19, "recording failed", "RecordingFailed"},
    {20, "not negotiated", "NotNegotiated"},
    {21, "not a focus", "NotAFocus"},
    {22, "transport down", "TransportDown"},
    {23, "conference refused", "ConferenceRefused"},
    {24, "clock behind", "ClockBehind"},
    {25, "certificate refused", "CertificateRefused"},
    {26, "unreachable address", "UnreachableAddress"},
}};

// The agent's error kinds, in its declared order (UaError's variant index).
enum AgentKind : std::uint8_t {
    // These values are compared with variant indexes, so their order has to follow the variant's
    // alternatives: a Send has index 5 and kSend is 5. A new alternative needs its enumerator at
    // the same position.
    kNoSuchAccount,
    kNoSuchCall,
    kNoSuchSubscription,
    kWrongState,
    kNoRegistrar,
    kSend,
    kRespond,
    kAck,
    kNoSession,
    kChangeInProgress,
    kCannotRenegotiate,
    kSdp,
    kHeader,
    kInvalidDtmf,
    kMessageTooLarge,
    kMessagePending,
    kInvalidKeepalive,
    kUnreachableAddress,
    kNotLocated,
    kNotARedirection,
    kNoWallClock,
    kSigning,
    kNoSuchPublication,
    kPublish,
    kNotAFocus,
    kRecording,
    kInvalidAccessToken,
};
// The last enumerator is 26, so the variant must have 27 alternatives. This checks the count
// alone; two alternatives that change places would still compile, and their errors would then get
// each other's status.
static_assert(std::variant_size_v<agent::UaError::Variant> == kInvalidAccessToken + 1);

// `send` and `publish` say which inner error a Send or Publish carries.
BrenvoStatus agent_status(std::uint8_t kind, std::optional<endpoint::SendError::Kind> send,
                          bool nothing_published) noexcept {
    // Kinds not listed, such as kSdp, kHeader and kInvalidDtmf, fall to the default and become an
    // invalid argument, as does a number beyond the enum. A new kind gets that status too until it
    // has a case of its own.
    switch (kind) {
        case kNoSuchAccount:
        case kNoSuchCall:
        case kNoSuchPublication:
            return BRENVO_STATUS_STALE_HANDLE;
        case kNoSuchSubscription:
        case kRespond:
        case kAck:
        case kInvalidAccessToken:
            return BRENVO_STATUS_NOT_SENT;
        case kWrongState:
        case kNoSession:
        case kChangeInProgress:
        case kCannotRenegotiate:
        case kNotLocated:
        case kNoWallClock:
            return BRENVO_STATUS_WRONG_STATE;
        case kSend:
            // An empty `send` equals neither kind, so a Send whose inner error could not be told
            // ends as not sent.
            if (send == endpoint::SendError::Kind::UnknownTransport) return BRENVO_STATUS_TRANSPORT_DOWN;
            if (send == endpoint::SendError::Kind::LimitReached) return BRENVO_STATUS_LIMIT_REACHED;
            return BRENVO_STATUS_NOT_SENT;
        case kMessagePending:
            return BRENVO_STATUS_BUSY;
        case kUnreachableAddress:
            return BRENVO_STATUS_UNREACHABLE_ADDRESS;
        case kNotAFocus:
            return BRENVO_STATUS_NOT_A_FOCUS;
        case kPublish:
            return nothing_published ? BRENVO_STATUS_WRONG_STATE : BRENVO_STATUS_INVALID_ARGUMENT;
        default:
            return BRENVO_STATUS_INVALID_ARGUMENT;
    }
}

// What the engine's copy keeps of a Send's inner error is its sentence; the
// two kinds that have statuses of their own are told by their texts.
std::optional<endpoint::SendError::Kind> send_kind_of(std::string_view sentence) {
    // The sentence to compare with is built from the error type itself rather than spelled out
    // here, so a change to its wording is followed without touching this function.
    const std::string unknown = agent::UaError(agent::UaError::Send{endpoint::SendError::of(
                                                   endpoint::SendError::Kind::UnknownTransport)})
                                    .message();
    if (sentence == unknown) return endpoint::SendError::Kind::UnknownTransport;
    // The limit sentence is built with a limit of 0, and just the part before its first
    // parenthesis is compared, so a number inside the parenthesis does not affect the match. If
    // the sentence had no parenthesis, find would give npos and the whole of it would serve as the
    // prefix.
    const std::string limit =
        agent::UaError(agent::UaError::Send{endpoint::SendError::limit_reached(0)}).message();
    const std::string_view limit_head = std::string_view(limit).substr(0, limit.find('('));
    if (sentence.substr(0, limit_head.size()) == limit_head) return endpoint::SendError::Kind::LimitReached;
    return std::nullopt;
}

// The branch is chosen at compile time for each alternative of the variant. One that no branch
// names compiles without complaint and becomes an invalid argument, so a new media error kind
// should be placed here deliberately. Signalling is not named either; from_media_error takes it
// out before calling this.
BrenvoStatus media_status(const engine::CallMediaError& error) noexcept {
    using K = engine::CallMediaErrorKinds;
    return std::visit(
        [](const auto& e) -> BrenvoStatus {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, K::UnsupportedCodec> || std::is_same_v<T, K::UnknownPayload>) {
                return BRENVO_STATUS_NOT_SUPPORTED;
            } else if constexpr (std::is_same_v<T, K::NoPayloadType> || std::is_same_v<T, K::TooManyDigits> ||
                                 std::is_same_v<T, K::TextBufferFull>) {
                return BRENVO_STATUS_EXHAUSTED;
            } else if constexpr (std::is_same_v<T, K::NoCommonCodec> || std::is_same_v<T, K::StreamRefused> ||
                                 std::is_same_v<T, K::NoDescription> || std::is_same_v<T, K::NoSuchCall> ||
                                 std::is_same_v<T, K::NotRecording> || std::is_same_v<T, K::AlreadyRecording> ||
                                 std::is_same_v<T, K::AlreadyJoined> || std::is_same_v<T, K::NotJoined> ||
                                 std::is_same_v<T, K::JoinIncompatible>) {
                return BRENVO_STATUS_WRONG_STATE;
            } else if constexpr (std::is_same_v<T, K::NoDtlsSrtp> || std::is_same_v<T, K::DtlsIdentity> ||
                                 std::is_same_v<T, K::DtlsRole> || std::is_same_v<T, K::DtlsFingerprint> ||
                                 std::is_same_v<T, K::DtlsHandshake> || std::is_same_v<T, K::DtlsClosed> ||
                                 std::is_same_v<T, K::DtlsProfile> || std::is_same_v<T, K::DtlsNeedsRtcpMux> ||
                                 std::is_same_v<T, K::DtlsFingerprintChanged> ||
                                 std::is_same_v<T, K::KeyingChanged> || std::is_same_v<T, K::DtlsRoleChanged> ||
                                 std::is_same_v<T, K::Ice> || std::is_same_v<T, K::IceRequired> ||
                                 std::is_same_v<T, K::IceNeedsRtcpMux> || std::is_same_v<T, K::IcePathLost> ||
                                 std::is_same_v<T, K::NoIce> || std::is_same_v<T, K::MovesWithIce> ||
                                 std::is_same_v<T, K::KeysWouldTravelInClear> ||
                                 std::is_same_v<T, K::UnusableKeying> || std::is_same_v<T, K::ConferenceFull> ||
                                 std::is_same_v<T, K::ConferenceIncompatible> ||
                                 std::is_same_v<T, K::InConference> || std::is_same_v<T, K::NotInConference> ||
                                 std::is_same_v<T, K::ConferenceStereo> || std::is_same_v<T, K::LocalFrame>) {
                return BRENVO_STATUS_NOT_SENT;
            } else if constexpr (std::is_same_v<T, K::SrtpRequired>) {
                return BRENVO_STATUS_SECURITY_POLICY;
            } else if constexpr (std::is_same_v<T, K::PacketTooLong>) {
                return BRENVO_STATUS_BUFFER_TOO_SMALL;
            } else if constexpr (std::is_same_v<T, K::Recording>) {
                return BRENVO_STATUS_RECORDING_FAILED;
            } else if constexpr (std::is_same_v<T, K::NoText>) {
                return BRENVO_STATUS_NOT_NEGOTIATED;
            } else {
                return BRENVO_STATUS_INVALID_ARGUMENT;
            }
        },
        error.value);
}

}  // namespace

// The inner errors are still typed in this form, so the details are read from them directly and no
// sentences are compared.
ffi::ApiError from_agent_error(const agent::UaError& error) {
    std::optional<endpoint::SendError::Kind> send;
    if (const auto* s = error.get<agent::UaError::Send>()) send = s->error.kind;
    bool nothing_published = false;
    if (const auto* p = error.get<agent::UaError::Publish>()) {
        nothing_published = p->error.holds<agent::PublishError::NothingPublished>();
    }
    const auto kind = static_cast<std::uint8_t>(error.value.index());
    return ffi::ApiError(agent_status(kind, send, nothing_published), error.message());
}

// This form has just a kind number and a sentence, so the inner error of a Send or Publish is
// recovered by comparing text. The other kinds skip that work, as agent_status ignores both
// details for them.
ffi::ApiError from_agent_error(const engine::agent::AgentError& error) {
    std::optional<endpoint::SendError::Kind> send;
    if (error.kind == kSend) send = send_kind_of(error.sentence);
    bool nothing_published = false;
    if (error.kind == kPublish) {
        nothing_published =
            error.sentence ==
            agent::UaError(agent::UaError::Publish{agent::PublishError::NothingPublished{}}).message();
    }
    return ffi::ApiError(agent_status(error.kind, send, nothing_published), error.sentence);
}

// A signalling failure keeps the status the agent mapping gives it. A missing call reported that
// way is a stale handle, while the media kind NoSuchCall is a wrong state.
ffi::ApiError from_media_error(const engine::CallMediaError& error) {
    if (const auto* s = error.get<engine::CallMediaErrorKinds::Signalling>()) {
        return from_agent_error(s->error);
    }
    return ffi::ApiError(media_status(error), error.message());
}

// The code is used as the index and the row's own number is not consulted, so rows must stay in
// code order with none left out. The size is tested first to keep the index in range: 26 finds the
// last row, 27 gives null, and 17 gives null through its empty text.
const StatusInfo* find(BrenvoStatus code) noexcept {
    if (code >= kStatuses.size() || kStatuses[code].text == nullptr) {
        return nullptr;
    }
    return &kStatuses[code];
}

const char* text(BrenvoStatus code) noexcept {
    const StatusInfo* info = find(code);
    return info != nullptr ? info->text : nullptr;
}

// An unknown code gives an empty view, not a null pointer as text does, so the result can be
// formatted without a check.
std::string_view variant_name(BrenvoStatus code) noexcept {
    const StatusInfo* info = find(code);
    return info != nullptr ? info->variant : std::string_view{};
}

// An exception_ptr does not reveal its type, so the fault is thrown again and sorted by the
// handlers. A null pointer must not be rethrown, hence the test. A null fault, a null C string and
// a thrown type with no handler of its own, such as an int, all leave the try block and get the
// fixed text at the end.
ffi::ApiError from_panic(std::exception_ptr fault) {
    try {
        if (fault) {
            std::rethrow_exception(fault);
        }
    } catch (const std::exception& e) {
        return ffi::ApiError(BRENVO_STATUS_PANIC, fmt::format("panic: {}", e.what()));
    } catch (const std::string& text) {
        return ffi::ApiError(BRENVO_STATUS_PANIC, fmt::format("panic: {}", text));
    } catch (const char* text) {
        if (text != nullptr) {
            return ffi::ApiError(BRENVO_STATUS_PANIC, fmt::format("panic: {}", text));
        }
    } catch (...) {
    }
    return ffi::ApiError::literal(BRENVO_STATUS_PANIC, kPanicWithoutText);
}

}  // namespace brenvo::status
