/*
 * Reads and writes RTP packets and RTCP compounds in network byte order. Writers work out sizes up
 * front and test them against the buffer; readers test each length against what is left and return
 * views into the caller's bytes, which must outlive them. For received RTCP, validate_received
 * walks the whole datagram and hands full compounds to validate_compound, while parse_packet opens
 * one packet and reports its length for the step to the next. The size helpers and the write loops
 * describe the same layouts and must change together. No state is kept between calls.
 */
#include "rtp/wire.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace brenvo {
namespace {

// Bytes are joined by shifts, so neither the host's byte order nor the alignment of the pointer
// matters. The load and store helpers check no bounds; that is the caller's part.
std::uint16_t load16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t load32(const std::uint8_t* p) noexcept {
    // The bytes are widened before shifting because a top byte of 80 or more, shifted by 24 as an
    // int, would leave the range of int.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t load64(const std::uint8_t* p) noexcept {
    return (std::uint64_t{load32(p)} << 32) | load32(p + 4);
}
void store16(std::uint8_t* p, std::uint16_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void store32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
void store64(std::uint8_t* p, std::uint64_t v) noexcept {
    store32(p, static_cast<std::uint32_t>(v >> 32));
    store32(p + 4, static_cast<std::uint32_t>(v));
}
void copy_bytes(std::uint8_t* to, ByteView from) noexcept {
    // memcpy must not be given a null pointer even for zero bytes, and an empty view may hold one.
    if (!from.empty()) std::memcpy(to, from.data(), from.size());
}
// Rounds up to whole 32-bit words: 9 becomes 12 and 12 stays 12.
constexpr std::size_t round4(std::size_t n) noexcept { return (n + 3) & ~std::size_t{3}; }

}  // namespace

// ============================== RTP ==============================

namespace rtp {

// The list holds either values of its own or a view of raw header bytes, and its own values win
// when there are some. An index out of range gives 0 in both cases.
std::uint32_t CsrcList::operator[](std::size_t i) const noexcept {
    if (!values_.empty()) return i < values_.size() ? values_[i] : 0;
    return i < raw_.size() / 4 ? load32(raw_.data() + 4 * i) : 0;
}

Result<RtpHeader, RtpHeaderError> parse_header(ByteView bytes) {
    const std::size_t size = bytes.size();
    // With the fixed header known to be there, the subtractions of kFixedHeaderSize below cannot
    // wrap.
    if (size < kFixedHeaderSize) return fail(RtpHeaderError::TooShort{size});
    const std::uint8_t* p = bytes.data();
    const std::uint8_t version = p[0] >> 6;
    if (version != 2) return fail(RtpHeaderError::BadVersion{version});
    const std::size_t csrc_bytes = 4 * std::size_t{p[0] & 0x0Fu};
    if (csrc_bytes > size - kFixedHeaderSize) {
        return fail(RtpHeaderError::CsrcOverrun{csrc_bytes, size - kFixedHeaderSize});
    }

    RtpHeader h;
    h.marker = (p[1] & 0x80u) != 0;
    h.payload_type = p[1] & 0x7Fu;
    h.sequence = load16(p + 2);
    h.timestamp = load32(p + 4);
    h.ssrc = load32(p + 8);
    // The list views the input and copies nothing, like the extension and the payload further
    // down.
    h.csrcs = CsrcList::from_bytes(bytes.subspan(kFixedHeaderSize, csrc_bytes));
    std::size_t pos = kFixedHeaderSize + csrc_bytes;

    if (p[0] & 0x10u) {
        // The length field counts the words after this 4-byte extension header, so 0 is a valid
        // length. The error gives 0 as declared here because the field itself could not be read.
        if (size - pos < 4) return fail(RtpHeaderError::ExtensionOverrun{0, size - pos});
        const std::uint16_t profile = load16(p + pos);
        const std::size_t length = 4 * std::size_t{load16(p + pos + 2)};
        pos += 4;
        if (length > size - pos) return fail(RtpHeaderError::ExtensionOverrun{length, size - pos});
        h.extension = RtpExtension{bytes.subspan(pos, length), profile};
        pos += length;
    }

    std::size_t end = size;
    if (p[0] & 0x20u) {
        // The last byte counts the padding, itself included.
        const std::size_t count = p[size - 1];
        // The count byte is part of the padding, so 0 is impossible. Comparing with what follows
        // the headers keeps padding from reaching back into them; a count equal to that leaves an
        // empty payload.
        if (count == 0 || count > size - pos) return fail(RtpHeaderError::BadPadding{count, size - pos});
        end -= count;
    }
    h.payload = bytes.subspan(pos, end - pos);
    return h;
}

// Gives the size of the whole packet as write_header lays it out, payload included, so it can be
// used to size the buffer.
std::size_t header_length(const RtpHeader& header) noexcept {
    std::size_t n = kFixedHeaderSize + 4 * header.csrcs.size() + header.payload.size();
    if (header.extension) n += 4 + header.extension->data.size();
    return n;
}

Result<std::size_t, RtpWriteError> write_header(const RtpHeader& header, MutableByteView buffer) {
    // All checks come before the first store, so a refusal leaves the buffer as it was.
    if (header.payload_type >= 128) return fail(RtpWriteError::PayloadTypeTooLarge{header.payload_type});
    const std::size_t cc = header.csrcs.size();
    if (cc > kMaxCsrcs) return fail(RtpWriteError::TooManyCsrcs{cc});
    if (header.extension) {
        const std::size_t length = header.extension->data.size();
        // The extension's length is sent in words, so data that does not fill whole words has to
        // be padded by the caller.
        if (length % 4 != 0 || length > kMaxExtensionLength) return fail(RtpWriteError::BadExtensionLength{length});
    }
    const std::size_t needed = header_length(header);
    if (buffer.size() < needed) return fail(RtpWriteError::BufferTooSmall{needed, buffer.size()});

    std::uint8_t* p = buffer.data();
    // 0x80 is version 2 and the padding bit stays clear. The count fits its four bits thanks to
    // the check against kMaxCsrcs.
    p[0] = static_cast<std::uint8_t>(0x80u | (header.extension ? 0x10u : 0u) | cc);
    p[1] = static_cast<std::uint8_t>(header.payload_type | (header.marker ? 0x80u : 0u));
    store16(p + 2, header.sequence);
    store32(p + 4, header.timestamp);
    store32(p + 8, header.ssrc);
    std::size_t pos = kFixedHeaderSize;
    for (std::size_t i = 0; i < cc; ++i, pos += 4) store32(p + pos, header.csrcs[i]);
    if (header.extension) {
        store16(p + pos, header.extension->profile);
        // The longest extension, 262140 bytes, gives 65535 words and just fits the field.
        store16(p + pos + 2, static_cast<std::uint16_t>(header.extension->data.size() / 4));
        pos += 4;
        copy_bytes(p + pos, header.extension->data);
        pos += header.extension->data.size();
    }
    copy_bytes(p + pos, header.payload);
    pos += header.payload.size();
    return pos;
}

// Tells RTCP from RTP by the second byte. RTP with the marker set and a payload type from 64 to 95
// shows the same values (128 + 64 = 192), so those types collide; type 96 with the marker gives
// 224 and counts as RTP.
bool is_rtcp(ByteView bytes) noexcept { return bytes.size() >= 2 && bytes[1] >= 192 && bytes[1] <= 223; }

std::string RtpHeaderError::describe() const {
    struct Visitor {
        std::string operator()(const TooShort& e) const { return fmt::format("rtp: {} bytes, under 12", e.length); }
        std::string operator()(const BadVersion& e) const { return fmt::format("rtp: version {}, not 2", e.version); }
        std::string operator()(const CsrcOverrun& e) const {
            return fmt::format("rtp: CSRC list of {} bytes in {} bytes", e.needed, e.left);
        }
        std::string operator()(const ExtensionOverrun& e) const {
            return fmt::format("rtp: extension of {} bytes in {} bytes", e.declared, e.left);
        }
        std::string operator()(const BadPadding& e) const {
            return fmt::format("rtp: padding count {} with {} bytes after the header", e.count, e.left);
        }
    };
    return std::visit(Visitor{}, value);
}

std::string RtpWriteError::describe() const {
    struct Visitor {
        std::string operator()(const PayloadTypeTooLarge& e) const {
            return fmt::format("rtp: payload type {} above 127", e.value);
        }
        std::string operator()(const TooManyCsrcs& e) const {
            return fmt::format("rtp: {} CSRCs, at most 15", e.count);
        }
        std::string operator()(const BadExtensionLength& e) const {
            return fmt::format("rtp: extension of {} bytes, not a multiple of 4 up to 262140", e.length);
        }
        std::string operator()(const BufferTooSmall& e) const {
            return fmt::format("rtp: packet of {} bytes in a buffer of {}", e.needed, e.size);
        }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace rtp

// ============================== RTCP ==============================

namespace rtcp {
namespace {

// The 8 bytes are the packet header and the SSRC. The 44 add a 4-byte block header and 32 bytes of
// metrics.
constexpr std::size_t kXrEmptySize = 8;
constexpr std::size_t kXrVoipSize = 44;

// Before its blocks an SR has 28 bytes: 4 of header, 4 of SSRC and 20 of sender information. An RR
// has only the first 8. With blocks of six words, an SR with two of them takes 28 + 48 = 76 bytes.
std::size_t report_size(const std::variant<SenderReport, ReceiverReport>& report) noexcept {
    if (const auto* sr = std::get_if<SenderReport>(&report)) return 28 + kReportBlockSize * sr->blocks.size();
    return 8 + kReportBlockSize * std::get<ReceiverReport>(report).blocks.size();
}

// Counts the SSRC, a two-byte header per item and one end marker, then rounds up. A single 3-byte
// text gives 4 + 1 + 5 = 10, so 12. As the marker is counted before rounding, items that end on a
// word boundary are followed by four zeros.
std::size_t chunk_size(const SdesChunk& chunk) noexcept {
    std::size_t n = 4 + 1;
    for (const auto& item : chunk.items) n += 2 + item.text.size();
    return round4(n);
}

std::size_t sdes_size(std::span<const SdesChunk> chunks) noexcept {
    std::size_t n = 4;
    for (const auto& c : chunks) n += chunk_size(c);
    return n;
}

// A size of 0 means that no XR packet is sent at all, and write_xr relies on that.
std::size_t xr_size(const XrDescription& xr) noexcept {
    struct Visitor {
        std::size_t operator()(const NoXr&) const { return 0; }
        std::size_t operator()(const XrWithoutBlocks&) const { return kXrEmptySize; }
        std::size_t operator()(const VoipMetricsBlock&) const { return kXrVoipSize; }
    };
    return std::visit(Visitor{}, xr.content);
}

// The sources are whole words, so only the reason needs rounding. It has a length byte in front,
// so even an empty reason takes 4 bytes.
std::size_t bye_size(const ByeDescription& bye) noexcept {
    std::size_t n = 4 + 4 * bye.ssrcs.size();
    if (bye.reason) n += round4(1 + bye.reason->size());
    return n;
}

// Needs 36 bytes at the pointer. The offsets are 4 higher than those in read_voip_metrics, which
// starts behind the block header, so a change of layout has to be made in both.
void write_voip_metrics(const VoipMetricsBlock& b, std::uint8_t* p) noexcept {
    p[0] = kVoipMetricsBlockType;
    p[1] = 0;
    // The block length in words, without the block header: 8 for the 32 bytes that follow.
    store16(p + 2, 8);
    store32(p + 4, b.ssrc);
    p[8] = b.loss_rate;
    p[9] = b.discard_rate;
    p[10] = b.burst_density;
    p[11] = b.gap_density;
    store16(p + 12, b.burst_duration_ms);
    store16(p + 14, b.gap_duration_ms);
    store16(p + 16, b.round_trip_delay_ms);
    store16(p + 18, b.end_system_delay_ms);
    // Signed levels travel as two's complement bytes, -20 as EC, and the int8_t cast in
    // read_voip_metrics restores the sign.
    p[20] = static_cast<std::uint8_t>(b.signal_level_dbm0);
    p[21] = static_cast<std::uint8_t>(b.noise_level_dbm0);
    p[22] = b.rerl_db;
    p[23] = b.gmin;
    p[24] = b.r_factor;
    p[25] = b.ext_r_factor;
    p[26] = b.mos_lq;
    p[27] = b.mos_cq;
    // Each field is masked to its width so that a value too large cannot spill into its neighbour.
    // With plc 3, jba 2 and jb_rate 5 the byte is 11 10 0101, or E5.
    p[28] = static_cast<std::uint8_t>(((b.rx_config.plc & 0x3u) << 6) | ((b.rx_config.jba & 0x3u) << 4) |
                                      (b.rx_config.jb_rate & 0xFu));
    p[29] = 0;
    store16(p + 30, b.jb_nominal_ms);
    store16(p + 32, b.jb_maximum_ms);
    store16(p + 34, b.jb_abs_max_ms);
}

// `body` starts at the block's SSRC (after the 4-byte block header), at least 32 bytes.
VoipMetricsBlock read_voip_metrics(const std::uint8_t* p) noexcept {
    VoipMetricsBlock b;
    b.ssrc = load32(p);
    b.loss_rate = p[4];
    b.discard_rate = p[5];
    b.burst_density = p[6];
    b.gap_density = p[7];
    b.burst_duration_ms = load16(p + 8);
    b.gap_duration_ms = load16(p + 10);
    b.round_trip_delay_ms = load16(p + 12);
    b.end_system_delay_ms = load16(p + 14);
    b.signal_level_dbm0 = static_cast<std::int8_t>(p[16]);
    b.noise_level_dbm0 = static_cast<std::int8_t>(p[17]);
    b.rerl_db = p[18];
    b.gmin = p[19];
    b.r_factor = p[20];
    b.ext_r_factor = p[21];
    b.mos_lq = p[22];
    b.mos_cq = p[23];
    b.rx_config = RxConfig{static_cast<std::uint8_t>(p[24] >> 6), static_cast<std::uint8_t>((p[24] >> 4) & 0x3u),
                           static_cast<std::uint8_t>(p[24] & 0xFu)};
    b.jb_nominal_ms = load16(p + 26);
    b.jb_maximum_ms = load16(p + 28);
    b.jb_abs_max_ms = load16(p + 30);
    return b;
}

// The item at the start of `rest`, or none when it does not fit; `size` gets the bytes
// it takes there, what Cursor<Item> steps by. The item goes straight into the result
// (a pair of item and size would be copied once more on every step).
template <typename Item>
std::optional<Item> read_first(ByteView rest, std::size_t& size) noexcept;

// None at the end marker too.
template <>
std::optional<SdesItemView> read_first<SdesItemView>(ByteView rest, std::size_t& size) noexcept {
    // Type 0 ends the list whatever follows it, and a single byte is too short for an item's type
    // and length.
    if (rest.size() < 2 || rest[0] == 0) return std::nullopt;
    const std::size_t length = rest[1];
    if (length > rest.size() - 2) return std::nullopt;
    size = 2 + length;
    return SdesItemView{rest[0], rest.subspan(2, length)};
}

// A chunk's size includes the end marker and the padding after it.
template <>
std::optional<SdesChunkView> read_first<SdesChunkView>(ByteView rest, std::size_t& size) noexcept {
    if (rest.size() < 4) return std::nullopt;
    std::size_t pos = 4;
    // A chunk carries no length, so its items are stepped over until the end marker turns up; a
    // chunk without one is refused.
    while (true) {
        if (pos >= rest.size()) return std::nullopt;
        if (rest[pos] == 0) break;
        if (rest.size() - pos < 2) return std::nullopt;
        const std::size_t length = rest[pos + 1];
        if (length > rest.size() - pos - 2) return std::nullopt;
        pos += 2 + length;
    }
    // The marker is included and the sum rounded up: after one 3-byte text it sits at 9, and
    // round4(10) gives 12. The values of the padding bytes are not looked at.
    const std::size_t end = round4(pos + 1);
    if (end > rest.size()) return std::nullopt;
    size = end;
    // The view covers just the items, without SSRC, marker and padding, and is empty for a chunk
    // without items.
    return SdesChunkView{load32(rest.data()), rest.subspan(4, pos - 4)};
}

// The size an XR block header at the start of `rest` declares, itself included.
std::size_t xr_block_size(ByteView rest) noexcept { return 4 + 4 * std::size_t{load16(rest.data() + 2)}; }

template <>
std::optional<XrBlockView> read_first<XrBlockView>(ByteView rest, std::size_t& size) noexcept {
    if (rest.size() < 4) return std::nullopt;
    // A length field of 0 still declares the 4 header bytes, so a walk over blocks moves on with
    // each step and comes to an end.
    const std::size_t declared = xr_block_size(rest);
    if (declared > rest.size()) return std::nullopt;
    size = declared;
    return XrBlockView{rest[0], rest[1], rest.subspan(4, declared - 4)};
}

// The texts of the header faults RtcpValidateError and RtcpReceiveError share.
struct HeaderErrorTexts {
    std::string operator()(const RtcpHeaderErrorKinds::TooShort& e) const {
        return fmt::format("rtcp: {} bytes, under 4", e.length);
    }
    std::string operator()(const RtcpHeaderErrorKinds::BadVersion& e) const {
        return fmt::format("rtcp: version {}, not 2", e.version);
    }
    std::string operator()(const RtcpHeaderErrorKinds::PacketTooLong& e) const {
        return fmt::format("rtcp: packet of {} bytes, {} left", e.declared, e.left);
    }
    std::string operator()(const RtcpHeaderErrorKinds::PaddingNotLast& e) const {
        return fmt::format("rtcp: padding on the packet at {}, not the last", e.offset);
    }
};

}  // namespace

// Only adds up sizes and checks no limits, so it gives a total even for a compound write_compound
// would refuse. The report's share is kept apart because the report's own length field needs it.
CompoundLength compound_length(const RtcpCompound& compound) noexcept {
    CompoundLength out;
    out.report = report_size(compound.report);
    out.total = out.report + sdes_size(compound.sdes) + xr_size(compound.xr);
    if (compound.bye) out.total += bye_size(*compound.bye);
    return out;
}

std::size_t write_report_block(const ReportBlock& block, MutableByteView buffer, std::size_t offset) noexcept {
    // Without room nothing is written and the offset comes back unchanged, which is how a caller
    // can tell. Testing the offset first keeps the subtraction from wrapping.
    if (offset > buffer.size() || buffer.size() - offset < kReportBlockSize) return offset;
    std::uint8_t* p = buffer.data() + offset;
    // The field is a signed 24-bit number. Clamping holds a large count at the limit, whereas
    // merely cutting it would flip the sign: 8388608 would read back as -8388608.
    const std::int32_t lost = std::clamp<std::int32_t>(block.cumulative_lost, -8388608, 8388607);
    store32(p, block.ssrc);
    // A count of -1 goes out as FFFFFF; the mask keeps its upper sign bits from overwriting
    // fraction_lost.
    store32(p + 4, (std::uint32_t{block.fraction_lost} << 24) | (static_cast<std::uint32_t>(lost) & 0x00FFFFFFu));
    store32(p + 8, block.extended_highest_sequence);
    store32(p + 12, block.jitter);
    store32(p + 16, block.last_sr);
    store32(p + 20, block.delay_since_last_sr);
    return offset + kReportBlockSize;
}

Result<std::size_t, RtcpWriteError> write_bye(const ByeDescription& bye, MutableByteView buffer) {
    // The header counts sources in five bits, and the reason has one length byte; both limits are
    // checked here so that neither value is cut when stored.
    if (bye.ssrcs.size() > kMaxByeSources) return fail(RtcpWriteError::TooManySources{bye.ssrcs.size()});
    if (bye.reason && bye.reason->size() >= 256) return fail(RtcpWriteError::ReasonTooLong{bye.reason->size()});
    const std::size_t size = bye_size(bye);
    if (buffer.size() < size) return fail(RtcpWriteError::BufferTooSmall{size, buffer.size()});
    std::uint8_t* p = buffer.data();
    p[0] = static_cast<std::uint8_t>(0x80u | bye.ssrcs.size());
    p[1] = static_cast<std::uint8_t>(RtcpPacketType::Bye);
    // RTCP lengths count words less one. One source and a 3-byte reason make 12 bytes and a field
    // of 2.
    store16(p + 2, static_cast<std::uint16_t>(size / 4 - 1));
    std::size_t pos = 4;
    for (const std::uint32_t ssrc : bye.ssrcs) {
        store32(p + pos, ssrc);
        pos += 4;
    }
    if (bye.reason) {
        // The length byte covers the text alone. The zeros that fill the packet up to size are not
        // counted in it.
        p[pos++] = static_cast<std::uint8_t>(bye.reason->size());
        copy_bytes(p + pos, *bye.reason);
        pos += bye.reason->size();
        while (pos < size) p[pos++] = 0;
    }
    return size;
}

std::optional<std::size_t> write_xr(const XrDescription& xr, MutableByteView buffer) noexcept {
    const std::size_t size = xr_size(xr);
    // Having no XR is a success with 0 bytes written; none is returned only when the buffer is too
    // small.
    if (size == 0) return 0;
    if (buffer.size() < size) return std::nullopt;
    std::uint8_t* p = buffer.data();
    p[0] = 0x80;
    p[1] = static_cast<std::uint8_t>(RtcpPacketType::Xr);
    store16(p + 2, static_cast<std::uint16_t>(size / 4 - 1));
    store32(p + 4, xr.ssrc);
    // The metrics start after the 8 bytes of header and SSRC. XrWithoutBlocks ends with those 8
    // bytes.
    if (const auto* block = std::get_if<VoipMetricsBlock>(&xr.content)) write_voip_metrics(*block, p + 8);
    return size;
}

Result<std::size_t, RtcpWriteError> write_compound(const RtcpCompound& compound, MutableByteView buffer) {
    // The CNAME is looked for before any size or limit, so a compound without one gets this error
    // even if it has other faults.
    const bool has_cname = std::ranges::any_of(compound.sdes, [](const SdesChunk& c) {
        return std::ranges::any_of(c.items, [](const SdesItem& i) { return i.type == kSdesCname; });
    });
    if (!has_cname) return fail(RtcpWriteError::MissingCname{});
    const CompoundLength length = compound_length(compound);
    if (buffer.size() < length.total) return fail(RtcpWriteError::BufferTooSmall{length.total, buffer.size()});

    const auto* sr = std::get_if<SenderReport>(&compound.report);
    const auto* rr = std::get_if<ReceiverReport>(&compound.report);
    // The variant holds one of the two reports, so rr is set whenever sr is null.
    const std::span<const ReportBlock> blocks = sr ? sr->blocks : rr->blocks;
    if (blocks.size() > kMaxReportBlocks) return fail(RtcpWriteError::TooManyReportBlocks{blocks.size()});
    if (buffer.size() < length.report) return fail(RtcpWriteError::BufferTooSmall{length.report, buffer.size()});
    if (compound.sdes.size() > kMaxChunks) return fail(RtcpWriteError::TooManyChunks{compound.sdes.size()});
    const std::size_t sdes_length = sdes_size(compound.sdes);
    if (buffer.size() - length.report < sdes_length) {
        return fail(RtcpWriteError::BufferTooSmall{length.report + sdes_length, buffer.size()});
    }
    for (const auto& chunk : compound.sdes) {
        for (const auto& item : chunk.items) {
            // An item's length is sent in one byte, and 256 would go out as 0.
            if (item.text.size() >= 256) return fail(RtcpWriteError::ItemTooLong{item.text.size()});
        }
    }
    // The length field counts 32-bit words less one in 16 bits: a longer packet
    // would go out with a length that lies about it.
    if (sdes_length / 4 - 1 > 0xFFFF) return fail(RtcpWriteError::SdesTooLong{sdes_length});

    std::uint8_t* p = buffer.data();
    p[0] = static_cast<std::uint8_t>(0x80u | blocks.size());
    p[1] = static_cast<std::uint8_t>(sr ? RtcpPacketType::Sr : RtcpPacketType::Rr);
    // An RR with one block has 32 bytes and so a field of 7.
    store16(p + 2, static_cast<std::uint16_t>(length.report / 4 - 1));
    std::size_t pos = 0;
    if (sr) {
        store32(p + 4, sr->ssrc);
        store64(p + 8, sr->ntp_timestamp);
        store32(p + 16, sr->rtp_timestamp);
        store32(p + 20, sr->packet_count);
        store32(p + 24, sr->octet_count);
        pos = 28;
    } else {
        store32(p + 4, rr->ssrc);
        pos = 8;
    }
    // Room for all blocks was checked above, so each call writes its block and moves pos on.
    for (const auto& block : blocks) pos = write_report_block(block, buffer, pos);

    std::uint8_t* s = p + pos;
    s[0] = static_cast<std::uint8_t>(0x80u | compound.sdes.size());
    s[1] = static_cast<std::uint8_t>(RtcpPacketType::Sdes);
    store16(s + 2, static_cast<std::uint16_t>(sdes_length / 4 - 1));
    pos += 4;
    for (const auto& chunk : compound.sdes) {
        // The end is fixed before pos moves. The zeros written up to it serve as both end marker
        // and padding, and chunk_size makes sure that there is at least one.
        const std::size_t end = pos + chunk_size(chunk);
        store32(p + pos, chunk.ssrc);
        pos += 4;
        for (const auto& item : chunk.items) {
            p[pos] = item.type;
            p[pos + 1] = static_cast<std::uint8_t>(item.text.size());
            copy_bytes(p + pos + 2, item.text);
            pos += 2 + item.text.size();
        }
        while (pos < end) p[pos++] = 0;
    }

    // Without an XR this gives 0 and the BYE follows straight after the SDES.
    const auto xr = write_xr(compound.xr, buffer.subspan(pos));
    if (!xr) return fail(RtcpWriteError::BufferTooSmall{length.total, buffer.size()});
    pos += *xr;

    if (compound.bye) {
        // write_bye checks the sources and the reason itself, so a refusal can come after the
        // earlier packets are in the buffer. On failure the buffer's contents must not be sent.
        auto bye = write_bye(*compound.bye, buffer.subspan(pos));
        if (!bye) return fail(bye.error());
        pos += *bye;
    }
    return pos;
}

Result<std::size_t, RtcpWriteError> write_generic_nack(std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                                                       std::span<const NackEntry> entries, MutableByteView buffer) {
    if (entries.empty()) return fail(RtcpWriteError::NoNackEntries{});
    // The length field works out as the entry count plus 2, so 65533 entries give 65535, the most
    // that 16 bits hold.
    if (entries.size() >= 65534) return fail(RtcpWriteError::TooManyNackEntries{entries.size()});
    const std::size_t size = 12 + 4 * entries.size();
    if (buffer.size() < size) return fail(RtcpWriteError::BufferTooSmall{size, buffer.size()});
    std::uint8_t* p = buffer.data();
    p[0] = 0x80u | kNackFormat;
    p[1] = static_cast<std::uint8_t>(RtcpPacketType::Rtpfb);
    store16(p + 2, static_cast<std::uint16_t>(size / 4 - 1));
    store32(p + 4, sender_ssrc);
    store32(p + 8, media_ssrc);
    std::size_t pos = 12;
    for (const auto& e : entries) {
        store16(p + pos, e.pid);
        store16(p + pos + 2, e.blp);
        pos += 4;
    }
    return size;
}

// Packs lost numbers into entries of one number and a 16-bit mask for the sixteen after it. 10,
// 11, 13 and 27 give pid 10 with blp 5 and pid 27 with blp 0, since 27 lies 17 past 10. Only the
// last entry is extended, so numbers in rising order need the fewest entries.
std::vector<NackEntry> build_nack_entries(std::vector<std::uint16_t>& lost) {
    std::vector<NackEntry> entries;
    for (const std::uint16_t seq : lost) {
        const bool covered = std::ranges::any_of(entries, [seq](const NackEntry& e) {
            // The 16-bit difference carries over the wrap: 2 lies 4 past 65534. A number already
            // named by a pid or a mask bit is passed over, so duplicates add nothing.
            const std::uint16_t d = static_cast<std::uint16_t>(seq - e.pid);
            return d == 0 || (d <= 16 && ((e.blp >> (d - 1)) & 1u));
        });
        if (covered) continue;
        if (!entries.empty()) {
            NackEntry& last = entries.back();
            const std::uint16_t d = static_cast<std::uint16_t>(seq - last.pid);
            if (d >= 1 && d <= 16) {
                last.blp = static_cast<std::uint16_t>(last.blp | (1u << (d - 1)));
                continue;
            }
        }
        entries.push_back(NackEntry{seq, 0});
    }
    // The caller's list is used up, so the next call reports only numbers added after this one.
    lost.clear();
    return entries;
}

// --- reading ---

ReportBlock ReportBlocks::operator[](std::size_t i) const noexcept {
    if (i >= size()) return {};
    const std::uint8_t* p = raw_.data() + kReportBlockSize * i;
    ReportBlock b;
    b.ssrc = load32(p);
    b.fraction_lost = p[4];
    // This word also holds fraction_lost in its top byte, which the mask removes. For FFFFFF the
    // step below flips the sign bit to get 7FFFFF, and subtracting 800000 leaves -1.
    const std::uint32_t lost = load32(p + 4) & 0x00FFFFFFu;
    // Sign-extend the 24-bit count.
    b.cumulative_lost = static_cast<std::int32_t>(lost ^ 0x00800000u) - 0x00800000;
    b.extended_highest_sequence = load32(p + 8);
    b.jitter = load32(p + 12);
    b.last_sr = load32(p + 16);
    b.delay_since_last_sr = load32(p + 20);
    return b;
}

template <typename Item>
std::optional<Item> Cursor<Item>::next() noexcept {
    // When nothing can be read the cursor stays where it is, so further calls give none as well.
    // The end and a damaged item look the same here; parse_packet tells them apart for chunks and
    // XR blocks before it returns their views.
    std::size_t size = 0;
    auto item = read_first<Item>(rest_, size);
    if (item) rest_ = rest_.subspan(size);
    return item;
}
// The body of next is in this source file, so each item type has to be instantiated here, after
// its read_first specialisation.
template class Cursor<SdesItemView>;
template class Cursor<SdesChunkView>;
template class Cursor<XrBlockView>;

std::optional<ByteView> SdesChunkView::find(std::uint8_t type) const noexcept {
    auto cursor = item_cursor();
    while (auto item = cursor.next()) {
        // The first item of the type wins. An item with an empty text gives an empty view, which
        // is not the same as none.
        if (item->type == type) return item->text;
    }
    return std::nullopt;
}

std::optional<VoipMetricsBlock> XrView::voip_metrics_about(std::uint32_t ssrc) const noexcept {
    auto cursor = block_cursor();
    while (auto block = cursor.next()) {
        // A body under 32 bytes could not hold all that read_voip_metrics reads. Unlike the
        // voip_metrics field, which parse_packet fills from the first fitting block, this picks by
        // SSRC.
        if (block->type != kVoipMetricsBlockType || block->body.size() < 32) continue;
        if (load32(block->body.data()) == ssrc) return read_voip_metrics(block->body.data());
    }
    return std::nullopt;
}

std::uint32_t ByeView::source(std::size_t i) const noexcept {
    // 0 can also be a real SSRC, so source_count has to tell whether the index was valid.
    return i < source_count() ? load32(ssrcs.data() + 4 * i) : 0;
}

Result<RtcpPacket, RtcpParseError> parse_packet(ByteView bytes) {
    if (bytes.size() < 4) return fail(RtcpParseError::TooShort{bytes.size()});
    const std::uint8_t* p = bytes.data();
    // A declared length past the end is cut to the bytes at hand and not refused. Both validators
    // turn such packets away, and they also check the version, which is not looked at here.
    const std::size_t extent = std::min(bytes.size(), 4 * (std::size_t{load16(p + 2)} + 1));
    RtcpPacket packet;
    packet.length = extent;
    packet.padding = (p[0] & 0x20u) != 0;
    std::size_t pad = 0;
    if (packet.padding) {
        pad = p[extent - 1];
        // The count includes its own byte and may cover at most what follows the header. In a
        // packet of 4 bytes the byte read is part of the header, and no value of it passes.
        if (pad == 0 || pad > extent - 4) return fail(RtcpParseError::BadPadding{pad, extent});
    }
    const ByteView body = bytes.subspan(4, extent - 4 - pad);
    const std::size_t count = p[0] & 0x1Fu;
    const std::uint8_t type = p[1];

    switch (type) {
        case static_cast<std::uint8_t>(RtcpPacketType::Sr): {
            // The 24 bytes are the SSRC and the sender information. Bytes beyond the counted
            // blocks are accepted and not passed on.
            const std::size_t needed = 24 + kReportBlockSize * count;
            if (body.size() < needed) return fail(RtcpParseError::ReportTruncated{needed, body.size()});
            const std::uint8_t* b = body.data();
            // The view's fields are not in wire order: the SSRC comes first in the packet but last
            // here.
            packet.body = SenderReportView{ReportBlocks(body.subspan(24, kReportBlockSize * count)), load64(b + 4),
                                           load32(b + 12), load32(b + 16), load32(b + 20), load32(b)};
            return packet;
        }
        case static_cast<std::uint8_t>(RtcpPacketType::Rr): {
            const std::size_t needed = 4 + kReportBlockSize * count;
            if (body.size() < needed) return fail(RtcpParseError::ReportTruncated{needed, body.size()});
            packet.body = ReceiverReportView{load32(body.data()), ReportBlocks(body.subspan(4, kReportBlockSize * count))};
            return packet;
        }
        case static_cast<std::uint8_t>(RtcpPacketType::Sdes): {
            std::size_t pos = 0;
            // A chunk's size is known only after walking its items, so each one counted in the
            // header is walked in turn. A count of 0 gives an empty view.
            for (std::size_t i = 0; i < count; ++i) {
                std::size_t size = 0;
                if (!read_first<SdesChunkView>(body.subspan(pos), size)) {
                    return fail(RtcpParseError::ChunkCountMismatch{count});
                }
                pos += size;
            }
            packet.body = SdesView{count, body.first(pos)};
            return packet;
        }
        case static_cast<std::uint8_t>(RtcpPacketType::Bye): {
            const std::size_t needed = 4 * count;
            if (body.size() < needed) return fail(RtcpParseError::ByeTruncated{needed, body.size()});
            ByeView bye{body.first(needed), std::nullopt};
            // Bytes after the sources start with the reason's length. A length of 0 gives a reason
            // that is present but empty, and what follows the text is ignored.
            if (body.size() > needed) {
                const std::size_t length = body[needed];
                const std::size_t left = body.size() - needed - 1;
                if (length > left) return fail(RtcpParseError::ReasonTooLong{length, left});
                bye.reason = body.subspan(needed + 1, length);
            }
            packet.body = bye;
            return packet;
        }
        case static_cast<std::uint8_t>(RtcpPacketType::Xr): {
            if (body.size() < 4) return fail(RtcpParseError::XrTooShort{body.size()});
            XrView xr{load32(body.data()), body.subspan(4), std::nullopt};
            ByteView rest = xr.blocks;
            // Every block is measured here, so a cursor over xr.blocks later gets to the end
            // without stopping short.
            while (!rest.empty()) {
                if (rest.size() < 4) return fail(RtcpParseError::XrBlockHeaderCut{rest.size()});
                const std::size_t size = xr_block_size(rest);
                if (size > rest.size()) return fail(RtcpParseError::XrBlockTooLong{size, rest.size()});
                // The 36 bytes are the block header and the 32 that read_voip_metrics needs. A
                // shorter block of this type is stepped over without an error, and of several
                // fitting ones the first is kept.
                if (rest[0] == kVoipMetricsBlockType && size >= 36 && !xr.voip_metrics) {
                    xr.voip_metrics = read_voip_metrics(rest.data() + 4);
                }
                rest = rest.subspan(size);
            }
            packet.body = xr;
            return packet;
        }
        default:
            // Other types, feedback packets among them, pass with their body unread;
            // validate_received is what looks into feedback.
            packet.body = OtherPacket{type, static_cast<std::uint8_t>(count), body};
            return packet;
    }
}

Result<ByteView, RtcpValidateError> validate_compound(ByteView bytes) {
    const std::size_t size = bytes.size();
    if (size < 4) return fail(RtcpValidateError::TooShort{size});
    bool cname = false;
    std::size_t offset = 0;
    // Each declared length is checked against what is left, so the subtraction cannot wrap. One to
    // three bytes left over end the loop and are reported as LengthMismatch below.
    while (size - offset >= 4) {
        const std::uint8_t* p = bytes.data() + offset;
        const std::uint8_t version = p[0] >> 6;
        if (version != 2) return fail(RtcpValidateError::BadVersion{version});
        const std::size_t declared = 4 * (std::size_t{load16(p + 2)} + 1);
        if (declared > size - offset) return fail(RtcpValidateError::PacketTooLong{declared, size - offset});
        if (offset == 0 && p[1] != static_cast<std::uint8_t>(RtcpPacketType::Sr) &&
            p[1] != static_cast<std::uint8_t>(RtcpPacketType::Rr)) {
            return fail(RtcpValidateError::FirstNotReport{p[1]});
        }
        // Only the packet that ends the datagram may carry padding.
        if ((p[0] & 0x20u) && offset + declared != size) return fail(RtcpValidateError::PaddingNotLast{offset});
        // The slice is exactly the declared length, so the cut to the available bytes in
        // parse_packet never comes into play.
        auto packet = parse_packet(bytes.subspan(offset, declared));
        if (!packet) return fail(RtcpValidateError::Packet{packet.error()});
        if (const auto* sdes = std::get_if<SdesView>(&packet->body); sdes && sdes->count > 0) {
            // Only the first chunk of an SDES packet is searched for the CNAME, but one found in a
            // single SDES is enough for the compound.
            auto first = sdes->chunk_cursor().next();
            if (first && first->find(kSdesCname)) cname = true;
        }
        offset += declared;
    }
    if (offset != size) return fail(RtcpValidateError::LengthMismatch{size, offset});
    if (!cname) return fail(RtcpValidateError::NoCname{});
    return bytes;
}

Result<ReceivedRtcp, RtcpReceiveError> validate_received(ByteView bytes, bool reduced_size_agreed) {
    const std::size_t size = bytes.size();
    ReceivedRtcp out{bytes, false};
    // The second byte decides. A datagram starting with SR or RR must be a full compound with a
    // CNAME, whatever was agreed; one starting with another type passes only when reduced size was
    // agreed.
    if (size >= 2 && (bytes[1] == static_cast<std::uint8_t>(RtcpPacketType::Sr) ||
                      bytes[1] == static_cast<std::uint8_t>(RtcpPacketType::Rr))) {
        auto compound = validate_compound(bytes);
        if (!compound) return fail(RtcpReceiveError::Compound{compound.error()});
    } else {
        // Comes before the next check because that one reads bytes[1] for its error.
        if (size < 4) return fail(RtcpReceiveError::TooShort{size});
        if (!reduced_size_agreed) return fail(RtcpReceiveError::ReducedSizeNotAgreed{bytes[1]});
        out.reduced_size = true;
    }

    std::size_t offset = 0;
    // Full compounds are walked again as well, since the feedback checks below are not part of
    // validate_compound.
    while (offset < size) {
        const std::size_t left = size - offset;
        if (left < 4) return fail(RtcpReceiveError::TooShort{left});
        const std::uint8_t* p = bytes.data() + offset;
        const std::uint8_t version = p[0] >> 6;
        if (version != 2) return fail(RtcpReceiveError::BadVersion{version});
        const std::size_t declared = 4 * (std::size_t{load16(p + 2)} + 1);
        if (declared > left) return fail(RtcpReceiveError::PacketTooLong{declared, left});
        const bool padded = (p[0] & 0x20u) != 0;
        if (padded && declared != left) return fail(RtcpReceiveError::PaddingNotLast{offset});
        const std::uint8_t type = p[1];
        // Only feedback packets are looked into here. In a reduced-size datagram the bodies of
        // other types get no check in this walk, so parse_packet can still refuse them.
        if (type == static_cast<std::uint8_t>(RtcpPacketType::Rtpfb) ||
            type == static_cast<std::uint8_t>(RtcpPacketType::Psfb)) {
            std::size_t pad = 0;
            if (padded) {
                pad = p[declared - 1];
                if (pad == 0 || pad > declared - 4) return fail(RtcpReceiveError::FeedbackBadPadding{pad, declared});
            }
            const std::size_t content = declared - 4 - pad;
            // Feedback packets begin with two SSRCs, the sender's and the media source's, which
            // take these 8 bytes.
            if (content < 8) return fail(RtcpReceiveError::FeedbackTooShort{content});
            if (type == static_cast<std::uint8_t>(RtcpPacketType::Rtpfb) && (p[0] & 0x1Fu) == kNackFormat) {
                const std::size_t fci = content - 8;
                // NACK entries take 4 bytes each and there must be at least one, the same rule
                // write_generic_nack keeps. A packet of 16 bytes without padding has a content of
                // 12 and one entry.
                if (fci == 0 || fci % 4 != 0) return fail(RtcpReceiveError::NackBadFci{fci});
            }
        }
        offset += declared;
    }
    return out;
}

// --- error texts ---

std::string RtcpWriteError::describe() const {
    // The limits in these texts are written out as plain numbers, so they have to be changed along
    // with the checks in the writers. An SDES packet of 262144 bytes, for example, is 65536 words,
    // the longest its field can describe.
    struct Visitor {
        std::string operator()(const MissingCname&) const { return "rtcp: no SDES chunk carries a CNAME"; }
        std::string operator()(const BufferTooSmall& e) const {
            return fmt::format("rtcp: {} bytes needed, buffer of {}", e.needed, e.size);
        }
        std::string operator()(const TooManyReportBlocks& e) const {
            return fmt::format("rtcp: {} report blocks, at most 31", e.count);
        }
        std::string operator()(const TooManyChunks& e) const {
            return fmt::format("rtcp: {} SDES chunks, at most 31", e.count);
        }
        std::string operator()(const ItemTooLong& e) const {
            return fmt::format("rtcp: SDES item of {} bytes, at most 255", e.length);
        }
        std::string operator()(const SdesTooLong& e) const {
            return fmt::format("rtcp: SDES packet of {} bytes, at most 262144", e.size);
        }
        std::string operator()(const TooManySources& e) const {
            return fmt::format("rtcp: BYE with {} sources, at most 31", e.count);
        }
        std::string operator()(const ReasonTooLong& e) const {
            return fmt::format("rtcp: BYE reason of {} bytes, at most 255", e.length);
        }
        std::string operator()(const NoNackEntries&) const { return "rtcp: generic NACK without entries"; }
        std::string operator()(const TooManyNackEntries& e) const {
            return fmt::format("rtcp: {} NACK entries, at most 65533", e.count);
        }
    };
    return std::visit(Visitor{}, value);
}

std::string RtcpParseError::describe() const {
    struct Visitor {
        std::string operator()(const TooShort& e) const { return fmt::format("rtcp: packet of {} bytes, under 4", e.length); }
        std::string operator()(const BadPadding& e) const {
            return fmt::format("rtcp: padding count {} in a packet of {} bytes", e.count, e.length);
        }
        std::string operator()(const ReportTruncated& e) const {
            return fmt::format("rtcp: report needs {} bytes, {} available", e.needed, e.available);
        }
        std::string operator()(const ByeTruncated& e) const {
            return fmt::format("rtcp: BYE sources need {} bytes, {} available", e.needed, e.available);
        }
        std::string operator()(const ChunkCountMismatch& e) const {
            return fmt::format("rtcp: SDES does not hold the {} chunks its header counts", e.count);
        }
        std::string operator()(const ReasonTooLong& e) const {
            return fmt::format("rtcp: BYE reason of {} bytes, {} left", e.length, e.left);
        }
        std::string operator()(const XrTooShort& e) const { return fmt::format("rtcp: XR of {} bytes, under 4", e.length); }
        std::string operator()(const XrBlockHeaderCut& e) const {
            return fmt::format("rtcp: XR block header cut short, {} bytes left", e.left);
        }
        std::string operator()(const XrBlockTooLong& e) const {
            return fmt::format("rtcp: XR block of {} bytes, {} left", e.needed, e.left);
        }
    };
    return std::visit(Visitor{}, value);
}

std::string RtcpValidateError::describe() const {
    // The using line keeps the inherited overloads visible. Without it the ones declared here
    // would hide them, and the four shared header errors would find no match in std::visit.
    struct Visitor : HeaderErrorTexts {
        using HeaderErrorTexts::operator();
        std::string operator()(const FirstNotReport& e) const {
            return fmt::format("rtcp: compound starts with packet type {}, not SR or RR", e.packet_type);
        }
        std::string operator()(const LengthMismatch& e) const {
            return fmt::format("rtcp: datagram of {} bytes, packets add up to {}", e.datagram, e.sum);
        }
        std::string operator()(const NoCname&) const { return "rtcp: compound without a CNAME"; }
        std::string operator()(const Packet& e) const { return e.error.describe(); }
    };
    return std::visit(Visitor{}, value);
}

std::string RtcpReceiveError::describe() const {
    struct Visitor : HeaderErrorTexts {
        using HeaderErrorTexts::operator();
        // The inner text is passed on as it is, so a fault found by parse_packet inside a compound
        // reads the same through all three error types.
        std::string operator()(const Compound& e) const { return e.error.describe(); }
        std::string operator()(const ReducedSizeNotAgreed& e) const {
            return fmt::format("rtcp: reduced-size packet (type {}) without agreement", e.packet_type);
        }
        std::string operator()(const FeedbackBadPadding& e) const {
            return fmt::format("rtcp: feedback padding count {} in a packet of {} bytes", e.count, e.length);
        }
        std::string operator()(const FeedbackTooShort& e) const {
            return fmt::format("rtcp: feedback packet with {} bytes after the header, under 8", e.length);
        }
        std::string operator()(const NackBadFci& e) const {
            return fmt::format("rtcp: generic NACK with an FCI of {} bytes", e.length);
        }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace rtcp
}  // namespace brenvo
