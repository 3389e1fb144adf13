// The media record's shared pieces: the generator, outcomes, the queueing rule, the
// application rate and the two frame entry points, and the build.
#include <algorithm>
#include <limits>

#include "engine/call_media/call_media.h"

namespace brenvo::call_media {

// The state just steps by a constant and the mixing works on a copy, so equal starting states give
// equal sequences.
std::uint64_t SplitMix64::next() noexcept {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ULL;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// The upper 32 bits divided by 2^32 give a value from 0 up to, but not including, 1.
double SplitMix64::unit() noexcept { return static_cast<double>(next() >> 32) / 4294967296.0; }

std::uint8_t reported_outcome(ReceiveOutcome outcome) noexcept {
    // These codes are written out one by one and do not follow the enum's order, so moving an
    // enumerator leaves them unchanged. There is no default case, which lets a compiler warn when
    // a new outcome has no code; the return at the end covers values outside the enum.
    switch (outcome) {
        case ReceiveOutcome::Audio: return 1;
        case ReceiveOutcome::Rtcp: return 3;
        case ReceiveOutcome::RtcpBye: return 4;
        case ReceiveOutcome::RtcpIgnored: return 5;
        case ReceiveOutcome::Dtls: return 6;
        case ReceiveOutcome::Ice: return 0;
        case ReceiveOutcome::NotKeyed: return 7;
        case ReceiveOutcome::Malformed:
        case ReceiveOutcome::Ignored:
        case ReceiveOutcome::PayloadTypeRefused:
        case ReceiveOutcome::SsrcMismatch:
        case ReceiveOutcome::Probation:
        case ReceiveOutcome::SequenceJump:
        case ReceiveOutcome::Late:
        case ReceiveOutcome::Duplicate:
        case ReceiveOutcome::SrtpRefused: return 2;
    }
    return 2;
}

void wake_engine(engine::WokenCalls& woken, std::uint32_t call_id) {
    std::lock_guard<std::mutex> guard(woken.mutex);
    woken.ids.push_back(call_id);
}

void queue_event(CallMedia& media, MediaEvent event) {
    media.outbox.push_back(std::move(event));
    // The flag keeps the call's id from being pushed again for further events; nothing here clears
    // it, so whoever empties the outbox must. Without a wake list the event simply waits in the
    // outbox.
    if (media.woken && !media.queued) {
        media.queued = true;
        wake_engine(*media.woken, media.call_id);
    }
}

std::uint32_t codec_rate(media::CodecKind kind) noexcept { return media::sample_rate(kind); }

std::uint32_t app_rate(const CallMedia& media) noexcept {
    return std::holds_alternative<NoOverride>(media.resamplers) ? codec_rate(media.codec) : media.app_rate;
}

// Gives the frame length at the application rate as quotient and remainder. A frame of 160 samples
// at 8000 is 480 remainder 0 at 24000; a remainder other than 0 means the frame is not a whole
// number of samples at that rate.
std::pair<std::uint64_t, std::uint64_t> frame_at_app_rate(const CallMedia& media) noexcept {
    const std::uint64_t rate = app_rate(media);
    // At least 1, so the division below cannot be by zero.
    const std::uint64_t codec = std::max<std::uint64_t>(codec_rate(media.codec), 1);
    // The product of two 64-bit values may need 128 bits; the quotient is then held at the 64-bit
    // maximum.
    const unsigned __int128 product = static_cast<unsigned __int128>(media.frame_samples) * rate;
    const unsigned __int128 quotient = product / codec;
    const std::uint64_t q = quotient > std::numeric_limits<std::uint64_t>::max()
                                ? std::numeric_limits<std::uint64_t>::max()
                                : static_cast<std::uint64_t>(quotient);
    return {q, static_cast<std::uint64_t>(product % codec)};
}

Result<void, CallMediaError> set_app_rate(CallMedia& media, std::uint8_t set, std::uint32_t rate) {
    if (set != 1) {
        media.resamplers = NoOverride{};
        return {};
    }
    if (rate != 8000 && rate != 16000 && rate != 24000 && rate != 48000) {
        return fail(CallMediaError{CallMediaError::ApplicationRate{rate}});
    }
    // Setting the same rate again keeps the resamplers already built. A new rate drops them, and
    // app_resamplers builds the next pair when a frame needs it.
    if (!std::holds_alternative<NoOverride>(media.resamplers) && media.app_rate == rate) return {};
    media.resamplers = OverrideUnbuilt{};
    media.app_rate = rate;
    return {};
}

// Null means the frame goes through without conversion. The pair is built on first use and rebuilt
// when the codec rate or frame length has changed since. The pointer looks into the variant, so
// any later assignment to `media.resamplers` ends its life.
BuiltResamplers* app_resamplers(CallMedia& media) {
    if (std::holds_alternative<NoOverride>(media.resamplers)) return nullptr;
    const std::uint32_t codec = codec_rate(media.codec);
    if (media.app_rate == codec) {
        // Equal rates need no conversion, but the override stays in force, so a later codec at
        // another rate gets its resamplers.
        media.resamplers = OverrideUnbuilt{};
        return nullptr;
    }
    if (auto* built = std::get_if<BuiltResamplers>(&media.resamplers)) {
        if (media.cached_codec_rate == codec && built->frame_samples == media.frame_samples) return built;
    }
    // 24000 * 160 / 8000 gives 480 application samples for a codec frame of 160.
    const std::uint64_t app_frame = static_cast<std::uint64_t>(media.app_rate) * media.frame_samples / codec;
    auto playback = media::resample::create_sized(codec, media.app_rate, media.frame_samples);
    auto capture = media::resample::create_sized(media.app_rate, codec, app_frame);
    if (!playback || !capture) return nullptr;
    media.resamplers = BuiltResamplers{std::move(*playback), std::move(*capture),
                                       std::vector<std::int16_t>(media.frame_samples, 0), media.frame_samples,
                                       app_frame};
    media.cached_codec_rate = static_cast<std::uint16_t>(codec);
    return &std::get<BuiltResamplers>(media.resamplers);
}

namespace {

std::optional<SocketAddress> far_address(const CallMedia& media) {
    // The address RTP was received from is preferred to the stream's set one.
    return media.stream.rtp_source ? *media.stream.rtp_source : media.stream.remote;
}

}  // namespace

Result<std::optional<MediaDatagram>, CallMediaError> capture(CallMedia& media, std::span<const std::int16_t> samples,
                                                             Instant now) {
    BuiltResamplers* built = app_resamplers(media);
    if (!built) return capture_frame(media, samples, now);
    // Asked before resampling, so a frame that has no path to go out on does not pass through the
    // capture resampler.
    if (ice_path_missing(media)) return std::optional<MediaDatagram>{};
    // The buffer is moved out while the frame is encoded and handed back afterwards, which saves
    // an allocation per frame.
    std::vector<std::int16_t> scratch = std::move(built->scratch);
    scratch.resize(media.frame_samples);
    media::resample::process_fixed(built->capture, samples, scratch);
    auto sent = encode_and_send(media, scratch, now);
    // `built` is not used after the encode call. Asking the variant again holds even if the
    // resamplers were replaced meanwhile, and the buffer is then just dropped.
    if (auto* again = std::get_if<BuiltResamplers>(&media.resamplers)) again->scratch = std::move(scratch);
    if (!sent) return fail(std::move(sent.error()));
    if (!*sent) return std::optional<MediaDatagram>{};
    return address_packet(media, PacketKind::Rtp, **sent, far_address(media), now);
}

// The reverse of capture: the frame is played out at the codec rate into the scratch buffer, then
// converted into `out`.
PlayedKind playback(CallMedia& media, std::span<std::int16_t> out) {
    BuiltResamplers* built = app_resamplers(media);
    if (!built) return playout_frame(media, out);
    std::vector<std::int16_t> scratch = std::move(built->scratch);
    scratch.resize(media.frame_samples);
    const PlayedKind kind = playout_frame(media, scratch);
    auto* again = std::get_if<BuiltResamplers>(&media.resamplers);
    if (again) {
        // Writes no more than one application frame; samples of `out` past it are left as they
        // were.
        const std::size_t n = std::min<std::uint64_t>(out.size(), again->app_frame);
        media::resample::process_fixed(again->playback, scratch, out.first(n));
        again->scratch = std::move(scratch);
    }
    return kind;
}

DiallingState dialling(const CallMedia& media) noexcept {
    // Phase 2 is the sender's idle state, the one stop_events sets. The count is the length of the
    // two queues, so dialling can be active with a count of 0 while the last event or tone is
    // still going out.
    const bool events = media.sender.phase != 2 || !media.event_queue.empty();
    const bool tones = !media::dtmf::finished(media.tones.generator) || !media.tones.queue.empty();
    return DiallingState{events || tones, media.event_queue.size() + media.tones.queue.size()};
}

void stop_dialling(CallMedia& media) noexcept {
    stop_events(media);
    stop_tones(media);
}

void stop_events(CallMedia& media) noexcept {
    media.event_queue.clear();
    media.sender.phase = 2;
    media.sender.stored.reset();
    media.sender.stored_marker = 2;
    media.sender.gap_left = 0;
}

std::uint64_t event_entry(std::uint8_t kind, std::uint8_t value, std::uint32_t duration) noexcept {
    // Kind takes bits 0 to 7, value bits 8 to 15 and duration bits 32 to 63. Kind 1, value 5 and
    // duration 160 give 0x000000A000000501.
    return std::uint64_t{kind} | (std::uint64_t{value} << 8) | (std::uint64_t{duration} << 32);
}

}  // namespace brenvo::call_media
