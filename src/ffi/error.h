#pragma once
// The failure of one step of an export, the per-thread last error and the
// per-stack ring of recent failures.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "brenvo.h"

namespace brenvo::ffi {

namespace detail {
// One spare text buffer per thread: an owned message gives its buffer back here
// when it goes, and the next formatted message is written into it, so a
// failure repeated per packet (a refused datagram) allocates nothing once warm.
std::string take_spare_text() noexcept;
void keep_spare_text(std::string&& text) noexcept;
}  // namespace detail

// A status (never 0) and its message. Fixed texts stay as borrowed literals and
// are copied only when a failure is stored; formatted texts are owned.
class ApiError {
public:
    ApiError(BrenvoStatus status, std::string message) : status_(status), message_(std::move(message)) {}
    ApiError(const ApiError&) = default;
    ApiError(ApiError&&) noexcept = default;
    ApiError& operator=(const ApiError&) = default;
    ApiError& operator=(ApiError&&) noexcept = default;
    ~ApiError() {
        if (auto* owned = std::get_if<std::string>(&message_)) {
            detail::keep_spare_text(std::move(*owned));
        }
    }

    // `text` must have static storage duration.
    static ApiError literal(BrenvoStatus status, std::string_view text) {
        return ApiError(status, text, LiteralTag{});
    }

    BrenvoStatus status() const noexcept { return status_; }
    std::string_view message() const noexcept {
        if (const auto* fixed = std::get_if<std::string_view>(&message_)) {
            return *fixed;
        }
        return std::get<std::string>(message_);
    }
    bool owns_message() const noexcept { return std::holds_alternative<std::string>(message_); }

private:
    struct LiteralTag {};
    ApiError(BrenvoStatus status, std::string_view text, LiteralTag) : status_(status), message_(text) {}

    BrenvoStatus status_;
    std::variant<std::string_view, std::string> message_;
};

// fmt::format into this thread's spare buffer when it has one.
template <class... Args>
std::string format_text(fmt::format_string<Args...> format, Args&&... args) {
    std::string text = detail::take_spare_text();
    fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
    return text;
}

// "{name} is null", status 1.
ApiError null_argument(std::string_view name);

// This thread's last error. A success clears it by length only, so the buffer
// stays allocated for the next failure. Once the thread's storage is being torn
// down it reads as empty and writes are dropped.
namespace last_error {
void set(std::string_view message) noexcept;
void clear() noexcept;
std::string_view get() noexcept;  // valid until the next set/clear on this thread

namespace detail {
// Whether this thread's text may be non-empty: a success finds it clear nearly
// always, and then leaves the thread's storage alone. Trivially destructible,
// so it stays readable while the thread is torn down.
inline thread_local bool holds_text = false;
BrenvoStatus store(const ApiError& failure) noexcept;
}  // namespace detail

// Step 10 of every tracked export: clear on success, store the message on failure.
inline BrenvoStatus conclude(const ApiError* failure) noexcept {
    if (failure != nullptr) {
        return detail::store(*failure);
    }
    if (detail::holds_text) {
        clear();
    }
    return BRENVO_STATUS_OK;
}

// brenvo_last_error_message: copy this thread's text out, NUL-terminated.
BrenvoStatus copy_out(char* buffer, std::size_t capacity, std::size_t* out_len) noexcept;
}  // namespace last_error

struct LastErrorEntry {
    std::uint64_t time_ms;
    BrenvoStatus status;
    std::string message;
};

// The state text kept for a reader that finds the stack busy, with the now_ms it
// was taken at. A poll keeps the snapshot's parts and a way to put them
// together: joining and pseudonymising them is most of the cost, and only a
// reader that finds the stack busy ever needs the text, so the first such
// reader renders it (under the ring's lock, like every use of the cache).
class StateTextCache {
public:
    using Render = std::function<std::string()>;
    StateTextCache(std::string text, std::uint64_t now_ms) : text_(std::move(text)), now_ms_(now_ms) {}
    StateTextCache(Render render, std::uint64_t now_ms) : render_(std::move(render)), now_ms_(now_ms) {}

    const std::string& text() const {
        if (render_) {
            text_ = render_();
            render_ = nullptr;
        }
        return text_;
    }
    std::uint64_t now_ms() const noexcept { return now_ms_; }

private:
    mutable Render render_;
    mutable std::string text_;
    std::uint64_t now_ms_;
};

// The last eight failures of one stack, oldest first. Its lock (not the stack
// lock) also guards the cached state text.
class LastErrorRing {
public:
    static constexpr std::size_t kCapacity = 8;

    struct State {
        std::array<LastErrorEntry, kCapacity> slots{};
        std::size_t first = 0;  // index of the oldest entry
        std::size_t count = 0;
        std::optional<StateTextCache> state_text;

        const LastErrorEntry& at(std::size_t i) const { return slots[(first + i) % kCapacity]; }
    };

    void push(std::uint64_t time_ms, BrenvoStatus status, std::string_view message);
    std::vector<LastErrorEntry> entries() const;

    // Runs `f(State&)` under the ring's lock (for the state text, which reads
    // the ring and the cache together).
    template <class F>
    decltype(auto) locked(F&& f) {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::forward<F>(f)(state_);
    }

private:
    mutable std::mutex mutex_;
    State state_;
};

}  // namespace brenvo::ffi
