// Capture and send: processor with the echo reference, recording tap, RFC 4733
// events in place of audio, silence suppression, encoding and RTP/SRTP.
#include <algorithm>

#include "engine/call_media/call_media.h"
#include "media/mix.h"

namespace brenvo::call_media {
namespace {

// An entry holds the kind in bits 0-7, a value in bits 8-15 and the duration in ticks in the upper
// 32 bits. The result is an RFC 4733 event code: 10 is star, 11 is pound, 12 to 15 are A to D.
// Kind 3 with value 2 gives 14; the modulo keeps an out-of-range value inside its group.
std::uint8_t event_code(std::uint64_t entry) noexcept {
    const std::uint8_t kind = entry & 0xFF;
    const std::uint8_t value = (entry >> 8) & 0xFF;
    switch (kind) {
        case 1: return 10;
        case 2: return 11;
        case 3: return static_cast<std::uint8_t>(12 + value % 4);
        default: return static_cast<std::uint8_t>(value % 10);
    }
}

std::uint32_t sat_add32(std::uint32_t a, std::uint32_t b) noexcept {
    const std::uint64_t s = std::uint64_t{a} + b;
    return s > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<std::uint32_t>(s);
}

// Unsigned wraparound shows as a sum smaller than an operand; the result then sticks at the
// maximum, so a counter does not fall back to zero.
std::uint64_t sat_add64(std::uint64_t a, std::uint64_t b) noexcept { return a + b < a ? ~std::uint64_t{0} : a + b; }

// The gap is read before stop_events and written back after it, so with keep_gap the pause between
// digits outlasts the reset.
void sender_idle(CallMedia& media, bool keep_gap) {
    const std::uint32_t gap = media.sender.gap_left;
    stop_events(media);
    if (keep_gap) media.sender.gap_left = gap;
}

// Audio hands the frame on to the remaining steps of encode_and_send; Sent and Error both end the
// frame there.
enum class EventStep : std::uint8_t { Audio, Sent, Error };

struct EventResult {
    EventStep step = EventStep::Audio;
    std::size_t length = 0;
};

// The totals move only after a successful send. The 4 octets are the fixed size of a
// telephone-event payload, header not counted.
EventResult send_event_packet(CallMedia& media, const rtp::TelephoneEvent& event) {
    auto sent = rtp::send_telephone_event(media.stream, event, media.event_payload_type, media.rtp_buffer);
    if (!sent) {
        if (sent.error().holds<rtp::TelephoneEventError::NotKeyed>()) {
            // Without keys the digit is given up rather than retried, and the frame falls back to
            // the audio path.
            sender_idle(media, false);
            return {EventStep::Audio, 0};
        }
        return {EventStep::Error, 0};
    }
    media.packets_sent = sat_add64(media.packets_sent, 1);
    media.octets_sent = sat_add64(media.octets_sent, 4);
    return {EventStep::Sent, *sent};
}

// Only a marker value of 1 sets the marker bit. 0 means a stored packet without it, and 2 is the
// value held while nothing is stored.
rtp::TelephoneEvent from_stored(const StoredEventPacket& p, std::uint8_t marker) {
    return rtp::TelephoneEvent{p.timestamp, p.duration, p.code, p.volume, p.end, marker == 1};
}

// RFC 4733 2.5.1.3: a digit longer than the duration field can say goes as contiguous
// segments. The packet that fills a segment reports 0xFFFF without the end bit; the
// next segment starts where it ended, with what ran past it already counted.
constexpr std::uint32_t kMaxSegment = rtp::kEventSegment;

// Callers must have checked that elapsed exceeds kMaxSegment, or the subtraction would wrap. The
// event is built before the shift, so it carries the old segment's timestamp. With elapsed at
// 65600 it reports 65535, and the next segment begins 65535 ticks later with 65 already elapsed.
EventResult segment_end_packet(CallMedia& media) {
    EventSender& s = media.sender;
    s.packets = sat_add32(s.packets, 1);
    const rtp::TelephoneEvent event{s.event_timestamp, static_cast<std::uint16_t>(kMaxSegment), s.code, s.volume,
                                    false, s.packets == 1};
    s.event_timestamp += kMaxSegment;
    s.elapsed -= kMaxSegment;
    return send_event_packet(media, event);
}

// Closes a digit whose time is used up. The final packet is stored so that phase 1 can repeat it
// unchanged, twice, which makes three end packets in all against loss.
EventResult end_packet(CallMedia& media) {
    EventSender& s = media.sender;
    // The digit ran past its segment: that segment is closed now and the end packet
    // goes in the next frame, in the new segment.
    if (s.elapsed > kMaxSegment) return segment_end_packet(media);
    // Set only after the segment check: when a segment is closed instead, the phase stays 0 with
    // nothing remaining, and the next frame comes back here to finish the digit.
    s.phase = 1;
    s.packets = sat_add32(s.packets, 1);
    const bool first = s.packets == 1;
    StoredEventPacket p{s.event_timestamp, static_cast<std::uint16_t>(std::min<std::uint32_t>(s.elapsed, 65535)),
                        s.code, s.volume, true};
    s.stored = p;
    s.stored_marker = first ? 1 : 0;
    s.end_repeats = 2;
    return send_event_packet(media, from_stored(p, s.stored_marker));
}

// Step 7 of the send path. Audio: the frame goes on as audio.
EventResult telephone_events(CallMedia& media) {
    // Phase 2 is idle or waiting out a gap, phase 0 is a digit in progress, phase 1 repeats its
    // end packet. With 160-tick frames a digit of 800 ticks reports 160, 320, 480, 640 and then
    // 800 with the end bit, followed by two repeats.
    EventSender& s = media.sender;
    const std::uint32_t n = media.frame_ticks;
    // A second round is needed only when phase 1 runs out and turns idle; the idle case returns on
    // every path, so two rounds are enough.
    for (int round = 0; round < 2; ++round) {
        switch (s.phase) {
            case 2: {
                if (s.gap_left > 0) {
                    // The frame that brings the gap to zero is still audio. A gap of 400 with
                    // 160-tick frames goes 400, 240, 80, 0, and the fourth frame may start the
                    // next digit.
                    s.gap_left = s.gap_left > n ? s.gap_left - n : 0;
                    return {};
                }
                if (media.event_queue.empty()) return {};
                const std::uint64_t entry = media.event_queue.front();
                media.event_queue.pop_front();
                // Kind 255 is used up without sending anything: this frame stays audio and the
                // next entry is looked at one frame later.
                if ((entry & 0xFF) == 255) return {};
                const std::uint32_t d = static_cast<std::uint32_t>(entry >> 32);
                s.code = event_code(entry);
                s.volume = 10;
                // The first packet already counts its own frame as elapsed, limited to the digit's
                // length, and remaining holds the rest.
                s.elapsed = std::min(n, d);
                s.remaining = d > n ? d - n : 0;
                // Fixed for the whole segment: later packets keep this timestamp and only their
                // duration grows, which lets the receiver see them as one event.
                s.event_timestamp = media.stream.next_timestamp;
                s.packets = 1;
                // A digit no longer than one frame starts and ends in the same packet, so it goes
                // straight to phase 1 with that packet stored for its two repeats.
                const bool fits = d <= n;
                s.phase = fits ? 1 : 0;
                s.end_repeats = fits ? 2 : 0;
                const rtp::TelephoneEvent event{s.event_timestamp,
                                                static_cast<std::uint16_t>(std::min<std::uint32_t>(s.elapsed, 65535)),
                                                s.code, s.volume, fits, true};
                if (fits) {
                    s.stored = StoredEventPacket{event.timestamp, event.duration, event.code, event.volume, true};
                    s.stored_marker = 1;
                } else {
                    s.stored.reset();
                    s.stored_marker = 2;
                }
                return send_event_packet(media, event);
            }
            case 0: {
                if (s.stored) {
                    s.packets = sat_add32(s.packets, 1);
                    return send_event_packet(media, from_stored(*s.stored, s.stored_marker));
                }
                // Reached when the previous frame spent the last ticks but had to close a segment
                // first; the end packet is still owed.
                if (s.remaining == 0) return end_packet(media);
                // Kept from before the subtraction, so that the test below recognises the frame
                // that uses up the digit, including an exact fit.
                const std::uint32_t before = s.remaining;
                const std::uint32_t step = std::min(n, s.remaining);
                s.elapsed = sat_add32(s.elapsed, step);
                s.remaining -= step;
                if (n >= before) return end_packet(media);
                // The ticks past the limit stay in elapsed and count towards the next segment, so
                // a long digit loses no time at the seam.
                if (s.elapsed > kMaxSegment) return segment_end_packet(media);
                s.packets = sat_add32(s.packets, 1);
                const rtp::TelephoneEvent event{s.event_timestamp,
                                                static_cast<std::uint16_t>(std::min<std::uint32_t>(s.elapsed, 65535)),
                                                s.code, s.volume, false, s.packets == 1};
                return send_event_packet(media, event);
            }
            case 1: {
                if (s.end_repeats > 0 && s.stored) {
                    --s.end_repeats;
                    s.packets = sat_add32(s.packets, 1);
                    auto r = send_event_packet(media, from_stored(*s.stored, s.stored_marker));
                    // A repeat carries an unchanged duration, so the frame's ticks are added to
                    // the stream clock here, and only if the packet went out.
                    if (r.step == EventStep::Sent) media.stream.next_timestamp += n;
                    return r;
                }
                s.phase = 2;
                s.stored.reset();
                s.stored_marker = 2;
                // Armed before the idle rule runs, so this frame already counts against the gap;
                // with a gap of zero the next queued digit starts at once.
                s.gap_left = s.gap;
                continue;  // the idle rule runs in the same frame
            }
            default: return {};
        }
    }
    return {};
}

// Time passes without a packet: the clock still advances so the receiver sees the real length of
// the pause, and the next packet is to be marked as the start of a new stretch of sound.
void skip_frame(CallMedia& media, std::uint32_t ticks) {
    media.stream.next_timestamp += ticks;
    media.stream.marker_pending = true;
}

// G.729 with voice activity detection: whole 80-sample blocks, each a speech
// frame, a SID or nothing, packed into one payload (RFC 3551 4.5.6: frames,
// then at most one SID last). `skipped` counts the samples of the blocks before
// the payload's first byte.
std::size_t encode_g729_annex_b(media::G729Encoder& encoder, std::span<const std::int16_t> frame,
                                std::span<std::uint8_t> out, std::size_t& skipped) {
    using Kind = media::G729EncodedFrame::Kind;
    std::size_t length = 0;
    bool only_sid = false;
    bool closed = false;
    // Samples after the last whole block are not encoded. As an example, nothing, speech, speech,
    // SID over 320 samples gives skipped 80 and a payload of 10 + 10 + 2 = 22 bytes.
    for (std::size_t at = 0; at + media::kG729FrameSamples <= frame.size(); at += media::kG729FrameSamples) {
        // Every block goes through the encoder, so its state follows the audio even once the payload is closed.
        const media::G729EncodedFrame f =
            media::g729::encode_frame(encoder, frame.subspan(at).first<media::kG729FrameSamples>());
        if (closed) continue;
        const auto bytes = f.octets();
        switch (f.kind) {
            case Kind::Untransmitted:
                if (length == 0) {
                    skipped += media::kG729FrameSamples;
                } else {
                    // Frames in a payload are read as back to back, so nothing may follow a hole;
                    // the rest of the frame is encoded but not sent.
                    closed = true;
                }
                break;
            case Kind::Sid:
                if (length == 0) {
                    if (bytes.size() <= out.size()) {
                        std::copy(bytes.begin(), bytes.end(), out.begin());
                        length = bytes.size();
                        only_sid = true;
                    } else {
                        skipped += media::kG729FrameSamples;
                    }
                } else {
                    // A SID may follow speech but not another SID. Either way the payload ends
                    // here, because the SID has to be last.
                    if (!only_sid && length + bytes.size() <= out.size()) {
                        std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(length));
                        length += bytes.size();
                    }
                    closed = true;
                }
                break;
            case Kind::Speech:
                if (only_sid) {
                    // The SID alone is dropped for the speech that follows it.
                    length = 0;
                    only_sid = false;
                    // The dropped SID's block now lies before the payload, so its samples join the
                    // ones skipped earlier and the timestamp will point at the speech.
                    skipped += media::kG729FrameSamples;
                }
                if (length + bytes.size() <= out.size()) {
                    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(length));
                    length += bytes.size();
                }
                break;
        }
    }
    // With no payload the caller skips the whole frame, so a partial count would have no meaning.
    if (length == 0) skipped = 0;
    return length;
}

// Returns the number of bytes written to encode_buffer; zero means there is nothing to send and is
// not an error. Only the G.729 branch with annex_b changes skipped.
Result<std::size_t, CallMediaError> encode(CallMedia& media, std::span<const std::int16_t> frame,
                                           std::size_t& skipped) {
    CodecState& c = media.codec_state;
    std::span<std::uint8_t> out(media.encode_buffer);
    switch (c.family) {
        case CodecFamily::G711: return media::g711::encode(c.law, frame, out);
        case CodecFamily::G722: return media::g722::encode(c.g722_encoder, frame, out);
        case CodecFamily::L16: {
            const std::size_t n = std::min(frame.size(), out.size() / 2);
            for (std::size_t i = 0; i < n; ++i) {
                // L16 goes out in network byte order, high byte first: a sample of -2 becomes FF
                // FE. The cast to unsigned makes the shift work on the plain bit pattern.
                const auto v = static_cast<std::uint16_t>(frame[i]);
                out[2 * i] = static_cast<std::uint8_t>(v >> 8);
                out[2 * i + 1] = static_cast<std::uint8_t>(v & 0xFF);
            }
            return n * 2;
        }
        case CodecFamily::Opus: {
            if (!c.opus_encoder) return std::size_t{0};
            auto n = media::codec::opus_encode(*c.opus_encoder, frame, out);
            if (!n) return fail(CallMediaError{CallMediaError::Codec{n.error()}});
            return *n;
        }
        case CodecFamily::G729: {
            if (!c.g729_encoder) return std::size_t{0};
            if (!c.g729_encoder->annex_b) return media::g729::encode_packet(*c.g729_encoder, frame, out);
            return encode_g729_annex_b(*c.g729_encoder, frame, out, skipped);
        }
    }
    return std::size_t{0};
}

// A failed push ends the recording but not the call: the frame goes on and the application learns
// of it through the queued event.
void record_frame(CallMedia& media, bool sent, std::span<const std::int16_t> frame) {
    if (!media.recorder) return;
    auto pushed = media.recorder->push(sent, frame);
    if (pushed) return;
    // Read before the reset, which destroys the recorder.
    const Duration written = media.recorder->written();
    media.recorder.reset();
    stop_consent_beeps(media);  // the beep says a recording runs
    queue_event(media, MediaEvent{MediaEvent::RecordingStopped{std::move(pushed.error()), written}});
}

// The far-end span played `render delay` samples before the newest one.
void echo_span(ProcessorSlot& slot, std::size_t count) {
    const std::uint64_t length = slot.ring.size();
    const std::uint64_t reach = std::min(slot.written, length);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t back = count - i;
        // Age 1 is the newest sample. A sum that wraps is pinned to the maximum, so an absurd
        // delay reads as out of reach instead of as recent audio.
        const std::uint64_t age = back + slot.delay_samples < back ? ~std::uint64_t{0} : back + slot.delay_samples;
        // Samples that were not yet written, or that the ring has already overwritten, are given
        // to the processor as silence.
        if (age > reach || length == 0) {
            slot.far_end[i] = 0;
        } else {
            // Adding length first keeps the unsigned subtraction from wrapping. With length 1000,
            // write_index 10 and no delay, age 1 reads slot 9 and age 160 reads slot 850.
            slot.far_end[i] = slot.ring[(slot.write_index + length - age % length) % length];
        }
    }
}

}  // namespace

Result<std::optional<MediaDatagram>, CallMediaError> capture_frame(CallMedia& media,
                                                                   std::span<const std::int16_t> samples, Instant now) {
    // Returns before any state is touched, so the stream clock stands still until there is a path.
    if (ice_path_missing(media)) return std::optional<MediaDatagram>{};
    auto sent = encode_and_send(media, samples, now);
    if (!sent) return fail(std::move(sent.error()));
    if (!*sent) return std::optional<MediaDatagram>{};
    // The packet itself lies in media.rtp_buffer and only its length came back; rtp_source, when
    // set, takes precedence over remote.
    const SocketAddress to = media.stream.rtp_source ? *media.stream.rtp_source : media.stream.remote;
    return address_packet(media, PacketKind::Rtp, **sent, to, now);
}

Result<std::optional<std::size_t>, CallMediaError> encode_and_send(CallMedia& media,
                                                                   std::span<const std::int16_t> samples, Instant now) {
    // 1. Take the processor and the scratch vectors out; they go back on every path.
    std::optional<ProcessorSlot> slot = std::move(media.processor);
    // A moved-from optional still holds a value, so without this reset the destructor below would
    // see a processor and would not put the real one back.
    media.processor.reset();
    std::vector<std::int16_t> scratch = std::move(media.scratch_a);
    // Declared after slot and scratch, so it runs before they are destroyed. If a processor was
    // installed meanwhile, that one stays and the old one goes away with slot.
    struct PutBack {
        CallMedia& media;
        std::optional<ProcessorSlot>& slot;
        std::vector<std::int16_t>& scratch;
        ~PutBack() {
            if (!media.processor) media.processor = std::move(slot);
            media.scratch_a = std::move(scratch);
        }
    } put_back{media, slot, scratch};

    // 2. The capture instant, for sender reports.
    media.stream.anchor = rtp::MediaClockAnchor{Instant().saturating_add(now.duration_since(media.epoch)),
                                                media.stream.next_timestamp};

    // A view that later steps point at other buffers; near_end and scratch must therefore stay in
    // place until encoding is done.
    std::span<const std::int16_t> frame = samples;
    // 3. The processor with the echo reference.
    if (slot && slot->processor) {
        // The input is read-only and the processor works in place, hence the copy; a frame longer
        // than near_end is cut to its size.
        const std::size_t count = std::min(samples.size(), slot->near_end.size());
        std::copy_n(samples.begin(), count, slot->near_end.begin());
        std::span<const std::int16_t> far;
        // If far_end is too short for the frame, the processor gets an empty reference rather than
        // a partial one.
        if (slot->far_end.size() >= count) {
            echo_span(*slot, count);
            far = std::span<const std::int16_t>(slot->far_end).first(count);
        }
        slot->processor->process(std::span<std::int16_t>(slot->near_end).first(count), far);
        frame = std::span<const std::int16_t>(slot->near_end).first(count);
    }

    // While this end holds the call the far end hears silence, unless the
    // application's own frames (music on hold) are what a held party is sent.
    if ((media.hold & 1) != 0 && media.held_silent) {
        scratch.assign(frame.size(), 0);
        frame = scratch;
    }

    // 4. Digits played as tones over the frame; such a frame is never suppressed as silence.
    bool toned = false;
    if (auto played = play_tones(media, frame)) {
        frame = *played;
        toned = true;
    }

    // 5. The recording tap: the far side hears nothing while this end does not send.
    if (media.recorder) {
        if (media.direction == Direction::SendRecv) {
            record_frame(media, true, frame);
        } else {
            // Silence of the same length keeps the recorded side in step with time.
            scratch.assign(frame.size(), 0);
            record_frame(media, true, scratch);
        }
    }

    // 6. Not sending.
    if (media.direction == Direction::RecvOnly || media.direction == Direction::Inactive) {
        // Comes after the tap, so recording goes on, and before the events, so queued digits wait
        // until this end sends again.
        skip_frame(media, media.frame_ticks);
        return std::optional<std::size_t>{};
    }

    // 7. Telephone events in place of audio.
    if (media.events_agreed) {
        const EventResult r = telephone_events(media);
        if (r.step == EventStep::Sent) return std::optional<std::size_t>{r.length};
        if (r.step == EventStep::Error) {
            return fail(CallMediaError{CallMediaError::PacketTooLong{4, media.rtp_buffer.size()}});
        }
    } else if (!media.event_queue.empty() || media.sender.phase != 2) {
        sender_idle(media, false);
    }

    // 8. Silence suppression.
    if (media.silence_suppression && !toned && media::dsp::quiet_frame(frame)) {
        skip_frame(media, media.frame_ticks);
        return std::optional<std::size_t>{};
    }

    // 9, 10. Encode.
    std::size_t skipped = 0;
    auto encoded = encode(media, frame, skipped);
    if (!encoded) return fail(std::move(encoded.error()));
    if (*encoded == 0) {
        skip_frame(media, media.frame_ticks);
        return std::optional<std::size_t>{};
    }
    // 11. Blocks left out before the payload move its timestamp to its first block.
    std::uint32_t duration = media.frame_ticks;
    // With 160 samples and 160 ticks per frame, 80 skipped samples move the clock by 80 and leave
    // a duration of 80. The cap at frame_ticks keeps the duration from wrapping below zero.
    if (skipped > 0 && media.frame_samples > 0) {
        const auto skipped_ticks =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{skipped} * media.frame_ticks / media.frame_samples,
                                                               media.frame_ticks));
        skip_frame(media, skipped_ticks);
        duration -= skipped_ticks;
    }

    // 12. RTP, protected when keyed.
    const ByteView payload(media.encode_buffer.data(), *encoded);
    auto built = rtp::send_payload(media.stream, payload, duration, media.rtp_buffer);
    if (!built) {
        // Missing keys are not a failure: the frame yields no packet and is left out of the
        // totals.
        if (built.error().holds<rtp::SendError::NotKeyed>()) return std::optional<std::size_t>{};
        return fail(CallMediaError{CallMediaError::PacketTooLong{*encoded, media.rtp_buffer.size()}});
    }
    media.packets_sent = sat_add64(media.packets_sent, 1);
    media.octets_sent = sat_add64(media.octets_sent, *encoded);
    if (media.fork) {
        // The header is read back from the built packet, while the payload comes from
        // encode_buffer, so the fork gets the encoded audio before any SRTP encryption.
        if (auto header = rtp::parse_header(ByteView(media.rtp_buffer.data(), *built))) {
            fork_to_recording(*media.fork, 0, *header, payload);
        }
    }
    return std::optional<std::size_t>{*built};
}

}  // namespace brenvo::call_media
