// brenvo_stack_counters and brenvo_stack_settings: snapshots taken under the
// stack lock and written to the caller's record after it is released.

#include <limits>

#include "engine/engine.h"
#include "ffi/abi.h"
#include "ffi/frame.h"
#include "ffi/stack/stack.h"
#include "ua/keepalive.h"

using brenvo::Result;
using brenvo::fail;
using brenvo::ffi::ApiError;
using brenvo::ffi::StackCall;
namespace ffi = brenvo::ffi;
namespace stack = brenvo::stack;

namespace {

constexpr brenvo::abi::RecordLayout kCountersLayout{"brenvo_counters", 232, sizeof(brenvo_counters_t)};
constexpr brenvo::abi::RecordLayout kSettingsLayout{"brenvo_stack_settings", BRENVO_STACK_SETTINGS_OLDEST_SIZE,
                                                    sizeof(brenvo_stack_settings_t)};

// A negative duration reads as 0, because casting it straight to unsigned would wrap: -5 ms would
// be reported as 18446744073709551611.
std::uint64_t ms_of(brenvo::Duration d) noexcept {
    return d.is_negative() ? 0 : static_cast<std::uint64_t>(d.millis());
}
// Saturates instead of truncating. 4294967296 comes out as 4294967295, where a plain cast would
// report 0 and make a very large limit look like none.
std::uint32_t cap32(std::uint64_t v) noexcept {
    return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(v);
}
// Off is BRENVO_TOGGLE_OFF and not zero, since 0 is the toggle value for "default" in the records
// a caller passes in.
std::uint32_t toggle(bool on) noexcept { return on ? BRENVO_TOGGLE_ON : BRENVO_TOGGLE_OFF; }

// Fills the record from three owners: the media engine's counters as one block, then the stack's
// own drop counts, then the agent's admission and endpoint counts by name. The record starts
// zeroed, so a member without an assignment here reads as 0. It reads live state and must run
// under the stack lock.
brenvo_counters_t counters_of(const stack::Stack& s) {
    brenvo_counters_t c{};
    c.size = sizeof c;
    const auto engine = brenvo::engine::counters_in_api_order(s.engine.counters);
    std::uint64_t* const first = &c.registrations_attempted;
    // The block copy needs the members from registrations_attempted to active_calls to be as many
    // 64-bit words as the engine has counters. With 10 counters the two offsets would have to
    // differ by 9 * 8 = 72 bytes. Adding a counter on one side alone stops the build here.
    static_assert(offsetof(brenvo_counters_t, active_calls) - offsetof(brenvo_counters_t, registrations_attempted) ==
                  (engine.size() - 1) * sizeof(std::uint64_t));
    // Position alone decides which member a count lands in: engine[0] goes to
    // registrations_attempted and the last one to active_calls. The assertion above checks the
    // number of members, not their order, so a swap on one side would compile and mislabel counts.
    for (std::size_t i = 0; i < engine.size(); ++i) first[i] = engine[i];
    c.events_dropped = s.events_dropped;
    c.farewells_dropped = s.farewells_dropped;
    const brenvo::admission::InviteAdmission& admission = s.agent.admission;
    c.screened_refused_by_policy = admission.refused_by_policy;
    c.screened_refused_by_rate = admission.refused_by_rate;
    c.screened_refused_by_crowding = admission.refused_by_crowding;
    c.screened_refused_by_replaces = admission.refused_by_replaces;
    const brenvo::endpoint::Counters& e = s.agent.endpoint.counters();
    c.requests_retransmitted = e.requests_retransmitted;
    c.responses_retransmitted = e.responses_retransmitted;
    c.transactions_timed_out = e.transactions_timed_out;
    c.requests_refused_at_limit = e.requests_refused_at_limit;
    return c;
}

// Reports what is in force now. Where the stack keeps a working copy that can differ from the
// configuration, such as the policy, the agent's referrals flag and the log's trace flag, the copy
// is read; the rest comes from the settings kept since creation.
brenvo_stack_settings_t settings_of(stack::Stack& s) {
    const stack::StackSettings& in = s.settings;
    brenvo_stack_settings_t o{};
    o.size = sizeof o;
    // The record numbers transports one higher than the enum does, so the enum's 0 is reported as
    // 1.
    o.transport = static_cast<std::uint32_t>(in.protocol) + 1;
    o.retransmits = in.protocol == brenvo::transport::Protocol::Udp ? 1 : 0;
    o.timer_t1_ms = ms_of(in.endpoint.timers.t1);
    o.timer_t2_ms = ms_of(in.endpoint.timers.t2);
    o.timer_t4_ms = ms_of(in.endpoint.timers.t4);
    o.codec_count = stack::codec_numbers(s.policy).size();
    o.frame_ms = s.policy.frame_ms;
    o.offer_dtmf = toggle(s.policy.offer_events);
    o.offer_rtcp_mux = toggle(s.policy.offer_mux);
    o.silence_suppression = toggle(in.media.silence_suppression);
    o.media_stall_ms = in.media.stall_after ? ms_of(*in.media.stall_after) : 0;
    o.g729_annex_b = toggle(s.policy.annex_b);
    o.referrals = toggle(s.agent.referrals_enabled);
    // Once the agent has a keepalive state, its interval wins even when it is empty. With 25 s in
    // the settings, a state without an interval reports 0, while no state at all reports 25000.
    const brenvo::keepalive::KeepaliveState* keepalive = brenvo::keepalive::find_state(s.agent);
    const std::optional<brenvo::Duration> interval = keepalive ? keepalive->interval : in.registrar_keepalive;
    o.registrar_keepalive_ms = interval ? ms_of(*interval) : 0;
    o.max_dialogs = cap32(in.endpoint.max_dialogs);
    o.max_server_transactions = cap32(in.endpoint.max_server_transactions);
    o.diagnostic_decisions = cap32(in.endpoint.diagnostic_decisions);
    o.diagnostic_records = cap32(in.endpoint.diagnostic_records);
    if (in.rtp_ports) {
        o.rtp_port_min = in.rtp_ports->min;
        o.rtp_port_max = in.rtp_ports->max;
    }
    o.path_mtu = in.endpoint.path_mtu.value_or(0);
    o.datagram_without_stream_bytes = in.endpoint.datagram_without_stream_bytes.value_or(0);
    o.srtp_suite_count = cap32(stack::suite_numbers(s.policy).size());
    o.pseudonym_salted = toggle(in.pseudonym_salted);
    o.diagnostic_trace = toggle(s.log->diagnostic_trace());
    o.system_echo_cancellation = toggle(in.system_echo_cancellation);
    return o;
}

// Null is refused first, so declared_size is only handed a real pointer. Nothing is written to the
// caller's record here.
template <class T>
Result<void, ApiError> check_out(const T* out, const brenvo::abi::RecordLayout& layout) {
    if (out == nullptr) return fail(ffi::null_argument(layout.name));
    if (auto size = brenvo::abi::detail::declared_size(out, layout); !size) return fail(std::move(size.error()));
    return {};
}

// The shared path of both exports: check_out vets the caller's record, `take` copies the state
// into `pending`, and the epilogue's closure writes it out. The closure points at `pending`, a
// local of this function, so it must have run before run_stack_export returns.
template <class T, class Snapshot>
BrenvoStatus snapshot_export(BrenvoHandle stack_handle, T* out, const brenvo::abi::RecordLayout& layout,
                             Snapshot take) {
    // One frame: the snapshot under the lock, the write after the epilogue,
    // whose failure reaches only the thread's last error. The write's closure
    // holds one pointer, so std::function keeps it without allocating.
    struct Pending {
        T* out;
        const brenvo::abi::RecordLayout* layout;
        T taken;
    } pending{out, &layout, T{}};
    ffi::StackFrameOptions options;
    options.epilogue = ffi::Epilogue::DeliveryOnly;
    return ffi::run_stack_export(
        stack_handle, options, [&]() { return check_out(out, layout); },
        [&](StackCall& call) -> Result<void, ApiError> {
            pending.taken = take(call.as<stack::Stack>());
            call.after_epilogue = [p = &pending]() -> Result<void, ApiError> {
                return brenvo::abi::write_record(p->out, *p->layout, p->taken);
            };
            return {};
        });
}

}  // namespace

BrenvoStatus brenvo_stack_counters(BrenvoHandle stack_handle, brenvo_counters_t* out) {
    return snapshot_export(stack_handle, out, kCountersLayout, [](stack::Stack& s) { return counters_of(s); });
}

BrenvoStatus brenvo_stack_settings(BrenvoHandle stack_handle, brenvo_stack_settings_t* out) {
    return snapshot_export(stack_handle, out, kSettingsLayout, [](stack::Stack& s) { return settings_of(s); });
}
