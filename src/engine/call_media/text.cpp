// The call's real-time text stream (T.140 in RTP, with RFC 2198 redundancy when
// agreed): kept in step with the negotiated description, fed with typed text,
// polled for packets, and taking what arrives as TextReceived events.
#include "base/utf8.h"
#include "engine/call_media/call_media.h"

namespace brenvo::call_media {
namespace {

// Applies when the description states no rate of its own.
constexpr std::uint32_t kDefaultCps = 30;
constexpr std::uint8_t kRedundantGenerations = 2;

// Reads only the sending half of the description and its rate. configure_text uses it both to
// build a sender and to reconfigure one, so the two cannot drift apart.
text::TextSettings sender_settings(const TextDescription& d) {
    text::TextSettings s;
    s.cps = d.cps.value_or(kDefaultCps);
    s.buffering = Duration::from_millis(300);
    s.max_queued = kTextQueueLimit;
    if (d.send.redundancy) s.redundancy = text::Redundancy{d.send.red, kRedundantGenerations};
    s.t140_payload_type = d.send.t140;
    return s;
}

// RTP payload types are seven bits wide, so 128 and above could never match a packet, and with
// equal numbers a redundant packet could not be told from a plain one. The red number is checked
// only when redundancy was agreed.
std::optional<text::TextReceiver> new_text_receiver(const TextPayloadTypes& r) {
    if (r.t140 >= 128 || (r.redundancy && (r.red >= 128 || r.red == r.t140))) return std::nullopt;
    text::ReceiverSettings s;
    s.t140_payload_type = r.t140;
    if (r.redundancy) s.red_payload_type = r.red;
    return text::new_receiver(s);
}

// Compares just what sender_settings reads; a new remote address or direction therefore leaves the
// sender alone.
bool same_sending(const TextDescription& a, const TextDescription& b) {
    return a.send == b.send && a.cps == b.cps;
}

// Destroys the whole stream, pending text included, so a caller holding a reference into
// media.text must return at once.
void refuse_text(CallMedia& media) {
    media.text.reset();
    queue_event(media, MediaEvent{MediaEvent::Failed{CallMediaError{CallMediaError::NoText{}}}});
}

// Moves all that the receiver has ready into pending as UTF-8 and queues no event;
// flush_text_event does that. A loss leaves a visible U+FFFD in the text as well as a count.
void drain_received_text(TextStream& t) {
    while (auto got = text::next_received(t.receiver)) {
        switch (got->kind) {
            case text::ReceivedText::Kind::Char:
                if (got->ch < 0x110000) utf8::append_code_point(t.pending, got->ch);
                break;
            case text::ReceivedText::Kind::Backspace: utf8::append_code_point(t.pending, U'\u0008'); break;
            case text::ReceivedText::Kind::NewLine: utf8::append_code_point(t.pending, U'\u2028'); break;
            case text::ReceivedText::Kind::Bell: utf8::append_code_point(t.pending, U'\u0007'); break;
            case text::ReceivedText::Kind::Loss:
                utf8::append_code_point(t.pending, U'\uFFFD');
                // Stops at the maximum, as wrapping to 0 would report no loss.
                if (t.missing < 0xFFFFFFFFU) ++t.missing;
                break;
        }
    }
}

// Text gathered since the last flush becomes one event. Empty pending also means nothing is
// missing, because each loss appends a character.
void flush_text_event(CallMedia& media) {
    if (!media.text || media.text->pending.empty()) return;
    std::string text = std::move(media.text->pending);
    const std::uint32_t missing = media.text->missing;
    media.text->pending.clear();
    media.text->missing = 0;
    queue_event(media, MediaEvent{MediaEvent::TextReceived{std::move(text), missing}});
}

// Before any source is latched, only a source on the host the far end described
// for its text, or on the host its audio comes from or goes to, may be latched:
// the first packet of anyone else would otherwise redirect the typed text.
bool may_latch(const CallMedia& media, const SocketAddress& source) {
    // Hosts alone are compared, so a packet from port 6200 passes when port 5000 was described on
    // the same host.
    const IpAddress& host = source.ip();
    if (host == media.text->description.remote.ip()) return true;
    if (host == media.stream.remote.ip()) return true;
    return media.stream.rtp_source && host == media.stream.rtp_source->ip();
}

}  // namespace

// No description ends the stream, a first one builds it, and a later one changes only the parts
// that differ.
void configure_text(CallMedia& media, const std::optional<TextDescription>& description, Instant now) {
    (void)now;  // the sender and receiver date their work by the instants handed to them
    if (!description) {
        media.text.reset();
        return;
    }
    if (!media.text) {
        // Drawn in separate statements because C++ leaves the order of evaluating call arguments
        // open, which would let the draws swap places. The mask below keeps the 16-bit value at
        // 32767 or less.
        const std::uint64_t first = media.generator.next();
        const std::uint64_t second = media.generator.next();
        const std::uint64_t third = media.generator.next();
        auto sender = text::new_sender(sender_settings(*description), static_cast<std::uint32_t>(first >> 32),
                                       static_cast<std::uint16_t>(second & 0x7FFF),
                                       static_cast<std::uint32_t>(third >> 32));
        auto receiver = new_text_receiver(description->receive);
        if (!sender || !receiver) return refuse_text(media);
        media.text.emplace(TextStream{std::move(*sender), std::move(*receiver), *description, std::nullopt, {}, 0, {}, {}});
        return;
    }
    TextStream& t = *media.text;
    if (!same_sending(t.description, *description)) {
        if (!text::reconfigure_sender(t.sender, sender_settings(*description))) return refuse_text(media);
    }
    if (!(t.description.receive == description->receive)) {
        // Characters already decoded would vanish with the old receiver. They wait in pending
        // until receive_text or text_timers flushes them.
        drain_received_text(t);
        auto receiver = new_text_receiver(description->receive);
        if (!receiver) return refuse_text(media);
        t.receiver = std::move(*receiver);
    }
    // A moved far end must be latched anew; until then poll_text sends to the described address.
    // The description is stored last because the comparisons above need the old one.
    if (t.description.remote != description->remote) t.latched.reset();
    t.description = *description;
}

// Only hands the text to the sender; packets leave through poll_text. When the buffer is full, the
// error carries the room the sender reported.
Result<void, CallMediaError> send_text(CallMedia& media, ByteView utf8) {
    if (!media.text) return fail(CallMediaError{CallMediaError::NoText{}});
    auto sent = text::send_chars(media.text->sender, utf8);
    if (!sent) return fail(CallMediaError{CallMediaError::TextBufferFull{sent.error().room}});
    return {};
}

// Gives at most one packet per call. The datagram is a view of last_packet, so it must be used
// before the next packet overwrites it or the stream is dropped.
std::optional<MediaDatagram> poll_text(CallMedia& media, Instant now) {
    if (!media.text) return std::nullopt;
    TextStream& t = *media.text;
    // Checked before the sender is polled, so no packet is taken from it that could not be sent.
    if (t.description.direction == Direction::RecvOnly || t.description.direction == Direction::Inactive) {
        return std::nullopt;
    }
    auto packet = text::poll_send(t.sender, now);
    if (!packet) return std::nullopt;
    auto bytes = text::encode_packet(*packet);
    if (!bytes) return std::nullopt;
    t.last_packet = std::move(*bytes);
    const SocketAddress to = t.latched ? *t.latched : t.description.remote;
    return MediaDatagram{to, ByteView(t.last_packet.data(), t.last_packet.size()), 0};
}

bool receive_text(CallMedia& media, ByteView datagram, const SocketAddress& source, Instant now) {
    if (!media.text) return false;
    TextStream& t = *media.text;
    // Once latched, the full address has to match, port included.
    const bool from_peer = t.latched ? *t.latched == source : may_latch(media, source);
    bool taken = false;
    if (from_peer) {
        if (auto header = rtp::parse_header(datagram)) {
            if (text::receive(t.receiver, *header, header->payload, now) == text::ReceiveResult::Taken) {
                // Latching waits until the receiver has taken the packet; otherwise a malformed
                // one could fix where the typed text goes.
                if (!t.latched) t.latched = source;
                drain_received_text(t);
                taken = true;
            }
        }
    }
    // Runs for refused datagrams too, which also delivers text configure_text left in pending.
    flush_text_event(media);
    return taken;
}

// Drains after expiring, so text released by the passing of time is delivered without waiting for
// another packet. The result is the receiver's next deadline.
std::optional<Instant> text_timers(CallMedia& media, Instant now) {
    if (!media.text) return std::nullopt;
    auto next = text::expire(media.text->receiver, now);
    drain_received_text(*media.text);
    flush_text_event(media);
    return next;
}

}  // namespace brenvo::call_media
