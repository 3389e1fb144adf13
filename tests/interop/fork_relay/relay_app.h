#pragma once
// An application over brenvo.h whose calls take their media over a TURN relay:
// it owns a UDP socket for SIP and one media socket, names the media socket to
// the stack (which allocates a relay for it on the stack's TURN server over
// UDP), sends what the stack and each call's media give, and hands back every
// datagram on the wall clock. Everything that passes between the media socket
// and the TURN server is kept, for tshark to read afterwards; what the winning
// call plays out is kept for measuring.
// An ICE agent takes no loopback host, so the media socket is named to the
// stack as 198.18.0.1 (same port); and the application is this end's
// firewall: the media socket reaches the TURN server and nothing else, so the
// calls' media can only take the relay.

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../nat/loopback.h"
#include "brenvo.h"
#include "capi_io.h"
#include "stack_config.h"

namespace brenvo::test::fork_relay {

using capi::last_error;

struct Seen {
    std::uint32_t kind = 0;
    BrenvoHandle call = BRENVO_HANDLE_NONE;
    BrenvoHandle other = BRENVO_HANDLE_NONE;
    std::uint32_t state = 0;
    std::uint32_t status_code = 0;
    std::uint32_t end_reason = 0;
    std::uint32_t value = 0;  // a relay's outcome
    std::string remote_sdp;
    std::string address;  // a relay's relayed address
    std::string message;
    std::string reason;  // why a call's media failed
};

// One datagram between the media socket and the TURN server.
struct TurnDatagram {
    bool outgoing = false;
    std::vector<std::uint8_t> bytes;
};

class RelayApp {
public:
    static constexpr char kSuite[] = "AES_CM_128_HMAC_SHA1_80";
    RelayApp(const SocketAddress& turn_server, const std::string& user, const std::string& password)
        : turn_server_(turn_server.to_string()), user_(user), password_(password) {
        main_ = lb::udp_socket();
        media_ = lb::udp_socket();
        const std::string bind = main_.local().to_string();
        for (std::size_t i = 0; i < 32; ++i) {
            entropy_[i] = static_cast<std::uint8_t>(i * 7 + 3 + ::getpid());
            media_seed_[i] = static_cast<std::uint8_t>(i * 13 + 1 + (::getpid() >> 3));
        }
        brenvo_stack_config_t c = brenvo::test::udp_stack_config(bind, &RelayApp::on_event, this, entropy_, media_seed_);
        c.timer_t1_ms = 100;
        c.nat = BRENVO_NAT_STUN;
        c.stun_server = turn_server_.c_str();
        c.stun_server_len = turn_server_.size();
        c.turn_server = turn_server_.c_str();
        c.turn_server_len = turn_server_.size();
        c.turn_username = user_.c_str();
        c.turn_username_len = user_.size();
        c.turn_password = reinterpret_cast<const std::uint8_t*>(password_.data());
        c.turn_password_len = password_.size();
        c.turn_transport = BRENVO_TRANSPORT_UDP;
        // baresip 1.0 answers its own suite under the offer's first tag (RFC 4568 5.1.2 wants the tag of the
        // offered line it took): offer the one suite it picks, so that tag 1 is that line.
        c.srtp_suites = kSuite;
        c.srtp_suites_len = sizeof kSuite - 1;
        EXPECT_EQ(brenvo_stack_create(&c, &stack), BRENVO_STATUS_OK) << last_error();
    }
    RelayApp(const RelayApp&) = delete;
    RelayApp& operator=(const RelayApp&) = delete;
    ~RelayApp() {
        for (auto& [call, media] : media_of_) (void)brenvo_media_release(media);
        if (stack != BRENVO_HANDLE_NONE) {
            EXPECT_EQ(brenvo_stack_destroy(stack), BRENVO_STATUS_OK) << last_error();
        }
    }

    std::uint64_t now_ms() const { return clock_.now_ms(); }
    std::string media_address() const { return SocketAddress(IpAddress::v4(198, 18, 0, 1), media_.local().port()).to_string(); }
    std::string sip_address() const { return main_.local().to_string(); }

    // Asks for the media socket's relay.
    bool map_media() {
        const std::string local = media_address();
        return brenvo_stack_nat_map(stack, local.c_str(), local.size(), now_ms()) == BRENVO_STATUS_OK;
    }
    bool unmap_media() {
        const std::string local = media_address();
        return brenvo_stack_nat_unmap(stack, local.c_str(), local.size(), now_ms()) == BRENVO_STATUS_OK;
    }

    BrenvoHandle add_account(const std::string& aor, const std::string& next_hop) {
        capi::AccountTexts a;
        a.aor = aor;
        a.contact = "sip:alice@" + sip_address();
        a.next_hop = next_hop;
        return capi::add_account(stack, a);
    }

    // A call with media this stack runs on the media socket, ICE and SDES offered.
    BrenvoHandle place(BrenvoHandle account, const std::string& target) {
        const std::string address = media_address();
        brenvo_call_config_t c{};
        c.size = sizeof c;
        c.target = target.c_str();
        c.target_len = target.size();
        c.media_address = address.c_str();
        c.media_address_len = address.size();
        c.ice = BRENVO_ICE_OFFERED;
        c.srtp = BRENVO_SRTP_OFFERED;
        c.codecs = "PCMU";
        c.codecs_len = 4;
        BrenvoHandle call = BRENVO_HANDLE_NONE;
        EXPECT_EQ(brenvo_call_place(stack, account, &c, &call, now_ms()), BRENVO_STATUS_OK) << last_error();
        return call;
    }

    void run(int limit_ms, const std::function<bool()>& done = [] { return false; }) {
        const std::uint64_t until = now_ms() + static_cast<std::uint64_t>(limit_ms);
        step(0);
        while (now_ms() < until && !done()) step(5);
    }
    bool run_until(int limit_ms, const std::function<bool()>& done) {
        run(limit_ms, done);
        return done();
    }

    std::vector<const Seen*> seen_of(std::uint32_t kind, BrenvoHandle call = BRENVO_HANDLE_NONE) const {
        std::vector<const Seen*> out;
        for (const Seen& s : seen)
            if (s.kind == kind && (call == BRENVO_HANDLE_NONE || s.call == call)) out.push_back(&s);
        return out;
    }
    std::vector<std::string> sent_of(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const std::string& m : sent)
            if (m.rfind(prefix, 0) == 0) out.push_back(m);
        return out;
    }

    BrenvoHandle stack = BRENVO_HANDLE_NONE;
    std::vector<Seen> seen;
    std::vector<std::string> sent;      // SIP the stack wrote
    std::vector<std::string> received;  // SIP it was handed
    std::vector<TurnDatagram> turn_log;
    // The call whose media gets a tone captured every 20 ms and whose playout is kept.
    BrenvoHandle talking = BRENVO_HANDLE_NONE;
    std::vector<std::int16_t> heard;
    std::vector<std::uint32_t> heard_source;  // brenvo_media_playback's source of each frame
    std::size_t rtp_in = 0;                   // media datagrams taken for playout
    std::size_t blocked = 0;                  // media datagrams the firewall dropped, either way

private:
    static void on_event(const brenvo_event_t* e, void* user) {
        auto* self = static_cast<RelayApp*>(user);
        Seen s;
        s.kind = e->kind;
        s.call = e->call;
        if (e->message != nullptr) s.message.assign(reinterpret_cast<const char*>(e->message), e->message_len);
        if (e->kind == BRENVO_EVENT_KIND_MEDIA_FAILED && e->payload.media.reason != nullptr) {
            s.reason.assign(e->payload.media.reason, e->payload.media.reason_len);
        } else if (e->kind == BRENVO_EVENT_KIND_NAT_RELAY) {
            s.value = e->payload.relay.outcome;
            if (e->payload.relay.relayed != nullptr) s.address.assign(e->payload.relay.relayed, e->payload.relay.relayed_len);
        } else if (e->call != BRENVO_HANDLE_NONE &&
                   (e->kind < BRENVO_EVENT_KIND_TRANSFER_REQUESTED || e->kind == BRENVO_EVENT_KIND_CALL_ENDED)) {
            s.state = e->payload.call.state;
            s.status_code = e->payload.call.status_code;
            s.end_reason = e->payload.call.end_reason;
            s.other = e->payload.call.other;
            if (e->payload.call.remote_sdp != nullptr)
                s.remote_sdp.assign(reinterpret_cast<const char*>(e->payload.call.remote_sdp),
                                    e->payload.call.remote_sdp_len);
        }
        self->seen.push_back(std::move(s));
    }

    void step(int wait_ms) {
        read_sockets(wait_ms);
        poll_stack();
        run_media();
    }

    // The media handle of every call that has media, taken as soon as it has.
    void take_media() {
        for (const Seen& s : seen) {
            if (s.call == BRENVO_HANDLE_NONE || media_of_.count(s.call) != 0 || ended(s.call)) continue;
            BrenvoHandle m = BRENVO_HANDLE_NONE;
            if (brenvo_call_media(stack, s.call, &m) == BRENVO_STATUS_OK && m != BRENVO_HANDLE_NONE) media_of_[s.call] = m;
        }
    }
    bool ended(BrenvoHandle call) const {
        for (const Seen& s : seen)
            if (s.kind == BRENVO_EVENT_KIND_CALL_ENDED && s.call == call) return true;
        return false;
    }

    void read_sockets(int wait_ms) {
        pollfd fds[2] = {{main_.fd(), POLLIN, 0}, {media_.fd(), POLLIN, 0}};
        if (::poll(fds, 2, wait_ms) <= 0) return;
        std::vector<std::uint8_t> buf(65536);
        sockaddr_in from{};
        socklen_t n = sizeof from;
        if ((fds[0].revents & POLLIN) != 0) {
            n = sizeof from;
            const ssize_t got = ::recvfrom(main_.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got > 0) {
                const std::string source = lb::from_sockaddr(from).to_string();
                received.emplace_back(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(got));
                EXPECT_EQ(brenvo_stack_receive_datagram(stack, BRENVO_TRANSPORT_MAIN, buf.data(),
                                                        static_cast<std::size_t>(got), source.c_str(), source.size(),
                                                        nullptr, 0, now_ms()),
                          BRENVO_STATUS_OK)
                    << last_error();
            }
        }
        if ((fds[1].revents & POLLIN) != 0) {
            n = sizeof from;
            const ssize_t got = ::recvfrom(media_.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got <= 0) return;
            const std::string source = lb::from_sockaddr(from).to_string();
            const std::string local = media_address();
            const auto size = static_cast<std::size_t>(got);
            if (source != turn_server_) {
                ++blocked;
                return;
            }
            turn_log.push_back({false, std::vector<std::uint8_t>(buf.begin(), buf.begin() + got)});
            // The relays and probes first; what none of them takes is a call's.
            if (brenvo_stack_receive_stun(stack, buf.data(), size, source.c_str(), source.size(), local.c_str(),
                                          local.size(), now_ms()) == BRENVO_STATUS_OK)
                return;
            take_media();
            const auto m = media_of_.find(talking);
            if (m == media_of_.end()) return;
            std::uint32_t outcome = 0;
            if (brenvo_media_receive(m->second, buf.data(), size, source.c_str(), source.size(), now_ms(), &outcome) ==
                    BRENVO_STATUS_OK &&
                outcome == 1)
                ++rtp_in;
        }
    }

    void poll_stack() {
        brenvo_poll_result_t r{};
        r.size = sizeof r;
        EXPECT_EQ(brenvo_stack_poll(stack, now_ms(), &r), BRENVO_STATUS_OK) << last_error();
        transmits_.drain(stack, false, [&](const capi::Transmit& t) {
            sent.emplace_back(reinterpret_cast<const char*>(t.bytes.data()), t.bytes.size());
            if (auto to = SocketAddress::parse(t.destination)) lb::send_to(main_, *to, t.bytes);
        });
        transmits_.drain(stack, true,
                         [&](const capi::Transmit& t) { send_media(std::string(t.destination), t.bytes); });
        // What ended calls' media still has to say.
        BrenvoHandle call = BRENVO_HANDLE_NONE;
        while (drain([&](brenvo_media_packet_t* p) { return brenvo_stack_poll_farewell(stack, &call, p); })) {
        }
    }

    void send_media(const std::string& to_text, ByteView bytes) {
        const auto to = SocketAddress::parse(to_text);
        if (!to) return;
        if (to_text != turn_server_) {
            ++blocked;
            return;
        }
        turn_log.push_back({true, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
        lb::send_to(media_, *to, bytes);
    }

    bool drain(const std::function<BrenvoStatus(brenvo_media_packet_t*)>& poll) {
        return packet_.take(poll, [&](const capi::MediaPacket& p) { send_media(std::string(p.destination), p.bytes); });
    }

    // Every call's media sends what it has; the talking call captures a square
    // wave and plays out a frame every 20 ms.
    void run_media() {
        take_media();
        for (auto it = media_of_.begin(); it != media_of_.end();) {
            if (ended(it->first)) {
                (void)brenvo_media_release(it->second);
                it = media_of_.erase(it);
                continue;
            }
            const BrenvoHandle m = it->second;
            if (it->first == talking) {
                if (next_frame_ms_ == 0) next_frame_ms_ = now_ms();
                while (now_ms() >= next_frame_ms_) {
                    std::int16_t samples[160];
                    for (auto& v : samples) v = static_cast<std::int16_t>(((phase_++ / 4) % 2) != 0 ? 4000 : -4000);
                    drain([&](brenvo_media_packet_t* p) { return brenvo_media_capture(m, now_ms(), samples, 160, p); });
                    std::int16_t out[160];
                    std::uint64_t frame = 0;
                    std::uint32_t from = 0;
                    if (brenvo_media_playback(m, out, 160, &frame, &from) == BRENVO_STATUS_OK && frame == 160) {
                        heard.insert(heard.end(), out, out + 160);
                        heard_source.push_back(from);
                    }
                    next_frame_ms_ += 20;
                }
            }
            while (drain([&](brenvo_media_packet_t* p) { return brenvo_media_poll_transmit(m, now_ms(), p); })) {
            }
            while (drain([&](brenvo_media_packet_t* p) { return brenvo_media_poll_rtcp(m, now_ms(), p); })) {
            }
            ++it;
        }
    }

    std::string turn_server_, user_, password_;
    capi::WallClock clock_;
    capi::TransmitBuffers transmits_;
    capi::MediaBuffer packet_;
    std::uint8_t entropy_[32]{};
    std::uint8_t media_seed_[32]{};
    lb::Socket main_;
    lb::Socket media_;
    std::map<BrenvoHandle, BrenvoHandle> media_of_;
    std::uint64_t next_frame_ms_ = 0;
    std::uint32_t phase_ = 0;
};

}  // namespace brenvo::test::fork_relay
