// The SDP reader on arbitrary bytes. Beyond not crashing: whatever it accepts
// it must accept again once written, as the same description, and writing
// that again gives the same text. An accepted description is then taken as
// the far end's: negotiated against our own offers and answered, and what
// comes out must hold to what it was built from.
#include <cstdint>
#include <cstdlib>

#include "core/sdp/parse.h"
#include "core/sdp/write.h"
#include "core/sdp/audio.h"
#include "core/sdp/negotiate.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

using namespace brenvo::sdp;

bool lists(const MediaDescription& m, std::uint8_t pt) {
    for (const auto& f : m.formats) {
        if (read_payload_type(f) == pt) return true;
    }
    return false;
}

SessionDescription our_offer(AudioKeying keying) {
    AudioMediaSpec spec;
    spec.codecs = {AudioFormat{Rtpmap{96, "opus", 48000, "2"}, "useinbandfec=1"},
                   AudioFormat{Rtpmap{0, "PCMU", 8000, std::nullopt}, std::nullopt},
                   AudioFormat{Rtpmap{8, "PCMA", 8000, std::nullopt}, std::nullopt}};
    spec.telephone_events = true;
    spec.rtcp_mux = true;
    spec.keying = std::move(keying);
    const auto ip = *brenvo::IpAddress::parse("192.0.2.1");
    auto d = new_session(origin_for(1, 1, ip), connection_for(ip));
    d.media.push_back(write_audio_media(spec, "audio", 4000, Direction::SendRecv));
    return d;
}

const std::vector<SessionDescription>& our_offers() {
    static const std::vector<SessionDescription> offers = [] {
        std::vector<SessionDescription> v;
        v.push_back(our_offer(PlainAudio{}));
        const std::vector<std::uint8_t> key(16, 0x11), salt(14, 0x22);
        v.push_back(our_offer(
            SdesAudio{{encode_crypto(new_crypto(1, SrtpSuite::AesCm80, join_key_and_salt(key, salt)))}}));
        v.push_back(our_offer(DtlsAudio{"sha-256 AA:BB", "actpass"}));
        return v;
    }();
    return offers;
}

void negotiate_and_answer(const SessionDescription& remote) {
    for (const auto& local : our_offers()) {
        const auto n = negotiate_stream(local, remote, 0);
        if (!n) {
            check(!n.error().message().empty());
            continue;
        }
        if (!*n) {
            check(remote.media[0].port == 0);
            continue;
        }
        check(lists(remote.media[0], (*n)->codec.payload_type));
        check(lists(local.media[0], (*n)->local_payload_type));
        check((*n)->local_telephone_event.has_value() == (*n)->remote_telephone_event.has_value());
        check((*n)->clone() == **n);
    }
    // Answer every stream with what we know, and read the answer back.
    std::vector<std::optional<StreamAnswer>> decisions;
    for (const auto& m : remote.media) {
        auto d = answer_formats(m, {"0", "8", "96", "101"}, 5000);
        if (d.formats.empty()) {
            decisions.emplace_back();
        } else {
            decisions.push_back(with_attribute(std::move(d), flag_attribute("rtcp-mux")));
        }
    }
    const auto ip = *brenvo::IpAddress::parse("198.51.100.2");
    const auto answer = build_answer(remote, origin_for(2, 2, ip), connection_for(ip), decisions);
    check(answer.has_value());
    check(answer->media.size() == remote.media.size());
    const auto text = to_text(*answer);
    const auto again = parse_default(brenvo::as_bytes(text));
    check(!again || *again == *answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto first = parse_default(brenvo::ByteView(data, size));
    if (!first) {
        check(!first.error().message().empty());
        return 0;
    }
    const auto text = to_text(*first);
    const auto second = parse_default(brenvo::as_bytes(text));
    // Written text is never longer than the input by more than the CR of each
    // bare LF, so the default body limit can refuse it only near the bound.
    if (!second) {
        check(second.error().kind == SdpError::Kind::BodyTooLarge);
        return 0;
    }
    check(*second == *first);
    check(to_text(*second) == text);
    negotiate_and_answer(*first);
    return 0;
}
