// The engine's side of the stack's log sink: the pseudonym key, the admission
// rule every engine line passes (token bucket, queue bound, redactor renewal),
// the level read back, and the trace switch.

#include <gtest/gtest.h>

#include <string>

#include "engine_test_support.h"

namespace brenvo::engine {
namespace {

using testing::LineCollector;

// Admits one debug line through the engine's path (a media event line).
void admit_line(diag::LogSink& sink, std::uint32_t call, Instant now) {
    // The line's text varies only with the call id, so call 2 gives "call 2: Unjoined" and a test
    // can tell by the id which line came through.
    log_media_event(&sink, call, MediaEvent{MediaEventKinds::Unjoined{}}, now);
}

// Checks both sides of the limit: 15 bytes give an error that states both lengths, 16 give key
// material.
TEST(PseudonymKey, SaltShorterThanSixteenBytesIsRefused) {
    const std::string salt15(15, 's');
    const auto refused = pseudonym_key_material(as_bytes(std::string_view(salt15)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "a pseudonym salt of 15 bytes is under the 16 a salt needs");

    const std::string salt16(16, 's');
    const auto key = pseudonym_key_material(as_bytes(std::string_view(salt16)));
    ASSERT_TRUE(key.has_value());
    // The 16 salt bytes come first and the 31 bytes of the fixed label follow, which makes 47.
    ASSERT_EQ(key->size(), 47U);
    EXPECT_EQ(std::string(as_text(key->view().subspan(16))), "brenvo log and state pseudonyms");
}

TEST(PseudonymKey, SeedDerivedKeyPseudonymisesPerSeed) {
    std::array<std::uint8_t, 32> seed_a{};
    std::array<std::uint8_t, 32> seed_b{};
    // The seeds differ in their last byte alone, so a derivation that ignored the tail of the seed
    // would fail the inequality below.
    seed_b[31] = 1;
    auto pseudonymised = [](const std::array<std::uint8_t, 32>& seed) {
        // A new sink for each call means that equal output for equal seeds comes from the derived
        // key, not from state left in a shared redactor.
        LineCollector log(4, derive_pseudonym_key(ByteView(seed.data(), seed.size())));
        log.sink->write(3, "call", Instant::from_millis(1), [] { return std::string("from sip:alice@example.com"); });
        return log.take().at(0).line;
    };
    const std::string a1 = pseudonymised(seed_a);
    EXPECT_EQ(a1.find("alice"), std::string::npos) << a1;
    EXPECT_EQ(a1, pseudonymised(seed_a));
    EXPECT_NE(a1, pseudonymised(seed_b));
    EXPECT_EQ(derive_pseudonym_key(ByteView(seed_a.data(), 32)).size(), 32U);
}

TEST(LogAdmission, BucketOfTwoHundredThenSuppressedCountCarried) {
    LineCollector log(4);
    const Instant t0 = Instant::from_millis(1000);
    // The 250 lines span 249 ns, far too little for a token to come back at one per 10 ms, so
    // exactly 200 pass and 50 are refused.
    for (int i = 0; i < 250; ++i) {
        admit_line(*log.sink, 1, t0.saturating_add(Duration::from_nanos(i)));
    }
    EXPECT_EQ(log.sink->queued(), 200U);
    EXPECT_EQ(log_lines_suppressed(*log.sink), 50U);
    // 20 ms later two tokens have come back.
    admit_line(*log.sink, 2, t0.saturating_add(Duration::from_millis(20)));
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 201U);
    EXPECT_EQ(lines[0].suppressed, 0U);
    // The count of refused lines travels on the next line that is admitted, here call 2's, while
    // the first line carries zero.
    EXPECT_EQ(lines.back().suppressed, 50U);
    EXPECT_EQ(lines.back().line, "call 2: Unjoined");
}

TEST(LogAdmission, FullQueueSuppressesDespiteTokens) {
    LineCollector log(4);
    Instant t = Instant::from_millis(1);
    // One line every 20 ms keeps the bucket from running dry.
    for (int i = 0; i < 1024; ++i) {
        admit_line(*log.sink, 1, t);
        t = t.saturating_add(Duration::from_millis(20));
    }
    ASSERT_EQ(log.sink->queued(), 1024U);
    // The clock has moved another 20 ms, so tokens are there and only the bound of 1024 queued
    // lines can refuse this one.
    admit_line(*log.sink, 1, t);
    EXPECT_EQ(log.sink->queued(), 1024U);
    EXPECT_EQ(log_lines_suppressed(*log.sink), 1U);
}

TEST(LogAdmission, RedactorRenewedAfter4096LinesKeepsPseudonyms) {
    const std::string salt(16, 'k');
    LineCollector log(4, *pseudonym_key_material(as_bytes(std::string_view(salt))));
    Instant t = Instant::from_millis(1);
    auto line = [&] {
        log.sink->write(3, "call", t, [] { return std::string("sip:bob@example.org"); });
        // Spacing the lines by 20 ms keeps the token bucket from refusing any, so the counter
        // follows the number of calls.
        t = t.saturating_add(Duration::from_millis(20));
    };
    line();
    const std::string first = log.take().at(0).line;
    // Starts at 1 because the line above was already counted: 4095 more bring the counter to 4096.
    for (int i = 1; i < 4096; ++i) {
        line();
        // Emptying the queue here keeps it below its bound of 1024, where lines would be refused.
        if (log.sink->queued() > 1000) log.take();
    }
    EXPECT_EQ(log.sink->line_counter(), 4096U);
    line();
    EXPECT_EQ(log.sink->line_counter(), 1U) << "the 4097th line renews the redactor";
    const auto lines = log.take();
    // The renewed redactor works from the same key, so the same address still gets the same
    // pseudonym.
    EXPECT_EQ(lines.back().line, first);
}

TEST(LogAdmission, LevelAboveTraceReadsAsOff) {
    auto sink = new_log_sink(SecretBytes());
    EXPECT_EQ(log_level(*sink), 0);
    sink->set_callback(5, [](std::uint32_t, std::string_view, std::string_view, std::uint64_t) {});
    EXPECT_EQ(log_level(*sink), 5);
    // Level 5 is the highest that counts; 6 reads as 0, just like a sink with no callback, instead
    // of being clamped to 5.
    sink->set_callback(6, [](std::uint32_t, std::string_view, std::string_view, std::uint64_t) {});
    EXPECT_EQ(log_level(*sink), 0);
}

TEST(LogAdmission, TraceSwitchReadBackAndNoSinkIsHarmless) {
    auto sink = new_log_sink(SecretBytes());
    EXPECT_FALSE(diagnostic_trace(*sink));
    set_diagnostic_trace(*sink, true);
    EXPECT_TRUE(diagnostic_trace(*sink));

    Engine engine = testing::make_test_engine();
    EXPECT_EQ(engine.log_sink, nullptr);
    // This call gets a null sink and the next an engine without one; both must simply return.
    log_agent_event(nullptr, agent::AgentEvent::plain(agent::AgentEventKind::Refreshing), Instant());
    trace_sip(engine, true, std::nullopt, as_bytes(std::string_view("x")), Instant());
    set_log_sink(engine, sink);
    EXPECT_EQ(engine.log_sink, sink);
}

}  // namespace
}  // namespace brenvo::engine
