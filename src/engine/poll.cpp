// One engine poll returns at most one event. Order of draining:
//   1. reserved RTP ports no call uses go back to the pool;
//   2. the engine's own media events;
//   3. woken calls, one event per call in the order they woke (a call with more
//      events goes to the back of the queue);
//   4. the agent's next event, logged, counted and shown to the media sessions;
//      a digit by SIP INFO comes back as the media event the sessions queue;
//   5. nothing left: new diagnostic decisions become "decision" lines.
// Locks: a call's media lock, then the woken-call mutex; the log sink's mutex
// only once the media lock is released.

#include <mutex>
#include <utility>

#include "base/saturating.h"
#include "engine/engine.h"

namespace brenvo::engine {

namespace {

constexpr std::uint32_t kDecisionLevel = 4;

// A digit that came by SIP INFO, as a media event of its call (what the media
// sessions do with DtmfReceived; used while none are wired in).
void queue_info_digit(Engine& engine, const agent::events::DtmfReceived& digit) {
    MediaEventKinds::DigitReceived event{};
    event.digit = static_cast<char>(digit.digit);
    event.event = digit.event;
    event.held = Duration::from_millis(digit.held_ms);
    event.source = DigitSource::Info;
    engine.media_events.emplace_back(digit.call.value, MediaEvent{event});
}

EngineEvent media_out(Engine& engine, std::uint32_t call_id, MediaEvent event, Instant now) {
    count_media_event(engine.counters, event);
    log_media_event(engine.log_sink.get(), call_id, event, now);
    return EngineEvent{EngineEventKinds::Media{call_id, std::move(event)}};
}

std::optional<std::pair<std::uint32_t, MediaEvent>> next_woken_event(Engine& engine) {
    WokenCalls& woken = *engine.woken_calls;
    for (;;) {
        std::uint32_t call_id = 0;
        {
            std::lock_guard<std::mutex> guard(woken.mutex);
            if (woken.ids.empty()) {
                return std::nullopt;
            }
            call_id = woken.ids.front();
            woken.ids.pop_front();
        }
        const auto found = engine.calls.find(call_id);
        if (found == engine.calls.end() || !found->second) {
            continue;  // the media is gone
        }
        call_media::CallMedia& media = *found->second;
        std::lock_guard<std::mutex> media_guard(media.mutex);
        if (media.outbox.empty()) {
            media.queued = false;
            continue;
        }
        MediaEvent event = std::move(media.outbox.front());
        media.outbox.pop_front();
        media.queued = !media.outbox.empty();
        if (media.queued) {
            call_media::wake_engine(woken, call_id);  // still under the media lock, as producers do
        }
        return std::make_pair(call_id, std::move(event));
    }
}

// Every decision recorded since the previous idle poll, as level-4 lines.
void write_decision_lines(Engine& engine, const agent::AgentView& agent, Instant now) {
    diag::LogSink* sink = engine.log_sink.get();
    if (sink == nullptr) {
        return;
    }
    if (!sink->admits(kDecisionLevel)) {
        engine.decisions_written.clear();
        return;
    }
    const diag::DiagnosticRecorder* recorder = agent.diagnostics();
    if (recorder == nullptr) {
        engine.decisions_written.clear();
        return;
    }
    std::vector<std::pair<std::optional<std::string>, const diag::DiagnosticRecord*>> records;
    records.emplace_back(std::nullopt, &recorder->general);
    for (const diag::DiagnosticRecord& r : recorder->records) {
        if (!r.call_id || !*r.call_id) {
            continue;
        }
        const std::string& key = **r.call_id;
        if (const diag::DiagnosticRecord* found = diag::find_record(*recorder, as_bytes(std::string_view(key)))) {
            records.emplace_back(key, found);
        }
    }
    std::map<std::optional<std::string>, std::uint64_t> written_now;
    for (const auto& [key, record] : records) {
        const std::uint64_t kept = record->entries.size();
        const std::uint64_t total = sat_add_u64(kept, record->dropped);
        const auto old = engine.decisions_written.find(key);
        const std::uint64_t written = old == engine.decisions_written.end() ? 0 : old->second;
        const std::uint64_t fresh = total > written ? total - written : 0;
        const std::uint64_t count = fresh < kept ? fresh : kept;
        for (std::uint64_t i = kept - count; i < kept; ++i) {
            if (!sink->admits(kDecisionLevel)) {
                break;
            }
            const diag::DiagnosticEntry& entry = record->entries[static_cast<std::size_t>(i)];
            sink->write_with_head(kDecisionLevel, "decision", now, [&] { return decision_line_parts(key, entry); });
        }
        written_now.insert_or_assign(key, total);
    }
    engine.decisions_written = std::move(written_now);
}

}  // namespace

void count_media_event(EngineCounters& counters, const MediaEvent& event) noexcept {
    switch (media_event_kind(event)) {
        case MediaEventKind::Started: sat_inc(counters.active_calls); break;
        case MediaEventKind::Stalled: sat_inc(counters.media_gaps); break;
        case MediaEventKind::Ended: {
            sat_dec(counters.active_calls);
            const rtp::Quality& q = event.get<MediaEventKinds::Ended>()->statistics.quality;
            sat_add_to(counters.jitter_buffer_events, sat_add_u64(q.shrunk, q.stretched));
            break;
        }
        case MediaEventKind::Changed:
        case MediaEventKind::Resumed:
        case MediaEventKind::QualityReportSent:
        case MediaEventKind::DigitReceived:
        case MediaEventKind::Progress:
        case MediaEventKind::Secured:
        case MediaEventKind::PathChosen:
        case MediaEventKind::Failed:
        case MediaEventKind::RecordingStopped:
        case MediaEventKind::Unjoined:
        case MediaEventKind::TextReceived: break;
    }
}

void count_agent_event(EngineCounters& counters, const agent::AgentEvent& event) noexcept {
    using agent::AgentEventKind;
    if (event.kind == AgentEventKind::Registering) {
        sat_inc(counters.registrations_attempted);
    } else if (event.kind == AgentEventKind::Registered) {
        sat_inc(counters.registrations_succeeded);
    } else if (event.kind == AgentEventKind::TransportWanted) {
        sat_inc(counters.stream_transport_wanted);
    } else if (const auto* failed = event.get<agent::events::RegistrationFailed>()) {
        switch (failed->reason) {
            case agent::RegistrationFailure::Rejected: sat_inc(counters.registrations_failed_rejected); break;
            case agent::RegistrationFailure::BadCredentials:
                sat_inc(counters.registrations_failed_bad_credentials);
                break;
            case agent::RegistrationFailure::Unreachable: sat_inc(counters.registrations_failed_unreachable); break;
            case agent::RegistrationFailure::Redirected: sat_inc(counters.registrations_failed_redirected); break;
            case agent::RegistrationFailure::UnreachableContact: break;
        }
    } else if (const auto* ended = event.get<agent::events::CallEnded>()) {
        switch (ended->reason) {
            case agent::EndReason::LocalHangup: sat_inc(counters.calls_ended_local_hangup); break;
            case agent::EndReason::RemoteHangup: sat_inc(counters.calls_ended_remote_hangup); break;
            case agent::EndReason::Refused: sat_inc(counters.calls_ended_refused); break;
            case agent::EndReason::Cancelled: sat_inc(counters.calls_ended_cancelled); break;
            case agent::EndReason::Unreachable: sat_inc(counters.calls_ended_unreachable); break;
            case agent::EndReason::ForkLost: sat_inc(counters.calls_ended_fork_lost); break;
            case agent::EndReason::Abandoned: sat_inc(counters.calls_ended_abandoned); break;
            case agent::EndReason::Expired: sat_inc(counters.calls_ended_expired); break;
        }
    }
}

EngineEvent poll(Engine& engine, agent::AgentView& agent, Instant now) {
    // A DtmfReceived goes round once more so that its media event comes out of
    // step 2; the loop stands for that recursion.
    for (;;) {
        reclaim_rtp_ports(engine);
        if (!engine.media_events.empty()) {
            auto [call_id, event] = std::move(engine.media_events.front());
            engine.media_events.pop_front();
            return media_out(engine, call_id, std::move(event), now);
        }
        if (auto woken = next_woken_event(engine)) {
            return media_out(engine, woken->first, std::move(woken->second), now);
        }
        std::optional<agent::AgentEvent> event = agent.pop_event();
        if (!event) {
            write_decision_lines(engine, agent, now);
            return EngineEvent{EngineEventKinds::Nothing{}};
        }
        count_agent_event(engine.counters, *event);
        log_agent_event(engine.log_sink.get(), *event, now);
        if (engine.session_hook) {
            engine.session_hook(engine, *event, agent, now);
        } else if (const auto* digit = event->get<agent::events::DtmfReceived>()) {
            queue_info_digit(engine, *digit);
        }
        if (event->kind != agent::AgentEventKind::DtmfReceived) {
            return EngineEvent{EngineEventKinds::Agent{std::move(*event)}};
        }
    }
}

}  // namespace brenvo::engine
