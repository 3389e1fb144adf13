#pragma once
// How the engine reads a media event (the type and the woken-call queue are in
// engine/call_media/event.h): the kinds' names, the event kind the C interface
// reports each as, and the texts and numbers the log lines and C records use.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/time.h"
#include "engine/call_media/event.h"
#include "media/codec.h"

namespace brenvo::engine {

// The variant's index is the kind.
enum class MediaEventKind : std::uint8_t {
    Started,
    Changed,
    Stalled,
    Resumed,
    Ended,
    QualityReportSent,
    DigitReceived,
    Progress,
    Secured,
    PathChosen,
    Failed,
    RecordingStopped,
    Unjoined,
    TextReceived,
};
inline constexpr std::size_t kMediaEventKinds = 14;
static_assert(std::variant_size_v<MediaEventKinds::Variant> == kMediaEventKinds);

inline MediaEventKind media_event_kind(const MediaEvent& event) noexcept {
    return static_cast<MediaEventKind>(event.value.index());
}
// "Started" … "TextReceived".
std::string_view media_event_kind_name(MediaEventKind kind) noexcept;
// The BrenvoEventKind number the C interface reports the event as (a digit's
// number depends on its source).
std::uint32_t api_event_kind(const MediaEvent& event) noexcept;
// A duration as the C records carry it: whole milliseconds, saturating.
std::uint64_t whole_millis(Duration d) noexcept;
// "PCMU", "PCMA", "G722", "G729", "opus", "L16/8000", "L16/16000".
std::string_view codec_log_name(media::CodecKind codec) noexcept;

}  // namespace brenvo::engine
