/*
 * Lets session tests drive the engine with no real signalling behind it. Requests other than
 * quality reports are appended in call order to one log, which a test reads directly or through
 * last(); queries are answered from public fields and maps that the test fills beforehand.
 * Operations that can be refused consult a one-shot error first and, when it is set, fail before
 * anything is logged. The helper at the end builds an engine from fixed inputs, so a test repeats
 * with the same seed.
 */
#pragma once
// A stand-in for the call logic behind CallOperations: it records what the media
// sessions asked for and answers as a test scripts it.

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/session/call_ops.h"

namespace brenvo::engine::session::testing {

class FakeCalls final : public CallOperations {
public:
    // What a request does not carry stays empty: status is 0 except for the two rejections, and
    // reason is set only by hangup_for, which is how its "hangup" entry is told from a plain one.
    // The tags "transfer", "recording_reoffer" and "metadata" are written too. Entries are built
    // by position, so the field order matters.
    struct Sent {
        std::string what;  // "place", "answer", "ring", "reject", "accept_session", "reject_session", "reoffer", "hangup"
        std::uint32_t call = 0;
        std::optional<std::string> body;
        std::uint16_t status = 0;
        std::optional<SipReason> reason;
    };
    std::vector<Sent> sent;
    std::optional<std::string> placed_metadata;  // the recording metadata document of the last place
    // Shared by place and accept_transfer, so their ids do not collide: 100, then 101. A refused
    // operation uses up no number.
    std::uint32_t next_call = 100;
    std::optional<AgentError> refuse;  // the next operation fails with it (once)
    // Only the key counts: has_offer looks the call up, so an entry mapped to false still means
    // there is an offer.
    std::map<std::uint32_t, bool> offered;
    bool secure = false;
    bool rel100 = false;
    std::map<std::uint32_t, CallIdentity> identities;
    std::map<std::uint32_t, std::uint8_t> directions;
    std::map<std::uint32_t, std::uint32_t> accounts;
    endpoint::IdentifierGenerator generator{endpoint::Identifier{1, 2, 3}, 0, false};

    Result<std::uint32_t, AgentError> place(std::uint32_t account, CallOptions options, Instant) override {
        if (auto e = take_refusal()) return fail(std::move(*e));
        const std::uint32_t id = next_call++;
        accounts[id] = account;
        sent.push_back({"place", id, body_of(options), 0, std::nullopt});
        // Assigned only when the options carry metadata, so after a place without any it still
        // holds an earlier document.
        if (options.recording_metadata) placed_metadata = *options.recording_metadata;
        return id;
    }
    // Logged under the new id; the id passed in is ignored. Unlike place it notes no account, so
    // account_of finds nothing for this call unless the test adds it.
    Result<std::uint32_t, AgentError> accept_transfer(std::uint32_t, CallOptions options, Instant) override {
        if (auto e = take_refusal()) return fail(std::move(*e));
        const std::uint32_t id = next_call++;
        sent.push_back({"transfer", id, body_of(options), 0, std::nullopt});
        return id;
    }
    std::optional<std::uint32_t> referral_call(std::uint32_t) const override { return std::nullopt; }
    std::optional<std::uint32_t> referral_account(std::uint32_t) const override { return std::nullopt; }
    Result<void, AgentError> answer(std::uint32_t call, std::optional<std::string> body, Instant) override {
        return record("answer", call, std::move(body));
    }
    Result<void, AgentError> ring(std::uint32_t call, std::string body, Instant) override {
        return record("ring", call, std::move(body));
    }
    // Does not consult `refuse`, so it succeeds even with an error armed, and that error waits for
    // the next operation that does. The same holds for reject_session and hangup_for.
    Result<void, AgentError> reject(std::uint32_t call, std::uint16_t status, Instant) override {
        sent.push_back({"reject", call, std::nullopt, status, std::nullopt});
        return {};
    }
    AgentError wrong_state(std::uint32_t) const override { return AgentError{kWrongState, "the call is ringing"}; }
    bool has_offer(std::uint32_t call) const override { return offered.contains(call); }
    bool peer_supports_100rel(std::uint32_t) const override { return rel100; }
    bool call_signalling_secure(std::uint32_t) const override { return secure; }
    bool account_signalling_secure(std::uint32_t) const override { return secure; }
    Result<void, AgentError> accept_session(std::uint32_t call, std::string body, Instant) override {
        return record("accept_session", call, std::move(body));
    }
    Result<void, AgentError> reject_session(std::uint32_t call, std::uint16_t status, Instant) override {
        sent.push_back({"reject_session", call, std::nullopt, status, std::nullopt});
        return {};
    }
    Result<void, AgentError> reoffer(std::uint32_t call, std::string body, Instant) override {
        return record("reoffer", call, std::move(body));
    }
    Result<void, AgentError> reoffer_for_recording(std::uint32_t leg, std::string body, Instant) override {
        return record("recording_reoffer", leg, std::move(body));
    }
    // The documents themselves, since a "metadata" entry in the log has no body. Both are pushed
    // together, so the nth document belongs to the nth such entry.
    std::vector<RecordingMetadata> metadata_sent;
    Result<void, AgentError> send_recording_metadata(std::uint32_t leg, const RecordingMetadata& metadata,
                                                     Instant) override {
        if (auto e = take_refusal()) return fail(std::move(*e));
        metadata_sent.push_back(metadata);
        sent.push_back({"metadata", leg, std::nullopt, 0, std::nullopt});
        return {};
    }
    Result<void, AgentError> hangup_for(std::uint32_t call, SipReason reason, Instant) override {
        sent.push_back({"hangup", call, std::nullopt, 0, std::move(reason)});
        return {};
    }
    Result<void, AgentError> hangup(std::uint32_t call, Instant) override {
        if (auto e = take_refusal()) return fail(std::move(*e));
        sent.push_back({"hangup", call, std::nullopt, 0, std::nullopt});
        return {};
    }
    std::optional<CallIdentity> identity(std::uint32_t call) const override {
        const auto it = identities.find(call);
        if (it == identities.end()) return std::nullopt;
        return it->second;
    }
    std::uint8_t direction(std::uint32_t call) const override {
        const auto it = directions.find(call);
        // A call the test gave no direction reads as 2, not as an error.
        return it == directions.end() ? 2 : it->second;
    }
    std::optional<std::uint32_t> account_of(std::uint32_t call) const override {
        const auto it = accounts.find(call);
        if (it == accounts.end()) return std::nullopt;
        return it->second;
    }
    std::vector<quality_report::QualitySummary> reports;
    // Three outcomes: true and false are both returned as a successful result, while nullopt turns
    // into an error.
    std::optional<bool> report_outcome = true;  // none: the send fails
    Result<bool, AgentError> publish_quality_report(std::uint32_t, const quality_report::QualitySummary& summary,
                                                    Instant) override {
        // Kept before the outcome is looked at, so a report whose send fails is still recorded.
        reports.push_back(summary);
        if (!report_outcome) return fail(AgentError{0, "the report could not be sent"});
        return *report_outcome;
    }
    endpoint::IdentifierGenerator& identifiers() override { return generator; }

    // Searches from the back, so the newest entry with that tag wins. Null when there is none; the
    // pointer goes into `sent`, and a later request may reallocate the vector and leave it
    // dangling.
    const Sent* last(const std::string& what) const {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
            if (it->what == what) return &*it;
        }
        return nullptr;
    }

private:
    // Reads and clears in one step: with `refuse` set, a first hangup fails and a second one is
    // logged.
    std::optional<AgentError> take_refusal() { return std::exchange(refuse, std::nullopt); }
    // Copies the bytes, so the log entry outlives the options. The result is always engaged: an
    // empty body gives an empty string, not nullopt.
    static std::optional<std::string> body_of(const CallOptions& o) {
        const ByteView b = o.body.view();
        return std::string(as_text(b));
    }
    Result<void, AgentError> record(const char* what, std::uint32_t call, std::optional<std::string> body) {
        if (auto e = take_refusal()) return fail(std::move(*e));
        sent.push_back({what, call, std::move(body), 0, std::nullopt});
        return {};
    }
};

// Two engines of one test take different `seed_byte`s, or they draw the same keys.
inline Engine make_session_engine(std::uint64_t unix_seconds = 1'700'000'000, std::uint8_t seed_byte = 11,
                                  EngineSettings settings = {}) {
    // Only the first of the 32 bytes varies; the others stay zero.
    std::array<std::uint8_t, 32> seed{};
    seed[0] = seed_byte;
    return Engine(settings, default_codec_config(), media_clock_anchor(unix_seconds, Instant()), seed);
}

}  // namespace brenvo::engine::session::testing
