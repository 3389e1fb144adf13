#pragma once
// Test helper: what tshark makes of datagrams the test hands it, written to a
// pcap file of its own.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "command.h"
#include "pcap.h"
#include "sip_harness.h"
#include "temp_path.h"

namespace brenvo::test::tshark {

// `fields` holds the wanted fields of each frame joined by '|', one line per
// frame; `flagged` the numbers of the frames tshark finds malformed or warns
// about, empty when none.
struct Reading {
    std::string fields;
    std::string flagged;
};

// `options` go before the fields (decoding choices such as "-E aggregator=~" or
// "--enable-heuristic rtp_udp").
inline Reading read(const std::vector<pcap::Datagram>& datagrams, const std::vector<std::string>& fields,
                    const std::string& options = {}) {
    const std::string path = temp_path("tshark-frames.pcap");
    const auto bytes = pcap::file(datagrams);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const std::string base = "'" + sip::tshark_program() + "' -n " + options + " -r '" + path + "'";
    std::string wanted;
    for (const std::string& f : fields) wanted += " -e " + f;
    Reading r;
    r.fields = run_output(base + " -T fields -E separator='|'" + wanted + " 2>/dev/null");
    r.flagged =
        run_output(base + " -Y '_ws.malformed || _ws.expert.severity >= warning' -T fields -e frame.number 2>/dev/null");
    std::remove(path.c_str());
    return r;
}

}  // namespace brenvo::test::tshark
