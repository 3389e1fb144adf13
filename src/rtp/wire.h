#pragma once
// RTP (RFC 3550 section 5.1) and RTCP (RFC 3550 section 6, RFC 4585 generic NACK,
// RFC 3611 VoIP metrics) byte layouts. Readers borrow the datagram and copy nothing;
// writers write straight into the caller's buffer after sizing it, and write nothing
// the caller may use when they fail.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error_variant.h"
#include "base/result.h"

namespace brenvo::rtp {

inline constexpr std::size_t kFixedHeaderSize = 12;
inline constexpr std::size_t kMaxCsrcs = 15;
inline constexpr std::size_t kMaxExtensionLength = 0x3FFFC;

// The CSRC list: the raw 4 x CC bytes when read, a list of values when written.
class CsrcList {
public:
    CsrcList() = default;
    static CsrcList from_bytes(ByteView raw) noexcept { return CsrcList(raw, {}); }
    static CsrcList from_values(std::span<const std::uint32_t> values) noexcept { return CsrcList({}, values); }

    std::size_t size() const noexcept { return values_.empty() ? raw_.size() / 4 : values_.size(); }
    bool empty() const noexcept { return size() == 0; }
    std::uint32_t operator[](std::size_t i) const noexcept;
    ByteView raw() const noexcept { return raw_; }

private:
    CsrcList(ByteView raw, std::span<const std::uint32_t> values) : raw_(raw), values_(values) {}
    ByteView raw_;
    std::span<const std::uint32_t> values_;
};

struct RtpExtension {
    ByteView data;  // a multiple of 4 bytes
    std::uint16_t profile = 0;
};

// One RTP packet, read or to be written.
struct RtpHeader {
    CsrcList csrcs;
    ByteView payload;  // read: without extension and padding
    std::optional<RtpExtension> extension;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::uint16_t sequence = 0;
    std::uint8_t payload_type = 0;
    bool marker = false;
};

struct RtpHeaderErrorKinds {
    struct TooShort { std::size_t length; friend bool operator==(const TooShort&, const TooShort&) = default; };
    struct BadVersion { std::uint8_t version; friend bool operator==(const BadVersion&, const BadVersion&) = default; };
    struct CsrcOverrun {
        std::size_t needed;
        std::size_t left;
        friend bool operator==(const CsrcOverrun&, const CsrcOverrun&) = default;
    };
    struct ExtensionOverrun {
        std::size_t declared;  // the extension data length, 0 when the extension header itself is cut
        std::size_t left;
        friend bool operator==(const ExtensionOverrun&, const ExtensionOverrun&) = default;
    };
    struct BadPadding {
        std::size_t count;
        std::size_t left;
        friend bool operator==(const BadPadding&, const BadPadding&) = default;
    };

    using Variant = std::variant<TooShort, BadVersion, CsrcOverrun, ExtensionOverrun, BadPadding>;
};

struct RtpHeaderError : ErrorVariant<RtpHeaderErrorKinds> {
    using ErrorVariant::ErrorVariant;
    std::string describe() const;
};

struct RtpWriteErrorKinds {
    struct PayloadTypeTooLarge {
        std::uint8_t value;
        friend bool operator==(const PayloadTypeTooLarge&, const PayloadTypeTooLarge&) = default;
    };
    struct TooManyCsrcs {
        std::size_t count;
        friend bool operator==(const TooManyCsrcs&, const TooManyCsrcs&) = default;
    };
    struct BadExtensionLength {
        std::size_t length;
        friend bool operator==(const BadExtensionLength&, const BadExtensionLength&) = default;
    };
    struct BufferTooSmall {
        std::size_t needed;
        std::size_t size;
        friend bool operator==(const BufferTooSmall&, const BufferTooSmall&) = default;
    };

    using Variant = std::variant<PayloadTypeTooLarge, TooManyCsrcs, BadExtensionLength, BufferTooSmall>;
};

struct RtpWriteError : ErrorVariant<RtpWriteErrorKinds> {
    using ErrorVariant::ErrorVariant;
    std::string describe() const;
};

Result<RtpHeader, RtpHeaderError> parse_header(ByteView bytes);
// The size of the packet write_header writes for this header.
std::size_t header_length(const RtpHeader& header) noexcept;
Result<std::size_t, RtpWriteError> write_header(const RtpHeader& header, MutableByteView buffer);
// RFC 5761 section 4: second byte 192..223 is RTCP on a multiplexed port.
bool is_rtcp(ByteView bytes) noexcept;

}  // namespace brenvo::rtp

namespace brenvo::rtcp {

enum class RtcpPacketType : std::uint8_t {
    Sr = 200,
    Rr = 201,
    Sdes = 202,
    Bye = 203,
    Rtpfb = 205,
    Psfb = 206,
    Xr = 207,
};

inline constexpr std::uint8_t kSdesCname = 1;
inline constexpr std::uint8_t kNackFormat = 1;
inline constexpr std::size_t kReportBlockSize = 24;
inline constexpr std::size_t kMaxReportBlocks = 31;
inline constexpr std::size_t kMaxChunks = 31;
inline constexpr std::size_t kMaxByeSources = 31;
inline constexpr std::uint8_t kVoipMetricsBlockType = 7;

struct ReportBlock {
    std::uint32_t ssrc = 0;
    std::uint8_t fraction_lost = 0;
    std::int32_t cumulative_lost = 0;  // 24-bit signed on the wire; the writer clamps
    std::uint32_t extended_highest_sequence = 0;
    std::uint32_t jitter = 0;
    std::uint32_t last_sr = 0;
    std::uint32_t delay_since_last_sr = 0;
    friend bool operator==(const ReportBlock&, const ReportBlock&) = default;
};

struct RxConfig {
    std::uint8_t plc = 0;      // 2 bits
    std::uint8_t jba = 0;      // 2 bits
    std::uint8_t jb_rate = 0;  // 4 bits
    friend bool operator==(const RxConfig&, const RxConfig&) = default;
};

// RFC 3611 section 4.7.
struct VoipMetricsBlock {
    std::uint32_t ssrc = 0;
    std::uint8_t loss_rate = 0;
    std::uint8_t discard_rate = 0;
    std::uint8_t burst_density = 0;
    std::uint8_t gap_density = 0;
    std::uint16_t burst_duration_ms = 0;
    std::uint16_t gap_duration_ms = 0;
    std::uint16_t round_trip_delay_ms = 0;
    std::uint16_t end_system_delay_ms = 0;
    std::int8_t signal_level_dbm0 = 0;
    std::int8_t noise_level_dbm0 = 0;
    std::uint8_t rerl_db = 0;
    std::uint8_t gmin = 0;
    std::uint8_t r_factor = 0;
    std::uint8_t ext_r_factor = 0;
    std::uint8_t mos_lq = 0;
    std::uint8_t mos_cq = 0;
    RxConfig rx_config;
    std::uint16_t jb_nominal_ms = 0;
    std::uint16_t jb_maximum_ms = 0;
    std::uint16_t jb_abs_max_ms = 0;
    friend bool operator==(const VoipMetricsBlock&, const VoipMetricsBlock&) = default;
};

struct NackEntry {
    std::uint16_t pid = 0;
    std::uint16_t blp = 0;
    friend bool operator==(const NackEntry&, const NackEntry&) = default;
};

// --- what a compound to write is made of (borrowed) ---

struct ByeDescription {
    std::span<const std::uint32_t> ssrcs;
    std::optional<ByteView> reason;
};

struct SenderReport {
    std::span<const ReportBlock> blocks;
    std::uint64_t ntp_timestamp = 0;
    std::uint32_t rtp_timestamp = 0;
    std::uint32_t packet_count = 0;
    std::uint32_t octet_count = 0;
    std::uint32_t ssrc = 0;
};

struct ReceiverReport {
    std::uint32_t ssrc = 0;
    std::span<const ReportBlock> blocks;
};

struct SdesItem {
    std::uint8_t type = 0;
    ByteView text;
};

struct SdesChunk {
    std::uint32_t ssrc = 0;
    std::span<const SdesItem> items;
};

struct NoXr {};
struct XrWithoutBlocks {};

struct XrDescription {
    std::uint32_t ssrc = 0;
    std::variant<NoXr, XrWithoutBlocks, VoipMetricsBlock> content;
};

struct RtcpCompound {
    std::optional<ByeDescription> bye;
    std::variant<SenderReport, ReceiverReport> report;
    std::span<const SdesChunk> sdes;
    XrDescription xr;
};

struct CompoundLength {
    std::size_t total = 0;
    std::size_t report = 0;  // the SR or RR alone
};

struct RtcpWriteErrorKinds {
    struct MissingCname { friend bool operator==(const MissingCname&, const MissingCname&) = default; };
    struct BufferTooSmall {
        std::size_t needed;
        std::size_t size;
        friend bool operator==(const BufferTooSmall&, const BufferTooSmall&) = default;
    };
    struct TooManyReportBlocks {
        std::size_t count;
        friend bool operator==(const TooManyReportBlocks&, const TooManyReportBlocks&) = default;
    };
    struct TooManyChunks {
        std::size_t count;
        friend bool operator==(const TooManyChunks&, const TooManyChunks&) = default;
    };
    struct ItemTooLong {
        std::size_t length;
        friend bool operator==(const ItemTooLong&, const ItemTooLong&) = default;
    };
    // An SDES packet longer than its 16-bit length field can state.
    struct SdesTooLong {
        std::size_t size;
        friend bool operator==(const SdesTooLong&, const SdesTooLong&) = default;
    };
    struct TooManySources {
        std::size_t count;
        friend bool operator==(const TooManySources&, const TooManySources&) = default;
    };
    struct ReasonTooLong {
        std::size_t length;
        friend bool operator==(const ReasonTooLong&, const ReasonTooLong&) = default;
    };
    struct NoNackEntries { friend bool operator==(const NoNackEntries&, const NoNackEntries&) = default; };
    struct TooManyNackEntries {
        std::size_t count;
        friend bool operator==(const TooManyNackEntries&, const TooManyNackEntries&) = default;
    };

    using Variant = std::variant<MissingCname, BufferTooSmall, TooManyReportBlocks, TooManyChunks, ItemTooLong,
                                 SdesTooLong, TooManySources, ReasonTooLong, NoNackEntries, TooManyNackEntries>;
};

struct RtcpWriteError : ErrorVariant<RtcpWriteErrorKinds> {
    using ErrorVariant::ErrorVariant;
    std::string describe() const;
};

CompoundLength compound_length(const RtcpCompound& compound) noexcept;
Result<std::size_t, RtcpWriteError> write_compound(const RtcpCompound& compound, MutableByteView buffer);
// Writes 24 bytes at offset; the caller has sized the buffer (nothing is written,
// and offset comes back unchanged, when it has not).
std::size_t write_report_block(const ReportBlock& block, MutableByteView buffer, std::size_t offset) noexcept;
Result<std::size_t, RtcpWriteError> write_bye(const ByeDescription& bye, MutableByteView buffer);
// 0 for NoXr, 8 or 44 otherwise; none when the buffer is shorter than the XR.
std::optional<std::size_t> write_xr(const XrDescription& xr, MutableByteView buffer) noexcept;
Result<std::size_t, RtcpWriteError> write_generic_nack(std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                                                       std::span<const NackEntry> entries, MutableByteView buffer);
// Folds the lost sequence numbers, in their order, into PID/BLP pairs; empties the list.
std::vector<NackEntry> build_nack_entries(std::vector<std::uint16_t>& lost);

// --- reading ---

// The report blocks of a read SR or RR.
class ReportBlocks {
public:
    ReportBlocks() = default;
    explicit ReportBlocks(ByteView raw) noexcept : raw_(raw) {}
    std::size_t size() const noexcept { return raw_.size() / kReportBlockSize; }
    ReportBlock operator[](std::size_t i) const noexcept;
    ByteView raw() const noexcept { return raw_; }

private:
    ByteView raw_;
};

struct SenderReportView {
    ReportBlocks blocks;
    std::uint64_t ntp_timestamp = 0;
    std::uint32_t rtp_timestamp = 0;
    std::uint32_t packet_count = 0;
    std::uint32_t octet_count = 0;
    std::uint32_t ssrc = 0;
};

struct ReceiverReportView {
    std::uint32_t ssrc = 0;
    ReportBlocks blocks;
};

// Walks a run of variable-size items from the start of the bytes it is given: each
// next() reads one and steps past it; none once the next one does not fit (or, for
// SDES items, at the end marker). Copies nothing.
template <typename Item>
class Cursor {
public:
    explicit Cursor(ByteView bytes) noexcept : rest_(bytes) {}
    std::optional<Item> next() noexcept;

private:
    ByteView rest_;
};

struct SdesItemView {
    std::uint8_t type = 0;
    ByteView text;
};
extern template class Cursor<SdesItemView>;

struct SdesChunkView {
    std::uint32_t ssrc = 0;
    ByteView items;  // from the first item to the end marker, padding excluded

    using ItemCursor = Cursor<SdesItemView>;
    ItemCursor item_cursor() const noexcept { return ItemCursor(items); }
    std::optional<ByteView> find(std::uint8_t type) const noexcept;
};
extern template class Cursor<SdesChunkView>;

struct SdesView {
    std::size_t count = 0;
    ByteView chunks;  // the counted chunks, padding included

    using ChunkCursor = Cursor<SdesChunkView>;
    ChunkCursor chunk_cursor() const noexcept { return ChunkCursor(chunks); }
};

struct ByeView {
    ByteView ssrcs;  // 4 bytes each
    std::optional<ByteView> reason;
    std::size_t source_count() const noexcept { return ssrcs.size() / 4; }
    std::uint32_t source(std::size_t i) const noexcept;
};

struct XrBlockView {
    std::uint8_t type = 0;
    std::uint8_t type_specific = 0;
    ByteView body;  // after the 4-byte block header
};
extern template class Cursor<XrBlockView>;

struct XrView {
    std::uint32_t ssrc = 0;
    ByteView blocks;
    std::optional<VoipMetricsBlock> voip_metrics;  // the first one, when any

    using BlockCursor = Cursor<XrBlockView>;
    BlockCursor block_cursor() const noexcept { return BlockCursor(blocks); }
    // The first VoIP-metrics block about the given source (one XR may carry one per source).
    std::optional<VoipMetricsBlock> voip_metrics_about(std::uint32_t ssrc) const noexcept;
};

// APP, feedback and unknown types: kept, not read further here.
struct OtherPacket {
    std::uint8_t packet_type = 0;
    std::uint8_t count = 0;  // the 5-bit count or format field
    ByteView body;           // after the 4-byte header, padding removed
};

struct RtcpPacket {
    std::size_t length = 0;  // bytes of this packet, header and padding included
    bool padding = false;
    std::variant<SenderReportView, ReceiverReportView, SdesView, ByeView, XrView, OtherPacket> body;
};

struct RtcpParseErrorKinds {
    struct TooShort { std::size_t length; friend bool operator==(const TooShort&, const TooShort&) = default; };
    struct BadPadding {
        std::size_t count;
        std::size_t length;
        friend bool operator==(const BadPadding&, const BadPadding&) = default;
    };
    struct ReportTruncated {
        std::size_t needed;
        std::size_t available;
        friend bool operator==(const ReportTruncated&, const ReportTruncated&) = default;
    };
    struct ByeTruncated {
        std::size_t needed;
        std::size_t available;
        friend bool operator==(const ByeTruncated&, const ByeTruncated&) = default;
    };
    struct ChunkCountMismatch {
        std::size_t count;
        friend bool operator==(const ChunkCountMismatch&, const ChunkCountMismatch&) = default;
    };
    struct ReasonTooLong {
        std::size_t length;
        std::size_t left;
        friend bool operator==(const ReasonTooLong&, const ReasonTooLong&) = default;
    };
    struct XrTooShort { std::size_t length; friend bool operator==(const XrTooShort&, const XrTooShort&) = default; };
    struct XrBlockHeaderCut {
        std::size_t left;
        friend bool operator==(const XrBlockHeaderCut&, const XrBlockHeaderCut&) = default;
    };
    struct XrBlockTooLong {
        std::size_t needed;
        std::size_t left;
        friend bool operator==(const XrBlockTooLong&, const XrBlockTooLong&) = default;
    };

    using Variant = std::variant<TooShort, BadPadding, ReportTruncated, ByeTruncated, ChunkCountMismatch,
                                 ReasonTooLong, XrTooShort, XrBlockHeaderCut, XrBlockTooLong>;
};

struct RtcpParseError : ErrorVariant<RtcpParseErrorKinds> {
    using ErrorVariant::ErrorVariant;
    std::string describe() const;
};

// What walking the packet headers of a datagram finds wrong, whether it is checked as
// a compound or as it arrives.
struct RtcpHeaderErrorKinds {
    struct TooShort { std::size_t length; friend bool operator==(const TooShort&, const TooShort&) = default; };
    struct BadVersion { std::uint8_t version; friend bool operator==(const BadVersion&, const BadVersion&) = default; };
    struct PacketTooLong {
        std::size_t declared;
        std::size_t left;
        friend bool operator==(const PacketTooLong&, const PacketTooLong&) = default;
    };
    struct PaddingNotLast {
        std::size_t offset;
        friend bool operator==(const PaddingNotLast&, const PaddingNotLast&) = default;
    };
};

struct RtcpValidateErrorKinds : RtcpHeaderErrorKinds {
    struct FirstNotReport {
        std::uint8_t packet_type;
        friend bool operator==(const FirstNotReport&, const FirstNotReport&) = default;
    };
    struct LengthMismatch {
        std::size_t datagram;
        std::size_t sum;
        friend bool operator==(const LengthMismatch&, const LengthMismatch&) = default;
    };
    struct NoCname { friend bool operator==(const NoCname&, const NoCname&) = default; };
    struct Packet {
        RtcpParseError error;
        friend bool operator==(const Packet&, const Packet&) = default;
    };

    using Variant = std::variant<TooShort, BadVersion, PacketTooLong, FirstNotReport, PaddingNotLast, LengthMismatch,
                                 NoCname, Packet>;
};

struct RtcpValidateError : ErrorVariant<RtcpValidateErrorKinds> {
    using ErrorVariant::ErrorVariant;
    std::string describe() const;
};

struct RtcpReceiveErrorKinds : RtcpHeaderErrorKinds {
    struct Compound {
        RtcpValidateError error;
        friend bool operator==(const Compound&, const Compound&) = default;
    };
    struct ReducedSizeNotAgreed {
        std::uint8_t packet_type;
        friend bool operator==(const ReducedSizeNotAgreed&, const ReducedSizeNotAgreed&) = default;
    };
    struct FeedbackBadPadding {
        std::size_t count;
        std::size_t length;
        friend bool operator==(const FeedbackBadPadding&, const FeedbackBadPadding&) = default;
    };
    struct FeedbackTooShort {
        std::size_t length;
        friend bool operator==(const FeedbackTooShort&, const FeedbackTooShort&) = default;
    };
    struct NackBadFci {
        std::size_t length;
        friend bool operator==(const NackBadFci&, const NackBadFci&) = default;
    };

    using Variant = std::variant<Compound, ReducedSizeNotAgreed, TooShort, BadVersion, PacketTooLong, PaddingNotLast,
                                 FeedbackBadPadding, FeedbackTooShort, NackBadFci>;
};

struct RtcpReceiveError : ErrorVariant<RtcpReceiveErrorKinds> {
    using ErrorVariant::ErrorVariant;
    std::string describe() const;
};

// Reads the packet at the start of bytes; its extent is its length field, cut to
// the bytes given.
Result<RtcpPacket, RtcpParseError> parse_packet(ByteView bytes);
// RFC 3550 appendix A.2.
Result<ByteView, RtcpValidateError> validate_compound(ByteView bytes);

struct ReceivedRtcp {
    ByteView datagram;
    bool reduced_size = false;
};
// The arrival check once RTP/AVPF feedback is on (RFC 4585, RFC 5506).
Result<ReceivedRtcp, RtcpReceiveError> validate_received(ByteView bytes, bool reduced_size_agreed);

}  // namespace brenvo::rtcp
