/*
 * Packs packets into Ogg pages and builds the two header packets of an Opus stream. append_packet
 * gathers lacing values and body bytes in the OggPageWriter and calls write_page when the segment
 * table is full; a caller uses write_page directly to close a page early or to end the stream.
 * Flags, sequence number and granule carry over in the writer, so one stream needs one writer
 * throughout. opus_head and opus_tags only return bytes, which still have to be appended as
 * packets.
 */
#include "media/formats/ogg_opus.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace brenvo::media::ogg {
namespace {

constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        // Bits are taken high end first, so entry 1 is the polynomial itself: the single bit
        // reaches the top after seven shifts and is replaced by it on the eighth.
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        table[i] = r;
    }
    return table;
}

constexpr auto kCrcTable = make_crc_table();

void put_le(std::uint8_t* at, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void append_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A length beyond 32 bits is held at the maximum instead of wrapping to a small number.
std::uint32_t saturating_u32(std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept {
    // Ogg's checksum starts at 0 and has no final inversion, so the common zlib CRC-32 gives other
    // values and cannot replace it.
    std::uint32_t crc = 0;
    for (auto b : bytes) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFF];
    return crc;
}

OggPageWriter new_writer(std::uint32_t serial) {
    OggPageWriter w;
    w.serial = serial;
    w.body.reserve(OggPageWriter::kMaxBody);
    w.page.reserve(OggPageWriter::kMaxPage);
    return w;
}

IoError ended_error() { return IoError{"the Ogg stream has already ended"}; }

Result<void, IoError> write_page(OggPageWriter& w, ByteSink& sink, bool last_page) {
    if (w.ended) return fail(ended_error());
    // 0x02 marks the first page, 0x01 a page that opens in the middle of a packet and 0x04 the
    // last page; a stream of one page gets 0x06.
    const std::uint8_t type = static_cast<std::uint8_t>((w.page_written ? 0 : 0x02) | (w.continued ? 0x01 : 0) |
                                                        (last_page ? 0x04 : 0));
    w.page.assign(27, 0);
    std::memcpy(w.page.data(), "OggS", 4);
    w.page[4] = 0;
    w.page[5] = type;
    put_le(&w.page[6], static_cast<std::uint64_t>(w.granule), 8);
    put_le(&w.page[14], w.serial, 4);
    put_le(&w.page[18], w.sequence, 4);
    w.page[26] = static_cast<std::uint8_t>(w.segments);
    w.page.insert(w.page.end(), w.lacing.begin(), w.lacing.begin() + static_cast<std::ptrdiff_t>(w.segments));
    w.page.insert(w.page.end(), w.body.begin(), w.body.end());
    // The checksum is taken over the whole page while its own four bytes are still zero from the
    // assign above, so it has to be filled in last.
    put_le(&w.page[22], crc32(w.page), 4);
    // The writer's state moves on only after the sink has accepted the page, so a failure leaves
    // sequence, lacing and body as they were.
    if (auto written = sink.write_all(w.page); !written) return fail(std::move(written).error());
    // A final lacing value of 255 means the packet runs on into the next page. This has to be read
    // before segments is reset below.
    w.continued = w.segments > 0 && w.lacing[w.segments - 1] == 255;
    w.page_written = true;
    w.ended = last_page;
    ++w.sequence;
    // -1 stands for a page on which no packet ends, until append_packet sets a granule.
    w.granule = -1;
    w.segments = 0;
    w.body.clear();
    return {};
}

Result<void, IoError> append_packet(OggPageWriter& w, ByteSink& sink, std::span<const std::uint8_t> packet,
                                    std::int64_t granule) {
    if (w.ended) return fail(ended_error());
    // k bytes take k / 255 values of 255 and one of k mod 255 (0 included).
    std::size_t left = packet.size();
    const std::uint8_t* at = packet.data();
    // What the page being filled held before this packet: a page that cannot
    // be written takes the packet's values off again, so a caller that lays
    // the packet once more does not find half of it already there.
    std::size_t kept_segments = w.segments;
    std::size_t kept_body = w.body.size();
    for (;;) {
        if (w.segments == OggPageWriter::kMaxSegments) {
            if (auto written = write_page(w, sink, false); !written) {
                w.segments = kept_segments;
                w.body.resize(kept_body);
                return written;
            }
            kept_segments = 0;
            kept_body = 0;
        }
        // 600 bytes become 255, 255, 90; 510 become 255, 255, 0, where the closing 0 ends the
        // packet; an empty packet is a single 0.
        const std::size_t take = std::min<std::size_t>(left, 255);
        w.lacing[w.segments++] = static_cast<std::uint8_t>(take);
        w.body.insert(w.body.end(), at, at + take);
        at += take;
        left -= take;
        if (take < 255) break;
    }
    // Set only once the packet is complete, so a page written partway through carries the granule
    // of the last packet that ended on it, or -1.
    w.granule = granule;
    return {};
}

std::array<std::uint8_t, 19> opus_head(std::uint32_t rate, std::uint16_t pre_skip, ChannelLayout layout) noexcept {
    std::array<std::uint8_t, 19> out{};
    std::memcpy(out.data(), "OpusHead", 8);
    out[8] = 1;
    out[9] = static_cast<std::uint8_t>(channel_count(layout));
    // Numbers go in low byte first: a pre-skip of 312 is stored as 0x38, 0x01.
    put_le(&out[10], pre_skip, 2);
    put_le(&out[12], rate, 4);
    // Output gain 0 and mapping family 0 are the zeros already there.
    return out;
}

std::vector<std::uint8_t> opus_tags(std::span<const std::string> comments) {
    static constexpr char kVendor[] = "brenvo";
    std::vector<std::uint8_t> out(8);
    std::memcpy(out.data(), "OpusTags", 8);
    // The 6 here and in the next line is the length of kVendor without its terminating zero; they
    // must change together with the text.
    append_le32(out, 6);
    out.insert(out.end(), kVendor, kVendor + 6);
    append_le32(out, saturating_u32(comments.size()));
    for (const auto& c : comments) {
        append_le32(out, saturating_u32(c.size()));
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

}  // namespace brenvo::media::ogg
