#pragma once
// The RTP port pool of a stack with a configured range: even ports handed out
// in a cycle, each with the odd port above it for RTCP, never one a call's
// media uses, and reservations whose media has come and gone reclaimed.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "ffi/stack/config.h"

namespace brenvo::stack {

class RtpPortPool {
public:
    explicit RtpPortPool(std::optional<RtpRange> range) : range_(range) {}

    struct NoRange {};
    struct Exhausted {
        std::uint32_t pairs;
        RtpRange range;
    };
    // `in_use`: the local ports of the calls' media now.
    std::variant<std::uint16_t, NoRange, Exhausted> reserve(const std::set<std::uint16_t>& in_use);
    bool release(std::uint32_t port);
    void reclaim(const std::set<std::uint16_t>& in_use);

    const std::optional<RtpRange>& range() const noexcept { return range_; }
    std::size_t reserved() const noexcept { return reservations_.size(); }
    // The even ports p of the range with p + 1 inside it.
    std::uint32_t pairs() const noexcept;
    std::uint32_t first() const noexcept;

private:
    std::optional<RtpRange> range_;
    std::uint32_t cursor_ = 0;
    std::map<std::uint16_t, bool> reservations_;  // port -> seen in use
};

// "every one of the {} RTP port pairs in {}..{} is in use"
std::string port_range_text(const RtpPortPool::Exhausted& exhausted);

}  // namespace brenvo::stack
