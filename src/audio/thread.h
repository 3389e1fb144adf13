#pragma once
// The audio engine's own threads and the hand-offs between them: named thread
// starts (which a test can make fail), a channel that tells a closed sender from
// an empty queue, and the done flag a thread sets as its very last act.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvo::audio {

using SteadyTime = std::chrono::steady_clock::time_point;

struct ThreadTask {
    virtual ~ThreadTask() = default;
    virtual void run() = 0;
};
// Starts a detached thread with that name (cut to the platform's limit: 15 bytes
// on Linux). False when the platform refuses, or when a test asked for refusals;
// the task is then released on the calling thread.
bool spawn_task(std::string_view name, std::unique_ptr<ThreadTask> task);

template <typename F>
bool spawn_thread(std::string_view name, F body) {
    struct Task final : ThreadTask {
        explicit Task(F&& f) : f_(std::move(f)) {}
        void run() override { f_(); }
        F f_;
    };
    return spawn_task(name, std::make_unique<Task>(std::move(body)));
}

// Test control of spawn_thread: refuse the next `count` starts of threads whose
// name begins with `prefix`. An empty prefix matches every name.
void refuse_thread_starts(std::string prefix, std::size_t count);
// The OS name the platform gives a thread of that name.
std::string platform_thread_name(std::string_view name);

// Set once, by the thread it describes, after it let go of everything it held.
class DoneFlag {
public:
    void set();
    bool done() const;
    // True once done; false when the deadline passed first.
    bool wait_until(SteadyTime deadline) const;
    void wait() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool done_ = false;
};
using SharedDone = std::shared_ptr<DoneFlag>;

// Waits on each flag until it is done or the one deadline passes.
// Without a deadline when none is given.
void wait_all(const std::vector<SharedDone>& flags, std::optional<SteadyTime> deadline);
// now + d, or none when that cannot be represented (wait without a deadline).
std::optional<SteadyTime> deadline_after(std::chrono::nanoseconds d);

enum class RecvState : std::uint8_t { Value, Empty, Closed };

namespace detail {
template <typename T>
struct ChannelCore {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> queue;
    bool sender_gone = false;
    bool receiver_gone = false;
};
}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel();

// The sending end. Dropping it closes the channel for the receiver.
template <typename T>
class Sender {
public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            close();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    ~Sender() { close(); }

    // The value back when nobody receives any more.
    std::optional<T> send(T value) {
        if (!core_) return std::optional<T>(std::move(value));
        std::lock_guard lock(core_->mutex);
        if (core_->receiver_gone) return std::optional<T>(std::move(value));
        core_->queue.push_back(std::move(value));
        core_->cv.notify_all();
        return std::nullopt;
    }
    explicit operator bool() const noexcept { return core_ != nullptr; }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}
    void close() {
        if (!core_) return;
        {
            std::lock_guard lock(core_->mutex);
            core_->sender_gone = true;
            core_->cv.notify_all();
        }
        core_.reset();
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

// The receiving end. Dropping it refuses later sends and drops what is queued.
template <typename T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            close();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    std::pair<RecvState, std::optional<T>> try_recv() {
        if (!core_) return {RecvState::Closed, std::nullopt};
        std::unique_lock lock(core_->mutex);
        return take(lock);
    }
    // Waits until a value comes, the sender goes or the deadline passes (none:
    // no deadline).
    std::pair<RecvState, std::optional<T>> recv_until(std::optional<SteadyTime> deadline) {
        if (!core_) return {RecvState::Closed, std::nullopt};
        std::unique_lock lock(core_->mutex);
        const auto ready = [&] { return !core_->queue.empty() || core_->sender_gone; };
        if (deadline) {
            core_->cv.wait_until(lock, *deadline, ready);
        } else {
            core_->cv.wait(lock, ready);
        }
        return take(lock);
    }
    explicit operator bool() const noexcept { return core_ != nullptr; }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}
    std::pair<RecvState, std::optional<T>> take(std::unique_lock<std::mutex>&) {
        if (!core_->queue.empty()) {
            std::optional<T> v(std::move(core_->queue.front()));
            core_->queue.pop_front();
            return {RecvState::Value, std::move(v)};
        }
        return {core_->sender_gone ? RecvState::Closed : RecvState::Empty, std::nullopt};
    }
    void close() {
        if (!core_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(core_->mutex);
            core_->receiver_gone = true;
            dropped.swap(core_->queue);
        }
        core_.reset();
        // What was queued is released here, outside the channel's lock.
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace brenvo::audio
