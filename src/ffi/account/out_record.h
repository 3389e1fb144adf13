#pragma once
// Out-records the account and subscription exports fill: the caller's
// declared size is read once, before the stack is locked, and the record is
// written with that reading, so a size changed in between cannot make the
// library write past what it checked.

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "base/result.h"
#include "ffi/abi.h"
#include "ffi/error.h"

namespace brenvo::account {

// The declared size of an out-record whose oldest and current size are one.
template <class T>
Result<std::size_t, ffi::ApiError> read_out_size(const T* caller, const abi::RecordLayout& layout) {
    return abi::detail::declared_size(caller, layout);
}

// Writes the whole current record with `size` set to it, and zeroes the
// caller's bytes from there to `declared` (never below the current size).
template <class T>
void fill_out_record(T* caller, std::size_t declared, const T& filled) {
    static_assert(std::is_trivially_copyable_v<T>);
    T out = filled;
    abi::detail::copy_size_member(&out, sizeof(T));
    std::memcpy(static_cast<void*>(caller), &out, sizeof(T));
    if (declared > sizeof(T)) std::memset(reinterpret_cast<unsigned char*>(caller) + sizeof(T), 0, declared - sizeof(T));
}

}  // namespace brenvo::account
