/*
 * Carries log lines from the code that writes them to the application's callback in two stages. A
 * write tests the level without the lock, then under mutex_ takes a token, redacts the line and
 * queues it. deliver_log_lines later swaps the whole queue out under the same mutex and calls the
 * callback after releasing it. The redactor, the limiter, the counters and the trace setting are
 * shared state guarded by that mutex, so the private queueing methods must be called with it held.
 */
#include "diag/log_sink.h"

#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "base/saturating.h"
#include "base/utf8.h"

namespace brenvo::diag {

// With an empty bucket, a request 25 ms after the last one finds 0.025 * 100 = 2.5 tokens, is
// granted and leaves 1.5; the fraction is kept for later requests.
bool rate_limit_admit(RateLimiter& limiter, Instant now) noexcept {
    if (!limiter.last) {
        limiter.last = now;
    } else if (now > *limiter.last) {
        const double elapsed = static_cast<double>(now.duration_since(*limiter.last).nanos()) / 1e9;
        const double refilled = limiter.tokens + elapsed * RateLimiter::kPerSecond;
        limiter.tokens = refilled < RateLimiter::kCapacity ? refilled : RateLimiter::kCapacity;
        // Moves forward only, so a clock reading that steps back cannot have the same interval
        // credited twice.
        limiter.last = now;
    }
    if (limiter.tokens >= 1.0) {
        limiter.tokens -= 1.0;
        return true;
    }
    return false;
}

// redactor_ is built from the member, not the moved-from parameter; this relies on pseudonym_key_
// being declared before redactor_.
LogSink::LogSink(SecretBytes pseudonym_key)
    : pseudonym_key_(std::move(pseudonym_key)), redactor_(pseudonym_key_) {}

void LogSink::set_callback(std::uint32_t level, LogCallback callback) {
    auto fresh = std::make_shared<const LogCallback>(std::move(callback));
    std::shared_ptr<const LogCallback> old;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Destroying a callback can run application code, and if that called into the sink while
        // mutex_ was held it would deadlock. A delivery already running keeps its own reference
        // and may still call the old callback after this returns.
        old = std::exchange(callback_, std::move(fresh));
        level_.store(level, std::memory_order_release);
    }
}  // the old callback object goes here, outside the lock

void LogSink::clear_callback() {
    std::shared_ptr<const LogCallback> old;
    std::deque<LogEntry> dropped;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // New writers now stop at the level test; one that had already passed it finds no callback
        // in reserve_line.
        level_.store(0, std::memory_order_release);
        old = std::move(callback_);
        callback_.reset();
        // Swapped out so that the entries are freed after the lock is released.
        dropped.swap(queue_);
    }
}

void LogSink::set_diagnostic_trace(bool on) {
    std::lock_guard<std::mutex> guard(mutex_);
    diagnostic_trace_ = on;
}

bool LogSink::diagnostic_trace() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return diagnostic_trace_;
}

// Needs mutex_ held. The callback test comes first, so a sink that is off neither spends tokens
// nor counts drops.
bool LogSink::reserve_line(Instant now) {
    // The log was turned off between the caller's level test and the lock: a
    // sink without a callback queues nothing, so its exports need not look.
    if (!callback_) {
        return false;
    }
    // The token is taken even when the queue then has no room.
    const bool granted = rate_limit_admit(limiter_, now);
    // A full queue counts as a refusal just like an empty bucket. Both counters saturate; the
    // first goes back to zero with the next queued line, the second keeps the running total.
    if (!granted || queue_.size() >= kQueueLimit) {
        sat_inc(suppressed_since_last_);
        sat_inc(dropped_total_);
        return false;
    }
    if (++line_counter_ > kRenewAfterLines) {
        // Bounds the redactor's memo maps; the key, and so every pseudonym, stays.
        redactor_ = Redactor(pseudonym_key_);
        line_counter_ = 1;
    }
    return true;
}

void LogSink::queue_line(std::string line, std::string_view target, std::uint32_t level) {
    queue_redacted(diagnostic_trace_ ? redactor_.strip_text_secrets(line) : redactor_.pseudonymize_text(line), target,
                   level);
}

void LogSink::queue_with_head(std::string head, std::string_view rest, std::string_view target,
                              std::uint32_t level) {
    // The head skips redaction altogether, so callers must put nothing in it that needs hiding.
    head += diagnostic_trace_ ? redactor_.strip_text_secrets(rest) : redactor_.pseudonymize_text(rest);
    queue_redacted(std::move(head), target, level);
}

void LogSink::queue_redacted(std::string redacted, std::string_view target, std::uint32_t level) {
    // After three refusals the next queued line carries suppressed = 3 and the one after it 0.
    queue_.push_back(LogEntry{std::move(redacted), std::string(target), suppressed_since_last_, level});
    suppressed_since_last_ = 0;
}

bool LogSink::write_sip_trace(Instant now, TraceDirection direction, const std::optional<SocketAddress>& peer,
                              ByteView message) {
    constexpr std::uint32_t kTraceLevel = 5;
    if (!admits(kTraceLevel)) {
        return false;
    }
    std::unique_lock<std::mutex> guard(mutex_);
    // The slot is reserved before the text is built, so a refused message costs no parsing or
    // redaction.
    if (!reserve_line(now)) {
        return false;
    }
    queue_redacted(sip_trace_text(direction, peer, message, diagnostic_trace_, redactor_), "sip", kTraceLevel);
    return true;
}

std::string sip_trace_text(TraceDirection direction, const std::optional<SocketAddress>& peer, ByteView message,
                           bool trace, Redactor& redactor) {
    std::string out = direction == TraceDirection::Received ? "received" : "sent";
    if (!peer) {
        out += " on a connection";
    } else {
        out += direction == TraceDirection::Received ? " from " : " to ";
        out += trace ? peer->to_string() : redactor.pseudonymize_text(peer->to_string());
    }
    // Counts the message as it was on the wire; the redacted text that follows may differ in
    // length.
    fmt::format_to(std::back_inserter(out), ", {}", message.size());
    if (trace) {
        out += " bytes:\n";
        // The callback is handed UTF-8 only: invalid bytes become U+FFFD.
        out += utf8::decode_lossy(redact::strip_message_secrets(message));
    } else if (auto redacted = redactor.pseudonymize_message(message)) {
        out += " bytes:\n";
        out += *redacted;
    } else {
        out += " bytes the parser does not read, withheld";
    }
    return out;
}

std::uint64_t LogSink::suppressed_since_last() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return suppressed_since_last_;
}

std::uint64_t LogSink::dropped_total() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return dropped_total_;
}

std::uint32_t LogSink::line_counter() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return line_counter_;
}

std::size_t LogSink::queued() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return queue_.size();
}

void deliver_log_lines(LogSink& sink) {
    // Every export ends here; libstdc++'s deque allocates even when empty, so
    // one is made only when there are lines to hand over.
    std::optional<std::deque<LogEntry>> lines;
    std::shared_ptr<const LogCallback> callback;
    {
        std::lock_guard<std::mutex> guard(sink.mutex_);
        // A callback that calls an export comes back here on its own thread. Lines queued during a
        // delivery wait for a later call.
        if (sink.delivering_) {
            return;  // a delivery further up this thread's stack, or on another thread, owns the queue
        }
        if (!sink.callback_) {
            sink.queue_.clear();
            return;
        }
        if (sink.queue_.empty()) {
            return;
        }
        lines.emplace().swap(sink.queue_);
        // The shared reference keeps the callback alive if clear_callback or set_callback runs
        // during the loop.
        callback = sink.callback_;
        sink.delivering_ = true;
    }
    // Resets the flag from a destructor, so it also happens when the callback throws; a flag left
    // set would make every later delivery return at once.
    struct ClearFlag {
        LogSink& sink;
        ~ClearFlag() {
            std::lock_guard<std::mutex> guard(sink.mutex_);
            sink.delivering_ = false;
        }
    } clear_flag{sink};
    for (const LogEntry& entry : *lines) {
        (*callback)(entry.level, entry.target, entry.line, entry.suppressed);
    }
}

}  // namespace brenvo::diag
