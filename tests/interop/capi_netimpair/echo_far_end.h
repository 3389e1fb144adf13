#pragma once
// The far end of the network tests' echo calls: sipp answering with a
// description whose media is an impairing relay's near side, running its RTP
// echo behind it; and the application's playout of what comes back.

#include <cstdint>
#include <iterator>
#include <string>

#include "../capi_sipp/sipp_peer.h"

namespace brenvo::test::netimpair {

// sipp answering with an SDP whose media is the relay's near side, and running its RTP echo behind it.
inline std::string answering_through(std::uint16_t relay_port) {
    const std::string sdp = "v=0\no=sipp 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio " +
                            std::to_string(relay_port) + " RTP/AVP 0\na=rtpmap:0 PCMU/8000\n";
    return sip::sipp_scenario("answer", capi_sipp::invite_with_offer() + sip::sipp_reply("100 Trying", {}, false) +
                                            sip::sipp_reply("180 Ringing") + sip::sipp_reply_with_sdp("200 OK", sdp) +
                                            "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n" +
                                            sip::sipp_reply("200 OK", {}, false) +
                                            "  <Reference variables=\"1\"/>\n");
}

// The far end's audio played out as a device would take it, a 20 ms frame on time, from `next_ms` on: the
// jitter buffer's delay is then what it chose to hold, not all it has been given.
inline void play_out(capi_app::App& app, std::uint64_t& next_ms) {
    while (app.media_handle != BRENVO_HANDLE_NONE && app.now_ms() >= next_ms) {
        std::int16_t samples[960];
        std::uint64_t frame = 0;
        std::uint32_t source = 0;
        if (brenvo_media_playback(app.media_handle, samples, std::size(samples), &frame, &source) !=
            BRENVO_STATUS_OK) {
            return;
        }
        next_ms += 20;
    }
}

}  // namespace brenvo::test::netimpair
