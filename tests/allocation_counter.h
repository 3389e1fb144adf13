#pragma once
// Counts heap allocations so a test can show that a steady-state path makes
// none. It replaces the global operator new and delete, so include it in
// exactly one source file of a test binary. Forwarding to malloc keeps the
// sanitizers' checks in place.

// ThreadSanitizer's runtime owns operator new: there nothing is replaced and
// BRENVO_NO_ALLOCATION_COUNTER says so, for a test to skip its counting.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BRENVO_NO_ALLOCATION_COUNTER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define BRENVO_NO_ALLOCATION_COUNTER 1
#endif

#ifndef BRENVO_NO_ALLOCATION_COUNTER
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

// These replace the global operators, every plain and nothrow form of them
// (std::stable_sort's buffer comes from the nothrow one), so malloc and free
// pair up under the sanitizers; g++ 12 at -O3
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
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return ::operator new(n, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif
