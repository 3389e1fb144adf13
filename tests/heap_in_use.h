#pragma once
// Bytes the heap holds now, for a test or a benchmark to see that what a run
// allocated is given back: AddressSanitizer's own count under ASan (its
// allocator replaces malloc's), else glibc's malloc and mapped bytes
// (libopus allocates with malloc). 0 where neither can tell.

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRENVO_HEAP_FROM_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(BRENVO_HEAP_FROM_SANITIZER)
#define BRENVO_HEAP_FROM_SANITIZER 1
#endif
#if defined(BRENVO_HEAP_FROM_SANITIZER)
#include <sanitizer/allocator_interface.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brenvo::testing {

inline double heap_in_use() {
#if defined(BRENVO_HEAP_FROM_SANITIZER)
    return static_cast<double>(__sanitizer_get_current_allocated_bytes());
#elif defined(__GLIBC__)
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd);
#else
    return 0.0;
#endif
}

// Gives the heap's free pages back to the system, where the allocator can.
inline void heap_trim() {
#if !defined(BRENVO_HEAP_FROM_SANITIZER) && defined(__GLIBC__)
    (void)malloc_trim(0);
#endif
}

}  // namespace brenvo::testing
