// What the export fuzz targets share: the check they hold every call to (a
// failure is a status with a last-error text), the reader of their input, the
// configuration of the live stacks they call, and the pair of stacks with a
// call between them that several targets open with.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "brenvo.h"
#include "../tests/stack_config.h"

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

// A call record for `target` (may be null) with an offer, or with a media
// address and codecs for the stack to offer from; empty texts stay absent.
inline brenvo_call_config_t call_record(const char* target, std::string_view sdp, const char* media_address = nullptr,
                                        const char* codecs = nullptr) {
    brenvo_call_config_t c;
    std::memset(&c, 0, sizeof c);
    c.size = sizeof c;
    if (target != nullptr) {
        c.target = target;
        c.target_len = std::strlen(target);
    }
    if (!sdp.empty()) {
        c.sdp = reinterpret_cast<const std::uint8_t*>(sdp.data());
        c.sdp_len = sdp.size();
    }
    if (media_address != nullptr) {
        c.media_address = media_address;
        c.media_address_len = std::strlen(media_address);
    }
    if (codecs != nullptr) {
        c.codecs = codecs;
        c.codecs_len = std::strlen(codecs);
    }
    return c;
}

// Two UDP stacks on kPairAddresses, each with an account whose registrar is
// the other, that hand each other's datagrams over, and a call placed by the
// first to the second's account and answered there.
inline constexpr const char* kPairAddresses[2] = {"127.0.0.1:5060", "127.0.0.1:5062"};
inline constexpr const char* kPairAors[2] = {"sip:alice@127.0.0.1:5060", "sip:bob@127.0.0.1:5062"};

struct CallPair {
    BrenvoHandle stacks[2] = {0, 0};
    BrenvoHandle accounts[2] = {0, 0};
    BrenvoHandle call = 0;      // the first stack's
    BrenvoHandle incoming = 0;  // the second stack's, from its first incoming-call event
    std::uint64_t now = 1000;
};

// How the call opens: an offer and its answer, or media addresses for each
// end and the codecs the first offers from.
struct CallOpening {
    std::string_view offer;
    std::string_view answer;
    const char* media[2] = {nullptr, nullptr};
    const char* codecs = nullptr;
};

// The events of the pair's stacks carry the side as their user data: null for
// the first, the pair for the second.
inline int event_side(void* user_data) { return user_data != nullptr ? 1 : 0; }

// Notes the second stack's first incoming call.
inline void note_incoming(CallPair& p, const brenvo_event_t* event, void* user_data) {
    if (event_side(user_data) == 1 && event->kind == BRENVO_EVENT_KIND_INCOMING_CALL && p.incoming == 0) {
        p.incoming = event->call;
    }
}

inline BrenvoHandle pair_account(const CallPair& p, int side) {
    const brenvo_account_config_t a =
        account_config(kPairAors[side], std::strlen(kPairAors[side]), kPairAddresses[1 - side]);
    BrenvoHandle h = 0;
    after(brenvo_account_add(p.stacks[side], &a, &h));
    return h;
}

// Creates both stacks and their accounts; `adjust` may change each stack's
// configuration before it is created.
template <class Adjust>
void open_pair(CallPair& p, BrenvoEventCallback on_event, Adjust&& adjust) {
    for (int side = 0; side < 2; ++side) {
        std::uint8_t entropy[32];
        std::uint8_t seed[32];
        for (int i = 0; i < 32; ++i) {
            entropy[i] = static_cast<std::uint8_t>(side * 90 + i);
            seed[i] = static_cast<std::uint8_t>(side * 50 + 3 * i);
        }
        brenvo_stack_config_t c =
            test::udp_stack_config(kPairAddresses[side], on_event, side != 0 ? &p : nullptr, entropy, seed);
        adjust(c);
        after(brenvo_stack_create(&c, &p.stacks[side]));
        p.accounts[side] = pair_account(p, side);
    }
}

// Polls both stacks, then hands each datagram a stack has to send to the other
// when it names it, and any other to `elsewhere(side, destination, data, len)`.
template <class Elsewhere>
void carry(CallPair& p, Elsewhere&& elsewhere) {
    static std::vector<std::uint8_t> data(65536);
    for (int side = 0; side < 2; ++side) after(brenvo_stack_poll(p.stacks[side], p.now, nullptr));
    for (int side = 0; side < 2; ++side) {
        for (int n = 0; n < 64; ++n) {
            char destination[BRENVO_ADDRESS_BYTES];
            brenvo_transmit_t t = transmit_record(data.data(), data.size(), destination);
            if (brenvo_stack_poll_transmit(p.stacks[side], &t) != BRENVO_STATUS_OK || t.len == 0) break;
            if (std::strcmp(destination, kPairAddresses[1 - side]) == 0) {
                after(brenvo_stack_receive_datagram(p.stacks[1 - side], BRENVO_TRANSPORT_MAIN, data.data(), t.len,
                                                    kPairAddresses[side], std::strlen(kPairAddresses[side]), nullptr,
                                                    0, p.now));
            } else {
                elsewhere(side, destination, data.data(), static_cast<std::size_t>(t.len));
            }
        }
    }
}

// Six rounds of five milliseconds, each carrying what the stacks send.
template <class Elsewhere>
void settle(CallPair& p, Elsewhere&& elsewhere) {
    for (int round = 0; round < 6; ++round) {
        p.now += 5;
        carry(p, elsewhere);
    }
}

// Places the call, carries its INVITE and answers it as `how` says.
template <class Elsewhere>
void open_call(CallPair& p, const CallOpening& how, Elsewhere&& elsewhere) {
    brenvo_call_config_t c = call_record(kPairAors[1], how.offer, how.media[0], how.codecs);
    after(brenvo_call_place(p.stacks[0], p.accounts[0], &c, &p.call, p.now));
    settle(p, elsewhere);
    if (p.incoming == 0) return;
    if (!how.answer.empty()) {
        after(brenvo_call_answer(p.stacks[1], p.incoming, reinterpret_cast<const std::uint8_t*>(how.answer.data()),
                                 how.answer.size(), p.now));
    } else {
        c = call_record(nullptr, {}, how.media[1]);
        after(brenvo_call_answer_with(p.stacks[1], p.incoming, &c, p.now));
    }
    settle(p, elsewhere);
}

}  // namespace brenvo::fuzz
