// The pieces every test application over brenvo.h writes the same way: the
// last error as text, a wall clock in the stack's milliseconds, an account
// added from a few texts, and the loops that drain what the stack and a
// call's media have to send into buffers the application owns. Where the
// bytes go (a socket, an in-memory network, a firewall in between) stays
// with each application.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "brenvo.h"

namespace brenvo::test::capi {

inline std::string last_error() {
    char text[1024];
    size_t len = 0;
    if (brenvo_last_error_message(text, sizeof text, &len) != BRENVO_STATUS_OK) return "<unreadable>";
    return std::string(text);
}

// Milliseconds since the application started, from 1000 (the stack takes no 0).
class WallClock {
public:
    std::uint64_t now_ms() const {
        return 1000 + static_cast<std::uint64_t>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
                              .count());
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// An account of `aor` whose requests go over `transport` to `next_hop`, with `contact` and, for challenges,
// `user` and `password`; it registers at `registrar` when one is given. Empty texts are left out.
struct AccountTexts {
    std::string aor;
    std::string contact;
    std::string next_hop;
    std::uint32_t transport = BRENVO_TRANSPORT_MAIN;
    std::string registrar;
    std::string user;
    std::string password;
};
inline BrenvoHandle add_account(BrenvoHandle stack, const AccountTexts& t) {
    brenvo_account_config_t a{};
    a.size = sizeof a;
    a.aor = t.aor.c_str();
    a.aor_len = t.aor.size();
    a.contact = t.contact.c_str();
    a.contact_len = t.contact.size();
    a.registrar_address = t.next_hop.c_str();
    a.registrar_address_len = t.next_hop.size();
    a.transport = t.transport;
    if (!t.registrar.empty()) {
        a.registrar = t.registrar.c_str();
        a.registrar_len = t.registrar.size();
    }
    if (!t.user.empty()) {
        a.auth_user = t.user.c_str();
        a.auth_user_len = t.user.size();
        a.auth_password = reinterpret_cast<const std::uint8_t*>(t.password.data());
        a.auth_password_len = t.password.size();
    }
    BrenvoHandle account = BRENVO_HANDLE_NONE;
    EXPECT_EQ(brenvo_account_add(stack, &a, &account), BRENVO_STATUS_OK) << last_error();
    return account;
}

// One message the stack hands out, in the buffers that took it.
struct Transmit {
    const brenvo_transmit_t& record;
    ByteView bytes;
    std::string_view destination;
    std::string_view source;  // brenvo_stack_poll_stun's only
};

// Buffers for the stack's transmits: room for the largest message and both addresses.
class TransmitBuffers {
public:
    explicit TransmitBuffers(std::size_t capacity = 65536) : data_(capacity) {}

    // Every message of brenvo_stack_poll_transmit (or, `stun` set, brenvo_stack_poll_stun) handed to
    // `out(const Transmit&)` until none is left; false when polling failed.
    template <typename Out>
    bool drain(BrenvoHandle stack, bool stun, Out&& out) {
        for (;;) {
            brenvo_transmit_t t{};
            t.size = sizeof t;
            t.data = data_.data();
            t.capacity = data_.size();
            t.destination = destination_;
            t.destination_capacity = sizeof destination_;
            if (stun) {
                t.source = source_;
                t.source_capacity = sizeof source_;
            }
            const BrenvoStatus status = stun ? brenvo_stack_poll_stun(stack, &t) : brenvo_stack_poll_transmit(stack, &t);
            EXPECT_EQ(status, BRENVO_STATUS_OK) << last_error();
            if (status != BRENVO_STATUS_OK) return false;
            if (t.len == 0) return true;
            out(Transmit{t, ByteView(data_.data(), t.len), std::string_view(destination_, t.destination_len),
                         std::string_view(source_, t.source_len)});
        }
    }

private:
    std::vector<std::uint8_t> data_;
    char destination_[BRENVO_ADDRESS_BYTES] = {};
    char source_[BRENVO_ADDRESS_BYTES] = {};
};

// One packet a call's media (or an ended call's farewell) hands out.
struct MediaPacket {
    ByteView bytes;
    std::string_view destination;
};

// A buffer for media packets. `take(poll, out)` asks `poll(brenvo_media_packet_t*)` for one packet and hands it
// to `out(const MediaPacket&)`; whether there was one (a failed poll counts as none).
class MediaBuffer {
public:
    template <typename Poll, typename Out>
    bool take(Poll&& poll, Out&& out) {
        brenvo_media_packet_t p{};
        p.size = sizeof p;
        p.data = data_.data();
        p.capacity = data_.size();
        p.destination = destination_;
        p.destination_capacity = sizeof destination_;
        if (poll(&p) != BRENVO_STATUS_OK || p.len == 0) return false;
        out(MediaPacket{ByteView(data_.data(), p.len), std::string_view(destination_, p.destination_len)});
        return true;
    }

private:
    std::vector<std::uint8_t> data_ = std::vector<std::uint8_t>(BRENVO_MEDIA_PACKET_BYTES);
    char destination_[BRENVO_ADDRESS_BYTES] = {};
};

}  // namespace brenvo::test::capi
