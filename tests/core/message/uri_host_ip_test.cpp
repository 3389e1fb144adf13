// What address a URI host stands for, whichever reader took it apart: the Via
// sent-by check, the advertised-address check, the locator and the Contact
// rewrite all ask host_ip, so every reader has to agree on which hosts are
// addresses.

#include "core/message/uri.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace brenvo::uri {
namespace {

enum class Reads : std::uint8_t { Refused, Name, Address };

struct HostCase {
    std::string_view host;
    Reads reads;
    std::string_view address;  // canonical text, for Address
};

// RFC 3986 section 3.2.2: a dec-octet has no leading zero and is at most 255,
// and anything of digits and dots that is not four of them is a reg-name.
// IPv6 groups may carry leading zeros and either case of hex (RFC 4291 2.2).
// Zone identifiers are not read.
constexpr HostCase kHosts[] = {
    {"192.0.2.1", Reads::Address, "192.0.2.1"},
    {"0.0.0.0", Reads::Address, "0.0.0.0"},
    {"255.255.255.255", Reads::Address, "255.255.255.255"},
    {"1.2.3", Reads::Name, ""},
    {"1.2.3.4.5", Reads::Name, ""},
    {"256.1.1.1", Reads::Name, ""},
    {"1.2.3.256", Reads::Name, ""},
    {"01.2.3.4", Reads::Name, ""},
    {"1.2.3.04", Reads::Name, ""},
    {"1.2.3.4.", Reads::Name, ""},
    {"123.example", Reads::Name, ""},
    {"Example.COM", Reads::Name, ""},
    {"[::1]", Reads::Address, "::1"},
    {"[2001:db8::1]", Reads::Address, "2001:db8::1"},
    {"[2001:DB8::A]", Reads::Address, "2001:db8::a"},
    {"[2001:0db8:0000:0000:0000:0000:0000:0001]", Reads::Address, "2001:db8::1"},
    {"[::ffff:192.0.2.1]", Reads::Address, "::ffff:192.0.2.1"},  // stays IPv6
    {"[fe80::1%25eth0]", Reads::Refused, ""},
    {"[fe80::1%eth0]", Reads::Refused, ""},
    {"[192.0.2.1]", Reads::Refused, ""},
    {"[::01.2.3.4]", Reads::Refused, ""},
    {"[2001:db8::g]", Reads::Refused, ""},
};

std::optional<IpAddress> expected_ip(const HostCase& c) {
    if (c.reads != Reads::Address) return std::nullopt;
    return IpAddress::parse(c.address);
}

// One reading of a host: refused, or the host_ip of what it read (with
// whether it read a name).
struct Reading {
    bool refused = true;
    bool name = false;
    std::optional<IpAddress> ip;
};

Reading reading_of(const std::optional<UriHost>& host) {
    if (!host) return {};
    return {false, host->kind == UriHost::Kind::Name, host_ip(*host)};
}

void expect_reading(const HostCase& c, const Reading& r, std::string_view reader) {
    SCOPED_TRACE(::testing::Message() << reader << " of " << c.host);
    ASSERT_EQ(r.refused, c.reads == Reads::Refused);
    EXPECT_EQ(r.name, c.reads == Reads::Name);
    EXPECT_EQ(r.ip, expected_ip(c));
}

TEST(UriHostIp, EveryReaderAgreesOnWhichHostsAreAddresses) {
    for (const HostCase& c : kHosts) {
        if (c.reads == Reads::Address) {
            ASSERT_TRUE(expected_ip(c)) << c.host;
        }
        const std::string host(c.host);

        const auto view = parse_view("sip:alice@" + host + ";transport=tcp");
        expect_reading(c, reading_of(view ? std::optional<UriHost>(view->sip()->host) : std::nullopt), "view");

        // An owned Uri keeps only the octets of an address: what it gives back
        // must stand for the same one.
        const auto owned = parse_owned("sips:" + host + ":5061");
        std::optional<UriHost> owned_host;
        if (owned) owned_host = sip_view(*owned)->host;
        expect_reading(c, reading_of(owned_host), "owned");
        // Its text comes from those octets alone.
        if (owned_host && c.reads == Reads::Address) {
            EXPECT_EQ(host_text(*owned_host),
                      c.host.starts_with('[') ? "[" + std::string(c.address) + "]" : std::string(c.address));
        }

        // A Via sent-by, on the plain fast reading and on the one that takes blanks.
        for (const std::string& sent_by : {host + ":5060", " " + host + ":5060"}) {
            const auto hp = parse_host_port(sent_by);
            expect_reading(c, reading_of(hp ? std::optional<UriHost>(hp->host) : std::nullopt), sent_by);
        }
    }
}

TEST(UriHostIp, FamilyComesFromTheHostKindNotTheOctets) {
    // The same four leading bytes as IPv4 and as IPv6 are different addresses.
    UriHost v4;
    v4.kind = UriHost::Kind::Ipv4;
    v4.octets = {192, 0, 2, 1};
    UriHost v6 = v4;
    v6.kind = UriHost::Kind::Ipv6;
    UriHost name = v4;
    name.kind = UriHost::Kind::Name;
    name.text = "192.0.2.1";
    EXPECT_EQ(host_ip(v4), IpAddress::v4(192, 0, 2, 1));
    EXPECT_EQ(host_ip(v6), IpAddress::parse("c000:201::"));
    EXPECT_EQ(host_ip(name), std::nullopt);
}

}  // namespace
}  // namespace brenvo::uri
