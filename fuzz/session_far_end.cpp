// A far end's description fed to a call's media session every way it can come:
// answered as an offer under each SRTP mode, applied as the answer to this end's
// offer (building and then updating the call's media), and taken as a re-offer on
// the running call. Beyond not crashing: an answer has one section per offered
// one, refused sections carry port 0, and an accepted re-offer raises the version.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/sdp/parse.h"
#include "engine/engine.h"
#include "engine/session/answer.h"
#include "engine/session/apply.h"
#include "engine/session/certificate.h"
#include "engine/session/create.h"
#include "engine/session/events.h"
#include "../tests/engine/session/fake_calls.h"

namespace {

using namespace brenvo;
using namespace brenvo::engine::session;

void check(bool ok) {
    if (!ok) std::abort();
}

const SocketAddress kMedia = *SocketAddress::parse("192.0.2.1:40000");

// The DTLS identity an engine makes for its first DTLS call: a P-256 key and a
// signed certificate, the same for every input and a large share of each
// input's set-up. Made once, by an engine of its own, and handed to
// each input's engine as its cached identity, valid for all of the input's calls.
SharedCertificate dtls_identity(Instant now) {
    static const SharedCertificate identity = [now] {
        engine::Engine maker = testing::make_session_engine();
        auto made = make_dtls_certificate(maker, false, 1, now);
        check(made.has_value());
        return *made;
    }();
    return identity;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    auto parsed = sdp::parse_default(bytes);
    endpoint::IdentifierGenerator keys{endpoint::Identifier{4}, 0, true};
    if (parsed) {
        for (const SrtpMode mode : {SrtpMode::NotOffered, SrtpMode::BestEffort, SrtpMode::Offered, SrtpMode::DtlsOrSdes}) {
            CodecConfig config = default_codec_config();
            config.codecs.push_back(media::CodecKind::G729);
            config.srtp = mode;
            config.feedback = true;
            const auto key = answer_sdes_key(config, parsed->media, std::nullopt, keys);
            const DtlsTexts dtls{"sha-256 AB", "active"};
            auto answer = negotiate_answer(config, *parsed, kMedia, 1, 2, key, dtls,
                                           *SocketAddress::parse("192.0.2.1:40002"));
            if (!answer) continue;
            check(answer->media.size() == parsed->media.size());
            for (std::size_t i = 0; i < answer->media.size(); ++i) {
                if (answer->media[i].port != 0) check(parsed->media[i].port != 0);
            }
        }
    }

    engine::Engine engine = testing::make_session_engine();
    testing::FakeCalls calls;
    const Instant now = Instant::from_millis(1000);
    engine.media_sessions.certificate = dtls_identity(now);
    for (const SrtpMode mode : {SrtpMode::NotOffered, SrtpMode::Offered, SrtpMode::Dtls}) {
        MediaPolicy policy;
        policy.config = default_codec_config();
        policy.config.srtp = mode;
        policy.config.ice = mode == SrtpMode::Dtls ? IceMode::Offered : IceMode::Off;
        auto placed = create_outgoing(engine, calls, 1, CallOptions{}, kMedia, std::move(policy), now);
        check(placed.has_value());
        const std::uint32_t id = *placed;
        const SipBody body{"application/sdp", std::vector<std::uint8_t>(data, data + size)};
        handle_agent_event(engine, call_events::CallProgress{id, body}, calls, now);
        handle_agent_event(engine, call_events::CallConfirmed{id, true, body}, calls, now);
        const std::uint64_t version = engine.media_sessions.calls.at(id).version;
        const std::size_t sent = calls.sent.size();
        handle_agent_event(engine, call_events::Reoffer{id, body}, calls, now);
        check(calls.sent.size() == sent + 1);
        if (calls.sent.back().what == "accept_session") check(engine.media_sessions.calls.at(id).version == version + 1);
        handle_agent_event(engine, call_events::CallEnded{id}, calls, now);
        check(!engine.calls.contains(id) && !engine.media_sessions.calls.contains(id));
    }
    return 0;
}
