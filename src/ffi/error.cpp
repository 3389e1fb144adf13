#include "ffi/error.h"

#include "base/thread_local.h"

#include <cstring>
#include <fmt/format.h>

namespace brenvo::ffi {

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
    }
}

std::string_view get() noexcept {
    LastErrorMessage* m = storage();
    return m != nullptr ? std::string_view(m->text) : std::string_view{};
}

BrenvoStatus conclude(const ApiError* failure) noexcept {
    if (failure == nullptr) {
        clear();
        return BRENVO_STATUS_OK;
    }
    set(failure->message());
    return failure->status();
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
    std::string copy(message);  // allocate before taking the lock
    std::lock_guard<std::mutex> guard(mutex_);
    std::size_t slot;
    if (state_.count < kCapacity) {
        slot = (state_.first + state_.count) % kCapacity;
        ++state_.count;
    } else {
        slot = state_.first;  // the oldest makes room
        state_.first = (state_.first + 1) % kCapacity;
    }
    state_.slots[slot] = LastErrorEntry{time_ms, status, std::move(copy)};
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
