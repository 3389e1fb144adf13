/*
 * Runs network tests from the call that starts one to the event that reports it. Starting a test
 * checks the arguments, maps the probe socket, sends the server probe and queues a
 * PendingNetworkTest on the stack. Later polls measure the echo call and look at the NAT state,
 * while note_server_probe files the server's answer for the next poll to find. A test leaves the
 * queue when its parts are finished or its deadline has come, and complete turns it into one
 * event. The queue is created with the first test, so the poll, the deadline and the probe answer
 * do nothing before that.
 */
#include "ffi/nat/network_test.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ffi/abi.h"
#include "ffi/frame.h"
#include "ffi/nat/nat_state.h"
#include "ffi/stack/stack.h"
#include "ffi/status.h"
#include "ua/call/hangup.h"
#include "ua/probe.h"

namespace brenvo::nat {
namespace {

constexpr abi::RecordLayout kNetworkTestConfigLayout{"brenvo_network_test_config", 48,
                                                     sizeof(brenvo_network_test_config_t)};

// Creates the shared state on first use. The other functions test the pointer themselves, so a
// stack that never ran a test never carries a queue.
NetworkTests& tests_of(stack::Stack& stack) {
    if (!stack.network_tests) stack.network_tests = std::make_shared<NetworkTests>();
    return *stack.network_tests;
}

// Clamps to what the event's 32-bit members can hold: a negative duration becomes 0, and one above
// 4294967295 ms, about 49.7 days, stays at that maximum instead of wrapping round to a small
// number.
std::uint32_t capped_ms(Duration d) {
    const std::int64_t ms = d.millis();
    if (ms < 0) return 0;
    return ms > 4294967295LL ? 4294967295U : static_cast<std::uint32_t>(ms);
}

// The newest receive figures of the echo call, or none while it has no media.
std::optional<network_test::EchoFigures> echo_figures(stack::Stack& stack, std::uint32_t call, Instant now) {
    auto found = stack.engine.calls.find(call);
    // An entry with a null pointer counts as no media, like a missing entry. The poll takes that
    // as still waiting before measuring has begun, and as media gone once it has.
    if (found == stack.engine.calls.end() || !found->second) return std::nullopt;
    // Held until the figures have been copied out, so they all come from one moment of the call's
    // media.
    std::lock_guard<std::mutex> guard(found->second->mutex);
    return echo_figures_of(call_media::statistics(*found->second, now));
}

// Tells whether the NAT part has nothing left to wait for. No socket under test means no NAT part,
// and a mapping that gave up counts as finished. The relay is waited for only when the test named
// a probe socket, because complete reports a relay only then.
bool nat_finished(const stack::Stack& stack, const PendingNetworkTest& t) {
    if (!t.under_test) return true;
    const NatView view = nat_view_of_socket(stack, *t.under_test);
    if (view.mapping == ViewMapping::Waiting) return false;
    return !t.probe_socket || view.relay != ViewRelay::Waiting;
}

// Writes the event of a test that is finished or out of time. NAT parts still waiting at the
// deadline are reported as failed and an unanswered server as timed out; a part that was not asked
// for leaves its members as the new record has them.
void complete(stack::Stack& stack, PendingNetworkTest& t, Instant now, stack::EventList& events) {
    auto record = std::make_unique<stack::EventRecord>(stack.self, BRENVO_EVENT_KIND_NETWORK_TEST);
    brenvo_network_test_event_t& e = record->event().payload.network_test;
    record->event().account = t.raw_account;
    record->event().call = t.raw_call;
    e.test = t.number;
    std::string local_text;
    std::string mapped_text;
    network_test::TestVerdicts verdicts;
    verdicts.first_part = 0;
    verdicts.second_part = 0;
    if (t.under_test) {
        const NatView view = nat_view_of_socket(stack, *t.under_test);
        local_text = t.under_test->to_string();
        if (view.mapping != ViewMapping::NotWatched) {
            e.stun = view.mapping == ViewMapping::Mapped ? BRENVO_NETWORK_PROBE_WORKED : BRENVO_NETWORK_PROBE_FAILED;
        }
        if (e.stun == BRENVO_NETWORK_PROBE_WORKED && view.mapped) {
            const SocketAddress& m = *view.mapped;
            const SocketAddress& l = *t.under_test;
            // With local port 5060, a mapping to port 61000 is PORT_CHANGED, one to another host
            // with port 5060 is PORT_KEPT, and one equal to the local address is NONE. A change of
            // address family is reported as a changed port even when the numbers agree.
            e.nat = m.port() != l.port() || m.is_v4() != l.is_v4() ? BRENVO_NAT_KIND_PORT_CHANGED
                    : m == l                                        ? BRENVO_NAT_KIND_NONE
                                                                    : BRENVO_NAT_KIND_PORT_KEPT;
            mapped_text = m.to_string();
        }
        if (t.probe_socket && view.relay != ViewRelay::NoTurn) {
            // Held is the one state that counts as working: a relay that is absent or still
            // waiting is reported as failed.
            e.turn = view.relay == ViewRelay::Held ? BRENVO_NETWORK_PROBE_WORKED : BRENVO_NETWORK_PROBE_FAILED;
            e.turn_protocol = view.turn_protocol;
        }
    }
    // Copied after the block above, so the overall verdict rests on the same STUN and TURN results
    // the application is given.
    verdicts.first_part = static_cast<std::uint8_t>(e.stun);
    verdicts.second_part = static_cast<std::uint8_t>(e.turn);
    if (t.account) {
        verdicts.server_ran = true;
        if (t.answer) {
            if (const auto* ok = std::get_if<agent::probe_outcome::Answered>(&*t.answer)) {
                e.server = BRENVO_SERVER_REACH_ANSWERED;
                e.server_status = ok->status;
                e.server_round_trip_ms = capped_ms(ok->round_trip);
                verdicts.server_answered = true;
            } else if (std::holds_alternative<agent::probe_outcome::TransportFailed>(*t.answer)) {
                e.server = BRENVO_SERVER_REACH_TRANSPORT_FAILED;
            } else {
                e.server = BRENVO_SERVER_REACH_TIMED_OUT;
            }
        } else {
            // Reached only at the deadline, since a test with an account is otherwise held back
            // until its answer is there.
            e.server = BRENVO_SERVER_REACH_TIMED_OUT;
        }
    }
    if (t.echo_call) {
        // No media ever came, yet the echo members are still filled, from empty figures.
        if (t.echo == EchoPhase::Waiting) t.figures = network_test::EchoFigures{};
        if (t.echo == EchoPhase::Measuring) {
            // Hung up by the test; media already gone needs no hang-up.
            if (stack.engine.calls.count(*t.echo_call) != 0) (void)call::hangup(stack.agent, *t.echo_call, now);
        }
        fill_echo(e, t.figures);
        verdicts.echo = static_cast<std::uint8_t>(e.echo_verdict);
    }
    e.verdict = network_test::overall_verdict(verdicts);
    record->reserve_texts(local_text.size() + mapped_text.size());
    e.local = record->text(local_text, e.local_len);
    e.mapped = record->text(mapped_text, e.mapped_len);
    events.push_back(std::move(record));
    // Comes last because the view read above needs the mapping. A test that looked at the main
    // socket has no probe_socket, so that socket's mapping stays.
    if (t.probe_socket) (void)unmap_media_socket(stack, *t.probe_socket, now);
}

}  // namespace

network_test::EchoFigures echo_figures_of(const call_media::StreamStatistics& s) {
    network_test::EchoFigures f;
    f.received = s.quality.received;
    // A packet too late to play was counted lost when its turn came empty; adding the late ones again would
    // count each of them twice.
    f.lost = s.quality.lost;
    f.round_trip = s.round_trip;
    f.jitter = s.quality.jitter;
    f.buffer_delay = s.quality.delay;
    return f;
}

void fill_echo(brenvo_network_test_event_t& e, const network_test::EchoFigures& figures) {
    const network_test::EchoVerdict v = network_test::echo_verdict(figures);
    e.loss_percent = static_cast<float>(v.loss_percent);
    // Jitter keeps its fraction, 2500000 ns becoming 2.5, while the other times are cut to whole
    // milliseconds.
    e.jitter_ms = static_cast<float>(v.jitter.nanos()) / 1e6F;
    e.has_round_trip = v.round_trip ? 1 : 0;
    e.round_trip_ms = v.round_trip ? capped_ms(*v.round_trip) : 0;
    e.one_way_delay_ms = capped_ms(v.one_way_delay);
    e.r_factor = v.r;
    e.mos = v.mos;
    e.echo_verdict = v.verdict;
    // Anything short of total loss counts as working: 99 percent loss still reads as worked, and
    // how good the audio was is left to echo_verdict.
    e.echo = v.loss_percent < 100.0 ? BRENVO_NETWORK_PROBE_WORKED : BRENVO_NETWORK_PROBE_FAILED;
}

// The first answer stands, and an outcome that matches no pending test's probe is dropped. Nothing
// is completed here; the next poll does that.
void note_server_probe(stack::Stack& stack, std::uint32_t probe, const agent::ProbeOutcome& outcome) {
    if (!stack.network_tests) return;
    for (auto& t : stack.network_tests->pending) {
        if (t.probe == probe && !t.answer) t.answer = outcome;
    }
}

void poll_network_tests(stack::Stack& stack, Instant now, stack::EventList& events) {
    if (!stack.network_tests) return;
    auto& pending = stack.network_tests->pending;
    // Tests that go on are gathered here and put back after the loop. The loop runs until pending
    // is empty, so putting them straight back would keep it from ending.
    std::deque<PendingNetworkTest> kept;
    while (!pending.empty()) {
        PendingNetworkTest t = std::move(pending.front());
        pending.pop_front();
        const bool late = t.deadline <= now;
        // The first poll that finds media starts the clock, and measuring ends after echo_duration
        // or at the deadline, whichever comes first. With 8000 ms, media found at 2000 is hung up
        // by the first poll at 10000 or later.
        if (t.echo_call && t.echo != EchoPhase::Done && t.echo != EchoPhase::NotAsked) {
            if (auto figures = echo_figures(stack, *t.echo_call, now)) {
                if (t.echo == EchoPhase::Waiting) {
                    t.echo = EchoPhase::Measuring;
                    t.echo_since = now;
                }
                // Stored before the hang-up below, so the reported figures do not depend on the
                // media outliving the call.
                t.figures = *figures;
                if (now.duration_since(t.echo_since) >= t.echo_duration || late) {
                    (void)call::hangup(stack.agent, *t.echo_call, now);
                    t.echo = EchoPhase::Done;
                }
            } else if (t.echo == EchoPhase::Measuring) {
                t.echo = EchoPhase::Done;  // its media went: the last figures stand
            }
        }
        // A part that was not asked for counts as done, so a test of the NAT alone waits for
        // nothing but nat_finished.
        const bool echo_done = !t.echo_call || t.echo == EchoPhase::Done;
        const bool server_done = !t.account || t.answer.has_value();
        if (late || (echo_done && server_done && nat_finished(stack, t))) {
            complete(stack, t, now, events);
        } else {
            kept.push_back(std::move(t));
        }
    }
    pending = std::move(kept);
}

std::optional<Instant> network_tests_deadline(const stack::Stack& stack) {
    if (!stack.network_tests) return std::nullopt;
    std::optional<Instant> next;
    for (const auto& t : stack.network_tests->pending) {
        Instant due = t.deadline;
        // Measuring that began at 2000 with 8000 ms is due at 10000, even when the deadline is
        // 30000.
        if (t.echo == EchoPhase::Measuring) due = std::min(due, t.echo_since.saturating_add(t.echo_duration));
        // Neither an echo call waiting for its media nor a test of the NAT alone knows when its
        // state will change, so a default Instant becomes the due time if it is earlier than the
        // deadline.
        if (t.echo == EchoPhase::Waiting || (!t.account && !t.echo_call)) due = std::min(due, Instant());
        if (!next || due < *next) next = due;
    }
    return next;
}

}  // namespace brenvo::nat

using brenvo::Result;
using brenvo::fail;
using brenvo::ffi::ApiError;

BrenvoStatus brenvo_stack_network_test(BrenvoHandle stack_handle, const brenvo_network_test_config_t* config,
                                       uint64_t now_ms, uint32_t* out_test) {
    namespace ffi = brenvo::ffi;
    namespace nat = brenvo::nat;
    // Shared by the lambdas below: the first fills c and probe_socket, the second reads them and
    // sets number, and the epilogue hands number to the caller.
    brenvo_network_test_config_t c{};
    std::optional<brenvo::SocketAddress> probe_socket;
    std::uint32_t number = 0;
    return ffi::run_stack_export(
        stack_handle, ffi::with_now(now_ms),
        [&]() -> Result<void, ApiError> {
            if (out_test == nullptr) return fail(ffi::null_argument("out_test"));
            auto read = brenvo::abi::read_record(config, nat::kNetworkTestConfigLayout);
            if (!read) return fail(std::move(read.error()));
            c = *read;
            // Either member being set means a socket was named, so a null pointer with a length
            // goes to read_address to be judged instead of passing for no socket.
            if (c.probe_socket != nullptr || c.probe_socket_len != 0) {
                auto socket = brenvo::abi::read_address(c.probe_socket, c.probe_socket_len, "probe_socket");
                if (!socket) return fail(std::move(socket.error()));
                probe_socket = *socket;
            }
            return {};
        },
        [&](ffi::StackCall& call) -> Result<void, ApiError> {
            brenvo::stack::Stack& s = call.as<brenvo::stack::Stack>();
            const brenvo::Instant now = *call.now;
            nat::PendingNetworkTest t;
            // Both handles are decoded before anything is mapped or sent, so a bad handle is
            // refused with nothing to undo.
            if (c.account != BRENVO_HANDLE_NONE) {
                auto id = s.accounts.decode(c.account);
                if (!id) return fail(brenvo::handle::to_api_error(id.error()));
                t.account = *id;
            }
            if (c.echo_call != BRENVO_HANDLE_NONE) {
                auto id = s.calls.decode(c.echo_call);
                if (!id) return fail(brenvo::handle::to_api_error(id.error()));
                t.echo_call = *id;
                t.echo = nat::EchoPhase::Waiting;
            }
            // A named socket is mapped for the test. Without one the main socket is looked at,
            // provided its mapping is watched; otherwise under_test stays empty and the test has
            // no NAT part.
            if (probe_socket) {
                if (auto mapped = nat::nat_map_socket(s, *probe_socket, now); !mapped) return fail(std::move(mapped.error()));
                t.probe_socket = probe_socket;
                t.under_test = probe_socket;
            } else if (nat::nat_view_of_socket(s, s.main_local).mapping != nat::ViewMapping::NotWatched) {
                t.under_test = s.main_local;
            }
            if (t.account) {
                auto probe = brenvo::agent::network_test(s.agent, *t.account, now);
                if (!probe) {
                    // This test never reaches the queue, so complete will not run for it and the
                    // mapping has to be undone here.
                    if (probe_socket) (void)nat::unmap_media_socket(s, *probe_socket, now);
                    return fail(brenvo::status::from_agent_error(probe.error()));
                }
                t.probe = *probe;
            }
            nat::NetworkTests& tests = nat::tests_of(s);
            // Taken after the last possible refusal, so a refused request uses up no number. The
            // first test is number 0.
            t.number = tests.counter++;
            number = t.number;
            // Zero in either member asks for the default. Echo time counts from the first media
            // but the timeout counts from now, so with both defaults a call whose media takes 25 s
            // to appear is measured for about 5 s, not 8.
            t.echo_duration = brenvo::Duration::from_millis(c.echo_ms != 0 ? c.echo_ms : 8000);
            t.deadline = now.saturating_add(brenvo::Duration::from_millis(c.timeout_ms != 0 ? c.timeout_ms : 30000));
            t.raw_account = c.account;
            t.raw_call = c.echo_call;
            tests.pending.push_back(std::move(t));
            // out_test is written only from here, so a refused request leaves it as it was.
            call.after_epilogue = [&]() -> Result<void, ApiError> {
                *out_test = number;
                return {};
            };
            return {};
        });
}
