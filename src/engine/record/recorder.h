#pragma once
// A local recording: what a call carries, or what a local conference mixes,
// written to a file the application names, as 16-bit WAV (RF64 once it outgrows
// 32-bit sizes) or as Ogg Opus. Frames of the two directions are paired, brought
// to the file's rate, laid out mixed or stereo and written; a checkpoint makes
// the file readable as far as it goes; finishing writes the final header or the
// end-of-stream page. No lock and no thread: the owner's lock covers it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "engine/call_media/call_media.h"
#include "engine/error.h"
#include "engine/record/writer.h"
#include "engine/session/lookups.h"
#include "media/formats/ogg_opus.h"
#include "media/opus.h"

namespace brenvo::record {

using engine::CallMediaError;

struct RecordOptions {
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint32_t> bitrate;  // Ogg Opus only
    Duration checkpoint = Duration::from_secs(5);
    std::uint8_t format = 0;  // 0 WAV, 1 Ogg Opus
    std::uint8_t layout = 0;  // 0 mixed, 1 stereo
};

inline constexpr std::uint8_t kFormatWav = 0;
inline constexpr std::uint8_t kFormatOggOpus = 1;
inline constexpr std::uint8_t kLayoutStereo = 1;

// The file rate the options give at this input rate, or RecordingBitrate /
// RecordingRate (the bitrate is checked first). No side effect.
Result<std::uint32_t, CallMediaError> check_options(const RecordOptions& options, std::uint32_t input_rate);

struct WavSink {
    std::vector<std::uint8_t> buffer;
    std::unique_ptr<RecordingWriter> writer;
    std::uint64_t header_position = 0;
    std::uint64_t data_bytes = 0;
    std::uint32_t rate = 0;
    bool stereo = false;
};

struct OggOpusSink {
    media::OggPageWriter pages;
    std::vector<std::uint8_t> held;
    std::unique_ptr<RecordingWriter> writer;
    std::uint64_t pre_skip = 0;
    std::uint64_t granule = 0;
    std::uint64_t page_start = 0;
    std::uint64_t page_length = 0;
    std::uint64_t page_limit = 48000;
    std::uint32_t held_length = 0;
    std::vector<std::int16_t> samples;
    std::vector<std::uint8_t> packet;
    std::optional<media::OpusEncoder> encoder;
    std::uint64_t frames_accepted = 0;
    std::uint64_t frames_encoded = 0;
    std::uint64_t channels = 1;
    std::uint32_t rate = 0;
};

struct FinishedSink {};

using RecordingSink = std::variant<WavSink, OggOpusSink, FinishedSink>;

class Recorder final : public call_media::FrameRecorder {
public:
    // Writes the file's headers; consumes the writer either way.
    static Result<std::unique_ptr<Recorder>, CallMediaError> start(std::unique_ptr<RecordingWriter> writer,
                                                                   const RecordOptions& options,
                                                                   std::uint32_t input_rate, std::uint32_t serial);
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    // Finishes the file; a failure here goes unreported.
    ~Recorder() override;

    // The call's taps: `sent` is this end (direction 0), else the far end.
    Result<void, CallMediaError> push(bool sent, std::span<const std::int16_t> samples) override;
    Duration written() const override;
    Result<void, CallMediaError> finish() override;

    Result<void, CallMediaError> push_direction(std::uint8_t direction, std::span<const std::int16_t> samples);
    // One pair: this end's side and the far end's; either may be empty.
    Result<void, CallMediaError> append(std::span<const std::int16_t> near_end, std::span<const std::int16_t> far_end);
    // The pending frame, if any, against silence.
    Result<void, CallMediaError> flush();
    // The call's codec rate changed: the pending frame is written, and the pair
    // of resamplers now starts from the new rate; the file stays as it is.
    Result<void, CallMediaError> change_input_rate(std::uint32_t rate);

    std::uint64_t frames_recorded() const noexcept { return frames_recorded_; }
    std::uint32_t file_rate() const noexcept { return file_rate_; }
    std::uint32_t input_rate() const noexcept { return input_rate_; }
    bool stereo() const noexcept { return stereo_; }
    const RecordingSink& sink() const noexcept { return sink_; }

private:
    Recorder() = default;
    Result<void, CallMediaError> write_out();
    Result<void, CallMediaError> checkpoint();
    Result<void, CallMediaError> encode_opus(OggOpusSink& sink, std::size_t count);

    std::vector<std::int16_t> pending_;
    std::vector<std::int16_t> silence_;
    std::vector<std::int16_t> dir_a_;
    std::vector<std::int16_t> dir_b_;
    std::vector<std::int16_t> out_;
    std::vector<std::int16_t> stage_a_;  // the resamplers' inputs, padded to the pair's length
    std::vector<std::int16_t> stage_b_;
    std::optional<engine::session::ResamplerPair> resamplers_;
    RecordingSink sink_ = FinishedSink{};
    std::uint64_t frames_recorded_ = 0;
    std::uint64_t frames_since_checkpoint_ = 0;
    std::uint64_t checkpoint_frames_ = 0;
    std::uint32_t file_rate_ = 0;
    std::uint32_t input_rate_ = 0;
    bool stereo_ = false;
    std::uint8_t pending_direction_ = 2;  // 2: nothing pending
};

// frames × 10^9 / max(rate, 1) nanoseconds, the product saturating.
Duration elapsed(std::uint64_t frames, std::uint32_t rate) noexcept;

// ---- a call's recording ----

// AlreadyRecording when one runs (the writer is released); the serial is drawn
// from the call's generator, for WAV too.
Result<void, CallMediaError> start_for_call(call_media::CallMedia& media, std::unique_ptr<RecordingWriter> writer,
                                            const RecordOptions& options);
// NotRecording, or the result of finishing; the call records no more either way.
Result<void, CallMediaError> stop_for_call(call_media::CallMedia& media);
// Ends the recording after a failure in the media path and queues RecordingStopped.
void stop_and_keep(call_media::CallMedia& media, CallMediaError reason);
// The call's media now decodes at `rate`: a running recording follows it into
// the same file (see Recorder::change_input_rate), or ends with
// RecordingStopped when it cannot. Under the media's lock.
void follow_codec_rate(call_media::CallMedia& media, std::uint32_t rate);
std::optional<Duration> recording_elapsed(const call_media::CallMedia& media);

}  // namespace brenvo::record
