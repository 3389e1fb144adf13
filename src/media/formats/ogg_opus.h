#pragma once
// Ogg pages (RFC 3533) and the Ogg Opus header packets (RFC 7845) of Opus
// recordings. The recorder lays packets into the writer's segment table and
// body (or lets `append_packet` do it) and sets each page's granule position.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "media/formats/recording_io.h"

namespace brenvo::media {

struct OggPageWriter {
    static constexpr std::size_t kMaxSegments = 255;
    static constexpr std::size_t kMaxBody = 255 * 255;
    static constexpr std::size_t kMaxPage = 27 + kMaxSegments + kMaxBody;

    std::array<std::uint8_t, kMaxSegments> lacing{};
    std::size_t segments = 0;
    std::vector<std::uint8_t> body;  // capacity kMaxBody
    std::vector<std::uint8_t> page;  // capacity kMaxPage
    std::uint32_t serial = 0;
    std::uint32_t sequence = 0;
    std::int64_t granule = -1;  // of the page being filled; -1 while no packet ends on it
    bool page_written = false;
    bool continued = false;  // the last written page ended inside a packet
    bool ended = false;      // the last page has been written
};

namespace ogg {

OggPageWriter new_writer(std::uint32_t serial);
// Assembles the page from the segment table and body and hands it to the sink
// in one write; on a sink error the writer is left as it was.
Result<void, IoError> write_page(OggPageWriter& writer, ByteSink& sink, bool last_page);
// Lays a packet into the page being filled, writing full pages first as the
// segment table fills; `granule` becomes the page's granule position once the
// packet's last segment is in. When a page cannot be written, the values of
// the packet laid since the last page that went out are taken off again.
Result<void, IoError> append_packet(OggPageWriter& writer, ByteSink& sink, std::span<const std::uint8_t> packet,
                                    std::int64_t granule);
// The Ogg CRC-32: polynomial 0x04C11DB7, initial 0, most significant bit first, no final inversion.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept;
std::array<std::uint8_t, 19> opus_head(std::uint32_t rate, std::uint16_t pre_skip, ChannelLayout layout) noexcept;
std::vector<std::uint8_t> opus_tags(std::span<const std::string> comments);
IoError ended_error();

}  // namespace ogg
}  // namespace brenvo::media
