// The log lines of agent events and media events: which level and target each
// gets, their texts, and the event kinds media events are reported as.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_test_support.h"

namespace brenvo::engine {
namespace {

namespace ev = agent::events;
using agent::AgentEvent;
using agent::AgentEventKind;
using testing::LineCollector;
using testing::LoggedLine;

// Feeds fixed lists of agent and media events to `log_agent_event` and `log_media_event` and
// compares what a `LineCollector` receives at different levels. A larger level number lets more
// lines through. The expected texts, levels and targets are matched to the samples by position, so
// a new sample event must be added at the same place in each expectation. The remaining tests
// check the small helpers on their own: digit filtering, reported event numbers, whole
// milliseconds and codec names.
std::vector<AgentEvent> sample_agent_events() {
    // As the expected lines show, the values are in order the verdict (0 Valid, 1 Invalid), the
    // attestation (0 for A, 2 for C, 255 for none), the reason (4 for a stale PASSporT, 255 for
    // none), the status and the refused flag. This one therefore reads "caller Invalid, a stale
    // PASSporT, refused 438", with no attestation.
    agent::CallerVerification refused{1, 255, 4, 438, 1};
    // The odd durations show that seconds are rounded down: 3600.9 s is logged as 3600 and 30.5 s
    // as 30. Events with an optional value come with and without it, because the text changes: no
    // retry time gives "not retrying", and no account leaves out "on account".
    return {
        AgentEvent::plain(AgentEventKind::Registering),
        AgentEvent::of(ev::Registered{{3}, Duration::from_millis(3600'900), Duration::from_secs(1800)}),
        AgentEvent::of(ev::RegistrationFailed{{3}, agent::RegistrationFailure::BadCredentials, 401, std::nullopt}),
        AgentEvent::of(ev::RegistrationFailed{{4}, agent::RegistrationFailure::Unreachable, std::nullopt,
                                              Duration::from_millis(30'500)}),
        AgentEvent::of(ev::Unregistered{{3}}),
        AgentEvent::of(ev::IncomingCall{{12}, agent::AccountId{3}}),
        AgentEvent::of(ev::IncomingCall{{13}, std::nullopt}),
        AgentEvent::of(ev::CallerVerified{{5}, agent::CallerVerification{0, 0, 255, std::nullopt, 0}}),
        AgentEvent::of(ev::CallerVerified{{6}, refused}),
        AgentEvent::plain(AgentEventKind::CallProgress),
        AgentEvent::of(ev::CallConfirmed{{12}}),
        AgentEvent::of(ev::CallEnded{{17}, agent::EndReason::RemoteHangup, std::nullopt}),
        AgentEvent::of(ev::CallEnded{{12}, agent::EndReason::Refused, 486}),
        AgentEvent::plain(AgentEventKind::Unclaimed),
    };
}

std::vector<LoggedLine> agent_lines_at(std::uint32_t level) {
    // A new collector for each call, so lines gathered at one level can't mix with those of
    // another.
    LineCollector log(level);
    Instant t = Instant::from_millis(5);
    for (const AgentEvent& e : sample_agent_events()) log_agent_event(log.sink.get(), e, t);
    return log.take();
}

// Leaves out level and target, so that the wording can be compared as one list and a mismatch
// prints readable text.
std::vector<std::string> texts(const std::vector<LoggedLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.line);
    return out;
}

TEST(AgentEventLines, LevelFourWritesEveryEvent) {
    const auto lines = agent_lines_at(4);
    EXPECT_EQ(texts(lines), (std::vector<std::string>{
                                "Registering",
                                "account 3: registered for 3600 s, refreshing in 1800 s",
                                "account 3: registration failed, BadCredentials, status 401, not retrying",
                                "account 4: registration failed, Unreachable, retrying in 30 s",
                                "account 3: unregistered",
                                "call 12: incoming on account 3",
                                "call 13: incoming",
                                "call 5: caller Valid, attestation A",
                                "call 6: caller Invalid, a stale PASSporT, refused 438",
                                "CallProgress",
                                "call 12: confirmed",
                                "call 17: ended, RemoteHangup",
                                "call 12: ended, Refused, status 486",
                                "Unclaimed",
                            }));
    // Level and target of each line, in sample order. The level can depend on the content and not
    // just the kind: a valid caller is logged at 3 and an invalid one at 2, while a call that
    // ended as refused stays at 3 like a normal hangup.
    const std::vector<std::pair<std::uint32_t, std::string>> expected_heads = {
        {4, "signalling"}, {3, "registration"}, {2, "registration"}, {2, "registration"}, {3, "registration"},
        {3, "call"},       {3, "call"},         {3, "identity"},     {2, "identity"},     {4, "signalling"},
        {3, "call"},       {3, "call"},         {3, "call"},         {4, "signalling"},
    };
    // Must stop the test on a mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(lines.size(), expected_heads.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].level, expected_heads[i].first) << lines[i].line;
        EXPECT_EQ(lines[i].target, expected_heads[i].second) << lines[i].line;
    }
}

TEST(AgentEventLines, LowerLevelsKeepOnlyTheirLines) {
    // The most severe sample events are logged at 2, so a sink at level 1 receives nothing.
    EXPECT_TRUE(agent_lines_at(1).empty());
    EXPECT_EQ(texts(agent_lines_at(2)),
              (std::vector<std::string>{"account 3: registration failed, BadCredentials, status 401, not retrying",
                                        "account 4: registration failed, Unreachable, retrying in 30 s",
                                        "call 6: caller Invalid, a stale PASSporT, refused 438"}));
    const auto level3 = agent_lines_at(3);
    // Fourteen events less the three plain ones, Registering, CallProgress and Unclaimed, which
    // are logged at level 4 under the target "signalling".
    EXPECT_EQ(level3.size(), 11U);
    for (const auto& l : level3) EXPECT_NE(l.target, "signalling") << l.line;
}

TEST(AgentEventLines, RefusedStatusOnlyWithRefusedFlag) {
    LineCollector log(3);
    // Status 403 is present but the last value, the refused flag, is 0, so the line must not
    // mention it. Call 6 in the samples has the flag set and does show its status.
    log_agent_event(log.sink.get(),
                    AgentEvent::of(ev::CallerVerified{{8}, agent::CallerVerification{1, 2, 7, 403, 0}}),
                    Instant());
    // `at` throws if no line arrived, which fails the test instead of reading past the end of an
    // empty vector.
    EXPECT_EQ(log.take().at(0).line, "call 8: caller Invalid, attestation C, a certificate no trust anchor issued");
}

TEST(AgentEventLines, DigitsOnlyKeepsAsciiDigits) {
    EXPECT_EQ(digits_only("CallHandle(17)"), "17");
    EXPECT_EQ(digits_only("AccountId(0)"), "0");
    // The two bytes are the UTF-8 form of an Arabic-Indic three, which Unicode counts as a digit
    // but which must not reach the log as a handle number.
    EXPECT_EQ(digits_only("x\xD9\xA3y"), "") << "non-ASCII digits are dropped";
    EXPECT_EQ(digits_only("Handle(none)"), "");
}

std::vector<std::pair<std::uint32_t, MediaEvent>> sample_media_events() {
    // Sets only the figures that the "media ended" line prints; the others keep their defaults.
    call_media::StreamStatistics stats;
    stats.codec = media::CodecKind::G722;
    stats.packets_sent = 1500;
    stats.quality.received = 1490;
    stats.quality.lost = 10;
    return {
        {9, MediaEvent{MediaEventKinds::Started{media::CodecKind::Pcmu, 0}}},
        {9, MediaEvent{MediaEventKinds::Stalled{Duration::from_secs(3)}}},
        {9, MediaEvent{MediaEventKinds::Resumed{Duration::from_secs(3)}}},
        {9, MediaEvent{MediaEventKinds::PathChosen{SocketAddress(), SocketAddress()}}},
        {9, MediaEvent{MediaEventKinds::Ended{stats}}},
    };
}

TEST(MediaEventLines, TextsAndLevels) {
    LineCollector log(4);
    for (const auto& [call, e] : sample_media_events()) log_media_event(log.sink.get(), call, e, Instant());
    const auto lines = log.take();
    EXPECT_EQ(texts(lines), (std::vector<std::string>{
                                "call 9: media started",
                                "call 9: inbound audio stopped arriving",
                                "call 9: inbound audio resumed",
                                "call 9: PathChosen",
                                "call 9: media ended, G722, sent 1500, received 1490, lost 10",
                            }));
    for (const auto& l : lines) EXPECT_EQ(l.target, "media");
    // Index 1 is the stall and index 3 is `PathChosen`, which has no sentence of its own and is
    // logged by its kind's name.
    EXPECT_EQ(lines[1].level, 2U);
    EXPECT_EQ(lines[3].level, 4U);

    // At level 2 only the stall remains, which also proves that the other four are logged at a
    // higher number; even the matching resume is left out.
    LineCollector warn(2);
    for (const auto& [call, e] : sample_media_events()) log_media_event(warn.sink.get(), call, e, Instant());
    EXPECT_EQ(texts(warn.take()), std::vector<std::string>{"call 9: inbound audio stopped arriving"});
}

TEST(MediaEventLines, ReportedEventKinds) {
    using K = MediaEventKinds;
    // Only the source varies, so any difference in the reported number comes from how the digit
    // arrived.
    auto digit = [](DigitSource source) { return MediaEvent{K::DigitReceived{'5', 5, std::nullopt, source}}; };
    // A digit heard in the audio has its own number, 48, while those from signalling and from RTP
    // share 26.
    EXPECT_EQ(api_event_kind(digit(DigitSource::InBand)), 48U);
    EXPECT_EQ(api_event_kind(digit(DigitSource::Info)), 26U);
    EXPECT_EQ(api_event_kind(digit(DigitSource::Rtp)), 26U);
    EXPECT_EQ(api_event_kind(MediaEvent{K::Ended{}}), 17U);
    EXPECT_EQ(api_event_kind(MediaEvent{K::Stalled{}}), 19U);
    EXPECT_EQ(api_event_kind(MediaEvent{K::TextReceived{"hi", 0}}), 51U);
    EXPECT_EQ(api_event_kind(MediaEvent{K::Failed{CallMediaError{CallMediaError::IcePathLost{}}}}), 24U);
    // Rounds down and not to the nearest: 2999 microseconds is 2 ms.
    EXPECT_EQ(whole_millis(Duration::from_micros(2999)), 2U);
    // L16 names carry the sample rate, spelled as in the codec list of the `UnsupportedCodec`
    // sentence.
    EXPECT_EQ(codec_log_name(media::CodecKind::L16Wideband), "L16/16000");
    EXPECT_EQ(codec_log_name(media::CodecKind::Opus), "opus");
}

}  // namespace
}  // namespace brenvo::engine
