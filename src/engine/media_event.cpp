/*
 * Turns media events into the forms other code reads: a name for log lines, a number for the C
 * interface, and durations and codecs as plain values. The kind is the variant's index, so the
 * variant's alternatives, the enum and the name table must keep one order. The functions hold no
 * state.
 */
#include "engine/media_event.h"

#include <array>
#include <limits>

namespace brenvo::engine {

namespace {

// Looked up by the kind's value without a range check. A new kind needs its name at the same
// position; one left out at the end would read as an empty name.
constexpr std::array<std::string_view, kMediaEventKinds> kNames = {
    "Started", "Changed",  "Stalled",    "Resumed", "Ended",           "QualityReportSent", "DigitReceived",
    "Progress", "Secured", "PathChosen", "Failed",  "RecordingStopped", "Unjoined",          "TextReceived",
};

}  // namespace

std::string_view media_event_kind_name(MediaEventKind kind) noexcept { return kNames[static_cast<std::size_t>(kind)]; }

std::uint32_t api_event_kind(const MediaEvent& event) noexcept {
    switch (media_event_kind(event)) {
        case MediaEventKind::Started: return 21;
        case MediaEventKind::Changed: return 22;
        case MediaEventKind::Stalled: return 19;
        case MediaEventKind::Resumed: return 23;
        case MediaEventKind::Ended: return 17;
        case MediaEventKind::QualityReportSent: return 37;
        case MediaEventKind::DigitReceived:
            // Digits heard in the audio report as 48, those from any other source as 26.
            return event.get<MediaEventKinds::DigitReceived>()->source == DigitSource::InBand ? 48 : 26;
        case MediaEventKind::Progress: return 49;
        case MediaEventKind::Secured: return 32;
        case MediaEventKind::PathChosen: return 33;
        case MediaEventKind::Failed: return 24;
        case MediaEventKind::RecordingStopped: return 25;
        case MediaEventKind::Unjoined: return 38;
        case MediaEventKind::TextReceived: return 51;
    }
    // Reached when the index matches no kind, as for a variant left without a value.
    return 0;
}

std::uint64_t whole_millis(Duration d) noexcept {
    // A Duration holds at most int64 nanoseconds, so its milliseconds always fit.
    return d.is_negative() ? 0 : static_cast<std::uint64_t>(d.millis());
}

std::string_view codec_log_name(media::CodecKind codec) noexcept {
    return media::c_codec_name(media::c_number(codec)).value_or(std::string_view{});
}

}  // namespace brenvo::engine
