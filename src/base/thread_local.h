#pragma once
// Per-thread state that may still be asked for while the thread's thread-local
// objects are being destroyed (a destructor that calls into the library). Once
// the thread's T is gone, get() answers null instead of touching a dead object.

namespace brenvo {

template <typename T>
class TeardownSafeThreadLocal {
public:
    static T* get() noexcept {
        if (torn_down_) {
            return nullptr;
        }
        thread_local Holder holder;
        return &holder.value;
    }

private:
    struct Holder {
        T value{};
        Holder() = default;
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;
        ~Holder() { torn_down_ = true; }
    };
    // Trivially destructible, so it stays readable during teardown.
    static inline thread_local bool torn_down_ = false;
};

}  // namespace brenvo
