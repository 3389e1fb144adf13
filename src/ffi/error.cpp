#include "ffi/error.h"

#include "base/thread_local.h"

#include <cstring>
#include <fmt/format.h>

namespace brenvo::ffi {

namespace detail {
namespace {

struct SpareText {
    std::string text;
};

SpareText* spare() noexcept { return TeardownSafeThreadLocal<SpareText>::get(); }

}  // namespace

std::string take_spare_text() noexcept {
    SpareText* s = spare();
    if (s == nullptr) {
        return {};
    }
    std::string text = std::move(s->text);
    text.clear();
    return text;
}

void keep_spare_text(std::string&& text) noexcept {
    // Only a buffer that outgrew the string's own storage is worth keeping,
    // and only a larger one replaces the one kept.
    if (text.capacity() <= std::string().capacity()) {
        return;
    }
    if (SpareText* s = spare(); s != nullptr && text.capacity() > s->text.capacity()) {
        s->text.swap(text);
    }
}

}  // namespace detail

ApiError null_argument(std::string_view name) {
    return ApiError(BRENVO_STATUS_INVALID_ARGUMENT, fmt::format("{} is null", name));
}

namespace last_error {
namespace {

struct LastErrorMessage {
    std::string text;  // no NUL; length 0 means cleared
};

LastErrorMessage* storage() noexcept { return TeardownSafeThreadLocal<LastErrorMessage>::get(); }

}  // namespace

void set(std::string_view message) noexcept {
    LastErrorMessage* m = storage();
    if (m == nullptr) {
        return;
    }
    detail::holds_text = true;
    try {
        m->text.assign(message);
    } catch (...) {
        // Out of memory: keep what fits in the buffer we already have.
        m->text.assign(message.substr(0, m->text.capacity()));
    }
}

void clear() noexcept {
    if (LastErrorMessage* m = storage()) {
        m->text.clear();
        detail::holds_text = false;
    }
}

std::string_view get() noexcept {
    LastErrorMessage* m = storage();
    return m != nullptr ? std::string_view(m->text) : std::string_view{};
}

BrenvoStatus detail::store(const ApiError& failure) noexcept {
    set(failure.message());
    return failure.status();
}

BrenvoStatus copy_out(char* buffer, std::size_t capacity, std::size_t* out_len) noexcept {
    if (buffer == nullptr && capacity != 0) {
        return BRENVO_STATUS_INVALID_ARGUMENT;
    }
    const std::string_view text = get();
    const std::size_t needed = text.size() + 1;
    if (out_len != nullptr) {
        *out_len = needed;
    }
    if (capacity < needed) {
        return BRENVO_STATUS_BUFFER_TOO_SMALL;
    }
    if (!text.empty()) {
        std::memcpy(buffer, text.data(), text.size());
    }
    buffer[text.size()] = '\0';
    return BRENVO_STATUS_OK;
}

}  // namespace last_error

void LastErrorRing::push(std::uint64_t time_ms, BrenvoStatus status, std::string_view message) {
    std::lock_guard<std::mutex> guard(mutex_);
    const bool full = state_.count == kCapacity;
    const std::size_t slot = full ? state_.first : (state_.first + state_.count) % kCapacity;
    LastErrorEntry& entry = state_.slots[slot];
    // The text goes into the slot's own buffer, so a ring that has held texts
    // this long before takes the next without allocating. It is written before
    // the ring moves on, so a failed allocation leaves the ring as it was.
    entry.message.assign(message);
    entry.time_ms = time_ms;
    entry.status = status;
    if (full) {
        state_.first = (state_.first + 1) % kCapacity;  // the oldest made room
    } else {
        ++state_.count;
    }
}

std::vector<LastErrorEntry> LastErrorRing::entries() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<LastErrorEntry> out;
    out.reserve(state_.count);
    for (std::size_t i = 0; i < state_.count; ++i) {
        out.push_back(state_.at(i));
    }
    return out;
}

}  // namespace brenvo::ffi
