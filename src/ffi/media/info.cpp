// brenvo_media_info and brenvo_media_statistics.

#include <cstring>
#include <variant>

#include "engine/call_media/call_media.h"
#include "engine/media_event.h"
#include "ffi/abi.h"
#include "ffi/media/frame.h"
#include "ffi/stack/marshal.h"
#include "media/codec.h"

using brenvo::Result;
using brenvo::ffi::ApiError;
namespace media = brenvo::media;
namespace call_media = brenvo::call_media;

namespace {

// One size each: no shorter version of either record was ever published.
constexpr brenvo::abi::RecordLayout kInfoLayout{"brenvo_media_info", sizeof(brenvo_media_info_t),
                                                sizeof(brenvo_media_info_t)};
constexpr brenvo::abi::RecordLayout kStatsLayout{"brenvo_stream_stats", sizeof(brenvo_stream_stats_t),
                                                 sizeof(brenvo_stream_stats_t)};

// Runs as the argument check of both exports, so a null record or a bad declared size is reported
// before the handle is looked up. The null error carries the record's name from the layout.
Result<void, ApiError> check_declared(const void* caller, const brenvo::abi::RecordLayout& layout) {
    if (caller == nullptr) return brenvo::fail(brenvo::ffi::null_argument(layout.name));
    auto size = brenvo::abi::detail::declared_size(caller, layout);
    if (!size) return brenvo::fail(std::move(size.error()));
    return {};
}

std::uint32_t flag(bool b) { return b ? 1u : 0u; }

// Builds the whole record from media the caller has locked, so its fields belong to one moment.
// Whatever is not assigned below stays zero from the memset, which is how absent parts are
// reported.
brenvo_media_info_t fill_info(const call_media::CallMedia& m) {
    brenvo_media_info_t o;
    std::memset(&o, 0, sizeof o);  // the padding too
    o.size = sizeof o;
    const int codec = brenvo::media::c_number(m.codec);
    // A codec whose C number is negative is shown as 0.
    o.codec = codec < 0 ? 0 : static_cast<std::uint32_t>(codec);
    o.payload_type = m.wire_payload_type;
    o.clock_rate = m.rtp_clock;
    o.sample_rate = call_media::app_rate(m);
    o.frame_ms = m.frame_ms;
    o.frame_samples = call_media::frame_at_app_rate(m).first;
    // Shifted by one, so the enumerator with value 0 is reported as 1 and a zero never comes from
    // it.
    o.direction = static_cast<std::uint32_t>(m.direction) + 1;
    // A SendRecv call sets both this flag and the receiving one, SendOnly sets this one alone, and
    // other directions leave it 0.
    o.sending = flag(m.direction == call_media::Direction::SendRecv || m.direction == call_media::Direction::SendOnly);
    o.receiving =
        flag(m.direction == call_media::Direction::SendRecv || m.direction == call_media::Direction::RecvOnly);
    o.has_dtmf = flag(m.events_agreed);
    // Zero when no events were agreed, so has_dtmf has to be read before this number means
    // anything.
    o.dtmf_payload_type = m.events_agreed ? m.event_payload_type : 0;
    o.rtcp = static_cast<std::uint32_t>(m.rtcp_destination);
    o.secured = flag(!std::holds_alternative<call_media::NoKeying>(m.keying));
    // Without a recorder both the flag and the length stay 0; with one that has written nothing
    // yet, the flag alone tells the two apart.
    if (m.recorder) {
        o.recording = 1;
        o.recorded_ms = brenvo::engine::whole_millis(m.recorder->written());
    }
    o.stalled = flag(m.stalled);
    o.has_text = flag(m.text.has_value());
    // The two negotiated flags can be set only together with feedback itself.
    if (m.stream.feedback) {
        o.feedback = 1;
        o.generic_nack = flag(m.stream.feedback->negotiated.generic_nack);
        o.reduced_size = flag(m.stream.feedback->negotiated.reduced_size);
    }
    return o;
}

}  // namespace

BrenvoStatus brenvo_media_info(BrenvoHandle handle, brenvo_media_info_t* info) {
    brenvo_media_info_t filled{};
    return media::run_media_export(
        handle, media::MediaFrameOptions{}, [&]() { return check_declared(info, kInfoLayout); },
        [&](media::MediaCall& call) -> Result<void, ApiError> {
            // Copied into a local here, because the caller's record is written after the lock is
            // released.
            filled = fill_info(call.media);
            return {};
        },
        [&]() { return brenvo::abi::write_record(info, kInfoLayout, filled); });
}

BrenvoStatus brenvo_media_statistics(BrenvoHandle handle, std::uint64_t now_ms, brenvo_stream_stats_t* stats) {
    brenvo_stream_stats_t filled{};
    return media::run_media_export(
        handle, media::media_now(now_ms), [&]() { return check_declared(stats, kStatsLayout); },
        [&](media::MediaCall& call) -> Result<void, ApiError> {
            // Unlike the info export this one needs now_ms, since the engine works out its
            // statistics for a given instant.
            filled = brenvo::stack::fill_stream_stats(call_media::statistics(call.media, call.now));
            return {};
        },
        [&]() { return brenvo::abi::write_record(stats, kStatsLayout, filled); });
}
