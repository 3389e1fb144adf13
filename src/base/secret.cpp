#include "base/secret.h"

#include <atomic>

namespace brenvo {

void secure_wipe(void* p, std::size_t n) noexcept {
    if (p == nullptr || n == 0) return;
    volatile std::uint8_t* q = static_cast<volatile std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i) q[i] = 0;
#if defined(__GNUC__) || defined(__clang__)
    // Tells the optimiser the zeroed memory may be read, so the stores stay.
    __asm__ __volatile__("" : : "r"(p) : "memory");
#endif
}

bool ct_equal(ByteView a, ByteView b) noexcept {
    if (a.size() != b.size()) return false;
    std::uint8_t acc = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        acc = static_cast<std::uint8_t>(acc | (a[i] ^ b[i]));
    }
#if defined(__GNUC__) || defined(__clang__)
    // Hides acc from the optimiser so it cannot turn the loop into an early exit.
    __asm__ __volatile__("" : "+r"(acc));
#endif
    return acc == 0;
}

namespace detail {
namespace {
std::atomic<SecretReleaseObserver> g_release_observer{nullptr};
}  // namespace

void set_secret_release_observer(SecretReleaseObserver observer) noexcept {
    g_release_observer.store(observer, std::memory_order_release);
}

void notify_secret_release(const std::uint8_t* p, std::size_t n) noexcept {
    if (auto* observer = g_release_observer.load(std::memory_order_acquire)) observer(p, n);
}

}  // namespace detail
}  // namespace brenvo
