// brenvo_stack_poll: the timer pass, the events the poll raises itself, the
// outbox admission and the delivery after the stack lock is released, and the
// next deadline.

#include <limits>

#include "engine/call_media/routing.h"
#include "ffi/abi.h"
#include "ffi/audio/link.h"
#include "ffi/frame.h"
#include "ffi/nat/nat_state.h"
#include "ffi/nat/network_test.h"
#include "ffi/stack/marshal.h"
#include "ffi/stack/poll.h"
#include "ffi/stack/stack.h"
#include "ffi/stack/state_text.h"

namespace brenvo::stack {
namespace {

constexpr abi::RecordLayout kPollResultLayout{"brenvo_poll_result", 48, sizeof(brenvo_poll_result_t)};
// Measured in the milliseconds the application passes to the poll. Only a poll that has events
// looks at the age of the snapshot.
constexpr std::uint64_t kStateTextRefreshMs = 1000;

void raise_transport_failures(Stack& stack, EventList& events) {
    for (TransportFailureNotice& notice : stack.transport_failures) {
        auto record = std::make_unique<EventRecord>(stack.self, BRENVO_EVENT_KIND_TRANSPORT_FAILED);
        record->reserve_texts(notice.detail.size());
        brenvo_transport_failed_event_t& p = record->event().payload.transport_failed;
        p.transport = notice.transport;
        p.protocol = notice.protocol;
        p.error = notice.error;
        p.tls = notice.tls;
        p.detail = record->text(notice.detail, p.detail_len);
        events.push_back(std::move(record));
    }
    // Emptied after the loop, so a notice becomes one event and is not raised again by the next
    // poll.
    stack.transport_failures.clear();
}

// None stands for no deadline, so the other side wins and two nones give none. std::min on the
// optionals themselves would not do: an empty optional compares less than a filled one and would
// hide a real deadline.
std::optional<Instant> earliest(std::optional<Instant> a, std::optional<Instant> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace

// The timers run first so that what they cause can be marshalled in this same poll, and the
// deadlines are read last, after the other steps have had their chance to move them.
PollOutcome poll_body(Stack& stack, Instant now) {
    PollOutcome out;
    agent::handle_timeout(stack.agent, now);
    engine::poll_call_media(stack.engine, now);
    // The flag makes STARTED a single event in the stack's life, and raising it ahead of the other
    // sources puts it first in the list.
    if (!stack.started) {
        stack.started = true;
        out.events.push_back(std::make_unique<EventRecord>(stack.self, BRENVO_EVENT_KIND_STARTED));
    }
    raise_transport_failures(stack, out.events);
    // With no reservation there is nothing to reclaim, and no set of ports to build.
    if (stack.ports.reserved() != 0) stack.ports.reclaim(media_ports_in_use(stack));
    nat::poll_nat(stack, now, out.events);
    marshal_events(stack, now, out.events, out.unclaimed);
    // A call that ended while its events were marshalled gives its relay back in this poll.
    nat::take_back_relays(stack, now);
    nat::poll_network_tests(stack, now, out.events);
    out.deadline = earliest(agent::next_deadline(stack.agent), engine::next_media_deadline(stack.engine));
    out.deadline = earliest(out.deadline, nat::nat_deadline(stack));
    out.deadline = earliest(out.deadline, nat::network_tests_deadline(stack));
    return out;
}

std::optional<std::uint64_t> millis_until(Instant now, std::optional<Instant> deadline) {
    if (!deadline) return std::nullopt;
    // This also keeps the gap below positive, so the cast to unsigned cannot wrap.
    if (*deadline <= now) return 0;
    const auto gap = deadline->checked_duration_since(now);
    if (!gap) return std::numeric_limits<std::uint64_t>::max();
    // 2,999,999 ns gives 2. A deadline less than a millisecond away gives 0, which asks for
    // another poll at once.
    return static_cast<std::uint64_t>(gap->nanos() / 1'000'000);
}

std::size_t deliver_events(Stack& stack) {
    std::size_t delivered = 0;
    auto& batch = stack.outbox.take();
    for (auto& record : batch) {
        stack.event_callback(&record->event(), stack.event_user_data);
        // Freed as soon as its callback returns, so the event pointer is good only inside the
        // callback.
        record.reset();
        if (delivered != std::numeric_limits<std::size_t>::max()) ++delivered;
    }
    batch.clear();
    return delivered;
}

}  // namespace brenvo::stack

using brenvo::Result;
using brenvo::fail;
using brenvo::ffi::ApiError;

// The lock covers the inner scope only. Events and log lines are handed over after it, so an
// application that calls into the stack from its callback does not find it locked by this poll.
BrenvoStatus brenvo_stack_poll(BrenvoHandle stack_handle, uint64_t now_ms, brenvo_poll_result_t* result) {
    namespace stack = brenvo::stack;
    namespace ffi = brenvo::ffi;
    // Declared outside the try so that the handler can pass it on; it is still null there if the
    // lookup was not reached. Holding it also keeps the stack alive while the callbacks run.
    std::shared_ptr<ffi::StackCore> core;
    try {
        // A record with a bad size is refused before any timer runs or any event leaves the stack.
        // Null is accepted and means the caller wants no figures.
        if (result != nullptr) {
            if (auto size = brenvo::abi::detail::declared_size(result, stack::kPollResultLayout); !size) {
                return ffi::last_error::conclude(&size.error());
            }
        }
        auto found = brenvo::handle::lookup_stack(stack_handle);
        if (!found) return ffi::last_error::conclude(&found.error());
        core = std::move(*found);
        stack::Stack& s = stack::as_stack(*core);
        brenvo_poll_result_t filled{};
        filled.size = sizeof filled;
        bool deliver = false;
        {
            ffi::StackLockGuard guard(s.lock);
            if (!guard.owns_lock()) {
                core.reset();
                const ApiError busy = ApiError::literal(BRENVO_STATUS_BUSY, ffi::kStackBusyText);
                return ffi::last_error::conclude(&busy);
            }
            auto now = stack::check_now_ms(s, now_ms);
            if (!now) return ffi::last_error::conclude(&now.error());
            // Taking the larger value keeps the stack's latest time from going backwards.
            s.last_now_ms = std::max(s.last_now_ms, now_ms);
            // Only device mode's audio threads read the shared clock, and a
            // stack has them from creation or never.
            if (s.audio) s.clock->store(now_ms);

            stack::PollOutcome body = stack::poll_body(s, *now);
            brenvo::media::drain_local_conference_events(s, body.events);
            // While poll_audio returns true the next poll is due within 20 ms: a deadline 500 ms
            // away becomes 20, one 5 ms away stays 5.
            if (brenvo::ffi::audio_link::poll_audio(s, body.events)) {
                body.deadline = stack::earliest(body.deadline, now->saturating_add(brenvo::Duration::from_millis(20)));
            }
            if (!body.events.empty()) {
                s.errors.locked([&](ffi::LastErrorRing::State& ring) {
                    // The first snapshot is made when there is none. After that, one taken at 5000
                    // is kept at 5999 and replaced at 6000.
                    if (!ring.state_text || brenvo::sat_sub_u64(s.last_now_ms, ring.state_text->now_ms()) >=
                                                stack::kStateTextRefreshMs) {
                        ring.state_text = stack::state_text_snapshot(s, ring);
                    }
                });
            }
            filled.events_unclaimed = body.unclaimed;
            if (auto ms = stack::millis_until(*now, body.deadline)) {
                filled.has_deadline = 1;
                filled.next_poll_in_ms = *ms;
            }
            // Admission needs the lock and delivery must not have it, so the outbox's answer is
            // carried out of this scope in deliver.
            const stack::EventOutbox::Admission admitted = s.outbox.admit(body.events);
            s.events_dropped = brenvo::sat_add_u64(s.events_dropped, admitted.dropped);
            deliver = admitted.deliver;
        }
        if (deliver) {
            filled.events_delivered = stack::deliver_events(s);
            // A non-zero return overrides the deadline worked out under the lock: the caller is
            // told to poll again at once.
            if (s.outbox.finish_delivery() != 0) {
                filled.has_deadline = 1;
                filled.next_poll_in_ms = 0;
            }
        }
        stack::deliver_log(s);
        if (result != nullptr) {
            // Written last, because the delivered count and the call for an immediate poll are
            // known only now. A failure here does not take back events already handed over.
            if (auto written = brenvo::abi::write_record(result, stack::kPollResultLayout, filled); !written) {
                core.reset();
                return ffi::last_error::conclude(&written.error());
            }
        }
        core.reset();
        return ffi::last_error::conclude(nullptr);
    } catch (...) {
        return ffi::detail::conclude_panic(std::current_exception(), core.get());
    }
}
