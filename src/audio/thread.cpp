/*
 * Starts detached threads that own their task, and lets others wait for them through a flag.
 * spawn_task first asks refused, which uses the prefix and count that refuse_thread_starts set
 * under one mutex, and then creates the thread. A detached thread can't be joined, so waiting for
 * its end goes through DoneFlag, singly or with wait_all.
 */
#include "audio/thread.h"

#include <atomic>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace brenvo::audio {

namespace {
std::mutex refusal_mutex;
std::string refusal_prefix;
std::size_t refusals_left = 0;

// Counts down on matching names alone: with prefix "ab" and count 2, the third start of "abc" goes
// through.
bool refused(std::string_view name) {
    std::lock_guard lock(refusal_mutex);
    if (refusals_left == 0) return false;
    if (name.substr(0, refusal_prefix.size()) != refusal_prefix) return false;
    --refusals_left;
    return true;
}

void name_this_thread(const std::string& name) {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), name.c_str());
#elif defined(_WIN32)
    std::wstring wide(name.begin(), name.end());
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // Looked up at run time: older systems lack it.
    if (HMODULE k = GetModuleHandleW(L"kernel32.dll")) {
        if (auto f = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(GetProcAddress(k, "SetThreadDescription")))) {
            f(GetCurrentThread(), wide.c_str());
        }
    }
#else
    (void)name;
#endif
}
}  // namespace

std::string platform_thread_name(std::string_view name) {
#if defined(__linux__)
    return std::string(name.substr(0, 15));
#else
    return std::string(name);
#endif
}

void refuse_thread_starts(std::string prefix, std::size_t count) {
    std::lock_guard lock(refusal_mutex);
    refusal_prefix = std::move(prefix);
    refusals_left = count;
}

bool spawn_task(std::string_view name, std::unique_ptr<ThreadTask> task) {
    if (refused(name)) return false;
    ThreadTask* raw = task.get();
    try {
        // The closure takes the raw pointer so that task still owns the object if the thread
        // constructor throws; returning false then destroys it here.
        std::thread t([n = platform_thread_name(name), raw] {
            std::unique_ptr<ThreadTask> own(raw);
            name_this_thread(n);
            own->run();
        });
        // The thread owns the task now; release without touching it.
        (void)task.release();
        t.detach();
        return true;
    } catch (...) {
        return false;
    }
}

void DoneFlag::set() {
    std::lock_guard lock(mutex_);
    done_ = true;
    // Notifying under the lock keeps a woken waiter from returning before notify_all is finished
    // with cv_.
    cv_.notify_all();
}

bool DoneFlag::done() const {
    std::lock_guard lock(mutex_);
    return done_;
}

bool DoneFlag::wait_until(SteadyTime deadline) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_until(lock, deadline, [&] { return done_; });
}

void DoneFlag::wait() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
}

void wait_all(const std::vector<SharedDone>& flags, std::optional<SteadyTime> deadline) {
    // The deadline is absolute, so a late flag uses up the time of those after it. Null flags are
    // skipped.
    for (const auto& f : flags) {
        if (!f) continue;
        if (deadline) {
            f->wait_until(*deadline);
        } else {
            f->wait();
        }
    }
}

std::optional<SteadyTime> deadline_after(std::chrono::nanoseconds d) {
    const auto now = std::chrono::steady_clock::now();
    // Compared by subtraction, because now + d could overflow before a check saw it.
    if (d > SteadyTime::max() - now) return std::nullopt;
    return now + d;
}

}  // namespace brenvo::audio
