#pragma once
// Borrowed byte views and immutable shared byte buffers.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvo {

using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

// Views the characters of a text as bytes (no copy).
inline ByteView as_bytes(std::string_view text) noexcept {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Views bytes as characters (no copy, no validation).
inline std::string_view as_text(ByteView bytes) noexcept {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Immutable, reference-counted bytes: copying shares the buffer, so a received
// datagram can be handed to several readers without duplicating it.
class SharedBytes {
public:
    SharedBytes() = default;
    explicit SharedBytes(ByteView bytes)
        : buffer_(bytes.empty() ? nullptr
                                : std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(),
                                                                                    bytes.end())) {}

    // Takes over a vector without copying its contents.
    static SharedBytes adopt(std::vector<std::uint8_t>&& bytes) {
        SharedBytes out;
        if (!bytes.empty()) {
            out.buffer_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
        }
        bytes.clear();
        return out;
    }

    ByteView view() const noexcept { return buffer_ ? ByteView(*buffer_) : ByteView(); }
    std::size_t size() const noexcept { return buffer_ ? buffer_->size() : 0; }
    bool empty() const noexcept { return size() == 0; }
    const std::uint8_t* data() const noexcept { return buffer_ ? buffer_->data() : nullptr; }
    std::string_view text() const noexcept { return as_text(view()); }

    // Whether both share one buffer (not merely equal contents).
    bool shares_with(const SharedBytes& other) const noexcept {
        return buffer_ != nullptr && buffer_ == other.buffer_;
    }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
        return std::ranges::equal(a.view(), b.view());
    }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> buffer_;
};

}  // namespace brenvo
