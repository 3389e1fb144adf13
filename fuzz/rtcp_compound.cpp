// Arbitrary datagrams through the RTCP readers and validators. Every packet read is
// written back with the writers where they can express it, and the rewrite must read
// to the same values.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "rtp/wire.h"

namespace {

using namespace brenvo;

// Aborts rather than using assert, so a failed check stops the run even in a build with NDEBUG
// defined.
void check(bool ok) {
    if (!ok) std::abort();
}

// The sizes are compared first because this form of std::equal reads as many bytes from b as a
// holds, and would run past a shorter b.
bool same(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

// Both constants live at namespace scope because kChunk holds a span over kCname, not a copy, and
// the compounds built below hold spans over kChunk.
const rtcp::SdesItem kCname{rtcp::kSdesCname, as_bytes("fuzz@example")};
const rtcp::SdesChunk kChunk{1, std::span<const rtcp::SdesItem>(&kCname, 1)};

std::vector<rtcp::ReportBlock> blocks_of(const rtcp::ReportBlocks& blocks) {
    std::vector<rtcp::ReportBlock> out;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        out.push_back(blocks[i]);
        // A block read back writes the same 24 bytes.
        std::uint8_t raw[rtcp::kReportBlockSize];
        check(rtcp::write_report_block(out.back(), raw, 0) == rtcp::kReportBlockSize);
        // Block i starts at i times the block size, so the third block is compared with raw bytes
        // 48 to 71.
        check(same(ByteView(raw), blocks.raw().subspan(i * rtcp::kReportBlockSize, rtcp::kReportBlockSize)));
    }
    return out;
}

// Writes the compound and reads its first packet back.
std::vector<std::uint8_t> write(const rtcp::RtcpCompound& c) {
    std::vector<std::uint8_t> out(rtcp::compound_length(c).total);
    auto n = rtcp::write_compound(c, out);
    // The buffer has exactly the computed total length, so this also holds compound_length and
    // write_compound to the same size.
    check(n.has_value() && *n == out.size());
    check(rtcp::validate_compound(out).has_value());
    return out;
}

// Takes one packet read from the input. A body of a kind not tested for below matches no branch
// and passes without a rewrite.
void rewrite(const rtcp::RtcpPacket& packet) {
    if (const auto* sr = std::get_if<rtcp::SenderReportView>(&packet.body)) {
        const auto blocks = blocks_of(sr->blocks);
        rtcp::RtcpCompound c;
        c.report = rtcp::SenderReport{blocks, sr->ntp_timestamp, sr->rtp_timestamp, sr->packet_count, sr->octet_count,
                                      sr->ssrc};
        c.sdes = std::span<const rtcp::SdesChunk>(&kChunk, 1);
        const auto out = write(c);
        // The report comes first in the compound, so reading one packet is enough; the SDES after
        // it is there to make the compound valid.
        const auto back = rtcp::parse_packet(out);
        check(back.has_value());
        const auto* again = std::get_if<rtcp::SenderReportView>(&back->body);
        check(again && again->ntp_timestamp == sr->ntp_timestamp && again->rtp_timestamp == sr->rtp_timestamp &&
              again->packet_count == sr->packet_count && again->octet_count == sr->octet_count &&
              again->ssrc == sr->ssrc && same(again->blocks.raw(), sr->blocks.raw()));
    } else if (const auto* rr = std::get_if<rtcp::ReceiverReportView>(&packet.body)) {
        const auto blocks = blocks_of(rr->blocks);
        rtcp::RtcpCompound c;
        c.report = rtcp::ReceiverReport{rr->ssrc, blocks};
        c.sdes = std::span<const rtcp::SdesChunk>(&kChunk, 1);
        const auto out = write(c);
        const auto back = rtcp::parse_packet(out);
        check(back.has_value());
        const auto* again = std::get_if<rtcp::ReceiverReportView>(&back->body);
        check(again && again->ssrc == rr->ssrc && same(again->blocks.raw(), rr->blocks.raw()));
    } else if (const auto* sdes = std::get_if<rtcp::SdesView>(&packet.body)) {
        std::vector<std::vector<rtcp::SdesItem>> items;
        std::vector<std::uint32_t> ssrcs;
        auto cursor = sdes->chunk_cursor();
        while (auto chunk = cursor.next()) {
            ssrcs.push_back(chunk->ssrc);
            items.emplace_back();
            auto ic = chunk->item_cursor();
            while (auto item = ic.next()) items.back().push_back({item->type, item->text});
        }
        // The count the view reports must equal the number of chunks the cursor really yields.
        check(ssrcs.size() == sdes->count);
        // A CNAME chunk first, so that the rewrite is a valid compound.
        std::vector<rtcp::SdesChunk> chunks = {kChunk};
        // The spans over items[i] are taken only now, when no inner vector grows any more; a later
        // push_back could move the elements they point at.
        for (std::size_t i = 0; i < ssrcs.size(); ++i) chunks.push_back({ssrcs[i], items[i]});
        // The added CNAME chunk can push a full packet one past the limit, and such a packet is
        // left without a rewrite.
        if (chunks.size() > rtcp::kMaxChunks) return;
        rtcp::RtcpCompound c;
        c.report = rtcp::ReceiverReport{};
        c.sdes = chunks;
        const auto out = write(c);
        // Skips the empty receiver report in front: 4 bytes of header and 4 of SSRC, with no
        // blocks.
        const auto back = rtcp::parse_packet(ByteView(out).subspan(8));
        check(back.has_value());
        const auto* again = std::get_if<rtcp::SdesView>(&back->body);
        check(again && again->count == chunks.size());
        auto ac = again->chunk_cursor();
        // Steps over the added CNAME chunk, so that the next chunk read lines up with ssrcs[0].
        check(ac.next().has_value());
        for (std::size_t i = 0; i < ssrcs.size(); ++i) {
            auto chunk = ac.next();
            check(chunk && chunk->ssrc == ssrcs[i]);
            auto ic = chunk->item_cursor();
            for (const auto& item : items[i]) {
                auto read = ic.next();
                check(read && read->type == item.type && same(read->text, item.text));
            }
            // The rewritten chunk must end where the original did, with no extra item.
            check(!ic.next().has_value());
        }
    } else if (const auto* bye = std::get_if<rtcp::ByeView>(&packet.body)) {
        std::vector<std::uint32_t> ssrcs;
        for (std::size_t i = 0; i < bye->source_count(); ++i) ssrcs.push_back(bye->source(i));
        const rtcp::ByeDescription d{ssrcs, bye->reason};
        // Room for the header, 4 bytes a source, and the longest reason: one length byte plus 255
        // of text. Two sources give 4 + 8 + 256 = 268.
        std::vector<std::uint8_t> out(4 + 4 * ssrcs.size() + 256);
        auto n = rtcp::write_bye(d, out);
        check(n.has_value());
        // The buffer is sized for the worst case, so only the *n bytes written are read back.
        const auto back = rtcp::parse_packet(ByteView(out).first(*n));
        check(back.has_value() && back->length == *n);
        const auto* again = std::get_if<rtcp::ByeView>(&back->body);
        check(again && same(again->ssrcs, bye->ssrcs) && again->reason.has_value() == bye->reason.has_value());
        if (bye->reason) check(same(*again->reason, *bye->reason));
    } else if (const auto* xr = std::get_if<rtcp::XrView>(&packet.body)) {
        // Fits the largest case: 4 bytes of header, 4 of SSRC and a 36-byte VoIP metrics block.
        std::uint8_t out[44];
        const rtcp::XrDescription d =
            xr->voip_metrics ? rtcp::XrDescription{xr->ssrc, *xr->voip_metrics}
                             : rtcp::XrDescription{xr->ssrc, rtcp::XrWithoutBlocks{}};
        const auto n = rtcp::write_xr(d, out);
        check(n.has_value());
        const auto back = rtcp::parse_packet(ByteView(out, *n));
        check(back.has_value());
        const auto* again = std::get_if<rtcp::XrView>(&back->body);
        // Only the SSRC and the VoIP metrics go into the description, so only they are compared.
        check(again && again->ssrc == xr->ssrc && again->voip_metrics == xr->voip_metrics);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    const bool compound = rtcp::validate_compound(input).has_value();
    const auto received = rtcp::validate_received(input, true);
    const auto strict = rtcp::validate_received(input, false);
    // What passes without reduced size passes with it, and a valid compound is never reduced size.
    if (strict) check(received.has_value() && !strict->reduced_size);
    if (compound && received) check(!received->reduced_size);

    ByteView rest = input;
    // Runs whatever the validators said, so packets from rejected datagrams are rewritten too. An
    // unreadable packet ends the walk, as it gives no length to step over.
    while (!rest.empty()) {
        auto packet = rtcp::parse_packet(rest);
        if (!packet) break;
        // The lower bound makes every turn advance, and the upper one keeps the subspan below
        // within rest.
        check(packet->length >= 4 && packet->length <= rest.size());
        rewrite(*packet);
        rest = rest.subspan(packet->length);
    }

    std::vector<std::uint16_t> lost;
    // Reads the same bytes again as big-endian sequence numbers, at most 64, in any order and with
    // repeats. An odd last byte is dropped.
    for (std::size_t i = 0; i + 1 < size && lost.size() < 64; i += 2) {
        lost.push_back(static_cast<std::uint16_t>((data[i] << 8) | data[i + 1]));
    }
    // Copied before the call, so the check below uses the numbers as read, whatever happens to
    // lost.
    const auto want = lost;
    const auto entries = rtcp::build_nack_entries(lost);
    // Every lost number is covered by some entry.
    for (const std::uint16_t seq : want) {
        bool covered = false;
        for (const auto& e : entries) {
            // The cast keeps the distance modulo 65536, so it works across the wrap: seq 2 with
            // pid 65535 gives 3.
            const auto d = static_cast<std::uint16_t>(seq - e.pid);
            // Bit k of blp stands for pid + k + 1, so a distance of 3 tests bit 2. Testing d == 0
            // first and d <= 16 keeps the shift between 0 and 15.
            covered = covered || d == 0 || (d <= 16 && ((e.blp >> (d - 1)) & 1u));
        }
        check(covered);
    }
    if (!entries.empty()) {
        // 12 bytes for the header and two SSRCs, then 4 for each entry's pid and blp.
        std::vector<std::uint8_t> nack(12 + 4 * entries.size());
        check(rtcp::write_generic_nack(1, 2, entries, nack).has_value());
        // The NACK stands alone with no report before it, so reduced size has to be allowed here.
        check(rtcp::validate_received(nack, true).has_value());
    }
    return 0;
}
