/*
 * Looks up what an RTP payload number means when no rtpmap has to say so. rtpmap_or_static() asks
 * the two descriptions first and falls back on static_payload(), which scans a fixed table.
 */
#include "core/sdp/payload.h"

#include <array>
#include <string_view>

namespace brenvo::sdp {

namespace {

struct StaticEntry {
    std::uint8_t payload_type;
    std::string_view encoding;
    std::uint32_t clock_rate;
    std::string_view params;  // empty: none
};

// The scan compares numbers, so neither order nor gaps matter to it.
constexpr std::array<StaticEntry, 24> kStatic{{
    {0, "PCMU", 8000, ""},    {3, "GSM", 8000, ""},     {4, "G723", 8000, ""},     {5, "DVI4", 8000, ""},
    {6, "DVI4", 16000, ""},   {7, "LPC", 8000, ""},     {8, "PCMA", 8000, ""},     {9, "G722", 8000, ""},
    {10, "L16", 44100, "2"},  {11, "L16", 44100, ""},   {12, "QCELP", 8000, ""},   {13, "CN", 8000, ""},
    {14, "MPA", 90000, ""},   {15, "G728", 8000, ""},   {16, "DVI4", 11025, ""},   {17, "DVI4", 22050, ""},
    {18, "G729", 8000, ""},   {25, "CelB", 90000, ""},  {26, "JPEG", 90000, ""},   {28, "nv", 90000, ""},
    {31, "H261", 90000, ""},  {32, "MPV", 90000, ""},   {33, "MP2T", 90000, ""},   {34, "H263", 90000, ""},
}};

}  // namespace

std::optional<Rtpmap> static_payload(std::uint8_t payload_type) {
    for (const StaticEntry& e : kStatic) {
        if (e.payload_type != payload_type) continue;
        Rtpmap r;
        r.payload_type = payload_type;
        r.encoding = std::string(e.encoding);
        r.clock_rate = e.clock_rate;
        // Empty params stay unset instead of becoming an empty string: 11 has none, 10 has "2".
        if (!e.params.empty()) r.params = std::string(e.params);
        return r;
    }
    return std::nullopt;
}

std::optional<Rtpmap> rtpmap_or_static(const MediaDescription& first, const MediaDescription& second,
                                       std::uint8_t payload_type) {
    // A written rtpmap wins even for a number in the table. For 96, which has no entry, the result
    // is empty when neither side maps it.
    if (auto r = rtpmap_for(first, payload_type)) return r;
    if (auto r = rtpmap_for(second, payload_type)) return r;
    return static_payload(payload_type);
}

}  // namespace brenvo::sdp
