#pragma once
// An application over brenvo.h alone, as a program linking the library would
// write one: it owns every socket (a UDP socket for the main transport, TCP
// connections it opens or accepts, one UDP media socket), hands the stack each
// chunk it reads and writes out each message the stack gives, on the wall
// clock. What the stack read off each connection can be handed to it in other
// chunks than TCP gave them (`Chunking`), to show that framing does not depend
// on where reads end. Every message in and out is kept for the checks.

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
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

namespace brenvo::test::capi_app {

namespace lb = brenvo::test::loopback;

using capi::last_error;

inline std::string text_of(const std::uint8_t* p, std::size_t n) {
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

// What one event said, copied out of the callback (its pointers die with it).
struct Seen {
    std::uint32_t kind = 0;
    BrenvoHandle call = BRENVO_HANDLE_NONE;
    BrenvoHandle account = BRENVO_HANDLE_NONE;
    std::uint32_t state = 0;
    std::uint32_t status_code = 0;
    std::uint32_t end_reason = 0;
    std::string message;     // the SIP message behind it, as the stack read it
    std::string remote_sdp;  // call kinds only
    std::string reason;      // what failed, for media that failed
    brenvo_network_test_event_t network_test{};  // kind 60 only; its texts are not kept
};

// How bytes read off a connection reach the stack: each read as it came (no
// sizes), or gathered until the connection has been quiet `quiet_ms` and then
// handed over in chunks of the sizes given, in turn (0: all that is left).
struct Chunking {
    std::vector<std::size_t> sizes;
    int quiet_ms = 0;
};

struct Connection {
    lb::Socket socket;
    std::string pending;    // read, not yet handed to the stack
    std::int64_t last_read_ms = 0;
    std::size_t next_size = 0;
    std::string read;       // everything read off it
    std::string written;    // everything written to it
    bool ended = false;     // the far end closed it; the stack hears so once what was read has been handed over
};

// How a call whose media the stack runs is keyed and negotiated (members as brenvo_call_config_t's).
struct CallOptions {
    std::uint32_t srtp = 0;
    std::uint32_t ice = 0;
    std::string codecs;
};

class App {
public:
    explicit App(std::uint8_t seed) {
        main_ = lb::udp_socket();
        const std::string bind = main_.local().to_string();
        for (std::size_t i = 0; i < 32; ++i) {
            entropy_[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
            media_seed_[i] = static_cast<std::uint8_t>(seed * 17 + i * 3 + 5);
        }
        entropy_[0] = static_cast<std::uint8_t>(::getpid());
        entropy_[1] = static_cast<std::uint8_t>(::getpid() >> 8);
        brenvo_stack_config_t c = brenvo::test::udp_stack_config(bind, &App::on_event, this, entropy_, media_seed_);
        c.timer_t1_ms = 100;
        EXPECT_EQ(brenvo_stack_create(&c, &stack), BRENVO_STATUS_OK) << last_error();
        media = lb::udp_socket();
    }
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App() {
        if (media_handle != BRENVO_HANDLE_NONE) {
            (void)brenvo_media_release(media_handle);
        }
        if (stack != BRENVO_HANDLE_NONE) {
            EXPECT_EQ(brenvo_stack_destroy(stack), BRENVO_STATUS_OK) << last_error();
        }
    }

    std::uint64_t now_ms() const { return clock_.now_ms(); }

    // Connects to `far` (retrying while a starting peer is not listening yet) and binds the connection as a TCP
    // transport of the stack; its number, or none.
    std::optional<std::uint32_t> connect(const SocketAddress& far, int limit_ms = 5000) {
        const std::uint64_t until = now_ms() + static_cast<std::uint64_t>(limit_ms);
        while (now_ms() < until) {
            lb::Socket s = lb::tcp_connect(far);
            if (s.ok()) return adopt(std::move(s), far);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    // Listens for TCP on a port the system picks; connections accepted become transports.
    SocketAddress listen() {
        listener_ = lb::Socket(::socket(AF_INET, SOCK_STREAM, 0));
        const sockaddr_in a = lb::to_sockaddr(SocketAddress(IpAddress::v4(127, 0, 0, 1), 0));
        EXPECT_EQ(::bind(listener_.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener_.fd(), 4), 0);
        return listener_.local();
    }

    // An account of `aor` whose requests go over `transport` to `next_hop`, with `contact` and, for challenges,
    // `user` and `password`; it registers at `registrar` when one is given.
    BrenvoHandle add_account(const std::string& aor, const std::string& contact, const std::string& next_hop,
                             std::uint32_t transport, const std::string& registrar = {},
                             const std::string& user = {}, const std::string& password = {}) {
        return capi::add_account(stack, {aor, contact, next_hop, transport, registrar, user, password});
    }

    using CallOptions = capi_app::CallOptions;

    // Places a call to `target` (over the account's own transport) with the application's offer `sdp`, or
    // (sdp empty) with media this stack runs on the application's media socket, as `options` say.
    BrenvoHandle place(BrenvoHandle account, const std::string& target, const std::string& sdp,
                       const CallOptions& options = {}) {
        const std::string address = media_address();
        brenvo_call_config_t c{};
        c.size = sizeof c;
        c.srtp = options.srtp;
        c.ice = options.ice;
        if (!options.codecs.empty()) {
            c.codecs = options.codecs.c_str();
            c.codecs_len = options.codecs.size();
        }
        c.target = target.c_str();
        c.target_len = target.size();
        if (!sdp.empty()) {
            c.sdp = reinterpret_cast<const std::uint8_t*>(sdp.data());
            c.sdp_len = sdp.size();
        } else {
            c.media_address = address.c_str();
            c.media_address_len = address.size();
        }
        BrenvoHandle call = BRENVO_HANDLE_NONE;
        EXPECT_EQ(brenvo_call_place(stack, account, &c, &call, now_ms()), BRENVO_STATUS_OK) << last_error();
        return call;
    }

    // Answers the incoming `call` with media this stack runs on the media socket, as `options` say, and runs it.
    void answer(BrenvoHandle call, const CallOptions& options = {}) {
        const std::string address = media_address();
        brenvo_call_config_t c{};
        c.size = sizeof c;
        c.media_address = address.c_str();
        c.media_address_len = address.size();
        c.srtp = options.srtp;
        c.ice = options.ice;
        if (!options.codecs.empty()) {
            c.codecs = options.codecs.c_str();
            c.codecs_len = options.codecs.size();
        }
        EXPECT_EQ(brenvo_call_answer_with(stack, call, &c, now_ms()), BRENVO_STATUS_OK) << last_error();
        media_call = call;
    }

    // One pass over sockets, stack and media, waiting up to `wait_ms` for a socket: for a test that runs two
    // applications side by side.
    void turn(int wait_ms) { step(wait_ms); }

    // Runs sockets, stack and (once a call's media runs) its media, until `done` or `limit_ms` of wall time.
    void run(int limit_ms, const std::function<bool()>& done = [] { return false; }) {
        const std::uint64_t until = now_ms() + static_cast<std::uint64_t>(limit_ms);
        step(0);
        while (now_ms() < until && !done()) step(5);
    }

    // Everything seen of `kind` (of `call` when given).
    std::vector<const Seen*> seen_of(std::uint32_t kind, BrenvoHandle call = BRENVO_HANDLE_NONE) const {
        std::vector<const Seen*> out;
        for (const Seen& s : seen) {
            if (s.kind == kind && (call == BRENVO_HANDLE_NONE || s.call == call)) out.push_back(&s);
        }
        return out;
    }
    bool saw(std::uint32_t kind, BrenvoHandle call = BRENVO_HANDLE_NONE) const {
        return !seen_of(kind, call).empty();
    }

    // Messages the stack wrote, whose text starts with `prefix`.
    std::vector<std::string> sent_of(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const std::string& m : sent) {
            if (m.rfind(prefix, 0) == 0) out.push_back(m);
        }
        return out;
    }

    BrenvoHandle stack = BRENVO_HANDLE_NONE;
    std::vector<Seen> seen;
    std::vector<std::string> sent;  // each message the stack handed out, in order
    std::map<std::uint32_t, Connection> connections;
    Chunking chunking;
    // The media socket, and a handle to the running media of `media_call` once one is set.
    lb::Socket media;
    BrenvoHandle media_call = BRENVO_HANDLE_NONE;
    BrenvoHandle media_handle = BRENVO_HANDLE_NONE;
    // Each media datagram, which way it went, and what the stack made of those that came in.
    struct MediaDatagram {
        bool outgoing = false;
        std::vector<std::uint8_t> bytes;
        std::uint32_t outcome = 0;  // brenvo_media_receive's, for incoming ones
        std::string peer;           // where it went, or where it came from
        std::uint64_t at_ms = 0;    // the now_ms it was sent or handed to the stack with
    };
    std::vector<MediaDatagram> media_log;
    // An ICE agent takes no loopback address as a host: when set, the media socket is presented to the stack as
    // `local_as` (same port) and every far end on loopback as `peer_as`, translated on the way out and in.
    struct MediaAlias {
        IpAddress local_as;
        IpAddress peer_as;
    };
    std::optional<MediaAlias> media_alias;
    // The address the stack is to take as the media socket's.
    std::string media_address() const {
        const SocketAddress real = media.local();
        return media_alias ? SocketAddress(media_alias->local_as, real.port()).to_string() : real.to_string();
    }
    std::function<void(App&, const Seen&)> on_seen;
    // When set, each message the stack writes to a connection passes through it on its way (a far end tampered
    // with on the path); `sent` keeps what went out.
    std::function<void(std::string&)> rewrite_stream_out;
    // The main transport's UDP socket address, and every datagram read off it.
    SocketAddress main_address() const { return main_.local(); }
    std::vector<std::string> received_main;

private:
    static void on_event(const brenvo_event_t* e, void* user) {
        auto* self = static_cast<App*>(user);
        Seen s;
        s.kind = e->kind;
        s.call = e->call;
        s.account = e->account;
        s.message = text_of(e->message, e->message_len);
        if (e->kind == BRENVO_EVENT_KIND_NETWORK_TEST) {
            s.network_test = e->payload.network_test;
            s.network_test.local = nullptr;
            s.network_test.local_len = 0;
            s.network_test.mapped = nullptr;
            s.network_test.mapped_len = 0;
        } else if (e->kind == BRENVO_EVENT_KIND_MEDIA_FAILED) {
            s.reason = std::string(e->payload.media.reason != nullptr ? e->payload.media.reason : "",
                                   e->payload.media.reason_len);
        } else if (e->kind == BRENVO_EVENT_KIND_REGISTRATION_CHANGED) {
            s.state = e->payload.registration.state;
            s.status_code = e->payload.registration.status_code;
        } else if (e->call != BRENVO_HANDLE_NONE && e->kind != BRENVO_EVENT_KIND_MEDIA_STATISTICS &&
                   e->kind < BRENVO_EVENT_KIND_TRANSFER_REQUESTED) {
            s.state = e->payload.call.state;
            s.status_code = e->payload.call.status_code;
            s.end_reason = e->payload.call.end_reason;
            s.remote_sdp = text_of(e->payload.call.remote_sdp, e->payload.call.remote_sdp_len);
        } else if (e->kind == BRENVO_EVENT_KIND_CALL_ENDED) {
            s.state = e->payload.call.state;
            s.status_code = e->payload.call.status_code;
            s.end_reason = e->payload.call.end_reason;
        }
        self->seen.push_back(s);
        // Applications act on events after the callback; so does this one.
        self->acted_.push_back(self->seen.size() - 1);
    }

    std::uint32_t adopt(lb::Socket s, const SocketAddress& far) {
        const std::uint32_t number = next_transport_++;
        const std::string local = s.local().to_string();
        const std::string remote = far.to_string();
        EXPECT_EQ(brenvo_stack_transport_bind(stack, number, BRENVO_TRANSPORT_TCP, local.c_str(), local.size(),
                                              remote.c_str(), remote.size(), now_ms(), nullptr),
                  BRENVO_STATUS_OK)
            << last_error();
        connections[number].socket = std::move(s);
        return number;
    }

    void step(int wait_ms) {
        read_sockets(wait_ms);
        feed_streams();
        poll_stack();
        run_media();
    }

    void read_sockets(int wait_ms) {
        std::vector<pollfd> fds;
        std::vector<std::uint32_t> numbers;
        for (auto& [number, c] : connections) {
            if (!c.socket.ok()) continue;
            fds.push_back({c.socket.fd(), POLLIN, 0});
            numbers.push_back(number);
        }
        const std::size_t streams = fds.size();
        if (listener_.ok()) fds.push_back({listener_.fd(), POLLIN, 0});
        fds.push_back({main_.fd(), POLLIN, 0});
        fds.push_back({media.fd(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), wait_ms) <= 0) return;
        std::vector<std::uint8_t> buf(65536);
        if ((fds[fds.size() - 2].revents & POLLIN) != 0) read_main(buf);
        for (std::size_t i = 0; i < streams; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            Connection& c = connections[numbers[i]];
            const ssize_t got = ::recv(c.socket.fd(), buf.data(), buf.size(), 0);
            if (got <= 0) {
                c.socket = lb::Socket();
                c.ended = true;
                continue;
            }
            c.pending.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(got));
            c.read.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(got));
            c.last_read_ms = static_cast<std::int64_t>(now_ms());
        }
        if (listener_.ok() && (fds[streams].revents & POLLIN) != 0) {
            sockaddr_in from{};
            socklen_t n = sizeof from;
            const int fd = ::accept(listener_.fd(), reinterpret_cast<sockaddr*>(&from), &n);
            if (fd >= 0) adopt(lb::Socket(fd), lb::from_sockaddr(from));
        }
        if ((fds.back().revents & POLLIN) != 0) {
            sockaddr_in from{};
            socklen_t n = sizeof from;
            const ssize_t got =
                ::recvfrom(media.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got > 0 && media_handle != BRENVO_HANDLE_NONE) {
                const SocketAddress real = lb::from_sockaddr(from);
                const std::string source =
                    media_alias ? SocketAddress(media_alias->peer_as, real.port()).to_string() : real.to_string();
                MediaDatagram d;
                d.peer = source;
                d.bytes.assign(buf.begin(), buf.begin() + got);
                d.at_ms = now_ms();
                const BrenvoStatus status = brenvo_media_receive(media_handle, buf.data(), static_cast<std::size_t>(got),
                                                                 source.c_str(), source.size(), d.at_ms, &d.outcome);
                // An echo may still arrive once the call's media has ended; that is no failure of the stack.
                if (status != BRENVO_STATUS_WRONG_STATE) {
                    EXPECT_EQ(status, BRENVO_STATUS_OK) << last_error();
                    media_log.push_back(std::move(d));
                }
            }
        }
    }

    // A datagram on the main transport's socket, handed to the stack with where it came from.
    void read_main(std::vector<std::uint8_t>& buf) {
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const ssize_t got = ::recvfrom(main_.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
        if (got <= 0) return;
        const std::string source = lb::from_sockaddr(from).to_string();
        received_main.emplace_back(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(got));
        EXPECT_EQ(brenvo_stack_receive_datagram(stack, BRENVO_TRANSPORT_MAIN, buf.data(), static_cast<std::size_t>(got),
                                                source.c_str(), source.size(), nullptr, 0, now_ms()),
                  BRENVO_STATUS_OK)
            << last_error();
        poll_stack();
    }

    // Hands each connection's pending bytes to the stack as `chunking` says, polling after each chunk as an
    // application that reads in small chunks would.
    // A connection the far end closed has all it read handed over first (a closed connection is quiet), and
    // then its end.
    void feed_streams() {
        for (auto& [number, c] : connections) {
            if (c.pending.empty()) {
                if (c.ended) {
                    c.ended = false;
                    EXPECT_EQ(brenvo_stack_stream_closed(stack, number, now_ms()), BRENVO_STATUS_OK) << last_error();
                }
                continue;
            }
            if (!c.ended && chunking.quiet_ms > 0 &&
                static_cast<std::int64_t>(now_ms()) - c.last_read_ms < chunking.quiet_ms) {
                continue;
            }
            while (!c.pending.empty()) {
                std::size_t n = c.pending.size();
                if (!chunking.sizes.empty()) {
                    const std::size_t size = chunking.sizes[c.next_size++ % chunking.sizes.size()];
                    if (size != 0) n = std::min(n, size);
                }
                const BrenvoStatus status = brenvo_stack_receive_stream(
                    stack, number, reinterpret_cast<const std::uint8_t*>(c.pending.data()), n, now_ms());
                EXPECT_EQ(status, BRENVO_STATUS_OK) << last_error();
                c.pending.erase(0, n);
                poll_stack();
            }
            if (c.ended) {
                c.ended = false;
                EXPECT_EQ(brenvo_stack_stream_closed(stack, number, now_ms()), BRENVO_STATUS_OK) << last_error();
            }
        }
    }

    void poll_stack() {
        brenvo_poll_result_t r{};
        r.size = sizeof r;
        EXPECT_EQ(brenvo_stack_poll(stack, now_ms(), &r), BRENVO_STATUS_OK) << last_error();
        std::vector<std::size_t> acted;
        acted.swap(acted_);
        for (std::size_t i : acted) {
            const Seen copy = seen[i];
            if (on_seen) on_seen(*this, copy);
        }
        write_out();
        send_farewells();
    }

    void write_out() {
        transmits_.drain(stack, false, [&](const capi::Transmit& t) {
            const std::uint32_t transport = t.record.transport;
            sent.emplace_back(reinterpret_cast<const char*>(t.bytes.data()), t.bytes.size());
            std::vector<std::uint8_t> rewritten;
            ByteView bytes = t.bytes;
            if (rewrite_stream_out && transport != BRENVO_TRANSPORT_MAIN) {
                rewrite_stream_out(sent.back());
                rewritten.assign(sent.back().begin(), sent.back().end());
                bytes = ByteView(rewritten.data(), rewritten.size());
            }
            if (transport == BRENVO_TRANSPORT_MAIN) {
                auto to = SocketAddress::parse(t.destination);
                if (to) lb::send_to(main_, *to, bytes);
                return;
            }
            auto found = connections.find(transport);
            EXPECT_NE(found, connections.end()) << "a write for transport " << transport;
            if (found == connections.end() || !found->second.socket.ok()) return;
            EXPECT_TRUE(lb::send_all(found->second.socket, bytes));
            found->second.written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        });
    }

    // The RTCP goodbyes of media that has ended, sent from the media socket.
    void send_farewells() {
        BrenvoHandle call = BRENVO_HANDLE_NONE;
        while (send_media([&](brenvo_media_packet_t* p) { return brenvo_stack_poll_farewell(stack, &call, p); })) {
        }
    }

    // Once the call named in media_call has media: a frame of a tone captured on time every 20 ms, and whatever the
    // media has to send (RTP, RTCP) sent from the media socket.
    void run_media() {
        if (media_call == BRENVO_HANDLE_NONE) return;
        if (media_handle == BRENVO_HANDLE_NONE) {
            if (brenvo_call_media(stack, media_call, &media_handle) != BRENVO_STATUS_OK) {
                media_handle = BRENVO_HANDLE_NONE;
                return;
            }
            next_frame_ms_ = now_ms();
        }
        while (now_ms() >= next_frame_ms_) {
            // A frame is as long as the codec running now wants (a change of codec can change it).
            brenvo_media_info_t info{};
            info.size = sizeof info;
            std::size_t n = 160;
            if (brenvo_media_info(media_handle, &info) == BRENVO_STATUS_OK && info.frame_samples > 0) {
                n = std::min<std::size_t>(static_cast<std::size_t>(info.frame_samples), 1920);
            }
            std::int16_t samples[1920];
            for (std::size_t i = 0; i < n; ++i) {
                samples[i] = static_cast<std::int16_t>(((phase_++ / 10) % 2) != 0 ? 6000 : -6000);
            }
            send_media([&](brenvo_media_packet_t* p) {
                return brenvo_media_capture(media_handle, now_ms(), samples, n, p);
            });
            next_frame_ms_ += 20;
        }
        while (send_media([&](brenvo_media_packet_t* p) { return brenvo_media_poll_transmit(media_handle, now_ms(), p); })) {
        }
        while (send_media([&](brenvo_media_packet_t* p) { return brenvo_media_poll_rtcp(media_handle, now_ms(), p); })) {
        }
    }

    // One packet from `poll` sent from the media socket; whether there was one.
    bool send_media(const std::function<BrenvoStatus(brenvo_media_packet_t*)>& poll) {
        return packet_.take(poll, [&](const capi::MediaPacket& p) {
            auto to = SocketAddress::parse(p.destination);
            if (to && media_alias && to->ip() == media_alias->peer_as) {
                to = SocketAddress(IpAddress::v4(127, 0, 0, 1), to->port());
            }
            if (to) lb::send_to(media, *to, p.bytes);
            media_log.push_back({true, std::vector<std::uint8_t>(p.bytes.begin(), p.bytes.end()), 0,
                                 std::string(p.destination), now_ms()});
        });
    }

    capi::WallClock clock_;
    capi::TransmitBuffers transmits_;
    capi::MediaBuffer packet_;
    std::uint8_t entropy_[32]{};
    std::uint8_t media_seed_[32]{};
    lb::Socket main_;
    lb::Socket listener_;
    std::uint32_t next_transport_ = 1;
    std::vector<std::size_t> acted_;
    std::uint64_t next_frame_ms_ = 0;
    std::uint32_t phase_ = 0;
};

}  // namespace brenvo::test::capi_app
