// A call's media session: one placed G.711 call with SDES from its offer through
// the far end's answer to running media (the DTLS certificate cached), one
// incoming call answered, the earliest deadline over 1,000 idle calls, and the
// size of one CallSession record.
#include <benchmark/benchmark.h>

#include <string>

#include "core/sdp/parse.h"
#include "engine/engine.h"
#include "engine/session/apply.h"
#include "engine/session/create.h"
#include "engine/session/events.h"
#include "engine/session/lookups.h"
#include "../tests/engine/session/fake_calls.h"

namespace {

using namespace brenvo;
using namespace brenvo::engine::session;

// The parsed result is dereferenced while statics are set up, so the literal has to stay a valid
// address and port.
const SocketAddress kMedia = *SocketAddress::parse("192.0.2.1:40000");
// This text is the answer in the two outgoing benchmarks and the offer in the incoming one, so an
// edit has to suit both roles. In an SDES answer the crypto tag names the offered line being
// accepted, so tag 2 relies on our own offer listing AES_CM_128_HMAC_SHA1_80 under that number.
const std::string kAnswer =
    "v=0\r\no=- 9 1 IN IP4 198.51.100.5\r\ns=-\r\nc=IN IP4 198.51.100.5\r\nt=0 0\r\n"
    "m=audio 6000 RTP/SAVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"
    "a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:VVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVV\r\n";

// Starts from the default codec configuration and replaces only the codec list and the SRTP mode,
// so other settings follow the engine's defaults.
MediaPolicy g711_sdes() {
    MediaPolicy p;
    p.config = default_codec_config();
    p.config.codecs = {media::CodecKind::Pcmu, media::CodecKind::Pcma};
    p.config.srtp = SrtpMode::Offered;
    return p;
}

// The timed part is creating the call and confirming it with the answer; tearing it down happens
// with the clock paused.
void OfferAnswerBuildG711Sdes(benchmark::State& state) {
    engine::Engine engine = testing::make_session_engine();
    testing::FakeCalls calls;
    calls.secure = true;
    const SipBody answer{"application/sdp", {kAnswer.begin(), kAnswer.end()}};
    const Instant now = Instant::from_millis(1000);
    for (auto _ : state) {
        auto id = create_outgoing(engine, calls, 1, CallOptions{}, kMedia, g711_sdes(), now);
        handle_agent_event(engine, call_events::CallConfirmed{*id, true, answer}, calls, now);
        // An entry left in engine.calls after the confirmation is the sign that the answer was
        // accepted and media exists.
        if (!engine.calls.contains(*id)) state.SkipWithError("no media was built");
        // Ending the call and emptying the queues returns the engine and the fake to their
        // starting state. Without this, calls, events and datagrams would pile up and later
        // iterations would measure a fuller engine.
        state.PauseTiming();
        handle_agent_event(engine, call_events::CallEnded{*id}, calls, now);
        engine.media_events.clear();
        engine.media_sessions.datagrams.clear();
        calls.sent.clear();
        state.ResumeTiming();
    }
}
BENCHMARK(OfferAnswerBuildG711Sdes);

// The order differs from the outgoing case: the offer arrives with the call, answer_offer replies
// to it, and the confirmation then carries no body because the answer has already been given.
void AnswerIncomingG711Sdes(benchmark::State& state) {
    engine::Engine engine = testing::make_session_engine();
    testing::FakeCalls calls;
    calls.secure = true;
    const SipBody offer{"application/sdp", {kAnswer.begin(), kAnswer.end()}};
    const Instant now = Instant::from_millis(1000);
    // The benchmark picks the call number here, and raising it after each round keeps a finished
    // call's number from being used again.
    std::uint32_t id = 1;
    for (auto _ : state) {
        handle_agent_event(engine, call_events::IncomingCall{id, std::nullopt, offer}, calls, now);
        auto answered = answer_offer(engine, calls, id, kMedia, g711_sdes(), now);
        handle_agent_event(engine, call_events::CallConfirmed{id, false, std::nullopt}, calls, now);
        if (!answered || !engine.calls.contains(id)) state.SkipWithError("no media was built");
        state.PauseTiming();
        handle_agent_event(engine, call_events::CallEnded{id}, calls, now);
        engine.media_events.clear();
        engine.media_sessions.datagrams.clear();
        calls.sent.clear();
        ++id;
        state.ResumeTiming();
    }
}
BENCHMARK(AnswerIncomingG711Sdes);

void EarliestDeadlineOverIdleCalls(benchmark::State& state) {
    engine::Engine engine = testing::make_session_engine();
    testing::FakeCalls calls;
    const SipBody answer{"application/sdp", {kAnswer.begin(), kAnswer.end()}};
    const Instant now = Instant::from_millis(1000);
    // The calls are set up before timing and not ended, so the loop sees range(0) of them, 1,000
    // as registered. The clock stays at 1,000 ms, so every query asks about the same unchanged
    // state.
    for (int i = 0; i < state.range(0); ++i) {
        auto id = create_outgoing(engine, calls, 1, CallOptions{}, kMedia, g711_sdes(), now);
        handle_agent_event(engine, call_events::CallConfirmed{*id, true, answer}, calls, now);
    }
    for (auto _ : state) benchmark::DoNotOptimize(earliest_media_deadline(engine));
    state.counters["calls"] = static_cast<double>(engine.calls.size());
    state.counters["CallSession bytes"] = static_cast<double>(sizeof(CallSession));
}
BENCHMARK(EarliestDeadlineOverIdleCalls)->Arg(1000);

}  // namespace
