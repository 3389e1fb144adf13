#include "engine/stack/relay_streams.h"

#include <algorithm>
#include <mutex>

#include "engine/call_media/routing.h"
#include "engine/engine.h"
#include "nat/ice/agent.h"

namespace brenvo::engine {
namespace {

call_media::FullIce* pending_agent(Engine& engine, std::uint32_t call_id) {
    auto found = engine.pending_ice.find(call_id);
    if (found == engine.pending_ice.end()) return nullptr;
    auto* full = std::get_if<std::unique_ptr<call_media::FullIce>>(&found->second);
    return full ? full->get() : nullptr;
}

// The calls whose media set-up record names the socket and whose media exists,
// in call-id order.
std::vector<call_media::SharedCallMedia> calls_on(const Engine& engine, const SocketAddress& local) {
    std::vector<call_media::SharedCallMedia> calls;
    for (const auto& [id, record] : engine.setup_records) {
        if (!record.local_media || *record.local_media != local) continue;
        if (auto it = engine.calls.find(id); it != engine.calls.end()) calls.push_back(it->second);
    }
    return calls;
}

bool has_relay_to(const call_media::FullIce& ice, const SocketAddress& server) {
    return std::ranges::any_of(ice.agent.relays, [&](const ice::IceRelay& r) { return r.server == server; });
}

// A frame of the relay's stream, routed as a datagram from the relay's server.
void route_relayed(Engine& engine, const SocketAddress& local, const SocketAddress& server,
                   std::vector<std::uint8_t>& frame, Instant now) {
    RouteResult route = route_media_datagram(engine, local, server, frame);
    if (route.verdict == 0 && route.media) {
        std::lock_guard<std::mutex> guard(route.media->mutex);
        call_media::relay_datagram_receive(*route.media, server, frame, now);
        return;
    }
    if (route.verdict != 1) return;
    // A lite responder holds no relay, so only full agents are walked; media for a
    // call that has none yet is dropped by the agent.
    for (auto& [id, state] : engine.pending_ice) {
        const auto record = engine.setup_records.find(id);
        if (record == engine.setup_records.end() || record->second.local_media != local) continue;
        auto* full = std::get_if<std::unique_ptr<call_media::FullIce>>(&state);
        if (!full || !has_relay_to(**full, server)) continue;
        if (ice::owns_relayed_datagram((*full)->agent, local, server, frame) != 0) continue;
        call_media::refill_transaction_ids(**full);
        (void)ice::relay_receive_datagram((*full)->agent, local, server, frame, now);
        return;
    }
}

}  // namespace

StreamOutcome turn_receive_media(Engine& engine, const SocketAddress& local, ByteView bytes, Instant now) {
    std::optional<std::uint32_t> pending;
    call_media::SharedCallMedia media;
    std::optional<SocketAddress> server;
    for (auto& [id, state] : engine.pending_ice) {
        auto* full = std::get_if<std::unique_ptr<call_media::FullIce>>(&state);
        if (!full || call_media::stream_relay_servers(**full, local).empty()) continue;
        call_media::refill_transaction_ids(**full);
        server = call_media::relay_stream_append(**full, local, bytes);
        if (server) {
            pending = id;
            break;
        }
    }
    if (!server) {
        for (auto& call : calls_on(engine, local)) {
            std::lock_guard<std::mutex> guard(call->mutex);
            server = call_media::relay_stream_append(*call, bytes);
            if (server) {
                media = call;
                break;
            }
        }
    }
    if (!server) return {};

    // One framed message at a time; each is routed before the next is taken, so a
    // message that changes the relay (a Refresh answer, a lost allocation) is seen
    // by the frames after it.
    std::vector<std::uint8_t> frame;
    while (true) {
        call_media::RelayStreamStep step;
        if (pending) {
            call_media::FullIce* full = pending_agent(engine, *pending);
            if (full == nullptr) return StreamOutcome{true, std::nullopt};
            step = call_media::relay_stream_receive(*full, local, *server, frame, now);
        } else {
            std::lock_guard<std::mutex> guard(media->mutex);
            step = call_media::relay_stream_receive(*media, *server, frame, now);
        }
        switch (step.kind) {
            case call_media::RelayStreamStep::Kind::Nothing: return StreamOutcome{true, std::nullopt};
            case call_media::RelayStreamStep::Kind::FramingError: return StreamOutcome{true, step.error};
            case call_media::RelayStreamStep::Kind::Frame: break;
        }
        route_relayed(engine, local, *server, frame, now);
    }
}

void turn_closed_for_calls(Engine& engine, const SocketAddress& local, Instant now) {
    for (auto& [id, state] : engine.pending_ice) {
        if (auto* full = std::get_if<std::unique_ptr<call_media::FullIce>>(&state)) {
            call_media::relay_stream_closed(**full, local, now);
        }
    }
    for (auto& call : calls_on(engine, local)) {
        std::lock_guard<std::mutex> guard(call->mutex);
        call_media::relay_stream_closed(*call, now);
    }
}

}  // namespace brenvo::engine
