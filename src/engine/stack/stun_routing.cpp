/*
 * Sorts one received STUN datagram by the verdict of route_media_datagram: built media takes it
 * under its own mutex, verdict 1 offers it to the pending ICE states on that socket, and otherwise
 * it may be saved as an early check. The setup records tie a call to its socket for both the
 * pending states and the saved checks. Saved checks wait in engine.early_checks until
 * take_early_checks moves them out. In the other direction poll_stun hands out one datagram per
 * call, while stun_sends_waiting looks at the queues without changing them.
 */
#include "engine/stack/stun_routing.h"

#include <algorithm>
#include <mutex>

#include "engine/call_media/routing.h"
#include "engine/engine.h"
#include "nat/ice/agent.h"

namespace brenvo::engine {
namespace {

// An outcome not listed makes receive_stun return false at once; the datagram is not then tried on
// the pending states or the early-check buffer.
bool taken_outcome(call_media::ReceiveOutcome o) noexcept {
    using R = call_media::ReceiveOutcome;
    return o == R::Audio || o == R::Rtcp || o == R::RtcpBye || o == R::Dtls || o == R::Ice || o == R::NotKeyed;
}

// Gives nullopt both for an unknown call and for a record without a media address. An empty
// optional never equals an address, so receive_stun passes over such calls.
std::optional<SocketAddress> local_of(const Engine& engine, std::uint32_t call_id) {
    auto found = engine.setup_records.find(call_id);
    if (found == engine.setup_records.end()) return std::nullopt;
    return found->second.local_media;
}

// A check older than the STUN transaction time-out: its sender gave up on it.
bool stale(const EarlyStunCheck& check, Instant now) noexcept {
    return check.arrived.saturating_add(ice::kHeldLifetime) <= now;
}

// A Binding request for a call whose media does not exist yet: kept, with its
// source, for the ICE state the media will have. A retransmission replaces its
// earlier copies; stale checks and the oldest beyond the bound go.
bool save_early_check(Engine& engine, const SocketAddress& local, const SocketAddress& source, ByteView bytes,
                      Instant now) {
    const MediaSetupRecord* owner = nullptr;
    for (const auto& [id, record] : engine.setup_records) {
        // A call that already has an entry in engine.calls is passed over, even when its record
        // names this socket.
        if (!record.local_media || *record.local_media != local || engine.calls.count(id) != 0) continue;
        if (!record.ice_ufrag || !record.ice_password) continue;
        const ByteView pw = record.ice_password->view();
        auto credentials = ice::new_local_credentials(
            *record.ice_ufrag, std::string_view(reinterpret_cast<const char*>(pw.data()), pw.size()));
        // Several records may name one socket, so the credentials decide the owner; the first
        // record that matches ends the search.
        if (!credentials || !call_media::is_check_for_credentials(bytes, *credentials)) continue;
        owner = &record;
        break;
    }
    // Returning before the operator[] below keeps datagrams without an owner from creating empty
    // buffer entries.
    if (owner == nullptr) return false;
    auto& saved = engine.early_checks[local];
    std::erase_if(saved, [&](const EarlyStunCheck& s) {
        if (stale(s, now)) return true;
        // Bytes 8 to 19 of a STUN header are the transaction id, which a retransmission repeats.
        // The size tests keep both ranges inside their buffers.
        return bytes.size() >= 20 && s.bytes.size() >= 20 &&
               std::equal(s.bytes.begin() + 8, s.bytes.begin() + 20, bytes.begin() + 8);
    });
    while (saved.size() >= kEarlyChecksPerSocket) saved.erase(saved.begin());
    // The loop above leaves at most 15 entries, so this one makes 16 at most. A retransmission
    // lands at the end with its new source and arrival time.
    saved.push_back(EarlyStunCheck{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), source, now});
    return true;
}

}  // namespace

bool receive_stun(Engine& engine, const SocketAddress& local, const SocketAddress& source, ByteView bytes,
                  Instant now) {
    RouteResult route = route_media_datagram(engine, local, source, bytes);
    if (route.verdict == 0 && route.media) {
        std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
        // Held through the whole receive call; the copy is made before it, so the allocation
        // happens outside the lock.
        std::lock_guard<std::mutex> guard(route.media->mutex);
        return taken_outcome(call_media::receive(*route.media, copy, source, now));
    }
    if (route.verdict == 1) {
        for (auto& [id, state] : engine.pending_ice) {
            if (local_of(engine, id) != local) continue;
            if (auto* full = std::get_if<std::unique_ptr<call_media::FullIce>>(&state)) {
                call_media::refill_transaction_ids(**full);
                const auto result = ice::receive((*full)->agent, local, source, bytes, now);
                // Anything but Consumed lets the loop go on to the next pending state on the same
                // socket.
                if (result.kind == ice::ReceiveResult::Kind::Consumed) return true;
            } else if (auto* lite = std::get_if<std::unique_ptr<call_media::IceLiteResponder>>(&state)) {
                auto& l = **lite;
                if (l.pending && call_media::is_check_for_credentials(bytes, *l.pending)) {
                    call_media::lite_answer_check(l, local, source, bytes);
                    return true;
                }
            }
        }
        // With verdict 1 a datagram that no pending state took is not buffered.
        return false;
    }
    return save_early_check(engine, local, source, bytes, now);
}

std::vector<EarlyStunCheck> take_early_checks(Engine& engine, const SocketAddress& local, Instant now) {
    std::vector<EarlyStunCheck> taken;
    const auto found = engine.early_checks.find(local);
    if (found == engine.early_checks.end()) return taken;
    taken = std::move(found->second);
    engine.early_checks.erase(found);
    // Saving purges stale checks only when another one is stored, so the age is tested again here.
    std::erase_if(taken, [&](const EarlyStunCheck& c) { return stale(c, now); });
    return taken;
}

std::optional<PendingStunSend> poll_stun(Engine& engine) {
    for (auto& [id, state] : engine.pending_ice) {
        const auto local = local_of(engine, id);
        if (auto* lite = std::get_if<std::unique_ptr<call_media::IceLiteResponder>>(&state)) {
            auto& answers = (*lite)->answers;
            // Without a local address there is no socket to send from, so the answers stay queued
            // and the next call is tried.
            if (answers.empty() || !local) continue;
            auto [destination, bytes] = std::move(answers.front());
            // The front element is moved out first, because pop_front destroys it.
            answers.pop_front();
            return PendingStunSend{id, std::move(bytes), *local, destination};
        }
        if (auto* full = std::get_if<std::unique_ptr<call_media::FullIce>>(&state)) {
            if (auto sent = ice::poll_transmit((*full)->agent)) {
                // The agent names the local address itself, so the setup record's address is not
                // needed here.
                return PendingStunSend{id, std::move(sent->payload), sent->local_base, sent->destination, sent->over_stream != 0};
            }
        }
    }
    return std::nullopt;
}

bool stun_sends_waiting(const Engine& engine) noexcept {
    // poll_stun does not empty these two queues; a caller that sees true has to drain them as
    // well.
    if (!engine.media_sessions.datagrams.empty() || !engine.media_sessions.stream_relays.empty()) return true;
    for (const auto& [id, state] : engine.pending_ice) {
        if (const auto* lite = std::get_if<std::unique_ptr<call_media::IceLiteResponder>>(&state)) {
            if (*lite && !(*lite)->answers.empty()) return true;
        } else if (const auto* full = std::get_if<std::unique_ptr<call_media::FullIce>>(&state)) {
            if (*full && !(*full)->agent.transmit_queue.empty()) return true;
        }
    }
    return false;
}

}  // namespace brenvo::engine
