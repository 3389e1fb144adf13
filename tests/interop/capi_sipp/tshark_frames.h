#pragma once
// tshark's reading of datagrams a test kept, frame by frame and field by field,
// each occurrence of a field apart.

#include <sstream>
#include <string>
#include <vector>

#include "../tshark_fields.h"

namespace brenvo::test::capi_sipp {

inline std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, by)) out.push_back(item);
    if (!text.empty() && text.back() == by) out.emplace_back();
    return out;
}

// One line per frame, one cell per field, each field's occurrences apart.
using Frames = std::vector<std::vector<std::vector<std::string>>>;
inline Frames decode(const std::vector<pcap::Datagram>& datagrams, const std::vector<std::string>& fields,
                     const std::string& options, std::string* flagged = nullptr) {
    const tshark::Reading r = tshark::read(datagrams, fields, "-E aggregator='~' -E occurrence=a " + options);
    if (flagged != nullptr) *flagged = r.flagged;
    Frames frames;
    // A frame whose fields are all absent is an empty line of its own.
    std::vector<std::string> lines = split(r.fields, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    for (const std::string& line : lines) {
        std::vector<std::vector<std::string>> cells;
        for (const std::string& cell : split(line, '|')) {
            cells.push_back(cell.empty() ? std::vector<std::string>{} : split(cell, '~'));
        }
        cells.resize(fields.size());
        frames.push_back(std::move(cells));
    }
    return frames;
}

}  // namespace brenvo::test::capi_sipp
