// Building a call's media from what the negotiation settled, and its codec state.
#include <algorithm>

#include "engine/call_media/call_media.h"
#include "engine/call_media/codecs.h"

namespace brenvo::call_media {

// Only the Opus case can fail. The other kinds set a family, plus a law for G.711 and a codec pair
// for G.729, and leave the rest of the state at its defaults. The state is returned by value, so a
// failure part way leaves nothing behind for the caller.
Result<CodecState, CallMediaError> new_codec_state(media::CodecKind kind, std::uint32_t frame_ms) {
    CodecState c;
    c.kind = kind;
    switch (kind) {
        case media::CodecKind::Pcmu: c.family = CodecFamily::G711; c.law = media::g711::Law::MuLaw; break;
        case media::CodecKind::Pcma: c.family = CodecFamily::G711; c.law = media::g711::Law::ALaw; break;
        case media::CodecKind::G722: c.family = CodecFamily::G722; break;
        case media::CodecKind::G729:
            // Annex B starts off; the session switches it on when the call agreed it.
            c.family = CodecFamily::G729;
            c.g729_encoder = media::g729::new_encoder_without_annex_b();
            c.g729_decoder.emplace();
            break;
        case media::CodecKind::L16Narrowband:
        case media::CodecKind::L16Wideband: c.family = CodecFamily::L16; break;
        case media::CodecKind::Opus: {
            c.family = CodecFamily::Opus;
            const std::uint64_t micros = std::uint64_t{frame_ms} * 1000;
            // The product is taken in 64 bits and capped, not truncated. A frame_ms of 536870932
            // times 1000 would wrap in 32 bits to exactly 20000 and pass the check below as a 20
            // ms frame.
            const auto us = static_cast<std::uint32_t>(std::min<std::uint64_t>(micros, 4294967295ULL));
            // Whole frames of 5, 10, 20, 40 or 60 ms pass; 30 ms becomes 30000 and is refused.
            if (us != 5000 && us != 10000 && us != 20000 && us != 40000 && us != 60000) {
                return fail(CallMediaError{CallMediaError::Codec{media::CodecError::unsupported_frame(us)}});
            }
            auto duration = media::opus_duration_from_millis(frame_ms);
            if (!duration) return fail(CallMediaError{CallMediaError::Codec{duration.error()}});
            auto encoder = media::codec::opus_encoder_new(media::OpusRate::Hz48000, *duration);
            if (!encoder) return fail(CallMediaError{CallMediaError::Codec{encoder.error()}});
            if (auto f = media::codec::opus_set_fec(*encoder, true); !f) {
                return fail(CallMediaError{CallMediaError::Codec{f.error()}});
            }
            // Opus adds in-band FEC only when it expects loss, so enabling FEC needs a figure
            // above zero too. The 5 percent equals the initial opus_expected_loss in CallMedia;
            // change both together.
            if (auto l = media::codec::opus_set_packet_loss(*encoder, 5); !l) {
                return fail(CallMediaError{CallMediaError::Codec{l.error()}});
            }
            auto decoder = media::codec::opus_decoder_new(media::OpusRate::Hz48000, *duration);
            if (!decoder) return fail(CallMediaError{CallMediaError::Codec{decoder.error()}});
            c.opus_encoder = std::move(*encoder);
            c.opus_decoder = std::move(*decoder);
            break;
        }
    }
    c.frame_samples = media::samples_per_frame(kind, frame_ms);
    return c;
}

// Only the encoder's flag changes. Without a G.729 encoder the call does nothing, which lets build
// call it for every codec.
void set_annex_b(CodecState& codec, bool on) noexcept {
    if (codec.g729_encoder) codec.g729_encoder->annex_b = on;
}

// Takes the config by value because key material and the wake handle are moved out of it. Codec
// state comes first, then the stream, which CallMedia's constructor needs, then the fields, and
// DTLS last.
Result<SharedCallMedia, CallMediaError> build(MediaBuild config, endpoint::IdentifierGenerator& media_generator) {
    auto codec = new_codec_state(config.codec, config.frame_ms);
    if (!codec) return fail(std::move(codec.error()));
    set_annex_b(*codec, config.annex_b);

    SplitMix64 generator{config.seed};
    const std::uint32_t clock = media::rtp_clock(config.codec);
    // RTP ticks, not audio samples: G.722 samples at 16 kHz but has an 8000 Hz RTP clock, so 20 ms
    // gives 8000 * 20 / 1000 = 160. The product is 64-bit so that it cannot overflow before the
    // division.
    const std::uint32_t ticks = static_cast<std::uint32_t>(std::uint64_t{clock} * config.frame_ms / 1000);
    rtp::RtpStreamConfig sc;
    sc.remote = config.remote;
    sc.accepted = accepted_payload_types(config.payload_type, config.codec, config.event_payload_type);
    sc.cname = config.cname;
    sc.rtcp_bandwidth = 500.0;
    sc.ssrc = config.ssrc;
    sc.clock_rate = clock;
    sc.playout.samples_per_frame = ticks;
    sc.payload_type = config.payload_type;
    sc.voip_metrics = config.voip_metrics;
    // Drawn before the generator is copied into the media, so later draws continue the sequence
    // instead of repeating this value.
    const double x = generator.unit();

    Keying keying = NoKeying{};
    std::optional<rtp::RtpStream> stream;
    if (config.sdes) {
        SdesSetup& k = *config.sdes;
        keying = SdesKeyed{k.tag, k.outbound_params.suite};
        // The master keys are moved into the session; k.outbound and k.inbound must not be read
        // after this.
        stream = rtp::new_stream_with_session(sc, x,
                                              srtp::new_session(k.outbound_params, std::move(k.outbound),
                                                                k.inbound_params, std::move(k.inbound)));
    } else if (config.dtls) {
        keying = DtlsKeyed{config.dtls->remote_fingerprints};
        stream = rtp::new_stream_awaiting_keys(sc, x, 4);
    } else {
        stream = rtp::new_stream(sc, x);
    }

    // Each branch above fills the stream, so the dereference holds. CallMedia owns a mutex and
    // cannot be moved, hence construction in place.
    auto media = std::make_shared<CallMedia>(std::move(*stream));
    CallMedia& m = *media;
    m.codec_state = std::move(*codec);
    m.generator = generator;
    m.epoch = config.now;
    // Until a first packet comes, time since the last arrival counts from the build.
    m.last_rtp_arrival = config.now;
    m.last_rtcp_arrival = config.now;
    m.render_delay = config.render_delay;
    m.stall_interval = config.stall_interval;
    m.frame_samples = m.codec_state.frame_samples;
    m.codec = config.codec;
    m.rtp_clock = clock;
    m.wire_payload_type = config.payload_type;
    m.keying = std::move(keying);
    m.rtcp_destination = config.rtcp;
    m.rtcp_address = config.rtcp_address;
    m.events_agreed = config.event_payload_type.has_value();
    // The fallback is only a placeholder number; events_agreed tells whether it was negotiated.
    m.event_payload_type = config.event_payload_type.value_or(101);
    m.other_law_guard = config.other_law_guard;
    m.direction = config.direction;
    m.codec_payload_type = config.payload_type;
    // Sized, not merely reserved, unlike the scratch vectors below, which stay empty with capacity
    // for one frame.
    m.encode_buffer.assign(std::max<std::uint64_t>(media::payload_bytes_per_frame(config.codec, config.frame_ms),
                                                   media::kMaxPayloadBytes),
                           0);
    m.scratch_a.reserve(m.frame_samples);
    m.scratch_b.reserve(m.frame_samples);
    m.call_id = config.call_id;
    m.woken = std::move(config.woken);
    m.local_address = config.local_address;
    m.silence_suppression = config.silence_suppression;
    m.held_silent = config.held_silent;
    m.ntp_base = config.ntp_base;
    m.frame_ms = config.frame_ms;
    m.frame_ticks = ticks;
    // The pause is 60 ms in RTP ticks: 480 at 8000 Hz, 2880 at 48000 Hz.
    m.sender.gap = clock * 6 / 100;
    if (config.event_payload_type) {
        m.event_receiver = rtp::TelephoneEventReceiver{};
        m.event_receiver->payload_type = *config.event_payload_type;
    }
    // A failure here drops the only reference to the media, destroying it whole. A success may
    // still carry no link, and m.link then stays empty.
    if (config.dtls) {
        auto profiles = dtls_profiles_from_suites(config.dtls->suites);
        if (!profiles) return fail(std::move(profiles.error()));
        auto link = dtls_start(*config.dtls, *profiles, media_generator, config.now);
        if (!link) return fail(std::move(link.error()));
        m.link = std::move(*link);
    }
    return media;
}

// Replaces any processor already attached, destroying it, and starts with fresh indexes and silent
// history.
Result<void, CallMediaError> attach_processor(CallMedia& media, std::unique_ptr<FrameProcessor> processor) {
    const std::uint64_t rate = codec_rate(media.codec);
    ProcessorSlot slot;
    // At 8000 Hz with 160-sample frames this is 320 + 4000 = 4320 samples.
    slot.ring.assign(2 * media.frame_samples + rate / 2, 0);
    slot.near_end.assign(media.frame_samples, 0);
    slot.far_end.assign(media.frame_samples, 0);
    slot.processor = std::move(processor);
    // A negative delay counts as zero; cast directly, it would become a huge unsigned number.
    const std::uint64_t micros = static_cast<std::uint64_t>(std::max<std::int64_t>(media.render_delay.micros(), 0));
    // The 128-bit product cannot overflow, and the result saturates at the 64-bit maximum. A 60 ms
    // delay at 8000 Hz gives 60000 * 8000 / 1000000 = 480 samples.
    const unsigned __int128 d = static_cast<unsigned __int128>(micros) * rate / 1000000;
    slot.delay_samples = d > ~std::uint64_t{0} ? ~std::uint64_t{0} : static_cast<std::uint64_t>(d);
    media.processor = std::move(slot);
    return {};
}

}  // namespace brenvo::call_media
