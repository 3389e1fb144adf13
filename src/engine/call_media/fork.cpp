// Copies of a call's packets for a recording server: renumbered onto the
// recording stream's own source, protected when the leg is keyed, and queued.
#include <algorithm>

#include "engine/call_media/call_media.h"
#include "rtp/srtp/protect.h"

namespace brenvo::call_media {

void fork_to_recording(RecordingFork& fork, std::uint8_t index, const rtp::RtpHeader& header, ByteView payload) {
    if (index > 1) return;
    ForkStream& s = fork.streams[index];
    if (!s.enabled) return;
    if (header.payload_type != s.payload_type) {
        // A packet the copy leaves out (a telephone event, or the call's new format
        // before the leg has moved to it) is one this stream never sends: the next
        // copy takes its number, so the server sees no loss that did not happen.
        const bool same_source = !s.source_ssrc || *s.source_ssrc == header.ssrc;
        if (s.started && same_source && s.sequence_offset &&
            static_cast<std::uint16_t>(header.sequence + *s.sequence_offset) == s.next_sequence) {
            *s.sequence_offset = static_cast<std::uint16_t>(*s.sequence_offset - 1);
        }
        return;
    }
    if (fork.protected_leg) {
        // Keep the numbering continuous across a change of the call's source, so the
        // server's SRTP receiver never sees a jump.
        if (s.source_ssrc && *s.source_ssrc != header.ssrc && s.started) {
            s.sequence_offset.reset();
            s.timestamp_offset.reset();
            s.sequence_base = s.next_sequence;
            s.timestamp_base = s.next_timestamp;
            s.source_ssrc.reset();
        }
        s.source_ssrc = header.ssrc;
    }
    if (!s.sequence_offset) s.sequence_offset = static_cast<std::uint16_t>(s.sequence_base - header.sequence);
    if (!s.timestamp_offset) s.timestamp_offset = s.timestamp_base - header.timestamp;
    const auto sequence = static_cast<std::uint16_t>(header.sequence + *s.sequence_offset);
    const std::uint32_t timestamp = header.timestamp + *s.timestamp_offset;

    rtp::RtpHeader copy;
    copy.payload = payload;
    copy.timestamp = timestamp;
    copy.ssrc = s.ssrc;
    copy.sequence = sequence;
    copy.payload_type = s.copy_payload_type.value_or(s.payload_type);
    copy.marker = header.marker;
    std::vector<std::uint8_t> packet(rtp::header_length(copy));  // the header with its payload
    auto written = rtp::write_header(copy, packet);
    if (!written) return;
    packet.resize(*written);

    const bool behind = s.started && static_cast<std::int16_t>(sequence - s.next_sequence) < 0;
    if (fork.protected_leg) {
        if (behind || !s.context_tag) return;
        auto it = std::ranges::find_if(fork.contexts, [&](const auto& c) { return c.first == *s.context_tag; });
        if (it == fork.contexts.end()) return;
        const std::size_t length = packet.size();
        packet.resize(length + srtp::rtp_trailer_length(it->second.params));
        auto sealed = srtp::protect_rtp(it->second, packet, length);
        if (!sealed) return;
        packet.resize(*sealed);
    }
    if (!behind) {
        s.started = true;
        s.next_sequence = static_cast<std::uint16_t>(sequence + 1);
        s.next_timestamp = timestamp + 1;
    }
    if (fork.queue.size() >= kForkQueueLimit) fork.queue.pop_front();
    fork.queue.push_back(ForkCopy{s.addressing, index, std::move(packet)});
}

std::optional<ForkCopy> pop_recording_packet(CallMedia& media) {
    if (!media.fork || media.fork->queue.empty()) return std::nullopt;
    ForkCopy copy = std::move(media.fork->queue.front());
    media.fork->queue.pop_front();
    return copy;
}

void return_recording_packet(CallMedia& media, ForkCopy copy) {
    if (!media.fork) return;
    media.fork->queue.push_front(std::move(copy));
    if (media.fork->queue.size() > kForkQueueLimit) media.fork->queue.pop_back();
}

void install_recording_keys(RecordingFork& fork,
                            std::optional<std::pair<std::uint32_t, std::optional<srtp::SrtpContext>>> stream0,
                            std::optional<std::pair<std::uint32_t, std::optional<srtp::SrtpContext>>> stream1) {
    // Each stream stands alone: a leg whose sent-audio stream has no keys still copies
    // the received audio.
    std::array<std::optional<std::pair<std::uint32_t, std::optional<srtp::SrtpContext>>>*, 2> values{&stream0,
                                                                                                     &stream1};
    for (std::size_t i = 0; i < 2; ++i) {
        auto& value = *values[i];
        if (!value) continue;
        ForkStream& s = fork.streams[i];
        if (!value->second) {
            s.context_tag.reset();
            continue;
        }
        const std::uint32_t tag = value->first;
        const bool present = std::ranges::any_of(fork.contexts, [&](const auto& c) { return c.first == tag; });
        if (!present) fork.contexts.emplace_back(tag, std::move(*value->second));
        s.context_tag = tag;
    }
}

}  // namespace brenvo::call_media
