#pragma once
// An impairing UDP relay for media, standing in for `tc netem` on a kernel
// without sch_netem: it sits between an application's media socket and a far
// end (sipp's RTP echo), and holds each datagram, in both directions, for a
// fixed delay plus a seeded random jitter, or drops it with a seeded Bernoulli
// draw. It keeps what it did to the RTP it carried back towards the
// application (when it sent each packet, its RTP timestamp and sequence
// number, and which it dropped either way), so a test can count the true loss
// and compute RFC 3550 jitter from the relay's own send times.
//
// Two near ports face the application, `port` for RTP and `port + 1` for
// RTCP; each has its own far socket towards the far end's one echo port, so an
// echo comes back through the leg it went out on.

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "../nat/loopback.h"

namespace brenvo::test::netimpair {

namespace lb = brenvo::test::loopback;

// What one direction of the path does to each datagram: held for `delay_ms`
// plus a uniform draw in [0, 2 * jitter_ms] less jitter_ms (as netem's
// `delay D J`, never below zero), or dropped with probability `loss`.
struct Impairment {
    double delay_ms = 0;
    double jitter_ms = 0;
    double loss = 0;
};

// One RTP packet the relay sent on towards the application.
struct Delivered {
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    double sent_ms = 0;  // on the relay's clock
};

// What the relay did to RTP, as it counted it.
struct RtpCount {
    std::uint64_t out_seen = 0;     // from the application
    std::uint64_t out_dropped = 0;
    std::uint64_t back_seen = 0;    // echoes from the far end
    std::uint64_t back_dropped = 0;
    std::vector<Delivered> delivered;  // back to the application, in the order sent
    std::uint64_t rtcp_seen = 0;       // either way
    std::uint64_t rtcp_dropped = 0;
    // On the relay's clock, when it passed the first datagram on to the far end and when the far end's first
    // came back (before its hold): the far end's own time to answer is the difference. -1 until then.
    double first_passed_on_ms = -1;
    double first_back_ms = -1;
};

inline bool is_rtcp(const std::vector<std::uint8_t>& d) {
    // RFC 5761 section 4: packet types 200-204 sit where an RTP payload type with the marker bit would.
    return d.size() >= 2 && d[1] >= 200 && d[1] <= 204;
}

class ImpairingRelay {
public:
    ImpairingRelay(std::uint16_t port, const SocketAddress& far, Impairment each_way, std::uint64_t seed)
        : far_(far), impairment_(each_way), random_(seed) {
        for (std::size_t leg = 0; leg < 2; ++leg) {
            near_[leg] = bound(static_cast<std::uint16_t>(port + leg));
            far_side_[leg] = lb::udp_socket();
        }
        thread_ = std::thread([this] { loop(); });
    }
    ImpairingRelay(const ImpairingRelay&) = delete;
    ImpairingRelay& operator=(const ImpairingRelay&) = delete;
    ~ImpairingRelay() {
        stop_ = true;
        thread_.join();
    }

    bool ok() const { return near_[0].ok() && near_[1].ok() && far_side_[0].ok() && far_side_[1].ok(); }

    RtpCount count() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return count_;
    }

private:
    struct Held {
        double due_ms = 0;
        std::uint64_t order = 0;  // keeps equal due times in arrival order
        std::size_t leg = 0;
        bool towards_far = false;
        std::vector<std::uint8_t> bytes;
        bool operator>(const Held& o) const { return due_ms != o.due_ms ? due_ms > o.due_ms : order > o.order; }
    };

    static lb::Socket bound(std::uint16_t port) {
        lb::Socket s(::socket(AF_INET, SOCK_DGRAM, 0));
        const sockaddr_in a = lb::to_sockaddr(SocketAddress(IpAddress::v4(127, 0, 0, 1), port));
        if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return {};
        return s;
    }

    double now_ms() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    }

    // A uniform draw in [0, 1) from the seeded generator, the same on every standard library.
    double uniform() { return static_cast<double>(random_() >> 11) * 0x1.0p-53; }

    void take(std::size_t leg, bool towards_far, std::vector<std::uint8_t> bytes) {
        const bool rtcp = is_rtcp(bytes);
        // Both draws are made for every datagram, so a row's loss does not shift its jitter sequence.
        const bool drop = uniform() < impairment_.loss;
        const double spread = (2 * uniform() - 1) * impairment_.jitter_ms;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!towards_far && count_.first_back_ms < 0) count_.first_back_ms = now_ms();
            if (rtcp) {
                ++count_.rtcp_seen;
                if (drop) ++count_.rtcp_dropped;
            } else if (towards_far) {
                ++count_.out_seen;
                if (drop) ++count_.out_dropped;
            } else {
                ++count_.back_seen;
                if (drop) ++count_.back_dropped;
            }
        }
        if (drop) return;
        const double hold = std::max(0.0, impairment_.delay_ms + spread);
        held_.push(Held{now_ms() + hold, order_++, leg, towards_far, std::move(bytes)});
    }

    void release(const Held& h) {
        if (h.towards_far) {
            lb::send_to(far_side_[h.leg], far_, ByteView(h.bytes.data(), h.bytes.size()));
            std::lock_guard<std::mutex> guard(mutex_);
            if (count_.first_passed_on_ms < 0) count_.first_passed_on_ms = now_ms();
            return;
        }
        if (!application_[h.leg]) return;
        lb::send_to(near_[h.leg], *application_[h.leg], ByteView(h.bytes.data(), h.bytes.size()));
        if (is_rtcp(h.bytes) || h.bytes.size() < 12) return;
        Delivered d;
        d.sequence = static_cast<std::uint16_t>(h.bytes[2] << 8 | h.bytes[3]);
        d.timestamp = static_cast<std::uint32_t>(h.bytes[4]) << 24 | static_cast<std::uint32_t>(h.bytes[5]) << 16 |
                      static_cast<std::uint32_t>(h.bytes[6]) << 8 | h.bytes[7];
        d.sent_ms = now_ms();
        std::lock_guard<std::mutex> guard(mutex_);
        count_.delivered.push_back(d);
    }

    void loop() {
        std::vector<std::uint8_t> buf(65536);
        while (!stop_) {
            while (!held_.empty() && held_.top().due_ms <= now_ms()) {
                release(held_.top());
                held_.pop();
            }
            // Sub-millisecond waits are spun through poll(0): the hold times are what is under test.
            int wait = 5;
            if (!held_.empty()) wait = std::clamp(static_cast<int>(held_.top().due_ms - now_ms()), 0, 5);
            std::array<pollfd, 4> fds{};
            for (std::size_t leg = 0; leg < 2; ++leg) {
                fds[leg] = {near_[leg].fd(), POLLIN, 0};
                fds[2 + leg] = {far_side_[leg].fd(), POLLIN, 0};
            }
            if (::poll(fds.data(), fds.size(), wait) <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if ((fds[i].revents & POLLIN) == 0) continue;
                sockaddr_in from{};
                socklen_t n = sizeof from;
                const ssize_t got =
                    ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
                if (got <= 0) continue;
                const std::size_t leg = i % 2;
                const bool towards_far = i < 2;
                if (towards_far) application_[leg] = lb::from_sockaddr(from);
                take(leg, towards_far, std::vector<std::uint8_t>(buf.begin(), buf.begin() + got));
            }
        }
    }

    SocketAddress far_;
    Impairment impairment_;
    std::mt19937_64 random_;
    std::array<lb::Socket, 2> near_;
    std::array<lb::Socket, 2> far_side_;
    std::array<std::optional<SocketAddress>, 2> application_;
    std::priority_queue<Held, std::vector<Held>, std::greater<>> held_;
    std::uint64_t order_ = 0;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    mutable std::mutex mutex_;
    RtpCount count_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace brenvo::test::netimpair
