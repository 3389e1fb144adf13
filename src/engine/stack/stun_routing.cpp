#include "engine/stack/stun_routing.h"

#include <algorithm>
#include <mutex>

#include "engine/call_media/routing.h"
#include "engine/engine.h"
#include "nat/ice/agent.h"

namespace brenvo::engine {
namespace {

bool taken_outcome(call_media::ReceiveOutcome o) noexcept {
    using R = call_media::ReceiveOutcome;
    return o == R::Audio || o == R::Rtcp || o == R::RtcpBye || o == R::Dtls || o == R::Ice || o == R::NotKeyed;
}

std::optional<SocketAddress> local_of(const Engine& engine, std::uint32_t call_id) {
    auto found = engine.setup_records.find(call_id);
    if (found == engine.setup_records.end()) return std::nullopt;
    return found->second.local_media;
}

// A Binding request for a call whose media does not exist yet: kept for the
// ICE state the media will have. A retransmission replaces its earlier copies.
bool save_early_check(Engine& engine, const SocketAddress& local, ByteView bytes) {
    const MediaSetupRecord* owner = nullptr;
    for (const auto& [id, record] : engine.setup_records) {
        if (!record.local_media || *record.local_media != local || engine.calls.count(id) != 0) continue;
        if (!record.ice_ufrag || !record.ice_password) continue;
        const ByteView pw = record.ice_password->view();
        auto credentials = ice::new_local_credentials(
            *record.ice_ufrag, std::string_view(reinterpret_cast<const char*>(pw.data()), pw.size()));
        if (!credentials || !call_media::is_check_for_credentials(bytes, *credentials)) continue;
        owner = &record;
        break;
    }
    if (owner == nullptr) return false;
    auto& saved = engine.early_checks[local];
    if (bytes.size() >= 20) {
        std::erase_if(saved, [&](const std::vector<std::uint8_t>& s) {
            return s.size() >= 20 && std::equal(s.begin() + 8, s.begin() + 20, bytes.begin() + 8);
        });
    }
    while (saved.size() >= kEarlyChecksPerSocket) saved.erase(saved.begin());
    saved.emplace_back(bytes.begin(), bytes.end());
    return true;
}

}  // namespace

bool receive_stun(Engine& engine, const SocketAddress& local, const SocketAddress& source, ByteView bytes,
                  Instant now) {
    RouteResult route = route_media_datagram(engine, local, source, bytes);
    if (route.verdict == 0 && route.media) {
        std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
        std::lock_guard<std::mutex> guard(route.media->mutex);
        return taken_outcome(call_media::receive(*route.media, copy, source, now));
    }
    if (route.verdict == 1) {
        for (auto& [id, state] : engine.pending_ice) {
            if (local_of(engine, id) != local) continue;
            if (auto* full = std::get_if<std::unique_ptr<call_media::FullIce>>(&state)) {
                call_media::refill_transaction_ids(**full);
                const auto result = ice::receive((*full)->agent, local, source, bytes, now);
                if (result.kind == ice::ReceiveResult::Kind::Consumed) return true;
            } else if (auto* lite = std::get_if<std::unique_ptr<call_media::IceLiteResponder>>(&state)) {
                auto& l = **lite;
                if (l.pending && call_media::is_check_for_credentials(bytes, *l.pending)) {
                    call_media::lite_answer_check(l, local, source, bytes);
                    return true;
                }
            }
        }
        return false;
    }
    return save_early_check(engine, local, bytes);
}

std::optional<PendingStunSend> poll_stun(Engine& engine) {
    for (auto& [id, state] : engine.pending_ice) {
        const auto local = local_of(engine, id);
        if (auto* lite = std::get_if<std::unique_ptr<call_media::IceLiteResponder>>(&state)) {
            auto& answers = (*lite)->answers;
            if (answers.empty() || !local) continue;
            auto [destination, bytes] = std::move(answers.front());
            answers.pop_front();
            return PendingStunSend{id, std::move(bytes), *local, destination};
        }
        if (auto* full = std::get_if<std::unique_ptr<call_media::FullIce>>(&state)) {
            if (auto sent = ice::poll_transmit((*full)->agent)) {
                return PendingStunSend{id, std::move(sent->payload), sent->local_base, sent->destination, sent->over_stream != 0};
            }
        }
    }
    return std::nullopt;
}

}  // namespace brenvo::engine
