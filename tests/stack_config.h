// The configuration most tests, benches and fuzz targets create a stack with:
// UDP on one address, 32 bytes each of entropy and media seed, events to one
// callback. Callers set whatever else their case needs on the record it returns.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "brenvo.h"

namespace brenvo::test {

// `bind_address`, `entropy` and `media_seed` must outlive the stack's creation.
inline brenvo_stack_config_t udp_stack_config(std::string_view bind_address, BrenvoEventCallback on_event,
                                              void* user_data, const std::uint8_t* entropy,
                                              const std::uint8_t* media_seed) {
    brenvo_stack_config_t c;
    std::memset(&c, 0, sizeof c);
    c.size = sizeof c;
    c.event_callback = on_event;
    c.event_user_data = user_data;
    c.transport = BRENVO_TRANSPORT_UDP;
    c.bind_address = bind_address.data();
    c.bind_address_len = bind_address.size();
    c.entropy = entropy;
    c.entropy_len = 32;
    c.media_seed = media_seed;
    c.media_seed_len = 32;
    return c;
}

}  // namespace brenvo::test
