// What the export fuzz targets share: the check they hold every call to (a
// failure is a status with a last-error text), the reader of their input, and
// the configuration of the live stacks they call.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "brenvo.h"

namespace brenvo::fuzz {

inline void check(bool ok) {
    if (!ok) std::abort();
}

// A non-zero status leaves a last-error text of at least one character and its NUL.
inline void after(BrenvoStatus status) {
    if (status == BRENVO_STATUS_OK) return;
    char text[4];
    size_t len = 0;
    const BrenvoStatus st = brenvo_last_error_message(text, sizeof text, &len);
    check(st == BRENVO_STATUS_OK || st == BRENVO_STATUS_BUFFER_TOO_SMALL);
    check(len > 1);
}

// The input, read a byte at a time; past its end every byte reads as zero.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    std::uint32_t word() { return std::uint32_t{byte()} | std::uint32_t{byte()} << 8 | std::uint32_t{byte()} << 16; }
    // Up to `most` of the input's bytes, taken from it.
    std::string bytes(std::size_t most) {
        const std::size_t asked = byte() % (most + 1);  // taken before the slice it bounds
        const std::size_t n = std::min(size, asked);
        std::string out(reinterpret_cast<const char*>(data), n);
        data += n;
        size -= n;
        return out;
    }
};

// A UDP stack on `bind_address` with 32 bytes each of `entropy` and `media_seed`
// (which must outlive the stack's creation), its events to `on_event`.
inline brenvo_stack_config_t stack_config(const char* bind_address, BrenvoEventCallback on_event, void* user_data,
                                          const std::uint8_t* entropy, const std::uint8_t* media_seed) {
    brenvo_stack_config_t c;
    std::memset(&c, 0, sizeof c);
    c.size = sizeof c;
    c.event_callback = on_event;
    c.event_user_data = user_data;
    c.transport = BRENVO_TRANSPORT_UDP;
    c.bind_address = bind_address;
    c.bind_address_len = std::strlen(bind_address);
    c.entropy = entropy;
    c.entropy_len = 32;
    c.media_seed = media_seed;
    c.media_seed_len = 32;
    return c;
}

// An account whose address of record is also its contact, registering with `registrar`.
inline brenvo_account_config_t account_config(const char* aor, std::size_t aor_len, const char* registrar) {
    brenvo_account_config_t a;
    std::memset(&a, 0, sizeof a);
    a.size = sizeof a;
    a.aor = aor;
    a.aor_len = aor_len;
    a.contact = aor;
    a.contact_len = aor_len;
    a.registrar_address = registrar;
    a.registrar_address_len = std::strlen(registrar);
    return a;
}

// A transmit record with room for `capacity` bytes and a whole address.
inline brenvo_transmit_t transmit_record(std::uint8_t* data, std::size_t capacity, char* destination) {
    brenvo_transmit_t t;
    std::memset(&t, 0, sizeof t);
    t.size = sizeof t;
    t.data = data;
    t.capacity = capacity;
    t.destination = destination;
    t.destination_capacity = BRENVO_ADDRESS_BYTES;
    return t;
}

}  // namespace brenvo::fuzz
