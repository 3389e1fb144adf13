/*
 * Finds free port pairs in a stack's configured range and remembers which are reserved. A request
 * first drops spent reservations, then walks the pairs once from a cursor and takes the first with
 * neither port in use or reserved. A reservation starts unmarked, is marked when media is seen on
 * its port, and is dropped once that media is gone. The pool takes no lock of its own, so its
 * callers must not overlap.
 */
#include "ffi/stack/ports.h"

#include <fmt/format.h>

namespace brenvo::stack {

std::uint32_t RtpPortPool::first() const noexcept { return range_ ? range_->min + (range_->min % 2u) : 0; }

std::uint32_t RtpPortPool::pairs() const noexcept {
    if (!range_) return 0;
    const std::uint32_t f = first();
    if (f >= range_->max) return 0;
    // For 10001..10006 the first even port is 10002 and (10006 - 10002 + 1) / 2 gives 2 pairs;
    // 10006 has no partner inside the range.
    return (range_->max - f + 1) / 2;
}

void RtpPortPool::reclaim(const std::set<std::uint16_t>& in_use) {
    for (auto it = reservations_.begin(); it != reservations_.end();) {
        if (in_use.count(it->first) != 0) {
            // Only a reservation marked here can be dropped by a later pass, so one whose media
            // has not started yet is kept however long that takes.
            it->second = true;
            ++it;
        } else if (it->second) {
            it = reservations_.erase(it);
        } else {
            ++it;
        }
    }
}

std::variant<std::uint16_t, RtpPortPool::NoRange, RtpPortPool::Exhausted> RtpPortPool::reserve(
    const std::set<std::uint16_t>& in_use) {
    if (!range_) return NoRange{};
    reclaim(in_use);
    const std::uint32_t n = pairs();
    const auto taken = [&](std::uint32_t port) {
        return port > 65535 || in_use.count(static_cast<std::uint16_t>(port)) != 0 ||
               reservations_.count(static_cast<std::uint16_t>(port)) != 0;
    };
    for (std::uint32_t tried = 0; tried < n; ++tried) {
        // With n = 3 and cursor_ at 2 the pairs are tried as 2, 0, 1. With n = 0 the loop does not
        // run, so there is no division by zero and the result is Exhausted.
        const std::uint32_t k = (cursor_ % n + tried) % n;
        const std::uint32_t p = first() + 2 * k;
        if (!taken(p) && !taken(p + 1)) {
            reservations_.emplace(static_cast<std::uint16_t>(p), false);
            cursor_ = k + 1 == n ? 0 : k + 1;
            return static_cast<std::uint16_t>(p);
        }
    }
    return Exhausted{n, *range_};
}

bool RtpPortPool::release(std::uint32_t port) {
    if (port > 65535) return false;
    return reservations_.erase(static_cast<std::uint16_t>(port)) != 0;
}

std::string port_range_text(const RtpPortPool::Exhausted& e) {
    return fmt::format("every one of the {} RTP port pairs in {}..{} is in use", e.pairs, e.range.min, e.range.max);
}

}  // namespace brenvo::stack
