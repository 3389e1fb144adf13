#pragma once
// Counts heap allocations so a test can show that a steady-state path makes
// none. It replaces the global operator new and delete, so include it in
// exactly one source file of a test binary. Forwarding to malloc keeps the
// sanitizers' checks in place.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

// These replace the global operators, so malloc and free pair up; g++ 12 at -O3
// sees free() under a delete-expression and warns about a mismatch that isn't.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
