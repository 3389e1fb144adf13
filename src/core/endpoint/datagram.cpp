// RFC 3261 18.1.1: a request too large for one datagram is compacted first,
// then moved to a TCP transport to the same place, or the user agent is asked
// to open one.
#include "core/endpoint/endpoint.h"
#include "core/message/compact.h"
#include "core/message/typed.h"

namespace brenvo::endpoint {


// Gives the largest size still sent as a datagram, so callers compare with <=. A path MTU of 1500
// with a headroom of 200 gives 1299. An MTU no larger than the headroom gives 0, and testing for
// that first keeps the unsigned subtraction from wrapping. An unset or zero MTU falls back to
// unknown_mtu_limit.
std::uint32_t Endpoint::datagram_limit() const noexcept {
    const auto mtu = config_.path_mtu;
    if (!mtu || *mtu == 0) return config_.unknown_mtu_limit;
    return *mtu > config_.mtu_headroom ? *mtu - config_.mtu_headroom - 1 : 0;
}

// Returns the message unchanged unless it goes over UDP and the setting asks for compaction: 0
// turns it off, 1 compacts only messages over the limit, and higher values compact them all. The
// result may still be over the limit; fit_datagram settles what happens then.
Result<RawMessage, SendError> Endpoint::compact_for_datagram(const Destination& destination, const RawMessage& message) {
    const std::uint32_t limit = datagram_limit();
    auto fits = [&](const RawMessage& m) { return m.bytes().size() <= limit; };
    const bool over = !fits(message);
    if (destination.protocol != Protocol::Udp || config_.compaction == 0 || (config_.compaction == 1 && !over)) {
        return message;
    }
    auto outcome = message::compact_rewrite(message, {});
    if (!outcome) return fail(SendError::of_build(outcome.error()));
    if (!fits(*outcome)) {
        // The second attempt starts again from the original message, this time passing Allow to
        // the rewrite, and its result is kept whatever its size.
        const message::HeaderName allow(message::HeaderName::Tag::Allow);
        outcome = message::compact_rewrite(message, std::span<const message::HeaderName>(&allow, 1));
        if (!outcome) return fail(SendError::of_build(outcome.error()));
    }
    // A message that already fitted is compacted without a record. The size noted is the one after
    // compaction.
    if (over) {
        diag::DiagnosticEntry e;
        e.kind = diag::DecisionKind::TransportCompactedSize;
        e.size_limit = diag::SizeAndLimit{outcome->bytes().size(), limit};
        e.address = destination.address;
        e.protocol = Protocol::Udp;
        const auto call_id = call_id_of(*outcome);
        diag::record_decision(recorder_, call_id ? std::optional<ByteView>(as_bytes(*call_id)) : std::nullopt,
                              std::move(e));
    }
    return std::move(*outcome);
}

std::optional<RawMessage> Endpoint::compact_for_destination(const RawMessage& message, const Destination& destination) {
    auto compacted = compact_for_datagram(destination, message);
    // An equal data pointer is taken to mean that the message came back without a rewrite. A
    // failed rewrite gives the same empty result, so in both cases the caller is left with the
    // message it already has.
    if (!compacted || compacted->bytes().data() == message.bytes().data()) return std::nullopt;
    return std::move(*compacted);
}

// Lets an oversized request stay on UDP when its address is listed in streamless_ and the size is
// within the configured cap, the cap itself included. An unset or zero cap turns this off.
bool Endpoint::keep_datagram_allowed(const Destination& destination, std::uint64_t size,
                                     std::optional<std::string_view> call_id) {
    const auto bytes = config_.datagram_without_stream_bytes;
    if (streamless_.count(destination.address) == 0 || !bytes || *bytes == 0 || size > *bytes) return false;
    // A TCP transport that exists after all takes precedence, and the caller goes on to promote
    // the request to it.
    if (find_transport(Protocol::Tcp, destination.address)) return false;
    diag::DiagnosticEntry e;
    e.kind = diag::DecisionKind::TransportKeptDatagram;
    e.size_limit = diag::SizeAndLimit{size, *bytes};
    e.address = destination.address;
    e.protocol = destination.protocol;
    diag::record_decision(recorder_, call_id ? std::optional<ByteView>(as_bytes(*call_id)) : std::nullopt, std::move(e));
    return true;
}

// Returns a TCP transport that is already there. Otherwise it notes the address as awaiting a
// stream, asks the user agent to open one and fails with NeedsStreamTransport, so the request is
// not sent now.
Result<TransportId, SendError> Endpoint::want_stream(const SocketAddress& destination, std::uint64_t size,
                                                     std::optional<std::string_view> call_id) {
    if (const auto tcp = find_transport(Protocol::Tcp, destination)) return *tcp;
    const std::uint32_t limit = datagram_limit();
    awaiting_stream_.insert(destination);
    push_event(event::TransportWanted{Protocol::Tcp, destination, size, limit});
    diag::DiagnosticEntry e;
    e.kind = diag::DecisionKind::TransportRefusedSize;
    e.size_limit = diag::SizeAndLimit{size, limit};
    e.address = destination;
    e.protocol = Protocol::Udp;
    // Without a Call-ID the entry goes to the recorder's general record instead of a call's own.
    diag::record_decision(recorder_, call_id ? std::optional<ByteView>(as_bytes(*call_id)) : std::nullopt, std::move(e));
    return fail(SendError::of(SendError::Kind::NeedsStreamTransport));
}

void Endpoint::record_promotion(std::optional<std::string_view> call_id, const Destination& destination,
                                std::uint64_t size) {
    diag::DiagnosticEntry e;
    e.kind = diag::DecisionKind::TransportPromotedSize;
    e.size_limit = diag::SizeAndLimit{size, datagram_limit()};
    e.address = destination.address;
    e.protocol = destination.protocol;
    diag::record_decision(recorder_, call_id ? std::optional<ByteView>(as_bytes(*call_id)) : std::nullopt, std::move(e));
}

// Has three outcomes: an empty optional means send as planned, a Promotion means send over the
// given stream, and an error means the request can't go now. With a limit of 1299, a size of 1299
// passes at once and 1300 goes on to the checks below.
Result<std::optional<Endpoint::Promotion>, SendError> Endpoint::fit_datagram(const Destination& destination,
                                                                             std::uint64_t size,
                                                                             std::optional<std::string_view> call_id) {
    if (destination.protocol != Protocol::Udp || size <= datagram_limit()) return std::optional<Promotion>();
    if (keep_datagram_allowed(destination, size, call_id)) return std::optional<Promotion>();
    auto tcp = want_stream(destination.address, size, call_id);
    if (!tcp) return fail(tcp.error());
    const TransportEntry* entry = transport(*tcp);
    if (!entry) return fail(SendError::of(SendError::Kind::UnknownTransport));
    const Destination promoted{destination.address, std::nullopt, *tcp, entry->protocol};
    record_promotion(call_id, promoted, size);
    // The local address goes along because the caller must write a new Via for the stream.
    return std::optional<Promotion>(Promotion{promoted, entry->local});
}

// Keeps the stored destination, without a size check, while its transport exists. Otherwise the
// fallback has to pass fit_datagram, which may ask the user agent for a stream; the result is then
// empty.
std::optional<Destination> Endpoint::destination_for_resend(const Destination& stored, const Destination& fallback,
                                                            const RawMessage& message) {
    if (transport(stored.transport)) return stored;
    auto fit = fit_datagram(fallback, message.bytes().size(), call_id_of(message));
    if (!fit) return std::nullopt;
    return *fit ? (*fit)->destination : fallback;
}

}  // namespace brenvo::endpoint
