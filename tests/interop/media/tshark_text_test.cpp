// Real-time text between two call medias over loopback UDP sockets, every
// packet the sender put on the wire captured and read by tshark (RTP, and
// RFC 2198 RED with the T.140 blocks inside; this tshark has no T.140
// dissector of its own, so the blocks are read as RED's block bytes). tshark's
// reading is the oracle: each packet's primary block comes back as the
// redundant blocks of the next packets with the timestamp offsets between
// them, the primaries in order are the typed text, and the far media, behind
// losses, hears what was typed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "interop/command.h"
#include "interop/pcap.h"
#include "rtp/wire.h"
#include "temp_path.h"
#include "udp_media.h"

namespace brenvo::call_media::interop {
namespace {

const std::string kTshark = BRENVO_TSHARK;
constexpr std::uint16_t kTextPort = 5012;
constexpr std::uint8_t kT140Pt = 98;
constexpr std::uint8_t kRedPt = 100;

std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::vector<std::string> split(const std::string& s, char by) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, by)) out.push_back(part);
    if (!s.empty() && s.back() == by) out.emplace_back();
    return out;
}

// One packet as tshark read it.
struct Read {
    std::uint32_t sequence = 0, timestamp = 0;
    std::vector<std::string> payload_types;  // RED's own first, then one per block
    std::vector<std::uint32_t> offsets;      // per redundant block
    std::vector<std::string> blocks;         // hex, oldest first, the primary last ("" for an empty one)
};

struct TextCase {
    const char* what;
    bool redundancy;
    std::set<std::uint16_t> lost;  // sequence numbers (from the first) the far end never gets
    std::string heard;             // what it hears
    std::uint32_t missing;
};

class TsharkText : public ::testing::TestWithParam<TextCase> {};

SharedCallMedia text_media(std::uint32_t ssrc, const SocketAddress& far_text) {
    endpoint::IdentifierGenerator g{};
    MediaBuild c;
    c.codec = media::CodecKind::Pcmu;
    c.payload_type = 0;
    c.remote = SocketAddress(far_text.ip(), 40000);
    c.ssrc = ssrc;
    c.seed = ssrc;
    c.now = Instant::from_millis(1'000'000);
    return *build(std::move(c), g);
}

TEST_P(TsharkText, PacketsReadAsSentAndTheFarEndHearsTheText) {
    if (kTshark.empty()) GTEST_SKIP() << "tshark is not installed";
    const TextCase& c = GetParam();
    lb::Socket a_socket = lb::udp_socket(), b_socket = lb::udp_socket();
    SharedCallMedia a = text_media(0x7E570001, b_socket.local()), b = text_media(0x7E570002, a_socket.local());
    Instant now = Instant::from_millis(1'000'000);
    const auto describe = [&](const SocketAddress& to) {
        TextDescription d;
        d.remote = to;
        d.send = TextPayloadTypes{kT140Pt, c.redundancy, kRedPt};
        d.receive = d.send;
        return d;
    };
    configure_text(*a, describe(b_socket.local()), now);
    configure_text(*b, describe(a_socket.local()), now);

    const std::vector<std::string> typed = {"Hello", " there", ", caf\xC3\xA9", "\r\n", "ok?"};
    std::vector<test::pcap::Datagram> sent;
    std::optional<std::uint16_t> first;
    std::string heard;
    std::uint32_t missing = 0;
    std::size_t next = 0;
    for (int tick = 0; tick < 60; ++tick) {
        if (tick % 4 == 0 && next < typed.size()) {
            ASSERT_TRUE(send_text(*a, as_bytes(typed[next++])));
        }
        while (auto d = poll_text(*a, now)) {
            ASSERT_EQ(d->destination, b_socket.local());
            const auto header = rtp::parse_header(d->payload);
            ASSERT_TRUE(header.has_value());
            if (!first) first = header->sequence;
            sent.push_back({kTextPort, Bytes(d->payload.begin(), d->payload.end())});
            const auto n = static_cast<std::uint16_t>(header->sequence - *first);
            if (!c.lost.count(n)) {
                ASSERT_TRUE(lb::send_to(a_socket, *d->destination, d->payload));
            }
        }
        while (auto r = lb::receive_from(b_socket, 2)) {
            EXPECT_TRUE(receive_text(*b, r->bytes, r->from, now)) << "from " << r->from.to_string();
        }
        (void)text_timers(*b, now);
        for (const auto& e : b->outbox) {
            if (const auto* t = e.get<MediaEvent::TextReceived>()) {
                heard += t->text;
                missing += t->missing;
            }
        }
        b->outbox.clear();
        now = now.saturating_add(Duration::from_millis(100));
    }
    ASSERT_GE(sent.size(), typed.size());

    // tshark's reading of every packet sent.
    const std::string path = test::temp_path(std::string("text-") + c.what + ".pcap");
    const auto file = test::pcap::file(sent);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    const std::string base = kTshark + " -n -r " + path + " -d udp.port==" + std::to_string(kTextPort) +
                             ",rtp -d rtp.pt==" + std::to_string(kRedPt) + ",rtp_rfc2198";
    const std::string bad = test::run_output(
        base + " -Y '_ws.malformed || _ws.expert.severity >= warning' -T fields -e frame.number 2>/dev/null");
    EXPECT_EQ(bad, "") << bad;
    const std::string out = test::run_output(
        base + " -T fields -E 'separator=;' -E occurrence=a -E aggregator=, -e rtp.seq -e rtp.timestamp -e rtp.p_type"
               " -e rtp.timestamp-offset -e rtp.payload 2>/dev/null");
    std::vector<Read> reads;
    for (const std::string& line : split(out, '\n')) {
        if (line.empty()) continue;
        const auto f = split(line, ';');
        ASSERT_EQ(f.size(), 5u) << line;
        Read r;
        r.sequence = static_cast<std::uint32_t>(std::stoul(f[0]));
        r.timestamp = static_cast<std::uint32_t>(std::stoul(f[1]));
        r.payload_types = split(f[2], ',');
        for (const auto& o : split(f[3], ',')) {
            if (!o.empty()) r.offsets.push_back(static_cast<std::uint32_t>(std::stoul(o)));
        }
        auto payloads = split(f[4], ',');
        if (c.redundancy && !payloads.empty()) payloads.erase(payloads.begin());  // the whole RED payload
        for (auto& p : payloads) r.blocks.push_back(p == "<MISSING>" ? std::string() : p);
        reads.push_back(std::move(r));
    }
    ASSERT_EQ(reads.size(), sent.size()) << out;

    std::string primaries;
    for (std::size_t k = 0; k < reads.size(); ++k) {
        const Read& r = reads[k];
        EXPECT_EQ(r.sequence, static_cast<std::uint16_t>(*first + k)) << "packet " << k;
        ASSERT_FALSE(r.blocks.empty()) << "packet " << k;
        primaries += r.blocks.back();
        if (!c.redundancy) {
            EXPECT_EQ(r.payload_types, std::vector<std::string>{std::to_string(kT140Pt)}) << "packet " << k;
            continue;
        }
        // RED, then T.140 for every block; as many redundant blocks as packets
        // before it, up to two generations, each the primary of that packet.
        ASSERT_EQ(r.payload_types.size(), r.blocks.size() + 1) << "packet " << k;
        EXPECT_EQ(r.payload_types[0], std::to_string(kRedPt));
        for (std::size_t i = 1; i < r.payload_types.size(); ++i) EXPECT_EQ(r.payload_types[i], std::to_string(kT140Pt));
        const std::size_t generations = std::min<std::size_t>(k, 2);
        ASSERT_EQ(r.blocks.size(), generations + 1) << "packet " << k;
        ASSERT_EQ(r.offsets.size(), generations) << "packet " << k;
        for (std::size_t g = 1; g <= generations; ++g) {
            const Read& earlier = reads[k - g];
            const std::size_t at = generations - g;  // oldest first
            EXPECT_EQ(r.blocks[at], earlier.blocks.back()) << "packet " << k << ", generation " << g;
            EXPECT_EQ(r.offsets[at], r.timestamp - earlier.timestamp) << "packet " << k << ", generation " << g;
        }
    }
    // The first packet opens with the byte-order mark; the primaries in order are all that was typed.
    std::string all;
    for (const auto& t : typed) all += t == "\r\n" ? std::string("\xE2\x80\xA8") : t;  // CRLF goes as U+2028
    EXPECT_EQ(primaries, hex("\xEF\xBB\xBF" + all)) << c.what;
    std::string packets;  // what each packet carried first, for a failure's message
    for (std::size_t k = 0; k < reads.size(); ++k) packets += std::to_string(k) + ":" + reads[k].blocks.back() + " ";
    EXPECT_EQ(heard, c.heard) << c.what << "; primaries " << packets;
    EXPECT_EQ(missing, c.missing) << c.what;
    std::error_code ec;
    if (!::testing::Test::HasFailure()) std::filesystem::remove(path, ec);
}

INSTANTIATE_TEST_SUITE_P(
    Text, TsharkText,
    ::testing::Values(
        TextCase{"plain", false, {}, "Hello there, caf\xC3\xA9\xE2\x80\xA8ok?", 0},
        TextCase{"red", true, {}, "Hello there, caf\xC3\xA9\xE2\x80\xA8ok?", 0},
        // Two in a row lost: the third packet's two generations repair both.
        TextCase{"red_two_lost", true, {1, 2}, "Hello there, caf\xC3\xA9\xE2\x80\xA8ok?", 0},
        // Three in a row lost: the oldest is gone for good, marked once where it stood,
        // " there" with it; the two after it are repaired.
        TextCase{"red_three_lost", true, {2, 3, 4}, "Hello\xEF\xBF\xBD, caf\xC3\xA9\xE2\x80\xA8ok?", 1},
        // The packet gone for good carried only redundancy: the far end cannot know
        // it was empty and marks the gap all the same (RFC 4103 section 4.5).
        TextCase{"red_empty_lost", true, {1, 2, 3}, "Hello\xEF\xBF\xBD there, caf\xC3\xA9\xE2\x80\xA8ok?", 1}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace brenvo::call_media::interop
