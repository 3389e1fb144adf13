// The end-of-call voice-quality report: its text, and the PUBLISH that carries
// it to the account's quality-report URI.

#include "registration_fixture.h"
#include "ua/call/caller_info.h"
#include "ua/call/record.h"
#include "ua/quality_report.h"

namespace brenvo::agent::test {
namespace {

using quality_report::LocalEnd;
using quality_report::Outcome;
using quality_report::QualitySummary;
using quality_report::VoipMetrics;

// 2024-02-01T09:05:07Z and 150 s later, as file times.
constexpr std::uint64_t kStart = 133512519070000000ULL;
constexpr std::uint64_t kStop = 133512520570000000ULL;

// Alice is the From side and Bob the To side, so the LocalEnd passed to write_body decides which
// of them appears as LocalID. OrigID does not depend on it: it is the From URI either way.
CallIdentity identity() {
    CallIdentity id;
    id.from_uri = "sip:alice@example.com";
    id.to_uri = "sip:bob@example.net";
    id.call_id = "c4ll-1d";
    return id;
}

// Each value is chosen so that its printed form shows the scaling: MOS scores are in tenths, so 42
// prints as 4.2, and rates and densities are in 256ths, so 128 prints as 50.0 percent. The signal,
// noise, echo and external R figures stay unset, so the expected report has no Signal line and no
// EXTRI.
VoipMetrics local_metrics() {
    VoipMetrics m;
    m.r_factor = 93;
    m.mos_lq = 42;
    m.mos_cq = 41;
    m.jitter_buffer_adaptive = 3;
    m.jitter_buffer_rate = 0;
    m.jitter_buffer_nominal = 40;
    m.jitter_buffer_maximum = 80;
    m.jitter_buffer_absolute_maximum = 120;
    m.loss_rate = 1;
    m.discard_rate = 128;
    m.burst_density = 255;
    m.burst_duration = 20;
    m.gap_density = 0;
    m.gap_duration = 5000;
    m.gmin = 16;
    m.round_trip_delay = 130;
    m.end_system_delay = 45;
    return m;
}

// The addresses and SSRCs are given in forms the report must change: the long IPv6 address comes
// out as 2001:db8::7, 255 as 0xff, and 0x0ABC1234 as 0xabc1234, in lower case without the leading
// zero. remote_metrics stays unset, so a test that wants the remote block has to add it.
QualitySummary summary() {
    QualitySummary s;
    s.local_address = ua_addr("192.0.2.1:4000");
    s.remote_address = ua_addr("[2001:db8:0:0:0:0:0:7]:5004");
    s.payload_name = "PCMU";
    s.payload_type = 0;
    s.sample_rate = 8000;
    s.start = kStart;
    s.stop = kStop;
    s.local_ssrc = 255;
    s.remote_ssrc = 0x0ABC1234;
    s.local_metrics = local_metrics();
    return s;
}

// Comparing the whole body fixes the line order, the CRLF endings and the spacing: the fields
// before the metrics have a space after the colon, the lines inside a metrics block have none. It
// also proves that no RemoteMetrics heading appears when the summary has no remote figures.
TEST(QualityReport, AnsweredCallReportWithoutRemoteMetrics) {
    const std::string body = quality_report::write_body(identity(), LocalEnd::To, summary());
    EXPECT_EQ(body,
              "VQSessionReport: CallTerm\r\n"
              "CallID: c4ll-1d\r\n"
              "LocalID: sip:bob@example.net\r\n"
              "RemoteID: sip:alice@example.com\r\n"
              "OrigID: sip:alice@example.com\r\n"
              "LocalAddr: IP=192.0.2.1 PORT=4000 SSRC=0xff\r\n"
              "RemoteAddr: IP=2001:db8::7 PORT=5004 SSRC=0xabc1234\r\n"
              "LocalMetrics:\r\n"
              "Timestamps:START=2024-02-01T09:05:07Z STOP=2024-02-01T09:07:37Z\r\n"
              "SessionDesc:PT=0 PD=PCMU SR=8000\r\n"
              "JitterBuffer:JBA=3 JBR=0 JBN=40 JBM=80 JBX=120\r\n"
              "PacketLoss:NLR=0.3 JDR=50.0\r\n"
              "BurstGapLoss:BLD=99.6 BD=20 GLD=0.0 GD=5000 GMIN=16\r\n"
              "Delay:RTD=130 ESD=45\r\n"
              "QualityEst:RCQ=93 MOSLQ=4.2 MOSCQ=4.1\r\n");
}

TEST(QualityReport, PlacedCallWithRemoteMetricsSharesTimestampsAndSession) {
    QualitySummary s = summary();
    // Only five figures are set, which separates two kinds of field: plain counters left alone
    // still print as 0, while unset optional ones drop out, so QualityEst carries EXTRI and MOSCQ
    // but no RCQ or MOSLQ. A mos_cq of 9 checks that a score below one keeps its leading zero, as
    // 0.9.
    VoipMetrics far;
    far.signal_level = -20;
    far.noise_level = -70;
    far.residual_echo_return_loss = 55;
    far.external_r_factor = 80;
    far.mos_cq = 9;
    s.remote_metrics = far;
    const std::string body = quality_report::write_body(identity(), LocalEnd::From, s);
    EXPECT_NE(body.find("LocalID: sip:alice@example.com\r\nRemoteID: sip:bob@example.net\r\n"
                        "OrigID: sip:alice@example.com\r\n"),
              std::string::npos);
    const std::string remote = "RemoteMetrics:\r\n"
                               "Timestamps:START=2024-02-01T09:05:07Z STOP=2024-02-01T09:07:37Z\r\n"
                               "SessionDesc:PT=0 PD=PCMU SR=8000\r\n"
                               "JitterBuffer:JBA=0 JBR=0 JBN=0 JBM=0 JBX=0\r\n"
                               "PacketLoss:NLR=0.0 JDR=0.0\r\n"
                               "BurstGapLoss:BLD=0.0 BD=0 GLD=0.0 GD=0 GMIN=0\r\n"
                               "Delay:RTD=0 ESD=0\r\n"
                               "Signal:SL=-20 NL=-70 RERL=55\r\n"
                               "QualityEst:EXTRI=80 MOSCQ=0.9\r\n";
    // The size check must stop the test first: with a shorter body the unsigned subtraction below
    // would wrap and substr would throw. Comparing the tail also shows that the remote block comes
    // last.
    ASSERT_GE(body.size(), remote.size());
    EXPECT_EQ(body.substr(body.size() - remote.size()), remote);
}

TEST(QualityReport, FigureForms) {
    // Percentages of 1/256 figures, and which optional lines appear.
    const struct {
        // The figure is loss * 100 / 256, cut to one decimal and not rounded: 1 gives 0.39 and
        // prints 0.3, 2 gives 0.78 and prints 0.7. Even the largest byte, 255, stays below 100, at
        // 99.6.
        std::uint8_t loss;
        const char* text;
    } percentages[] = {{0, "0.0"}, {1, "0.3"}, {2, "0.7"}, {64, "25.0"}, {128, "50.0"}, {255, "99.6"}};
    for (const auto& c : percentages) {
        VoipMetrics m;
        m.loss_rate = c.loss;
        const std::string block = quality_report::write_metrics(m, summary());
        EXPECT_NE(block.find(std::string("PacketLoss:NLR=") + c.text + " JDR=0.0\r\n"), std::string::npos) << block;
        EXPECT_EQ(block.find("QualityEst:"), std::string::npos);
        EXPECT_EQ(block.find("Signal:"), std::string::npos);
    }
    // One set figure is enough to bring the Signal line in, and it then holds that figure alone.
    // The search text starts at the line break and ends at the next, so a stray SL or RERL would
    // make it fail.
    VoipMetrics only_noise;
    only_noise.noise_level = -3;
    EXPECT_NE(quality_report::write_metrics(only_noise, summary()).find("\r\nSignal:NL=-3\r\n"), std::string::npos);
    EXPECT_EQ(quality_report::write_field("CallID", "x"), "CallID: x\r\n");
}

// File times count 100 ns ticks from 1601, so 9'999'999 ticks is one short of a full second and
// must not move the text. Times outside the printable range clamp to its ends instead of wrapping,
// and the 2000 case covers a leap day in a century year.
TEST(QualityReport, Timestamps) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {kStart, "2024-02-01T09:05:07Z"},
        {kStart + 9'999'999, "2024-02-01T09:05:07Z"},  // fractions dropped
        {116444736000000000ULL, "1970-01-01T00:00:00Z"},
        {0, "1970-01-01T00:00:00Z"},  // before 1970
        {116444736000000000ULL + 951782400ULL * 10'000'000, "2000-02-29T00:00:00Z"},
        {UINT64_MAX, "9999-12-31T23:59:59Z"},  // past what four digits write
    };
    for (const auto& [time, text] : cases) EXPECT_EQ(quality_report::format_timestamp(time), text) << time;
}

TEST(QualityReport, InvalidUtf8InTheIdentityIsReplaced) {
    CallIdentity id = identity();
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xFF escape. The byte 0xFF cannot occur in UTF-8, so it becomes U+FFFD, the three bytes EF
    // BF BD, and its neighbours stay.
    id.call_id = "a\xFF" "b";
    const std::string body = quality_report::write_body(id, LocalEnd::From, summary());
    EXPECT_NE(body.find("CallID: a\xEF\xBF\xBD" "b\r\n"), std::string::npos);
}

// The collector URI is set through the configure hook, before the account is added to the agent.
// Passing false leaves the account without one.
struct ReportFixture : RegistrarFixture {
    explicit ReportFixture(bool with_uri = true)
        : RegistrarFixture([with_uri](AccountRecord r) {
              return with_uri ? accounts::set_quality_report_uri(std::move(r),
                                                                 *uri::parse_owned("sip:collector@example.com"))
                              : r;
          }) {}

    // The call is marked incoming, so its report is expected to take the To side as the local end.
    CallHandle incoming_call() {
        CallRecord record;
        record.incoming = true;
        record.account = id;
        record.state = CallState::Confirmed;
        record.identity = std::make_shared<const CallIdentity>(identity());
        return call::insert(agent, std::move(record));
    }
    // Looking uses up the sent messages: those that are not PUBLISH requests are dropped here, and
    // a second call returns only what was sent in between.
    std::vector<RawMessage> publishes() {
        std::vector<RawMessage> out;
        for (auto& m : sent_messages()) {
            if (m.method() && m.method()->tag == message::Method::Tag::Publish) out.push_back(std::move(m));
        }
        return out;
    }
};

std::string field(const RawMessage& m, std::string_view name) {
    return std::string(message::header_value(m, builder::header_name_of(name)).value_or("<none>"));
}

TEST(QualityReportPublish, LiveCallGoesToTheCollector) {
    ReportFixture f;
    const CallHandle call = f.incoming_call();
    auto sent = quality_report::publish(f.agent, call, summary(), f.now());
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, Outcome::Sent);
    const auto out = f.publishes();
    ASSERT_EQ(out.size(), 1U);
    const RawMessage& m = out[0];
    EXPECT_EQ(uri::to_text(*message::request_uri(m)), "sip:collector@example.com");
    EXPECT_EQ(field(m, "To"), "<sip:collector@example.com>");
    EXPECT_EQ(field(m, "Event"), "vq-rtcpxr");
    EXPECT_EQ(field(m, "Expires"), "0");
    EXPECT_EQ(field(m, "Content-Type"), "application/vq-rtcpxr");
    // The exact text is pinned by the write_body tests above, so here it is enough that the
    // PUBLISH carries the same body for the To side.
    EXPECT_EQ(std::string(m.body()), quality_report::write_body(identity(), LocalEnd::To, summary()));
}

TEST(QualityReportPublish, EndedCallIdentityIsTakenOnce) {
    ReportFixture f;
    const CallHandle call = 41;
    // The handle has no entry in the agent's calls, only a kept identity. The map and the order
    // list are filled together because publish has to clear the handle from both. With the flag
    // false, the report names the From side, Alice, as local.
    f.agent.ended_identities.insert_or_assign(
        call, call::EndedIdentity{std::make_shared<const CallIdentity>(identity()), f.id, false});
    f.agent.ended_identity_order.push_back(call);
    auto first = quality_report::publish(f.agent, call, summary(), f.now());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, Outcome::Sent);
    const auto out = f.publishes();
    ASSERT_EQ(out.size(), 1U);
    EXPECT_NE(std::string(out[0].body()).find("LocalID: sip:alice@example.com\r\n"), std::string::npos);
    EXPECT_TRUE(f.agent.ended_identities.empty());
    EXPECT_TRUE(f.agent.ended_identity_order.empty());
    // The first report used up the identity, so a repeat finds nothing to describe. That is a
    // successful result with NothingSent, not an error.
    auto second = quality_report::publish(f.agent, call, summary(), f.now());
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, Outcome::NothingSent);
    EXPECT_TRUE(f.publishes().empty());
}

TEST(QualityReportPublish, NothingSentWithoutWhatTheReportNeeds) {
    // Each row takes away a single requirement and keeps the others, so a NothingSent can be put
    // down to that one.
    const struct {
        const char* name;
        bool uri;
        bool located;
        bool identity;
        bool known_call;
    } cases[] = {
        {"no quality-report URI", false, true, true, true},
        {"not located", true, false, true, true},
        {"no identity", true, true, false, true},
        {"no such call", true, true, true, false},
    };
    for (const auto& c : cases) {
        ReportFixture f(c.uri);
        f.account().located = c.located;
        // No record is inserted under 99, so the last row publishes for an unknown handle; the
        // other rows replace it with a real one.
        CallHandle call = 99;
        if (c.known_call) {
            call = f.incoming_call();
            if (!c.identity) {
                // The invite is cleared along with the identity, so the record keeps neither.
                f.agent.calls.at(call).identity.reset();
                f.agent.calls.at(call).invite.reset();
            }
        }
        auto sent = quality_report::publish(f.agent, call, summary(), f.now());
        ASSERT_TRUE(sent) << c.name;
        EXPECT_EQ(*sent, Outcome::NothingSent) << c.name;
        EXPECT_TRUE(f.publishes().empty()) << c.name;
        // Sending nothing must also be silent: the agent raises no event for it.
        EXPECT_TRUE(f.events().empty()) << c.name;
    }
}

}  // namespace
}  // namespace brenvo::agent::test
