// The network test's server probe over an impaired path: an application over
// brenvo.h has an account whose server is sipp over UDP, reached through an
// impairing relay that holds the OPTIONS and its answer for a set delay each
// way. sipp answers with the row's status, or takes the request and says
// nothing. Some rows also measure an echo call in the same test, its media
// behind a second relay, so the verdict has two parts to be the worst of.

#include <algorithm>
#include <cstdio>

#include "echo_far_end.h"
#include "impairing_relay.h"

namespace brenvo::test::netimpair {
namespace {

using capi_sipp::address;
using capi_sipp::Caller;
using sip::Sipp;

// sipp as the account's server: takes one OPTIONS and answers `status`, or (null) answers nothing; it stays up a
// while for the repeats of a request held long on the path.
std::string server_scenario(const char* status) {
    return sip::sipp_scenario("server", std::string("  <recv request=\"OPTIONS\"/>\n") +
                                            (status != nullptr ? sip::sipp_reply(status) : std::string()) +
                                            "  <pause milliseconds=\"4000\"/>\n");
}

std::uint32_t status_code(const char* status) { return status != nullptr ? std::stoul(status) : 0; }

struct ProbeRow {
    const char* name;
    Impairment signalling;     // each way, on the OPTIONS and its answer
    const char* answer;        // sipp's status line, or null for none
    std::uint32_t timeout_ms;  // the test's deadline
    bool echo;                 // an echo call measured in the same test, its media behind `media`
    Impairment media;
    BrenvoServerReach reach;
    std::uint32_t echo_verdict_least;  // with an echo call: the range its own verdict falls in
    std::uint32_t echo_verdict_most;
};

void PrintTo(const ProbeRow& row, std::ostream* out) { *out << row.name; }

const ProbeRow kProbeRows[] = {
    {"answered_200", {100, 0, 0}, "200 OK", 5000, false, {}, BRENVO_SERVER_REACH_ANSWERED, 0, 0},
    {"answered_404", {50, 0, 0}, "404 Not Found", 5000, false, {}, BRENVO_SERVER_REACH_ANSWERED, 0, 0},
    {"answered_403_jitter", {40, 20, 0}, "403 Forbidden", 5000, false, {}, BRENVO_SERVER_REACH_ANSWERED, 0, 0},
    {"answered_486", {100, 0, 0}, "486 Busy Here", 5000, false, {}, BRENVO_SERVER_REACH_ANSWERED, 0, 0},
    // sipp takes the OPTIONS (and its repeats) and never answers: the deadline ends the test.
    {"silent", {100, 0, 0}, nullptr, 3000, false, {}, BRENVO_SERVER_REACH_TIMED_OUT, 0, 0},
    // sipp answers, but the answer comes back 3 s after the request, past the 2 s deadline.
    {"answered_after_deadline", {1500, 0, 0}, "200 OK", 2000, false, {}, BRENVO_SERVER_REACH_TIMED_OUT, 0, 0},
    // The echo's jitter (about 33 ms) makes its own verdict at least 2, worse than the answered server's 1.
    {"echo_jitter_server_200", {40, 0, 0}, "200 OK", 10000, true, {40, 40, 0}, BRENVO_SERVER_REACH_ANSWERED, 2, 3},
    // A clean echo is 1; the server that never answers makes the test 3. The deadline comes before the
    // OPTIONS transaction's own time-out (64 T1, 6.4 s).
    {"echo_clean_server_silent", {100, 0, 0}, nullptr, 6000, true, {0, 0, 0}, BRENVO_SERVER_REACH_TIMED_OUT, 1, 1},
};

// Each row's peers and relays on its own ports of 31600-31799: the echo's sipp at base, its media at base + 2
// (and + 4), the media relay at base + 6 and + 7; the server's sipp at base + 10, its relay at base + 12 and + 13.
std::uint16_t base_port(const ProbeRow& row) {
    for (std::size_t i = 0; i < std::size(kProbeRows); ++i) {
        if (std::string(kProbeRows[i].name) == row.name) return static_cast<std::uint16_t>(31600 + 20 * i);
    }
    return 47780;
}

class ServerProbeThroughImpairedPath : public ::testing::TestWithParam<ProbeRow> {};

TEST_P(ServerProbeThroughImpairedPath, ReportsHowTheServerAnsweredAndTheWorstPart) {
    if (!sip::have_sipp()) GTEST_SKIP() << "sipp is not installed";
    const ProbeRow& row = GetParam();
    const std::uint16_t base = base_port(row);
    const std::uint16_t server_port = static_cast<std::uint16_t>(base + 10);
    const std::uint16_t signalling_relay_port = static_cast<std::uint16_t>(base + 12);
    std::uint64_t seed = 0;
    for (const char* c = row.name; *c != '\0'; ++c) seed = seed * 131 + static_cast<unsigned char>(*c);

    ImpairingRelay signalling(signalling_relay_port, SocketAddress(IpAddress::v4(127, 0, 0, 1), server_port),
                              row.signalling, seed);
    ASSERT_TRUE(signalling.ok()) << "relay ports " << signalling_relay_port << "-" << signalling_relay_port + 1
                                 << " are taken";
    Sipp::Options server_options(server_scenario(row.answer), server_port, transport::Protocol::Udp);
    server_options.limit_s = 30;
    Sipp server(std::string(row.name) + "_server", server_options);
    ASSERT_TRUE(sip::wait_udp_bound(server_port)) << server.errors();

    // The echo call, when the row has one, over a connection to a second sipp whose RTP echo is behind a relay.
    std::unique_ptr<ImpairingRelay> media_relay;
    std::unique_ptr<Sipp> echo_sipp;
    std::unique_ptr<Caller> caller;
    std::unique_ptr<capi_app::App> bare;
    BrenvoHandle call = BRENVO_HANDLE_NONE;
    if (row.echo) {
        const std::uint16_t echo_port = static_cast<std::uint16_t>(base + 2);
        const std::uint16_t media_relay_port = static_cast<std::uint16_t>(base + 6);
        media_relay = std::make_unique<ImpairingRelay>(
            media_relay_port, SocketAddress(IpAddress::v4(127, 0, 0, 1), echo_port), row.media, seed + 1);
        ASSERT_TRUE(media_relay->ok()) << "relay ports " << media_relay_port << " are taken";
        Sipp::Options options = capi_sipp::tcp_options(answering_through(media_relay_port), base, echo_port);
        options.limit_s = 45;
        echo_sipp = std::make_unique<Sipp>(std::string(row.name) + "_echo", options);
        ASSERT_TRUE(sip::wait_udp_bound(echo_port)) << echo_sipp->errors();
        caller = std::make_unique<Caller>(base, static_cast<std::uint8_t>(seed));
    } else {
        bare = std::make_unique<capi_app::App>(static_cast<std::uint8_t>(seed));
    }
    capi_app::App& app = caller ? caller->app : *bare;
    if (caller) {
        call = app.place(caller->account, "sip:echo@" + address(base) + ";transport=tcp", std::string());
        app.media_call = call;
        app.run(10000, [&] { return app.saw(BRENVO_EVENT_KIND_CALL_CONFIRMED, call); });
        ASSERT_TRUE(app.saw(BRENVO_EVENT_KIND_CALL_CONFIRMED, call)) << echo_sipp->errors();
    }

    // The probed account's requests go over the main UDP transport to the relay, which passes them on to sipp.
    const BrenvoHandle account =
        app.add_account("sip:alice@127.0.0.1", "sip:alice@" + app.main_address().to_string(),
                        address(signalling_relay_port), BRENVO_TRANSPORT_MAIN);
    brenvo_network_test_config_t config{};
    config.size = sizeof config;
    config.account = account;
    config.echo_call = call;
    config.echo_ms = 4000;
    config.timeout_ms = row.timeout_ms;
    std::uint32_t number = 0;
    const std::uint64_t started_ms = app.now_ms();
    ASSERT_EQ(brenvo_stack_network_test(app.stack, &config, started_ms, &number), BRENVO_STATUS_OK)
        << capi_app::last_error();
    std::uint64_t reported_ms = 0;
    app.on_seen = [&](capi_app::App& a, const capi_app::Seen& s) {
        if (s.kind == BRENVO_EVENT_KIND_NETWORK_TEST && reported_ms == 0) reported_ms = a.now_ms();
    };
    std::uint64_t next_playout_ms = app.now_ms();
    app.run(static_cast<int>(row.timeout_ms) + 5000, [&] {
        play_out(app, next_playout_ms);
        return app.saw(BRENVO_EVENT_KIND_NETWORK_TEST);
    });
    const auto events = app.seen_of(BRENVO_EVENT_KIND_NETWORK_TEST);
    ASSERT_EQ(events.size(), 1U) << "no network test result";
    const capi_app::Seen seen = *events.front();
    const brenvo_network_test_event_t& e = seen.network_test;
    const std::uint64_t took_ms = reported_ms - started_ms;
    // Long enough for an answer held past the deadline to arrive, and for the echo call's end.
    app.run(static_cast<int>(2 * row.signalling.delay_ms) + 1000, [&] {
        return caller != nullptr && app.saw(BRENVO_EVENT_KIND_CALL_ENDED, call);
    });
    const RtpCount relayed = signalling.count();
    std::printf("[ figures  ] %s server %u status %u rtt %u ms, echo verdict %u, verdict %u, after %llu ms\n",
                row.name, e.server, e.server_status, e.server_round_trip_ms, e.echo_verdict, e.verdict,
                static_cast<unsigned long long>(took_ms));

    EXPECT_EQ(e.test, number);
    EXPECT_EQ(seen.account, account);
    EXPECT_EQ(seen.call, call);
    EXPECT_EQ(app.seen_of(BRENVO_EVENT_KIND_NETWORK_TEST).size(), 1U) << "one result, even after a late answer";
    // No STUN server and no relay were asked for.
    EXPECT_EQ(e.stun, 0U);
    EXPECT_EQ(e.turn, 0U);
    EXPECT_FALSE(app.sent_of("OPTIONS ").empty());
    EXPECT_GE(relayed.out_seen, 1U) << "the OPTIONS went through the relay";
    EXPECT_EQ(e.server, row.reach);
    if (row.reach == BRENVO_SERVER_REACH_ANSWERED) {
        EXPECT_EQ(e.server_status, status_code(row.answer));
        // From the request's send to its answer: the relay's delay both ways and sipp's own time to answer (as
        // the relay saw it; on a loaded machine it has been 150 ms), give or take the relay's jitter on each leg.
        // The poll steps at both ends only add to it: under ASan on a loaded machine the application has handed
        // the request out and the answer in up to 110 ms late, so above the path there is room for that, and
        // below it only the jitter (a halved figure is 100 ms short on the 100 ms rows).
        ASSERT_GE(relayed.first_passed_on_ms, 0);
        ASSERT_GE(relayed.first_back_ms, relayed.first_passed_on_ms);
        const double server_ms = relayed.first_back_ms - relayed.first_passed_on_ms;
        const double path_ms = 2 * row.signalling.delay_ms + server_ms;
        EXPECT_GE(e.server_round_trip_ms, path_ms - (2 * row.signalling.jitter_ms + 25.0))
            << "sipp took " << server_ms << " ms";
        EXPECT_LE(e.server_round_trip_ms, path_ms + 2 * row.signalling.jitter_ms + 25.0 + 150.0)
            << "sipp took " << server_ms << " ms";
        if (!row.echo) {
            EXPECT_LT(took_ms, 2 * row.signalling.delay_ms + 2 * row.signalling.jitter_ms + server_ms + 500);
        }
    } else {
        EXPECT_EQ(e.server_status, 0U);
        EXPECT_EQ(e.server_round_trip_ms, 0U);
        // The test waited for its deadline and no longer.
        EXPECT_GE(took_ms, row.timeout_ms);
        EXPECT_LT(took_ms, row.timeout_ms + 500);
        if (row.answer != nullptr) {
            EXPECT_GE(relayed.back_seen, 1U) << "sipp did answer, after the deadline";
            const bool answered = std::any_of(app.received_main.begin(), app.received_main.end(),
                                              [](const std::string& m) { return m.rfind("SIP/2.0 200", 0) == 0; });
            EXPECT_TRUE(answered) << "the late answer reached the stack";
        } else {
            EXPECT_EQ(relayed.back_seen, 0U) << "sipp said nothing";
        }
    }
    if (row.echo) {
        EXPECT_EQ(e.echo, static_cast<std::uint32_t>(BRENVO_NETWORK_PROBE_WORKED));
        EXPECT_GE(e.echo_verdict, row.echo_verdict_least) << "loss " << e.loss_percent << " jitter " << e.jitter_ms;
        EXPECT_LE(e.echo_verdict, row.echo_verdict_most) << "loss " << e.loss_percent << " jitter " << e.jitter_ms;
        EXPECT_TRUE(app.saw(BRENVO_EVENT_KIND_CALL_ENDED, call)) << "the test hangs its echo call up";
    } else {
        EXPECT_EQ(e.echo, 0U);
        EXPECT_EQ(e.echo_verdict, 0U);
    }
    // The worst of the parts: the server's 1 when it answered (whatever its status), 3 when it did not; the echo's
    // own verdict when it was measured.
    const std::uint32_t server_part = row.reach == BRENVO_SERVER_REACH_ANSWERED ? 1 : 3;
    EXPECT_EQ(e.verdict, std::max(server_part, row.echo ? e.echo_verdict : 0U));
    EXPECT_EQ(server.wait(10000), 0) << server.errors();
    if (echo_sipp) {
        EXPECT_EQ(echo_sipp->wait(10000), 0) << echo_sipp->errors();
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ServerProbeThroughImpairedPath, ::testing::ValuesIn(kProbeRows),
                         [](const ::testing::TestParamInfo<ProbeRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenvo::test::netimpair
