#pragma once
// What a call's media reports to the engine, and the queue through which it wakes
// the engine's poll. Producers queue under their media's lock (queue_event); the
// woken-call mutex is always taken after the media lock, never before.

#include <array>
#include <cstdint>
#include "base/fifo.h"
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/error_variant.h"
#include "base/ip.h"
#include "base/time.h"
#include "engine/call_media/statistics.h"
#include "engine/error.h"
#include "media/codec.h"
#include "rtp/srtp/session.h"

namespace brenvo::engine {

enum class DigitSource : std::uint8_t { Rtp = 0, Info = 1, InBand = 2 };

// The C interface's numbers of what a progress event reports.
enum class ProgressWhat : std::uint8_t { Tone = 1, SpecialInformation = 2, AnsweredBy = 3, Beep = 4 };

struct MediaEventKinds {
    struct Started {
        media::CodecKind codec;
        std::uint8_t direction;
        friend bool operator==(const Started&, const Started&) = default;
    };
    struct Changed {
        media::CodecKind codec;
        std::uint8_t direction;
        friend bool operator==(const Changed&, const Changed&) = default;
    };
    struct Stalled {
        Duration silent_for;
        friend bool operator==(const Stalled&, const Stalled&) = default;
    };
    struct Resumed {
        Duration silent_for;
        friend bool operator==(const Resumed&, const Resumed&) = default;
    };
    struct Ended {
        call_media::StreamStatistics statistics;
    };
    struct QualityReportSent {
        bool ok;
        friend bool operator==(const QualityReportSent&, const QualityReportSent&) = default;
    };
    struct DigitReceived {
        char digit;
        std::optional<std::uint8_t> event;
        std::optional<Duration> held;
        DigitSource source;
        friend bool operator==(const DigitReceived&, const DigitReceived&) = default;
    };
    // What the call-progress detector heard in the received audio.
    struct Progress {
        ProgressWhat what = ProgressWhat::Tone;
        std::uint8_t tone = 0;     // 1 dial .. 5 call waiting, 6 special information
        std::uint8_t verdict = 0;  // 1 human, 2 machine, 3 not sure
        std::uint8_t reason = 0;   // 1 short greeting .. 5 timeout
        Instant at;                // the first burst, the beep's start, or the verdict
        Duration initial_silence;
        Duration greeting;
        std::uint32_t words = 0;
        std::uint32_t frequency_hz = 0;  // the beep's, as measured
        Duration length;                 // the beep's
        std::array<std::uint32_t, 3> sit_hz{};
        std::array<Duration, 3> sit_length{};
        friend bool operator==(const Progress&, const Progress&) = default;
    };
    struct Secured {
        srtp::SrtpSuite suite;
        std::optional<SocketAddress> peer;
        friend bool operator==(const Secured&, const Secured&) = default;
    };
    struct PathChosen {
        SocketAddress local;
        SocketAddress remote;
        friend bool operator==(const PathChosen&, const PathChosen&) = default;
    };
    struct Failed {
        CallMediaError error;
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct RecordingStopped {
        CallMediaError reason;
        Duration written;
        friend bool operator==(const RecordingStopped&, const RecordingStopped&) = default;
    };
    struct Unjoined { friend bool operator==(const Unjoined&, const Unjoined&) = default; };
    struct TextReceived {
        std::string text;
        std::uint32_t missing;
        friend bool operator==(const TextReceived&, const TextReceived&) = default;
    };

    using Variant = std::variant<Started, Changed, Stalled, Resumed, Ended, QualityReportSent, DigitReceived, Progress,
                                 Secured, PathChosen, Failed, RecordingStopped, Unjoined, TextReceived>;
};

struct MediaEvent : ErrorVariant<MediaEventKinds> {
    using ErrorVariant::ErrorVariant;
};

// The engine's queue of call ids whose media has events waiting.
struct WokenCalls {
    std::mutex mutex;
    Fifo<std::uint32_t> ids;
};

}  // namespace brenvo::engine

namespace brenvo::call_media {

void wake_engine(engine::WokenCalls& woken, std::uint32_t call_id);

}  // namespace brenvo::call_media
