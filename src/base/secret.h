#pragma once
// Owned secrets (passwords, keys, salts, seeds): wiped whenever their storage is
// released, compared in constant time, and deliberately not printable.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/core.h>

#include "base/bytes.h"

namespace brenvo {

// Zeroes n bytes at p through volatile stores and a compiler barrier, so the
// stores survive even when the memory is freed right after.
void secure_wipe(void* p, std::size_t n) noexcept;

// Equality whose running time depends on the lengths only, not on the content.
bool ct_equal(ByteView a, ByteView b) noexcept;

namespace detail {

// Called with each secret buffer after it is wiped and before it is freed. Tests
// install one to check the wipe; production code leaves it unset.
using SecretReleaseObserver = void (*)(const std::uint8_t* p, std::size_t n) noexcept;
void set_secret_release_observer(SecretReleaseObserver observer) noexcept;
void notify_secret_release(const std::uint8_t* p, std::size_t n) noexcept;

// Wipes every block before handing it back, so no path that frees the storage
// (destruction, assignment, clear) can leave the secret behind.
template <typename T>
struct WipingAllocator {
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using is_always_equal = std::true_type;

    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_wipe(p, n * sizeof(T));
        notify_secret_release(reinterpret_cast<const std::uint8_t*>(p), n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }

    template <typename U>
    friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
        return true;
    }
};

}  // namespace detail

class SecretBytes {
public:
    SecretBytes() noexcept = default;
    // Copies the bytes; the caller wipes its own copy if it must.
    explicit SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
    // n zero bytes, to be filled through mutable_view().
    explicit SecretBytes(std::size_t n) : bytes_(n) {}

    // Moving hands the storage over: the source is left empty and no copy of
    // the secret stays behind.
    SecretBytes(SecretBytes&&) noexcept = default;
    SecretBytes& operator=(SecretBytes&&) noexcept = default;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() = default;  // the allocator wipes

    // Copies are explicit so that each one is visible in the code.
    SecretBytes clone() const { return SecretBytes(view()); }

    ByteView view() const noexcept { return ByteView(bytes_.data(), bytes_.size()); }
    MutableByteView mutable_view() noexcept { return MutableByteView(bytes_.data(), bytes_.size()); }
    // The bytes as text (a password), borrowed.
    std::string_view text() const noexcept { return as_text(view()); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }

    // Wipes and releases the storage.
    void clear() noexcept { Storage().swap(bytes_); }

    friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
        return ct_equal(a.view(), b.view());
    }

private:
    using Storage = std::vector<std::uint8_t, detail::WipingAllocator<std::uint8_t>>;
    Storage bytes_;
};

// Secrets never reach a stream or a log line.
std::ostream& operator<<(std::ostream&, const SecretBytes&) = delete;

}  // namespace brenvo

template <>
struct fmt::formatter<brenvo::SecretBytes> {
    formatter() = delete;  // secrets are never formatted
};
