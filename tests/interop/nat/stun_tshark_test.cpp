// tshark's STUN dissector reading the STUN and TURN messages we write: every
// attribute in the order and with the length our writers promise, FINGERPRINT
// checked good, and no expert or malformed marks.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../command.h"
#include "../pcap.h"
#include "nat/stun/integrity.h"
#include "nat/stun/message.h"
#include "nat/stun/probe.h"
#include "nat/stun/validate.h"
#include "nat/turn/channel.h"
#include "nat/turn/client.h"
#include "nat/turn/permission.h"
#include "../../nat/turn/turn_fixture.h"

namespace brenvo::turn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using stun::StunAttributeType;
using test::at_ms;
using stun::StunClass;

// Runs a TURN client against a scripted server through allocation, permission, channel and
// release, and keeps messages from both sides beside a hand-written list of the attributes they
// must carry. messages() does the collecting, and its steps must stay in order because they build
// on the client state left by earlier ones. The test then puts the bytes into a pcap file, one
// datagram per message, so entry i of the list is frame i + 1 and line i of tshark's output.
struct Attr {
    std::uint16_t type;
    std::uint16_t length;
    friend bool operator==(const Attr&, const Attr&) = default;
};
std::ostream& operator<<(std::ostream& o, const Attr& a) {
    return o << fmt::format("{:#06x}/{}", a.type, a.length);
}

struct Message {
    std::string name;
    Bytes bytes;
    std::vector<Attr> want;  // empty for ChannelData
};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// IPv4, which is why the peer address attribute 0x0012 is expected with length 8; an IPv6 peer
// would make it 20.
const SocketAddress kPeer = *SocketAddress::parse("192.0.2.99:40000");

// Byte arithmetic that wraps, so a seed gives the same id on every run: seed 200 starts with 6201
// mod 256 = 57, then 64.
stun::TransactionId tid(std::uint8_t seed) {
    stun::TransactionId id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
    return id;
}

// The TURN tests' scripted server drives the client; every message either side
// writes is kept with the attributes it must carry.
class StunTshark : public test::TurnFixture {
protected:
    // Feeds a server answer to the client and keeps it.
    Bytes fed(Bytes answer) {
        receive(client, answer, at_ms(0));
        top_up();
        return answer;
    }

    // The checks in here are EXPECTs because a function that returns a value cannot use ASSERT;
    // the caller stops on a recorded failure instead.
    std::vector<Message> messages() {
        std::vector<Message> out;
        // Lengths count the value alone, without the 4-byte attribute header or the padding:
        // "brenvo" is 6 here, though padding makes it 8 on the wire.
        const Attr fp{0x8028, 4};
        const Attr mi{0x0008, 20};
        const Attr software{0x8022, 6};
        const Attr user{0x0006, 5}, realm{0x0014, 11}, nonce{0x0015, 3};

        out.push_back({"binding probe", stun::probe_request(tid(200)), {fp}});

        auto s = settings();
        s.software = text("brenvo");
        s.requested_lifetime = Duration::from_secs(600);
        s.want_dont_fragment = true;
        s.even_port = EvenPortRequest::ReserveNext;
        s.family = FamilyRequest::V4;
        reset(std::move(s));
        // Expected twice, first without credentials and then, after the 401, with them appended.
        // 0x001A is a bare flag, hence its length of 0.
        const std::vector<Attr> allocate_attrs = {software,    {0x0019, 4}, {0x000D, 4},
                                                  {0x001A, 0}, {0x0018, 1}, {0x0017, 4}};
        EXPECT_EQ(allocate(client, at_ms(0)), kSent);
        const test::Seen first = one();
        std::vector<Attr> want = allocate_attrs;
        want.push_back(fp);
        out.push_back({"allocate", first.bytes, want});
        // The 401 must be fed before the next one(), since it makes the client write the
        // authenticated request. Its error attribute has 16 bytes: 4 with the code and 12 of
        // reason text.
        out.push_back({"401", fed(challenge(first)), {{0x0009, 16}, realm, nonce, fp}});
        const test::Seen second = one();
        want = allocate_attrs;
        want.insert(want.end(), {user, realm, nonce, mi, fp});
        out.push_back({"authenticated allocate", second.bytes, want});
        out.push_back({"allocate success", fed(allocate_ok(second, {kRelayed}, 600)),
                       {{0x0016, 8}, {0x000D, 4}, {0x0020, 8}, mi, fp}});
        EXPECT_EQ(client.state, TurnState::Allocated);

        want_permission(client, kPeer.ip(), at_ms(0));
        const test::Seen permission = one();
        out.push_back({"create permission", permission.bytes, {software, {0x0012, 8}, user, realm, nonce, mi, fp}});
        fed(answer(permission, StunClass::Success, {}, true));

        Bytes send;
        // With a permission but no channel yet, this call writes a Send indication; after the bind
        // below the same call writes ChannelData. The indication carries neither integrity nor
        // fingerprint.
        EXPECT_EQ(wrap_for_peer(client, kPeer, as_bytes("hello peer"), send), kSent);
        EXPECT_TRUE(client.dont_fragment_in_effect);
        out.push_back({"send indication", send, {{0x0012, 8}, {0x001A, 0}, {0x0013, 10}}});

        EXPECT_TRUE(bind_channel(client, kPeer, at_ms(0)).ok);
        const test::Seen bind = one();
        out.push_back({"channel bind", bind.bytes, {software, {0x000C, 4}, {0x0012, 8}, user, realm, nonce, mi, fp}});
        fed(answer(bind, StunClass::Success, {}, true));
        Bytes data;
        EXPECT_EQ(wrap_for_peer(client, kPeer, as_bytes("channel bytes"), data), kSent);
        out.push_back({"channel data", data, {}});

        EXPECT_EQ(deallocate(client, at_ms(0)), kSent);
        out.push_back({"release", one().bytes, {software, {0x000D, 4}, user, realm, nonce, mi, fp}});

        // SHA-256: the nonce announces password algorithms, the server lists MD5 and SHA-256.
        reset(settings());
        // This request and its 401 only prepare the client and are not recorded. The fresh
        // settings set no software text, so the list below starts at 0x0019.
        EXPECT_EQ(allocate(client, at_ms(0)), kSent);
        const test::Seen plain = one();
        fed(answer(
            plain, StunClass::Error,
            [](stun::StunMessage& m) {
                EXPECT_TRUE(stun::add_error_code(m, 401, "Unauthorized"));
                EXPECT_TRUE(stun::add_attribute(m, StunAttributeType::Realm, as_bytes(test::kRealm)));
                EXPECT_TRUE(stun::add_attribute(m, StunAttributeType::Nonce, as_bytes("obMatJos2gAAAnonce")));
                EXPECT_TRUE(stun::add_attribute(m, StunAttributeType::PasswordAlgorithms, Bytes{0, 1, 0, 0, 0, 2, 0, 0}));
            },
            false));
        // The client returns the 18-character nonce and the 8-byte algorithm list, names its
        // choice in 0x001D, and sends a 32-byte integrity value instead of the 20-byte one.
        out.push_back({"sha-256 allocate", one().bytes,
                       {{0x0019, 4}, user, realm, {0x0015, 18}, {0x8002, 8}, {0x001D, 4}, {0x001C, 32}, fp}});

        // A connectivity check and the answer to it.
        stun::StunMessage check = stun::new_message(StunClass::Request, stun::kBindingMethod, tid(201));
        EXPECT_TRUE(stun::add_attribute(check, StunAttributeType::Username, as_bytes("lite:remote")));
        EXPECT_TRUE(stun::add_attribute(check, StunAttributeType::Priority, Bytes{0x6e, 0, 1, 0xff}));
        EXPECT_TRUE(stun::add_attribute(check, StunAttributeType::IceControlling, Bytes(8, 0x5a)));
        EXPECT_TRUE(stun::add_attribute(check, StunAttributeType::UseCandidate, ByteView{}));
        // Integrity covers the attributes before it and the fingerprint must come last, so a new
        // attribute belongs above this line.
        EXPECT_TRUE(stun::add_integrity_sha1(check, as_bytes("lite-password-0123456789")));
        EXPECT_TRUE(stun::add_fingerprint(check));
        out.push_back({"connectivity check", check.bytes(), {{0x0006, 11}, {0x0024, 4}, {0x802A, 8}, {0x0025, 0}, mi, fp}});
        const auto reply = stun::success_response(stun::parse(check.bytes()).value(), kMapped,
                                                  as_bytes("lite-password-0123456789"), false);
        EXPECT_TRUE(reply);
        // A failed EXPECT does not leave the function, so this keeps an empty reply from being
        // dereferenced.
        if (reply) out.push_back({"check answer", *reply, {{0x0020, 8}, mi, fp}});
        return out;
    }
};

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, sep)) out.push_back(item);
    // getline yields nothing after a final separator, so the empty last item is added here: "a|b|"
    // split at '|' gives "a", "b" and "". Without it, a tshark line with an empty last field would
    // have seven fields, not eight.
    if (!s.empty() && s.back() == sep) out.emplace_back();
    return out;
}

TEST_F(StunTshark, DissectorReadsEveryMessage) {
    if (std::string(BRENVO_TSHARK).empty()) GTEST_SKIP() << "tshark is not installed";
    const auto msgs = messages();
    ASSERT_FALSE(::testing::Test::HasFailure());
    std::vector<brenvo::test::pcap::Datagram> datagrams;
    for (const auto& m : msgs) datagrams.push_back({3478, m.bytes});
    const auto path = std::filesystem::temp_directory_path() / ("brenvo-stun-" + std::to_string(::getpid()) + ".pcap");
    {
        const auto bytes = brenvo::test::pcap::file(datagrams);
        // The stream has its own block so that the file is flushed and closed before tshark opens
        // it.
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string out = brenvo::test::run_output(
        std::string(BRENVO_TSHARK) + " -r " + path.string() +
        " -T fields -E separator=/t -E occurrence=a -E aggregator=, -e frame.number -e stun.type -e stun.channel"
        " -e stun.att.type -e stun.att.length -e stun.att.crc32.status -e _ws.expert.message -e _ws.malformed"
        " 2>/dev/null");
    std::filesystem::remove(path);
    const auto lines = split(out, '\n');
    // The newline that ends the output adds one empty item, so 13 messages give 14 lines; hence at
    // least, not equal.
    ASSERT_GE(lines.size(), msgs.size()) << out;
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        const auto& m = msgs[i];
        SCOPED_TRACE(m.name);
        const auto f = split(lines[i], '\t');
        ASSERT_EQ(f.size(), 8u) << lines[i];
        EXPECT_EQ(f[0], std::to_string(i + 1));
        EXPECT_EQ(f[6], "") << "expert info: " << f[6];
        EXPECT_EQ(f[7], "") << "malformed";
        // ChannelData has its channel number where a STUN message has its type. Both are two
        // big-endian bytes, so 0x00 0x03 reads as 0x0003.
        if (m.want.empty()) {
            EXPECT_EQ(f[1], "");
            EXPECT_EQ(f[2], fmt::format("0x{:04x}", (m.bytes[0] << 8) | m.bytes[1]));
            continue;
        }
        EXPECT_EQ(f[1], fmt::format("0x{:04x}", (m.bytes[0] << 8) | m.bytes[1]));
        const auto types = split(f[3], ',');
        const auto lengths = split(f[4], ',');
        ASSERT_EQ(types.size(), lengths.size());
        std::vector<Attr> got;
        for (std::size_t k = 0; k < types.size(); ++k) {
            got.push_back({static_cast<std::uint16_t>(std::stoul(types[k], nullptr, 0)),
                           static_cast<std::uint16_t>(std::stoul(lengths[k]))});
        }
        EXPECT_EQ(got, m.want);
        // The Send indication ends in 0x0013 and so has no checksum status to compare.
        if (m.want.back().type == 0x8028) {
            EXPECT_EQ(f[5], "1") << "FINGERPRINT status";
        }
    }
}

}  // namespace
}  // namespace brenvo::turn
