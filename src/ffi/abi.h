#pragma once
// Readers and writers of what crosses the C interface: versioned records, text,
// byte strings and addresses, and the rule for filling a caller's text buffer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/bytes.h"
#include "base/ip.h"
#include "base/result.h"
#include "brenvo.h"
#include "ffi/error.h"

namespace brenvo::abi {

// No caller may declare a record or a text longer than this.
inline constexpr std::size_t kMaxCallerBytes = 65536;

// A record type as the checks name and size it: the C name without "_t", the
// size of its first published version, and this build's size.
struct RecordLayout {
    std::string_view name;
    std::size_t oldest;
    std::size_t own;
};

inline constexpr RecordLayout kAbiVersionLayout{"brenvo_abi_version", 24, sizeof(brenvo_abi_version_t)};
inline constexpr RecordLayout kCapabilitiesLayout{"brenvo_capabilities", 24, sizeof(brenvo_capabilities_t)};
inline constexpr RecordLayout kCodecInfoLayout{"brenvo_codec_info", 32, sizeof(brenvo_codec_info_t)};

namespace detail {
// Steps 1 to 3 shared by the reader and the writer: the caller's declared size.
Result<std::size_t, ffi::ApiError> declared_size(const void* caller, const RecordLayout& layout);
// Step 5 of the reader: bytes [own, size) must all be zero.
Result<void, ffi::ApiError> check_unknown_tail(const void* caller, std::size_t size, const RecordLayout& layout);
inline void copy_size_member(void* record, std::size_t value) noexcept {
    std::memcpy(record, &value, sizeof value);
}
}  // namespace detail

// A zero-initialised copy of the caller's record in this build's layout, with
// `size` set to the number of bytes taken from the caller.
namespace detail {
// Whether the caller's record is this build's, whole: the usual caller, built
// against this header, whose record is copied in one piece with no checks left.
template <class T>
bool is_own_record(const T* caller, const RecordLayout& layout) noexcept {
    if (caller == nullptr || layout.own != sizeof(T) || layout.oldest > sizeof(T)) {
        return false;
    }
    std::size_t size = 0;
    std::memcpy(&size, caller, sizeof size);
    return size == sizeof(T);
}
}  // namespace detail

template <class T>
Result<T, ffi::ApiError> read_record(const T* caller, const RecordLayout& layout) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (detail::is_own_record(caller, layout)) [[likely]] {
        T copy;
        std::memcpy(static_cast<void*>(&copy), caller, sizeof(T));
        return copy;
    }
    auto size = detail::declared_size(caller, layout);
    if (!size) {
        return fail(std::move(size.error()));
    }
    const std::size_t own = layout.own < sizeof(T) ? layout.own : sizeof(T);
    const std::size_t n = *size < own ? *size : own;
    T copy;
    if (n == sizeof(T)) {
        // The usual caller, built against this header: one copy of known
        // length, which the compiler makes a few moves instead of a call.
        std::memcpy(static_cast<void*>(&copy), caller, sizeof(T));
    } else {
        std::memset(static_cast<void*>(&copy), 0, sizeof copy);
        std::memcpy(static_cast<void*>(&copy), caller, n);
    }
    detail::copy_size_member(&copy, n);
    if (*size > own) {
        if (auto tail = detail::check_unknown_tail(caller, *size, layout); !tail) {
            return fail(std::move(tail.error()));
        }
    }
    return copy;
}

// Fills as much of the caller's record as it declares, sets its `size` to that
// and zeroes whatever it declares beyond this build's record.
template <class T>
Result<void, ffi::ApiError> write_record(T* caller, const RecordLayout& layout, const T& filled) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (detail::is_own_record(caller, layout)) [[likely]] {
        std::memcpy(static_cast<void*>(caller), &filled, sizeof(T));
        detail::copy_size_member(caller, sizeof(T));
        return {};
    }
    auto size = detail::declared_size(caller, layout);
    if (!size) {
        return fail(std::move(size.error()));
    }
    const std::size_t own = layout.own < sizeof(T) ? layout.own : sizeof(T);
    const std::size_t n = *size < own ? *size : own;
    T out = filled;
    detail::copy_size_member(&out, n);
    if (n == sizeof(T)) {
        std::memcpy(static_cast<void*>(caller), &out, sizeof(T));
    } else {
        std::memcpy(static_cast<void*>(caller), &out, n);
    }
    if (*size > own) {
        std::memset(reinterpret_cast<unsigned char*>(caller) + own, 0, *size - own);
    }
    return {};
}

// Absent (length 0), a borrowed UTF-8 text without control bytes, or status 1.
Result<std::optional<std::string_view>, ffi::ApiError> read_text(const char* text, std::size_t length,
                                                                 std::string_view name);

// Absent or borrowed bytes (not examined), or status 1.
Result<std::optional<ByteView>, ffi::ApiError> read_bytes(const std::uint8_t* bytes, std::size_t length,
                                                          std::string_view name);

// A numeric host:port (IPv6 in brackets); no host names.
Result<SocketAddress, ffi::ApiError> read_address(const char* text, std::size_t length, std::string_view name);

// Copies `text` and a NUL into the caller's buffer: status 1 for a null buffer
// with a capacity, status 5 (with the needed length stored) when short.
Result<void, ffi::ApiError> copy_out_text(std::string_view text, char* buffer, std::size_t capacity,
                                          std::size_t* out_len);

// An address as SocketAddress::to_string prints it, held in a buffer of its
// own: an IPv4 address (what a packet path prints) takes no allocation.
class AddressText {
public:
    explicit AddressText(const SocketAddress& address);
    std::string_view view() const noexcept { return std::string_view(text_, len_); }

private:
    char text_[BRENVO_ADDRESS_BYTES];
    std::size_t len_ = 0;
};

// Writes an address as host:port and a NUL into a caller's buffer of at least
// BRENVO_ADDRESS_BYTES: nothing for a null buffer, a lone NUL for no address,
// status 5 "{what} prints as {n} bytes" when the text would not fit. Gives the
// bytes written, the NUL not counted.
Result<std::size_t, ffi::ApiError> write_address(const std::optional<SocketAddress>& address, char* buffer,
                                                 std::string_view what);

// Caller text as messages print it: in double quotes, with quotes, backslashes
// and control characters escaped.
std::string quote_text(std::string_view text);

}  // namespace brenvo::abi
