// A datagram on a stack socket routed among calls' media and pending ICE states:
// a plain call, a lite call and a full-agent call share the socket, a pending lite
// state waits on it. Beyond not crashing: the verdict is 0, 1 or 2, a call is named
// exactly with 0, and an unvouched datagram never reaches a call that runs ICE.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/call_media/routing.h"
#include "engine/session/codec_config.h"

namespace {

using namespace brenvo;

void check(bool ok) {
    if (!ok) std::abort();
}

const SocketAddress kSocket = *SocketAddress::parse("10.0.0.1:4000");

call_media::SharedCallMedia plain_media(const SocketAddress& far) {
    rtp::RtpStreamConfig config;
    config.remote = far;
    return std::make_shared<call_media::CallMedia>(rtp::RtpStream(config, 0.5));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::array<std::uint8_t, 32> seed{};
    engine::Engine engine(engine::EngineSettings{}, engine::session::default_codec_config(),
                          engine::media_clock_anchor(0, Instant()), seed);
    const SocketAddress far = *SocketAddress::parse("10.0.0.2:5000");
    const SocketAddress sources[4] = {far, *SocketAddress::parse("10.0.0.3:5000"),
                                      *SocketAddress::parse("10.0.0.9:1"), kSocket};
    const SocketAddress& source = sources[data[0] & 3];
    const bool with_plain = data[0] & 4;
    if (with_plain) {
        engine.calls[1] = plain_media(far);
        engine.setup_records[1] = engine::MediaSetupRecord{1, kSocket, std::nullopt, std::nullopt};
    }
    auto lite = plain_media(*SocketAddress::parse("10.0.0.3:5000"));
    call_media::IceSettings s;
    s.ufrag = "lite";
    s.password = "litepassword0123456789ab";
    s.lite = true;
    lite->ice = std::move(*call_media::new_call_ice(s, kSocket, {}, Instant::from_millis(1)));
    engine.calls[2] = lite;
    engine.setup_records[2] = engine::MediaSetupRecord{2, kSocket, std::nullopt, std::nullopt};
    s.ufrag = "full";
    s.lite = false;
    auto full = plain_media(far);
    if (auto ice = call_media::new_call_ice(s, kSocket, {}, Instant::from_millis(1))) full->ice = std::move(*ice);
    engine.calls[3] = full;
    engine.setup_records[3] = engine::MediaSetupRecord{3, kSocket, std::nullopt, std::nullopt};
    if (data[0] & 8) {
        s.ufrag = "pend";
        s.lite = true;
        engine.pending_ice[4] = std::move(*call_media::new_call_ice(s, kSocket, {}, Instant::from_millis(1)));
        engine.setup_records[4] = engine::MediaSetupRecord{4, kSocket, std::nullopt, std::nullopt};
    }
    const std::vector<std::uint8_t> datagram(data + 1, data + size);
    const auto route = engine::route_media_datagram(engine, kSocket, source, datagram);
    check(route.verdict <= 2);
    check((route.verdict == 0) == (route.media != nullptr));
    if (route.media && route.media != engine.calls[1]) {
        std::lock_guard<std::mutex> guard(route.media->mutex);
        check(call_media::datagram_verdict(*route.media, source, datagram) <= 1);
    }
    return 0;
}
