// tshark as an independent reader of the SDP bodies the library writes: each
// body goes into a SIP INVITE (an answer into a 200 response), text2pcap puts
// the messages into one capture over UDP 5060, and tshark's SIP and SDP
// dissectors must read every one with no malformed packet and no expert
// warning or error, and see the media lines and keys that we wrote. Without
// text2pcap the capture is written by our own pcap writer instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "../command.h"
#include "../pcap.h"
#include "base/hex.h"
#include "bodies.h"
#include "core/sdp/crypto.h"
#include "core/sdp/parse.h"

namespace brenvo::sdp {
namespace {

// Builds the whole SIP message around one body. The number n goes into the Call-ID, the Via branch
// and the tags, so each message stands for a call of its own and tshark has no reason to link two
// of them. Only the answer has a To tag, since an initial INVITE goes out before the other side
// has chosen one.
std::string sip_message(const interop::Body& body, std::size_t n) {
    const std::string call = "Call-ID: sdp-interop-" + std::to_string(n) + "@192.0.2.1\r\n";
    std::string head;
    if (body.answer) {
        head = "SIP/2.0 200 OK\r\n"
               "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-" + std::to_string(n) + "\r\n"
               "From: <sip:alice@example.com>;tag=a" + std::to_string(n) + "\r\n"
               "To: <sip:bob@example.com>;tag=b" + std::to_string(n) + "\r\n" + call +
               "CSeq: 1 INVITE\r\nContact: <sip:bob@198.51.100.2:5060>\r\n";
    } else {
        head = "INVITE sip:bob@example.com SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-" + std::to_string(n) + "\r\n"
               "Max-Forwards: 70\r\n"
               "From: <sip:alice@example.com>;tag=a" + std::to_string(n) + "\r\n"
               "To: <sip:bob@example.com>\r\n" + call +
               "CSeq: 1 INVITE\r\nContact: <sip:alice@192.0.2.1:5060>\r\n";
    }
    // Content-Length has to be the body's exact byte count, and the empty line ends the headers.
    // The body follows unchanged, so what tshark reads is byte for byte what the library wrote.
    return head + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.text.size()) +
           "\r\n\r\n" + body.text;
}

// text2pcap's input: each packet an offset-0 hex dump.
std::string hex_dump(const std::vector<std::string>& packets) {
    std::string out;
    static constexpr char kDigits[] = "0123456789abcdef";
    for (const auto& p : packets) {
        for (std::size_t i = 0; i < p.size(); i += 16) {
            for (int shift = 20; shift >= 0; shift -= 4) out += kDigits[(i >> shift) & 15];
            for (std::size_t k = i; k < p.size() && k < i + 16; ++k) {
                // The cast keeps bytes from 0x80 up positive; a negative char would index kDigits
                // out of range.
                const auto b = static_cast<unsigned char>(p[k]);
                out += ' ';
                out += kDigits[b >> 4];
                out += kDigits[b & 15];
            }
            out += '\n';
        }
        out += '\n';
    }
    return out;
}

// Keeps empty pieces, so columns hold their position: "a,,b" gives "a", "" and "b", and an empty
// text gives one empty piece.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

constexpr unsigned kWarning = 0x00600000;  // expert severity "warning"; "error" is above it

// One index ties everything together: body i becomes packet i, frame number i + 1 and output row
// i. Every step up to the comparison has to keep that order.
TEST(SdpTshark, OurBodiesReadCleanlyInsideSipMessages) {
    const std::string tshark = BRENVO_TSHARK, text2pcap = BRENVO_TEXT2PCAP;
    if (tshark.empty() || !std::filesystem::exists(tshark)) GTEST_SKIP() << "tshark is not installed";

    const auto bodies = interop::our_bodies();
    // A lower bound on the list, so that the loops below can't pass by having nothing to compare.
    ASSERT_GE(bodies.size(), 30u);
    std::vector<std::string> packets;
    for (std::size_t i = 0; i < bodies.size(); ++i) packets.push_back(sip_message(bodies[i], i));

    const auto dir = std::filesystem::temp_directory_path() / ("brenvo-sdp-tshark-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    if (!text2pcap.empty() && std::filesystem::exists(text2pcap)) {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before text2pcap opens it.
        std::ofstream(dir / "dump.txt") << hex_dump(packets);
        test::run_output("'" + text2pcap + "' -q -u 5060,5060 '" + (dir / "dump.txt").string() + "' '" +
                         (dir / "capture.pcap").string() + "' 2>&1");
    } else {
        std::vector<test::pcap::Datagram> datagrams;
        for (const auto& p : packets) datagrams.push_back({5060, std::vector<std::uint8_t>(p.begin(), p.end())});
        const auto bytes = test::pcap::file(datagrams);
        std::ofstream(dir / "capture.pcap", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // The order of the -e options fixes the indices used below, from f[0] for frame.number to
    // f[14] for sdp.mime.type. Repeated values of a field are joined by commas in one cell, and
    // stderr is dropped so that notices don't turn into extra rows.
    const std::string rows = test::run_output(
        "'" + tshark + "' -n -r '" + (dir / "capture.pcap").string() +
        "' -d udp.port==5060,sip -T fields -E separator=/t -E occurrence=a -E aggregator=, "
        "-e frame.number -e sip.Method -e sip.Status-Code -e sdp.version -e _ws.malformed "
        "-e _ws.expert.severity -e _ws.expert.message -e sdp.media.media -e sdp.media.port -e sdp.media.proto "
        "-e sdp.media -e sdp.crypto.crypto_suite -e sdp.crypto.master_key -e sdp.crypto.master_salt "
        "-e sdp.mime.type 2>/dev/null");
    std::filesystem::remove_all(dir);

    std::vector<std::vector<std::string>> frames;
    std::istringstream lines(rows);
    std::string line;
    while (std::getline(lines, line)) {
        auto f = split(line, '\t');
        // Pads a short row to the 15 fields asked for, so that every f[...] below exists and a
        // lacking cell fails its comparison instead of being read out of range.
        f.resize(15);
        frames.push_back(std::move(f));
    }
    // Fatal, because the loop below indexes frames by body number.
    ASSERT_EQ(frames.size(), bodies.size()) << rows;

    int keys_seen = 0;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        SCOPED_TRACE(bodies[i].name);
        const auto& f = frames[i];
        EXPECT_EQ(f[0], std::to_string(i + 1));
        EXPECT_EQ(bodies[i].answer ? f[2] : f[1], bodies[i].answer ? "200" : "INVITE");
        EXPECT_EQ(f[3], "0") << "no SDP seen";
        EXPECT_TRUE(f[4].empty()) << "malformed: " << f[6];
        // One frame can carry several expert items, so the cell is a list. With no item the split
        // gives one empty piece, which is skipped because std::stoul throws on it.
        for (const auto& severity : split(f[5], ',')) {
            if (severity.empty()) continue;
            EXPECT_LT(std::stoul(severity), kWarning) << f[6] << "\n" << bodies[i].text;
        }
        // The expected values come from our own parser reading the same text, so the test compares
        // two readers rather than fixed strings.
        const auto d = parse_default(as_bytes(bodies[i].text));
        ASSERT_TRUE(d);
        std::vector<std::string> media, ports, protos, lines;
        for (const auto& m : d->media) {
            media.push_back(m.media);
            ports.push_back(std::to_string(m.port));
            protos.push_back(m.proto);
            // Rebuilds the value of the m= line, for example "audio 4000 RTP/AVP 0 101" from port
            // 4000 and the formats 0 and 101.
            std::string value = m.media + " " + std::to_string(m.port) + " " + m.proto;
            for (const auto& fmt : m.formats) value += " " + fmt;
            lines.push_back(value);
        }
        // Joins with the same comma that tshark was told to use, so two media lines compare as
        // "audio,video".
        const auto joined = [](const std::vector<std::string>& v) {
            std::string s;
            for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
            return s;
        };
        EXPECT_EQ(f[7], joined(media));
        EXPECT_EQ(f[8], joined(ports));
        EXPECT_EQ(f[9], joined(protos));
        EXPECT_EQ(f[10], joined(lines));
        // The keys tshark reads are the ones we wrote. It splits key and salt
        // for the RFC 4568 suites with 128-bit keys only.
        std::vector<std::string> suites, keys, salts;
        for (const auto& m : d->media) {
            for (const auto& c : crypto_attributes(m.attributes)) {
                suites.emplace_back(suite_name(c.suite));
                if (c.suite != SrtpSuite::AesCm80 && c.suite != SrtpSuite::AesCm32) continue;
                // Key and salt lie in one block, key first. For these suites that is 16 bytes of
                // key and 14 of salt.
                const auto bytes = c.keys[0].key_and_salt.view();
                keys.push_back(hex_lower(bytes.subspan(0, c.keys[0].key_length)));
                salts.push_back(hex_lower(bytes.subspan(c.keys[0].key_length)));
            }
        }
        if (!suites.empty()) {
            ++keys_seen;
            EXPECT_EQ(f[11], joined(suites));
            EXPECT_EQ(f[12], joined(keys));
            EXPECT_EQ(f[13], joined(salts));
        }
    }
    // keys_seen counts bodies with at least one crypto line, not single keys; this makes sure that
    // the key comparison really ran.
    EXPECT_GE(keys_seen, 3);
}

}  // namespace
}  // namespace brenvo::sdp
