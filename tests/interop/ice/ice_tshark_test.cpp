// tshark's STUN dissector on the checks our agent sends: USERNAME, PRIORITY,
// USE-CANDIDATE only on the nominating check, ICE-CONTROLLING or -CONTROLLED,
// MESSAGE-INTEGRITY and FINGERPRINT, in that order, with the values we put in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "interop/command.h"
#include "interop/pcap.h"
#include "nat/ice/agent.h"

namespace brenvo::ice {
namespace {

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, sep)) out.push_back(item);
    // getline yields nothing for an empty last field, so "1\t" would come back as just "1". The
    // extra empty item keeps that column: a row whose final malformed field is empty ends in a tab
    // and must still split into 6. An empty input gives no items at all.
    if (!s.empty() && s.back() == sep) out.emplace_back();
    return out;
}

TEST(IceTshark, ChecksCarryAttributesInOrder) {
    if (std::string(BRENVO_TSHARK).empty()) GTEST_SKIP() << "tshark is not installed";
    struct Case {
        IceRole role;
        bool nominate;
        std::string want_types;
    };
    // The role picks 0x802a or 0x8029, and 0x0025 appears only in the row that nominates.
    // Datagrams are appended in this order, so output line i belongs to cases[i].
    const Case cases[] = {
        {IceRole::Controlling, true, "0x0006,0x0024,0x0025,0x802a,0x0008,0x8028"},
        {IceRole::Controlling, false, "0x0006,0x0024,0x802a,0x0008,0x8028"},
        {IceRole::Controlled, false, "0x0006,0x0024,0x8029,0x0008,0x8028"},
    };
    std::vector<brenvo::test::pcap::Datagram> datagrams;
    const std::uint64_t tie = 0x0123456789ABCDEFull;
    for (const auto& c : cases) {
        IceAgent a = new_agent({}, *new_local_credentials("loca", "localpassword0123456789"), c.role, tie).value();
        const std::vector<std::uint8_t> ru = {'r', 'e', 'm', 'o'};
        const std::string rp = "remotepassword012345678";
        // The remote fragment comes first in USERNAME, so "remo" and "loca" must show up as
        // "remo:loca".
        const auto bytes = check_request(a, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2}, a.local_credentials.ufrag, ru,
                                         as_bytes(rp), prflx_priority(65535, 1), c.nominate);
        ASSERT_TRUE(bytes);
        datagrams.push_back({3478, *bytes});
    }
    const auto path = std::filesystem::temp_directory_path() / ("brenvo-ice-" + std::to_string(::getpid()) + ".pcap");
    {
        const auto file = brenvo::test::pcap::file(datagrams);
        // The enclosing block closes the stream, so the capture is flushed to disk before tshark
        // opens it.
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    // With occurrence=a and a comma aggregator, the attribute types of one packet share a single
    // column in wire order. The six -e options therefore give six tab-separated columns.
    const std::string out = brenvo::test::run_output(
        std::string(BRENVO_TSHARK) + " -r " + path.string() +
        " -T fields -E separator=/t -E occurrence=a -E aggregator=, -e stun.att.type -e stun.att.username"
        " -e stun.att.priority -e stun.att.tie-breaker -e stun.att.crc32.status -e _ws.malformed 2>/dev/null");
    std::filesystem::remove(path);
    const auto lines = split(out, '\n');
    // The output ends in a newline, for which split adds an empty last line, hence at least as
    // many lines as cases.
    ASSERT_GE(lines.size(), std::size(cases)) << out;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const auto f = split(lines[i], '\t');
        ASSERT_EQ(f.size(), 6u) << lines[i];
        EXPECT_EQ(f[0], cases[i].want_types);
        EXPECT_EQ(f[1], "remo:loca");
        EXPECT_EQ(f[2], std::to_string(prflx_priority(65535, 1)));
        // The literal pins the formula itself, since the line above would still pass if
        // prflx_priority were wrong on both sides.
        EXPECT_EQ(f[2], "1862270975");  // 110 x 2^24 + 65535 x 2^8 + 255
        EXPECT_EQ(f[3], "0123456789abcdef");
        EXPECT_EQ(f[4], "1");
        EXPECT_EQ(f[5], "");
    }
}

}  // namespace
}  // namespace brenvo::ice
