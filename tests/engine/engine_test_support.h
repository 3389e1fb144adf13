#pragma once
// Helpers for the engine's tests: a scripted user agent behind AgentView (for the
// tests whose subject is the engine's own order; UserAgentView is the real one), an
// engine with the stack defaults, a call's media that needs no negotiation,
// and a collector of the log lines a sink delivers.

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/endpoint/decision.h"
#include "diag/log_sink.h"
#include "engine/engine.h"

namespace brenvo::engine::testing {

class ScriptedAgent final : public agent::AgentView {
public:
    std::deque<agent::AgentEvent> events;
    std::map<std::uint32_t, std::uint8_t> call_states;
    struct Account {
        std::shared_ptr<const std::string> text;
        std::uint8_t registration = agent::kUnknownState;
    };
    std::map<std::uint32_t, Account> accounts;
    const diag::DiagnosticRecorder* recorder = nullptr;

    std::optional<agent::AgentEvent> pop_event() override {
        if (events.empty()) return std::nullopt;
        agent::AgentEvent e = std::move(events.front());
        events.pop_front();
        return e;
    }
    std::vector<std::uint32_t> call_handles() const override {
        std::vector<std::uint32_t> out;
        for (const auto& [id, state] : call_states) out.push_back(id);
        return out;
    }
    std::uint8_t call_state(std::uint32_t call) const override {
        const auto it = call_states.find(call);
        return it == call_states.end() ? agent::kUnknownState : it->second;
    }
    std::vector<std::uint32_t> account_handles() const override {
        std::vector<std::uint32_t> out;
        for (const auto& [id, a] : accounts) out.push_back(id);
        return out;
    }
    std::shared_ptr<const std::string> account_text(std::uint32_t account) const override {
        const auto it = accounts.find(account);
        return it == accounts.end() ? nullptr : it->second.text;
    }
    std::uint8_t registration_state(std::uint32_t account) const override {
        const auto it = accounts.find(account);
        return it == accounts.end() ? agent::kUnknownState : it->second.registration;
    }
    const diag::DiagnosticRecorder* diagnostics() const override { return recorder; }
};

inline Engine make_test_engine() {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 7;
    return Engine(EngineSettings{}, session::default_codec_config(), media_clock_anchor(0, Instant()), seed);
}

// A call's media as the engine's map holds it, woken through this engine.
inline call_media::SharedCallMedia add_test_media(Engine& engine, std::uint32_t call_id) {
    rtp::RtpStreamConfig config;
    config.remote = *SocketAddress::parse("192.0.2.10:4000");
    auto media = std::make_shared<call_media::CallMedia>(rtp::RtpStream(config, 0.5));
    media->call_id = call_id;
    media->woken = engine.woken_calls;
    engine.calls[call_id] = media;
    return media;
}

inline void queue_test_event(call_media::CallMedia& media, MediaEvent event) {
    std::lock_guard<std::mutex> guard(media.mutex);
    call_media::queue_event(media, std::move(event));
}

struct LoggedLine {
    std::uint32_t level;
    std::string target;
    std::string line;
    std::uint64_t suppressed;
};

// A sink at `level` whose delivered lines land in `lines`.
struct LineCollector {
    std::shared_ptr<diag::LogSink> sink;
    std::shared_ptr<std::vector<LoggedLine>> lines = std::make_shared<std::vector<LoggedLine>>();

    explicit LineCollector(std::uint32_t level, SecretBytes key = SecretBytes()) : sink(new_log_sink(std::move(key))) {
        auto out = lines;
        sink->set_callback(level, [out](std::uint32_t lvl, std::string_view target, std::string_view line,
                                        std::uint64_t suppressed) {
            out->push_back(LoggedLine{lvl, std::string(target), std::string(line), suppressed});
        });
    }
    std::vector<LoggedLine> take() {
        diag::deliver_log_lines(*sink);
        std::vector<LoggedLine> out;
        out.swap(*lines);
        return out;
    }
};

}  // namespace brenvo::engine::testing
