// Playout: one frame from the playout buffer, decoded, concealed, comfort noise or
// silence; then the recording tap and the echo reference ring.
#include <algorithm>
#include <cstring>

#include "engine/call_media/call_media.h"
#include "media/mix.h"

namespace brenvo::call_media {
namespace {

// The static RTP payload type for comfort noise. playout_frame tests it ahead of the codec's own
// payload type, so a packet carrying 13 does not reach decode.
constexpr std::uint8_t kComfortNoisePayload = 13;

// Clears the samples of out from index from to the end. A from at or past the size does nothing,
// so callers can pass a decoder's sample count unchecked: 120 decoded into a frame of 160 clears
// 40 samples, 160 clears none.
void zero_rest(std::span<std::int16_t> out, std::size_t from) {
    if (from < out.size()) std::memset(out.data() + from, 0, (out.size() - from) * sizeof(std::int16_t));
}

bool generic_concealer(const CodecState& c) {
    return c.family == CodecFamily::G711 || c.family == CodecFamily::G722 || c.family == CodecFamily::L16;
}

// G.729 without a frame, 80 samples at a time (concealment while its decoder was
// in speech, comfort noise after a SID), zeros for a last part under 80.
void g729_fill(media::G729Decoder& decoder, std::span<std::int16_t> out, bool comfort_only) {
    std::size_t at = 0;
    // For 200 samples the loop fills blocks at 0 and 80 and stops at 160, because 160 + 80 is past
    // the end; the last 40 samples are zeroed.
    for (; at + media::kG729FrameSamples <= out.size(); at += media::kG729FrameSamples) {
        const auto block = out.subspan(at).first<media::kG729FrameSamples>();
        if (comfort_only) {
            media::g729::decode_untransmitted(decoder, block);
        } else {
            media::g729::conceal_frame(decoder, block);
        }
    }
    zero_rest(out, at);
}

// Fills a frame for which there is no usable packet. It also serves decode when a payload or
// decoder cannot be used, so it must cope with a missing Opus or G.729 decoder, and then gives
// zeros.
void conceal(CallMedia& media, std::span<std::int16_t> out) {
    CodecState& c = media.codec_state;
    switch (c.family) {
        case CodecFamily::G711:
        case CodecFamily::G722:
        case CodecFamily::L16: media::plc::conceal(c.concealer, out); return;
        case CodecFamily::Opus: {
            if (c.opus_decoder) {
                // The decoder may give fewer samples than the frame holds, so the tail is zeroed.
                // When it fails, control drops to the full clear below, and no old content of the
                // buffer is played.
                auto n = media::codec::opus_conceal(*c.opus_decoder, out);
                if (n) {
                    zero_rest(out, *n);
                    return;
                }
            }
            zero_rest(out, 0);
            return;
        }
        case CodecFamily::G729:
            if (c.g729_decoder) {
                g729_fill(*c.g729_decoder, out, false);
            } else {
                zero_rest(out, 0);
            }
            return;
    }
}

// A G.729 decoder in a silence period (its last frame a SID or untransmitted).
bool g729_pausing(const CodecState& c) {
    // True only when the decoder exists, so callers dereference g729_decoder after it without a
    // test of their own.
    return c.family == CodecFamily::G729 && c.g729_decoder && c.g729_decoder->last_was_speech == 0;
}

// Decodes a packet of the codec payload type; the answer is the kind.
PlayedKind decode(CallMedia& media, ByteView payload, std::span<std::int16_t> out) {
    CodecState& c = media.codec_state;
    // Samples written by G.711, G.722 and L16, which break out to the shared tail below. Opus and
    // G.729 pad their own frames and return from inside the switch.
    std::size_t n = 0;
    switch (c.family) {
        case CodecFamily::G711: n = media::g711::decode(c.law, payload, out); break;
        case CodecFamily::G722: n = media::g722::decode(c.g722_decoder, payload, out); break;
        case CodecFamily::L16: {
            // Two bytes make a sample, and the smaller of frame and payload sets the count; an odd
            // last byte is dropped. A payload of 321 bytes gives at most 160 samples.
            n = std::min(out.size(), payload.size() / 2);
            for (std::size_t i = 0; i < n; ++i) {
                // The high byte comes first on the wire: bytes 0x01 0x02 become 0x0102, which is
                // 258.
                out[i] = static_cast<std::int16_t>((std::uint16_t{payload[2 * i]} << 8) | payload[2 * i + 1]);
            }
            break;
        }
        case CodecFamily::Opus: {
            if (!c.opus_decoder) {
                conceal(media, out);
                return PlayedKind::Concealed;
            }
            auto d = media::codec::opus_decode(*c.opus_decoder, payload, out);
            if (!d) {
                conceal(media, out);
                return PlayedKind::Concealed;
            }
            zero_rest(out, *d);
            return PlayedKind::Decoded;
        }
        case CodecFamily::G729: {
            // Whole frames with at most a SID after them; anything else is concealed.
            const std::size_t length = payload.size();
            // Speech frames take 10 bytes and a SID takes 2. Lengths 20, 22 and 2 are readable; 15
            // is not, and the length test after the modulo keeps out an empty payload, for which 0
            // % 10 is also 0.
            const bool readable = length % 10 == 2 || (length % 10 == 0 && length >= 10);
            if (!readable || !c.g729_decoder) {
                conceal(media, out);
                return PlayedKind::Concealed;
            }
            const std::size_t decoded = media::g729::decode_packet(*c.g729_decoder, payload, out);
            // A packet shorter than the frame is completed from the decoder's state. The min keeps
            // the subspan offset inside out even if the decoded count is larger than the frame.
            g729_fill(*c.g729_decoder, out.subspan(std::min(decoded, out.size())), false);
            // Under 10 bytes a readable packet can only be a lone SID, so the frame is reported as
            // comfort noise.
            return length < 10 ? PlayedKind::ComfortNoise : PlayedKind::Decoded;
        }
    }
    zero_rest(out, n);
    // The concealer learns only the n decoded samples, not the zeros added after them, so padding
    // does not enter the history that later concealment draws on.
    if (generic_concealer(c)) media::plc::good_frame(c.concealer, out.first(n));
    return PlayedKind::Decoded;
}

// Forgets the speech history after comfort noise or an empty buffer, so a later loss is not filled
// with speech from before the pause. For Opus and G.729 it does nothing.
void reset_concealer(CallMedia& media) {
    if (generic_concealer(media.codec_state)) media::plc::reset(media.codec_state.concealer);
}

void write_echo_ring(ProcessorSlot& slot, std::span<const std::int16_t> frame) {
    const std::uint64_t length = slot.ring.size();
    // An empty ring must leave here, since the index below is taken modulo the length.
    if (length == 0) return;
    for (const std::int16_t s : frame) {
        if (slot.write_index < length) slot.ring[slot.write_index] = s;
        slot.write_index = (slot.write_index + 1) % length;
        // Stops at the ring length, so it tells how many samples of the ring hold real audio. Six
        // samples into a fresh ring of 4 leave write_index at 2 and written at 4.
        if (slot.written < length) ++slot.written;
    }
}

}  // namespace

// Produces one frame of at most frame_samples; samples of output beyond that are left untouched.
// The steps after the switch run for every kind of frame, silence included, and their order
// matters: the detectors, the quiet test and the recorder take the far end before the local beep
// is added, while the echo ring takes the frame with the beep in it.
PlayedKind playout_frame(CallMedia& media, std::span<std::int16_t> output) {
    const std::size_t n = std::min<std::uint64_t>(output.size(), media.frame_samples);
    std::span<std::int16_t> out = output.first(n);
    PlayedKind kind = PlayedKind::Silence;

    // media.quiet still describes the frame of the previous call here; it is set again further
    // down from the frame made now.
    const rtp::PlayoutDecision pulled = rtp::pull_frame(media.stream, media.quiet);
    switch (pulled.kind) {
        case rtp::PlayoutDecision::Kind::Packet: {
            const rtp::PlayoutPacket& p = pulled.packet;
            // The static payload type of the other G.711 law: 8 for A-law on a mu-law call, 0 for
            // mu-law on an A-law call. 255 stands for no other law, on calls with a different
            // codec.
            const std::uint8_t other_law = media.codec == media::CodecKind::Pcmu   ? 8
                                           : media.codec == media::CodecKind::Pcma ? 0
                                                                                   : 255;
            if (p.payload_type == kComfortNoisePayload) {
                // A payload that does not parse leaves the noise parameters as they were, and
                // noise is still generated from them.
                if (auto cn = media::cn::parse(p.payload)) media::cn::receive(media.comfort_noise, *cn);
                media::cn::generate(media.comfort_noise, out);
                reset_concealer(media);
                kind = PlayedKind::ComfortNoise;
            } else if (p.payload_type == media.codec_payload_type) {
                kind = decode(media, p.payload, out);
            } else if (other_law != 255 && p.payload_type == other_law &&
                       media.other_law_guard != std::optional<std::uint8_t>(other_law)) {
                const auto law =
                    media.codec == media::CodecKind::Pcmu ? media::g711::Law::ALaw : media::g711::Law::MuLaw;
                // A far end may send the other law than the one agreed. On a mu-law call, type 8
                // is decoded as A-law unless other_law_guard holds 8; an empty guard compares
                // unequal and lets it through.
                zero_rest(out, media::g711::decode(law, p.payload, out));
                kind = PlayedKind::Decoded;
            } else {
                conceal(media, out);
                kind = PlayedKind::Concealed;
            }
            break;
        }
        case rtp::PlayoutDecision::Kind::Conceal: {
            kind = PlayedKind::Concealed;
            bool recovered = false;
            CodecState& c = media.codec_state;
            if (c.family == CodecFamily::Opus && c.opus_decoder) {
                const auto next = rtp::peek_next_payload(media.stream);
                // An Opus packet can carry a coarse copy of the frame before it. If the packet
                // after the gap has one, the lost frame is decoded from that copy; otherwise, or
                // if this fails, ordinary concealment follows. The kind stays Concealed either
                // way, and fec_recovered tells the two apart.
                if (next && next->payload_type == media.codec_payload_type &&
                    media::codec::opus_packet_has_fec(next->payload)) {
                    auto d = media::codec::opus_decode_fec(*c.opus_decoder, next->payload, out);
                    if (d) {
                        zero_rest(out, *d);
                        // Stays at the largest 64-bit value instead of wrapping to zero.
                        media.fec_recovered = media.fec_recovered == ~std::uint64_t{0} ? media.fec_recovered
                                                                                        : media.fec_recovered + 1;
                        recovered = true;
                    }
                }
            }
            if (!recovered) conceal(media, out);
            break;
        }
        case rtp::PlayoutDecision::Kind::Stretch: {
            if (g729_pausing(media.codec_state)) {
                g729_fill(*media.codec_state.g729_decoder, out, true);
                kind = PlayedKind::ComfortNoise;
                break;
            }
            conceal(media, out);
            kind = PlayedKind::Concealed;
            break;
        }
        case rtp::PlayoutDecision::Kind::Nothing: {
            // Nothing is left to play, so speech history is dropped first. The frame then comes
            // from the G.729 decoder if it is in a pause, else from the comfort noise generator if
            // active, else it is zeros.
            reset_concealer(media);
            if (g729_pausing(media.codec_state)) {
                g729_fill(*media.codec_state.g729_decoder, out, true);
                kind = PlayedKind::ComfortNoise;
            } else if (media.comfort_noise.active) {
                media::cn::generate(media.comfort_noise, out);
                kind = PlayedKind::ComfortNoise;
            } else {
                zero_rest(out, 0);
                kind = PlayedKind::Silence;
            }
            break;
        }
    }

    // 3. The in-band detectors hear what the far end sent.
    analyse_received(media, out);
    // 4. Quiet decides whether the buffer may change its delay at the next pull.
    media.quiet = media::dsp::quiet_frame(out);
    // 5. The recording tap, the far end as received.
    if (media.recorder) {
        auto pushed = media.recorder->push(false, out);
        if (!pushed) {
            // Read before the reset, after which the recorder can no longer be asked how much it
            // wrote.
            const Duration written = media.recorder->written();
            media.recorder.reset();
            stop_consent_beeps(media);  // the beep says a recording runs
            queue_event(media, MediaEvent{MediaEvent::RecordingStopped{std::move(pushed.error()), written}});
        }
    }
    // 6. The consent beep this end hears, after the recording took the far end.
    add_local_beep(media, out);
    // 7. The echo reference the capture path reads.
    if (media.processor && n > 0) write_echo_ring(*media.processor, out);
    return kind;
}

}  // namespace brenvo::call_media
