#pragma once
// Offer/answer rules (RFC 3264) that work on descriptions alone: what one RTP
// stream settles on once both sides are known, and the answer to an offer
// built from one decision per offered stream.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ip.h"
#include "base/result.h"
#include "core/sdp/crypto.h"
#include "core/sdp/error.h"
#include "core/sdp/model.h"
#include "core/sdp/text.h"

namespace brenvo::sdp {

struct RtcpOff {
    friend bool operator==(const RtcpOff&, const RtcpOff&) = default;
};
struct RtcpMuxed {
    friend bool operator==(const RtcpMuxed&, const RtcpMuxed&) = default;
};
struct RtcpSeparate {
    SocketAddress local;
    SocketAddress remote;
    friend bool operator==(const RtcpSeparate&, const RtcpSeparate&) = default;
};
using RtcpPlan = std::variant<RtcpOff, RtcpMuxed, RtcpSeparate>;

struct PlainKeying {
    friend bool operator==(const PlainKeying&, const PlainKeying&) = default;
};
// The local crypto line and the remote one that answered it.
struct SdesKeying {
    SdesCrypto local;
    SdesCrypto remote;
    SdesKeying clone() const { return SdesKeying{local.clone(), remote.clone()}; }
    friend bool operator==(const SdesKeying&, const SdesKeying&) = default;
};
// The remote's fingerprints as written and its setup value, for DTLS-SRTP.
struct DtlsKeying {
    std::vector<std::string> fingerprints;
    std::optional<std::string> setup;
    friend bool operator==(const DtlsKeying&, const DtlsKeying&) = default;
};
using StreamKeying = std::variant<PlainKeying, SdesKeying, DtlsKeying>;

// What a stream both sides accepted settles on.
struct NegotiatedStream {
    Rtpmap codec;                            // as the remote numbers it
    std::optional<std::string> codec_fmtp;
    std::uint8_t local_payload_type = 0;     // this end's number for the codec
    StreamKeying keying;
    SocketAddress local_address;
    SocketAddress remote_address;
    RtcpPlan rtcp;
    std::optional<std::uint8_t> remote_telephone_event;  // both present or both absent
    std::optional<std::uint8_t> local_telephone_event;
    bool voip_metrics = false;
    Direction direction = Direction::SendRecv;  // what this end may do

    NegotiatedStream clone() const;
    friend bool operator==(const NegotiatedStream&, const NegotiatedStream&) = default;
};

// One decision per offered stream for build_answer; an absent one rejects it.
struct StreamAnswer {
    std::vector<std::string> formats;
    std::vector<Attribute> attributes;  // rtcp-mux, crypto, fingerprint, setup, ptime ...
    std::optional<Connection> connection;
    std::uint16_t port = 0;
    Direction direction = Direction::SendRecv;  // wished; restricted by the offer's
    friend bool operator==(const StreamAnswer&, const StreamAnswer&) = default;
};

// Stream i of local and remote: none when either side's section has port 0.
Result<std::optional<NegotiatedStream>, SdpError> negotiate_stream(const SessionDescription& local,
                                                                   const SessionDescription& remote,
                                                                   std::size_t stream);

Result<SessionDescription, SdpError> build_answer(const SessionDescription& offer, Origin origin,
                                                  Connection connection,
                                                  const std::vector<std::optional<StreamAnswer>>& decisions);

// The offered formats found in `wanted`, in the offer's order.
StreamAnswer answer_formats(const MediaDescription& offered, const std::vector<std::string>& wanted,
                            std::uint16_t port);
StreamAnswer with_attribute(StreamAnswer answer, Attribute attribute);
// "{pt} {encoding}/{clock}" and "/{params}" when present.
std::string rtpmap_text(const Rtpmap& rtpmap);
// Values of the attributes with that name that have one, in order.
std::vector<std::string> attribute_values(const std::vector<Attribute>& attributes, std::string_view name);

// The steps of negotiate_stream, each usable alone.
// The section's connection (else the session's) as IP, with the section's port.
std::optional<SocketAddress> stream_address(const SessionDescription& description, const MediaDescription& media);
// (local, remote) payload pairs in the remote's order.
std::vector<PayloadPair> common_formats(const MediaDescription& local, const MediaDescription& remote);
// The first pair that stands for a codec (not CN, not telephone-event), with
// its rtpmap (remote, else local, else static) and fmtp (remote, else local).
struct ChosenCodec {
    Rtpmap codec;
    std::uint8_t local_payload_type = 0;
    std::optional<std::string> fmtp;
    friend bool operator==(const ChosenCodec&, const ChosenCodec&) = default;
};
std::optional<ChosenCodec> choose_codec(const MediaDescription& local, const MediaDescription& remote,
                                        const std::vector<PayloadPair>& pairs);
// The telephone-event pair at the codec's clock rate, else the first one.
std::optional<TelephoneEventMatch> choose_telephone_event(const MediaDescription& local,
                                                          const MediaDescription& remote,
                                                          const std::vector<PayloadPair>& pairs,
                                                          std::uint32_t codec_clock_rate);
// Where a side wants RTCP: a=rtcp (RFC 3605), else the RTP port plus one.
std::optional<SocketAddress> rtcp_address(const MediaDescription& media, const SocketAddress& rtp);
RtcpPlan rtcp_plan(const SessionDescription& local, const MediaDescription& local_media,
                   const SessionDescription& remote, const MediaDescription& remote_media,
                   const SocketAddress& local_rtp, const SocketAddress& remote_rtp);
Result<StreamKeying, SdpError> stream_keying(const SessionDescription& local, const MediaDescription& local_media,
                                             const SessionDescription& remote, const MediaDescription& remote_media,
                                             std::size_t stream);

}  // namespace brenvo::sdp
