// Dialog targets at their edges: the port an address target means on a TLS
// destination, and the protocol a lookup is asked for.
#include <gtest/gtest.h>

#include "fixture.h"

#include "core/transport/protocol.h"

namespace brenvo::endpoint {
namespace {

using namespace test;

// An INVITE with the Contact under test is answered with 200, and the events that follow show
// whether the endpoint asks for a lookup and with what host, port and protocol. The helper
// lookups_for does this for one Contact and one destination, and itself checks the destination the
// dialog ends up with. The first test varies address targets against the destination's port and
// protocol, and looks only at whether a lookup comes. The second checks the contents of the
// lookup.
struct Lookup {
    std::string host;
    std::optional<std::uint16_t> port;
    std::optional<Protocol> protocol;
};

// The far end's INVITE with `contact` answered 200 by this end, the dialog's
// destination being `destination`: the lookup it asks for, if any. An address
// over the TCP or TLS the dialog is on is no lookup: it is where a new
// connection goes, `next_hop`, the dialog keeping to its connection meanwhile.
std::vector<Lookup> lookups_for(std::string_view contact, const Destination& destination,
                                std::optional<SocketAddress> next_hop = std::nullopt) {
    Endpoint ep = make_endpoint();
    std::string invite = invite_text();
    invite.replace(invite.find("<sip:alice@192.0.2.1>\nContent"), 21, contact);
    const auto d = ep.dialog_from_request(sip(invite), "loc", 200, destination);
    EXPECT_TRUE(d);
    std::vector<Lookup> out;
    for (const auto& e : events(ep)) {
        const auto* need = std::get_if<event::ResolveNeeded>(&e);
        // Any other kind of event fails the test, but the loop goes on so that the lookups after
        // it are still gathered.
        EXPECT_NE(need, nullptr) << "only lookups are expected here";
        if (!need) continue;
        EXPECT_EQ(need->dialog, *d);
        out.push_back(Lookup{need->host, need->port, need->protocol});
    }
    if (d) {
        const DialogSlot* slot = ep.dialog_slot(*d);
        Destination expected = destination;
        // Only the address may differ; the comparison below covers the whole destination, so the
        // protocol and the rest must stay as given.
        if (next_hop) expected.address = *next_hop;
        EXPECT_TRUE(slot && slot->destination == expected) << "the destination stays while the host is looked up";
    }
    return out;
}

Destination to(std::string_view address, Protocol protocol) {
    // The 3 is the same for every destination, so two of them differ in address and protocol
    // alone.
    return Destination{addr(address), std::nullopt, 3, protocol};
}

TEST(TargetEdges, AddressTargetPortDependsOnTheDestinationProtocol) {
    struct Case {
        const char* contact;
        const char* destination;
        Protocol protocol;
        bool lookup;
        const char* next_hop;  // the address a new connection goes to, when it is not the destination's
    };
    const Case cases[] = {
        {"<sip:alice@192.0.2.7>", "192.0.2.7:5061", Protocol::Tls, false, nullptr},
        {"<sip:alice@192.0.2.7>", "192.0.2.7:5060", Protocol::Tls, false, "192.0.2.7:5061"},
        {"<sip:alice@192.0.2.7>", "192.0.2.7:5060", Protocol::Udp, false, nullptr},
        {"<sip:alice@192.0.2.7>", "192.0.2.7:5061", Protocol::Udp, true, nullptr},
        {"<sip:alice@192.0.2.7>", "192.0.2.7:5061", Protocol::Tcp, false, "192.0.2.7:5060"},
        {"<sip:alice@192.0.2.7>", "192.0.2.7:5060", Protocol::Tcp, false, nullptr},
        {"<sips:alice@192.0.2.7>", "192.0.2.7:5061", Protocol::Tls, false, nullptr},
        {"<sip:alice@192.0.2.7:5060>", "192.0.2.7:5060", Protocol::Tls, false, nullptr},
        {"<sip:alice@192.0.2.7:5061>", "192.0.2.7:5061", Protocol::Tcp, false, nullptr},
        {"<sip:alice@[2001:db8::7]>", "[2001:db8::7]:5061", Protocol::Tls, false, nullptr},
        {"<sip:alice@[2001:db8::7]>", "[2001:db8::7]:5060", Protocol::Tls, false, "[2001:db8::7]:5061"},
        {"<sip:alice@192.0.2.7>", "[2001:db8::7]:5061", Protocol::Tls, false, "192.0.2.7:5061"},
        {"<sip:alice@192.0.2.7;transport=udp>", "192.0.2.7:5061", Protocol::Tcp, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.contact) + " on " + c.destination + " " +
                     std::string(transport::protocol_name(c.protocol)));
        // A null next_hop becomes an empty optional, which makes lookups_for expect the
        // destination unchanged.
        const auto next_hop = c.next_hop ? std::optional<SocketAddress>(addr(c.next_hop)) : std::nullopt;
        const auto seen = lookups_for(c.contact, to(c.destination, c.protocol), next_hop);
        EXPECT_EQ(seen.size(), c.lookup ? 1u : 0u);
    }
}

TEST(TargetEdges, LookupProtocolFromTransportParameterOrScheme) {
    struct Case {
        const char* contact;
        std::string host;
        std::optional<std::uint16_t> port;
        std::optional<Protocol> protocol;
    };
    // A known transport parameter wins, in any letter case, even over the scheme: sips with
    // transport=tcp gives Tcp. An unknown or empty one counts as absent, which leaves Tls for sips
    // and no protocol for sip. The port is passed on only when written, never filled in with a
    // default. In the last row the unknown transport makes even a plain address need a lookup, on
    // both destinations.
    const Case cases[] = {
        {"<sips:alice@host.example>", "host.example", std::nullopt, Protocol::Tls},
        {"<sips:alice@host.example:5071>", "host.example", 5071, Protocol::Tls},
        {"<sip:alice@host.example>", "host.example", std::nullopt, std::nullopt},
        {"<sip:alice@host.example;transport=sctp>", "host.example", std::nullopt, std::nullopt},
        {"<sip:alice@host.example;transport=>", "host.example", std::nullopt, std::nullopt},
        {"<sip:alice@host.example;transport=tcpx>", "host.example", std::nullopt, std::nullopt},
        {"<sips:alice@host.example;transport=sctp>", "host.example", std::nullopt, Protocol::Tls},
        {"<sips:alice@host.example;transport=tcp>", "host.example", std::nullopt, Protocol::Tcp},
        {"<sip:alice@host.example;transport=tCp>", "host.example", std::nullopt, Protocol::Tcp},
        {"<sip:alice@host.example;TRANSPORT=UDP>", "host.example", std::nullopt, Protocol::Udp},
        {"<sip:alice@host.example:5080;lr;transport=WsS>", "host.example", 5080, Protocol::Wss},
        {"<sip:alice@host.example;transport=ws>", "host.example", std::nullopt, Protocol::Ws},
        {"<sip:alice@host.example;transport=tls>", "host.example", std::nullopt, Protocol::Tls},
        {"<sips:alice@192.0.2.9>", "192.0.2.9", std::nullopt, Protocol::Tls},
        {"<sip:alice@192.0.2.9:5062;transport=sctp>", "192.0.2.9", 5062, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contact);
        // Each contact is tried on two destinations, so a protocol leaking from the destination
        // into the lookup would show as a difference between them.
        for (const Protocol on : {Protocol::Udp, Protocol::Tls}) {
            // An address over the TLS the dialog is on needs no lookup (the table above).
            if (on == Protocol::Tls && c.host == "192.0.2.9" && c.protocol == Protocol::Tls) continue;
            const auto seen = lookups_for(c.contact, to(on == Protocol::Tls ? "192.0.2.7:5061" : "192.0.2.7:5060", on));
            // Stops the test here on a wrong count, because the checks below read the first
            // element.
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].host, c.host);
            EXPECT_EQ(seen[0].port, c.port);
            EXPECT_EQ(seen[0].protocol, c.protocol) << "the destination's protocol plays no part";
        }
    }
}

}  // namespace
}  // namespace brenvo::endpoint
