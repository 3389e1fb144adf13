// Datagrams into a call's media: the first byte picks the media (plain, SDES-keyed,
// DTLS-SRTP, full ICE, lite ICE) and the source (the far end or a stranger); the
// rest is the datagram. Beyond not crashing: every datagram gets one of the known
// outcomes, a played frame is always filled, and the bounded queues stay bounded.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "../tests/dtls/certificate_maker.h"
#include "engine/call_media/call_media.h"

namespace {

using namespace brenvo;
using namespace brenvo::call_media;

void check(bool ok) {
    if (!ok) std::abort();
}

const SocketAddress kLocal = *SocketAddress::parse("10.0.0.1:4000");
const SocketAddress kFar = *SocketAddress::parse("10.0.0.2:5000");
const SocketAddress kStranger = *SocketAddress::parse("10.0.0.9:9");

// Built once on first use and then shared, so each DTLS input sees the same key and certificate,
// and the fingerprint that make takes from it matches this identity.
std::shared_ptr<const DtlsIdentity> identity() {
    static const auto id = [] {
        auto key = dtls::test::key_from_label("fuzz");
        auto cert = dtls::test::self_signed_certificate(key, "fuzz");
        return std::make_shared<const DtlsIdentity>(DtlsIdentity{std::move(key), std::move(cert)});
    }();
    return id;
}

// The low part of kind picks the keying and ICE (kind % 5), the bits from 3 up pick the codec.
// Returns null when the media or its ICE cannot be built, and the caller then ends the input.
SharedCallMedia make(std::uint8_t kind) {
    endpoint::IdentifierGenerator g{};
    MediaBuild c;
    // A remainder of 3 is replaced by 0, so the cast gets 0, 1, 2, 4, 5 or 6. With kind 25, 25 >>
    // 3 is 3, which becomes codec 0, and 25 % 5 is 0, plain media.
    c.codec = static_cast<media::CodecKind>((kind >> 3) % 7 == 3 ? 0 : (kind >> 3) % 7);
    c.payload_type = media::static_payload_type(c.codec).value_or(111);
    c.event_payload_type = 101;
    c.remote = kFar;
    c.local_address = kLocal;
    c.now = Instant::from_millis(1000);
    switch (kind % 5) {
        case 1: {
            SdesSetup k;
            k.outbound = srtp::new_master_key(std::vector<std::uint8_t>(16, 1), std::vector<std::uint8_t>(14, 2));
            k.inbound = srtp::new_master_key(std::vector<std::uint8_t>(16, 3), std::vector<std::uint8_t>(14, 4));
            c.sdes = std::move(k);
            break;
        }
        case 2: {
            DtlsSetup d;
            d.identity = identity();
            std::string fp;
            dtls::format_fingerprint(dtls::certificate_fingerprint(identity()->certificate), fp);
            // The far end is expected to present this side's own certificate, so one identity
            // serves for both ends.
            d.remote_fingerprints = {fp};
            d.local_setup = "passive";
            d.remote_setup = "actpass";
            d.local_is_answer = true;
            c.dtls = std::move(d);
            break;
        }
        // Kinds 0, 3 and 4 are built without keys; 3 and 4 get their ICE below, once the media
        // exists.
        default: break;
    }
    auto built = build(std::move(c), g);
    if (!built) return nullptr;
    SharedCallMedia m = *built;
    if (kind % 5 == 3 || kind % 5 == 4) {
        IceSettings s;
        s.ufrag = "fuzz";
        s.password = "fuzzpassword0123456789ab";
        s.lite = kind % 5 == 4;
        endpoint::Identifier seed{};
        auto ice = new_call_ice(s, kLocal, seed, Instant::from_millis(1000));
        if (!ice) return nullptr;
        m->ice = std::move(*ice);
        // Only the full agent is told of a peer, with kFar as its one candidate; the lite
        // responder skips this.
        if (auto* full = std::get_if<std::unique_ptr<FullIce>>(&m->ice)) {
            ice::IceDescription d;
            d.ufrag = "peer";
            d.password = "peerpassword0123456789ab";
            d.candidates.push_back({"1", kFar, std::nullopt, 2130706431, 1, ice::CandidateKind::Host});
            (void)ice::set_remote_description((*full)->agent, (*full)->stream, d, Instant::from_millis(1001));
        }
    }
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    SharedCallMedia media = make(data[0]);
    if (!media) return 0;
    Instant now = Instant::from_millis(2000);
    // The rest is split into datagrams at each 0xFF 0xFE pair, so one input can
    // carry a sequence.
    std::size_t start = 2;
    const SocketAddress& source = (data[1] & 1) ? kStranger : kFar;
    static std::vector<std::int16_t> out;
    // Running up to i == size lets the last datagram end without a separator. In a six-byte input
    // whose bytes 3 and 4 are FF FE, the datagrams are [2, 3) and [5, 6). A separator at the very
    // end gives a final empty datagram.
    for (std::size_t i = 2; i <= size; ++i) {
        if (i == size || (i + 1 < size && data[i] == 0xFF && data[i + 1] == 0xFE)) {
            std::vector<std::uint8_t> datagram(data + start, data + i);
            const ReceiveOutcome o = receive(*media, datagram, source, now);
            const auto v = static_cast<std::uint8_t>(o);
            // Outcomes 0, 11 and anything above 17 abort.
            check((v >= 1 && v <= 10) || (v >= 12 && v <= 17));
            // Seven guard samples past the frame; 0x7777 is two 0x77 bytes.
            out.resize(media->frame_samples + 7);
            // The buffer is kept between datagrams and inputs, so the pattern must be written
            // again before each playout.
            std::memset(out.data(), 0x77, out.size() * sizeof(std::int16_t));
            const PlayedKind k = playout_frame(*media, out);
            check(static_cast<std::uint8_t>(k) <= 3);
            // The span passed in is seven samples longer than a frame; a write past frame_samples
            // would change the pattern here.
            for (std::size_t j = media->frame_samples; j < out.size(); ++j) check(out[j] == 0x7777);
            while (poll_transmit(*media, now)) {
            }
            poll_timers(*media, now);
            // Each datagram is one 20 ms frame later than the last: 2000, 2020, 2040.
            now = now.saturating_add(Duration::from_millis(20));
            start = i + 2;
            ++i;
        }
    }
    if (auto* lite = std::get_if<std::unique_ptr<IceLiteResponder>>(&media->ice)) {
        check((*lite)->answers.size() <= kLiteAnswerLimit && (*lite)->held.size() <= kLiteHeldLimit);
    }
    return 0;
}
