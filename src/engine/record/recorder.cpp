// The recorder: options, start, the pairing of directions, layout, the WAV and
// Ogg Opus sinks, checkpoints and finishing.

#include "engine/record/recorder.h"

#include <algorithm>
#include <array>
#include <limits>
#include <numeric>
#include <utility>

#include "base/saturating.h"
#include "media/formats/wav.h"
#include "media/mix.h"

namespace brenvo::record {
namespace {

using engine::IoErrorKind;

// Samples converted and written at a time, which bounds the byte buffer at 4096 bytes however long
// the frame is.
constexpr std::size_t kWavChunkSamples = 2048;
// Both the room given to the encoder for one packet and the largest length encode_opus accepts
// back from it.
constexpr std::size_t kOpusPacketBytes = 1276;

CallMediaError recording_error(IoErrorKind kind) { return CallMediaError{CallMediaError::Recording{kind}}; }
CallMediaError recording_error(const media::IoError& error) { return recording_error(kind_of(error)); }
CallMediaError codec_error(media::CodecError error) { return CallMediaError{CallMediaError::Codec{std::move(error)}}; }

bool opus_rate(std::uint32_t hertz) {
    return hertz == 8000 || hertz == 12000 || hertz == 16000 || hertz == 24000 || hertz == 48000;
}

media::ChannelLayout layout_of(bool stereo) { return stereo ? media::ChannelLayout::Stereo : media::ChannelLayout::Mono; }

// Rewrites the header in place with the data size reached so far, then returns to the old position
// so that later samples still go to the end. The new header must be as long as the one start
// wrote, or it would run into the samples.
Result<void, CallMediaError> write_wav_header(WavSink& wav) {
    auto header = media::wav::header(wav.rate, layout_of(wav.stereo), wav.data_bytes);
    if (!header) return fail(recording_error(IoErrorKind::InvalidInput));
    auto here = wav.writer->position();
    if (!here) return fail(recording_error(here.error()));
    if (auto r = wav.writer->seek(wav.header_position); !r) return fail(recording_error(r.error()));
    if (auto r = wav.writer->write_all(*header); !r) return fail(recording_error(r.error()));
    if (auto r = wav.writer->seek(*here); !r) return fail(recording_error(r.error()));
    if (auto r = wav.writer->flush(); !r) return fail(recording_error(r.error()));
    return {};
}

// Lays `packet` onto the current page with the given granule position; the
// page is written first whenever its segment table is full.
Result<void, CallMediaError> lace(OggOpusSink& ogg, std::span<const std::uint8_t> packet, std::uint64_t granule) {
    // Nothing may follow the page that ended the stream, so a late packet is an error and not an
    // append.
    if (ogg.pages.ended) return fail(recording_error(IoErrorKind::Other));
    auto laid = media::ogg::append_packet(ogg.pages, *ogg.writer, packet, static_cast<std::int64_t>(granule));
    if (!laid) return fail(recording_error(laid.error()));
    return {};
}

// Passing last ends the stream: both this function and lace refuse to work on pages that have
// ended.
Result<void, CallMediaError> write_page(OggOpusSink& ogg, bool last) {
    if (ogg.pages.ended) return fail(recording_error(IoErrorKind::Other));
    if (auto r = media::ogg::write_page(ogg.pages, *ogg.writer, last); !r) return fail(recording_error(r.error()));
    return {};
}

}  // namespace

Duration elapsed(std::uint64_t frames, std::uint32_t rate) noexcept {
    // Saturates instead of wrapping, and treats a rate of 0 as 1 to avoid dividing by zero. For
    // example, 4000 frames at 8000 Hz give 500,000,000 ns, half a second.
    const std::uint64_t nanos = sat_mul_u64(frames, 1'000'000'000ull) / std::max<std::uint32_t>(rate, 1);
    return Duration::from_nanos(static_cast<std::int64_t>(
        std::min<std::uint64_t>(nanos, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
}

// Returns the rate the file will have, or the error for the option that rules it out. An Opus file
// takes just the rates the codec knows, while any other format may use whatever lies between 8000
// and 48000.
Result<std::uint32_t, CallMediaError> check_options(const RecordOptions& options, std::uint32_t input_rate) {
    if (options.format == kFormatOggOpus) {
        if (options.bitrate && (*options.bitrate < 6000 || *options.bitrate > 510000)) {
            return fail(CallMediaError{CallMediaError::RecordingBitrate{*options.bitrate}});
        }
        if (options.sample_rate && !opus_rate(*options.sample_rate)) {
            return fail(CallMediaError{CallMediaError::RecordingRate{*options.sample_rate}});
        }
        if (options.sample_rate) return *options.sample_rate;
        // Without a requested rate the input rate is kept if Opus supports it, which avoids
        // resampling: 16000 stays 16000, while 44100 becomes 48000.
        return (opus_rate(input_rate) && input_rate != 48000) ? input_rate : 48000u;
    }
    // The range check covers the input rate too when no rate was asked for, so a call at an
    // unsuitable rate fails here and not while recording.
    const std::uint32_t rate = options.sample_rate.value_or(input_rate);
    if (rate < 8000 || rate > 48000) return fail(CallMediaError{CallMediaError::RecordingRate{rate}});
    return rate;
}

// Checks the options before touching the writer, then writes the file's headers, and builds the
// resamplers last. Input and file rate are kept apart because the input rate may change during the
// call while the file's stays fixed.
Result<std::unique_ptr<Recorder>, CallMediaError> Recorder::start(std::unique_ptr<RecordingWriter> writer,
                                                                  const RecordOptions& options,
                                                                  std::uint32_t input_rate, std::uint32_t serial) {
    auto rate = check_options(options, input_rate);
    if (!rate) return fail(std::move(rate.error()));
    std::unique_ptr<Recorder> r(new Recorder());
    r->file_rate_ = *rate;
    r->input_rate_ = input_rate;
    r->stereo_ = options.layout == kLayoutStereo;

    if (options.format == kFormatWav) {
        WavSink wav;
        wav.writer = std::move(writer);
        wav.rate = *rate;
        wav.stereo = r->stereo_;
        if (auto w = wav.writer->rewind(); !w) return fail(recording_error(w.error()));
        auto at = wav.writer->position();
        if (!at) return fail(recording_error(at.error()));
        // Remembered so that write_wav_header can come back to the header once the size is known.
        wav.header_position = *at;
        // The size is 0 for now; checkpoints and finish replace it with the real count.
        auto header = media::wav::header(wav.rate, layout_of(wav.stereo), 0);
        if (!header) return fail(recording_error(IoErrorKind::InvalidInput));
        if (auto w = wav.writer->write_all(*header); !w) return fail(recording_error(w.error()));
        wav.buffer.reserve(2 * kWavChunkSamples);
        r->sink_ = std::move(wav);
    } else {
        OggOpusSink ogg;
        ogg.writer = std::move(writer);
        ogg.rate = *rate;
        ogg.channels = r->stereo_ ? 2 : 1;
        auto opus_rate_index = media::opus_rate_from_hertz(*rate);
        if (!opus_rate_index) return fail(codec_error(std::move(opus_rate_index.error())));
        auto encoder = r->stereo_ ? media::codec::opus_encoder_new_stereo(*opus_rate_index,
                                                                          media::OpusFrameDuration::Us20000)
                                  : media::codec::opus_encoder_new(*opus_rate_index, media::OpusFrameDuration::Us20000);
        if (!encoder) return fail(codec_error(std::move(encoder.error())));
        ogg.encoder.emplace(std::move(*encoder));
        if (options.bitrate) {
            if (auto b = media::codec::opus_set_bitrate(*ogg.encoder, *options.bitrate); !b) {
                return fail(codec_error(std::move(b.error())));
            }
        }
        // Read before the headers are built, because the Opus head carries this number and finish
        // adds it to the final granule position.
        auto pre_skip = media::codec::opus_pre_skip(*ogg.encoder);
        if (!pre_skip) return fail(codec_error(std::move(pre_skip.error())));
        ogg.pre_skip = *pre_skip;
        ogg.pages = media::ogg::new_writer(serial);
        const auto head = media::ogg::opus_head(*rate, *pre_skip, layout_of(r->stereo_));
        if (auto l = lace(ogg, head, 0); !l) return fail(std::move(l.error()));
        // The head gets a page to itself and the tags end theirs, as Ogg Opus requires, so audio
        // starts on a fresh page. Both carry granule position 0.
        if (auto w = write_page(ogg, false); !w) return fail(std::move(w.error()));
        const auto tags = media::ogg::opus_tags({});
        if (auto l = lace(ogg, tags, 0); !l) return fail(std::move(l.error()));
        if (auto w = write_page(ogg, false); !w) return fail(std::move(w.error()));
        // One packet covers 20 ms, a fiftieth of a second: at 16000 Hz in stereo that is 320
        // frames, or 640 samples.
        const std::size_t chunk = static_cast<std::size_t>(*rate / 50) * ogg.channels;
        ogg.samples.reserve(2 * chunk);
        ogg.packet.resize(kOpusPacketBytes);
        r->sink_ = std::move(ogg);
    }

    const auto ms = options.checkpoint.is_negative() ? 0 : static_cast<std::uint64_t>(options.checkpoint.millis());
    // Converts the interval to frames at the file's rate: 5000 ms at 16000 Hz is 80000 frames. A
    // result of 0, which a negative interval also gives, means no periodic checkpoints.
    r->checkpoint_frames_ = sat_mul_u64(std::min<std::uint64_t>(ms, std::numeric_limits<std::uint32_t>::max()), *rate) / 1000;
    auto pair = engine::session::new_resampler_pair(input_rate, *rate);
    if (!pair) {
        r->sink_ = FinishedSink{};  // the headers stay as written; nothing to finish
        return fail(std::move(pair.error()));
    }
    r->resamplers_ = std::move(*pair);
    return r;
}

// A recorder that is simply dropped still completes its file. After an explicit finish this call
// finds no pending frame and a finished sink, and does nothing.
Recorder::~Recorder() { (void)finish(); }

// Counts frames that have been appended; a frame still waiting for its counterpart is not
// included.
Duration Recorder::written() const { return elapsed(frames_recorded_, file_rate_); }

Result<void, CallMediaError> Recorder::push(bool sent, std::span<const std::int16_t> samples) {
    return push_direction(sent ? 0 : 1, samples);
}

// Holds one frame back until the other direction delivers, so that the two are written side by
// side. If the same direction comes twice, the older frame is written against silence and the
// newer one waits: sent A, sent B, received C writes A with silence, then B with C.
Result<void, CallMediaError> Recorder::push_direction(std::uint8_t d, std::span<const std::int16_t> frame) {
    const std::uint8_t p = pending_direction_;
    // 2 means that nothing is pending. It is set before the append so that a frame whose write
    // fails is not written again by a later call.
    pending_direction_ = 2;
    if (p == 2) {
        pending_.assign(frame.begin(), frame.end());
        pending_direction_ = d;
        return {};
    }
    if (p != d) {
        // The pending buffer is read before it could be reused below.
        auto done = d == 0 ? append(frame, pending_) : append(pending_, frame);
        return done;
    }
    // Both frames have the same direction here, so d also tells which side the pending one belongs
    // to.
    auto done = d == 0 ? append(pending_, {}) : append({}, pending_);
    if (done) {
        pending_.assign(frame.begin(), frame.end());
        pending_direction_ = d;
    }
    return done;
}

// Writes a frame that never got its counterpart, with silence on the other side.
Result<void, CallMediaError> Recorder::flush() {
    const std::uint8_t p = pending_direction_;
    pending_direction_ = 2;
    if (p == 0) return append(pending_, {});
    if (p == 1) return append({}, pending_);
    return {};
}

Result<void, CallMediaError> Recorder::change_input_rate(std::uint32_t rate) {
    if (rate == input_rate_) return {};
    // The pending frame was captured at the old rate, so it has to pass through the old resamplers
    // before they are replaced. If the new pair cannot be made, the old pair and rate stay in
    // place.
    if (auto f = flush(); !f) return f;
    auto pair = engine::session::new_resampler_pair(rate, file_rate_);
    if (!pair) return fail(std::move(pair.error()));
    resamplers_ = std::move(*pair);
    input_rate_ = rate;
    return {};
}

// Takes one frame of each direction, a for sent and b for received, where an empty span stands for
// silence. The frames are padded to one length, resampled if needed, laid out as stereo or mono in
// out_, written and counted.
Result<void, CallMediaError> Recorder::append(std::span<const std::int16_t> a, std::span<const std::int16_t> b) {
    // Unequal, non-empty sides: the shorter is padded with silence, so that
    // both layouts write, and count, the longer length.
    std::size_t n = std::max(a.size(), b.size());
    // The silence buffer grows to the longest frame seen and is never written to otherwise, so its
    // first n samples can be lent out as zeros.
    if (silence_.size() < n) silence_.resize(n, 0);
    const std::span<const std::int16_t> zeros(silence_.data(), n);
    auto padded = [&](std::span<const std::int16_t> side, std::vector<std::int16_t>& into) {
        into.assign(side.begin(), side.end());
        into.resize(n, 0);
    };
    std::size_t m = n;
    // Without resamplers the samples go to the layout at the rate they came in.
    if (!resamplers_) {
        if (a.empty()) a = zeros;
        if (b.empty()) b = zeros;
        padded(a, dir_a_);
        padded(b, dir_b_);
    } else {
        padded(a.empty() ? zeros : a, stage_a_);
        padded(b.empty() ? zeros : b, stage_b_);
        // Takes the largest of three estimates so that neither resampler runs out of room. The
        // first is the plain ratio plus one: 160 samples with 2 phases and a step of 1 need 321.
        const std::size_t room = std::max<std::size_t>(
            sat_add_u64(sat_mul_u64(n, resamplers_->sent.phases) / std::max<std::uint32_t>(resamplers_->sent.step, 1), 1),
            std::max(resamplers_->sent.output_needed(n), resamplers_->received.output_needed(n)));
        dir_a_.assign(room, 0);
        dir_b_.assign(room, 0);
        auto ra = media::resample::process(resamplers_->sent, stage_a_, dir_a_);
        auto rb = media::resample::process(resamplers_->received, stage_b_, dir_b_);
        m = (ra && rb) ? std::min(*ra, *rb) : 0;
    }
    out_.clear();
    // Stereo interleaves the sides, sent on the left and received on the right.
    if (stereo_) {
        for (std::size_t i = 0; i < m; ++i) {
            out_.push_back(dir_a_[i]);
            out_.push_back(dir_b_[i]);
        }
    } else {
        out_.resize(m);
        // Equal halves, so that two loud sides added together still fit in 16 bits.
        static constexpr std::array<std::int32_t, 2> kHalves{16384, 16384};
        const std::array<std::span<const std::int16_t>, 2> inputs{std::span<const std::int16_t>(dir_a_.data(), m),
                                                                  std::span<const std::int16_t>(dir_b_.data(), m)};
        (void)media::dsp::mix_weighted(out_, inputs, kHalves);
    }
    if (auto w = write_out(); !w) return w;
    // Counted after the write has succeeded, so written() does not include frames whose write
    // failed.
    frames_recorded_ = sat_add_u64(frames_recorded_, m);
    frames_since_checkpoint_ = sat_add_u64(frames_since_checkpoint_, m);
    if (checkpoint_frames_ != 0 && frames_since_checkpoint_ >= checkpoint_frames_) {
        // Reset before the checkpoint runs, so a failing one is tried again after another full
        // interval and not on the next frame.
        frames_since_checkpoint_ = 0;
        return checkpoint();
    }
    return {};
}

// Hands out_ to whichever sink is active. WAV samples go out at once, while Opus samples gather
// until a whole packet's worth is there; a finished sink takes nothing and reports success.
Result<void, CallMediaError> Recorder::write_out() {
    if (auto* wav = std::get_if<WavSink>(&sink_)) {
        // Stereo samples come in pairs; an odd count would shift left and right for the rest of
        // the file.
        if (wav->stereo && out_.size() % 2 != 0) return fail(recording_error(IoErrorKind::InvalidInput));
        for (std::size_t at = 0; at < out_.size(); at += kWavChunkSamples) {
            const std::size_t count = std::min(kWavChunkSamples, out_.size() - at);
            wav->buffer.resize(2 * count);
            std::uint8_t* bytes = wav->buffer.data();
            for (std::size_t i = 0; i < count; ++i) {
                // WAV stores the low byte first, whatever the machine's own order: -2 is 0xFFFE
                // and goes out as FE FF.
                const auto v = static_cast<std::uint16_t>(out_[at + i]);
                bytes[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
                bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
            }
            if (auto w = wav->writer->write_all(wav->buffer); !w) return fail(recording_error(w.error()));
            // Added chunk by chunk, so that after a failed write the header still counts just the
            // chunks that went out.
            wav->data_bytes = sat_add_u64(wav->data_bytes, wav->buffer.size());
        }
        return {};
    }
    if (auto* ogg = std::get_if<OggOpusSink>(&sink_)) {
        ogg->samples.insert(ogg->samples.end(), out_.begin(), out_.end());
        ogg->frames_accepted = sat_add_u64(ogg->frames_accepted, out_.size() / ogg->channels);
        const std::size_t chunk = static_cast<std::size_t>(ogg->rate / 50) * ogg->channels;
        // A remainder shorter than a chunk waits for the next call: 500 mono samples at 16000 Hz
        // encode one chunk of 320 and leave 180, which finish pads if no more arrive.
        while (ogg->samples.size() >= chunk) {
            if (auto e = encode_opus(*ogg, chunk); !e) return e;
        }
        return {};
    }
    return {};
}

// Encodes one chunk but keeps its packet back until the next call. The last packet of the stream
// needs a different granule position, and which packet is last is known only in finish.
Result<void, CallMediaError> Recorder::encode_opus(OggOpusSink& ogg, std::size_t count) {
    // The held packet goes onto the page, and a page that is due goes out,
    // before the chunk is encoded: when a write fails, the chunk stays for a
    // later call and the held packet is either still held or placed, so a
    // finish after the failure neither places a packet twice nor encodes a
    // chunk twice.
    if (ogg.held_length != 0) {
        if (ogg.pages.ended) return fail(recording_error(IoErrorKind::Other));
        // If the sequence number has moved after lacing, the full page was written to make room,
        // and this packet opened a new page that starts at the old granule position.
        const std::uint32_t sequence = ogg.pages.sequence;
        if (auto l = lace(ogg, ogg.held, ogg.granule + ogg.held_length); !l) return l;
        std::uint64_t running = ogg.page_length;
        if (ogg.pages.sequence != sequence) {
            ogg.page_start = ogg.granule;
            running = 0;
        }
        ogg.granule += ogg.held_length;
        ogg.page_length = running + ogg.held_length;
        ogg.held_length = 0;
    }
    // Closes the page once it holds enough audio, so that the new chunk's packet starts the next
    // one.
    if (ogg.page_length >= ogg.page_limit) {
        if (auto w = write_page(ogg, false); !w) return w;
        ogg.page_start = ogg.granule;
        ogg.page_length = 0;
    }
    auto k = media::codec::opus_encode(*ogg.encoder, std::span<const std::int16_t>(ogg.samples.data(), count),
                                       ogg.packet);
    if (!k) return fail(codec_error(std::move(k.error())));
    if (*k < 1 || *k > kOpusPacketBytes) return fail(recording_error(IoErrorKind::InvalidInput));
    ogg.held.assign(ogg.packet.begin(), ogg.packet.begin() + static_cast<std::ptrdiff_t>(*k));
    // Ogg Opus counts positions at 48000 Hz whatever the file's rate, so 20 ms is 960 here even
    // when the chunk held 160 frames at 8000 Hz.
    ogg.held_length = 960;
    ogg.samples.erase(ogg.samples.begin(), ogg.samples.begin() + static_cast<std::ptrdiff_t>(count));
    ogg.frames_encoded = sat_add_u64(ogg.frames_encoded, count / ogg.channels);
    return {};
}

// Brings the file up to date so that what is written so far can be read if the recording is cut
// short. For Opus, the held packet and an incomplete chunk stay behind until later.
Result<void, CallMediaError> Recorder::checkpoint() {
    if (auto* wav = std::get_if<WavSink>(&sink_)) return write_wav_header(*wav);
    if (auto* ogg = std::get_if<OggOpusSink>(&sink_)) {
        // A page without segments is skipped, since it would carry no audio.
        if (ogg->pages.segments > 0) {
            if (auto w = write_page(*ogg, false); !w) return w;
            ogg->page_start = ogg->granule;
            ogg->page_length = 0;
        }
        if (auto f = ogg->writer->flush(); !f) return fail(recording_error(f.error()));
    }
    return {};
}

// Ends the recording and releases the writer. The sink is swapped for a finished one before the
// closing work, so a second call has nothing left to close, even after a failure.
Result<void, CallMediaError> Recorder::finish() {
    // Must come before the swap, because the pending frame is written through sink_. Its error is
    // kept while the file is still completed.
    Result<void, CallMediaError> flushed = flush();
    RecordingSink sink = std::exchange(sink_, FinishedSink{});
    Result<void, CallMediaError> finished = {};
    if (auto* wav = std::get_if<WavSink>(&sink)) {
        finished = write_wav_header(*wav);
    } else if (auto* ogg = std::get_if<OggOpusSink>(&sink)) {
        finished = [&]() -> Result<void, CallMediaError> {
            auto lookahead = media::codec::opus_lookahead(*ogg->encoder);
            if (!lookahead) return fail(codec_error(std::move(lookahead.error())));
            const std::size_t chunk = static_cast<std::size_t>(ogg->rate / 50) * ogg->channels;
            // The encoder's output lags its input, so silence is fed in until the last real sample
            // has come out. With 500 frames accepted at 16000 Hz, 320 encoded and a lookahead of
            // 104, one padded chunk brings the count to 640, past the 604 needed.
            while (ogg->frames_encoded < sat_add_u64(ogg->frames_accepted, *lookahead)) {
                ogg->samples.resize(chunk, 0);
                if (auto e = encode_opus(*ogg, chunk); !e) return e;
            }
            // The granule position where real audio ends: 500 frames at 16000 Hz are 1500 at 48000
            // Hz, and a pre-skip of 312 makes 1812. Two packets reach 1920, so a player drops the
            // last 108.
            const std::uint64_t end = ogg->pre_skip + sat_mul_u64(ogg->frames_accepted, 48000) / std::max<std::uint32_t>(ogg->rate, 1);
            if (ogg->held_length != 0) {
                // A packet takes one segment per 255 bytes plus one, so 300 bytes take 2. If the
                // table cannot hold them, lacing writes the page first and the final page starts
                // at the current granule position.
                const bool spills = ogg->pages.segments > 0 &&
                                    ogg->pages.segments + ogg->held.size() / 255 + 1 > media::OggPageWriter::kMaxSegments;
                const std::uint64_t start = spills ? ogg->granule : ogg->page_start;
                // The end may cut into the final page but not lie before its start or beyond the
                // audio its last packet holds.
                if (end < start || end > ogg->granule + ogg->held_length) {
                    return fail(recording_error(IoErrorKind::InvalidInput));
                }
                if (auto l = lace(*ogg, ogg->held, end); !l) return l;
            } else if (ogg->frames_accepted != 0) {
                return fail(recording_error(IoErrorKind::InvalidInput));
            } else {
                // No frames and no lookahead mean no packet, so the closing page gets its position
                // directly.
                ogg->pages.granule = static_cast<std::int64_t>(end);
            }
            if (auto w = write_page(*ogg, true); !w) return w;
            if (auto f = ogg->writer->flush(); !f) return fail(recording_error(f.error()));
            return {};
        }();
    }
    // The sink, its writer (closing the file) and the encoder go here.
    if (!flushed) return flushed;
    // The pending frame's error takes precedence because it happened first; the closing work has
    // run in either case.
    return finished;
}

// ---- a call's recording ----

Result<void, CallMediaError> start_for_call(call_media::CallMedia& media, std::unique_ptr<RecordingWriter> writer,
                                            const RecordOptions& options) {
    if (media.recorder) return fail(CallMediaError{CallMediaError::AlreadyRecording{}});
    // Identifies the Ogg stream; a WAV recording ignores it.
    const auto serial = static_cast<std::uint32_t>(media.generator.next() >> 32);
    auto recorder = Recorder::start(std::move(writer), options, call_media::codec_rate(media.codec), serial);
    // A failed start returns before the beeps, so nobody hears a signal for a recording that does
    // not exist.
    if (!recorder) return fail(std::move(recorder.error()));
    media.recorder = std::move(*recorder);
    // The far end (and this end, when asked) hears that the call is recorded.
    call_media::start_consent_beeps(media);
    return {};
}

Result<void, CallMediaError> stop_for_call(call_media::CallMedia& media) {
    // Taken out of the call first, so that the call counts as not recording even when finishing
    // fails.
    std::unique_ptr<call_media::FrameRecorder> recorder = std::move(media.recorder);
    if (!recorder) return fail(CallMediaError{CallMediaError::NotRecording{}});
    call_media::stop_consent_beeps(media);
    return recorder->finish();
}

// Ends a recording that cannot go on and reports it as an event, since there is no caller waiting
// for a result. The event goes out even without a recorder, with a duration of zero.
void stop_and_keep(call_media::CallMedia& media, CallMediaError reason) {
    call_media::stop_consent_beeps(media);
    Duration written = Duration::zero();
    if (std::unique_ptr<call_media::FrameRecorder> recorder = std::move(media.recorder)) {
        // Read before finish, so a frame still pending at this point is not part of the reported
        // duration.
        written = recorder->written();
        (void)recorder->finish();
    }
    call_media::queue_event(media, engine::MediaEvent{engine::MediaEvent::RecordingStopped{std::move(reason), written}});
}

void follow_codec_rate(call_media::CallMedia& media, std::uint32_t rate) {
    // Gives null both when nothing is recording and when the call has another kind of frame
    // recorder; neither has a rate to follow here.
    auto* recorder = dynamic_cast<Recorder*>(media.recorder.get());
    if (recorder == nullptr) return;
    // Frames at the new rate could not be converted for the file, so a failed change ends the
    // recording.
    if (auto changed = recorder->change_input_rate(rate); !changed) stop_and_keep(media, std::move(changed.error()));
}

std::optional<Duration> recording_elapsed(const call_media::CallMedia& media) {
    // An empty result tells a call without a recording from one whose recording has no frames yet.
    if (!media.recorder) return std::nullopt;
    return media.recorder->written();
}

}  // namespace brenvo::record
