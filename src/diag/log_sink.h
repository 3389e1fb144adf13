#pragma once
// A stack's log sink: level, rate limit, the queue of lines waiting for the
// application's log callback, and delivery outside every lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/ip.h"
#include "base/secret.h"
#include "base/time.h"
#include "diag/redact.h"

namespace brenvo::diag {

// Token bucket of the log rate limit: starts full, refills with elapsed time at
// the instants it is asked at, never beyond its capacity.
struct RateLimiter {
    static constexpr double kCapacity = 200.0;
    static constexpr double kPerSecond = 100.0;

    double tokens = kCapacity;
    std::optional<Instant> last;  // latest instant seen
};

// Takes one token when one is there. An instant earlier than the latest seen
// refills nothing; the first request refills nothing.
bool rate_limit_admit(RateLimiter& limiter, Instant now) noexcept;

// The sink's redaction state: the free-text forms over one memo state built
// from the sink's key (an empty key gives the keyless pseudonyms).
class Redactor {
public:
    explicit Redactor(const SecretBytes& key = SecretBytes())
        : state_(redact::new_redactor(key.empty() ? std::nullopt : std::optional<SecretBytes>(key.clone()))) {}
    // Credentials and keys removed, identities pseudonymised.
    std::string pseudonymize_text(std::string_view line) { return redact::pseudonymize_text(line, state_); }
    // Credentials and keys removed only (diagnostic trace on).
    std::string strip_text_secrets(std::string_view line) const { return redact::strip_text_secrets(line); }
    // A whole SIP message in the pseudonymising form; none when it does not parse.
    std::optional<std::string> pseudonymize_message(ByteView message) { return redact::pseudonymize_message(message, state_); }

private:
    redact::Redactor state_;
};

// Where a traced SIP message went or came from: none for a stream transport.
enum class TraceDirection : std::uint8_t { Received, Sent };

// The text of a "sip" trace line: "received from <peer>" / "sent to <peer>" (or
// "… on a connection"), ", <n> bytes:", a line feed and the message in the form
// the mode asks: secrets stripped when `trace` is on, else pseudonymised (the
// peer address too), or " bytes the parser does not read, withheld" in place of
// a message the pseudonymising form cannot read.
std::string sip_trace_text(TraceDirection direction, const std::optional<SocketAddress>& peer, ByteView message,
                           bool trace, Redactor& redactor);

struct LogEntry {
    std::string line;
    std::string target;
    std::uint64_t suppressed;  // lines dropped by the limit since the previous queued one
    std::uint32_t level;
};

// The application's log callback as the sink sees it; the C adapter built with
// the stack wraps BrenvoLogCallback and its user data in one of these.
using LogCallback =
    std::function<void(std::uint32_t level, std::string_view target, std::string_view line, std::uint64_t suppressed)>;

class LogSink {
public:
    static constexpr std::size_t kQueueLimit = 1024;
    static constexpr std::uint32_t kRenewAfterLines = 4096;

    explicit LogSink(SecretBytes pseudonym_key = SecretBytes());
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    // A record of `level` is admitted when the stored level is at least `level`
    // (read without the lock, so a refused call does not contend for it).
    bool admits(std::uint32_t level) const noexcept { return level != 0 && level_.load(std::memory_order_acquire) >= level; }
    std::uint32_t level() const noexcept { return level_.load(std::memory_order_acquire); }

    // Installs the callback and the level (1 to 5), releasing the old callback.
    void set_callback(std::uint32_t level, LogCallback callback);
    // Level 0, no callback, queue dropped.
    void clear_callback();
    void set_diagnostic_trace(bool on);
    bool diagnostic_trace() const;

    // Queues one line of `target` when the level admits it, the limiter grants a
    // token at `now` and the queue has room; `make_line()` runs only then. Lines
    // refused by the limit or the queue are counted.
    template <class MakeLine>
    bool write(std::uint32_t level, std::string_view target, Instant now, MakeLine&& make_line) {
        if (!admits(level)) {
            return false;
        }
        std::unique_lock<std::mutex> guard(mutex_);
        if (!reserve_line(now)) {
            return false;
        }
        std::string line = std::forward<MakeLine>(make_line)();
        queue_line(std::move(line), target, level);
        return true;
    }

    // As write, for a line whose head is written as it is and only the rest
    // redacted: `make_parts()` gives (head, rest).
    template <class MakeParts>
    bool write_with_head(std::uint32_t level, std::string_view target, Instant now, MakeParts&& make_parts) {
        if (!admits(level)) {
            return false;
        }
        std::unique_lock<std::mutex> guard(mutex_);
        if (!reserve_line(now)) {
            return false;
        }
        std::pair<std::string, std::string> parts = std::forward<MakeParts>(make_parts)();
        queue_with_head(std::move(parts.first), parts.second, target, level);
        return true;
    }

    // The "sip" trace line (level 5) of one message sent or received; the
    // message is redacted as a whole message, not as free text.
    bool write_sip_trace(Instant now, TraceDirection direction, const std::optional<SocketAddress>& peer,
                         ByteView message);

    std::uint64_t suppressed_since_last() const;
    std::uint64_t dropped_total() const;
    std::uint32_t line_counter() const;
    std::size_t queued() const;

    // Takes the queued lines and calls the callback for each with no lock held;
    // nothing happens while another delivery is in progress.
    friend void deliver_log_lines(LogSink& sink);

private:
    // Under the lock: the token and queue tests, the counters of refusals, the
    // line counter with redactor renewal. True when a line may be queued.
    bool reserve_line(Instant now);
    void queue_line(std::string line, std::string_view target, std::uint32_t level);
    void queue_with_head(std::string head, std::string_view rest, std::string_view target, std::uint32_t level);
    void queue_redacted(std::string redacted, std::string_view target, std::uint32_t level);

    mutable std::mutex mutex_;
    std::atomic<std::uint32_t> level_{0};  // written under the lock
    std::deque<LogEntry> queue_;
    RateLimiter limiter_;
    std::uint64_t suppressed_since_last_ = 0;
    std::uint64_t dropped_total_ = 0;
    std::uint32_t line_counter_ = 0;
    SecretBytes pseudonym_key_;  // wiped with the sink
    Redactor redactor_;
    bool diagnostic_trace_ = false;
    std::shared_ptr<const LogCallback> callback_;
    bool delivering_ = false;
};

void deliver_log_lines(LogSink& sink);

}  // namespace brenvo::diag
