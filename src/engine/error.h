#pragma once
// The failure value of the engine, of a call's media and of the media
// sessions: one kind per refusal, each with a fixed sentence. The C interface
// keeps the sentence as the last-error text; the media events Failed and
// RecordingStopped carry the error and the stack writes its sentence whole.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error_variant.h"
#include "base/result.h"
#include "base/time.h"
#include "core/sdp/error.h"
#include "engine/agent_view.h"
#include "media/codec.h"
#include "nat/ice/agent.h"

namespace brenvo::engine {

// The category of a failed recording-file operation, in the order their
// descriptions are listed (io_error_description).
enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    StaleNetworkFileHandle,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    StorageFull,
    NotSeekable,
    QuotaExceeded,
    FileTooLarge,
    ResourceBusy,
    ExecutableFileBusy,
    Deadlock,
    CrossesDevices,
    TooManyLinks,
    InvalidFilename,
    ArgumentListTooLong,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    InProgress,
    TooManyOpenFiles,
    InputOutput,
    Other,
    Uncategorized,
};
inline constexpr std::size_t kIoErrorKindCount = 44;

// "entity not found" … "uncategorized error".
std::string_view io_error_description(IoErrorKind kind) noexcept;
// The kind of a POSIX/CRT errno value (the recorder's file calls report those).
IoErrorKind io_error_kind_from_errno(int error_number) noexcept;

// The four reasons a consent-tone setting is refused; kept as references to
// these texts, never copied.
namespace consent_reason {
inline constexpr std::string_view kLength = "length is outside 50 ms to 2 s";
inline constexpr std::string_view kFrequency = "frequency_hz is outside 300 to 3400";
inline constexpr std::string_view kLevel = "level_dbm0 is outside -40 to -3";
inline constexpr std::string_view kInterval = "interval is not longer than a beep and at most ten minutes";
}  // namespace consent_reason

struct CallMediaErrorKinds {
#define BRENVO_PLAIN_KIND(Name) \
    struct Name {               \
        friend bool operator==(const Name&, const Name&) = default; \
    }
    // Codecs and session descriptions.
    struct UnsupportedCodec {
        std::string name;
        friend bool operator==(const UnsupportedCodec&, const UnsupportedCodec&) = default;
    };
    BRENVO_PLAIN_KIND(NoCodecs);
    struct BadFrameLength {
        std::uint32_t millis = 0;
        friend bool operator==(const BadFrameLength&, const BadFrameLength&) = default;
    };
    struct UnknownPayload {
        std::uint8_t payload = 0;
        std::string encoding;
        friend bool operator==(const UnknownPayload&, const UnknownPayload&) = default;
    };
    BRENVO_PLAIN_KIND(NoPayloadType);
    struct Description {
        sdp::SdpError error;
        friend bool operator==(const Description&, const Description&) = default;
    };
    BRENVO_PLAIN_KIND(NoCommonCodec);
    BRENVO_PLAIN_KIND(StreamRefused);
    BRENVO_PLAIN_KIND(NoDescription);
    BRENVO_PLAIN_KIND(NoSuchCall);
    // DTLS-SRTP.
    BRENVO_PLAIN_KIND(NoDtlsSrtp);
    BRENVO_PLAIN_KIND(DtlsIdentity);
    BRENVO_PLAIN_KIND(DtlsRole);
    BRENVO_PLAIN_KIND(DtlsFingerprint);
    BRENVO_PLAIN_KIND(DtlsHandshake);
    BRENVO_PLAIN_KIND(DtlsClosed);
    BRENVO_PLAIN_KIND(DtlsProfile);
    BRENVO_PLAIN_KIND(DtlsNeedsRtcpMux);
    BRENVO_PLAIN_KIND(DtlsFingerprintChanged);
    BRENVO_PLAIN_KIND(KeyingChanged);
    BRENVO_PLAIN_KIND(DtlsRoleChanged);
    // ICE.
    struct Ice {
        ice::IceError error = ice::IceError::InvalidCredentials;
        friend bool operator==(const Ice&, const Ice&) = default;
    };
    BRENVO_PLAIN_KIND(IceRequired);
    BRENVO_PLAIN_KIND(IceNeedsRtcpMux);
    BRENVO_PLAIN_KIND(IcePathLost);
    BRENVO_PLAIN_KIND(NoIce);
    BRENVO_PLAIN_KIND(MovesWithIce);
    // SRTP keying.
    BRENVO_PLAIN_KIND(SrtpRequired);
    BRENVO_PLAIN_KIND(KeysWouldTravelInClear);
    BRENVO_PLAIN_KIND(NoSrtpSuite);
    BRENVO_PLAIN_KIND(UnusableKeying);
    // Codec work, packets and the echo reference.
    struct Codec {
        media::CodecError error = media::CodecError::internal();
        friend bool operator==(const Codec&, const Codec&) = default;
    };
    struct PacketTooLong {
        std::uint64_t need = 0;
        std::uint64_t got = 0;
        friend bool operator==(const PacketTooLong&, const PacketTooLong&) = default;
    };
    struct RenderDelayTooLong {
        Duration asked;
        Duration most;
        friend bool operator==(const RenderDelayTooLong&, const RenderDelayTooLong&) = default;
    };
    // DTMF.
    struct DigitTooShort {
        Duration asked;
        Duration least;
        friend bool operator==(const DigitTooShort&, const DigitTooShort&) = default;
    };
    struct DigitTooLong {
        Duration asked;
        Duration most;
        friend bool operator==(const DigitTooLong&, const DigitTooLong&) = default;
    };
    BRENVO_PLAIN_KIND(TooManyDigits);
    struct UnknownDigit {
        char32_t key = 0;
        friend bool operator==(const UnknownDigit&, const UnknownDigit&) = default;
    };
    // Recording and rates.
    struct Recording {
        IoErrorKind kind = IoErrorKind::Other;
        friend bool operator==(const Recording&, const Recording&) = default;
    };
    BRENVO_PLAIN_KIND(NotRecording);
    BRENVO_PLAIN_KIND(AlreadyRecording);
    struct RecordingRate {
        std::uint32_t hertz = 0;
        friend bool operator==(const RecordingRate&, const RecordingRate&) = default;
    };
    struct ApplicationRate {
        std::uint32_t hertz = 0;
        friend bool operator==(const ApplicationRate&, const ApplicationRate&) = default;
    };
    struct RecordingBitrate {
        std::uint32_t bits_per_second = 0;
        friend bool operator==(const RecordingBitrate&, const RecordingBitrate&) = default;
    };
    // Consent tone and signalling.
    struct ConsentTone {
        std::string_view reason;  // one of consent_reason's texts
        friend bool operator==(const ConsentTone&, const ConsentTone&) = default;
    };
    struct Signalling {
        agent::AgentError error;
        friend bool operator==(const Signalling&, const Signalling&) = default;
    };
    // Joins and local conferences.
    BRENVO_PLAIN_KIND(SameCall);
    BRENVO_PLAIN_KIND(AlreadyJoined);
    BRENVO_PLAIN_KIND(NotJoined);
    BRENVO_PLAIN_KIND(JoinIncompatible);
    struct ConferenceFull {
        std::uint64_t capacity = 0;
        friend bool operator==(const ConferenceFull&, const ConferenceFull&) = default;
    };
    struct ConferenceIncompatible {
        std::uint32_t hertz = 0;
        std::uint64_t frame_samples = 0;
        friend bool operator==(const ConferenceIncompatible&, const ConferenceIncompatible&) = default;
    };
    BRENVO_PLAIN_KIND(InConference);
    BRENVO_PLAIN_KIND(NotInConference);
    BRENVO_PLAIN_KIND(ConferenceStereo);
    struct LocalFrame {
        std::uint64_t expected = 0;
        std::uint64_t given = 0;
        friend bool operator==(const LocalFrame&, const LocalFrame&) = default;
    };
    // Real-time text.
    BRENVO_PLAIN_KIND(NoText);
    struct TextBufferFull {
        std::uint64_t room = 0;
        friend bool operator==(const TextBufferFull&, const TextBufferFull&) = default;
    };
#undef BRENVO_PLAIN_KIND

    // The index of each kind is its declared position, 0 to 57.
    using Variant = std::variant<UnsupportedCodec, NoCodecs, BadFrameLength, UnknownPayload, NoPayloadType, Description,
                                 NoCommonCodec, StreamRefused, NoDescription, NoSuchCall, NoDtlsSrtp, DtlsIdentity,
                                 DtlsRole, DtlsFingerprint, DtlsHandshake, DtlsClosed, DtlsProfile, DtlsNeedsRtcpMux,
                                 DtlsFingerprintChanged, KeyingChanged, DtlsRoleChanged, Ice, IceRequired,
                                 IceNeedsRtcpMux, IcePathLost, NoIce, MovesWithIce, SrtpRequired,
                                 KeysWouldTravelInClear, NoSrtpSuite, UnusableKeying, Codec, PacketTooLong,
                                 RenderDelayTooLong, DigitTooShort, DigitTooLong, TooManyDigits, UnknownDigit,
                                 Recording, NotRecording, AlreadyRecording, RecordingRate, ApplicationRate,
                                 RecordingBitrate, ConsentTone, Signalling, SameCall, AlreadyJoined, NotJoined,
                                 JoinIncompatible, ConferenceFull, ConferenceIncompatible, InConference,
                                 NotInConference, ConferenceStereo, LocalFrame, NoText, TextBufferFull>;
};

inline constexpr std::size_t kCallMediaErrorKinds = 58;
static_assert(std::variant_size_v<CallMediaErrorKinds::Variant> == kCallMediaErrorKinds);

struct CallMediaError : ErrorVariant<CallMediaErrorKinds> {
    using ErrorVariant::ErrorVariant;

    // The variant's position in the declared order.
    std::size_t index() const noexcept { return value.index(); }
    // The sentence (display_error into a string).
    std::string message() const;
    // Variant name and fields, for developers only: `BadFrameLength { millis: 25 }`.
    std::string debug() const;
};

// Where display_error writes: each write may be refused, which stops the writing.
class TextSink {
public:
    virtual ~TextSink() = default;
    virtual bool write(std::string_view text) = 0;
};

struct SinkRefused {
    friend bool operator==(const SinkRefused&, const SinkRefused&) = default;
};

// Writes the error's sentence piece by piece; the first refused write ends it.
Result<std::monostate, SinkRefused> display_error(const CallMediaError& error, TextSink& sink);

}  // namespace brenvo::engine
