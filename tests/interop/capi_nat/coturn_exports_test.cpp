// The NAT exports of brenvo.h against coturn's turnserver on loopback, driven
// by an application that owns its sockets (nat_app.h). What the stack reports
// is checked against turnutils_stunclient and against what turnserver was told
// to refuse.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "nat_app.h"

namespace {

using namespace brenvo::test::capi_nat;
namespace lb = brenvo::test::loopback;

#define REQUIRE_TOOLS()                                                                                    \
    do {                                                                                                   \
        if (std::string(BRENVO_TURNSERVER).empty()) GTEST_SKIP() << "turnserver (coturn) is not installed"; \
    } while (0)

// The reflexive address turnutils_stunclient reads from the same server.
std::optional<SocketAddress> stunclient_reflexive(const SocketAddress& server) {
    const std::string command = std::string("/usr/bin/timeout 10 ") + BRENVO_STUNCLIENT + " -p " +
                                std::to_string(server.port()) + " " + server.ip().to_string() + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("UDP reflexive addr: ([0-9.]+:[0-9]+)"))) return std::nullopt;
    return SocketAddress::parse(m[1].str());
}

// turnutils_stunclient asks first; its port, free again once it exits, is
// bound as a media socket, so both clients ask about the same port.
TEST(CapiNatCoturn, ProbedMappingIsWhatTurnutilsStunclientIsShownForTheSamePort) {
    REQUIRE_TOOLS();
    if (std::string(BRENVO_STUNCLIENT).empty()) GTEST_SKIP() << "turnutils_stunclient is not installed";
    Coturn coturn(BRENVO_TURNSERVER, {});
    ASSERT_TRUE(coturn.ready()) << coturn.log();
    NatApp app(coturn.address(), brenvo::test::coturn::kPassword, BRENVO_TRANSPORT_UDP);
    ASSERT_TRUE(app.created());
    std::optional<SocketAddress> reflexive;
    std::string media;
    // Another program may take the port in between: ask again.
    for (int attempt = 0; attempt < 5 && media.empty(); ++attempt) {
        reflexive = stunclient_reflexive(coturn.address());
        ASSERT_TRUE(reflexive.has_value()) << "turnutils_stunclient read no reflexive address";
        media = app.add_media(reflexive->port());
    }
    ASSERT_FALSE(media.empty()) << "the port turnutils_stunclient used stayed taken";
    ASSERT_TRUE(app.run_until([&] { return app.find(BRENVO_EVENT_KIND_NAT_MAPPING, media) != nullptr; }))
        << "no mapping for " << media;
    const NatSeen& mapping = *app.find(BRENVO_EVENT_KIND_NAT_MAPPING, media);
    EXPECT_EQ(mapping.value, BRENVO_NAT_MAPPING_LEARNED);
    EXPECT_EQ(mapping.address, reflexive->to_string());
    EXPECT_EQ(mapping.address, media) << "on loopback the server sees the socket as it is bound";
}

// What turnserver is told to run short of, so that a second allocation is refused.
enum class Limit { None, QuotaOfOne, OneRelayPort };

struct RelayCase {
    const char* what;
    std::uint32_t transport;
    bool wrong_password;
    Limit limit;
};

class CapiNatRelay : public ::testing::TestWithParam<RelayCase> {};

// A relay over UDP or TCP; a refused password reaches the application as a
// failed relay with 401, a second allocation past --user-quota 1 as 486, one
// with the single relay port of --min-port/--max-port taken as 508, and
// neither refusal takes down the relay allocated before it.
TEST_P(CapiNatRelay, OutcomeReachesTheApplicationWithTheServersCode) {
    REQUIRE_TOOLS();
    const RelayCase& c = GetParam();
    std::vector<std::string> extra;
    std::uint16_t relay_port = 0;
    switch (c.limit) {
        case Limit::None: break;
        case Limit::QuotaOfOne: extra = {"--user-quota", "1"}; break;
        case Limit::OneRelayPort:
            relay_port = lb::free_port();
            ASSERT_NE(relay_port, 0);
            extra = {"--min-port", std::to_string(relay_port), "--max-port", std::to_string(relay_port)};
            break;
    }
    Coturn coturn(BRENVO_TURNSERVER, extra);
    ASSERT_TRUE(coturn.ready()) << coturn.log();
    NatApp app(coturn.address(), c.wrong_password ? std::string("not-the-password") : brenvo::test::coturn::kPassword,
               c.transport);
    ASSERT_TRUE(app.created());
    const std::string first = app.add_media();
    ASSERT_TRUE(app.run_until([&] { return app.find(BRENVO_EVENT_KIND_NAT_RELAY, first) != nullptr; }))
        << c.what << ": no relay outcome for " << first << "\n" << coturn.log();
    const NatSeen& relay = *app.find(BRENVO_EVENT_KIND_NAT_RELAY, first);
    if (c.transport == BRENVO_TRANSPORT_TCP) {
        const NatSeen* stream = app.find(BRENVO_EVENT_KIND_TURN_STREAM, first);
        ASSERT_NE(stream, nullptr) << c.what;
        EXPECT_EQ(stream->address, coturn.address().to_string());
    }
    if (c.wrong_password) {
        EXPECT_EQ(relay.value, BRENVO_NAT_RELAY_FAILED) << c.what;
        EXPECT_EQ(relay.code, 401u) << c.what << ": " << relay.reason;
        EXPECT_FALSE(relay.reason.empty());
        EXPECT_TRUE(relay.address.empty());
        return;
    }
    ASSERT_EQ(relay.value, BRENVO_NAT_RELAY_ALLOCATED) << c.what << ": " << relay.code << " " << relay.reason;
    const auto relayed = SocketAddress::parse(relay.address);
    ASSERT_TRUE(relayed.has_value()) << relay.address;
    EXPECT_EQ(relayed->ip().to_string(), "127.0.0.1");
    if (c.limit == Limit::OneRelayPort) {
        EXPECT_EQ(relayed->port(), relay_port);
    }
    if (c.limit == Limit::None) return;

    const std::string second = app.add_media();
    ASSERT_TRUE(app.run_until([&] { return app.find(BRENVO_EVENT_KIND_NAT_RELAY, second) != nullptr; }))
        << c.what << ": no relay outcome for " << second;
    const NatSeen& refused = *app.find(BRENVO_EVENT_KIND_NAT_RELAY, second);
    EXPECT_EQ(refused.value, BRENVO_NAT_RELAY_FAILED) << c.what;
    if (c.limit == Limit::QuotaOfOne) {
        EXPECT_EQ(refused.code, 486u) << c.what << ": " << refused.reason;
        EXPECT_EQ(refused.reason, "this user is at the allocation quota") << c.what;
    } else {
        EXPECT_EQ(refused.code, 508u) << c.what << ": " << refused.reason << "\n" << coturn.log();
        EXPECT_EQ(refused.reason, "the server has nothing left to allocate") << c.what;
    }
    EXPECT_TRUE(refused.address.empty()) << c.what;
    // The first relay is still the only outcome on its socket.
    std::size_t on_first = 0;
    for (const auto& e : app.seen()) on_first += e.kind == BRENVO_EVENT_KIND_NAT_RELAY && e.local == first;
    EXPECT_EQ(on_first, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Coturn, CapiNatRelay,
    ::testing::Values(RelayCase{"udp", BRENVO_TRANSPORT_UDP, false, Limit::None},
                      RelayCase{"tcp", BRENVO_TRANSPORT_TCP, false, Limit::None},
                      RelayCase{"udp wrong password", BRENVO_TRANSPORT_UDP, true, Limit::None},
                      RelayCase{"tcp wrong password", BRENVO_TRANSPORT_TCP, true, Limit::None},
                      RelayCase{"udp quota of one", BRENVO_TRANSPORT_UDP, false, Limit::QuotaOfOne},
                      RelayCase{"tcp quota of one", BRENVO_TRANSPORT_TCP, false, Limit::QuotaOfOne},
                      RelayCase{"udp one relay port", BRENVO_TRANSPORT_UDP, false, Limit::OneRelayPort},
                      RelayCase{"tcp one relay port", BRENVO_TRANSPORT_TCP, false, Limit::OneRelayPort}),
    [](const ::testing::TestParamInfo<RelayCase>& info) {
        std::string name = info.param.what;
        for (char& ch : name) {
            if (ch == ' ') ch = '_';
        }
        return name;
    });

}  // namespace
