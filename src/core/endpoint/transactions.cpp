/*
 * Runs SIP transactions as plain records and free functions: the builders create a record with its
 * first timers, and responses, ACKs and timers then move its state. Nothing here sends or reads a
 * clock. The caller passes the current time and gets back a message to send, a flag that the
 * transaction ends, or both. Between events the caller asks earliest() for the next deadline and
 * calls fire_timer() once it is reached. Whether the transport is reliable is settled when the
 * record is built, and it decides which retransmission timers are armed and how long a finished
 * transaction lingers.
 */
#include "core/endpoint/transactions.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/saturating.h"
#include "core/message/response.h"
#include "core/message/serialize.h"
#include "core/message/typed.h"

namespace brenvo::transaction {

namespace {

using message::HeaderName;
using Tag = message::HeaderName::Tag;

Instant after(Instant now, Duration d) noexcept { return now.saturating_add(d); }
Duration sixty_four_t1(const Timers& t) noexcept { return t.t1.saturating_mul(64); }
// First wait of timers E and G. Taking the smaller value keeps a T1 configured above T2 from
// exceeding the cap that later intervals obey.
Duration min_t1_t2(const Timers& t) noexcept { return std::min(t.t1, t.t2); }

// Every protocol except UDP counts as reliable, so a new datagram transport would have to be added
// here to get retransmissions.
bool reliable_of(const Destination& d) noexcept { return d.protocol != endpoint::Protocol::Udp; }

// Gives 0 for a message that is not a response. The callers turn requests away first, because 0
// would pass their s < 200 tests as a provisional status.
std::uint16_t status_of(const RawMessage& m) noexcept {
    const auto* r = m.response();
    return r ? r->code.value : 0;
}

// Strictly-earlier replacement in the order given.
void consider(std::optional<Instant>& best, const std::optional<Instant>& t) noexcept {
    // Unarmed timers are skipped. On equal instants the value is the same whichever timer wins, so
    // ties are settled by the order of the tests in fire_timer.
    if (t && (!best || *t < *best)) best = t;
}

}  // namespace

// T1 doubled n times: with T1 = 500 ms, n = 0 gives 500 ms and n = 3 gives 4 s. From n = 32 on the
// multiplier stays at 4294967295, which keeps the shift in range however high the counter climbs.
Duration backoff_interval(Duration t1, std::uint32_t n) noexcept {
    const std::int64_t multiplier = n < 32 ? (std::int64_t{1} << n) : std::int64_t{4294967295};
    return t1.saturating_mul(multiplier);
}

// Only builds the record; the first transmission of the request is left to the caller.
InviteClient invite_client_record(ClientKey key, RawMessage request, Destination destination, const Timers& timers,
                                  Instant now) {
    InviteClient t(std::move(key), std::move(request), std::move(destination));
    // Reads the record's destination, since the parameter has already been moved from.
    t.reliable = reliable_of(t.destination);
    t.timers = timers;
    // Retransmission is armed on unreliable transports only, while the overall timeout B always
    // runs. With T1 = 500 ms, A is first due after 0.5 s and B after 32 s.
    if (!t.reliable) t.timer_a = after(now, timers.t1);
    t.timer_b = after(now, sixty_four_t1(timers));
    return t;
}

NonInviteClient non_invite_client_record(ClientKey key, RawMessage request, Destination destination,
                                         const Timers& timers, Instant now) {
    NonInviteClient t(std::move(key), std::move(request), std::move(destination));
    t.reliable = reliable_of(t.destination);
    t.timers = timers;
    if (!t.reliable) t.timer_e = after(now, min_t1_t2(timers));
    t.timer_f = after(now, sixty_four_t1(timers));
    return t;
}

InviteServer invite_server_record(TransactionKey key, RawMessage request, Destination destination,
                                  const Timers& timers, const message::header::Via* top_via) {
    // The 100 response is built before the moves below because it reads both request and
    // destination. Kept as last_response, it answers a retransmitted INVITE until a later response
    // replaces it. If building fails the record is still returned, without this response.
    auto trying = builder::build_response(builder::response_headers_from_request(
        request, message::StatusCode{100}, destination.request_source, top_via));
    InviteServer t(std::move(key), std::move(request), std::move(destination));
    if (trying) t.last_response = std::move(*trying);
    t.reliable = reliable_of(t.destination);
    t.timers = timers;
    return t;
}

// Arms no timer and prepares no response: a repeated request gets no answer until
// non_invite_server_respond has stored one.
NonInviteServer non_invite_server_record(TransactionKey key, RawMessage request, Destination destination,
                                         const Timers& timers) {
    NonInviteServer t(std::move(key), std::move(request), std::move(destination));
    t.reliable = reliable_of(t.destination);
    t.timers = timers;
    return t;
}

// Builds the ACK for a final failure from the INVITE, except for To, which comes from the response
// because that one carries the tag added by the answering side. Returns nothing if one of the five
// required headers is missing or the request cannot be written.
std::optional<RawMessage> ack_for_failure(const RawMessage& invite, const RawMessage& response) {
    const auto via = message::header_value(invite, Tag::Via);
    const auto from = message::header_value(invite, Tag::From);
    const auto call_id = message::header_value(invite, Tag::CallId);
    const auto cseq = message::cseq(invite);
    const auto to = message::header_value(response, Tag::To);
    if (!via || !from || !call_id || !cseq || !to) return std::nullopt;
    builder::OutgoingRequest ack;
    ack.method = message::Method{message::Method::Tag::Ack, {}};
    ack.request_uri = invite.request_uri_text();
    ack.headers.push_back(builder::OutgoingHeader::text(Tag::Via, *via));
    ack.headers.push_back(builder::OutgoingHeader::text(Tag::From, *from));
    ack.headers.push_back(builder::OutgoingHeader::text(Tag::To, *to));
    ack.headers.push_back(builder::OutgoingHeader::text(Tag::CallId, *call_id));
    // The ACK reuses the INVITE's sequence number with its own method, so "7 INVITE" is
    // acknowledged by "7 ACK".
    ack.headers.push_back(builder::OutgoingHeader::cseq(cseq->number, ack.method));
    if (const auto mf = message::header_value(invite, Tag::MaxForwards)) {
        ack.headers.push_back(builder::OutgoingHeader::text(Tag::MaxForwards, *mf));
    } else {
        ack.headers.push_back(builder::OutgoingHeader::number(Tag::MaxForwards, 70));
    }
    // Each Route element becomes a header of its own, in the order read, so that the ACK takes the
    // same path as the INVITE.
    message::HeaderElements routes(invite, Tag::Route);
    while (const auto route = message::next_header_element(routes)) {
        ack.headers.push_back(builder::OutgoingHeader::text(Tag::Route, *route));
    }
    auto written = builder::write_request(std::move(ack));
    if (!written) return std::nullopt;
    return std::move(*written);
}

// The step's reported flag tells the caller to pass the response on to the user; the step's output
// holds what to send and whether the transaction ends.
ClientStep invite_client_response(InviteClient& t, const RawMessage& response, Instant now) {
    ClientStep step;
    if (response.is_request()) return step;
    const std::uint16_t s = status_of(response);
    switch (t.state) {
        case InviteClientState::Calling:
        case InviteClientState::Proceeding:
            // The first response of any kind stops both retransmission and timeout. In Proceeding
            // no timer is armed, so the transaction waits for a final response as long as the peer
            // takes.
            t.timer_a.reset();
            t.timer_b.reset();
            step.reported = true;
            if (s < 200) {
                t.state = InviteClientState::Proceeding;
            } else if (s < 300) {
                t.state = InviteClientState::Accepted;
                // Accepted lasts 64*T1 so that repeated 2xx responses, or ones from other forks,
                // still find the transaction and are reported. No ACK is built for a 2xx here.
                t.timer_m = after(now, sixty_four_t1(t.timers));
            } else {
                t.state = InviteClientState::Completed;
                // Kept in the record so that each repeat of the failure is answered with the same
                // ACK.
                t.ack = ack_for_failure(t.request, response);
                // Timer D holds the record for 32 s on an unreliable transport to absorb repeated
                // failures. A reliable one has no repeats to wait for, so the step reports the end
                // at once.
                t.timer_d = after(now, t.reliable ? Duration::zero() : Duration::from_secs(32));
                if (t.ack) step.output.message = *t.ack;
                if (t.reliable) {
                    step.output.ends = true;
                    step.output.cause = TransactionEndReason::Completed;
                }
            }
            break;
        case InviteClientState::Accepted:
            step.reported = s >= 200 && s < 300;
            break;
        case InviteClientState::Completed:
            // A 2xx arriving after a failure is still reported. A repeated failure only triggers
            // the stored ACK and is not reported again, and a late provisional is dropped.
            if (s >= 200 && s < 300) {
                step.reported = true;
            } else if (s >= 300 && t.ack) {
                step.output.message = *t.ack;
            }
            break;
        case InviteClientState::Terminated:
            break;
    }
    return step;
}

// Unlike the INVITE client, a provisional response stops neither retransmission nor timeout: timer
// F keeps running until a final response arrives.
ClientStep non_invite_client_response(NonInviteClient& t, const RawMessage& response, Instant now) {
    ClientStep step;
    if (response.is_request()) return step;
    const std::uint16_t s = status_of(response);
    switch (t.state) {
        case NonInviteClientState::Trying:
        case NonInviteClientState::Proceeding:
            step.reported = true;
            if (s >= 200) {
                t.state = NonInviteClientState::Completed;
                t.timer_e.reset();
                t.timer_f.reset();
                const Duration k = t.reliable ? Duration::zero() : t.timers.t4;
                t.timer_k = after(now, k);
                // Tests the duration rather than the transport, so a T4 of zero also ends the
                // transaction immediately on UDP.
                if (k.is_zero()) {
                    step.output.ends = true;
                    step.output.cause = TransactionEndReason::Completed;
                }
            } else if (t.state == NonInviteClientState::Trying) {
                // Only the first provisional moves timer E to T2 from now. Later ones leave it
                // alone, so a stream of them cannot keep postponing the retransmission. The check
                // on timer_e keeps it unarmed on reliable transports.
                t.state = NonInviteClientState::Proceeding;
                if (t.timer_e) t.timer_e = after(now, t.timers.t2);
            }
            break;
        // Repeats of the final response are dropped unreported, so the user sees one final
        // response per transaction.
        case NonInviteClientState::Completed:
        case NonInviteClientState::Terminated:
            break;
    }
    return step;
}

// An empty output means the response was refused and must not be sent. After a failure response
// nothing more is accepted; after a 2xx only further 2xx are.
TransactionOutput invite_server_respond(InviteServer& t, RawMessage response, Instant now) {
    if (response.is_request()) return {};
    const std::uint16_t s = status_of(response);
    switch (t.state) {
        case InviteServerState::Completed:
        case InviteServerState::Confirmed:
        case InviteServerState::Terminated:
            return {};
        case InviteServerState::Accepted:
            // Sent on without being stored, so timer G goes on repeating the first 2xx.
            if (s >= 200 && s < 300) return TransactionOutput::send(std::move(response));
            return {};
        case InviteServerState::Proceeding:
            break;
    }
    // Copied, because the original is moved into the output below. Retransmissions and timer G
    // send this copy. A provisional response changes nothing else and leaves the state at
    // Proceeding.
    t.last_response = response;
    if (s >= 200 && s < 300) {
        t.state = InviteServerState::Accepted;
        // Timer L bounds the wait for the ACK of a 2xx, while timer G repeats the 2xx on
        // unreliable transports until that ACK comes.
        t.timer_l = after(now, sixty_four_t1(t.timers));
        t.backoff = 0;
        t.timer_g = t.reliable ? std::nullopt : std::optional<Instant>(after(now, min_t1_t2(t.timers)));
    } else if (s >= 300) {
        t.state = InviteServerState::Completed;
        t.backoff = 0;
        t.timer_g = t.reliable ? std::nullopt : std::optional<Instant>(after(now, min_t1_t2(t.timers)));
        // Timer H gives up on the ACK for a failure after 64*T1; invite_server_ack disarms it.
        t.timer_h = after(now, sixty_four_t1(t.timers));
    }
    return TransactionOutput::send(std::move(response));
}

// Provisional responses may follow one another, but the first final one closes the transaction to
// further responses.
TransactionOutput non_invite_server_respond(NonInviteServer& t, RawMessage response, Instant now) {
    if (response.is_request()) return {};
    if (t.state == NonInviteServerState::Completed || t.state == NonInviteServerState::Terminated) return {};
    const std::uint16_t s = status_of(response);
    t.last_response = response;
    if (s < 200) {
        t.state = NonInviteServerState::Proceeding;
        return TransactionOutput::send(std::move(response));
    }
    t.state = NonInviteServerState::Completed;
    // On an unreliable transport the record stays for 64*T1 to answer repeated requests with the
    // stored response; on a reliable one the output already marks the end.
    const Duration j = t.reliable ? Duration::zero() : sixty_four_t1(t.timers);
    t.timer_j = after(now, j);
    TransactionOutput out = TransactionOutput::send(std::move(response));
    out.ends = t.reliable;
    return out;
}

// Answers a repeated INVITE without touching timers or backoff. In Accepted nothing is sent, as
// timer G already repeats the 2xx there; in Confirmed the ACK has shown that the response arrived.
TransactionOutput invite_server_retransmission(const InviteServer& t) {
    if ((t.state == InviteServerState::Proceeding || t.state == InviteServerState::Completed) && t.last_response) {
        return TransactionOutput::send(*t.last_response);
    }
    return {};
}

TransactionOutput non_invite_server_retransmission(const NonInviteServer& t) {
    if ((t.state == NonInviteServerState::Proceeding || t.state == NonInviteServerState::Completed) &&
        t.last_response) {
        return TransactionOutput::send(*t.last_response);
    }
    return {};
}

// In Accepted the ACK only stops the repeats and is remembered; the record stays until timer L,
// which then reports Completed instead of TimedOut. In Completed it moves to Confirmed.
TransactionOutput invite_server_ack(InviteServer& t, Instant now) {
    switch (t.state) {
        case InviteServerState::Accepted:
            t.ack_received = true;
            t.timer_g.reset();
            return {};
        case InviteServerState::Completed: {
            t.state = InviteServerState::Confirmed;
            t.timer_g.reset();
            t.timer_h.reset();
            const Duration i = t.reliable ? Duration::zero() : t.timers.t4;
            t.timer_i = after(now, i);
            if (i.is_zero()) return TransactionOutput::end(TransactionEndReason::Completed);
            return {};
        }
        case InviteServerState::Proceeding:
        case InviteServerState::Confirmed:
        case InviteServerState::Terminated:
            return {};
    }
    return {};
}

// Empty when no timer is armed, as in Proceeding, where the transaction waits for the peer alone.
std::optional<Instant> earliest(const InviteClient& t) noexcept {
    std::optional<Instant> best;
    for (const auto* timer : {&t.timer_a, &t.timer_b, &t.timer_d, &t.timer_m}) consider(best, *timer);
    return best;
}
std::optional<Instant> earliest(const NonInviteClient& t) noexcept {
    std::optional<Instant> best;
    for (const auto* timer : {&t.timer_e, &t.timer_f, &t.timer_k}) consider(best, *timer);
    return best;
}
std::optional<Instant> earliest(const InviteServer& t) noexcept {
    std::optional<Instant> best;
    for (const auto* timer : {&t.timer_g, &t.timer_h, &t.timer_i, &t.timer_l}) consider(best, *timer);
    return best;
}
std::optional<Instant> earliest(const NonInviteServer& t) noexcept { return t.timer_j; }

namespace {

// Exact comparison is enough because due is a copy of one of the record's own timers. With nothing
// armed due is empty and no timer fires.
bool fires(const std::optional<Instant>& timer, const std::optional<Instant>& due) noexcept {
    return timer && due && *timer == *due;
}

}  // namespace

// Fires the earliest timer without checking it against now, so call it only when earliest() has
// been reached. One call handles one timer; if A and B fall together, A goes first and B is left
// for the next call.
TimerStep fire_timer(InviteClient& t, Instant now) {
    const auto due = earliest(t);
    TimerStep step;
    // Clears every timer, so that earliest() returns nothing and a terminated record cannot fire
    // again.
    auto terminate = [&](TransactionEndReason why) {
        t.state = InviteClientState::Terminated;
        t.timer_a.reset();
        t.timer_b.reset();
        t.timer_d.reset();
        t.timer_m.reset();
        step.output = TransactionOutput::end(why);
    };
    if (fires(t.timer_a, due)) {
        step.timer = 'A';
        // Raised before use, because the first wait of T1 was already set by the builder. With T1
        // = 500 ms and timely calls, the request is repeated at 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5
        // s, and timer B ends it at 32 s.
        sat_inc(t.backoff);
        t.timer_a = after(now, backoff_interval(t.timers.t1, t.backoff));
        step.output = TransactionOutput::send(t.request);
        step.retransmission = true;
    } else if (fires(t.timer_b, due)) {
        step.timer = 'B';
        terminate(TransactionEndReason::TimedOut);
    } else if (fires(t.timer_d, due)) {
        step.timer = 'D';
        terminate(TransactionEndReason::Completed);
    } else if (fires(t.timer_m, due)) {
        step.timer = 'M';
        terminate(TransactionEndReason::Completed);
    }
    return step;
}

TimerStep fire_timer(NonInviteClient& t, Instant now) {
    const auto due = earliest(t);
    TimerStep step;
    auto terminate = [&](TransactionEndReason why) {
        t.state = NonInviteClientState::Terminated;
        t.timer_e.reset();
        t.timer_f.reset();
        t.timer_k.reset();
        step.output = TransactionOutput::end(why);
    };
    if (fires(t.timer_e, due)) {
        step.timer = 'E';
        sat_inc(t.backoff);
        // In Trying the wait doubles up to T2; once a provisional has arrived it is a steady T2.
        // With T1 = 500 ms and T2 = 4 s, the waits in Trying run 0.5, 1, 2, 4, 4 s.
        const Duration interval = t.state == NonInviteClientState::Proceeding
                                      ? t.timers.t2
                                      : std::min(backoff_interval(t.timers.t1, t.backoff), t.timers.t2);
        t.timer_e = after(now, interval);
        step.output = TransactionOutput::send(t.request);
        step.retransmission = true;
    } else if (fires(t.timer_f, due)) {
        step.timer = 'F';
        terminate(TransactionEndReason::TimedOut);
    } else if (fires(t.timer_k, due)) {
        step.timer = 'K';
        terminate(TransactionEndReason::Completed);
    }
    return step;
}

TimerStep fire_timer(InviteServer& t, Instant now) {
    const auto due = earliest(t);
    TimerStep step;
    auto terminate = [&](TransactionEndReason why) {
        t.state = InviteServerState::Terminated;
        t.timer_g.reset();
        t.timer_h.reset();
        t.timer_i.reset();
        t.timer_l.reset();
        step.output = TransactionOutput::end(why);
    };
    // Serves both Accepted and Completed, repeating the stored final response at doubling
    // intervals capped at T2 until an ACK disarms it or the transaction ends.
    if (fires(t.timer_g, due)) {
        step.timer = 'G';
        sat_inc(t.backoff);
        t.timer_g = after(now, std::min(backoff_interval(t.timers.t1, t.backoff), t.timers.t2));
        if (t.last_response) step.output = TransactionOutput::send(*t.last_response);
        step.retransmission = true;
    } else if (fires(t.timer_h, due)) {
        // Still armed only if no ACK came for the failure response, hence the timeout.
        step.timer = 'H';
        terminate(TransactionEndReason::TimedOut);
    } else if (fires(t.timer_i, due)) {
        step.timer = 'I';
        terminate(TransactionEndReason::Completed);
    } else if (fires(t.timer_l, due)) {
        step.timer = 'L';
        // Timer L runs its full time even after the ACK, so the remembered flag decides how the
        // end is reported.
        terminate(t.ack_received ? TransactionEndReason::Completed : TransactionEndReason::TimedOut);
    }
    return step;
}

// J is the only timer of this record, so there is no earliest one to pick and the time is not
// needed. A call with J unarmed returns an empty step.
TimerStep fire_timer(NonInviteServer& t, Instant) {
    TimerStep step;
    if (t.timer_j) {
        step.timer = 'J';
        t.state = NonInviteServerState::Terminated;
        t.timer_j.reset();
        step.output = TransactionOutput::end(TransactionEndReason::Completed);
    }
    return step;
}

}  // namespace brenvo::transaction
