#pragma once
// What the export tests of this folder share: the thread's last-error text, a
// call media minted under a fake stack, and a packet record with its buffers.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brenvo.h"
#include "engine/call_media/call_media.h"
#include "ffi/handle.h"
#include "ffi/media/entry.h"

namespace brenvo::ffi::testing {

// The calling thread's last-error text, however long it is.
inline std::string last_error() {
    std::size_t needed = 0;
    (void)brenvo_last_error_message(nullptr, 0, &needed);
    if (needed == 0) {
        return "<unreadable>";
    }
    std::string text(needed, '\0');
    if (brenvo_last_error_message(text.data(), text.size(), &needed) != BRENVO_STATUS_OK || needed == 0) {
        return "<unreadable>";
    }
    text.resize(needed - 1);  // needed counts the NUL
    return text;
}

// A stack handle no stack stands behind, under the test file's own tag.
inline BrenvoHandle fake_stack(std::uint8_t tag, std::uint32_t index = 3) {
    return handle::encode(1, handle::HandleKind::Stack, tag, index);
}

// A media handle for `media`, filed under the fake stack of `tag`. Instant 0 is
// the origin, so now_ms is the media pair's own clock in milliseconds.
inline BrenvoHandle mint_media(const call_media::SharedCallMedia& media, std::uint8_t tag,
                               BrenvoHandle stack, bool device_mode = false) {
    auto minted = media::mint_call_media(CallMediaEntry{stack, Instant(), media, device_mode}, tag);
    EXPECT_TRUE(minted.has_value());
    return minted ? *minted : BRENVO_HANDLE_NONE;
}

// A packet record pointing at its own data and destination buffers.
struct Packet {
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(2048);
    std::array<char, BRENVO_ADDRESS_BYTES> destination{};
    brenvo_media_packet_t record{};

    explicit Packet(std::size_t capacity = BRENVO_MEDIA_PACKET_BYTES) {
        record.size = sizeof record;
        record.data = data.data();
        record.capacity = capacity;
        record.destination = destination.data();
        record.destination_capacity = destination.size();
    }
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;
    std::string to() const { return std::string(destination.data(), record.destination_len); }
};

}  // namespace brenvo::ffi::testing
