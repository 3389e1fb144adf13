// The stack's media configuration, the accounts' overrides, and the media
// clock anchor that new and running calls' media date RTCP from.

#include <gtest/gtest.h>

#include <vector>

#include "engine_test_support.h"

namespace brenvo::engine {
namespace {

using session::SrtpMode;
using srtp::SrtpSuite;
using testing::add_test_media;
using testing::make_test_engine;

TEST(EngineMediaSettings, NewEngineStartsEmptyWithRatchetingSeed) {
    // One byte is set so that the stored seed can be told from an array left at its zero initial
    // value.
    std::array<std::uint8_t, 32> seed{};
    seed[3] = 0x42;
    session::CodecConfig defaults = session::default_codec_config();
    // The default is 20, so a frame length of 30 shows that the engine keeps the configuration it
    // was given.
    defaults.frame_ms = 30;
    const Engine engine(EngineSettings{}, defaults, media_clock_anchor(5, Instant::from_millis(9)), seed);
    EXPECT_EQ(engine.default_media, defaults);
    EXPECT_EQ(engine.media_keys.seed, seed);
    EXPECT_EQ(engine.media_keys.counter, 0U);
    EXPECT_TRUE(engine.media_keys.ratchet);
    EXPECT_EQ(engine.counters, EngineCounters{});
    EXPECT_TRUE(engine.calls.empty() && engine.media_events.empty() && engine.account_media.empty());
    ASSERT_NE(engine.woken_calls, nullptr);
    // A count of 1 means the engine is the sole owner at the start; no call holds a share yet.
    EXPECT_EQ(engine.woken_calls.use_count(), 1);
}

// A record that overrides nothing is accepted but not stored, so accounts 3 and 99 both end up
// with the engine's defaults by the same lookup.
TEST(EngineMediaSettings, AccountWithoutOverridesGetsNoEntry) {
    Engine engine = make_test_engine();
    ASSERT_TRUE(set_account_media(engine, 3, AccountMedia{}));
    EXPECT_TRUE(engine.account_media.empty());
    EXPECT_EQ(account_media_settings(engine, 3), engine.default_media);
    EXPECT_EQ(account_media_settings(engine, 99), engine.default_media) << "an unknown account gets the defaults";
}

TEST(EngineMediaSettings, RepeatedSuiteIsRefusedAndNothingStored) {
    Engine engine = make_test_engine();
    AccountMedia record;
    // AesCm80 stands first and third. The whole record is refused for it, including the valid srtp
    // mode set next, so a failed call leaves no half-applied account.
    record.srtp_suites = std::vector<SrtpSuite>{SrtpSuite::AesCm80, SrtpSuite::AeadAes128Gcm, SrtpSuite::AesCm80};
    record.srtp = SrtpMode::Required;
    const auto refused = set_account_media(engine, 3, record);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().holds<CallMediaError::NoSrtpSuite>());
    EXPECT_TRUE(engine.account_media.empty());

    // An empty list differs from an absent one: absent means the account keeps the default, while
    // empty would leave no suite to use.
    record.srtp_suites = std::vector<SrtpSuite>{};
    EXPECT_FALSE(set_account_media(engine, 3, record).has_value()) << "an empty list is refused too";
}

TEST(EngineMediaSettings, OverridesApplyOnlyToTheirMembers) {
    Engine engine = make_test_engine();
    AccountMedia record;
    record.srtp_suites = std::vector<SrtpSuite>{SrtpSuite::AeadAes128Gcm, SrtpSuite::AesCm80};
    record.srtp = SrtpMode::DtlsOrSdes;
    ASSERT_TRUE(set_account_media(engine, 5, record));
    // The result is built for the account from the engine's defaults with the two set members
    // replaced, which is why codecs and frame_ms still match the defaults.
    const session::CodecConfig config = account_media_settings(engine, 5);
    EXPECT_EQ(config.srtp, SrtpMode::DtlsOrSdes);
    EXPECT_EQ(config.srtp_suites, record.srtp_suites);
    EXPECT_EQ(config.codecs, engine.default_media.codecs);
    EXPECT_EQ(config.frame_ms, engine.default_media.frame_ms);
    EXPECT_FALSE(engine.default_media.srtp_suites) << "the stack's record is never changed";

    // recording_in_clear has no place in the codec configuration, so the settings compare equal to
    // the defaults. The entry must be kept all the same, or the flag would be lost.
    AccountMedia clear_only;
    clear_only.recording_in_clear = true;
    ASSERT_TRUE(set_account_media(engine, 6, clear_only));
    EXPECT_EQ(engine.account_media.count(6), 1U);
    EXPECT_EQ(account_media_settings(engine, 6), engine.default_media);

    ASSERT_TRUE(set_account_media(engine, 5, AccountMedia{}));
    EXPECT_EQ(engine.account_media.count(5), 0U) << "an empty record removes the entry";
    EXPECT_EQ(account_media_settings(engine, 5), engine.default_media);
}

// An NTP timestamp holds seconds since 1900 in its upper 32 bits and the fraction in its lower 32.
// The epochs lie 2'208'988'800 seconds apart, so 1'700'000'000 becomes 3'908'988'800, which still
// fits in 32 bits; whole Unix seconds leave the fraction at 0.
TEST(EngineMediaSettings, AnchorCarriesUnixSecondsFromNtpEpoch) {
    const MediaClockAnchor anchor = media_clock_anchor(1'700'000'000, Instant::from_millis(77));
    EXPECT_EQ(anchor.ntp >> 32, 1'700'000'000ULL + 2'208'988'800ULL);
    EXPECT_EQ(anchor.ntp & 0xFFFFFFFFULL, 0U);
    EXPECT_EQ(anchor.at, Instant::from_millis(77));
}

TEST(EngineMediaSettings, MediaClockReachesEveryRunningCall) {
    Engine engine = make_test_engine();
    const MediaClockAnchor anchor = media_clock_anchor(1000, Instant::from_millis(5));
    // With no calls yet, the anchor is just stored in the engine.
    set_media_clock(engine, anchor);
    EXPECT_EQ(engine.media_clock.ntp, anchor.ntp);

    std::vector<call_media::SharedCallMedia> media;
    for (std::uint32_t id : {4U, 2U, 9U}) media.push_back(add_test_media(engine, id));
    const MediaClockAnchor later = media_clock_anchor(2000, Instant::from_millis(6));
    // These calls already run, so changing the engine's copy alone would leave their RTCP on the
    // old time; the new anchor has to be written into each call's media too.
    set_media_clock(engine, later);
    for (const auto& m : media) {
        EXPECT_EQ(m->ntp_base.ntp, later.ntp);
        EXPECT_EQ(m->ntp_base.at, later.at);
    }
}

TEST(CodecConfig, DefaultsAndSuiteOrder) {
    const session::CodecConfig d = session::default_codec_config();
    EXPECT_EQ(d.codecs, (std::vector<media::CodecKind>{media::CodecKind::Opus, media::CodecKind::G722,
                                                       media::CodecKind::Pcmu, media::CodecKind::Pcma}));
    EXPECT_EQ(d.frame_ms, 20U);
    EXPECT_TRUE(d.offer_dtmf);
    EXPECT_FALSE(d.offer_rtcp_mux);
    EXPECT_TRUE(d.g729_annex_b);
    EXPECT_FALSE(d.feedback);
    EXPECT_EQ(d.ice, session::IceMode::Off);
    EXPECT_EQ(d.srtp, SrtpMode::NotOffered);
    EXPECT_FALSE(d.srtp_suites);
    const std::vector<SrtpSuite> order{SrtpSuite::AeadAes256Gcm, SrtpSuite::AesCm32};
    // The order is returned in a new configuration and d, being const, keeps its own. The call can
    // fail, so the result is checked before it is read.
    const auto set = session::set_srtp_suite_order(d, order);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->srtp_suites, order);
}

}  // namespace
}  // namespace brenvo::engine

namespace brenvo::engine {
namespace {

// Counts how many recorders finished (were dropped).
struct FinishingRecorder final : call_media::FrameRecorder {
    // The counter is held by reference and raised in the destructor, so it must outlive the
    // recorder.
    explicit FinishingRecorder(int& finished) : finished_(finished) {}
    ~FinishingRecorder() override { ++finished_; }
    Result<void, CallMediaError> push(bool, std::span<const std::int16_t>) override { return {}; }
    Duration written() const override { return Duration(); }
    int& finished_;
};

TEST(EngineTeardown, EndsEveryMediaAndFinishesItsRecording) {
    // The counter and both handles are declared outside the inner block so that they survive the
    // engine, whose destructor runs at the closing brace.
    int finished = 0;
    call_media::SharedCallMedia recorded;
    call_media::SharedCallMedia plain;
    {
        Engine engine = testing::make_test_engine();
        recorded = testing::add_test_media(engine, 1);
        plain = testing::add_test_media(engine, 2);
        recorded->recorder = std::make_unique<FinishingRecorder>(finished);
    }
    // The handles still keep the media alive here, so the recorder was finished by the engine's
    // teardown and not by the media being destroyed. Waiting for the last handle would delay the
    // end of the recording.
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(recorded->recorder, nullptr);
    EXPECT_TRUE(recorded->ended);
    EXPECT_TRUE(plain->ended) << "media kept alive by a handle outlives the engine, ended";
}

TEST(EngineCounters, ApiOrderPutsRegistrationsFirst) {
    // The four values differ, so a counter put in the wrong place shows. Registration counters
    // fill the front of the array, up to at least index 5, the call counters begin by index 6, and
    // active_calls is at 17.
    EngineCounters c;
    c.calls_ended_local_hangup = 1;
    c.registrations_failed_redirected = 12;
    c.registrations_attempted = 13;
    c.active_calls = 18;
    const auto api = counters_in_api_order(c);
    EXPECT_EQ(api[0], 13U);
    EXPECT_EQ(api[5], 12U);
    EXPECT_EQ(api[6], 1U);
    EXPECT_EQ(api[17], 18U);
}

}  // namespace
}  // namespace brenvo::engine
