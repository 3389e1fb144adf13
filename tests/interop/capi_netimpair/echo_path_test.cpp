// The network test's echo part over an impaired path: an application over
// brenvo.h calls sipp, whose answer puts its RTP echo behind an impairing
// relay (delay, jitter and loss, both ways), and runs brenvo_stack_network_test
// on that call. What the test event reports is held against what the relay
// did (the loss it caused, RFC 3550 jitter from its own send times, the round
// trip its delay makes) and against a separate E-model script.

#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>

#include "../command.h"
#include "echo_far_end.h"
#include "impairing_relay.h"

namespace brenvo::test::netimpair {
namespace {

using capi_sipp::address;
using capi_sipp::Caller;
using sip::Sipp;

// RFC 3550 section 6.4.1 (and A.8), in floating point: the interarrival jitter of the RTP the relay sent back,
// in the order it sent it, from its send times and the 8 kHz timestamps.
double rfc3550_jitter_ms(const std::vector<Delivered>& delivered) {
    double j = 0;
    for (std::size_t i = 1; i < delivered.size(); ++i) {
        const double arrival_step = delivered[i].sent_ms - delivered[i - 1].sent_ms;
        const double timestamp_step =
            static_cast<double>(static_cast<std::int32_t>(delivered[i].timestamp - delivered[i - 1].timestamp)) / 8.0;
        j += (std::fabs(arrival_step - timestamp_step) - j) / 16.0;
    }
    return j;
}

// The same over what the application handed the stack: the RTP among `log`'s first `count` incoming datagrams, at
// the whole milliseconds it handed each over. On a loaded machine the application's own reading adds to the
// relay's jitter; this is what the stack can see.
double handed_jitter_ms(const std::vector<capi_app::App::MediaDatagram>& log, std::size_t count) {
    std::vector<Delivered> handed;
    for (std::size_t i = 0; i < std::min(count, log.size()); ++i) {
        const auto& d = log[i];
        if (d.outgoing || d.bytes.size() < 12 || (d.bytes[0] >> 6) != 2) continue;
        const int type = d.bytes[1] & 0x7f;
        if (type >= 72 && type <= 76) continue;  // RTCP on the same port
        Delivered r;
        r.sent_ms = static_cast<double>(d.at_ms);
        r.sequence = static_cast<std::uint16_t>((d.bytes[2] << 8) | d.bytes[3]);
        r.timestamp = (static_cast<std::uint32_t>(d.bytes[4]) << 24) | (static_cast<std::uint32_t>(d.bytes[5]) << 16) |
                      (static_cast<std::uint32_t>(d.bytes[6]) << 8) | d.bytes[7];
        handed.push_back(r);
    }
    return rfc3550_jitter_ms(handed);
}

// The loss the relay caused, as the receiver can count it: of the sequence numbers from the first to the last
// it sent back, those it did not (dropped on the way out or on the way back), in percent.
double relay_loss_percent(const std::vector<Delivered>& delivered) {
    if (delivered.empty()) return 100.0;
    // Sequence numbers extended past 65535, each from the one sent before it (reordering stays within int16).
    std::set<std::int64_t> seen;
    std::int64_t extended = delivered.front().sequence;
    std::uint16_t previous = delivered.front().sequence;
    for (const Delivered& d : delivered) {
        extended += static_cast<std::int16_t>(d.sequence - previous);
        previous = d.sequence;
        seen.insert(extended);
    }
    const double due = static_cast<double>(*seen.rbegin() - *seen.begin() + 1);
    return 100.0 * (due - static_cast<double>(seen.size())) / due;
}

struct Rating {
    double r = 0;
    double mos = 0;
    int band = 0;
};

std::optional<Rating> emodel(double delay_ms, double loss_percent) {
    char args[64];
    std::snprintf(args, sizeof args, " %.3f %.4f", delay_ms, loss_percent);
    const std::string out = run_output(std::string(BRENVO_PYTHON) + " " + BRENVO_EMODEL_SCRIPT + args);
    std::istringstream in(out);
    Rating r;
    if (!(in >> r.r >> r.mos >> r.band)) return std::nullopt;
    return r;
}

// The stack reads its figures a poll pass before the relay is read, and a packet is 0.2 % of the ~500 due:
// one percentage point leaves room for a few in flight between the two readings, and for the few packets the
// jitter buffer counts late without their turn having come (those before the first it played).
constexpr double kLossTolerance = 1.0;

int mos_band(double mos) { return mos >= 4.0 ? 1 : mos >= 3.6 ? 2 : 3; }

struct Row {
    const char* name;
    Impairment each_way;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class EchoThroughImpairedPath : public ::testing::TestWithParam<Row> {};

// Each row runs its own sipp and relay on its own ports of 31500-31599.
std::uint16_t base_port(const Row& row);

TEST_P(EchoThroughImpairedPath, ReportsWhatThePathDid) {
    if (!sip::have_sipp()) GTEST_SKIP() << "sipp is not installed";
    const Row& row = GetParam();
    const Impairment& path = row.each_way;
    const std::uint16_t port = base_port(row);
    const std::uint16_t echo_port = static_cast<std::uint16_t>(port + 2);  // sipp also takes port + 4
    const std::uint16_t relay_port = static_cast<std::uint16_t>(port + 6);  // and port + 7 for RTCP

    std::uint64_t seed = 0;
    for (const char* c = row.name; *c != '\0'; ++c) seed = seed * 131 + static_cast<unsigned char>(*c);
    ImpairingRelay relay(relay_port, SocketAddress(IpAddress::v4(127, 0, 0, 1), echo_port), path, seed);
    ASSERT_TRUE(relay.ok()) << "relay ports " << relay_port << "-" << relay_port + 1 << " are taken";
    Sipp::Options options = capi_sipp::tcp_options(answering_through(relay_port), port, echo_port);
    options.limit_s = 45;
    Sipp sipp(row.name, options);
    ASSERT_TRUE(sip::wait_udp_bound(echo_port)) << sipp.errors();
    Caller c(port, static_cast<std::uint8_t>(seed));
    const BrenvoHandle call = c.app.place(c.account, "sip:echo@" + address(port) + ";transport=tcp", std::string());
    c.app.media_call = call;
    c.app.run(10000, [&] { return c.app.saw(BRENVO_EVENT_KIND_CALL_CONFIRMED, call); });
    ASSERT_TRUE(c.app.saw(BRENVO_EVENT_KIND_CALL_CONFIRMED, call)) << sipp.errors();

    brenvo_network_test_config_t config{};
    config.size = sizeof config;
    config.echo_call = call;
    config.echo_ms = 10000;
    config.timeout_ms = 20000;
    std::uint32_t number = 0;
    ASSERT_EQ(brenvo_stack_network_test(c.app.stack, &config, c.app.now_ms(), &number), BRENVO_STATUS_OK)
        << capi_app::last_error();

    // The stack's own count of packets too late to play, from the last statistics before the test hung up.
    brenvo_stream_stats_t stats{};
    RtpCount at_end;
    std::size_t logged_at_end = 0;
    c.app.on_seen = [&](capi_app::App&, const capi_app::Seen& s) {
        if (s.kind == BRENVO_EVENT_KIND_NETWORK_TEST) {
            at_end = relay.count();
            logged_at_end = c.app.media_log.size();
        }
    };
    std::uint64_t next_playout_ms = c.app.now_ms();
    c.app.run(25000, [&] {
        play_out(c.app, next_playout_ms);
        brenvo_stream_stats_t now{};
        now.size = sizeof now;
        if (c.app.media_handle != BRENVO_HANDLE_NONE &&
            brenvo_media_statistics(c.app.media_handle, c.app.now_ms(), &now) == BRENVO_STATUS_OK) {
            stats = now;
        }
        return c.app.saw(BRENVO_EVENT_KIND_NETWORK_TEST);
    });
    const auto events = c.app.seen_of(BRENVO_EVENT_KIND_NETWORK_TEST);
    ASSERT_EQ(events.size(), 1U) << "no network test result";
    const brenvo_network_test_event_t& e = events.front()->network_test;
    c.app.run(5000, [&] { return c.app.saw(BRENVO_EVENT_KIND_CALL_ENDED, call); });
    EXPECT_TRUE(c.app.saw(BRENVO_EVENT_KIND_CALL_ENDED, call)) << "the test hangs its echo call up";

    const double true_loss = relay_loss_percent(at_end.delivered);
    const double late_share = stats.packets_received + stats.packets_lost == 0
                                  ? 0.0
                                  : 100.0 * static_cast<double>(stats.packets_late) /
                                        static_cast<double>(stats.packets_received + stats.packets_lost);
    const double true_jitter = rfc3550_jitter_ms(at_end.delivered);
    const double handed_jitter = handed_jitter_ms(c.app.media_log, logged_at_end);
    const double buffer_ms = e.one_way_delay_ms - (e.has_round_trip != 0 ? e.round_trip_ms / 2.0 : 0.0);
    // The E-model's one-way delay from what the relay holds each packet (on average its fixed delay, the jitter
    // being symmetric about it) and the jitter buffer's delay, which only the stack knows.
    const double one_way_ms = path.delay_ms + buffer_ms;
    const auto truth = emodel(one_way_ms, true_loss + late_share);
    // The loss tolerance below, either way: near a band's edge either neighbouring band is sound.
    const auto best = emodel(one_way_ms, std::max(0.0, true_loss + late_share - kLossTolerance));
    const auto worst = emodel(one_way_ms, true_loss + late_share + kLossTolerance);
    ASSERT_TRUE(truth && best && worst) << "the E-model script answered nothing";
    const std::string figures = ::testing::PrintToString(std::vector<double>{
        e.loss_percent, true_loss, late_share, e.jitter_ms, true_jitter, handed_jitter, static_cast<double>(e.round_trip_ms),
        static_cast<double>(e.one_way_delay_ms), static_cast<double>(e.r_factor), truth->r, e.mos, truth->mos,
        static_cast<double>(e.echo_verdict)});
    SCOPED_TRACE(std::string(row.name) + " loss/relay/late, jitter/relay/handed, rtt, one-way, R/script, MOS/script, " +
                 "verdict: " + figures);
    std::printf("[ figures  ] %s %s\n", row.name, figures.c_str());

    EXPECT_EQ(e.test, number);
    EXPECT_EQ(e.echo, static_cast<std::uint32_t>(BRENVO_NETWORK_PROBE_WORKED));
    EXPECT_GT(at_end.delivered.size(), 300U) << "10 s of 20 ms frames";
    // sipp echoes every packet it gets: all the relay passed on came back, but for those still in flight.
    const std::uint64_t passed_on = at_end.out_seen - at_end.out_dropped;
    const auto in_flight = static_cast<std::uint64_t>(2 * (path.delay_ms + path.jitter_ms) / 20.0) + 3;
    EXPECT_LE(at_end.back_seen, passed_on);
    EXPECT_GE(at_end.back_seen + in_flight, passed_on);
    EXPECT_NEAR(e.loss_percent, true_loss + late_share, kLossTolerance);
    // The stack's jitter is RFC 3550's over the arrivals it was handed, kept in timestamp units: within a
    // millisecond of the same reckoned here in floating point.
    EXPECT_NEAR(e.jitter_ms, handed_jitter, 1.0);
    // Against the path: arrival times reach the stack in whole milliseconds and after its poll wakes, 2 ms or 15 %
    // of a jitter the relay made large, and on a loaded machine whatever the application's reading added.
    EXPECT_NEAR(e.jitter_ms, true_jitter,
                std::max(2.0, 0.15 * true_jitter) + std::max(0.0, handed_jitter - true_jitter));
    if (e.has_round_trip != 0) {
        // Twice the relay's delay, give or take its jitter on each leg and the poll steps at both ends.
        EXPECT_NEAR(e.round_trip_ms, 2 * path.delay_ms, 2 * path.jitter_ms + 25.0);
    }
    // The E-model from the true impairment: within a few points of R (the loss tolerance moves Ie,eff by
    // about 4 points per percentage point at these losses), and in its band.
    EXPECT_NEAR(static_cast<double>(e.r_factor), truth->r, 5.0);
    EXPECT_GE(mos_band(e.mos), best->band);
    EXPECT_LE(mos_band(e.mos), worst->band);
    EXPECT_GE(e.echo_verdict, static_cast<std::uint32_t>(best->band)) << "the verdict is never better than the MOS";
    EXPECT_EQ(e.verdict, e.echo_verdict) << "the echo is the only part tested";
    EXPECT_EQ(sipp.wait(10000), 0) << sipp.errors();
}

const Row kRows[] = {
    {"clean", {0, 0, 0}},
    {"delay_100ms", {100, 0, 0}},
    {"loss_3pct", {0, 0, 0.03}},
    {"loss_10pct", {0, 0, 0.10}},
    {"jitter_40ms", {40, 40, 0}},
    {"delay_100ms_loss_3pct", {100, 0, 0.03}},
};

std::uint16_t base_port(const Row& row) {
    for (std::size_t i = 0; i < std::size(kRows); ++i) {
        if (&kRows[i] == &row || std::string(kRows[i].name) == row.name) return static_cast<std::uint16_t>(31500 + 10 * i);
    }
    return 31590;
}

INSTANTIATE_TEST_SUITE_P(Rows, EchoThroughImpairedPath, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenvo::test::netimpair
