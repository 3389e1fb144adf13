// The log sink's limiter, queue bounds, redactor renewal and delivery.

#include "diag/log_sink.h"
#include "ffi/log_adapter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvo::diag {
namespace {

// The tests pass the time in as a value, so refills and pauses are exact and nothing has to sleep.
Instant at_ms(std::uint64_t ms) { return Instant::from_millis(ms); }

TEST(RateLimit, BucketOfTwoHundredRefillingAHundredASecond) {
    RateLimiter limiter;
    int granted = 0;
    // The 250 requests share one instant, so no token comes back in between and exactly the 200 of
    // a full bucket get through.
    for (int i = 0; i < 250; ++i) granted += rate_limit_admit(limiter, at_ms(5000));
    EXPECT_EQ(granted, 200);  // full at the start, nothing refilled on the first request

    EXPECT_FALSE(rate_limit_admit(limiter, at_ms(5009)));  // 0.9 of a token
    EXPECT_TRUE(rate_limit_admit(limiter, at_ms(5011)));   // 1.1, one taken
    // An earlier instant refills nothing and is not remembered.
    EXPECT_FALSE(rate_limit_admit(limiter, at_ms(1000)));
    // About 0.1 of a token was left at 5011, and 4 ms add 0.4, which is still less than one. Had
    // the request at 1000 been remembered, the apparent gap of 4015 ms would have refilled the
    // bucket and this would pass.
    EXPECT_FALSE(rate_limit_admit(limiter, at_ms(5015)));

    // A long pause fills the bucket only up to its capacity.
    granted = 0;
    // The pause of almost 95 seconds would be worth some 9,500 tokens, but no more than 200 are
    // kept.
    for (int i = 0; i < 300; ++i) granted += rate_limit_admit(limiter, at_ms(100000));
    EXPECT_EQ(granted, 200);
}

// Writing only puts a line in the sink's queue, and seen fills when a test calls
// deliver_log_lines. A test must therefore deliver before it looks at seen.
class Sink : public ::testing::Test {
protected:
    void collect(std::uint32_t level) {
        sink.set_callback(level, [this](std::uint32_t l, std::string_view target, std::string_view line,
                                        std::uint64_t suppressed) {
            // The callback gets views, so the text is copied here and seen does not depend on how
            // long the sink keeps it.
            seen.push_back({l, std::string(target), std::string(line), suppressed});
        });
    }
    struct Seen {
        std::uint32_t level;
        std::string target;
        std::string line;
        std::uint64_t suppressed;
    };
    LogSink sink;
    std::vector<Seen> seen;
};

TEST_F(Sink, AdmitsLevelsUpToTheStoredOne) {
    EXPECT_FALSE(sink.admits(1));  // nothing without a callback
    collect(3);
    // made counts how often the sink asks for the text, which shows whether a refused level costs
    // any formatting.
    int made = 0;
    auto line = [&] { ++made; return std::string("x"); };
    EXPECT_TRUE(sink.write(3, "call", at_ms(0), line));
    EXPECT_TRUE(sink.write(1, "call", at_ms(0), line));
    EXPECT_FALSE(sink.write(4, "call", at_ms(0), line));
    EXPECT_EQ(made, 2);  // a refused line is never formatted
    EXPECT_EQ(sink.dropped_total(), 0u);  // and not counted as dropped
}

TEST_F(Sink, TheQueueHoldsAtMost1024AndCountsTheRest) {
    collect(5);
    // 10 ms apart, so the bucket never runs dry and only the queue bound bites.
    for (std::uint64_t i = 0; i < 1100; ++i) {
        sink.write(5, "sip", at_ms(i * 10), [i] { return std::to_string(i); });
    }
    EXPECT_EQ(sink.queued(), 1024u);
    // 1100 writes less the 1024 that fit leave 76. The oldest lines stay and the newest are turned
    // away, so the last one delivered is number 1023.
    EXPECT_EQ(sink.suppressed_since_last(), 76u);
    EXPECT_EQ(sink.dropped_total(), 76u);
    deliver_log_lines(sink);
    ASSERT_EQ(seen.size(), 1024u);
    EXPECT_EQ(seen.front().line, "0");
    EXPECT_EQ(seen.back().line, "1023");
    EXPECT_EQ(seen.back().target, "sip");
    sink.write(5, "sip", at_ms(20000), [] { return std::string("after"); });
    deliver_log_lines(sink);
    EXPECT_EQ(seen.back().line, "after");
    // The first line accepted after the loss carries the count of lines lost before it, and the
    // running count then goes back to zero.
    EXPECT_EQ(seen.back().suppressed, 76u);
    EXPECT_EQ(sink.suppressed_since_last(), 0u);
}

TEST_F(Sink, TheLineCounterRestartsAfter4096) {
    collect(5);
    for (std::uint64_t i = 0; i < 4096; ++i) {
        sink.write(5, "api", at_ms(i * 10), [] { return std::string("l"); });
        // Emptying the queue every 1000 lines keeps it under its limit of 1024. Otherwise lines
        // would be dropped and the counter would not reach 4096.
        if (i % 1000 == 0) deliver_log_lines(sink);
    }
    deliver_log_lines(sink);
    EXPECT_EQ(sink.line_counter(), 4096u);
    sink.write(5, "api", at_ms(50000), [] { return std::string("l"); });
    // The counter reaches 4096 itself, and the line after that is counted as 1, not 0.
    EXPECT_EQ(sink.line_counter(), 1u);
}

TEST_F(Sink, DeliveryRunsWithoutTheLockAndNeverNests) {
    std::vector<std::string> order;
    sink.set_callback(5, [&](std::uint32_t, std::string_view, std::string_view line, std::uint64_t) {
        order.emplace_back(line);
        if (line == "first") {
            // Writing from the callback needs the lock, so this would hang if it were held.
            sink.write(5, "api", at_ms(1), [] { return std::string("from the callback"); });
            deliver_log_lines(sink);  // nested: does nothing
        }
    });
    sink.write(5, "api", at_ms(0), [] { return std::string("first"); });
    sink.write(5, "api", at_ms(0), [] { return std::string("second"); });
    deliver_log_lines(sink);
    // The line written inside the callback is not part of the delivery in progress. It waits in
    // the queue for the next call, so a callback that logs cannot keep one delivery running
    // forever.
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    deliver_log_lines(sink);
    EXPECT_EQ(order.back(), "from the callback");
}

TEST_F(Sink, ClearingDropsTheQueueAndTheLevel) {
    collect(5);
    sink.write(5, "api", at_ms(0), [] { return std::string("waiting"); });
    sink.clear_callback();
    // Level 0 admits nothing, so even a line of level 1 is refused, and the one already waiting is
    // dropped without being delivered.
    EXPECT_EQ(sink.level(), 0u);
    EXPECT_EQ(sink.queued(), 0u);
    EXPECT_FALSE(sink.write(1, "api", at_ms(0), [] { return std::string("x"); }));
    deliver_log_lines(sink);
    EXPECT_TRUE(seen.empty());
}

TEST_F(Sink, SipTraceLines) {
    // The message carries two secrets, the password in the request URI and the digest response,
    // and names alice both in From and in the Authorization header.
    const std::string invite =
        "INVITE sip:bob:secretpw@192.0.2.20 SIP/2.0\r\n"
        "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1\r\n"
        "From: <sip:alice@example.com>;tag=1\r\n"
        "To: <sip:bob@example.com>\r\n"
        "Call-ID: c1\r\nCSeq: 1 INVITE\r\nMax-Forwards: 70\r\n"
        "Authorization: Digest username=\"alice\", response=\"0123abcd\"\r\n"
        "Content-Length: 0\r\n\r\n";
    const auto peer = SocketAddress::parse("192.0.2.20:5060");
    collect(5);
    ASSERT_TRUE(sink.write_sip_trace(at_ms(0), TraceDirection::Sent, peer, as_bytes(std::string_view(invite))));
    ASSERT_TRUE(sink.write_sip_trace(at_ms(0), TraceDirection::Received, std::nullopt,
                                     as_bytes(std::string_view("\x01\x02 not sip\r\n\r\n"))));
    // All three lines are delivered together after this switch, yet the first still comes out
    // pseudonymised. The choice is made when a line is written, not when it is delivered.
    sink.set_diagnostic_trace(true);
    ASSERT_TRUE(sink.write_sip_trace(at_ms(0), TraceDirection::Received, peer, as_bytes(std::string_view(invite))));
    deliver_log_lines(sink);
    ASSERT_EQ(seen.size(), 3u);
    for (const Seen& s : seen) {
        EXPECT_EQ(s.target, "sip");
        EXPECT_EQ(s.level, 5u);
        EXPECT_EQ(s.line.find("secretpw"), std::string::npos) << s.line;
        EXPECT_EQ(s.line.find("0123abcd"), std::string::npos) << s.line;
    }
    // The size reported is that of the original message, even though the text printed after it has
    // been altered.
    const std::string size = std::to_string(invite.size());
    // Pseudonymising: the peer and the identities are replaced, the message stays one record.
    EXPECT_TRUE(seen[0].line.starts_with("sent to ")) << seen[0].line;
    EXPECT_EQ(seen[0].line.find("192.0.2.20:5060,"), std::string::npos) << seen[0].line;
    EXPECT_NE(seen[0].line.find(", " + size + " bytes:\nINVITE sip:"), std::string::npos) << seen[0].line;
    EXPECT_EQ(seen[0].line.find("alice"), std::string::npos) << seen[0].line;
    EXPECT_EQ(seen[1].line, "received on a connection, 14 bytes the parser does not read, withheld");
    // Trace on: identities stay, secrets go.
    EXPECT_TRUE(seen[2].line.starts_with("received from 192.0.2.20:5060, " + size + " bytes:\nINVITE sip:bob")) << seen[2].line;
    EXPECT_NE(seen[2].line.find("alice@example.com"), std::string::npos);
}

struct CRecords {
    std::vector<std::string> lines;
    // Only the plain number fields are read from these copies later. The text is taken from lines,
    // because a copied record still holds just the pointers it was given.
    std::vector<brenvo_log_record_t> records;
};

// The C interface takes a plain function pointer, which cannot capture anything, so the
// destination comes in through user_data. The text is built from the explicit lengths and needs no
// terminator.
extern "C" void collect_c_record(const brenvo_log_record_t* record, void* user_data) {
    auto* out = static_cast<CRecords*>(user_data);
    out->records.push_back(*record);
    out->lines.push_back(std::string(record->target, record->target_len) + "|" +
                         std::string(record->message, record->message_len));
}

TEST(LogSetting, TheCInterfaceMapping) {
    LogSink sink;
    CRecords got;
    struct Case {
        std::uint32_t level;
        bool with_callback;
        bool ok;
        std::uint32_t level_after;
    };
    // The cases share one sink, so each starts from the level the one before it left. A valid
    // level without a callback turns logging off, which is why 3 ends at 0, and a level above 5 is
    // refused even when there is no callback.
    const Case cases[] = {
        {6, true, false, 0}, {4, true, true, 4}, {5, true, true, 5}, {0, true, true, 0},
        {3, true, true, 3},  {3, false, true, 0}, {4000000000u, false, false, 0},
    };
    for (const Case& c : cases) {
        auto r = ffi::apply_log_setting(sink, c.level, c.with_callback ? collect_c_record : nullptr, &got, 77);
        EXPECT_EQ(r.has_value(), c.ok) << c.level;
        if (!r) {
            EXPECT_EQ(r.error().status(), BRENVO_STATUS_INVALID_ARGUMENT);
            EXPECT_EQ(r.error().message(),
                      std::to_string(c.level) + " is not a log level; BRENVO_LOG_LEVEL_TRACE is 5, the most");
        }
        EXPECT_EQ(sink.level(), c.level_after) << c.level;
    }

    ASSERT_TRUE(ffi::apply_log_setting(sink, 5, collect_c_record, &got, 77));
    sink.write(2, "call", at_ms(0), [] { return std::string("first\nsecond line"); });
    for (int i = 0; i < 300; ++i) sink.write(3, "api", at_ms(0), [] { return std::string("x"); });
    sink.write(3, "api", at_ms(10), [] { return std::string("after"); });
    deliver_log_lines(sink);
    // One line at level 2, 199 of the 300 and the last one make 201.
    ASSERT_EQ(got.records.size(), 201u);
    EXPECT_EQ(got.lines.front(), "call|first\nsecond line");  // one record, line break inside
    const brenvo_log_record_t& r0 = got.records.front();
    EXPECT_EQ(r0.size, sizeof(brenvo_log_record_t));
    EXPECT_EQ(r0.stack, 77u);
    EXPECT_EQ(r0.level, 2u);
    EXPECT_EQ(r0.suppressed, 0u);
    // 300 at one instant after the first: 199 more pass, 101 refused; 10 ms later one more carries the count.
    EXPECT_EQ(got.lines.back(), "api|after");
    EXPECT_EQ(got.records.back().suppressed, 101u);
    // The total still stands at 101 after the count has been handed to the callback.
    EXPECT_EQ(sink.dropped_total(), 101u);
}

}  // namespace
}  // namespace brenvo::diag
