/*
 * Decides whether a request may proceed by charging one token to its source's bucket and then
 * asking the screening policy. Buckets are found by a linear search over a list capped at
 * kMaxSources, and are refilled lazily from the passed time when looked at, so no timer runs. A
 * new source in a full list takes over a bucket that has refilled completely, or is refused. A
 * source with neither address nor transport skips the buckets and meets only the policy.
 */
#include "ua/admission.h"

#include <algorithm>
#include <limits>

#include "base/saturating.h"

namespace brenvo::admission {
namespace {

// The address wins when both are set; without one, stream_transport must be present, as it is
// dereferenced unchecked. The number is stored high byte first, so 0x01020304 gives 1, 2, 3, 4.
SourceBucket key_of(const Source& source) {
    SourceBucket b;
    if (source.address) {
        const IpAddress& ip = source.address->ip();
        b.ipv6 = ip.is_v6();
        const ByteView bytes = ip.bytes();
        std::copy(bytes.begin(), bytes.end(), b.key.begin());
    } else {
        b.keyed_by_transport = true;
        const std::uint32_t t = *source.stream_transport;
        for (std::size_t i = 0; i < 4; ++i) b.key[i] = static_cast<std::uint8_t>(t >> (8 * (3 - i)));
    }
    return b;
}

bool same_key(const SourceBucket& a, const SourceBucket& b) {
    // The flags are compared first because a transport number and an IPv4 address both fill four
    // bytes and could otherwise match.
    if (a.keyed_by_transport != b.keyed_by_transport || a.ipv6 != b.ipv6) return false;
    const std::size_t n = (a.keyed_by_transport || !a.ipv6) ? 4 : 16;
    return std::equal(a.key.begin(), a.key.begin() + static_cast<std::ptrdiff_t>(n), b.key.begin());
}

void refill(const InviteAdmission& admission, SourceBucket& bucket, Instant now) {
    if (!admission.refill || admission.refill->is_zero() || admission.refill->is_negative()) {
        bucket.tokens = admission.burst;
        bucket.refilled_at = now;
        return;
    }
    const std::uint64_t period = static_cast<std::uint64_t>(admission.refill->nanos());
    // A time earlier than the last refill counts as zero, where the unsigned subtraction would
    // wrap to a huge value.
    const std::uint64_t elapsed = now > bucket.refilled_at ? now.nanos() - bucket.refilled_at.nanos() : 0;
    if (elapsed < period) return;
    // Only whole periods count, and the remainder carries over. With a 2 s period, 5 s elapsed and
    // 3 tokens, the bucket gets 5 and refilled_at moves 4 s, leaving 1 s towards the next.
    const std::uint64_t n = std::min<std::uint64_t>(elapsed / period, std::numeric_limits<std::uint32_t>::max());
    const std::uint64_t tokens = std::min<std::uint64_t>(std::uint64_t{bucket.tokens} + n, admission.burst);
    bucket.tokens = static_cast<std::uint32_t>(tokens);
    // n * period <= elapsed, so the sum stays at or below now.
    bucket.refilled_at = Instant::from_nanos(bucket.refilled_at.nanos() + n * period);
}

}  // namespace

std::optional<std::uint16_t> check_invite(InviteAdmission& admission, const Source& source,
                                          const RawMessage& request, Instant now) {
    if (source.address || source.stream_transport) {
        const SourceBucket wanted = key_of(source);
        auto found = std::find_if(admission.sources.begin(), admission.sources.end(),
                                  [&](const SourceBucket& b) { return same_key(b, wanted); });
        if (found != admission.sources.end()) {
            refill(admission, *found, now);
            if (found->tokens == 0) {
                admission.refused_by_rate = sat_add_u64(admission.refused_by_rate, 1);
                return kBusyHere;
            }
            --found->tokens;
        } else {
            SourceBucket fresh = wanted;
            fresh.refilled_at = now;
            // The request being admitted pays for itself, and the zero case keeps the subtraction
            // from wrapping.
            fresh.tokens = admission.burst == 0 ? 0 : admission.burst - 1;
            if (admission.sources.size() < kMaxSources) {
                admission.sources.push_back(fresh);
            } else {
                // Token counts are stale until refilled, so all are brought up to now before
                // looking for a full one. A full bucket limits its source no more than a new one
                // would, so replacing it loses nothing.
                for (SourceBucket& b : admission.sources) refill(admission, b, now);
                auto quiet = std::find_if(admission.sources.begin(), admission.sources.end(),
                                          [&](const SourceBucket& b) { return b.tokens >= admission.burst; });
                if (quiet == admission.sources.end()) {
                    admission.refused_by_crowding = sat_add_u64(admission.refused_by_crowding, 1);
                    return kBusyHere;
                }
                *quiet = fresh;
            }
        }
    }
    // Runs last, so the policy is not called for requests the buckets refuse.
    if (admission.screen) {
        if (auto status = admission.screen(source.address, request)) {
            admission.refused_by_policy = sat_add_u64(admission.refused_by_policy, 1);
            return status;
        }
    }
    return std::nullopt;
}

// Buckets keyed by address stay. If the number is used again, its first request starts a new
// bucket.
void forget_transport(InviteAdmission& admission, TransportId transport) {
    Source s;
    s.stream_transport = transport;
    const SourceBucket wanted = key_of(s);
    std::erase_if(admission.sources, [&](const SourceBucket& b) { return same_key(b, wanted); });
}

}  // namespace brenvo::admission
