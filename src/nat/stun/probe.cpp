/*
 * Runs one Binding transaction as a state machine driven by its caller: a start, then timer calls
 * and received datagrams in any order until one of them finishes it. All state lives in the
 * StunProbe passed in, and each call answers with what to do next. An expired deadline asks for
 * another send and sets a new wait or, after the last send, fails the probe. A datagram either
 * changes nothing or ends the transaction.
 */
#include "nat/stun/probe.h"

#include <algorithm>

#include "nat/stun/integrity.h"

namespace brenvo::stun {
namespace {

constexpr Duration kMaxWait = Duration::from_secs(600);

// No value means the multiplication overflowed, which counts as the longest wait.
Duration capped(std::optional<Duration> wait) noexcept {
    if (!wait || *wait > kMaxWait) return kMaxWait;
    return *wait;
}

Instant after(Instant now, Duration wait) noexcept { return now.saturating_add(wait); }

ProbeOutput finish(StunProbe& probe, ProbeOutput out) {
    probe.state = ProbeState::Finished;
    probe.deadline.reset();
    return out;
}

ProbeOutput failed(StunProbe& probe, ProbeFailure::Variant why) {
    return finish(probe, ProbeOutput{ProbeOutput::Failed{ProbeFailure{why}}});
}

}  // namespace

std::vector<std::uint8_t> probe_request(const TransactionId& transaction_id) {
    StunMessage m = new_message(StunClass::Request, kBindingMethod, transaction_id);
    // An empty Binding request always has room for its FINGERPRINT.
    (void)add_fingerprint(m);
    return std::move(m).take_bytes();
}

ProbeOutput probe_start(StunProbe& probe, const TransactionId& transaction_id, Instant now) {
    probe.mapped_address.reset();
    probe.request = probe_request(transaction_id);
    probe.transaction_id = transaction_id;
    probe.state = ProbeState::Waiting;
    probe.transmissions = 1;
    // Limits of 0 and 1 both give one transmission, whose wait is already the final one.
    probe.last_try = probe.retry_limit < 2;
    const auto wait = probe.last_try ? capped(probe.rto.checked_mul(probe.last_try_multiple)) : capped(probe.rto);
    probe.deadline = after(now, wait);
    return ProbeOutput{ProbeOutput::Transmit{}};
}

ProbeOutput probe_handle_timeout(StunProbe& probe, Instant now) {
    if (probe.state != ProbeState::Waiting || !probe.deadline || now < *probe.deadline) {
        return ProbeOutput{ProbeOutput::Nothing{}};
    }
    if (probe.last_try) return failed(probe, ProbeFailure::NoResponse{});
    const std::uint32_t k = probe.transmissions;
    probe.transmissions = k + 1;
    std::optional<Duration> wait;
    if (k + 1 < probe.retry_limit) {
        // With a 500 ms RTO, a limit of 4 and a multiple of 4, the waits are 500, 1000, 2000 and
        // finally 2000 ms, so timely timer calls report failure 5.5 s after the start. The cap of
        // 16 keeps the shift in range.
        wait = probe.rto.checked_mul(std::int64_t{1} << std::min<std::uint32_t>(k, 16));
    } else {
        probe.last_try = true;
        wait = probe.rto.checked_mul(probe.last_try_multiple);
    }
    probe.deadline = after(now, capped(wait));
    return ProbeOutput{ProbeOutput::Transmit{}};
}

ProbeOutput probe_receive(StunProbe& probe, ByteView datagram) {
    const ProbeOutput nothing{ProbeOutput::Nothing{}};
    if (probe.state != ProbeState::Waiting || !probe.transaction_id) return nothing;
    auto header = check_header(datagram);
    if (!header) return nothing;
    const StunView& view = header.value();
    // check_header ignores trailing bytes, so a datagram longer than its message is dropped here.
    if (view.message_length != datagram.size()) return nothing;
    if (view.method != kBindingMethod) return nothing;
    if (view.stun_class != StunClass::Success && view.stun_class != StunClass::Error) return nothing;
    if (view.transaction_id != *probe.transaction_id) return nothing;
    if (check_fingerprint(view) == IntegrityCheck::Invalid) return nothing;

    // Runs before the class is examined, so a 401 carrying such an attribute reports
    // UnknownAttribute, not CredentialsRefused.
    if (auto unknown = unknown_comprehension_required(view); unknown && unknown->count > 0) {
        return failed(probe, ProbeFailure::UnknownAttribute{});
    }
    if (view.stun_class == StunClass::Error) {
        const auto error = error_code(view);
        if (!error) return failed(probe, ProbeFailure::ErrorResponse{0});
        switch (error->code) {
            case 401:
            case 438:
                return failed(probe, ProbeFailure::CredentialsRefused{});
            case 300:
                // The redirect is reported, not followed; trying that server takes a new probe.
                if (auto alt = alternate_server(view)) return failed(probe, ProbeFailure::Redirected{*alt});
                return failed(probe, ProbeFailure::ErrorResponse{300});
            case 420:
                return failed(probe, ProbeFailure::UnknownAttribute{});
            default:
                return failed(probe, ProbeFailure::ErrorResponse{error->code});
        }
    }
    // Some NATs rewrite plain addresses inside payloads. The XOR form escapes that, so it is
    // preferred.
    auto address = xor_mapped_address(view);
    if (!address) address = mapped_address(view);
    if (!address) return failed(probe, ProbeFailure::NoAddress{});
    probe.mapped_address = *address;
    return finish(probe, ProbeOutput{ProbeOutput::Mapped{*address}});
}

}  // namespace brenvo::stun
