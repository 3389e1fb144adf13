// History of the pairs an agent formed, and the rows it reports.
#include <algorithm>

#include "nat/ice/agent.h"

namespace brenvo::ice {
namespace {

// Keeps a bounded history of the candidate pairs an agent formed and turns it into report rows for
// pairs and relays. An entry is added when a pair forms, may receive one final outcome, and can be
// cleared to be decided again. Pair rows use that recorded outcome where there is one and
// otherwise derive it from the pair's present state. Relay rows come straight from the agent's
// relay list, with a check on whether a selected path runs through the relay.
PairReportEntry* entry_of(IceAgent& agent, std::uint32_t pair_id) noexcept {
    for (auto& e : agent.pair_report) {
        if (e.pair_id == pair_id) return &e;
    }
    return nullptr;
}

// Follows each component's selected index into valid_list, from there to the local candidate, and
// compares that candidate's relay index. Failed streams do not count, even if they still hold a
// selection.
bool relay_in_use(const IceAgent& agent, std::size_t relay) {
    for (std::size_t si = 0; si < agent.streams.size(); ++si) {
        const IceStream& s = agent.streams[si];
        if (s.state == StreamState::Failed) continue;
        for (const IceComponent& c : s.components) {
            if (!c.selected || *c.selected >= agent.valid_list.size()) continue;
            const std::size_t base = agent.valid_list[*c.selected].base;
            if (base < agent.local_candidates.size() && agent.local_candidates[base].relay == relay) return true;
        }
    }
    return false;
}

}  // namespace

std::uint16_t turn_error_code(const turn::TurnError& error) noexcept {
    // The code is the position of the error's alternative in its variant, so reordering those
    // alternatives changes the reported numbers.
    return static_cast<std::uint16_t>(error.value.index());
}

void report_pair_added(IceAgent& agent, std::uint32_t pair_id) {
    const CandidatePair* p = agent.pair(pair_id);
    if (p == nullptr) return;
    if (agent.pair_report.size() >= kReportEntries) {
        // When full, the oldest entry with an outcome goes first, which keeps undecided pairs on
        // record; if none is decided, the oldest entry goes. Entries are appended, so the front is
        // the oldest.
        auto it = std::ranges::find_if(agent.pair_report, [](const PairReportEntry& e) { return e.outcome.has_value(); });
        if (it == agent.pair_report.end()) it = agent.pair_report.begin();
        agent.pair_report.erase(it);
    }
    PairReportEntry e;
    e.stream = p->stream;
    e.local = p->local;
    e.remote = p->remote;
    e.priority = p->priority;
    e.pair_id = p->id;
    e.component = p->component;
    agent.pair_report.push_back(e);
}

// The first outcome stands: later calls for the same pair are ignored until report_clear removes
// it. An id no longer in the history is ignored too.
void report_outcome(IceAgent& agent, std::uint32_t pair_id, std::uint16_t code, std::uint16_t error_code,
                    std::optional<turn::TurnError> turn_error) {
    PairReportEntry* e = entry_of(agent, pair_id);
    if (e == nullptr || e->outcome) return;
    e->outcome = code;
    e->error_code = error_code;
    e->turn_error = std::move(turn_error);
}

void report_clear(IceAgent& agent, std::uint32_t pair_id) {
    if (PairReportEntry* e = entry_of(agent, pair_id)) {
        e->outcome.reset();
        e->error_code = 0;
        e->turn_error.reset();
    }
}

std::vector<PairReportRow> pair_report(const IceAgent& agent, std::size_t stream) {
    std::vector<PairReportRow> rows;
    for (const PairReportEntry& e : agent.pair_report) {
        // Entries store candidate indexes, so one that no longer fits the current lists is skipped
        // rather than read out of range.
        if (e.stream != stream || e.local >= agent.local_candidates.size() ||
            e.remote >= agent.remote_candidates.size()) {
            continue;
        }
        const auto it = std::ranges::find_if(agent.check_list, [&](const CandidatePair& p) { return p.id == e.pair_id; });
        const CandidatePair* p = it == agent.check_list.end() ? nullptr : &*it;
        PairReportRow row;
        if (e.outcome) {
            row.outcome = *e.outcome;
            row.error_code = e.error_code;
            row.turn_error = e.turn_error;
        } else if (p == nullptr || p->state == PairState::Failed) {
            row.outcome = outcome::kDropped;
        } else if (p->state != PairState::Succeeded) {
            row.outcome = outcome::kUndecided;
        } else {
            row.outcome = outcome::kValid;
            const IceComponent* c = e.stream < agent.streams.size() ? agent.streams[e.stream].component(e.component)
                                                                     : nullptr;
            if (p->valid && c != nullptr && c->selected && *c->selected < agent.valid_list.size()) {
                // Both numbers are indexes into valid_list. If the selected entry has priority
                // 200, a pair at 100 is outranked, while one at 200 or above, or with an index
                // past the list, is superseded. With nothing selected the row stays at valid.
                if (*p->valid == *c->selected) {
                    row.outcome = outcome::kSelected;
                } else if (*p->valid < agent.valid_list.size() &&
                           agent.valid_list[*p->valid].priority < agent.valid_list[*c->selected].priority) {
                    row.outcome = outcome::kOutranked;
                } else {
                    row.outcome = outcome::kSuperseded;
                }
            }
        }
        const LocalCandidate& l = agent.local_candidates[e.local];
        const RemoteCandidate& r = agent.remote_candidates[e.remote];
        row.local_address = l.address;
        row.remote_address = r.address;
        row.stream = stream;
        // The live pair's priority is preferred; the copy made when the pair was added serves once
        // the pair is gone.
        row.priority = p != nullptr ? p->priority : e.priority;
        row.component = e.component;
        row.local_kind = l.kind;
        row.remote_kind = r.kind;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Gives one row per relay in index order, retired ones included.
std::vector<RelayReportRow> relay_report(const IceAgent& agent) {
    std::vector<RelayReportRow> rows;
    for (std::size_t i = 0; i < agent.relays.size(); ++i) {
        const IceRelay& r = agent.relays[i];
        RelayReportRow row;
        row.server_address = r.server;
        // These two outcomes override the state, so a relay marked Ready whose outcome is
        // kRelayLost is reported as lost. Other outcomes fall through to the state.
        if (r.outcome && (*r.outcome == kRelayAllocationFailed || *r.outcome == kRelayLost)) {
            row.status = *r.outcome == kRelayAllocationFailed ? RelayStatus::AllocationFailed : RelayStatus::Lost;
            row.detail = r.detail;
        } else {
            switch (r.state) {
                case RelayState::Pending:
                case RelayState::Requested: row.status = RelayStatus::Pending; break;
                case RelayState::Ready: row.status = relay_in_use(agent, i) ? RelayStatus::InUse : RelayStatus::Allocated; break;
                case RelayState::Retired: row.status = RelayStatus::Retired; break;
            }
        }
        if (r.relayed_candidate && *r.relayed_candidate < agent.local_candidates.size()) {
            row.relayed_address = agent.local_candidates[*r.relayed_candidate].address;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace brenvo::ice
