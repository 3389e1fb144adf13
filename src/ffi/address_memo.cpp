#include "ffi/address_memo.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "brenvo.h"
#include "ffi/abi.h"

namespace brenvo::abi {
namespace {

// A few entries: a thread serving several calls or relays in turn keeps each
// one's text; more than that only costs a parse, as without the memo.
constexpr std::size_t kEntries = 4;
constexpr std::size_t kLongest = BRENVO_ADDRESS_BYTES;

struct Entry {
    std::size_t length = 0;  // 0: empty (an empty text is never read successfully)
    char text[kLongest];
    SocketAddress address;
};

struct Memo {
    std::array<Entry, kEntries> entries{};
    std::size_t next = 0;  // the entry a new text replaces, oldest first
};

// Trivially destructible, so it stays usable while the thread is torn down.
thread_local Memo memo;

}  // namespace

Result<SocketAddress, ffi::ApiError> read_address_remembered(const char* text, std::size_t length,
                                                             std::string_view name) {
    const bool keepable = text != nullptr && length > 0 && length <= kLongest;
    if (keepable) {
        for (const Entry& e : memo.entries) {
            if (e.length == length && std::memcmp(e.text, text, length) == 0) return e.address;
        }
    }
    auto read = read_address(text, length, name);
    if (read && keepable) {
        Entry& e = memo.entries[memo.next];
        std::memcpy(e.text, text, length);
        e.length = length;
        e.address = *read;
        memo.next = (memo.next + 1) % kEntries;
    }
    return read;
}

}  // namespace brenvo::abi
